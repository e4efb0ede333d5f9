#include "ipc/duvurova/src/base/ObjectWatcher.h"

#include <atomic>

#include "ipc/duvurova/src/base/BaseLogMessage.h"
#include "kelcom/threads/RunnableBase.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_sync.h"

namespace base {

class ObjectWatcher::Watch final : public halvane::RunnableBase {
 public:
  Watch(ObjectWatcher* aWatcher, HANDLE aObject, MessageLoop* aOriginLoop, Delegate* aDelegate)
      : mWatcher(aWatcher), mObject(aObject), mOriginLoop(aOriginLoop), mDelegate(aDelegate) {}

  bqresult Run() override {
    // Cleared by StopWatching when the watch was cancelled after it had been posted.
    if (ObjectWatcher* watcher = mWatcher) {
      (void)watcher->StopWatching();  // the watch is live, so stopping succeeds or is logged
      mDelegate->OnObjectSignaled(mObject);
    }
    return BQ_OK;
  }

  // On a thread-pool thread.
  static void DoneWaiting(PVOID aContext, BOOLEAN) {
    RefPtr<Watch> watch(static_cast<Watch*>(aContext));
    watch->mDidSignal.store(true, std::memory_order_relaxed);
    if (watch->mOriginLoop->IsShuttingDown()) {
      return;
    }
    watch->mOriginLoop->PostTask(std::move(watch), 0);
  }

  ObjectWatcher* mWatcher;  // watching thread only
  HANDLE mObject;
  HANDLE mWaitObject = nullptr;
  MessageLoop* mOriginLoop;
  Delegate* mDelegate;
  std::atomic<bool> mDidSignal{false};
};

ObjectWatcher::ObjectWatcher() = default;

ObjectWatcher::~ObjectWatcher() { (void)StopWatching(); }  // nothing to report at destruction

bool ObjectWatcher::StartWatching(HANDLE aObject, Delegate* aDelegate) {
  if (mWatch) {
    DUVUROVA_LOG(kError) << "Already watching an object";
    return false;
  }
  MessageLoop* loop = MessageLoop::current();
  RefPtr<Watch> watch = new Watch(this, aObject, loop, aDelegate);
  // The pool's callback holds a plain pointer; the watcher's reference keeps the watch alive
  // until the registration is gone.
  if (!RegisterWaitForSingleObject(&watch->mWaitObject, aObject, &Watch::DoneWaiting, watch.get(),
                                   INFINITE, WT_EXECUTEONLYONCE)) {
    DUVUROVA_LOG(kError) << "RegisterWaitForSingleObject failed: " << int(GetLastError());
    return false;
  }
  mWatch = std::move(watch);
  loop->AddDestructionObserver(this);
  return true;
}

bool ObjectWatcher::StopWatching() {
  if (!mWatch) {
    return false;
  }
  // Blocks until a callback that is running has finished.
  if (!UnregisterWaitEx(mWatch->mWaitObject, INVALID_HANDLE_VALUE)) {
    DUVUROVA_LOG(kError) << "UnregisterWaitEx failed: " << int(GetLastError());
    return false;
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  mWatch->mWatcher = nullptr;
  mWatch = nullptr;
  if (MessageLoop* loop = MessageLoop::current()) {
    loop->RemoveDestructionObserver(this);
  }
  return true;
}

bool ObjectWatcher::DidSignalForTesting() const {
  return mWatch && mWatch->mDidSignal.load(std::memory_order_relaxed);
}

void ObjectWatcher::WillDestroyLoop() { (void)StopWatching(); }  // the loop is going either way

}  // namespace base

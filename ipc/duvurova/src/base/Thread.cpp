#include "ipc/duvurova/src/base/Thread.h"

#include "kelcom/build/IOInterposer.h"
#include "kelcom/threads/ThreadEventQueue.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/wardlock3/kerntime.h"

namespace base {

struct Thread::StartupData {
  explicit StartupData(const Options& aOptions)
      : mOptions(aOptions),
        mEvent(WaitableEvent::ResetPolicy::kAutomatic, WaitableEvent::InitialState::kNotSignaled) {}
  Options mOptions;
  WaitableEvent mEvent;
};

Thread::Thread(const char* aName) : mName(aName ? aName : "") {}

Thread::~Thread() { Stop(); }

bool Thread::Start() { return StartWithOptions(Options()); }

bool Thread::StartWithOptions(const Options& aOptions) {
  StartupData startup(aOptions);
  mStartupData = &startup;
  if (!PlatformThread::Create(aOptions.mStackSize, this, &mThread)) {
    mStartupData = nullptr;
    return false;
  }
  // The new thread signals once its loop exists and Init has run.
  (void)startup.mEvent.Wait();
  return true;
}

void Thread::Stop() {
  if (!mThread) {
    return;
  }
  if (mMessageLoop) {
    mMessageLoop->PostTask(NewThreadQuitRunnable(), 0);
  }
  PlatformThread::Join(mThread);
  mThread = nullptr;
  mMessageLoop = nullptr;
  mStartupData = nullptr;
}

void Thread::ThreadMain() {
  const Options options = mStartupData->mOptions;
  const bool engineThread = options.mMessageLoopType == MessageLoop::kIpcNonMainLoop ||
                            options.mMessageLoopType == MessageLoop::kIpcNonMainUILoop;
  RefPtr<halvane::bqThread> threadObject;
  if (engineThread) {
    threadObject =
        halvane::bqThreadManager::get().CreateCurrentThreadObject(new halvane::ThreadEventQueue(
            new halvane::ThreadEventQueueStore(), halvane::ThreadEventQueue::ForMainThread::No));
  }
  {
    MessageLoop loop(options.mMessageLoopType, threadObject.get());
    mThreadId = PlatformThread::CurrentId();
    PlatformThread::SetName(mName.c_str());
    // File I/O on this thread reaches the I/O interposer's observers (diagnostics only).
    halvane::IOInterposer::AttachCurrentThread(/* aIsMainThread = */ false);
    if (threadObject) {
      threadObject->SetNameLocked(mName.c_str());
    }
    loop.set_thread_name(mName);
    loop.set_hang_timeouts(options.mTransientHangTimeoutMs, options.mPermanentHangTimeoutMs);
    mMessageLoop = &loop;

    Init();
    // The starting thread's data must not be touched after this.
    mStartupData->mEvent.Signal();

    loop.Run();

    CleanUp();
    halvane::IOInterposer::DetachCurrentThread();
    mMessageLoop = nullptr;
    mThreadId = 0;
  }
  if (threadObject) {
    // The slot's reference goes with it; what is still queued is released with the queue.
    (void)KT_SetThreadPrivate(halvane::bqThreadManager::get().ThreadPrivateIndex(), nullptr);
  }
}

}  // namespace base

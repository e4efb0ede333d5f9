// The process-wide registry of thread objects: it owns the thread-private slot through which each
// thread finds its bqThread, creates the main thread's object at start-up, makes named threads,
// wraps foreign threads on demand and shuts every remaining thread down at the end.
#ifndef KELCOM_THREADS_BQTHREADMANAGER_H_
#define KELCOM_THREADS_BQTHREADMANAGER_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/bqIThreadManager.h"
#include "kelcom/threads/bqThread.h"
#include "platform/hlvglue/Locks.h"

namespace halvane {

class bqThreadManager final : public bqIThreadManager {
 public:
  enum class State : uint8_t { NotInitialized = 0, Initialized = 1, ShutDown = 2 };

  static bqThreadManager& get();
  // "@halvane/thread-manager;1": the singleton.
  static bqresult ComponentConstructor(const bqIID& aIID, void** aResult);

  // Never counted: the manager lives as long as the process.
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }

  // Main thread, at start-up; a second call changes nothing.
  bqresult Init();
  bqresult NewThread(const bqACString& aName, ThreadOptions aOptions,
                     bqIThread** aResult) override;
  bqresult GetMainThread(bqIThread** aResult) override;
  bqresult GetCurrentThread(bqIThread** aResult) override;
  // The calling thread's object without a reference; a foreign thread gets one made on first
  // use while the manager is initialised.
  bqThread* GetCurrentThread();
  // The calling thread's object when it has one already; never makes one.
  bqThread* GetBoundThread();
  bqThread* MainThread() const { return mMainThread; }
  // aPriority is one of bqIRunnablePriority's; aArgCount 0 means no priority was given.
  bqresult DispatchToMainThread(bqIRunnable* aEvent, uint32_t aPriority,
                                uint8_t aArgCount) override;
  bqresult DispatchToMainThreadWithMicroTask(bqIRunnable* aEvent, uint32_t aPriority,
                                             uint8_t aArgCount) override;
  bqresult IdleDispatchToMainThread(bqIRunnable* aEvent, uint32_t aTimeoutMs) override;
  bqresult DispatchDirectTaskToCurrentThread(bqIRunnable* aEvent) override;
  bqresult SpinEventLoopUntil(const bqACString& aLabel,
                              bqINestedEventLoopCondition* aCondition) override;
  bqresult SpinEventLoopUntilOrQuit(const bqACString& aLabel,
                                    bqINestedEventLoopCondition* aCondition) override;
  bqresult SpinEventLoopUntilEmpty() override;
  bqresult GetMainThreadEventTarget(bqIThread** aResult) override;
  // For threads that run their own loop over their own queue.
  RefPtr<bqThread> CreateCurrentThreadObject(BlockingEventQueue* aQueue);
  bool CurrentThreadHasEventQueue();
  bool IsInitialized();

  // Main thread, during component-model shutdown, in this order.
  void Shutdown();
  void FinishMainThread();
  void DropMainThread();

  // Registry and start of threads; aLock proves mLock is held.
  detail::MutexImpl& Lock() { return mLock; }
  State StateLocked() const { return mState; }
  void RegisterThreadLocked(bqThread* aThread);
  void UnregisterThreadLocked(bqThread* aThread);
  uint32_t ThreadPrivateIndex() const { return mThreadPrivateIndex; }
  // Calls aVisit(bqThread*) for every live thread, in registration order, under mLock: the
  // visitor only collects, and must not call out to other components.
  template <class F>
  void ForEachThread(F&& aVisit) {
    mLock.lock();
    for (bqThread::RegistryLink* link = mThreads.mNext; link != &mThreads; link = link->mNext) {
      aVisit(link->mOwner);
    }
    mLock.unlock();
  }

  // After DropMainThread: back to the state before Init, so that tests can start and end the
  // thread system more than once in one process.
  void ResetForTesting();

 private:
  bqThreadManager() = default;
  ~bqThreadManager() = delete;

  // No slot before Init: KT_GetThreadPrivate answers null for an index out of range.
  uint32_t mThreadPrivateIndex = UINT32_MAX;
  RefPtr<bqThread> mMainThread;
  detail::MutexImpl mLock;  // guards mState and mThreads
  State mState = State::NotInitialized;
  bqThread::RegistryLink mThreads{nullptr};
};

}  // namespace halvane

#endif  // KELCOM_THREADS_BQTHREADMANAGER_H_

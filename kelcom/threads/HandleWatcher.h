// HandleWatcher: runs a runnable on an event target when a kernel handle (a process, an event)
// becomes signalled, without a thread of its own: the wait sits in the system thread pool. The
// watcher is a shutdown task of its target, so it stops by itself when the target shuts down.
// A watcher fires at most once per Watch; Stop may run on any thread and returns only when no
// callback of the watch is running any more. Users hold one through a HandleWatcherHolder.
#ifndef KELCOM_THREADS_HANDLEWATCHER_H_
#define KELCOM_THREADS_HANDLEWATCHER_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "kelcom/threads/bqIRunnable.h"
#include "platform/hlvglue/Locks.h"
#include "platform/win/kernel32_sync.h"

namespace halvane {

class HandleWatcher final : public ShutdownTask {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  HandleWatcher() = default;

  // Starts watching aHandle; aRunnable is taken only on success. False (and idle) when the wait
  // cannot be made or the target refuses shutdown tasks.
  bool Watch(HANDLE aHandle, bqIEventTarget* aTarget, RefPtr<bqIRunnable>&& aRunnable);
  void Stop();
  void TargetShutdown() override;

  bool IsWatchingForTesting();

 private:
  struct WatchState {
    HANDLE mHandle = nullptr;
    RefPtr<bqIEventTarget> mTarget;
    RefPtr<bqIRunnable> mRunnable;
    PTP_WAIT mWait = nullptr;
    RefPtr<HandleWatcher> mSelf;  // held while a wait is armed
  };

  ~HandleWatcher();
  static void WaitCallback(PTP_CALLBACK_INSTANCE, PVOID aContext, PTP_WAIT aWait,
                           TP_WAIT_RESULT);
  void OnWaitComplete(PTP_WAIT aWait);
  // With mLock held: unregisters from the old target, moves aNewState in and returns the old
  // state, which FinishOldState cleans up once the lock is released.
  WatchState SwapState(const detail::MutexAutoLock& aProofOfLock, WatchState&& aNewState);
  static void FinishOldState(WatchState&& aOld);

  detail::MutexImpl mLock;  // guards mState
  WatchState mState;
};

// A strong slot for a watcher: Watch replaces the held one (stopping it), Stop stops it, Reset
// stops and drops it.
class HandleWatcherHolder {
 public:
  ~HandleWatcherHolder() { Reset(); }
  bool Watch(HANDLE aHandle, bqIEventTarget* aTarget, RefPtr<bqIRunnable>&& aRunnable);
  void Stop();
  void Reset();
  HandleWatcher* get() const { return mWatcher.get(); }

 private:
  RefPtr<HandleWatcher> mWatcher;
};

}  // namespace halvane

#endif  // KELCOM_THREADS_HANDLEWATCHER_H_

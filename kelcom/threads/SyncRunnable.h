// Runs a runnable on another thread's event target and waits until it has run there, for the few
// callers that need a main-thread answer off the main thread. The caller must not be a thread
// that the target's thread is itself waiting for: the two would wait for each other.
//
//   (void)halvane::SyncRunnable::DispatchToThread(MainThreadObject(), runnable);
#ifndef KELCOM_THREADS_SYNCRUNNABLE_H_
#define KELCOM_THREADS_SYNCRUNNABLE_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"

namespace halvane {

enum class SyncDispatch : bool { RunInPlaceOnTarget = false, ForceDispatch = true };

class SyncRunnable final : public RunnableBase {
 public:
  // Runs aRunnable on aTarget's thread and returns once it ran: in place when the caller is on
  // that thread (unless forced), else dispatched while the caller waits. A refused dispatch is
  // returned at once, without waiting; BQ_ERROR_INVALID_ARG for a null target or runnable.
  static bqresult DispatchToThread(bqIEventTarget* aTarget, bqIRunnable* aRunnable,
                                   SyncDispatch aMode = SyncDispatch::RunInPlaceOnTarget);

  bqresult Run() override;

 private:
  explicit SyncRunnable(bqIRunnable* aRunnable) : mRunnable(aRunnable) {}
  ~SyncRunnable() override = default;
  bqresult DispatchAndWait(bqIEventTarget* aTarget, SyncDispatch aMode);

  RefPtr<bqIRunnable> mRunnable;
  detail::MutexImpl mMutex;
  detail::ConditionVariableImpl mDone;  // signalled under mMutex
  bool mRan = false;                    // guarded by mMutex
};

}  // namespace halvane

#endif  // KELCOM_THREADS_SYNCRUNNABLE_H_

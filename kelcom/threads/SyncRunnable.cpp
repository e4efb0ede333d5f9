/*
 * Hands a runnable to another thread wrapped in a SyncRunnable and blocks the caller on a
 * condition variable until Run sets mRan. Run in place, the caller gets the runnable's own result;
 * after a dispatch, BQ_OK.
 */
#include "kelcom/threads/SyncRunnable.h"

namespace halvane {

bqresult SyncRunnable::DispatchToThread(bqIEventTarget* aTarget, bqIRunnable* aRunnable,
                                        SyncDispatch aMode) {
  if (!aTarget || !aRunnable) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<SyncRunnable> sync = new SyncRunnable(aRunnable);
  return sync->DispatchAndWait(aTarget, aMode);
}

bqresult SyncRunnable::DispatchAndWait(bqIEventTarget* aTarget, SyncDispatch aMode) {
  if (aMode == SyncDispatch::RunInPlaceOnTarget) {
    bool onTarget = false;
    if (BQ_SUCCEEDED(aTarget->IsOnCurrentThread(&onTarget)) && onTarget) {
      return mRunnable->Run();
    }
  }
  RefPtr<bqIRunnable> self = this;
  bqresult rv = aTarget->Dispatch(std::move(self), bqIEventTarget::DISPATCH_FALLIBLE);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  mMutex.lock();
  // Run may have finished before the lock was taken, or the wait may wake without a notification,
  // so the flag decides and not the wake-up.
  while (!mRan) {
    mDone.wait(mMutex);
  }
  mMutex.unlock();
  return BQ_OK;
}

bqresult SyncRunnable::Run() {
  // The wrapped runnable's own result has no one to go to: the waiter only learns that it ran.
  (void)mRunnable->Run();
  mMutex.lock();
  mRan = true;
  mDone.notify_all();
  mMutex.unlock();
  return BQ_OK;
}

}  // namespace halvane

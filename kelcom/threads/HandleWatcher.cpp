#include "kelcom/threads/HandleWatcher.h"

#include "kelcom/diagnostics/Logging.h"

namespace halvane {

namespace {
LazyLogModuleHandle sHandleWatcherLog("HandleWatcher");
}  // namespace

bqresult HandleWatcher::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(ShutdownTask::kIID) || aIID.Equals(bqISupports::kIID)) {
    *aResult = static_cast<ShutdownTask*>(this);
    AddRef();
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

BQ_IMPL_ADDREF(HandleWatcher)
BQ_IMPL_RELEASE(HandleWatcher)

HandleWatcher::~HandleWatcher() {
  // The self-reference is gone (or this would not run); a wait object may be left.
  if (mState.mWait) {
    HLV_LOG(sHandleWatcherLog, LogLevel::Debug, "Closing PTP_WAIT %p", mState.mWait);
    CloseThreadpoolWait(mState.mWait);
  }
}

HandleWatcher::WatchState HandleWatcher::SwapState(const detail::MutexAutoLock&,
                                                   WatchState&& aNewState) {
  if (mState.mHandle) {
    HLV_LOG(sHandleWatcherLog, LogLevel::Info,
            "Stop callback: HW %p | handle %p | target %p | PTP_WAIT %p", this, mState.mHandle,
            mState.mTarget.get(), mState.mWait);
  }
  if (mState.mTarget) {
    // A target that no longer lists the task has nothing to undo.
    (void)mState.mTarget->UnregisterShutdownTask(this);
  }
  WatchState old = std::move(mState);
  mState = std::move(aNewState);
  return old;
}

void HandleWatcher::FinishOldState(WatchState&& aOld) {
  if (aOld.mSelf) {
    // The wait was armed: stop it and wait for a running callback before letting go.
    SetThreadpoolWait(aOld.mWait, nullptr, nullptr);
    WaitForThreadpoolWaitCallbacks(aOld.mWait, TRUE);
  }
  if (aOld.mWait) {
    HLV_LOG(sHandleWatcherLog, LogLevel::Debug, "Closing PTP_WAIT %p", aOld.mWait);
    CloseThreadpoolWait(aOld.mWait);
  }
  aOld.mRunnable = nullptr;
  aOld.mTarget = nullptr;
  aOld.mSelf = nullptr;  // may destroy the watcher
}

bool HandleWatcher::Watch(HANDLE aHandle, bqIEventTarget* aTarget,
                          RefPtr<bqIRunnable>&& aRunnable) {
  RefPtr<bqIEventTarget> target = aTarget;
  PTP_WAIT wait = CreateThreadpoolWait(&HandleWatcher::WaitCallback, this, nullptr);
  if (!wait) {
    return false;
  }
  WatchState old;
  {
    detail::MutexAutoLock lock(mLock);
    if (BQ_FAILED(target->RegisterShutdownTask(this))) {
      // Closed after the lock: the new wait was never armed.
      old.mWait = wait;
    } else {
      HLV_LOG(sHandleWatcherLog, LogLevel::Info,
              "Setting callback: HW %p | handle %p | target %p | PTP_WAIT %p", this, aHandle,
              target.get(), wait);
      SetThreadpoolWait(wait, aHandle, nullptr);
      WatchState state;
      state.mHandle = aHandle;
      state.mTarget = std::move(target);
      state.mRunnable = std::move(aRunnable);
      state.mWait = wait;
      state.mSelf = this;
      old = SwapState(lock, std::move(state));
      wait = nullptr;
    }
  }
  FinishOldState(std::move(old));
  return wait == nullptr;
}

void HandleWatcher::Stop() {
  WatchState old;
  {
    detail::MutexAutoLock lock(mLock);
    old = SwapState(lock, WatchState());
  }
  FinishOldState(std::move(old));
}

void HandleWatcher::TargetShutdown() {
  WatchState old;
  RefPtr<bqIEventTarget> target;
  {
    detail::MutexAutoLock lock(mLock);
    HLV_LOG(sHandleWatcherLog, LogLevel::Debug,
            "Target shutdown: HW %p | handle %p | target %p | PTP_WAIT %p", this, mState.mHandle,
            mState.mTarget.get(), mState.mWait);
    // A target that is shutting down is not asked to unregister.
    target = std::move(mState.mTarget);
    old = SwapState(lock, WatchState());
  }
  FinishOldState(std::move(old));
}

void HandleWatcher::WaitCallback(PTP_CALLBACK_INSTANCE, PVOID aContext, PTP_WAIT aWait,
                                 TP_WAIT_RESULT) {
  static_cast<HandleWatcher*>(aContext)->OnWaitComplete(aWait);
}

void HandleWatcher::OnWaitComplete(PTP_WAIT aWait) {
  RefPtr<HandleWatcher> self;
  WatchState old;
  {
    detail::MutexAutoLock lock(mLock);
    if (mState.mWait != aWait) {
      HLV_LOG(sHandleWatcherLog, LogLevel::Debug,
              "Recv'd already-stopped callback: HW %p | PTP_WAIT %p", this, aWait);
      return;
    }
    // Taken out first, so that replacing the state does not wait for this very callback.
    self = std::move(mState.mSelf);
    HLV_LOG(sHandleWatcherLog, LogLevel::Info,
            "Recv'd callback: HW %p | handle %p | target %p | PTP_WAIT %p", this, mState.mHandle,
            mState.mTarget.get(), mState.mWait);
    // Its result is not examined: a target that refuses is shutting down and drops it.
    (void)mState.mTarget->Dispatch(std::move(mState.mRunnable), bqIEventTarget::DISPATCH_NORMAL);
    old = SwapState(lock, WatchState());
  }
  FinishOldState(std::move(old));
  self = nullptr;  // may destroy the watcher
}

bool HandleWatcher::IsWatchingForTesting() {
  detail::MutexAutoLock lock(mLock);
  return mState.mHandle != nullptr;
}

bool HandleWatcherHolder::Watch(HANDLE aHandle, bqIEventTarget* aTarget,
                                RefPtr<bqIRunnable>&& aRunnable) {
  RefPtr<HandleWatcher> watcher = new HandleWatcher();
  const bool watching = watcher->Watch(aHandle, aTarget, std::move(aRunnable));
  if (mWatcher) {
    mWatcher->Stop();
  }
  mWatcher = std::move(watcher);
  return watching;
}

void HandleWatcherHolder::Stop() {
  if (mWatcher) {
    mWatcher->Stop();
  }
}

void HandleWatcherHolder::Reset() {
  if (mWatcher) {
    mWatcher->Stop();
    mWatcher = nullptr;
  }
}

}  // namespace halvane

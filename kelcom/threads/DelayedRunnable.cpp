#include "kelcom/threads/DelayedRunnable.h"

#include <atomic>
#include <utility>

namespace halvane {

namespace {
std::atomic<CreateTimerWithCallbackFn> sTimerFactory{nullptr};
}  // namespace

void SetTimerFactory(CreateTimerWithCallbackFn aFactory) { sTimerFactory.store(aFactory); }

bqresult CreateTimerWithCallback(bqITimerCallback* aCallback, uint32_t aDelayMs, uint32_t aType,
                                 bqIEventTarget* aTarget, bqITimer** aResult) {
  *aResult = nullptr;
  CreateTimerWithCallbackFn factory = sTimerFactory.load();
  if (!factory) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  return factory(aCallback, aDelayMs, aType, aTarget, aResult);
}

DelayedRunnable::DelayedRunnable(bqIEventTarget* aTarget, RefPtr<bqIRunnable>&& aRunnable,
                                 uint32_t aDelayMs)
    : mTarget(aTarget),
      mDelayedFrom(TimeStamp::Now()),
      mDelay(aDelayMs),
      mWrapped(std::move(aRunnable)) {}

bqresult DelayedRunnable::QueryInterface(const bqIID& aIID, void** aResult) {
  bqISupports* found = nullptr;
  if (aIID.Equals(bqITimerCallback::kIID)) {
    found = static_cast<bqITimerCallback*>(this);
  } else if (aIID.Equals(ShutdownTask::kIID)) {
    found = static_cast<ShutdownTask*>(this);
  }
  if (found) {
    AddRef();
    *aResult = found;
    return BQ_OK;
  }
  return RunnableBase::QueryInterface(aIID, aResult);
}

bqresult DelayedRunnable::Init() {
  detail::MutexAutoLock lock(mLock);
  if (!mWrapped) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqresult rv = mTarget->RegisterShutdownTask(this);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  rv = CreateTimerWithCallback(this, mDelay, bqITimer::TYPE_ONE_SHOT, mTarget,
                               getter_AddRefs(mTimer));
  if (BQ_FAILED(rv)) {
    // The target drops its shutdown tasks itself once it shuts down.
    (void)mTarget->UnregisterShutdownTask(this);
  }
  return rv;
}

bqresult DelayedRunnable::Run() {
  RefPtr<bqITimer> timer;  // released when the run is over, outside the lock
  RefPtr<bqIRunnable> wrapped;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    if (!mWrapped) {
      return BQ_OK;
    }
    const int64_t elapsed = TimeStamp::Now() - mDelayedFrom;
    if (elapsed < BaseTimeDurationPlatformUtils::TicksFromMilliseconds(mDelay)) {
      return BQ_OK;
    }
    timer = std::move(mTimer);
    if (timer) {
      // Cancelling what already fired or was cancelled is harmless.
      (void)timer->Cancel();
    }
    // The target drops its shutdown tasks itself once it shuts down.
    (void)mTarget->UnregisterShutdownTask(this);
    wrapped = std::move(mWrapped);
  }
  return wrapped->Run();
}

bqresult DelayedRunnable::Notify(bqITimer*) {
  RefPtr<bqIRunnable> wrapped;
  RefPtr<bqITimer> timer;  // released when the run is over, outside the lock
  {
    halvane::detail::MutexAutoLock lock(mLock);
    if (!mWrapped) {
      return BQ_OK;
    }
    // The target drops its shutdown tasks itself once it shuts down.
    (void)mTarget->UnregisterShutdownTask(this);
    wrapped = std::move(mWrapped);
    // The timer has done its work; dropping it here breaks the timer's reference back to us.
    timer = std::move(mTimer);
  }
  return wrapped->Run();
}

void DelayedRunnable::TargetShutdown() {
  // Released at the end, outside the lock.
  RefPtr<bqIRunnable> wrapped;
  RefPtr<bqITimer> timer;
  detail::MutexAutoLock lock(mLock);
  wrapped = std::move(mWrapped);
  timer = std::move(mTimer);
  if (timer) {
    // Cancelling what already fired or was cancelled is harmless.
    (void)timer->Cancel();
  }
}

bqresult DelayedRunnable::DispatchDelayed(bqIEventTarget* aTarget, RefPtr<bqIRunnable>&& aRunnable,
                                          uint32_t aDelayMs) {
  if (aDelayMs == 0) {
    aRunnable = nullptr;
    return BQ_ERROR_UNEXPECTED;
  }
  RefPtr<DelayedRunnable> delayed = new DelayedRunnable(aTarget, std::move(aRunnable), aDelayMs);
  bqresult rv = delayed->Init();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return aTarget->Dispatch(RefPtr<bqIRunnable>(delayed.get()), bqIEventTarget::DISPATCH_NORMAL);
}

}  // namespace halvane

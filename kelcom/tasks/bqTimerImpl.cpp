/*
 * Implements timers that call back an interface, an observer, a function or a closure, once or
 * repeatedly. Callers hold a bqTimer, whose methods forward to a bqTimerImpl holding the callback,
 * delay, due time and event target under its own mutex. Arming goes through InitCommon to
 * TimerThreadWrapper, and Fire later runs the callback without that mutex and re-arms a repeating
 * timer. A generation number ties each firing to one arming, so a firing left over from a
 * cancelled or re-initialised timer does nothing. A small shared block counts the strong
 * references to the bqTimer and lets Fire find out whether it is still alive.
 */
#include "kelcom/tasks/bqTimerImpl.h"

#include <unistd.h>

#include <utility>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/tasks/TimerThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane {

namespace {

// Shared by all timers and raised before use, so the first arming gets 1. That leaves 0 free to
// mean cancelled.
std::atomic<uint64_t> gGenerator{0};
LazyLogModuleHandle sTimerLog("bqTimerImpl");
LazyLogModuleHandle sTimerFiringsLog("TimerFirings");

constexpr int64_t kInfiniteDelay = INT64_MAX;

int64_t TicksFromMs(uint32_t aMs) {
  return BaseTimeDurationPlatformUtils::TicksFromMilliseconds(aMs);
}

// Drops the fraction, so 1.9 ms reads as 1. The infinite delay reads as 0, which callers cannot
// tell from a real zero delay.
uint32_t WholeMs(int64_t aTicks) {
  if (aTicks == kInfiniteDelay) {
    return 0;
  }
  return uint32_t(int64_t(BaseTimeDurationPlatformUtils::ToSeconds(aTicks) * 1000.0));
}

// Now + aDelay, kept inside the clock's range: a huge delay saturates, a negative one that would
// wrap gives the zero time stamp.
TimeStamp TimeoutAfter(TimeStamp aNow, int64_t aDelay) {
  const uint64_t now = aNow.RawTicks();
  if (aDelay >= 0) {
    const uint64_t room = UINT64_MAX - now;
    return TimeStamp::FromRawTicks(uint64_t(aDelay) > room ? UINT64_MAX : now + uint64_t(aDelay));
  }
  // Adding 1 before negating keeps INT64_MIN from overflowing, as its positive counterpart does
  // not fit in an int64_t. For -5 this gives 4 + 1 = 5.
  const uint64_t back = uint64_t(-(aDelay + 1)) + 1;
  return TimeStamp::FromRawTicks(back > now ? 0 : now - back);
}

// The raw type value is the index, so the table's order must follow the type constants. The texts
// are padded to one width to keep log columns aligned.
const char* TypeLogText(uint32_t aType) {
  static const char* const kTexts[] = {"ONE_SHOT  ", "SLACK     ", "PRECISE   ",
                                       "PRECISE   ", "SLACK_LOW ", "ONE_LOW   "};
  if (aType >= 6) {
    HLV_CRASH("bad type");
  }
  return kTexts[aType];
}

bqIEventTarget* CallerTarget() { return BQ_GetCurrentThread(); }

}  // namespace

namespace detail {

// The bqTimer and its bqTimerImpl each give up their hold here, and whichever goes last frees the
// block. The block can therefore outlive the bqTimer it points to.
void TimerWeakBlock::ReleaseOwn() {
  if (mOwnCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

// Turns the block's plain pointer into a strong reference, but only while another strong reference
// exists. A count of 0 is final: the timer is already on its way to deletion and must not be
// revived. The caller owes a Release for a non-null result.
bqTimer* TimerWeakBlock::TryAddStrong() {
  uint64_t count = mStrongCount.load(std::memory_order_relaxed);
  while (count != 0) {
    // A failed exchange reloads count, so the loop tests for 0 again before the next try.
    if (mStrongCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) {
      return mTimer;
    }
  }
  return nullptr;
}

// Fire calls this on its own copy of the callback with no lock held, so the callback may cancel,
// re-arm or release the timer.
void TimerCallback::Invoke(bqITimer* aTimer) const {
  switch (mKind) {
    case Kind::Unknown:
      return;
    case Kind::Interface:
      // A callback's failure is its own; the caller has nothing to undo.
      (void)mInterface->Notify(aTimer);
      return;
    case Kind::Observer:
      // A callback's failure is its own; the caller has nothing to undo.
      (void)mObserver->Observe(aTimer, "timer-callback", nullptr);
      return;
    case Kind::Func:
      mFunc(aTimer, mClosure);
      return;
    case Kind::Closure:
      mCallable(aTimer);
      return;
  }
  // Every enumerator returns above, so this is reached only with a value outside the enum.
  HLV_RELEASE_ASSERT(false, "unknown callback kind");
}

const char* TimerCallback::KindText() const {
  switch (mKind) {
    case Kind::Unknown:
      return "    ???";
    case Kind::Interface:
      return "  iface";
    case Kind::Observer:
      return "    obs";
    case Kind::Func:
      return "     fn";
    case Kind::Closure:
      return "closure";
  }
  return "    ???";
}

}  // namespace detail

// ---- bqTimerImpl --------------------------------------------------------------------------------

bqTimerImpl::bqTimerImpl(bqIEventTarget* aTarget, detail::TimerWeakBlock* aBlock)
    : mEventTarget(aTarget), mITimer(aBlock) {
  // Keeps the block alive for Fire, which may still run after the bqTimer is gone.
  mITimer->AddOwn();
}

bqTimerImpl::~bqTimerImpl() { mITimer->ReleaseOwn(); }

uint32_t bqTimerImpl::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    delete this;
  }
  return uint32_t(count);
}

// Common end of all the Init variants. It replaces the callback and arms the timer in one locked
// step, so Fire cannot pair the new callback with the old generation.
bqresult bqTimerImpl::InitCommon(detail::TimerCallback&& aCallback, int64_t aDelayTicks,
                                 uint32_t aType, const bqACString& aName) {
  // Lives outside the locked scope on purpose: destroying a callback can run foreign code, which
  // might call back into this timer and need mMutex.
  detail::TimerCallback old = std::move(aCallback);
  bqresult rv;
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    if (!mEventTarget) {
      return BQ_ERROR_NOT_INITIALIZED;
    }
    mCallback.Swap(old);
    // The new generation makes a firing already on its way for the previous arming stale. The name
    // is passed by pointer and is only sure to stay valid for the length of this call.
    rv = TimerThreadWrapper::RearmTimer(
        this, {.mGeneration = ++gGenerator,
               .mType = uint8_t(aType),
               .mDelay = aDelayTicks,
               .mTimeout = TimeoutAfter(TimeStamp::Now(), aDelayTicks),
               .mName = &aName});
  }
  // old now holds the replaced callback, released without the lock.
  return rv;
}

bqresult bqTimerImpl::Cancel() {
  // Declared before the lock so that it is destroyed after the unlock; the order of these two
  // lines matters.
  detail::TimerCallback old;
  detail::MutexAutoLock lock(mMutex);
  // A timer that is not armed has nothing to remove; one the timer thread has let go of (or
  // never held) needs neither the thread nor its monitor.
  if (mIsInTimerThread.load(std::memory_order_relaxed)) {
    (void)TimerThreadWrapper::RemoveTimer(this);
  }
  mCallback.Swap(old);
  // No arming uses 0, so a firing already under way towards Fire is dropped, and a Fire whose
  // callback is running will not re-arm the timer.
  mGeneration = 0;
  return BQ_OK;
}

// Restarts the wait from now with the new delay. A repeating timer that is not in the timer thread
// only stores the values: if its callback is running, Fire re-arms it afterwards, and if it was
// cancelled, it stays idle.
bqresult bqTimerImpl::SetDelay(uint32_t aDelayMs) {
  detail::MutexAutoLock lock(mMutex);
  // A one-shot timer has no callback before Init, after Cancel or once it has fired. During its
  // callback it still has one, so mFiring is needed to refuse that case too.
  if (!IsRepeating(mType) &&
      (mCallback.mKind == detail::TimerCallback::Kind::Unknown || mFiring != 0)) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  const bool removed = BQ_SUCCEEDED(TimerThreadWrapper::RemoveTimer(this));
  mDelay = TicksFromMs(aDelayMs);
  mTimeout = TimeoutAfter(TimeStamp::Now(), mDelay);
  // A timer the timer thread no longer takes will not fire: the caller is told.
  bqresult rv = BQ_OK;
  if (!IsRepeating(mType)) {
    // Discards a firing of the old delay that may already be on its way. A repeating timer keeps
    // its generation, so such a firing still counts for it.
    mGeneration = ++gGenerator;
    rv = TimerThreadWrapper::AddTimer(this);
  } else if (removed) {
    rv = TimerThreadWrapper::AddTimer(this);
  }
  return rv;
}

// Works in three steps: under the lock it checks the generation and copies what it needs, then it
// runs the callback unlocked, then it locks again to re-arm or clear the timer. State may change
// during the middle step, so the last one trusts only what it reads afresh.
void bqTimerImpl::Fire(uint64_t aGeneration) {
  bqTimer* owner;
  detail::TimerCallback callback;
  uint32_t type;
  uint32_t delayMs;
  TimeStamp timeout;
  bqCString name;
  bool logFiring;
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    if (aGeneration != mGeneration) {
      return;
    }
    // The strong reference keeps the bqTimer handed to the callback alive, even if the callback
    // drops the last outside reference. Failure means the timer is being destroyed, and the
    // callback is not run.
    owner = mITimer->TryAddStrong();
    if (!owner) {
      return;
    }
    // A count and not a flag, since a timer re-armed by its callback can fire again before this
    // call has ended.
    ++mFiring;
    // A copy, so that the stored callback stays visible to the getters and a Cancel or Init
    // meanwhile does not destroy the one being run.
    callback = mCallback;
    type = mType;
    delayMs = WholeMs(mDelay);
    timeout = mTimeout;
    logFiring = sTimerFiringsLog.ShouldLog(LogLevel::Debug);
    if (logFiring) {
      name = mName;
    }
  }

  TimeStamp before;
  if (sTimerLog.ShouldLog(LogLevel::Debug)) {
    before = TimeStamp::Now();
    const int32_t delta =
        int32_t(int64_t(BaseTimeDurationPlatformUtils::ToSeconds(before - timeout) * 1000.0));
    HLV_LOG(sTimerLog, LogLevel::Debug, "[this=%p] expected delay time %4ums\n", this, delayMs);
    // A 100 ms timer that runs 7 ms after its due time has a delta of 7 and logs 107 ms.
    HLV_LOG(sTimerLog, LogLevel::Debug, "[this=%p] actual delay time   %4dms\n", this,
            int32_t(delayMs) + delta);
    HLV_LOG(sTimerLog, LogLevel::Debug, "[this=%p] (mType is %d)       -------\n", this,
            int32_t(type));
    HLV_LOG(sTimerLog, LogLevel::Debug, "[this=%p]     delta           %4dms\n", this, delta);
  }
  if (logFiring) {
    HLV_LOG(sTimerFiringsLog, LogLevel::Debug, "[%d] %s timer (%s, %5d ms): %s\n", int(getpid()),
            callback.KindText(), TypeLogText(type), int(delayMs), name.get());
  }

  callback.Invoke(owner);

  // Read before waiting for the lock, so that time spent waiting does not push back the next
  // firing.
  const TimeStamp after = TimeStamp::Now();
  detail::TimerCallback cleared;
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    // A mismatch means the callback or another thread cancelled or re-armed the timer meanwhile;
    // that newer state must be left alone.
    if (mGeneration == aGeneration) {
      if (IsRepeating(mType)) {
        if (mType == bqTimer::TYPE_REPEATING_PRECISE ||
            mType == bqTimer::TYPE_REPEATING_PRECISE_CAN_SKIP) {
          // Also avoids the division by zero below.
          if (mDelay == 0) {
            mTimeout = after;
          } else {
            // Missed firings are skipped: the timer keeps its cadence from the old due time.
            const double missed = double(after - mTimeout) / double(mDelay);
            // With a due time of 100, a delay of 10 and an end at 135, 3.5 periods have passed: 3
            // are skipped and the next due time is 100 + 4 * 10 = 140.
            const uint32_t skipped = missed > 0 ? uint32_t(uint64_t(missed)) : 0;
            mTimeout = TimeoutAfter(mTimeout, mDelay * int64_t(uint32_t(skipped + 1)));
          }
        } else {
          // Other repeating types count the full delay from the end of the callback, so their due
          // times drift by however long it took.
          mTimeout = TimeoutAfter(after, mDelay);
        }
        // A timer the timer thread refuses while it shuts down does not fire again.
        (void)TimerThreadWrapper::AddTimer(this);
      } else {
        // A one-shot timer gives up its callback, which lets SetTarget succeed again. The callback
        // is destroyed after the unlock.
        mCallback.Swap(cleared);
      }
    }
    --mFiring;
    if (!before.IsNull()) {
      HLV_LOG(sTimerLog, LogLevel::Debug, "[this=%p] Took %fms to fire timer callback\n", this,
              BaseTimeDurationPlatformUtils::ToSeconds(after - before) * 1000.0);
    }
  }
  // Must stay outside the locked scope: if this is the last reference, Release calls Cancel, which
  // takes mMutex itself.
  owner->Release();
}

namespace {

// Gives the creation helper the bqITimer signature that the timer factory expects.
bqresult CreateTimerForHook(bqITimerCallback* aCallback, uint32_t aDelayMs, uint32_t aType,
                            bqIEventTarget* aTarget, bqITimer** aResult) {
  RefPtr<bqTimer> timer;
  const bqresult rv =
      CreateTimerWithInterfaceCallback(aCallback, aDelayMs, aType, aTarget, getter_AddRefs(timer));
  if (BQ_FAILED(rv)) {
    *aResult = nullptr;
    return rv;
  }
  *aResult = timer.forget();
  return BQ_OK;
}

}  // namespace

bqresult bqTimerImpl::Startup() {
  // The timer thread wrapper is set up before the factory is published, and Shutdown undoes the
  // two in reverse, so the factory is not offered without it.
  TimerThreadWrapper::Init();
  SetTimerFactory(&CreateTimerForHook);
  return BQ_OK;
}

void bqTimerImpl::Shutdown() {
  SetTimerFactory(nullptr);
  TimerThreadWrapper::Shutdown();
}

// ---- bqTimer ------------------------------------------------------------------------------------

bqTimer::bqTimer(bqIEventTarget* aTarget) : mBlock(new detail::TimerWeakBlock()) {
  mBlock->mTimer = this;
  // Without a target, the timer fires on the thread that creates it.
  mImpl = new bqTimerImpl(aTarget ? aTarget : CallerTarget(), mBlock);
}

bqTimer::~bqTimer() { mBlock->ReleaseOwn(); }

bqresult bqTimer::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqITimer::kIID) || aIID.Equals(bqISupports::kIID)) {
    AddRef();
    *aResult = static_cast<bqITimer*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t bqTimer::AddRef() {
  return uint32_t(mBlock->mStrongCount.fetch_add(1, std::memory_order_relaxed) + 1);
}

// The last release cancels the timer, so dropping a timer is enough to stop it. Once the count is
// 0, TryAddStrong fails, and a Fire that starts now returns without running the callback.
uint32_t bqTimer::Release() {
  const uint64_t count = mBlock->mStrongCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    if (mImpl) {
      // Cancelling what already fired or was cancelled is harmless.
      (void)mImpl->Cancel();
      mImpl = nullptr;
    }
    delete this;
  }
  return uint32_t(count);
}

// A null observer is refused before anything changes, so a timer already armed keeps running. The
// other Init variants treat a missing callback the same way.
bqresult bqTimer::Init(bqIObserver* aObserver, uint32_t aDelayMs, uint32_t aType) {
  if (!mImpl || !aObserver) {
    return BQ_ERROR_INVALID_ARG;
  }
  detail::TimerCallback callback;
  callback.mKind = detail::TimerCallback::Kind::Observer;
  callback.mObserver = aObserver;
  return mImpl->InitCommon(std::move(callback), TicksFromMs(aDelayMs), aType,
                           bqDependentCString("Anonymous_observer_timer"));
}

bqresult bqTimer::InitWithCallback(bqITimerCallback* aCallback, uint32_t aDelayMs, uint32_t aType) {
  return InitHighResolutionWithCallback(aCallback, TicksFromMs(aDelayMs), aType);
}

bqresult bqTimer::InitHighResolutionWithCallback(bqITimerCallback* aCallback, int64_t aDelayTicks,
                                                 uint32_t aType) {
  if (!mImpl || !aCallback) {
    return BQ_ERROR_INVALID_ARG;
  }
  detail::TimerCallback callback;
  callback.mKind = detail::TimerCallback::Kind::Interface;
  callback.mInterface = aCallback;
  return mImpl->InitCommon(std::move(callback), aDelayTicks, aType,
                           bqDependentCString("Anonymous_interface_timer"));
}

bqresult bqTimer::Cancel() {
  if (!mImpl) {
    return BQ_ERROR_INVALID_ARG;
  }
  return mImpl->Cancel();
}

bqresult bqTimer::InitWithNamedFuncCallback(bqTimerCallbackFunc aFunc, void* aClosure,
                                            uint32_t aDelayMs, uint32_t aType, const char* aName) {
  return InitHighResolutionWithNamedFuncCallback(aFunc, aClosure, TicksFromMs(aDelayMs), aType,
                                                 aName);
}

// aClosure is kept as a plain pointer: the caller must keep its target alive until the callback
// has run for the last time or the timer is cancelled.
bqresult bqTimer::InitHighResolutionWithNamedFuncCallback(bqTimerCallbackFunc aFunc, void* aClosure,
                                                          int64_t aDelayTicks, uint32_t aType,
                                                          const char* aName) {
  if (!mImpl || !aFunc) {
    return BQ_ERROR_INVALID_ARG;
  }
  detail::TimerCallback callback;
  callback.mKind = detail::TimerCallback::Kind::Func;
  callback.mFunc = aFunc;
  callback.mClosure = aClosure;
  return mImpl->InitCommon(std::move(callback), aDelayTicks, aType,
                           bqDependentCString(aName ? aName : ""));
}

bqresult bqTimer::InitWithClosureCallback(bqTimerClosure&& aCallable, int64_t aDelayTicks,
                                          uint32_t aType, const char* aName) {
  if (!mImpl || !aCallable) {
    return BQ_ERROR_INVALID_ARG;
  }
  detail::TimerCallback callback;
  callback.mKind = detail::TimerCallback::Kind::Closure;
  // Moved only after the checks, so a call refused above leaves the closure with the caller.
  callback.mCallable = std::move(aCallable);
  return mImpl->InitCommon(std::move(callback), aDelayTicks, aType,
                           bqDependentCString(aName ? aName : ""));
}

bqresult bqTimer::GetDelay(uint32_t* aDelayMs) {
  if (!mImpl) {
    return BQ_ERROR_INVALID_ARG;
  }
  detail::MutexAutoLock lock(mImpl->mMutex);
  *aDelayMs = WholeMs(mImpl->mDelay);
  return BQ_OK;
}

bqresult bqTimer::SetDelay(uint32_t aDelayMs) {
  if (!mImpl) {
    return BQ_ERROR_INVALID_ARG;
  }
  return mImpl->SetDelay(aDelayMs);
}

bqresult bqTimer::GetType(uint32_t* aType) {
  if (!mImpl) {
    return BQ_ERROR_INVALID_ARG;
  }
  detail::MutexAutoLock lock(mImpl->mMutex);
  *aType = mImpl->mType;
  return BQ_OK;
}

// Does not re-arm the timer. Fire reads the type again after the callback, so a change made during
// it decides whether and how the timer repeats.
bqresult bqTimer::SetType(uint32_t aType) {
  if (!mImpl) {
    return BQ_ERROR_INVALID_ARG;
  }
  detail::MutexAutoLock lock(mImpl->mMutex);
  mImpl->mType = uint8_t(aType);
  return BQ_OK;
}

// Null for any callback that is not a plain function, and also after Cancel.
bqresult bqTimer::GetClosure(void** aClosure) {
  if (!mImpl) {
    return BQ_ERROR_INVALID_ARG;
  }
  detail::MutexAutoLock lock(mImpl->mMutex);
  *aClosure = mImpl->mCallback.mKind == detail::TimerCallback::Kind::Func
                  ? mImpl->mCallback.mClosure
                  : nullptr;
  return BQ_OK;
}

bqresult bqTimer::GetCallback(bqITimerCallback** aCallback) {
  if (!mImpl) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqITimerCallback> callback;
  {
    // The reference is taken under the lock, so a concurrent Init or Cancel cannot release the
    // callback between the read and the AddRef.
    halvane::detail::MutexAutoLock lock(mImpl->mMutex);
    if (mImpl->mCallback.mKind == detail::TimerCallback::Kind::Interface) {
      callback = mImpl->mCallback.mInterface;
    }
  }
  *aCallback = callback.forget();
  return BQ_OK;
}

bqresult bqTimer::GetTarget(bqIEventTarget** aTarget) {
  if (!mImpl) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqIEventTarget> target;
  {
    halvane::detail::MutexAutoLock lock(mImpl->mMutex);
    target = mImpl->mEventTarget;
  }
  *aTarget = target.forget();
  return BQ_OK;
}

bqresult bqTimer::SetTarget(bqIEventTarget* aTarget) {
  if (!mImpl) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Declared before the lock, so the previous target is released after the unlock.
  RefPtr<bqIEventTarget> old;
  detail::MutexAutoLock lock(mImpl->mMutex);
  // The target is fixed while a callback is set, which includes the time a one-shot callback runs.
  // It can change before Init, after Cancel or after a one-shot firing has ended.
  if (mImpl->mCallback.mKind != detail::TimerCallback::Kind::Unknown) {
    return BQ_ERROR_ALREADY_INITIALIZED;
  }
  old = std::move(mImpl->mEventTarget);
  mImpl->mEventTarget = aTarget ? aTarget : CallerTarget();
  return BQ_OK;
}

bqresult bqTimer::GetName(bqACString& aName) {
  if (!mImpl) {
    return BQ_ERROR_INVALID_ARG;
  }
  detail::MutexAutoLock lock(mImpl->mMutex);
  aName.AssignString(mImpl->mName);
  return BQ_OK;
}

bqresult bqTimer::GetAllowedEarlyFiringMicroseconds(uint32_t* aResult) {
  if (!mImpl) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = TimerThreadWrapper::AllowedEarlyFiringMicroseconds();
  return BQ_OK;
}

// Measures the bqTimer object alone, without its bqTimerImpl or the shared block.
size_t bqTimer::SizeOfIncludingThis(SizeOfFn aMallocSizeOf) { return aMallocSizeOf(this); }

bqresult bqTimer::ComponentConstructor(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  // Only the answered interface keeps the timer.
  RefPtr<bqTimer> timer = new bqTimer(nullptr);
  return timer->QueryInterface(aIID, aResult);
}

// ---- The timer manager --------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqTimerManager, bqITimerManager)

bqresult bqTimerManager::GetTimers(bqTArray<RefPtr<bqITimer>>& aTimers) {
  return TimerThreadWrapper::GetTimers(aTimers);
}

// ---- Creation helpers ---------------------------------------------------------------------------

RefPtr<bqTimer> NewTimerObject() { return RefPtr<bqTimer>(new bqTimer(nullptr)); }

RefPtr<bqTimer> NewTimerObjectFor(bqIEventTarget* aTarget) {
  return RefPtr<bqTimer>(new bqTimer(aTarget));
}

namespace {

// Creates a timer and runs aArm on it at once, before returning, so the lambdas below may capture
// their arguments by reference. If arming fails, the timer is released here and the result stays
// null.
template <class Arm>
bqresult CreateArmed(bqIEventTarget* aTarget, bqTimer** aResult, Arm&& aArm) {
  *aResult = nullptr;
  RefPtr<bqTimer> timer = NewTimerObjectFor(aTarget);
  const bqresult rv = aArm(timer.get());
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = timer.forget();
  return BQ_OK;
}

}  // namespace

bqresult CreateTimerWithObserver(bqIObserver* aObserver, uint32_t aDelayMs, uint32_t aType,
                                 bqIEventTarget* aTarget, bqTimer** aResult) {
  return CreateArmed(aTarget, aResult,
                     [&](bqTimer* aTimer) { return aTimer->Init(aObserver, aDelayMs, aType); });
}

bqresult CreateTimerWithInterfaceCallback(bqITimerCallback* aCallback, uint32_t aDelayMs,
                                          uint32_t aType, bqIEventTarget* aTarget,
                                          bqTimer** aResult) {
  return CreateArmed(aTarget, aResult, [&](bqTimer* aTimer) {
    return aTimer->InitWithCallback(aCallback, aDelayMs, aType);
  });
}

bqresult CreateTimerWithClosure(bqTimerClosure&& aCallable, uint32_t aDelayMs, uint32_t aType,
                                const char* aName, bqIEventTarget* aTarget, bqTimer** aResult) {
  return CreateArmed(aTarget, aResult, [&](bqTimer* aTimer) {
    return aTimer->InitWithClosureCallback(std::move(aCallable), TicksFromMs(aDelayMs), aType,
                                           aName);
  });
}

bqresult CreateTimerWithFunction(bqTimerCallbackFunc aFunc, void* aClosure, uint32_t aDelayMs,
                                 uint32_t aType, const char* aName, bqIEventTarget* aTarget,
                                 bqTimer** aResult) {
  return CreateArmed(aTarget, aResult, [&](bqTimer* aTimer) {
    return aTimer->InitWithNamedFuncCallback(aFunc, aClosure, aDelayMs, aType, aName);
  });
}

TimeStamp GetTimerDeadlineHintOnCurrentThread(TimeStamp aDefault, uint32_t aSearchBound) {
  return TimerThreadWrapper::FindNextFireTimeForCurrentThread(aDefault, aSearchBound);
}

}  // namespace halvane

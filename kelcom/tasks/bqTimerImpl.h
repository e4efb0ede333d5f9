// Timers: a callback run on a chosen event target after a delay, once or repeatedly. Users hold a
// bqTimer; its bqTimerImpl is what the timer thread keeps in its list and what the firing event
// holds, so a timer whose last user reference is dropped is cancelled even while an event for it
// is on its way.
//
//   RefPtr<bqTimer> timer = NewTimerObjectFor(target);
//   timer->InitWithNamedFuncCallback(&Tick, this, 100, bqTimer::TYPE_REPEATING_SLACK, "Tick");
#ifndef KELCOM_TASKS_BQTIMERIMPL_H_
#define KELCOM_TASKS_BQTIMERIMPL_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <utility>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/TimerHooks.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/TimeStamp.h"

namespace halvane {

class bqTimerImpl;
class bqTimer;

using ::bqTimerCallbackFunc;
using bqTimerClosure = std::function<void(bqITimer*)>;

namespace detail {

// Lets the timer's events reach the user's bqTimer without keeping it alive.
struct TimerWeakBlock {
  std::atomic<uint64_t> mOwnCount{1};
  std::atomic<uint64_t> mStrongCount{0};
  bqTimer* mTimer = nullptr;

  void AddOwn() { mOwnCount.fetch_add(1, std::memory_order_relaxed); }
  void ReleaseOwn();
  // A strong reference to the timer while one still exists, else null.
  bqTimer* TryAddStrong();
};

// The callback of one arming; copies add references, moves leave the source Unknown.
struct TimerCallback {
  enum class Kind : uint8_t { Unknown = 0, Interface = 1, Observer = 2, Func = 3, Closure = 4 };
  Kind mKind = Kind::Unknown;
  RefPtr<bqITimerCallback> mInterface;
  RefPtr<bqIObserver> mObserver;
  bqTimerCallbackFunc mFunc = nullptr;
  void* mClosure = nullptr;
  bqTimerClosure mCallable;

  void Invoke(bqITimer* aTimer) const;
  const char* KindText() const;
  // Field by field, without the temporary a whole-object swap would make.
  void Swap(TimerCallback& aOther) {
    std::swap(mKind, aOther.mKind);
    std::swap(mInterface, aOther.mInterface);
    std::swap(mObserver, aOther.mObserver);
    std::swap(mFunc, aOther.mFunc);
    std::swap(mClosure, aOther.mClosure);
    mCallable.swap(aOther.mCallable);
  }
};

}  // namespace detail

// What the timer thread keeps: every field but the count is guarded by mMutex.
class bqTimerImpl final {
 public:
  explicit bqTimerImpl(bqIEventTarget* aTarget, detail::TimerWeakBlock* aBlock);

  uint32_t AddRef() { return uint32_t(++mRefCnt); }
  uint32_t Release();

  bqresult InitCommon(detail::TimerCallback&& aCallback, int64_t aDelayTicks, uint32_t aType,
                      const bqACString& aName);
  bqresult Cancel();
  bqresult SetDelay(uint32_t aDelayMs);
  // On the target thread, from the timer thread's event for aGeneration.
  void Fire(uint64_t aGeneration);

  // Fields the timer thread reads with mMutex held by the caller of AddTimer or RemoveTimer.
  RefPtr<bqIEventTarget> mEventTarget;
  // Set by arming (under mMutex and the timer thread's monitor), cleared by the timer thread
  // under its monitor; so a holder of mMutex that reads false knows it stays false.
  std::atomic<bool> mIsInTimerThread{false};
  // Where the timer thread last placed this timer in its list, counted from the list's base (a
  // hint that a cancel checks before it searches).
  uint64_t mTimerListSlot = 0;
  uint8_t mType = 0;
  uint64_t mGeneration = 0;
  int64_t mDelay = 0;  // ticks; INT64_MAX is infinite
  TimeStamp mTimeout;
  detail::TimerWeakBlock* mITimer;
  // Guards mName, mCallback and mFiring, and the arming state above (mGeneration, mType, mDelay,
  // mTimeout).
  detail::MutexImpl mMutex;
  bqCString mName;
  detail::TimerCallback mCallback;
  uint32_t mFiring = 0;

  static bool IsRepeating(uint32_t aType) { return aType >= 1 && aType <= 4; }
  static bqresult Startup();
  static void Shutdown();

 private:
  ~bqTimerImpl();
  std::atomic<uint64_t> mRefCnt{0};
};

// The timer users hold. Its reference count lives in the weak-reference block; dropping the last
// reference cancels the timer.
class bqTimer final : public bqITimer {
 public:
  // A null target means the calling thread.
  explicit bqTimer(bqIEventTarget* aTarget);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult Init(bqIObserver* aObserver, uint32_t aDelayMs, uint32_t aType) override;
  bqresult InitWithCallback(bqITimerCallback* aCallback, uint32_t aDelayMs,
                            uint32_t aType) override;
  bqresult InitHighResolutionWithCallback(bqITimerCallback* aCallback, int64_t aDelayTicks,
                                          uint32_t aType) override;
  bqresult Cancel() override;
  bqresult InitWithNamedFuncCallback(bqTimerCallbackFunc aFunc, void* aClosure, uint32_t aDelayMs,
                                     uint32_t aType, const char* aName) override;
  bqresult InitHighResolutionWithNamedFuncCallback(bqTimerCallbackFunc aFunc, void* aClosure,
                                                   int64_t aDelayTicks, uint32_t aType,
                                                   const char* aName) override;
  bqresult InitWithClosureCallback(bqTimerClosure&& aCallable, int64_t aDelayTicks, uint32_t aType,
                                   const char* aName);
  bqresult GetDelay(uint32_t* aDelayMs) override;
  bqresult SetDelay(uint32_t aDelayMs) override;
  bqresult GetType(uint32_t* aType) override;
  bqresult SetType(uint32_t aType) override;
  bqresult GetClosure(void** aClosure) override;
  bqresult GetCallback(bqITimerCallback** aCallback) override;
  bqresult GetTarget(bqIEventTarget** aTarget) override;
  bqresult SetTarget(bqIEventTarget* aTarget) override;
  bqresult GetName(bqACString& aName) override;
  bqresult GetAllowedEarlyFiringMicroseconds(uint32_t* aResult) override;
  size_t SizeOfIncludingThis(SizeOfFn aMallocSizeOf) override;

  bqTimerImpl* Impl() const { return mImpl.get(); }
  // "@halvane/timer;1": a timer on the calling thread.
  static bqresult ComponentConstructor(const bqIID& aIID, void** aResult);

 private:
  ~bqTimer();
  detail::TimerWeakBlock* mBlock;
  RefPtr<bqTimerImpl> mImpl;
};

// The armed timers of the process, as snapshots of their name, delay and type.
class bqITimerManager : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5482506d, 0x1d21, 0x4d08, {0xb0, 0x1c, 0x95, 0xc8, 0x7e, 0x12, 0x95, 0xad}})
  // BQ_ERROR_NOT_AVAILABLE without a timer thread.
  virtual bqresult GetTimers(bqTArray<RefPtr<bqITimer>>& aTimers) = 0;
};

// "@halvane/timer-manager;1". Used on one thread.
class bqTimerManager final : public bqITimerManager {
  BQ_DECL_ISUPPORTS
 public:
  bqTimerManager() = default;
  bqresult GetTimers(bqTArray<RefPtr<bqITimer>>& aTimers) override;

 private:
  ~bqTimerManager() = default;
};

// Creation helpers: a null target means the calling thread. The arming helpers release the new
// timer and return the failure when arming fails.
RefPtr<bqTimer> NewTimerObject();
RefPtr<bqTimer> NewTimerObjectFor(bqIEventTarget* aTarget);
bqresult CreateTimerWithObserver(bqIObserver* aObserver, uint32_t aDelayMs, uint32_t aType,
                                 bqIEventTarget* aTarget, bqTimer** aResult);
bqresult CreateTimerWithInterfaceCallback(bqITimerCallback* aCallback, uint32_t aDelayMs,
                                          uint32_t aType, bqIEventTarget* aTarget,
                                          bqTimer** aResult);
bqresult CreateTimerWithClosure(bqTimerClosure&& aCallable, uint32_t aDelayMs, uint32_t aType,
                                const char* aName, bqIEventTarget* aTarget, bqTimer** aResult);
bqresult CreateTimerWithFunction(bqTimerCallbackFunc aFunc, void* aClosure, uint32_t aDelayMs,
                                 uint32_t aType, const char* aName, bqIEventTarget* aTarget,
                                 bqTimer** aResult);

// When the calling thread should expect its next timer, for idle planning.
TimeStamp GetTimerDeadlineHintOnCurrentThread(TimeStamp aDefault, uint32_t aSearchBound);

}  // namespace halvane

#endif  // KELCOM_TASKS_BQTIMERIMPL_H_

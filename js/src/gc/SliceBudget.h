// How much work one slice of an incremental collection may do: a deadline, a number of work
// units, or no limit. The clock is read only every kStepsPerExpensiveCheck steps of a time budget;
// another thread may end a time-budgeted slice early through its interrupt flag.
//
// The collector's clock (GCNow) is the platform's monotonic time stamp; tests put a fake clock
// behind it so that budgets and statistics are exact.
#ifndef JS_SRC_GC_SLICEBUDGET_H_
#define JS_SRC_GC_SLICEBUDGET_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "platform/hlvglue/TimeStamp.h"

namespace js::gc {

using TimeStampFn = halvane::TimeStamp (*)();

namespace detail {
extern std::atomic<TimeStampFn> gClockOverride;
}  // namespace detail

// The collector's time; TimeStamp::Now unless a test installed a clock.
inline halvane::TimeStamp GCNow() {
  TimeStampFn clock = detail::gClockOverride.load(std::memory_order_relaxed);
  return clock ? clock() : halvane::TimeStamp::Now();
}

// Tests only: the collector reads aClock (null restores the platform clock).
void SetGCClockForTesting(TimeStampFn aClock);

// aStart + aTicks, saturated to the range of time stamps.
halvane::TimeStamp SaturatingAdd(halvane::TimeStamp aStart, int64_t aTicks);
// aLater - aEarlier in ticks, saturated to the range of int64_t.
int64_t SaturatingSubtract(halvane::TimeStamp aLater, halvane::TimeStamp aEarlier);
// Ticks as milliseconds (a double).
double TicksToMilliseconds(int64_t aTicks);

struct TimeBudget {
  explicit TimeBudget(int64_t aMilliseconds);
  // The duration in platform ticks, the deadline from the budget's creation.
  int64_t budgetTicks;
  halvane::TimeStamp deadline;
  // The duration in whole milliseconds (the seconds times 1000, truncated).
  int64_t budgetMs() const;
};

struct WorkBudget {
  explicit WorkBudget(int64_t aWork) : budget(aWork) {}
  int64_t budget;
};

class SliceBudget {
 public:
  static constexpr int64_t kStepsPerExpensiveCheck = 1000;
  static constexpr int64_t kUnlimitedSteps = INT64_MAX;
  enum class Kind : uint8_t { Time = 0, Work = 1, Unlimited = 2 };

  static SliceBudget Unlimited() { return SliceBudget(); }
  explicit SliceBudget(const TimeBudget& aTime, std::atomic<int32_t>* aInterruptFlag = nullptr);
  explicit SliceBudget(const WorkBudget& aWork);
  // A work budget of aWork units; a negative amount is unlimited.
  explicit SliceBudget(int64_t aWork);

  // The common path: one decrement.
  void step(int64_t aUnits = 1) {
    stepsLeft -= aUnits;
    mUsed += aUnits;
  }
  bool isOverBudget() {
    if (stepsLeft > 0 || nonstop) {
      return false;
    }
    return checkOverBudget();
  }
  // The next isOverBudget of a time budget reads the clock.
  void forceCheck() {
    if (isTimeBudget()) {
      stepsLeft = 0;
    }
  }
  bool checkOverBudget();

  bool isTimeBudget() const { return mKind == Kind::Time; }
  bool isWorkBudget() const { return mKind == Kind::Work; }
  bool isUnlimited() const { return mKind == Kind::Unlimited; }
  // The time fields stop the process on other kinds of budget.
  halvane::TimeStamp deadline() const;
  int64_t timeBudgetMs() const;
  int64_t timeBudgetTicks() const;
  int64_t workBudget() const;
  // Work units counted so far.
  int64_t used() const { return mUsed; }
  bool hasInterruptFlag() const { return mInterruptFlag != nullptr; }

  // The text form ("unlimited", "work(100)", "interruptible 5ms (idle)" ...), as snprintf.
  int describe(char* aBuffer, size_t aCapacity) const;

  // Replaces a time budget by one of aMinimumMs (rounded half away from zero) starting now when
  // that is longer; true when it did.
  bool extendTo(double aMinimumMs);

  int64_t stepsLeft;
  bool interrupted = false;
  bool idle = false;
  bool extended = false;
  bool nonstop = false;

 private:
  SliceBudget() : stepsLeft(kUnlimitedSteps), mKind(Kind::Unlimited) {}

  Kind mKind;
  std::atomic<int32_t>* mInterruptFlag = nullptr;
  int64_t mTicks = 0;
  halvane::TimeStamp mDeadline;
  int64_t mWork = 0;
  int64_t mUsed = 0;
};

}  // namespace js::gc

#endif  // JS_SRC_GC_SLICEBUDGET_H_

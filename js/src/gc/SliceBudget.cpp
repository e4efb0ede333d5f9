/*
 * Decides when a slice must stop, with the saturating clock arithmetic this needs. Steps are
 * counted down in stepsLeft, and checkOverBudget runs once they are used up: a work budget is then
 * over, while a time budget looks at its interrupt flag, then at the clock, and gets new steps if
 * neither ends it. GCNow serves both new deadlines and later checks.
 */
#include "js/src/gc/SliceBudget.h"

#include <math.h>
#include <stdio.h>

#include "platform/hlvglue/Assertions.h"

namespace js::gc {

using halvane::BaseTimeDurationPlatformUtils;
using halvane::TimeStamp;

namespace detail {
std::atomic<TimeStampFn> gClockOverride{nullptr};
}  // namespace detail

// A time budget made before the switch keeps a deadline from the old clock, so install the clock
// first.
void SetGCClockForTesting(TimeStampFn aClock) {
  detail::gClockOverride.store(aClock, std::memory_order_relaxed);
}

TimeStamp SaturatingAdd(TimeStamp aStart, int64_t aTicks) {
  uint64_t raw = aStart.RawTicks();
  if (aTicks >= 0) {
    uint64_t add = uint64_t(aTicks);
    // Compares before adding, since the sum could wrap: 10 ticks added to UINT64_MAX - 5 give
    // UINT64_MAX.
    return TimeStamp::FromRawTicks(raw > UINT64_MAX - add ? UINT64_MAX : raw + add);
  }
  // Negating INT64_MIN would overflow, so its magnitude is built unsigned.
  uint64_t sub = aTicks == INT64_MIN ? uint64_t(INT64_MAX) + 1 : uint64_t(-aTicks);
  return TimeStamp::FromRawTicks(raw < sub ? 0 : raw - sub);
}

int64_t SaturatingSubtract(TimeStamp aLater, TimeStamp aEarlier) {
  uint64_t a = aLater.RawTicks();
  uint64_t b = aEarlier.RawTicks();
  // Subtracts the smaller from the larger, so the unsigned difference cannot wrap; 3 minus 10
  // takes the second path and gives -7.
  if (a >= b) {
    uint64_t d = a - b;
    return d > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(d);
  }
  uint64_t d = b - a;
  return d > uint64_t(INT64_MAX) ? INT64_MIN : -int64_t(d);
}

namespace {
// The budget's variant accessors stop the process on the wrong kind.
void RequireKind(SliceBudget::Kind aHave, SliceBudget::Kind aWant) {
  if (aHave != aWant) {
    HLV_STOP_("HLV_RELEASE_ASSERT(is<T>())");
  }
}
}  // namespace

double TicksToMilliseconds(int64_t aTicks) {
  return BaseTimeDurationPlatformUtils::ToSeconds(aTicks) * 1000.0;
}

// The deadline uses budgetTicks, so that field must stay declared before it.
TimeBudget::TimeBudget(int64_t aMilliseconds)
    : budgetTicks(BaseTimeDurationPlatformUtils::TicksFromMilliseconds(double(aMilliseconds))),
      deadline(SaturatingAdd(GCNow(), budgetTicks)) {}

int64_t TimeBudget::budgetMs() const {
  return int64_t(BaseTimeDurationPlatformUtils::ToSeconds(budgetTicks) * 1000.0);
}

SliceBudget::SliceBudget(const TimeBudget& aTime, std::atomic<int32_t>* aInterruptFlag)
    : stepsLeft(kStepsPerExpensiveCheck),
      mKind(Kind::Time),
      mInterruptFlag(aInterruptFlag),
      mTicks(aTime.budgetTicks),
      mDeadline(aTime.deadline) {}

SliceBudget::SliceBudget(const WorkBudget& aWork)
    : stepsLeft(aWork.budget), mKind(Kind::Work), mWork(aWork.budget) {}

// Zero makes a work budget that is over at the first isOverBudget call, unless nonstop is set.
SliceBudget::SliceBudget(int64_t aWork) : SliceBudget() {
  if (aWork >= 0) {
    *this = SliceBudget(WorkBudget(aWork));
  }
}

bool SliceBudget::checkOverBudget() {
  if (mKind == Kind::Work) {
    return true;
  }
  // The flag is copied into interrupted, so the budget stays over even if the flag is reset later.
  if (mInterruptFlag && mInterruptFlag->load(std::memory_order_relaxed)) {
    interrupted = true;
  }
  if (interrupted) {
    return true;
  }
  if (mKind == Kind::Time && GCNow() >= mDeadline) {
    return true;
  }
  // Sets rather than adds, so an overshoot from a large step is forgotten.
  stepsLeft = kStepsPerExpensiveCheck;
  return false;
}

TimeStamp SliceBudget::deadline() const {
  RequireKind(mKind, Kind::Time);
  return mDeadline;
}

int64_t SliceBudget::timeBudgetTicks() const {
  RequireKind(mKind, Kind::Time);
  return mTicks;
}

int64_t SliceBudget::timeBudgetMs() const {
  RequireKind(mKind, Kind::Time);
  return int64_t(BaseTimeDurationPlatformUtils::ToSeconds(mTicks) * 1000.0);
}

int64_t SliceBudget::workBudget() const {
  RequireKind(mKind, Kind::Work);
  return mWork;
}

int SliceBudget::describe(char* aBuffer, size_t aCapacity) const {
  const char* prefix = nonstop ? "nonstop " : "";
  switch (mKind) {
    case Kind::Unlimited:
      return snprintf(aBuffer, aCapacity, "unlimited");
    case Kind::Work:
      return snprintf(aBuffer, aCapacity, "%swork(%lld)", prefix, (long long)mWork);
    case Kind::Time:
      break;
  }
  const char* interruptText = interrupted ? "INTERRUPTED " : mInterruptFlag ? "interruptible " : "";
  const char* idleText = idle ? (extended ? " (started idle but extended)" : " (idle)") : "";
  return snprintf(aBuffer, aCapacity, "%s%s%lldms%s", prefix, interruptText,
                  (long long)timeBudgetMs(), idleText);
}

// A budget reporting 5 ms is kept for 5.4, which rounds to 5, but replaced for 5.5, which rounds
// to 6. The replacement has no interrupt flag, and its nonstop mark and used count start afresh;
// only idle is carried over.
bool SliceBudget::extendTo(double aMinimumMs) {
  double rounded = round(aMinimumMs);
  if (!isTimeBudget() || rounded <= double(timeBudgetMs())) {
    return false;
  }
  bool wasIdle = idle;
  *this = SliceBudget(TimeBudget(int64_t(rounded)));
  idle = wasIdle;
  extended = true;
  return true;
}

}  // namespace js::gc

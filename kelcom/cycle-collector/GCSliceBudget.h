// The budget of one collection slice: unlimited, a time deadline or an amount of work. Work is
// counted in steps; a time budget looks at the clock only once its step counter is used up (or
// after ForceCheck), so that counting steps stays cheap. Once over, a budget stays over.
#ifndef KELCOM_CYCLE_COLLECTOR_GCSLICEBUDGET_H_
#define KELCOM_CYCLE_COLLECTOR_GCSLICEBUDGET_H_

#include <stdint.h>

#include "platform/hlvglue/TimeStamp.h"

class GCSliceBudget {
 public:
  // Steps between two clock readings of a time budget.
  static constexpr int64_t kStepsPerTimeCheck = 1000;

  static GCSliceBudget Unlimited() { return GCSliceBudget(Kind::Unlimited); }
  static GCSliceBudget WithDeadline(halvane::TimeStamp aDeadline) {
    GCSliceBudget budget(Kind::Time);
    budget.mDeadline = aDeadline;
    return budget;
  }
  static GCSliceBudget FromMilliseconds(double aMilliseconds) {
    const int64_t ticks = halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(aMilliseconds);
    const halvane::TimeStamp now = halvane::TimeStamp::Now();
    const uint64_t deadline = now.RawTicks() + uint64_t(ticks > 0 ? ticks : 0);
    return WithDeadline(halvane::TimeStamp::FromRawTicks(deadline < now.RawTicks() ? UINT64_MAX
                                                                                    : deadline));
  }
  // A budget of aSteps steps; 0 is over from the start.
  static GCSliceBudget FromWork(int64_t aSteps) {
    GCSliceBudget budget(Kind::Work);
    budget.mCounter = aSteps;
    return budget;
  }

  bool IsUnlimited() const { return mKind == Kind::Unlimited; }
  bool IsTimeBudget() const { return mKind == Kind::Time; }
  void Step(int64_t aSteps = 1) {
    if (mKind != Kind::Unlimited) {
      mCounter -= aSteps;
    }
  }
  // Whether the step counter is used up (always false for an unlimited budget).
  bool StepsUsedUp() const { return mKind != Kind::Unlimited && mCounter <= 0; }
  void ForceCheck() {
    if (mKind == Kind::Time) {
      mCounter = 0;
    }
  }
  bool IsOverBudget() {
    if (mOver) {
      return true;
    }
    switch (mKind) {
      case Kind::Unlimited:
        return false;
      case Kind::Work:
        mOver = mCounter <= 0;
        return mOver;
      case Kind::Time:
        if (mCounter > 0) {
          return false;
        }
        mOver = halvane::TimeStamp::Now() >= mDeadline;
        mCounter = kStepsPerTimeCheck;
        return mOver;
    }
    return false;
  }
  halvane::TimeStamp Deadline() const { return mDeadline; }

 private:
  enum class Kind : uint8_t { Unlimited, Time, Work };
  explicit GCSliceBudget(Kind aKind) : mKind(aKind) {}

  Kind mKind;
  bool mOver = false;
  int64_t mCounter = kStepsPerTimeCheck;
  halvane::TimeStamp mDeadline;
};

#endif  // KELCOM_CYCLE_COLLECTOR_GCSLICEBUDGET_H_

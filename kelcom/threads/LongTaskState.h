// Measures how long a thread works without returning to its loop. A timeslice runs from the
// start of a runnable to its end, or until a nested loop starts another runnable; a slice at
// least as long as the threshold is a long task, and the thread remembers when the last one
// ended.
#ifndef KELCOM_THREADS_LONGTASKSTATE_H_
#define KELCOM_THREADS_LONGTASKSTATE_H_

#include <stdint.h>

#include "platform/hlvglue/TimeStamp.h"

namespace halvane {

class LongTaskState {
 public:
  using Clock = TimeStamp (*)();
  enum class Measure { No, Yes };
  enum class IsMainThread { No, Yes };
  static constexpr uint32_t kMainThreadThresholdMs = 50;

  // aDepthSource is the owning thread's nesting depth; it must outlive this state. aClock is
  // only replaced by tests.
  LongTaskState(const uint32_t* aDepthSource, IsMainThread aIsMainThread, uint32_t aThresholdMs,
                Measure aMeasure, Clock aClock = &LongTaskState::SystemNow);

  struct Snapshot {
    uint32_t mDepth;
    bool mRunnableIsIdle;
  };

  Snapshot BeginRunnable(TimeStamp aNow, bool aIsIdle);
  void EndRunnable(const Snapshot& aSnapshot);
  void EndTimeslice(TimeStamp aNow);

  TimeStamp LongTaskEnd() const { return mLongTaskEnd; }
  TimeStamp NonIdleLongTaskEnd() const { return mNonIdleLongTaskEnd; }

 private:
  static TimeStamp SystemNow() { return TimeStamp::Now(); }
  uint32_t Depth() const { return *mDepthSource; }

  uint32_t mCurrentDepth = 0xFFFFFFFF;
  const uint32_t* mDepthSource;
  bool mRunnableIsIdle = false;
  const bool mIsMainThread;
  const uint32_t mThresholdMs;
  const bool mMeasure;
  Clock mClock;
  TimeStamp mSliceStart;
  TimeStamp mLongTaskEnd;
  TimeStamp mNonIdleLongTaskEnd;
};

}  // namespace halvane

#endif  // KELCOM_THREADS_LONGTASKSTATE_H_

/*
 * Cuts running time into slices, so that a runnable that spins a nested loop is not charged for
 * the runnables inside it. BeginRunnable hands out a snapshot that the matching EndRunnable puts
 * back, so the calls must nest. A slice that reaches the threshold leaves its end time behind.
 */
#include "kelcom/threads/LongTaskState.h"

#include <limits>

namespace halvane {

LongTaskState::LongTaskState(const uint32_t* aDepthSource, IsMainThread aIsMainThread,
                             uint32_t aThresholdMs, Measure aMeasure, Clock aClock)
    : mDepthSource(aDepthSource),
      mIsMainThread(aIsMainThread == IsMainThread::Yes),
      mThresholdMs(aThresholdMs),
      mMeasure(aMeasure == Measure::Yes),
      mClock(aClock),
      mLongTaskEnd(aClock()),
      mNonIdleLongTaskEnd(mLongTaskEnd) {}

LongTaskState::Snapshot LongTaskState::BeginRunnable(TimeStamp aNow, bool aIsIdle) {
  // A nested loop is about to run another runnable: the outer one's slice ends here.
  if (mIsMainThread && Depth() > mCurrentDepth) {
    EndTimeslice(aNow);
  }
  const Snapshot snapshot{mCurrentDepth, mRunnableIsIdle};
  mCurrentDepth = Depth();
  mRunnableIsIdle = aIsIdle;
  mSliceStart = aNow;
  return snapshot;
}

void LongTaskState::EndRunnable(const Snapshot& aSnapshot) {
  mCurrentDepth = aSnapshot.mDepth;
  const bool outerContinues = Depth() > mCurrentDepth;
  TimeStamp now;
  if (mMeasure || outerContinues) {
    now = mClock();
    // Must come before the idle flag is restored below, because EndTimeslice reads the flag of the
    // runnable that is ending.
    if (mMeasure) {
      EndTimeslice(now);
    }
  }
  mRunnableIsIdle = aSnapshot.mRunnableIsIdle;
  // The outer runnable, when there is one, goes on in a new slice.
  mSliceStart = outerContinues ? now : TimeStamp();
}

void LongTaskState::EndTimeslice(TimeStamp aNow) {
  if (!mMeasure) {
    return;
  }
  // The wide signed difference keeps a backward clock from wrapping: start 100 and end 40 give
  // -60, which is below the threshold.
  const __int128 ticks = __int128(aNow.RawTicks()) - __int128(mSliceStart.RawTicks());
  if (ticks <= std::numeric_limits<int64_t>::min()) {
    return;
  }
  if (ticks < std::numeric_limits<int64_t>::max()) {
    const double ms = BaseTimeDurationPlatformUtils::ToSeconds(int64_t(ticks)) * 1000.0;
    if (ms < double(mThresholdMs)) {
      return;
    }
  }
  if (!mRunnableIsIdle) {
    mNonIdleLongTaskEnd = aNow;
  }
  mLongTaskEnd = aNow;
}

}  // namespace halvane

/*
 * Gathers timings of collection slices and forget-skippable passes and hands them to profiler
 * markers and telemetry hooks. PrepareForCollection notes the start, then AfterPrepareForSlice and
 * AfterSlice bracket a slice. Durations are signed tick counts that saturate instead of wrapping.
 * Maxima and totals build up until Clear resets them through Init, so ReportCollectionTelemetry
 * has to run before that.
 */
#include "kelcom/cycle-collector/CollectorStatistics.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/cycle-collector/CCMarkers.h"
#include "platform/win/kernel32.h"

using halvane::TimeStamp;
using namespace halvane::cyclecollector;

// Subtracts the smaller raw value from the larger and adds the sign afterwards, so the unsigned
// difference cannot wrap: end 5 and start 8 give -3.
int64_t CollectorStatistics::Difference(TimeStamp aEnd, TimeStamp aStart) {
  const uint64_t end = aEnd.RawTicks();
  const uint64_t start = aStart.RawTicks();
  if (end >= start) {
    const uint64_t diff = end - start;
    return diff > uint64_t(INT64_MAX) ? kForever : int64_t(diff);
  }
  const uint64_t diff = start - end;
  return diff > uint64_t(INT64_MAX) ? kNegativeForever : -int64_t(diff);
}

namespace {
int64_t Max(int64_t aA, int64_t aB) { return aA > aB ? aA : aB; }
int64_t SaturatingAdd(int64_t aA, int64_t aB) {
  int64_t sum;
  if (__builtin_add_overflow(aA, aB, &sum)) {
    // Overflow needs two operands of the same sign, so the sign of aB tells which limit was
    // passed.
    return aB > 0 ? CollectorStatistics::kForever : CollectorStatistics::kNegativeForever;
  }
  return sum;
}
}  // namespace

// Overwrites mFile without closing it, so CloseFile has to come first when a log is open, as in
// Clear. With HLV_CCTIMER unset, "none" or a path that cannot be opened, mFile is null.
void CollectorStatistics::Init() {
  FILE* file = nullptr;
  const char* env = getenv("HLV_CCTIMER");
  if (env && strcmp(env, "none") != 0) {
    if (strcmp(env, "stdout") == 0) {
      file = stdout;
    } else if (strcmp(env, "stderr") == 0) {
      file = stderr;
    } else {
      file = fopen(env, "a");
    }
  }
  mBeginSliceTime = mEndSliceTime = mBeginTime = mIdleDeadline = TimeStamp();
  mMaxGCDuration = mMaxSkippableDuration = mMaxSliceTime = mMaxSliceTimeSinceClear = 0;
  mTotalSliceTime = mMinForgetSkippableTime = mMaxForgetSkippableTime = 0;
  mTotalForgetSkippableTime = 0;
  mRanSyncForgetSkippable = mAnyLockedOut = false;
  mSuspected = mForgetSkippableBeforeCC = mRemovedPurples = 0;
  mFile = file;
}

void CollectorStatistics::CloseFile() {
  if (mFile && mFile != stdout && mFile != stderr) {
    fclose(mFile);
  }
  mFile = nullptr;
}

void CollectorStatistics::Clear() {
  CloseFile();
  Init();
}

void CollectorStatistics::PrepareForCollection(TimeStamp aNow, uint32_t aSuspected) {
  mBeginTime = aNow;
  mSuspected = aSuspected;
}

void CollectorStatistics::AfterPrepareForSlice(TimeStamp aDeadline, TimeStamp aBeginSlice,
                                               TimeStamp aEndGC) {
  mBeginSliceTime = aBeginSlice;
  mIdleDeadline = aDeadline;
  // A set aEndGC marks garbage collection work, timed from the start of the slice. The flag stays
  // true until Init.
  if (!aEndGC.IsNull()) {
    mAnyLockedOut = true;
    mMaxGCDuration = Max(mMaxGCDuration, Difference(aEndGC, aBeginSlice));
  }
}

void CollectorStatistics::AfterSlice(TimeStamp aNow) {
  // No slice is open: Init or an earlier AfterSlice has cleared the start time.
  if (mBeginSliceTime.IsNull()) {
    return;
  }
  mEndSliceTime = aNow;
  const int64_t duration = Difference(aNow, mBeginSliceTime);
  const bool ranInIdle = !mIdleDeadline.IsNull() && mIdleDeadline >= aNow;
  AddSliceMarker("CCSlice", mBeginSliceTime, aNow, ranInIdle);
  // A slice of 0 ticks has no idle share, and the division below needs a nonzero duration.
  if (duration != 0) {
    int64_t idlePart = 0;
    if (mIdleDeadline.IsNull()) {
      idlePart = 0;
    } else if (mIdleDeadline < mEndSliceTime) {
      // Only time before the deadline counts as idle: start 100, deadline 130 and end 150 give 30
      // of 50 ticks, or 60 percent.
      idlePart = mBeginSliceTime >= mIdleDeadline ? 0 : Difference(mIdleDeadline, mBeginSliceTime);
    } else {
      idlePart = duration;
    }
    const double percent = double(idlePart) / double(duration) * 100.0;
    if (auto accumulate = GetTelemetryHooks().accumulateCustom) {
      accumulate("cycleCollector.sliceDuringIdle", uint64_t(uint32_t(percent)));
    }
  }
  mMaxSliceTime = Max(mMaxSliceTime, duration);
  mMaxSliceTimeSinceClear = Max(mMaxSliceTimeSinceClear, duration);
  mTotalSliceTime = SaturatingAdd(mTotalSliceTime, duration);
  mBeginSliceTime = TimeStamp();
}

void CollectorStatistics::NoteSyncForgetSkippable(TimeStamp aStart, TimeStamp aNow) {
  if (!aStart.IsNull()) {
    mMaxSkippableDuration = Max(mMaxSkippableDuration, Difference(aNow, aStart));
  }
  mRanSyncForgetSkippable = true;
}

void CollectorStatistics::NoteForgetSkippablePass(TimeStamp aStart, TimeStamp aEnd,
                                                  uint32_t aRemovedPurples, bool aInIdle) {
  const int64_t duration = Difference(aEnd, aStart);
  // 0 means no minimum yet, so the first pass is stored whatever its length.
  if (mMinForgetSkippableTime == 0 || mMinForgetSkippableTime > duration) {
    mMinForgetSkippableTime = duration;
  }
  mMaxForgetSkippableTime = Max(mMaxForgetSkippableTime, duration);
  mTotalForgetSkippableTime = SaturatingAdd(mTotalForgetSkippableTime, duration);
  ++mForgetSkippableBeforeCC;
  mRemovedPurples += aRemovedPurples;
  // AddSliceMarker does its own check; this one avoids reading the clock for nothing. The marker
  // ends at that new reading, not at aEnd.
  if (ProfilerIsRecording()) {
    AddSliceMarker("ForgetSkippable", aStart, GetProfilerHooks().now(), aInIdle);
  }
}

void CollectorStatistics::ReportCollectionTelemetry(int64_t aDuration, TimeStamp aPreviousEnd) {
  const TelemetryHooks& telemetry = GetTelemetryHooks();
  if (telemetry.accumulateLabeledBoolean) {
    telemetry.accumulateLabeledBoolean("cycleCollector.finishIgc", mAnyLockedOut);
    telemetry.accumulateLabeledBoolean("cycleCollector.syncSkippable", mRanSyncForgetSkippable);
  }
  if (telemetry.accumulateTiming) {
    telemetry.accumulateTiming("cycleCollector.full", aDuration);
    telemetry.accumulateTiming("cycleCollector.maxPause", mMaxSliceTime);
    // Without an earlier end there is no gap to report.
    if (!aPreviousEnd.IsNull()) {
      telemetry.accumulateTiming("cycleCollector.timeBetween",
                                 Difference(mBeginTime, aPreviousEnd));
    }
    telemetry.accumulateTiming("cycleCollector.forgetSkippableMax", mMaxForgetSkippableTime);
  }
}

void CollectorStatistics::WriteToDebugger(const char* aText) {
  if (IsDebuggerPresent()) {
    OutputDebugStringA(aText);
  }
}

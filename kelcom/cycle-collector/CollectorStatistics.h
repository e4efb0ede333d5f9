// The per-thread record of the timing of cycle-collection work: collection slices,
// forget-skippable passes, synchronous forget-skippable runs and garbage collections that delayed
// a slice. The collector and the collection scheduler feed it; it adds the "CCSlice" and
// "ForgetSkippable" markers, sends telemetry once per collection, and holds the "HLV_CCTIMER" log
// file ("stdout", "stderr" or a file opened for appending; unset or "none": no file). Owned by
// the thread whose collector it describes.
#ifndef KELCOM_CYCLE_COLLECTOR_COLLECTORSTATISTICS_H_
#define KELCOM_CYCLE_COLLECTOR_COLLECTORSTATISTICS_H_

#include <stdint.h>
#include <stdio.h>

#include "platform/hlvglue/TimeStamp.h"

class CollectorStatistics {
 public:
  // Durations are signed tick counts; these two stand for infinite durations.
  static constexpr int64_t kForever = INT64_MAX;
  static constexpr int64_t kNegativeForever = INT64_MIN;
  // aEnd - aStart, saturating.
  static int64_t Difference(halvane::TimeStamp aEnd, halvane::TimeStamp aStart);

  CollectorStatistics() { Init(); }
  ~CollectorStatistics() { CloseFile(); }
  CollectorStatistics(const CollectorStatistics&) = delete;
  CollectorStatistics& operator=(const CollectorStatistics&) = delete;

  void Init();
  void Clear();
  void PrepareForCollection(halvane::TimeStamp aNow, uint32_t aSuspected);
  void AfterPrepareForSlice(halvane::TimeStamp aDeadline, halvane::TimeStamp aBeginSlice,
                            halvane::TimeStamp aEndGC);
  void AfterSlice(halvane::TimeStamp aNow);
  void NoteSyncForgetSkippable(halvane::TimeStamp aStart, halvane::TimeStamp aNow);
  void NoteForgetSkippablePass(halvane::TimeStamp aStart, halvane::TimeStamp aEnd,
                               uint32_t aRemovedPurples, bool aInIdle);
  void ReportCollectionTelemetry(int64_t aDuration, halvane::TimeStamp aPreviousEnd);
  static void WriteToDebugger(const char* aText);

  halvane::TimeStamp mBeginSliceTime;
  halvane::TimeStamp mEndSliceTime;
  halvane::TimeStamp mBeginTime;
  int64_t mMaxGCDuration = 0;
  bool mRanSyncForgetSkippable = false;
  uint32_t mSuspected = 0;
  int64_t mMaxSkippableDuration = 0;
  int64_t mMaxSliceTime = 0;
  int64_t mMaxSliceTimeSinceClear = 0;
  int64_t mTotalSliceTime = 0;
  bool mAnyLockedOut = false;
  FILE* mFile = nullptr;
  halvane::TimeStamp mIdleDeadline;
  int64_t mMinForgetSkippableTime = 0;
  int64_t mMaxForgetSkippableTime = 0;
  int64_t mTotalForgetSkippableTime = 0;
  uint32_t mForgetSkippableBeforeCC = 0;
  uint32_t mRemovedPurples = 0;

 private:
  void CloseFile();
};

#endif  // KELCOM_CYCLE_COLLECTOR_COLLECTORSTATISTICS_H_

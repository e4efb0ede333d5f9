// Monotonic time stamps. A tick is one nanosecond of the system's monotonic clock; a stamp of 0
// is "no time" (never produced by Now). Durations are signed tick differences.
#ifndef HLVGLUE_TIMESTAMP_H_
#define HLVGLUE_TIMESTAMP_H_

#include <stdint.h>

#include <compare>

#include "platform/hlvglue/HlvglueExport.h"

namespace halvane {

class HLVGLUE_API BaseTimeDurationPlatformUtils {
 public:
  static double ToSeconds(int64_t aTicks);
  // Saturates: +infinity and values beyond the range give INT64_MAX, -infinity INT64_MIN,
  // NaN 0.
  static int64_t TicksFromMilliseconds(double aMilliseconds);
  static int64_t ResolutionInTicks();
};

class HLVGLUE_API TimeStamp {
 public:
  constexpr TimeStamp() = default;

  // aHighResolution is accepted for the callers' sake; every stamp has full resolution so
  // that stamps of both kinds compare consistently.
  static TimeStamp Now(bool aHighResolution = true);
  // When the process started.
  static TimeStamp Startup();
  static constexpr TimeStamp FromRawTicks(uint64_t aTicks) { return TimeStamp(aTicks); }

  constexpr bool IsNull() const { return mValue == 0; }
  constexpr uint64_t RawTicks() const { return mValue; }

  // Ticks from aOther to this stamp.
  constexpr int64_t operator-(const TimeStamp& aOther) const {
    return int64_t(mValue - aOther.mValue);
  }
  constexpr auto operator<=>(const TimeStamp&) const = default;

 private:
  constexpr explicit TimeStamp(uint64_t aValue) : mValue(aValue) {}

  uint64_t mValue = 0;
};

// Running totals of performance figures, by metric number.
class HLVGLUE_API PerfStats {
 public:
  static constexpr uint32_t kMaxMetrics = 64;

  // Adds one measurement of aDurationTicks to aMetric; metrics from kMaxMetrics on are ignored.
  static void RecordMeasurement(uint32_t aMetric, int64_t aDurationTicks);
  // False for a metric number out of range.
  static bool GetMeasurements(uint32_t aMetric, uint64_t* aCount, int64_t* aTotalTicks);
};

}  // namespace halvane

#endif  // HLVGLUE_TIMESTAMP_H_

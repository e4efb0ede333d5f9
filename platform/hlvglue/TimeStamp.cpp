/*
 * Turns kernel clock readings into nanosecond ticks. The start stamp is computed once, during
 * static initialisation, from the process's recorded start time; Now and Startup both replace 0 by
 * 1 because 0 means no time. PerfStats keeps its totals in a fixed array of atomic counters, so
 * threads record without a lock.
 */
#include "platform/hlvglue/TimeStamp.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace halvane {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

uint64_t ReadClock(clockid_t aClock) {
  struct timespec ts;
  clock_gettime(aClock, &ts);
  return uint64_t(ts.tv_sec) * uint64_t(kNsPerSecond) + uint64_t(ts.tv_nsec);
}

// The kernel keeps the process's start in clock ticks since boot (field 22 of
// /proc/self/stat); the monotonic stamp of that moment is now minus the time elapsed since it.
uint64_t ComputeStartup() {
  uint64_t monotonicNow = ReadClock(CLOCK_MONOTONIC);
  // The "e" mode closes the descriptor on exec, so it does not leak into a child program.
  FILE* stat = fopen("/proc/self/stat", "re");
  if (!stat) {
    return monotonicNow;
  }
  char line[1024];
  size_t n = fread(line, 1, sizeof(line) - 1, stat);
  fclose(stat);
  line[n] = '\0';
  // The command name in parentheses may hold spaces; fields are counted after its end.
  const char* p = strrchr(line, ')');
  unsigned long long startTicks = 0;
  // After the name: 19 fields, then the start time.
  if (!p || sscanf(p + 1,
                   "%*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
                   "%*s %llu",
                   &startTicks) != 1) {
    return monotonicNow;
  }
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) {
    return monotonicNow;
  }
  // With 100 ticks a second one tick is 10,000,000 ns, so 250 ticks give 2.5 s. Dividing first
  // keeps the product small.
  uint64_t startBoot = uint64_t(startTicks) * (uint64_t(kNsPerSecond) / uint64_t(hz));
  uint64_t boottimeNow = ReadClock(CLOCK_BOOTTIME);
  // The boot clock also counts suspended time, so the process's age can exceed the monotonic
  // reading and the subtraction would wrap. At monotonic 100 s and boot 130 s, a start at 120 s
  // gives 90 s, while a start at 20 s falls back to now.
  if (startBoot > boottimeNow || boottimeNow - startBoot >= monotonicNow) {
    return monotonicNow;
  }
  return monotonicNow - (boottimeNow - startBoot);
}

// Initialisers in other files that run earlier still see 0 here, which Startup turns into 1.
uint64_t sStartup = ComputeStartup();

struct Metric {
  std::atomic<uint64_t> mCount{0};
  std::atomic<int64_t> mTotal{0};
};
Metric sMetrics[PerfStats::kMaxMetrics];

}  // namespace

double BaseTimeDurationPlatformUtils::ToSeconds(int64_t aTicks) {
  return double(aTicks) / double(kNsPerSecond);
}

int64_t BaseTimeDurationPlatformUtils::TicksFromMilliseconds(double aMilliseconds) {
  if (isnan(aMilliseconds)) {
    return 0;
  }
  // 1.5 ms gives 1,500,000 ticks. The range is tested before the cast, because converting an
  // out-of-range double to an integer is undefined.
  double ticks = aMilliseconds * 1e6;
  // 2^63 is the first double beyond the range.
  if (ticks >= 9223372036854775808.0) {
    return INT64_MAX;
  }
  if (ticks <= -9223372036854775808.0) {
    return INT64_MIN;
  }
  return int64_t(ticks);
}

int64_t BaseTimeDurationPlatformUtils::ResolutionInTicks() {
  struct timespec res;
  if (clock_getres(CLOCK_MONOTONIC, &res) != 0) {
    return 1;
  }
  int64_t ticks = int64_t(res.tv_sec) * kNsPerSecond + res.tv_nsec;
  return ticks > 0 ? ticks : 1;
}

TimeStamp TimeStamp::Now(bool) {
  uint64_t ticks = ReadClock(CLOCK_MONOTONIC);
  return TimeStamp(ticks ? ticks : 1);
}

TimeStamp TimeStamp::Startup() { return TimeStamp(sStartup ? sStartup : 1); }

void PerfStats::RecordMeasurement(uint32_t aMetric, int64_t aDurationTicks) {
  if (aMetric >= kMaxMetrics) {
    return;
  }
  // The two additions are separate, so a concurrent reader may see one without the other.
  sMetrics[aMetric].mCount.fetch_add(1, std::memory_order_relaxed);
  sMetrics[aMetric].mTotal.fetch_add(aDurationTicks, std::memory_order_relaxed);
}

bool PerfStats::GetMeasurements(uint32_t aMetric, uint64_t* aCount, int64_t* aTotalTicks) {
  if (aMetric >= kMaxMetrics) {
    return false;
  }
  if (aCount) {
    *aCount = sMetrics[aMetric].mCount.load(std::memory_order_relaxed);
  }
  if (aTotalTicks) {
    *aTotalTicks = sMetrics[aMetric].mTotal.load(std::memory_order_relaxed);
  }
  return true;
}

}  // namespace halvane

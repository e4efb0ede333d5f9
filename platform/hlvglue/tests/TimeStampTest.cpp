// Monotonic time stamps, duration conversions and performance figures.
#include <gtest/gtest.h>
#include <math.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/hlvglue/TimeStamp.h"

using halvane::BaseTimeDurationPlatformUtils;
using halvane::PerfStats;
using halvane::TimeStamp;

namespace {

// Each of the four threads compares only its own successive stamps, so no order between threads is
// asserted. The flag passed to Now alternates, so stamps taken with either value must be
// comparable with each other.
TEST(HlvTimeStamp, NowNeverGoesBackwards) {
  std::vector<std::thread> threads;
  std::atomic<bool> backwards{false};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are already
    // running. The shared flag is atomic, as several threads may set it at once.
    threads.emplace_back([&, t] {
      TimeStamp previous = TimeStamp::Now(t % 2 == 0);
      for (int i = 0; i < 20000; ++i) {
        TimeStamp now = TimeStamp::Now(i % 2 == 0);
        if (now < previous) {
          backwards = true;
        }
        previous = now;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(backwards);
  EXPECT_FALSE(TimeStamp::Now().IsNull());
  EXPECT_TRUE(TimeStamp().IsNull());
}

TEST(HlvTimeStamp, TicksAreNanoseconds) {
  TimeStamp before = TimeStamp::Now();
  // 30 * 1000 * 1000 ns is 30 ms, so the tick difference must reach 30000000 and its conversion
  // 0.03 s.
  struct timespec pause = {0, 30 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  int64_t elapsed = TimeStamp::Now() - before;
  EXPECT_GE(elapsed, 30 * 1000 * 1000);
  EXPECT_GE(BaseTimeDurationPlatformUtils::ToSeconds(elapsed), 0.03);
  EXPECT_GE(BaseTimeDurationPlatformUtils::ResolutionInTicks(), 1);
}

TEST(HlvTimeStamp, StartupIsTheProcessStart) {
  TimeStamp startup = TimeStamp::Startup();
  EXPECT_FALSE(startup.IsNull());
  // Exact equality: a second call has to give the same stamp, not take a new one.
  EXPECT_EQ(startup, TimeStamp::Startup());
  EXPECT_LE(startup, TimeStamp::Now());
  // The process started before this test did, and not long before.
  EXPECT_LT(BaseTimeDurationPlatformUtils::ToSeconds(TimeStamp::Now() - startup), 3600.0);
}

TEST(HlvTimeStamp, DurationConversions) {
  EXPECT_DOUBLE_EQ(BaseTimeDurationPlatformUtils::ToSeconds(1500000000), 1.5);
  EXPECT_DOUBLE_EQ(BaseTimeDurationPlatformUtils::ToSeconds(-250000000), -0.25);
  struct {
    double mMilliseconds;
    int64_t mTicks;
  } const kCases[] = {
      {0.0, 0},         {1.0, 1000000},        {0.5, 500000},
      {-2.0, -2000000}, {INFINITY, INT64_MAX}, {-INFINITY, INT64_MIN},
      {NAN, 0},         {1e300, INT64_MAX},    {-1e300, INT64_MIN},
  };
  // One millisecond is 1000000 ticks, so 0.5 gives 500000. Products beyond int64_t must saturate,
  // as for 1e300, and NaN must give 0.
  for (const auto& c : kCases) {
    EXPECT_EQ(BaseTimeDurationPlatformUtils::TicksFromMilliseconds(c.mMilliseconds), c.mTicks)
        << c.mMilliseconds;
  }
}

TEST(HlvTimeStamp, PerfStatsKeepTotals) {
  uint64_t count = 0;
  int64_t total = 0;
  ASSERT_TRUE(PerfStats::GetMeasurements(5, &count, &total));
  // The totals are compared with a baseline because metric 5 may already hold measurements; 100
  // and 250 then add 2 to the count and 350 to the total.
  uint64_t countBefore = count;
  int64_t totalBefore = total;
  PerfStats::RecordMeasurement(5, 100);
  PerfStats::RecordMeasurement(5, 250);
  ASSERT_TRUE(PerfStats::GetMeasurements(5, &count, &total));
  EXPECT_EQ(count, countBefore + 2);
  EXPECT_EQ(total, totalBefore + 350);

  // kMaxMetrics is the first index out of range: recording to it must be tolerated, and reading it
  // must return false.
  PerfStats::RecordMeasurement(PerfStats::kMaxMetrics, 1);
  EXPECT_FALSE(PerfStats::GetMeasurements(PerfStats::kMaxMetrics, &count, &total));
}

}  // namespace

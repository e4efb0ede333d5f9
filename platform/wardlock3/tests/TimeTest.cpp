#include <gtest/gtest.h>
#include <time.h>

#include "platform/wardlock3/kerntime.h"

namespace {

TEST(KTTime, ExplodeTime) {
  const struct {
    KTTime time;
    int32_t year, month, mday, hour, min, sec, usec, wday, yday;
  } kCases[] = {
      {0, 1970, 0, 1, 0, 0, 0, 0, 4, 0},
      {-1, 1969, 11, 31, 23, 59, 59, 999999, 3, 364},
      {-86400LL * 1000000, 1969, 11, 31, 0, 0, 0, 0, 3, 364},
      {951827696LL * 1000000 + 789000, 2000, 1, 29, 12, 34, 56, 789000, 2, 59},
      {951868800LL * 1000000, 2000, 2, 1, 0, 0, 0, 0, 3, 60},  // the day after the leap day
      {2147483647LL * 1000000, 2038, 0, 19, 3, 14, 7, 0, 2, 18},
      {2147483648LL * 1000000, 2038, 0, 19, 3, 14, 8, 0, 2, 18},
      {4107542400LL * 1000000, 2100, 2, 1, 0, 0, 0, 0, 1, 59},  // 2100 is no leap year
      {-2208988800LL * 1000000, 1900, 0, 1, 0, 0, 0, 0, 1, 0},
  };
  for (const auto& c : kCases) {
    KTExplodedTime e;
    KT_ExplodeTime(c.time, KT_GMTParameters, &e);
    SCOPED_TRACE(c.time);
    EXPECT_EQ(e.year, c.year);
    EXPECT_EQ(e.month, c.month);
    EXPECT_EQ(e.mday, c.mday);
    EXPECT_EQ(e.hour, c.hour);
    EXPECT_EQ(e.min, c.min);
    EXPECT_EQ(e.sec, c.sec);
    EXPECT_EQ(e.usec, c.usec);
    EXPECT_EQ(e.wday, c.wday);
    EXPECT_EQ(e.yday, c.yday);
    EXPECT_EQ(e.params.gmtOffset, 0);
    EXPECT_EQ(e.params.dstOffset, 0);
  }
}

KTTimeParameters OneHourEast(const KTExplodedTime*) { return {3600, 0}; }

TEST(KTTime, ExplodeTimeAppliesTheOffsets) {
  KTExplodedTime e;
  KT_ExplodeTime(-1, OneHourEast, &e);
  EXPECT_EQ(e.year, 1970);
  EXPECT_EQ(e.hour, 0);
  EXPECT_EQ(e.min, 59);
  EXPECT_EQ(e.params.gmtOffset, 3600);
}

TEST(KTTime, NowIsTheWallClockInMicroseconds) {
  struct timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  KTTime now = KT_Now();
  clock_gettime(CLOCK_REALTIME, &after);
  EXPECT_GE(now, before.tv_sec * 1000000LL + before.tv_nsec / 1000);
  EXPECT_LE(now, after.tv_sec * 1000000LL + after.tv_nsec / 1000);
}

TEST(KTTime, IntervalClockTicksInMilliseconds) {
  EXPECT_EQ(KT_IntervalToMicroseconds(1), 1000u);
  EXPECT_EQ(KT_IntervalToMicroseconds(0xffffffffu), 4294967295000ull);  // no 32-bit overflow
  KTIntervalTime start = KT_IntervalNow();
  struct timespec pause = {0, 30 * 1000000};
  nanosleep(&pause, nullptr);
  uint32_t elapsed = KT_IntervalNow() - start;
  // The coarse clock may lag by one kernel tick.
  EXPECT_GE(elapsed, 15u);
  EXPECT_LT(elapsed, 10000u);
}

}  // namespace

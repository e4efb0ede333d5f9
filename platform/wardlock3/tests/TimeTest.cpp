/*
 * Converts between microseconds since 1970 and calendar fields in both directions, and checks
 * formatting, zone offsets and the two clocks. Most tests are tables of known instants. Exploding
 * takes a function that returns the GMT and daylight offsets, which are added to the time and kept
 * in the result; imploding takes those stored offsets off again. The local-time test changes TZ
 * for the whole process and has to put it back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "platform/wardlock3/kerntime.h"

namespace {

TEST(KTTime, ExplodeTime) {
  const struct {
    // Negative times round down, not towards zero: -1 is the last microsecond of 1969, with usec
    // 999999, and not a negative fraction of 1970.
    KTTime time;
    // Months and days of the year count from 0, and weekdays from Sunday as 0. So 29 February
    // 2000, a Tuesday, has month 1, wday 2 and yday 31 + 28 = 59.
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

// A fixed zone that ignores the time it is given, so the result does not depend on the machine's
// zone.
KTTimeParameters OneHourEast(const KTExplodedTime*) { return {3600, 0}; }

TEST(KTTime, ExplodeTimeAppliesTheOffsets) {
  KTExplodedTime e;
  // One microsecond before 1970 plus 3600 seconds is 00:59:59.999999 on 1 January 1970, so the
  // offset has to carry into the year too.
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
  // Both bounds drop the part below a microsecond, so a KT_Now taken within the same microsecond
  // still passes.
  EXPECT_GE(now, before.tv_sec * 1000000LL + before.tv_nsec / 1000);
  EXPECT_LE(now, after.tv_sec * 1000000LL + after.tv_nsec / 1000);
}

TEST(KTTime, IntervalClockTicksInMilliseconds) {
  EXPECT_EQ(KT_IntervalToMicroseconds(1), 1000u);
  EXPECT_EQ(KT_IntervalToMicroseconds(0xffffffffu), 4294967295000ull);  // no 32-bit overflow
  KTIntervalTime start = KT_IntervalNow();
  struct timespec pause = {0, 30 * 1000000};
  nanosleep(&pause, nullptr);
  // Unsigned subtraction stays right when the counter wraps: from 0xfffffff0 to 0x10 gives 32.
  uint32_t elapsed = KT_IntervalNow() - start;
  // The coarse clock may lag by one kernel tick.
  EXPECT_GE(elapsed, 15u);
  // Wide enough for a busy machine, yet a clock ticking in microseconds would show about 30000 and
  // fail.
  EXPECT_LT(elapsed, 10000u);
}

}  // namespace

namespace {

// Stores the fields as given, even out of range, and leaves the offsets at zero, which means GMT.
// The weekday and day of the year stay 0 until something computes them.
KTExplodedTime Exploded(int32_t aYear, int32_t aMonth, int32_t aMday, int32_t aHour = 0,
                        int32_t aMin = 0, int32_t aSec = 0) {
  KTExplodedTime e = {};
  e.year = aYear;
  e.month = aMonth;
  e.mday = aMday;
  e.hour = aHour;
  e.min = aMin;
  e.sec = aSec;
  return e;
}

TEST(KTTime, FormatTimeUSEnglishIgnoresTheLocale) {
  KTExplodedTime e;
  KT_ExplodeTime(951827696LL * 1000000, KT_GMTParameters, &e);  // 2000-02-29 12:34:56
  const struct {
    const char* pattern;
    const char* expected;
  } kCases[] = {
      {"%a,%%20%d%%20%b%%20%Y%%20%H:%M:%S%%20GMT ", "Tue,%2029%20Feb%202000%2012:34:56%20GMT "},
      {"%a, %d %b %Y %H:%M:%S GMT", "Tue, 29 Feb 2000 12:34:56 GMT"},
      {"%A %B %e %y %I %p %j %m/%d %T", "Tuesday February 29 00 12 PM 060 02/29 12:34:56"},
      {"%q%%", "%q%"},
  };
  for (const auto& c : kCases) {
    char text[128];
    // The return value is the length without the terminator.
    EXPECT_EQ(strlen(c.expected), KT_FormatTimeUSEnglish(text, sizeof(text), c.pattern, &e));
    EXPECT_STREQ(c.expected, text);
  }
  char tiny[8];
  // "Tuesday February" needs 17 bytes with its terminator. On overflow the buffer must be left as
  // an empty string, which is more than strftime promises.
  EXPECT_EQ(0u, KT_FormatTimeUSEnglish(tiny, sizeof(tiny), "%A %B", &e));
  EXPECT_STREQ("", tiny);
}

TEST(KTTime, ImplodeAndNormalizeCarryAcrossMonthEndsLeapDaysAnd1970) {
  const struct {
    KTExplodedTime in;
    KTTime expected;
  } kCases[] = {
      {Exploded(1970, 0, 1), 0},
      {Exploded(1970, 0, 0, 23, 59, 59), -1000000},             // the day before 1970
      {Exploded(2000, 1, 30), 951868800LL * 1000000},           // 30 Feb 2000 is 1 March
      {Exploded(2000, 1, 29, 12, 34, 56), 951827696LL * 1000000},
      {Exploded(1999, 14, 1), 951868800LL * 1000000},           // month 14 of 1999
      {Exploded(2001, 1, 29), 983404800LL * 1000000},           // no leap day in 2001
      {Exploded(2000, 2, 1, -24), 951782400LL * 1000000},       // hour -24
  };
  for (const auto& c : kCases) {
    // Takes fields that are out of range without normalizing first: month 14 of 1999 is 12 + 2, so
    // March 2000, and hour -24 on 1 March is midnight on 29 February.
    EXPECT_EQ(c.expected, KT_ImplodeTime(&c.in));
    KTExplodedTime normal = c.in;
    KT_NormalizeTime(&normal, KT_GMTParameters);
    KTExplodedTime exploded;
    KT_ExplodeTime(c.expected, KT_GMTParameters, &exploded);
    EXPECT_EQ(exploded.year, normal.year);
    EXPECT_EQ(exploded.month, normal.month);
    EXPECT_EQ(exploded.mday, normal.mday);
    EXPECT_EQ(exploded.hour, normal.hour);
    EXPECT_EQ(exploded.wday, normal.wday);
    EXPECT_EQ(exploded.yday, normal.yday);
    // Normalizing may rewrite the fields but must not move the instant; this also covers the
    // minutes and seconds not compared above.
    EXPECT_EQ(c.expected, KT_ImplodeTime(&normal));
  }
  KTExplodedTime zoned = Exploded(2000, 0, 1, 1);
  zoned.params = {3600, 0};
  // 01:00 in a zone one hour east is midnight GMT, so the offset is subtracted.
  EXPECT_EQ(946684800LL * 1000000, KT_ImplodeTime(&zoned));
}

TEST(KTTime, LocalTimeParametersFollowTheTZRule) {
  const char* saved = getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string restore = saved ? saved : "";
  // Spells the rule out, so no zone database is needed: five hours west, with daylight time from
  // the second Sunday in March to the first Sunday in November.
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  KTExplodedTime winter;
  KT_ExplodeTime(1704067200LL * 1000000, KT_GMTParameters, &winter);  // 2024-01-01
  KTTimeParameters params = KT_LocalTimeParameters(&winter);
  EXPECT_EQ(-5 * 3600, params.gmtOffset);
  EXPECT_EQ(0, params.dstOffset);
  KTExplodedTime summer;
  KT_ExplodeTime(1719792000LL * 1000000, KT_GMTParameters, &summer);  // 2024-07-01
  params = KT_LocalTimeParameters(&summer);
  EXPECT_EQ(-5 * 3600, params.gmtOffset);
  // Daylight time is reported apart from the base offset: -5 hours and +1 hour make -4 in total.
  EXPECT_EQ(3600, params.dstOffset);
  KTExplodedTime local;
  KT_ExplodeTime(1719792000LL * 1000000, KT_LocalTimeParameters, &local);
  // Midnight GMT on 1 July less four hours is 20:00 on 30 June.
  EXPECT_EQ(20, local.hour);
  EXPECT_EQ(30, local.mday);
  // An unzoned date read as local time.
  KTTime parsed = 0;
  EXPECT_EQ(KT_SUCCESS, KT_ParseTimeString("Mon, 01 Jul 2024 00:00:00", 0, &parsed));
  // Midnight local time is 04:00 GMT in July, hence the four hours added.
  EXPECT_EQ((1719792000LL + 4 * 3600) * 1000000, parsed);
  // The checks above do not stop the test when they fail, so the zone is still restored. An unset
  // TZ is removed again, since an empty one has a different meaning.
  if (saved) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library read the restored zone, so later tests do not run with the one set here.
  tzset();
}

}  // namespace

// Wall clock, calendar explosion and the millisecond interval clock.
#include <errno.h>
#include <sched.h>
#include <time.h>

#include "platform/wardlock3/kerntime.h"

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kSecondsPerDay = 86400;

int64_t FloorDiv(int64_t aValue, int64_t aDivisor) {
  int64_t quotient = aValue / aDivisor;
  return (aValue % aDivisor < 0) ? quotient - 1 : quotient;
}

bool IsLeapYear(int64_t aYear) { return (aYear % 4 == 0 && aYear % 100 != 0) || aYear % 400 == 0; }

// Proleptic Gregorian calendar from days since 1970-01-01, exact for the whole 64-bit range of
// microseconds (no dependence on the C library's time_t range).
void ExplodeUtc(KTTime aTime, KTExplodedTime* aOut) {
  int64_t seconds = FloorDiv(aTime, kMicrosPerSecond);
  aOut->usec = static_cast<int32_t>(aTime - seconds * kMicrosPerSecond);
  int64_t days = FloorDiv(seconds, kSecondsPerDay);
  int64_t secondOfDay = seconds - days * kSecondsPerDay;
  aOut->hour = static_cast<int32_t>(secondOfDay / 3600);
  aOut->min = static_cast<int32_t>(secondOfDay % 3600 / 60);
  aOut->sec = static_cast<int32_t>(secondOfDay % 60);
  // 1970-01-01 was a Thursday.
  aOut->wday = static_cast<int32_t>(((days % 7) + 11) % 7);

  // Era arithmetic on 400-year cycles starting at 0000-03-01.
  int64_t z = days + 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t dayOfEra = z - era * 146097;
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYearMarch = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t monthMarch = (5 * dayOfYearMarch + 2) / 153;
  int64_t mday = dayOfYearMarch - (153 * monthMarch + 2) / 5 + 1;
  int64_t month = monthMarch < 10 ? monthMarch + 2 : monthMarch - 10;  // 0 = January
  int64_t year = yearOfEra + era * 400 + (month <= 1 ? 1 : 0);
  aOut->year = static_cast<int32_t>(year);
  aOut->month = static_cast<int32_t>(month);
  aOut->mday = static_cast<int32_t>(mday);

  static constexpr int32_t kDaysBeforeMonth[12] = {0,   31,  59,  90,  120, 151,
                                                   181, 212, 243, 273, 304, 334};
  aOut->yday = kDaysBeforeMonth[month] + static_cast<int32_t>(mday) - 1 +
               ((month > 1 && IsLeapYear(year)) ? 1 : 0);
  aOut->params = {0, 0};
}

}  // namespace

extern "C" {

KTTime KT_Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<KTTime>(now.tv_sec) * kMicrosPerSecond + now.tv_nsec / 1000;
}

KTTimeParameters KT_GMTParameters(const KTExplodedTime*) { return {0, 0}; }

void KT_ExplodeTime(KTTime aTime, KTTimeParamFn aParams, KTExplodedTime* aExploded) {
  ExplodeUtc(aTime, aExploded);
  if (!aParams) {
    return;
  }
  KTTimeParameters params = aParams(aExploded);
  int64_t offset = static_cast<int64_t>(params.gmtOffset) + params.dstOffset;
  KTTime local;
  if (offset != 0 && !__builtin_add_overflow(aTime, offset * kMicrosPerSecond, &local)) {
    ExplodeUtc(local, aExploded);
  }
  aExploded->params = params;
}

KTIntervalTime KT_IntervalNow(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  uint64_t millis = static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return static_cast<KTIntervalTime>(millis);
}

uint64_t KT_IntervalToMicroseconds(KTIntervalTime aTicks) {
  return static_cast<uint64_t>(aTicks) * 1000;
}

KTIntervalTime KT_MillisecondsToInterval(uint32_t aMilliseconds) { return aMilliseconds; }

KTStatus KT_Sleep(KTIntervalTime aTicks) {
  if (aTicks == KT_INTERVAL_NO_WAIT) {
    sched_yield();
    return KT_SUCCESS;
  }
  struct timespec delay = {time_t(aTicks / 1000), long(aTicks % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
  return KT_SUCCESS;
}

}  // extern "C"

// Wall clock, calendar explosion and the millisecond interval clock.
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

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

constexpr const char* kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                       "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthNames[12] = {"January", "February", "March",     "April",
                                         "May",     "June",     "July",      "August",
                                         "September", "October", "November", "December"};

void AppendNumber(std::string& aOut, int64_t aValue, int aWidth, char aPad = '0') {
  char digits[24];
  snprintf(digits, sizeof(digits), "%lld", static_cast<long long>(aValue));
  for (int i = int(strlen(digits)); i < aWidth; ++i) {
    aOut.push_back(aPad);
  }
  aOut.append(digits);
}

void AppendName(std::string& aOut, const char* aName, bool aShort) {
  aOut.append(aName, aShort ? 3 : strlen(aName));
}

void FormatEnglish(std::string& aOut, const char* aFormat, const KTExplodedTime& aTime) {
  const int wday = aTime.wday >= 0 && aTime.wday < 7 ? aTime.wday : 0;
  const int month = aTime.month >= 0 && aTime.month < 12 ? aTime.month : 0;
  for (const char* c = aFormat; *c; ++c) {
    if (*c != '%' || !c[1]) {
      aOut.push_back(*c);
      continue;
    }
    switch (*++c) {
      case 'a': AppendName(aOut, kDayNames[wday], true); break;
      case 'A': AppendName(aOut, kDayNames[wday], false); break;
      case 'b': AppendName(aOut, kMonthNames[month], true); break;
      case 'B': AppendName(aOut, kMonthNames[month], false); break;
      case 'c': FormatEnglish(aOut, "%a %b %d %H:%M:%S %Y", aTime); break;
      case 'd': AppendNumber(aOut, aTime.mday, 2); break;
      case 'D': FormatEnglish(aOut, "%m/%d/%y", aTime); break;
      case 'e': AppendNumber(aOut, aTime.mday, 2, ' '); break;
      case 'H': AppendNumber(aOut, aTime.hour, 2); break;
      case 'I': AppendNumber(aOut, aTime.hour % 12 == 0 ? 12 : aTime.hour % 12, 2); break;
      case 'j': AppendNumber(aOut, aTime.yday + 1, 3); break;
      case 'm': AppendNumber(aOut, aTime.month + 1, 2); break;
      case 'M': AppendNumber(aOut, aTime.min, 2); break;
      case 'p': aOut.append(aTime.hour < 12 ? "AM" : "PM"); break;
      case 'S': AppendNumber(aOut, aTime.sec, 2); break;
      case 'T': FormatEnglish(aOut, "%H:%M:%S", aTime); break;
      case 'y': AppendNumber(aOut, ((aTime.year % 100) + 100) % 100, 2); break;
      case 'Y': AppendNumber(aOut, aTime.year, 0); break;
      case '%': aOut.push_back('%'); break;
      default:
        aOut.push_back('%');
        aOut.push_back(*c);
        break;
    }
  }
}

}  // namespace

extern "C" {

uint32_t KT_FormatTimeUSEnglish(char* aBuf, uint32_t aBufSize, const char* aFormat,
                                const KTExplodedTime* aTime) {
  if (!aBuf || aBufSize == 0) {
    return 0;
  }
  aBuf[0] = '\0';
  if (!aFormat || !aTime) {
    return 0;
  }
  std::string text;
  FormatEnglish(text, aFormat, *aTime);
  if (text.size() >= aBufSize) {
    return 0;
  }
  memcpy(aBuf, text.c_str(), text.size() + 1);
  return static_cast<uint32_t>(text.size());
}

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

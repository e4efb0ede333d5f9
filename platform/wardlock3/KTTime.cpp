// Wall clock, calendar explosion and the millisecond interval clock.
#include <ctype.h>
#include <errno.h>

#include <atomic>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/wardlock3/kerntime.h"

namespace {

// Converts between microsecond timestamps and calendar fields, reads and writes dates as text, and
// keeps a separate millisecond interval clock. FloorDiv and the two day-count routines carry the
// calendar work: ExplodeUtc turns a timestamp into fields, and WallClockMicros turns fields back
// into microseconds without looking at their offsets. The exported functions add the zone handling
// around these, with a callback supplying the offsets for a GMT time. Text goes through ParseDate
// into a ParsedDate, which KT_ParseTimeString then resolves to an instant. The interval clock
// shares nothing with the calendar side and can be switched to a tick counter set by hand.
constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward minus infinity, where C++ division truncates toward zero. The remainder takes the
// sign of the dividend, so a negative one means the quotient was rounded up: -1 / 1000000 gives 0
// with remainder -1, hence -1. aDivisor must be positive.
int64_t FloorDiv(int64_t aValue, int64_t aDivisor) {
  int64_t quotient = aValue / aDivisor;
  return (aValue % aDivisor < 0) ? quotient - 1 : quotient;
}

bool IsLeapYear(int64_t aYear) { return (aYear % 4 == 0 && aYear % 100 != 0) || aYear % 400 == 0; }

// Proleptic Gregorian calendar from days since 1970-01-01, exact for the whole 64-bit range of
// microseconds (no dependence on the C library's time_t range).
void ExplodeUtc(KTTime aTime, KTExplodedTime* aOut) {
  // Flooring keeps the smaller units non-negative before 1970. For aTime = -1, seconds is -1 and
  // usec 999999; days is then -1 and secondOfDay 86399, which is 23:59:59 on 31 December 1969.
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
  // 146097 is the number of days in 400 Gregorian years, and 719468 the days from 0000-03-01 to
  // 1970-01-01. Day 0 gives z = 719468, era 4 and dayOfEra 135080.
  int64_t era = FloorDiv(z, 146097);
  int64_t dayOfEra = z - era * 146097;
  // Takes out the leap days so that dividing by 365 is exact: one per 1460 days, less the skipped
  // century ones, plus the era's very last day. For dayOfEra 146096 this is 146096 - 100 + 4 - 1 =
  // 145999, so year 399; without the last term it would be 400, one past the era.
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYearMarch = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // With the year starting in March, month lengths repeat in groups of five that total 153 days,
  // and the leap day falls at the end of the year. Day 30 gives 152 / 153 = 0, still March; day 31
  // gives 157 / 153 = 1, April, and the next line makes it day 31 - 31 + 1 = 1.
  int64_t monthMarch = (5 * dayOfYearMarch + 2) / 153;
  int64_t mday = dayOfYearMarch - (153 * monthMarch + 2) / 5 + 1;
  int64_t month = monthMarch < 10 ? monthMarch + 2 : monthMarch - 10;  // 0 = January
  // January and February close a year that began the previous March, so they belong to the next
  // calendar year. Day 0 has yearOfEra 369 in era 4: 369 + 1600 + 1 = 1970.
  int64_t year = yearOfEra + era * 400 + (month <= 1 ? 1 : 0);
  aOut->year = static_cast<int32_t>(year);
  aOut->month = static_cast<int32_t>(month);
  aOut->mday = static_cast<int32_t>(mday);

  static constexpr int32_t kDaysBeforeMonth[12] = {0,   31,  59,  90,  120, 151,
                                                   181, 212, 243, 273, 304, 334};
  // Zero-based day of the year. The table is for common years, so dates from March on add the leap
  // day: 1 March 2024 is 59 + 1 - 1 + 1 = 60.
  aOut->yday = kDaysBeforeMonth[month] + static_cast<int32_t>(mday) - 1 +
               ((month > 1 && IsLeapYear(year)) ? 1 : 0);
  aOut->params = {0, 0};
}

// Days since 1970-01-01 of a proleptic Gregorian date; aMonth 0-based and already in range.
int64_t DaysFromCivil(int64_t aYear, int64_t aMonth, int64_t aMday) {
  // The inverse of the era arithmetic in ExplodeUtc, with the same March-based year. For
  // 1970-01-01, y is 1969, era 4, yearOfEra 369 and dayOfYear 306, so dayOfEra is 135080 and the
  // result 584388 + 135080 - 719468 = 0.
  const int64_t y = aYear - (aMonth <= 1 ? 1 : 0);
  const int64_t era = FloorDiv(y, 400);
  const int64_t yearOfEra = y - era * 400;
  const int64_t monthMarch = aMonth > 1 ? aMonth - 2 : aMonth + 10;
  const int64_t dayOfYear = (153 * monthMarch + 2) / 5 + aMday - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The fields as written (wall-clock time in their own zone), in microseconds since 1970.
KTTime WallClockMicros(const KTExplodedTime& aTime) {
  // Fields may lie outside their usual ranges; the excess carries over. Month 14 of 2023 becomes
  // month 2 (March) of 2024, and month -1 becomes December of the year before. wday, yday and
  // params are not read.
  const int64_t month = aTime.month;
  const int64_t year = int64_t(aTime.year) + FloorDiv(month, 12);
  // The day count is taken for the first of the month and mday added afterwards, so mday 0 is the
  // last day of the previous month and mday 32 runs on into the next. Hours, minutes and seconds
  // carry the same way through the plain sum below.
  const int64_t days = DaysFromCivil(year, month - FloorDiv(month, 12) * 12, 1) + aTime.mday - 1;
  const int64_t seconds =
      days * kSecondsPerDay + int64_t(aTime.hour) * 3600 + int64_t(aTime.min) * 60 + aTime.sec;
  return seconds * kMicrosPerSecond + aTime.usec;
}

constexpr const char* kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                       "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthNames[12] = {"January", "February", "March",     "April",
                                         "May",     "June",     "July",      "August",
                                         "September", "October", "November", "December"};

// aWidth is a minimum: shorter numbers are padded on the left and longer ones written in full. 24
// bytes hold the longest 64-bit value, 20 characters with its sign, and the terminator.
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

// A strftime-like formatter with fixed English names, so the C locale has no effect on the output.
// The composite conversions c, D and T call it again with formats that hold no composites
// themselves, which limits the recursion to one level.
void FormatEnglish(std::string& aOut, const char* aFormat, const KTExplodedTime& aTime) {
  // Both values index the name tables, so anything outside them falls back to entry 0, Sunday or
  // January. The numeric conversions still print the field as it stands.
  const int wday = aTime.wday >= 0 && aTime.wday < 7 ? aTime.wday : 0;
  const int month = aTime.month >= 0 && aTime.month < 12 ? aTime.month : 0;
  for (const char* c = aFormat; *c; ++c) {
    // A lone '%' at the end of the format is copied as text; reading a conversion letter there
    // would step onto the terminator and the loop would run past it.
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
      // Twelve-hour clock: hours 0 and 12 both print as 12, and 13 prints as 01.
      case 'I': AppendNumber(aOut, aTime.hour % 12 == 0 ? 12 : aTime.hour % 12, 2); break;
      case 'j': AppendNumber(aOut, aTime.yday + 1, 3); break;
      case 'm': AppendNumber(aOut, aTime.month + 1, 2); break;
      case 'M': AppendNumber(aOut, aTime.min, 2); break;
      case 'p': aOut.append(aTime.hour < 12 ? "AM" : "PM"); break;
      case 'S': AppendNumber(aOut, aTime.sec, 2); break;
      case 'T': FormatEnglish(aOut, "%H:%M:%S", aTime); break;
      // The second addition keeps the result in 0 to 99 for negative years as well: -1 % 100 is
      // -1, which becomes 99.
      case 'y': AppendNumber(aOut, ((aTime.year % 100) + 100) % 100, 2); break;
      case 'Y': AppendNumber(aOut, aTime.year, 0); break;
      case '%': aOut.push_back('%'); break;
      // Unknown conversions come out unchanged, percent sign included.
      default:
        aOut.push_back('%');
        aOut.push_back(*c);
        break;
    }
  }
}


// ---- The lenient date parser ---------------------------------------------------------------

int MonthOfName(const char* aWord, size_t aLength) {
  static constexpr const char* kShort[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                             "jul", "aug", "sep", "oct", "nov", "dec"};
  if (aLength < 3) {
    return -1;
  }
  // Compares just the first three letters, so "Sep", "Sept" and "September" all give 8. Whatever
  // follows them is not checked.
  for (int m = 0; m < 12; ++m) {
    if (strncasecmp(aWord, kShort[m], 3) == 0) {
      return m;
    }
  }
  return -1;
}

// Zone names with their offsets east of UTC in minutes.
bool ZoneOfName(const char* aWord, size_t aLength, int* aMinutes) {
  static constexpr struct {
    const char* name;
    int minutes;
  } kZones[] = {{"gmt", 0},       {"ut", 0},        {"utc", 0},       {"z", 0},
                {"est", -5 * 60}, {"edt", -4 * 60}, {"cst", -6 * 60}, {"cdt", -5 * 60},
                {"mst", -7 * 60}, {"mdt", -6 * 60}, {"pst", -8 * 60}, {"pdt", -7 * 60}};
  for (const auto& zone : kZones) {
    // The word is a slice of the input without its own terminator, so the length has to match as
    // well as the letters. On failure aMinutes is left untouched.
    if (strlen(zone.name) == aLength && strncasecmp(aWord, zone.name, aLength) == 0) {
      *aMinutes = zone.minutes;
      return true;
    }
  }
  return false;
}

// What ParseDate has collected so far. -1 marks a field not yet seen, which is how the parser
// decides what a bare number can still mean. zoned is kept apart from zoneMinutes because 0 is a
// real offset, that of GMT.
struct ParsedDate {
  int year = -1, month = -1, mday = -1;
  int hour = -1, min = -1, sec = -1;
  int zoneMinutes = 0;
  bool zoned = false;
  int meridian = 0;  // 1 AM, 2 PM
};

// Walks the text once, and the kind of token at hand decides which field it fills, so "6 Nov 1994"
// and "Nov 6, 1994" read alike. Range checks on the whole date, two-digit years and AM/PM wait
// until the end, when the fields are all known. On false, aOut may be partly filled.
bool ParseDate(const char* aText, ParsedDate& aOut) {
  const char* c = aText;
  while (*c) {
    // The ctype functions need a value in the range of unsigned char; a plain char with its high
    // bit set could be negative.
    const unsigned char ch = static_cast<unsigned char>(*c);
    if (isalpha(ch)) {
      const char* start = c;
      while (isalpha(static_cast<unsigned char>(*c))) {
        ++c;
      }
      const size_t length = size_t(c - start);
      int minutes = 0;
      const int month = MonthOfName(start, length);
      if (ZoneOfName(start, length, &minutes)) {
        // The first zone name wins. A numeric offset further on still replaces it, so "GMT+0100"
        // ends up at 60 minutes.
        if (!aOut.zoned) {
          aOut.zoneMinutes = minutes;
          aOut.zoned = true;
        }
      } else if (length == 2 && (strncasecmp(start, "am", 2) == 0 ||
                                 strncasecmp(start, "pm", 2) == 0)) {
        aOut.meridian = tolower(static_cast<unsigned char>(*start)) == 'a' ? 1 : 2;
      } else if (month >= 0 && aOut.month < 0) {
        aOut.month = month;
      }
      // Day names and words that belong to no date are passed over.
      continue;
    }
    // Without a time or a zone before it, a sign is a mere separator, so the dashes of "6-11-1994"
    // do not start an offset.
    if ((ch == '+' || ch == '-') && isdigit(static_cast<unsigned char>(c[1])) &&
        (aOut.hour >= 0 || aOut.zoned)) {
      // A numeric zone after the time or after "GMT": "+0100", "-05", "-5:30".
      const int sign = ch == '-' ? -1 : 1;
      ++c;
      int digits = 0;
      int value = 0;
      while (isdigit(static_cast<unsigned char>(*c)) && digits < 4) {
        value = value * 10 + (*c++ - '0');
        ++digits;
      }
      // One or two digits are hours, three or four are hours and minutes: "+05" gives 300 and
      // "+0530" gives 5 * 60 + 30 = 330. The sign is applied after any ":30" part is added, so
      // "-5:30" is -330 and not -270.
      int minutes = digits <= 2 ? value * 60 : (value / 100) * 60 + value % 100;
      if (*c == ':' && digits <= 2 && isdigit(static_cast<unsigned char>(c[1]))) {
        ++c;
        int extra = 0;
        while (isdigit(static_cast<unsigned char>(*c))) {
          extra = std::min(extra * 10 + (*c++ - '0'), 100000);
        }
        minutes += extra;
      }
      aOut.zoneMinutes = sign * minutes;
      aOut.zoned = true;
      continue;
    }
    if (isdigit(ch)) {
      const char* start = c;
      long value = 0;
      while (isdigit(static_cast<unsigned char>(*c))) {
        // Stops growing once it has six digits, so a long run of digits cannot overflow, while all
        // of them are still consumed and counted.
        if (value < 100000) {
          value = value * 10 + (*c - '0');
        }
        ++c;
      }
      const size_t digits = size_t(c - start);
      if (*c == ':' && aOut.hour >= 0) {
        // A second time of day: passed over.
        while (*c == ':' || isdigit(static_cast<unsigned char>(*c))) {
          ++c;
        }
        continue;
      }
      if (*c == ':' && aOut.hour < 0) {
        // hh:mm[:ss]
        if (value > 23 || !isdigit(static_cast<unsigned char>(c[1]))) {
          return false;
        }
        aOut.hour = int(value);
        ++c;
        aOut.min = 0;
        while (isdigit(static_cast<unsigned char>(*c))) {
          // The cap keeps the int from overflowing on long digit runs and still leaves a value
          // that the check against 59 rejects.
          aOut.min = std::min(aOut.min * 10 + (*c++ - '0'), 100000);
        }
        aOut.sec = 0;
        if (*c == ':' && isdigit(static_cast<unsigned char>(c[1]))) {
          ++c;
          while (isdigit(static_cast<unsigned char>(*c))) {
            aOut.sec = std::min(aOut.sec * 10 + (*c++ - '0'), 100000);
          }
        }
        if (aOut.min > 59 || aOut.sec > 59) {
          return false;
        }
        if (*c == '.') {  // fractions of a second are dropped
          ++c;
          while (isdigit(static_cast<unsigned char>(*c))) {
            ++c;
          }
        }
        continue;
      }
      if (*c == '/' && aOut.month < 0 && isdigit(static_cast<unsigned char>(c[1]))) {
        // mm/dd/yy[yy]
        int parts[3] = {int(value), -1, -1};
        for (int i = 1; i < 3 && *c == '/'; ++i) {
          ++c;
          int part = 0;
          if (!isdigit(static_cast<unsigned char>(*c))) {
            return false;
          }
          while (isdigit(static_cast<unsigned char>(*c))) {
            part = std::min(part * 10 + (*c++ - '0'), 100000);
          }
          parts[i] = part;
        }
        // With no third part, as in "12/25", parts[2] is still -1 and the date is refused.
        if (parts[0] < 1 || parts[0] > 12 || parts[1] < 1 || parts[1] > 31 || parts[2] < 0) {
          return false;
        }
        aOut.month = parts[0] - 1;
        aOut.mday = parts[1];
        aOut.year = parts[2];
        continue;
      }
      // Three or more digits, a value over 31, or a number after the day is taken as the year. In
      // "25 Dec 95" 25 becomes the day and 95 the year; in "1994 Nov 6" the length marks 1994 as
      // the year and 6 is left for the day.
      if (digits >= 3 || value > 31 || (aOut.mday >= 0 && aOut.year < 0)) {
        if (aOut.year >= 0) {
          continue;
        }
        aOut.year = int(value);
      } else if (aOut.mday < 0 && value >= 1) {
        aOut.mday = int(value);
      } else if (aOut.year < 0) {
        aOut.year = int(value);
      }
      // A number after day, month and year is passed over.
      continue;
    }
    if (ch == '(') {  // a comment, such as the zone's name after its offset
      // An unclosed parenthesis swallows the rest of the text.
      while (*c && *c != ')') {
        ++c;
      }
      if (*c) {
        ++c;
      }
      continue;
    }
    ++c;  // separators: spaces, commas, dashes, dots
  }
  if (aOut.year < 0 || aOut.month < 0 || aOut.mday < 0) {
    return false;
  }
  // Two-digit years pivot at 70: 69 becomes 2069 and 70 becomes 1970.
  if (aOut.year < 100) {
    aOut.year += aOut.year < 70 ? 2000 : 1900;
  }
  // Four-digit years only: dates carry no others, and the microseconds stay in range.
  if (aOut.year > 9999) {
    return false;
  }
  if (aOut.hour < 0) {
    aOut.hour = aOut.min = aOut.sec = 0;
  }
  if (aOut.meridian) {
    // An AM or PM time must have an hour from 1 to 12. The modulo then turns 12 AM into 0 and
    // leaves 12 PM at 12, while 1 PM becomes 13.
    if (aOut.hour > 12 || aOut.hour == 0) {
      return false;
    }
    aOut.hour = aOut.hour % 12 + (aOut.meridian == 2 ? 12 : 0);
  }
  static constexpr int kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table allows 29 days in February; the second condition takes the 29th away in common
  // years. aOut.month is already known to be 0 to 11 here, from either a month name or the slash
  // form.
  if (aOut.mday > kMonthDays[aOut.month] ||
      (aOut.month == 1 && aOut.mday == 29 && !IsLeapYear(aOut.year))) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

// Offsets of the machine's zone at the instant aGmt names, its fields being read as GMT. Returns
// zeros when localtime_r cannot represent the time.
KTTimeParameters KT_LocalTimeParameters(const KTExplodedTime* aGmt) {
  KTExplodedTime gmt = *aGmt;
  gmt.params = {0, 0};
  const time_t seconds = time_t(FloorDiv(WallClockMicros(gmt), kMicrosPerSecond));
  // localtime_r is not required to set the global timezone that is read below, so tzset has to run
  // first.
  tzset();
  struct tm local;
  if (!localtime_r(&seconds, &local)) {
    return {0, 0};
  }
  // timezone counts seconds west of UTC, hence the negation. For New York in summer, standard is
  // -18000 and total -14400, which splits into {-18000, 3600}.
  const int32_t standard = int32_t(-timezone);
  const int32_t total = int32_t(local.tm_gmtoff);
  if (local.tm_isdst > 0) {
    return {standard, total - standard};
  }
  return {total, 0};
}

// Offsets are east of UTC, so subtracting them leads from local time to GMT: 12:00 with gmtOffset
// -18000 is 17:00 GMT.
KTTime KT_ImplodeTime(const KTExplodedTime* aExploded) {
  return WallClockMicros(*aExploded) -
         (int64_t(aExploded->params.gmtOffset) + aExploded->params.dstOffset) * kMicrosPerSecond;
}

void KT_NormalizeTime(KTExplodedTime* aTime, KTTimeParamFn aParams) {
  // Saved up front because ExplodeUtc writes zeros into params.
  const KTTimeParameters written = aTime->params;
  if (!aParams) {
    // Only the fields carry; the offsets stay as they were.
    KTExplodedTime wall = *aTime;
    ExplodeUtc(WallClockMicros(wall), aTime);
    aTime->params = written;
    return;
  }
  // The time the fields stand for, exploded again in the zone aParams gives for it.
  KT_ExplodeTime(KT_ImplodeTime(aTime), aParams, aTime);
}

// Returns KT_FAILURE for null arguments or unreadable text and leaves *aResult unwritten then. A
// zone in the text takes precedence; aDefaultToGmt matters just when there is none.
KTStatus KT_ParseTimeString(const char* aString, int aDefaultToGmt, KTTime* aResult) {
  if (!aString || !aResult) {
    return KT_FAILURE;
  }
  ParsedDate date;
  if (!ParseDate(aString, date)) {
    return KT_FAILURE;
  }
  KTExplodedTime exploded = {};
  exploded.year = date.year;
  exploded.month = date.month;
  exploded.mday = date.mday;
  exploded.hour = date.hour;
  exploded.min = date.min;
  exploded.sec = date.sec;
  if (date.zoned || aDefaultToGmt) {
    exploded.params = {date.zoneMinutes * 60, 0};
  } else {
    // Local wall-clock time: look the offsets up near the time, then once more at the result.
    KTExplodedTime guess = exploded;
    // The offset depends on the instant, which is not known until the offset is. With a zone five
    // hours behind, 12:00 is first looked up as 12:00 GMT, then at 17:00 GMT, the instant that
    // guess leads to, which corrects a guess made on the wrong side of a clock change.
    exploded.params = KT_LocalTimeParameters(&guess);
    KTExplodedTime atResult;
    KT_ExplodeTime(KT_ImplodeTime(&exploded), nullptr, &atResult);
    exploded.params = KT_LocalTimeParameters(&atResult);
  }
  *aResult = KT_ImplodeTime(&exploded);
  return KT_SUCCESS;
}


// All or nothing: when the text and its terminator do not fit, aBuf holds an empty string and 0 is
// returned. An empty result returns 0 too. Otherwise the return value is the length without the
// terminator.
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
  // The first pass fills in the GMT fields that aParams needs in order to answer. If it reports an
  // offset, the shifted time is exploded over them. params is stored last since ExplodeUtc resets
  // it. A null aParams leaves plain GMT.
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

}  // extern "C"

namespace {
// While set, KT_IntervalNow answers from gTestClockTicks and the system clock is not consulted.
// Advancing the ticks with the flag off changes the counter but not what KT_IntervalNow returns.
std::atomic<bool> gTestClock{false};
std::atomic<KTIntervalTime> gTestClockTicks{0};
}  // namespace

extern "C" {

void KT_SetIntervalClockForTesting(int32_t aEnable, KTIntervalTime aTicks) {
  gTestClockTicks.store(aTicks);
  gTestClock.store(aEnable != 0);
}

void KT_AdvanceIntervalForTesting(KTIntervalTime aTicks) { gTestClockTicks.fetch_add(aTicks); }

KTIntervalTime KT_IntervalNow(void) {
  if (gTestClock.load(std::memory_order_relaxed)) {
    return gTestClockTicks.load();
  }
  struct timespec now;
  // The monotonic clock does not jump when the wall clock is set. The coarse variant is cheaper to
  // read, with a resolution of a kernel tick, often several milliseconds.
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  uint64_t millis = static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return static_cast<KTIntervalTime>(millis);
}

uint64_t KT_IntervalToMicroseconds(KTIntervalTime aTicks) {
  // Widened before multiplying: 5000000 ticks are 5000000000 microseconds, more than 32 bits hold.
  return static_cast<uint64_t>(aTicks) * 1000;
}

KTIntervalTime KT_MillisecondsToInterval(uint32_t aMilliseconds) { return aMilliseconds; }

// Saturates rather than wrapping: 49.7 days is the longest interval there is.
KTIntervalTime KT_SecondsToInterval(uint32_t aSeconds) {
  // 4294967 seconds give 4294967000 ticks, which still fit; one second more exceeds 0xffffffff and
  // is held at that value.
  uint64_t ticks = static_cast<uint64_t>(aSeconds) * 1000;
  return ticks > 0xffffffffULL ? KTIntervalTime(0xffffffffUL) : KTIntervalTime(ticks);
}

// Rounds down: 1999 ticks are 1 second.
uint32_t KT_IntervalToSeconds(KTIntervalTime aTicks) { return aTicks / 1000; }

uint32_t KT_IntervalToMilliseconds(KTIntervalTime aTicks) { return aTicks; }

// Zero wait gives up the processor once instead of sleeping. Other values are split into seconds
// and nanoseconds: 1500 ticks become 1 s and 500000000 ns.
KTStatus KT_Sleep(KTIntervalTime aTicks) {
  if (aTicks == KT_INTERVAL_NO_WAIT) {
    sched_yield();
    return KT_SUCCESS;
  }
  struct timespec delay = {time_t(aTicks / 1000), long(aTicks % 1000) * 1000000L};
  // When a signal interrupts it, nanosleep writes the time left into its second argument. Passing
  // delay for both makes the retry sleep for the remainder and not start over.
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
  return KT_SUCCESS;
}

}  // extern "C"

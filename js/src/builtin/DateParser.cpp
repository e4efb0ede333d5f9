// The Date string parser: the standard's date-time format first, then the permissive forms
// that pages use (month names, slashes, two-digit years, zone abbreviations, am/pm, comments).
// Both run over the string's own characters, 8- or 16-bit, and never read past aLength.
#include <math.h>
#include <stdint.h>

#include "js/src/builtin/Date.h"
#include "js/src/vm/DateTimeInfo.h"
#include "js/src/vm/NumberText.h"

namespace js {

namespace {

// Days of the year before each month, indexed by leap flag and zero-based month: March starts
// after 59 days in a common year and after 60 in a leap year.
constexpr int32_t kDaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

// The largest time value plus one day less a millisecond. A local time may pass the UTC limit by
// its zone offset, so ParseDate applies this looser bound before the conversion and the exact one
// after it.
constexpr int64_t kMaxLocalMs = 8640000086399999;

// What both parsers hand to ParseDate. With local set, ms counts local time and still needs the
// zone offset taken off; otherwise it is UTC. INT64_MIN in ms marks text that parsed but has no
// usable value.
struct ParseResult {
  int64_t ms;
  bool local;
};

bool IsDigit(char16_t c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char16_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char16_t ToLower(char16_t c) { return c >= 'A' && c <= 'Z' ? char16_t(c + 32) : c; }

// A century divisible by 16 is also divisible by 400, so 2000 is leap and 1900 (remainder 12) is
// not. Only zero remainders are tested, which keeps this right for negative years.
bool IsLeap(int32_t aYear) { return aYear % 100 != 0 ? aYear % 4 == 0 : aYear % 16 == 0; }

// A bounded view of the characters: every read is checked against the end.
template <typename CharT>
class Reader {
 public:
  Reader(const CharT* aChars, size_t aLength) : mChars(aChars), mLength(aLength) {}
  size_t length() const { return mLength; }
  bool has(size_t aIndex) const { return aIndex < mLength; }
  // The character at aIndex, or 0 beyond the end.
  char16_t at(size_t aIndex) const { return aIndex < mLength ? char16_t(mChars[aIndex]) : 0; }
  // Exactly aCount digits at *aPos.
  bool digits(size_t* aPos, int aCount, int32_t* aOut) const {
    int32_t v = 0;
    for (int i = 0; i < aCount; ++i) {
      char16_t c = at(*aPos + size_t(i));
      // Failing here leaves *aPos and *aOut as they were, since both are written only after the
      // full count has been read.
      if (!has(*aPos + size_t(i)) || !IsDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    *aPos += size_t(aCount);
    *aOut = v;
    return true;
  }
  // Up to aMax digits at *aPos; the count read.
  int digitRun(size_t* aPos, int aMax, int32_t* aOut) const {
    int count = 0;
    int32_t v = 0;
    // Digits beyond aMax stay unread at *aPos. With no digit the value is 0, so callers must test
    // the count to tell that from a real zero.
    while (count < aMax && has(*aPos) && IsDigit(at(*aPos))) {
      v = v * 10 + (at(*aPos) - '0');
      ++*aPos;
      ++count;
    }
    *aOut = v;
    return count;
  }

 private:
  // Borrowed from the caller, so the characters must outlive the reader.
  const CharT* mChars;
  size_t mLength;
};

// Accepts only a string that matches the format from first to last character. *aOut is written on
// success alone, so after a failure ParseDate can start the permissive parser afresh on the same
// reader.
template <typename CharT>
bool ParseIsoDateTime(const Reader<CharT>& r, ParseResult* aOut) {
  size_t i = 0;
  if (r.length() < 4) return false;
  int32_t year;
  if (r.at(0) == '+' || r.at(0) == '-') {
    bool negative = r.at(0) == '-';
    i = 1;
    if (!r.digits(&i, 6, &year)) return false;
    // Year zero has no negative spelling: "-000000" is refused, "+000000" is accepted.
    if (negative && year == 0) return false;
    if (negative) year = -year;
  } else if (!r.digits(&i, 4, &year)) {
    return false;
  }
  // Parts left out keep these defaults, so "2024-03" means midnight on 1 March.
  int32_t month = 1, day = 1, hour = 0, minute = 0, second = 0, ms = 0;
  if (r.at(i) == '-' && r.has(i)) {
    ++i;
    if (!r.digits(&i, 2, &month)) return false;
    if (r.at(i) == '-' && r.has(i)) {
      ++i;
      if (!r.digits(&i, 2, &day)) return false;
    }
  }
  bool hasTime = false;
  int64_t zoneMs = 0;
  bool hasZone = false;
  if (r.has(i) && r.at(i) == 'T') {
    hasTime = true;
    ++i;
    if (!r.digits(&i, 2, &hour)) return false;
    if (r.at(i) != ':' || !r.has(i)) return false;
    ++i;
    if (!r.digits(&i, 2, &minute)) return false;
    if (r.has(i) && r.at(i) == ':') {
      ++i;
      if (!r.digits(&i, 2, &second)) return false;
      if (r.has(i) && r.at(i) == '.') {
        ++i;
        int count = 0;
        int32_t scale = 100;
        while (r.has(i) && IsDigit(r.at(i))) {
          // Weights run 100, 10, 1: ".5" gives 500 and ".1239" gives 123. Further digits are read
          // but neither counted nor rounded.
          if (count < 3) ms += (r.at(i) - '0') * scale;
          scale /= 10;
          ++count;
          ++i;
        }
        if (count == 0) return false;
      }
    }
    if (r.has(i) && r.at(i) == 'Z') {
      hasZone = true;
      ++i;
    } else if (r.has(i) && (r.at(i) == '+' || r.at(i) == '-')) {
      bool negative = r.at(i) == '-';
      ++i;
      int32_t zh, zm;
      if (!r.digits(&i, 2, &zh)) return false;
      if (r.has(i) && r.at(i) == ':') ++i;
      if (!r.digits(&i, 2, &zm)) return false;
      if (zh > 23 || zm > 59) return false;
      zoneMs = (int64_t(zh) * 3600000 + int64_t(zm) * 60000) * (negative ? -1 : 1);
      hasZone = true;
    }
  }
  if (i != r.length()) return false;
  // Must come before the table lookup below, which uses month - 1 as an index.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 59) {
    return false;
  }
  // Hour 24 is allowed only as the end of a day: "2024-03-01T24:00" adds a full 86400000 ms and
  // lands on midnight of 2 March.
  if (hour == 24 && (minute || second || ms)) return false;
  int64_t days =
      int64_t(DayFromYearInt(year)) + kDaysBeforeMonth[IsLeap(year)][month - 1] + day - 1;
  // An offset ahead of UTC is subtracted: "1970-01-02T00:00+01:00" gives 86400000 - 3600000 =
  // 82800000. A date without a time counts as UTC; a time without a zone is local.
  int64_t total = days * 86400000 + int64_t(hour) * 3600000 + int64_t(minute) * 60000 +
                  int64_t(second) * 1000 + ms;
  *aOut = ParseResult{total - zoneMs, hasTime && !hasZone};
  return true;
}

// A month name: at least three letters whose first three are a month's.
template <typename CharT>
int MatchMonth(const Reader<CharT>& r, size_t aStart, size_t aEnd) {
  static const char kMonths[12][4] = {"jan", "feb", "mar", "apr", "may", "jun",
                                      "jul", "aug", "sep", "oct", "nov", "dec"};
  if (aEnd - aStart < 3) return 0;
  // Months count from 1 so that 0 can mean no match. Letters after the third are ignored: "Mar"
  // and "March" both give 3.
  for (int m = 0; m < 12; ++m) {
    if (ToLower(r.at(aStart)) == kMonths[m][0] && ToLower(r.at(aStart + 1)) == kMonths[m][1] &&
        ToLower(r.at(aStart + 2)) == kMonths[m][2]) {
      return m + 1;
    }
  }
  return 0;
}

struct Keyword {
  const char* word;
  int value;
};
// Negative values mark the half of the day. The rest are 10000 plus the minutes to add to reach
// UTC, so "est" carries 300 and "gmt" 0; the bias keeps the two groups apart.
constexpr Keyword kKeywords[] = {{"am", -1},     {"pm", -2},     {"gmt", 10000}, {"z", 10000},
                                 {"ut", 10000},  {"utc", 10000}, {"est", 10300}, {"edt", 10240},
                                 {"cst", 10360}, {"cdt", 10300}, {"mst", 10420}, {"mdt", 10360},
                                 {"pst", 10480}, {"pdt", 10420}};

// The whole word must match in any letter case, unlike month names, where a prefix is enough.
// *aValue is left alone when nothing matches.
template <typename CharT>
bool MatchKeyword(const Reader<CharT>& r, size_t aStart, size_t aEnd, int* aValue) {
  for (int k = int(sizeof kKeywords / sizeof kKeywords[0]) - 1; k >= 0; --k) {
    const char* w = kKeywords[k].word;
    size_t len = 0;
    while (w[len]) ++len;
    if (len != aEnd - aStart) continue;
    bool same = true;
    for (size_t j = 0; j < len && same; ++j) same = ToLower(r.at(aStart + j)) == char16_t(w[j]);
    if (same) {
      *aValue = kKeywords[k].value;
      return true;
    }
  }
  return false;
}

// Years 0 to 49 become 2000 to 2049 and 50 to 99 become 1950 to 1999; larger ones pass unchanged.
int32_t AdjustTwoDigitYear(int32_t aYear) {
  if (aYear < 50) return aYear + 2000;
  if (aYear < 100) return aYear + 1900;
  return aYear;
}

bool IsLeadingSeparator(char16_t c) {
  return c == ',' || c == '-' || c == '.' || c == '/' || c == ' ';
}

// Works in stages: leading words, an optional dashed date, then a loop that files each token in
// the first field that fits. A number may sit in the wrong field for a while; the month-name
// branch and the reordering at the end put it right. In the date and time fields -1 means not yet
// seen.
template <typename CharT>
bool ParseLegacyDate(const Reader<CharT>& r, ParseResult* aOut) {
  size_t n = r.length();
  if (n == 0) return false;
  int32_t year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1, msec = 0;
  // Minutes to add to reach UTC. Still -1 at the end means no zone was given and the time is
  // local.
  int32_t tzAdj = -1;
  bool offsetNegative = false;  // direction of the numeric offset's minutes
  bool seenMonthName = false, numericPrefix = false, year4 = false, negativeYear = false;
  bool utcSeen = false, numericOffsetSeen = false;
  char16_t prev = 0;

  size_t i = 0;
  // Leading words: weekdays and month names before the first number.
  while (i < n) {
    char16_t c = r.at(i);
    if (IsLeadingSeparator(c)) {
      ++i;
      continue;
    }
    if (!IsAsciiLetter(c)) break;
    size_t start = i;
    while (i < n && IsAsciiLetter(r.at(i))) ++i;
    // Text that ends in a leading word holds no number and is refused.
    if (i >= n) return false;
    int m = MatchMonth(r, start, i);
    if (m) {
      month = m;
      seenMonthName = true;
      // In "Mar3" the digit must stay for the next stage; otherwise the one character after the
      // name is dropped.
      if (IsDigit(r.at(i))) break;
      ++i;
      continue;
    }
    if (!IsLeadingSeparator(r.at(i))) return false;
    ++i;
  }

  // Numeric date prefix: day-month-year with a month name, or all-numeric with dashes.
  if (i < n && IsDigit(r.at(i))) {
    // Both attempts below work on copies (pos, pMonth and the like), so a rejected prefix leaves i
    // and the fields untouched for the token loop.
    size_t pos = i;
    int32_t n1;
    int c1 = r.digitRun(&pos, 6, &n1);
    bool accepted = false;
    size_t end = pos;
    int32_t pYear = 0, pMonth = month, pDay = 0;
    bool pSeenMonthName = seenMonthName;
    if (r.has(pos) && r.at(pos) == '-') {
      size_t at = pos + 1;
      bool ok = true;
      if (!seenMonthName) {
        size_t k = at;
        while (k < n && IsAsciiLetter(r.at(k))) ++k;
        int m = MatchMonth(r, at, k);
        if (m && r.has(k) && r.at(k) == '-' && r.has(k + 1)) {
          pMonth = m;
          pSeenMonthName = true;
          at = k + 1;
        } else {
          ok = false;
        }
      } else if (at >= n) {
        ok = false;
      }
      if (ok) {
        int32_t n2;
        size_t q = at;
        int c2 = r.digitRun(&q, 6, &n2);
        int32_t dayValue = n1, yearValue = n2;
        int dayDigits = c1;
        // The year may come first: "2024-Mar-12" reads n1 = 2024 and n2 = 12, which are swapped
        // here, while "12-Mar-2024" keeps its order.
        if (c2 <= 3 && n1 > 31 && n2 < 32) {
          dayValue = n2;
          yearValue = n1;
          dayDigits = c2;
        }
        if (c2 > 0 && dayValue < 32 && dayDigits <= 2) {
          pDay = dayValue;
          pYear = AdjustTwoDigitYear(yearValue);
          accepted = true;
          end = q;
        }
      }
    }
    if (!accepted) {
      pMonth = month;
      pSeenMonthName = seenMonthName;
      size_t q = pos;
      int32_t n2, n3;
      if (r.has(q) && r.at(q) == '-') {
        ++q;
        int c2 = r.digitRun(&q, 2, &n2);
        if (c2 > 0 && r.has(q) && r.at(q) == '-') {
          ++q;
          int c3 = r.digitRun(&q, 6, &n3);
          if (c3 > 0) {
            int32_t y = -1, m = -1, d = -1;
            // A first number of 1 to 12 is the month, so "3-4-2024" is 4 March; 0 or 32 and up is
            // the year, so "2024-3-4" is 4 March too. From 13 to 31 nothing is set and the prefix
            // is not accepted.
            if (n1 >= 1 && n1 <= 12) {
              m = n1, d = n2, y = n3;
            } else if (n1 == 0 || n1 >= 32) {
              y = n1, m = n2, d = n3;
            }
            if (y >= 0 && m >= 1 && m <= 12 && d >= 1 && d <= 31) {
              pYear = AdjustTwoDigitYear(y);
              pMonth = m;
              pDay = d;
              accepted = true;
              end = q;
            }
          }
        }
      }
    }
    if (accepted) {
      char16_t after = r.at(end);
      if (r.has(end) && (after == '+' || after == ':' || after == 'T')) return false;
      year = pYear;
      month = pMonth;
      day = pDay;
      seenMonthName = pSeenMonthName;
      // These fields are already in order and the year widened, so the reordering at the end must
      // be skipped.
      numericPrefix = true;
      i = end;
    }
  }

  while (i < n) {
    char16_t c = r.at(i);
    if (c == '+' || c == '-') {
      if (numericOffsetSeen && year != -1) return false;
      // Once the year is known, a sign needs a time, a UTC word or a digit directly before it.
      if (year != -1 && hour == -1 && !utcSeen && !(i > 0 && IsDigit(r.at(i - 1)))) return false;
    }
    if (c <= ' ' || c == ',' || c == '.') {
      ++i;
      continue;
    }
    if (c == '(') {
      // Parentheses nest, and an unclosed comment runs to the end of the text.
      int depth = 1;
      ++i;
      while (i < n && depth > 0) {
        if (r.at(i) == '(') ++depth;
        if (r.at(i) == ')') --depth;
        ++i;
      }
      continue;
    }
    if (c == '+' || c == '/' || c == ':') {
      prev = c;
      ++i;
      continue;
    }
    if (c == '-') {
      // A dash counts as a sign only right before a digit; elsewhere it is a plain separator.
      // Spaces do not clear prev, but a word or a number does.
      if (i + 1 < n && IsDigit(r.at(i + 1))) prev = c;
      ++i;
      continue;
    }
    if (IsAsciiLetter(c)) {
      size_t start = i;
      while (i < n && IsAsciiLetter(r.at(i))) ++i;
      int m = MatchMonth(r, start, i);
      int value;
      if (m) {
        if (!seenMonthName) {
          if (month == -1) {
            month = m;
          } else if (day == -1) {
            // In "3 March" the 3 was first filed as the month; the name shows that it was the day.
            day = month;
            month = m;
          } else {
            if (year != -1) return false;
            if (day == 0) {
              year = month;
            } else {
              // Two numbers before the name are day and year: "12 24 March" had month 12 and day
              // 24, and becomes 12 March 2024.
              year = day;
              day = month;
            }
            month = m;
          }
          seenMonthName = true;
        } else {
          month = m;
        }
      } else if (MatchKeyword(r, start, i, &value)) {
        if (value < 0) {
          // The marker needs an hour of at most 12 before it. 12 am becomes 0, 12 pm stays 12 and
          // 3 pm becomes 15.
          if (hour == -1 || hour > 12) return false;
          if (value == -1 && hour == 12) hour = 0;
          if (value == -2 && hour != 12) hour += 12;
        } else {
          tzAdj = value - 10000;
          if (value == 10000) utcSeen = true;
        }
      } else {
        return false;
      }
      prev = 0;
      continue;
    }
    if (!IsDigit(c)) return false;

    size_t j = i;
    int64_t wide = 0;
    int d = 0;
    while (j < n && IsDigit(r.at(j))) {
      // Growth stops once the value reaches INT32_MAX, so a long run of digits cannot overflow;
      // the result is then clamped.
      if (wide < INT32_MAX) wide = wide * 10 + (r.at(j) - '0');
      ++j;
      ++d;
    }
    int32_t num = int32_t(wide > INT32_MAX ? INT32_MAX : wide);
    bool hasNext = j < n;
    char16_t next = r.at(j);
    auto isSpaceLike = [](char16_t ch) { return ch <= ' '; };

    // Tested before the offset case, so in "Jan 1 -2024" the number is a negative year. After a
    // UTC word tzAdj is 0, and "GMT-0500" goes on to the offset case.
    if (prev == '-' && d > 3 && year == -1 && (tzAdj != 0 || numericOffsetSeen)) {
      year = num;
      negativeYear = true;
      year4 = true;
    } else if ((prev == '-' && (utcSeen || hour != -1)) ||
               (prev == '+' && (hour != -1 || utcSeen))) {
      // Long or large numbers are read as hhmm, so 0530 gives 30 + 5 * 60 = 330; short ones are
      // hours, so 5 gives 300.
      int32_t minutes = (d > 2 || num > 23) ? num % 100 + (num / 100) * 60 : num * 60;
      // A numeric offset may refine a UTC word but not follow a zone that already shifted the
      // time, as in "EST+0200".
      if (tzAdj != -1 && tzAdj != 0) return false;
      offsetNegative = prev == '+';
      tzAdj = offsetNegative ? -minutes : minutes;
      numericOffsetSeen = true;
    } else if (prev == '/' && month != -1 && day != -1 && year == -1) {
      if (hasNext && !isSpaceLike(next) && next != ',' && next != '/') return false;
      year = num;
    } else if (hasNext && next == '/') {
      if (month == -1) {
        month = num;
      } else if (day == -1) {
        day = num;
      } else {
        return false;
      }
    } else if (hasNext && next == ':') {
      if (hour == -1) {
        hour = num;
      } else if (minute == -1) {
        minute = num;
      } else {
        return false;
      }
    } else {
      // Checks what touches the number. A letter directly after it must begin am or pm once the
      // month is known; before that "3March" is allowed.
      if (hasNext && next != '(' && !isSpaceLike(next) && next != ',' && next != '-' &&
          !(next == '.' && second == -1)) {
        if (hour != -1 && (next == '+' || next == 'Z' || next == 'z')) {
          // a zone right after a time
        } else if (!IsAsciiLetter(next)) {
          return false;
        } else if (month != -1) {
          char16_t a = next, b = r.at(j + 1);
          if (!((a == 'a' || a == 'A' || a == 'p' || a == 'P') && (b == 'm' || b == 'M') &&
                r.has(j + 1))) {
            return false;
          }
        }
      }
      // The minutes of "+05:30" arrive as a separate number: -300 takes another -30 and becomes
      // -330.
      if (numericOffsetSeen && num <= 59) {
        tzAdj += offsetNegative ? -num : num;
      } else if (hour != -1 && minute == -1) {
        minute = num;
      } else if (prev == ':' && minute != -1 && second == -1) {
        second = num;
        if (hasNext && next == '.') {
          ++j;
          int count = 0;
          int32_t scale = 100;
          msec = 0;
          while (j < n && IsDigit(r.at(j))) {
            if (count < 3) msec += (r.at(j) - '0') * scale;
            scale /= 10;
            ++count;
            ++j;
          }
          if (count == 0) return false;
        }
      } else if (month == -1) {
        month = num;
      } else if (day == -1) {
        day = num;
      } else {
        if (year != -1) return false;
        year = num;
        year4 = d > 3;
      }
    }
    prev = 0;
    i = j;
  }

  if (month != -1 && year == -1 && day == -1) {
    // A lone number is a month of 2001 if it is 1 to 12, and a year if it is 0 or above 31: "99"
    // gives 1 January 1999. From 13 to 31 it is refused.
    if (month >= 13 && month <= 31) return false;
    if (month >= 1 && month <= 12) {
      year = 2001;
      day = 1;
    } else {
      year = AdjustTwoDigitYear(month);
      month = 1;
      day = 1;
    }
  }
  if (month == -1 || year == -1 || day == -1) return false;
  if (!numericPrefix) {
    if (seenMonthName) {
      // "Jan 2024 5" was filed as day 2024 and year 5, so the two change places.
      if (!((day >= 1 && day <= 31) || year == 0 || year4)) {
        int32_t t = day;
        day = year;
        year = t;
      }
      if (day < 1 || day > 31) return false;
    } else if (!(month >= 1 && month <= 12 && day >= 1 && day <= 31)) {
      // Year-first order, as in "2024/3/4": the fields hold month 2024, day 3 and year 4, and move
      // round by one.
      if (!(month >= 32 && day <= 12 && year <= 31 && !year4)) return false;
      int32_t y = month, m = day, dd = year;
      year = y;
      month = m;
      day = dd;
    }
    year = AdjustTwoDigitYear(year);
    if (negativeYear) year = -year;
  }
  double days = MakeDay(year, month - 1, day);
  double time = double(hour > 0 ? hour : 0) * 3600000.0 +
                double(minute > 0 ? minute : 0) * 60000.0 +
                double(second > 0 ? second : 0) * 1000.0 + msec;
  double ms = MakeDate(days, time);
  bool local = tzAdj == -1;
  if (!local) ms += double(tzAdj) * 60000.0;
  // Converting NaN or a double beyond the int64_t range is undefined, so such results become the
  // INT64_MIN mark.
  aOut->ms = (ms != ms || fabs(ms) > 9.2e18) ? INT64_MIN : int64_t(ms);
  aOut->local = local;
  return true;
}

template <typename CharT>
double ParseDate(const CharT* aChars, size_t aLength) {
  Reader<CharT> reader(aChars, aLength);
  ParseResult result;
  if (!ParseIsoDateTime(reader, &result) && !ParseLegacyDate(reader, &result)) {
    return CanonicalNaN();
  }
  int64_t ms = result.ms;
  if (ms == INT64_MIN) return CanonicalNaN();
  if (result.local) {
    if (ms > kMaxLocalMs || ms < -kMaxLocalMs) return CanonicalNaN();
    // The offset is looked up by local time and taken off to give UTC; the range check below then
    // applies to the final value.
    ms -= LocalOffsetMilliseconds(ms, DateTimeInfo::TimeKind::Local);
  }
  if (fabs(double(ms)) > kMaxTimeValue) return CanonicalNaN();
  return double(ms);
}

}  // namespace

// The 8-bit characters are unsigned, so codes from 0x80 up widen to the same char16_t value
// instead of being sign-extended.
double ParseDateChars(const unsigned char* aChars, size_t aLength) {
  return ParseDate(aChars, aLength);
}

double ParseDateChars(const char16_t* aChars, size_t aLength) { return ParseDate(aChars, aLength); }

}  // namespace js

// The computation behind the engine's Chinese and Dangi calendars. A month begins on the local day
// of a new moon; the month holding the December solstice is the eleventh; when the twelve-month
// span from one eleventh month to the next holds thirteen months, its first month without a major
// solar term (a multiple of 30 degrees of the sun's longitude) is a leap month and repeats the
// number of the month before it; the year begins with the first month numbered 1. Chinese days are
// reckoned at UTC+8; Dangi days at UTC+8 before 1912 and at UTC+9 from 1912 on.
//
// Dates are named as the calendar classes name them: the related Gregorian year (the year in which
// the lunisolar year begins), a month code ("M01" to "M12", "M01L" to "M12L" for a leap month) and
// a day of month. Years are counted in solstice years from 2000 on; the Gregorian year outlasts
// them by a day in about 3,200 years, so beyond some 50,000 years from now a year's number and the
// Gregorian year in which it begins part. The moments come from mean-element series of the sun and the moon (accurate to
// minutes within a few thousand years of today); outside about 8000 BCE to 12000 CE their secular
// terms are held at their values at the ends, so every year keeps twelve or thirteen months of 29
// or 30 days.
#ifndef INTL_COMPONENTS_LUNISOLAR_H_
#define INTL_COMPONENTS_LUNISOLAR_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::intl::calendar {

// The calendar kinds the computation knows.
inline constexpr int32_t kDangiCalendarKind = 9;
inline constexpr int32_t kChineseCalendarKind = 10;

// Years whose dates can be named: the calendar classes' extended-year limits.
inline constexpr int32_t kLunisolarMinYear = -5000000;
inline constexpr int32_t kLunisolarMaxYear = 5000000;

struct IsoDate {
  int32_t mYear = 0;
  int32_t mMonth = 0;  // 1 to 12
  int32_t mDay = 0;    // 1 to 31
};

// One lunisolar year: the local days (counted from 1970-01-01) on which its months begin, the
// first day of the next year after them, and the month-code number of each month (1 to 12, plus
// 13 for a leap month).
struct LunisolarYear {
  int32_t mYear = 0;
  int32_t mMonthCount = 0;
  int64_t mStarts[14] = {};
  uint8_t mCodes[13] = {};
};

class LunisolarDate {
 public:
  int32_t ExtendedYear() const { return mYear.mYear; }
  // The month code, replacing what aSink held.
  void MonthCode(std::string& aSink) const;
  // 1 to 25: the two digits of the month code, plus 13 for a leap month.
  int32_t MonthCodeNumber() const { return mYear.mCodes[mOrdinal - 1]; }
  int32_t OrdinalMonth() const { return mOrdinal; }
  int32_t MonthsInYear() const { return mYear.mMonthCount; }
  int32_t DaysInMonth() const;
  int32_t DaysInYear() const;
  int32_t DayOfMonth() const { return mDay; }
  int32_t DayOfYear() const;
  // The day counted from 1970-01-01.
  int64_t EpochDay() const;
  IsoDate ToIso() const;

 private:
  friend class LunisolarCalendar;
  LunisolarDate(const LunisolarYear& aYear, int32_t aOrdinal, int32_t aDay)
      : mYear(aYear), mOrdinal(aOrdinal), mDay(aDay) {}

  LunisolarYear mYear;
  int32_t mOrdinal;
  int32_t mDay;
};

// A calendar of one kind with a small cache of computed years; one thread at a time.
class LunisolarCalendar {
 public:
  // Null for a kind other than the two above.
  static std::unique_ptr<LunisolarCalendar> Create(int32_t aKind);

  int32_t Kind() const { return mKind; }

  // The era code must be empty; the month code must name a month of that year and the day must
  // lie in it. Nothing otherwise.
  std::optional<LunisolarDate> DateFromCodes(std::string_view aEra, int32_t aYear,
                                             std::string_view aMonthCode, int32_t aDay);
  // The date of a proleptic Gregorian day; nothing for an invalid day or one outside the years
  // above.
  std::optional<LunisolarDate> DateFromIso(int32_t aYear, int32_t aMonth, int32_t aDay);

  // The year whose first month begins in Gregorian year aYear.
  const LunisolarYear& Year(int32_t aYear);

 private:
  explicit LunisolarCalendar(int32_t aKind) : mKind(aKind) {}

  int32_t mKind;
  static constexpr int kCacheSize = 4;
  LunisolarYear mCache[kCacheSize];
  bool mCached[kCacheSize] = {};
  int mNextSlot = 0;
};

// Proleptic Gregorian conversions, exact for every year in range.
int64_t EpochDayFromIso(int32_t aYear, int32_t aMonth, int32_t aDay);
IsoDate IsoFromEpochDay(int64_t aDay);

}  // namespace halvane::intl::calendar

#endif  // INTL_COMPONENTS_LUNISOLAR_H_

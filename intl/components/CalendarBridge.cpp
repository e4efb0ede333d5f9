/*
 * Runs ICU's field and time computations on lunisolar dates that are looked up by month code. From
 * fields to a time, ICU calls the month-start and length hooks, which turn a year and month into a
 * code such as "M04L" and read the answer off the date they get back. From a time to fields,
 * handleComputeFields converts the Gregorian date and also fills mOrdinalMonth. Hooks without a
 * status share the mError slot: the first failure stays there, and the month-start and length
 * hooks return 0 until TakeError empties it. Results are therefore meaningful only once that slot
 * has been checked.
 */
#include "intl/components/CalendarBridge.h"

#include <string.h>

#include <mutex>
#include <string>

#include <unicode/timezone.h>

#include "platform/hlvglue/Assertions.h"

namespace halvane::intl::calendar {

namespace {

// The Julian day number of 1970-01-01.
constexpr int32_t kEpochJulianDayNumber = 2440588;

// Indexed by the 0-based month, plus 13 for a leap month: 0 to 12 are "M01" to "M13", and 13 to 24
// are "M01L" to "M12L".
const char* const kMonthCodes[25] = {
    "M01",  "M02",  "M03",  "M04",  "M05",  "M06",  "M07",  "M08",  "M09",
    "M10",  "M11",  "M12",  "M13",  "M01L", "M02L", "M03L", "M04L", "M05L",
    "M06L", "M07L", "M08L", "M09L", "M10L", "M11L", "M12L",
};

// The code of 0-based month aMonth, a leap month when aLeap.
std::string MonthCodeOf(int32_t aMonth, bool aLeap) {
  // Month 3 with the leap flag gives "M04L". Numbers that do not fit two digits are written out in
  // full, so an odd month still yields a string for the lookup to judge.
  std::string code = "M";
  int32_t number = aMonth + 1;
  if (number >= 0 && number < 100) {
    code.push_back(char('0' + number / 10));
    code.push_back(char('0' + number % 10));
  } else {
    code.append(std::to_string(number));
  }
  if (aLeap) code.push_back('L');
  return code;
}

std::string OrdinalMonthCode(int32_t aNumber) {
  std::string code = "M";
  code.push_back(char('0' + aNumber / 10));
  code.push_back(char('0' + aNumber % 10));
  return code;
}

// The number of a date's month code: the two digits after "M", plus 13 for a leap month.
int32_t MonthCodeNumber(const LunisolarDate& aDate) {
  std::string code;
  aDate.MonthCode(code);
  if (code.size() < 2) HLV_CRASH("Month code too short");
  // "M04" gives 4 and "M04L" gives 17, so a result of 14 or more means a leap month.
  int32_t number = (code[1] - '0') * 10 + (code.size() > 2 ? code[2] - '0' : 0);
  return code.size() >= 4 ? number + 13 : number;
}

// Rounds toward negative infinity where C++ division truncates toward zero: -1 by 60 gives -1, not
// 0. The year cycle needs this for years before its first one.
int32_t FloorDiv(int32_t aValue, int32_t aDivisor) {
  int32_t quotient = aValue / aDivisor;
  return (aValue % aDivisor != 0 && (aValue < 0) != (aDivisor < 0)) ? quotient - 1 : quotient;
}

// Minimum, greatest minimum, least maximum, maximum; -1 where ICU computes them itself.
const int32_t kLimits[UCAL_FIELD_COUNT][4] = {
    {1, 1, 83333, 83333},                          // ERA
    {1, 1, 60, 60},                                // YEAR
    {0, 0, 11, 11},                                // MONTH
    {1, 1, 50, 55},                                // WEEK_OF_YEAR
    {-1, -1, -1, -1},                              // WEEK_OF_MONTH
    {1, 1, 29, 30},                                // DAY_OF_MONTH
    {1, 1, 353, 385},                              // DAY_OF_YEAR
    {-1, -1, -1, -1},                              // DAY_OF_WEEK
    {-1, -1, 5, 5},                                // DAY_OF_WEEK_IN_MONTH
    {-1, -1, -1, -1},                              // AM_PM
    {-1, -1, -1, -1},                              // HOUR
    {-1, -1, -1, -1},                              // HOUR_OF_DAY
    {-1, -1, -1, -1},                              // MINUTE
    {-1, -1, -1, -1},                              // SECOND
    {-1, -1, -1, -1},                              // MILLISECOND
    {-1, -1, -1, -1},                              // ZONE_OFFSET
    {-1, -1, -1, -1},                              // DST_OFFSET
    {-5000000, -5000000, 5000000, 5000000},        // YEAR_WOY
    {-1, -1, -1, -1},                              // DOW_LOCAL
    {-5000000, -5000000, 5000000, 5000000},        // EXTENDED_YEAR
    {-1, -1, -1, -1},                              // JULIAN_DAY
    {-1, -1, -1, -1},                              // MILLISECONDS_IN_DAY
    {0, 0, 1, 1},                                  // IS_LEAP_MONTH
};

struct CenturyStart {
  UDate mTime = 0;
  int32_t mYear = 0;
};

// Starts the default century 80 years before now, in the default time zone. mYear is taken from
// UCAL_YEAR, the 1 to 60 place in the cycle, and not from the extended year.
template <typename Bridge>
CenturyStart ComputeCenturyStart(const char* aLocale) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  Bridge calendar(*zone, icu::Locale(aLocale), status);
  calendar.setTime(icu::Calendar::getNow(), status);
  calendar.icu::Calendar::add(UCAL_EXTENDED_YEAR, -80, status);
  CenturyStart start;
  start.mTime = calendar.getTime(status);
  start.mYear = calendar.get(UCAL_YEAR, status);
  return start;
}

const CenturyStart& ChineseCenturyStart() {
  // Computed on first use and then fixed for the life of the process; C++ makes the initialization
  // of a local static thread-safe.
  static const CenturyStart start = ComputeCenturyStart<ChineseCalendarBridge>("@calendar=chinese");
  return start;
}

const CenturyStart& DangiCenturyStart() {
  static const CenturyStart start = ComputeCenturyStart<DangiCalendarBridge>("@calendar=dangi");
  return start;
}

}  // namespace

CalendarBridge::CalendarBridge(const icu::TimeZone& aZone, const icu::Locale& aLocale,
                               UErrorCode& aStatus, int32_t aKind)
    : icu::Calendar(aZone, aLocale, aStatus), mKind(aKind) {}

// The computation and the kept error are left out: the copy creates its own LunisolarCalendar when
// it first needs one, and starts with no failure.
CalendarBridge::CalendarBridge(const CalendarBridge& aOther)
    : icu::Calendar(aOther), mKind(aOther.mKind), mOrdinalMonth(aOther.mOrdinalMonth) {}

CalendarBridge::~CalendarBridge() = default;

// Only the first failure is kept, since later ones are often just its consequences. The method is
// const because the hooks that report here are const, hence the mutable mError.
void CalendarBridge::KeepError(UErrorCode aError) const {
  if (U_SUCCESS(mError)) mError = aError;
}

UErrorCode CalendarBridge::TakeError() {
  UErrorCode error = mError;
  mError = U_ZERO_ERROR;
  return error;
}

// The calendar keeps ownership of the returned pointer. A failed creation is not remembered, so
// the next call tries again.
LunisolarCalendar* CalendarBridge::Facility(UErrorCode& aStatus) const {
  if (!mFacility) mFacility = LunisolarCalendar::Create(mKind);
  if (!mFacility) aStatus = U_INTERNAL_PROGRAM_ERROR;
  return mFacility.get();
}

// A month's ordinal equals its number until a leap month intervenes, so this guesses the code and
// corrects it by the ordinal that comes back. Take a leap month after the fourth. Ordinal 7: "M07"
// is at 8, so "M06" is tried, is at 7 and is returned. Ordinal 5: "M05" is at 6 and "M04" at 4, so
// the month between them, "M04L", is the answer.
std::optional<LunisolarDate> CalendarBridge::FirstDayOfOrdinalMonth(LunisolarCalendar* aFacility,
                                                                    int32_t aExtendedYear,
                                                                    int32_t aOrdinal) const {
  const char* era = eraCodeForYear(aExtendedYear);
  // No regular month is numbered 13, so ordinal 13 starts from "M12". That is already right when
  // the leap month came before it.
  std::optional<LunisolarDate> date =
      aFacility->DateFromCodes(era, aExtendedYear, OrdinalMonthCode(std::min(aOrdinal, 12)), 1);
  if (!date) return std::nullopt;
  if (date->OrdinalMonth() == aOrdinal) return date;
  if (date->OrdinalMonth() > aOrdinal) {
    // A leap month comes earlier in the year.
    if (aOrdinal >= 3) {
      std::optional<LunisolarDate> earlier =
          aFacility->DateFromCodes(era, aExtendedYear, OrdinalMonthCode(aOrdinal - 1), 1);
      if (!earlier) return std::nullopt;
      if (earlier->OrdinalMonth() == aOrdinal) return earlier;
    }
  } else if (date->MonthsInYear() != 13) {
    // Reached for ordinal 13 when "M12" is at 12: a year of 12 months has no such month, while in
    // one of 13 the last must be "M12L".
    return std::nullopt;
  }
  std::string leap = aOrdinal == 1 ? std::string("M13") : OrdinalMonthCode(aOrdinal - 1) + "L";
  return aFacility->DateFromCodes(era, aExtendedYear, leap, 1);
}

void CalendarBridge::add(UCalendarDateFields aField, int32_t aAmount, UErrorCode& aStatus) {
  if (aField == UCAL_MONTH) {
    // A zero amount returns with the fields and the status untouched.
    if (aAmount != 0) aStatus = U_ILLEGAL_ARGUMENT_ERROR;
    return;
  }
  icu::Calendar::add(aField, aAmount, aStatus);
}

void CalendarBridge::roll(UCalendarDateFields aField, int32_t aAmount, UErrorCode& aStatus) {
  if (aField == UCAL_MONTH) {
    if (aAmount != 0) aStatus = U_ILLEGAL_ARGUMENT_ERROR;
    return;
  }
  icu::Calendar::roll(aField, aAmount, aStatus);
}

UBool CalendarBridge::inDaylightTime(UErrorCode& aStatus) const {
  // A zone without daylight time is answered at once, without computing the fields.
  if (U_FAILURE(aStatus) || !getTimeZone().useDaylightTime()) return false;
  // The offsets are fields of the calendar; complete them as ICU's own calendars do.
  const_cast<CalendarBridge*>(this)->complete(aStatus);
  return U_SUCCESS(aStatus) && internalGet(UCAL_DST_OFFSET) != 0;
}

int32_t CalendarBridge::getRelatedYear(UErrorCode& aStatus) const {
  return get(UCAL_EXTENDED_YEAR, aStatus);
}

void CalendarBridge::setRelatedYear(int32_t aYear) { set(UCAL_EXTENDED_YEAR, aYear); }

const char* CalendarBridge::getTemporalMonthCode(UErrorCode& aStatus) const {
  int32_t month = get(UCAL_MONTH, aStatus);
  int32_t leap = get(UCAL_IS_LEAP_MONTH, aStatus);
  if (U_FAILURE(aStatus)) return nullptr;
  // Month 3 with the leap flag gives 16, which is "M04L". The range check below matters because a
  // field may hold whatever was set on the calendar.
  int32_t index = month + (leap != 0 ? 13 : 0);
  if (index < 0 || index >= 25) {
    aStatus = U_ILLEGAL_ARGUMENT_ERROR;
    return nullptr;
  }
  return kMonthCodes[index];
}

void CalendarBridge::setTemporalMonthCode(const char* aCode, UErrorCode& aStatus) {
  if (U_FAILURE(aStatus)) return;
  // A null code counts as length 0 and is refused by the length test, which has to come first so
  // that no character is read from a null or too short string.
  size_t length = aCode ? strlen(aCode) : 0;
  if ((length != 3 && length != 4) || aCode[0] != 'M' || aCode[1] < '0' || aCode[1] > '9' ||
      aCode[2] < '0' || aCode[2] > '9' || (length == 4 && aCode[3] != 'L')) {
    aStatus = U_ILLEGAL_ARGUMENT_ERROR;
    return;
  }
  int32_t number = (aCode[1] - '0') * 10 + (aCode[2] - '0');
  bool leap = length == 4;
  // The general form allows "M13" but not "M13L"; the calendar then has its say through
  // acceptsMonthCode. All checks come before the first set, so a refused code leaves the fields
  // unchanged.
  if (number < 1 || number > 13 || (number == 13 && leap) ||
      !acceptsMonthCode(number + (leap ? 13 : 0))) {
    aStatus = U_ILLEGAL_ARGUMENT_ERROR;
    return;
  }
  set(UCAL_MONTH, number - 1);
  set(UCAL_IS_LEAP_MONTH, leap ? 1 : 0);
}

int32_t CalendarBridge::getOrdinalMonth(UErrorCode& aStatus) {
  // Completing the fields computes the ordinal month with them.
  (void)get(UCAL_MONTH, aStatus);
  if (U_SUCCESS(aStatus)) {
    // The hooks that ran during get cannot report through aStatus, so their kept failure is moved
    // there. On failure the method returns 0, which is also the first month's position, so callers
    // must look at the status.
    UErrorCode kept = TakeError();
    if (U_FAILURE(kept)) aStatus = kept;
  }
  return U_SUCCESS(aStatus) ? mOrdinalMonth : 0;
}

void CalendarBridge::setOrdinalMonth(int32_t aOrdinal, UErrorCode& aStatus) {
  if (U_FAILURE(aStatus)) return;
  LunisolarCalendar* facility = Facility(aStatus);
  if (!facility) return;
  // The position is resolved within the year the calendar holds now, so a new year must be set
  // before the ordinal month.
  int32_t year = get(UCAL_EXTENDED_YEAR, aStatus);
  if (U_FAILURE(aStatus)) return;
  std::optional<LunisolarDate> first =
      aOrdinal >= 0 && aOrdinal < 13 ? FirstDayOfOrdinalMonth(facility, year, aOrdinal + 1)
                                     : std::nullopt;
  if (!first) {
    aStatus = U_INTERNAL_PROGRAM_ERROR;
    return;
  }
  // Both fields are set, so a leap flag from an earlier month cannot linger. For "M04L" the number
  // is 17, giving leap flag 1 and month 17 - 13 - 1 = 3.
  int32_t number = MonthCodeNumber(*first);
  set(UCAL_IS_LEAP_MONTH, number >= 14 ? 1 : 0);
  set(UCAL_MONTH, (number >= 14 ? number - 13 : number) - 1);
}

int32_t CalendarBridge::handleGetExtendedYear() {
  // The field that was set more recently wins. With no extended year set, the default of 1 is
  // used.
  if (newerField(UCAL_EXTENDED_YEAR, UCAL_YEAR) == UCAL_EXTENDED_YEAR) {
    return internalGet(UCAL_EXTENDED_YEAR, 1);
  }
  // These calendars take years only as extended years.
  KeepError(U_UNSUPPORTED_ERROR);
  return 0;
}

int32_t CalendarBridge::handleComputeMonthStart(int32_t aExtendedYear, int32_t aMonth,
                                                UBool aUseMonth) const {
  // After a first failure nothing more is computed; the 0 returned here and below is a placeholder
  // that ICU will go on calculating with.
  if (U_FAILURE(mError)) return 0;
  if (aMonth >= 12) {
    KeepError(U_ILLEGAL_ARGUMENT_ERROR);
    return 0;
  }
  UErrorCode status = U_ZERO_ERROR;
  LunisolarCalendar* facility = Facility(status);
  if (!facility) {
    KeepError(status);
    return 0;
  }
  std::optional<LunisolarDate> date;
  if (aUseMonth) {
    // With aUseMonth, aMonth is the month field and the leap flag picks between "M04" and "M04L".
    // Otherwise aMonth is a 0-based ordinal position and the flag plays no part.
    std::string code = MonthCodeOf(aMonth, internalGet(UCAL_IS_LEAP_MONTH) != 0);
    date = facility->DateFromCodes(eraCodeForYear(aExtendedYear), aExtendedYear, code, 1);
  } else {
    date = FirstDayOfOrdinalMonth(facility, aExtendedYear, aMonth + 1);
  }
  if (!date) {
    KeepError(U_INTERNAL_PROGRAM_ERROR);
    return 0;
  }
  IsoDate iso = date->ToIso();
  if (iso.mMonth < 1 || iso.mMonth > 13) HLV_CRASH("ISO month out of range");
  // ICU expects the day before the month begins, because it adds the 1-based day of the month to
  // it. A month starting on epoch day 0 gives 2440587.
  return int32_t(kEpochJulianDayNumber + EpochDayFromIso(iso.mYear, iso.mMonth, iso.mDay) - 1);
}

int32_t CalendarBridge::handleGetMonthLength(int32_t aExtendedYear, int32_t aMonth) const {
  if (U_FAILURE(mError)) return 0;
  if (aMonth >= 12) {
    KeepError(U_ILLEGAL_ARGUMENT_ERROR);
    return 0;
  }
  UErrorCode status = U_ZERO_ERROR;
  LunisolarCalendar* facility = Facility(status);
  if (!facility) {
    KeepError(status);
    return 0;
  }
  // ICU passes no leap flag to this hook, so it is read from the calendar's fields. It matters
  // because a month and its leap month can differ in length.
  std::string code = MonthCodeOf(aMonth, internalGet(UCAL_IS_LEAP_MONTH) != 0);
  std::optional<LunisolarDate> date =
      facility->DateFromCodes(eraCodeForYear(aExtendedYear), aExtendedYear, code, 1);
  if (!date) {
    KeepError(U_INTERNAL_PROGRAM_ERROR);
    return 0;
  }
  return date->DaysInMonth();
}

int32_t CalendarBridge::handleGetYearLength(int32_t aExtendedYear) const {
  if (U_FAILURE(mError)) return 0;
  UErrorCode status = U_ZERO_ERROR;
  LunisolarCalendar* facility = Facility(status);
  if (!facility) {
    KeepError(status);
    return 0;
  }
  // Any date of the year would tell its length; the first month is used because each year has one.
  std::optional<LunisolarDate> date = FirstDayOfOrdinalMonth(facility, aExtendedYear, 1);
  if (!date) {
    KeepError(U_INTERNAL_PROGRAM_ERROR);
    return 0;
  }
  return date->DaysInYear();
}

bool ChineseBasedCalendarBridge::inTemporalLeapYear(UErrorCode& aStatus) const {
  int32_t days = getActualMaximum(UCAL_DAY_OF_YEAR, aStatus);
  if (U_SUCCESS(aStatus)) {
    UErrorCode kept = const_cast<ChineseBasedCalendarBridge*>(this)->TakeError();
    if (U_FAILURE(kept)) aStatus = kept;
  }
  // Years of 12 months have about 354 days and years of 13 about 384, so 360 separates the two.
  return U_SUCCESS(aStatus) && days > 360;
}

const char* ChineseBasedCalendarBridge::eraCodeForYear(int32_t) const { return ""; }

// Regular and leap months fold onto one number: 17 becomes 4 and is accepted, while 13 is refused.
bool ChineseBasedCalendarBridge::acceptsMonthCode(int32_t aNumber) const {
  return (aNumber > 13 ? aNumber - 13 : aNumber) < 13;
}

int32_t ChineseBasedCalendarBridge::handleGetLimit(UCalendarDateFields aField,
                                                   ELimitType aLimitType) const {
  if (aField < 0 || aField >= UCAL_FIELD_COUNT) return -1;
  // The limit type selects the column, so the columns of kLimits must stay in the order of ICU's
  // ELimitType.
  return kLimits[aField][aLimitType];
}

// Tells ICU which set fields determine the day. Within a group the line with the most recently set
// field wins, and a later group is tried only when the earlier one matched nothing. The remap line
// for UCAL_IS_LEAP_MONTH makes a newly set leap flag resolve by day of month, so changing the flag
// alone still takes effect.
const icu::UFieldResolutionTable* ChineseBasedCalendarBridge::getFieldResolutionTable() const {
  static const icu::UFieldResolutionTable kTable[] = {
      {
          {UCAL_DAY_OF_MONTH, kResolveSTOP},
          {UCAL_WEEK_OF_YEAR, UCAL_DAY_OF_WEEK, kResolveSTOP},
          {UCAL_WEEK_OF_MONTH, UCAL_DAY_OF_WEEK, kResolveSTOP},
          {UCAL_DAY_OF_WEEK_IN_MONTH, UCAL_DAY_OF_WEEK, kResolveSTOP},
          {UCAL_WEEK_OF_YEAR, UCAL_DOW_LOCAL, kResolveSTOP},
          {UCAL_WEEK_OF_MONTH, UCAL_DOW_LOCAL, kResolveSTOP},
          {UCAL_DAY_OF_WEEK_IN_MONTH, UCAL_DOW_LOCAL, kResolveSTOP},
          {UCAL_DAY_OF_YEAR, kResolveSTOP},
          {kResolveRemap | UCAL_DAY_OF_MONTH, UCAL_IS_LEAP_MONTH, kResolveSTOP},
          {kResolveSTOP},
      },
      {
          {UCAL_WEEK_OF_YEAR, kResolveSTOP},
          {UCAL_WEEK_OF_MONTH, kResolveSTOP},
          {UCAL_DAY_OF_WEEK_IN_MONTH, kResolveSTOP},
          {kResolveRemap | UCAL_DAY_OF_WEEK_IN_MONTH, UCAL_DAY_OF_WEEK, kResolveSTOP},
          {kResolveRemap | UCAL_DAY_OF_WEEK_IN_MONTH, UCAL_DOW_LOCAL, kResolveSTOP},
          {kResolveSTOP},
      },
      {{kResolveSTOP}},
  };
  return kTable;
}

void ChineseBasedCalendarBridge::handleComputeFields(int32_t /*aJulianDay*/, UErrorCode& aStatus) {
  if (U_FAILURE(aStatus)) return;
  LunisolarCalendar* facility = Facility(aStatus);
  if (!facility) return;
  // ICU has worked out the Gregorian fields before it calls this hook, so the Julian day is not
  // needed. Its months are 0-based, hence the + 1.
  std::optional<LunisolarDate> date =
      facility->DateFromIso(getGregorianYear(), getGregorianMonth() + 1, getGregorianDayOfMonth());
  if (!date) {
    aStatus = U_INTERNAL_PROGRAM_ERROR;
    return;
  }
  int32_t code = MonthCodeNumber(*date);
  int32_t year = date->ExtendedYear();
  // Era and year are the 60-year cycle and the 1-based place in it. Extended year 2024 gives 4660,
  // so era 78 and year 41; -2637 gives -1, so era 0 and year 60.
  int32_t cycle = year + 2636;
  internalSet(UCAL_ERA, FloorDiv(cycle, 60) + 1);
  internalSet(UCAL_YEAR, cycle - FloorDiv(cycle, 60) * 60 + 1);
  internalSet(UCAL_EXTENDED_YEAR, year);
  // Undoes the 13 added for a leap month: 17 becomes month 3 with the leap flag, 4 becomes month 3
  // without it.
  internalSet(UCAL_MONTH, code <= 13 ? code - 1 : code - 14);
  internalSet(UCAL_IS_LEAP_MONTH, code <= 13 ? 0 : 1);
  // UCAL fields have no place for the ordinal month here, so it is kept in a member, 0-based, and
  // must be refreshed together with them.
  mOrdinalMonth = date->OrdinalMonth() - 1;
  internalSet(UCAL_DAY_OF_MONTH, date->DayOfMonth());
  internalSet(UCAL_DAY_OF_YEAR, date->DayOfYear());
}

ChineseCalendarBridge::ChineseCalendarBridge(const icu::TimeZone& aZone,
                                             const icu::Locale& aLocale, UErrorCode& aStatus)
    : ChineseBasedCalendarBridge(aZone, aLocale, aStatus, kChineseCalendarKind) {
  // A new calendar starts at the current time, so its fields can be read before any time is set.
  setTimeInMillis(getNow(), aStatus);
}

ChineseCalendarBridge* ChineseCalendarBridge::clone() const {
  return new ChineseCalendarBridge(*this);
}

UClassID ChineseCalendarBridge::getStaticClassID() {
  // The address of the marker is the ID, not its value. Each class needs a static of its own to
  // stay distinguishable.
  static char marker = 0;
  return &marker;
}

UClassID ChineseCalendarBridge::getDynamicClassID() const { return getStaticClassID(); }

UDate ChineseCalendarBridge::defaultCenturyStart() const { return ChineseCenturyStart().mTime; }

int32_t ChineseCalendarBridge::defaultCenturyStartYear() const {
  return ChineseCenturyStart().mYear;
}

DangiCalendarBridge::DangiCalendarBridge(const icu::TimeZone& aZone, const icu::Locale& aLocale,
                                         UErrorCode& aStatus)
    : ChineseBasedCalendarBridge(aZone, aLocale, aStatus, kDangiCalendarKind) {
  setTimeInMillis(getNow(), aStatus);
}

DangiCalendarBridge* DangiCalendarBridge::clone() const { return new DangiCalendarBridge(*this); }

UClassID DangiCalendarBridge::getStaticClassID() {
  static char marker = 0;
  return &marker;
}

UClassID DangiCalendarBridge::getDynamicClassID() const { return getStaticClassID(); }

UDate DangiCalendarBridge::defaultCenturyStart() const { return DangiCenturyStart().mTime; }

int32_t DangiCalendarBridge::defaultCenturyStartYear() const { return DangiCenturyStart().mYear; }

// A UCalendar is ICU's opaque C handle for an icu::Calendar, so it can be cast back; the
// dynamic_cast then yields null for ICU's own calendars. The const is cast away because taking the
// error also clears it.
UErrorCode TakeBridgeError(const UCalendar* aCalendar) {
  if (!aCalendar) return U_ZERO_ERROR;
  auto* bridge = dynamic_cast<CalendarBridge*>(
      const_cast<icu::Calendar*>(reinterpret_cast<const icu::Calendar*>(aCalendar)));
  return bridge ? bridge->TakeError() : U_ZERO_ERROR;
}

}  // namespace halvane::intl::calendar

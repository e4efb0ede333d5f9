// The engine's own Chinese and Dangi calendars as ICU calendars: ICU's formatting and field
// arithmetic work on them unchanged, while every lunisolar question (new years, leap months,
// month lengths, conversion from and to ISO dates) goes to the computation of Lunisolar.h.
//
// ICU 72's calendar knows no temporal month codes, no ordinal-month field and no status on its
// month-start, month-length and extended-year hooks. The month-code and ordinal-month operations
// are this class's own; a failure inside a hook that ICU calls without a status is kept in the
// calendar and handed out by TakeError (and by TakeBridgeError for a calendar that ICU owns),
// which the formatters check after each call into ICU.
#ifndef INTL_COMPONENTS_CALENDARBRIDGE_H_
#define INTL_COMPONENTS_CALENDARBRIDGE_H_

#include <stdint.h>

#include <memory>
#include <optional>

#include <unicode/calendar.h>
#include <unicode/ucal.h>

#include "intl/components/Lunisolar.h"

namespace halvane::intl::calendar {

class CalendarBridge : public icu::Calendar {
 public:
  ~CalendarBridge() override;

  using icu::Calendar::add;
  using icu::Calendar::roll;
  // Months cannot be added or rolled (a nonzero amount is U_ILLEGAL_ARGUMENT_ERROR, whatever the
  // incoming status); every other field as ICU does it.
  void add(UCalendarDateFields aField, int32_t aAmount, UErrorCode& aStatus) override;
  void roll(UCalendarDateFields aField, int32_t aAmount, UErrorCode& aStatus) override;
  UBool inDaylightTime(UErrorCode& aStatus) const override;
  // The extended year is already the related Gregorian year; ICU's own answer would shift it by
  // the epoch of ICU's Chinese and Dangi calendars.
  int32_t getRelatedYear(UErrorCode& aStatus) const override;
  void setRelatedYear(int32_t aYear) override;

  // "M01" to "M12", "M01L" to "M12L"; null with U_ILLEGAL_ARGUMENT_ERROR for a month field out of
  // range.
  const char* getTemporalMonthCode(UErrorCode& aStatus) const;
  // Sets the month and leap flag from a code; U_ILLEGAL_ARGUMENT_ERROR for a code the calendar
  // does not accept.
  void setTemporalMonthCode(const char* aCode, UErrorCode& aStatus);
  // The 0-based position of the current month in its year, leap months counted.
  int32_t getOrdinalMonth(UErrorCode& aStatus);
  // Sets the month and leap flag of the month at 0-based position aOrdinal of the current
  // extended year; U_INTERNAL_PROGRAM_ERROR when the year has no such month.
  void setOrdinalMonth(int32_t aOrdinal, UErrorCode& aStatus);
  virtual bool inTemporalLeapYear(UErrorCode& aStatus) const = 0;

  // The era code given to the computation for an extended year.
  virtual const char* eraCodeForYear(int32_t aExtendedYear) const = 0;
  virtual bool usesLeapMonths() const = 0;
  // aNumber: 1 to 13, plus 13 for a leap month.
  virtual bool acceptsMonthCode(int32_t aNumber) const = 0;

  // The first failure of a hook since the last call; U_ZERO_ERROR when there was none.
  UErrorCode TakeError();

 protected:
  CalendarBridge(const icu::TimeZone& aZone, const icu::Locale& aLocale, UErrorCode& aStatus,
                 int32_t aKind);
  CalendarBridge(const CalendarBridge& aOther);

  int32_t handleComputeMonthStart(int32_t aExtendedYear, int32_t aMonth,
                                  UBool aUseMonth) const override;
  int32_t handleGetMonthLength(int32_t aExtendedYear, int32_t aMonth) const override;
  int32_t handleGetYearLength(int32_t aExtendedYear) const override;
  int32_t handleGetExtendedYear() override;

  // The computation, created on first use; null (with U_INTERNAL_PROGRAM_ERROR in aStatus) when
  // it cannot be.
  LunisolarCalendar* Facility(UErrorCode& aStatus) const;
  // Day 1 of the 1-based ordinal month aOrdinal of aExtendedYear.
  std::optional<LunisolarDate> FirstDayOfOrdinalMonth(LunisolarCalendar* aFacility,
                                                      int32_t aExtendedYear,
                                                      int32_t aOrdinal) const;
  void KeepError(UErrorCode aError) const;

  mutable std::unique_ptr<LunisolarCalendar> mFacility;
  int32_t mKind;
  int32_t mOrdinalMonth = 0;
  mutable UErrorCode mError = U_ZERO_ERROR;
};

class ChineseBasedCalendarBridge : public CalendarBridge {
 public:
  bool inTemporalLeapYear(UErrorCode& aStatus) const override;
  const char* eraCodeForYear(int32_t aExtendedYear) const override;
  bool usesLeapMonths() const override { return true; }
  bool acceptsMonthCode(int32_t aNumber) const override;

 protected:
  using CalendarBridge::CalendarBridge;

  int32_t handleGetLimit(UCalendarDateFields aField, ELimitType aLimitType) const override;
  const icu::UFieldResolutionTable* getFieldResolutionTable() const override;
  void handleComputeFields(int32_t aJulianDay, UErrorCode& aStatus) override;
  UBool haveDefaultCentury() const override { return true; }
};

class ChineseCalendarBridge final : public ChineseBasedCalendarBridge {
 public:
  ChineseCalendarBridge(const icu::TimeZone& aZone, const icu::Locale& aLocale,
                        UErrorCode& aStatus);
  ChineseCalendarBridge* clone() const override;
  const char* getType() const override { return "chinese"; }
  UClassID getDynamicClassID() const override;
  static UClassID getStaticClassID();

 protected:
  UDate defaultCenturyStart() const override;
  int32_t defaultCenturyStartYear() const override;

 private:
  ChineseCalendarBridge(const ChineseCalendarBridge& aOther) = default;
};

class DangiCalendarBridge final : public ChineseBasedCalendarBridge {
 public:
  DangiCalendarBridge(const icu::TimeZone& aZone, const icu::Locale& aLocale, UErrorCode& aStatus);
  DangiCalendarBridge* clone() const override;
  const char* getType() const override { return "dangi"; }
  UClassID getDynamicClassID() const override;
  static UClassID getStaticClassID();

 protected:
  UDate defaultCenturyStart() const override;
  int32_t defaultCenturyStartYear() const override;

 private:
  DangiCalendarBridge(const DangiCalendarBridge& aOther) = default;
};

// The kept failure of a bridge calendar (U_ZERO_ERROR for any other calendar, or none).
UErrorCode TakeBridgeError(const UCalendar* aCalendar);

}  // namespace halvane::intl::calendar

#endif  // INTL_COMPONENTS_CALENDARBRIDGE_H_

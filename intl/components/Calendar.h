// A locale's calendar: its type as a BCP 47 identifier, its week rules (first day, minimal days
// of the first week, weekend) and the calendars and currencies that can be listed. The thin
// owner of one ICU calendar; one thread at a time.
#ifndef INTL_COMPONENTS_CALENDAR_H_
#define INTL_COMPONENTS_CALENDAR_H_

#include <stdint.h>

#include <memory>
#include <string_view>

#include <unicode/ucal.h>
#include <unicode/uenum.h>

#include "intl/components/ICUError.h"
#include "intl/components/Locale.h"

namespace halvane::intl {

// ISO numbering: Monday 1 to Sunday 7.
enum class Weekday : uint8_t { Monday = 1, Tuesday, Wednesday, Thursday, Friday, Saturday, Sunday };
// Bit n for weekday n.
using WeekendDays = uint8_t;

class IntlCalendar {
 public:
  ~IntlCalendar();
  // aTimeZone empty: the override of time zones decides (a legacy default is replaced).
  static std::unique_ptr<IntlCalendar> Create(const char* aLocale, std::u16string_view aTimeZone,
                                              ICUError* aError);
  static std::unique_ptr<IntlCalendar> CreateForRegion(const RegionSubtag& aRegion,
                                                       ICUError* aError);

  ICUResult Bcp47CalendarType(std::string_view* aType) const;
  Weekday FirstDayOfWeek() const;
  int32_t MinimalDaysInFirstWeek() const;
  ICUResult GetWeekendDays(WeekendDays* aDays) const;
  // The calendar handed to ICU interval formats (still owned here).
  UCalendar* Raw() const { return mCalendar; }
  // Gregorian-family calendars (gregorian, iso8601, buddhist, japanese, roc) never switch to the
  // Julian rules.
  static ICUResult MakeProleptic(UCalendar* aCalendar);
  // The formatters' replacement-calendar rule: a Gregorian-family calendar is made proleptic in
  // place and *aReplacement stays null; ICU's Chinese or Dangi calendar is answered with the
  // engine's own in *aReplacement (the caller owns it), made with the calendar's time zone and its
  // actual locale with "calendar" set to the type; any other calendar is left as ICU chose it.
  static ICUResult ReplacementCalendar(UCalendar* aCalendar, UCalendar** aReplacement);
  // The same rule for this calendar, a replacement taking the place of ICU's.
  ICUResult ApplyReplacementRule();

  static UEnumeration* CalendarIdentifiers(const char* aLocale, bool aCommonlyUsed,
                                           ICUError* aError);
  static UEnumeration* CalendarIdentifiersForRegion(const RegionSubtag& aRegion, bool aCommonlyUsed,
                                                    ICUError* aError);
  // Empty when ICU has no BCP 47 name for the identifier.
  static std::string_view LegacyCalendarToBcp47(const char* aIdentifier);
  static UEnumeration* IsoCurrencyCodes(ICUError* aError);
  static void ReleaseEnumeration(UEnumeration* aEnumeration) { uenum_close(aEnumeration); }

 private:
  explicit IntlCalendar(UCalendar* aCalendar) : mCalendar(aCalendar) {}
  UCalendar* mCalendar;
};

}  // namespace halvane::intl

#endif  // INTL_COMPONENTS_CALENDAR_H_

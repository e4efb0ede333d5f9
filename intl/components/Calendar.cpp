/*
 * Opens an ICU calendar for a locale and time zone, answers questions about its type and week, and
 * can exchange it for the engine's own Chinese or Dangi calendar. Create settles the zone, opens
 * the calendar, applies the locale's first-day keyword and hands the pointer to an IntlCalendar,
 * which closes it. The week queries translate ICU's Sunday-first day numbers into ISO ones.
 * ApplyReplacementRule relies on ReplacementCalendar, which passes calendars other than Chinese
 * and Dangi to MakeProleptic. The listing functions need no calendar object and give their
 * enumerations to the caller.
 */
#include "intl/components/Calendar.h"

#include <string.h>

#include <string>

#include <unicode/gregocal.h>
#include <unicode/ucurr.h>
#include <unicode/uloc.h>

#include "intl/components/CalendarBridge.h"
#include "intl/components/TimeZone.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::intl {

namespace {

// The "fw" keyword of the locale, as an ICU weekday (1 Sunday .. 7 Saturday); 0 without one.
// ICU 72's calendar does not apply it itself.
int32_t WeekdayOfKeyword(const char* aId) {
  char value[16];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = uloc_getKeywordValue(aId, "fw", value, sizeof value, &status);
  // A value that fills the buffer exactly has no terminator and only raises a warning, so that
  // case is refused before strcmp reads it. A missing keyword gives length 0.
  if (U_FAILURE(status) || length <= 0 || status == U_STRING_NOT_TERMINATED_WARNING) return 0;
  static const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  for (int32_t i = 0; i < 7; ++i) {
    // The table starts at Sunday, so index plus one is ICU's number: "mon" is at index 1 and
    // returns 2.
    if (strcmp(value, kDays[i]) == 0) return i + 1;
  }
  return 0;
}

int32_t FirstWeekdayKeyword(const char* aLocale) {
  // An ICU identifier ("en_US@fw=mon") carries the keyword itself; a language tag
  // ("en-US-u-fw-mon") carries it in its "u" extension.
  if (int32_t day = WeekdayOfKeyword(aLocale)) return day;
  char id[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  uloc_forLanguageTag(aLocale, id, sizeof id, nullptr, &status);
  // A tag that cannot be converted counts as having no keyword, so the locale's usual first day
  // stays in force.
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return 0;
  return WeekdayOfKeyword(id);
}

}  // namespace

IntlCalendar::~IntlCalendar() { ucal_close(mCalendar); }

// On failure the result is null and *aError holds the reason; on success *aError is not written.
std::unique_ptr<IntlCalendar> IntlCalendar::Create(const char* aLocale,
                                                   std::u16string_view aTimeZone,
                                                   ICUError* aError) {
  // The resolved name is kept in a local because ucal_open is given a pointer into it. Without a
  // name, ICU gets a null pointer and uses its default time zone.
  std::optional<std::u16string> zone = ResolveTimeZoneOverride(
      aTimeZone.empty() ? std::nullopt : std::optional<std::u16string_view>(aTimeZone));
  UErrorCode status = U_ZERO_ERROR;
  UCalendar* calendar =
      ucal_open(zone ? reinterpret_cast<const UChar*>(zone->data()) : nullptr,
                zone ? int32_t(zone->size()) : 0, aLocale, UCAL_DEFAULT, &status);
  if (U_FAILURE(status)) {
    if (calendar) ucal_close(calendar);
    *aError = ToICUError(status);
    return nullptr;
  }
  // 0 means no usable keyword and leaves the first day that ICU chose for the locale.
  if (int32_t firstDay = FirstWeekdayKeyword(aLocale)) {
    ucal_setAttribute(calendar, UCAL_FIRST_DAY_OF_WEEK, firstDay);
  }
  return std::unique_ptr<IntlCalendar>(new IntlCalendar(calendar));
}

std::unique_ptr<IntlCalendar> IntlCalendar::CreateForRegion(const RegionSubtag& aRegion,
                                                            ICUError* aError) {
  // The undetermined language leaves the region alone to choose the calendar and week rules, as in
  // "und-US".
  std::string locale = "und-" + std::string(aRegion.View());
  return Create(locale.c_str(), {}, aError);
}

ICUResult IntlCalendar::Bcp47CalendarType(std::string_view* aType) const {
  UErrorCode status = U_ZERO_ERROR;
  const char* type = ucal_getType(mCalendar, &status);
  if (U_FAILURE(status)) return ToICUError(status);
  // ICU's own names can differ from the BCP 47 ones: "gregorian" becomes "gregory". *aType is
  // written only on success.
  const char* bcp47 = uloc_toUnicodeLocaleType("calendar", type);
  if (!bcp47) return ICUError::InternalError;
  *aType = bcp47;
  return ICUResult::Ok();
}

Weekday IntlCalendar::FirstDayOfWeek() const {
  int32_t day = ucal_getAttribute(mCalendar, UCAL_FIRST_DAY_OF_WEEK);
  // The value is about to be cast to an enum, so a number outside 1 to 7 stops the process instead
  // of becoming a Weekday that does not exist.
  if (day < 1 || day > 7) HLV_CRASH("unexpected weekday value");
  // ICU's Monday 2 becomes 1 and Saturday 7 becomes 6; Sunday 1 would become 0, so it is handled
  // apart.
  return day == 1 ? Weekday::Sunday : Weekday(day - 1);
}

int32_t IntlCalendar::MinimalDaysInFirstWeek() const {
  return ucal_getAttribute(mCalendar, UCAL_MINIMAL_DAYS_IN_FIRST_WEEK);
}

ICUResult IntlCalendar::GetWeekendDays(WeekendDays* aDays) const {
  WeekendDays days = 0;
  for (int32_t icuDay = UCAL_SUNDAY; icuDay <= UCAL_SATURDAY; ++icuDay) {
    UErrorCode status = U_ZERO_ERROR;
    UCalendarWeekdayType type =
        ucal_getDayOfWeekType(mCalendar, UCalendarDaysOfWeek(icuDay), &status);
    if (U_FAILURE(status)) return ToICUError(status);
    // A day on which the weekend ends partway through counts as a weekend day; one on which it
    // begins partway through does not.
    if (type == UCAL_WEEKEND || type == UCAL_WEEKEND_CEASE) {
      int iso = icuDay == UCAL_SUNDAY ? 7 : icuDay - 1;
      // Bit 0 stays unused. A Saturday and Sunday weekend sets bits 6 and 7, giving 192, which
      // just fits the 8-bit type.
      days |= WeekendDays(1u << iso);
    }
  }
  *aDays = days;
  return ICUResult::Ok();
}

// Changes the calendar in place. Types outside the list below are left untouched and still return
// Ok.
ICUResult IntlCalendar::MakeProleptic(UCalendar* aCalendar) {
  UErrorCode status = U_ZERO_ERROR;
  const char* type = ucal_getType(aCalendar, &status);
  if (U_FAILURE(status)) return ToICUError(status);
  std::string_view t = type ? type : "";
  if (t == "gregorian" || t == "iso8601" || t == "buddhist" || t == "japanese" || t == "roc") {
    // ucal_setGregorianChange refuses the Gregorian subclasses (buddhist, japanese, roc); the
    // C++ interface of the Gregorian base takes them all. A UCalendar is an icu::Calendar.
    auto* gregorian =
        dynamic_cast<icu::GregorianCalendar*>(reinterpret_cast<icu::Calendar*>(aCalendar));
    if (!gregorian) return ICUError::InternalError;
    // The switch from Julian to Gregorian rules is moved back to 8.64e15 milliseconds, or 100
    // million days, before the 1970 epoch, so dates after that point follow Gregorian rules
    // throughout.
    gregorian->setGregorianChange(-8.64e15, status);
    if (U_FAILURE(status)) return ToICUError(status);
  }
  return ICUResult::Ok();
}

// The source calendar stays open and still belongs to the caller. Ok with a null *aReplacement
// means there is nothing to exchange.
ICUResult IntlCalendar::ReplacementCalendar(UCalendar* aCalendar, UCalendar** aReplacement) {
  *aReplacement = nullptr;
  UErrorCode status = U_ZERO_ERROR;
  const char* type = ucal_getType(aCalendar, &status);
  if (U_FAILURE(status)) return ToICUError(status);
  std::string_view t = type ? type : "";
  if (t != "chinese" && t != "dangi") return MakeProleptic(aCalendar);
  const icu::Calendar* source = reinterpret_cast<const icu::Calendar*>(aCalendar);
  icu::Locale locale = source->getLocale(ULOC_ACTUAL_LOCALE, status);
  if (U_FAILURE(status)) return ToICUError(status);
  locale.setKeywordValue("calendar", type, status);
  if (U_FAILURE(status)) return ToICUError(status);
  // ICU's objects allocate through ICU, which answers null when memory runs out.
  std::unique_ptr<icu::Calendar> replacement;
  if (t == "chinese") {
    replacement.reset(new calendar::ChineseCalendarBridge(source->getTimeZone(), locale, status));
  } else {
    replacement.reset(new calendar::DangiCalendarBridge(source->getTimeZone(), locale, status));
  }
  // Null is tested before the status because a constructor that never ran cannot have reported an
  // error. On the error return below, the unique_ptr frees the new calendar.
  if (!replacement) return ICUError::OutOfMemory;
  if (U_FAILURE(status)) return ToICUError(status);
  *aReplacement = reinterpret_cast<UCalendar*>(replacement.release());
  return ICUResult::Ok();
}

ICUResult IntlCalendar::ApplyReplacementRule() {
  UCalendar* replacement = nullptr;
  ICUResult result = ReplacementCalendar(mCalendar, &replacement);
  if (result.isErr()) return result;
  if (replacement) {
    // The old calendar can be closed only now, since the replacement was built from its time zone
    // and locale. A pointer obtained earlier from Raw() is invalid from here on. On an error
    // above, mCalendar remains the calendar it was.
    ucal_close(mCalendar);
    mCalendar = replacement;
  }
  return ICUResult::Ok();
}

// The caller owns the returned enumeration and has to pass it to ReleaseEnumeration. With
// aCommonlyUsed, ICU lists only the calendars in common use for the locale.
UEnumeration* IntlCalendar::CalendarIdentifiers(const char* aLocale, bool aCommonlyUsed,
                                                ICUError* aError) {
  UErrorCode status = U_ZERO_ERROR;
  UEnumeration* values = ucal_getKeywordValuesForLocale("calendar", aLocale, aCommonlyUsed, &status);
  if (U_FAILURE(status)) {
    *aError = ToICUError(status);
    return nullptr;
  }
  return values;
}

UEnumeration* IntlCalendar::CalendarIdentifiersForRegion(const RegionSubtag& aRegion,
                                                         bool aCommonlyUsed, ICUError* aError) {
  std::string locale = "und-" + std::string(aRegion.View());
  return CalendarIdentifiers(locale.c_str(), aCommonlyUsed, aError);
}

std::string_view IntlCalendar::LegacyCalendarToBcp47(const char* aIdentifier) {
  // ICU may return the argument itself when it is already well formed, so the view must not
  // outlive aIdentifier.
  const char* type = uloc_toUnicodeLocaleType("ca", aIdentifier);
  return type ? std::string_view(type) : std::string_view();
}

UEnumeration* IntlCalendar::IsoCurrencyCodes(ICUError* aError) {
  UErrorCode status = U_ZERO_ERROR;
  // UCURR_ALL takes in currencies no longer in use as well as current ones. The caller releases
  // this enumeration too.
  UEnumeration* codes = ucurr_openISOCurrencies(UCURR_ALL, &status);
  if (U_FAILURE(status)) {
    *aError = ToICUError(status);
    return nullptr;
  }
  return codes;
}

}  // namespace halvane::intl

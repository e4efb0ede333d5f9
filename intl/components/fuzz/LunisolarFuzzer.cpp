// Arbitrary days through the engine's Chinese and Dangi calendars: the lunisolar fields of a day
// name exactly that day again (through the computation and through ICU's field resolution of the
// calendar classes), every month has 29 or 30 days and every year 12 or 13 months.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include <unicode/timezone.h>

#include "intl/components/CalendarBridge.h"
#include "intl/components/Lunisolar.h"
#include "platform/hlvglue/Assertions.h"

using namespace halvane::intl::calendar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 9) return 0;
  int32_t kind = (aData[0] & 1) ? kChineseCalendarKind : kDangiCalendarKind;
  int64_t raw;
  memcpy(&raw, aData + 1, sizeof raw);
  // Days of the calendar classes' years, most of them within a few thousand years of today.
  int64_t span = (aData[0] & 2) ? int64_t(365.2425 * 4900000) : int64_t(365.2425 * 6000);
  int64_t day = raw % span;

  static std::unique_ptr<LunisolarCalendar> calendars[2] = {
      LunisolarCalendar::Create(kDangiCalendarKind), LunisolarCalendar::Create(kChineseCalendarKind)};
  LunisolarCalendar& calendar = *calendars[kind == kChineseCalendarKind];
  IsoDate iso = IsoFromEpochDay(day);
  std::optional<LunisolarDate> date = calendar.DateFromIso(iso.mYear, iso.mMonth, iso.mDay);
  HLV_RELEASE_ASSERT(date);
  HLV_RELEASE_ASSERT(date->EpochDay() == day);
  HLV_RELEASE_ASSERT(date->DaysInMonth() == 29 || date->DaysInMonth() == 30);
  HLV_RELEASE_ASSERT(date->MonthsInYear() == 12 || date->MonthsInYear() == 13);
  HLV_RELEASE_ASSERT(date->DayOfMonth() >= 1 && date->DayOfMonth() <= date->DaysInMonth());
  std::string code;
  date->MonthCode(code);
  std::optional<LunisolarDate> again =
      calendar.DateFromCodes("", date->ExtendedYear(), code, date->DayOfMonth());
  HLV_RELEASE_ASSERT(again && again->EpochDay() == day);

  // The same through ICU: fields of the day, then the day of the fields.
  if (aData[0] & 4) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::TimeZone> utc(icu::TimeZone::createTimeZone("UTC"));
    std::unique_ptr<CalendarBridge> bridge;
    if (kind == kChineseCalendarKind) {
      bridge.reset(new ChineseCalendarBridge(*utc, icu::Locale("zh"), status));
    } else {
      bridge.reset(new DangiCalendarBridge(*utc, icu::Locale("ko"), status));
    }
    double ms = double(day) * 86400000.0;
    if (ms < -1.8e17 || ms > 1.8e17) return 0;  // beyond ICU's own time range
    bridge->setTime(ms, status);
    int32_t year = bridge->get(UCAL_EXTENDED_YEAR, status);
    int32_t month = bridge->get(UCAL_MONTH, status);
    int32_t leap = bridge->get(UCAL_IS_LEAP_MONTH, status);
    int32_t dayOfMonth = bridge->get(UCAL_DATE, status);
    HLV_RELEASE_ASSERT(U_SUCCESS(status) && bridge->TakeError() == U_ZERO_ERROR);
    HLV_RELEASE_ASSERT(year == date->ExtendedYear() && dayOfMonth == date->DayOfMonth());
    bridge->clear();
    bridge->set(UCAL_EXTENDED_YEAR, year);
    bridge->set(UCAL_MONTH, month);
    bridge->set(UCAL_IS_LEAP_MONTH, leap);
    bridge->set(UCAL_DATE, dayOfMonth);
    HLV_RELEASE_ASSERT(bridge->getTime(status) == ms && U_SUCCESS(status));
    HLV_RELEASE_ASSERT(bridge->TakeError() == U_ZERO_ERROR);
  }
  return 0;
}

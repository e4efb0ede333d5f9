#include "intl/components/DateTimeFormat.h"

#include <unicode/udat.h>
#include <unicode/ucal.h>
#include <unicode/uloc.h>

#include <string>

namespace halvane::intl {

std::u16string_view ReplaceLegacyTimeZone(std::u16string_view aZone) {
  if (aZone == u"CST6CDT") return u"America/Chicago";
  if (aZone == u"EST5EDT") return u"America/New_York";
  if (aZone == u"MST7MDT") return u"America/Denver";
  if (aZone == u"PST8PDT") return u"America/Los_Angeles";
  return aZone;
}

IntlDateTimeFormat::~IntlDateTimeFormat() { udat_close(mFormat); }

std::unique_ptr<IntlDateTimeFormat> IntlDateTimeFormat::CreateFromPattern(
    std::string_view aLocale, std::u16string_view aPattern, std::u16string_view aTimeZone,
    ICUError* aError) {
  std::string tag(aLocale == "und" ? std::string_view() : aLocale);
  char id[ULOC_FULLNAME_CAPACITY] = "";
  UErrorCode status = U_ZERO_ERROR;
  if (!tag.empty()) uloc_forLanguageTag(tag.c_str(), id, sizeof id, nullptr, &status);
  std::u16string_view zone = ReplaceLegacyTimeZone(aTimeZone);
  UDateFormat* format =
      U_FAILURE(status)
          ? nullptr
          : udat_open(UDAT_PATTERN, UDAT_PATTERN, id,
                      zone.empty() ? nullptr : reinterpret_cast<const UChar*>(zone.data()),
                      zone.empty() ? -1 : int32_t(zone.size()),
                      reinterpret_cast<const UChar*>(aPattern.data()), int32_t(aPattern.size()),
                      &status);
  if (U_FAILURE(status) || !format) {
    if (format) udat_close(format);
    *aError = ToICUError(status);
    return nullptr;
  }
  // Gregorian dates before the reform stay Gregorian (a proleptic calendar).
  if (UCalendar* calendar = const_cast<UCalendar*>(udat_getCalendar(format))) {
    UErrorCode ignored = U_ZERO_ERROR;
    ucal_setGregorianChange(calendar, -8.64e15, &ignored);
  }
  return std::unique_ptr<IntlDateTimeFormat>(new IntlDateTimeFormat(format));
}

ICUResult IntlDateTimeFormat::Format(double aMilliseconds, bqAString& aOut) const {
  UErrorCode status = U_ZERO_ERROR;
  uint32_t capacity = aOut.Length() > 0 ? aOut.Length() : 127;
  aOut.SetLength(capacity);
  int32_t length = udat_format(mFormat, aMilliseconds, reinterpret_cast<UChar*>(aOut.BeginWriting()),
                               int32_t(capacity), nullptr, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    aOut.SetLength(uint32_t(length));
    length = udat_format(mFormat, aMilliseconds, reinterpret_cast<UChar*>(aOut.BeginWriting()),
                         length, nullptr, &status);
  }
  if (U_FAILURE(status)) return ToICUError(status);
  aOut.SetLength(uint32_t(length));
  char16_t* chars = aOut.BeginWriting();
  for (int32_t i = 0; i < length; ++i) {
    if (chars[i] == u'\u202F' || chars[i] == u'\u2009') chars[i] = u' ';
  }
  return ICUResult::Ok();
}

}  // namespace halvane::intl

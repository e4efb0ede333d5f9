// The format cache of the application date-time formatter and the app-locale collation glue.
#include "intl/locale/AppDateTimeFormatter.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>

#include "intl/components/AppCollator.h"
#include "intl/components/DateTimeFormat.h"
#include "intl/locale/LocaleHashKeys.h"
#include "intl/locale/LocaleService.h"
#include "intl/locale/OSLocalePreferences.h"
#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/strings/bqEncoding.h"

namespace halvane::intl {

namespace {

using FormatCache = bqBaseHashtable<OwnedTextKey, std::unique_ptr<IntlDateTimeFormat>>;

// Both made by the first Format, dropped together.
std::optional<bqCString> sFormatterLocale;
// The cached formats are built for sFormatterLocale and their keys do not name it. Resetting the
// locale alone would go on serving formats of the old one.
std::unique_ptr<FormatCache> sFormatCache;

// Does nothing once a locale is set, so the choice holds until ClearLocaleCache. Run it before any
// code that dereferences sFormatterLocale.
void Initialize() {
  if (sFormatterLocale) return;
  AutoTArray<bqCString, 10> regional;
  // Falls back to the app locales itself.
  (void)LocaleService::GetInstance()->GetRegionalPrefsLocales(regional);
  sFormatterLocale.emplace(regional.IsEmpty() ? bqCString("en-US") : regional[0]);
}

// Full and Long share the system's long style, and any other style that is set becomes short. The
// cache key keeps the original style, so Full and Long still take separate entries.
int32_t ToOSStyle(const std::optional<DateTimeStyle>& aStyle) {
  if (!aStyle) return hlvIOSPreferences::dateTimeFormatStyleNone;
  return (*aStyle == DateTimeStyle::Full || *aStyle == DateTimeStyle::Long)
             ? hlvIOSPreferences::dateTimeFormatStyleLong
             : hlvIOSPreferences::dateTimeFormatStyleShort;
}

}  // namespace

void AppDateTimeFormatter::TimeZoneForParameters(const KTTimeParameters& aParams,
                                                 bqAString& aZone) {
  // The offsets are in seconds: 19800 + 0 gives 330 minutes and "GMT+05:30", -12600 gives -210 and
  // "GMT-03:30". The sign comes from the total and abs keeps the remainder positive. A total under
  // one minute truncates to 0 and stays plain "GMT".
  int32_t minutes = (aParams.gmtOffset + aParams.dstOffset) / 60;
  char text[32] = "GMT";
  if (minutes != 0) {
    snprintf(text, sizeof text, "GMT%c%02d:%02d", minutes < 0 ? '-' : '+', abs(minutes) / 60,
             abs(minutes) % 60);
  }
  aZone.Truncate();
  for (const char* p = text; *p; ++p) aZone.AppendChar(char16_t(*p));
}

bqresult AppDateTimeFormatter::Format(const DateTimeStyleBag& aStyle, KTTime aMicroseconds,
                                      bqAString& aOut) {
  // Dividing as double keeps the fraction of a millisecond. Null parameters select the default
  // time zone and the shorter cache key.
  return FormatImpl(aStyle, double(aMicroseconds) / 1000.0, nullptr, aOut);
}

bqresult AppDateTimeFormatter::Format(const DateTimeStyleBag& aStyle, const KTExplodedTime& aTime,
                                      bqAString& aOut) {
  return FormatImpl(aStyle, double(KT_ImplodeTime(&aTime) / 1000), &aTime.params, aOut);
}

bqresult AppDateTimeFormatter::Format(const DateTimeComponentsBag& aComponents,
                                      const KTExplodedTime& aTime, DateTimeDocument* aDocument,
                                      bqAString& aOut) {
  Initialize();
  aOut.Truncate();
  bqString zone;
  TimeZoneForParameters(aTime.params, zone);
  // The pointer borrows from sFormatterLocale, which Initialize has just made sure is set. Nothing
  // below may clear the locale cache while it is in use.
  const char* locale = aDocument && aDocument->ShouldResistFingerprintingLocale()
                           ? "en-US"
                           : sFormatterLocale->get();
  ICUError error;
  std::unique_ptr<IntlPatternGenerator> generator = IntlPatternGenerator::Create(locale, &error);
  if (!generator) return BQ_ERROR_FAILURE;
  std::unique_ptr<IntlDateTimeFormat> format = IntlDateTimeFormat::CreateFromComponents(
      locale, aComponents, generator.get(), {zone.get(), zone.Length()}, &error);
  if (!format) return BQ_ERROR_FAILURE;
  aOut.SetLength(127);
  if (format->Format(double(KT_ImplodeTime(&aTime) / 1000), aOut).isErr()) {
    // The output was already stretched to 127 characters, so a failure must empty it again or the
    // caller would see filler.
    aOut.Truncate();
    return BQ_ERROR_FAILURE;
  }
  return BQ_OK;
}

bqresult AppDateTimeFormatter::FormatImpl(const DateTimeStyleBag& aStyle, double aMilliseconds,
                                          const KTTimeParameters* aParams, bqAString& aOut) {
  // With neither a date nor a time the result is an empty string and success, and no cache entry
  // is used up.
  if (!aStyle.mDate && !aStyle.mTime) {
    aOut.Truncate();
    return BQ_OK;
  }
  Initialize();
  // Styles are stored plus one so that 0 can mean "not set": a date style with enum value 0 and no
  // time gives "1:0". Time parameters add both offsets, as in "1:0:19800:0", which keeps fixed
  // zones apart from the default zone. The offsets stay separate, so 3600 and 0 differ from 0 and
  // 3600 although both produce the same zone text.
  bqCString key;
  key.AppendInt32(aStyle.mDate ? int32_t(*aStyle.mDate) + 1 : 0);
  key.AppendChar(':');
  key.AppendInt32(aStyle.mTime ? int32_t(*aStyle.mTime) + 1 : 0);
  if (aParams) {
    key.AppendChar(':');
    key.AppendInt32(aParams->gmtOffset);
    key.AppendChar(':');
    key.AppendInt32(aParams->dstOffset);
  }
  // A full cache is dropped as a whole instead of evicting one entry. The Contains test limits
  // this to new keys: with 15 entries held, a known key is still served, while a sixteenth starts
  // an empty cache.
  if (sFormatCache && sFormatCache->Count() >= kMaxCachedFormats && !sFormatCache->Contains(key)) {
    sFormatCache.reset();
  }
  if (!sFormatCache) sFormatCache = std::make_unique<FormatCache>(32);
  // This is a reference into the table, so nothing may insert into or reset the cache until the
  // function returns. If building fails, the entry stays null and the next call with the same key
  // tries again.
  std::unique_ptr<IntlDateTimeFormat>& format = sFormatCache->LookupOrInsert(key);
  if (!format) {
    OSLocalePreferences* os = OSLocalePreferences::GetInstance();
    if (!os) return BQ_ERROR_NOT_AVAILABLE;
    bqCString pattern;
    bqresult rv = os->GetDateTimePattern(ToOSStyle(aStyle.mDate), ToOSStyle(aStyle.mTime),
                                         *sFormatterLocale, pattern);
    if (BQ_FAILED(rv)) return rv;
    bqString wide;
    if (!AppendUtf8AsUtf16(wide, pattern.get(), pattern.Length(), 0)) return BQ_ERROR_OUT_OF_MEMORY;
    bqString zone;
    // Without parameters the zone stays empty, which stands for the default time zone.
    if (aParams) TimeZoneForParameters(*aParams, zone);
    ICUError error;
    format = IntlDateTimeFormat::CreateFromPattern(
        {sFormatterLocale->get(), sFormatterLocale->Length()}, {wide.get(), wide.Length()},
        {zone.get(), zone.Length()}, &error);
    if (!format) return BQ_ERROR_FAILURE;
  }
  aOut.SetLength(127);
  if (format->Format(aMilliseconds, aOut).isErr()) {
    aOut.Truncate();
    return BQ_ERROR_FAILURE;
  }
  return BQ_OK;
}

// The next Format reads the regional preferences again and builds its formats anew.
void AppDateTimeFormatter::ClearLocaleCache() {
  sFormatCache.reset();
  sFormatterLocale.reset();
}

uint32_t AppDateTimeFormatter::CachedFormatCountForTesting() {
  return sFormatCache ? sFormatCache->Count() : 0;
}

// The key must be spelled as FormatImpl builds it, for example "1:0" or "1:0:19800:0".
bool AppDateTimeFormatter::HasCachedFormatForTesting(const char* aKey) {
  return sFormatCache && sFormatCache->Contains(bqDependentCString(aKey));
}

// The locale is handed over here once. The compare and registration functions below only forward
// their arguments and take no locale of their own.
void InitAppLocaleCollation() {
  bqCString locale;
  (void)LocaleService::GetInstance()->GetAppLocaleAsBCP47(locale);  // always succeeds
  app_collator_init(&locale);
}

int AppLocaleCompareUtf8(const char* aLeft, size_t aLeftLength, const char* aRight,
                         size_t aRightLength) {
  return app_collator_compare_utf8(aLeft, aLeftLength, aRight, aRightLength);
}

int AppLocaleCompareUtf16(const char16_t* aLeft, size_t aLeftLength, const char16_t* aRight,
                          size_t aRightLength) {
  return app_collator_compare_utf16(aLeft, aLeftLength, aRight, aRightLength);
}

int RegisterAppLocaleCollations(sqlite3* aConnection) {
  return RegisterLocaleCollations(aConnection);
}

}  // namespace halvane::intl

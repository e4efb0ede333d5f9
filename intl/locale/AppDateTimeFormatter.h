// Dates and times for the user interface: formats an instant in the first regional-preference
// locale with the operating system's patterns, keeping at most 15 ICU formats in a cache that is
// dropped when the app locales change. Main thread only; nothing is locked.
#ifndef INTL_LOCALE_APPDATETIMEFORMATTER_H_
#define INTL_LOCALE_APPDATETIMEFORMATTER_H_

#include <stdint.h>

#include <optional>

#include "intl/components/DateTimeFormat.h"
#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"
#include "platform/wardlock3/kerntime.h"

struct sqlite3;

namespace halvane::intl {

// What the components form asks of a document (the DOM's side).
class DateTimeDocument {
 public:
  // Whether fingerprinting resistance covers the document's script locale.
  virtual bool ShouldResistFingerprintingLocale() = 0;

 protected:
  ~DateTimeDocument() = default;
};

// The style bag's hour-cycle entries are not used here.
class AppDateTimeFormatter {
 public:
  static constexpr uint32_t kMaxCachedFormats = 15;

  // An instant in microseconds since the epoch, in ICU's default time zone.
  static bqresult Format(const DateTimeStyleBag& aStyle, KTTime aMicroseconds, bqAString& aOut);
  // An exploded time, in the zone that its time parameters fix ("GMT+05:30"); the instant is
  // counted in whole milliseconds.
  static bqresult Format(const DateTimeStyleBag& aStyle, const KTExplodedTime& aTime,
                         bqAString& aOut);
  // The components in a pattern that ICU chooses for the formatter locale, or for "en-US" when
  // fingerprinting resistance covers the document's locale; nothing is cached.
  static bqresult Format(const DateTimeComponentsBag& aComponents, const KTExplodedTime& aTime,
                         DateTimeDocument* aDocument, bqAString& aOut);
  static bqresult Format(const DateTimeComponentsBag& aComponents, const KTExplodedTime& aTime,
                         bqAString& aOut) {
    return Format(aComponents, aTime, nullptr, aOut);
  }
  // Drops the cache and the locale (the app locales changed).
  static void ClearLocaleCache();
  // Layout shutdown: the same.
  static void Shutdown() { ClearLocaleCache(); }

  static uint32_t CachedFormatCountForTesting();
  static bool HasCachedFormatForTesting(const char* aKey);
  // "GMT", or "GMT+hh:mm" / "GMT-hh:mm" for the offsets' whole minutes.
  static void TimeZoneForParameters(const KTTimeParameters& aParams, bqAString& aZone);

 private:
  static bqresult FormatImpl(const DateTimeStyleBag& aStyle, double aMilliseconds,
                             const KTTimeParameters* aParams, bqAString& aOut);
};

// The app-locale collators: built once from the first app locale (layout start-up), compared
// through, and offered to SQLite connections as the "locale" collations.
void InitAppLocaleCollation();
int AppLocaleCompareUtf8(const char* aLeft, size_t aLeftLength, const char* aRight,
                         size_t aRightLength);
int AppLocaleCompareUtf16(const char16_t* aLeft, size_t aLeftLength, const char16_t* aRight,
                          size_t aRightLength);
// The four "locale" collations on an SQLite connection; an SQLite result code.
int RegisterAppLocaleCollations(sqlite3* aConnection);

}  // namespace halvane::intl

#endif  // INTL_LOCALE_APPDATETIMEFORMATTER_H_

// A date-time format over one ICU date format, made from a pattern: the thin owner that the
// application date-time formatter caches. Legacy zone names ("EST5EDT" ...) become their
// locations, the locale "und" is ICU's root, and formatted text has U+202F and U+2009 as plain
// spaces. One thread at a time.
#ifndef INTL_COMPONENTS_DATETIMEFORMAT_H_
#define INTL_COMPONENTS_DATETIMEFORMAT_H_

#include <memory>
#include <string_view>

#include "intl/components/ICUError.h"
#include "kelcom/strings/bqString.h"

#include <unicode/udat.h>

namespace halvane::intl {

class IntlDateTimeFormat {
 public:
  ~IntlDateTimeFormat();
  IntlDateTimeFormat(const IntlDateTimeFormat&) = delete;
  IntlDateTimeFormat& operator=(const IntlDateTimeFormat&) = delete;

  // aTimeZone empty: ICU's default zone.
  static std::unique_ptr<IntlDateTimeFormat> CreateFromPattern(std::string_view aLocale,
                                                               std::u16string_view aPattern,
                                                               std::u16string_view aTimeZone,
                                                               ICUError* aError);
  // Formats milliseconds since the epoch into aOut (grown when ICU asks for more).
  ICUResult Format(double aMilliseconds, bqAString& aOut) const;

 private:
  explicit IntlDateTimeFormat(UDateFormat* aFormat) : mFormat(aFormat) {}
  UDateFormat* mFormat;
};

// "CST6CDT", "EST5EDT", "MST7MDT" and "PST8PDT" as their locations; any other zone unchanged.
std::u16string_view ReplaceLegacyTimeZone(std::u16string_view aZone);

}  // namespace halvane::intl

#endif  // INTL_COMPONENTS_DATETIMEFORMAT_H_

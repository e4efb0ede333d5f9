// One ICU time zone with the offset and transition questions of date handling, and the
// process-wide zone operations: the default zone, the legacy POSIX-style names ("EST5EDT" ->
// "America/New_York"), the override every calendar and date format applies, the zone lists,
// the region check and the data versions. A TimeZone is used by one thread at a time; the
// default zone is process-wide (ICU locks it).
#ifndef INTL_COMPONENTS_TIMEZONE_H_
#define INTL_COMPONENTS_TIMEZONE_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/uenum.h>
#include <unicode/utypes.h>
#include <unicode/uregion.h>

#include "intl/components/ICUError.h"
#include "intl/components/Locale.h"

U_NAMESPACE_BEGIN
class TimeZone;
U_NAMESPACE_END

namespace halvane::intl {

class TimeZone {
 public:
  enum class LocalOption : uint8_t { Former = 0, Latter = 1 };

  ~TimeZone();
  // Without an identifier: ICU's default zone (a legacy default becomes its location). An
  // unknown identifier is InternalError.
  static std::unique_ptr<TimeZone> TryCreate(std::optional<std::string_view> aId, ICUError* aError);

  std::u16string Id() const;
  int32_t GetRawOffsetMs() const;
  ICUResult GetDSTOffsetMs(int64_t aUtcMs, int32_t* aOffset) const;
  ICUResult GetOffsetMs(int64_t aUtcMs, int32_t* aOffset) const;
  ICUResult GetUTCOffsetMs(int64_t aLocalMs, int32_t* aOffset) const;
  ICUResult GetUTCOffsetMs(int64_t aLocalMs, LocalOption aSkipped, LocalOption aRepeated,
                           int32_t* aOffset) const;
  // The zone's long display name for standard or daylight time in aLocale (a language tag).
  enum class DaylightSavings : bool { No, Yes };
  ICUResult GetDisplayName(const char* aLocale, DaylightSavings aDaylight,
                           std::u16string* aName) const;
  std::optional<int64_t> GetPreviousTransition(int64_t aUtcMs) const;
  std::optional<int64_t> GetNextTransition(int64_t aUtcMs) const;

  // True when ICU knows the zone and it became the default.
  static bool SetDefaultTimeZone(std::string_view aId);
  static void SetDefaultTimeZoneFromHostTimeZone();
  static std::string_view GetTZDataVersion();
  static std::string_view GetUnicodeVersion();
  // Owned enumerations of zone identifiers; close with uenum_close.
  static UEnumeration* GetAvailableTimeZones(ICUError* aError);
  static UEnumeration* GetAvailableTimeZones(const RegionSubtag& aRegion, ICUError* aError);

 private:
  explicit TimeZone(icu::TimeZone* aZone) : mZone(aZone) {}
  icu::TimeZone* mZone;
};

std::string_view ReplaceLegacyTimeZone(std::string_view aZone);
// The zone a calendar or date format is made with: the given one (legacy names replaced), or
// the replacement of a legacy default; none lets ICU use its default.
std::optional<std::u16string> ResolveTimeZoneOverride(std::optional<std::u16string_view> aZone);

struct RegionRecord {
  const URegion* mRegion;
  RegionSubtag mSubtag;
};
// None for a region code ICU does not know.
ICUResult TryCreateRegion(const RegionSubtag& aSubtag, std::optional<RegionRecord>* aRegion);
bool IsCanonicalTerritory(const RegionRecord& aRegion);

}  // namespace halvane::intl

#endif  // INTL_COMPONENTS_TIMEZONE_H_

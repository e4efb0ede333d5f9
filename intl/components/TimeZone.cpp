/*
 * Wraps an ICU time zone for offset, transition and name queries, and handles ICU's default zone,
 * zone lists and regions. Lookups by identifier go through CreateZone, which turns ICU's unknown
 * zone into null so that callers can report failure. Legacy names are swapped for locations when a
 * TimeZone is created and when an override is resolved, not when the default is set, so a legacy
 * default can stay in ICU and is replaced on reading. Offsets and times are in milliseconds, and
 * outputs passed by pointer are written only on success.
 */
#include "intl/components/TimeZone.h"

#include <unicode/basictz.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/uchar.h>

#include "intl/components/DateTimeFormat.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::intl {

namespace {

// Returns a zone the caller owns, or null. ICU answers an unrecognised identifier with its unknown
// zone instead of an error, so the comparison is what detects a bad name; it also rejects a
// default that is itself unknown.
icu::TimeZone* CreateZone(std::optional<std::string_view> aId) {
  icu::TimeZone* zone =
      aId ? icu::TimeZone::createTimeZone(icu::UnicodeString(aId->data(), int32_t(aId->size()),
                                                             US_INV))
          : icu::TimeZone::createDefault();
  if (zone && *zone == icu::TimeZone::getUnknown()) {
    delete zone;
    return nullptr;
  }
  return zone;
}

UTimeZoneLocalOption ToIcu(TimeZone::LocalOption aOption) {
  switch (aOption) {
    case TimeZone::LocalOption::Former: return UCAL_TZ_LOCAL_FORMER;
    case TimeZone::LocalOption::Latter: return UCAL_TZ_LOCAL_LATTER;
  }
  HLV_CRASH("Unexpected TimeZone::LocalOption");
}

}  // namespace

// Matches are exact and case-sensitive. The result views either a literal or the caller's own
// text, so an unreplaced name lives only as long as the argument's storage.
std::string_view ReplaceLegacyTimeZone(std::string_view aZone) {
  if (aZone == "CST6CDT") return "America/Chicago";
  if (aZone == "EST5EDT") return "America/New_York";
  if (aZone == "MST7MDT") return "America/Denver";
  if (aZone == "PST8PDT") return "America/Los_Angeles";
  return aZone;
}

TimeZone::~TimeZone() { delete mZone; }

std::unique_ptr<TimeZone> TimeZone::TryCreate(std::optional<std::string_view> aId,
                                              ICUError* aError) {
  if (aId) aId = ReplaceLegacyTimeZone(*aId);
  icu::TimeZone* zone = CreateZone(aId);
  if (!zone) {
    *aError = ICUError::InternalError;
    return nullptr;
  }
  // The default's name is known only once the zone exists, so the legacy check comes after
  // creation here. A default of "PST8PDT" is thrown away and made again as "America/Los_Angeles".
  if (!aId) {
    icu::UnicodeString id;
    zone->getID(id);
    std::u16string text(reinterpret_cast<const char16_t*>(id.getBuffer()), size_t(id.length()));
    std::u16string_view replaced = halvane::intl::ReplaceLegacyTimeZone(std::u16string_view(text));
    if (replaced != text) {
      // Copying unit by unit to char is enough because zone identifiers are ASCII.
      std::string narrow(replaced.begin(), replaced.end());
      icu::TimeZone* location = CreateZone(narrow);
      // The first zone is freed before the check, so neither the failing nor the succeeding path
      // leaks it.
      delete zone;
      if (!location) {
        *aError = ICUError::InternalError;
        return nullptr;
      }
      zone = location;
    }
  }
  // The new object takes the zone over and its destructor deletes it.
  return std::unique_ptr<TimeZone>(new TimeZone(zone));
}

std::u16string TimeZone::Id() const {
  icu::UnicodeString id;
  mZone->getID(id);
  return std::u16string(reinterpret_cast<const char16_t*>(id.getBuffer()), size_t(id.length()));
}

int32_t TimeZone::GetRawOffsetMs() const { return mZone->getRawOffset(); }

ICUResult TimeZone::GetDSTOffsetMs(int64_t aUtcMs, int32_t* aOffset) const {
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  // The false says that the time is UTC, not local. ICU reports the standard offset and the
  // daylight saving separately: for New York in July, raw is -18000000 and dst is 3600000, so this
  // method gives 3600000 and GetOffsetMs gives -14400000.
  mZone->getOffset(UDate(aUtcMs), false, raw, dst, status);
  if (U_FAILURE(status)) return ToICUError(status);
  *aOffset = dst;
  return ICUResult::Ok();
}

ICUResult TimeZone::GetOffsetMs(int64_t aUtcMs, int32_t* aOffset) const {
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  mZone->getOffset(UDate(aUtcMs), false, raw, dst, status);
  if (U_FAILURE(status)) return ToICUError(status);
  *aOffset = raw + dst;
  return ICUResult::Ok();
}

ICUResult TimeZone::GetDisplayName(const char* aLocale, DaylightSavings aDaylight,
                                   std::u16string* aName) const {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(aLocale, status);
  if (U_FAILURE(status)) return ToICUError(status);
  icu::UnicodeString name;
  mZone->getDisplayName(aDaylight == DaylightSavings::Yes, icu::TimeZone::LONG, locale, name);
  // ICU's getDisplayName takes no status, so a bogus string is the sign of failure checked here.
  if (name.isBogus()) return ICUError::InternalError;
  aName->assign(reinterpret_cast<const char16_t*>(name.getBuffer()), size_t(name.length()));
  return ICUResult::Ok();
}

// Former applies the offset in force before the transition, to skipped and repeated times alike.
// In New York, a skipped 02:30 in spring is read at -5 hours, which is 03:30 daylight time, and a
// repeated 01:30 in autumn is read at -4 hours, its first occurrence.
ICUResult TimeZone::GetUTCOffsetMs(int64_t aLocalMs, int32_t* aOffset) const {
  return GetUTCOffsetMs(aLocalMs, LocalOption::Former, LocalOption::Former, aOffset);
}

ICUResult TimeZone::GetUTCOffsetMs(int64_t aLocalMs, LocalOption aSkipped, LocalOption aRepeated,
                                   int32_t* aOffset) const {
  UTimeZoneLocalOption skipped = ToIcu(aSkipped);
  UTimeZoneLocalOption repeated = ToIcu(aRepeated);
  // Resolving local times and finding transitions are offered by BasicTimeZone, not by the
  // TimeZone base, so a zone of another kind gives an error here and no transition in the two
  // methods below.
  auto* basic = dynamic_cast<icu::BasicTimeZone*>(mZone);
  if (!basic) return ICUError::InternalError;
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  basic->getOffsetFromLocal(UDate(aLocalMs), skipped, repeated, raw, dst, status);
  if (U_FAILURE(status)) return ToICUError(status);
  *aOffset = raw + dst;
  return ICUResult::Ok();
}

std::optional<int64_t> TimeZone::GetPreviousTransition(int64_t aUtcMs) const {
  auto* basic = dynamic_cast<icu::BasicTimeZone*>(mZone);
  icu::TimeZoneTransition transition;
  // The false makes the search exclusive: a transition exactly at aUtcMs is not returned. Feeding
  // each result back in therefore steps to an earlier one instead of repeating it.
  if (!basic || !basic->getPreviousTransition(UDate(aUtcMs), false, transition)) {
    return std::nullopt;
  }
  return int64_t(transition.getTime());
}

std::optional<int64_t> TimeZone::GetNextTransition(int64_t aUtcMs) const {
  auto* basic = dynamic_cast<icu::BasicTimeZone*>(mZone);
  icu::TimeZoneTransition transition;
  if (!basic || !basic->getNextTransition(UDate(aUtcMs), false, transition)) return std::nullopt;
  return int64_t(transition.getTime());
}

bool TimeZone::SetDefaultTimeZone(std::string_view aId) {
  icu::TimeZone* zone = CreateZone(aId);
  if (!zone) return false;
  // ICU takes ownership of the zone, so it must not be deleted here.
  icu::TimeZone::adoptDefault(zone);
  return true;
}

void TimeZone::SetDefaultTimeZoneFromHostTimeZone() {
  // When detection yields null the current default stays. Otherwise ICU owns the detected zone.
  if (icu::TimeZone* host = icu::TimeZone::detectHostTimeZone()) icu::TimeZone::adoptDefault(host);
}

std::string_view TimeZone::GetTZDataVersion() {
  UErrorCode status = U_ZERO_ERROR;
  const char* version = ucal_getTZDataVersion(&status);
  return U_SUCCESS(status) && version ? std::string_view(version) : std::string_view();
}

// The Unicode version of the linked ICU's data.
std::string_view TimeZone::GetUnicodeVersion() { return U_UNICODE_VERSION; }

UEnumeration* TimeZone::GetAvailableTimeZones(ICUError* aError) {
  UErrorCode status = U_ZERO_ERROR;
  UEnumeration* zones = ucal_openTimeZones(&status);
  if (U_FAILURE(status)) {
    *aError = ToICUError(status);
    return nullptr;
  }
  return zones;
}

UEnumeration* TimeZone::GetAvailableTimeZones(const RegionSubtag& aRegion, ICUError* aError) {
  // The copy supplies the terminating null that ICU's C string parameter needs and a view does not
  // promise.
  std::string region(aRegion.View());
  UErrorCode status = U_ZERO_ERROR;
  // Only canonical zones of the region are listed, and the null raw offset means no filtering by
  // offset.
  UEnumeration* zones =
      ucal_openTimeZoneIDEnumeration(UCAL_ZONE_TYPE_CANONICAL, region.c_str(), nullptr, &status);
  if (U_FAILURE(status)) {
    *aError = ToICUError(status);
    return nullptr;
  }
  return zones;
}

std::optional<std::u16string> ResolveTimeZoneOverride(std::optional<std::u16string_view> aZone) {
  if (aZone) return std::u16string(halvane::intl::ReplaceLegacyTimeZone(*aZone));
  UChar inlineBuffer[32];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = ucal_getDefaultTimeZone(inlineBuffer, 32, &status);
  std::u16string id;
  // An identifier longer than 32 units makes ICU report the length it needs. The status must be
  // cleared before the second call, since ICU functions do nothing when entered with a failure.
  // The extra unit holds the terminator and is trimmed afterwards. Exactly 32 units fit without a
  // terminator, which is only a warning, so the other branch copies them by length.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    id.assign(size_t(length) + 1, u'\0');
    length = ucal_getDefaultTimeZone(reinterpret_cast<UChar*>(id.data()), length + 1, &status);
    id.resize(size_t(length));
  } else {
    id.assign(reinterpret_cast<const char16_t*>(inlineBuffer), size_t(length));
  }
  if (U_FAILURE(status)) return std::nullopt;
  std::u16string_view replaced = halvane::intl::ReplaceLegacyTimeZone(std::u16string_view(id));
  // An unchanged default gives none: "America/New_York" needs no override, while "EST5EDT" yields
  // "America/New_York".
  if (replaced == id) return std::nullopt;
  return std::u16string(replaced);
}

ICUResult TryCreateRegion(const RegionSubtag& aSubtag, std::optional<RegionRecord>* aRegion) {
  std::string code(aSubtag.View());
  UErrorCode status = U_ZERO_ERROR;
  const URegion* region = uregion_getRegionFromCode(code.c_str(), &status);
  // ICU reports an unknown code as an illegal argument. That is an answer, not a failure, so the
  // region is emptied and the call succeeds.
  if (status == U_ILLEGAL_ARGUMENT_ERROR) {
    aRegion->reset();
    return ICUResult::Ok();
  }
  if (U_FAILURE(status)) return ToICUError(status);
  *aRegion = RegionRecord{region, aSubtag};
  return ICUResult::Ok();
}

bool IsCanonicalTerritory(const RegionRecord& aRegion) {
  if (uregion_getType(aRegion.mRegion) != URGN_TERRITORY) return false;
  const char* code = uregion_getRegionCode(aRegion.mRegion);
  // ICU can resolve an alias to another region, such as BU to MM. Comparing the region's own code
  // with the subtag rejects such aliases.
  return aRegion.mSubtag.View() == (code ? std::string_view(code) : std::string_view());
}

}  // namespace halvane::intl

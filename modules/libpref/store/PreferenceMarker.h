// The payload of the "Preference" profiler marker type that every read ("Preference Read") and
// change ("Preference Write") of a preference leaves while the profiler collects markers, and the
// texts that a profile shows for its kind and type. The marker entry itself (buffer encoding,
// JSON form, schema) belongs to the profiler's marker code; the store hands payloads to it
// through PrefsProfilerHooks.
#ifndef MODULES_LIBPREF_STORE_PREFERENCEMARKER_H_
#define MODULES_LIBPREF_STORE_PREFERENCEMARKER_H_

#include <stdint.h>

#include <optional>

#include "kelcom/strings/bqTSubstring.h"
#include "modules/libpref/parser/PrefValue.h"

// Every preference marker is recorded in this profiler category pair.
constexpr uint32_t kPreferenceMarkerCategoryPair = 2;

// Borrowed views: valid during the call that records the marker.
struct PreferenceMarker {
  const char* mPrefName;
  // Absent for reads straight from the shared preference map.
  std::optional<PrefValueKind> mPrefKind;
  // The preference's own type (for reads, not the type asked for); a byte, so that a damaged
  // entry can show as "Unknown".
  uint8_t mPrefType;
  const bqACString& mPrefValue;
};

// "Shared" when absent, "Default" for 0, "User" otherwise.
const char* PreferenceMarkerKindText(std::optional<PrefValueKind> aKind);
// "None", "String", "Int", "Bool", or "Unknown" for any other byte.
const char* PreferenceMarkerTypeText(uint8_t aType);

#endif  // MODULES_LIBPREF_STORE_PREFERENCEMARKER_H_

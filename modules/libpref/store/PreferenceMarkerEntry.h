// The "Preference" marker type as an entry of the profiler's chunked buffer: its payload
// encoding, its JSON form and display schema, its one-time type tag, and the recording of one
// marker into a buffer. The profiler's marker hook of the store records through it.
#ifndef MODULES_LIBPREF_STORE_PREFERENCEMARKERENTRY_H_
#define MODULES_LIBPREF_STORE_PREFERENCEMARKERENTRY_H_

#include "modules/libpref/store/PreferenceMarker.h"
#include "tools/profiler/core/MarkerEntry.h"

struct PreferenceMarkerType {
  static const char* MarkerTypeName() { return "Preference"; }
  static halvane::baseprofiler::MarkerSchema MarkerTypeDisplay();
  static void StreamJSONMarkerData(halvane::baseprofiler::ProfileBufferEntryReader& aReader,
                                   halvane::baseprofiler::SpliceableJSONWriter& aWriter);
  static uint8_t TypeTag();

  // Name, kind ('M' and the kind byte, or 'm' when absent), type byte, value.
  struct Payload {
    halvane::baseprofiler::ProfilerStringView mPrefName;
    std::optional<PrefValueKind> mPrefKind;
    uint8_t mPrefType;
    halvane::baseprofiler::ProfilerStringView mPrefValue;
    size_t Bytes() const;
    void Write(halvane::baseprofiler::ChunkedEntryWriter& aWriter) const;
  };
};

// Records one "Preference" marker into aBuffer; a null index when nothing was stored.
halvane::baseprofiler::ProfileBufferBlockIndex AddPreferenceMarkerToBuffer(
    halvane::baseprofiler::ProfileChunkedBuffer& aBuffer, const char* aMarkerName,
    uint32_t aCategoryPair, const halvane::baseprofiler::MarkerOptions& aOptions,
    const PreferenceMarker& aMarker);

#endif  // MODULES_LIBPREF_STORE_PREFERENCEMARKERENTRY_H_

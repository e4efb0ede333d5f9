// The preference store's seams to neighbours that are not part of it: the profiler (whether the
// calling thread records markers, and the "Preference" marker entry) and telemetry (the event
// of a withheld preference read in a content process, and the string metric of the first parse
// error). Each is reached through its getter, installed by the neighbour once it exists, and
// swapped in tests with ScopedPrefsHooks. Process type and shutdown phase come from the
// existing services and lifecycle seams.
#ifndef MODULES_LIBPREF_STORE_PREFSHOOKS_H_
#define MODULES_LIBPREF_STORE_PREFSHOOKS_H_

#include <stdint.h>

#include "modules/libpref/store/PreferenceMarker.h"

// The event metric "security.prefUsageContentProcess" (one extra key, "value").
constexpr uint32_t kPrefUsageContentProcessMetricId = 602;
constexpr char kPrefUsageContentProcessMetric[] = "security.prefUsageContentProcess";

struct PrefsProfilerHooks {
  // Whether the profiler collects markers on the calling thread. Without a profiler: false.
  bool (*threadRecordsMarkers)();
  // Records one marker of the "Preference" type on the calling thread.
  void (*addPreferenceMarker)(const char* aMarkerName, uint32_t aCategoryPair,
                              const PreferenceMarker& aPayload);
};

struct PrefsTelemetryHooks {
  // Records one event of an event metric whose only extra key is "value" (aValue null: absent).
  void (*recordEvent)(uint32_t aMetricId, const char* aMetricName, const char* aValue);
  // Sets the string metric of the first preference parse error in the process.
  void (*setFirstParseError)(const char* aText);
  // Sets a boolean metric (kPrefsFileWasInvalidMetric).
  void (*setBooleanMetric)(const char* aName, bool aValue);
};

// Set when the profile's preference file did not parse.
constexpr char kPrefsFileWasInvalidMetric[] = "preferences.prefs_file_was_invalid";

PrefsProfilerHooks DefaultPrefsProfilerHooks();
const PrefsProfilerHooks& GetPrefsProfilerHooks();
void SetPrefsProfilerHooks(const PrefsProfilerHooks& aHooks);

// The default keeps what is recorded in memory (RecordedPrefTelemetry) until a telemetry
// subsystem installs its own hooks and takes it over.
PrefsTelemetryHooks DefaultPrefsTelemetryHooks();
const PrefsTelemetryHooks& GetPrefsTelemetryHooks();
void SetPrefsTelemetryHooks(const PrefsTelemetryHooks& aHooks);

struct RecordedPrefEvent {
  uint32_t mMetricId;
  const char* mMetricName;
  char* mValue;  // owned heap copy, or null
};
// What the default telemetry hooks kept: at most kMaxRecordedPrefEvents events (later ones are
// counted as dropped) and the first parse error.
constexpr uint32_t kMaxRecordedPrefEvents = 256;
struct RecordedPrefTelemetry {
  RecordedPrefEvent mEvents[kMaxRecordedPrefEvents];
  uint32_t mEventCount;
  uint32_t mDroppedEvents;
  char* mFirstParseError;  // owned heap copy, or null
  bool mPrefsFileWasInvalid;
};
const RecordedPrefTelemetry& GetRecordedPrefTelemetry();
// Frees what the default hooks kept.
void ClearRecordedPrefTelemetry();

// Installs aProfiler and aTelemetry for its lifetime, then puts back what was there.
class ScopedPrefsHooks {
 public:
  ScopedPrefsHooks(const PrefsProfilerHooks& aProfiler, const PrefsTelemetryHooks& aTelemetry);
  ~ScopedPrefsHooks();
  ScopedPrefsHooks(const ScopedPrefsHooks&) = delete;
  ScopedPrefsHooks& operator=(const ScopedPrefsHooks&) = delete;

 private:
  PrefsProfilerHooks mOldProfiler;
  PrefsTelemetryHooks mOldTelemetry;
};

#endif  // MODULES_LIBPREF_STORE_PREFSHOOKS_H_

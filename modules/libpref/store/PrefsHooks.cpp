/*
 * Keeps one installed table of profiler hooks and one of telemetry hooks, and supplies the
 * defaults that stand there until a neighbour installs its own. The default profiler hooks record
 * nothing, while the default telemetry hooks write into a single in-process record that can be
 * read back and cleared. The getters return references to the installed tables, so a later install
 * also shows through a reference obtained earlier.
 */
#include "modules/libpref/store/PrefsHooks.h"

#include <stdlib.h>
#include <string.h>

#include "platform/hlvglue/HlvMemory.h"

const char* PreferenceMarkerKindText(std::optional<PrefValueKind> aKind) {
  // An empty kind is a valid input with its own label, so it must be tested before aKind is
  // dereferenced.
  if (!aKind) {
    return "Shared";
  }
  return *aKind == PrefValueKind::Default ? "Default" : "User";
}

const char* PreferenceMarkerTypeText(uint8_t aType) {
  switch (aType) {
    case 0:
      return "None";
    case 1:
      return "String";
    case 2:
      return "Int";
    case 3:
      return "Bool";
    default:
      return "Unknown";
  }
}

namespace {

bool NoProfiler() { return false; }

void DropMarker(const char*, uint32_t, const PreferenceMarker&) {}

RecordedPrefTelemetry& Recorded() {
  static RecordedPrefTelemetry sRecorded{};
  return sRecorded;
}

void KeepEvent(uint32_t aMetricId, const char* aMetricName, const char* aValue) {
  RecordedPrefTelemetry& recorded = Recorded();
  // The array is never overrun: with 256 events kept, the 257th only raises the dropped count.
  if (recorded.mEventCount == kMaxRecordedPrefEvents) {
    ++recorded.mDroppedEvents;
    return;
  }
  // The value is copied because the record outlives the call, but the metric name is kept as a
  // bare pointer and must stay valid as long as the record. A null value stays null, meaning the
  // event had none.
  recorded.mEvents[recorded.mEventCount++] = {aMetricId, aMetricName,
                                              aValue ? hlv_xstrdup(aValue) : nullptr};
}

void KeepBooleanMetric(const char* aName, bool aValue) {
  // Any other metric name is ignored, since the record has a field for this one only.
  if (strcmp(aName, kPrefsFileWasInvalidMetric) == 0) {
    Recorded().mPrefsFileWasInvalid = aValue;
  }
}

void KeepFirstParseError(const char* aText) {
  RecordedPrefTelemetry& recorded = Recorded();
  free(recorded.mFirstParseError);
  recorded.mFirstParseError = hlv_xstrdup(aText);
}

PrefsProfilerHooks& InstalledProfilerHooks() {
  static PrefsProfilerHooks sHooks = DefaultPrefsProfilerHooks();
  return sHooks;
}

PrefsTelemetryHooks& InstalledTelemetryHooks() {
  static PrefsTelemetryHooks sHooks = DefaultPrefsTelemetryHooks();
  return sHooks;
}

}  // namespace

PrefsProfilerHooks DefaultPrefsProfilerHooks() {
  return {.threadRecordsMarkers = NoProfiler, .addPreferenceMarker = DropMarker};
}
const PrefsProfilerHooks& GetPrefsProfilerHooks() { return InstalledProfilerHooks(); }
void SetPrefsProfilerHooks(const PrefsProfilerHooks& aHooks) { InstalledProfilerHooks() = aHooks; }

PrefsTelemetryHooks DefaultPrefsTelemetryHooks() {
  return {.recordEvent = KeepEvent,
          .setFirstParseError = KeepFirstParseError,
          .setBooleanMetric = KeepBooleanMetric};
}
const PrefsTelemetryHooks& GetPrefsTelemetryHooks() { return InstalledTelemetryHooks(); }
void SetPrefsTelemetryHooks(const PrefsTelemetryHooks& aHooks) {
  InstalledTelemetryHooks() = aHooks;
}

const RecordedPrefTelemetry& GetRecordedPrefTelemetry() { return Recorded(); }

void ClearRecordedPrefTelemetry() {
  RecordedPrefTelemetry& recorded = Recorded();
  // The owned strings must be freed before the record is overwritten, because the assignment drops
  // the pointers. Slots from mEventCount onwards were never filled.
  for (uint32_t i = 0; i < recorded.mEventCount; ++i) {
    free(recorded.mEvents[i].mValue);
  }
  free(recorded.mFirstParseError);
  recorded = RecordedPrefTelemetry{};
}

ScopedPrefsHooks::ScopedPrefsHooks(const PrefsProfilerHooks& aProfiler,
                                   const PrefsTelemetryHooks& aTelemetry)
    : mOldProfiler(GetPrefsProfilerHooks()), mOldTelemetry(GetPrefsTelemetryHooks()) {
  // The old tables are already copied by value in the initializer list. Keeping the getters'
  // references instead would make the destructor restore the new hooks over themselves.
  SetPrefsProfilerHooks(aProfiler);
  SetPrefsTelemetryHooks(aTelemetry);
}

ScopedPrefsHooks::~ScopedPrefsHooks() {
  SetPrefsProfilerHooks(mOldProfiler);
  SetPrefsTelemetryHooks(mOldTelemetry);
}

/*
 * Keeps the telemetry and profiler hook tables behind their getters and setters; a telemetry table
 * is stored as given, null slots included, while a profiler table has its null slots filled so
 * that callers need no null test.
 */
#include "kelcom/cycle-collector/CycleCollectorSeams.h"

namespace halvane::cyclecollector {

namespace {

const std::atomic<uint32_t> sInactiveProfiler{0};
TimeStamp DefaultNow() { return TimeStamp::Now(); }
void DropMarker(const MarkerRecord&) {}

ProfilerHooks WithDefaults(const ProfilerHooks& aHooks) {
  ProfilerHooks hooks = aHooks;
  if (!hooks.stateWord) {
    hooks.stateWord = &sInactiveProfiler;
  }
  if (!hooks.now) {
    hooks.now = DefaultNow;
  }
  if (!hooks.addMarker) {
    hooks.addMarker = DropMarker;
  }
  return hooks;
}

// Installed during start-up or by a test before collector threads run; read on every thread.
TelemetryHooks sTelemetry;
// Filled during static initialization, so the getter hands out working slots before any setter
// call.
ProfilerHooks sProfiler = WithDefaults({});

}  // namespace

const TelemetryHooks& GetTelemetryHooks() { return sTelemetry; }
void SetTelemetryHooks(const TelemetryHooks& aHooks) { sTelemetry = aHooks; }

const ProfilerHooks& GetProfilerHooks() { return sProfiler; }
void SetProfilerHooks(const ProfilerHooks& aHooks) { sProfiler = WithDefaults(aHooks); }

}  // namespace halvane::cyclecollector

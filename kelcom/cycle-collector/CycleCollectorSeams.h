// The collector's seams to neighbours that do not exist yet: telemetry (samples of collections
// and slices) and the sampling profiler (its state word, its clock and the marker recording).
// Each is one table of named slots with working defaults, reached through one getter and
// replaced as a whole; tests swap a table with the scoped guards below.
#ifndef KELCOM_CYCLE_COLLECTOR_CYCLECOLLECTORSEAMS_H_
#define KELCOM_CYCLE_COLLECTOR_CYCLECOLLECTORSEAMS_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "platform/hlvglue/TimeStamp.h"

namespace halvane::cyclecollector {

// Telemetry. Until telemetry exists the samples are dropped; nothing reads them back.
struct TelemetryHooks {
  // One count under the label aLabel of a boolean-labelled counter.
  void (*accumulateLabeledBoolean)(const char* aMetric, bool aLabel) = nullptr;
  // One sample of a timing distribution, in ticks.
  void (*accumulateTiming)(const char* aMetric, int64_t aTicks) = nullptr;
  // One sample of a custom distribution.
  void (*accumulateCustom)(const char* aMetric, uint64_t aSample) = nullptr;
};

// Null slots are dropped samples.
const TelemetryHooks& GetTelemetryHooks();
void SetTelemetryHooks(const TelemetryHooks& aHooks);

// The profiler's state word: kActive while it records, plus its feature bits.
struct ProfilerState {
  static constexpr uint32_t kActive = 0x80000000u;
  // The two tracing features that make interval markers record even without kActive.
  static constexpr uint32_t kTracingFeatures = 0x00000003u;
  // The feature that flow markers need besides kActive.
  static constexpr uint32_t kFlowFeature = 0x08000000u;
};

enum class MarkerPhase : uint8_t { Instant = 0, Interval = 1, IntervalStart = 2, IntervalEnd = 3 };

// The category pair of collection markers (GC and CC).
constexpr uint32_t kGCCCCategoryPair = 25;

// One marker as the collector hands it to the profiler. mTypeTag is the tag its type got from
// TagForMarkerTypeFunctions (0: a marker without payload); mPayload points to the type's payload
// struct (CCMarkers.h) and lives only for the call.
struct MarkerRecord {
  const char* mName = "";
  uint32_t mCategoryPair = 0;
  MarkerPhase mPhase = MarkerPhase::Instant;
  TimeStamp mStart;
  TimeStamp mEnd;
  bool mHasInnerWindowId = false;
  uint64_t mInnerWindowId = 0;
  bool mHasFlowId = false;
  uint64_t mFlowId = 0;
  uint8_t mTypeTag = 0;
  const void* mPayload = nullptr;
};

struct ProfilerHooks {
  // Read once per guard half; the default word says inactive.
  const std::atomic<uint32_t>* stateWord = nullptr;
  TimeStamp (*now)() = nullptr;
  // Writes the marker into the current thread's profile buffer. Called only while the state word
  // says the profiler records; the default drops the marker.
  void (*addMarker)(const MarkerRecord& aMarker) = nullptr;
};

// Null slots take the defaults (an always-inactive word, TimeStamp::Now, dropping markers).
const ProfilerHooks& GetProfilerHooks();
void SetProfilerHooks(const ProfilerHooks& aHooks);

// One read of the state word.
inline uint32_t ProfilerStateWord() {
  return GetProfilerHooks().stateWord->load(std::memory_order_relaxed);
}
inline bool ProfilerIsActive() { return ProfilerStateWord() & ProfilerState::kActive; }
// Active, or one of the tracing features on.
inline bool ProfilerIsRecording() {
  return ProfilerStateWord() & (ProfilerState::kActive | ProfilerState::kTracingFeatures);
}

class AutoTelemetryHooks {
 public:
  explicit AutoTelemetryHooks(const TelemetryHooks& aHooks) : mSaved(GetTelemetryHooks()) {
    SetTelemetryHooks(aHooks);
  }
  ~AutoTelemetryHooks() { SetTelemetryHooks(mSaved); }
  AutoTelemetryHooks(const AutoTelemetryHooks&) = delete;
  AutoTelemetryHooks& operator=(const AutoTelemetryHooks&) = delete;

 private:
  TelemetryHooks mSaved;
};

class AutoProfilerHooks {
 public:
  explicit AutoProfilerHooks(const ProfilerHooks& aHooks) : mSaved(GetProfilerHooks()) {
    SetProfilerHooks(aHooks);
  }
  ~AutoProfilerHooks() { SetProfilerHooks(mSaved); }
  AutoProfilerHooks(const AutoProfilerHooks&) = delete;
  AutoProfilerHooks& operator=(const AutoProfilerHooks&) = delete;

 private:
  ProfilerHooks mSaved;
};

}  // namespace halvane::cyclecollector

#endif  // KELCOM_CYCLE_COLLECTOR_CYCLECOLLECTORSEAMS_H_

// Profiler markers of collections: the tracing-interval guards that put named intervals on a
// thread's timeline, and the five marker types of garbage and cycle collections ("GCMajor",
// "GCSlice", "GCMinor", "CCSlice", "CC") with their schemas and payloads. Markers go to the
// profiler through ProfilerHooks (CycleCollectorSeams.h); while the profiler's state word says
// inactive, a guard costs one load of that word and reads no clock.
#ifndef KELCOM_CYCLE_COLLECTOR_CCMARKERS_H_
#define KELCOM_CYCLE_COLLECTOR_CCMARKERS_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>

#include "kelcom/cycle-collector/CycleCollectorSeams.h"
#include "platform/hlvglue/TimeStamp.h"

namespace halvane {

// Marks the start of an interval when constructed and its end when destroyed; each half is
// recorded only when the profiler records at that moment.
class TracingIntervalGuard {
 public:
  TracingIntervalGuard(const char* aName, uint32_t aCategoryPair,
                       std::optional<uint64_t> aInnerWindowId = std::nullopt);
  ~TracingIntervalGuard();
  TracingIntervalGuard(const TracingIntervalGuard&) = delete;
  TracingIntervalGuard& operator=(const TracingIntervalGuard&) = delete;

 private:
  void Add(cyclecollector::MarkerPhase aPhase);

  const char* mName;
  uint32_t mCategoryPair;
  std::optional<uint64_t> mInnerWindowId;
};

// One interval marker carrying a flow identifier, recorded at destruction while the profiler is
// active with its flow feature. A start missed (feature turned on in between) gives an
// interval-end marker only.
class FlowIntervalGuard {
 public:
  FlowIntervalGuard(const char* aName, uint32_t aCategoryPair, uint64_t aFlowId);
  ~FlowIntervalGuard();
  FlowIntervalGuard(const FlowIntervalGuard&) = delete;
  FlowIntervalGuard& operator=(const FlowIntervalGuard&) = delete;

  // An object's flow identifier: its address XOR the process identifier.
  static uint64_t FlowIdFor(const void* aObject);

 private:
  const char* mName;
  uint32_t mCategoryPair;
  uint64_t mFlowId;
  TimeStamp mStart;
};

namespace cyclecollector {

// Schema vocabulary of the profiler's marker schemas.
enum class MarkerLocation : uint8_t { MarkerChart = 0, MarkerTable = 1, TimelineMemory = 3 };
enum class MarkerFormat : uint8_t { String = 3, Duration = 5, Integer = 13 };

struct MarkerSchemaRow {
  const char* mKey;
  const char* mLabel;
  MarkerFormat mFormat;
  bool mSearchable;
};

struct MarkerTypeDescription {
  const char* mName;
  const char* mDescription;
  const MarkerSchemaRow* mRows;
  size_t mRowCount;
  // Chart, tooltip and table label; null when the type has none.
  const char* mLabel;
};

enum class MarkerType : uint8_t { GCMajor, GCSlice, GCMinor, CCSlice, CC };
constexpr size_t kMarkerTypeCount = 5;
// All five schemas show in the marker chart, the marker table and the memory timeline.
constexpr MarkerLocation kMarkerLocations[] = {
    MarkerLocation::MarkerChart, MarkerLocation::MarkerTable, MarkerLocation::TimelineMemory};

const MarkerTypeDescription& DescriptionOf(MarkerType aType);
// The type's tag, registered with the support library the first time it is asked for.
uint8_t TagOf(MarkerType aType);

// Payloads, fields in stored order.
struct GCTimingsPayload {
  const char* mTimingJSON;  // the engine's JSON text; empty streams as null
};
struct CCSlicePayload {
  bool mIdle;
};
struct CCIntervalPayload {
  bool mIsStart = false;
  const char* mReason = "";
  uint32_t mForgetSkippable = 0;
  uint32_t mSuspected = 0;
  uint32_t mRemovedPurples = 0;
  bool mForcedGC = false;
  bool mMergedZones = false;
  bool mAnyManual = false;
  uint32_t mVisitedRefCounted = 0;
  uint32_t mVisitedGCed = 0;
  uint32_t mFreedRefCounted = 0;
  uint32_t mFreedGCed = 0;
  uint32_t mFreedJSZones = 0;
  uint32_t mNumSlices = 1;
  int64_t mMaxSliceTime = 0;  // ticks
};

// Recorders; each records only while the profiler records.
void AddSliceMarker(const char* aName, TimeStamp aStart, TimeStamp aEnd, bool aIdle);
void AddCCIntervalMarker(MarkerPhase aPhase, TimeStamp aTime, const CCIntervalPayload& aPayload);
void AddGCMarker(MarkerType aType, TimeStamp aStart, TimeStamp aEnd, const char* aTimingJSON);

}  // namespace cyclecollector
}  // namespace halvane

#endif  // KELCOM_CYCLE_COLLECTOR_CCMARKERS_H_

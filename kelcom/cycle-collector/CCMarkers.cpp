/*
 * Reports timed intervals, garbage collections and cycle collections to the profiler as markers.
 * Two scope guards mark their own lifetime, while the Add functions take times measured by the
 * caller and attach a typed payload. Each path first checks the profiler state, then fills a
 * MarkerRecord and passes it to the addMarker hook. Typed markers also need a tag, which TagOf
 * obtains on first use and caches for the whole process.
 */
#include "kelcom/cycle-collector/CCMarkers.h"

#include <atomic>

#include "platform/hlvglue/BaseProfiler.h"
#include "platform/hlvglue/RandomNum.h"

namespace halvane {

using cyclecollector::GetProfilerHooks;
using cyclecollector::MarkerPhase;
using cyclecollector::MarkerRecord;
using cyclecollector::ProfilerState;

// The interval is sent as two separate markers, one here and one from the destructor, and each
// checks the profiler for itself. If recording starts in between, only the end marker is sent.
TracingIntervalGuard::TracingIntervalGuard(const char* aName, uint32_t aCategoryPair,
                                           std::optional<uint64_t> aInnerWindowId)
    : mName(aName), mCategoryPair(aCategoryPair), mInnerWindowId(aInnerWindowId) {
  Add(MarkerPhase::IntervalStart);
}

TracingIntervalGuard::~TracingIntervalGuard() { Add(MarkerPhase::IntervalEnd); }

void TracingIntervalGuard::Add(MarkerPhase aPhase) {
  if (!cyclecollector::ProfilerIsRecording()) {
    return;
  }
  const cyclecollector::ProfilerHooks& hooks = GetProfilerHooks();
  MarkerRecord marker;
  marker.mName = mName ? mName : "";
  marker.mCategoryPair = mCategoryPair;
  marker.mPhase = aPhase;
  const TimeStamp now = hooks.now();
  (aPhase == MarkerPhase::IntervalStart ? marker.mStart : marker.mEnd) = now;
  // Zero is a legal value of the optional, so its presence travels in a flag of its own.
  if (mInnerWindowId) {
    marker.mHasInnerWindowId = true;
    marker.mInnerWindowId = *mInnerWindowId;
  }
  hooks.addMarker(marker);
}

namespace {
bool FlowMarkersWanted() {
  // The word is read once, so both bits come from the same moment even if another thread changes
  // the state.
  const uint32_t state = cyclecollector::ProfilerStateWord();
  return (state & ProfilerState::kActive) && (state & ProfilerState::kFlowFeature);
}
}  // namespace

// Sends nothing yet; it only notes the start time. mStart stays null when flow markers are off,
// and the destructor relies on that.
FlowIntervalGuard::FlowIntervalGuard(const char* aName, uint32_t aCategoryPair, uint64_t aFlowId)
    : mName(aName), mCategoryPair(aCategoryPair), mFlowId(aFlowId) {
  if (FlowMarkersWanted()) {
    mStart = GetProfilerHooks().now();
  }
}

FlowIntervalGuard::~FlowIntervalGuard() {
  // Checked again because the state may have changed since construction. If flow markers were
  // switched off meanwhile, the interval is dropped altogether.
  if (!FlowMarkersWanted()) {
    return;
  }
  const cyclecollector::ProfilerHooks& hooks = GetProfilerHooks();
  MarkerRecord marker;
  marker.mName = mName ? mName : "";
  marker.mCategoryPair = mCategoryPair;
  marker.mEnd = hooks.now();
  marker.mStart = mStart;
  // A null start means that flow markers came on during the scope, so only the end is known. With
  // a start, one marker covers the whole interval.
  marker.mPhase = mStart.IsNull() ? MarkerPhase::IntervalEnd : MarkerPhase::Interval;
  marker.mHasFlowId = true;
  marker.mFlowId = mFlowId;
  hooks.addMarker(marker);
}

// The same object keeps its id within a process, while equal addresses in processes with different
// gProcessUUID values get different ids. For example, 0x1000 with a gProcessUUID of 0x00ff gives
// 0x10ff.
uint64_t FlowIntervalGuard::FlowIdFor(const void* aObject) {
  return uint64_t(reinterpret_cast<uintptr_t>(aObject)) ^ gProcessUUID;
}

namespace cyclecollector {

namespace {

constexpr MarkerSchemaRow kGCMajorRows[] = {
    {"timings", "GC timings", MarkerFormat::String, true}};
constexpr MarkerSchemaRow kGCMinorRows[] = {
    {"nursery", "Nursery timings", MarkerFormat::String, true}};
// The key "idle" is also used by the CCSlice label in kTypes, as {marker.data.idle}; rename both
// together.
constexpr MarkerSchemaRow kCCSliceRows[] = {{"idle", "Idle", MarkerFormat::Integer, false}};
constexpr MarkerSchemaRow kCCRows[] = {
    {"mReason", "Reason", MarkerFormat::String, false},
    {"mMaxSliceTime", "Max Slice Time", MarkerFormat::Duration, false},
    {"mSuspected", "Suspected Objects", MarkerFormat::Integer, false},
    {"mSlices", "Number of Slices", MarkerFormat::Integer, false},
    {"mAnyManual", "Manually Triggered", MarkerFormat::Integer, false},
    {"mForcedGC", "GC Forced", MarkerFormat::Integer, false},
    {"mMergedZones", "Zones Merged", MarkerFormat::Integer, false},
    {"mForgetSkippable", "Forget Skippables", MarkerFormat::Integer, false},
    {"mVisitedRefCounted", "Refcounted Objects Visited", MarkerFormat::Integer, false},
    {"mVisitedGCed", "GC Objects Visited", MarkerFormat::Integer, false},
    {"mFreedRefCounted", "Refcounted Objects Freed", MarkerFormat::Integer, false},
    {"mFreedGCed", "GC Objects Freed", MarkerFormat::Integer, false},
    {"mFreedJSZones", "JS Zones Freed", MarkerFormat::Integer, false},
    {"mRemovedPurples", "Objects Removed From Purple Buffer", MarkerFormat::Integer, false},
};

// Takes the array by reference so that its length is part of the type; a plain pointer does not
// compile. Keeps the counts in kTypes right when rows are added.
template <size_t N>
constexpr size_t CountOf(const MarkerSchemaRow (&)[N]) {
  return N;
}

// Indexed by the numeric value of MarkerType, so the entries must stay in the enum's order. A type
// without rows, such as GCSlice, passes nullptr with a count of 0.
constexpr MarkerTypeDescription kTypes[kMarkerTypeCount] = {
    {"GCMajor",
     "Summary data for an entire major GC, encompassing a set of incremental slices. The main "
     "thread is not blocked for the entire major GC interval, only for the individual slices.",
     kGCMajorRows, CountOf(kGCMajorRows), nullptr},
    {"GCSlice",
     "One slice of an incremental garbage collection (GC). The main thread is blocked during "
     "this time.",
     nullptr, 0, nullptr},
    {"GCMinor",
     "A minor GC (aka nursery collection) to clear out the buffer used for recent allocations "
     "and move surviving data to the tenured (long-lived) heap.",
     kGCMinorRows, CountOf(kGCMinorRows), nullptr},
    {"CCSlice", "Information for an individual CC slice.", kCCSliceRows, CountOf(kCCSliceRows),
     "{marker.name} (idle={marker.data.idle})"},
    {"CC",
     "Summary data for the core part of a cycle collection, possibly encompassing a set of "
     "incremental slices. The thread is not blocked for the entire major CC interval, only for "
     "the individual slices.",
     kCCRows, CountOf(kCCRows), nullptr},
};

// The name callback is called without an argument that could select a type, so the index is fixed
// at compile time and each type gets its own function.
template <size_t I>
const char* TypeName() {
  return kTypes[I].mName;
}

// Must grow with kMarkerTypeCount: a missing initializer would compile and leave a null function
// pointer, which TagOf would then register.
constexpr baseprofiler::MarkerTypeNameFunction kNameFunctions[kMarkerTypeCount] = {
    TypeName<0>, TypeName<1>, TypeName<2>, TypeName<3>, TypeName<4>};

// Tags are registered once per process, on whichever thread first records the type.
std::atomic<uint8_t> sTags[kMarkerTypeCount];

// Stores only the payload's address. Some callers pass a local variable, so the pointer is good
// only until addMarker returns.
void Record(MarkerRecord& aMarker, MarkerType aType, const void* aPayload) {
  aMarker.mTypeTag = TagOf(aType);
  aMarker.mPayload = aPayload;
  GetProfilerHooks().addMarker(aMarker);
}

}  // namespace

const MarkerTypeDescription& DescriptionOf(MarkerType aType) { return kTypes[size_t(aType)]; }

// A tag of 0 stands for "not registered yet", which is the initial value of the static slots.
// Later calls take the early return and do no registration.
uint8_t TagOf(MarkerType aType) {
  std::atomic<uint8_t>& slot = sTags[size_t(aType)];
  uint8_t tag = slot.load(std::memory_order_acquire);
  if (tag) {
    return tag;
  }
  // The schema and the JSON streamer are the profiler's; they are registered with it.
  const uint8_t fresh =
      baseprofiler::TagForMarkerTypeFunctions(nullptr, kNameFunctions[size_t(aType)], nullptr);
  // Two threads may both get here with a tag. The first exchange stores its own; the other fails,
  // finds the stored tag in expected and returns that, so both use the same one.
  uint8_t expected = 0;
  if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    return fresh;
  }
  return expected;
}

void AddSliceMarker(const char* aName, TimeStamp aStart, TimeStamp aEnd, bool aIdle) {
  // Slices need a recording profiler, whereas the CC interval and GC markers below only ask for an
  // active one.
  if (!ProfilerIsRecording()) {
    return;
  }
  MarkerRecord marker;
  marker.mName = aName;
  marker.mCategoryPair = kGCCCCategoryPair;
  marker.mPhase = MarkerPhase::Interval;
  marker.mStart = aStart;
  marker.mEnd = aEnd;
  const CCSlicePayload payload{aIdle};
  Record(marker, MarkerType::CCSlice, &payload);
}

// Called once per end of the interval: aPhase decides whether aTime is stored as the start or as
// the end.
void AddCCIntervalMarker(MarkerPhase aPhase, TimeStamp aTime, const CCIntervalPayload& aPayload) {
  if (!ProfilerIsActive()) {
    return;
  }
  MarkerRecord marker;
  marker.mName = "CC";
  marker.mCategoryPair = kGCCCCategoryPair;
  marker.mPhase = aPhase;
  (aPhase == MarkerPhase::IntervalStart ? marker.mStart : marker.mEnd) = aTime;
  Record(marker, MarkerType::CC, &aPayload);
}

// The payload is a GCTimingsPayload whatever aType says, so pass only the GC types; CCSlice and CC
// markers carry other structures.
void AddGCMarker(MarkerType aType, TimeStamp aStart, TimeStamp aEnd, const char* aTimingJSON) {
  if (!ProfilerIsActive()) {
    return;
  }
  MarkerRecord marker;
  marker.mName = DescriptionOf(aType).mName;
  marker.mCategoryPair = kGCCCCategoryPair;
  marker.mPhase = MarkerPhase::Interval;
  marker.mStart = aStart;
  marker.mEnd = aEnd;
  // A null timing text becomes an empty string, so the payload does not hold a null pointer.
  const GCTimingsPayload payload{aTimingJSON ? aTimingJSON : ""};
  Record(marker, aType, &payload);
}

}  // namespace cyclecollector
}  // namespace halvane

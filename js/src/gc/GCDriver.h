// The collection driver's types and the embedding's entry points: every request for a major
// collection ends in GCRuntime::collect (Heap.h), which runs cycles of the incremental state
// machine slice by slice under a budget, chooses zones, turns a slice non-incremental when it
// would be unsafe, and records what each slice did in the statistics.
#ifndef JS_SRC_GC_GCDRIVER_H_
#define JS_SRC_GC_GCDRIVER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "js/src/gc/GCPhases.h"
#include "js/src/gc/GCReasons.h"
#include "kelcom/base/Seam.h"
#include "js/src/gc/SliceBudget.h"
#include "js/src/vm/EngineVector.h"
#include "platform/hlvglue/TimeStamp.h"

struct JSContext;
struct JSRuntime;

namespace JS {

class Zone;

enum class GCOptions : uint32_t { Normal = 0, Shrink = 1, Shutdown = 2 };

// Status of the begin/end callback.
enum JSGCStatus : uint32_t { JSGC_BEGIN = 0, JSGC_END = 1 };
using GCCallback = void (*)(JSContext* aCx, JSGCStatus aStatus, GCReason aReason, void* aData);

// Progress of a collection as the slice callback sees it.
enum class GCProgress : uint32_t { GC_CYCLE_BEGIN = 0, GC_SLICE_BEGIN = 1, GC_SLICE_END = 2,
                                   GC_CYCLE_END = 3 };
struct GCDescription {
  bool isZone;
  GCOptions options;
  GCReason reason;
};
using GCSliceCallback = void (*)(JSContext* aCx, GCProgress aProgress,
                                 const GCDescription& aDesc);

// The heap's activity.
enum class HeapState : uint32_t { Idle = 0, Tracing = 1, MajorCollecting = 2, MinorCollecting = 3 };

}  // namespace JS

namespace js::gc {

class GCRuntime;

// The incremental state of the collector.
enum class State : uint32_t {
  NotActive = 0,
  Prepare = 1,
  MarkRoots = 2,
  Mark = 3,
  Sweep = 4,
  Finalize = 5,
  Compact = 6,
  Decommit = 7,
  Finish = 8,
};
constexpr uint32_t kStateCount = 9;
// The state's name; a value of 9 or more stops with "HLV_CRASH(Invalid gc::State enum value)".
const char* StateName(State aState);

enum class IncrementalResult : uint32_t { Reset = 0, Abort = 1, Ok = 2 };

// The sweeping and compacting steps the driver runs in its Sweep and Compact states (Sweeping.h,
// Compacting.h); tests replace either to watch the driver.
struct SweepingHooks {
  // Sweeps the collected zones within aBudget; true when sweeping is done.
  bool (*sweepZones)(GCRuntime* aGC, SliceBudget& aBudget);
  // Compacts the collected zones within aBudget; true when compacting is done.
  bool (*compactZones)(GCRuntime* aGC, SliceBudget& aBudget);
};
halvane::Seam<SweepingHooks>& SweepingSeam();
inline const SweepingHooks& GetSweepingHooks() { return SweepingSeam().Get(); }

// The JIT's part of preparing a collection: the code of the collected zones' scripts is thrown
// away (js/src/jit/JitScript.h installs it). Until it is installed the driver notes the missing
// neighbour once; no script has JIT data without it.
struct JitCodeHooks {
  void (*discardJitCodeForCollection)(JSRuntime* aRuntime);
};
halvane::Seam<JitCodeHooks>& JitCodeSeam();
inline const JitCodeHooks& GetJitCodeHooks() { return JitCodeSeam().Get(); }

// One slice as the statistics record it.
struct SliceRecord {
  JS::GCReason reason = JS::GCReason::NO_REASON;
  State initialState = State::NotActive;
  State finalState = State::NotActive;
  JS::GCAbortReason resetReason = JS::GCAbortReason::None;
  halvane::TimeStamp start;
  halvane::TimeStamp end;
  char budget[64] = {};
  // The time budget in whole milliseconds and in ticks; -1 for other budgets.
  int64_t budgetMs = -1;
  int64_t budgetTicks = -1;
  // The heap size and threshold that triggered the collection, when one was recorded before it.
  bool hasTrigger = false;
  uint64_t triggerAmount = 0;
  uint64_t triggerThreshold = 0;
  // Ticks spent in each phase during the slice, and the summed and longest parallel task of each
  // kind.
  int64_t phaseTimes[gcstats::kPhaseCount] = {};
  int64_t parallelTimes[gcstats::kPhaseKindCount] = {};
  int64_t maxParallelTimes[gcstats::kPhaseKindCount] = {};
  // End minus start, clamped at zero.
  int64_t durationTicks() const {
    int64_t d = SaturatingSubtract(end, start);
    return d < 0 ? 0 : d;
  }
};

// The counters of one major collection, kept by the statistics and cleared after each.
enum class StatisticsCount : uint32_t {
  NewChunks = 0,
  DestroyedChunks = 1,
  MinorGCs = 2,
  StoreBufferOverflows = 3,
  ArenasRelocated = 4,
  CellsMarked = 5,
  ParallelMarkInterruptions = 6,
};
constexpr size_t kStatisticsCountCount = 7;

// The recorder of the current (or last) collection: its slices and why it was not incremental.
struct GCStatistics {
  EngineVector<SliceRecord, 8> slices;
  JS::GCAbortReason nonincrementalReason = JS::GCAbortReason::None;
  bool aborted = false;
  size_t zoneCount = 0;
  size_t collectedZoneCount = 0;
  // Compartments of the runtime and of the collected zones, and zones the collection destroyed.
  size_t compartmentCount = 0;
  size_t collectedCompartmentCount = 0;
  size_t sweptZoneCount = 0;
  size_t realmCount = 0;
  // Indexed by StatisticsCount; minor collections and marked cells may be counted from helper
  // threads, so every change is atomic.
  uint32_t counts[kStatisticsCountCount] = {};
  void count(StatisticsCount aCount, uint32_t aBy = 1) {
    std::atomic_ref<uint32_t>(counts[uint32_t(aCount)]).fetch_add(aBy,
                                                                  std::memory_order_relaxed);
  }
  uint32_t getCount(StatisticsCount aCount) const {
    uint32_t& counter = const_cast<uint32_t&>(counts[uint32_t(aCount)]);
    return std::atomic_ref<uint32_t>(counter).load(std::memory_order_relaxed);
  }
  // Cells allocated straight into the tenured heap between the last two minor collections.
  uint64_t tenuredCellsAllocated = 0;
  // The nine profile columns summed over the slices that got a profile line, and their number.
  int64_t totalProfileTimes[9] = {};
  uint64_t profiledSliceCount = 0;
  halvane::TimeStamp created = GCNow();
  halvane::TimeStamp cycleStart;
  halvane::TimeStamp cycleEnd;
  JS::GCOptions options = JS::GCOptions::Normal;
  // Heap bytes before and after the collection, and the runtime's numbers at its start.
  size_t preHeapSize = 0;
  size_t postHeapSize = 0;
  size_t preMallocSize = 0;
  size_t postMallocSize = 0;
  uint64_t startMajorGCNumber = 0;
  uint64_t startMinorGCNumber = 0;
  uint64_t startSliceNumber = 0;
  // The GC heap size of the collected zones when the collection chose them, the time from the
  // previous collection's end to this one's start (0 when unknown), and cells found live.
  uint64_t collectedHeapBytesBefore = 0;
  int64_t timeSinceLastGCTicks = 0;
  // A heap threshold that triggered a collection, taken by the next slice.
  bool hasRecordedTrigger = false;
  uint64_t recordedTriggerAmount = 0;
  uint64_t recordedTriggerThreshold = 0;
  // The longest slice and the sum of all slices of the last collection, in ticks.
  int64_t maxPauseTicks() const;
  int64_t totalTicks() const;

  // ---- Phases ----
  // The mutator phase is the outermost while script runs: beginning a collection phase under it
  // suspends it, ending the last one resumes it.
  void beginPhase(gcstats::PhaseKind aKind);
  void endPhase(gcstats::PhaseKind aKind);
  // Ends every running phase (innermost first) behind a marker of aKind, CALLER_SUSPENSION or
  // MUTATOR_SUSPENSION; resumePhases restarts the group behind the last marker.
  void suspendPhases(gcstats::PhaseKind aKind);
  void resumePhases();
  gcstats::Phase currentPhase() const {
    return phaseStackDepth ? phaseStack[phaseStackDepth - 1] : gcstats::Phase::NONE;
  }
  // NONE when no phase or only the mutator runs.
  gcstats::PhaseKind currentPhaseKind() const { return gcstats::CurrentKindOf(currentPhase()); }
  // One joined parallel task's time.
  void recordParallelPhase(gcstats::PhaseKind aKind, int64_t aTicks);
  // The collection's total of every phase of aKind.
  int64_t kindTotal(gcstats::PhaseKind aKind) const;
  // Forgets the phase totals of the collection that ended, except the mutator's.
  void clearPhaseTotals();

  static constexpr size_t kMaxPhaseNesting = 4;
  static constexpr size_t kMaxSuspendedPhases = 12;
  gcstats::Phase phaseStack[kMaxPhaseNesting] = {};
  size_t phaseStackDepth = 0;
  gcstats::Phase suspendedPhases[kMaxSuspendedPhases] = {};
  size_t suspendedCount = 0;
  halvane::TimeStamp phaseStartTimes[gcstats::kPhaseCount];
  int64_t phaseTimes[gcstats::kPhaseCount] = {};
  halvane::TimeStamp timeWhenMutatorSuspended;
  int64_t mutatorSuspendedGCTicks = 0;

 private:
  void recordPhaseBegin(gcstats::Phase aPhase);
  void recordPhaseEnd(gcstats::Phase aPhase);
};

// Whether the embedding reported animation in the last second before aNow (never when
// aLastAnimation is null).
bool IsCurrentlyAnimating(halvane::TimeStamp aLastAnimation, halvane::TimeStamp aNow);

// The telemetry of a slice's end and of a collection's end (metric numbers fixed for the
// embedding); the collection's after its last slice.
void SendSliceEndMetrics(GCRuntime* aGC, const SliceRecord& aSlice);
void SendCollectionMetrics(GCRuntime* aGC);
// The kind with the longest self time in aSlice among the major-collection kinds; NONE when all
// are zero or a child outlasts its parent (then a line goes to standard error).
gcstats::PhaseKind LongestSelfTimeKind(const SliceRecord& aSlice);

// Times a piece of collection work of one kind for the scope's length.
class AutoPhase {
 public:
  AutoPhase(GCStatistics& aStats, gcstats::PhaseKind aKind) : mStats(aStats), mKind(aKind) {
    mStats.beginPhase(aKind);
  }
  ~AutoPhase() { mStats.endPhase(mKind); }
  AutoPhase(const AutoPhase&) = delete;
  AutoPhase& operator=(const AutoPhase&) = delete;

 private:
  GCStatistics& mStats;
  gcstats::PhaseKind mKind;
};

}  // namespace js::gc

namespace JS {

void SetGCCallback(JSContext* aCx, GCCallback aCallback, void* aData);
GCSliceCallback SetGCSliceCallback(JSContext* aCx, GCSliceCallback aCallback);

// Schedules every zone (or one) for the next collection request.
void PrepareForFullGC(JSContext* aCx);
void PrepareZoneForGC(JSContext* aCx, Zone* aZone);
bool IsGCScheduled(JSContext* aCx);

void NonIncrementalGC(JSContext* aCx, GCOptions aOptions, GCReason aReason);
void StartIncrementalGC(JSContext* aCx, GCOptions aOptions, GCReason aReason,
                        const js::gc::SliceBudget& aBudget);
void IncrementalGCSlice(JSContext* aCx, GCReason aReason, const js::gc::SliceBudget& aBudget);
void FinishIncrementalGC(JSContext* aCx, GCReason aReason);
void AbortIncrementalGC(JSContext* aCx);
bool IsIncrementalGCInProgress(JSContext* aCx);
bool IsIncrementalGCInProgress(JSRuntime* aRt);
bool RuntimeHeapIsBusy();

}  // namespace JS

#endif  // JS_SRC_GC_GCDRIVER_H_

// The collection driver: collect, its cycles and the slices of the incremental state machine.
#include "js/src/gc/GCDriver.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "js/src/gc/Compacting.h"

#include "js/src/gc/GCReports.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Nursery.h"
#include "js/src/gc/Sweeping.h"
#include "js/src/vm/Realm.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "js/src/vm/EngineLogging.h"
#include "platform/hlvglue/Assertions.h"

namespace js::gc {

using JS::GCAbortReason;
using JS::GCOptions;
using JS::GCReason;
using halvane::TimeStamp;

namespace {

// The eager trigger leaves zones of at most 1 MiB alone.
constexpr size_t kEagerMinimumBytes = 1024 * 1024;

// The default steps that incremental slices use for sweeping and compacting. Being constinit, the
// table is ready before any dynamic initialisation runs.
constinit halvane::Seam<SweepingHooks> sSweepingSeam({
    .sweepZones = SweepCollectedZones,
    .compactZones = CompactCollectedZones,
});

constinit halvane::Seam<JitCodeHooks> sJitCodeSeam({
    .discardJitCodeForCollection =
        [](JSRuntime*) { HLV_NOTE_MISSING_NEIGHBOUR("the JIT's code discard"); },
});

// Indexed by the numeric value of State, so the order must match the enum.
const char* const kStateNames[kStateCount] = {"NotActive", "Prepare",  "MarkRoots",
                                              "Mark",      "Sweep",    "Finalize",
                                              "Compact",   "Decommit", "Finish"};

// Stops the process unless the calling thread has a context of this runtime and the heap is idle.
// It keeps collect from being entered again in the middle of a slice.
void CheckRuntimeAccess(GCRuntime* aGC) {
  JSContext* cx = TlsContext.get();
  if (!cx || cx->runtime() != aGC->rt) {
    HLV_STOP_("HLV_RELEASE_ASSERT(CurrentThreadCanAccessRuntime(rt))");
  }
  if (aGC->heapIsBusy()) {
    HLV_STOP_("HLV_RELEASE_ASSERT(!JS::RuntimeHeapIsBusy())");
  }
}

// The heap is MajorCollecting for the scope's length.
class AutoMajorScope {
 public:
  // Saves the earlier state rather than assuming Idle, so leaving the scope restores whatever held
  // before.
  explicit AutoMajorScope(GCRuntime* aGC) : mGC(aGC), mSaved(aGC->heapState) {
    aGC->heapState = JS::HeapState::MajorCollecting;
  }
  ~AutoMajorScope() { mGC->heapState = mSaved; }

 private:
  GCRuntime* mGC;
  JS::HeapState mSaved;
};

void CallSliceCallback(GCRuntime* aGC, JS::GCProgress aProgress, GCReason aReason) {
  if (!aGC->sliceCallback) {
    return;
  }
  bool isZone = false;
  for (ZoneHeap* zone : aGC->zones) {
    // A single zone that is neither part of the collection nor scheduled for it is enough to
    // report a zone collection instead of a full one.
    isZone |= !zone->wasCollected && !zone->scheduled;
  }
  JS::GCDescription desc{isZone, aGC->currentOptions, aReason};
  aGC->sliceCallback(aGC->rt->mainContext, aProgress, desc);
}

}  // namespace

halvane::Seam<SweepingHooks>& SweepingSeam() { return sSweepingSeam; }
halvane::Seam<JitCodeHooks>& JitCodeSeam() { return sJitCodeSeam; }

const char* StateName(State aState) {
  if (uint32_t(aState) >= kStateCount) {
    HLV_CRASH("Invalid gc::State enum value");
  }
  return kStateNames[uint32_t(aState)];
}

int64_t GCStatistics::maxPauseTicks() const {
  int64_t max = 0;
  for (const SliceRecord& slice : slices) {
    max = slice.durationTicks() > max ? slice.durationTicks() : max;
  }
  return max;
}

int64_t GCStatistics::totalTicks() const {
  int64_t total = 0;
  for (const SliceRecord& slice : slices) {
    total += slice.durationTicks();
  }
  return total;
}

// ---- Phases ------------------------------------------------------------------------------------

using gcstats::Phase;
using gcstats::PhaseKind;

// Starts a phase under the one now on top. If that is the mutator, the whole stack is first set
// aside, so collector phases are not nested in mutator time; endPhase brings it back. The kind is
// resolved against the parent because one kind can stand for different phases under different
// parents.
void GCStatistics::beginPhase(PhaseKind aKind) {
  if (currentPhase() == Phase::MUTATOR) {
    suspendPhases(PhaseKind::MUTATOR_SUSPENSION);
  }
  recordPhaseBegin(gcstats::LookupChildPhase(aKind, currentPhase()));
}

// The argument is unused: the innermost phase is ended, so begin and end calls must nest strictly.
// When the stack runs empty and the last suspension was the implicit one from beginPhase, the
// mutator's phases are resumed.
void GCStatistics::endPhase(PhaseKind) {
  recordPhaseEnd(currentPhase());
  if (phaseStackDepth == 0 && suspendedCount &&
      suspendedPhases[suspendedCount - 1] == Phase::IMPLICIT_SUSPENSION) {
    resumePhases();
  }
}

// Moves the phase stack onto the suspended stack, innermost first, and puts a marker on top. A
// stack of A, B becomes B, A, marker, so resumePhases takes off the marker and begins A, then B,
// in their old order.
void GCStatistics::suspendPhases(PhaseKind aKind) {
  while (phaseStackDepth) {
    Phase top = phaseStack[phaseStackDepth - 1];
    if (suspendedCount >= kMaxSuspendedPhases) {
      halvane::detail::InvalidArrayIndex_CRASH(suspendedCount, kMaxSuspendedPhases);
    }
    suspendedPhases[suspendedCount++] = top;
    recordPhaseEnd(top);
  }
  if (suspendedCount >= kMaxSuspendedPhases) {
    halvane::detail::InvalidArrayIndex_CRASH(suspendedCount, kMaxSuspendedPhases);
  }
  // The marker tells endPhase whether it may resume by itself: an explicit suspension waits for a
  // call to resumePhases.
  suspendedPhases[suspendedCount++] = aKind == PhaseKind::MUTATOR_SUSPENSION
                                          ? Phase::IMPLICIT_SUSPENSION
                                          : Phase::EXPLICIT_SUSPENSION;
}

void GCStatistics::resumePhases() {
  HLV_RELEASE_ASSERT(suspendedCount > 0);
  --suspendedCount;  // the marker
  // Stops at the next marker below, so an outer suspension stays in place when an inner one is
  // resumed.
  while (suspendedCount && suspendedPhases[suspendedCount - 1] != Phase::EXPLICIT_SUSPENSION &&
         suspendedPhases[suspendedCount - 1] != Phase::IMPLICIT_SUSPENSION) {
    Phase phase = suspendedPhases[--suspendedCount];
    if (phase == Phase::MUTATOR) {
      // The time since recordPhaseEnd closed the mutator phase is what the collector took from it.
      // A clock that ran backwards counts as 0.
      int64_t gap = SaturatingSubtract(GCNow(), timeWhenMutatorSuspended);
      mutatorSuspendedGCTicks += gap < 0 ? 0 : gap;
    }
    recordPhaseBegin(phase);
  }
}

// Pushes the phase and notes its start time. Start times are held per phase, not per stack entry,
// so a phase must not be nested in itself.
void GCStatistics::recordPhaseBegin(Phase aPhase) {
  TimeStamp now = GCNow();
  if (phaseStackDepth) {
    TimeStamp parentStart = phaseStartTimes[uint32_t(currentPhase())];
    if (now < parentStart) {
      // A clock that ran backwards: the phase starts with its parent.
      now = parentStart;
      // Marks the statistics as unreliable; gcCycle then sends no collection metrics for the
      // cycle.
      aborted = true;
    }
  }
  if (phaseStackDepth >= kMaxPhaseNesting) {
    halvane::detail::InvalidArrayIndex_CRASH(phaseStackDepth, kMaxPhaseNesting);
  }
  phaseStack[phaseStackDepth++] = aPhase;
  phaseStartTimes[uint32_t(aPhase)] = now;
}

// Pops the phase and adds its time both to the newest slice and to the totals of the cycle. The
// time includes that of nested phases, which LongestSelfTimeKind takes out again.
void GCStatistics::recordPhaseEnd(Phase aPhase) {
  if (phaseStackDepth == 0 || uint32_t(aPhase) >= gcstats::kPhaseCount) {
    halvane::detail::InvalidArrayIndex_CRASH(uint32_t(aPhase), gcstats::kPhaseCount);
  }
  TimeStamp start = phaseStartTimes[uint32_t(aPhase)];
  TimeStamp now = GCNow();
  if (now < start) {
    now = start;
    aborted = true;
  }
  if (aPhase == Phase::MUTATOR) {
    timeWhenMutatorSuspended = now;
  }
  --phaseStackDepth;
  int64_t t = SaturatingSubtract(now, start);
  t = t < 0 ? 0 : t;
  // A phase that ends when there is no slice record counts towards the totals alone.
  if (slices.Length()) {
    slices[slices.Length() - 1].phaseTimes[uint32_t(aPhase)] += t;
  }
  phaseTimes[uint32_t(aPhase)] += t;
  phaseStartTimes[uint32_t(aPhase)] = TimeStamp();
}

// Adds the time of one helper task to the current slice, keeping the sum and the largest value per
// kind: tasks of 3 and 5 ticks give a sum of 8 and a maximum of 5. With no slice record the time
// is dropped.
void GCStatistics::recordParallelPhase(PhaseKind aKind, int64_t aTicks) {
  if (!slices.Length()) return;
  if (uint32_t(aKind) >= gcstats::kPhaseKindCount) {
    halvane::detail::InvalidArrayIndex_CRASH(uint32_t(aKind), gcstats::kPhaseKindCount);
  }
  SliceRecord& slice = slices[slices.Length() - 1];
  slice.parallelTimes[uint32_t(aKind)] += aTicks;
  if (aTicks > slice.maxParallelTimes[uint32_t(aKind)]) {
    slice.maxParallelTimes[uint32_t(aKind)] = aTicks;
  }
}

// Walks the chain of phases that share the kind, so time spent on it under several parents is
// added together.
int64_t GCStatistics::kindTotal(PhaseKind aKind) const {
  int64_t total = 0;
  for (Phase phase = gcstats::FirstPhaseOfKind(aKind); phase != Phase::NONE;
       phase = gcstats::PhaseNextWithKind(phase)) {
    total += phaseTimes[uint32_t(phase)];
  }
  return total;
}

void GCStatistics::clearPhaseTotals() {
  for (uint32_t& counter : counts) std::atomic_ref<uint32_t>(counter).store(0);
  // Starts at 1, so the entry at index 0 keeps its total and its start time from one collection to
  // the next.
  for (uint32_t i = 1; i < gcstats::kPhaseCount; ++i) {
    phaseTimes[i] = 0;
    phaseStartTimes[i] = TimeStamp();
  }
}

// ---- Telemetry -----------------------------------------------------------------------------------

namespace {

using js::MetricSample;

// Difference of two times, with a negative result from an unsteady clock raised to 0.
int64_t ClampedSince(TimeStamp aLater, TimeStamp aEarlier) {
  int64_t d = SaturatingSubtract(aLater, aEarlier);
  return d < 0 ? 0 : d;
}

// The kind among GC_BEGIN to GC_END with the largest of aTimes (first wins ties); NONE when all
// are zero.
PhaseKind LargestMajorKind(const int64_t* aTimes) {
  PhaseKind best = PhaseKind::NONE;
  int64_t bestTime = 0;
  for (uint32_t k = uint32_t(PhaseKind::GC_BEGIN); k <= uint32_t(PhaseKind::GC_END); ++k) {
    // The strict comparison keeps the first of equal kinds and passes over zeros, so NONE comes
    // back when nothing was timed.
    if (aTimes[k] > bestTime) {
      best = PhaseKind(k);
      bestTime = aTimes[k];
    }
  }
  return best;
}

}  // namespace

// Turns inclusive phase times into self times by taking each child's time off its parent, then
// groups them by kind and picks the largest. A parent of 10 ticks with children of 4 and 3 keeps
// 3. The result is NONE when children add up to more than their parent.
PhaseKind LongestSelfTimeKind(const SliceRecord& aSlice) {
  int64_t self[gcstats::kPhaseCount];
  memcpy(self, aSlice.phaseTimes, sizeof(self));
  for (uint32_t i = 0; i < gcstats::kPhaseCount; ++i) {
    Phase parent = gcstats::PhaseParent(Phase(i));
    if (parent == Phase::NONE) continue;
    int64_t child = aSlice.phaseTimes[i];
    // Tested before the subtraction, against what is left of the parent, so self times do not go
    // below zero. Inconsistent figures are printed and the slice gets no longest phase.
    if (self[uint32_t(parent)] < child) {
      fprintf(stderr, "Parent %s time = %.3fms with %.3fms remaining, child %s time %.3fms\n",
              gcstats::PhaseName(parent), TicksToMilliseconds(aSlice.phaseTimes[uint32_t(parent)]),
              TicksToMilliseconds(self[uint32_t(parent)]), gcstats::PhaseName(Phase(i)),
              TicksToMilliseconds(child));
      fflush(stderr);
      return PhaseKind::NONE;
    }
    self[uint32_t(parent)] -= child;
  }
  int64_t byKind[gcstats::kPhaseKindCount] = {};
  for (uint32_t i = 0; i < gcstats::kPhaseCount; ++i) {
    byKind[uint32_t(gcstats::PhaseKindOf(Phase(i)))] += self[i];
  }
  return LargestMajorKind(byKind);
}

// True when the last animation was less than a second ago; a null time means there was none.
// incrementalSlice uses the same test to leave compaction out.
bool IsCurrentlyAnimating(TimeStamp aLastAnimation, TimeStamp aNow) {
  if (aLastAnimation.IsNull()) return false;
  return SaturatingSubtract(aNow, aLastAnimation) <
         halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(1000);
}

// Sends the figures of one finished slice. Those after the first need a time budget, so slices
// with an unlimited or a work budget send their duration alone.
void SendSliceEndMetrics(GCRuntime* aGC, const SliceRecord& aSlice) {
  JSRuntime* rt = aGC->rt;
  int64_t duration = aSlice.durationTicks();
  rt->addTelemetry(18, MetricSample::Duration(duration));
  if (aSlice.budgetTicks < 0) return;
  int64_t budget = aSlice.budgetTicks;
  rt->addTelemetry(5, MetricSample::Duration(budget));
  if (IsCurrentlyAnimating(aGC->lastAnimationTime, aSlice.end)) {
    rt->addTelemetry(9, MetricSample::Duration(duration));
  }
  bool longSlice = false;
  if (duration > budget) {
    int64_t overrun = duration - budget;
    rt->addTelemetry(8, MetricSample::Duration(overrun));
    // A slice is long when it overruns by more than half its budget or by more than 5 ms. With a 4
    // ms budget, 6.5 ms is long by the first test (2.5 over 2); with 20 ms, 26 ms is long by the
    // second (6 over 5).
    longSlice = overrun > budget / 2 ||
                overrun > halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(5);
  }
  if (longSlice) {
    PhaseKind longest = LongestSelfTimeKind(aSlice);
    if (longest != PhaseKind::NONE) {
      rt->addTelemetry(19, MetricSample::U32(uint32_t(longest)));
      // Joining tasks says just that the main thread waited, so the kind of the slowest parallel
      // work is sent as well.
      if (longest == PhaseKind::JOIN_PARALLEL_TASKS) {
        PhaseKind parallel = LargestMajorKind(aSlice.maxParallelTimes);
        if (parallel != PhaseKind::NONE) {
          rt->addTelemetry(20, MetricSample::U32(uint32_t(parallel)));
        }
      }
    }
  }
  // Sent for slices within their budget too, as false, so that the share of long slices can be
  // worked out.
  rt->addTelemetry(7, MetricSample::Bool(longSlice));
}

// Sends the figures of a whole collection. It must run before clearPhaseTotals, since the phase
// durations are read from the totals, and it needs the last slice's record to be complete.
void SendCollectionMetrics(GCRuntime* aGC) {
  JSRuntime* rt = aGC->rt;
  GCStatistics& stats = aGC->stats;
  if (!stats.slices.Length()) return;
  auto send = [rt](uint32_t aMetric, const MetricSample& aSample) {
    rt->addTelemetry(aMetric, aSample);
  };
  auto total = [&](PhaseKind aKind) { return stats.kindTotal(aKind); };
  send(1, MetricSample::Bool(!aGC->fullCollectionRequested));
  send(2, MetricSample::U32(uint32_t(stats.zoneCount)));
  send(3, MetricSample::U32(uint32_t(stats.collectedZoneCount)));
  send(11, MetricSample::Duration(total(PhaseKind::PREPARE)));
  int64_t mark = total(PhaseKind::MARK);
  // The marking total includes these nested kinds, which are taken out to leave plain marking. The
  // result is raised to 0 before it is sent if they exceed it.
  int64_t markOnly = mark - total(PhaseKind::MARK_WEAK) - total(PhaseKind::MARK_GRAY) -
                     total(PhaseKind::MARK_INCOMING_GRAY);
  send(12, MetricSample::Duration(markOnly < 0 ? 0 : markOnly));
  double markMs = TicksToMilliseconds(mark);
  // Below a thousandth of a millisecond the cells-per-millisecond rate would divide by zero or
  // mean nothing, so it is not sent.
  if (markMs >= 0.001) {
    send(33, MetricSample::U32(uint32_t(
                 double(aGC->markedCellCount.load(std::memory_order_relaxed)) / markMs)));
  }
  send(13, MetricSample::Duration(total(PhaseKind::SWEEP)));
  if (aGC->compactingStarted && aGC->compactedZoneCount) {
    send(14, MetricSample::Duration(total(PhaseKind::COMPACT)));
  }
  send(15, MetricSample::Duration(total(PhaseKind::MARK_ROOTS)));
  send(16, MetricSample::Duration(total(PhaseKind::MARK_GRAY) +
                                  total(PhaseKind::MARK_INCOMING_GRAY) +
                                  total(PhaseKind::MARK_GRAY_WEAK)));
  send(17, MetricSample::Duration(total(PhaseKind::MARK_WEAK)));
  bool nonincremental = stats.nonincrementalReason != GCAbortReason::None;
  send(24, MetricSample::Bool(nonincremental));
  if (nonincremental) send(25, MetricSample::U32(uint32_t(stats.nonincrementalReason)));
  const SliceRecord& last = stats.slices[stats.slices.Length() - 1];
  // Looks at the last slice record alone, so a reset noted on an earlier slice does not count.
  bool reset = last.resetReason != GCAbortReason::None;
  send(22, MetricSample::Bool(reset));
  if (reset) send(23, MetricSample::U32(uint32_t(last.resetReason)));
  int64_t totalTicks = stats.totalTicks();
  send(4, MetricSample::Duration(totalTicks));
  send(10, MetricSample::Duration(stats.maxPauseTicks()));
  send(21, MetricSample::U32(uint32_t(
               ComputeMMU(stats, halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(50)) *
               100)));
  bool mainRuntime = !rt->parentRuntime;
  if (mainRuntime && stats.timeSinceLastGCTicks != 0) {
    send(34, MetricSample::Duration(stats.timeSinceLastGCTicks));
    if (!nonincremental) send(36, MetricSample::U32(uint32_t(stats.slices.Length())));
  }
  // Survival figures make no sense for a collection that was reset, and a starting size of 0 would
  // make the division below fail.
  if (!reset && stats.collectedHeapBytesBefore > 0) {
    uint64_t surviving = 0;
    aGC->forEachZone([&](ZoneHeap* aZone) {
      if (aZone->wasCollected) surviving += aZone->heapSize.load(std::memory_order_relaxed);
    });
    uint64_t before = stats.collectedHeapBytesBefore;
    // Surviving bytes as a percentage of the starting size: 60 MiB left of 80 MiB gives 75.
    // Allocation into the collected zones during the collection counts as surviving, so the value
    // can pass 100.
    send(32, MetricSample::U32(uint32_t(100.0 * double(surviving) / double(before))));
    if (mainRuntime) {
      // Freed MiB per second of collector time, with growth counted as nothing freed and the time
      // raised to at least 1 ms. Freeing 20 MiB in 0.5 s gives 40.
      double freedMiB = double(before > surviving ? before - surviving : 0) / double(1 << 20);
      double seconds = TicksToMilliseconds(totalTicks) / 1000.0;
      seconds = seconds < 0.001 ? 0.001 : seconds;
      send(37, MetricSample::U32(uint32_t(freedMiB / seconds)));
    }
  }
  // The parallel-marking figures (39 to 41) need the markers' task times, which the parallel
  // markers do not report yet; 38 says they were not used.
  send(38, MetricSample::Bool(false));
}

// ---- Budgets --------------------------------------------------------------------------------------

SliceBudget GCRuntime::defaultBudget(GCReason, int64_t aMillis) {
  // An argument of 0 asks for the runtime's default, and a default of 0 in turn means no limit.
  // The reason has no influence.
  if (aMillis == 0) {
    HLV_RELEASE_ASSERT(defaultTimeBudgetMS_ >= 0);
    aMillis = defaultTimeBudgetMS_;
  }
  if (aMillis == 0) {
    return SliceBudget::Unlimited();
  }
  return SliceBudget(TimeBudget(aMillis));
}

bool GCRuntime::maybeIncreaseSliceBudget(SliceBudget& aBudget, TimeStamp aSliceStart,
                                         TimeStamp aCycleStart) {
  // The first slice of a collection is not lengthened, because the state is still NotActive when
  // gcCycle asks.
  if (!aBudget.isTimeBudget() || !isIncrementalGCInProgress()) {
    return false;
  }
  // Long collections get longer slices: 0 ms below 1.5 s, 100 ms from 2.5 s, linear between.
  double elapsedMs = TicksToMilliseconds(SaturatingSubtract(aSliceStart, aCycleStart));
  // At 2000 ms the collection is halfway between the bounds, so the minimum is (2000 - 1500) /
  // 1000 * 100 = 50 ms.
  double longMinimum = elapsedMs < 1500.0    ? 0.0
                       : elapsedMs >= 2500.0 ? 100.0
                                             : (elapsedMs - 1500.0) / 1000.0 * 100.0;
  // Urgent collections: a zone close to its incremental limit makes the slices longer.
  size_t minDistance = SIZE_MAX;
  for (ZoneHeap* zone : zones) {
    if (!zone->collectionStarted()) {
      continue;
    }
    size_t gcSize = zone->heapSize.load(std::memory_order_relaxed);
    size_t mallocSize = zone->mallocHeapSize.load(std::memory_order_relaxed);
    // Sizes are unsigned, so a zone already past its limit is given 0 instead of a wrapped
    // difference.
    size_t gcLeft = gcSize >= zone->gcIncrementalLimit ? 0 : zone->gcIncrementalLimit - gcSize;
    size_t mallocLeft = mallocSize >= zone->mallocIncrementalLimit
                            ? 0
                            : zone->mallocIncrementalLimit - mallocSize;
    minDistance = gcLeft < minDistance ? gcLeft : minDistance;
    minDistance = mallocLeft < minDistance ? mallocLeft : minDistance;
  }
  double urgentMinimum = 0.0;
  // A distance of 0 also guards the division. Such a zone has reached its limit, and
  // budgetIncrementalGC makes the slice unlimited in that case. SIZE_MAX means no collected zone
  // was found.
  if (minDistance != 0 && minDistance != SIZE_MAX && minDistance < urgentThreshold) {
    // The minimum grows as the room shrinks: with a 5 ms default and a quarter of the urgent
    // threshold left, it is 5 / 0.25 = 20 ms.
    urgentMinimum = double(defaultTimeBudgetMS_) / (double(minDistance) / double(urgentThreshold));
  }
  bool extended = aBudget.extendTo(longMinimum);
  extended |= aBudget.extendTo(urgentMinimum);
  return extended;
}

// ---- Requests -------------------------------------------------------------------------------------

void GCRuntime::scheduleAllZones() {
  forEachZone([](ZoneHeap* aZone) { aZone->scheduled = true; });
}

// Records a wish for a collection and interrupts the main context, if there is one. The exchange
// succeeds only from NO_REASON, so the first reason stays until gcCycle clears it; later callers
// get false.
bool GCRuntime::requestMajorGC(GCReason aReason) {
  uint32_t expected = uint32_t(GCReason::NO_REASON);
  if (!requestedMajorReason.compare_exchange_strong(expected, uint32_t(aReason))) {
    return false;
  }
  if (JSContext* cx = rt->mainContext) {
    cx->RequestInterrupt(InterruptReason::MajorGC);
  }
  return true;
}

// Asks for a collection of all zones without running it. It gives false off the main thread or
// during a collection. True means the zones are scheduled, even if an earlier request keeps its
// own reason.
bool GCRuntime::triggerGC(GCReason aReason) {
  JSContext* cx = TlsContext.get();
  if (!cx || cx->runtime() != rt || cx != rt->mainContext) {
    return false;  // for example malloc memory charged on a helper thread
  }
  if (heapState == JS::HeapState::MajorCollecting ||
      heapState == JS::HeapState::MinorCollecting) {
    return false;
  }
  fullCollectionRequested = true;
  scheduleAllZones();
  (void)requestMajorGC(aReason);  // false: the first pending reason stays
  return true;
}

// Schedules one zone and asks for a collection. Nothing is done while the heap is busy. The amount
// and threshold are kept until gcCycle attaches them to its next slice record.
void GCRuntime::triggerZoneGC(ZoneHeap* aZone, GCReason aReason, size_t aUsed,
                              size_t aThreshold) {
  JSContext* cx = TlsContext.get();
  if (cx && cx->runtime()->gc && cx->runtime()->gc->heapIsBusy()) {
    return;
  }
  stats.hasRecordedTrigger = true;
  stats.recordedTriggerAmount = aUsed;
  stats.recordedTriggerThreshold = aThreshold;
  // The atoms zone is not scheduled alone: its trigger becomes a collection of all zones. A
  // refusal by triggerGC stops the process, so this path must be reached on the main thread with
  // the heap idle.
  if (aZone->isAtomsZone()) {
    if (!triggerGC(aReason)) {
      HLV_STOP_("HLV_RELEASE_ASSERT(triggerGC(reason))");
    }
    return;
  }
  aZone->scheduled = true;
  (void)requestMajorGC(aReason);  // false: the first pending reason stays
}

void GCRuntime::maybeTriggerAfterAlloc(ZoneHeap* aZone) {
  size_t used = aZone->heapSize.load(std::memory_order_relaxed);
  size_t threshold = aZone->gcThresholdInForce();
  if (used >= threshold) {
    triggerZoneGC(aZone, GCReason::ALLOC_TRIGGER, used, threshold);
  }
}

// True says that the threshold was reached, not that a collection has run. Reaching it exactly is
// enough.
bool GCRuntime::checkHeapThreshold(ZoneHeap* aZone, size_t aBytes, size_t aThreshold,
                                   GCReason aReason) {
  if (heapState != JS::HeapState::Idle) {
    return false;  // malloc during a collection, for example while sweeping resizes tables
  }
  if (aBytes < aThreshold) {
    return false;
  }
  triggerZoneGC(aZone, aReason, aBytes, aThreshold);
  return true;
}

void GCRuntime::maybeTriggerAfterMallocOrJit(ZoneHeap* aZone) {
  // Malloc memory is tested first and JIT code just when that stays below its threshold, so one
  // call raises at most one trigger.
  if (checkHeapThreshold(aZone, aZone->mallocHeapSize.load(std::memory_order_relaxed),
                         aZone->mallocThresholdInForce(), GCReason::TOO_MUCH_MALLOC)) {
    return;
  }
  (void)checkHeapThreshold(aZone, aZone->jitHeapSize.load(std::memory_order_relaxed),
                           aZone->jitThresholdInForce(), GCReason::TOO_MUCH_JIT_CODE);
}

void ZoneHeap::addMallocBytes(size_t aBytes) {
  // The bytes are added before the check, so the allocation that crosses the threshold is the one
  // that triggers.
  mallocHeapSize.fetch_add(aBytes, std::memory_order_relaxed);
  gc->maybeTriggerAfterMallocOrJit(this);
}

void ZoneHeap::addJitCodeBytes(size_t aBytes) {
  jitHeapSize.fetch_add(aBytes, std::memory_order_relaxed);
  gc->maybeTriggerAfterMallocOrJit(this);
}

// Measures how fast each zone allocates per second of mutator time, smooths the rate and sets new
// baselines. The first call has no earlier time to compare with and sets the baselines alone.
void GCRuntime::updateAllocationRates() {
  TimeStamp now = GCNow();
  if (!lastRateUpdateTime.IsNull()) {
    // Time spent in slices is taken out, so a long collection does not make the program look as if
    // it allocated slowly.
    int64_t mutator = SaturatingSubtract(now, lastRateUpdateTime) - collectorTicksSinceRateUpdate;
    double seconds = TicksToMilliseconds(mutator) / 1000.0;
    if (seconds > 0) {
      forEachZone([&](ZoneHeap* aZone) {
        size_t heap = aZone->heapSize.load(std::memory_order_relaxed);
        size_t released = aZone->releasedBytes.load(std::memory_order_relaxed);
        // Heap growth alone would miss memory that was allocated and freed in between, so released
        // bytes are added. Growing from 10 to 12 MiB with 6 MiB released means 8 MiB allocated, or
        // 4 MiB per second over 2 s.
        double allocated = double(released - aZone->releasedAtRateUpdate) + double(heap) -
                           double(aZone->heapSizeAtRateUpdate);
        double rate = (allocated < 0 ? 0 : allocated) / (seconds * double(1 << 20));
        aZone->allocationRate = SmoothRate(aZone->allocationRate, rate);
      });
    }
  }
  forEachZone([](ZoneHeap* aZone) {
    aZone->heapSizeAtRateUpdate = aZone->heapSize.load(std::memory_order_relaxed);
    aZone->releasedAtRateUpdate = aZone->releasedBytes.load(std::memory_order_relaxed);
  });
  lastRateUpdateTime = now;
  collectorTicksSinceRateUpdate = 0;
}

// Runs pending minor and major collections, on the main thread with no collection under way and
// none suppressed. True means that collect was called for a major one; a minor collection alone
// gives false.
bool GCRuntime::collectIfRequested(bool aEagerAllowed) {
  if (heapIsBusy()) {
    return false;
  }
  JSContext* cx = rt->mainContext;
  if (!cx || TlsContext.get() != cx || cx->GCSuppression()) {
    return false;
  }
  if (nursery && nursery->requestedReason() != GCReason::NO_REASON) {
    nursery->collect(GCOptions::Normal, nursery->requestedReason());
  }
  // Read after the nursery has been collected, so a major request raised by that work is served in
  // the same call.
  GCReason reason = GCReason(requestedMajorReason.load(std::memory_order_relaxed));
  if (reason == GCReason::NO_REASON && aEagerAllowed && !isIncrementalGCInProgress()) {
    // Zones close to their start thresholds are collected now rather than at a worse moment.
    forEachZone([&](ZoneHeap* aZone) {
      size_t heap = aZone->heapSize.load(std::memory_order_relaxed);
      size_t gcTrigger = EagerAllocTrigger(aZone->gcStartThreshold, highFrequencyGC);
      size_t malloc = aZone->mallocHeapSize.load(std::memory_order_relaxed);
      size_t mallocTrigger = EagerAllocTrigger(aZone->mallocStartThreshold, highFrequencyGC);
      bool fires = false;
      // A zone fires on its heap size or, failing that, on its malloc memory. Several zones may be
      // scheduled here; the recorded amounts are those of the last one that fired.
      if (heap > kEagerMinimumBytes && heap >= gcTrigger) {
        stats.recordedTriggerAmount = heap;
        stats.recordedTriggerThreshold = gcTrigger;
        fires = true;
      } else if (malloc > kEagerMinimumBytes && malloc >= mallocTrigger) {
        stats.recordedTriggerAmount = malloc;
        stats.recordedTriggerThreshold = mallocTrigger;
        fires = true;
      }
      if (fires) {
        stats.hasRecordedTrigger = true;
        aZone->scheduled = true;
        reason = GCReason::EAGER_ALLOC_TRIGGER;
      }
    });
  }
  if (reason == GCReason::NO_REASON) {
    return false;
  }
  SliceBudget budget = defaultBudget(reason, 0);
  // The options are set just when a collection begins. A slice that continues one must keep the
  // options it was started with, such as a shrinking collection's.
  if (!isIncrementalGCInProgress()) {
    hasCurrentOptions = true;
    currentOptions = GCOptions::Normal;
    if (incrementalGCEnabled) {
      collect(false, budget, reason);
    } else {
      collect(true, SliceBudget::Unlimited(), reason);
    }
  } else {
    collect(false, budget, reason);
  }
  return true;
}

// Collects without a budget. If a collection is already running its options stay as they are;
// collect then deals with that one first and repeats the cycle if it was reset.
void GCRuntime::runNonIncremental(GCOptions aOptions, GCReason aReason) {
  if (!isIncrementalGCInProgress()) {
    hasCurrentOptions = true;
    currentOptions = aOptions;
  }
  collect(true, SliceBudget::Unlimited(), aReason);
}

// Starts a collection with the given budget, or runs it whole when incremental collection is
// switched off.
void GCRuntime::startIncremental(GCOptions aOptions, GCReason aReason,
                                 const SliceBudget& aBudget) {
  hasCurrentOptions = true;
  currentOptions = aOptions;
  if (incrementalGCEnabled) {
    collect(false, aBudget, aReason);
  } else {
    collect(true, SliceBudget::Unlimited(), aReason);
  }
}

void GCRuntime::continueIncremental(GCReason aReason, const SliceBudget& aBudget) {
  collect(false, aBudget, aReason);
}

// Brings the current collection to its end in one unlimited slice. Compaction is dropped as
// optional work unless the collection began because memory was short.
void GCRuntime::finishIncremental(GCReason aReason) {
  if (cycleReason != GCReason::LAST_DITCH && cycleReason != GCReason::MEM_PRESSURE) {
    // Compaction has begun and can no longer be left out. The abort path still completes it: the
    // reset keeps the Compact state and the slice that follows runs without a limit.
    if (collectionState == State::Compact) {
      abortIncremental();
      return;
    }
    compactThisCycle = false;
  }
  collect(false, SliceBudget::Unlimited(), aReason);
}

void GCRuntime::abortIncremental() {
  CheckRuntimeAccess(this);
  collect(false, SliceBudget::Unlimited(), GCReason::ABORT_GC);
}

// Tells the embedding about the start and end of a collection. gcCycle calls it around every
// slice, but the state test lets it through just before the first slice and after the last.
void GCRuntime::callBeginEndCallback(JS::JSGCStatus aStatus, GCReason aReason) {
  if (!gcCallback || collectionState != State::NotActive) {
    return;
  }
  // The callback may itself collect, which clears the zones' schedule in collect, so the outermost
  // call saves it. Nested calls must not overwrite that copy.
  if (callbackDepth == 0) {
    forEachZone([](ZoneHeap* aZone) { aZone->savedScheduled = aZone->scheduled; });
  }
  bool savedHasOptions = hasCurrentOptions;
  GCOptions savedOptions = currentOptions;
  // Options and the full request are hidden from the callback, so a collection started inside it
  // does not inherit them. They are put back afterwards.
  hasCurrentOptions = false;
  bool savedFull = fullCollectionRequested;
  fullCollectionRequested = false;
  ++callbackDepth;
  gcCallback(rt->mainContext, aStatus, aReason, gcCallbackData);
  --callbackDepth;
  hasCurrentOptions = savedHasOptions;
  currentOptions = savedOptions;
  fullCollectionRequested = savedFull;
  if (callbackDepth == 0) {
    // Merged rather than restored, so zones the callback scheduled itself stay scheduled.
    forEachZone([](ZoneHeap* aZone) { aZone->scheduled |= aZone->savedScheduled; });
  }
}

// ---- collect and its cycles -----------------------------------------------------------------------

void GCRuntime::collect(bool aNonincrementalByAPI, const SliceBudget& aBudget,
                        GCReason aReason) {
  CheckRuntimeAccess(this);
  JSContext* cx = rt->mainContext;
  // Refused while collection is suppressed. Once the runtime is being destroyed, just the shutdown
  // collection may run.
  bool refused = (cx && cx->GCSuppression()) ||
                 (destroying && !(hasCurrentOptions && currentOptions == GCOptions::Shutdown));
  if (!refused) {
    JS_LOG(GC, Info, "begin slice for reason %s in state %s", JS::GCReasonName(aReason),
           StateName(collectionState));
    // Done before a new collection starts, so the rates describe the mutator's stretch since the
    // last update.
    if (collectionState == State::NotActive && tunables.balancedHeapLimitsEnabled) {
      updateAllocationRates();
    }
    bool repeat = false;
    GCReason reason = aReason;
    for (;;) {
      IncrementalResult result = gcCycle(aNonincrementalByAPI, aBudget, reason);
      // Tells further rounds of this loop that they belong to the same request, so gcCycle keeps
      // the slice records gathered so far.
      mRepeatingCycle = true;
      // The caller wanted the old collection gone and no new one, so the cycle is not repeated.
      if (result == IncrementalResult::Abort) {
        JS_LOG(GC, Info, "aborted by request");
        break;
      }
      if (collectionState != State::NotActive) {
        break;
      }
      // A reset used this round to end the old collection, but the caller asked for one. If a
      // request without a budget arrives during marking, the first round drops the marking and the
      // second collects from the start.
      if (result == IncrementalResult::Reset) {
        continue;
      }
      // Roots removed during a shutdown collection may have kept garbage alive, so all zones are
      // collected again until a round removes none.
      if (rootsRemovedSinceStart && hasCurrentOptions && currentOptions == GCOptions::Shutdown) {
        fullCollectionRequested = true;
        scheduleAllZones();
        reason = GCReason::ROOTS_REMOVED;
        continue;
      }
      break;
    }
    (void)repeat;
    mRepeatingCycle = false;
    JS_LOG(GC, Info, "end slice in state %s", StateName(collectionState));
    forEachZone([this](ZoneHeap* aZone) {
      // The request has been served. Zones still being collected are scheduled again by gcCycle at
      // the next slice.
      aZone->scheduled = false;
      // Allocation past these asks for the next slice.
      if (aZone->collectionStarted()) aZone->setGCSliceThresholds(tunables, false);
    });
  }
  // Also done after a refusal, so options set by the caller do not leak into the next collection.
  if (collectionState == State::NotActive) {
    hasCurrentOptions = false;
  }
}

// Runs one slice with everything around it: callbacks, scheduling, statistics, nursery eviction
// and the decision whether to reset. The slice itself is done by incrementalSlice. The result
// tells collect whether to repeat.
IncrementalResult GCRuntime::gcCycle(bool aNonincrementalByAPI, const SliceBudget& aBudget,
                                     GCReason aReason) {
  // Cleared first, so a request raised later in this slice stays pending.
  requestedMajorReason.store(uint32_t(GCReason::NO_REASON), std::memory_order_relaxed);
  callBeginEndCallback(JS::JSGC_BEGIN, aReason);

  TimeStamp sliceStart = GCNow();
  bool startsCollection = collectionState == State::NotActive;
  bool normal = !hasCurrentOptions || currentOptions == GCOptions::Normal;
  if (startsCollection) {
    // Collections that follow each other quickly grow the heap faster.
    highFrequencyGC =
        normal && !lastCycleStartTime.IsNull() &&
        TicksToMilliseconds(SaturatingSubtract(sliceStart, lastCycleStartTime)) <
            tunables.highFrequencyTimeLimitMs;
    lastCycleStartTime = sliceStart;
  }
  // These reasons mean the heap is filling up fast, so they set the flag on later slices too, not
  // just on the first.
  if (normal && (aReason == GCReason::TOO_MUCH_MALLOC || aReason == GCReason::ALLOC_TRIGGER)) {
    highFrequencyGC = true;
  }
  SliceBudget budget = aBudget;
  bool budgetWasIncreased = maybeIncreaseSliceBudget(budget, sliceStart, lastCycleStartTime);

  bool inProgress = isIncrementalGCInProgress();
  bool shutdown = hasCurrentOptions && currentOptions == GCOptions::Shutdown;
  forEachZone([&](ZoneHeap* aZone) {
    // collect cleared the schedule after the last slice. Zones already being collected must be
    // scheduled again, or budgetIncrementalGC would see a changed set of zones and reset the
    // collection.
    if (shutdown || !perZoneGCEnabled || (inProgress && aZone->collectionStarted())) {
      aZone->scheduled = true;
    }
    // Zones near their thresholds join in. If a collection is running without such a zone,
    // scheduling it makes budgetIncrementalGC reset with ZoneChange.
    if (aZone->heapSize.load(std::memory_order_relaxed) >=
            EagerAllocTrigger(aZone->gcStartThreshold, highFrequencyGC) ||
        aZone->mallocHeapSize.load(std::memory_order_relaxed) >=
            EagerAllocTrigger(aZone->mallocStartThreshold, highFrequencyGC) ||
        aZone->jitHeapSize.load(std::memory_order_relaxed) >= aZone->jitStartThreshold) {
      aZone->scheduled = true;
    }
  });

  // The statistics' slice.
  if (startsCollection && !mRepeatingCycle) {
    stats.slices.Clear();
    stats.nonincrementalReason = GCAbortReason::None;
    stats.aborted = false;
    stats.cycleStart = sliceStart;
    stats.options = hasCurrentOptions ? currentOptions : GCOptions::Normal;
    stats.preHeapSize = heapSize.load(std::memory_order_relaxed);
    stats.preMallocSize = 0;
    for (ZoneHeap* zone : zones) {
      stats.preMallocSize += zone->mallocHeapSize.load(std::memory_order_relaxed);
    }
    stats.startMajorGCNumber = majorGCNumber;
    stats.startMinorGCNumber = minorGCNumber;
    stats.startSliceNumber = sliceNumber;
  }
  stats.zoneCount = zones.Length();
  SliceRecord record;
  record.reason = aReason;
  record.hasTrigger = stats.hasRecordedTrigger;
  record.triggerAmount = stats.recordedTriggerAmount;
  record.triggerThreshold = stats.recordedTriggerThreshold;
  // The trigger belongs to one slice, so it is cleared once copied.
  stats.hasRecordedTrigger = false;
  record.initialState = collectionState;
  record.start = sliceStart;
  (void)budget.describe(record.budget, sizeof(record.budget));  // a long text is cut off
  // A value of -1 stands for a budget without a time limit; SendSliceEndMetrics tests for it.
  record.budgetMs = budget.isTimeBudget() ? budget.timeBudgetMs() : -1;
  record.budgetTicks = budget.isTimeBudget() ? budget.timeBudgetTicks() : -1;
  if (startsCollection && !mRepeatingCycle) {
    stats.timeSinceLastGCTicks =
        lastCycleEndTime.IsNull() ? 0 : ClampedSince(sliceStart, lastCycleEndTime);
    markedCellCount.store(0, std::memory_order_relaxed);
  }
  // The time since the previous slice ended. The new record is not appended yet, so the last entry
  // is still the earlier slice.
  if (!rt->parentRuntime && stats.slices.Length()) {
    rt->addTelemetry(35, js::MetricSample::Duration(
                             ClampedSince(sliceStart, stats.slices[stats.slices.Length() - 1].end)));
  }
  // If the record cannot be stored, the collection still runs; its statistics are marked aborted
  // and no metrics are sent for it.
  bool recorded = stats.slices.Append(record);
  stats.aborted |= !recorded;
  if (recorded) {
    rt->addTelemetry(0, js::MetricSample::U32(uint32_t(aReason)));
    rt->addTelemetry(6, js::MetricSample::Bool(budgetWasIncreased));
  }
  if (startsCollection) {
    CallSliceCallback(this, JS::GCProgress::GC_CYCLE_BEGIN, aReason);
  }
  CallSliceCallback(this, JS::GCProgress::GC_SLICE_BEGIN, aReason);

  // Every slice works on an empty nursery: the marker and the compactor see tenured cells only.
  if (nursery && !nursery->isEmpty()) {
    AutoPhase phase(stats, PhaseKind::EVICT_NURSERY_FOR_MAJOR_GC);
    nursery->collect(GCOptions::Normal, GCReason::EVICT_NURSERY);
  }

  // The budget is passed by reference, since the checks may turn it into an unlimited one for this
  // slice.
  IncrementalResult result = budgetIncrementalGC(aNonincrementalByAPI, aReason, budget);
  // After a reset the slice still runs if the old collection has work left. A reset during Prepare
  // leads straight to NotActive, so no slice is needed and collect goes round again.
  if (result == IncrementalResult::Ok || collectionState != State::NotActive) {
    ++number;
    ++sliceNumber;
    incrementalSlice(budget,
                     result == IncrementalResult::Reset ? GCReason::RESET : aReason,
                     budgetWasIncreased);
  }

  if (recorded) {
    // The stored record is fetched again because phase times were added to it during the slice,
    // not to the local copy.
    SliceRecord& last = stats.slices[stats.slices.Length() - 1];
    last.end = GCNow();
    last.finalState = collectionState;
    SendSliceEndMetrics(this, last);
    collectorTicksSinceRateUpdate += last.durationTicks();
    PrintSliceProfile(stats, this);
  }
  CallSliceCallback(this, JS::GCProgress::GC_SLICE_END, aReason);
  // The collection is over. The report and the metrics read the phase totals, so both come before
  // clearPhaseTotals.
  if (collectionState == State::NotActive) {
    stats.cycleEnd = GCNow();
    stats.postHeapSize = heapSize.load(std::memory_order_relaxed);
    stats.postMallocSize = 0;
    for (ZoneHeap* zone : zones) {
      stats.postMallocSize += zone->mallocHeapSize.load(std::memory_order_relaxed);
    }
    PrintTimerReport(stats);
    if (!stats.aborted) SendCollectionMetrics(this);
    CallSliceCallback(this, JS::GCProgress::GC_CYCLE_END, aReason);
    stats.clearPhaseTotals();
    fullCollectionRequested = false;
  }
  callBeginEndCallback(JS::JSGC_END, aReason);
  return result;
}

// Decides whether this slice may keep its budget and whether the running collection can go on.
// Conditions that lift the budget leave a reason in the statistics, except for a change of zones,
// which is noted as a reset.
IncrementalResult GCRuntime::budgetIncrementalGC(bool aNonincrementalByAPI, GCReason aReason,
                                                 SliceBudget& aBudget) {
  auto forceUnlimited = [&](GCAbortReason aAbort) {
    aBudget = SliceBudget::Unlimited();
    stats.nonincrementalReason = aAbort;
    JS_LOG(GC, Info, "non-incremental for reason %s", JS::GCAbortReasonName(aAbort));
  };
  if (aNonincrementalByAPI) {
    forceUnlimited(GCAbortReason::NonIncrementalRequested);
    // An allocation trigger just needs memory back, so the running collection is finished without
    // a limit instead of being reset.
    if (aReason == GCReason::ALLOC_TRIGGER) {
      return IncrementalResult::Ok;
    }
    return resetIncrementalGC(GCAbortReason::NonIncrementalRequested);
  }
  if (aReason == GCReason::ABORT_GC) {
    forceUnlimited(GCAbortReason::AbortRequested);
    return resetIncrementalGC(GCAbortReason::AbortRequested);
  }
  if (!aBudget.isUnlimited()) {
    if (aReason == GCReason::COMPARTMENT_REVIVED) {
      forceUnlimited(GCAbortReason::CompartmentRevived);
      return resetIncrementalGC(GCAbortReason::CompartmentRevived);
    }
    if (!incrementalGCEnabled) {
      forceUnlimited(GCAbortReason::ModeChange);
      return resetIncrementalGC(GCAbortReason::ModeChange);
    }
  }
  GCAbortReason resetReason = GCAbortReason::None;
  bool inProgress = isIncrementalGCInProgress();
  forEachZone([&](ZoneHeap* aZone) {
    auto check = [&](size_t aSize, size_t aLimit, GCAbortReason aAbort) {
      if (aSize >= aLimit) {
        forceUnlimited(aAbort);
        // Relies on the order of GCState: a zone still marking or sweeping is simply finished
        // without a limit, while one past sweeping needs a reset and a new collection to free
        // memory.
        if (aZone->collectionStarted() && aZone->state > GCState::Sweep) {
          resetReason = aAbort;
        }
      }
    };
    check(aZone->heapSize.load(std::memory_order_relaxed), aZone->gcIncrementalLimit,
          GCAbortReason::GCBytesTrigger);
    check(aZone->mallocHeapSize.load(std::memory_order_relaxed), aZone->mallocIncrementalLimit,
          GCAbortReason::MallocBytesTrigger);
    check(aZone->jitHeapSize.load(std::memory_order_relaxed), aZone->jitIncrementalLimit,
          GCAbortReason::JitCodeBytesTrigger);
    // The set of zones is fixed once a collection starts. A zone scheduled but not taking part, or
    // the reverse, means it has to begin again.
    if (inProgress && aZone->scheduled != aZone->collectionStarted()) {
      aBudget = SliceBudget::Unlimited();
      resetReason = GCAbortReason::ZoneChange;
    }
  });
  if (resetReason != GCAbortReason::None) {
    return resetIncrementalGC(resetReason);
  }
  return IncrementalResult::Ok;
}

IncrementalResult GCRuntime::resetIncrementalGC(GCAbortReason aReason) {
  // With nothing running there is nothing to reset, and Ok lets the caller's slice start a
  // collection.
  if (collectionState == State::NotActive) {
    return IncrementalResult::Ok;
  }
  // This scope ends on return, before incrementalSlice opens its own for the work that remains.
  AutoMajorScope scope(this);
  switch (collectionState) {
    case State::NotActive:
    case State::Finish:
      HLV_CRASH("Unexpected GC state in resetIncrementalGC");
    case State::Prepare:
    // Marking has not begun, so the zones can go straight back to NoGC and the collection ends
    // here without a further slice.
    case State::MarkRoots:
      forEachZone([](ZoneHeap* aZone) {
        if (aZone->collectionStarted()) {
          aZone->setState(GCState::NoGC);
          aZone->clearGCSliceThresholds();
        }
      });
      collectionState = State::NotActive;
      grayBitsInvalid.fetch_or(1, std::memory_order_relaxed);
      break;
    case State::Mark: {
      // Must come before finishCollection, after which the zones no longer count as being
      // collected and would be missed.
      forEachZone([](ZoneHeap* aZone) {
        if (aZone->collectionStarted()) aZone->clearGCSliceThresholds();
      });
      marker->resetMarking();
      // The marker's end of collection unmarks the premarked free cells and leaves every zone
      // uncollected; the zones' schedule for the next cycle is kept.
      EngineVector<bool, 8> schedule;
      bool saved = true;
      for (ZoneHeap* zone : zones) saved &= schedule.Append(zone->scheduled);
      marker->finishCollection();
      if (saved) {
        for (size_t i = 0; i < zones.Length(); ++i) zones[i]->scheduled = schedule[i];
      }
      markingDoneYielded = false;
      // Skips sweeping, since an unfinished marking cannot tell which cells are dead. The slice
      // that follows the reset does just the finishing work.
      collectionState = State::Finish;
      grayBitsInvalid.fetch_or(1, std::memory_order_relaxed);
      break;
    }
    case State::Sweep:
      // The group being swept is finished; the rest keep their dead cells until next time.
      AbandonSweeping(this);
      // Makes incrementalSlice pass over the sweep step and go on to Finalize.
      sweepDone = true;
      [[fallthrough]];
    case State::Finalize:
      compactThisCycle = false;
      break;
    // Compaction that has begun is carried through instead of being dropped.
    case State::Compact:
      compactingStarted = true;
      break;
    case State::Decommit:
      break;
  }
  if (!stats.aborted && stats.slices.Length()) {
    stats.slices[stats.slices.Length() - 1].resetReason = aReason;
  }
  // Both results let the remaining work run in gcCycle; they differ in whether collect then starts
  // a new collection.
  return aReason == GCAbortReason::AbortRequested ? IncrementalResult::Abort
                                                  : IncrementalResult::Reset;
}

// ---- One slice ----------------------------------------------------------------------------------

void GCRuntime::incrementalSlice(SliceBudget& aBudget, GCReason aReason, bool) {
  // The switch falls through from one state to the next until the budget runs out or the
  // collection ends. A step that breaks leaves collectionState where it is, so the next slice
  // enters at the same case.
  AutoMajorScope scope(this);
  sliceReason = aReason;
  sliceStartState = collectionState;
  sliceIsIncremental = !aBudget.isUnlimited();

  switch (collectionState) {
    case State::NotActive: {
      // Kept for the whole collection, while sliceReason changes with each slice. Compaction and
      // finishIncremental decide by this one.
      cycleReason = aReason;
      compactThisCycle = compactingEnabled && hasCurrentOptions &&
                         (currentOptions == GCOptions::Shrink ||
                          currentOptions == GCOptions::Shutdown);
      // An incremental shrinking collection leaves an animating runtime uncompacted, unless
      // memory is short or the user is away.
      if (compactThisCycle && currentOptions == GCOptions::Shrink && sliceIsIncremental &&
          aReason != GCReason::MEM_PRESSURE && aReason != GCReason::USER_INACTIVE &&
          IsCurrentlyAnimating(lastAnimationTime, GCNow())) {
        compactThisCycle = false;
      }
      compactingStarted = false;
      rootsRemovedSinceStart = false;
      sweepDone = false;
      collectionState = State::Prepare;
      size_t chosen = 0;
      forEachZone([&](ZoneHeap* aZone) {
        // wasCollected outlives the zone's collection state, so the statistics and
        // finishCollectionCycle can still tell which zones took part.
        aZone->wasCollected = aZone->scheduled;
        if (aZone->scheduled) {
          aZone->setState(GCState::Prepare);
          ++chosen;
        }
      });
      stats.collectedZoneCount = chosen;
      stats.sweptZoneCount = 0;
      stats.compartmentCount = stats.collectedCompartmentCount = stats.realmCount = 0;
      for (Compartment* c = rt->compartments; c; c = c->nextInRuntime) {
        ++stats.compartmentCount;
        stats.realmCount += c->realmCount;
        ZoneHeap* heap = c->zone ? c->zone->gcHeap : nullptr;
        if (heap && heap->collectionStarted()) ++stats.collectedCompartmentCount;
      }
      stats.collectedHeapBytesBefore = 0;
      forEachZone([&](ZoneHeap* aZone) {
        if (aZone->collectionStarted()) {
          // Taken before anything is freed; the survival figures and the collection rate are
          // measured against it.
          aZone->heapSizeAtCollectionStart = aZone->heapSize.load(std::memory_order_relaxed);
          stats.collectedHeapBytesBefore += aZone->heapSizeAtCollectionStart;
        }
      });
      // No zone was scheduled, so the collection ends at once without going through the Finish
      // step.
      if (!chosen) {
        collectionState = State::NotActive;
        break;
      }
      [[fallthrough]];
    }
    case State::Prepare: {
      // The mark bits of the chosen zones are cleared as marking begins.
      AutoPhase phase(stats, PhaseKind::PREPARE);
      {
        AutoPhase discard(stats, PhaseKind::MARK_DISCARD_CODE);
        GetJitCodeHooks().discardJitCodeForCollection(rt);
      }
      {
        AutoPhase purge(stats, PhaseKind::PURGE);
        forEachZone([](ZoneHeap* aZone) {
          if (aZone->state == GCState::Prepare) GetCellSweepingHooks().purgeShapeCaches(aZone);
        });
      }
      collectionState = State::MarkRoots;
    }
      [[fallthrough]];
    case State::MarkRoots: {
      AutoPhase phase(stats, PhaseKind::MARK);
      ++majorGCNumber;
      markSliceCount = 0;
      markingDoneYielded = false;
      {
        // Background finalization of the last collection ends before marking clears mark bits.
        AutoPhase wait(stats, PhaseKind::WAIT_BACKGROUND_THREAD);
        WaitBackgroundSweepEnd(this);
      }
      // beginMarking collects exactly the scheduled zones.
      forEachZone([](ZoneHeap* aZone) { aZone->scheduled = aZone->collectionStarted(); });
      {
        AutoPhase roots(stats, PhaseKind::MARK_ROOTS);
        marker->beginMarking();
      }
      collectionState = State::Mark;
    }
      [[fallthrough]];
    case State::Mark: {
      bool done;
      {
        AutoPhase phase(stats, PhaseKind::MARK);
        ++markSliceCount;
        // The marker works on a copy, so the budget that reaches sweeping in the same slice does
        // not carry its changes.
        SliceBudget markBudget = aBudget;
        done = marker->markSlice(markBudget) != GCMarker::SliceResult::NotFinished;
        // An incremental collection that needed several marking slices yields once more before its
        // last step. If the second slice finishes marking, it stops there, and the third one finds
        // marking done with the flag set and calls endMarking. Marking that is done in the first
        // slice does not yield.
        if (done && sliceIsIncremental && !markingDoneYielded && markSliceCount >= 2) {
          markingDoneYielded = true;
          done = false;
        } else if (done) {
          AutoPhase weak(stats, PhaseKind::MARK_WEAK);
          marker->endMarking();
        }
      }
      if (!done) {
        break;
      }
      {
        AutoPhase sweep(stats, PhaseKind::SWEEP);
        AutoPhase compartments(stats, PhaseKind::SWEEP_COMPARTMENTS);
        AutoPhase weakMaps(stats, PhaseKind::SWEEP_WEAKMAPS);
        marker->sweepWeakMaps();
      }
      // Cleared for the next collection's marking, which uses the same two fields for its yield.
      markingDoneYielded = false;
      markSliceCount = 0;
      collectionState = State::Sweep;
      [[fallthrough]];
    }
    case State::Sweep:
      // sweepDone is already set after a reset, where AbandonSweeping has ended the sweep.
      if (!sweepDone && !GetSweepingHooks().sweepZones(this, aBudget)) {
        break;
      }
      sweepDone = true;
      collectionState = State::Finalize;
      [[fallthrough]];
    case State::Finalize: {
      forEachZone([](ZoneHeap* aZone) {
        if (aZone->state == GCState::Sweep) {
          aZone->setState(GCState::Finished);
        }
      });
      // Zones made for realms that are gone are destroyed once their arenas are all back.
      bool candidates = false;
      forEachZone([&](ZoneHeap* aZone) {
        // A cheap test first, so collections with no such zone avoid waiting for the background
        // thread.
        candidates |= aZone->zone->madeForRealm && aZone->zone->compartmentCount == 0;
      });
      if (candidates) {
        AutoPhase sweep(stats, PhaseKind::SWEEP);
        AutoPhase destroy(stats, PhaseKind::DESTROY);
        WaitBackgroundSweepEnd(this);
        stats.sweptZoneCount += sweepZones(destroying);
      }
    }
      collectionState = State::Compact;
      // With a limited budget compaction starts in a slice of its own, after the mutator has had a
      // turn. Without compaction the slice carries on.
      if (compactThisCycle && !aBudget.isUnlimited()) {
        break;
      }
      [[fallthrough]];
    case State::Compact:
      if (compactThisCycle) {
        AutoPhase phase(stats, PhaseKind::COMPACT);
        compactingStarted = true;
        // False means zones are left, so the state stays Compact and the next slice goes on with
        // them.
        if (!GetSweepingHooks().compactZones(this, aBudget)) {
          break;
        }
      }
      collectionState = State::Decommit;
      [[fallthrough]];
    case State::Decommit:
      // A shrinking collection gives free arenas and surplus empty chunks back to the system.
      if (hasCurrentOptions && currentOptions == GCOptions::Shrink) {
        AutoPhase phase(stats, PhaseKind::DECOMMIT);
        DecommitFreeMemory(this);
      }
      collectionState = State::Finish;
      [[fallthrough]];
    case State::Finish:
      {
        // Heap walks after the collection see every arena on its list.
        AutoPhase wait(stats, PhaseKind::WAIT_BACKGROUND_THREAD);
        WaitBackgroundSweepEnd(this);
      }
      finishCollectionCycle();
      // Set last, since gcCycle takes NotActive to mean that all the work of the collection is
      // complete.
      collectionState = State::NotActive;
      break;
  }
}

// Ends the marker's part, then measures how fast each zone was collected and derives the new start
// thresholds from that. Called from the Finish step, including after a reset during marking.
void GCRuntime::finishCollectionCycle() {
  marker->stop();
  // Gives back a mark stack that grew during this collection, so one deep object graph does not
  // keep the memory.
  if (marker->stackCapacity() != 4096) {
    (void)marker->resizeStack(4096);  // a failed resize keeps the old storage
  }
  EngineVector<bool, 8> schedule;
  bool saved = true;
  // finishCollection changes the zones' schedule, so it is saved and put back. If the copy could
  // not be made, the schedule is left as the marker leaves it.
  for (ZoneHeap* zone : zones) saved &= schedule.Append(zone->scheduled);
  marker->finishCollection();
  MaybePrintBufferStats(this, /* aAfterMajorGC = */ true);
  if (saved) {
    for (size_t i = 0; i < zones.Length(); ++i) zones[i]->scheduled = schedule[i];
  }
  TimeStamp now = GCNow();
  double collectionSeconds = TicksToMilliseconds(ClampedSince(now, stats.cycleStart)) / 1000.0;
  uint64_t total = stats.collectedHeapBytesBefore;
  forEachZone([&](ZoneHeap* aZone) {
    if (!aZone->wasCollected) return;
    if (total && tunables.balancedHeapLimitsEnabled) {
      // The zone's share of the collection's time, plus the time spent on it alone.
      double bytes = double(aZone->heapSizeAtCollectionStart);
      // A zone with 30 of 120 MiB in a 2 s collection is charged 0.5 s. With 0.1 s spent on it
      // alone that makes 0.6 s, a rate of 50 MiB per second.
      double seconds = bytes / double(total) * collectionSeconds +
                       TicksToMilliseconds(aZone->collectionTicks) / 1000.0;
      if (bytes > 0 && seconds > 0) {
        aZone->collectionRate =
            SmoothRate(aZone->collectionRate, bytes / (seconds * double(1 << 20)));
      }
    }
    aZone->collectionTicks = 0;
    aZone->clearGCSliceThresholds();
  });
  // Comes after the loop, so the thresholds are computed with the new collection rates.
  updateGCStartThresholds();
  lastCycleEndTime = now;
}

// Installs the two steps the runtime uses when it shuts down: finishing a running collection, then
// a last one over all zones. The lambdas capture nothing and find the collector through the
// runtime passed to them.
void InstallShutdownHooks(JSRuntime* aRuntime) {
  aRuntime->finishIncrementalGCForShutdown = [](JSRuntime* aRt) {
    GCRuntime* gc = aRt->gc;
    if (gc->isIncrementalGCInProgress()) {
      gc->finishIncremental(GCReason::FINISH_GC);
    }
  };
  aRuntime->collectForShutdown = [](JSRuntime* aRt) {
    GCRuntime* gc = aRt->gc;
    // Helper work is stopped or awaited before the heap is torn down.
    gc->chunkAllocTask.cancelAndJoin();
    WaitBackgroundSweepEnd(gc);
    // From here on collect refuses all but a Shutdown collection. No other collection may be
    // running at this point, because runNonIncremental sets the Shutdown option only when it
    // starts a new one.
    gc->destroying = true;
    gc->scheduleAllZones();
    gc->runNonIncremental(GCOptions::Shutdown, GCReason::DESTROY_RUNTIME);
  };
}

}  // namespace js::gc

// ---- The embedding's entry points -----------------------------------------------------------------

namespace JS {

using js::gc::GCRuntime;

namespace {
GCRuntime* GCOf(JSContext* aCx) { return aCx->runtime()->gc; }
}  // namespace

void SetGCCallback(JSContext* aCx, GCCallback aCallback, void* aData) {
  GCOf(aCx)->gcCallback = aCallback;
  GCOf(aCx)->gcCallbackData = aData;
}

// Returns the earlier callback, so the caller can chain to it or put it back later.
GCSliceCallback SetGCSliceCallback(JSContext* aCx, GCSliceCallback aCallback) {
  GCSliceCallback old = GCOf(aCx)->sliceCallback;
  GCOf(aCx)->sliceCallback = aCallback;
  return old;
}

// Marks the zones without collecting. The schedule is used by the next collection, which a
// separate call has to start.
void PrepareForFullGC(JSContext* aCx) {
  GCOf(aCx)->fullCollectionRequested = true;
  GCOf(aCx)->scheduleAllZones();
}

// A zone without a collector heap has nothing to collect and is passed over.
void PrepareZoneForGC(JSContext*, Zone* aZone) {
  if (aZone->gcHeap) {
    aZone->gcHeap->scheduled = true;
  }
}

bool IsGCScheduled(JSContext* aCx) {
  for (js::gc::ZoneHeap* zone : GCOf(aCx)->zones) {
    if (zone->scheduled) return true;
  }
  return false;
}

void NonIncrementalGC(JSContext* aCx, GCOptions aOptions, GCReason aReason) {
  GCOf(aCx)->runNonIncremental(aOptions, aReason);
}

void StartIncrementalGC(JSContext* aCx, GCOptions aOptions, GCReason aReason,
                        const js::gc::SliceBudget& aBudget) {
  GCOf(aCx)->startIncremental(aOptions, aReason, aBudget);
}

void IncrementalGCSlice(JSContext* aCx, GCReason aReason, const js::gc::SliceBudget& aBudget) {
  GCOf(aCx)->continueIncremental(aReason, aBudget);
}

void FinishIncrementalGC(JSContext* aCx, GCReason aReason) {
  GCOf(aCx)->finishIncremental(aReason);
}

void AbortIncrementalGC(JSContext* aCx) {
  // Without this test the call would enter collect with no collection to abort.
  if (IsIncrementalGCInProgress(aCx)) {
    GCOf(aCx)->abortIncremental();
  }
}

bool IsIncrementalGCInProgress(JSContext* aCx) { return IsIncrementalGCInProgress(aCx->runtime()); }

bool IsIncrementalGCInProgress(JSRuntime* aRt) {
  return aRt->gc && aRt->gc->isIncrementalGCInProgress();
}

// Asks about the runtime of the calling thread, so a thread without a context gets false.
bool RuntimeHeapIsBusy() {
  JSContext* cx = js::TlsContext.get();
  return cx && cx->runtime()->gc && cx->runtime()->gc->heapIsBusy();
}

}  // namespace JS

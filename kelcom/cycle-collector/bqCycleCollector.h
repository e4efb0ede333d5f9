// The cycle collector's entry points. Every thread that owns cycle-collected objects (the main
// thread, each worker) has its own collector, made by bqCycleCollector_startThread and destroyed
// by bqCycleCollector_shutdown; every entry point acts on the calling thread's collector and does
// nothing (or reports nothing) on a thread without one.
//
// Who starts collections: the main thread's collection scheduler does not exist yet, so
// collections run only when asked (bqCycleCollector_collect, bqCycleCollector_collectSlice,
// forget-skippable through bqCycleCollector_removeSkippable) and at shutdown.
#ifndef KELCOM_CYCLE_COLLECTOR_BQCYCLECOLLECTOR_H_
#define KELCOM_CYCLE_COLLECTOR_BQCYCLECOLLECTOR_H_

#include <stdint.h>

#include "kelcom/cycle-collector/GCSliceBudget.h"
#include "kelcom/cycle-collector/bqCycleCollectionParticipant.h"
#include "platform/hlvglue/TimeStamp.h"

class CycleCollectedJSContext;
class bqICycleCollectorListener;
class bqICycleCollectorLogSink;
class CollectorStatistics;

// Why a collection runs. Values from 128 on are manual.
enum class CCReason : uint8_t {
  NO_REASON = 0,
  MANY_SUSPECTED = 1,
  TIMED = 2,
  GC_FINISHED = 3,
  SLICE = 4,
  GC_WAITING = 128,
  API = 129,
  DUMP_HEAP = 130,
  MEM_PRESSURE = 131,
  IPC_MESSAGE = 132,
  WORKER = 133,
  SHUTDOWN = 134,
};
inline bool IsManualCCReason(CCReason aReason) { return uint8_t(aReason) >= 128; }
// "<unknown-reason>" for a value outside the table.
const char* CCReasonToString(CCReason aReason);

struct CycleCollectorResults {
  bool mForcedGC = false;
  bool mMergedZones = false;
  bool mAnyManual = false;
  uint32_t mSuspectedAtCCStart = 0;
  uint32_t mVisitedRefCounted = 0;
  uint32_t mVisitedGCed = 0;
  uint32_t mFreedRefCounted = 0;
  uint32_t mFreedGCed = 0;
  uint32_t mFreedJSZones = 0;
  uint32_t mNumSlices = 1;
};

// Makes sure the thread-local slot exists; always true.
bool bqCycleCollector_init();
// Gives the calling thread its collector and statistics; a second call on one thread stops the
// process.
void bqCycleCollector_startThread();
void bqCycleCollector_attachJSContext(CycleCollectedJSContext* aContext);
void bqCycleCollector_detachJSContext();
CycleCollectedJSContext* CurrentJSContextOfThread();
// The calling thread's record; only after bqCycleCollector_startThread on that thread.
CollectorStatistics& CurrentCollectorStatistics();

// Called before unlinking, and after each forget-skippable pass.
void bqCycleCollector_setUnlinkHook(void (*aHook)());
void bqCycleCollector_setSkippableHook(void (*aHook)());

// A complete manual collection; true when anything was collected.
bool bqCycleCollector_collect(CCReason aReason, bqICycleCollectorListener* aManualListener);
// One slice of an incremental collection.
bool bqCycleCollector_collectSlice(GCSliceBudget& aBudget, CCReason aReason,
                                   bool aPreferShorterSlices);
void bqCycleCollector_beforeGarbageCollection();
void bqCycleCollector_completeCurrentCollection();
// Frees snow-white objects, runs the shutdown collections when asked, and destroys the calling
// thread's collector.
void bqCycleCollector_shutdown(bool aDoCollect);
void bqCycleCollector_scheduleDeferredDeletion(bool aContinuation, bool aPurge);

// Forget-skippable: drops suspects that are known to be alive or cannot form a cycle.
void bqCycleCollector_removeSkippable(halvane::TimeStamp aStartTime, GCSliceBudget& aBudget,
                                      bool aInIdle, bool aRemoveChildlessNodes,
                                      bool aAsyncSnowWhiteFreeing);
// Deletes snow-white objects (suspects whose count is zero); true when any were found.
bool bqCycleCollector_runDeferredDeletion();
bool bqCycleCollector_runDeferredDeletionIfManyDead();
bool bqCycleCollector_runDeferredDeletionWithBudget(GCSliceBudget& aBudget);

// Suspects of the calling thread's collector (plus the main-thread array on the main thread).
uint32_t CycleCollectorSuspectedCount();

// A file log sink with one reference; the GC log only when asked.
bqICycleCollectorLogSink* bqCycleCollector_newLogSink(bool aWantGCLog);
// A logger with a new sink that wants the GC log, with one reference.
bqICycleCollectorListener* CreateCCLogger();

// Whether the calling thread's collector is between collections (true without a collector).
bool bqCycleCollector_isIdle();
// The results of the calling thread's last (or current) collection; null without a collector.
const CycleCollectorResults* bqCycleCollector_lastResults();

// The collector's memory report: one call of aReport per non-zero amount (bytes of heap memory).
// The main thread's collector gives the same reports to the memory reporter manager, with which
// it registers weakly while a script runtime is registered.
void bqCycleCollector_collectReports(void (*aReport)(const char* aPath, int64_t aAmount,
                                                     const char* aDescription, void* aClosure),
                                     void* aClosure);

namespace halvane::cyclecollector {
// Installs the suspect and dead-object hooks of reference counting. Done by
// bqCycleCollector_init; objects released before it stay counted as uncollected.
void InstallReferenceCountingHooks();
}  // namespace halvane::cyclecollector

#endif  // KELCOM_CYCLE_COLLECTOR_BQCYCLECOLLECTOR_H_

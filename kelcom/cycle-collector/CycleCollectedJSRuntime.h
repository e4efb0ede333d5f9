// What the cycle collector asks of a thread's script runtime and context. The script engine
// implements these two interfaces and registers its context with bqCycleCollector_attachJSContext;
// a thread without script registers nothing, and the collector then has no gray roots, merges no
// zones, forces no garbage collection and keeps no script things of dying objects.
// All calls are made on the collector's own thread.
#ifndef KELCOM_CYCLE_COLLECTOR_CYCLECOLLECTEDJSRUNTIME_H_
#define KELCOM_CYCLE_COLLECTOR_CYCLECOLLECTEDJSRUNTIME_H_

#include <stdint.h>
#include <stdio.h>

#include "kelcom/cycle-collector/bqCycleCollectionParticipant.h"

struct CycleCollectorResults;
enum class CCReason : uint8_t;

class CycleCollectedJSRuntime {
 public:
  enum class DeferredFinalizeType : uint8_t { Incrementally = 1, Now = 2 };

  virtual void BeginCycleCollectionCallback(CCReason aReason) = 0;
  virtual void EndCycleCollectionCallback(const CycleCollectorResults& aResults) = 0;
  virtual bool AreGCGrayBitsValid() = 0;
  virtual void FixWeakMappingGrayBits() = 0;
  // A full, non-incremental collection; aShutdown adds the shutdown option. aReason is the
  // engine's reason name ("CC_FORCED", "SHUTDOWN_CC").
  virtual void GarbageCollect(bool aShutdown, const char* aReason) = 0;
  virtual bool UsefulToMergeZones() = 0;
  virtual void TraverseRoots(CCRootCallback& aCallback) = 0;
  virtual void FinalizeDeferredThings(DeferredFinalizeType aType) = 0;
  virtual void AddZoneWaitingForGC(void* aZone) = 0;
  virtual void PrepareForForgetSkippable() = 0;
  virtual void DispatchDeferredDeletion(bool aContinuation, bool aPurge) = 0;
  virtual bqCycleCollectionParticipant* GCThingParticipant() = 0;
  virtual bqCycleCollectionParticipant* ZoneParticipant() = 0;
  // Writes the heap as the garbage collector sees it (the "gc-edges" log).
  virtual bqresult DumpHeap(FILE* aStream) = 0;
  // A native holding script things: the runtime traces them (through aParticipant's Trace) as
  // gray roots until the holder is unregistered.
  virtual void RegisterJSHolder(void* aHolder, bqCycleCollectionParticipant* aParticipant) = 0;
  virtual void UnregisterJSHolder(void* aHolder) = 0;

  // The engine's side.
  virtual bool IsIncrementalGCInProgress() = 0;
  // Prepares and finishes the incremental collection in progress.
  virtual void FinishIncrementalGC(const char* aReason) = 0;
  // The per-zone preparation made at the start of each collection slice.
  virtual void PrepareZonesForCollectionSlice() = 0;
  // While set, the engine asks aQuery whether a thing the collector found garbage is white.
  virtual void SetWhiteQuery(bool (*aQuery)(void* aClosure, GCCellPtr aThing), void* aClosure) = 0;
  // Tenured, gray-marked and of a kind that takes part in cycle collection.
  virtual bool IsGrayCCThing(GCCellPtr aThing) = 0;
  virtual void* ZoneOf(GCCellPtr aThing) = 0;
  virtual bool IsSystemZone(void* aZone) = 0;
  virtual bool AllZoneGlobalsAreGray(void* aZone) = 0;

 protected:
  ~CycleCollectedJSRuntime() = default;
};

class CycleCollectedJSContext {
 public:
  virtual CycleCollectedJSRuntime* Runtime() = 0;
  virtual void ShutdownAsyncTasks() = 0;
  virtual void PerformMicroTaskCheckPoint(bool aForce) = 0;
  virtual void ProcessStableStateQueue() = 0;
  // Releases and clears the objects kept alive until the end of the current task.
  virtual void ClearPendingHeldObjects() = 0;

 protected:
  ~CycleCollectedJSContext() = default;
};

#endif  // KELCOM_CYCLE_COLLECTOR_CYCLECOLLECTEDJSRUNTIME_H_

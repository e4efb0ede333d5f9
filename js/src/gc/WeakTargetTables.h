// Weak targets: script-visible weak references and finalization-registry records learn here when
// their target dies. Each zone that needs it owns tables that file every weak reference and every
// record under its target, keyed by the target's unique id so that a moved target keeps its
// entry. Sweeping clears the weak references of dead targets and queues the records of dead
// targets on their registry's queue, which is handed once per collection to the embedding's job
// queue; compaction updates targets and observers that moved.
//
// The observer objects (weak references, records, queues) belong to the built-ins, which reach
// them through WeakTargetHooks; the tables hold them weakly and drop the ones that die.
#ifndef JS_SRC_GC_WEAKTARGETTABLES_H_
#define JS_SRC_GC_WEAKTARGETTABLES_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/GCHashTable.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Nursery.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineVector.h"
#include "kelcom/base/Seam.h"

class JSObject;

namespace js::gc {

// What the tables ask of the built-ins that own the observer objects.
struct WeakTargetHooks {
  // The weak reference's target died: it now answers undefined.
  void (*clearWeakRefTarget)(JSObject* aWeakRef);
  // The weak reference's target moved to aTarget.
  void (*weakRefTargetMoved)(JSObject* aWeakRef, Cell* aTarget);
  // The record's target died: the record joins its queue's records waiting for clean-up.
  void (*queueRecord)(JSObject* aQueue, JSObject* aRecord);
  // Hands a queue with records waiting to the embedding's job queue (once until its job runs);
  // false when no job queue could take it.
  bool (*scheduleCleanup)(JSObject* aQueue);
};
halvane::Seam<WeakTargetHooks>& WeakTargetSeam();
inline const WeakTargetHooks& GetWeakTargetHooks() { return WeakTargetSeam().Get(); }

class WeakTargetTables final : public NurseryWeakTable {
 public:
  explicit WeakTargetTables(Nursery* aNursery) : mNursery(aNursery) {}
  ~WeakTargetTables();
  WeakTargetTables(const WeakTargetTables&) = delete;
  WeakTargetTables& operator=(const WeakTargetTables&) = delete;

  struct Record {
    JSObject* record;
    JSObject* queue;
  };
  using WeakRefList = EngineVector<JSObject*, 1>;
  using RecordList = EngineVector<Record, 1>;

  // Files an observer under its target (newest first); false on out of memory.
  [[nodiscard]] bool insertWeakRef(Cell* aTarget, JSObject* aWeakRef);
  [[nodiscard]] bool insertRecord(Cell* aTarget, JSObject* aRecord, JSObject* aQueue);
  // Removes one observer; a target left without observers loses its entry.
  void removeWeakRef(Cell* aTarget, JSObject* aWeakRef);
  // Unregistering: every record of aQueue filed under aTarget; the number removed.
  size_t removeRecords(Cell* aTarget, JSObject* aQueue);
  bool hasTargetEntry(Cell* aTarget) const;
  size_t weakRefCount(Cell* aTarget) const;
  size_t recordCount(Cell* aTarget) const;

  // Sweeping (aTrc answers whether a cell lives, and where it is now).
  void sweepWeakRefTargets(Tracer* aTrc);
  void sweepFinalizationTargets(Tracer* aTrc, EngineVector<JSObject*, 8>* aQueuesToSchedule);
  // After a minor collection: dead young observers leave, promoted ones are followed, and the
  // targets that died young clear their weak references and queue their records.
  void sweepAfterMinorCollection(Nursery* aNursery) override;

 private:
  // Lists the tables with the nursery when a target or an observer is young.
  [[nodiscard]] bool noteYoung(Cell* aTarget, JSObject* aFirst, JSObject* aSecond);

  Nursery* mNursery;
  // Keyed by unique id: a moved target finds its entry at its new address.
  EngineHashMap<Cell*, WeakRefList, UniqueIdHasher<Cell>> mWeakRefs;
  EngineHashMap<Cell*, RecordList, UniqueIdHasher<Cell>> mRecords;
};

// Registration from the built-ins: the tables of the target's zone, made on first need. False on
// out of memory, reported on the context.
[[nodiscard]] bool RegisterWeakRef(JSContext* aCx, Cell* aTarget, JSObject* aWeakRef);
[[nodiscard]] bool RegisterFinalizationRecord(JSContext* aCx, Cell* aTarget, JSObject* aRecord,
                                              JSObject* aQueue);
void UnregisterWeakRef(Cell* aTarget, JSObject* aWeakRef);
size_t UnregisterFinalizationRecords(Cell* aTarget, JSObject* aQueue);
// Whether any weak reference or record is filed under the cell (no unique id is made).
bool IsFinalizationObserverTarget(Cell* aTarget);

// The collector's steps: sweeping one zone's tables (and scheduling the queues of dead targets),
// and following moved cells after compaction.
void SweepWeakTargets(ZoneHeap* aZone, Tracer* aTrc);
void FixWeakTargetsAfterMove(ZoneHeap* aZone, Tracer* aTrc);
// Frees a zone's tables.
void DestroyWeakTargetTables(ZoneHeap* aZone);

}  // namespace js::gc

#endif  // JS_SRC_GC_WEAKTARGETTABLES_H_

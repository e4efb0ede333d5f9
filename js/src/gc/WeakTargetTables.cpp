// Weak targets: the per-zone tables of weak references and finalization records, their sweeping
// and their update after compaction.
#include "js/src/gc/WeakTargetTables.h"

#include <new>

#include "js/src/gc/Marking.h"
#include "js/src/vm/JSContext.h"
#include "kelcom/diagnostics/MissingNeighbour.h"

namespace js::gc {

namespace {

// The four functions from here on are the default entries of the hook table. This one leaves the
// weak reference untouched, so sweeping still drops the table entry of a dead target but the
// WeakRef object is not told.
void NoClearWeakRef(JSObject*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the WeakRef built-in (a dead target is not cleared)");
}
void NoWeakRefMoved(JSObject*, Cell*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the WeakRef built-in (a moved target is not followed)");
}
void NoQueueRecord(JSObject*, JSObject*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the FinalizationRegistry built-in (records are not queued)");
}
// The false answer means that no job queue took the queue. Both sweeps that schedule discard that
// answer, so it changes nothing in the tables.
bool NoCleanupJobQueue(JSObject*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the embedding's job queue (clean-up jobs are not run)");
  return false;
}

// Constant initialization puts the default hooks in place before any dynamic initializer runs, so
// a lookup during start-up finds callable functions.
constinit halvane::Seam<WeakTargetHooks> sWeakTargetSeam({
    .clearWeakRefTarget = NoClearWeakRef,
    .weakRefTargetMoved = NoWeakRefMoved,
    .queueRecord = NoQueueRecord,
    .scheduleCleanup = NoCleanupJobQueue,
});

// Weak-traces an object observer; null when it died.
JSObject* TraceObserver(Tracer* aTrc, JSObject* aObserver, const char* aName) {
  // The handler may overwrite the pointer it is given, so it works on a local copy. The caller's
  // list changes only when the caller stores the returned address.
  Cell* cell = reinterpret_cast<Cell*>(aObserver);
  if (!aTrc->dispatch(JS::TraceKind::Object, &cell, aName)) {
    return nullptr;
  }
  return reinterpret_cast<JSObject*>(cell);
}

// Both maps are looked up by the target's unique id and not by its address, so callers may pass
// the address the target has now.
template <class Map>
typename Map::Ptr FindTarget(const Map& aMap, Cell* aTarget) {
  return LookupByUniqueId(aMap, aTarget);
}

// Null while nothing has been registered for a target in this zone, so callers test the result.
WeakTargetTables* TablesOf(Cell* aTarget) { return aTarget->zoneHeap()->weakTargets; }

// Allocation does not throw. A null result means out of memory, and the registration functions
// report it on the context.
WeakTargetTables* EnsureTables(JSContext* aCx, ZoneHeap* aZone) {
  if (!aZone->weakTargets) {
    aZone->weakTargets = new (std::nothrow) WeakTargetTables(aCx->runtime()->gc->nursery);
  }
  return aZone->weakTargets;
}

// Where a cell is after a minor collection: itself when it is tenured or was not collected, its
// copy when it was promoted, null when it died.
template <typename T>
T* AfterMinorCollection(Nursery* aNursery, T* aThing) {
  // Both tests come before the forwarding check because only a cell in the collected space can
  // have been promoted or have died. For other cells, not being forwarded says nothing about
  // death.
  Cell* cell = reinterpret_cast<Cell*>(aThing);
  if (!IsInsideNursery(cell) || !aNursery->inCollectedSpace(cell)) return aThing;
  return IsNurseryForwarded(cell) ? reinterpret_cast<T*>(NurseryForwarded(cell)) : nullptr;
}

}  // namespace

halvane::Seam<WeakTargetHooks>& WeakTargetSeam() { return sWeakTargetSeam; }

// ---- The tables ---------------------------------------------------------------------------------

WeakTargetTables::~WeakTargetTables() {
  // The nursery holds a pointer to listed tables, which would dangle once they are freed.
  if (listedInNursery) mNursery->unregisterWeakTable(this);
}

// One young cell among the three is enough, since its address can change or its life can end at
// the next minor collection. aSecond may be null, as it is for weak references, which have no
// queue. When all are tenured this succeeds without touching the nursery.
bool WeakTargetTables::noteYoung(Cell* aTarget, JSObject* aFirst, JSObject* aSecond) {
  bool young = IsInsideNursery(aTarget) || IsInsideNursery(reinterpret_cast<Cell*>(aFirst)) ||
               (aSecond && IsInsideNursery(reinterpret_cast<Cell*>(aSecond)));
  return !young || mNursery->registerWeakTableWithNurseryEntries(this);
}

// The unique id must exist before the map is touched, because the map hashes by it. The tables are
// also listed with the nursery before the entry is made, so no young pointer is stored in tables
// that the next minor collection would pass over.
bool WeakTargetTables::insertWeakRef(Cell* aTarget, JSObject* aWeakRef) {
  uint64_t id;
  if (!EnsureCellUniqueId(aTarget, &id) || !noteYoung(aTarget, aWeakRef, nullptr)) {
    return false;
  }
  auto p = mWeakRefs.FindForInsert(aTarget);
  if (!p.Found() && !mWeakRefs.InsertAt(p, aTarget, WeakRefList())) {
    return false;
  }
  // A fresh lookup serves both cases, an entry that was already there and one that InsertAt has
  // just made.
  WeakRefList& list = mWeakRefs.Find(aTarget)->value;
  // Newest first.
  if (!list.Append(aWeakRef)) {
    return false;
  }
  // Append only makes room at the end; the shift then frees the front slot. With [b, a] and a new
  // c, the list goes from [b, a, c] to [b, b, a], and the store below gives [c, b, a].
  for (size_t i = list.Length() - 1; i > 0; --i) list[i] = list[i - 1];
  list[0] = aWeakRef;
  return true;
}

bool WeakTargetTables::insertRecord(Cell* aTarget, JSObject* aRecord, JSObject* aQueue) {
  uint64_t id;
  if (!EnsureCellUniqueId(aTarget, &id) || !noteYoung(aTarget, aRecord, aQueue)) {
    return false;
  }
  auto p = mRecords.FindForInsert(aTarget);
  if (!p.Found() && !mRecords.InsertAt(p, aTarget, RecordList())) {
    return false;
  }
  RecordList& list = mRecords.Find(aTarget)->value;
  if (!list.Append(Record{aRecord, aQueue})) {
    return false;
  }
  for (size_t i = list.Length() - 1; i > 0; --i) list[i] = list[i - 1];
  list[0] = Record{aRecord, aQueue};
  return true;
}

// A target or weak reference that was never filed is ignored. At most one occurrence is removed,
// so a weak reference filed twice needs two calls.
void WeakTargetTables::removeWeakRef(Cell* aTarget, JSObject* aWeakRef) {
  auto p = FindTarget(mWeakRefs, aTarget);
  if (!p) {
    return;
  }
  WeakRefList& list = p->value;
  for (size_t i = 0; i < list.Length(); ++i) {
    if (list[i] == aWeakRef) {
      list.Erase(i);
      break;
    }
  }
  if (list.Empty()) {
    mWeakRefs.RemoveAt(p);
  }
}

size_t WeakTargetTables::removeRecords(Cell* aTarget, JSObject* aQueue) {
  auto p = FindTarget(mRecords, aTarget);
  if (!p) {
    return 0;
  }
  RecordList& list = p->value;
  size_t removed = 0;
  // The index advances only when nothing is erased, because Erase moves the next record into the
  // current slot. The remaining records keep their order.
  for (size_t i = 0; i < list.Length();) {
    if (list[i].queue == aQueue) {
      list.Erase(i);
      ++removed;
    } else {
      ++i;
    }
  }
  if (list.Empty()) {
    mRecords.RemoveAt(p);
  }
  return removed;
}

bool WeakTargetTables::hasTargetEntry(Cell* aTarget) const {
  return bool(FindTarget(mWeakRefs, aTarget)) || bool(FindTarget(mRecords, aTarget));
}

size_t WeakTargetTables::weakRefCount(Cell* aTarget) const {
  auto p = FindTarget(mWeakRefs, aTarget);
  return p ? p->value.Length() : 0;
}

// May be 0 while hasTargetEntry is true: sweeping keeps the entry of a live target whose records
// have all died.
size_t WeakTargetTables::recordCount(Cell* aTarget) const {
  auto p = FindTarget(mRecords, aTarget);
  return p ? p->value.Length() : 0;
}

void WeakTargetTables::sweepWeakRefTargets(Tracer* aTrc) {
  const WeakTargetHooks& hooks = GetWeakTargetHooks();
  // This iterator allows the current entry to be removed or rekeyed during the walk.
  for (auto it = decltype(mWeakRefs)::ModIterator(mWeakRefs); !it.Done(); it.Next()) {
    WeakRefList& list = it.Get().value;
    // Dead weak references leave the list; moved ones are followed.
    for (size_t i = 0; i < list.Length();) {
      // Observers are traced before the target, so the hooks below receive only weak references
      // that survived, at their current addresses.
      JSObject* weakRef = TraceObserver(aTrc, list[i], "WeakRef");
      if (!weakRef) {
        list.Erase(i);
        continue;
      }
      list[i++] = weakRef;
    }
    Cell* target = it.Get().key;
    Cell* moved;
    // The target is passed by value and its current address comes back in moved. The stored key
    // stays as it was until RekeyCurrent replaces it.
    if (!js::detail::TraceKeyCopy(aTrc, target, &moved, "WeakRef target")) {
      for (JSObject* weakRef : list) hooks.clearWeakRefTarget(weakRef);
      it.RemoveCurrent();
      continue;
    }
    if (list.Empty()) {
      it.RemoveCurrent();
      continue;
    }
    if (moved != target) {
      for (JSObject* weakRef : list) hooks.weakRefTargetMoved(weakRef, moved);
      it.RekeyCurrent(moved, moved);
    }
  }
}

void WeakTargetTables::sweepFinalizationTargets(Tracer* aTrc,
                                                EngineVector<JSObject*, 8>* aQueuesToSchedule) {
  const WeakTargetHooks& hooks = GetWeakTargetHooks();
  for (auto it = decltype(mRecords)::ModIterator(mRecords); !it.Done(); it.Next()) {
    RecordList& list = it.Get().value;
    // A record dies with itself or with its queue (its registry is gone).
    for (size_t i = 0; i < list.Length();) {
      JSObject* record = TraceObserver(aTrc, list[i].record, "FinalizationRecord");
      // The queue is traced only for a live record. Either one dying drops the pair, so no record
      // is queued on a dead queue.
      JSObject* queue = record ? TraceObserver(aTrc, list[i].queue, "FinalizationQueue") : nullptr;
      if (!record || !queue) {
        list.Erase(i);
        continue;
      }
      list[i++] = Record{record, queue};
    }
    Cell* target = it.Get().key;
    Cell* moved;
    if (!js::detail::TraceKeyCopy(aTrc, target, &moved, "FinalizationRecord target")) {
      // Records reach their queue in list order, the newest registration first.
      for (const Record& r : list) {
        hooks.queueRecord(r.queue, r.record);
        bool listed = false;
        // Lists each queue once however many of its records are due. Records on q1, q1 and q2
        // leave q1 and q2 in the vector, across all targets of the sweep.
        for (JSObject* q : *aQueuesToSchedule) listed |= q == r.queue;
        // No room to list the queue: its records wait for the next collection's schedule.
        if (!listed) (void)aQueuesToSchedule->Append(r.queue);
      }
      it.RemoveCurrent();
      continue;
    }
    // A live target keeps its entry, even with no record left.
    if (moved != target) {
      it.RekeyCurrent(moved, moved);
    }
  }
}

// Does the work of both tracer-driven sweeps, but takes life and new addresses from the nursery's
// forwarding. Tenured cells come back unchanged, so entries without young cells stay as they are,
// apart from ones with empty lists.
void WeakTargetTables::sweepAfterMinorCollection(Nursery* aNursery) {
  const WeakTargetHooks& hooks = GetWeakTargetHooks();
  for (auto it = decltype(mWeakRefs)::ModIterator(mWeakRefs); !it.Done(); it.Next()) {
    WeakRefList& list = it.Get().value;
    for (size_t i = 0; i < list.Length();) {
      JSObject* weakRef = AfterMinorCollection(aNursery, list[i]);
      if (!weakRef) {
        list.Erase(i);
        continue;
      }
      list[i++] = weakRef;
    }
    Cell* target = it.Get().key;
    Cell* moved = AfterMinorCollection(aNursery, target);
    if (!moved) {
      for (JSObject* weakRef : list) hooks.clearWeakRefTarget(weakRef);
      it.RemoveCurrent();
      continue;
    }
    // An entry without weak references has nobody left to notify, so it goes even though its
    // target lives.
    if (list.Empty()) {
      it.RemoveCurrent();
      continue;
    }
    if (moved != target) {
      // The copy took the unique id along, so it hashes as the old key did.
      for (JSObject* weakRef : list) hooks.weakRefTargetMoved(weakRef, moved);
      it.RekeyCurrent(moved, moved);
    }
  }
  EngineVector<JSObject*, 8> queues;
  for (auto it = decltype(mRecords)::ModIterator(mRecords); !it.Done(); it.Next()) {
    RecordList& list = it.Get().value;
    for (size_t i = 0; i < list.Length();) {
      JSObject* record = AfterMinorCollection(aNursery, list[i].record);
      JSObject* queue = record ? AfterMinorCollection(aNursery, list[i].queue) : nullptr;
      if (!record || !queue) {
        list.Erase(i);
        continue;
      }
      list[i++] = Record{record, queue};
    }
    Cell* target = it.Get().key;
    Cell* moved = AfterMinorCollection(aNursery, target);
    if (!moved) {
      for (const Record& r : list) {
        hooks.queueRecord(r.queue, r.record);
        bool listed = false;
        for (JSObject* q : queues) listed |= q == r.queue;
        if (!listed) (void)queues.Append(r.queue);
      }
      it.RemoveCurrent();
      continue;
    }
    if (moved != target) it.RekeyCurrent(moved, moved);
  }
  // Scheduling waits until both maps have been walked, so a queue with records from several dead
  // targets is handed over once.
  for (JSObject* queue : queues) (void)hooks.scheduleCleanup(queue);
}

// ---- Entry points ---------------------------------------------------------------------------------

bool RegisterWeakRef(JSContext* aCx, Cell* aTarget, JSObject* aWeakRef) {
  // The tables belong to the target's zone, whichever zone the observer is in. Unregistering finds
  // them the same way, through the target.
  WeakTargetTables* tables = EnsureTables(aCx, aTarget->zoneHeap());
  if (!tables || !tables->insertWeakRef(aTarget, aWeakRef)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  return true;
}

bool RegisterFinalizationRecord(JSContext* aCx, Cell* aTarget, JSObject* aRecord,
                                JSObject* aQueue) {
  WeakTargetTables* tables = EnsureTables(aCx, aTarget->zoneHeap());
  if (!tables || !tables->insertRecord(aTarget, aRecord, aQueue)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  return true;
}

void UnregisterWeakRef(Cell* aTarget, JSObject* aWeakRef) {
  if (WeakTargetTables* tables = TablesOf(aTarget)) tables->removeWeakRef(aTarget, aWeakRef);
}

size_t UnregisterFinalizationRecords(Cell* aTarget, JSObject* aQueue) {
  WeakTargetTables* tables = TablesOf(aTarget);
  return tables ? tables->removeRecords(aTarget, aQueue) : 0;
}

bool IsFinalizationObserverTarget(Cell* aTarget) {
  WeakTargetTables* tables = TablesOf(aTarget);
  return tables && tables->hasTargetEntry(aTarget);
}

void SweepWeakTargets(ZoneHeap* aZone, Tracer* aTrc) {
  WeakTargetTables* tables = aZone->weakTargets;
  if (!tables) {
    return;
  }
  EngineVector<JSObject*, 8> queues;
  // Weak references are cleared before any record is queued or any clean-up scheduled, so by then
  // the WeakRefs of a dead target have already been told.
  tables->sweepWeakRefTargets(aTrc);
  tables->sweepFinalizationTargets(aTrc, &queues);
  for (JSObject* queue : queues) {
    // A queue no job queue takes keeps its records for the next clean-up.
    (void)GetWeakTargetHooks().scheduleCleanup(queue);
  }
}

// Reuses the sweeps with a tracer that reports new addresses, so observers are followed and moved
// targets rekeyed. The vector only satisfies the signature and is never scheduled.
void FixWeakTargetsAfterMove(ZoneHeap* aZone, Tracer* aTrc) {
  WeakTargetTables* tables = aZone->weakTargets;
  if (!tables) {
    return;
  }
  // The moving tracer keeps every cell: nothing is cleared or queued.
  EngineVector<JSObject*, 8> none;
  tables->sweepWeakRefTargets(aTrc);
  tables->sweepFinalizationTargets(aTrc, &none);
}

// Deleting also takes the tables off the nursery's list, through the destructor. Resetting the
// pointer makes later lookups find no tables and lets a new registration create them again.
void DestroyWeakTargetTables(ZoneHeap* aZone) {
  delete aZone->weakTargets;
  aZone->weakTargets = nullptr;
}

}  // namespace js::gc

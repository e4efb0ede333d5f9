// Sweeping: after marking, the collected zones are divided into sweep groups (zones that can
// reach into each other's unmarked cells share a group) and swept group after group. Sweeping a
// group drops the dead entries of its weak caches, then finalizes its dead cells arena by arena:
// the kinds that must be finalized on the main thread within the slice budget, the others on a
// helper thread. Each finalized arena gets its free spans rebuilt from the gaps between live
// cells and is filed into a list sorted by free cells; empty arenas go back to their chunks.
// After a shrinking collection free arenas and surplus empty chunks go back to the system.
//
// The sweep cursor (group, zone, kind, the sorted list being built) lives in GCRuntime, so that
// a slice that runs out of budget resumes exactly where it stopped.
#ifndef JS_SRC_GC_SWEEPING_H_
#define JS_SRC_GC_SWEEPING_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/GCHashTable.h"
#include "js/src/gc/GCTask.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/SliceBudget.h"
#include "js/src/gc/Tracer.h"
#include "kelcom/base/Seam.h"

class JSObject;
class JSString;

namespace js::gc {

// What sweeping asks of the families that own cells: freeing what a dead cell owns outside the
// heap, and dropping dead cells from their tables before any cell of the zone is finalized.
struct CellSweepingHooks {
  // Frees what a dead object owns (slots, elements, whatever its class's finalize hook frees).
  void (*finalizeObject)(JSObject* aObject);
  // Frees a dead string's or atom's characters and takes them off its zone's malloc counter.
  void (*finalizeString)(JSString* aString);
  // Frees a dead BigInt's heap digits.
  void (*finalizeBigInt)(Cell* aBigInt);
  // Frees a dead shape's caches.
  void (*finalizeShape)(Cell* aShape);
  // Frees a dead property map's lookup table and set of children.
  void (*finalizePropMap)(Cell* aMap);
  // Releases what a dead script holds: its shared bytecode, GC-thing list and JIT data.
  void (*finalizeScript)(Cell* aScript);
  // Drops the dead entries of the zone's shape tables.
  void (*sweepShapeTables)(ZoneHeap* aZone);
  // Empties the caches of the zone's shapes before marking: they keep no shape alive, so a shape
  // found there after the collection could be a dead one.
  void (*purgeShapeCaches)(ZoneHeap* aZone);
  // Drops the zone's local symbol handles whose symbol died.
  void (*sweepSymbolHandles)(ZoneHeap* aZone);
  // Sweeps the runtime's atom tables; false when they cannot be, and the atoms zone then keeps
  // its dead cells.
  bool (*sweepAtomTables)(JSRuntime* aRuntime);
  // Whether compaction may move the zone's cells: false while the zone holds tables keyed by
  // cell addresses that compaction cannot update.
  bool (*zoneCellsMayMove)(ZoneHeap* aZone);
};
halvane::Seam<CellSweepingHooks>& CellSweepingSeam();
inline const CellSweepingHooks& GetCellSweepingHooks() { return CellSweepingSeam().Get(); }

// The byte that fills a finalized cell.
constexpr uint8_t kSweptCellPattern = 0x4B;

// Whether cells of the kind are finalized on a helper thread: the object kinds whose classes
// allow it, and every other kind but scripts and JIT code. Object finalizers read the object's
// shape, so a group's foreground kinds are finalized before its background finalization begins,
// and there the object kinds come first.
inline bool IsBackgroundFinalized(AllocKind aKind) {
  CheckAllocKind(aKind);
  if (size_t(aKind) <= size_t(AllocKind::Object16Tenured)) {
    return kBackgroundFinalizedKinds[size_t(aKind)];
  }
  return aKind != AllocKind::Script && aKind != AllocKind::JitCode;
}

// Arenas sorted by free cells: bucket 0 holds full arenas, bucket N / 2 + 1 empty ones, bucket i
// (1 <= i <= N / 2) those with 2i - 1 or 2i free cells, the ones with fewer free cells first.
// Each bucket is a circular list reached through its last arena.
class ArenaBucketList {
 public:
  static constexpr size_t kBucketCount = 129;
  explicit ArenaBucketList(size_t aThingsPerArena) { reset(aThingsPerArena); }
  // Empties every bucket for arenas of aThingsPerArena cells.
  void reset(size_t aThingsPerArena);

  void insert(Arena* aArena, size_t aFreeCells);
  size_t emptyBucket() const { return mThingsPerArena / 2 + 1; }
  size_t bucketFor(size_t aFreeCells) const;
  bool hasEmptyArenas() const { return mBuckets[emptyBucket()] != nullptr; }
  // The empty arenas as a null-terminated list; the bucket is left empty.
  Arena* takeEmptyArenas();
  // Buckets 1 to N / 2 in order, then the full arenas, as a null-terminated list whose last arena
  // is stored in *aLast; every bucket but the empty one is left empty.
  Arena* takeSortedArenas(Arena** aLast);
  // The arenas of one bucket, front to back (tests and checks).
  template <class Fn>
  void forEachInBucket(size_t aBucket, Fn aFn) const {
    Arena* last = mBuckets[aBucket];
    if (!last) return;
    Arena* arena = last;
    do {
      arena = arena->next;
      aFn(arena);
    } while (arena != last);
  }

 private:
  Arena* takeBucket(size_t aBucket);
  size_t mThingsPerArena;
  Arena* mBuckets[kBucketCount] = {};
};

// The per-arena pass: every dead cell of the arena is finalized and filled with
// kSweptCellPattern, the free spans are rebuilt and the live cells counted. Cells that are marked
// black or gray are live (only black for strings, atoms and BigInts).
size_t FinalizeArena(Arena* aArena, AllocKind aKind);

// Finalizes the arenas of a circular list (reached through its last arena, *aSource) into
// aBuckets while the budget lasts; false when it ran out, with the rest left in *aSource.
bool FinalizeArenaList(GCRuntime* aGC, Arena** aSource, ArenaBucketList& aBuckets, AllocKind aKind,
                       SliceBudget& aBudget);

// A weak cache: a table whose entries hold cells weakly. Registered with its zone while it
// lives; sweeping drops the entries whose cells died. While the zone is being swept
// incrementally the cache carries the sweeping tracer, and lookups through it drop dying entries
// instead of returning them.
class WeakCacheBase {
 public:
  explicit WeakCacheBase(ZoneHeap* aZone);
  virtual ~WeakCacheBase();
  WeakCacheBase(const WeakCacheBase&) = delete;
  WeakCacheBase& operator=(const WeakCacheBase&) = delete;

  // Removes the dead entries; the number of entries before. aNeedsLock: the step that may
  // reallocate the table runs under the GC lock.
  virtual size_t traceWeak(Tracer* aTrc, bool aNeedsLock) = 0;
  virtual bool empty() = 0;
  bool setIncrementalBarrierTracer(Tracer* aTrc) {
    mBarrierTracer = aTrc;
    return true;
  }
  bool needsIncrementalBarrier() const { return mBarrierTracer != nullptr; }
  Tracer* barrierTracer() const { return mBarrierTracer; }
  ZoneHeap* zone() const { return mZone; }
  WeakCacheBase* nextInZone() const { return mNext; }

 private:
  friend struct ZoneHeap;
  ZoneHeap* mZone;
  WeakCacheBase* mNext = nullptr;
  WeakCacheBase** mPrevLink = nullptr;
  Tracer* mBarrierTracer = nullptr;
};

// A weak cache over an engine hash table keyed by cells (set or map).
template <class Table>
class WeakCache : public WeakCacheBase {
 public:
  explicit WeakCache(ZoneHeap* aZone) : WeakCacheBase(aZone) {}
  size_t traceWeak(Tracer* aTrc, bool aNeedsLock) override;
  bool empty() override { return table.Count() == 0; }
  // The entry of aKey, or a null pointer; during incremental sweeping a dying entry is removed
  // and reported absent.
  template <class K>
  typename Table::Ptr lookup(K* aKey);
  Table table;
};

// Makes and frees what sweeping keeps with the heap; false on out of memory.
[[nodiscard]] bool InitSweeping(GCRuntime* aGC);
void FinishSweeping(GCRuntime* aGC);

// ---- The collector's sweeping steps (called by the collection driver) ---------------------------

// Marking is complete: forms the sweep groups and positions the sweep cursor at the first.
void StartSweepPhase(GCRuntime* aGC);
// Sweeps groups within the budget; true when every group is swept.
bool SweepCollectedZones(GCRuntime* aGC, SliceBudget& aBudget);
// A collection reset while sweeping: the remaining groups are finished without sweeping.
void AbandonSweeping(GCRuntime* aGC);
// Waits for background finalization and merges its arenas back into the arena lists.
void WaitBackgroundSweepEnd(GCRuntime* aGC);
// After a shrinking collection: free arenas of the zones' chunks are given back to the system,
// and empty chunks beyond minEmptyChunkCount are unmapped.
void DecommitFreeMemory(GCRuntime* aGC);

// ---- Sweep groups --------------------------------------------------------------------------------

// Edge producers beyond the atoms zone: the cross-compartment wrappers of each zone add an edge
// to every zone they point into while that zone's targets are unmarked.
struct SweepGroupEdgeHooks {
  // Adds the zone's outgoing edges through AddSweepGroupEdge; false on out of memory.
  bool (*addZoneEdges)(GCRuntime* aGC, ZoneHeap* aZone);
};
halvane::Seam<SweepGroupEdgeHooks>& SweepGroupEdgeSeam();
inline const SweepGroupEdgeHooks& GetSweepGroupEdgeHooks() { return SweepGroupEdgeSeam().Get(); }

// aFrom's group must be swept no later than aTo's; false on out of memory.
[[nodiscard]] bool AddSweepGroupEdge(ZoneHeap* aFrom, ZoneHeap* aTo);
// Builds the edges of the collected zones and forms the groups: the strongly connected
// components of the edge graph in topological order, or one group when aOneGroup.
void FormSweepGroups(GCRuntime* aGC, bool aOneGroup);
// The next group; null at the end.
ZoneHeap* NextSweepGroup(ZoneHeap* aGroupHead);
// The zone after aZone in the group that starts at aGroupHead; null at the group's end.
ZoneHeap* NextZoneOfGroup(ZoneHeap* aZone, ZoneHeap* aGroupHead);

// Background finalization of one group's background kinds.
class BackgroundSweepTask : public GCParallelTask {
 public:
  explicit BackgroundSweepTask(GCRuntime* aGC) : GCParallelTask(aGC) {}
  // Queues the zones (their collecting lists are set) and starts the task.
  void startWithZones(ZoneHeap* aGroupHead);
  const char* name() const override { return "BackgroundSweepTask"; }

 protected:
  void run() override;

 private:
  // Zones of the group, set on the main thread before the start.
  EngineVector<ZoneHeap*, 8> mZones;
};

// ---- Weak caches (template members) --------------------------------------------------------------

template <class Table>
size_t WeakCache<Table>::traceWeak(Tracer* aTrc, bool aNeedsLock) {
  size_t before = table.Count();
  if (before == 0) {
    return 0;
  }
  // The enumeration's end may compact the table, which the main thread may be reading: with
  // aNeedsLock the whole sweep runs under the GC lock.
  halvane::detail::MutexImpl* lock = aNeedsLock ? &zone()->gc->mLock : nullptr;
  if (lock) lock->lock();
  {
    typename Table::ModIterator it(table);
    for (; !it.Done(); it.Next()) {
      auto* key = it.Get().key;
      decltype(key) moved;
      if (!js::detail::TraceKeyCopy(aTrc, key, &moved, "traceWeak")) {
        it.RemoveCurrent();
      } else if (moved != key) {
        it.RekeyCurrent(moved, moved);
      }
    }
  }
  if (lock) lock->unlock();
  return before;
}

template <class Table>
template <class K>
typename Table::Ptr WeakCache<Table>::lookup(K* aKey) {
  auto p = table.Find(aKey);
  if (!p || !barrierTracer()) {
    return p;
  }
  K* moved;
  if (!js::detail::TraceKeyCopy(barrierTracer(), p->key, &moved, "traceWeak")) {
    table.RemoveAt(p);
    return typename Table::Ptr();
  }
  return p;
}

}  // namespace js::gc

#endif  // JS_SRC_GC_SWEEPING_H_

// Compaction: choosing and emptying sparse arenas, and updating pointers to moved cells.
#include "js/src/gc/Compacting.h"

#include <string.h>

#include <atomic>
#include <new>

#include "js/src/gc/GCHashTable.h"
#include "js/src/gc/GCTask.h"
#include "js/src/gc/HeapIteration.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Sweeping.h"
#include "js/src/gc/WeakTargetTables.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"

namespace js::gc {

// ---- The moving tracer --------------------------------------------------------------------------

namespace {

// Handler shared by all twelve slots of kMovingHandlers. It rewrites the edge in place when the
// cell it names has moved, and leaves null edges and edges to unmoved cells as they are. Its
// result is true in every case.
bool FollowForwarding(Tracer*, Cell** aThingp, const char*) {
  Cell* cell = *aThingp;
  // IsForwarded tests the arena's kArenaRelocated flag as well as the low bit of the first word,
  // so a live cell whose own first word happens to be odd is not taken for a forwarded one.
  if (cell && IsForwarded(cell)) {
    *aThingp = Forwarded(cell);
  }
  return true;
}
constexpr TracerHandlers kMovingHandlers = {
    FollowForwarding, FollowForwarding, FollowForwarding, FollowForwarding,
    FollowForwarding, FollowForwarding, FollowForwarding, FollowForwarding,
    FollowForwarding, FollowForwarding, FollowForwarding, FollowForwarding,
};

// Adds up the arena's free spans without touching live cells. Span bounds are offsets from the
// arena's start and both ends are free cells: with 32-byte cells, a span from 64 to 128 counts
// (128 - 64) / 32 + 1 = 3.
size_t FreeCellCount(const Arena* aArena) {
  size_t size = aArena->thingSize();
  size_t count = 0;
  FreeCellSpan span = aArena->span;
  while (!span.isEmpty()) {
    count += (span.last - span.first) / size + 1;
    // The last free cell of a span holds the next span, so the chain costs no extra memory and
    // ends at an empty span.
    span = *reinterpret_cast<const FreeCellSpan*>(aArena->address() + span.last);
  }
  return count;
}

// Calls aFn(cell) for every allocated cell of an arena, jumping over its free spans.
template <typename Fn>
void ForEachLiveCell(Arena* aArena, Fn aFn) {
  const size_t size = aArena->thingSize();
  const uintptr_t base = aArena->address();
  FreeCellSpan span = aArena->span;
  // The walk depends on the spans being chained in ascending address order, since just one pending
  // span is compared with the offset. The bound also drops a tail too short for a whole cell.
  for (size_t offset = aArena->firstThingOffset(); offset + size <= kArenaSize;) {
    if (!span.isEmpty() && offset == span.first) {
      // The offset must be advanced before span is replaced on the next line, because both steps
      // read the old span.last.
      offset = span.last + size;
      span = *reinterpret_cast<const FreeCellSpan*>(base + span.last);
      continue;
    }
    aFn(reinterpret_cast<Cell*>(base + offset));
    offset += size;
  }
}

}  // namespace

MovingTracer::MovingTracer(JSRuntime* aRuntime)
    : Tracer(&kMovingHandlers, aRuntime, TracerKind::Moving, 3, 1) {}

// Compares enum values, so it relies on the kinds that may move being numbered from zero up to
// Object16Tenured. A kind inserted in that range becomes movable.
bool IsRelocatableKind(AllocKind aKind) {
  return size_t(aKind) <= size_t(AllocKind::Object16Tenured);
}

// ---- Choosing arenas ----------------------------------------------------------------------------

Arena* ChooseArenasToEmpty(Arena* aListHead, AllocKind aKind, size_t* aCount, size_t* aTotal,
                           size_t* aPicked) {
  *aCount = 0;
  // Arenas with free cells come first in the list, so a full head means there is nothing to empty.
  // Such a list adds nothing to *aTotal.
  if (!aListHead || aListHead->span.isEmpty()) {
    return nullptr;
  }
  const size_t perArena = ThingsPerArena(aKind);
  // The leading arenas with free cells, then the full ones.
  size_t leading = 0;
  size_t full = 0;
  size_t used = 0;
  Arena* arena = aListHead;
  do {
    if (arena->span.isEmpty()) {
      // Once a full arena has been seen, later arenas no longer count as leading, so the
      // candidates are one unbroken run from the head.
      ++full;
    } else if (full == 0) {
      ++leading;
      used += perArena - FreeCellCount(arena);
    }
    arena = arena->next;
  } while (arena != aListHead);
  *aTotal += leading + full;
  Arena* first = aListHead;
  size_t skipped = 0;
  // Finds the shortest run of arenas to keep whose free cells can hold the live cells of the rest.
  // With 100 cells per arena and 20, 60 and 90 free, used starts at 130. After the first arena 50
  // live cells face 20 free ones; after the second, 10 face 80, so two are kept and the third is
  // picked. When used is 0, all the leading arenas are empty and all are picked.
  if (used != 0) {
    size_t freeSoFar = 0;
    arena = aListHead;
    for (; skipped < leading; ++skipped) {
      size_t freeCells = FreeCellCount(arena);
      used -= perArena - freeCells;
      freeSoFar += freeCells;
      // The second test ends the walk at the last leading arena. Both arenas and candidates have
      // then run out, so the count becomes 0.
      if (used <= freeSoFar || skipped + 1 == leading) {
        ++skipped;
        break;
      }
      arena = arena->next;
    }
    // The loop breaks before stepping on, so arena is still the last one kept and its successor is
    // the first one picked.
    first = arena->next;
  }
  *aCount = leading - skipped;
  *aPicked += *aCount;
  return *aCount ? first : nullptr;
}

// ---- Moving cells -------------------------------------------------------------------------------

namespace {

// Copies one cell to a new place and leaves a forwarding word behind. The forwarding word goes in
// last because it overwrites the first word of the old cell, which the copy needs intact.
void MoveCell(ZoneHeap* aZone, AllocKind aKind, Cell* aFrom) {
  Cell* to = AllocateTenuredCellDuringGC(aZone, aKind);
  memcpy(to, aFrom, ThingSize(aKind));
  TransferCellUniqueId(aFrom, to);
  // The mark colour does not come along with the copied bytes, so it is set on the new cell here.
  // Without it a live cell would look unmarked after the move.
  if (IsMarkedBlack(aFrom)) {
    (void)MarkIfUnmarked(to, MarkColor::Black);  // a fresh cell is unmarked
  } else if (IsMarkedGray(aFrom)) {
    (void)MarkIfUnmarked(to, MarkColor::Gray);  // a fresh cell is unmarked
  }
  *reinterpret_cast<uintptr_t*>(aFrom) = to->address() | 1;
}

// Empties a null-terminated list of arenas and pushes them onto *aRelocated. The budget is stepped
// for each cell but not tested, so a list once begun is emptied completely.
void MoveArenaCells(ZoneHeap* aZone, Arena* aList, Arena** aRelocated, SliceBudget& aBudget) {
  while (aList) {
    // The successor is read first because aList->next is reused below to link the arena into the
    // relocated list.
    Arena* next = aList->next;
    AllocKind kind = aList->allocKind;
    CheckAllocKind(kind);
    ForEachLiveCell(aList, [&](Cell* aCell) {
      MoveCell(aZone, kind, aCell);
      aBudget.step();
    });
    // Set after the last cell has moved: from here on IsForwarded trusts the first words of this
    // arena's cells.
    aList->flags |= kArenaRelocated;
    aZone->gc->stats.count(StatisticsCount::ArenasRelocated);
    aList->next = *aRelocated;
    *aRelocated = aList;
    aList = next;
  }
}

// Detaches aCount arenas from aFirst on from the kind's circular list; a null-terminated list.
Arena* DetachArenas(ZoneArenaLists& aLists, AllocKind aKind, Arena* aFirst, size_t aCount) {
  // The list is singly linked and circular, so the arena before the range is found by walking
  // round from the cursor. For A, B, C, D with the cursor at D, detaching C and D links B back to
  // A and moves the cursor to B.
  size_t k = size_t(aKind);
  Arena* cursor = aLists.cursors[k];
  Arena* before = cursor;
  while (before->next != aFirst) before = before->next;
  Arena* last = aFirst;
  bool containsCursor = last == cursor;
  for (size_t i = 1; i < aCount; ++i) {
    last = last->next;
    containsCursor |= last == cursor;
  }
  Arena* after = last->next;
  // The range closes on itself when it covers the whole circle. No arena is left for the cursor,
  // so it becomes null.
  if (after == aFirst) {
    aLists.cursors[k] = nullptr;  // the whole list
  } else {
    before->next = after;
    if (containsCursor) aLists.cursors[k] = before;
  }
  last->next = nullptr;
  return aFirst;
}

}  // namespace

bool MoveZoneCells(ZoneHeap* aZone, JS::GCReason aReason, Arena** aRelocated,
                   SliceBudget& aBudget) {
  ZoneArenaLists& lists = aZone->arenas;
  // Drops the current free spans, which may lie in arenas about to be picked. Allocation for the
  // copies then has to take its spans from arenas still on the lists.
  for (size_t k = 0; k < kAllocKindCount; ++k) lists.freeLists[k] = &gEmptyFreeSpan;
  Arena* picked[kAllocKindCount] = {};
  size_t counts[kAllocKindCount] = {};
  size_t total = 0;
  size_t pickedCount = 0;
  for (size_t k = 0; k < kAllocKindCount; ++k) {
    AllocKind kind = AllocKind(k);
    if (!IsRelocatableKind(kind)) continue;
    Arena* head = lists.head(kind);
    // A DEBUG_GC collection picks whole lists, full arenas included, so that every movable cell
    // changes its address.
    if (aReason == JS::GCReason::DEBUG_GC) {
      if (!head) continue;
      size_t n = 0;
      Arena* arena = head;
      do {
        ++n;
        arena = arena->next;
      } while (arena != head);
      picked[k] = head;
      counts[k] = n;
      total += n;
      pickedCount += n;
      continue;
    }
    picked[k] = ChooseArenasToEmpty(head, kind, &counts[k], &total, &pickedCount);
  }
  if (pickedCount == 0) {
    return false;
  }
  bool urgent = aReason == JS::GCReason::LAST_DITCH || aReason == JS::GCReason::MEM_PRESSURE ||
                aReason == JS::GCReason::DEBUG_GC;
  // Ordinary collections skip the work when under two percent of the arenas would be emptied: 3 of
  // 200 is 1.5 and is refused, 4 of 200 is 2.0 and goes ahead. The total cannot be 0 here since
  // some arena was picked.
  if (!urgent && double(pickedCount) * 100.0 / double(total) < 2.0) {
    return false;
  }
  // Every picked range leaves its list before any cell moves, so no cell moves into one.
  Arena* detached[kAllocKindCount] = {};
  for (size_t k = 0; k < kAllocKindCount; ++k) {
    if (picked[k]) detached[k] = DetachArenas(lists, AllocKind(k), picked[k], counts[k]);
  }
  for (size_t k = 0; k < kAllocKindCount; ++k) {
    if (detached[k]) MoveArenaCells(aZone, detached[k], aRelocated, aBudget);
  }
  return true;
}

// ---- Updating pointers --------------------------------------------------------------------------

namespace {

// Kinds whose cells the parallel workers update; the others are updated on the main thread.
constexpr uint64_t kParallelKinds = 0x122F29999990ull & ~((uint64_t(1) << 29) | (uint64_t(1) << 30));

void UpdateArenaPointers(Tracer* aTrc, Arena* aArena) {
  ForEachLiveCell(aArena, [&](Cell* aCell) {
    TraceCellChildren(aTrc, JS::GCCellPtr(aCell));
  });
}

// The arenas to update, shared by the workers, which take segments of up to 256 of them.
struct ArenaWork {
  EngineVector<Arena*, 0> arenas;
  std::atomic<size_t> next{0};
  static constexpr size_t kSegment = 256;
  void run(Tracer* aTrc) {
    for (;;) {
      // The atomic add hands out disjoint ranges, so no arena is updated by two threads. For 600
      // arenas the ranges are 0 to 256, 256 to 512 and 512 to 600; later callers get a start past
      // the end and leave.
      size_t begin = next.fetch_add(kSegment, std::memory_order_relaxed);
      if (begin >= arenas.Length()) return;
      size_t end = begin + kSegment < arenas.Length() ? begin + kSegment : arenas.Length();
      for (size_t i = begin; i < end; ++i) UpdateArenaPointers(aTrc, arenas[i]);
    }
  }
};

// Runs one share of the updating on a helper thread with a tracer of its own. The work list is
// borrowed from the stack frame of FixEdgesAfterMove, which joins every task before it returns.
class UpdateWorkerTask : public GCParallelTask {
 public:
  UpdateWorkerTask(GCRuntime* aGC, ArenaWork* aWork) : GCParallelTask(aGC), mWork(aWork) {}

 protected:
  void run() override {
    MovingTracer trc(gc()->rt);
    mWork->run(&trc);
  }

 private:
  ArenaWork* mWork;
};

}  // namespace

// Updates cell contents first, then the tables keyed by cells, then the roots. It must finish
// before the relocated arenas are released, because the forwarding words are read from them.
void FixEdgesAfterMove(GCRuntime* aGC) {
  MovingTracer trc(aGC->rt);
  ArenaWork parallel;
  ArenaWork mainThread;
  bool listed = true;
  for (ZoneHeap* zone : aGC->zones) {
    ForEachArena(zone, [&](Arena* aArena) {
      bool inParallel = (kParallelKinds >> size_t(aArena->allocKind)) & 1;
      // One failed append clears listed for good. The partly filled lists are then ignored and the
      // single-threaded pass covers every arena.
      listed &= (inParallel ? parallel : mainThread).arenas.Append(aArena);
    });
  }
  if (!listed) {
    // No room for the lists: one pass over every arena here.
    for (ZoneHeap* zone : aGC->zones) {
      ForEachArena(zone, [&](Arena* aArena) { UpdateArenaPointers(&trc, aArena); });
    }
  } else {
    size_t workers = aGC->parallelWorkerCount();
    workers = workers > 8 ? 8 : workers;
    size_t segments = (parallel.arenas.Length() + ArenaWork::kSegment - 1) / ArenaWork::kSegment;
    // No more workers than segments: 600 arenas make 3 segments, so at most 3 start, and an empty
    // list starts none.
    workers = workers < segments ? workers : segments;
    UpdateWorkerTask* tasks[8] = {};
    // The tasks are built in stack storage, so starting them needs no allocation for the task
    // objects. They are therefore destroyed by hand after the join.
    alignas(UpdateWorkerTask) unsigned char storage[8][sizeof(UpdateWorkerTask)];
    for (size_t i = 0; i < workers; ++i) {
      tasks[i] = new (storage[i]) UpdateWorkerTask(aGC, &parallel);
      tasks[i]->start();
    }
    mainThread.run(&trc);
    // The main thread helps with the parallel kinds once its own are done.
    parallel.run(&trc);
    for (size_t i = 0; i < workers; ++i) {
      tasks[i]->join();
      tasks[i]->~UpdateWorkerTask();
    }
  }
  // The collector's tables keyed by cells, and the roots.
  // Unique ids moved with their cells.
  for (ZoneHeap* zone : aGC->zones) {
    FixWeakTargetsAfterMove(zone, &trc);
    for (WeakCacheBase* cache = zone->weakCaches; cache; cache = cache->nextInZone()) {
      (void)cache->traceWeak(&trc, /* aNeedsLock = */ false);  // the count is not needed
    }
  }
  TraceRuntimeRoots(&trc, aGC->rt);
  RootLists& roots = RuntimeRoots(aGC->rt);
  if (roots.grayTracer) {
    SliceBudget unlimited = SliceBudget::Unlimited();
    (void)roots.grayTracer(&trc, unlimited, roots.grayTracerData);  // unlimited: always done
  }
}

// ---- The compact phase ----------------------------------------------------------------------------

namespace {

bool WeakMapsExist(GCRuntime* aGC) { return aGC->marker && aGC->marker->weakMaps; }

// Builds the list of zones once per compact phase; later slices take up what is left of it. While
// weak maps exist the list stays empty and the phase ends without moving anything.
void StartCompacting(GCRuntime* aGC) {
  aGC->zonesToCompact.Clear();
  const CellSweepingHooks& hooks = GetCellSweepingHooks();
  if (WeakMapsExist(aGC)) {
    HLV_NOTE_MISSING_NEIGHBOUR("weak-map re-keying after moves (collections do not compact)");
  } else {
    aGC->forEachZone([&](ZoneHeap* aZone) {
      if (aZone->state != GCState::NoGC && !aZone->isAtomsZone() && hooks.zoneCellsMayMove(aZone)) {
        // No room to list the zone: it is not compacted this time.
        (void)aGC->zonesToCompact.Append(aZone);
      }
    });
  }
  aGC->compactPhaseStarted = true;
  aGC->compactedZoneCount = 0;
}

}  // namespace

// Works through whole zones: the budget is tested between them, so each call handles at least one
// if any is waiting. Whatever was moved is also fixed up and released before returning, so no
// forwarded pointer outlives the slice.
bool CompactCollectedZones(GCRuntime* aGC, SliceBudget& aBudget) {
  // Every arena is back on its list before any is chosen.
  WaitBackgroundSweepEnd(aGC);
  if (!aGC->compactPhaseStarted) {
    StartCompacting(aGC);
  }
  Arena* relocated = nullptr;
  while (!aGC->zonesToCompact.Empty()) {
    ZoneHeap* zone = aGC->zonesToCompact[0];
    aGC->zonesToCompact.Erase(0);
    zone->setState(GCState::Compact);
    // Passes the reason that began the collection, not that of the current slice, so the
    // thresholds for moving stay the same through all slices.
    if (MoveZoneCells(zone, aGC->cycleReason, &relocated, aBudget)) {
      ++aGC->compactedZoneCount;
    } else {
      zone->setState(GCState::Finished);
    }
    if (aBudget.isOverBudget()) break;
  }
  // Done once for all zones moved in this call, since each fix-up walks the cells of the entire
  // heap.
  if (relocated) {
    FixEdgesAfterMove(aGC);
  }
  aGC->forEachZone([](ZoneHeap* aZone) {
    if (aZone->state == GCState::Compact) aZone->setState(GCState::Finished);
  });
  // The emptied arenas go back to their chunks, filled with the freed-arena pattern.
  while (relocated) {
    Arena* next = relocated->next;
    relocated->next = nullptr;
    // The zone is taken from the arena itself because the relocated list can mix arenas of several
    // zones.
    ZoneHeap* zone = relocated->zone()->gcHeap;
    AutoLockGC lock(aGC);
    zone->arenas.releaseArenaList(relocated, lock);
    relocated = next;
  }
  // compactPhaseStarted stays set here, so the next call resumes with the remaining zones instead
  // of listing them again.
  if (!aGC->zonesToCompact.Empty()) {
    return false;
  }
  aGC->compactPhaseStarted = false;
  return true;
}

}  // namespace js::gc

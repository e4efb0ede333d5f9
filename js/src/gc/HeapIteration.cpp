/*
 * Hands the zones, arenas, cells and chunks of a heap to plain function pointers, passing the
 * caller's data pointer through unread. The zone and gray walks first wait for background
 * sweeping, then go through ForEachArena, which covers the kind lists and ends in
 * ForEachSetAsideArena for the arenas that sweeping holds elsewhere. The chunk walk holds the GC
 * lock instead and does not wait.
 */
#include "js/src/gc/HeapIteration.h"

#include "js/src/gc/Sweeping.h"

namespace js::gc {

void ForEachSetAsideArena(ZoneHeap* aZone, void (*aVisit)(void* aData, Arena* aArena),
                          void* aData) {
  ZoneArenaLists& lists = aZone->arenas;
  for (size_t k = 0; k < kAllocKindCount; ++k) {
    // Acquire ordering keeps the list reads below from moving ahead of this load, so what was
    // published with the state is seen.
    int32_t use = lists.concurrentUse[k].load(std::memory_order_acquire);
    if (use == 1) {
      continue;  // the helper thread's until it finishes
    }
    // This list is circular and the field points at its last arena. Starting from last->next
    // visits the arenas in order and ends with last; a lone arena, linked to itself, is visited
    // once.
    if (Arena* last = lists.collectingArenas[k]) {
      Arena* arena = last;
      do {
        arena = arena->next;
        aVisit(aData, arena);
      } while (arena != last);
    }
    if (use == 2) {
      for (Arena* arena = lists.backgroundFinalized[k]; arena; arena = arena->next) {
        aVisit(aData, arena);
      }
    }
    if (ArenaBucketList* buckets = aZone->gc->pendingSweepBucketsFor(aZone, AllocKind(k))) {
      for (size_t b = 0; b < ArenaBucketList::kBucketCount; ++b) {
        buckets->forEachInBucket(b, [&](Arena* aArena) { aVisit(aData, aArena); });
      }
    }
  }
  // One null-terminated list serves all kinds, so it is walked once, outside the loop.
  for (Arena* arena = lists.savedEmptyArenas; arena; arena = arena->next) {
    aVisit(aData, arena);
  }
}

namespace {

// Kind and size are fixed per arena, so they are worked out once and reused for its cells. The
// arena callback runs before those of its cells.
void VisitZone(JSRuntime* aRuntime, ZoneHeap* aZone, void* aData, IterateArenaCallback aArenaCb,
               IterateCellCallback aCellCb) {
  ForEachArena(aZone, [&](Arena* aArena) {
    JS::TraceKind kind = MapAllocToTraceKind(aArena->allocKind);
    size_t size = aArena->thingSize();
    aArenaCb(aRuntime, aData, aArena, kind, size);
    ForEachAllocatedCell(aArena, [&](Cell* aCell) {
      aCellCb(aRuntime, aData, JS::GCCellPtr(aCell, kind), size);
    });
  });
}

}  // namespace

void IterateHeapForZone(JS::Zone* aZone, void* aData, IterateZoneCallback aZoneCallback,
                        IterateRealmCallback aRealmCallback, IterateArenaCallback aArenaCallback,
                        IterateCellCallback aCellCallback) {
  (void)aRealmCallback;  // zones hold no compartments yet
  ZoneHeap* heap = aZone->gcHeap;
  JSRuntime* rt = heap->gc->rt;
  WaitBackgroundSweepEnd(heap->gc);
  aZoneCallback(rt, aData, aZone);
  VisitZone(rt, heap, aData, aArenaCallback, aCellCallback);
}

void IterateHeap(JSRuntime* aRuntime, void* aData, IterateZoneCallback aZoneCallback,
                 IterateRealmCallback aRealmCallback, IterateArenaCallback aArenaCallback,
                 IterateCellCallback aCellCallback) {
  GCRuntime* gc = aRuntime->gc;
  // The atoms zone comes first, then the others in the order they were made.
  for (int pass = 0; pass < 2; ++pass) {
    for (ZoneHeap* zone : gc->zones) {
      // The comparison takes the atoms zone in pass 0 and the other zones in pass 1, so each zone
      // is visited once.
      if (zone->isAtomsZone() == (pass == 0)) {
        IterateHeapForZone(zone->zone, aData, aZoneCallback, aRealmCallback, aArenaCallback,
                           aCellCallback);
      }
    }
  }
}

void IterateChunks(JSRuntime* aRuntime, void* aData, IterateChunkCallback aChunkCallback) {
  GCRuntime* gc = aRuntime->gc;
  AutoLockGC lock(gc);
  for (ZoneHeap* zone : gc->zones) {
    zone->releaseCurrentChunk(lock);
    for (Chunk* c = zone->availableChunks; c; c = c->header.next) {
      aChunkCallback(aRuntime, aData, c);
    }
    for (Chunk* c = zone->fullChunks; c; c = c->header.next) {
      aChunkCallback(aRuntime, aData, c);
    }
  }
}

void IterateGrayObjects(JS::Zone* aZone, void (*aCallback)(void* aData, JS::GCCellPtr aCell),
                        void* aData) {
  ZoneHeap* heap = aZone->gcHeap;
  WaitBackgroundSweepEnd(heap->gc);
  ForEachArena(heap, [&](Arena* aArena) {
    if (MapAllocToTraceKind(aArena->allocKind) != JS::TraceKind::Object) {
      return;
    }
    ForEachAllocatedCell(aArena, [&](Cell* aCell) {
      if (IsMarkedGray(aCell)) {
        aCallback(aData, JS::GCCellPtr(aCell, JS::TraceKind::Object));
      }
    });
  });
}

}  // namespace js::gc

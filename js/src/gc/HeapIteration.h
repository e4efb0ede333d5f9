// Walks over the heap for memory reporting, heap analysis and tests: zones, arenas and cells,
// chunks, and the gray objects of a zone. Main thread only; callbacks must not allocate GC things,
// and no collection runs while they do. A walk between the slices of an incremental collection
// first waits for background sweeping, so that it sees every arena.
#ifndef JS_SRC_GC_HEAPITERATION_H_
#define JS_SRC_GC_HEAPITERATION_H_

#include <stddef.h>

#include "js/src/gc/Heap.h"
#include "js/src/gc/Tracer.h"

namespace js::gc {

using IterateZoneCallback = void (*)(JSRuntime* aRuntime, void* aData, JS::Zone* aZone);
// Realms are reported once zones hold compartments; the walk has the slot already.
using IterateRealmCallback = void (*)(JSRuntime* aRuntime, void* aData, void* aRealm);
using IterateArenaCallback = void (*)(JSRuntime* aRuntime, void* aData, Arena* aArena,
                                      JS::TraceKind aTraceKind, size_t aThingSize);
using IterateCellCallback = void (*)(JSRuntime* aRuntime, void* aData, JS::GCCellPtr aCell,
                                     size_t aThingSize);
using IterateChunkCallback = void (*)(JSRuntime* aRuntime, void* aData, Chunk* aChunk);

// Every zone (the atoms zone first), each with its arenas by allocation kind and their
// allocated cells in address order.
void IterateHeap(JSRuntime* aRuntime, void* aData, IterateZoneCallback aZoneCallback,
                 IterateRealmCallback aRealmCallback, IterateArenaCallback aArenaCallback,
                 IterateCellCallback aCellCallback);
void IterateHeapForZone(JS::Zone* aZone, void* aData, IterateZoneCallback aZoneCallback,
                        IterateRealmCallback aRealmCallback, IterateArenaCallback aArenaCallback,
                        IterateCellCallback aCellCallback);
// Every chunk of every zone (available, then full), under the GC lock; current chunks are
// released first so that they are on those lists.
void IterateChunks(JSRuntime* aRuntime, void* aData, IterateChunkCallback aChunkCallback);
// The objects of the zone that are marked gray and not black.
void IterateGrayObjects(JS::Zone* aZone, void (*aCallback)(void* aData, JS::GCCellPtr aCell),
                        void* aData);

// Calls aFn(cell) for every allocated cell of an arena.
template <typename Fn>
void ForEachAllocatedCell(Arena* aArena, Fn aFn) {
  size_t size = aArena->thingSize();
  for (size_t offset = aArena->firstThingOffset(); offset + size <= kArenaSize; offset += size) {
    if (!aArena->isFreeCell(offset)) {
      aFn(reinterpret_cast<Cell*>(aArena->address() + offset));
    }
  }
}

// While a zone is swept incrementally, some of its arenas are held outside the kind lists: those
// waiting to be finalized, those finalized into the sorted list being built, the empty ones set
// aside, and those the helper thread has finished. Calls aVisit for each of them, except the
// arenas the helper thread is finalizing at that moment (wait for background sweeping first to
// see every arena).
void ForEachSetAsideArena(ZoneHeap* aZone, void (*aVisit)(void* aData, Arena* aArena),
                          void* aData);

// Calls aFn(arena) for every arena of every kind of a zone, including those sweeping has set
// aside.
template <typename Fn>
void ForEachArena(ZoneHeap* aZone, Fn aFn) {
  for (size_t k = 0; k < kAllocKindCount; ++k) {
    Arena* head = aZone->arenas.head(AllocKind(k));
    if (!head) continue;
    Arena* arena = head;
    do {
      aFn(arena);
      arena = arena->next;
    } while (arena != head);
  }
  ForEachSetAsideArena(
      aZone, [](void* aData, Arena* aArena) { (*static_cast<Fn*>(aData))(aArena); }, &aFn);
}

}  // namespace js::gc

#endif  // JS_SRC_GC_HEAPITERATION_H_

// Compaction: after a shrinking collection has swept, the live cells of sparsely used arenas are
// moved into free cells of fuller arenas of their kind, each old cell keeps a forwarding word
// (new address | 1), every pointer to a moved cell is updated (the cells of every zone, in
// parallel over segments of arenas, the roots and the collector's tables), and the emptied arenas
// go back to their chunks filled with 0x49.
//
// Object cells move; other kinds stay where they are. A zone whose tables cannot follow a move
// (see CellSweepingHooks::zoneCellsMayMove) is not compacted, nor is any zone while weak maps
// exist, since their keys are not updated after a move.
#ifndef JS_SRC_GC_COMPACTING_H_
#define JS_SRC_GC_COMPACTING_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/GCReasons.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/SliceBudget.h"
#include "js/src/gc/Tracer.h"

namespace js::gc {

// Arena flag: the arena's cells have moved and their first words forward.
constexpr uint64_t kArenaRelocated = 2;

inline bool IsForwarded(const Cell* aCell) {
  return (aCell->arena()->flags & kArenaRelocated) &&
         (*reinterpret_cast<const uintptr_t*>(aCell) & 1);
}
inline Cell* Forwarded(const Cell* aCell) {
  return reinterpret_cast<Cell*>(*reinterpret_cast<const uintptr_t*>(aCell) & ~uintptr_t(7));
}

// The tracer that replaces every edge to a moved cell by the cell's new address.
class MovingTracer : public Tracer {
 public:
  explicit MovingTracer(JSRuntime* aRuntime);
};

// Whether the kind's cells are moved by compaction.
bool IsRelocatableKind(AllocKind aKind);

// Of a kind's arena list (free arenas first, fullest first), the trailing arenas with free cells
// whose live cells fit into the free cells of the arenas before them: the first of them and the
// number picked (0: none). Adds the arenas of the list to *aTotal and the picked ones to
// *aPicked.
Arena* ChooseArenasToEmpty(Arena* aListHead, AllocKind aKind, size_t* aCount, size_t* aTotal,
                           size_t* aPicked);

// Moves the cells of a zone out of its sparse arenas into aRelocated (a null-terminated list);
// false when nothing was worth moving. Every cell moves with aReason DEBUG_GC.
bool MoveZoneCells(ZoneHeap* aZone, JS::GCReason aReason, Arena** aRelocated,
                   SliceBudget& aBudget);

// Updates every pointer to a moved cell: the cells of every zone (with up to eight parallel
// workers over segments of arenas), unique ids, weak caches and the roots.
void FixEdgesAfterMove(GCRuntime* aGC);

// The compact step of the driver: compacts the collected zones within the budget; true when
// every zone is done.
bool CompactCollectedZones(GCRuntime* aGC, SliceBudget& aBudget);

}  // namespace js::gc

#endif  // JS_SRC_GC_COMPACTING_H_

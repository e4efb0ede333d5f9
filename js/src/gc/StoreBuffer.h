// The store buffer: the generational collector's remembered set. Whenever a pointer to a nursery
// cell is stored outside the nursery, a post-write barrier records the location (a field address,
// a slot range, or the whole cell to be traced again) so that a minor collection finds and updates
// every such pointer without scanning the tenured heap. Every nursery chunk's header holds the
// runtime's store buffer; a null word there marks a tenured chunk.
//
// A buffer about to overflow asks for a minor collection with its reason and still records the
// edge. A buffer that cannot grow stops the process: an edge once lost would leave a dangling
// pointer after the next minor collection.
#ifndef JS_SRC_GC_STOREBUFFER_H_
#define JS_SRC_GC_STOREBUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/GCReasons.h"
#include "js/src/gc/Heap.h"
#include "js/src/vm/AllocPolicy.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/SlotBarriers.h"

namespace js {
class Tracer;
}

namespace js::gc {

class Nursery;
class PromotionTracer;

// Whether the cell lies in a nursery chunk (its chunk header names a store buffer).
inline bool IsInsideNursery(const Cell* aCell) {
  return aCell && aCell->chunk()->header.storeBuffer != nullptr;
}

struct SlotsEdgeHasher {
  using Lookup = SlotsEdge;
  static HashNumber Hash(const SlotsEdge& aEdge) {
    uintptr_t bits = reinterpret_cast<uintptr_t>(aEdge.object) ^ (uintptr_t(aEdge.start) << 3) ^
                     (uintptr_t(aEdge.count) << 35);
    return HashPointer(reinterpret_cast<const void*>(bits));
  }
  static bool Match(const SlotsEdge& aKey, const SlotsEdge& aLookup) { return aKey == aLookup; }
};

// The edge sets' allocation policy: the system's, with a test switch that fails growths.
class StoreBufferAllocPolicy : public SystemAllocPolicy {
 public:
  void* AllocBytes(size_t aBytes);
  void* CallocBytes(size_t aBytes);
  void* ReallocBytes(void* aPtr, size_t aBytes);
};

// One buffer per edge type: the set of recorded edges and the last edge, not yet in the set.
template <typename Edge, typename Hasher = DefaultHasher<Edge>>
struct MonoTypeBuffer {
  EngineHashSet<Edge, Hasher, StoreBufferAllocPolicy> edgeSet;
  uint64_t entryLimit = 0;
  Edge lastEdge{};
  bool hasLast = false;

  bool isEmpty() const { return !hasLast && edgeSet.Empty(); }
  void clear() {
    hasLast = false;
    lastEdge = Edge{};
    edgeSet.Clear();
  }
  // The last edge joins the set (once); stops the process when the set cannot grow.
  void sinkLastEdge();
  // Every recorded edge, the last one included.
  template <typename F>
  void forEach(F&& aF) {
    sinkLastEdge();
    for (typename EngineHashSet<Edge, Hasher, StoreBufferAllocPolicy>::ModIterator it(edgeSet); !it.Done(); it.Next()) {
      aF(it.Get().key);
    }
  }
};

class StoreBuffer {
 public:
  explicit StoreBuffer(GCRuntime* aGC);
  StoreBuffer(const StoreBuffer&) = delete;
  StoreBuffer& operator=(const StoreBuffer&) = delete;

  // Enabling sets the limits from the nursery's capacity; disabling frees nothing.
  bool enable();
  void disable();
  bool isEnabled() const { return mEnabled; }
  // While a minor collection traces the buffer, every cell it could remember is being promoted,
  // so puts are ignored.
  void suspend() { mEnabled = false; }
  void resume() { mEnabled = true; }
  void updateLimits();
  void clear();
  bool isEmpty() const;

  // Flags the overflow (counted once until the next clear) and asks for a minor collection.
  void setAboutToOverflow(JS::GCReason aReason);
  bool aboutToOverflow() const { return mAboutToOverflow; }
  uint64_t overflowCount() const { return mOverflowCount; }

  // Records the field at aEdge in aBuffer unless the field itself lies in the nursery.
  template <typename Edge, typename Hasher>
  void putEdge(MonoTypeBuffer<Edge, Hasher>& aBuffer, const Edge& aEdge, JS::GCReason aReason);
  void putSlotRange(NativeObject* aObject, uint32_t aStart, uint32_t aCount);
  void putWholeCell(Cell* aCell);
  void removeCellEdge(MonoTypeBuffer<uintptr_t>& aBuffer, uintptr_t aEdge);

  // Minor-collection tracing of each part (whole cells, values, cells, slots).
  void traceWholeCells(PromotionTracer* aTrc);
  void traceValues(PromotionTracer* aTrc);
  void traceCells(PromotionTracer* aTrc);
  void traceSlots(PromotionTracer* aTrc);

  MonoTypeBuffer<uintptr_t> valueBuffer;
  MonoTypeBuffer<uintptr_t> stringBuffer;
  MonoTypeBuffer<uintptr_t> bigIntBuffer;
  MonoTypeBuffer<uintptr_t> getterSetterBuffer;
  MonoTypeBuffer<uintptr_t> objectBuffer;
  MonoTypeBuffer<SlotsEdge, SlotsEdgeHasher> slotsBuffer;
  // Whole cells: the set of tenured cells to trace again, and the last cell recorded.
  EngineHashSet<Cell*> wholeCells;
  Cell* lastCell = nullptr;
  uint64_t wholeCellLimit = 0;

  GCRuntime* gc;
  uint64_t entriesSetting;
  double scalingSetting;

 private:
  bool mAboutToOverflow = false;
  bool mEnabled = false;
  uint64_t mOverflowCount = 0;
};

// The post-write barriers: a field of a tenured cell now pointing into the nursery is recorded;
// a field that stops pointing into the nursery is forgotten.
void PostBarrierObjectCellField(JSObject** aField, JSObject* aPrevious, JSObject* aNext);
void PostBarrierStringCellField(Cell** aField, Cell* aPrevious, Cell* aNext);
void PostBarrierValueField(JS::Value* aField, const JS::Value& aPrevious, const JS::Value& aNext);
// The cell's nursery pointers are found by tracing it again.
void PostBarrierWholeCell(Cell* aCell, Cell* aPrevious, Cell* aNext);
// Slots aStart..aStart+aCount of a tenured object, when one of them points into the nursery.
void PostBarrierSlotRange(NativeObject* aObject, uint32_t aStart, uint32_t aCount);

namespace detail {
// Tests only: the next aCount growths of store-buffer edge sets fail.
void FailStoreBufferAllocationsForTesting(int aCount);
}  // namespace detail

}  // namespace js::gc

#endif  // JS_SRC_GC_STOREBUFFER_H_

/*
 * Remembers places outside the nursery that may point into it, and replays them to a
 * PromotionTracer. The post-write barriers compare the chunks of the old and new values to add or
 * drop an entry: single fields by address, slot ranges by object, or whole cells. The newest edge
 * of each typed buffer waits in lastEdge and moves to the hash set when the next one arrives.
 * Reaching a limit loses nothing: the entry is kept and the nursery is asked for a collection.
 */
#include "js/src/gc/StoreBuffer.h"

#include <atomic>
#include <type_traits>

#include "js/src/gc/Nursery.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/NativeObject.h"

namespace js::gc {

namespace {
std::atomic<int> sStoreBufferFailures{0};

bool FailThisAllocation() {
  int left = sStoreBufferFailures.load(std::memory_order_relaxed);
  // A failed exchange reloads left, so the loop tests the fresh count and two threads cannot use
  // up the same failure. A count of zero or less fails nothing.
  while (left > 0) {
    if (sStoreBufferFailures.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// The store buffer of the nursery chunk holding aCell; null for tenured cells.
StoreBuffer* StoreBufferOf(const Cell* aCell) {
  // Null comes from empty fields and from values that hold no cell, and has no chunk header to
  // read.
  if (!aCell) return nullptr;
  return static_cast<StoreBuffer*>(aCell->chunk()->header.storeBuffer);
}

// One compare on the top 16 bits, which relies on the tags of cell values being the highest ones.
bool IsGCThingValue(const JS::Value& aValue) { return (aValue.AsRawBits() >> 48) >= 0xFFFB; }

// Null for a value without a cell, so the barriers treat a number just like a tenured cell.
Cell* ValueCell(const JS::Value& aValue) {
  if (!IsGCThingValue(aValue)) return nullptr;
  return reinterpret_cast<Cell*>(aValue.AsRawBits() & JS::Value::kPayloadMask);
}
}  // namespace

void* StoreBufferAllocPolicy::AllocBytes(size_t aBytes) {
  return FailThisAllocation() ? nullptr : SystemAllocPolicy::AllocBytes(aBytes);
}
void* StoreBufferAllocPolicy::CallocBytes(size_t aBytes) {
  return FailThisAllocation() ? nullptr : SystemAllocPolicy::CallocBytes(aBytes);
}
// A forced failure leaves aPtr allocated and unchanged, as a failed realloc does.
void* StoreBufferAllocPolicy::ReallocBytes(void* aPtr, size_t aBytes) {
  return FailThisAllocation() ? nullptr : SystemAllocPolicy::ReallocBytes(aPtr, aBytes);
}

// Moves the waiting edge into the set. Losing it would leave a field pointing at a nursery cell's
// old place after promotion, so running out of memory here is fatal.
template <typename Edge, typename Hasher>
void MonoTypeBuffer<Edge, Hasher>::sinkLastEdge() {
  if (!hasLast) return;
  if (!edgeSet.Put(lastEdge)) CrashOnUnhandlableOOM("Failed to allocate for MonoTypeBuffer::put.");
  hasLast = false;
  lastEdge = Edge{};
}

// The member body is in this file, so each edge type used elsewhere needs its instantiation here.
template struct MonoTypeBuffer<uintptr_t>;
template struct MonoTypeBuffer<SlotsEdge, SlotsEdgeHasher>;

StoreBuffer::StoreBuffer(GCRuntime* aGC)
    : gc(aGC),
      entriesSetting(aGC->tunables.storeBufferEntries),
      scalingSetting(aGC->tunables.storeBufferScaling) {}

// Entries left over from before a disable are cleared first. When already enabled, the limits are
// not recomputed.
bool StoreBuffer::enable() {
  if (mEnabled) return true;
  clear();
  updateLimits();
  mEnabled = true;
  return true;
}

// Entries stay in the buffers until the next enable or clear; meanwhile puts and removals do
// nothing.
void StoreBuffer::disable() {
  mEnabled = false;
  mAboutToOverflow = false;
}

void StoreBuffer::updateLimits() {
  entriesSetting = gc->tunables.storeBufferEntries;
  scalingSetting = gc->tunables.storeBufferScaling;
  double capacity = gc->nursery ? double(gc->nursery->capacity) : 0.0;
  // A capacity of 1 << 24 gives a factor of 1 whatever the scaling. At twice that and a scaling of
  // 0.5 the factor is 1.5, so 1000 entries become a limit of 1500, with 750 slot ranges and 150
  // whole cells.
  double factor = (capacity * (1.0 / double(1 << 24)) - 1.0) * scalingSetting + 1.0;
  double n = double(entriesSetting) * factor;
  // A small nursery with a scaling above 1 can make the factor negative, and converting a negative
  // double to uint64_t is undefined.
  if (n < 1.0) n = 1.0;
  uint64_t limit = uint64_t(n);
  for (MonoTypeBuffer<uintptr_t>* buffer :
       {&valueBuffer, &stringBuffer, &bigIntBuffer, &getterSetterBuffer, &objectBuffer}) {
    buffer->entryLimit = limit;
  }
  // Raising the limit to 2 before halving keeps the result at 1 or more.
  slotsBuffer.entryLimit = (limit < 2 ? 2 : limit) / 2;
  wholeCellLimit = limit >= 10 ? limit / 10 : 1;
}

void StoreBuffer::clear() {
  mAboutToOverflow = false;
  for (MonoTypeBuffer<uintptr_t>* buffer :
       {&valueBuffer, &stringBuffer, &bigIntBuffer, &getterSetterBuffer, &objectBuffer}) {
    buffer->clear();
  }
  slotsBuffer.clear();
  wholeCells.Clear();
  // Must be reset along with the set, or putWholeCell would skip this cell as already recorded.
  lastCell = nullptr;
}

bool StoreBuffer::isEmpty() const {
  return valueBuffer.isEmpty() && stringBuffer.isEmpty() && bigIntBuffer.isEmpty() &&
         getterSetterBuffer.isEmpty() && objectBuffer.isEmpty() && slotsBuffer.isEmpty() &&
         wholeCells.Empty();
}

void StoreBuffer::setAboutToOverflow(JS::GCReason aReason) {
  // An overflow is counted once until clear or disable resets the mark, but the collection is
  // requested on each call.
  if (!mAboutToOverflow) {
    mAboutToOverflow = true;
    ++mOverflowCount;
    gc->stats.count(StatisticsCount::StoreBufferOverflows);
  }
  if (gc->nursery) gc->nursery->requestCollection(aReason);
}

template <typename Edge, typename Hasher>
void StoreBuffer::putEdge(MonoTypeBuffer<Edge, Hasher>& aBuffer, const Edge& aEdge,
                          JS::GCReason aReason) {
  if (!mEnabled) return;
  // Fields inside the nursery are found by tracing their promoted owners.
  if constexpr (std::is_same_v<Edge, uintptr_t>) {
    if (gc->nursery && gc->nursery->isInside(reinterpret_cast<const void*>(aEdge))) return;
  }
  // Sinking first makes the count include the older edges but not the new one: with a limit of 4,
  // the fifth distinct edge asks for a collection.
  aBuffer.sinkLastEdge();
  uint64_t count = aBuffer.edgeSet.Count();
  aBuffer.lastEdge = aEdge;
  aBuffer.hasLast = true;
  if (count >= aBuffer.entryLimit) setAboutToOverflow(aReason);
}

void StoreBuffer::putSlotRange(NativeObject* aObject, uint32_t aStart, uint32_t aCount) {
  if (!mEnabled || aCount == 0) return;
  MonoTypeBuffer<SlotsEdge, SlotsEdgeHasher>& buffer = slotsBuffer;
  // A range next to or overlapping the last one widens it.
  if (buffer.hasLast && buffer.lastEdge.object == aObject &&
      aStart <= buffer.lastEdge.start + buffer.lastEdge.count &&
      aStart + aCount >= buffer.lastEdge.start) {
    // For example, a last range of start 4 and count 3 ends at 7; adding start 7 and count 2 moves
    // the end to 9 and the count to 5.
    uint32_t end = buffer.lastEdge.start + buffer.lastEdge.count;
    if (aStart + aCount > end) end = aStart + aCount;
    if (aStart < buffer.lastEdge.start) buffer.lastEdge.start = aStart;
    buffer.lastEdge.count = end - buffer.lastEdge.start;
    return;
  }
  putEdge(buffer, SlotsEdge{aObject, aStart, aCount}, JS::GCReason::FULL_SLOT_BUFFER);
}

void StoreBuffer::putWholeCell(Cell* aCell) {
  // Repeated writes to one cell stop here without a set lookup.
  if (!mEnabled || aCell == lastCell) return;
  if (!wholeCells.Put(aCell)) CrashOnUnhandlableOOM("Failed to allocate ArenaCellSet");
  lastCell = aCell;
  // Checked after the insertion, so the cell that reaches the limit triggers the request itself.
  if (wholeCells.Count() >= wholeCellLimit) {
    setAboutToOverflow(JS::GCReason::FULL_WHOLE_CELL_BUFFER);
  }
}

void StoreBuffer::removeCellEdge(MonoTypeBuffer<uintptr_t>& aBuffer, uintptr_t aEdge) {
  if (!mEnabled) return;
  // The newest edge may not have reached the set yet, so lastEdge is looked at first.
  if (aBuffer.hasLast && aBuffer.lastEdge == aEdge) {
    aBuffer.hasLast = false;
    aBuffer.lastEdge = 0;
    return;
  }
  aBuffer.edgeSet.Remove(aEdge);
}

void StoreBuffer::traceWholeCells(PromotionTracer* aTrc) {
  for (EngineHashSet<Cell*>::ModIterator it(wholeCells); !it.Done(); it.Next()) {
    Cell* cell = it.Get().key;
    // Traces the cell's children, not the cell: it is tenured and stays in place, while the cells
    // it points to may move.
    TraceCellChildren(aTrc, JS::GCCellPtr(cell));
  }
}

void StoreBuffer::traceValues(PromotionTracer* aTrc) {
  valueBuffer.forEach([&](uintptr_t aEdge) {
    aTrc->traceValueEdge(reinterpret_cast<JS::Value*>(aEdge));
  });
}

void StoreBuffer::traceCells(PromotionTracer* aTrc) {
  // These four buffers all hold addresses of cell pointers, so one trace call serves them; values
  // need unpacking and go through traceValues.
  for (MonoTypeBuffer<uintptr_t>* buffer :
       {&stringBuffer, &bigIntBuffer, &getterSetterBuffer, &objectBuffer}) {
    buffer->forEach([&](uintptr_t aEdge) { aTrc->traceCellEdge(reinterpret_cast<Cell**>(aEdge)); });
  }
}

void StoreBuffer::traceSlots(PromotionTracer* aTrc) {
  // A slot range stands for its object: tracing the object again finds every nursery pointer
  // of its slots and elements, whatever the range's numbering.
  slotsBuffer.forEach([&](const SlotsEdge& aEdge) {
    TraceCellChildren(aTrc, JS::GCCellPtr(static_cast<Cell*>(aEdge.object)));
  });
}

// ---- Post-write barriers ------------------------------------------------------------------------

void PostBarrierObjectCellField(JSObject** aField, JSObject* aPrevious, JSObject* aNext) {
  // An entry is added when a field goes from no nursery cell to one, and dropped on the way back.
  // Between two nursery cells nothing changes. Callers must therefore pass what the field really
  // held before: a wrong aPrevious could leave a nursery pointer unrecorded.
  if (StoreBuffer* next = StoreBufferOf(aNext)) {
    if (StoreBufferOf(aPrevious)) return;  // already remembered
    next->putEdge(next->objectBuffer, reinterpret_cast<uintptr_t>(aField),
                  JS::GCReason::FULL_CELL_PTR_OBJ_BUFFER);
    return;
  }
  if (StoreBuffer* previous = StoreBufferOf(aPrevious)) {
    previous->removeCellEdge(previous->objectBuffer, reinterpret_cast<uintptr_t>(aField));
  }
}

void PostBarrierStringCellField(Cell** aField, Cell* aPrevious, Cell* aNext) {
  if (StoreBuffer* next = StoreBufferOf(aNext)) {
    if (StoreBufferOf(aPrevious)) return;
    next->putEdge(next->stringBuffer, reinterpret_cast<uintptr_t>(aField),
                  JS::GCReason::FULL_CELL_PTR_STR_BUFFER);
    return;
  }
  // The new value is not in the nursery, so the field no longer needs tracing.
  if (StoreBuffer* previous = StoreBufferOf(aPrevious)) {
    previous->removeCellEdge(previous->stringBuffer, reinterpret_cast<uintptr_t>(aField));
  }
}

// Follows the object field rule on the cells inside the values: changing a number to a nursery
// object adds the field, and changing it back removes it.
void PostBarrierValueField(JS::Value* aField, const JS::Value& aPrevious, const JS::Value& aNext) {
  if (StoreBuffer* next = StoreBufferOf(ValueCell(aNext))) {
    if (StoreBufferOf(ValueCell(aPrevious))) return;
    next->putEdge(next->valueBuffer, reinterpret_cast<uintptr_t>(aField),
                  JS::GCReason::FULL_VALUE_BUFFER);
    return;
  }
  if (StoreBuffer* previous = StoreBufferOf(ValueCell(aPrevious))) {
    previous->removeCellEdge(previous->valueBuffer, reinterpret_cast<uintptr_t>(aField));
  }
}

void PostBarrierWholeCell(Cell* aCell, Cell* aPrevious, Cell* aNext) {
  StoreBuffer* buffer = StoreBufferOf(aNext);
  // A previous nursery cell means aCell was recorded at that earlier write. Nothing is removed on
  // this path, since other fields of the cell may still point into the nursery.
  if (!buffer || IsInsideNursery(aCell) || IsInsideNursery(aPrevious)) return;
  buffer->putWholeCell(aCell);
}

// Records the range without looking at the values in it. aObject must not be null, and the buffer
// is reached through the runtime because a tenured chunk's header has none.
void PostBarrierSlotRange(NativeObject* aObject, uint32_t aStart, uint32_t aCount) {
  if (IsInsideNursery(aObject)) return;
  GCRuntime* gc = aObject->chunk()->header.runtime->gc;
  if (!gc || !gc->nursery || !gc->nursery->isEnabled()) return;
  gc->nursery->storeBuffer->putSlotRange(aObject, aStart, aCount);
}

namespace detail {
void FailStoreBufferAllocationsForTesting(int aCount) {
  // Replaces any count still left; zero turns the forced failures off.
  sStoreBufferFailures.store(aCount, std::memory_order_relaxed);
}
}  // namespace detail

}  // namespace js::gc

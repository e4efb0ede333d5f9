#include "js/src/vm/SlotBarriers.h"

#include "js/src/gc/Marking.h"

namespace js {

namespace {
// GC things have the top 17 bits of a string, symbol, private GC thing, BigInt or object tag.
bool IsGCThing(const JS::Value& aValue) { return (aValue.AsRawBits() >> 48) >= 0xFFFB; }
}  // namespace

void PreWriteBarrierValue(const JS::Value* aField) {
  if (!IsGCThing(*aField)) return;
  auto* cell = reinterpret_cast<gc::Cell*>(aField->AsRawBits() & JS::Value::kPayloadMask);
  // Only tenured chunks have no store buffer in their header; nursery cells need no barrier.
  if (cell->chunk()->header.storeBuffer) return;
  if (cell->zoneHeap()->needsIncrementalBarrier()) gc::PreWriteBarrierCell(cell);
}

void StoreFixedSlotWithBarrier(NativeObject* aObject, uint32_t aIndex, const JS::Value& aValue) {
  JS::Value* slot = &aObject->fixedSlots()[aIndex];
  PreWriteBarrierValue(slot);
  *slot = aValue;
  PostWriteBarrierSlot(aObject, aIndex, aValue);
}

}  // namespace js

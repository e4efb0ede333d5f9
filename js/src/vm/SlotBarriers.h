// Barriered slot writes: the pre-write barrier of an overwritten value, the store into a fixed
// slot with both barriers, and the coalescing of the slot ranges that the post-write barrier
// records for tenured objects pointing into the nursery.
//
// SlotsEdgeRecorder is the rule the store buffer applies to its last slots edge.
#ifndef JS_SRC_VM_SLOTBARRIERS_H_
#define JS_SRC_VM_SLOTBARRIERS_H_

#include <stdint.h>

#include "js/src/vm/NativeObject.h"
#include "js/src/vm/Value.h"

namespace js {

// The pre-write barrier of the value at aField: its cell is marked while its zone is being
// marked incrementally.
void PreWriteBarrierValue(const JS::Value* aField);
// Stores into fixed slot aIndex with the pre- and post-write barriers.
void StoreFixedSlotWithBarrier(NativeObject* aObject, uint32_t aIndex, const JS::Value& aValue);

struct SlotsEdge {
  NativeObject* object = nullptr;
  uint32_t start = 0;
  uint32_t count = 0;
  bool operator==(const SlotsEdge& aOther) const {
    return object == aOther.object && start == aOther.start && count == aOther.count;
  }
};

// A store buffer's last slots edge: a write next to or inside it widens it; any other write
// hands the last edge to aPut (the buffer's set of edges) and starts a new one. Writes into
// objects that are themselves in the nursery are never recorded.
class SlotsEdgeRecorder {
 public:
  template <typename Put>
  void record(NativeObject* aObject, uint32_t aIndex, bool aObjectInNursery, Put&& aPut) {
    if (mHasLast && mLast.object == aObject && aIndex + 1 >= mLast.start &&
        aIndex <= mLast.start + mLast.count) {
      uint32_t end = mLast.start + mLast.count;
      if (aIndex + 1 > end) end = aIndex + 1;
      if (aIndex < mLast.start) mLast.start = aIndex;
      mLast.count = end - mLast.start;
      return;
    }
    if (aObjectInNursery) return;
    if (mHasLast) aPut(mLast);
    mLast = SlotsEdge{aObject, aIndex, 1};
    mHasLast = true;
  }
  bool hasLast() const { return mHasLast; }
  const SlotsEdge& last() const { return mLast; }

 private:
  SlotsEdge mLast;
  bool mHasLast = false;
};

}  // namespace js

#endif  // JS_SRC_VM_SLOTBARRIERS_H_

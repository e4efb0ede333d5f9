// Barriered slot writes: the pre-write barrier during incremental marking and the coalescing of
// recorded slot ranges.
#include <gtest/gtest.h>

#include <vector>

#include "js/src/vm/SlotBarriers.h"
#include "js/src/vm/tests/ObjectTestHeap.h"

namespace js::test {
namespace {

// With no slice run after beginMarking, old is still unmarked when the store happens, so its black
// mark can only come from the barrier in StoreFixedSlotWithBarrier.
TEST(ObjectSlotBarriersTest, OverwrittenValuesAreMarkedDuringIncrementalMarking) {
  ObjectTestHeap heap;
  NativeObject* holder = heap.newPlain();
  NativeObject* old = heap.newPlain();
  NativeObject* next = heap.newPlain();
  holder->initSlot(0, JS::ObjectValue(old));
  gc::GCMarker* marker = heap.rt()->gc->marker;
  marker->beginMarking();
  ASSERT_FALSE(gc::IsMarkedBlack(old));
  StoreFixedSlotWithBarrier(holder, 0, JS::ObjectValue(next));
  EXPECT_TRUE(gc::IsMarkedBlack(old)) << "the mark must see the value it may not have traced";
  EXPECT_EQ(holder->getSlot(0), JS::ObjectValue(next));
  StoreFixedSlotWithBarrier(holder, 1, JS::Int32Value(3));
  EXPECT_EQ(holder->getSlot(1), JS::Int32Value(3));
  // The mark is abandoned instead of run to its end, so the second half of the test stores with no
  // mark in progress.
  marker->resetMarking();
  heap.finishCollection();
  // Without a mark running nothing is marked.
  NativeObject* later = heap.newPlain();
  holder->initSlot(2, JS::ObjectValue(later));
  StoreFixedSlotWithBarrier(holder, 2, JS::UndefinedValue());
  EXPECT_FALSE(gc::IsMarkedBlack(later));
}

TEST(ObjectSlotBarriersTest, ConsecutiveSlotWritesCoalesceIntoOneEdge) {
  ObjectTestHeap heap;
  NativeObject* object = heap.newPlain(nullptr, gc::AllocKind::Object8);
  NativeObject* other = heap.newPlain(nullptr, gc::AllocKind::Object8);
  SlotsEdgeRecorder recorder;
  std::vector<SlotsEdge> buffer;
  auto put = [&](const SlotsEdge& aEdge) { buffer.push_back(aEdge); };
  // Slot 2 starts the pending edge, and slots 3 and 4 touch its end, so it grows to start 2, count
  // 3.
  for (uint32_t slot : {2u, 3u, 4u}) recorder.record(object, slot, false, put);
  EXPECT_EQ(recorder.last(), (SlotsEdge{object, 2, 3}));
  // Slot 1 touches the edge from below: the start moves down and the count becomes 4, covering
  // slots 1 to 4.
  recorder.record(object, 1, false, put);
  EXPECT_EQ(recorder.last(), (SlotsEdge{object, 1, 4}));
  recorder.record(object, 3, false, put);
  EXPECT_EQ(recorder.last(), (SlotsEdge{object, 1, 4})) << "inside the edge";
  EXPECT_TRUE(buffer.empty());
  // Slot 7 leaves a gap after slot 4, so the pending edge goes to put and a new one of count 1
  // starts.
  recorder.record(object, 7, false, put);
  EXPECT_EQ(buffer, (std::vector<SlotsEdge>{{object, 1, 4}}));
  EXPECT_EQ(recorder.last(), (SlotsEdge{object, 7, 1}));
  recorder.record(other, 7, true, put);
  EXPECT_EQ(buffer.size(), 1u) << "an object in the nursery records nothing";
  EXPECT_EQ(recorder.last(), (SlotsEdge{object, 7, 1}));
}

}  // namespace
}  // namespace js::test

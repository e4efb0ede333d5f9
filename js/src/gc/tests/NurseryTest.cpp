// The nursery and the store buffer: bump allocation through chunks, the post-write barriers and
// what they record, and minor collections that promote exactly the reachable nursery cells and
// fix every pointer to them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "js/src/gc/GCReports.h"
#include "js/src/gc/HeapIteration.h"
#include "js/src/gc/Nursery.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/SliceBudget.h"
#include "js/src/gc/StoreBuffer.h"
#include "js/src/gc/tests/TestCells.h"
#include "js/src/vm/JSONPrinter.h"
#include "js/src/vm/Printer.h"
#include "kelcom/diagnostics/Logging.h"

namespace js::gc::test {
namespace {

constexpr uint32_t kStoreBufferEntriesKey = 58;

// Masks off the tag bits without looking at them, so the caller must know that the slot holds an
// object; any other value would give a meaningless pointer.
TestObject* AsTest(const JS::Value& aValue) {
  return reinterpret_cast<TestObject*>(aValue.AsRawBits() & JS::Value::kPayloadMask);
}
JSObject* AsObject(TestObject* aObject) { return reinterpret_cast<JSObject*>(aObject); }

// Counts by walking the buffer, so that an edge it still keeps outside its set is counted too.
size_t EdgeCount(MonoTypeBuffer<uintptr_t>& aBuffer) {
  size_t count = 0;
  aBuffer.forEach([&](uintptr_t) { ++count; });
  return count;
}

// Every edge of every tenured cell of the zone, checked not to point into the nursery.
class NurseryPointerFinder : public CallbackTracer {
 public:
  explicit NurseryPointerFinder(JSRuntime* aRuntime) : CallbackTracer(aRuntime) {}
  // Counts rather than stopping at the first hit, so a failing test shows how many pointers were
  // missed.
  void onChild(JS::GCCellPtr aThing, const char*) override {
    if (IsInsideNursery(aThing.asCell())) ++found;
  }
  size_t found = 0;
};

// Goes from arenas to allocated cells to their children. Reachable or not, each allocated cell is
// traced, so a stale slot in a tenured object that nothing refers to shows up as well. Roots are
// not walked; the tests read those themselves.
size_t TenuredPointersIntoNursery(TestHeap& aHeap) {
  NurseryPointerFinder finder(aHeap.rt());
  ForEachArena(aHeap.zone(), [&](Arena* aArena) {
    ForEachAllocatedCell(aArena, [&](Cell* aCell) {
      TraceCellChildren(&finder, JS::GCCellPtr(aCell));
    });
  });
  return finder.found;
}

// A TestHeap starts without a nursery, and enabling it here is what makes newNurseryObject return
// nursery cells. gtest builds a new fixture for each test, so the heap and its collection counts
// start afresh.
class NurseryTest : public testing::Test {
 protected:
  void SetUp() override { heap.enableNursery(); }
  Nursery& nursery() { return GetNursery(heap.gc()); }
  StoreBuffer& buffer() { return *nursery().storeBuffer; }
  TestHeap heap;
};

// ---- Allocation ----------------------------------------------------------------------------------

TEST_F(NurseryTest, AllocatesCellsWithSiteHeadersInTheFirstChunk) {
  EXPECT_TRUE(nursery().isEmpty());
  EXPECT_EQ(nursery().capacity, size_t(256 * 1024)) << "the minimum nursery size";
  TestObject* a = heap.newNurseryObject();
  TestObject* b = heap.newNurseryObject();
  ASSERT_TRUE(IsInsideNursery(reinterpret_cast<Cell*>(a)));
  EXPECT_FALSE(nursery().isEmpty());
  // Each cell follows the previous one and its own header word.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) - reinterpret_cast<uintptr_t>(a),
            sizeof(TestObject) + kNurseryCellHeaderBytes);
  // The first cell lies after two headers, the chunk's and its own, so its offset within the chunk
  // is the sum of both sizes.
  EXPECT_EQ((reinterpret_cast<uintptr_t>(a) & kChunkMask),
            kNurseryChunkHeaderBytes + kNurseryCellHeaderBytes);
  auto* cell = reinterpret_cast<Cell*>(a);
  EXPECT_EQ(NurseryCellSite(cell), heap.site());
  EXPECT_EQ(cell->getTraceKind(), JS::TraceKind::Object);
  EXPECT_EQ(cell->zone(), heap.cx()->Zone());
  EXPECT_EQ(NurseryChunkHeaderOf(a)->kind, kNurseryToSpaceKind);
  EXPECT_EQ(NurseryChunkHeaderOf(a)->storeBuffer, &buffer());
  // newObject allocates tenured even while the nursery is enabled; the barrier tests depend on
  // this to get a tenured holder.
  EXPECT_FALSE(IsInsideNursery(reinterpret_cast<Cell*>(heap.newObject())));
}

TEST_F(NurseryTest, ListsASiteAtItsTwoHundredthAllocation) {
  AllocSite site(heap.cx()->Zone());
  // Stops one short of the threshold: the 199th allocation must leave the list empty and the 200th
  // must put the site on it.
  for (int i = 0; i < 199; ++i) (void)heap.newNurseryObject(1, &site);
  EXPECT_EQ(nursery().allocatedSites, nullptr);
  (void)heap.newNurseryObject(1, &site);
  EXPECT_EQ(nursery().allocatedSites, &site);
  for (int i = 0; i < 10; ++i) (void)heap.newNurseryObject(1, &site);
  EXPECT_EQ(site.nextNurseryAllocated, nullptr) << "listed once";
  // The nursery's list holds the address of this stack variable, so the collection runs while the
  // site is still alive.
  heap.minorGC();
}

TEST_F(NurseryTest, AFullNurseryCollectsAndAllocationGoesOn) {
  PersistentRooted<JSObject*> root(heap.rt(), RootKind::Object, nullptr);
  TestObject* kept = heap.newNurseryObject();
  kept->slots[0] = JS::Int32Value(42);
  root.set(AsObject(kept));
  uint64_t before = nursery().collectionCount;
  // 256 KiB in one chunk holds fewer than 5000 cells of 64 bytes.
  for (int i = 0; i < 5000; ++i) (void)heap.newNurseryObject();
  // At 64 bytes a cell, 262144 bytes hold at most 4096 cells, so 5000 allocations must run out
  // once. The remainder fits into the emptied nursery, hence exactly one collection.
  EXPECT_EQ(nursery().collectionCount, before + 1);
  EXPECT_EQ(nursery().lastCollection.reason, JS::GCReason::OUT_OF_NURSERY);
  // The object is read back through the root, which the collection rewrote. The local pointer
  // still holds the old nursery address and must not be used any more.
  auto* moved = reinterpret_cast<TestObject*>(root.get());
  EXPECT_FALSE(IsInsideNursery(reinterpret_cast<Cell*>(moved)));
  EXPECT_EQ(moved->slots[0].AsRawBits(), JS::Int32Value(42).AsRawBits());
}

TEST_F(NurseryTest, ARequestedCollectionRunsAtTheNextAllocation) {
  (void)heap.newNurseryObject();
  // The request only records a reason. The collection happens inside the next allocation, before
  // the new cell is handed out, which is why that cell is found in the nursery afterwards.
  nursery().requestCollection(JS::GCReason::FULL_SLOT_BUFFER);
  uint64_t before = nursery().collectionCount;
  TestObject* next = heap.newNurseryObject();
  EXPECT_EQ(nursery().collectionCount, before + 1);
  EXPECT_EQ(nursery().lastCollection.reason, JS::GCReason::FULL_SLOT_BUFFER);
  // The forced jump to the chunk end is not counted as used (the chunk header is).
  EXPECT_EQ(nursery().lastCollection.usedBytes,
            kNurseryChunkHeaderBytes + sizeof(TestObject) + kNurseryCellHeaderBytes);
  EXPECT_TRUE(IsInsideNursery(reinterpret_cast<Cell*>(next)));
}

TEST_F(NurseryTest, TheSafePointRunsARequestedCollection) {
  (void)heap.newNurseryObject();
  EXPECT_FALSE(heap.gc()->gcIfRequested()) << "nothing requested";
  nursery().requestCollection(JS::GCReason::FULL_WHOLE_CELL_BUFFER);
  uint64_t before = nursery().collectionCount;
  // Only the minor collection runs: no major slice, so the answer is false.
  EXPECT_FALSE(heap.gc()->gcIfRequested());
  EXPECT_EQ(nursery().collectionCount, before + 1);
  EXPECT_EQ(nursery().lastCollection.reason, JS::GCReason::FULL_WHOLE_CELL_BUFFER);
  EXPECT_TRUE(nursery().isEmpty());
}

TEST(NurseryEnvironment, StringAndBigIntSwitches) {
  // An unset variable leaves its kind enabled. Text that starts with 1, such as \"1yes\", enables
  // it too, while \"0\", \"no\" and \"x\" switch it off. The two variables act independently of
  // each other.
  struct Case {
    const char* strings;
    const char* bigints;
    bool expectStrings;
    bool expectBigInts;
  } cases[] = {
      {nullptr, nullptr, true, true}, {"0", "1", false, true}, {"", "", true, true},
      {"1yes", "no", true, false},    {"x", nullptr, false, true},
  };
  for (const Case& c : cases) {
    // The variables must be in place before the heap is built and its nursery enabled. Each row
    // makes a new heap, so that they are read again.
    c.strings ? setenv("HLV_NURSERY_STRINGS", c.strings, 1) : unsetenv("HLV_NURSERY_STRINGS");
    c.bigints ? setenv("HLV_NURSERY_BIGINTS", c.bigints, 1) : unsetenv("HLV_NURSERY_BIGINTS");
    TestHeap heap;
    heap.enableNursery();
    Nursery& nursery = GetNursery(heap.gc());
    EXPECT_EQ(nursery.canAllocateStrings, c.expectStrings) << c.strings;
    EXPECT_EQ(nursery.canAllocateBigInts, c.expectBigInts) << c.bigints;
    // Entry 0 stays on whatever the variables say; entry 1 follows the string switch and entry 2
    // the BigInt switch.
    EXPECT_EQ(heap.zone()->nurseryEnabled[0], 1);
    EXPECT_EQ(heap.zone()->nurseryEnabled[1], c.expectStrings);
    EXPECT_EQ(heap.zone()->nurseryEnabled[2], c.expectBigInts);
  }
  // The environment belongs to the whole process, and a value left behind would change the nursery
  // of heaps in later tests.
  unsetenv("HLV_NURSERY_STRINGS");
  unsetenv("HLV_NURSERY_BIGINTS");
}

TEST(NurseryDisabled, AllocatesTenuredAndCollectsNothing) {
  TestHeap heap;
  // Without enableNursery the same call falls back to a tenured cell, and the minor collection
  // below returns without being counted.
  TestObject* object = heap.newNurseryObject();
  EXPECT_FALSE(IsInsideNursery(reinterpret_cast<Cell*>(object)));
  heap.minorGC();
  EXPECT_EQ(GetNursery(heap.gc()).collectionCount, 0u);
}

// ---- Post-write barriers and the store buffer ----------------------------------------------------

TEST_F(NurseryTest, ValueBarrierRecordsOnlyTenuredToNurseryEdges) {
  TestObject* tenured = heap.newObject();
  TestObject* otherTenured = heap.newObject();
  TestObject* young = heap.newNurseryObject();
  TestObject* otherYoung = heap.newNurseryObject();
  // The rows depend on their order, since each one starts from the edges its predecessors left.
  // Slot 1 of the tenured object is recorded once and stays one edge when overwritten with another
  // nursery object; slot 2 makes it two; pointing slot 2 at a tenured object and clearing slot 1
  // take them away again.
  struct Case {
    const char* name;
    TestObject* from;
    size_t slot;
    TestObject* to;
    size_t expected;
  } cases[] = {
      {"tenured to tenured", tenured, 0, otherTenured, 0},
      {"nursery to nursery", young, 0, otherYoung, 0},
      {"nursery to tenured", young, 1, tenured, 0},
      {"tenured to nursery", tenured, 1, young, 1},
      {"the same field again", tenured, 1, otherYoung, 1},
      {"a second field", tenured, 2, young, 2},
      {"a field back to tenured", tenured, 2, otherTenured, 1},
      {"a field cleared", tenured, 1, nullptr, 0},
  };
  for (const Case& c : cases) {
    TestHeap::LinkWithBarrier(c.from, c.slot, c.to);
    EXPECT_EQ(EdgeCount(buffer().valueBuffer), c.expected) << c.name;
  }
  // The slots hold values, so their edges belong in the value buffer alone, even though they point
  // to objects.
  EXPECT_TRUE(buffer().objectBuffer.isEmpty());
}

TEST_F(NurseryTest, CellFieldBarriersUseTheirKindsBuffer) {
  TestObject* young = heap.newNurseryObject();
  TestObject* tenured = heap.newObject();
  // Fields of a tenured cell: its second and third words.
  auto* words = reinterpret_cast<uintptr_t*>(heap.newLeaf(1));
  auto** objectField = reinterpret_cast<JSObject**>(&words[1]);
  auto** stringField = reinterpret_cast<Cell**>(&words[2]);
  // The barrier is told the old and the new target. From null to a nursery cell it adds the edge,
  // from one nursery cell to another it has nothing to do, and from a nursery cell to a tenured
  // one it removes the edge.
  WriteBarrierObjectField(objectField, nullptr, AsObject(young));
  EXPECT_EQ(EdgeCount(buffer().objectBuffer), 1u);
  WriteBarrierObjectField(objectField, AsObject(young), AsObject(young));
  EXPECT_EQ(EdgeCount(buffer().objectBuffer), 1u) << "already remembered";
  // The young cell is an object, yet its edge goes to the string buffer: the barrier that is
  // called picks the buffer, not the kind of cell pointed to.
  PostWriteBarrierCellField(stringField, nullptr, reinterpret_cast<Cell*>(young));
  EXPECT_EQ(EdgeCount(buffer().stringBuffer), 1u);
  WriteBarrierObjectField(objectField, AsObject(young), AsObject(tenured));
  EXPECT_EQ(EdgeCount(buffer().objectBuffer), 0u) << "removed";
  // A field inside the nursery is never recorded.
  WriteBarrierObjectField(reinterpret_cast<JSObject**>(&young->slots[0]), nullptr,
                          AsObject(heap.newNurseryObject()));
  EXPECT_EQ(EdgeCount(buffer().objectBuffer), 0u);
}

TEST_F(NurseryTest, WholeCellsAndSlotRangesMerge) {
  TestObject* tenured = heap.newObject();
  auto* young = reinterpret_cast<Cell*>(heap.newNurseryObject());
  // The same tenured owner twice gives one entry, and a nursery owner gives none, because a minor
  // collection visits surviving nursery cells anyway. That leaves a count of one.
  PostBarrierWholeCell(reinterpret_cast<Cell*>(tenured), nullptr, young);
  PostBarrierWholeCell(reinterpret_cast<Cell*>(tenured), nullptr, young);
  PostBarrierWholeCell(young, nullptr, young);
  EXPECT_EQ(buffer().wholeCells.Count(), 1u);

  auto* object = reinterpret_cast<NativeObject*>(tenured);
  // Each range is a start and a count. Slot 2 alone grows to slots 2 to 4 with the next call and
  // to slots 1 to 4 with the last, which is the single edge with start 1 and count 4 expected
  // below.
  buffer().putSlotRange(object, 2, 1);
  buffer().putSlotRange(object, 3, 2);  // next to the last range
  buffer().putSlotRange(object, 1, 1);  // before it
  std::vector<SlotsEdge> edges;
  buffer().slotsBuffer.forEach([&](const SlotsEdge& aEdge) { edges.push_back(aEdge); });
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0], (SlotsEdge{object, 1, 4}));
  // Slot 9 does not touch slots 1 to 4, so it begins a new range, and the older range moves to the
  // set. Adding slots 1 to 4 again cannot extend the range at 9, but it equals the entry in the
  // set, so two edges remain.
  buffer().putSlotRange(object, 9, 1);
  buffer().putSlotRange(object, 1, 4);  // the same range again merges into the set's entry
  edges.clear();
  buffer().slotsBuffer.forEach([&](const SlotsEdge& aEdge) { edges.push_back(aEdge); });
  EXPECT_EQ(edges.size(), 2u);
}

TEST_F(NurseryTest, AnOverflowingBufferRequestsACollectionAndKeepsTheEdge) {
  ASSERT_TRUE(heap.gc()->setGCParameter(kStoreBufferEntriesKey, 2));
  // The buffer works with limits of its own, so the new parameter counts only after this call.
  // With a limit of two entries, the four edges of each row are sure to overflow.
  buffer().updateLimits();
  TestObject* young = heap.newNurseryObject();
  std::vector<TestObject*> tenured;
  // These objects are not rooted, yet the rows share them: a minor collection neither moves nor
  // frees tenured cells, so the plain pointers stay valid.
  for (int i = 0; i < 4; ++i) tenured.push_back(heap.newObject());
  // The lambdas capture nothing, so they convert to plain function pointers. They share one
  // signature, and each uses only the arguments its buffer needs.
  struct Case {
    const char* name;
    void (*put)(StoreBuffer& aBuffer, void* aField, NativeObject* aObject, Cell* aYoung);
    JS::GCReason reason;
  } cases[] = {
      {"objects",
       [](StoreBuffer&, void* aField, NativeObject*, Cell* aYoung) {
         PostBarrierObjectCellField(static_cast<JSObject**>(aField), nullptr,
                                    reinterpret_cast<JSObject*>(aYoung));
       },
       JS::GCReason::FULL_CELL_PTR_OBJ_BUFFER},
      {"strings",
       [](StoreBuffer&, void* aField, NativeObject*, Cell* aYoung) {
         PostBarrierStringCellField(static_cast<Cell**>(aField), nullptr, aYoung);
       },
       JS::GCReason::FULL_CELL_PTR_STR_BUFFER},
      {"slots",
       [](StoreBuffer& aBuffer, void*, NativeObject* aObject, Cell*) {
         aBuffer.putSlotRange(aObject, 0, 1);
       },
       JS::GCReason::FULL_SLOT_BUFFER},
  };
  for (const Case& c : cases) {
    // Edges left by an earlier row would make this one overflow sooner and spoil its count.
    buffer().clear();
    for (int i = 0; i < 4; ++i) {
      // The field holds the young object's address, as a barriered store leaves it.
      auto** field = reinterpret_cast<Cell**>(&tenured[i]->slots[0]);
      *field = reinterpret_cast<Cell*>(young);
      c.put(buffer(), field, reinterpret_cast<NativeObject*>(tenured[i]),
            reinterpret_cast<Cell*>(young));
    }
    // Overflow only asks for a collection. The barrier cannot collect at this point and must not
    // drop the edge, so the buffer grows past its limit and the edge count below still finds all
    // four.
    EXPECT_TRUE(buffer().aboutToOverflow()) << c.name;
    EXPECT_EQ(nursery().requestedReason(), c.reason) << c.name;
    EXPECT_EQ(EdgeCount(c.reason == JS::GCReason::FULL_CELL_PTR_STR_BUFFER ? buffer().stringBuffer
                                                                           : buffer().objectBuffer),
              c.reason == JS::GCReason::FULL_SLOT_BUFFER ? 0u : 4u)
        << c.name << ": every edge is kept";
    // This does what the request asked for, and running it must also clear the pending reason, or
    // the next allocation would collect a second time.
    heap.minorGC(c.reason);
    EXPECT_EQ(nursery().requestedReason(), JS::GCReason::NO_REASON);
    // The slots hold bare cell addresses written for the cell-pointer barriers, not tagged values,
    // so they are reset before anything reads them as values again.
    for (TestObject* object : tenured) object->slots[0] = JS::UndefinedValue();
    // The collection emptied the nursery and left the old pointer stale, so the next row needs a
    // new young object.
    young = heap.newNurseryObject();
  }
}

TEST_F(NurseryTest, AFailedBufferGrowthStopsTheProcess) {
  TestObject* tenured = heap.newObject();
  TestObject* young = heap.newNurseryObject();
  // The process has to stop, because a lost edge would leave a tenured slot pointing at the place
  // a cell was moved from. The injected failure is set in the child process and so does not touch
  // this one.
  EXPECT_DEATH(
      {
        detail::FailStoreBufferAllocationsForTesting(1);
        TestHeap::LinkWithBarrier(tenured, 0, young);
        TestHeap::LinkWithBarrier(tenured, 1, young);  // the first edge now needs the set
      },
      "Failed to allocate for MonoTypeBuffer::put\\.");
}

// ---- Minor collection ----------------------------------------------------------------------------

// How a nursery object is reached: from a root, from a tenured object's slot through the value
// barrier, from a whole-cell entry, or not at all.
enum class Reach { Root, TenuredSlot, WholeCell, Unreachable };

TEST_F(NurseryTest, PromotesExactlyTheReachableCellsAndFixesEveryPointer) {
  struct Case {
    const char* name;
    Reach reach;
  } cases[] = {
      {"from a root", Reach::Root},
      {"from a tenured slot", Reach::TenuredSlot},
      {"from a whole-cell entry", Reach::WholeCell},
      {"unreachable", Reach::Unreachable},
  };
  for (const Case& c : cases) {
    PersistentRooted<JSObject*> root(heap.rt(), RootKind::Object, nullptr);
    TestObject* holder = heap.newObject();
    PersistentRooted<JSObject*> holderRoot(heap.rt(), RootKind::Object, AsObject(holder));
    // A chain of three nursery objects whose tail points back to a tenured object.
    TestObject* head = heap.newNurseryObject();
    TestObject* middle = heap.newNurseryObject();
    TestObject* tail = heap.newNurseryObject();
    // Plain links without a barrier are enough here, since the objects that hold them are in the
    // nursery, and such edges are never recorded.
    TestHeap::Link(head, 0, middle);
    TestHeap::Link(middle, 0, tail);
    TestHeap::Link(tail, 0, holder);
    head->slots[1] = JS::Int32Value(7);
    switch (c.reach) {
      case Reach::Root: root.set(AsObject(head)); break;
      case Reach::TenuredSlot: TestHeap::LinkWithBarrier(holder, 3, head); break;
      case Reach::WholeCell:
        // The slot is stored without its value barrier on purpose, so that the whole-cell entry is
        // the only thing that leads the collection to the chain.
        TestHeap::Link(holder, 3, head);
        PostBarrierWholeCell(reinterpret_cast<Cell*>(holder), nullptr,
                             reinterpret_cast<Cell*>(head));
        break;
      case Reach::Unreachable: break;
    }
    heap.minorGC();
    Nursery::LastCollection& last = nursery().lastCollection;
    EXPECT_EQ(TenuredPointersIntoNursery(heap), 0u) << c.name;
    EXPECT_TRUE(buffer().isEmpty()) << c.name;
    EXPECT_TRUE(nursery().isEmpty()) << c.name;
    if (c.reach == Reach::Unreachable) {
      EXPECT_EQ(last.tenuredCells, 0u) << c.name;
      continue;
    }
    EXPECT_EQ(last.tenuredCells, 3u) << c.name;
    // The byte count includes the header word in front of each nursery cell, not just the object
    // itself.
    EXPECT_EQ(last.tenuredBytes, 3 * (sizeof(TestObject) + kNurseryCellHeaderBytes)) << c.name;
    // The head has moved, so its new address is read from the place that kept it alive, which the
    // collection must have updated: the root in the first case, the holder's slot in the others.
    TestObject* newHead = c.reach == Reach::Root ? reinterpret_cast<TestObject*>(root.get())
                                                 : AsTest(holder->slots[3]);
    ASSERT_FALSE(IsInsideNursery(reinterpret_cast<Cell*>(newHead))) << c.name;
    EXPECT_EQ(newHead->slots[1].AsRawBits(), JS::Int32Value(7).AsRawBits()) << c.name;
    TestObject* newMiddle = AsTest(newHead->slots[0]);
    TestObject* newTail = AsTest(newMiddle->slots[0]);
    EXPECT_FALSE(IsInsideNursery(reinterpret_cast<Cell*>(newTail))) << c.name;
    // The tail pointed to a cell that was already tenured, so that pointer must come through the
    // move unchanged.
    EXPECT_EQ(AsTest(newTail->slots[0]), holder) << c.name;
    holder->slots[3] = JS::UndefinedValue();
  }
}

// Three edges lead to the shared object, two from the other nursery object and one from the
// holder. The first one visited promotes it and the rest must find that copy, so two cells are
// promoted in all and the three slots agree.
TEST_F(NurseryTest, SharedTargetsArePromotedOnce) {
  TestObject* holder = heap.newObject();
  PersistentRooted<JSObject*> root(heap.rt(), RootKind::Object, AsObject(holder));
  TestObject* shared = heap.newNurseryObject();
  TestObject* a = heap.newNurseryObject();
  TestHeap::Link(a, 0, shared);
  TestHeap::Link(a, 1, shared);
  TestHeap::LinkWithBarrier(holder, 0, a);
  TestHeap::LinkWithBarrier(holder, 1, shared);
  heap.minorGC();
  EXPECT_EQ(nursery().lastCollection.tenuredCells, 2u);
  TestObject* newA = AsTest(holder->slots[0]);
  EXPECT_EQ(AsTest(newA->slots[0]), AsTest(holder->slots[1]));
  EXPECT_EQ(AsTest(newA->slots[1]), AsTest(holder->slots[1]));
}

TEST_F(NurseryTest, UniqueIdsFollowPromotedCellsAndLeaveWithDeadOnes) {
  TestObject* kept = heap.newNurseryObject();
  TestObject* dead = heap.newNurseryObject();
  PersistentRooted<JSObject*> root(heap.rt(), RootKind::Object, AsObject(kept));
  uint64_t keptId = 0;
  uint64_t deadId = 0;
  // An id is tied to the cell's address. Promotion changes that address, so the entry must move
  // along with the surviving cell, while the entry of the dead cell must go before its address is
  // used again.
  ASSERT_TRUE(EnsureCellUniqueId(reinterpret_cast<Cell*>(kept), &keptId));
  ASSERT_TRUE(EnsureCellUniqueId(reinterpret_cast<Cell*>(dead), &deadId));
  heap.minorGC();
  uint64_t id = 0;
  EXPECT_TRUE(LookupCellUniqueId(reinterpret_cast<Cell*>(root.get()), &id));
  EXPECT_EQ(id, keptId);
  EXPECT_EQ(heap.zone()->uniqueIds.Count(), 1u) << "the dead cell's id is gone";
}

TEST_F(NurseryTest, AMajorCollectionEmptiesTheNurseryFirst) {
  TestObject* young = heap.newNurseryObject();
  PersistentRooted<JSObject*> root(heap.rt(), RootKind::Object, AsObject(young));
  heap.gc()->collect(true, SliceBudget::Unlimited(), JS::GCReason::API);
  EXPECT_TRUE(nursery().isEmpty());
  // The minor collection that a major one starts with carries its own reason, not the API reason
  // passed to collect.
  EXPECT_EQ(nursery().lastCollection.reason, JS::GCReason::EVICT_NURSERY);
  EXPECT_FALSE(IsInsideNursery(reinterpret_cast<Cell*>(root.get())));
}

TEST_F(NurseryTest, MallocedBuffersOfCollectedCellsAreFreed) {
  TestObject* young = heap.newNurseryObject();
  void* small = nursery().allocateBuffer(reinterpret_cast<Cell*>(young), 1024);
  // One byte above the limit sends the buffer to malloc. Its owner is not rooted, so the
  // collection below must free the buffer together with the dead cell.
  void* large = nursery().allocateBuffer(reinterpret_cast<Cell*>(young), 1025);
  EXPECT_TRUE(nursery().isInside(small)) << "1024 bytes fit in the nursery";
  EXPECT_FALSE(nursery().isInside(large));
  EXPECT_TRUE(nursery().isMallocedBuffer(large));
  heap.minorGC();
  // The pointer is now only a key for the lookup; the memory behind it has been freed.
  EXPECT_FALSE(nursery().isMallocedBuffer(large));
  EXPECT_EQ(nursery().toSpace().mallocedBufferBytes, 0u);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST_F(NurseryTest, CollectedCellsArePoisoned) {
  auto* dead = reinterpret_cast<uint8_t*>(heap.newNurseryObject());
  heap.minorGC();
  // The nursery's memory stays mapped after a collection, so the dead object's bytes can be read,
  // and each must hold the poison value.
  for (size_t i = 0; i < sizeof(TestObject); ++i) ASSERT_EQ(dead[i], 0x2B) << i;
}
#else
TEST_F(NurseryTest, ACellUsedAfterItsCollectionIsReported) {
  auto* dead = reinterpret_cast<volatile uint8_t*>(heap.newNurseryObject());
  heap.minorGC();
  // The pointer is volatile so that the compiler cannot drop a read whose result is thrown away.
  EXPECT_DEATH((void)dead[8], "use-after-poison");
}
#endif

#ifndef NDEBUG
// A collection every Nth nursery allocation, with the nursery a single page: a rooted list built
// from nursery objects keeps its order and contents.
TEST(NurseryStress, ListsSurviveFrequentCollections) {
  for (uint32_t period : {1u, 3u, 64u}) {
    TestHeap heap;
    // Both limits are set before the nursery is enabled, so that it starts out as a single page.
    ASSERT_TRUE(heap.gc()->setGCParameter(31, 4096));
    ASSERT_TRUE(heap.gc()->setGCParameter(2, 4096));
    heap.enableNursery();
    // A period of 1 collects at every nursery allocation, the hardest case: each node is moved
    // before the next one exists.
    detail::SetMinorCollectionStressForTesting(period);
    PersistentRooted<JSObject*> head(heap.rt(), RootKind::Object, nullptr);
    for (int i = 0; i < 300; ++i) {
      // This call may collect, so the head is read from its root only afterwards. The new node
      // itself is not rooted, which is fine only because nothing allocates until it becomes the
      // head; keep it that way when changing the loop.
      TestObject* node = heap.newNurseryObject();
      node->slots[1] = JS::Int32Value(i);
      node->slots[0] = head.get() ? JS::ObjectValue(head.get()) : JS::NullValue();
      head.set(AsObject(node));
      (void)heap.newNurseryObject();  // garbage between the nodes
    }
    detail::SetMinorCollectionStressForTesting(0);
    // Each node is put in front of the list, so the walk meets the numbers from 299 down to 0. The
    // null link must come exactly at 0, or nodes were lost.
    int expected = 299;
    auto* node = reinterpret_cast<TestObject*>(head.get());
    while (true) {
      ASSERT_EQ(node->slots[1].AsRawBits(), JS::Int32Value(expected).AsRawBits()) << period;
      if (node->slots[0].AsRawBits() == JS::NullValue().AsRawBits()) break;
      node = AsTest(node->slots[0]);
      --expected;
    }
    EXPECT_EQ(expected, 0) << period;
    EXPECT_GT(GetNursery(heap.gc()).collectionCount, 0u);
  }
}
#endif

}  // namespace
}  // namespace js::gc::test

namespace js::gc::test {
namespace {

// ---- Sizing --------------------------------------------------------------------------------------

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * 1024;

TEST(NurserySizing, RoundsToPagesBelowAMebibyteAndToMebibytesAbove) {
  // Below a mebibyte the size goes to the nearest page, with halves rounded up: 2047 bytes over
  // 256 KiB are dropped, 2048 bytes, half a page, give 260 KiB. Above a mebibyte the same rule
  // works in whole mebibytes.
  EXPECT_EQ(RoundNurseryCapacity(256 * kKiB + 2047, 4096), 256 * kKiB);
  EXPECT_EQ(RoundNurseryCapacity(256 * kKiB + 2048, 4096), 260 * kKiB);
  EXPECT_EQ(RoundNurseryCapacity(kMiB + kMiB / 2 - 1, 4096), kMiB);
  EXPECT_EQ(RoundNurseryCapacity(kMiB + kMiB / 2, 4096), 2 * kMiB);
}

TEST(NurserySizing, TargetsFollowPromotionTimeAndSmoothing) {
  struct Case {
    const char* name;
    NurserySizingInput in;
    NurserySmoothing before;
    size_t expected;
  };
  // Describes a nursery that was completely full and had the same capacity the time before, so a
  // row varies only in capacity, promoted bytes, collection time and the gap since the last
  // collection.
  auto input = [](size_t aCapacity, size_t aTenured, double aCollectorMs, double aSinceMs) {
    NurserySizingInput in;
    in.capacity = aCapacity;
    in.lastCapacity = aCapacity;
    in.usedBytes = aCapacity;
    in.tenuredBytes = aTenured;
    in.collectorMs = aCollectorMs;
    in.sinceLastEndMs = aSinceMs;
    in.maxNurseryBytes = 64 * kMiB;
    return in;
  };
  // This and the next three inputs promote everything, which by the promotion rate alone would
  // double the nursery. A different result therefore comes from the option, reason or memory flag
  // set on each.
  NurserySizingInput shrink = input(kMiB, kMiB, 0.1, 1000);
  shrink.options = JS::GCOptions::Shrink;
  NurserySizingInput lastDitch = input(kMiB, kMiB, 0.1, 1000);
  lastDitch.reason = JS::GCReason::LAST_DITCH;
  NurserySizingInput lowMemory = input(kMiB, kMiB, 0.1, 1000);
  lowMemory.lowMemory = true;
  NurserySizingInput shutdown = input(kMiB, kMiB, 0.1, 1000);
  shutdown.options = JS::GCOptions::Shutdown;
  // Nothing survives here, which would normally halve the nursery, so reaching the maximum shows
  // that the reason overrides the rate.
  NurserySizingInput pageload = input(kMiB, 0, 0.1, 1000);
  pageload.reason = JS::GCReason::PREPARE_FOR_PAGELOAD;
  NurserySizingInput idle = input(4 * kMiB, 0, 0.1, 6000);
  idle.usedBytes = 0;
  // Eight milliseconds against the 4 ms goal would give a factor of 0.5. With a loading count
  // above zero, only the promotion rate decides, and 10 % promoted doubles the nursery.
  NurserySizingInput loading = input(kMiB, kMiB / 10, 8, 1000);
  loading.loadingCount = 1;
  // The growth factor is the promoted share divided by 2 %, held between 0.5 and 2, and a change
  // smaller than a factor of 1.5 is ignored. In the second damped row the average is 0.5 x 2 MiB +
  // 0.5 x 0.9 MiB = 1.45 MiB, a factor of 1.45, so the size stays.
  Case cases[] = {
      // 10 % promoted asks for 5x, clamped to 2x.
      {"high promotion grows to twice", input(kMiB, kMiB / 10, 0.1, 1000), {}, 2 * kMiB},
      {"2 % promoted keeps the size", input(kMiB, kMiB / 50, 0.1, 1000), {}, kMiB},
      {"no survivors halve it", input(kMiB, 0, 0.1, 1000), {}, 512 * kKiB},
      {"a factor of 1.4 is ignored", input(kMiB, kMiB * 28 / 1000, 0.1, 1000), {}, kMiB},
      // 10 ms collections against a 4 ms goal: growth 0.4, clamped to 0.5.
      {"slow collections shrink", input(kMiB, kMiB / 10, 10, 1000), {}, 512 * kKiB},
      {"loading ignores the time goal", loading, {}, 2 * kMiB},
      // Within 200 ms: 0.5 x 2 MiB + 0.5 x 1 MiB = 1.5 MiB, a factor of exactly 1.5.
      {"quick collections are damped", input(kMiB, kMiB / 10, 0.1, 100), {true, double(kMiB)},
       2 * kMiB},
      {"damped below the threshold", input(kMiB, kMiB / 10, 0.1, 100),
       {true, double(kMiB) * 0.9}, kMiB},
      {"shrinking collections", shrink, {true, 1}, 0},
      {"last-ditch collections", lastDitch, {}, 0},
      {"low memory", lowMemory, {}, 0},
      {"shutdown keeps the size", shutdown, {true, 1}, kMiB},
      {"page load asks for the maximum", pageload, {}, 64 * kMiB},
      {"an idle nursery shrinks", idle, {true, 1}, 0},
  };
  for (const Case& c : cases) {
    // The function takes the smoothing state by pointer and may change it, so it is given a copy
    // of the constant row.
    NurserySmoothing smoothing = c.before;
    EXPECT_EQ(ComputeNurseryTargetCapacity(c.in, &smoothing), c.expected) << c.name;
  }
}

// The collector's clock stands still; each round of the test moves it on by one second, so that
// the collections take no time and come seldom enough not to be damped.
uint64_t sFakeTicks = 1;
halvane::TimeStamp FakeNow() { return halvane::TimeStamp::FromRawTicks(sFakeTicks); }
void AdvanceOneSecond() {
  sFakeTicks += uint64_t(halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(1000));
}

TEST(NurserySizing, CollectionsResizeWithinTheLimits) {
  // Installed before the heap is built, so that none of its time stamps come from the real clock
  // and get compared with the false one.
  SetGCClockForTesting(FakeNow);
  TestHeap heap;
  ASSERT_TRUE(heap.gc()->setGCParameter(2, 2 * 1024 * 1024));  // maxNurseryBytes
  heap.enableNursery();
  Nursery& nursery = GetNursery(heap.gc());
  // A tenth of the capacity survives each collection (a rooted chain): the nursery grows to its
  // maximum.
  // A catch-all site, so that pretenuring leaves it in the nursery.
  AllocSite site(heap.cx()->Zone(), JS::TraceKind::Object, SiteKind::Unknown);
  PersistentRooted<JSObject*> chain(heap.rt(), RootKind::Object, nullptr);
  for (int round = 0; round < 6; ++round) {
    // Taken anew in each round, as the capacity changes. A tenth promoted asks for five times the
    // size and is held to twice, so the nursery goes from 256 KiB through 512 KiB and 1 MiB to 2
    // MiB in three rounds; the other three show that it stops there.
    size_t count = nursery.capacity / 10 / (sizeof(TestObject) + kNurseryCellHeaderBytes);
    for (size_t i = 0; i < count; ++i) {
      TestObject* link = heap.newNurseryObject(TestObject::kMaxSlots, &site);
      link->slots[0] = chain.get() ? JS::ObjectValue(chain.get()) : JS::NullValue();
      chain.set(AsObject(link));
    }
    AdvanceOneSecond();
    heap.minorGC();
  }
  EXPECT_EQ(nursery.capacity, 2 * kMiB);
  // Nothing survives: it halves at each collection down to the minimum.
  for (int round = 0; round < 6; ++round) {
    // The chain is tenured by now and no longer counts as promoted, and these objects are not
    // rooted. Three halvings lead from 2 MiB back to 256 KiB, and the remaining rounds must not go
    // below that.
    for (int i = 0; i < 200; ++i) (void)heap.newNurseryObject();
    AdvanceOneSecond();
    heap.minorGC();
  }
  EXPECT_EQ(nursery.capacity, 256 * kKiB);
  SetGCClockForTesting(nullptr);
}

}  // namespace
}  // namespace js::gc::test

namespace js::gc::test {
namespace {

// ---- Pretenuring ---------------------------------------------------------------------------------

TEST(Pretenuring, SiteStatesFollowTheRate) {
  // A site is judged only above 200 allocations, and 90 % promoted makes it LongLived: 900 of 1000
  // is enough, 899 is not. A site that changes its behaviour goes back to Unknown first, never
  // straight to the opposite state. The result is 1 only when a site newly becomes LongLived.
  struct Case {
    SiteState before;
    uint32_t allocated;
    uint32_t promoted;
    SiteState after;
    int result;
  } cases[] = {
      {SiteState::Unknown, 200, 200, SiteState::Unknown, 0},  // not above the threshold
      {SiteState::Unknown, 201, 201, SiteState::LongLived, 1},
      {SiteState::Unknown, 1000, 900, SiteState::LongLived, 1},
      {SiteState::Unknown, 1000, 899, SiteState::ShortLived, 0},
      {SiteState::LongLived, 1000, 950, SiteState::LongLived, 0},
      {SiteState::LongLived, 1000, 10, SiteState::Unknown, 0},
      {SiteState::ShortLived, 1000, 10, SiteState::ShortLived, 0},
      {SiteState::ShortLived, 1000, 990, SiteState::Unknown, 0},
  };
  for (const Case& c : cases) {
    AllocSite site(nullptr);
    site.state = c.before;
    site.nurseryAllocCount = c.allocated;
    site.nurseryPromotedCount = c.promoted;
    EXPECT_EQ(site.evaluate(200), c.result) << c.allocated << "/" << c.promoted;
    EXPECT_EQ(site.state, c.after) << c.allocated << "/" << c.promoted;
    // The counts are cleared even in the first row, where 200 allocations were too few to judge,
    // so small counts do not add up over several collections.
    EXPECT_EQ(site.nurseryAllocCount, 0u);
    EXPECT_EQ(site.nurseryPromotedCount, 0u);
  }
  AllocSite exhausted(nullptr);
  exhausted.invalidationCount = 5;
  // At this rate a site would normally become LongLived and return 1, so the 0 below can only come
  // from the invalidation count.
  exhausted.nurseryAllocCount = exhausted.nurseryPromotedCount = 1000;
  EXPECT_EQ(exhausted.evaluate(200), 0);
  EXPECT_EQ(exhausted.state, SiteState::Unknown) << "five invalidations freeze the state";
}

TEST_F(NurseryTest, ASurvivingSiteAllocatesTenuredAfterTheNextCollection) {
  AllocSite site(heap.cx()->Zone());
  PersistentRooted<JSObject*> chain(heap.rt(), RootKind::Object, nullptr);
  // 300 allocations lie above both the 200 needed to list the site and the 200 that must be
  // exceeded to judge it. The rooted chain keeps every one alive, for a promotion rate of 100 %.
  for (int i = 0; i < 300; ++i) {
    TestObject* link = heap.newNurseryObject(1, &site);
    link->slots[0] = chain.get() ? JS::ObjectValue(chain.get()) : JS::NullValue();
    chain.set(AsObject(link));
  }
  heap.minorGC();
  EXPECT_EQ(site.state, SiteState::LongLived);
  EXPECT_EQ(nursery().lastPretenuredCount, 1u);
  EXPECT_FALSE(IsInsideNursery(reinterpret_cast<Cell*>(heap.newNurseryObject(1, &site))));
  // A site whose cells die becomes ShortLived and stays in the nursery.
  AllocSite dying(heap.cx()->Zone());
  for (int i = 0; i < 300; ++i) (void)heap.newNurseryObject(1, &dying);
  heap.minorGC();
  EXPECT_EQ(dying.state, SiteState::ShortLived);
  EXPECT_TRUE(IsInsideNursery(reinterpret_cast<Cell*>(heap.newNurseryObject(1, &dying))));
}

TEST(Pretenuring, FiltersParseTokensAsKeywordPrefixes) {
  // A short prefix can fit several keywords, and the first one tried wins. So \"s\" sets the same
  // bit as \"str\" rather than the one for \"short\", and \"o\" sets a site-kind bit rather than
  // the trace-kind bit of \"obj\". Changing the order of the keywords would change these results.
  struct Case {
    const char* text;
    bool valid;
    uint64_t minimum;
    uint8_t kinds;
    uint8_t traceKinds;
    uint8_t states;
  } cases[] = {
      {"str,long", true, 0, 0, 4, 2}, {"s", true, 0, 0, 4, 0},   {"o", true, 0, 4, 0, 0},
      {"100", true, 100, 0, 0, 0},    {"1x", false, 0, 0, 0, 0}, {"", true, 0, 1, 0, 0},
      {"normal,obj,short,7", true, 7, 1, 1, 4},
  };
  for (const Case& c : cases) {
    AllocSiteFilter filter;
    ASSERT_EQ(filter.parse(c.text), c.valid) << c.text;
    // A rejected text promises nothing about the filter's fields, so only the return value is
    // checked for it.
    if (!c.valid) continue;
    EXPECT_TRUE(filter.enabled);
    EXPECT_EQ(filter.minimumCount, c.minimum) << c.text;
    EXPECT_EQ(filter.siteKindMask, c.kinds) << c.text;
    EXPECT_EQ(filter.traceKindMask, c.traceKinds) << c.text;
    EXPECT_EQ(filter.stateMask, c.states) << c.text;
  }
  AllocSiteFilter strings;
  ASSERT_TRUE(strings.parse("str,long"));
  AllocSite site(nullptr, JS::TraceKind::String);
  EXPECT_FALSE(strings.matches(site)) << "a normal site must be LongLived";
  // The trace kind matched from the start; the state alone kept this normal site out.
  site.state = SiteState::LongLived;
  EXPECT_TRUE(strings.matches(site));
  AllocSite catchAll(nullptr, JS::TraceKind::String, SiteKind::Unknown);
  EXPECT_TRUE(strings.matches(catchAll)) << "catch-all sites ignore the state mask";
}

}  // namespace
}  // namespace js::gc::test

namespace js::gc::test {
namespace {

// ---- Report switches of the environment ----------------------------------------------------------

TEST(NurseryReportEnvironment, ProfileValuesParse) {
  struct Case {
    const char* value;
    bool allThreads;
    uint64_t threshold;
  } cases[] = {{"5", false, 5}, {"5,all", true, 5}, {"12,main", false, 12}, {"0", false, 0}};
  for (const Case& c : cases) {
    setenv("JS_GC_PROFILE_NURSERY", c.value, 1);
    bool enabled = false, all = false;
    // Starts at a value no row expects, so the row with threshold 0 passes only if the parser
    // really writes it.
    uint64_t threshold = 99;
    ParseProfileEnvironment("JS_GC_PROFILE_NURSERY", "help\n", &enabled, &all, &threshold);
    EXPECT_TRUE(enabled) << c.value;
    EXPECT_EQ(all, c.allThreads) << c.value;
    EXPECT_EQ(threshold, c.threshold) << c.value;
  }
  unsetenv("JS_GC_PROFILE_NURSERY");
  // The flag and threshold start out set, which shows that an unset variable actively resets them
  // instead of leaving them alone.
  bool enabled = true, all = true;
  uint64_t threshold = 99;
  ParseProfileEnvironment("JS_GC_PROFILE_NURSERY", "help\n", &enabled, &all, &threshold);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(threshold, 0u);
}

// Runs in the child process of an exit test, so its setenv never reaches the parent and the loop
// over the values has nothing to restore.
void ParseProfileValue(const char* aValue) {
  setenv("JS_GC_PROFILE_NURSERY", aValue, 1);
  bool enabled;
  bool all;
  uint64_t threshold;
  ParseProfileEnvironment("JS_GC_PROFILE_NURSERY", "Report minor GCs.\n", &enabled, &all,
                          &threshold);
}

TEST(NurseryReportEnvironmentDeathTest, MalformedValuesPrintTheUsageAndExit) {
  for (const char* value : {"", "x", "5,sometimes", "5,all,main", "5x", ",all", "help"}) {
    // The expected status is 0: a value that cannot be parsed prints the usage, followed by the
    // caller's help text, and ends the process normally rather than by a crash.
    EXPECT_EXIT(ParseProfileValue(value), testing::ExitedWithCode(0),
                "JS_GC_PROFILE_NURSERY=N\\[,\\(main\\|all\\)\\]\nReport minor")
        << value;
  }
  // No call to the parser is needed, because building the heap reads the variable and exits.
  EXPECT_EXIT(
      {
        setenv("JS_GC_REPORT_PRETENURE", "1x", 1);
        TestHeap heap;
      },
      testing::ExitedWithCode(0), "JS_GC_REPORT_PRETENURE=FILTER");
}

TEST(NurseryReportEnvironment, TheNurseryReadsItsSwitches) {
  setenv("JS_GC_PROFILE_NURSERY", "7,all", 1);
  setenv("JS_GC_REPORT_STATS", "1", 1);
  setenv("JS_GC_REPORT_PRETENURE", "str,100", 1);
  {
    // enableNursery is not called: the switches are read while the heap is being built, whether or
    // not the nursery is used later.
    TestHeap heap;
    Nursery& nursery = GetNursery(heap.gc());
    EXPECT_TRUE(nursery.profileEnabled);
    EXPECT_TRUE(nursery.profileAllThreads);
    EXPECT_EQ(nursery.profileThresholdMs, 7u);
    EXPECT_TRUE(nursery.reportDedupStats);
    EXPECT_TRUE(nursery.pretenureReportFilter.enabled);
    EXPECT_EQ(nursery.pretenureReportFilter.minimumCount, 100u);
  }
  unsetenv("JS_GC_PROFILE_NURSERY");
  unsetenv("JS_GC_REPORT_STATS");
  unsetenv("JS_GC_REPORT_PRETENURE");
}

}  // namespace
}  // namespace js::gc::test

namespace js::gc::test {
namespace {

void CollectWithTheGCLogOn() {
  // Synchronous logging gets the message written at once, so it cannot be lost when the process
  // exits.
  halvane::LogModuleManager::SetIsSync(true);
  halvane::LogModuleManager::GetModule("gc")->SetLevel(halvane::LogLevel::Info);
  {
    TestHeap heap;
    heap.enableNursery();
    (void)heap.newNurseryObject();
    heap.minorGC(JS::GCReason::FULL_SLOT_BUFFER);
  }
  // The exit test expects the process to end by itself, and merely returning would fail it. The
  // inner block has destroyed the heap by then.
  exit(0);
}

TEST(NurseryLogDeathTest, AMinorCollectionLogsItsReason) {
  EXPECT_EXIT(CollectWithTheGCLogOn(), testing::ExitedWithCode(0),
              "minor GC for reason FULL_SLOT_BUFFER");
}

}  // namespace
}  // namespace js::gc::test

namespace js::gc::test {
namespace {

// ---- Reports -------------------------------------------------------------------------------------

// Every read of this clock is half a microsecond after the one before, so a timed phase lasts
// 0.5 us and the totals grow with the number of reads in between.
uint64_t sHalfMicrosecondTicks = 1;
// Reading the clock moves it, so a timing depends on how many reads happen in between. Adding or
// removing a single clock read in a collection changes the numbers in the golden file.
halvane::TimeStamp HalfMicrosecondClock() {
  sHalfMicrosecondTicks +=
      uint64_t(halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(1)) / 2000;
  return halvane::TimeStamp::FromRawTicks(sHalfMicrosecondTicks);
}

std::string NurseryJson(const Nursery& aNursery) {
  StringPrinter out;
  EXPECT_TRUE(out.Init());
  JSONTextPrinter json(out);
  aNursery.writeNurseryJson(json);
  return out.Text() ? out.Text() : "";
}

// The process id and the runtime's address differ from run to run.
std::string MaskProfileIdentity(const std::string& aText) {
  std::string masked;
  for (size_t at = 0; at < aText.size();) {
    size_t end = aText.find('\n', at);
    end = end == std::string::npos ? aText.size() : end + 1;
    std::string line = aText.substr(at, end - at);
    // Only lines that start with the MinorGC prefix and contain a hexadecimal address are
    // rewritten. The search for the end of the address starts behind \" 0x\", as it would
    // otherwise stop at the space in front of it. Everything from the following space on is kept,
    // and all other lines pass unchanged.
    size_t pointer = line.find(" 0x");
    if (line.rfind("MinorGC: ", 0) == 0 && pointer != std::string::npos) {
      size_t after = line.find(' ', pointer + 3);
      line = "MinorGC: <pid> <runtime>" + line.substr(after);
    }
    masked += line;
    at = end;
  }
  return masked;
}

class NurseryReports : public testing::Test {
 protected:
  void SetUp() override {
    // The clock starts at the process's own start time, so times given relative to that start come
    // out the same in every run.
    sHalfMicrosecondTicks = halvane::TimeStamp::Startup().RawTicks();
    SetGCClockForTesting(HalfMicrosecondClock);
    char path[] = "/tmp/nurseryprofileXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    mPath = path;
    setenv("JS_GC_PROFILE_FILE", mPath.c_str(), 1);
    // The profile output is shared by the whole process, so it is reset once the variable names
    // the new file; otherwise it could go on using what an earlier test had set up. TearDown
    // resets it again after removing the variable.
    detail::ResetProfileForTesting();
  }
  void TearDown() override {
    unsetenv("JS_GC_PROFILE_NURSERY");
    unsetenv("JS_GC_PROFILE_FILE");
    detail::ResetProfileForTesting();
    SetGCClockForTesting(nullptr);
    unlink(mPath.c_str());
  }
  std::string mPath;
};

TEST_F(NurseryReports, JsonAndProfileLinesMatchTheGoldenFile) {
  // A threshold of 0 lets even the shortest collection print its line.
  setenv("JS_GC_PROFILE_NURSERY", "0", 1);
  std::string captured;
  {
    TestHeap heap;
    Nursery& nursery = GetNursery(heap.gc());
    // The three snapshots cover a nursery that is not yet enabled, one after an empty collection,
    // and one after a collection in which one of four objects survives.
    captured += NurseryJson(nursery) + "\n";
    heap.enableNursery();
    heap.minorGC(JS::GCReason::API);
    captured += NurseryJson(nursery) + "\n";
    Rooted<Cell*> kept(heap.rt(), RootKind::Object,
                       reinterpret_cast<Cell*>(heap.newNurseryObject()));
    for (int i = 0; i < 3; ++i) (void)heap.newNurseryObject();
    heap.minorGC(JS::GCReason::FULL_SLOT_BUFFER);
    captured += NurseryJson(nursery) + "\n";
  }
  // The heap's end wrote the totals line.
  captured += MaskProfileIdentity(ReadWholeFile(mPath));
  EXPECT_EQ(captured, ReadWholeFile(VORNIX_TEST_DATA_DIR "/nursery-reports.txt"));
}

// Does nothing, because the tests need only a marker function to be set: its presence is what
// counts as a recording profiler.
void IgnoreProfilerMarker(JSRuntime*, uint8_t, const char*, const char*, uint32_t) {}

TEST_F(NurseryReports, AllocationCountsOfTheIntervalReachARecordingProfilerOnly) {
  TestHeap heap;
  heap.enableNursery();
  Nursery& nursery = GetNursery(heap.gc());
  Rooted<Cell*> kept(heap.rt(), RootKind::Object, reinterpret_cast<Cell*>(heap.newNurseryObject()));
  for (int i = 0; i < 2; ++i) (void)heap.newNurseryObject();
  for (int i = 0; i < 4; ++i) (void)heap.newObject();
  heap.minorGC(JS::GCReason::API);
  EXPECT_EQ(NurseryJson(nursery).find("cells_allocated"), std::string::npos);

  // The marker is set only after the collection, and yet the counts appear: they are always
  // gathered, and the profiler decides only whether they are written. The three nursery cells are
  // the rooted one and the two dropped ones.
  heap.rt()->profilerMarker = IgnoreProfilerMarker;
  std::string json = NurseryJson(nursery);
  EXPECT_NE(json.find("\"cells_allocated_nursery\":3,\"cells_allocated_tenured\":4,"
                      "\"phase_times\""),
            std::string::npos)
      << json;
  // The next collection counts only what was allocated after this one; the promoted copy is
  // not an allocation.
  (void)heap.newNurseryObject();
  heap.minorGC(JS::GCReason::API);
  json = NurseryJson(nursery);
  EXPECT_NE(json.find("\"cells_allocated_nursery\":1,\"cells_allocated_tenured\":0,"),
            std::string::npos)
      << json;
  heap.rt()->profilerMarker = nullptr;
}

TEST_F(NurseryReports, CollectionsBelowTheThresholdOrOnWorkerRuntimesPrintNothing) {
  struct Case {
    const char* value;
    bool worker;
    bool printed;
  } cases[] = {
      {"1000", false, false},  // a collection of a few microseconds is below 1 s
      {"0", true, false},      // a worker runtime needs ",all"
      {"0,all", true, true},
      {"0,main", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("JS_GC_PROFILE_NURSERY", c.value, 1);
    // Each row needs both steps: the reset makes the new value of the variable take effect, and
    // the truncation removes the lines of the row before, which the search below would otherwise
    // find.
    detail::ResetProfileForTesting();
    ASSERT_EQ(truncate(mPath.c_str(), 0), 0);
    {
      TestHeap heap;
      // A runtime with a parent counts as a worker. Any parent will do, so the runtime is made its
      // own, and that is undone before the heap is destroyed.
      if (c.worker) heap.rt()->parentRuntime = heap.rt();
      heap.enableNursery();
      (void)heap.newNurseryObject();
      heap.minorGC(JS::GCReason::API);
      Nursery& nursery = GetNursery(heap.gc());
      nursery.profileEnabled = false;  // no totals line
      heap.rt()->parentRuntime = nullptr;
    }
    detail::ResetProfileForTesting();
    std::string contents = ReadWholeFile(mPath);
    // Looks for the collection's reason as a separate word, so other text in the file does not
    // pass for a printed collection.
    EXPECT_EQ(contents.find(" API ") != std::string::npos, c.printed) << contents;
  }
}

}  // namespace
}  // namespace js::gc::test

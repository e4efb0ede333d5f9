// Marking from roots in budgeted slices, mark stacks and delayed marking, weak maps, barriers,
// gray unmarking, roots and the liveness queries of sweeping.
#include "js/src/gc/Marking.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "js/src/gc/GCHashTable.h"
#include "js/src/gc/ObjectModelHooks.h"
#include "js/src/gc/tests/TestCells.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/StringCells.h"

namespace js::gc {
namespace {

using test::TestHeap;
using test::TestObject;

// The cast is unchecked, so the argument must be the start address of a cell. Taking void* lets
// test objects, weak map objects and raw words all go through the one helper.
Cell* C(void* aThing) { return reinterpret_cast<Cell*>(aThing); }

enum class Colour { White, Gray, Black };
// Black is asked first and White is simply what is left when neither query holds. The answer comes
// from the mark state, which can still be read after finishCollection(); several tests depend on
// that.
Colour ColourOf(void* aThing) {
  return IsMarkedBlack(C(aThing)) ? Colour::Black
         : IsMarkedGray(C(aThing)) ? Colour::Gray
                                   : Colour::White;
}

// The embedding's gray roots for a test: every cell in the list, as object edges.
struct GrayRoots {
  // The tracer gets the address of this struct, not a copy, so the struct must outlive its
  // registration. Tests that declare one inside a loop clear the tracer before the iteration ends.
  std::vector<Cell*> cells;
  static bool Trace(Tracer* aTrc, SliceBudget&, void* aData) {
    // Bound by reference, because TraceEdgeOfKind takes the address of the edge; a copy would hand
    // it a temporary instead of the stored root.
    for (Cell*& cell : static_cast<GrayRoots*>(aData)->cells) {
      (void)TraceEdgeOfKind(aTrc, &cell, JS::TraceKind::Object, "gray root");
    }
    // The whole list is traced in one call and the budget parameter is ignored, so the lists must
    // stay short: the slice test checks that a slice never uses more than its budget.
    return true;
  }
};

// Gives each test its own heap and leaves no collection open behind it. TearDown also runs after a
// failed ASSERT has left a test in the middle of marking, and after tests that have already
// finished their collection, so finishCollection() has to tolerate both.
class GCMarking : public testing::Test {
 protected:
  TestHeap heap;
  GCMarker* marker() { return heap.gc()->marker; }
  void TearDown() override {
    marker()->finishCollection();
    SetGrayRootTracer(heap.rt(), nullptr, nullptr);
  }
};

// The expected colours follow from the links: a, b and c form a ring held by the stack root, d
// hangs on the persistent root, and the two cycle cells hold only each other, which must not keep
// them alive.
TEST_F(GCMarking, RootsMarkExactlyTheReachableCells) {
  TestObject* a = heap.newObject();
  TestObject* b = heap.newObject();
  TestObject* c = heap.newObject();
  TestObject* d = heap.newObject();
  TestObject* cycle1 = heap.newObject();
  TestObject* cycle2 = heap.newObject();
  TestObject* grayOnly = heap.newObject();
  TestObject* grayChild = heap.newObject();
  TestHeap::Link(a, 0, b);
  TestHeap::Link(b, 1, c);
  TestHeap::Link(c, 0, a);
  TestHeap::Link(cycle1, 0, cycle2);
  TestHeap::Link(cycle2, 0, cycle1);
  TestHeap::Link(grayOnly, 0, grayChild);
  // A gray cell points at a black one here. Gray marking must leave b black, which the loop over
  // a, b, c and d checks.
  TestHeap::Link(grayChild, 1, b);

  Rooted<Cell*> stackRoot(heap.rt(), RootKind::Object, C(a));
  PersistentRooted<JS::Value> persistent(heap.rt(), RootKind::Value,
                                         JS::ObjectValue(reinterpret_cast<JSObject*>(d)));
  GrayRoots gray{{C(grayOnly)}};
  SetGrayRootTracer(heap.rt(), GrayRoots::Trace, &gray);

  // The gray tracer is already installed at this point, so the exact list of names also shows that
  // tracing the runtime roots does not report the gray ones.
  test::RecordingTracer names(heap.rt());
  TraceRuntimeRoots(&names, heap.rt());
  EXPECT_EQ(names.names, (std::vector<std::string>{"exact-Object", "persistent-value"}));

  heap.markAll();
  for (TestObject* black : {a, b, c, d}) EXPECT_EQ(ColourOf(black), Colour::Black);
  EXPECT_EQ(ColourOf(cycle1), Colour::White);
  EXPECT_EQ(ColourOf(cycle2), Colour::White);
  EXPECT_EQ(ColourOf(grayOnly), Colour::Gray);
  EXPECT_EQ(ColourOf(grayChild), Colour::Gray);
  EXPECT_TRUE(IsAboutToBeFinalized(C(cycle1)));
  // Gray counts as alive for sweeping: only cells with neither colour are about to be finalized.
  EXPECT_FALSE(IsAboutToBeFinalized(C(grayOnly)));
  marker()->finishCollection();

  // A black path to the gray cells turns them black at the next collection.
  TestHeap::Link(d, 2, grayOnly);
  heap.markAll();
  EXPECT_EQ(ColourOf(grayOnly), Colour::Black);
  EXPECT_EQ(ColourOf(grayChild), Colour::Black);
}

// Marks a list of 100000 links, first with 40 injected stack growth failures and then with none.
// Either way the end of the list must be reached; only the route, through delayed arenas or not,
// may differ.
TEST_F(GCMarking, ADeepListMarksWithoutRecursionAndSurvivesStackFailure) {
  // The stack keeps its capacity between collections: the run with failures comes first.
  for (int failures : {40, 0}) {
    const int kLength = 100000;
    TestObject* head = heap.newObject(1);
    TestObject* tail = head;
    for (int i = 1; i < kLength; ++i) {
      TestObject* next = heap.newObject(1);
      TestHeap::Link(tail, 0, next);
      tail = next;
    }
    Rooted<Cell*> root(heap.rt(), RootKind::Object, C(head));
    GCMarker::FailStackGrowthForTesting(failures);
    // The counter runs on across collections, so the check compares against its value before this
    // one instead of against zero.
    uint64_t delayed = marker()->delayedArenaVisits;
    heap.markAll();
    GCMarker::FailStackGrowthForTesting(0);
    EXPECT_EQ(ColourOf(tail), Colour::Black) << failures;
    size_t white = 0;
    // Follows slot 0 from the head and stops at the tail, whose only slot holds no object.
    // Counting white cells catches a gap in the middle that the check on the tail alone could
    // hide.
    for (TestObject* o = head; o;) {
      white += ColourOf(o) != Colour::Black;
      JSObject* next = o->slots[0].IsObject() ? o->slots[0].ToObjectOrNull() : nullptr;
      o = reinterpret_cast<TestObject*>(next);
    }
    EXPECT_EQ(white, 0u) << failures;
    // Compares two conditions for equality: delayed arenas must be visited when growth failed, and
    // must not be visited when it did not.
    EXPECT_EQ(marker()->delayedArenaVisits > delayed, failures > 0) << failures;
    marker()->finishCollection();
  }
}

// Five pushes need room for five words, which rounds up to a capacity of 8, so words 5, 6 and 7
// are spare and must hold the poison pattern.
TEST(GCMarkStack, GrowsByPowersOfTwoAndPoisonsTheSpareCapacity) {
  MarkStack stack;
  for (uintptr_t i = 1; i <= 5; ++i) ASSERT_TRUE(stack.push(i << 3 | 1));
  EXPECT_EQ(stack.capacity, 8u);
  for (size_t i = 5; i < 8; ++i) EXPECT_EQ(stack.data[i], 0x9F9F9F9F9F9F9F9Full) << i;
  // 2^62 words of 8 bytes would be 2^65 bytes, more than size_t can express. The resize must
  // report failure and keep the old buffer, so the pop below still returns the fifth word, 5 << 3
  // | 1 = 41.
  EXPECT_FALSE(stack.resize(size_t(1) << 62));
  EXPECT_EQ(stack.capacity, 8u);
  EXPECT_EQ(stack.pop(), (5u << 3) | 1);
}

// The address is 8-byte aligned, which leaves its low three bits for a tag, and 6 is put there as
// a tag that marking does not accept. The whole sequence, beginMarking() included, stays inside
// the death statement because that runs in a child process: the parent's marker never starts.
TEST_F(GCMarking, AnInvalidTagStops) {
  TestObject* a = heap.newObject();
  EXPECT_DEATH(
      {
        marker()->beginMarking();
        (void)marker()->pushRawEntryForTesting(C(a)->address() | 6);
        SliceBudget unlimited = SliceBudget::Unlimited();
        (void)marker()->markSlice(unlimited);
      },
      "HLV_CRASH\\(Invalid tag in mark stack\\)");
}

// Graph shapes for the slice tests: objects with links and which ones are rooted (black) or gray
// roots.
struct Shape {
  const char* name;
  int count;
  // Pairs of object indexes, from first and to second. The test allocates objects with two slots,
  // so a shape may give an object at most two outgoing links.
  std::vector<std::pair<int, int>> links;
  std::vector<int> roots;
  std::vector<int> grayRoots;
};

std::vector<Shape> Shapes() {
  std::vector<Shape> shapes;
  Shape chain{"chain", 300, {}, {0}, {}};
  for (int i = 0; i + 1 < 300; ++i) chain.links.push_back({i, i + 1});
  shapes.push_back(chain);
  Shape tree{"binary tree", 255, {}, {0}, {}};
  // Parents run from 0 to 126, since 2 * 126 + 2 = 254 is the last valid index. Node i gets
  // children 2i + 1 and 2i + 2, so the whole tree hangs on root 0.
  for (int i = 0; 2 * i + 2 < 255; ++i) {
    tree.links.push_back({i, 2 * i + 1});
    tree.links.push_back({i, 2 * i + 2});
  }
  shapes.push_back(tree);
  Shape mixed{"black, gray and garbage", 40, {}, {0}, {20}};
  for (int i = 0; i < 39; ++i) {
    // Leaving out the links after 9 and 29 cuts the 40 objects into three chains. 0 to 9 hang on
    // the black root; 20 to 29 hang on the gray root; 10 to 19 are garbage that points into the
    // gray part, and 30 to 39 are garbage on their own.
    if (i != 9 && i != 29) mixed.links.push_back({i, i + 1});
  }
  // An edge from the gray chain into the black one. Object 5 must come out black whichever way the
  // marking is sliced.
  mixed.links.push_back({25, 5});
  shapes.push_back(mixed);
  return shapes;
}

// Takes the colours after a single unlimited mark as the reference, then marks the same graph
// again in slices of 1, 7 and 100 and expects identical colours. The graph does not change between
// runs, so a difference can only come from stopping and resuming.
TEST_F(GCMarking, SlicesResumeAndEndAsOneSliceWould) {
  for (const Shape& shape : Shapes()) {
    std::vector<TestObject*> objects;
    for (int i = 0; i < shape.count; ++i) objects.push_back(heap.newObject(2));
    std::vector<int> used(shape.count, 0);
    // used[from]++ hands out the slots of an object in turn, so a second link does not overwrite
    // the first.
    for (auto [from, to] : shape.links) TestHeap::Link(objects[from], used[from]++, objects[to]);
    js::RootedGCVector<Cell> roots(heap.rt());
    for (int r : shape.roots) ASSERT_TRUE(roots->Append(C(objects[r])));
    GrayRoots gray;
    for (int g : shape.grayRoots) gray.cells.push_back(C(objects[g]));
    SetGrayRootTracer(heap.rt(), GrayRoots::Trace, &gray);

    heap.markAll();
    std::vector<Colour> oneSlice;
    for (TestObject* o : objects) oneSlice.push_back(ColourOf(o));
    marker()->finishCollection();

    for (int budget : {1, 7, 100}) {
      marker()->beginMarking();
      int slices = 0;
      for (;;) {
        SliceBudget slice(budget);
        GCMarker::SliceResult result = marker()->markSlice(slice);
        EXPECT_LE(slice.used(), budget) << shape.name;
        ++slices;
        if (result == GCMarker::SliceResult::Finished) break;
        // Black work is finished before any gray root is marked.
        if (marker()->hasBlackEntries()) {
          for (int g : shape.grayRoots) {
            EXPECT_EQ(ColourOf(objects[g]), Colour::White) << shape.name;
          }
        }
      }
      marker()->endMarking();
      std::vector<Colour> sliced;
      for (TestObject* o : objects) sliced.push_back(ColourOf(o));
      EXPECT_EQ(sliced, oneSlice) << shape.name << " budget " << budget;
      // Budgets 1 and 7 must really be interrupted, at least twice, or the comparison would prove
      // nothing. With 100 only one slice is demanded, because the mixed shape has just 20 live
      // objects and may finish at once.
      EXPECT_GT(slices, budget == 100 ? 0 : 2) << shape.name;
      marker()->finishCollection();
    }
    // The root list belongs to this iteration and is about to be destroyed, so the tracer must not
    // keep its address.
    SetGrayRootTracer(heap.rt(), nullptr, nullptr);
  }
}

TEST_F(GCMarking, WeakMapValuesTakeTheWeakerOfMapAndKey) {
  struct Case {
    const char* name;
    // With both flags of a pair false, the map or key is not rooted at all and stays white.
    bool mapBlack, mapGray, keyBlack, keyGray;
    Colour value;
  };
  const Case cases[] = {
      {"live map and key", true, false, true, false, Colour::Black},
      {"dead key", true, false, false, false, Colour::White},
      {"dead map", false, false, true, false, Colour::White},
      {"gray map, black key", false, true, true, false, Colour::Gray},
      {"black map, gray key", true, false, false, true, Colour::Gray},
  };
  for (const Case& c : cases) {
    test::TestWeakMapObject* map = heap.newWeakMap();
    TestObject* key = heap.newObject();
    TestObject* value = heap.newObject();
    TestObject* valueChild = heap.newObject();
    // The child hangs only on the value, so its colour shows that a value marked through the map
    // is also traced, not merely coloured.
    TestHeap::Link(value, 0, valueChild);
    ASSERT_TRUE(map->map->put(C(key), C(value)));
    js::RootedGCVector<Cell> roots(heap.rt());
    GrayRoots gray;
    if (c.mapBlack) {
      ASSERT_TRUE(roots->Append(C(map)));
    }
    if (c.keyBlack) {
      ASSERT_TRUE(roots->Append(C(key)));
    }
    if (c.mapGray) gray.cells.push_back(C(map));
    if (c.keyGray) gray.cells.push_back(C(key));
    SetGrayRootTracer(heap.rt(), GrayRoots::Trace, &gray);
    heap.markAll();
    EXPECT_EQ(ColourOf(value), c.value) << c.name;
    EXPECT_EQ(ColourOf(valueChild), c.value) << c.name;
    marker()->sweepWeakMaps();
    // Sweeping must drop the entry exactly when its value is dead. That covers both the dead key
    // and the dead map, whose table can still be read here because its cell has not been freed.
    EXPECT_EQ(map->map->entries.Count(), c.value == Colour::White ? 0u : 1u) << c.name;
    marker()->finishCollection();
    SetGrayRootTracer(heap.rt(), nullptr, nullptr);
  }
}

TEST_F(GCMarking, AWeakMapKeyReachableOnlyThroughAnotherWeakMap) {
  test::TestWeakMapObject* first = heap.newWeakMap();
  test::TestWeakMapObject* second = heap.newWeakMap();
  TestObject* key = heap.newObject();
  TestObject* middle = heap.newObject();
  TestObject* value = heap.newObject();
  ASSERT_TRUE(first->map->put(C(key), C(middle)));
  ASSERT_TRUE(second->map->put(C(middle), C(value)));
  js::RootedGCVector<Cell> roots(heap.rt());
  // The middle object is deliberately not among the roots. The second map can mark its value only
  // after the first map has marked the middle object, so one look at the second map's entries is
  // not enough if it comes first.
  for (void* r : {static_cast<void*>(second), static_cast<void*>(first), static_cast<void*>(key)}) {
    ASSERT_TRUE(roots->Append(C(r)));
  }
  heap.markAll();
  EXPECT_EQ(ColourOf(middle), Colour::Black);
  EXPECT_EQ(ColourOf(value), Colour::Black);
}

TEST_F(GCMarking, AChainOfEntriesMarksInOnePassAndWithoutRecordedEdgesStillMarksAll) {
  // key 0 -> key 1 -> ... through one map: in weak-marking mode each newly marked key marks its
  // value at once, so the map is asked for its entries once; when edges cannot be recorded the
  // map is asked again and again until the chain is done.
  struct Case {
    const char* name;
    bool grayMap;
    int edgeFailures;
    Colour expected;
  };
  const Case cases[] = {
      {"black map", false, 0, Colour::Black},
      {"gray map", true, 0, Colour::Gray},
      {"black map, edges cannot be recorded", false, 1, Colour::Black},
      {"gray map, edges cannot be recorded", true, 1, Colour::Gray},
  };
  const size_t kLength = 200;
  for (const Case& c : cases) {
    test::TestWeakMapObject* map = heap.newWeakMap();
    std::vector<TestObject*> keys;
    for (size_t i = 0; i <= kLength; ++i) keys.push_back(heap.newObject(1));
    // Value i is key i + 1, so 200 entries join 201 objects into one chain and only the first key
    // needs a root.
    for (size_t i = 0; i < kLength; ++i) ASSERT_TRUE(map->map->put(C(keys[i]), C(keys[i + 1])));
    // The last value's own child is reached by tracing, not through the map.
    TestObject* child = heap.newObject(0);
    TestHeap::Link(keys[kLength], 0, child);
    js::RootedGCVector<Cell> roots(heap.rt());
    ASSERT_TRUE(roots->Append(C(keys[0])));
    GrayRoots gray;
    if (c.grayMap) {
      gray.cells.push_back(C(map));
    } else {
      ASSERT_TRUE(roots->Append(C(map)));
    }
    SetGrayRootTracer(heap.rt(), GrayRoots::Trace, &gray);
    GCMarker::FailEphemeronEdgesForTesting(c.edgeFailures);
    // The call counter is a global shared by the cases, so it is cleared just before marking
    // starts.
    test::sMarkEntriesCalls = 0;
    // The phases are run by hand instead of through markAll(), so that the edge table can be
    // inspected between the end of the last slice and endMarking().
    marker()->beginMarking();
    SliceBudget unlimited = SliceBudget::Unlimited();
    ASSERT_EQ(marker()->markSlice(unlimited), GCMarker::SliceResult::Finished);
    GCMarker::FailEphemeronEdgesForTesting(0);
    size_t wrong = 0;
    // Starts at 1 because the first key is a black root in every case; with a gray map it would
    // not match the expected gray.
    for (size_t i = 1; i <= kLength; ++i) wrong += ColourOf(keys[i]) != c.expected;
    EXPECT_EQ(wrong, 0u) << c.name;
    EXPECT_EQ(ColourOf(child), c.expected) << c.name;
    if (c.edgeFailures) {
      EXPECT_GT(test::sMarkEntriesCalls, 2u) << c.name;
    } else {
      EXPECT_LE(test::sMarkEntriesCalls, 2u) << c.name;
    }
    // Left to the black map with recorded edges. In the other cases the table is checked only
    // after endMarking(), which must empty it whatever was left.
    if (!c.grayMap && !c.edgeFailures) {
      // Black edges of black keys are dropped once followed, and emptied keys leave the table.
      EXPECT_EQ(heap.zone()->ephemeronEdges.Count(), 0u) << c.name;
    }
    marker()->endMarking();
    EXPECT_EQ(heap.zone()->ephemeronEdges.Count(), 0u) << c.name;
    marker()->finishCollection();
    SetGrayRootTracer(heap.rt(), nullptr, nullptr);
  }
}

// Runs the same overwrite twice, once through the barriers and once with raw stores. The second
// run shows that the objects really do depend on the barrier, and that the first does not pass by
// accident.
TEST_F(GCMarking, ThePreBarrierKeepsAnOverwrittenReferentAlive) {
  for (bool barrier : {true, false}) {
    TestObject* holder = heap.newObject(1);
    TestObject* only = heap.newObject(1);
    TestObject* behind = heap.newObject(1);
    TestObject* alone = heap.newObject(1);  // held by a plain field outside the heap
    TestHeap::Link(holder, 0, only);
    TestHeap::Link(only, 0, behind);
    Rooted<Cell*> root(heap.rt(), RootKind::Object, C(holder));
    // The overwrite has to fall between this call and the first slice: marking has started, so
    // barriers are on, but the holder's slots have not been scanned yet.
    marker()->beginMarking();
    EXPECT_TRUE(heap.zone()->needsIncrementalBarrier());
    EXPECT_EQ(heap.zone()->state, GCState::MarkBlackOnly);
    if (barrier) {
      SetValueField(&holder->slots[0], JS::NullValue());
      // The object-field form keeps its previous referent the same way.
      JSObject* field = nullptr;
      // The field itself is already null. The previous referent is the second argument, and that
      // argument is what the barrier has to mark; nothing else refers to this object.
      WriteBarrierObjectField(&field, reinterpret_cast<JSObject*>(alone), nullptr);
    } else {
      holder->slots[0] = JS::NullValue();  // a raw store: no barrier
    }
    SliceBudget unlimited = SliceBudget::Unlimited();
    ASSERT_EQ(marker()->markSlice(unlimited), GCMarker::SliceResult::Finished);
    marker()->endMarking();
    // With the barrier the snapshot at the start of marking stays alive; without it the old
    // referent is lost, which is what the barrier exists to prevent.
    EXPECT_EQ(ColourOf(only), barrier ? Colour::Black : Colour::White) << barrier;
    EXPECT_EQ(ColourOf(behind), barrier ? Colour::Black : Colour::White) << barrier;
    EXPECT_EQ(ColourOf(alone), barrier ? Colour::Black : Colour::White) << barrier;
    marker()->finishCollection();
  }
}

TEST_F(GCMarking, TheReadBarrierUnmarksGrayBeforeScriptSeesIt) {
  TestObject* gray = heap.newObject();
  TestObject* grayChild = heap.newObject();
  TestObject* black = heap.newObject();
  TestHeap::Link(gray, 0, grayChild);
  TestHeap::Link(gray, 1, black);
  Rooted<Cell*> root(heap.rt(), RootKind::Object, C(black));
  GrayRoots roots{{C(gray)}};
  SetGrayRootTracer(heap.rt(), GrayRoots::Trace, &roots);
  heap.markAll();
  // Ends the collection but keeps its colours: the read barrier is exercised on marks left by a
  // finished collection.
  marker()->finishCollection();
  ASSERT_EQ(ColourOf(gray), Colour::Gray);
  EXPECT_TRUE(JS::GCThingIsMarkedGray(JS::GCCellPtr(C(gray))));
  ExposeGCThingToActiveJS(JS::GCCellPtr(C(gray)));
  EXPECT_EQ(ColourOf(gray), Colour::Black);
  // Turning only the gray object black would leave a black cell pointing at a gray one, so
  // unmarking has to go on through its children.
  EXPECT_EQ(ColourOf(grayChild), Colour::Black);
  // The return value tells whether anything was unmarked, so a cell that is black already gives
  // false.
  EXPECT_FALSE(JS::UnmarkGrayGCThing(JS::GCCellPtr(C(black))));

  // While its zone prepares, nothing is unmarked.
  TestObject* other = heap.newObject();
  (void)MarkIfUnmarked(C(other), MarkColor::Gray);
  heap.zone()->setState(GCState::Prepare);
  EXPECT_FALSE(JS::UnmarkGrayGCThing(JS::GCCellPtr(C(other))));
  EXPECT_EQ(ColourOf(other), Colour::Gray);
  // The Prepare state was set by hand with no collection behind it, so it has to be undone by hand
  // before the fixture is torn down.
  heap.zone()->setState(GCState::NoGC);
}

// Runs each liveness query between markAll() and finishCollection(), then repeats two of them on
// the same dead cell afterwards. The cell is still unmarked by then, but the answers must change
// because its zone is no longer being collected.
TEST_F(GCMarking, LivenessDuringSweeping) {
  TestObject* live = heap.newObject();
  TestObject* dead = heap.newObject();
  Rooted<Cell*> root(heap.rt(), RootKind::Object, C(live));
  heap.markAll();
  EXPECT_FALSE(IsAboutToBeFinalized(C(live)));
  EXPECT_TRUE(IsAboutToBeFinalized(C(dead)));
  Cell* deadp = C(dead);
  EXPECT_TRUE(IsCellDyingDuringSweep(&deadp));
  EngineHashSet<Cell*> table;
  ASSERT_TRUE(table.Put(C(live)));
  ASSERT_TRUE(table.Put(C(dead)));
  SweepingTracer sweeper(heap.rt());
  js::SweepWeakTable(table, &sweeper);
  EXPECT_EQ(table.Count(), 1u);
  EXPECT_TRUE(table.Has(C(live)));
  // A separate copy of the pointer, because TraceWeakEdge clears the edge it is given when the
  // target is dead. The pointer used with IsCellDyingDuringSweep is needed again further down.
  Cell* edge = C(dead);
  EXPECT_FALSE(TraceWeakEdge(&edge));
  EXPECT_EQ(edge, nullptr);
  // A zone that is not being collected has no dying cells.
  marker()->finishCollection();
  EXPECT_FALSE(IsAboutToBeFinalized(C(dead)));
  EXPECT_FALSE(IsCellDyingDuringSweep(&deadp));
}

// An atom of the atoms zone: a linear string cell.
Cell* NewAtom(TestHeap& aHeap) {
  JS::Zone* saved = aHeap.cx()->Zone();
  // Allocation takes the cell from the context's current zone, so the context enters the atoms
  // zone just for this call and is put back at once. Without the restore, later objects of the
  // test would land in the atoms zone.
  aHeap.cx()->SetZone(aHeap.rt()->atomsZone);
  auto* atom = reinterpret_cast<uint32_t*>(AllocateTenuredCell(aHeap.cx(), AllocKind::Atom));
  aHeap.cx()->SetZone(saved);
  // Clears the whole 24-byte cell before the flags are set, so no field holds leftover memory when
  // the marker reads the string.
  memset(atom, 0, 24);
  atom[0] = JSString::kLinearBit | JSString::kAtomBit;
  return C(atom);
}

TEST_F(GCMarking, AtomsUsedByUncollectedZonesStayAlive) {
  Cell* used = NewAtom(heap);
  Cell* unused = NewAtom(heap);
  // The two atoms are allocated one after the other and so are neighbours: 24 / 8 = 3 bits apart
  // in the bitmap.
  EXPECT_EQ(AtomBitFor(unused), AtomBitFor(used) + 3);  // 24-byte cells, 8-byte units
  TestObject* holder = heap.newObject(1);
  holder->slots[0] = JS::StringValue(reinterpret_cast<JSString*>(used));
  Rooted<Cell*> root(heap.rt(), RootKind::Object, C(holder));
  JS::Zone* zone = heap.cx()->Zone();
  // The slot above was filled by a plain store, so the test records the zone's use of the atom
  // itself. In the atoms-only collection the holder is not traced, and this bit is all that can
  // keep the atom alive.
  ASSERT_TRUE(zone->atomRefs.SetBit(AtomBitFor(used)));

  // The atoms zone alone is collected: the zone's bitmap keeps its atom.
  heap.rt()->atomsZone->gcHeap->scheduled = true;
  heap.markAll();
  EXPECT_EQ(zone->gcHeap->state, GCState::NoGC);
  EXPECT_FALSE(IsAboutToBeFinalized(used));
  EXPECT_TRUE(IsAboutToBeFinalized(unused));
  marker()->finishCollection();

  // A full collection in which the zone no longer points at the atom frees it and narrows the
  // zone's bitmap, so a later atoms-only collection does not keep it either.
  holder->slots[0] = JS::UndefinedValue();
  heap.markAll();
  EXPECT_TRUE(IsAboutToBeFinalized(used));
  EXPECT_FALSE(ZoneAtomBitIsSet(zone, AtomBitFor(used)));
  marker()->finishCollection();
  // Schedules the atoms zone alone once more. The atom has no bit left in the zone's bitmap, so it
  // must die although the object zone is again not collected.
  heap.rt()->atomsZone->gcHeap->scheduled = true;
  heap.markAll();
  EXPECT_TRUE(IsAboutToBeFinalized(used));
}

TEST_F(GCMarking, AtomBitmapIndexesAreReusedAfterAMerge) {
  AtomMarking& atoms = heap.gc()->atomMarking;
  size_t a = atoms.takeIndex(heap.gc());
  size_t b = atoms.takeIndex(heap.gc());
  // Indexes are handed out 8 apart. If the first is n, the second is n + 8.
  EXPECT_EQ(b, a + 8);
  {
    // Releasing takes the lock as an argument. Its scope closes before the takes below, which are
    // made without it.
    AutoLockGC lock(heap.gc());
    atoms.releaseIndex(a);
    atoms.releaseIndex(b);
  }
  // Released indexes come back (the take merges them first), last released first.
  EXPECT_EQ(atoms.takeIndex(heap.gc()), b);
  EXPECT_EQ(atoms.takeIndex(heap.gc()), a);
  // Both released indexes are used up by now, so a fresh one follows the highest handed out so
  // far: n + 16, not a repeat.
  EXPECT_EQ(atoms.takeIndex(heap.gc()), b + 8);
}

TEST_F(GCMarking, MarkingStartPurgesTheZoneAtomCache) {
  heap.cx()->Zone()->atomCache = ZoneAtomCache::Create();
  // Without this check a failed creation would leave the cache null and the test would pass
  // without showing a purge.
  ASSERT_NE(heap.cx()->Zone()->atomCache, nullptr);
  marker()->beginMarking();
  EXPECT_EQ(heap.cx()->Zone()->atomCache, nullptr);
  marker()->endMarking();
}

// Allocation and barriered stores while an incremental mark runs, with a slice of budget 1 at
// every Nth allocation: whatever is reachable at the end is alive.
TEST_F(GCMarking, IncrementalMarkingUnderSliceStress) {
  for (uint32_t period : {1u, 7u, 100u}) {
    const int kHolders = 50;
    std::vector<TestObject*> holders;
    for (int i = 0; i < kHolders; ++i) holders.push_back(heap.newObject());
    js::RootedGCVector<Cell> roots(heap.rt());
    for (TestObject* h : holders) ASSERT_TRUE(roots->Append(C(h)));
    // This setting is global to the process, not part of the heap, so it is set back to 0 after
    // marking; otherwise it would also drive slices in later tests.
    detail::SetIncrementalSliceStressForTesting(period);
    marker()->beginMarking();
    uint32_t seed = 12345;
    for (int step = 0; step < 3000; ++step) {
      // A fixed seed makes each run repeat the same steps, and unsigned arithmetic wraps without
      // undefined behaviour. The low bits of such a generator have short periods, so the holder
      // and the slot are chosen from higher ones.
      seed = seed * 1103515245u + 12345u;
      TestObject* fresh = heap.newObject(2);
      // Move an existing referent into the fresh cell and the fresh cell into a holder: the old
      // contents of the overwritten slot are only reachable through the fresh cell.
      TestObject* holder = holders[(seed >> 8) % kHolders];
      size_t slot = (seed >> 4) % TestObject::kMaxSlots;
      // This must come before the store into the holder: the old referent has to sit in the fresh
      // cell before its slot is overwritten. No allocation happens between the two stores, so no
      // stress slice runs while the fresh cell is unreachable.
      SetValueField(&fresh->slots[0], holder->slots[slot]);
      SetValueField(&holder->slots[slot], JS::ObjectValue(reinterpret_cast<JSObject*>(fresh)));
    }
    SliceBudget unlimited = SliceBudget::Unlimited();
    ASSERT_EQ(marker()->markSlice(unlimited), GCMarker::SliceResult::Finished);
    marker()->endMarking();
    detail::SetIncrementalSliceStressForTesting(0);
    std::vector<TestObject*> work(holders.begin(), holders.end());
    std::set<TestObject*> seen;
    size_t dead = 0;
    while (!work.empty()) {
      TestObject* o = work.back();
      work.pop_back();
      // Skips objects already visited, so cycles or shared objects neither loop nor get counted
      // twice.
      if (!seen.insert(o).second) continue;
      dead += IsAboutToBeFinalized(C(o));
      for (size_t i = 0; i < o->slotCount; ++i) {
        if (o->slots[i].IsObject()) {
          work.push_back(reinterpret_cast<TestObject*>(o->slots[i].ToObjectOrNull()));
        }
      }
    }
    EXPECT_EQ(dead, 0u) << period;
    // No store loses anything, since displaced contents move into the fresh cell. The 50 holders
    // and 3000 fresh objects all stay reachable, 3050 in total, and the bound guards against a
    // walk that stopped early.
    EXPECT_GT(seen.size(), 3000u) << period;
    marker()->finishCollection();
  }
}

// ---- Slot ranges, ropes and chains --------------------------------------------------------------

// Objects whose elements the marker scans in ranges: a test leaf with a table of values beside
// it, with the number of elements shifted off its front.
struct RangedObject {
  std::vector<JS::Value> values;
  // Must not exceed the number of values: the layout subtracts it from the size without a check.
  // Shifting leaves the values where they are and only moves the front.
  uint32_t shifted = 0;
};
// The hooks are plain functions without a context argument, so they find the current fixture's
// table here. It must be set while the ranged hooks are installed and anything is traced.
std::map<Cell*, RangedObject>* sRanged = nullptr;
// The hooks that were in place before the ranged ones. Objects that are not in the table are
// passed on to their traceChildren.
ObjectModelHooks sTestModel;

bool RangedLayout(JSObject* aObject, ObjectSlotLayout* aLayout) {
  auto it = sRanged->find(C(aObject));
  if (it == sRanged->end()) return false;
  RangedObject& r = it->second;
  *aLayout = {};
  // With 10 values and 3 shifted, the layout starts at the fourth value and reports 7 elements
  // with a shift of 3. The marker needs the shift to turn a saved position back into an element.
  aLayout->elements = r.values.data() + r.shifted;
  aLayout->elementCount = uint32_t(r.values.size() - r.shifted);
  aLayout->shiftedElements = r.shifted;
  return true;
}

void TraceRanged(Tracer* aTrc, JSObject* aObject) {
  auto it = sRanged->find(C(aObject));
  if (it == sRanged->end()) return sTestModel.traceChildren(aTrc, aObject);
  RangedObject& r = it->second;
  // Visits the same elements that the layout describes, so tracing children and scanning ranges
  // see the same edges.
  for (size_t i = r.shifted; i < r.values.size(); ++i) {
    (void)TraceValueEdgeChecked(aTrc, &r.values[i], "element");
  }
}

class GCMarkingRanges : public GCMarking {
 protected:
  // RangedModel() runs as an argument, before the override is constructed, so it still reads the
  // previous hooks. Read afterwards, the saved traceChildren would be TraceRanged itself and the
  // fallback would recurse.
  GCMarkingRanges() : model(ObjectModelSeam(), RangedModel()) { sRanged = &ranged; }
  ~GCMarkingRanges() override { sRanged = nullptr; }
  static ObjectModelHooks RangedModel() {
    sTestModel = GetObjectModelHooks();
    ObjectModelHooks hooks = sTestModel;
    hooks.slotLayout = RangedLayout;
    hooks.traceChildren = TraceRanged;
    return hooks;
  }
  Cell* newRanged(std::vector<JS::Value> aValues) {
    // The cell is an ordinary leaf without slots; its elements live only in the side table, keyed
    // by the cell's address.
    Cell* cell = C(heap.newLeaf(0));
    ranged[cell].values = std::move(aValues);
    return cell;
  }
  static JS::Value V(void* aObject) {
    return JS::ObjectValue(reinterpret_cast<JSObject*>(aObject));
  }

  // Declared before the override, so it is built first and destroyed last. std::map does not move
  // its entries when others are added, which keeps the vectors in place for pointers given out by
  // the layout.
  std::map<Cell*, RangedObject> ranged;
  halvane::AutoSeamOverride<ObjectModelHooks> model;
};

TEST_F(GCMarkingRanges, ABudgetEndsInsideAnObjectAndTheNextSliceResumesAtItsFirstUnscannedElement) {
  // Strings are marked as they are found, so the range is all the stack holds.
  const size_t kCount = 10000;
  std::vector<Cell*> elements;
  std::vector<JS::Value> values;
  for (size_t i = 0; i < kCount; ++i) {
    auto* s = reinterpret_cast<uintptr_t*>(AllocateTenuredCell(heap.cx(), AllocKind::String));
    memset(s, 0, ThingSize(AllocKind::String));
    s[0] = JSString::kLinearBit;
    elements.push_back(C(s));
    values.push_back(JS::StringValue(reinterpret_cast<JSString*>(s)));
  }
  Cell* array = newRanged(values);
  Rooted<Cell*> root(heap.rt(), RootKind::Object, array);
  marker()->beginMarking();
  SliceBudget first(100);
  ASSERT_EQ(marker()->markSlice(first), GCMarker::SliceResult::NotFinished);
  // One range entry is left: the elements of the array from the first one not scanned.
  const MarkStack& stack = marker()->currentStack();
  // A range takes two words. The lower one holds the element index shifted left by 2 with the
  // slots kind in the low two bits, and the upper one holds the object's address.
  ASSERT_EQ(stack.length, 2u);
  EXPECT_EQ(stack.data[1], array->address());
  EXPECT_EQ(stack.data[0] & 3, uintptr_t(SlotsKind::Elements));
  size_t next = stack.data[0] >> 2;
  // The position must lie beyond the three elements removed below, or the next slice would have to
  // resume at an element that is gone.
  ASSERT_GT(next, 3u);
  ASSERT_LT(next, 100u);
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(ColourOf(elements[i]), i < next ? Colour::Black : Colour::White) << i;
  }
  // Three elements leave the front between slices: the next slice scans exactly the one it
  // stopped at.
  ranged[array].shifted = 3;
  // The saved index counts from the original front. If it is 50, the shift of 3 puts that element
  // at position 47 of the new layout; using 50 directly would skip three elements. The checks
  // below use original indexes, so they show exactly this.
  SliceBudget one(1);
  ASSERT_EQ(marker()->markSlice(one), GCMarker::SliceResult::NotFinished);
  EXPECT_EQ(ColourOf(elements[next]), Colour::Black);
  EXPECT_EQ(ColourOf(elements[next + 1]), Colour::White);
  EXPECT_EQ(marker()->currentStack().data[0] >> 2, next + 1);
  SliceBudget unlimited = SliceBudget::Unlimited();
  ASSERT_EQ(marker()->markSlice(unlimited), GCMarker::SliceResult::Finished);
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(ColourOf(elements[i]), Colour::Black) << i;
  marker()->endMarking();
}

TEST_F(GCMarkingRanges, RangedHeapsMarkAlikeInAnySliceBudgetAndWhenTheStackCannotGrow) {
  // Arrays of arrays, a test object holding an array, an array holding itself, garbage.
  std::vector<Cell*> all;
  auto leaf = [&] {
    Cell* c = C(heap.newObject(0));
    all.push_back(c);
    return c;
  };
  std::vector<JS::Value> inner;
  // One entry in three is an integer, so scanning a range must step over values that are not
  // cells: 100 integers among 200 objects.
  for (int i = 0; i < 300; ++i) inner.push_back(i % 3 ? V(leaf()) : JS::Int32Value(i));
  Cell* innerArray = newRanged(inner);
  all.push_back(innerArray);
  std::vector<JS::Value> outer{V(innerArray)};
  for (int i = 0; i < 50; ++i) outer.push_back(V(leaf()));
  Cell* outerArray = newRanged(outer);
  all.push_back(outerArray);
  // The array can refer to itself only once its cell exists, so this entry is added afterwards.
  // Growing the vector may move its storage, which is fine while no marking is under way.
  ranged[outerArray].values.push_back(V(outerArray));
  TestObject* holder = heap.newObject(2);
  all.push_back(C(holder));
  Cell* held = newRanged({V(leaf()), V(leaf())});
  all.push_back(held);
  TestHeap::Link(holder, 0, reinterpret_cast<TestObject*>(held));
  // The garbage array points at the inner array, which is live through the outer one. The
  // reference from garbage must neither keep the garbage alive nor change the inner array.
  Cell* garbage = newRanged({V(leaf()), V(innerArray)});
  all.push_back(garbage);
  js::RootedGCVector<Cell> roots(heap.rt());
  ASSERT_TRUE(roots->Append(outerArray));
  ASSERT_TRUE(roots->Append(C(holder)));

  heap.markAll();
  std::vector<Colour> oneSlice;
  for (Cell* c : all) oneSlice.push_back(ColourOf(c));
  marker()->finishCollection();
  EXPECT_EQ(ColourOf(garbage), Colour::White);

  struct Run {
    int budget;  // -1: unlimited
    int stackFailures;
  };
  // The run with failures comes last because it shrinks the marker's stack, which would otherwise
  // still be small in the sliced runs.
  for (Run run : {Run{1, 0}, Run{2, 0}, Run{7, 0}, Run{100, 0}, Run{-1, 1000}}) {
    if (run.stackFailures) {
      // A small stack that cannot grow: range entries go to delayed marking.
      ASSERT_TRUE(marker()->resizeStack(2));
    }
    GCMarker::FailStackGrowthForTesting(run.stackFailures);
    marker()->beginMarking();
    for (;;) {
      SliceBudget slice = run.budget < 0 ? SliceBudget::Unlimited() : SliceBudget(run.budget);
      if (marker()->markSlice(slice) == GCMarker::SliceResult::Finished) break;
    }
    GCMarker::FailStackGrowthForTesting(0);
    marker()->endMarking();
    std::vector<Colour> sliced;
    for (Cell* c : all) sliced.push_back(ColourOf(c));
    EXPECT_EQ(sliced, oneSlice) << "budget " << run.budget << " failures " << run.stackFailures;
    marker()->finishCollection();
  }
}

TEST_F(GCMarking, WorkMovedBetweenMarkersNeverSplitsARangeEntry) {
  ASSERT_TRUE(SetParallelMarking(heap.gc(), true, 2));
  // Two markers in total are requested, which makes one extra marker besides the main one.
  GCMarker* src = marker();
  GCMarker* dst = GetMarkingRuntime(heap.gc()).extraMarkers[0];
  // 31 words whose fifteenth from the top is the upper word of a range: 16 words move.
  uintptr_t object = C(heap.newObject())->address();
  for (size_t i = 0; i < 31; ++i) {
    // Words 15 and 16 form the range, lower word first, and the others are single object entries.
    // Half of 31 rounds down to 15 words, indexes 16 to 30, which would leave word 15 behind
    // without its object. The move therefore takes one more: 16 words go and 15 stay.
    uintptr_t word = i == 15   ? (uintptr_t(7) << 2) | uintptr_t(SlotsKind::DynamicSlots)
                     : i == 16 ? object
                               : object | uintptr_t(StackTag::Object);
    ASSERT_TRUE(src->pushRawEntryForTesting(word));
  }
  EXPECT_EQ(GCMarker::moveWork(dst, src, false), 16u);
  EXPECT_EQ(dst->currentStack().length, 16u);
  EXPECT_EQ(dst->currentStack().data[0], (uintptr_t(7) << 2) | uintptr_t(SlotsKind::DynamicSlots));
  EXPECT_EQ(dst->currentStack().data[1], object);
  EXPECT_EQ(src->currentStack().length, 15u);
  // Both stacks still hold words that were pushed only to be counted, so the markers are stopped
  // instead of being run to the end.
  src->stop();
  dst->stop();
  ASSERT_TRUE(SetParallelMarking(heap.gc(), false, 1));
}

class GCMarkingStrings : public GCMarking {
 public:  // the case builders use them
  uintptr_t* newCell(AllocKind aKind) {
    auto* cell = reinterpret_cast<uintptr_t*>(AllocateTenuredCell(heap.cx(), aKind));
    // Callers set only the words they need and rely on the rest being zero.
    memset(cell, 0, ThingSize(aKind));
    return cell;
  }
  Cell* leafString() {
    uintptr_t* s = newCell(AllocKind::String);
    s[0] = JSString::kLinearBit;
    return C(s);
  }
  // The first word stays zero: without the linear bit the string is a rope, and words 1 and 2 are
  // its children.
  Cell* rope(Cell* aLeft, Cell* aRight) {
    uintptr_t* r = newCell(AllocKind::String);
    r[1] = aLeft->address();
    r[2] = aRight->address();
    return C(r);
  }
};

TEST_F(GCMarkingStrings, DeepAndBushyRopesMarkEveryNodeAndLeaveTheStackAsTheyFoundIt) {
  struct Case {
    const char* name;
    std::function<Cell*(GCMarkingStrings*, std::vector<Cell*>*)> build;
  };
  const int kDepth = 200000;
  const Case cases[] = {
      {"left-deep",
       [](GCMarkingStrings* t, std::vector<Cell*>* nodes) {
         Cell* r = t->leafString();
         nodes->push_back(r);
         for (int i = 0; i < kDepth; ++i) {
           nodes->push_back(t->leafString());
           r = t->rope(r, nodes->back());
           nodes->push_back(r);
         }
         return r;
       }},
      {"right-deep",
       [](GCMarkingStrings* t, std::vector<Cell*>* nodes) {
         Cell* r = t->leafString();
         nodes->push_back(r);
         for (int i = 0; i < kDepth; ++i) {
           nodes->push_back(t->leafString());
           r = t->rope(nodes->back(), r);
           nodes->push_back(r);
         }
         return r;
       }},
      {"balanced, both children ropes",
       [](GCMarkingStrings* t, std::vector<Cell*>* nodes) {
         // Recursion is harmless in the builder, as it goes only 16 levels deep. Depth 15 gives
         // 2^16 - 1 = 65535 nodes, and each rope above the lowest level has two ropes as children,
         // so one must wait while the other is followed.
         std::function<Cell*(int)> make = [&](int aDepth) -> Cell* {
           Cell* c = aDepth == 0 ? t->leafString() : t->rope(make(aDepth - 1), make(aDepth - 1));
           nodes->push_back(c);
           return c;
         };
         return make(15);
       }},
      {"dependent chain under a rope",
       [](GCMarkingStrings* t, std::vector<Cell*>* nodes) {
         Cell* base = t->leafString();
         nodes->push_back(base);
         for (int i = 0; i < 1000; ++i) {
           uintptr_t* dep = t->newCell(AllocKind::String);
           dep[0] = JSString::kLinearBit | JSString::kDependentBit;
           dep[2] = base->address();
           base = C(dep);
           nodes->push_back(base);
         }
         // Both children are the same string, so the second visit meets a chain that is already
         // marked.
         Cell* r = t->rope(base, base);
         nodes->push_back(r);
         return r;
       }},
  };
  for (const Case& c : cases) {
    for (int failures : {0, 1000}) {
      std::vector<Cell*> nodes;
      // Built anew for each run, so the nodes start out unmarked and no colour from the previous
      // run can hide a miss.
      Cell* top = c.build(this, &nodes);
      marker()->beginMarking();
      // Taken after beginMarking(), which may itself have pushed entries. The rope traversal must
      // bring the stack back to this length, even if it could not store its waiting ropes.
      size_t before = marker()->currentStack().length;
      if (failures) {
        // Room for one waiting rope, and no growth: the others are marked from their arenas.
        ASSERT_TRUE(marker()->resizeStack(before + 1));
      }
      GCMarker::FailStackGrowthForTesting(failures);
      marker()->markAndTraverseEdge(top, JS::TraceKind::String);
      EXPECT_EQ(marker()->currentStack().length, before) << c.name;
      SliceBudget unlimited = SliceBudget::Unlimited();
      // Ropes that found no room on the stack are left to delayed marking, so the nodes are
      // complete only after this slice.
      ASSERT_EQ(marker()->markSlice(unlimited), GCMarker::SliceResult::Finished);
      GCMarker::FailStackGrowthForTesting(0);
      size_t white = 0;
      for (Cell* n : nodes) white += !IsMarkedBlack(n);
      EXPECT_EQ(white, 0u) << c.name << " failures " << failures;
      marker()->endMarking();
      marker()->finishCollection();
    }
  }
}

TEST_F(GCMarkingStrings, LongPropertyMapAndScopeChainsMarkWithoutRecursion) {
  // Long enough to overflow the native stack if each link took a few frames; short enough that
  // building a chain starts no collection.
  const int kLength = 50000;
  struct Case {
    const char* name;
    AllocKind kind;
    JS::TraceKind traceKind;
    // Writes the words that make a zeroed cell a link of its kind. The previous cell is null for
    // the first link, which must then end the chain.
    std::function<void(uintptr_t* aCell, uintptr_t* aPrevious)> link;
  };
  const Case cases[] = {
      {"shared property maps", AllocKind::CompactPropMap, JS::TraceKind::PropMap,
       [](uintptr_t* aMap, uintptr_t* aPrevious) {
         aMap[0] = 1 << 3;  // compact: the parent in word 12
         for (int i = 1; i <= 8; ++i) aMap[i] = 2;
         // A parent pointer is stored with its low bit set, while the end of the chain is a plain
         // 0 without that bit.
         aMap[12] = aPrevious ? uintptr_t(aPrevious) | 1 : 0;
       }},
      {"dictionary property maps", AllocKind::DictPropMap, JS::TraceKind::PropMap,
       [](uintptr_t* aMap, uintptr_t* aPrevious) {
         // The flag at bit 4 is set only if there is a previous map, so it agrees with whether
         // word 9 holds a pointer.
         aMap[0] = aPrevious ? (1 << 4) | (1 << 5) : 1 << 5;
         for (int i = 1; i <= 8; ++i) aMap[i] = 2;
         aMap[9] = uintptr_t(aPrevious);
       }},
      {"with scopes", AllocKind::Scope, JS::TraceKind::Scope,
       [](uintptr_t* aScope, uintptr_t* aPrevious) {
         aScope[1] = 9;  // "with": no data
         aScope[3] = uintptr_t(aPrevious);
       }},
  };
  for (const Case& c : cases) {
    std::vector<Cell*> chain;
    uintptr_t* previous = nullptr;
    for (int i = 0; i < kLength; ++i) {
      uintptr_t* cell = newCell(c.kind);
      // Links point from the newer cell to the older one, so the last cell built is the one from
      // which the whole chain can be reached.
      c.link(cell, previous);
      previous = cell;
      chain.push_back(C(cell));
    }
    marker()->beginMarking();
    // Nothing roots the chain; marking its last cell directly takes the place of a root, and must
    // not use native stack in proportion to the 50000 links.
    marker()->markAndTraverseEdge(chain.back(), c.traceKind);
    SliceBudget unlimited = SliceBudget::Unlimited();
    ASSERT_EQ(marker()->markSlice(unlimited), GCMarker::SliceResult::Finished);
    size_t white = 0;
    for (Cell* cell : chain) white += !IsMarkedBlack(cell);
    EXPECT_EQ(white, 0u) << c.name;
    marker()->endMarking();
    marker()->finishCollection();
  }
}

}  // namespace
}  // namespace js::gc

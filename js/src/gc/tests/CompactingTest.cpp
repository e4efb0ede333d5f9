// Compaction: which arenas are emptied, moving cells with their marks and ids, and updating every
// pointer to them (cells of every kind of zone, weak caches, roots), with one or several workers.
#include "js/src/gc/Compacting.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "js/src/gc/GCHashTable.h"
#include "js/src/gc/HeapIteration.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Sweeping.h"
#include "js/src/gc/tests/TestCells.h"
#include "js/src/vm/HelperThreads.h"

namespace js::gc {
namespace {

using JS::GCOptions;
using JS::GCReason;
using test::TestHeap;
using test::TestObject;

Cell* C(void* aThing) { return reinterpret_cast<Cell*>(aThing); }
TestObject* T(const JS::Value& aValue) {
  return aValue.IsObject() ? reinterpret_cast<TestObject*>(aValue.ToObjectOrNull()) : nullptr;
}

// A test object of any object kind of its size, numbered in slot 4.
TestObject* NewNumbered(TestHeap& aHeap, AllocKind aKind, int32_t aId) {
  auto* object = reinterpret_cast<TestObject*>(AllocateTenuredCell(aHeap.cx(), aKind));
  EXPECT_NE(object, nullptr);
  object->cls = &test::kTestObjectClass;
  object->slotCount = TestObject::kMaxSlots;
  for (JS::Value& v : object->slots) v = JS::UndefinedValue();
  object->slots[4] = JS::Value::Tagged(JS::Value::Int32, uint32_t(aId));
  return object;
}

// Reads a byte of a released arena, which AddressSanitizer builds poison.
__attribute__((no_sanitize("address"))) uint8_t ReadReleased(uintptr_t aAddress) {
  return *reinterpret_cast<const volatile uint8_t*>(aAddress);
}

// The graph reachable from the roots as {id: child ids}, and every reached cell.
struct Walk {
  std::map<int32_t, std::vector<int32_t>> edges;
  std::set<Cell*> cells;
};
Walk WalkFrom(const std::vector<TestObject*>& aRoots) {
  Walk walk;
  std::vector<TestObject*> work(aRoots.begin(), aRoots.end());
  while (!work.empty()) {
    TestObject* o = work.back();
    work.pop_back();
    if (!walk.cells.insert(C(o)).second) continue;
    std::vector<int32_t>& children = walk.edges[o->slots[4].ToInt32()];
    for (size_t s = 0; s < 4; ++s) {
      if (TestObject* child = T(o->slots[s])) {
        children.push_back(child->slots[4].ToInt32());
        work.push_back(child);
      }
    }
  }
  return walk;
}

// A heap of aCount numbered objects in random links of which only every aKeep-th is rooted, so
// that most arenas end up sparse; its roots in a rooted vector.
class SparseHeap {
 public:
  SparseHeap(TestHeap& aHeap, AllocKind aKind, size_t aCount, size_t aKeep)
      : roots(aHeap.rt()) {
    uint32_t state = 7;
    auto next = [&] {
      state = state * 1103515245u + 12345u;
      return (state >> 8) % aCount;
    };
    for (size_t i = 0; i < aCount; ++i) objects.push_back(NewNumbered(aHeap, aKind, int32_t(i)));
    // Each object links to one other; only rooted objects' links survive.
    for (size_t i = 0; i < aCount; ++i) TestHeap::Link(objects[i], 0, objects[next()]);
    for (size_t i = 0; i < aCount; i += aKeep) {
      EXPECT_TRUE(roots->Append(C(objects[i])));
      rootObjects.push_back(objects[i]);
    }
  }
  std::vector<TestObject*> currentRoots() {
    std::vector<TestObject*> result;
    for (size_t i = 0; i < roots->Length(); ++i) {
      result.push_back(reinterpret_cast<TestObject*>(roots.get()[i]));
    }
    return result;
  }
  std::vector<TestObject*> objects;
  std::vector<TestObject*> rootObjects;
  RootedGCVector<Cell> roots;
};

size_t ArenaCount(ZoneHeap* aZone, AllocKind aKind) {
  size_t n = 0;
  Arena* head = aZone->arenas.head(aKind);
  if (!head) return 0;
  Arena* arena = head;
  do {
    ++n;
    arena = arena->next;
  } while (arena != head);
  return n;
}

// Every cell reached lives in an allocated, not relocated arena of its kind, and is not free.
void ExpectNoPointerIntoRelocatedArenas(const Walk& aWalk, AllocKind aKind) {
  for (Cell* cell : aWalk.cells) {
    Arena* arena = cell->arena();
    ASSERT_EQ(arena->allocKind, aKind);
    EXPECT_FALSE(arena->flags & kArenaRelocated);
    EXPECT_FALSE(arena->isFreeCell(cell->address() - arena->address()));
    EXPECT_FALSE(*reinterpret_cast<uintptr_t*>(cell) & 1);
  }
}

class GCCompacting : public testing::Test {
 protected:
  JSContext* cx() const { return heap.cx(); }
  GCRuntime* gc() const { return heap.gc(); }
  // A whole collection up to its compact step, which the test then runs itself.
  void sweepAll() {
    heap.markAll();
    SliceBudget unlimited = SliceBudget::Unlimited();
    ASSERT_TRUE(SweepCollectedZones(gc(), unlimited));
    WaitBackgroundSweepEnd(gc());
  }
  // Whether a zone was compacted.
  bool compact(GCReason aReason) {
    gc()->cycleReason = aReason;
    SliceBudget unlimited = SliceBudget::Unlimited();
    EXPECT_TRUE(CompactCollectedZones(gc(), unlimited));
    return gc()->compactedZoneCount > 0;
  }
  void finish() { gc()->marker->finishCollection(); }

  TestHeap heap;
};

TEST_F(GCCompacting, ASparseHeapIsCompactedAndEveryPointerFollowsItsCell) {
  const AllocKind kind = TestObject::kKind;
  SparseHeap graph(heap, kind, 20000, 3);
  Walk before = WalkFrom(graph.rootObjects);
  // A weak cache and a unique id follow their cells too.
  WeakCache<EngineHashSet<Cell*>> cache(heap.zone());
  ASSERT_TRUE(cache.table.Put(C(graph.rootObjects[1])));
  uint64_t id;
  ASSERT_TRUE(EnsureCellUniqueId(C(graph.rootObjects[2]), &id));
  int32_t cachedId = graph.rootObjects[1]->slots[4].ToInt32();
  int32_t idHolder = graph.rootObjects[2]->slots[4].ToInt32();
  std::set<Arena*> arenasBefore;
  for (Cell* cell : before.cells) arenasBefore.insert(cell->arena());

  sweepAll();
  size_t arenasAfterSweep = ArenaCount(heap.zone(), kind);
  EXPECT_TRUE(compact(GCReason::API));
  // Emptied arenas went back to their chunks filled with 0x49.
  size_t emptied = 0;
  for (Arena* arena : arenasBefore) {
    if (arena->allocKind != AllocKind::Limit) continue;
    ++emptied;
    for (size_t b = sizeof(Arena); b < kArenaSize; ++b) {
      ASSERT_EQ(ReadReleased(arena->address() + b), 0x49) << b;
    }
  }
  EXPECT_GT(emptied, 0u);
  finish();
  EXPECT_LT(ArenaCount(heap.zone(), kind), arenasAfterSweep);

  std::vector<TestObject*> roots = graph.currentRoots();
  Walk after = WalkFrom(roots);
  EXPECT_EQ(after.edges, before.edges);
  ExpectNoPointerIntoRelocatedArenas(after, kind);
  // Some cells moved.
  size_t moved = 0;
  for (Cell* cell : after.cells) moved += !before.cells.count(cell);
  EXPECT_GT(moved, 0u);
  // The cache holds the moved cell; its id came along.
  ASSERT_EQ(cache.table.Count(), 1u);
  for (auto it = EngineHashSet<Cell*>::ModIterator(cache.table); !it.Done(); it.Next()) {
    EXPECT_EQ(reinterpret_cast<TestObject*>(it.Get().key)->slots[4].ToInt32(), cachedId);
    EXPECT_TRUE(after.cells.count(it.Get().key));
  }
  for (TestObject* o : roots) {
    if (o->slots[4].ToInt32() != idHolder) continue;
    uint64_t now;
    ASSERT_TRUE(LookupCellUniqueId(C(o), &now));
    EXPECT_EQ(now, id);
  }
}

TEST_F(GCCompacting, ArenasArePickedOnlyWhenTheyFreeEnough) {
  const AllocKind kind = TestObject::kKind;
  const size_t perArena = ThingsPerArena(kind);
  // 200 full arenas and two with one live cell each: moving one of those frees 1 arena in 202.
  RootedGCVector<Cell> live(heap.rt());
  for (size_t i = 0; i < 200 * perArena; ++i) {
    ASSERT_TRUE(live->Append(C(NewNumbered(heap, kind, int32_t(i)))));
  }
  for (int a = 0; a < 2; ++a) {
    for (size_t i = 0; i < perArena; ++i) {
      TestObject* o = NewNumbered(heap, kind, -1);
      if (i == 0) {
        ASSERT_TRUE(live->Append(C(o)));
      }
    }
  }
  sweepAll();
  struct Case {
    GCReason reason;
    bool compacts;
  };
  const Case cases[] = {
      {GCReason::API, false},
      {GCReason::LAST_DITCH, true},
  };
  for (const Case& c : cases) {
    heap.zone()->setState(GCState::Finished);
    size_t before = ArenaCount(heap.zone(), kind);
    gc()->compactedZoneCount = 0;
    (void)compact(c.reason);
    EXPECT_EQ(gc()->compactedZoneCount, c.compacts ? 1u : 0u) << int(c.reason);
    EXPECT_EQ(ArenaCount(heap.zone(), kind), c.compacts ? before - 1 : before) << int(c.reason);
  }
  finish();
}

TEST_F(GCCompacting, ADebugCollectionMovesEveryCell) {
  const AllocKind kind = TestObject::kKind;
  SparseHeap graph(heap, kind, 3000, 1);
  Walk before = WalkFrom(graph.rootObjects);
  sweepAll();
  EXPECT_TRUE(compact(GCReason::DEBUG_GC));
  finish();
  Walk after = WalkFrom(graph.currentRoots());
  EXPECT_EQ(after.edges, before.edges);
  for (Cell* cell : after.cells) EXPECT_EQ(before.cells.count(cell), 0u);
  ExpectNoPointerIntoRelocatedArenas(after, kind);
}

TEST_F(GCCompacting, AShrinkingCollectionCompactsAndKeepsTheMarks) {
  const AllocKind kind = TestObject::kKind;
  SparseHeap graph(heap, kind, 10000, 4);
  Walk before = WalkFrom(graph.rootObjects);
  size_t arenas = ArenaCount(heap.zone(), kind);
  gc()->compactingEnabled = true;
  JS::NonIncrementalGC(cx(), GCOptions::Shrink, GCReason::API);
  Walk after = WalkFrom(graph.currentRoots());
  EXPECT_EQ(after.edges, before.edges);
  ExpectNoPointerIntoRelocatedArenas(after, kind);
  // Moved cells kept their black marks (the collection's marks stay until the next one).
  for (Cell* cell : after.cells) EXPECT_TRUE(IsMarkedBlack(cell));
  EXPECT_LT(ArenaCount(heap.zone(), kind), arenas);
  // Without compaction enabled nothing moves.
  gc()->compactingEnabled = false;
  Walk again = WalkFrom(graph.currentRoots());
  JS::NonIncrementalGC(cx(), GCOptions::Shrink, GCReason::API);
  EXPECT_EQ(WalkFrom(graph.currentRoots()).cells, again.cells);
}

#ifndef NDEBUG
// Every Nth allocation collects and moves every cell: what the test holds only through roots
// survives with its shape, at every N.
TEST_F(GCCompacting, CollectionsAtEveryNthAllocationMoveCellsUnderTheMutator) {
  gc()->compactingEnabled = true;
  for (uint32_t period : {1u, 50u}) {
    SCOPED_TRACE(period);
    uint64_t collections = gc()->majorGCNumber;
    detail::SetCompactingStressForTesting(period);
    Rooted<Cell*> head(heap.rt(), RootKind::Object, C(NewNumbered(heap, TestObject::kKind, 0)));
    Cell* firstAddress = head.get();
    for (int32_t i = 1; i < 300; ++i) {
      TestObject* node = NewNumbered(heap, TestObject::kKind, i);
      // The allocation may have moved the list; the root has the current head.
      TestHeap::Link(node, 0, reinterpret_cast<TestObject*>(head.get()));
      head.set(C(node));
    }
    detail::SetCompactingStressForTesting(0);
    std::vector<int32_t> ids;
    Cell* lastAddress = nullptr;
    for (TestObject* o = reinterpret_cast<TestObject*>(head.get()); o; o = T(o->slots[0])) {
      ASSERT_EQ(o->cls, &test::kTestObjectClass);
      ids.push_back(o->slots[4].ToInt32());
      lastAddress = C(o);
    }
    EXPECT_NE(lastAddress, firstAddress) << "the first node moved";
    ASSERT_EQ(ids.size(), 300u);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], int32_t(299 - i));
    EXPECT_GE(gc()->majorGCNumber - collections, 300u / period);
  }
}
#endif

// ---- Parallel pointer update ---------------------------------------------------------------------

// The graph after compacting a heap of a kind the workers update, as ids.
Walk CompactWithWorkers(size_t aHelperThreads, size_t* aWorkers) {
  if (aHelperThreads) {
    EXPECT_TRUE(CreateHelperThreadsStateFor(aHelperThreads));
    EXPECT_TRUE(EnsureHelperThreadsReady());
  }
  Walk result;
  {
    TestHeap heap;
    *aWorkers = heap.gc()->parallelWorkerCount();
    // Over 256 arenas, so that there are several segments to share.
    SparseHeap graph(heap, AllocKind::Object4Background, 40000, 3);
    heap.gc()->compactingEnabled = true;
    JS::NonIncrementalGC(heap.cx(), GCOptions::Shrink, GCReason::API);
    result = WalkFrom(graph.currentRoots());
    ExpectNoPointerIntoRelocatedArenas(result, AllocKind::Object4Background);
    result.cells.clear();  // addresses differ between heaps
  }
  if (aHelperThreads) DiscardHelperThreadsState();
  return result;
}

TEST(GCCompactingWorkers, SeveralWorkersGiveTheSameHeapAsOne) {
  size_t one;
  size_t several;
  Walk single = CompactWithWorkers(0, &one);
  Walk parallel = CompactWithWorkers(4, &several);
  EXPECT_EQ(one, 1u);
  EXPECT_GT(several, 1u);
  EXPECT_LE(several, 8u);
  EXPECT_EQ(single.edges, parallel.edges);
  EXPECT_FALSE(single.edges.empty());
}

}  // namespace
}  // namespace js::gc

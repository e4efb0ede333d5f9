// The GC-aware containers (rooted tables traced, weak sweeping, unique-id hashing) and heap
// iteration over a test heap.
#include "js/src/gc/GCHashTable.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "js/src/gc/HeapIteration.h"
#include "js/src/gc/tests/TestCells.h"

namespace js::gc {
namespace {

using test::TestHeap;
using test::TestObject;

// The test cells and the collector's Cell are handled through the same address, so the cast only
// changes the static type and the containers under test hash and trace the object's own pointer.
Cell* AsCell(TestObject* aObject) { return reinterpret_cast<Cell*>(aObject); }

// Moves the referents in a map to new cells (copying them and their unique ids), and reports
// the cells of a dead set as dead.
class ModelTracer : public CallbackTracer {
 public:
  explicit ModelTracer(JSRuntime* aRuntime) : CallbackTracer(aRuntime) {}
  // The name is recorded before anything else, so a dead edge is logged too. Returning false
  // reports the referent as dead and leaves the pointer alone. A live edge is rewritten in place
  // through aThingp when its address is a key of moves. Death is tested first, so a cell listed in
  // both sets counts as dead.
  bool onEdge(Cell** aThingp, JS::TraceKind, const char* aName) override {
    names.insert(aName);
    if (dead.count(*aThingp)) return false;
    auto it = moves.find(*aThingp);
    if (it != moves.end()) *aThingp = it->second;
    return true;
  }
  // Keyed by the old address, with the replacement cell as the value.
  std::map<Cell*, Cell*> moves;
  std::set<Cell*> dead;
  std::set<std::string> names;
};

// Each case runs the same steps on a rooted map, on a table hashed by unique id, and on a plain
// model keyed by small integers. The integers stay stable while cells move, and current translates
// each one to the cell that stands for it now. In the first case, the puts 0→1, 1→2 and 0→3
// followed by removing 1 leave the model with just 0→3, so both tables must overwrite duplicates
// and drop the removed key.
TEST(GCContainers, ModelAgainstUnorderedMap) {
  TestHeap heap;
  enum Op { Put, Remove, Move, Kill };
  struct Step {
    Op op;
    int key;
    int value;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"puts and removes", {{Put, 0, 1}, {Put, 1, 2}, {Put, 0, 3}, {Remove, 1, 0}}},
      {"a moved key keeps its value", {{Put, 0, 1}, {Put, 2, 5}, {Move, 0, 0}, {Put, 3, 4}}},
      {"dead keys are swept", {{Put, 0, 1}, {Put, 1, 2}, {Kill, 1, 0}, {Put, 2, 3}}},
      {"move then kill", {{Put, 4, 1}, {Move, 4, 0}, {Kill, 4, 0}, {Put, 5, 6}, {Move, 5, 0}}},
  };
  for (const auto& c : cases) {
    std::vector<TestObject*> cells;
    for (int i = 0; i < 8; ++i) cells.push_back(heap.newObject());
    RootedGCHashMap<Cell, int> rooted(heap.rt());
    EngineHashMap<Cell*, int, UniqueIdHasher<Cell>> byId;
    std::unordered_map<int, int> model;
    std::map<int, Cell*> current;
    for (int i = 0; i < 8; ++i) current[i] = AsCell(cells[i]);
    for (const Step& s : c.steps) {
      // A fresh tracer per step keeps names, moves and dead limited to that step. The exact
      // comparison of names after a move relies on this.
      ModelTracer trc(heap.rt());
      switch (s.op) {
        case Put:
          ASSERT_TRUE(rooted->Put(current[s.key], s.value));
          ASSERT_TRUE(byId.Put(current[s.key], s.value));
          model[s.key] = s.value;
          break;
        case Remove:
          rooted->Remove(current[s.key]);
          byId.Remove(current[s.key]);
          model.erase(s.key);
          break;
        case Move: {
          Cell* moved = AsCell(heap.newObject());
          trc.moves[current[s.key]] = moved;
          // The unique id has to travel to the new cell, because byId is later searched with the
          // new pointer and must compute the same hash from it.
          TransferCellUniqueId(current[s.key], moved);
          TraceRootedContainers(&trc, heap.rt());
          // A table hashed by unique id only has its key pointer updated in place: the hash of
          // the moved cell is the same, so no entry needs rehashing.
          for (decltype(byId)::ModIterator it(byId); !it.Done(); it.Next()) {
            if (it.Get().key == current[s.key]) it.Get().key = moved;
          }
          // The values are ints, so keys are the only edges the map reports, and the set folds
          // several keys into one name. Each Move in the cases follows a Put of the same key, so
          // the map is not empty here.
          EXPECT_EQ(trc.names, (std::set<std::string>{"hashmap key"}));
          // Done last, since the steps above still need the old address to register the move,
          // transfer the id and find the entry.
          current[s.key] = moved;
          break;
        }
        case Kill:
          trc.dead.insert(current[s.key]);
          // The rooted map loses the entry because the tracer answers that its key is dead. The
          // table hashed by unique id is not given to the sweep, so the same key is removed from
          // it by hand below. No case uses a key again after killing it.
          SweepWeakTable(rooted.get(), &trc);
          model.erase(s.key);
          byId.Remove(current[s.key]);
          break;
      }
      // The loop below looks up only keys the model holds, so a leftover entry would go unnoticed
      // without this count.
      ASSERT_EQ(rooted->Count(), model.size()) << c.name;
      for (auto [key, value] : model) {
        auto p = rooted->Find(current[key]);
        ASSERT_TRUE(p) << c.name << " key " << key;
        EXPECT_EQ(p->value, value) << c.name;
        // The table keyed by unique id finds the moved cell without being rekeyed.
        auto q = byId.Find(current[key]);
        ASSERT_TRUE(q) << c.name << " key " << key;
        EXPECT_EQ(q->value, value) << c.name;
      }
    }
  }
}

TEST(GCContainers, RootedSetsAndVectorsAreTracedWithTheirNames) {
  TestHeap heap;
  TestObject* a = heap.newObject();
  RootedGCHashSet<Cell> set(heap.rt());
  ASSERT_TRUE(set->Put(AsCell(a)));
  {
    RootedGCVector<Cell> vector(heap.rt());
    ASSERT_TRUE(vector->Append(AsCell(a)));
    // The null element must not reach the tracer: the expected list below has a single "vector
    // element" for two appended entries. The vector is also reported ahead of the set although it
    // was rooted later.
    ASSERT_TRUE(vector->Append(nullptr));
    test::RecordingTracer trc(heap.rt());
    TraceRootedContainers(&trc, heap.rt());
    EXPECT_EQ(trc.names, (std::vector<std::string>{"vector element", "hashset element"}));
  }
  // The vector's root has gone out of scope, so a second tracer with an empty log must see the set
  // alone.
  test::RecordingTracer trc(heap.rt());
  TraceRootedContainers(&trc, heap.rt());
  EXPECT_EQ(trc.names, (std::vector<std::string>{"hashset element"}));
}

TEST(GCContainers, UniqueIdLookupsAndWeakCaches) {
  TestHeap heap;
  TestObject* a = heap.newObject();
  TestObject* b = heap.newObject();
  EngineHashSet<Cell*, UniqueIdHasher<Cell>> set;
  uint64_t id;
  EXPECT_FALSE(LookupByUniqueId(set, AsCell(a)));
  EXPECT_FALSE(LookupCellUniqueId(AsCell(a), &id));  // the lookup made no id
  // Starts at 1 so that the 0 expected for a null cell can only have been written by the call.
  HashNumber hash = 1;
  Cell* null = nullptr;
  EXPECT_TRUE(CellIdHasher::maybeGetHash(&null, &hash));
  EXPECT_EQ(hash, 0u);
  ASSERT_TRUE(set.Put(AsCell(a)));
  EXPECT_TRUE(LookupByUniqueId(set, AsCell(a)));

  EngineHashSet<Cell*> cache;
  ASSERT_TRUE(cache.Put(AsCell(a)));
  ASSERT_TRUE(cache.Put(AsCell(b)));
  ModelTracer sweeper(heap.rt());
  sweeper.dead.insert(AsCell(b));
  // The lookup consults the tracer about the entry. For b, which is listed as dead, it answers
  // false and also drops the entry, which is why the count falls from 2 to 1.
  EXPECT_TRUE(WeakCacheHas(cache, AsCell(a), &sweeper));
  EXPECT_FALSE(WeakCacheHas(cache, AsCell(b), &sweeper));
  EXPECT_EQ(cache.Count(), 1u);
}

// Cell a gets its id before the failure is armed, so the one failing allocation is the one needed
// for b. The statement runs in the death test's child process, so the armed failure does not reach
// other tests.
TEST(GCContainersDeathTest, FailedUidAllocationStops) {
  EXPECT_DEATH(
      {
        TestHeap heap;
        TestObject* a = heap.newObject();
        TestObject* b = heap.newObject();
        uint64_t id;
        ASSERT_TRUE(EnsureCellUniqueId(AsCell(a), &id));
        detail::FailUniqueIdAllocationsForTesting(1);
        (void)CellsMatchByUniqueId(AsCell(a), AsCell(b));
      },
      "failed to allocate uid");
}

// The containers are chosen so that repeats show: the vector keeps the zone order, the multiset
// keeps duplicate cells, and arenaVisits counts calls while the arena set holds distinct arenas.
struct Visits {
  std::vector<JS::Zone*> zones;
  std::set<Arena*> arenas;
  std::multiset<uintptr_t> cells;
  size_t arenaVisits = 0;
};

TEST(GCHeapIteration, VisitsEveryZoneArenaAndCellOnce) {
  TestHeap heap;
  std::set<uintptr_t> expected;
  for (int i = 0; i < 300; ++i) expected.insert(reinterpret_cast<uintptr_t>(heap.newObject()));
  for (int i = 0; i < 3; ++i) expected.insert(reinterpret_cast<uintptr_t>(heap.newLeaf(4)));
  JS::Zone other(JS::ZoneKind::System);
  ASSERT_NE(NewZoneHeap(heap.rt(), &other), nullptr);
  // Switching the context's zone makes the next object land in the extra zone. The switch back
  // matters for the gray object further down, which is sought in the context's current zone.
  heap.cx()->SetZone(&other);
  expected.insert(reinterpret_cast<uintptr_t>(heap.newObject()));
  heap.cx()->SetZone(heap.rt()->systemZone);

  Visits visits;
  IterateHeap(
      heap.rt(), &visits,
      [](JSRuntime*, void* aData, JS::Zone* aZone) {
        static_cast<Visits*>(aData)->zones.push_back(aZone);
      },
      [](JSRuntime*, void*, void*) {},
      [](JSRuntime*, void* aData, Arena* aArena, JS::TraceKind, size_t) {
        static_cast<Visits*>(aData)->arenas.insert(aArena);
        ++static_cast<Visits*>(aData)->arenaVisits;
      },
      [](JSRuntime*, void* aData, JS::GCCellPtr aCell, size_t) {
        static_cast<Visits*>(aData)->cells.insert(reinterpret_cast<uintptr_t>(aCell.asCell()));
      });
  EXPECT_EQ(visits.zones, (std::vector<JS::Zone*>{heap.rt()->atomsZone, heap.rt()->systemZone,
                                                   &other}));
  EXPECT_EQ(visits.arenaVisits, visits.arenas.size());
  EXPECT_EQ(std::set<uintptr_t>(visits.cells.begin(), visits.cells.end()), expected);
  // The set comparison above hides duplicates. With 300 objects, 3 leaves and 1 object in the
  // other zone, 304 cells are expected, and one cell visited twice would give 305 here.
  EXPECT_EQ(visits.cells.size(), expected.size());

  size_t chunks = 0;
  IterateChunks(heap.rt(), &chunks, [](JSRuntime*, void* aData, Chunk*) {
    ++*static_cast<size_t*>(aData);
  });
  EXPECT_EQ(chunks, 2u);

  TestObject* gray = heap.newObject();
  (void)MarkIfUnmarked(AsCell(gray), MarkColor::Gray);
  std::vector<Cell*> grays;
  IterateGrayObjects(
      heap.cx()->Zone(),
      [](void* aData, JS::GCCellPtr aCell) {
        static_cast<std::vector<Cell*>*>(aData)->push_back(aCell.asCell());
      },
      &grays);
  EXPECT_EQ(grays, (std::vector<Cell*>{AsCell(gray)}));
  // The zone lives on this stack frame and is destroyed before the heap declared above it, so its
  // heap has to be torn down while the zone still exists.
  DestroyZoneHeap(other.gcHeap);
}

}  // namespace
}  // namespace js::gc

// Sweeping: the sorted arena list, the per-arena pass, finalization in collections (foreground,
// background, budgeted), sweep groups, weak caches and giving memory back.
#include "js/src/gc/Sweeping.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "js/src/gc/GCHashTable.h"
#include "js/src/gc/HeapIteration.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/tests/TestCells.h"
#include "js/src/vm/HelperThreads.h"
#include "platform/win/kernel32.h"

namespace js::gc {
namespace {

using JS::GCOptions;
using JS::GCReason;
using test::TestHeap;
using test::TestObject;

Cell* C(void* aThing) { return reinterpret_cast<Cell*>(aThing); }

// ---- Counting finalizers ------------------------------------------------------------------------

// Every finalizer call, by cell, with the thread it ran on. A test may hold the string finalizer
// until it says go, to look at the heap while background finalization is under way.
struct FinalizerLog {
  std::mutex lock;
  std::condition_variable changed;
  std::map<Cell*, int> calls;
  std::map<AllocKind, int> byKind;
  std::set<std::thread::id> threads;
  bool holdStrings = false;
  bool stringStarted = false;

  void record(Cell* aCell) {
    std::unique_lock<std::mutex> guard(lock);
    ++calls[aCell];
    ++byKind[aCell->arena()->allocKind];
    threads.insert(std::this_thread::get_id());
  }
  void reset() {
    std::unique_lock<std::mutex> guard(lock);
    calls.clear();
    byKind.clear();
    threads.clear();
  }
};
FinalizerLog sLog;

void CountObject(JSObject* aObject) { sLog.record(C(aObject)); }
void CountShape(Cell* aCell) { sLog.record(aCell); }
void CountPropMap(Cell* aCell) { sLog.record(aCell); }
void CountString(JSString* aString) {
  sLog.record(C(aString));
  std::unique_lock<std::mutex> guard(sLog.lock);
  if (sLog.holdStrings) {
    sLog.stringStarted = true;
    sLog.changed.notify_all();
    // Generous: only a hang ends the wait.
    sLog.changed.wait_for(guard, std::chrono::seconds(60), [] { return !sLog.holdStrings; });
  }
}

// The counting finalizers, for tests that make their own heaps.
class GCSweepingHeaps : public testing::Test {
 protected:
  GCSweepingHeaps() : finalizers(CellSweepingSeam(), Counting()) { sLog.reset(); }
  static CellSweepingHooks Counting() {
    CellSweepingHooks hooks = CellSweepingSeam().Defaults();
    hooks.finalizeObject = CountObject;
    hooks.finalizeString = CountString;
    hooks.finalizeShape = CountShape;
    hooks.finalizePropMap = CountPropMap;
    return hooks;
  }
  halvane::AutoSeamOverride<CellSweepingHooks> finalizers;
};

class GCSweeping : public GCSweepingHeaps {
 protected:
  JSContext* cx() const { return heap.cx(); }
  GCRuntime* gc() const { return heap.gc(); }

  // A chain of aCount test objects, the first one returned.
  TestObject* chain(size_t aCount) {
    TestObject* head = heap.newObject();
    TestObject* tail = head;
    for (size_t i = 1; i < aCount; ++i) {
      TestObject* next = heap.newObject();
      TestHeap::Link(tail, 0, next);
      tail = next;
    }
    return head;
  }

  TestHeap heap;
};

// Reads a byte of a free cell, which AddressSanitizer builds poison.
__attribute__((no_sanitize("address"))) uint8_t ReadFreed(uintptr_t aAddress) {
  return *reinterpret_cast<const volatile uint8_t*>(aAddress);
}

bool IsFree(Cell* aCell) {
  Arena* arena = aCell->arena();
  return arena->allocKind == AllocKind::Limit ||
         arena->isFreeCell(aCell->address() - arena->address());
}

// ---- The sorted arena list ----------------------------------------------------------------------

TEST(GCArenaBucketList, BucketsByFreeCellsAndOrderInsideABucket) {
  struct Case {
    size_t thingsPerArena;
    size_t freeCells;
    size_t bucket;
  };
  const Case cases[] = {
      {72, 0, 0},   {72, 1, 1},    {72, 2, 1},    {72, 3, 2},     {72, 71, 36},
      {72, 72, 37}, {254, 1, 1},   {254, 2, 1},   {254, 253, 127}, {254, 254, 128},
  };
  for (const Case& c : cases) {
    ArenaBucketList list(c.thingsPerArena);
    EXPECT_EQ(list.bucketFor(c.freeCells), c.bucket) << c.thingsPerArena << " " << c.freeCells;
  }
  // Odd free counts go to the front of their bucket, even ones to the back.
  alignas(kArenaSize) static uint8_t storage[4][kArenaSize];
  Arena* a[4];
  for (size_t i = 0; i < 4; ++i) a[i] = reinterpret_cast<Arena*>(storage[i]);
  ArenaBucketList list(254);
  list.insert(a[0], 2);
  list.insert(a[1], 1);
  list.insert(a[2], 2);
  list.insert(a[3], 0);
  std::vector<Arena*> bucket1;
  list.forEachInBucket(1, [&](Arena* aArena) { bucket1.push_back(aArena); });
  EXPECT_EQ(bucket1, (std::vector<Arena*>{a[1], a[0], a[2]}));
  // Partly free arenas come first, full ones last.
  Arena* last;
  Arena* first = list.takeSortedArenas(&last);
  std::vector<Arena*> order;
  for (Arena* arena = first; arena; arena = arena->next) order.push_back(arena);
  EXPECT_EQ(order, (std::vector<Arena*>{a[1], a[0], a[2], a[3]}));
  EXPECT_EQ(last, a[3]);
}

// ---- The per-arena pass -------------------------------------------------------------------------

// One arena of Object4 cells of which the cells at the given indexes are marked live.
struct ArenaCase {
  const char* name;
  std::vector<size_t> live;
  // The expected free spans as cell indexes {first, last}.
  std::vector<std::pair<size_t, size_t>> spans;
};

TEST_F(GCSweepingHeaps, ArenaPassRebuildsSpansFinalizesAndPoisonsTheDead) {
  const AllocKind kind = TestObject::kKind;
  const size_t n = ThingsPerArena(kind);
  const size_t size = ThingSize(kind);
  std::vector<size_t> every;
  for (size_t i = 0; i < n; ++i) every.push_back(i);
  const ArenaCase cases[] = {
      {"all live", every, {}},
      {"only the last live", {n - 1}, {{0, n - 2}}},
      {"gaps", {0, 3, 4, 10}, {{1, 2}, {5, 9}, {11, n - 1}}},
      {"none live", {}, {{0, n - 1}}},
  };
  for (const ArenaCase& c : cases) {
    SCOPED_TRACE(c.name);
    sLog.reset();
    // A heap of its own, so that the arena is the first of its kind.
    TestHeap local;
    std::vector<Cell*> cells;
    for (size_t i = 0; i < n; ++i) cells.push_back(AllocateTenuredCell(local.cx(), kind));
    Arena* arena = cells[0]->arena();
    ASSERT_EQ(cells[n - 1]->arena(), arena);
    for (size_t i : c.live) (void)MarkIfUnmarked(cells[i], MarkColor::Black);
    EXPECT_EQ(FinalizeArena(arena, kind), c.live.size());
    EXPECT_EQ(sLog.calls.size(), n - c.live.size());
    for (auto& [cell, count] : sLog.calls) EXPECT_EQ(count, 1);
    // The spans, read back from the arena.
    std::vector<std::pair<size_t, size_t>> spans;
    FreeCellSpan span = arena->span;
    const size_t first = FirstThingOffset(kind);
    while (!span.isEmpty()) {
      spans.push_back({(span.first - first) / size, (span.last - first) / size});
      span = *reinterpret_cast<FreeCellSpan*>(arena->address() + span.last);
    }
    EXPECT_EQ(spans, c.spans);
    // Dead cells read the sweep pattern past the span word some of them carry.
    for (size_t i = 0; i < n; ++i) {
      if (!IsFree(cells[i])) continue;
      for (size_t b = sizeof(FreeCellSpan); b < size; ++b) {
        ASSERT_EQ(ReadFreed(cells[i]->address() + b), kSweptCellPattern) << i;
      }
    }
    for (Cell* cell : cells) UnmarkCell(cell);
    // A wholly free arena keeps its single span and calls no finalizer.
    if (c.live.empty()) {
      sLog.reset();
      EXPECT_EQ(FinalizeArena(arena, kind), 0u);
      EXPECT_TRUE(sLog.calls.empty());
      EXPECT_EQ(arena->span.first, first);
      EXPECT_EQ(arena->span.last, kArenaSize - size);
    }
  }
}

// ---- Finalization in collections -----------------------------------------------------------------

// The cell kinds a collection finalizes, and which finalizer each kind gets (none for kinds
// whose cells own nothing).
TEST_F(GCSweeping, EachDeadCellIsFinalizedOnceByItsKindsFinalizer) {
  struct KindCase {
    AllocKind kind;
    bool finalized;
  };
  const KindCase kinds[] = {
      {AllocKind::Object0, true},        {AllocKind::Object4Background, true},
      {AllocKind::Object2Foreground, true}, {AllocKind::Shape, true},
      {AllocKind::NormalPropMap, true},  {AllocKind::DictPropMap, true},
      {AllocKind::String, true},         {AllocKind::ExternalString, true},
      {AllocKind::Symbol, false},        {AllocKind::BaseShape, false},
      {AllocKind::FatInlineString, false}, {AllocKind::Scope, false},
  };
  const size_t perKind = 300;  // more than one arena of every kind
  std::map<AllocKind, std::vector<Cell*>> cells;
  for (const KindCase& k : kinds) {
    for (size_t i = 0; i < perKind; ++i) {
      Cell* cell = AllocateTenuredCell(cx(), k.kind);
      ASSERT_NE(cell, nullptr);
      memset(cell, 0, ThingSize(k.kind));
      cells[k.kind].push_back(cell);
    }
  }
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::API);
  EXPECT_FALSE(JS::IsIncrementalGCInProgress(cx()));
  for (const KindCase& k : kinds) {
    EXPECT_EQ(sLog.byKind[k.kind], k.finalized ? int(perKind) : 0) << kAllocKindNames[size_t(k.kind)];
    for (Cell* cell : cells[k.kind]) {
      EXPECT_TRUE(IsFree(cell)) << kAllocKindNames[size_t(k.kind)];
    }
  }
  for (auto& [cell, count] : sLog.calls) EXPECT_EQ(count, 1);
}

bool AtomTablesSwept(JSRuntime*) { return true; }

TEST_F(GCSweeping, TheAtomsZoneIsSweptOnlyWhenItsTablesAre) {
  cx()->SetZone(heap.rt()->atomsZone);
  Cell* atom = AllocateTenuredCell(cx(), AllocKind::Atom);
  cx()->SetZone(heap.rt()->systemZone);
  ASSERT_NE(atom, nullptr);
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::API);
  EXPECT_FALSE(IsFree(atom)) << "no atom-table sweeper: the atom stays";
  EXPECT_EQ(sLog.calls.count(atom), 0u);
  CellSweepingHooks hooks = GetCellSweepingHooks();
  hooks.sweepAtomTables = AtomTablesSwept;
  halvane::AutoSeamOverride<CellSweepingHooks> tables(CellSweepingSeam(), hooks);
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::API);
  EXPECT_TRUE(IsFree(atom));
  EXPECT_EQ(sLog.calls.count(atom), 1u);
}

TEST_F(GCSweeping, LiveCellsSurviveAndFreedCellsAreReused) {
  // Live and dead objects alternate, so that every arena keeps live cells and free ones.
  std::set<Cell*> dead;
  TestObject* head = heap.newObject();
  TestObject* tail = head;
  for (size_t i = 1; i < 1000; ++i) {
    if (i % 2) dead.insert(C(heap.newObject()));
    TestObject* next = heap.newObject();
    TestHeap::Link(tail, 0, next);
    tail = next;
  }
  Rooted<Cell*> root(heap.rt(), RootKind::Object, C(head));
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::API);
  EXPECT_EQ(sLog.calls.size(), dead.size());
  for (Cell* cell : dead) EXPECT_EQ(sLog.calls.count(cell), 1u);
  // The chain is intact.
  size_t length = 0;
  for (TestObject* o = head; o; ++length) {
    ASSERT_EQ(o->cls, &test::kTestObjectClass);
    o = o->slots[0].IsObject() ? reinterpret_cast<TestObject*>(o->slots[0].ToObjectOrNull())
                                : nullptr;
  }
  EXPECT_EQ(length, 1000u);
  // The next allocations take the freed cells before any new arena.
  size_t reused = 0;
  for (size_t i = 0; i < dead.size(); ++i) reused += dead.count(C(heap.newObject()));
  EXPECT_EQ(reused, dead.size());
}

// A heap of test objects built from a seed: some rooted, links between them, the rest garbage.
struct HeapShape {
  const char* name;
  size_t objects;
  size_t roots;
  size_t linksPerObject;
  uint32_t seed;
};

// Which of the heap's objects are still allocated after a collection under aBudget, and how many
// finalizer calls it made.
std::pair<std::vector<bool>, size_t> CollectShape(const HeapShape& aShape, int64_t aWork,
                                                  size_t* aSweepSlices) {
  sLog.reset();
  TestHeap heap;
  heap.gc()->incrementalGCEnabled = true;
  std::vector<TestObject*> objects;
  for (size_t i = 0; i < aShape.objects; ++i) objects.push_back(heap.newObject());
  uint32_t state = aShape.seed;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % aShape.objects;
  };
  for (size_t i = 0; i < aShape.objects; ++i) {
    for (size_t l = 0; l < aShape.linksPerObject && l < TestObject::kMaxSlots; ++l) {
      TestHeap::Link(objects[i], l, objects[next()]);
    }
  }
  RootedGCVector<Cell> roots(heap.rt());
  for (size_t i = 0; i < aShape.roots; ++i) EXPECT_TRUE(roots->Append(C(objects[next()])));
  *aSweepSlices = 0;
  if (aWork < 0) {
    JS::NonIncrementalGC(heap.cx(), GCOptions::Normal, GCReason::API);
  } else {
    JS::StartIncrementalGC(heap.cx(), GCOptions::Normal, GCReason::API,
                           SliceBudget(WorkBudget(aWork)));
    while (JS::IsIncrementalGCInProgress(heap.cx())) {
      *aSweepSlices += heap.gc()->collectionState == State::Sweep;
      JS::IncrementalGCSlice(heap.cx(), GCReason::API, SliceBudget(WorkBudget(aWork)));
    }
  }
  std::vector<bool> allocated;
  for (TestObject* object : objects) allocated.push_back(!IsFree(C(object)));
  return {allocated, sLog.calls.size()};
}

TEST_F(GCSweepingHeaps, SweepingWithAWorkBudgetOfOneEqualsAnUnlimitedCollection) {
  const HeapShape shapes[] = {
      {"all garbage", 800, 0, 0, 1},
      {"all rooted", 300, 300, 0, 2},
      {"sparse graph", 2000, 5, 1, 3},
      {"dense graph", 1500, 20, 3, 4},
  };
  for (const HeapShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    size_t unlimitedSlices;
    size_t budgetedSlices;
    auto unlimited = CollectShape(shape, -1, &unlimitedSlices);
    auto budgeted = CollectShape(shape, 1, &budgetedSlices);
    EXPECT_EQ(unlimited.first, budgeted.first);
    EXPECT_EQ(unlimited.second, budgeted.second);
    // Every sweep action yielded: many slices ended while sweeping.
    EXPECT_GT(budgetedSlices, 3u);
  }
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(GCSweeping, AUseOfAFinalizedCellIsReported) {
  // A live neighbour keeps the arena, so that the freed cell is handed out again.
  Rooted<Cell*> live(heap.rt(), RootKind::Object, C(heap.newObject()));
  TestObject* dead = heap.newObject();
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::API);
  ASSERT_TRUE(IsFree(C(dead)));
  EXPECT_DEATH((void)*static_cast<volatile uint64_t*>(&dead->slotCount), "use-after-poison");
  // Handed out again, the cell is usable.
  TestObject* again = nullptr;
  for (int i = 0; i < 10000 && again != dead; ++i) again = heap.newObject();
  ASSERT_EQ(again, dead);
  EXPECT_EQ(again->slotCount, TestObject::kMaxSlots);
}
#endif

// ---- Background finalization --------------------------------------------------------------------

class GCBackgroundSweeping : public GCSweeping {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(CreateHelperThreadsStateFor(2));
    ASSERT_TRUE(EnsureHelperThreadsReady());
  }
  static void TearDownTestSuite() { DiscardHelperThreadsState(); }
};

TEST_F(GCBackgroundSweeping, BackgroundKindsAreFinalizedOnAHelperThreadAwayFromTheMainThread) {
  std::vector<Cell*> strings;
  std::vector<Cell*> objects;
  for (size_t i = 0; i < 400; ++i) {
    strings.push_back(AllocateTenuredCell(cx(), AllocKind::String));
    objects.push_back(AllocateTenuredCell(cx(), AllocKind::Object4));
  }
  std::set<Arena*> swept;
  for (Cell* cell : strings) swept.insert(cell->arena());
  heap.markAll();
  {
    std::unique_lock<std::mutex> guard(sLog.lock);
    sLog.holdStrings = true;
    sLog.stringStarted = false;
  }
  SliceBudget unlimited = SliceBudget::Unlimited();
  ASSERT_TRUE(SweepCollectedZones(gc(), unlimited));
  // The foreground kind is done on this thread before the helper starts.
  size_t objectCalls = 0;
  {
    std::unique_lock<std::mutex> guard(sLog.lock);
    for (Cell* cell : objects) objectCalls += sLog.calls.count(cell);
    ASSERT_TRUE(sLog.changed.wait_for(guard, std::chrono::seconds(60),
                                      [] { return sLog.stringStarted; }));
  }
  EXPECT_EQ(objectCalls, objects.size());
  // While the helper holds the strings, allocation of their kind takes fresh arenas.
  for (size_t i = 0; i < 400; ++i) {
    Cell* fresh = AllocateTenuredCell(cx(), AllocKind::String);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(swept.count(fresh->arena()), 0u);
  }
  {
    std::unique_lock<std::mutex> guard(sLog.lock);
    sLog.holdStrings = false;
    sLog.changed.notify_all();
  }
  WaitBackgroundSweepEnd(gc());
  gc()->marker->finishCollection();
  for (Cell* cell : strings) EXPECT_EQ(sLog.calls.count(cell), 1u);
  EXPECT_EQ(sLog.threads.size(), 2u) << "the main thread and one helper";
  // Their arenas were all dead and went back to the chunk.
  for (Cell* cell : strings) EXPECT_TRUE(IsFree(cell));
}

// ---- Sweep groups -------------------------------------------------------------------------------

struct GroupCase {
  const char* name;
  // Edges between the four extra zones, as {from, to}; 4 stands for the atoms zone.
  std::vector<std::pair<int, int>> edges;
  bool collectAtoms;
  bool oneGroup;
  // The groups in sweeping order, zones sorted inside each.
  std::vector<std::vector<int>> groups;
};

std::vector<std::pair<int, int>> sEdges;
std::vector<ZoneHeap*> sZones;

bool TableEdges(GCRuntime*, ZoneHeap* aZone) {
  for (auto [from, to] : sEdges) {
    if (sZones[size_t(from)] == aZone && !AddSweepGroupEdge(aZone, sZones[size_t(to)])) {
      return false;
    }
  }
  return true;
}

TEST_F(GCSweeping, ZonesThatReachEachOtherShareAGroupAndGroupsComeInEdgeOrder) {
  const GroupCase cases[] = {
      {"no edges", {}, false, false, {{0}, {1}, {2}, {3}}},
      {"a cycle", {{0, 1}, {1, 0}}, false, false, {{0, 1}, {2}, {3}}},
      {"a chain", {{2, 1}, {1, 0}}, false, false, {{2}, {1}, {0}, {3}}},
      {"a cycle with a zone before it", {{0, 1}, {1, 2}, {2, 0}, {3, 0}}, false, false,
       {{3}, {0, 1, 2}}},
      {"two cycles joined", {{0, 1}, {1, 0}, {2, 3}, {3, 2}, {1, 2}}, false, false,
       {{0, 1}, {2, 3}}},
      {"atoms last", {}, true, false, {{0}, {1}, {2}, {3}, {4}}},
      {"symbol edge pulls a zone after atoms", {{4, 2}}, true, false,
       {{0}, {1}, {3}, {2, 4}}},
      {"one group when not incremental", {{2, 1}}, false, true, {{0, 1, 2, 3}}},
  };
  std::vector<std::unique_ptr<JS::Zone>> zones;
  sZones.clear();
  for (int i = 0; i < 4; ++i) {
    zones.push_back(std::make_unique<JS::Zone>(JS::ZoneKind::System));
    sZones.push_back(NewZoneHeap(heap.rt(), zones.back().get()));
    ASSERT_NE(sZones.back(), nullptr);
  }
  sZones.push_back(heap.rt()->atomsZone->gcHeap);
  halvane::AutoSeamOverride<SweepGroupEdgeHooks> edges(SweepGroupEdgeSeam(),
                                                       {.addZoneEdges = TableEdges});
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    sEdges = c.edges;
    for (int i = 0; i < 5; ++i) {
      bool collected = i < 4 || c.collectAtoms;
      sZones[size_t(i)]->setState(collected ? GCState::MarkBlackOnly : GCState::NoGC);
    }
    FormSweepGroups(gc(), c.oneGroup);
    std::vector<std::vector<int>> groups;
    for (ZoneHeap* group = gc()->sweepGroupList; group; group = NextSweepGroup(group)) {
      std::vector<int> members;
      for (ZoneHeap* zone = group; zone; zone = NextZoneOfGroup(zone, group)) {
        auto it = std::find(sZones.begin(), sZones.end(), zone);
        ASSERT_NE(it, sZones.end());
        members.push_back(int(it - sZones.begin()));
      }
      std::sort(members.begin(), members.end());
      groups.push_back(members);
    }
    EXPECT_EQ(groups, c.groups);
    EXPECT_EQ(gc()->sweepGroupNumber, 1u);
    for (ZoneHeap* zone : sZones) EXPECT_TRUE(zone->sweepEdges.Empty());
  }
  for (ZoneHeap* zone : sZones) zone->setState(GCState::NoGC);
  for (int i = 0; i < 4; ++i) DestroyZoneHeap(sZones[size_t(i)]);
}

TEST_F(GCSweeping, GroupsAreSweptInOrderEachAfterItsMarking) {
  // Zone 1 points into zone 0: zone 1's group is swept first, and zone 0 is still sweeping
  // while it is.
  auto other = std::make_unique<JS::Zone>(JS::ZoneKind::System);
  ZoneHeap* otherHeap = NewZoneHeap(heap.rt(), other.get());
  ASSERT_NE(otherHeap, nullptr);
  sZones = {heap.zone(), otherHeap};
  sEdges = {{1, 0}};
  halvane::AutoSeamOverride<SweepGroupEdgeHooks> edges(SweepGroupEdgeSeam(),
                                                       {.addZoneEdges = TableEdges});
  cx()->SetZone(other.get());
  Cell* inOther = C(heap.newObject());
  cx()->SetZone(heap.rt()->systemZone);
  Cell* inSystem = C(heap.newObject());
  gc()->incrementalGCEnabled = true;
  JS::StartIncrementalGC(cx(), GCOptions::Normal, GCReason::API, SliceBudget(WorkBudget(1)));
  std::vector<std::pair<GCState, GCState>> seen;  // {other, system} while sweeping
  while (JS::IsIncrementalGCInProgress(cx())) {
    if (gc()->collectionState == State::Sweep) {
      seen.push_back({otherHeap->state, heap.zone()->state});
    }
    JS::IncrementalGCSlice(cx(), GCReason::API, SliceBudget(WorkBudget(1)));
  }
  ASSERT_FALSE(seen.empty());
  // Marking was complete for both before any sweeping; the other zone finished first.
  auto otherDoneFirst = std::find(seen.begin(), seen.end(),
                                  std::make_pair(GCState::Finished, GCState::Sweep));
  EXPECT_NE(otherDoneFirst, seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), std::make_pair(GCState::Sweep, GCState::Finished)),
            seen.end());
  EXPECT_TRUE(IsFree(inOther));
  EXPECT_TRUE(IsFree(inSystem));
  DestroyZoneHeap(otherHeap);
}

TEST_F(GCSweeping, AResetWhileSweepingFinishesTheRemainingGroupsUnswept) {
  auto other = std::make_unique<JS::Zone>(JS::ZoneKind::System);
  ZoneHeap* otherHeap = NewZoneHeap(heap.rt(), other.get());
  ASSERT_NE(otherHeap, nullptr);
  sZones = {heap.zone(), otherHeap};
  sEdges = {{1, 0}};
  halvane::AutoSeamOverride<SweepGroupEdgeHooks> edges(SweepGroupEdgeSeam(),
                                                       {.addZoneEdges = TableEdges});
  cx()->SetZone(other.get());
  Cell* inOther = C(heap.newObject());
  cx()->SetZone(heap.rt()->systemZone);
  Cell* inSystem = C(heap.newObject());
  gc()->incrementalGCEnabled = true;
  JS::StartIncrementalGC(cx(), GCOptions::Normal, GCReason::API, SliceBudget(WorkBudget(1)));
  while (JS::IsIncrementalGCInProgress(cx()) && gc()->collectionState != State::Sweep) {
    JS::IncrementalGCSlice(cx(), GCReason::API, SliceBudget(WorkBudget(1)));
  }
  ASSERT_EQ(gc()->collectionState, State::Sweep);
  ASSERT_EQ(gc()->sweepGroupNumber, 1u);
  JS::AbortIncrementalGC(cx());
  EXPECT_FALSE(JS::IsIncrementalGCInProgress(cx()));
  // The first group (the other zone) was swept; the system zone's dead cell waits.
  EXPECT_TRUE(IsFree(inOther));
  EXPECT_FALSE(IsFree(inSystem));
  EXPECT_EQ(heap.zone()->state, GCState::NoGC);
  // The next collection sweeps it.
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::API);
  EXPECT_TRUE(IsFree(inSystem));
  DestroyZoneHeap(otherHeap);
}

// The hooks see every group prepared, started and ended, and weak pointers to dead cells clear.
struct HookLog {
  std::vector<uint32_t> statuses;
  Cell* weak = nullptr;
  Cell* weakLive = nullptr;
};
void RecordFinalize(JSContext*, uint32_t aStatus, void* aData) {
  static_cast<HookLog*>(aData)->statuses.push_back(aStatus);
}
void SweepWeakPointers(Tracer*, void* aData) {
  auto* log = static_cast<HookLog*>(aData);
  (void)TraceWeakEdge(&log->weak);      // false: cleared
  (void)TraceWeakEdge(&log->weakLive);  // true: kept
}

TEST_F(GCSweeping, FinalizeAndWeakPointerHooksRunForEachGroup) {
  HookLog log;
  Rooted<Cell*> live(heap.rt(), RootKind::Object, C(heap.newObject()));
  log.weak = C(heap.newObject());
  log.weakLive = live.get();
  ASSERT_TRUE(gc()->addFinalizeHook(RecordFinalize, &log));
  ASSERT_TRUE(gc()->addZoneWeakPointerHook(SweepWeakPointers, &log));
  // An incremental collection forms groups: the system zone's and the atoms zone's.
  gc()->incrementalGCEnabled = true;
  JS::StartIncrementalGC(cx(), GCOptions::Normal, GCReason::API, SliceBudget(WorkBudget(1)));
  while (JS::IsIncrementalGCInProgress(cx())) {
    JS::IncrementalGCSlice(cx(), GCReason::API, SliceBudget(WorkBudget(1)));
  }
  EXPECT_EQ(log.statuses, (std::vector<uint32_t>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(log.weak, nullptr);
  EXPECT_EQ(log.weakLive, live.get());
  gc()->removeFinalizeHook(RecordFinalize);
  gc()->removeZoneWeakPointerHook(SweepWeakPointers);
  log.statuses.clear();
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::API);
  EXPECT_TRUE(log.statuses.empty());
}

// ---- Weak caches --------------------------------------------------------------------------------

using CellSet = EngineHashSet<Cell*>;

TEST_F(GCSweeping, WeakCachesLoseDeadEntries) {
  WeakCache<CellSet> cache(heap.zone());
  WeakCache<CellSet> empty(heap.zone());
  TestObject* live = heap.newObject();
  Rooted<Cell*> root(heap.rt(), RootKind::Object, C(live));
  std::vector<Cell*> dead;
  ASSERT_TRUE(cache.table.Put(C(live)));
  for (int i = 0; i < 50; ++i) {
    dead.push_back(C(heap.newObject()));
    ASSERT_TRUE(cache.table.Put(dead.back()));
  }
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::API);
  EXPECT_EQ(cache.table.Count(), 1u);
  EXPECT_TRUE(cache.lookup(C(live)));
  EXPECT_FALSE(cache.needsIncrementalBarrier());
  EXPECT_TRUE(empty.empty());
}

TEST_F(GCSweeping, LookupsDuringIncrementalSweepingNeverReturnDeadEntries) {
  // Several caches: with a work budget of one, slices end between them.
  std::vector<std::unique_ptr<WeakCache<CellSet>>> caches;
  for (int i = 0; i < 4; ++i) caches.push_back(std::make_unique<WeakCache<CellSet>>(heap.zone()));
  RootedGCVector<Cell> roots(heap.rt());
  std::set<Cell*> dead;
  std::vector<Cell*> keys;
  for (int i = 0; i < 200; ++i) {
    Cell* cell = C(heap.newObject());
    keys.push_back(cell);
    if (i % 3 == 0) {
      ASSERT_TRUE(roots->Append(cell));
    } else {
      dead.insert(cell);
    }
    ASSERT_TRUE(caches[size_t(i) % caches.size()]->table.Put(cell));
  }
  gc()->incrementalGCEnabled = true;
  JS::StartIncrementalGC(cx(), GCOptions::Normal, GCReason::API, SliceBudget(WorkBudget(1)));
  size_t barrieredLookups = 0;
  while (JS::IsIncrementalGCInProgress(cx())) {
    if (gc()->collectionState == State::Sweep) {
      for (auto& cache : caches) {
        barrieredLookups += cache->needsIncrementalBarrier();
        for (Cell* key : keys) {
          if (cache->lookup(key)) {
            EXPECT_EQ(dead.count(key), 0u);
          }
        }
      }
    }
    JS::IncrementalGCSlice(cx(), GCReason::API, SliceBudget(WorkBudget(1)));
  }
  EXPECT_GT(barrieredLookups, 0u) << "some lookups ran before their cache was swept";
  size_t remaining = 0;
  for (auto& cache : caches) remaining += cache->table.Count();
  EXPECT_EQ(remaining, roots->Length());
}

TEST_F(GCSweeping, HeapWalksBetweenSweepSlicesSeeEveryLiveCell) {
  // Live and dead objects over many arenas: with a work budget of one, slices end while arenas
  // wait to be finalized, sit in the sorted list being built, or are set aside empty.
  RootedGCVector<Cell> roots(heap.rt());
  std::set<Cell*> live;
  const size_t count = 6 * ThingsPerArena(TestObject::kKind);
  for (size_t i = 0; i < count; ++i) {
    Cell* cell = C(heap.newObject());
    // Whole arenas of garbage, and arenas with a few survivors.
    if (i % ThingsPerArena(TestObject::kKind) < 3 && (i / ThingsPerArena(TestObject::kKind)) % 2) {
      ASSERT_TRUE(roots->Append(cell));
      live.insert(cell);
    }
  }
  struct Walk {
    std::set<Cell*> cells;
  };
  auto walk = [&] {
    Walk w;
    IterateHeapForZone(
        heap.zone()->zone, &w, [](JSRuntime*, void*, JS::Zone*) {}, nullptr,
        [](JSRuntime*, void*, Arena*, JS::TraceKind, size_t) {},
        [](JSRuntime*, void* aData, JS::GCCellPtr aCell, size_t) {
          static_cast<Walk*>(aData)->cells.insert(aCell.asCell());
        });
    return w;
  };
  gc()->incrementalGCEnabled = true;
  JS::StartIncrementalGC(cx(), GCOptions::Normal, GCReason::API, SliceBudget(WorkBudget(1)));
  size_t sweepWalks = 0;
  while (JS::IsIncrementalGCInProgress(cx())) {
    if (gc()->collectionState == State::Sweep) {
      ++sweepWalks;
      Walk w = walk();
      for (Cell* cell : live) EXPECT_EQ(w.cells.count(cell), 1u) << "slice walk " << sweepWalks;
    }
    JS::IncrementalGCSlice(cx(), GCReason::API, SliceBudget(WorkBudget(1)));
  }
  EXPECT_GT(sweepWalks, 3u);
  Walk after = walk();
  for (Cell* cell : live) EXPECT_EQ(after.cells.count(cell), 1u);
}

// A weak cache that notes the threads that sweep it; the first sweep waits (with a generous
// deadline) until another thread sweeps a cache too, so that the test sees the workers overlap.
struct SweepThreads {
  std::mutex lock;
  std::condition_variable changed;
  std::set<std::thread::id> threads;
  bool firstTaken = false;
};

class ThreadNotingCache : public WeakCache<CellSet> {
 public:
  ThreadNotingCache(ZoneHeap* aZone, SweepThreads* aThreads)
      : WeakCache<CellSet>(aZone), mThreads(aThreads) {}
  size_t traceWeak(Tracer* aTrc, bool aNeedsLock) override {
    std::unique_lock<std::mutex> guard(mThreads->lock);
    mThreads->threads.insert(std::this_thread::get_id());
    mThreads->changed.notify_all();
    if (!mThreads->firstTaken) {
      mThreads->firstTaken = true;
      mThreads->changed.wait_for(guard, std::chrono::seconds(60),
                                 [&] { return mThreads->threads.size() > 1; });
    }
    guard.unlock();
    return WeakCache<CellSet>::traceWeak(aTrc, aNeedsLock);
  }

 private:
  SweepThreads* mThreads;
};

TEST_F(GCBackgroundSweeping, AGroupsWeakCachesAreSweptByWorkersOnSeveralThreads) {
  ASSERT_GT(gc()->parallelWorkerCount(), 1u);
  SweepThreads threads;
  std::vector<std::unique_ptr<ThreadNotingCache>> caches;
  for (int i = 0; i < 16; ++i) {
    caches.push_back(std::make_unique<ThreadNotingCache>(heap.zone(), &threads));
  }
  RootedGCVector<Cell> roots(heap.rt());
  std::vector<std::pair<Cell*, size_t>> live;
  for (int i = 0; i < 320; ++i) {
    Cell* cell = C(heap.newObject());
    if (i % 4 == 0) {
      ASSERT_TRUE(roots->Append(cell));
      live.emplace_back(cell, size_t(i) % caches.size());
    }
    ASSERT_TRUE(caches[size_t(i) % caches.size()]->table.Put(cell));
  }
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::API);
  EXPECT_GT(threads.threads.size(), 1u);
  size_t remaining = 0;
  for (auto& cache : caches) {
    remaining += cache->table.Count();
    EXPECT_FALSE(cache->needsIncrementalBarrier());
  }
  EXPECT_EQ(remaining, roots->Length());
  for (auto [cell, index] : live) EXPECT_TRUE(caches[index]->lookup(cell));
}

// ---- Giving memory back -------------------------------------------------------------------------

TEST_F(GCSweeping, AShrinkingCollectionReleasesFreeMemoryAndTakenArenasReadZero) {
  if (!PageDecommitEnabled()) {
    GTEST_SKIP() << "pages are not 4 KiB here";
  }
  gc()->minEmptyChunkCount = 1;
  // Three chunks' worth of objects of which only the first lives: its chunk stays with the zone,
  // the other two become empty.
  Rooted<Cell*> root(heap.rt(), RootKind::Object, C(heap.newObject()));
  const size_t count = 3 * kArenasPerChunk * ThingsPerArena(TestObject::kKind);
  for (size_t i = 0; i < count; ++i) ASSERT_NE(heap.newObject(), nullptr);
  uint32_t mappedBefore = gc()->mappedChunkCount.load();
  ASSERT_GE(mappedBefore, 3u);
  JS::NonIncrementalGC(cx(), GCOptions::Shrink, GCReason::API);
  EXPECT_LE(gc()->emptyChunkCount(), 1u);
  EXPECT_LT(gc()->mappedChunkCount.load(), mappedBefore);
  struct Totals {
    size_t committedFree = 0;
    size_t decommitted = 0;
    size_t queried = 0;
  } totals;
  IterateChunks(heap.rt(), &totals, [](JSRuntime*, void* aData, Chunk* aChunk) {
    auto* t = static_cast<Totals*>(aData);
    t->committedFree += aChunk->header.freeCommittedArenas;
    for (size_t i = 0; i < kArenasPerChunk; ++i) {
      if (!(aChunk->discardedBits[i / 32] & (uint32_t(1) << (i % 32)))) continue;
      ++t->decommitted;
      // A decommitted page is reserved only.
      MEMORY_BASIC_INFORMATION info;
      if (VirtualQuery(aChunk->arena(i), &info, sizeof(info)) == sizeof(info) &&
          info.State == DWORD(MEM_RESERVE)) {
        ++t->queried;
      }
    }
  });
  EXPECT_EQ(totals.committedFree, 0u);
  EXPECT_GE(totals.decommitted, kArenasPerChunk - 1);
  EXPECT_EQ(totals.queried, totals.decommitted);
  // The kept empty chunk is decommitted too.
  ASSERT_NE(gc()->emptyChunks, nullptr);
  EXPECT_EQ(gc()->emptyChunks->header.freeCommittedArenas, 0u);
  // A cell of a recommitted arena reads zero, not the pattern of a freed arena.
  Cell* cell = AllocateTenuredCell(cx(), AllocKind::Object8);
  ASSERT_NE(cell, nullptr);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(cell);
  for (size_t b = 0; b < ThingSize(AllocKind::Object8); ++b) ASSERT_EQ(bytes[b], 0) << b;
}

}  // namespace
}  // namespace js::gc

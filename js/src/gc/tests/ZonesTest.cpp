// Zones, compartments and realms: where a new realm goes, the zones collections destroy, and the
// runtime's construction, shutdown order and teardown.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/HeapIteration.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/ZoneLists.h"
#include "js/src/gc/tests/TestCells.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/ScriptSource.h"

namespace js::gc {
namespace {

using JS::GCOptions;
using JS::GCReason;
using Specifier = RealmCreationOptions::CompartmentSpecifier;
using test::TestHeap;
using test::TestObject;

RealmCreationOptions InNewZone() {
  RealmCreationOptions options;
  // Default options put a realm in the system zone, as the first test shows. With this specifier
  // each realm gets a zone of its own, which a collection can then destroy.
  options.compartmentSpecifier = Specifier::NewCompartmentAndZone;
  return options;
}

void FullGC(JSContext* aCx, GCOptions aOptions = GCOptions::Normal) {
  // Selects every zone before the collection starts. Tests that count zones afterwards depend on
  // this, since a zone that takes no part is not destroyed.
  JS::PrepareForFullGC(aCx);
  JS::NonIncrementalGC(aCx, aOptions, GCReason::API);
}

std::vector<JS::Zone*> ZonesSeenByHeapWalk(JSRuntime* aRuntime) {
  std::vector<JS::Zone*> zones;
  // The callback has no captures and reaches the vector through the data pointer. The other
  // callbacks are null, so the walk reports zones alone, in its own visiting order.
  IterateHeap(
      aRuntime, &zones,
      [](JSRuntime*, void* aData, JS::Zone* aZone) {
        static_cast<std::vector<JS::Zone*>*>(aData)->push_back(aZone);
      },
      nullptr, nullptr, nullptr);
  return zones;
}

// A global because the callback gets no data argument. The zones in it are gone by the time a test
// looks, so the pointers may be compared but not followed.
std::vector<JS::Zone*> sDestroyedZones;
void RecordDestroyedZone(JSRuntime*, JS::Zone* aZone) { sDestroyedZones.push_back(aZone); }

// ---- Where a realm goes -------------------------------------------------------------------------

TEST(GCZones, TheSpecifierChoosesTheZoneAndCompartment) {
  TestHeap heap;
  JSRuntime* rt = heap.rt();
  static const int kTrusted = 0;
  rt->trustedPrincipals = &kTrusted;
  // With default options both realms land in the system zone, but each gets its own compartment.
  RealmCreationOptions system;
  Realm* first = CreateRealm(heap.cx(), nullptr, system);
  Realm* second = CreateRealm(heap.cx(), nullptr, system);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->zone, rt->systemZone);
  EXPECT_EQ(second->zone, rt->systemZone);
  EXPECT_NE(first->compartment, second->compartment);

  Realm* ordinary = CreateRealm(heap.cx(), nullptr, InNewZone());
  // Same options as the line before; the principals alone decide the kind of the new zone. A
  // trusted realm gets a system zone, though not the runtime's own one.
  Realm* trusted = CreateRealm(heap.cx(), &kTrusted, InNewZone());
  ASSERT_TRUE(ordinary && trusted);
  EXPECT_EQ(ordinary->zone->Kind(), JS::ZoneKind::Ordinary);
  EXPECT_EQ(trusted->zone->Kind(), JS::ZoneKind::System);
  EXPECT_NE(trusted->zone, rt->systemZone);
  EXPECT_TRUE(trusted->isSystem);

  RealmCreationOptions sameZone;
  // The specifier and the pointer work as a pair: the specifier says which of the existing objects
  // to use, and the matching field has to name it.
  sameZone.compartmentSpecifier = Specifier::NewCompartmentInExistingZone;
  sameZone.existingZone = ordinary->zone;
  Realm* neighbour = CreateRealm(heap.cx(), nullptr, sameZone);
  RealmCreationOptions sameCompartment;
  sameCompartment.compartmentSpecifier = Specifier::ExistingCompartment;
  sameCompartment.existingCompartment = ordinary->compartment;
  Realm* sibling = CreateRealm(heap.cx(), nullptr, sameCompartment);
  // Without the zone or compartment the specifier names, a new zone is made.
  RealmCreationOptions noZone;
  noZone.compartmentSpecifier = Specifier::NewCompartmentInExistingZone;
  Realm* alone = CreateRealm(heap.cx(), nullptr, noZone);
  ASSERT_TRUE(neighbour && sibling && alone);
  EXPECT_EQ(neighbour->zone, ordinary->zone);
  EXPECT_NE(neighbour->compartment, ordinary->compartment);
  EXPECT_EQ(sibling->compartment, ordinary->compartment);
  // The neighbour added a second compartment to this zone. The sibling joined the first one and so
  // does not count.
  EXPECT_EQ(ordinary->zone->compartmentCount, 2u);
  EXPECT_NE(alone->zone, ordinary->zone);
  EXPECT_EQ(heap.gc()->zones.Length(), 5u);  // atoms, system, ordinary, trusted, alone

  // Destroying the realms does not remove their zones. That is left to the full collection below,
  // which takes the count from 5 to 2: the atoms and system zones stay even without realms.
  for (Realm* realm : {first, second, ordinary, trusted, neighbour, sibling, alone}) {
    DestroyRealm(heap.cx(), realm);
  }
  FullGC(heap.cx());
  EXPECT_EQ(heap.gc()->zones.Length(), 2u);
  rt->trustedPrincipals = nullptr;
}

TEST(GCZonesDeathTest, ATrustedRealmCannotJoinAnUntrustedCompartment) {
  // The whole setup is inside the statement, so it happens in the child process that dies. The
  // compartment was made for a realm without principals, and the mismatch with the trusted one
  // must stop the program before the realm is added.
  EXPECT_DEATH(
      {
        TestHeap heap;
        static const int kTrusted = 0;
        heap.rt()->trustedPrincipals = &kTrusted;
        Realm* content = CreateRealm(heap.cx(), nullptr, InNewZone());
        RealmCreationOptions join;
        join.existingCompartment = content->compartment;
        (void)CreateRealm(heap.cx(), &kTrusted, join);
      },
      "HLV_RELEASE_ASSERT\\(realm->isSystem\\(\\) == IsSystemCompartment\\(comp\\)\\)");
}

TEST(GCZones, AFailedZoneListGrowthLeavesNothingBehind) {
  TestHeap heap;
  JSRuntime* rt = heap.rt();
  auto saved = rt->newZoneHeap;
  // Stands in for a failed allocation while the zone is being set up. The old function is saved
  // and put back, because later zones need it.
  rt->newZoneHeap = [](JSRuntime*, JS::Zone*) { return false; };
  // The head of the compartment list is remembered, so that a compartment linked in before the
  // failure would show as a changed head.
  Compartment* compartments = rt->compartments;
  rt->hadOutOfMemory.store(0);
  EXPECT_EQ(CreateRealm(heap.cx(), nullptr, InNewZone()), nullptr);
  // Exactly one report: the caller gets null, and the failure is neither lost nor counted twice on
  // its way out.
  EXPECT_EQ(rt->hadOutOfMemory.load(), 1u);
  rt->newZoneHeap = saved;
  EXPECT_EQ(heap.gc()->zones.Length(), 2u);
  EXPECT_EQ(rt->compartments, compartments);
}

// ---- Zone lists and edge selection --------------------------------------------------------------

TEST(GCZoneLists, ZonesMoveBetweenListsThroughTheirOwnLink) {
  TestHeap heap;
  // Owns the zones, while the vector below holds their heaps as raw pointers. The heaps are
  // destroyed by hand at the end of the test.
  std::vector<std::unique_ptr<JS::Zone>> owners;
  std::vector<ZoneHeap*> zones;
  for (int i = 0; i < 4; ++i) {
    owners.push_back(std::make_unique<JS::Zone>(JS::ZoneKind::Ordinary));
    zones.push_back(NewZoneHeap(heap.rt(), owners.back().get()));
    ASSERT_NE(zones.back(), nullptr);
    EXPECT_FALSE(zones.back()->isOnList());
  }
  // Walks a list from its front through the link inside each zone. As a zone has just one such
  // link, it can be on one list at a time.
  auto order = [](const ZoneList& aList) {
    std::vector<ZoneHeap*> seen;
    for (ZoneHeap* z = aList.front(); z; z = ZoneList::next(z)) seen.push_back(z);
    return seen;
  };
  ZoneList first;
  ZoneList second;
  // Both ends are used out of order: appending 1 and then prepending 0 gives 0, 1, and prepending
  // 3 and then 2 gives 2, 3. Joining them yields the order of the vector.
  first.append(zones[1]);
  first.prepend(zones[0]);
  second.prepend(zones[3]);
  second.prepend(zones[2]);
  first.appendList(second);
  EXPECT_TRUE(second.isEmpty());
  EXPECT_EQ(order(first), zones);
  // Removal also resets the zone's own link, without which adding it to the second list would trip
  // the assertion tested below.
  EXPECT_EQ(first.removeFront(), zones[0]);
  EXPECT_FALSE(zones[0]->isOnList());
  second.append(zones[0]);
  EXPECT_EQ(order(second), std::vector<ZoneHeap*>{zones[0]});
  // The lists are emptied before the heaps are destroyed, since they link the heaps themselves and
  // would otherwise point at freed memory.
  second.clear();
  first.clear();
  for (ZoneHeap* zone : zones) {
    EXPECT_FALSE(zone->isOnList());
    DestroyZoneHeap(zone);
  }
}

TEST(GCZoneListsDeathTest, AZoneOnAListCannotBeAddedAgain) {
  // The second call uses the same list, but the check looks at the zone's link and not at the
  // list, and it applies to prepend as well as append.
  EXPECT_DEATH(
      {
        TestHeap heap;
        ZoneList list;
        list.append(heap.zone());
        list.prepend(heap.zone());
      },
      "HLV_RELEASE_ASSERT\\(!zone->isOnList\\(\\)\\)");
}

TEST(GCEdgeSelector, EdgesAreChosenByTheColourOfTheirTarget) {
  TestHeap heap;
  Cell* unmarked = reinterpret_cast<Cell*>(heap.newObject());
  Cell* black = reinterpret_cast<Cell*>(heap.newObject());
  Cell* gray = reinterpret_cast<Cell*>(heap.newObject());
  // The result is true when the call itself did the marking, so these assertions also show that
  // both cells started unmarked.
  ASSERT_TRUE(MarkIfUnmarked(black, MarkColor::Black));
  ASSERT_TRUE(MarkIfUnmarked(gray, MarkColor::Gray));
  struct Case {
    EdgeSelector selector;
    bool unmarked, black, gray;
  };
  // The unmarked cell tells NonGray from Black: the first accepts it, the second wants a black
  // mark. Gray likewise rejects a cell without a mark.
  const Case cases[] = {
      {EdgeSelector::All, true, true, true},
      {EdgeSelector::NonGray, true, true, false},
      {EdgeSelector::Gray, false, false, true},
      {EdgeSelector::Black, false, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EdgeSelectorTest(unmarked, c.selector), c.unmarked) << int(c.selector);
    EXPECT_EQ(EdgeSelectorTest(black, c.selector), c.black) << int(c.selector);
    EXPECT_EQ(EdgeSelectorTest(gray, c.selector), c.gray) << int(c.selector);
  }
}

TEST(GCEdgeSelectorDeathTest, AnUnknownSelectorStops) {
  // The value 4 matches none of the selectors in the table above. It must stop the program instead
  // of quietly choosing or dropping the edge.
  EXPECT_DEATH(
      {
        TestHeap heap;
        (void)EdgeSelectorTest(reinterpret_cast<Cell*>(heap.newObject()), EdgeSelector(4));
      },
      "HLV_CRASH\\(Unexpected EdgeSelector value\\)");
}

// ---- Zones destroyed by collections -------------------------------------------------------------

TEST(GCZones, CreatingAndDestroyingRealmsInALoopLeavesNoZoneBehind) {
  TestHeap heap;
  JSRuntime* rt = heap.rt();
  sDestroyedZones.clear();
  rt->zoneDestroyedCallback = RecordDestroyedZone;
  for (int round = 0; round < 40; ++round) {
    Realm* realm = CreateRealm(heap.cx(), nullptr, InNewZone());
    ASSERT_NE(realm, nullptr);
    JS::Zone* zone = realm->zone;
    {
      // Entering the realm moves the context to its zone, so the cells below are allocated there.
      // Leaving the block restores the system zone, which is checked next.
      AutoRealm enter(heap.cx(), realm);
      ASSERT_EQ(heap.cx()->Zone(), zone);
      TestObject* previous = nullptr;
      for (int i = 0; i < 300; ++i) {
        TestObject* object = heap.newObject();
        ASSERT_EQ(reinterpret_cast<Cell*>(object)->zone(), zone);
        // Links the 300 objects into one chain. Nothing roots its newest end, so the whole chain
        // is garbage once the block is left.
        if (previous) TestHeap::Link(object, 0, previous);
        previous = object;
      }
    }
    EXPECT_EQ(heap.cx()->Zone(), rt->systemZone);
    // Has to come before the collection: a zone that still holds a realm is kept even when its
    // cells are dead.
    DestroyRealm(heap.cx(), realm);
    // Every round alternates the options: shrinking collections compact before they finish.
    FullGC(heap.cx(), round % 2 ? GCOptions::Shrink : GCOptions::Normal);
    // Round 0 must leave one destroyed zone, round 1 two, and so on. A zone that outlives its own
    // round's collection is caught at once instead of being made up for later.
    ASSERT_EQ(sDestroyedZones.size(), size_t(round + 1));
    EXPECT_EQ(sDestroyedZones.back(), zone);
    std::vector<JS::Zone*> seen = ZonesSeenByHeapWalk(rt);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], rt->atomsZone);
    EXPECT_EQ(seen[1], rt->systemZone);
  }
  EXPECT_EQ(rt->destroyedZoneCount, 40u);
  // A walk that forgot to count itself out would leave this above zero and hold back the
  // destruction of zones from then on.
  EXPECT_EQ(heap.gc()->activeZoneIterations.load(), 0u);
  rt->zoneDestroyedCallback = nullptr;
}

TEST(GCZones, AZoneStaysWhileItHoldsARealmOrALiveCell) {
  TestHeap heap;
  JSRuntime* rt = heap.rt();
  Realm* realm = CreateRealm(heap.cx(), nullptr, InNewZone());
  ASSERT_NE(realm, nullptr);
  JS::Zone* zone = realm->zone;
  TestObject* kept;
  {
    AutoRealm enter(heap.cx(), realm);
    kept = heap.newObject();
    (void)heap.newObject();
  }
  // An empty realm keeps its zone: the compartment is still there.
  {
    Rooted<Cell*> root(rt, RootKind::Object, reinterpret_cast<Cell*>(kept));
    FullGC(heap.cx());
    // Three zones: atoms, system and the new one, which is kept here by its realm as well as by
    // the rooted cell.
    EXPECT_EQ(heap.gc()->zones.Length(), 3u);
    DestroyRealm(heap.cx(), realm);
    // No realm, but a cell reached from a root.
    FullGC(heap.cx());
    // The realm is gone now, so the rooted cell alone keeps the zone.
    EXPECT_EQ(heap.gc()->zones.Length(), 3u);
    // Reads through the saved pointer to check that the zone and its heap still refer to each
    // other, not merely that the count is right.
    EXPECT_EQ(zone->gcHeap->zone, zone);
  }
  // The root ended with the block above, so neither a realm nor a live cell is left and the zone
  // goes.
  FullGC(heap.cx());
  EXPECT_EQ(heap.gc()->zones.Length(), 2u);
}

TEST(GCZones, NoZoneIsDestroyedDuringAWalkOverTheZones) {
  TestHeap heap;
  Realm* realm = CreateRealm(heap.cx(), nullptr, InNewZone());
  ASSERT_NE(realm, nullptr);
  DestroyRealm(heap.cx(), realm);
  FullGC(heap.cx());
  // Shows first that such a zone goes in an ordinary collection, so that its survival below can be
  // put down to the walk.
  ASSERT_EQ(heap.gc()->zones.Length(), 2u);

  realm = CreateRealm(heap.cx(), nullptr, InNewZone());
  ASSERT_NE(realm, nullptr);
  DestroyRealm(heap.cx(), realm);
  ZoneHeap* zone = heap.gc()->zones[2];
  // No collection runs for this second zone. Setting the state by hand makes it look finished,
  // which lets sweepZones be called directly. Index 2 follows the atoms and system zones.
  zone->setState(GCState::Finished);
  size_t during = 0;
  heap.gc()->forEachZone([&](ZoneHeap*) {
    EXPECT_EQ(heap.gc()->activeZoneIterations.load(), 1u);
    // sweepZones returns the number of zones it destroyed. While the walk is counted as active it
    // must destroy none, or the walk would go on over a list that changed under it.
    during += heap.gc()->sweepZones(false);
  });
  EXPECT_EQ(during, 0u);
  EXPECT_EQ(heap.gc()->activeZoneIterations.load(), 0u);
  // The same call succeeds as soon as the walk is over, so the zone was merely put off and not
  // forgotten.
  EXPECT_EQ(heap.gc()->sweepZones(false), 1u);
  EXPECT_EQ(heap.gc()->zones.Length(), 2u);
}

TEST(GCZones, AnIncrementalCollectionDestroysTheZoneAtItsEnd) {
  TestHeap heap;
  heap.gc()->incrementalGCEnabled = true;
  Realm* realm = CreateRealm(heap.cx(), nullptr, InNewZone());
  ASSERT_NE(realm, nullptr);
  {
    AutoRealm enter(heap.cx(), realm);
    for (int i = 0; i < 2000; ++i) (void)heap.newObject();
  }
  DestroyRealm(heap.cx(), realm);
  JS::PrepareForFullGC(heap.cx());
  JS::StartIncrementalGC(heap.cx(), GCOptions::Normal, GCReason::API,
                         SliceBudget(WorkBudget(100)));
  int slices = 1;
  while (JS::IsIncrementalGCInProgress(heap.cx())) {
    // Checked before every further slice: the released zone has to stay in the list until the
    // collection has ended.
    EXPECT_EQ(heap.gc()->zones.Length(), 3u);
    JS::IncrementalGCSlice(heap.cx(), GCReason::API, SliceBudget(WorkBudget(100)));
    // A limit against an endless loop, should the collection stop making progress.
    ASSERT_LT(++slices, 100000);
  }
  // Had the first slice finished everything, the check inside the loop would not have run at all.
  EXPECT_GT(slices, 1);
  EXPECT_EQ(heap.gc()->zones.Length(), 2u);
}

// ---- The runtime's lifecycle --------------------------------------------------------------------

std::vector<std::string> sEvents;

void RecordCollection(JSContext*, JS::JSGCStatus aStatus, GCReason aReason, void*) {
  // Just the start of a collection is logged, so one that is finished or abandoned later adds no
  // second entry.
  if (aStatus == JS::JSGC_BEGIN) {
    sEvents.push_back(std::string("begin ") + JS::GCReasonName(aReason));
  }
}

struct RecordingSourceHook : RetrievableSourceHook {
  explicit RecordingSourceHook(const char* aName) : name(aName) {}
  // The destructor logs the moment at which the runtime lets go of the hook it was given. The name
  // is kept as a bare pointer, so it must outlive the hook; the tests pass literals.
  ~RecordingSourceHook() override { sEvents.push_back(std::string("delete ") + name); }
  bool load(const char*, char16_t**, char**, size_t*) override { return true; }
  const char* name;
};

void Cleanup(void* aData) { sEvents.push_back(static_cast<const char*>(aData)); }

TEST(GCRuntimeLifecycle, DestructionRunsInItsFixedOrder) {
  sEvents.clear();
  // Counts are compared with this starting value and not with zero, because other runtimes may be
  // alive in the same process.
  uint32_t before = LiveRuntimesCount();
  JSContext* cx = JS::CreateContext(0, nullptr);
  ASSERT_NE(cx, nullptr);
  EXPECT_EQ(LiveRuntimesCount(), before + 1);
  JSRuntime* rt = cx->runtime();
  ASSERT_TRUE(InitRuntimeHeap(rt));
  JS::SetGCCallback(cx, RecordCollection, nullptr);
  SetSourceHook(cx, new RecordingSourceHook("first"));
  // Setting a second hook deletes the first at once, so "delete first" is the earliest event, well
  // before the shutdown.
  SetSourceHook(cx, new RecordingSourceHook("second"));
  ASSERT_TRUE(rt->addCleanup(Cleanup, const_cast<char*>("cleanup 1")));
  ASSERT_TRUE(rt->addCleanup(Cleanup, const_cast<char*>("cleanup 2")));
  // Tells a zone freed by an ordinary collection from one freed during the shutdown by reading the
  // flag at the time of the call.
  rt->zoneDestroyedCallback = [](JSRuntime* aRt, JS::Zone*) {
    sEvents.push_back(aRt->beingDestroyed ? "zone destroyed at shutdown" : "zone destroyed");
  };
  // An incremental collection of the atoms and system zones is left running; the zone of a
  // released realm is not part of it and goes with the shutdown collection.
  Realm* realm = CreateRealm(cx, nullptr, InNewZone());
  ASSERT_NE(realm, nullptr);
  DestroyRealm(cx, realm);
  rt->gc->incrementalGCEnabled = true;
  rt->gc->perZoneGCEnabled = true;
  JS::PrepareZoneForGC(cx, rt->atomsZone);
  JS::PrepareZoneForGC(cx, rt->systemZone);
  JS::StartIncrementalGC(cx, GCOptions::Normal, GCReason::API, SliceBudget(WorkBudget(1)));
  // The shutdown must meet a collection in progress. If the first slice had finished it, the test
  // would no longer cover that case.
  ASSERT_TRUE(JS::IsIncrementalGCInProgress(cx));
  sEvents.push_back("destroy");
  JS::DestroyContext(cx);
  EXPECT_EQ(LiveRuntimesCount(), before);
  // "begin API" appears once, so the unfinished collection is not begun again. The hook goes
  // before the shutdown collection, and the cleanups run last, in the order they were added, when
  // the zones are already gone.
  std::vector<std::string> expected = {"delete first",
                                       "begin API",
                                       "destroy",
                                       "delete second",
                                       "begin DESTROY_RUNTIME",
                                       "zone destroyed at shutdown",
                                       "cleanup 1",
                                       "cleanup 2"};
  EXPECT_EQ(sEvents, expected);
}

TEST(GCRuntimeLifecycle, ARuntimeWithoutAHeapStillRunsItsCleanups) {
  sEvents.clear();
  JSContext* cx = JS::CreateContext(0, nullptr);
  ASSERT_NE(cx, nullptr);
  // No InitRuntimeHeap call comes before this, so there is no shutdown collection to log. In the
  // test above the hook went before the cleanups; without a heap it goes after them.
  SetSourceHook(cx, new RecordingSourceHook("hook"));
  ASSERT_TRUE(cx->runtime()->addCleanup(Cleanup, const_cast<char*>("cleanup")));
  JS::DestroyContext(cx);
  // The hook goes with the runtime, after the cleanups.
  std::vector<std::string> expected = {"cleanup", "delete hook"};
  EXPECT_EQ(sEvents, expected);
}

TEST(GCRuntimeLifecycle, ARuntimeMadeAndDestroyedAHundredTimesLeavesNothing) {
  uint32_t before = LiveRuntimesCount();
  for (int round = 0; round < 100; ++round) {
    JSContext* cx = JS::CreateContext(0, nullptr);
    ASSERT_NE(cx, nullptr);
    ASSERT_TRUE(InitRuntimeHeap(cx->runtime()));
    // One zone goes with a collection, the other with the shutdown collection.
    Realm* first = CreateRealm(cx, nullptr, InNewZone());
    ASSERT_NE(first, nullptr);
    DestroyRealm(cx, first);
    // The first zone is freed here, in an ordinary collection. The second realm below is released
    // without one, so its zone is still present when the context is destroyed.
    FullGC(cx);
    Realm* second = CreateRealm(cx, nullptr, InNewZone());
    ASSERT_NE(second, nullptr);
    DestroyRealm(cx, second);
    JS::DestroyContext(cx);
  }
  // Compared once after all 100 rounds, so a runtime left counted in any round would show here.
  EXPECT_EQ(LiveRuntimesCount(), before);
}

}  // namespace
}  // namespace js::gc

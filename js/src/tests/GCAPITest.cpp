// The collector as the embedding sees it: minor collections on request, weak edges through the
// embedding's tracer, weak-map and shape tracing for the cycle collector, zone and compartment
// queries, the callbacks told about sweeping and clean-up, and the content-script guard.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "js/src/gc/Nursery.h"
#include "js/src/gc/Tracer.h"
#include "js/src/public/GCAPI.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/tests/EmbeddingTestSupport.h"
#include "js/src/vm/Compartment.h"
#include "js/src/vm/GlobalObject.h"

namespace {

using GCAPITest = js::test::GlobalTest;

// Callers compare this with an earlier reading, since the runtime may have collected before the
// test began.
uint64_t MinorCollections(JSContext* aCx) { return aCx->runtime()->gc->minorGCNumber; }

// The collector's test clock is a plain function without arguments, so the time it returns is kept
// here, where the tests can move it forward.
halvane::TimeStamp gFakeNow;
halvane::TimeStamp FakeClock() { return gFakeNow; }

TEST_F(GCAPITest, NurseryEntryPointsDoNothingWithoutANursery) {
  JSRuntime* rt = mCx->runtime();
  bool wasEnabled = rt->gc->nurseryEnabled;
  rt->gc->setNurseryEnabled(false);
  // Either state will do: no nursery at all, or one that exists but is switched off.
  ASSERT_FALSE(rt->gc->nursery && rt->gc->nursery->isEnabled());
  uint64_t before = MinorCollections(mCx);
  EXPECT_EQ(JS::WantEagerMinorGC(rt), JS::GCReason::NO_REASON);
  JS::MaybeRunNurseryCollection(rt, JS::GCReason::EAGER_NURSERY_COLLECTION);
  // An interval of 0 asks for no waiting, so only the disabled nursery can explain that the count
  // does not move.
  JS::RunNurseryCollection(rt, JS::GCReason::API, 0);
  EXPECT_EQ(MinorCollections(mCx), before);
  rt->gc->setNurseryEnabled(wasEnabled);
}

TEST_F(GCAPITest, NurseryCollectionsOnRequestAndAfterTheInterval) {
  js::gc::GCRuntime* gc = mCx->runtime()->gc;
  ASSERT_NE(gc->nursery, nullptr);
  bool wasEnabled = gc->nurseryEnabled;
  gc->setNurseryEnabled(true);
  ASSERT_TRUE(gc->nursery->isEnabled());
  gFakeNow = halvane::TimeStamp::Now();
  // The clock is swapped before the first collection below, so that the time of that collection
  // and the later interval checks come from the same source.
  js::gc::SetGCClockForTesting(FakeClock);
  JSRuntime* rt = mCx->runtime();
  gc->nursery->collect(JS::GCOptions::Normal, JS::GCReason::API);

  // A nursery just emptied has nothing to gain.
  EXPECT_EQ(JS::WantEagerMinorGC(rt), JS::GCReason::NO_REASON);
  uint64_t start = MinorCollections(mCx);
  JS::MaybeRunNurseryCollection(rt, JS::GCReason::EAGER_NURSERY_COLLECTION);
  EXPECT_EQ(MinorCollections(mCx), start);

  // A requested collection is wanted, and runs once.
  gc->nursery->requestCollection(JS::GCReason::OUT_OF_NURSERY);
  EXPECT_EQ(JS::WantEagerMinorGC(rt), JS::GCReason::EAGER_NURSERY_COLLECTION);
  JS::MaybeRunNurseryCollection(rt, JS::GCReason::EAGER_NURSERY_COLLECTION);
  // The request is used up by the collection it causes: the count rises by one, and nothing is
  // wanted afterwards.
  EXPECT_EQ(MinorCollections(mCx), start + 1);
  EXPECT_EQ(JS::WantEagerMinorGC(rt), JS::GCReason::NO_REASON);

  // Right after a collection a long interval keeps the next one from running; once the interval
  // has passed it runs.
  const int64_t interval = 1000000;
  // The fake clock has not moved since the last collection, so the elapsed time is 0, short of
  // 1000000, and the count stays at start + 1. Moving the clock by 1000001 then lets the same call
  // collect.
  JS::RunNurseryCollection(rt, JS::GCReason::API, interval);
  EXPECT_EQ(MinorCollections(mCx), start + 1);
  gFakeNow = js::gc::SaturatingAdd(gFakeNow, interval + 1);
  JS::RunNurseryCollection(rt, JS::GCReason::API, interval);
  EXPECT_EQ(MinorCollections(mCx), start + 2);

  // Left in place, the fake clock would stand still for later tests in the same process.
  js::gc::SetGCClockForTesting(nullptr);
  gc->setNurseryEnabled(wasEnabled);
}

// Counts the edges it is shown and answers, for each, what it was told to.
class WeakEdgeTracer : public js::CallbackTracer {
 public:
  WeakEdgeTracer(JSRuntime* aRuntime, bool aAlive) : CallbackTracer(aRuntime), alive(aAlive) {}
  // The answer decides what happens to the slot: true keeps the pointer, false has it cleared.
  bool onEdge(js::gc::Cell**, JS::TraceKind, const char* aName) override {
    names.push_back(aName);
    return alive;
  }
  bool alive;
  std::vector<std::string> names;
};

TEST_F(GCAPITest, UnbarrieredWeakUpdateAsksTheTracer) {
  JSObject* none = nullptr;
  WeakEdgeTracer untouched(mCx->runtime(), false);
  // An empty slot counts as fine without the tracer being asked. This one would have answered
  // false, so both the true result and the empty name list show that it was skipped.
  EXPECT_TRUE(JS::UpdateWeakPointerAfterGCUnbarriered(&untouched, &none));
  EXPECT_TRUE(untouched.names.empty());

  for (bool alive : {true, false}) {
    JSObject* object = Eval("({})");
    // The call may clear the slot, so `object` keeps the address to compare with.
    JSObject* slot = object;
    WeakEdgeTracer trc(mCx->runtime(), alive);
    EXPECT_EQ(JS::UpdateWeakPointerAfterGCUnbarriered(&trc, &slot), alive);
    ASSERT_EQ(trc.names.size(), 1u);
    EXPECT_EQ(trc.names[0], "External weak pointer");
    EXPECT_EQ(slot, alive ? object : nullptr);
  }
}

class MappingLog : public JS::WeakMapTracer {
 public:
  using JS::WeakMapTracer::WeakMapTracer;
  struct Entry {
    JSObject* map;
    void* key;
    void* value;
  };
  // Only the addresses are noted down. Nothing is traced through them, so the log keeps no object
  // alive.
  void trace(JSObject* aMap, JS::GCCellPtr aKey, JS::GCCellPtr aValue) override {
    entries.push_back({aMap, aKey.asCell(), aValue.asCell()});
  }
  std::vector<Entry> entries;
};

TEST_F(GCAPITest, EveryWeakMapEntryIsShownAsATriple) {
  ASSERT_EQ(
      Run("var k1 = {}, k2 = {}, v1 = {}, v2 = {}; var wm = new WeakMap([[k1, v1], [k2, v2]]);"
          " var empty = new WeakMap(); 0"),
      "0");
  // A script WeakMap keeps its entries in a table object, each value in a holder object.
  JSObject* table = Eval("wm")->asNative()->getSlot(0).ToObjectOrNull();
  JSObject* emptyTable = Eval("empty")->asNative()->getSlot(0).ToObjectOrNull();
  MappingLog log(mCx->runtime());
  JS::TraceAllWeakMappings(&log);
  std::vector<std::pair<void*, void*>> pairs;
  for (const MappingLog::Entry& e : log.entries) {
    // A map without entries has nothing to show, so its table must not turn up in the log.
    EXPECT_NE(e.map, emptyTable);
    // The trace covers the runtime's weak maps in general, so entries of maps other than `wm` are
    // passed over.
    if (e.map != table) continue;
    auto* holder = static_cast<JSObject*>(e.value);
    // The traced value is the holder, and the script's own value sits in the holder's slot 0.
    // Comparing the holder itself with v1 or v2 would never match.
    pairs.emplace_back(e.key, holder->asNative()->getSlot(0).ToObjectOrNull());
  }
  ASSERT_EQ(pairs.size(), 2u);
  std::pair<void*, void*> expected[] = {{Eval("k1"), Eval("v1")}, {Eval("k2"), Eval("v2")}};
  // No order is promised, so each expected pair is searched for. Together with the size check
  // above this means exactly these two entries.
  for (const auto& want : expected) {
    EXPECT_NE(std::find(pairs.begin(), pairs.end(), want), pairs.end());
  }
}

// Records the names and referents of the edges it sees.
class EdgeLog : public js::CallbackTracer {
 public:
  explicit EdgeLog(JSRuntime* aRuntime) : CallbackTracer(aRuntime) {}
  // Takes the edge by value and only records it, so logging cannot change the thing being traced.
  void onChild(JS::GCCellPtr aThing, const char* aName) override {
    edges.emplace_back(aName, aThing.asCell());
  }
  std::vector<std::pair<std::string, void*>> edges;
};

TEST_F(GCAPITest, ShapeChildrenStartWithTheGlobalAndThePrototype) {
  JSObject* object = Eval("({a: 1})");
  EdgeLog log(mCx->runtime());
  // The shape is traced and not the object, so the value of `a` plays no part. More edges may
  // follow, but the first two are fixed in order.
  JS::TraceShapeChildrenForCycleCollector(&log, object->shape());
  ASSERT_GE(log.edges.size(), 2u);
  EXPECT_EQ(log.edges[0].first, "baseshape_global");
  EXPECT_EQ(log.edges[0].second, static_cast<void*>(mGlobal));
  EXPECT_EQ(log.edges[1].first, "baseshape_proto");
  EXPECT_EQ(log.edges[1].second, static_cast<void*>(Eval("Object.prototype")));
}

TEST_F(GCAPITest, ZoneQueries) {
  JSRuntime* rt = mCx->runtime();
  EXPECT_TRUE(JS::ZoneIsSystem(rt->systemZone));
  EXPECT_FALSE(JS::ZoneIsSystem(rt->atomsZone));
  EXPECT_FALSE(JS::AtomsZoneIsCollecting(rt));
  // The atoms zone holds no realm; the test's zone has a global that is marked black or not at
  // all, never gray.
  EXPECT_TRUE(JS::ZoneGlobalsAreAllGray(rt->atomsZone));
  JS::Zone* zone = JS::GetTenuredObjectZone(mGlobal);
  EXPECT_EQ(zone, mGlobal->zone());
  // A full collection goes first, so that the query reads the marks left by a finished marking.
  JS::RunFullGC(mCx, JS::GCReason::API);
  EXPECT_FALSE(JS::ZoneGlobalsAreAllGray(zone));
  // Every wrapper target is held black by its wrapper map.
  js::NativeObject* other = NewGlobal();
  ASSERT_NE(other, nullptr);
  JSObject* wrapped = mGlobal;
  // Without a wrapper in place before the collection, an empty log would say nothing about gray
  // targets.
  ASSERT_TRUE(JS::WrapObjectIntoCurrentCompartment(mCx, &wrapped));
  JS::RunFullGC(mCx, JS::GCReason::API);
  EdgeLog log(rt);
  JS::TraceGrayWrapperTargets(&log, other->zone());
  EXPECT_TRUE(log.edges.empty());
}

struct SweepLog {
  js::Compartment* watched = nullptr;
  int sweptWhileSweeping = 0;
  std::vector<js::Compartment*> compartments;
};

void NoteSweepStatus(JSContext*, uint32_t aStatus, void* aData) {
  auto* log = static_cast<SweepLog*>(aData);
  // The callback may run several times in a collection. Only a call with status 1 that finds the
  // watched compartment being swept is counted, and the test asks for at least one.
  if (aStatus == 1 && JS::CompartmentIsBeingSwept(log->watched)) ++log->sweptWhileSweeping;
}

void NoteCompartment(js::Tracer*, js::Compartment* aCompartment, void* aData) {
  static_cast<SweepLog*>(aData)->compartments.push_back(aCompartment);
}

TEST_F(GCAPITest, CompartmentsAreSweptInsideCollectionsOnly) {
  SweepLog log;
  log.watched = js::ObjectCompartment(mGlobal);
  EXPECT_FALSE(JS::CompartmentIsBeingSwept(log.watched));
  // Both callbacks get the address of a local log, so they have to be removed before the test
  // returns, or a later collection would write to a dead object.
  ASSERT_TRUE(JS::AddFinalizeCallback(mCx, NoteSweepStatus, &log));
  ASSERT_TRUE(JS::AddWeakPointerCompartmentCallback(mCx, NoteCompartment, &log));
  JS::RunFullGC(mCx, JS::GCReason::API);
  EXPECT_GT(log.sweptWhileSweeping, 0);
  EXPECT_NE(std::find(log.compartments.begin(), log.compartments.end(), log.watched),
            log.compartments.end());
  EXPECT_FALSE(JS::CompartmentIsBeingSwept(log.watched));

  EXPECT_TRUE(JS::RemoveFinalizeCallback(mCx, NoteSweepStatus));
  JS::RemoveWeakPointerCompartmentCallback(mCx, NoteCompartment);
  // Emptied first, since the entries of the first collection would otherwise hide whether the
  // removed callback still runs.
  log.compartments.clear();
  JS::RunFullGC(mCx, JS::GCReason::API);
  EXPECT_TRUE(log.compartments.empty());
}

struct CleanupLog {
  std::vector<JSObject*> cleanups;
  std::vector<JSObject*> globals;
};

void NoteCleanup(JSObject* aCleanup, JSObject* aGlobal, void* aData) {
  auto* log = static_cast<CleanupLog*>(aData);
  // The two lists grow together, so an index names the same call in both.
  log->cleanups.push_back(aCleanup);
  log->globals.push_back(aGlobal);
}

TEST_F(GCAPITest, FinalizationRegistryCleanupIsHandedToTheEmbedding) {
  CleanupLog log;
  JS::SetFinalizationRegistryCleanupCallback(mCx, NoteCleanup, &log);
  // The registered object is made inside a function that returns at once, so no variable still
  // refers to it and the collection can find it dead. The registry stays in the global `fr`, so it
  // outlives its target.
  ASSERT_EQ(Run("var fr = new FinalizationRegistry(function (held) {});"
                " (function () { fr.register({}, 'held'); })(); 0"),
            "0");
  JS::RunFullGC(mCx, JS::GCReason::API);
  ASSERT_FALSE(log.cleanups.empty());
  EXPECT_NE(log.cleanups[0], nullptr);
  EXPECT_EQ(log.globals[0], static_cast<JSObject*>(mGlobal));
  // The callback holds the address of the local log, so it is taken out before the log goes away.
  JS::SetFinalizationRegistryCleanupCallback(mCx, nullptr, nullptr);
}

TEST_F(GCAPITest, ContentScriptGuardsNestAndRestore) {
  EXPECT_TRUE(JS::ContentScriptAllowed(mCx));
  {
    JS::AutoDisallowContentScript outer(mCx);
    EXPECT_FALSE(JS::ContentScriptAllowed(mCx));
    {
      JS::AutoDisallowContentScript inner(mCx);
      EXPECT_FALSE(JS::ContentScriptAllowed(mCx));
    }
    // Leaving the inner guard brings back what it found, which is "not allowed". If it simply
    // allowed scripts again, the outer guard's protection would end too early.
    EXPECT_FALSE(JS::ContentScriptAllowed(mCx));
  }
  EXPECT_TRUE(JS::ContentScriptAllowed(mCx));
}

}  // namespace

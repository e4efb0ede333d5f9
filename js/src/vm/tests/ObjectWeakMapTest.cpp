// The object-keyed weak map: ephemeron marking, key delegates, sweeping and the read barrier.
#include <gtest/gtest.h>

#include "js/src/vm/WeakMap.h"
#include "js/src/vm/tests/ObjectTestHeap.h"

namespace js::test {
namespace {

// A wrapper: fixed slot 0 holds the object it stands for.
JSObject* WrapperDelegate(JSObject* aKey) { return aKey->asNative()->getSlot(0).ToObjectOrNull(); }
// Just the delegate hook is set, which lets the weak map find the object behind a wrapper key.
constexpr JSClassOps kWrapperOps = {.resolve = nullptr,
                                    .mayResolve = nullptr,
                                    .call = nullptr,
                                    .trace = nullptr,
                                    .weakmapKeyDelegate = WrapperDelegate,
                                    .finalize = nullptr};
const JSClass kWrapperClass = {"Wrapper", 0, &kWrapperOps};

class ObjectWeakMapTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests use map without
  // checking it.
  void SetUp() override {
    mapObject = NewWeakMapObject(cx());
    ASSERT_NE(mapObject, nullptr);
    map = WeakMapOf(mapObject);
    ASSERT_NE(map, nullptr);
  }
  JSContext* cx() { return heap.cx(); }
  NativeObject* wrapperOf(NativeObject* aTarget) {
    NativeObject* wrapper =
        NativeObject::Create(cx(), &kWrapperClass, nullptr, gc::AllocKind::Object2);
    HLV_RELEASE_ASSERT(wrapper);
    wrapper->initSlot(0, JS::ObjectValue(aTarget));
    return wrapper;
  }
  // Stops between sweeping the weak maps and finishing the collection. In that state the tests can
  // still ask whether a dead cell is about to be finalized, and each of them calls
  // finishCollection afterwards.
  void collect() {
    heap.markAll();
    heap.rt()->gc->marker->sweepWeakMaps();
  }

  ObjectTestHeap heap;
  // These are plain pointers, not roots: the map object survives a collection only in tests that
  // root it.
  NativeObject* mapObject = nullptr;
  ObjectToObjectWeakMap* map = nullptr;
};

TEST_F(ObjectWeakMapTest, KeyReachableOnlyFromItsValueDies) {
  NativeObject* key = heap.newPlain();
  NativeObject* value = heap.newPlain();
  // This closes a cycle: the map leads from key to value and the value leads back to key. If a
  // live map alone were enough to mark the value, the back edge would keep the key alive and the
  // entry would never go away.
  heap.put(value, "back", JS::ObjectValue(key));
  NativeObject* keptKey = heap.newPlain();
  NativeObject* keptValue = heap.newPlain();
  ASSERT_TRUE(map->put(key, value));
  ASSERT_TRUE(map->put(keptKey, keptValue));
  // Roots go to the map and keptKey only. keptValue has none, so its survival shows that the entry
  // itself was followed from the live key.
  Rooted<JS::Value> mapRoot(heap.rt(), RootKind::Value, JS::ObjectValue(mapObject));
  Rooted<JS::Value> keyRoot(heap.rt(), RootKind::Value, JS::ObjectValue(keptKey));
  collect();
  EXPECT_TRUE(gc::IsAboutToBeFinalized(key));
  EXPECT_TRUE(gc::IsAboutToBeFinalized(value));
  EXPECT_FALSE(gc::IsAboutToBeFinalized(keptValue)) << "a live key keeps its value";
  EXPECT_EQ(map->count(), 1u);
  EXPECT_EQ(map->lookup(keptKey), keptValue);
  heap.finishCollection();
}

TEST_F(ObjectWeakMapTest, DeadMapKeepsNothing) {
  NativeObject* key = heap.newPlain();
  NativeObject* value = heap.newPlain();
  ASSERT_TRUE(map->put(key, value));
  // The opposite case to a dead key: the key is rooted and the map is not. An entry needs both
  // alive before its value is marked.
  Rooted<JS::Value> keyRoot(heap.rt(), RootKind::Value, JS::ObjectValue(key));
  collect();
  EXPECT_TRUE(gc::IsAboutToBeFinalized(mapObject));
  EXPECT_TRUE(gc::IsAboutToBeFinalized(value));
  heap.finishCollection();
}

TEST_F(ObjectWeakMapTest, AWrapperKeyLivesWhileItsDelegateLives) {
  NativeObject* target = heap.newPlain();
  NativeObject* wrapper = wrapperOf(target);
  NativeObject* value = heap.newPlain();
  ASSERT_TRUE(map->put(wrapper, value));
  Rooted<JS::Value> mapRoot(heap.rt(), RootKind::Value, JS::ObjectValue(mapObject));
  // The target is rooted but nothing refers to the wrapper except the map entry. Slot 0 leads from
  // wrapper to target, so ordinary tracing could not reach the wrapper from here; it lives through
  // the delegate hook, and then the value lives through its key.
  Rooted<JS::Value> targetRoot(heap.rt(), RootKind::Value, JS::ObjectValue(target));
  collect();
  EXPECT_FALSE(gc::IsAboutToBeFinalized(wrapper));
  EXPECT_FALSE(gc::IsAboutToBeFinalized(value));
  EXPECT_EQ(map->count(), 1u);
  heap.finishCollection();
}

TEST_F(ObjectWeakMapTest, AValueReadDuringIncrementalMarkingIsMarked) {
  NativeObject* key = heap.newPlain();
  NativeObject* value = heap.newPlain();
  ASSERT_TRUE(map->put(key, value));
  gc::GCMarker* marker = heap.rt()->gc->marker;
  marker->beginMarking();
  ASSERT_FALSE(gc::IsMarkedBlack(value));
  // The lookup hands out a reference that the marker may know nothing about, so it must mark the
  // value itself. No slice has run, which leaves the lookup as the only source of the mark.
  EXPECT_EQ(map->lookup(key), value);
  EXPECT_TRUE(gc::IsMarkedBlack(value));
  marker->resetMarking();
  heap.finishCollection();
}

TEST_F(ObjectWeakMapTest, OtherTracersSeeEveryEntry) {
  NativeObject* key = heap.newPlain();
  NativeObject* value = heap.newPlain();
  ASSERT_TRUE(map->put(key, value));
  EdgeRecorder recorder(heap.rt());
  gc::TraceCellChildren(&recorder, JS::GCCellPtr(mapObject, JS::TraceKind::Object));
  // The map object reports at least one edge of its own before the entry, so the checks count from
  // the end: key second to last, value last. A tracer that is not the marker gets both edges
  // without any test of whether the key is alive.
  ASSERT_GE(recorder.names.size(), 3u);
  EXPECT_EQ(recorder.names[recorder.names.size() - 2], "WeakMap entry key");
  EXPECT_EQ(recorder.names.back(), "WeakMap entry value");
  EXPECT_EQ(recorder.things.back().asCell(), value);
}

}  // namespace
}  // namespace js::test

#include "js/src/gc/GCHashTable.h"

namespace js::test {
namespace {

TEST(ObjectRootedContainerTest, StringVectorsMarkTheirElementsWhenDestroyedDuringMarking) {
  ObjectTestHeap heap;
  JSAtom* atom = heap.atom("only-in-the-vector");
  gc::GCMarker* marker = heap.rt()->gc->marker;
  marker->beginMarking();
  ASSERT_FALSE(gc::IsMarkedBlack(reinterpret_cast<gc::Cell*>(atom)));
  {
    // The inner scope ends while the mark is still running. Destroying the vector drops its
    // references, so its elements have to be marked at that point or the mark could miss them.
    RootedGCVector<JSString> strings(heap.rt());
    ASSERT_TRUE(strings->Append(static_cast<JSString*>(atom)));
  }
  EXPECT_TRUE(gc::IsMarkedBlack(reinterpret_cast<gc::Cell*>(atom)));
  marker->resetMarking();
  heap.finishCollection();
}

TEST(ObjectRootedContainerTest, TablesKeyedByObjectsMatchByUniqueId) {
  ObjectTestHeap heap;
  NativeObject* a = heap.newPlain();
  NativeObject* b = heap.newPlain();
  EngineHashSet<JSObject*, UniqueIdHasher<JSObject>> set;
  // Hashing by unique id means that Put has to give the object an id. The lookup of the other
  // object below must manage without making one, because an object with no id cannot be in the
  // table.
  ASSERT_TRUE(set.Put(static_cast<JSObject*>(a)));
  EXPECT_TRUE(set.Has(a));
  EXPECT_FALSE(LookupByUniqueId(set, static_cast<JSObject*>(b)).Found());
  uint64_t id;
  EXPECT_FALSE(gc::LookupCellUniqueId(b, &id)) << "a pure lookup makes no id";
  ASSERT_TRUE(gc::LookupCellUniqueId(a, &id)) << "ids on first request";
  uint64_t again;
  // Asking again returns the id that Put created instead of a new one.
  ASSERT_TRUE(a->ensureUniqueId(heap.cx(), &again));
  EXPECT_EQ(again, id) << "the object's header and the zone agree";
}

}  // namespace
}  // namespace js::test

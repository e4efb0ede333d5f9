// Object fuses: slot states through writes and removals, the generation, and the dependents
// discarded for each event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js/src/gc/Nursery.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/ObjectFuse.h"
#include "js/src/vm/tests/ObjectTestHeap.h"

namespace js::test {
namespace {

// One call to the invalidate hook, holding its own copy of the reason so that it can be compared
// after the call has returned.
struct Invalidation {
  uint64_t id;
  std::string reason;
};
// The hooks below are lambdas without captures and cannot reach the fixture, so they find the
// running test's record through this pointer. It is only set between SetUp and TearDown.
std::vector<Invalidation>* sInvalidations = nullptr;

class ObjectFuseTest : public testing::Test {
 protected:
  void SetUp() override { sInvalidations = &invalidations; }
  void TearDown() override { sInvalidations = nullptr; }

  JSContext* cx() { return heap.cx(); }
  // Looks the fuse up afresh on every call and gives null for an object that has none, so callers
  // expecting a fuse must have added it first.
  ObjectFuse* fuseOf(NativeObject* aObject) { return GetObjectFuseMap(cx())->get(aObject); }
  PropertyInfo infoOf(NativeObject* aObject, const char* aName) {
    uint32_t index;
    PropMap* map = aObject->shape()->lookup(cx(), heap.key(aName), &index);
    // The property must exist. A test that needs the info of a removed property has to fetch it
    // before the removal.
    HLV_RELEASE_ASSERT(map);
    return map->getPropertyInfo(index);
  }
  ObjectFuse::PropertyState stateOf(NativeObject* aObject, const char* aName) {
    return fuseOf(aObject)->getPropertyState(infoOf(aObject, aName));
  }
  // Goes through the ordinary set operation with the object as its own receiver, so the fuse is
  // notified as for any write. A failed ASSERT leaves only this helper, not the calling test.
  void Write(NativeObject* aObject, const char* aName, int32_t aValue) {
    ObjectOpResult result;
    ASSERT_TRUE(NativeSetProperty(cx(), aObject, heap.key(aName), JS::Int32Value(aValue),
                                  JS::ObjectValue(aObject), &result));
    ASSERT_TRUE(result.ok());
  }

  // Members are destroyed in reverse order, so the hook override goes first and the heap last.
  ObjectTestHeap heap;
  std::vector<Invalidation> invalidations;
  // Dependents whose compilation id is odd are live.
  halvane::AutoSeamOverride<FuseDependentHooks> compiler{
      FuseDependentSeam(),
      {.invalidate =
           [](const FuseDependent& aDependent, const char* aReason) {
             sInvalidations->push_back({aDependent.compilationId, aReason});
           },
       .isLive =
           [](const FuseDependent& aDependent) { return (aDependent.compilationId & 1) != 0; }}};
};

using State = ObjectFuse::PropertyState;

TEST_F(ObjectFuseTest, WritesMoveSlotsFromUntrackedToConstantToNotConstant) {
  NativeObject* object = heap.newPlain();
  heap.put(object, "a", JS::Int32Value(1));
  heap.put(object, "b", JS::Int32Value(2));
  ASSERT_TRUE(AddObjectFuse(cx(), object));
  EXPECT_TRUE(object->hasFlag(kObjectFlagHasObjectFuse));
  EXPECT_EQ(stateOf(object, "a"), State::Untracked) << "a fresh fuse tracks nothing";
  EXPECT_EQ(fuseOf(object)->generation(), 0u);

  Write(object, "a", 10);
  EXPECT_EQ(stateOf(object, "a"), State::Constant) << "the first write starts tracking";
  // Both ids are odd and therefore live. One dependent sits on each slot, so the next write shows
  // whether discarding is limited to the slot that changed.
  ASSERT_TRUE(fuseOf(object)->addDependency(infoOf(object, "a").slot(), {nullptr, 7}));
  ASSERT_TRUE(fuseOf(object)->addDependency(infoOf(object, "b").slot(), {nullptr, 9}));
  Write(object, "a", 11);
  EXPECT_EQ(stateOf(object, "a"), State::NotConstant);
  ASSERT_EQ(invalidations.size(), 1u);
  EXPECT_EQ(invalidations[0].id, 7u);
  EXPECT_EQ(invalidations[0].reason, "changed constant property");
  EXPECT_EQ(fuseOf(object)->generation(), 0u) << "a value change keeps the generation";
  EXPECT_TRUE(fuseOf(object)->invalidated());
  Write(object, "a", 12);
  EXPECT_EQ(invalidations.size(), 1u) << "a NotConstant slot has nothing left to discard";
  EXPECT_FALSE(fuseOf(object)->tryOptimizeConstantProperty(heap.key("a"), infoOf(object, "a")));
  // Asking to optimize b is enough to start tracking it: it moves from Untracked to Constant
  // without a write. The same request for a is refused, since a NotConstant slot does not go back.
  EXPECT_TRUE(fuseOf(object)->tryOptimizeConstantProperty(heap.key("b"), infoOf(object, "b")));
  EXPECT_EQ(stateOf(object, "b"), State::Constant);
}

TEST_F(ObjectFuseTest, RemovingAConstantPropertyAdvancesTheGeneration) {
  NativeObject* object = heap.newPlain();
  heap.put(object, "a", JS::Int32Value(1));
  heap.put(object, "b", JS::Int32Value(2));
  ASSERT_TRUE(AddObjectFuse(cx(), object));
  // Taken before the removal, because the slot is examined afterwards when the name can no longer
  // be looked up.
  PropertyInfo a = infoOf(object, "a");
  ASSERT_TRUE(fuseOf(object)->tryOptimizeConstantProperty(heap.key("a"), a));
  ASSERT_TRUE(fuseOf(object)->addDependency(a.slot(), {nullptr, 3}));
  ASSERT_TRUE(fuseOf(object)->addDependency(a.slot(), {nullptr, 4}));  // not live
  ASSERT_TRUE(object->removeProperty(cx(), heap.key("a")));
  EXPECT_EQ(fuseOf(object)->generation(), 1u);
  // Two dependents were registered, but id 4 is even and so not live, and only id 3 reaches the
  // invalidate hook.
  ASSERT_EQ(invalidations.size(), 1u);
  EXPECT_EQ(invalidations[0].id, 3u);
  EXPECT_EQ(invalidations[0].reason, "removed property");
  EXPECT_EQ(fuseOf(object)->getPropertyState(a), State::Untracked)
      << "the slot is reset for a later property";
  EXPECT_EQ(heap.get(object, heap.key("b")), JS::Int32Value(2));
  // Removing an untracked property leaves the generation.
  ASSERT_TRUE(object->removeProperty(cx(), heap.key("b")));
  // b was never written or optimized after the fuse was added, so no compiled code can rest on its
  // value and the count stays at 1.
  EXPECT_EQ(fuseOf(object)->generation(), 1u);
}

TEST_F(ObjectFuseTest, PrototypeChangesDiscardEveryDependentAlongTheChain) {
  NativeObject* proto = heap.newPlain();
  heap.put(proto, "p", JS::Int32Value(1));
  NativeObject* object = heap.newPlain(proto);
  heap.put(object, "o", JS::Int32Value(1));
  ASSERT_TRUE(AddObjectFuse(cx(), proto));
  ASSERT_TRUE(AddObjectFuse(cx(), object));
  ASSERT_TRUE(fuseOf(proto)->addDependency(infoOf(proto, "p").slot(), {nullptr, 1}));
  ASSERT_TRUE(fuseOf(object)->addDependency(infoOf(object, "o").slot(), {nullptr, 5}));
  // Only object gets a new prototype, yet the fuse of its former prototype advances too, since
  // code may have relied on finding p through this chain.
  ASSERT_TRUE(object->setPrototype(cx(), nullptr));
  EXPECT_EQ(fuseOf(proto)->generation(), 1u);
  EXPECT_EQ(fuseOf(object)->generation(), 1u);
  ASSERT_EQ(invalidations.size(), 2u);
  for (const Invalidation& i : invalidations) EXPECT_EQ(i.reason, "proto mutation");
}

TEST_F(ObjectFuseTest, FusesOfDeadObjectsGoWithTheSweep) {
  // Tenured, so that the collection below moves neither.
  auto tenured = [&] {
    return NativeObject::Create(cx(), &PlainObjectClass, nullptr, gc::AllocKind::Object4,
                                NewObjectHeap::Tenured);
  };
  NativeObject* kept = tenured();
  NativeObject* lost = tenured();
  ASSERT_TRUE(kept && lost);
  ASSERT_TRUE(AddObjectFuse(cx(), kept));
  ASSERT_TRUE(AddObjectFuse(cx(), lost));
  ObjectFuseMap* map = GetObjectFuseMap(cx());
  ASSERT_EQ(map->count(), 2u);
  {
    // Only kept is rooted, so marking leaves lost dead. The lookup then runs between marking and
    // sweeping, while the dead object's entry can still be in the map.
    Rooted<JS::Value> root(heap.rt(), RootKind::Value, JS::ObjectValue(kept));
    heap.markAll();
    EXPECT_EQ(map->get(lost), nullptr) << "a lookup while sweeping drops the dead entry";
    cx()->Zone()->shapeZone->sweep();
    heap.finishCollection();
  }
  EXPECT_EQ(map->count(), 1u);
  EXPECT_NE(map->get(kept), nullptr);
}

// Young objects: the map is keyed by address, so a minor collection re-keys the promoted
// object's fuse and drops the dead one's; a new object at a reused nursery address has none.
TEST_F(ObjectFuseTest, FusesFollowTheirObjectsOutOfTheNursery) {
  gc::Nursery& nursery = gc::GetNursery(heap.rt()->gc);
  heap.rt()->gc->setNurseryEnabled(true);
  // Empties the nursery first, so that the object allocated next is at its start. The address
  // comparison near the end depends on this.
  nursery.collect(JS::GCOptions::Normal, JS::GCReason::API);
  Rooted<JS::Value> root(heap.rt(), RootKind::Value, JS::ObjectValue(heap.newPlain()));
  // Reads the root again on every use, because the collection moves the object and a raw pointer
  // kept across it would be stale.
  auto kept = [&] { return root.get().ToObjectOrNull()->asNative(); };
  heap.put(kept(), "a", JS::Int32Value(1));
  NativeObject* lost = heap.newPlain();
  ASSERT_TRUE(gc::IsInsideNursery(kept()) && gc::IsInsideNursery(lost));
  ASSERT_TRUE(AddObjectFuse(cx(), kept()));
  ASSERT_TRUE(AddObjectFuse(cx(), lost));
  Write(kept(), "a", 2);
  ASSERT_EQ(stateOf(kept(), "a"), State::Constant);
  ObjectFuse* fuse = fuseOf(kept());
  // Kept as an address for comparison only; once the collection has run, the object is no longer
  // there.
  gc::Cell* oldAddress = reinterpret_cast<gc::Cell*>(kept());
  ObjectFuseMap* map = GetObjectFuseMap(cx());
  ASSERT_EQ(map->count(), 2u);

  nursery.collect(JS::GCOptions::Normal, JS::GCReason::API);
  ASSERT_FALSE(gc::IsInsideNursery(kept()));
  EXPECT_EQ(map->count(), 1u) << "the dead object's fuse went with it";
  // The fuse itself is the same one with its state intact; only the key it is stored under has
  // changed.
  EXPECT_EQ(fuseOf(kept()), fuse);
  EXPECT_EQ(stateOf(kept(), "a"), State::Constant);
  Write(kept(), "a", 3);
  EXPECT_EQ(stateOf(kept(), "a"), State::NotConstant) << "writes still reach the fuse";

  NativeObject* fresh = heap.newPlain();
  ASSERT_EQ(reinterpret_cast<gc::Cell*>(fresh), oldAddress) << "the emptied nursery starts over";
  uint64_t id;
  // The new object has the address that once had a fuse, and now an id of its own too; neither may
  // lead to the old entry.
  ASSERT_TRUE(fresh->ensureUniqueId(cx(), &id));
  EXPECT_EQ(fuseOf(fresh), nullptr);
}

}  // namespace
}  // namespace js::test

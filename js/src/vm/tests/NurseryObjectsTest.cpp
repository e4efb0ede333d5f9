// Plain objects and arrays in the nursery: where they are allocated, what their post-write
// barriers record, and minor collections that promote them with their slots and elements from
// every kind of root (the stack, tenured objects through the store buffer, elements, prototypes),
// also with a collection forced every Nth allocation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js/src/gc/HeapIteration.h"
#include "js/src/gc/Nursery.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/StoreBuffer.h"
#include "js/src/vm/SlotBarriers.h"
#include "js/src/vm/WeakMap.h"
#include "js/src/vm/tests/ObjectTestHeap.h"

namespace js::test {
namespace {

bool InNursery(const JSObject* aObject) { return gc::IsInsideNursery(aObject); }

// Counts edges of tenured cells that point into the nursery.
class NurseryEdgeCounter : public CallbackTracer {
 public:
  explicit NurseryEdgeCounter(JSRuntime* aRuntime) : CallbackTracer(aRuntime) {}
  // Counts a child by its address alone. That the parent is tenured follows from how
  // tenuredEdgesIntoNursery feeds this tracer, which is from arena cells.
  void onChild(JS::GCCellPtr aThing, const char*) override {
    if (gc::IsInsideNursery(aThing.asCell())) ++found;
  }
  size_t found = 0;
};

class NurseryObjectsTest : public testing::Test {
 protected:
  void SetUp() override {
    gc()->setNurseryEnabled(true);
    ASSERT_TRUE(nursery().isEnabled());
  }
  // The stress period is set through a free function and not on this fixture's heap, so it is put
  // back to 0 here in case a test ended early on a failed assertion.
  void TearDown() override { gc::detail::SetMinorCollectionStressForTesting(0); }

  gc::GCRuntime* gc() { return heap.rt()->gc; }
  gc::Nursery& nursery() { return gc::GetNursery(gc()); }
  gc::StoreBuffer& buffer() { return *nursery().storeBuffer; }
  void minorGC() { nursery().collect(JS::GCOptions::Normal, JS::GCReason::API); }

  // A minor collection leaves tenured objects at their address, so the tests may keep this raw
  // pointer across minorGC().
  NativeObject* newTenured(gc::AllocKind aKind = gc::AllocKind::Object4) {
    NativeObject* object =
        NativeObject::Create(heap.cx(), &PlainObjectClass, nullptr, aKind, NewObjectHeap::Tenured);
    HLV_RELEASE_ASSERT(object);
    return object;
  }
  // Numbered properties p0..pN-1 holding aValue(i).
  template <typename F>
  void fill(NativeObject* aObject, int aCount, F&& aValue) {
    // aObject is a raw pointer held while aValue runs. A callback that allocates objects is
    // therefore fine only while no minor collection comes due, since a young aObject would move.
    for (int i = 0; i < aCount; ++i) {
      heap.put(aObject, ("p" + std::to_string(i)).c_str(), aValue(i));
    }
  }
  JS::Value prop(NativeObject* aObject, int aIndex) {
    return heap.get(aObject, heap.key(("p" + std::to_string(aIndex)).c_str()));
  }
  // Walks the arenas of all zones and traces the children of each allocated cell, without
  // consulting the store buffer. An edge that a barrier failed to record therefore still shows up,
  // as a pointer left behind. The count must be 0 after a minor collection.
  size_t tenuredEdgesIntoNursery() {
    NurseryEdgeCounter counter(heap.rt());
    for (gc::ZoneHeap* zone : gc()->zones) {
      gc::ForEachArena(zone, [&](gc::Arena* aArena) {
        gc::ForEachAllocatedCell(aArena, [&](gc::Cell* aCell) {
          gc::TraceCellChildren(&counter, JS::GCCellPtr(aCell));
        });
      });
    }
    return counter.found;
  }

  ObjectTestHeap heap;
};

TEST_F(NurseryObjectsTest, PlainObjectsAndArraysStartInTheNurseryWhileItIsOn) {
  EXPECT_TRUE(InNursery(heap.newPlain()));
  EXPECT_TRUE(InNursery(heap.newArray(3)));
  EXPECT_FALSE(InNursery(newTenured())) << "an explicitly tenured object";

  // Turning the parameter off sends the same default allocation to the tenured heap, and turning
  // it on again brings it back to the nursery.
  ASSERT_TRUE(gc()->setGCParameter(JSGC_NURSERY_ENABLED, 0));
  EXPECT_FALSE(nursery().isEnabled());
  EXPECT_FALSE(InNursery(heap.newPlain()));
  ASSERT_TRUE(gc()->setGCParameter(JSGC_NURSERY_ENABLED, 1));
  EXPECT_TRUE(InNursery(heap.newPlain()));
}

TEST_F(NurseryObjectsTest, SwitchingTheNurseryOffPromotesWhatIsReachable) {
  Rooted<JSObject*> root(heap.rt(), RootKind::Object, heap.newPlain());
  heap.put(root.get()->asNative(), "x", JS::Int32Value(7));
  // Switching off has to empty the nursery first. The object moves, so the checks below go through
  // the root and not through a pointer saved earlier.
  ASSERT_TRUE(gc()->setGCParameter(JSGC_NURSERY_ENABLED, 0));
  EXPECT_FALSE(InNursery(root.get()));
  EXPECT_EQ(heap.get(root.get()->asNative(), heap.key("x")), JS::Int32Value(7));
}

TEST_F(NurseryObjectsTest, SlotWritesRecordOnlyNurseryValuesInTenuredObjects) {
  NativeObject* holder = newTenured(gc::AllocKind::Object8);
  NativeObject* young = heap.newPlain();
  // The three properties are added first so that the raw setSlot calls below write to slots that
  // already exist.
  fill(holder, 3, [](int) { return JS::Int32Value(1); });
  // Starts from an empty buffer, so that what is found later comes from the writes under test.
  buffer().clear();

  holder->setSlot(0, JS::Int32Value(5));
  holder->setSlot(1, JS::ObjectValue(newTenured()));
  EXPECT_TRUE(buffer().isEmpty()) << "primitives and tenured cells need no entry";

  young->setSlot(0, JS::ObjectValue(heap.newPlain()));
  EXPECT_TRUE(buffer().isEmpty()) << "a nursery object is traced anyway";

  holder->setSlot(2, JS::ObjectValue(young));
  ASSERT_TRUE(buffer().slotsBuffer.hasLast);
  // An entry names the object, the first slot and the number of slots: here slot 2 and one slot.
  EXPECT_EQ(buffer().slotsBuffer.lastEdge, (SlotsEdge{holder, 2, 1}));
  holder->setSlot(1, JS::ObjectValue(young));
  // Slot 1 touches the recorded range, so the entry grows downwards to start at 1 and cover two
  // slots, 1 and 2.
  EXPECT_EQ(buffer().slotsBuffer.lastEdge, (SlotsEdge{holder, 1, 2})) << "widened, one entry";
  // The widened entry is still held as the last edge, so nothing has been moved into the set.
  EXPECT_TRUE(buffer().slotsBuffer.edgeSet.Empty());
}

// Where the only reference to a nursery object lives; each row checks that exactly the reachable
// objects are promoted with their contents and that the reference was updated.
enum class Holder { StackRoot, TenuredSlot, TenuredDynamicSlot, TenuredElements, Unreachable };

TEST_F(NurseryObjectsTest, PromotesObjectsReachableFromEveryKindOfHolder) {
  struct Case {
    const char* name;
    Holder holder;
  } cases[] = {
      {"stack root", Holder::StackRoot},
      {"fixed slot of a tenured object", Holder::TenuredSlot},
      {"dynamic slot of a tenured object", Holder::TenuredDynamicSlot},
      {"elements of a tenured array", Holder::TenuredElements},
      {"nothing", Holder::Unreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the nursery left over from the row before, so that the number of promoted cells at
    // the end belongs to this row alone.
    minorGC();
    // The young object owns dynamic slots and elements, which hold further young objects.
    NativeObject* young = heap.newPlain(nullptr, gc::AllocKind::Object2);
    // Nine properties are more than an Object2 cell holds inline, so the later ones land in
    // dynamic slots and both kinds of storage are moved.
    fill(young, 9, [&](int) { return JS::ObjectValue(heap.newPlain()); });
    for (int i = 0; i < 9; ++i)
      heap.put(prop(young, i).ToObjectOrNull()->asNative(), "n", JS::Int32Value(i));
    // Room comes first, then the initialized length, then the stores, since setDenseElement writes
    // to an element that already counts as initialized.
    ASSERT_TRUE(young->growElements(heap.cx(), 4));
    young->setDenseInitializedLength(2);
    young->setDenseElement(0, JS::ObjectValue(heap.newArray(1)));
    young->setDenseElement(1, JS::BooleanValue(true));
    ASSERT_TRUE(InNursery(young));

    Rooted<JSObject*> stackRoot(heap.rt(), RootKind::Object, nullptr);
    // Keeps the tenured holder alive. The raw pointer beside it stays usable because a minor
    // collection does not move the holder, and stackRoot stays null in these rows, so the holder's
    // edge is the one path to the young object.
    PersistentRooted<JSObject*> tenuredRoot(heap.rt(), RootKind::Object, nullptr);
    NativeObject* tenured = nullptr;
    switch (c.holder) {
      case Holder::StackRoot:
        stackRoot.set(young);
        break;
      case Holder::TenuredSlot:
        tenured = newTenured();
        heap.put(tenured, "young", JS::ObjectValue(young));
        break;
      case Holder::TenuredDynamicSlot:
        tenured = newTenured(gc::AllocKind::Object0);
        // Five integers go in first, so that "young" is the sixth property of an object without
        // fixed slots and its value sits among the dynamic slots. Integers need no store buffer
        // entry, which leaves the one edge under test.
        fill(tenured, 5, [](int i) { return JS::Int32Value(i); });
        heap.put(tenured, "young", JS::ObjectValue(young));
        break;
      case Holder::TenuredElements: {
        tenured = NativeObject::Create(heap.cx(), &ArrayObjectClass, nullptr,
                                       gc::AllocKind::Object0, NewObjectHeap::Tenured);
        ASSERT_TRUE(tenured);
        ASSERT_TRUE(tenured->growElements(heap.cx(), 3));
        tenured->setDenseInitializedLength(3);
        tenured->setDenseElement(0, JS::Int32Value(0));
        tenured->setDenseElement(1, JS::NullValue());
        // The nursery pointer is the last of three elements, after an integer and a null, so the
        // recorded position has to be the right one for the edge to be found.
        tenured->setDenseElement(2, JS::ObjectValue(young));
        break;
      }
      case Holder::Unreachable:
        break;
    }
    if (tenured) {
      ASSERT_FALSE(InNursery(tenured));
      tenuredRoot.set(tenured);
    }
    uint64_t before = nursery().collectionCount;
    minorGC();
    // Makes sure exactly one collection ran, so lastCollection below describes the one that
    // promoted this row's objects.
    ASSERT_EQ(nursery().collectionCount, before + 1);
    EXPECT_EQ(tenuredEdgesIntoNursery(), 0u) << "a full heap walk finds no pointer left behind";

    NativeObject* moved = nullptr;
    switch (c.holder) {
      case Holder::StackRoot:
        // From here on young is a stale address. The new one is read back from whatever held the
        // reference, which also shows that the holder was updated.
        moved = stackRoot.get()->asNative();
        break;
      case Holder::TenuredSlot:
      case Holder::TenuredDynamicSlot:
        moved = heap.get(tenured, heap.key("young")).ToObjectOrNull()->asNative();
        break;
      case Holder::TenuredElements:
        moved = tenured->getDenseElement(2).ToObjectOrNull()->asNative();
        break;
      case Holder::Unreachable:
        // With no holder, neither the object nor the ten objects it refers to may survive, so the
        // count is 0 and there is nothing further to look at.
        EXPECT_EQ(nursery().lastCollection.tenuredCells, 0u);
        continue;
    }
    EXPECT_NE(moved, young);
    EXPECT_FALSE(InNursery(moved));
    for (int i = 0; i < 9; ++i) {
      JS::Value child = prop(moved, i);
      ASSERT_TRUE(child.IsObject());
      EXPECT_FALSE(InNursery(child.ToObjectOrNull()));
      // The number stored in each child shows that the slots kept their order during the copy, not
      // merely that some object is there.
      EXPECT_EQ(heap.get(child.ToObjectOrNull()->asNative(), heap.key("n")), JS::Int32Value(i));
    }
    ASSERT_EQ(moved->getDenseInitializedLength(), 2u);
    EXPECT_FALSE(InNursery(moved->getDenseElement(0).ToObjectOrNull()));
    EXPECT_EQ(ArrayLength(moved->getDenseElement(0).ToObjectOrNull()->asNative()), 1u);
    EXPECT_EQ(moved->getDenseElement(1), JS::BooleanValue(true));
    // young, its nine children and the array in its elements
    EXPECT_EQ(nursery().lastCollection.tenuredCells, 11u);
  }
}

// Young objects' small slot and element buffers are nursery memory, grown out of it into malloc
// when they outgrow it, and copied out when their owner is promoted.
TEST_F(NurseryObjectsTest, SmallBuffersOfYoungObjectsMoveOutOfTheNurseryWithThem) {
  // Starts with an empty nursery, so that the cells and bytes counted at the end are those of the
  // four rooted objects.
  minorGC();
  Rooted<JSObject*> plain(heap.rt(), RootKind::Object,
                          heap.newPlain(nullptr, gc::AllocKind::Object0));
  // An Object0 cell has no inline slots, so all five values go to a slot buffer.
  fill(plain.get()->asNative(), 5, [](int i) { return JS::Int32Value(i * 3); });
  Rooted<JSObject*> array(heap.rt(), RootKind::Object, heap.newArray(0));
  ASSERT_TRUE(array.get()->asNative()->growElements(heap.cx(), 6));
  array.get()->asNative()->setDenseInitializedLength(6);
  for (uint32_t i = 0; i < 6; ++i) {
    array.get()->asNative()->setDenseElement(i, JS::Int32Value(int32_t(i) + 100));
  }
  Rooted<JSObject*> big(heap.rt(), RootKind::Object, heap.newArray(0));
  ASSERT_TRUE(big.get()->asNative()->growElements(heap.cx(), 1000));
  auto slotsOf = [](JSObject* aObject) { return aObject->asNative()->slotsHeader(); };
  auto elementsOf = [](JSObject* aObject) {
    ObjectElements* header = aObject->asNative()->elementsHeader();
    // Elements shifted off the front leave the header further into the buffer. Stepping back by
    // numShifted() gives the start of the allocation, which is the address to test for being
    // inside the nursery.
    return reinterpret_cast<JS::Value*>(header) - header->numShifted();
  };
  EXPECT_TRUE(nursery().isInside(slotsOf(plain.get())));
  EXPECT_TRUE(nursery().isInside(elementsOf(array.get())));
  EXPECT_FALSE(nursery().isInside(elementsOf(big.get()))) << "too large for the nursery";

  // Outgrowing the nursery's buffer limit moves the slots into malloc with their values.
  Rooted<JSObject*> grown(heap.rt(), RootKind::Object,
                          heap.newPlain(nullptr, gc::AllocKind::Object0));
  fill(grown.get()->asNative(), 4, [](int i) { return JS::Int32Value(i); });
  ASSERT_TRUE(nursery().isInside(slotsOf(grown.get())));
  // The first four properties are written again with the same values, and the remaining 196 push
  // the slots past the nursery's limit for buffers.
  fill(grown.get()->asNative(), 200, [](int i) { return JS::Int32Value(i); });
  EXPECT_FALSE(nursery().isInside(slotsOf(grown.get())));
  EXPECT_EQ(prop(grown.get()->asNative(), 3), JS::Int32Value(3));
  EXPECT_EQ(prop(grown.get()->asNative(), 199), JS::Int32Value(199));

  minorGC();
  // The list is built after the collection from the roots, so it holds the new addresses.
  for (JSObject* object : {plain.get(), array.get(), big.get(), grown.get()}) {
    ASSERT_FALSE(InNursery(object));
    EXPECT_FALSE(nursery().isInside(slotsOf(object)));
    EXPECT_FALSE(nursery().isInside(elementsOf(object)));
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(prop(plain.get()->asNative(), i), JS::Int32Value(i * 3));
  NativeObject* moved = array.get()->asNative();
  ASSERT_EQ(moved->getDenseInitializedLength(), 6u);
  for (uint32_t i = 0; i < 6; ++i)
    EXPECT_EQ(moved->getDenseElement(i), JS::Int32Value(int32_t(i) + 100));
  // Capacity may have been rounded up beyond the six elements asked for, so a lower bound is
  // checked here and the real capacity enters the byte count below.
  EXPECT_GE(moved->elementsHeader()->capacity, 6u);
  // The copied buffers count as promoted bytes beside the cells and their header words.
  size_t expected = 0;
  for (JSObject* object : {plain.get(), array.get(), big.get(), grown.get()}) {
    // Each promoted cell counts with the size of its alloc kind and the header that precedes it in
    // the nursery.
    expected += gc::ThingSize(object->arena()->allocKind) + gc::kNurseryCellHeaderBytes;
  }
  // Two buffers are added: the slots of plain and the elements of array. Those of big and grown
  // were already outside the nursery, so promotion copied nothing for them and they must not be
  // counted.
  expected += sizeof(ObjectSlots) + slotsOf(plain.get())->capacity * sizeof(JS::Value);
  expected +=
      (ObjectElements::kHeaderSlots + moved->elementsHeader()->capacity) * sizeof(JS::Value);
  EXPECT_EQ(nursery().lastCollection.tenuredCells, 4u);
  EXPECT_EQ(nursery().lastCollection.tenuredBytes, expected);
}

// A requested major collection empties the nursery first, so it waits for the next object
// allocation: code that makes shapes, property maps or strings for an object keeps its pointer.
TEST_F(NurseryObjectsTest, ARequestedCollectionWaitsForAnObjectAllocation) {
  Rooted<JSObject*> root(heap.rt(), RootKind::Object, heap.newPlain());
  NativeObject* young = root.get()->asNative();
  // Remembered so that the checks can tell a request from a collection that really ran.
  uint64_t majors = gc()->majorGCNumber;
  ASSERT_TRUE(gc()->requestMajorGC(JS::GCReason::API));
  fill(young, 20, [](int i) { return JS::Int32Value(i); });  // new shapes and property maps
  (void)heap.atom("a string made now");
  EXPECT_EQ(gc()->majorGCNumber, majors);
  // Comparing the root with the raw pointer shows that young was still valid through all the
  // property writes above.
  EXPECT_EQ(root.get(), young) << "nothing moved";
  (void)heap.newPlain();
  // The object allocation just made is the point where the pending request is carried out, and the
  // nursery is emptied on the way.
  EXPECT_EQ(gc()->majorGCNumber, majors + 1);
  EXPECT_FALSE(InNursery(root.get()));
  EXPECT_EQ(prop(root.get()->asNative(), 19), JS::Int32Value(19));
}

TEST_F(NurseryObjectsTest, ObjectsWithANurseryPrototypeFollowItsPromotion) {
  Rooted<JSObject*> proto(heap.rt(), RootKind::Object, heap.newPlain());
  heap.put(proto.get()->asNative(), "inherited", JS::Int32Value(42));
  Rooted<JSObject*> child(heap.rt(), RootKind::Object, heap.newPlain(proto.get()));
  ASSERT_TRUE(InNursery(proto.get()));
  minorGC();
  ASSERT_FALSE(InNursery(proto.get()));
  // The child reaches its prototype through its shape, not through a slot, so updating the
  // object's own slots would not be enough to keep this link right.
  EXPECT_EQ(child.get()->staticPrototype(), proto.get()) << "the base shape was traced again";
  EXPECT_EQ(heap.get(child.get()->asNative(), heap.key("inherited")), JS::Int32Value(42));
  EXPECT_EQ(tenuredEdgesIntoNursery(), 0u);
  // The same prototype finds the same initial shape after the move.
  NativeObject* sibling = heap.newPlain(proto.get());
  // The child gained no properties of its own, so it still has the initial shape for this
  // prototype. Getting the same shape for a sibling means the lookup works with the prototype's
  // new address.
  EXPECT_EQ(sibling->shape(), child.get()->shape());
}

TEST_F(NurseryObjectsTest, UniqueIdsStayWithPromotedObjects) {
  Rooted<JSObject*> root(heap.rt(), RootKind::Object, heap.newPlain());
  uint64_t id = 0;
  ASSERT_TRUE(root.get()->asNative()->ensureUniqueId(heap.cx(), &id));
  minorGC();
  uint64_t after = 0;
  // The second call has to find the id given before the move. Had the link between object and id
  // been lost with the old address, a new id would be handed out.
  ASSERT_TRUE(root.get()->asNative()->ensureUniqueId(heap.cx(), &after));
  EXPECT_EQ(after, id);
}

TEST_F(NurseryObjectsTest, WeakMapEntriesWithNurseryKeysAreKeyedAgainAfterPromotion) {
  PersistentRooted<JSObject*> mapObject(heap.rt(), RootKind::Object, NewWeakMapObject(heap.cx()));
  ASSERT_TRUE(mapObject.get());
  ObjectToObjectWeakMap* map = WeakMapOf(mapObject.get()->asNative());
  ASSERT_TRUE(map);
  Rooted<JSObject*> key(heap.rt(), RootKind::Object, heap.newPlain());
  // Not rooted: once it is in the map, the entry under the live key is what keeps the value alive
  // through the collection.
  NativeObject* value = heap.newPlain();
  heap.put(value, "v", JS::Int32Value(3));
  NativeObject* tenuredKey = newTenured();
  ASSERT_TRUE(map->put(key.get(), value));
  ASSERT_TRUE(map->put(tenuredKey, heap.newPlain()));
  // Kept for comparing addresses and not read through, since the cell behind it is gone after the
  // collection.
  JSObject* oldKey = key.get();
  minorGC();
  ASSERT_NE(key.get(), oldKey);
  // The map is looked up by the key's new address, which finds the entry only if the table was
  // keyed again after the move.
  JSObject* found = map->lookup(key.get());
  ASSERT_TRUE(found);
  EXPECT_FALSE(InNursery(found));
  EXPECT_EQ(heap.get(found->asNative(), heap.key("v")), JS::Int32Value(3));
  ASSERT_TRUE(map->lookup(tenuredKey));
  EXPECT_FALSE(InNursery(map->lookup(tenuredKey))) << "a nursery value of a tenured key";
  // Keying again must neither drop an entry nor leave a second one under the old address.
  EXPECT_EQ(map->count(), 2u);
}

// A list of young objects, each with elements and dynamic slots, built and checked while a minor
// collection runs every Nth object allocation in a one-page nursery.
TEST_F(NurseryObjectsTest, ListsSurviveACollectionEveryNthAllocation) {
  // The nursery is off while both limits change, so it comes up again at one page of 4096 bytes.
  ASSERT_TRUE(gc()->setGCParameter(JSGC_NURSERY_ENABLED, 0));
  ASSERT_TRUE(gc()->setGCParameter(JSGC_MIN_NURSERY_BYTES, 4096));
  ASSERT_TRUE(gc()->setGCParameter(JSGC_MAX_NURSERY_BYTES, 4096));
  ASSERT_TRUE(gc()->setGCParameter(JSGC_NURSERY_ENABLED, 1));
  // A period of 1 collects at each object allocation, so hardly anything stays young, while 64
  // lets many linked objects sit in the nursery and be promoted together.
  for (uint32_t period : {1u, 3u, 64u}) {
    SCOPED_TRACE(period);
    gc::detail::SetMinorCollectionStressForTesting(period);
    // The three roots live outside the loop and are set again on each pass. The loop body reads
    // objects back through them after allocations, since a raw pointer would go stale.
    Rooted<JSObject*> head(heap.rt(), RootKind::Object, nullptr);
    Rooted<JSObject*> node(heap.rt(), RootKind::Object, nullptr);
    Rooted<JSObject*> array(heap.rt(), RootKind::Object, nullptr);
    constexpr int kLength = 150;
    for (int i = 0; i < kLength; ++i) {
      node.set(heap.newPlain(nullptr, gc::AllocKind::Object0));
      heap.put(node.get()->asNative(), "next",
               head.get() ? JS::ObjectValue(head.get()) : JS::NullValue());
      heap.put(node.get()->asNative(), "i", JS::Int32Value(i));
      array.set(heap.newArray(0));
      ASSERT_TRUE(array.get()->asNative()->growElements(heap.cx(), 2));
      array.get()->asNative()->setDenseInitializedLength(2);
      array.get()->asNative()->setDenseElement(0, JS::Int32Value(i * 2));
      // The item is made in a statement of its own, before array.get() is read. In a single
      // expression the array's address would be taken first and could be out of date by the time
      // of the store.
      JS::Value item = JS::ObjectValue(heap.newPlain());  // may move the array
      array.get()->asNative()->setDenseElement(1, item);
      heap.put(node.get()->asNative(), "items", JS::ObjectValue(array.get()));
      head.set(node.get());
    }
    // The check below walks the list with raw pointers, so forced collections have to be off by
    // then.
    gc::detail::SetMinorCollectionStressForTesting(0);
    // Nodes were added at the front, so the walk meets 149 first and ends with 0. After the last
    // node the counter stands at -1, which shows that all 150 were visited.
    int expected = kLength - 1;
    for (JSObject* at = head.get(); at;) {
      NativeObject* n = at->asNative();
      ASSERT_EQ(heap.get(n, heap.key("i")), JS::Int32Value(expected));
      NativeObject* items = heap.get(n, heap.key("items")).ToObjectOrNull()->asNative();
      ASSERT_EQ(items->getDenseElement(0), JS::Int32Value(expected * 2));
      ASSERT_TRUE(items->getDenseElement(1).IsObject());
      JS::Value next = heap.get(n, heap.key("next"));
      at = next.IsObject() ? next.ToObjectOrNull() : nullptr;
      --expected;
    }
    EXPECT_EQ(expected, -1);
    minorGC();
    EXPECT_EQ(tenuredEdgesIntoNursery(), 0u);
  }
}

TEST_F(NurseryObjectsTest, ADeadObjectIsPoisonedAfterItsCollection) {
  // Held by a raw pointer and no root, so the collection does not promote it and its cell is part
  // of the space given up.
  NativeObject* young = heap.newPlain();
  heap.put(young, "x", JS::Int32Value(1));
  minorGC();
  // The whole collected space was overwritten; reading the old cell is what ASan reports.
  EXPECT_DEATH((void)*reinterpret_cast<volatile uint64_t*>(young),
               "use-after-poison|AddressSanitizer");
}

}  // namespace
}  // namespace js::test

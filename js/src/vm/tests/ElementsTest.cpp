// Dense elements and slots: capacity rounding, the sparse threshold and densification, holes,
// shifting, integrity flags, dynamic slot sizes, dictionary slot reuse and unique ids.
#include <gtest/gtest.h>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/SliceBudget.h"
#include "js/src/vm/tests/ObjectTestHeap.h"

namespace js::test {
namespace {

// Define goes through the engine's own define operation, so the engine and not the test chooses
// between dense elements and named properties. A failed assertion inside Define returns from
// Define alone, and the calling test goes on.
class ElementsTest : public testing::Test {
 protected:
  ObjectTestHeap heap;
  JSContext* cx() { return heap.cx(); }
  void Define(NativeObject* aObject, uint32_t aIndex, const JS::Value& aValue) {
    ObjectOpResult result;
    ASSERT_TRUE(NativeDefineProperty(cx(), aObject, PropertyKey::Int(aIndex),
                                     PropertyDescriptor::Data(aValue), &result));
    ASSERT_TRUE(result.ok());
  }
};

TEST_F(ElementsTest, CapacityRoundsToPowerOfTwoSlots) {
  struct {
    uint32_t required;
    uint32_t capacity;
  } cases[] = {{1, 6}, {6, 6}, {7, 14}, {14, 14}, {15, 30}};
  // Every expected capacity is two short of a power of two: 6 + 2 = 8, 14 + 2 = 16, 30 + 2 = 32. A
  // request for 7 no longer fits the first size and gets 14.
  for (const auto& c : cases) {
    NativeObject* object = heap.newPlain();
    ASSERT_TRUE(object->growElements(cx(), c.required));
    EXPECT_EQ(object->getDenseCapacity(), c.capacity) << "required " << c.required;
  }
}

TEST_F(ElementsTest, FarIndexIsNamedUnlessAnEighthIsPresent) {
  NativeObject* sparse = heap.newArray();
  Define(sparse, 5000, JS::Int32Value(5000));
  EXPECT_EQ(sparse->getDenseInitializedLength(), 0u) << "index 5000 alone is too sparse";
  EXPECT_TRUE(sparse->hasFlag(kObjectFlagIndexed));
  EXPECT_EQ(ArrayLength(sparse), 5001u);
  EXPECT_EQ(heap.get(sparse, PropertyKey::Int(5000)), JS::Int32Value(5000));
  // Once named indexed properties exist, indexes beyond the capacity are named too.
  Define(sparse, 100, JS::Int32Value(100));
  EXPECT_EQ(sparse->getDenseInitializedLength(), 0u);
  EXPECT_EQ(heap.get(sparse, PropertyKey::Int(100)), JS::Int32Value(100));

  NativeObject* dense = heap.newArray();
  // This loop stores 625 elements. With index 5000 there are 626 present out of 5001 indexes, and
  // 626 * 8 = 5008 just reaches 5001, so this array stays dense where the one above did not.
  for (uint32_t i = 0; i <= 624; ++i) Define(dense, i, JS::Int32Value(int32_t(i)));
  EXPECT_TRUE(dense->elementsHeader()->isPacked());
  Define(dense, 5000, JS::Int32Value(5000));
  EXPECT_FALSE(dense->hasFlag(kObjectFlagIndexed));
  EXPECT_EQ(dense->getDenseInitializedLength(), 5001u);
  EXPECT_TRUE(dense->containsDenseElement(5000));
  EXPECT_FALSE(dense->containsDenseElement(4000));
  EXPECT_FALSE(dense->elementsHeader()->isPacked());
  EXPECT_EQ(ArrayLength(dense), 5001u);
  // Index 700 lies in the gap from 625 to 4999, which was filled with holes; a read of a hole
  // finds no property and gives undefined.
  EXPECT_EQ(heap.get(dense, PropertyKey::Int(700)), JS::UndefinedValue());
}

TEST_F(ElementsTest, NamedIndexesBecomeDenseAgain) {
  NativeObject* object = heap.newPlain(nullptr, gc::AllocKind::Object0);
  Define(object, 3000, JS::Int32Value(3000));
  ASSERT_TRUE(object->hasFlag(kObjectFlagIndexed));
  ASSERT_TRUE(object->toDictionaryMode(cx()));
  // Densification is tried when the slot span reaches a power of two: at 512 properties an
  // eighth of 3001 indexes is present.
  for (uint32_t i = 0; i < 510; ++i) Define(object, i, JS::Int32Value(int32_t(i)));
  // Index 3000 and the indexes 0 to 509 make 511 named properties. At the power of two before, 256
  // properties, 256 * 8 = 2048 was short of 3001, so nothing has moved yet.
  EXPECT_TRUE(object->hasFlag(kObjectFlagIndexed));
  EXPECT_EQ(object->getDenseInitializedLength(), 0u);
  Define(object, 510, JS::Int32Value(510));
  EXPECT_FALSE(object->hasFlag(kObjectFlagIndexed));
  EXPECT_EQ(object->getDenseInitializedLength(), 3001u);
  EXPECT_TRUE(object->containsDenseElement(3000));
  EXPECT_TRUE(object->containsDenseElement(510));
  EXPECT_FALSE(object->containsDenseElement(511));
  EXPECT_EQ(heap.get(object, PropertyKey::Int(3000)), JS::Int32Value(3000));
  EXPECT_EQ(heap.get(object, PropertyKey::Int(17)), JS::Int32Value(17));
}

TEST_F(ElementsTest, HolesClearThePackedFlag) {
  NativeObject* object = heap.newPlain();
  Define(object, 0, JS::Int32Value(0));
  Define(object, 1, JS::Int32Value(1));
  EXPECT_TRUE(object->elementsHeader()->isPacked());
  Define(object, 3, JS::Int32Value(3));
  EXPECT_FALSE(object->elementsHeader()->isPacked());
  EXPECT_FALSE(object->containsDenseElement(2));
  PropertyResult prop;
  ASSERT_TRUE(NativeLookupOwnProperty(cx(), object, PropertyKey::Int(2), &prop));
  EXPECT_FALSE(prop.found());
  ObjectOpResult result;
  // The length goes from 4 to 3 and stops there, although index 2 is a hole as well: trimming
  // takes off the deleted element alone.
  ASSERT_TRUE(NativeDeleteProperty(cx(), object, PropertyKey::Int(3), &result));
  EXPECT_EQ(object->getDenseInitializedLength(), 3u) << "deleting the last trims";
  // A delete that is not at the end leaves a hole in its place and keeps the length.
  ASSERT_TRUE(NativeDeleteProperty(cx(), object, PropertyKey::Int(0), &result));
  EXPECT_EQ(object->getDenseInitializedLength(), 3u);
  EXPECT_FALSE(object->containsDenseElement(0));
}

TEST_F(ElementsTest, OtherMagicValuesAmongElementsStop) {
  NativeObject* object = heap.newPlain();
  Define(object, 0, JS::Int32Value(0));
  // Written straight into the element storage, past the define path. Lookups take a magic element
  // to be a hole and check its reason, so a magic value with another reason must stop the process
  // and not pass for an absent element.
  object->elements()[0] = JS::Value::Tagged(JS::Value::Magic, 3);
  PropertyResult prop;
  EXPECT_DEATH((void)NativeLookupOwnProperty(cx(), object, PropertyKey::Int(0), &prop),
               "HLV_RELEASE_ASSERT\\(whyMagic\\(\\) == why\\)");
}

TEST_F(ElementsTest, ShiftAndUnshiftReuseFrontSlots) {
  NativeObject* object = heap.newPlain();
  for (uint32_t i = 0; i < 20; ++i) Define(object, i, JS::Int32Value(int32_t(i)));
  // Both are read after the loop because growing the elements may move them; the later checks
  // compare against this final place and size.
  uint32_t capacity = object->getDenseCapacity();
  JS::Value* before = object->elements();
  ASSERT_TRUE(object->tryShiftDenseElements(2));
  EXPECT_EQ(object->elements(), before + 2);
  EXPECT_EQ(object->elementsHeader()->numShifted(), 2u);
  EXPECT_EQ(object->getDenseInitializedLength(), 18u);
  EXPECT_EQ(object->getDenseElement(0), JS::Int32Value(2));
  // One of the two dead slots in front is taken back, so the start moves down by one, the new
  // element 0 is undefined and the value 2 goes from index 0 to index 1.
  ASSERT_TRUE(object->tryUnshiftDenseElements(1));
  EXPECT_EQ(object->elements(), before + 1) << "the dead front slot is taken back";
  EXPECT_EQ(object->elementsHeader()->numShifted(), 1u);
  EXPECT_EQ(object->getDenseElement(0), JS::UndefinedValue());
  EXPECT_EQ(object->getDenseElement(1), JS::Int32Value(2));
  EXPECT_EQ(object->getDenseCapacity() + object->elementsHeader()->numShifted(), capacity);
  // Reclaiming moves the values down to the original start, so the last dead slot counts as
  // capacity again while every index keeps its value.
  object->reclaimShiftedElements();
  EXPECT_EQ(object->elements(), before);
  EXPECT_EQ(object->getDenseElement(1), JS::Int32Value(2));
  EXPECT_EQ(object->getDenseCapacity(), capacity);
}

TEST_F(ElementsTest, ElementsShiftedBetweenMarkingSlicesLoseNoneTheArrayStillHolds) {
  // The marker scans elements and slots in ranges resumed across slices; elements leave the front
  // between slices, and whatever the object still holds at the end must be alive.
  NativeObject* object = heap.newPlain();
  const uint32_t kElements = 3000;
  // Nothing but this element refers to each new object, so an element the marker passes over shows
  // up as a dead cell at the end.
  for (uint32_t i = 0; i < kElements; ++i) Define(object, i, JS::ObjectValue(heap.newPlain()));
  std::vector<std::string> names;
  for (int i = 0; i < 24; ++i) {
    names.push_back("p" + std::to_string(i));
    heap.put(object, names.back().c_str(), JS::ObjectValue(heap.newPlain()));
  }
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(object));
  gc::GCRuntime* gc = cx()->runtime()->gc;
  gc->incrementalGCEnabled = true;
  JS::StartIncrementalGC(cx(), JS::GCOptions::Normal, JS::GCReason::API,
                         gc::SliceBudget(gc::WorkBudget(50)));
  size_t markSlices = 0;
  while (JS::IsIncrementalGCInProgress(cx())) {
    // Each shift lowers the index of every remaining element by one, so a scan resumed at a saved
    // index would pass over an element unless the shift is allowed for. Shifting happens only
    // while marking, and the last element is left in place.
    if (gc->collectionState == gc::State::Mark && object->getDenseInitializedLength() > 1) {
      ++markSlices;
      ASSERT_TRUE(object->tryShiftDenseElements(1));
    }
    JS::IncrementalGCSlice(cx(), JS::GCReason::API, gc::SliceBudget(gc::WorkBudget(50)));
  }
  // Had marking ended within a few slices, hardly any shift would have fallen between two of them
  // and the checks below would prove little.
  EXPECT_GT(markSlices, 10u);
  // A cell counts as dead when its arena has been given back, which the kind Limit shows, or when
  // the arena lists the cell's offset as free.
  auto alive = [](const JS::Value& aValue) {
    auto* cell = reinterpret_cast<gc::Cell*>(aValue.ToObjectOrNull());
    gc::Arena* arena = cell->arena();
    return arena->allocKind != gc::AllocKind::Limit &&
           !arena->isFreeCell(cell->address() - arena->address());
  };
  size_t dead = 0;
  for (uint32_t i = 0; i < object->getDenseInitializedLength(); ++i) {
    dead += !alive(object->getDenseElement(i));
  }
  for (const std::string& name : names) dead += !alive(heap.get(object, heap.key(name.c_str())));
  EXPECT_EQ(dead, 0u);
}

TEST_F(ElementsTest, IntegrityLevelsFlagTheElements) {
  struct {
    int level;
    bool frozen;
  } cases[] = {{0, false}, {1, true}};
  for (const auto& c : cases) {
    NativeObject* object = heap.newPlain();
    Define(object, 0, JS::Int32Value(1));
    ASSERT_TRUE(object->applyElementsIntegrityLevel(cx(), c.level));
    EXPECT_TRUE(object->elementsHeader()->isSealed());
    EXPECT_EQ(object->elementsHeader()->isFrozen(), c.frozen);
    EXPECT_EQ(object->hasFlag(kObjectFlagFrozenElements), c.frozen);
    ObjectOpResult result;
    // The call returns true because no exception is pending; the refusal is in the result record.
    // Callers have to look at both.
    ASSERT_TRUE(NativeDeleteProperty(cx(), object, PropertyKey::Int(0), &result));
    EXPECT_EQ(result.failureCode(), uint32_t(JSMSG_CANT_DELETE));
  }
}

TEST_F(ElementsTest, DynamicSlotCounts) {
  const JSClass* plain = &PlainObjectClass;
  const JSClass* array = &ArrayObjectClass;
  struct {
    uint32_t fixed, span;
    const JSClass* clasp;
    uint32_t count;
  } cases[] = {{4, 4, plain, 0}, {4, 5, plain, 6}, {4, 11, plain, 14}, {0, 1, array, 2},
               {0, 2, array, 2}, {0, 3, array, 6}, {2, 9, plain, 14},  {0, 31, plain, 62}};
  // What does not fit the fixed slots is rounded up so that the count plus 2 is a power of two:
  // span 31 with none fixed gives 62, as 31 + 2 = 33 needs 64. Arrays start at 2 where plain
  // objects start at 6.
  for (const auto& c : cases) {
    EXPECT_EQ(NativeObject::DynamicSlotsCount(c.fixed, c.span, c.clasp), c.count)
        << c.fixed << " fixed, span " << c.span;
  }
  NativeObject* object = heap.newPlain(nullptr, gc::AllocKind::Object2);
  // Two of the three values fill the fixed slots, and the third alone brings in the smallest
  // dynamic allocation.
  for (const char* name : {"a", "b", "c"}) heap.put(object, name, JS::Int32Value(1));
  EXPECT_EQ(object->numDynamicSlots(), 6u);
}

TEST_F(ElementsTest, DictionarySlotsAreReusedNewestFreedFirst) {
  NativeObject* object = heap.newPlain(nullptr, gc::AllocKind::Object0);
  for (int i = 0; i < 23; ++i) {
    heap.put(object, ("s" + std::to_string(i)).c_str(), JS::Int32Value(i));
  }
  ASSERT_TRUE(object->toDictionaryMode(cx()));
  // The properties took slots in order, so s20 and s21 free slots 20 and 21, and s22 still sits
  // above both. The slot freed last is handed out first: n1 gets 21 and n2 gets 20.
  ASSERT_TRUE(object->removeProperty(cx(), heap.key("s20")));
  ASSERT_TRUE(object->removeProperty(cx(), heap.key("s21")));
  uint32_t first, second;
  ASSERT_TRUE(object->addProperty(cx(), heap.key("n1"), kDefaultDataFlags, &first));
  ASSERT_TRUE(object->addProperty(cx(), heap.key("n2"), kDefaultDataFlags, &second));
  EXPECT_EQ(first, 21u);
  EXPECT_EQ(second, 20u);
  EXPECT_EQ(heap.get(object, heap.key("s22")), JS::Int32Value(22));
}

TEST_F(ElementsTest, UniqueIdsWithoutDynamicSlotsAndAfterShrinking) {
  NativeObject* object = heap.newPlain();
  // Objects without dynamic slots start out on a shared header, which cannot hold an id of one
  // object; asking for an id therefore has to give the object its own.
  ASSERT_TRUE(object->slotsHeader()->isShared());
  uint64_t id, again;
  ASSERT_TRUE(object->ensureUniqueId(cx(), &id));
  EXPECT_FALSE(object->slotsHeader()->isShared()) << "a header of capacity 0 holds the id";
  EXPECT_EQ(object->numDynamicSlots(), 0u);
  ASSERT_TRUE(object->ensureUniqueId(cx(), &again));
  EXPECT_EQ(id, again);
  uint64_t otherId;
  ASSERT_TRUE(heap.newPlain()->ensureUniqueId(cx(), &otherId));
  EXPECT_NE(otherId, id);

  NativeObject* grown = heap.newPlain(nullptr, gc::AllocKind::Object0);
  heap.put(grown, "x", JS::Int32Value(1));
  ASSERT_TRUE(grown->ensureUniqueId(cx(), &id));
  // The id lives in the slots header, so shrinking must not go back to the shared header once an
  // id is there.
  grown->shrinkSlots(cx(), grown->numDynamicSlots(), 0);
  EXPECT_EQ(grown->numDynamicSlots(), 0u);
  ASSERT_TRUE(grown->ensureUniqueId(cx(), &again));
  EXPECT_EQ(id, again) << "shrinking to 0 keeps the header";
}

}  // namespace
}  // namespace js::test

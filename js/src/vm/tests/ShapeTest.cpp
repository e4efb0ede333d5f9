// Shapes: uniqueness in a zone, property transitions with the add-property cache, dictionary
// mode, prototype changes, weak tables swept after marking, and the collector's tracing.
#include <gtest/gtest.h>

#include <string>

#include "js/src/vm/Shape.h"
#include "js/src/vm/tests/ObjectTestHeap.h"

namespace js::test {
namespace {

// gtest builds a new fixture for each test, so every test starts with its own ObjectTestHeap and
// context.
class ShapeTest : public testing::Test {
 protected:
  ObjectTestHeap heap;
  JSContext* cx() { return heap.cx(); }
  // Adds the key without writing a value, and drops the slot number that addProperty hands back. A
  // failing ASSERT_TRUE returns only from this helper, so the calling test runs on and its later
  // shape checks fail too.
  void AddProp(NativeObject* aObject, const char* aName, uint8_t aFlags = kDefaultDataFlags) {
    uint32_t slot;
    ASSERT_TRUE(aObject->addProperty(cx(), heap.key(aName), aFlags, &slot));
  }
};

TEST_F(ShapeTest, EqualDescriptionsGiveOneShape) {
  NativeObject* a = heap.newPlain();
  NativeObject* b = heap.newPlain();
  EXPECT_EQ(a->shape(), b->shape());
  AddProp(a, "x");
  AddProp(a, "y");
  AddProp(b, "x");
  // Here a has x and y while b has only x. The shapes meet again once b adds y, because both
  // objects then took the same keys in the same order with the same flags.
  EXPECT_NE(a->shape(), b->shape());
  AddProp(b, "y");
  EXPECT_EQ(a->shape(), b->shape());
  // Another allocation kind (fixed-slot count) or prototype is another shape.
  NativeObject* c = heap.newPlain(nullptr, gc::AllocKind::Object8);
  // Both sides have no properties and a null prototype, so only the allocation kind can make the
  // shapes differ. The next check passes a as the prototype and keeps the default kind.
  EXPECT_NE(c->shape(), heap.newPlain()->shape());
  EXPECT_NE(heap.newPlain(a)->shape(), heap.newPlain()->shape());
}

TEST_F(ShapeTest, RepeatedTransitionsComeFromTheCache) {
  NativeObject* a = heap.newPlain();
  Shape* initial = a->shape();
  AddProp(a, "x");
  Shape* withX = a->shape();
  EXPECT_EQ(initial->cacheWord(), 0u) << "a created target is not cached";

  // This object starts at the same initial shape, and withX already exists. Finding an existing
  // target is what fills the cache, so one addition of a key leaves the word at 0 and the second
  // one sets it.
  AddProp(heap.newPlain(), "x");
  // The low two bits of the cache word are a tag. With a single entry the tag is 0, so the whole
  // word compares equal to the plain pointer to withX.
  EXPECT_EQ(initial->cacheWord(), uintptr_t(withX)) << "the second addition caches (tag 0)";
  EXPECT_EQ(initial->lookupAddCache(heap.key("x"), kDefaultDataFlags), withX);

  NativeObject* b = heap.newPlain();
  AddProp(b, "y");
  AddProp(heap.newPlain(), "y");
  // The first addition of y creates its shape and the second caches it. A second key does not push
  // out the first: the word changes from a single shape to a set, and both x and y must still be
  // found.
  EXPECT_EQ(initial->cacheWord() & 3, Shape::kCacheShapeSet);
  EXPECT_EQ(initial->lookupAddCache(heap.key("x"), kDefaultDataFlags), withX);
  EXPECT_EQ(initial->lookupAddCache(heap.key("y"), kDefaultDataFlags), b->shape());
  // Flags are part of the lookup, so y with kEnumerable alone misses although y with the default
  // flags is cached.
  EXPECT_EQ(initial->lookupAddCache(heap.key("y"), kEnumerable), nullptr);
}

TEST_F(ShapeTest, RemovingTheLastPropertyGoesBackAShape) {
  NativeObject* a = heap.newPlain();
  Shape* initial = a->shape();
  AddProp(a, "x");
  Shape* withX = a->shape();
  AddProp(a, "y");
  ASSERT_TRUE(a->removeProperty(cx(), heap.key("y")));
  EXPECT_EQ(a->shape(), withX);
  ASSERT_TRUE(a->removeProperty(cx(), heap.key("x")));
  EXPECT_EQ(a->shape(), initial);
  EXPECT_FALSE(a->inDictionaryMode());
  // Removing a key the object does not have still reports success.
  ASSERT_TRUE(a->removeProperty(cx(), heap.key("absent")));
}

TEST_F(ShapeTest, RemovingAnInnerPropertyGoesToDictionaryMode) {
  NativeObject* a = heap.newPlain();
  // Each value is the character code of its name, so a mix-up of slots after the removal would
  // show as a wrong number.
  for (const char* name : {"a", "b", "c"}) heap.put(a, name, JS::Int32Value(name[0]));
  ASSERT_TRUE(a->removeProperty(cx(), heap.key("b")));
  EXPECT_TRUE(a->inDictionaryMode());
  EXPECT_EQ(heap.get(a, heap.key("a")), JS::Int32Value('a'));
  EXPECT_EQ(heap.get(a, heap.key("c")), JS::Int32Value('c'));
  EXPECT_EQ(heap.get(a, heap.key("b")), JS::UndefinedValue());
  // A dictionary shape belongs to its object.
  NativeObject* b = heap.newPlain();
  // Before its removal b took the same additions as a, and the stored values play no part in the
  // shape. Both then lose the same key, yet end with different shapes.
  for (const char* name : {"a", "b", "c"}) heap.put(b, name, JS::Int32Value(1));
  ASSERT_TRUE(b->removeProperty(cx(), heap.key("b")));
  EXPECT_NE(a->shape(), b->shape());
}

TEST_F(ShapeTest, RemovingAnAccessorRaisesItsObjectFlag) {
  NativeObject* a = heap.newPlain();
  ObjectOpResult result;
  ASSERT_TRUE(NativeDefineProperty(cx(), a, heap.key("g"),
                                   PropertyDescriptor::Accessor(nullptr, nullptr), &result));
  // Defining the accessor does not raise the flag, even with both functions null. Only the removal
  // does.
  EXPECT_FALSE(a->hasFlag(kObjectFlagHadGetterSetterChange));
  ASSERT_TRUE(a->removeProperty(cx(), heap.key("g")));
  EXPECT_TRUE(a->hasFlag(kObjectFlagHadGetterSetterChange));
}

TEST_F(ShapeTest, ChangingTheLastPropertyStaysSharedAndAnInnerOneDoesNot) {
  NativeObject* a = heap.newPlain();
  for (const char* name : {"a", "b"}) heap.put(a, name, JS::Int32Value(7));
  uint32_t slot;
  // b was added last, so the change keeps the object out of dictionary mode. The slot comes back
  // through the out parameter and must still hold 7, since only the flags change.
  ASSERT_TRUE(a->changeProperty(cx(), heap.key("b"), kWritable, &slot));
  EXPECT_FALSE(a->inDictionaryMode());
  EXPECT_EQ(a->getSlot(slot), JS::Int32Value(7));
  // Now a is the inner property, as b follows it, and the same change forces dictionary mode.
  // Passing kWritable alone drops the enumerable bit, which the descriptor read below confirms
  // along with the kept value.
  ASSERT_TRUE(a->changeProperty(cx(), heap.key("a"), kWritable, &slot));
  EXPECT_TRUE(a->inDictionaryMode());
  PropertyDescriptor desc;
  bool found;
  ASSERT_TRUE(NativeGetOwnPropertyDescriptor(cx(), a, heap.key("a"), &desc, &found));
  ASSERT_TRUE(found);
  EXPECT_FALSE(desc.enumerable);
  EXPECT_EQ(desc.value, JS::Int32Value(7));
}

TEST_F(ShapeTest, FreezeAndSealGiveSharedShapes) {
  NativeObject* a = heap.newPlain();
  NativeObject* b = heap.newPlain();
  // The objects are frozen one after the other, in separate calls, and still arrive at one shared
  // shape.
  for (NativeObject* o : {a, b}) {
    heap.put(o, "x", JS::Int32Value(1));
    ASSERT_TRUE(o->freezeOrSealProperties(cx(), 1));
  }
  EXPECT_EQ(a->shape(), b->shape());
  EXPECT_FALSE(a->shape()->lastInfo().writable());
  EXPECT_FALSE(a->shape()->lastInfo().configurable());
}

TEST_F(ShapeTest, PrototypeChangeAndPrototypeFlag) {
  NativeObject* proto = heap.newPlain();
  NativeObject* a = heap.newPlain();
  heap.put(a, "x", JS::Int32Value(1));
  ASSERT_TRUE(a->setPrototype(cx(), proto));
  EXPECT_EQ(a->staticPrototype(), proto);
  EXPECT_TRUE(proto->hasFlag(kObjectFlagUsedAsPrototype));
  EXPECT_EQ(heap.get(a, heap.key("x")), JS::Int32Value(1));
  NativeObject* b = heap.newPlain();
  heap.put(b, "x", JS::Int32Value(1));
  // The second object adds x first and changes its prototype afterwards, as a did. By now proto
  // already carries the used-as-prototype flag, and the result must still be the shape a has.
  ASSERT_TRUE(b->setPrototype(cx(), proto));
  EXPECT_EQ(a->shape(), b->shape());
}

TEST_F(ShapeTest, LongStraightChainsStaySharedAndCopiedOnesConvert) {
  NativeObject* a = heap.newPlain();
  // A map holds 8 properties, so 8 * 33 + 1 = 265 properties fill 33 maps and put one more in the
  // 34th, which has 33 maps before it.
  for (int i = 0; i < 8 * 33 + 1; ++i) {
    heap.put(a, ("q" + std::to_string(i)).c_str(), JS::Int32Value(i));
  }
  EXPECT_FALSE(a->inDictionaryMode()) << "33 previous maps of a straight chain";
  // Continues up to q807, the 808th property. That makes 808 / 8 = 101 full maps, the last with
  // 100 before it, and by then the object has converted. Reading q0 and q807 checks that values at
  // both ends survived.
  for (int i = 8 * 33 + 1; i < 8 * 101; ++i) {
    heap.put(a, ("q" + std::to_string(i)).c_str(), JS::Int32Value(i));
  }
  EXPECT_TRUE(a->inDictionaryMode()) << "100 previous maps";
  EXPECT_EQ(heap.get(a, heap.key("q0")), JS::Int32Value(0));
  EXPECT_EQ(heap.get(a, heap.key("q807")), JS::Int32Value(807));
}

TEST_F(ShapeTest, TablesAreWeakAndShrinkAfterACollection) {
  NativeObject* keep = heap.newPlain();
  heap.put(keep, "kept", JS::Int32Value(1));
  ShapeZone* shapes = cx()->Zone()->shapeZone;
  ASSERT_NE(shapes, nullptr);
  // Each object gets a key of its own, so no shape is shared and the table grows by an entry per
  // round. Nothing roots these objects.
  for (int i = 0; i < 200; ++i) {
    NativeObject* garbage = heap.newPlain();
    heap.put(garbage, ("g" + std::to_string(i)).c_str(), JS::Int32Value(i));
  }
  uint32_t before = shapes->propMapShapes.Count();
  uint32_t capacityBefore = shapes->propMapShapes.Capacity();
  {
    // Only keep is rooted, and only within this block. The order matters: sweep decides by the
    // mark results, so it comes after markAll.
    Rooted<JS::Value> root(heap.rt(), RootKind::Value, JS::ObjectValue(keep));
    heap.markAll();
    shapes->sweep();
    heap.finishCollection();
  }
  EXPECT_LT(shapes->propMapShapes.Count(), before);
  // The one entry left is the shape of keep with its single property. The 200 shapes of the
  // garbage objects are gone.
  EXPECT_EQ(shapes->propMapShapes.Count(), 1u);
  EXPECT_LT(shapes->propMapShapes.Capacity(), capacityBefore) << "the table shrinks to fit";
  EXPECT_TRUE(shapes->propMapShapes.Has(
      PropMapShapeHasher::Lookup{keep->shape()->base(), keep->shape()->propMap(), 1,
                                 keep->numFixedSlots(), keep->shape()->objectFlags()}));
  // The kept object still works and the table still finds its shape.
  NativeObject* again = heap.newPlain();
  // Adding the same key after the sweep must reach the surviving shape, not build a second one for
  // the same description.
  heap.put(again, "kept", JS::Int32Value(2));
  EXPECT_EQ(again->shape(), keep->shape());
}

TEST_F(ShapeTest, ObjectsTraceShapeSlotsAndElements) {
  NativeObject* other = heap.newPlain();
  // Object2 gives two fixed slots: f takes slot 0, s0 takes slot 1, and d spills into the dynamic
  // slots.
  NativeObject* a = heap.newPlain(nullptr, gc::AllocKind::Object2);
  heap.put(a, "f", JS::ObjectValue(other));
  heap.put(a, "s0", JS::Int32Value(0));
  heap.put(a, "d", JS::ObjectValue(other));
  ObjectOpResult result;
  ASSERT_TRUE(NativeDefineProperty(cx(), a, PropertyKey::Int(0),
                                   PropertyDescriptor::Data(JS::ObjectValue(other)), &result));
  EdgeRecorder recorder(heap.rt());
  gc::TraceCellChildren(&recorder, JS::GCCellPtr(a, JS::TraceKind::Object));
  // The vector comparison fixes the order of the edges too. Slot 1 holds an integer and gives no
  // edge, and d is named by its index in the whole object, 2, not by its place among the dynamic
  // slots. The integer key 0 is stored as an element.
  EXPECT_EQ(recorder.names,
            (std::vector<std::string>{"shape", "objectFixedSlots[0]", "objectDynamicSlots[2]",
                                      "objectElements[0]"}));
}

TEST_F(ShapeTest, MarkingKeepsWhatObjectsReach) {
  NativeObject* root = heap.newPlain();
  NativeObject* child = heap.newPlain();
  NativeObject* lost = heap.newPlain();
  heap.put(child, "name", JS::Int32Value(1));
  heap.put(root, "child", JS::ObjectValue(child));
  (void)lost;
  // Only root is rooted. The child is reached through the property of root, then its shape,
  // property map and key atom in turn. The raw local pointer to lost does not keep that object
  // alive.
  Rooted<JS::Value> rootValue(heap.rt(), RootKind::Value, JS::ObjectValue(root));
  heap.markAll();
  EXPECT_FALSE(gc::IsAboutToBeFinalized(root));
  EXPECT_FALSE(gc::IsAboutToBeFinalized(child));
  EXPECT_FALSE(gc::IsAboutToBeFinalized(child->shape()));
  EXPECT_FALSE(gc::IsAboutToBeFinalized(child->shape()->propMap()));
  EXPECT_FALSE(
      gc::IsAboutToBeFinalized(reinterpret_cast<gc::Cell*>(child->shape()->lastKey().toAtom())));
  EXPECT_TRUE(gc::IsAboutToBeFinalized(lost));
  heap.finishCollection();
}

TEST_F(ShapeTest, ObjectsWithAShapeTakeTheKindOfItsFixedSlots) {
  struct {
    uint32_t fixed;
    gc::AllocKind kind;
  } cases[] = {
      {0, gc::AllocKind::Object0}, {5, gc::AllocKind::Object6}, {16, gc::AllocKind::Object16}};
  for (const auto& c : cases) {
    Shape* shape =
        Shape::FindOrCreateInitial(cx(), &PlainObjectClass, nullptr, TaggedProto(), c.fixed);
    ASSERT_NE(shape, nullptr);
    NativeObject* object = NewObjectWithShape(cx(), shape);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->arena()->allocKind, c.kind) << c.fixed << " fixed slots";
    EXPECT_EQ(object->shape(), shape);
  }
  // A shape with properties gives its slots to the new object.
  NativeObject* model = heap.newPlain(nullptr, gc::AllocKind::Object0);
  for (const char* name : {"a", "b", "c"}) heap.put(model, name, JS::Int32Value(1));
  NativeObject* copy = NewObjectWithShape(cx(), model->shape());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->numDynamicSlots(), model->numDynamicSlots());
  EXPECT_EQ(heap.get(copy, heap.key("b")), JS::UndefinedValue());
}

TEST_F(ShapeTest, AccessorPairsAreTracedWithTheirObject) {
  NativeObject* getter = NewTestFunction(heap, JS::Int32Value(1), nullptr);
  NativeObject* object = heap.newPlain();
  ObjectOpResult result;
  ASSERT_TRUE(NativeDefineProperty(cx(), object, heap.key("g"),
                                   PropertyDescriptor::Accessor(getter, nullptr), &result));
  // The slot of an accessor property holds a private pointer to a separate cell with the getter
  // and setter. As g is the only property, lastInfo gives its slot.
  JS::Value slot = object->getSlot(object->shape()->lastInfo().slot());
  auto* pair = static_cast<gc::Cell*>(slot.ToPrivateGCThing());
  EXPECT_EQ(pair->getTraceKind(), JS::TraceKind::GetterSetter);
  EXPECT_EQ(pair->zone(), object->zone()) << "tenured beside its object";
  EdgeRecorder recorder(heap.rt());
  gc::TraceCellChildren(&recorder, JS::GCCellPtr(pair, JS::TraceKind::GetterSetter));
  ASSERT_EQ(recorder.names.size(), 1u) << "a null setter is no edge";
  EXPECT_EQ(recorder.names[0], "gettersetter_getter");
  // Only the object is rooted, so the getter stays alive through the slot and the pair. If the
  // slot were not traced, both would be reported as dying.
  Rooted<JS::Value> root(heap.rt(), RootKind::Value, JS::ObjectValue(object));
  heap.markAll();
  EXPECT_FALSE(gc::IsAboutToBeFinalized(pair));
  EXPECT_FALSE(gc::IsAboutToBeFinalized(getter));
  heap.finishCollection();
}

}  // namespace
}  // namespace js::test

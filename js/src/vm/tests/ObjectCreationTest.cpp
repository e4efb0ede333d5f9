/*
 * Exercises the creation of objects and the operations that define, describe, copy, freeze and
 * relink them. Each test builds its objects on the fixture's heap, runs an operation on the
 * fixture's context, then reads the outcome back from the shape, an own descriptor or the realm's
 * caches. Operations fail in two ways here: some return false and leave an error, which the test
 * takes before going on, while others return true and put the refusal in an ObjectOpResult. Order
 * matters inside a test, because later steps reuse objects and descriptors changed by earlier ones
 * and because newer property lists push older shapes out of the cache.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js/src/gc/Heap.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/ShapeProperties.h"
#include "js/src/vm/tests/PropertiesFixture.h"

namespace js {
namespace {

using test::KeyText;
using test::TakeMessage;

// Adds two ways of looking at an object to the shared fixture: one goes through the own-property
// lookup and sees elements as well as named properties, the other walks the shape directly and so
// sees creation order.
class ObjectCreationTest : public test::PropertiesTest {
 protected:
  // A missing key is not a failure: the lookup still succeeds and a default descriptor comes back.
  // A test that cares whether the key exists has to pass aFound. The checks are EXPECT rather than
  // ASSERT because gtest's ASSERT macros can only be used in functions returning void.
  PropertyDescriptor own(JSObject* aObject, PropertyKey aKey, bool* aFound = nullptr) {
    PropertyDescriptor desc;
    bool found = false;
    EXPECT_TRUE(GetOwnPropertyDescriptorById(cx(), aObject, aKey, &desc, &found));
    if (aFound) *aFound = found;
    return desc;
  }
  // The keys of an object's shape, oldest first.
  std::vector<std::string> shapeKeys(NativeObject* aObject) {
    std::vector<std::string> keys;
    for (ShapePropertyIter iter(aObject->shape()); !iter.done(); iter.next()) {
      // The iterator yields the newest property first, so each key goes in at the front. For an
      // object given a and then b it yields b, a, and the vector ends as a, b.
      keys.insert(keys.begin(), KeyText(iter.key()));
    }
    return keys;
  }
};

// The kind is read from the arena that the object's address falls in, not from the object itself,
// so the object has to live in an arena.
gc::AllocKind KindOf(JSObject* aObject) {
  return gc::Arena::FromAddress(uintptr_t(aObject))->allocKind;
}

TEST_F(ObjectCreationTest, DataPropertiesFromAttributes) {
  struct Row {
    PropertyAttributes attrs;
    bool writable, enumerable, configurable;
  };
  // Two of the three attributes are negative. With no bits set a property is writable and
  // configurable but not enumerable; AttrReadOnly and AttrPermanent take rights away, while
  // AttrEnumerate adds one.
  const Row rows[] = {
      {0, true, false, true},
      {AttrEnumerate, true, true, true},
      {AttrReadOnly | AttrPermanent, false, false, false},
      {AttrReadOnly | AttrEnumerate, false, true, true},
  };
  for (const Row& row : rows) {
    // Each row needs its own object, since the third row leaves p read-only and permanent and a
    // later definition on the same object would be refused.
    NativeObject* o = heap.newPlain();
    ASSERT_TRUE(DefineDataPropertyById(cx(), o, heap.key("p"), JS::Int32Value(1), row.attrs));
    PropertyDescriptor desc = own(o, heap.key("p"));
    EXPECT_EQ(desc.writable, row.writable) << row.attrs;
    EXPECT_EQ(desc.enumerable, row.enumerable) << row.attrs;
    EXPECT_EQ(desc.configurable, row.configurable) << row.attrs;
    EXPECT_EQ(desc.value, JS::Int32Value(1));
  }
  // A refusal is reported with its message.
  NativeObject* frozen = heap.newPlain();
  ASSERT_TRUE(DefineDataPropertyById(cx(), frozen, heap.key("p"), JS::Int32Value(1),
                                     AttrReadOnly | AttrPermanent));
  // Attributes of 0 ask for a writable, configurable property with a new value, which a permanent
  // read-only p cannot become. The object is still extensible here, so the refusal comes from the
  // property alone.
  EXPECT_FALSE(DefineDataPropertyById(cx(), frozen, heap.key("p"), JS::Int32Value(2), 0));
  EXPECT_EQ(TakeMessage(cx()), "can't redefine non-configurable property p");
  // After this the refusal has a different cause: q does not exist yet, so there is no property to
  // conflict with and only the lost extensibility stops it.
  ASSERT_TRUE(MakeNonExtensibleOrReport(cx(), frozen));
  EXPECT_FALSE(DefineDataPropertyById(cx(), frozen, heap.key("q"), JS::Int32Value(2), 0));
  EXPECT_EQ(TakeMessage(cx()), "can't define property q: Object is not extensible");
}

TEST_F(ObjectCreationTest, ElementsAndAccessorsFromAttributes) {
  NativeObject* o = heap.newPlain();
  // 0x7FFFFFFF is the largest index that fits a signed 32-bit integer key. The next one,
  // 0x80000000, is 2147483648 in decimal and is found below under an atom key spelled with those
  // digits.
  ASSERT_TRUE(DefineDataElement(cx(), o, 0x7FFFFFFF, JS::Int32Value(1), AttrEnumerate));
  ASSERT_TRUE(DefineDataElement(cx(), o, 0x80000000u, JS::Int32Value(2), AttrEnumerate));
  bool found;
  (void)own(o, PropertyKey::Int(0x7FFFFFFF), &found);
  EXPECT_TRUE(found);
  (void)own(o, heap.key("2147483648"), &found);
  EXPECT_TRUE(found);
  EXPECT_TRUE(heap.key("2147483648").isAtom());

  std::vector<test::CallRecord> calls;
  NativeObject* setter = NewTestFunction(heap, JS::UndefinedValue(), &calls);
  ASSERT_TRUE(DefineAccessorFromAttributes(cx(), o, heap.key("acc"), nullptr, setter, 0));
  // An accessor without a getter reads as undefined; the descriptor keeps the null getter beside
  // the real setter.
  EXPECT_TRUE(heap.get(o, heap.key("acc")).IsUndefined());
  PropertyDescriptor desc = own(o, heap.key("acc"));
  EXPECT_EQ(desc.getter, nullptr);
  EXPECT_EQ(desc.setter, setter);
  EXPECT_FALSE(desc.enumerable);
}

// The finalizer has an empty body because only its presence matters: it is what moves a class away
// from the plain allocation kinds.
const JSClassOps kFinalizedOps = {.resolve = nullptr,
                                  .mayResolve = nullptr,
                                  .call = nullptr,
                                  .trace = nullptr,
                                  .weakmapKeyDelegate = nullptr,
                                  .finalize = [](NativeObject*) {}};
// The two classes share their operations and differ, apart from the name, only in the background
// flag, so a difference in the resulting kind comes from that flag.
const JSClass kBackgroundClass = {"Background", kClassBackgroundFinalize, &kFinalizedOps};
const JSClass kForegroundClass = {"Foreground", 0, &kFinalizedOps};

TEST_F(ObjectCreationTest, AllocationKindsFollowTheClass) {
  struct Row {
    const JSClass* clasp;
    gc::AllocKind given, expected;
  };
  // The plain class keeps the kind it is given. A class with a finalizer is moved to another one:
  // Object2 becomes kind 6 without the background flag and kind 7 with it, and the last row checks
  // the same move for a larger size.
  const Row rows[] = {
      {&PlainObjectClass, gc::AllocKind::Object2, gc::AllocKind::Object2},
      {&kForegroundClass, gc::AllocKind::Object2, gc::AllocKind(6)},
      {&kBackgroundClass, gc::AllocKind::Object2, gc::AllocKind(7)},
      {&kBackgroundClass, gc::AllocKind::Object16, gc::AllocKind(27)},
  };
  for (const Row& row : rows) {
    NativeObject* o = NewObjectWithGivenProtoAndKind(cx(), row.clasp, objectProto(), row.given, 0);
    ASSERT_TRUE(o);
    EXPECT_EQ(KindOf(o), row.expected) << row.clasp->name;
    EXPECT_EQ(o->staticPrototype(), objectProto());
  }
  // A class without a standard key gets the global's Object prototype.
  NativeObject* o =
      NewObjectWithAllocKind(cx(), &kForegroundClass, nullptr, gc::AllocKind::Object4, 0);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->staticPrototype(), objectProto());
}

TEST_F(ObjectCreationTest, BadAllocationKindsStop) {
  // 8 and 28 each come right after a kind that the previous test allocates, 7 and 27, so they
  // check that neighbouring values are rejected.
  for (int kind : {8, 28}) {
    // A death test runs its statement in a child process, so the abort ends the child and the loop
    // can go on to the next kind.
    EXPECT_DEATH((void)NewObjectWithGivenProtoAndKind(cx(), &PlainObjectClass, nullptr,
                                                      gc::AllocKind(kind), 0),
                 "Bad object alloc kind");
  }
  // Kind 6 is a valid kind for an object with a finalizer, as shown above, but there is no cached
  // plain shape for it.
  EXPECT_DEATH((void)GetPlainObjectShapeWithDefaultProto(cx(), gc::AllocKind(6)), "Invalid kind");
}

TEST_F(ObjectCreationTest, PlainObjectKindsAndCachedShapes) {
  struct Row {
    uint32_t estimate, fixedSlots;
  };
  // An estimate of 0 gives four slots. Others round up to the next available size, so 5 gives 6
  // and 13 gives 16, and anything beyond the largest kind stays at 16, as 40 does.
  const Row rows[] = {{0, 4}, {3, 4}, {4, 4}, {5, 6}, {13, 16}, {40, 16}};
  for (const Row& row : rows) {
    EXPECT_EQ(GetGCKindSlots(ThisObjectKindForEstimate(row.estimate)), row.fixedSlots)
        << row.estimate;
  }
  // The order of the kinds matters: position i here must be the position of the same kind's shape
  // in the realm's emptyShapes, and slots below follows the same order.
  const gc::AllocKind bases[] = {gc::AllocKind::Object0, gc::AllocKind::Object2,
                                 gc::AllocKind::Object4, gc::AllocKind::Object6,
                                 gc::AllocKind::Object8, gc::AllocKind::Object12,
                                 gc::AllocKind::Object16};
  const uint32_t slots[] = {0, 2, 4, 6, 8, 12, 16};
  std::vector<Shape*> shapes;
  for (size_t i = 0; i < 7; ++i) {
    Shape* shape = GetPlainObjectShapeWithDefaultProto(cx(), bases[i]);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->numFixedSlots(), slots[i]);
    EXPECT_EQ(shape->proto().toObjectOrNull(), objectProto());
    EXPECT_EQ(GetRealmCaches(cx())->emptyShapes[i], shape);
    // The number of fixed slots is part of a shape, so no two kinds may share one even though
    // class and prototype are the same.
    for (Shape* other : shapes) EXPECT_NE(other, shape);
    shapes.push_back(shape);
  }
  NativeObject* a = NewPlainObjectInRealm(cx());
  NativeObject* b = NewPlainObjectInRealm(cx());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->shape(), b->shape());
  NativeObject* bare = NewPlainObjectWithProto(cx(), nullptr);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->staticPrototype(), nullptr);
  // Without a prototype there is no object to lead back to the realm, so the shape has to carry
  // it.
  EXPECT_EQ(bare->shape()->realm(), cx()->Realm());
  // Naming the default prototype explicitly must reach the same shape as leaving it out, or equal
  // objects would stop sharing shapes.
  EXPECT_EQ(NewPlainObjectWithProto(cx(), objectProto())->shape(), a->shape());
}

TEST_F(ObjectCreationTest, PropertyListsShareShapesThroughTheCache) {
  auto list = [&](std::initializer_list<std::pair<const char*, int>> aPairs) {
    std::vector<IdValuePair> pairs;
    // IdValuePair takes the value before the key, the reverse of the name and value order in which
    // the tests write their lists.
    for (auto& [name, value] : aPairs) pairs.push_back({JS::Int32Value(value), heap.key(name)});
    return pairs;
  };
  // Uses the creation function that tolerates repeated keys, so the same helper serves the
  // duplicate case below as well as the ordinary ones.
  auto build = [&](const std::vector<IdValuePair>& aPairs) {
    NativeObject* o = NewPlainObjectWithMaybeDuplicateKeys(cx(), aPairs.data(), aPairs.size());
    EXPECT_TRUE(o);
    return o;
  };
  auto cached = [&](Shape* aShape) {
    // Every entry is compared, so the answer does not depend on where in the cache the shape
    // currently sits.
    for (Shape* s : GetRealmCaches(cx())->listShapes) {
      if (s == aShape) return true;
    }
    return false;
  };
  NativeObject* first = build(list({{"a", 1}, {"b", 2}}));
  NativeObject* second = build(list({{"a", 3}, {"b", 4}}));
  // The keys and their order decide the shape and the values do not: {a: 1, b: 2} and {a: 3, b: 4}
  // share one, and it sits at the front of the cache.
  EXPECT_EQ(first->shape(), second->shape());
  EXPECT_EQ(GetRealmCaches(cx())->listShapes[0], first->shape());
  EXPECT_EQ(heap.get(second, heap.key("b")), JS::Int32Value(4));

  NativeObject* swapped = build(list({{"b", 1}, {"a", 2}}));
  // The same names in another order make a different shape, because the order of creation is part
  // of the layout.
  EXPECT_NE(swapped->shape(), first->shape());
  EXPECT_EQ(shapeKeys(swapped), (std::vector<std::string>{"b", "a"}));

  // The later value wins and the key appears once. Two pairs have become one property, so the list
  // no longer matches the layout pair for pair and the shape stays out of the cache.
  NativeObject* duplicate = build(list({{"a", 1}, {"a", 2}}));
  EXPECT_EQ(shapeKeys(duplicate), (std::vector<std::string>{"a"}));
  EXPECT_EQ(heap.get(duplicate, heap.key("a")), JS::Int32Value(2));
  EXPECT_FALSE(cached(duplicate->shape()));

  NativeObject* indexed = build(list({{"1", 1}}));
  // The name "1" is an index. The test accepts it either as a dense element or as a property in
  // the shape; what counts is that it can be read under the integer key and that the shape is not
  // cached.
  EXPECT_TRUE(indexed->containsDenseElement(1) || !shapeKeys(indexed).empty());
  EXPECT_EQ(heap.get(indexed, PropertyKey::Int(1)), JS::Int32Value(1));
  EXPECT_FALSE(cached(indexed->shape()));

  // Four newer sequences push {a, b} out.
  Shape* ab = first->shape();
  EXPECT_TRUE(cached(ab));
  // Each name makes a separate list with a layout of its own, so the four calls bring in four new
  // entries and none of them refreshes {a, b}.
  for (const char* name : {"c", "d", "e", "f"}) build(list({{name, 1}}));
  EXPECT_FALSE(cached(ab));

  // Twenty names: sixteen fixed slots and four dynamic ones.
  std::vector<IdValuePair> many;
  std::vector<std::string> names;
  // The vector is filled completely before the next loop takes c_str() from its strings, so no
  // growth can move them while a pointer is in use.
  for (int i = 0; i < 20; ++i) names.push_back("k" + std::to_string(i));
  for (int i = 0; i < 20; ++i) many.push_back({JS::Int32Value(i), heap.key(names[i].c_str())});
  NativeObject* big = NewPlainObjectWithUniqueNames(cx(), many.data(), many.size());
  ASSERT_TRUE(big);
  EXPECT_EQ(big->numFixedSlots(), 16u);
  // Twenty properties less sixteen fixed slots leave four; the comparison is a lower bound because
  // the dynamic part may have spare capacity.
  EXPECT_GE(big->numDynamicSlots(), 4u);
  EXPECT_EQ(heap.get(big, heap.key("k19")), JS::Int32Value(19));
  NativeObject* again = NewPlainObjectWithUniqueNames(cx(), many.data(), many.size());
  EXPECT_EQ(again->shape(), big->shape());
  // k17 lies past the sixteen fixed slots, in dynamic slot 1, so this shows that an object given
  // an already known shape also gets its dynamic slots filled.
  EXPECT_EQ(heap.get(again, heap.key("k17")), JS::Int32Value(17));
}

TEST_F(ObjectCreationTest, ToPropertyDescriptorChecksFields) {
  NativeObject* getAndValue = heap.newPlain();
  // Presence is what conflicts, not the value: a get field holding undefined still makes this an
  // accessor descriptor, which may not have a value field too.
  heap.put(getAndValue, "get", JS::UndefinedValue());
  heap.put(getAndValue, "value", JS::Int32Value(1));
  PropertyDescriptor desc;
  EXPECT_FALSE(
      ToPropertyDescriptor(cx(), JS::ObjectValue(getAndValue), CheckAccessors::Yes, &desc));
  EXPECT_EQ(heap.takeErrorNumber(), uint32_t(JSMSG_INVALID_DESCRIPTOR));

  NativeObject* badGetter = heap.newPlain();
  heap.put(badGetter, "get", JS::Int32Value(5));
  EXPECT_FALSE(ToPropertyDescriptor(cx(), JS::ObjectValue(badGetter), CheckAccessors::Yes, &desc));
  EXPECT_EQ(TakeMessage(cx()),
            "property descriptor's getter field is neither undefined nor a function");

  // A non-callable object passes only without the check.
  NativeObject* objectSetter = heap.newPlain();
  heap.put(objectSetter, "set", JS::ObjectValue(heap.newPlain()));
  EXPECT_FALSE(
      ToPropertyDescriptor(cx(), JS::ObjectValue(objectSetter), CheckAccessors::Yes, &desc));
  EXPECT_EQ(TakeMessage(cx()),
            "property descriptor's setter field is neither undefined nor a function");
  EXPECT_TRUE(ToPropertyDescriptor(cx(), JS::ObjectValue(objectSetter), CheckAccessors::No, &desc));
  // The check that was skipped can be made later on the finished descriptor, and the non-callable
  // setter is caught then.
  EXPECT_FALSE(CheckDescriptorAccessorsCallable(cx(), desc));
  EXPECT_EQ(heap.takeErrorNumber(), uint32_t(JSMSG_BAD_GET_SET_FIELD));

  ASSERT_TRUE(
      ToPropertyDescriptor(cx(), JS::ObjectValue(heap.newPlain()), CheckAccessors::Yes, &desc));
  // desc still held the setter from the call before, so this also shows that a conversion clears
  // what an earlier one left behind.
  EXPECT_FALSE(desc.hasValue || desc.hasWritable || desc.hasGetter || desc.hasSetter ||
               desc.hasEnumerable || desc.hasConfigurable);

  EXPECT_FALSE(ToPropertyDescriptor(cx(), JS::Int32Value(3), CheckAccessors::Yes, &desc));
  EXPECT_EQ(TakeMessage(cx()), "Property descriptor must be an object, got 3");

  // Fields are read as booleans, inherited ones included.
  NativeObject* proto = heap.newPlain();
  heap.put(proto, "enumerable", str("yes"));
  NativeObject* derived = heap.newPlain(proto);
  heap.put(derived, "writable", JS::Int32Value(0));
  ASSERT_TRUE(ToPropertyDescriptor(cx(), JS::ObjectValue(derived), CheckAccessors::Yes, &desc));
  // The string "yes" is truthy and comes from the prototype, while the number 0 is falsy and the
  // object's own. A field that converts to false still counts as present.
  EXPECT_TRUE(desc.hasEnumerable && desc.enumerable);
  EXPECT_TRUE(desc.hasWritable && !desc.writable);
}

TEST_F(ObjectCreationTest, DescriptorsOfAPropertiesObject) {
  NativeObject* readOnly = heap.newPlain();
  heap.put(readOnly, "value", JS::Int32Value(1));
  heap.put(readOnly, "writable", JS::BooleanValue(false));
  NativeObject* props = heap.newPlain();
  heap.put(props, "b", JS::ObjectValue(readOnly));
  heap.put(props, "a", JS::ObjectValue(heap.newPlain()));
  // With attributes of 0 this property is not enumerable, so it is left out: the object has three
  // properties but two descriptors are collected. Its value 0 would otherwise make the call fail,
  // since it is not an object.
  ASSERT_TRUE(DefineDataPropertyById(cx(), props, heap.key("hidden"), JS::Int32Value(0), 0));
  EngineVector<PropertyKey, 8> keys;
  EngineVector<PropertyDescriptor, 8> descs;
  ASSERT_TRUE(CollectPropertyDescriptors(cx(), props, CheckAccessors::Yes, &keys, &descs));
  // The two vectors run in parallel, entry i of one belonging to entry i of the other, in the
  // order the properties were created: b before a.
  ASSERT_EQ(keys.Length(), 2u);
  EXPECT_EQ(KeyText(keys[0]), "b");
  EXPECT_EQ(KeyText(keys[1]), "a");
  EXPECT_TRUE(descs[0].hasValue && descs[0].hasWritable && !descs[0].writable);
  // An empty object is a valid descriptor with nothing specified, and so differs from one whose
  // value field is undefined.
  EXPECT_FALSE(descs[1].hasValue);

  heap.put(props, "c", JS::Int32Value(3));
  // Both vectors are emptied so that nothing from the first call is mixed into the second, where
  // one entry that is not an object fails the whole collection.
  keys.Clear();
  descs.Clear();
  EXPECT_FALSE(CollectPropertyDescriptors(cx(), props, CheckAccessors::Yes, &keys, &descs));
  EXPECT_EQ(TakeMessage(cx()), "Property descriptor must be an object, got 3");
}

TEST_F(ObjectCreationTest, CopyingTheLayoutOfAHolder) {
  NativeObject* holder = heap.newArray();
  ObjectOpResult result;
  // The holder gets both dense elements and named properties, because the copy has to bring over
  // two separate stores.
  for (uint32_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(NativeSetProperty(cx(), holder, PropertyKey::Int(i),
                                  JS::Int32Value(int32_t(10 + i)), JS::ObjectValue(holder),
                                  &result));
  }
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("p" + std::to_string(i));
  for (int i = 0; i < 10; ++i) heap.put(holder, names[i].c_str(), JS::Int32Value(i));

  NativeObject* sameProto = heap.newArray();
  ASSERT_TRUE(CopyPropertiesFromCompatibleObject(cx(), sameProto, holder));
  // With the same class and prototype the target can take over the holder's shape itself. Elements
  // are not described by that shape and are copied separately: index 1 must read 10 + 1 = 11.
  EXPECT_EQ(sameProto->shape(), holder->shape());
  EXPECT_EQ(sameProto->getDenseInitializedLength(), 2u);
  EXPECT_EQ(heap.get(sameProto, PropertyKey::Int(1)), JS::Int32Value(11));
  EXPECT_EQ(heap.get(sameProto, heap.key("p9")), JS::Int32Value(9));

  NativeObject* otherProto = heap.newArray(0, heap.newPlain());
  ASSERT_TRUE(CopyPropertiesFromCompatibleObject(cx(), otherProto, holder));
  // The prototype belongs to the shape, so a target with another one cannot share it. The
  // properties are rebuilt under a new shape instead, in the same order.
  EXPECT_NE(otherProto->shape(), holder->shape());
  EXPECT_EQ(shapeKeys(otherProto), shapeKeys(holder));
  EXPECT_EQ(heap.get(otherProto, heap.key("p7")), JS::Int32Value(7));

  // A dictionary holder is copied property by property.
  NativeObject* dictionary = heap.newPlain();
  heap.put(dictionary, "x", JS::Int32Value(1));
  heap.put(dictionary, "y", JS::Int32Value(2));
  ASSERT_TRUE(dictionary->toDictionaryMode(cx()));
  NativeObject* copy = heap.newPlain();
  ASSERT_TRUE(CopyPropertiesFromCompatibleObject(cx(), copy, dictionary));
  EXPECT_EQ(shapeKeys(copy), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(heap.get(copy, heap.key("y")), JS::Int32Value(2));
}

TEST_F(ObjectCreationTest, FromPropertyDescriptorKeyOrder) {
  PropertyDescriptor data = PropertyDescriptor::Data(JS::Int32Value(1));
  JS::Value out;
  ASSERT_TRUE(FromPropertyDescriptor(cx(), &data, &out));
  ASSERT_TRUE(out.IsObject());
  // Scripts can observe the order of creation when they enumerate the result, so the order is
  // checked and not just the set of names.
  EXPECT_EQ(shapeKeys(out.ToObjectOrNull()->asNative()),
            (std::vector<std::string>{"value", "writable", "enumerable", "configurable"}));
  PropertyDescriptor accessor = PropertyDescriptor::Accessor(nullptr, nullptr);
  // The flags are set explicitly, so both fields count as present although their functions are
  // null. They then appear in the result with undefined as their value.
  accessor.hasGetter = accessor.hasSetter = true;
  ASSERT_TRUE(FromPropertyDescriptor(cx(), &accessor, &out));
  EXPECT_EQ(shapeKeys(out.ToObjectOrNull()->asNative()),
            (std::vector<std::string>{"get", "set", "enumerable", "configurable"}));
  EXPECT_TRUE(heap.get(out.ToObjectOrNull()->asNative(), heap.key("get")).IsUndefined());
  // A null descriptor stands for a property that was not found and turns into undefined, with
  // success still returned.
  ASSERT_TRUE(FromPropertyDescriptor(cx(), nullptr, &out));
  EXPECT_TRUE(out.IsUndefined());

  PropertyDescriptor generic;
  // A descriptor that names neither data nor accessor fields is completed as a data descriptor:
  // the value becomes undefined and the missing attributes become false.
  CompletePropertyDescriptor(&generic);
  EXPECT_TRUE(generic.hasValue && generic.value.IsUndefined() && generic.hasWritable &&
              !generic.writable && generic.hasConfigurable && !generic.configurable);
}

TEST_F(ObjectCreationTest, FreezingAndSealing) {
  NativeObject* array = heap.newArray();
  ObjectOpResult result;
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(NativeSetProperty(cx(), array, PropertyKey::Int(i), JS::Int32Value(int32_t(i)),
                                  JS::ObjectValue(array), &result));
  }
  ASSERT_TRUE(SetObjectIntegrityLevel(cx(), array, IntegrityLevel::Frozen));
  // Freezing an array leaves three marks that are kept separately: the length is no longer
  // writable, the elements header is frozen and the object carries a flag saying so.
  EXPECT_TRUE(array->elementsHeader()->hasNonwritableArrayLength());
  EXPECT_TRUE(array->elementsHeader()->isFrozen());
  EXPECT_TRUE(array->hasFlag(kObjectFlagFrozenElements));
  bool answer;
  ASSERT_TRUE(TestIntegrityLevel(cx(), array, IntegrityLevel::Frozen, &answer));
  EXPECT_TRUE(answer);
  ASSERT_TRUE(NativeSetProperty(cx(), array, PropertyKey::Int(0), JS::Int32Value(9),
                                JS::ObjectValue(array), &result));
  // A refused write is not an exception: the call returns true and the refusal is only in result.
  // A caller that checks the return value alone would miss it.
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(array->getDenseElement(0), JS::Int32Value(0));

  NativeObject* empty = heap.newArray();
  ASSERT_TRUE(SetObjectIntegrityLevel(cx(), empty, IntegrityLevel::Frozen));
  // There are no elements to freeze here, yet the length must still become read-only, or the empty
  // array could grow.
  EXPECT_TRUE(empty->elementsHeader()->hasNonwritableArrayLength());

  NativeObject* sealed = heap.newPlain();
  heap.put(sealed, "x", JS::Int32Value(1));
  ASSERT_TRUE(SetObjectIntegrityLevel(cx(), sealed, IntegrityLevel::Sealed));
  ASSERT_TRUE(TestIntegrityLevel(cx(), sealed, IntegrityLevel::Sealed, &answer));
  EXPECT_TRUE(answer);
  // Sealing makes x non-configurable but leaves it writable, so the sealed object does not count
  // as frozen.
  ASSERT_TRUE(TestIntegrityLevel(cx(), sealed, IntegrityLevel::Frozen, &answer));
  EXPECT_FALSE(answer);
}

TEST_F(ObjectCreationTest, IntegrityTestsSkipPrivateNamesAndReadElements) {
  NativeObject* withField = heap.newPlain();
  // This is the object's only property and private names are not counted, so once extensions are
  // prevented the object passes both tests as an empty one would.
  putKey(withField, heap.symbolKey(-3, "#field"), JS::Int32Value(1));
  ASSERT_TRUE(MakeNonExtensibleOrReport(cx(), withField));
  bool answer;
  ASSERT_TRUE(TestIntegrityLevel(cx(), withField, IntegrityLevel::Sealed, &answer));
  EXPECT_TRUE(answer);
  ASSERT_TRUE(TestIntegrityLevel(cx(), withField, IntegrityLevel::Frozen, &answer));
  EXPECT_TRUE(answer);

  NativeObject* withElement = heap.newArray();
  ObjectOpResult result;
  ASSERT_TRUE(NativeSetProperty(cx(), withElement, PropertyKey::Int(0), JS::Int32Value(1),
                                JS::ObjectValue(withElement), &result));
  ASSERT_TRUE(MakeNonExtensibleOrReport(cx(), withElement));
  ASSERT_TRUE(TestIntegrityLevel(cx(), withElement, IntegrityLevel::Sealed, &answer));
  // Preventing extensions does not touch the existing element, which is still configurable. The
  // test has to look at the elements as well as the shape to notice it.
  EXPECT_FALSE(answer);

  NativeObject* extensible = heap.newPlain();
  ASSERT_TRUE(TestIntegrityLevel(cx(), extensible, IntegrityLevel::Sealed, &answer));
  // There are no properties that could fail, so the answer rests on extensibility alone.
  EXPECT_FALSE(answer);
}

TEST_F(ObjectCreationTest, PrototypeChanges) {
  NativeObject* o = heap.newPlain();
  NativeObject* p = heap.newPlain();
  NativeObject* child = heap.newPlain(o);
  ObjectOpResult result;
  // child already inherits from o, so this would close a loop. The call returns true and gives the
  // reason through the failure code, leaving o as it was.
  ASSERT_TRUE(SetPrototypeWithResult(cx(), o, child, &result));
  EXPECT_EQ(result.failureCode(), uint32_t(JSMSG_CANT_SET_PROTO_CYCLE));
  ASSERT_TRUE(SetPrototypeWithResult(cx(), o, p, &result));
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(o->staticPrototype(), p);
  bool on;
  // child was created before the change and is reached through o, so its chain is now child, o, p.
  ASSERT_TRUE(IsOnPrototypeChain(cx(), p, child, &on));
  EXPECT_TRUE(on);

  bool succeeded = false;
  ASSERT_TRUE(MakePrototypeImmutable(cx(), o, &succeeded));
  EXPECT_TRUE(succeeded);
  ASSERT_TRUE(SetPrototypeWithResult(cx(), o, nullptr, &result));
  EXPECT_EQ(result.failureCode(), uint32_t(JSMSG_CANT_SET_PROTO));
  // Setting the prototype an object already has is no change and succeeds even when the prototype
  // is immutable; the null just before was a real change and was refused.
  ASSERT_TRUE(SetPrototypeWithResult(cx(), o, p, &result));
  EXPECT_TRUE(result.ok());

  NativeObject* sealedObject = heap.newPlain(p);
  ASSERT_TRUE(MakeNonExtensibleOrReport(cx(), sealedObject));
  ASSERT_TRUE(SetPrototypeWithResult(cx(), sealedObject, p, &result));
  EXPECT_TRUE(result.ok());
  // The same refusal goes through the reporting variant here, which turns the failure code into a
  // pending error and returns false.
  EXPECT_FALSE(SetPrototypeOrReport(cx(), sealedObject, nullptr));
  EXPECT_EQ(TakeMessage(cx()), "can't set prototype of this object");
}

}  // namespace
}  // namespace js

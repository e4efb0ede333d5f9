/*
 * Calls the public property functions on plain objects of the test heap and reads the results back
 * through the same API. Creation of native functions is replaced by a hook that makes a test
 * function and records its flags, argument count and name in made, where madeFor finds them by
 * object. The static sTest links that hook to the running fixture. The tests go from keys and
 * stored values to accessors, refusals and spec tables, and end with null objects.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/tests/PropertiesFixture.h"

namespace js {
namespace {

using test::AtomText;
using test::KeyText;
using test::TakeMessage;

// A native for accessors and tables to point at. The functions made by the hook below do not call
// it; they are built to return the same 42 themselves.
bool GetterNative(JSContext*, unsigned, JS::Value* aVp) {
  aVp[0] = JS::Int32Value(42);
  return true;
}

// Functions made through the seam record their flags, argument count and name.
struct MadeFunction {
  JSObject* fun;
  uint16_t flags;
  unsigned argCount;
  std::string name;
};

class PropertyAPITest : public test::PropertiesTest {
 protected:
  // Copying the current hooks keeps the ones that are not replaced. sTest is set before the
  // override goes in, because the hook reads it.
  PropertyAPITest() : mHooks(GetFunctionCreationHooks()) {
    sTest = this;
    // A lambda without captures can be stored as a plain function pointer, hence the detour
    // through sTest.
    mHooks.createNativeFunction = [](JSContext*, Native, unsigned aArgCount, uint16_t aFlags,
                                     JSAtom* aName, const NativeJitInfo*) -> JSObject* {
      NativeObject* fun = NewTestFunction(sTest->heap, JS::Int32Value(42), nullptr);
      sTest->made.push_back({fun, aFlags, aArgCount, AtomText(aName)});
      return fun;
    };
    mOverride.emplace(FunctionCreationSeam(), mHooks);
  }
  ~PropertyAPITest() override { sTest = nullptr; }

  // Compares object identity. The result points into made, so it is valid only until another
  // function is made and the vector may grow.
  const MadeFunction* madeFor(JSObject* aFun) {
    for (const MadeFunction& m : made) {
      if (m.fun == aFun) return &m;
    }
    return nullptr;
  }
  // An ordinary get: it runs getters, looks along the prototype chain and gives undefined for a
  // missing name.
  JS::Value read(JSObject* aObject, const char* aName) {
    JS::Value v;
    EXPECT_TRUE(JS::GetObjectPropertyByName(cx(), aObject, aName, &v));
    return v;
  }
  // Integer keys come out as "#n" and names as plain text, so the result also shows which kind of
  // key was stored.
  std::vector<std::string> ownKeys(JSObject* aObject) {
    PropertyKeyVector keys;
    EXPECT_TRUE(JS::ListOwnEnumerableKeys(cx(), aObject, &keys));
    std::vector<std::string> texts;
    for (PropertyKey key : keys) texts.push_back(KeyText(key));
    return texts;
  }

  std::vector<MadeFunction> made;
  static inline PropertyAPITest* sTest = nullptr;

 private:
  FunctionCreationHooks mHooks;
  std::optional<halvane::AutoSeamOverride<FunctionCreationHooks>> mOverride;
};

TEST_F(PropertyAPITest, NamesAndIndicesReachOneKey) {
  NativeObject* o = heap.newPlain();
  // The name "7" becomes the integer key 7, so the element functions below reach the same
  // property.
  ASSERT_TRUE(JS_DefineProperty(cx(), o, "7", JS::Int32Value(1), JS::kPropEnumerate));
  JS::Value v;
  ASSERT_TRUE(JS::GetObjectElementByIndex(cx(), o, 7, &v));
  EXPECT_EQ(v, JS::Int32Value(1));
  ASSERT_TRUE(JS::DefineElementByIndex(cx(), o, 7, JS::Int32Value(2), JS::kPropEnumerate));
  EXPECT_EQ(read(o, "7"), JS::Int32Value(2));

  PropertyKey key;
  // Digits alone do not make an integer key: 4294967294 does not fit in an int32 and stays a name.
  ASSERT_TRUE(JS::NameToPropertyKey(cx(), "4294967294", &key));
  EXPECT_TRUE(key.isAtom());
  ASSERT_TRUE(JS::NameToPropertyKey(cx(), "7", &key));
  EXPECT_EQ(key, PropertyKey::Int(7));

  // 0x80000000 is 2147483648, one more than the largest int32, so this index is stored as a name
  // and is listed below without "#".
  ASSERT_TRUE(JS::DefineElementByIndexWithInt32(cx(), o, 0x80000000u, 5, JS::kPropEnumerate));
  EXPECT_EQ(read(o, "2147483648"), JS::Int32Value(5));
  EXPECT_EQ(ownKeys(o), (std::vector<std::string>{"#7", "2147483648"}));

  const char16_t wide[] = u"wide";
  // A length of size_t(-1) means up to the terminator, while the explicit 2 below takes just the
  // first two characters.
  ASSERT_TRUE(JS::DefinePropertyByTwoByteName(cx(), o, wide, size_t(-1), JS::Int32Value(3),
                                              JS::kPropEnumerate));
  EXPECT_EQ(read(o, "wide"), JS::Int32Value(3));
  ASSERT_TRUE(JS::GetObjectPropertyByTwoByteName(cx(), o, wide, 2, &v));
  EXPECT_TRUE(v.IsUndefined());  // "wi"
}

TEST_F(PropertyAPITest, ValuesAreStoredNormalised) {
  NativeObject* o = heap.newPlain();
  struct Row {
    const char* name;
    double value;
    // Bits are compared because == would take -0.0 for 0 and would never match a NaN.
    uint64_t expectedBits;
  };
  // A whole number in int32 range is stored as an int32, so 3.0 becomes 3. Negative zero has no
  // int32 form and stays a double, as do 0.5 and 2147483648.0, which is one past the range. NaNs
  // of either sign end up as one bit pattern.
  const Row rows[] = {
      {"three", 3.0, JS::Int32Value(3).AsRawBits()},
      {"negzero", -0.0, 0x8000000000000000ull},
      {"nan1", NAN, 0x7FF8000000000000ull},
      {"nan2", -NAN, 0x7FF8000000000000ull},
      {"big", 2147483648.0, DoubleValue(2147483648.0).AsRawBits()},
      {"half", 0.5, DoubleValue(0.5).AsRawBits()},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(JS::DefinePropertyByNameWithDouble(cx(), o, row.name, row.value, 0));
    EXPECT_EQ(read(o, row.name).AsRawBits(), row.expectedBits) << row.name;
  }
  // A payload NaN goes in canonical too.
  double payload;
  // All exponent bits set and a non-zero fraction make this a NaN; the 0x123 in it must be gone
  // when the value is read back.
  uint64_t bits = 0x7FF0000000000123ull;
  memcpy(&payload, &bits, sizeof payload);
  ASSERT_TRUE(JS::DefinePropertyByNameWithDouble(cx(), o, "nan3", payload, 0));
  EXPECT_EQ(read(o, "nan3").AsRawBits(), 0x7FF8000000000000ull);

  // As an int32 these bits would be negative, so the value has to be stored as a double, while 7
  // below fits.
  ASSERT_TRUE(JS::DefinePropertyByNameWithUint32(cx(), o, "u", 0x80000000u, 0));
  JS::Value u = read(o, "u");
  ASSERT_TRUE(u.IsDouble());
  EXPECT_EQ(u.ToDouble(), 2147483648.0);
  ASSERT_TRUE(JS::DefinePropertyByNameWithUint32(cx(), o, "small", 7, 0));
  EXPECT_EQ(read(o, "small"), JS::Int32Value(7));
}

TEST_F(PropertyAPITest, AccessorsAndReadOnlyAssignments) {
  NativeObject* o = heap.newPlain();
  NativeObject* getter = NewTestFunction(heap, JS::Int32Value(9), nullptr);
  // kPropReadOnly goes along with the getter without harm, as accessors have no writable
  // attribute.
  ASSERT_TRUE(JS::DefineAccessorByNameWithObjects(cx(), o, "acc", getter, nullptr,
                                                  JS::kPropReadOnly | JS::kPropEnumerate));
  EXPECT_EQ(read(o, "acc"), JS::Int32Value(9));

  // The native is wrapped in a function by the creation hook, while the null setter stays null and
  // makes none.
  ASSERT_TRUE(JS::DefineAccessorByNameWithNatives(cx(), o, "native", GetterNative, nullptr, 0));
  PropertyDescriptor desc;
  bool found;
  ASSERT_TRUE(JS::LookupOwnPropertyDescriptorByName(cx(), o, "native", &desc, &found));
  ASSERT_TRUE(found);
  ASSERT_TRUE(desc.getter);
  EXPECT_EQ(desc.setter, nullptr);
  const MadeFunction* m = madeFor(desc.getter);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->flags, kFunctionFlagsGetter);
  EXPECT_EQ(m->argCount, 0u);
  // The name is the bare property name, with no "get " in front.
  EXPECT_EQ(m->name, "native");

  ASSERT_TRUE(JS::DefinePropertyByNameWithInt32(cx(), o, "fixed", 1,
                                                JS::kPropReadOnly | JS::kPropPermanent));
  // Assigning to a read-only property reports success and leaves no exception; only the unchanged
  // value shows that it was refused.
  EXPECT_TRUE(JS::SetObjectPropertyByName(cx(), o, "fixed", JS::Int32Value(2)));
  EXPECT_FALSE(cx()->IsExceptionPending());
  EXPECT_EQ(read(o, "fixed"), JS::Int32Value(1));

  JS::PropertyOpResult result;
  // The call itself succeeds, and the refusal caused by kPropPermanent is told by the failure code
  // alone.
  ASSERT_TRUE(JS::DeleteObjectPropertyById(cx(), o, heap.key("fixed"), &result));
  EXPECT_EQ(result.failureCode(), uint32_t(JSMSG_CANT_DELETE));
  EXPECT_FALSE(cx()->IsExceptionPending());

  bool has;
  ASSERT_TRUE(JS::ObjectAlreadyHasOwnPropertyById(cx(), o, heap.key("acc"), &has));
  EXPECT_TRUE(has);
  ASSERT_TRUE(JS::ObjectAlreadyHasOwnPropertyById(cx(), o, heap.key("missing"), &has));
  EXPECT_FALSE(has);

  NativeObject* child = heap.newPlain(o);
  JSObject* holder;
  // child has no "fixed" of its own, so the holder is its prototype o. A name found nowhere also
  // returns true, with a null holder.
  ASSERT_TRUE(JS::LookupPropertyDescriptor(cx(), child, heap.key("fixed"), &desc, &holder));
  EXPECT_EQ(holder, o);
  ASSERT_TRUE(JS::LookupPropertyDescriptor(cx(), child, heap.key("nowhere"), &desc, &holder));
  EXPECT_EQ(holder, nullptr);
}

TEST_F(PropertyAPITest, SpecTablesInOneCall) {
  NativeObject* o = heap.newPlain();
  // All entries start zeroed and three are filled in, so the fourth, with its null name, ends the
  // table.
  JS::PropertySpec props[4] = {};
  props[0].name = "label";
  props[0].attributes = JS::kPropEnumerate;
  props[0].kind = JS::PropertySpec::Constant;
  props[0].u.constant.type = JS::PropertySpec::StringValue;
  props[0].u.constant.string = "text";
  props[1].name = "ratio";
  props[1].kind = JS::PropertySpec::Constant;
  props[1].u.constant.type = JS::PropertySpec::DoubleValue;
  // Table constants are normalised as well: 4.0 is read back as the int32 4.
  props[1].u.constant.number = 4.0;
  props[2].name = "size";
  props[2].attributes = JS::kPropEnumerate | JS::kPropReadOnly;
  props[2].kind = JS::PropertySpec::NativeAccessorKind;
  props[2].u.native.getter = {GetterNative, nullptr};
  props[2].u.native.setter = {nullptr, nullptr};
  ASSERT_TRUE(JS::DefinePropertiesFromSpecs(cx(), o, props));
  EXPECT_EQ(read(o, "label"), str("text"));
  EXPECT_EQ(read(o, "ratio"), JS::Int32Value(4));
  EXPECT_EQ(read(o, "size"), JS::Int32Value(42));
  // "ratio" was given no attributes, so it is not enumerable and is missing here.
  EXPECT_EQ(ownKeys(o), (std::vector<std::string>{"label", "size"}));

  // The name field can also carry a well-known symbol, encoded by WellKnownSymbolName. Such a
  // function is stored under the symbol key instead of a string name.
  JS::FunctionSpec funs[4] = {
      {"make", GetterNative, nullptr, 2, JS::kFunConstructor, nullptr},
      {"plain", GetterNative, nullptr, 1, JS::kPropEnumerate, nullptr},
      {JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::iterator)), GetterNative, nullptr, 0,
       0, nullptr},
      {nullptr, nullptr, nullptr, 0, 0, nullptr},
  };
  ASSERT_TRUE(JS::DefineFunctionsFromSpecs(cx(), o, funs));
  const MadeFunction* make = madeFor(read(o, "make").ToObjectOrNull());
  ASSERT_TRUE(make);
  // kFunConstructor affects the function that is made. kPropEnumerate belongs to the property
  // only, so "plain" is created with flags 0.
  EXPECT_EQ(make->flags, kFunctionFlagsConstructor);
  EXPECT_EQ(make->argCount, 2u);
  const MadeFunction* plain = madeFor(read(o, "plain").ToObjectOrNull());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->flags, 0);
  PropertyKey iterator =
      PropertyKey::Symbol(cx()->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::iterator));
  JS::Value symbolFun;
  ASSERT_TRUE(JS::GetObjectPropertyById(cx(), o, iterator, &symbolFun));
  const MadeFunction* iter = madeFor(symbolFun.ToObjectOrNull());
  ASSERT_TRUE(iter);
  EXPECT_EQ(iter->name, "[Symbol.iterator]");

  // An empty table defines nothing.
  JS::PropertySpec none[1] = {};
  NativeObject* empty = heap.newPlain();
  EXPECT_TRUE(JS::DefinePropertiesFromSpecs(cx(), empty, none));
  EXPECT_TRUE(ownKeys(empty).empty());

  JSObject* child = JS::DefineObjectProperty(cx(), o, "child", nullptr, JS::kPropEnumerate);
  ASSERT_TRUE(child);
  EXPECT_EQ(read(o, "child"), JS::ObjectValue(child));
  // The fixture's global hook answers every standard prototype with this one object.
  EXPECT_EQ(child->staticPrototype(), objectProto());
}

TEST_F(PropertyAPITest, EveryOperationRefusesANullObject) {
  JS::Value v;
  bool b;
  PropertyDescriptor desc;
  JSObject* holder;
  JS::PropertyOpResult result;
  PropertyKeyVector keys;
  const char16_t name[] = u"x";
  PropertyKey key = heap.key("x");
  // The operations share the variables above by reference; what is left in them is not looked at,
  // only the returned failure and the message. DefineFunctionByName returns an object, so it is
  // compared with null to give a bool.
  const std::vector<std::pair<const char*, std::function<bool()>>> operations = {
      {"define value", [&] { return JS::DefinePropertyByIdWithValue(cx(), nullptr, key, v, 0); }},
      {"define by name", [&] { return JS_DefineProperty(cx(), nullptr, "x", v, 0); }},
      {"define element", [&] { return JS::DefineElementByIndex(cx(), nullptr, 1, v, 0); }},
      {"define two-byte",
       [&] { return JS::DefinePropertyByTwoByteName(cx(), nullptr, name, 1, v, 0); }},
      {"accessor",
       [&] { return JS::DefineAccessorByIdWithObjects(cx(), nullptr, key, nullptr, nullptr, 0); }},
      {"function",
       [&] { return JS::DefineFunctionByName(cx(), nullptr, "f", GetterNative, 0, 0) != nullptr; }},
      {"has", [&] { return JS::ObjectHasPropertyById(cx(), nullptr, key, &b); }},
      {"has own", [&] { return JS::ObjectHasOwnPropertyById(cx(), nullptr, key, &b); }},
      {"get", [&] { return JS::GetObjectPropertyById(cx(), nullptr, key, &v); }},
      {"get element", [&] { return JS::GetObjectElementByIndex(cx(), nullptr, 0, &v); }},
      {"set", [&] { return JS::SetObjectPropertyById(cx(), nullptr, key, v); }},
      {"delete", [&] { return JS::DeleteObjectPropertyById(cx(), nullptr, key, &result); }},
      {"own descriptor",
       [&] { return JS::LookupOwnPropertyDescriptor(cx(), nullptr, key, &desc, &b); }},
      {"descriptor",
       [&] { return JS::LookupPropertyDescriptor(cx(), nullptr, key, &desc, &holder); }},
      {"keys", [&] { return JS::ListOwnEnumerableKeys(cx(), nullptr, &keys); }},
  };
  for (const auto& [what, operation] : operations) {
    EXPECT_FALSE(operation()) << what;
    // TakeMessage also clears the exception, so each operation starts with none pending and cannot
    // pass on the message of the one before.
    EXPECT_EQ(TakeMessage(cx()), "null is not a non-null object") << what;
  }
}

}  // namespace
}  // namespace js

/*
 * Exercises the conversions between script values and property keys, primitives, wrapper objects,
 * numbers and booleans, plus the equality operations and the errors raised on the way. The tests
 * build plain objects on the fixture's heap, give them methods that return a fixed value and can
 * log their calls, then compare the result and the log. A failed conversion returns false or null
 * and mostly leaves an error on the context, which the test takes off before going on. A second
 * fixture replaces the engine's constructor test for the species lookups.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <optional>
#include <string>

#include "js/src/vm/Atoms.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/Equality.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/NumberText.h"
#include "js/src/vm/StringCompare.h"
#include "js/src/vm/tests/PropertiesFixture.h"

namespace js {
namespace {

using test::AtomText;
using test::CallRecord;
using test::KeyText;
using test::TakeMessage;

// The flag, not the class name, makes instances loosely equal to null and undefined and false as a
// boolean, while they stay objects for strict equality.
const JSClass kEmulatesUndefinedClass = {"HTMLAllCollection", kClassEmulatesUndefined, nullptr};

using ConversionsTest = test::PropertiesTest;

// Two kinds of key come out: integers from 0 to 2147483647 become Int keys, shown by KeyText with
// a leading "#", and other numbers and texts become atoms.
TEST_F(ConversionsTest, ValuesToPropertyKeys) {
  struct Row {
    JS::Value value;
    const char* expected;
  };
  // The rows sit on the edges of the Int range. Minus zero loses its sign and becomes #0,
  // 2147483647 is the last Int key, and 2147483648 is already a name. The string "10" is the exact
  // decimal text of 10 and so becomes an Int key, but "010" has a leading zero and must stay a
  // name, or the two would collide. "4294967294" is a valid array index in the language, yet too
  // large for an Int key.
  const Row rows[] = {
      {DoubleValue(0.0), "#0"},
      {DoubleValue(-0.0), "#0"},
      {DoubleValue(5.0), "#5"},
      {DoubleValue(2147483647.0), "#2147483647"},
      {DoubleValue(2147483648.0), "2147483648"},
      {JS::Int32Value(-1), "-1"},
      {DoubleValue(1.5), "1.5"},
      {str("10"), "#10"},
      {str("010"), "010"},
      {str("4294967294"), "4294967294"},
      {JS::BooleanValue(true), "true"},
      {JS::NullValue(), "null"},
      {JS::UndefinedValue(), "undefined"},
  };
  for (const Row& row : rows) {
    PropertyKey key;
    ASSERT_TRUE(ConvertValueToPropertyKey(cx(), row.value, &key)) << row.expected;
    EXPECT_EQ(KeyText(key), row.expected);
    // For values other than symbols the quiet form must agree with the reporting one.
    ASSERT_TRUE(TryConvertValueToPropertyKey(cx(), row.value, &key)) << row.expected;
    EXPECT_EQ(KeyText(key), row.expected);
    // A name key never spells an integer key's index.
    if (key.isAtom()) {
      // Converting the atom again would give an Int key if its text were an index such as "10", so
      // equality here proves the key is in its one canonical form.
      EXPECT_EQ(key, AtomToPropertyKey(key.toAtom()));
    }
  }
}

// Two forms refuse symbols: one reports a TypeError, the other just returns false so that its
// caller can try another way.
TEST_F(ConversionsTest, SymbolsAreRefusedLoudlyOrQuietly) {
  PropertyKey symbol = heap.symbolKey(-1, "s");
  PropertyKey key;
  EXPECT_FALSE(ConvertValueToPropertyKey(cx(), JS::SymbolValue(symbol.toSymbol()), &key));
  EXPECT_EQ(heap.takeErrorNumber(), uint32_t(JSMSG_SYMBOL_TO_STRING));
  EXPECT_FALSE(TryConvertValueToPropertyKey(cx(), JS::SymbolValue(symbol.toSymbol()), &key));
  // The first form's error was taken off above, so an exception found here could only come from
  // the quiet form.
  EXPECT_FALSE(cx()->IsExceptionPending());
  // The general form takes symbols as they are.
  ASSERT_TRUE(ToPropertyKey(cx(), JS::SymbolValue(symbol.toSymbol()), &key));
  EXPECT_EQ(key, symbol);
}

TEST_F(ConversionsTest, AtomKeysAndSymbolTests) {
  EXPECT_EQ(AtomToPropertyKey(heap.atom("256")), PropertyKey::Int(256));
  // An Int key keeps its value above a low tag bit: 256 * 2 + 1 = 513.
  EXPECT_EQ(PropertyKey::Int(256).bits(), 513u);
  EXPECT_TRUE(AtomToPropertyKey(heap.atom("4294967294")).isAtom());
  EXPECT_TRUE(AtomToPropertyKey(heap.atom("2147483647")).isInt());
  EXPECT_TRUE(AtomToPropertyKey(heap.atom("length")).isAtom());
  PropertyKey key;
  // IndexToKey takes an unsigned index, so it has to cross from Int keys to names at the same
  // limit: 0x7FFFFFFF still fits, and 0x80000000 becomes the atom "2147483648" rather than a
  // negative integer.
  ASSERT_TRUE(IndexToKey(cx(), 0x7FFFFFFF, &key));
  EXPECT_EQ(key, PropertyKey::Int(0x7FFFFFFF));
  ASSERT_TRUE(IndexToKey(cx(), 0x80000000u, &key));
  EXPECT_EQ(KeyText(key), "2147483648");
}

// An object is first turned into a string, and that string then follows the same rules as a plain
// one: "12" gives the integer key 12, "012" stays a name.
TEST_F(ConversionsTest, ObjectKeysGoThroughToString) {
  NativeObject* twelve = heap.newPlain();
  std::vector<CallRecord> calls;
  heap.put(twelve, "toString", fn(str("12"), &calls));
  PropertyKey key;
  ASSERT_TRUE(ToPropertyKey(cx(), JS::ObjectValue(twelve), &key));
  EXPECT_EQ(key, PropertyKey::Int(12));
  EXPECT_EQ(calls.size(), 1u);
  NativeObject* padded = heap.newPlain();
  heap.put(padded, "toString", fn(str("012")));
  ASSERT_TRUE(ToPropertyKey(cx(), JS::ObjectValue(padded), &key));
  EXPECT_EQ(KeyText(key), "012");
  JSAtom* atom = ValueToAtom(cx(), JS::ObjectValue(twelve));
  ASSERT_TRUE(atom);
  EXPECT_EQ(AtomText(atom), "12");
  // ValueToAtom runs the method again. The text of an object is not remembered between
  // conversions, since a script's toString may answer differently next time.
  EXPECT_EQ(calls.size(), 2u);
}

// ToPrimitive overwrites the value it is given, so v has to be set to the object again before
// another conversion; otherwise the next call would just see a primitive.
TEST_F(ConversionsTest, ToPrimitiveWithSymbolToPrimitive) {
  // A null Symbol.toPrimitive falls back to the ordinary methods.
  NativeObject* nullMethod = heap.newPlain();
  putKey(nullMethod, toPrimitiveKey(), JS::NullValue());
  heap.put(nullMethod, "valueOf", fn(JS::Int32Value(7)));
  JS::Value v = JS::ObjectValue(nullMethod);
  ASSERT_TRUE(ToPrimitive(cx(), PrimitiveHint::None, &v));
  EXPECT_EQ(v, JS::Int32Value(7));

  NativeObject* notCallable = heap.newPlain();
  putKey(notCallable, toPrimitiveKey(), JS::Int32Value(1));
  v = JS::ObjectValue(notCallable);
  // Only null or undefined count as an absent method. A value such as 1 is an error, with no
  // fallback to valueOf or toString, and the hint supplies the word "number" in the message.
  EXPECT_FALSE(ToPrimitive(cx(), PrimitiveHint::Number, &v));
  EXPECT_EQ(TakeMessage(cx()),
            "can't convert Object to number: its [Symbol.toPrimitive] property is not a function");

  // The method gets the hint's name and its primitive result stands.
  NativeObject* withMethod = heap.newPlain();
  std::vector<CallRecord> calls;
  putKey(withMethod, toPrimitiveKey(), fn(str("p"), &calls));
  v = JS::ObjectValue(withMethod);
  ASSERT_TRUE(ToPrimitive(cx(), PrimitiveHint::String, &v));
  EXPECT_EQ(v, str("p"));
  ASSERT_EQ(calls.size(), 1u);
  // The method runs with the object itself as its this value and a single argument, the hint as a
  // string.
  EXPECT_EQ(calls[0].thisValue, JS::ObjectValue(withMethod));
  ASSERT_EQ(calls[0].args.size(), 1u);
  EXPECT_EQ(calls[0].args[0], str("string"));
  v = JS::ObjectValue(withMethod);
  ASSERT_TRUE(ToPrimitive(cx(), PrimitiveHint::None, &v));
  // With no hint the method is told "default", not "number", so that a script can tell the two
  // apart. This is the second record because both conversions log to the same vector.
  EXPECT_EQ(calls[1].args[0], str("default"));

  NativeObject* returnsObject = heap.newPlain();
  putKey(returnsObject, toPrimitiveKey(), fn(JS::ObjectValue(heap.newPlain())));
  v = JS::ObjectValue(returnsObject);
  EXPECT_FALSE(ToPrimitive(cx(), PrimitiveHint::Number, &v));
  // An object returned from the method is an error at once; the ordinary methods are not tried
  // after it.
  EXPECT_EQ(heap.takeErrorNumber(), uint32_t(JSMSG_TOPRIMITIVE_RETURNED_OBJECT));
}

// Without a Symbol.toPrimitive method the hint decides which of toString and valueOf goes first.
// The first one that is callable and returns a primitive wins, and the conversion fails when
// neither does.
TEST_F(ConversionsTest, OrdinaryToPrimitiveOrderAndFailure) {
  // Hint string: toString first, skipped when not callable.
  NativeObject* o = heap.newPlain();
  heap.put(o, "toString", JS::Int32Value(1));
  heap.put(o, "valueOf", fn(JS::Int32Value(7)));
  JS::Value v = JS::ObjectValue(o);
  ASSERT_TRUE(ToPrimitive(cx(), PrimitiveHint::String, &v));
  EXPECT_EQ(v, JS::Int32Value(7));

  // Both return objects: "can't convert ... to string" / "... to primitive type".
  struct Row {
    PrimitiveHint hint;
    const char* word;
  };
  // The hint also picks the last word of the message. No hint reads "primitive type", because
  // there is no particular target to name.
  const Row rows[] = {{PrimitiveHint::String, "string"},
                      {PrimitiveHint::None, "primitive type"},
                      {PrimitiveHint::Number, "number"}};
  // Both methods are callable but return objects, so for each hint the conversion has to go
  // through both before it gives up.
  NativeObject* stubborn = heap.newPlain();
  heap.put(stubborn, "toString", fn(JS::ObjectValue(heap.newPlain())));
  heap.put(stubborn, "valueOf", fn(JS::ObjectValue(heap.newPlain())));
  for (const Row& row : rows) {
    v = JS::ObjectValue(stubborn);
    EXPECT_FALSE(ToPrimitive(cx(), row.hint, &v));
    EXPECT_EQ(TakeMessage(cx()), std::string("can't convert Object to ") + row.word);
  }

  // Hint number calls valueOf first.
  NativeObject* both = heap.newPlain();
  std::vector<CallRecord> toStringCalls;
  heap.put(both, "toString", fn(str("s"), &toStringCalls));
  heap.put(both, "valueOf", fn(JS::Int32Value(3)));
  v = JS::ObjectValue(both);
  ASSERT_TRUE(ToPrimitive(cx(), PrimitiveHint::Number, &v));
  EXPECT_EQ(v, JS::Int32Value(3));
  // Since valueOf gave the primitive 3, toString must not run at all; a script could observe the
  // extra call.
  EXPECT_TRUE(toStringCalls.empty());
}

// Covers boxing a primitive, unboxing it again, and the different errors for null and undefined,
// which have no wrapper.
TEST_F(ConversionsTest, WrappersAndToObject) {
  JSObject* negZero = ConvertValueToObject(cx(), DoubleValue(-0.0));
  ASSERT_TRUE(negZero);
  EXPECT_EQ(negZero->getClass(), &NumberObjectClass);
  EXPECT_EQ(negZero->staticPrototype(), sObjectProto);
  JS::Value unboxed;
  ASSERT_TRUE(UnboxWrapperObject(cx(), negZero, &unboxed));
  // An int32 can't hold minus zero, so the wrapper has to keep it as a double.
  ASSERT_TRUE(unboxed.IsDouble());
  // The comparison with 0 holds for both zeros; the sign bit is what tells them apart.
  EXPECT_TRUE(unboxed.ToDouble() == 0 && signbit(unboxed.ToDouble()));

  JSObject* three = ConvertValueToObject(cx(), DoubleValue(3.0));
  ASSERT_TRUE(UnboxWrapperObject(cx(), three, &unboxed));
  // A double with an integral value comes back as an int32, so 3.0 unboxes as the integer 3.
  EXPECT_EQ(unboxed, JS::Int32Value(3));

  JSObject* string = ConvertValueToObject(cx(), str("abc"));
  ASSERT_TRUE(string);
  EXPECT_EQ(string->getClass(), &StringObjectClass);
  // Slot 1 of a string wrapper holds the length, here 3 for "abc".
  EXPECT_EQ(string->asNative()->getSlot(1), JS::Int32Value(3));

  JS::Value plain = JS::ObjectValue(heap.newPlain());
  // An object that wraps nothing is not a failure: the call succeeds and reports undefined.
  ASSERT_TRUE(UnboxWrapperObject(cx(), plain.ToObjectOrNull(), &unboxed));
  EXPECT_TRUE(unboxed.IsUndefined());
  // A value that is already an object is handed back as the same object, not a copy.
  EXPECT_EQ(ConvertValueToObject(cx(), plain), plain.ToObjectOrNull());

  // The general conversion and the one made for a property access fail with different error
  // numbers, so that the second can name the property that was being read.
  for (JS::Value nullish : {JS::NullValue(), JS::UndefinedValue()}) {
    EXPECT_EQ(ConvertValueToObject(cx(), nullish), nullptr);
    EXPECT_EQ(heap.takeErrorNumber(), uint32_t(JSMSG_CANT_CONVERT_TO));
    EXPECT_EQ(ToObjectForPropertyAccess(cx(), nullish, heap.key("x")), nullptr);
    EXPECT_EQ(heap.takeErrorNumber(), uint32_t(JSMSG_PROPERTY_FAIL));
  }
  EXPECT_EQ(ProtoKeyOfPrimitive(JS::BooleanValue(false)), uint32_t(JSProto_Boolean));
  // This form takes the key as a value and puts it in the message: the integer 3 is shown bare,
  // while 1.5 becomes a name that is no identifier and is therefore quoted.
  EXPECT_EQ(ToObjectForPropertyAccessWithKeyValue(cx(), JS::UndefinedValue(), JS::Int32Value(3)),
            nullptr);
  EXPECT_EQ(TakeMessage(cx()), "can't access property 3 of undefined");
  EXPECT_EQ(ToObjectForPropertyAccessWithKeyValue(cx(), JS::NullValue(), DoubleValue(1.5)),
            nullptr);
  EXPECT_EQ(TakeMessage(cx()), "can't access property \"1.5\" of null");
  // The conversion works in place. White space around the digits is ignored and the result 12 is
  // stored as an int32.
  JS::Value numeric = str(" 12 ");
  ASSERT_TRUE(ConvertValueToNumeric(cx(), &numeric));
  EXPECT_EQ(numeric, JS::Int32Value(12));
}

// Objects are described by their class name and primitives by their type, except that null is
// called "null" and not "object" as typeof would say.
TEST_F(ConversionsTest, ValueTypesAndReports) {
  EXPECT_STREQ(DescribeValueType(JS::ObjectValue(heap.newArray())), "Array");
  EXPECT_STREQ(DescribeValueType(DoubleValue(1.5)), "number");
  EXPECT_STREQ(DescribeValueType(JS::NullValue()), "null");
  EXPECT_STREQ(DescribeValueType(JS::SymbolValue(heap.symbolKey(-1, "d").toSymbol())), "symbol");

  ReportNotObjectArg(cx(), "first", "Intl.getCanonicalLocales", JS::Int32Value(5));
  EXPECT_EQ(TakeMessage(cx()),
            "first argument of Intl.getCanonicalLocales must be an object, got the number 5");
  ReportNotObject(cx(), str("abc"));
  EXPECT_EQ(heap.takeErrorNumber(), uint32_t(JSMSG_OBJECT_REQUIRED));
  // The reporter returns false, which lets a caller return its result directly. The name "a b" is
  // quoted because it isn't an identifier; compare the bare x below.
  EXPECT_FALSE(ReportErrorWithKeyName(cx(), heap.key("a b"), JSMSG_CANT_REDEFINE_PROP, nullptr));
  EXPECT_EQ(TakeMessage(cx()), "can't redefine non-configurable property \"a b\"");
  EXPECT_EQ(ToObjectForPropertyAccess(cx(), JS::NullValue(), heap.key("x")), nullptr);
  EXPECT_EQ(TakeMessage(cx()), "can't access property x of null");
  EXPECT_EQ(ConvertValueToObject(cx(), JS::UndefinedValue()), nullptr);
  EXPECT_EQ(TakeMessage(cx()), "can't convert undefined to object");
}

TEST_F(ConversionsTest, ToNumberOfValues) {
  struct Row {
    JS::Value value;
    double expected;
  };
  const Row rows[] = {
      {JS::BooleanValue(true), 1.0}, {JS::NullValue(), 0.0}, {str(" 0x1f "), 31.0},
      {str("256"), 256.0},           {str("-0"), -0.0},      {JS::UndefinedValue(), NAN},
  };
  // NaN is unequal to itself and the two zeros compare equal, so NaN needs its own branch and the
  // other results a sign check. Without that check the "-0" row would also pass with plus zero.
  for (const Row& row : rows) {
    double d;
    ASSERT_TRUE(ConvertValueToNumber(cx(), row.value, &d));
    if (isnan(row.expected)) {
      EXPECT_TRUE(isnan(d));
    } else {
      EXPECT_EQ(d, row.expected);
      EXPECT_EQ(signbit(d), signbit(row.expected));
    }
  }
  double d;
  EXPECT_FALSE(ConvertValueToNumber(cx(), JS::SymbolValue(heap.symbolKey(-1, "s").toSymbol()), &d));
  EXPECT_EQ(heap.takeErrorNumber(), uint32_t(JSMSG_SYMBOL_TO_NUMBER));
  // NumberValue picks the int32 form when nothing is lost by it. Minus zero stays a double, and a
  // NaN with its sign set is brought to one fixed bit pattern.
  EXPECT_EQ(NumberValue(3.0), JS::Int32Value(3));
  EXPECT_TRUE(NumberValue(-0.0).IsDouble());
  EXPECT_EQ(NumberValue(-NAN).AsRawBits(), 0x7FF8000000000000ull);
}

// Runs one table through looselyEqual, strictlyEqual, sameValue and sameValueZero. The functions
// return whether they succeeded and pass the answer through the last argument.
TEST_F(ConversionsTest, EqualityTable) {
  NativeObject* plain = heap.newPlain();
  NativeObject* other = heap.newPlain();
  JSObject* undefinedLike =
      NativeObject::Create(cx(), &kEmulatesUndefinedClass, nullptr, gc::AllocKind::Object0);
  NativeObject* seven = heap.newPlain();
  heap.put(seven, "valueOf", fn(JS::Int32Value(7)));
  const JS::Value nan = DoubleValue(NAN);
  struct Row {
    const char* name;
    JS::Value a, b;
    bool loose, strict, same, sameZero;
  };
  // Makes a new BigInt on each call, so the 1n/1n row can only pass if the contents are compared
  // and not the cells' addresses.
  auto big = [this](int64_t aValue) {
    return JS::BigIntValue(JS::BigInt::CreateFromInt64(cx(), aValue));
  };
  // The last four columns are the expected answers in the order loose, strict, sameValue,
  // sameValueZero. The rows where they part matter most: two NaNs are equal just for the last two,
  // +0 and -0 differ just for sameValue, and mixed types match at most loosely. "1.0" is no BigInt
  // literal, so 1n is unequal to it although 1n equals the number 1. Null does not turn into 0,
  // hence false/null and 0n/null are unequal.
  const Row rows[] = {
      {"null/undefined", JS::NullValue(), JS::UndefinedValue(), true, false, false, false},
      {"1n/1n (two cells)", big(1), big(1), true, true, true, true},
      {"1n/2n", big(1), big(2), false, false, false, false},
      {"-1n/1n", big(-1), big(1), false, false, false, false},
      {"1n/1", big(1), JS::Int32Value(1), true, false, false, false},
      {"1n/1.5", big(1), DoubleValue(1.5), false, false, false, false},
      {"0n/-0", big(0), DoubleValue(-0.0), true, false, false, false},
      {"1n/NaN", big(1), nan, false, false, false, false},
      {"1n/\"1\"", big(1), str("1"), true, false, false, false},
      {"1n/\"0x1\"", big(1), str("0x1"), true, false, false, false},
      {"1n/\"1.0\"", big(1), str("1.0"), false, false, false, false},
      {"1n/true", big(1), JS::BooleanValue(true), true, false, false, false},
      {"7n/valueOf 7", big(7), JS::ObjectValue(seven), true, false, false, false},
      {"0n/null", big(0), JS::NullValue(), false, false, false, false},
      {"null/0", JS::NullValue(), JS::Int32Value(0), false, false, false, false},
      {"undefined/emulating", JS::UndefinedValue(), JS::ObjectValue(undefinedLike), true, false,
       false, false},
      {"emulating/null", JS::ObjectValue(undefinedLike), JS::NullValue(), true, false, false,
       false},
      {"1/1.0", JS::Int32Value(1), DoubleValue(1.0), true, true, true, true},
      {"1/\"1\"", JS::Int32Value(1), str("1"), true, false, false, false},
      {"true/\"1\"", JS::BooleanValue(true), str("1"), true, false, false, false},
      {"true/1", JS::BooleanValue(true), JS::Int32Value(1), true, false, false, false},
      {"false/null", JS::BooleanValue(false), JS::NullValue(), false, false, false, false},
      {"NaN/NaN", nan, nan, false, false, true, true},
      {"+0/-0", DoubleValue(0.0), DoubleValue(-0.0), true, true, false, true},
      {"int 0/+0", JS::Int32Value(0), DoubleValue(0.0), true, true, true, true},
      {"strings", str("ab"), str("ab"), true, true, true, true},
      {"objects", JS::ObjectValue(plain), JS::ObjectValue(other), false, false, false, false},
      {"same object", JS::ObjectValue(plain), JS::ObjectValue(plain), true, true, true, true},
      {"valueOf 7/7", JS::ObjectValue(seven), JS::Int32Value(7), true, false, false, false},
      {"\"7\"/valueOf 7", str("7"), JS::ObjectValue(seven), true, false, false, false},
  };
  for (const Row& row : rows) {
    bool result;
    ASSERT_TRUE(looselyEqual(cx(), row.a, row.b, &result)) << row.name;
    EXPECT_EQ(result, row.loose) << row.name;
    // Loose equality picks its conversion by the type of each side, so the swapped order takes
    // other branches and must give the same answer.
    ASSERT_TRUE(looselyEqual(cx(), row.b, row.a, &result)) << row.name;
    EXPECT_EQ(result, row.loose) << row.name << " (swapped)";
    ASSERT_TRUE(strictlyEqual(cx(), row.a, row.b, &result));
    EXPECT_EQ(result, row.strict) << row.name;
    ASSERT_TRUE(sameValue(cx(), row.a, row.b, &result));
    EXPECT_EQ(result, row.same) << row.name;
    ASSERT_TRUE(sameValueZero(cx(), row.a, row.b, &result));
    EXPECT_EQ(result, row.sameZero) << row.name;
  }
}

TEST_F(ConversionsTest, ThrowingValueOfPropagates) {
  NativeObject* o = heap.newPlain();
  heap.put(o, "valueOf", thrower(JS::Int32Value(99)));
  bool result;
  // False here means that the comparison failed, not that the operands differ, so result must not
  // be read. The thrown value 99 stays on the context unchanged.
  EXPECT_FALSE(looselyEqual(cx(), JS::ObjectValue(o), JS::Int32Value(1), &result));
  ASSERT_TRUE(cx()->IsExceptionPending());
  EXPECT_EQ(cx()->UnwrappedException(), JS::Int32Value(99));
  cx()->ClearExceptionIfThrowing();
}

// The operand packs a type in its high byte and a small value in its low byte. In 0x01FF the low
// byte is read as signed, so 0xFF stands for -1.
TEST_F(ConversionsTest, ConstantOperands) {
  EXPECT_TRUE(matchesConstantOperand(JS::Int32Value(-1), 0x01FF));
  // The number's form does not matter: the double -1.0 matches the same operand as the int32.
  EXPECT_TRUE(matchesConstantOperand(DoubleValue(-1.0), 0x01FF));
  EXPECT_TRUE(matchesConstantOperand(JS::BooleanValue(false), 0x0200));
  // The type has to match as well, as in strict equality: 0 is not false.
  EXPECT_FALSE(matchesConstantOperand(JS::Int32Value(0), 0x0200));
  EXPECT_TRUE(matchesConstantOperand(JS::UndefinedValue(), 0x0300));
  EXPECT_FALSE(matchesConstantOperand(JS::UndefinedValue(), 0x0400));
  EXPECT_DEATH((void)matchesConstantOperand(JS::NullValue(), 0x0500),
               "Unknown constant compare operand type");
}

}  // namespace
}  // namespace js

namespace js {
namespace {

// The species getter the caller recognises as its own built-in.
JSObject* gBuiltinSpeciesGetter = nullptr;
// The callback is a plain function pointer and can't capture the getter, so it compares with a
// global that the fixture sets.
bool IsBuiltinSpeciesGetter(JSContext*, JSObject* aGetter) {
  return aGetter == gBuiltinSpeciesGetter;
}
const JSClass kConstructorClass = {"Function", 0, nullptr};

// Replaces the engine's constructor test for the lifetime of one test and builds a default
// constructor whose species getter logs its calls. Derived tests look at the log to see whether
// the lookup took the shortcut.
class SpeciesTest : public test::PropertiesTest {
 protected:
  // Starting from the hooks in force keeps the others working; just isConstructor is changed.
  SpeciesTest() : mHooks(GetGlobalObjectHooks()) {
    mHooks.isConstructor = [](JSObject* aObject) {
      return aObject->getClass() == &kConstructorClass;
    };
    // The override is made here and not in the initializer list because the changed hook has to be
    // in place first.
    mOverride.emplace(GlobalObjectSeam(), mHooks);
    // The default constructor with the built-in species getter.
    defaultCtor = NativeObject::Create(cx(), &kConstructorClass, nullptr, gc::AllocKind::Object2);
    gBuiltinSpeciesGetter = NewTestFunction(heap, JS::ObjectValue(defaultCtor), &getterCalls);
    PropertyDescriptor species = PropertyDescriptor::Accessor(gBuiltinSpeciesGetter, nullptr);
    ObjectOpResult result;
    // A constructor can't use the ASSERT macros, which return from the function, so a failure is
    // recorded and construction goes on.
    EXPECT_TRUE(NativeDefineProperty(cx(), defaultCtor, speciesKey(), species, &result));
  }
  // Clears the global so that no pointer into this test's heap outlives it.
  ~SpeciesTest() override { gBuiltinSpeciesGetter = nullptr; }
  PropertyKey speciesKey() {
    return PropertyKey::Symbol(
        cx()->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::species));
  }
  JSObject* species(NativeObject* aObject) {
    return SpeciesConstructor(cx(), aObject, defaultCtor, IsBuiltinSpeciesGetter);
  }

  NativeObject* defaultCtor;
  std::vector<CallRecord> getterCalls;

 private:
  GlobalObjectHooks mHooks;
  // Declared after mHooks and so destroyed before it: the override ends while the hooks still
  // exist.
  std::optional<halvane::AutoSeamOverride<GlobalObjectHooks>> mOverride;
};

TEST_F(SpeciesTest, SpeciesConstructorCases) {
  // Untouched: the default without calling the species getter.
  NativeObject* untouched = heap.newPlain();
  heap.put(untouched, "constructor", JS::ObjectValue(defaultCtor));
  EXPECT_EQ(species(untouched), defaultCtor);
  // The lookup recognised its own getter on the default constructor and skipped the call, whose
  // result it already knows.
  EXPECT_TRUE(getterCalls.empty());

  NativeObject* undefinedCtor = heap.newPlain();
  heap.put(undefinedCtor, "constructor", JS::UndefinedValue());
  EXPECT_EQ(species(undefinedCtor), defaultCtor);
  // An object with no "constructor" property at all is treated like one where it is undefined.
  EXPECT_EQ(species(heap.newPlain()), defaultCtor);

  NativeObject* one = heap.newPlain();
  heap.put(one, "constructor", JS::Int32Value(1));
  EXPECT_EQ(species(one), nullptr);
  EXPECT_EQ(test::TakeMessage(cx()), "object's 'constructor' property is not a non-null object");

  // Builds an object whose constructor carries the given species value. That constructor is itself
  // a plain object, so the species value alone decides the result.
  auto withSpecies = [&](const JS::Value& aSpecies) {
    NativeObject* ctor = heap.newPlain();
    putKey(ctor, speciesKey(), aSpecies);
    NativeObject* o = heap.newPlain();
    heap.put(o, "constructor", JS::ObjectValue(ctor));
    return o;
  };
  EXPECT_EQ(species(withSpecies(JS::NullValue())), defaultCtor);
  NativeObject* other =
      NativeObject::Create(cx(), &kConstructorClass, nullptr, gc::AllocKind::Object0);
  EXPECT_EQ(species(withSpecies(JS::ObjectValue(other))), other);
  // A plain object fails the replaced isConstructor hook, which accepts just kConstructorClass.
  EXPECT_EQ(species(withSpecies(JS::ObjectValue(heap.newPlain()))), nullptr);
  EXPECT_EQ(test::TakeMessage(cx()),
            "[Symbol.species] property of object's constructor is not a constructor");

  // A "constructor" accessor runs exactly once.
  std::vector<CallRecord> ctorCalls;
  NativeObject* accessor = heap.newPlain();
  PropertyDescriptor desc = PropertyDescriptor::Accessor(
      NewTestFunction(heap, JS::UndefinedValue(), &ctorCalls), nullptr);
  ObjectOpResult result;
  ASSERT_TRUE(NativeDefineProperty(cx(), accessor, heap.key("constructor"), desc, &result));
  EXPECT_EQ(species(accessor), defaultCtor);
  // The check for the shortcut must not run the getter and then leave the full lookup to run it
  // again.
  EXPECT_EQ(ctorCalls.size(), 1u);
}

// A prototype object and an instance of it are told apart: StandardPrototypeKey gives JSProto_Null
// for the instance, and StandardInstanceKey names its class.
TEST_F(SpeciesTest, StandardClassKeys) {
  uint32_t key;
  ASSERT_TRUE(StandardPrototypeKey(cx(), objectProto(), &key));
  EXPECT_EQ(key, uint32_t(JSProto_Object));
  NativeObject* instance = heap.newPlain(objectProto());
  ASSERT_TRUE(StandardPrototypeKey(cx(), instance, &key));
  EXPECT_EQ(key, uint32_t(JSProto_Null));
  ASSERT_TRUE(StandardInstanceKey(cx(), instance, &key));
  EXPECT_EQ(key, uint32_t(JSProto_Object));
  ASSERT_TRUE(StandardInstanceKey(cx(), heap.newArray(), &key));
  EXPECT_EQ(key, uint32_t(JSProto_Array));

  NativeObject* ctor = heap.newPlain();
  heap.put(ctor, "prototype", JS::Int32Value(3));
  // Starts as a real object so that the null below can only have been written by the call.
  JSObject* proto = objectProto();
  ASSERT_TRUE(GetPrototypeFromConstructor(cx(), ctor, JSProto_Object, &proto));
  // A "prototype" that is no object is not an error. The call succeeds with null and leaves the
  // choice of a default to its caller.
  EXPECT_EQ(proto, nullptr);
  heap.put(ctor, "prototype", JS::ObjectValue(instance));
  ASSERT_TRUE(GetPrototypeFromConstructor(cx(), ctor, JSProto_Object, &proto));
  EXPECT_EQ(proto, instance);
}

}  // namespace
}  // namespace js

namespace js {
namespace {

TEST_F(ConversionsTest, BooleansAndObjectArguments) {
  JSObject* undefinedLike =
      NativeObject::Create(cx(), &kEmulatesUndefinedClass, nullptr, gc::AllocKind::Object0);
  EXPECT_FALSE(ConvertValueToBooleanSlow(str("")));
  EXPECT_TRUE(ConvertValueToBooleanSlow(str("0")));
  // The one kind of object here that is false, because of its class flag.
  EXPECT_FALSE(ConvertValueToBooleanSlow(JS::ObjectValue(undefinedLike)));
  EXPECT_TRUE(ConvertValueToBooleanSlow(JS::ObjectValue(heap.newPlain())));

  JSObject* object = nullptr;
  // With no arguments the pointer may be null, so the count has to be checked before the first
  // argument is read.
  EXPECT_FALSE(RequireObjectFirstArgument(cx(), nullptr, 0, "Reflect.ownKeys", &object));
  EXPECT_EQ(TakeMessage(cx()), "Reflect.ownKeys: At least 1 argument required, but only 0 passed");
  JS::Value number = JS::Int32Value(5);
  EXPECT_FALSE(RequireObjectFirstArgument(cx(), &number, 1, "Reflect.ownKeys", &object));
  EXPECT_EQ(TakeMessage(cx()), "5 is not an object");
  JS::Value plain = JS::ObjectValue(heap.newPlain());
  ASSERT_TRUE(RequireObjectFirstArgument(cx(), &plain, 1, "Reflect.ownKeys", &object));
  EXPECT_EQ(object, plain.ToObjectOrNull());
}

}  // namespace
}  // namespace js

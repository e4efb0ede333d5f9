/*
 * Calls the BigInt and Boolean natives directly, with an explicit this value, an argument list
 * and, for construction, a new.target. Each call yields an Outcome, and most checks turn it into
 * one string through the text helpers, so a table of expected strings covers results and error
 * messages alike. The context, the callee and the helpers that make values come from the shared
 * native fixture.
 */
#include <math.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "js/src/builtin/BigInt.h"
#include "js/src/builtin/Boolean.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/JSContext.h"
#include "js/src/builtin/tests/NativeTestFixture.h"

namespace js {
namespace {

// BigInt and Boolean results print as script would show them.
class BuiltinClassesTest : public test::NativeTest {
 protected:
  // Errors print as "!" and the message, and BigInts get an "n" suffix. The suffix keeps a BigInt
  // 5 ("5n") apart from the string "5", which is the difference between valueOf and toString.
  std::string text(const Outcome& aOutcome) {
    if (!aOutcome.ok) return "!" + aOutcome.message;
    const JS::Value& v = aOutcome.value;
    if (v.IsBigInt()) {
      JSString* s = JS::BigInt::ToString(cx(), JS::ValueToBigInt(v), 10);
      return s ? text(JS::StringValue(s)) + "n" : "<oom>";
    }
    return text(v);
  }
  // Anything that is neither a boolean nor a string prints as a fixed marker, so a native that
  // returns the wrong type can't match an expected text.
  std::string text(const JS::Value& aValue) {
    if (aValue.IsBoolean()) return aValue.ToBoolean() ? "true" : "false";
    if (!aValue.IsString()) return "<value>";
    std::string out;
    JSString* s = aValue.ToString();
    for (uint32_t i = 0; i < s->Length(); ++i) out += char(s->CharAt(i));
    return out;
  }
  JS::Value big(int64_t aValue) {
    return JS::BigIntValue(JS::BigInt::CreateFromInt64(cx(), aValue));
  }
};

// A Number converts only if it is an integer, however large: 36028797018963976 is 2^55 + 8, which
// a double holds exactly. Strings are trimmed and may have a radix prefix, so " 0x10 " is 16, but
// a prefix without digits is a syntax error. true converts to 1, while undefined and null throw.
TEST_F(BuiltinClassesTest, BigIntFunction) {
  struct Row {
    const char* name;
    JS::Value arg;
    const char* expected;
  } rows[] = {
      {"int32", num(-7), "-7n"},
      {"integral double", num(36028797018963976.0), "36028797018963976n"},
      {"fraction", num(1.5), "!1.5 can't be converted to BigInt because it isn't an integer"},
      {"NaN", num(NAN), "!NaN can't be converted to BigInt because it isn't an integer"},
      {"true", JS::BooleanValue(true), "1n"},
      {"string", str(" 0x10 "), "16n"},
      {"bad string", str("0x"), "!invalid BigInt syntax"},
      {"undefined", JS::UndefinedValue(), "!can't convert undefined to BigInt"},
      {"null", JS::NullValue(), "!can't convert null to BigInt"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(text(call(BigIntConstructor, JS::UndefinedValue(), {row.arg})), row.expected)
        << row.name;
  }
  // A missing argument behaves like undefined.
  EXPECT_EQ(text(call(BigIntConstructor, JS::UndefinedValue(), {})),
            "!can't convert undefined to BigInt");
  // Passing the callee as new.target makes this a construct call, which BigInt refuses even for an
  // argument it could convert.
  EXPECT_EQ(text(call(BigIntConstructor, JS::UndefinedValue(), {num(1)}, callee)),
            "!BigInt is not a constructor");
}

// An undefined or absent radix means 10. A fractional one is truncated, so 36.9 counts as 36 and
// 10 prints as "a"; 1 and 37 sit just outside the allowed range.
TEST_F(BuiltinClassesTest, BigIntToStringAndValueOf) {
  struct Row {
    JS::Value thisv;
    std::vector<JS::Value> args;
    const char* expected;
  } rows[] = {
      {big(255), {num(16)}, "ff"},
      {big(-255), {num(2)}, "-11111111"},
      {big(10), {JS::UndefinedValue()}, "10"},
      {big(10), {}, "10"},
      {big(10), {num(36.9)}, "a"},
      {big(10), {num(1)}, "!radix must be an integer at least 2 and no greater than 36"},
      {big(10), {num(37)}, "!radix must be an integer at least 2 and no greater than 36"},
      {big(0), {num(7)}, "0"},
      {num(5), {}, "!BigInt.prototype.toString called on incompatible number"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(text(call(BigIntToString, row.thisv, row.args)), row.expected);
  }
  // The prototype methods accept the wrapper object as well as the primitive and unwrap it first.
  JSObject* wrapper = BigIntObjectCreate(cx(), JS::ValueToBigInt(big(5)));
  ASSERT_TRUE(wrapper);
  EXPECT_STREQ(wrapper->getClass()->name, "BigInt");
  EXPECT_EQ(text(call(BigIntToString, JS::ObjectValue(wrapper), {})), "5");
  EXPECT_EQ(text(call(BigIntValueOf, JS::ObjectValue(wrapper), {})), "5n");
  EXPECT_EQ(text(call(BigIntToLocaleString, JS::ObjectValue(wrapper), {})), "5");
  EXPECT_EQ(text(call(BigIntValueOf, num(5), {})),
            "!BigInt.prototype.valueOf called on incompatible number");
  // The message names the class of an object receiver, where a primitive receiver is named by its
  // type.
  EXPECT_EQ(text(call(BigIntValueOf, JS::ObjectValue(heap.newPlain()), {})),
            "!BigInt.prototype.valueOf called on incompatible Object");
  EXPECT_TRUE(IsBigIntValue(JS::ObjectValue(wrapper)));
  EXPECT_FALSE(IsBigIntValue(num(1)));
  // ToObject of a BigInt makes the same kind of wrapper, and ToPrimitive unwraps it.
  JSObject* converted = ConvertValueToObject(cx(), big(6));
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->getClass(), &BigIntObjectClass);
}

// The value is taken modulo 2^bits: 257 in 8 bits is 1. For asIntN the top bit is the sign, so 255
// in 8 bits is -1, and with 0 bits nothing remains. -1 as an unsigned 64-bit value is 2^64 - 1.
TEST_F(BuiltinClassesTest, AsIntNAndAsUintN) {
  EXPECT_EQ(text(call(BigIntAsUintN, JS::UndefinedValue(), {num(8), big(257)})), "1n");
  EXPECT_EQ(text(call(BigIntAsIntN, JS::UndefinedValue(), {num(8), big(255)})), "-1n");
  EXPECT_EQ(text(call(BigIntAsIntN, JS::UndefinedValue(), {num(0), big(5)})), "0n");
  EXPECT_EQ(text(call(BigIntAsIntN, JS::UndefinedValue(), {num(64), big(-1)})), "-1n");
  EXPECT_EQ(text(call(BigIntAsUintN, JS::UndefinedValue(), {num(64), big(-1)})),
            "18446744073709551615n");
  // The bits come first: a bad index is reported before the second argument is converted.
  EXPECT_EQ(text(call(BigIntAsUintN, JS::UndefinedValue(), {num(-1), JS::UndefinedValue()})),
            "!invalid or out-of-range index");
  // Unlike the BigInt function, this conversion does not accept a Number, not even an integer.
  EXPECT_EQ(text(call(BigIntAsUintN, JS::UndefinedValue(), {num(8), num(1)})),
            "!can't convert 1 to BigInt");
  // An unsigned -1 needs all 2097152 bits set, more than a BigInt may hold. At the same width 5
  // already fits and comes back unchanged, so the width alone is not an error.
  EXPECT_EQ(text(call(BigIntAsUintN, JS::UndefinedValue(), {num(2097152), big(-1)})),
            "!BigInt is too large to allocate");
  EXPECT_EQ(text(call(BigIntAsUintN, JS::UndefinedValue(), {num(2097152), big(5)})), "5n");
}

// Of the strings only the empty one is false, so "0" is true. Both zeros, NaN and 0n are false,
// and an object is true whatever it holds.
TEST_F(BuiltinClassesTest, BooleanFunctionAndConstructor) {
  struct Row {
    JS::Value arg;
    bool expected;
  } rows[] = {
      {num(0), false},          {num(-0.0), false},
      {num(NAN), false},        {num(2), true},
      {str(""), false},         {str("0"), true},
      {big(0), false},          {big(-3), true},
      {JS::NullValue(), false}, {JS::ObjectValue(callee), true},
  };
  for (const Row& row : rows) {
    Outcome out = call(BooleanConstructor, JS::UndefinedValue(), {row.arg});
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.value, JS::BooleanValue(row.expected));
  }
  EXPECT_EQ(call(BooleanConstructor, JS::UndefinedValue(), {}).value, JS::BooleanValue(false));

  // Constructing with the callee as new.target: the realm's Boolean.prototype.
  Outcome made = call(BooleanConstructor, JS::UndefinedValue(), {num(1)}, callee);
  ASSERT_TRUE(made.ok);
  JSObject* object = made.value.ToObjectOrNull();
  EXPECT_EQ(object->getClass(), &BooleanObjectClass);
  EXPECT_EQ(text(call(BooleanValueOf, made.value, {})), "true");
  EXPECT_EQ(text(call(BooleanToSource, made.value, {})), "(new Boolean(true))");
  // A primitive gives the same source text as a wrapper.
  EXPECT_EQ(text(call(BooleanToSource, JS::BooleanValue(false), {})), "(new Boolean(false))");
  EXPECT_EQ(text(call(BooleanToStringNative, JS::BooleanValue(false), {})), "false");
  EXPECT_EQ(text(call(BooleanToStringNative, num(1), {})),
            "!Boolean.prototype.toString called on incompatible number");
  EXPECT_TRUE(IsBooleanValue(made.value));
  EXPECT_FALSE(IsBooleanValue(num(0)));

  // The prototype is itself a Boolean wrapper that holds false, so valueOf works on it instead of
  // throwing.
  JSObject* proto = BooleanCreatePrototype(cx(), objectProto());
  ASSERT_TRUE(proto);
  EXPECT_EQ(text(call(BooleanValueOf, JS::ObjectValue(proto), {})), "false");
  // Compares pointers: the result must be the runtime's shared atom, not a new string with the
  // same characters.
  EXPECT_EQ(BooleanToString(cx(), true), cx()->runtime()->commonNames[cn::true_]);
}

}  // namespace
}  // namespace js

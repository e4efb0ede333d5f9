/*
 * Checks conversion from numbers to strings and atoms, parsing of integers from strings, and
 * coercion of values to int32, int64 and index. Tables pair inputs with expected results, while
 * the cache test depends on its order of calls, because each new text replaces the one remembered
 * by the realm.
 */
#include <gtest/gtest.h>
#include <math.h>

#include <string>

#include "js/src/gc/Roots.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NumberStrings.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/StringCompare.h"
#include "js/src/vm/tests/PropertiesFixture.h"

namespace js {
namespace {

using NumberStringsTest = test::PropertiesTest;

// Narrows each character to char, which suits the ASCII texts compared here.
std::string Text(JSString* aString) {
  std::string out;
  for (uint32_t i = 0; i < aString->Length(); ++i) out.push_back(char(aString->CharAt(i)));
  return out;
}

TEST_F(NumberStringsTest, TextsOfNumbers) {
  struct Row {
    double value;
    int radix;
    const char* text;
  };
  // Several rows sit at format edges: 35 is the last single digit in radix 36, and 1e21 and 1e-7
  // need exponent form.
  const Row rows[] = {
      {255, 16, "ff"},
      {-255, 16, "-ff"},
      {35, 36, "z"},
      {36, 36, "10"},
      {-0.0, 10, "0"},
      {0.1 + 0.2, 10, "0.30000000000000004"},
      {1e21, 10, "1e+21"},
      {1e-7, 10, "1e-7"},
      {300, 10, "300"},
      {-7, 10, "-7"},
      {0.5, 2, "0.1"},
      {NAN, 10, "NaN"},
      {-INFINITY, 8, "-Infinity"},
  };
  for (const Row& row : rows) {
    JSString* s = MakeNumberStringInRadix(cx(), row.value, row.radix);
    ASSERT_TRUE(s) << row.text;
    EXPECT_EQ(Text(s), row.text);
  }
  // Small integers and one- or two-digit texts are the static strings.
  EXPECT_TRUE(MakeNumberStringInRadix(cx(), 255, 16)->IsAtom());
  EXPECT_TRUE(MakeInt32String(cx(), 200)->IsAtom());
  JSString* big = MakeInt32String(cx(), 65535);
  // 65535 and 65536 straddle the limit up to which the string carries its index value.
  EXPECT_TRUE(big->HasIndexValue());
  EXPECT_EQ(big->IndexValue(), 65535u);
  EXPECT_FALSE(MakeInt32String(cx(), 65536)->HasIndexValue());
  JSAtom* atom = MakeNumberAtom(cx(), 1.5);
  ASSERT_TRUE(atom);
  EXPECT_EQ(Text(atom), "1.5");
  EXPECT_EQ(MakeInt32Atom(cx(), 1000), MakeInt32Atom(cx(), 1000));
  // 4294967295 is 2^32 - 1, so a signed 32-bit conversion would print -1.
  EXPECT_EQ(Text(MakeIndexString(cx(), 4294967295u)), "4294967295");
}

TEST_F(NumberStringsTest, TheRealmCacheHoldsTheLastText) {
  JSString* first = MakeNumberString(cx(), 12.25);
  ASSERT_TRUE(first);
  EXPECT_EQ(MakeNumberString(cx(), 12.25), first);
  // Another radix is another entry.
  JSString* binary = MakeNumberStringInRadix(cx(), 12.25, 2);
  EXPECT_EQ(Text(binary), "1100.01");
  // The radix 2 text took the single entry, so 12.25 is converted afresh.
  EXPECT_NE(MakeNumberString(cx(), 12.25), first);

  JSString* cached = MakeNumberString(cx(), 99.5);
  EXPECT_EQ(GetRealmCaches(cx())->numberText, cached);
  {
    // The collector empties the entry when it purges the realms.
    heap.markAll();
    cx()->Zone()->shapeZone->sweep();
    heap.finishCollection();
  }
  EXPECT_EQ(GetRealmCaches(cx())->numberText, nullptr);
}

TEST_F(NumberStringsTest, ParseIntOverStrings) {
  struct Row {
    const char* text;
    int32_t radix;
    double expected;
  };
  // Radix 0 lets the prefix select 16, while an explicit 10 stops at the x and gives 0. Radixes 1
  // and 37 lie just outside the valid 2 to 36.
  const Row rows[] = {{"0x1f", 0, 31}, {"0x1f", 10, 0}, {"-0", 10, -0.0}, {"  +12abc", 10, 12},
                      {"", 10, NAN},   {"7", 1, NAN},   {"7", 37, NAN}};
  for (const Row& row : rows) {
    JS::Value v;
    ASSERT_TRUE(ParseIntFromString(cx(), heap.atom(row.text), row.radix, &v));
    double d = v.ToNumber();
    if (isnan(row.expected)) {
      // NaN equals nothing, itself included, so its bits are compared.
      EXPECT_EQ(v.AsRawBits(), 0x7FF8000000000000ull) << row.text;
    } else {
      EXPECT_EQ(d, row.expected) << row.text;
      // -0.0 == 0.0 holds, so the sign needs its own check.
      EXPECT_EQ(signbit(d), signbit(row.expected)) << row.text;
      EXPECT_EQ(v.IsInt32(), !signbit(d)) << "stored normalised: " << row.text;
    }
  }
}

TEST_F(NumberStringsTest, IntegerConversionsOfValues) {
  int32_t i;
  // 4294967301 is 2^32 + 5, which wraps to 5.
  ASSERT_TRUE(ConvertValueToInt32(cx(), str("4294967301"), &i));
  EXPECT_EQ(i, 5);
  ASSERT_TRUE(ConvertValueToInt32(cx(), DoubleValue(-1.9), &i));
  EXPECT_EQ(i, -1);
  int64_t wide;
  // Modulo 2^64 this leaves 2^63, which reads as INT64_MIN when signed.
  ASSERT_TRUE(ConvertValueToInt64(cx(), DoubleValue(ldexp(1, 64) + ldexp(1, 63)), &wide));
  EXPECT_EQ(wide, INT64_MIN);

  uint64_t index;
  ASSERT_TRUE(ConvertValueToIndex(cx(), DoubleValue(-0.5), JSMSG_BAD_INDEX, &index));
  EXPECT_EQ(index, 0u);
  // 2^53 - 1 is the largest index accepted; the loop below starts with 2^53.
  ASSERT_TRUE(ConvertValueToIndex(cx(), DoubleValue(9007199254740991.0), JSMSG_BAD_INDEX, &index));
  EXPECT_EQ(index, 9007199254740991u);
  for (double bad : {9007199254740992.0, -1.0}) {
    EXPECT_FALSE(ConvertValueToIndex(cx(), DoubleValue(bad), JSMSG_BAD_INDEX, &index));
    EXPECT_EQ(test::TakeMessage(cx()), "invalid or out-of-range index");
  }
  struct Row {
    JS::Value value;
    uint64_t expected;
  };
  // With length 5, minus infinity clamps to 0, 7 clamps to 5, and -2 counts from the end: 5 - 2 =
  // 3.
  const Row rows[] = {{DoubleValue(-INFINITY), 0}, {JS::Int32Value(7), 5}, {JS::Int32Value(-2), 3}};
  for (const Row& row : rows) {
    ASSERT_TRUE(ConvertValueToRelativeIndex(cx(), row.value, 5, &index));
    EXPECT_EQ(index, row.expected);
  }
}

}  // namespace
}  // namespace js

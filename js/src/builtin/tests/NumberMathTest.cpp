/*
 * Calls the Number and Math natives straight from C++ and checks their results, their error
 * messages and how often they run a valueOf. Most tests are tables: call() lays out callee, this
 * and arguments for a native, then text() turns a string or a pending error, marked "!", into
 * something a row can state, while expectSameNumber compares numbers and keeps -0 apart from +0.
 * The last tests leave the natives aside and drive the random state and the precise sum as plain
 * C++ objects, the sum partly from a data file.
 */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "double-conversion/double-conversion.h"
#include "gtest/gtest.h"
#include "js/src/builtin/Math.h"
#include "js/src/builtin/Number.h"
#include "js/src/builtin/tests/NativeTestFixture.h"

namespace js {
namespace {

using test::Native;
using test::NativeTest;

class NumberNativesTest : public NativeTest {};
// Adds an argument whose conversion can be observed, for natives that must convert their arguments
// even when the result is already settled.
class MathNativesTest : public NativeTest {
 protected:
  // An object whose valueOf returns aResult and records each call.
  JS::Value counting(const JS::Value& aResult, std::vector<test::CallRecord>* aCalls) {
    // Converting the object to a number finds this valueOf, which returns aResult and appends to
    // aCalls. The vector must therefore outlive every call made with the object.
    NativeObject* object = heap.newPlain();
    putKey(object, AtomToPropertyKey(heap.atom("valueOf")), fn(aResult, aCalls));
    return JS::ObjectValue(object);
  }
};

// The expected text, taken from the double-conversion library. Mode 'f' is fixed, 'e' is
// exponential and any other letter means precision.
std::string Converter(double aValue, int aDigits, char aMode) {
  // Large enough for the longest text asked for here: below 1e21 the fixed form needs a sign, 21
  // digits, a point, 100 decimals and the closing zero, 124 characters in all.
  char buffer[128];
  double_conversion::StringBuilder builder(buffer, sizeof buffer);
  const auto& conv = double_conversion::DoubleToStringConverter::EcmaScriptConverter();
  bool ok = aMode == 'f'   ? conv.ToFixed(aValue, aDigits, &builder)
            : aMode == 'e' ? conv.ToExponential(aValue, aDigits, &builder)
                           : conv.ToPrecision(aValue, aDigits, &builder);
  // The library returns false for a request it does not support, and the builder would then hold
  // no usable text.
  EXPECT_TRUE(ok);
  // Finalize ends the text and returns a pointer into buffer; the std::string result copies it
  // before buffer goes out of scope.
  return builder.Finalize();
}

TEST_F(NumberNativesTest, FormsAgreeWithTheConverterAtEveryDigitCount) {
  const double values[] = {0,
                           -0.0,
                           1,
                           -1.5,
                           1.005,
                           123.456,
                           0.000001,
                           5e-324,
                           1.7976931348623157e308,
                           1e20,
                           9.999999999999999e20,
                           2.5,
                           1.0 / 3};
  for (double v : values) {
    for (int digits = 0; digits <= 100; ++digits) {
      SCOPED_TRACE(testing::Message() << v << " digits " << digits);
      // From 1e21 on, toFixed gives the plain number text instead of fixed digits, so the largest
      // value is left out here. 9.999999999999999e20 is the value just under that limit.
      if (fabs(v) < 1e21) {
        EXPECT_EQ(text(call(NumberToFixed, num(v), {num(digits)})), Converter(v, digits, 'f'));
      }
      EXPECT_EQ(text(call(NumberToExponential, num(v), {num(digits)})), Converter(v, digits, 'e'));
      // Precision counts significant digits and starts at 1; zero is a range error, which the edge
      // case table covers.
      if (digits >= 1) {
        EXPECT_EQ(text(call(NumberToPrecision, num(v), {num(digits)})), Converter(v, digits, 'p'));
      }
    }
  }
}

TEST_F(NumberNativesTest, FormattingEdgeCases) {
  // The rows fix the order of checks: toFixed rejects 101 digits even for NaN, while toExponential
  // and toPrecision return NaN or Infinity before they look at the range. Fractions in the
  // argument are cut off, so 2.9 digits act as 2 and radix 2.9 writes 255 as 11111111. In base 36
  // the letter a is 10, so 25 is p. The double nearest 1.005 lies slightly below it, hence "1.00".
  struct Row {
    Native native;
    double value;
    std::vector<JS::Value> args;
    // A leading "!" means that the native must fail with this message.
    const char* expected;
  } rows[] = {
      {NumberToFixed, 1.005, {num(2)}, "1.00"},
      {NumberToFixed, 1e21, {num(2)}, "1e+21"},
      {NumberToFixed, NAN, {num(101)}, "!precision 101 out of range"},
      {NumberToFixed, 123.456, {}, "123"},
      {NumberToFixed, 1, {num(-1)}, "!precision -1 out of range"},
      {NumberToFixed, 1, {num(INFINITY)}, "!precision Infinity out of range"},
      {NumberToFixed, 1, {num(2.9)}, "1.00"},
      {NumberToExponential, NAN, {num(-5)}, "NaN"},
      {NumberToExponential, INFINITY, {num(1000)}, "Infinity"},
      {NumberToExponential, 1, {num(101)}, "!precision 101 out of range"},
      {NumberToExponential, 123456, {}, "1.23456e+5"},
      {NumberToExponential, 123456, {JS::UndefinedValue()}, "1.23456e+5"},
      {NumberToPrecision, NAN, {num(0)}, "NaN"},
      {NumberToPrecision, 1, {num(0)}, "!precision 0 out of range"},
      {NumberToPrecision, 123.456, {num(4)}, "123.5"},
      {NumberToPrecision, 0.000001, {num(2)}, "0.0000010"},
      {NumberToPrecision, 1e21, {num(3)}, "1.00e+21"},
      {NumberToPrecision, -INFINITY, {num(3)}, "-Infinity"},
      {NumberToPrecision, 0.5, {}, "0.5"},
      {NumberToStringNative, 25, {num(36)}, "p"},
      {NumberToStringNative, 0.5, {num(2)}, "0.1"},
      {NumberToStringNative, 255, {num(2.9)}, "11111111"},
      {NumberToStringNative,
       1,
       {num(1)},
       "!radix must be an integer at least 2 and no greater than 36"},
      {NumberToStringNative,
       1,
       {num(37)},
       "!radix must be an integer at least 2 and no greater than 36"},
      {NumberToStringNative, -0.0, {}, "0"},
      {NumberToSource, -0.0, {}, "(new Number(0))"},
      {NumberToSource, 1.5, {}, "(new Number(1.5))"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(text(call(row.native, num(row.value), row.args)), row.expected);
  }
}

TEST_F(NumberNativesTest, RangeCheckComesBeforeTheReceiverIsFormatted) {
  // toFixed converts and checks its argument before looking at a NaN receiver.
  std::vector<test::CallRecord> calls;
  // An object as the digit count makes the conversion visible: its valueOf returns 500, which is
  // out of range, and the receiver is NaN.
  NativeObject* digits = heap.newPlain();
  putKey(digits, AtomToPropertyKey(heap.atom("valueOf")), fn(num(500), &calls));
  EXPECT_EQ(text(call(NumberToFixed, num(NAN), {JS::ObjectValue(digits)})),
            "!precision 500 out of range");
  // Exactly one call shows that the argument was converted despite the NaN receiver, and that the
  // converted value was reused for the check and the message.
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(NumberNativesTest, ReceiverMustBeANumber) {
  // The string "1" is refused and not converted, although it would make a valid number.
  EXPECT_EQ(text(call(NumberToFixed, str("1"), {})),
            "!Number.prototype.toFixed called on incompatible string");
  EXPECT_EQ(text(call(NumberValueOf, JS::BooleanValue(true), {})),
            "!Number.prototype.valueOf called on incompatible boolean");
  // Passing a new target makes call() construct, so the result is a Number object and not a
  // primitive.
  Outcome wrapped = call(NumberConstructor, JS::UndefinedValue(), {num(5)}, callee);
  ASSERT_TRUE(wrapped.ok);
  ASSERT_TRUE(wrapped.value.IsObject());
  EXPECT_EQ(text(call(NumberToFixed, wrapped.value, {num(1)})), "5.0");
  // The wrapped number is kept in slot 0, and toFixed above had to read it from the object.
  EXPECT_EQ(wrapped.value.ToObjectOrNull()->asNative()->getSlot(0), JS::Int32Value(5));
}

TEST_F(NumberNativesTest, ConstructorConverts) {
  // A call without arguments gives 0, not the NaN that converting undefined would give.
  Outcome none = call(NumberConstructor, JS::UndefinedValue(), {});
  EXPECT_EQ(none.value, JS::Int32Value(0));
  // Number called as a function accepts a BigInt, although ordinary numeric conversion throws a
  // TypeError for one.
  Outcome big = call(NumberConstructor, JS::UndefinedValue(),
                     {JS::BigIntValue(JS::BigInt::CreateFromInt64(cx(), 10))});
  EXPECT_EQ(big.value, JS::Int32Value(10));
  expectSameNumber(call(NumberConstructor, JS::UndefinedValue(), {str("0x1f")}).value, 31);
}

TEST_F(NumberNativesTest, ParseIntAndParseFloat) {
  // parseInt works on the text of its argument: 0.0000005 becomes "5e-7" and parsing stops at the
  // e, giving 5, and 1e21 becomes "1e+21", giving 1. -0.5 keeps its sign and gives -0, but -0
  // itself is written "0" and gives +0. With radix 8, 12.7 is read as octal 12, which is 10.
  struct Row {
    Native native;
    std::vector<JS::Value> args;
    double expected;
  } rows[] = {
      {NumberParseInt, {num(0.0000005)}, 5},
      {NumberParseInt, {num(-0.5)}, -0.0},
      {NumberParseInt, {num(1e21)}, 1},
      {NumberParseInt, {str("0x10"), num(16)}, 16},
      {NumberParseInt, {str("10"), num(37)}, NAN},
      {NumberParseInt, {num(12.7), num(10)}, 12},
      {NumberParseInt, {num(12.7), num(8)}, 10},
      {NumberParseInt, {}, NAN},
      {NumberParseInt, {num(-0.0)}, 0},
      {NumberParseFloat, {num(-0.0)}, 0},
      {NumberParseFloat, {str("  -.5e1x")}, -5},
      {NumberParseFloat, {str("-Infinityx")}, -INFINITY},
      {NumberParseFloat, {str("x")}, NAN},
      {NumberParseFloat, {str("17")}, 17},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    // The index is what identifies a failing row, since rows have no names.
    SCOPED_TRACE(i);
    Outcome out = call(rows[i].native, JS::UndefinedValue(), rows[i].args);
    ASSERT_TRUE(out.ok);
    expectSameNumber(out.value, rows[i].expected);
  }
}

// The absolute value of -2147483648 does not fit an int32, so it must come back as a double. For
// 0.49999999999999994, adding 0.5 in double arithmetic already rounds to 1, so taking the floor of
// that sum would give 1 and not 0. clz32 reduces its argument modulo 2^32, which makes 4294967297
// equal to 1, with 31 leading zeros. In imul, 0xffffffff acts as -1, so multiplying by 5 gives -5.
TEST_F(MathNativesTest, UnaryEdgeCases) {
  // Math.pow differs from C's pow when the base is 1 or -1 and the exponent infinite, and for 1
  // with NaN: each gives NaN. 65504 is the largest finite half, and 65520 is the first value that
  // rounds to Infinity. 2.9802322387695312e-8 is half the smallest subnormal half, a tie that goes
  // to zero; the next row lies just above it and rounds up. hypot must not overflow on 1e300
  // squared, and an infinite argument wins over NaN.
  struct Row {
    Native native;
    // Missing arguments act as undefined, so atan2 with one argument is NaN and imul with one is
    // 0. hypot takes any number of arguments and gives 0 for none.
    std::vector<JS::Value> args;
    double expected;
  } rows[] = {
      {MathAbs, {num(-2147483648.0)}, 2147483648.0},
      {MathAbs, {num(-0.0)}, 0},
      {MathAbs, {}, NAN},
      {MathRound, {num(-0.4)}, -0.0},
      {MathRound, {num(-0.5)}, -0.0},
      {MathRound, {num(2.5)}, 3},
      {MathRound, {num(0.49999999999999994)}, 0},
      {MathRound, {num(NAN)}, NAN},
      {MathSign, {num(-0.0)}, -0.0},
      {MathSign, {num(-3)}, -1},
      {MathClz32, {}, 32},
      {MathClz32, {num(0)}, 32},
      {MathClz32, {num(-1)}, 0},
      {MathClz32, {num(4294967297.0)}, 31},
      {MathAtan2, {num(1)}, NAN},
      {MathPow, {num(2), num(10)}, 1024},
      {MathPow, {num(1), num(INFINITY)}, NAN},
      {MathPow, {num(-1), num(-INFINITY)}, NAN},
      {MathPow, {num(NAN), num(0)}, 1},
      {MathPow, {num(1), num(NAN)}, NAN},
      {MathPow, {num(-0.0), num(-3)}, -INFINITY},
      {MathPow, {num(-0.0), num(3)}, -0.0},
      {MathPow, {num(-8), num(1.0 / 3)}, NAN},
      {MathImul, {num(0xffffffff), num(5)}, -5},
      {MathImul, {num(0x7fffffff), num(0x7fffffff)}, 1},
      {MathImul, {num(2)}, 0},
      {MathFround, {num(5.5)}, 5.5},
      {MathFround, {num(5.05)}, double(5.05f)},
      {MathFround, {num(1e300)}, INFINITY},
      {MathF16round, {num(5.05)}, 5.05078125},
      {MathF16round, {num(65520)}, INFINITY},
      {MathF16round, {num(65519.99)}, 65504},
      {MathF16round, {num(5.960464477539063e-8)}, 5.960464477539063e-8},
      {MathF16round, {num(2.9802322387695312e-8)}, 0},
      {MathF16round, {num(2.980232238769532e-8)}, 5.960464477539063e-8},
      // 1 + 2^-11 is halfway between two halves; ties go to the even one.
      {MathF16round, {num(1.00048828125)}, 1},
      {MathF16round, {num(1.00048828125000001)}, 1},
      {MathF16round, {num(1.0004882812500002)}, 1.0009765625},
      {MathHypot, {num(3), num(4)}, 5},
      {MathHypot, {num(NAN), num(INFINITY)}, INFINITY},
      {MathHypot, {num(1e300), num(1e300)}, 1.4142135623730952e300},
      {MathHypot, {}, 0},
      {MathHypot, {num(-0.0)}, 0},
      {MathTrunc, {num(-0.5)}, -0.0},
      {MathCeil, {num(-0.5)}, -0.0},
      {MathFloor, {num(-0.0)}, -0.0},
      {MathSqrt, {num(-1)}, NAN},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    SCOPED_TRACE(i);
    Outcome out = call(rows[i].native, JS::UndefinedValue(), rows[i].args);
    ASSERT_TRUE(out.ok) << out.message;
    expectSameNumber(out.value, rows[i].expected);
  }
}

TEST_F(MathNativesTest, MaxAndMinRunEveryValueOf) {
  std::vector<test::CallRecord> calls;
  Outcome none = call(MathMax, JS::UndefinedValue(), {});
  expectSameNumber(none.value, -INFINITY);
  expectSameNumber(call(MathMin, JS::UndefinedValue(), {}).value, INFINITY);
  // NaN comes first and already decides the result, yet both objects after it must still be
  // converted, which the count of two confirms.
  Outcome nan = call(MathMax, JS::UndefinedValue(),
                     {num(NAN), counting(num(1), &calls), counting(num(2), &calls)});
  ASSERT_TRUE(nan.ok);
  expectSameNumber(nan.value, NAN);
  EXPECT_EQ(calls.size(), 2u);
  expectSameNumber(call(MathMax, JS::UndefinedValue(), {num(-0.0), num(0)}).value, 0);
  // Both orders are tried because -0 and 0 compare as equal, so a plain comparison would keep
  // whichever came first.
  expectSameNumber(call(MathMax, JS::UndefinedValue(), {num(0), num(-0.0)}).value, 0);
  expectSameNumber(call(MathMin, JS::UndefinedValue(), {num(0), num(-0.0)}).value, -0.0);
  expectSameNumber(call(MathMin, JS::UndefinedValue(), {num(3), num(-2), num(7)}).value, -2);
  // A throwing valueOf stops the call.
  EXPECT_FALSE(call(MathMin, JS::UndefinedValue(), {thrower(num(9)), num(1)}).ok);
}

TEST_F(MathNativesTest, RandomStreamsAreIndependentAndBelowOne) {
  // a and b get the same seeds and must stay in step, while c seeds itself through init().
  RealmRandomState a, b;
  a.initWith(1, 2);
  b.initWith(1, 2);
  RealmRandomState c;
  c.init();
  EXPECT_TRUE(c.isSome());
  bool differs = false;
  for (int i = 0; i < 1000; ++i) {
    double x = a.next();
    // Zero is a possible output but one is not.
    ASSERT_GE(x, 0);
    ASSERT_LT(x, 1);
    // Advancing another state does not move this one.
    (void)c.next();
    // c was advanced between the two calls, so equal values show that no state is shared between
    // the objects.
    EXPECT_EQ(x, b.next());
    // One difference in the whole run is enough, since two separate streams may agree on a single
    // value by chance.
    differs |= x != c.next();
  }
  EXPECT_TRUE(differs);
  // The first output of the state (1, 2), worked by hand from the xorshift128+ steps.
  RealmRandomState d;
  d.initWith(1, 2);
  // With these seeds the shift step makes s1 8388609. Its value shifted right by 17 is 64 and s0
  // shifted by 26 is 0, so next1 is 8388609 ^ 2 ^ 64 = 8388675, and adding s0 gives 8388677.
  uint64_t s1 = 1, s0 = 2;
  s1 ^= s1 << 23;
  uint64_t next1 = s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26);
  // Only the low 53 bits are kept, as many as a double holds exactly, so the largest output is
  // (2^53 - 1) / 2^53 and stays below one.
  EXPECT_EQ(d.next(), double((next1 + s0) & ((uint64_t(1) << 53) - 1)) * 0x1p-53);
}

TEST_F(MathNativesTest, RandomSecondSeedingStops) {
  // The statement runs in a child process, so the abort ends that child and the other tests go on.
  // A state may be seeded once; a second seeding stops even with the same seeds. The last argument
  // is a regular expression, which is why the parentheses are escaped.
  EXPECT_DEATH(
      {
        RealmRandomState s;
        s.initWith(1, 1);
        s.initWith(1, 1);
      },
      "HLV_RELEASE_ASSERT\\(!isSome\\(\\)\\)");
}

double ParseTableNumber(const std::string& aText) {
  if (aText == "-0") return -0.0;
  // Besides decimal numbers, strtod reads inf, infinity and nan in any letter case, so a table row
  // can use those words.
  return strtod(aText.c_str(), nullptr);
}

// The cases of data/sum_precise.tsv, whose expected sums come from exact rational arithmetic
// (data/GenSumPrecise.py).
TEST_F(MathNativesTest, SumPreciseMatchesExactRationalSums) {
  std::ifstream in(std::string(VORNIX_TEST_DATA_DIR) + "/sum_precise.tsv");
  ASSERT_TRUE(in.good());
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    // Counted so that the check after the loop can fail on an empty file, which would otherwise
    // pass without testing anything.
    ++rows;
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    // The text before the tab is a list of addends separated by spaces, and the text after it is
    // the expected sum. An empty list adds nothing and checks the result of an untouched sum.
    std::istringstream values(line.substr(0, tab));
    SumPrecise sum;
    std::string token;
    while (values >> token) sum.add(ParseTableNumber(token));
    double expected = ParseTableNumber(line.substr(tab + 1));
    double got = sum.result();
    SCOPED_TRACE(line);
    if (expected != expected) {
      EXPECT_NE(got, got);
    } else {
      EXPECT_EQ(got, expected);
      // The equality above treats -0 and +0 as the same, so the sign is compared separately.
      EXPECT_EQ(signbit(got), signbit(expected));
    }
  }
  EXPECT_GT(rows, 0);
}

TEST_F(MathNativesTest, SumPreciseStates) {
  using S = SumPrecise::State;
  // A sum starts as minus zero and stays so while only -0 is added; a +0 makes it finite. An
  // infinity holds against finite values, but one of the opposite sign turns the state into
  // NotANumber, which no later value changes.
  struct Row {
    std::vector<double> values;
    S state;
  } rows[] = {
      {{}, S::MinusZero},
      {{-0.0, -0.0}, S::MinusZero},
      {{-0.0, 0}, S::Finite},
      {{INFINITY, 1, -0.0}, S::PlusInfinity},
      {{INFINITY, -INFINITY}, S::NotANumber},
      {{-INFINITY, INFINITY, 1}, S::NotANumber},
      {{NAN, INFINITY}, S::NotANumber},
      {{1, -INFINITY}, S::MinusInfinity},
  };
  for (const Row& row : rows) {
    // Each row needs a fresh object, since a state such as NotANumber would carry over into the
    // next row.
    SumPrecise sum;
    for (double v : row.values) sum.add(v);
    EXPECT_EQ(sum.state(), row.state);
  }
}

}  // namespace
}  // namespace js

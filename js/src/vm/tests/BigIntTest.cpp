/*
 * Builds BigInts from text, doubles and machine integers, runs operations on them and compares the
 * result as text, as raw digits or by pointer. The fixture carries most of this: B parses a text,
 * S prints a result, and Layout shows sign and digits where the representation itself matters. An
 * operation that throws returns null or false and leaves an error on the context, which takeError
 * reads and clears, so each test collects an expected error before going on. Most tests are tables
 * of rows run through one loop. The last test hands generated texts to the fuzzer's checker, which
 * compares against independent decimal arithmetic.
 */
#include <math.h>

#include <string>

#include "gtest/gtest.h"
#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Sweeping.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/tests/StringHeapFixture.h"

namespace js::fuzz {
// Namespace and signature must match the definition exactly; a mismatch still compiles here and
// shows up at link time.
void CheckBigIntText(JSContext* aCx, const uint8_t* aData, size_t aSize);
}

namespace js {
namespace {

using JS::BigInt;
using Digit = BigInt::Digit;

// A heap for BigInts; values are written as text ("-0x10", "123") and read back in any radix.
class BigIntTest : public ::testing::Test {
 protected:
  // The body runs before the member heap is destroyed, so both calls still have a live runtime to
  // work on.
  ~BigIntTest() override {
    FinalizeAllBigInts(heap.rt());
    // Number text caches live in the realm's tables, which the object model owns.
    FinishObjectModel(heap.rt());
  }

  JSContext* cx() { return heap.cx(); }

  // BigInt literals have no sign, so a leading "-" is cut off and applied afterwards: "-0x10"
  // parses "0x10" to 16 and negates it. This also lets the tests write negative hex, which
  // StringToBigInt refuses.
  BigInt* B(const std::string& aText) {
    bool negative = !aText.empty() && aText[0] == '-';
    std::string body = negative ? aText.substr(1) : aText;
    bool parseError = false;
    BigInt* x = BigInt::ParseLiteralLatin1(
        cx(), {reinterpret_cast<const Latin1Char*>(body.data()), body.size()}, &parseError);
    EXPECT_TRUE(x) << aText;
    return negative ? BigInt::UnaryMinus(cx(), x) : x;
  }
  // 2^n + aAdd.
  BigInt* Pow2(unsigned aN, int64_t aAdd = 0) {
    // Goes through LeftShift and Add, so a fault in either would also show up in the rounding
    // tests that build their inputs here. Pow2(64, 2048) is 2^64 + 2048, and a negative aAdd gives
    // values such as 2^1024 - 1.
    BigInt* one = BigInt::CreateFromDigit(cx(), 1, false);
    BigInt* shift = BigInt::CreateFromUint64(cx(), aN);
    BigInt* p = BigInt::LeftShift(cx(), one, shift);
    return BigInt::Add(cx(), p, BigInt::CreateFromInt64(cx(), aAdd));
  }
  std::string S(BigInt* aX, unsigned aRadix = 10) {
    // A failed operation turns into visible text, so a comparison reports it instead of crashing.
    // The error stays pending for takeError.
    if (!aX) return "<null>";
    JSString* s = BigInt::ToString(cx(), aX, aRadix);
    if (!s) return "<null string>";
    std::u16string chars = test::Chars(s);
    return std::string(chars.begin(), chars.end());
  }
  // The header and digits, as [d0, d1, ...] with a leading "-".
  static std::string Layout(const BigInt* aX) {
    // Digits are 64 bits wide and listed from the least significant: 2^64 prints as "[0, 1]" and
    // zero, which has no digits, as "[]".
    std::string out = aX->isNegative() ? "-[" : "[";
    for (size_t i = 0; i < aX->digitLength(); ++i) {
      out += (i ? ", " : "") + std::to_string(aX->digit(i));
    }
    return out + "]";
  }
  // Clears the error as it reads it, so a second call gives 0. The tables rely on this to show
  // that an operation left no error, or no further one.
  uint32_t takeError() { return heap.takeError(); }

  test::StringHeap heap;
};

// ---- Representation -----------------------------------------------------------------------------

TEST_F(BigIntTest, CreationFromMachineIntegersAndDoubles) {
  // The magnitude 2^63 does not fit in an int64_t. It is kept as an unsigned digit beside a
  // separate sign.
  EXPECT_EQ(Layout(BigInt::CreateFromInt64(cx(), INT64_MIN)), "-[9223372036854775808]");
  BigInt* zero = BigInt::CreateFromInt64(cx(), 0);
  EXPECT_EQ(Layout(zero), "[]");
  // Zero must carry no sign flag; there is one zero, and -0.0 below turns into it as well.
  EXPECT_EQ(zero->headerFlags(), 0u);
  EXPECT_EQ(Layout(BigInt::CreateFromUint64(cx(), UINT64_MAX)), "[18446744073709551615]");
  EXPECT_EQ(Layout(BigInt::CreateFromDouble(cx(), 9007199254740994.0)), "[9007199254740994]");
  EXPECT_EQ(Layout(BigInt::CreateFromDouble(cx(), -0.0)), "[]");
  EXPECT_EQ(Layout(BigInt::CreateFromDouble(cx(), 18446744073709551616.0)), "[0, 1]");
  // 1e300 needs 997 bits, hence 16 digits. Converting back must give the same double, as its 53
  // significant bits are kept and the rest are zeros.
  BigInt* big = BigInt::CreateFromDouble(cx(), 1e300);
  EXPECT_EQ(big->digitLength(), 16u);
  EXPECT_EQ(BigInt::ToDouble(big), 1e300);
  EXPECT_EQ(S(BigInt::CreateFromDouble(cx(), -4503599627370497.0)), "-4503599627370497");
}

TEST_F(BigIntTest, LengthLimitComesBeforeAllocation) {
  // 16384 digits of 64 bits make 1048576 bits, or 2^20. That is the limit behind the too-large
  // errors throughout these tests.
  BigInt* largest = BigInt::CreateWithLength(cx(), BigInt::kMaxDigitLength, false);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->digitLength(), 16384u);
  EXPECT_FALSE(BigInt::CreateWithLength(cx(), BigInt::kMaxDigitLength + 1, false));
  EXPECT_EQ(takeError(), uint32_t(JSMSG_BIGINT_TOO_LARGE));
}

TEST_F(BigIntTest, NumberToBigIntRefusesFractionsAndNonFinite) {
  // The error is taken in each round, so every value has to raise its own.
  for (double d : {0.5, 1.5, double(NAN), double(INFINITY), -double(INFINITY)}) {
    EXPECT_FALSE(NumberToBigInt(cx(), d)) << d;
    EXPECT_EQ(takeError(), uint32_t(JSMSG_NONINTEGER_NUMBER_TO_BIGINT)) << d;
  }
  EXPECT_EQ(S(NumberToBigInt(cx(), 3.0)), "3");
  EXPECT_EQ(S(NumberToBigInt(cx(), -0.0)), "0");
}

TEST_F(BigIntTest, CopyNegateTrimAndHash) {
  BigInt* zero = BigInt::CreateZero(cx());
  // Negating zero returns the operand itself because there is no negative zero. Other values give
  // a new BigInt and leave the operand as it was.
  EXPECT_EQ(BigInt::UnaryMinus(cx(), zero), zero);
  BigInt* five = B("5");
  BigInt* minusFive = BigInt::UnaryMinus(cx(), five);
  EXPECT_NE(minusFive, five);
  EXPECT_EQ(S(minusFive), "-5");
  EXPECT_EQ(S(five), "5");

  BigInt* copy = BigInt::Copy(cx(), B("0x123456789abcdef0123456789"));
  EXPECT_EQ(S(copy, 16), "123456789abcdef0123456789");

  // Two digits whose top is 0: the low digit moves inline.
  BigInt* two = BigInt::CreateWithLength(cx(), 2, false);
  two->setDigit(0, 42);
  two->setDigit(1, 0);
  BigInt* trimmed = BigInt::TrimLeadingZeroDigits(cx(), two);
  // Trimming works in place when digits remain, so the same cell comes back. Callers must still
  // use the returned pointer, since the all-zero case below returns another one.
  EXPECT_EQ(trimmed, two);
  EXPECT_EQ(Layout(trimmed), "[42]");
  EXPECT_FALSE(trimmed->hasHeapDigits());
  // All zero and marked negative: a fresh zero without the sign.
  BigInt* allZero = BigInt::CreateWithLength(cx(), 3, true);
  BigInt::ZeroAllDigits(allZero);
  BigInt* z = BigInt::TrimLeadingZeroDigits(cx(), allZero);
  EXPECT_TRUE(z->isZero());
  EXPECT_FALSE(z->isNegative());

  // The two operands are separate cells with equal value, so the hash must depend on the value and
  // not on the address. The next check shows that the sign is part of it.
  EXPECT_EQ(BigInt::Hash(B("123456789012345678901234567890")),
            BigInt::Hash(B("123456789012345678901234567890")));
  EXPECT_NE(BigInt::Hash(five), BigInt::Hash(minusFive));
  EXPECT_EQ(BigInt::HeapDigitsSize(five), 0u);
  EXPECT_EQ(BigInt::HeapGraphSize(Pow2(64)), 32u);
}

// A collection keeps rooted BigInts whole and frees the heap digits of the dead ones (the leak
// checker sees any that are kept).
TEST_F(BigIntTest, CollectionKeepsRootedValuesAndFreesTheRest) {
  // Starts from the hooks already installed and replaces just the BigInt finalizer, so sweeping of
  // other cell kinds goes on as before.
  gc::CellSweepingHooks hooks = gc::CellSweepingSeam().Get();
  hooks.finalizeBigInt = [](gc::Cell* aCell) {
    BigInt::Finalize(reinterpret_cast<BigInt*>(aCell));
  };
  halvane::AutoSeamOverride<gc::CellSweepingHooks> sweeping(gc::CellSweepingSeam(), hooks);
  // 48 hex digits fill exactly three 64-bit digits. Rooting is what keeps this value through the
  // collection; the fifty six-digit products below are dropped at once and give the sweep
  // something to free.
  RootedBigInt kept(cx(), B("0x123456789abcdef0fedcba98765432100011223344556677"));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(BigInt::Multiply(cx(), kept, kept));
  }
  JS::NonIncrementalGC(cx(), JS::GCOptions::Shrink, JS::GCReason::API);
  EXPECT_EQ(kept->digitLength(), 3u);
  EXPECT_TRUE(BigInt::Equal(kept, B("0x123456789abcdef0fedcba98765432100011223344556677")));
}

TEST_F(BigIntTest, DigitAccessPastTheLengthStops) {
  // 5 has one digit, so index 1 is the first one out of range. The assertion must hold in release
  // builds too, and its text is matched here, so rewording it breaks the test.
  BigInt* five = B("5");
  EXPECT_DEATH((void)five->digit(1), "HLV_RELEASE_ASSERT\\(idx < storage_.size\\(\\)\\)");
}

// ---- Arithmetic ---------------------------------------------------------------------------------

enum class Op { Add, Sub, Mul, Div, Rem, Pow, And, Or, Xor, Shl, Shr };

// Keeps the order of the operands: aY is the divisor, the exponent or the shift count. With no
// default case, a compiler that warns about switches can point out an Op that was added without a
// branch.
BigInt* Apply(JSContext* aCx, Op aOp, BigInt* aX, BigInt* aY) {
  switch (aOp) {
    case Op::Add:
      return BigInt::Add(aCx, aX, aY);
    case Op::Sub:
      return BigInt::Subtract(aCx, aX, aY);
    case Op::Mul:
      return BigInt::Multiply(aCx, aX, aY);
    case Op::Div:
      return BigInt::Divide(aCx, aX, aY);
    case Op::Rem:
      return BigInt::Remainder(aCx, aX, aY);
    case Op::Pow:
      return BigInt::Exponentiate(aCx, aX, aY);
    case Op::And:
      return BigInt::BitwiseAnd(aCx, aX, aY);
    case Op::Or:
      return BigInt::BitwiseOr(aCx, aX, aY);
    case Op::Xor:
      return BigInt::BitwiseXor(aCx, aX, aY);
    case Op::Shl:
      return BigInt::LeftShift(aCx, aX, aY);
    case Op::Shr:
      return BigInt::SignedRightShift(aCx, aX, aY);
  }
  return nullptr;
}

struct BinaryRow {
  const char* name;
  Op op;
  const char* x;
  const char* y;
  const char* expected;  // decimal, or "!N" for error number N
};

TEST_F(BigIntTest, BinaryOperationsTable) {
  // The rows keep c_str() pointers into these strings, so the strings must live as long as the
  // table. Their form, "!" and the error number, is the one the loop builds when an operation
  // fails.
  const std::string e695 = "!" + std::to_string(JSMSG_BIGINT_TOO_LARGE);
  const std::string e696 = "!" + std::to_string(JSMSG_BIGINT_DIVISION_BY_ZERO);
  const std::string e697 = "!" + std::to_string(JSMSG_BIGINT_NEGATIVE_EXPONENT);
  // Division truncates toward zero and the remainder takes the sign of the dividend: -7 / 2 is -3
  // and -7 % 2 is -1. A right shift rounds down instead, so -5 >> 1 is -3. Bitwise operators treat
  // negatives as endless two's complement: -6 & -3 is ...11010 & ...11101 = ...11000, or -8. 2 **
  // 2^20 needs 1048577 bits, one over the limit. 3 ** 40 is still below 2^64, while 3 ** 41 needs
  // a second digit.
  const BinaryRow rows[] = {
      {"carry into a second digit", Op::Add, "0xffffffffffffffff", "1", "18446744073709551616"},
      {"borrow to -2^64", Op::Sub, "-0xffffffffffffffff", "1", "-18446744073709551616"},
      {"x + -x", Op::Add, "5", "-5", "0"},
      {"-7 - -7", Op::Sub, "-7", "-7", "0"},
      {"3 - 5", Op::Sub, "3", "5", "-2"},
      {"-3 - -5", Op::Sub, "-3", "-5", "2"},
      {"multi-digit carry chain", Op::Add, "0xffffffffffffffffffffffffffffffff", "1",
       "340282366920938463463374607431768211456"},
      {"2^32 * 2^32", Op::Mul, "4294967296", "4294967296", "18446744073709551616"},
      {"signs of a product", Op::Mul, "-123456789012345678901234567890", "987654321",
       "-121932631124828532112482853211126352690"},
      {"7 / -2", Op::Div, "7", "-2", "-3"},
      {"-7 / 2", Op::Div, "-7", "2", "-3"},
      {"-7 % 2", Op::Rem, "-7", "2", "-1"},
      {"7 % -2", Op::Rem, "7", "-2", "1"},
      {"5 / 7", Op::Div, "5", "7", "0"},
      {"x / -1", Op::Div, "123", "-1", "-123"},
      {"x % -1", Op::Rem, "123", "-1", "0"},
      {"division by zero", Op::Div, "1", "0", e696.c_str()},
      {"remainder by zero", Op::Rem, "0", "0", e696.c_str()},
      {"2^128 / (2^64 + 1)", Op::Div, "340282366920938463463374607431768211456",
       "18446744073709551617", "18446744073709551615"},
      {"2^128 % (2^64 + 1)", Op::Rem, "340282366920938463463374607431768211456",
       "18446744073709551617", "1"},
      {"(2^192 - 1) / (2^128 - 1)", Op::Div, "0xffffffffffffffffffffffffffffffffffffffffffffffff",
       "0xffffffffffffffffffffffffffffffff", "18446744073709551616"},
      {"(2^192 - 1) % (2^128 - 1)", Op::Rem, "0xffffffffffffffffffffffffffffffffffffffffffffffff",
       "0xffffffffffffffffffffffffffffffff", "18446744073709551615"},
      {"long division with add-back", Op::Div, "0x7fffffffffffffff00000000000000000000000000000000",
       "0x800000000000000000000000000000000000000000000001", "0"},
      {"negative long remainder", Op::Rem, "-1000000000000000000000000000000000000007",
       "-100000000000000000000000000000000003", "-99999999999999999999999999999970010"},
      {"0 ** 0", Op::Pow, "0", "0", "1"},
      {"0 ** 5", Op::Pow, "0", "5", "0"},
      {"negative exponent", Op::Pow, "2", "-1", e697.c_str()},
      {"(-1) ** 2^70", Op::Pow, "-1", "1180591620717411303424", "1"},
      {"(-1) ** odd", Op::Pow, "-1", "3", "-1"},
      {"2 ** 2^20", Op::Pow, "2", "1048576", e695.c_str()},
      {"4 ** 600000", Op::Pow, "4", "600000", e695.c_str()},
      {"3 ** 40 in the prelude", Op::Pow, "3", "40", "12157665459056928801"},
      {"3 ** 41 leaves the prelude", Op::Pow, "3", "41", "36472996377170786403"},
      {"(-3) ** 3", Op::Pow, "-3", "3", "-27"},
      {"(-2) ** 3", Op::Pow, "-2", "3", "-8"},
      {"multi-digit base", Op::Pow, "18446744073709551617", "3",
       "6277101735386680764856636523970481806547819498980467802113"},
      {"-6 & -3", Op::And, "-6", "-3", "-8"},
      {"-1 & 5", Op::And, "-1", "5", "5"},
      {"-6 | 3", Op::Or, "-6", "3", "-5"},
      {"-6 ^ 3", Op::Xor, "-6", "3", "-7"},
      {"-6 ^ -3", Op::Xor, "-6", "-3", "7"},
      {"-6 | -3", Op::Or, "-6", "-3", "-1"},
      {"wide and narrow", Op::And, "-18446744073709551617", "0xffffffffffffffffff",
       "4703919738795935662079"},
      {"-5 >> 1", Op::Shr, "-5", "1", "-3"},
      {"-4 >> 1", Op::Shr, "-4", "1", "-2"},
      {"5 >> 1", Op::Shr, "5", "1", "2"},
      {"-1 >> 1000", Op::Shr, "-1", "1000", "-1"},
      {"1 >> 2^20", Op::Shr, "1", "1048576", "0"},
      {"-(2^64) >> 64", Op::Shr, "-18446744073709551616", "64", "-1"},
      {"-(2^64 + 1) >> 64", Op::Shr, "-18446744073709551617", "64", "-2"},
      {"whole-digit round down", Op::Shr, "-340282366920938463463374607431768211455", "64",
       "-18446744073709551616"},
      {"1 << 1048576", Op::Shl, "1", "1048576", e695.c_str()},
      {"1 << 1048577", Op::Shl, "1", "1048577", e695.c_str()},
      {"0 << 2^100", Op::Shl, "0", "1267650600228229401496703205376", "0"},
      {"8 << -2", Op::Shl, "8", "-2", "2"},
      {"8 >> -2", Op::Shr, "8", "-2", "32"},
      {"carry into a new digit", Op::Shl, "0xffffffffffffffff", "4", "295147905179352825840"},
  };
  for (const BinaryRow& row : rows) {
    BigInt* result = Apply(cx(), row.op, B(row.x), B(row.y));
    // A failure is turned into text by taking its error, so the check two lines down holds for
    // both outcomes: a success must leave no error, and a failure just the one already taken.
    std::string got = result ? S(result) : "!" + std::to_string(takeError());
    EXPECT_EQ(got, row.expected) << row.name;
    EXPECT_EQ(takeError(), 0u) << row.name;
  }
}

// Where the result equals an operand, these shortcuts return that operand instead of a copy, so
// the checks compare pointers. Callers must not assume that a result is a fresh BigInt they may
// write to.
TEST_F(BigIntTest, OperandsComeBackThemselves) {
  BigInt* x = B("123456789012345678901234567890");
  BigInt* one = B("1");
  BigInt* zero = BigInt::CreateZero(cx());
  EXPECT_EQ(BigInt::Divide(cx(), x, one), x);
  BigInt* five = B("5");
  // The dividend is smaller than the divisor, so it is itself the remainder.
  EXPECT_EQ(BigInt::Remainder(cx(), five, B("7")), five);
  EXPECT_EQ(BigInt::Multiply(cx(), B("-18446744073709551616"), zero), zero);
  EXPECT_EQ(BigInt::BitwiseAnd(cx(), zero, x), zero);
  EXPECT_EQ(BigInt::BitwiseOr(cx(), zero, x), x);
  EXPECT_EQ(BigInt::Exponentiate(cx(), x, one), x);
  // 2^(2^20 - 1) is the largest power: 16384 digits.
  BigInt* largest = BigInt::Exponentiate(cx(), B("2"), B("1048575"));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->digitLength(), 16384u);
  // Shift and power must agree at the very top of the range: 1 << 1048575 uses bit 1048575, the
  // last one that 16384 digits can hold.
  BigInt* shifted = BigInt::LeftShift(cx(), one, B("1048575"));
  ASSERT_TRUE(shifted);
  EXPECT_TRUE(BigInt::Equal(shifted, largest));
}

// The rows sit where a digit is gained or lost. Not is -(x + 1), so for 2^64 - 1 it gives -(2^64),
// which needs a second digit, and for -(2^64) it drops back to 2^64 - 1 in one digit. For negative
// numbers, incrementing makes the magnitude smaller and decrementing makes it larger.
TEST_F(BigIntTest, IncrementDecrementAndNot) {
  struct Row {
    const char* x;
    const char* incremented;
    const char* decremented;
    const char* notted;
  } rows[] = {
      {"0", "1", "-1", "-1"},
      {"-1", "0", "-2", "0"},
      {"1", "2", "0", "-2"},
      {"0xffffffffffffffff", "18446744073709551616", "18446744073709551614",
       "-18446744073709551616"},
      {"0xffffffffffffffffffffffffffffffff", "340282366920938463463374607431768211456",
       "340282366920938463463374607431768211454", "-340282366920938463463374607431768211456"},
      {"-18446744073709551616", "-18446744073709551615", "-18446744073709551617",
       "18446744073709551615"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(S(BigInt::Increment(cx(), B(row.x))), row.incremented) << row.x;
    EXPECT_EQ(S(BigInt::Decrement(cx(), B(row.x))), row.decremented) << row.x;
    EXPECT_EQ(S(BigInt::BitwiseNot(cx(), B(row.x))), row.notted) << row.x;
  }
  // 2^128 - 1 fills two digits; the carry runs through both and needs a third.
  EXPECT_EQ(BigInt::Increment(cx(), B("0xffffffffffffffffffffffffffffffff"))->digitLength(), 3u);
}

// The result decides, not the steps on the way. With repeated squaring, 2 ** 62 uses squares up to
// 2^32; one more squaring would overflow although the result fits. -2 ** 63 is exactly INT64_MIN
// and passes, while 2 ** 63 is one too large. A negative exponent is refused as well.
TEST_F(BigIntTest, Int64PowOverflowsOnlyWhenTheResultDoes) {
  struct Row {
    int64_t base, exponent;
    bool ok;
    int64_t result;
  } rows[] = {
      {0, 0, true, 1},
      {2, 62, true, int64_t(1) << 62},
      {2, 63, false, 0},
      {-2, 63, true, INT64_MIN},
      {-1, 1001, true, -1},
      {3, -1, false, 0},
      {3, 39, true, 4052555153018976267},
      {10, 19, false, 0},
  };
  for (const auto& row : rows) {
    int64_t out = 0;
    EXPECT_EQ(Int64Pow(row.base, row.exponent, &out), row.ok) << row.base << "**" << row.exponent;
    // The output is compared just for rows that succeed; nothing is claimed about it after a
    // failure.
    if (row.ok) {
      EXPECT_EQ(out, row.result);
    }
  }
}

// ---- Truncation ---------------------------------------------------------------------------------

TEST_F(BigIntTest, AsIntNAndAsUintN) {
  struct Row {
    bool isSigned;
    const char* x;
    uint64_t bits;
    const char* expected;
  } rows[] = {
      {true, "128", 8, "-128"},
      {true, "-128", 8, "-128"},
      {true, "255", 8, "-1"},
      {true, "18446744073709551617", 64, "1"},
      {true, "9223372036854775808", 64, "-9223372036854775808"},
      {true, "340282366920938463463374607431768211455", 65, "-1"},
      {true, "18446744073709551616", 65, "-18446744073709551616"},
      {true, "-18446744073709551617", 65, "18446744073709551615"},
      {true, "5", 0, "0"},
      {false, "-1", 8, "255"},
      {false, "-1", 64, "18446744073709551615"},
      {false, "-1", 65, "36893488147419103231"},
      {false, "18446744073709551621", 64, "5"},
      {false, "18446744073709551616", 64, "0"},
      {false, "340282366920938463463374607431768211456", 100, "0"},
      {false, "0x1000000000000000000000000000000ff", 100, "255"},
      {false, "-18446744073709551616", 64, "0"},
  };
  for (const auto& row : rows) {
    BigInt* r = row.isSigned ? BigInt::AsIntN(cx(), B(row.x), row.bits)
                             : BigInt::AsUintN(cx(), B(row.x), row.bits);
    EXPECT_EQ(S(r), row.expected) << (row.isSigned ? "asIntN " : "asUintN ") << row.x << " "
                                  << row.bits;
  }
  // 127 is the largest signed 8-bit value and comes back as the same BigInt, as does the smallest
  // 64-bit value below.
  BigInt* fits = B("127");
  EXPECT_EQ(BigInt::AsIntN(cx(), fits, 8), fits);
  BigInt* smallest = B("-9223372036854775808");
  EXPECT_EQ(BigInt::AsIntN(cx(), smallest, 64), smallest);
  BigInt* five = B("5");
  // 2^21 bits is twice what a BigInt can hold, yet a small non-negative value passes because its
  // result is no wider than itself.
  EXPECT_EQ(BigInt::AsUintN(cx(), five, uint64_t(1) << 21), five);
  EXPECT_EQ(BigInt::AsIntN(cx(), five, uint64_t(1) << 21), five);
  // Here the result would be 2^(2^21) - 1, with every one of the 2^21 bits set, so the same width
  // has to fail.
  EXPECT_FALSE(BigInt::AsUintN(cx(), B("-1"), uint64_t(1) << 21));
  EXPECT_EQ(takeError(), uint32_t(JSMSG_BIGINT_TOO_LARGE));
  EXPECT_EQ(BigInt::AsUintN(cx(), B("-1"), 64)->digitLength(), 1u);
  EXPECT_EQ(BigInt::AsUintN(cx(), B("-1"), 65)->digitLength(), 2u);
}

// ToInt64 wraps modulo 2^64, so 2^64 + 7 gives 7. The FitsIn functions refuse such values instead,
// and the pairs of calls test the last value inside a range and the first one outside it.
TEST_F(BigIntTest, FixedWidthFits) {
  EXPECT_EQ(BigInt::ToInt64(B("-1")), -1);
  EXPECT_EQ(BigInt::ToInt64(B("18446744073709551623")), 7);
  EXPECT_EQ(BigInt::ToInt64(B("-9223372036854775808")), INT64_MIN);
  int32_t i32;
  int64_t i64;
  uint64_t u64;
  EXPECT_TRUE(BigInt::FitsInInt32(B("-2147483648"), &i32));
  EXPECT_EQ(i32, INT32_MIN);
  EXPECT_FALSE(BigInt::FitsInInt32(B("2147483648"), &i32));
  EXPECT_TRUE(BigInt::FitsInInt64(B("-9223372036854775808"), &i64));
  EXPECT_EQ(i64, INT64_MIN);
  EXPECT_FALSE(BigInt::FitsInInt64(B("9223372036854775808"), &i64));
  EXPECT_TRUE(BigInt::FitsInUint64(B("18446744073709551615"), &u64));
  EXPECT_FALSE(BigInt::FitsInUint64(B("-1"), &u64));
  EXPECT_FALSE(BigInt::FitsInUint64(B("18446744073709551616"), &u64));
}

// ---- Comparisons and Number conversion ----------------------------------------------------------

TEST_F(BigIntTest, ToDoubleRoundsTiesToEven) {
  EXPECT_EQ(BigInt::ToDouble(Pow2(53, 1)), 9007199254740992.0);
  EXPECT_EQ(BigInt::ToDouble(Pow2(53, 3)), 9007199254740996.0);
  EXPECT_EQ(BigInt::ToDouble(Pow2(64, 2048)), 18446744073709551616.0);
  EXPECT_EQ(BigInt::ToDouble(Pow2(64, 2049)), 18446744073709555712.0);
  EXPECT_EQ(BigInt::ToDouble(Pow2(1023)), 8.98846567431158e307);
  EXPECT_EQ(BigInt::ToDouble(Pow2(1024, -1)), INFINITY);
  EXPECT_EQ(BigInt::ToDouble(BigInt::UnaryMinus(cx(), Pow2(1024))), -INFINITY);
  // A tie decided by a set bit far below the window.
  EXPECT_EQ(BigInt::ToDouble(BigInt::Add(cx(), Pow2(200), Pow2(147, 1))),
            ldexp(1.0, 200) + ldexp(1.0, 148));
  EXPECT_EQ(BigInt::ToDouble(B("-5")), -5.0);
}

// The result is the sign of x - y, worked out exactly. Converting x to a double first would be
// wrong: 2^64 + 1 would round to 2^64 and compare equal, where the row expects 1. The same holds
// for -(2^53 + 1) in the last row.
TEST_F(BigIntTest, CompareToDouble) {
  struct Row {
    const char* x;
    double y;
    int expected;
  } rows[] = {
      {"5", 5.5, -1},
      {"6", 5.5, 1},
      {"18446744073709551616", 18446744073709551616.0, 0},
      {"18446744073709551617", 18446744073709551616.0, 1},
      {"-1", -0.5, -1},
      {"0", -0.0, 0},
      {"7", INFINITY, -1},
      {"-7", -INFINITY, 1},
      {"3", 0.25, 1},
      {"-3", 0.25, -1},
      {"-9007199254740993", -9007199254740992.0, -1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(BigInt::CompareToDouble(B(row.x), row.y), row.expected) << row.x << " " << row.y;
  }
  EXPECT_TRUE(BigInt::EqualToDouble(B("1"), 1.0));
  EXPECT_FALSE(BigInt::EqualToDouble(B("1"), NAN));
  // An ordering with NaN is neither true nor false, so the answer is an empty optional. Callers
  // must test for a value before reading it; equality just gives false.
  EXPECT_FALSE(BigInt::LessThanDouble(B("1"), NAN).has_value());
  EXPECT_FALSE(BigInt::DoubleLessThan(NAN, B("1")).has_value());
  EXPECT_TRUE(BigInt::LessThan(B("-3"), B("2")));
  EXPECT_TRUE(BigInt::LessThan(B("-3"), B("-2")));
  EXPECT_FALSE(BigInt::LessThan(B("-2"), B("-3")));
}

// The return value tells whether the comparison ran, and the answer comes through the last
// argument. A string that is no integer text is not an error: "1.0" compares unequal and "x" gives
// no ordering. Prefixes and surrounding spaces are accepted, as in "0x1" and " 1 ".
TEST_F(BigIntTest, ComparisonsWithStrings) {
  bool equal = false;
  ASSERT_TRUE(BigInt::EqualToString(cx(), B("1"), heap.latin1("1"), &equal));
  EXPECT_TRUE(equal);
  ASSERT_TRUE(BigInt::EqualToString(cx(), B("1"), heap.latin1("0x1"), &equal));
  EXPECT_TRUE(equal);
  ASSERT_TRUE(BigInt::EqualToString(cx(), B("1"), heap.latin1("1.0"), &equal));
  EXPECT_FALSE(equal);
  std::optional<bool> less;
  ASSERT_TRUE(BigInt::LessThanString(cx(), B("2"), heap.latin1("x"), &less));
  EXPECT_FALSE(less.has_value());
  ASSERT_TRUE(BigInt::StringLessThan(cx(), heap.latin1(" 1 "), B("2"), &less));
  EXPECT_EQ(less, std::optional<bool>(true));
  ASSERT_TRUE(BigInt::LessThanValues(cx(), JS::BigIntValue(B("2")), JS::Int32Value(3), &less));
  EXPECT_EQ(less, std::optional<bool>(true));
  // The raw bits are the IEEE 754 quiet NaN, so this covers a Number operand that has no order
  // relative to any BigInt.
  ASSERT_TRUE(BigInt::LessThanValues(cx(), JS::Value::FromRawBits(0x7FF8000000000000ull),
                                     JS::BigIntValue(B("2")), &less));
  EXPECT_FALSE(less.has_value());
  EXPECT_EQ(takeError(), 0u);
}

// ---- Text ---------------------------------------------------------------------------------------

TEST_F(BigIntTest, ToStringPaths) {
  JSString* zero = BigInt::ToString(cx(), BigInt::CreateZero(cx()), 7);
  EXPECT_TRUE(zero->IsPermanentAtom() || zero->IsAtom());
  for (unsigned radix = 2; radix <= 36; ++radix) {
    EXPECT_EQ(BigInt::ToString(cx(), BigInt::CreateZero(cx()), radix), zero);
  }
  struct Row {
    const char* x;
    unsigned radix;
    std::string expected;
  } rows[] = {
      {"-1", 10, "-1"},
      {"2147483647", 10, "2147483647"},
      {"2147483648", 10, "2147483648"},
      {"-2147483648", 16, "-80000000"},
      {"0xffffffffffffffff", 2, std::string(64, '1')},
      {"18446744073709551616", 2, "1" + std::string(64, '0')},
      {"100000000000000000000000000000000000000", 10, "1" + std::string(38, '0')},
      {"-18446744073709551616", 16, "-10000000000000000"},
      {"-18446744073709551616", 36, "-3w5e11264sgsg"},
      {"0x123456789abcdef0123456789abcdef", 8, "11064254742325715736004432126361152746757"},
      {"0x123456789abcdef0123456789abcdef", 32, "14d2mf2dbpnng28q5cu4qnjff"},
      {"-340282366920938463463374607431768211455", 3,
       "-202201102121002021012000211012011021221022212021111001022110211020010021100121010"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(S(B(row.x), row.radix), row.expected) << row.x << " radix " << row.radix;
  }
  // 10^19 * 10^19 is two digits; the chunk rounds emit full chunks of zeros.
  BigInt* ten19 = B("10000000000000000000");
  EXPECT_EQ(S(BigInt::Multiply(cx(), ten19, ten19)), "1" + std::string(38, '0'));
}

TEST_F(BigIntTest, LargestValueInRadixThree) {
  // 2^(2^20) - 1: every one of the 16384 digits is all ones.
  BigInt* allOnes = BigInt::AsUintN(cx(), B("-1"), uint64_t(1) << 20);
  ASSERT_TRUE(allOnes);
  EXPECT_EQ(allOnes->digitLength(), 16384u);
  JSString* text = BigInt::ToString(cx(), allOnes, 3);
  ASSERT_TRUE(text);
  // The length is 2^20 * log 2 / log 3, about 661577.8, rounded up. An output buffer sized too
  // small, or a leading zero left in place, would show up here.
  EXPECT_EQ(text->Length(), 661578u);
}

TEST_F(BigIntTest, RoundTripInEveryRadix) {
  // The value has 562 bits, so it spans nine digits, and subtracting 12345 keeps it from being a
  // plain power of 7. S writes no prefix, which is why the text is read back with an explicit
  // radix instead of through B.
  BigInt* x = BigInt::Subtract(cx(), BigInt::Exponentiate(cx(), B("7"), B("200")), B("12345"));
  for (unsigned radix = 2; radix <= 36; ++radix) {
    std::string text = S(x, radix);
    bool parseError = false;
    BigInt* back = BigInt::ParseDigitsLatin1(
        cx(), {reinterpret_cast<const Latin1Char*>(text.data()), text.size()}, radix, false,
        &parseError);
    ASSERT_TRUE(back) << radix;
    EXPECT_TRUE(BigInt::Equal(back, x)) << radix;
  }
}

TEST_F(BigIntTest, Atoms) {
  JSAtom* atom = AtomizeBigInt(cx(), B("-123456789012345678901234567890"));
  ASSERT_TRUE(atom);
  EXPECT_EQ(test::Chars(atom), u"-123456789012345678901234567890");
  EXPECT_EQ(AtomizeBigInt(cx(), B("-123456789012345678901234567890")), atom);
  // Null from the NoGC form does not mean that an exception is pending: 2^64 is refused and no
  // error is set. A caller has to fall back on AtomizeBigInt, while a small value such as -5
  // succeeds directly.
  EXPECT_FALSE(AtomizeBigIntNoGC(cx(), Pow2(64)));
  EXPECT_EQ(takeError(), 0u);
  JSAtom* minusFive = AtomizeBigIntNoGC(cx(), B("-5"));
  ASSERT_TRUE(minusFive);
  EXPECT_EQ(test::Chars(minusFive), u"-5");
}

// ---- String and literal parsing -----------------------------------------------------------------

TEST_F(BigIntTest, StringToBigInt) {
  struct Row {
    std::u16string text;
    bool twoByte;
    const char* expected;  // null: syntax error
  } rows[] = {
      {u" 123 ", false, "123"},
      {u"", false, "0"},
      {u" ", false, "0"},
      {u"-0", false, "0"},
      {u"+17", false, "17"},
      {u"0x1F", false, "31"},
      {u"0X1f", false, "31"},
      {u"0b101", false, "5"},
      {u"0o17", false, "15"},
      {u"-0x10", false, nullptr},
      {u"1e3", false, nullptr},
      {u"1.5", false, nullptr},
      {u"-", false, nullptr},
      {u"+", false, nullptr},
      {u"0x", false, nullptr},
      {u"\u0085"
       u"1",
       false, nullptr},
      {u"\u00a0 42 \ufeff", true, "42"},
      {u"\u2028\u3000-99\u2029", true, "-99"},
      {u"12n", false, nullptr},
  };
  for (const Row& row : rows) {
    JSString* s;
    // The flag picks how the string is stored, so both character widths are parsed. A row with a
    // unit above 255 must set it, since the other branch cuts each unit down to one byte.
    if (row.twoByte) {
      s = heap.twoByte(row.text);
    } else {
      std::string narrow(row.text.begin(), row.text.end());
      s = heap.latin1(narrow);
    }
    StringToBigIntResult r = StringToBigInt(cx(), s);
    std::string printable(row.text.begin(), row.text.end());
    if (!row.expected) {
      // Bad syntax is a kind of result and not an exception, as the error check at the end of the
      // loop confirms. ToBigInt is what turns it into a thrown error.
      EXPECT_EQ(r.kind, StringToBigIntResult::Kind::SyntaxError) << printable;
    } else {
      ASSERT_EQ(r.kind, StringToBigIntResult::Kind::Value) << printable;
      EXPECT_EQ(S(r.value), row.expected) << printable;
      if (std::string(row.expected) == "0") {
        EXPECT_FALSE(r.value->isNegative());
      }
    }
    EXPECT_EQ(takeError(), 0u) << printable;
  }
}

TEST_F(BigIntTest, ToBigIntOfValues) {
  EXPECT_EQ(S(ToBigInt(cx(), JS::BooleanValue(true))), "1");
  EXPECT_EQ(S(ToBigInt(cx(), JS::BooleanValue(false))), "0");
  EXPECT_EQ(S(ToBigInt(cx(), JS::StringValue(heap.latin1("0x10")))), "16");
  BigInt* x = B("9");
  EXPECT_EQ(ToBigInt(cx(), JS::BigIntValue(x)), x);
  EXPECT_FALSE(ToBigInt(cx(), JS::StringValue(heap.latin1("12n"))));
  EXPECT_EQ(takeError(), uint32_t(JSMSG_BIGINT_INVALID_SYNTAX));
  // Numbers are refused here even when they are integers; NumberToBigInt is the function that
  // accepts 5. Undefined and null get the same error.
  for (JS::Value v : {JS::Int32Value(5), JS::UndefinedValue(), JS::NullValue()}) {
    EXPECT_FALSE(ToBigInt(cx(), v));
    EXPECT_EQ(takeError(), uint32_t(JSMSG_CANT_CONVERT_TO));
  }
  int64_t out = 0;
  // The string is 2^64 + 3, so the parsed value wraps to 3 instead of failing.
  ASSERT_TRUE(ToBigInt64(cx(), JS::StringValue(heap.latin1("18446744073709551619")), &out));
  EXPECT_EQ(out, 3);
  ASSERT_TRUE(ToBigInt64(cx(), JS::BigIntValue(B("-1")), &out));
  EXPECT_EQ(out, -1);
}

TEST_F(BigIntTest, LiteralDigits) {
  auto literal = [this](const std::string& aText, bool* aError) {
    return BigInt::ParseLiteralLatin1(
        cx(), {reinterpret_cast<const Latin1Char*>(aText.data()), aText.size()}, aError);
  };
  bool error = false;
  EXPECT_TRUE(literal("000", &error)->isZero());
  EXPECT_TRUE(literal("0x000", &error)->isZero());
  EXPECT_EQ(Layout(literal("0xffffffffffffffff", &error)), "[18446744073709551615]");
  EXPECT_EQ(Layout(literal("0x1ffffffffffffffff", &error)), "[18446744073709551615, 1]");
  EXPECT_EQ(Layout(literal("18446744073709551616", &error)), "[0, 1]");
  EXPECT_FALSE(error);
  // A bad digit sets the flag and throws nothing, while a value that is too large throws and
  // returns null. After a null result, callers need the flag to tell the two apart.
  EXPECT_FALSE(literal("0xfg", &error));
  EXPECT_TRUE(error);
  EXPECT_EQ(takeError(), 0u);
  // Reset by hand so that a true below can be put down to the next call alone.
  error = false;
  // Forty valid digits make 160 bits, so the bad character comes after several digits have been
  // filled.
  EXPECT_FALSE(literal("0x" + std::string(40, 'f') + "g", &error));
  EXPECT_TRUE(error);

  // The size estimate: 313592 significant decimal digits pass it, 313593 do not.
  std::string many(313593, '9');
  EXPECT_FALSE(literal(many, &error));
  EXPECT_EQ(takeError(), uint32_t(JSMSG_BIGINT_TOO_LARGE));
  many.pop_back();
  error = false;
  // 2 + 313590 characters make 313592, the longest text that gets past the estimate, so the parser
  // really reads the digits.
  EXPECT_FALSE(literal("1x" + std::string(313590, '0'), &error));
  EXPECT_TRUE(error) << "the size check passes, the bad character is found";
}

TEST_F(BigIntTest, SourceLiterals) {
  BigInt* x = BigIntFromSourceLiteral(cx(), std::u16string_view(u"0b1111"));
  EXPECT_EQ(S(x), "15");
  // An empty optional marks a literal outside the int64_t range: 2^63 - 1 is accepted and 2^63 is
  // not. The digits may be in either case and leading zeros do not count.
  struct Row {
    std::u16string text;
    std::optional<int64_t> expected;
  } rows[] = {
      {u"0x7FFFFFFFFFFFFFFF", INT64_MAX},
      {u"9223372036854775808", std::nullopt},
      {u"0000", 0},
      {u"0b0", 0},
      {u"0o777", 511},
      {u"0xabcDEF", 0xabcdef},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(BigIntLiteralToInt64(row.text), row.expected);
  }
}

// ---- Operators on values ------------------------------------------------------------------------

TEST_F(BigIntTest, ValueOperatorsRefuseMixing) {
  using Entry = bool (*)(JSContext*, const JS::Value&, const JS::Value&, JS::Value*);
  // Each entry demands BigInts on both sides and is tried with the odd operand first and second.
  // Addition refuses a string as well, so a caller that wants concatenation has to deal with
  // strings before it gets here.
  const Entry entries[] = {
      BigInt::AddValue,        BigInt::SubtractValue,         BigInt::MultiplyValue,
      BigInt::DivideValue,     BigInt::RemainderValue,        BigInt::ExponentiateValue,
      BigInt::LeftShiftValue,  BigInt::SignedRightShiftValue, BigInt::BitwiseAndValue,
      BigInt::BitwiseXorValue, BigInt::BitwiseOrValue};
  JS::Value one = JS::BigIntValue(B("1"));
  const JS::Value others[] = {JS::Int32Value(1), JS::StringValue(heap.latin1("1")),
                              JS::BooleanValue(true), JS::UndefinedValue(), JS::NullValue()};
  for (Entry entry : entries) {
    for (const JS::Value& other : others) {
      // 77 is a marker: a failed operation must leave the output as it found it.
      JS::Value out = JS::Int32Value(77);
      EXPECT_FALSE(entry(cx(), one, other, &out));
      EXPECT_EQ(takeError(), uint32_t(JSMSG_BIGINT_TO_NUMBER));
      EXPECT_FALSE(entry(cx(), other, one, &out));
      EXPECT_EQ(takeError(), uint32_t(JSMSG_BIGINT_TO_NUMBER));
      EXPECT_EQ(out, JS::Int32Value(77));
    }
  }
}

TEST_F(BigIntTest, ValueOperators) {
  JS::Value out;
  // 1 - 1 has to stay a BigInt; the value must not turn into a plain Number 0.
  ASSERT_TRUE(BigInt::SubtractValue(cx(), JS::BigIntValue(B("1")), JS::BigIntValue(B("1")), &out));
  ASSERT_TRUE(out.IsBigInt());
  EXPECT_TRUE(JS::ValueToBigInt(out)->isZero());
  JS::Value zero = JS::BigIntValue(BigInt::CreateZero(cx()));
  ASSERT_TRUE(BigInt::UnaryMinusValue(cx(), zero, &out));
  // Negating zero yields the very same value, as in the untyped form, while negating 5 has to
  // yield another one.
  EXPECT_EQ(out, zero);
  JS::Value five = JS::BigIntValue(B("5"));
  ASSERT_TRUE(BigInt::UnaryMinusValue(cx(), five, &out));
  EXPECT_NE(out, five);
  EXPECT_EQ(S(JS::ValueToBigInt(out)), "-5");
  // A negative count reverses the direction: 8 << -2 is 8 >> 2 = 2, and 8 >> -2 below is 32.
  ASSERT_TRUE(
      BigInt::LeftShiftValue(cx(), JS::BigIntValue(B("8")), JS::BigIntValue(B("-2")), &out));
  EXPECT_EQ(S(JS::ValueToBigInt(out)), "2");
  ASSERT_TRUE(
      BigInt::SignedRightShiftValue(cx(), JS::BigIntValue(B("8")), JS::BigIntValue(B("-2")), &out));
  EXPECT_EQ(S(JS::ValueToBigInt(out)), "32");
  ASSERT_TRUE(BigInt::BitwiseNotValue(cx(), five, &out));
  EXPECT_EQ(S(JS::ValueToBigInt(out)), "-6");
  JS::Value untouched = JS::Int32Value(3);
  EXPECT_FALSE(BigInt::DivideValue(cx(), five, zero, &untouched));
  EXPECT_EQ(takeError(), uint32_t(JSMSG_BIGINT_DIVISION_BY_ZERO));
  EXPECT_EQ(untouched, JS::Int32Value(3));
}

// The fuzzer's checks (round trip, decimal text, the four operations against schoolbook decimal
// arithmetic) over a deterministic spread of texts in every radix.
TEST_F(BigIntTest, AgreesWithTheSchoolbookReference) {
  // A fixed start makes every run use the same texts, so a failure can be repeated. It must not be
  // zero, because the shifts and xors would then produce zeros for good.
  uint64_t state = 0x2545F4914F6CDD1Dull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int round = 0; round < 300; ++round) {
    // Walks through radix 2 to 36 in turn; 300 rounds visit each at least eight times.
    unsigned radix = 2 + round % 35;
    size_t length = 2 + next() % 120;
    // The first byte is a header for the checker and not a digit. The 35 radices map to 0 to 34,
    // and the random bit moves that to 35 to 69, so both halves of the range are used.
    std::string input(1, char(radix - 2 + 35 * (next() % 2)));
    for (size_t i = 0; i < length; ++i) {
      // Mostly digits of the radix, an upper-case one now and then, rarely a bad character.
      uint64_t pick = next();
      // The radix is at most 36, so the index stays within the digits and lower-case letters at
      // the front of kDigits.
      char c = kDigits[pick % radix];
      if (c >= 'a' && (pick >> 8) % 4 == 0) c = char(c - 32);
      // The choices of upper case and bad character use higher bits of the same random number, so
      // they hardly depend on the digit. "." is a digit in no radix; at one in 997, most texts
      // remain valid while a few test the error path.
      if ((pick >> 16) % 997 == 0) c = '.';
      input += c;
    }
    fuzz::CheckBigIntText(cx(), reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

}  // namespace
}  // namespace js

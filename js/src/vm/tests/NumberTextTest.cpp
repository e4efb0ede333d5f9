/*
 * Checks number parsing, integer conversion and number formatting against hand-worked tables, and
 * radix output against exact arithmetic done with GMP. Table rows run through SameDouble, which
 * tells the two zeros apart and lets NaN match NaN. The radix test splits each text into sign,
 * integer part and fraction: ExactIntegerPart recomputes the integer digits, and ReadsBack turns
 * the whole text into a rational and asks whether it rounds to the starting double. The expected
 * values assume IEEE doubles with ties rounded to the even significand.
 */
#include <gmp.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <cmath>
#include <limits>
#include <string>

#include "js/src/vm/NumberText.h"

namespace js {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The length is passed explicitly, so the parser gets the exact code units of the string, and an
// empty string arrives as a zero length.
double ParseUtf16(const std::u16string& aText) {
  return ParseNumberTwoByte(aText.data(), aText.size());
}
// Each char is taken as one Latin-1 unit, so a caller must hand in raw bytes and not UTF-8: U+00A0
// has to be the single byte 0xA0.
double ParseLatin1(const std::string& aText) {
  return ParseNumberLatin1(reinterpret_cast<const NumberLatin1Char*>(aText.data()), aText.size());
}

// Plain == is wrong here in two ways: it makes NaN differ from itself and makes -0 equal to 0. The
// sign bit is compared as well, so a parser that loses the sign of "-0" fails its row.
bool SameDouble(double aA, double aB) {
  if (std::isnan(aA) || std::isnan(aB)) return std::isnan(aA) && std::isnan(aB);
  return aA == aB && std::signbit(aA) == std::signbit(aB);
}

TEST(NumberTextTest, StringGrammarMatchesTheStandard) {
  struct Row {
    std::u16string text;
    double expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The last four rows sit halfway between two doubles, which are 2 apart above 2^53.
  // 0x20000000000001 is 2^53 + 1 and goes down to 2^53, whose significand is even, while 2^53 + 3
  // goes up to 2^53 + 4 for the same reason. The hex and decimal spellings of one value must
  // agree.
  const Row rows[] = {
      {u"", 0.0},
      {u"   ", 0.0},
      {u"\u00A0", 0.0},
      {u"\uFEFF", 0.0},
      {u"\t", 0.0},
      {u"7", 7.0},
      {u"a", nan},
      {u"0x", nan},
      {u"0b2", nan},
      {u"-0x10", nan},
      {u"+0o7", nan},
      {u"1_000", nan},
      {u"1e", nan},
      {u".", nan},
      {u"Infinityx", nan},
      {u"infinity", nan},
      {u" 0X1f ", 31.0},
      {u"0b101", 5.0},
      {u"0o17", 15.0},
      {u"-Infinity", -kInf},
      {u"+Infinity", kInf},
      {u"1e1000", kInf},
      {u"010", 10.0},
      {u"-0", -0.0},
      {u"\u2003 .5e1 \u3000", 5.0},
      {u"\u00A012\u00A0", 12.0},
      {u"12 3", nan},
      {u"0x20000000000001", 9007199254740992.0},
      {u"0x20000000000003", 9007199254740996.0},
      {u"9007199254740993", 9007199254740992.0},
      {u"9007199254740995", 9007199254740996.0},
  };
  for (const Row& row : rows) {
    // This copy cuts code units down to char and serves the failure messages alone; U+2003, for
    // example, becomes the byte 3.
    std::string narrow(row.text.begin(), row.text.end());
    double wide = ParseUtf16(row.text);
    EXPECT_TRUE(SameDouble(wide, row.expected)) << narrow << " (two-byte) gave " << wide;
    // A row with a code unit above 0xFF, such as the one with U+FEFF, has no Latin-1 spelling and
    // is checked through the two-byte parser alone.
    bool latin1 = true;
    for (char16_t c : row.text) latin1 &= c < 0x100;
    if (latin1) {
      std::string bytes;
      for (char16_t c : row.text) bytes.push_back(char(c));
      EXPECT_TRUE(SameDouble(ParseLatin1(bytes), row.expected)) << narrow << " (Latin-1)";
    }
  }
}

TEST(NumberTextTest, NaNResultsAreCanonical) {
  uint64_t bits;
  double nan = ParseLatin1("zz");
  // The bits are copied out because a comparison of doubles cannot tell one NaN from another. The
  // expected pattern is a quiet NaN with the sign bit clear and no payload.
  memcpy(&bits, &nan, sizeof bits);
  EXPECT_EQ(bits, 0x7FF8000000000000ull);
}

TEST(NumberTextTest, PrefixGrammarReportsTheConsumedEnd) {
  struct Row {
    const char* text;
    double expected;
    size_t consumed;  // 0: no number, end equals begin
  };
  // The consumed count includes leading blanks: "  3.5px" gives 2 + 3 = 5. In "1e5e" the first
  // exponent belongs to the number and the second e ends it, so 3 characters are used. When no
  // number is found the value is 0 and not NaN, and the end goes back to the very beginning, even
  // past blanks as in "  ".
  const Row rows[] = {
      {"  3.5px", 3.5, 5}, {"-Infinityx", -kInf, 9}, {"abc", 0.0, 0},
      {"  ", 0.0, 0},      {".e1", 0.0, 0},          {"1e5e", 1e5, 3},
  };
  for (const Row& row : rows) {
    auto begin = reinterpret_cast<const NumberLatin1Char*>(row.text);
    // Left unset on purpose of the check below: the parser has to store an end for the rows
    // without a number too.
    const NumberLatin1Char* end;
    double value = ParseNumberPrefixLatin1(begin, begin + strlen(row.text), &end);
    EXPECT_TRUE(SameDouble(value, row.expected)) << row.text;
    EXPECT_EQ(size_t(end - begin), row.consumed) << row.text;
  }
}

TEST(NumberTextTest, ParseIntBody) {
  struct Row {
    const char* text;
    int32_t radix;
    double expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Radix 0 lets a 0x prefix choose 16, and radix 16 accepts the prefix as well, but radix 10
  // reads the 0 and stops at the x. Radixes 1 and 37 lie just outside the range 2 to 36 and give
  // NaN. "0x" in radix 16 is NaN because no digit follows the prefix, and trailing text as in
  // "12abc" is ignored.
  const Row rows[] = {
      {"0x1f", 0, 31},      {"0x1f", 16, 31},
      {"0x1f", 10, 0},      {"-0", 10, -0.0},
      {"  +12abc", 10, 12}, {"", 10, nan},
      {"12", 1, nan},       {"12", 37, nan},
      {"z", 36, 35},        {"-ff", 16, -255},
      {"0x", 16, nan},      {"123456789012345678901", 10, 123456789012345678901.0},
  };
  for (const Row& row : rows) {
    double value = ParseIntChars(reinterpret_cast<const NumberLatin1Char*>(row.text),
                                 strlen(row.text), row.radix);
    EXPECT_TRUE(SameDouble(value, row.expected)) << row.text << " radix " << row.radix;
  }
}

TEST(NumberTextTest, DigitRunsWithSeparators) {
  auto chars = [](const char* aText) { return reinterpret_cast<const NumberLatin1Char*>(aText); };
  double value;
  const char* literal = "1_000_000";
  ASSERT_TRUE(ParseDecimalDigitsWithSeparators(chars(literal), chars(literal) + 9, &value));
  EXPECT_EQ(value, 1e6);
  // Beyond 2^53 the exact step rounds correctly even with separators in the way.
  const char* big = "9_007_199_254_740_993";
  ASSERT_TRUE(ParseDecimalDigitsWithSeparators(chars(big), chars(big) + strlen(big), &value));
  // The digits spell 2^53 + 1, a tie between 2^53 and 2^53 + 2 that goes to the even significand.
  EXPECT_EQ(value, 9007199254740992.0);
  const char* hex = "ff_ff";
  const NumberLatin1Char* end;
  ASSERT_TRUE(ScanRadixDigits(chars(hex), chars(hex) + 5, 16, DigitSeparators::Yes, &end, &value));
  EXPECT_EQ(value, 65535.0);
  // With separators off the same text ends at the underscore, so only "ff" is read: the value is
  // 255 and the end lies 2 characters in.
  ASSERT_TRUE(ScanRadixDigits(chars(hex), chars(hex) + 5, 16, DigitSeparators::No, &end, &value));
  EXPECT_EQ(value, 255.0);
  EXPECT_EQ(end - chars(hex), 2);
  // Radix 10 past 2^53 asks for the exact step.
  const char* decimal = "99999999999999999999";
  EXPECT_FALSE(
      ScanRadixDigits(chars(decimal), chars(decimal) + 20, 10, DigitSeparators::No, &end, &value));
  // The same digits succeed here, since this function carries the conversion through. 10^20 - 1
  // rounds to 1e20 because doubles of that size are 16384 apart.
  ASSERT_TRUE(ParseIntegerInRadix(chars(decimal), chars(decimal) + 20, 10, DigitSeparators::No,
                                  &end, &value));
  EXPECT_EQ(value, 1e20);
  const char16_t wide[] = u"1234";
  EXPECT_EQ(ParseDecimalDigits(wide, wide + 4), 1234.0);
}

TEST(NumberTextTest, ModularIntegerConversions) {
  const double two32 = 4294967296.0;
  // The conversion drops the fraction towards zero and then keeps the value modulo 2^32, read as a
  // signed number: 2^32 + 5 leaves 5, and 2^31 wraps to INT32_MIN.
  EXPECT_EQ(DoubleToInt32(two32 + 5), 5);
  EXPECT_EQ(DoubleToInt32(-1.9), -1);
  EXPECT_EQ(DoubleToInt32(ldexp(1, 84)), 0);
  // Doubles at 2^83 are 2^31 apart, so this sum is exact and its lowest significand bit is the
  // sign bit of the result. One power higher, at 2^84, no bit reaches the low 32 and the result is
  // 0.
  EXPECT_EQ(DoubleToInt32(ldexp(1, 83) + ldexp(1, 31)), INT32_MIN);
  EXPECT_EQ(DoubleToInt32(2147483648.0), INT32_MIN);
  EXPECT_EQ(DoubleToInt32(std::nan("")), 0);
  EXPECT_EQ(DoubleToInt32(kInf), 0);
  EXPECT_EQ(DoubleToInt32(-0.0), 0);
  EXPECT_EQ(DoubleToUint16(65537.0), 1);
  EXPECT_EQ(DoubleToUint16(-1.0), 65535);
  // 2^64 vanishes in the modulus and 2^63 remains, which as a signed 64-bit number is INT64_MIN.
  EXPECT_EQ(DoubleToInt64(ldexp(1, 64) + ldexp(1, 63)), INT64_MIN);
  EXPECT_EQ(DoubleToInt64(ldexp(1, 116)), 0);
  EXPECT_EQ(DoubleToInt64(-3.5), -3);
  EXPECT_TRUE(IsIntegralDouble(-0.0));
  EXPECT_FALSE(IsIntegralDouble(kInf));
  EXPECT_FALSE(IsIntegralDouble(0.5));
  int32_t i = 0;
  // An int32 has no negative zero, so accepting -0.0 would lose its sign.
  EXPECT_FALSE(DoubleIsInt32(-0.0, &i));
  EXPECT_TRUE(DoubleIsInt32(3.0, &i));
  EXPECT_EQ(i, 3);
  EXPECT_FALSE(DoubleIsInt32(2147483648.0, &i));
}

TEST(NumberTextTest, Int128MagnitudeRoundsToEven) {
  const double two53 = 9007199254740992.0;
  struct Row {
    uint64_t low, high;
    bool negative;
    double expected;
  };
  // A row stands for high * 2^64 + low. With both words full, the value rounds up to 2^128, so the
  // carry has to run through the significand into the exponent. In the row with high 2^10 and low
  // 1 the lone low bit is far below half a unit and drops out, leaving 2^74. A zero magnitude
  // keeps the requested sign.
  const Row rows[] = {
      {(uint64_t(1) << 53) + 1, 0, false, two53},
      {(uint64_t(1) << 53) + 3, 0, false, two53 + 4},
      {(uint64_t(1) << 53), 0, false, two53},
      {0, 1, false, ldexp(1, 64)},
      {0, 0, true, -0.0},
      {~uint64_t(0), ~uint64_t(0), false, ldexp(1, 128)},
      {1, uint64_t(1) << 10, true, -ldexp(1, 74)},
      {~uint64_t(0), 0, false, ldexp(1, 64)},
  };
  for (const Row& row : rows) {
    EXPECT_TRUE(SameDouble(Int128MagnitudeToDouble(row.low, row.high, row.negative), row.expected))
        << row.low << " " << row.high;
  }
}

TEST(NumberTextTest, CharacterFormatters) {
  // Twelve bytes hold the longest int32 text: "-2147483648" is 11 characters and the terminator
  // takes the last one.
  char buffer[12];
  size_t length;
  EXPECT_STREQ(Int32ToDecimalChars(buffer, INT32_MIN, &length), "-2147483648");
  EXPECT_EQ(length, 11u);
  EXPECT_STREQ(Uint32ToDecimalChars(buffer, 4294967295u), "4294967295");
  EXPECT_STREQ(Uint32ToHexChars(buffer, 0xDEADBEEFu), "deadbeef");
  EXPECT_STREQ(Uint32ToHexChars(buffer, 0), "0");

  struct Row {
    double value;
    const char* text;
  };
  // These rows sit at the edges of the notation: 1e20 is written out in full while 1e21 takes an
  // exponent, and 1e-7 takes one as well. Negative zero prints without its sign.
  const Row shortest[] = {
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {-0.0, "0"},
      {1e20, "100000000000000000000"},
      {-1.5, "-1.5"},
      {std::nan(""), "NaN"},
      {-kInf, "-Infinity"},
      {5e-324, "5e-324"},
      {2147483648.0, "2147483648"},
  };
  char text[kNumberCStringSize];
  for (const Row& row : shortest) EXPECT_STREQ(NumberToCString(text, row.value), row.text);

  char radix[kInt32RadixTextSize];
  EXPECT_STREQ(Int32ToRadixChars(radix, 255, 16), "ff");
  EXPECT_STREQ(Int32ToRadixChars(radix, -255, 16), "-ff");
  EXPECT_STREQ(Int32ToRadixChars(radix, 35, 36), "z");
  EXPECT_STREQ(Int32ToRadixChars(radix, 36, 36), "10");
  // This is the longest output, a sign and 32 binary digits. The magnitude 2^31 does not fit in an
  // int32, so it cannot be had by negating the argument in its own type.
  EXPECT_STREQ(Int32ToRadixChars(radix, INT32_MIN, 2), "-10000000000000000000000000000000");
}

// The reference: the exact integer part by GMP, and the whole text read back as an exact rational
// that must round to the same double (strictly inside its rounding interval, or on its edge with
// an even significand), with one digit less not reading back.
std::string ExactIntegerPart(double aValue, int aRadix) {
  mpz_t z;
  // GMP truncates a double when it sets an integer from it, and the sign is dropped first, so the
  // result is the digits of the magnitude's integer part.
  mpz_init_set_d(z, std::fabs(aValue));
  char* digits = mpz_get_str(nullptr, aRadix, z);
  std::string out = digits;
  void (*freeFunc)(void*, size_t);
  // mpz_get_str allocated the text with GMP's own allocator, so it goes back through GMP's
  // matching free function, which wants the allocated size: the digits plus the terminator.
  mp_get_memory_functions(nullptr, nullptr, &freeFunc);
  freeFunc(digits, strlen(digits) + 1);
  mpz_clear(z);
  return out;
}

// Decides whether the text lies in the interval of reals that round to the magnitude of aValue.
// That value must be finite and not zero, since the neighbours on both sides are needed. The sign
// is ignored.
bool ReadsBack(const std::string& aDigits, int aRadix, double aValue) {
  // aDigits: unsigned "int.frac" or "int".
  size_t dot = aDigits.find('.');
  std::string whole = aDigits.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : aDigits.substr(dot + 1);
  mpq_t q, v, lo, hi, tmp;
  mpq_inits(q, v, lo, hi, tmp, nullptr);
  mpz_t num, den;
  mpz_inits(num, den, nullptr);
  // The text without its point is an integer, and dividing it by the radix to the power of the
  // fraction length restores the value. "0.1" in radix 2 gives 1 / 2^1, which is one half. Without
  // a fraction the divisor is 1.
  mpz_set_str(num, (whole + frac).c_str(), aRadix);
  mpz_ui_pow_ui(den, unsigned(aRadix), frac.size());
  mpq_set_num(q, num);
  mpq_set_den(q, den);
  mpq_canonicalize(q);
  double magnitude = std::fabs(aValue);
  mpq_set_d(v, magnitude);
  mpq_set_d(lo, std::nextafter(magnitude, 0.0));
  double up = std::nextafter(magnitude, kInf);
  if (std::isinf(up)) {
    // Above the largest double the next step would be the same as the one below it.
    mpq_sub(hi, v, lo);
    mpq_add(hi, hi, v);
  } else {
    mpq_set_d(hi, up);
  }
  // Midpoints.
  mpq_add(lo, lo, v);
  // Halving the sum of a neighbour and the value gives the exact midpoint, where rounding switches
  // from one double to the other.
  mpq_div_2exp(lo, lo, 1);
  mpq_add(hi, hi, v);
  mpq_div_2exp(hi, hi, 1);
  uint64_t bits;
  memcpy(&bits, &magnitude, sizeof bits);
  // The lowest stored bit is the lowest bit of the significand, so a clear bit means that a tie
  // rounds to this double and both edges belong to its interval.
  bool even = !(bits & 1);
  int cmpLo = mpq_cmp(q, lo);
  int cmpHi = mpq_cmp(q, hi);
  bool inside = (cmpLo > 0 || (cmpLo == 0 && even)) && (cmpHi < 0 || (cmpHi == 0 && even));
  mpq_clears(q, v, lo, hi, tmp, nullptr);
  mpz_clears(num, den, nullptr);
  return inside;
}

TEST(NumberTextTest, RadixFormattingAgreesWithExactArithmetic) {
  // The list covers signs, fractions without a finite expansion in most radixes, subnormals down
  // to the smallest one, and the largest double. No entry is zero, infinite or NaN, as ReadsBack
  // requires.
  const double values[] = {
      0.5,
      0.1,
      1.0 / 3.0,
      -2.75,
      9007199254740991.0,
      9007199254740993.0,
      9007199254740992.0 + 2.0,
      1e21,
      1e300,
      123.456,
      5e-324,
      2.2250738585072014e-308,
      4.9406564584124654e-320,
      0.000001,
      -1e-7,
      3.141592653589793,
      1.7976931348623157e308,
  };
  for (int radix = 2; radix <= 36; ++radix) {
    // Decimal text is checked through NumberToCString in CharacterFormatters.
    if (radix == 10) continue;
    for (double value : values) {
      NumberTextBuffer out;
      ASSERT_TRUE(NumberToRadixText(value, radix, &out));
      std::string text(out.Begin());
      SCOPED_TRACE(testing::Message() << value << " radix " << radix << " -> " << text);
      bool negative = text[0] == '-';
      EXPECT_EQ(negative, std::signbit(value));
      // Both reference functions work on magnitudes, so the minus sign has to come off first.
      std::string digits = negative ? text.substr(1) : text;
      size_t dot = digits.find('.');
      EXPECT_EQ(digits.substr(0, dot), ExactIntegerPart(std::trunc(value), radix));
      EXPECT_TRUE(ReadsBack(digits, radix, value));
      if (dot != std::string::npos) {
        // Shortest: the fraction one digit shorter does not read back.
        std::string shorter = digits.substr(0, digits.size() - 1);
        // A fraction of one digit leaves a bare point behind, so "0.1" becomes "0." and then "0".
        if (shorter.back() == '.') shorter.pop_back();
        EXPECT_FALSE(ReadsBack(shorter, radix, value)) << shorter;
        EXPECT_NE(digits.back(), '0');
      }
    }
  }
}

TEST(NumberTextTest, RadixFormattingSpecialValues) {
  NumberTextBuffer out;
  ASSERT_TRUE(NumberToRadixText(std::nan(""), 2, &out));
  EXPECT_STREQ(out.Begin(), "NaN");
  ASSERT_TRUE(NumberToRadixText(-kInf, 16, &out));
  EXPECT_STREQ(out.Begin(), "-Infinity");
  ASSERT_TRUE(NumberToRadixText(0.5, 2, &out));
  EXPECT_STREQ(out.Begin(), "0.1");
  ASSERT_TRUE(NumberToRadixText(-255.5, 16, &out));
  EXPECT_STREQ(out.Begin(), "-ff.8");
}

}  // namespace
}  // namespace js

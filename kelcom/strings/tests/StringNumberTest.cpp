// Parsing numbers from strings and formatting them into strings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/strings/tests/StringTestSupport.h"

using strings_test::Str;

namespace {

// Result codes are compared as raw uint32_t, so the tables pin the exact code a parse stores in rv
// and not just whether it succeeded.
constexpr uint32_t kOK = 0;
constexpr uint32_t kBad = 0x80070057;

// Runs one table row through an 8-bit and a 16-bit string and expects the same value and result
// from both. aParse is called with both string types, so callers pass a generic lambda. The row's
// text is widened with AssignNarrowText, which gives one unit per byte.
template <typename R, typename Parse>
void CheckParse(const char* aText, uint32_t aRadix, R aValue, uint32_t aResult, Parse aParse) {
  bqCString narrow(aText);
  bqString wide;
  wide.AssignNarrowText(aText);
  // Starts at 1, which is neither kOK nor kBad, so a parse that never stores a result fails the
  // check below.
  bqresult rv = bqresult(1);
  EXPECT_EQ(aParse(narrow, &rv, aRadix), aValue) << "'" << aText << "' radix " << aRadix;
  EXPECT_EQ(uint32_t(rv), aResult) << "'" << aText << "' radix " << aRadix;
  // Without this reset the 8-bit result would still be in rv and could hide a 16-bit parse that
  // stores nothing.
  rv = bqresult(1);
  EXPECT_EQ(aParse(wide, &rv, aRadix), aValue) << "16-bit '" << aText << "'";
  EXPECT_EQ(uint32_t(rv), aResult) << "16-bit '" << aText << "'";
}

// Covers what may surround the digits and where the range ends.
TEST(StringParse, Int32) {
  struct Case {
    const char* mText;
    uint32_t mRadix;
    int32_t mValue;
    uint32_t mResult;
  };
  // Text before the number is skipped, so "zz9" gives 9 and "000x500" gives 500, and a character
  // such as ';', 'x' or '-' after the digits ends it, so "12-3" gives 12. A hexadecimal letter in
  // radix 10 is an error instead: "-42abc" does not give -42. Failures return 0. In radix 16
  // "80000000" is 2147483648, one above the maximum, and is refused rather than read as a negative
  // bit pattern.
  const Case kCases[] = {
      {"  -42;x", 10, -42, kOK},
      {"-42abc", 10, 0, kBad},  // a hexadecimal letter in radix 10
      {"abc", 10, 0, kBad},
      {"", 10, 0, kBad},
      {"   ", 10, 0, kBad},
      {"ff", 16, 255, kOK},
      {"0x1F", 16, 31, kOK},
      {"000x500", 10, 500, kOK},
      {"1x2", 10, 1, kOK},
      {"+17", 10, 17, kOK},
      {"2147483647", 10, 2147483647, kOK},
      {"2147483648", 10, 0, kBad},
      {"-2147483648", 10, std::numeric_limits<int32_t>::min(), kOK},
      {"-2147483649", 10, 0, kBad},
      {"7fffffff", 16, 0x7FFFFFFF, kOK},
      {"80000000", 16, 0, kBad},
      {"12-3", 10, 12, kOK},
      {"--7", 10, -7, kOK},
      {"zz9", 10, 9, kOK},
  };
  for (const Case& c : kCases) {
    CheckParse<int32_t>(
        c.mText, c.mRadix, c.mValue, c.mResult,
        [](const auto& s, bqresult* rv, uint32_t r) { return s.ParseInteger(rv, r); });
  }
}

TEST(StringParse, UnsignedAnd64Bit) {
  struct Case {
    const char* mText;
    uint32_t mRadix;
    uint32_t mValue;
    uint32_t mResult;
  };
  // A minus before the digits is refused rather than wrapped, so "-5" gives 0 and an error, while
  // in "x5-" the minus comes after the digits and merely ends the number. 4294967296 and
  // hexadecimal 100000000 are both 2^32, the first value that does not fit.
  const Case kUnsigned[] = {
      {"-5", 10, 0, kBad},         {"4294967295", 10, 4294967295u, kOK},
      {"4294967296", 10, 0, kBad}, {"FFFFFFFF", 16, 0xFFFFFFFFu, kOK},
      {"100000000", 16, 0, kBad},  {"x5-", 10, 5, kOK},
  };
  for (const Case& c : kUnsigned) {
    CheckParse<uint32_t>(
        c.mText, c.mRadix, c.mValue, c.mResult,
        [](const auto& s, bqresult* rv, uint32_t r) { return s.ParseUnsignedInteger(rv, r); });
  }

  struct Case64 {
    const char* mText;
    uint32_t mRadix;
    int64_t mValue;
    uint32_t mResult;
  };
  // The negative range reaches one further than the positive one: 9223372036854775808 is accepted
  // only with its minus. -1099511627776 is -2^40, which a 32-bit intermediate value would lose.
  const Case64 kSigned64[] = {
      {"9223372036854775807", 10, std::numeric_limits<int64_t>::max(), kOK},
      {"9223372036854775808", 10, 0, kBad},
      {"-9223372036854775808", 10, std::numeric_limits<int64_t>::min(), kOK},
      {"-1099511627776", 10, -1099511627776LL, kOK},
      {"0x7fffffffffffffff", 16, std::numeric_limits<int64_t>::max(), kOK},
  };
  for (const Case64& c : kSigned64) {
    CheckParse<int64_t>(
        c.mText, c.mRadix, c.mValue, c.mResult,
        [](const auto& s, bqresult* rv, uint32_t r) { return s.ParseInteger64(rv, r); });
  }

  // The largest value, 2^64 - 1, parses with the radix left out; one more gives 0 and an error
  // instead of wrapping.
  bqCString max64("18446744073709551615");
  bqresult rv;
  EXPECT_EQ(max64.ParseUnsignedInteger64(&rv), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(rv, BQ_OK);
  bqCString over64("18446744073709551616");
  EXPECT_EQ(over64.ParseUnsignedInteger64(&rv), 0u);
  EXPECT_EQ(rv, BQ_ERROR_ILLEGAL_VALUE);
}

// Malformed text gives NaN and text beyond the range gives a signed infinity, both with an error
// result, so the value tells the two failures apart.
TEST(StringParse, FloatingPoint) {
  struct Case {
    const char* mText;
    double mValue;  // NaN: expect NaN
    uint32_t mResult;
  };
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Blanks are accepted before the number but not after it. The word "Infinity" is refused,
  // although AppendDoubleText writes it, so an infinity does not survive being formatted and
  // parsed again.
  const Case kCases[] = {
      {" 1.5", 1.5, kOK},      {"1.5x", kNaN, kBad},     {"1e999", kInf, kBad},
      {"-1e999", -kInf, kBad}, {"", kNaN, kBad},         {"-0.25", -0.25, kOK},
      {"1e-2", 0.01, kOK},     {"Infinity", kNaN, kBad}, {"1.5 ", kNaN, kBad},
  };
  for (const Case& c : kCases) {
    bqCString narrow(c.mText);
    bqString wide;
    wide.AssignNarrowText(c.mText);
    bqresult rv = BQ_OK;
    bqresult wideRv = BQ_OK;
    double d = narrow.ParseDouble(&rv);
    double w = wide.ParseDouble(&wideRv);
    EXPECT_EQ(uint32_t(rv), c.mResult) << c.mText;
    EXPECT_EQ(uint32_t(wideRv), c.mResult) << c.mText;
    // NaN is unequal even to itself, so EXPECT_EQ could never pass for these rows.
    if (std::isnan(c.mValue)) {
      EXPECT_TRUE(std::isnan(d) && std::isnan(w)) << c.mText;
    } else {
      // The comparison is exact: 0.01 has no exact double, so parsing "1e-2" must round to the
      // same double as the literal.
      EXPECT_EQ(d, c.mValue) << c.mText;
      EXPECT_EQ(w, c.mValue) << c.mText;
    }
  }

  // Leading blanks: the ASCII ones are skipped at both widths; Unicode spaces, which the 8-bit
  // form cannot skip in their UTF-8 form, are refused at 16 bits as well.
  struct SpaceCase {
    const char16_t* mWide;
    bool mAccepted;
  };
  const SpaceCase kSpaces[] = {
      {u"\t\n\v\f\r 2", true}, {u"\u00A02", false}, {u"\u20032", false},
      {u"\u30002", false},     {u"\uFEFF2", false}, {u" \u00A02", false},
  };
  for (const SpaceCase& c : kSpaces) {
    bqString wide(c.mWide);
    bqCString narrow;
    // Converts to real UTF-8 instead of copying units to bytes: U+00A0 becomes the two bytes C2
    // A0, which is what the 8-bit parser has to refuse.
    AppendUtf16AsUtf8(narrow, wide.get(), wide.Length(), 0);
    bqresult narrowRv, wideRv;
    const double d = narrow.ParseDouble(&narrowRv);
    const double w = wide.ParseDouble(&wideRv);
    EXPECT_EQ(BQ_SUCCEEDED(wideRv), c.mAccepted) << narrow.get();
    // Both widths must report the same code, not merely both fail.
    EXPECT_EQ(narrowRv, wideRv) << narrow.get();
    if (c.mAccepted) {
      EXPECT_EQ(d, 2.0);
      EXPECT_EQ(w, 2.0);
    }
    (void)wide.ParseFloat(&wideRv);
    // The float parser must make the same decision about leading blanks as the double parser.
    EXPECT_EQ(BQ_SUCCEEDED(wideRv), c.mAccepted) << narrow.get();
  }

  // The lenient form reads 2.5 and ignores "px", while the strict form refuses the same string
  // with NaN.
  bqresult rv;
  bqString px(u"2.5px");
  EXPECT_EQ(px.ParseFloatAllowingTrailingJunk(&rv), 2.5f);
  EXPECT_EQ(rv, BQ_OK);
  EXPECT_TRUE(std::isnan(px.ParseFloat(&rv)));
  EXPECT_EQ(rv, BQ_ERROR_ILLEGAL_VALUE);
  // 1e39 fits a double but exceeds the largest float, about 3.4e38, so the range has to be judged
  // for float; as with doubles, overflow gives infinity and an error.
  bqString huge(u"1e39");
  EXPECT_TRUE(std::isinf(huge.ParseFloat(&rv))) << "beyond float range";
  EXPECT_EQ(rv, BQ_ERROR_ILLEGAL_VALUE);
}

// Checks the exact text of each appender, including the integer limits.
TEST(StringFormat, IntegersAndFloatingPoint) {
  struct Case {
    void (*mAppend)(bqACString&);
    const char* mExpected;
  };
  // Doubles keep at most 15 significant digits, so 123456789012345678 becomes
  // 1.23456789012346e+17, and floats keep 6, so a third becomes 0.333333 and 0.1f prints as 0.1.
  // Negative zero loses its sign, and exponents are not padded: 1e-7, not 1e-07.
  const Case kCases[] = {
      {[](bqACString& s) { s.AppendInt32(-5); }, "-5"},
      {[](bqACString& s) { s.AppendInt32(std::numeric_limits<int32_t>::min()); }, "-2147483648"},
      {[](bqACString& s) { s.AppendUint32(4294967295u); }, "4294967295"},
      {[](bqACString& s) { s.AppendInt64(std::numeric_limits<int64_t>::min()); },
       "-9223372036854775808"},
      {[](bqACString& s) { s.AppendUint64(18446744073709551615ull); }, "18446744073709551615"},
      {[](bqACString& s) { s.AppendUint32Hex(0xDEADBEEF); }, "deadbeef"},
      {[](bqACString& s) { s.AppendUint64Hex(0); }, "0"},
      {[](bqACString& s) { s.AppendDoubleText(1.0 / 0.0); }, "Infinity"},
      {[](bqACString& s) { s.AppendDoubleText(-1.0 / 0.0); }, "-Infinity"},
      {[](bqACString& s) { s.AppendDoubleText(std::nan("")); }, "NaN"},
      {[](bqACString& s) { s.AppendDoubleText(-0.0); }, "0"},
      {[](bqACString& s) { s.AppendDoubleText(0.1); }, "0.1"},
      {[](bqACString& s) { s.AppendFloatText(0.1f); }, "0.1"},
      {[](bqACString& s) { s.AppendDoubleText(1e21); }, "1e+21"},
      {[](bqACString& s) { s.AppendDoubleText(123456789012345678.0); }, "1.23456789012346e+17"},
      {[](bqACString& s) { s.AppendFloatText(1.0f / 3.0f); }, "0.333333"},
      {[](bqACString& s) { s.AppendDoubleText(1e-7); }, "1e-7"},
  };
  for (const Case& c : kCases) {
    // The text already present shows that each call appends and does not replace.
    bqCString s("x=");
    c.mAppend(s);
    EXPECT_EQ(Str(s), std::string("x=") + c.mExpected);
  }

  // The 16-bit appenders are chained, so each must continue where the previous one ended.
  bqString w(u"n=");
  w.AppendInt32(-5);
  w.AppendChar(u' ');
  w.AppendDoubleText(2.5);
  EXPECT_EQ(Str(w), u"n=-5 2.5");
}

}  // namespace

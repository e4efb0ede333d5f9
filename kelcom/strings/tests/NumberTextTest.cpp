// The number parsing kernels on bare buffers of both widths, without a string object: only the
// given length is read.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "kelcom/strings/NumberText.h"

namespace {

using halvane::strings::ParseFloatingText;
using halvane::strings::ParseIntegerText;

// Each byte goes through unsigned char, so 0x80 and above widens to the same value instead of
// sign-extending where char is signed. Copying stops at the first NUL.
std::u16string Widen(const char* aText) {
  std::u16string wide;
  for (const char* p = aText; *p; ++p) {
    wide.push_back(char16_t(static_cast<unsigned char>(*p)));
  }
  return wide;
}

TEST(NumberText, IntegersReadOnlyTheGivenLengthAtBothWidths) {
  struct Case {
    const char* mText;
    uint32_t mLength;  // of mText to read
    uint32_t mRadix;
    bool mOk;
    int64_t mValue;
  };
  // The limits are hit exactly: INT64_MAX has 19 digits, INT64_MIN is 20 characters with its sign,
  // and one past INT64_MAX must fail rather than wrap. "  -0x1F" goes through blanks, sign and
  // prefix to -(16 + 15) = -31. The digit 5 is valid octal, so the last row fails because of radix
  // 8 itself.
  const Case kCases[] = {
      {"123456", 3, 10, true, 123},
      {"  -0x1F", 7, 16, true, -31},
      {"12a", 3, 10, false, 0},  // a hex digit beyond the radix
      {"9223372036854775807", 19, 10, true, INT64_MAX},
      {"-9223372036854775808", 20, 10, true, INT64_MIN},
      {"9223372036854775808", 19, 10, false, 0},
      {"7 apples", 8, 10, true, 7},
      {"none", 4, 10, false, 0},
      {"5", 0, 10, false, 0},
      {"5", 1, 8, false, 0},
  };
  for (const Case& c : kCases) {
    bqresult rv8;
    const int64_t narrow = ParseIntegerText<int64_t>(c.mText, c.mLength, &rv8, c.mRadix);
    const std::u16string wide = Widen(c.mText);
    bqresult rv16;
    const int64_t widened = ParseIntegerText<int64_t>(wide.data(), c.mLength, &rv16, c.mRadix);
    EXPECT_EQ(BQ_SUCCEEDED(rv8), c.mOk) << c.mText;
    // The two widths must agree on the exact result code, not just on success or failure.
    EXPECT_EQ(rv8, rv16) << c.mText;
    // Failing rows carry 0 in mValue as a filler; the returned value is not checked for them.
    if (c.mOk) {
      EXPECT_EQ(narrow, c.mValue) << c.mText;
      EXPECT_EQ(widened, c.mValue) << c.mText;
    }
  }
  bqresult rv;
  EXPECT_EQ(ParseIntegerText<uint32_t>("-1", 2, &rv, 10), 0u);
  EXPECT_TRUE(BQ_FAILED(rv)) << "unsigned kinds refuse a sign";
}

TEST(NumberText, FloatsSkipOnlyAsciiBlanksAndHonourTheLength) {
  bqresult rv;
  // Length 4 stops before "e3", so the result is 1.25 and not 1250.
  EXPECT_EQ((ParseFloatingText<char, double>("1.25e3", 4, &rv, false)), 1.25);
  EXPECT_TRUE(BQ_SUCCEEDED(rv));
  EXPECT_EQ((ParseFloatingText<char, float>(" \t1.5", 5, &rv, false)), 1.5f);
  EXPECT_TRUE(BQ_SUCCEEDED(rv));
  (void)ParseFloatingText<char, double>("1.5kg", 5, &rv, false);
  EXPECT_TRUE(BQ_FAILED(rv));
  // The last argument decides about trailing text: with true the "kg" is ignored, with false the
  // same input fails.
  EXPECT_EQ((ParseFloatingText<char, double>("1.5kg", 5, &rv, true)), 1.5);
  EXPECT_TRUE(BQ_SUCCEEDED(rv));

  const std::u16string blanks = u" \n2.5";
  EXPECT_EQ(
      (ParseFloatingText<char16_t, double>(blanks.data(), uint32_t(blanks.size()), &rv, false)),
      2.5);
  EXPECT_TRUE(BQ_SUCCEEDED(rv));
  const std::u16string noBreakSpace = u"\u00A02.5";
  (void)ParseFloatingText<char16_t, double>(noBreakSpace.data(), uint32_t(noBreakSpace.size()), &rv,
                                            false);
  EXPECT_TRUE(BQ_FAILED(rv)) << "a Unicode space is not skipped at either width";
  (void)ParseFloatingText<char, double>("1e999", 5, &rv, false);
  EXPECT_TRUE(BQ_FAILED(rv)) << "infinity is no value";
}

}  // namespace

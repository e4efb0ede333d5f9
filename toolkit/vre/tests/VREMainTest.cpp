// The engine main's reading of numbers from the environment and the command line.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>

#include "toolkit/vre/VREMain.h"

namespace {

TEST(ParseWholeNumber, AcceptsOnlyAWholeNumberInRange) {
  struct Case {
    const char* mText;
    int mBase;
    bool mParsed;
    int64_t mValue;
  };
  const Case kCases[] = {
      {"2", 10, true, 2},
      {"-7", 10, true, -7},
      {"2147483647", 10, true, INT_MAX},
      {"2147483648", 10, false, 0},  // one past the range
      {"-2147483649", 10, false, 0},
      {"99999999999999999999", 10, false, 0},  // beyond 64 bits
      {"", 10, false, 0},
      {" 2", 10, false, 0},
      {"2 ", 10, false, 0},
      {"2x", 10, false, 0},
      {"two", 10, false, 0},
      {"ff", 16, true, 0xFF},
      {"0x1F", 16, true, 0x1F},
      {"FFFFFFFF", 16, true, 0xFFFFFFFF},
      {"100000000", 16, false, 0},  // 33 bits
      {"-1", 16, false, 0},
      {"0", 16, true, 0},
  };
  for (const Case& c : kCases) {
    const bool isHex = c.mBase == 16;
    int64_t value = 12345;
    const bool parsed = halvane::ParseWholeNumber(c.mText, c.mBase, isHex ? 0 : INT_MIN,
                                                  isHex ? UINT32_MAX : INT_MAX, &value);
    EXPECT_EQ(parsed, c.mParsed) << '"' << c.mText << '"';
    EXPECT_EQ(value, c.mParsed ? c.mValue : 12345) << '"' << c.mText << '"';
  }
  int64_t untouched = 5;
  EXPECT_FALSE(halvane::ParseWholeNumber(nullptr, 10, 0, 10, &untouched));
  EXPECT_EQ(untouched, 5);
}

}  // namespace

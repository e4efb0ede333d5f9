#include <gtest/gtest.h>

#include <string>

#include "kelcom/components/VersionComparator.h"

namespace halvane {
namespace {

int Sign(int32_t aValue) { return aValue < 0 ? -1 : aValue > 0 ? 1 : 0; }

// Each row is checked both ways round: the ordering is antisymmetric.
TEST(CompareVersionStrings, OrdersVersionStrings) {
  const std::string kHundredThousandNines(100000, '9');
  struct Row {
    std::string mA;
    std::string mB;
    int mSign;
  };
  const Row kRows[] = {
      // Missing parts and numbers are zero.
      {"1", "1.0.0", 0},
      {"1.0", "1.0.0", 0},
      {"", "0", 0},
      {"1.", "1", 0},
      {"1..2", "1.0.2", 0},
      {"1.0", "1.1", -1},
      {"1.9", "1.10", -1},
      // Strings: a part without one is newer; bytes compare as signed values.
      {"1.0", "1.0pre", 1},
      {"2.0a1", "2.0b1", -1},
      {"1.0a", "1.0b", -1},
      {"1.0a", "1.0ab", -1},
      {"1.0\xe9", "1.0a", -1},
      // Number C and extra D.
      {"1.0a2", "1.0a10", -1},
      {"1.0a1b", "1.0a1c", -1},
      {"1.0a1", "1.0a1b", 1},
      // "+" is the next number with "pre".
      {"1.5+", "1.6pre", 0},
      {"1.5+", "1.6", -1},
      {"+", "1pre", 0},
      // "*" is the largest number.
      {"3.*", "3.99", 1},
      {"1.*", "153.7.0", -1},
      {"153.*", "153.7.0", 1},
      {"153.7.0", "153.7.0", 0},
      // Numbers out of range saturate instead of reading as 0.
      {"99999999999999999999999999.0", "153.0", 1},
      {kHundredThousandNines, "153.0", 1},
      {"99999999999.1", "0.1", 1},
      {"2147483647", "2147483648", 0},
      {"2147483648", "*", 0},
      {"2147483647+", "*", -1},
      {"-99999999999", "-2147483648", 0},
      {"-1", "0", -1},
  };
  for (const Row& row : kRows) {
    EXPECT_EQ(Sign(CompareVersionStrings(row.mA.c_str(), row.mB.c_str())), row.mSign)
        << row.mA.substr(0, 40) << " vs " << row.mB;
    EXPECT_EQ(Sign(CompareVersionStrings(row.mB.c_str(), row.mA.c_str())), -row.mSign)
        << row.mB << " vs " << row.mA.substr(0, 40);
  }
}

TEST(CompareVersionStrings, NullReadsAsTheEmptyVersion) {
  EXPECT_EQ(CompareVersionStrings(nullptr, "0.0"), 0);
  EXPECT_EQ(CompareVersionStrings(nullptr, nullptr), 0);
  EXPECT_LT(CompareVersionStrings(nullptr, "0.1"), 0);
}

}  // namespace
}  // namespace halvane

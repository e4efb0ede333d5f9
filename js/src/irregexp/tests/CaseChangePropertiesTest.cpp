/*
 * Checks add_case_change_property_ranges against known set sizes, case closure and negation. A
 * sink replaces the engine hook that appends to a list, so the ranges arrive in a plain vector; a
 * test calls Add and then reads ranges() through small counting and lookup helpers. Add empties
 * that vector first, so a result that must outlive the next call has to be copied.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <utility>
#include <vector>

#include "js/src/irregexp/CaseChangeProperties.h"

namespace halvane::irregexp {
namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// Collects the ranges handed to the engine's list.
class RecordingSink {
 public:
  // Starts from the current hooks and swaps one of them. The lambda captures nothing, so the
  // vector has to travel through aList, and the zone marker is static to be reachable here.
  RecordingSink() {
    CaseChangeRangeHooks hooks = GetCaseChangeRangeHooks();
    hooks.addRangeToZoneList = [](void* aList, void* aZone, uint32_t aFirst, uint32_t aLast) {
      EXPECT_EQ(aZone, &sZoneMarker);
      static_cast<Ranges*>(aList)->emplace_back(aFirst, aLast);
    };
    mGuard.emplace(CaseChangeRangeSeam(), hooks);
  }
  bool Add(const char* aName, bool aNegate, bool aClose) {
    mRanges.clear();
    return add_case_change_property_ranges(&mRanges, &sZoneMarker, aName, aNegate, aClose);
  }
  const Ranges& ranges() const { return mRanges; }
  static inline int sZoneMarker = 0;

 private:
  Ranges mRanges;
  // Declared after mRanges, so it is destroyed first, while the vector still exists.
  std::optional<AutoSeamOverride<CaseChangeRangeHooks>> mGuard;
};

// Both ends are inclusive: 0x41 to 0x5A counts 0x5A - 0x41 + 1 = 26.
uint64_t CodePoints(const Ranges& aRanges) {
  uint64_t total = 0;
  for (auto [first, last] : aRanges) total += last - first + 1;
  return total;
}

bool Contains(const Ranges& aRanges, uint32_t aCodePoint) {
  for (auto [first, last] : aRanges) {
    if (aCodePoint >= first && aCodePoint <= last) return true;
  }
  return false;
}

// Touching ranges fail too: after {1,3}, {4,6} is refused since 4 is not above 3 + 1, while {5,6}
// passes.
void ExpectAscendingAndApart(const Ranges& aRanges) {
  for (size_t i = 1; i < aRanges.size(); ++i) {
    ASSERT_GT(aRanges[i].first, aRanges[i - 1].second + 1) << i;
  }
}

TEST(CaseChangeProperties, NamesAndTheUnicode15Sets) {
  // The counts below hold for Unicode 15.0, so other ICU headers end the test here.
  ASSERT_STREQ(U_UNICODE_VERSION, "15.0");
  RecordingSink sink;
  // Names are matched whole and by case: cwcf and CWCFX are refused, and a refused name must leave
  // the list empty.
  struct Row {
    const char* name;
    bool served;
    size_t ranges;
    uint64_t codePoints;
  } rows[] = {
      {"CWCF", true, 622, 1506},   {"Changes_When_Casefolded", true, 622, 1506},
      {"CWKCF", true, 839, 10491}, {"Changes_When_NFKC_Casefolded", true, 839, 10491},
      {"cwcf", false, 0, 0},       {"Changes_When_Lowercased", false, 0, 0},
      {"CWCFX", false, 0, 0},      {"", false, 0, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(sink.Add(row.name, false, false), row.served) << row.name;
    EXPECT_EQ(sink.ranges().size(), row.ranges) << row.name;
    EXPECT_EQ(CodePoints(sink.ranges()), row.codePoints) << row.name;
    ExpectAscendingAndApart(sink.ranges());
  }
  // A null name has to be refused before a range is added: the sink's hook is still installed and
  // would report the null zone.
  EXPECT_FALSE(add_case_change_property_ranges(nullptr, nullptr, nullptr, false, false));
}

TEST(CaseChangeProperties, CaseClosureAddsTheOtherCaseButNotTheDottedAndDotlessI) {
  RecordingSink sink;
  ASSERT_TRUE(sink.Add("CWCF", false, false));
  const Ranges plain = sink.ranges();
  ASSERT_TRUE(Contains(plain, 'I'));
  ASSERT_FALSE(Contains(plain, 'i'));
  ASSERT_TRUE(sink.Add("CWCF", false, true));
  const Ranges closed = sink.ranges();
  EXPECT_TRUE(Contains(closed, 'I'));
  EXPECT_TRUE(Contains(closed, 'i'));
  EXPECT_TRUE(Contains(closed, 0x212A));  // KELVIN SIGN joins k and K
  EXPECT_TRUE(Contains(closed, 'k'));
  EXPECT_EQ(Contains(closed, 0x131), Contains(plain, 0x131));
  EXPECT_EQ(Contains(closed, 0x130), Contains(plain, 0x130));
  ExpectAscendingAndApart(closed);
  // Closure only adds.
  for (auto [first, last] : plain) {
    EXPECT_TRUE(Contains(closed, first) && Contains(closed, last));
  }
}

TEST(CaseChangeProperties, ANegatedSetIsTheExactComplement) {
  RecordingSink sink;
  for (bool close : {false, true}) {
    ASSERT_TRUE(sink.Add("CWKCF", false, close));
    const Ranges set = sink.ranges();
    ASSERT_TRUE(sink.Add("CWKCF", true, close));
    const Ranges negated = sink.ranges();
    ExpectAscendingAndApart(negated);
    // 0x110000 is 0x10FFFF + 1, the number of code points. The sum alone would miss an overlap and
    // a gap of equal size, which the walk below catches.
    EXPECT_EQ(CodePoints(set) + CodePoints(negated), 0x110000u);
    // Every code point is in exactly one of the two: the boundaries alternate.
    Ranges all = set;
    all.insert(all.end(), negated.begin(), negated.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.front().first, 0u);
    ASSERT_EQ(all.back().second, 0x10FFFFu);
    for (size_t i = 1; i < all.size(); ++i) {
      ASSERT_EQ(all[i].first, all[i - 1].second + 1) << i;
    }
  }
}

}  // namespace
}  // namespace halvane::irregexp

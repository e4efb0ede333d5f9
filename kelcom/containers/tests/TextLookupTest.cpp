#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "kelcom/containers/TextLookup.h"

namespace {

// Keys "" → 3, "a" → 1, "ab" → 2 and "b" → 2 ("b" shares the node after "a"'s "b").
const uint8_t kSmallGraph[] = {
    0x03, 0x01, 0x84,  // root: children at 3, 4 and 8 (last)
    0x83,              // value 3: the empty key
    0xE1,              // label "a"
    0x02, 0x81,        // node after "a": children at 7 and 8 (last)
    0x81,              // value 1
    0xE2,              // label "b"
    0x81,              // node after "b": one child at 10
    0x82,              // value 2
};
// "xyz" → 4 through a three-byte label.
const uint8_t kLabelGraph[] = {0x81, 'x', 'y', 'z' | 0x80, 0x81, 0x84};
// A root offset of three bytes, and of two, each pointing at value 7.
const uint8_t kWideOffsetGraph[] = {0xE0, 0x00, 0x03, 0x87};
const uint8_t kTwoByteOffsetGraph[] = {0xC0, 0x02, 0x87};

TEST(PackedWordGraph, Lookup) {
  const PackedWordGraph small{sizeof(kSmallGraph), kSmallGraph};
  const PackedWordGraph label{sizeof(kLabelGraph), kLabelGraph};
  struct Case {
    const PackedWordGraph* mGraph;
    const char* mKey;
    int mValue;
  } const cases[] = {
      {&small, "", 3},    {&small, "a", 1},    {&small, "ab", 2},  {&small, "b", 2},
      {&small, "c", -1},  {&small, "abc", -1}, {&small, "ba", -1}, {&label, "xyz", 4},
      {&label, "xy", -1}, {&label, "xq", -1},  {&label, "", -1},   {&label, "xyzz", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.mGraph->Lookup(c.mKey, strlen(c.mKey)), c.mValue) << c.mKey;
  }
  EXPECT_EQ((PackedWordGraph{sizeof(kWideOffsetGraph), kWideOffsetGraph}.Lookup("", 0)), 7);
  EXPECT_EQ((PackedWordGraph{sizeof(kTwoByteOffsetGraph), kTwoByteOffsetGraph}.Lookup("", 0)), 7);
  EXPECT_EQ((PackedWordGraph{0, nullptr}.Lookup("", 0)), -1);
}

TEST(PackedWordGraph, TruncatedGraphsStayInBounds) {
  // Each prefix of a valid graph is looked up with the sanitizer watching every read.
  for (size_t length = 1; length < sizeof(kSmallGraph); ++length) {
    std::vector<uint8_t> copy(kSmallGraph, kSmallGraph + length);
    const PackedWordGraph graph{copy.size(), copy.data()};
    for (const char* key : {"", "a", "ab", "b", "zz"}) {
      const int value = graph.Lookup(key, strlen(key));
      EXPECT_GE(value, -1);
    }
  }
  const uint8_t offsetPastEnd[] = {0x3F};
  EXPECT_EQ((PackedWordGraph{1, offsetPastEnd}.Lookup("a", 1)), -1);
}

std::vector<std::string> Split(const char* aText, const char* aDelimiters) {
  std::string buffer(aText);
  char* next = buffer.data();
  std::vector<std::string> tokens;
  while (char* token = SplitAtDelimiters(next, aDelimiters, &next)) {
    tokens.push_back(token);
  }
  EXPECT_EQ(*next, '\0');
  return tokens;
}

TEST(SplitAtDelimiters, Cases) {
  EXPECT_EQ(Split(",,a,b", ","), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Split(",,,", ","), std::vector<std::string>{});
  EXPECT_EQ(Split("", ","), std::vector<std::string>{});
  EXPECT_EQ(Split("one two\tthree ", " \t"), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(Split("a\xff"
                  "b",
                  "\xff"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Split("abc", ""), (std::vector<std::string>{"abc"}));
}

TEST(CompareWideNullable, Cases) {
  struct Case {
    const char16_t* mFirst;
    const char16_t* mSecond;
    int mResult;
  } const cases[] = {
      {nullptr, nullptr, 0}, {u"a", nullptr, -1}, {nullptr, u"a", 1},   {u"abc", u"abc", 0},
      {u"ab", u"abc", -1},   {u"abd", u"abc", 1}, {u"\xFFFF", u"a", 1}, {u"", u"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareWideNullable(c.mFirst, c.mSecond), c.mResult);
  }
}

}  // namespace

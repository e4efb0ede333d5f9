// The C-string helpers and the held-interface query functors.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "kelcom/lifecycle/CStringUtils.h"
#include "kelcom/lifecycle/QueryHeldInterface.h"

using namespace halvane;

namespace {

// The result points at the first character outside the set. An empty set skips nothing, and text
// made up of delimiters ends at the terminator, not beyond it.
TEST(CStringFunctions, SkipDelimiters) {
  const char* text = ",;,abc";
  EXPECT_EQ(SkipDelimiters(",;", text), text + 3);
  EXPECT_EQ(SkipDelimiters("", text), text);
  const char* all = ",,,";
  EXPECT_EQ(SkipDelimiters(",", all), all + 3);
}

TEST(CStringFunctions, NextTokenWalksAndTerminates) {
  // A writable array, because the token is terminated in place. Here "a" sits at index 2, the
  // comma at index 3 ends it, and the cursor moves to index 4.
  char text[] = ",,a,b";
  char* cursor = text;
  char* token = NextToken(",", &cursor);
  ASSERT_NE(token, nullptr);
  EXPECT_STREQ(token, "a");
  EXPECT_EQ(cursor, text + 4);
  token = NextToken(",", &cursor);
  ASSERT_NE(token, nullptr);
  EXPECT_STREQ(token, "b");
  // Taking the last token sets the cursor to null, and a further call with that null cursor
  // returns null.
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(NextToken(",", &cursor), nullptr);

  char trailing[] = "a,,";
  cursor = trailing;
  EXPECT_STREQ(NextToken(",", &cursor), "a");
  // Only delimiters remain, so there is no token although the cursor was not null. A loop must
  // therefore test the returned token.
  EXPECT_EQ(NextToken(",", &cursor), nullptr);
  EXPECT_EQ(cursor, trailing + 3);  // left on the terminator

  // With no delimiters the whole text is one token.
  char whole[] = "a b";
  cursor = whole;
  EXPECT_STREQ(NextToken("", &cursor), "a b");
  EXPECT_EQ(cursor, nullptr);
  char empty[] = "";
  cursor = empty;
  EXPECT_EQ(NextToken("", &cursor), nullptr);
  EXPECT_EQ(cursor, empty);
  EXPECT_EQ(NextToken(",", nullptr), nullptr);
}

TEST(CStringFunctions, CompareWide) {
  struct Row {
    const char16_t* first;
    const char16_t* second;
    size_t count;  // 0: the unbounded form
    // The sign is not symmetric in size: a shorter first string gives minus the second's next unit
    // ('c', so -99), a shorter second gives plain 1. Units compare as unsigned, so 0xffff ranks
    // above 'a'.
    int32_t expected;
  } rows[] = {
      {u"ab", u"abc", 0, -int32_t(u'c')},
      {u"abc", u"ab", 0, 1},
      {u"abc", u"abc", 0, 0},
      {u"\xffff", u"a", 0, 0xffff - 'a'},
      {u"abX", u"abY", 2, 0},
      {u"abX", u"abY", 3, 'X' - 'Y'},
      {u"abc", u"ab", 5, 1},
  };
  for (const Row& row : rows) {
    const int32_t got = row.count ? CompareWideN(row.first, row.second, row.count)
                                  : CompareWide(row.first, row.second);
    EXPECT_EQ(got, row.expected);
  }
}

TEST(CStringFunctions, HeapCopies) {
  // The count excludes the terminator, which is added. The copies come from the heap and the
  // caller frees them, including the one made from an empty string.
  char* narrow = CopyNarrowN("abcdef", 3);
  EXPECT_STREQ(narrow, "abc");
  free(narrow);
  narrow = CopyNarrow("");
  EXPECT_STREQ(narrow, "");
  free(narrow);
  char16_t* wide = CopyWideN(u"abcdef", 2);
  EXPECT_EQ(std::u16string(wide), u"ab");
  free(wide);
  wide = CopyWide(u"xyz");
  EXPECT_EQ(std::u16string(wide), u"xyz");
  free(wide);
}

TEST(CStringFunctions, RandomAlphanumericStrings) {
  for (size_t length : {size_t(0), size_t(1), size_t(8), size_t(200)}) {
    // Two spare characters: one for the terminator at index length, and one guard that must still
    // be '#' afterwards.
    std::string buffer(length + 2, '#');
    MakeRandomAlphanumericString(buffer.data(), length);
    EXPECT_EQ(buffer[length], '\0');
    EXPECT_EQ(buffer[length + 1], '#');
    for (size_t i = 0; i < length; ++i) {
      const char c = buffer[i];
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << int(c);
    }
  }
  char a[33];
  char b[33];
  MakeRandomAlphanumericString(a, 32);
  MakeRandomAlphanumericString(b, 32);
  EXPECT_STRNE(a, b);  // the generator advances; it is not re-seeded per call
}

TEST(QueryHeldInterface, ForwardsOrRefuses) {
  // A marker that is never dereferenced; finding it unchanged proves that a refused query leaves
  // the out pointer alone.
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(QueryHeldInterface(nullptr)(bqISupports::kIID, &out), BQ_ERROR_ILLEGAL_VALUE);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
  // Starts as success, so the final check proves that the error was stored here as well as
  // returned.
  bqresult slot = BQ_OK;
  EXPECT_EQ(QueryHeldInterfaceWithError(nullptr, &slot)(bqISupports::kIID, &out),
            BQ_ERROR_ILLEGAL_VALUE);
  EXPECT_EQ(slot, BQ_ERROR_ILLEGAL_VALUE);
}

}  // namespace

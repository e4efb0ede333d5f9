// Comparison and search.
#include <gtest/gtest.h>

#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/strings/tests/StringTestSupport.h"

namespace {

// Every row or check below that expects a miss compares with this all-ones value, so it can never
// be mistaken for an offset into these short texts.
constexpr uint32_t kNotFound = 0xFFFFFFFF;

TEST(StringCompare, ComparatorsAndCompareWith) {
  bqCString ab("ab");
  bqCString abc("abc");
  // The shared prefix "ab" is equal, so the lengths decide: the shorter string sorts first and the
  // result is -1, or 1 with the operands swapped.
  EXPECT_EQ(CompareWith<char>(ab, abc, &DefaultCharComparator), -1);
  EXPECT_EQ(CompareWith<char>(abc, ab, &DefaultCharComparator), 1);
  EXPECT_EQ(CompareWith<char>(abc, abc, &DefaultCharComparator), 0);
  // The wide comparator returns the difference of the units, 0x61 - 0x63 = -2, while the narrow
  // one gives -1 for the same pair. Only the sign is common to both.
  EXPECT_EQ(DefaultWideCharComparator(u"a", u"c", 1, 1), -2);
  EXPECT_EQ(DefaultCharComparator("a", "c", 1, 1), -1);

  struct Case {
    const char* mLeft;
    const char* mRight;
    int mExpected;
  };
  // Both sides are folded to lower case before comparing. "Z" against "a" is therefore 'z' - 'a' =
  // 25, a raw difference, while "[" (0x5B) against "a" (0x61) gives -1 and not -6. Folding to
  // upper case would put "[" after "A" and turn that sign round.
  const Case kCaseInsensitive[] = {
      {"Hello", "hELLO", 0}, {"abc", "ABD", -1}, {"abd", "ABC", 1},
      {"a", "ab", -1},       {"[", "a", -1},     {"Z", "a", 25},
  };
  for (const Case& c : kCaseInsensitive) {
    int result = ASCIICaseInsensitiveComparator(c.mLeft, c.mRight, uint32_t(strlen(c.mLeft)),
                                                uint32_t(strlen(c.mRight)));
    EXPECT_EQ(result, c.mExpected) << c.mLeft << " vs " << c.mRight;
  }
}

TEST(StringCompare, EqualityForms) {
  bqCString s("Content-Type");
  bqDependentCString prefix("Content");
  bqDependentCString suffix("-Type");
  EXPECT_TRUE(s.StartsWithString(prefix));
  EXPECT_TRUE(s.EndsWithString(suffix));
  // A prefix longer than the string itself is a plain false, with no read past the end.
  EXPECT_FALSE(prefix.StartsWithString(s));
  bqDependentCString lower("content-type");
  EXPECT_TRUE(s.EqualsStringWith(lower, &ASCIICaseInsensitiveComparator));
  EXPECT_TRUE(
      s.StartsWithStringWith(bqDependentCString("CONTENT"), &ASCIICaseInsensitiveComparator));
  // Only the string is folded here; the literal has to be lower case already. The next line drops
  // one character from the literal, which shows that a matching prefix is not enough.
  EXPECT_TRUE(s.EqualsLowercaseLiteralZ("content-type"));
  EXPECT_FALSE(s.EqualsLowercaseLiteralZ("content-typ"));
  EXPECT_TRUE(s.EqualsFoldingASCIICase("CONTENT-type", 12));
  EXPECT_TRUE(s.EqualsCStr("Content-Type"));
  // A null pointer compares like an empty string: unequal to any text, equal to an empty string.
  EXPECT_FALSE(s.EqualsCStr(nullptr));
  EXPECT_TRUE(bqCString().EqualsCStr(nullptr));

  bqCString ab("ab");
  // The lengths differ by one in each direction, so a compare that stopped at the end of either
  // side would wrongly succeed.
  EXPECT_FALSE(ab.EqualsCharsZ("abc"));
  EXPECT_FALSE(bqCString("abcd").EqualsCharsZ("abc"));
  EXPECT_TRUE(bqCString("abc").EqualsCharsZ("abc"));

  bqString w(u"Mixed");
  EXPECT_TRUE(w.EqualsCharsZ("Mixed"));
  EXPECT_TRUE(w.EqualsLowercaseLiteralN("mixed", 5));
  EXPECT_TRUE(w.EqualsFoldingASCIICase("mIXED", 5));
  EXPECT_TRUE(w.EqualsWideCStr(u"Mixed"));

  EXPECT_EQ(s.First(), 'C');
  EXPECT_EQ(s.Last(), 'e');
  // EXPECT_DEATH takes a regular expression, hence the escaped parentheses and bars around the
  // literal assertion text.
  EXPECT_DEATH(bqCString().First(),
               "HLV_RELEASE_ASSERT\\(this->mLength > 0\\) \\(\\|First\\(\\)\\| called on an "
               "empty string\\)");
  EXPECT_DEATH(bqString().Last(), "\\|Last\\(\\)\\| called on an empty string");
}

TEST(StringSearch, IndexSearches) {
  bqCString banana("banana");
  struct Case {
    const char* mName;
    uint32_t mResult;
    uint32_t mExpected;
  };
  bqDependentCString ana("ana");
  bqDependentCString none("xyz");
  bqDependentCString emptyPat("");
  // Positions in "banana" are b0 a1 n2 a3 n4 a5. The optional offset is where a forward search
  // starts and the last index a backward search looks at, so LastIndexOfChar('a', 2) gives 1. An
  // empty pattern matches at the offset itself, 4, or at the length, 6, from the back. The
  // lowercase literal search differs: an empty literal matches at 2 but not at 6, the end. In
  // "xxBaNaNa" the folded "nana" starts at index 4.
  const Case kCases[] = {
      {"IndexOfChar", banana.IndexOfChar('a'), 1},
      {"IndexOfChar from 2", banana.IndexOfChar('a', 2), 3},
      {"IndexOfChar offset = length", banana.IndexOfChar('a', 6), kNotFound},
      {"IndexOfChar missing", banana.IndexOfChar('z'), kNotFound},
      {"LastIndexOfChar all", banana.LastIndexOfChar('a'), 5},
      {"LastIndexOfChar to 2", banana.LastIndexOfChar('a', 2), 1},
      {"LastIndexOfChar first", banana.LastIndexOfChar('b', 0), 0},
      {"LastIndexOfChar empty", bqCString().LastIndexOfChar('a'), kNotFound},
      {"Count", banana.CountOccurrencesOfChar('a'), 3},
      {"IndexOfString", banana.IndexOfString(ana), 1},
      {"IndexOfString from 2", banana.IndexOfString(ana, 2), 3},
      {"IndexOfString too far", banana.IndexOfString(ana, 4), kNotFound},
      {"IndexOfString empty pattern", banana.IndexOfString(emptyPat, 4), 4},
      {"IndexOfString missing", banana.IndexOfString(none), kNotFound},
      {"LastIndexOfString", banana.LastIndexOfString(ana), 3},
      {"LastIndexOfString empty", banana.LastIndexOfString(emptyPat), 6},
      {"LastIndexOfString longer", ana.LastIndexOfString(banana), kNotFound},
      {"InSet", banana.IndexOfCharInSet("xn", 2), 2},
      {"InSet offset", banana.IndexOfCharInSet("xn", 2, 3), 4},
      {"InSet empty set", banana.IndexOfCharInSet("", 0), kNotFound},
      {"LastInSet", banana.LastIndexOfCharInSet("bn", 2, 4), 4},
      {"LastInSet to 1", banana.LastIndexOfCharInSet("bn", 2, 1), 0},
      {"Lowercase literal", bqCString("xxBaNaNa").FindLowercaseLiteralIgnoringCase("nana", 4), 4},
      {"Lowercase literal empty at end", banana.FindLowercaseLiteralIgnoringCase("", 0, 6),
       kNotFound},
      {"Lowercase literal empty", banana.FindLowercaseLiteralIgnoringCase("", 0, 2), 2},
      {"Lowercase literal beyond", banana.FindLowercaseLiteralIgnoringCase("a", 1, 7), kNotFound},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.mResult, c.mExpected) << c.mName;
  }

  bqString wide(u"a\u3000bx");
  const char16_t kSet[] = {0x3000, u'x'};
  EXPECT_EQ(wide.IndexOfCharInSet(kSet, 2), 1u);
  EXPECT_EQ(wide.IndexOfCharInSet(kSet, 2, 2), 3u);
  EXPECT_EQ(wide.LastIndexOfCharInSet(kSet, 2), 3u);
  // U+01FF has the low byte 0xFF, which is in the set. A lookup that cut units down to a byte
  // would return 0 here instead of 1.
  const char16_t kLatinSet[] = {u'b', 0xFF};
  EXPECT_EQ(bqString(u"\u01FFb").IndexOfCharInSet(kLatinSet, 2), 1u)
      << "units above 0xFF never match a Latin-1 set";
}

TEST(StringSearch, RangesWithIterators) {
  bqCString text("one Two three two");
  bqDependentCString two("two");

  // The search takes both iterators by reference and narrows them to the match, so they are set
  // afresh before the next search over the whole text.
  auto start = BeginReadingIterator<char>(text);
  auto end = EndReadingIterator<char>(text);
  ASSERT_TRUE(FindInRangeWith<char>(two, start, end, &DefaultCharComparator));
  // The exact comparator passes over "Two" at 4 and finds "two" at 14 to 17; the case-blind search
  // below stops at 4.
  EXPECT_EQ(start.get() - text.Data(), 14);
  EXPECT_EQ(end.get() - text.Data(), 17);

  start = BeginReadingIterator<char>(text);
  end = EndReadingIterator<char>(text);
  ASSERT_TRUE(FindInRangeIgnoringCase(two, start, end));
  EXPECT_EQ(start.get() - text.Data(), 4);

  start = BeginReadingIterator<char>(text);
  end = EndReadingIterator<char>(text);
  // The backward search reports the last "t", at 14, and not the one that begins "three" at 8.
  ASSERT_TRUE(RFindInRangeWith<char>(bqDependentCString("t"), start, end, &DefaultCharComparator));
  EXPECT_EQ(start.get() - text.Data(), 14);

  start = BeginReadingIterator<char>(text);
  end = EndReadingIterator<char>(text);
  EXPECT_FALSE(
      FindInRangeWith<char>(bqDependentCString("four"), start, end, &DefaultCharComparator));
  // A miss leaves an empty range, so a caller can test start against end as well as the result.
  EXPECT_EQ(start.get(), end.get());

  // A match must lie wholly inside the range.
  start = BeginReadingIterator<char>(text);
  end = start;
  // The range now ends at 15 and holds only the "t" of the match at 14, which needs to reach 17.
  end.mPosition += 15;
  EXPECT_FALSE(FindInRangeWith<char>(two, start, end, &DefaultCharComparator));

  start = BeginReadingIterator<char>(text);
  end = EndReadingIterator<char>(text);
  ASSERT_TRUE(FindCharInRange('T', start, end));
  EXPECT_EQ(start.get() - text.Data(), 4);
  // This search goes on from the hit at 4, as start was not reset.
  EXPECT_FALSE(FindCharInRange('Q', start, end));
  EXPECT_EQ(start.get(), end.get());
}

TEST(StringCompare, UTF8WithUTF16) {
  struct Case {
    const char* mName;
    std::string mUTF8;
    std::u16string mUTF16;
    int mExpected;
    bool mErr;
  };
  // U+FF61 against U+1F600 shows the ordering rule: by code point 0xFF61 is smaller, giving -1,
  // but by unit 0xFF61 would sort after the surrogate 0xD83D. Malformed input on either side
  // compares as U+FFFD and sets the error flag, so a result of 0 can come with an error.
  const Case kCases[] = {
      {"astral", "\xF0\x9F\x98\x80", u"\xD83D\xDE00", 0, false},
      {"invalid byte is U+FFFD", "\xFF", u"\uFFFD", 0, true},
      {"lone surrogate is U+FFFD", "\xEF\xBF\xBD", std::u16string(1, char16_t(0xD800)), 0, true},
      {"shorter UTF-8", "ab", u"abc", -1, false},
      {"longer UTF-8", "abc", u"ab", 1, false},
      {"code point order, not unit order", "\xEF\xBD\xA1", u"\xD83D\xDE00", -1, false},
      {"both empty", "", u"", 0, false},
      {"truncated sequence", "\xE2\x82", u"\uFFFD", 0, true},
  };
  for (const Case& c : kCases) {
    bqCString a(c.mUTF8.data(), c.mUTF8.size());
    bqString b(c.mUTF16.data(), c.mUTF16.size());
    // Starts false for each row, so an error seen in an earlier row cannot carry over.
    bool err = false;
    EXPECT_EQ(CompareUTF8WithUTF16(a, b, &err), c.mExpected) << c.mName;
    EXPECT_EQ(err, c.mErr) << c.mName;
  }
}

}  // namespace

/*
 * Checks the segmenters in two ways: against the Unicode break test files, and against small
 * hand-written texts with known answers. For the files, ReadBreakTest turns rows into texts with
 * expected boundaries, and the conformance tests compare these with ComputeBreakPositions or with
 * an iterator's output, passing over the line and word rows listed as ICU differences. The other
 * tests cover the break options, the result cache, iterator movement, word bounds and the
 * character tests. The cache and the underscore preference are process-wide state, so the tests
 * that change them put them in a known state first and clean up at the end.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "intl/lwbrk/Segmentation.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/StaticPrefList.h"

namespace halvane::intl {
namespace {

// One row of a Unicode break test file: the text and whether a boundary precedes each unit
// (plus one entry for the end).
struct BreakCase {
  // Counted from 1 over the whole file, comment lines included, because the sets of skipped ICU
  // rows are keyed by it.
  int line;
  std::u16string text;
  std::vector<bool> breakBefore;
};

// Marks and code points alternate in a row, so a mark is pushed before the unit it precedes and
// the last mark becomes the end entry. For example, "÷ 1F44D ÷" gives the units D83D DC4D and the
// list true, false, true. A file that can't be opened gives an empty list, which the callers catch
// by asserting a minimum row count.
std::vector<BreakCase> ReadBreakTest(const char* aName) {
  std::vector<BreakCase> cases;
  std::ifstream file(std::string(VORNIX_UNICODE_DATA_DIR "/auxiliary/") + aName);
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    // The trailing comment must go before tokenizing, since its words would reach stoul, which
    // throws on text that is not a number. Without a '#', find gives npos and the whole line
    // stays.
    line = line.substr(0, line.find('#'));
    std::stringstream tokens(line);
    BreakCase row{number, {}, {}};
    for (std::string token; tokens >> token;) {
      if (token == "\xC3\xB7") {  // ÷
        row.breakBefore.push_back(true);
      } else if (token == "\xC3\x97") {  // ×
        row.breakBefore.push_back(false);
      } else {
        uint32_t ch = std::stoul(token, nullptr, 16);
        if (ch > 0xFFFF) {
          // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset in the same step. For
          // 0x1F44D the shift gives 0x7D, so the high half is 0xD83D, and the low ten bits 0x04D
          // give 0xDC4D.
          row.text.push_back(char16_t(0xD7C0 + (ch >> 10)));
          row.text.push_back(char16_t(0xDC00 | (ch & 0x3FF)));
          row.breakBefore.push_back(false);  // never between the halves of a pair
        } else {
          row.text.push_back(char16_t(ch));
        }
      }
    }
    // Blank and comment-only lines leave no text and are dropped, though they have still advanced
    // the line number.
    if (!row.text.empty()) {
      cases.push_back(std::move(row));
    }
  }
  return cases;
}

// The boundaries of an iterator as a break-before list like the file's.
template <class Iterator>
std::vector<bool> IteratorBoundaries(const std::u16string& aText) {
  // One entry more than the text has units, so that the final boundary, at the text's length, has
  // a slot. Entry 0 is set by hand because the iterators never report position 0.
  std::vector<bool> out(aText.size() + 1, false);
  out[0] = true;
  Iterator it(std::span<const char16_t>(aText.data(), aText.size()));
  while (std::optional<uint32_t> pos = it.Next()) {
    out[*pos] = true;
  }
  return out;
}

// Rows of the 15.0 files where ICU 72's own rules differ from the files' reference algorithm.
// Line: ICU applies the full number expression of UAX #14's LB25 (a hyphen, comma or full stop
// before a digit or letter stays attached), where the file uses the simplified pair table.
const std::set<int> kIcuLineRows = {2265, 2267, 2421, 2423, 2425, 2427, 2429, 2431,
                                    2873, 2875, 7477, 7576, 7577, 7578, 7579, 7580,
                                    7581, 7583, 7584, 7585, 7586, 7587};
// Word: ICU's root rules do not count U+003A COLON as MidLetter.
const std::set<int> kIcuWordRows = {1253, 1254, 1267, 1268, 1283, 1284, 1285, 1286,
                                    1287, 1288, 1289, 1290, 1291, 1292, 1712};

// Conformance: every row of the 15.0 line, word and grapheme test files.
TEST(LineBreakTest, AgreesWithUnicodeLineBreakTest) {
  std::vector<BreakCase> cases = ReadBreakTest("LineBreakTest.txt");
  // Without this, a missing data file would leave the loop with nothing to compare and the test
  // would pass.
  ASSERT_GT(cases.size(), 7000u) << "unicode-data is not installed";
  for (const BreakCase& row : cases) {
    if (kIcuLineRows.count(row.line)) {
      continue;
    }
    std::vector<uint8_t> breaks(row.text.size());
    ComputeBreakPositions(row.text.data(), uint32_t(row.text.size()), WordBreakRule::Normal,
                          LineBreakRule::Auto, false, breaks.data());
    // Unit 0 is left out because the array marks it 1 for a non-empty text, while the line file
    // forbids a break at the start of text. The row's end entry has no byte in the array to
    // compare with.
    for (size_t i = 1; i < row.text.size(); ++i) {
      if (bool(breaks[i]) != row.breakBefore[i]) {
        ADD_FAILURE() << "LineBreakTest.txt:" << row.line << " at " << i;
        // One report per row is enough; a single difference often shifts several positions.
        break;
      }
    }
  }
}

TEST(WordBreakTest, AgreesWithUnicodeWordBreakTest) {
  std::vector<BreakCase> cases = ReadBreakTest("WordBreakTest.txt");
  ASSERT_GT(cases.size(), 1000u) << "unicode-data is not installed";
  for (const BreakCase& row : cases) {
    if (kIcuWordRows.count(row.line)) {
      continue;
    }
    // Compares the whole list, so the start and end entries are checked too, unlike in the line
    // test.
    EXPECT_EQ(IteratorBoundaries<WordSegmentIterator>(row.text), row.breakBefore)
        << "WordBreakTest.txt:" << row.line;
  }
}

TEST(SegmentTest, GraphemeClustersAgreeWithUnicodeGraphemeBreakTest) {
  std::vector<BreakCase> cases = ReadBreakTest("GraphemeBreakTest.txt");
  ASSERT_GT(cases.size(), 500u) << "unicode-data is not installed";
  for (const BreakCase& row : cases) {
    EXPECT_EQ(IteratorBoundaries<GraphemeSegmentIterator>(row.text), row.breakBefore)
        << "GraphemeBreakTest.txt:" << row.line;
  }
}

std::string Breaks(std::u16string_view aText, WordBreakRule aWord, LineBreakRule aLine,
                   bool aCJ = false) {
  // Filled with 9 so that a byte the function fails to write shows up as '9' in the string and
  // can't pass for a 0 or 1.
  std::vector<uint8_t> breaks(aText.size(), 9);
  ComputeBreakPositions(aText.data(), uint32_t(aText.size()), aWord, aLine, aCJ, breaks.data());
  std::string out;
  for (uint8_t b : breaks) out.push_back(char('0' + b));
  return out;
}

TEST(LineBreakTest, WordBreakAndLineBreakOptions) {
  struct Row {
    const char* name;
    std::u16string_view text;
    WordBreakRule word;
    LineBreakRule line;
    const char* breaks;
  } rows[] = {
      {"one unit", u"a", WordBreakRule::Normal, LineBreakRule::Auto, "1"},
      {"spaces", u"ab cd", WordBreakRule::Normal, LineBreakRule::Auto, "10010"},
      {"break-all splits letters", u"ab cd", WordBreakRule::BreakAll, LineBreakRule::Auto, "11011"},
      {"break-all keeps a combining mark", u"ae\u0301b", WordBreakRule::BreakAll,
       LineBreakRule::Normal, "1101"},
      {"keep-all keeps CJK together", u"\u4E00\u4E8C \u4E09", WordBreakRule::KeepAll,
       LineBreakRule::Auto, "1001"},
      {"normal splits CJK", u"\u4E00\u4E8C \u4E09", WordBreakRule::Normal, LineBreakRule::Auto,
       "1101"},
      {"keep-all Korean", u"\uD55C\uAD6D\uC5B4 \uB2E8", WordBreakRule::KeepAll,
       LineBreakRule::Normal, "10001"},
      {"anywhere splits clusters", u"ab-e\u0301", WordBreakRule::Normal, LineBreakRule::Anywhere,
       "11110"},
      {"rule values above the enumerations read as normal", u"ab cd", WordBreakRule(7),
       LineBreakRule(9), "10010"},
      {"strict keeps small kana with the previous", u"\u3042\u3041", WordBreakRule::Normal,
       LineBreakRule::Strict, "10"},
      {"loose breaks before small kana", u"\u3042\u3041", WordBreakRule::Normal,
       LineBreakRule::Loose, "11"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Breaks(row.text, row.word, row.line), row.breaks) << row.name;
  }
  // The space after \xE9 also ends the hex escape, which would otherwise take in any hex digits
  // that followed. The length passed is 7, leaving out the terminator.
  char latin1[] = "caf\xE9 ok";
  uint8_t breaks[7];
  ComputeBreakPositions8(latin1, 7, WordBreakRule::Normal, LineBreakRule::Auto, false, breaks);
  // The explicit length is needed because the expected bytes include zeros; built from the pointer
  // alone, the string would end after its first byte. The 1 at index 5 is the break before "ok".
  EXPECT_EQ(std::string(breaks, breaks + 7), std::string("\1\0\0\0\0\1\0", 7));
}

// A Thai text (the scripts whose breaking needs dictionaries) is cached; Latin text is not.
TEST(LineBreakTest, ResultCache) {
  // Starts without a block, so that entries left by earlier tests in the same process don't upset
  // the counts below.
  FreeLineBreakCache();
  std::u16string thai =
      u"\u0E20\u0E32\u0E29\u0E32\u0E44\u0E17\u0E22\u0E07\u0E48\u0E32\u0E22"
      u"\u0E21\u0E32\u0E01\u0E04\u0E23\u0E31\u0E1A\u0E1C\u0E21";
  ASSERT_EQ(thai.size(), 20u);
  std::string first = Breaks(thai, WordBreakRule::Normal, LineBreakRule::Auto);
  EXPECT_TRUE(LineBreakCacheAllocated());
  EXPECT_EQ(LineBreakCacheEntryCount(), 1u);
  EXPECT_EQ(Breaks(thai, WordBreakRule::Normal, LineBreakRule::Auto), first);
  EXPECT_EQ(LineBreakCacheEntryCount(), 1u) << "a hit stores nothing new";
  (void)Breaks(thai, WordBreakRule::Normal, LineBreakRule::Loose);
  EXPECT_EQ(LineBreakCacheEntryCount(), 2u) << "other options are another key";

  // Thai only at positions not divisible by eight: never sampled, never cached.
  std::u16string latin = u"abcdefgh";
  // In eight units only index 0 is a multiple of eight, and it holds 'a', so the Thai letter at
  // index 3 goes unnoticed.
  latin[3] = 0x0E20;
  (void)Breaks(latin, WordBreakRule::Normal, LineBreakRule::Auto);
  EXPECT_EQ(LineBreakCacheEntryCount(), 2u);

  // The observer's destructor is private, so it can't live on the stack; it is made with new and
  // released through its reference count.
  RefPtr<LineBreakCacheObserver> observer = new LineBreakCacheObserver();
  EXPECT_EQ(observer->Observe(nullptr, "memory-pressure", nullptr), BQ_OK);
  EXPECT_TRUE(LineBreakCacheAllocated());
  EXPECT_EQ(LineBreakCacheEntryCount(), 0u);
  EXPECT_EQ(Breaks(thai, WordBreakRule::Normal, LineBreakRule::Auto), first) << "recomputed";
  EXPECT_EQ(LineBreakCacheEntryCount(), 1u);
  FreeLineBreakCache();
  EXPECT_FALSE(LineBreakCacheAllocated());
  EXPECT_EQ(Breaks(thai, WordBreakRule::Normal, LineBreakRule::Auto), first);
  FreeLineBreakCache();
}

TEST(SegmentTest, IteratorsSeekForwardOnly) {
  std::u16string text = u"one two three";
  WordSegmentIterator words(text);
  // The word boundaries of this text are 3, 4, 7, 8 and 13. Seek(4) goes past 4 to 7, and Seek(2)
  // then moves on from 7 to 8 instead of going back.
  EXPECT_EQ(words.Seek(4), std::optional<uint32_t>(7)) << "a boundary at the target is passed";
  EXPECT_EQ(words.Seek(2), std::optional<uint32_t>(8)) << "an earlier target gives the next";
  EXPECT_EQ(words.Next(), std::optional<uint32_t>(13));
  EXPECT_EQ(words.Next(), std::nullopt);
  // The iterator keeps only a span, so the new text is a named string that outlives its use.
  std::u16string other = u"x y";
  words.Reset(other);
  EXPECT_EQ(words.Next(), std::optional<uint32_t>(1));

  LineSegmentIterator lines(text, WordBreakRule::BreakAll, LineBreakRule::Anywhere, true);
  EXPECT_EQ(lines.Next(), std::optional<uint32_t>(4)) << "options do not change the iterator";

  std::u16string accented = u"e\u0301";
  ReverseGraphemeIterator back(accented);
  EXPECT_EQ(back.Next(), std::optional<uint32_t>(0));
  std::u16string ab = u"ab";
  ReverseGraphemeIterator back2(ab);
  EXPECT_EQ(back2.Next(), std::optional<uint32_t>(1));
  EXPECT_EQ(back2.Next(), std::optional<uint32_t>(0));
  EXPECT_EQ(back2.Next(), std::nullopt);
  // The tone at units 3 and 4 extends the cluster, so one step back from 5 passes both surrogate
  // pairs and stops at 1, after the 'a'.
  std::u16string flagged = u"a\xD83D\xDC4D\xD83C\xDFFD";  // thumbs up, skin tone
  ReverseGraphemeIterator back3(flagged);
  EXPECT_EQ(back3.Next(), std::optional<uint32_t>(1));

  EXPECT_EQ(CountClusters(std::u16string_view(u"")), 0u);
  std::u16string clusters = u"e\u0301\xD83D\xDC4D\xD83C\xDFFDx";
  EXPECT_EQ(CountClusters(clusters), 3u);
}

TEST(SegmentDeathTest, NoGraphemeSegmenterAfterTheFinalShutdownPhase) {
  std::u16string text = u"ab";
  // The statement runs in a child process, so the advanced shutdown phase does not carry over to
  // the other tests.
  EXPECT_DEATH(
      {
        MarkCurrentThreadAsMain();
        AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase::KelcomShutdownFinal);
        GraphemeSegmentIterator clusters(text);
      },
      "HLV_RELEASE_ASSERT\\(sSegmenter\\)");
}

TEST(SegmentTest, FindWordBounds) {
  std::u16string text = u"foo.bar";
  EXPECT_EQ(FindWordBounds(text, 3, true), (WordRange{3, 4}));
  EXPECT_EQ(FindWordBounds(text, 3, false), (WordRange{0, 7})) << "ICU keeps foo.bar whole";
  EXPECT_EQ(FindWordBounds(text, 5, true), (WordRange{4, 7}));
  EXPECT_EQ(FindWordBounds(text, 1, true), (WordRange{0, 3}));
  // An offset equal to the text's length is accepted and gives an empty range there.
  EXPECT_EQ(FindWordBounds(text, 7, true), (WordRange{7, 7}));
  std::u16string words = u"hello world";
  EXPECT_EQ(FindWordBounds(words, 8, false), (WordRange{6, 11}));
}

TEST(SegmentTest, CharacterTests) {
  using unicode::GetGeneralCategory;
  // Covers different kinds of extender: a combining accent, a skin tone, the two zero-width joiner
  // characters, a halfwidth voiced mark, a tag character and a spacing vowel sign.
  for (uint32_t c : {0x301u, 0x1F3FBu, 0x200Cu, 0x200Du, 0xFF9Eu, 0xE0041u, 0x0903u}) {
    EXPECT_TRUE(IsClusterExtendingChar(c, GetGeneralCategory(c))) << std::hex << c;
  }
  EXPECT_FALSE(IsClusterExtendingCharExceptJoiners(0x200D, GetGeneralCategory(0x200D)));
  EXPECT_FALSE(IsClusterExtendingChar('a', GetGeneralCategory('a')));

  EXPECT_TRUE(IsWordSelectPunctuation(u'-'));
  EXPECT_FALSE(IsWordSelectPunctuation(u'^')) << "Sk is not punctuation here";
  EXPECT_TRUE(IsWordSelectPunctuation(u'$'));
  EXPECT_FALSE(IsWordSelectPunctuation(u'a'));
  // The mirror is global, so its value is saved here and restored below. The checks in between use
  // EXPECT, which carries on after a failure, so the restoring line is still reached.
  bool saved = StaticPrefMirrors::layout_word_select_stop_at_underscore();
  StaticPrefMirrors::gStaticMirror_layout_word_select_stop_at_underscore = false;
  EXPECT_FALSE(IsWordSelectPunctuation(u'_'));
  EXPECT_TRUE(IsWordSelectPunctuation(0x203F)) << "other Pc characters always stop";
  StaticPrefMirrors::gStaticMirror_layout_word_select_stop_at_underscore = true;
  EXPECT_TRUE(IsWordSelectPunctuation(u'_'));
  StaticPrefMirrors::gStaticMirror_layout_word_select_stop_at_underscore = saved;

  EXPECT_TRUE(IsWideNonHangulChar(0x4E00));
  EXPECT_FALSE(IsWideNonHangulChar(0xAC00)) << "Hangul";
  EXPECT_FALSE(IsWideNonHangulChar(0x1F600)) << "wide emoji";
  EXPECT_FALSE(IsWideNonHangulChar(0x20A9));
  EXPECT_TRUE(IsWideNonHangulChar(0xFF21));
  EXPECT_FALSE(IsWideNonHangulChar('a'));
  EXPECT_TRUE(IsWidePunctuation(0x3001));
  EXPECT_TRUE(IsWidePunctuation(0x3000));
  EXPECT_TRUE(IsWidePunctuation(0xFF5E));
  EXPECT_FALSE(IsWidePunctuation(0x4E00));
  EXPECT_FALSE(IsWidePunctuation(u','));
}

}  // namespace
}  // namespace halvane::intl

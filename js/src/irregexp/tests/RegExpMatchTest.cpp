/*
 * Runs tables of patterns against subjects and compares the match and its captures as text.
 * RunRows repeats each row under eight option settings and, where possible, in both string widths,
 * so a shortcut that changes a result shows up as one variant disagreeing. The last two tests go
 * past the tables: one compares the plain substring search with the compiled program at every
 * start, the other checks how repeated matching moves on. The engine options are shared state, so
 * code that changes them puts them back afterwards.
 */
#include <gtest/gtest.h>

#include "js/src/irregexp/tests/RegExpTestUtil.h"

namespace js::irregexp {
namespace {

using testing::FitsLatin1;
using testing::Flags;
using testing::RunOnce;
using testing::TestEnv;

// The first pair is the whole match and the others are the groups by number, with exclusive ends
// counted in UTF-16 units. For (a|ab)(c|bcd)(d*) on abcd, 4,4 is a group that matched nothing at
// the end, which is different from a group that took no part.
struct MatchRow {
  const char16_t* pattern;
  const char* flags;
  const char16_t* subject;
  uint32_t start;
  const char* expected;  // capture pairs "s,e" ("-" for unset), or "status N"
};

// Every row runs on the two-byte subject and, when it fits, on the Latin-1 one, with the
// peephole pass, the optimisation option and the unrolling option each on and off: all must
// agree.
void RunRows(const MatchRow* aRows, size_t aCount) {
  TestEnv env;
  RegExpOptions& options = MutableRegExpOptionsForTesting();
  // A full copy, because the loop below writes through a reference to the shared options. Fields
  // that the loop does not touch keep the caller's setting during the rows.
  const RegExpOptions saved = options;
  for (size_t i = 0; i < aCount; ++i) {
    const MatchRow& row = aRows[i];
    const std::u16string pattern(row.pattern);
    const std::u16string subject(row.subject);
    // Used in failure messages alone. Units that do not fit in a char are cut, so non-ASCII text
    // looks garbled there.
    const std::string label = std::string(pattern.begin(), pattern.end()) + " /" + row.flags +
                              " on " + std::string(subject.begin(), subject.end());
    for (int variant = 0; variant < 8; ++variant) {
      // Each bit that is set turns one option off: variant 0 has all three on, and variant 5
      // (binary 101) leaves just optimization on.
      options.peepholeOptimization = (variant & 1) == 0;
      options.optimization = (variant & 2) == 0;
      options.unroll = (variant & 4) == 0;
      EXPECT_EQ(RunOnce(env, pattern, Flags(row.flags), subject, row.start, false), row.expected)
          << label << " (two-byte, variant " << variant << ")";
      // A subject with a unit above 0xFF has no Latin-1 form. The pattern is not asked, so one
      // with such characters still runs on Latin-1 subjects.
      if (FitsLatin1(subject)) {
        EXPECT_EQ(RunOnce(env, pattern, Flags(row.flags), subject, row.start, true), row.expected)
            << label << " (Latin-1, variant " << variant << ")";
      }
    }
  }
  options = saved;
}

TEST(RegExpMatch, BasicsAndQuantifiers) {
  // Alternatives are tried in order, not by length: a|ab on abc gives 0,1. Groups inside a loop
  // start each iteration unset, so (z)((a+)?(b+)?(c))* ends with (b+) unset, as its last iteration
  // matched ac. An optional iteration that consumes nothing is dropped, which leaves the group of
  // (a*)* unset on b, while (a*)+ must run once and reports 0,0. With the y flag there is no
  // search: a on ba fails from 0 and matches from 1.
  const MatchRow rows[] = {
      {u"abc", "", u"xxabcx", 0, "2,5"},
      {u"abc", "", u"xxabcx", 3, "status 0"},
      {u"a|ab", "", u"abc", 0, "0,1"},
      {u"(a|ab)(c|bcd)(d*)", "", u"abcd", 0, "0,4 0,1 1,4 4,4"},
      {u"a*", "", u"bbb", 0, "0,0"},
      {u"a+", "", u"baaab", 0, "1,4"},
      {u"a+?", "", u"baaab", 0, "1,2"},
      {u"a{2,3}", "", u"aaaa", 0, "0,3"},
      {u"a{2,3}?", "", u"aaaa", 0, "0,2"},
      {u"(a){3}", "", u"aaaa", 0, "0,3 2,3"},
      {u"x{1000}", "", u"xx", 0, "status 0"},
      {u"(z)((a+)?(b+)?(c))*", "", u"zaacbbbcac", 0, "0,10 0,1 8,10 8,9 - 9,10"},
      {u"(a*)*", "", u"b", 0, "0,0 -"},
      {u"(a*)+", "", u"b", 0, "0,0 0,0"},
      {u"(a|b)*?c", "", u"abc", 0, "0,3 1,2"},
      {u"(?:a|b)*c", "", u"ababd", 0, "status 0"},
      {u"^abc", "", u"xabc", 0, "status 0"},
      {u"^b", "m", u"a\nb", 0, "2,3"},
      {u"^b", "m", u"a\rb", 0, "2,3"},
      {u"^b", "m", u"a\u2028b", 0, "2,3"},
      {u"^b", "", u"a\nb", 0, "status 0"},
      {u"a$", "m", u"a\nb", 0, "0,1"},
      {u"a$\\n", "m", u"a\nb", 0, "0,2"},
      {u"a$", "", u"a\nb", 0, "status 0"},
      {u"\\bfoo\\b", "", u"a foo b", 0, "2,5"},
      {u"\\Bo", "", u"foo", 0, "1,2"},
      {u"[^a-z]+", "", u"abc123def", 0, "3,6"},
      {u"\\d+\\s\\w+", "", u"x 12 ab!", 0, "2,7"},
      {u".", "", u"\n\ra", 0, "2,3"},
      {u".", "s", u"\n", 0, "0,1"},
      {u"[]", "", u"a", 0, "status 0"},
      {u"[^]", "", u"\n", 0, "0,1"},
      {u"abc|abd|abe", "", u"xabe", 0, "1,4"},
      {u"ab|a|abc", "", u"abc", 0, "0,2"},
      {u"b|a|c", "", u"c", 0, "0,1"},
      {u"(?:(?<=a)b|c)", "", u"abc", 0, "1,2"},
      {u"x|(?i:Y)|z", "", u"ay", 0, "1,2"},
      {u"(?:|a)b", "", u"ab", 0, "0,2"},
      {u"\\d+|[a-f]+x", "", u"zzabx9", 0, "2,5"},
      {u"kelvin|k", "iu", u"\u212a", 0, "0,1"},
      {u"(?=\\d)\\w+|q", "", u"ab12", 0, "2,4"},
      {u"\\w+@\\w+\\.com", "", u"a b@c.org xy@zz.com", 0, "10,19"},
      {u"a*ab", "", u"aaab", 0, "0,4"},
      {u"[ab]*b[ab]", "", u"abbba", 0, "0,5"},
      {u"x*y", "", u"xxz", 0, "status 0"},
      {u"a*b", "", u"aaac aab", 0, "5,8"},
      {u"[a-c]*c", "", u"abcabc", 0, "0,6"},
      {u"A*a", "i", u"aaa", 0, "0,3"},
      {u"a$", "", u"aaxa", 0, "3,4"},
      {u"(?:ab|b)$", "", u"abab", 0, "2,4"},
      {u"(?<=x)a$", "", u"xa", 0, "1,2"},
      {u"a$", "y", u"aa", 0, "status 0"},
      {u"a$", "", u"aa", 1, "1,2"},
      {u"ab|ac|x", "", u"ac", 0, "0,2"},
      {u"foo|fob|fox|bar", "i", u"FOX", 0, "0,3"},
      {u"x[ab]c|x[ab]d|xe|xf", "", u"xbd", 0, "0,3"},
      {u"abc|ab|abcd", "", u"abcd", 0, "0,3"},
      {u"a|b|(c)", "", u"c", 0, "0,1 0,1"},
      {u"", "", u"", 0, "0,0"},
      {u"a", "y", u"ba", 0, "status 0"},
      {u"a", "y", u"ba", 1, "1,2"},
  };
  // The count comes from the array, so a new row needs no other change.
  RunRows(rows, std::size(rows));
}

// Rows for the shortcuts of the optimised code: captures written without undo entries before the
// first choice point, loops whose bodies need no capture clearing, unrolled quantifiers, tests
// skipped where the character is already known, guarded loop entries and one-instruction
// standard classes.
TEST(RegExpMatch, OptimisedShapes) {
  // These rows go wrong if a capture from an abandoned path survives. (\d)(\d)x first takes 1 and
  // 2, fails at y, and must report 3 and 4. (a)?a on a first gives the letter to the group, has to
  // hand it back, and must then show the group unset. (?:(a)(b))*ab on abab takes both rounds,
  // gives up the second, and must return to the captures of the first, 0,1 and 1,2.
  const MatchRow rows[] = {
      // A failed attempt's captures never leak into the next attempt's result.
      {u"(\\d)(\\d)x", "", u"12y34x", 0, "3,6 3,4 4,5"},
      {u"(a)(b)?(c)", "", u"abxac", 0, "3,5 3,4 - 4,5"},
      {u"(\\w+)@(\\w+)", "", u"ab cd@ef", 0, "3,8 3,5 6,8"},
      {u"^(a)|(b)", "", u"ab", 1, "1,2 - 1,2"},
      {u"(a)(?=(b))?c|(a)d", "", u"ad", 0, "0,2 - - 0,1"},
      // A back-reference read before its group sees nothing of the failed attempt before.
      {u"\\1(a)b", "", u"aab", 0, "1,3 1,2"},
      {u"\\1(a)(?=a)\\2*\\1", "m", u"xaab aa", 0, "1,3 1,2"},
      // Loops over captures: cleared only where an iteration may skip one.
      {u"(a|ab)*c", "", u"aababc", 0, "0,6 3,5"},
      {u"(a|(b))+", "", u"ba", 0, "0,2 1,2 -"},
      {u"(?:(a)(b))*ab", "", u"abab", 0, "0,4 0,1 1,2"},
      {u"(?:(a)|b)*", "", u"ab", 0, "0,2 -"},
      {u"((a)\\2)*", "", u"aab", 0, "0,2 0,2 0,1"},
      {u"(?:(a)(?=\\1))*", "", u"aa", 0, "0,1 0,1"},
      // Unrolled quantifiers.
      {u"\\d{4}-\\d{2}", "", u"2024-5 2024-05", 0, "7,14"},
      {u"(?:ab){2,3}", "", u"abababab", 0, "0,6"},
      {u"(?:a|ab){2}c", "", u"aabc", 0, "0,4"},
      {u"(a)?b", "", u"b", 0, "0,1 -"},
      {u"(a)?a", "", u"a", 0, "0,1 -"},
      {u"(?:ab)?ab", "", u"ab", 0, "0,2"},
      {u"a{0,3}ab", "", u"aaab", 0, "0,4"},
      {u"(?:a{2}){2}", "", u"aaaa", 0, "0,4"},
      {u"(?:(?:a{2}){2}){2}", "", u"aaaaaaaa", 0, "0,8"},
      {u"(?:a|b){1,3}?c", "", u"abac", 0, "0,4"},
      {u"(?<=a{2})b", "", u"aab", 0, "2,3"},
      {u"(?<=\\d{3})x", "", u"12x123x", 0, "6,7"},
      // Known first characters and guarded loops.
      {u"(?:xa|[xy]b)", "", u"yb", 0, "0,2"},
      {u"(?:a|ab)c", "", u"abc", 0, "0,3"},
      {u"(?:a|b){2,}c", "", u"abx abc", 0, "4,7"},
      {u"(?:ab|ac)*ad", "", u"abacad", 0, "0,6"},
      {u"[a-z]+ing", "i", u"RUNNING", 0, "0,7"},
      {u"\\W+", "", u"ab, c", 0, "2,4"},
      {u".+", "", u"ab\ncd", 0, "0,2"},
      {u"\\s+\\S", "", u"a \u00a0 b", 0, "1,5"},
      {u"\\D\\d", "", u"12a3", 0, "2,4"},
  };
  // Unrolled copies must still give characters back: a{0,3}ab on aaab takes three letters, returns
  // one for the tail, and matches 0,4.
  RunRows(rows, std::size(rows));
}

TEST(RegExpMatch, CapturesBackReferencesAndLookarounds) {
  // A reference to a group that is unset matches the empty string, so \1(a) on aa gives 0,1. A
  // lookahead is not entered again once it has matched: (?=(a+))a*b\1 on baaabac captures aaa at 1
  // and aa at 2, both too long for what follows b, and succeeds at 3 with a single a. Captures
  // made inside a negative lookahead are unset afterwards.
  const MatchRow rows[] = {
      {u"(a)\\1", "", u"aa", 0, "0,2 0,1"},
      {u"\\1(a)", "", u"aa", 0, "0,1 0,1"},
      {u"(?:(a)|b)\\1", "", u"b", 0, "0,1 -"},
      {u"(a)|b", "", u"b", 0, "0,1 -"},
      {u"(?:(a)|(b))+", "", u"ab", 0, "0,2 - 1,2"},
      {u"(?<year>\\d{4})-(?<month>\\d\\d)", "", u"on 2024-05!", 0, "3,10 3,7 8,10"},
      {u"(?<a>x)|(?<a>y)", "", u"y", 0, "0,1 - 0,1"},
      {u"(?:(?<a>x)|(?<a>y))\\k<a>", "", u"yy", 0, "0,2 - 0,1"},
      {u"(?:(?:(?<x>a)|(?<x>b)|c)\\k<x>){2}", "", u"aabb", 0, "0,4 - 2,3"},
      {u"(?:(?:(?<x>a)|(?<x>b)|c)\\k<x>){2}", "", u"bbc", 0, "0,3 - -"},
      {u"(?=(a+))a*b\\1", "", u"baaabac", 0, "3,6 3,4"},
      {u"(?!(a))\\w", "", u"ab", 0, "1,2 -"},
      {u"(.*?)a(?!(a+)b\\2c)\\2(.*)", "", u"baaabaac", 0, "0,8 0,2 - 3,8"},
      {u"(?<=\\$)\\d+", "", u"cost $42", 0, "6,8"},
      {u"(?<!\\$)\\b\\d+", "", u"$4 5", 0, "3,4"},
      {u"(?<=(\\d+)(\\d+))$", "", u"1053", 0, "4,4 0,1 1,4"},
      {u"(?<=\\1(a))b", "", u"aab", 0, "2,3 1,2"},
      {u"(?<=(?<a>\\w){3})f", "", u"abcdef", 0, "5,6 2,3"},
      {u"(a)(?=\\1)", "", u"aa", 0, "0,1 0,1"},
      {u"(?i:a)b", "", u"Ab", 0, "0,2"},
      {u"(?i:a)b", "", u"AB", 0, "status 0"},
      {u"(?-i:a)b", "i", u"aB", 0, "0,2"},
      {u"(?-i:a)b", "i", u"AB", 0, "status 0"},
      {u"(?m:^b)", "", u"a\nb", 0, "2,3"},
      {u"(?s:.)", "", u"\n", 0, "0,1"},
  };
  // Lookbehinds match from right to left. In (?<=(\d+)(\d+))$ on 1053 the second group goes first
  // and takes 1,4, leaving 0,1 for the other. In (?<=\1(a))b the group is therefore set before the
  // reference reads it. A repeated group ends on its leftmost round: three rounds before f in
  // abcdef leave 2,3.
  RunRows(rows, std::size(rows));
}

TEST(RegExpMatch, CaseInsensitive) {
  // The u flag changes which characters are equal: U+017F matches s and U+212A matches k under iu
  // but not under i alone, and \w and \b follow suit. The signs U+00F7 and U+00D7 differ by 0x20,
  // just as U+00E9 and U+00C9 do, but are no case pair, so comparing with that bit ignored would
  // be wrong. U+00FF has its capital at U+0178, outside Latin-1.
  const MatchRow rows[] = {
      {u"abc", "i", u"xABC", 0, "1,4"},
      {u"[a-z]+", "i", u"12AbZ", 0, "2,5"},
      {u"\u00e9", "i", u"\u00c9", 0, "0,1"},
      {u"(\u00e9)\\1", "i", u"\u00e9\u00c9", 0, "0,2 0,1"},
      {u"(\u00f7)\\1", "i", u"\u00f7\u00d7", 0, "status 0"},
      {u"(\u00f7)\\1", "i", u"\u00f7\u00f7", 0, "0,2 0,1"},
      {u"\u017f", "i", u"s", 0, "status 0"},
      {u"\u017f", "iu", u"s", 0, "0,1"},
      {u"k", "i", u"\u212a", 0, "status 0"},
      {u"k", "iu", u"\u212a", 0, "0,1"},
      {u"\\w", "iu", u"\u212a", 0, "0,1"},
      {u"\\w", "i", u"\u212a", 0, "status 0"},
      {u"\\bk", "iu", u" \u212a", 0, "1,2"},
      {u"\\B", "iu", u"  ", 0, "0,0"},
      {u"\\W", "iu", u"\u017f", 0, "status 0"},
      {u"\u00ff", "i", u"\u0178", 0, "0,1"},
      {u"[^a]", "i", u"A", 0, "status 0"},
      {u"is|I", "i", u"Is", 0, "0,2"},
      {u"\U00010400", "iu", u"\U00010428", 0, "0,2"},
      {u"(\u00e9)\\1", "iu", u"\u00e9\u00c9", 0, "0,2 0,1"},
      // Pairs that share a simple folding only in the newer case data.
      {u"[\u0390]", "iu", u"\u1fd3", 0, "0,1"},
      {u"\u1fd3", "iu", u"\u0390", 0, "0,1"},
      {u"[\u03b0]", "iu", u"\u1fe3", 0, "0,1"},
      {u"[\ufb06]", "iu", u"\ufb05", 0, "0,1"},
      {u"(\ufb05)\\1", "iu", u"\ufb05\ufb06", 0, "0,2 0,1"},
      {u"\u0390", "i", u"\u1fd3", 0, "status 0"},
  };
  RunRows(rows, std::size(rows));
}

TEST(RegExpMatch, UnicodeModesAndSurrogates) {
  // Under u a surrogate pair is one character but still counts two units, hence 0,2 for a dot.
  // Half of a pair cannot be matched alone there, while without u it can. The subject with a lone
  // surrogate before a is written as two literals because the hex escape would otherwise swallow
  // the a as another digit.
  const MatchRow rows[] = {
      {u".", "u", u"\U0001F600", 0, "0,2"},
      {u".", "", u"\U0001F600", 0, "0,1"},
      {u"^.$", "u", u"\U0001F600", 0, "0,2"},
      {u"\\uD83D", "u", u"\U0001F600", 0, "status 0"},
      {u"\\uD83D", "", u"\U0001F600", 0, "0,1"},
      {u"\\uDE00", "u", u"\U0001F600", 0, "status 0"},
      {u"\\uD83D", "u",
       u"\xD83D"
       u"a",
       0, "0,1"},
      {u"[\\uD83D]", "u", u"\xD83D", 0, "0,1"},
      {u"[\U0001F600-\U0001F64F]", "u", u"a\U0001F601", 0, "1,3"},
      {u"[^a]", "u", u"\U0001F600", 0, "0,2"},
      {u"\\u{1F600}", "u", u"x\U0001F600", 0, "1,3"},
      {u"\\p{Lu}", "u", u"aB", 0, "1,2"},
      {u"\\p{Script=Greek}+", "u", u"a\u03b1\u03b2b", 0, "1,3"},
      {u"\\P{Any}", "u", u"a", 0, "status 0"},
      {u"(?<=\U0001F600)a", "u", u"\U0001F600a", 0, "2,3"},
      {u"[\\q{abc|d}x]", "v", u"zabc", 0, "1,4"},
      {u"[\\q{abc|d}x]", "v", u"zd", 0, "1,2"},
      {u"[\\w--\\d]+", "v", u"12ab3", 0, "2,4"},
      {u"[\\w&&\\d]+", "v", u"ab12c", 0, "2,4"},
      {u"[[a-z]--[aeiou]]+", "v", u"aebcd", 0, "2,5"},
      {u"[\\q{ABC}]", "vi", u"abc", 0, "0,3"},
      {u"\\p{Lu}", "vi", u"a", 0, "0,1"},
      {u"\\P{Lu}", "vi", u"a", 0, "status 0"},
      {u"[\\p{RGI_Emoji}]", "v", u"\U0001F1E9\U0001F1EA", 0, "0,4"},
  };
  // Under v a class may hold strings, so [\q{abc|d}x] can consume three units, and the flag in the
  // last row is one member of four units. With vi, \p{Lu} matches a and \P{Lu} does not, so the
  // two remain complements when case is ignored.
  RunRows(rows, std::size(rows));
}

TEST(RegExpMatch, BufferBoundaries) {
  RegExpOptions& options = MutableRegExpOptionsForTesting();
  const bool saved = options.bufferBoundaries;
  // Has to be on before RunRows, which saves and restores the options around its variants and so
  // leaves this one on until it is cleared below.
  options.bufferBoundaries = true;
  // \Z also matches before a line break that ends the subject, with \r\n taken as one break, but
  // not before a break with more text behind it.
  const MatchRow rows[] = {
      {u"a\\Z", "u", u"a", 0, "0,1"},     {u"a\\Z", "u", u"a\n", 0, "0,1"},
      {u"a\\Z", "u", u"a\r\n", 0, "0,1"}, {u"a\\Z", "u", u"a\nb", 0, "status 0"},
      {u"\\Aa\\z", "u", u"a", 0, "0,1"},  {u"\\Aa", "u", u"ba", 0, "status 0"},
  };
  RunRows(rows, std::size(rows));
  options.bufferBoundaries = false;
  TestEnv env;
  // With the option off, \A is a syntax error under u and an ordinary letter A without it.
  EXPECT_EQ(testing::ParseToText(env, u"\\A", Flags("u")), "E8@1");
  EXPECT_EQ(testing::ParseToText(env, u"\\A", Flags("")), "'A'");
  options.bufferBoundaries = saved;
}

// Patterns whose search for a first character or class becomes a scan loop, with the scan
// stopping at the first place, in the middle, at the end of the subject or nowhere.
TEST(RegExpMatch, ScanLoops) {
  // The scan finds candidates and the rest of the pattern decides. For x[a-c] on xxxxb the
  // attempts at 0, 1 and 2 fail on the next x, and the one at 3 gives 3,5, so the search must
  // resume one place after a failed start. abcd|abxy on abcabxy fails at 0 after three good
  // letters and matches at 3,7. Sticky rows must not scan at all.
  const MatchRow rows[] = {
      {u"x[a-c]", "", u"xxxxb", 0, "3,5"},
      {u"x[a-c]", "", u"xa", 0, "0,2"},
      {u"x[a-c]", "", u"aaaax", 0, "status 0"},
      {u"x[a-c]", "", u"", 0, "status 0"},
      {u"x[a-c]", "", u"xbxc", 1, "2,4"},
      {u"[xy]z", "", u"xyyz", 0, "2,4"},
      {u"[xy]z", "", u"zzzz", 0, "status 0"},
      {u"(?:ab|cd)e", "", u"abdcde", 0, "3,6"},
      {u"abcd|abxy", "", u"abcabxy", 0, "3,7"},
      {u"xy|xz", "", u"xxz", 0, "1,3"},
      {u"\\d\\d", "", u"a1b22", 0, "3,5"},
      {u"\\s+x", "", u"a  x", 0, "1,4"},
      {u"a+b", "", u"caaab", 0, "1,5"},
      {u"a.b", "", u"a\nbaxb", 0, "3,6"},
      {u"[\\u0100-\\uffff]", "", u"ab\u0101", 0, "2,3"},
      {u"xb", "i", u"aXB", 0, "1,3"},
      {u"[xy]b", "i", u"aYb", 0, "1,3"},
      {u"x[a-c]", "y", u"axb", 0, "status 0"},
      {u"x[a-c]", "y", u"axb", 1, "1,3"},
      {u"(?<=a)x[a-c]", "", u"bxaxb", 0, "3,5"},
      {u"^x[a-c]", "m", u"a\nxb", 0, "2,4"},
      {u"\\u{1F600}x", "u", u"a\U0001F600x", 0, "1,4"},
  };
  RunRows(rows, std::size(rows));
}

TEST(RegExpMatch, SubstringSearchShortcut) {
  TestEnv env;
  struct Row {
    const char16_t* pattern;
    const char* flags;
    // Plain text such as abc or ab is found by substring search. Ignoring case, the y flag, a
    // capture group, or the repeated letter of aaaa lead to a compiled program instead.
    RegExpShared::Kind kind;
  } rows[] = {
      {u"abc", "", RegExpShared::Atom},      {u"abc", "i", RegExpShared::Compiled},
      {u"abc", "y", RegExpShared::Compiled}, {u"aaaa", "", RegExpShared::Compiled},
      {u"ab", "", RegExpShared::Atom},       {u"(abc)", "", RegExpShared::Compiled},
  };
  const std::u16string subject = u"xxabcaaaaabABC";
  for (const Row& row : rows) {
    RegExpShared shared(row.pattern, uint32_t(std::u16string(row.pattern).size()),
                        Flags(row.flags));
    RegExpError error;
    ASSERT_TRUE(CompileRegExpProgram(&env.isolate, &shared, false, &error));
    EXPECT_EQ(shared.kind, row.kind) << std::string(row.pattern, row.pattern + 4);
    // The search gives what the compiled program gives.
    RegExpShared compiled(row.pattern, uint32_t(std::u16string(row.pattern).size()),
                          Flags(row.flags));
    // Set before the compile, so that this copy runs as a program even where the pattern would
    // have been an Atom.
    compiled.kind = RegExpShared::Compiled;
    compiled.capturePairCount = shared.capturePairCount;
    ASSERT_TRUE(CompileRegExpProgram(&env.isolate, &compiled, false, &error));
    RegExpInput input;
    input.twoByte = subject.data();
    input.length = uint32_t(subject.size());
    // Includes the start at the very end, where nothing is left to search. From 0 to 2, abc is
    // found at 2; from 3 on, both ways must report no match.
    for (uint32_t start = 0; start <= subject.size(); ++start) {
      // Both arrays begin alike, so the comparison also holds after a failed run that writes
      // nothing.
      int32_t a[4] = {-1, -1, -1, -1}, b[4] = {-1, -1, -1, -1};
      EXPECT_EQ(RunRegExpProgram(&env.isolate, &shared, input, start, a),
                RunRegExpProgram(&env.isolate, &compiled, input, start, b));
      EXPECT_EQ(a[0], b[0]);
      EXPECT_EQ(a[1], b[1]);
    }
  }
}

TEST(RegExpMatch, GlobalMatchingSteps) {
  TestEnv env;
  struct Row {
    const char16_t* pattern;
    const char* flags;
    const char16_t* subject;
    // Pairs of all matches one after another. For a* on baa: the empty match at 0, the search
    // moved on to 1, the match 1,3, and the empty match at 3 that ends it.
    std::vector<int32_t> expected;
  } rows[] = {
      // An empty match at the end stops; an empty match before a pair steps over it under u.
      {u"a*", "g", u"baa", {0, 0, 1, 3, 3, 3}},
      {u"", "gu", u"\U0001F600", {0, 0, 2, 2}},
      {u"", "g", u"\U0001F600", {0, 0, 1, 1, 2, 2}},
      {u"(a)(b)?", "g", u"aab", {0, 1, 0, 1, -1, -1}},
  };
  for (const Row& row : rows) {
    RegExpShared shared(row.pattern, uint32_t(std::u16string(row.pattern).size()),
                        Flags(row.flags));
    RegExpError error;
    ASSERT_TRUE(CompileRegExpProgram(&env.isolate, &shared, false, &error));
    const std::u16string subject(row.subject);
    RegExpInput input;
    input.twoByte = subject.data();
    input.length = uint32_t(subject.size());
    std::vector<int32_t> out(64, -1);
    // Capacity 5 with two pairs per match (the last row) fills one slot only.
    const int32_t capacity = shared.capturePairCount == 3 ? 7 : 64;
    // Three pairs take 6 integers, so a capacity of 7 holds one match, and the second one in aab,
    // from 1 to 3, is left out.
    const int32_t count = MatchMany(&env.isolate, &shared, input, 0, out.data(), capacity);
    // Cuts the unused filler: three matches with one pair each keep 3 * 2 * 1 = 6 values.
    out.resize(size_t(count * 2 * shared.capturePairCount));
    EXPECT_EQ(out, row.expected);
  }
}

}  // namespace
}  // namespace js::irregexp

/*
 * Checks the regular-expression parser by comparing its printed syntax tree, or its error code and
 * position, with expected text. Plain cases are rows of one table; the later tests cover property
 * names, surrogates, the capture limit, a stack limit, and Latin-1 against two-byte input. Each
 * test makes its own TestEnv, whose allocator backs the zones that hold the trees, so a tree has
 * to be printed while its zone is alive.
 */
#include <gtest/gtest.h>

#include "js/src/irregexp/tests/RegExpTestUtil.h"

namespace js::irregexp {
namespace {

using testing::Flags;
using testing::ParseToText;
using testing::TestEnv;

struct ParseRow {
  const char16_t* pattern;
  const char* flags;
  const char* expected;  // the printed tree, or E<code>@<position>
};

TEST(RegExpParser, TreesAndErrors) {
  // Neighbouring rows often give one pattern with and without u, because the same text can be a
  // literal in one mode and an error in the other: ] is 'a literal' without flags and E12@0 with
  // u. Positions count UTF-16 units from 0 and may equal the pattern's length, as in a{2,1}, six
  // units long, which fails at 6. A repeat count beyond int32 is clamped to 2147483647 rather than
  // rejected.
  const ParseRow rows[] = {
      {u"", "", "%"},
      {u"abc", "", "'abc'"},
      {u"abc*", "", "(seq 'ab' (* 0 inf greedy 'c'))"},
      {u"a|b", "", "(| 'a' 'b')"},
      {u"a+?", "", "(* 1 inf lazy 'a')"},
      {u"a{2,1}", "", "E13@6"},
      {u"a{,5}", "", "'a{,5}'"},
      {u"a{,5}", "u", "E14@1"},
      {u"{", "", "'{'"},
      {u"{", "u", "E12@0"},
      {u"}", "u", "E12@0"},
      {u"]", "", "']'"},
      {u"]", "u", "E12@0"},
      {u"{1}", "", "E11@3"},
      {u"a{99999999999}", "", "(* 2147483647 inf greedy 'a')"},
      {u"^*", "", "E11@1"},
      {u"\\b+", "", "E11@2"},
      {u"a**", "", "E11@2"},
      {u"(?=a)*", "", "%"},
      {u"(?=a)+", "", "(>= 'a')"},
      {u"(?=a)*", "u", "E15@6"},
      {u"(?<=a)*", "", "E15@7"},
      {u"a(?:)*", "", "'a'"},
      {u"()+", "", "(cap 1 %)"},
      {u"(?<a>x)|(?<a>y)", "", "(| (cap 1 <a> 'x') (cap 2 <a> 'y'))"},
      {u"(?<a>x)(?<a>y)", "", "E23@14"},
      {u"(?<a>(?<a>x))", "", "E23@12"},
      {u"(?i:a)", "", "(group 01 'a')"},
      {u"(?-i:a)", "i", "(group 00 'a')"},
      {u"(?i-m:a)", "m", "(group 01 'a')"},
      {u"(?ii:a)", "", "E19@3"},
      {u"(?i-s-m:a)", "", "E17@5"},
      {u"(?-:a)", "", "E20@3"},
      {u"(?x:a)", "", "E16@2"},
      {u"(?i)", "", "E16@3"},
      {u"(?", "", "E16@2"},
      {u"\\1(a)", "", "(seq (ref 1) (cap 1 'a'))"},
      {u"(a\\1)", "", "(cap 1 'a')"},
      {u"\\2(a)", "", "(seq '\\u{2}' (cap 1 'a'))"},
      {u"\\2(a)", "u", "E8@1"},
      {u"\\8", "", "'8'"},
      {u"\\k<a>", "", "'k<a>'"},
      {u"(?<b>x)\\k<a>", "", "E25@12"},
      {u"\\k<a>", "u", "E25@5"},
      {u"\\k", "u", "E24@2"},
      {u"(?<b>x)\\k", "", "E24@9"},
      {u"(?<a>x)\\k<a>", "", "(seq (cap 1 <a> 'x') (ref 1))"},
      {u"(?<\\u0061>x)", "", "(cap 1 <a> 'x')"},
      {u"(?<a\\u{62}>x)", "", "(cap 1 <ab> 'x')"},
      {u"(?<1a>x)", "", "E22@4"},
      {u"(?<a", "", "E22@4"},
      {u"[\\w-z]", "", "[0-9A-Z_a-z-z]"},
      {u"[\\w-z]", "u", "E27@5"},
      {u"[a-]", "", "[a-]"},
      {u"[-a]", "", "[-a]"},
      {u"[\\b]", "", "[\\u{8}]"},
      {u"[\\-]", "u", "[-]"},
      {u"[]", "", "[^\\u{0}-\\u{10FFFF}]"},
      {u"[^]", "", "[\\u{0}-\\u{10FFFF}]"},
      {u"[a", "", "E28@2"},
      {u"[z-a]", "", "E29@4"},
      {u"\\p{letter}", "u", "E7@9"},
      {u"\\p{Block=Basic_Latin}", "u", "E7@20"},
      {u"[\\p{letter}]", "u", "E26@10"},
      {u"\\p{L}", "", "'p{L}'"},
      {u"\\p{Hyphen}", "u", "E7@9"},
      {u"\\p{RGI_Emoji}", "u", "E7@12"},
      {u"\\P{RGI_Emoji}", "v", "E7@12"},
      {u"a)", "", "E5@1"},
      {u"(a", "", "E4@2"},
      {u"\\", "", "E6@1"},
      {u"\\c", "", "'\\u{5C}c'"},
      {u"\\c", "u", "E10@1"},
      {u"[\\c1]", "", "[\\u{11}]"},
      {u"[\\c1]", "u", "E10@2"},
      {u"\\x4g", "", "'x4g'"},
      {u"\\x4g", "u", "E8@2"},
      {u"\\u{110000}", "u", "E10@2"},
      {u"\\u{110000}", "", "(* 110000 110000 greedy 'u')"},
      {u"\\377", "", "'\\u{FF}'"},
      {u"\\400", "", "' 0'"},
      {u"\\00", "u", "E9@2"},
      {u"[\\1]", "u", "E9@2"},
      {u"\\-", "u", "E8@1"},
      {u"[a&&b]", "v", "(and (operand [a]) (operand [b]))"},
      {u"[a&&&b]", "v", "E31@4"},
      {u"[a&&b--c]", "v", "E30@5"},
      {u"[a--]", "v", "E31@4"},
      {u"[(]", "v", "E31@1"},
      {u"[!!]", "v", "E30@1"},
      {u"[^\\q{abc}]", "v", "E32@10"},
      {u"[^\\q{}]", "v", "E32@7"},
      {u"[^\\q{a}]", "v", "(union ^ (operand [a]))"},
      {u"[\\q{abc|d}]", "v", "(union (operand [d] 'abc'))"},
      {u"[\\q{ABC}]", "vi", "(union (operand [] 'abc'))"},
      {u"[[a-z]--[aeiou]]", "v", "(minus (union (operand [a-z])) (union (operand [aeiou])))"},
      {u"[\\q{abc]", "v", "E31@7"},
      {u"[\\qa]", "v", "E8@3"},
  };
  TestEnv env;
  for (const ParseRow& row : rows) {
    // The length comes from the terminating zero, so a row cannot hold a raw U+0000 in its
    // pattern.
    std::u16string pattern(row.pattern);
    // The failure message narrows each unit to a char, which is readable because the table's
    // patterns are ASCII; characters beyond that are written as escapes.
    EXPECT_EQ(ParseToText(env, pattern, Flags(row.flags)), row.expected)
        << std::string(pattern.begin(), pattern.end()) << " /" << row.flags;
  }
}

TEST(RegExpParser, PropertyEscapes) {
  TestEnv env;
  // Tells success from the first letter alone: errors start with E, while the trees expected in
  // these tests start with %, a quote, a parenthesis or a bracket.
  auto ok = [&](const char16_t* aPattern, const char* aFlags) {
    const std::string text = ParseToText(env, aPattern, Flags(aFlags));
    return text.empty() || text[0] != 'E';
  };
  EXPECT_TRUE(ok(u"\\p{L}", "u"));
  EXPECT_TRUE(ok(u"\\p{Letter}", "u"));
  // Comparing two spellings avoids listing the ranges, which depend on the Unicode data. The
  // checks above already require \p{L} to parse, so two equal errors cannot pass here.
  EXPECT_EQ(ParseToText(env, u"\\p{L}", Flags("u")), ParseToText(env, u"\\p{gc=L}", Flags("u")));
  EXPECT_EQ(ParseToText(env, u"\\p{L}", Flags("u")),
            ParseToText(env, u"\\p{General_Category=Letter}", Flags("u")));
  EXPECT_TRUE(ok(u"\\p{Script=Greek}", "u"));
  EXPECT_TRUE(ok(u"\\p{sc=Grek}", "u"));
  EXPECT_TRUE(ok(u"\\p{scx=Grek}", "u"));
  // This name needs v: the table above expects an error for it under u, and for its negation \P
  // even under v.
  EXPECT_TRUE(ok(u"\\p{RGI_Emoji}", "v"));
  EXPECT_TRUE(ok(u"\\p{CWCF}", "u"));
  // Blanks inside the braces are not trimmed, so a space makes the name unknown.
  EXPECT_FALSE(ok(u"\\p{ L}", "u"));
  EXPECT_FALSE(ok(u"\\p{Grapheme_Link}", "u"));
  // The complement of all code points is an empty set, printed in the same form as the empty class
  // [] in the table.
  EXPECT_EQ(ParseToText(env, u"\\P{Any}", Flags("u")), "[^\\u{0}-\\u{10FFFF}]");
  EXPECT_EQ(ParseToText(env, u"\\P{ASCII}", Flags("u")), "[\\u{80}-\\u{10FFFF}]");
}

TEST(RegExpParser, SurrogatesInUnicodeMode) {
  TestEnv env;
  // One code point from a pair; a lone lead surrogate is its own one-unit class.
  EXPECT_EQ(ParseToText(env, u"\U0001F600", Flags("u")), "'\\u{D83D}\\u{DE00}'");
  EXPECT_EQ(ParseToText(env, u"a\xD83D", Flags("u")), "(seq 'a' [\\u{D83D}])");
  // Braced escapes stay two code points even when they form a lead and a trail; the four-digit
  // form below is joined into one, U+10000.
  EXPECT_EQ(ParseToText(env, u"\\u{D800}\\u{DC00}", Flags("u")), "(seq [\\u{D800}] [\\u{DC00}])");
  EXPECT_EQ(ParseToText(env, u"\\uD800\\uDC00", Flags("u")), "'\\u{D800}\\u{DC00}'");
  // Under iu an astral letter with case variants is a class of its own.
  EXPECT_EQ(ParseToText(env, u"\U00010400", Flags("iu")), "[\\u{10400}]");
  // Without flags the class and the literal share one text node. Under u, a class whose character
  // takes two UTF-16 units stays apart from the literal in a seq.
  EXPECT_EQ(ParseToText(env, u"[a]b", Flags("")), "(text [a] 'b')");
  EXPECT_EQ(ParseToText(env, u"[\\u{10000}]b", Flags("u")), "(seq [\\u{10000}] 'b')");
}

TEST(RegExpParser, CaptureLimit) {
  TestEnv env;
  std::u16string many;
  for (int i = 0; i < 32767; ++i) many += u"()";
  // Searching backwards from index 0 can only match at index 0, so npos means the text does not
  // start with E.
  EXPECT_EQ(ParseToText(env, many, 0).rfind("E", 0), std::string::npos);
  many += u"()";
  // The first 32767 groups fill units 0 to 65533, so the extra group opens at 65534 and the error
  // is placed just after its parenthesis.
  EXPECT_EQ(ParseToText(env, many, 0), "E21@65535");
}

TEST(RegExpParser, ExhaustedStackIsReported) {
  TestEnv env;
  Zone zone(&env.alloc);
  RegExpParseResult result;
  const std::u16string pattern = u"abc";
  // A limit above the current stack position: the parser stops at once.
  EXPECT_FALSE(ParseTwoBytePattern(&zone, UINTPTR_MAX, pattern.data(), 3, 0, &result));
  EXPECT_EQ(result.error, RegExpErrorCode::StackExhausted);
  // Running out of stack is not tied to a place in the pattern, so there is no index to report.
  EXPECT_EQ(result.errorPosition, -1);
}

TEST(RegExpParser, Latin1AndTwoByteAgree) {
  TestEnv env;
  const char* patterns[] = {"a(b|c)*d", "[^a-z]+\\d{2,}", "(?<n>x)\\k<n>", "\xE9\\w\\b"};
  for (const char* p : patterns) {
    // One zone holds both trees, since both must be alive for the comparison at the end.
    Zone zone(&env.alloc);
    RegExpParseResult narrow, wide;
    std::u16string widened(p, p + strlen(p));
    // Plain char may be signed, in which case the constructor above turns byte E9 into FFE9. Going
    // through uint8_t gives 00E9, the character that the Latin-1 parser reads.
    for (size_t i = 0; i < widened.size(); ++i) widened[i] = char16_t(uint8_t(p[i]));
    // A failed parse ends the test here, because the printing below needs a tree from both
    // parsers.
    ASSERT_TRUE(ParseLatin1Pattern(&zone, 0, reinterpret_cast<const uint8_t*>(p),
                                   int32_t(strlen(p)), 0, &narrow));
    ASSERT_TRUE(ParseTwoBytePattern(&zone, 0, widened.data(), int32_t(widened.size()), 0, &wide));
    EXPECT_EQ(PrintSyntaxTree(narrow.tree), PrintSyntaxTree(wide.tree)) << p;
  }
}

}  // namespace
}  // namespace js::irregexp

/*
 * Checks the token-kind descriptions, the reserved-word lookup and the atoms of reserved words
 * against each other. The table kReservedWords drives the main loops: each entry's text is looked
 * up as 8-bit and as 16-bit units, then its kind is turned into an atom and back into kind and
 * text. Misses have their own answers, which the tests pin down: a null pointer for lookups and
 * texts, kNullAtom for atoms, and TokenKind::Limit for kinds.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/ParserAtoms.h"
#include "js/src/frontend/TokenKind.h"

namespace js::frontend {
namespace {

TEST(TokenKinds, DescriptionsAndKeywordTexts) {
  EXPECT_STREQ(DescribeTokenKind(TokenKind::EndOfScript), "end of script");
  // The literal is split because two question marks followed by an equals sign form a trigraph.
  EXPECT_STREQ(DescribeTokenKind(TokenKind::QuestionQuestionEq),
               "'?"
               "?='");
  EXPECT_STREQ(DescribeTokenKind(TokenKind::StarStarEq), "'**='");
  // Values that name no kind still get a readable text, not a read past the table.
  EXPECT_STREQ(DescribeTokenKind(TokenKind(125)), "<bad TokenKind>");
  EXPECT_STREQ(DescribeTokenKind(TokenKind(255)), "<bad TokenKind>");
  EXPECT_EQ(KeywordText(TokenKind(59)), nullptr);
  EXPECT_EQ(KeywordText(TokenKind(80)), nullptr);
  EXPECT_EQ(KeywordText(TokenKind(24)), nullptr);
  EXPECT_EQ(KeywordText(TokenKind(106)), nullptr);
  EXPECT_EQ(KeywordText(TokenKind::KwInPrivate), nullptr);
  EXPECT_STREQ(KeywordText(TokenKind::KwInstanceof), "instanceof");
  EXPECT_STREQ(KeywordText(TokenKind::KwTypeof), "typeof");
  EXPECT_STREQ(KeywordText(TokenKind::KwTrue), "true");
}

// The text must fit in 32 units, and no terminator is written. Going through unsigned char keeps
// bytes above 0x7F from being sign-extended in the wider unit.
template <typename Unit>
const ReservedWord* LookupAs(const char* aText) {
  Unit units[32];
  size_t n = strlen(aText);
  for (size_t i = 0; i < n; ++i) units[i] = Unit((unsigned char)aText[i]);
  return LookupReservedWord(units, n);
}

TEST(ReservedWords, EightAndSixteenBitLookupsAgree) {
  for (const ReservedWord& word : kReservedWords) {
    const ReservedWord* narrow = LookupAs<unsigned char>(word.text);
    const ReservedWord* wide = LookupAs<char16_t>(word.text);
    ASSERT_NE(narrow, nullptr) << word.text;
    // Compares pointers: both widths must find the same table entry, not just equal ones.
    EXPECT_EQ(narrow, wide) << word.text;
    EXPECT_EQ(narrow->kind, word.kind) << word.text;
    // The description names the word for every kind of the table.
    EXPECT_NE(std::string(DescribeTokenKind(word.kind)).find(word.text), std::string::npos);
  }
  // Covers words one letter short or long, wrong case, the empty string, and names that are not
  // reserved words here.
  const char* nearMisses[] = {"lets", "yiel", "awaits",      "If",        "iff",  "each",
                              "",     "i",    "instanceofx", "implement", "Null", "undefined"};
  for (const char* text : nearMisses) {
    EXPECT_EQ(LookupAs<unsigned char>(text), nullptr) << text;
    EXPECT_EQ(LookupAs<char16_t>(text), nullptr) << text;
  }
  char16_t withHighUnit[] = {u'i', char16_t(0x166)};  // 'f' plus 0x100 must not match "if"
  EXPECT_EQ(LookupReservedWord(withHighUnit, 2), nullptr);
  // The same trap in the first unit: 0x169 cut to eight bits is 0x69, the letter i.
  char16_t highFirst[] = {char16_t(0x169), u'f'};
  EXPECT_EQ(LookupReservedWord(highFirst, 2), nullptr);
}

TEST(ReservedWords, KeywordAtomsAreWellKnownOrStatic) {
  CompilationContext cx;
  ParserAtomTable atoms(&cx);
  for (const ReservedWord& word : kReservedWords) {
    uint32_t atom = KeywordAtom(word.kind);
    ASSERT_NE(atom, kNullAtom) << word.text;
    EXPECT_FALSE(IsTableAtom(atom)) << word.text;
    // Interning the word finds the same atom.
    EXPECT_EQ(
        atoms.InternLatin1(reinterpret_cast<const unsigned char*>(word.text), strlen(word.text)),
        atom)
        << word.text;
    EXPECT_EQ(ReservedWordKindOfAtom(atom), word.kind) << word.text;
    EXPECT_STREQ(ReservedWordTextOfAtom(atom), word.text);
  }
  // Nothing was added to the table by interning all those words. This has to stand before "lets"
  // is interned below.
  EXPECT_EQ(atoms.Count(), 0u);
  EXPECT_EQ(KeywordAtom(TokenKind::KwInPrivate), kNullAtom);
  EXPECT_EQ(KeywordAtom(TokenKind::KwEach), kNullAtom);
  EXPECT_EQ(KeywordAtom(TokenKind::Plus), kNullAtom);
  // For "if" the sum is 18 * 64 + 15 = 1167, or 0x48F, so the atom is 0x2002048F.
  EXPECT_EQ(KeywordAtom(TokenKind::KwIf), 0x20020000u + 18 * 64 + 15);
  uint32_t plain = atoms.InternTwoByte(u"lets", 4);
  EXPECT_EQ(ReservedWordKindOfAtom(plain), TokenKind::Limit);
  EXPECT_EQ(ReservedWordTextOfAtom(plain), nullptr);
  // An atom of another name with a static form is no keyword either.
  EXPECT_EQ(ReservedWordKindOfAtom(atoms.InternTwoByte(u"ab", 2)), TokenKind::Limit);
  for (TokenKind kind :
       {TokenKind::KwIn, TokenKind::KwTypeof, TokenKind::KwThis, TokenKind::KwSuper}) {
    EXPECT_TRUE(AtomIsKeyword(KeywordAtom(kind))) << DescribeTokenKind(kind);
  }
  // These have atoms as reserved words, yet AtomIsKeyword is narrower and refuses them;
  // IsKeywordProper draws the same line for kinds in the next test.
  for (TokenKind kind : {TokenKind::KwTrue, TokenKind::KwYield, TokenKind::KwAwait,
                         TokenKind::KwLet, TokenKind::KwEnum}) {
    EXPECT_FALSE(AtomIsKeyword(KeywordAtom(kind))) << DescribeTokenKind(kind);
  }
}

TEST(ReservedWords, RangesOfKinds) {
  EXPECT_TRUE(IsKeywordProper(TokenKind::KwIn));
  EXPECT_TRUE(IsKeywordProper(TokenKind::KwTypeof));
  EXPECT_TRUE(IsKeywordProper(TokenKind::KwThis));
  EXPECT_TRUE(IsKeywordProper(TokenKind::KwSuper));
  EXPECT_FALSE(IsKeywordProper(TokenKind::KwTrue));
  EXPECT_FALSE(IsKeywordProper(TokenKind::KwYield));
  EXPECT_FALSE(IsKeywordProper(TokenKind::KwLet));
  EXPECT_FALSE(IsKeywordProper(TokenKind::KwEnum));
}

}  // namespace
}  // namespace js::frontend

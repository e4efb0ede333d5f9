/*
 * Pins the case helpers of CaseMapping.h down to exact results. ICU's own functions are the
 * reference for the single-character mappings and for the ASCII string paths, while tables of
 * literal rows cover special folds, surrogate pairs, diacritics and malformed UTF-8. Each test
 * builds its own input and shares no state with the others, so they can run in any order. Text
 * wraps a UTF-16 view as the bqString that the string functions take.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

#include "intl/unicharutil/CaseMapping.h"

namespace halvane::unicode {
namespace {

bqString Text(std::u16string_view aText) { return bqString(aText.data(), aText.size()); }

// The ASCII fast paths must agree with ICU's general path on every unit, at every length and
// alignment of the 16-unit vector loop.
TEST(CaseMappingTest, AsciiPathsAgreeWithGeneralPathAtEveryLengthAndAlignment) {
  std::u16string all;
  for (char16_t c = 0; c < 0x100; ++c) all.push_back(c);
  // These extra units leave the Latin-1 range or cross back into ASCII: U+0130 lower-cases to 'i'
  // and U+0131 upper-cases to 'I'. A vector path that looked only at ASCII bytes would miss both.
  all += u"\u0130\u0131\u03A3\u00DF";
  for (size_t offset = 0; offset < 17; ++offset) {
    // Steps of 7 reach every remainder modulo 16 (0, 7, 14, 5, 12 and so on), because 7 and 16
    // share no factor. The tail left after the 16-unit blocks is thus tried at every size without
    // running all 260 lengths.
    for (size_t length = 0; offset + length <= all.size(); length += 7) {
      bqString source = Text(std::u16string_view(all).substr(offset, length));
      bqString lower, ascii, upper;
      ToLowerCase(source, lower);
      ToLowerCaseAscii(source, ascii);
      ToUpperCase(source, upper);
      ASSERT_EQ(lower.Length(), length);
      ASSERT_EQ(ascii.Length(), length);
      for (size_t i = 0; i < length; ++i) {
        char16_t c = source.CharAt(i);
        ASSERT_EQ(lower.CharAt(i), char16_t(u_tolower(c))) << offset << "/" << length;
        ASSERT_EQ(upper.CharAt(i), char16_t(u_toupper(c))) << offset << "/" << length;
        // Only A to Z may change in the ASCII variant: 0x41 becomes 0x61, while U+00C9 must stay
        // as it is although the general path lowers it.
        char16_t expected = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
        ASSERT_EQ(ascii.CharAt(i), expected) << offset << "/" << length;
      }
    }
  }
}

// The tokenizer below intl calls ICU's mapping functions directly; these must give the same.
TEST(CaseMappingTest, SingleCharacterMappingsMatchIcuOnEveryBmpCodePoint) {
  // The counter is 32 bits wide because a char16_t would wrap from 0xFFFF to 0 and the loop would
  // not end. Surrogate code points are part of the sweep.
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    ASSERT_EQ(ToLowerCase(c), uint32_t(u_tolower(UChar32(c)))) << std::hex << c;
    ASSERT_EQ(ToUpperCase(c), uint32_t(u_toupper(UChar32(c)))) << std::hex << c;
    // Both of these fold to 'i' here, whereas ICU's default folding leaves them unchanged.
    // SingleCharacterEdgeCases checks them instead.
    if (c != 0x130 && c != 0x131) {
      ASSERT_EQ(ToFoldedCase(c), uint32_t(u_foldCase(UChar32(c), U_FOLD_CASE_DEFAULT)))
          << std::hex << c;
    }
  }
}

TEST(CaseMappingTest, SingleCharacterEdgeCases) {
  struct Row {
    const char* name;
    // The pointer's type selects the single-character overload of each function; the string
    // overloads of the same name do not match it.
    uint32_t (*map)(uint32_t);
    uint32_t in, out;
  } rows[] = {
      {"fold dotted I", ToFoldedCase, 0x130, 0x69},
      {"fold dotless i", ToFoldedCase, 0x131, 0x69},
      {"lower dotted I", ToLowerCase, 0x130, 0x69},
      {"title of lower dz", ToTitleCase, 0x1C6, 0x1C5},
      {"title of upper DZ unchanged", ToTitleCase, 0x1C4, 0x1C4},
      {"title of ASCII", ToTitleCase, 'q', 'Q'},
      {"upper deseret", ToUpperCase, 0x10428, 0x10400},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.map(row.in), row.out) << row.name;
  }
}

// U+10428 is the pair D801 DC28 and its capital U+10400 is D801 DC00, so only the second unit
// changes. Mapping unit by unit would leave the pair untouched.
TEST(CaseMappingTest, StringsMapSurrogatePairsAsOneCodePoint) {
  bqString pair = Text(u"\xD801\xDC28");
  ToUpperCase(pair);
  EXPECT_TRUE(pair.EqualsString(Text(u"\xD801\xDC00")));
  // An unpaired high surrogate passes through and must not swallow the unit after it: the x is
  // still upper-cased.
  bqString lone = Text(u"\xD801x");
  ToUpperCase(lone);
  EXPECT_TRUE(lone.EqualsString(Text(u"\xD801X")));
  bqString folded = Text(u"\u0130STANBUL");
  ToFoldedCase(folded);
  EXPECT_TRUE(folded.EqualsString(Text(u"istanbul")));
}

TEST(CaseMappingTest, Comparators) {
  EXPECT_EQ(CaseInsensitiveComparator16(u"abc", u"ABCD", 3, 4), -1);
  // Length decides before content in the UTF-16 comparators: "b" sorts before "AA" because it is
  // shorter. The UTF-8 comparator below gives 1 for the same pair, as it compares characters first
  // and uses length only when one text is a prefix of the other. The two orders must not be mixed
  // in one sorted container.
  EXPECT_EQ(CaseInsensitiveComparator16(u"b", u"AA", 1, 2), -1);
  EXPECT_EQ(CaseInsensitiveComparator16(u"HeLLo", u"hello", 5, 5), 0);
  EXPECT_EQ(CaseInsensitiveComparator16(u"\u00C9a", u"\u00E9b", 2, 2), -1);
  EXPECT_EQ(CaseInsensitiveComparator16(u"\xD801\xDC00", u"\xD801\xDC28", 2, 2), 0);
  EXPECT_EQ(AsciiCaseInsensitiveComparator16(u"ABC", u"abd", 3, 3), -1);
  EXPECT_EQ(AsciiCaseInsensitiveComparator16(u"\u00C9", u"\u00E9", 1, 1), -1);
  EXPECT_EQ(CaseInsensitiveCompareUtf8("b", "AA", 1, 2), 1);
  EXPECT_EQ(CaseInsensitiveCompareUtf8("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", 5, 5), 0);
  EXPECT_EQ(CaseInsensitiveCompareUtf8("ab", "abc", 2, 3), -1);
  EXPECT_EQ(CaseInsensitiveCompareUtf8("\xE2\x82", "a", 2, 1), -1);  // cut sequence
  // Malformed input does not equal even itself. A result of -1 can therefore mean a decoding
  // failure and not only an order.
  EXPECT_EQ(CaseInsensitiveCompareUtf8("\xFF", "\xFF", 1, 1), -1);   // no valid lead
}

TEST(CaseMappingTest, Utf8CharsEqualFoldsDiacriticsOnRequest) {
  const char* e_acute = "\xC3\xA9";
  const char* nextA;
  const char* nextB;
  // Starting from true shows that a successful comparison clears the flag.
  bool error = true;
  EXPECT_TRUE(CaseInsensitiveUtf8CharsEqual(e_acute, "E", e_acute + 2, "E" + 1, &nextA, &nextB,
                                            &error, false));
  EXPECT_FALSE(error);
  // With the last argument true the accent counts, so the pair that matched above now differs.
  EXPECT_FALSE(CaseInsensitiveUtf8CharsEqual(e_acute, "e", e_acute + 2, "e" + 1, &nextA, &nextB,
                                             &error, true));
  // The literal is split because 'a' is a hex digit and would otherwise be read as part of the
  // \x81 escape.
  const char* withAccent =
      "\xCC\x81"
      "a";  // U+0301 then a
  EXPECT_TRUE(CaseInsensitiveUtf8CharsEqual(withAccent, "a", withAccent + 3, "a" + 1, &nextA,
                                            &nextB, &error, false));
  // The mark is skipped and the letter after it consumed: two bytes for U+0301 and one for 'a'.
  EXPECT_EQ(nextA, withAccent + 3);
  EXPECT_FALSE(CaseInsensitiveUtf8CharsEqual("\xC3", "a", "\xC3" + 1, "a" + 1, &nextA, &nextB,
                                             &error, false));
  EXPECT_TRUE(error);
}

TEST(CaseMappingTest, BaseLettersAndDiacritics) {
  // Rows whose two values are equal are characters that must come back unchanged, such as the
  // ligatures U+00C6 and U+FB01.
  struct Row {
    uint32_t in, base;
  } rows[] = {{0xC0, 'A'},      {0xC5, 'A'},   {0x100, 'A'}, {0x212B, 'A'}, {0xE9, 'e'},
              {0xFF, 'y'},      {0xC7, 'C'},   {0xD0, 'D'},  {0xD8, 'O'},   {0x141, 'L'},
              {0xA1, '!'},      {0xFF21, 'A'}, {0xC6, 0xC6}, {0xDF, 0xDF},  {0xAA, 0xAA},
              {0xFB01, 0xFB01}, {'z', 'z'}};
  for (const Row& row : rows) {
    EXPECT_EQ(GetBaseLetter(row.in), row.base) << std::hex << row.in;
  }
  for (uint32_t c : {0x300u, 0x34Eu, 0x350u, 0x36Fu, 0x483u, 0x591u, 0x64Bu, 0x1DC0u, 0x20D0u,
                     0x302Au, 0xFE20u, 0x16AF0u}) {
    EXPECT_TRUE(IsCombiningDiacritic(c)) << std::hex << c;
  }
  // U+034F lies between two marks that do count, U+034E and U+0350. A 32-byte bitmap covers 256
  // characters, so the 490 entries of kDiacriticIndex end at U+1E9FF; U+1EA00 is the first code
  // point past them.
  for (uint32_t c : {0x34Fu, uint32_t('a'), 0x488u, 0x1EA00u, 0x10FFFFu}) {
    EXPECT_FALSE(IsCombiningDiacritic(c)) << std::hex << c;
  }
  struct StripRow {
    std::u16string_view in, out;
  } strips[] = {{u"\u00C5land", u"Aland"},
                {u"\u0301", u""},
                {u"e\u0301", u"e"},
                {u"na\u00EFve caf\u00E9", u"naive cafe"},
                {u"\xD83D\xDE00", u"\xD83D\xDE00"}};
  // Stripping can shorten the text: 'e' with U+0301 goes from two units to one, and a lone mark
  // leaves an empty string. Precomposed letters keep their length.
  for (const StripRow& row : strips) {
    bqString text = Text(row.in);
    StripDiacritics(text);
    EXPECT_TRUE(text.EqualsString(Text(row.out)));
  }
}

TEST(CaseMappingTest, StrictUtf8Decoding) {
  // A bad sequence yields one U+FFFD and consumes only the bytes that could still have begun a
  // valid character. F0 90 80 'A' consumes three, so 'A' is decoded next; E0 80 consumes one,
  // since 80 may not follow E0.
  struct Row {
    const char* name;
    std::string bytes;
    uint32_t ch;
    size_t consumed;
    bool error;
  } rows[] = {
      {"ascii", "A", 'A', 1, false},
      {"two bytes", "\xC3\xA9", 0xE9, 2, false},
      {"overlong after E0", std::string("\xE0\x80", 2), 0xFFFD, 1, true},
      {"cut four bytes",
       "\xF0\x90\x80"
       "A",
       0xFFFD, 3, true},
      {"surrogate after ED", "\xED\xA0\x80", 0xFFFD, 1, true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, true},
      {"lone continuation", "\x80", 0xFFFD, 1, true},
      {"C0 lead", "\xC0\xAF", 0xFFFD, 1, true},
      {"emoji", "\xF0\x9F\x98\x80", 0x1F600, 4, false},
  };
  for (const Row& row : rows) {
    const char* p = row.bytes.data();
    bool error = false;
    EXPECT_EQ(NextUtf8CodePoint(&p, row.bytes.data() + row.bytes.size(), &error), row.ch)
        << row.name;
    EXPECT_EQ(size_t(p - row.bytes.data()), row.consumed) << row.name;
    EXPECT_EQ(error, row.error) << row.name;
  }
}

TEST(CaseMappingTest, Utf8HashEqualsUtf16Hash) {
  bool error = true;
  EXPECT_EQ(HashUtf8AsUtf16("", 0, &error), 0u);
  EXPECT_FALSE(error);
  std::u16string utf16 = u"h\u00E9llo \xD83D\xDE00";
  // The expected value is built from UTF-16 units, so the emoji's four bytes must be hashed as its
  // two surrogates, D83D and DE00.
  uint32_t expected = 0;
  for (char16_t c : utf16) expected = AddToHash(expected, c);
  const char utf8[] = "h\xC3\xA9llo \xF0\x9F\x98\x80";
  EXPECT_EQ(HashUtf8AsUtf16(utf8, sizeof(utf8) - 1, &error), expected);
  EXPECT_FALSE(error);
  // One bad byte discards the whole hash, even after a valid 'a'. As 0 is also the hash of the
  // empty text, only the flag tells the two apart.
  EXPECT_EQ(HashUtf8AsUtf16("a\xFF", 2, &error), 0u);
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace halvane::unicode

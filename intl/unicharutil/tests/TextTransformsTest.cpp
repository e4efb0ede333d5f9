/*
 * Runs the Greek and Irish upper-casing machines over whole strings and checks the table-driven
 * lookups for special casing, width forms and digit shaping. GreekUpper and IrishUpper play the
 * caller's part: they hold the state, collect the output and go back to a remembered position when
 * the machine asks for it. The special casing test reads SpecialCasing.txt from the directory the
 * build names and fails if it can't be opened; the others need only their own rows.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "intl/unicharutil/CaseMapping.h"
#include "intl/unicharutil/TextTransforms.h"

namespace halvane::unicode {
namespace {

// Upper-cases a text with the Greek machine, applying the eta marks as a caller does.
std::u16string GreekUpper(std::u16string_view aText) {
  std::u16string out;
  uint32_t state = 0;
  // npos means that no eta is waiting to be changed.
  size_t etaPosition = std::u16string::npos;
  for (char16_t c : aText) {
    bool mark = false, update = false;
    uint32_t ch = UpperCaseGreek(c, &state, &mark, &update);
    // The update comes first because it concerns a character already in out. Handled later, it
    // would be lost when the current character is dropped, and a new mark would overwrite the old
    // position.
    if (update && etaPosition != std::u16string::npos) {
      out[etaPosition] = 0x0397;
      etaPosition = std::u16string::npos;
    }
    if (ch == kNoCharacter) continue;
    // Taken before the push, the size is the index this character is about to get.
    if (mark) etaPosition = out.size();
    out.push_back(char16_t(ch));
  }
  return out;
}

TEST(CaseMapTransformsTest, GreekUpperCasing) {
  // The machine sees one character at a time, so it learns only from the next one whether an
  // accented eta stands alone. Between spaces U+03AE stays U+0389, but before alpha it ends as
  // U+0397. The first row turns iota into U+03AA because, with the accent gone from alpha, a plain
  // iota would read as a diphthong.
  struct Row {
    const char* name;
    std::u16string_view in, out;
  } rows[] = {
      {"accented alpha then iota keeps a diaeresis", u"\u03AC\u03B9", u"\u0391\u03AA"},
      {"lone disjunctive eta keeps its accent", u" \u03AE ", u" \u0389 "},
      {"eta followed by a letter loses it", u"\u03AE\u03B1", u"\u0397\u0391"},
      {"combining acute after alpha is dropped", u"\u03B1\u0301", u"\u0391"},
      {"a second acute is kept", u"\u03B1\u0301\u0301", u"\u0391\u0301"},
      {"oxia eta never keeps its accent", u"\u1F75", u"\u0397"},
      {"omicron upsilon with accent", u"\u03BF\u03CD", u"\u039F\u03A5"},
      {"plain word", u"\u03BA\u03B1\u03BB\u03B7", u"\u039A\u0391\u039B\u0397"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(GreekUpper(row.in), std::u16string(row.out)) << row.name;
  }
  // GreekUpper's result can't show whether an eta was right at once or replaced later. This direct
  // call shows that U+1F75 gives U+0397 immediately and sets no mark.
  uint32_t state = 0;
  bool mark = false, update = false;
  EXPECT_EQ(UpperCaseGreek(0x1F75, &state, &mark, &update), 0x0397u);
  EXPECT_FALSE(mark);
  EXPECT_EQ(state, 11u);
}

// Upper-cases a text with the Irish machine, applying the actions as a caller does.
std::u16string IrishUpper(std::u16string_view aText) {
  std::u16string out;
  uint8_t state = 0;
  size_t marked = 0;
  for (char16_t c : aText) {
    bool mark = false;
    IrishAction action = IrishAction::None;
    uint32_t ch = UpperCaseIrish(c, &state, &mark, &action);
    if (mark) marked = out.size();
    out.push_back(char16_t(ch));
    // Unlike in GreekUpper, the action runs after the current character is stored, since it may
    // touch the character at marked + 1, which has to be in out by then.
    switch (action) {
      case IrishAction::None:
        break;
      case IrishAction::LowerMarked:
        out[marked] = char16_t(ToLowerCase(out[marked]));
        break;
      case IrishAction::LowerMarkedAndNext:
        out[marked] = char16_t(ToLowerCase(out[marked]));
        out[marked + 1] = char16_t(ToLowerCase(out[marked + 1]));
        break;
      case IrishAction::LowerMarkedDropHyphen:
        out[marked] = char16_t(ToLowerCase(out[marked]));
        // With marked at 0 and "T-U" in out, the T is lowered and index 1 erased, leaving "tU".
        // The erased unit lies after marked, so that index stays valid.
        out.erase(marked + 1, 1);
        break;
    }
  }
  return out;
}

TEST(CaseMapTransformsTest, IrishUpperCasingKeepsMutationPrefixes) {
  EXPECT_EQ(IrishUpper(u"t-uisce"), u"tUISCE");
  EXPECT_EQ(IrishUpper(u"bhfuil"), u"bhFUIL");
  EXPECT_EQ(IrishUpper(u"mbean"), u"mBEAN");
  EXPECT_EQ(IrishUpper(u"cat"), u"CAT");
  EXPECT_EQ(IrishClass(u'k'), 18);
  EXPECT_EQ(IrishClass(0x00E9), 15);
  EXPECT_EQ(IrishClass(u'1'), 19);
}

// Every unconditional multi-character row of the database's file is found, with its units.
TEST(CaseMapTransformsTest, SpecialCasingMatchesTheDatabaseFile) {
  std::ifstream file(VORNIX_UNICODE_DATA_DIR "/SpecialCasing.txt");
  ASSERT_TRUE(file) << "unicode-data is not installed";
  std::string line;
  int checked = 0;
  while (std::getline(file, line)) {
    line = line.substr(0, line.find('#'));
    std::vector<std::string> fields;
    std::stringstream stream(line);
    for (std::string field; std::getline(stream, field, ';');) fields.push_back(field);
    // The fields are code, lower, title, upper and an optional condition. Blank and comment lines
    // yield fewer than four. An unconditional row can still have a fifth field made of the spaces
    // before its comment, so the field is tested for content and not just for presence.
    if (fields.size() < 4 ||
        (fields.size() > 4 && fields[4].find_first_not_of(' ') != std::string::npos)) {
      continue;
    }
    uint32_t code = std::stoul(fields[0], nullptr, 16);
    // The order follows the file's columns, because lookups[k] is checked against fields[1 + k].
    const SpecialCasingEntry* (*lookups[])(uint32_t) = {LookupSpecialLower, LookupSpecialTitle,
                                                        LookupSpecialUpper};
    for (int k = 0; k < 3; ++k) {
      std::vector<uint32_t> units;
      std::stringstream mapping(fields[1 + k]);
      for (std::string unit; mapping >> unit;) units.push_back(std::stoul(unit, nullptr, 16));
      const SpecialCasingEntry* entry = lookups[k](code);
      // Mappings to a single character have no place in these tables. U+00DF lower-cases to
      // itself, so that lookup must give null, while its title form 0053 0073 is stored as 0053,
      // 0073, 0.
      if (units.size() < 2) {
        EXPECT_EQ(entry, nullptr) << std::hex << code;
        continue;
      }
      ASSERT_NE(entry, nullptr) << std::hex << code;
      for (size_t u = 0; u < 3; ++u) {
        EXPECT_EQ(entry->mMapping[u], u < units.size() ? units[u] : 0u) << std::hex << code;
      }
      ++checked;
    }
  }
  // The sum counts mappings and not rows: U+00DF adds two, one for title and one for upper case.
  // It also keeps a file that parsed to nothing from passing.
  EXPECT_EQ(checked, 1 + 102 + 48);
  EXPECT_EQ(LookupSpecialUpper(0x41), nullptr);
}

TEST(CaseMapTransformsTest, FullWidthPairsAreInverses) {
  // The wide form is not always the higher code point: ASCII moves up to U+FF01 and beyond, but
  // the half-width U+FF61 maps down to U+3002.
  struct Row {
    uint32_t narrow, wide;
  } rows[] = {{0x20, 0x3000},   {0x21, 0xFF01},   {0x7E, 0xFF5E},   {0xA2, 0xFFE0},
              {0x20A9, 0xFFE6}, {0x2985, 0xFF5F}, {0xFF61, 0x3002}, {0xFF65, 0x30FB},
              {0xFF9E, 0x3099}, {0xFFA0, 0x3164}, {0xFFE8, 0x2502}};
  for (const Row& row : rows) {
    EXPECT_EQ(ToFullWidth(row.narrow), row.wide) << std::hex << row.narrow;
    EXPECT_EQ(FromFullWidth(row.wide), row.narrow) << std::hex << row.wide;
  }
  // Since each changed character must map back to itself, no two narrow characters can share a
  // wide form.
  int pairs = 0;
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    uint32_t wide = ToFullWidth(c);
    if (wide != c) {
      ++pairs;
      EXPECT_EQ(FromFullWidth(wide), c) << std::hex << c;
    }
  }
  EXPECT_EQ(pairs, 226);
  EXPECT_EQ(ToFullWidth(0x1F600), 0x1F600u);
  EXPECT_EQ(ToFullWidth('a'), 0xFF41u);
}

TEST(CaseMapTransformsTest, DigitShaping) {
  // The digit 3 appears in three sets: 0x33, 0x663 and 0x6F3. In these rows styles 1 and 5 give a
  // non-ASCII digit only after Arabic, while 4 and 6 give one without it. Styles 0 and 7 change
  // nothing.
  struct Row {
    char16_t in;
    bool previousIsArabic;
    uint32_t style;
    char16_t out;
  } rows[] = {
      {u'3', true, 1, 0x663},  {u'3', false, 1, u'3'},  {0x663, false, 2, u'3'},
      {0x6F3, false, 3, u'3'}, {u'3', false, 4, 0x663}, {0x6F3, false, 4, 0x663},
      {u'3', true, 5, 0x6F3},  {0x663, false, 5, u'3'}, {0x663, false, 6, 0x6F3},
      {u'3', true, 0, u'3'},   {u'3', true, 7, u'3'},   {u'a', true, 4, u'a'},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ShapeDigit(row.in, row.previousIsArabic, row.style), row.out)
        << std::hex << int(row.in) << " style " << row.style;
  }
  // The '1' that opens the buffer stays, while '2', which has a unit before it, becomes U+0662
  // under the same style.
  char16_t digits[] = {u'1', u'2'};
  EXPECT_EQ(ShapeDigits(digits, 2, 1), BQ_OK);
  EXPECT_EQ(digits[0], u'1');
  EXPECT_EQ(digits[1], 0x662);
}

}  // namespace
}  // namespace halvane::unicode

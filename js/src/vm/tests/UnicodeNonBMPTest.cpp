// Supplementary-plane identifier tests and special upper-casing, over every code point.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "js/src/vm/UnicodeNonBMP.h"

namespace js::unicode {
namespace {

// U+11173 is the row that separates the two predicates: it may continue an identifier but not
// start one. U+33479 and U+3347A sit on either side of a range end, so an off-by-one in the last
// entry shows up here.
TEST(UnicodeNonBMP, IdentifierExamples) {
  struct Row {
    uint32_t codePoint;
    bool start;
    bool part;
  };
  const Row kRows[] = {
      {0x11144, true, true},  {0x11150, true, true},  {0x11173, false, true},
      {0x1EE7E, true, true},  {0x33479, true, true},  {0x3347A, false, false},
      {0x1F600, false, false}, {0x10FFFF, false, false},
  };
  for (const Row& row : kRows) {
    EXPECT_EQ(IsIdentifierStartNonBMP(row.codePoint), row.start) << std::hex << row.codePoint;
    EXPECT_EQ(IsIdentifierPartNonBMP(row.codePoint), row.part) << std::hex << row.codePoint;
  }
}

TEST(UnicodeNonBMP, AgreesWithTheCharacterDataOverEveryCodePoint) {
  for (uint32_t c = 0x10000; c <= 0x10FFFF; ++c) {
    // These two ranges count as identifier characters whatever ICU answers, so the expected result
    // does not depend on whether the linked ICU data already knows them.
    bool newer = (c >= 0x2EBF0 && c <= 0x2EE5D) || (c >= 0x323B0 && c <= 0x33479);
    bool start = u_hasBinaryProperty(UChar32(c), UCHAR_ID_START) || newer;
    bool part = u_hasBinaryProperty(UChar32(c), UCHAR_ID_CONTINUE) || newer;
    ASSERT_EQ(IsIdentifierStartNonBMP(c), start) << std::hex << c;
    ASSERT_EQ(IsIdentifierPartNonBMP(c), part) << std::hex << c;
    // This reads as "start implies part". The two assertions above have already tied both values
    // to the functions, so the rule holds for them too.
    ASSERT_TRUE(!start || part) << std::hex << c;
  }
}

TEST(UnicodeNonBMP, SpecialUpperCasingOverEveryCodeUnit) {
  size_t special = 0;
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    char16_t unit = char16_t(c);
    UChar upper[4];
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strToUpper(upper, 4, reinterpret_cast<const UChar*>(&unit), 1, "", &status);
    // Only mappings that grow count as special: U+00DF gives "SS", length 2, while 'a' gives "A",
    // length 1, and is not expected here. Surrogate halves are excluded by range.
    bool expected = U_SUCCESS(status) && length > 1 && !(c >= 0xD800 && c <= 0xDFFF);
    ASSERT_EQ(ChangesWhenUpperCasedSpecialCasing(unit), expected) << std::hex << c;
    if (expected) {
      ++special;
      ASSERT_EQ(LengthUpperCaseSpecialCasing(unit), size_t(length));
      char16_t out[4] = {};
      size_t index = 0;
      AppendUpperCaseSpecialCasing(unit, out, &index);
      ASSERT_EQ(index, size_t(length));
      for (int32_t i = 0; i < length; ++i) {
        ASSERT_EQ(out[i], char16_t(upper[i]));
      }
    } else {
      ASSERT_EQ(LengthUpperCaseSpecialCasing(unit), 0u);
    }
  }
  // The fixed total keeps the loop from passing vacuously: if every ICU call failed, nothing would
  // be expected and the branch above would not run.
  EXPECT_EQ(special, 102u);
}

TEST(UnicodeNonBMP, SpecialUpperCasingExamples) {
  struct Row {
    char16_t unit;
    std::u16string upper;
  };
  const Row kRows[] = {
      {0x00DF, u"SS"},
      {0xFB03, u"FFI"},
      {0x1F80, u"\u1F08\u0399"},
      {0x0390, u"\u0399\u0308\u0301"},
      {0x1FBC, u"\u0391\u0399"},
  };
  for (const Row& row : kRows) {
    char16_t out[4] = {};
    size_t index = 0;
    AppendUpperCaseSpecialCasing(row.unit, out, &index);
    EXPECT_EQ(std::u16string(out, index), row.upper) << std::hex << int(row.unit);
  }
  // A unit without a special mapping must leave the index alone and write nothing, which is why a
  // null output is acceptable here.
  for (char16_t none : {char16_t(0xFB07), char16_t(0xFB18), char16_t('a')}) {
    size_t index = 0;
    AppendUpperCaseSpecialCasing(none, nullptr, &index);
    EXPECT_EQ(index, 0u);
  }
}

}  // namespace
}  // namespace js::unicode

/*
 * Answers identifier tests from ICU's property data, widened by two fixed ideograph ranges, and
 * expands single code units into longer upper-case text. The kSpecial table alone decides whether
 * a unit is expanded, and ICU then supplies the mapped units. The length query and the append both
 * consult the table first and then run the same conversion, so a buffer sized with the one fits
 * what the other writes.
 */
#include "js/src/vm/UnicodeNonBMP.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace js::unicode {

namespace {

// Identifier letters the system's Unicode character data may not know yet: CJK Unified
// Ideographs Extensions I (U+2EBF0..U+2EE5D) and J (U+323B0..U+33479).
bool IsNewIdeograph(uint32_t aCodePoint) {
  return (aCodePoint >= 0x2EBF0 && aCodePoint <= 0x2EE5D) ||
         (aCodePoint >= 0x323B0 && aCodePoint <= 0x33479);
}

// Both ends are inclusive; a lone unit has first equal to last.
struct SpecialRange {
  char16_t first;
  char16_t last;
};

// The code units with a multi-unit unconditional upper case.
constexpr SpecialRange kSpecial[] = {
    {0x00DF, 0x00DF}, {0x0149, 0x0149}, {0x01F0, 0x01F0}, {0x0390, 0x0390}, {0x03B0, 0x03B0},
    {0x0587, 0x0587}, {0x1E96, 0x1E9A}, {0x1F50, 0x1F50}, {0x1F52, 0x1F52}, {0x1F54, 0x1F54},
    {0x1F56, 0x1F56}, {0x1F80, 0x1FAF}, {0x1FB2, 0x1FB4}, {0x1FB6, 0x1FB7}, {0x1FBC, 0x1FBC},
    {0x1FC2, 0x1FC4}, {0x1FC6, 0x1FC7}, {0x1FCC, 0x1FCC}, {0x1FD2, 0x1FD3}, {0x1FD6, 0x1FD7},
    {0x1FE2, 0x1FE4}, {0x1FE6, 0x1FE7}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FF7}, {0x1FFC, 0x1FFC},
    {0xFB00, 0xFB06}, {0xFB13, 0xFB17},
};

// The full upper case of one unit, from the character data; its length.
int32_t FullUpperCase(char16_t aUnit, char16_t (&aOut)[4]) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToUpper(reinterpret_cast<UChar*>(aOut), 4,
                                reinterpret_cast<const UChar*>(&aUnit), 1, "", &status);
  // A failed conversion counts as length 0, so the append writes nothing. For U+00DF the result is
  // "SS", length 2.
  return U_SUCCESS(status) ? length : 0;
}

}  // namespace

bool IsIdentifierStartNonBMP(uint32_t aCodePoint) {
  return u_hasBinaryProperty(UChar32(aCodePoint), UCHAR_ID_START) || IsNewIdeograph(aCodePoint);
}

bool IsIdentifierPartNonBMP(uint32_t aCodePoint) {
  return u_hasBinaryProperty(UChar32(aCodePoint), UCHAR_ID_CONTINUE) ||
         IsNewIdeograph(aCodePoint);
}

bool ChangesWhenUpperCasedSpecialCasing(char16_t aUnit) {
  for (const SpecialRange& range : kSpecial) {
    if (aUnit >= range.first && aUnit <= range.last) {
      return true;
    }
  }
  return false;
}

size_t LengthUpperCaseSpecialCasing(char16_t aUnit) {
  if (!ChangesWhenUpperCasedSpecialCasing(aUnit)) {
    return 0;
  }
  char16_t mapped[4];
  return size_t(FullUpperCase(aUnit, mapped));
}

void AppendUpperCaseSpecialCasing(char16_t aUnit, char16_t* aOut, size_t* aIndex) {
  if (!ChangesWhenUpperCasedSpecialCasing(aUnit)) {
    return;
  }
  char16_t mapped[4];
  int32_t length = FullUpperCase(aUnit, mapped);
  // Room is not checked: aOut needs as many free units from *aIndex on as
  // LengthUpperCaseSpecialCasing reports. With U+00DF and *aIndex 5, units 5 and 6 are written and
  // *aIndex ends at 7.
  for (int32_t i = 0; i < length; ++i) {
    aOut[(*aIndex)++] = mapped[i];
  }
}

}  // namespace js::unicode

// The character-level engines that text-transform code drives one character at a time: Greek
// upper-casing without accents (a state machine), Irish upper-casing that keeps mutation prefixes
// in lower case, multi-character special casing, full-width and narrow-width forms and digit
// shaping for bidirectional text. The caller keeps each machine's state between calls, 0 at the
// start of a text. Pure functions: safe from any thread.
#ifndef INTL_UNICHARUTIL_TEXTTRANSFORMS_H_
#define INTL_UNICHARUTIL_TEXTTRANSFORMS_H_

#include <stdint.h>

#include "intl/unicharutil/UnicharTables.h"
#include "kelcom/base/bqError.h"

namespace halvane::unicode {

// What UpperCaseGreek answers for a dropped input character.
constexpr uint32_t kNoCharacter = 0xFFFFFFFFu;

// The output code point or kNoCharacter. aMarkEta: remember the output position of this
// character; aUpdateEta: replace the character at the remembered position by U+0397.
uint32_t UpperCaseGreek(uint32_t aCh, uint32_t* aState, bool* aMarkEta, bool* aUpdateEta);

// What the caller does at the remembered position (set by aMark).
enum class IrishAction : uint8_t {
  None = 0,
  LowerMarked = 1,            // lower-case the marked character
  LowerMarkedAndNext = 2,     // lower-case it and the one after it
  LowerMarkedDropHyphen = 3,  // lower-case it and remove the hyphen that follows it
};
uint8_t IrishClass(uint32_t aCh);
// ToUpperCase (aCh); sets aMark and aAction from the table.
uint32_t UpperCaseIrish(uint32_t aCh, uint8_t* aState, bool* aMark, IrishAction* aAction);

// The unconditional multi-character mapping of aCh, or null.
const SpecialCasingEntry* LookupSpecialLower(uint32_t aCh);
const SpecialCasingEntry* LookupSpecialUpper(uint32_t aCh);
const SpecialCasingEntry* LookupSpecialTitle(uint32_t aCh);

// The wide (or, for FromFullWidth, the narrow) form of aCh, or aCh itself.
uint32_t ToFullWidth(uint32_t aCh);
uint32_t FromFullWidth(uint32_t aCh);

// Numeral styles of bidirectional digit shaping (1..6); 0 and others leave digits alone.
char16_t ShapeDigit(char16_t aUnit, bool aPreviousIsArabic, uint32_t aNumeralStyle);
bqresult ShapeDigits(char16_t* aBuffer, uint32_t aLength, uint32_t aNumeralStyle);

}  // namespace halvane::unicode

#endif  // INTL_UNICHARUTIL_TEXTTRANSFORMS_H_

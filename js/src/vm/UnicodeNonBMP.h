// Identifier tests for code points outside the Basic Multilingual Plane, and the upper-case
// mappings of the code units whose upper case is longer than one unit (SpecialCasing's
// unconditional, language-independent entries). The tokenizer classifies BMP characters itself.
#ifndef JS_SRC_VM_UNICODENONBMP_H_
#define JS_SRC_VM_UNICODENONBMP_H_

#include <stddef.h>
#include <stdint.h>

namespace js::unicode {

// ID_Start and ID_Continue for U+10000..U+10FFFF.
bool IsIdentifierStartNonBMP(uint32_t aCodePoint);
bool IsIdentifierPartNonBMP(uint32_t aCodePoint);

bool ChangesWhenUpperCasedSpecialCasing(char16_t aUnit);
// 2 or 3 for the special code units, 0 for the others.
size_t LengthUpperCaseSpecialCasing(char16_t aUnit);
// Writes the mapping at aOut[*aIndex] and advances *aIndex; nothing for other units.
void AppendUpperCaseSpecialCasing(char16_t aUnit, char16_t* aOut, size_t* aIndex);

}  // namespace js::unicode

#endif  // JS_SRC_VM_UNICODENONBMP_H_

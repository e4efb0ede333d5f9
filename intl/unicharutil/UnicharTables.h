// The generated character tables behind the case and transform helpers (GenUnicharTables.py
// writes them from the Unicode Character Database at build time). Read only through
// CaseMapping.h and TextTransforms.h.
#ifndef INTL_UNICHARUTIL_UNICHARTABLES_H_
#define INTL_UNICHARUTIL_UNICHARTABLES_H_

#include <stddef.h>
#include <stdint.h>

namespace halvane::unicode {

// One multi-character mapping: the code unit and up to three units, missing ones 0.
struct SpecialCasingEntry {
  char16_t mCode;
  char16_t mMapping[3];
};

namespace tables {

// A run of low bytes [mFirst, mLast] of one 256-block whose bases start at mOffset.
struct BaseLetterBlock {
  uint8_t mFirst;
  uint8_t mLast;
  uint16_t mOffset;
};

extern const uint8_t kBaseLetterIndex[0x111];
extern const BaseLetterBlock kBaseLetterBlocks[];
extern const size_t kBaseLetterBlockCount;
extern const uint16_t kBaseLetterValues[];
extern const size_t kBaseLetterValueCount;

extern const uint16_t kDiacriticIndex[490];
extern const uint8_t kDiacriticBitmaps[][32];

extern const uint8_t kToFullWidthIndex[1024];
extern const uint16_t kToFullWidthBlocks[][64];
extern const uint8_t kFromFullWidthIndex[1024];
extern const uint16_t kFromFullWidthBlocks[][64];

extern const SpecialCasingEntry kSpecialLower[];
extern const size_t kSpecialLowerCount;
extern const SpecialCasingEntry kSpecialUpper[];
extern const size_t kSpecialUpperCount;
extern const SpecialCasingEntry kSpecialTitle[];
extern const size_t kSpecialTitleCount;

}  // namespace tables
}  // namespace halvane::unicode

#endif  // INTL_UNICHARUTIL_UNICHARTABLES_H_

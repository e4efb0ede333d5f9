// Case mapping of single characters and 16-bit strings, case-insensitive comparison of 16-bit
// and UTF-8 text, diacritic folding for search, strict UTF-8 decoding and hashing UTF-8 as if it
// were UTF-16. Every helper takes an ASCII path without calling ICU; the rest sits on ICU's
// character properties. Pure functions: safe from any thread.
#ifndef INTL_UNICHARUTIL_CASEMAPPING_H_
#define INTL_UNICHARUTIL_CASEMAPPING_H_

#include <stddef.h>
#include <stdint.h>

#include "kelcom/strings/bqString.h"

namespace halvane::unicode {

// General categories in harfbuzz's numbering (0 Cc ... 29 Zs).
enum class GeneralCategory : uint8_t {
  Control = 0,
  Format,
  Unassigned,
  PrivateUse,
  Surrogate,
  LowercaseLetter,
  ModifierLetter,
  OtherLetter,
  TitlecaseLetter,
  UppercaseLetter,
  SpacingMark,
  EnclosingMark,
  NonSpacingMark,
  DecimalNumber,
  LetterNumber,
  OtherNumber,
  ConnectPunctuation,
  DashPunctuation,
  ClosePunctuation,
  FinalPunctuation,
  InitialPunctuation,
  OtherPunctuation,
  OpenPunctuation,
  CurrencySymbol,
  ModifierSymbol,
  MathSymbol,
  OtherSymbol,
  LineSeparator,
  ParagraphSeparator,
  SpaceSeparator,
};
// ICU's category of aCh, converted.
GeneralCategory GetGeneralCategory(uint32_t aCh);
// Letter (L*) or mark (M*).
bool IsLetterOrMark(GeneralCategory aCategory);

inline bool IsHighSurrogate(uint32_t aUnit) { return (aUnit & 0xFC00) == 0xD800; }
inline bool IsLowSurrogate(uint32_t aUnit) { return (aUnit & 0xFC00) == 0xDC00; }
inline uint32_t SurrogatePair(uint32_t aHigh, uint32_t aLow) {
  return 0x10000 + ((aHigh - 0xD800) << 10) + (aLow - 0xDC00);
}

uint32_t ToLowerCase(uint32_t aCh);
uint32_t ToUpperCase(uint32_t aCh);
uint32_t ToTitleCase(uint32_t aCh);
uint32_t ToFoldedCase(uint32_t aCh);
inline char ToLowerCaseAscii8(char aCh) {
  return (aCh >= 'A' && aCh <= 'Z') ? char(aCh + 0x20) : aCh;
}
inline char16_t ToLowerCaseAscii16(char16_t aCh) {
  return (aCh >= u'A' && aCh <= u'Z') ? char16_t(aCh + 0x20) : aCh;
}

// Whole strings: in place, or into aDest resized to the source's length. Surrogate pairs map as
// one code point; a lone surrogate maps to itself.
void ToLowerCase(bqAString& aString);
void ToLowerCase(const bqAString& aSource, bqAString& aDest);
void ToUpperCase(bqAString& aString);
void ToUpperCase(const bqAString& aSource, bqAString& aDest);
void ToFoldedCase(bqAString& aString);
// A to Z only; every other unit is copied.
void ToLowerCaseAscii(const bqAString& aSource, bqAString& aDest);

// -1, 0, 1. Strings of different lengths never compare by content: the longer one is greater.
int32_t CaseInsensitiveComparator16(const char16_t* aA, const char16_t* aB, uint32_t aLengthA,
                                    uint32_t aLengthB);
int32_t CaseInsensitiveCompare16(const char16_t* aA, const char16_t* aB, uint32_t aLength);
int32_t AsciiCaseInsensitiveComparator16(const char16_t* aA, const char16_t* aB, uint32_t aLengthA,
                                         uint32_t aLengthB);
// Compares by content whatever the lengths; -1 at once for a malformed or cut lead.
int32_t CaseInsensitiveCompareUtf8(const char* aA, const char* aB, uint32_t aLengthA,
                                   uint32_t aLengthB);
// The lower-cased next code point, or -1 (aNext untouched) for a malformed or cut sequence.
int32_t NextLowerUtf8CodePoint(const char* aPos, const char* aEnd, const char** aNext);
// Whether the next characters of aA and aB match (by base letter unless aMatchDiacritics).
bool CaseInsensitiveUtf8CharsEqual(const char* aA, const char* aB, const char* aEndA,
                                   const char* aEndB, const char** aNextA, const char** aNextB,
                                   bool* aError, bool aMatchDiacritics);

uint32_t GetBaseLetter(uint32_t aCh);
bool IsCombiningDiacritic(uint32_t aCh);
// Removes combining diacritics and replaces other non-ASCII characters by their base letters.
void StripDiacritics(bqAString& aString);

// Strict UTF-8: on a violation moves past the longest valid prefix (at least one byte), sets
// *aError when given and returns U+FFFD.
uint32_t NextUtf8CodePoint(const char** aPos, const char* aEnd, bool* aError);
// The 16-bit string hash of the text's UTF-16 form; 0 and *aError on invalid UTF-8.
uint32_t HashUtf8AsUtf16(const char* aBytes, uint32_t aLength, bool* aError);
// The hash step shared with the 16-bit string hash.
inline uint32_t AddToHash(uint32_t aHash, uint32_t aValue) {
  return (((aHash << 5) | (aHash >> 27)) ^ aValue) * 0x9E3779B9u;
}

}  // namespace halvane::unicode

#endif  // INTL_UNICHARUTIL_CASEMAPPING_H_

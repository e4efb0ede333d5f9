/*
 * Maps, compares, folds and hashes text one code point at a time, in UTF-16 and in UTF-8. ASCII
 * goes through a 128-entry table or plain arithmetic, and other code points go to ICU or to the
 * two-level tables in tables::. The whole-string mappings beyond ASCII all end in MapUnits, which
 * takes the per-character function as a template argument, joins surrogate pairs before calling it
 * and splits them afterwards, so a string keeps its length. The UTF-8 comparisons share a lenient
 * decoder that also lower-cases, while hashing uses a separate strict one. No state is kept
 * between calls.
 */
#include "intl/unicharutil/CaseMapping.h"

#include <string.h>
#include <unicode/uchar.h>

#include "intl/unicharutil/UnicharTables.h"
#include "kelcom/base/ProcessStops.h"

namespace halvane::unicode {

namespace {

constexpr uint8_t MakeAsciiLower(uint8_t aCh) {
  return (aCh >= 'A' && aCh <= 'Z') ? uint8_t(aCh + 0x20) : aCh;
}
// Built at compile time, so it needs no set-up at run time. It has no bounds check: code that
// indexes it must first test for a value below 0x80.
constexpr struct AsciiLowerTable {
  uint8_t mMap[128];
  constexpr AsciiLowerTable() : mMap() {
    for (int i = 0; i < 128; ++i) {
      mMap[i] = MakeAsciiLower(uint8_t(i));
    }
  }
} kAsciiLower;

// ICU's UCharCategory values, in order, to harfbuzz's numbering.
constexpr GeneralCategory kFromIcuCategory[30] = {
    GeneralCategory::Unassigned,
    GeneralCategory::UppercaseLetter,
    GeneralCategory::LowercaseLetter,
    GeneralCategory::TitlecaseLetter,
    GeneralCategory::ModifierLetter,
    GeneralCategory::OtherLetter,
    GeneralCategory::NonSpacingMark,
    GeneralCategory::EnclosingMark,
    GeneralCategory::SpacingMark,
    GeneralCategory::DecimalNumber,
    GeneralCategory::LetterNumber,
    GeneralCategory::OtherNumber,
    GeneralCategory::SpaceSeparator,
    GeneralCategory::LineSeparator,
    GeneralCategory::ParagraphSeparator,
    GeneralCategory::Control,
    GeneralCategory::Format,
    GeneralCategory::PrivateUse,
    GeneralCategory::Surrogate,
    GeneralCategory::DashPunctuation,
    GeneralCategory::OpenPunctuation,
    GeneralCategory::ClosePunctuation,
    GeneralCategory::ConnectPunctuation,
    GeneralCategory::OtherPunctuation,
    GeneralCategory::MathSymbol,
    GeneralCategory::CurrencySymbol,
    GeneralCategory::ModifierSymbol,
    GeneralCategory::OtherSymbol,
    GeneralCategory::InitialPunctuation,
    GeneralCategory::FinalPunctuation,
};

inline uint32_t LowerForCompare(uint32_t aCh) {
  return aCh < 0x80 ? kAsciiLower.mMap[aCh] : uint32_t(u_tolower(UChar32(aCh)));
}

// Shared by the in-place and copying members.
template <uint32_t (*Map)(uint32_t)>
void MapUnits(const char16_t* aSource, char16_t* aDest, uint32_t aLength) {
  for (uint32_t i = 0; i < aLength; ++i) {
    uint32_t unit = aSource[i];
    // The length test comes before the read of the next unit, so a high surrogate in last place
    // counts as lone and is copied unchanged.
    if (IsHighSurrogate(unit) && i + 1 < aLength && IsLowSurrogate(aSource[i + 1])) {
      uint32_t mapped = Map(SurrogatePair(unit, aSource[i + 1]));
      if (mapped > 0xFFFF) {
        // Splits the result into two units. Lower-casing U+10400 gives 0x10428: 0xD7C0 + 0x41 is
        // 0xD801, and 0xDC00 | 0x28 is 0xDC28. 0xD7C0 is 0xD800 - 0x40, which takes out the
        // 0x10000 offset in the same addition.
        aDest[i] = char16_t(0xD7C0 + (mapped >> 10));
        aDest[i + 1] = char16_t(0xDC00 | (mapped & 0x3FF));
      } else {
        // A one-unit result would leave the pair's second place unfilled, so the original pair is
        // kept.
        aDest[i] = aSource[i];
        aDest[i + 1] = aSource[i + 1];
      }
      ++i;
      continue;
    }
    aDest[i] = IsHighSurrogate(unit) || IsLowSurrogate(unit) ? char16_t(unit) : char16_t(Map(unit));
  }
}

// Maps every code point of aString in place; pairs stay pairs (every case mapping keeps a
// supplementary code point supplementary and a BMP one in the BMP).
template <uint32_t (*Map)(uint32_t)>
void MapInPlace(bqAString& aString) {
  uint32_t length = aString.Length();
  if (length == 0) {
    return;
  }
  char16_t* units = aString.BeginWriting();
  if (!units) {
    // Widened to size_t before doubling, because the byte count may not fit in 32 bits.
    AbortOnOutOfMemory(size_t(length) * 2);
  }
  // One buffer can serve as both source and destination because each step reads its one or two
  // units before writing to those same places.
  MapUnits<Map>(units, units, length);
}

}  // namespace

GeneralCategory GetGeneralCategory(uint32_t aCh) {
  int8_t type = u_charType(UChar32(aCh));
  // The range test guards the 30-entry table; a value outside it is reported as Unassigned.
  return (type >= 0 && type < 30) ? kFromIcuCategory[type] : GeneralCategory::Unassigned;
}

bool IsLetterOrMark(GeneralCategory aCategory) {
  // Relies on the enum's order: the letters (5 to 9) and the marks (10 to 12) are adjacent, so one
  // range covers both. Reordering GeneralCategory would break this test.
  return aCategory >= GeneralCategory::LowercaseLetter &&
         aCategory <= GeneralCategory::NonSpacingMark;
}

uint32_t ToLowerCase(uint32_t aCh) {
  return aCh < 0x80 ? kAsciiLower.mMap[aCh] : uint32_t(u_tolower(UChar32(aCh)));
}

// Gives one code point for one, so a character whose full upper case is longer, such as U+00DF,
// comes back unchanged.
uint32_t ToUpperCase(uint32_t aCh) {
  if (aCh < 0x80) {
    return (aCh >= 'a' && aCh <= 'z') ? aCh - 0x20 : aCh;
  }
  return uint32_t(u_toupper(UChar32(aCh)));
}

uint32_t ToTitleCase(uint32_t aCh) {
  if (aCh < 0x80) {
    return ToUpperCase(aCh);
  }
  // Only lower-case characters are changed; one that is already upper or title case is returned as
  // it is.
  return u_islower(UChar32(aCh)) ? uint32_t(u_totitle(UChar32(aCh))) : aCh;
}

uint32_t ToFoldedCase(uint32_t aCh) {
  if (aCh < 0x80) {
    return kAsciiLower.mMap[aCh];
  }
  if (aCh == 0x130 || aCh == 0x131) {
    return 'i';
  }
  return uint32_t(u_foldCase(UChar32(aCh), U_FOLD_CASE_DEFAULT));
}

namespace {
uint32_t LowerOne(uint32_t aCh) { return ToLowerCase(aCh); }
uint32_t UpperOne(uint32_t aCh) { return ToUpperCase(aCh); }
uint32_t FoldOne(uint32_t aCh) { return ToFoldedCase(aCh); }

template <uint32_t (*Map)(uint32_t)>
void MapInto(const bqAString& aSource, bqAString& aDest) {
  uint32_t length = aSource.Length();
  // The same object on both sides is mapped in place, so the source is not resized while it is
  // being read.
  if (&aSource == &aDest) {
    MapInPlace<Map>(aDest);
    return;
  }
  aDest.SetLength(length);
  if (length == 0) {
    return;
  }
  char16_t* out = aDest.BeginWriting();
  if (!out) {
    AbortOnOutOfMemory(size_t(length) * 2);
  }
  MapUnits<Map>(aSource.BeginReading(), out, length);
}
}  // namespace

void ToLowerCase(bqAString& aString) { MapInPlace<LowerOne>(aString); }
void ToLowerCase(const bqAString& aSource, bqAString& aDest) { MapInto<LowerOne>(aSource, aDest); }
void ToUpperCase(bqAString& aString) { MapInPlace<UpperOne>(aString); }
void ToUpperCase(const bqAString& aSource, bqAString& aDest) { MapInto<UpperOne>(aSource, aDest); }
void ToFoldedCase(bqAString& aString) { MapInPlace<FoldOne>(aString); }

void ToLowerCaseAscii(const bqAString& aSource, bqAString& aDest) {
  uint32_t length = aSource.Length();
  if (&aSource != &aDest) {
    aDest.SetLength(length);
  }
  if (length == 0) {
    return;
  }
  char16_t* out = aDest.BeginWriting();
  if (!out) {
    AbortOnOutOfMemory(size_t(length) * 2);
  }
  // Fetched after SetLength and BeginWriting, so that when both arguments are one string the reads
  // use the buffer being written, even if those calls moved it.
  const char16_t* in = aSource.BeginReading();
  uint32_t i = 0;
  // Sixteen units per step: the compiler turns the fixed-size inner loop into vector compares.
  for (; i + 16 <= length; i += 16) {
    char16_t block[16];
    for (int k = 0; k < 16; ++k) {
      char16_t c = in[i + k];
      // The subtraction wraps in 16 bits, so one compare tests both ends of the range: 'Z' gives
      // 25 and is shifted, while '@' gives 0xFFFF and is not.
      block[k] = char16_t(c + ((uint16_t(c - u'A') < 26) ? 0x20 : 0));
    }
    // The block is complete before it is stored, so working in place cannot disturb units still to
    // be read in this step.
    memcpy(out + i, block, sizeof(block));
  }
  for (; i < length; ++i) {
    out[i] = ToLowerCaseAscii16(in[i]);
  }
}

// Length decides before content, so "b" sorts below "aa". Past that test both arrays have the same
// length, which CaseInsensitiveCompare16 needs.
int32_t CaseInsensitiveComparator16(const char16_t* aA, const char16_t* aB, uint32_t aLengthA,
                                    uint32_t aLengthB) {
  if (aLengthA != aLengthB) {
    return aLengthA > aLengthB ? 1 : -1;
  }
  return CaseInsensitiveCompare16(aA, aB, aLengthA);
}

int32_t CaseInsensitiveCompare16(const char16_t* aA, const char16_t* aB, uint32_t aLength) {
  uint32_t i = 0;
  while (i < aLength) {
    uint32_t a = aA[i];
    uint32_t b = aB[i];
    uint32_t step = 1;
    // Both arrays hold aLength units, so this one bounds test also covers the read of aB[i + 1]
    // below.
    if (IsHighSurrogate(a) && i + 1 < aLength && IsLowSurrogate(aA[i + 1])) {
      a = SurrogatePair(a, aA[i + 1]);
      if (IsHighSurrogate(b) && IsLowSurrogate(aB[i + 1])) {
        b = SurrogatePair(b, aB[i + 1]);
      }
      step = 2;
    }
    // Equal code points need no mapping, which spares matching text the calls into ICU.
    if (a != b) {
      uint32_t la = LowerForCompare(a);
      uint32_t lb = LowerForCompare(b);
      if (la != lb) {
        return la < lb ? -1 : 1;
      }
    }
    i += step;
  }
  return 0;
}

int32_t AsciiCaseInsensitiveComparator16(const char16_t* aA, const char16_t* aB, uint32_t aLengthA,
                                         uint32_t aLengthB) {
  if (aLengthA != aLengthB) {
    return aLengthA > aLengthB ? 1 : -1;
  }
  for (uint32_t i = 0; i < aLengthA; ++i) {
    // Units from 0x80 up compare by raw value: U+00C9 and U+00E9 differ here but match in
    // CaseInsensitiveComparator16.
    uint32_t a = aA[i] < 0x80 ? kAsciiLower.mMap[aA[i]] : aA[i];
    uint32_t b = aB[i] < 0x80 ? kAsciiLower.mMap[aB[i]] : aB[i];
    if (a != b) {
      return a > b ? 1 : -1;
    }
  }
  return 0;
}

int32_t NextLowerUtf8CodePoint(const char* aPos, const char* aEnd, const char** aNext) {
  if (aPos >= aEnd) {
    return -1;
  }
  uint8_t lead = uint8_t(*aPos);
  if (lead < 0x80) {
    *aNext = aPos + 1;
    return kAsciiLower.mMap[lead];
  }
  uint32_t ch;
  ptrdiff_t extra;
  if ((lead & 0xE0) == 0xC0) {
    ch = lead & 0x1F;
    extra = 1;
  } else if ((lead & 0xF0) == 0xE0) {
    ch = lead & 0x0F;
    extra = 2;
  } else if ((lead & 0xF8) == 0xF0) {
    ch = lead & 0x07;
    extra = 3;
  } else {
    return -1;
  }
  // A sequence takes extra + 1 bytes, so with a two-byte lead (extra 1) and one byte left, 1 <= 1
  // rejects it before anything past the end is read.
  if (aEnd - aPos <= extra) {
    return -1;
  }
  // Continuation bytes are taken as they are, as the comparison has always done.
  for (ptrdiff_t k = 1; k <= extra; ++k) {
    ch = (ch << 6) | (uint8_t(aPos[k]) & 0x3F);
  }
  *aNext = aPos + extra + 1;
  // At most 21 bits are gathered (3 from the lead and 3 times 6), so a decoded character cannot be
  // confused with the -1 result.
  return int32_t(u_tolower(UChar32(ch)));
}

int32_t CaseInsensitiveCompareUtf8(const char* aA, const char* aB, uint32_t aLengthA,
                                   uint32_t aLengthB) {
  const char* endA = aA + aLengthA;
  const char* endB = aB + aLengthB;
  while (aA < endA && aB < endB) {
    const char* nextA;
    const char* nextB;
    int32_t a = NextLowerUtf8CodePoint(aA, endA, &nextA);
    if (a < 0) {
      return -1;
    }
    int32_t b = NextLowerUtf8CodePoint(aB, endB, &nextB);
    if (b < 0) {
      return -1;
    }
    if (a != b) {
      return a > b ? 1 : -1;
    }
    aA = nextA;
    aB = nextB;
  }
  // Here one text has run out with everything before it equal, so the one with bytes left is the
  // greater.
  if (aA < endA) {
    return 1;
  }
  return aB < endB ? -1 : 0;
}

bool CaseInsensitiveUtf8CharsEqual(const char* aA, const char* aB, const char* aEndA,
                                   const char* aEndB, const char** aNextA, const char** aNextB,
                                   bool* aError, bool aMatchDiacritics) {
  // Decodes one character and, unless diacritics count, moves on past combining ones. Each retry
  // starts at *aNext, which the successful decode before it has set.
  auto next = [aMatchDiacritics](const char* aPos, const char* aEnd, const char** aNext) {
    int32_t ch = NextLowerUtf8CodePoint(aPos, aEnd, aNext);
    while (!aMatchDiacritics && ch >= 0 && uint32_t(ch) < 0x1EA00 &&
           IsCombiningDiacritic(uint32_t(ch))) {
      ch = NextLowerUtf8CodePoint(*aNext, aEnd, aNext);
    }
    return ch;
  };
  int32_t a = next(aA, aEndA, aNextA);
  // The decoder also returns -1 at the end of the text, so *aError is raised there too. aNextB is
  // not written on this path.
  if (a < 0) {
    *aError = true;
    return false;
  }
  int32_t b = next(aB, aEndB, aNextB);
  if (b < 0) {
    *aError = true;
    return false;
  }
  *aError = false;
  if (aMatchDiacritics) {
    return a == b;
  }
  // Both values are already lower-cased by the decoder, so case and diacritics are ignored
  // together.
  return GetBaseLetter(uint32_t(a)) == GetBaseLetter(uint32_t(b));
}

// The high bits of the code point pick a block and the low byte a place inside it. A block stores
// only its mFirst to mLast span. U+1EA5 looks up index entry 0x1E and then low byte 0xA5.
// Characters without an entry map to themselves.
uint32_t GetBaseLetter(uint32_t aCh) {
  if (aCh < 0x80 || aCh > 0x110FF) {
    return aCh;
  }
  uint8_t block = tables::kBaseLetterIndex[aCh >> 8];
  if (block == 255 || block >= tables::kBaseLetterBlockCount) {
    return aCh;
  }
  const tables::BaseLetterBlock& range = tables::kBaseLetterBlocks[block];
  uint32_t low = aCh & 0xFF;
  if (low < range.mFirst || low > range.mLast) {
    return aCh;
  }
  // Bit 16 is carried over from the input, so a supplementary character stays supplementary and
  // StripDiacritics can write it as a pair.
  return tables::kBaseLetterValues[range.mOffset + low - range.mFirst] | (aCh & 0x10000);
}

bool IsCombiningDiacritic(uint32_t aCh) {
  // The limit is 0x1EA00, the end of the index table's reach; callers repeat it to skip the call.
  if (aCh >= 490 * 256) {
    return false;
  }
  uint16_t block = tables::kDiacriticIndex[aCh >> 8];
  if (block == 0xFFFF) {
    return false;
  }
  uint32_t low = aCh & 0xFF;
  // One bit per character, lowest bit first: low byte 0x0B is bit 3 of byte 1.
  return (tables::kDiacriticBitmaps[block][low / 8] >> (low % 8)) & 1;
}

void StripDiacritics(bqAString& aString) {
  if (aString.IsEmpty()) {
    return;
  }
  uint32_t length = aString.Length();
  char16_t* units = aString.BeginWriting();
  if (!units) {
    AbortOnOutOfMemory(size_t(length) * 2);
  }
  // Compacts in place. out never passes i, because each character writes no more units than it
  // read, so unread text is not overwritten.
  uint32_t out = 0;
  for (uint32_t i = 0; i < length;) {
    uint32_t ch = units[i];
    uint32_t width = 1;
    if (IsHighSurrogate(ch) && i + 1 < length && IsLowSurrogate(units[i + 1])) {
      ch = SurrogatePair(ch, units[i + 1]);
      width = 2;
    }
    if (ch < 0x1EA00 && IsCombiningDiacritic(ch)) {
      i += width;
      continue;
    }
    if (width == 2) {
      uint32_t base = ch < 0x11100 ? GetBaseLetter(ch) : ch;
      units[out++] = char16_t(0xD7C0 + (base >> 10));
      units[out++] = char16_t(0xDC00 | (base & 0x3FF));
    } else {
      units[out++] = char16_t(ch > 0x7F ? GetBaseLetter(ch) : ch);
    }
    i += width;
  }
  aString.SetLength(out);
}

// Needs *aPos < aEnd, since the lead byte is read without a test; HashUtf8AsUtf16 ensures it with
// its loop condition.
uint32_t NextUtf8CodePoint(const char** aPos, const char* aEnd, bool* aError) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(*aPos);
  const uint8_t* end = reinterpret_cast<const uint8_t*>(aEnd);
  uint8_t lead = *p;
  if (lead < 0x80) {
    *aPos += 1;
    return lead;
  }
  uint32_t extra;
  // Bounds for the second byte only. E0 and F0 raise the lower one to shut out overlong forms, ED
  // lowers the upper one to shut out surrogates, and F4 lowers it to stop at U+10FFFF.
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  uint32_t ch;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    ch = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    ch = lead & 0x0F;
    if (lead == 0xE0) {
      low = 0xA0;
    } else if (lead == 0xED) {
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    ch = lead & 0x07;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;
    }
  } else {
    *aPos += 1;
    if (aError) {
      *aError = true;
    }
    return 0xFFFD;
  }
  const uint8_t* q = p + 1;
  for (uint32_t k = 0; k < extra; ++k, ++q) {
    uint8_t lo = k == 0 ? low : 0x80;
    uint8_t hi = k == 0 ? high : 0xBF;
    // The offending byte is not consumed, so it is decoded afresh next time. E0 41 gives U+FFFD
    // and then 'A'.
    if (q >= end || *q < lo || *q > hi) {
      *aPos = reinterpret_cast<const char*>(q);
      if (aError) {
        *aError = true;
      }
      return 0xFFFD;
    }
    ch = (ch << 6) | (*q & 0x3F);
  }
  *aPos = reinterpret_cast<const char*>(q);
  return ch;
}

uint32_t HashUtf8AsUtf16(const char* aBytes, uint32_t aLength, bool* aError) {
  *aError = false;
  // Empty text also hashes to 0, so tell failure by *aError and not by the result.
  uint32_t hash = 0;
  const char* end = aBytes + aLength;
  while (aBytes < end) {
    bool error = false;
    uint32_t ch = NextUtf8CodePoint(&aBytes, end, &error);
    if (error) {
      *aError = true;
      return 0;
    }
    if (ch > 0xFFFF) {
      // Feeds the two UTF-16 units one by one, as hashing the 16-bit string would: U+1F600 adds
      // 0xD83D and then 0xDE00.
      hash = AddToHash(hash, 0xD7C0 + (ch >> 10));
      hash = AddToHash(hash, 0xDC00 | (ch & 0x3FF));
    } else {
      hash = AddToHash(hash, ch);
    }
  }
  return hash;
}

}  // namespace halvane::unicode

/*
 * Transforms text where one character's result can depend on its neighbours or on a table: Greek
 * and Irish upper-casing, special casing entries, full-width forms and digit shaping. The Greek
 * and Irish functions are state machines fed one character at a time in text order, and the caller
 * holds the state between calls. Since they cannot look ahead, they return flags about output
 * already given, which the caller has to act on. The table lookups hold no state, and ShapeDigits
 * rewrites its buffer in place through ShapeDigit.
 */
#include "intl/unicharutil/TextTransforms.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "intl/unicharutil/CaseMapping.h"

namespace halvane::unicode {

namespace {

// The order matters: kAlpha to kOmega must stay contiguous and in step with kAccented in
// UpperCaseGreek, which is indexed by state - kAlpha.
enum GreekState : uint32_t {
  kStart = 0,
  kInWord,
  kAlpha,
  kEpsilon,
  kEta,
  kIota,
  kOmicron,
  kUpsilon,
  kOmega,
  kAlphaAcc,
  kEpsilonAcc,
  kEtaAcc,
  kEtaAccMarked,
  kIotaAcc,
  kOmicronAcc,
  kUpsilonAcc,
  kOmegaAcc,
  kOmicronUpsilon,
  kDiaeresis,
};

bool IsOneOf(uint32_t aCh, std::initializer_list<uint32_t> aList) {
  return std::find(aList.begin(), aList.end(), aCh) != aList.end();
}

}  // namespace

// Drops the accent from Greek vowels while keeping or adding a diaeresis where two vowels must
// stay apart. *aState carries what the previous character was, so characters must arrive in order,
// starting from 0. kNoCharacter means that this input gives no output.
uint32_t UpperCaseGreek(uint32_t aCh, uint32_t* aState, bool* aMarkEta, bool* aUpdateEta) {
  *aMarkEta = false;
  *aUpdateEta = false;
  uint32_t state = *aState;
  const bool letterOrMark = IsLetterOrMark(GetGeneralCategory(aCh));
  // The eta before this was returned with its accent in case it stood alone. A letter or mark now
  // shows that the word goes on, and *aUpdateEta reports it. From here the state acts as an
  // ordinary accented eta.
  if (state == kEtaAccMarked) {
    state = kEtaAcc;
    if (letterOrMark) {
      *aUpdateEta = true;
    }
  }
  auto result = [aState](uint32_t aOut, uint32_t aNext) {
    *aState = aNext;
    return aOut;
  };
  switch (aCh) {
    case 0x0391:
    case 0x03B1:
      return result(0x0391, kAlpha);
    case 0x0395:
    case 0x03B5:
      return result(0x0395, kEpsilon);
    case 0x0397:
    case 0x03B7:
      return result(0x0397, kEta);
    case 0x0399:
      return result(0x0399, kIota);
    case 0x03B9:
      // An accent on the first vowel shows that the two are not a diphthong. As the accent is
      // dropped, a diaeresis takes over that job: U+03AC then U+03B9 gives U+0391 then U+03AA.
      if (IsOneOf(state, {kAlphaAcc, kEpsilonAcc, kOmicronAcc, kUpsilonAcc})) {
        return result(0x03AA, kInWord);
      }
      return result(0x0399, kIota);
    case 0x039F:
    case 0x03BF:
      return result(0x039F, kOmicron);
    case 0x03A5:
      // Remembers omicron plus upsilon as a unit, so that a combining accent after it is dropped.
      return result(0x03A5, state == kOmicron ? kOmicronUpsilon : kUpsilon);
    case 0x03C5:
      if (IsOneOf(state, {kAlphaAcc, kEpsilonAcc, kEtaAcc, kOmicronAcc})) {
        return result(0x03AB, kInWord);
      }
      return result(0x03A5, state == kOmicron ? kOmicronUpsilon : kUpsilon);
    case 0x03A9:
    case 0x03C9:
      return result(0x03A9, kOmega);
    case 0x0386:
    case 0x03AC:
    case 0x1F71:
    case 0x1FBB:
      return result(0x0391, kAlphaAcc);
    case 0x0388:
    case 0x03AD:
    case 0x1F73:
    case 0x1FC9:
      return result(0x0395, kEpsilonAcc);
    case 0x0389:
    case 0x03AE:
      // At the start of a word the accent is kept for now, because a lone accented eta retains it.
      // Followed by a space, it stays U+0389; followed by a letter, the next call sets
      // *aUpdateEta.
      if (state == kStart) {
        *aMarkEta = true;
        return result(0x0389, kEtaAccMarked);
      }
      return result(0x0397, kEtaAcc);
    case 0x1F75:
    case 0x1FCB:
      return result(0x0397, kEtaAcc);
    case 0x038A:
    case 0x03AF:
    case 0x1F77:
    case 0x1FDB:
      return result(0x0399, kIotaAcc);
    case 0x038C:
    case 0x03CC:
    case 0x1F79:
    case 0x1FF9:
      return result(0x039F, kOmicronAcc);
    case 0x038E:
    case 0x03CD:
    case 0x1F7B:
    case 0x1FEB:
      // After omicron the accent belongs to the whole diphthong. kInWord is used because
      // kUpsilonAcc would give a following small iota a diaeresis.
      return result(0x03A5, state == kOmicron ? kInWord : kUpsilonAcc);
    case 0x038F:
    case 0x03CE:
    case 0x1F7D:
    case 0x1FFB:
      return result(0x03A9, kOmegaAcc);
    case 0x0390:
    case 0x1FD3:
      return result(0x03AA, kInWord);
    case 0x03B0:
    case 0x1FE3:
      return result(0x03AB, kInWord);
    case 0x0344:
      return result(0x0308, kInWord);
    case 0x0308:
    case 0x03AA:
    case 0x03AB:
    case 0x03CA:
    case 0x03CB:
      // The diaeresis survives upper-casing; the state lets an accent that follows it be dropped
      // on its own.
      return result(uint32_t(u_toupper(UChar32(aCh))), kDiaeresis);
    case 0x0301:
    case 0x0341:
      if (state >= kAlpha && state <= kOmega) {
        // Each unaccented vowel state has its accented twin; eta's skips the marked state.
        static constexpr uint32_t kAccented[] = {kAlphaAcc,   kEpsilonAcc, kEtaAcc,  kIotaAcc,
                                                 kOmicronAcc, kUpsilonAcc, kOmegaAcc};
        return result(kNoCharacter, kAccented[state - kAlpha]);
      }
      if (state == kOmicronUpsilon || state == kDiaeresis) {
        return result(kNoCharacter, kInWord);
      }
      // An accent on anything else, such as a non-Greek letter, is passed through.
      return result(aCh, kInWord);
    default:
      // Anything but a letter or mark ends the word, so an accented eta after it may again stand
      // alone.
      return result(ToUpperCase(aCh), letterOrMark ? kInWord : kStart);
  }
}

namespace {

// Rows are the classes from IrishClass and columns the current state. In each entry 0x80 is the
// mark flag, bits 4 and 5 are the action and the low four bits are the next state. The last row is
// all zero, so a non-letter returns to state 0 with no action.
constexpr uint8_t kIrishTable[20][12] = {
    {0x82, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x11, 0x01, 0x01, 0x01, 0x01},
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x11, 0x01, 0x01, 0x01, 0x01},
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0x84, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x11, 0x01, 0x01, 0x01},
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x11, 0x01, 0x01, 0x01},
    {0x01, 0x01, 0x01, 0x21, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0x85, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x11, 0x01, 0x01, 0x01},
    {0x86, 0x01, 0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x11},
    {0x87, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0x88, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x11},
    {0x01, 0x01, 0x11, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x0B, 0x01},
    {0x8A, 0x01, 0x01, 0x01, 0x11, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0x01, 0x01, 0x01, 0x01, 0x11, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x31, 0x01, 0x11},
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x11, 0x01, 0x11, 0x01, 0x11, 0x11},
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x09, 0x01, 0x09, 0x01},
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
};

const SpecialCasingEntry* Lookup(const SpecialCasingEntry* aTable, size_t aCount, uint32_t aCh) {
  // Rejects supplementary characters before the search; the callers then get null, as for any
  // character without an entry.
  if (aCh > 0xFFFF) {
    return nullptr;
  }
  const SpecialCasingEntry* end = aTable + aCount;
  // The binary search needs the table sorted by ascending mCode; an entry out of order could be
  // missed.
  const SpecialCasingEntry* it = std::lower_bound(
      aTable, end, aCh,
      [](const SpecialCasingEntry& aEntry, uint32_t aKey) { return aEntry.mCode < aKey; });
  return (it != end && it->mCode == aCh) ? it : nullptr;
}

uint32_t TwoLevel(const uint8_t* aIndex, const uint16_t (*aBlocks)[64], uint32_t aCh) {
  if (aCh > 0xFFFF) {
    return aCh;
  }
  uint16_t value = aBlocks[aIndex[aCh >> 6]][aCh & 63];
  // Zero stands for no mapping, so the character itself is returned. For U+0041 the index entry is
  // 1 (0x41 >> 6) and the place in the block is 1 (0x41 & 63).
  return value ? value : aCh;
}

}  // namespace

// Case matters for some letters: 'b' is 0 and 'B' is 1, since only a small one at the start of a
// word can set the mark. The numbers are row indexes of kIrishTable and must change together with
// it.
uint8_t IrishClass(uint32_t aCh) {
  switch (aCh) {
    case 'b':
      return 0;
    case 'B':
      return 1;
    case 'c':
    case 'C':
      return 2;
    case 'd':
      return 3;
    case 'D':
    case 'G':
      return 4;
    case 'f':
    case 'F':
      return 5;
    case 'g':
      return 6;
    case 'h':
      return 7;
    case 'l':
    case 'r':
    case 'L':
    case 'N':
    case 'R':
      return 8;
    case 'm':
      return 9;
    case 'n':
      return 10;
    case 'p':
    case 'P':
      return 11;
    case 's':
    case 'S':
      return 12;
    case 't':
      return 13;
    case 'T':
      return 14;
    case 'a':
    case 'e':
    case 'i':
    case 'o':
    case 'u':
    case 0xE1:
    case 0xE9:
    case 0xED:
    case 0xF3:
    case 0xFA:
      return 15;
    case 'A':
    case 'E':
    case 'I':
    case 'O':
    case 'U':
    case 0xC1:
    case 0xC9:
    case 0xCD:
    case 0xD3:
    case 0xDA:
      return 16;
    // The hyphen has its own class so that a prefix such as "n-" is followed across it rather than
    // ended.
    case 0x2D:
    case 0x2010:
    case 0x2011:
      return 17;
    default:
      break;
  }
  GeneralCategory category = GetGeneralCategory(aCh);
  // Narrower than IsLetterOrMark: a combining mark falls in class 19 and resets the state.
  bool letter =
      category >= GeneralCategory::LowercaseLetter && category <= GeneralCategory::UppercaseLetter;
  return letter ? 18 : 19;
}

uint32_t UpperCaseIrish(uint32_t aCh, uint8_t* aState, bool* aMark, IrishAction* aAction) {
  // The table has 12 columns, so a state outside them restarts at 0 instead of reading past the
  // row.
  uint8_t state = *aState < 12 ? *aState : 0;
  // For "mb", 'm' is class 9 in state 0 and reads 0x87: mark set, state 7. Then 'b' reads 0x11:
  // action 1, state 1. For "n-a" the entries are 0x88, 0x09 and 0x31, ending with action 3.
  uint8_t entry = kIrishTable[IrishClass(aCh)][state];
  *aMark = (entry & 0x80) != 0;
  *aAction = IrishAction((entry >> 4) & 3);
  *aState = entry & 0x0F;
  return ToUpperCase(aCh);
}

const SpecialCasingEntry* LookupSpecialLower(uint32_t aCh) {
  return Lookup(tables::kSpecialLower, tables::kSpecialLowerCount, aCh);
}
const SpecialCasingEntry* LookupSpecialUpper(uint32_t aCh) {
  return Lookup(tables::kSpecialUpper, tables::kSpecialUpperCount, aCh);
}
const SpecialCasingEntry* LookupSpecialTitle(uint32_t aCh) {
  return Lookup(tables::kSpecialTitle, tables::kSpecialTitleCount, aCh);
}

uint32_t ToFullWidth(uint32_t aCh) {
  return TwoLevel(tables::kToFullWidthIndex, tables::kToFullWidthBlocks, aCh);
}
uint32_t FromFullWidth(uint32_t aCh) {
  return TwoLevel(tables::kFromFullWidthIndex, tables::kFromFullWidthBlocks, aCh);
}

// Classifies the digit, chooses the wanted set from the style, then shifts between sets. Units
// that are not digits, and styles outside 1 to 6, come back unchanged.
char16_t ShapeDigit(char16_t aUnit, bool aPreviousIsArabic, uint32_t aNumeralStyle) {
  enum Kind { kEuropean, kArabicIndic, kExtended, kNone };
  Kind kind = kNone;
  if (aUnit >= u'0' && aUnit <= u'9') {
    kind = kEuropean;
  } else if (aUnit >= 0x0660 && aUnit <= 0x0669) {
    kind = kArabicIndic;
  } else if (aUnit >= 0x06F0 && aUnit <= 0x06F9) {
    kind = kExtended;
  }
  if (kind == kNone) {
    return aUnit;
  }
  Kind want;
  switch (aNumeralStyle) {
    case 1:
    case 2:
      want = aPreviousIsArabic ? kArabicIndic : kEuropean;
      break;
    case 3:
      want = kEuropean;
      break;
    case 4:
      want = kArabicIndic;
      break;
    case 5:
      want = aPreviousIsArabic ? kExtended : kEuropean;
      break;
    case 6:
      want = kExtended;
      break;
    default:
      return aUnit;
  }
  if (want == kind) {
    return aUnit;
  }
  switch (want) {
    case kEuropean:
      // The sets start at 0x30, 0x660 and 0x6F0, so fixed offsets keep the digit's value: 0x665 -
      // 0x630 is 0x35, '5'.
      return char16_t(kind == kArabicIndic ? aUnit - 0x630 : aUnit - 0x6C0);
    case kArabicIndic:
      return char16_t(kind == kEuropean ? aUnit + 0x630 : aUnit - 0x90);
    case kExtended:
      // The OR equals adding 0x90 here, as bits 4 and 7 are clear in 0x660 to 0x669: 0x665 becomes
      // 0x6F5.
      return char16_t(kind == kArabicIndic ? (aUnit | 0x90) : aUnit + 0x6C0);
    case kNone:
      break;
  }
  return aUnit;
}

bqresult ShapeDigits(char16_t* aBuffer, uint32_t aLength, uint32_t aNumeralStyle) {
  // The length test also protects the read of aBuffer[0] below, which is handled apart because it
  // has no unit before it.
  if (aNumeralStyle < 1 || aNumeralStyle > 6 || aLength == 0) {
    return BQ_OK;
  }
  aBuffer[0] = ShapeDigit(aBuffer[0], false, aNumeralStyle);
  for (uint32_t i = 1; i < aLength; ++i) {
    aBuffer[i] = ShapeDigit(aBuffer[i], aBuffer[i - 1] != 0, aNumeralStyle);
  }
  return BQ_OK;
}

}  // namespace halvane::unicode

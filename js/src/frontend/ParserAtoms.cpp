/*
 * Turns the text of names and strings into 32-bit references and back. An intern call first tries
 * the forms that need no storage (empty, short and well-known texts); other text becomes a record
 * in the table's vector, found again through a hash index, so equal text interned in one table
 * gets an equal reference. The accessors split a reference into family bits and a payload, or look
 * up its record. Records marked as used are later turned into engine strings, with
 * StencilAtomCache holding each result at the same position as its record, so positions must stay
 * stable.
 */
#include "js/src/frontend/ParserAtoms.h"

#include <string.h>

#include <double-conversion/double-conversion.h>

#include <cmath>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/Tokenizer.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Printer.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCreation.h"
#include "platform/hlvglue/Assertions.h"

namespace js::frontend {

namespace {

// Hashes unit values, not bytes, so the same text gives the same hash whether it comes in as
// Latin-1, ASCII bytes or UTF-16. WellKnownIndex and the engine's atomizing calls are handed this
// hash, so a change here must be matched there.
template <typename Char>
HashNumber HashUnits(const Char* aUnits, size_t aLength) {
  HashNumber h = 0;
  for (size_t i = 0; i < aLength; ++i) {
    h = AddCharToAtomHash(h, uint32_t(aUnits[i]));
  }
  return h;
}

// '0'-'9' 0-9, 'a'-'z' 10-35, 'A'-'Z' 36-61, '$' 62, '_' 63; 0xFF for no code.
uint32_t SmallCharCode(uint32_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 36;
  if (c == '$') return 62;
  if (c == '_') return 63;
  return 0xFF;
}

// Inverse of SmallCharCode: code 10 gives 10 + 87 = 97, 'a', and code 36 gives 36 + 29 = 65, 'A'.
// Whatever lies above 62 comes out as '_', so callers pass six-bit values only.
char16_t SmallCharOfCode(uint32_t k) {
  return k <= 9    ? char16_t('0' + k)
         : k <= 35 ? char16_t(k + 87)
         : k <= 61 ? char16_t(k + 29)
         : k == 62 ? u'$'
                   : u'_';
}

constexpr uint32_t kWellKnownCount = kCommonNameCount;
static_assert(kWellKnownCount == 653, "the well-known parser atoms are the 653 common names");

// Open addressing over the well-known texts by character hash, built once.
struct WellKnownIndex {
  // A power of two, because slots are chosen by masking the hash. The 653 names fill about a third
  // of the table, so there are empty slots left, and both probing loops need one to stop.
  static constexpr uint32_t kSlots = 2048;
  uint16_t slots[kSlots];  // id + 1, or 0
  WellKnownIndex() {
    memset(slots, 0, sizeof slots);
    for (uint32_t id = 0; id < kWellKnownCount; ++id) {
      // Linear probing: a taken slot sends the name to the next one, wrapping at the end. Names
      // are not compared here.
      uint32_t slot = kCommonNameSources[id].hash & (kSlots - 1);
      while (slots[slot]) slot = (slot + 1) & (kSlots - 1);
      slots[slot] = uint16_t(id + 1);
    }
  }
  template <typename Char>
  ParserAtomRef Find(const Char* aUnits, size_t aLength, HashNumber aHash) const {
    // Follows the same probe path as the constructor and gives up at the first empty slot. The
    // hash and length stored in the row are checked before the text, so a row whose stored hash
    // was not computed as HashUnits does would never be found.
    for (uint32_t slot = aHash & (kSlots - 1); slots[slot]; slot = (slot + 1) & (kSlots - 1)) {
      const CommonNameSource& row = kCommonNameSources[slots[slot] - 1];
      if (row.hash != aHash || row.length != aLength) continue;
      size_t i = 0;
      while (i < aLength && uint32_t((unsigned char)row.text[i]) == uint32_t(aUnits[i])) ++i;
      if (i == aLength) return kWellKnownAtomBase + slots[slot] - 1;
    }
    return kNullAtom;
  }
};

const WellKnownIndex& WellKnown() {
  // Built on first use; the language makes the initialization of a local static run once even when
  // several threads arrive together.
  static const WellKnownIndex index;
  return index;
}

// Encodes very short text in the reference itself, or returns kNullAtom when no such form exists.
// StaticOrWellKnown tests the result as a boolean, so it relies on kNullAtom being zero.
template <typename Char>
ParserAtomRef StaticForm(const Char* aUnits, size_t aLength) {
  if (aLength == 0) return kEmptyAtom;
  if (aLength == 1) {
    return uint32_t(aUnits[0]) <= 0xFF ? kLength1StaticBase + uint32_t(aUnits[0]) : kNullAtom;
  }
  if (aLength == 2) {
    uint32_t a = uint32_t(aUnits[0]), b = uint32_t(aUnits[1]);
    if (a < 128 && b < 128 && SmallCharCode(a) != 0xFF && SmallCharCode(b) != 0xFF) {
      // Two six-bit codes packed into twelve bits. For "of" the codes are 24 and 15, so the
      // payload is 24 * 64 + 15 = 1551; readers take it apart with >> 6 and & 63.
      return kLength2StaticBase + SmallCharCode(a) * 64 + SmallCharCode(b);
    }
    return kNullAtom;
  }
  if (aLength == 3) {
    uint32_t a = uint32_t(aUnits[0]), b = uint32_t(aUnits[1]), c = uint32_t(aUnits[2]);
    // Covers "100" to "255", with the number itself as payload. "256" fails the range test below,
    // and "099" fails here on its first digit, so text with a leading zero never passes for an
    // integer.
    if ((a == '1' || a == '2') && b >= '0' && b <= '9' && c >= '0' && c <= '9') {
      uint32_t v = (a - '0') * 100 + (b - '0') * 10 + (c - '0');
      if (v <= 255) return kLength3StaticBase + v;
    }
  }
  return kNullAtom;
}

template <typename Char>
ParserAtomRef StaticOrWellKnown(const Char* aUnits, size_t aLength) {
  // Short well-known names ("of", "in") are found by their static form first.
  if (ParserAtomRef ref = StaticForm(aUnits, aLength)) {
    return ref;
  }
  return WellKnown().Find(aUnits, aLength, HashUnits(aUnits, aLength));
}

}  // namespace

ParserAtomRef StaticAtomOf(const char16_t* aUnits, size_t aLength) {
  return StaticOrWellKnown(aUnits, aLength);
}

ParserAtomRef StaticAtomOfLatin1(const unsigned char* aUnits, size_t aLength) {
  return StaticOrWellKnown(aUnits, aLength);
}

// Looks up text without decoding it, which works for ASCII and for one character up to U+00FF. The
// null result does not mean that the text has no static form, only that this check could not tell.
ParserAtomRef StaticAtomOfUtf8(const unsigned char* aUnits, size_t aLength) {
  // Lead bytes C2 and C3 cover exactly U+0080 to U+00FF. For C3 A9 the payload is (3 << 6) | 0x29
  // = 0xE9, the same reference that InternUtf8 would reach after decoding.
  if (aLength == 2 && (aUnits[0] == 0xC2 || aUnits[0] == 0xC3) && (aUnits[1] & 0xC0) == 0x80) {
    return kLength1StaticBase + (((aUnits[0] & 0x1F) << 6) | (aUnits[1] & 0x3F));
  }
  for (size_t i = 0; i < aLength; ++i) {
    if (aUnits[i] >= 0x80) {
      return kNullAtom;  // the caller decodes and asks again
    }
  }
  return StaticOrWellKnown(aUnits, aLength);
}

// Appends the text as UTF-16 units. False stands both for a vector that could not grow and for a
// reference that names no text, and aOut may by then hold part of the text.
bool ParserAtomTable::AppendText(ParserAtomRef aRef, EngineVector<char16_t, 32>* aOut) const {
  if (const ParserAtom* atom = Get(aRef)) {
    return aOut->Append(atom->chars, atom->length);
  }
  uint32_t payload = aRef & 0xFFFF;
  // The mask keeps the top four bits and bits 16 and 17, which tell the families apart; the low 16
  // bits are the payload.
  switch (aRef & 0xF0030000) {
    case kWellKnownAtomBase: {
      // Bits 18 to 27 are outside the switch mask, so they are tested here; a reference with one
      // of them set is not a well-known name.
      if (payload >= kWellKnownCount || (aRef & 0x0FFC0000)) return false;
      const CommonNameSource& row = kCommonNameSources[payload];
      for (uint32_t i = 0; i < row.length; ++i) {
        if (!aOut->Append(char16_t((unsigned char)row.text[i]))) return false;
      }
      return true;
    }
    case kLength1StaticBase:
      return payload <= 0xFF && aOut->Append(char16_t(payload));
    case kLength2StaticBase:
      return payload < 4096 && aOut->Append(SmallCharOfCode(payload >> 6)) &&
             aOut->Append(SmallCharOfCode(payload & 63));
    case kLength3StaticBase:
      return payload >= 100 && payload <= 255 && aOut->Append(char16_t('0' + payload / 100)) &&
             aOut->Append(char16_t('0' + payload / 10 % 10)) &&
             aOut->Append(char16_t('0' + payload % 10));
    default:
      return false;
  }
}

// Gives the hash that HashUnits would compute for the text, whichever form the reference has:
// stored for records and well-known names, computed afresh for the short static forms. Text that
// cannot be produced hashes to 0.
HashNumber ParserAtomTable::AtomHash(ParserAtomRef aRef) const {
  if (const ParserAtom* atom = Get(aRef)) {
    return atom->hash;
  }
  if ((aRef & 0xF0030000) == kWellKnownAtomBase && (aRef & 0xFFFF) < kWellKnownCount) {
    return kCommonNameSources[aRef & 0xFFFF].hash;
  }
  EngineVector<char16_t, 32> text;
  if (!AppendText(aRef, &text)) return 0;
  return HashUnits(text.Begin(), text.Length());
}

// The table owns its records, so a pointer obtained from Record or from a record's characters must
// not outlive it.
ParserAtomTable::~ParserAtomTable() {
  for (ParserAtom* atom : mAtoms) {
    js_free(atom);
  }
}

bool ParserAtomTable::Hasher::Match(const ParserAtom* aKey, const Lookup& aLookup) {
  // The length test comes first so that memcmp reads no further than either text reaches.
  return aKey->length == aLookup.length &&
         memcmp(aKey->chars, aLookup.units, aLookup.length * sizeof(char16_t)) == 0;
}

// The static forms must be tried before the table. If a short or well-known text also got a
// record, it would have two references, and comparing references would no longer compare text.
ParserAtomRef ParserAtomTable::InternTwoByte(const char16_t* aUnits, size_t aLength) {
  if (ParserAtomRef ref = StaticAtomOf(aUnits, aLength)) {
    return ref;
  }
  return InternHashed(aUnits, aLength);
}

// Finds or creates the record of a text that has no static form; callers are expected to have
// ruled that out. Returns kNullAtom on failure, with the table as it was before the call.
ParserAtomRef ParserAtomTable::InternHashed(const char16_t* aUnits, size_t aLength) {
  // Keeps the length within its 32-bit field and the byte count below, two bytes per unit, far
  // from overflowing.
  if (aLength > UINT32_MAX / 4) {
    mCx->OnAllocationOverflow();
    return kNullAtom;
  }
  Lookup lookup{aUnits, aLength, HashUnits(aUnits, aLength)};
  // The position found here is used again by InsertAt, so nothing in between may change mIndex.
  auto p = mIndex.FindForInsert(lookup);
  if (p.Found()) {
    return p->value;
  }
  // The characters follow the header in the same allocation, with one extra unit for the
  // terminator: five units take 12 bytes after the header.
  size_t bytes = offsetof(ParserAtom, chars) + (aLength + 1) * sizeof(char16_t);
  auto* atom = static_cast<ParserAtom*>(mCx->Malloc(bytes));
  if (!atom) {
    return kNullAtom;
  }
  atom->hash = lookup.hash;
  atom->length = uint32_t(aLength);
  atom->flags = 0;
  // Units are stored 16 bits wide in any case. The flag records whether one of them exceeds 0xFF,
  // which later decides whether the text can be narrowed to Latin-1 without loss.
  for (size_t i = 0; i < aLength; ++i) {
    if (aUnits[i] > 0xFF) {
      atom->flags |= ParserAtom::kTwoByteFlag;
      break;
    }
  }
  if (aLength) {
    memcpy(atom->chars, aUnits, aLength * sizeof(char16_t));
  }
  atom->chars[aLength] = 0;
  if (!mAtoms.Append(atom)) {
    js_free(atom);
    mCx->OnOutOfMemory();
    return kNullAtom;
  }
  // The reference is the record's position plus the table base, so records may only be appended,
  // never moved or removed, once a reference has been given out.
  ParserAtomRef ref = kTableAtomBase + ParserAtomRef(mAtoms.Length() - 1);
  if (!mIndex.InsertAt(p, atom, ref)) {
    // Takes the record out of the vector before freeing it; otherwise the destructor would free it
    // a second time.
    mAtoms.PopBack();
    js_free(atom);
    mCx->OnOutOfMemory();
    return kNullAtom;
  }
  return ref;
}

// Latin-1 text is widened and stored like UTF-16 text, so both spellings of a name share one
// record.
ParserAtomRef ParserAtomTable::InternLatin1(const unsigned char* aUnits, size_t aLength) {
  if (ParserAtomRef ref = StaticAtomOfLatin1(aUnits, aLength)) {
    return ref;
  }
  EngineVector<char16_t, 64> wide;
  if (!wide.Reserve(aLength)) {
    mCx->OnOutOfMemory();
    return kNullAtom;
  }
  for (size_t i = 0; i < aLength; ++i) {
    wide.InfallibleAppend(char16_t(aUnits[i]));
  }
  return InternTwoByte(wide.Begin(), wide.Length());
}

// Decodes to UTF-16 and interns that. The input must be valid UTF-8: continuation bytes are masked
// but not checked.
ParserAtomRef ParserAtomTable::InternUtf8(const unsigned char* aUnits, size_t aLength) {
  if (ParserAtomRef ref = StaticAtomOfUtf8(aUnits, aLength)) {
    return ref;
  }
  EngineVector<char16_t, 64> wide;
  // One unit per byte is enough, since a sequence never decodes to more units than it has bytes;
  // four bytes give two units.
  if (!wide.Reserve(aLength)) {
    mCx->OnOutOfMemory();
    return kNullAtom;
  }
  size_t i = 0;
  while (i < aLength) {
    uint32_t c = aUnits[i];
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > aLength) {
      mCx->OnOutOfMemory();  // callers validate first; a cut sequence is a caller bug
      return kNullAtom;
    }
    if (n > 1) {
      // Strips the length bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for two, three or
      // four bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
      c &= (0x7F >> n);
      for (size_t k = 1; k < n; ++k) {
        c = (c << 6) | (aUnits[i + k] & 0x3F);
      }
    }
    i += n;
    // Splits into a surrogate pair. U+1F600 gives 0xD800 + 0x3D and 0xDC00 + 0x200, that is D83D
    // DE00; the low half needs no subtraction because 0x10000 has its low ten bits clear.
    if (c >= 0x10000) {
      wide.InfallibleAppend(char16_t(0xD800 + ((c - 0x10000) >> 10)));
      if (!wide.Append(char16_t(0xDC00 + (c & 0x3FF)))) {
        mCx->OnOutOfMemory();
        return kNullAtom;
      }
    } else {
      wide.InfallibleAppend(char16_t(c));
    }
  }
  return InternTwoByte(wide.Begin(), wide.Length());
}

namespace {

// The text of a static or well-known index in a few units of stack (the longest well-known row
// included), or of a record as it is stored.
struct AtomText {
  char16_t inlineUnits[64];
  const char16_t* units = nullptr;
  size_t length = 0;
};

bool IsAsciiIdentifierStart(uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
}

bool IsAsciiIdentifierPart(uint32_t c) { return IsAsciiIdentifierStart(c) || (c >= '0' && c <= '9'); }

// Checks characters only, so a reserved word such as "if" passes. Surrogate pairs are joined
// before the test, while a lone half is tested as its own value. Empty text is not an identifier.
bool IsIdentifierUnits(const char16_t* aUnits, size_t aLength) {
  if (aLength == 0) return false;
  size_t i = 0;
  bool first = true;
  while (i < aLength) {
    uint32_t c = aUnits[i++];
    if (c >= 0xD800 && c <= 0xDBFF && i < aLength && aUnits[i] >= 0xDC00 && aUnits[i] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (aUnits[i++] - 0xDC00);
    }
    bool ok = first ? IsIdentifierStartCodePoint(c) : IsIdentifierPartCodePoint(c);
    if (!ok) return false;
    first = false;
  }
  return true;
}

// Includes the line terminators, since conversion to a number trims them along with the other
// white space.
bool IsJSWhitespace(char16_t c) {
  return c == 0x09 || c == 0x0B || c == 0x0C || c == 0x20 || c == 0xA0 || c == 0xFEFF ||
         c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The conversion of a string to a number: surrounding white space ignored, an empty text 0,
// "0x", "0o" and "0b" integers, signed decimal literals and Infinity; NaN for anything else.
double UnitsToNumber(const char16_t* aUnits, size_t aLength) {
  size_t begin = 0, end = aLength;
  while (begin < end && IsJSWhitespace(aUnits[begin])) ++begin;
  while (end > begin && IsJSWhitespace(aUnits[end - 1])) --end;
  if (begin == end) return 0;
  const char16_t* text = aUnits + begin;
  size_t length = end - begin;
  // A prefix with no digits, such as "0x", skips this branch, and so does a signed one such as
  // "-0x10"; the decimal converter then rejects both, giving NaN.
  if (length > 2 && text[0] == '0') {
    int radix = (text[1] | 0x20) == 'x' ? 16 : (text[1] | 0x20) == 'o' ? 8
                : (text[1] | 0x20) == 'b' ? 2 : 0;
    if (radix) {
      double value = 0;
      for (size_t i = 2; i < length; ++i) {
        char16_t c = text[i];
        // Characters that are no hexadecimal digit become 99, which is above every radix, so the
        // single comparison below also refuses '8' in octal.
        int digit = c >= '0' && c <= '9' ? c - '0'
                    : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : 99;
        if (digit >= radix) return std::nan("");
        value = value * radix + digit;
      }
      // Beyond 2^53 the running sum rounds at each step; decimal-free radixes are exact by
      // reading the bits again.
      if (value >= 9007199254740992.0) {
        double exact = 0;
        int bitsPerDigit = radix == 16 ? 4 : radix == 8 ? 3 : 1;
        // Find the leading digit, then collect 54 significant bits and round half to even.
        size_t i = 2;
        while (i < length && text[i] == '0') ++i;
        // Second pass over digits already checked by the first one. A value that gets here is at
        // least 2^53 and so has at least 54 significant bits: 53 for the double and one to round
        // by.
        uint64_t mantissa = 0;
        int bits = 0, exponent = 0;
        bool sticky = false;
        for (; i < length; ++i) {
          char16_t c = text[i];
          int digit = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
          for (int b = bitsPerDigit - 1; b >= 0; --b) {
            int bit = (digit >> b) & 1;
            // Drops the leading zero bits of the first digit, so that counting starts at the
            // highest set bit.
            if (bits == 0 && !bit) continue;
            if (bits < 54) {
              mantissa = mantissa << 1 | uint64_t(bit);
              ++bits;
            } else {
              // Bits past the 54th only scale the result; sticky remembers whether one of them was
              // set, which tells an exact half from something above it.
              ++exponent;
              sticky |= bit;
            }
          }
        }
        // mantissa has 54 bits: the lowest is the rounding bit.
        uint64_t top = mantissa >> 1;
        // For 2^53 + 1, top is 2^52, even, and sticky is false, so the tie stays down and gives
        // 2^53. For 2^53 + 3, top is 2^52 + 1, odd, so it rounds up and gives 2^53 + 4.
        if ((mantissa & 1) && (sticky || (top & 1))) ++top;
        // The extra 1 makes up for the rounding bit shifted out of mantissa. A value too large for
        // a double becomes infinity here.
        exact = std::ldexp(double(top), exponent + 1);
        return exact;
      }
      return value;
    }
  }
  char narrow[400];
  if (length >= sizeof narrow) {
    // Longer than any distinct double needs: only digits can make it valid, so check and cut.
    EngineVector<char, 64> copy;
    // The copy keeps the full length, so the converter sees every character and the check on
    // processed covers the whole text.
    for (size_t i = 0; i < length; ++i) {
      if (text[i] > 0x7F || !copy.Append(char(text[i]))) return std::nan("");
    }
    double_conversion::StringToDoubleConverter converter(
        double_conversion::StringToDoubleConverter::NO_FLAGS, std::nan(""), std::nan(""),
        "Infinity", nullptr);
    int processed = 0;
    double value = converter.StringToDouble(copy.Begin(), int(copy.Length()), &processed);
    return processed == int(copy.Length()) ? value : std::nan("");
  }
  for (size_t i = 0; i < length; ++i) {
    if (text[i] > 0x7F) return std::nan("");
    narrow[i] = char(text[i]);
  }
  // Signs, then the literal: double-conversion takes "+" and "-" before digits and Infinity.
  double_conversion::StringToDoubleConverter converter(
      double_conversion::StringToDoubleConverter::NO_FLAGS, std::nan(""), std::nan(""), "Infinity",
      nullptr);
  int processed = 0;
  double value = converter.StringToDouble(narrow, int(length), &processed);
  // A tail that the converter did not consume makes the whole text NaN instead of yielding the
  // number in front of it.
  if (processed != int(length)) return std::nan("");
  return value;
}

}  // namespace

const ParserAtom* ParserAtomTable::Record(ParserAtomRef aRef) const {
  size_t position = aRef - kTableAtomBase;
  if (position >= mAtoms.Length()) HLV_CRASH("Invalid ParserAtomIndex");
  return mAtoms[position];
}

// Only table records carry marks; the other forms map to strings the runtime already has.
// InstantiateUsedAtoms skips a record without this mark, so a reference kept in a stencil must be
// marked first.
void ParserAtomTable::MarkUsedByStencil(ParserAtomRef aRef) {
  if (IsTableAtom(aRef)) {
    const_cast<ParserAtom*>(Record(aRef))->flags |= ParserAtom::kUsedByStencilFlag;
  }
}

// Asks for an atom rather than a plain string, which matters for texts of eight units or more. It
// sets the used flag as well, because the atomize flag alone would not get the record
// instantiated.
void ParserAtomTable::MarkAtomizedByStencil(ParserAtomRef aRef) {
  if (IsTableAtom(aRef)) {
    const_cast<ParserAtom*>(Record(aRef))->flags |=
        ParserAtom::kUsedByStencilFlag | ParserAtom::kAtomizeFlag;
  }
}

// Counts UTF-16 units. The payload indexes the well-known rows without a range check, so aRef must
// be one that interning produced.
uint32_t ParserAtomTable::AtomLength(ParserAtomRef aRef) const {
  if (const ParserAtom* atom = RecordOrNull(aRef)) return atom->length;
  switch (aRef & 0xF0030000) {
    case kWellKnownAtomBase: return kCommonNameSources[aRef & 0xFFFF].length;
    case kLength1StaticBase: return 1;
    case kLength2StaticBase: return 2;
    case kLength3StaticBase: return 3;
  }
  return 0;
}

bool ParserAtomTable::IsIdentifierAtom(ParserAtomRef aRef) const {
  if (const ParserAtom* atom = RecordOrNull(aRef)) {
    return IsIdentifierUnits(atom->chars, atom->length);
  }
  uint32_t payload = aRef & 0xFFFF;
  switch (aRef & 0xF0030000) {
    case kWellKnownAtomBase: {
      const CommonNameSource& row = kCommonNameSources[payload];
      char16_t units[64];
      if (row.length == 0 || row.length > 64) return false;
      for (uint32_t i = 0; i < row.length; ++i) units[i] = (unsigned char)row.text[i];
      return IsIdentifierUnits(units, row.length);
    }
    case kLength1StaticBase:
      // A single unit here can be any Latin-1 character, so values from 128 up need the Unicode
      // test. The three-digit form has no case and answers false, as it starts with a digit.
      return payload < 128 ? IsAsciiIdentifierStart(payload) : IsIdentifierStartCodePoint(payload);
    case kLength2StaticBase:
      return IsAsciiIdentifierStart(SmallCharOfCode(payload >> 6)) &&
             IsAsciiIdentifierPart(SmallCharOfCode(payload & 63));
  }
  return false;
}

bool ParserAtomTable::IsPrivateNameAtom(ParserAtomRef aRef) const {
  const ParserAtom* atom = RecordOrNull(aRef);
  // '#' has no two-character code, so "#a" is not packed into its reference. A lone "#" has a
  // one-character form and is not a private name.
  return atom && atom->length >= 2 && atom->chars[0] == '#';
}

bool ParserAtomTable::IsDollarNameAtom(ParserAtomRef aRef) const {
  if (const ParserAtom* atom = RecordOrNull(aRef)) {
    return atom->length >= 2 && atom->chars[0] == '$';
  }
  if ((aRef & 0xF0030000) == kWellKnownAtomBase) {
    const CommonNameSource& row = kCommonNameSources[aRef & 0xFFFF];
    return row.length >= 1 && row.text[0] == '$';
  }
  return false;
}

bool ParserAtomTable::HasNoLoneSurrogates(ParserAtomRef aRef) const {
  const ParserAtom* atom = RecordOrNull(aRef);
  // Without the two-byte flag no unit exceeds 0xFF, so there can be no surrogate to look for.
  if (!atom || !atom->HasTwoByteChars()) return true;
  for (uint32_t i = 0; i < atom->length; ++i) {
    char16_t c = atom->chars[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= atom->length || atom->chars[i + 1] < 0xDC00 || atom->chars[i + 1] > 0xDFFF) {
        return false;
      }
      // Steps over the low half just checked; otherwise the next round would take it for a lone
      // one.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// Reads the text as an array index in canonical decimal form. The static cases write aIndex only
// when they return true.
bool ParserAtomTable::AtomAsIndex(ParserAtomRef aRef, uint32_t* aIndex) const {
  if (const ParserAtom* atom = RecordOrNull(aRef)) {
    // A cheap filter before the full check: the largest 32-bit value, 4294967295, has ten digits.
    if (atom->length < 1 || atom->length > 10 || atom->chars[0] < '0' || atom->chars[0] > '9') {
      return false;
    }
    return IsCanonicalIndex(atom->chars, atom->length, aIndex);
  }
  uint32_t payload = aRef & 0xFFFF;
  switch (aRef & 0xF0030000) {
    case kLength1StaticBase:
      if (payload < '0' || payload > '9') return false;
      *aIndex = payload - '0';
      return true;
    case kLength2StaticBase: {
      uint32_t d1 = payload >> 6, d2 = payload & 63;
      // Codes 0 to 9 are the digits, so "42" has payload 4 * 64 + 2 and gives 42. A leading zero
      // as in "07" is refused because the index 7 is spelled "7".
      if (d1 > 9 || d2 > 9 || d1 == 0) return false;
      *aIndex = d1 * 10 + d2;
      return true;
    }
    case kLength3StaticBase:
      *aIndex = payload;
      return true;
  }
  return false;
}

// Converts as the language converts a string to a number. The three-digit form already holds its
// value; other static forms are spelled out in a local buffer and take the same path as records.
double ParserAtomTable::AtomToNumber(ParserAtomRef aRef) const {
  if (const ParserAtom* atom = RecordOrNull(aRef)) return UnitsToNumber(atom->chars, atom->length);
  uint32_t payload = aRef & 0xFFFF;
  if ((aRef & 0xF0030000) == kLength3StaticBase) return double(payload);
  char16_t units[64];
  size_t length = 0;
  switch (aRef & 0xF0030000) {
    case kWellKnownAtomBase: {
      const CommonNameSource& row = kCommonNameSources[payload];
      if (row.length > 64) return std::nan("");
      for (uint32_t i = 0; i < row.length; ++i) units[length++] = (unsigned char)row.text[i];
      break;
    }
    case kLength1StaticBase: units[length++] = char16_t(payload); break;
    case kLength2StaticBase:
      units[length++] = SmallCharOfCode(payload >> 6);
      units[length++] = SmallCharOfCode(payload & 63);
      break;
    default: return std::nan("");
  }
  return UnitsToNumber(units, length);
}

// The caller owns the returned buffer, which comes from js_malloc. A U+0000 in the text is written
// as a zero byte, so reading the result as a C string stops there.
char* ParserAtomTable::AtomToUtf8(ParserAtomRef aRef) const {
  EngineVector<char16_t, 32> text;
  if (!AppendText(aRef, &text)) {
    mCx->OnOutOfMemory();
    return nullptr;
  }
  // Starts at 1 for the terminator. Each surrogate half counts as 3, so a pair reserves 6 bytes
  // but is written as 4; the total is an upper bound.
  size_t bytes = 1;
  for (size_t i = 0; i < text.Length(); ++i) {
    char16_t c = text[i];
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;  // a pair is 4, two lone halves 3 + 3
  }
  auto* out = static_cast<char*>(js_malloc(bytes));
  if (!out) {
    mCx->OnOutOfMemory();
    return nullptr;
  }
  size_t at = 0;
  for (size_t i = 0; i < text.Length(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.Length() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Also advances i past the low half, so that the pair is written once.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate
    }
    if (c < 0x80) {
      out[at++] = char(c);
    } else if (c < 0x800) {
      out[at++] = char(0xC0 | (c >> 6));
      out[at++] = char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out[at++] = char(0xE0 | (c >> 12));
      out[at++] = char(0x80 | ((c >> 6) & 0x3F));
      out[at++] = char(0x80 | (c & 0x3F));
    } else {
      out[at++] = char(0xF0 | (c >> 18));
      out[at++] = char(0x80 | ((c >> 12) & 0x3F));
      out[at++] = char(0x80 | ((c >> 6) & 0x3F));
      out[at++] = char(0x80 | (c & 0x3F));
    }
  }
  out[at] = 0;
  return out;
}

// The caller owns the released buffer. On failure it returns null without calling the context's
// out-of-memory hook, unlike AtomToUtf8.
char* ParserAtomTable::Escaped(ParserAtomRef aRef, char aQuote) const {
  EngineVector<char16_t, 32> text;
  if (!AppendText(aRef, &text)) return nullptr;
  StringPrinter printer;
  if (!printer.Init()) return nullptr;
  QuoteChars(printer, text.Begin(), text.Length(), aQuote);
  return printer.Release();
}

char* ParserAtomTable::AtomToPrintable(ParserAtomRef aRef) const { return Escaped(aRef, 0); }

char* ParserAtomTable::AtomToQuoted(ParserAtomRef aRef) const { return Escaped(aRef, '"'); }

// On failure the builder may already hold part of the text.
bool ParserAtomTable::AppendAtomChars(StringBuilder& aBuilder, ParserAtomRef aRef) const {
  if (const ParserAtom* atom = RecordOrNull(aRef)) {
    if (!atom->HasTwoByteChars() && aBuilder.IsLatin1()) {
      for (uint32_t i = 0; i < atom->length; ++i) {
        if (!aBuilder.Append(atom->chars[i])) return false;
      }
      return true;
    }
    return aBuilder.Append(atom->chars, atom->length);
  }
  EngineVector<char16_t, 32> text;
  if (!AppendText(aRef, &text)) return false;
  for (size_t i = 0; i < text.Length(); ++i) {
    if (!aBuilder.Append(text[i])) return false;
  }
  return true;
}

namespace {

// The characters of a record as Latin-1 (when none is above 0xFF) in aNarrow.
bool NarrowRecord(const ParserAtom* aAtom, EngineVector<Latin1Char, 32>* aNarrow) {
  // The cast below drops the high byte, so callers test HasTwoByteChars first. Failure is left to
  // them to report.
  if (!aNarrow->Reserve(aAtom->length)) return false;
  for (uint32_t i = 0; i < aAtom->length; ++i) aNarrow->InfallibleAppend(Latin1Char(aAtom->chars[i]));
  return true;
}

// Passes on the hash stored at interning, which saves hashing again but requires the engine's atom
// table to use the same hash function.
JSAtom* AtomizeRecord(JSContext* aCx, CompilationContext* aFrontend, const ParserAtom* aAtom) {
  if (aAtom->HasTwoByteChars()) {
    return AtomizeTwoByteWithHash(aCx, aAtom->hash, aAtom->chars, aAtom->length);
  }
  EngineVector<Latin1Char, 32> narrow;
  if (!NarrowRecord(aAtom, &narrow)) {
    aFrontend->OnOutOfMemory();
    return nullptr;
  }
  return AtomizeLatin1WithHash(aCx, aAtom->hash, narrow.Begin(), narrow.Length());
}

}  // namespace

void StencilAtomCache::Trace(Tracer* aTrc) {
  // Goes by reference so that the tracer gets the address of the slot itself and can update it if
  // the string moves.
  for (JSString*& string : mStrings) {
    (void)TraceEdgeOfKind(aTrc, &string, JS::TraceKind::String, "vector element");
  }
}

bool StencilAtomCache::Set(CompilationContext* aCx, size_t aPosition, JSString* aString) {
  // Positions may arrive in any order, so the vector grows just far enough: with length 2 and
  // position 5 it grows by 4.
  if (aPosition >= mStrings.Length() && !mStrings.GrowBy(aPosition + 1 - mStrings.Length())) {
    aCx->OnOutOfMemory();
    return false;
  }
  mStrings[aPosition] = aString;
  return true;
}

JSAtom* ParserAtomTable::AtomToJSAtom(JSContext* aCx, ParserAtomRef aRef,
                                      StencilAtomCache& aCache) {
  uint32_t payload = aRef & 0xFFFF;
  if (!IsTableAtom(aRef)) {
    // The payloads are laid out as indexes into the runtime's tables, so these forms need neither
    // allocation nor the cache.
    switch (aRef & 0xF0030000) {
      case kWellKnownAtomBase: return aCx->runtime()->commonNames[payload];
      case kLength1StaticBase: return aCx->runtime()->staticStrings->unit[payload];
      case kLength2StaticBase: return aCx->runtime()->staticStrings->length2[payload];
      case kLength3StaticBase: return aCx->runtime()->staticStrings->integer[payload];
    }
    return nullptr;
  }
  size_t position = aRef - kTableAtomBase;
  auto* atom = const_cast<ParserAtom*>(Record(aRef));
  // The cast requires that whatever filled this slot made an atom; InstantiateUsedAtoms does so
  // for marked or short records, but stores plain strings for others.
  if (JSString* cached = aCache.Get(position)) return static_cast<JSAtom*>(cached);
  // Set so that a later instantiation of the same records with another cache makes an atom here
  // too.
  atom->flags |= ParserAtom::kAtomizeFlag;
  JSAtom* made = AtomizeRecord(aCx, mCx, atom);
  if (!made || !aCache.Set(mCx, position, made)) return nullptr;
  return made;
}

bool InstantiateUsedAtoms(JSContext* aCx, CompilationContext* aFrontend,
                          const EngineVector<ParserAtom*, 0>& aRecords, StencilAtomCache& aCache) {
  for (size_t position = 0; position < aRecords.Length(); ++position) {
    const ParserAtom* atom = aRecords[position];
    // Skipping filled slots keeps the atoms that AtomToJSAtom already made, and lets a repeated
    // call continue after a failure.
    if (!atom || !atom->IsUsedByStencil() || aCache.Has(position)) continue;
    JSString* made;
    // Seven units or fewer are atomized even without the mark; from eight units on, an unmarked
    // text becomes a plain string.
    if (atom->length < 8 || (atom->flags & ParserAtom::kAtomizeFlag)) {
      made = AtomizeRecord(aCx, aFrontend, atom);
    } else if (atom->HasTwoByteChars()) {
      made = NewStringCopyTwoByte(aCx, atom->chars, atom->length, InitialHeap::Tenured);
    } else {
      EngineVector<Latin1Char, 32> narrow;
      if (!NarrowRecord(atom, &narrow)) {
        aFrontend->OnOutOfMemory();
        return false;
      }
      made = NewStringCopyLatin1(aCx, narrow.Begin(), narrow.Length(), InitialHeap::Tenured);
    }
    if (!made || !aCache.Set(aFrontend, position, made)) return false;
  }
  return true;
}

// Differs from InstantiateUsedAtoms in that each used record becomes an atom in the permanent set,
// whatever its length or atomize mark.
bool InstantiateUsedAtomsPermanently(JSContext* aCx, CompilationContext* aFrontend,
                                     PermanentAtomsHolder& aAtoms,
                                     const EngineVector<ParserAtom*, 0>& aRecords,
                                     StencilAtomCache& aCache) {
  for (size_t position = 0; position < aRecords.Length(); ++position) {
    const ParserAtom* atom = aRecords[position];
    if (!atom || !atom->IsUsedByStencil() || aCache.Has(position)) continue;
    // Permanent atoms come from the self-hosted sources, which are Latin-1.
    if (atom->HasTwoByteChars()) {
      aCx->ReportOutOfMemory();
      return false;
    }
    EngineVector<Latin1Char, 32> narrow;
    if (!NarrowRecord(atom, &narrow)) {
      aFrontend->OnOutOfMemory();
      return false;
    }
    JSAtom* made =
        PermanentlyAtomizeChars(aCx, aAtoms.set, atom->hash, narrow.Begin(), narrow.Length());
    if (!made || !aCache.Set(aFrontend, position, made)) return false;
  }
  return true;
}

}  // namespace js::frontend

namespace js {

// Interns the builder's text and empties the builder, on failure too. An empty builder gives
// kEmptyAtom, while kNullAtom means that interning failed, so callers must tell the two apart.
uint32_t StringBuilder::FinishAsParserAtom(frontend::ParserAtomTable& aTable) {
  size_t length = Length();
  frontend::ParserAtomRef atom = frontend::kEmptyAtom;
  if (length && mIsLatin1) {
    atom = aTable.InternLatin1(Latin1Chars(), length);
  } else if (length) {
    atom = aTable.InternTwoByte(TwoByteChars(), length);
  }
  // Must come after interning, which reads straight from the builder's buffer; the table has its
  // own copy by now.
  ResetToHeader();
  return atom;
}

bool StringBuilder::AppendParserAtomText(const frontend::ParserAtomTable& aTable, uint32_t aAtom) {
  return aTable.AppendAtomChars(*this, aAtom);
}

}  // namespace js

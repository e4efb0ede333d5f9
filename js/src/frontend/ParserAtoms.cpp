#include "js/src/frontend/ParserAtoms.h"

#include <string.h>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/EngineMalloc.h"

namespace js::frontend {

namespace {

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
  static constexpr uint32_t kSlots = 2048;
  uint16_t slots[kSlots];  // id + 1, or 0
  WellKnownIndex() {
    memset(slots, 0, sizeof slots);
    for (uint32_t id = 0; id < kWellKnownCount; ++id) {
      uint32_t slot = kCommonNameSources[id].hash & (kSlots - 1);
      while (slots[slot]) slot = (slot + 1) & (kSlots - 1);
      slots[slot] = uint16_t(id + 1);
    }
  }
  template <typename Char>
  ParserAtomRef Find(const Char* aUnits, size_t aLength, HashNumber aHash) const {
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
  static const WellKnownIndex index;
  return index;
}

template <typename Char>
ParserAtomRef StaticForm(const Char* aUnits, size_t aLength) {
  if (aLength == 0) return kEmptyAtom;
  if (aLength == 1) {
    return uint32_t(aUnits[0]) <= 0xFF ? kLength1StaticBase + uint32_t(aUnits[0]) : kNullAtom;
  }
  if (aLength == 2) {
    uint32_t a = uint32_t(aUnits[0]), b = uint32_t(aUnits[1]);
    if (a < 128 && b < 128 && SmallCharCode(a) != 0xFF && SmallCharCode(b) != 0xFF) {
      return kLength2StaticBase + SmallCharCode(a) * 64 + SmallCharCode(b);
    }
    return kNullAtom;
  }
  if (aLength == 3) {
    uint32_t a = uint32_t(aUnits[0]), b = uint32_t(aUnits[1]), c = uint32_t(aUnits[2]);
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

ParserAtomRef StaticAtomOfUtf8(const unsigned char* aUnits, size_t aLength) {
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

bool ParserAtomTable::AppendText(ParserAtomRef aRef, EngineVector<char16_t, 32>* aOut) const {
  if (const ParserAtom* atom = Get(aRef)) {
    return aOut->Append(atom->chars, atom->length);
  }
  uint32_t payload = aRef & 0xFFFF;
  switch (aRef & 0xF0030000) {
    case kWellKnownAtomBase: {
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

ParserAtomTable::~ParserAtomTable() {
  for (ParserAtom* atom : mAtoms) {
    js_free(atom);
  }
}

bool ParserAtomTable::Hasher::Match(const ParserAtom* aKey, const Lookup& aLookup) {
  return aKey->length == aLookup.length &&
         memcmp(aKey->chars, aLookup.units, aLookup.length * sizeof(char16_t)) == 0;
}

ParserAtomRef ParserAtomTable::InternTwoByte(const char16_t* aUnits, size_t aLength) {
  if (ParserAtomRef ref = StaticAtomOf(aUnits, aLength)) {
    return ref;
  }
  return InternHashed(aUnits, aLength);
}

ParserAtomRef ParserAtomTable::InternHashed(const char16_t* aUnits, size_t aLength) {
  if (aLength > UINT32_MAX / 4) {
    mCx->OnAllocationOverflow();
    return kNullAtom;
  }
  Lookup lookup{aUnits, aLength, HashUnits(aUnits, aLength)};
  auto p = mIndex.FindForInsert(lookup);
  if (p.Found()) {
    return p->value;
  }
  size_t bytes = offsetof(ParserAtom, chars) + (aLength + 1) * sizeof(char16_t);
  auto* atom = static_cast<ParserAtom*>(mCx->Malloc(bytes));
  if (!atom) {
    return kNullAtom;
  }
  atom->hash = lookup.hash;
  atom->length = uint32_t(aLength);
  if (aLength) {
    memcpy(atom->chars, aUnits, aLength * sizeof(char16_t));
  }
  atom->chars[aLength] = 0;
  if (!mAtoms.Append(atom)) {
    js_free(atom);
    mCx->OnOutOfMemory();
    return kNullAtom;
  }
  ParserAtomRef ref = kTableAtomBase + ParserAtomRef(mAtoms.Length() - 1);
  if (!mIndex.InsertAt(p, atom, ref)) {
    mAtoms.PopBack();
    js_free(atom);
    mCx->OnOutOfMemory();
    return kNullAtom;
  }
  return ref;
}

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

ParserAtomRef ParserAtomTable::InternUtf8(const unsigned char* aUnits, size_t aLength) {
  if (ParserAtomRef ref = StaticAtomOfUtf8(aUnits, aLength)) {
    return ref;
  }
  EngineVector<char16_t, 64> wide;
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
      c &= (0x7F >> n);
      for (size_t k = 1; k < n; ++k) {
        c = (c << 6) | (aUnits[i + k] & 0x3F);
      }
    }
    i += n;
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

}  // namespace js::frontend

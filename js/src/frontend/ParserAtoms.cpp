#include "js/src/frontend/ParserAtoms.h"

#include <string.h>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/vm/EngineMalloc.h"

namespace js::frontend {

namespace {

HashNumber HashUnits(const char16_t* aUnits, size_t aLength) {
  HashNumber h = 0;
  for (size_t i = 0; i < aLength; ++i) {
    h = AddToHash(h, aUnits[i]);
  }
  return h;
}

}  // namespace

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
  ParserAtomRef ref = ParserAtomRef(mAtoms.Length());
  if (!mIndex.InsertAt(p, atom, ref)) {
    mAtoms.PopBack();
    js_free(atom);
    mCx->OnOutOfMemory();
    return kNullAtom;
  }
  return ref;
}

ParserAtomRef ParserAtomTable::InternLatin1(const unsigned char* aUnits, size_t aLength) {
  EngineVector<char16_t, 64> wide;
  if (!wide.Reserve(aLength)) {
    mCx->OnOutOfMemory();
    return kNullAtom;
  }
  for (size_t i = 0; i < aLength; ++i) {
    wide.InfallibleAppend(char16_t(aUnits[i]));
  }
  return InternHashed(wide.Begin(), wide.Length());
}

ParserAtomRef ParserAtomTable::InternUtf8(const unsigned char* aUnits, size_t aLength) {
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
  return InternHashed(wide.Begin(), wide.Length());
}

}  // namespace js::frontend

// Atoms: the runtime's interned strings, compared by pointer. For each distinct sequence of
// UTF-16 code units a runtime holds at most one atom, stored in Latin-1 whenever every unit is
// below 256. Atomization looks in the static strings, then the runtime's frozen set of permanent
// atoms, then its AtomsTable, and creates the atom when all miss.
//
// Everything here runs on the thread of the context that owns the runtime, without locks. A
// child runtime shares its parent's static strings, permanent atoms, common names and
// well-known symbols, and has its own AtomsTable.
#ifndef JS_SRC_VM_ATOMS_H_
#define JS_SRC_VM_ATOMS_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/CommonNames.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/StringCells.h"

struct JSContext;
struct JSRuntime;

namespace js {

// h = (rotl(h, 5) ^ unit) * 0x9E3779B9 over the code units.
template <typename CharT>
inline HashNumber AtomHash(const CharT* aChars, size_t aLength) {
  return HashChars(aChars, aLength);
}

// What an atom is looked up by: its characters in one form, the length in code units and the
// atom hash.
struct AtomLookup {
  const Latin1Char* latin1 = nullptr;
  const char16_t* twoByte = nullptr;
  uint32_t length = 0;
  HashNumber hash = 0;
};

struct AtomHasher {
  using Lookup = AtomLookup;
  static HashNumber Hash(const Lookup& aLookup) { return aLookup.hash; }
  static bool Match(JSAtom* aAtom, const Lookup& aLookup);
};

using AtomSet = EngineHashSet<JSAtom*, AtomHasher>;

struct PermanentAtomsHolder {
  AtomSet set;
};

// One atom per single code unit below 256, per two-character text over the 64-character
// alphabet [0-9a-zA-Z$_], and per decimal text of 0 to 255.
struct StaticStrings {
  static constexpr size_t kUnitCount = 256;
  static constexpr size_t kSmallCharCount = 64;
  static constexpr size_t kLength2Count = kSmallCharCount * kSmallCharCount;
  static constexpr size_t kIntCount = 256;
  static constexpr uint8_t kInvalidSmallChar = 0xFF;

  JSAtom* length2[kLength2Count] = {};
  JSAtom* unit[kUnitCount] = {};
  JSAtom* integer[kIntCount] = {};

  static uint8_t SmallCharIndex(char16_t aChar);
  // The static string of a text, or null.
  template <typename CharT>
  JSAtom* Lookup(const CharT* aChars, size_t aLength) const;
};
static_assert(sizeof(StaticStrings) == 4608 * sizeof(void*));

struct WellKnownSymbols {
  JS::Symbol* symbols[kWellKnownSymbolCount] = {};
  JS::Symbol* Get(WellKnownSymbolCode aCode) const { return symbols[uint32_t(aCode)]; }
};

// A zone's cache in front of the atoms table: 2048 sets of 4 entries chosen by the low 11 bits of
// the atom hash, newest first. Hits return without touching the shared table.
class ZoneAtomCache {
 public:
  static constexpr size_t kSetCount = 2048;
  static constexpr size_t kWays = 4;
  struct Entry {
    uint64_t key;  // (length << 32) | hash; empty: length 0, hash 0xFFFFFFFF
    JSAtom* atom;
  };
  static constexpr uint64_t kEmptyKey = 0xFFFFFFFFull;

  static ZoneAtomCache* Create();
  void Destroy();
  JSAtom* Lookup(const AtomLookup& aLookup) const;
  void Insert(JSAtom* aAtom);

 private:
  ZoneAtomCache() = delete;
  Entry mEntries[kSetCount][kWays];
};
static_assert(sizeof(ZoneAtomCache) == 128 * 1024);

// The runtime's table of atoms that are neither static nor permanent, plus the pinned ones.
class AtomsTable {
 public:
  AtomsTable() : mAtoms(SystemAllocPolicy(), 32) {}
  AtomSet& Atoms() { return mAtoms; }
  EngineVector<JSAtom*>& Pinned() { return mPinned; }
  size_t SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const;

 private:
  AtomSet mAtoms;
  EngineVector<JSAtom*> mPinned;
};

// Results are atoms, or null with an error reported on the context.
JSAtom* AtomizeChars(JSContext* aCx, const Latin1Char* aChars, size_t aLength,
                     const uint32_t* aKnownIndex = nullptr);
JSAtom* AtomizeLatin1Chars(JSContext* aCx, const Latin1Char* aChars, size_t aLength);
JSAtom* AtomizeTwoByteChars(JSContext* aCx, const char16_t* aChars, size_t aLength);
JSAtom* AtomizeUTF8Chars(JSContext* aCx, const char* aBytes, size_t aLength);
JSAtom* AtomizeCharsUncached(JSContext* aCx, const Latin1Char* aChars, size_t aLength);
// For parser atoms whose hash is known; the caller has handled static strings and lengths.
JSAtom* AtomizeLatin1WithHash(JSContext* aCx, HashNumber aHash, const Latin1Char* aChars,
                              size_t aLength);
JSAtom* AtomizeTwoByteWithHash(JSContext* aCx, HashNumber aHash, const char16_t* aChars,
                               size_t aLength);
inline JSAtom* Atomize(JSContext* aCx, const char* aText, size_t aLength) {
  return AtomizeChars(aCx, reinterpret_cast<const Latin1Char*>(aText), aLength);
}

[[nodiscard]] bool IndexToAtom(JSContext* aCx, uint32_t aIndex, JSAtom** aAtom);
[[nodiscard]] bool Uint64ToAtom(JSContext* aCx, uint64_t aValue, JSAtom** aAtom);
// False (nothing reported) when the pinned vector cannot grow.
[[nodiscard]] bool PinAtom(JSContext* aCx, JSAtom* aAtom);

// Start-up only: atomizes into the permanent set under construction.
JSAtom* PermanentlyAtomizeChars(JSContext* aCx, AtomSet& aSet, HashNumber aHash,
                                const Latin1Char* aChars, size_t aLength);

// Whether a text is a canonical array index (0 to 2^32 - 2, no leading zeros), and its value.
template <typename CharT>
bool IsCanonicalIndex(const CharT* aChars, size_t aLength, uint32_t* aIndex);

// UTF-8 validation and measurement: the length in UTF-16 units, whether every unit is below
// 256, and the atom hash. False for invalid UTF-8, with *aBadOffset the offset of the bad unit.
bool MeasureUTF8(const char* aBytes, size_t aLength, size_t* aUnits, bool* aLatin1,
                 HashNumber* aHash, size_t* aBadOffset);

}  // namespace js

namespace JS {
// The name of a standard class: common name 542 + key.
JSAtom* ClassNameForKey(uint32_t aKey, JSContext* aCx);
}  // namespace JS

#endif  // JS_SRC_VM_ATOMS_H_

// The per-compilation table of interned names and string values. The tokenizer interns every
// identifier, string and template piece here; equal texts get one reference whether they came
// from UTF-8, Latin-1 or UTF-16 units. An atom's text never moves once interned: each is its own
// block, so references and texts stay valid for the table's lifetime. Not thread-safe.
#ifndef JS_SRC_FRONTEND_PARSERATOMS_H_
#define JS_SRC_FRONTEND_PARSERATOMS_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineVector.h"

namespace js {
class CompilationContext;
}

namespace js::frontend {

// An atom index: 0 is no atom; 0x1000_0000 + n the table's record n; 0x2000_0000 + id the
// well-known (common) name id; 0x2001_0000 + c the one-character string c (up to 0xFF);
// 0x2002_0000 + k1 * 64 + k2 the two-character string of small-character codes k1 and k2;
// 0x2003_0000 + v the three digits of v (100 to 255). Static and well-known forms are computed
// from the text alone, the same in every compilation, and interning tries them first, so one
// text has one index.
using ParserAtomRef = uint32_t;
using ParserAtomIndex = ParserAtomRef;
constexpr ParserAtomRef kNullAtom = 0;
constexpr ParserAtomRef kTableAtomBase = 0x10000000;
constexpr ParserAtomRef kWellKnownAtomBase = 0x20000000;
constexpr ParserAtomRef kLength1StaticBase = 0x20010000;
constexpr ParserAtomRef kLength2StaticBase = 0x20020000;
constexpr ParserAtomRef kLength3StaticBase = 0x20030000;
constexpr ParserAtomRef kEmptyAtom = kWellKnownAtomBase + 116;

inline bool IsTableAtom(ParserAtomRef aRef) { return aRef - kTableAtomBase < 0x10000000; }

// The character hash shared by records, well-known names and static forms.
inline HashNumber AddCharToAtomHash(HashNumber aHash, uint32_t aChar) {
  return ((aHash << 5 | aHash >> 27) ^ aChar) * kGoldenRatioU32;
}

// The static or well-known index of a text, or kNullAtom when it has none.
ParserAtomRef StaticAtomOf(const char16_t* aUnits, size_t aLength);
ParserAtomRef StaticAtomOfLatin1(const unsigned char* aUnits, size_t aLength);
ParserAtomRef StaticAtomOfUtf8(const unsigned char* aUnits, size_t aLength);

struct ParserAtom {
  HashNumber hash;
  uint32_t length;
  char16_t chars[1];  // length units follow
};

class ParserAtomTable {
 public:
  explicit ParserAtomTable(CompilationContext* aCx) : mCx(aCx) {}
  ~ParserAtomTable();
  ParserAtomTable(const ParserAtomTable&) = delete;
  ParserAtomTable& operator=(const ParserAtomTable&) = delete;

  // Null after recording out of memory (or a bad UTF-8 sequence, which the tokenizer never
  // passes) on the compilation context.
  ParserAtomRef InternTwoByte(const char16_t* aUnits, size_t aLength);
  ParserAtomRef InternLatin1(const unsigned char* aUnits, size_t aLength);
  ParserAtomRef InternUtf8(const unsigned char* aUnits, size_t aLength);

  // The record of a table index, null for the other forms.
  const ParserAtom* Get(ParserAtomRef aRef) const {
    return IsTableAtom(aRef) && aRef - kTableAtomBase < mAtoms.Length()
               ? mAtoms[aRef - kTableAtomBase]
               : nullptr;
  }
  // The text of any index; false for an index that names no atom, or after out of memory.
  [[nodiscard]] bool AppendText(ParserAtomRef aRef, EngineVector<char16_t, 32>* aOut) const;
  HashNumber AtomHash(ParserAtomRef aRef) const;
  size_t Count() const { return mAtoms.Length(); }

 private:
  struct Lookup {
    const char16_t* units;
    size_t length;
    HashNumber hash;
  };
  struct Hasher {
    using Lookup = ParserAtomTable::Lookup;
    static HashNumber Hash(const Lookup& aLookup) { return aLookup.hash; }
    static bool Match(const ParserAtom* aKey, const Lookup& aLookup);
  };
  ParserAtomRef InternHashed(const char16_t* aUnits, size_t aLength);

  CompilationContext* mCx;
  EngineVector<ParserAtom*, 0> mAtoms;
  EngineHashMap<const ParserAtom*, ParserAtomRef, Hasher> mIndex;
};

}  // namespace js::frontend

#endif  // JS_SRC_FRONTEND_PARSERATOMS_H_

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

// 0 is the null reference; interned atoms are numbered from 1.
using ParserAtomRef = uint32_t;
constexpr ParserAtomRef kNullAtom = 0;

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

  const ParserAtom* Get(ParserAtomRef aRef) const {
    return aRef == kNullAtom || aRef > mAtoms.Length() ? nullptr : mAtoms[aRef - 1];
  }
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

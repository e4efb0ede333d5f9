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

class JSAtom;
class JSString;
struct JSContext;

namespace js {
class CompilationContext;
class Tracer;
class StringBuilder;
struct PermanentAtomsHolder;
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
  // The flags: the record's text has a unit above 0xFF; the stencil uses the record; the
  // record must become an atom (not an ordinary string) when instantiated.
  static constexpr uint32_t kTwoByteFlag = 1 << 0;
  static constexpr uint32_t kUsedByStencilFlag = 1 << 1;
  static constexpr uint32_t kAtomizeFlag = 1 << 2;

  HashNumber hash;
  uint32_t length;
  uint32_t flags;
  char16_t chars[1];  // length units follow

  bool HasTwoByteChars() const { return flags & kTwoByteFlag; }
  bool IsUsedByStencil() const { return flags & kUsedByStencilFlag; }
};

// The engine strings made from a compilation's records, by record position; null where none has
// been made yet. Atoms for most records, ordinary tenured strings for long unmarked ones.
class StencilAtomCache {
 public:
  JSString* Get(size_t aPosition) const {
    return aPosition < mStrings.Length() ? mStrings[aPosition] : nullptr;
  }
  bool Has(size_t aPosition) const { return Get(aPosition) != nullptr; }
  // Grows with null slots as needed; false (out of memory recorded on aCx) when it cannot.
  [[nodiscard]] bool Set(CompilationContext* aCx, size_t aPosition, JSString* aString);
  // Reports every string (null entries included) as an edge that the tracer may update.
  void Trace(Tracer* aTrc);

 private:
  EngineVector<JSString*, 0> mStrings;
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
  // The records by position, for the instantiation walks.
  const EngineVector<ParserAtom*, 0>& Records() const { return mAtoms; }
  // Marks a record as used by the stencil (nothing for the static and well-known forms).
  void MarkUsedByStencil(ParserAtomRef aRef);
  // The same for a record that must become an atom: names and property keys of the bytecode.
  void MarkAtomizedByStencil(ParserAtomRef aRef);

  // Questions about any index, answered without creating records; a record position past the
  // table stops the process.
  uint32_t AtomLength(ParserAtomRef aRef) const;
  bool IsIdentifierAtom(ParserAtomRef aRef) const;
  bool IsPrivateNameAtom(ParserAtomRef aRef) const;
  bool IsDollarNameAtom(ParserAtomRef aRef) const;
  bool HasNoLoneSurrogates(ParserAtomRef aRef) const;
  // Whether the text is an array index (0 to 2^32 - 2 without leading zeros), and its value.
  bool AtomAsIndex(ParserAtomRef aRef, uint32_t* aIndex) const;
  // The text converted as a string is converted to a number.
  double AtomToNumber(ParserAtomRef aRef) const;

  // A new NUL-terminated UTF-8 copy of the text owned by the caller (js_free), or null with out
  // of memory recorded on the compilation context.
  char* AtomToUtf8(ParserAtomRef aRef) const;
  // The text escaped as in a script string, bare or inside double quotes; null on out of memory.
  char* AtomToPrintable(ParserAtomRef aRef) const;
  char* AtomToQuoted(ParserAtomRef aRef) const;
  // False when the builder cannot grow.
  [[nodiscard]] bool AppendAtomChars(StringBuilder& aBuilder, ParserAtomRef aRef) const;

  // The engine atom of an index, made (and cached, the record marked for atomizing) on first
  // request; null after an error reported on aCx or out of memory recorded on the compilation
  // context.
  JSAtom* AtomToJSAtom(JSContext* aCx, ParserAtomRef aRef, StencilAtomCache& aCache);

 private:
  const ParserAtom* Record(ParserAtomRef aRef) const;
  const ParserAtom* RecordOrNull(ParserAtomRef aRef) const {
    return IsTableAtom(aRef) ? Record(aRef) : nullptr;
  }
  char* Escaped(ParserAtomRef aRef, char aQuote) const;

 public:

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

// The engine strings of every used record (null slots skipped) not yet in the cache: an atom for a
// record shorter than 8 characters or marked for atomizing, an ordinary tenured string for the
// rest. False after the engine reported an error or the cache could not grow.
[[nodiscard]] bool InstantiateUsedAtoms(JSContext* aCx, CompilationContext* aFrontend,
                                        const EngineVector<ParserAtom*, 0>& aRecords,
                                        StencilAtomCache& aCache);
// The same walk making every used record a permanent atom of the set under construction.
[[nodiscard]] bool InstantiateUsedAtomsPermanently(JSContext* aCx, CompilationContext* aFrontend,
                                                   PermanentAtomsHolder& aAtoms,
                                                   const EngineVector<ParserAtom*, 0>& aRecords,
                                                   StencilAtomCache& aCache);

}  // namespace js::frontend

#endif  // JS_SRC_FRONTEND_PARSERATOMS_H_

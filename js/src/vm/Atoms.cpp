/*
 * Interns strings so that equal text is represented by one atom. A request passes through ever
 * more costly stages: the static strings, the current zone's cache, the permanent atoms, the
 * runtime's atoms table, and at last the creation of a new cell in the atoms zone. Each stage
 * relies on the same hash over UTF-16 units, whatever the width or encoding of the input. The
 * static strings, common names and well-known symbols are built once by the top runtime at
 * start-up and shared by its children, which own only their atoms table.
 */
#include "js/src/vm/Atoms.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "js/src/vm/AtomRefs.h"
#include "js/src/vm/EngineCellHooks.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"

namespace js {

namespace {

// The position of a character here must equal what SmallCharIndex returns for it: digits from 0,
// lower case from 10, upper case from 36, then $ at 62 and _ at 63. BuildStaticStrings goes from
// index to character, Lookup the other way.
constexpr char kSmallChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ$_";

// Runs allocations in the runtime's atoms zone, with no realm, and switches back afterwards.
class AutoAllocInAtomsZone {
 public:
  // The old zone and realm are saved in the initializer list, before the body replaces them.
  explicit AutoAllocInAtomsZone(JSContext* aCx)
      : mCx(aCx), mZone(aCx->Zone()), mRealm(aCx->Realm()) {
    aCx->SetZone(aCx->runtime()->atomsZone);
    aCx->SetRealm(nullptr);
  }
  ~AutoAllocInAtomsZone() {
    mCx->SetZone(mZone);
    mCx->SetRealm(mRealm);
  }

 private:
  JSContext* mCx;
  JS::Zone* mZone;
  void* mRealm;
};

// The switch of zone lasts only for this allocation. Callers record the zone's use of the atom
// afterwards, and that must happen with their own zone current again.
JSAtom* NewAtomCell(JSContext* aCx, const void* aChars, uint32_t aLength, bool aLatin1,
                    HashNumber aHash) {
  AutoAllocInAtomsZone inAtomsZone(aCx);
  return GetEngineCellHooks().newAtom(aCx, aChars, aLength, aLatin1, aHash);
}

// Sets the pointer that suits the character width; AtomHasher::Match tests latin1 to learn which
// one to read. The length is cut to 32 bits, so it must have been bounded before.
template <typename CharT>
AtomLookup MakeLookup(const CharT* aChars, size_t aLength, HashNumber aHash) {
  AtomLookup lookup;
  if constexpr (sizeof(CharT) == 1) {
    lookup.latin1 = reinterpret_cast<const Latin1Char*>(aChars);
  } else {
    lookup.twoByte = aChars;
  }
  lookup.length = uint32_t(aLength);
  lookup.hash = aHash;
  return lookup;
}

// A caller that knows the index saves the parsing, but must pass the very number the characters
// spell. Otherwise the text is parsed and an index is stored only for canonical ones.
void MaybeStoreIndex(JSAtom* aAtom, const uint32_t* aKnownIndex) {
  uint32_t index;
  if (aKnownIndex) {
    aAtom->SetIndexValue(*aKnownIndex);
    return;
  }
  bool isIndex = aAtom->HasLatin1Chars()
                     ? IsCanonicalIndex(aAtom->Latin1Chars(), aAtom->Length(), &index)
                     : IsCanonicalIndex(aAtom->TwoByteChars(), aAtom->Length(), &index);
  if (isIndex) {
    aAtom->SetIndexValue(index);
  }
}

// Creates an atom from characters that may be narrowed to Latin-1.
template <typename CharT>
JSAtom* NewAtom(JSContext* aCx, const CharT* aChars, size_t aLength, HashNumber aHash) {
  if constexpr (sizeof(CharT) == 1) {
    return NewAtomCell(aCx, aChars, uint32_t(aLength), true, aHash);
  } else {
    bool latin1 = true;
    // One unit above 0xFF makes the whole atom two-byte; otherwise the text is narrowed below. The
    // hash stays as given, so it must not depend on the width.
    for (size_t i = 0; i < aLength; ++i) {
      if (aChars[i] > 0xFF) {
        latin1 = false;
        break;
      }
    }
    if (!latin1) {
      return NewAtomCell(aCx, aChars, uint32_t(aLength), false, aHash);
    }
    EngineVector<Latin1Char, 64> narrow;
    // Returns null without reporting; AtomizeAndCopyChars reports for every failure of this
    // function.
    if (!narrow.Reserve(aLength)) {
      return nullptr;
    }
    for (size_t i = 0; i < aLength; ++i) {
      narrow.InfallibleAppend(Latin1Char(aChars[i]));
    }
    return NewAtomCell(aCx, narrow.Begin(), uint32_t(aLength), true, aHash);
  }
}

// No skips the recording of the zone's bit as well as the cache.
enum class Cached : bool { No, Yes };

ZoneAtomCache* CacheFor(JSContext* aCx, Cached aCached) {
  JS::Zone* zone = aCx->Zone();
  if (aCached == Cached::No || !zone) {
    return nullptr;
  }
  if (!zone->atomCache) {
    // Without the 128 KiB the atomization simply runs uncached.
    zone->atomCache = ZoneAtomCache::Create();
  }
  return zone->atomCache;
}

// Common steps 4 to 11: the zone's cache, permanent atoms, the atoms table, creation.
template <typename CharT>
JSAtom* AtomizeAndCopyChars(JSContext* aCx, const CharT* aChars, size_t aLength,
                            HashNumber aHash, const uint32_t* aKnownIndex,
                            Cached aCached = Cached::Yes) {
  JSRuntime* rt = aCx->runtime();
  AtomLookup lookup = MakeLookup(aChars, aLength, aHash);
  ZoneAtomCache* cache = CacheFor(aCx, aCached);
  if (cache) {
    // A hit needs no zone bit: entries are added only after the bit was recorded, or for permanent
    // and pinned atoms, which go without one. Keep that order when adding an Insert.
    if (JSAtom* hit = cache->Lookup(lookup)) {
      return hit;
    }
  }
  // Searched before the atoms table so that a permanent name never gets a second atom there.
  // During start-up the set is not yet stored and this step is skipped.
  if (rt->permanentAtoms && !rt->permanentAtoms->set.Empty()) {
    if (auto p = rt->permanentAtoms->set.Find(lookup)) {
      if (cache) {
        cache->Insert(p->key);
      }
      return p->key;
    }
  }
  AtomsTable* table = rt->atomsTable;
  if (!table) {
    // Before the runtime's atoms exist nothing can be interned.
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  auto p = table->Atoms().FindForInsert(lookup);
  if (p.Found()) {
    JSAtom* found = p->key;
    // The atom may have been made for another zone, so this zone's use is recorded before the atom
    // is handed out or cached.
    if (aCached == Cached::Yes && !found->IsPinned() && !RecordZoneBit(aCx, found)) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    if (cache) {
      cache->Insert(found);
    }
    return found;
  }
  JSAtom* atom = NewAtom(aCx, aChars, aLength, aHash);
  if (!atom) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  // The index is stored before the atom enters the table, so whoever finds it there sees it
  // complete.
  MaybeStoreIndex(atom, aKnownIndex);
  if (!table->Atoms().InsertAt(p, atom)) {
    // The new atom is left to the collector.
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  // If this fails the atom stays in the table, and a later request for the same text finds it and
  // tries to record it again.
  if (aCached == Cached::Yes && !RecordZoneBit(aCx, atom)) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  if (cache) {
    cache->Insert(atom);
  }
  return atom;
}

template <typename CharT>
JSAtom* AtomizeCharsImpl(JSContext* aCx, const CharT* aChars, size_t aLength,
                         const uint32_t* aKnownIndex) {
  JSRuntime* rt = aCx->runtime();
  // Static strings come first because they need neither hash nor zone bit. A known index can be
  // ignored on a hit, since NewStaticAtom has already stored the index of such text.
  if (rt->staticStrings) {
    if (JSAtom* s = rt->staticStrings->Lookup(aChars, aLength)) {
      return s;
    }
  }
  if (aLength > JSString::kMaxLength) {
    aCx->ReportAllocationOverflow();
    return nullptr;
  }
  return AtomizeAndCopyChars(aCx, aChars, aLength, AtomHash(aChars, aLength), aKnownIndex);
}

}  // namespace

// Length and hash weed out nearly all mismatches before characters are read. Equal widths of
// Latin-1 use memcmp, skipped for empty text whose pointer may be null; other pairings are
// compared unit by unit, so a two-byte lookup can find an atom stored as Latin-1.
bool AtomHasher::Match(JSAtom* aAtom, const Lookup& aLookup) {
  if (aAtom->Length() != aLookup.length || aAtom->Hash() != aLookup.hash) {
    return false;
  }
  size_t n = aLookup.length;
  if (aAtom->HasLatin1Chars() && aLookup.latin1) {
    return n == 0 || memcmp(aAtom->Latin1Chars(), aLookup.latin1, n) == 0;
  }
  for (size_t i = 0; i < n; ++i) {
    char16_t expected = aLookup.latin1 ? char16_t(aLookup.latin1[i]) : aLookup.twoByte[i];
    if (aAtom->CharAt(i) != expected) {
      return false;
    }
  }
  return true;
}

// The inverse of kSmallChars: 'b' gives 10 + 1 = 11 and 'C' gives 36 + 2 = 38. Characters outside
// the set give kInvalidSmallChar.
uint8_t StaticStrings::SmallCharIndex(char16_t aChar) {
  if (aChar >= '0' && aChar <= '9') {
    return uint8_t(aChar - '0');
  }
  if (aChar >= 'a' && aChar <= 'z') {
    return uint8_t(10 + aChar - 'a');
  }
  if (aChar >= 'A' && aChar <= 'Z') {
    return uint8_t(36 + aChar - 'A');
  }
  if (aChar == '$') {
    return 62;
  }
  if (aChar == '_') {
    return 63;
  }
  return kInvalidSmallChar;
}

// Covers lengths one to three only; null means the text is not a static string, not an error.
template <typename CharT>
JSAtom* StaticStrings::Lookup(const CharT* aChars, size_t aLength) const {
  switch (aLength) {
    case 1: {
      char16_t c = char16_t(aChars[0]);
      return c < kUnitCount ? unit[c] : nullptr;
    }
    case 2: {
      char16_t c0 = char16_t(aChars[0]);
      char16_t c1 = char16_t(aChars[1]);
      if (c0 >= 128 || c1 >= 128) {
        return nullptr;
      }
      uint8_t i0 = SmallCharIndex(c0);
      uint8_t i1 = SmallCharIndex(c1);
      if (i0 == kInvalidSmallChar || i1 == kInvalidSmallChar) {
        return nullptr;
      }
      // The two indexes act as digits in base kSmallCharCount: "a7" is entry 10 * kSmallCharCount
      // + 7. BuildStaticStrings fills the table by the same formula.
      return length2[i0 * kSmallCharCount + i1];
    }
    case 3: {
      char16_t c0 = char16_t(aChars[0]);
      char16_t c1 = char16_t(aChars[1]);
      char16_t c2 = char16_t(aChars[2]);
      // Only a leading 1 or 2 can give a value in range, which also refuses leading zeros such as
      // "042". "137" becomes 100 + 30 + 7 and selects integer[137]; values from kIntCount on give
      // null.
      if ((c0 != '1' && c0 != '2') || c1 < '0' || c1 > '9' || c2 < '0' || c2 > '9') {
        return nullptr;
      }
      unsigned value = (c0 - '0') * 100 + (c1 - '0') * 10 + (c2 - '0');
      return value < kIntCount ? integer[value] : nullptr;
    }
    default:
      return nullptr;
  }
}
template JSAtom* StaticStrings::Lookup(const Latin1Char*, size_t) const;
template JSAtom* StaticStrings::Lookup(const char16_t*, size_t) const;

// Accepts just the spelling that the number itself would print as: "0" and "42" pass, "042" and ""
// do not. The largest index is 2^32 - 2, because 2^32 - 1 is the greatest array length. aIndex is
// written only on success.
template <typename CharT>
bool IsCanonicalIndex(const CharT* aChars, size_t aLength, uint32_t* aIndex) {
  if (aLength == 0 || aLength > 10) {
    return false;
  }
  if (aChars[0] == '0' && aLength > 1) {
    return false;
  }
  // Ten digits reach at most 9999999999, which overflows 32 bits but not 64, so the range test can
  // wait until after the loop.
  uint64_t value = 0;
  for (size_t i = 0; i < aLength; ++i) {
    if (aChars[i] < '0' || aChars[i] > '9') {
      return false;
    }
    value = value * 10 + uint64_t(aChars[i] - '0');
  }
  if (value > 4294967294ull) {
    return false;
  }
  *aIndex = uint32_t(value);
  return true;
}
template bool IsCanonicalIndex(const Latin1Char*, size_t, uint32_t*);
template bool IsCanonicalIndex(const char16_t*, size_t, uint32_t*);
template bool IsCanonicalIndex(const char*, size_t, uint32_t*);

// Checks UTF-8 and, in the same pass, counts the UTF-16 units, tells whether all fit Latin-1 and
// hashes those units, so that text in UTF-8 finds atoms made from other forms. The bytes E2 82 AC
// build up 0x2, 0x82, 0x20AC: one unit, not Latin-1. On failure only aBadOffset is written, with
// the offset of the sequence's first byte.
bool MeasureUTF8(const char* aBytes, size_t aLength, size_t* aUnits, bool* aLatin1,
                 HashNumber* aHash, size_t* aBadOffset) {
  const auto* s = reinterpret_cast<const unsigned char*>(aBytes);
  size_t units = 0;
  bool latin1 = true;
  HashNumber hash = 0;
  size_t i = 0;
  while (i < aLength) {
    uint32_t c = s[i];
    size_t n;
    uint32_t min;
    if (c < 0x80) {
      n = 1;
      min = 0;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      c &= 0x1F;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      c &= 0x0F;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      c &= 0x07;
      min = 0x10000;
    } else {
      *aBadOffset = i;
      return false;
    }
    // Compares with what is left rather than adding to i, so a sequence cut off by the end is
    // refused before its missing bytes are read.
    if (n > aLength - i) {
      *aBadOffset = i;
      return false;
    }
    for (size_t k = 1; k < n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        *aBadOffset = i;
        return false;
      }
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    // min refuses overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogates and values
    // past U+10FFFF are not valid in UTF-8 either.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      *aBadOffset = i;
      return false;
    }
    // Hashes the surrogate pair, not the code point, to agree with two-byte text. U+1F600 leaves v
    // = 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (c >= 0x10000) {
      uint32_t v = c - 0x10000;
      hash = AddToHash(hash, 0xD800 + (v >> 10));
      hash = AddToHash(hash, 0xDC00 + (v & 0x3FF));
      units += 2;
      latin1 = false;
    } else {
      hash = AddToHash(hash, c);
      units += 1;
      if (c > 0xFF) {
        latin1 = false;
      }
    }
    i += n;
  }
  *aUnits = units;
  *aLatin1 = latin1;
  *aHash = hash;
  return true;
}

JSAtom* AtomizeChars(JSContext* aCx, const Latin1Char* aChars, size_t aLength,
                     const uint32_t* aKnownIndex) {
  return AtomizeCharsImpl(aCx, aChars, aLength, aKnownIndex);
}

JSAtom* AtomizeLatin1Chars(JSContext* aCx, const Latin1Char* aChars, size_t aLength) {
  return AtomizeCharsImpl(aCx, aChars, aLength, nullptr);
}

JSAtom* AtomizeTwoByteChars(JSContext* aCx, const char16_t* aChars, size_t aLength) {
  return AtomizeCharsImpl(aCx, aChars, aLength, nullptr);
}

// As the zone's bit is not set here, a caller that stores the atom in a zone's data must record
// the reference itself.
JSAtom* AtomizeCharsUncached(JSContext* aCx, const Latin1Char* aChars, size_t aLength) {
  JSRuntime* rt = aCx->runtime();
  if (rt->staticStrings) {
    if (JSAtom* s = rt->staticStrings->Lookup(aChars, aLength)) {
      return s;
    }
  }
  if (aLength > JSString::kMaxLength) {
    aCx->ReportAllocationOverflow();
    return nullptr;
  }
  return AtomizeAndCopyChars(aCx, aChars, aLength, AtomHash(aChars, aLength), nullptr,
                             Cached::No);
}

// aHash must equal AtomHash of the characters, or the search misses an existing atom and creates a
// second one. The static strings and the length limit are not consulted, so the caller has to deal
// with both beforehand.
JSAtom* AtomizeLatin1WithHash(JSContext* aCx, HashNumber aHash, const Latin1Char* aChars,
                              size_t aLength) {
  return AtomizeAndCopyChars(aCx, aChars, aLength, aHash, nullptr);
}

JSAtom* AtomizeTwoByteWithHash(JSContext* aCx, HashNumber aHash, const char16_t* aChars,
                               size_t aLength) {
  return AtomizeAndCopyChars(aCx, aChars, aLength, aHash, nullptr);
}

JSAtom* AtomizeUTF8Chars(JSContext* aCx, const char* aBytes, size_t aLength) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(aBytes);
  JSRuntime* rt = aCx->runtime();
  if (rt->staticStrings) {
    if (aLength == 1 && bytes[0] < 0x80) {
      return rt->staticStrings->unit[bytes[0]];
    }
    // Lead bytes C2 and C3 cover U+0080 to U+00FF: C3 A9 gives (3 << 6) | 0x29 = 0xE9, a
    // single-unit string.
    if (aLength == 2 && (bytes[0] == 0xC2 || bytes[0] == 0xC3) && (bytes[1] & 0xC0) == 0x80) {
      return rt->staticStrings->unit[((bytes[0] & 0x1F) << 6) | (bytes[1] & 0x3F)];
    }
    // The raw bytes may be looked up as Latin-1 because Lookup refuses bytes from 0x80 up at these
    // lengths. At length one it might take such a byte for a character, so a lone one goes on to
    // MeasureUTF8, which refuses it.
    if (aLength == 2 || aLength == 3) {
      if (JSAtom* s = rt->staticStrings->Lookup(bytes, aLength)) {
        return s;
      }
    }
  }
  size_t units;
  bool latin1;
  HashNumber hash;
  size_t bad;
  if (!MeasureUTF8(aBytes, aLength, &units, &latin1, &hash, &bad)) {
    char offset[24];
    snprintf(offset, sizeof(offset), "%zu", bad);
    (void)ReportErrorNumberASCII(aCx, JSMSG_MALFORMED_UTF8_CHAR, offset);  // an error: false
    return nullptr;
  }
  // The limit applies to decoded units, not bytes.
  if (units > JSString::kMaxLength) {
    aCx->ReportAllocationOverflow();
    return nullptr;
  }
  // Decode into the narrowest form, then intern as characters of that form.
  if (latin1) {
    EngineVector<Latin1Char, 64> chars;
    if (!chars.Reserve(units)) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    // MeasureUTF8 has vouched for the bytes, and no character exceeds 0xFF, so only one-byte and
    // two-byte sequences occur and bytes[i + 1] is within the input.
    for (size_t i = 0; i < aLength;) {
      uint32_t c = bytes[i];
      if (c < 0x80) {
        i += 1;
      } else {
        c = ((c & 0x1F) << 6) | (bytes[i + 1] & 0x3F);
        i += 2;
      }
      chars.InfallibleAppend(Latin1Char(c));
    }
    return AtomizeAndCopyChars(aCx, chars.Begin(), units, hash, nullptr);
  }
  EngineVector<char16_t, 32> chars;
  if (!chars.Reserve(units)) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  for (size_t i = 0; i < aLength;) {
    uint32_t c = bytes[i];
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    // The shift yields the lead byte's payload mask: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    c = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      c = (c << 6) | (bytes[i + k] & 0x3F);
    }
    if (c >= 0x10000) {
      chars.InfallibleAppend(char16_t(0xD800 + ((c - 0x10000) >> 10)));
      chars.InfallibleAppend(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      chars.InfallibleAppend(char16_t(c));
    }
    i += n;
  }
  return AtomizeAndCopyChars(aCx, chars.Begin(), units, hash, nullptr);
}

bool IndexToAtom(JSContext* aCx, uint32_t aIndex, JSAtom** aAtom) {
  return Uint64ToAtom(aCx, aIndex, aAtom);
}

// Writes digits from the end of the buffer backwards. Twenty places hold the largest value,
// 18446744073709551615, and the do loop makes 0 come out as "0" rather than empty.
bool Uint64ToAtom(JSContext* aCx, uint64_t aValue, JSAtom** aAtom) {
  Latin1Char digits[20];
  size_t start = sizeof(digits);
  do {
    digits[--start] = Latin1Char('0' + aValue % 10);
    aValue /= 10;
  } while (aValue);
  JSAtom* atom = AtomizeChars(aCx, digits + start, sizeof(digits) - start);
  if (!atom) {
    return false;
  }
  *aAtom = atom;
  return true;
}

// The flag is set only once the atom is in the pinned list, so a failed append leaves it an
// ordinary atom. Nothing is reported here on failure.
bool PinAtom(JSContext* aCx, JSAtom* aAtom) {
  if (aAtom->IsPinned()) {
    return true;
  }
  AtomsTable* table = aCx->runtime()->atomsTable;
  if (!table || !table->Pinned().Append(aAtom)) {
    return false;
  }
  aAtom->SetFlagBit(JSString::kPinnedAtomBit);
  return true;
}

// Works on the set it is given instead of the runtime's, as it serves while that set is still
// being filled. The flags are set before insertion, so an atom found in the set already carries
// them.
JSAtom* PermanentlyAtomizeChars(JSContext* aCx, AtomSet& aSet, HashNumber aHash,
                                const Latin1Char* aChars, size_t aLength) {
  AtomLookup lookup = MakeLookup(aChars, aLength, aHash);
  auto p = aSet.FindForInsert(lookup);
  if (p.Found()) {
    return p->key;
  }
  JSAtom* atom = NewAtomCell(aCx, aChars, uint32_t(aLength), true, aHash);
  if (!atom) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  atom->SetFlagBit(JSString::kPinnedAtomBit | JSString::kPermanentAtomBit);
  MaybeStoreIndex(atom, nullptr);
  if (!aSet.InsertAt(p, atom)) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return atom;
}

ZoneAtomCache* ZoneAtomCache::Create() {
  auto* cache = static_cast<ZoneAtomCache*>(js_malloc(sizeof(ZoneAtomCache)));
  if (!cache) {
    return nullptr;
  }
  // The memory comes raw from js_malloc and no constructor runs, so every entry must be cleared
  // before Lookup may compare keys. Destroy pairs with this by using js_free.
  for (auto& set : cache->mEntries) {
    for (Entry& entry : set) {
      entry = Entry{kEmptyKey, nullptr};
    }
  }
  return cache;
}

void ZoneAtomCache::Destroy() { js_free(this); }

// The key holds the length above the hash: length 5 with hash 0x1234 is 0x500001234. The low hash
// bits pick the set, which needs kSetCount to be a power of two. Comparing keys first avoids
// touching atoms that cannot match.
JSAtom* ZoneAtomCache::Lookup(const AtomLookup& aLookup) const {
  uint64_t key = (uint64_t(aLookup.length) << 32) | aLookup.hash;
  const Entry* set = mEntries[aLookup.hash & (kSetCount - 1)];
  for (size_t i = 0; i < kWays; ++i) {
    if (set[i].key == key && set[i].atom && AtomHasher::Match(set[i].atom, aLookup)) {
      return set[i].atom;
    }
  }
  return nullptr;
}

// The new atom goes in front and the oldest of the set drops out; hits do not reorder. Callers
// insert only after a failed Lookup, so an atom does not take two places.
void ZoneAtomCache::Insert(JSAtom* aAtom) {
  Entry* set = mEntries[aAtom->Hash() & (kSetCount - 1)];
  for (size_t i = kWays - 1; i > 0; --i) {
    set[i] = set[i - 1];
  }
  set[0] = Entry{(uint64_t(aAtom->Length()) << 32) | aAtom->Hash(), aAtom};
}

size_t AtomsTable::SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const {
  return aMallocSizeOf(this) + mAtoms.SizeOfExcludingThis(aMallocSizeOf) +
         mPinned.SizeOfExcludingThis(aMallocSizeOf);
}

namespace {

// A static string: a permanent, pinned atom made at start-up.
JSAtom* NewStaticAtom(JSContext* aCx, const Latin1Char* aChars, size_t aLength) {
  // The atom joins no set or table: only StaticStrings::Lookup finds it, which is why that has to
  // be asked first.
  JSAtom* atom = NewAtomCell(aCx, aChars, uint32_t(aLength), true, AtomHash(aChars, aLength));
  if (atom) {
    atom->SetFlagBit(JSString::kPinnedAtomBit | JSString::kPermanentAtomBit);
    MaybeStoreIndex(atom, nullptr);
  }
  return atom;
}

// Units and pairs are built before the integers, which reuse them.
bool BuildStaticStrings(JSContext* aCx, StaticStrings* aStatics) {
  for (size_t c = 0; c < StaticStrings::kUnitCount; ++c) {
    Latin1Char ch = Latin1Char(c);
    if (!(aStatics->unit[c] = NewStaticAtom(aCx, &ch, 1))) {
      return false;
    }
  }
  for (size_t i = 0; i < StaticStrings::kLength2Count; ++i) {
    Latin1Char pair[2] = {Latin1Char(kSmallChars[i / StaticStrings::kSmallCharCount]),
                          Latin1Char(kSmallChars[i % StaticStrings::kSmallCharCount])};
    if (!(aStatics->length2[i] = NewStaticAtom(aCx, pair, 2))) {
      return false;
    }
  }
  for (size_t n = 0; n < StaticStrings::kIntCount; ++n) {
    // "7" and "42" already exist as a unit and a pair, so their atoms are shared; new ones would
    // give the same text two atoms. 42 maps to length2[4 * kSmallCharCount + 2], the entry Lookup
    // finds for "42".
    if (n < 10) {
      aStatics->integer[n] = aStatics->unit['0' + n];
    } else if (n < 100) {
      aStatics->integer[n] = aStatics->length2[(n / 10) * StaticStrings::kSmallCharCount + n % 10];
    } else {
      Latin1Char digits[3] = {Latin1Char('0' + n / 100), Latin1Char('0' + (n / 10) % 10),
                              Latin1Char('0' + n % 10)};
      if (!(aStatics->integer[n] = NewStaticAtom(aCx, digits, 3))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

}  // namespace js

bool JSRuntime::InitializeAtoms(JSContext* aCx) {
  using namespace js;
  // A child borrows the parent's start-up data by pointer and makes only the table, so the parent
  // must be initialized first and outlive it.
  if (parentRuntime) {
    staticStrings = parentRuntime->staticStrings;
    commonNames = parentRuntime->commonNames;
    emptyString = parentRuntime->emptyString;
    permanentAtoms = parentRuntime->permanentAtoms;
    wellKnownSymbols = parentRuntime->wellKnownSymbols;
    atomsTable = new (std::nothrow) AtomsTable();
    return atomsTable != nullptr;
  }

  auto* holder = new (std::nothrow) PermanentAtomsHolder();
  if (!holder) {
    aCx->ReportOutOfMemory();
    return false;
  }
  // Until the holder is stored, failures free it; what is stored is freed by FinishAtoms.
  auto fail = [&]() {
    delete holder;
    return false;
  };
  AtomSet& set = holder->set;

  staticStrings = new (std::nothrow) StaticStrings();
  if (!staticStrings || !BuildStaticStrings(aCx, staticStrings)) {
    return fail();
  }
  commonNames = static_cast<JSAtom**>(js_calloc(kCommonNamesTableLength * sizeof(JSAtom*)));
  if (!commonNames) {
    return fail();
  }
  for (uint32_t i = 0; i < kCommonNamesTableLength; ++i) {
    const CommonNameSource& source = kCommonNameSources[i];
    const auto* chars = reinterpret_cast<const Latin1Char*>(source.text);
    // Only the first kCommonNameCount entries may resolve to a static string; the rest, symbol
    // descriptions among them, go through the permanent set. The hash stored with each source must
    // agree with AtomHash, or later lookups of the name would miss it.
    JSAtom* atom = i < kCommonNameCount ? staticStrings->Lookup(chars, source.length) : nullptr;
    if (!atom) {
      atom = PermanentlyAtomizeChars(aCx, set, source.hash, chars, source.length);
    }
    if (!atom) {
      return fail();
    }
    commonNames[i] = atom;
  }
  emptyString = commonNames[cn::empty];

  wellKnownSymbols = new (std::nothrow) WellKnownSymbols();
  if (!wellKnownSymbols) {
    return fail();
  }
  // Held across the whole loop, so the failure path inside it has to leave suppression too before
  // returning.
  aCx->EnterGCSuppression();
  for (uint32_t code = 0; code < kWellKnownSymbolCount; ++code) {
    JS::Symbol* symbol;
    {
      AutoAllocInAtomsZone inAtomsZone(aCx);
      symbol = GetEngineCellHooks().newSymbol(aCx, code, commonNames[kCommonNameCount + code]);
    }
    if (!symbol) {
      aCx->LeaveGCSuppression();
      aCx->ReportOutOfMemory();
      return fail();
    }
    wellKnownSymbols->symbols[code] = symbol;
  }
  aCx->LeaveGCSuppression();

  // The names and keys of the compiled self-hosted library are permanent as well.
  if (instantiateSelfHostedAtoms && !instantiateSelfHostedAtoms(aCx, holder)) {
    return fail();
  }

  // From here the runtime owns the holder and atomization consults it. A failure to make the table
  // therefore returns false without calling fail, which would free the holder a first time before
  // FinishAtoms does.
  permanentAtoms = holder;
  atomsTable = new (std::nothrow) AtomsTable();
  return atomsTable != nullptr;
}

// Mirrors InitializeAtoms: a child frees only its own table, while the top runtime also frees what
// the children borrowed. commonNames came from js_calloc and so goes back through js_free.
// Clearing the pointers afterwards leaves a child with none into its parent's data.
void JSRuntime::FinishAtoms() {
  delete atomsTable;
  if (!parentRuntime) {
    delete permanentAtoms;
    delete staticStrings;
    js_free(commonNames);
    delete wellKnownSymbols;
  }
  atomsTable = nullptr;
  permanentAtoms = nullptr;
  staticStrings = nullptr;
  commonNames = nullptr;
  wellKnownSymbols = nullptr;
  emptyString = nullptr;
}

JS::Zone::~Zone() {
  if (shapeZone && destroyShapeZone) destroyShapeZone(shapeZone);
  PurgeAtomCache();
  if (destroyRegExpTable) destroyRegExpTable(regExpTable);
}

// Costs only speed: CacheFor makes a new cache at the zone's next cached atomization. Since
// entries are plain pointers, the cache must not outlive the atoms it names.
void JS::Zone::PurgeAtomCache() {
  if (atomCache) {
    atomCache->Destroy();
    atomCache = nullptr;
  }
}

namespace JS {
// Class names lie consecutively in the common names table, in the order of the class keys,
// starting at kClassNameFirst.
JSAtom* ClassNameForKey(uint32_t aKey, JSContext* aCx) {
  return aCx->runtime()->commonNames[js::kClassNameFirst + aKey];
}
}  // namespace JS

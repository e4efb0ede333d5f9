/*
 * Turns atoms into keys and keys back into index numbers, with one shared atom parser so that both
 * directions agree on which spellings count as an index.
 */
#include "js/src/vm/PropertyKey.h"

#include "js/src/vm/Atoms.h"

namespace js {

namespace {
bool AtomIndex(JSAtom* aAtom, uint32_t* aIndex) {
  if (!aAtom->IsIndexAtom()) return false;
  if (aAtom->HasIndexValue()) {
    *aIndex = aAtom->IndexValue();
    return true;
  }
  return aAtom->HasLatin1Chars() ? IsCanonicalIndex(aAtom->Latin1Chars(), aAtom->Length(), aIndex)
                                 : IsCanonicalIndex(aAtom->TwoByteChars(), aAtom->Length(), aIndex);
}
}  // namespace

PropertyKey PropertyKey::FromAtom(JSAtom* aAtom) {
  uint32_t index;
  // An index above 0x7FFFFFFF stays an atom key, which is why isArrayIndex still has to parse
  // atoms: "7" becomes Int(7), "2147483648" does not become an integer.
  if (AtomIndex(aAtom, &index) && index <= kMaxIntIndex) return Int(index);
  return NonIntAtom(aAtom);
}

bool PropertyKey::isArrayIndex(uint32_t* aIndex) const {
  if (isInt()) {
    *aIndex = toInt();
    return true;
  }
  return isAtom() && AtomIndex(toAtom(), aIndex);
}

HashNumber PropertyKey::hash() const {
  if (isAtom()) return toAtom()->Hash();
  if (isSymbol()) return toSymbol()->Hash();
  uint64_t bits = mBits;
  HashNumber h = uint32_t(bits) * kGoldenRatioU32;
  return (RotateLeft5(h) ^ uint32_t(bits >> 32)) * kGoldenRatioU32;
}

}  // namespace js

// Property keys, the slot-and-flags word of a native property, and getter/setter pairs.
//
// A key is one word: an integer index (bit 0 set, the index above it), an atom (low three bits
// 0), a symbol (low three bits 4) or the void key 2 that marks free map entries.
#ifndef JS_SRC_VM_PROPERTYKEY_H_
#define JS_SRC_VM_PROPERTYKEY_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/StringCells.h"

class JSObject;

namespace js {

class PropertyKey {
 public:
  static constexpr uintptr_t kVoidBits = 2;
  static constexpr uintptr_t kSymbolTag = 4;
  static constexpr uint32_t kMaxIntIndex = 0x7FFFFFFF;

  constexpr PropertyKey() : mBits(kVoidBits) {}
  static constexpr PropertyKey Void() { return PropertyKey(); }
  static PropertyKey Int(uint32_t aIndex) { return FromBits((uintptr_t(aIndex) << 1) | 1); }
  // The key of an atom: an atom spelling an index up to kMaxIntIndex becomes the integer key.
  static PropertyKey FromAtom(JSAtom* aAtom);
  // The atom as it is, without the integer normalisation (callers that know it is no index).
  static PropertyKey NonIntAtom(JSAtom* aAtom) { return FromBits(uintptr_t(aAtom)); }
  static PropertyKey Symbol(JS::Symbol* aSymbol) {
    return FromBits(uintptr_t(aSymbol) | kSymbolTag);
  }
  static constexpr PropertyKey FromBits(uintptr_t aBits) {
    PropertyKey key;
    key.mBits = aBits;
    return key;
  }

  uintptr_t bits() const { return mBits; }
  bool isVoid() const { return mBits == kVoidBits; }
  bool isInt() const { return mBits & 1; }
  uint32_t toInt() const { return uint32_t(mBits >> 1); }
  bool isAtom() const { return (mBits & 7) == 0 && mBits != 0; }
  JSAtom* toAtom() const { return reinterpret_cast<JSAtom*>(mBits); }
  bool isSymbol() const { return (mBits & 7) == kSymbolTag; }
  JS::Symbol* toSymbol() const { return reinterpret_cast<JS::Symbol*>(mBits & ~uintptr_t(7)); }
  bool isGCThing() const { return isAtom() || isSymbol(); }
  // Private names are symbols of code -3; sealing and freezing leave them alone.
  bool isPrivateName() const { return isSymbol() && int32_t(toSymbol()->Code()) == -3; }
  // An integer key or an atom spelling an array index, with its value.
  bool isArrayIndex(uint32_t* aIndex) const;
  bool isArrayIndex() const {
    uint32_t ignored;
    return isArrayIndex(&ignored);
  }
  // The stored hash of an atom or symbol; golden-ratio mixing of the word for the others.
  HashNumber hash() const;

  bool operator==(const PropertyKey& aOther) const { return mBits == aOther.mBits; }
  bool operator!=(const PropertyKey& aOther) const { return mBits != aOther.mBits; }

 private:
  uintptr_t mBits;
};
static_assert(sizeof(PropertyKey) == 8);

struct PropertyKeyHasher {
  using Lookup = PropertyKey;
  static HashNumber Hash(const PropertyKey& aKey) { return aKey.hash(); }
  static bool Match(const PropertyKey& aKey, const PropertyKey& aLookup) { return aKey == aLookup; }
};

// Property attribute flags, the low byte of a PropertyInfo.
enum PropertyFlag : uint8_t {
  kConfigurable = 0x01,
  kEnumerable = 0x02,
  kWritable = 0x04,
  kAccessorProperty = 0x08,
  kCustomDataProperty = 0x10,
};
constexpr uint8_t kDefaultDataFlags = kConfigurable | kEnumerable | kWritable;

// Slot number << 8 | flags; slot 0xFFFFFF means the property has no slot.
class PropertyInfo {
 public:
  static constexpr uint32_t kNoSlot = 0xFFFFFF;
  static constexpr uint32_t kMaxSlot = 0xFFFFFE;  // SHAPE_MAXIMUM_SLOT

  constexpr PropertyInfo() = default;
  constexpr PropertyInfo(uint8_t aFlags, uint32_t aSlot) : mBits((aSlot << 8) | aFlags) {}
  static constexpr PropertyInfo FromRaw(uint32_t aBits) {
    PropertyInfo info;
    info.mBits = aBits;
    return info;
  }

  uint32_t raw() const { return mBits; }
  uint8_t flags() const { return uint8_t(mBits); }
  uint32_t slot() const { return mBits >> 8; }
  bool hasSlot() const { return slot() != kNoSlot; }
  bool configurable() const { return mBits & kConfigurable; }
  bool enumerable() const { return mBits & kEnumerable; }
  bool writable() const { return mBits & kWritable; }
  bool isAccessorProperty() const { return mBits & kAccessorProperty; }
  bool isCustomDataProperty() const { return mBits & kCustomDataProperty; }
  bool isDataProperty() const { return !(mBits & (kAccessorProperty | kCustomDataProperty)); }

  bool operator==(const PropertyInfo& aOther) const { return mBits == aOther.mBits; }
  bool operator!=(const PropertyInfo& aOther) const { return mBits != aOther.mBits; }

 private:
  uint32_t mBits = 0;
};

// A getter/setter pair (a GC cell); null for a missing half.
struct GetterSetter {
  JSObject* getter;
  JSObject* setter;
};
static_assert(sizeof(GetterSetter) == 16, "a pair fills its cell");

}  // namespace js

#endif  // JS_SRC_VM_PROPERTYKEY_H_

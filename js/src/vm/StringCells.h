// String and symbol cells. A string cell starts with one 64-bit header word: the flags in its low
// 32 bits and the length in code units in its high 32. What follows depends on the
// representation:
//
//   rope               left child, right child                    (24-byte cell)
//   linear (heap)      character pointer [, capacity | base | external callbacks | atom hash]
//   inline             the characters, inside the cell            (24- or 32-byte cell)
//
// The collector reads these offsets and flag bits directly (tracing, finalization), and compiled
// code will too: the constants below are the layout, checked by the static_asserts at the end.
#ifndef JS_SRC_VM_STRINGCELLS_H_
#define JS_SRC_VM_STRINGCELLS_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "js/src/vm/EngineHashTable.h"

using Latin1Char = unsigned char;

namespace js {
// Frees or measures characters that an embedding lends to an external string.
struct JSExternalStringCallbacks {
  virtual void finalize(char16_t* aChars) const = 0;
  virtual void finalize(Latin1Char* aChars) const = 0;
  virtual size_t sizeOfBuffer(const char16_t* aChars, size_t (*aMallocSizeOf)(const void*)) const = 0;
  virtual size_t sizeOfBuffer(const Latin1Char* aChars,
                              size_t (*aMallocSizeOf)(const void*)) const = 0;

 protected:
  ~JSExternalStringCallbacks() = default;
};
}  // namespace js

class JSString {
 public:
  // Flag bits of the header.
  static constexpr uint32_t kAtomBit = 0x8;
  static constexpr uint32_t kLinearBit = 0x10;
  static constexpr uint32_t kDependentBit = 0x20;
  static constexpr uint32_t kInlineCharsBit = 0x40;
  static constexpr uint32_t kFatInlineBit = 0x80;   // with kInlineCharsBit
  static constexpr uint32_t kExtensibleBit = 0x80;  // on a linear heap string
  static constexpr uint32_t kExternalBit = 0x100;   // on a linear heap string
  static constexpr uint32_t kPermanentAtomBit = 0x100;  // with kAtomBit
  static constexpr uint32_t kIndexAtomBit = 0x200;      // with kAtomBit
  static constexpr uint32_t kAtomRefBit = 0x200;        // with kDependentBit
  static constexpr uint32_t kLatin1CharsBit = 0x400;
  static constexpr uint32_t kIndexValueBit = 0x800;
  static constexpr uint32_t kSharedBufferBit = 0x1000;
  static constexpr uint32_t kInStringToAtomCacheBit = 0x2000;
  static constexpr uint32_t kDependedOnBit = 0x4000;  // not to be deduplicated
  static constexpr uint32_t kPinnedAtomBit = 0x8000;  // on an atom
  static constexpr uint32_t kNurseryBaseHeldBit = 0x8000;  // on a nursery string
  static constexpr uint32_t kIndexValueShift = 16;

  // The bits that tell representations apart, and the values they take.
  static constexpr uint32_t kTypeMask = 0x3F8;
  static constexpr uint32_t kExternalFlags = kLinearBit | kExternalBit;
  static constexpr uint32_t kExtensibleFlags = kLinearBit | kExtensibleBit;
  static constexpr uint32_t kDependentFlags = kLinearBit | kDependentBit;
  static constexpr uint32_t kThinInlineFlags = kLinearBit | kInlineCharsBit;
  static constexpr uint32_t kFatInlineFlags = kLinearBit | kInlineCharsBit | kFatInlineBit;
  static constexpr uint32_t kPermanentAtomFlags = kAtomBit | kPermanentAtomBit | kPinnedAtomBit;

  // The longest string, in code units.
  static constexpr size_t kMaxLength = 0x3FFFFFFE;
  // Characters held inside a cell: thin (24-byte) and fat (32-byte) inline strings, and fat
  // inline atoms, whose last 4 bytes hold the hash.
  static constexpr size_t kThinInlineBytes = 16;
  static constexpr size_t kFatInlineBytes = 24;
  static constexpr size_t kFatInlineAtomBytes = 20;
  template <typename CharT>
  static constexpr size_t kMaxThinInline = kThinInlineBytes / sizeof(CharT);
  template <typename CharT>
  static constexpr size_t kMaxFatInline = kFatInlineBytes / sizeof(CharT);
  template <typename CharT>
  static constexpr size_t kMaxFatInlineAtom = kFatInlineAtomBytes / sizeof(CharT);

  // Layout.
  static constexpr size_t kOffsetOfFlags = 0;
  static constexpr size_t kOffsetOfLength = 4;
  static constexpr size_t kOffsetOfChars = 8;       // pointer, inline characters or left child
  static constexpr size_t kOffsetOfSecondWord = 16;  // right child, base, capacity, callbacks
  static constexpr size_t kOffsetOfFatInlineAtomHash = 28;

  uint32_t Flags() const { return mFlags; }
  void SetFlagBit(uint32_t aBit) { mFlags |= aBit; }
  void ClearFlagBit(uint32_t aBit) { mFlags &= ~aBit; }
  uint32_t Length() const { return mLength; }
  bool Empty() const { return mLength == 0; }
  bool IsAtom() const { return mFlags & kAtomBit; }
  bool IsLinear() const { return mFlags & kLinearBit; }
  bool IsRope() const { return !IsLinear(); }
  bool IsDependent() const { return (mFlags & (kLinearBit | kDependentBit)) == kDependentFlags; }
  bool IsAtomRef() const { return IsDependent() && (mFlags & kAtomRefBit); }
  bool IsInline() const { return IsLinear() && (mFlags & kInlineCharsBit); }
  bool IsFatInline() const { return IsInline() && (mFlags & kFatInlineBit); }
  bool IsExtensible() const { return (mFlags & kTypeMask) == kExtensibleFlags; }
  bool IsExternal() const { return !IsAtom() && (mFlags & kTypeMask) == kExternalFlags; }
  bool HasSharedBuffer() const { return mFlags & kSharedBufferBit; }
  bool IsDependedOn() const { return mFlags & kDependedOnBit; }
  bool HasLatin1Chars() const { return mFlags & kLatin1CharsBit; }
  bool HasTwoByteChars() const { return !HasLatin1Chars(); }
  bool IsPermanentAtom() const { return IsAtom() && (mFlags & kPermanentAtomBit); }
  bool IsPinned() const { return mFlags & kPinnedAtomBit; }
  bool IsIndexAtom() const { return IsAtom() && (mFlags & kIndexAtomBit); }
  bool HasIndexValue() const { return mFlags & kIndexValueBit; }
  uint32_t IndexValue() const { return mFlags >> kIndexValueShift; }

  // Characters of a linear string.
  const Latin1Char* Latin1Chars() const {
    return IsInline() ? reinterpret_cast<const Latin1Char*>(&mChars) : mChars.latin1;
  }
  const char16_t* TwoByteChars() const {
    return IsInline() ? reinterpret_cast<const char16_t*>(&mChars) : mChars.twoByte;
  }
  template <typename CharT>
  const CharT* Chars() const {
    if constexpr (sizeof(CharT) == 1) {
      return Latin1Chars();
    } else {
      return TwoByteChars();
    }
  }
  // The address of the characters, either width, for comparisons of storage.
  const void* RawChars() const {
    return IsInline() ? static_cast<const void*>(&mChars) : static_cast<const void*>(mChars.latin1);
  }
  char16_t CharAt(size_t aIndex) const {
    return HasLatin1Chars() ? char16_t(Latin1Chars()[aIndex]) : TwoByteChars()[aIndex];
  }

  // Rope children.
  JSString* LeftChild() const { return mChars.left; }
  JSString* RightChild() const { return SecondWord<JSString*>(); }
  // The base of a dependent string.
  JSString* Base() const { return SecondWord<JSString*>(); }
  // The capacity of an extensible string, in characters.
  size_t Capacity() const { return SecondWord<size_t>(); }
  const js::JSExternalStringCallbacks* ExternalCallbacks() const {
    return SecondWord<const js::JSExternalStringCallbacks*>();
  }

  // Writers used by the creation routines and the flattener.
  void InitHeader(uint32_t aFlags, uint32_t aLength) {
    mFlags = aFlags;
    mLength = aLength;
  }
  void SetFlags(uint32_t aFlags) { mFlags = aFlags; }
  void SetCharsPointer(const void* aChars) { mChars.latin1 = static_cast<const Latin1Char*>(aChars); }
  void* InlineStorage() { return &mChars; }
  void SetLeftChild(JSString* aLeft) { mChars.left = aLeft; }
  JSString** LeftChildField() { return &mChars.left; }
  JSString** SecondWordField() { return reinterpret_cast<JSString**>(SecondWordAddress()); }
  template <typename T>
  void SetSecondWord(T aValue) {
    memcpy(SecondWordAddress(), &aValue, sizeof(T));
  }
  template <typename T>
  T SecondWord() const {
    T value;
    memcpy(&value, const_cast<JSString*>(this)->SecondWordAddress(), sizeof(T));
    return value;
  }

 protected:
  friend struct JSStringLayoutCheck;
  void* SecondWordAddress() { return reinterpret_cast<char*>(this) + kOffsetOfSecondWord; }

  uint32_t mFlags = 0;
  uint32_t mLength = 0;
  union {
    const Latin1Char* latin1;
    const char16_t* twoByte;
    JSString* left;
  } mChars = {nullptr};
};

class JSAtom : public JSString {
 public:
  js::HashNumber Hash() const {
    if (IsInline()) {
      js::HashNumber hash;
      memcpy(&hash, reinterpret_cast<const char*>(this) + kOffsetOfFatInlineAtomHash, sizeof(hash));
      return hash;
    }
    return mHash;
  }
  void SetHash(js::HashNumber aHash) {
    if (IsInline()) {
      memcpy(reinterpret_cast<char*>(this) + kOffsetOfFatInlineAtomHash, &aHash, sizeof(aHash));
    } else {
      mHash = aHash;
    }
  }

  // Fills a freshly allocated heap atom: linear, atom, Latin-1 or not; the characters are the
  // cell's (the allocator copied them).
  void InitAtom(const void* aChars, uint32_t aLength, bool aLatin1, js::HashNumber aHash) {
    mFlags = kAtomBit | kLinearBit | (aLatin1 ? kLatin1CharsBit : 0);
    mLength = aLength;
    if (aLatin1) {
      mChars.latin1 = static_cast<const Latin1Char*>(aChars);
    } else {
      mChars.twoByte = static_cast<const char16_t*>(aChars);
    }
    mHash = aHash;
  }
  // Stores an array-index value: the index-atom flag, and the value itself in the flags word
  // when it fits in 16 bits.
  void SetIndexValue(uint32_t aIndex) {
    mFlags |= kIndexAtomBit;
    if (aIndex <= 0xFFFF && !(mFlags & kIndexValueBit)) {
      mFlags |= kIndexValueBit | (aIndex << kIndexValueShift);
    }
  }

 private:
  js::HashNumber mHash = 0;
};

struct JSStringLayoutCheck {
  static_assert(offsetof(JSString, mFlags) == JSString::kOffsetOfFlags);
  static_assert(offsetof(JSString, mLength) == JSString::kOffsetOfLength);
  static_assert(offsetof(JSString, mChars) == JSString::kOffsetOfChars);
};
static_assert(sizeof(JSString) == JSString::kOffsetOfSecondWord);
static_assert(sizeof(JSAtom) == 24, "a heap atom fills the 24-byte atom cell");
static_assert(JSString::kOffsetOfChars + JSString::kThinInlineBytes == 24);
static_assert(JSString::kOffsetOfChars + JSString::kFatInlineBytes == 32);
static_assert(JSString::kOffsetOfFatInlineAtomHash + 4 == 32);
static_assert((JSString::kPermanentAtomFlags & 0x8108) == 0x8108);

namespace JS {

// A symbol cell: its description atom (or null), its code and a hash. Codes 0 to 14 are the
// well-known symbols; the others are kUniqueCode, kRegistryCode and kPrivateNameCode. A symbol
// cell outside the atoms zone is a zone-local handle: its first word is the shared symbol.
class Symbol {
 public:
  static constexpr uint32_t kUniqueCode = 0xFFFFFFFF;
  static constexpr uint32_t kRegistryCode = 0xFFFFFFFE;
  static constexpr uint32_t kPrivateNameCode = 0xFFFFFFFD;
  static constexpr size_t kOffsetOfDescription = 0;

  void Init(uint32_t aCode, JSAtom* aDescription, js::HashNumber aHash) {
    mDescriptionOrShared = aDescription;
    mCode = aCode;
    mHash = aHash;
  }
  void InitHandle(Symbol* aShared) {
    mDescriptionOrShared = aShared;
    mCode = aShared->mCode;
    mHash = aShared->mHash;
  }
  uint32_t Code() const { return mCode; }
  bool IsWellKnown() const { return mCode < 15; }
  // The description of a shared symbol (use js::SymbolDescription for one that may be a handle).
  JSAtom* Description() const { return static_cast<JSAtom*>(mDescriptionOrShared); }
  // The shared symbol of a handle.
  Symbol* SharedOfHandle() const { return static_cast<Symbol*>(mDescriptionOrShared); }
  js::HashNumber Hash() const { return mHash; }

 private:
  void* mDescriptionOrShared = nullptr;
  uint32_t mCode = 0;
  js::HashNumber mHash = 0;
};
static_assert(sizeof(Symbol) == 16, "a symbol fills its cell");

}  // namespace JS

#endif  // JS_SRC_VM_STRINGCELLS_H_

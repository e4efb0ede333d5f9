// The parts of string and symbol cells that the runtime core reads and writes: the 32-bit flags
// word, the length in code units, the characters (Latin-1 or UTF-16) and, for atoms, the stored
// atom hash. The collector's cell layouts build on these headers; until they exist, cells are
// made through EngineCellHooks (EngineCellHooks.h).
#ifndef JS_SRC_VM_STRINGCELLS_H_
#define JS_SRC_VM_STRINGCELLS_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineHashTable.h"

using Latin1Char = unsigned char;

class JSString {
 public:
  // Flag bits of the header.
  static constexpr uint32_t kAtomBit = 0x8;
  static constexpr uint32_t kLinearBit = 0x10;
  static constexpr uint32_t kDependentBit = 0x20;
  static constexpr uint32_t kInlineCharsBit = 0x40;
  static constexpr uint32_t kFatInlineBit = 0x80;
  static constexpr uint32_t kPermanentAtomBit = 0x100;  // with kAtomBit
  static constexpr uint32_t kIndexAtomBit = 0x200;      // with kAtomBit
  static constexpr uint32_t kAtomRefBit = 0x200;        // without kAtomBit
  static constexpr uint32_t kLatin1CharsBit = 0x400;
  static constexpr uint32_t kIndexValueBit = 0x800;
  static constexpr uint32_t kInStringToAtomCacheBit = 0x2000;
  static constexpr uint32_t kPinnedAtomBit = 0x8000;
  static constexpr uint32_t kIndexValueShift = 16;
  // The longest string, in code units.
  static constexpr size_t kMaxLength = 0x3FFFFFFE;

  uint32_t Flags() const { return mFlags; }
  void SetFlagBit(uint32_t aBit) { mFlags |= aBit; }
  uint32_t Length() const { return mLength; }
  bool Empty() const { return mLength == 0; }
  bool IsAtom() const { return mFlags & kAtomBit; }
  bool IsLinear() const { return mFlags & kLinearBit; }
  bool HasLatin1Chars() const { return mFlags & kLatin1CharsBit; }
  bool IsPermanentAtom() const { return IsAtom() && (mFlags & kPermanentAtomBit); }
  bool IsPinned() const { return mFlags & kPinnedAtomBit; }
  bool IsIndexAtom() const { return IsAtom() && (mFlags & kIndexAtomBit); }
  bool HasIndexValue() const { return mFlags & kIndexValueBit; }
  uint32_t IndexValue() const { return mFlags >> kIndexValueShift; }
  const Latin1Char* Latin1Chars() const { return mChars.latin1; }
  const char16_t* TwoByteChars() const { return mChars.twoByte; }
  char16_t CharAt(size_t aIndex) const {
    return HasLatin1Chars() ? char16_t(mChars.latin1[aIndex]) : mChars.twoByte[aIndex];
  }

 protected:
  uint32_t mFlags = 0;
  uint32_t mLength = 0;
  union {
    const Latin1Char* latin1;
    const char16_t* twoByte;
  } mChars = {nullptr};

};

class JSAtom : public JSString {
 public:
  js::HashNumber Hash() const { return mHash; }

  // Fills a freshly allocated atom: linear, atom, Latin-1 or not; the characters are the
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

namespace JS {

// A symbol cell: its description atom (or null), its code (0..14 for the well-known symbols)
// and a hash from the runtime's symbol-hash generator.
class Symbol {
 public:
  void Init(uint32_t aCode, JSAtom* aDescription, js::HashNumber aHash) {
    mCode = aCode;
    mDescription = aDescription;
    mHash = aHash;
  }
  uint32_t Code() const { return mCode; }
  JSAtom* Description() const { return mDescription; }
  js::HashNumber Hash() const { return mHash; }

 private:
  uint32_t mCode = 0;
  js::HashNumber mHash = 0;
  JSAtom* mDescription = nullptr;
};

}  // namespace JS

#endif  // JS_SRC_VM_STRINGCELLS_H_

// Turning a builder's characters into a string, an atom or a raw UTF-16 array.
#include <string.h>

#include "js/src/vm/Atoms.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringCreation.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// The static string of a text: one character below 256, two of [0-9a-zA-Z$_], or a decimal
// integer of 100 to 255 (the shorter integers are unit and two-character strings already).
template <typename CharT>
JSAtom* StaticStringFor(JSContext* aCx, const CharT* aChars, size_t aLength) {
  const StaticStrings* statics = aCx->runtime()->staticStrings;
  if (!statics) return nullptr;
  if (aLength == 1 || aLength == 2) return LookupStaticString(aCx, aChars, aLength);
  if (aLength == 3 && (aChars[0] == '1' || aChars[0] == '2') && aChars[1] >= '0' &&
      aChars[1] <= '9' && aChars[2] >= '0' && aChars[2] <= '9') {
    unsigned value = unsigned(aChars[0] - '0') * 100 + unsigned(aChars[1] - '0') * 10 +
                     unsigned(aChars[2] - '0');
    if (value < StaticStrings::kIntCount) return statics->integer[value];
  }
  return nullptr;
}

template <typename CharT>
JSString* FinishChars(JSContext* aCx, const CharT* aChars, size_t aLength, InitialHeap aHeap) {
  if (JSAtom* atom = StaticStringFor(aCx, aChars, aLength)) return atom;
  return NewStringCopyNonStatic<AllowGC::Yes>(aCx, aChars, aLength, aHeap);
}

}  // namespace

JSString* StringBuilder::FinishString() { return FinishString(InitialHeap::Default); }

JSString* StringBuilder::FinishString(InitialHeap aHeap) {
  size_t length = Length();
  if (length == 0) return mCx->runtime()->emptyString;
  if (length > JSString::kMaxLength) {
    mCx->ReportAllocationOverflow();
    return nullptr;
  }
  // Texts beyond the copied-string sizes adopt the builder's buffer when it has room for the
  // shared-buffer header.
  if (numHeaderChars_ && length * (mIsLatin1 ? 1 : 2) >= kSharedStringBufferMinBytes) {
    return mIsLatin1 ? FinishSharedBuffer(mLatin1, aHeap) : FinishSharedBuffer(mTwoByte, aHeap);
  }
  return mIsLatin1 ? FinishChars(mCx, Latin1Chars(), length, aHeap)
                   : FinishChars(mCx, TwoByteChars(), length, aHeap);
}

template <typename CharT, size_t N>
JSString* StringBuilder::FinishSharedBuffer(EngineVector<CharT, N, TempAllocPolicy>& aChars,
                                            InitialHeap aHeap) {
  const size_t header = numHeaderChars_;
  const size_t length = aChars.Length() - header;
  if (!GrowFor(aChars, 1)) return nullptr;
  aChars.InfallibleAppend(CharT(0));
  const size_t used = aChars.Length();
  size_t capacity = aChars.Capacity();
  TempAllocPolicy policy(mCx);
  CharT* block = aChars.ExtractHeapStorage();
  if (!block) {
    block = static_cast<CharT*>(policy.AllocBytes(used * sizeof(CharT)));
    if (!block) {
      aChars.PopBack();
      return nullptr;
    }
    memcpy(block, aChars.Begin(), used * sizeof(CharT));
    capacity = used;
    aChars.Clear();
  }
  // The builder is empty now; it keeps its header room so that it can be used again.
  for (size_t i = 0; i < header; ++i) aChars.InfallibleAppend(CharT(0));
  // Give back a large unused tail.
  const size_t slack = capacity - used;
  if (slack >= N && slack > capacity / 4) {
    auto* smaller = static_cast<CharT*>(policy.ReallocBytes(block, used * sizeof(CharT)));
    if (!smaller) {
      js_free(block);
      return nullptr;
    }
    block = smaller;
  }
  // The header characters become the buffer's reference count and storage size.
  const uint32_t refCount = 1;
  const uint32_t storageSize = uint32_t((length + 1) * sizeof(CharT));
  memcpy(block, &refCount, sizeof refCount);
  memcpy(reinterpret_cast<char*>(block) + sizeof refCount, &storageSize, sizeof storageSize);
  OwnedChars chars(reinterpret_cast<char*>(block) + 8, length, sizeof(CharT) == 1,
                   OwnedChars::Kind::SharedBuffer);
  return NewLinearStringFromOwnedChars(mCx, chars, aHeap);
}

JSAtom* StringBuilder::FinishAsAtom() {
  size_t length = Length();
  JSAtom* atom;
  if (length == 0) {
    atom = mCx->runtime()->emptyString;
  } else if (mIsLatin1) {
    atom = AtomizeChars(mCx, Latin1Chars(), length);
  } else {
    atom = AtomizeTwoByteChars(mCx, TwoByteChars(), length);
  }
  ResetToHeader();
  return atom;
}

char16_t* StringBuilder::TakeTwoByteChars(size_t* aLength) {
  HLV_RELEASE_ASSERT(numHeaderChars_ == 0);
  if (!WidenToTwoByte()) return nullptr;
  const size_t length = mTwoByte.Length();
  const size_t capacity = mTwoByte.Capacity();
  TempAllocPolicy policy(mCx);
  char16_t* chars = mTwoByte.ExtractHeapStorage();
  if (!chars) {
    // At least one unit, so that an empty result is still an allocation the caller frees.
    chars = static_cast<char16_t*>(policy.AllocBytes((length ? length : 1) * sizeof(char16_t)));
    if (!chars) return nullptr;
    if (length) memcpy(chars, mTwoByte.Begin(), length * sizeof(char16_t));
    mTwoByte.Clear();
  } else if (capacity - length >= 40 && capacity - length > capacity / 4) {
    auto* smaller = static_cast<char16_t*>(
        policy.ReallocBytes(chars, (length ? length : 1) * sizeof(char16_t)));
    if (!smaller) {
      js_free(chars);
      return nullptr;
    }
    chars = smaller;
  }
  *aLength = length;
  return chars;
}

}  // namespace js

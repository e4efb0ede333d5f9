// Turning a builder's characters into a string, an atom or a raw UTF-16 array.
#include <string.h>

#include "js/src/vm/Atoms.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringCreation.h"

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
  return mIsLatin1 ? FinishChars(mCx, mLatin1.Begin(), length, aHeap)
                   : FinishChars(mCx, mTwoByte.Begin(), length, aHeap);
}

JSAtom* StringBuilder::FinishAsAtom() {
  size_t length = Length();
  JSAtom* atom;
  if (length == 0) {
    atom = mCx->runtime()->emptyString;
  } else if (mIsLatin1) {
    atom = AtomizeChars(mCx, mLatin1.Begin(), length);
  } else {
    atom = AtomizeTwoByteChars(mCx, mTwoByte.Begin(), length);
  }
  mLatin1.Clear();
  mTwoByte.Clear();
  return atom;
}

char16_t* StringBuilder::TakeTwoByteChars(size_t* aLength) {
  if (!WidenToTwoByte()) return nullptr;
  size_t length = mTwoByte.Length();
  // At least one unit, so that an empty result is still an allocation the caller frees.
  auto* chars = static_cast<char16_t*>(
      TempAllocPolicy(mCx).AllocBytes((length ? length : 1) * sizeof(char16_t)));
  if (!chars) return nullptr;
  if (length) memcpy(chars, mTwoByte.Begin(), length * sizeof(char16_t));
  mTwoByte.ClearAndFree();
  *aLength = length;
  return chars;
}

}  // namespace js

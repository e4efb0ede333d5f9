// js::StringBuilder: builds a string's characters, in Latin-1 until the first character above
// 255 arrives, then (once) in UTF-16. Below 2^27 characters it over-allocates to eight times
// the next power of two of the needed length; it never holds more than 0x3FFFFFFD characters.
// Growth failures report on the context (allocation overflow, or out of memory after the
// runtime's retry) and leave the builder unchanged.
#ifndef JS_SRC_VM_STRINGBUILDER_H_
#define JS_SRC_VM_STRINGBUILDER_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/AllocPolicy.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/StringCells.h"

struct JSContext;

namespace js {

class StringBuilder {
 public:
  static constexpr size_t kMaxLength = 0x3FFFFFFD;

  explicit StringBuilder(JSContext* aCx)
      : mCx(aCx), mLatin1(TempAllocPolicy(aCx)), mTwoByte(TempAllocPolicy(aCx)) {}

  [[nodiscard]] bool Append(char16_t aChar);
  [[nodiscard]] bool Append(const Latin1Char* aChars, size_t aLength);
  [[nodiscard]] bool Append(const char16_t* aChars, size_t aLength);
  [[nodiscard]] bool AppendASCII(const char* aText);
  [[nodiscard]] bool AppendLinearString(const JSString* aString);
  // A literal of ASCII characters whose length is known at compile time ("Symbol(", ".getter"):
  // grown by its length when full, then copied byte for byte (or unit for byte in UTF-16).
  template <size_t N>
  [[nodiscard]] bool AppendLiteral(const char (&aLiteral)[N]) {
    return Append(reinterpret_cast<const Latin1Char*>(aLiteral), N - 1);
  }

  bool IsLatin1() const { return mIsLatin1; }
  size_t Length() const { return mIsLatin1 ? mLatin1.Length() : mTwoByte.Length(); }
  size_t Capacity() const { return mIsLatin1 ? mLatin1.Capacity() : mTwoByte.Capacity(); }
  const Latin1Char* Latin1Chars() const { return mLatin1.Begin(); }
  const char16_t* TwoByteChars() const { return mTwoByte.Begin(); }

  // The capacity growing a builder of aLength characters of aSize bytes by aIncr gives, or 0
  // for an overflow.
  static size_t GrownCapacity(size_t aLength, size_t aIncr, size_t aSize, bool aInline);

 private:
  template <typename CharT, size_t N>
  bool GrowFor(EngineVector<CharT, N, TempAllocPolicy>& aChars, size_t aIncr);
  bool InflateChars();

  JSContext* mCx;
  bool mIsLatin1 = true;
  EngineVector<Latin1Char, 80, TempAllocPolicy> mLatin1;
  EngineVector<char16_t, 40, TempAllocPolicy> mTwoByte;
};

}  // namespace js

#endif  // JS_SRC_VM_STRINGBUILDER_H_

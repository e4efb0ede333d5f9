// js::StringBuilder: builds a string's characters, in Latin-1 until the first character above
// 255 arrives, then (once) in UTF-16. Below 2^27 characters it over-allocates to eight times
// the next power of two of the needed length; it never holds more than 0x3FFFFFFD characters.
// Growth failures report on the context (allocation overflow, or out of memory after the
// runtime's retry) and leave the builder unchanged.
//
// Finishing (a string, an atom, or the raw UTF-16 characters) and appending a value's string form
// are the string family's (StringBuilderFinish.cpp), the conversions' (StringBuilderValues.cpp) and
// the parser atoms' (frontend/ParserAtoms.cpp): link those families to use them.
#ifndef JS_SRC_VM_STRINGBUILDER_H_
#define JS_SRC_VM_STRINGBUILDER_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/AllocPolicy.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/Value.h"

struct JSContext;

namespace js {
enum class InitialHeap : uint8_t;
namespace frontend {
class ParserAtomTable;
}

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

  // "true" or "false".
  [[nodiscard]] bool AppendBoolean(bool aValue);
  // The string form of any value (objects through ToPrimitive with the string hint, BigInts in
  // decimal); a symbol is a TypeError.
  [[nodiscard]] bool AppendValue(JSContext* aCx, const JS::Value& aValue);
  // Turns a Latin-1 builder into UTF-16 (nothing to do for one that already is).
  [[nodiscard]] bool WidenToTwoByte();

  // The characters as a string: the static strings for one and two characters and the integers
  // up to 255, inline strings up to 24 bytes, else a heap string with a copy of them (a shared
  // string buffer from 514 bytes). The builder keeps its characters. Null after reporting.
  JSString* FinishString();
  JSString* FinishString(InitialHeap aHeap);
  // The atom of the characters; the builder is empty afterwards. Null after reporting.
  JSAtom* FinishAsAtom();
  // The parser atom of the characters (the empty atom's index for none); the builder is empty
  // afterwards. Null after the table recorded out of memory. Defined with the parser atoms.
  uint32_t FinishAsParserAtom(frontend::ParserAtomTable& aTable);
  // Appends the text of a parser atom of any index form; false when the builder cannot grow.
  [[nodiscard]] bool AppendParserAtomText(const frontend::ParserAtomTable& aTable, uint32_t aAtom);
  // The characters as a well-sized UTF-16 array the caller frees with js_free (*aLength units);
  // the builder is empty afterwards. Null after reporting out of memory.
  char16_t* TakeTwoByteChars(size_t* aLength);

  // Reserves room for a shared string-buffer header (8 bytes) in front of the characters of an
  // empty builder, so that finishing a long text adopts the builder's own buffer instead of
  // copying it. False after reporting out of memory.
  [[nodiscard]] bool ReserveSharedBufferHeader();
  size_t NumHeaderChars() const { return numHeaderChars_; }

  bool IsLatin1() const { return mIsLatin1; }
  // The characters after the header.
  size_t Length() const {
    return (mIsLatin1 ? mLatin1.Length() : mTwoByte.Length()) - numHeaderChars_;
  }
  size_t Capacity() const { return mIsLatin1 ? mLatin1.Capacity() : mTwoByte.Capacity(); }
  const Latin1Char* Latin1Chars() const { return mLatin1.Begin() + numHeaderChars_; }
  const char16_t* TwoByteChars() const { return mTwoByte.Begin() + numHeaderChars_; }

  // The capacity growing a builder of aLength characters of aSize bytes by aIncr gives, or 0
  // for an overflow.
  static size_t GrownCapacity(size_t aLength, size_t aIncr, size_t aSize, bool aInline);

 private:
  template <typename CharT, size_t N>
  bool GrowFor(EngineVector<CharT, N, TempAllocPolicy>& aChars, size_t aIncr);
  bool InflateChars();

  template <typename CharT, size_t N>
  JSString* FinishSharedBuffer(EngineVector<CharT, N, TempAllocPolicy>& aChars, InitialHeap aHeap);
  // Empties the builder down to its header characters.
  void ResetToHeader();

  JSContext* mCx;
  bool mIsLatin1 = true;
  // Leading characters that hold no text: room for a shared string-buffer header (8 Latin-1 or
  // 4 UTF-16 characters), or none.
  uint8_t numHeaderChars_ = 0;
  EngineVector<Latin1Char, 80, TempAllocPolicy> mLatin1;
  EngineVector<char16_t, 40, TempAllocPolicy> mTwoByte;
};

}  // namespace js

#endif  // JS_SRC_VM_STRINGBUILDER_H_

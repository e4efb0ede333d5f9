// Equality and ordering of strings of either character width, array-index recognition, stable
// access to a string's characters, and conversion to Latin-1 and UTF-8.
#ifndef JS_SRC_VM_STRINGCOMPARE_H_
#define JS_SRC_VM_STRINGCOMPARE_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>

#include "js/src/vm/StringCells.h"

struct JSContext;

namespace js {

// Linear strings of equal length.
bool EqualChars(const JSString* aA, const JSString* aB);
// Whether aPattern occurs in aText at aStart (the caller keeps the pattern within the text).
bool HasSubstringAt(const JSString* aText, const JSString* aPattern, size_t aStart);
// Flattens ropes; false only on error.
[[nodiscard]] bool EqualStrings(JSContext* aCx, JSString* aA, JSString* aB, bool* aResult);
bool EqualStrings(const JSString* aA, const JSString* aB);
// The first differing units' difference, else the length difference.
int32_t CompareChars(const char16_t* aChars, size_t aLength, const JSString* aString);
[[nodiscard]] bool CompareStrings(JSContext* aCx, JSString* aA, JSString* aB, int32_t* aResult);
int32_t CompareStrings(const JSString* aA, const JSString* aB);

bool StringIsAscii(const JSString* aString);
bool StringEqualsAscii(const JSString* aString, const char* aAscii);
bool LinearStringEqualsLatin1(const JSString* aString, const Latin1Char* aChars, size_t aLength);

// A text of 1 to 10 characters with a digit first: whether it is an array index (0 to
// 4294967294, no leading zero), and its value.
template <typename CharT>
bool CheckStringIsIndex(const CharT* aChars, size_t aLength, uint32_t* aIndex);
// The value of an index atom whose flags hold no cached value.
uint32_t IndexAtomValue(const JSAtom* aAtom);

// Stable access to a string's characters: borrowed where they cannot move, copied otherwise.
// The caller keeps the string alive while the holder lives.
class AutoStableStringChars {
 public:
  enum class State : uint8_t { Uninitialized = 0, Latin1 = 1, TwoByte = 2 };
  struct TakenChars {
    const void* chars;
    uint32_t length;
    bool owned;
  };

  AutoStableStringChars() = default;
  ~AutoStableStringChars();
  AutoStableStringChars(const AutoStableStringChars&) = delete;
  AutoStableStringChars& operator=(const AutoStableStringChars&) = delete;

  [[nodiscard]] bool init(JSContext* aCx, JSString* aString);
  // As init, for UTF-16 access: Latin-1 strings are widened into a copy.
  [[nodiscard]] bool initTwoByte(JSContext* aCx, JSString* aString);
  TakenChars takeChars();

  bool isLatin1() const { return mState == State::Latin1; }
  bool isTwoByte() const { return mState == State::TwoByte; }
  const Latin1Char* latin1Chars() const { return static_cast<const Latin1Char*>(mChars); }
  const char16_t* twoByteChars() const { return static_cast<const char16_t*>(mChars); }
  uint32_t length() const { return mLength; }
  // The string the characters belong to (the root base when borrowed).
  JSString* string() const { return mString; }
  bool ownsChars() const { return mHasOwnChars; }

 private:
  uint8_t* allocOwnChars(JSContext* aCx, size_t aCount, size_t aWidth);

  JSString* mString = nullptr;
  const void* mChars = nullptr;
  uint32_t mLength = 0;
  // The owned copy: inline up to 24 bytes, else on the heap.
  bool mHasOwnChars = false;
  uint8_t mInlineChars[24] = {};
  uint8_t* mHeapChars = nullptr;
  State mState = State::Uninitialized;
};

// An owned NUL-terminated Latin-1 copy (js_free), units above 255 losing their high byte; null
// after reporting.
char* EncodeStringToLatin1(JSContext* aCx, JSString* aString);

// UTF-8 of a string (rope or linear) into a bounded buffer, never splitting a code point:
// characters (UTF-16 units or Latin-1 characters) read and bytes written; nothing on failure to
// grow the walk's stack.
struct EncodeResult {
  size_t read;
  size_t written;
};
std::optional<EncodeResult> EncodeStringToUTF8Partial(const JSString* aString, char* aBuffer,
                                                      size_t aCapacity);

}  // namespace js

#endif  // JS_SRC_VM_STRINGCOMPARE_H_

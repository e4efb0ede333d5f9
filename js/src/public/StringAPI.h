// The embedding's string interface: engine strings and atoms made from native characters, and
// the characters of engine strings read, compared and encoded back.
//
// Every fallible function takes the context first and works in its current zone; null (or false)
// means an exception is pending. Buffers handed out are the caller's, freed with js_free. A null
// C string gives the empty string where a comment says so.
#ifndef JS_SRC_PUBLIC_STRINGAPI_H_
#define JS_SRC_PUBLIC_STRINGAPI_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <span>
#include <utility>

#include "js/src/vm/StringCells.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSAtom;
class JSString;

namespace JS {

using ExternalStringCallbacks = js::JSExternalStringCallbacks;

// The longest string, in code units.
constexpr size_t kMaxStringLength = JSString::kMaxLength;

// A range of UTF-8 bytes.
struct UTF8Chars {
  const char* begin = nullptr;
  const char* end = nullptr;
  size_t length() const { return size_t(end - begin); }
};

// A caller-owned malloc buffer (js_malloc) whose ownership passes to an adopting constructor.
template <typename CharT>
class OwnedCharsHolder {
 public:
  OwnedCharsHolder() = default;
  explicit OwnedCharsHolder(CharT* aChars) : mChars(aChars) {}
  ~OwnedCharsHolder();
  OwnedCharsHolder(const OwnedCharsHolder&) = delete;
  OwnedCharsHolder& operator=(const OwnedCharsHolder&) = delete;
  CharT* get() const { return mChars; }
  CharT* release() { return std::exchange(mChars, nullptr); }

 private:
  CharT* mChars = nullptr;
};

// ---- Creation ----
JSString* NewStringCopyLatin1(JSContext* aCx, const Latin1Char* aChars, size_t aLength);
// Null gives the empty string.
JSString* NewStringCopyLatin1Z(JSContext* aCx, const char* aChars);
// Stored in the narrowest form: ASCII and Latin-1 text as Latin-1, anything else as UTF-16.
JSString* NewStringCopyUTF8(JSContext* aCx, const UTF8Chars& aChars);
JSString* NewStringCopyUTF8Z(JSContext* aCx, const char* aChars);
// Deflated to Latin-1 when every unit is below 256; a count of 0 never reads aChars.
JSString* NewStringCopyTwoByte(JSContext* aCx, const char16_t* aChars, size_t aLength);
// Null gives the empty string.
JSString* NewStringCopyWideCString(JSContext* aCx, const char16_t* aChars);
// The buffer is taken from the holder before anything else happens and is freed unless the
// string keeps it, on success and on failure.
JSString* NewLatin1StringAdoptingChars(JSContext* aCx, OwnedCharsHolder<Latin1Char>& aChars,
                                       size_t aLength);
JSString* NewTwoByteStringAdoptingChars(JSContext* aCx, OwnedCharsHolder<char16_t>& aChars,
                                        size_t aLength);
JSString* NewTwoByteStringAdoptingCharsNoDeflate(JSContext* aCx,
                                                 OwnedCharsHolder<char16_t>& aChars,
                                                 size_t aLength);
// Strings over the caller's characters, released through aCallbacks when the string dies. When
// *aAllocatedExternal comes back false the engine returned a copy (or a static or cached string)
// and the caller still owns its characters.
JSString* NewExternalLatin1String(JSContext* aCx, const Latin1Char* aChars, size_t aLength,
                                  const ExternalStringCallbacks* aCallbacks,
                                  bool* aAllocatedExternal);
JSString* NewExternalTwoByteString(JSContext* aCx, const char16_t* aChars, size_t aLength,
                                   const ExternalStringCallbacks* aCallbacks,
                                   bool* aAllocatedExternal);
// Pure ASCII stays external (as Latin-1); other text is decoded into a copy.
JSString* NewExternalUTF8String(JSContext* aCx, const UTF8Chars& aChars,
                                const ExternalStringCallbacks* aCallbacks,
                                bool* aAllocatedExternal);
JSString* EmptyStringOfRuntime(JSContext* aCx);
void EmptyStringValueOfRuntime(JSContext* aCx, Value* aValue);

JSAtom* AtomizeCString(JSContext* aCx, const char* aChars);
JSAtom* AtomizeLatin1Chars(JSContext* aCx, const Latin1Char* aChars, size_t aLength);
JSAtom* AtomizeWideCString(JSContext* aCx, const char16_t* aChars);
// An atom that lives as long as the runtime.
JSAtom* InternPinnedAtom(JSContext* aCx, const char* aChars);
JSString* ConcatStrings(JSContext* aCx, JSString* aLeft, JSString* aRight);

// ---- Access, comparison and encoding ----
JSString* EnsureLinearString(JSContext* aCx, JSString* aString);
// Latin-1 or UTF-16 characters as the string's flag says; valid while no collection can run.
const void* GetLinearStringCharsAndLength(JSContext* aCx, JSString* aString, size_t* aLength);
bool GetStringCharAt(JSContext* aCx, JSString* aString, size_t aIndex, char16_t* aUnit);
// aDest must hold the whole string.
bool CopyStringCharsToBuffer(JSContext* aCx, std::span<char16_t> aDest, JSString* aString);
// A new NUL-terminated UTF-16 copy.
char16_t* CopyStringCharsZ(JSContext* aCx, JSString* aString);
bool StringEqualsLatin1Chars(JSContext* aCx, JSString* aString, const Latin1Char* aChars,
                             size_t aLength, bool* aEqual);
bool LinearStringEqualsLatin1Z(const JSString* aString, const char* aChars);
bool LinearStringEqualsLatin1(const JSString* aString, const Latin1Char* aChars, size_t aLength);
// Writes the escaped text, quoted with aQuote unless it is 0, truncated to aSize - 1 bytes and
// NUL-terminated when aSize is not 0; returns the length of the whole escaped text.
size_t PutEscapedLinearString(char* aBuffer, size_t aSize, const JSString* aString, char aQuote);
// NUL-terminated copies: UTF-16 units keep their low 8 bits in the Latin-1 form; lone
// surrogates become U+FFFD in the UTF-8 form.
char* EncodeStringToLatin1(JSContext* aCx, JSString* aString);
char* EncodeStringToUTF8(JSContext* aCx, JSString* aString);
// The length in code units; SIZE_MAX when flattening failed.
size_t GetStringEncodingLength(JSContext* aCx, JSString* aString);
// min(length, aSize) units as bytes, unterminated.
bool EncodeStringToBuffer(JSContext* aCx, JSString* aString, char* aBuffer, size_t aSize);
// As much UTF-8 as fits without splitting a code point: (code units read, bytes written).
std::optional<std::pair<size_t, size_t>> EncodeStringToUTF8BufferPartial(JSContext* aCx,
                                                                         JSString* aString,
                                                                         std::span<char> aBuffer);
// The UTF-8 length of a string's text (lone surrogates counting as U+FFFD).
size_t GetStringUTF8Length(JSContext* aCx, JSString* aString);

}  // namespace JS

#endif  // JS_SRC_PUBLIC_STRINGAPI_H_

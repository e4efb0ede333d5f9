/*
 * Turns native character buffers into engine strings and atoms, and copies engine strings back out
 * as Latin-1, UTF-8 or UTF-16. Much of the work is forwarded to the js layer; what is added here
 * is length computation, null and empty handling, and buffer ownership. Readers that take a
 * context mostly pass the string through EnsureLinearString first, because a rope has no single
 * character array, and give up if that fails. Readers without a context cannot flatten, so they
 * need a string that is already linear.
 */
#include "js/src/public/StringAPI.h"

#include <stdint.h>
#include <string.h>

#include "js/src/vm/Atoms.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ExternalStrings.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Printer.h"
#include "js/src/vm/StringCompare.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"
#include "platform/hlvglue/Assertions.h"

namespace JS {

// After release() mChars is null, so a buffer handed to an adopting constructor is not freed a
// second time here.
template <typename CharT>
OwnedCharsHolder<CharT>::~OwnedCharsHolder() {
  js_free(mChars);
}
// The destructor's body is visible only in this file, so a holder of another character type needs
// its own instantiation here to link.
template class OwnedCharsHolder<Latin1Char>;
template class OwnedCharsHolder<char16_t>;

namespace {

// Counts units, not code points, up to the first zero unit: a surrogate pair adds 2. The pointer
// must not be null and the text must be terminated.
size_t TwoByteLength(const char16_t* aChars) {
  size_t n = 0;
  while (aChars[n]) ++n;
  return n;
}

bool IsAscii(const char* aBytes, size_t aLength) {
  for (size_t i = 0; i < aLength; ++i) {
    // Plain char may be signed, and then a byte such as 0xC3 would be negative and pass for ASCII;
    // the cast makes the comparison right on every platform.
    if (static_cast<unsigned char>(aBytes[i]) >= 0x80) return false;
  }
  return true;
}

// UTF-8 bytes of linear text, a lone surrogate counting as the three bytes of U+FFFD.
size_t LinearUTF8Length(const JSString* aString) {
  size_t n = aString->Length();
  size_t bytes = 0;
  if (aString->HasLatin1Chars()) {
    const Latin1Char* chars = aString->Latin1Chars();
    // Latin-1 characters from 0x80 to 0xFF take two bytes in UTF-8, so "a" followed by 0xE9 counts
    // 1 + 2 = 3.
    for (size_t i = 0; i < n; ++i) bytes += chars[i] < 0x80 ? 1 : 2;
    return bytes;
  }
  const char16_t* chars = aString->TwoByteChars();
  for (size_t i = 0; i < n; ++i) {
    char16_t c = chars[i];
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && chars[i + 1] >= 0xDC00 &&
               chars[i + 1] <= 0xDFFF) {
      // A high surrogate followed by a low one is a single code point of four bytes: D83D DE00
      // adds 4, while D83D at the end of the text falls through and adds 3. The i + 1 < n test
      // keeps the look ahead inside the text.
      bytes += 4;
      // Steps over the low half, which would otherwise be counted again as a lone surrogate.
      ++i;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

}  // namespace

// ---- Creation ----

JSString* NewStringCopyLatin1(JSContext* aCx, const Latin1Char* aChars, size_t aLength) {
  return js::NewStringCopyLatin1(aCx, aChars, aLength);
}

JSString* NewStringCopyLatin1Z(JSContext* aCx, const char* aChars) {
  if (!aChars) return aCx->runtime()->emptyString;
  // Each byte becomes one character, so the UTF-8 pair C3 A9 would give two characters here; such
  // text belongs in NewStringCopyUTF8Z.
  return js::NewStringCopyLatin1(aCx, reinterpret_cast<const Latin1Char*>(aChars),
                                 strlen(aChars));
}

JSString* NewStringCopyUTF8(JSContext* aCx, const UTF8Chars& aChars) {
  return js::NewStringCopyUTF8N(aCx, std::span<const char>(aChars.begin, aChars.length()));
}

JSString* NewStringCopyUTF8Z(JSContext* aCx, const char* aChars) {
  // strlen needs a real pointer, so unlike the Latin-1 and wide versions this one does not accept
  // null.
  return NewStringCopyUTF8(aCx, UTF8Chars{aChars, aChars + strlen(aChars)});
}

JSString* NewStringCopyTwoByte(JSContext* aCx, const char16_t* aChars, size_t aLength) {
  if (aLength == 0) return aCx->runtime()->emptyString;
  return js::NewStringCopyTwoByte(aCx, aChars, aLength);
}

JSString* NewStringCopyWideCString(JSContext* aCx, const char16_t* aChars) {
  if (!aChars) return aCx->runtime()->emptyString;
  return NewStringCopyTwoByte(aCx, aChars, TwoByteLength(aChars));
}

// The factory's adopting constructors free the buffer on every path that does not keep it.
JSString* NewLatin1StringAdoptingChars(JSContext* aCx, OwnedCharsHolder<Latin1Char>& aChars,
                                       size_t aLength) {
  // The holder is empty once this call is made, even if null comes back, so the caller must not
  // touch the buffer through an older pointer.
  return js::NewString(aCx, aChars.release(), aLength);
}

JSString* NewTwoByteStringAdoptingChars(JSContext* aCx, OwnedCharsHolder<char16_t>& aChars,
                                        size_t aLength) {
  return js::NewString(aCx, aChars.release(), aLength);
}

JSString* NewTwoByteStringAdoptingCharsNoDeflate(JSContext* aCx,
                                                 OwnedCharsHolder<char16_t>& aChars,
                                                 size_t aLength) {
  return js::NewStringDontDeflate(aCx, aChars.release(), aLength);
}

JSString* NewExternalLatin1String(JSContext* aCx, const Latin1Char* aChars, size_t aLength,
                                  const ExternalStringCallbacks* aCallbacks,
                                  bool* aAllocatedExternal) {
  *aAllocatedExternal = false;
  // The flag is cleared before the call, so a path that never sets it still tells the caller that
  // the characters remain its own.
  return js::NewExternalLatin1String(aCx, aChars, aLength, aCallbacks, aAllocatedExternal);
}

JSString* NewExternalTwoByteString(JSContext* aCx, const char16_t* aChars, size_t aLength,
                                   const ExternalStringCallbacks* aCallbacks,
                                   bool* aAllocatedExternal) {
  *aAllocatedExternal = false;
  return js::NewExternalTwoByteString(aCx, aChars, aLength, aCallbacks, aAllocatedExternal);
}

JSString* NewExternalUTF8String(JSContext* aCx, const UTF8Chars& aChars,
                                const ExternalStringCallbacks* aCallbacks,
                                bool* aAllocatedExternal) {
  // ASCII bytes mean the same in UTF-8 and Latin-1, so they can be used in place. One byte of 0x80
  // or above forces the decoded copy, since C3 A9 would otherwise read as two Latin-1 characters.
  if (!IsAscii(aChars.begin, aChars.length())) {
    *aAllocatedExternal = false;
    return NewStringCopyUTF8(aCx, aChars);
  }
  return JS::NewExternalLatin1String(aCx, reinterpret_cast<const Latin1Char*>(aChars.begin),
                                 aChars.length(), aCallbacks, aAllocatedExternal);
}

JSString* EmptyStringOfRuntime(JSContext* aCx) { return aCx->runtime()->emptyString; }

void EmptyStringValueOfRuntime(JSContext* aCx, Value* aValue) {
  *aValue = StringValue(aCx->runtime()->emptyString);
}

JSAtom* AtomizeCString(JSContext* aCx, const char* aChars) {
  return js::Atomize(aCx, aChars, strlen(aChars));
}

JSAtom* AtomizeLatin1Chars(JSContext* aCx, const Latin1Char* aChars, size_t aLength) {
  return js::AtomizeLatin1Chars(aCx, aChars, aLength);
}

JSAtom* AtomizeWideCString(JSContext* aCx, const char16_t* aChars) {
  return js::AtomizeTwoByteChars(aCx, aChars, TwoByteLength(aChars));
}

JSAtom* InternPinnedAtom(JSContext* aCx, const char* aChars) {
  JSAtom* atom = AtomizeCString(aCx, aChars);
  if (!atom) return nullptr;
  // A failed pin is reported here as out of memory, so that null carries an exception on this path
  // too. The unpinned atom is not returned, because callers count on its lifetime.
  if (!js::PinAtom(aCx, atom)) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return atom;
}

JSString* ConcatStrings(JSContext* aCx, JSString* aLeft, JSString* aRight) {
  return js::ConcatStrings(aCx, aLeft, aRight);
}

// ---- Access, comparison and encoding ----

JSString* EnsureLinearString(JSContext* aCx, JSString* aString) {
  // A linear string comes back as it is, with no allocation and no way to fail; only the
  // flattening path can return null.
  return aString->IsLinear() ? aString : js::FlattenString(aCx, aString);
}

const void* GetLinearStringCharsAndLength(JSContext* aCx, JSString* aString, size_t* aLength) {
  JSString* linear = EnsureLinearString(aCx, aString);
  // On failure *aLength is left unwritten, so it may be read only after a result that is not null.
  if (!linear) return nullptr;
  *aLength = linear->Length();
  return linear->RawChars();
}

bool GetStringCharAt(JSContext* aCx, JSString* aString, size_t aIndex, char16_t* aUnit) {
  JSString* linear = EnsureLinearString(aCx, aString);
  if (!linear) return false;
  *aUnit = linear->CharAt(aIndex);
  return true;
}

bool CopyStringCharsToBuffer(JSContext* aCx, std::span<char16_t> aDest, JSString* aString) {
  JSString* linear = EnsureLinearString(aCx, aString);
  if (!linear) return false;
  // CopyChars is not told the size of the destination, so a short buffer would be overrun; the
  // process stops instead. No terminator is written, so an exact fit is enough.
  HLV_RELEASE_ASSERT(aDest.size() >= linear->Length());
  js::CopyChars(aDest.data(), linear);
  return true;
}

char16_t* CopyStringCharsZ(JSContext* aCx, JSString* aString) {
  JSString* linear = EnsureLinearString(aCx, aString);
  if (!linear) return nullptr;
  size_t n = linear->Length();
  // One extra unit is for the terminator: three units of text take (3 + 1) * 2 = 8 bytes.
  auto* chars = static_cast<char16_t*>(js_malloc((n + 1) * sizeof(char16_t)));
  if (!chars) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  js::CopyChars(chars, linear);
  // The text may itself contain zero units, so the first zero a reader meets need not be this one.
  chars[n] = 0;
  return chars;
}

bool LinearStringEqualsLatin1(const JSString* aString, const Latin1Char* aChars, size_t aLength) {
  return js::LinearStringEqualsLatin1(aString, aChars, aLength);
}

bool LinearStringEqualsLatin1Z(const JSString* aString, const char* aChars) {
  return js::LinearStringEqualsLatin1(aString, reinterpret_cast<const Latin1Char*>(aChars),
                                      strlen(aChars));
}

bool StringEqualsLatin1Chars(JSContext* aCx, JSString* aString, const Latin1Char* aChars,
                             size_t aLength, bool* aEqual) {
  JSString* linear = EnsureLinearString(aCx, aString);
  // The return value only says whether the comparison could be made; the answer is in *aEqual,
  // which stays unwritten on failure.
  if (!linear) return false;
  *aEqual = js::LinearStringEqualsLatin1(linear, aChars, aLength);
  return true;
}

size_t PutEscapedLinearString(char* aBuffer, size_t aSize, const JSString* aString, char aQuote) {
  js::StringPrinter printer;
  if (!printer.Init()) return 0;
  // The whole escaped text is built first, so the returned length is complete even when the buffer
  // receives only part of it.
  js::QuoteString(printer, aString, aQuote);
  const char* text = printer.Text();
  size_t length = text ? strlen(text) : 0;
  // Without this test aSize - 1 would wrap to a huge value for a size of 0. With size 0 nothing is
  // written, and aBuffer may be null when only the length is wanted.
  if (aSize > 0) {
    // With aSize 4 and six bytes of text, three bytes are copied, the NUL goes to index 3 and 6 is
    // returned; a result of aSize or more means truncation.
    size_t copied = length < aSize - 1 ? length : aSize - 1;
    if (copied) memcpy(aBuffer, text, copied);
    aBuffer[copied] = '\0';
  }
  return length;
}

char* EncodeStringToLatin1(JSContext* aCx, JSString* aString) {
  return js::EncodeStringToLatin1(aCx, aString);
}

size_t GetStringUTF8Length(JSContext* aCx, JSString* aString) {
  JSString* linear = EnsureLinearString(aCx, aString);
  // SIZE_MAX marks failure because 0 is the proper answer for an empty string.
  return linear ? LinearUTF8Length(linear) : SIZE_MAX;
}

char* EncodeStringToUTF8(JSContext* aCx, JSString* aString) {
  JSString* linear = EnsureLinearString(aCx, aString);
  if (!linear) return nullptr;
  // The size is measured first and then given to the encoder as its limit. Both must count a lone
  // surrogate as three bytes, or the encoder would run out of room and drop the end of the text.
  size_t bytes = LinearUTF8Length(linear);
  char* out = static_cast<char*>(js_malloc(bytes + 1));
  if (!out) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  std::optional<js::EncodeResult> result = js::EncodeStringToUTF8Partial(linear, out, bytes);
  if (!result) {
    js_free(out);
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  out[result->written] = '\0';
  return out;
}

size_t GetStringEncodingLength(JSContext* aCx, JSString* aString) {
  JSString* linear = EnsureLinearString(aCx, aString);
  return linear ? linear->Length() : SIZE_MAX;
}

bool EncodeStringToBuffer(JSContext* aCx, JSString* aString, char* aBuffer, size_t aSize) {
  JSString* linear = EnsureLinearString(aCx, aString);
  if (!linear) return false;
  // A short buffer is not an error: the text is cut and true is still returned, so callers that
  // need it whole compare aSize with GetStringEncodingLength first.
  size_t n = linear->Length() < aSize ? linear->Length() : aSize;
  if (linear->HasLatin1Chars()) {
    if (n) memcpy(aBuffer, linear->Latin1Chars(), n);
  } else {
    js::NarrowChars(reinterpret_cast<Latin1Char*>(aBuffer), linear->TwoByteChars(), n);
  }
  return true;
}

std::optional<std::pair<size_t, size_t>> EncodeStringToUTF8BufferPartial(
    JSContext* aCx, JSString* aString, std::span<char> aBuffer) {
  JSString* linear = EnsureLinearString(aCx, aString);
  if (!linear) return std::nullopt;
  std::optional<js::EncodeResult> result =
      js::EncodeStringToUTF8Partial(linear, aBuffer.data(), aBuffer.size());
  // An absent result means failure, while a buffer too small for even the first code point gives a
  // pair of zeros. For "a" followed by U+00E9 and a two-byte buffer the pair is (1, 1), as the
  // second character needs two bytes.
  if (!result) return std::nullopt;
  return std::make_pair(result->read, result->written);
}

}  // namespace JS

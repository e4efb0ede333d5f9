// Small operations on 8-bit and 16-bit C strings: printf into a new or a growing owned string,
// copies into engine memory (with a context: out of memory reported after the runtime's retry),
// character search, UTF-8 encoding and measuring, escaping into a fixed buffer or a printer, and
// identifier tests. Every returned string is owned by the caller and freed with js_free.
#ifndef JS_SRC_VM_CSTRINGUTILS_H_
#define JS_SRC_VM_CSTRINGUTILS_H_

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/StringCells.h"

struct JSContext;

namespace js {

class TextPrinter;

// Null on failure; nothing is reported.
char* FormatToOwnedString(const char* aFormat, ...) __attribute__((format(printf, 1, 2)));
char* FormatToOwnedStringV(const char* aFormat, va_list aArgs);
// Takes aOwned over (freed on failure too).
char* AppendFormatToOwnedString(char* aOwned, const char* aFormat, ...)
    __attribute__((format(printf, 2, 3)));
char* AppendFormatToOwnedStringV(char* aOwned, const char* aFormat, va_list aArgs);

char* CopyCStringToArena(JSContext* aCx, arena_id_t aArena, const char* aText);
char16_t* CopyTwoByteCStringToArena(JSContext* aCx, arena_id_t aArena, const char16_t* aText);
char* CopyCString(JSContext* aCx, const char* aChars, size_t aLength);
char* CopyCString(JSContext* aCx, const char* aText);
char16_t* CopyTwoByteCString(JSContext* aCx, const char16_t* aText);
char16_t* CopyTwoByteCString(JSContext* aCx, const char16_t* aChars, size_t aLength);
char* DuplicateCString(const char* aText);
char* DuplicateCString(const char* aChars, size_t aLength);
char16_t* DuplicateTwoByteCString(const char16_t* aText);
char16_t* DuplicateTwoByteCString(const char16_t* aChars, size_t aLength);

const Latin1Char* FindCharInRange(const Latin1Char* aStart, char16_t aChar,
                                  const Latin1Char* aLimit);
const char16_t* FindCharInRange(const char16_t* aStart, char16_t aChar, const char16_t* aLimit);

// aOut has room for 4 bytes; aCodePoint is at most U+10FFFF.
size_t EncodeCodePointUtf8(uint8_t* aOut, uint32_t aCodePoint);
// The text must be valid UTF-8 (the process stops otherwise).
size_t Utf16LengthOfValidUtf8(const uint8_t* aBegin, const uint8_t* aEnd);

// Escapes the characters between aQuote characters (0: none) into aBuffer (size 0: none) or,
// without a buffer, to aPrinter; returns the full length of the escaped text.
size_t WriteEscapedString(char* aBuffer, size_t aSize, TextPrinter* aPrinter,
                          const Latin1Char* aChars, size_t aLength, char aQuote);
size_t WriteEscapedString(char* aBuffer, size_t aSize, TextPrinter* aPrinter,
                          const char16_t* aChars, size_t aLength, char aQuote);
size_t WriteEscapedString(char* aBuffer, size_t aSize, TextPrinter* aPrinter,
                          const JSString* aString, char aQuote);

bool IsIdentifierText(const Latin1Char* aChars, size_t aLength);
bool IsIdentifierText(const char16_t* aChars, size_t aLength);
bool IsIdentifierText(const JSString* aString);
bool IsAsciiIdentStartChar(char16_t aChar);
bool IsAsciiIdentStartAndPart(char16_t aFirst, char16_t aSecond);

}  // namespace js

#endif  // JS_SRC_VM_CSTRINGUTILS_H_

/*
 * Formats, copies, searches, encodes, escapes and classifies C strings. Formatting runs through a
 * print target that owns a growing heap block and either hands it to the caller or frees it in its
 * destructor. Copies come in two families: those with a context retry a failed allocation through
 * the runtime, those without simply return null. Escaping sends each output character through a
 * sink that counts it even when it is not stored, so the result is the full length. Identifier
 * tests decide ASCII directly and use Unicode data above it.
 */
#include "js/src/vm/CStringUtils.h"

#include <string.h>
#include <unicode/uchar.h>

#include "js/src/vm/JSContext.h"
#include "js/src/vm/Printer.h"
#include "js/src/vm/UnicodeNonBMP.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/PrintfTarget.h"

namespace js {

namespace {

// Output in a heap block {capacity, start, position}: grows by 32 for short pieces, else by
// the piece's length.
class OwnedStringTarget final : public halvane::PrintfTarget {
 public:
  OwnedStringTarget() = default;
  // Adopts an existing string. Capacity equals the length without the terminator, so the old
  // terminator is overwritten by the first piece, and that piece forces a move to a new block.
  OwnedStringTarget(char* aOwned, size_t aLength)
      : mBase(aOwned), mCapacity(aLength), mUsed(aLength) {}
  ~OwnedStringTarget() override { js_free(mBase); }

  // Terminates the text and gives the block up to the caller. On failure mBase stays set, so the
  // destructor frees it, an adopted string included.
  char* Finish(bool aOk) {
    if (!aOk || mFailed) {
      return nullptr;
    }
    // A piece can fill the block completely: 40 characters into an empty target give capacity 40
    // with nothing free. With no output at all, this also allocates the block for the empty
    // string.
    if (mCapacity - mUsed <= 1 && !Grow(32)) {
      return nullptr;
    }
    mBase[mUsed] = 0;
    char* out = mBase;
    // Keeps the destructor from freeing the block now owned by the caller.
    mBase = nullptr;
    return out;
  }

 private:
  // Moves the text to a block aBy bytes larger. The old block is released only after the new one
  // exists, so a failure leaves it for the destructor.
  bool Grow(size_t aBy) {
    size_t capacity = mCapacity + aBy;
    char* fresh = static_cast<char*>(js_malloc(capacity));
    if (!fresh) {
      mFailed = true;
      return false;
    }
    if (mBase) {
      memcpy(fresh, mBase, mCapacity);
      js_free(mBase);
    }
    mBase = fresh;
    mCapacity = capacity;
    return true;
  }
  bool append(const char* aText, size_t aLength) override {
    // Growing also when the piece would fit exactly keeps a byte free in the case without growth.
    // For "abc" adopted and "de" appended, 2 >= 0 grows the capacity from 3 to 35.
    if (aLength >= mCapacity - mUsed && !Grow(aLength <= 32 ? 32 : aLength)) {
      return false;
    }
    memcpy(mBase + mUsed, aText, aLength);
    mUsed += aLength;
    return true;
  }

  char* mBase = nullptr;
  size_t mCapacity = 0;
  size_t mUsed = 0;
  // Stays set once an allocation fails, so Finish returns null whatever the print call reported.
  bool mFailed = false;
};

// Terminated copy without a context: null when allocation fails, nothing reported. The byte count
// is not checked for overflow here; the 16-bit caller does that beforehand.
template <typename CharT>
CharT* Duplicate(const CharT* aChars, size_t aLength, arena_id_t aArena) {
  auto* copy = static_cast<CharT*>(js_arena_malloc(aArena, (aLength + 1) * sizeof(CharT)));
  if (copy) {
    memcpy(copy, aChars, aLength * sizeof(CharT));
    copy[aLength] = 0;
  }
  return copy;
}

// Terminated copy that gives the runtime a second chance on a failed allocation. Null is returned
// only after that retry fails too, or when the size is too large.
template <typename CharT>
CharT* CopyWithRetry(JSContext* aCx, arena_id_t aArena, const CharT* aChars, size_t aLength) {
  // Wide characters double the byte count, so the length is bounded before the multiplication.
  if (sizeof(CharT) > 1 && aLength + 1 > size_t(PTRDIFF_MAX) / sizeof(CharT)) {
    aCx->ReportAllocationOverflow();
    return nullptr;
  }
  size_t bytes = (aLength + 1) * sizeof(CharT);
  auto* copy = static_cast<CharT*>(js_arena_malloc(aArena, bytes));
  if (!copy) {
    copy = static_cast<CharT*>(RuntimeRetryAllocationAfterOOM(
        aCx->runtime(), AllocFunction::Malloc, aArena, bytes, nullptr, aCx));
    if (!copy) {
      return nullptr;
    }
  }
  memcpy(copy, aChars, aLength * sizeof(CharT));
  copy[aLength] = 0;
  return copy;
}

size_t TwoByteLength(const char16_t* aText) {
  size_t length = 0;
  while (aText[length]) {
    ++length;
  }
  return length;
}

// '$' and '_' are listed explicitly because they are not in Unicode's ID_Start class.
bool AsciiIdentStart(char16_t aChar) {
  return (aChar >= 'a' && aChar <= 'z') || (aChar >= 'A' && aChar <= 'Z') || aChar == '$' ||
         aChar == '_';
}
bool AsciiIdentPart(char16_t aChar) {
  return AsciiIdentStart(aChar) || (aChar >= '0' && aChar <= '9');
}

// BMP identifier classes above ASCII come from the character data.
bool IdentStart(uint32_t aCodePoint) {
  if (aCodePoint < 128) {
    return AsciiIdentStart(char16_t(aCodePoint));
  }
  if (aCodePoint > 0xFFFF) {
    return unicode::IsIdentifierStartNonBMP(aCodePoint);
  }
  return u_hasBinaryProperty(UChar32(aCodePoint), UCHAR_ID_START);
}
bool IdentPart(uint32_t aCodePoint) {
  if (aCodePoint < 128) {
    return AsciiIdentPart(char16_t(aCodePoint));
  }
  if (aCodePoint > 0xFFFF) {
    return unicode::IsIdentifierPartNonBMP(aCodePoint);
  }
  return u_hasBinaryProperty(UChar32(aCodePoint), UCHAR_ID_CONTINUE);
}

// Produces the escaped text character by character into a buffer, a printer, or neither.
class EscapeSink {
 public:
  // A size of 0 drops the buffer, so output goes to the printer if there is one and is otherwise
  // only counted.
  EscapeSink(char* aBuffer, size_t aSize, TextPrinter* aPrinter)
      : mBuffer(aSize ? aBuffer : nullptr), mSize(aSize), mPrinter(aPrinter) {}
  void Put(char aChar) {
    if (mBuffer) {
      if (!mFull) {
        // The last byte is reserved for the terminator. With size 4, "abcdef" stores "abc", the
        // fourth character writes the zero and sets mFull, and the count still reaches 6.
        if (mCount < mSize - 1) {
          mBuffer[mCount] = aChar;
        } else {
          mBuffer[mSize - 1] = 0;
          mFull = true;
        }
      }
    } else if (mPrinter) {
      mPrinter->putChar(aChar);
    }
    ++mCount;
  }
  // Characters are stored one at a time, so a full buffer can cut an escape sequence in the
  // middle.
  void Put(const char* aText) {
    while (*aText) {
      Put(*aText++);
    }
  }
  // Returns the untruncated length without the terminator, as snprintf does: a result of at least
  // the buffer size means the text was cut.
  size_t Finish() {
    if (mBuffer && !mFull) {
      mBuffer[mCount] = 0;
    }
    return mCount;
  }

 private:
  char* mBuffer;
  size_t mSize;
  TextPrinter* mPrinter;
  size_t mCount = 0;
  bool mFull = false;
};

// Shared by both character widths. The quotes count towards the result: a" with '"' as the quote
// becomes "a\"" and returns 5.
template <typename CharT>
size_t WriteEscaped(char* aBuffer, size_t aSize, TextPrinter* aPrinter, const CharT* aChars,
                    size_t aLength, char aQuote) {
  EscapeSink sink(aBuffer, aSize, aPrinter);
  if (aQuote) {
    sink.Put(aQuote);
  }
  for (size_t i = 0; i < aLength; ++i) {
    uint32_t c = aChars[i];
    if (c >= 32 && c <= 126) {
      // With aQuote 0 no quote is escaped, since c is at least 32 here; the backslash still is.
      if (c == uint32_t(static_cast<unsigned char>(aQuote)) || c == '\\') {
        sink.Put('\\');
      }
      sink.Put(char(c));
      continue;
    }
    // The table holds a control character followed by its escape letter. Zero is excluded because
    // the search covers the table's terminator and would match it; it comes out as \x00 instead.
    const char* found = c >= 1 && c <= 31 ? static_cast<const char*>(memchr(
                                                kJSEscapeTable, int(c), strlen(kJSEscapeTable) + 1))
                                          : nullptr;
    char escape[8];
    if (found) {
      escape[0] = '\\';
      escape[1] = found[1];
      escape[2] = 0;
    } else if (c < 256) {
      snprintf(escape, sizeof(escape), "\\x%02X", unsigned(c));
    } else {
      snprintf(escape, sizeof(escape), "\\u%04X", unsigned(c));
    }
    sink.Put(escape);
  }
  if (aQuote) {
    sink.Put(aQuote);
  }
  return sink.Finish();
}

}  // namespace

char* FormatToOwnedStringV(const char* aFormat, va_list aArgs) {
  OwnedStringTarget target;
  bool ok = target.vprint(aFormat, aArgs);
  return target.Finish(ok);
}

char* FormatToOwnedString(const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  char* out = FormatToOwnedStringV(aFormat, args);
  va_end(args);
  return out;
}

// aOwned must be a non-null js_malloc block. The arguments must not point into it, because the
// first piece printed moves the text and frees the old block before that piece is copied.
char* AppendFormatToOwnedStringV(char* aOwned, const char* aFormat, va_list aArgs) {
  OwnedStringTarget target(aOwned, strlen(aOwned));
  bool ok = target.vprint(aFormat, aArgs);
  return target.Finish(ok);
}

char* AppendFormatToOwnedString(char* aOwned, const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  char* out = AppendFormatToOwnedStringV(aOwned, aFormat, args);
  va_end(args);
  return out;
}

char* CopyCStringToArena(JSContext* aCx, arena_id_t aArena, const char* aText) {
  return CopyWithRetry(aCx, aArena, aText, strlen(aText));
}
char16_t* CopyTwoByteCStringToArena(JSContext* aCx, arena_id_t aArena, const char16_t* aText) {
  return CopyWithRetry(aCx, aArena, aText, TwoByteLength(aText));
}
char* CopyCString(JSContext* aCx, const char* aChars, size_t aLength) {
  return CopyWithRetry(aCx, MallocArena, aChars, aLength);
}
char* CopyCString(JSContext* aCx, const char* aText) {
  return CopyWithRetry(aCx, MallocArena, aText, strlen(aText));
}
char16_t* CopyTwoByteCString(JSContext* aCx, const char16_t* aText) {
  return CopyWithRetry(aCx, MallocArena, aText, TwoByteLength(aText));
}
char16_t* CopyTwoByteCString(JSContext* aCx, const char16_t* aChars, size_t aLength) {
  return CopyWithRetry(aCx, MallocArena, aChars, aLength);
}
char* DuplicateCString(const char* aText) { return Duplicate(aText, strlen(aText), MallocArena); }
char* DuplicateCString(const char* aChars, size_t aLength) {
  return Duplicate(aChars, aLength, MallocArena);
}
char16_t* DuplicateTwoByteCString(const char16_t* aText) {
  return DuplicateTwoByteCString(aText, TwoByteLength(aText));
}
// Without a context an oversized length cannot be reported, so it looks the same as out of memory.
char16_t* DuplicateTwoByteCString(const char16_t* aChars, size_t aLength) {
  if (aLength + 1 > SIZE_MAX / sizeof(char16_t)) {
    return nullptr;
  }
  return Duplicate(aChars, aLength, MallocArena);
}

// The character is widened for the comparison, so an aChar above 0xFF finds nothing. aLimit is
// exclusive, and an empty range gives null.
const Latin1Char* FindCharInRange(const Latin1Char* aStart, char16_t aChar,
                                  const Latin1Char* aLimit) {
  for (const Latin1Char* p = aStart; p < aLimit; ++p) {
    if (char16_t(*p) == aChar) {
      return p;
    }
  }
  return nullptr;
}

const char16_t* FindCharInRange(const char16_t* aStart, char16_t aChar, const char16_t* aLimit) {
  for (const char16_t* p = aStart; p < aLimit; ++p) {
    if (*p == aChar) {
      return p;
    }
  }
  return nullptr;
}

// Returns the number of bytes written, without a terminator. U+20AC takes three: the low six bits
// give AC, the next six 82, and the remaining 2 is added to the lead marker E0, giving E2 82 AC.
size_t EncodeCodePointUtf8(uint8_t* aOut, uint32_t aCodePoint) {
  if (aCodePoint < 0x80) {
    aOut[0] = uint8_t(aCodePoint);
    return 1;
  }
  size_t length = 2;
  // Two bytes hold 11 bits, and each further byte adds 5 net: six payload bits more, less one lost
  // in the lead byte.
  for (uint32_t rest = aCodePoint >> 11; rest; rest >>= 5) {
    ++length;
  }
  uint32_t value = aCodePoint;
  for (size_t i = length - 1; i > 0; --i) {
    aOut[i] = uint8_t(0x80 | (value & 0x3F));
    value >>= 6;
  }
  aOut[0] = uint8_t(0x100 - (1u << (8 - length)) + value);
  return length;
}

// Counts one unit per code point and two from U+10000 up, so a three-byte sequence adds 1 and a
// four-byte one adds 2.
size_t Utf16LengthOfValidUtf8(const uint8_t* aBegin, const uint8_t* aEnd) {
  size_t units = 0;
  const uint8_t* p = aBegin;
  while (p < aEnd) {
    uint32_t c = *p;
    size_t n;
    // Smallest code point allowed for the sequence length; it rejects overlong forms such as C0
    // 80, which would decode to 0.
    uint32_t min;
    if (c < 0x80) {
      ++units;
      ++p;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 2;
      c &= 0x1F;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      c &= 0x0F;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      c &= 0x07;
      min = 0x10000;
    } else {
      // Not a lead byte: a stray continuation byte or F8 and above. Length 0 marks the sequence
      // invalid.
      n = 0;
      min = 0;
    }
    // The remaining length is checked before any continuation byte is read, so a truncated
    // sequence at the end is not read past aEnd.
    bool valid = n != 0 && size_t(aEnd - p) >= n;
    for (size_t k = 1; valid && k < n; ++k) {
      valid = (p[k] & 0xC0) == 0x80;
      c = (c << 6) | (p[k] & 0x3F);
    }
    valid = valid && c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    if (!valid) {
      halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(isSome())", __LINE__);
    }
    units += c >= 0x10000 ? 2 : 1;
    p += n;
  }
  return units;
}

size_t WriteEscapedString(char* aBuffer, size_t aSize, TextPrinter* aPrinter,
                          const Latin1Char* aChars, size_t aLength, char aQuote) {
  return WriteEscaped(aBuffer, aSize, aPrinter, aChars, aLength, aQuote);
}
size_t WriteEscapedString(char* aBuffer, size_t aSize, TextPrinter* aPrinter,
                          const char16_t* aChars, size_t aLength, char aQuote) {
  return WriteEscaped(aBuffer, aSize, aPrinter, aChars, aLength, aQuote);
}
size_t WriteEscapedString(char* aBuffer, size_t aSize, TextPrinter* aPrinter,
                          const JSString* aString, char aQuote) {
  return aString->HasLatin1Chars()
             ? WriteEscaped(aBuffer, aSize, aPrinter, aString->Latin1Chars(), aString->Length(),
                            aQuote)
             : WriteEscaped(aBuffer, aSize, aPrinter, aString->TwoByteChars(), aString->Length(),
                            aQuote);
}

// Checks the characters only, so reserved words such as "if" pass. Empty text is no identifier.
bool IsIdentifierText(const Latin1Char* aChars, size_t aLength) {
  if (aLength == 0 || !IdentStart(aChars[0])) {
    return false;
  }
  for (size_t i = 1; i < aLength; ++i) {
    if (!IdentPart(aChars[i])) {
      return false;
    }
  }
  return true;
}

bool IsIdentifierText(const char16_t* aChars, size_t aLength) {
  if (aLength == 0) {
    return false;
  }
  for (size_t i = 0; i < aLength; ++i) {
    uint32_t c = aChars[i];
    // Joins a surrogate pair before classifying it: D835 DC00 gives 0x10000 + (0x35 << 10) + 0 =
    // U+1D400. A lone surrogate falls through to the test below and fails it.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < aLength && aChars[i + 1] >= 0xDC00 &&
        aChars[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (aChars[i + 1] - 0xDC00);
      // Must be read before i moves on to the second unit, or a leading pair would be tested as a
      // later character.
      bool first = i == 0;
      ++i;
      if (!(first ? IdentStart(c) : IdentPart(c))) {
        return false;
      }
      continue;
    }
    if (!(i == 0 ? IdentStart(c) : IdentPart(c))) {
      return false;
    }
  }
  return true;
}

bool IsIdentifierText(const JSString* aString) {
  return aString->HasLatin1Chars() ? IsIdentifierText(aString->Latin1Chars(), aString->Length())
                                   : IsIdentifierText(aString->TwoByteChars(), aString->Length());
}

bool IsAsciiIdentStartChar(char16_t aChar) { return AsciiIdentStart(aChar); }

bool IsAsciiIdentStartAndPart(char16_t aFirst, char16_t aSecond) {
  return AsciiIdentStart(aFirst) && AsciiIdentPart(aSecond);
}

}  // namespace js

/*
 * Implements the text sinks and the escaping layered on top of them. The base printer's
 * convenience calls for characters, Latin-1 spans and formatted text narrow down to the one
 * byte-span put that a sink supplies, while 16-bit text goes unit by unit through putChar. The
 * escaping printer sits in front of a StringPrinter, splits its input into unchanged runs and
 * escape sequences, and passes both on. The quoting helpers write the quote straight to the
 * underlying buffer and the text through the escaper. A failure inside put is kept in a flag, not
 * returned, so callers check after writing.
 */
#include "js/src/vm/Printer.h"

#include <string.h>

#include "js/src/vm/JSContext.h"
#include "js/src/vm/LifoAlloc.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/PrintfTarget.h"

namespace js {

// Escape searches these tables with memchr and emits the byte after the match, so a special
// character must stand before its letter: a newline is found first and the n behind it is printed.
// The letters are in the searched range too, but IsSafe keeps ordinary letters from reaching
// Escape.
const char kJSEscapeTable[] = "\bb\ff\nn\rr\tt\vv\"\"''\\\\";
const char kJSONEscapeTable[] = "\bb\ff\nn\rr\tt\"\"\\\\";
const char kWasmEscapeTable[] = "\tt\nn\rr\"\"''\\\\";

namespace {

class PrinterPrintfTarget final : public halvane::PrintfTarget {
 public:
  explicit PrinterPrintfTarget(TextPrinter& aPrinter) : mPrinter(aPrinter) {}

 private:
  // Reports success even when the sink ran out of memory, because the printer's own flag carries
  // that failure.
  bool append(const char* aText, size_t aLength) override {
    mPrinter.put(aText, aLength);
    return true;
  }
  TextPrinter& mPrinter;
};

}  // namespace

void TextPrinter::put(const char16_t* aChars, size_t aLength) {
  for (size_t i = 0; i < aLength; ++i) {
    putChar(aChars[i]);
  }
}

void TextPrinter::put(const Latin1Char* aChars, size_t aLength) {
  if (aLength) {
    put(reinterpret_cast<const char*>(aChars), aLength);
  }
}

// A sink that takes only bytes has no form for a 16-bit unit. Two-byte strings also end here
// through the base putString, unless the sink overrides putString, as StringPrinter does, or this
// method, as EscapePrinter does.
void TextPrinter::putChar(char16_t) { HLV_CRASH("Use an EscapePrinter to handle all characters"); }
void TextPrinter::putChar(Latin1Char aChar) { putChar(char(aChar)); }
void TextPrinter::putChar(char aChar) { put(&aChar, 1); }

void TextPrinter::putString(JSContext*, const JSString* aString) {
  // Strings here are linear; ropes are walked by the string family's printer support.
  if (aString->HasLatin1Chars()) {
    put(aString->Latin1Chars(), aString->Length());
  } else {
    put(aString->TwoByteChars(), aString->Length());
  }
}

void TextPrinter::putFromIndex(size_t, size_t) {
  HLV_CRASH("Calls to putFromIndex should be guarded by canPutFromIndex.");
}

void TextPrinter::put(const char* aText) { put(aText, strlen(aText)); }

void TextPrinter::printf(const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  vprintf(aFormat, args);
  va_end(args);
}

void TextPrinter::vprintf(const char* aFormat, va_list aArgs) {
  if (!strchr(aFormat, '%')) {
    put(aFormat, strlen(aFormat));
    return;
  }
  PrinterPrintfTarget target(*this);
  if (!target.vprint(aFormat, aArgs)) {
    reportOutOfMemory();
  }
}

bool StringPrinter::Init() {
  constexpr size_t kInitialSize = 64;
  mBase = static_cast<char*>(js_arena_malloc(mArena, kInitialSize));
  if (!mBase) {
    reportOutOfMemory();
    return false;
  }
  mCapacity = kInitialSize;
  mBase[0] = 0;
  mBase[kInitialSize - 1] = 0;
  return true;
}

void StringPrinter::reportOutOfMemory() {
  bool first = !mHadOOM;
  mHadOOM = true;
  // Only the first failure is reported to the context here; Release reports again when it returns
  // null.
  if (first && mReportToContext) {
    mCx->ReportOutOfMemory();
  }
}

// On success the buffer leaves the printer, so the destructor no longer frees it, and the zeroed
// capacity and offset let a later put start a new buffer through Grow. After a failure the text is
// withheld because parts may be missing, and the destructor frees it.
char* StringPrinter::Release() {
  if (mHadOOM) {
    if (mReportToContext) {
      mCx->ReportOutOfMemory();
    }
    return nullptr;
  }
  char* text = mBase;
  mBase = nullptr;
  mCapacity = mOffset = 0;
  return text;
}

bool StringPrinter::Grow(size_t aNeeded) {
  // The extra byte is for the terminator. With a capacity of 64, 60 bytes used and 10 needed, the
  // 4 free bytes are fewer than 11, so the capacity doubles to 128 and the 68 free bytes are
  // enough.
  while (mCapacity - mOffset < aNeeded + 1) {
    // Growth is not tried again after a failure, though writes that still fit the current buffer
    // go through.
    if (mHadOOM) {
      return false;
    }
    size_t capacity = mCapacity ? mCapacity * 2 : 64;
    char* grown = static_cast<char*>(js_arena_realloc(mArena, mBase, capacity));
    // A failed realloc leaves the old block valid, so mBase must not be overwritten before this
    // test.
    if (!grown) {
      reportOutOfMemory();
      return false;
    }
    mBase = grown;
    mCapacity = capacity;
    mBase[mCapacity - 1] = 0;
  }
  return true;
}

void StringPrinter::put(const char* aChars, size_t aLength) {
  // The source may lie in this printer's own buffer, which growing moves.
  const char* oldBase = mBase;
  bool own = oldBase && aChars >= oldBase && aChars < oldBase + mCapacity;
  size_t ownOffset = own ? size_t(aChars - oldBase) : 0;
  if (!Grow(aLength)) {
    return;
  }
  const char* source = own ? mBase + ownOffset : aChars;
  memmove(mBase + mOffset, source, aLength);
  mOffset += aLength;
  mBase[mOffset] = 0;
}

void StringPrinter::putFromIndex(size_t aIndex, size_t aLength) {
  // Only text already written can be repeated, which also keeps the source range clear of the
  // bytes about to be written.
  HLV_RELEASE_ASSERT(aIndex + aLength <= mOffset);
  put(mBase + aIndex, aLength);
}

// Encodes the string as UTF-8, whereas the inherited put for Latin-1 spans copies the bytes
// unchanged.
void StringPrinter::putString(JSContext*, const JSString* aString) {
  size_t length = aString->Length();
  if (aString->HasLatin1Chars()) {
    const Latin1Char* chars = aString->Latin1Chars();
    for (size_t i = 0; i < length; ++i) {
      Latin1Char c = chars[i];
      if (c < 0x80) {
        char b = char(c);
        put(&b, 1);
      } else {
        // Latin-1 needs at most two bytes: 0xE9 becomes 0xC3 0xA9.
        char pair[2] = {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
        put(pair, 2);
      }
    }
    return;
  }
  const char16_t* chars = aString->TwoByteChars();
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = chars[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && chars[i + 1] >= 0xDC00 &&
        chars[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair and steps past its second half: 0xD83D 0xDE00 gives 0x10000 +
      // 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (chars[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form, so the replacement character
      // stands in for it.
      c = 0xFFFD;
    }
    char bytes[4];
    size_t n;
    if (c < 0x80) {
      bytes[0] = char(c);
      n = 1;
    } else if (c < 0x800) {
      bytes[0] = char(0xC0 | (c >> 6));
      bytes[1] = char(0x80 | (c & 0x3F));
      n = 2;
    } else if (c < 0x10000) {
      bytes[0] = char(0xE0 | (c >> 12));
      bytes[1] = char(0x80 | ((c >> 6) & 0x3F));
      bytes[2] = char(0x80 | (c & 0x3F));
      n = 3;
    } else {
      bytes[0] = char(0xF0 | (c >> 18));
      bytes[1] = char(0x80 | ((c >> 12) & 0x3F));
      bytes[2] = char(0x80 | ((c >> 6) & 0x3F));
      bytes[3] = char(0x80 | (c & 0x3F));
      n = 4;
    }
    put(bytes, n);
  }
}

bool FilePrinter::Open(const char* aPath) {
  FILE* file = fopen(aPath, "w");
  if (!file) {
    return false;
  }
  mFile = file;
  mOwned = true;
  return true;
}

// Closes only a file that Open created; one passed to Init stays open for its owner. With the
// fields cleared, a second call, such as the destructor's, does nothing.
void FilePrinter::Finish() {
  if (mFile && mOwned) {
    fclose(mFile);
  }
  mFile = nullptr;
  mOwned = false;
}

void FilePrinter::put(const char* aChars, size_t aLength) {
  if (mHadOOM || !mFile) {
    return;
  }
  // A short write sets the same flag as a failed allocation, and later puts are then dropped.
  if (fwrite(aChars, 1, aLength, mFile) < aLength) {
    mHadOOM = true;
  }
  // Debugger output exists only where a debugger can be attached; this platform has none.
}

void FilePrinter::flush() {
  if (mFile) {
    fflush(mFile);
  }
}

void LifoPrinter::put(const char* aChars, size_t aLength) {
  if (mHadOOM) {
    return;
  }
  // Fills the tail chunk first. The memory for the remainder is obtained before anything is
  // copied, so a failed allocation leaves the collected text as it was, without half of this span.
  size_t first = mTail ? (aLength < mAvailable ? aLength : mAvailable) : 0;
  size_t rest = aLength - first;
  char* fresh = nullptr;
  size_t bytes = 0;
  if (rest > 0) {
    // Room for a chunk header plus the remainder, rounded up to 8 bytes. With a 16-byte header, 10
    // characters take 32 bytes, leaving 16 for text, of which 6 stay available.
    bytes = (sizeof(Chunk) + rest + 7) & ~size_t(7);
    fresh = static_cast<char*>(mAlloc.Alloc(bytes));
    if (!fresh) {
      mHadOOM = true;
      return;
    }
  }
  if (first) {
    memcpy(mTail->Text() + (mTail->size - mAvailable), aChars, first);
    mAvailable -= first;
  }
  if (!fresh) {
    return;
  }
  // No header is written in this case, so all the new bytes count as text space. The old free
  // space is already used up, which is why mAvailable is set and not added to.
  if (mTail && fresh == mTail->Text() + mTail->size) {
    // The arena handed out the bytes right after the last chunk: it just grows.
    mTail->size += bytes;
    mAvailable = bytes;
  } else {
    auto* chunk = reinterpret_cast<Chunk*>(fresh);
    chunk->next = nullptr;
    chunk->size = bytes - sizeof(Chunk);
    if (mTail) {
      mTail->next = chunk;
    } else {
      mHead = chunk;
    }
    mTail = chunk;
    mAvailable = chunk->size;
  }
  memcpy(mTail->Text() + (mTail->size - mAvailable), aChars + first, rest);
  mAvailable -= rest;
}

void LifoPrinter::ExportInto(TextPrinter& aOut) const {
  for (Chunk* chunk = mHead; chunk; chunk = chunk->next) {
    // Only the tail can have unused space, since put fills it completely before linking another
    // chunk.
    size_t used = chunk == mTail ? chunk->size - mAvailable : chunk->size;
    aOut.put(chunk->Text(), used);
  }
}

// Forgets the chunks without freeing them; their memory belongs to the LifoAlloc.
void LifoPrinter::Clear() {
  mHead = mTail = nullptr;
  mAvailable = 0;
  mHadOOM = false;
}

size_t LifoPrinter::ChunkCount() const {
  size_t count = 0;
  for (Chunk* chunk = mHead; chunk; chunk = chunk->next) {
    ++count;
  }
  return count;
}

void FixedBufferPrinter::put(const char* aChars, size_t aLength) {
  if (mLeft == 0) {
    return;
  }
  snprintf(mWrite, mLeft, "%.*s", int(aLength), aChars);
  // With 3 bytes left, "abcd" is cut to "ab" plus the terminator and the printer is full. Text
  // that fits exactly leaves 1, so for a buffer of nonzero size a Left() of 0 means something was
  // cut.
  size_t advance = aLength < mLeft ? aLength : mLeft;
  // The last byte always holds the terminator; a full buffer has nothing left.
  if (advance == mLeft) {
    mWrite += mLeft - 1;
    mLeft = 0;
    return;
  }
  mWrite += advance;
  mLeft -= advance;
}

bool EscapePrinter::IsSafe(EscapePolicy aPolicy, char16_t aChar, char aQuote) {
  if (aChar < 0x20 || aChar > 0x7E || aChar == '\\') {
    return false;
  }
  // Only script strings choose their quote, and 0 means no quote character needs escaping; the
  // other policies always protect the double quote.
  char quote = aPolicy == EscapePolicy::ScriptString ? aQuote : '"';
  return quote == 0 || aChar != char16_t(quote);
}

void EscapePrinter::Escape(char16_t aChar) {
  const char* table = mPolicy == EscapePolicy::ScriptString ? kJSEscapeTable
                      : mPolicy == EscapePolicy::JSONString ? kJSONEscapeTable
                                                            : kWasmEscapeTable;
  size_t tableSize = mPolicy == EscapePolicy::ScriptString ? sizeof(kJSEscapeTable)
                     : mPolicy == EscapePolicy::JSONString ? sizeof(kJSONEscapeTable)
                                                           : sizeof(kWasmEscapeTable);
  // Zero is excluded because the search covers the table's terminator, which would otherwise
  // match.
  if (aChar >= 1 && aChar <= 255) {
    const void* found = memchr(table, int(aChar), tableSize);
    if (found) {
      mOut.printf("\\%c", static_cast<const char*>(found)[1]);
      return;
    }
  }
  switch (mPolicy) {
    case EscapePolicy::ScriptString:
      if (aChar < 256) {
        mOut.printf("\\x%02X", unsigned(aChar));
      } else {
        mOut.printf("\\u%04X", unsigned(aChar));
      }
      return;
    case EscapePolicy::JSONString:
      mOut.printf("\\u%04X", unsigned(aChar));
      return;
    case EscapePolicy::WasmText:
      mOut.printf("\\%02X", unsigned(aChar));
      return;
  }
}

void EscapePrinter::put(const char* aChars, size_t aLength) {
  size_t runStart = 0;
  for (size_t i = 0; i < aLength; ++i) {
    // Going through unsigned char keeps a byte such as 0xE9 from being sign-extended to 0xFFE9
    // where char is signed.
    char16_t c = char16_t(static_cast<unsigned char>(aChars[i]));
    if (IsSafe(mPolicy, c, mQuote)) {
      continue;
    }
    // Safe characters are passed on as whole runs. For a, newline, b, the run "a" goes out, then
    // the escape, and the rest starts at index 2.
    if (i > runStart) {
      mOut.put(aChars + runStart, i - runStart);
    }
    Escape(c);
    runStart = i + 1;
  }
  if (aLength > runStart) {
    mOut.put(aChars + runStart, aLength - runStart);
  }
}

void EscapePrinter::putChar(char16_t aChar) {
  if (IsSafe(mPolicy, aChar, mQuote)) {
    mOut.putChar(char(aChar));
    return;
  }
  Escape(aChar);
}

namespace {

void PutQuote(StringPrinter& aOut, char aQuote) {
  if (aQuote) {
    aOut.putChar(aQuote);
  }
}

}  // namespace

void QuoteChars(StringPrinter& aOut, const Latin1Char* aChars, size_t aLength, char aQuote) {
  PutQuote(aOut, aQuote);
  EscapePrinter escaped(aOut, EscapePolicy::ScriptString, aQuote);
  escaped.put(aChars, aLength);
  PutQuote(aOut, aQuote);
}

void QuoteChars(StringPrinter& aOut, const char16_t* aChars, size_t aLength, char aQuote) {
  PutQuote(aOut, aQuote);
  EscapePrinter escaped(aOut, EscapePolicy::ScriptString, aQuote);
  for (size_t i = 0; i < aLength; ++i) {
    escaped.putChar(aChars[i]);
  }
  PutQuote(aOut, aQuote);
}

void QuoteString(StringPrinter& aOut, const JSString* aString, char aQuote) {
  PutQuote(aOut, aQuote);
  EscapePrinter escaped(aOut, EscapePolicy::ScriptString, aQuote);
  // The inherited putString ignores its context, so null is enough, and it routes both string
  // widths back into the escaper.
  escaped.putString(nullptr, aString);
  PutQuote(aOut, aQuote);
}

char* QuoteString(JSContext* aCx, const JSString* aString, char aQuote) {
  StringPrinter printer(aCx, ReportOOMToContext::Yes);
  if (!printer.Init()) {
    return nullptr;
  }
  QuoteString(printer, aString, aQuote);
  return printer.Release();
}

// Writes the escaped contents only; the surrounding double quotes are left to the caller.
void JSONQuoteString(StringPrinter& aOut, const JSString* aString) {
  EscapePrinter escaped(aOut, EscapePolicy::JSONString);
  escaped.putString(nullptr, aString);
}

}  // namespace js

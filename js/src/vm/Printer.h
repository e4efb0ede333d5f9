// The engine's text printers: a small virtual sink interface with printers into a growable heap
// buffer (StringPrinter), a C file (FilePrinter), chunks of a LifoAlloc (LifoPrinter) and a fixed
// caller buffer (FixedBufferPrinter), and escape printers that turn every character unsafe in a
// script string literal, a JSON string or WebAssembly text into an escape sequence.
//
// Printers never throw and never stop on out of memory: they set hadOutOfMemory, after which
// most writes are dropped, and callers test it (or the null result of Release). A printer is
// used by one thread at a time.
#ifndef JS_SRC_VM_PRINTER_H_
#define JS_SRC_VM_PRINTER_H_

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/StringCells.h"

struct JSContext;

namespace js {

class LifoAlloc;

class TextPrinter {
 public:
  virtual ~TextPrinter() = default;

  virtual void put(const char16_t* aChars, size_t aLength);  // 16-bit span
  virtual void put(const Latin1Char* aChars, size_t aLength);  // Latin-1 span
  virtual void put(const char* aChars, size_t aLength) = 0;
  virtual void putChar(char16_t aChar);
  virtual void putChar(Latin1Char aChar);
  virtual void putChar(char aChar);
  virtual void putString(JSContext* aCx, const JSString* aString);
  virtual bool canPutFromIndex() const { return false; }
  virtual void putFromIndex(size_t aIndex, size_t aLength);
  virtual size_t index() const { return 0; }
  virtual void flush() {}
  virtual void reportOutOfMemory() { mHadOOM = true; }
  virtual bool hadOutOfMemory() const { return mHadOOM; }

  void put(const char* aText);
  // Plain text (no '%') is put as it is; otherwise formatted through PrintfTarget.
  void printf(const char* aFormat, ...) __attribute__((format(printf, 2, 3)));
  void vprintf(const char* aFormat, va_list aArgs) __attribute__((format(printf, 2, 0)));

 protected:
  bool mHadOOM = false;
};

enum class ReportOOMToContext : bool { No, Yes };

// A growable, always NUL-terminated 8-bit buffer.
class StringPrinter : public TextPrinter {
 public:
  explicit StringPrinter(JSContext* aCx = nullptr,
                         ReportOOMToContext aReport = ReportOOMToContext::No,
                         arena_id_t aArena = MallocArena)
      : mCx(aCx), mReportToContext(aCx && aReport == ReportOOMToContext::Yes), mArena(aArena) {}
  ~StringPrinter() override { js_free(mBase); }

  // A first buffer of 64 bytes; false (out of memory reported) on failure.
  [[nodiscard]] bool Init();
  // Hands the buffer over (null, with out of memory reported, after a failure).
  char* Release();
  const char* Text() const { return mBase; }

  using TextPrinter::put;
  using TextPrinter::putChar;
  void put(const char* aChars, size_t aLength) override;
  void putString(JSContext* aCx, const JSString* aString) override;
  bool canPutFromIndex() const override { return true; }
  void putFromIndex(size_t aIndex, size_t aLength) override;
  size_t index() const override { return mOffset; }
  void reportOutOfMemory() override;

 private:
  bool Grow(size_t aNeeded);

  JSContext* mCx;
  bool mReportToContext;
  char* mBase = nullptr;
  size_t mCapacity = 0;
  size_t mOffset = 0;
  arena_id_t mArena;
};

class FilePrinter : public TextPrinter {
 public:
  FilePrinter() = default;
  ~FilePrinter() override { Finish(); }
  void Init(FILE* aFile) {
    mFile = aFile;
    mOwned = false;
  }
  [[nodiscard]] bool Open(const char* aPath);
  void Finish();

  using TextPrinter::put;
  void put(const char* aChars, size_t aLength) override;
  void flush() override;

 private:
  FILE* mFile = nullptr;
  bool mOwned = false;
};

// Text collected in chunks {next, size, bytes} of a LifoAlloc.
class LifoPrinter : public TextPrinter {
 public:
  explicit LifoPrinter(LifoAlloc& aAlloc) : mAlloc(aAlloc) {}
  void ExportInto(TextPrinter& aOut) const;
  void Clear();
  size_t ChunkCount() const;

  using TextPrinter::put;
  void put(const char* aChars, size_t aLength) override;

 private:
  struct Chunk {
    Chunk* next;
    size_t size;
    char* Text() { return reinterpret_cast<char*>(this + 1); }
  };
  LifoAlloc& mAlloc;
  Chunk* mHead = nullptr;
  Chunk* mTail = nullptr;
  size_t mAvailable = 0;
};

class FixedBufferPrinter : public TextPrinter {
 public:
  FixedBufferPrinter(char* aBuffer, size_t aSize) : mWrite(aBuffer), mLeft(aSize) {}
  using TextPrinter::put;
  void put(const char* aChars, size_t aLength) override;
  size_t Left() const { return mLeft; }

 private:
  char* mWrite;
  size_t mLeft;
};

enum class EscapePolicy : uint8_t { ScriptString, JSONString, WasmText };

// Escapes what the policy calls unsafe and writes the result into a StringPrinter.
class EscapePrinter : public TextPrinter {
 public:
  EscapePrinter(StringPrinter& aOut, EscapePolicy aPolicy, char aQuote = 0)
      : mOut(aOut), mPolicy(aPolicy), mQuote(aQuote) {}

  using TextPrinter::put;
  void put(const char* aChars, size_t aLength) override;
  void putChar(char16_t aChar) override;
  void putChar(Latin1Char aChar) override { putChar(char16_t(aChar)); }
  void putChar(char aChar) override { putChar(char16_t(static_cast<unsigned char>(aChar))); }
  bool canPutFromIndex() const override { return true; }
  void putFromIndex(size_t aIndex, size_t aLength) override { mOut.putFromIndex(aIndex, aLength); }
  size_t index() const override { return mOut.index(); }
  void flush() override { mOut.flush(); }
  void reportOutOfMemory() override { mOut.reportOutOfMemory(); }
  bool hadOutOfMemory() const override { return mOut.hadOutOfMemory(); }

  // Whether the policy writes aChar as it is.
  static bool IsSafe(EscapePolicy aPolicy, char16_t aChar, char aQuote);

 private:
  void Escape(char16_t aChar);

  StringPrinter& mOut;
  EscapePolicy mPolicy;
  char mQuote;
};

// The escape tables: pairs of (character, letter), NUL-terminated.
extern const char kJSEscapeTable[];
extern const char kJSONEscapeTable[];
extern const char kWasmEscapeTable[];

// The quoted forms of a string: a new NUL-terminated string owned by the caller, or null with
// out of memory reported on aCx.
char* QuoteString(JSContext* aCx, const JSString* aString, char aQuote);
void QuoteString(StringPrinter& aOut, const JSString* aString, char aQuote);
void QuoteChars(StringPrinter& aOut, const Latin1Char* aChars, size_t aLength, char aQuote);
void QuoteChars(StringPrinter& aOut, const char16_t* aChars, size_t aLength, char aQuote);
void JSONQuoteString(StringPrinter& aOut, const JSString* aString);

}  // namespace js

#endif  // JS_SRC_VM_PRINTER_H_

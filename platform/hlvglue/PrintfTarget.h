// printf-style formatting into any sink. A subclass says where the bytes go (append); print and
// vprint run the C99 conversions plus "%S" (a UTF-16 string, written as UTF-8) and count every
// byte produced, also the ones a size-limited sink drops. "%n" is refused: it would let a
// format text write to memory.
#ifndef HLVGLUE_PRINTFTARGET_H_
#define HLVGLUE_PRINTFTARGET_H_

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "platform/hlvglue/HlvglueExport.h"

namespace halvane {

class HLVGLUE_API PrintfTarget {
 public:
  // False when the format is malformed or the sink failed.
  bool print(const char* aFormat, ...) __attribute__((format(printf, 2, 3)));
  bool vprint(const char* aFormat, va_list aArgs) __attribute__((format(printf, 2, 0)));

  bool appendIntDec(int32_t aValue);
  bool appendIntDec(uint32_t aValue);
  bool appendIntDec(int64_t aValue);
  bool appendIntDec(uint64_t aValue);
  bool appendIntHex(uint32_t aValue);
  bool appendIntHex(uint64_t aValue);

  // Bytes produced so far, whether or not the sink kept them all.
  size_t emitted() const { return mEmitted; }

 protected:
  PrintfTarget() = default;
  virtual ~PrintfTarget() = default;

  // Receives the output piece by piece; false ends formatting with failure.
  virtual bool append(const char* aText, size_t aLength) = 0;

 private:
  struct Conversion;

  bool emit(const char* aText, size_t aLength);
  bool emitPadding(char aFill, size_t aCount);
  bool emitInteger(const Conversion& aConv, uint64_t aMagnitude, bool aNegative);
  bool emitPadded(const Conversion& aConv, const char* aText, size_t aLength);

  size_t mEmitted = 0;
};

// A sink over a caller's fixed buffer: keeps what fits, always zero-terminated.
class HLVGLUE_API FixedBufferPrintfTarget final : public PrintfTarget {
 public:
  FixedBufferPrintfTarget(char* aBuffer, size_t aCapacity);
  size_t stored() const { return mStored; }

 private:
  bool append(const char* aText, size_t aLength) override;

  char* mBuffer;
  size_t mCapacity;
  size_t mStored = 0;
};

}  // namespace halvane

extern "C" {
// Formatted output to aStream (standard error when null).
HLVGLUE_API void fprintf_stderr(FILE* aStream, const char* aFormat, ...)
    __attribute__((format(printf, 2, 3)));
// The same writer, to standard error.
HLVGLUE_API void printf_stderr(const char* aFormat, ...) __attribute__((format(printf, 1, 2)));
}

#endif  // HLVGLUE_PRINTFTARGET_H_

// Character streams over byte streams. bqConverterInputStream decodes a byte stream into 16-bit
// units (UTF-8, UTF-16LE or UTF-16BE; a leading byte-order mark selects its encoding and is not
// delivered). Malformed input is either fatal (the units decoded ahead of it are delivered, then
// every read fails with BQ_ERROR_ILLEGAL_INPUT) or decodes to U+FFFD per maximal bad run.
//
//   RefPtr<bqIUnicharInputStream> chars;
//   bqresult rv = halvane::NewUTF8ConverterInputStream(bytes, getter_AddRefs(chars));
//   ... chars->ReadSegments(writer, closure, UINT32_MAX, &read) until read == 0 ...
//
// A converter stream has a plain reference count: one thread at a time uses it.
#ifndef KELCOM_STREAMS_BQCONVERTERINPUTSTREAM_H_
#define KELCOM_STREAMS_BQCONVERTERINPUTSTREAM_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIInputStream;
class bqIUnicharInputStream;

// Malformed input in a stream whose errors are fatal.
inline constexpr bqresult BQ_ERROR_ILLEGAL_INPUT = BQ_ERROR_UDEC_ILLEGALINPUT;

// Called by bqIUnicharInputStream::ReadSegments for each run of units: consumes up to aCount
// units at aSegment (aToOffset units were handed over before in this call) and stores how many
// it took. A failure ends the ReadSegments call without reaching its caller. A writer that
// succeeds must take at least one unit.
using bqWriteUnicharSegmentFun = bqresult (*)(bqIUnicharInputStream* aInStream, void* aClosure,
                                              const char16_t* aSegment, uint32_t aToOffset,
                                              uint32_t aCount, uint32_t* aWriteCount);

// A source of 16-bit units. End of data is success with 0 units.
class bqIUnicharInputStream : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x3a5e2b71, 0x9c40, 0x4f18, {0x8d, 0x62, 0x0b, 0x7e, 0x41, 0xc9, 0x55, 0xa3}})

  virtual bqresult Read(char16_t* aBuf, uint32_t aCount, uint32_t* aReadCount) = 0;
  virtual bqresult ReadSegments(bqWriteUnicharSegmentFun aWriter, void* aClosure, uint32_t aCount,
                                uint32_t* aReadCount) = 0;
  // As Read, but replaces aString's content with the units read.
  virtual bqresult ReadString(uint32_t aCount, bqAString& aString, uint32_t* aReadCount) = 0;
  virtual bqresult Close() = 0;

 protected:
  ~bqIUnicharInputStream() = default;
};

// Line-wise reading: a line ends at CR, LF, CR LF or LF CR (a pair is one break); the break is
// not part of the line. *aMore is false once no further line follows.
class bqIUnicharLineInputStream : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x6f0c94d2, 0x27b5, 0x4c8e, {0xa1, 0x3f, 0x5d, 0x90, 0x2e, 0x77, 0xc4, 0x0b}})

  virtual bqresult ReadLine(bqAString& aLine, bool* aMore) = 0;

 protected:
  ~bqIUnicharLineInputStream() = default;
};

class bqIConverterInputStream : public bqIUnicharInputStream {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd1b8e6a4, 0x5f3c, 0x4a97, {0xbe, 0x20, 0x93, 0x4c, 0x6d, 0x18, 0xf2, 0x5e}})

  // Replacement characters for Init: any value but ERRORS_ARE_FATAL decodes malformed input
  // to U+FFFD.
  static constexpr char16_t DEFAULT_REPLACEMENT_CHARACTER = 0xFFFD;
  static constexpr char16_t ERRORS_ARE_FATAL = 0;

  // Starts decoding aStream as aCharset (an encoding label; null means "UTF-8"). A label that
  // names no supported encoding gives BQ_ERROR_UCONV_NOCONV. aBufferSize <= 0 means 8192.
  // May be called again, also after Close.
  virtual bqresult Init(bqIInputStream* aStream, const char* aCharset, int32_t aBufferSize,
                        char16_t aReplacementChar) = 0;

 protected:
  ~bqIConverterInputStream() = default;
};

namespace halvane {

inline constexpr char kConverterInputStreamContractID[] = "@halvane/intl/converter-input-stream;1";
inline constexpr bqCID kConverterInputStreamCID = {
    0x2c7e4f0a, 0x8b13, 0x4d5e, {0x96, 0x41, 0x7a, 0xd3, 0x0e, 0x5b, 0xc8, 0x12}};

// The component constructor: a stream that is not initialised yet (every read gives
// BQ_BASE_STREAM_CLOSED until Init succeeds).
bqresult CreateConverterInputStream(const bqIID& aIID, void** aResult);

// Wraps aStream as a character stream decoding "UTF-8" with an 8192-unit buffer; malformed
// input is fatal. *aResult is null on failure.
bqresult NewUTF8ConverterInputStream(bqIInputStream* aStream, bqIUnicharInputStream** aResult);

}  // namespace halvane

#endif  // KELCOM_STREAMS_BQCONVERTERINPUTSTREAM_H_

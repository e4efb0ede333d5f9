// Character output onto byte streams: bqIUnicharOutputStream takes 16-bit text, and
// bqIConverterOutputStream encodes it in an Encoding Standard encoding onto a byte stream.
// Streams have plain reference counts: one thread at a time uses one.
#ifndef INTL_UCONV_BQICONVERTEROUTPUTSTREAM_H_
#define INTL_UCONV_BQICONVERTEROUTPUTSTREAM_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIOutputStream;

class bqIUnicharOutputStream : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xb752305c, 0xf337, 0x4e99, {0xb9, 0xee, 0xbf, 0xe2, 0x6c, 0x55, 0x87, 0x29}})

  // *aSuccess is true when every byte reached the stream.
  virtual bqresult Write(uint32_t aCount, const char16_t* aUnits, bool* aSuccess) = 0;
  virtual bqresult WriteString(const bqAString& aText, bool* aSuccess) = 0;
  // Writes the bytes that end the text (ISO-2022-JP's return to ASCII).
  virtual bqresult Flush() = 0;
  virtual bqresult Close() = 0;

 protected:
  ~bqIUnicharOutputStream() = default;
};

class bqIConverterOutputStream : public bqIUnicharOutputStream {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x3a6eb62d, 0xd8f3, 0x4261, {0xb7, 0x68, 0x57, 0x41, 0xb6, 0x40, 0x99, 0xde}})

  // aCharset: an encoding label, null for UTF-8; UTF-16 and unknown labels give
  // BQ_ERROR_UCONV_NOCONV. Unmappable characters become numeric character references.
  virtual bqresult Init(bqIOutputStream* aStream, const char* aCharset) = 0;

 protected:
  ~bqIConverterOutputStream() = default;
};

#endif  // INTL_UCONV_BQICONVERTEROUTPUTSTREAM_H_

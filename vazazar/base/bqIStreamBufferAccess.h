// bqIStreamBufferAccess: direct access to a buffered stream's own buffer. GetBuffer lends a run
// of at least aLength bytes (readable on an input stream, writable on an output stream), aligned
// to aAlignMask + 1 bytes, or null when it cannot; PutBuffer gives it back with the bytes used.
#ifndef VAZAZAR_BASE_BQISTREAMBUFFERACCESS_H_
#define VAZAZAR_BASE_BQISTREAMBUFFERACCESS_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"

class bqIStreamBufferAccess : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x06300819, 0x4975, 0x4f5c, {0x9f, 0x27, 0x43, 0xce, 0x09, 0x14, 0x53, 0x59}})
  virtual char* GetBuffer(uint32_t aLength, uint32_t aAlignMask) = 0;
  virtual void PutBuffer(char* aBuffer, uint32_t aLength) = 0;
  // BQ_ERROR_UNEXPECTED while a buffer is lent out.
  virtual bqresult DisableBuffering() = 0;
  virtual bqresult EnableBuffering() = 0;
  // The stream beneath, after the buffer was emptied into it (output) or dropped (input).
  virtual bqresult GetUnbufferedStream(bqISupports** aStream) = 0;

 protected:
  ~bqIStreamBufferAccess() = default;
};

#endif  // VAZAZAR_BASE_BQISTREAMBUFFERACCESS_H_

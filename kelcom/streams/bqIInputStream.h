// bqIInputStream: a source of bytes. Read copies into the caller's buffer; ReadSegments lends
// the stream's own buffers to a writer function so that data need not be copied twice.
// End of data is success with 0 bytes; a non-blocking stream without data says
// BQ_BASE_STREAM_WOULD_BLOCK.
#ifndef KELCOM_STREAMS_BQIINPUTSTREAM_H_
#define KELCOM_STREAMS_BQIINPUTSTREAM_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"

class bqIInputStream;

// Called by ReadSegments for each run of bytes: consumes up to aCount bytes at aFromSegment,
// aToOffset being the bytes already handled in this call, and stores the number consumed. A
// failure or 0 consumed ends the ReadSegments call without the failure reaching its caller.
using bqWriteSegmentFun = bqresult (*)(bqIInputStream* aInStream, void* aClosure,
                                       const char* aFromSegment, uint32_t aToOffset,
                                       uint32_t aCount, uint32_t* aWriteCount);

class bqIInputStream : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x53cdbc97, 0xc2d7, 0x4e30, {0xb2, 0xc3, 0x45, 0xb2, 0xee, 0x79, 0xdb, 0x18}})

  virtual bqresult Close() = 0;
  // Bytes readable without blocking; BQ_BASE_STREAM_CLOSED once nothing more will come.
  virtual bqresult Available(uint64_t* aAvailable) = 0;
  // Success while more may be read, else the reason (BQ_BASE_STREAM_CLOSED at the end).
  virtual bqresult StreamStatus() = 0;
  virtual bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) = 0;
  // BQ_ERROR_NOT_IMPLEMENTED for streams without buffers of their own.
  virtual bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                                uint32_t* aReadCount) = 0;
  virtual bqresult IsNonBlocking(bool* aNonBlocking) = 0;

 protected:
  ~bqIInputStream() = default;
};

#endif  // KELCOM_STREAMS_BQIINPUTSTREAM_H_

// bqIOutputStream: a sink of bytes. Write copies from the caller's buffer; WriteSegments lends
// the stream's own buffers to a reader function that fills them; WriteFrom pulls from an input
// stream. A non-blocking stream without room says BQ_BASE_STREAM_WOULD_BLOCK.
#ifndef KELCOM_STREAMS_BQIOUTPUTSTREAM_H_
#define KELCOM_STREAMS_BQIOUTPUTSTREAM_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"

class bqIInputStream;
class bqIOutputStream;

// Called by WriteSegments for each free run: fills up to aCount bytes at aToSegment,
// aFromOffset being the bytes already handled in this call, and stores the number filled. A
// failure or 0 filled ends the WriteSegments call without the failure reaching its caller.
using bqReadSegmentFun = bqresult (*)(bqIOutputStream* aOutStream, void* aClosure, char* aToSegment,
                                      uint32_t aFromOffset, uint32_t aCount, uint32_t* aReadCount);

class bqIOutputStream : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x0d0acd2a, 0x61b4, 0x11d4, {0x98, 0x77, 0x00, 0xc0, 0x4f, 0xa0, 0xcf, 0x4a}})

  virtual bqresult Close() = 0;
  virtual bqresult Flush() = 0;
  virtual bqresult StreamStatus() = 0;
  virtual bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) = 0;
  virtual bqresult WriteFrom(bqIInputStream* aFromStream, uint32_t aCount, uint32_t* aWritten) = 0;
  // BQ_ERROR_NOT_IMPLEMENTED for streams without buffers of their own.
  virtual bqresult WriteSegments(bqReadSegmentFun aReader, void* aClosure, uint32_t aCount,
                                 uint32_t* aWritten) = 0;
  virtual bqresult IsNonBlocking(bool* aNonBlocking) = 0;

 protected:
  ~bqIOutputStream() = default;
};

#endif  // KELCOM_STREAMS_BQIOUTPUTSTREAM_H_

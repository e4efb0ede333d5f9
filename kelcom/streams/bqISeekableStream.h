// bqISeekableStream: a stream whose position can be moved; SetEOF ends the stream at the
// current position where the stream supports it.
#ifndef KELCOM_STREAMS_BQISEEKABLESTREAM_H_
#define KELCOM_STREAMS_BQISEEKABLESTREAM_H_

#include <stdint.h>

#include "kelcom/streams/bqITellableStream.h"

// Whence values of Seek.
constexpr int32_t BQ_SEEK_SET = 0;
constexpr int32_t BQ_SEEK_CUR = 1;
constexpr int32_t BQ_SEEK_END = 2;

class bqISeekableStream : public bqITellableStream {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x7a4ee5ea, 0x111e, 0x4d01, {0x91, 0x62, 0xe0, 0xb7, 0x4d, 0x10, 0x33, 0x87}})

  virtual bqresult Seek(int32_t aWhence, int64_t aOffset) = 0;
  virtual bqresult SetEOF() = 0;

 protected:
  ~bqISeekableStream() = default;
};

#endif  // KELCOM_STREAMS_BQISEEKABLESTREAM_H_

// The buffered-stream interfaces: a stream that answers them keeps its data in buffers of its
// own, so ReadSegments/WriteSegments work on it without a wrapper.
#ifndef KELCOM_STREAMS_BQIBUFFEREDSTREAMS_H_
#define KELCOM_STREAMS_BQIBUFFEREDSTREAMS_H_

#include <stdint.h>

#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/streams/bqIOutputStream.h"

class bqIBufferedInputStream : public bqIInputStream {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd2e57be7, 0xa486, 0x4593, {0x80, 0xc9, 0x80, 0xcb, 0x3a, 0x6f, 0x2d, 0x16}})
  virtual bqresult Init(bqIInputStream* aStream, uint32_t aBufferSize) = 0;
  virtual bqresult GetData(bqIInputStream** aStream) = 0;

 protected:
  ~bqIBufferedInputStream() = default;
};

class bqIBufferedOutputStream : public bqIOutputStream {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2a7c10e6, 0x8158, 0x4c62, {0x8d, 0x83, 0x99, 0xce, 0x21, 0x32, 0xab, 0x9f}})
  virtual bqresult Init(bqIOutputStream* aStream, uint32_t aBufferSize) = 0;
  virtual bqresult GetData(bqIOutputStream** aStream) = 0;

 protected:
  ~bqIBufferedOutputStream() = default;
};

#endif  // KELCOM_STREAMS_BQIBUFFEREDSTREAMS_H_

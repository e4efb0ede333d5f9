// bqIAsyncOutputStream: an output stream that tells a callback when it has room again or is
// closed; the same waiting rules as bqIAsyncInputStream.
#ifndef KELCOM_STREAMS_BQIASYNCOUTPUTSTREAM_H_
#define KELCOM_STREAMS_BQIASYNCOUTPUTSTREAM_H_

#include <stdint.h>

#include "kelcom/streams/bqIOutputStream.h"

class bqIEventTarget;
class bqIAsyncOutputStream;

class bqIOutputStreamCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x4798b433, 0xb097, 0x4edd, {0x9d, 0x50, 0x6a, 0x5f, 0xc1, 0x9c, 0xf8, 0xde}})
  virtual bqresult OnOutputStreamReady(bqIAsyncOutputStream* aStream) = 0;

 protected:
  ~bqIOutputStreamCallback() = default;
};

class bqIAsyncOutputStream : public bqIOutputStream {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x0ca72707, 0xd01a, 0x442d, {0xbd, 0x35, 0x81, 0xb5, 0xac, 0xab, 0xf7, 0x68}})

  static constexpr uint32_t WAIT_CLOSURE_ONLY = 1;

  // A success reason means BQ_BASE_STREAM_CLOSED.
  virtual bqresult CloseWithStatus(bqresult aStatus) = 0;
  virtual bqresult AsyncWait(bqIOutputStreamCallback* aCallback, uint32_t aFlags,
                             uint32_t aRequestedCount, bqIEventTarget* aEventTarget) = 0;

 protected:
  ~bqIAsyncOutputStream() = default;
};

#endif  // KELCOM_STREAMS_BQIASYNCOUTPUTSTREAM_H_

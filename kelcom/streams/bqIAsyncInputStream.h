// bqIAsyncInputStream: an input stream that tells a callback when it becomes readable or is
// closed. A new AsyncWait replaces the pending one and a null callback cancels it; the callback
// runs as a runnable on the given target, or at once on the thread that caused readiness when
// no target is given.
#ifndef KELCOM_STREAMS_BQIASYNCINPUTSTREAM_H_
#define KELCOM_STREAMS_BQIASYNCINPUTSTREAM_H_

#include <stdint.h>

#include "kelcom/streams/bqIInputStream.h"

class bqIEventTarget;
class bqIAsyncInputStream;

class bqIInputStreamCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd1f28e94, 0x3a6e, 0x4050, {0xa5, 0xf5, 0x2e, 0x81, 0xb1, 0xfc, 0x2a, 0x43}})
  virtual bqresult OnInputStreamReady(bqIAsyncInputStream* aStream) = 0;

 protected:
  ~bqIInputStreamCallback() = default;
};

class bqIAsyncInputStream : public bqIInputStream {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa5f255ab, 0x4801, 0x4161, {0x88, 0x16, 0x27, 0x7a, 0xc9, 0x2f, 0x6a, 0xd1}})

  // Wake only on closure, not on data.
  static constexpr uint32_t WAIT_CLOSURE_ONLY = 1;

  // A success reason means BQ_BASE_STREAM_CLOSED.
  virtual bqresult CloseWithStatus(bqresult aStatus) = 0;
  virtual bqresult AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags,
                             uint32_t aRequestedCount, bqIEventTarget* aEventTarget) = 0;

 protected:
  ~bqIAsyncInputStream() = default;
};

#endif  // KELCOM_STREAMS_BQIASYNCINPUTSTREAM_H_

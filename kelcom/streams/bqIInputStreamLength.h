// Length queries of input streams: bqIInputStreamLength answers the total length at once (or
// BQ_BASE_STREAM_WOULD_BLOCK), bqIAsyncInputStreamLength answers later through a callback. A
// length of -1 means unknown.
#ifndef KELCOM_STREAMS_BQIINPUTSTREAMLENGTH_H_
#define KELCOM_STREAMS_BQIINPUTSTREAMLENGTH_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"

class bqIEventTarget;
class bqIAsyncInputStreamLength;

class bqIInputStreamLength : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x452d059f, 0x9a9c, 0x4434, {0x88, 0x39, 0xe1, 0x0d, 0x14, 0x05, 0x64, 0x7c}})
  virtual bqresult Length(int64_t* aLength) = 0;

 protected:
  ~bqIInputStreamLength() = default;
};

class bqIInputStreamLengthCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x9c0c13b9, 0x1b33, 0x445d, {0x8a, 0xdb, 0xa8, 0xa7, 0x86, 0x6a, 0x6c, 0x06}})
  virtual bqresult OnInputStreamLengthReady(bqIAsyncInputStreamLength* aStream,
                                            int64_t aLength) = 0;

 protected:
  ~bqIInputStreamLengthCallback() = default;
};

class bqIAsyncInputStreamLength : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xb63f9ecf, 0x4668, 0x44a3, {0x93, 0xbd, 0x72, 0xdb, 0xc6, 0x5a, 0x61, 0x25}})
  // A null callback cancels the pending wait.
  virtual bqresult AsyncLengthWait(bqIInputStreamLengthCallback* aCallback,
                                   bqIEventTarget* aEventTarget) = 0;

 protected:
  ~bqIAsyncInputStreamLength() = default;
};

#endif  // KELCOM_STREAMS_BQIINPUTSTREAMLENGTH_H_

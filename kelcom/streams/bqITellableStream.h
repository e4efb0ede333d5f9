// bqITellableStream: a stream that can report its current byte position.
#ifndef KELCOM_STREAMS_BQITELLABLESTREAM_H_
#define KELCOM_STREAMS_BQITELLABLESTREAM_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"

class bqITellableStream : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x23217d13, 0xd22f, 0x4d99, {0x88, 0x22, 0xe4, 0xef, 0x31, 0x75, 0x44, 0x9a}})
  virtual bqresult Tell(int64_t* aResult) = 0;

 protected:
  ~bqITellableStream() = default;
};

#endif  // KELCOM_STREAMS_BQITELLABLESTREAM_H_

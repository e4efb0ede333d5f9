// bqICloneableInputStream: an input stream that can hand out an independent copy reading the
// same bytes from the same position.
#ifndef KELCOM_STREAMS_BQICLONEABLEINPUTSTREAM_H_
#define KELCOM_STREAMS_BQICLONEABLEINPUTSTREAM_H_

#include "kelcom/streams/bqIInputStream.h"

class bqICloneableInputStream : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd4b8029b, 0x6d0e, 0x4039, {0x88, 0x73, 0xaf, 0x83, 0xbd, 0x34, 0x97, 0x68}})
  virtual bqresult GetCloneable(bool* aCloneable) = 0;
  virtual bqresult Clone(bqIInputStream** aClone) = 0;

 protected:
  ~bqICloneableInputStream() = default;
};

#endif  // KELCOM_STREAMS_BQICLONEABLEINPUTSTREAM_H_

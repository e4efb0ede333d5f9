// bqISafeOutputStream: an output stream whose bytes reach their destination only when the writer
// says the output is complete. Finish commits (and closes) when every write succeeded; otherwise
// it leaves the destination as it was and returns the first failure. Close without Finish
// discards what was written.
#ifndef KELCOM_STREAMS_BQISAFEOUTPUTSTREAM_H_
#define KELCOM_STREAMS_BQISAFEOUTPUTSTREAM_H_

#include "kelcom/containers/bqISupports.h"

class bqISafeOutputStream : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xce322b98, 0x3d77, 0x4722, {0xbc, 0xdb, 0x65, 0x72, 0x3b, 0xae, 0x1b, 0x7a}})
  virtual bqresult Finish() = 0;

 protected:
  ~bqISafeOutputStream() = default;
};

#endif  // KELCOM_STREAMS_BQISAFEOUTPUTSTREAM_H_

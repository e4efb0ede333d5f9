// bqINamed: a name an object gives itself for logs and profiler labels. Runnables answer it so
// that event logging can say which task ran; nothing else depends on the name.
#ifndef KELCOM_THREADS_BQINAMED_H_
#define KELCOM_THREADS_BQINAMED_H_

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqINamed : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x0c5fe7de, 0x7e83, 0x4d0d, {0xa8, 0xa6, 0x4a, 0x65, 0x18, 0xb9, 0xa7, 0xb3}})
  virtual bqresult GetName(bqACString& aName) = 0;
};

#endif  // KELCOM_THREADS_BQINAMED_H_

// bqIInputStreamPriority: the queue priority an input stream gives to its readiness
// notifications (the bqIRunnablePriority numbers).
#ifndef KELCOM_STREAMS_BQIINPUTSTREAMPRIORITY_H_
#define KELCOM_STREAMS_BQIINPUTSTREAMPRIORITY_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"

class bqIInputStreamPriority : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd0abfba7, 0xc7c7, 0x470a, {0x8e, 0xa8, 0xef, 0xd9, 0x0f, 0x31, 0x7f, 0x7f}})
  virtual bqresult GetPriority(uint32_t* aPriority) = 0;
  virtual bqresult SetPriority(uint32_t aPriority) = 0;

 protected:
  ~bqIInputStreamPriority() = default;
};

#endif  // KELCOM_STREAMS_BQIINPUTSTREAMPRIORITY_H_

// bqIStreamListener: the receiving end of asynchronously delivered data. Between its start and
// its stop it gets OnDataAvailable for each run of data, on the thread that started the request;
// it must read exactly aCount bytes of aInputStream before returning. A failure it returns
// cancels the request with that status.
#ifndef VAZAZAR_BASE_BQISTREAMLISTENER_H_
#define VAZAZAR_BASE_BQISTREAMLISTENER_H_

#include <stdint.h>

#include "kelcom/streams/bqIInputStream.h"
#include "vazazar/base/bqIRequest.h"

class bqIStreamListener : public bqIRequestObserver {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xff942215, 0xec87, 0x4b72, {0xa4, 0x90, 0x7b, 0x92, 0xb6, 0x89, 0x43, 0xe3}})
  // aOffset is the position of the run within the whole request's data.
  virtual bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aInputStream,
                                   uint64_t aOffset, uint32_t aCount) = 0;

 protected:
  ~bqIStreamListener() = default;
};

#endif  // VAZAZAR_BASE_BQISTREAMLISTENER_H_

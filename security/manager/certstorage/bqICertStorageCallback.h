// bqICertStorageCallback: receives the answer of an asynchronous certificate-storage query on
// the thread that asked: the result code and, on success, the answer as a variant.
#ifndef SECURITY_MANAGER_CERTSTORAGE_BQICERTSTORAGECALLBACK_H_
#define SECURITY_MANAGER_CERTSTORAGE_BQICERTSTORAGECALLBACK_H_

#include "kelcom/containers/bqISupports.h"
#include "kelcom/reflect/bqIVariant.h"

class bqICertStorageCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x3f0a2c61, 0x8b4e, 0x4d27, {0x9a, 0x15, 0x6c, 0x2e, 0x7d, 0x40, 0xb1, 0x93}})
  virtual bqresult Done(bqresult aResult, bqIVariant* aValue) = 0;

 protected:
  ~bqICertStorageCallback() = default;
};

#endif  // SECURITY_MANAGER_CERTSTORAGE_BQICERTSTORAGECALLBACK_H_

// A pending operation that can be called off: a DNS lookup, or the part of a load that stands
// for it before a request exists.
#ifndef VAZAZAR_BASE_BQICANCELABLE_H_
#define VAZAZAR_BASE_BQICANCELABLE_H_

#include "kelcom/containers/bqISupports.h"

class bqICancelable : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x1041447e, 0xc8de, 0x4715, {0x93, 0xc5, 0x70, 0x48, 0x3b, 0x3d, 0x21, 0x90}})
  // aReason must be a failure code.
  virtual bqresult Cancel(bqresult aReason) = 0;

 protected:
  ~bqICancelable() = default;
};

#endif  // VAZAZAR_BASE_BQICANCELABLE_H_

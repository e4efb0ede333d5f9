// A handle whose one operation undoes what created it; dropping the last reference does the same.
#ifndef TOOLKIT_ADDONS_BQIJSRAIIHELPER_H_
#define TOOLKIT_ADDONS_BQIJSRAIIHELPER_H_

#include "kelcom/containers/bqISupports.h"

class bqIJSRAIIHelper : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x3c855a9e, 0xfadd, 0x4969, {0x87, 0x12, 0x43, 0xf0, 0xe8, 0x97, 0xcf, 0xb3}})
  virtual bqresult Destruct() = 0;

 protected:
  ~bqIJSRAIIHelper() = default;
};

#endif  // TOOLKIT_ADDONS_BQIJSRAIIHELPER_H_

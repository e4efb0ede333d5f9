// bqIProperties: a table of named component values, read back as any interface the value
// answers. The directory service is one (key -> bqIFile); property tables are others.
#ifndef KELCOM_IO_BQIPROPERTIES_H_
#define KELCOM_IO_BQIPROPERTIES_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"

class bqIProperties : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd8d5281f, 0x1943, 0x4e69, {0x9e, 0xbd, 0x40, 0xd2, 0x3b, 0xdf, 0x61, 0x58}})
  virtual bqresult Get(const char* aKey, const bqIID& aIID, void** aResult) = 0;
  virtual bqresult Set(const char* aKey, bqISupports* aValue) = 0;
  virtual bqresult Has(const char* aKey, bool* aResult) = 0;
  virtual bqresult Undefine(const char* aKey) = 0;
  virtual bqresult GetKeys(uint32_t* aCount, char*** aKeys) = 0;
};

#endif  // KELCOM_IO_BQIPROPERTIES_H_

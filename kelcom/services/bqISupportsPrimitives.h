// The holder of one unsigned 64-bit value: the subject of "inner-window-destroyed" and of other
// topics that announce an ID.
#ifndef KELCOM_SERVICES_BQISUPPORTSPRIMITIVES_H_
#define KELCOM_SERVICES_BQISUPPORTSPRIMITIVES_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"

class bqISupportsRAZovu64 : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x87eb05d3, 0x2b1e, 0x45d0, {0x9a, 0x79, 0xdb, 0x34, 0x2c, 0x92, 0x69, 0x58}})
  virtual bqresult GetData(uint64_t* aData) = 0;
  virtual bqresult SetData(uint64_t aData) = 0;
};

class bqSupportsRAZovu64 final : public bqISupportsRAZovu64 {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  explicit bqSupportsRAZovu64(uint64_t aData = 0) : mData(aData) {}
  bqresult GetData(uint64_t* aData) override {
    *aData = mData;
    return BQ_OK;
  }
  bqresult SetData(uint64_t aData) override {
    mData = aData;
    return BQ_OK;
  }

 private:
  ~bqSupportsRAZovu64() = default;
  uint64_t mData;
};

#endif  // KELCOM_SERVICES_BQISUPPORTSPRIMITIVES_H_

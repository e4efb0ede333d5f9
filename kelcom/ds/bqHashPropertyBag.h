// bqHashPropertyBag ("@halvane/hash-property-bag;1"): a writable bag of named properties. Only
// 32-bit integer properties exist so far, which is all its users store; the variant-valued
// members of the full bag interfaces come with their first user. Not thread-safe.
#ifndef KELCOM_DS_BQHASHPROPERTYBAG_H_
#define KELCOM_DS_BQHASHPROPERTYBAG_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"

class bqIPropertyBag2 : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x625cfd1e, 0xda1e, 0x4417, {0x9e, 0xe9, 0xdb, 0xc8, 0xe0, 0xb3, 0xfd, 0x79}})
  // BQ_ERROR_NOT_AVAILABLE for a name the bag does not hold.
  virtual bqresult GetPropertyAsInt32(const bqAString& aName, int32_t* aValue) = 0;
  virtual bqresult HasKey(const bqAString& aName, bool* aResult) = 0;
};

class bqIWritablePropertyBag2 : public bqIPropertyBag2 {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x9cfd1587, 0x360e, 0x4957, {0xa5, 0x8f, 0x4c, 0x2b, 0x1c, 0x5e, 0x8d, 0x53}})
  virtual bqresult SetPropertyAsInt32(const bqAString& aName, int32_t aValue) = 0;
};

class bqHashPropertyBag final : public bqIWritablePropertyBag2 {
  BQ_DECL_ISUPPORTS
 public:
  bqHashPropertyBag() = default;
  bqresult GetPropertyAsInt32(const bqAString& aName, int32_t* aValue) override;
  bqresult HasKey(const bqAString& aName, bool* aResult) override;
  bqresult SetPropertyAsInt32(const bqAString& aName, int32_t aValue) override;

 private:
  ~bqHashPropertyBag() = default;
  struct Property {
    std::u16string mName;
    int32_t mValue;
  };
  Property* Find(const bqAString& aName);
  std::vector<Property> mProperties;
};

#endif  // KELCOM_DS_BQHASHPROPERTYBAG_H_

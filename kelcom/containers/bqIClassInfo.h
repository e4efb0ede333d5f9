// bqIClassInfo: what a class says about itself to script and to serialisation (its interface
// list, flags and class ID). Most classes answer it with a StaticClassInfo.
#ifndef KELCOM_CONTAINERS_BQICLASSINFO_H_
#define KELCOM_CONTAINERS_BQICLASSINFO_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

class bqIClassInfo : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa60569d7, 0xd401, 0x4677, {0xba, 0x63, 0x2a, 0xa5, 0x97, 0x1a, 0xf2, 0x5d}})

  static constexpr uint32_t SINGLETON = 1 << 0;
  static constexpr uint32_t THREADSAFE = 1 << 1;
  static constexpr uint32_t SINGLETON_CLASSINFO = 1 << 5;

  virtual bqresult GetInterfaces(bqTArray<bqIID>& aArray) = 0;
  virtual bqresult GetScriptableHelper(bqISupports** aHelper) = 0;
  virtual bqresult GetContractID(bqACString& aContractID) = 0;
  virtual bqresult GetClassDescription(bqACString& aDescription) = 0;
  // *aClassID is a new heap copy (freed with free()) or null.
  virtual bqresult GetClassID(bqCID** aClassID) = 0;
  virtual bqresult GetFlags(uint32_t* aFlags) = 0;
  virtual bqresult GetClassIDNoAlloc(bqCID* aClassID) = 0;

 protected:
  ~bqIClassInfo() = default;
};

#endif  // KELCOM_CONTAINERS_BQICLASSINFO_H_

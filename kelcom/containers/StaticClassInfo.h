// StaticClassInfo: the bqIClassInfo answer of classes that describe themselves in a static
// record. One object per class, made on the first request and never freed; it is not reference
// counted (AddRef answers 2, Release 1), so any thread may hand it out.
//
//   static bqresult GetFooInterfaces(bqTArray<bqIID>& aArray) { ... }
//   static const StaticClassInfoData kFooClassInfo = {GetFooInterfaces, nullptr,
//                                                     bqIClassInfo::THREADSAFE, kFooCID};
//   ... in QueryInterface: if (aIID.Equals(bqIClassInfo::kIID))
//         return QueryStaticClassInfo<kFooClassInfo>(aResult);
#ifndef KELCOM_CONTAINERS_STATICCLASSINFO_H_
#define KELCOM_CONTAINERS_STATICCLASSINFO_H_

#include <initializer_list>

#include "kelcom/containers/bqIClassInfo.h"

struct StaticClassInfoData {
  bqresult (*mGetInterfaces)(bqTArray<bqIID>& aArray);
  bqresult (*mGetScriptableHelper)(bqISupports** aHelper);  // or null
  uint32_t mFlags;
  bqCID mClassID;
  // Classes without a class ID of their own: both class ID queries answer
  // BQ_ERROR_NOT_AVAILABLE.
  bool mNoClassID = false;
};

class StaticClassInfo final : public bqIClassInfo {
 public:
  explicit constexpr StaticClassInfo(const StaticClassInfoData& aData) : mData(aData) {}

  // Fills aArray with the listed interfaces; a helper for the records' interface operations.
  static bqresult FillInterfaces(bqTArray<bqIID>& aArray, std::initializer_list<bqIID> aIIDs);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }

  bqresult GetInterfaces(bqTArray<bqIID>& aArray) override;
  bqresult GetScriptableHelper(bqISupports** aHelper) override;
  bqresult GetContractID(bqACString& aContractID) override;
  bqresult GetClassDescription(bqACString& aDescription) override;
  bqresult GetClassID(bqCID** aClassID) override;
  bqresult GetFlags(uint32_t* aFlags) override;
  bqresult GetClassIDNoAlloc(bqCID* aClassID) override;

 private:
  const StaticClassInfoData& mData;
};

// The class-information object of Data, made on the first request, in *aResult; BQ_OK.
template <const StaticClassInfoData& Data>
bqresult QueryStaticClassInfo(void** aResult) {
  static StaticClassInfo sInfo(Data);
  *aResult = static_cast<bqIClassInfo*>(&sInfo);
  return BQ_OK;
}

#endif  // KELCOM_CONTAINERS_STATICCLASSINFO_H_

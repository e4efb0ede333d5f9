/*
 * Answers class-information queries from the static record behind mData. Interfaces and the
 * scriptable helper come from the record's functions, while flags and class ID are read straight
 * from its fields. The object itself holds no changing state.
 */
#include "kelcom/containers/StaticClassInfo.h"

#include "kelcom/containers/bqISupportsImpl.h"

bqresult StaticClassInfo::FillInterfaces(bqTArray<bqIID>& aArray,
                                         std::initializer_list<bqIID> aIIDs) {
  aArray.Clear();
  for (const bqIID& iid : aIIDs) {
    aArray.AppendElement(iid);
  }
  return BQ_OK;
}

bqresult StaticClassInfo::QueryInterface(const bqIID& aIID, void** aResult) {
  // The pointer is handed out without AddRef, because this object is not counted.
  if (aIID.Equals(bqIClassInfo::kIID) || aIID.Equals(bqISupports::kIID)) {
    *aResult = static_cast<bqIClassInfo*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

bqresult StaticClassInfo::GetInterfaces(bqTArray<bqIID>& aArray) {
  // Called without a null test, so a record must supply this function; only the scriptable helper
  // is optional.
  return mData.mGetInterfaces(aArray);
}

bqresult StaticClassInfo::GetScriptableHelper(bqISupports** aHelper) {
  if (!mData.mGetScriptableHelper) {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  return mData.mGetScriptableHelper(aHelper);
}

bqresult StaticClassInfo::GetContractID(bqACString& aContractID) {
  aContractID.SetVoid(true);
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult StaticClassInfo::GetClassDescription(bqACString& aDescription) {
  aDescription.SetVoid(true);
  return BQ_ERROR_NOT_IMPLEMENTED;
}

// Never yields an ID, not even when the record has one: callers get it from GetClassIDNoAlloc,
// which writes into their own storage.
bqresult StaticClassInfo::GetClassID(bqCID** aClassID) {
  *aClassID = nullptr;
  return mData.mNoClassID ? BQ_ERROR_NOT_AVAILABLE : BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult StaticClassInfo::GetFlags(uint32_t* aFlags) {
  *aFlags = mData.mFlags;
  return BQ_OK;
}

bqresult StaticClassInfo::GetClassIDNoAlloc(bqCID* aClassID) {
  if (mData.mNoClassID) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  *aClassID = mData.mClassID;
  return BQ_OK;
}

/*
 * Gives the rest of the engine its routes to the one process-wide component manager: interface
 * pointers with or without a reference, flat functions that forward a request, and assignment
 * objects that run it when asked for an interface. Each route through the manager reads the global
 * pointer at the moment of the call and caches nothing. Creation from a given factory is the
 * exception, as it does not consult the manager. The assignment objects end in Finish, which
 * settles the output pointer and the optional error code.
 */
#include "kelcom/components/bqComponentUtils.h"

#include "kelcom/components/bqComponentManager.h"

namespace {

// Face is one of the manager's base interfaces. Assigning the manager to *aResult converts the
// pointer to that base, so one body serves all three getters.
template <class Face>
bqresult GetFace(Face** aResult) {
  bqComponentManager* manager = bqComponentManager::gComponentManager;
  if (!manager) {
    *aResult = nullptr;
    return BQ_ERROR_NOT_INITIALIZED;
  }
  *aResult = manager;
  // The caller gets its own reference and must release it, unlike with the Raw accessors below.
  manager->AddRef();
  return BQ_OK;
}

// The common tail of every assignment object.
bqresult Finish(bqresult aResult, void** aOut, bqresult* aErrorPtr) {
  // Nulled whatever the callee left there, because As adopts any non-null pointer as an owned
  // reference.
  if (BQ_FAILED(aResult)) {
    *aOut = nullptr;
  }
  // Written on success too, so an older failure code in the caller's variable is overwritten.
  if (aErrorPtr) {
    *aErrorPtr = aResult;
  }
  return aResult;
}

// Clears the output and yields the code in one expression, so it fits the conditional in each Call
// function.
bqresult NotInitialized(void** aResult) {
  *aResult = nullptr;
  return BQ_ERROR_NOT_INITIALIZED;
}

}  // namespace

bqresult BQ_GetComponentManager(bqIComponentManager** aResult) { return GetFace(aResult); }
bqresult BQ_GetServiceManager(bqIServiceManager** aResult) { return GetFace(aResult); }
bqresult BQ_GetComponentRegistrar(bqIComponentRegistrar** aResult) { return GetFace(aResult); }

bqresult CallGetService(const bqCID& aClass, const bqIID& aIID, void** aResult) {
  // Read once into a local, so the pointer tested is also the pointer called.
  bqComponentManager* manager = bqComponentManager::gComponentManager;
  return manager ? manager->GetService(aClass, aIID, aResult) : NotInitialized(aResult);
}

bqresult CallGetServiceByContractID(const char* aContractID, const bqIID& aIID, void** aResult) {
  bqComponentManager* manager = bqComponentManager::gComponentManager;
  return manager ? manager->GetServiceByContractID(aContractID, aIID, aResult)
                 : NotInitialized(aResult);
}

bqresult CallCreateInstance(const bqCID& aClass, const bqIID& aIID, void** aResult) {
  bqComponentManager* manager = bqComponentManager::gComponentManager;
  return manager ? manager->CreateInstance(aClass, aIID, aResult) : NotInitialized(aResult);
}

bqresult CallCreateInstanceByContractID(const char* aContractID, const bqIID& aIID,
                                        void** aResult) {
  bqComponentManager* manager = bqComponentManager::gComponentManager;
  return manager ? manager->CreateInstanceByContractID(aContractID, aIID, aResult)
                 : NotInitialized(aResult);
}

bqresult CallGetServiceByModuleID(uint16_t aModuleID, const bqIID& aIID, void** aResult) {
  bqComponentManager* manager = bqComponentManager::gComponentManager;
  return manager ? manager->GetServiceByModuleID(aModuleID, aIID, aResult)
                 : NotInitialized(aResult);
}

namespace halvane::components {

bqComponentManager* ComponentManagerRaw() { return bqComponentManager::gComponentManager; }

bqIServiceManager* ServiceManagerRaw() {
  bqComponentManager* manager = bqComponentManager::gComponentManager;
  // The manager has several base classes, so this cast may adjust the address; the pointer must
  // not be reinterpreted instead.
  return manager ? static_cast<bqIServiceManager*>(manager) : nullptr;
}

}  // namespace halvane::components

BQ_IMPL_ISUPPORTS(GenericFactory, bqIFactory)

bqresult GenericFactory::CreateInstance(const bqIID& aIID, void** aResult) {
  // The constructor's result code and output pass through unchanged.
  return mConstructor(aIID, aResult);
}

bqresult CreateInstanceByCIDHelper::operator()(const bqIID& aIID, void** aResult) const {
  return Finish(CallCreateInstance(mCID, aIID, aResult), aResult, mErrorPtr);
}

bqresult CreateInstanceByContractIDHelper::operator()(const bqIID& aIID, void** aResult) const {
  return Finish(CallCreateInstanceByContractID(mContractID, aIID, aResult), aResult, mErrorPtr);
}

bqresult CreateInstanceFromFactoryHelper::operator()(const bqIID& aIID, void** aResult) const {
  // A null factory becomes an error code here, which Finish then reports with a null result.
  const bqresult rv = mFactory ? mFactory->CreateInstance(aIID, aResult) : BQ_ERROR_ILLEGAL_VALUE;
  return Finish(rv, aResult, mErrorPtr);
}

bqresult GetClassObjectByContractIDHelper::operator()(const bqIID& aIID, void** aResult) const {
  bqComponentManager* manager = bqComponentManager::gComponentManager;
  // Calls the manager directly; without one, aResult is untouched until Finish nulls it.
  const bqresult rv = manager ? manager->GetClassObjectByContractID(mContractID, aIID, aResult)
                              : BQ_ERROR_NOT_INITIALIZED;
  return Finish(rv, aResult, mErrorPtr);
}

bqresult GetServiceByCIDHelper::operator()(const bqIID& aIID, void** aResult) const {
  // With no error pointer, a caller going through As sees a failure only as a null result.
  return Finish(CallGetService(mCID, aIID, aResult), aResult, nullptr);
}

bqresult GetServiceByCIDHelperWithError::operator()(const bqIID& aIID, void** aResult) const {
  return Finish(CallGetService(mCID, aIID, aResult), aResult, mErrorPtr);
}

bqresult GetServiceByContractIDHelper::operator()(const bqIID& aIID, void** aResult) const {
  return Finish(CallGetServiceByContractID(mContractID, aIID, aResult), aResult, nullptr);
}

bqresult GetServiceByContractIDHelperWithError::operator()(const bqIID& aIID,
                                                           void** aResult) const {
  return Finish(CallGetServiceByContractID(mContractID, aIID, aResult), aResult, mErrorPtr);
}

bqresult GetServiceByModuleIDHelper::operator()(const bqIID& aIID, void** aResult) const {
  return Finish(CallGetServiceByModuleID(mModuleID, aIID, aResult), aResult, mErrorPtr);
}

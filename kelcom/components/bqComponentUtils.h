// How the engine reaches the component manager: process-wide accessors, flat creation and
// service functions, assignment helpers that fill an owning pointer, and GenericFactory for
// registering a plain constructor function at run time.
//
//   bqCOMPtr<bqIObserverService> obs =
//   do_GetService(BQ_OBSERVERSERVICE_CONTRACTID).As<bqIObserverService>(); bqresult rv;
//   bqCOMPtr<bqIFoo> foo = do_CreateInstance("@halvane/foo;1", &rv).As<bqIFoo>();
//
// Every form answers BQ_ERROR_NOT_INITIALIZED (and leaves a null result) before the manager
// exists and after it is gone.
#ifndef KELCOM_COMPONENTS_BQCOMPONENTUTILS_H_
#define KELCOM_COMPONENTS_BQCOMPONENTUTILS_H_

#include <stdint.h>

#include "kelcom/components/bqIComponentManager.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"

// A declaration is enough, since only pointers to the manager appear here; code that calls its
// methods needs bqComponentManager.h.
class bqComponentManager;

// On success these three hand over a reference that the caller must release.
bqresult BQ_GetComponentManager(bqIComponentManager** aResult);
bqresult BQ_GetServiceManager(bqIServiceManager** aResult);
bqresult BQ_GetComponentRegistrar(bqIComponentRegistrar** aResult);

// The untyped functions write through aResult even when there is no manager, so it must point to
// valid storage. The object placed there has to be read as the interface named by aIID.
bqresult CallGetService(const bqCID& aClass, const bqIID& aIID, void** aResult);
bqresult CallGetServiceByContractID(const char* aContractID, const bqIID& aIID, void** aResult);
bqresult CallCreateInstance(const bqCID& aClass, const bqIID& aIID, void** aResult);
bqresult CallCreateInstanceByContractID(const char* aContractID, const bqIID& aIID, void** aResult);
bqresult CallGetServiceByModuleID(uint16_t aModuleID, const bqIID& aIID, void** aResult);

// Typed form of the contract-ID lookup: the interface ID comes from T, so the interface requested
// and the pointer type cannot drift apart.
template <class T>
bqresult CallGetService(const char* aContractID, T** aResult) {
  return CallGetServiceByContractID(aContractID, BQ_GET_IID(T), reinterpret_cast<void**>(aResult));
}
// Same typing as above, but each successful call goes through creation rather than the shared
// service.
template <class T>
bqresult CallCreateInstance(const char* aContractID, T** aResult) {
  return CallCreateInstanceByContractID(aContractID, BQ_GET_IID(T),
                                        reinterpret_cast<void**>(aResult));
}

namespace halvane::components {
// The process's manager and its service-manager face, without a reference (null when none).
bqComponentManager* ComponentManagerRaw();
// The caller must not release these pointers, and must not keep them past the manager's lifetime.
bqIServiceManager* ServiceManagerRaw();
}  // namespace halvane::components

// A factory over one constructor function.
class GenericFactory final : public bqIFactory {
  // The reference count is thread-safe, so references to one factory may be taken and dropped on
  // different threads.
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  using ConstructorProcPtr = bqresult (*)(const bqIID& aIID, void** aResult);
  explicit GenericFactory(ConstructorProcPtr aConstructor) : mConstructor(aConstructor) {}
  bqresult CreateInstance(const bqIID& aIID, void** aResult) override;

 private:
  // Private, so a factory lives on the heap and ends through Release, not through delete or by
  // leaving a scope.
  ~GenericFactory() = default;
  // Fixed at construction, so calls on several threads read it without a lock.
  const ConstructorProcPtr mConstructor;
};

// The assignment objects: each performs one operation for the interface of the pointer it is
// turned into, sets the result to null on failure and, when it holds an error pointer, stores
// the result code there.
class ComponentAssignmentHelper {
 public:
  // Performs the operation again on each call. It can be const and still report an error, because
  // the code is written through a stored pointer.
  virtual bqresult operator()(const bqIID& aIID, void** aResult) const = 0;

  // Building a helper does no work; the request is made here. Calling As twice on one kept
  // do_CreateInstance helper therefore asks for two instances, and an error variable is filled
  // only once As has run.
  template <class T>
  RefPtr<T> As() const {
    // Starts as null so that there is a defined value to adopt whatever the operation does.
    void* result = nullptr;
    // A failed query leaves the result null, which the caller gets.
    (void)(*this)(BQ_GET_IID(T), &result);
    // The operation already returned a counted reference, so it is adopted without another AddRef;
    // adding one would leak the object. The cast from void* relies on the pointer having been
    // produced for T's own interface ID.
    return RefPtr<T>::dont_AddRef(static_cast<T*>(result));
  }

 protected:
  // Protected and not virtual: helpers are used by value and cannot be deleted through this base.
  ~ComponentAssignmentHelper() = default;
};

class CreateInstanceByCIDHelper final : public ComponentAssignmentHelper {
 public:
  CreateInstanceByCIDHelper(const bqCID& aCID, bqresult* aErrorPtr)
      : mCID(aCID), mErrorPtr(aErrorPtr) {}
  bqresult operator()(const bqIID& aIID, void** aResult) const override;

 private:
  // A reference, not a copy: the class ID must outlive the helper. Using the helper within the
  // expression that makes it satisfies this even for a temporary ID.
  const bqCID& mCID;
  bqresult* mErrorPtr;
};

class CreateInstanceByContractIDHelper final : public ComponentAssignmentHelper {
 public:
  CreateInstanceByContractIDHelper(const char* aContractID, bqresult* aErrorPtr)
      : mContractID(aContractID), mErrorPtr(aErrorPtr) {}
  bqresult operator()(const bqIID& aIID, void** aResult) const override;

 private:
  // The characters are not copied, so a string built on the fly must stay alive until As has run.
  const char* mContractID;
  bqresult* mErrorPtr;
};

class CreateInstanceFromFactoryHelper final : public ComponentAssignmentHelper {
 public:
  CreateInstanceFromFactoryHelper(bqIFactory* aFactory, bqresult* aErrorPtr)
      : mFactory(aFactory), mErrorPtr(aErrorPtr) {}
  bqresult operator()(const bqIID& aIID, void** aResult) const override;

 private:
  // Held without a reference; the caller keeps the factory alive until the operation is done. Null
  // is allowed and gives BQ_ERROR_ILLEGAL_VALUE.
  bqIFactory* mFactory;
  bqresult* mErrorPtr;
};

// Obtains the class object, normally the factory itself, instead of an instance made by it.
class GetClassObjectByContractIDHelper final : public ComponentAssignmentHelper {
 public:
  GetClassObjectByContractIDHelper(const char* aContractID, bqresult* aErrorPtr)
      : mContractID(aContractID), mErrorPtr(aErrorPtr) {}
  bqresult operator()(const bqIID& aIID, void** aResult) const override;

 private:
  const char* mContractID;
  bqresult* mErrorPtr;
};

// Carries no error pointer, so the helper is just the ID; the variant below adds the result code.
class GetServiceByCIDHelper final : public ComponentAssignmentHelper {
 public:
  explicit GetServiceByCIDHelper(const bqCID& aCID) : mCID(aCID) {}
  bqresult operator()(const bqIID& aIID, void** aResult) const override;

 private:
  const bqCID& mCID;
};

class GetServiceByCIDHelperWithError final : public ComponentAssignmentHelper {
 public:
  GetServiceByCIDHelperWithError(const bqCID& aCID, bqresult* aErrorPtr)
      : mCID(aCID), mErrorPtr(aErrorPtr) {}
  bqresult operator()(const bqIID& aIID, void** aResult) const override;

 private:
  const bqCID& mCID;
  bqresult* mErrorPtr;
};

// Stores only the caller's string pointer, under the same lifetime rule as the other contract-ID
// helpers.
class GetServiceByContractIDHelper final : public ComponentAssignmentHelper {
 public:
  explicit GetServiceByContractIDHelper(const char* aContractID) : mContractID(aContractID) {}
  bqresult operator()(const bqIID& aIID, void** aResult) const override;

 private:
  const char* mContractID;
};

class GetServiceByContractIDHelperWithError final : public ComponentAssignmentHelper {
 public:
  GetServiceByContractIDHelperWithError(const char* aContractID, bqresult* aErrorPtr)
      : mContractID(aContractID), mErrorPtr(aErrorPtr) {}
  bqresult operator()(const bqIID& aIID, void** aResult) const override;

 private:
  const char* mContractID;
  bqresult* mErrorPtr;
};

class GetServiceByModuleIDHelper final : public ComponentAssignmentHelper {
 public:
  // The default lets one class serve callers with and without an error variable, where the ID and
  // contract-ID services use two classes.
  explicit GetServiceByModuleIDHelper(uint16_t aModuleID, bqresult* aErrorPtr = nullptr)
      : mModuleID(aModuleID), mErrorPtr(aErrorPtr) {}
  bqresult operator()(const bqIID& aIID, void** aResult) const override;

 private:
  uint16_t mModuleID;
  bqresult* mErrorPtr;
};

// The type of the first argument selects the helper: a class ID, a contract ID string or a
// factory. A bare nullptr fits both pointer overloads and does not compile.
inline CreateInstanceByCIDHelper do_CreateInstance(const bqCID& aCID, bqresult* aError = nullptr) {
  return CreateInstanceByCIDHelper(aCID, aError);
}
inline CreateInstanceByContractIDHelper do_CreateInstance(const char* aContractID,
                                                          bqresult* aError = nullptr) {
  return CreateInstanceByContractIDHelper(aContractID, aError);
}
inline CreateInstanceFromFactoryHelper do_CreateInstance(bqIFactory* aFactory,
                                                         bqresult* aError = nullptr) {
  return CreateInstanceFromFactoryHelper(aFactory, aError);
}
inline GetClassObjectByContractIDHelper do_GetClassObject(const char* aContractID,
                                                          bqresult* aError = nullptr) {
  return GetClassObjectByContractIDHelper(aContractID, aError);
}
inline GetServiceByCIDHelper do_GetService(const bqCID& aCID) {
  return GetServiceByCIDHelper(aCID);
}
// aError has no default here. With one, a call passing just the class ID would match both
// overloads and be ambiguous.
inline GetServiceByCIDHelperWithError do_GetService(const bqCID& aCID, bqresult* aError) {
  return GetServiceByCIDHelperWithError(aCID, aError);
}
inline GetServiceByContractIDHelper do_GetService(const char* aContractID) {
  return GetServiceByContractIDHelper(aContractID);
}
// Passing an explicit null aError is accepted and behaves like the one-argument form.
inline GetServiceByContractIDHelperWithError do_GetService(const char* aContractID,
                                                           bqresult* aError) {
  return GetServiceByContractIDHelperWithError(aContractID, aError);
}

#endif  // KELCOM_COMPONENTS_BQCOMPONENTUTILS_H_

// Weak references. A class that derives from bqSupportsWeakReference hands out one shared
// bqIWeakReference object; the object outlives its referent and, once the referent is gone,
// answers QueryReferent with BQ_ERROR_ILLEGAL_VALUE.
//
//   bqCOMPtr<bqIWeakReference> weak = GetWeakReferenceOf(object);
//   bqCOMPtr<bqIFoo> strong;
//   if (BQ_SUCCEEDED(QueryWeakReferent(weak, getter_AddRefs(strong)))) { ... }
#ifndef KELCOM_CONTAINERS_BQWEAKREFERENCE_H_
#define KELCOM_CONTAINERS_BQWEAKREFERENCE_H_

#include <stddef.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"

class bqIWeakReference : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2922f695, 0x31e9, 0x4921, {0x8b, 0xa9, 0x80, 0xd0, 0x7c, 0x33, 0x35, 0x8b}})
  // Asks the referent for aIID; BQ_ERROR_ILLEGAL_VALUE once it is gone.
  virtual bqresult QueryReferent(const bqIID& aIID, void** aResult) = 0;
  virtual size_t SizeOfOnlyThis(size_t (*aMallocSizeOf)(const void*)) = 0;
};

class bqISupportsWeakReference : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x9188bc86, 0xf92e, 0x11d2, {0x81, 0xef, 0x00, 0x60, 0x08, 0x3a, 0x0b, 0xcf}})
  virtual bqresult GetWeakReference(bqIWeakReference** aResult) = 0;
};

class bqWeakReference;

// The mix-in of classes that support weak references. The derived class lists
// bqISupportsWeakReference in its interface table.
class bqSupportsWeakReference : public bqISupportsWeakReference {
 public:
  bqresult GetWeakReference(bqIWeakReference** aResult) override;

 protected:
  bqSupportsWeakReference() = default;
  ~bqSupportsWeakReference() { ClearWeakReferenceLink(); }
  // Detaches the weak reference object, which lives on for its other holders.
  bqWeakReference* ClearWeakReferenceLink();

 private:
  friend class bqWeakReference;
  bqWeakReference* mProxy = nullptr;
};

// The weak reference of an object, asked through its bqISupportsWeakReference directly. A null
// object gives BQ_ERROR_ILLEGAL_VALUE.
bqCOMPtr<bqIWeakReference> GetWeakReferenceOf(bqISupportsWeakReference* aObject,
                                              bqresult* aResult = nullptr);
// The same after asking the object for bqISupportsWeakReference.
bqCOMPtr<bqIWeakReference> GetWeakReferenceViaQuery(bqISupports* aObject,
                                                    bqresult* aResult = nullptr);
// Asks a weak reference's referent for aIID.
bqresult QueryWeakReferentHelper(bqIWeakReference* aWeak, const bqIID& aIID, void** aResult,
                                 bqresult* aStoredResult = nullptr);
template <class T>
bqresult QueryWeakReferent(bqIWeakReference* aWeak, T** aResult) {
  return QueryWeakReferentHelper(aWeak, BQ_GET_IID(T), reinterpret_cast<void**>(aResult));
}

// Interface requestors: objects that hand out interfaces they are not.
class bqIInterfaceRequestor : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x033a1470, 0x8b2a, 0x11d3, {0xaf, 0x88, 0x00, 0xa0, 0x24, 0xff, 0xc0, 0x8c}})
  virtual bqresult GetInterface(const bqIID& aIID, void** aResult) = 0;
};

// Asks aSource's bqIInterfaceRequestor for aIID (BQ_ERROR_ILLEGAL_VALUE without a source,
// BQ_NOINTERFACE when it has no requestor); the result is also stored in *aStoredResult.
bqresult ForwardGetInterface(bqISupports* aSource, const bqIID& aIID, void** aResult,
                             bqresult* aStoredResult = nullptr);

#endif  // KELCOM_CONTAINERS_BQWEAKREFERENCE_H_

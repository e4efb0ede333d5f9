/*
 * Links an object and its weak reference object through two uncounted raw pointers, mProxy in the
 * referent and mReferent in the weak object. Whichever side is destroyed first nulls the other's
 * pointer, so a later lookup finds null instead of freed memory. The free functions sit on top:
 * they accept null objects, turn them into BQ_ERROR_ILLEGAL_VALUE, and copy the final code to an
 * optional second result pointer.
 */
#include "kelcom/containers/bqWeakReference.h"

// The shared weak reference object: a single-thread count and a pointer back to the referent
// that the referent clears when it dies.
class bqWeakReference final : public bqIWeakReference {
  BQ_DECL_ISUPPORTS

 public:
  explicit bqWeakReference(bqSupportsWeakReference* aReferent) : mReferent(aReferent) {}

  bqresult QueryReferent(const bqIID& aIID, void** aResult) override {
    if (!mReferent) {
      *aResult = nullptr;
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    return mReferent->QueryInterface(aIID, aResult);
  }
  size_t SizeOfOnlyThis(size_t (*aMallocSizeOf)(const void*)) override {
    return aMallocSizeOf(this);
  }

 private:
  friend class bqSupportsWeakReference;
  // Nulls the referent's uncounted mProxy, so that its next GetWeakReference makes a new object
  // instead of returning this one.
  ~bqWeakReference() {
    if (mReferent) {
      mReferent->mProxy = nullptr;
    }
  }

  bqSupportsWeakReference* mReferent;
};

BQ_IMPL_ISUPPORTS(bqWeakReference, bqIWeakReference)

bqresult bqSupportsWeakReference::GetWeakReference(bqIWeakReference** aResult) {
  if (!aResult) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  if (!mProxy) {
    mProxy = new bqWeakReference(this);
  }
  // This reference belongs to the caller. mProxy holds none itself, so the weak object dies when
  // its last outside holder releases it.
  mProxy->AddRef();
  *aResult = mProxy;
  return BQ_OK;
}

// Returns the detached object without adding a reference, or null if there was none to detach.
bqWeakReference* bqSupportsWeakReference::ClearWeakReferenceLink() {
  bqWeakReference* proxy = mProxy;
  if (proxy) {
    proxy->mReferent = nullptr;
    mProxy = nullptr;
  }
  return proxy;
}

namespace {

void StoreResult(bqresult* aStored, bqresult aResult) {
  if (aStored) {
    *aStored = aResult;
  }
}

}  // namespace

bqCOMPtr<bqIWeakReference> GetWeakReferenceOf(bqISupportsWeakReference* aObject,
                                              bqresult* aResult) {
  bqCOMPtr<bqIWeakReference> weak;
  bqresult rv = BQ_ERROR_ILLEGAL_VALUE;
  if (aObject) {
    rv = aObject->GetWeakReference(getter_AddRefs(weak));
  }
  StoreResult(aResult, rv);
  return weak;
}

bqCOMPtr<bqIWeakReference> GetWeakReferenceViaQuery(bqISupports* aObject, bqresult* aResult) {
  if (!aObject) {
    StoreResult(aResult, BQ_ERROR_ILLEGAL_VALUE);
    return nullptr;
  }
  bqCOMPtr<bqISupportsWeakReference> supports;
  const bqresult rv = CallQueryInterface(aObject, getter_AddRefs(supports));
  if (BQ_FAILED(rv)) {
    StoreResult(aResult, rv);
    return nullptr;
  }
  return GetWeakReferenceOf(supports, aResult);
}

bqresult QueryWeakReferentHelper(bqIWeakReference* aWeak, const bqIID& aIID, void** aResult,
                                 bqresult* aStoredResult) {
  bqresult rv = BQ_ERROR_ILLEGAL_VALUE;
  if (!aWeak) {
    *aResult = nullptr;
  } else {
    rv = aWeak->QueryReferent(aIID, aResult);
    if (BQ_FAILED(rv)) {
      *aResult = nullptr;
    }
  }
  StoreResult(aStoredResult, rv);
  return rv;
}

bqresult ForwardGetInterface(bqISupports* aSource, const bqIID& aIID, void** aResult,
                             bqresult* aStoredResult) {
  bqresult rv;
  if (!aSource) {
    *aResult = nullptr;
    rv = BQ_ERROR_ILLEGAL_VALUE;
  } else {
    // A raw pointer that owns the reference from CallQueryInterface, so it is released by hand
    // once GetInterface has returned, whether that succeeded or not. A failed lookup becomes
    // BQ_NOINTERFACE, while an error from GetInterface itself is passed on unchanged.
    bqIInterfaceRequestor* requestor = nullptr;
    rv = CallQueryInterface(aSource, &requestor);
    if (BQ_FAILED(rv)) {
      *aResult = nullptr;
      rv = BQ_NOINTERFACE;
    } else {
      rv = requestor->GetInterface(aIID, aResult);
      requestor->Release();
      if (BQ_FAILED(rv)) {
        *aResult = nullptr;
      }
    }
  }
  StoreResult(aStoredResult, rv);
  return rv;
}

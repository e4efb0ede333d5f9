/*
 * Wraps a single IAgileReference pointer that Assign obtains from COM and Resolve turns back into
 * an interface usable in the calling apartment.
 */
#include "ipc/mscom/AgileReference.h"

namespace halvane::mscom {

HRESULT AgileReference::Assign(REFIID aIid, IUnknown* aObject) {
  Clear();
  return RoGetAgileReference(AGILEREFERENCE_DEFAULT, aIid, aObject, &mReference);
}

HRESULT AgileReference::Resolve(REFIID aIid, void** aObject) const {
  if (!aObject) return E_INVALIDARG;
  *aObject = nullptr;
  // The caller's pointer is already null here.
  if (!mReference) return E_NOINTERFACE;
  return mReference->Resolve(aIid, aObject);
}

void AgileReference::Clear() {
  if (mReference) {
    mReference->Release();
    mReference = nullptr;
  }
}

}  // namespace halvane::mscom

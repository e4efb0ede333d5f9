/*
 * Decides whether a process of a given remote type may name a principal, and keeps the current
 * process's own validator. Each validator guards its type with its own lock, while a separate lock
 * guards the process-wide pointer, which owns one reference. The decision for a non-void type
 * belongs to an installed hook.
 */
#include "ipc/glue/RemoteTypeValidator.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane::ipc {

namespace {

bool RefusePrincipal(const bqCString&, permissions::bqIPrincipal*, PrincipalValidationOptions) {
  HLV_NOTE_MISSING_NEIGHBOUR("principal check against a content process's remote type");
  return false;
}

constinit halvane::Seam<RemoteTypeValidatorHooks> sRemoteTypeValidatorSeam({
    .validatePrincipal = RefusePrincipal,
});

detail::MutexImpl& ProcessValidatorMutex() {
  static detail::MutexImpl* const sMutex = new detail::MutexImpl();  // lives with the process
  return *sMutex;
}
RemoteTypeValidator* sProcessValidator = nullptr;  // guarded by ProcessValidatorMutex()

}  // namespace

halvane::Seam<RemoteTypeValidatorHooks>& RemoteTypeValidatorSeam() {
  return sRemoteTypeValidatorSeam;
}

uint32_t RemoteTypeValidator::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) delete this;
  return uint32_t(count);
}

bool RemoteTypeValidator::Validate(permissions::bqIPrincipal* aPrincipal,
                                   PrincipalValidationOptions aOptions) {
  bqCString remoteType;
  GetRemoteType(remoteType);
  // A void type passes without asking the hook. The hook gets a copy and runs with no lock held,
  // so it may call back into this validator.
  if (remoteType.IsVoid()) return true;
  return GetRemoteTypeValidatorHooks().validatePrincipal(remoteType, aPrincipal, aOptions);
}

void RemoteTypeValidator::GetRemoteType(bqCString& aRemoteType) {
  detail::MutexAutoLock lock(mMutex);
  aRemoteType = mRemoteType;
}

void RemoteTypeValidator::SetRemoteType(const bqCString& aRemoteType) {
  detail::MutexAutoLock lock(mMutex);
  mRemoteType = aRemoteType;
}

void SetProcessRemoteTypeValidator(RemoteTypeValidator* aValidator) {
  RefPtr<RemoteTypeValidator> old;
  {
    detail::MutexAutoLock lock(ProcessValidatorMutex());
    // The new reference is taken before the old one is dropped, so setting the same validator
    // again does not free it. Null just clears the pointer.
    if (aValidator) aValidator->AddRef();
    old = RefPtr<RemoteTypeValidator>::dont_AddRef(sProcessValidator);
    sProcessValidator = aValidator;
  }
  // The old validator is released outside the lock.
}

RefPtr<RemoteTypeValidator> ProcessRemoteTypeValidator() {
  detail::MutexAutoLock lock(ProcessValidatorMutex());
  // The reference is taken under the lock; otherwise another thread could swap the pointer and
  // free the object first.
  return RefPtr<RemoteTypeValidator>(sProcessValidator);
}

}  // namespace halvane::ipc

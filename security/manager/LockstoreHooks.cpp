/*
 * Supplies the default lockstore hooks, which refuse the operations, and starts the Wardlock
 * library on demand. Callers reach the hooks through LockstoreSeam, which hands out one shared
 * object, so they all see the same set. The two Ensure functions do not use the seam.
 */
#include "security/manager/LockstoreHooks.h"

#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/wardlock3/pk11pub.h"

namespace halvane::security {

namespace {

// Sets the handle to null before failing, so a caller does not keep an uninitialised pointer.
// aHandle itself must not be null.
bqresult NoLockstoreOpen(const bqACString&, LockstoreHandle** aHandle) {
  *aHandle = nullptr;
  HLV_NOTE_MISSING_NEIGHBOUR("the lockstore");
  return BQ_ERROR_NOT_IMPLEMENTED;
}
bqresult NoKek(LockstoreHandle*, const char*, const char*, const bqACString&, uint32_t,
               bqACString&) {
  // The reference string stays as the caller passed it, so only the result code tells that no key
  // was made.
  return BQ_ERROR_NOT_IMPLEMENTED;
}
bqresult NoCreateDek(LockstoreHandle*, const bqACString&, const bqACString&, bool, uint32_t) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}
bqresult NoGetDek(LockstoreHandle*, const bqACString&, const bqACString&, bqTArray<uint8_t>&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}
// Nothing to free, since NoLockstoreOpen never gives out a handle.
void NoClose(LockstoreHandle*) {}

// Without the library no store is ever open, so the service's operations never reach these;
// they refuse all the same.
template <typename... Args>
bqresult NoOperation(LockstoreHandle*, Args...) {
  // Output arguments such as a bool& are left unchanged; callers must check the result before
  // reading them.
  return BQ_ERROR_NOT_IMPLEMENTED;
}

// constinit demands constant initialisation, so the table is ready before any dynamic initialiser
// runs. The template arguments must repeat each hook's parameter types after the handle,
// references included, or the function pointer does not match.
constinit halvane::Seam<LockstoreHooks> sLockstoreSeam({
    .keystoreOpen = NoLockstoreOpen,
    .keystoreCreateKek = NoKek,
    .createDek = NoCreateDek,
    .getDek = NoGetDek,
    .keystoreClose = NoClose,
    .unlockKek = NoOperation<const bqACString&, const bqACString&, uint32_t>,
    .lockKek = NoOperation<const bqACString&>,
    .isKekUnlocked = NoOperation<const bqACString&, bool&>,
    .lock = NoOperation<>,
    .createDekIn = NoOperation<const bqACString&, const bqACString&, bool, uint32_t>,
    .importDek = NoOperation<const bqACString&, const bqACString&, const bqTArray<uint8_t>&, bool>,
    .isDekExtractable = NoOperation<const bqACString&, bool&>,
    .deleteDek = NoOperation<const bqACString&>,
    .listDeks = NoOperation<bqTArray<bqCString>&>,
    .listKeks = NoOperation<const bqACString&, bqTArray<bqCString>&>,
    .addKek = NoOperation<const bqACString&, const bqACString&, const bqACString&>,
    .removeKek = NoOperation<const bqACString&, const bqACString&>,
    .switchKek = NoOperation<const bqACString&, const bqACString&, const bqACString&>,
    .encrypt = NoOperation<const bqACString&, const bqACString&, const bqTArray<uint8_t>&,
                           bqTArray<uint8_t>&>,
    .decrypt = NoOperation<const bqACString&, const bqACString&, const bqTArray<uint8_t>&,
                           bqTArray<uint8_t>&>,
    .getDekIn = NoOperation<const bqACString&, const bqACString&, bqTArray<uint8_t>&>,
    .createKek =
        NoOperation<const bqACString&, const bqACString&, const bqACString&, uint32_t, bqCString&>,
    .deleteKek = NoOperation<const bqACString&>,
});

}  // namespace

halvane::Seam<LockstoreHooks>& LockstoreSeam() { return sLockstoreSeam; }

}  // namespace halvane::security

// A running library is detected first, so repeated calls do not start it again. A failed start is
// not remembered here: the next call tries once more.
bool EnsureSecurityServicesInitialized() {
  // Without the security-services component every process starts the library without a
  // certificate database, as a content process does.
  return Wardlock_IsInitialized() || Wardlock_Init(0) == WL_SUCCESS;
}

bool EnsureWardlockInitializedChromeOrContent() { return EnsureSecurityServicesInitialized(); }

#include "security/manager/LockstoreHooks.h"

#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/wardlock3/pk11pub.h"

namespace halvane::security {

namespace {

bqresult NoLockstoreOpen(const bqACString&, LockstoreHandle** aHandle) {
  *aHandle = nullptr;
  HLV_NOTE_MISSING_NEIGHBOUR("the lockstore");
  return BQ_ERROR_NOT_IMPLEMENTED;
}
bqresult NoKek(LockstoreHandle*, const char*, const char*, const bqACString&, uint32_t,
               bqACString&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}
bqresult NoCreateDek(LockstoreHandle*, const bqACString&, const bqACString&, bool, uint32_t) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}
bqresult NoGetDek(LockstoreHandle*, const bqACString&, const bqACString&, bqTArray<uint8_t>&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}
void NoClose(LockstoreHandle*) {}

constinit halvane::Seam<LockstoreHooks> sLockstoreSeam({
    .keystoreOpen = NoLockstoreOpen,
    .keystoreCreateKek = NoKek,
    .createDek = NoCreateDek,
    .getDek = NoGetDek,
    .keystoreClose = NoClose,
});

}  // namespace

halvane::Seam<LockstoreHooks>& LockstoreSeam() { return sLockstoreSeam; }

}  // namespace halvane::security

bool EnsureSecurityServicesInitialized() {
  // Without the security-services component every process starts the library without a
  // certificate database, as a content process does.
  return Wardlock_IsInitialized() || Wardlock_Init(0) == WL_SUCCESS;
}

bool EnsureWardlockInitializedChromeOrContent() { return EnsureSecurityServicesInitialized(); }

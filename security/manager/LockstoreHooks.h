// The lockstore: the profile's key storage ("lockstore.keys.sqlite"), which keeps data keys
// wrapped by key-encryption keys. It is not part of the tree yet; its callers reach it through
// this seam, whose defaults answer BQ_ERROR_NOT_IMPLEMENTED. Also here: making sure the
// security services are running before anything uses them.
#ifndef SECURITY_MANAGER_LOCKSTOREHOOKS_H_
#define SECURITY_MANAGER_LOCKSTOREHOOKS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

namespace halvane::security {

// An open lockstore; what it holds belongs to the lockstore.
struct LockstoreHandle;

struct LockstoreHooks {
  // Opens or creates "lockstore.keys.sqlite" in the profile directory aProfilePath (UTF-8);
  // fails for an empty path or an unusable database.
  bqresult (*keystoreOpen)(const bqACString& aProfilePath, LockstoreHandle** aHandle);
  // Creates and stores a key-encryption key of aKind ("local") for aCollection ("sqlite") and
  // gives its reference (base64url text).
  bqresult (*keystoreCreateKek)(LockstoreHandle* aHandle, const char* aKind,
                                const char* aCollection, const bqACString& aParameter,
                                uint32_t aFlags, bqACString& aKekReference);
  // Generates a random data key of aKeySize bytes, wraps it with the KEK and stores it as aName.
  bqresult (*createDek)(LockstoreHandle* aHandle, const bqACString& aName,
                        const bqACString& aKekReference, bool aExtractable, uint32_t aKeySize);
  // Unwraps the data key aName; BQ_ERROR_NOT_AVAILABLE when there is none of that name.
  bqresult (*getDek)(LockstoreHandle* aHandle, const bqACString& aName,
                     const bqACString& aKekReference, bqTArray<uint8_t>& aKey);
  // Closes the lockstore and frees the handle.
  void (*keystoreClose)(LockstoreHandle* aHandle);
};

halvane::Seam<LockstoreHooks>& LockstoreSeam();
inline const LockstoreHooks& GetLockstoreHooks() { return LockstoreSeam().Get(); }

}  // namespace halvane::security

// True when the security services run (started here on first need).
bool EnsureSecurityServicesInitialized();
// The same for the cipher users of every process kind.
bool EnsureWardlockInitializedChromeOrContent();

#endif  // SECURITY_MANAGER_LOCKSTOREHOOKS_H_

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

  // The store operations that the lockstore service offers to scripts, one each, after the
  // handle. The library checks its arguments and answers failures as result codes; it is not
  // safe for concurrent use on one handle, so callers serialise their calls. createDekIn and
  // getDekIn name a collection, unlike the key-reference forms above.
  bqresult (*unlockKek)(LockstoreHandle* aHandle, const bqACString& aKekReference,
                        const bqACString& aSecret, uint32_t aFlags);
  bqresult (*lockKek)(LockstoreHandle* aHandle, const bqACString& aKekReference);
  bqresult (*isKekUnlocked)(LockstoreHandle* aHandle, const bqACString& aKekReference,
                            bool& aUnlocked);
  bqresult (*lock)(LockstoreHandle* aHandle);
  bqresult (*createDekIn)(LockstoreHandle* aHandle, const bqACString& aCollection,
                          const bqACString& aName, bool aExtractable, uint32_t aKeySize);
  bqresult (*importDek)(LockstoreHandle* aHandle, const bqACString& aCollection,
                        const bqACString& aName, const bqTArray<uint8_t>& aKey, bool aExtractable);
  bqresult (*isDekExtractable)(LockstoreHandle* aHandle, const bqACString& aName,
                               bool& aExtractable);
  bqresult (*deleteDek)(LockstoreHandle* aHandle, const bqACString& aName);
  bqresult (*listDeks)(LockstoreHandle* aHandle, bqTArray<bqCString>& aNames);
  bqresult (*listKeks)(LockstoreHandle* aHandle, const bqACString& aCollection,
                       bqTArray<bqCString>& aReferences);
  bqresult (*addKek)(LockstoreHandle* aHandle, const bqACString& aCollection,
                     const bqACString& aKind, const bqACString& aParameter);
  bqresult (*removeKek)(LockstoreHandle* aHandle, const bqACString& aCollection,
                        const bqACString& aKekReference);
  bqresult (*switchKek)(LockstoreHandle* aHandle, const bqACString& aCollection,
                        const bqACString& aOldKekReference, const bqACString& aNewKekReference);
  bqresult (*encrypt)(LockstoreHandle* aHandle, const bqACString& aCollection,
                      const bqACString& aName, const bqTArray<uint8_t>& aPlain,
                      bqTArray<uint8_t>& aCipher);
  bqresult (*decrypt)(LockstoreHandle* aHandle, const bqACString& aCollection,
                      const bqACString& aName, const bqTArray<uint8_t>& aCipher,
                      bqTArray<uint8_t>& aPlain);
  bqresult (*getDekIn)(LockstoreHandle* aHandle, const bqACString& aCollection,
                       const bqACString& aName, bqTArray<uint8_t>& aKey);
  bqresult (*createKek)(LockstoreHandle* aHandle, const bqACString& aKind,
                        const bqACString& aCollection, const bqACString& aParameter,
                        uint32_t aFlags, bqCString& aKekReference);
  bqresult (*deleteKek)(LockstoreHandle* aHandle, const bqACString& aKekReference);
};

halvane::Seam<LockstoreHooks>& LockstoreSeam();
inline const LockstoreHooks& GetLockstoreHooks() { return LockstoreSeam().Get(); }

}  // namespace halvane::security

// True when the security services run (started here on first need).
bool EnsureSecurityServicesInitialized();
// The same for the cipher users of every process kind.
bool EnsureWardlockInitializedChromeOrContent();

#endif  // SECURITY_MANAGER_LOCKSTOREHOOKS_H_

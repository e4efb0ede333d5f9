// The database key store: decides whether a database file is kept encrypted (files inside the
// profile directory, unless exempt, while "security.storage.encryption.sqlite.enabled" is on) and
// hands out the page key of an encrypted database as 64 lowercase hex digits. Data keys live in
// the lockstore, one per profile-relative path; the page key is derived from the data key with
// HKDF-SHA256, salted with a per-user secret from the system credential store, so that a copy of
// the profile alone decrypts nothing. Process-wide; callable from any thread.
#ifndef STORAGE_DATABASEKEYSTORE_H_
#define STORAGE_DATABASEKEYSTORE_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

namespace halvane::storage {

enum EncryptionDecision : uint8_t {
  kDecisionUnset = 0,
  kDecisionEncrypt = 1,
  kDecisionPlaintext = 2,
};

// The credential under which the per-user salt of the page keys is kept.
inline constexpr char kDatabaseKeySaltCredential[] = "halvane.storage.database-key-salt";

class DatabaseKeyStore {
 public:
  // Called once by the storage service: caches the profile path and watches the profile and
  // shutdown topics.
  static void Start();

  // The decision for the database at aPath (UTF-8, Windows form).
  static bqresult shouldEncryptDatabase(const bqACString& aPath, uint8_t* aDecision);
  // The page key of the database at aPath; with aMustExist, a database without a data key fails.
  static bqresult GetEncryptionKey(const bqACString& aPath, bool aMustExist, bqACString& aKey);
  // Whether the leaf name of aPath is one that is always kept in clear.
  static bool isExemptFromEncryption(const bqACString& aPath);
  // The cached profile directory; BQ_ERROR_NOT_INITIALIZED when there is none yet.
  static bqresult getProfilePath(bqAString& aPath);
  // Rewrites a native path (in place) into the path part of an SQLite "file:" URI.
  static bqresult toSqliteUriPath(bqACString& aPath);

  // Forgets everything, also the shutdown state (tests).
  static void ResetForTesting();
};

// Whether the encryption preference is on.
bool EncryptionEnabled();

// Start-up's compatibility marker; until start-up writes "compatibility.ini" itself, the default
// appends "EncryptedDatabases=1" to its "Compatibility" section in the profile directory.
struct KeyStoreStartupHooks {
  // Makes sure the profile's "compatibility.ini" records encrypted databases.
  bqresult (*writeEncryptedDatabasesMarker)();
};
halvane::Seam<KeyStoreStartupHooks>& KeyStoreStartupSeam();
inline const KeyStoreStartupHooks& GetKeyStoreStartupHooks() {
  return KeyStoreStartupSeam().Get();
}
bqresult WriteEncryptedDatabasesMarker();

}  // namespace halvane::storage

#endif  // STORAGE_DATABASEKEYSTORE_H_

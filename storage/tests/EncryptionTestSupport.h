// Encrypted databases in tests: a profile directory known to the directory service, the
// encryption preference, a per-test credential store, and a stand-in lockstore that keeps its
// data keys in clear in "fake-lockstore.keys" inside the profile (as the real one keeps its
// local key-encryption key). Log lines of the storage modules are captured in a file.
#ifndef STORAGE_TESTS_ENCRYPTIONTESTSUPPORT_H_
#define STORAGE_TESTS_ENCRYPTIONTESTSUPPORT_H_

#include <map>
#include <string>

#include "kelcom/base/Seam.h"
#include "security/manager/LockstoreHooks.h"
#include "storage/DatabaseKeyStore.h"
#include "storage/tests/StorageTestSupport.h"

namespace halvane::storage::testing {

// Sets the mirror of "security.storage.encryption.sqlite.enabled".
void SetEncryptionPreference(bool aOn);

// The stand-in lockstore's data keys of a profile directory (host path), by name.
std::map<std::string, std::string> FakeLockstoreKeys(const std::string& aProfileDir);

class EncryptedStorageTest : public StorageTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A file in the profile directory, and its host path.
  RefPtr<bqIFile> ProfileFile(const std::string& aRelative) const;
  std::string ProfilePath(const std::string& aRelative) const { return mProfile + "/" + aRelative; }
  RefPtr<hlvIStorageConnection> OpenProfileFile(const std::string& aRelative);
  // Points the directory service's "ProfD" at aHostDir and lets the key store pick it up anew.
  void UseProfile(const std::string& aHostDir);
  // Everything logged so far on "SQLiteEncryption" and "hlvStorage".
  std::string CapturedLog() const;

  std::string mProfile;
  std::string mLogBase;
  halvane::AutoSeamOverride<security::LockstoreHooks>* mLockstore = nullptr;
};

}  // namespace halvane::storage::testing

#endif  // STORAGE_TESTS_ENCRYPTIONTESTSUPPORT_H_

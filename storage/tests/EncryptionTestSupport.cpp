/*
 * Gives storage tests an encrypted profile whose lockstore is a set of local functions. SetUp
 * installs those functions over the lockstore seam and UseProfile then restarts the key store, so
 * key requests end in the fakes below. The fakes keep no keys in memory: each create or get
 * rereads a text file of name and hex pairs under one mutex, and a test can read that file too.
 * TearDown undoes the setup, with the key store reset while the fakes are still installed.
 */
#include "storage/tests/EncryptionTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqDirectoryService.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/Locks.h"
#include "platform/wardlock3/pk11pub.h"
#include "platform/win/core/HostSettings.h"

namespace halvane::security {
struct LockstoreHandle {
  std::string mFile;
};
}  // namespace halvane::security

namespace halvane::storage::testing {

namespace {

using security::LockstoreHandle;

// Writes two digits per byte, high half first, so 0x0a becomes "0a". FakeGetDek relies on this
// fixed width to split the text again.
std::string HexOf(const uint8_t* aBytes, size_t aLength) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < aLength; ++i) {
    hex += kDigits[aBytes[i] >> 4];
    hex += kDigits[aBytes[i] & 0xF];
  }
  return hex;
}

// Pairs are split at white space, so a name must not contain any. A file that does not exist gives
// an empty map, and a name that occurs twice keeps its last value.
std::map<std::string, std::string> ReadKeys(const std::string& aFile) {
  std::map<std::string, std::string> keys;
  std::ifstream in(aFile);
  std::string name;
  std::string hex;
  while (in >> name >> hex) {
    keys[name] = hex;
  }
  return keys;
}

detail::MutexImpl& FakeMutex() {
  static detail::MutexImpl sMutex;
  return sMutex;
}

// Windows-form UTF-8 profile path to the host path of its key file.
std::string KeyFileOf(const bqACString& aProfile) {
  std::string path(aProfile.BeginReading(), aProfile.Length());
  // Drops the drive and turns the separators round: "C:\a\b" becomes "/a/b". A path without a
  // drive keeps its start.
  if (path.size() >= 2 && path[1] == ':') {
    path = path.substr(2);
  }
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path + "/fake-lockstore.keys";
}

// The handle belongs to the caller until FakeClose deletes it. Opening does not touch the key
// file, which first appears when a key is created.
bqresult FakeOpen(const bqACString& aProfile, LockstoreHandle** aHandle) {
  if (aProfile.IsEmpty()) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aHandle = new LockstoreHandle{KeyFileOf(aProfile)};
  return BQ_OK;
}
// Accepts a single combination, kind "local" and collection "sqlite" with an empty parameter, so a
// key store asking for anything else gets an error. Nothing is stored; the reference is a fixed
// text.
bqresult FakeKek(LockstoreHandle*, const char* aKind, const char* aCollection,
                 const bqACString& aParameter, uint32_t, bqACString& aReference) {
  if (strcmp(aKind, "local") || strcmp(aCollection, "sqlite") || !aParameter.IsEmpty()) {
    return BQ_ERROR_INVALID_ARG;
  }
  aReference.AssignLiteral("local-sqlite-kek");
  return BQ_OK;
}
bqresult FakeCreateDek(LockstoreHandle* aHandle, const bqACString& aName, const bqACString&,
                       bool, uint32_t aSize) {
  std::lock_guard<detail::MutexImpl> lock(FakeMutex());
  std::map<std::string, std::string> keys = ReadKeys(aHandle->mFile);
  const std::string name(aName.BeginReading(), aName.Length());
  // An existing name is refused rather than replaced, since a new key would make databases written
  // with the old one unreadable. The lock is held from this check to the append.
  if (keys.count(name)) {
    return BQ_ERROR_FAILURE;
  }
  uint8_t bytes[64];
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  if (!slot || PK11_GenerateRandomOnSlot(slot, bytes, int32_t(aSize)) != WL_SUCCESS) {
    PK11_FreeSlot(slot);
    return BQ_ERROR_FAILURE;
  }
  PK11_FreeSlot(slot);
  // Appending keeps the earlier keys. A 32-byte key adds its name, a space and 64 hex digits.
  std::ofstream out(aHandle->mFile, std::ios::app);
  out << name << ' ' << HexOf(bytes, aSize) << '\n';
  return out ? BQ_OK : BQ_ERROR_FAILURE;
}
bqresult FakeGetDek(LockstoreHandle* aHandle, const bqACString& aName, const bqACString&,
                    bqTArray<uint8_t>& aKey) {
  std::lock_guard<detail::MutexImpl> lock(FakeMutex());
  std::map<std::string, std::string> keys = ReadKeys(aHandle->mFile);
  auto found = keys.find(std::string(aName.BeginReading(), aName.Length()));
  // An unknown name has its own error code, different from the general failure of creation, and
  // leaves aKey as it was.
  if (found == keys.end()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  aKey.Clear();
  // Takes whole pairs: "0aff" gives 0x0a at i = 0 and 0xff at i = 2. A single digit left at the
  // end would be ignored.
  for (size_t i = 0; i + 1 < found->second.size(); i += 2) {
    aKey.AppendElement(uint8_t(std::stoi(found->second.substr(i, 2), nullptr, 16)));
  }
  return BQ_OK;
}
void FakeClose(LockstoreHandle* aHandle) { delete aHandle; }

}  // namespace

void SetEncryptionPreference(bool aOn) {
  StaticPrefMirrors::gStaticMirror_security_storage_encryption_sqlite_enabled.store(aOn ? 1 : 0);
}

std::map<std::string, std::string> FakeLockstoreKeys(const std::string& aProfileDir) {
  return ReadKeys(aProfileDir + "/fake-lockstore.keys");
}

void EncryptedStorageTest::SetUp() {
  SetEncryptionPreference(true);
  // The paths below hang off the inherited mDir, so the base SetUp runs before them.
  StorageTest::SetUp();
  mProfile = mDir + "/profile";
  ASSERT_EQ(mkdir(mProfile.c_str(), 0700), 0);
  winpal::SetRegistryFilePath(mDir + "/user/registry.dat");
  mLogBase = mDir + "/log";
  LogModuleManager::SetLogFilePath(mLogBase.c_str());
  // Synchronous logging lets CapturedLog read the lines while the test is still running.
  LogModuleManager::SetIsSync(true);
  LogModuleManager::GetModule("SQLiteEncryption")->SetLevel(LogLevel::Debug);
  LogModuleManager::GetModule("hlvStorage")->SetLevel(LogLevel::Debug);
  security::LockstoreHooks hooks{};
  hooks.keystoreOpen = FakeOpen;
  hooks.keystoreCreateKek = FakeKek;
  hooks.createDek = FakeCreateDek;
  hooks.getDek = FakeGetDek;
  hooks.keystoreClose = FakeClose;
  // Must be in place before UseProfile starts the key store. It is a heap object so that TearDown
  // can end the override at a chosen point.
  mLockstore =
      new halvane::AutoSeamOverride<security::LockstoreHooks>(security::LockstoreSeam(), hooks);
  bqDirectoryService::Create();
  UseProfile(mProfile);
}

// A failed assertion returns from this method only; the caller carries on. The key store is
// restarted last, once "ProfD" names the new directory.
void EncryptedStorageTest::UseProfile(const std::string& aHostDir) {
  RefPtr<bqIFile> profile;
  ASSERT_EQ(BQ_NewLocalFileFromUTF8(bqCString(WindowsPath(aHostDir).c_str()),
                                    getter_AddRefs(profile)),
            BQ_OK);
  (void)bqDirectoryService::gService->Undefine("ProfD");  // absent the first time
  ASSERT_EQ(bqDirectoryService::gService->Set("ProfD", profile), BQ_OK);
  DatabaseKeyStore::ResetForTesting();
  DatabaseKeyStore::Start();
}

// The key store goes first, while the directory service and the fake hooks it may use still exist.
// If SetUp stopped early, mLockstore is null and the delete does nothing.
void EncryptedStorageTest::TearDown() {
  DatabaseKeyStore::ResetForTesting();
  StorageTest::TearDown();
  bqDirectoryService::Shutdown();
  delete mLockstore;
  mLockstore = nullptr;
  LogModuleManager::GetModule("SQLiteEncryption")->SetLevel(LogLevel::Disabled);
  LogModuleManager::GetModule("hlvStorage")->SetLevel(LogLevel::Disabled);
  LogModuleManager::SetLogFilePath("");
  winpal::ResetHostSettings();
  SetEncryptionPreference(false);
}

RefPtr<bqIFile> EncryptedStorageTest::ProfileFile(const std::string& aRelative) const {
  RefPtr<bqIFile> file;
  std::string path = WindowsPath(ProfilePath(aRelative));
  // EXPECT is used because ASSERT needs a void function, so after a failure the caller still gets
  // the pointer, which may be null.
  EXPECT_EQ(BQ_NewLocalFileFromUTF8(bqCString(path.c_str()), getter_AddRefs(file)), BQ_OK);
  return file;
}

RefPtr<hlvIStorageConnection> EncryptedStorageTest::OpenProfileFile(const std::string& aRelative) {
  RefPtr<hlvIStorageConnection> connection;
  EXPECT_EQ(mService->OpenDatabase(ProfileFile(aRelative), 0, getter_AddRefs(connection)), BQ_OK)
      << aRelative;
  return connection;
}

std::string EncryptedStorageTest::CapturedLog() const {
  std::string text;
  // Both names are tried, with and without the suffix. One that does not exist adds nothing to the
  // text.
  for (const std::string& name : {mLogBase, mLogBase + ".hlv_log"}) {
    std::ifstream in(name);
    std::stringstream all;
    all << in.rdbuf();
    text += all.str();
  }
  return text;
}

}  // namespace halvane::storage::testing

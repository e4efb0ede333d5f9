/*
 * Decides which database files are encrypted and produces their page keys, over one process-wide
 * KeyStoreState guarded by one mutex. Start caches the profile path, writes the compatibility
 * marker and registers an observer that repeats this on the profile topics and closes the store at
 * shutdown. A key request turns the path into a profile-relative name, opens the lockstore on
 * first need, reads or creates the data key, fetches the salt, and derives the page key after the
 * mutex is released. Once shutdown is flagged, new key requests fail until ResetForTesting.
 */
#include "storage/DatabaseKeyStore.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqINIParser.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/encoding/bqEscape.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/Locks.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/wardlock3/pk11pub.h"
#include "platform/win/advapi32.h"
#include "platform/win/kernel32.h"
#include "security/manager/LockstoreHooks.h"

namespace halvane::storage {

namespace {

LazyLogModuleHandle sEncryptionLog("SQLiteEncryption");

const char kProfileDoChange[] = "profile-do-change";
const char kProfileAfterChange[] = "profile-after-change";
const char kWillShutdown[] = "kelcom-will-shutdown";

// Matched whole and case-sensitively against the leaf name, so "key4.db-wal" is not exempt by
// itself; ObfsOpen takes such a suffix off before it asks.
const char* const kExemptLeafNames[] = {"lockstore.keys.sqlite", "key4.db", "cert9.db",
                                        "key3.db", "cert8.db"};

class KeyStoreObserver;

// Every value but the preference; guarded by Mutex().
struct KeyStoreState {
  // Set at shutdown, or by a Start that comes too late, and checked under the mutex by
  // GetEncryptionKey, so that the lockstore is not opened again after it was closed.
  bool mShuttingDown = false;
  RefPtr<KeyStoreObserver> mObserver;
  security::LockstoreHandle* mLockstore = nullptr;
  // Blocks only the making of new data keys: databases that have one can still be opened. A later
  // successful marker write does not clear it.
  bool mMarkerWriteFailed = false;
  bqString mProfilePath;
  bqCString mKekReference;
  bool mHaveSalt = false;
  uint8_t mSalt[32] = {};
};

// Made on first use and kept: a losing thread of the race drops its own.
detail::MutexImpl& Mutex() {
  static std::atomic<detail::MutexImpl*> sMutex{nullptr};
  detail::MutexImpl* mutex = sMutex.load(std::memory_order_acquire);
  if (mutex) {
    return *mutex;
  }
  auto* created = new detail::MutexImpl();
  // A failed exchange loads the winner's pointer into mutex, which is then returned. The winning
  // object is not deleted afterwards, so the mutex also serves code that runs late in the
  // process's exit.
  if (sMutex.compare_exchange_strong(mutex, created, std::memory_order_acq_rel)) {
    return *created;
  }
  delete created;
  return *mutex;
}

KeyStoreState& State() {
  static KeyStoreState sState;
  return sState;
}

using Lock = std::lock_guard<detail::MutexImpl>;

// The directory lookup runs without the mutex, which is taken just for the assignment. On failure
// the earlier cached path stays.
void CacheProfilePath() {
  bqDirectoryService* service = bqDirectoryService::gService;
  if (!service) {
    return;
  }
  bqCOMPtr<bqIFile> profile;
  if (BQ_FAILED(service->Get("ProfD", bqIFile::kIID,
                             reinterpret_cast<void**>(getter_AddRefs(profile)))) ||
      !profile) {
    return;
  }
  bqString path;
  if (BQ_FAILED(profile->GetPath(path)) || path.IsEmpty()) {
    return;
  }
  {
    Lock lock(Mutex());
    State().mProfilePath.AssignString(path);
  }
  HLV_LOG(sEncryptionLog, LogLevel::Info, "Profile path cached");
}

void OnProfileDoChange() {
  if (!EncryptionEnabled()) {
    return;
  }
  bool havePath;
  {
    Lock lock(Mutex());
    havePath = !State().mProfilePath.IsEmpty();
  }
  if (havePath) {
    (void)EnsureSecurityServicesInitialized();  // a later key request fails on its own
  }
}

void OnProfileAfterChange() {
  if (!EncryptionEnabled()) {
    return;
  }
  const bqresult rv = GetKeyStoreStartupHooks().writeEncryptedDatabasesMarker();
  if (BQ_FAILED(rv)) {
    HLV_LOG(sEncryptionLog, LogLevel::Error,
            "Failed to write EncryptedDatabases marker (0x%x); refusing to encrypt new "
            "databases this session",
            uint32_t(rv));
    Lock lock(Mutex());
    State().mMarkerWriteFailed = true;
  }
}

void RemoveFromTopics(bqIObserverService* aService, bqIObserver* aObserver) {
  for (const char* topic : {kProfileDoChange, kProfileAfterChange, kWillShutdown}) {
    (void)aService->RemoveObserver(aObserver, topic);  // some may not have been added
  }
}

void ShutDownKeyStore();

class KeyStoreObserver final : public bqIObserver {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  bqresult Observe(bqISupports*, const char* aTopic, const char16_t*) override {
    if (!strcmp(aTopic, kProfileDoChange)) {
      CacheProfilePath();
      OnProfileDoChange();
    } else if (!strcmp(aTopic, kProfileAfterChange)) {
      CacheProfilePath();
      OnProfileAfterChange();
    } else if (!strcmp(aTopic, kWillShutdown)) {
      ShutDownKeyStore();
    }
    return BQ_OK;
  }

 private:
  ~KeyStoreObserver() = default;
};

BQ_IMPL_ISUPPORTS(KeyStoreObserver, bqIObserver)

void ClearSalt(KeyStoreState& aState) {
  explicit_bzero(aState.mSalt, sizeof(aState.mSalt));
  aState.mHaveSalt = false;
}

// Takes the observer off its topics without holding the mutex, then tears down the rest under it.
// A second call finds nothing left to close.
void ShutDownKeyStore() {
  RefPtr<KeyStoreObserver> observer;
  {
    Lock lock(Mutex());
    // The local reference keeps the observer alive while it is removed, which matters when its own
    // Observe is the caller.
    observer = std::move(State().mObserver);
  }
  if (observer) {
    if (bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance()) {
      RemoveFromTopics(service, observer);
    }
  }
  Lock lock(Mutex());
  KeyStoreState& state = State();
  // Flag and close happen under one hold of the mutex, so a key request either finishes its
  // lockstore work before them or sees the flag.
  state.mShuttingDown = true;
  if (state.mLockstore) {
    HLV_LOG(sEncryptionLog, LogLevel::Info, "Shutting down lockstore");
    security::GetLockstoreHooks().keystoreClose(state.mLockstore);
    state.mLockstore = nullptr;
  }
  state.mKekReference.Truncate();
  state.mProfilePath.Truncate();
  ClearSalt(state);
}

bqresult NewLocalFileUtf16(const bqAString& aPath, bqIFile** aFile) {
  return BQ_NewLocalFile(aPath, aFile);
}

bqresult NewLocalFileUtf8(const bqACString& aPath, bqIFile** aFile) {
  return BQ_NewLocalFileFromUTF8(aPath, aFile);
}

// The per-user salt of the page keys, made on first need; the store must be readable.
bqresult GetSalt(KeyStoreState& aState) {
  // The caller holds the mutex. A found credential is used, a missing one is made and stored, and
  // other outcomes fail; mHaveSalt is set only when memory and credential store agree.
  if (aState.mHaveSalt) {
    return BQ_OK;
  }
  PCREDENTIALA credential = nullptr;
  if (CredReadA(kDatabaseKeySaltCredential, CRED_TYPE_GENERIC, 0, &credential)) {
    const bool fits = credential->CredentialBlobSize == sizeof(aState.mSalt);
    if (fits) {
      memcpy(aState.mSalt, credential->CredentialBlob, sizeof(aState.mSalt));
    }
    CredFree(credential);
    // A credential of another length is refused and not replaced: a new salt would change the page
    // keys and leave existing encrypted databases unreadable.
    if (!fits) {
      HLV_LOG(sEncryptionLog, LogLevel::Error, "Database key salt has the wrong length");
      return BQ_ERROR_UNEXPECTED;
    }
    aState.mHaveSalt = true;
    return BQ_OK;
  }
  const DWORD error = GetLastError();
  // Only a credential known to be missing leads on to a new salt. Other read errors stop here,
  // since writing then could replace a salt that is still in use.
  if (error != ERROR_NOT_FOUND) {
    HLV_LOG(sEncryptionLog, LogLevel::Error, "Database key salt unreadable (error %u)",
            unsigned(error));
    return BQ_ERROR_FAILURE;
  }
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  const bool random = slot && PK11_GenerateRandomOnSlot(slot, aState.mSalt,
                                                        int32_t(sizeof(aState.mSalt))) ==
                                  WL_SUCCESS;
  PK11_FreeSlot(slot);
  if (!random) {
    ClearSalt(aState);
    return BQ_ERROR_FAILURE;
  }
  CREDENTIALA made{};
  made.Type = CRED_TYPE_GENERIC;
  made.TargetName = const_cast<char*>(kDatabaseKeySaltCredential);
  made.CredentialBlob = aState.mSalt;
  made.CredentialBlobSize = sizeof(aState.mSalt);
  // Keeps the credential beyond this logon session, for the same user on this computer only.
  made.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // The salt counts only once it is stored; keys derived from an unsaved one could not be derived
  // again in the next session.
  if (!CredWriteA(&made, 0)) {
    HLV_LOG(sEncryptionLog, LogLevel::Error, "Database key salt not stored (error %u)",
            unsigned(GetLastError()));
    ClearSalt(aState);
    return BQ_ERROR_FAILURE;
  }
  aState.mHaveSalt = true;
  return BQ_OK;
}

// HKDF-SHA256 of the data key with the salt, the profile-relative name as info, into 64 digits.
bqresult DerivePageKey(const bqTArray<uint8_t>& aDataKey, const uint8_t* aSalt,
                       const bqACString& aName, bqACString& aHex) {
  // Imports the data key as HKDF input, derives a 32-byte symmetric key and reads its bytes out as
  // text. The caller has checked that the data key has 32 bytes; aSalt must point at 32 as well.
  // On failure aHex is left unchanged.
  if (!EnsureSecurityServicesInitialized()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  if (!slot) {
    return BQ_ERROR_FAILURE;
  }
  WLItem base{const_cast<uint8_t*>(aDataKey.Elements()), uint32_t(aDataKey.Length())};
  PK11SymKey* baseKey = PK11_ImportSymKey(slot, WL_MECHANISM_HKDF_SHA256, WL_ORIGIN_UNWRAP,
                                          WL_ATTRIBUTE_ENCRYPT, &base, nullptr);
  PK11_FreeSlot(slot);
  if (!baseKey) {
    return BQ_ERROR_FAILURE;
  }
  WLItem salt{const_cast<uint8_t*>(aSalt), 32};
  // The name binds the key to its database: the same data key under another relative path gives
  // another page key.
  WLItem info{reinterpret_cast<uint8_t*>(const_cast<char*>(aName.BeginReading())),
              uint32_t(aName.Length())};
  WLHkdfParams params{&salt, &info};
  PK11SymKey* pageKey = PK11_Derive(baseKey, WL_MECHANISM_HKDF_SHA256, &params,
                                    WL_MECHANISM_CHACHA20_POLY1305, WL_ATTRIBUTE_ENCRYPT, 32);
  PK11_FreeSymKey(baseKey);
  if (!pageKey) {
    return BQ_ERROR_FAILURE;
  }
  uint8_t bytes[32];
  uint32_t length = 0;
  const bool ok = PK11_ExtractKeyValue(pageKey, bytes, &length, sizeof(bytes)) == WL_SUCCESS &&
                  length == 32;
  PK11_FreeSymKey(pageKey);
  if (ok) {
    static const char kDigits[] = "0123456789abcdef";
    char hex[64];
    for (uint32_t i = 0; i < 32; ++i) {
      // High half first: for i = 3 a byte 0xA7 puts 'a' at position 6 and '7' at position 7.
      hex[2 * i] = kDigits[bytes[i] >> 4];
      hex[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    aHex.AssignChars(hex, 64);
    explicit_bzero(hex, sizeof(hex));
  }
  explicit_bzero(bytes, sizeof(bytes));
  return ok ? BQ_OK : BQ_ERROR_FAILURE;
}

}  // namespace

bool EncryptionEnabled() { return StaticPrefMirrors::security_storage_encryption_sqlite_enabled(); }

void DatabaseKeyStore::Start() {
  // After this phase the observer could miss the shutdown topic, so the flag is set here and
  // nothing else is started.
  if (AppShutdown::HasReachedPhase(ShutdownPhase::KelcomWillShutdown)) {
    Lock lock(Mutex());
    State().mShuttingDown = true;
    return;
  }
  // The profile topics may already have been sent before Start, so their work is done once
  // directly.
  CacheProfilePath();
  OnProfileDoChange();
  OnProfileAfterChange();
  {
    Lock lock(Mutex());
    if (State().mObserver) {
      return;
    }
  }
  bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance();
  if (!service) {
    return;
  }
  RefPtr<KeyStoreObserver> observer = new KeyStoreObserver();
  for (const char* topic : {kProfileDoChange, kProfileAfterChange, kWillShutdown}) {
    if (BQ_FAILED(service->AddObserver(observer, topic, false))) {
      // All or none: after one failure the topics already added are taken off and mObserver stays
      // null, so a later Start tries again.
      RemoveFromTopics(service, observer);
      return;
    }
  }
  Lock lock(Mutex());
  State().mObserver = std::move(observer);
}

bqresult DatabaseKeyStore::getProfilePath(bqAString& aPath) {
  {
    Lock lock(Mutex());
    aPath.AssignString(State().mProfilePath);
  }
  if (!aPath.IsEmpty()) {
    return BQ_OK;
  }
  // Off the main thread nothing waits for it: the main thread may be waiting on a lock the
  // caller holds. The cache is filled at start and by the profile notifications.
  if (BQ_IsMainThread()) {
    CacheProfilePath();
    Lock lock(Mutex());
    aPath.AssignString(State().mProfilePath);
  }
  if (!aPath.IsEmpty()) {
    return BQ_OK;
  }
  HLV_LOG(sEncryptionLog, LogLevel::Warning, "Profile path not yet cached");
  return BQ_ERROR_NOT_INITIALIZED;
}

bool DatabaseKeyStore::isExemptFromEncryption(const bqACString& aPath) {
  // Either slash ends a directory: C:\p\key4.db gives the leaf key4.db with length 7, which
  // matches the table. A path that ends in a slash has an empty leaf and matches nothing.
  const char* begin = aPath.BeginReading();
  const char* leaf = begin;
  for (uint32_t i = 0; i < aPath.Length(); ++i) {
    if (begin[i] == '/' || begin[i] == '\\') {
      leaf = begin + i + 1;
    }
  }
  const size_t length = size_t(begin + aPath.Length() - leaf);
  for (const char* name : kExemptLeafNames) {
    if (strlen(name) == length && !memcmp(name, leaf, length)) {
      return true;
    }
  }
  return false;
}

bqresult DatabaseKeyStore::shouldEncryptDatabase(const bqACString& aPath, uint8_t* aDecision) {
  // With the preference off the answer needs no profile path, so it works before one is cached.
  // Later failures return without touching aDecision, and ObfsOpen then refuses the open.
  if (!EncryptionEnabled()) {
    *aDecision = kDecisionPlaintext;
    return BQ_OK;
  }
  bqString profilePath;
  BQ_TRY(getProfilePath(profilePath));
  bqCOMPtr<bqIFile> profile;
  bqCOMPtr<bqIFile> database;
  BQ_TRY(NewLocalFileUtf16(profilePath, getter_AddRefs(profile)));
  BQ_TRY(NewLocalFileUtf8(aPath, getter_AddRefs(database)));
  bool inside = false;
  BQ_TRY(profile->Contains(database, &inside));
  if (inside) {
    *aDecision = isExemptFromEncryption(aPath) ? kDecisionPlaintext : kDecisionEncrypt;
  } else {
    *aDecision = kDecisionPlaintext;
    HLV_LOG(sEncryptionLog, LogLevel::Debug, "Database outside profile; opening unencrypted");
  }
  return BQ_OK;
}

bqresult DatabaseKeyStore::GetEncryptionKey(const bqACString& aPath, bool aMustExist,
                                            bqACString& aKey) {
  // The mutex is held for the lockstore and the salt, then the key is derived from local copies
  // without it. BQ_ERROR_NOT_AVAILABLE from getDek is taken as "no data key yet", which allows
  // creation only without aMustExist.
  bqString profilePath;
  BQ_TRY(getProfilePath(profilePath));
  bqCOMPtr<bqIFile> profile;
  bqCOMPtr<bqIFile> database;
  BQ_TRY(NewLocalFileUtf16(profilePath, getter_AddRefs(profile)));
  BQ_TRY(NewLocalFileUtf8(aPath, getter_AddRefs(database)));
  bqCString name;
  // This relative name selects the data key and is also the HKDF info. Moving the whole profile
  // keeps the name; renaming a database inside it asks for a different key.
  BQ_TRY(database->GetRelativePath(profile, name));

  const security::LockstoreHooks& lockstore = security::GetLockstoreHooks();
  bqTArray<uint8_t> dataKey;
  uint8_t salt[32];
  bqresult rv;
  {
    Lock lock(Mutex());
    KeyStoreState& state = State();
    if (state.mShuttingDown) {
      HLV_LOG(sEncryptionLog, LogLevel::Warning, "Encryption key requested during shutdown");
      return BQ_ERROR_FAILURE;
    }
    if (!state.mLockstore) {
      bqCString utf8Profile;
      if (!AppendUtf16AsUtf8(utf8Profile, state.mProfilePath.BeginReading(),
                             state.mProfilePath.Length(), 0)) {
        return BQ_ERROR_OUT_OF_MEMORY;
      }
      rv = lockstore.keystoreOpen(utf8Profile, &state.mLockstore);
      if (BQ_FAILED(rv)) {
        state.mLockstore = nullptr;
        HLV_LOG(sEncryptionLog, LogLevel::Error, "keystore_open failed: 0x%x", uint32_t(rv));
        return rv;
      }
      HLV_LOG(sEncryptionLog, LogLevel::Info, "Lockstore opened");
    }
    if (state.mKekReference.IsEmpty()) {
      rv = lockstore.keystoreCreateKek(state.mLockstore, "local", "sqlite", bqCString(), 0,
                                       state.mKekReference);
      if (BQ_FAILED(rv)) {
        state.mKekReference.Truncate();
        HLV_LOG(sEncryptionLog, LogLevel::Error, "keystore_create_kek failed: 0x%x",
                uint32_t(rv));
        return rv;
      }
    }
    rv = lockstore.getDek(state.mLockstore, name, state.mKekReference, dataKey);
    if (rv == BQ_ERROR_NOT_AVAILABLE && !aMustExist) {
      if (state.mMarkerWriteFailed) {
        HLV_LOG(sEncryptionLog, LogLevel::Error,
                "EncryptedDatabases marker absent; refusing to encrypt %s", name.get());
        return BQ_ERROR_FAILURE;
      }
      const bqresult created =
          lockstore.createDek(state.mLockstore, name, state.mKekReference, true, 32);
      // A failure here is not final: the second getDek decides whether there is a key, whoever
      // made it.
      if (BQ_FAILED(created)) {
        HLV_LOG(sEncryptionLog, LogLevel::Debug, "create_dek returned 0x%x; re-reading",
                uint32_t(created));
      }
      dataKey.Clear();
      rv = lockstore.getDek(state.mLockstore, name, state.mKekReference, dataKey);
    }
    if (BQ_SUCCEEDED(rv)) {
      // Fetched only once there is a data key, so that a refused request creates no salt.
      rv = GetSalt(state);
      if (BQ_SUCCEEDED(rv)) {
        // A copy, because shutdown can wipe mSalt as soon as the mutex is released.
        memcpy(salt, state.mSalt, sizeof(salt));
      } else {
        explicit_bzero(dataKey.Elements(), dataKey.Length());
        return rv;
      }
    }
  }
  if (BQ_FAILED(rv)) {
    if (aMustExist && rv == BQ_ERROR_NOT_AVAILABLE) {
      HLV_LOG(sEncryptionLog, LogLevel::Error,
              "missing DEK for an existing encrypted database; failing the open");
    } else {
      HLV_LOG(sEncryptionLog, LogLevel::Error, "get_dek failed: 0x%x", uint32_t(rv));
    }
    return rv == BQ_ERROR_NOT_AVAILABLE ? BQ_ERROR_FAILURE : rv;
  }
  if (dataKey.Length() != 32) {
    HLV_LOG(sEncryptionLog, LogLevel::Error, "Unexpected DEK length %zu",
            size_t(dataKey.Length()));
    explicit_bzero(dataKey.Elements(), dataKey.Length());
    explicit_bzero(salt, sizeof(salt));
    return BQ_ERROR_UNEXPECTED;
  }
  rv = DerivePageKey(dataKey, salt, name, aKey);
  explicit_bzero(dataKey.Elements(), dataKey.Length());
  explicit_bzero(salt, sizeof(salt));
  return rv;
}

bqresult DatabaseKeyStore::toSqliteUriPath(bqACString& aPath) {
  // \\?\C:\p\a.sqlite loses its first four characters, turns into C:/p/a.sqlite and gets a leading
  // slash: /C:/p/a.sqlite. That slash is the form SQLite expects for a drive letter in a "file:"
  // URI.
  bqCString path;
  const char* begin = aPath.BeginReading();
  uint32_t start = 0;
  if (aPath.Length() >= 4 && !memcmp(begin, "\\\\?\\", 4)) {
    start = 4;
  }
  path.AssignChars(begin + start, aPath.Length() - start);
  char* chars = path.BeginWriting();
  for (uint32_t i = 0; i < path.Length(); ++i) {
    if (chars[i] == '\\') {
      chars[i] = '/';
    }
  }
  if (path.Length() >= 2 && ((chars[0] >= 'a' && chars[0] <= 'z') ||
                             (chars[0] >= 'A' && chars[0] <= 'Z')) &&
      chars[1] == ':') {
    path.InsertChar('/', 0);
  }
  bqCString escaped;
  // A '?' or '#' in a file name would otherwise end the path part of the URI.
  if (EscapeURLView(path,
                    ESCAPE_URL_DIRECTORY | ESCAPE_URL_FILE_BASENAME | ESCAPE_URL_FILE_EXTENSION |
                        ESCAPE_URL_FORCED,
                    escaped)) {
    aPath.AssignString(escaped);
  } else {
    aPath.AssignString(path);
  }
  return BQ_OK;
}

void DatabaseKeyStore::ResetForTesting() {
  // Runs before the mutex is taken because it takes the mutex itself. It also sets mShuttingDown,
  // which is why the flag is cleared afterwards. The observer is gone until the next Start.
  ShutDownKeyStore();
  Lock lock(Mutex());
  KeyStoreState& state = State();
  state.mShuttingDown = false;
  state.mMarkerWriteFailed = false;
}

// ---- The compatibility marker ----------------------------------------------------------------

bqresult WriteEncryptedDatabasesMarker() {
  // Returns BQ_OK without writing when there is no profile directory or no ini file that parses.
  // Only a failed open or write is reported, and OnProfileAfterChange then sets
  // mMarkerWriteFailed.
  bqDirectoryService* service = bqDirectoryService::gService;
  if (!service) {
    return BQ_OK;
  }
  bqCOMPtr<bqIFile> file;
  if (BQ_FAILED(service->Get("ProfDS", bqIFile::kIID,
                             reinterpret_cast<void**>(getter_AddRefs(file)))) ||
      !file) {
    if (BQ_FAILED(service->Get("ProfD", bqIFile::kIID,
                               reinterpret_cast<void**>(getter_AddRefs(file)))) ||
        !file) {
      return BQ_OK;
    }
  }
  bqCOMPtr<bqIFile> ini;
  if (BQ_FAILED(file->Clone(getter_AddRefs(ini))) ||
      BQ_FAILED(ini->Append(bqString(u"compatibility.ini")))) {
    return BQ_OK;
  }
  bqString path;
  if (BQ_FAILED(ini->GetPath(path))) {
    return BQ_OK;
  }
  bqINIParser_internal parser;
  if (BQ_FAILED(parser.ParseFile(path.get()))) {
    return BQ_OK;
  }
  bqCString value;
  // Whatever its value, an existing entry is enough. This keeps the repeated calls, from Start and
  // from the profile topic, from adding the line twice.
  if (BQ_SUCCEEDED(parser.GetValue("Compatibility", "EncryptedDatabases", value))) {
    return BQ_OK;
  }
  constexpr int32_t kReadWrite = 0x04;
  constexpr int32_t kAppend = 0x10;
  KTFileDesc* fd = nullptr;
  if (BQ_FAILED(ini->OpenKerntimeFileDesc(kReadWrite | kAppend, 0600, &fd)) || !fd) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // The leading line break ends a last line that had none. The text is 24 bytes without its
  // terminator, and a shorter write counts as failed.
  static const char kLine[] = "\r\nEncryptedDatabases=1\r\n";
  const int32_t written = KT_Write(fd, kLine, int32_t(sizeof(kLine) - 1));
  (void)KT_Close(fd);  // an append that was written stays written
  return written == int32_t(sizeof(kLine) - 1) ? BQ_OK : BQ_ERROR_FAILURE;
}

namespace {
constinit halvane::Seam<KeyStoreStartupHooks> sKeyStoreStartupSeam({
    .writeEncryptedDatabasesMarker = WriteEncryptedDatabasesMarker,
});
}  // namespace

halvane::Seam<KeyStoreStartupHooks>& KeyStoreStartupSeam() { return sKeyStoreStartupSeam; }

}  // namespace halvane::storage

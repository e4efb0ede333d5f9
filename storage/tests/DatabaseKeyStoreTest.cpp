// The database key store: decisions, keys, the marker, shutdown, the URI form of paths, and
// requests from other threads (also under ThreadSanitizer).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Locks.h"
#include "storage/tests/EncryptionTestSupport.h"

namespace halvane::storage::testing {
namespace {

class DatabaseKeyStoreTest : public EncryptedStorageTest {
 protected:
  bqCString Win(const std::string& aHost) const { return bqCString(WindowsPath(aHost).c_str()); }
};

TEST_F(DatabaseKeyStoreTest, Decisions) {
  const std::string profileWin = WindowsPath(mProfile);
  struct Row {
    const char* mName;
    bool mPreference;
    std::string mPath;
    uint8_t mDecision;
  } rows[] = {
      {"outside the profile", true, WindowsPath(Path("x.sqlite")), kDecisionPlaintext},
      {"a sibling sharing the prefix", true, profileWin + "2\\x.sqlite", kDecisionPlaintext},
      {"key4.db inside", true, profileWin + "\\key4.db", kDecisionPlaintext},
      {"lockstore inside", true, profileWin + "\\lockstore.keys.sqlite", kDecisionPlaintext},
      {"inside", true, profileWin + "\\places.sqlite", kDecisionEncrypt},
      {"in a subdirectory", true, profileWin + "\\storage\\default\\a.sqlite", kDecisionEncrypt},
      {"other case of the profile", true, "c" + profileWin.substr(1) + "\\p.sqlite",
       kDecisionEncrypt},
  };
  for (const Row& row : rows) {
    SetEncryptionPreference(row.mPreference);
    uint8_t decision = kDecisionUnset;
    EXPECT_EQ(DatabaseKeyStore::shouldEncryptDatabase(bqCString(row.mPath.c_str()), &decision),
              BQ_OK)
        << row.mName;
    EXPECT_EQ(decision, row.mDecision) << row.mName;
  }

  // With the preference off nothing needs the profile path, which is gone here.
  ASSERT_EQ(bqDirectoryService::gService->Undefine("ProfD"), BQ_OK);
  DatabaseKeyStore::ResetForTesting();
  SetEncryptionPreference(false);
  uint8_t decision = kDecisionUnset;
  EXPECT_EQ(DatabaseKeyStore::shouldEncryptDatabase(Win(ProfilePath("a.sqlite")), &decision),
            BQ_OK);
  EXPECT_EQ(decision, kDecisionPlaintext);
  SetEncryptionPreference(true);
  decision = kDecisionUnset;
  EXPECT_EQ(DatabaseKeyStore::shouldEncryptDatabase(Win(ProfilePath("a.sqlite")), &decision),
            BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(decision, kDecisionUnset);
  EXPECT_NE(CapturedLog().find("Profile path not yet cached"), std::string::npos);
}

TEST_F(DatabaseKeyStoreTest, KeysAreMadeOnceAndGivenAgain) {
  bqCString first;
  ASSERT_EQ(DatabaseKeyStore::GetEncryptionKey(Win(ProfilePath("a.sqlite")), false, first), BQ_OK);
  ASSERT_EQ(first.Length(), 64u);
  for (char c : std::string(first.get())) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << first.get();
  }
  bqCString again;
  ASSERT_EQ(DatabaseKeyStore::GetEncryptionKey(Win(ProfilePath("a.sqlite")), true, again), BQ_OK);
  EXPECT_TRUE(again.EqualsString(first));
  bqCString other;
  ASSERT_EQ(DatabaseKeyStore::GetEncryptionKey(Win(ProfilePath("b.sqlite")), false, other), BQ_OK);
  EXPECT_FALSE(other.EqualsString(first));
  const auto keys = FakeLockstoreKeys(mProfile);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.at("a.sqlite").size(), 64u) << "32 bytes";

  bqCString missing;
  EXPECT_EQ(DatabaseKeyStore::GetEncryptionKey(Win(ProfilePath("c.sqlite")), true, missing),
            BQ_ERROR_FAILURE);
  EXPECT_NE(CapturedLog().find("missing DEK for an existing encrypted database; failing the open"),
            std::string::npos);
  EXPECT_EQ(FakeLockstoreKeys(mProfile).size(), 2u);
}

TEST_F(DatabaseKeyStoreTest, AFailedMarkerWriteRefusesOnlyNewKeys) {
  bqCString existing;
  ASSERT_EQ(DatabaseKeyStore::GetEncryptionKey(Win(ProfilePath("a.sqlite")), false, existing),
            BQ_OK);
  {
    halvane::AutoSeamOverride<KeyStoreStartupHooks> failing(
        KeyStoreStartupSeam(),
        {.writeEncryptedDatabasesMarker = [] { return BQ_ERROR_NOT_AVAILABLE; }});
    UseProfile(mProfile);
  }
  EXPECT_NE(CapturedLog().find("Failed to write EncryptedDatabases marker (0x"),
            std::string::npos);
  bqCString again;
  EXPECT_EQ(DatabaseKeyStore::GetEncryptionKey(Win(ProfilePath("a.sqlite")), false, again), BQ_OK);
  EXPECT_TRUE(again.EqualsString(existing));
  bqCString fresh;
  EXPECT_EQ(DatabaseKeyStore::GetEncryptionKey(Win(ProfilePath("new.sqlite")), false, fresh),
            BQ_ERROR_FAILURE);
  EXPECT_NE(CapturedLog().find("EncryptedDatabases marker absent; refusing to encrypt new.sqlite"),
            std::string::npos);
}

TEST_F(DatabaseKeyStoreTest, TheMarkerIsAppendedOnce) {
  const std::string ini = ProfilePath("compatibility.ini");
  struct Row {
    const char* mBefore;
    const char* mAfter;
  } rows[] = {
      {"[Compatibility]\r\nLastVersion=1\r\n",
       "[Compatibility]\r\nLastVersion=1\r\n\r\nEncryptedDatabases=1\r\n"},
      {"[Compatibility]\r\nEncryptedDatabases=1\r\n", "[Compatibility]\r\nEncryptedDatabases=1\r\n"},
  };
  for (const Row& row : rows) {
    WriteFileBytes(ini, row.mBefore);
    EXPECT_EQ(WriteEncryptedDatabasesMarker(), BQ_OK);
    EXPECT_EQ(WriteEncryptedDatabasesMarker(), BQ_OK);
    EXPECT_EQ(ReadFileBytes(ini), row.mAfter);
  }
}

TEST_F(DatabaseKeyStoreTest, RequestsFailAfterTheWillShutdownTopic) {
  bqCString key;
  ASSERT_EQ(DatabaseKeyStore::GetEncryptionKey(Win(ProfilePath("a.sqlite")), false, key), BQ_OK);
  bqCOMPtr<bqIObserverService> observers = services::GetObserverServiceInstance();
  ASSERT_TRUE(observers);
  ASSERT_EQ(observers->NotifyObservers(nullptr, "kelcom-will-shutdown", nullptr), BQ_OK);
  EXPECT_EQ(DatabaseKeyStore::GetEncryptionKey(Win(ProfilePath("a.sqlite")), true, key),
            BQ_ERROR_FAILURE);
  const std::string log = CapturedLog();
  EXPECT_NE(log.find("Shutting down lockstore"), std::string::npos);
  EXPECT_NE(log.find("Encryption key requested during shutdown"), std::string::npos);
  uint8_t decision = kDecisionUnset;
  EXPECT_EQ(DatabaseKeyStore::shouldEncryptDatabase(Win(ProfilePath("a.sqlite")), &decision),
            BQ_OK)
      << "the main thread caches the path again";
}

TEST_F(DatabaseKeyStoreTest, UriPaths) {
  struct Row {
    const char* mPath;
    const char* mUri;
  } rows[] = {
      {"\\\\?\\C:\\a\\x.sqlite", "/C:/a/x.sqlite"},
      {"C:\\a b\\x.sqlite", "/C:/a%20b/x.sqlite"},
      {"C:\\a?b#c\\x%y&z.sqlite", "/C:/a%3Fb%23c/x%25y&z.sqlite"},
      {"C:\\r\xc3\xa9sum\xc3\xa9.sqlite", "/C:/r%C3%A9sum%C3%A9.sqlite"},
      {"/already/slashed.sqlite", "/already/slashed.sqlite"},
  };
  for (const Row& row : rows) {
    bqCString path(row.mPath);
    EXPECT_EQ(DatabaseKeyStore::toSqliteUriPath(path), BQ_OK);
    EXPECT_STREQ(path.get(), row.mUri) << row.mPath;
  }
}

// Several execution threads ask for the key of one new database at once: one data key is made
// and every thread gets the same text.
TEST_F(DatabaseKeyStoreTest, ConcurrentRequestsShareOneKey) {
  constexpr int kThreads = 4;
  std::vector<RefPtr<bqIThread>> threads(kThreads);
  std::vector<std::string> keys(kThreads);
  std::atomic<int> done{0};
  const bqCString path = Win(ProfilePath("shared.sqlite"));
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(BQ_NewNamedThread(bqCString("keys"), getter_AddRefs(threads[i])), BQ_OK);
    ASSERT_EQ(threads[i]->Dispatch(NewRunnableFunction("key", [&, i] {
                                     bqCString key;
                                     if (BQ_SUCCEEDED(DatabaseKeyStore::GetEncryptionKey(
                                             path, false, key))) {
                                       keys[i] = key.get();
                                     }
                                     ++done;
                                   }),
                                   bqIEventTarget::DISPATCH_NORMAL),
              BQ_OK);
  }
  ASSERT_TRUE(SpinUntil([&] { return done.load() == kThreads; }));
  for (RefPtr<bqIThread>& thread : threads) {
    EXPECT_EQ(thread->Shutdown(), BQ_OK);
  }
  for (const std::string& key : keys) {
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key, keys[0]);
  }
  EXPECT_EQ(FakeLockstoreKeys(mProfile).size(), 1u);
}

// Off the main thread an uncached profile path fails at once instead of waiting for the main
// thread, which may be waiting on a lock the requester holds.
TEST_F(DatabaseKeyStoreTest, AnUncachedPathOffTheMainThreadDoesNotWaitForIt) {
  ASSERT_EQ(bqDirectoryService::gService->Undefine("ProfD"), BQ_OK);
  DatabaseKeyStore::ResetForTesting();
  detail::MutexImpl monitor;
  std::atomic<bool> holding{false};
  std::atomic<bqresult> result{BQ_OK};
  RefPtr<bqIThread> thread;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("opener"), getter_AddRefs(thread)), BQ_OK);
  ASSERT_EQ(thread->Dispatch(NewRunnableFunction("open", [&] {
                               std::lock_guard<detail::MutexImpl> lock(monitor);
                               holding = true;
                               usleep(20000);  // the main thread is blocked on the monitor now
                               bqString path;
                               result.store(DatabaseKeyStore::getProfilePath(path));
                             }),
                             bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  while (!holding.load()) {
    usleep(1000);
  }
  {
    std::lock_guard<detail::MutexImpl> lock(monitor);  // waits for the request to return
  }
  EXPECT_EQ(result.load(), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(thread->Shutdown(), BQ_OK);
}

}  // namespace
}  // namespace halvane::storage::testing

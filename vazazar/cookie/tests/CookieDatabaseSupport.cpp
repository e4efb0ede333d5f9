/*
 * Gives the database tests a scratch profile under /tmp and drives a persistent storage into known
 * states. Start opens the database and waits for its read, Offer hands over cookies, and Flush
 * pushes the queued changes to disk. Query and ExecRaw then work on the same file through a SQLite
 * connection of their own, so a test can compare the file with the storage's memory. A recorder
 * appends observer topics to mTopics, which Stop relies on to learn that the close has finished.
 * TearDown stops the storages before it resets the services they use.
 */
#include "vazazar/cookie/tests/CookieDatabaseSupport.h"

#include <dirent.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/lifecycle/AsyncShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/wardlock3/kerntime.h"
#include "storage/hlvStorageService.h"
#include "toolkit/vre/BootstrapImpl.h"
#include "vazazar/cookie/CookieChecks.h"
#include "vazazar/dns/bqIEffectiveTLDService.h"

namespace halvane::net::testing {

namespace {

// The recorder sees only topics listed here; Stop depends on "cookie-db-closed" being among them.
const char* const kTopics[] = {"cookie-db-read",       "cookie-db-closed",
                               "cookie-db-rebuilding", "cookie-saved-on-disk",
                               "cookies-validated",    "cookie-changed",
                               "session-cookie-changed"};

class TopicRecorder final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  explicit TopicRecorder(std::vector<std::string>* aTopics) : mTopics(aTopics) {}
  bqresult Observe(bqISupports*, const char* aTopic, const char16_t*) override {
    // Flushes write to disk in the background; their topic says nothing a test waits on here.
    if (strcmp(aTopic, "cookie-saved-on-disk") != 0) mTopics->push_back(aTopic);
    return BQ_OK;
  }

 private:
  ~TopicRecorder() = default;
  // Borrowed from the fixture, which must outlive the recorder's registration; TearDown resets the
  // observer service while the vector still exists.
  std::vector<std::string>* mTopics;
};
BQ_IMPL_ISUPPORTS(TopicRecorder, bqIObserver)

void RemoveTree(const std::string& aPath) {
  if (DIR* dir = opendir(aPath.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // The profile is taken to be flat: unlink does not remove subdirectories, and the rmdir
      // below succeeds only on an empty directory.
      unlink((aPath + "/" + name).c_str());
    }
    closedir(dir);
  }
  rmdir(aPath.c_str());
}

// The file classes take Windows paths here, so "/tmp/x" becomes "C:\tmp\x".
RefPtr<bqIFile> FileFor(const std::string& aHostPath) {
  std::string path = "C:" + aHostPath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  RefPtr<bqIFile> file;
  EXPECT_EQ(BQ_NewLocalFileFromUTF8(bqCString(path.c_str()), getter_AddRefs(file)), BQ_OK);
  return file;
}

}  // namespace

void CookieDatabaseTest::SetUp() {
  CookieTest::SetUp();
  // Created once for the process and kept, so SQLite stays initialized from one test to the next.
  static AutoSQLiteLifetime* sLifetime = new AutoSQLiteLifetime();
  (void)sLifetime;
  sNow = KT_Now();  // the database's own SQL reads the real clock
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/cookie_tests.XXXXXX";
  const char* dir = mkdtemp(pattern);
  ASSERT_NE(dir, nullptr);
  mDir = dir;
  bqDirectoryService::Create();
  ASSERT_EQ(bqDirectoryService::gService->Set("ProfD", FileFor(mDir)), BQ_OK);
  mObserver = new TopicRecorder(&mTopics);
  bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
  ASSERT_TRUE(obs);
  for (const char* topic : kTopics) ASSERT_EQ(obs->AddObserver(mObserver, topic, false), BQ_OK);
}

void CookieDatabaseTest::TearDown() {
  // Every storage a test started is closed, which also ends its listeners' references.
  for (RefPtr<CookiePersistentStorage>& storage : mStarted) Stop(storage);
  mStarted.clear();
  // Runs what the closes left queued while the services still exist. It does not wait for new
  // events, and the bound keeps an event that requeues itself from hanging the test.
  for (int i = 0; i < 1000 && ProcessNextEventOn(nullptr, false); ++i) {
  }
  services::detail::ResetObserverServiceForTesting();
  mObserver = nullptr;
  storage::Service::ResetForTesting();
  halvane::detail::ResetAsyncShutdownForTesting();
  bqDirectoryService::Shutdown();
  CookieTest::TearDown();
  RemoveTree(mDir);
}

RefPtr<CookiePersistentStorage> CookieDatabaseTest::Start() {
  RefPtr<CookiePersistentStorage> storage = CookiePersistentStorage::Create();
  storage->StartDatabase();
  storage->EnsureReadComplete();
  // Remembered so that TearDown can close it even if the test ends early.
  mStarted.push_back(storage);
  return storage;
}

// A storage the test stopped itself comes here again from TearDown through mStarted; it has no
// connection left by then, so no topic is awaited.
void CookieDatabaseTest::Stop(RefPtr<CookiePersistentStorage>& aStorage) {
  if (!aStorage) return;
  const bool connected = aStorage->HasConnection();
  // Counted before Close, since earlier stops in the same test have left the same topic behind and
  // its mere presence would end the wait at once.
  const size_t closed = std::count(mTopics.begin(), mTopics.end(), "cookie-db-closed");
  aStorage->Close();
  if (connected) {
    EXPECT_TRUE(SpinEventLoopUntil("close", [&] {
      return size_t(std::count(mTopics.begin(), mTopics.end(), "cookie-db-closed")) > closed;
    }));
  }
  aStorage = nullptr;
}

RefPtr<CookiePersistentStorage> CookieDatabaseTest::Restart(
    RefPtr<CookiePersistentStorage>& aStorage) {
  Stop(aStorage);
  return Start();
}

void CookieDatabaseTest::Flush(CookiePersistentStorage* aStorage) {
  CookieDBWriteQueue& queue = aStorage->WriteQueueForTesting();
  queue.CancelTimer();
  queue.Flush();
  EXPECT_TRUE(SpinEventLoopUntil("flush", [&] {
    // Changes that were held back by a running batch are sent as soon as it completes, without
    // waiting for the timer. The loop ends once nothing is in flight and nothing is pending.
    if (queue.InFlight() == 0 && queue.HasPending()) {
      queue.CancelTimer();
      queue.Flush();
    }
    return queue.InFlight() == 0 && !queue.HasPending();
  }));
}

RefPtr<Cookie> CookieDatabaseTest::MakeRecord(const std::string& aName, const std::string& aValue,
                                              const std::string& aHost,
                                              const OriginAttributes& aAttrs) {
  // Only builds the record; unlike Offer it does not touch a storage, which suits tests that feed
  // the write queue directly.
  return Make(aName, aValue, aHost, "/", aAttrs);
}

void CookieDatabaseTest::Offer(CookiePersistentStorage* aStorage, const std::string& aName,
                               const std::string& aValue, const std::string& aHost,
                               const std::string& aPath, bool aSession,
                               const OriginAttributes& aAttrs) {
  RefPtr<Cookie> cookie = Make(aName, aValue, aHost, aPath, aAttrs);
  cookie->SetIsSession(aSession);
  std::string base;
  ASSERT_EQ(CookieChecks::BaseDomainForHost(TLD(), aHost, base), BQ_OK);
  aStorage->AddCookie(nullptr, base, aAttrs, cookie, sNow, CookieAddContext());
}

void CookieDatabaseTest::UseProfile(const std::string& aDir) {
  // From here on mDir is the caller's directory, so TearDown would remove that one.
  RemoveTree(mDir);
  mDir = aDir;
  ASSERT_EQ(bqDirectoryService::gService->Undefine("ProfD"), BQ_OK);
  ASSERT_EQ(bqDirectoryService::gService->Set("ProfD", FileFor(mDir)), BQ_OK);
}

void CookieDatabaseTest::ResetProfile() {
  // SQLite's companion files go too, because a leftover log must not be applied to the next
  // database of the same name. Files that do not exist are skipped silently.
  for (const char* suffix : {"", "-wal", "-shm", "-journal", ".bak"}) {
    unlink((DbPath() + suffix).c_str());
  }
}

std::vector<std::string> CookieDatabaseTest::Query(const std::string& aSQL) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // Opened without the create flag, so a missing database fails the test and is not replaced by an
  // empty one.
  EXPECT_EQ(sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, aSQL.c_str(), -1, &stmt, nullptr), SQLITE_OK) << aSQL;
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

void CookieDatabaseTest::ExecRaw(const std::string& aSQL) {
  sqlite3* db = nullptr;
  // May create the file, which lets a test lay down an old schema before any storage starts.
  ASSERT_EQ(sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr),
            SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, aSQL.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << aSQL << ": " << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::vector<std::string> CookieDatabaseTest::Split(const std::string& aRow) {
  std::vector<std::string> fields;
  std::stringstream stream(aRow);
  std::string field;
  while (std::getline(stream, field, '|')) fields.push_back(field);
  // getline reports no empty field after a final separator: "a|1|" would give two fields, and this
  // adds the third.
  if (!aRow.empty() && aRow.back() == '|') fields.push_back("");
  return fields;
}

}  // namespace halvane::net::testing

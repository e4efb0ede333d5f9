/*
 * Runs the persistent cookie storage against real SQLite files: restarts, the write queue, schema
 * migration, broken files, failed opens, row checks on load and the validation pass. The usual
 * path is to prepare a file or offer cookies, flush, and then compare three views: the rows in the
 * file, the cookies in memory and the recorded topics. Writes and closes finish on the event loop,
 * so a test must flush or spin it before looking at the file. Tests that lay down rows by hand do
 * so while no storage is running, then start one to read them.
 */
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/lifecycle/AsyncShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "storage/hlvStorageService.h"
#include "toolkit/vre/BootstrapImpl.h"
#include "vazazar/cookie/CookieDBWriteQueue.h"
#include "vazazar/cookie/CookiePersistentStorage.h"
#include "vazazar/cookie/SetCookieParser.h"
#include "vazazar/cookie/tests/CookieDatabaseSupport.h"

namespace halvane::net::testing {
namespace {

// One day in microseconds, the unit of sNow and the updateTime column; the expiry column is in
// milliseconds.
constexpr int64_t kDay = 86400 * int64_t(1000000);

TEST_F(CookieDatabaseTest, NewProfileGetsTheCurrentSchemaAndReadsNothing) {
  RefPtr<CookiePersistentStorage> storage = Start();
  EXPECT_TRUE(storage->HasConnection());
  EXPECT_EQ(storage->CookieCount(), 0u);
  EXPECT_EQ(Query("PRAGMA user_version"), std::vector<std::string>{"17"});
  EXPECT_EQ(Query("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // The read is announced even though there was nothing to read, and no rebuilding topic may
  // appear.
  EXPECT_EQ(Topics(), std::vector<std::string>{"cookie-db-read"});
}

TEST_F(CookieDatabaseTest, CookiesSurviveARestart) {
  RefPtr<CookiePersistentStorage> storage = Start();
  Offer(storage, "a", "1", "www.example.com", "/", /* aSession */ false);
  Offer(storage, "s", "1", "www.example.com", "/", /* aSession */ true);
  OriginAttributes container;
  // Same name, host and path as the first cookie, but another container, so it must become a row
  // of its own and not overwrite value "1".
  container.mUserContextId = 3;
  Offer(storage, "a", "2", "www.example.com", "/", false, container);
  Flush(storage);
  // The session cookie "s" is missing from the file: it lives in memory only and is gone after the
  // restart below, which leaves two cookies.
  EXPECT_EQ(Query("SELECT name, value, originAttributes FROM hlv_cookies ORDER BY value"),
            (std::vector<std::string>{"a|1|", "a|2|^userContextId=3"}));
  storage = Restart(storage);
  EXPECT_EQ(storage->CookieCount(), 2u);
  std::vector<RefPtr<Cookie>> cookies;
  storage->CookiesForKey("example.com", container, cookies);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0]->Value(), "2");
}

TEST_F(CookieDatabaseTest, WriteQueueCoalescesChangesPerRow) {
  RefPtr<CookiePersistentStorage> storage = Start();
  CookieDBWriteQueue& queue = storage->WriteQueueForTesting();
  RefPtr<Cookie> a = MakeRecord("a", "1", "www.example.com");
  RefPtr<Cookie> a2 = MakeRecord("a", "2", "www.example.com");
  struct Row {
    std::vector<OpType> mOps;
    // No value means that the operations cancelled out and no entry is left.
    std::optional<OpType> mPending;
  };
  // What remains depends on whether the file already holds the row. Insert then Remove cancels,
  // since nothing was written yet. Remove then Insert becomes Replace, because the old row is
  // still there, and a Remove after that must stay a Remove for the same reason. An Insert absorbs
  // later updates and replacements, as the row is still new to the file. An Update after a Remove
  // must not bring the row back.
  const Row rows[] = {
      {{OpType::Insert, OpType::Remove}, std::nullopt},
      {{OpType::Remove, OpType::Insert}, OpType::Replace},
      {{OpType::Insert, OpType::Update}, OpType::Insert},
      {{OpType::Update, OpType::Update}, OpType::Update},
      {{OpType::Update, OpType::Remove}, OpType::Remove},
      {{OpType::Remove, OpType::Update}, OpType::Remove},
      {{OpType::Replace, OpType::Remove}, OpType::Remove},
      {{OpType::Replace, OpType::Insert}, OpType::Replace},
      {{OpType::Insert, OpType::Replace}, OpType::Insert},
  };
  for (const Row& row : rows) {
    // Drops the entry of the row before together with its timer, so these operations do not get
    // written to the file.
    queue.Clear();
    queue.CancelTimer();
    for (OpType op : row.mOps) queue.Add(a, op);
    OpType pending;
    const bool has = queue.PendingOp(*a, &pending);
    EXPECT_EQ(has, row.mPending.has_value());
    if (has && row.mPending) {
      EXPECT_EQ(pending, *row.mPending);
    }
  }
  queue.Clear();

  // Rows that differ only in their attributes are separate entries.
  OriginAttributes partition;
  partition.mPartitionKey = "(https,top.com)";
  queue.Add(a, OpType::Insert);
  queue.Add(MakeRecord("a", "1", "www.example.com", partition), OpType::Insert);
  EXPECT_EQ(queue.PendingCount(), 2u);
  queue.Clear();

  // A row deleted and added again in one batch: the delete runs first.
  queue.Add(a, OpType::Insert);
  Flush(storage);
  queue.Add(a, OpType::Remove);
  // The same key as "a" with another value: reading back "2" shows that the merged entry writes
  // the newer record, not the one it first held.
  queue.Add(a2, OpType::Insert);
  Flush(storage);
  EXPECT_EQ(Query("SELECT name, value FROM hlv_cookies"), std::vector<std::string>{"a|2"});
  // Inserted and removed before the flush: nothing is written.
  RefPtr<Cookie> b = MakeRecord("b", "1", "www.example.com");
  queue.Add(b, OpType::Insert);
  queue.Add(b, OpType::Remove);
  EXPECT_FALSE(queue.HasPending());
  // Several updates write the last access of the last record.
  RefPtr<Cookie> touched = MakeRecord("a", "2", "www.example.com");
  // A value that only this record has, so finding it in the file proves that the second update won
  // over a2's.
  touched->SetLastAccessed(12345);
  queue.Add(a2, OpType::Update);
  queue.Add(touched, OpType::Update);
  Flush(storage);
  EXPECT_EQ(Query("SELECT lastAccessed FROM hlv_cookies"), std::vector<std::string>{"12345"});
  // Still zero, so none of the batches above made the storage mark its database as corrupt.
  EXPECT_EQ(storage->CorruptFlag(), 0u);
}

TEST_F(CookieDatabaseTest, WriteQueueWaitsForTheBatchInFlight) {
  RefPtr<CookiePersistentStorage> storage = Start();
  CookieDBWriteQueue& queue = storage->WriteQueueForTesting();
  queue.Add(MakeRecord("a", "1", "h.com"), OpType::Insert);
  EXPECT_TRUE(queue.TimerArmed());
  // With the timer out of the way, the manual flush is what sends the batch, and the later checks
  // of TimerArmed start from a disarmed timer.
  queue.CancelTimer();
  queue.Flush();
  // The completion is delivered through the event loop, which has not run since the flush, so the
  // batch still counts as in flight.
  EXPECT_EQ(queue.InFlight(), 1);
  queue.Add(MakeRecord("b", "1", "h.com"), OpType::Insert);
  // While a batch is running, a new change only joins the pending ones; arming the timer is left
  // to the completion.
  EXPECT_FALSE(queue.TimerArmed());
  ASSERT_TRUE(SpinEventLoopUntil("batch", [&] { return queue.InFlight() == 0; }));
  EXPECT_TRUE(queue.TimerArmed());  // the completion armed it
  Flush(storage);
  EXPECT_EQ(Query("SELECT count(*) FROM hlv_cookies"), std::vector<std::string>{"2"});
}

TEST_F(CookieDatabaseTest, WriteQueueWithoutAConnectionDropsItsChanges) {
  // Statements that were never given a connection, as for a storage whose database could not be
  // opened.
  CookieDBStatements none;
  CookieDBWriteQueue queue(&none);
  for (int i = 0; i < 5; ++i) queue.Add(MakeRecord("c" + std::to_string(i), "v", "h.com"),
                                        OpType::Insert);
  queue.CancelTimer();
  queue.Flush();
  // The changes are discarded and not kept for a later try, so the queue cannot grow without limit
  // when there is no database.
  EXPECT_FALSE(queue.HasPending());
  EXPECT_EQ(queue.InFlight(), 0);
}

// Without a profile directory: the dying child of the death test leaves nothing behind.
using CookieWriteQueueTest = CookieTest;

TEST_F(CookieWriteQueueTest, AnUnknownOperationOnAPendingRowStops) {
  // This style starts the test program afresh for the child instead of carrying on from a fork,
  // which matters when other threads may exist in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CookieDBStatements none;
  CookieDBWriteQueue queue(&none);
  RefPtr<Cookie> a = Make("a", "1", "h.com");
  // The operation is judged only when it is merged with an entry for the same row, so one has to
  // be pending first.
  queue.Add(a, OpType::Insert);
  EXPECT_DEATH(queue.Add(a, OpType(4)), "Unhandled OpType");
  // The death happened in the child; here the insert is still pending and its timer armed, and
  // both must go before the queue and its statements leave scope.
  queue.Clear();
  queue.CancelTimer();
}

TEST_F(CookieDatabaseTest, OldSchemasMigrate) {
  const int64_t nowS = time(nullptr);
  struct Row {
    const char* mName;
    int mVersion;
    std::vector<std::string> mSetup;
    std::vector<std::string> mExpected;  // name|value|host|expiry-class|sameSite
  };
  // Still has the rawSameSite column, which the migration must fold into sameSite and then remove.
  const std::string v12Table =
      "CREATE TABLE hlv_cookies(id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT "
      "'', name TEXT, value TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, "
      "creationTime INTEGER, isSecure INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER "
      "DEFAULT 0, sameSite INTEGER DEFAULT 0, rawSameSite INTEGER DEFAULT 0, schemeMap INTEGER "
      "DEFAULT 0, isPartitionedAttributeSet INTEGER DEFAULT 0, CONSTRAINT hlv_uniqueid UNIQUE "
      "(name, host, path, originAttributes))";
  // These old schemas keep expiry in seconds, whereas the current one uses milliseconds. This date
  // lies 500 days ahead, beyond the 400-day cap.
  const std::string far = std::to_string(nowS + 500 * 86400);
  const std::string near = std::to_string(nowS + 10 * 86400);
  // In the version 13 case "far" has sameSite 1 but rawSameSite 0 and comes out as 256, while
  // "near" has 1 in both and keeps it; "far" is also cut to 400 days. In the version 3 case two
  // rows share name, host and path: the one expiring in 10 days survives over the one expiring in
  // 5, as the newer schemas allow only one of them.
  const Row rows[] = {
      {"version 13",
       13,
       {v12Table,
        "INSERT INTO hlv_cookies (name, value, host, path, expiry, lastAccessed, creationTime, "
        "isSecure, isHttpOnly, sameSite, rawSameSite) VALUES ('far', '1', 'a.example.com', '/', " +
            far + ", 1, 1, 1, 0, 1, 0), ('near', '2', 'a.example.com', '/', " + near +
            ", 1, 2, 1, 0, 1, 1)"},
       {"far|1|a.example.com|400d|256", "near|2|a.example.com|10d|1"}},
      {"version 6",
       6,
       {"CREATE TABLE hlv_cookies (id INTEGER PRIMARY KEY, baseDomain TEXT, originAttributes TEXT "
        "NOT NULL DEFAULT '', name TEXT, value TEXT, host TEXT, path TEXT, expiry INTEGER, "
        "lastAccessed INTEGER, creationTime INTEGER, isSecure INTEGER, isHttpOnly INTEGER, "
        "CONSTRAINT hlv_uniqueid UNIQUE (name, host, path, originAttributes))",
        "CREATE INDEX hlv_basedomain ON hlv_cookies (baseDomain, originAttributes)",
        "INSERT INTO hlv_cookies (baseDomain, name, value, host, path, expiry, lastAccessed, "
        "creationTime, isSecure, isHttpOnly) VALUES ('example.com', 'x', '1', '.example.com', "
        "'/', " + near + ", 1, 1, 0, 0)"},
       {"x|1|.example.com|10d|NULL"}},
      {"version 5",
       5,
       {"CREATE TABLE hlv_cookies (id INTEGER PRIMARY KEY, baseDomain TEXT, appId INTEGER DEFAULT "
        "0, inBrowserElement INTEGER DEFAULT 0, name TEXT, value TEXT, host TEXT, path TEXT, "
        "expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, isSecure INTEGER, isHttpOnly "
        "INTEGER, CONSTRAINT hlv_uniqueid UNIQUE (name, host, path, appId, inBrowserElement))",
        "CREATE INDEX hlv_basedomain ON hlv_cookies (baseDomain, appId, inBrowserElement)",
        "INSERT INTO hlv_cookies (baseDomain, name, value, host, path, expiry, lastAccessed, "
        "creationTime, isSecure, isHttpOnly) VALUES ('example.com', 'y', '1', 'example.com', "
        "'/', " + near + ", 1, 1, 0, 0)"},
       {"y|1|example.com|10d|NULL"}},
      {"version 4",
       4,
       {"CREATE TABLE hlv_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host TEXT, path "
        "TEXT, expiry INTEGER, isSecure INTEGER, isHttpOnly INTEGER, lastAccessed INTEGER, "
        "baseDomain TEXT, creationTime INTEGER)",
        "CREATE INDEX hlv_basedomain ON hlv_cookies (baseDomain)",
        "CREATE UNIQUE INDEX hlv_uniqueid ON hlv_cookies (name, host, path)",
        "INSERT INTO hlv_cookies (name, value, host, path, expiry, isSecure, isHttpOnly, "
        "lastAccessed, baseDomain, creationTime) VALUES ('z', '1', 'example.com', '/', " + near +
            ", 0, 0, 1, 'example.com', 1)"},
       {"z|1|example.com|10d|NULL"}},
      {"version 3 with duplicates",
       3,
       {"CREATE TABLE hlv_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host TEXT, path "
        "TEXT, expiry INTEGER, isSecure INTEGER, isHttpOnly INTEGER, lastAccessed INTEGER, "
        "baseDomain TEXT)",
        "CREATE INDEX hlv_basedomain ON hlv_cookies (baseDomain)",
        "INSERT INTO hlv_cookies (name, value, host, path, expiry, isSecure, isHttpOnly, "
        "lastAccessed, baseDomain) VALUES ('d', 'old', 'example.com', '/', " +
            std::to_string(nowS + 5 * 86400) + ", 0, 0, 1, 'example.com'), ('d', 'new', "
            "'example.com', '/', " + near + ", 0, 0, 1, 'example.com'), ('e', '1', "
            "'example.com', '/', " + near + ", 0, 0, 1, 'example.com')"},
       // Rows from before the sameSite column keep it empty (read back as none).
       {"d|new|example.com|10d|NULL", "e|1|example.com|10d|NULL"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    // Each case builds its database from nothing; tables from the case before would make the
    // CREATE statements fail.
    ResetProfile();
    for (const std::string& sql : row.mSetup) ExecRaw(sql);
    // The stored version selects the migration steps, so it is written after the tables and before
    // the storage opens the file.
    ExecRaw("PRAGMA user_version = " + std::to_string(row.mVersion));
    RefPtr<CookiePersistentStorage> storage = Start();
    EXPECT_EQ(Query("PRAGMA user_version"), std::vector<std::string>{"17"});
    std::vector<std::string> got;
    for (const std::string& line : Query("SELECT name, value, host, expiry, sameSite, updateTime "
                                         "FROM hlv_cookies ORDER BY name")) {
      std::vector<std::string> f = Split(line);
      // Converts milliseconds to seconds and adds half a day to round to the nearest day. A cap
      // computed 2 seconds after nowS gives (34560002 + 43200) / 86400 = 400, and one that falls
      // slightly short also gives 400, so the time the test takes does not matter.
      const int64_t days = (atoll(f[3].c_str()) / 1000 - nowS + 43200) / 86400;
      got.push_back(f[0] + "|" + f[1] + "|" + f[2] + "|" + std::to_string(days) + "d|" + f[4]);
      EXPECT_GT(atoll(f[5].c_str()), (nowS - 3600) * 1000000) << line;  // updateTime set to now
    }
    EXPECT_EQ(got, row.mExpected);
    EXPECT_TRUE(Query("SELECT name FROM pragma_table_info('hlv_cookies') WHERE name = "
                      "'rawSameSite'")
                    .empty());
    // The migrated rows must also load, not merely exist in the file.
    EXPECT_EQ(storage->CookieCount(), row.mExpected.size());
    Stop(storage);
  }
}

TEST_F(CookieDatabaseTest, UnversionedAndNewerSchemas) {
  // Has an additional column at the end, which must not count against the table.
  const std::string create = "CREATE TABLE hlv_cookies " + std::string(
      "(id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '', name TEXT, value "
      "TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, "
      "isSecure INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0, sameSite "
      "INTEGER DEFAULT 0, schemeMap INTEGER DEFAULT 0, isPartitionedAttributeSet INTEGER DEFAULT "
      "0, updateTime INTEGER, extra TEXT, CONSTRAINT hlv_uniqueid UNIQUE (name, host, path, "
      "originAttributes))");
  // Names only columns that all three tables below have, so the same statement fits each case.
  const std::string row =
      "INSERT INTO hlv_cookies (name, value, host, path, expiry, lastAccessed, creationTime, "
      "isSecure, isHttpOnly, sameSite, updateTime) VALUES ('k', 'v', 'example.com', '/', " +
      std::to_string((time(nullptr) + 86400) * 1000) + ", 1, 1, 1, 0, 1, 1)";
  struct Case {
    const char* mName;
    std::string mCreate;
    int mVersion;
    size_t mRows;
    const char* mVersionAfter;
  };
  // The columns decide, not the version alone. A complete table at version 0 is kept and stamped
  // 17, and one at version 20 is used as it is and keeps its number. A table that lacks columns is
  // replaced by an empty one, which loses the row.
  const Case cases[] = {
      {"complete at version 0", create, 0, 1, "17"},
      {"newer with all columns", create, 20, 1, "20"},
      {"missing column at version 0",
       "CREATE TABLE hlv_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT, name TEXT, value "
       "TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, "
       "isSecure INTEGER, isHttpOnly INTEGER, sameSite INTEGER, updateTime INTEGER)",
       0, 0, "17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mName);
    ResetProfile();
    ExecRaw(c.mCreate);
    ExecRaw(row);
    ExecRaw("PRAGMA user_version = " + std::to_string(c.mVersion));
    RefPtr<CookiePersistentStorage> storage = Start();
    EXPECT_EQ(storage->CookieCount(), c.mRows);
    // Asked of the file as well, to tell a row that was really removed from one the read merely
    // skipped.
    EXPECT_EQ(Query("SELECT count(*) FROM hlv_cookies"),
              std::vector<std::string>{std::to_string(c.mRows)});
    EXPECT_EQ(Query("PRAGMA user_version"), std::vector<std::string>{c.mVersionAfter});
    Stop(storage);
  }
}

TEST_F(CookieDatabaseTest, GarbageFileIsMovedAsideAndReplaced) {
  {
    // The enclosing block closes the stream, so all 8192 bytes are on disk before the storage
    // opens the file. They do not begin with SQLite's header, so the file is not a database.
    std::ofstream garbage(DbPath(), std::ios::binary);
    garbage << std::string(8192, 'g');
  }
  RefPtr<CookiePersistentStorage> storage = Start();
  EXPECT_TRUE(storage->HasConnection());
  struct stat info;
  ASSERT_EQ(stat((DbPath() + ".bak").c_str(), &info), 0);
  // The full size shows that the old file was moved and not emptied or rewritten.
  EXPECT_EQ(info.st_size, 8192);
  EXPECT_EQ(Query("PRAGMA user_version"), std::vector<std::string>{"17"});
  // A write through to the file proves that the replacement is usable and not just present.
  Offer(storage, "a", "1", "www.example.com", "/", false);
  Flush(storage);
  EXPECT_EQ(Query("SELECT count(*) FROM hlv_cookies"), std::vector<std::string>{"1"});
}

TEST_F(CookieDatabaseTest, StatementErrorRebuildsFromMemory) {
  RefPtr<CookiePersistentStorage> storage = Start();
  Offer(storage, "a", "1", "www.example.com", "/", false);
  Offer(storage, "b", "1", "www.example.com", "/", false);
  Offer(storage, "s", "1", "www.example.com", "/", true);
  Flush(storage);
  ClearTopics();
  // Done behind the storage's back on a second connection, so the storage notices only when its
  // next statement fails.
  ExecRaw("DROP TABLE hlv_cookies");
  Offer(storage, "c", "1", "www.example.com", "/", false);
  Flush(storage);
  // The rebuild is over when the corrupt flag is cleared, the connection is back and no batch is
  // running; one condition alone could hold in the middle of it.
  ASSERT_TRUE(SpinEventLoopUntil("rebuild", [&] {
    return storage->CorruptFlag() == 0 && storage->HasConnection() &&
           storage->WriteQueueForTesting().InFlight() == 0;
  }));
  Flush(storage);
  std::vector<std::string> topics = Topics();
  EXPECT_NE(std::find(topics.begin(), topics.end(), "cookie-db-rebuilding"), topics.end());
  // "a" and "b" were lost with the table and "c" never reached it, so all three must have come
  // from memory. The session cookie is not written, but it still counts among the four in memory.
  EXPECT_EQ(Query("SELECT name FROM hlv_cookies ORDER BY name"),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(storage->CookieCount(), 4u);
}

OpenResult sHeldOpen(CookiePersistentStorage* aStorage, bool aRecreate);
// The two flags are shared between threads: sOpening tells that the open has begun, and sRelease
// lets it go on.
std::atomic<bool> sRelease{false};
std::atomic<bool> sOpening{false};
// Stands in for the normal open and holds it until released, then does the real work, so the read
// is certain to be unfinished for a while.
OpenResult sHeldOpen(CookiePersistentStorage* aStorage, bool aRecreate) {
  sOpening = true;
  while (!sRelease.load()) {
    std::this_thread::yield();
  }
  return aStorage->TryInitDB(aRecreate);
}

TEST_F(CookieDatabaseTest, MainThreadWaitsForTheRead) {
  {
    // Leaves one cookie in the file for the held storage to load.
    RefPtr<CookiePersistentStorage> storage = Start();
    Offer(storage, "a", "1", "www.example.com", "/", false);
    Flush(storage);
    Stop(storage);
  }
  sRelease = false;
  sOpening = false;
  CookiePersistentStorage::SetTryInitHookForTesting(sHeldOpen);
  RefPtr<CookiePersistentStorage> storage = CookiePersistentStorage::Create();
  storage->StartDatabase();
  // The release has to come from another thread, because this one is about to block in
  // EnsureReadComplete. It waits for sOpening first, so the open is really held before it is let
  // go.
  std::thread releaser([] {
    while (!sOpening.load()) std::this_thread::yield();
    sRelease = true;
  });
  storage->EnsureReadComplete();
  releaser.join();
  // Cleared only after the join, and before any later test opens a database of its own.
  CookiePersistentStorage::SetTryInitHookForTesting(nullptr);
  EXPECT_TRUE(storage->ReadDone());
  EXPECT_TRUE(storage->Initialized());
  EXPECT_EQ(storage->CookieCount(), 1u);
  // The hand-over task that arrives later finds the work done.
  for (int i = 0; i < 100 && ProcessNextEventOn(nullptr, false); ++i) {
  }
  // The same count as before: the late task must not load the rows a second time.
  EXPECT_EQ(storage->CookieCount(), 1u);
  Stop(storage);
}

// Reports failure without touching the file, so both the first open and the second attempt fail.
OpenResult AlwaysRetry(CookiePersistentStorage*, bool) { return OpenResult::Retry; }

TEST_F(CookieDatabaseTest, TwoFailedOpensLeaveTheStorageInMemory) {
  CookiePersistentStorage::SetTryInitHookForTesting(AlwaysRetry);
  RefPtr<CookiePersistentStorage> storage = CookiePersistentStorage::Create();
  storage->StartDatabase();
  storage->EnsureReadComplete();
  CookiePersistentStorage::SetTryInitHookForTesting(nullptr);
  // Initialization completes without a database, so callers waiting for it are not stuck and
  // cookies can still be kept in memory.
  EXPECT_TRUE(storage->Initialized());
  EXPECT_FALSE(storage->HasConnection());
  Offer(storage, "a", "1", "www.example.com", "/", false);
  EXPECT_EQ(storage->CookieCount(), 1u);
  // With no connection nothing is queued for writing, and a transaction is refused with an error
  // instead of running its function.
  EXPECT_FALSE(storage->WriteQueueForTesting().HasPending());
  EXPECT_EQ(storage->RunInTransaction([] { return BQ_OK; }), BQ_ERROR_NOT_AVAILABLE);
  Stop(storage);
}

TEST_F(CookieDatabaseTest, ReadDropsRowsThatNoLongerFit) {
  // Started and stopped once just to create the current table for the hand-written rows.
  RefPtr<CookiePersistentStorage> storage = Start();
  Stop(storage);
  const std::string expiry = std::to_string((time(nullptr) + 86400) * 1000);
  // ".com" is a public suffix with a leading dot, so no base domain can be found for it.
  ExecRaw("INSERT INTO hlv_cookies (name, value, host, path, expiry, lastAccessed, creationTime, "
          "isSecure, isHttpOnly, sameSite, updateTime) VALUES "
          "('ok', 'v', 'example.com', '/', " + expiry + ", 1, 1, 0, 0, 1, 1), "
          "('', 'nameless', 'example.com', '/', " + expiry + ", 1, 2, 0, 0, 1, 1), "
          "('tld', 'v', '.com', '/', " + expiry + ", 1, 4, 0, 0, 1, 1)");
  // Its partition key names the cookie's own site without the foreign mark, and the partitioned
  // column keeps its default.
  ExecRaw("INSERT INTO hlv_cookies (name, value, host, path, expiry, lastAccessed, creationTime, "
          "isSecure, isHttpOnly, sameSite, updateTime, originAttributes) VALUES "
          "('fp', 'v', 'example.com', '/', " + expiry + ", 1, 5, 1, 0, 1, 1, "
          "'^partitionKey=(https,example.com)')");
  storage = Start();
  EXPECT_EQ(storage->CookieCount(), 1u);
  // The read queues its deletions like any other change, so they show in the file only after a
  // flush.
  Flush(storage);
  // The nameless and the unattributed first-party rows are deleted; the row
  // without a base domain stays in the file.
  EXPECT_EQ(Query("SELECT name FROM hlv_cookies ORDER BY name"),
            (std::vector<std::string>{"ok", "tld"}));
}

TEST_F(CookieDatabaseTest, ValidationEpochRepairsAndDeletes) {
  ASSERT_EQ(Preferences::SetBoolValue("network.cookie.valueless_cookie", false), BQ_OK);
  ASSERT_EQ(Preferences::SetIntValue("network.cookie.validation.lastEpoch", 1), BQ_OK);
  RefPtr<CookiePersistentStorage> storage = Start();
  Stop(storage);
  const std::string expiry = std::to_string((time(nullptr) + 86400) * 1000);
  const std::string now = std::to_string(sNow);
  // "long" was stored 500 days ago with an expiry that lies beyond 400 days from then.
  ExecRaw("INSERT INTO hlv_cookies (name, value, host, path, expiry, lastAccessed, creationTime, "
          "isSecure, isHttpOnly, sameSite, updateTime) VALUES "
          "('none', 'v', 'example.com', '/', " + expiry + ", 1, 7, 0, 0, 0, " + now + "), "
          "('', '', 'example.com', '/', " + expiry + ", 1, 8, 0, 0, 1, " + now + "), "
          "('fine', 'v', 'example.com', '/', " + expiry + ", 1, 9, 1, 0, 0, " + now + "), "
          "('long', 'v', 'example.com', '/', " + expiry + ", 1, 10, 1, 0, 1, " +
          std::to_string(sNow - 500 * kDay) + ")");
  // Raised above lastEpoch only now, after the rows are in place, so that the next start finds a
  // validation pass due.
  ASSERT_EQ(Preferences::SetIntValue("network.cookie.validation.epoch", 2), BQ_OK);
  storage = Start();
  // Removes the topics of the two starts, so the list below holds those of the pass alone.
  ClearTopics();
  // The pass the start queued runs in an idle turn; here it runs at once.
  storage->RunValidationPass();
  // One change each for the repaired "none" and "long" and for the deleted row with neither name
  // nor value, then the closing topic.
  EXPECT_EQ(Topics(), (std::vector<std::string>{"cookie-changed", "cookie-changed",
                                                "cookie-changed", "cookies-validated"}));
  // A pass that had to change something does not record the epoch, so validation is run again on
  // the result.
  EXPECT_EQ(Preferences::GetIntOr("network.cookie.validation.lastEpoch", -1), 1);
  std::vector<RefPtr<Cookie>> cookies;
  storage->CookiesForKey("example.com", OriginAttributes(), cookies);
  std::vector<std::string> names;
  for (const RefPtr<Cookie>& c : cookies) {
    names.push_back(c->Name() + "|" + std::to_string(c->SameSite()) + "|" +
                    std::to_string(c->CreationTime()));
  }
  std::sort(names.begin(), names.end());
  // The creation times are the ones first stored: a repair alters the cookie without making it
  // look new.
  EXPECT_EQ(names, (std::vector<std::string>{"fine|0|9", "long|1|10", "none|256|7"}));
  Flush(storage);
  EXPECT_EQ(Query("SELECT name, sameSite, creationTime FROM hlv_cookies ORDER BY name"),
            (std::vector<std::string>{"fine|0|9", "long|1|10", "none|256|7"}));
  // The next pass finds nothing to repair and records the epoch.
  storage = Restart(storage);
  storage->RunValidationPass();
  EXPECT_EQ(Preferences::GetIntOr("network.cookie.validation.lastEpoch", -1), 2);
}

TEST_F(CookieDatabaseTest, SessionChangesAreForwarded) {
  RefPtr<CookiePersistentStorage> storage = Start();
  ClearTopics();
  Offer(storage, "p", "1", "www.example.com", "/", false);
  Offer(storage, "s", "1", "www.example.com", "/", true);
  Offer(storage, "s", "2", "www.example.com", "/", false);  // persistent replaces session
  Offer(storage, "p", "2", "www.example.com", "/", false);  // persistent replaces persistent
  // A change that involves a session cookie on either side is announced twice. The first "p" gives
  // one topic, the session "s" two, its persistent replacement two more because the session cookie
  // goes away, and the last "p" one again: six in all.
  EXPECT_EQ(Topics(), (std::vector<std::string>{"cookie-changed", "cookie-changed",
                                                "session-cookie-changed", "cookie-changed",
                                                "session-cookie-changed", "cookie-changed"}));
}

}  // namespace
}  // namespace halvane::net::testing

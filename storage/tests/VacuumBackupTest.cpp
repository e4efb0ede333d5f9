// asyncVacuum and backupToFileAsync of a connection: the statements a vacuum runs, its refusals
// and failures, backups through a temporary file (also of encrypted databases), and closing a
// connection while either runs (also under ThreadSanitizer).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/hlvglue/Locks.h"
#include "storage/tests/EncryptionTestSupport.h"

namespace halvane::storage::testing {
namespace {

// Readable in the raw bytes of a plain database, so its absence from a file shows that the content
// was encrypted.
const char kMarker[] = "BACKUP-MARKER-5d2a";

// The completion of a vacuum or backup, and the thread it came on.
class Completion final : public hlvIStorageCompletionCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  bqresult Complete(bqresult aStatus, bqISupports*) override {
    mStatus = aStatus;
    mOnMainThread = BQ_IsMainThread();
    ++mCalls;
    return BQ_OK;
  }
  // Starts as an error, so that a status read before any completion cannot pass for BQ_OK.
  bqresult mStatus = BQ_ERROR_UNEXPECTED;
  bool mOnMainThread = false;
  int mCalls = 0;

 private:
  ~Completion() = default;
};
BQ_IMPL_ISUPPORTS(Completion, hlvIStorageCompletionCallback)

// The statements a connection runs (its own trace is replaced while recording).
struct StatementLog {
  // Guards mStatements between Trace, which SQLite calls on whichever thread runs the statement,
  // and Take on the test's thread.
  detail::MutexImpl mLock;
  std::vector<std::string> mStatements;
  static int Trace(unsigned aType, void* aLog, void*, void* aText) {
    if (aType == SQLITE_TRACE_STMT) {
      auto* log = static_cast<StatementLog*>(aLog);
      std::lock_guard<detail::MutexImpl> lock(log->mLock);
      // For this event SQLite passes the statement's SQL text without expanded parameters. It is
      // copied because the pointer belongs to SQLite.
      log->mStatements.push_back(static_cast<const char*>(aText));
    }
    return 0;
  }
  // SQLite keeps the bare pointer to this log, so the log has to outlive the statements being
  // traced. The tests close the connection before their log leaves scope.
  void Attach(hlvIStorageConnection* aConnection) {
    (void)sqlite3_trace_v2(static_cast<Connection*>(aConnection)->nativeDb(), SQLITE_TRACE_STMT,
                           Trace, this);  // only a recorder
  }
  std::vector<std::string> Take() {
    std::lock_guard<detail::MutexImpl> lock(mLock);
    // The returned vector is built before the lock is released, so the move itself is guarded. It
    // leaves the log empty for the next recording.
    return std::move(mStatements);
  }
};

// The connection puts this comment before statements of its own, which tells them from SQL that a
// test runs.
const std::string kPrefix = "/* storage/hlvStorageConnection */ ";

class VacuumBackupTest : public EncryptedStorageTest {
 protected:
  void SetUp() override {
    EncryptedStorageTest::SetUp();
    SetEncryptionPreference(false);  // plain unless a test says otherwise
    ASSERT_EQ(bqTimerImpl::Startup(), BQ_OK);
  }
  void TearDown() override {
    // Undoes SetUp from the top down: the timers stop before the base fixture takes the threads
    // away. Resetting the shutdown phase keeps a phase advanced by one test from reaching the
    // next.
    bqTimerImpl::Shutdown();
    detail::ResetAppShutdownForTesting();
    EncryptedStorageTest::TearDown();
  }

  void Exec(hlvIStorageConnection* aConnection, const std::string& aSql) {
    ASSERT_EQ(aConnection->ExecuteSimpleSQL(bqCString(aSql.c_str())), BQ_OK) << aSql;
  }
  // A database of aPageSize pages and auto-vacuum aMode with aFree free pages (exactly that many
  // in incremental mode, at least that many otherwise).
  void MakeFreePages(hlvIStorageConnection* aConnection, const char* aSchema, int aPageSize,
                     int aMode, int aFree) {
    const std::string s = aSchema;
    Exec(aConnection, "PRAGMA " + s + ".page_size = " + std::to_string(aPageSize));
    Exec(aConnection, "PRAGMA " + s + ".auto_vacuum = " + std::to_string(aMode));
    Exec(aConnection, "CREATE TABLE " + s + ".big (v BLOB)");
    // A blob 200 bytes smaller than the page leaves no room for a second one, so each row takes a
    // page of its own. For 300 free pages of 4096 bytes that means 350 rows of 3896 bytes; the 50
    // extra rows make sure the target is reached.
    Exec(aConnection, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(aFree + 50) + ") INSERT INTO " + s +
                          ".big SELECT randomblob(" + std::to_string(aPageSize - 200) +
                          ") FROM n");
    Exec(aConnection, "DELETE FROM " + s + ".big");
    const int free = std::stoi(QueryColumn(aConnection, ("PRAGMA " + s + ".freelist_count").c_str())[0]);
    ASSERT_GE(free, aFree);
    // Mode 2 is incremental auto-vacuum, the one mode in which SQLite can give back a chosen
    // number of pages. In the others the surplus stays.
    if (aMode != 2) {
      return;
    }
    // Gives back the surplus: with 351 free pages and 300 wanted, 51 go. The guard matters because
    // SQLite takes an argument below 1 as the whole free list, which would leave none.
    if (free > aFree) {
      Exec(aConnection,
           "PRAGMA " + s + ".incremental_vacuum(" + std::to_string(free - aFree) + ")");
    }
    ASSERT_EQ(QueryColumn(aConnection, ("PRAGMA " + s + ".freelist_count").c_str()),
              std::vector<std::string>{std::to_string(aFree)});
  }
  // Waits for the completion, so the returned object is final. Start, number of calls and thread
  // are checked here, but mStatus is left to the test, since one of them expects a failure.
  RefPtr<Completion> Vacuum(hlvIStorageConnection* aConnection, bool aIncremental,
                            int32_t aPageSize = 0) {
    RefPtr<Completion> done = new Completion();
    EXPECT_EQ(aConnection->AsyncVacuum(done, aIncremental, aPageSize), BQ_OK);
    EXPECT_TRUE(SpinUntil([&] { return done->mCalls == 1; }));
    EXPECT_TRUE(done->mOnMainThread);
    return done;
  }
  void CloseAsync(hlvIStorageConnection* aConnection) {
    RefPtr<RecordingCompletion> closed = new RecordingCompletion();
    ASSERT_EQ(aConnection->AsyncClose(closed), BQ_OK);
    // Waiting here means the connection is closed on return, so a test may then inspect or rewrite
    // its files.
    ASSERT_TRUE(SpinUntil([&] { return closed->mCalls == 1; }));
  }
  std::vector<std::string> VacuumStatements(const std::vector<std::string>& aAll) {
    std::vector<std::string> kept;
    for (const std::string& statement : aAll) {
      if (statement.find("VACUUM") != std::string::npos ||
          statement.find("incremental_vacuum") != std::string::npos ||
          statement.find("auto_vacuum =") != std::string::npos) {
        kept.push_back(statement);
      }
    }
    return kept;
  }
};

TEST_F(VacuumBackupTest, NoFreePagesRunsNoVacuum) {
  RefPtr<hlvIStorageConnection> db = OpenFile("none.sqlite");
  Exec(db, "CREATE TABLE t (v)");
  StatementLog log;
  log.Attach(db);
  // Nothing was ever deleted, so the free list is empty; the request still succeeds and completes
  // like any other.
  RefPtr<Completion> done = Vacuum(db, false);
  EXPECT_EQ(done->mStatus, BQ_OK);
  EXPECT_EQ(VacuumStatements(log.Take()), std::vector<std::string>{});
  CloseAsync(db);
}

TEST_F(VacuumBackupTest, IncrementalVacuumLeavesOneGrowthChunkFree) {
  RefPtr<hlvIStorageConnection> db = OpenFile("chunk.sqlite");
  MakeFreePages(db, "main", 4096, 2, 300);
  if (db->SetGrowthIncrement(1 << 20, bqCString()) == BQ_ERROR_FILE_TOO_BIG) {
    GTEST_SKIP() << "the disk is too full for a growth chunk";
  }
  StatementLog log;
  log.Attach(db);
  RefPtr<Completion> done = Vacuum(db, true);
  EXPECT_EQ(done->mStatus, BQ_OK);
  // The growth increment of 1 << 20 bytes is 1048576 / 4096 = 256 pages. Of the 300 free pages
  // these stay for the next growth, and 300 - 256 = 44 are given back.
  EXPECT_EQ(VacuumStatements(log.Take()),
            std::vector<std::string>{kPrefix + "PRAGMA main.incremental_vacuum(44)"});
  EXPECT_EQ(QueryColumn(db, "PRAGMA freelist_count"), std::vector<std::string>{"256"});
  CloseAsync(db);
}

TEST_F(VacuumBackupTest, SwitchingToIncrementalOnlyChangesMain) {
  RefPtr<hlvIStorageConnection> db = OpenFile("switch.sqlite");
  MakeFreePages(db, "main", 4096, 0, 40);
  Exec(db, "ATTACH DATABASE '" + WindowsPath(Path("other.sqlite")) + "' AS other");
  MakeFreePages(db, "other", 4096, 0, 30);
  StatementLog log;
  log.Attach(db);
  RefPtr<Completion> done = Vacuum(db, true);
  EXPECT_EQ(done->mStatus, BQ_OK);
  EXPECT_EQ(VacuumStatements(log.Take()),
            (std::vector<std::string>{kPrefix + "PRAGMA main.auto_vacuum = 2",
                                      kPrefix + "VACUUM main", kPrefix + "VACUUM other"}));
  EXPECT_EQ(QueryColumn(db, "PRAGMA main.auto_vacuum"), std::vector<std::string>{"2"});
  EXPECT_EQ(QueryColumn(db, "PRAGMA other.freelist_count"), std::vector<std::string>{"0"});
  CloseAsync(db);
}

// One schema failing is the reported status; the others still run.
TEST_F(VacuumBackupTest, AFailingSchemaIsReportedAndTheOthersRun) {
  RefPtr<hlvIStorageConnection> db = OpenFile("fail.sqlite");
  MakeFreePages(db, "main", 4096, 2, 20);
  Exec(db, "ATTACH DATABASE '" + WindowsPath(Path("other2.sqlite")) + "' AS other");
  MakeFreePages(db, "other", 4096, 0, 20);
  // The incremental vacuum of main is refused.
  auto deny = [](void*, int aAction, const char* aName, const char*, const char*,
                 const char*) {
    return aAction == SQLITE_PRAGMA && aName && !strcmp(aName, "incremental_vacuum")
               ? SQLITE_DENY
               : SQLITE_OK;
  };
  ASSERT_EQ(sqlite3_set_authorizer(AsConnection(db)->nativeDb(), deny, nullptr), SQLITE_OK);
  RefPtr<Completion> done = Vacuum(db, true);
  EXPECT_TRUE(BQ_FAILED(done->mStatus));
  ASSERT_EQ(sqlite3_set_authorizer(AsConnection(db)->nativeDb(), nullptr, nullptr), SQLITE_OK);
  // Main keeps all 20 pages, while the other schema, which comes after it, was still emptied of
  // free ones.
  EXPECT_EQ(QueryColumn(db, "PRAGMA main.freelist_count"), std::vector<std::string>{"20"});
  EXPECT_EQ(QueryColumn(db, "PRAGMA other.freelist_count"), std::vector<std::string>{"0"});
  CloseAsync(db);
}

TEST_F(VacuumBackupTest, RefusalsOfVacuumAndBackup) {
  RefPtr<hlvIStorageConnection> db = OpenFile("refuse.sqlite");
  Exec(db, "CREATE TABLE t (v)");
  RefPtr<Completion> done = new Completion();
  EXPECT_EQ(db->BackupToFileAsync(nullptr, done, 0, 0), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(db->BackupToFileAsync(File("b.sqlite"), nullptr, 0, 0), BQ_ERROR_INVALID_ARG);
  // 2147483648 is 2^31, one more than a signed 32-bit integer holds, and sqlite3_backup_step takes
  // its page count as an int.
  EXPECT_EQ(db->BackupToFileAsync(File("b.sqlite"), done, 2147483648u, 0), BQ_ERROR_INVALID_ARG);
  AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase::AppShutdownConfirmed);
  EXPECT_EQ(db->AsyncVacuum(done, false, 0), BQ_ERROR_ABORT);
  EXPECT_EQ(db->BackupToFileAsync(File("b.sqlite"), done, 0, 0), BQ_ERROR_ABORT);
  detail::ResetAppShutdownForTesting();
  // All refusals so far shared this callback. A refused call reports through its return value and
  // must not call the completion as well.
  EXPECT_EQ(done->mCalls, 0);
  EXPECT_EQ(db->Close(), BQ_OK);
  EXPECT_EQ(db->AsyncVacuum(done, false, 0), BQ_ERROR_NOT_INITIALIZED);
}

// The copy appears under its name only when complete; until then it is "<name>.tmp".
TEST_F(VacuumBackupTest, BackupPublishesOnlyTheCompleteCopy) {
  RefPtr<hlvIStorageConnection> db = OpenFile("source.sqlite");
  Exec(db, "PRAGMA page_size = 4096");
  Exec(db, "CREATE TABLE t (v)");
  Exec(db, std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                       "60) INSERT INTO t SELECT '") +
               kMarker + "' || randomblob(3000) FROM n");
  RefPtr<Completion> done = new Completion();
  // The 60 rows of 3018 bytes need a page each, so at 10 pages a step the copy takes at least six
  // steps with 30 ms between them. That gives the loop below time to see the temporary file.
  ASSERT_EQ(db->BackupToFileAsync(File("copy.sqlite"), done, 10, 30), BQ_OK);
  bool sawTemporary = false;
  ASSERT_TRUE(SpinUntil([&] {
    // The final name is looked at first: the rename can fall between the two looks, and
    // only this order makes "both present" mean the copy was published too early.
    bool published = FileExists(Path("copy.sqlite"));
    if (FileExists(Path("copy.sqlite.tmp"))) {
      sawTemporary = true;
      EXPECT_FALSE(published) << "published before it was complete";
    }
    return done->mCalls == 1;
  }));
  // Without this a copy written straight to its final name would pass the test.
  EXPECT_TRUE(sawTemporary);
  EXPECT_EQ(done->mStatus, BQ_OK);
  EXPECT_TRUE(done->mOnMainThread);
  EXPECT_FALSE(FileExists(Path("copy.sqlite.tmp")));
  // Read by plain SQLite from the host path, so the copy is shown to be a complete database
  // without help from the storage layer.
  EXPECT_EQ(RawQueryColumn(Path("copy.sqlite"), "SELECT count(*) FROM t"),
            std::vector<std::string>{"60"});
  EXPECT_EQ(RawQueryColumn(Path("copy.sqlite"), "PRAGMA integrity_check"),
            std::vector<std::string>{"ok"});

  // The defaults (5 pages, 250 ms) copy too.
  done = new Completion();
  // At 5 pages a step the 60 or more pages take at least 12 steps, about three seconds at 250 ms
  // each and well inside SpinUntil's 30.
  ASSERT_EQ(db->BackupToFileAsync(File("defaults.sqlite"), done, 0, 0), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return done->mCalls == 1; }));
  EXPECT_EQ(done->mStatus, BQ_OK);
  EXPECT_EQ(RawQueryColumn(Path("defaults.sqlite"), "SELECT count(*) FROM t"),
            std::vector<std::string>{"60"});
  CloseAsync(db);
}

// Closing the connection finishes its backup first: the caller hears BQ_ERROR_ABORT and no
// temporary file is left.
TEST_F(VacuumBackupTest, ClosingTheConnectionEndsItsBackup) {
  RefPtr<hlvIStorageConnection> db = OpenFile("closing.sqlite");
  Exec(db, "PRAGMA page_size = 4096");
  Exec(db, "CREATE TABLE t (v)");
  Exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
           "INSERT INTO t SELECT randomblob(3000) FROM n");
  RefPtr<Completion> done = new Completion();
  // One page a step with a minute between steps: the second step would come after SpinUntil has
  // given up, so it has to be the close that ends this backup.
  ASSERT_EQ(db->BackupToFileAsync(File("never.sqlite"), done, 1, 60000), BQ_OK);
  // Once the temporary file exists the backup has begun, so the close meets one in progress and
  // not one still queued.
  ASSERT_TRUE(SpinUntil([&] { return FileExists(Path("never.sqlite.tmp")); }));
  CloseAsync(db);
  ASSERT_TRUE(SpinUntil([&] { return done->mCalls == 1; }));
  EXPECT_EQ(done->mStatus, BQ_ERROR_ABORT);
  EXPECT_FALSE(FileExists(Path("never.sqlite.tmp")));
  EXPECT_FALSE(FileExists(Path("never.sqlite")));
}

// A vacuum and a backup queued before the close both finish; the close follows them.
TEST_F(VacuumBackupTest, VacuumAndBackupQueuedBeforeAClose) {
  RefPtr<hlvIStorageConnection> db = OpenFile("queued.sqlite");
  MakeFreePages(db, "main", 4096, 0, 30);
  RefPtr<Completion> vacuumed = new Completion();
  RefPtr<Completion> copied = new Completion();
  ASSERT_EQ(db->AsyncVacuum(vacuumed, false, 0), BQ_OK);
  // MakeFreePages wrote 80 rows of a page each, so 1000 pages a step is far more than the database
  // holds, even before the vacuum has shrunk it.
  ASSERT_EQ(db->BackupToFileAsync(File("queued-copy.sqlite"), copied, 1000, 1), BQ_OK);
  CloseAsync(db);
  ASSERT_TRUE(SpinUntil([&] { return vacuumed->mCalls == 1 && copied->mCalls == 1; }));
  EXPECT_EQ(vacuumed->mStatus, BQ_OK);
  // One step of 1000 pages copies it all before the close runs.
  EXPECT_EQ(copied->mStatus, BQ_OK);
  EXPECT_TRUE(FileExists(Path("queued-copy.sqlite")));
}

// The backup of an encrypted database is encrypted under its own name and opens as itself.
TEST_F(VacuumBackupTest, BackupOfAnEncryptedDatabase) {
  SetEncryptionPreference(true);
  RefPtr<hlvIStorageConnection> db = OpenProfileFile("secret.sqlite");
  ASSERT_TRUE(db);
  Exec(db, "CREATE TABLE t (v)");
  Exec(db, std::string("INSERT INTO t VALUES ('") + kMarker + "')");
  RefPtr<Completion> done = new Completion();
  ASSERT_EQ(db->BackupToFileAsync(ProfileFile("secret-backup.sqlite"), done, 0, 1), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return done->mCalls == 1; }));
  EXPECT_EQ(done->mStatus, BQ_OK);
  CloseAsync(db);
  const std::string bytes = ReadFileBytes(ProfilePath("secret-backup.sqlite"));
  ASSERT_GE(bytes.size(), 8192u);
  // In SQLite's file header the byte at offset 20 gives the space reserved at the end of each
  // page. A plain database normally has 0 there.
  EXPECT_EQ(bytes[20], 32) << "encrypted geometry";
  EXPECT_EQ(bytes.find(kMarker), std::string::npos);
  RefPtr<hlvIStorageConnection> copy = OpenProfileFile("secret-backup.sqlite");
  ASSERT_TRUE(copy);
  EXPECT_EQ(QueryColumn(copy, "SELECT v FROM t"), std::vector<std::string>{kMarker});
  EXPECT_EQ(copy->Close(), BQ_OK);

  // A page that fails its tag fails the step, and the temporary copy goes.
  std::string damaged = ReadFileBytes(ProfilePath("secret.sqlite"));
  // XOR with 1 flips one bit, so the byte changes whatever it held before.
  damaged[2 * 8192 + 100] ^= 1;
  WriteFileBytes(ProfilePath("secret.sqlite"), damaged);
  // The first connection was closed before the file was rewritten, so no page cached by it can
  // hide the damage.
  db = OpenProfileFile("secret.sqlite");
  ASSERT_TRUE(db);
  done = new Completion();
  ASSERT_EQ(db->BackupToFileAsync(ProfileFile("damaged-backup.sqlite"), done, 0, 1), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return done->mCalls == 1; }));
  EXPECT_EQ(done->mStatus, BQ_ERROR_STORAGE_IOERR);
  EXPECT_FALSE(FileExists(ProfilePath("damaged-backup.sqlite.tmp")));
  EXPECT_FALSE(FileExists(ProfilePath("damaged-backup.sqlite")));
  CloseAsync(db);
}

}  // namespace
}  // namespace halvane::storage::testing

// A child commits numbered rows, one transaction each, and acknowledges every number once its
// commit has returned; the test kills it at a seeded point. Every acknowledged row must survive,
// in both journal modes, for synchronous and asynchronous commits, in clear and encrypted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/kernel32_sync.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "platform/win/core/HostSettings.h"
#include "storage/tests/EncryptionTestSupport.h"

namespace halvane::storage::testing {
namespace {

// Runs each crash scenario as two tests in one program: a parent that starts the same executable
// again with a test filter, and a child that does storage work until it is terminated. An
// environment variable carries the child's orders, and without it the child test skips itself in
// an ordinary run. The child appends its progress to a file in the shared directory. The parent
// polls that file to decide when to kill, waits for the process to end, and then opens the
// database left behind and checks it.
constexpr char kChildVariable[] = "STORAGE_CRASH_CHILD";
// Separate from the first variable, so each child test wakes only for its own parent.
constexpr char kMaintenanceVariable[] = "STORAGE_MAINTENANCE_CHILD";

// A fixture name of its own lets the parent's filter select exactly one child test.
class CrashSafetyChild : public EncryptedStorageTest {};

// Runs only inside the child: "<directory>|<journal mode>|<sync or async>|<plain or encrypted>".
TEST_F(CrashSafetyChild, CommitAndAcknowledge) {
  const char* spec = getenv(kChildVariable);
  if (!spec) {
    GTEST_SKIP() << "runs as the child of CrashSafetyTest";
  }
  // For example, "/d|WAL|sync|plain" gives the directory /d, journal mode WAL, synchronous commits
  // and no encryption. The directory itself must not contain the separator.
  std::stringstream parts(spec);
  std::string dir, journal, mode, encryption;
  std::getline(parts, dir, '|');
  std::getline(parts, journal, '|');
  std::getline(parts, mode, '|');
  std::getline(parts, encryption, '|');
  // The parent's profile and credential store; the fixture's own directory is not used (and a
  // killed child leaves nothing behind).
  LogModuleManager::SetLogFilePath("");
  ASSERT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
  // From here the fixture's path helpers resolve inside the parent's directory, where the parent
  // looks for the results.
  mDir = dir;
  winpal::SetRegistryFilePath(dir + "/user/registry.dat");
  mProfile = dir + "/profile";
  UseProfile(mProfile);
  SetEncryptionPreference(encryption == "encrypted");
  RefPtr<hlvIStorageConnection> connection = OpenProfileFile("crash.sqlite");
  ASSERT_TRUE(connection);
  ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString(("PRAGMA journal_mode = " + journal).c_str())),
            BQ_OK);
  ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString("CREATE TABLE IF NOT EXISTS t (n INTEGER)")),
            BQ_OK);
  const int acks = open((dir + "/acks").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(acks, 0);
  // The loop has no end condition: it stops when the parent kills the process or when an assertion
  // fails.
  for (int n = 1;; ++n) {
    const std::string insert = "INSERT INTO t VALUES (" + std::to_string(n) + ")";
    if (mode == "sync") {
      ASSERT_EQ(connection->BeginTransaction(), BQ_OK);
      ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString(insert.c_str())), BQ_OK);
      ASSERT_EQ(connection->CommitTransaction(), BQ_OK);
    } else {
      RefPtr<hlvIStorageAsyncStatement> statement;
      ASSERT_EQ(connection->CreateAsyncStatement(bqCString(insert.c_str()),
                                                 getter_AddRefs(statement)),
                BQ_OK);
      RefPtr<RecordingCallback> callback = new RecordingCallback();
      RefPtr<hlvIStoragePendingStatement> pending;
      ASSERT_EQ(statement->ExecuteAsync(callback, getter_AddRefs(pending)), BQ_OK);
      // The row may be acknowledged only after its statement has completed, and the wait also
      // keeps the inserts in strict order, one at a time.
      ASSERT_TRUE(SpinUntil([&] { return callback->mCompletions == 1; }));
      ASSERT_EQ(callback->mReason, hlvIStorageStatementCallback::REASON_FINISHED);
    }
    const std::string line = std::to_string(n) + "\n";
    // Written only after the commit has returned, so the file never names an uncommitted row. A
    // direct write hands the line to the kernel at once, where it outlives the process; buffered
    // output could die with it.
    ASSERT_EQ(write(acks, line.data(), line.size()), ssize_t(line.size()));
  }
}

class CrashSafetyTest : public EncryptedStorageTest {
 protected:
  // The acknowledged numbers so far.
  std::vector<int> Acknowledged() {
    std::vector<int> numbers;
    std::stringstream lines(ReadFileBytes(Path("acks")));
    std::string line;
    // With "1\n2\n3" in the file the result is 1 and 2: reading the last piece hits the end of the
    // file, so the stream is no longer good. Without that check a half-written 12 could be taken
    // for 1.
    while (std::getline(lines, line)) {
      if (!line.empty() && lines.good()) {  // a line still being written has no newline yet
        numbers.push_back(atoi(line.c_str()));
      }
    }
    return numbers;
  }
};

std::u16string ProgramPath() {
  char path[4096];
  // readlink adds no terminator, so one byte is kept free for it. On failure the length is -1 and
  // the path becomes an empty string.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  EXPECT_GT(length, 0);
  path[length > 0 ? length : 0] = '\0';
  return winpal::HostToUtf16(WindowsPath(path));
}

TEST_F(CrashSafetyTest, AcknowledgedCommitsSurviveAKill) {
  // The fixed seed gives the same sequence of kill points in every run, although the exact moment
  // of each kill still depends on timing.
  std::mt19937 random(20261219);
  struct Row {
    const char* mJournal;
    const char* mMode;
    const char* mEncryption;
  } rows[] = {{"DELETE", "sync", "plain"},     {"WAL", "sync", "plain"},
              {"DELETE", "async", "plain"},    {"WAL", "async", "plain"},
              {"DELETE", "sync", "encrypted"}, {"WAL", "sync", "encrypted"},
              {"WAL", "async", "encrypted"}};
  for (const Row& row : rows) {
    // The side files go together with the database, since a journal or log left from the previous
    // row could be applied to the new file.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      unlink((ProfilePath("crash.sqlite") + suffix).c_str());
    }
    // The child only appends, so old acknowledgements would satisfy the wait below at once and
    // then be compared with the wrong database.
    unlink(Path("acks").c_str());
    // Set in this process as well as in the child, because the parent opens the same file after
    // the kill.
    SetEncryptionPreference(!strcmp(row.mEncryption, "encrypted"));
    // random() % 30 is 0 to 29, so the kill comes after at least 5 to 34 acknowledged rows.
    const int killAfter = 5 + int(random() % 30);
    const std::string spec =
        mDir + "|" + row.mJournal + "|" + row.mMode + "|" + row.mEncryption;
    // Set before the process is created, because the child inherits the environment as it is at
    // that moment.
    ASSERT_EQ(setenv(kChildVariable, spec.c_str(), 1), 0);
    std::u16string program = ProgramPath();
    // CreateProcessW may write to its command line, so this is a separate, modifiable string. The
    // quotes keep a program path with spaces in one piece.
    std::u16string commandLine =
        u"\"" + program + u"\" --gtest_filter=CrashSafetyChild.CommitAndAcknowledge";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessW(reinterpret_cast<LPCWSTR>(program.c_str()),
                               reinterpret_cast<LPWSTR>(commandLine.data()), nullptr, nullptr,
                               FALSE, 0, nullptr, nullptr, &startup, &process));
    unsetenv(kChildVariable);
    ASSERT_TRUE(SpinUntil([&] { return int(Acknowledged().size()) >= killAfter; }))
        << row.mJournal << " " << row.mMode;
    ASSERT_TRUE(TerminateProcess(process.hProcess, 9));
    // The files are read only after the process has ended, so nothing can still be writing to them
    // or holding locks.
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);

    // Read again, because the child may have acknowledged more rows between the last poll and the
    // kill, and those must survive too.
    const std::vector<int> acknowledged = Acknowledged();
    // Read before the database is opened again. The 21 bytes reach just far enough to include
    // offset 20, where SQLite stores the number of reserved bytes per page; the encrypted files
    // have 32 there.
    const std::string header = ReadFileBytes(ProfilePath("crash.sqlite")).substr(0, 21);
    ASSERT_EQ(header.size(), 21u);
    EXPECT_EQ(header[20] == 32, !strcmp(row.mEncryption, "encrypted")) << "reserved bytes";
    RefPtr<hlvIStorageConnection> connection = OpenProfileFile("crash.sqlite");
    ASSERT_TRUE(connection);
    EXPECT_EQ(QueryColumn(connection, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const std::vector<std::string> stored = QueryColumn(connection, "SELECT n FROM t ORDER BY n");
    // More stored rows than acknowledged ones are fine: the kill may fall between a commit and its
    // acknowledgement. With 12 acknowledged, 13 stored rows pass and 11 fail.
    ASSERT_GE(stored.size(), acknowledged.size()) << row.mJournal << " " << row.mMode << " " << row.mEncryption;
    for (size_t i = 0; i < acknowledged.size(); ++i) {
      // Both lists ascend from 1, so comparing them by position also catches a gap in the middle
      // that the count alone would hide.
      EXPECT_EQ(stored[i], std::to_string(acknowledged[i])) << row.mJournal << " " << row.mMode;
    }
    EXPECT_EQ(connection->Close(), BQ_OK);
  }
}

// Runs only inside the child: "<directory>|backup" or "<directory>|vacuum"; backs up or vacuums
// its database over and over, announcing each start.
TEST_F(CrashSafetyChild, BackUpOrVacuumForever) {
  const char* spec = getenv(kMaintenanceVariable);
  if (!spec) {
    GTEST_SKIP() << "runs as the child of CrashSafetyTest";
  }
  std::stringstream parts(spec);
  std::string dir, what;
  std::getline(parts, dir, '|');
  std::getline(parts, what, '|');
  LogModuleManager::SetLogFilePath("");
  ASSERT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
  mDir = dir;
  SetEncryptionPreference(false);
  ASSERT_EQ(bqTimerImpl::Startup(), BQ_OK);
  RefPtr<hlvIStorageConnection> connection = OpenFile("maintained.sqlite");
  ASSERT_TRUE(connection);
  const int starts = open((dir + "/starts").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(starts, 0);
  for (int n = 1;; ++n) {
    RefPtr<RecordingCompletion> done = new RecordingCompletion();
    if (what == "backup") {
      // Every pass writes to the same destination, so from the second pass on a finished backup
      // already exists while the next one is being made.
      ASSERT_EQ(connection->BackupToFileAsync(File("backup.sqlite"), done, 2, 1), BQ_OK);
    } else {
      // Inserting and deleting 300 blobs of 3000 bytes leaves about 900,000 bytes of freed space,
      // so each vacuum has real work to do.
      ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString(
                    "INSERT INTO filler SELECT randomblob(3000) FROM rows; DELETE FROM filler")),
                BQ_OK);
      ASSERT_EQ(connection->AsyncVacuum(done, false, 0), BQ_OK);
    }
    // Announced once the operation has been accepted and before it is waited for, so a kill soon
    // afterwards can land inside it.
    ASSERT_EQ(write(starts, "s\n", 2), 2);
    ASSERT_TRUE(SpinUntil([&] { return done->mCalls == 1; }));
    ASSERT_EQ(done->mStatus, BQ_OK);
  }
}

// Killed during a backup, the destination is absent or a complete database; killed during a
// vacuum, the source keeps every row.
TEST_F(CrashSafetyTest, BackupAndVacuumSurviveAKill) {
  SetEncryptionPreference(false);
  std::mt19937 random(20261220);
  for (const char* what : {"backup", "vacuum"}) {
    // The temporary and journal files are removed too, as is the "starts" file, whose old content
    // would otherwise count as progress.
    for (const char* leaf : {"maintained.sqlite", "maintained.sqlite-journal", "backup.sqlite",
                             "backup.sqlite.tmp", "backup.sqlite.tmp-journal", "starts"}) {
      unlink(Path(leaf).c_str());
    }
    {
      RefPtr<hlvIStorageConnection> db = OpenFile("maintained.sqlite");
      ASSERT_TRUE(db);
      // The recursive query counts from 1 to 300, and t gets one row of 2000 random bytes for each
      // number. That spreads the data over many pages of 4096 bytes, and 300 is the count checked
      // after the kill.
      ASSERT_EQ(db->ExecuteSimpleSQL(bqCString(
                    "PRAGMA page_size = 4096; CREATE TABLE t (n INTEGER, v BLOB); "
                    "CREATE TABLE filler (v BLOB); CREATE TABLE rows (i); "
                    "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < "
                    "300) INSERT INTO rows SELECT i FROM k; "
                    "INSERT INTO t SELECT i, randomblob(2000) FROM rows")),
                BQ_OK);
      ASSERT_EQ(db->Close(), BQ_OK);
    }
    // Gives 2 to 6 starts, so at least one complete operation has always preceded the kill.
    const int killAfter = 2 + int(random() % 5);
    ASSERT_EQ(setenv(kMaintenanceVariable, (mDir + "|" + what).c_str(), 1), 0);
    std::u16string program = ProgramPath();
    std::u16string commandLine =
        u"\"" + program + u"\" --gtest_filter=CrashSafetyChild.BackUpOrVacuumForever";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessW(reinterpret_cast<LPCWSTR>(program.c_str()),
                               reinterpret_cast<LPWSTR>(commandLine.data()), nullptr, nullptr,
                               FALSE, 0, nullptr, nullptr, &startup, &process));
    unsetenv(kMaintenanceVariable);
    // Each start is two bytes, "s" and a newline, so waiting for 3 starts means waiting for at
    // least 6 bytes.
    ASSERT_TRUE(SpinUntil([&] {
      return ReadFileBytes(Path("starts")).size() >= size_t(2 * killAfter);
    })) << what;
    usleep(useconds_t(random() % 20000));  // somewhere inside the running step
    ASSERT_TRUE(TerminateProcess(process.hProcess, 9));
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);

    // An absent file is a permitted outcome. In the vacuum round it was removed above and is not
    // made again, so the block is skipped.
    if (FileExists(Path("backup.sqlite"))) {
      EXPECT_EQ(RawQueryColumn(Path("backup.sqlite"), "PRAGMA integrity_check"),
                std::vector<std::string>{"ok"})
          << what;
      EXPECT_EQ(RawQueryColumn(Path("backup.sqlite"), "SELECT count(*) FROM t"),
                std::vector<std::string>{"300"});
    }
    RefPtr<hlvIStorageConnection> db = OpenFile("maintained.sqlite");
    ASSERT_TRUE(db);
    // The first read lets SQLite roll back a journal that the killed process left, so the checks
    // see the database as any later user would.
    EXPECT_EQ(QueryColumn(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << what;
    EXPECT_EQ(QueryColumn(db, "SELECT count(*) FROM t"), std::vector<std::string>{"300"}) << what;
    EXPECT_EQ(db->Close(), BQ_OK);
  }
}

}  // namespace
}  // namespace halvane::storage::testing

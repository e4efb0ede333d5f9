// The file-system layers under every connection, the directory table, corrupt files, the lock
// fall-back, the Windows layers of wardlock3 and the two loadable extensions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "kelcom/chrome/bqIFileURL.h"
#include "storage/StorageHooks.h"
#include "storage/StorageVFS.h"
#include "storage/tests/StorageTestSupport.h"

namespace halvane::storage::testing {
namespace {

class FileSystemLayersTest : public StorageTest {};

// Opens aPath with raw SQLite calls through a named layer.
sqlite3* RawOpen(const std::string& aPath, int aFlags, const char* aVfs, int* aResult) {
  // SQLite normally hands back a handle even when the open fails, so callers close the result
  // whatever aResult says.
  sqlite3* db = nullptr;
  *aResult = sqlite3_open_v2(aPath.c_str(), &db, aFlags, aVfs);
  return db;
}

TEST_F(FileSystemLayersTest, ReadOnlyLayerRefusesWritesAndIsImmutable) {
  RefPtr<hlvIStorageConnection> connection = OpenFile("ro.sqlite");
  ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString("CREATE TABLE t (a)")), BQ_OK);
  // Closed first, so the read-only layer meets a finished file that no connection is using.
  ASSERT_EQ(connection->Close(), BQ_OK);

  int rc = 0;
  // The file exists and is valid, so the refusal comes from asking this layer for write access.
  sqlite3* db = RawOpen(WindowsPath(Path("ro.sqlite")), SQLITE_OPEN_READWRITE,
                        readOnlyNoLockVfsName(), &rc);
  EXPECT_EQ(rc, SQLITE_CANTOPEN);
  sqlite3_close(db);

  db = RawOpen(WindowsPath(Path("ro.sqlite")), SQLITE_OPEN_READONLY, readOnlyNoLockVfsName(), &rc);
  ASSERT_EQ(rc, SQLITE_OK);
  // SQLite reads the file lazily, so a successful open alone proves little; the query makes it
  // read the schema and the table through the layer.
  ASSERT_EQ(sqlite3_exec(db, "SELECT * FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_file* file = nullptr;
  ASSERT_EQ(sqlite3_file_control(db, nullptr, SQLITE_FCNTL_FILE_POINTER, &file), SQLITE_OK);
  // Compares the whole value, not one bit, so a layer that reported a further capability would
  // fail here as well.
  EXPECT_EQ(file->pMethods->xDeviceCharacteristics(file), 8192);
  sqlite3_close(db);
}

TEST_F(FileSystemLayersTest, BaseLayerKeepsTheLog) {
  RefPtr<hlvIStorageConnection> connection = OpenFile("wal.sqlite");
  sqlite3* db = AsConnection(connection)->nativeDb();
  // This file control takes 0 for off, 1 for on and a negative number to ask, and writes the
  // current setting back. The 0 is therefore a request to switch persistence off, and the 1 that
  // comes back shows it was not obeyed.
  int persist = 0;
  ASSERT_EQ(sqlite3_file_control(db, nullptr, SQLITE_FCNTL_PERSIST_WAL, &persist), SQLITE_OK);
  EXPECT_EQ(persist, 1);
  persist = 0;
  ASSERT_EQ(sqlite3_file_control(db, nullptr, SQLITE_FCNTL_PERSIST_WAL, &persist), SQLITE_OK);
  // A negative value only asks, so this reads the setting left after two attempts to switch it
  // off.
  persist = -1;
  ASSERT_EQ(sqlite3_file_control(db, nullptr, SQLITE_FCNTL_PERSIST_WAL, &persist), SQLITE_OK);
  EXPECT_EQ(persist, 1) << "switching it off changes nothing";
}

// The quota manager's account of one file, as a test double.
class TestQuotaObject final : public QuotaObject {
 public:
  explicit TestQuotaObject(int64_t aLimit) : mLimit(aLimit) {}
  uint32_t AddRef() override { return ++mRefCnt; }
  uint32_t Release() override {
    const uint32_t count = --mRefCnt;
    if (count == 0) delete this;
    return count;
  }
  // Records each request, refused ones included. A truncation sets the size without looking at the
  // limit; growth beyond the limit is refused and leaves mSize alone. With a limit of 200000, a
  // request for 300000 returns false, while one for 65536 raises a smaller size to 65536. Without
  // aTruncate the size never shrinks.
  bool MaybeUpdateSize(int64_t aSize, bool aTruncate) override {
    mRequests.push_back(aSize);
    if (aTruncate) {
      mSize = aSize;
      return true;
    }
    if (aSize > mLimit) {
      return false;
    }
    if (aSize > mSize) mSize = aSize;
    return true;
  }
  // Starts at 0, and the first RefPtr makes it 1. Release works on the value it got from its own
  // decrement, so just one caller sees 0 and deletes the object.
  std::atomic<uint32_t> mRefCnt{0};
  const int64_t mLimit;
  int64_t mSize = 0;
  // Requested sizes in order of arrival, so back() is the latest one.
  std::vector<int64_t> mRequests;
};

// Accounts by "main", "-wal" or "-journal". The map is static and outlives a test, so the test
// that uses it clears it at both ends; its references also keep an account alive for inspection.
std::map<std::string, RefPtr<TestQuotaObject>>& QuotaObjects() {
  static std::map<std::string, RefPtr<TestQuotaObject>> sObjects;
  return sObjects;
}

// Stands in for the hook that finds a file's account. The id must be the 42 given as
// directoryLockId in the file URL. Log accounts are made on demand with a limit of 1 << 30, but
// "main" is not: a test must add it first, or the hook returns null.
RefPtr<QuotaObject> GetTestQuotaObject(int64_t aLockId, const bqAString& aPath) {
  EXPECT_EQ(aLockId, 42);
  bqCString path;
  // Keeps the low byte of each UTF-16 unit, which is enough to compare the ASCII suffixes.
  for (uint32_t i = 0; i < aPath.Length(); ++i) path.AppendChar(char(aPath[i]));
  const std::string key = path.get();
  for (const char* suffix : {"-wal", "-journal"}) {
    // The length check keeps the subtraction below from wrapping round for a short path. A path
    // ending in "quota.sqlite-wal" matches on its last four characters.
    if (key.size() > strlen(suffix) &&
        key.compare(key.size() - strlen(suffix), strlen(suffix), suffix) == 0) {
      RefPtr<TestQuotaObject>& object = QuotaObjects()[suffix];
      if (!object) object = new TestQuotaObject(1 << 30);
      return RefPtr<QuotaObject>(object.get());
    }
  }
  RefPtr<TestQuotaObject>& object = QuotaObjects()["main"];
  return RefPtr<QuotaObject>(object.get());
}

TEST_F(FileSystemLayersTest, QuotaLayerChargesBeforeGrowing) {
  QuotaObjects().clear();
  // Has to be there before the open, because the hook looks it up as files are opened.
  QuotaObjects()["main"] = new TestQuotaObject(200000);
  StorageHooks hooks = DefaultStorageHooks();
  hooks.getQuotaObject = GetTestQuotaObject;
  AutoStorageHooks installed(hooks);

  RefPtr<bqIFile> file = File("quota.sqlite");
  RefPtr<bqIFileURL> url;
  ASSERT_EQ(BQ_NewFileURLFromFile(file, bqCString("directoryLockId=42"), getter_AddRefs(url)),
            BQ_OK);
  RefPtr<hlvIStorageConnection> connection;
  ASSERT_EQ(mService->OpenDatabaseWithFileURL(url, bqCString(""), 0, getter_AddRefs(connection)),
            BQ_OK);
  ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString("CREATE TABLE t (a)")), BQ_OK);
  // A plain pointer is enough, as the map holds a reference until the clear at the end.
  TestQuotaObject* account = QuotaObjects()["main"];
  // Taken before the oversized insert. Its blob of 300000 bytes alone exceeds the limit of 200000,
  // so the refusal does not depend on how large the file already is.
  const std::string before = ReadFileBytes(Path("quota.sqlite"));
  EXPECT_GT(account->mSize, 0);

  // Too much at once: refused before anything is written.
  EXPECT_EQ(connection->ExecuteSimpleSQL(bqCString("INSERT INTO t VALUES (zeroblob(300000))")),
            BQ_ERROR_FILE_NO_DEVICE_SPACE);
  EXPECT_EQ(ReadFileBytes(Path("quota.sqlite")), before);

  // Truncation rounds up to the chunk size.
  sqlite3* db = AsConnection(connection)->nativeDb();
  sqlite3_file* native = nullptr;
  ASSERT_EQ(sqlite3_file_control(db, nullptr, SQLITE_FCNTL_FILE_POINTER, &native), SQLITE_OK);
  // One chunk of 32768 is less than 40000, so the size becomes two chunks, 65536. The account, the
  // latest request and the real file must agree on that number.
  int chunk = 32768;
  ASSERT_EQ(sqlite3_file_control(db, nullptr, SQLITE_FCNTL_CHUNK_SIZE, &chunk), SQLITE_OK);
  ASSERT_EQ(native->pMethods->xTruncate(native, 40000), SQLITE_OK);
  EXPECT_EQ(account->mRequests.back(), 65536);
  sqlite3_int64 size = 0;
  ASSERT_EQ(native->pMethods->xFileSize(native, &size), SQLITE_OK);
  EXPECT_EQ(size, 65536);
  // The file must hand out the very object the hook supplied, not another one for the same path.
  RefPtr<QuotaObject> reported = quotaFileQuotaObject(native);
  EXPECT_EQ(reported.get(), static_cast<QuotaObject*>(account));

  // Deleting a log file sets its account to 0; the lower layer is the quota layer's.
  sqlite3_vfs* quota = sqlite3_vfs_find(quotaVfsName());
  ASSERT_TRUE(quota);
  const std::string wal = WindowsPath(Path("quota.sqlite-wal"));
  WriteFileBytes(Path("quota.sqlite-wal"), "log");
  const std::string walUri = wal;
  // Builds the block in which SQLite keeps a database name together with its journal name, log
  // name and URI parameters. With the log name taken from such a block, SQLite's filename
  // functions can find the directoryLockId parameter; a plain string has no such surroundings. The
  // block is released with sqlite3_free_filename.
  sqlite3_filename name = sqlite3_create_filename(WindowsPath(Path("quota.sqlite")).c_str(), "",
                                                  wal.c_str(), 1,
                                                  std::vector<const char*>{"directoryLockId", "42"}.data());
  // Replaces any account the hook has made for the log, so the size starts at a known 3, the
  // length of the "log" written above.
  QuotaObjects()["-wal"] = new TestQuotaObject(1 << 30);
  QuotaObjects()["-wal"]->mSize = 3;
  EXPECT_EQ(quota->xDelete(quota, sqlite3_filename_wal(name), 0), SQLITE_OK);
  EXPECT_EQ(QuotaObjects()["-wal"]->mSize, 0);
  EXPECT_FALSE(FileExists(Path("quota.sqlite-wal")));
  sqlite3_free_filename(name);
  ASSERT_EQ(connection->Close(), BQ_OK);
  QuotaObjects().clear();
}

TEST_F(FileSystemLayersTest, QuotaLayerRefusesNamesItCannotUse) {
  sqlite3_vfs* quota = sqlite3_vfs_find(quotaVfsName());
  ASSERT_TRUE(quota);
  char out[16];
  // The name has 23 characters and the buffer 16 bytes, so it must be refused rather than cut. The
  // next one has 8 characters, fits with its terminator, and comes back with backslashes.
  EXPECT_EQ(quota->xFullPathname(quota, "\\\\?\\C:\\a\\very\\long\\name", sizeof(out), out),
            SQLITE_CANTOPEN);
  EXPECT_EQ(quota->xFullPathname(quota, "//?/C:/a", sizeof(out), out), SQLITE_OK);
  EXPECT_STREQ(out, "\\\\?\\C:\\a");

  RefPtr<bqIFileURL> url;
  // The id "4x" begins with a digit but is not a number. The open must fail instead of going on
  // with 4.
  ASSERT_EQ(BQ_NewFileURLFromFile(File("bad.sqlite"), bqCString("directoryLockId=4x"),
                                  getter_AddRefs(url)),
            BQ_OK);
  RefPtr<hlvIStorageConnection> connection;
  EXPECT_EQ(mService->OpenDatabaseWithFileURL(url, bqCString(""), 0, getter_AddRefs(connection)),
            BQ_ERROR_FILE_ACCESS_DENIED);
}

TEST_F(FileSystemLayersTest, DirectoryTableListsLeafNames) {
  for (const char* leaf : {"a.txt", "b.txt"}) {
    WriteFileBytes(Path(leaf), "x");
  }
  RefPtr<hlvIStorageConnection> connection = OpenMemory();
  // An unknown module name is an error and does not stop the real one from being enabled
  // afterwards.
  ASSERT_EQ(connection->EnableVirtualTableModule(bqCString("other")), BQ_ERROR_FAILURE);
  ASSERT_EQ(connection->EnableVirtualTableModule(bqCString("filesystem")), BQ_OK);
  ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString("CREATE VIRTUAL TABLE fs USING filesystem")),
            BQ_OK);
  RefPtr<hlvIStorageStatement> statement;
  ASSERT_EQ(connection->CreateStatement(
                bqCString("SELECT name, rowid FROM fs WHERE path = ?1 ORDER BY name"),
                getter_AddRefs(statement)),
            BQ_OK);
  // Bind indexes count from 0, so index 0 is ?1.
  ASSERT_EQ(statement->BindUTF8StringByIndex(0, bqCString(WindowsPath(mDir).c_str())), BQ_OK);
  std::vector<std::string> names;
  std::vector<int64_t> rowIds;
  bool hasRow = false;
  while (BQ_SUCCEEDED(statement->ExecuteStep(&hasRow)) && hasRow) {
    bqCString name;
    int64_t rowId = 0;
    EXPECT_EQ(statement->GetUTF8String(0, name), BQ_OK);
    EXPECT_EQ(statement->GetInt64(1, &rowId), BQ_OK);
    names.push_back(name.get());
    rowIds.push_back(rowId);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
  // Rows arrive sorted by name, while row ids need not follow that order. Sorting them checks that
  // 0 and 1 each occur once.
  std::sort(rowIds.begin(), rowIds.end());
  EXPECT_EQ(rowIds, (std::vector<int64_t>{0, 1}));
  // Without a path constraint the table is empty; the query does not fail.
  EXPECT_EQ(QueryColumn(connection, "SELECT count(*) FROM fs"), std::vector<std::string>{"0"});
}

TEST_F(FileSystemLayersTest, CorruptFilesAreReportedAndLeftAsTheyWere) {
  // A valid database of three pages: the schema, then the table's pages.
  {
    RefPtr<hlvIStorageConnection> connection = OpenFile("good.sqlite");
    // The blob of 40000 bytes cannot fit in one page of 32768, so the row needs a second page.
    ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString(
                  "CREATE TABLE t (a); INSERT INTO t VALUES (zeroblob(40000))")),
              BQ_OK);
    ASSERT_EQ(connection->Close(), BQ_OK);
  }
  const std::string good = ReadFileBytes(Path("good.sqlite"));
  // Three pages are 98304 bytes. This keeps the range zeroed below, page 2 at bytes 32768 to
  // 65535, inside the file; half of 98304 is 49152, in the middle of that page.
  ASSERT_GE(good.size(), 3u * 32768);
  std::string zeroed = good;
  std::fill(zeroed.begin() + 32768, zeroed.begin() + 65536, '\0');
  struct Row {
    const char* mName;
    std::string mBytes;
  } rows[] = {
      {"garbage", std::string(100000, '\x5a')},
      {"page 2 zeroed", zeroed},
      {"cut in half", good.substr(0, good.size() / 2)},
  };
  for (const Row& row : rows) {
    // The row's index gives each case its own leaf name, from bad-0 to bad-2. Outcomes are counted
    // by leaf name, so the rows stay apart.
    const std::string leaf = std::string("bad-") + std::to_string(&row - rows) + ".sqlite";
    WriteFileBytes(Path(leaf), row.mBytes);
    telemetry::ResetForTesting();
    RefPtr<hlvIStorageConnection> connection;
    bqresult rv = mService->OpenDatabase(File(leaf), 0, getter_AddRefs(connection));
    // Kept separately because rv is reused for the statement, and the expected open count depends
    // on where the damage was noticed.
    const bool openFailed = BQ_FAILED(rv);
    if (!openFailed) {
      RefPtr<hlvIStorageStatement> statement;
      // Damage may show up only here, when the schema is read, or in the step that reads the rows.
      // sum(length(a)) makes the query look at the column as well as count rows.
      rv = connection->CreateStatement(bqCString("SELECT count(*), sum(length(a)) FROM t"),
                                       getter_AddRefs(statement));
      if (BQ_SUCCEEDED(rv)) {
        bool hasRow = false;
        rv = statement->ExecuteStep(&hasRow);
        // A statement left open could keep the connection from closing.
        EXPECT_EQ(statement->Finalize(), BQ_OK);
      }
      EXPECT_EQ(connection->Close(), BQ_OK);
    }
    EXPECT_EQ(rv, BQ_ERROR_FILE_CORRUPTED) << row.mName;
    // A failed open counts as an open outcome; a failed first statement as a query outcome.
    EXPECT_EQ(telemetry::OutcomeCount(kOpenOutcomeMetric, leaf.c_str(), "corrupt"),
              openFailed ? 1u : 0u)
        << row.mName;
    // One query outcome is expected for each row, also where the open itself failed.
    EXPECT_EQ(telemetry::OutcomeCount(kQueryOutcomeMetric, leaf.c_str(), "corrupt"), 1u)
        << row.mName;
    EXPECT_EQ(ReadFileBytes(Path(leaf)), row.mBytes) << row.mName;
  }
}

// Another process holds a read transaction: the exclusive open cannot lock and falls back.
TEST_F(FileSystemLayersTest, ExclusiveOpenFallsBackWhenAnotherProcessReads) {
  {
    RefPtr<hlvIStorageConnection> connection = OpenFile("shared.sqlite");
    ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString("CREATE TABLE t (a); INSERT INTO t VALUES (1)")),
              BQ_OK);
    // Closed before the fork, because an SQLite connection must not be carried into a child
    // process.
    ASSERT_EQ(connection->Close(), BQ_OK);
  }
  // The child reports on the first pipe that it is reading; the parent tells it on the second that
  // it may go.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const std::string path = Path("shared.sqlite");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    // BEGIN alone takes no lock. The step to the first row takes the shared lock, and the
    // unfinished statement keeps it until the process ends.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, "unix") != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT a FROM t", -1, &statement, nullptr) != SQLITE_OK ||
        sqlite3_step(statement) != SQLITE_ROW) {
      // Leaves without running the exit handlers and test code copied from the parent. The parent
      // expects status 0, so 2 marks a failed setup.
      _exit(2);
    }
    char byte = 'r';
    (void)!write(ready[1], &byte, 1);
    (void)!read(release[0], &byte, 1);
    _exit(0);
  }
  char byte = 0;
  // Blocks until the child holds its lock; opening earlier could let the exclusive layer win.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  RefPtr<hlvIStorageConnection> connection = OpenFile("shared.sqlite");
  ASSERT_TRUE(connection) << "opened through the shared layer";
  sqlite3_vfs* vfs = nullptr;
  // Asks SQLite which layer the connection ended up on, since the open succeeds either way.
  ASSERT_EQ(sqlite3_file_control(AsConnection(connection)->nativeDb(), nullptr,
                                 SQLITE_FCNTL_VFS_POINTER, &vfs),
            SQLITE_OK);
  EXPECT_STREQ(vfs->zName, "base-vfs");
  EXPECT_EQ(QueryColumn(connection, "SELECT a FROM t"), std::vector<std::string>{"1"});
  ASSERT_EQ(write(release[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child has ended and this connection closes too, so the next open finds the file unused.
  ASSERT_EQ(connection->Close(), BQ_OK);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);

  // Without another reader the exclusive layer is used.
  connection = OpenFile("shared.sqlite");
  ASSERT_EQ(sqlite3_file_control(AsConnection(connection)->nativeDb(), nullptr,
                                 SQLITE_FCNTL_VFS_POINTER, &vfs),
            SQLITE_OK);
  EXPECT_STREQ(vfs->zName, "base-vfs-excl");
}

TEST_F(FileSystemLayersTest, WindowsLayerOpensTheIntendedHostFile) {
  const std::string host = Path("win.sqlite");
  const std::string windows = WindowsPath(host);
  std::string forward = windows;
  for (char& c : forward) {
    if (c == '\\') c = '/';
  }
  // Four spellings of the same host file. The third becomes "file:/C:/...?key=abc" and needs
  // SQLITE_OPEN_URI to be parsed as a URI; the last is the host path itself, starting at the root.
  struct Row {
    const char* mName;
    std::string mFilename;
    int mFlags;
  } rows[] = {
      {"drive path", windows, 0},
      {"long-path prefix", "\\\\?\\" + windows, 0},
      {"URI with a key", "file:/" + forward + "?key=abc", SQLITE_OPEN_URI},
      {"rooted", host, 0},
  };
  for (const Row& row : rows) {
    // Each spelling must create the file itself. With an old file left in place, CREATE TABLE
    // would fail because t exists.
    unlink(host.c_str());
    int rc = 0;
    sqlite3* db = RawOpen(row.mFilename, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | row.mFlags,
                          "win32", &rc);
    ASSERT_EQ(rc, SQLITE_OK) << row.mName;
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t (a); INSERT INTO t VALUES (7)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK)
        << row.mName;
    const char* filename = sqlite3_db_filename(db, "main");
    // rfind from position 0 tests for a prefix. Whatever spelling went in, even the rooted one,
    // the name SQLite keeps must begin with the drive or the long-path prefix.
    EXPECT_EQ(std::string(filename).rfind("C:\\", 0) == 0 ||
                  std::string(filename).rfind("\\\\?\\", 0) == 0,
              true)
        << filename;
    if (row.mFlags & SQLITE_OPEN_URI) {
      EXPECT_STREQ(sqlite3_uri_parameter(filename, "key"), "abc") << row.mName;
    }
    sqlite3_close(db);
    // Reads through the host path, which proves that the data went to the intended file and not to
    // one literally named after the Windows path.
    EXPECT_EQ(RawQueryColumn(host, "SELECT a FROM t"), std::vector<std::string>{"7"})
        << row.mName;
  }
}

TEST_F(FileSystemLayersTest, OnlyTheTwoExtensionsLoad) {
  RefPtr<hlvIStorageConnection> connection = OpenMemory();
  EXPECT_EQ(connection->LoadExtension(bqCString("fts4"), nullptr), BQ_ERROR_INVALID_ARG);
  RefPtr<RecordingCompletion> fts5 = new RecordingCompletion();
  EXPECT_EQ(connection->LoadExtension(bqCString("fts5"), fts5), BQ_OK);
  // The completion has already run when LoadExtension returns here, so there is no waiting.
  EXPECT_EQ(fts5->mCalls, 1);
  EXPECT_EQ(fts5->mStatus, BQ_OK);
  // A repeated load succeeds but does not call its completion, so a caller must not wait for one.
  RefPtr<RecordingCompletion> again = new RecordingCompletion();
  EXPECT_EQ(connection->LoadExtension(bqCString("fts5"), again), BQ_OK);
  EXPECT_EQ(again->mCalls, 0) << "loaded once";
  EXPECT_EQ(connection->ExecuteSimpleSQL(bqCString("CREATE VIRTUAL TABLE v USING fts5(a)")),
            BQ_OK);
  RefPtr<RecordingCompletion> vec = new RecordingCompletion();
  // The name is accepted and the call returns success; the failure to load is reported through the
  // completion alone.
  EXPECT_EQ(connection->LoadExtension(bqCString("vec"), vec), BQ_OK);
  EXPECT_EQ(vec->mCalls, 1);
  EXPECT_EQ(vec->mStatus, BQ_ERROR_FAILURE);
}

}  // namespace
}  // namespace halvane::storage::testing

/*
 * Builds and takes down the state that the storage tests run on, and gives them helpers to open,
 * query and inspect databases. A global gtest environment brings SQLite up before the first test;
 * the fixture then adds a main thread, the service and a fresh scratch directory. Asynchronous
 * work reports through main-thread events, so the callbacks just record what they are given while
 * the test pumps events with SpinUntil until the record shows what it waits for. Some helpers go
 * through the storage API and others read host files directly, so that one route can check the
 * other.
 */
#include "storage/tests/StorageTestSupport.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/TimeStamp.h"
#include "storage/StorageHooks.h"
#include "toolkit/vre/BootstrapImpl.h"

namespace halvane::storage::testing {

namespace {

// SQLite is set up once per process, as the bootstrap object does at start.
class SQLiteEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    unsetenv("HLV_LOG");
    unsetenv("HLV_LOG_FILE");
    LogModuleManager::Init(0, nullptr);
    // Static and never deleted: SQLite stays up until the process ends, and a repeated SetUp (as
    // with --gtest_repeat) makes no second lifetime.
    static AutoSQLiteLifetime* sLifetime = new AutoSQLiteLifetime();
    (void)sLifetime;
    ASSERT_EQ(AutoSQLiteLifetime::GetInitResult(), SQLITE_OK);
  }
};

// The initializer registers the environment before main runs, and gtest takes ownership of it.
[[maybe_unused]] ::testing::Environment* const sEnvironment =
    ::testing::AddGlobalTestEnvironment(new SQLiteEnvironment());

void RemoveTree(const std::string& aPath) {
  DIR* dir = opendir(aPath.c_str());
  if (dir) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = aPath + "/" + name;
      struct stat info;
      // lstat does not follow links, so a symbolic link to a directory is unlinked itself instead
      // of having its target emptied.
      if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        RemoveTree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(dir);
  }
  rmdir(aPath.c_str());
}

}  // namespace

void StorageTest::SetUp() {
  MarkCurrentThreadAsMain();
  ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
  services::detail::ResetObserverServiceForTesting();
  telemetry::ResetForTesting();
  StaticPrefMirrors::gStaticMirror_storage_sqlite_exclusiveLock_enabled.store(1);
  // mkdtemp writes over the six X in place, so this has to be a writable array; mDir copies the
  // result before the array goes out of scope.
  char pattern[] = "/tmp/storage_tests.XXXXXX";
  const char* dir = mkdtemp(pattern);
  ASSERT_NE(dir, nullptr);
  mDir = dir;
  mService = Service::GetOrCreate();
  ASSERT_TRUE(mService);
}

void StorageTest::TearDown() {
  mService = nullptr;
  // Closing connections post their last work to the main thread.
  for (int i = 0; i < 1000 && ProcessNextEventOn(nullptr, false); ++i) {
  }
  services::detail::ResetObserverServiceForTesting();
  // Runs whatever the observer reset may have posted while there is still a main thread. The bound
  // of 1000 keeps events that post further events from hanging the teardown.
  for (int i = 0; i < 1000 && ProcessNextEventOn(nullptr, false); ++i) {
  }
  Service::ResetForTesting();
  bqThreadManager& manager = bqThreadManager::get();
  // gtest calls TearDown even after a fatal failure in SetUp, so there may be no main thread here.
  // mDir can be empty for the same reason, and then opendir and rmdir simply fail.
  if (manager.MainThread()) {
    manager.Shutdown();
    manager.FinishMainThread();
    manager.DropMainThread();
  }
  manager.ResetForTesting();
  halvane::detail::UnmarkCurrentThreadAsMain();
  RemoveTree(mDir);
}

// Expects an absolute path: "/tmp/a/b" becomes "C:\tmp\a\b".
std::string WindowsPath(const std::string& aHostPath) {
  std::string path = "C:" + aHostPath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

RefPtr<bqIFile> StorageTest::File(const std::string& aLeaf) const {
  RefPtr<bqIFile> file;
  std::string path = WindowsPath(Path(aLeaf));
  // An empty leaf stands for the scratch directory itself. Path("") ends in a separator, which is
  // cut off here.
  if (aLeaf.empty()) {
    path.pop_back();
  }
  EXPECT_EQ(BQ_NewLocalFileFromUTF8(bqCString(path.c_str()), getter_AddRefs(file)), BQ_OK);
  return file;
}

// A failed open is recorded and gives null. ASSERT macros need a void function, so callers check
// the pointer themselves.
RefPtr<hlvIStorageConnection> StorageTest::OpenFile(const std::string& aLeaf) {
  RefPtr<hlvIStorageConnection> connection;
  EXPECT_EQ(mService->OpenDatabase(File(aLeaf), 0, getter_AddRefs(connection)), BQ_OK);
  return connection;
}

RefPtr<hlvIStorageConnection> StorageTest::OpenMemory(const char* aName) {
  RefPtr<hlvIStorageConnection> connection;
  EXPECT_EQ(mService->OpenSpecialDatabase(bqCString("memory"), bqCString(aName), 0,
                                          getter_AddRefs(connection)),
            BQ_OK);
  return connection;
}

bool StorageTest::SpinUntil(const std::function<bool()>& aDone) {
  const TimeStamp start = TimeStamp::Now();
  // The condition is tested before any event runs, so one that already holds returns at once. The
  // 30 seconds are looked at between events and cannot interrupt one that blocks.
  while (!aDone()) {
    if (BaseTimeDurationPlatformUtils::ToSeconds(TimeStamp::Now() - start) > 30) {
      return false;
    }
    if (!ProcessNextEventOn(nullptr, false)) {
      // Sleeps 1,000,000 ns, or 1 ms, when the queue is empty, to leave the processor to the
      // threads being waited for.
      struct timespec delay = {0, 1000000};
      nanosleep(&delay, nullptr);
    }
  }
  return true;
}

BQ_IMPL_ISUPPORTS(RecordingCallback, hlvIStorageStatementCallback)

bqresult RecordingCallback::HandleResult(hlvIStorageResultSet* aResultSet) {
  uint32_t rows = 0;
  std::vector<int64_t> column;
  RefPtr<hlvIStorageRow> row;
  while (BQ_SUCCEEDED(aResultSet->GetNextRow(getter_AddRefs(row))) && row) {
    ++rows;
    int64_t value = 0;
    if (BQ_SUCCEEDED(row->GetInt64(0, &value))) {
      column.push_back(value);
    }
  }
  // One entry per call in both vectors keeps them parallel. A row whose first column cannot be
  // read as an integer is counted in the size but missing from the column.
  mBatchSizes.push_back(rows);
  mFirstColumn.push_back(column);
  return BQ_OK;
}

bqresult RecordingCallback::HandleError(hlvIStorageError* aError) {
  int32_t code = 0;
  bqCString message;
  EXPECT_EQ(aError->GetResult(&code), BQ_OK);
  EXPECT_EQ(aError->GetMessage(message), BQ_OK);
  mErrorCodes.push_back(code);
  mErrorMessages.push_back(message.get());
  return BQ_OK;
}

bqresult RecordingCallback::HandleCompletion(uint16_t aReason) {
  ++mCompletions;
  mReason = aReason;
  return BQ_OK;
}

BQ_IMPL_ISUPPORTS(RecordingCompletion, hlvIStorageCompletionCallback)

bqresult RecordingCompletion::Complete(bqresult aStatus, bqISupports* aValue) {
  ++mCalls;
  mStatus = aStatus;
  mValue = aValue;
  return BQ_OK;
}

std::vector<std::string> QueryColumn(hlvIStorageConnection* aConnection, const char* aSql) {
  std::vector<std::string> values;
  RefPtr<hlvIStorageStatement> statement;
  EXPECT_EQ(aConnection->CreateStatement(bqCString(aSql), getter_AddRefs(statement)), BQ_OK)
      << aSql;
  if (!statement) {
    return values;
  }
  bool hasRow = false;
  // A failing step ends the loop just as the last row does, so an error while stepping shows as
  // missing values.
  while (BQ_SUCCEEDED(statement->ExecuteStep(&hasRow)) && hasRow) {
    bqCString value;
    EXPECT_EQ(statement->GetUTF8String(0, value), BQ_OK);
    values.push_back(value.IsVoid() ? "NULL" : value.get());
  }
  EXPECT_EQ(statement->Finalize(), BQ_OK);
  return values;
}

std::vector<std::string> RawQueryColumn(const std::string& aPath, const char* aSql) {
  std::vector<std::string> values;
  sqlite3* db = nullptr;
  // Naming SQLite's own "unix" VFS bypasses whichever VFS is the default, and read-only mode keeps
  // a missing file from being created.
  EXPECT_EQ(sqlite3_open_v2(aPath.c_str(), &db, SQLITE_OPEN_READONLY, "unix"), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, aSql, -1, &statement, nullptr), SQLITE_OK) << aSql;
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    // SQLite's text pointer is valid until the next step, so the value is copied now.
    values.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
  }
  // The statement goes first, because sqlite3_close refuses a handle with open statements. Both
  // calls accept null.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return values;
}

// A file that cannot be opened gives an empty string.
std::string ReadFileBytes(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void WriteFileBytes(const std::string& aPath, const std::string& aBytes) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out.write(aBytes.data(), std::streamsize(aBytes.size()));
}

bool FileExists(const std::string& aPath) {
  struct stat info;
  return stat(aPath.c_str(), &info) == 0;
}

}  // namespace halvane::storage::testing

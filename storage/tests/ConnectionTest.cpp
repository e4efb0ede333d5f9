// Opening connections through the service, the thread rules, SQL execution and the native
// routines, and closing.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "kelcom/components/StaticComponents.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/services/bqObserverService.h"
#include "intl/components/AppCollator.h"
#include "storage/StorageHooks.h"
#include "storage/StorageResults.h"
#include "storage/tests/StorageTestSupport.h"

namespace halvane::storage::testing {
namespace {

// Follows a connection from opening to closing: how it is opened and named, which calls its state
// and mode permit, how SQLite codes become results, and what it reports to telemetry and the
// memory reporter. Most tests go through the fixture's service and the public interfaces. Some
// build a Connection directly to choose its open flags, mode and telemetry name, and then have to
// initialize it themselves. The last two tests deal with the service singleton, and the final one
// tears down process-wide state that it must also put back for later tests.
class ConnectionTest : public StorageTest {};

TEST_F(ConnectionTest, SpecialDatabaseKeysAndNames) {
  struct Row {
    const char* mName;
    const char* mKey;
    const char* mDbName;
    bqresult mExpected;
  } rows[] = {
      {"private memory", "memory", "", BQ_OK},
      {"named memory", "memory", "x", BQ_OK},
      {"unknown key", "disk", "", BQ_ERROR_INVALID_ARG},
      {"empty key", "", "", BQ_ERROR_INVALID_ARG},
  };
  for (const Row& row : rows) {
    // Declared inside the loop, so a connection from an earlier row cannot satisfy the check on
    // the pointer below.
    RefPtr<hlvIStorageConnection> connection;
    EXPECT_EQ(mService->OpenSpecialDatabase(bqCString(row.mKey), bqCString(row.mDbName), 0,
                                            getter_AddRefs(connection)),
              row.mExpected)
        << row.mName;
    // A failed open must leave the out pointer null, not merely return an error.
    EXPECT_EQ(bool(connection), row.mExpected == BQ_OK) << row.mName;
  }
}

// Every connection has the four "locale" collations; one opened before the application's
// collators exist sorts by the root collation and follows them once they are made.
TEST_F(ConnectionTest, LocaleCollationsFollowTheApplicationsCollators) {
  // Opened before app_collator_init on purpose, so that the same connection is seen under both
  // orders.
  RefPtr<hlvIStorageConnection> connection = OpenMemory("");
  ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString(
                "CREATE TABLE t (a); INSERT INTO t VALUES ('z'), ('\xC3\xB6'), ('a'), ('A')")),
            BQ_OK);
  using Column = std::vector<std::string>;
  // The locale collation treats 'a' and 'A' as equal, so the second sort key decides by bytes and
  // puts 'A' (0x41) before 'a' (0x61). The accented o still sorts before z here.
  EXPECT_EQ(QueryColumn(connection, "SELECT a FROM t ORDER BY a COLLATE locale, a"),
            (Column{"A", "a", "\xC3\xB6", "z"}));
  bqCString swedish("sv");
  // Swedish places the accented o after z, so the changed order below proves that the already open
  // connection follows the new collators. The case-sensitive collation needs no second key, as it
  // orders 'a' before 'A' itself.
  app_collator_init(&swedish);
  EXPECT_EQ(QueryColumn(connection, "SELECT a FROM t ORDER BY a COLLATE locale_case_sensitive"),
            (Column{"a", "A", "z", "\xC3\xB6"}));
  // The table holds only a lower-case z. Comparing it with 'Z' gives 1 for the collation that
  // ignores case and 0 for the one with "case" in its name, which is how the expected value is
  // chosen.
  for (const char* name : {"locale_accent_sensitive", "locale_case_accent_sensitive"}) {
    std::string sql = std::string("SELECT count(*) FROM t WHERE a = 'Z' COLLATE ") + name;
    EXPECT_EQ(QueryColumn(connection, sql.c_str()), Column{std::string(name).find("case") ==
                                                                   std::string::npos
                                                               ? "1"
                                                               : "0"})
        << name;
  }
}

TEST_F(ConnectionTest, NamedMemoryDatabasesAreSharedPrivateOnesAreNot) {
  RefPtr<hlvIStorageConnection> first = OpenMemory("x");
  // A second open with the same name must reach the database that the first one holds, so a table
  // made through one handle is readable through the other.
  RefPtr<hlvIStorageConnection> second = OpenMemory("x");
  ASSERT_EQ(first->ExecuteSimpleSQL(bqCString("CREATE TABLE t (a); INSERT INTO t VALUES (1)")),
            BQ_OK);
  EXPECT_EQ(QueryColumn(second, "SELECT a FROM t"), std::vector<std::string>{"1"});

  RefPtr<hlvIStorageConnection> privateOne = OpenMemory("");
  RefPtr<hlvIStorageConnection> privateTwo = OpenMemory("");
  ASSERT_EQ(privateOne->ExecuteSimpleSQL(bqCString("CREATE TABLE t (a)")), BQ_OK);
  // Starts as true, so the test also fails if the call returns without writing its answer.
  bool exists = true;
  EXPECT_EQ(privateTwo->TableExists(bqCString("t"), &exists), BQ_OK);
  EXPECT_FALSE(exists);
}

// A memory database's name is a URI path: text that looks like a query must stay part of the
// name, or "mode=rwc" would turn it into a file on disk.
TEST_F(ConnectionTest, MemoryNameCannotTurnIntoAFile) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  // A stray file would be created relative to the working directory, so the test moves into the
  // fixture's directory, where it can look for one.
  ASSERT_EQ(chdir(mDir.c_str()), 0);
  RefPtr<hlvIStorageConnection> connection = OpenMemory("x?mode=rwc&y=");
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->ExecuteSimpleSQL(bqCString("CREATE TABLE t (a)")), BQ_OK);
  // The first name would appear if the text after the question mark were taken as a query, the
  // second if the whole name were taken as a file path.
  EXPECT_FALSE(FileExists(mDir + "/x"));
  EXPECT_FALSE(FileExists(mDir + "/x?mode=rwc&y="));
  RefPtr<hlvIStorageConnection> other = OpenMemory("x?mode=rwc&y=");
  bool exists = false;
  EXPECT_EQ(other->TableExists(bqCString("t"), &exists), BQ_OK);
  EXPECT_TRUE(exists) << "the same escaped name reaches the same shared database";
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  ASSERT_EQ(chdir(saved), 0);
}

TEST_F(ConnectionTest, NewFileGetsLargePagesAndSettles) {
  RefPtr<hlvIStorageConnection> connection = OpenFile("x.sqlite");
  ASSERT_TRUE(connection);
  ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString("CREATE TABLE t (a)")), BQ_OK);
  int32_t pageSize = 0;
  EXPECT_EQ(connection->GetDefaultPageSize(&pageSize), BQ_OK);
  EXPECT_EQ(pageSize, 32768);
  EXPECT_EQ(connection->Close(), BQ_OK);
  // Read from the file after the close, which shows that 32768 was really written to the database
  // and not just reported by the connection.
  EXPECT_EQ(RawQueryColumn(Path("x.sqlite"), "PRAGMA page_size"),
            std::vector<std::string>{"32768"});
}

TEST_F(ConnectionTest, ConvertResultCode) {
  // Several codes share one result, so the mapping cannot be reversed. Codes 0, 100 and 101 (ok,
  // row and done) all count as success. 2067 is an extended code, 8 * 256 + 19, whose low byte is
  // 19, so it must give the same constraint error as plain 19.
  struct Row {
    int mCode;
    bqresult mExpected;
  } rows[] = {
      {0, BQ_OK},
      {100, BQ_OK},
      {101, BQ_OK},
      {3, BQ_ERROR_FILE_ACCESS_DENIED},
      {14, BQ_ERROR_FILE_ACCESS_DENIED},
      {4, BQ_ERROR_ABORT},
      {9, BQ_ERROR_ABORT},
      {5, BQ_ERROR_STORAGE_BUSY},
      {15, BQ_ERROR_STORAGE_BUSY},
      {6, BQ_ERROR_FILE_IS_LOCKED},
      {7, BQ_ERROR_OUT_OF_MEMORY},
      {8, BQ_ERROR_FILE_READ_ONLY},
      {10, BQ_ERROR_STORAGE_IOERR},
      {11, BQ_ERROR_FILE_CORRUPTED},
      {26, BQ_ERROR_FILE_CORRUPTED},
      {13, BQ_ERROR_FILE_NO_DEVICE_SPACE},
      {18, BQ_ERROR_FILE_NO_DEVICE_SPACE},
      {22, BQ_ERROR_FILE_NO_DEVICE_SPACE},
      {19, BQ_ERROR_STORAGE_CONSTRAINT},
      {2067, BQ_ERROR_STORAGE_CONSTRAINT},
      {20, BQ_ERROR_UNEXPECTED},
      {21, BQ_ERROR_UNEXPECTED},
      {25, BQ_ERROR_UNEXPECTED},
      {12, BQ_ERROR_FAILURE},
      {16, BQ_ERROR_FAILURE},
      {1, BQ_ERROR_FAILURE},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(convertResultCode(row.mCode), row.mExpected) << row.mCode;
  }
}

TEST_F(ConnectionTest, OpenOutcomeLabels) {
  // Opened with an empty name, this connection has its outcomes counted under "memory", the key
  // used in the loop below.
  RefPtr<hlvIStorageConnection> named = OpenMemory("");
  Connection* connection = AsConnection(named);
  struct Row {
    bqresult mResult;
    const char* mLabel;
  } rows[] = {
      {BQ_ERROR_FILE_CORRUPTED, "corrupt"},
      {BQ_ERROR_FILE_IS_LOCKED, "access"},
      {BQ_ERROR_FILE_READ_ONLY, "access"},
      {BQ_ERROR_FILE_ACCESS_DENIED, "access"},
      {BQ_ERROR_FILE_NO_DEVICE_SPACE, "diskspace"},
      {BQ_ERROR_STORAGE_IOERR, "diskio"},
      {BQ_ERROR_FAILURE, "failure"},
      {BQ_ERROR_STORAGE_BUSY, "failure"},
  };
  for (const Row& row : rows) {
    // Labels repeat between rows, "access" three times and "failure" twice, so the counts build up
    // and only the difference of one can be checked.
    const uint32_t before = telemetry::OutcomeCount(kOpenOutcomeMetric, "memory", row.mLabel);
    connection->recordOpenOutcome(row.mResult);
    EXPECT_EQ(telemetry::OutcomeCount(kOpenOutcomeMetric, "memory", row.mLabel), before + 1)
        << row.mLabel;
  }
  connection->recordOpenOutcome(BQ_OK);
  for (const char* label : {"corrupt", "access", "diskspace", "diskio", "failure"}) {
    EXPECT_EQ(telemetry::OutcomeCount(kOpenOutcomeMetric, "unknown", label), 0u);
  }
}

TEST_F(ConnectionTest, OpenFailureWithoutTelemetryNameCountsAsUnknown) {
  // Built directly because the test needs the read-only flag and an empty telemetry name. The
  // missing file gives an access error, which is counted under the label "access".
  RefPtr<Connection> connection =
      new Connection(mService, SQLITE_OPEN_READONLY, Connection::SYNC_ALLOWED, bqCString(""));
  // A missing file cannot be opened read-only.
  EXPECT_EQ(connection->initialize(File("missing.sqlite")), BQ_ERROR_FILE_ACCESS_DENIED);
  EXPECT_EQ(telemetry::OutcomeCount(kOpenOutcomeMetric, "unknown", "access"), 1u);
}

TEST_F(ConnectionTest, CommentOnlyTextCompilesToMisuse) {
  RefPtr<hlvIStorageConnection> handle = OpenMemory();
  Connection* connection = AsConnection(handle);
  // A non-null start value, so the null check below proves that compileStatement itself cleared
  // the pointer.
  sqlite3_stmt* statement = reinterpret_cast<sqlite3_stmt*>(0x1);
  // SQLite reports success with a null statement for text that holds no SQL. The misuse code
  // therefore has to come from the connection, which spares callers a null statement that looks
  // valid.
  EXPECT_EQ(
      connection->compileStatement(connection->nativeDb(), bqCString("/* nothing */"), &statement),
      SQLITE_MISUSE);
  EXPECT_EQ(statement, nullptr);
  RefPtr<hlvIStorageStatement> created;
  // The same case through the public interface: misuse is code 21, which the conversion table
  // above turns into BQ_ERROR_UNEXPECTED.
  EXPECT_EQ(handle->CreateStatement(bqCString("-- nothing"), getter_AddRefs(created)),
            BQ_ERROR_UNEXPECTED);
}

TEST_F(ConnectionTest, TableExistsNeverRunsTheName) {
  RefPtr<hlvIStorageConnection> connection = OpenMemory();
  ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString("CREATE TABLE t (a); CREATE TEMP TABLE u (b);"
                                                   "CREATE INDEX i ON t (a)")),
            BQ_OK);
  // Valid names may be bare or qualified by a schema, and a temporary table is found without a
  // qualifier. The index is found only by IndexExists. The remaining names carry quotes that would
  // change the query if they were pasted into it.
  struct Row {
    const char* mName;
    bool mTable;
    bool mExpected;
  } rows[] = {
      {"t", true, true},
      {"main.t", true, true},
      {"u", true, true},
      {"i", false, true},
      {"i", true, false},
      {"missing", true, false},
      {"x' OR '1'='1", true, false},
      {"main.x' OR '1'='1", true, false},
      {"\"main\".t", true, false},
      {"ma\"in.t", true, false},
  };
  for (const Row& row : rows) {
    // Starts as the opposite of the expected answer, so a call that succeeds without setting it
    // fails the row.
    bool exists = !row.mExpected;
    bqresult rv = row.mTable ? connection->TableExists(bqCString(row.mName), &exists)
                             : connection->IndexExists(bqCString(row.mName), &exists);
    if (rv == BQ_OK) {
      EXPECT_EQ(exists, row.mExpected) << row.mName;
    } else {
      // An unknown schema is an SQL error about that schema, never a changed query.
      EXPECT_FALSE(row.mExpected) << row.mName;
    }
  }
  bool exists = true;
  // The loop accepts an error for a name that should not be found. This name has no schema part,
  // so here the call must succeed and answer false.
  EXPECT_EQ(connection->TableExists(bqCString("x' OR '1'='1"), &exists), BQ_OK);
  EXPECT_FALSE(exists);
}

TEST_F(ConnectionTest, NeverOpenedAndAsyncOnlyRules) {
  // Constructed but never initialized, so it has no database behind it. The two calls below refuse
  // with different errors, and callers cannot test for just one of them.
  RefPtr<Connection> unopened =
      new Connection(mService, SQLITE_OPEN_READWRITE, Connection::SYNC_ALLOWED, bqCString("n"));
  bool exists = false;
  EXPECT_EQ(unopened->TableExists(bqCString("t"), &exists), BQ_ERROR_NOT_AVAILABLE);
  RefPtr<hlvIStorageStatement> statement;
  EXPECT_EQ(unopened->CreateStatement(bqCString("SELECT 1"), getter_AddRefs(statement)),
            BQ_ERROR_NOT_INITIALIZED);

  RefPtr<Connection> asyncOnly =
      new Connection(mService, SQLITE_OPEN_READWRITE, Connection::ASYNC_ONLY, bqCString("a"));
  // Unlike the connection above, this one is open. The refusals that follow come from its
  // asynchronous-only mode and not from a missing database.
  ASSERT_EQ(asyncOnly->initialize(bqCString("memory"), bqCString("")), BQ_OK);
  EXPECT_EQ(asyncOnly->CreateStatement(bqCString("SELECT 1"), getter_AddRefs(statement)),
            BQ_ERROR_NOT_AVAILABLE);
  int32_t error = 0;
  EXPECT_EQ(asyncOnly->GetLastError(&error), BQ_ERROR_NOT_AVAILABLE);
  RefPtr<RecordingCompletion> closed = new RecordingCompletion();
  // The close finishes later, so the test waits for its completion rather than ending while it is
  // still running.
  EXPECT_EQ(asyncOnly->AsyncClose(closed), BQ_OK);
  EXPECT_TRUE(SpinUntil([&] { return closed->mCalls == 1; }));
}

TEST_F(ConnectionTest, DefaultTransactionTypeRange) {
  RefPtr<hlvIStorageConnection> connection = OpenMemory();
  EXPECT_EQ(connection->SetDefaultTransactionType(2), BQ_OK);
  // 2 is accepted above, so 3 is the first value past the range and -1 lies just below it.
  for (int32_t bad : {3, -1}) {
    EXPECT_EQ(connection->SetDefaultTransactionType(bad), BQ_ERROR_INVALID_ARG);
  }
  int32_t type = 0;
  EXPECT_EQ(connection->GetDefaultTransactionType(&type), BQ_OK);
  // The rejected values must leave the earlier setting as it was.
  EXPECT_EQ(type, 2);
}

TEST_F(ConnectionTest, TransactionsAndSchemaVersion) {
  RefPtr<hlvIStorageConnection> connection = OpenMemory();
  // SQLite would report its general error, code 1, for a commit with nothing open, and that
  // converts to BQ_ERROR_FAILURE. The different result here shows that the connection checks for
  // an open transaction itself.
  EXPECT_EQ(connection->CommitTransaction(), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(connection->BeginTransaction(), BQ_OK);
  // Transactions do not nest. The failed second begin must not end the first one, which is still
  // in progress below.
  EXPECT_EQ(connection->BeginTransaction(), BQ_ERROR_FAILURE);
  bool inProgress = false;
  EXPECT_EQ(connection->GetTransactionInProgress(&inProgress), BQ_OK);
  EXPECT_TRUE(inProgress);
  EXPECT_EQ(connection->RollbackTransaction(), BQ_OK);

  // Starts at a value that a new database does not have, so the 0 below must have been read.
  int32_t version = -5;
  EXPECT_EQ(connection->GetSchemaVersion(&version), BQ_OK);
  EXPECT_EQ(version, 0);
  // The version is a signed number, and -1 shows that a negative one survives being stored and
  // read back.
  for (int32_t value : {7, -1}) {
    EXPECT_EQ(connection->SetSchemaVersion(value), BQ_OK);
    EXPECT_EQ(connection->GetSchemaVersion(&version), BQ_OK);
    EXPECT_EQ(version, value);
  }
}

TEST_F(ConnectionTest, GrowthIncrementOnMemoryIsNotAvailable) {
  RefPtr<hlvIStorageConnection> connection = OpenMemory();
  // A memory database has no file to grow, so the request is refused instead of being silently
  // accepted.
  EXPECT_EQ(connection->SetGrowthIncrement(32768, bqCString("")), BQ_ERROR_NOT_AVAILABLE);
}

TEST_F(ConnectionTest, CloseTwiceAndUnfinalizedStatement) {
  RefPtr<hlvIStorageConnection> connection = OpenFile("close.sqlite");
  RefPtr<hlvIStorageStatement> statement;
  // Left unfinalized on purpose, so that the close below has to deal with a statement that is
  // still held.
  ASSERT_EQ(connection->CreateStatement(bqCString("SELECT 1"), getter_AddRefs(statement)), BQ_OK);
  EXPECT_EQ(connection->Close(), BQ_OK);
  // Closing is not idempotent: the second call reports that there is no longer an open database.
  EXPECT_EQ(connection->Close(), BQ_ERROR_NOT_INITIALIZED);
  bool ready = true;
  EXPECT_EQ(connection->GetConnectionReady(&ready), BQ_OK);
  EXPECT_FALSE(ready);
  // A holder may finalize its statement after the connection has closed, and this must still
  // succeed.
  EXPECT_EQ(statement->Finalize(), BQ_OK);
}

// Keeps the path of every report.
class Collector final : public bqIHandleReportCallback {
  BQ_DECL_ISUPPORTS
 public:
  // Called once for each reported amount. The kind and units are checked here for every report,
  // while the path is kept for the comparison in the test.
  bqresult Callback(const bqACString&, const bqACString& aPath, int32_t aKind, int32_t aUnits,
                    int64_t, const bqACString&, bqISupports*) override {
    mPaths.push_back(aPath.get());
    EXPECT_EQ(aKind, bqIMemoryReporter::KIND_HEAP);
    EXPECT_EQ(aUnits, bqIMemoryReporter::UNITS_BYTES);
    return BQ_OK;
  }
  std::vector<std::string> mPaths;

 private:
  // Private because the object is reference counted: it is destroyed through Release, never by a
  // direct delete or on the stack.
  ~Collector() = default;
};

BQ_IMPL_ISUPPORTS(Collector, bqIHandleReportCallback)

TEST_F(ConnectionTest, MemoryReportNamesEveryConnection) {
  RefPtr<hlvIStorageConnection> connection = OpenFile("report.sqlite");
  ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString("CREATE TABLE t (a)")), BQ_OK);

  RefPtr<Collector> collector = new Collector();
  // The paths are compared right after this call, so the service has to deliver its reports before
  // it returns.
  EXPECT_EQ(mService->CollectReports(collector, nullptr, false), BQ_OK);
  // The comparison covers order as well as content: three entries for the one open connection,
  // then a single entry for what belongs to no connection.
  const std::vector<std::string> expected = {"explicit/storage/sqlite/report.sqlite/stmt-used",
                                             "explicit/storage/sqlite/report.sqlite/cache-used",
                                             "explicit/storage/sqlite/report.sqlite/schema-used",
                                             "explicit/storage/sqlite/other"};
  EXPECT_EQ(collector->mPaths, expected);
}

}  // namespace
}  // namespace halvane::storage::testing

namespace halvane::storage::testing {
namespace {

// The registry's constructor (its reach through the registry is the components' own test).
TEST_F(ConnectionTest, TheComponentConstructorGivesTheSingleton) {
  void* created = nullptr;
  ASSERT_EQ(Service::Create(hlvIStorageService::kIID, &created), BQ_OK);
  // Create returns an untyped pointer to the requested interface, so it is cast back to exactly
  // that interface, and the singleton is converted to the same one before the two are compared.
  EXPECT_EQ(static_cast<hlvIStorageService*>(created),
            static_cast<hlvIStorageService*>(mService.get()));
  // Create handed over a reference in a raw pointer, so it has to be released by hand.
  static_cast<hlvIStorageService*>(created)->Release();
}

TEST_F(ConnectionTest, TheServiceIsAWeakMemoryReporterWithTheSQLiteAmount) {
  // The fixture's reference goes first, then the singleton and the component registry, so that
  // InitGlobal starts with no storage service in place.
  mService = nullptr;
  Service::ResetForTesting();
  components::StaticComponents::ResetForTesting();
  ASSERT_EQ(bqComponentManager::InitGlobal(), BQ_OK);
  bqCOMPtr<bqIMemoryReporterManager> manager;
  ASSERT_EQ(CallGetServiceByContractID(BQ_MEMORY_REPORTER_MANAGER_CONTRACTID,
                                       bqIMemoryReporterManager::kIID,
                                       reinterpret_cast<void**>(getter_AddRefs(manager))),
            BQ_OK);
  int64_t amount = 0;
  EXPECT_NE(manager->GetStorageSQLite(&amount), BQ_OK) << "nothing supplies it yet";

  // Creating the service is the only step between the failing query above and the working one
  // below, so it must register the amount by itself.
  mService = Service::GetOrCreate();
  ASSERT_TRUE(mService);
  RefPtr<hlvIStorageConnection> connection = OpenMemory("reported");
  ASSERT_EQ(manager->GetStorageSQLite(&amount), BQ_OK);
  // The amount is SQLite's own count for the whole process, not a sum over the service's
  // connections.
  EXPECT_EQ(amount, int64_t(sqlite3_memory_used()));
  bqIMemoryReporter* reporter = static_cast<bqIMemoryReporter*>(mService.get());
  // The refusal shows that the service had already registered itself as a reporter when it was
  // created.
  EXPECT_EQ(manager->RegisterWeakReporter(reporter), BQ_ERROR_FAILURE) << "already registered";

  // The holders of the service are let go in turn: the connection, the fixture, the singleton and
  // then the observer service. The query after them fails only if the service is really gone.
  ASSERT_EQ(connection->Close(), BQ_OK);
  connection = nullptr;
  mService = nullptr;
  Service::ResetForTesting();
  // The observer service holds the service for its two topics.
  services::detail::ResetObserverServiceForTesting();
  EXPECT_NE(manager->GetStorageSQLite(&amount), BQ_OK) << "withdrawn with the service";
  // The manager came from the component manager, so this reference is dropped before that is shut
  // down.
  manager = nullptr;
  bqComponentManager::ShutdownGlobal();
  // This flag is process-wide, so it is cleared for tests that run later in the same process.
  components::SetKelcomShuttingDown(false);
  components::StaticComponents::ResetForTesting();
}

}  // namespace
}  // namespace halvane::storage::testing

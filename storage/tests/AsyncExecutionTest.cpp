// Asynchronous statements and their execution on the connection's thread, asynchronous close,
// asynchronous open, and what the service does for memory pressure and thread shutdown.
#include <gtest/gtest.h>

#include "kelcom/reflect/bqVariant.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/TimeStamp.h"
#include "platform/wardlock3/kerntime.h"
#include "storage/Variant.h"
#include "storage/hlvStorageAsyncStatement.h"
#include "storage/tests/StorageTestSupport.h"

namespace halvane::storage::testing {
namespace {

// Gives each test an open connection to async.sqlite with one empty table and closes it
// asynchronously afterwards. Work goes out through Async and ExecuteAsync, runs on the
// connection's execution thread, and comes back to a RecordingCallback or RecordingCompletion,
// whose counters the test polls with SpinUntil. A test that needs a fixed order between threads
// parks the execution thread on an atomic flag and queues its own work behind it. A test that
// closes mConnection itself has to null or reopen it, because TearDown closes whatever is left
// there.
class AsyncExecutionTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    mConnection = OpenFile("async.sqlite");
    ASSERT_TRUE(mConnection);
    ASSERT_EQ(
        mConnection->ExecuteSimpleSQL(bqCString("CREATE TABLE t (id INTEGER PRIMARY KEY, v)")),
        BQ_OK);
  }
  void TearDown() override {
    if (mConnection) {
      RefPtr<RecordingCompletion> closed = new RecordingCompletion();
      // The wait is only for a close that was accepted; a refused one brings no completion to wait
      // for.
      if (BQ_SUCCEEDED(mConnection->AsyncClose(closed))) {
        EXPECT_TRUE(SpinUntil([&] { return closed->mCalls == 1; }));
      }
      mConnection = nullptr;
    }
    StorageTest::TearDown();
  }
  // Uses EXPECT_EQ because the ASSERT macros return void and cannot stand in a function with a
  // result. After a failure the returned pointer may therefore be null.
  RefPtr<hlvIStorageAsyncStatement> Async(const char* aSql) {
    RefPtr<hlvIStorageAsyncStatement> statement;
    EXPECT_EQ(mConnection->CreateAsyncStatement(bqCString(aSql), getter_AddRefs(statement)), BQ_OK);
    return statement;
  }
  // Runs aStatements through the connection and waits for the completion.
  RefPtr<RecordingCallback> Run(bqTArray<RefPtr<hlvIStorageBaseStatement>>&& aStatements) {
    RefPtr<RecordingCallback> callback = new RecordingCallback();
    RefPtr<hlvIStoragePendingStatement> pending;
    EXPECT_EQ(mConnection->ExecuteAsync(aStatements, callback, getter_AddRefs(pending)), BQ_OK);
    // Waiting for exactly one completion means that the reason, the errors and the batches are
    // final when Run returns, so callers can check them straight away.
    EXPECT_TRUE(SpinUntil([&] { return callback->mCompletions == 1; }));
    return callback;
  }
  // A SQL function that tells whether the calling statement runs inside a transaction.
  void AddInTransactionFunction();

  RefPtr<hlvIStorageConnection> mConnection;
};

// Returns 1 or 0 to SQL depending on whether its connection has a transaction open at the moment
// of the call. An INSERT that stores this value leaves a record of how it was run, which can be
// read after the batch is over.
class InTransaction final : public hlvIStorageFunction {
  // The object is created on the main thread but called on the execution thread by asynchronous
  // statements, so its reference count has to be thread safe.
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  explicit InTransaction(hlvIStorageConnection* aConnection) : mConnection(aConnection) {}
  bqresult OnFunctionCall(hlvIStorageValueArray*, bqIVariant** aResult) override {
    bool inProgress = false;
    EXPECT_EQ(mConnection->GetTransactionInProgress(&inProgress), BQ_OK);
    // The RefPtr holds the new value until forget() hands that reference to the caller through
    // aResult.
    RefPtr<bqIVariant> value = new Int64Value(inProgress ? 1 : 0);
    *aResult = value.forget();
    return BQ_OK;
  }

 private:
  // Private, so that the object can only go away through its reference count.
  ~InTransaction() = default;
  // A strong reference here would make a cycle with the connection that keeps both alive, hence
  // the raw pointer.
  hlvIStorageConnection* mConnection;  // the connection owns the function
};
BQ_IMPL_ISUPPORTS(InTransaction, hlvIStorageFunction)

void AsyncExecutionTest::AddInTransactionFunction() {
  ASSERT_EQ(
      mConnection->CreateFunction(bqCString("inTransaction"), 0,
                                  RefPtr<hlvIStorageFunction>(new InTransaction(mConnection))),
      BQ_OK);
}

TEST_F(AsyncExecutionTest, RowsArriveInBatchesThenOneCompletion) {
  // Fills ids 1 to 40. The recursion adds i + 1 while i is below 40, so 39 yields 40 and 40 yields
  // nothing more.
  ASSERT_EQ(mConnection->ExecuteSimpleSQL(bqCString(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
                "INSERT INTO t (id) SELECT i FROM n")),
            BQ_OK);
  RefPtr<hlvIStorageAsyncStatement> select = Async("SELECT id FROM t ORDER BY id");
  RefPtr<RecordingCallback> callback = new RecordingCallback();
  RefPtr<hlvIStoragePendingStatement> pending;
  // Taken before the dispatch and compared after the completion, so the measured time is never
  // shorter than the run itself. That makes it a valid upper bound for the 75 ms test below.
  const TimeStamp start = TimeStamp::Now();
  ASSERT_EQ(select->ExecuteAsync(callback, getter_AddRefs(pending)), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return callback->mCompletions == 1; }));
  const double elapsedMs =
      BaseTimeDurationPlatformUtils::ToSeconds(TimeStamp::Now() - start) * 1000;
  // A batch also goes out when 75 ms pass between rows; a run shorter than that cannot have
  // cut one by time, so its batches are exactly the row limit's.
  if (elapsedMs < 75) {
    // The row limit is 15, so 40 rows make two full batches, and the remaining 10 go out when the
    // statement ends.
    EXPECT_EQ(callback->mBatchSizes, (std::vector<uint32_t>{15, 15, 10}));
  }
  // The batches are joined in the order they arrived. A lost, repeated or misplaced row then shows
  // up as a wrong size or a wrong id, however the batches were cut.
  std::vector<int64_t> all;
  for (size_t i = 0; i < callback->mBatchSizes.size(); ++i) {
    // Holds for slow runs too, since a cut by time can only make a batch smaller than the row
    // limit.
    EXPECT_LE(callback->mBatchSizes[i], 15u);
    all.insert(all.end(), callback->mFirstColumn[i].begin(), callback->mFirstColumn[i].end());
  }
  ASSERT_EQ(all.size(), 40u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i], int64_t(i + 1));
  }
  EXPECT_EQ(callback->mReason, hlvIStorageStatementCallback::REASON_FINISHED);
  EXPECT_TRUE(callback->mErrorCodes.empty());
  // Nothing else arrives afterwards.
  for (int i = 0; i < 50 && ProcessNextEventOn(nullptr, false); ++i) {
  }
  // Up to 50 waiting main thread events have been run by now, so a second completion already in
  // the queue would have been counted.
  EXPECT_EQ(callback->mCompletions, 1);
  EXPECT_EQ(select->Finalize(), BQ_OK);
}

TEST_F(AsyncExecutionTest, CancelBeforeTheStart) {
  // Hold the execution thread so that the cancel lands before the run.
  bqIThread* target = AsConnection(mConnection)->asyncExecutionTarget();
  ASSERT_TRUE(target);
  std::atomic<bool> release{false};
  // The thread takes its tasks in order, so this one keeps everything dispatched later from
  // starting until release is set.
  ASSERT_EQ(target->Dispatch(NewRunnableFunction("hold",
                                                 [&] {
                                                   while (!release.load()) {
                                                     KT_Sleep(KT_MillisecondsToInterval(1));
                                                   }
                                                 }),
                             bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  RefPtr<hlvIStorageAsyncStatement> insert = Async("INSERT INTO t (v) VALUES (1)");
  RefPtr<RecordingCallback> callback = new RecordingCallback();
  RefPtr<hlvIStoragePendingStatement> pending;
  // Queued behind the hold task, so the insert cannot have begun when Cancel is called.
  ASSERT_EQ(insert->ExecuteAsync(callback, getter_AddRefs(pending)), BQ_OK);
  EXPECT_EQ(pending->Cancel(), BQ_OK);
  // A pending statement can be canceled once; the second request is refused even though the first
  // has not yet been reported to the callback.
  EXPECT_EQ(pending->Cancel(), BQ_ERROR_UNEXPECTED);
  // Must come after both cancels and before the wait. Earlier, the insert could win the race;
  // later, the completion would never arrive.
  release = true;
  ASSERT_TRUE(SpinUntil([&] { return callback->mCompletions == 1; }));
  EXPECT_EQ(callback->mReason, hlvIStorageStatementCallback::REASON_CANCELED);
  // The canceled insert still completes, with its own reason, but leaves no row.
  EXPECT_EQ(QueryColumn(mConnection, "SELECT count(*) FROM t"), std::vector<std::string>{"0"});
}

// A batch gets a transaction when it holds more than one write, counted over statements and their
// parameter sets. One insert with one set is a single write and stores 0; one insert with two sets
// is two writes and stores 1, just like two separate inserts.
TEST_F(AsyncExecutionTest, WritesShareOneImmediateTransaction) {
  AddInTransactionFunction();
  struct Row {
    const char* mName;
    int mStatements;
    int mSetsOfTheFirst;  // 0: bound directly
    // The text each inserted v must read back as: "1" inside a transaction, "0" outside one.
    const char* mExpected;
  } rows[] = {
      {"one insert", 1, 0, "0"},
      {"two inserts", 2, 0, "1"},
      {"one insert, one set", 1, 1, "0"},
      {"one insert, two sets", 1, 2, "1"},
  };
  for (const Row& row : rows) {
    // Clears the values of the previous case, and frees the explicit ids: the last two cases both
    // insert id 100 and would otherwise collide.
    ASSERT_EQ(mConnection->ExecuteSimpleSQL(bqCString("DELETE FROM t")), BQ_OK);
    bqTArray<RefPtr<hlvIStorageBaseStatement>> statements;
    for (int i = 0; i < row.mStatements; ++i) {
      RefPtr<hlvIStorageAsyncStatement> insert =
          Async("INSERT INTO t (v) VALUES (inTransaction())");
      // Only the first statement of a case is swapped for one with parameters; the others keep the
      // plain insert.
      if (i == 0 && row.mSetsOfTheFirst) {
        RefPtr<hlvIStorageAsyncStatement> withParams =
            Async("INSERT INTO t (v, id) VALUES (inTransaction(), :id)");
        RefPtr<hlvIStorageBindingParamsArray> array;
        ASSERT_EQ(withParams->NewBindingParamsArray(getter_AddRefs(array)), BQ_OK);
        for (int set = 0; set < row.mSetsOfTheFirst; ++set) {
          RefPtr<hlvIStorageBindingParams> params;
          ASSERT_EQ(array->NewBindingParams(getter_AddRefs(params)), BQ_OK);
          // The id is the primary key, so each set needs its own: two sets give 100 and 101.
          ASSERT_EQ(params->BindInt64ByName(bqCString("id"), 100 + set), BQ_OK);
          ASSERT_EQ(array->AddParams(params), BQ_OK);
        }
        // Comes after the loop so that the array handed to the statement already holds every set.
        ASSERT_EQ(withParams->BindParameters(array), BQ_OK);
        insert = withParams;
      }
      statements.AppendElement(RefPtr<hlvIStorageBaseStatement>(insert.get()));
    }
    RefPtr<RecordingCallback> callback = Run(std::move(statements));
    EXPECT_EQ(callback->mReason, hlvIStorageStatementCallback::REASON_FINISHED) << row.mName;
    // Column v has no declared type, so the integer from inTransaction() is stored as it is and
    // comes back as plain "0" or "1".
    for (const std::string& value : QueryColumn(mConnection, "SELECT v FROM t")) {
      EXPECT_EQ(value, row.mExpected) << row.mName;
    }
  }
}

// The first insert succeeds, the second repeats id 1 and fails, and the third is never reached.
// The callback gets a single error and a completion that says so.
TEST_F(AsyncExecutionTest, ConstraintErrorStopsRollsBackAndCompletesWithError) {
  bqTArray<RefPtr<hlvIStorageBaseStatement>> statements;
  statements.AppendElement(
      RefPtr<hlvIStorageBaseStatement>(Async("INSERT INTO t (id, v) VALUES (1, 'a')").get()));
  statements.AppendElement(
      RefPtr<hlvIStorageBaseStatement>(Async("INSERT INTO t (id, v) VALUES (1, 'b')").get()));
  statements.AppendElement(
      RefPtr<hlvIStorageBaseStatement>(Async("INSERT INTO t (id, v) VALUES (3, 'c')").get()));
  RefPtr<RecordingCallback> callback = Run(std::move(statements));
  EXPECT_EQ(callback->mReason, hlvIStorageStatementCallback::REASON_ERROR);
  ASSERT_EQ(callback->mErrorCodes.size(), 1u);
  EXPECT_EQ(callback->mErrorCodes[0], hlvIStorageError::CONSTRAINT);
  // Zero rows proves both halves: a count of 1 would mean that the first insert was kept, and 2
  // that the third had also run.
  EXPECT_EQ(QueryColumn(mConnection, "SELECT count(*) FROM t"), std::vector<std::string>{"0"});
}

// The foreign key is deferred, so a row without a parent is accepted by its INSERT and rejected
// only at COMMIT. That lets every statement succeed while the batch as a whole fails.
TEST_F(AsyncExecutionTest, FailedCommitIsReported) {
  ASSERT_EQ(mConnection->ExecuteSimpleSQL(
                bqCString("PRAGMA foreign_keys = ON; CREATE TABLE p (id INTEGER PRIMARY KEY);"
                          "CREATE TABLE c (p REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED)")),
            BQ_OK);
  // Two statements are needed to get the batch a transaction of its own. A lone insert would
  // commit by itself, and the error would belong to the statement instead. Table p is empty, so
  // neither 7 nor 8 has a parent.
  bqTArray<RefPtr<hlvIStorageBaseStatement>> statements;
  statements.AppendElement(
      RefPtr<hlvIStorageBaseStatement>(Async("INSERT INTO c VALUES (7)").get()));
  statements.AppendElement(
      RefPtr<hlvIStorageBaseStatement>(Async("INSERT INTO c VALUES (8)").get()));
  RefPtr<RecordingCallback> callback = Run(std::move(statements));
  EXPECT_EQ(callback->mReason, hlvIStorageStatementCallback::REASON_ERROR);
  ASSERT_EQ(callback->mErrorMessages.size(), 1u);
  EXPECT_EQ(callback->mErrorMessages[0], "Transaction failed to commit");
  EXPECT_EQ(callback->mErrorCodes[0], 1);
}

// Wrong names and indexes are accepted by the bind calls, which return BQ_OK, and come back
// through the callback once the statement is executed. The last case binds nothing and fails on
// its SQL in the same way.
TEST_F(AsyncExecutionTest, BindingErrorsAtExecution) {
  struct Row {
    const char* mName;
    const char* mSql;
    std::function<bqresult(hlvIStorageAsyncStatement*)> mBind;
    int32_t mCode;
    // Null leaves the message unchecked, and only the code is compared.
    const char* mMessage;
  } rows[] = {
      {"unknown name", "INSERT INTO t (v) VALUES (:v)",
       [](hlvIStorageAsyncStatement* s) { return s->BindInt32ByName(bqCString("w"), 1); },
       hlvIStorageError::RANGE, "w is not a valid named parameter."},
      {"index past the end", "INSERT INTO t (v) VALUES (?)",
       [](hlvIStorageAsyncStatement* s) { return s->BindInt32ByIndex(5, 1); },
       hlvIStorageError::RANGE, nullptr},
      {"syntax", "SELECT * FROM nowhere", [](hlvIStorageAsyncStatement*) { return BQ_OK; },
       hlvIStorageError::ERROR, "no such table: nowhere"},
  };
  for (const Row& row : rows) {
    RefPtr<hlvIStorageAsyncStatement> statement = Async(row.mSql);
    // Checks that the mistake is not reported here, but only by the run below.
    ASSERT_EQ(row.mBind(statement), BQ_OK) << row.mName;
    bqTArray<RefPtr<hlvIStorageBaseStatement>> statements;
    statements.AppendElement(RefPtr<hlvIStorageBaseStatement>(statement.get()));
    RefPtr<RecordingCallback> callback = Run(std::move(statements));
    EXPECT_EQ(callback->mReason, hlvIStorageStatementCallback::REASON_ERROR) << row.mName;
    // An ASSERT, because the lines after it index the first error and would read past the end of
    // an empty list.
    ASSERT_EQ(callback->mErrorCodes.size(), 1u) << row.mName;
    EXPECT_EQ(callback->mErrorCodes[0], row.mCode) << row.mName;
    if (row.mMessage) {
      EXPECT_EQ(callback->mErrorMessages[0], row.mMessage) << row.mName;
    }
  }
}

// A database locked by another connection is retried until the lock goes away.
TEST_F(AsyncExecutionTest, BusyDatabaseIsRetriedUntilItFrees) {
  // A bare SQLite handle next to the storage connection. Opening it takes no lock on the database;
  // that happens at BEGIN EXCLUSIVE, so it can be opened while the fixture's connection still
  // holds the file.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(WindowsPath(Path("async.sqlite")).c_str(), &other,
                            SQLITE_OPEN_READWRITE, "win32"),
            SQLITE_OK);
  // The test's connection holds the exclusive lock of its layer: give it up first.
  RefPtr<RecordingCompletion> closed = new RecordingCompletion();
  ASSERT_EQ(mConnection->AsyncClose(closed), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return closed->mCalls == 1; }));
  // Has to be set after the old connection is gone and before the next one opens, so that the new
  // connection leaves room for the other handle's lock.
  StaticPrefMirrors::gStaticMirror_storage_sqlite_exclusiveLock_enabled.store(0);
  // Reopened before the other handle locks the file, so that the insert is what meets the lock and
  // not the opening.
  mConnection = OpenFile("async.sqlite");
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  RefPtr<hlvIStorageAsyncStatement> insert = Async("INSERT INTO t (v) VALUES (1)");
  RefPtr<RecordingCallback> callback = new RecordingCallback();
  RefPtr<hlvIStoragePendingStatement> pending;
  ASSERT_EQ(insert->ExecuteAsync(callback, getter_AddRefs(pending)), BQ_OK);
  // Gives the insert about 100 ms (50 rounds of 2 ms) to fail or finish. Events are processed in
  // each round, so a completion posted in that time would be seen by the check below.
  for (int i = 0; i < 50; ++i) {
    (void)ProcessNextEventOn(nullptr, false);
    KT_Sleep(KT_MillisecondsToInterval(2));
  }
  EXPECT_EQ(callback->mCompletions, 0) << "nothing can finish while the lock is held";
  // The transaction is empty; ending it just releases the lock and lets the next retry through.
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(SpinUntil([&] { return callback->mCompletions == 1; }));
  EXPECT_EQ(callback->mReason, hlvIStorageStatementCallback::REASON_FINISHED);
  // The busy attempts stay internal: the callback sees a normal finish and no error.
  EXPECT_TRUE(callback->mErrorCodes.empty());
  sqlite3_close(other);
}

// After Finalize a statement can still be asked for its state and finalized again without error,
// while binding and executing are refused by their return values.
TEST_F(AsyncExecutionTest, FinalizedAsyncStatementRefusesEverything) {
  RefPtr<hlvIStorageAsyncStatement> statement = Async("SELECT 1");
  EXPECT_EQ(statement->Finalize(), BQ_OK);
  int32_t state = -1;
  EXPECT_EQ(statement->GetState(&state), BQ_OK);
  EXPECT_EQ(state, hlvIStorageBaseStatement::HLV_STORAGE_STATEMENT_INVALID);
  EXPECT_EQ(statement->BindInt32ByIndex(0, 1), BQ_ERROR_UNEXPECTED);
  RefPtr<hlvIStoragePendingStatement> pending;
  EXPECT_EQ(statement->ExecuteAsync(nullptr, getter_AddRefs(pending)), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(statement->Finalize(), BQ_OK);
}

// Thread names are built from the database's file name and a running number. The number follows
// the order in which the threads are asked for, not the order of opening: async.sqlite was opened
// first, but its thread is requested second here and gets the higher number.
TEST_F(AsyncExecutionTest, ExecutionThreadsAreNamedAndNumbered) {
  RefPtr<hlvIStorageConnection> other = OpenFile("t");
  ASSERT_TRUE(other);
  bqIThread* first = AsConnection(other)->asyncExecutionTarget();
  bqIThread* second = AsConnection(mConnection)->asyncExecutionTarget();
  ASSERT_TRUE(first && second);
  bqCString firstName;
  bqCString secondName;
  static_cast<bqThread*>(first)->GetName(firstName);
  static_cast<bqThread*>(second)->GetName(secondName);
  ASSERT_TRUE(firstName.StartsWithString(bqCString("sqldb:t #"))) << firstName.get();
  // Only the distance between the numbers is fixed, since earlier tests in the same process may
  // have used some up. If the first is "sqldb:t #4", the second must end in #5.
  const int firstNumber = atoi(firstName.get() + strlen("sqldb:t #"));
  EXPECT_GE(firstNumber, 1);
  EXPECT_EQ(std::string(secondName.get()),
            "sqldb:async.sqlite #" + std::to_string(firstNumber + 1));
  // The fixture closes only its own connection. This one has an execution thread by now, so it is
  // closed asynchronously.
  RefPtr<RecordingCompletion> closed = new RecordingCompletion();
  ASSERT_EQ(other->AsyncClose(closed), BQ_OK);
  EXPECT_TRUE(SpinUntil([&] { return closed->mCalls == 1; }));
}

TEST_F(AsyncExecutionTest, AsyncCloseThenEverythingIsRefused) {
  RefPtr<RecordingCompletion> closed = new RecordingCompletion();
  ASSERT_EQ(mConnection->AsyncClose(closed), BQ_OK);
  // Refused as soon as the first close has been accepted, without waiting for that close to
  // complete.
  EXPECT_EQ(mConnection->AsyncClose(nullptr), BQ_ERROR_NOT_INITIALIZED);
  ASSERT_TRUE(SpinUntil([&] { return closed->mCalls == 1; }));
  EXPECT_EQ(closed->mStatus, BQ_OK);
  // Starts as true so that the check below passes only if the call really writes false. Asking is
  // still allowed on a closed connection.
  bool ready = true;
  EXPECT_EQ(mConnection->GetConnectionReady(&ready), BQ_OK);
  EXPECT_FALSE(ready);
  // Keeps TearDown from trying to close the connection again.
  mConnection = nullptr;
}

TEST_F(AsyncExecutionTest, MainThreadOnlyOperationsRefuseOtherThreads) {
  RefPtr<bqIThread> worker;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("worker"), getter_AddRefs(worker)), BQ_OK);
  std::atomic<int> done{0};
  // Both results start as BQ_OK, which the checks at the end do not accept, so a call that never
  // ran cannot pass for a refusal.
  bqresult close = BQ_OK;
  bqresult simple = BQ_OK;
  RefPtr<hlvIStorageConnection> connection = mConnection;
  ASSERT_EQ(worker->Dispatch(NewRunnableFunction("off main",
                                                 [&, connection] {
                                                   close = connection->AsyncClose(nullptr);
                                                   RefPtr<hlvIStoragePendingStatement> pending;
                                                   simple = connection->ExecuteSimpleSQLAsync(
                                                       bqCString("SELECT 1"), nullptr,
                                                       getter_AddRefs(pending));
                                                   // Set last: the atomic store makes both results
                                                   // visible to the main thread before it reads them.
                                                   done = 1;
                                                 }),
                             bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return done.load() == 1; }));
  EXPECT_EQ(worker->Shutdown(), BQ_OK);
  EXPECT_EQ(close, BQ_ERROR_NOT_SAME_THREAD);
  EXPECT_EQ(simple, BQ_ERROR_NOT_SAME_THREAD);
  // A refused close must leave the connection as it was, which TearDown also relies on.
  bool ready = false;
  EXPECT_EQ(mConnection->GetConnectionReady(&ready), BQ_OK);
  EXPECT_TRUE(ready);
}

TEST_F(AsyncExecutionTest, CloseOfAConnectionWithAThreadSpinsAndSaysSo) {
  RefPtr<hlvIStorageConnection> connection = OpenFile("spin.sqlite");
  // Asking for the target is what gives the connection its execution thread, and with it the
  // behaviour checked here.
  ASSERT_TRUE(AsConnection(connection)->asyncExecutionTarget());
  // The error reports the wrong kind of close for such a connection, but the connection is closed
  // all the same, as the ready flag shows.
  EXPECT_EQ(connection->Close(), BQ_ERROR_UNEXPECTED);
  bool ready = true;
  EXPECT_EQ(connection->GetConnectionReady(&ready), BQ_OK);
  EXPECT_FALSE(ready);
  EXPECT_EQ(connection->SpinningSynchronousClose(), BQ_ERROR_UNEXPECTED);
}

// Shows that the notification does not return while a connection is still closing, and that it
// runs main thread events in the meantime. The close is stuck behind the hold task, and that task
// ends only when the main thread runs the release event, so a wait that blocked the event loop
// would hang.
TEST_F(AsyncExecutionTest, ShutdownOfThreadsWaitsForClosingConnections) {
  RefPtr<hlvIStorageConnection> connection = OpenFile("closing.sqlite");
  // The close waits behind a task on the execution thread that only the main thread ends.
  bqIThread* target = AsConnection(connection)->asyncExecutionTarget();
  ASSERT_TRUE(target);
  std::atomic<bool> release{false};
  ASSERT_EQ(target->Dispatch(NewRunnableFunction("hold",
                                                 [&] {
                                                   while (!release.load()) {
                                                     KT_Sleep(KT_MillisecondsToInterval(1));
                                                   }
                                                 }),
                             bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  // There is no completion to watch, so closingInProgress() is the only sign of how far the close
  // has come.
  ASSERT_EQ(connection->AsyncClose(nullptr), BQ_OK);
  EXPECT_TRUE(AsConnection(connection)->closingInProgress());
  // Runs inside the observer's wait.
  ASSERT_EQ(DispatchToMainThread(NewRunnableFunction("release", [&] { release = true; })), BQ_OK);
  RefPtr<bqIObserverService> observers = services::GetObserverServiceInstance();
  ASSERT_TRUE(observers);
  // The release event is still queued at this point. When the call returns, the event must have
  // run and the close must be over, with no spinning by the test itself.
  ASSERT_EQ(observers->NotifyObservers(nullptr, "kelcom-shutdown-threads", nullptr), BQ_OK);
  EXPECT_TRUE(release.load());
  EXPECT_FALSE(AsConnection(connection)->closingInProgress());
}

TEST_F(AsyncExecutionTest, MemoryPressureFromAnotherThread) {
  RefPtr<hlvIStorageConnection> memory = OpenMemory();
  RefPtr<bqIThread> worker;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("pressure"), getter_AddRefs(worker)), BQ_OK);
  std::atomic<bool> done{false};
  // The task keeps its own reference to the service for as long as it exists.
  RefPtr<Service> service = mService;
  ASSERT_EQ(worker->Dispatch(NewRunnableFunction("pressure",
                                                 [service, &done] {
                                                   (void)service->Observe(
                                                       nullptr, "memory-pressure", nullptr);
                                                   done = true;
                                                 }),
                             bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  // Once done is set, Observe has returned on the worker, so whatever it posted to this thread is
  // already queued for the loop below.
  ASSERT_TRUE(SpinUntil([&] { return done.load(); }));
  // The shrink runs on each connection's opener thread (here), posted by the worker.
  for (int i = 0; i < 100 && ProcessNextEventOn(nullptr, false); ++i) {
  }
  EXPECT_EQ(worker->Shutdown(), BQ_OK);
  // The connection has to stay usable after the shrink.
  EXPECT_EQ(QueryColumn(memory, "SELECT 1"), std::vector<std::string>{"1"});
}

// The store to open is passed as a variant that holds either a file object or the string "memory".
// A usable request returns BQ_OK at once and delivers its status and connection to the callback;
// an unusable one is refused by the return value.
TEST_F(AsyncExecutionTest, AsyncOpenReportsToTheCallback) {
  struct Row {
    const char* mName;
    bool mFile;
    uint32_t mFlags;
    bqresult mExpected;
  } rows[] = {
      {"file", true, 0, BQ_OK},
      {"memory", false, 0, BQ_OK},
      {"read-only without locks", true, hlvIStorageService::OPEN_IGNORE_LOCKING_MODE, BQ_OK},
  };
  for (const Row& row : rows) {
    RefPtr<bqVariant> store = new bqVariant();
    if (row.mFile) {
      RefPtr<bqIFile> file = File("async.sqlite");
      ASSERT_EQ(store->SetAsISupports(file), BQ_OK);
    } else {
      ASSERT_EQ(store->SetAsAUTF8String(bqCString("memory")), BQ_OK);
    }
    RefPtr<RecordingCompletion> opened = new RecordingCompletion();
    ASSERT_EQ(mService->OpenAsyncDatabase(store, row.mFlags, 0, opened), BQ_OK) << row.mName;
    ASSERT_TRUE(SpinUntil([&] { return opened->mCalls == 1; })) << row.mName;
    EXPECT_EQ(opened->mStatus, row.mExpected) << row.mName;
    RefPtr<hlvIStorageAsyncConnection> connection;
    // The callback gets the connection as a plain interface pointer, which has to be queried for
    // the connection interface.
    ASSERT_EQ(CallQueryInterface(opened->mValue.get(), getter_AddRefs(connection)), BQ_OK);
    RefPtr<RecordingCompletion> closed = new RecordingCompletion();
    // Drops the callback's reference, so that it does not keep the connection alive past the
    // close.
    opened->mValue = nullptr;
    ASSERT_EQ(connection->AsyncClose(closed), BQ_OK);
    ASSERT_TRUE(SpinUntil([&] { return closed->mCalls == 1; }));
  }
  // A string other than "memory" is no valid store, and neither is a null variant.
  RefPtr<bqVariant> bad = new bqVariant();
  ASSERT_EQ(bad->SetAsAUTF8String(bqCString("disk")), BQ_OK);
  RefPtr<RecordingCompletion> unused = new RecordingCompletion();
  EXPECT_EQ(mService->OpenAsyncDatabase(bad, 0, 0, unused), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mService->OpenAsyncDatabase(nullptr, 0, 0, unused), BQ_ERROR_INVALID_ARG);
  // Both refusals happen before any work is queued, so the callback is never involved.
  EXPECT_EQ(unused->mCalls, 0);
}

}  // namespace
}  // namespace halvane::storage::testing

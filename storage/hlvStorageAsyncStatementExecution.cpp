/*
 * Runs a batch of queued statements on the connection's execution thread and posts rows, errors
 * and completion back to the thread that started it. Run decides on a transaction, then steps each
 * statement; rows gather in mResultSet and are sent in batches, and notifyComplete resets the
 * statements, ends the transaction and posts the final state. mState is what the layers use to
 * tell each other why a step stopped, and it also chooses between commit and rollback. The cancel
 * flag is shared between threads under the connection's mThreadStateMutex, while SQLite calls that
 * depend on the connection's error text are made under mDbMutex.
 */
#include "storage/hlvStorageAsyncStatementExecution.h"

#include <mutex>
#include <utility>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/wardlock3/kerntime.h"
#include "storage/StorageResults.h"
#include "storage/hlvStorageBindingParams.h"
#include "storage/hlvStorageConnection.h"

namespace halvane::storage {

namespace {

LazyLogModuleHandle sStorageLog("hlvStorage");

constexpr uint32_t kMaxRowsPerResultSet = 15;
constexpr double kMaxWaitMilliseconds = 75;

// A busy database is retried until it frees up or the run is canceled; the pause between tries
// grows from a bare yield to this many milliseconds, so a long wait does not spin a core.
constexpr uint32_t kMaxBusyBackoffMs = 16;

// Sleeps first and then sets the next delay. Starting from 0, successive calls pause for a yield,
// 1, 2, 4, 8, 16 and then 16 ms each time.
void BusyBackoff(uint32_t& aDelayMs) {
  KT_Sleep(aDelayMs ? KT_MillisecondsToInterval(aDelayMs) : KT_INTERVAL_NO_WAIT);
  aDelayMs = aDelayMs ? (aDelayMs * 2 > kMaxBusyBackoffMs ? kMaxBusyBackoffMs : aDelayMs * 2) : 1;
}

}  // namespace

// ---- QueuedStatement ----

int QueuedStatement::getSqliteStatement(sqlite3_stmt** aStatement) {
  if (!mStatement) {
    int rc = mOwner->ensureAsyncStatement(&mStatement);
    // The flag limits each entry to one recorded failure, although a failed compile is tried
    // twice: once from needsTransaction and again from the loop in Run.
    if (isErrorCode(rc) && !mQueryStatusRecorded) {
      mOwner->connection()->recordQueryOutcome(rc);
      mQueryStatusRecorded = true;
    }
    if (rc != SQLITE_OK) {
      mStatement = nullptr;
      return rc;
    }
  }
  *aStatement = mStatement;
  return SQLITE_OK;
}

// Counts the writes this entry will make: 0 for a read-only statement, otherwise one per parameter
// set, or 1 without parameters. An INSERT with three sets counts 3. A compile failure also counts
// 0, since the loop in Run meets it again and reports it there.
uint32_t QueuedStatement::needsTransaction() {
  sqlite3_stmt* statement = nullptr;
  if (getSqliteStatement(&statement) != SQLITE_OK || sqlite3_stmt_readonly(statement)) {
    return 0;
  }
  return mParamsArray ? mParamsArray->length() : 1;
}

void QueuedStatement::reset() {
  if (!mStatement) {
    return;
  }
  (void)sqlite3_reset(mStatement);  // the last step's error has been reported already
  (void)sqlite3_clear_bindings(mStatement);  // always SQLITE_OK
  // Only the entry's borrowed pointer is dropped. The owner keeps the compiled statement for later
  // runs, which is why it was reset and its bindings were cleared first.
  mStatement = nullptr;
  // Success is recorded only here, once no step has recorded a failure. An entry that was never
  // compiled returned above and records nothing.
  if (!mQueryStatusRecorded) {
    mOwner->connection()->recordQueryOutcome(SQLITE_OK);
  }
}

// ---- AsyncExecuteStatements ----

bqresult AsyncExecuteStatements::execute(std::vector<QueuedStatement>&& aStatements,
                                         Connection* aConnection, sqlite3* aNativeConnection,
                                         hlvIStorageStatementCallback* aCallback,
                                         hlvIStoragePendingStatement** aPending) {
  RefPtr<AsyncExecuteStatements> event =
      new AsyncExecuteStatements(std::move(aStatements), aConnection, aNativeConnection, aCallback);
  bqIThread* target = aConnection->asyncExecutionTarget();
  if (!target) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqresult rv = target->Dispatch(RefPtr<bqIRunnable>(event.get()), bqIEventTarget::DISPATCH_NORMAL);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // The caller gets a reference only after a successful dispatch. By then the run may already have
  // started, or even finished, on the other thread.
  if (aPending) {
    *aPending = static_cast<hlvIStoragePendingStatement*>(event.forget());
  }
  return BQ_OK;
}

// Must run on the thread that wants the callbacks, because mCallingThread is captured here. The
// batching interval starts here too, so time spent waiting in the queue counts towards the first
// batch.
AsyncExecuteStatements::AsyncExecuteStatements(std::vector<QueuedStatement>&& aStatements,
                                               Connection* aConnection,
                                               sqlite3* aNativeConnection,
                                               hlvIStorageStatementCallback* aCallback)
    : mStatements(std::move(aStatements)),
      mConnection(aConnection),
      mNativeConnection(aNativeConnection),
      mCallback(aCallback),
      mCallingThread(CallerSerialEventTarget()),
      mMaxWaitTicks(BaseTimeDurationPlatformUtils::TicksFromMilliseconds(kMaxWaitMilliseconds)),
      mIntervalStart(TimeStamp::Now()) {}

AsyncExecuteStatements::~AsyncExecuteStatements() {
  mStatements.clear();
  // Normally deliverCompletion has taken the callback already. If it never ran, the reference is
  // sent back so the callback is not released on the execution thread.
  if (mCallback && mCallingThread) {
    // Refused late in shutdown: the callback is then dropped here.
    (void)ReleaseOnTargetThread("AsyncExecuteStatements::mCallback", mCallingThread,
                                std::move(mCallback));
  }
}

bqresult AsyncExecuteStatements::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(hlvIStoragePendingStatement::kIID)) {
    AddRef();
    *aResult = static_cast<hlvIStoragePendingStatement*>(this);
    return BQ_OK;
  }
  return RunnableBase::QueryInterface(aIID, aResult);
}

bool AsyncExecuteStatements::cancelRequested() {
  std::lock_guard<detail::MutexImpl> lock(mConnection->mThreadStateMutex);
  return mCancelRequested;
}

// Only raises a flag, without interrupting a step in progress. The run looks at it on starting,
// after each step that gives a row or finishes, and between busy retries. A second call returns
// BQ_ERROR_UNEXPECTED.
bqresult AsyncExecuteStatements::Cancel() {
  std::lock_guard<detail::MutexImpl> lock(mConnection->mThreadStateMutex);
  if (mCancelRequested) {
    return BQ_ERROR_UNEXPECTED;
  }
  mCancelRequested = true;
  return BQ_OK;
}

bqresult AsyncExecuteStatements::Run() {
  if (cancelRequested()) {
    mState = CANCELED;
  }
  // Canceled while still queued: no SQL runs, but completion is still posted, so the callback
  // hears of the end.
  if (mState == CANCELED) {
    notifyComplete();
    return BQ_OK;
  }

  // Two or more writes (statements or parameter sets) run inside one immediate transaction.
  uint32_t writes = 0;
  // Stops at two, as more would not change the decision. A SELECT plus a single INSERT gives 1 and
  // runs without a transaction of its own.
  for (QueuedStatement& entry : mStatements) {
    writes += entry.needsTransaction();
    if (writes > 1) {
      break;
    }
  }
  if (writes > 1) {
    SQLiteMutexAutoLock lock(mConnection->mDbMutex);
    // SQLite does not nest transactions, so none is begun when one is already open.
    // mHasTransaction then stays false, and notifyComplete leaves the outer transaction alone.
    if (!mNativeConnection || sqlite3_get_autocommit(mNativeConnection)) {
      if (BQ_SUCCEEDED(mConnection->beginTransactionWithLock(
              mNativeConnection, hlvIStorageAsyncConnection::TRANSACTION_IMMEDIATE))) {
        mHasTransaction = true;
      }
    }
  }

  for (size_t i = 0; i < mStatements.size(); ++i) {
    const bool last = i == mStatements.size() - 1;
    sqlite3_stmt* statement = nullptr;
    {
      SQLiteMutexAutoLock lock(mConnection->mDbMutex);
      int rc = mStatements[i].getSqliteStatement(&statement);
      if (rc != SQLITE_OK) {
        mState = ERROR;
        // The error object is built while the mutex is held, since another thread's SQLite call
        // could replace the message. The mutex is then released for the notification.
        RefPtr<hlvIStorageError> error =
            new StorageError(rc, sqlite3_errmsg(mNativeConnection));
        SQLiteMutexAutoUnlock unlock(mConnection->mDbMutex);
        notifyError(error);
        break;
      }
    }
    const bool keepGoing = mStatements[i].mParamsArray
                               ? bindExecuteAndProcessStatement(mStatements[i], last)
                               : executeAndProcessStatement(mStatements[i], last);
    if (!keepGoing) {
      break;
    }
  }

  // Sends the last, partly filled batch ahead of completion. Rows gathered before a failure go out
  // here too, after the error notice.
  if (mResultSet) {
    notifyResults();
  }
  notifyComplete();
  return BQ_OK;
}

// Binds and runs the statement once per parameter set, stopping at the first set that fails or is
// canceled. The reset after each set is required, because SQLite refuses to bind to a statement
// that has been stepped and not reset.
bool AsyncExecuteStatements::bindExecuteAndProcessStatement(QueuedStatement& aEntry,
                                                            bool aLastStatement) {
  sqlite3_stmt* statement = nullptr;
  (void)aEntry.getSqliteStatement(&statement);  // prepared by the caller's loop already
  BindingParamsArray* array = aEntry.mParamsArray;
  bool continueProcessing = true;
  for (uint32_t i = 0; i < array->length() && continueProcessing; ++i) {
    RefPtr<hlvIStorageError> error = array->at(i)->bind(statement);
    if (error) {
      mState = ERROR;
      notifyError(error);
      return false;
    }
    // With three sets in the final statement, this is true only at index 2, so the state cannot
    // become COMPLETED while sets remain.
    const bool lastSet = aLastStatement && i == array->length() - 1;
    continueProcessing = executeAndProcessStatement(aEntry, lastSet);
    (void)sqlite3_reset(statement);  // errors were reported by the step
  }
  return continueProcessing;
}

// Steps the statement until it has no more rows. Returns false when the whole batch must stop,
// with the reason already in mState and any error already posted.
bool AsyncExecuteStatements::executeAndProcessStatement(QueuedStatement& aEntry,
                                                        bool aLastStatement) {
  sqlite3_stmt* statement = nullptr;
  (void)aEntry.getSqliteStatement(&statement);  // prepared by the caller's loop already
  bool hasResults;
  do {
    hasResults = executeStatement(aEntry);
    if (mState == CANCELED || mState == ERROR) {
      return false;
    }
    {
      std::lock_guard<detail::MutexImpl> lock(mConnection->mThreadStateMutex);
      if (mCancelRequested) {
        mState = CANCELED;
        return false;
      }
    }
    // Without a callback the rows are stepped over and discarded, but the statement still runs to
    // its end.
    if (mCallback && hasResults && BQ_FAILED(buildAndNotifyResults(statement))) {
      mState = ERROR;
      notifyError(hlvIStorageError::ERROR, "An error occurred while notifying about results");
      return false;
    }
  } while (hasResults);

  if (HLV_LOG_TEST(sStorageLog, LogLevel::Warning)) {
    (void)sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_SORT, 1);  // read and reset only
  }
  // Set only after the last statement and set, so a run that stops early cannot be taken for a
  // success and committed.
  if (aLastStatement) {
    mState = COMPLETED;
  }
  return true;
}

// Advances by one row. True means a row is ready; false means either finished or stopped, and the
// caller must read mState to tell which. The database mutex is held for the step and released for
// sleeping and for posting an error.
bool AsyncExecuteStatements::executeStatement(QueuedStatement& aEntry) {
  sqlite3_stmt* statement = aEntry.mStatement;
  uint32_t backoffMs = 0;
  SQLiteMutexAutoLock lock(mConnection->mDbMutex);
  for (;;) {
    const int rc = mConnection->stepStatement(mNativeConnection, statement);
    // Handled ahead of the outcome recording, so a wait for a lock is not counted as a failed
    // query. The mutex is released during the pause to let other users of this connection go on.
    if (rc == SQLITE_BUSY) {
      (void)sqlite3_reset(statement);  // the busy state is what the retry handles
      {
        SQLiteMutexAutoUnlock unlock(mConnection->mDbMutex);
        BusyBackoff(backoffMs);
      }
      if (cancelRequested()) {
        mState = CANCELED;
        return false;
      }
      continue;
    }
    if (isErrorCode(rc) && !aEntry.mQueryStatusRecorded) {
      mConnection->recordQueryOutcome(rc);
      aEntry.mQueryStatusRecorded = true;
    }
    if (rc == SQLITE_DONE) {
      return false;
    }
    if (rc == SQLITE_ROW) {
      return true;
    }
    // An interrupted query counts as canceled: no error is posted, and completion carries the
    // CANCELED state.
    if (rc == SQLITE_INTERRUPT) {
      mState = CANCELED;
      return false;
    }
    mState = ERROR;
    RefPtr<hlvIStorageError> error = new StorageError(rc, sqlite3_errmsg(mNativeConnection));
    {
      SQLiteMutexAutoUnlock unlock(mConnection->mDbMutex);
      notifyError(error);
    }
    return false;
  }
}

bqresult AsyncExecuteStatements::buildAndNotifyResults(sqlite3_stmt* aStatement) {
  if (!mResultSet) {
    mResultSet = new ResultSet();
  }
  // Column names are read once per statement and shared by its rows. They are read again when the
  // batch moves on to another statement.
  if (mColumnNamesOf != aStatement) {
    mColumnNames = ResultColumnNames::FromStatement(aStatement);
    mColumnNamesOf = aStatement;
  }
  RefPtr<ResultRow> row = new ResultRow();
  bqresult rv = row->initialize(aStatement, mColumnNames);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  rv = mResultSet->add(row);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  const TimeStamp now = TimeStamp::Now();
  // A batch goes out at 15 rows or once more than 75 ms have passed since the last one, so 40
  // quick rows arrive as 15, 15 and a final 10 from Run. The time is checked only when a row
  // arrives; a slow query does not flush earlier rows in between.
  if (mResultSet->rows() >= kMaxRowsPerResultSet || now - mIntervalStart > mMaxWaitTicks) {
    notifyResults();
    mIntervalStart = now;
  }
  return BQ_OK;
}

void AsyncExecuteStatements::notifyResults() {
  // Moving the set out leaves mResultSet null, so the next row starts a new set and the posted one
  // is no longer touched on this thread.
  RefPtr<ResultSet> resultSet = std::move(mResultSet);
  RefPtr<AsyncExecuteStatements> self = this;
  // A refused dispatch loses the batch, as it would lose everything else on that thread.
  (void)mCallingThread->Dispatch(
      NewRunnableFunction("AsyncExecuteStatements::notifyResults",
                          [self, resultSet] { self->deliverResults(resultSet); }),
      bqIEventTarget::DISPATCH_NORMAL);
}

void AsyncExecuteStatements::notifyError(int32_t aErrorCode, const char* aMessage) {
  RefPtr<hlvIStorageError> error = new StorageError(aErrorCode, aMessage);
  notifyError(error);
}

void AsyncExecuteStatements::notifyError(hlvIStorageError* aError) {
  if (!mCallback) {
    return;
  }
  RefPtr<AsyncExecuteStatements> self = this;
  RefPtr<hlvIStorageError> error = aError;
  (void)mCallingThread->Dispatch(
      NewRunnableFunction("AsyncExecuteStatements::notifyError",
                          [self, error] { self->deliverError(error); }),
      bqIEventTarget::DISPATCH_NORMAL);  // refused: nobody is left to tell
}

void AsyncExecuteStatements::notifyComplete() {
  // Statements are reset before the transaction ends, because SQLite refuses to commit while a
  // write statement is still in progress.
  for (QueuedStatement& entry : mStatements) {
    entry.reset();
  }
  mStatements.clear();

  if (mHasTransaction) {
    SQLiteMutexAutoLock lock(mConnection->mDbMutex);
    // Only a fully completed run commits; errors and cancellation roll back. A failed commit
    // changes the state to ERROR before completion is posted, so the callback sees both the error
    // and the matching final state.
    if (mState == COMPLETED) {
      if (BQ_FAILED(mConnection->commitTransactionWithLock(mNativeConnection))) {
        mState = ERROR;
        SQLiteMutexAutoUnlock unlock(mConnection->mDbMutex);
        notifyError(hlvIStorageError::ERROR, "Transaction failed to commit");
      }
    } else {
      // A failed rollback leaves SQLite to roll back when the connection closes.
      (void)mConnection->rollbackTransactionWithLock(mNativeConnection);
    }
    mHasTransaction = false;
  }

  RefPtr<AsyncExecuteStatements> self = this;
  (void)mCallingThread->Dispatch(
      NewRunnableFunction("AsyncExecuteStatements::notifyComplete",
                          [self] { self->deliverCompletion(); }),
      bqIEventTarget::DISPATCH_NORMAL);  // refused: the caller's thread is gone
}

// The flag is tested on the calling thread at delivery, so once Cancel has returned there, batches
// already queued are dropped as well.
void AsyncExecuteStatements::deliverResults(ResultSet* aResultSet) {
  if (mCallback && !cancelRequested()) {
    (void)mCallback->HandleResult(aResultSet);  // the callback's own failure stays with it
  }
}

void AsyncExecuteStatements::deliverError(hlvIStorageError* aError) {
  if (mCallback && !cancelRequested()) {
    (void)mCallback->HandleError(aError);  // the callback's own failure stays with it
  }
}

// Runs even after Cancel. The state is the one the run ended with, so a cancel that came too late
// still reports COMPLETED. Taking the callback out of the member releases it on this thread and
// lets nothing be delivered after completion.
void AsyncExecuteStatements::deliverCompletion() {
  RefPtr<hlvIStorageStatementCallback> callback = std::move(mCallback);
  if (callback) {
    (void)callback->HandleCompletion(uint16_t(mState));  // nothing follows completion
  }
}

}  // namespace halvane::storage

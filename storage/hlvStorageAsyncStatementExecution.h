// AsyncExecuteStatements runs a list of statements on the connection's execution thread and
// reports to a callback on the thread that started it: rows in batches of at most 15 (or every
// 75 ms), at most one error, then exactly one completion. It is also the pending statement
// through which the caller cancels; a cancel is noticed between rows, after a busy retry, or
// before the first statement.
#ifndef STORAGE_HLVSTORAGEASYNCSTATEMENTEXECUTION_H_
#define STORAGE_HLVSTORAGEASYNCSTATEMENTEXECUTION_H_

#include <sqlite3.h>

#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/TimeStamp.h"
#include "storage/StorageBaseStatementInternal.h"
#include "storage/hlvIStorage.h"

namespace halvane::storage {

class Connection;
class ResultColumnNames;
class ResultSet;

// One statement of the list, moved into the executor.
struct QueuedStatement {
  QueuedStatement() = default;
  QueuedStatement(QueuedStatement&&) = default;
  QueuedStatement& operator=(QueuedStatement&&) = default;

  // The owner's native copy, prepared on first use; an SQLite result code.
  int getSqliteStatement(sqlite3_stmt** aStatement);
  // 0 when the statement writes nothing, else the number of runs (parameter sets).
  uint32_t needsTransaction();
  // Resets the native statement and clears its bindings, recording the outcome once.
  void reset();

  sqlite3_stmt* mStatement = nullptr;
  RefPtr<BindingParamsArray> mParamsArray;
  bool mQueryStatusRecorded = false;
  RefPtr<BaseStatementInternal> mOwner;
};

class AsyncExecuteStatements final : public RunnableBase, public hlvIStoragePendingStatement {
 public:
  enum ExecutionState { PENDING = -1, COMPLETED = 0, CANCELED = 1, ERROR = 2 };

  // Dispatches an executor for aStatements to the connection's execution thread.
  static bqresult execute(std::vector<QueuedStatement>&& aStatements, Connection* aConnection,
                          sqlite3* aNativeConnection, hlvIStorageStatementCallback* aCallback,
                          hlvIStoragePendingStatement** aPending);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return RunnableBase::AddRef(); }
  uint32_t Release() override { return RunnableBase::Release(); }
  bqresult Run() override;
  bqresult Cancel() override;

 private:
  AsyncExecuteStatements(std::vector<QueuedStatement>&& aStatements, Connection* aConnection,
                         sqlite3* aNativeConnection, hlvIStorageStatementCallback* aCallback);
  ~AsyncExecuteStatements() override;

  bool bindExecuteAndProcessStatement(QueuedStatement& aEntry, bool aLastStatement);
  bool executeAndProcessStatement(QueuedStatement& aEntry, bool aLastStatement);
  bool executeStatement(QueuedStatement& aEntry);
  bqresult buildAndNotifyResults(sqlite3_stmt* aStatement);
  void notifyResults();
  void notifyError(int32_t aErrorCode, const char* aMessage);
  void notifyError(hlvIStorageError* aError);
  void notifyComplete();
  bool cancelRequested();

  void deliverResults(ResultSet* aResultSet);
  void deliverError(hlvIStorageError* aError);
  void deliverCompletion();

  std::vector<QueuedStatement> mStatements;
  RefPtr<Connection> mConnection;
  sqlite3* mNativeConnection;
  bool mHasTransaction = false;
  RefPtr<hlvIStorageStatementCallback> mCallback;
  RefPtr<bqISerialEventTarget> mCallingThread;
  RefPtr<ResultSet> mResultSet;
  // The column names of the statement whose rows are being read, shared by those rows.
  RefPtr<ResultColumnNames> mColumnNames;
  sqlite3_stmt* mColumnNamesOf = nullptr;
  const int64_t mMaxWaitTicks;
  TimeStamp mIntervalStart;
  ExecutionState mState = PENDING;
  bool mCancelRequested = false;  // guarded by the connection's mThreadStateMutex
};

}  // namespace halvane::storage

#endif  // STORAGE_HLVSTORAGEASYNCSTATEMENTEXECUTION_H_

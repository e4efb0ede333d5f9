// hlvStorageTransaction: a scope that wraps a group of statements in a transaction when it is the
// outermost scope on its connection and in a savepoint ("SAVEPOINT sp<level>") when it is nested.
// An unfinished scope commits or rolls back at its end, as constructed. All work is done under the
// connection's SQLite mutex, so scopes on different threads get consecutive levels.
//
//   hlvStorageTransaction transaction(connection, false);
//   ... statements ...
//   rv = transaction.Commit();
#ifndef STORAGE_HLVSTORAGEHELPER_H_
#define STORAGE_HLVSTORAGEHELPER_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "storage/hlvIStorage.h"

class hlvStorageTransaction {
 public:
  enum class CommitMode { Synchronous, Asynchronous };

  // aCommitOnComplete: what an unfinished scope does at its end. Start has already run when the
  // constructor returns.
  hlvStorageTransaction(hlvIStorageConnection* aConnection, bool aCommitOnComplete,
                        int32_t aType = hlvIStorageAsyncConnection::TRANSACTION_DEFAULT,
                        CommitMode aCommitMode = CommitMode::Synchronous);
  ~hlvStorageTransaction();
  hlvStorageTransaction(const hlvStorageTransaction&) = delete;
  hlvStorageTransaction& operator=(const hlvStorageTransaction&) = delete;

  bqresult Start();
  bqresult Commit();
  bqresult Rollback();

 private:
  RefPtr<hlvIStorageConnection> mConnection;
  int32_t mType;
  uint32_t mNestingLevel = 0;
  bool mHasTransaction = false;
  bool mCommitOnComplete;
  bool mCompleted = false;
  bool mAsyncCommit;
};

#endif  // STORAGE_HLVSTORAGEHELPER_H_

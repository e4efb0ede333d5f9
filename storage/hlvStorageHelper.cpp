/*
 * Runs the BEGIN, COMMIT and ROLLBACK statements of a scope, or their savepoint counterparts when
 * another scope is already open on the connection. Start takes a level from the connection's depth
 * counter, and that level decides which statements end the scope. Commit and Rollback act only
 * while the scope is the innermost open one, and they give the level back on success. The
 * destructor ends a scope that neither of them has ended.
 */
#include "storage/hlvStorageHelper.h"

#include "platform/wardlock3/kerntime.h"
#include "storage/SQLiteMutex.h"

namespace {

// The outermost rollback is retried while the database is busy; the pause grows to this.
constexpr uint32_t kMaxBusyBackoffMs = 16;

}  // namespace

hlvStorageTransaction::hlvStorageTransaction(hlvIStorageConnection* aConnection,
                                             bool aCommitOnComplete, int32_t aType,
                                             CommitMode aCommitMode)
    : mConnection(aConnection),
      mType(aType),
      mCommitOnComplete(aCommitOnComplete),
      mAsyncCommit(aCommitMode == CommitMode::Asynchronous) {
  (void)Start();  // a failed start leaves the scope idle, which the caller sees at Commit
}

hlvStorageTransaction::~hlvStorageTransaction() {
  if (mConnection && mHasTransaction && !mCompleted) {
    // The end of a scope has nobody to report to.
    if (mCommitOnComplete) {
      (void)Commit();
    } else {
      (void)Rollback();
    }
  }
  mConnection = nullptr;
}

bqresult hlvStorageTransaction::Start() {
  if (!mConnection || mHasTransaction) {
    return BQ_OK;
  }
  SQLiteMutexAutoLock lock(mConnection->SharedDatabaseMutex());
  mHasTransaction = true;
  // The depth after the increase is this scope's level: 1 begins a real transaction, 2 gives
  // SAVEPOINT sp2.
  mNestingLevel = mConnection->IncreaseTransactionDepth();
  bqCString sql;
  if (mNestingLevel == 1) {
    // The type matters only here, as savepoints have no locking mode; an unknown type gives a
    // plain BEGIN.
    int32_t type = mType;
    if (type == hlvIStorageAsyncConnection::TRANSACTION_DEFAULT) {
      (void)mConnection->GetDefaultTransactionType(&type);  // always answers
    }
    sql.AssignLiteral("BEGIN");
    switch (type) {
      case hlvIStorageAsyncConnection::TRANSACTION_DEFERRED:
        sql.AppendChars(" DEFERRED");
        break;
      case hlvIStorageAsyncConnection::TRANSACTION_IMMEDIATE:
        sql.AppendChars(" IMMEDIATE");
        break;
      case hlvIStorageAsyncConnection::TRANSACTION_EXCLUSIVE:
        sql.AppendChars(" EXCLUSIVE");
        break;
      default:
        break;
    }
  } else {
    sql.AssignLiteral("SAVEPOINT sp");
    sql.AppendInt32(int32_t(mNestingLevel));
  }
  bqresult rv = mConnection->ExecuteSimpleSQL(sql);
  // Giving the level back keeps later scopes from counting a transaction that never began.
  if (BQ_FAILED(rv)) {
    (void)mConnection->DecreaseTransactionDepth();
    mNestingLevel = 0;
    mHasTransaction = false;
  }
  return rv;
}

bqresult hlvStorageTransaction::Commit() {
  if (!mConnection || mCompleted || !mHasTransaction) {
    return BQ_OK;
  }
  SQLiteMutexAutoLock lock(mConnection->SharedDatabaseMutex());
  // A different depth means that another scope is still open inside this one. mCompleted stays
  // false, so the call can be repeated once that scope has ended.
  if (mNestingLevel != mConnection->TransactionDepth()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  mCompleted = true;
  bqresult rv;
  if (mNestingLevel == 1) {
    if (mAsyncCommit) {
      RefPtr<hlvIStoragePendingStatement> pending;
      rv = mConnection->ExecuteSimpleSQLAsync(bqCString("COMMIT"), nullptr,
                                              getter_AddRefs(pending));
    } else {
      rv = mConnection->ExecuteSimpleSQL(bqCString("COMMIT"));
    }
  } else {
    // A nested scope is released synchronously even in asynchronous mode; its changes become
    // permanent only with the outermost COMMIT.
    bqCString sql("RELEASE sp");
    sql.AppendInt32(int32_t(mNestingLevel));
    rv = mConnection->ExecuteSimpleSQL(sql);
  }
  if (BQ_SUCCEEDED(rv)) {
    (void)mConnection->DecreaseTransactionDepth();
    mNestingLevel = 0;
    mHasTransaction = false;
  }
  return rv;
}

bqresult hlvStorageTransaction::Rollback() {
  if (!mConnection || mCompleted || !mHasTransaction) {
    return BQ_OK;
  }
  SQLiteMutexAutoLock lock(mConnection->SharedDatabaseMutex());
  if (mNestingLevel != mConnection->TransactionDepth()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  mCompleted = true;
  bqresult rv;
  if (mNestingLevel == 1) {
    // Retried until the database lets go; the pause grows instead of spinning a core.
    uint32_t delayMs = 0;
    // The waits are 0, 1, 2, 4, 8 and then 16 ms for each further try; any result other than busy
    // ends the loop.
    while ((rv = mConnection->ExecuteSimpleSQL(bqCString("ROLLBACK"))) == BQ_ERROR_STORAGE_BUSY) {
      (void)KT_Sleep(delayMs ? KT_MillisecondsToInterval(delayMs) : KT_INTERVAL_NO_WAIT);
      delayMs = delayMs ? (delayMs * 2 > kMaxBusyBackoffMs ? kMaxBusyBackoffMs : delayMs * 2) : 1;
    }
  } else {
    // ROLLBACK TO undoes the work but keeps the savepoint open, so the RELEASE is needed to remove
    // it.
    bqCString sql("ROLLBACK TO sp");
    sql.AppendInt32(int32_t(mNestingLevel));
    sql.AppendChars("; RELEASE sp");
    sql.AppendInt32(int32_t(mNestingLevel));
    rv = mConnection->ExecuteSimpleSQL(sql);
  }
  if (BQ_SUCCEEDED(rv)) {
    (void)mConnection->DecreaseTransactionDepth();
    mNestingLevel = 0;
    mHasTransaction = false;
  }
  return rv;
}

/*
 * Collects bindings for one SQL text, hands them to an execution run and tears the native
 * statement down on a suitable thread. ExecuteAsync goes through executeAsyncShared, which has
 * takeQueuedStatement fill an entry and passes it to AsyncExecuteStatements; that run calls back
 * into ensureAsyncStatement when it needs the native statement. The compiled sqlite3_stmt stays in
 * mAsyncStatement between runs, while the bindings leave with the run that takes them. Finalize
 * and the destructor reach sqlite3_finalize by separate routes, because a queued event cannot keep
 * an object alive once its destructor has begun.
 */
#include "storage/hlvStorageAsyncStatement.h"

#include <stdlib.h>

#include <utility>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "storage/StorageResults.h"
#include "storage/hlvStorageAsyncStatementExecution.h"
#include "storage/hlvStorageBindingParams.h"
#include "storage/hlvStorageConnection.h"

namespace halvane::storage {

namespace {
LazyLogModuleHandle sStorageLog("hlvStorage");
}  // namespace

BQ_IMPL_ADDREF(AsyncStatement)
BQ_IMPL_RELEASE(AsyncStatement)
BQ_IMPL_QUERY_INTERFACE(AsyncStatement, hlvIStorageAsyncStatement, hlvIStorageBaseStatement,
                        hlvIStorageBindingParams, BaseStatementInternal)

HLV_STORAGE_BIND_PROXIES(AsyncStatement)
HLV_STORAGE_BIND_OWNED_BLOB_PROXIES(AsyncStatement)

bqresult AsyncStatement::initialize(Connection* aDBConnection, sqlite3* aNativeConnection,
                                    const bqACString& aSQLStatement) {
  mDBConnection = aDBConnection;
  mNativeConnection = aNativeConnection;
  mSQLString.AssignString(aSQLStatement);
  HLV_LOG(sStorageLog, LogLevel::Debug, "Inited async statement '%s' (0x%p)", mSQLString.get(),
          static_cast<void*>(this));
  return BQ_OK;
}

AsyncStatement::~AsyncStatement() {
  // Must come before the move below: it reads mDBConnection to find the threads.
  finalizeAsyncStatementOnDestroy();
  RefPtr<Connection> connection = std::move(mDBConnection);
  if (connection) {
    bqISerialEventTarget* opener = connection->openerTarget();
    bool onOpener = false;
    // Off the opener thread the reference is passed there, so that if it is the last one the
    // connection is destroyed on its opener. On the opener thread it simply goes out of scope.
    if (opener && BQ_SUCCEEDED(opener->IsOnCurrentThread(&onOpener)) && !onOpener) {
      // The target may refuse late in shutdown; the reference is then dropped here.
      (void)ReleaseOnTargetThread("AsyncStatement::mDBConnection", opener, std::move(connection));
    }
  }
  mParamsArray = nullptr;
}

// Returns the first parameter set, creating a locked array with a single set when nothing is bound
// yet. After BindParameters this is the first set of the caller's array. Null means finalized or a
// failed add, and GetParamsError tells the two apart through mFinalized.
hlvIStorageBindingParams* AsyncStatement::GetParams() {
  if (mFinalized) {
    return nullptr;
  }
  if (!mParamsArray) {
    mParamsArray = new BindingParamsArray(this);
  }
  if (mParamsArray->length() == 0) {
    RefPtr<BindingParams> params = new AsyncBindingParams(mParamsArray);
    if (BQ_FAILED(mParamsArray->AddParams(params))) {
      return nullptr;
    }
    params->unlock(nullptr);
    mParamsArray->lock();
  }
  return mParamsArray->at(0);
}

RefPtr<BindingParams> AsyncStatement::createBindingParams(BindingParamsArray* aOwner) {
  if (mFinalized) {
    return nullptr;
  }
  return RefPtr<BindingParams>(new AsyncBindingParams(aOwner));
}

bqresult AsyncStatement::Finalize() {
  // Dropped ahead of the early return, so a holder that was set after an earlier Finalize is let
  // go as well.
  mStatementParamsHolder = nullptr;
  if (mFinalized) {
    return BQ_OK;
  }
  // Set before the finalizer is queued, so binding and executing are refused from here on. A run
  // dispatched earlier to the same thread comes before the finalizer and still finds its native
  // statement.
  mFinalized = true;
  HLV_LOG(sStorageLog, LogLevel::Debug, "Finalizing statement '%s'", mSQLString.get());
  finalizeAsyncStatement();
  return BQ_OK;
}

bqresult AsyncStatement::BindParameters(hlvIStorageBindingParamsArray* aParameters) {
  if (mFinalized) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (!aParameters) {
    return BQ_ERROR_INVALID_ARG;
  }
  BindingParamsArray* array = static_cast<BindingParamsArray*>(aParameters);
  // The array records its owner as the base subobject, hence the cast before comparing. An empty
  // array is refused because a run executes once per set and would execute nothing.
  if (array->getOwner() != static_cast<BaseStatementInternal*>(this) || array->length() == 0) {
    return BQ_ERROR_UNEXPECTED;
  }
  mParamsArray = array;
  mParamsArray->lock();
  return BQ_OK;
}

bqresult AsyncStatement::NewBindingParamsArray(hlvIStorageBindingParamsArray** aArray) {
  if (mFinalized) {
    return BQ_ERROR_UNEXPECTED;
  }
  RefPtr<BindingParamsArray> array = new BindingParamsArray(this);
  *aArray = array.forget();
  return BQ_OK;
}

bqresult AsyncStatement::ExecuteAsync(hlvIStorageStatementCallback* aCallback,
                                      hlvIStoragePendingStatement** aPending) {
  if (mFinalized) {
    return BQ_ERROR_UNEXPECTED;
  }
  return executeAsyncShared(aCallback, aPending);
}

// Ready means only that Finalize has not been called. The SQL may still be uncompiled, so a syntax
// error first shows up in the HandleError of an execution.
bqresult AsyncStatement::GetState(int32_t* aState) {
  *aState = mFinalized ? HLV_STORAGE_STATEMENT_INVALID : HLV_STORAGE_STATEMENT_READY;
  return BQ_OK;
}

bqresult AsyncStatement::EscapeStringForLIKE(const bqAString& aValue, char16_t aEscapeChar,
                                             bqAString& aResult) {
  if (mFinalized) {
    return BQ_ERROR_UNEXPECTED;
  }
  escapeForLIKE(aValue, aEscapeChar, aResult);
  return BQ_OK;
}

bqresult AsyncStatement::EscapeUTF8StringForLIKE(const bqACString& aValue, char aEscapeChar,
                                                 bqACString& aResult) {
  if (mFinalized) {
    return BQ_ERROR_UNEXPECTED;
  }
  escapeForLIKE(aValue, aEscapeChar, aResult);
  return BQ_OK;
}

// Compiles on first use and returns the cached statement afterwards. The result is an SQLite code,
// not a bqresult, and on failure the output is null. The caller borrows the pointer; this object
// remains responsible for finalizing it.
int AsyncStatement::ensureAsyncStatement(sqlite3_stmt** aStatement) {
  if (mAsyncStatement) {
    *aStatement = mAsyncStatement;
    return SQLITE_OK;
  }
  int rc = mDBConnection->compileStatement(mNativeConnection, mSQLString, &mAsyncStatement);
  if (rc != SQLITE_OK) {
    HLV_LOG(sStorageLog, LogLevel::Error, "Sqlite statement prepare error: %d '%s'", rc,
            RedactKeys(sqlite3_errmsg(mNativeConnection)).get());
    HLV_LOG(sStorageLog, LogLevel::Error, "Statement was: '%s'", RedactKeys(mSQLString.get()).get());
    *aStatement = nullptr;
    return rc;
  }
  HLV_LOG(sStorageLog, LogLevel::Debug, "Initialized statement '%s' (0x%p)", mSQLString.get(),
          static_cast<void*>(mAsyncStatement));
  *aStatement = mAsyncStatement;
  return SQLITE_OK;
}

// Moves the bindings into the entry, which leaves mParamsArray null, so the next bind starts a
// fresh array and cannot alter a run already queued. The null mStatement defers compiling until
// the run first asks for it.
bqresult AsyncStatement::takeQueuedStatement(QueuedStatement* aEntry) {
  if (mFinalized) {
    return BQ_ERROR_UNEXPECTED;
  }
  aEntry->mStatement = nullptr;
  aEntry->mParamsArray = std::move(mParamsArray);
  aEntry->mQueryStatusRecorded = false;
  aEntry->mOwner = static_cast<BaseStatementInternal*>(this);
  return BQ_OK;
}

// ---- The shared base ----

namespace {

// Finalizes on the execution thread for a statement object that is still alive. The strong
// reference keeps that object, and with it the mAsyncStatement field, valid until Run is done.
class AsyncStatementFinalizer final : public RunnableBase {
 public:
  AsyncStatementFinalizer(BaseStatementInternal* aStatement, Connection* aConnection)
      : mStatement(aStatement), mConnection(aConnection) {}
  bqresult Run() override;

 private:
  RefPtr<BaseStatementInternal> mStatement;
  RefPtr<Connection> mConnection;
};

// Used while the statement object is being destroyed: it takes over the raw sqlite3_stmt, since a
// reference to the dying object is no longer possible. The connection reference keeps the database
// object around until the statement is finalized.
class LastDitchSqliteStatementFinalizer final : public RunnableBase {
 public:
  LastDitchSqliteStatementFinalizer(Connection* aConnection, sqlite3_stmt* aStatement)
      : mConnection(aConnection), mAsyncStatement(aStatement) {}
  bqresult Run() override {
    (void)sqlite3_finalize(mAsyncStatement);  // the statement's last error is of no interest now
    mAsyncStatement = nullptr;
    bqISerialEventTarget* opener = mConnection->openerTarget();
    // A refused dispatch drops the reference here instead.
    (void)ReleaseOnTargetThread("LastDitchSqliteStatementFinalizer::mConnection", opener,
                                std::move(mConnection));
    return BQ_OK;
  }

 private:
  RefPtr<Connection> mConnection;
  sqlite3_stmt* mAsyncStatement;
};

}  // namespace

// The finalizer reaches the native copy through this friend-like accessor of the base.
class BaseStatementAccess {
 public:
  static sqlite3_stmt*& asyncStatement(BaseStatementInternal* aStatement);
};

sqlite3_stmt*& BaseStatementAccess::asyncStatement(BaseStatementInternal* aStatement) {
  return aStatement->mAsyncStatement;
}

bqresult AsyncStatementFinalizer::Run() {
  // A reference to the member itself, so clearing it below also stops the destructor from
  // finalizing the same statement again.
  sqlite3_stmt*& statement = BaseStatementAccess::asyncStatement(mStatement);
  if (statement) {
    (void)sqlite3_finalize(statement);  // the statement's last error is of no interest now
    statement = nullptr;
  }
  bqISerialEventTarget* opener = mConnection->openerTarget();
  (void)ReleaseOnTargetThread("AsyncStatementFinalizer::mStatement", opener,
                              std::move(mStatement));  // refused: dropped here instead
  mConnection = nullptr;
  return BQ_OK;
}

// Does not look at mAsyncStatement here, because the execution thread may be creating it at this
// moment; the event checks it when it runs.
void BaseStatementInternal::finalizeAsyncStatement() {
  if (!mDBConnection) {
    return;
  }
  bqIThread* target = mDBConnection->asyncExecutionTarget();
  if (target) {
    RefPtr<bqIRunnable> event = new AsyncStatementFinalizer(this, mDBConnection);
    // Without a thread to take it, the thread's shutdown finalizes the statement.
    (void)target->Dispatch(std::move(event), bqIEventTarget::DISPATCH_NORMAL);
  }
}

void BaseStatementInternal::finalizeAsyncStatementOnDestroy() {
  if (!mAsyncStatement || !mDBConnection) {
    return;
  }
  bqISerialEventTarget* opener = mDBConnection->openerTarget();
  bool onOpener = false;
  // On the opener thread the work is sent to the execution thread. Otherwise, which includes a
  // missing opener or a failed thread check, it runs inline on the current thread.
  if (opener && BQ_SUCCEEDED(opener->IsOnCurrentThread(&onOpener)) && onOpener) {
    bqIThread* target = mDBConnection->asyncExecutionTarget();
    if (target) {
      RefPtr<bqIRunnable> event =
          new LastDitchSqliteStatementFinalizer(mDBConnection, mAsyncStatement);
      (void)target->Dispatch(std::move(event), bqIEventTarget::DISPATCH_NORMAL);
    }
  } else {
    RefPtr<bqIRunnable> event =
        new LastDitchSqliteStatementFinalizer(mDBConnection, mAsyncStatement);
    (void)event->Run();  // always BQ_OK
  }
  mAsyncStatement = nullptr;
}

// Runs this statement as a batch of one. The bindings are consumed by takeQueuedStatement, so a
// second execution needs them bound again.
bqresult BaseStatementInternal::executeAsyncShared(hlvIStorageStatementCallback* aCallback,
                                                   hlvIStoragePendingStatement** aPending) {
  std::vector<QueuedStatement> statements(1);
  bqresult rv = takeQueuedStatement(&statements[0]);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return AsyncExecuteStatements::execute(std::move(statements), mDBConnection, mNativeConnection,
                                         aCallback, aPending);
}

// Puts the escape character before each %, _ and escape character, so LIKE takes them literally.
// With '/' as escape, "5%_a/" becomes "5/%/_a//". No surrounding wildcards are added. aValue and
// aResult must be different strings, as the result is emptied before the input is read.
void BaseStatementInternal::escapeForLIKE(const bqAString& aValue, char16_t aEscapeChar,
                                          bqAString& aResult) {
  aResult.Truncate();
  for (uint32_t i = 0; i < aValue.Length(); ++i) {
    const char16_t unit = aValue[i];
    if (unit == aEscapeChar || unit == u'%' || unit == u'_') {
      aResult.AppendChar(aEscapeChar);
    }
    aResult.AppendChar(unit);
  }
}

// Works byte by byte, which is sound for UTF-8 because % and _ are ASCII and cannot occur inside a
// multibyte sequence. The escape character must be ASCII for the same reason.
void BaseStatementInternal::escapeForLIKE(const bqACString& aValue, char aEscapeChar,
                                          bqACString& aResult) {
  aResult.Truncate();
  for (uint32_t i = 0; i < aValue.Length(); ++i) {
    const char unit = aValue[i];
    if (unit == aEscapeChar || unit == '%' || unit == '_') {
      aResult.AppendChar(aEscapeChar);
    }
    aResult.AppendChar(unit);
  }
}

}  // namespace halvane::storage

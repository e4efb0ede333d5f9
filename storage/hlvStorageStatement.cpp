/*
 * Runs one compiled SQLite statement step by step, reads its current row, and lends a second
 * compiled copy to asynchronous execution. Bound values first collect in mParamsArray; ExecuteStep
 * writes them into the native statement, steps it and sets mExecuting, which the checked value
 * getters consult through checkRowAccess. Reset clears values and row before the next run, and
 * finalizeInternal ends the statement by nulling mDBStatement. A synchronous run reports its
 * outcome to the connection at most once, tracked by mHasExecuted and mQueryStatusRecorded. For
 * asynchronous runs, takeQueuedStatement moves the collected values out together with the copy
 * made by ensureAsyncStatement.
 */
#include "storage/hlvStorageStatement.h"

#include <stdlib.h>
#include <string.h>

#include <utility>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "storage/StorageResults.h"
#include "storage/Variant.h"
#include "storage/hlvStorageAsyncStatementExecution.h"
#include "storage/hlvStorageBindingParams.h"
#include "storage/hlvStorageConnection.h"

namespace halvane::storage {

namespace {
LazyLogModuleHandle sStorageLog("hlvStorage");
}  // namespace

BQ_IMPL_ADDREF(Statement)
BQ_IMPL_RELEASE(Statement)
BQ_IMPL_QUERY_INTERFACE(Statement, hlvIStorageStatement, hlvIStorageBaseStatement,
                        hlvIStorageBindingParams, hlvIStorageValueArray, BaseStatementInternal)

HLV_STORAGE_BIND_PROXIES(Statement)
HLV_STORAGE_BIND_OWNED_BLOB_PROXIES(Statement)

bqresult Statement::initialize(Connection* aDBConnection, sqlite3* aNativeConnection,
                               const bqACString& aSQLStatement) {
  // Only a successful compile fills in the connection, the counts and the column names. The
  // failure path returns before mDBConnection is set, which is why it records the outcome through
  // aDBConnection.
  int srv = aDBConnection->compileStatement(aNativeConnection, aSQLStatement, &mDBStatement);
  if (srv != SQLITE_OK) {
    HLV_LOG(sStorageLog, LogLevel::Error, "Sqlite statement prepare error: %d '%s'", srv,
            RedactKeys(sqlite3_errmsg(aNativeConnection)).get());
    HLV_LOG(sStorageLog, LogLevel::Error, "Statement was: '%s'",
            RedactKeys(bqCString(aSQLStatement).get()).get());
    aDBConnection->recordQueryOutcome(srv);
    mQueryStatusRecorded = true;
    return convertResultCode(srv);
  }
  HLV_LOG(sStorageLog, LogLevel::Debug, "Initialized statement '%s' (0x%p)", aSQLStatement.get(),
          static_cast<void*>(mDBStatement));
  mDBConnection = aDBConnection;
  mNativeConnection = aNativeConnection;
  // Both counts are read once here; the later range checks use these members and do not ask SQLite
  // again.
  mParamCount = uint32_t(sqlite3_bind_parameter_count(mDBStatement));
  mResultColumnCount = uint32_t(sqlite3_column_count(mDBStatement));
  mColumnNames.Clear();
  for (uint32_t i = 0; i < mResultColumnCount; ++i) {
    // SQLite returns null here when it runs out of memory. Storing an empty name instead of
    // skipping it keeps positions in mColumnNames equal to column indexes.
    const char* name = sqlite3_column_name(mDBStatement, int(i));
    mColumnNames.AppendElement(bqCString(name ? name : ""));
  }
  return BQ_OK;
}

// Passing true selects the destruction variant of the asynchronous cleanup: the reference count
// has already reached zero, so nothing started from here may keep this object alive.
Statement::~Statement() {
  (void)finalizeInternal(true);  // destruction has nobody to report to
  mParamsArray = nullptr;
}

// Finds the row of values that single bind calls write to, creating the array and its one row on
// first use. A later call finds length 1 and returns the same row, so values bound one after
// another gather in it until ExecuteStep consumes them. If BindParameters supplied the array, its
// first row is returned. Null means either no native statement or a failure to build the row;
// GetParamsError tells them apart.
hlvIStorageBindingParams* Statement::GetParams() {
  if (!mDBStatement) {
    return nullptr;
  }
  if (!mParamsArray) {
    RefPtr<hlvIStorageBindingParamsArray> array;
    if (BQ_FAILED(NewBindingParamsArray(getter_AddRefs(array)))) {
      return nullptr;
    }
    mParamsArray = static_cast<BindingParamsArray*>(array.get());
  }
  if (mParamsArray->length() == 0) {
    RefPtr<BindingParams> params = new BindingParams(mParamsArray, this);
    if (BQ_FAILED(mParamsArray->AddParams(params))) {
      return nullptr;
    }
    // The row is opened for this statement's binds after it has been added, and the array is
    // locked last because AddParams has to come before that.
    params->unlock(this);
    mParamsArray->lock();
  }
  return mParamsArray->at(0);
}

RefPtr<BindingParams> Statement::createBindingParams(BindingParamsArray* aOwner) {
  return RefPtr<BindingParams>(new BindingParams(aOwner, this));
}

// Compiles the same SQL text again on the same connection. The copy starts without bound values or
// a current row, and aResult is written only on success, when it receives the new reference.
bqresult Statement::Clone(hlvIStorageStatement** aResult) {
  if (!mDBStatement) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  RefPtr<Statement> statement = new Statement();
  bqCString sql(sqlite3_sql(mDBStatement));
  bqresult rv = statement->initialize(mDBConnection, mNativeConnection, sql);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = static_cast<hlvIStorageStatement*>(statement.forget());
  return BQ_OK;
}

bqresult Statement::Finalize() {
  mStatementParamsHolder = nullptr;
  mStatementRowHolder = nullptr;
  return finalizeInternal(false);
}

// Shared end of life for Finalize and the destructor. The null check makes repeated calls
// harmless: after an explicit Finalize the destructor finds nothing left to do. The asynchronous
// copy can be skipped in that case too, since it is only made while mDBStatement exists.
bqresult Statement::finalizeInternal(bool aDestructing) {
  if (!mDBStatement) {
    return BQ_OK;
  }
  int srv = SQLITE_OK;
  {
    // The SQLite mutex comes first, as everywhere (sqlite3_finalize takes it too).
    SQLiteMutexAutoLock dbLock(mDBConnection->mDbMutex);
    // The closed check and sqlite3_finalize stay under one hold of this mutex, so that a state
    // change made under it cannot fall between them and lead to a second finalize of the same
    // statement.
    std::lock_guard<detail::MutexImpl> lock(mDBConnection->mThreadStateMutex);
    // A closing connection has finalized its statements already.
    if (!mDBConnection->isNativeClosed()) {
      HLV_LOG(sStorageLog, LogLevel::Debug, "Finalizing statement '%s' during garbage-collection",
              sqlite3_sql(mDBStatement));
      srv = sqlite3_finalize(mDBStatement);
    }
  }
  // A run that was never reset still owes its outcome. sqlite3_finalize returns the error of the
  // latest failed step, if there was one, but an error already recorded by ExecuteStep is not
  // counted again.
  if (mHasExecuted) {
    if (!mQueryStatusRecorded) {
      mDBConnection->recordQueryOutcome(srv);
    }
    mQueryStatusRecorded = false;
  }
  mDBStatement = nullptr;
  if (mAsyncStatement) {
    if (aDestructing) {
      finalizeAsyncStatementOnDestroy();
    } else {
      finalizeAsyncStatement();
    }
  }
  return BQ_OK;
}

bqresult Statement::GetParameterCount(uint32_t* aCount) {
  if (!mDBStatement) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  *aCount = mParamCount;
  return BQ_OK;
}

// Indexes are zero-based here and one-based in SQLite, hence the added 1. A named parameter comes
// back with its prefix, such as ":id"; a plain "?" has no name, so index 0 yields ":0".
bqresult Statement::GetParameterName(uint32_t aIndex, bqACString& aName) {
  if (!mDBStatement) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (aIndex >= mParamCount) {
    return BQ_ERROR_INVALID_ARG;
  }
  const char* name = sqlite3_bind_parameter_name(mDBStatement, int(aIndex + 1));
  if (name) {
    aName.AssignChars(name);
  } else {
    aName.AssignString(FormattedCString(":%u", aIndex));
  }
  return BQ_OK;
}

bqresult Statement::GetParameterIndex(const bqACString& aName, uint32_t* aIndex) {
  if (!mDBStatement) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // The caller passes the bare name: "id" is looked up as ":id". SQLite answers 0 for an unknown
  // name and counts from 1 otherwise, so a result of 1 becomes index 0.
  bqCString name(":");
  name.AppendString(aName);
  const int index = sqlite3_bind_parameter_index(mDBStatement, name.get());
  if (index == 0) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aIndex = uint32_t(index - 1);
  return BQ_OK;
}

bqresult Statement::GetColumnCount(uint32_t* aCount) {
  if (!mDBStatement) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  *aCount = mResultColumnCount;
  return BQ_OK;
}

bqresult Statement::GetColumnName(uint32_t aIndex, bqACString& aName) {
  if (!mDBStatement) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (aIndex >= mResultColumnCount) {
    return BQ_ERROR_INVALID_ARG;
  }
  const char* name = sqlite3_column_name(mDBStatement, int(aIndex));
  aName.AssignChars(name ? name : "");
  return BQ_OK;
}

bqresult Statement::GetColumnIndex(const bqACString& aName, uint32_t* aIndex) {
  if (!mDBStatement) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // Searches the names saved by initialize from the left, so when two columns share a name the
  // lower index wins.
  for (uint32_t i = 0; i < mColumnNames.Length(); ++i) {
    if (mColumnNames[i].EqualsString(aName)) {
      *aIndex = i;
      return BQ_OK;
    }
  }
  return BQ_ERROR_INVALID_ARG;
}

// Makes the statement ready for another run. Both the values still waiting in mParamsArray and
// those already bound natively are dropped, so binding has to follow Reset, not precede it.
bqresult Statement::Reset() {
  if (!mDBStatement) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  mParamsArray = nullptr;
  (void)sqlite3_reset(mDBStatement);  // reports the last step's error, already seen by the caller
  (void)sqlite3_clear_bindings(mDBStatement);  // always SQLITE_OK
  mExecuting = false;
  // A run with no recorded error counts as a success at this point. Clearing both flags afterwards
  // lets the next run report its own outcome.
  if (mHasExecuted) {
    if (!mQueryStatusRecorded) {
      mDBConnection->recordQueryOutcome(SQLITE_OK);
    }
    mQueryStatusRecorded = false;
  }
  mHasExecuted = false;
  return BQ_OK;
}

// Replaces whatever values were pending with the caller's array, which must come from this
// statement and hold at least one row. Nothing reaches SQLite yet; that happens in ExecuteStep or
// in the asynchronous run.
bqresult Statement::BindParameters(hlvIStorageBindingParamsArray* aParameters) {
  if (!aParameters) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (!mDBStatement) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  BindingParamsArray* array = static_cast<BindingParamsArray*>(aParameters);
  if (array->getOwner() != static_cast<BaseStatementInternal*>(this) || array->length() == 0) {
    return BQ_ERROR_UNEXPECTED;
  }
  mParamsArray = array;
  mParamsArray->lock();
  return BQ_OK;
}

bqresult Statement::NewBindingParamsArray(hlvIStorageBindingParamsArray** aArray) {
  RefPtr<BindingParamsArray> array = new BindingParamsArray(this);
  *aArray = array.forget();
  return BQ_OK;
}

// Steps once and discards any row, which suits statements without results. Reset runs even after a
// failed step, so the statement is reusable, and the step's error takes precedence over the result
// of Reset.
bqresult Statement::Execute() {
  if (!mDBStatement) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  bool ignore = false;
  bqresult rv = ExecuteStep(&ignore);
  bqresult rv2 = Reset();
  return BQ_FAILED(rv) ? rv : rv2;
}

// Advances to the next row. Pending values are bound before the first step only, and
// aHasMoreResults is written only on success: true with a readable row, false at the end.
bqresult Statement::ExecuteStep(bool* aHasMoreResults) {
  if (!mDBStatement) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (mParamsArray) {
    // Several rows of values are meant for asynchronous execution. A synchronous step can take
    // only one, so an array of two is refused before anything is bound.
    if (mParamsArray->length() != 1) {
      return BQ_ERROR_UNEXPECTED;
    }
    RefPtr<hlvIStorageError> error = mParamsArray->at(0)->bind(mDBStatement);
    if (error) {
      int32_t srv = SQLITE_ERROR;
      (void)error->GetResult(&srv);  // StorageError always answers
      return convertResultCode(srv);
    }
    // Dropped once bound, so the steps to the second and later rows skip binding. SQLite refuses
    // new binds on a statement that is in the middle of its rows.
    mParamsArray = nullptr;
  }
  const int srv = mDBConnection->stepStatement(mNativeConnection, mDBStatement);
  mHasExecuted = true;
  // Recording at once keeps the real error code, and the flag stops Reset from adding a success
  // for the same run.
  if (isErrorCode(srv) && !mQueryStatusRecorded) {
    mDBConnection->recordQueryOutcome(srv);
    mQueryStatusRecorded = true;
  }
  if (srv != SQLITE_ROW && srv != SQLITE_DONE && HLV_LOG_TEST(sStorageLog, LogLevel::Debug)) {
    bqCString message;
    (void)mDBConnection->GetLastErrorString(message);  // only for the log line
    HLV_LOG(sStorageLog, LogLevel::Debug, "Statement::ExecuteStep error: %s", message.get());
  }
  if (srv == SQLITE_DONE) {
    mExecuting = false;
    *aHasMoreResults = false;
    return BQ_OK;
  }
  if (srv == SQLITE_ROW) {
    mExecuting = true;
    *aHasMoreResults = true;
    return BQ_OK;
  }
  // Every failure leaves mExecuting false, so the checked getters refuse to read. Errors other
  // than these two are also logged when they interrupt a run that had already produced a row.
  if (srv == SQLITE_BUSY || srv == SQLITE_MISUSE) {
    mExecuting = false;
  } else if (mExecuting) {
    HLV_LOG(sStorageLog, LogLevel::Error, "SQLite error after mExecuting was true!");
    mExecuting = false;
  }
  return convertResultCode(srv);
}

bqresult Statement::GetState(int32_t* aState) {
  if (!mDBStatement) {
    *aState = HLV_STORAGE_STATEMENT_INVALID;
  } else {
    *aState = mExecuting ? HLV_STORAGE_STATEMENT_EXECUTING : HLV_STORAGE_STATEMENT_READY;
  }
  return BQ_OK;
}

bqresult Statement::ExecuteAsync(hlvIStorageStatementCallback* aCallback,
                                 hlvIStoragePendingStatement** aPending) {
  return executeAsyncShared(aCallback, aPending);
}

bqresult Statement::EscapeStringForLIKE(const bqAString& aValue, char16_t aEscapeChar,
                                        bqAString& aResult) {
  escapeForLIKE(aValue, aEscapeChar, aResult);
  return BQ_OK;
}

bqresult Statement::EscapeUTF8StringForLIKE(const bqACString& aValue, char aEscapeChar,
                                            bqACString& aResult) {
  escapeForLIKE(aValue, aEscapeChar, aResult);
  return BQ_OK;
}

// Compiles the copy on first demand and returns the same one afterwards. It needs a live
// mDBStatement, whose SQL text is the source; takeQueuedStatement checks this first. The result is
// an SQLite code, not a bqresult.
int Statement::ensureAsyncStatement(sqlite3_stmt** aStatement) {
  if (mAsyncStatement) {
    *aStatement = mAsyncStatement;
    return SQLITE_OK;
  }
  bqCString sql(sqlite3_sql(mDBStatement));
  int rc = mDBConnection->compileStatement(mNativeConnection, sql, &mAsyncStatement);
  if (rc != SQLITE_OK) {
    mDBConnection->recordQueryOutcome(rc);
    *aStatement = nullptr;
    return rc;
  }
  HLV_LOG(sStorageLog, LogLevel::Debug, "Cloned statement 0x%p to 0x%p",
          static_cast<void*>(mDBStatement), static_cast<void*>(mAsyncStatement));
  *aStatement = mAsyncStatement;
  return SQLITE_OK;
}

bqresult Statement::takeQueuedStatement(QueuedStatement* aEntry) {
  if (!mDBStatement) {
    return BQ_ERROR_UNEXPECTED;
  }
  sqlite3_stmt* statement = nullptr;
  // Prepared here, on the caller's thread, so that the copy exists before the executor needs it.
  int rc = ensureAsyncStatement(&statement);
  if (rc != SQLITE_OK) {
    return convertResultCode(rc);
  }
  // The values are moved only after the copy exists, so a failed compile leaves them with this
  // statement. After the move mParamsArray is empty and new values can be bound for another run.
  aEntry->mStatement = statement;
  aEntry->mParamsArray = std::move(mParamsArray);
  aEntry->mQueryStatusRecorded = false;
  aEntry->mOwner = static_cast<BaseStatementInternal*>(this);
  return BQ_OK;
}

// ---- Value getters ----

bqresult Statement::checkRowAccess(uint32_t aIndex) const {
  // The order decides which error is seen: with three columns, index 3 gives an invalid argument
  // even when there is no current row.
  if (!mDBStatement) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (aIndex >= mResultColumnCount) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (!mExecuting) {
    return BQ_ERROR_UNEXPECTED;
  }
  return BQ_OK;
}

// Returns from the enclosing getter on failure, so it fits only functions returning bqresult, and
// it must come before the output is written.
#define CHECK_ROW(aIndex)                    \
  do {                                       \
    bqresult check = checkRowAccess(aIndex); \
    if (BQ_FAILED(check)) {                  \
      return check;                          \
    }                                        \
  } while (0)

bqresult Statement::GetNumEntries(uint32_t* aNumEntries) {
  *aNumEntries = mResultColumnCount;
  return BQ_OK;
}

// Ask for the type before reading the value in another form: SQLite leaves the reported type
// undefined after a conversion.
bqresult Statement::GetTypeOfIndex(uint32_t aIndex, int32_t* aType) {
  CHECK_ROW(aIndex);
  switch (sqlite3_column_type(mDBStatement, int(aIndex))) {
    case SQLITE_INTEGER:
      *aType = hlvIStorageValueArray::VALUE_TYPE_INTEGER;
      return BQ_OK;
    case SQLITE_FLOAT:
      *aType = hlvIStorageValueArray::VALUE_TYPE_FLOAT;
      return BQ_OK;
    case SQLITE_TEXT:
      *aType = hlvIStorageValueArray::VALUE_TYPE_TEXT;
      return BQ_OK;
    case SQLITE_BLOB:
      *aType = hlvIStorageValueArray::VALUE_TYPE_BLOB;
      return BQ_OK;
    case SQLITE_NULL:
      *aType = hlvIStorageValueArray::VALUE_TYPE_NULL;
      return BQ_OK;
    default:
      return BQ_ERROR_FAILURE;
  }
}

// Wraps the value by its stored type, without converting between types. Text is fetched as UTF-16,
// whose byte count is halved to get code units: "abc" has 6 bytes and 3 units.
bqresult Statement::GetVariant(uint32_t aIndex, bqIVariant** aResult) {
  CHECK_ROW(aIndex);
  RefPtr<bqIVariant> value;
  const int column = int(aIndex);
  switch (sqlite3_column_type(mDBStatement, column)) {
    case SQLITE_INTEGER:
      value = new Int64Value(sqlite3_column_int64(mDBStatement, column));
      break;
    case SQLITE_FLOAT:
      value = new DoubleValue(sqlite3_column_double(mDBStatement, column));
      break;
    case SQLITE_TEXT: {
      bqString text;
      text.AssignChars(static_cast<const char16_t*>(sqlite3_column_text16(mDBStatement, column)),
                       size_t(sqlite3_column_bytes16(mDBStatement, column)) / 2);
      value = new Utf16TextValue(text);
      break;
    }
    case SQLITE_BLOB:
      value = new BlobValue(static_cast<const uint8_t*>(sqlite3_column_blob(mDBStatement, column)),
                            uint32_t(sqlite3_column_bytes(mDBStatement, column)));
      break;
    case SQLITE_NULL:
      value = new NullValue();
      break;
    default:
      return BQ_ERROR_UNEXPECTED;
  }
  *aResult = value.forget();
  return BQ_OK;
}

// SQLite converts as needed and keeps the low 32 bits of a larger integer, so 4294967297 reads as
// 1. NULL reads as 0; GetIsNull tells the two apart.
bqresult Statement::GetInt32(uint32_t aIndex, int32_t* aValue) {
  CHECK_ROW(aIndex);
  *aValue = sqlite3_column_int(mDBStatement, int(aIndex));
  return BQ_OK;
}

bqresult Statement::GetInt64(uint32_t aIndex, int64_t* aValue) {
  CHECK_ROW(aIndex);
  *aValue = sqlite3_column_int64(mDBStatement, int(aIndex));
  return BQ_OK;
}

bqresult Statement::GetDouble(uint32_t aIndex, double* aValue) {
  CHECK_ROW(aIndex);
  *aValue = sqlite3_column_double(mDBStatement, int(aIndex));
  return BQ_OK;
}

// NULL becomes a void string, distinct from an empty one. Numbers are converted by SQLite, so an
// integer 42 arrives as "42".
bqresult Statement::GetUTF8String(uint32_t aIndex, bqACString& aValue) {
  CHECK_ROW(aIndex);
  const int column = int(aIndex);
  const int type = sqlite3_column_type(mDBStatement, column);
  if (type == SQLITE_NULL) {
    aValue.SetVoid(true);
    return BQ_OK;
  }
  if (type < SQLITE_INTEGER || type > SQLITE_BLOB) {
    return BQ_ERROR_FAILURE;
  }
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(mDBStatement, column));
  // The length is asked after the text, because the conversion to UTF-8 can change the byte count.
  aValue.AssignChars(text, size_t(sqlite3_column_bytes(mDBStatement, column)));
  return BQ_OK;
}

bqresult Statement::GetString(uint32_t aIndex, bqAString& aValue) {
  CHECK_ROW(aIndex);
  const int column = int(aIndex);
  const int type = sqlite3_column_type(mDBStatement, column);
  if (type == SQLITE_NULL) {
    aValue.SetVoid(true);
    return BQ_OK;
  }
  if (type < SQLITE_INTEGER || type > SQLITE_BLOB) {
    return BQ_ERROR_FAILURE;
  }
  const char16_t* text = static_cast<const char16_t*>(sqlite3_column_text16(mDBStatement, column));
  // SQLite counts bytes while the string counts 16-bit units, so 10 bytes make a length of 5.
  aValue.AssignChars(text, size_t(sqlite3_column_bytes16(mDBStatement, column)) / 2);
  return BQ_OK;
}

// Hands the caller a malloc'ed copy that outlives the row and that the caller must free. An empty
// blob or NULL gives length 0 and a null pointer with success.
bqresult Statement::GetBlob(uint32_t aIndex, uint32_t* aLength, uint8_t** aData) {
  CHECK_ROW(aIndex);
  const int column = int(aIndex);
  const int length = sqlite3_column_bytes(mDBStatement, column);
  *aLength = uint32_t(length);
  *aData = nullptr;
  if (length > 0) {
    *aData = static_cast<uint8_t*>(malloc(size_t(length)));
    if (!*aData) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    memcpy(*aData, sqlite3_column_blob(mDBStatement, column), size_t(length));
  }
  return BQ_OK;
}

bqresult Statement::GetBlobAsString(uint32_t aIndex, bqAString& aValue) {
  CHECK_ROW(aIndex);
  const int column = int(aIndex);
  const void* blob = sqlite3_column_blob(mDBStatement, column);
  const size_t length = size_t(sqlite3_column_bytes(mDBStatement, column));
  // The bytes are taken as UTF-16 units without conversion, and an odd last byte is dropped: 7
  // bytes give 3 units.
  aValue.AssignChars(static_cast<const char16_t*>(blob), length / 2);
  return BQ_OK;
}

bqresult Statement::GetBlobAsUTF8String(uint32_t aIndex, bqACString& aValue) {
  CHECK_ROW(aIndex);
  const int column = int(aIndex);
  const void* blob = sqlite3_column_blob(mDBStatement, column);
  const size_t length = size_t(sqlite3_column_bytes(mDBStatement, column));
  aValue.AssignChars(static_cast<const char*>(blob), length);
  return BQ_OK;
}

bqresult Statement::GetIsNull(uint32_t aIndex, bool* aIsNull) {
  CHECK_ROW(aIndex);
  *aIsNull = sqlite3_column_type(mDBStatement, int(aIndex)) == SQLITE_NULL;
  return BQ_OK;
}

#undef CHECK_ROW

// Lends SQLite's own buffer without copying. The pointer lasts only until the next step, reset or
// finalize, or until the same column is read in a form that forces a conversion.
bqresult Statement::GetSharedUTF8String(uint32_t aIndex, uint32_t* aByteLength,
                                        const char** aResult) {
  *aResult = reinterpret_cast<const char*>(sqlite3_column_text(mDBStatement, int(aIndex)));
  if (aByteLength) {
    *aByteLength = uint32_t(sqlite3_column_bytes(mDBStatement, int(aIndex)));
  }
  return BQ_OK;
}

bqresult Statement::GetSharedString(uint32_t aIndex, uint32_t* aByteLength,
                                    const char16_t** aResult) {
  *aResult = static_cast<const char16_t*>(sqlite3_column_text16(mDBStatement, int(aIndex)));
  // The length is in bytes, not in 16-bit units: "abc" reports 6.
  if (aByteLength) {
    *aByteLength = uint32_t(sqlite3_column_bytes16(mDBStatement, int(aIndex)));
  }
  return BQ_OK;
}

bqresult Statement::GetSharedBlob(uint32_t aIndex, uint32_t* aByteLength,
                                  const uint8_t** aResult) {
  *aResult = static_cast<const uint8_t*>(sqlite3_column_blob(mDBStatement, int(aIndex)));
  if (aByteLength) {
    *aByteLength = uint32_t(sqlite3_column_bytes(mDBStatement, int(aIndex)));
  }
  return BQ_OK;
}

}  // namespace halvane::storage

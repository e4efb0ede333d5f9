/*
 * Owns one SQLite database handle from opening through use to closing, and decides which thread
 * may use it. The initialize overloads pick a path or URI and a VFS for memory, file or URL
 * databases, then share one configuration step. Synchronous calls run on the caller's thread after
 * a check; asynchronous work is queued to a lazily created execution thread. Closing starts in
 * beginClosing, which takes the handle out of mNativeDb so that later calls fail, and ends in
 * closeNativeDatabase. mThreadStateMutex guards changes of the closing state and thread pointer;
 * mDbMutex wraps SQLite's own mutex for multi-call sequences.
 */
#include "storage/hlvStorageConnection.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <utility>
#include <vector>

#include "kelcom/chrome/bqIFileURL.h"
#include "kelcom/containers/ResultCodes.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/TimeStamp.h"
#include "platform/wardlock3/kerntime.h"
#include "security/manager/LockstoreHooks.h"
#include "storage/DatabaseKeyStore.h"
#include "storage/ObfuscatingVFS.h"
#include "storage/StorageResults.h"
#include "storage/StorageVFS.h"
#include "storage/Variant.h"
#include "storage/hlvStorageAsyncStatement.h"
#include "storage/hlvStorageAsyncStatementExecution.h"
#include "storage/hlvStorageSQLFunctions.h"
#include "storage/hlvStorageService.h"
#include "storage/hlvStorageStatement.h"

namespace halvane::storage {

namespace {

LazyLogModuleHandle sStorageLog("hlvStorage");

// Every statement text the connection issues itself starts with its source.
#define STORAGE_SOURCE_COMMENT "/* storage/hlvStorageConnection */ "

// SQL runs on this stack, user functions included, so their recursion has to fit into 256 KiB.
constexpr uint32_t kExecutionThreadStackSize = 256 * 1024;
constexpr int32_t kMinimumFreeSpaceForGrowth = 524288000;  // 500 MiB
// A statement counts as slow from this time on: 60 ms is recorded on the main thread but not on
// another one.
constexpr double kSlowStatementMainThreadMs = 50;
constexpr double kSlowStatementOtherThreadMs = 100;

// Shared by all connections, which numbers their execution threads across the process.
std::atomic<uint32_t> sExecutionThreadCounter{0};

// The names LoadExtension accepts. Each becomes part of an entry point name there.
const char* const kAllowedExtensions[] = {"fts5", "vec"};

// The shared-cache unlock wait of a thread other than the main thread.
struct UnlockWaiter {
  // The object lives on the waiting thread's stack, so SignalUnlock must be done with it before
  // the waiter can return.
  detail::MutexImpl mMutex;
  detail::ConditionVariableImpl mCondition;
  bool mSignalled = false;  // guarded by mMutex
};

// SQLite calls this when the connection holding the shared-cache lock ends its transaction; one
// call can cover several waiters, hence the array. The notify happens under the mutex: once a
// waiter sees mSignalled it returns, and its stack object is gone.
void SignalUnlock(void** aArgs, int aCount) {
  for (int i = 0; i < aCount; ++i) {
    UnlockWaiter* waiter = static_cast<UnlockWaiter*>(aArgs[i]);
    std::lock_guard<detail::MutexImpl> lock(waiter->mMutex);
    waiter->mSignalled = true;
    waiter->mCondition.notify_one();
  }
}

// Blocks until the lock behind SQLITE_LOCKED_SHAREDCACHE may be free. When waiting would deadlock,
// SQLite answers SQLITE_LOCKED and signals nobody, so this returns at once. On SQLITE_OK the
// caller has to try its statement again, as another connection may have taken the lock meanwhile.
int WaitForUnlock(sqlite3* aDatabase) {
  UnlockWaiter waiter;
  // The mutex is not held here, because SQLite may call SignalUnlock from inside this call when
  // the lock is already gone. The flag then makes the loop below skip its wait.
  int rc = sqlite3_unlock_notify(aDatabase, SignalUnlock, &waiter);
  if (rc == SQLITE_OK) {
    std::lock_guard<detail::MutexImpl> lock(waiter.mMutex);
    while (!waiter.mSignalled) {
      waiter.mCondition.wait(waiter.mMutex);
    }
  }
  return rc;
}

// Clears a text that held a database key before its buffer is released.
void WipeKeyText(bqACString& aText) {
  if (!aText.IsEmpty()) {
    // explicit_bzero is not dropped by the optimizer, as a memset of a buffer about to be
    // discarded could be.
    explicit_bzero(aText.BeginWriting(), aText.Length());
  }
  aText.Truncate();
}

double MillisecondsSince(TimeStamp aStart) {
  return BaseTimeDurationPlatformUtils::ToSeconds(TimeStamp::Now() - aStart) * 1000.0;
}

// The text passes through RedactKeys before it is recorded, since SQL can contain a database key.
// The threshold depends on the thread this runs on, not on the connection.
void ReportIfSlow(TimeStamp aStart, const char* aSql, const bqCString& aTelemetryName) {
  const double elapsed = MillisecondsSince(aStart);
  const double threshold =
      BQ_IsMainThread() ? kSlowStatementMainThreadMs : kSlowStatementOtherThreadMs;
  if (elapsed >= threshold) {
    telemetry::RecordSlowSQLStatement(RedactKeys(aSql), aTelemetryName, uint32_t(elapsed));
  }
}

// A memory database's name travels as the path of a "file:" URI, so every character the URI
// syntax would read (a query, a fragment, an escape) is percent-escaped.
bqCString EscapeForUriPath(const bqACString& aName) {
  static const char kHex[] = "0123456789ABCDEF";
  bqCString escaped;
  for (uint32_t i = 0; i < aName.Length(); ++i) {
    // Unsigned, so a byte from 0x80 up shifts to an index from 8 to 15 and not to a negative one.
    // The name "a?b" becomes "a%3Fb": '?' is 0x3F, which gives the digits 3 and F.
    const unsigned char c = static_cast<unsigned char>(aName[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      escaped.AppendChar(char(c));
    } else {
      escaped.AppendChar('%');
      escaped.AppendChar(kHex[c >> 4]);
      escaped.AppendChar(kHex[c & 0xF]);
    }
  }
  return escaped;
}

// The symbolic name of a result code, for the text of a failed user function.
bqCString ErrorName(bqresult aResult) {
  bqCString name;
  ResultCodeToName(aResult, name);
  return name;
}

// Maps the failure of a user function to the code SQLite reports for the statement that called it.
// Results without an entry here become SQLITE_ERROR.
int ResultToSqliteError(bqresult aResult) {
  if (BQ_SUCCEEDED(aResult)) return SQLITE_OK;
  if (aResult == BQ_ERROR_ABORT) return SQLITE_ABORT;
  if (aResult == BQ_ERROR_UNEXPECTED) return SQLITE_MISUSE;
  if (aResult == BQ_ERROR_OUT_OF_MEMORY) return SQLITE_NOMEM;
  if (aResult == BQ_ERROR_FILE_CORRUPTED) return SQLITE_CORRUPT;
  if (aResult == BQ_ERROR_FILE_IS_LOCKED) return SQLITE_LOCKED;
  if (aResult == BQ_ERROR_FILE_NO_DEVICE_SPACE) return SQLITE_FULL;
  if (aResult == BQ_ERROR_FILE_READ_ONLY) return SQLITE_READONLY;
  if (aResult == BQ_ERROR_FILE_ACCESS_DENIED) return SQLITE_CANTOPEN;
  if (aResult == BQ_ERROR_STORAGE_BUSY) return SQLITE_BUSY;
  if (aResult == BQ_ERROR_STORAGE_IOERR) return SQLITE_IOERR;
  if (aResult == BQ_ERROR_STORAGE_CONSTRAINT) return SQLITE_CONSTRAINT;
  return SQLITE_ERROR;
}

void FreeWithGeneralAllocator(void* aData) { free(aData); }

// SQLite enters here for each call of a function made by CreateFunction. The user data is the bare
// hlvIStorageFunction pointer, which mUserFunctions keeps alive. The type of the returned variant
// picks the SQLite result call; a variant that cannot be read as its own type leaves the switch
// and ends as the invalid-type error.
void UserFunctionTrampoline(sqlite3_context* aContext, int aArgc, sqlite3_value** aArgv) {
  hlvIStorageFunction* function = static_cast<hlvIStorageFunction*>(sqlite3_user_data(aContext));
  RefPtr<ArgumentValueArray> arguments = new ArgumentValueArray(aArgc, aArgv);
  RefPtr<bqIVariant> result;
  bqresult rv = function->OnFunctionCall(arguments, getter_AddRefs(result));
  if (BQ_FAILED(rv)) {
    bqCString message("User function returned ");
    message.AppendString(ErrorName(rv));
    message.AppendChar('!');
    // The text goes first: sqlite3_result_error also sets the code to SQLITE_ERROR, which the next
    // call replaces with the mapped one. In the other order the specific code would be lost.
    sqlite3_result_error(aContext, message.get(), -1);
    sqlite3_result_error_code(aContext, ResultToSqliteError(rv));
    return;
  }
  // A function may succeed without giving a value, which counts as SQL NULL.
  if (!result) {
    sqlite3_result_null(aContext);
    return;
  }
  const char kInvalid[] = "User function returned invalid data type";
  switch (result->GetDataType()) {
    case bqIDataType::DATA_INT8:
    case bqIDataType::DATA_INT16:
    case bqIDataType::DATA_INT32:
    case bqIDataType::DATA_UINT8:
    case bqIDataType::DATA_UINT16: {
      int32_t value = 0;
      if (BQ_FAILED(result->GetAsInt32(&value))) break;
      sqlite3_result_int(aContext, value);
      return;
    }
    case bqIDataType::DATA_INT64:
    case bqIDataType::DATA_UINT32:
    case bqIDataType::DATA_UINT64: {
      int64_t value = 0;
      if (BQ_FAILED(result->GetAsInt64(&value))) break;
      sqlite3_result_int64(aContext, value);
      return;
    }
    case bqIDataType::DATA_FLOAT:
    case bqIDataType::DATA_DOUBLE: {
      double value = 0;
      if (BQ_FAILED(result->GetAsDouble(&value))) break;
      sqlite3_result_double(aContext, value);
      return;
    }
    case bqIDataType::DATA_BOOL: {
      bool value = false;
      if (BQ_FAILED(result->GetAsBool(&value))) break;
      sqlite3_result_int(aContext, value ? 1 : 0);
      return;
    }
    case bqIDataType::DATA_CHAR:
    case bqIDataType::DATA_CHARS:
    case bqIDataType::DATA_SIZED_CHARS:
    case bqIDataType::DATA_UTF8_STRING:
    case bqIDataType::DATA_CSTRING: {
      bqCString value;
      if (BQ_FAILED(result->GetAsAUTF8String(value))) break;
      sqlite3_result_text(aContext, value.get(), int(value.Length()), SQLITE_TRANSIENT);
      return;
    }
    case bqIDataType::DATA_WCHAR:
    case bqIDataType::DATA_WCHARS:
    case bqIDataType::DATA_SIZED_WCHARS:
    case bqIDataType::DATA_ASTRING: {
      bqString value;
      // Twice the unit count has to fit an int: 0x3FFFFFFF units give 2147483646 bytes, one below
      // the largest int, and one unit more would overflow.
      if (BQ_FAILED(result->GetAsAString(value)) || value.Length() > 0x3FFFFFFF) break;
      sqlite3_result_text16(aContext, value.get(), int(value.Length() * 2), SQLITE_TRANSIENT);
      return;
    }
    case bqIDataType::DATA_VOID:
    case bqIDataType::DATA_EMPTY_ARRAY:
    case bqIDataType::DATA_EMPTY:
      sqlite3_result_null(aContext);
      return;
    case bqIDataType::DATA_ARRAY: {
      uint16_t type = 0;
      bqIID iid;
      uint32_t count = 0;
      void* data = nullptr;
      if (BQ_FAILED(result->GetAsArray(&type, &iid, &count, &data))) break;
      // SQLite takes the buffer over together with its destructor, so this branch must not free
      // it.
      if (type == bqIDataType::DATA_UINT8) {
        sqlite3_result_blob(aContext, data, int(count), FreeWithGeneralAllocator);
        return;
      }
      // Other arrays have no SQL result form, so the buffer is released before either way out: an
      // empty array gives NULL, a filled one the invalid-type error.
      free(data);
      if (count == 0) {
        sqlite3_result_null(aContext);
        return;
      }
      break;
    }
    default:
      break;
  }
  sqlite3_result_error(aContext, kInvalid, -1);
}

// For SQLITE_TRACE_STMT the last argument is SQL text; for SQLITE_TRACE_PROFILE it points to the
// run time in nanoseconds.
int TraceCallback(unsigned aType, void* aClosure, void* aStatement, void* aArgument) {
  if (aType == SQLITE_TRACE_STMT) {
    const char* text = static_cast<const char*>(aArgument);
    // SQLite marks the start of a trigger with a text that begins with "--". It is a comment
    // without bound values, so it is logged without expansion.
    if (text && strncmp(text, "--", 2) == 0) {
      HLV_LOG(sStorageLog, LogLevel::Debug, "TRACE_STMT on %p: '%s'", aClosure,
              RedactKeys(text).get());
    } else {
      // The expansion contains the bound values, and the path of an attached database is bound
      // with its key in it. So only a redacted copy is logged, and the expansion is overwritten
      // before it is freed.
      char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(aStatement));
      bqCString shown = RedactKeys(expanded);
      if (expanded) {
        explicit_bzero(expanded, strlen(expanded));
      }
      sqlite3_free(expanded);
      HLV_LOG(sStorageLog, LogLevel::Debug, "TRACE_STMT on %p: '%s'", aClosure, shown.get());
    }
  } else if (aType == SQLITE_TRACE_PROFILE) {
    const sqlite3_int64 nanoseconds = *static_cast<sqlite3_int64*>(aArgument);
    // Runs under a millisecond are not logged. 2500000 ns shows as 2ms, as the division drops the
    // rest.
    if (nanoseconds >= 1000000) {
      HLV_LOG(sStorageLog, LogLevel::Debug, "TRACE_TIME on %p: %lldms", aClosure,
              static_cast<long long>(nanoseconds / 1000000));
    }
  }
  return 0;
}

// A missing target, or one that cannot answer, counts as being elsewhere.
bool IsOnTarget(bqIEventTarget* aTarget) {
  bool onTarget = false;
  return aTarget && BQ_SUCCEEDED(aTarget->IsOnCurrentThread(&onTarget)) && onTarget;
}

// Splits a URI query at "&" into names and reports whether one is called aName.
bool QueryHasParameter(const bqACString& aQuery, const char* aName) {
  // In "mode=ro&key=ab" the parts start at 0 and 8, and the name of the second, three characters
  // long, matches "key". Names have to match as a whole, so "keys=1" does not, and percent escapes
  // are not decoded. An empty query is one empty part and matches no real name.
  const size_t nameLength = strlen(aName);
  uint32_t start = 0;
  while (start <= aQuery.Length()) {
    uint32_t end = start;
    while (end < aQuery.Length() && aQuery[end] != '&') {
      ++end;
    }
    uint32_t nameEnd = start;
    while (nameEnd < end && aQuery[nameEnd] != '=') {
      ++nameEnd;
    }
    if (nameEnd - start == nameLength &&
        memcmp(aQuery.BeginReading() + start, aName, nameLength) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Splits an attached path into the file's path and the URI query: a "file:" path is a file URL,
// anything else a plain path with no query.
bqresult SplitAttachedPath(const bqACString& aPath, bqString& aFilePath, bqCString& aQuery) {
  aQuery.Truncate();
  if (!aPath.StartsWithString(bqCString("file:"))) {
    aFilePath.Truncate();
    return AppendUtf8AsUtf16(aFilePath, aPath.Data(), aPath.Length(), 0) ? BQ_OK
                                                                         : BQ_ERROR_OUT_OF_MEMORY;
  }
  RefPtr<bqIFileURL> url;
  bqresult rv = BQ_NewFileURL(aPath, getter_AddRefs(url));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  RefPtr<bqIFile> file;
  rv = url->GetFile(getter_AddRefs(file));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  rv = file->GetPath(aFilePath);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return url->GetQuery(aQuery);
}

// The URI of an encrypted attached database when the key store says it is one; aPath unchanged
// otherwise.
bqresult EncryptedAttachPath(const bqACString& aPath, bqCString& aResult) {
  // Builds "file:<path>?key=<key>", or "file:<path>?<query>&key=<key>" when the attached path
  // already had a query. The key is then part of aResult, so the caller has to keep that text out
  // of logs.
  bqString filePath;
  bqCString query;
  bqresult rv = SplitAttachedPath(aPath, filePath, query);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqCString utf8Path;
  if (!AppendUtf16AsUtf8(utf8Path, filePath.Data(), filePath.Length(), 0)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  uint8_t decision = kDecisionUnset;
  // The question is asked with the plain file path, without scheme or query, so a path and a file
  // URL for the same file are looked up alike.
  rv = DatabaseKeyStore::shouldEncryptDatabase(utf8Path, &decision);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (decision != kDecisionEncrypt) {
    aResult.AssignString(aPath);
    return BQ_OK;
  }
  bqCString key;
  rv = DatabaseKeyStore::GetEncryptionKey(utf8Path, true, key);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqCString uriPath(utf8Path);
  rv = DatabaseKeyStore::toSqliteUriPath(uriPath);
  if (BQ_FAILED(rv)) {
    // The key is in memory since GetEncryptionKey succeeded, so this early exit wipes it just as
    // the normal one does.
    WipeKeyText(key);
    return rv;
  }
  aResult.AssignLiteral("file:");
  aResult.AppendString(uriPath);
  if (query.IsEmpty()) {
    aResult.AppendChars("?key=");
  } else {
    aResult.AppendChar('?');
    aResult.AppendString(query);
    aResult.AppendChars("&key=");
  }
  aResult.AppendString(key);
  WipeKeyText(key);
  return BQ_OK;
}

}  // namespace

// ---- Construction, reference counting, interfaces -------------------------------------------

Connection::Connection(Service* aService, int aFlags, OperationMode aOperationMode,
                       const bqACString& aTelemetryName, bool aInterruptible,
                       bool aIgnoreLockingMode, bool aOpenNotExclusive)
    : mTelemetryName(aTelemetryName),
      mService(aService),
      mOpenFlags(aFlags),
      mOperationMode(aOperationMode),
      mInterruptible(aInterruptible || aOperationMode == ASYNC_ONLY),
      mIgnoreLockingMode(aIgnoreLockingMode),
      mOpenNotExclusive(aOpenNotExclusive) {
  // A connection belongs to the thread that creates it: the execution thread can be requested only
  // from there, and completion notices go back there. Creating one on a thread without an event
  // target stops the process.
  bqISerialEventTarget* aBasePtr = CallerSerialEventTarget();
  HLV_RELEASE_ASSERT(aBasePtr);
  mOpenerTarget = aBasePtr;
  // The service now holds a reference of its own, which is why Release treats a count of 1 as the
  // end of outside use.
  mService->registerConnection(this);
}

Connection::~Connection() {
  mExtensionNames.clear();
  mService = nullptr;
  mProgressHandler = nullptr;
  mUserFunctions.clear();
  mAsyncThread = nullptr;
  mDatabaseFile = nullptr;
  mFileUrl = nullptr;
  mOpenerTarget = nullptr;
}

uint32_t Connection::AddRef() { return uint32_t(++mRefCnt); }

// Two counts matter. At 1 only the service still holds the connection, and it is closed; at 0 the
// service has let go too, and it is deleted.
uint32_t Connection::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    // A reference taken and dropped during destruction would bring the count to 0 again and delete
    // twice; starting from 1 prevents that.
    mRefCnt = 1;
    delete this;
    return 0;
  }
  if (count == 1) {
    // Only the service's reference is left: close once, then let the service drop it.
    int32_t expected = 0;
    // self below raises the count to 2, and dropping it gives 1 again, which re-enters this
    // branch. The exchange lets only the first pass do the work.
    if (mLastRefHandled.compare_exchange_strong(expected, 1)) {
      RefPtr<Connection> self = this;
      // Closing belongs on the opener's thread. A dispatched task has its own reference, so the
      // connection outlives being unregistered below. When that thread takes no more tasks, the
      // close runs right here.
      if (IsOnTarget(mOpenerTarget)) {
        (void)closeNow();  // a connection nobody holds has nobody to report to
      } else {
        bqresult rv = mOpenerTarget->Dispatch(
            NewRunnableFunction("storage::Connection::Release", [self] { (void)self->closeNow(); }),
            bqIEventTarget::DISPATCH_NORMAL);
        if (BQ_FAILED(rv)) {
          (void)closeNow();
        }
      }
      // Held in a local, because unregistering can drop the last reference and destroy this
      // object, mService included, while the service's method is still running.
      RefPtr<Service> service = mService;
      self = nullptr;
      service->unregisterConnection(this);
    }
  }
  // count is a local, so returning it reads no member of an object that may be gone.
  return uint32_t(count);
}

bqresult Connection::QueryInterface(const bqIID& aIID, void** aResult) {
  // bqISupports gives the same pointer as the connection interfaces, so comparing two such
  // pointers tells whether they are one object.
  if (aIID.Equals(hlvIStorageConnection::kIID) || aIID.Equals(hlvIStorageAsyncConnection::kIID) ||
      aIID.Equals(bqISupports::kIID)) {
    AddRef();
    *aResult = static_cast<hlvIStorageConnection*>(this);
    return BQ_OK;
  }
  if (aIID.Equals(bqIInterfaceRequestor::kIID)) {
    AddRef();
    *aResult = static_cast<bqIInterfaceRequestor*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

bqresult Connection::GetInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIEventTarget::kIID)) {
    // Creates the thread if there is none yet. A connection that is closing, or one asked from
    // another thread than its opener's, has none to give: the result is then null with BQ_OK, and
    // the caller has to test the pointer.
    bqIThread* thread = asyncExecutionTarget();
    if (thread) {
      thread->AddRef();
    }
    *aResult = static_cast<bqIEventTarget*>(thread);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

// ---- Thread rules and state -----------------------------------------------------------------

bool Connection::operationAllowed(ConnectionOperation aOperationType) {
  // Asynchronous work may be started anywhere. Synchronous work is refused in one case, on the
  // main thread of a connection not opened as SYNC_ALLOWED, where it would block that thread.
  if (aOperationType == ConnectionOperation::ASYNCHRONOUS) {
    return true;
  }
  return mOperationMode == SYNC_ALLOWED || !BQ_IsMainThread();
}

bool Connection::readyOnCurrentThread() {
  // beginClosing empties mNativeDb while tasks queued earlier still wait with their own copy of
  // the handle. They may finish, because being on the execution thread is enough to count as
  // ready.
  if (mAsyncThread && IsOnTarget(mAsyncThread)) {
    return true;
  }
  return connectionReady();
}

bool Connection::closingInProgress() {
  std::lock_guard<detail::MutexImpl> lock(mThreadStateMutex);
  // True from the moment beginClosing has claimed the handle until closeNativeDatabase marks it
  // closed.
  return mAsyncShutdownStarted && !mNativeClosed;
}

bool Connection::executionThreadAvailable() {
  std::lock_guard<detail::MutexImpl> lock(mThreadStateMutex);
  // A thread that exists but is about to be shut down takes no new work, so both facts are read
  // under one lock.
  return mAsyncThread && !mAsyncShutdownStarted;
}

bool Connection::isNativeClosed() { return mNativeClosed; }

void Connection::recordOpenOutcome(bqresult aResult) {
  // Only failures are counted.
  if (BQ_SUCCEEDED(aResult)) {
    return;
  }
  const char* label = "failure";
  if (aResult == BQ_ERROR_FILE_CORRUPTED) {
    label = "corrupt";
  } else if (aResult == BQ_ERROR_FILE_IS_LOCKED || aResult == BQ_ERROR_FILE_READ_ONLY ||
             aResult == BQ_ERROR_FILE_ACCESS_DENIED) {
    label = "access";
  } else if (aResult == BQ_ERROR_FILE_NO_DEVICE_SPACE) {
    label = "diskspace";
  } else if (aResult == BQ_ERROR_STORAGE_IOERR) {
    label = "diskio";
  }
  telemetry::AddOutcome(kOpenOutcomeMetric,
                        mTelemetryName.IsEmpty() ? bqCString("unknown") : mTelemetryName, label);
}

void Connection::recordQueryOutcome(int aSqliteCode) {
  const char* label = nullptr;
  // The low byte is the primary code, so extended codes share its label: 266 (SQLITE_IOERR_READ) &
  // 0xFF is 10, SQLITE_IOERR.
  switch (aSqliteCode & 0xFF) {
    // Success, a row, or a statement that was stopped says nothing about the state of the
    // database, so none of them is recorded.
    case SQLITE_OK:
    case SQLITE_ABORT:
    case SQLITE_INTERRUPT:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return;
    case SQLITE_PERM:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
      label = "access";
      break;
    case SQLITE_BUSY:
      label = "busy";
      break;
    case SQLITE_IOERR:
    case SQLITE_NOLFS:
      label = "diskio";
      break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      label = "corrupt";
      break;
    case SQLITE_FULL:
    case SQLITE_TOOBIG:
      label = "diskspace";
      break;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      label = "misuse";
      break;
    default:
      label = "failure";
      break;
  }
  telemetry::AddOutcome(kQueryOutcomeMetric,
                        mTelemetryName.IsEmpty() ? bqCString("unknown") : mTelemetryName, label);
}

int32_t Connection::databaseStatus(int32_t aStatusOption, int32_t* aHighWater) {
  // The last argument of 0 in the call below reads the high-water mark without resetting it, so
  // asking has no side effect.
  int current = 0;
  int highWater = 0;
  (void)sqlite3_db_status(mNativeDb, aStatusOption, &current, &highWater, 0);  // known option
  if (aHighWater) {
    *aHighWater = highWater;
  }
  return current;
}

// mNativeDb is null before a successful open and again once beginClosing has run, so one test
// covers both.
#define CHECK_NI()                     \
  do {                                 \
    if (!mNativeDb) {                  \
      return BQ_ERROR_NOT_INITIALIZED; \
    }                                  \
  } while (0)

// Like the other CHECK macros this returns from the method that uses it, so it has to stand before
// anything that would need undoing.
#define CHECK_SYNC()                                                          \
  do {                                                                        \
    bqresult check = checkOperationAllowed(ConnectionOperation::SYNCHRONOUS); \
    if (BQ_FAILED(check)) {                                                   \
      return check;                                                           \
    }                                                                         \
  } while (0)

#define CHECK_MAIN()                   \
  do {                                 \
    if (!BQ_IsMainThread()) {          \
      return BQ_ERROR_NOT_SAME_THREAD; \
    }                                  \
  } while (0)

// ---- Opening --------------------------------------------------------------------------------

bool Connection::exclusiveWanted() const {
  // A connection opened as not exclusive stays shared even when the preference asks for exclusive
  // locks.
  return StaticPrefMirrors::storage_sqlite_exclusiveLock_enabled() && !mOpenNotExclusive;
}

bqresult Connection::openWithVfs(const char* aFilename, const char* aVfs) {
  // SQLite usually hands back a handle even when opening fails, and that one has to be closed too.
  // mNativeDb returns to null so that later calls see no open database.
  int rc = sqlite3_open_v2(aFilename, &mNativeDb, mOpenFlags, aVfs);
  if (rc != SQLITE_OK) {
    (void)sqlite3_close(mNativeDb);  // a half-open handle holds no statements
    mNativeDb = nullptr;
    return convertResultCode(rc);
  }
  return BQ_OK;
}

// Undoes an open that cannot be used. mNativeClosed is set first, under the lock Interrupt takes,
// so no interrupt reaches the handle while it is being closed.
void Connection::closeAfterFailedOpen() {
  {
    std::lock_guard<detail::MutexImpl> lock(mThreadStateMutex);
    mNativeClosed = true;
  }
  (void)sqlite3_close(mNativeDb);  // nothing was prepared on the handle yet
  mNativeDb = nullptr;
  mDbMutex.destroy();
}

// Opens a memory database. Without a name it is private to this connection; with one it is in the
// shared cache, where another connection using the same name reaches the same data. The name "a b"
// gives "file:a%20b?mode=memory&cache=shared".
bqresult Connection::initialize(const bqACString& aStorageKey, const bqACString& aName) {
  mStorageKey.AssignString(aStorageKey);
  mMemoryName.AssignString(aName);
  bqCString path;
  if (aName.IsEmpty()) {
    path.AssignLiteral(":memory:");
  } else {
    path.AssignLiteral("file:");
    path.AppendString(EscapeForUriPath(aName));
    path.AppendChars("?mode=memory&cache=shared");
  }
  bqresult rv = openWithVfs(path.get(), baseVfsName(true));
  if (BQ_SUCCEEDED(rv)) {
    rv = configureOpenedDatabase();
  }
  recordOpenOutcome(rv);
  return rv;
}

bqresult Connection::initialize(bqIFile* aDatabaseFile) {
  mDatabaseFile = aDatabaseFile;
  bqString path;
  bqresult rv = aDatabaseFile->GetPath(path);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqCString utf8Path;
  if (!AppendUtf16AsUtf8(utf8Path, path.Data(), path.Length(), 0)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }

  // The key store is asked before the open, since key and VFS must be right from the first read.
  // Encryption is left out in one case, a read-only open of a missing file: nothing would be
  // created there, and the plain open below reports the failure.
  if (EncryptionEnabled()) {
    uint8_t decision = kDecisionUnset;
    rv = DatabaseKeyStore::shouldEncryptDatabase(utf8Path, &decision);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    bool exists = false;
    // If the file system cannot tell, the file counts as missing.
    if (BQ_FAILED(aDatabaseFile->Exists(&exists))) {
      exists = false;
    }
    const bool readOnly = mOpenFlags & SQLITE_OPEN_READONLY;
    if (decision == kDecisionEncrypt && (!readOnly || exists)) {
      if (!EnsureSecurityServicesInitialized()) {
        return BQ_ERROR_FAILURE;
      }
      bqCString key;
      rv = DatabaseKeyStore::GetEncryptionKey(utf8Path, exists, key);
      if (BQ_FAILED(rv)) {
        return rv;
      }
      mEncrypted = true;
      mPageSize = kEncryptedPageSize;
      bqCString uri(utf8Path);
      rv = DatabaseKeyStore::toSqliteUriPath(uri);
      if (BQ_FAILED(rv)) {
        WipeKeyText(key);
        return rv;
      }
      // Two texts hold the key from here on: key itself, wiped once it is in the URI, and the URI,
      // wiped once SQLite has tried to open it.
      uri.InsertChars("file:", 0);
      uri.AppendChars("?key=");
      uri.AppendString(key);
      WipeKeyText(key);
      // The flag makes SQLite parse the text as a URI; without it the whole text, key included,
      // could be taken as a plain file name.
      mOpenFlags |= SQLITE_OPEN_URI;
      rv = openWithVfs(uri.get(), encryptingVfsName());
      WipeKeyText(uri);
      if (BQ_SUCCEEDED(rv)) {
        rv = configureOpenedDatabase();
      }
      recordOpenOutcome(rv);
      return rv;
    }
  }

  // Remembers whether the exclusive VFS is in use, because the retries below are only for an
  // exclusive open that was refused.
  bool exclusive = exclusiveWanted();
  if (mIgnoreLockingMode) {
    exclusive = false;
    rv = openWithVfs(utf8Path.get(), readOnlyNoLockVfsName());
  } else {
    int rc = sqlite3_open_v2(utf8Path.get(), &mNativeDb, mOpenFlags, baseVfsName(exclusive));
    // The file is in use elsewhere, so it is tried once more with the shared VFS. Clearing
    // exclusive also rules out the second retry after configuration.
    if (exclusive && (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)) {
      (void)sqlite3_close(mNativeDb);  // half-open
      mNativeDb = nullptr;
      exclusive = false;
      rc = sqlite3_open_v2(utf8Path.get(), &mNativeDb, mOpenFlags, baseVfsName(false));
    }
    if (rc != SQLITE_OK) {
      (void)sqlite3_close(mNativeDb);  // half-open
      mNativeDb = nullptr;
      rv = convertResultCode(rc);
    } else {
      rv = BQ_OK;
    }
  }
  if (BQ_SUCCEEDED(rv)) {
    rv = configureOpenedDatabase();
    // Another process's read transaction makes the exclusive lock fail only once the first
    // PRAGMA touches the file: fall back to the shared layer then.
    if (exclusive && (rv == BQ_ERROR_STORAGE_BUSY || rv == BQ_ERROR_FILE_IS_LOCKED)) {
      // configureOpenedDatabase closed the handle when it failed, so a new one is opened. If that
      // open fails too, the first error is reported, as the cause of the retry.
      const bqresult first = rv;
      int rc = sqlite3_open_v2(utf8Path.get(), &mNativeDb, mOpenFlags, baseVfsName(false));
      if (rc == SQLITE_OK) {
        rv = configureOpenedDatabase();
      } else {
        (void)sqlite3_close(mNativeDb);  // half-open
        mNativeDb = nullptr;
        rv = first;
      }
    }
  }
  // One outcome is recorded for the whole attempt, retries included.
  recordOpenOutcome(rv);
  return rv;
}

bqresult Connection::initialize(bqIFileURL* aFileURL) {
  RefPtr<bqIFile> file;
  bqresult rv = aFileURL->GetFile(getter_AddRefs(file));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Kept so that a clone can be opened from the same URL, with its query.
  mFileUrl = aFileURL;
  mDatabaseFile = file;
  bqCString spec;
  bqCString query;
  rv = aFileURL->GetSpec(spec);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  rv = aFileURL->GetQuery(query);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // A URL that already carries a key is used as it is, without asking the key store.
  bool hasKey = QueryHasParameter(query, "key");
  const bool hasLock = QueryHasParameter(query, "directoryLockId");

  if (EncryptionEnabled() && !hasKey) {
    bqString path;
    rv = file->GetPath(path);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    bqCString utf8Path;
    if (!AppendUtf16AsUtf8(utf8Path, path.Data(), path.Length(), 0)) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    uint8_t decision = kDecisionUnset;
    rv = DatabaseKeyStore::shouldEncryptDatabase(utf8Path, &decision);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    bool exists = false;
    rv = file->Exists(&exists);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    const bool readOnly = mOpenFlags & SQLITE_OPEN_READONLY;
    if (decision == kDecisionEncrypt && (!readOnly || exists)) {
      if (!EnsureSecurityServicesInitialized()) {
        return BQ_ERROR_FAILURE;
      }
      bqCString key;
      rv = DatabaseKeyStore::GetEncryptionKey(utf8Path, exists, key);
      if (BQ_FAILED(rv)) {
        return rv;
      }
      // The separator depends on the URL's own query: "?cache=private" becomes
      // "?cache=private&key=...", while a URL without a query gets "?key=...".
      spec.AppendChars(query.IsEmpty() ? "?key=" : "&key=");
      spec.AppendString(key);
      WipeKeyText(key);
      hasKey = true;
    }
  }

  mEncrypted = hasKey;
  mPageSize = hasKey ? kEncryptedPageSize : 32768;
  // A key wins over a directory lock: a URL with both goes to the encrypting VFS. A lock alone
  // picks the quota VFS, and neither of them the base VFS.
  const char* vfs = hasKey    ? encryptingVfsName()
                    : hasLock ? quotaVfsName()
                              : baseVfsName(exclusiveWanted());
  rv = openWithVfs(spec.get(), vfs);
  // Wiped whatever the open returned, since spec may contain the key.
  WipeKeyText(spec);
  if (BQ_SUCCEEDED(rv)) {
    rv = configureOpenedDatabase();
  }
  recordOpenOutcome(rv);
  return rv;
}

bqresult Connection::initializeOnExecutionThread(bqIFile* aStorageFile) {
  bqresult rv;
  if (aStorageFile) {
    rv = initialize(aStorageFile);
  } else {
    bqCString voidName;
    voidName.SetVoid(true);
    rv = initialize(bqCString("memory"), voidName);
  }
  if (BQ_FAILED(rv)) {
    // Setting the flag first keeps asyncExecutionTarget from giving out a thread that is about to
    // end. The execution thread cannot wait for its own end, so the main thread is asked to shut
    // it down.
    std::lock_guard<detail::MutexImpl> lock(mThreadStateMutex);
    mAsyncShutdownStarted = true;
    RefPtr<Connection> self = this;
    // Late in shutdown the main thread may refuse; its own end then takes the thread down.
    (void)DispatchToMainThread(NewRunnableFunction("Connection::shutdownAsyncThread",
                                                   [self] { self->shutdownAsyncThread(); }));
  }
  return rv;
}

bqresult Connection::configureOpenedDatabase() {
  // Runs after each successful open and needs mNativeDb set. The closed flag and the mutex wrapper
  // come first, since a failing step ends in closeAfterFailedOpen, which undoes both. The handle
  // is then already closed, and callers need only pass the error on.
  mNativeClosed = false;
  mDbMutex.initWithMutex(sqlite3_db_mutex(mNativeDb));

  if (HLV_LOG_TEST(sStorageLog, LogLevel::Debug)) {
    (void)sqlite3_trace_v2(mNativeDb, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, TraceCallback,
                           this);  // tracing is a diagnostic only
    HLV_LOG(sStorageLog, LogLevel::Debug, "Opening connection to '%s' (%p)", mTelemetryName.get(),
            static_cast<void*>(this));
  }

  // SQLite applies a page size only while the database is still empty, so this comes before
  // anything that could write to it. An existing file keeps its size.
  bqCString pageSize(STORAGE_SOURCE_COMMENT "PRAGMA page_size = ");
  pageSize.AppendInt32(mPageSize);
  int rc = executeSql(mNativeDb, pageSize.get());
  if (rc == SQLITE_OK) {
    // A negative cache size counts KiB and not pages, so this is 2 MiB whatever the page size.
    rc = executeSql(mNativeDb, STORAGE_SOURCE_COMMENT "PRAGMA cache_size = -2048");
  }
  if (rc == SQLITE_OK && mEncrypted) {
    // Temporary tables, sorter spills, statement journals and VACUUM's copy would be written
    // through no layer that encrypts them.
    rc = executeSql(mNativeDb, STORAGE_SOURCE_COMMENT "PRAGMA temp_store = MEMORY");
  }
  // Functions and collations belong to the handle, so each connection registers them anew.
  if (rc == SQLITE_OK) {
    rc = registerSqlFunctions(mNativeDb);
  }
  if (rc == SQLITE_OK) {
    rc = GetStorageHooks().registerLocaleCollations(mNativeDb);
  }
  if (rc != SQLITE_OK) {
    const bqresult rv = convertResultCode(rc);
    closeAfterFailedOpen();
    return rv;
  }
  (void)ExecuteSimpleSQL(bqCString("PRAGMA synchronous = NORMAL;"));  // a default, not a need
  return BQ_OK;
}

// ---- SQL execution --------------------------------------------------------------------------

int Connection::executeSql(sqlite3* aNativeConnection, const char* aSqlString) {
  // Works on the handle it is given and not on mNativeDb, so a task can still use its copy while
  // the connection is closing. A connection that is not ready gives SQLITE_MISUSE without a call
  // into SQLite.
  if (!readyOnCurrentThread()) {
    return SQLITE_MISUSE;
  }
  const TimeStamp start = TimeStamp::Now();
  int rc = sqlite3_exec(aNativeConnection, aSqlString, nullptr, nullptr, nullptr);
  recordQueryOutcome(rc);
  ReportIfSlow(start, aSqlString, mTelemetryName);
  return rc;
}

int Connection::compileStatement(sqlite3* aNativeConnection, const bqACString& aSQL,
                                 sqlite3_stmt** aStatement) {
  // Compiles one statement and returns a primary result code. Extended codes are on during the
  // call because a shared-cache lock, which waiting can cure, would otherwise look like any other
  // SQLITE_LOCKED.
  if (!readyOnCurrentThread()) {
    return SQLITE_MISUSE;
  }
  (void)sqlite3_extended_result_codes(aNativeConnection, 1);  // always SQLITE_OK on a handle
  // aSQL need not end in a null character; the copy does, as the length of -1 below requires.
  const bqCString sql(aSQL);
  int rc = sqlite3_prepare_v2(aNativeConnection, sql.get(), -1, aStatement, nullptr);
  if (rc == SQLITE_LOCKED_SHAREDCACHE) {
    if (BQ_IsMainThread()) {
      rc = SQLITE_LOCKED;  // the main thread never waits
    } else {
      // Each pass waits and then compiles again, until the lock is gone or another error appears.
      // A refused wait ends the loop with its own code.
      do {
        const int waited = WaitForUnlock(aNativeConnection);
        if (waited != SQLITE_OK) {
          rc = waited;
          break;
        }
        rc = sqlite3_prepare_v2(aNativeConnection, sql.get(), -1, aStatement, nullptr);
      } while (rc == SQLITE_LOCKED_SHAREDCACHE);
    }
  }
  if (rc != SQLITE_OK) {
    HLV_LOG(sStorageLog, LogLevel::Error,
            "The SQL statement '%s' could not be compiled due to an error: %s",
            RedactKeys(sql.get()).get(), RedactKeys(sqlite3_errmsg(aNativeConnection)).get());
  }
  (void)sqlite3_extended_result_codes(aNativeConnection, 0);
  // Keeps the primary code: 262 (SQLITE_LOCKED_SHAREDCACHE) becomes 6, SQLITE_LOCKED.
  rc &= 0xFF;
  if (rc == SQLITE_OK && !*aStatement) {
    return SQLITE_MISUSE;  // the text held only a comment or white space
  }
  return rc;
}

int Connection::stepStatement(sqlite3* aNativeConnection, sqlite3_stmt* aStatement) {
  // Taken before any wait, so time spent blocked by another connection counts towards a slow
  // statement.
  const TimeStamp start = TimeStamp::Now();
  if (!readyOnCurrentThread()) {
    return SQLITE_MISUSE;
  }
  (void)sqlite3_extended_result_codes(aNativeConnection, 1);
  int rc = sqlite3_step(aStatement);
  if (rc == SQLITE_LOCKED_SHAREDCACHE) {
    if (BQ_IsMainThread()) {
      rc = SQLITE_LOCKED;
    } else {
      do {
        const int waited = WaitForUnlock(aNativeConnection);
        if (waited != SQLITE_OK) {
          rc = waited;
          break;
        }
        (void)sqlite3_reset(aStatement);  // clears the lock error before the retry
        rc = sqlite3_step(aStatement);
      } while (rc == SQLITE_LOCKED_SHAREDCACHE);
    }
  }
  ReportIfSlow(start, sqlite3_sql(aStatement), mTelemetryName);
  (void)sqlite3_extended_result_codes(aNativeConnection, 0);
  return rc & 0xFF;
}

// The text may hold several statements separated by semicolons, as sqlite3_exec allows, and any
// rows they give are dropped.
bqresult Connection::ExecuteSimpleSQL(const bqACString& aSQL) {
  CHECK_NI();
  CHECK_SYNC();
  const bqCString sql(aSQL);
  return convertResultCode(executeSql(mNativeDb, sql.get()));
}

bqresult Connection::schemaObjectExists(const char* aKind, const bqACString& aName, bool* aExists) {
  if (!mNativeDb) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  CHECK_SYNC();
  // The name is bound and the schema prefix quoted, so a name never becomes SQL.
  bqCString objectName(aName);
  bqCString query;
  char* prefixed = nullptr;
  // The first dot splits schema from object: "aux.items" asks for "items" in aux, while a bare
  // "items" is looked up in the main database. Temporary objects are found either way through
  // sqlite_temp_master.
  int32_t dot = -1;
  for (uint32_t i = 0; i < aName.Length(); ++i) {
    if (aName[i] == '.') {
      dot = int32_t(i);
      break;
    }
  }
  if (dot >= 0) {
    bqCString schema;
    schema.AssignChars(aName.BeginReading(), uint32_t(dot));
    // For "aux.items", 9 characters with the dot at 3, the object starts at 4 and has 9 - 3 - 1 =
    // 5 characters.
    objectName.AssignChars(aName.BeginReading() + dot + 1, aName.Length() - uint32_t(dot) - 1);
    // %w doubles a quote inside the schema name, which keeps it within its quoted identifier.
    // aKind is pasted in as text and is one of the literals "table" and "index".
    prefixed = sqlite3_mprintf(
        "SELECT name FROM (SELECT * FROM \"%w\".sqlite_master UNION ALL SELECT * FROM "
        "sqlite_temp_master) WHERE type = '%s' AND name = ?1",
        schema.get(), aKind);
  } else {
    prefixed = sqlite3_mprintf(
        "SELECT name FROM (SELECT * FROM sqlite_master UNION ALL SELECT * FROM "
        "sqlite_temp_master) WHERE type = '%s' AND name = ?1",
        aKind);
  }
  if (!prefixed) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  query.AssignChars(prefixed);
  sqlite3_free(prefixed);

  sqlite3_stmt* statement = nullptr;
  int rc = compileStatement(mNativeDb, query, &statement);
  if (rc != SQLITE_OK) {
    recordQueryOutcome(rc);
    return convertResultCode(rc);
  }
  rc =
      sqlite3_bind_text(statement, 1, objectName.get(), int(objectName.Length()), SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) {
    rc = stepStatement(mNativeDb, statement);
  }
  (void)sqlite3_finalize(statement);  // the step's code is the one that matters
  recordQueryOutcome(rc);
  // aExists is written only for a definite answer: no row means the object is absent, a row that
  // it is there. Other codes are errors and leave it alone.
  if (rc == SQLITE_DONE) {
    *aExists = false;
    return BQ_OK;
  }
  if (rc == SQLITE_ROW) {
    *aExists = true;
    return BQ_OK;
  }
  return convertResultCode(rc);
}

bqresult Connection::TableExists(const bqACString& aName, bool* aExists) {
  return schemaObjectExists("table", aName, aExists);
}

bqresult Connection::IndexExists(const bqACString& aName, bool* aExists) {
  return schemaObjectExists("index", aName, aExists);
}

bqresult Connection::CreateStatement(const bqACString& aSQL, hlvIStorageStatement** aStatement) {
  if (!aStatement) {
    return BQ_ERROR_INVALID_ARG;
  }
  CHECK_NI();
  CHECK_SYNC();
  RefPtr<Statement> statement = new Statement();
  // The text is handed to the new statement together with the handle; when this fails the
  // statement is dropped and aStatement stays as it was.
  bqresult rv = statement->initialize(this, mNativeDb, aSQL);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aStatement = static_cast<hlvIStorageStatement*>(statement.forget());
  return BQ_OK;
}

bqresult Connection::CreateAsyncStatement(const bqACString& aSQL,
                                          hlvIStorageAsyncStatement** aStatement) {
  if (!aStatement) {
    return BQ_ERROR_INVALID_ARG;
  }
  // There is no synchronous check here, so a connection that is ASYNC_ONLY can make these on the
  // main thread.
  CHECK_NI();
  RefPtr<AsyncStatement> statement = new AsyncStatement();
  bqresult rv = statement->initialize(this, mNativeDb, aSQL);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aStatement = static_cast<hlvIStorageAsyncStatement*>(statement.forget());
  return BQ_OK;
}

bqresult Connection::ExecuteSimpleSQLAsync(const bqACString& aSQL,
                                           hlvIStorageStatementCallback* aCallback,
                                           hlvIStoragePendingStatement** aPending) {
  CHECK_MAIN();
  CHECK_NI();
  RefPtr<hlvIStorageAsyncStatement> statement;
  bqresult rv = CreateAsyncStatement(aSQL, getter_AddRefs(statement));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // A local receives the pending object first, so aPending may be null while ExecuteAsync still
  // has a place to write.
  RefPtr<hlvIStoragePendingStatement> pending;
  rv = statement->ExecuteAsync(aCallback, getter_AddRefs(pending));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (aPending) {
    *aPending = pending.forget();
  }
  return BQ_OK;
}

bqresult Connection::ExecuteAsync(const bqTArray<RefPtr<hlvIStorageBaseStatement>>& aStatements,
                                  hlvIStorageStatementCallback* aCallback,
                                  hlvIStoragePendingStatement** aPending) {
  // The whole list is turned into queued entries before anything is dispatched, so one bad entry
  // fails the call with nothing run. Null entries and foreign implementations are refused.
  std::vector<QueuedStatement> statements;
  for (const RefPtr<hlvIStorageBaseStatement>& statement : aStatements) {
    RefPtr<BaseStatementInternal> internal;
    if (!statement || BQ_FAILED(CallQueryInterface(statement.get(), getter_AddRefs(internal))) ||
        !internal) {
      return BQ_ERROR_UNEXPECTED;
    }
    QueuedStatement entry;
    bqresult rv = internal->takeQueuedStatement(&entry);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    statements.push_back(std::move(entry));
  }
  return AsyncExecuteStatements::execute(std::move(statements), this, mNativeDb, aCallback,
                                         aPending);
}

bqresult Connection::GetLastInsertRowID(int64_t* aRowID) {
  CHECK_NI();
  CHECK_SYNC();
  *aRowID = sqlite3_last_insert_rowid(mNativeDb);
  return BQ_OK;
}

// The number belongs to the handle and not to the caller: it is that of the latest insert, update
// or delete on this connection, whoever ran it.
bqresult Connection::GetAffectedRows(int32_t* aRows) {
  CHECK_NI();
  CHECK_SYNC();
  *aRows = sqlite3_changes(mNativeDb);
  return BQ_OK;
}

bqresult Connection::GetLastError(int32_t* aError) {
  CHECK_NI();
  CHECK_SYNC();
  *aError = sqlite3_errcode(mNativeDb);
  return BQ_OK;
}

bqresult Connection::GetLastErrorString(bqACString& aError) {
  CHECK_NI();
  CHECK_SYNC();
  aError.AssignChars(sqlite3_errmsg(mNativeDb));
  // SQLite's message can quote SQL text, which may contain a key.
  RedactKeysInPlace(aError);
  return BQ_OK;
}

bqresult Connection::GetVariableLimit(int32_t* aLimit) {
  CHECK_NI();
  // A new value of -1 asks for the limit without changing it.
  const int limit = sqlite3_limit(mNativeDb, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  if (limit < 0) {
    return BQ_ERROR_UNEXPECTED;
  }
  *aLimit = limit;
  return BQ_OK;
}

bqresult Connection::SetVariableLimit(int32_t aLimit) {
  CHECK_NI();
  // SQLite returns the previous limit, which is negative only for a limit it does not know. A
  // request above its built-in maximum is lowered to that maximum, so the value has to be read
  // back to know what applies.
  if (sqlite3_limit(mNativeDb, SQLITE_LIMIT_VARIABLE_NUMBER, aLimit) < 0) {
    return BQ_ERROR_UNEXPECTED;
  }
  return BQ_OK;
}

// ---- Small accessors ------------------------------------------------------------------------

bqresult Connection::GetDefaultTransactionType(int32_t* aType) {
  *aType = mDefaultTransactionType.load();
  return BQ_OK;
}

bqresult Connection::SetDefaultTransactionType(int32_t aType) {
  // The test relies on the transaction types being consecutive numbers from deferred to exclusive.
  if (aType < TRANSACTION_DEFERRED || aType > TRANSACTION_EXCLUSIVE) {
    return BQ_ERROR_INVALID_ARG;
  }
  mDefaultTransactionType.store(aType);
  return BQ_OK;
}

bqresult Connection::GetDefaultPageSize(int32_t* aSize) {
  *aSize = mPageSize;
  return BQ_OK;
}

bqresult Connection::GetConnectionReady(bool* aReady) {
  *aReady = connectionReady();
  return BQ_OK;
}

bqresult Connection::GetDatabaseFile(bqIFile** aFile) {
  CHECK_NI();
  // The local adds the reference that is then handed to the caller. A memory database has no file
  // and gives null.
  RefPtr<bqIFile> file = mDatabaseFile;
  *aFile = file.forget();
  return BQ_OK;
}

// ---- Transactions, schema and callbacks -----------------------------------------------------

bqresult Connection::GetTransactionInProgress(bool* aResult) {
  CHECK_NI();
  // SQLite leaves autocommit mode while a transaction is open, so autocommit being off means one
  // is in progress.
  SQLiteMutexAutoLock lock(mDbMutex);
  *aResult = mNativeDb && !sqlite3_get_autocommit(mNativeDb);
  return BQ_OK;
}

bqresult Connection::beginTransactionWithLock(sqlite3* aNativeConnection,
                                              int32_t aTransactionType) {
  // SQLite cannot nest BEGIN, so an open transaction is refused before any SQL runs. The public
  // method holds mDbMutex, so that no other thread can begin one between this test and the
  // statement.
  if (aNativeConnection && !sqlite3_get_autocommit(aNativeConnection)) {
    return BQ_ERROR_FAILURE;
  }
  switch (aTransactionType) {
    case TRANSACTION_DEFERRED:
      return convertResultCode(executeSql(aNativeConnection, "BEGIN DEFERRED"));
    case TRANSACTION_IMMEDIATE:
      return convertResultCode(executeSql(aNativeConnection, "BEGIN IMMEDIATE"));
    case TRANSACTION_EXCLUSIVE:
      return convertResultCode(executeSql(aNativeConnection, "BEGIN EXCLUSIVE"));
    default:
      return BQ_ERROR_INVALID_ARG;
  }
}

bqresult Connection::commitTransactionWithLock(sqlite3* aNativeConnection) {
  // In autocommit mode there is nothing to commit. SQLite is also back in that mode after rolling
  // a transaction back by itself, as it may on a full disk.
  if (!aNativeConnection || sqlite3_get_autocommit(aNativeConnection)) {
    return BQ_ERROR_UNEXPECTED;
  }
  return convertResultCode(executeSql(aNativeConnection, "COMMIT TRANSACTION"));
}

bqresult Connection::rollbackTransactionWithLock(sqlite3* aNativeConnection) {
  if (!aNativeConnection || sqlite3_get_autocommit(aNativeConnection)) {
    return BQ_ERROR_UNEXPECTED;
  }
  return convertResultCode(executeSql(aNativeConnection, "ROLLBACK TRANSACTION"));
}

bqresult Connection::BeginTransaction() {
  CHECK_NI();
  CHECK_SYNC();
  SQLiteMutexAutoLock lock(mDbMutex);
  // The default type is read once, so a change made by another thread applies to the next
  // transaction.
  return beginTransactionWithLock(mNativeDb, mDefaultTransactionType.load());
}

bqresult Connection::CommitTransaction() {
  CHECK_NI();
  CHECK_SYNC();
  SQLiteMutexAutoLock lock(mDbMutex);
  return commitTransactionWithLock(mNativeDb);
}

bqresult Connection::RollbackTransaction() {
  CHECK_NI();
  CHECK_SYNC();
  SQLiteMutexAutoLock lock(mDbMutex);
  return rollbackTransactionWithLock(mNativeDb);
}

bqresult Connection::GetSchemaVersion(int32_t* aVersion) {
  CHECK_NI();
  CHECK_SYNC();
  RefPtr<hlvIStorageStatement> statement;
  if (BQ_FAILED(CreateStatement(bqCString("PRAGMA user_version"), getter_AddRefs(statement)))) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  *aVersion = 0;
  // A step that fails or gives no row leaves the version at 0, which is also what SQLite reports
  // for a new database.
  bool hasResult = false;
  if (BQ_SUCCEEDED(statement->ExecuteStep(&hasResult)) && hasResult) {
    (void)statement->GetInt32(0, aVersion);  // a row of PRAGMA user_version has column 0
  }
  return BQ_OK;
}

bqresult Connection::SetSchemaVersion(int32_t aVersion) {
  CHECK_NI();
  CHECK_SYNC();
  bqCString sql("PRAGMA user_version = ");
  sql.AppendInt32(aVersion);
  return ExecuteSimpleSQL(sql);
}

bqresult Connection::CreateTable(const char* aName, const char* aSchema) {
  CHECK_NI();
  CHECK_SYNC();
  // Both texts go in as SQL: "t" and "id INTEGER" give "CREATE TABLE t (id INTEGER)".
  char* sql = sqlite3_mprintf("CREATE TABLE %s (%s)", aName, aSchema);
  if (!sql) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  bqresult rv = convertResultCode(executeSql(mNativeDb, sql));
  sqlite3_free(sql);
  return rv;
}

bqresult Connection::SetGrowthIncrement(int32_t aChunkBytes, const bqACString& aDatabaseName) {
  CHECK_NI();
  CHECK_SYNC();
  if (!mDatabaseFile) {
    return BQ_ERROR_NOT_AVAILABLE;  // an in-memory database has no disk to ask
  }
  int64_t available = 0;
  bqresult rv = mDatabaseFile->GetDiskSpaceAvailable(&available);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Growing in chunks takes more disk than the data needs at once, so it is refused when less than
  // the minimum is free.
  if (available < kMinimumFreeSpaceForGrowth) {
    return BQ_ERROR_FILE_TOO_BIG;
  }
  const bqCString name(aDatabaseName);
  int chunk = aChunkBytes;
  // An empty name means the main database, for which SQLite takes null. The chunk is remembered
  // only if the file layer accepted it; a refusal is not reported, and the result is still BQ_OK.
  if (sqlite3_file_control(mNativeDb, name.IsEmpty() ? nullptr : name.get(),
                           SQLITE_FCNTL_CHUNK_SIZE, &chunk) == SQLITE_OK) {
    mGrowthChunk.store(aChunkBytes);
  }
  return BQ_OK;
}

bqresult Connection::EnableVirtualTableModule(const bqACString& aName) {
  CHECK_NI();
  CHECK_SYNC();
  if (!aName.EqualsString(bqCString("filesystem"))) {
    return BQ_ERROR_FAILURE;
  }
  return convertResultCode(registerFileSystemModule(mNativeDb, "filesystem"));
}

bqresult Connection::GetFileQuotaObjects(QuotaObject** aDatabaseQuota,
                                         QuotaObject** aJournalQuota) {
  CHECK_NI();
  CHECK_SYNC();
  sqlite3_file* file = nullptr;
  int rc = sqlite3_file_control(mNativeDb, nullptr, SQLITE_FCNTL_FILE_POINTER, &file);
  if (rc != SQLITE_OK) {
    return convertResultCode(rc);
  }
  sqlite3_vfs* vfs = nullptr;
  rc = sqlite3_file_control(mNativeDb, nullptr, SQLITE_FCNTL_VFS_POINTER, &vfs);
  if (rc != SQLITE_OK) {
    return convertResultCode(rc);
  }
  if (!vfs) {
    return BQ_ERROR_FAILURE;
  }
  // The quota accessors are specific to the VFS that opened the file, so its name picks the right
  // one. A file from any other VFS is refused before an accessor sees it.
  const bool encrypted = !strcmp(vfs->zName, encryptingVfsName());
  if (!encrypted && strcmp(vfs->zName, quotaVfsName()) != 0) {
    return BQ_ERROR_FAILURE;
  }
  auto quotaOf = [encrypted](sqlite3_file* aFile) {
    return encrypted ? encryptedFileQuotaObject(aFile) : quotaFileQuotaObject(aFile);
  };
  // Both objects stay in locals until both are there, so a failure leaves the output pointers as
  // they were.
  RefPtr<QuotaObject> databaseQuota = quotaOf(file);
  if (!databaseQuota) {
    return BQ_ERROR_FAILURE;
  }
  sqlite3_file* journal = nullptr;
  rc = sqlite3_file_control(mNativeDb, nullptr, SQLITE_FCNTL_JOURNAL_POINTER, &journal);
  if (rc != SQLITE_OK) {
    return convertResultCode(rc);
  }
  RefPtr<QuotaObject> journalQuota = quotaOf(journal);
  if (!journalQuota) {
    return BQ_ERROR_FAILURE;
  }
  *aDatabaseQuota = databaseQuota.forget();
  *aJournalQuota = journalQuota.forget();
  return BQ_OK;
}

bqresult Connection::CreateFunction(const bqACString& aName, int32_t aArgumentCount,
                                    hlvIStorageFunction* aFunction) {
  CHECK_NI();
  SQLiteMutexAutoLock lock(mDbMutex);
  const std::string name(aName.Data(), aName.Length());
  // A name can be registered only once, whatever its argument count, because mUserFunctions is
  // keyed by the name alone.
  if (mUserFunctions.count(name)) {
    return BQ_ERROR_FAILURE;
  }
  // SQLite keeps aFunction as a bare pointer. The map entry made below holds the reference that
  // keeps it valid.
  int rc = sqlite3_create_function(mNativeDb, name.c_str(), aArgumentCount, SQLITE_ANY, aFunction,
                                   UserFunctionTrampoline, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    return convertResultCode(rc);
  }
  mUserFunctions[name] = UserFunctionEntry{RefPtr<hlvIStorageFunction>(aFunction), aArgumentCount};
  return BQ_OK;
}

bqresult Connection::RemoveFunction(const bqACString& aName) {
  CHECK_NI();
  SQLiteMutexAutoLock lock(mDbMutex);
  const std::string name(aName.Data(), aName.Length());
  auto found = mUserFunctions.find(name);
  if (found == mUserFunctions.end()) {
    return BQ_ERROR_FAILURE;
  }
  // Null callbacks delete the function. SQLite tells functions apart by name and argument count,
  // which is why the count was stored. The map entry and its reference go only after SQLite has
  // let go of the pointer.
  int rc = sqlite3_create_function(mNativeDb, name.c_str(), found->second.mArgumentCount,
                                   SQLITE_ANY, nullptr, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    return convertResultCode(rc);
  }
  mUserFunctions.erase(found);
  return BQ_OK;
}

int Connection::progressTrampoline(void* aConnection) {
  // SQLite calls this while a statement runs, and a nonzero return stops that statement with
  // SQLITE_INTERRUPT. Without a handler, or when the handler fails, the statement goes on.
  Connection* connection = static_cast<Connection*>(aConnection);
  bool abort = false;
  if (connection->mProgressHandler &&
      BQ_SUCCEEDED(connection->mProgressHandler->OnProgress(connection, &abort))) {
    return abort ? 1 : 0;
  }
  return 0;
}

bqresult Connection::SetProgressHandler(int32_t aGranularity, hlvIStorageProgressHandler* aHandler,
                                        hlvIStorageProgressHandler** aOldHandler) {
  CHECK_NI();
  SQLiteMutexAutoLock lock(mDbMutex);
  // The move leaves mProgressHandler null, so a granularity of 0 or less, or a null handler, just
  // removes the old one. SQLite is given the connection and not the handler; the trampoline looks
  // the handler up on each call.
  RefPtr<hlvIStorageProgressHandler> old = std::move(mProgressHandler);
  if (aOldHandler) {
    *aOldHandler = old.forget();
  }
  if (aGranularity > 0 && aHandler) {
    mProgressHandler = aHandler;
  }
  sqlite3_progress_handler(mNativeDb, mProgressHandler ? aGranularity : 0,
                           mProgressHandler ? progressTrampoline : nullptr, this);
  return BQ_OK;
}

bqresult Connection::RemoveProgressHandler(hlvIStorageProgressHandler** aOldHandler) {
  CHECK_NI();
  SQLiteMutexAutoLock lock(mDbMutex);
  RefPtr<hlvIStorageProgressHandler> old = std::move(mProgressHandler);
  if (aOldHandler) {
    *aOldHandler = old.forget();
  }
  sqlite3_progress_handler(mNativeDb, 0, nullptr, nullptr);
  return BQ_OK;
}

// ---- Execution thread and closing -----------------------------------------------------------

bqIThread* Connection::asyncExecutionTarget() {
  // Only the opener's thread may ask, so two threads can never both find the pointer empty and
  // start a thread each. That is why the lock can be released while the new thread is made. The
  // returned pointer is not counted for the caller.
  if (!IsOnTarget(mOpenerTarget)) {
    return nullptr;
  }
  {
    std::lock_guard<detail::MutexImpl> lock(mThreadStateMutex);
    if (mAsyncShutdownStarted) {
      return nullptr;
    }
    if (mAsyncThread) {
      return mAsyncThread;
    }
  }
  bqCString base("sqldb:");
  base.AppendString(mTelemetryName);
  const bqCString name = NumberedThreadName(sExecutionThreadCounter, base.get());
  RefPtr<bqIThread> thread;
  ThreadCreationOptions options;
  options.stackSize = kExecutionThreadStackSize;
  if (BQ_FAILED(BQ_NewNamedThread(name, getter_AddRefs(thread), nullptr, options))) {
    return nullptr;
  }
  std::lock_guard<detail::MutexImpl> lock(mThreadStateMutex);
  mAsyncThread = thread;
  return mAsyncThread;
}

void Connection::shutdownAsyncThread() {
  // The pointer is taken out under the lock, but the thread is ended outside it: tasks still
  // running there take the same lock, and waiting for them while holding it would block both
  // sides. A second call finds nothing to end.
  RefPtr<bqIThread> thread;
  {
    std::lock_guard<detail::MutexImpl> lock(mThreadStateMutex);
    thread = std::move(mAsyncThread);
  }
  if (thread) {
    (void)thread->Shutdown();  // a thread that is already going away ends on its own
  }
}

bqresult Connection::beginClosing(sqlite3** aHandle) {
  // The single place where closing is claimed. The first caller receives the handle and has to
  // close it; later ones get BQ_ERROR_UNEXPECTED. From here on no execution thread is given out
  // for new work, while tasks already queued run on with their copy of the handle.
  std::lock_guard<detail::MutexImpl> lock(mThreadStateMutex);
  if (mAsyncShutdownStarted) {
    return BQ_ERROR_UNEXPECTED;
  }
  mAsyncShutdownStarted = true;
  *aHandle = mNativeDb;
  mNativeDb = nullptr;
  return BQ_OK;
}

bqresult Connection::closeNativeDatabase(sqlite3* aNativeDb) {
  if (HLV_LOG_TEST(sStorageLog, LogLevel::Debug)) {
    bqCString leaf(":memory");
    if (mDatabaseFile) {
      (void)mDatabaseFile->GetNativeLeafName(leaf);  // only for the log line
    }
    HLV_LOG(sStorageLog, LogLevel::Debug, "Closing connection to '%s'", leaf.get());
  }
  // Running backups read this handle: they end first (and tell their callers why).
  for (;;) {
    RunningBackup* backup = nullptr;
    {
      // The backup is picked under the lock but stopped outside it, since it then takes itself off
      // this list. The loop repeats until the list is empty.
      std::lock_guard<detail::MutexImpl> lock(mThreadStateMutex);
      if (!mRunningBackups.empty()) {
        backup = mRunningBackups.back();
      }
    }
    if (!backup) {
      break;
    }
    backup->abortForClose();  // unregisters itself
  }
  {
    std::lock_guard<detail::MutexImpl> lock(mThreadStateMutex);
    // Set before the handle is closed, so that Interrupt, which tests it under the same lock,
    // leaves the handle alone while it is being freed.
    mNativeClosed = true;
  }
  if (!aNativeDb) {
    return BQ_OK;
  }
  // sqlite3_close refuses with SQLITE_BUSY while prepared statements remain. They are finalized
  // here and the close is tried again. Asking for the first statement each time works because a
  // finalized one has left the list.
  int rc = sqlite3_close(aNativeDb);
  if (rc == SQLITE_BUSY) {
    {
      // This lock must end before the second close, which frees the mutex it wraps.
      SQLiteMutexAutoLock lock(mDbMutex);
      sqlite3_stmt* statement;
      while ((statement = sqlite3_next_stmt(aNativeDb, nullptr))) {
        HLV_LOG(sStorageLog, LogLevel::Debug, "Auto-finalizing SQL statement '%s' (%p)",
                sqlite3_sql(statement), static_cast<void*>(statement));
        (void)sqlite3_finalize(statement);  // its last error belongs to nobody now
      }
    }
    rc = sqlite3_close(aNativeDb);
  }
  if (rc == SQLITE_OK) {
    // The wrapped mutex went with the handle. If the close failed, the handle and its mutex still
    // exist, and the wrapper stays.
    mDbMutex.destroy();
  }
  return convertResultCode(rc);
}

bqresult Connection::closeNow() {
  CHECK_NI();
  bool threadExists;
  {
    std::lock_guard<detail::MutexImpl> lock(mThreadStateMutex);
    // With an execution thread running, tasks there may still use the handle, so the close has to
    // go through that thread's queue and not happen here.
    threadExists = mAsyncThread && !mAsyncShutdownStarted;
  }
  if (threadExists) {
    (void)SpinningSynchronousClose();  // closes; the caller still learns it was misused
    return BQ_ERROR_UNEXPECTED;
  }
  sqlite3* handle = nullptr;
  if (BQ_FAILED(beginClosing(&handle))) {
    return BQ_ERROR_UNEXPECTED;
  }
  return closeNativeDatabase(handle);
}

bqresult Connection::Close() {
  CHECK_SYNC();
  CHECK_NI();
  return closeNow();
}

namespace {

// Queued behind the statements already dispatched, this task closes the handle once they are done.
class AsyncCloseConnection final : public RunnableBase {
 public:
  AsyncCloseConnection(Connection* aConnection, sqlite3* aNativeConnection,
                       RefPtr<bqIRunnable>&& aCallbackEvent)
      : mConnection(aConnection),
        mNativeConnection(aNativeConnection),
        mCallbackEvent(std::move(aCallbackEvent)) {}

  bqresult Run() override {
    // The thread's shutdown is sent to the main thread ahead of the completion. The lambda has its
    // own reference, since this task may give up mConnection before the shutdown runs.
    RefPtr<Connection> connection = mConnection;
    (void)DispatchToMainThread(NewRunnableFunction(
        "Connection::shutdownAsyncThread", [connection] { connection->shutdownAsyncThread(); }));
    (void)mConnection->closeNativeDatabaseForTask(mNativeConnection);
    if (mCallbackEvent) {
      (void)DispatchToMainThread(std::move(mCallbackEvent));
    }
    return BQ_OK;
  }

 private:
  // A task is destroyed on whichever thread drops it last, so its references are sent to the main
  // thread to be released there. A completion that was sent has been moved out and is null here.
  ~AsyncCloseConnection() override {
    (void)ReleaseOnMainThread("AsyncCloseConnection::mConnection", std::move(mConnection));
    if (mCallbackEvent) {
      (void)ReleaseOnMainThread("AsyncCloseConnection::mCallbackEvent", std::move(mCallbackEvent));
    }
  }

  RefPtr<Connection> mConnection;
  sqlite3* mNativeConnection;
  RefPtr<bqIRunnable> mCallbackEvent;
};

}  // namespace

// Gives the task class above, which is not a member of Connection, a way to the closing code.
bqresult Connection::closeNativeDatabaseForTask(sqlite3* aNativeDb) {
  return closeNativeDatabase(aNativeDb);
}

bqresult Connection::AsyncClose(hlvIStorageCompletionCallback* aCallback) {
  CHECK_MAIN();
  CHECK_NI();
  // Asking creates the thread if there was none, so a connection that never ran an asynchronous
  // statement is closed off the main thread too.
  bqIThread* target = asyncExecutionTarget();
  RefPtr<bqIRunnable> completion;
  if (aCallback) {
    completion = new CompletionOkNotice(aCallback);
  }
  // Without a thread the close happens here, and the completion is still sent, so a caller waiting
  // for it can go on.
  if (!target) {
    if (completion) {
      (void)DispatchToMainThread(std::move(completion));  // we are on the main thread
    }
    (void)closeNow();  // completion is reported already
    return BQ_OK;
  }
  // Near the end of the application a long statement is cut short, so that closing need not wait
  // for it. This has to come before beginClosing, which empties mNativeDb and would make Interrupt
  // return early.
  if (AppShutdown::HasReachedPhase(ShutdownPhase::AppShutdownConfirmed) && mInterruptible &&
      mThreadStatementInterruptible.load() && mNativeDb) {
    (void)Interrupt();  // always BQ_OK once open
  }
  sqlite3* handle = nullptr;
  if (BQ_FAILED(beginClosing(&handle))) {
    return BQ_ERROR_UNEXPECTED;
  }
  // The task is now the only holder of the handle, as mNativeDb is already null.
  RefPtr<bqIRunnable> event = new AsyncCloseConnection(this, handle, std::move(completion));
  return target->Dispatch(std::move(event), bqIEventTarget::DISPATCH_NORMAL);
}

namespace {

// Turns the completion callback into a flag that a waiting loop can poll.
class SpinCloseListener final : public hlvIStorageCompletionCallback {
  // Used on the opener thread only.
  BQ_DECL_ISUPPORTS
 public:
  bqresult Complete(bqresult, bqISupports*) override {
    mClosed = true;
    return BQ_OK;
  }
  bool mClosed = false;

 private:
  ~SpinCloseListener() = default;
};
BQ_IMPL_ISUPPORTS(SpinCloseListener, hlvIStorageCompletionCallback)

}  // namespace

bqresult Connection::SpinningSynchronousClose() {
  CHECK_SYNC();
  if (!IsOnTarget(mOpenerTarget)) {
    return BQ_ERROR_NOT_SAME_THREAD;
  }
  if (!mNativeDb) {
    return BQ_ERROR_UNEXPECTED;
  }
  RefPtr<SpinCloseListener> listener = new SpinCloseListener();
  // The completion arrives as an event, so the loop below has to process events to see it. Other
  // events run meanwhile, and callers must be ready for re-entry.
  bqresult rv = AsyncClose(listener);
  // No completion comes after a failure, so waiting for one would never end.
  if (BQ_FAILED(rv)) {
    return rv;
  }
  (void)SpinEventLoopUntil("storage::Connection::SpinningSynchronousClose",
                           [&] { return listener->mClosed; });  // stops early only at the end
  return rv;
}

bqresult Connection::Interrupt() {
  CHECK_NI();
  std::lock_guard<detail::MutexImpl> lock(mThreadStateMutex);
  // Closing has begun but the handle is still open: nothing is interrupted then, and the call
  // still succeeds.
  if (mAsyncShutdownStarted && !mNativeClosed) {
    return BQ_OK;
  }
  if (!mNativeClosed) {
    sqlite3_interrupt(mNativeDb);
  }
  return BQ_OK;
}

// ---- Cloning, attaching, extensions ---------------------------------------------------------

bqresult Connection::Clone(bool aReadOnly, hlvIStorageConnection** aConnection) {
  CHECK_NI();
  CHECK_SYNC();
  int flags = mOpenFlags;
  if (aReadOnly) {
    // Read-write and create are cleared before read-only is added, since SQLite wants a single
    // access mode. Other flags, such as SQLITE_OPEN_URI, carry over.
    flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
  }
  RefPtr<Connection> clone =
      new Connection(mService, flags, mOperationMode, mTelemetryName, mInterruptible, false, false);
  bqresult rv = copyStateToClone(clone, aReadOnly);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aConnection = static_cast<hlvIStorageConnection*>(clone.forget());
  return BQ_OK;
}

bqresult Connection::AsyncClone(bool aReadOnly, hlvIStorageCompletionCallback* aCallback) {
  CHECK_MAIN();
  CHECK_NI();
  // A memory database has no file to open a second time from here and is refused; Clone is the
  // method that takes one.
  if (!mDatabaseFile) {
    return BQ_ERROR_UNEXPECTED;
  }
  int flags = mOpenFlags;
  if (aReadOnly) {
    flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
  }
  // Constructed on the main thread, so the clone's opener is the main thread, while opening and
  // copying, the slow part, run on this connection's execution thread.
  RefPtr<Connection> clone = new Connection(mService, flags, ASYNC_ONLY, mTelemetryName,
                                            mInterruptible, mIgnoreLockingMode, mOpenNotExclusive);
  bqIThread* target = asyncExecutionTarget();
  if (!target) {
    return BQ_ERROR_UNEXPECTED;
  }
  RefPtr<Connection> self = this;
  RefPtr<hlvIStorageCompletionCallback> callback = aCallback;
  auto task = [self, clone, aReadOnly, callback]() mutable {
    bqresult rv = self->copyStateToClone(clone, aReadOnly);
    // Either outcome gives one notice: a failure carries the code and no connection, a success the
    // clone itself.
    RefPtr<bqIRunnable> notice =
        BQ_FAILED(rv)
            ? RefPtr<bqIRunnable>(new CompletionNotice(rv, nullptr, callback))
            : RefPtr<bqIRunnable>(new CompletionNotice(
                  BQ_OK, static_cast<hlvIStorageAsyncConnection*>(clone.get()), callback));
    (void)clone->openerTarget()->Dispatch(std::move(notice), bqIEventTarget::DISPATCH_NORMAL);
    // The references die on the main thread, whichever thread ends the task.
    (void)ReleaseOnMainThread("AsyncInitializeClone::mConnection", std::move(self));
    (void)ReleaseOnMainThread("AsyncInitializeClone::mClone", std::move(clone));
    (void)ReleaseOnMainThread("AsyncInitializeClone::mCallback", std::move(callback));
  };
  return target->Dispatch(NewRunnableFunction("AsyncInitializeClone", std::move(task)),
                          bqIEventTarget::DISPATCH_NORMAL);
}

// Brings a newly constructed clone to this connection's state: the database first, as everything
// else needs an open handle, then transaction type, attached databases, settings, temporary
// objects, functions and extensions. It runs statements on this connection, so it has to be called
// where those are allowed.
bqresult Connection::copyStateToClone(Connection* aClone, bool aReadOnly) {
  bqresult rv;
  // Only the memory overload sets mStorageKey, so a key tells which kind to open. The URL is tried
  // before the file because the URL overload sets both members, and only the URL has the query.
  if (!mStorageKey.IsEmpty()) {
    rv = aClone->initialize(mStorageKey, mMemoryName);
  } else if (mFileUrl) {
    rv = aClone->initialize(mFileUrl);
  } else {
    rv = aClone->initialize(mDatabaseFile);
  }
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // A failed initialize has already cleaned up after itself. Errors from here on find the clone
  // open, so they go through fail.
  auto fail = [aClone](bqresult aResult) {
    aClone->closeAfterFailedOpen();
    return aResult;
  };

  rv = aClone->SetDefaultTransactionType(mDefaultTransactionType.load());
  if (BQ_FAILED(rv)) {
    return fail(rv);
  }

  // Attached databases, under quoted schema names with their paths bound.
  {
    RefPtr<hlvIStorageStatement> list;
    rv = CreateStatement(bqCString("PRAGMA database_list"), getter_AddRefs(list));
    if (BQ_FAILED(rv)) {
      return fail(rv);
    }
    // The rows of database_list are sequence number, name and file. main and temp exist in every
    // connection and are skipped.
    bool hasRow = false;
    while (BQ_SUCCEEDED(list->ExecuteStep(&hasRow)) && hasRow) {
      bqCString name;
      bqCString path;
      if (BQ_FAILED(list->GetUTF8String(1, name)) || name.EqualsString(bqCString("main")) ||
          name.EqualsString(bqCString("temp"))) {
        continue;
      }
      // An attached memory database has an empty path and cannot be attached again by path.
      if (BQ_FAILED(list->GetUTF8String(2, path)) || path.IsEmpty()) {
        continue;
      }
      // database_list gives plain file paths, so for an encrypted connection the key is looked up
      // anew and put into a URI.
      if (mEncrypted) {
        bqCString encrypted;
        rv = EncryptedAttachPath(path, encrypted);
        if (BQ_FAILED(rv)) {
          return fail(rv);
        }
        path = encrypted;
      }
      char* sql = sqlite3_mprintf("ATTACH DATABASE :path AS \"%w\"", name.get());
      if (!sql) {
        return fail(BQ_ERROR_OUT_OF_MEMORY);
      }
      RefPtr<hlvIStorageStatement> attach;
      rv = aClone->CreateStatement(bqCString(sql), getter_AddRefs(attach));
      sqlite3_free(sql);
      if (BQ_FAILED(rv)) {
        return fail(rv);
      }
      rv = attach->BindUTF8StringByName(bqCString("path"), path);
      if (BQ_SUCCEEDED(rv)) {
        rv = attach->Execute();
      }
      if (BQ_FAILED(rv)) {
        return fail(rv);
      }
    }
  }

  // Settings that a clone should share.
  static const char* const kPragmas[] = {"cache_size",         "temp_store",  "foreign_keys",
                                         "journal_size_limit", "synchronous", "wal_autocheckpoint",
                                         "busy_timeout"};
  // A read-only clone takes the first two settings, cache_size and temp_store, and a writable one
  // all seven. The order of the array therefore matters.
  const size_t pragmaCount = aReadOnly ? 2 : sizeof(kPragmas) / sizeof(kPragmas[0]);
  for (size_t i = 0; i < pragmaCount; ++i) {
    bqCString query("PRAGMA ");
    query.AppendChars(kPragmas[i]);
    RefPtr<hlvIStorageStatement> statement;
    rv = CreateStatement(query, getter_AddRefs(statement));
    if (BQ_FAILED(rv)) {
      return fail(rv);
    }
    bool hasRow = false;
    if (BQ_SUCCEEDED(statement->ExecuteStep(&hasRow)) && hasRow) {
      int32_t value = 0;
      (void)statement->GetInt32(0, &value);  // the PRAGMA's row has its value in column 0
      bqCString set(query);
      set.AppendChars(" = ");
      set.AppendInt32(value);
      rv = aClone->ExecuteSimpleSQL(set);
      if (BQ_FAILED(rv)) {
        return fail(rv);
      }
    }
  }

  // Temporary objects belong to one connection, so they are rebuilt from their SQL; definitions
  // are copied, not rows. A read-only clone goes without them. One transaction makes them appear
  // together.
  if (!aReadOnly) {
    rv = aClone->ExecuteSimpleSQL(bqCString("BEGIN TRANSACTION"));
    if (BQ_FAILED(rv)) {
      return fail(rv);
    }
    RefPtr<hlvIStorageStatement> statement;
    rv = CreateStatement(bqCString("SELECT sql FROM sqlite_temp_master WHERE type IN ('table', "
                                   "'view', 'index', 'trigger')"),
                         getter_AddRefs(statement));
    if (BQ_FAILED(rv)) {
      return fail(rv);
    }
    bool hasRow = false;
    while (BQ_SUCCEEDED(statement->ExecuteStep(&hasRow)) && hasRow) {
      bqCString sql;
      rv = statement->GetUTF8String(0, sql);
      if (BQ_FAILED(rv)) {
        return fail(rv);
      }
      for (const char* prefix : {"CREATE TABLE ", "CREATE TRIGGER ", "CREATE VIEW "}) {
        if (sql.StartsWithString(bqCString(prefix))) {
          // The stored SQL lacks TEMP, and without it the object would be created in the main
          // database. Replacing the first 6 characters turns "CREATE TABLE t(a)" into "CREATE TEMP
          // TABLE t(a)". An index needs no change, as SQLite puts it with its table.
          sql.ReplaceRange(0, 6, "CREATE TEMP", 11);
          break;
        }
      }
      rv = aClone->ExecuteSimpleSQL(sql);
      if (BQ_FAILED(rv)) {
        return fail(rv);
      }
    }
    rv = aClone->ExecuteSimpleSQL(bqCString("COMMIT"));
    if (BQ_FAILED(rv)) {
      return fail(rv);
    }
  }

  // CreateFunction and RemoveFunction change mUserFunctions under this lock, so it is held while
  // the map is read. The clone's CreateFunction locks the clone's own mutex, not this one.
  SQLiteMutexAutoLock lock(mDbMutex);
  for (const auto& [name, entry] : mUserFunctions) {
    (void)aClone->CreateFunction(bqCString(name.c_str()), entry.mArgumentCount,
                                 entry.mFunction);  // a clone without a function still works
  }
  std::vector<std::string> extensions;
  {
    // The names are copied so that the state lock is not held while extensions load.
    std::lock_guard<detail::MutexImpl> stateLock(mThreadStateMutex);
    extensions.assign(mExtensionNames.begin(), mExtensionNames.end());
  }
  for (const std::string& extension : extensions) {
    (void)aClone->LoadExtension(bqCString(extension.c_str()), nullptr);  // as above
  }
  return BQ_OK;
}

bqresult Connection::AttachDatabase(const bqACString& aPath, const bqACString& aSchemaName,
                                    hlvIStorageStatementCallback* aCallback,
                                    hlvIStoragePendingStatement** aPending) {
  // Stays equal to aPath unless the key store calls for encryption; then it becomes a URI that
  // contains the key.
  bqCString path(aPath);
  if (EncryptionEnabled()) {
    bqresult rv = EncryptedAttachPath(aPath, path);
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  CHECK_NI();
  const bqCString schema(aSchemaName);
  // Only ":path" appears in the SQL text. The real path, which may carry a key, is bound below.
  char* sql = sqlite3_mprintf("ATTACH DATABASE :path AS \"%w\"", schema.get());
  if (!sql) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  RefPtr<hlvIStorageAsyncStatement> statement;
  bqresult rv = CreateAsyncStatement(bqCString(sql), getter_AddRefs(statement));
  sqlite3_free(sql);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  rv = statement->BindUTF8StringByName(bqCString("path"), path);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  RefPtr<hlvIStoragePendingStatement> pending;
  rv = statement->ExecuteAsync(aCallback, getter_AddRefs(pending));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (aPending) {
    *aPending = pending.forget();
  }
  return BQ_OK;
}

bqresult Connection::loadExtensionNow(const bqCString& aEntryPoint,
                                      hlvIStorageCompletionCallback* aCallback) {
  char* error = nullptr;
  const int rc = sqlite3_load_extension(mNativeDb, "wardlock3.dll", aEntryPoint.get(), &error);
  sqlite3_free(error);
  if (aCallback) {
    RefPtr<bqIRunnable> result = new CompletionNotice(convertResultCode(rc), nullptr, aCallback);
    // The callback is due on the opener's thread: it runs directly when this is that thread, and
    // otherwise goes through its queue. The return value says nothing about the load, so a caller
    // who needs the outcome has to pass a callback.
    if (IsOnTarget(mOpenerTarget)) {
      (void)result->Run();  // always BQ_OK
    } else {
      (void)mOpenerTarget->Dispatch(std::move(result), bqIEventTarget::DISPATCH_NORMAL);
    }
  }
  return BQ_OK;
}

bqresult Connection::LoadExtension(const bqACString& aName,
                                   hlvIStorageCompletionCallback* aCallback) {
  // Tested before anything else, so a refused name changes nothing on the connection.
  bool allowed = false;
  for (const char* name : kAllowedExtensions) {
    allowed = allowed || aName.EqualsString(bqCString(name));
  }
  if (!allowed) {
    return BQ_ERROR_INVALID_ARG;
  }
  CHECK_NI();
  // This turns on the C function sqlite3_load_extension only. It does not turn on the SQL function
  // load_extension(), so SQL text gains no way to load code through it.
  if (sqlite3_db_config(mNativeDb, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr) !=
      SQLITE_OK) {
    return BQ_ERROR_UNEXPECTED;
  }
  {
    std::lock_guard<detail::MutexImpl> lock(mThreadStateMutex);
    // insert tells whether the name is new, and one requested before ends here. copyStateToClone
    // reads the same set to give a clone its extensions.
    if (!mExtensionNames.insert(std::string(aName.Data(), aName.Length())).second) {
      return BQ_OK;
    }
  }
  // "vec" gives the entry point sqlite3_vec_init.
  bqCString entryPoint("sqlite3_");
  entryPoint.AppendString(aName);
  entryPoint.AppendChars("_init");
  // An ASYNC_ONLY connection must not do this work on the main thread, so it is queued. The task
  // holds self, which keeps the connection alive until it has run, and has its own copy of the
  // entry point.
  if (BQ_IsMainThread() && mOperationMode == ASYNC_ONLY) {
    bqIThread* target = asyncExecutionTarget();
    if (!target) {
      return BQ_ERROR_NOT_INITIALIZED;
    }
    RefPtr<Connection> self = this;
    RefPtr<hlvIStorageCompletionCallback> callback = aCallback;
    (void)target->Dispatch(NewRunnableFunction("ExtensionLoadTask",
                                               [self, entryPoint, callback] {
                                                 (void)self->loadExtensionNow(entryPoint, callback);
                                               }),
                           bqIEventTarget::DISPATCH_NORMAL);  // the callback tells the outcome
    return BQ_OK;
  }
  return loadExtensionNow(entryPoint, aCallback);
}

}  // namespace halvane::storage

// storage::Connection: one native SQLite connection, its execution thread and its thread rules.
// Only the storage service creates connections; callers hold them as hlvIStorageConnection.
// Synchronous work runs on the caller's thread (any thread unless the connection is asynchronous
// only, then never the main thread); asynchronous statements run on the execution thread, made
// on first use and named "sqldb:<telemetry name> #<n>". Lock order: the SQLite mutex (mDbMutex)
// before mThreadStateMutex, never the other way round.
#ifndef STORAGE_HLVSTORAGECONNECTION_H_
#define STORAGE_HLVSTORAGECONNECTION_H_

#include <sqlite3.h>

#include <atomic>
#include <map>
#include <set>
#include <vector>
#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/threads/bqThread.h"
#include "platform/hlvglue/Locks.h"
#include "storage/SQLiteMutex.h"
#include "storage/StorageHooks.h"
#include "storage/hlvIStorage.h"


namespace halvane::storage {

// Wraps one sqlite3 handle and lets synchronous callers and an execution thread share it. An
// instance starts without a handle; an initialize overload opens it, and connectionReady reports
// whether mNativeDb is set. Before work runs, checkOperationAllowed turns the thread rules of
// operationAllowed into a result code. Closing runs in steps, with mAsyncShutdownStarted and
// mNativeClosed recording separately that shutdown has begun and that the handle is gone.
// Statement work is serialized by mDbMutex, closing state by mThreadStateMutex.
class Service;

// Reference counted, with a private destructor, so outside code must hold it through a RefPtr and
// can neither delete it nor place it on the stack.
class Connection final : public hlvIStorageConnection, public bqIInterfaceRequestor {
 public:
  // Chosen at construction and kept in a const member, so a connection can't change between the
  // two modes later.
  enum OperationMode { ASYNC_ONLY = 0, SYNC_ALLOWED = 1 };
  // Describes a single request, whereas OperationMode describes the whole connection;
  // operationAllowed weighs the one against the other.
  enum class ConnectionOperation { ASYNCHRONOUS, SYNCHRONOUS };

  Connection(Service* aService, int aFlags, OperationMode aOperationMode,
             const bqACString& aTelemetryName, bool aInterruptible = false,
             bool aIgnoreLockingMode = false, bool aOpenNotExclusive = false);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  bqresult GetInterface(const bqIID& aIID, void** aResult) override;

  // ---- hlvIStorageAsyncConnection ----
  bqresult GetDefaultTransactionType(int32_t* aType) override;
  bqresult SetDefaultTransactionType(int32_t aType) override;
  bqresult GetVariableLimit(int32_t* aLimit) override;
  bqresult SetVariableLimit(int32_t aLimit) override;
  bqresult GetTransactionInProgress(bool* aResult) override;
  bqresult AsyncClose(hlvIStorageCompletionCallback* aCallback) override;
  bqresult SpinningSynchronousClose() override;
  bqresult AsyncClone(bool aReadOnly, hlvIStorageCompletionCallback* aCallback) override;
  bqresult GetDatabaseFile(bqIFile** aFile) override;
  bqresult Interrupt() override;
  // SQLite applies a new page size to an existing database only when it is vacuumed, and not while
  // the database is in WAL mode.
  bqresult AsyncVacuum(hlvIStorageCompletionCallback* aCallback, bool aUseIncremental,
                       int32_t aSetPageSize) override;
  bqresult CreateAsyncStatement(const bqACString& aSQL,
                                hlvIStorageAsyncStatement** aStatement) override;
  bqresult ExecuteAsync(const bqTArray<RefPtr<hlvIStorageBaseStatement>>& aStatements,
                        hlvIStorageStatementCallback* aCallback,
                        hlvIStoragePendingStatement** aPending) override;
  bqresult ExecuteSimpleSQLAsync(const bqACString& aSQL, hlvIStorageStatementCallback* aCallback,
                                 hlvIStoragePendingStatement** aPending) override;
  bqresult LoadExtension(const bqACString& aName,
                         hlvIStorageCompletionCallback* aCallback) override;
  // SQLite accepts an argument count of -1 for a function that takes any number of arguments.
  bqresult CreateFunction(const bqACString& aName, int32_t aArgumentCount,
                          hlvIStorageFunction* aFunction) override;
  bqresult RemoveFunction(const bqACString& aName) override;
  // SQLite keeps one progress handler per connection, so a new one displaces the former;
  // aOldHandler lets the caller put it back afterwards.
  bqresult SetProgressHandler(int32_t aGranularity, hlvIStorageProgressHandler* aHandler,
                              hlvIStorageProgressHandler** aOldHandler) override;
  bqresult RemoveProgressHandler(hlvIStorageProgressHandler** aOldHandler) override;
  bqresult BackupToFileAsync(bqIFile* aDestination, hlvIStorageCompletionCallback* aCallback,
                             uint32_t aPagesPerStep, uint32_t aStepDelayMs) override;
  bqresult AttachDatabase(const bqACString& aPath, const bqACString& aSchemaName,
                          hlvIStorageStatementCallback* aCallback,
                          hlvIStoragePendingStatement** aPending) override;

  // ---- hlvIStorageConnection ----
  bqresult Close() override;
  bqresult Clone(bool aReadOnly, hlvIStorageConnection** aConnection) override;
  bqresult GetDefaultPageSize(int32_t* aSize) override;
  bqresult GetConnectionReady(bool* aReady) override;
  // SQLite keeps this value per connection, not per statement. To read the row of a particular
  // insert while other threads use the connection, hold SharedDatabaseMutex across both the insert
  // and this call.
  bqresult GetLastInsertRowID(int64_t* aRowID) override;
  // Connection-wide like the last row id: a later INSERT, UPDATE or DELETE from another thread
  // replaces the count.
  bqresult GetAffectedRows(int32_t* aRows) override;
  bqresult GetLastError(int32_t* aError) override;
  bqresult GetLastErrorString(bqACString& aError) override;
  bqresult GetSchemaVersion(int32_t* aVersion) override;
  bqresult SetSchemaVersion(int32_t aVersion) override;
  bqresult CreateStatement(const bqACString& aSQL, hlvIStorageStatement** aStatement) override;
  bqresult ExecuteSimpleSQL(const bqACString& aSQL) override;
  bqresult TableExists(const bqACString& aName, bool* aExists) override;
  bqresult IndexExists(const bqACString& aName, bool* aExists) override;
  bqresult BeginTransaction() override;
  bqresult CommitTransaction() override;
  bqresult RollbackTransaction() override;
  bqresult CreateTable(const char* aName, const char* aSchema) override;
  // With 32768-byte pages, a chunk of 1048576 bytes covers 32 pages; freePagesWorthVacuuming
  // leaves one chunk's worth of free pages out of its result.
  bqresult SetGrowthIncrement(int32_t aChunkBytes, const bqACString& aDatabaseName) override;
  bqresult EnableVirtualTableModule(const bqACString& aName) override;
  bqresult GetFileQuotaObjects(QuotaObject** aDatabaseQuota, QuotaObject** aJournalQuota) override;
  // Hands out the connection's own mutex, so a caller can make several calls one atomic unit.
  // Don't acquire it while holding mThreadStateMutex.
  SQLiteMutex& SharedDatabaseMutex() override { return mDbMutex; }
  // The depth is a plain integer, not an atomic, so hold SharedDatabaseMutex around reading or
  // changing it.
  uint32_t TransactionDepth() override { return mTransactionDepth; }
  uint32_t IncreaseTransactionDepth() override { return ++mTransactionDepth; }
  // Needs an earlier matching increase: the counter is unsigned, so lowering it from 0 would give
  // 4294967295 rather than -1.
  uint32_t DecreaseTransactionDepth() override { return --mTransactionDepth; }

  // ---- Opening ----
  bqresult initialize(const bqACString& aStorageKey, const bqACString& aName);
  bqresult initialize(bqIFile* aDatabaseFile);
  bqresult initialize(bqIFileURL* aFileURL);
  bqresult initializeOnExecutionThread(bqIFile* aStorageFile);

  // ---- Native routines (SQLite result codes) ----
  int executeSql(sqlite3* aNativeConnection, const char* aSqlString);
  // SQLite reports SQLITE_OK with a null statement when the text holds only blanks or a comment,
  // so a good code alone doesn't prove there is something to step.
  int compileStatement(sqlite3* aNativeConnection, const bqACString& aSQL,
                       sqlite3_stmt** aStatement);
  // Stepping succeeds with SQLITE_ROW or SQLITE_DONE, so comparing the result with SQLITE_OK would
  // take success for failure.
  int stepStatement(sqlite3* aNativeConnection, sqlite3_stmt* aStatement);
  bqresult beginTransactionWithLock(sqlite3* aNativeConnection, int32_t aTransactionType);
  bqresult commitTransactionWithLock(sqlite3* aNativeConnection);
  bqresult rollbackTransactionWithLock(sqlite3* aNativeConnection);

  // ---- State and thread rules ----
  bool operationAllowed(ConnectionOperation aOperationType);
  // A refusal becomes BQ_ERROR_NOT_AVAILABLE, which callers can return unchanged.
  bqresult checkOperationAllowed(ConnectionOperation aOperationType) {
    return operationAllowed(aOperationType) ? BQ_OK : BQ_ERROR_NOT_AVAILABLE;
  }
  // Tests only that a handle is present; it says nothing about whether the current thread may use
  // it.
  bool connectionReady() const { return mNativeDb != nullptr; }
  bool readyOnCurrentThread();
  bool closingInProgress();
  bool executionThreadAvailable();
  bool isNativeClosed();
  bool isAsyncExecutionThreadAvailable() { return executionThreadAvailable(); }
  bqIThread* asyncExecutionTarget();
  void shutdownAsyncThread();
  bqresult closeNow();
  // The native close of an asynchronous close, on the execution thread.
  bqresult closeNativeDatabaseForTask(sqlite3* aNativeDb);
  bqCString telemetryName() const { return mTelemetryName; }
  int32_t databaseStatus(int32_t aStatusOption, int32_t* aHighWater = nullptr);
  void recordOpenOutcome(bqresult aResult);
  void recordQueryOutcome(int aSqliteCode);
  // Borrowed pointer: mOpenerTarget keeps the reference, so a caller that outlives the connection
  // must take its own.
  bqISerialEventTarget* openerTarget() const { return mOpenerTarget; }
  sqlite3* nativeDb() const { return mNativeDb; }
  int32_t growthChunk() const { return mGrowthChunk.load(); }
  bool encrypted() const { return mEncrypted; }

  // ---- Vacuum and backup (execution thread) ----
  // Free pages of aSchema beyond those of one growth chunk; 0 when none or unknown.
  int32_t freePagesWorthVacuuming(sqlite3* aNativeConnection, const bqCString& aSchema);
  void setThreadStatementInterruptible(bool aOn) { mThreadStatementInterruptible = aOn ? 1 : 0; }
  // A running backup, finished with BQ_ERROR_ABORT when the connection closes first.
  class RunningBackup {
   public:
    // SQLite refuses a plain sqlite3_close with SQLITE_BUSY while a backup from that connection is
    // unfinished, so running backups have to end before the native close.
    virtual void abortForClose() = 0;

   protected:
    // Protected and not virtual, so the connection can't delete a backup through this type;
    // whoever created the backup keeps ownership.
    ~RunningBackup() = default;
  };
  void addRunningBackup(RunningBackup* aBackup);
  // Must happen before the backup object is destroyed, as the list holds raw pointers and closing
  // would otherwise call into freed memory.
  void removeRunningBackup(RunningBackup* aBackup);

  // Guards mAsyncShutdownStarted, mNativeClosed and mExtensionNames, and keeps the handle from
  // closing while sqlite3_interrupt runs.
  detail::MutexImpl mThreadStateMutex;
  // The native connection's mutex; see the header comment for the lock order.
  SQLiteMutex mDbMutex;

 private:
  ~Connection();

  bqresult openWithVfs(const char* aFilename, const char* aVfs);
  bqresult initializeInternal();
  bqresult configureOpenedDatabase();
  // sqlite3_open_v2 usually yields a handle even when it fails, and that handle still has to be
  // closed or it leaks.
  void closeAfterFailedOpen();
  // Passes the handle out through aHandle, so the later native close works from its own argument.
  bqresult beginClosing(sqlite3** aHandle);
  bqresult closeNativeDatabase(sqlite3* aNativeDb);
  bqresult schemaObjectExists(const char* aKind, const bqACString& aName, bool* aExists);
  bqresult copyStateToClone(Connection* aClone, bool aReadOnly);
  bqresult loadExtensionNow(const bqCString& aEntryPoint,
                            hlvIStorageCompletionCallback* aCallback);
  bool exclusiveWanted() const;

  // Static because SQLite takes a plain C function pointer; the connection travels in the void
  // pointer. A nonzero return makes SQLite interrupt the running statement.
  static int progressTrampoline(void* aConnection);

  struct UserFunctionEntry {
    RefPtr<hlvIStorageFunction> mFunction;
    // SQLite identifies a function by name and argument count, while RemoveFunction receives only
    // the name, so the count is remembered here.
    int32_t mArgumentCount;
  };

  std::atomic<uint64_t> mRefCnt{0};
  RefPtr<bqISerialEventTarget> mOpenerTarget;
  std::atomic<int32_t> mThreadStatementInterruptible{0};
  sqlite3* mNativeDb = nullptr;
  bqCString mStorageKey;
  bqCString mMemoryName;
  RefPtr<bqIFileURL> mFileUrl;
  RefPtr<bqIFile> mDatabaseFile;
  RefPtr<bqIThread> mAsyncThread;
  const bqCString mTelemetryName;
  // A deferred transaction takes no database lock until its first read or write, so BEGIN itself
  // succeeds even when a later write finds the database busy.
  std::atomic<int32_t> mDefaultTransactionType{TRANSACTION_DEFERRED};
  std::atomic<int32_t> mLastRefHandled{0};
  // Keyed by name alone, so the map can't hold two entries for one name with different argument
  // counts. Each entry's reference keeps the function object alive while SQLite may call it.
  std::map<std::string, UserFunctionEntry> mUserFunctions;  // guarded by mDbMutex
  RefPtr<hlvIStorageProgressHandler> mProgressHandler;       // guarded by mDbMutex
  RefPtr<Service> mService;
  int mOpenFlags;
  uint32_t mTransactionDepth = 0;
  const OperationMode mOperationMode;
  const bool mInterruptible;
  const bool mIgnoreLockingMode;
  const bool mOpenNotExclusive;
  bool mAsyncShutdownStarted = false;
  bool mNativeClosed = false;
  bool mEncrypted = false;
  // SQLite accepts page sizes that are powers of two from 512 to 65536.
  int32_t mPageSize = 32768;
  std::atomic<int32_t> mGrowthChunk{0};
  std::set<std::string> mExtensionNames;
  // Backups stepping on the execution thread; guarded by mThreadStateMutex.
  std::vector<RunningBackup*> mRunningBackups;
};

}  // namespace halvane::storage

#endif  // STORAGE_HLVSTORAGECONNECTION_H_

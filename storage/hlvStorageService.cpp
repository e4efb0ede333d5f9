/*
 * Provides the process-wide storage service, which opens SQLite connections and keeps track of
 * them. Set-up registers a stack of VFS layers with SQLite and then subscribes to memory pressure
 * and thread shutdown. The synchronous open calls return a finished connection, while the
 * asynchronous one hands the work to the connection's own thread and answers through a callback.
 * The connection list is guarded by mRegistrationMutex; shrinking, shutdown and memory reports
 * work on a snapshot of it, so no connection is called with that mutex held.
 */
#include "storage/hlvStorageService.h"

#include <string.h>

#include <mutex>
#include <utility>

#include "kelcom/chrome/bqIFileURL.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/reflect/bqIVariant.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "storage/DatabaseKeyStore.h"
#include "storage/ObfuscatingVFS.h"
#include "storage/StorageResults.h"
#include "storage/StorageVFS.h"
#include "storage/hlvStorageConnection.h"
#include "toolkit/vre/BootstrapImpl.h"

namespace halvane::storage {

namespace {

// Holds no reference: the component manager's keeps the service alive.
Service* sSingleton = nullptr;

const char kMemoryPressureTopic[] = "memory-pressure";
const char kShutdownThreadsTopic[] = "kelcom-shutdown-threads";

// Opens a database on the execution thread and reports to the callback on the main thread.
class AsyncInitDatabase final : public RunnableBase {
 public:
  AsyncInitDatabase(Connection* aConnection, bqIFile* aStorageFile, int32_t aGrowthIncrement,
                    hlvIStorageCompletionCallback* aCallback)
      : mConnection(aConnection),
        mStorageFile(aStorageFile),
        mGrowthIncrement(aGrowthIncrement),
        mCallback(aCallback) {}

  // Both outcomes travel to the main thread in a CompletionNotice; a failed open carries the error
  // and a null connection.
  bqresult Run() override {
    bqresult rv = mConnection->initializeOnExecutionThread(mStorageFile);
    if (BQ_FAILED(rv)) {
      return DispatchToMainThread(
          RefPtr<bqIRunnable>(new CompletionNotice(rv, nullptr, mCallback)));
    }
    // A negative increment means none was asked for, which is what OpenAsyncDatabase passes.
    if (mGrowthIncrement >= 0) {
      (void)mConnection->SetGrowthIncrement(mGrowthIncrement, bqCString());  // a hint only
    }
    return DispatchToMainThread(RefPtr<bqIRunnable>(new CompletionNotice(
        BQ_OK, static_cast<hlvIStorageAsyncConnection*>(mConnection.get()), mCallback)));
  }

 private:
  // The last reference to this event may go away on the execution thread. Moving the members out
  // hands their release to the main thread and leaves nothing for the implicit member destruction
  // here.
  ~AsyncInitDatabase() override {
    (void)ReleaseOnMainThread("AsyncInitDatabase::mStorageFile", std::move(mStorageFile));
    (void)ReleaseOnMainThread("AsyncInitDatabase::mConnection", std::move(mConnection));
    (void)ReleaseOnMainThread("AsyncInitDatabase::mCallback", std::move(mCallback));
  }

  RefPtr<Connection> mConnection;
  RefPtr<bqIFile> mStorageFile;
  const int32_t mGrowthIncrement;
  RefPtr<hlvIStorageCompletionCallback> mCallback;
};

bool ConnectionFlagInterruptible(uint32_t aConnectionFlags) {
  return aConnectionFlags & hlvIStorageService::CONNECTION_INTERRUPTIBLE;
}

}  // namespace

// Any thread gets a service that already exists, but only the main thread may create one;
// elsewhere the result is null until then.
RefPtr<Service> Service::GetOrCreate() {
  if (sSingleton) {
    return RefPtr<Service>(sSingleton);
  }
  if (!BQ_IsMainThread()) {
    return nullptr;
  }
  RefPtr<Service> service = new Service();
  if (BQ_FAILED(service->setUp())) {
    return nullptr;
  }
  // Published only after setUp succeeds. On failure the local reference is the one that goes, and
  // a later call starts again with a new object.
  sSingleton = service;
  return service;
}

bqresult Service::Create(const bqIID& aIID, void** aResult) {
  RefPtr<Service> service = GetOrCreate();
  if (!service) {
    *aResult = nullptr;
    return BQ_ERROR_FAILURE;
  }
  // QueryInterface takes the caller's reference, since the local one is dropped on return.
  return service->QueryInterface(aIID, aResult);
}

// Only forgets the pointer; the old service lives on for as long as it is referenced.
void Service::ResetForTesting() { sSingleton = nullptr; }

uint32_t Service::AddRef() { return uint32_t(++mRefCnt); }

uint32_t Service::Release() {
  // The count is kept in a local because another thread may change mRefCnt right after the
  // decrement.
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    // The destructor may cause balanced AddRef and Release calls on this object. Starting them
    // from 1 keeps the count from reaching zero again and deleting the object twice.
    mRefCnt = 1;
    delete this;
    return 0;
  }
  return uint32_t(count);
}

// Each interface is a different base with its own address, so the cast must match the requested
// IID. bqISupports is answered through hlvIStorageService, which gives the object one fixed
// identity pointer.
bqresult Service::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(hlvIStorageService::kIID) || aIID.Equals(bqISupports::kIID)) {
    AddRef();
    *aResult = static_cast<hlvIStorageService*>(this);
    return BQ_OK;
  }
  if (aIID.Equals(bqIObserver::kIID)) {
    AddRef();
    *aResult = static_cast<bqIObserver*>(this);
    return BQ_OK;
  }
  if (aIID.Equals(bqIMemoryReporter::kIID)) {
    AddRef();
    *aResult = static_cast<bqIMemoryReporter*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

// The order matters: SQLite must be initialized before a VFS can be registered, and lower layers
// come before those that name them as their base. The first error ends set-up and is returned,
// with SQLite codes converted.
bqresult Service::setUp() {
  const int32_t init = AutoSQLiteLifetime::GetInitResult();
  if (init != SQLITE_OK) {
    return convertResultCode(init);
  }
  struct Layer {
    sqlite3_vfs** mSlot;
    sqlite3_vfs* mVfs;
    bool mDefault;
  };
  // The preference picks which of the two base layers, ordinary or exclusive locking, the quota
  // layer is built on.
  const char* quotaBase = baseVfsName(StaticPrefMirrors::storage_sqlite_exclusiveLock_enabled());
  // The slot is filled before registration, so the destructor also frees a layer that SQLite
  // refused.
  auto registerLayer = [](sqlite3_vfs** aSlot, sqlite3_vfs* aVfs, bool aDefault) -> int {
    *aSlot = aVfs;
    if (!aVfs) {
      return SQLITE_OK;  // a layer that cannot be built is left out
    }
    return sqlite3_vfs_register(aVfs, aDefault ? 1 : 0);
  };
  int rc = registerLayer(&mBaseSqliteVFS, MakeBaseVfs(false), false);
  if (rc == SQLITE_OK) rc = registerLayer(&mBaseExclSqliteVFS, MakeBaseVfs(true), false);
  if (rc == SQLITE_OK) rc = registerLayer(&mQuotaSqliteVFS, MakeQuotaVfs(quotaBase), false);
  if (rc == SQLITE_OK) {
    // This layer sits on the quota layer by name. It becomes SQLite's default VFS only when
    // encryption is enabled, so that opens naming no VFS go through it.
    rc = registerLayer(&mObfuscatingSqliteVFS, MakeEncryptingVfs(quotaVfsName()),
                       EncryptionEnabled());
  }
  if (rc == SQLITE_OK) {
    rc = registerLayer(&mReadOnlyNoLockSqliteVFS, MakeReadOnlyNoLockVfs(), false);
  }
  if (rc != SQLITE_OK) {
    return convertResultCode(rc);
  }

  RefPtr<bqIObserverService> observers = services::GetObserverServiceInstance();
  if (!observers) {
    return BQ_ERROR_FAILURE;
  }
  bqresult rv = observers->AddObserver(this, kMemoryPressureTopic, false);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  rv = observers->AddObserver(this, kShutdownThreadsTopic, false);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Without a memory reporter manager nobody asks for SQLite's memory.
  (void)AddWeakMemoryReporter(this);
  (void)SetStorageSQLiteAmountFunction([] { return int64_t(sqlite3_memory_used()); });
  // Started last, so a set-up that failed earlier never starts it.
  DatabaseKeyStore::Start();
  return BQ_OK;
}

Service::~Service() {
  (void)RemoveWeakMemoryReporter(this);  // the manager may be gone already
  (void)SetStorageSQLiteAmountFunction(nullptr);
  if (sSingleton == this) {
    sSingleton = nullptr;
  }
  // The list's references go before the layers below are taken away, because an open database
  // needs its VFS.
  mConnections.Clear();
  // The reverse of the registration order, so a layer goes before the one it is built on.
  sqlite3_vfs* layers[] = {mReadOnlyNoLockSqliteVFS, mObfuscatingSqliteVFS, mQuotaSqliteVFS,
                           mBaseExclSqliteVFS, mBaseSqliteVFS};
  for (sqlite3_vfs* layer : layers) {
    if (layer) {
      (void)sqlite3_vfs_unregister(layer);  // only fails for a layer never registered
      // Freed only after unregistering, as SQLite keeps registered layers in a list of pointers.
      FreeVfs(layer);
    }
  }
}

// ---- Opening --------------------------------------------------------------------------------

bqresult Service::OpenSpecialDatabase(const bqACString& aStorageKey, const bqACString& aName,
                                      uint32_t aConnectionFlags,
                                      hlvIStorageConnection** aConnection) {
  // "memory" is the one accepted key; anything else is refused before a connection is made.
  if (!aStorageKey.EqualsString(bqCString("memory"))) {
    return BQ_ERROR_INVALID_ARG;
  }
  int flags = SQLITE_OPEN_READWRITE;
  // The flag lets SQLite read the name as a URI; an unnamed database does without it.
  if (!aName.IsEmpty()) {
    flags |= SQLITE_OPEN_URI;
  }
  RefPtr<Connection> connection =
      new Connection(this, flags, Connection::SYNC_ALLOWED, bqCString("memory"),
                     ConnectionFlagInterruptible(aConnectionFlags));
  bqresult rv = connection->initialize(aStorageKey, aName);
  // On failure aConnection is not written, and the local reference drops the connection that could
  // not be opened.
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aConnection = static_cast<hlvIStorageConnection*>(connection.forget());
  return BQ_OK;
}

bqresult Service::openFileDatabase(bqIFile* aDatabaseFile, int aFlags, uint32_t aConnectionFlags,
                                   hlvIStorageConnection** aConnection) {
  if (!aDatabaseFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The leaf name later becomes part of the connection's path in CollectReports.
  bqCString telemetryName;
  bqresult rv = aDatabaseFile->GetNativeLeafName(telemetryName);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  RefPtr<Connection> connection =
      new Connection(this, aFlags, Connection::SYNC_ALLOWED, telemetryName,
                     ConnectionFlagInterruptible(aConnectionFlags));
  rv = connection->initialize(aDatabaseFile);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aConnection = static_cast<hlvIStorageConnection*>(connection.forget());
  return BQ_OK;
}

bqresult Service::OpenDatabase(bqIFile* aDatabaseFile, uint32_t aConnectionFlags,
                               hlvIStorageConnection** aConnection) {
  // With a shared cache, connections of this process to the same file can use one page cache;
  // OpenUnsharedDatabase gives each its own.
  return openFileDatabase(aDatabaseFile,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_SHAREDCACHE,
                          aConnectionFlags, aConnection);
}

bqresult Service::OpenUnsharedDatabase(bqIFile* aDatabaseFile, uint32_t aConnectionFlags,
                                       hlvIStorageConnection** aConnection) {
  return openFileDatabase(aDatabaseFile,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_PRIVATECACHE,
                          aConnectionFlags, aConnection);
}

bqresult Service::OpenDatabaseWithFileURL(bqIFileURL* aFileURL,
                                          const bqACString& aTelemetryFilename,
                                          uint32_t aConnectionFlags,
                                          hlvIStorageConnection** aConnection) {
  if (!aFileURL) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCString telemetryName(aTelemetryFilename);
  // A name given by the caller wins; otherwise the leaf name of the file behind the URL is used.
  if (telemetryName.IsEmpty()) {
    RefPtr<bqIFile> file;
    bqresult rv = aFileURL->GetFile(getter_AddRefs(file));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    rv = file->GetNativeLeafName(telemetryName);
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  RefPtr<Connection> connection = new Connection(
      this, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_SHAREDCACHE | SQLITE_OPEN_URI,
      Connection::SYNC_ALLOWED, telemetryName, ConnectionFlagInterruptible(aConnectionFlags));
  bqresult rv = connection->initialize(aFileURL);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aConnection = static_cast<hlvIStorageConnection*>(connection.forget());
  return BQ_OK;
}

bqresult Service::OpenAsyncDatabase(bqIVariant* aDatabaseStore, uint32_t aOpenFlags, uint32_t,
                                    hlvIStorageCompletionCallback* aCallback) {
  if (!BQ_IsMainThread()) {
    return BQ_ERROR_NOT_SAME_THREAD;
  }
  if (!aDatabaseStore || !aCallback) {
    return BQ_ERROR_INVALID_ARG;
  }
  const bool shared = aOpenFlags & OPEN_SHARED;
  const bool ignoreLockingMode = aOpenFlags & OPEN_IGNORE_LOCKING_MODE;
  // Ignoring the locking mode implies read-only. OPEN_IGNORE_LOCKING_MODE alone on a file
  // therefore gives SQLITE_OPEN_PRIVATECACHE with SQLITE_OPEN_READONLY, and the file is not
  // created if absent.
  const bool readOnly = (aOpenFlags & OPEN_READONLY) || ignoreLockingMode;
  const bool openNotExclusive = aOpenFlags & OPEN_NOT_EXCLUSIVE;

  RefPtr<bqIFile> storageFile;
  bqCString telemetryName("memory");
  // These flags serve the in-memory case and are replaced below when a file is given.
  int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  RefPtr<bqISupports> object;
  // The store is either an object, which must be a file, or the string "memory". For the string,
  // storageFile stays null and is passed on that way.
  if (BQ_SUCCEEDED(aDatabaseStore->GetAsISupports(getter_AddRefs(object))) && object) {
    RefPtr<bqIFile> file;
    if (BQ_FAILED(CallQueryInterface(object.get(), getter_AddRefs(file))) || !file) {
      return BQ_ERROR_INVALID_ARG;
    }
    // The execution thread works on its own copy, so the caller can go on using the file object it
    // passed in.
    bqresult rv = file->Clone(getter_AddRefs(storageFile));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    rv = storageFile->GetNativeLeafName(telemetryName);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    flags = (shared ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE) |
            (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  } else {
    bqCString key;
    if (BQ_FAILED(aDatabaseStore->GetAsAUTF8String(key)) ||
        !key.EqualsString(bqCString("memory"))) {
      return BQ_ERROR_INVALID_ARG;
    }
  }

  // Asynchronous connections are made interruptible whatever the caller passes; the third
  // parameter is not read.
  RefPtr<Connection> connection = new Connection(this, flags, Connection::ASYNC_ONLY, telemetryName,
                                                 true, ignoreLockingMode, openNotExclusive);
  bqIThread* target = connection->asyncExecutionTarget();
  if (!target) {
    // Late in shutdown no thread can be made: fail without dispatching.
    return BQ_ERROR_NOT_AVAILABLE;
  }
  RefPtr<bqIRunnable> event = new AsyncInitDatabase(connection, storageFile, -1, aCallback);
  // The return value tells only whether the event was dispatched. The result of the open itself
  // comes through aCallback.
  return target->Dispatch(std::move(event), bqIEventTarget::DISPATCH_NORMAL);
}

// ---- Registration ---------------------------------------------------------------------------

void Service::registerConnection(Connection* aConnection) {
  std::lock_guard<detail::MutexImpl> lock(mRegistrationMutex);
  mConnections.AppendElement(RefPtr<Connection>(aConnection));
}

void Service::unregisterConnection(Connection* aConnection) {
  // The connection was constructed with a pointer to this service, so destroying it could release
  // the last reference to the service while this method still runs.
  RefPtr<Service> kungFuDeathGrip = this;
  RefPtr<Connection> removed;
  {
    std::lock_guard<detail::MutexImpl> lock(mRegistrationMutex);
    for (uint32_t i = 0; i < mConnections.Length(); ++i) {
      if (mConnections[i] == aConnection) {
        // Moved out first, so that removing the element destroys nothing while the mutex is held.
        // A connection that is not in the list changes nothing.
        removed = std::move(mConnections[i]);
        mConnections.RemoveElementAt(i);
        break;
      }
    }
  }
  // Dropping the reference may destroy the connection: outside the lock.
  removed = nullptr;
}

// Replaces the contents of aConnections with strong references. Callers can then loop without the
// mutex, even if a connection unregisters itself meanwhile.
void Service::getConnections(bqTArray<RefPtr<Connection>>& aConnections) {
  std::lock_guard<detail::MutexImpl> lock(mRegistrationMutex);
  aConnections.Clear();
  for (const RefPtr<Connection>& connection : mConnections) {
    aConnections.AppendElement(RefPtr<Connection>(connection));
  }
}

void Service::shrinkConnectionMemory() {
  bqTArray<RefPtr<Connection>> connections;
  getConnections(connections);
  const bqCString shrink("PRAGMA shrink_memory");
  for (const RefPtr<Connection>& connection : connections) {
    if (!connection->connectionReady()) {
      continue;
    }
    if (connection->operationAllowed(Connection::ConnectionOperation::SYNCHRONOUS)) {
      bool onOpener = false;
      bqISerialEventTarget* opener = connection->openerTarget();
      if (BQ_SUCCEEDED(opener->IsOnCurrentThread(&onOpener)) && onOpener) {
        // An available execution thread does the work, which spares the opener thread the wait.
        if (connection->executionThreadAvailable()) {
          RefPtr<hlvIStoragePendingStatement> pending;
          (void)connection->ExecuteSimpleSQLAsync(shrink, nullptr, getter_AddRefs(pending));
        } else {
          (void)connection->ExecuteSimpleSQL(shrink);  // shrinking is best effort
        }
      } else {
        // The lambda holds this reference, so the connection stays alive until the opener thread
        // runs it.
        RefPtr<Connection> target = connection;
        (void)opener->Dispatch(
            NewRunnableFunction("Service::shrinkConnectionMemory",
                                [target, shrink] { (void)target->ExecuteSimpleSQL(shrink); }),
            bqIEventTarget::DISPATCH_NORMAL);  // best effort as well
      }
    } else {
      RefPtr<hlvIStoragePendingStatement> pending;
      (void)connection->ExecuteSimpleSQLAsync(shrink, nullptr, getter_AddRefs(pending));
    }
  }
}

bqresult Service::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  if (strcmp(aTopic, kMemoryPressureTopic) == 0) {
    shrinkConnectionMemory();
  } else if (strcmp(aTopic, kShutdownThreadsTopic) == 0) {
    // Removing the observers may drop the last outside reference to this service, which is still
    // needed below.
    RefPtr<Service> kungFuDeathGrip = this;
    RefPtr<bqIObserverService> observers = services::GetObserverServiceInstance();
    if (observers) {
      (void)observers->RemoveObserver(this, kMemoryPressureTopic);  // absent is fine
      (void)observers->RemoveObserver(this, kShutdownThreadsTopic);
    }
    (void)SpinEventLoopUntil("storage::Service::Observe(kelcom-shutdown-threads)", [&] {
      // The list is read anew at each check, since connections leave it as they close. Events keep
      // running between checks, so closes that need this thread can finish. Only connections
      // already closing are waited for; an open one does not hold up shutdown.
      bqTArray<RefPtr<Connection>> connections;
      getConnections(connections);
      for (const RefPtr<Connection>& connection : connections) {
        if (connection->closingInProgress()) {
          return false;
        }
      }
      return true;
    });  // stops early only when the thread has no events left to wait for
  }
  return BQ_OK;
}

bqresult Service::CollectReports(bqIHandleReportCallback* aCallback, bqISupports* aData, bool) {
  bqTArray<RefPtr<Connection>> connections;
  getConnections(connections);
  const bqCString process;
  int64_t total = 0;
  struct Status {
    const char* mName;
    int32_t mOption;
    const char* mDescription;
  };
  // The shared variant of the cache counter divides a shared page cache among its connections, so
  // adding up the connections does not count it several times.
  static const Status kStatuses[] = {
      {"stmt", SQLITE_DBSTATUS_STMT_USED,
       "Memory (approximate) used by all prepared statements used by connections to this "
       "database."},
      {"cache", SQLITE_DBSTATUS_CACHE_USED_SHARED,
       "Memory (approximate) used by all pager caches used by connections to this database."},
      {"schema", SQLITE_DBSTATUS_SCHEMA_USED,
       "Memory (approximate) used to store the schema for all databases associated with "
       "connections to this database."},
  };
  for (const RefPtr<Connection>& connection : connections) {
    // The SQLite mutex before the thread-state mutex, the one order every path keeps.
    SQLiteMutexAutoLock dbLock(connection->mDbMutex);
    std::lock_guard<detail::MutexImpl> lock(connection->mThreadStateMutex);
    // Asked with both mutexes held, just before the counters are read; a connection that is not
    // ready adds nothing to the total.
    if (!connection->connectionReady()) {
      continue;
    }
    // An in-memory database without a name of its own reports as
    // explicit/storage/sqlite/memory/stmt-used, and likewise for cache and schema.
    bqCString prefix("explicit/storage/sqlite/");
    prefix.AppendString(connection->telemetryName());
    prefix.AppendChar('/');
    for (const Status& status : kStatuses) {
      const int32_t amount = connection->databaseStatus(status.mOption);
      bqCString path(prefix);
      path.AppendChars(status.mName);
      path.AppendChars("-used");
      (void)aCallback->Callback(process, path, KIND_HEAP, UNITS_BYTES, amount,
                                bqCString(status.mDescription), aData);  // reports are advisory
      // The sum is taken from SQLite's overall figure afterwards: with 100000 bytes in use and
      // 70000 reported here, "other" shows 30000.
      total += amount;
    }
  }
  (void)aCallback->Callback(process, bqCString("explicit/storage/sqlite/other"), KIND_HEAP,
                            UNITS_BYTES, sqlite3_memory_used() - total,
                            bqCString("All unclassified sqlite memory."), aData);
  return BQ_OK;
}

}  // namespace halvane::storage

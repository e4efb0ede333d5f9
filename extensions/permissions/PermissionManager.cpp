/*
 * Keeps permissions by origin and type in a memory table, mirrors the lasting ones to a SQLite
 * file and holds a second table of permissions bound to one tab. Single records change through
 * ApplyPermissionChange, which updates memory, queues the database write, tells content processes
 * and notifies observers. Database work runs as tasks on a thread of its own, while mMonitor
 * guards the table, the type names and the defaults. Users of the table pass through
 * WaitForInitialRead, which finishes loading the stored rows. Content processes have no database
 * and are filled by messages from the parent.
 */
#include "extensions/permissions/PermissionManager.h"

#include <algorithm>
#include <memory>

#include "extensions/permissions/PermissionNeighbours.h"
#include "kelcom/build/KelcomInit.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/ds/bqHashPropertyBag.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/reflect/bqSupportsPrimitives.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "modules/libpref/store/bqPrefBranch.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/wardlock3/kerntime.h"
#include "storage/hlvIStorage.h"
#include "storage/hlvStorageService.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIURI.h"

namespace halvane::permissions {

namespace {

using PM = bqIPermissionManager;

// The process's instance (holding one reference) and whether shutdown has started; main thread.
PermissionManager* sInstance = nullptr;
// Set by BlockShutdown, so that GetOrCreateInstance does not make a second manager after the first
// has been closed and released.
bool sShutdownStarted = false;
// The last delay armed for a tab timer, in milliseconds after clamping; read by tests only.
uint32_t sLastBrowserTimerDelay = 0;

// The manager reference a database task holds: given back on the main thread, where the
// manager's last release must happen (its preference branch and observers live there).
class ManagerRef {
 public:
  explicit ManagerRef(PermissionManager* aManager) : mManager(aManager) {}
  ManagerRef(const ManagerRef& aOther) : mManager(aOther.mManager) {}
  ManagerRef(ManagerRef&& aOther) : mManager(std::move(aOther.mManager)) {}
  ~ManagerRef() {
    // Null after a move, in which case the new holder does the release and nothing is left to do
    // here.
    if (mManager) {
      // Refused only once the main thread is gone, when nothing is left to release it anyway.
      (void)ReleaseOnMainThread("PermissionManager", std::move(mManager));
    }
  }
  PermissionManager* operator->() const { return mManager.get(); }
  PermissionManager* get() const { return mManager.get(); }

 private:
  RefPtr<PermissionManager> mManager;
};
// A test clock that replaces the real one while it is not null.
int64_t (*sClock)() = nullptr;

// "idle-daily" is not in this list: Init adds it on its own, and BlockShutdown takes it away again
// explicitly.
constexpr const char* kObservedTopics[] = {"profile-do-change",
                                           "testonly-reload-permissions-from-disk",
                                           "last-pb-context-exited", "browsing-context-discarded"};
// Types whose answer falls back to a "permissions.default." preference when no record decides; see
// TestPrelude.
constexpr const char* kDefaultPrefTypes[] = {
    "camera", "microphone", "geo", "desktop-notification", "shortcuts", "screen-wake-lock"};
// Must name the same types as IsStrippedOriginType. CollectForPrincipal looks these up one by one
// under the stripped key, so a type missing here would drop out of its listing when the principal
// carries ids.
constexpr const char* kStrippedTypes[] = {"cookie", "https-only-load-insecure", "ipp-vpn"};

std::string ToStd(const bqACString& aText) {
  return std::string(aText.BeginReading(), aText.Length());
}
bqCString ToBq(const std::string& aText) { return bqCString(aText.data(), aText.size()); }

// Types that pass are written to the database; the rest live in memory only. The mask drops the
// bit of value 2 before the comparison, so an expire type that differs from EXPIRE_SESSION only in
// that bit counts as not persistent either.
bool IsPersistentExpire(uint32_t aExpireType) {
  return (aExpireType & ~uint32_t(2)) != PM::EXPIRE_SESSION;
}

bool InList(const TypeList& aList, const std::string& aType) {
  for (const std::string& t : aList) {
    if (t == aType) return true;
  }
  return false;
}

// The permission object handed to callers and observers: immutable.
class PermissionItem final : public bqIPermission {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // Null means that no content principal could be rebuilt from the caller's origin, so there is no
  // item to hand out.
  static bqCOMPtr<bqIPermission> Create(bqIPrincipal* aPrincipal, const std::string& aType,
                                        uint32_t aCapability, uint32_t aExpireType,
                                        int64_t aExpireTime, int64_t aModificationTime,
                                        uint64_t aBrowserId = 0) {
    if (!aPrincipal) return nullptr;
    // The stored principal: the caller's origin with the ids the isolation preferences ignore
    // cleared (never force-stripped, whatever the type).
    OriginAttributes attrs = aPrincipal->Attributes();
    StripAttributes(attrs, false);
    std::string origin;
    bqCOMPtr<bqIPrincipal> principal;
    if (BQ_FAILED(aPrincipal->GetOriginNoSuffix(origin)) ||
        BQ_FAILED(CreateContentPrincipalFromSpec(origin, attrs, getter_AddRefs(principal))) ||
        !principal) {
      return nullptr;
    }
    return bqCOMPtr<bqIPermission>(new PermissionItem(principal, aType, aCapability, aExpireType,
                                                      aExpireTime, aModificationTime, aBrowserId));
  }

  // The temporary copy gives the caller a reference of its own, while mPrincipal keeps the one
  // held here.
  bqresult GetPrincipal(bqIPrincipal** aPrincipal) override {
    *aPrincipal = bqCOMPtr<bqIPrincipal>(mPrincipal).forget();
    return BQ_OK;
  }
  bqresult GetType(bqACString& aType) override {
    aType.AssignChars(mType.data(), mType.size());
    return BQ_OK;
  }
  bqresult GetCapability(uint32_t* aValue) override { return Out(aValue, mCapability); }
  bqresult GetExpireType(uint32_t* aValue) override { return Out(aValue, mExpireType); }
  bqresult GetExpireTime(int64_t* aValue) override { return Out(aValue, mExpireTime); }
  bqresult GetModificationTime(int64_t* aValue) override { return Out(aValue, mModificationTime); }
  bqresult GetBrowserId(uint64_t* aValue) override { return Out(aValue, mBrowserId); }
  bqresult Matches(bqIPrincipal* aPrincipal, bool aExactHost, bool* aResult) override {
    if (!aPrincipal) return BQ_ERROR_INVALID_ARG;
    *aResult = mPrincipal->EqualsForPermission(aPrincipal, aExactHost);
    return BQ_OK;
  }
  // The URI gets default attributes, so an item whose principal carries other attributes is
  // compared with an origin that has none of them.
  bqresult MatchesURI(bqIURI* aURI, bool aExactHost, bool* aResult) override {
    if (!aURI) return BQ_ERROR_INVALID_ARG;
    bqCOMPtr<bqIPrincipal> principal;
    BQ_TRY(CreateContentPrincipal(aURI, OriginAttributes(), getter_AddRefs(principal)));
    if (!principal) return BQ_ERROR_FAILURE;
    return Matches(principal, aExactHost, aResult);
  }

 private:
  PermissionItem(bqIPrincipal* aPrincipal, std::string aType, uint32_t aCapability,
                 uint32_t aExpireType, int64_t aExpireTime, int64_t aModificationTime,
                 uint64_t aBrowserId)
      : mPrincipal(aPrincipal),
        mType(std::move(aType)),
        mCapability(aCapability),
        mExpireType(aExpireType),
        mExpireTime(aExpireTime),
        mModificationTime(aModificationTime),
        mBrowserId(aBrowserId) {}
  ~PermissionItem() = default;
  template <class T>
  static bqresult Out(T* aOut, T aValue) {
    if (!aOut) return BQ_ERROR_INVALID_ARG;
    *aOut = aValue;
    return BQ_OK;
  }

  const bqCOMPtr<bqIPrincipal> mPrincipal;
  const std::string mType;
  const uint32_t mCapability;
  const uint32_t mExpireType;
  const int64_t mExpireTime;
  const int64_t mModificationTime;
  const uint64_t mBrowserId;
};

BQ_IMPL_ISUPPORTS(PermissionItem, bqIPermission)

}  // namespace

BQ_IMPL_ADDREF(PermissionManager)
BQ_IMPL_RELEASE(PermissionManager)
BQ_IMPL_QUERY_INTERFACE(PermissionManager, bqIPermissionManager, bqIObserver,
                        bqISupportsWeakReference, bqIAsyncShutdownBlocker)

PermissionManager::PermissionManager() : mIsContent(!IsParentProcessType()) {}
PermissionManager::PermissionManager(bool aIsContent) : mIsContent(aIsContent) {}

// This manager is not put into sInstance, so it lives beside the process's own and goes with its
// last reference.
RefPtr<PermissionManager> PermissionManager::CreateForContentProcessForTesting() {
  RefPtr<PermissionManager> manager = new PermissionManager(true);
  if (BQ_FAILED(manager->Init())) return nullptr;
  return manager;
}
PermissionManager::~PermissionManager() = default;

// Dividing by 1000 gives milliseconds, the unit of all expiry, modification and interaction times
// here. Code that needs the time calls this method, so that the test clock reaches it.
int64_t PermissionManager::NowMs() { return sClock ? sClock() : int64_t(KT_Now() / 1000); }
void PermissionManager::SetClockForTesting(int64_t (*aNowMs)()) { sClock = aNowMs; }

// An existing manager is returned even while shutdown runs; only making a new one is refused. A
// manager whose Init fails is not remembered, so the next call tries again from the start.
RefPtr<PermissionManager> PermissionManager::GetOrCreateInstance() {
  if (sInstance) return RefPtr<PermissionManager>(sInstance);
  if (sShutdownStarted) return nullptr;
  if (AppShutdown::HasReachedPhase(ShutdownPhase::KelcomWillShutdown)) return nullptr;
  RefPtr<PermissionManager> manager = new PermissionManager();
  if (BQ_FAILED(manager->Init())) return nullptr;
  sInstance = manager;
  sInstance->AddRef();  // the process's reference, dropped by the shutdown close
  if (manager->mIsContent) {
    // Content processes have no blocker: the reference goes at the last shutdown phase.
    class InstanceClearer final : public ShutdownListEntry {
     public:
      void Shutdown() override { ResetInstanceForTesting(); }
    };
    AddToShutdownPhaseList(new InstanceClearer(), ShutdownPhase::KelcomShutdownFinal);
  }
  return manager;
}

// The raw pointer carries one reference that the receiver has to give back. It comes from a null
// manager when none can be made.
bqISupports* PermissionManager::GetForRegistry() {
  RefPtr<PermissionManager> manager = GetOrCreateInstance();
  return static_cast<bqIPermissionManager*>(manager.forget());
}

bool PermissionManager::InstanceReleased() { return !sInstance; }

// The global pointer is cleared before the release, so nothing that runs during destruction can
// reach the object through it.
void PermissionManager::ResetInstanceForTesting() {
  sShutdownStarted = false;
  if (PermissionManager* instance = sInstance) {
    sInstance = nullptr;
    instance->Release();
  }
}

bqresult PermissionManager::Init() {
  Lock lock(mMonitor);
  if (AppShutdown::HasReachedPhase(ShutdownPhase::KelcomWillShutdown)) {
    return BQ_ERROR_ILLEGAL_DURING_SHUTDOWN;
  }
  // Read once here. The database thread consults this member later instead of the preference, so a
  // change while running does not switch modes halfway.
  mMemoryOnly = Preferences::GetBoolOr("permissions.memory_only", false);
  if (!Preferences::InitStaticMembers()) return BQ_ERROR_NOT_AVAILABLE;
  mDefaultPrefBranch = new bqPrefBranch("permissions.default.", PrefValueKind::User);
  if (mIsContent) {
    // Without a file or a thread there is nothing to wait for: WaitForInitialRead returns at once,
    // and the table fills as the parent sends permissions.
    mState = int32_t(State::Ready);
    return BQ_OK;
  }
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    for (const char* topic : kObservedTopics) BQ_TRY(obs->AddObserver(this, topic, true));
  }
  // The blocker is what holds shutdown back until queued writes are done and the file is closed,
  // so Init fails when it cannot be registered.
  bqCOMPtr<bqIAsyncShutdownService> shutdown = GetAsyncShutdownServiceInstance();
  bqCOMPtr<bqIAsyncShutdownClient> client;
  if (!shutdown || BQ_FAILED(shutdown->GetKelcomWillShutdown(getter_AddRefs(client))) || !client) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  BQ_TRY(client->AddBlocker(this, bqString(u"extensions/permissions/PermissionManager"), 854,
                            bqString()));
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    BQ_TRY(obs->AddObserver(this, "idle-daily", false));
    // Remembered so that BlockShutdown removes the "idle-daily" observer only if it was added.
    mObserving = true;
  }
  // The storage service answers only on the main thread; the database opens on "Permission".
  mStorageService = RefPtr<hlvIStorageService>(storage::Service::GetOrCreate().get());
  if (BQ_FAILED(BQ_NewNamedThread(bqDependentCString("Permission"), getter_AddRefs(mThread)))) {
    return BQ_ERROR_FAILURE;
  }
  // Must come after the thread exists. Dispatch drops a task when there is no thread; mState would
  // then stay Initializing and WaitForInitialRead would never return.
  StartDatabaseInit(lock, false);
  return BQ_OK;
}

// ---- Start-up and the database ------------------------------------------------------------

void PermissionManager::StartDatabaseInit(const Lock&, bool aRemoveFile) {
  // Set before the task is queued, so that whoever takes the monitor next waits for this read
  // instead of seeing the table without the stored rows.
  mState = int32_t(State::Initializing);
  mStoredRows.clear();
  // The path is resolved once and kept. "permissionDBPDir" is tried first, then "ProfD"; with
  // neither the manager becomes Ready without a database, and mPermissionsFile stays null, which
  // is what makes "profile-do-change" try again.
  if (!mPermissionsFile) {
    bqCOMPtr<bqIFile> dir;
    bqDirectoryService* service = bqDirectoryService::gService;
    if (!service ||
        (BQ_FAILED(service->Get("permissionDBPDir", bqIFile::kIID,
                                reinterpret_cast<void**>(getter_AddRefs(dir)))) &&
         BQ_FAILED(service->Get("ProfD", bqIFile::kIID,
                                reinterpret_cast<void**>(getter_AddRefs(dir))))) ||
        !dir || BQ_FAILED(dir->AppendNative(bqDependentCString("permissions.sqlite")))) {
      mState = int32_t(State::Ready);
      return;
    }
    mPermissionsFile = dir;
  }
  // The stream is opened here because LoadDefaultsStream belongs to the main thread; it is read
  // and closed on the database thread.
  bqCOMPtr<bqIInputStream> defaults = LoadDefaultsStream();
  // The task holds the monitor for the whole read, so others either wait for the lock or in
  // WaitForInitialRead. It then posts a main-thread task that finishes the import even when nobody
  // asks for a permission.
  Dispatch("InitializeDatabaseTask", [self = ManagerRef(this), aRemoveFile, defaults]() {
    Lock lock(self->mMonitor);
    (void)self->InitializeDatabase(aRemoveFile, defaults);  // a failure leaves memory only
    (void)DispatchToMainThread(NewRunnableFunction("CompleteInitialReadTask", [self]() {
      Lock lock(self->mMonitor);
      self->WaitForInitialRead(lock);
    }));
    // Wakes a caller blocked in WaitForInitialRead, which can go on once this task gives the
    // monitor back.
    self->mCondVar.notify_one();
  });
}

// Serves the first opening as well as each reopening, so a connection left from before is closed
// first. Runs on the database thread.
bqresult PermissionManager::OpenDatabaseConnection() {
  if (!mStorageService) return BQ_ERROR_UNEXPECTED;
  if (mConnection) {
    (void)mConnection->Close();  // replaced below whatever the close says
    mConnection = nullptr;
  }
  // An in-memory database takes the same schema and statements, so the code above this call needs
  // no second path for writes.
  if (mMemoryOnly) {
    return mStorageService->OpenSpecialDatabase(bqDependentCString("memory"), bqCString(), 0,
                                                getter_AddRefs(mConnection));
  }
  return mStorageService->OpenDatabase(mPermissionsFile, 0, getter_AddRefs(mConnection));
}

// The text is copied into the task, because on the main thread it may run after the caller's
// buffer is gone.
void PermissionManager::LogToConsole(const char* aText) {
  std::string text(aText);
  (void)CallOnMainThread("PermissionConsole", [text]() {
    if (bqCOMPtr<bqIConsoleService> console = services::GetConsoleService()) {
      bqString wide;
      AssignUtf8AsUtf16(wide, std::span<const char>(text.data(), text.size()));
      (void)console->LogStringMessage(wide.get());  // the console's own failure is no concern
    }
  });
}

// A damaged file is kept aside under a time stamp before a fresh one is made, so that no stored
// permission is destroyed.
bqresult PermissionManager::MoveAsideAndReopen(const char* aFirstMessage,
                                               const char* aRemovedMessage, const char* aMetric) {
  LogToConsole(aFirstMessage);
  // The first letter of aMetric picks the counter. 'c' counts a corrupted file before the move is
  // tried; 'd' counts a defective one further down, only after it has really been moved.
  if (aMetric[0] == 'c') GetPermissionHooks().addCounter("permissions.sqlCorrupted", 1);
  // The connection has to be closed before the rename, or it would go on using the file under its
  // new name.
  if (mConnection) {
    (void)mConnection->Close();  // the file is moved aside whatever the close says
    mConnection = nullptr;
  }
  // The stamp is UTC to the second, 14 digits after "corrupt-", so files put aside at different
  // seconds get different names.
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char name[64];
  strftime(name, sizeof(name), "permissions.sqlite.corrupt-%Y%m%d%H%M%S", &utc);
  BQ_TRY(mPermissionsFile->MoveToNative(nullptr, bqDependentCString(name)));
  // MoveTo renames the object too: point it at the database's name again.
  BQ_TRY(mPermissionsFile->SetNativeLeafName(bqDependentCString("permissions.sqlite")));
  LogToConsole(aRemovedMessage);
  if (aMetric[0] == 'd') GetPermissionHooks().addCounter("permissions.defectiveSqlRemoved", 1);
  BQ_TRY(OpenDatabaseConnection());
  LogToConsole("OpenDatabase to permissions.sqlite is successful!");
  return BQ_OK;
}

bqresult PermissionManager::InitializeDatabase(bool aRemoveFile, bqIInputStream* aDefaults) {
  // The inner function returns at the first failure, and the code after it does the cleaning up
  // for all of those exits. The caller is on the database thread and holds the monitor.
  bqresult rv = [&]() -> bqresult {
    if (aRemoveFile && !mMemoryOnly) {
      bool exists = false;
      BQ_TRY(mPermissionsFile->Exists(&exists));
      if (exists) BQ_TRY(mPermissionsFile->Remove(false));
    }
    bqresult open = OpenDatabaseConnection();
    // Only the corruption error is answered with a fresh file. Any other failure to open is passed
    // on, and the file is left alone.
    if (open == BQ_ERROR_FILE_CORRUPTED && !mMemoryOnly) {
      BQ_TRY(MoveAsideAndReopen("permissions.sqlite is corrupted! Try again!",
                                "Corrupted permissions.sqlite has been removed.", "c"));
    } else if (BQ_FAILED(open)) {
      return open;
    }
    bool ready = false;
    // A connection that opened but is not ready gets one retry with the file moved aside. When the
    // fresh one is not ready either, the start-up gives up and the manager keeps its permissions
    // in memory.
    if (!mConnection || BQ_FAILED(mConnection->GetConnectionReady(&ready)) || !ready) {
      if (mMemoryOnly) return BQ_ERROR_UNEXPECTED;
      BQ_TRY(MoveAsideAndReopen("Fail to get connection to permissions.sqlite! Try again!",
                                "Defective permissions.sqlite has been removed.", "d"));
      if (!mConnection || BQ_FAILED(mConnection->GetConnectionReady(&ready)) || !ready) {
        return BQ_ERROR_UNEXPECTED;
      }
    }
    SchemaResult schema;
    // mLegacyRows receives rows that are still keyed by host. They are only collected here and
    // become origins in ConvertLegacyHostRows.
    bqresult migrated = CreateOrMigrateSchema(mConnection, NowMs(), mLegacyRows, schema);
    if (migrated == BQ_ERROR_FILE_CORRUPTED && !mMemoryOnly) {
      // A file that opens but whose pages are damaged shows only when it is first read.
      BQ_TRY(MoveAsideAndReopen("permissions.sqlite is corrupted! Try again!",
                                "Corrupted permissions.sqlite has been removed.", "c"));
      // One retry on the fresh file; its result replaces the first and is judged below like any
      // other.
      migrated = CreateOrMigrateSchema(mConnection, NowMs(), mLegacyRows, schema);
    }
    // Tested before the result is passed on, so that the message appears even when migrated holds
    // a failure.
    if (schema.mNewerFileUnreadable) {
      LogToConsole(
          "permissions.sqlite was written by a newer version and cannot be read; permissions "
          "are kept in memory for this session.");
    }
    BQ_TRY(migrated);
    PrepareStatements();
    // It is all four or none: PrepareStatements stops at the first that fails, which leaves that
    // one and those after it null.
    if (!mInsertStatement || !mDeleteStatement || !mUpdateStatement || !mInteractionStatement) {
      return BQ_ERROR_FAILURE;
    }
    // The defaults are read before the stored rows, so they are kept even if reading the rows
    // fails.
    ImportDefaultsFile(aDefaults, mDefaults);
    // Tables made just now hold nothing to read.
    if (schema.mTablesExisted) BQ_TRY(ReadStoredPermissions());
    return BQ_OK;
  }();
  if (BQ_FAILED(rv)) {
    ReleaseStatements();
    if (mConnection) {
      (void)mConnection->Close();  // memory only from here; nothing more to tell
      mConnection = nullptr;
    }
  }
  if (aDefaults) (void)aDefaults->Close();  // read to the end already
  // Set on failure too, because callers in WaitForInitialRead wait for the state to leave
  // Initializing. After a failure mConnection is null, and that is how later tasks know there is
  // nothing to write to.
  mState = int32_t(State::DatabaseReady);
  return rv;
}

// Prepares the four statements that the write tasks reuse, after letting go of any made on an
// earlier connection.
void PermissionManager::PrepareStatements() {
  ReleaseStatements();
  auto prepare = [&](const char* aSQL, bqCOMPtr<hlvIStorageStatement>& aOut) {
    return BQ_SUCCEEDED(
        mConnection->CreateStatement(bqDependentCString(aSQL), getter_AddRefs(aOut)));
  };
  (void)(prepare("INSERT INTO hlv_perms (id, origin, type, permission, expireType, expireTime, "
                 "modificationTime) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                 mInsertStatement) &&
         prepare("DELETE FROM hlv_perms WHERE id = ?1", mDeleteStatement) &&
         prepare("UPDATE hlv_perms SET permission = ?2, expireType= ?3, expireTime = ?4, "
                 "modificationTime = ?5 WHERE id = ?1",
                 mUpdateStatement) &&
         prepare("INSERT OR REPLACE INTO hlv_origin_interactions (origin, lastInteractionTime) "
                 "VALUES (?1, ?2)",
                 mInteractionStatement));  // the caller checks all four
}

// Has to run before the connection is closed, since SQLite keeps a connection busy while prepared
// statements on it are alive.
void PermissionManager::ReleaseStatements() {
  mInsertStatement = nullptr;
  mDeleteStatement = nullptr;
  mUpdateStatement = nullptr;
  mInteractionStatement = nullptr;
}

bqresult PermissionManager::ReadStoredPermissions() {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  bqCOMPtr<hlvIStorageStatement> stmt;
  BQ_TRY(mConnection->CreateStatement(bqDependentCString("SELECT MAX(id) FROM hlv_perms"),
                                      getter_AddRefs(stmt)));
  // MAX over an empty table still gives one row. New records continue from this number: with a
  // largest id of 41, the next record stored gets 42 from ++mLargestId.
  bool hasRow = false;
  while (BQ_SUCCEEDED(stmt->ExecuteStep(&hasRow)) && hasRow) {
    int64_t id = 0;
    BQ_TRY(stmt->GetInt64(0, &id));
    mLargestId = id;
  }
  // Leaves out timed permissions that are already over: a row is read unless its type is
  // EXPIRE_TIME and its time is not later than now.
  BQ_TRY(mConnection->CreateStatement(
      bqDependentCString("SELECT id, origin, type, permission, expireType, expireTime, "
                         "modificationTime FROM hlv_perms WHERE expireType != ?1 OR expireTime > "
                         "?2"),
      getter_AddRefs(stmt)));
  // Bind indexes start at 0 while the SQL numbers its parameters from ?1, so index 0 fills ?1 and
  // index 1 fills ?2.
  BQ_TRY(stmt->BindInt32ByIndex(0, int32_t(PM::EXPIRE_TIME)));
  BQ_TRY(stmt->BindInt64ByIndex(1, NowMs()));
  bool readError = false;
  while (true) {
    BQ_TRY(stmt->ExecuteStep(&hasRow));
    if (!hasRow) break;
    StoredPermissionRow row{};
    bqCString origin, type;
    int32_t i32 = 0;
    // One unreadable row does not stop the loop. The function still reports a failure at the end,
    // which closes the database, but the rows gathered so far stay in mStoredRows and are applied
    // to memory.
    if (BQ_FAILED(stmt->GetUTF8String(1, origin)) || BQ_FAILED(stmt->GetUTF8String(2, type))) {
      readError = true;
      continue;
    }
    row.mOrigin = ToStd(origin);
    row.mType = ToStd(type);
    (void)stmt->GetInt64(0, &row.mId);  // the columns are typed by the schema
    (void)stmt->GetInt32(3, &i32);
    row.mCapability = uint32_t(i32);
    (void)stmt->GetInt32(4, &i32);
    row.mExpireType = uint32_t(i32);
    (void)stmt->GetInt64(5, &row.mExpireTime);
    (void)stmt->GetInt64(6, &row.mModificationTime);
    mStoredRows.push_back(std::move(row));
  }
  return readError ? BQ_ERROR_FAILURE : BQ_OK;
}

// Blocks until the database task has read the file, then does the second half of the start-up on
// the calling thread. The caller holds the monitor; the wait gives it up meanwhile, which lets the
// database task take it. The first caller to see DatabaseReady does the import, and later ones
// return at once.
void PermissionManager::WaitForInitialRead(const Lock& aLock) {
  while (mState.load() == int32_t(State::Initializing)) mCondVar.wait(mMonitor);
  const State state = State(mState.load());
  if (state == State::Ready || state == State::Closed) return;
  if (state != State::DatabaseReady) HLV_CRASH("Invalid state");
  // Set before the import, because ApplyPermissionChange calls this method again; the inner call
  // must find Ready and return instead of starting the import a second time.
  mState = int32_t(State::Ready);
  ConvertLegacyHostRows(aLock);
  // The defaults go in before the stored rows, so that a stored row is judged against a default's
  // record already in the table.
  for (const DefaultPermission& entry : std::vector<DefaultPermission>(mDefaults)) {
    (void)ImportDefaultPermission(aLock, entry);  // a default that cannot be keyed is skipped
  }
  // Taken out of the member, which has to be empty for a later reload.
  std::vector<StoredPermissionRow> rows = std::move(mStoredRows);
  mStoredRows.clear();
  for (const StoredPermissionRow& row : rows) {
    // Rows that came from the file are not written again; only those converted from hosts
    // (mFromMigration) are, since the file does not hold them in this form yet. Nobody is
    // notified, because this restores a state and does not change it. The stored origin text is
    // passed along so that it is used unaltered.
    bqCOMPtr<bqIPrincipal> principal;
    if (BQ_FAILED(PrincipalFromOrigin(row.mOrigin, IsStrippedOriginType(row.mType),
                                      getter_AddRefs(principal))) ||
        !principal) {
      continue;
    }
    (void)ApplyPermissionChange(aLock, principal, row.mType, row.mCapability, row.mId,
                                row.mExpireType, row.mExpireTime, row.mModificationTime, Notify::No,
                                row.mFromMigration ? DBWrite::Yes : DBWrite::No,
                                &row.mOrigin);  // a row that cannot be applied is skipped
  }
  if (mState.load() == int32_t(State::Initializing)) HLV_CRASH("This state is impossible!");
}

// Runs with the import and not in the database task, because UpgradeHostToOrigin may consult the
// history on the main thread only. One host can stand for several origins, and the inserter is
// called for each of them.
void PermissionManager::ConvertLegacyHostRows(const Lock&) {
  std::vector<LegacyHostRow> rows = std::move(mLegacyRows);
  mLegacyRows.clear();
  for (const LegacyHostRow& row : rows) {
    UpgradeHostToOrigin(row.mHost, row.mType, row.mCapability, row.mExpireType, row.mExpireTime,
                        row.mModificationTime, HistoryLookup::OnMainThread,
                        [&](const std::string& aOrigin, const std::string& aType, uint32_t aCap,
                            uint32_t aExpireType, int64_t aExpireTime, int64_t aModTime) {
                          // An origin and type already present wins over the converted row,
                          // whether it was stored as such or came from an earlier host row.
                          for (const StoredPermissionRow& r : mStoredRows) {
                            if (r.mOrigin == aOrigin && r.mType == aType) return;
                          }
                          // The final true marks the row as converted, which makes
                          // WaitForInitialRead write it to the database.
                          mStoredRows.push_back({aOrigin, aType, row.mId, aCap, aExpireType,
                                                 aExpireTime, aModTime, true});
                        });
  }
}

// Puts one default into the table under cIDDefault, unnoticed by observers and never written to
// the file. The id is how other code tells defaults from permissions that were set.
bqresult PermissionManager::ImportDefaultPermission(const Lock& aLock,
                                                    const DefaultPermission& aEntry) {
  bqCOMPtr<bqIPrincipal> principal;
  BQ_TRY(PrincipalFromOrigin(aEntry.mOrigin, IsStrippedOriginType(aEntry.mType),
                             getter_AddRefs(principal)));
  if (!principal) return BQ_ERROR_FAILURE;
  bqresult rv =
      ApplyPermissionChange(aLock, principal, aEntry.mType, aEntry.mCapability, cIDDefault,
                            PM::EXPIRE_NEVER, 0, NowMs(), Notify::No, DBWrite::No);
  // With private browsing isolated, the key contains the private browsing id, so the default needs
  // a second record for id 1. Stripped types need none: their key drops the id, and one record
  // serves both.
  if (BQ_SUCCEEDED(rv) && StaticPrefMirrors::permissions_isolateBy_privateBrowsing() &&
      !IsStrippedOriginType(aEntry.mType)) {
    bqCOMPtr<bqIPrincipal> pb = CloneWithPrivateBrowsingId(principal, 1);
    if (!pb) return BQ_ERROR_FAILURE;
    rv = ApplyPermissionChange(aLock, pb, aEntry.mType, aEntry.mCapability, cIDDefault,
                               PM::EXPIRE_NEVER, 0, NowMs(), Notify::No, DBWrite::No);
  }
  return rv;
}

void PermissionManager::CloseDatabase(const Lock& aLock, CloseFollowUp aFollowUp,
                                      RefPtr<GenericPromise::Private> aDone) {
  // The initial read has to be over first; otherwise its task would set DatabaseReady after the
  // state was set to Closed below.
  WaitForInitialRead(aLock);
  // Closed makes later calls of WaitForInitialRead return at once, so the memory table can still
  // be used without a database.
  mState = int32_t(State::Closed);
  bqCOMPtr<bqIInputStream> defaults;
  if (aFollowUp == CloseFollowUp::Reopen) defaults = LoadDefaultsStream();
  // Queued like the writes, so those dispatched earlier are still carried out before the
  // connection goes.
  Dispatch("CloseDatabaseTask", [self = ManagerRef(this), aFollowUp, defaults, aDone]() {
    self->ReleaseStatements();
    if (self->mConnection) {
      (void)self->mConnection->Close();  // nothing more runs on it either way
      self->mConnection = nullptr;
      // Reopening removes the file and starts over with an empty one. InitializeDatabase sets
      // DatabaseReady, so the next caller of WaitForInitialRead imports the defaults again.
      if (aFollowUp == CloseFollowUp::Reopen) {
        Lock lock(self->mMonitor);
        (void)self->InitializeDatabase(true, defaults);  // a failure leaves memory only
      }
    }
    if (aDone) aDone->Resolve(true, "CloseDatabaseTask");
    // Last of all, and only after the connection is closed: once the blocker is gone, shutdown no
    // longer waits for this thread's work.
    if (aFollowUp == CloseFollowUp::RemoveBlocker) {
      (void)DispatchToMainThread(NewRunnableFunction("RemoveShutdownBlockerTask", [self]() {
        self->RemoveShutdownBlocker();
      }));  // refused only when the main thread is gone, and the process with it
    }
  });
}

// ---- Database thread ----------------------------------------------------------------------

template <class F>
void PermissionManager::Dispatch(const char* aName, F&& aTask) {
  // Null in content processes, which have no database; the task is dropped there.
  if (!mThread) return;
  // A thread that no longer takes work drops the task: the database is closed by then.
  (void)mThread->Dispatch(NewRunnableFunction(aName, std::forward<F>(aTask)),
                          bqIEventTarget::DISPATCH_NORMAL);
}

void PermissionManager::QueueDatabaseWrite(const Lock& aLock, Operation aOp, int64_t aId,
                                           const std::string& aOrigin, const std::string& aType,
                                           uint32_t aCapability, uint32_t aExpireType,
                                           int64_t aExpireTime, int64_t aModificationTime) {
  WaitForInitialRead(aLock);
  // The task gets copies of the strings, as it runs after the caller has moved on. The connection
  // and the prepared statements are used on the database thread, without the monitor.
  Dispatch("DatabaseWriteTask",
           [self = ManagerRef(this), aOp, aId, origin = ToBq(aOrigin), type = ToBq(aType),
            aCapability, aExpireType, aExpireTime, aModificationTime]() {
             // Null after a failed start-up or a close; the change then lives in memory only.
             if (!self->mConnection) return;
             hlvIStorageStatement* stmt = nullptr;
             bool bound = false;
             // In each of the three statements ?1 is the id, bound at index 0. Removing needs
             // nothing else, and Changing never touches origin or type, which is why callers pass
             // empty strings for those two.
             switch (aOp) {
               case Operation::Adding:
                 stmt = self->mInsertStatement;
                 bound = stmt && BQ_SUCCEEDED(stmt->BindInt64ByIndex(0, aId)) &&
                         BQ_SUCCEEDED(stmt->BindUTF8StringByIndex(1, origin)) &&
                         BQ_SUCCEEDED(stmt->BindUTF8StringByIndex(2, type)) &&
                         BQ_SUCCEEDED(stmt->BindInt32ByIndex(3, int32_t(aCapability))) &&
                         BQ_SUCCEEDED(stmt->BindInt32ByIndex(4, int32_t(aExpireType))) &&
                         BQ_SUCCEEDED(stmt->BindInt64ByIndex(5, aExpireTime)) &&
                         BQ_SUCCEEDED(stmt->BindInt64ByIndex(6, aModificationTime));
                 break;
               case Operation::Removing:
                 stmt = self->mDeleteStatement;
                 bound = stmt && BQ_SUCCEEDED(stmt->BindInt64ByIndex(0, aId));
                 break;
               case Operation::Changing:
                 stmt = self->mUpdateStatement;
                 bound = stmt && BQ_SUCCEEDED(stmt->BindInt64ByIndex(0, aId)) &&
                         BQ_SUCCEEDED(stmt->BindInt32ByIndex(1, int32_t(aCapability))) &&
                         BQ_SUCCEEDED(stmt->BindInt32ByIndex(2, int32_t(aExpireType))) &&
                         BQ_SUCCEEDED(stmt->BindInt64ByIndex(3, aExpireTime)) &&
                         BQ_SUCCEEDED(stmt->BindInt64ByIndex(4, aModificationTime));
                 break;
               // Operation::None writes nothing, and ApplyPermissionChange queues a replaced
               // default as Adding, so neither has a case here.
               default:
                 return;
             }
             // Run only when each value was bound, so that no half-filled row reaches the file.
             if (bound) (void)stmt->Execute();  // writes are fire-and-forget
           });
}

// Notes that the origin was used, which ExpireUnusedWithInteractions later weighs. The time is
// taken when the task runs, a little after the event itself.
void PermissionManager::RecordOriginInteraction(const std::string& aOrigin) {
  Dispatch("InteractionUpsertTask", [self = ManagerRef(this), origin = ToBq(aOrigin)]() {
    if (!self->mConnection || !self->mInteractionStatement) {
      return;
    }
    hlvIStorageStatement* stmt = self->mInteractionStatement;
    if (BQ_SUCCEEDED(stmt->BindUTF8StringByIndex(0, origin)) &&
        BQ_SUCCEEDED(stmt->BindInt64ByIndex(1, NowMs()))) {
      (void)stmt->Execute();  // fire-and-forget like every write
    }
  });
}

// Queues an empty task behind the pending writes; when the promise resolves, the writes dispatched
// before it have run. Without a thread there is nothing pending and it resolves at once.
bqresult PermissionManager::TestFlushPendingWrites(RefPtr<GenericPromise>* aResult) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  RefPtr<GenericPromise::Private> promise =
      new GenericPromise::Private("PermissionManager::TestFlushPendingWrites");
  *aResult = promise.get();
  bqCOMPtr<bqIThread> thread;
  {
    Lock lock(mMonitor);
    thread = mThread;
  }
  if (!thread) {
    promise->Resolve(true, "TestFlushPendingWrites");
    return BQ_OK;
  }
  (void)thread->Dispatch(
      NewRunnableFunction("FlushBarrierTask",
                          [promise]() { promise->Resolve(true, "FlushBarrierTask"); }),
      bqIEventTarget::DISPATCH_NORMAL);  // a closed thread never settles
  return BQ_OK;
}

bqresult PermissionManager::GetName(bqAString& aName) {
  aName.AssignChars(u"PermissionManager: Flushing data");
  return BQ_OK;
}

bqresult PermissionManager::BlockShutdown(bqIAsyncShutdownClient*) {
  // From here on no new manager is made, even after this one has been released.
  sShutdownStarted = true;
  Lock lock(mMonitor);
  if (mObserving) {
    mObserving = false;
    if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
      // The monitor is given back for the call into the observer service, so that foreign code
      // does not run under it.
      halvane::detail::MutexAutoUnlock unlock(mMonitor);
      (void)obs->RemoveObserver(this, "idle-daily");  // also gone with the service itself
    }
  }
  // This clears memory only. Writes already queued still reach the file, because the close task is
  // dispatched after them and removes the blocker when it is done.
  ClearMemoryTable(lock);
  CloseDatabase(lock, CloseFollowUp::RemoveBlocker, nullptr);
  return BQ_OK;
}

bqresult PermissionManager::GetState(bqIPropertyBag2** aState) {
  *aState = nullptr;
  bqCOMPtr<bqIWritablePropertyBag2> bag;
  BQ_TRY(CallCreateInstance("@halvane/hash-property-bag;1", getter_AddRefs(bag)));
  BQ_TRY(bag->SetPropertyAsInt32(bqString(u"state"), mState.load()));
  *aState = bag.forget();
  return BQ_OK;
}

void PermissionManager::RemoveShutdownBlocker() {
  if (bqCOMPtr<bqIAsyncShutdownService> shutdown = GetAsyncShutdownServiceInstance()) {
    bqCOMPtr<bqIAsyncShutdownClient> client;
    if (BQ_SUCCEEDED(shutdown->GetKelcomWillShutdown(getter_AddRefs(client))) && client) {
      (void)client->RemoveBlocker(this);  // absent when the barrier already let go
    }
  }
  // Drops the reference that GetOrCreateInstance took. The task running this method holds a
  // ManagerRef, so the object outlives the method even if that was the last other reference.
  if (PermissionManager* instance = sInstance) {
    sInstance = nullptr;
    instance->Release();
  }
}

// ---- Changes ------------------------------------------------------------------------------

PermissionManager::PermissionRecord* PermissionManager::TableEntry::Find(uint32_t aTypeIndex) {
  for (PermissionRecord& record : mRecords) {
    if (record.mTypeIndex == aTypeIndex) return &record;
  }
  return nullptr;
}

// Records store this index instead of the name. Names are appended and never removed one by one,
// so an index stays valid until ClearMemoryTable drops the names and the records together. A type
// not yet known gives -1 when aAdd is false.
int32_t PermissionManager::TypeIndex(const std::string& aType, bool aAdd) {
  for (size_t i = 0; i < mTypeNames.size(); ++i) {
    if (mTypeNames[i] == aType) return int32_t(i);
  }
  if (!aAdd) return -1;
  mTypeNames.push_back(aType);
  return int32_t(mTypeNames.size() - 1);
}

// A session permission with time 0 lasts for the whole session; with a time it ends like a timed
// one. The limit itself counts as expired: a time of 1000 is over when the clock reads 1000.
bool PermissionManager::IsExpired(const PermissionRecord& aRecord) const {
  return (aRecord.mExpireType == PM::EXPIRE_TIME ||
          (aRecord.mExpireType == PM::EXPIRE_SESSION && aRecord.mExpireTime != 0)) &&
         NowMs() >= aRecord.mExpireTime;
}

void PermissionManager::NotifyPermissionObservers(const Lock&, bqIPrincipal* aPrincipal,
                                                  const std::string& aType, uint32_t aCapability,
                                                  uint32_t aExpireType, int64_t aExpireTime,
                                                  int64_t aModificationTime,
                                                  const char16_t* aWord) {
  bqCOMPtr<bqIPermission> item = PermissionItem::Create(aPrincipal, aType, aCapability, aExpireType,
                                                        aExpireTime, aModificationTime);
  if (!item) return;
  // Observers may call back into the manager, so they run without the monitor. The table can
  // change meanwhile: callers must not use an entry, record or iterator they held before this
  // call.
  halvane::detail::MutexAutoUnlock unlock(mMonitor);
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    (void)obs->NotifyObservers(item, "perm-changed", aWord);  // observers' failures are theirs
  }
}

// Adds, changes or removes one record; UNKNOWN_ACTION asks for removal. It settles the key and
// expiry, tells content processes, compares with the record already there to choose an operation,
// then updates memory, queues the write and notifies. aId is cIDDefault for a default, the row's
// id for a stored one and 0 for a new one. aOriginForced replaces the text that is sent and
// written, not the table's key. The caller holds the monitor, which is released while observers
// run.
bqresult PermissionManager::ApplyPermissionChange(const Lock& aLock, bqIPrincipal* aPrincipal,
                                                  const std::string& aType, uint32_t aCapability,
                                                  int64_t aId, uint32_t aExpireType,
                                                  int64_t aExpireTime, int64_t aModificationTime,
                                                  Notify aNotify, DBWrite aDB,
                                                  const std::string* aOriginForced,
                                                  bool aAllowPersistInPrivateBrowsing) {
  WaitForInitialRead(aLock);
  const bool stripped = IsStrippedOriginType(aType);
  const bool siteScoped = IsSiteScopedType(aType);
  std::string origin;
  // The text is for the database and for messages. A content process with nothing to store skips
  // the work.
  if (!mIsContent || (aDB == DBWrite::Yes && IsPersistentExpire(aExpireType))) {
    if (aOriginForced) {
      origin = *aOriginForced;
    } else {
      BQ_TRY(KeyTextForPrincipal(aPrincipal, stripped, siteScoped, origin));
    }
  }
  // In private browsing a lasting permission is cut down to the session, so it does not reach the
  // file. Defaults, removals and callers that ask to persist are exempt. A timed permission keeps
  // its expire time and still ends then, because IsExpired honours the time of session permissions
  // too.
  if (aId != cIDDefault && aCapability != PM::UNKNOWN_ACTION && aExpireType != PM::EXPIRE_SESSION &&
      !aAllowPersistInPrivateBrowsing && aPrincipal->PrivateBrowsingId() != 0) {
    aExpireType = PM::EXPIRE_SESSION;
  }
  // Sent before the operation is chosen, and only to processes that hold this key. Preload types
  // have the empty key here, so they go to the processes that hold that one.
  if (!mIsContent && aNotify == Notify::Yes) {
    const IPCPermission permission{origin, aType, aCapability, aExpireType, aExpireTime};
    const std::string key = KeyForPermissionType(aPrincipal, aType);
    std::vector<uint64_t> processes;
    GetPermissionHooks().collectLiveProcesses(processes);
    for (uint64_t process : processes) {
      if (GetPermissionHooks().hasPermissionKey(process, key)) {
        (void)GetPermissionHooks().sendAddPermission(process, permission);  // a dead peer
      }
    }
  }
  const int32_t typeIndex = TypeIndex(aType, true);
  if (typeIndex < 0) return BQ_ERROR_OUT_OF_MEMORY;
  bqresult keyResult = BQ_OK;
  RefPtr<OriginKey> key = OriginKey::ForPrincipal(aPrincipal, stripped, siteScoped, &keyResult);
  if (!key) return keyResult;
  // Looking up with [] creates an empty entry when the key is new; dropEmptyEntry takes it out
  // again if no record is added.
  TableEntry& entry = mTable[key->Text()];
  if (!entry.mKey) entry.mKey = key;
  PermissionRecord* record = entry.Find(uint32_t(typeIndex));

  // The order of the tests matters. An equal record needs nothing, and for EXPIRE_NEVER the expire
  // time is ignored in that comparison. A change that is not a default takes over a default's
  // record, even a removal, which then stays as an UNKNOWN_ACTION record hiding the default. A
  // default never overwrites a record that exists. What remains is a removal or a change.
  Operation op;
  if (!record) {
    op = aCapability != PM::UNKNOWN_ACTION ? Operation::Adding : Operation::None;
  } else if (record->mCapability == aCapability && record->mExpireType == aExpireType &&
             (aExpireType == PM::EXPIRE_NEVER || record->mExpireTime == aExpireTime)) {
    op = Operation::None;
  } else if (record->mId == cIDDefault && aId != cIDDefault) {
    op = Operation::ReplacingDefault;
  } else if (aId == cIDDefault) {
    op = Operation::None;
  } else {
    op = aCapability == PM::UNKNOWN_ACTION ? Operation::Removing : Operation::Changing;
  }
  // 0 stands for now, so callers without a time of their own need not read the clock.
  if (aModificationTime == 0) aModificationTime = NowMs();
  const std::string keyText = key->Text();
  auto dropEmptyEntry = [&]() {
    auto it = mTable.find(keyText);
    if (it != mTable.end() && it->second.mRecords.empty()) mTable.erase(it);
  };

  switch (op) {
    case Operation::None:
      dropEmptyEntry();
      return BQ_OK;
    case Operation::Adding: {
      // A record that is to be written gets a fresh id; otherwise the given one is kept, so that a
      // row read from the file can later be updated or deleted by its id.
      const int64_t id = aDB == DBWrite::Yes ? ++mLargestId : aId;
      // The capability and expire type appear twice: the second pair is the persistent one, which
      // answers when session permissions are to be left out.
      entry.mRecords.push_back({id, aExpireTime, aModificationTime, uint32_t(typeIndex),
                                aCapability, aExpireType, aCapability, aExpireType});
      // A session permission also takes an id but gets no row.
      if (aDB == DBWrite::Yes && IsPersistentExpire(aExpireType)) {
        QueueDatabaseWrite(aLock, Operation::Adding, id, origin, aType, aCapability, aExpireType,
                           aExpireTime, aModificationTime);
      }
      if (aNotify == Notify::Yes) {
        NotifyPermissionObservers(aLock, aPrincipal, aType, aCapability, aExpireType, aExpireTime,
                                  aModificationTime, u"added");
      }
      break;
    }
    case Operation::Removing: {
      // A permission set by policy cannot be removed this way; the call succeeds and changes
      // nothing.
      if (record->mExpireType == PM::EXPIRE_POLICY) return BQ_OK;
      // Copied before the erase, because record points into the vector while the id and the old
      // values are still needed for the write and the notice.
      const PermissionRecord old = *record;
      entry.mRecords.erase(entry.mRecords.begin() + (record - entry.mRecords.data()));
      dropEmptyEntry();
      // Queued for session records as well; those have no row, so the delete finds nothing.
      if (aDB == DBWrite::Yes) {
        QueueDatabaseWrite(aLock, Operation::Removing, old.mId, std::string(), std::string(), 0, 0,
                           0, 0);
      }
      if (aNotify == Notify::Yes) {
        NotifyPermissionObservers(aLock, aPrincipal, aType, old.mCapability, old.mExpireType,
                                  old.mExpireTime, old.mModificationTime, u"deleted");
      }
      // Taking away a permission that was set uncovers the default of the same origin and type, so
      // that default is put back. It now finds no record and goes through Adding. Defaults of
      // UNKNOWN_ACTION would add nothing and are passed over.
      if (old.mId != cIDDefault) {
        for (const DefaultPermission& def : std::vector<DefaultPermission>(mDefaults)) {
          if (def.mType == aType && def.mOrigin == origin &&
              def.mCapability != PM::UNKNOWN_ACTION) {
            BQ_TRY(ImportDefaultPermission(aLock, def));
            break;
          }
        }
      }
      break;
    }
    case Operation::Changing: {
      // As with removal, a policy record stays as it is and the caller gets BQ_OK.
      if (record->mExpireType == PM::EXPIRE_POLICY) return BQ_OK;
      const uint32_t oldPersistentType = record->mExpireType;
      // When a lasting permission is overlaid by a session one, the lasting values move into the
      // persistent pair, where TestExactPermanentPermission still finds them. For example, a
      // lasting allow followed by a session deny gives deny in general and allow as the permanent
      // answer. A later lasting change sets both; a session change on top of a session one leaves
      // the pair alone.
      if (aExpireType == PM::EXPIRE_SESSION && record->mExpireType != PM::EXPIRE_SESSION) {
        record->mPersistentCapability = record->mCapability;
        record->mPersistentExpireType = record->mExpireType;
      } else if (aExpireType != PM::EXPIRE_SESSION) {
        record->mPersistentCapability = aCapability;
        record->mPersistentExpireType = aExpireType;
      }
      record->mCapability = aCapability;
      record->mExpireType = aExpireType;
      record->mExpireTime = aExpireTime;
      record->mModificationTime = aModificationTime;
      const int64_t id = record->mId;
      if (aDB == DBWrite::Yes) {
        // A row exists only for lasting permissions, so the change of kind decides the write:
        // lasting to session deletes the row, session to lasting inserts one, lasting to lasting
        // updates it, and session to session writes nothing.
        const bool wasPersistent = IsPersistentExpire(oldPersistentType);
        const bool isPersistent = IsPersistentExpire(aExpireType);
        if (wasPersistent && !isPersistent) {
          QueueDatabaseWrite(aLock, Operation::Removing, id, std::string(), std::string(), 0, 0, 0,
                             0);
        } else if (!wasPersistent && isPersistent) {
          QueueDatabaseWrite(aLock, Operation::Adding, id, origin, aType, aCapability, aExpireType,
                             aExpireTime, aModificationTime);
        } else if (wasPersistent && isPersistent) {
          QueueDatabaseWrite(aLock, Operation::Changing, id, std::string(), std::string(),
                             aCapability, aExpireType, aExpireTime, aModificationTime);
        }
      }
      if (aNotify == Notify::Yes) {
        NotifyPermissionObservers(aLock, aPrincipal, aType, aCapability, aExpireType, aExpireTime,
                                  aModificationTime, u"changed");
      }
      break;
    }
    case Operation::ReplacingDefault: {
      // A default has no row, so its replacement takes a new id and is written as an insert.
      const int64_t id = ++mLargestId;
      // Only a permission that never expires may take the place of a default; any other expire
      // type is refused with BQ_ERROR_UNEXPECTED.
      if (record->mExpireType == PM::EXPIRE_SESSION || record->mExpireType == PM::EXPIRE_POLICY ||
          aExpireType != PM::EXPIRE_NEVER) {
        return BQ_ERROR_UNEXPECTED;
      }
      record->mId = id;
      record->mCapability = aCapability;
      record->mExpireType = PM::EXPIRE_NEVER;
      record->mExpireTime = aExpireTime;
      record->mModificationTime = aModificationTime;
      if (aDB == DBWrite::Yes) {
        QueueDatabaseWrite(aLock, Operation::Adding, id, origin, aType, aCapability,
                           PM::EXPIRE_NEVER, aExpireTime, aModificationTime);
      }
      if (aNotify == Notify::Yes) {
        NotifyPermissionObservers(aLock, aPrincipal, aType, aCapability, PM::EXPIRE_NEVER,
                                  aExpireTime, aModificationTime, u"changed");
      }
      break;
    }
  }
  // Setting a permission counts as using the origin, so that it is not soon taken for unused.
  // Removals do not count, and private browsing leaves no trace in this table.
  if (!mIsContent && aDB == DBWrite::Yes && !aPrincipal->IsInPrivateBrowsing() &&
      (op == Operation::Adding || op == Operation::Changing || op == Operation::ReplacingDefault)) {
    std::string interactionOrigin;
    if (BQ_SUCCEEDED(KeyTextForPrincipal(aPrincipal, stripped, false, interactionOrigin))) {
      RecordOriginInteraction(interactionOrigin);
    }
  }
  return BQ_OK;
}

// aDone set together with BQ_OK means that there is nothing to do: system and null principals are
// accepted silently and no record is made. A null pointer and an expanded principal are errors.
bqresult PermissionManager::CommonAddChecks(bqIPrincipal* aPrincipal, bool* aDone) {
  *aDone = true;
  if (!aPrincipal) return BQ_ERROR_INVALID_ARG;
  if (aPrincipal->IsSystemPrincipal() || aPrincipal->IsNullPrincipal()) return BQ_OK;
  if (aPrincipal->IsExpandedPrincipal()) return BQ_ERROR_INVALID_ARG;
  *aDone = false;
  return BQ_OK;
}

bqresult PermissionManager::AddInternal(bqIPrincipal* aPrincipal, const bqACString& aType,
                                        uint32_t aCapability, uint32_t aExpireType,
                                        int64_t aExpireTime, int64_t aModificationTime,
                                        bool aPersistInPrivateBrowsing) {
  bool done = false;
  BQ_TRY(CommonAddChecks(aPrincipal, &done));
  if (done) return BQ_OK;
  Lock lock(mMonitor);
  // The id 0 marks a permission that is neither a default nor already stored;
  // ApplyPermissionChange gives it an id of its own.
  return ApplyPermissionChange(lock, aPrincipal, ToStd(aType), aCapability, 0, aExpireType,
                               aExpireTime, aModificationTime, Notify::Yes, DBWrite::Yes, nullptr,
                               aPersistInPrivateBrowsing);
}

bqresult PermissionManager::AddFromPrincipal(bqIPrincipal* aPrincipal, const bqACString& aType,
                                             uint32_t aCapability, uint32_t aExpireType,
                                             int64_t aExpireTime) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  if (aExpireType > PM::EXPIRE_POLICY) return BQ_ERROR_INVALID_ARG;
  // A permission that would already be over is accepted but not stored, and a record already there
  // is left alone. The test is the same as in IsExpired.
  if ((aExpireType == PM::EXPIRE_TIME || (aExpireType == PM::EXPIRE_SESSION && aExpireTime != 0)) &&
      NowMs() >= aExpireTime) {
    return BQ_OK;
  }
  return AddInternal(aPrincipal, aType, aCapability, aExpireType, aExpireTime, NowMs(), false);
}

bqresult PermissionManager::TestAddFromPrincipalByTime(bqIPrincipal* aPrincipal,
                                                       const bqACString& aType,
                                                       uint32_t aCapability,
                                                       int64_t aModificationTime) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  // The time is passed on as given, except that 0 becomes the current time in
  // ApplyPermissionChange.
  return AddInternal(aPrincipal, aType, aCapability, PM::EXPIRE_NEVER, 0, aModificationTime, false);
}

bqresult PermissionManager::AddFromPrincipalAndPersistInPrivateBrowsing(bqIPrincipal* aPrincipal,
                                                                        const bqACString& aType,
                                                                        uint32_t aCapability) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  // The final true exempts the permission from being cut down to the session in private browsing.
  return AddInternal(aPrincipal, aType, aCapability, PM::EXPIRE_NEVER, 0, NowMs(), true);
}

bqresult PermissionManager::AddDefaultFromPrincipal(bqIPrincipal* aPrincipal,
                                                    const bqACString& aType, uint32_t aCapability) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  bool done = false;
  BQ_TRY(CommonAddChecks(aPrincipal, &done));
  if (done) return BQ_OK;
  const std::string type = ToStd(aType);
  std::string origin;
  // The origin form is used even for site-scoped types, because the defaults list holds origins;
  // ImportDefaultPermission derives the table's key from it.
  BQ_TRY(KeyTextForPrincipal(aPrincipal, IsStrippedOriginType(type), false, origin));
  Lock lock(mMonitor);
  // The database thread replaces the defaults with the file's when it starts: wait for it, or
  // this entry would be lost.
  WaitForInitialRead(lock);
  // An entry already in the list is updated in place, so an origin and type added through here
  // appear once. UNKNOWN_ACTION takes the entry out, and it is no longer put back when a set
  // permission is removed.
  bool found = false;
  for (size_t i = 0; i < mDefaults.size(); ++i) {
    if (mDefaults[i].mOrigin == origin && mDefaults[i].mType == type) {
      mDefaults[i].mCapability = aCapability;
      if (aCapability == PM::UNKNOWN_ACTION) mDefaults.erase(mDefaults.begin() + i);
      found = true;
      break;
    }
  }
  if (!found && aCapability != PM::UNKNOWN_ACTION) mDefaults.push_back({origin, type, aCapability});
  // The table is updated as well. ApplyPermissionChange lets a default fill only an empty place,
  // so a permission that was set before stays in force.
  return ImportDefaultPermission(lock, {origin, type, aCapability});
}

bqresult PermissionManager::RemoveFromPrincipal(bqIPrincipal* aPrincipal, const bqACString& aType) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  Lock lock(mMonitor);
  if (!aPrincipal) return BQ_ERROR_INVALID_ARG;
  if (aPrincipal->IsSystemPrincipal()) return BQ_OK;
  if (aPrincipal->IsExpandedPrincipal()) return BQ_ERROR_INVALID_ARG;
  // A removal is a change to UNKNOWN_ACTION. Where only a default exists, this leaves a record
  // that hides it.
  return ApplyPermissionChange(lock, aPrincipal, ToStd(aType), PM::UNKNOWN_ACTION, 0,
                               PM::EXPIRE_NEVER, 0, NowMs(), Notify::Yes, DBWrite::Yes);
}

// Only the principal and type of the object are used, so it removes what is stored now, even if
// the capability has changed since the object was made.
bqresult PermissionManager::RemovePermission(bqIPermission* aPermission) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  if (!aPermission) return BQ_OK;
  bqCOMPtr<bqIPrincipal> principal;
  bqCString type;
  BQ_TRY(aPermission->GetPrincipal(getter_AddRefs(principal)));
  BQ_TRY(aPermission->GetType(type));
  return RemoveFromPrincipal(principal, type);
}

// ---- Bulk removal -------------------------------------------------------------------------

template <class Condition>
bqresult PermissionManager::RemoveMatchingPermissions(const Lock& aLock, Condition&& aCondition,
                                                      bool aPrincipalFirst) {
  // Works in two passes, because ApplyPermissionChange erases from the table and releases the
  // monitor for observers, and either would break a loop over it. Default records are never
  // picked. With aPrincipalFirst false the condition gets a null principal and must not use it;
  // the cost of building one is then spent on matches only.
  WaitForInitialRead(aLock);
  struct Victim {
    std::string mKey;
    std::string mType;
    bqCOMPtr<bqIPrincipal> mPrincipal;
  };
  std::vector<Victim> victims;
  victims.reserve(10);
  for (auto& [text, entry] : mTable) {
    for (const PermissionRecord& record : entry.mRecords) {
      if (record.mId == cIDDefault) continue;
      const std::string& type = mTypeNames[record.mTypeIndex];
      if (!aPrincipalFirst && !aCondition(record, type, nullptr)) continue;
      bqCOMPtr<bqIPrincipal> principal;
      if (BQ_FAILED(
              PrincipalFromOrigin(text, IsStrippedOriginType(type), getter_AddRefs(principal))) ||
          !principal) {
        continue;
      }
      if (aPrincipalFirst && !aCondition(record, type, principal.get())) continue;
      victims.push_back({text, type, principal});
    }
  }
  // The key text is passed along, so that processes are told exactly the text the table uses.
  for (const Victim& victim : victims) {
    (void)ApplyPermissionChange(aLock, victim.mPrincipal, victim.mType, PM::UNKNOWN_ACTION, 0,
                                PM::EXPIRE_NEVER, 0, 0, Notify::Yes, DBWrite::Yes,
                                &victim.mKey);  // a record that cannot be keyed stays
  }
  return BQ_OK;
}

// Names and records go together, since records refer to names by index. The timers are cancelled
// before the tab table that owns them is emptied. mDefaults is kept, and the id count starts over.
void PermissionManager::ClearMemoryTable(const Lock&) {
  mLargestId = 0;
  mTypeNames.clear();
  mTable.clear();
  CancelBrowserTimers();
  mBrowserPermissions.clear();
}

bqresult PermissionManager::RemoveAllPermissions(const Lock& aLock, Notify aNotify) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  WaitForInitialRead(aLock);
  std::vector<uint64_t> processes;
  // Each live process is told, whichever keys it holds, because its whole table is to be emptied.
  GetPermissionHooks().collectLiveProcesses(processes);
  for (uint64_t process : processes) {
    (void)GetPermissionHooks().sendRemoveAllPermissions(process);  // a dead peer has none
  }
  // Memory is emptied at once and the defaults are put back right away, while the rows in the file
  // are deleted by the task queued below.
  ClearMemoryTable(aLock);
  for (const DefaultPermission& entry : std::vector<DefaultPermission>(mDefaults)) {
    (void)ImportDefaultPermission(aLock, entry);  // as at start-up
  }
  if (aNotify == Notify::Yes) {
    // As for single changes, observers run without the monitor; they get one "cleared" with no
    // subject instead of a notice per permission.
    halvane::detail::MutexAutoUnlock unlock(mMonitor);
    if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
      (void)obs->NotifyObservers(nullptr, "perm-changed", u"cleared");  // observers' own
    }
  }
  Dispatch("RemoveAllRowsTask", [self = ManagerRef(this)]() {
    if (!self->mConnection) return;
    // When the delete fails, the database is closed and made anew with its file removed, so that
    // the rows do not come back at the next start. This goes through the main thread, where
    // CloseDatabase can open the defaults stream again.
    if (BQ_FAILED(
            self->mConnection->ExecuteSimpleSQL(bqDependentCString("DELETE FROM hlv_perms")))) {
      (void)DispatchToMainThread(NewRunnableFunction("ReopenAfterFailedClearTask", [self]() {
        Lock lock(self->mMonitor);
        self->CloseDatabase(lock, CloseFollowUp::Reopen, nullptr);
      }));
      return;
    }
    (void)self->mConnection->ExecuteSimpleSQL(
        bqDependentCString("DELETE FROM hlv_origin_interactions"));  // rebuilt by later changes
  });
  return BQ_OK;
}

bqresult PermissionManager::RemoveAll() {
  Lock lock(mMonitor);
  return RemoveAllPermissions(lock, Notify::Yes);
}

bqresult PermissionManager::RemoveAllSince(int64_t aSince) {
  return RemoveAllSinceWithTypeExceptions(aSince, TypeList());
}

bqresult PermissionManager::RemoveByType(const bqACString& aType) {
  // INT64_MIN lies before any modification time, so age excludes nothing.
  return RemoveByTypeSince(aType, INT64_MIN);
}

bqresult PermissionManager::RemoveByTypeSince(const bqACString& aType, int64_t aSince) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  Lock lock(mMonitor);
  WaitForInitialRead(lock);
  const std::string type = ToStd(aType);
  const int32_t index = TypeIndex(type, false);
  // A name that is not in mTypeNames cannot belong to any record.
  if (index < 0) return BQ_OK;
  return RemoveMatchingPermissions(
      lock,
      [&](const PermissionRecord& aRecord, const std::string&, bqIPrincipal*) {
        // The limit is included: a record modified exactly at aSince is removed too.
        return aRecord.mTypeIndex == uint32_t(index) && aSince <= aRecord.mModificationTime;
      },
      false);
}

bqresult PermissionManager::RemoveAllExceptTypes(const TypeList& aTypeExceptions) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  // With nothing to spare, the short way is taken: RemoveAll also drops the tab permissions and
  // sends one "cleared", whereas the filtered way removes and announces each record.
  if (aTypeExceptions.empty()) return RemoveAll();
  return RemoveAllSinceWithTypeExceptions(INT64_MIN, aTypeExceptions);
}

bqresult PermissionManager::RemoveAllSinceWithTypeExceptions(int64_t aSince,
                                                             const TypeList& aTypeExceptions) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  Lock lock(mMonitor);
  return RemoveMatchingPermissions(
      lock,
      [&](const PermissionRecord& aRecord, const std::string& aType, bqIPrincipal*) {
        // A time equal to aSince counts as since, and a listed type survives whatever its age.
        return aSince <= aRecord.mModificationTime && !InList(aTypeExceptions, aType);
      },
      false);
}

bqresult PermissionManager::RemovePermissionsWithAttributes(const bqAString& aPattern,
                                                            const TypeList& aTypeInclusions,
                                                            const TypeList& aTypeExceptions) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  OriginAttributesPattern pattern;
  // The pattern is parsed before anything is touched, so malformed JSON removes nothing.
  if (!pattern.InitFromJSON(std::u16string_view(aPattern.BeginReading(), aPattern.Length()))) {
    return BQ_ERROR_INVALID_ARG;
  }
  {
    // The inner scope gives the monitor back before the clean-up below, which takes it itself.
    Lock lock(mMonitor);
    BQ_TRY(RemoveMatchingPermissions(
        lock,
        [&](const PermissionRecord&, const std::string& aType, bqIPrincipal* aPrincipal) {
          // Exceptions are tested first, so a type on both lists stays. An empty list of
          // inclusions admits every type not excepted.
          if (InList(aTypeExceptions, aType)) return false;
          if (!aTypeInclusions.empty() && !InList(aTypeInclusions, aType)) return false;
          return pattern.Matches(aPrincipal->Attributes());
        },
        true));
  }
  // The rows just removed may have left interaction records without a permission. The promise is
  // dropped, as nobody here waits for the result.
  RefPtr<GenericPromise> dropped = CleanupOrphanedInteractionRecords();
  return BQ_OK;
}

// ---- Queries ------------------------------------------------------------------------------

PermissionManager::TableEntry* PermissionManager::FindEntryForPrincipal(
    const Lock& aLock, bqIPrincipal* aPrincipal, uint32_t aTypeIndex, bool aExact,
    PermissionRecord** aRecord) {
  // Looks under the principal's own key first and then, unless aExact is set, under the principal
  // that NextSubDomainPrincipal gives, and so on until there is none: a.b.c would be followed by
  // b.c. The first record that is live and not UNKNOWN_ACTION answers. The results point into the
  // table, so they hold only while the monitor is kept and the table is unchanged.
  WaitForInitialRead(aLock);
  if (aTypeIndex >= mTypeNames.size()) return nullptr;
  // A copy, not a reference: removing an expired record below releases the monitor, and mTypeNames
  // may change in that time.
  const std::string type = mTypeNames[aTypeIndex];
  bqresult rv;
  RefPtr<OriginKey> key =
      OriginKey::ForPrincipal(aPrincipal, IsStrippedOriginType(type), IsSiteScopedType(type), &rv);
  if (!key) return nullptr;
  auto it = mTable.find(key->Text());
  if (it != mTable.end()) {
    if (PermissionRecord* record = it->second.Find(aTypeIndex)) {
      // An expired record is removed on the way in the parent process; a content process merely
      // passes over it. The iterator must not be used after the removal. A search that is not
      // exact then goes on to the next domain.
      if (IsExpired(*record)) {
        if (!mIsContent && aPrincipal && !aPrincipal->IsSystemPrincipal() &&
            !aPrincipal->IsExpandedPrincipal()) {
          (void)ApplyPermissionChange(aLock, aPrincipal, type, PM::UNKNOWN_ACTION, 0,
                                      PM::EXPIRE_NEVER, 0, 0, Notify::Yes,
                                      DBWrite::Yes);  // the lookup answers as if it were gone
        }
      } else if (record->mCapability != PM::UNKNOWN_ACTION) {
        *aRecord = record;
        return &mTable.find(key->Text())->second;
      } else if (aExact) {
        // An UNKNOWN_ACTION record decides nothing: it ends an exact search, while a wide one
        // moves on to the next domain.
        return nullptr;
      }
    }
  }
  if (aExact) return nullptr;
  bqCOMPtr<bqIPrincipal> next = aPrincipal->NextSubDomainPrincipal();
  if (!next) return nullptr;
  return FindEntryForPrincipal(aLock, next, aTypeIndex, false, aRecord);
}

void PermissionManager::TestOnEntry(const Lock& aLock, bqIPrincipal* aPrincipal,
                                    uint32_t aTypeIndex, uint32_t& aCapability, bool aExact,
                                    bool aIncludeSession) {
  PermissionRecord* record = nullptr;
  // Nothing found leaves aCapability as TestPrelude set it, so the default stands.
  if (!FindEntryForPrincipal(aLock, aPrincipal, aTypeIndex, aExact, &record) || !record) return;
  if (aIncludeSession) {
    aCapability = record->mCapability;
  } else if (record->mPersistentExpireType != PM::EXPIRE_SESSION) {
    aCapability = record->mPersistentCapability;
  }
}

bqresult PermissionManager::TestPrelude(const Lock& aLock, bqIPrincipal* aPrincipal,
                                        int32_t& aTypeIndex, const std::string& aType,
                                        uint32_t& aCapability, uint32_t aDefault,
                                        bool aDefaultGiven, bool aExact, bool aIncludeSession,
                                        bool aUsePrefs, bool& aFinished) {
  // Settles whatever needs no table lookup and says so through aFinished; only when that is false
  // does the caller go on to TestOnEntry, and then aTypeIndex is valid and the default is already
  // in aCapability.
  aFinished = true;
  if (aPrincipal && aPrincipal->IsSystemPrincipal()) {
    aCapability = PM::ALLOW_ACTION;
    return BQ_OK;
  }
  WaitForInitialRead(aLock);
  // A default given by the caller comes before the preference, and the preference before
  // UNKNOWN_ACTION.
  aCapability = aDefaultGiven ? aDefault : PM::UNKNOWN_ACTION;
  if (!aDefaultGiven && aUsePrefs) {
    for (const char* type : kDefaultPrefTypes) {
      if (aType != type) continue;
      int32_t value = 0;
      if (BQ_FAILED(mDefaultPrefBranch->GetIntPref(aType.c_str(), &value))) value = 0;
      // A value out of range counts as 0. The cast covers negative ones as well: -1 becomes
      // 4294967295, which is above the limit.
      aCapability = uint32_t(value) > PM::MAX_VALID_ACTION ? 0 : uint32_t(value);
    }
  }
  if (aTypeIndex < 0) aTypeIndex = TypeIndex(aType, false);
  if (aPrincipal && aPrincipal->IsExpandedPrincipal()) {
    // Each member principal is tested with the same default. One ALLOW_ACTION ends the search;
    // PROMPT_ACTION is remembered but can still give way to an allow from a later member. A denial
    // changes nothing by itself: deny then prompt gives prompt, prompt then allow gives allow, and
    // deny alone leaves the default.
    const uint32_t base = aCapability;
    for (const bqCOMPtr<bqIPrincipal>& member : aPrincipal->AllowList()) {
      uint32_t capability = PM::UNKNOWN_ACTION;
      BQ_TRY(TestPermissionCommon(aLock, member, aTypeIndex, aType, capability, base, true, aExact,
                                  aIncludeSession, aUsePrefs));
      if (capability == PM::PROMPT_ACTION) {
        aCapability = PM::PROMPT_ACTION;
      } else if (capability == PM::ALLOW_ACTION) {
        aCapability = PM::ALLOW_ACTION;
        return BQ_OK;
      }
    }
    return BQ_OK;
  }
  // No record uses this type, so the default in aCapability is the answer.
  if (aTypeIndex < 0) return BQ_OK;
  aFinished = false;
  return BQ_OK;
}

bqresult PermissionManager::TestPermissionCommon(const Lock& aLock, bqIPrincipal* aPrincipal,
                                                 int32_t aTypeIndex, const std::string& aType,
                                                 uint32_t& aCapability, uint32_t aDefault,
                                                 bool aDefaultGiven, bool aExact,
                                                 bool aIncludeSession, bool aUsePrefs) {
  // The path taken for members of an expanded principal. It goes through TestPrelude again, so a
  // system principal among them is allowed and a nested list is resolved in the same way.
  bool finished = false;
  BQ_TRY(TestPrelude(aLock, aPrincipal, aTypeIndex, aType, aCapability, aDefault, aDefaultGiven,
                     aExact, aIncludeSession, aUsePrefs, finished));
  if (finished) return BQ_OK;
  TestOnEntry(aLock, aPrincipal, uint32_t(aTypeIndex), aCapability, aExact, aIncludeSession);
  return BQ_OK;
}

bqresult PermissionManager::TestPublic(bqIPrincipal* aPrincipal, const bqACString& aType,
                                       uint32_t* aCapability, bool aExact, bool aIncludeSession,
                                       bool aUsePrefs) {
  if (!aCapability) return BQ_ERROR_INVALID_ARG;
  Lock lock(mMonitor);
  const std::string type = ToStd(aType);
  int32_t typeIndex = -1;
  bool finished = false;
  BQ_TRY(TestPrelude(lock, aPrincipal, typeIndex, type, *aCapability, 0, false, aExact,
                     aIncludeSession, aUsePrefs, finished));
  if (finished) return BQ_OK;
  // Tested only now, since the prelude may have answered without a principal: for a type that no
  // record uses, the default is returned even when aPrincipal is null.
  if (!aPrincipal) return BQ_ERROR_INVALID_ARG;
  TestOnEntry(lock, aPrincipal, uint32_t(typeIndex), *aCapability, aExact, aIncludeSession);
  return BQ_OK;
}

bqresult PermissionManager::TestPermissionFromPrincipal(bqIPrincipal* aPrincipal,
                                                        const bqACString& aType,
                                                        uint32_t* aCapability) {
  // The flags are exact host, include session permissions and use the default preferences. The
  // four public tests differ in these alone.
  return TestPublic(aPrincipal, aType, aCapability, false, true, true);
}

bqresult PermissionManager::TestExactPermissionFromPrincipal(bqIPrincipal* aPrincipal,
                                                             const bqACString& aType,
                                                             uint32_t* aCapability) {
  return TestPublic(aPrincipal, aType, aCapability, true, true, true);
}

bqresult PermissionManager::TestExactPermanentPermission(bqIPrincipal* aPrincipal,
                                                         const bqACString& aType,
                                                         uint32_t* aCapability) {
  return TestPublic(aPrincipal, aType, aCapability, true, false, true);
}

bqresult PermissionManager::TestPermissionIgnoringDefaultPrefs(bqIPrincipal* aPrincipal,
                                                               const bqACString& aType,
                                                               uint32_t* aCapability) {
  return TestPublic(aPrincipal, aType, aCapability, false, true, false);
}

bqresult PermissionManager::GetPermissionObject(bqIPrincipal* aPrincipal, const bqACString& aType,
                                                bool aExactHost, bqIPermission** aResult) {
  *aResult = nullptr;
  if (!aPrincipal) return BQ_ERROR_INVALID_ARG;
  if (aPrincipal->IsSystemPrincipal()) return BQ_OK;
  if (aPrincipal->IsExpandedPrincipal()) return BQ_ERROR_INVALID_ARG;
  Lock lock(mMonitor);
  WaitForInitialRead(lock);
  const std::string type = ToStd(aType);
  const int32_t index = TypeIndex(type, false);
  if (index < 0) return BQ_OK;
  PermissionRecord* record = nullptr;
  TableEntry* entry = FindEntryForPrincipal(lock, aPrincipal, uint32_t(index), aExactHost, &record);
  // No matching record is not an error: the result stays null with BQ_OK.
  if (!entry || !record) return BQ_OK;
  bqCOMPtr<bqIPrincipal> principal;
  // The principal is rebuilt from the key of the entry that matched. When a parent domain
  // answered, the object therefore names that domain and not the one asked about.
  BQ_TRY(PrincipalFromOrigin(entry->mKey->Text(), IsStrippedOriginType(type),
                             getter_AddRefs(principal)));
  if (!principal) return BQ_ERROR_FAILURE;
  bqCOMPtr<bqIPermission> item =
      PermissionItem::Create(principal, type, record->mCapability, record->mExpireType,
                             record->mExpireTime, record->mModificationTime);
  if (!item) return BQ_ERROR_FAILURE;
  *aResult = item.forget();
  return BQ_OK;
}

template <class Filter>
bqresult PermissionManager::CollectPermissions(Filter&& aFilter, PermissionArray& aResult) {
  // Emptied before the process check, so the caller does not find earlier contents even when the
  // call fails.
  aResult.Clear();
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  Lock lock(mMonitor);
  WaitForInitialRead(lock);
  for (auto& [text, entry] : mTable) {
    for (const PermissionRecord& record : entry.mRecords) {
      // Expired records are left out but not erased, since erasing would disturb this loop; a
      // lookup in FindEntryForPrincipal removes them.
      if (record.mCapability == PM::UNKNOWN_ACTION || IsExpired(record)) continue;
      const std::string& type = mTypeNames[record.mTypeIndex];
      if (!aFilter(record, type)) continue;
      bqCOMPtr<bqIPrincipal> principal;
      if (BQ_FAILED(
              PrincipalFromOrigin(text, IsStrippedOriginType(type), getter_AddRefs(principal))) ||
          !principal) {
        continue;
      }
      if (bqCOMPtr<bqIPermission> item =
              PermissionItem::Create(principal, type, record.mCapability, record.mExpireType,
                                     record.mExpireTime, record.mModificationTime)) {
        aResult.AppendElement(std::move(item));
      }
    }
  }
  return BQ_OK;
}

bqresult PermissionManager::GetAll(PermissionArray& aResult) {
  return CollectPermissions([](const PermissionRecord&, const std::string&) { return true; },
                            aResult);
}

bqresult PermissionManager::GetAllWithTypePrefix(const bqACString& aPrefix,
                                                 PermissionArray& aResult) {
  const std::string prefix = ToStd(aPrefix);
  return CollectPermissions(
      [&](const PermissionRecord&, const std::string& aType) { return aType.starts_with(prefix); },
      aResult);
}

bqresult PermissionManager::GetAllByTypes(const TypeList& aTypes, PermissionArray& aResult) {
  aResult.Clear();
  // An empty list asks for no types at all, not for every type.
  if (aTypes.empty()) return BQ_OK;
  return CollectPermissions(
      [&](const PermissionRecord&, const std::string& aType) { return InList(aTypes, aType); },
      aResult);
}

bqresult PermissionManager::GetAllByTypeSince(const bqACString& aType, int64_t aSince,
                                              PermissionArray& aResult) {
  aResult.Clear();
  // A start in the future is taken as a mistake and refused; the present moment is still accepted.
  if (aSince > NowMs()) return BQ_ERROR_INVALID_ARG;
  const std::string type = ToStd(aType);
  return CollectPermissions(
      [&](const PermissionRecord& aRecord, const std::string& aRecordType) {
        return aRecordType == type && aSince <= aRecord.mModificationTime;
      },
      aResult);
}

bqresult PermissionManager::CollectForPrincipal(const Lock& aLock, bqIPrincipal* aPrincipal,
                                                bool aSiteScoped, PermissionArray& aResult) {
  bqresult rv;
  // Two keys are needed, because types such as "cookie" are stored under a key without the two ids
  // while the others keep what the isolation preferences ask for. aSiteScoped chooses the form of
  // both.
  RefPtr<OriginKey> key = OriginKey::ForPrincipal(aPrincipal, false, aSiteScoped, &rv);
  if (!key) return rv;
  RefPtr<OriginKey> strippedKey = OriginKey::ForPrincipal(aPrincipal, true, aSiteScoped, &rv);
  if (!strippedKey) return rv;
  WaitForInitialRead(aLock);
  std::vector<PermissionRecord> stripped;
  auto strippedIt = mTable.find(strippedKey->Text());
  // The stripped types are keyed by origin, so the pass for the site form skips them.
  if (strippedIt != mTable.end() && !aSiteScoped) {
    for (const char* type : kStrippedTypes) {
      const int32_t index = TypeIndex(type, false);
      if (index < 0) continue;
      if (PermissionRecord* record = strippedIt->second.Find(uint32_t(index))) {
        if (record->mCapability != PM::UNKNOWN_ACTION) stripped.push_back(*record);
      }
    }
  }
  auto add = [&](const PermissionRecord& aRecord) {
    if (bqCOMPtr<bqIPermission> item = PermissionItem::Create(
            aPrincipal, mTypeNames[aRecord.mTypeIndex], aRecord.mCapability, aRecord.mExpireType,
            aRecord.mExpireTime, aRecord.mModificationTime)) {
      aResult.AppendElement(std::move(item));
    }
  };
  auto it = mTable.find(key->Text());
  if (it != mTable.end()) {
    for (const PermissionRecord& record : it->second.mRecords) {
      // Each pass takes only its own kind of type. Where the origin form and the site form give
      // the same text, a record would otherwise be listed by both passes.
      if (record.mCapability == PM::UNKNOWN_ACTION || IsExpired(record) ||
          IsSiteScopedType(mTypeNames[record.mTypeIndex]) != aSiteScoped) {
        continue;
      }
      PermissionRecord use = record;
      // The record under the stripped key takes the place of one of the same type under the normal
      // key and is crossed off. When both keys are the same text this is also what keeps "cookie"
      // from appearing twice; whatever is left over is added after the loop.
      for (size_t i = 0; i < stripped.size(); ++i) {
        if (stripped[i].mTypeIndex == record.mTypeIndex) {
          use = stripped[i];
          stripped.erase(stripped.begin() + i);
          break;
        }
      }
      add(use);
    }
  }
  for (const PermissionRecord& record : stripped) add(record);
  return BQ_OK;
}

bqresult PermissionManager::GetAllForPrincipal(bqIPrincipal* aPrincipal, PermissionArray& aResult) {
  aResult.Clear();
  if (!aPrincipal) return BQ_ERROR_INVALID_ARG;
  Lock lock(mMonitor);
  // First the types keyed by origin, then those keyed by site; both passes append to the same
  // array.
  BQ_TRY(CollectForPrincipal(lock, aPrincipal, false, aResult));
  return CollectForPrincipal(lock, aPrincipal, true, aResult);
}

// ---- Interactions and observers -----------------------------------------------------------

bqresult PermissionManager::UpdateLastInteractionForPrincipal(bqIPrincipal* aPrincipal) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  if (!aPrincipal) return BQ_ERROR_INVALID_ARG;
  // Private browsing leaves no row in the interaction table, just as in ApplyPermissionChange.
  if (aPrincipal->IsSystemPrincipal() || aPrincipal->IsInPrivateBrowsing()) return BQ_OK;
  std::string origin;
  // Stripped only as far as the preferences ask. ExpireUnusedWithInteractions works out the fully
  // stripped key itself for the types that need it.
  BQ_TRY(KeyTextForPrincipal(aPrincipal, false, false, origin));
  Lock lock(mMonitor);
  RecordOriginInteraction(origin);
  return BQ_OK;
}

RefPtr<GenericPromise> PermissionManager::CleanupOrphanedInteractionRecords() {
  RefPtr<GenericPromise::Private> promise =
      new GenericPromise::Private("PermissionManager::CleanupOrphanedInteractionRecords");
  bqCOMPtr<bqIThread> thread;
  {
    // Taken here, so callers must not hold the monitor already.
    Lock lock(mMonitor);
    thread = mThread;
  }
  if (!thread) {
    promise->Resolve(true, "CleanupOrphanedInteractionRecords");
    return promise;
  }
  Dispatch("OrphanCleanupTask", [self = ManagerRef(this), promise]() {
    // Both origins are cut at the first '^' before they are compared, so a permission under any
    // attributes keeps all interaction rows of its origin. In "ab^c", instr gives 3 and substr
    // takes the first 2 characters, "ab". Only rows without any such permission are deleted.
    if (self->mConnection) {
      (void)self->mConnection->ExecuteSimpleSQL(bqDependentCString(
          "DELETE FROM hlv_origin_interactions WHERE CASE WHEN instr(origin, '^') > 0 THEN "
          "substr(origin, 1, instr(origin, '^') - 1) ELSE origin END NOT IN (SELECT DISTINCT "
          "CASE WHEN instr(origin, '^') > 0 THEN substr(origin, 1, instr(origin, '^') - 1) ELSE "
          "origin END FROM hlv_perms)"));  // settles the same either way
    }
    promise->Resolve(true, "OrphanCleanupTask");
  });
  return promise;
}

bqresult PermissionManager::RemoveOrphanedInteractionRecords(RefPtr<GenericPromise>* aResult) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  *aResult = CleanupOrphanedInteractionRecords();
  return BQ_OK;
}

void PermissionManager::ExpireUnusedPermissions(RefPtr<GenericPromise::Private> aDone) {
  auto done = [aDone]() {
    if (aDone) aDone->Resolve(true, "ExpireUnusedPermissions");
  };
  // Switched off, this still settles the promise, so that a waiting caller goes on.
  if (!StaticPrefMirrors::permissions_expireUnused_enabled()) return done();
  // The rows are read on the database thread and handed back: waiting for that task with the
  // monitor held would deadlock behind a queued task that takes the monitor itself.
  auto rows = std::make_shared<std::unordered_map<std::string, int64_t>>();
  bqCOMPtr<bqIThread> thread;
  {
    Lock lock(mMonitor);
    thread = mThread;
  }
  // The map is empty on this path, and a permission without an interaction row is never expired,
  // so nothing is removed.
  if (!thread) {
    ExpireUnusedWithInteractions(*rows);
    return done();
  }
  Dispatch("InteractionReadTask", [self = ManagerRef(this), rows, aDone]() {
    bqCOMPtr<hlvIStorageStatement> stmt;
    if (self->mConnection &&
        BQ_SUCCEEDED(self->mConnection->CreateStatement(
            bqDependentCString("SELECT origin, lastInteractionTime FROM hlv_origin_interactions"),
            getter_AddRefs(stmt)))) {
      bool hasRow = false;
      while (BQ_SUCCEEDED(stmt->ExecuteStep(&hasRow)) && hasRow) {
        bqCString origin;
        int64_t time = 0;
        if (BQ_SUCCEEDED(stmt->GetUTF8String(0, origin)) &&
            BQ_SUCCEEDED(stmt->GetInt64(1, &time))) {
          (*rows)[ToStd(origin)] = time;
        }
      }
    }
    // The map is filled here before the main-thread task is posted and only read there, so the two
    // threads never use it at the same time. The promise resolves after the removal and not when
    // the rows have been read.
    ManagerRef again = self;
    (void)DispatchToMainThread(
        NewRunnableFunction("ExpireUnusedPermissions", [again, rows, aDone]() {
          again->ExpireUnusedWithInteractions(*rows);
          if (aDone) aDone->Resolve(true, "ExpireUnusedPermissions");
        }));  // refused only when the main thread is gone
  });
}

void PermissionManager::ExpireUnusedWithInteractions(
    const std::unordered_map<std::string, int64_t>& aRows) {
  Lock lock(mMonitor);
  WaitForInitialRead(lock);
  const int64_t now = NowMs();
  // The widening comes before the multiplication, so a large number of seconds cannot overflow 32
  // bits. With 60 seconds the threshold is now minus 60000.
  const int64_t threshold =
      now - int64_t(uint32_t(StaticPrefMirrors::permissions_expireUnusedThresholdSec())) * 1000;
  // Stripped types are keyed without the two ids: they take the latest time of any variant.
  std::unordered_map<std::string, int64_t> stripped;
  for (const auto& [origin, time] : aRows) {
    OriginAttributes attrs;
    std::string noSuffix;
    if (!attrs.PopulateFromOrigin(origin, noSuffix)) continue;
    attrs.mUserContextId = 0;
    attrs.mPrivateBrowsingId = 0;
    const std::string key = noSuffix + attrs.CreateSuffix();
    auto it = stripped.find(key);
    // Of several variants the latest use counts: times 100 and 300 under one stripped key give
    // 300.
    if (it == stripped.end() || it->second < time) stripped[key] = time;
  }
  bqCString typesText;
  // Without the list of types nothing expires.
  if (BQ_FAILED(Preferences::GetCStringInto("permissions.expireUnusedTypes", typesText))) return;
  std::vector<std::string> pieces;
  const std::string types = ToStd(typesText);
  // Splits at commas: "a,b" gives "a" and "b", and a text without a comma gives one piece. Blanks
  // are not trimmed, so a piece has to equal the type exactly.
  size_t start = 0;
  while (true) {
    const size_t comma = types.find(',', start);
    pieces.push_back(types.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  struct Expired {
    bqCOMPtr<bqIPrincipal> mPrincipal;
    std::string mType;
    std::string mOrigin;
    int64_t mModificationTime;
    int64_t mLastInteraction;
  };
  // Collected first and removed after the loop, as ApplyPermissionChange alters the table.
  std::vector<Expired> expired;
  for (auto& [origin, entry] : mTable) {
    for (const PermissionRecord& record : entry.mRecords) {
      // Defaults stay, and so does whatever has an ending of its own: session, timed and policy
      // permissions.
      if (record.mId == cIDDefault || record.mExpireType != PM::EXPIRE_NEVER) continue;
      const std::string& type = mTypeNames[record.mTypeIndex];
      // A type with a caret is matched by its prefix, caret included: "3rdPartyStorage^abc" is
      // covered by the piece "3rdPartyStorage^".
      const size_t caret = type.find('^');
      const std::string base = caret == std::string::npos ? type : type.substr(0, caret + 1);
      if (!InList(pieces, base)) continue;
      const bool strip = IsStrippedOriginType(type);
      bqCOMPtr<bqIPrincipal> principal;
      if (BQ_FAILED(PrincipalFromOrigin(origin, strip, getter_AddRefs(principal))) || !principal ||
          principal->IsInPrivateBrowsing()) {
        continue;
      }
      const auto& rows = strip ? stripped : aRows;
      auto row = rows.find(origin);
      // An origin without a recorded interaction is kept, because its age is not known. A time
      // exactly at the threshold is kept too.
      if (row == rows.end() || row->second >= threshold) continue;
      expired.push_back({principal, type, origin, record.mModificationTime, row->second});
    }
  }
  for (const Expired& item : expired) {
    // Ages are reported in whole days of 86400000 ms, so 36 hours counts as 1.
    GetPermissionHooks().accumulateDistribution("permissions.unusedPermissionAgeAtExpiry",
                                                (now - item.mLastInteraction) / 86400000);
    GetPermissionHooks().accumulateDistribution("permissions.unusedPermissionModifiedAgeAtExpiry",
                                                (now - item.mModificationTime) / 86400000);
    GetPermissionHooks().addLabelledCounter("permissions.unusedPermissionsExpiredByType",
                                            item.mType, 1);
  }
  if (mIsContent) return;
  for (const Expired& item : expired) {
    (void)ApplyPermissionChange(lock, item.mPrincipal, item.mType, PM::UNKNOWN_ACTION, 0,
                                PM::EXPIRE_NEVER, 0, 0, Notify::Yes, DBWrite::Yes,
                                &item.mOrigin);  // a record that cannot be keyed stays
  }
}

bqresult PermissionManager::Observe(bqISupports* aSubject, const char* aTopic,
                                    const char16_t* aData) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  const std::string topic(aTopic ? aTopic : "");
  // Only noted under the monitor. The removal notifies observers, so it happens after the lock is
  // given back, and 0 means that there is nothing to remove.
  uint64_t discardedBrowser = 0;
  {
    Lock lock(mMonitor);
    if (topic == "profile-do-change") {
      // Needed only when no profile directory could be found earlier; with a path in place the
      // database has been started already.
      if (!mPermissionsFile) StartDatabaseInit(lock, false);
    } else if (topic == "testonly-reload-permissions-from-disk") {
      // The close task is queued ahead of the new read, so the file is opened again only after the
      // old connection is gone.
      ClearMemoryTable(lock);
      CloseDatabase(lock, CloseFollowUp::None, nullptr);
      StartDatabaseInit(lock, false);
    } else if (topic == "idle-daily") {
      // Deletes the timed rows that are over. Only if that succeeds does the main thread go on to
      // unused permissions and orphaned interaction rows.
      Dispatch("DeleteExpiredTask", [self = ManagerRef(this)]() {
        if (!self->mConnection) return;
        bqCOMPtr<hlvIStorageStatement> stmt;
        if (BQ_SUCCEEDED(self->mConnection->CreateStatement(
                bqDependentCString(
                    "DELETE FROM hlv_perms WHERE expireType = ?1 AND expireTime <= ?2"),
                getter_AddRefs(stmt))) &&
            BQ_SUCCEEDED(stmt->BindInt32ByIndex(0, int32_t(PM::EXPIRE_TIME))) &&
            BQ_SUCCEEDED(stmt->BindInt64ByIndex(1, NowMs())) && BQ_SUCCEEDED(stmt->Execute())) {
          // The memory table drops expired records on lookup; the unused ones go now.
          ManagerRef again = self;
          (void)DispatchToMainThread(NewRunnableFunction("AfterExpiredDeletionTask", [again]() {
            again->ExpireUnusedPermissions();
            RefPtr<GenericPromise> dropped = again->CleanupOrphanedInteractionRecords();
          }));  // refused only when the main thread is gone
        }
      });
    } else if (topic == "last-pb-context-exited") {
      (void)RemoveMatchingPermissions(
          lock,
          [](const PermissionRecord&, const std::string&, bqIPrincipal* aPrincipal) {
            return aPrincipal->IsInPrivateBrowsing();
          },
          true);  // what cannot be removed stays in memory until the session ends
    } else if (topic == "browsing-context-discarded") {
      // With the word "replace" the tab's permissions are kept. Otherwise the context's browser id
      // is looked up, and a failure leaves 0.
      const bool replaced = aData && std::u16string_view(aData) == u"replace";
      if (!replaced && BQ_FAILED(GetPermissionHooks().browserIdOfDiscardedContext(
                           aSubject, &discardedBrowser))) {
        discardedBrowser = 0;
      }
    }
  }
  if (discardedBrowser) (void)RemoveAllForBrowser(discardedBrowser);  // an unknown tab has none
  return BQ_OK;
}

// ---- Tab-scoped permissions ---------------------------------------------------------------

namespace {

// 'O' or 'S', the key text of the principal in that form, a line feed and the type; empty when
// no key can be made.
std::string BrowserPermissionKey(bqIPrincipal* aPrincipal, const std::string& aType,
                                 bool aSiteScoped) {
  bqresult rv;
  RefPtr<OriginKey> key =
      OriginKey::ForPrincipal(aPrincipal, IsStrippedOriginType(aType), aSiteScoped, &rv);
  if (!key) return std::string();
  // The leading letter keeps the two forms apart even when origin and site give the same text.
  return std::string(1, aSiteScoped ? 'S' : 'O') + key->Text() + "\n" + aType;
}

// The largest value of a uint32_t, about 49.7 days in milliseconds. A longer wait is cut to this
// and armed again when the timer fires.
constexpr int64_t kMaxTimerDelayMs = 4294967295;

}  // namespace

uint32_t PermissionManager::LastBrowserTimerDelayForTesting() { return sLastBrowserTimerDelay; }

// Needed before entries are thrown away, because each timer's callback holds a reference to the
// manager. The entries themselves stay.
void PermissionManager::CancelBrowserTimers() {
  for (auto& [id, table] : mBrowserPermissions) {
    for (auto& [key, entry] : table) {
      if (entry.mTimer) (void)entry.mTimer->Cancel();  // a timer that already fired is done
    }
  }
}

void PermissionManager::NotifyBrowserPermissionChange(bqIPermission* aItem, const char16_t* aWord) {
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    (void)obs->NotifyObservers(aItem, "browser-perm-changed", aWord);  // observers' own
  }
  // Observers in this process are told first. From here on the parent passes the change to the one
  // process that hosts the tab, and a content process has nobody to pass it to. If any part of the
  // item cannot be read, only the message is left out.
  if (mIsContent) return;
  bqCOMPtr<bqIPrincipal> principal;
  bqCString type;
  uint32_t capability = 0;
  uint64_t browserId = 0;
  std::string origin;
  uint64_t process = 0;
  if (BQ_FAILED(aItem->GetPrincipal(getter_AddRefs(principal))) || !principal ||
      BQ_FAILED(aItem->GetType(type)) || BQ_FAILED(aItem->GetCapability(&capability)) ||
      BQ_FAILED(aItem->GetBrowserId(&browserId)) || BQ_FAILED(principal->GetOrigin(origin)) ||
      !GetPermissionHooks().hostingProcessOfBrowser(browserId, &process)) {
    return;
  }
  (void)GetPermissionHooks().sendSetBrowserPermission(
      process, origin, ToStd(type), capability, browserId,
      std::u16string_view(aWord) == u"deleted");  // a gone process needs nothing
}

void PermissionManager::ArmBrowserPermissionExpiry(uint64_t aBrowserId, const std::string& aKey,
                                                   BrowserEntry& aEntry, int64_t aDelayMs) {
  // A delay of 5000000000 ms becomes 4294967295; when that timer fires, 705032705 ms remain and
  // are armed again.
  const uint32_t delay = uint32_t(std::min(aDelayMs, kMaxTimerDelayMs));
  sLastBrowserTimerDelay = delay;
  RefPtr<bqTimer> timer = new bqTimer(nullptr);
  // The callback keeps the id and the key, not the entry, since the entry may be gone or replaced
  // when it runs.
  bqTimerClosure callback = [self = RefPtr<PermissionManager>(this), aBrowserId, key = aKey](
                                bqITimer*) { self->BrowserPermissionTimerFired(aBrowserId, key); };
  // The timer takes nanoseconds, hence the factor of 1000000 in 64 bits.
  if (BQ_FAILED(timer->InitWithClosureCallback(std::move(callback), int64_t(delay) * 1000000,
                                               bqITimer::TYPE_ONE_SHOT,
                                               "PermissionManager::BrowserPermissionExpiry"))) {
    aEntry.mTimer = nullptr;  // stored without a timer; lookups still honour the expiry time
    return;
  }
  aEntry.mTimer = timer.get();
}

// The timer may fire before the expiry time, since its delay is clamped to the 32-bit range: it
// is then armed again for what remains, and only a firing at or after that time removes the
// entry.
void PermissionManager::BrowserPermissionTimerFired(uint64_t aBrowserId, const std::string& aKey) {
  // Both lookups may fail, since the entry can have been removed in the meantime; there is then
  // nothing left to do.
  auto table = mBrowserPermissions.find(aBrowserId);
  if (table == mBrowserPermissions.end()) return;
  auto it = table->second.find(aKey);
  if (it == table->second.end()) return;
  const int64_t now = NowMs();
  if (it->second.mExpireTime > now) {
    ArmBrowserPermissionExpiry(aBrowserId, aKey, it->second, it->second.mExpireTime - now);
    return;
  }
  // Moved out before the erase, because the notice still needs its principal, type and capability.
  // The table is in its final state by the time observers run.
  const BrowserEntry entry = std::move(it->second);
  table->second.erase(it);
  if (table->second.empty()) mBrowserPermissions.erase(table);
  if (bqCOMPtr<bqIPermission> item =
          PermissionItem::Create(entry.mPrincipal, entry.mType, entry.mCapability,
                                 PM::EXPIRE_SESSION_TAB, 0, 0, aBrowserId)) {
    NotifyBrowserPermissionChange(item, u"deleted");
  }
}

void PermissionManager::FireBrowserPermissionTimersForTesting(uint64_t aBrowserId) {
  // The keys are gathered first, as each firing can erase its entry and even the whole table.
  std::vector<std::string> keys;
  auto table = mBrowserPermissions.find(aBrowserId);
  if (table == mBrowserPermissions.end()) return;
  for (auto& [key, entry] : table->second) {
    if (entry.mTimer) keys.push_back(key);
  }
  for (const std::string& key : keys) BrowserPermissionTimerFired(aBrowserId, key);
}

bqresult PermissionManager::AddBrowserPermission(bqIPrincipal* aPrincipal, const std::string& aType,
                                                 uint32_t aCapability, uint64_t aBrowserId,
                                                 int64_t aDelayMs) {
  // A denial is keyed by site, so it covers the other origins of that site as well; any other
  // capability is keyed by the full origin and covers that one alone.
  const bool siteScoped = aCapability == PM::DENY_ACTION;
  const std::string key = BrowserPermissionKey(aPrincipal, aType, siteScoped);
  if (key.empty()) return BQ_ERROR_FAILURE;
  BrowserTable& table = mBrowserPermissions[aBrowserId];
  bool existed = false;
  // The entry under the opposite form is dropped, so that an allow after a deny, or the reverse,
  // replaces it instead of standing beside it.
  const std::string otherKey = BrowserPermissionKey(aPrincipal, aType, !siteScoped);
  auto other = otherKey.empty() ? table.end() : table.find(otherKey);
  if (other != table.end()) {
    if (other->second.mTimer) (void)other->second.mTimer->Cancel();  // fired ones are done
    table.erase(other);
    existed = true;
  }
  auto current = table.find(key);
  if (current != table.end()) {
    existed = true;
    if (current->second.mTimer) (void)current->second.mTimer->Cancel();  // replaced below
  }
  BrowserEntry entry{aCapability, 0, nullptr, aPrincipal, aType, -1, siteScoped};
  // A delay below 1 means no end time. Timers belong to the parent; content processes get their
  // entries with delay 0 and are told when one ends.
  if (aDelayMs >= 1) {
    if (mIsContent) return BQ_ERROR_UNEXPECTED;
    entry.mExpireTime = NowMs() + aDelayMs;
    ArmBrowserPermissionExpiry(aBrowserId, key, entry, aDelayMs);
  }
  {
    // The tab table is used without the monitor here, but the type names are shared with the main
    // table, so only this step takes it.
    Lock lock(mMonitor);
    entry.mTypeIndex = TypeIndex(aType, true);
  }
  const int64_t expireTime = entry.mExpireTime;
  table[key] = std::move(entry);
  if (bqCOMPtr<bqIPermission> item = PermissionItem::Create(
          aPrincipal, aType, aCapability, PM::EXPIRE_SESSION_TAB, expireTime, 0, aBrowserId)) {
    // "changed" is used when either form was there before, even if the new entry has a different
    // key.
    NotifyBrowserPermissionChange(item, existed ? u"changed" : u"added");
  }
  return BQ_OK;
}

void PermissionManager::RemoveBrowserPermission(bqIPrincipal* aPrincipal, const std::string& aType,
                                                uint64_t aBrowserId) {
  auto table = mBrowserPermissions.find(aBrowserId);
  if (table == mBrowserPermissions.end()) return;
  bqCOMPtr<bqIPermission> item;
  // AddBrowserPermission leaves at most one of the two forms for a principal, so the first one
  // found ends the search.
  for (bool site : {false, true}) {
    const std::string key = BrowserPermissionKey(aPrincipal, aType, site);
    auto it = key.empty() ? table->second.end() : table->second.find(key);
    if (it == table->second.end()) continue;
    if (it->second.mTimer) (void)it->second.mTimer->Cancel();  // fired ones are done
    table->second.erase(it);
    item = PermissionItem::Create(aPrincipal, aType, 0, PM::EXPIRE_SESSION_TAB, 0, 0, aBrowserId);
    break;
  }
  // The table is tidied before the notice goes out, since an observer may come back and alter it.
  if (table->second.empty()) mBrowserPermissions.erase(table);
  if (item) NotifyBrowserPermissionChange(item, u"deleted");
}

// aCapability 0 removes each entry of the tab, another value only the entries with that
// capability. The result is false when nothing matched, in which case no notice is sent.
bool PermissionManager::RemoveAllBrowserPermissions(uint64_t aBrowserId, uint32_t aCapability) {
  auto table = mBrowserPermissions.find(aBrowserId);
  if (table == mBrowserPermissions.end()) return false;
  bool cleared = false;
  for (auto it = table->second.begin(); it != table->second.end();) {
    if (aCapability == 0 || it->second.mCapability == aCapability) {
      if (it->second.mTimer) (void)it->second.mTimer->Cancel();  // fired ones are done
      it = table->second.erase(it);
      cleared = true;
    } else {
      ++it;
    }
  }
  if (table->second.empty()) mBrowserPermissions.erase(table);
  if (!cleared) return false;
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    // One notice covers the whole removal and carries the browser id as its subject, not a
    // permission object.
    bqCOMPtr<bqISupportsKTUint64> subject;
    if (BQ_SUCCEEDED(CallCreateInstance("@halvane/supports-KTUint64;1", getter_AddRefs(subject)))) {
      (void)subject->SetData(aBrowserId);  // a scalar holder takes any value
    }
    (void)obs->NotifyObservers(subject, "browser-perm-changed", u"cleared");  // observers' own
  }
  return true;
}

const PermissionManager::BrowserEntry* PermissionManager::LiveBrowserEntry(bqIPrincipal* aPrincipal,
                                                                           const std::string& aType,
                                                                           uint64_t aBrowserId) {
  auto table = mBrowserPermissions.find(aBrowserId);
  if (table == mBrowserPermissions.end()) return nullptr;
  const int64_t now = NowMs();
  // The origin form is tried first, so an answer for the exact origin comes before a denial for
  // the whole site. An entry past its time is passed over here and left for its timer to remove.
  // The pointer is good only until the tab table changes.
  for (bool site : {false, true}) {
    const std::string key = BrowserPermissionKey(aPrincipal, aType, site);
    auto it = key.empty() ? table->second.end() : table->second.find(key);
    if (it != table->second.end() &&
        (it->second.mExpireTime == 0 || now < it->second.mExpireTime)) {
      return &it->second;
    }
  }
  return nullptr;
}

bqresult PermissionManager::AddFromPrincipalForBrowser(bqIPrincipal* aPrincipal,
                                                       const bqACString& aType,
                                                       uint32_t aCapability, uint64_t aBrowserId,
                                                       int64_t aExpiryMs) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  // An expiry of 0 is valid and means no end; a negative one is refused.
  if (!aPrincipal || !aBrowserId || aExpiryMs < 0) return BQ_ERROR_INVALID_ARG;
  return AddBrowserPermission(aPrincipal, ToStd(aType), aCapability, aBrowserId, aExpiryMs);
}

bqresult PermissionManager::RemoveFromPrincipalForBrowser(bqIPrincipal* aPrincipal,
                                                          const bqACString& aType,
                                                          uint64_t aBrowserId) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  if (!aPrincipal || !aBrowserId) return BQ_ERROR_INVALID_ARG;
  RemoveBrowserPermission(aPrincipal, ToStd(aType), aBrowserId);
  return BQ_OK;
}

bqresult PermissionManager::RemoveByActionForBrowser(uint64_t aBrowserId, uint32_t aCapability) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  if (!aBrowserId) return BQ_ERROR_INVALID_ARG;
  uint64_t process = 0;
  // The hosting process hears of it only if something was removed here; it then applies the same
  // filter to its own copy.
  if (RemoveAllBrowserPermissions(aBrowserId, aCapability) &&
      GetPermissionHooks().hostingProcessOfBrowser(aBrowserId, &process)) {
    (void)GetPermissionHooks().sendClearBrowserPermissions(process, aBrowserId,
                                                           aCapability);  // a gone process
  }
  return BQ_OK;
}

bqresult PermissionManager::RemoveAllForBrowser(uint64_t aBrowserId) {
  return RemoveByActionForBrowser(aBrowserId, 0);
}

bqresult PermissionManager::TestForBrowser(bqIPrincipal* aPrincipal, const bqACString& aType,
                                           uint64_t aBrowserId, uint32_t* aCapability) {
  if (!aPrincipal || !aCapability) return BQ_ERROR_INVALID_ARG;
  *aCapability = PM::UNKNOWN_ACTION;
  // Id 0 stands for no tab. It gives UNKNOWN_ACTION with BQ_OK, as do a missing and an expired
  // entry.
  if (!aBrowserId) return BQ_OK;
  if (const BrowserEntry* entry = LiveBrowserEntry(aPrincipal, ToStd(aType), aBrowserId)) {
    *aCapability = entry->mCapability;
  }
  return BQ_OK;
}

bqresult PermissionManager::GetForBrowser(bqIPrincipal* aPrincipal, const bqACString& aType,
                                          uint64_t aBrowserId, bqIPermission** aResult) {
  if (!aPrincipal || !aResult) return BQ_ERROR_INVALID_ARG;
  *aResult = nullptr;
  // The result stays null with BQ_OK when there is no tab or no live entry.
  if (!aBrowserId) return BQ_OK;
  const std::string type = ToStd(aType);
  if (const BrowserEntry* entry = LiveBrowserEntry(aPrincipal, type, aBrowserId)) {
    *aResult = PermissionItem::Create(aPrincipal, type, entry->mCapability, PM::EXPIRE_SESSION_TAB,
                                      entry->mExpireTime, 0, aBrowserId)
                   .forget();
  }
  return BQ_OK;
}

bqresult PermissionManager::GetAllForBrowser(bqIPrincipal* aPrincipal, uint64_t aBrowserId,
                                             PermissionArray* aResult) {
  if (!aPrincipal || !aResult) return BQ_ERROR_INVALID_ARG;
  aResult->Clear();
  auto table = mBrowserPermissions.find(aBrowserId);
  if (!aBrowserId || table == mBrowserPermissions.end()) return BQ_OK;
  const int64_t now = NowMs();
  for (auto& [key, entry] : table->second) {
    if (entry.mExpireTime != 0 && now >= entry.mExpireTime) continue;
    // The key ends in a line feed and the type, so the type is read back from what follows the
    // feed.
    const size_t feed = key.find('\n');
    if (feed == std::string::npos) continue;
    const std::string type = key.substr(feed + 1);
    // The key is built again for this principal, in the form the entry was stored in, and compared
    // whole. This finds both the entries of the exact origin and the denials of its site.
    if (BrowserPermissionKey(aPrincipal, type, entry.mSiteScoped) != key) continue;
    if (bqCOMPtr<bqIPermission> item =
            PermissionItem::Create(aPrincipal, type, entry.mCapability, PM::EXPIRE_SESSION_TAB,
                                   entry.mExpireTime, 0, aBrowserId)) {
      aResult->AppendElement(std::move(item));
    }
  }
  return BQ_OK;
}

bqresult PermissionManager::CopyBrowserPermissions(uint64_t aSourceId, uint64_t aDestinationId) {
  if (mIsContent) return BQ_ERROR_NOT_AVAILABLE;
  if (aSourceId == aDestinationId) return BQ_OK;
  if (!aSourceId || !aDestinationId) return BQ_ERROR_INVALID_ARG;
  auto source = mBrowserPermissions.find(aSourceId);
  // A source tab without entries leaves the destination as it is; nothing there is cleared.
  if (source == mBrowserPermissions.end()) return BQ_OK;
  // Built aside first, so the destination is replaced in one step after its old timers are
  // cancelled.
  BrowserTable copy;
  const int64_t now = NowMs();
  for (auto& [key, entry] : source->second) {
    if (entry.mExpireTime != 0 && entry.mExpireTime <= now) continue;
    BrowserEntry& added = copy[key];
    // The timer is not carried over, because the source's timer works on the source's id. A new
    // one for the destination runs for the time that remains: an entry ending at 9000 and copied
    // at 4000 gets 5000 ms and so ends at the same moment.
    added = BrowserEntry{entry.mCapability, entry.mExpireTime, nullptr,          entry.mPrincipal,
                         entry.mType,       entry.mTypeIndex,  entry.mSiteScoped};
    if (entry.mExpireTime > now) {
      ArmBrowserPermissionExpiry(aDestinationId, key, added, entry.mExpireTime - now);
    }
  }
  BrowserTable& destination = mBrowserPermissions[aDestinationId];
  for (auto& [key, entry] : destination) {
    if (entry.mTimer) (void)entry.mTimer->Cancel();  // replaced by the copy
  }
  destination = std::move(copy);
  // Empty when all source entries had expired; a tab without entries keeps no table.
  if (destination.empty()) mBrowserPermissions.erase(aDestinationId);
  return BQ_OK;
}

void PermissionManager::ApplyBrowserPermissionFromParent(bqIPrincipal* aPrincipal,
                                                         const std::string& aType,
                                                         uint32_t aCapability, uint64_t aBrowserId,
                                                         bool aIsDeleted) {
  // Delay 0 sets no end time here. The parent runs the timer and sends the deletion when it fires.
  if (aIsDeleted) {
    RemoveBrowserPermission(aPrincipal, aType, aBrowserId);
  } else {
    (void)AddBrowserPermission(aPrincipal, aType, aCapability, aBrowserId, 0);  // key or nothing
  }
}

// ---- Content processes ---------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> PermissionManager::GetAllKeysForPrincipal(
    bqIPrincipal* aPrincipal) {
  // One pair for each domain level, first the content-process key and then the table's key text,
  // walking up the same way as FindEntryForPrincipal. A wide lookup in the content process thus
  // finds all levels it may ask about.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (bqCOMPtr<bqIPrincipal> p = aPrincipal; p; p = p->NextSubDomainPrincipal()) {
    pairs.emplace_back();
    const std::string key = KeyForPrincipal(p, false, false);
    // The pair was added before this test, so a principal without a key of its own still gives a
    // final pair of empty strings, and the empty key is the one the preload types use.
    if (key.empty()) break;
    pairs.back().first = key;
    if (BQ_FAILED(KeyTextForPrincipal(p, false, false, pairs.back().second))) {
      pairs.back().second.clear();
    }
  }
  return pairs;
}

bool PermissionManager::GetPermissionsFromOriginOrKey(const std::string& aOrigin,
                                                      const std::string& aKey,
                                                      std::vector<IPCPermission>& aPermissions) {
  Lock lock(mMonitor);
  WaitForInitialRead(lock);
  aPermissions.clear();
  if (mIsContent) return false;
  // There are three ways to ask. With aOrigin, that one entry gives its types that are not
  // preloaded. With aKey, the entries of that content-process key do so. With both empty, each
  // entry gives its preload types, and entries whose own key is empty give the other types as
  // well.
  for (auto& [origin, entry] : mTable) {
    std::string entryKey;
    if (aOrigin.empty()) {
      entryKey = KeyForOriginText(origin, false, false);
      if (!aKey.empty() && aKey != entryKey) continue;
    } else if (origin != aOrigin) {
      continue;
    }
    for (const PermissionRecord& record : entry.mRecords) {
      if (record.mCapability == PM::UNKNOWN_ACTION) continue;
      const std::string& type = mTypeNames[record.mTypeIndex];
      const bool preload = IsPreloadType(type);
      const bool send =
          aOrigin.empty() ? (preload && aKey.empty()) || (!preload && aKey == entryKey) : !preload;
      if (send) {
        aPermissions.push_back(
            {origin, type, record.mCapability, record.mExpireType, record.mExpireTime});
      }
    }
  }
  return true;
}

void PermissionManager::SetPermissionsWithKey(const std::string& aKey,
                                              const std::vector<IPCPermission>& aPermissions) {
  if (!mIsContent) return;
  Lock lock(mMonitor);
  // A key is accepted once. Later changes arrive through RecvAddPermission, and a repeated batch
  // must not overwrite them.
  if (InList(mAvailableKeys, aKey)) return;
  // PermissionAvailable answers from this list. The monitor is held until the batch is applied, so
  // no one sees the key without its permissions.
  mAvailableKeys.push_back(aKey);
  for (const IPCPermission& permission : aPermissions) {
    // Observers are not told, since the batch brings this process up to date and is no change in
    // itself.
    bqCOMPtr<bqIPrincipal> principal;
    if (BQ_FAILED(PrincipalFromOrigin(permission.mOrigin, IsStrippedOriginType(permission.mType),
                                      getter_AddRefs(principal))) ||
        !principal) {
      continue;
    }
    (void)ApplyPermissionChange(lock, principal, permission.mType, permission.mCapability, 0,
                                permission.mExpireType, permission.mExpireTime, 0, Notify::No,
                                DBWrite::No);  // a permission that cannot be keyed is skipped
  }
}

void PermissionManager::RecvAddPermission(const IPCPermission& aPermission) {
  bqCOMPtr<bqIPrincipal> principal;
  if (BQ_FAILED(PrincipalFromOrigin(aPermission.mOrigin, IsStrippedOriginType(aPermission.mType),
                                    getter_AddRefs(principal))) ||
      !principal) {
    return;
  }
  // Notifies, unlike a batch, because this is a change made while the process runs. Nothing is
  // written; the parent has the database.
  Lock lock(mMonitor);
  (void)ApplyPermissionChange(lock, principal, aPermission.mType, aPermission.mCapability, 0,
                              aPermission.mExpireType, aPermission.mExpireTime, 0, Notify::Yes,
                              DBWrite::No);  // a permission that cannot be keyed is skipped
}

void PermissionManager::RecvRemoveAllPermissions() {
  Lock lock(mMonitor);
  // mAvailableKeys is kept: the keys stay known, and an empty table is now the right answer for
  // them.
  ClearMemoryTable(lock);
}

bool PermissionManager::RecvSetBrowserPermission(const std::string& aOrigin,
                                                 const std::string& aType, uint32_t aCapability,
                                                 uint64_t aBrowserId, bool aIsDeleted) {
  OriginAttributes attrs;
  std::string noSuffix;
  // Only a text that cannot be parsed gives false; an origin that parses but yields no principal
  // is passed over as handled.
  if (!attrs.PopulateFromOrigin(aOrigin, noSuffix)) return false;  // "RecvSetBrowserPermission"
  bqCOMPtr<bqIPrincipal> principal;
  if (BQ_FAILED(CreateContentPrincipalFromSpec(noSuffix, attrs, getter_AddRefs(principal))) ||
      !principal) {
    return true;
  }
  ApplyBrowserPermissionFromParent(principal, aType, aCapability, aBrowserId, aIsDeleted);
  return true;
}

void PermissionManager::RecvClearBrowserPermissions(uint64_t aBrowserId, uint32_t aCapability) {
  (void)RemoveAllBrowserPermissions(aBrowserId, aCapability);  // nothing there is no error
}

void PermissionManager::SendBrowserPermissionsForPrincipal(uint64_t aProcess,
                                                           bqIPrincipal* aPrincipal,
                                                           uint64_t aBrowserId) {
  if (!aBrowserId) return;
  PermissionArray items;
  // Expired entries and those of other principals are already left out by this call. No end time
  // is sent, since the parent reports the end of a permission by a deletion.
  if (BQ_FAILED(GetAllForBrowser(aPrincipal, aBrowserId, &items))) return;
  for (uint32_t i = 0; i < items.Length(); ++i) {
    bqCOMPtr<bqIPrincipal> principal;
    bqCString type;
    uint32_t capability = 0;
    std::string origin;
    if (BQ_SUCCEEDED(items[i]->GetPrincipal(getter_AddRefs(principal))) && principal &&
        BQ_SUCCEEDED(items[i]->GetType(type)) &&
        BQ_SUCCEEDED(items[i]->GetCapability(&capability)) &&
        BQ_SUCCEEDED(principal->GetOrigin(origin))) {
      (void)GetPermissionHooks().sendSetBrowserPermission(aProcess, origin, ToStd(type), capability,
                                                          aBrowserId,
                                                          false);  // a gone process needs none
    }
  }
}

bool PermissionManager::PermissionAvailable(bqIPrincipal* aPrincipal, const std::string& aType) {
  Lock lock(mMonitor);
  WaitForInitialRead(lock);
  // The parent holds all permissions itself. A content process can answer only for keys whose
  // batch has arrived, and the type decides which key that is.
  if (!mIsContent) return true;
  return InList(mAvailableKeys, KeyForPermissionType(aPrincipal, aType));
}

}  // namespace halvane::permissions

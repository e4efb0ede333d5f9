/*
 * Keeps cookies in an SQLite file behind the in-memory table. A "Cookie" thread opens, upgrades
 * and reads the file into two arrays; the main thread then moves the rows into memory and opens
 * its own connection, through which queued changes are written asynchronously. Database errors run
 * through HandleCorruptDB(), HandleDBClosed() and RebuildCorruptDB(), with mCorruptFlag holding
 * the stage, and the new file is filled from memory. Wherever the database cannot be used, the
 * storage carries on from memory alone. Close() flushes the queue, closes the connection and lets
 * the shutdown blocker go.
 */
#include "vazazar/cookie/CookiePersistentStorage.h"

#include <inttypes.h>

#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/lifecycle/AsyncShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/IdleDispatch.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "storage/Variant.h"
#include "storage/hlvStorageService.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/cookie/CookieChecks.h"
#include "vazazar/cookie/CookieLogging.h"
#include "vazazar/cookie/CookieNeighbours.h"
#include "vazazar/cookie/CookieValidation.h"
#include "vazazar/dns/EffectiveTLDService.h"

namespace halvane::net {

namespace {

// The layout of a newly created table, which must offer every column that the insert and read
// statements below name. The unique constraint makes name, host, path and originAttributes the
// identity of a row.
constexpr const char* kTableColumns =
    " (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '', name TEXT, value TEXT, "
    "host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, isSecure "
    "INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0, sameSite INTEGER DEFAULT 0, "
    "schemeMap INTEGER DEFAULT 0, isPartitionedAttributeSet INTEGER DEFAULT 0, updateTime "
    "INTEGER, CONSTRAINT hlv_uniqueid UNIQUE (name, host, path, originAttributes))";

// id is left out so that SQLite assigns it, and inBrowserElement so that it takes its default of
// 0.
constexpr const char* kInsertSQL =
    "INSERT INTO hlv_cookies (originAttributes, name, value, host, path, expiry, lastAccessed, "
    "creationTime, isSecure, isHttpOnly, sameSite, schemeMap, isPartitionedAttributeSet, "
    "updateTime ) VALUES (:originAttributes, :name, :value, :host, :path, :expiry, "
    ":lastAccessed, :creationTime, :isSecure, :isHttpOnly, :sameSite, :schemeMap, "
    ":isPartitionedAttributeSet, :updateTime )";
// The four conditions are the columns of the unique constraint, so at most one row can match.
constexpr const char* kDeleteSQL =
    "DELETE FROM hlv_cookies WHERE name = :name AND host = :host AND path = :path AND "
    "originAttributes = :originAttributes";
constexpr const char* kUpdateSQL =
    "UPDATE hlv_cookies SET lastAccessed = :lastAccessed WHERE name = :name AND host = :host AND "
    "path = :path AND originAttributes = :originAttributes";
// Read() fetches these columns by position, from name at 0 over originAttributes at 9 to
// updateTime at 13. A change of order here has to be made there as well.
constexpr const char* kReadSQL =
    "SELECT name, value, host, path, expiry, lastAccessed, creationTime, isSecure, isHttpOnly, "
    "originAttributes, sameSite, schemeMap, isPartitionedAttributeSet, updateTime FROM "
    "hlv_cookies";

// When set, replaces TryInitDB() for the attempts of InitCookieStorages(); a rebuild calls
// TryInitDB() directly and does not consult it.
CookiePersistentStorage::TryInitHook sTryInitHook = nullptr;

bqCString Text(const std::string& aText) { return bqCString(aText.data(), aText.size()); }

std::string Hex(bqresult aResult) {
  // The longest text is "0x" with eight digits and the terminating null, 11 characters in all.
  char buffer[16];
  snprintf(buffer, sizeof(buffer), "0x%x", unsigned(aResult));
  return buffer;
}

std::string PointerText(const void* aPointer) {
  char buffer[32];
  snprintf(buffer, sizeof(buffer), "%p", aPointer);
  return buffer;
}

bool Exec(hlvIStorageConnection* aConnection, const char* aSQL) {
  return BQ_SUCCEEDED(aConnection->ExecuteSimpleSQL(bqDependentCString(aSQL)));
}

bool CreateTable(hlvIStorageConnection* aConnection) {
  // The version is stored first, and the table is not created if that fails.
  return BQ_SUCCEEDED(aConnection->SetSchemaVersion(kCookieSchemaVersion)) &&
         Exec(aConnection, (std::string("CREATE TABLE hlv_cookies") + kTableColumns).c_str());
}

std::string ColumnText(hlvIStorageStatement* aStatement, uint32_t aIndex) {
  bqCString text;
  (void)aStatement->GetUTF8String(aIndex, text);  // NULL reads as the empty text
  return std::string(text.BeginReading(), text.Length());
}

int64_t ColumnInt64(hlvIStorageStatement* aStatement, uint32_t aIndex) {
  int64_t value = 0;
  (void)aStatement->GetInt64(aIndex, &value);  // NULL reads as 0
  return value;
}

// The SQL functions of the schema upgrades.
class CookieSQLFunction final : public hlvIStorageFunction {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // ConvertToOriginAttributes answers the empty text whatever its arguments. CheckSuffix answers 0
  // for a suffix that parses and fails otherwise. FetchPartitionKey answers the partition key
  // inside a suffix. UpdatePartition takes a suffix and a host and answers the suffix with a
  // partition key made from that host.
  enum class Kind { ConvertToOriginAttributes, CheckSuffix, FetchPartitionKey, UpdatePartition };
  explicit CookieSQLFunction(Kind aKind) : mKind(aKind) {}

  bqresult OnFunctionCall(hlvIStorageValueArray* aArguments, bqIVariant** aResult) override {
    // Answered before argument 0 is read as a suffix, because here the arguments are the old appId
    // and inBrowserElement columns.
    if (mKind == Kind::ConvertToOriginAttributes) return Answer(std::string(), aResult);
    bqCString suffix;
    BQ_TRY(aArguments->GetUTF8String(0, suffix));
    OriginAttributes attrs;
    // The outcome is only remembered here, since the kinds differ: two of them fail the SQL
    // statement, while UpdatePartition hands the suffix back unchanged.
    const bool parses = attrs.PopulateFromSuffix(std::string_view(suffix.BeginReading(),
                                                                  suffix.Length()));
    switch (mKind) {
      case Kind::CheckSuffix:
        // An error from the function fails the surrounding UPDATE, which makes the schema upgrade
        // return Retry.
        if (!parses) return BQ_ERROR_FAILURE;
        *aResult = RefPtr<bqIVariant>(new storage::Int64Value(0)).forget();
        return BQ_OK;
      case Kind::FetchPartitionKey:
        if (!parses) return BQ_ERROR_FAILURE;
        return Answer(attrs.mPartitionKey, aResult);
      case Kind::UpdatePartition: {
        bqCString host;
        BQ_TRY(aArguments->GetUTF8String(1, host));
        const std::string original(suffix.BeginReading(), suffix.Length());
        // Each failure in this case answers the original suffix, so the row keeps its attributes
        // and the other rows can still be updated.
        if (!parses) return Answer(original, aResult);
        std::string site(host.BeginReading(), host.Length());
        // A stored host may start with a dot, as in ".example.com"; the URL built next needs the
        // bare host.
        if (!site.empty() && site[0] == '.') site.erase(0, 1);
        bqCOMPtr<bqIURI> uri;
        if (BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), Text("https://" + site)))) {
          return Answer(original, aResult);
        }
        bqCString scheme, asciiHost;
        if (BQ_FAILED(uri->GetScheme(scheme)) || BQ_FAILED(uri->GetAsciiHost(asciiHost))) {
          return Answer(original, aResult);
        }
        attrs.mPartitionKey = "(" + std::string(scheme.BeginReading(), scheme.Length()) + "," +
                              std::string(asciiHost.BeginReading(), asciiHost.Length()) + ")";
        return Answer(attrs.CreateSuffix(), aResult);
      }
      // Already answered at the top; listed so that the switch names every kind.
      case Kind::ConvertToOriginAttributes:
        break;
    }
    return BQ_ERROR_FAILURE;
  }

 private:
  ~CookieSQLFunction() = default;
  // Wraps the text in a variant; forget() passes the single reference on to the caller, who has to
  // release it.
  static bqresult Answer(const std::string& aText, bqIVariant** aResult) {
    *aResult = RefPtr<bqIVariant>(new storage::Utf8TextValue(Text(aText))).forget();
    return BQ_OK;
  }
  Kind mKind;
};
BQ_IMPL_ISUPPORTS(CookieSQLFunction, hlvIStorageFunction)

// Completion of a write batch or of a removal; any error rebuilds the database.
class DBListener final : public hlvIStorageStatementCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // aCompletesBatch is true only for the write queue's batches. The removal of all cookies does
  // not come from the queue, so its completion must not be counted as one of the queue's batches.
  DBListener(CookiePersistentStorage* aStorage, const char* aOperation, bool aCompletesBatch)
      : mStorage(aStorage), mOperation(aOperation), mCompletesBatch(aCompletesBatch) {}
  bqresult HandleResult(hlvIStorageResultSet*) override { return BQ_OK; }
  bqresult HandleError(hlvIStorageError* aError) override {
    // The test spares the work of building the text when warnings are not logged; the rebuild
    // below happens either way.
    if (HLV_LOG_TEST(gCookieLog, LogLevel::Warning)) {
      int32_t code = -1;
      bqCString message;
      if (BQ_FAILED(aError->GetResult(&code))) code = -1;
      (void)aError->GetMessage(message);  // an unreadable message logs as empty
      CookieLog::LogLine(LogLevel::Warning,
                         "DBListenerErrorHandler::HandleError(): Error " + std::to_string(code) +
                             " occurred while performing operation '" + mOperation +
                             "' with message '" +
                             std::string(message.BeginReading(), message.Length()) +
                             "'; rebuilding database.");
    }
    mStorage->HandleCorruptDB();
    return BQ_OK;
  }
  bqresult HandleCompletion(uint16_t aReason) override {
    // Passed on whatever the reason, because the queue has to count down failed batches too.
    if (mCompletesBatch) mStorage->OnWriteBatchCompleted(aReason);
    return BQ_OK;
  }

 private:
  ~DBListener() = default;
  // Keeps the storage alive until the database lets go of the listener. The storage also refers to
  // the listener, and ReleaseDatabase() breaks that cycle.
  RefPtr<CookiePersistentStorage> mStorage;
  // Not copied, so it has to outlive the listener; the callers pass string literals.
  const char* mOperation;
  bool mCompletesBatch;
};
BQ_IMPL_ISUPPORTS(DBListener, hlvIStorageStatementCallback)

class CloseListener final : public hlvIStorageCompletionCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  explicit CloseListener(CookiePersistentStorage* aStorage) : mStorage(aStorage) {}
  // The result of closing is ignored: HandleDBClosed() chooses the next step from mCorruptFlag
  // alone.
  bqresult Complete(bqresult, bqISupports*) override {
    mStorage->HandleDBClosed();
    return BQ_OK;
  }

 private:
  ~CloseListener() = default;
  // A cycle with the storage's mCloseListener, again broken by ReleaseDatabase().
  RefPtr<CookiePersistentStorage> mStorage;
};
BQ_IMPL_ISUPPORTS(CloseListener, hlvIStorageCompletionCallback)

// Closes the database when the profile goes; removed once the file is closed.
class ShutdownBlocker final : public bqIAsyncShutdownBlocker {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  explicit ShutdownBlocker(CookiePersistentStorage* aStorage) : mStorage(aStorage) {}
  bqresult GetName(bqAString& aName) override {
    aName.AssignChars(u"CookiePersistentStorage: cookies.sqlite closing");
    return BQ_OK;
  }
  bqresult BlockShutdown(bqIAsyncShutdownClient*) override {
    // The local reference is needed because Close() can reach RemoveShutdownBlocker(), which calls
    // Forget() on this object. Without it, clearing mStorage could release the storage while
    // Close() is still running.
    if (RefPtr<CookiePersistentStorage> storage = mStorage) storage->Close();
    return BQ_OK;
  }
  bqresult GetState(bqIPropertyBag2** aState) override {
    *aState = nullptr;
    return BQ_OK;
  }
  // Breaks the cycle between the storage and its blocker, and turns a later BlockShutdown() into a
  // no-op.
  void Forget() { mStorage = nullptr; }

 private:
  ~ShutdownBlocker() = default;
  RefPtr<CookiePersistentStorage> mStorage;
};
BQ_IMPL_ISUPPORTS(ShutdownBlocker, bqIAsyncShutdownBlocker)

bqCOMPtr<bqIAsyncShutdownClient> ProfileBeforeChangeClient() {
  bqCOMPtr<bqIAsyncShutdownService> service = GetNativeAsyncShutdownService();
  bqCOMPtr<bqIAsyncShutdownClient> client;
  // Null means that there is no barrier to use, and both users of this function then skip their
  // step.
  if (!service || BQ_FAILED(service->GetProfileBeforeChange(getter_AddRefs(client)))) {
    return nullptr;
  }
  return client;
}

}  // namespace

void CookiePersistentStorage::SetTryInitHookForTesting(TryInitHook aHook) { sTryInitHook = aHook; }

CookiePersistentStorage::CookiePersistentStorage() = default;

CookiePersistentStorage::~CookiePersistentStorage() = default;

RefPtr<CookiePersistentStorage> CookiePersistentStorage::Create() {
  // A reference is held before Init() because startup work takes references to the storage; if the
  // first one were taken and dropped with none held, the object would be destroyed.
  RefPtr<CookiePersistentStorage> storage = new CookiePersistentStorage();
  storage->Init();
  return storage;
}

void CookiePersistentStorage::NotifyObservers(const char* aTopic) {
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    (void)obs->NotifyObservers(nullptr, aTopic, nullptr);  // observers' failures are theirs
  }
}

// Finds the profile's cookies.sqlite, registers the shutdown blocker and starts the thread that
// opens and reads the file. Every early exit sets mStartupReadDone and mInitializedDBConn, so that
// EnsureReadComplete() does not wait for a read that was not started; the storage then works from
// memory.
void CookiePersistentStorage::StartDatabase() {
  mStorageService = RefPtr<hlvIStorageService>(storage::Service::GetOrCreate().get());
  (void)EffectiveTLDService::GetOrCreate(  // without it stored hosts cannot be keyed
      bqIEffectiveTLDService::kIID, reinterpret_cast<void**>(getter_AddRefs(mTLDService)));
  bqCOMPtr<bqIFile> dir;
  bqDirectoryService* directories = bqDirectoryService::gService;
  if (!directories ||
      BQ_FAILED(directories->Get("ProfD", bqIFile::kIID,
                                 reinterpret_cast<void**>(getter_AddRefs(dir)))) ||
      !dir || BQ_FAILED(dir->AppendNative(bqDependentCString("cookies.sqlite")))) {
    CookieLog::LogLine(LogLevel::Warning, "InitCookieStorages(): couldn't get cookie file");
    // Both flags are needed: the first ends the wait for the thread, the second keeps InitDBConn()
    // from opening a database.
    mStartupReadDone = true;
    mInitializedDBConn = true;
    return;
  }
  mCookieFile = dir;
  // Registered before the thread starts, so that a profile shutdown during the first read already
  // waits for Close(). Without a client the storage runs without a blocker.
  if (bqCOMPtr<bqIAsyncShutdownClient> client = ProfileBeforeChangeClient()) {
    RefPtr<ShutdownBlocker> blocker = new ShutdownBlocker(this);
    if (BQ_SUCCEEDED(client->AddBlocker(blocker, bqString(u"vazazar/cookie/CookiePersistentStorage"),
                                        __LINE__, bqString()))) {
      // The cast settles which interface pointer is stored; RemoveShutdownBlocker() relies on it
      // when it casts back to the class.
      mShutdownBlocker = static_cast<bqIAsyncShutdownBlocker*>(blocker);
    } else {
      // Nothing will remove a blocker that was not accepted, so its reference to the storage is
      // dropped here.
      blocker->Forget();
    }
  }
  // Read() puts each stored host into a mutated copy of this URI to see whether URL parsing still
  // accepts it. The ".invalid" domain is reserved and belongs to no real site.
  if (BQ_FAILED(BQ_NewURIFromCString(getter_AddRefs(mTemplateURI),
                                     "https://cookie-template.invalid/")) ||
      !mStorageService || !mTLDService) {
    mStartupReadDone = true;
    mInitializedDBConn = true;
    return;
  }
  // The task holds its own reference, so the storage lives at least until the read has ended.
  RefPtr<CookiePersistentStorage> self = this;
  halvane::ThreadCreationOptions options;
  options.stackSize = 256 * 1024;
  if (BQ_FAILED(BQ_NewNamedThread(bqDependentCString("Cookie"), getter_AddRefs(mThread),
                                  NewRunnableFunction("InitCookieStorages",
                                                      [self] { self->InitCookieStorages(); }),
                                  options))) {
    mStartupReadDone = true;
    mInitializedDBConn = true;
  }
}

// Runs on the "Cookie" thread and holds the monitor for the whole open and read, so a main thread
// waiting in EnsureReadComplete() goes on only when the arrays are complete.
void CookiePersistentStorage::InitCookieStorages() {
  halvane::detail::MutexAutoLock lock(mMonitorMutex);
  auto attempt = [this](bool aRecreate) {
    return sTryInitHook ? sTryInitHook(this, aRecreate) : TryInitDB(aRecreate);
  };
  OpenResult result = attempt(false);
  // Only Retry leads to the second attempt, which moves the file aside and starts an empty one.
  // After Failure the existing file stays where it is.
  if (result == OpenResult::Retry) {
    CookieLog::LogLine(LogLevel::Warning, "InitCookieStorages(): retrying TryInitDB()");
    result = attempt(true);
  }
  if (result != OpenResult::Ok) {
    CookieLog::LogLine(LogLevel::Warning,
                       "InitCookieStorages(): TryInitDB() failed, closing connection");
    // Makes InitDBConn() return at once, so that no connection is opened and cookies stay in
    // memory only.
    mInitializedDBConn = true;
  }
  // Set only after the arrays are filled, because the main thread takes it as leave to swap them
  // out.
  mStartupReadDone = true;
  // The event covers the case that nobody asks for cookies early. If EnsureReadComplete() gets
  // there first, the event finds mInitializedDBConn set and does nothing.
  RefPtr<CookiePersistentStorage> self = this;
  // Without a main thread nothing will ever ask for the cookies.
  (void)DispatchToMainThread(NewRunnableFunction("InitDBConn", [self] { self->InitDBConn(); }));
  mMonitorCondition.notify_all();
}

// Opens the file on the calling thread, creates or upgrades the table and reads its rows. Retry
// tells the startup code that a new file may help, Failure that it would not. With aRecreate an
// existing file is first moved to cookies.sqlite.bak, so its rows are not read back and the result
// is an empty table.
OpenResult CookiePersistentStorage::TryInitDB(bool aRecreate) {
  if (aRecreate) {
    bool exists = false;
    if (BQ_SUCCEEDED(mCookieFile->Exists(&exists)) && exists) {
      RefPtr<bqIFile> dir, backup;
      if (BQ_FAILED(mCookieFile->GetParent(getter_AddRefs(dir))) ||
          BQ_FAILED(dir->Clone(getter_AddRefs(backup))) ||
          BQ_FAILED(backup->AppendNative(bqDependentCString("cookies.sqlite.bak")))) {
        // Failure rather than Retry, since the old file is still in place and would only be opened
        // again.
        return OpenResult::Failure;
      }
      (void)backup->Remove(false);  // there may be no earlier backup
      // The move works on a clone, so that mCookieFile goes on naming cookies.sqlite, which is
      // opened below.
      RefPtr<bqIFile> moving;
      if (BQ_FAILED(mCookieFile->Clone(getter_AddRefs(moving))) ||
          BQ_FAILED(moving->MoveToNative(dir, bqDependentCString("cookies.sqlite.bak")))) {
        return OpenResult::Failure;
      }
      // The journal files belong to the moved database, not to the new one.
      for (const char* leaf : {"cookies.sqlite-wal", "cookies.sqlite-shm"}) {
        RefPtr<bqIFile> journal;
        if (BQ_SUCCEEDED(dir->Clone(getter_AddRefs(journal))) &&
            BQ_SUCCEEDED(journal->AppendNative(bqDependentCString(leaf)))) {
          (void)journal->Remove(false);  // absent journals are fine
        }
      }
    }
  }
  RefPtr<hlvIStorageConnection> connection;
  bqresult rv = mStorageService->OpenUnsharedDatabase(mCookieFile, 0, getter_AddRefs(connection));
  if (BQ_FAILED(rv)) {
    GetCookieHooks().addLabelledCounter("networking.cookie_db_open_failure", Hex(rv).c_str(), 1);
    // A full disk or denied access would hit a new file just the same, so the old one is not moved
    // aside. Other errors may lie in the file itself and are worth a fresh start.
    return rv == BQ_ERROR_FILE_NO_DEVICE_SPACE || rv == BQ_ERROR_FILE_ACCESS_DENIED
               ? OpenResult::Failure
               : OpenResult::Retry;
  }
  OpenResult result = OpenResult::Ok;
  bool existed = false;
  // A table that already exists is upgraded, otherwise a new one is created. An error in the test
  // itself is put down to the file.
  if (BQ_FAILED(connection->TableExists(bqDependentCString("hlv_cookies"), &existed))) {
    result = OpenResult::Retry;
  } else if (existed) {
    int32_t version = 0;
    if (BQ_FAILED(connection->GetSchemaVersion(&version))) {
      result = OpenResult::Retry;
    } else {
      // The upgrade also runs when no transaction could be opened; its statements then take effect
      // one by one.
      const bool transaction = BQ_SUCCEEDED(connection->BeginTransaction());
      result = MigrateSchema(connection, version);
      if (transaction) (void)connection->CommitTransaction();  // keeps what ran before a failure
    }
  } else if (!CreateTable(connection)) {
    result = OpenResult::Retry;
  }
  // Runs while the stored number is below the target: with 1 stored and a target of 2 it runs, and
  // once InitDBConn() has stored 2 it is skipped. A recreated file has no rows to move. It has to
  // come before Read(), which would otherwise load the cookies under their old keys.
  if (result == OpenResult::Ok && !aRecreate && StaticPrefMirrors::network_cookie_CHIPS_enabled() &&
      StaticPrefMirrors::network_cookie_CHIPS_lastMigrateDatabase() <
          StaticPrefMirrors::network_cookie_CHIPS_migrateDatabaseTarget()) {
    MigratePartitions(connection);
  }
  // A table created just now is empty, so only one that was there before is read.
  if (result == OpenResult::Ok && existed) result = Read(connection);
  (void)connection->Close();  // the main thread opens its own connection
  return result;
}

// Enters the switch at the stored version and falls through every later case, so a file at version
// 11 gets schemeMap, then isPartitionedAttributeSet, and so on to the end. Each case may rely on
// the layout the case before it leaves behind. A new step therefore goes at the end, and the older
// ones must keep their statements as they are.
OpenResult CookiePersistentStorage::MigrateSchema(hlvIStorageConnection* aConnection,
                                                  int32_t aVersion) {
  // Stops at the first failing statement; those before it have already taken effect.
  auto run = [&](std::initializer_list<const char*> aStatements) {
    for (const char* sql : aStatements) {
      if (!Exec(aConnection, sql)) return false;
    }
    return true;
  };
  auto upgraded = [](int aVersion) {
    CookieLog::LogLine(LogLevel::Debug,
                       "Upgraded database to schema version " + std::to_string(aVersion));
  };
  // Registers a SQL function for the duration of aBody and removes it again on success and on
  // failure. Calls can be nested when one statement needs two functions, as case 6 does.
  auto withFunction = [&](const char* aName, int32_t aArgs, CookieSQLFunction::Kind aKind,
                          auto&& aBody) {
    RefPtr<CookieSQLFunction> function = new CookieSQLFunction(aKind);
    if (BQ_FAILED(aConnection->CreateFunction(bqDependentCString(aName), aArgs, function))) {
      return false;
    }
    const bool ok = aBody();
    (void)aConnection->RemoveFunction(bqDependentCString(aName));  // it was just registered
    return ok;
  };
  constexpr OpenResult kRetry = OpenResult::Retry;
  // A table with version 0 has no usable number. The current version is stored, and the local
  // value is raised above it so that the columns decide in the next branch.
  if (aVersion == 0) {
    if (BQ_FAILED(aConnection->SetSchemaVersion(kCookieSchemaVersion))) return kRetry;
    aVersion = kCookieSchemaVersion + 1;  // then as for an unknown version
  }
  if (aVersion > kCookieSchemaVersion) {
    // The statement is prepared but not run: SQLite refuses to prepare it if one of the named
    // columns does not exist, which makes it a cheap test of the layout. A newer table that passes
    // is used as it is.
    RefPtr<hlvIStorageStatement> probe;
    if (BQ_FAILED(aConnection->CreateStatement(
            bqDependentCString("SELECT id, originAttributes, name, value, host, path, expiry, "
                               "lastAccessed, creationTime, isSecure, isHttpOnly, sameSite, "
                               "schemeMap, isPartitionedAttributeSet FROM hlv_cookies"),
            getter_AddRefs(probe)))) {
      // The layout does not fit, so the table is replaced by an empty one and its cookies are
      // given up.
      if (!Exec(aConnection, "DROP TABLE hlv_cookies") || !CreateTable(aConnection)) return kRetry;
    }
    return OpenResult::Ok;
  }
  // No case handles a negative version; Retry has the startup code begin a new file.
  if (aVersion < 1) return kRetry;
  switch (aVersion) {
    case 1:
      if (!run({"ALTER TABLE hlv_cookies ADD lastAccessed INTEGER"})) return kRetry;
      [[fallthrough]];
    case 2: {
      if (!run({"ALTER TABLE hlv_cookies ADD baseDomain TEXT"})) return kRetry;
      // The base domain depends on the public suffix data, which SQL cannot reach, so each row is
      // read, worked out here and written back by its id.
      RefPtr<hlvIStorageStatement> select, update;
      if (BQ_FAILED(aConnection->CreateStatement(bqDependentCString("SELECT id, host FROM hlv_cookies"),
                                                 getter_AddRefs(select))) ||
          BQ_FAILED(aConnection->CreateStatement(
              bqDependentCString("UPDATE hlv_cookies SET baseDomain = :baseDomain WHERE id = :id"),
              getter_AddRefs(update)))) {
        return kRetry;
      }
      bool more = false;
      while (BQ_SUCCEEDED(select->ExecuteStep(&more)) && more) {
        std::string base;
        // One host without a base domain is enough to give up the upgrade.
        if (BQ_FAILED(CookieChecks::BaseDomainForHost(mTLDService, ColumnText(select, 1), base)) ||
            BQ_FAILED(update->BindUTF8StringByName(bqCString("baseDomain"), Text(base))) ||
            BQ_FAILED(update->BindInt64ByName(bqCString("id"), ColumnInt64(select, 0))) ||
            BQ_FAILED(update->Execute())) {
          return kRetry;
        }
      }
      (void)select->Reset();  // finished with it
      if (!run({"CREATE INDEX hlv_basedomain ON hlv_cookies (baseDomain)"})) return kRetry;
    }
      [[fallthrough]];
    case 3: {
      RefPtr<hlvIStorageStatement> select, remove;
      // The order puts rows with the same name, host and path next to each other, the one that
      // expires last at the end. The loop can then find duplicates by comparing each row with the
      // one before it.
      if (BQ_FAILED(aConnection->CreateStatement(
              bqDependentCString("SELECT id, name, host, path FROM hlv_cookies ORDER BY name ASC, "
                                 "host ASC, path ASC, expiry ASC"),
              getter_AddRefs(select))) ||
          BQ_FAILED(aConnection->CreateStatement(
              bqDependentCString("DELETE FROM hlv_cookies WHERE id = :id"),
              getter_AddRefs(remove)))) {
        return kRetry;
      }
      // Ids are collected first and deleted once the select has been reset, so the table does not
      // change under the running query.
      std::vector<int64_t> duplicates;
      std::string previousName, previousHost, previousPath;
      // No row has been seen yet; the check for 0 or more keeps the first row from being compared
      // with the empty texts.
      int64_t previousId = -1;
      bool more = false;
      while (BQ_SUCCEEDED(select->ExecuteStep(&more)) && more) {
        std::string name = ColumnText(select, 1), host = ColumnText(select, 2),
                    path = ColumnText(select, 3);
        if (previousId >= 0 && name == previousName && host == previousHost &&
            path == previousPath) {
          // The earlier row of a pair goes. If ids 4, 9 and 2 share a key and expire at 100, 200
          // and 300, then 4 and 9 are collected and 2 stays.
          duplicates.push_back(previousId);
        }
        previousId = ColumnInt64(select, 0);
        previousName = std::move(name);
        previousHost = std::move(host);
        previousPath = std::move(path);
      }
      (void)select->Reset();  // finished with it
      for (int64_t id : duplicates) {
        if (BQ_FAILED(remove->BindInt64ByName(bqCString("id"), id)) ||
            BQ_FAILED(remove->Execute())) {
          return kRetry;
        }
      }
      // Old rows have no creation time, so each gets its own id, which keeps them in id order. The
      // unique index can be built only because the duplicates are gone by now.
      if (!run({"ALTER TABLE hlv_cookies ADD creationTime INTEGER",
                "UPDATE hlv_cookies SET creationTime = (SELECT id WHERE id = hlv_cookies.id)",
                "CREATE UNIQUE INDEX hlv_uniqueid ON hlv_cookies (name, host, path)"})) {
        return kRetry;
      }
    }
      [[fallthrough]];
    case 4:
      // SQLite cannot change a table's constraints in place, so the table is renamed, created anew
      // and copied. Index names are unique in the whole database and a renamed table keeps its
      // indexes, so hlv_basedomain has to be dropped before it can be created again. The copy
      // leaves out id, which gives the rows new ones.
      if (!run({"ALTER TABLE hlv_cookies RENAME TO hlv_cookies_old",
                "DROP INDEX hlv_basedomain"}) ||
          BQ_FAILED(aConnection->SetSchemaVersion(5)) ||
          !run({"CREATE TABLE hlv_cookies (id INTEGER PRIMARY KEY, baseDomain TEXT, appId INTEGER "
                "DEFAULT 0, inBrowserElement INTEGER DEFAULT 0, name TEXT, value TEXT, host TEXT, "
                "path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, isSecure "
                "INTEGER, isHttpOnly INTEGER, CONSTRAINT hlv_uniqueid UNIQUE (name, host, path, "
                "appId, inBrowserElement))",
                "CREATE INDEX hlv_basedomain ON hlv_cookies (baseDomain, appId, inBrowserElement)",
                "INSERT INTO hlv_cookies (baseDomain, appId, inBrowserElement, name, value, host, "
                "path, expiry, lastAccessed, creationTime, isSecure, isHttpOnly) SELECT "
                "baseDomain, 0, 0, name, value, host, path, expiry, lastAccessed, creationTime, "
                "isSecure, isHttpOnly FROM hlv_cookies_old",
                "DROP TABLE hlv_cookies_old"})) {
        return kRetry;
      }
      upgraded(5);
      [[fallthrough]];
    case 5:
      // The same rename and copy, this time replacing appId and inBrowserElement by
      // originAttributes. The function answers the empty text, so all copied rows end up with the
      // default attributes. The old table is dropped only after the copy has succeeded.
      if (!run({"ALTER TABLE hlv_cookies RENAME TO hlv_cookies_old",
                "DROP INDEX hlv_basedomain"}) ||
          BQ_FAILED(aConnection->SetSchemaVersion(6)) ||
          !run({"CREATE TABLE hlv_cookies (id INTEGER PRIMARY KEY, baseDomain TEXT, "
                "originAttributes TEXT NOT NULL DEFAULT '', name TEXT, value TEXT, host TEXT, "
                "path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, isSecure "
                "INTEGER, isHttpOnly INTEGER, CONSTRAINT hlv_uniqueid UNIQUE (name, host, path, "
                "originAttributes))",
                "CREATE INDEX hlv_basedomain ON hlv_cookies (baseDomain, originAttributes)"}) ||
          !withFunction("CONVERT_TO_ORIGIN_ATTRIBUTES", 2,
                        CookieSQLFunction::Kind::ConvertToOriginAttributes,
                        [&] {
                          return run({"INSERT INTO hlv_cookies (baseDomain, originAttributes, "
                                      "name, value, host, path, expiry, lastAccessed, "
                                      "creationTime, isSecure, isHttpOnly) SELECT baseDomain,  "
                                      "CONVERT_TO_ORIGIN_ATTRIBUTES(appId, inBrowserElement), "
                                      "name, value, host, path, expiry, lastAccessed, "
                                      "creationTime,  isSecure, isHttpOnly FROM hlv_cookies_old"});
                        }) ||
          !run({"DROP TABLE hlv_cookies_old"})) {
        return kRetry;
      }
      upgraded(6);
      [[fallthrough]];
    case 6:
      // Both functions have to be registered while the one UPDATE runs, hence the nesting. They
      // answer 0 for a suffix that parses, and a suffix that does not parse fails the step.
      if (!run({"ALTER TABLE hlv_cookies ADD appId INTEGER DEFAULT 0;",
                "ALTER TABLE hlv_cookies ADD inBrowserElement INTEGER DEFAULT 0;"}) ||
          !withFunction("SET_APP_ID", 1, CookieSQLFunction::Kind::CheckSuffix, [&] {
            return withFunction("SET_IN_BROWSER", 1, CookieSQLFunction::Kind::CheckSuffix, [&] {
              return run({"UPDATE hlv_cookies SET appId = SET_APP_ID(originAttributes), "
                          "inBrowserElement = SET_IN_BROWSER(originAttributes);"});
            });
          })) {
        return kRetry;
      }
      upgraded(7);
      [[fallthrough]];
    case 7:
      // Gets rid of appId by copying into a table without it. Here the new table carries the
      // temporary name and is renamed at the end, and the ids are copied along.
      if (!run({"DROP INDEX hlv_basedomain",
                "CREATE TABLE new_hlv_cookies(id INTEGER PRIMARY KEY, baseDomain TEXT, "
                "originAttributes TEXT NOT NULL DEFAULT '', name TEXT, value TEXT, host TEXT, "
                "path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, isSecure "
                "INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0, CONSTRAINT "
                "hlv_uniqueid UNIQUE (name, host, path, originAttributes))",
                "INSERT INTO new_hlv_cookies (id, baseDomain, originAttributes, name, value, host, "
                "path, expiry, lastAccessed, creationTime, isSecure, isHttpOnly, inBrowserElement "
                ") SELECT id, baseDomain, originAttributes, name, value, host, path, expiry, "
                "lastAccessed, creationTime, isSecure, isHttpOnly, inBrowserElement FROM "
                "hlv_cookies;",
                "DROP TABLE hlv_cookies;", "ALTER TABLE new_hlv_cookies RENAME TO hlv_cookies;",
                "CREATE INDEX hlv_basedomain ON hlv_cookies (baseDomain, originAttributes)"})) {
        return kRetry;
      }
      upgraded(8);
      [[fallthrough]];
    case 8:
      // There is no default, so rows from before this step hold NULL, which ColumnInt64() reads as
      // 0.
      if (!run({"ALTER TABLE hlv_cookies ADD sameSite INTEGER"})) return kRetry;
      upgraded(9);
      [[fallthrough]];
    case 9:
      // Starts as a copy of sameSite; case 14 compares the two and then drops this column.
      if (!run({"ALTER TABLE hlv_cookies ADD rawSameSite INTEGER",
                "UPDATE hlv_cookies SET rawSameSite = sameSite"})) {
        return kRetry;
      }
      upgraded(10);
      [[fallthrough]];
    case 10:
      // Drops baseDomain, which Read() now derives from the host. Rows that have no base domain
      // are left behind. The index normally disappears together with the old table, hence the IF
      // EXISTS.
      if (!run({"ALTER TABLE hlv_cookies RENAME TO hlv_cookies_old",
                "CREATE TABLE hlv_cookies(id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL "
                "DEFAULT '', name TEXT, value TEXT, host TEXT, path TEXT, expiry INTEGER, "
                "lastAccessed INTEGER, creationTime INTEGER, isSecure INTEGER, isHttpOnly "
                "INTEGER, inBrowserElement INTEGER DEFAULT 0, sameSite INTEGER DEFAULT 0, "
                "rawSameSite INTEGER DEFAULT 0, CONSTRAINT hlv_uniqueid UNIQUE (name, host, "
                "path, originAttributes))",
                "INSERT INTO hlv_cookies (id, originAttributes, name, value, host, path, expiry, "
                "lastAccessed, creationTime, isSecure, isHttpOnly, inBrowserElement, sameSite, "
                "rawSameSite ) SELECT id, originAttributes, name, value, host, path, expiry, "
                "lastAccessed, creationTime, isSecure, isHttpOnly, inBrowserElement, sameSite, "
                "rawSameSite FROM hlv_cookies_old WHERE baseDomain NOTNULL;",
                "DROP TABLE hlv_cookies_old;", "DROP INDEX IF EXISTS hlv_basedomain;"})) {
        return kRetry;
      }
      upgraded(11);
      [[fallthrough]];
    case 11:
      // Existing rows get an empty scheme map.
      if (!run({"ALTER TABLE hlv_cookies ADD schemeMap INTEGER DEFAULT 0;"})) return kRetry;
      upgraded(12);
      [[fallthrough]];
    case 12:
      if (!run({"ALTER TABLE hlv_cookies ADD isPartitionedAttributeSet INTEGER DEFAULT 0;"})) {
        return kRetry;
      }
      upgraded(13);
      [[fallthrough]];
    case 13:
      // Expiry is still in seconds here, like unixepoch(). 34560000 seconds are 400 days, so a
      // cookie due in 500 days is cut to 400. This has to run before case 15 changes the unit.
      if (!run({"UPDATE hlv_cookies SET expiry = unixepoch() + 34560000 WHERE expiry > "
                "unixepoch() + 34560000"})) {
        return kRetry;
      }
      [[fallthrough]];
    case 14: {
      RefPtr<hlvIStorageStatement> update;
      // A row with sameSite lax and rawSameSite none becomes unset; other rows keep their
      // sameSite. rawSameSite can be dropped only after this comparison.
      if (BQ_FAILED(aConnection->CreateStatement(
              bqDependentCString("UPDATE hlv_cookies SET sameSite = :unsetValue WHERE sameSite = "
                                 ":laxValue AND rawSameSite = :noneValue"),
              getter_AddRefs(update))) ||
          BQ_FAILED(update->BindInt32ByName(bqCString("unsetValue"), SAMESITE_UNSET)) ||
          BQ_FAILED(update->BindInt32ByName(bqCString("laxValue"), SAMESITE_LAX)) ||
          BQ_FAILED(update->BindInt32ByName(bqCString("noneValue"), SAMESITE_NONE)) ||
          BQ_FAILED(update->Execute()) ||
          !run({"ALTER TABLE hlv_cookies DROP COLUMN rawSameSite;"})) {
        return kRetry;
      }
    }
      [[fallthrough]];
    case 15:
      // Turns seconds into milliseconds: 1700000000 becomes 1700000000000. Running it twice on the
      // same rows would spoil them.
      if (!run({"UPDATE hlv_cookies SET expiry = expiry * 1000;"})) return kRetry;
      [[fallthrough]];
    case 16:
      // The update time is in microseconds, so the current seconds are multiplied by 1000000; all
      // old rows count as updated now. The version is stored last, when the table has its final
      // layout.
      if (!run({"ALTER TABLE hlv_cookies ADD updateTime INTEGER",
                "UPDATE hlv_cookies SET updateTime = CAST(strftime('%s','now') AS INTEGER) * "
                "1000000"}) ||
          BQ_FAILED(aConnection->SetSchemaVersion(kCookieSchemaVersion))) {
        return kRetry;
      }
      [[fallthrough]];
    // A file that is already at the current version enters here and needs no work.
    default:
      return OpenResult::Ok;
  }
}

// Gives cookies that carry the partitioned attribute but have no partition key a key made from
// their own host. A row with an empty suffix and the host ".example.com" moves to the partition
// "(https,example.com)". OR REPLACE settles collisions: if a row with the same name, host, path
// and new suffix exists, it is deleted in favour of the updated one.
void CookiePersistentStorage::MigratePartitions(hlvIStorageConnection* aConnection) {
  RefPtr<CookieSQLFunction> fetch =
      new CookieSQLFunction(CookieSQLFunction::Kind::FetchPartitionKey);
  RefPtr<CookieSQLFunction> update =
      new CookieSQLFunction(CookieSQLFunction::Kind::UpdatePartition);
  // Errors are ignored: an unmigrated row stays in its old jar.
  (void)aConnection->CreateFunction(bqDependentCString("FETCH_PARTITIONKEY_FROM_OAS"), 1, fetch);
  (void)aConnection->CreateFunction(bqDependentCString("UPDATE_OAS_WITH_PARTITION_HOST"), 2,
                                    update);
  (void)Exec(aConnection,
             "UPDATE OR REPLACE hlv_cookies  SET originAttributes = "
             "UPDATE_OAS_WITH_PARTITION_HOST(originAttributes, host) WHERE "
             "FETCH_PARTITIONKEY_FROM_OAS(originAttributes) = '' AND "
             "isPartitionedAttributeSet = 1;");
  (void)aConnection->RemoveFunction(bqDependentCString("FETCH_PARTITIONKEY_FROM_OAS"));
  (void)aConnection->RemoveFunction(bqDependentCString("UPDATE_OAS_WITH_PARTITION_HOST"));
}

// Runs on the "Cookie" thread and sorts the rows into mReadArray, which becomes the in-memory
// table, and mFixupArray, whose rows are to be deleted. It does not touch the table itself, which
// InitDBConn() fills on the main thread.
OpenResult CookiePersistentStorage::Read(hlvIStorageConnection* aConnection) {
  RefPtr<hlvIStorageStatement> select;
  if (BQ_FAILED(aConnection->CreateStatement(bqDependentCString(kReadSQL),
                                             getter_AddRefs(select)))) {
    return OpenResult::Retry;
  }
  mReadArray.clear();
  // Room for 3000 rows up front saves repeated growth; more rows still fit.
  mReadArray.reserve(3000);
  mFixupArray.clear();
  bool more = false;
  bqresult rv;
  // rv is kept so that the check after the loop can tell the end of the rows from a failed step.
  while (BQ_SUCCEEDED(rv = select->ExecuteStep(&more)) && more) {
    CookieStruct data;
    data.name = ColumnText(select, 0);
    data.value = ColumnText(select, 1);
    data.host = ColumnText(select, 2);
    data.path = ColumnText(select, 3);
    data.expiry = ColumnInt64(select, 4);
    data.lastAccessed = ColumnInt64(select, 5);
    data.creationTime = ColumnInt64(select, 6);
    data.isSecure = ColumnInt64(select, 7) != 0;
    data.isHttpOnly = ColumnInt64(select, 8) != 0;
    // The numbering jumps from 8 to 10 because column 9, the attribute suffix, is parsed
    // separately below.
    data.sameSite = int32_t(ColumnInt64(select, 10));
    data.schemeMap = uint8_t(ColumnInt64(select, 11));
    data.isPartitioned = ColumnInt64(select, 12) != 0;
    data.updateTime = ColumnInt64(select, 13);
    std::string base;
    // Without a base domain there is no key to file the cookie under. It is skipped, but unlike
    // the rows below it is not queued for removal.
    if (BQ_FAILED(CookieChecks::BaseDomainForHost(mTLDService, data.host, base))) {
      HLV_LOG(gCookieLog, LogLevel::Debug, "Read(): Ignoring invalid host '%s'",
              data.host.c_str());
      continue;
    }
    OriginAttributes attrs;
    (void)attrs.PopulateFromSuffix(ColumnText(select, 9));  // unparsed: the default attributes
    bqCOMPtr<bqIURIMutator> mutator;
    bqCOMPtr<bqIURI> probe;
    // The host counts as valid only if all three steps succeed; the finished URI itself is not
    // used.
    const bool hostValid = BQ_SUCCEEDED(mTemplateURI->Mutate(getter_AddRefs(mutator))) &&
                           BQ_SUCCEEDED(mutator->SetHost(Text(data.host))) &&
                           BQ_SUCCEEDED(mutator->Finalize(getter_AddRefs(probe)));
    if (!hostValid) {
      HLV_LOG(gCookieLog, LogLevel::Debug,
              "Read(): Queueing cookie with newly invalid hostname '%s' for removal from DB",
              data.host.c_str());
      // Cookies to be removed are built from the row's values as they are, without the time
      // adjustment used for the cookies that are kept. The deletion finds its row by name, host,
      // path and attributes.
      mFixupArray.push_back({base, attrs, Cookie::Create(data, attrs)});
      continue;
    }
    // With this pref on, stored cookies without a name are removed instead of loaded.
    if (StaticPrefMirrors::network_cookie_valueless_cookie() && data.name.empty()) {
      mFixupArray.push_back({base, attrs, Cookie::Create(data, attrs)});
      continue;
    }
    RefPtr<Cookie> cookie = Cookie::CreateWithTimeFixup(data, attrs);
    // Such a cookie is not loaded either. The entry is made anew from data, so the adjusted cookie
    // is not what gets queued.
    if (CookieChecks::IsUnattributedFirstPartyPartitioned(*cookie, base, attrs)) {
      mFixupArray.push_back({base, attrs, Cookie::Create(data, attrs)});
    } else {
      mReadArray.push_back({base, attrs, cookie});
    }
  }
  // A partial read is thrown away rather than passed off as the full set, and Retry lets the
  // startup code begin a new file.
  if (BQ_FAILED(rv)) {
    mReadArray.clear();
    return OpenResult::Retry;
  }
  HLV_LOG(gCookieLog, LogLevel::Debug, "Read(): %zu cookies read", mReadArray.size());
  return OpenResult::Ok;
}

// Makes sure the stored cookies are in memory before a caller looks at them. It blocks the main
// thread while the read is still running and then completes the startup itself instead of waiting
// for the posted InitDBConn event.
void CookiePersistentStorage::EnsureReadComplete() {
  // A closed storage has no read to wait for (Close clears the flags and ends the thread).
  if (mClosed || (mStartupReadDone && mInitializedDBConn)) return;
  if (!mStartupReadDone) {
    // The flag is tested again after each wake-up, since a condition variable can wake without a
    // notification.
    halvane::detail::MutexAutoLock lock(mMonitorMutex);
    while (!mStartupReadDone) mMonitorCondition.wait(mMonitorMutex);
  }
  InitDBConn();
}

// Second half of the startup, on the main thread: fills the in-memory table, opens the main
// connection and queues the removals. It can be reached from the posted event and from
// EnsureReadComplete(); whichever comes second returns early.
void CookiePersistentStorage::InitDBConn() {
  std::vector<ReadCookie> fixups, rows;
  {
    // The lock covers only the test and the swaps. The slower work below runs on local arrays
    // without it.
    halvane::detail::MutexAutoLock lock(mMonitorMutex);
    // The first flag is also false after Close(), so an event that arrives late does not reopen
    // the database.
    if (!mStartupReadDone || mInitializedDBConn) return;
    fixups.swap(mFixupArray);
    rows.swap(mReadArray);
  }
  for (const ReadCookie& row : fixups) {
    HLV_LOG(gCookieLog, LogLevel::Debug, "InitDBConn(): Removing invalid cookie from db: '%s'",
            row.mCookie->Host().c_str());
  }
  // The rows go in before a connection is opened. WriteCookieToDatabase() queues nothing without
  // one, so cookies that were just read are not written back.
  for (const ReadCookie& row : rows) InsertCookie(row.mBaseDomain, row.mAttrs, row.mCookie);
  if (BQ_FAILED(InitDBConnInternal())) {
    CookieLog::LogLine(LogLevel::Warning, "InitDBConn(): retrying InitDBConnInternal()");
    // A failed attempt can leave a connection and some statements behind; they have to go before
    // the second try.
    ReleaseDatabase();
    if (BQ_FAILED(InitDBConnInternal())) {
      CookieLog::LogLine(LogLevel::Warning,
                         "InitDBConn(): InitDBConnInternal() failed, closing connection");
      ReleaseDatabase();
    }
  }
  // Set after a failure too. The startup is then over, and the cookies read so far stay usable
  // from memory.
  mInitializedDBConn = true;
  HLV_LOG(gCookieLog, LogLevel::Debug, "InitDBConn(): mInitializedDBConn = true");
  // The removals had to wait until here, because they are written through the connection opened
  // above.
  if (HasConnection()) {
    for (const ReadCookie& row : fixups) {
      if (!row.mCookie->IsSession()) mWriteQueue.Add(row.mCookie, OpType::Remove);
    }
  }
  if (StaticPrefMirrors::network_cookie_CHIPS_enabled()) {
    // The migration has run; a failed write only means it runs again at the next start.
    (void)Preferences::SetIntValue("network.cookie.CHIPS.lastMigrateDatabase",
                                   StaticPrefMirrors::network_cookie_CHIPS_migrateDatabaseTarget());
  }
  // Sent after the table is filled and the flag is set, so an observer that asks for cookies right
  // away finds them.
  NotifyObservers("cookie-db-read");
  // With a stored epoch of 1 and a current one of 2 the pass is scheduled. RunValidationPass()
  // stores the new epoch itself, and only when it found nothing to change.
  if (StaticPrefMirrors::network_cookie_validation_lastEpoch() <
      StaticPrefMirrors::network_cookie_validation_epoch()) {
    RefPtr<CookiePersistentStorage> self = this;
    // Without an idle queue the pass runs at the next start.
    (void)IdleDispatchToMainThread(
        NewRunnableFunction("CookieValidationPass", [self] { self->RunValidationPass(); }), 0);
  }
}

// Opens the main thread's connection and prepares what the write queue needs. Any step may return
// early and leave mDatabase partly filled, so callers have to call ReleaseDatabase() on failure.
bqresult CookiePersistentStorage::InitDBConnInternal() {
  RefPtr<hlvIStorageConnection> connection;
  BQ_TRY(mStorageService->OpenUnsharedDatabase(mCookieFile, 0, getter_AddRefs(connection)));
  mDatabase.mConnection = RefPtr<hlvIStorageAsyncConnection>(connection.get());
  // This listener reports finished batches to the write queue; the one for removals does not.
  mDatabase.mCompletion = new DBListener(this, "FLUSH", true);
  mRemoveListener = new DBListener(this, "REMOVE", false);
  mCloseListener = new CloseListener(this);
  (void)connection->SetGrowthIncrement(524288, bqCString());  // only a hint to the file system
  // SQLite no longer waits for data to reach the disk. Writes get faster, but a power cut can
  // damage the file.
  BQ_TRY(connection->ExecuteSimpleSQL(bqDependentCString("PRAGMA synchronous = OFF")));
  BQ_TRY(connection->ExecuteSimpleSQL(
      bqDependentCString("/* CookiePersistentStorage.cpp */ PRAGMA journal_mode = WAL")));
  int32_t pageSize = 0;
  RefPtr<hlvIStorageStatement> page;
  bool hasRow = false;
  // The page size is needed because wal_autocheckpoint counts pages, while the pref gives bytes.
  if (BQ_SUCCEEDED(connection->CreateStatement(
          bqDependentCString("/* CookiePersistentStorage.cpp */ PRAGMA page_size"),
          getter_AddRefs(page))) &&
      BQ_SUCCEEDED(page->ExecuteStep(&hasRow)) && hasRow) {
    (void)page->GetInt32(0, &pageSize);  // unreadable: the default below
    (void)page->Reset();                 // finished with it
  }
  if (pageSize <= 0) (void)connection->GetDefaultPageSize(&pageSize);  // unknown: 0
  const int64_t maxWal = StaticPrefMirrors::network_cookie_db_maxWalBytes();
  // Also guards the division. A limit of 524288 bytes with pages of 32768 bytes gives a checkpoint
  // every 16 pages. With an unknown page size SQLite's own setting stays.
  if (pageSize > 0) {
    BQ_TRY(connection->ExecuteSimpleSQL(
        Text("PRAGMA wal_autocheckpoint = " + std::to_string(maxWal / pageSize))));
  }
  // This limit is in bytes, so it does not depend on the page size.
  BQ_TRY(connection->ExecuteSimpleSQL(
      Text("PRAGMA journal_size_limit = " +
           std::to_string(maxWal + StaticPrefMirrors::network_cookie_db_journalOverheadBytes()))));
  // The three statements are kept and reused for the queued inserts, removals and updates.
  BQ_TRY(mDatabase.mConnection->CreateAsyncStatement(bqDependentCString(kInsertSQL),
                                                     getter_AddRefs(mDatabase.mInsert)));
  BQ_TRY(mDatabase.mConnection->CreateAsyncStatement(bqDependentCString(kDeleteSQL),
                                                     getter_AddRefs(mDatabase.mDelete)));
  BQ_TRY(mDatabase.mConnection->CreateAsyncStatement(bqDependentCString(kUpdateSQL),
                                                     getter_AddRefs(mDatabase.mUpdate)));
  return BQ_OK;
}

// Finalises the statements and drops the references to connection and listeners, which also ends
// their cycles with the storage. It does not close the connection: a caller that wants to hear of
// the closing must copy mConnection and mCloseListener first.
void CookiePersistentStorage::ReleaseDatabase() {
  for (RefPtr<hlvIStorageAsyncStatement>* statement :
       {&mDatabase.mInsert, &mDatabase.mDelete, &mDatabase.mUpdate}) {
    if (*statement) (void)(*statement)->Finalize();  // a statement finalises only once
    *statement = nullptr;
  }
  mDatabase.mConnection = nullptr;
  mDatabase.mCompletion = nullptr;
  mRemoveListener = nullptr;
  mCloseListener = nullptr;
}

void CookiePersistentStorage::WriteCookieToDatabase(const std::string&, const OriginAttributes&,
                                                    Cookie* aCookie) {
  // Session cookies are not stored on disk, and without a connection there is nowhere to write to.
  // The two methods below apply the same test.
  if (!aCookie->IsSession() && HasConnection()) mWriteQueue.Add(aCookie, OpType::Insert);
}

void CookiePersistentStorage::DeleteCookieFromDatabase(Cookie* aCookie) {
  if (!aCookie->IsSession() && HasConnection()) mWriteQueue.Add(aCookie, OpType::Remove);
}

void CookiePersistentStorage::UpdateLastAccessedInDatabase(Cookie* aCookie) {
  if (!aCookie->IsSession() && HasConnection()) mWriteQueue.Add(aCookie, OpType::Update);
}

void CookiePersistentStorage::RefreshLastAccessed(const std::vector<RefPtr<Cookie>>& aCookies,
                                                  int64_t aNowUs) {
  CookieStorage::RefreshLastAccessed(aCookies, aNowUs);
}

// Runs the callback and then writes everything queued at once instead of waiting for the timer.
// The flush also happens when the callback fails, so changes it queued before the failure are
// still written. Any failure is reported as BQ_ERROR_FAILURE.
bqresult CookiePersistentStorage::RunInTransaction(const std::function<bqresult()>& aCallback) {
  if (!HasConnection()) return BQ_ERROR_NOT_AVAILABLE;
  const bqresult rv = aCallback();
  mWriteQueue.CancelTimer();
  mWriteQueue.Flush();
  return BQ_FAILED(rv) ? BQ_ERROR_FAILURE : BQ_OK;
}

// Forwards changes that concern session cookies. For an added, changed or deleted cookie this
// means that the cookie is a session cookie or has replaced one: a persistent cookie that takes
// the place of a session cookie is still reported. Other actions are forwarded without this test.
void CookiePersistentStorage::NotifyKindSpecific(bqICookieNotification* aNotification,
                                                 bool aReplacedWasSession) {
  uint8_t action = 0;
  (void)aNotification->GetAction(&action);  // a plain field
  if (action == bqICookieNotification::COOKIE_DELETED ||
      action == bqICookieNotification::COOKIE_ADDED ||
      action == bqICookieNotification::COOKIE_CHANGED) {
    bqCOMPtr<bqICookie> cookie;
    bool session = false;
    if (BQ_SUCCEEDED(aNotification->GetCookie(getter_AddRefs(cookie))) && cookie) {
      (void)cookie->GetIsSession(&session);  // a plain field
    }
    if (!session && !aReplacedWasSession) return;
  }
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    (void)obs->NotifyObservers(aNotification, "session-cookie-changed", u"");  // observers' own
  }
}

void CookiePersistentStorage::RemoveAllFromDatabase() {
  if (!HasConnection()) return;
  mWriteQueue.CancelTimer();
  // Must come before the DELETE: an insert still waiting in the queue would otherwise be written
  // after it and bring a removed cookie back.
  mWriteQueue.Clear();
  RefPtr<hlvIStorageAsyncStatement> statement;
  bqresult rv = mDatabase.mConnection->CreateAsyncStatement(
      bqDependentCString("DELETE FROM hlv_cookies"), getter_AddRefs(statement));
  if (BQ_FAILED(rv)) {
    HLV_LOG(gCookieLog, LogLevel::Debug, "RemoveAll(): corruption detected with rv 0x%x",
            unsigned(rv));
    // If the statement cannot even be created or started, the database is treated as corrupt, just
    // as when an error is reported later.
    HandleCorruptDB();
    return;
  }
  RefPtr<hlvIStoragePendingStatement> handle;
  if (BQ_FAILED(statement->ExecuteAsync(mRemoveListener, getter_AddRefs(handle)))) {
    HandleCorruptDB();
  }
}

void CookiePersistentStorage::OnWriteBatchCompleted(uint16_t aReason) {
  // Stage 2 means that the new file is being filled from memory; the first batch that finishes
  // ends the rebuild.
  if (aReason == hlvIStorageStatementCallback::REASON_FINISHED && mCorruptFlag == 2) {
    HLV_LOG(gCookieLog, LogLevel::Debug, "OnWriteBatchCompleted(): rebuild complete");
    mCorruptFlag = 0;
  }
  // Must come before the test below, which would otherwise still count this batch as in flight.
  mWriteQueue.BatchCompleted();
  // Sent only when nothing is running or waiting, so that the message does not go out between two
  // batches.
  if (aReason == hlvIStorageStatementCallback::REASON_FINISHED && mWriteQueue.InFlight() == 0 &&
      !mWriteQueue.HasPending()) {
    NotifyObservers("cookie-saved-on-disk");
  }
}

// Entry point for every database error. mCorruptFlag is 0 in normal work, 1 while the damaged
// database is closing and 2 while the new one is being filled. The queue is emptied first: its
// entries belong to the old file, and the rebuild writes all persistent cookies from memory
// anyway.
void CookiePersistentStorage::HandleCorruptDB() {
  CookieLog::LogLine(LogLevel::Debug, "HandleCorruptDB(): CookieStorage " + PointerText(this) +
                                          " has mCorruptFlag " + std::to_string(mCorruptFlag));
  mWriteQueue.CancelTimer();
  mWriteQueue.Clear();
  switch (mCorruptFlag) {
    case 0: {
      // Set before closing, so that HandleDBClosed() goes on to the rebuild and further errors end
      // up in case 1.
      mCorruptFlag = 1;
      // Copied because ReleaseDatabase() clears both members, while closing still needs them.
      RefPtr<hlvIStorageAsyncConnection> connection = mDatabase.mConnection;
      RefPtr<hlvIStorageCompletionCallback> closer = mCloseListener;
      ReleaseDatabase();
      // If the close cannot be started its callback will not come, so the next step is called
      // directly.
      if (connection && BQ_FAILED(connection->AsyncClose(closer))) HandleDBClosed();
      break;
    }
    // Other statements of the same connection can still report errors while it closes; the rebuild
    // is already under way.
    case 1:
      break;
    // An error while the new file is being filled. There is no further rebuild: the flag stays at
    // 2, which makes HandleDBClosed() move the file away.
    default: {
      RefPtr<hlvIStorageAsyncConnection> connection = mDatabase.mConnection;
      RefPtr<hlvIStorageCompletionCallback> closer = mCloseListener;
      ReleaseDatabase();
      if (connection) (void)connection->AsyncClose(closer);  // closing is the last attempt
      break;
    }
  }
}

// Continues after a close according to the stage: an ordinary close ends the storage's work, stage
// 1 starts the rebuild, and stage 2 gives up on the new file.
void CookiePersistentStorage::HandleDBClosed() {
  CookieLog::LogLine(LogLevel::Debug,
                     "HandleDBClosed(): CookieStorage " + PointerText(this) + " closed");
  switch (mCorruptFlag) {
    case 0:
      NotifyObservers("cookie-db-closed");
      // The file is closed, so the profile may now go away.
      RemoveShutdownBlocker();
      break;
    case 1:
      RebuildCorruptDB();
      break;
    default: {
      // Stays a failure if the directory or the clone cannot be had, so that the log line below
      // reports it.
      bqresult rv = BQ_ERROR_FAILURE;
      RefPtr<bqIFile> dir, moving;
      if (mCookieFile && BQ_SUCCEEDED(mCookieFile->GetParent(getter_AddRefs(dir))) &&
          BQ_SUCCEEDED(mCookieFile->Clone(getter_AddRefs(moving)))) {
        // Uses a name of its own, because cookies.sqlite.bak holds the file that was moved aside
        // when the rebuild began.
        rv = moving->MoveToNative(dir, bqDependentCString("cookies.sqlite.bak-rebuild"));
      }
      CookieLog::LogLine(LogLevel::Warning,
                         "HandleDBClosed(): CookieStorage " + PointerText(this) +
                             " encountered error rebuilding db; move to "
                             "'cookies.sqlite.bak-rebuild' gave rv " + Hex(rv));
      NotifyObservers("cookie-db-closed");
      RemoveShutdownBlocker();
      break;
    }
  }
}

// Second stage: has the "Cookie" thread move the damaged file aside and create an empty one, then
// returns to the main thread with the result. The disk work stays off the main thread, while the
// cookies are still served from memory.
void CookiePersistentStorage::RebuildCorruptDB() {
  mCorruptFlag = 2;
  CookieLog::LogLine(LogLevel::Debug, "RebuildCorruptDB(): creating new database");
  RefPtr<CookiePersistentStorage> self = this;
  // Without a thread, or if it refuses the task, the failure path runs directly so that the stage
  // does not stay at 2.
  if (!mThread ||
      BQ_FAILED(mThread->Dispatch(NewRunnableFunction("RebuildCorruptDB",
                                                      [self] {
                                                        const OpenResult result =
                                                            self->TryInitDB(true);
                                                        // The main thread outlives the storage.
                                                        (void)DispatchToMainThread(NewRunnableFunction(
                                                            "RebuildCorruptDB::Done", [self, result] {
                                                              self->RebuildOnMainThread(result);
                                                            }));
                                                      }),
                                  bqIEventTarget::DISPATCH_NORMAL))) {
    RebuildOnMainThread(OpenResult::Failure);
  }
}

void CookiePersistentStorage::RebuildOnMainThread(OpenResult aResult) {
  // The storage goes on from memory: with no connection, the write methods queue nothing. The flag
  // returns to 0 because no rebuild is running any more.
  if (aResult != OpenResult::Ok) {
    CookieLog::LogLine(LogLevel::Warning, "RebuildCorruptDB(): TryInitDB() failed with result " +
                                              std::to_string(unsigned(aResult)));
    ReleaseDatabase();
    mCorruptFlag = 0;
    NotifyObservers("cookie-db-closed");
    return;
  }
  NotifyObservers("cookie-db-rebuilding");
  if (BQ_FAILED(InitDBConnInternal())) {
    ReleaseDatabase();  // memory only from here
    mCorruptFlag = 0;
    return;
  }
  // The rows come from the in-memory table, so cookies whose writes were dropped by
  // HandleCorruptDB() are included.
  bool queued = false;
  for (const CookieDomainEntry& entry : mHostTable) {
    for (const RefPtr<Cookie>& cookie : entry.second) {
      if (cookie->IsSession()) continue;
      mWriteQueue.Add(cookie, OpType::Insert);
      queued = true;
    }
  }
  // Written at once. The flag stays at 2 until OnWriteBatchCompleted() sees the batch finish, so
  // an error in it counts as a failed rebuild.
  if (queued) {
    mWriteQueue.CancelTimer();
    mWriteQueue.Flush();
  } else {
    CookieLog::LogLine(LogLevel::Debug, "RebuildCorruptDB(): nothing to write, rebuild complete");
    // With nothing queued no batch will complete, so the flag has to be reset here.
    mCorruptFlag = 0;
  }
}

void CookiePersistentStorage::RemoveShutdownBlocker() {
  // Moving the reference out makes a second call harmless, as it finds null and returns.
  RefPtr<bqISupports> blocker = std::move(mShutdownBlocker);
  if (!blocker) return;
  // Undoes the casts of StartDatabase() in reverse order; going from bqISupports straight to the
  // class would skip the interface through which the pointer was stored.
  auto* shutdownBlocker = static_cast<ShutdownBlocker*>(
      static_cast<bqIAsyncShutdownBlocker*>(blocker.get()));
  // Done even if the client is gone, since the blocker would otherwise keep the storage alive.
  shutdownBlocker->Forget();
  if (bqCOMPtr<bqIAsyncShutdownClient> client = ProfileBeforeChangeClient()) {
    (void)client->RemoveBlocker(shutdownBlocker);  // absent when the barrier let go already
  }
}

void CookiePersistentStorage::Close() {
  // The database listeners may hold the last references and drop them on other threads.
  StopObservingLimits();
  // The thread goes first: an open, read or rebuild that is still running must not work on the
  // file while the connection is closed below.
  if (mThread) {
    (void)mThread->Shutdown();  // the thread finishes its open task first
    mThread = nullptr;
  }
  mWriteQueue.CancelTimer();
  // Needs the connection and its statements, so it has to come before ReleaseDatabase().
  mWriteQueue.Flush();
  RefPtr<hlvIStorageAsyncConnection> connection = mDatabase.mConnection;
  RefPtr<hlvIStorageCompletionCallback> closer = mCloseListener;
  ReleaseDatabase();
  // With a close under way, HandleDBClosed() lifts the blocker when the file is closed. If none
  // was started, that callback will not come and the blocker has to go now, or the profile
  // shutdown would keep waiting.
  if (!connection || BQ_FAILED(connection->AsyncClose(closer))) RemoveShutdownBlocker();
  // With this flag cleared, an InitDBConn event still in the main thread's queue returns early.
  // mClosed keeps EnsureReadComplete() from waiting for a read that will not come.
  mStartupReadDone = false;
  mInitializedDBConn = false;
  mClosed = true;
}

// Sends one sample for each entry of the table and then the sums. Two unpartitioned entries with 3
// and 5 cookies and a partitioned one with 2 give the samples 3, 5 and 2 and the sums 8 and 2.
void CookiePersistentStorage::CollectCookieJarSizeData() {
  HLV_LOG(gCookieLog, LogLevel::Debug, "CookiePersistentStorage::CollectCookieJarSizeData");
  int64_t partitioned = 0, unpartitioned = 0;
  const CookieHooks& hooks = GetCookieHooks();
  for (const CookieDomainEntry& entry : mHostTable) {
    const int64_t count = int64_t(entry.second.size());
    if (entry.first.mAttrs.mPartitionKey.empty()) {
      hooks.accumulateDistribution("networking.cookie_count_unpart_by_key", count);
      unpartitioned += count;
    } else {
      hooks.accumulateDistribution("networking.cookie_count_part_by_key", count);
      partitioned += count;
    }
  }
  hooks.setQuantity("networking.cookie_count_total", mTotalCookies);
  hooks.setQuantity("networking.cookie_count_partitioned", partitioned);
  hooks.setQuantity("networking.cookie_count_unpartitioned", unpartitioned);
}

// Checks every cookie in memory against the validation rules, removes those that cannot be mended
// and adjusts the others. Findings are collected first and applied afterwards, because AddCookie()
// and RemoveCookie() change the table that the loop walks through.
void CookiePersistentStorage::RunValidationPass() {
  if (AppShutdown::HasReachedPhase(ShutdownPhase::AppShutdownConfirmed)) return;
  struct Remembered {
    std::string mBaseDomain;
    OriginAttributes mAttrs;
    RefPtr<Cookie> mCookie;
  };
  std::vector<Remembered> repairs, removals;
  // The cap is in seconds and 0 switches it off, while expiry is in milliseconds; hence the factor
  // 1000 below.
  const int64_t cap = uint32_t(StaticPrefMirrors::network_cookie_maxageCap());
  const int64_t nowMs = GetCookieHooks().nowMicros() / 1000;
  for (const CookieDomainEntry& entry : mHostTable) {
    for (const RefPtr<Cookie>& cookie : entry.second) {
      RefPtr<CookieValidationRecord> record = new CookieValidationRecord(cookie->Data());
      record->CheckHostIndependent();
      const uint32_t result = record->Result();
      // Counts every cookie under the name of its result, not only those that break a rule.
      GetCookieHooks().addLabelledCounter("networking.cookie_db_validation_per_rule",
                                          CookieValidationResultName(result), 1);
      // A bad name or value cannot be corrected without making a different cookie, so these are
      // removed.
      if (result == eRejectedEmptyNameAndValue || result == eRejectedInvalidCharName ||
          result == eRejectedInvalidCharValue) {
        removals.push_back({entry.first.mBaseDomain, entry.first.mAttrs, cookie});
      } else if (result == eRejectedNoneRequiresSecure ||
                 result == eRejectedAttributeExpiryOversize) {
        // Works on a copy; the cookie in the table stays as it is until AddCookie() is called
        // below.
        CookieStruct data = cookie->Data();
        if (result == eRejectedNoneRequiresSecure) {
          data.sameSite = SAMESITE_UNSET;
        } else {
          // With the time at 1000000 ms and a cap of 100 seconds the latest expiry is 1100000 ms;
          // an expiry of 1500000 is cut to that, an earlier one is kept.
          if (cap != 0 && nowMs + cap * 1000 < data.expiry) data.expiry = nowMs + cap * 1000;
          // The cap counts from the last update: without a new update time the repaired
          // cookie would fail the same rule at every start and the epoch would never settle.
          data.updateTime = nowMs * 1000;
        }
        repairs.push_back(
            {entry.first.mBaseDomain, entry.first.mAttrs, Cookie::FromStruct(data, cookie->Attrs())});
      }
    }
  }
  for (const Remembered& repair : repairs) {
    CookieAddContext context;
    // A cookie with a partition key is added back as third party, others as first party.
    context.mIsThirdParty = !repair.mAttrs.mPartitionKey.empty();
    AddCookie(nullptr, repair.mBaseDomain, repair.mAttrs, repair.mCookie,
              repair.mCookie->CreationTime(), context);
  }
  for (const Remembered& removal : removals) {
    RemoveCookie(removal.mBaseDomain, removal.mAttrs, removal.mCookie->Host(),
                 removal.mCookie->Name(), removal.mCookie->Path(), true, false);
  }
  // The epoch is stored only after a pass that changed nothing. If this pass repaired or removed
  // cookies, the next start checks once more.
  if (repairs.empty() && removals.empty()) {
    // A failed write only means the pass runs again at the next start.
    (void)Preferences::SetIntValue("network.cookie.validation.lastEpoch",
                                   StaticPrefMirrors::network_cookie_validation_epoch());
  }
  NotifyObservers("cookies-validated");
}

}  // namespace halvane::net

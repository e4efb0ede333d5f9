/*
 * Stores named sets of JSON values in one SQLite database, on disk or in memory, through a writer
 * and a reader connection. An operation takes a Lease from AcquireLease, which opens the
 * connections on first use and weighs the failures recorded so far; enough of them bring on a
 * maintenance pass or the end of the store. The operation then locks a connection, runs its SQL
 * and records a failure for later leases to weigh. mLock guards the state and mOpen, mCountLock
 * the number of running operations. Closing changes the state first, so no new lease starts while
 * it waits for that number to reach zero.
 */
#include "toolkit/components/kvstore/skv/SkvStore.h"

#include <sqlite3.h>
#include <time.h>

#include <atomic>

#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/core/Paths.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "toolkit/components/kvstore/skv/SkvConnection.h"

namespace halvane::skv {

namespace {

LazyLogModuleHandle sStoreLog("skv::store");

// Gives each in-memory location its own number, so two requests for ":memory:" get separate
// databases.
std::atomic<uint64_t> sNextInMemory{1};

detail::MutexImpl sObserverLock;
std::function<void(const char*)>* sObserver = nullptr;  // guarded by sObserverLock

// The observer runs under sObserverLock, which keeps SetMaintenanceObserverForTesting from
// deleting it during the call.
void Observe(const char* aSql) {
  detail::MutexAutoLock held(sObserverLock);
  if (sObserver) (*sObserver)(aSql);
}

// Splits at either slash and drops empty parts, so "C:\a\\b/" gives "C:", "a" and "b". The views
// point into aPath, which must outlive them. The loop runs one step past the end to flush the last
// part.
std::vector<std::u16string_view> Components(const std::u16string& aPath) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= aPath.size(); ++i) {
    if (i == aPath.size() || aPath[i] == u'\\' || aPath[i] == u'/') {
      if (i > start) parts.emplace_back(aPath.data() + start, i - start);
      start = i + 1;
    }
  }
  return parts;
}

// A data row belongs to a dbs row and goes with it through the cascade, which SQLite applies while
// foreign keys are enabled on the connection. WITHOUT ROWID keeps data ordered by db_id and key,
// which suits range reads, and makes SQLite refuse a null db_id.
constexpr char kSchema[] =
    "CREATE TABLE dbs (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL);"
    "CREATE TABLE data (db_id INTEGER REFERENCES dbs(id) ON DELETE CASCADE, key TEXT,"
    " value BLOB NOT NULL, PRIMARY KEY(db_id, key)) WITHOUT ROWID;"
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value NOT NULL) WITHOUT ROWID;";

// Counts bytes, not characters, and for values those of the stored binary form rather than of the
// JSON text. The sum over no rows is NULL, which ifnull turns into 0, so an unknown name has size
// 0.
constexpr char kSizeSql[] =
    "SELECT ifnull(sum(octet_length(key) + octet_length(value)), 0) FROM data"
    " WHERE db_id = (SELECT id FROM dbs WHERE name = :name)";
constexpr char kCountSql[] =
    "SELECT count(*) FROM data WHERE db_id = (SELECT id FROM dbs WHERE name = :name)";
// Whether a row comes back is the answer; the caller takes one step and leaves the rest unread.
constexpr char kIsEmptySql[] =
    "SELECT 1 FROM data WHERE db_id = (SELECT id FROM dbs WHERE name = :name)";
// json() turns the stored binary form back into text, which is what ParseJsonText takes.
constexpr char kGetSql[] =
    "SELECT json(v.value) AS value FROM data v JOIN dbs d ON d.id = v.db_id"
    " WHERE d.name = :name AND v.key = :key";
// An existing name keeps its row and its id, and with them its data.
constexpr char kCreateDbSql[] = "INSERT OR IGNORE INTO dbs(name) VALUES(:name)";
// Needs the dbs row to exist: without it the inner SELECT gives a null db_id and the insert fails.
// An existing key has its value replaced.
constexpr char kPutSql[] =
    "INSERT INTO data(db_id, key, value) VALUES((SELECT id FROM dbs WHERE name = :name), :key,"
    " jsonb(:value)) ON CONFLICT DO UPDATE SET value = excluded.value";
constexpr char kDeleteSql[] =
    "DELETE FROM data WHERE db_id = (SELECT id FROM dbs WHERE name = :name) AND key = :key";
// Removes the name itself; its data rows follow through the cascade in the schema.
constexpr char kClearSql[] = "DELETE FROM dbs WHERE name = :name";

// Opens one connection of a location and applies the store's settings; the writer also
// initialises the schema.
SqliteResult SetUpConnection(const StorageLocation& aLocation, bool aWritable,
                             std::unique_ptr<SqliteConnection>* aOut,
                             std::optional<int64_t>* aNewerVersion) {
  // NOMUTEX leaves locking to the Connection that will own the handle. The reader cannot create a
  // file, so the writer has to be set up before it.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE |
              (aWritable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY);
  std::string name;
  if (aLocation.mKind == StorageLocation::InMemory) {
    flags |= SQLITE_OPEN_URI;
    // Number 7 gives "file:kvstore-7?mode=memory&cache=shared". The writer and the reader open the
    // same name and, through the shared cache, see one database, which lasts while a connection to
    // it is open.
    name = "file:kvstore-" + std::to_string(aLocation.mNumber) + "?mode=memory&cache=shared";
  } else {
    name = aLocation.HostPath();
  }
  std::unique_ptr<SqliteConnection> db;
  if (auto error = SqliteConnection::Open(name, flags, &db)) return error;
  (void)sqlite3_busy_timeout(db->Raw(), 5000);  // only fails for a closed handle
  if (int rc = ConfigureConnection(db->Raw()); rc != SQLITE_OK) return db->ErrorOf(rc);
  if (aWritable) {
    // The exclusive lock is taken before the version is read, so two processes opening a new file
    // cannot both find version 0 and both create the tables. The later one waits, up to the busy
    // timeout.
    SqliteResult failed = db->Exec("BEGIN EXCLUSIVE");
    if (!failed) {
      SqliteStatement version;
      bool row = false;
      failed = db->Prepare("PRAGMA user_version", SqliteConnection::Caching::Uncached, &version);
      if (!failed) failed = version.Step(&row);
      const int64_t found = row ? version.ColumnInt64(0) : 0;
      // Finalises the version query, so that it is no longer reading when the transaction ends
      // below.
      version = SqliteStatement();
      if (!failed && found > 1) {
        // A newer store: rewriting its version would downgrade it silently.
        (void)db->Exec("ROLLBACK");  // nothing was changed inside the transaction
        *aNewerVersion = found;
        return SqliteError{SQLITE_ERROR, SQLITE_ERROR, "unsupported schema version"};
      }
      // Version 0 is a database without the schema, 1 is already current. The tables and the
      // version are committed together, so a failure between them leaves neither behind.
      if (!failed && found == 0) failed = db->Exec(kSchema);
      if (!failed) failed = db->Exec("PRAGMA user_version = 1;");
      if (!failed) failed = db->Exec("COMMIT");
    }
    if (failed) {
      if (db->InTransaction()) (void)db->Exec("ROLLBACK");  // the set-up fails either way
      return failed;
    }
    (void)db->Exec("PRAGMA optimize(0x10002);");  // an optimisation only
  }
  *aOut = std::move(db);
  return std::nullopt;
}

// Takes the SQLite handle out of the Connection, so it is closed when db goes out of scope, after
// the optimisation has run. A null connection, or one that yields no handle, is skipped.
void CloseConnection(std::unique_ptr<Connection> aConnection) {
  if (!aConnection) return;
  std::unique_ptr<SqliteConnection> db = aConnection->TakeForClose();
  if (!db) return;
  (void)db->Exec("PRAGMA optimize;");  // an optimisation only
  db->ClearCache();
}

// Runs a statement that ends a transaction or the like; ROLLBACK after a failure.
StoreResult FinishTransaction(SqliteConnection& aDb, SqliteResult aFailed, Connection& aOwner) {
  // COMMIT is tried when the statements before it succeeded. If COMMIT itself fails, the
  // transaction can still be open, and the next BEGIN on this connection would fail, hence the
  // rollback below.
  if (!aFailed) aFailed = aDb.Exec("COMMIT");
  if (aFailed) {
    if (aDb.InTransaction()) (void)aDb.Exec("ROLLBACK");  // the first failure is reported
    aOwner.RecordFailure(*aFailed);
    return StoreError::FromSqlite(StoreError::Sqlite, *aFailed);
  }
  return std::nullopt;
}

// A value that cannot be read fails its operation, but ClassifyFailure has no kind for
// SQLITE_MISMATCH, so it adds nothing to the damage weight in AcquireLease.
SqliteError ConversionError(const char* aColumn) {
  return SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                     std::string("cannot read column \"") + aColumn + "\""};
}

}  // namespace

// ---- Locations --------------------------------------------------------------------------------

std::string StorageLocation::HostPath() const {
  std::u16string windows = mDir;
  if (!windows.empty() && windows.back() != u'\\') windows += u'\\';
  std::string host;
  // A directory that cannot be translated gives an empty path. The file name is added after the
  // translation and so stays as it was given.
  if (!winpal::WindowsPathToHost(reinterpret_cast<const WCHAR*>(windows.c_str()), host)) {
    return std::string();
  }
  if (!host.empty() && host.back() != '/') host += '/';
  return host + mFileName;
}

// Orders the keys of the coordinator's store map, so it must stay a strict ordering. Directories
// compare by their parts: "C:\a\" and "C:/a" are the same location, while a difference in letter
// case makes two.
bool StorageLocation::operator<(const StorageLocation& aOther) const {
  if (mKind != aOther.mKind) return mKind < aOther.mKind;
  if (mKind == InMemory) return mNumber < aOther.mNumber;
  const auto a = Components(mDir), b = Components(aOther.mDir);
  if (a != b) return a < b;
  return mFileName < aOther.mFileName;
}

// Derived from the ordering, so equality and the map's idea of the same key cannot drift apart.
bool StorageLocation::operator==(const StorageLocation& aOther) const {
  return !(*this < aOther) && !(aOther < *this);
}

// Asks the system for the final path of the opened directory, so different spellings or links to
// one directory lead to one location and one store. The directory must exist.
// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory.
uint32_t CanonicalDirectory(const std::u16string& aDir, std::u16string* aOut) {
  HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(aDir.c_str()), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  char16_t buffer[4096];
  const DWORD length = GetFinalPathNameByHandleW(handle, reinterpret_cast<LPWSTR>(buffer),
                                                 DWORD(sizeof buffer / sizeof buffer[0]), 0);
  // The error is read before CloseHandle, which could replace it.
  const uint32_t error = length == 0 ? GetLastError() : 0;
  (void)CloseHandle(handle);  // a handle opened only to name the directory
  if (error) return error;
  // When the buffer is too small the call returns the size it needs and no usable path, so a
  // length of 4096 or more must not be read from the buffer.
  if (length >= sizeof buffer / sizeof buffer[0]) return 206;  // ERROR_FILENAME_EXCED_RANGE
  std::u16string resolved(buffer, length);
  // Drops the four-character prefix: "\\?\C:\data" becomes "C:\data".
  if (resolved.rfind(u"\\\\?\\", 0) == 0) resolved.erase(0, 4);
  *aOut = std::move(resolved);
  return 0;
}

StoreResult ResolveStorageFile(const std::u16string& aDir, const std::string& aFileName,
                               StorageLocation* aOut) {
  StorageLocation location;
  location.mKind = StorageLocation::OnDisk;
  location.mFileName = aFileName;
  // On failure aOut keeps its old value, and the Windows error code travels in mIo.
  if (uint32_t code = CanonicalDirectory(aDir, &location.mDir)) {
    StoreError error = StoreError::Of(StoreError::StorageDir);
    error.mIo.mCode = code;
    return error;
  }
  *aOut = std::move(location);
  return std::nullopt;
}

StoreResult ResolveStorageLocation(const std::u16string& aDir, StorageLocation* aOut) {
  if (aDir == u":memory:") {
    StorageLocation location;
    location.mKind = StorageLocation::InMemory;
    location.mNumber = sNextInMemory.fetch_add(1, std::memory_order_relaxed);
    *aOut = std::move(location);
    return std::nullopt;
  }
  return ResolveStorageFile(aDir, kStoreFileName, aOut);
}

// ---- Errors -----------------------------------------------------------------------------------

StoreError StoreError::Of(Kind aKind) {
  StoreError error;
  error.mKind = aKind;
  return error;
}

StoreError StoreError::FromSqlite(Kind aKind, SqliteError aError) {
  StoreError error = Of(aKind);
  error.mSqlite = std::move(aError);
  return error;
}

std::string StoreError::Text() const {
  switch (mKind) {
    case Schema:
      // Set when the file's version is above 1; version 2 reads "schema: unsupported schema
      // version: 2". Other set-up failures show SQLite's message.
      if (mSchemaVersion) {
        return "schema: unsupported schema version: " + std::to_string(*mSchemaVersion);
      }
      return "schema: sqlite: " + mSqlite.Text();
    case Busy:
      return "busy";
    case Maintenance:
      switch (mMaintenance) {
        case QuickCheck:
          return "maintenance: quick check";
        case IntegrityCheck:
          return "maintenance: integrity check";
        case ForeignKeyCheck:
          return "maintenance: foreign key check";
        case MaintenanceSqlite:
          return "maintenance: sqlite: " + mSqlite.Text();
      }
      break;
    case Closed:
      return "closed";
    case Corrupt:
      return "corrupt";
    case Sqlite:
      return "sqlite: " + mSqlite.Text();
    case StorageDir:
      return "storage dir: " + mIo.Display();
  }
  return "unknown";
}

// Decides which failures count as damage. Others, such as a lock timeout or an interrupted
// statement, give no kind and are not recorded.
std::optional<FailureKind> ClassifyFailure(const SqliteError& aError) {
  const int primary = aError.mExtended & 0xff;
  // Tested before the primary code, because 779 & 0xff is 11, SQLITE_CORRUPT, and an index fault
  // would pass for general corruption. The index kind leads to REINDEX.
  if (aError.mExtended == SQLITE_CORRUPT_INDEX) return FailureKind::CorruptIndex;
  if (primary == SQLITE_CORRUPT) return FailureKind::Corrupt;
  if (primary == SQLITE_ERROR || primary == SQLITE_EMPTY || primary == SQLITE_FORMAT ||
      primary > 26) {
    // SQLite reports these two under general codes, so the message text is what tells a damaged
    // schema from an ordinary SQL error.
    if (aError.mMessage.find("foreign key mismatch") != std::string::npos ||
        aError.mMessage.find("no such table") != std::string::npos) {
      return FailureKind::SchemaDamage;
    }
  }
  return std::nullopt;
}

// ---- Ranges -----------------------------------------------------------------------------------

KeyRange KeyRange::FromTo(std::string aFrom, std::string aTo) {
  // The range includes its start and excludes its end, and an empty string leaves that side open.
  // From "a" to "c" covers "a" and "bz" but not "c"; two empty strings cover every key.
  KeyRange range;
  if (!aFrom.empty()) {
    range.mStartBound = Included;
    range.mStart = std::move(aFrom);
  }
  if (!aTo.empty()) {
    range.mEndBound = Excluded;
    range.mEnd = std::move(aTo);
  }
  return range;
}

// Puts parameters rather than keys into the SQL, so ranges with the same kinds of bound share one
// cached statement. FromTo("a", "c") gives "(key >= :start AND key < :end)".
std::string RangeCondition(const KeyRange& aRange, const char* aColumn) {
  const std::string col = aColumn;
  std::string start, end;
  if (aRange.mStartBound == KeyRange::Included && aRange.mEndBound == KeyRange::Included) {
    return "(" + col + " BETWEEN :start AND :end)";
  }
  if (aRange.mStartBound != KeyRange::None) {
    start = col + (aRange.mStartBound == KeyRange::Included ? " >= :start" : " > :start");
  }
  if (aRange.mEndBound != KeyRange::None) {
    end = col + (aRange.mEndBound == KeyRange::Included ? " <= :end" : " < :end");
  }
  // A range open at both ends still has to yield a condition, since callers append it after AND.
  if (start.empty() && end.empty()) return "1";
  if (start.empty()) return "(" + end + ")";
  if (end.empty()) return "(" + start + ")";
  return "(" + start + " AND " + end + ")";
}

// Must bind exactly the parameters that RangeCondition wrote: BindText fails for a name the SQL
// lacks.
SqliteResult BindRange(SqliteStatement& aStatement, const KeyRange& aRange) {
  if (aRange.mStartBound != KeyRange::None) {
    if (auto error = aStatement.BindText(":start", aRange.mStart)) return error;
  }
  if (aRange.mEndBound != KeyRange::None) {
    if (auto error = aStatement.BindText(":end", aRange.mEnd)) return error;
  }
  return std::nullopt;
}

// ---- Connections and leases -------------------------------------------------------------------

Connection::Connection(std::unique_ptr<SqliteConnection> aDb)
    : mDb(std::move(aDb)), mInterrupt(mDb->Raw()) {}

// The list has its own lock, so AcquireLease can read it without waiting for a statement that is
// running on the connection.
void Connection::RecordFailure(const SqliteError& aError) {
  if (auto kind = ClassifyFailure(aError)) {
    detail::MutexAutoLock held(mFailuresLock);
    mFailures.push_back(*kind);
  }
}

// A second call does nothing, because mStore is cleared by the first.
void Lease::End() {
  if (!mStore) return;
  mOpen = nullptr;  // before the count ends, so a closer finds the only reference
  Store* store = mStore;
  mStore = nullptr;
  store->EndOperation();
}

// ---- The store --------------------------------------------------------------------------------

Store::~Store() { Close(); }

void Store::BeginOperation() {
  detail::MutexAutoLock held(mCountLock);
  ++mInFlight;
}

void Store::EndOperation() {
  detail::MutexAutoLock held(mCountLock);
  // The last operation to end wakes a closer waiting in WaitForNoOperations.
  if (--mInFlight == 0) mDrained.notify_all();
}

// A thread must not call this while it holds a lease or counts as an operation itself, or it would
// wait for its own end. The state has to refuse new leases first, or the count could keep rising.
void Store::WaitForNoOperations() {
  detail::MutexAutoLock held(mCountLock);
  while (mInFlight > 0) mDrained.wait(mCountLock);
}

Store::State Store::StateForTesting() {
  detail::MutexAutoLock held(mLock);
  return mState;
}

StoreResult Store::OpenConnections(std::shared_ptr<OpenStore>* aOut) {
  std::optional<int64_t> newer;
  std::unique_ptr<SqliteConnection> writer, reader;
  // The writer goes first: it creates the file and the schema that the read-only reader needs.
  SqliteResult failed = SetUpConnection(mLocation, true, &writer, &newer);
  if (!failed) failed = SetUpConnection(mLocation, false, &reader, &newer);
  // Only a damaged file on disk is replaced. One with a newer schema is left alone and reported,
  // since moving it would hide usable data.
  if (failed && !newer && mLocation.mKind == StorageLocation::OnDisk &&
      (failed->mCode == SQLITE_CORRUPT || failed->mCode == SQLITE_NOTADB)) {
    // Both connections are closed before their files are moved.
    writer = nullptr;
    reader = nullptr;
    HLV_LOG(sStoreLog, LogLevel::Warning, "moving damaged store %s aside: %s",
            mLocation.HostPath().c_str(), failed->mMessage.c_str());
    if (auto error = MoveFilesAside()) return error;
    // One retry on fresh files; if that fails too, its error is the one reported.
    failed = SetUpConnection(mLocation, true, &writer, &newer);
    if (!failed) failed = SetUpConnection(mLocation, false, &reader, &newer);
  }
  if (failed) {
    StoreError error = StoreError::FromSqlite(StoreError::Schema, *failed);
    error.mSchemaVersion = newer;
    return error;
  }
  auto open = std::make_shared<OpenStore>();
  open->mWriter = std::make_unique<Connection>(std::move(writer));
  open->mReader = std::make_unique<Connection>(std::move(reader));
  *aOut = std::move(open);
  return std::nullopt;
}

// Hands out access to the open connections or says why not. The thread whose lease finds too much
// damage runs the maintenance pass itself, outside mLock, and gets its lease afterwards if the
// pass succeeds.
StoreResult Store::AcquireLease(Lease* aOut) {
  uint8_t pass = 0;
  std::shared_ptr<OpenStore> open;
  {
    detail::MutexAutoLock held(mLock);
    switch (mState) {
      case State::Created:
        // Runs under mLock, so of several first callers one opens the store and the others find it
        // open. After a failure the state stays Created and the next lease tries again.
        if (auto error = OpenConnections(&mOpen)) return error;
        mState = State::Open;
        break;
      case State::Open:
        break;
      case State::Maintenance:
        // Another thread is running a pass; callers are turned away rather than made to wait for
        // it.
        return StoreError::Of(StoreError::Busy);
      case State::Corrupt:
        return StoreError::Of(StoreError::Corrupt);
      case State::Closed:
        return StoreError::Of(StoreError::Closed);
    }
    // Damage seen by enumeration on the reader counts as much as the writer's.
    std::vector<FailureKind> failures;
    for (Connection* connection : {mOpen->mWriter.get(), mOpen->mReader.get()}) {
      detail::MutexAutoLock record(connection->mFailuresLock);
      failures.insert(failures.end(), connection->mFailures.begin(), connection->mFailures.end());
    }
    // The weights add up over both connections. One Corrupt and one CorruptIndex make 3 + 2 = 5,
    // enough for a pass; seven Corrupt make 21, which gives the store up; four SchemaDamage make 4
    // and change nothing.
    uint32_t weight = 0;
    bool corrupt = false, corruptIndex = false, schemaDamage = false;
    for (FailureKind kind : failures) {
      switch (kind) {
        case FailureKind::Corrupt:
          weight += 3;
          corrupt = true;
          break;
        case FailureKind::CorruptIndex:
          weight += 2;
          corruptIndex = true;
          break;
        case FailureKind::SchemaDamage:
          weight += 1;
          schemaDamage = true;
          break;
      }
    }
    // The count rises under the same lock that Close takes to change the state, so a closer either
    // sees this operation and waits for it, or has already made the state refuse it.
    if (weight < 5) {
      BeginOperation();
      aOut->mStore = this;
      aOut->mOpen = mOpen;
      return std::nullopt;
    }
    // Starts the weighing afresh, so the failures that caused this pass do not cause another one
    // after it succeeds.
    for (Connection* connection : {mOpen->mWriter.get(), mOpen->mReader.get()}) {
      detail::MutexAutoLock record(connection->mFailuresLock);
      connection->mFailures.clear();
    }
    if (weight >= 20) {
      // This state is final for leases. Moving mOpen out leaves this thread to close the
      // connections, while pass stays 0 to mark the case below.
      mState = State::Corrupt;
      open = std::move(mOpen);
    } else {
      // Index damage asks for a rebuild and the full check, even beside general corruption;
      // corruption alone gets the quick check. Two Corrupt weigh 6 and run Quick, five
      // SchemaDamage weigh 5 and run ForeignKey alone.
      if (corruptIndex)
        pass |= uint8_t(Pass::Reindex) | uint8_t(Pass::Integrity);
      else if (corrupt)
        pass |= uint8_t(Pass::Quick);
      if (schemaDamage) pass |= uint8_t(Pass::ForeignKey);
      mState = State::Maintenance;
      // A copy, so that Close can still reach the connections through mOpen and interrupt the
      // pass.
      open = mOpen;
      BeginOperation();  // the pass
    }
  }
  // A weight from 5 to 19 sets at least one flag, so 0 means the store was given up. mLock is free
  // here, and GiveUp can wait for running operations without blocking callers that need a quick
  // refusal.
  if (pass == 0) {
    GiveUp(std::move(open));
    return StoreError::Of(StoreError::Corrupt);
  }
  StoreResult failed = RunMaintenance(*open->mWriter, pass);
  detail::MutexAutoLock held(mLock);
  // The state is checked again because Close may have run while the pass worked without mLock.
  if (mState == State::Maintenance && !failed) {
    mState = State::Open;
    // The lease is counted before the pass stops counting, so the number does not touch zero in
    // between.
    BeginOperation();
    aOut->mStore = this;
    aOut->mOpen = std::move(open);
    EndOperation();  // the pass
    return std::nullopt;
  }
  if (mState == State::Maintenance) {
    mState = State::Corrupt;
    // Drops the store's reference, leaving open to satisfy the single-reference check in
    // CloseOpenStore. The pass must also stop counting before GiveUp, which would otherwise wait
    // for it forever.
    mOpen = nullptr;
    EndOperation();  // the pass
    {
      // Lets other callers get the Corrupt answer at once while GiveUp waits for operations and
      // moves files.
      detail::MutexAutoUnlock unlocked(held);
      GiveUp(std::move(open));
    }
    return failed;
  }
  // Close took mOpen during the pass and is waiting for it. This reference has to go before the
  // count drops, since the closer then insists on holding the only one.
  open = nullptr;
  EndOperation();  // the pass
  return failed ? failed : StoreError::Of(StoreError::Closed);
}

// Holds the writer's lock for the whole pass and stops at the first failure, which AcquireLease
// answers by giving the store up.
StoreResult Store::RunMaintenance(Connection& aWriter, uint8_t aPass) {
  Connection::Locked db(aWriter);
  const auto sqlFailure = [&](const SqliteError& aError) {
    StoreError error = StoreError::FromSqlite(StoreError::Maintenance, aError);
    error.mMaintenance = StoreError::MaintenanceSqlite;
    return error;
  };
  // Rebuilding comes before the check, so the check judges the new indexes and not the damaged
  // ones.
  if (aPass & uint8_t(Pass::Reindex)) {
    Observe("REINDEX");
    if (auto error = db->Exec("REINDEX")) return sqlFailure(*error);
  }
  if (aPass & (uint8_t(Pass::Integrity) | uint8_t(Pass::Quick))) {
    // The full check wins if both flags are set. The argument 1 stops after the first problem,
    // which is enough because any result other than "ok" fails the pass.
    const bool integrity = aPass & uint8_t(Pass::Integrity);
    const char* sql = integrity ? "PRAGMA integrity_check(1)" : "PRAGMA quick_check(1)";
    Observe(sql);
    SqliteStatement check;
    bool row = false;
    if (auto error = db->Prepare(sql, SqliteConnection::Caching::Uncached, &check)) {
      return sqlFailure(*error);
    }
    if (auto error = check.Step(&row)) return sqlFailure(*error);
    if (!row || check.ColumnType(0) != SQLITE_TEXT) {
      return sqlFailure(SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH, "no check result"});
    }
    if (check.ColumnText(0) != "ok") {
      StoreError error = StoreError::Of(StoreError::Maintenance);
      error.mMaintenance = integrity ? StoreError::IntegrityCheck : StoreError::QuickCheck;
      return error;
    }
  }
  if (aPass & uint8_t(Pass::ForeignKey)) {
    Observe("PRAGMA foreign_key_check");
    SqliteStatement check;
    bool row = false;
    if (auto error =
            db->Prepare("PRAGMA foreign_key_check", SqliteConnection::Caching::Uncached, &check)) {
      return sqlFailure(*error);
    }
    if (auto error = check.Step(&row)) return sqlFailure(*error);
    if (row) {
      StoreError error = StoreError::Of(StoreError::Maintenance);
      error.mMaintenance = StoreError::ForeignKeyCheck;
      return error;
    }
  }
  return std::nullopt;
}

// The caller must already have changed the state and taken open out of mOpen, and must not count
// as an operation.
void Store::CloseOpenStore(std::shared_ptr<OpenStore> aOpen) {
  WaitForNoOperations();
  // A lease drops its reference before its count, so with no operations left a second reference
  // means somebody could still use a connection that is about to close.
  if (aOpen.use_count() != 1) HLV_CRASH("invariant violation");
  CloseConnection(std::move(aOpen->mReader));
  // The writer closes last, so the final close belongs to a connection that may write, which
  // SQLite needs to fold a write-ahead log into the database.
  CloseConnection(std::move(aOpen->mWriter));
}

// Expects the state to be Corrupt already, so no new lease starts. Interrupting makes running
// statements fail early and shortens the wait in CloseOpenStore; the files are moved after both
// connections are closed.
void Store::GiveUp(std::shared_ptr<OpenStore> aOpen) {
  aOpen->mReader->Interrupt();
  aOpen->mWriter->Interrupt();
  // This name changes nothing but the level of the log message.
  const bool keyStore = mLocation.mFileName == "lockstore.keys.sqlite";
  HLV_LOG(sStoreLog, keyStore ? LogLevel::Error : LogLevel::Warning, "giving up damaged store %s",
          mLocation.HostPath().c_str());
  CloseOpenStore(std::move(aOpen));
  if (mLocation.mKind == StorageLocation::OnDisk) {
    // The store stays given up either way; a failed move leaves nothing new created beside the
    // old files, since the state is final.
    (void)MoveFilesAside();
  }
}

// Renames the database and its companions so that a new database can take their place. One UTC
// stamp serves all three, which keeps a set recognisable: "name-wal" becomes "name-wal.corrupt-"
// and fourteen digits.
StoreResult Store::MoveFilesAside() {
  const time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &utc);
  std::u16string base = mLocation.mDir;
  if (!base.empty() && base.back() != u'\\') base += u'\\';
  base.append(mLocation.mFileName.begin(), mLocation.mFileName.end());
  for (const char16_t* suffix : {u"", u"-wal", u"-shm"}) {
    const std::u16string from = base + suffix;
    std::u16string to = from + u".corrupt-";
    for (const char* c = stamp; *c; ++c) to += char16_t(*c);
    if (GetFileAttributesW(reinterpret_cast<LPCWSTR>(from.c_str())) == INVALID_FILE_ATTRIBUTES) {
      continue;  // a companion that does not exist
    }
    if (!MoveFileExW(reinterpret_cast<LPCWSTR>(from.c_str()), reinterpret_cast<LPCWSTR>(to.c_str()),
                     MOVEFILE_REPLACE_EXISTING)) {
      // A fresh database beside a stale log would replay it: refuse to go on.
      StoreError error = StoreError::Of(StoreError::Corrupt);
      HLV_LOG(sStoreLog, LogLevel::Error, "cannot move a damaged store file aside (error %u)",
              unsigned(GetLastError()));
      return error;
    }
  }
  return std::nullopt;
}

// Final: a store closed before its first use also refuses later leases. A second call finds mOpen
// empty and has nothing to close.
void Store::Close() {
  std::shared_ptr<OpenStore> open;
  {
    detail::MutexAutoLock held(mLock);
    const State previous = mState;
    mState = State::Closed;
    if (previous == State::Open) {
      // The writer is left to finish, so writes already under way are still committed; an
      // enumeration on the reader is cut short.
      mOpen->mReader->Interrupt();
    } else if (previous == State::Maintenance) {
      // The pass runs on the writer and can take long, so here both connections are interrupted.
      mOpen->mReader->Interrupt();
      mOpen->mWriter->Interrupt();
    }
    // Taken out under mLock but closed after it is released: a running pass needs mLock to finish,
    // and waiting for it with the lock held would deadlock.
    open = std::move(mOpen);
  }
  if (open) CloseOpenStore(std::move(open));
}

void Store::RecordWriterFailureForTesting(const SqliteError& aError) {
  detail::MutexAutoLock held(mLock);
  if (mOpen) mOpen->mWriter->RecordFailure(aError);
}

// Replaces the earlier observer; an empty function removes it.
void Store::SetMaintenanceObserverForTesting(std::function<void(const char*)> aObserver) {
  detail::MutexAutoLock held(sObserverLock);
  delete sObserver;
  sObserver = aObserver ? new std::function<void(const char*)>(std::move(aObserver)) : nullptr;
}

// ---- Operations -------------------------------------------------------------------------------

namespace {

// Runs one query that yields an integer in the first column of its first row.
StoreResult QueryInteger(Connection& aConnection, const char* aSql,
                         SqliteConnection::Caching aCaching, const std::string& aName,
                         int64_t* aOut, bool* aRow) {
  SqliteResult failed;
  {
    Connection::Locked db(aConnection);
    // Declared after db, so it returns to the connection's cache while the connection is still
    // locked. The other operations keep the same order.
    SqliteStatement statement;
    bool row = false;
    failed = db->Prepare(aSql, aCaching, &statement);
    if (!failed) failed = statement.BindText(":name", aName);
    if (!failed) failed = statement.Step(&row);
    if (!failed) {
      *aRow = row;
      *aOut = row ? statement.ColumnInt64(0) : 0;
    }
  }
  if (failed) {
    aConnection.RecordFailure(*failed);
    return StoreError::FromSqlite(StoreError::Sqlite, *failed);
  }
  return std::nullopt;
}

}  // namespace

StoreResult Store::Size(const std::string& aName, int64_t* aOut) {
  Lease lease;
  if (auto error = AcquireLease(&lease)) return error;
  // Not looked at: an aggregate without GROUP BY gives one row even when nothing matches.
  bool row;
  return QueryInteger(lease.Writer(), kSizeSql, SqliteConnection::Caching::Uncached, aName, aOut,
                      &row);
}

StoreResult Store::Count(const std::string& aName, int64_t* aOut) {
  Lease lease;
  if (auto error = AcquireLease(&lease)) return error;
  bool row;
  return QueryInteger(lease.Writer(), kCountSql, SqliteConnection::Caching::Uncached, aName, aOut,
                      &row);
}

// A name that was never written has no rows and so counts as empty.
StoreResult Store::IsEmpty(const std::string& aName, bool* aOut) {
  Lease lease;
  if (auto error = AcquireLease(&lease)) return error;
  int64_t value;
  bool row = false;
  if (auto error = QueryInteger(lease.Writer(), kIsEmptySql, SqliteConnection::Caching::Cached,
                                aName, &value, &row)) {
    return error;
  }
  *aOut = !row;
  return std::nullopt;
}

// A missing key or an unknown name is a success that leaves aOut empty. A stored value that cannot
// be read is an error.
StoreResult Store::Get(const std::string& aName, const std::string& aKey,
                       std::optional<JsonValue>* aOut) {
  aOut->reset();
  Lease lease;
  if (auto error = AcquireLease(&lease)) return error;
  SqliteResult failed;
  {
    Connection::Locked db(lease.Writer());
    SqliteStatement statement;
    bool row = false;
    failed = db->Prepare(kGetSql, SqliteConnection::Caching::Cached, &statement);
    if (!failed) failed = statement.BindText(":name", aName);
    if (!failed) failed = statement.BindText(":key", aKey);
    if (!failed) failed = statement.Step(&row);
    if (!failed && row) {
      const int column = statement.ColumnIndex("value");
      JsonValue value;
      if (column < 0 || statement.ColumnType(column) != SQLITE_TEXT ||
          !ParseJsonText(statement.ColumnText(column), &value)) {
        failed = ConversionError("value");
      } else {
        *aOut = std::move(value);
      }
    }
  }
  if (failed) {
    lease.Writer().RecordFailure(*failed);
    return StoreError::FromSqlite(StoreError::Sqlite, *failed);
  }
  return std::nullopt;
}

// Uses the same SQL as Get and so shares its cached statement, but does not parse the value. A
// stored JSON null is a row and counts as present.
StoreResult Store::Has(const std::string& aName, const std::string& aKey, bool* aOut) {
  Lease lease;
  if (auto error = AcquireLease(&lease)) return error;
  SqliteResult failed;
  {
    Connection::Locked db(lease.Writer());
    SqliteStatement statement;
    bool row = false;
    failed = db->Prepare(kGetSql, SqliteConnection::Caching::Cached, &statement);
    if (!failed) failed = statement.BindText(":name", aName);
    if (!failed) failed = statement.BindText(":key", aKey);
    if (!failed) failed = statement.Step(&row);
    if (!failed) *aOut = row;
  }
  if (failed) {
    lease.Writer().RecordFailure(*failed);
    return StoreError::FromSqlite(StoreError::Sqlite, *failed);
  }
  return std::nullopt;
}

// Applies the puts and then the deletes in one transaction, so either all of them take effect or
// none. For a key put twice the later value stays, and a key in both lists ends up deleted.
StoreResult Store::Write(const std::string& aName,
                         const std::vector<std::pair<std::string, JsonValue>>& aPuts,
                         const std::vector<std::string>& aDeletes) {
  Lease lease;
  if (auto error = AcquireLease(&lease)) return error;
  Connection& writer = lease.Writer();
  Connection::Locked db(writer);
  // Takes the write lock at the start, so waiting for another writer happens here and not halfway
  // through the changes.
  SqliteResult failed = db->Exec("BEGIN IMMEDIATE");
  // Each call returns its statement to the cache before the next one starts, so a long list of
  // puts compiles its SQL once. A null aKey or aValue is not bound, because the SQL then has no
  // such parameter.
  const auto run = [&](const char* aSql, const std::string* aKey, const std::string* aValue) {
    SqliteStatement statement;
    SqliteResult error = db->Prepare(aSql, SqliteConnection::Caching::Cached, &statement);
    if (!error) error = statement.BindText(":name", aName);
    if (!error && aKey) error = statement.BindText(":key", *aKey);
    if (!error && aValue) error = statement.BindText(":value", *aValue);
    if (!error) error = statement.Run();
    return error;
  };
  // The name is created for puts alone; deleting from an unknown name does not bring it into
  // being.
  if (!failed && !aPuts.empty()) failed = run(kCreateDbSql, nullptr, nullptr);
  for (size_t i = 0; !failed && i < aPuts.size(); ++i) {
    const std::string json = WriteJsonText(aPuts[i].second);
    failed = run(kPutSql, &aPuts[i].first, &json);
  }
  for (size_t i = 0; !failed && i < aDeletes.size(); ++i) {
    failed = run(kDeleteSql, &aDeletes[i], nullptr);
  }
  // If BEGIN failed, the loops were skipped and no transaction is open, so this just records and
  // returns that failure.
  return FinishTransaction(*db, std::move(failed), writer);
}

StoreResult Store::DeleteRange(const std::string& aName, const KeyRange& aRange) {
  Lease lease;
  if (auto error = AcquireLease(&lease)) return error;
  Connection& writer = lease.Writer();
  Connection::Locked db(writer);
  SqliteResult failed = db->Exec("BEGIN IMMEDIATE");
  if (!failed) {
    // The inner block resets the statement before COMMIT or ROLLBACK runs. The name's dbs row
    // stays, even when the range covers every key.
    SqliteStatement statement;
    failed =
        db->Prepare("DELETE FROM data WHERE db_id = (SELECT id FROM dbs WHERE name = :name) AND " +
                        RangeCondition(aRange, "key"),
                    SqliteConnection::Caching::Cached, &statement);
    if (!failed) failed = statement.BindText(":name", aName);
    if (!failed) failed = BindRange(statement, aRange);
    if (!failed) failed = statement.Run();
  }
  return FinishTransaction(*db, std::move(failed), writer);
}

StoreResult Store::Clear(const std::string& aName) {
  Lease lease;
  if (auto error = AcquireLease(&lease)) return error;
  Connection& writer = lease.Writer();
  Connection::Locked db(writer);
  SqliteResult failed = db->Exec("BEGIN IMMEDIATE");
  if (!failed) {
    // Deleting an unknown name changes nothing and succeeds. A later Write creates the name again
    // with a fresh row.
    SqliteStatement statement;
    failed = db->Prepare(kClearSql, SqliteConnection::Caching::Cached, &statement);
    if (!failed) failed = statement.BindText(":name", aName);
    if (!failed) failed = statement.Run();
  }
  return FinishTransaction(*db, std::move(failed), writer);
}

// Reads through the reader, the connection that Close interrupts, so a long enumeration does not
// hold up the writer's lock or a shutdown. Keys come in byte order, "B" before "a".
StoreResult Store::Enumerate(const std::string& aName, const KeyRange& aRange,
                             std::vector<std::pair<std::string, JsonValue>>* aOut) {
  aOut->clear();
  Lease lease;
  if (auto error = AcquireLease(&lease)) return error;
  SqliteResult failed;
  // Rows gather here first, so a failure partway leaves aOut empty and not half filled.
  std::vector<std::pair<std::string, JsonValue>> rows;
  {
    Connection::Locked db(lease.Reader());
    SqliteStatement statement;
    failed = db->Prepare(
        "SELECT v.key, json(v.value) AS value FROM data v JOIN dbs d ON d.id = v.db_id"
        " WHERE d.name = :name AND " +
            RangeCondition(aRange, "v.key") + " ORDER BY v.key ASC",
        SqliteConnection::Caching::Cached, &statement);
    if (!failed) failed = statement.BindText(":name", aName);
    if (!failed) failed = BindRange(statement, aRange);
    const int keyColumn = failed ? -1 : statement.ColumnIndex("key");
    const int valueColumn = failed ? -1 : statement.ColumnIndex("value");
    bool row = true;
    while (!failed) {
      failed = statement.Step(&row);
      if (failed || !row) break;
      JsonValue value;
      std::string key;
      // One unreadable key or value ends the whole enumeration with an error; no row is skipped
      // silently.
      if (keyColumn < 0 || statement.ColumnType(keyColumn) != SQLITE_TEXT ||
          vaulk::CheckUtf8(key = statement.ColumnText(keyColumn))) {
        failed = ConversionError("key");
      } else if (valueColumn < 0 || statement.ColumnType(valueColumn) != SQLITE_TEXT ||
                 !ParseJsonText(statement.ColumnText(valueColumn), &value)) {
        failed = ConversionError("value");
      } else {
        rows.emplace_back(std::move(key), std::move(value));
      }
    }
  }
  if (failed) {
    // Recorded on the reader that failed; AcquireLease adds up the lists of both connections.
    lease.Reader().RecordFailure(*failed);
    return StoreError::FromSqlite(StoreError::Sqlite, *failed);
  }
  *aOut = std::move(rows);
  return std::nullopt;
}

}  // namespace halvane::skv

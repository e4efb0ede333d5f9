// The SQLite key-value store: one "kvstore.sqlite" per directory (or one private in-memory
// database per ":memory:" request) holding named logical databases of string keys and JSON
// values. A store owns a writer and a reader connection, opened on first use; every operation
// acquires the store (a lease), locks the one connection it uses for its whole run and records
// the SQLite failures it meets on that connection. Failures that point at damage lead, at a later
// acquisition, to a maintenance pass (reindex, integrity or quick check, foreign-key check) or to
// giving the file up: it is moved aside and later users start from a fresh file.
//
// Any thread may call a store; operations of one store are serialised per connection. Close
// interrupts reads, lets writes finish, waits for every lease to end and closes the connections.
#ifndef TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVSTORE_H_
#define TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVSTORE_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/hlvglue/Locks.h"
#include "storage/vaulk/VaulkError.h"
#include "toolkit/components/kvstore/skv/SkvJsonValue.h"
#include "toolkit/components/kvstore/skv/SkvSqlite.h"

namespace halvane::skv {

inline constexpr char kStoreFileName[] = "kvstore.sqlite";

struct StorageLocation {
  enum Kind : uint8_t { OnDisk, InMemory };
  Kind mKind = InMemory;
  uint64_t mNumber = 0;          // InMemory
  std::u16string mDir;           // OnDisk: the canonical directory, Windows form
  std::string mFileName;         // OnDisk: the file inside it
  std::string HostPath() const;  // OnDisk: the file's host path
  bool operator<(const StorageLocation& aOther) const;
  bool operator==(const StorageLocation& aOther) const;
};

struct StoreError {
  enum Kind : uint8_t { Schema, Busy, Maintenance, Closed, Corrupt, Sqlite, StorageDir };
  enum MaintenanceKind : uint8_t { QuickCheck, IntegrityCheck, ForeignKeyCheck, MaintenanceSqlite };
  Kind mKind = Sqlite;
  // Schema: an unsupported version (when mSchemaVersion is set) or a SQLite error.
  std::optional<int64_t> mSchemaVersion;
  MaintenanceKind mMaintenance = MaintenanceSqlite;
  SqliteError mSqlite;  // Schema, Sqlite, Maintenance of kind MaintenanceSqlite
  vaulk::IoError mIo;   // StorageDir

  static StoreError Of(Kind aKind);
  static StoreError FromSqlite(Kind aKind, SqliteError aError);
  std::string Text() const;
};
using StoreResult = std::optional<StoreError>;  // empty: success

// The directory's final path with every link resolved (Windows form); the Win32 error, else 0.
uint32_t CanonicalDirectory(const std::u16string& aDir, std::u16string* aOut);
// ":memory:" gives a new in-memory location; any other text is canonicalised and joined with
// "kvstore.sqlite" (a failure is StorageDir).
StoreResult ResolveStorageLocation(const std::u16string& aDir, StorageLocation* aOut);
// The same for a store file of another name in a canonical directory.
StoreResult ResolveStorageFile(const std::u16string& aDir, const std::string& aFileName,
                               StorageLocation* aOut);

enum class FailureKind : uint8_t { Corrupt, CorruptIndex, SchemaDamage };
// Empty for failures that point at no damage.
std::optional<FailureKind> ClassifyFailure(const SqliteError& aError);

// Start included when set, end excluded when set, the general bounds for anyone else.
struct KeyRange {
  enum Bound : uint8_t { None, Included, Excluded };
  Bound mStartBound = None;
  Bound mEndBound = None;
  std::string mStart, mEnd;
  // The entry points' range: start included unless empty, end excluded unless empty.
  static KeyRange FromTo(std::string aFrom, std::string aTo);
};
std::string RangeCondition(const KeyRange& aRange, const char* aColumn);

class Store;

// One SQLite connection of a store: the connection behind its lock, the interrupt handle and
// the failures recorded on it.
class Connection {
 public:
  explicit Connection(std::unique_ptr<SqliteConnection> aDb);
  // Locks the connection for the holder's lifetime.
  class Locked {
   public:
    explicit Locked(Connection& aConnection) : mHeld(aConnection.mLock), mDb(*aConnection.mDb) {}
    SqliteConnection* operator->() const { return &mDb; }
    SqliteConnection& operator*() const { return mDb; }

   private:
    detail::MutexAutoLock mHeld;
    SqliteConnection& mDb;
  };
  void RecordFailure(const SqliteError& aError);
  void Interrupt() { InterruptConnection(mInterrupt); }
  std::unique_ptr<SqliteConnection> TakeForClose() {
    detail::MutexAutoLock held(mLock);
    return std::move(mDb);
  }

 private:
  friend class Store;
  detail::MutexImpl mLock;  // guards mDb's use
  std::unique_ptr<SqliteConnection> mDb;
  sqlite3* const mInterrupt;
  detail::MutexImpl mFailuresLock;  // guards mFailures
  std::vector<FailureKind> mFailures;
};

struct OpenStore {
  std::unique_ptr<Connection> mWriter, mReader;
};

// A counted operation on a store and its connections; ending it (destruction) lets Close and
// give-up proceed.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& aOther) noexcept : mStore(aOther.mStore), mOpen(std::move(aOther.mOpen)) {
    aOther.mStore = nullptr;
  }
  Lease& operator=(Lease&&) = delete;
  ~Lease() { End(); }
  Connection& Writer() const { return *mOpen->mWriter; }
  Connection& Reader() const { return *mOpen->mReader; }
  void End();

 private:
  friend class Store;
  Store* mStore = nullptr;
  std::shared_ptr<OpenStore> mOpen;
};

class Store {
 public:
  enum class State : uint8_t { Created, Open, Maintenance, Corrupt, Closed };

  explicit Store(StorageLocation aLocation) : mLocation(std::move(aLocation)) {}
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const StorageLocation& Location() const { return mLocation; }
  StoreResult AcquireLease(Lease* aOut);
  void Close();
  State StateForTesting();

  StoreResult Size(const std::string& aName, int64_t* aOut);
  StoreResult Count(const std::string& aName, int64_t* aOut);
  StoreResult IsEmpty(const std::string& aName, bool* aOut);
  StoreResult Get(const std::string& aName, const std::string& aKey,
                  std::optional<JsonValue>* aOut);
  StoreResult Has(const std::string& aName, const std::string& aKey, bool* aOut);
  // All puts in order, then all deletes in order, in one transaction; the name's row in dbs is
  // created only when there are puts.
  StoreResult Write(const std::string& aName,
                    const std::vector<std::pair<std::string, JsonValue>>& aPuts,
                    const std::vector<std::string>& aDeletes);
  StoreResult DeleteRange(const std::string& aName, const KeyRange& aRange);
  StoreResult Clear(const std::string& aName);
  StoreResult Enumerate(const std::string& aName, const KeyRange& aRange,
                        std::vector<std::pair<std::string, JsonValue>>* aOut);

  // Records aError on the writer as if an operation had met it (the store must be open).
  void RecordWriterFailureForTesting(const SqliteError& aError);
  // Called with each statement of a maintenance pass, on the pass's thread.
  static void SetMaintenanceObserverForTesting(std::function<void(const char*)> aObserver);

 private:
  friend class Lease;
  enum class Pass : uint8_t { None = 0, Reindex = 1, Integrity = 2, Quick = 4, ForeignKey = 8 };
  StoreResult OpenConnections(std::shared_ptr<OpenStore>* aOut);
  StoreResult RunMaintenance(Connection& aWriter, uint8_t aPass);
  void GiveUp(std::shared_ptr<OpenStore> aOpen);
  void CloseOpenStore(std::shared_ptr<OpenStore> aOpen);
  StoreResult MoveFilesAside();
  void BeginOperation();  // with mLock held
  void EndOperation();
  void WaitForNoOperations();

  const StorageLocation mLocation;
  detail::MutexImpl mLock;  // guards mState and mOpen
  State mState = State::Created;
  std::shared_ptr<OpenStore> mOpen;
  detail::MutexImpl mCountLock;  // guards mInFlight
  detail::ConditionVariableImpl mDrained;
  uint32_t mInFlight = 0;
};

}  // namespace halvane::skv

#endif  // TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVSTORE_H_

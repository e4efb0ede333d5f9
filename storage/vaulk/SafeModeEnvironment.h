// The key-value library's safe-mode back end: an environment is a directory whose databases
// (ordered byte-string maps) live in memory and in one file "data.safe.bin", rewritten whole at
// every commit through "data.safe.tmp", a flush and a write-through rename. Any thread may use an
// environment; transactions see a snapshot taken when they begin and never block each other.
//
// A write transaction records its puts, removals and clears in order; a commit applies them to
// the databases as last committed, so two transactions that change different keys or databases
// both keep their changes (the last writer wins per key). The file steps of an environment run
// under one lock, so commits never share the temporary file, and a commit reports success only
// once the new file is durable.
#ifndef STORAGE_VAULK_SAFEMODEENVIRONMENT_H_
#define STORAGE_VAULK_SAFEMODEENVIRONMENT_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelcom/threads/RecursiveMutex.h"
#include "platform/hlvglue/Locks.h"
#include "storage/vaulk/VaulkError.h"

namespace halvane::vaulk {

enum class CorruptionPolicy : uint8_t { ERROR = 0, DISCARD = 1, RENAME = 2 };

struct EnvironmentOptions {
  uint32_t mFlags = 0;
  std::optional<uint32_t> mMaxReaders;
  std::optional<uint64_t> mMapSize;
  std::optional<uint32_t> mMaxDbs;
  bool mMakeDirIfNeeded = false;
  CorruptionPolicy mPolicy = CorruptionPolicy::ERROR;
};

// Only valid for the environment (arena) that issued it.
struct DatabaseId {
  size_t mIndex = 0;
  uint32_t mArena = 0;
  bool operator==(const DatabaseId&) const = default;
};

using KeyValueMap = std::map<std::string, std::string>;

// The file format, for the opener, the tests and the fuzzers.
struct DecodedDatabase {
  uint32_t mFlags = 0;
  KeyValueMap mMap;
};
using DecodedFile = std::map<std::optional<std::string>, DecodedDatabase>;
// Fails with the decoder's text on a short or malformed file.
bool DecodeSafeModeFile(std::string_view aBytes, DecodedFile* aOut, std::string* aError);
std::string EncodeSafeModeFile(const DecodedFile& aFile);

class Environment;
class ReadTransaction;
class WriteTransaction;

// The result of an operation that can fail: an error or nothing.
using MaybeError = std::optional<VaulkError>;

class Environment final : public std::enable_shared_from_this<Environment> {
 public:
  // aPath is a directory in Windows form (UTF-16). Warns about the settings this back end
  // ignores and loads "data.safe.bin" under the options' corruption policy.
  static MaybeError Open(const std::u16string& aPath, const EnvironmentOptions& aOptions,
                         std::shared_ptr<Environment>* aOut);

  // The database of that name (no name: the default one), created in memory when missing.
  // Refused while the calling thread holds a read transaction of this environment.
  MaybeError CreateDb(const std::optional<std::string>& aName, DatabaseId* aOut);

  // The database of that name without creating it: DbNotFoundError when there is none.
  // Refused while the calling thread holds a read transaction of this environment.
  MaybeError OpenDb(const std::optional<std::string>& aName, DatabaseId* aOut);
  // The names of the environment's databases in name order (no name first).
  std::vector<std::optional<std::string>> DatabaseNames();

  std::unique_ptr<ReadTransaction> BeginRead();
  std::unique_ptr<WriteTransaction> BeginWrite();

  const std::u16string& Path() const { return mPath; }
  // How many times the data file was read; tests check that a shared environment reads once.
  uint32_t FileReads() const { return mFileReads; }

  ~Environment();

 private:
  friend class ReadTransaction;
  friend class WriteTransaction;
  struct Database {
    uint32_t mFlags = 0;
    std::shared_ptr<const KeyValueMap> mMap;
  };
  struct View {
    uint32_t mFlags = 0;
    std::shared_ptr<const KeyValueMap> mMap;
    bool mPrivate = false;  // the transaction has its own copy
  };
  struct IdHash {
    size_t operator()(const DatabaseId& aId) const { return aId.mIndex * 31u + aId.mArena; }
  };
  using ViewMap = std::unordered_map<DatabaseId, View, IdHash>;

  explicit Environment(const std::u16string& aPath);
  MaybeError Load(const EnvironmentOptions& aOptions);
  void Snapshot(ViewMap* aOut);
  void NoteReader(int aDelta);
  bool CallerHoldsReader() const;
  MaybeError Persist();

  const std::u16string mPath;
  std::optional<uint32_t> mMaxDbs;
  uint32_t mFileReads = 0;

  // Guards mArenaId, mDatabases and mNames; held only for short copies and swaps.
  RWLock mLock{"vaulk::Environment"};
  uint32_t mArenaId = 0;
  std::vector<Database> mDatabases;
  std::map<std::optional<std::string>, size_t> mNames;

  // Serialises the whole of every commit: applying it, encoding and the file steps.
  detail::MutexImpl mCommitLock;
};

class ReadTransaction {
 public:
  ~ReadTransaction();
  // Borrowed bytes, valid while the transaction lives.
  MaybeError Get(DatabaseId aId, std::string_view aKey, std::string_view* aValue) const;
  // The database's pairs in ascending byte order; DbIsForeignError for an unknown id.
  MaybeError Map(DatabaseId aId, const KeyValueMap** aOut) const;

 protected:
  friend class Environment;
  explicit ReadTransaction(std::shared_ptr<Environment> aEnv, bool aCountAsReader);
  std::shared_ptr<Environment> mEnv;
  Environment::ViewMap mViews;
  bool mCountedAsReader;
};

class WriteTransaction final : public ReadTransaction {
 public:
  MaybeError Put(DatabaseId aId, std::string_view aKey, std::string_view aValue);
  // KeyValuePairNotFound when the key is absent from the transaction's view.
  MaybeError Remove(DatabaseId aId, std::string_view aKey);
  MaybeError ClearDb(DatabaseId aId);
  // Applies the recorded changes to the databases as last committed and writes the file; the
  // changes stay in memory when a file step fails, and the next commit writes them.
  static MaybeError Commit(std::unique_ptr<WriteTransaction> aTxn);

 private:
  friend class Environment;
  explicit WriteTransaction(std::shared_ptr<Environment> aEnv)
      : ReadTransaction(std::move(aEnv), false) {}
  enum class OpKind : uint8_t { Put, Remove, Clear };
  struct Op {
    OpKind mKind;
    DatabaseId mId;
    std::string mKey;
    std::string mValue;
  };
  MaybeError Writable(DatabaseId aId, KeyValueMap** aOut);
  std::vector<Op> mOps;
};

// The process-wide registry of open environments, one per path. The lock is held across a whole
// open so that opens are serialised; entries stay until the process ends.
class EnvironmentManager {
 public:
  static EnvironmentManager& Get();
  class AutoLock {
   public:
    explicit AutoLock(EnvironmentManager& aManager) : mGuard(aManager.mLock) {}

   private:
    detail::MutexAutoLock mGuard;
  };
  // The caller holds an AutoLock. The options of a path's first open stay.
  MaybeError GetOrCreate(const AutoLock& aHeld, const std::u16string& aPath,
                         const EnvironmentOptions& aOptions, std::shared_ptr<Environment>* aOut);
  // For tests: whether a path is registered.
  bool Contains(const AutoLock& aHeld, const std::u16string& aPath) const;

 private:
  detail::MutexImpl mLock;
  std::map<std::u16string, std::shared_ptr<Environment>> mEnvironments;
};

}  // namespace halvane::vaulk

#endif  // STORAGE_VAULK_SAFEMODEENVIRONMENT_H_

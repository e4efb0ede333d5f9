// The importer of the SQLite key-value service: it copies databases of older Vaulk safe-mode
// directories into the SQLite store of its first directory, one SQLite transaction per source,
// with a conflict policy and a cleanup policy per database. The objects are made and changed on
// the calling thread; the import job reads each source's selection once, on its own thread,
// under the source's lock.
#ifndef TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVIMPORTER_H_
#define TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVIMPORTER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "platform/hlvglue/Locks.h"
#include "toolkit/components/kvstore/bqIKeyValue.h"
#include "toolkit/components/kvstore/skv/SkvService.h"

namespace halvane::skv {

inline constexpr char kImporterClient[] = "skv:VaulkSafeModeKeyValueImporter";

class DatabaseImportOptions final : public bqIKeyValueDatabaseImportOptions {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqresult SetConflictPolicy(uint8_t aPolicy, bqIKeyValueDatabaseImportOptions** aResult) override;
  bqresult SetCleanupPolicy(uint8_t aPolicy, bqIKeyValueDatabaseImportOptions** aResult) override;
  uint8_t ConflictPolicy() const { return mConflict.load(); }
  uint8_t CleanupPolicy() const { return mCleanup.load(); }

 private:
  ~DatabaseImportOptions() = default;
  std::atomic<uint8_t> mConflict{bqIKeyValueImporter::ERROR_ON_CONFLICT};
  std::atomic<uint8_t> mCleanup{bqIKeyValueImporter::KEEP_AFTER_IMPORT};
};

// What an import job reads of a source: nothing, all databases, or a list of names.
struct ImportSelection {
  enum Kind : uint8_t { None, All, Named };
  struct Entry {
    std::string mName;
    uint8_t mConflict = 0, mCleanup = 0;
  };
  Kind mKind = None;
  Entry mAll;                 // All: its policies
  std::vector<Entry> mNamed;  // Named
};

class ImportSourceSpec final : public bqIKeyValueImportSourceSpec {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  explicit ImportSourceSpec(std::u16string aPath) : mPath(std::move(aPath)) {}
  bqresult GetPath(bqAString& aPath) override;
  bqresult AddDatabase(const bqACString& aName,
                       bqIKeyValueDatabaseImportOptions** aResult) override;
  bqresult AddAllDatabases(bqIKeyValueDatabaseImportOptions** aResult) override;
  const std::u16string& Path() const { return mPath; }
  ImportSelection ReadSelection();

 private:
  ~ImportSourceSpec() = default;
  const std::u16string mPath;
  ::halvane::detail::MutexImpl mLock;  // guards the selection
  ImportSelection::Kind mKind = ImportSelection::None;
  std::vector<std::pair<std::string, RefPtr<DatabaseImportOptions>>> mNamed;
  RefPtr<DatabaseImportOptions> mAll;
};

class VaulkSafeModeKeyValueImporter final : public bqIKeyValueImporter {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  VaulkSafeModeKeyValueImporter(CoordinatorClient aClient, std::u16string aPath);

  bqresult GetPath(bqAString& aPath) override;
  bqresult AddDatabase(const bqACString& aName,
                       bqIKeyValueDatabaseImportOptions** aResult) override;
  bqresult AddAllDatabases(bqIKeyValueDatabaseImportOptions** aResult) override;
  bqresult GetType(bqACString& aType) override;
  bqresult AddPath(const bqAString& aPath, bqIKeyValueImportSourceSpec** aResult) override;
  bqresult Import(bqIKeyValueVoidCallback* aCallback) override;

 private:
  ~VaulkSafeModeKeyValueImporter() = default;
  const CoordinatorClient mClient;
  ::halvane::detail::MutexImpl mLock;              // guards mSources
  std::vector<RefPtr<ImportSourceSpec>> mSources;  // never empty
};

// The import job itself, for the tests and the fuzzer: the sources in order, the first one's
// directory receiving the data.
std::optional<KeyValueError> RunImport(const CoordinatorClient& aClient,
                                       const std::vector<RefPtr<ImportSourceSpec>>& aSources);

}  // namespace halvane::skv

#endif  // TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVIMPORTER_H_

/*
 * Copies databases from Vaulk directories into the SQLite store. The importer and its source specs
 * collect paths, names and policies under their own locks; Import then hands a copy of the source
 * list to RunImport, which finds the destination, opens the selected sources and passes them one
 * by one to ImportSource. Each source is a single SQLite transaction, and its Vaulk data is
 * cleared only after that transaction commits. Specs and options are shared with the caller by
 * reference, so their settings count as they stand when ReadSelection runs.
 */
#include "toolkit/components/kvstore/skv/SkvImporter.h"

#include <sqlite3.h>

#include <cmath>

#include "storage/vaulk/SafeModeEnvironment.h"
#include "storage/vaulk/VaulkValue.h"

namespace halvane::skv {

using service_detail::Outcome;

namespace {

constexpr char kImportOp[] = "skv:VaulkSafeModeKeyValueImporter:Import";

// The default branch fails only on a real difference. If key a holds 1 and 1 is imported again,
// the WHERE is false and the row stays; if 2 is imported, throw runs and the statement fails with
// "throw: conflict: 'a'", which rolls back the whole source.
const char* ConflictClause(uint8_t aPolicy) {
  switch (aPolicy) {
    case bqIKeyValueImporter::IGNORE_ON_CONFLICT:
      return "DO NOTHING";
    case bqIKeyValueImporter::REPLACE_ON_CONFLICT:
      return "DO UPDATE SET value = excluded.value";
    default:
      return "DO UPDATE SET value = throw(printf('conflict: %Q', key)) WHERE value <> "
             "excluded.value";
  }
}

// An empty result marks a type with no JSON form here; ImportSource turns it into
// UnsupportedVaulkValueType and abandons the source instead of skipping the pair.
std::optional<JsonValue> FromVaulk(const vaulk::Value& aValue) {
  switch (aValue.mType) {
    case vaulk::ValueType::Bool:
      return JsonValue::MakeBool(aValue.mBool);
    case vaulk::ValueType::I64:
      return JsonValue::MakeInteger(aValue.mI64);
    case vaulk::ValueType::F64:
      return JsonValue::MakeDouble(aValue.mF64);
    case vaulk::ValueType::Str:
      return JsonValue::MakeString(aValue.mBytes);
    default:
      return std::nullopt;
  }
}

ImporterError ImporterFailure(ImporterError::Kind aKind) {
  ImporterError error;
  error.mKind = aKind;
  return error;
}

ImporterError VaulkFailure(vaulk::VaulkError aError) {
  ImporterError error = ImporterFailure(ImporterError::VaulkStore);
  error.mVaulk = std::move(aError);
  return error;
}

// The name addresses the SQLite side and the id the Vaulk side, so both are kept for the copy and
// the cleanup.
struct ResolvedDatabase {
  std::string mName;
  vaulk::DatabaseId mId;
  uint8_t mConflict = 0, mCleanup = 0;
};

struct OpenedSource {
  std::shared_ptr<vaulk::Environment> mEnv;
  ImportSelection mSelection;
};

// Copies one source into the store in one SQLite transaction, then applies its cleanup.
std::optional<ImporterError> ImportSource(Store& aStore, OpenedSource& aSource) {
  std::vector<ResolvedDatabase> databases;
  std::vector<ImportSelection::Entry> entries;
  if (aSource.mSelection.mKind == ImportSelection::All) {
    for (const auto& name : aSource.mEnv->DatabaseNames()) {
      // One unnamed database fails the whole source, before anything is written to SQLite.
      if (!name) return ImporterFailure(ImporterError::UnnamedDatabase);
      // Every database found gets a copy of the same policies, with only the name filled in.
      ImportSelection::Entry entry = aSource.mSelection.mAll;
      entry.mName = *name;
      entries.push_back(std::move(entry));
    }
  } else {
    entries = aSource.mSelection.mNamed;
  }
  for (const auto& entry : entries) {
    ResolvedDatabase database{entry.mName, {}, entry.mConflict, entry.mCleanup};
    if (auto error = aSource.mEnv->OpenDb(entry.mName, &database.mId)) {
      return VaulkFailure(*error);
    }
    databases.push_back(std::move(database));
  }
  // The pairs are read and later cleared through this one transaction, so it must stay open until
  // the SQLite commit has been decided.
  std::unique_ptr<vaulk::WriteTransaction> txn = aSource.mEnv->BeginWrite();
  Lease lease;
  if (auto error = aStore.AcquireLease(&lease)) {
    ImporterError failure = ImporterFailure(ImporterError::SkvStore);
    failure.mStore = *error;
    return failure;
  }
  std::optional<ImporterError> failure;
  SqliteResult sqlFailure;
  {
    // The inner block releases the connection lock before the failure is recorded and the lease
    // ended.
    Connection::Locked db(lease.Writer());
    // IMMEDIATE takes SQLite's write lock at the start, so a competing writer is met here and not
    // halfway through the copy. If it fails, the loop and the COMMIT are both skipped.
    sqlFailure = db->Exec("BEGIN IMMEDIATE");
    for (size_t i = 0; !sqlFailure && !failure && i < databases.size(); ++i) {
      const ResolvedDatabase& database = databases[i];
      {
        SqliteStatement create;
        // The row is ensured even for a database without pairs, and it must exist before the data
        // inserts, which look up its id by name.
        sqlFailure = db->Prepare("INSERT OR IGNORE INTO dbs(name) VALUES(:name)",
                                 SqliteConnection::Caching::Cached, &create);
        if (!sqlFailure) sqlFailure = create.BindText(":name", database.mName);
        if (!sqlFailure) sqlFailure = create.Run();
      }
      if (sqlFailure) break;
      const vaulk::KeyValueMap* pairs = nullptr;
      if (auto error = txn->Map(database.mId, &pairs)) {
        failure = VaulkFailure(*error);
        break;
      }
      // Only the fixed conflict clause is joined into the SQL; names, keys and values are bound.
      // The text is the same for all pairs of a database, so the cached statement can be reused.
      const std::string insert =
          std::string(
              "INSERT INTO data(db_id, key, value) VALUES((SELECT id FROM dbs WHERE "
              "name = :name), :key, jsonb(:value)) ON CONFLICT ") +
          ConflictClause(database.mConflict);
      for (const auto& [key, bytes] : *pairs) {
        vaulk::Value stored;
        // Decoding, key check and type check all come before the insert. The break leaves only
        // this inner loop; the outer condition then sees the failure and stops too.
        if (auto error = vaulk::DecodeValue(bytes, &stored)) {
          failure = VaulkFailure(vaulk::VaulkError::FromData(*error));
          break;
        }
        if (auto error = vaulk::CheckUtf8(key)) {
          failure = ImporterFailure(ImporterError::VaulkKey);
          failure->mUtf8 = *error;
          break;
        }
        std::optional<JsonValue> value = FromVaulk(stored);
        if (!value) {
          failure = ImporterFailure(ImporterError::UnsupportedVaulkValueType);
          break;
        }
        SqliteStatement statement;
        sqlFailure = db->Prepare(insert, SqliteConnection::Caching::Cached, &statement);
        if (!sqlFailure) sqlFailure = statement.BindText(":name", database.mName);
        if (!sqlFailure) sqlFailure = statement.BindText(":key", key);
        // The value travels as JSON text, and jsonb() in the statement turns it into the binary
        // form that is stored.
        if (!sqlFailure) sqlFailure = statement.BindText(":value", WriteJsonText(*value));
        if (!sqlFailure) sqlFailure = statement.Run();
        if (sqlFailure) break;
      }
    }
    if (!sqlFailure && !failure) sqlFailure = db->Exec("COMMIT");
    // SQLite ends the transaction by itself on some errors, so ROLLBACK is sent only while one is
    // still open. A failed COMMIT also comes through here.
    if ((sqlFailure || failure) && db->InTransaction()) {
      (void)db->Exec("ROLLBACK");  // the first failure is the one reported
    }
  }
  if (sqlFailure) {
    lease.Writer().RecordFailure(*sqlFailure);
    failure = ImporterFailure(ImporterError::Sqlite);
    failure->mSqlite = *sqlFailure;
  }
  lease.End();
  if (failure) return failure;  // the Vaulk transaction is dropped uncommitted
  bool cleared = false;
  // Clearing waits until the copy is committed, so a failed import leaves the source data in
  // place. If clearing fails the import still counts as successful, and a later run meets the same
  // pairs again.
  for (const ResolvedDatabase& database : databases) {
    if (database.mCleanup == bqIKeyValueImporter::DELETE_AFTER_IMPORT) {
      (void)txn->ClearDb(database.mId);  // the import committed; cleanup is best effort
      cleared = true;
    }
  }
  if (cleared) {
    (void)vaulk::WriteTransaction::Commit(std::move(txn));  // best effort, as above
  }
  return std::nullopt;
}

}  // namespace

// aSources must not be empty, because the first path picks the destination; the importer's
// constructor guarantees one. The environment manager stays locked for the whole run. Sources
// commit separately: if the second of three fails, the first stays imported and the third is not
// tried.
std::optional<KeyValueError> RunImport(const CoordinatorClient& aClient,
                                       const std::vector<RefPtr<ImportSourceSpec>>& aSources) {
  vaulk::EnvironmentManager& manager = vaulk::EnvironmentManager::Get();
  vaulk::EnvironmentManager::AutoLock held(manager);
  StorageLocation location;
  if (auto error = ResolveStorageLocation(aSources[0]->Path(), &location)) {
    return KeyValueError::FromStore(KeyValueError::Store, *error);
  }
  std::shared_ptr<Store> store;
  if (auto error = Coordinator::Get().StoreFor(aClient, location, &store)) return error;
  std::vector<OpenedSource> opened;
  for (const RefPtr<ImportSourceSpec>& spec : aSources) {
    OpenedSource source;
    source.mSelection = spec->ReadSelection();
    // A source with nothing selected is never opened, though the first one still sets the
    // destination. If all are skipped, the import succeeds without copying anything.
    if (source.mSelection.mKind == ImportSelection::None) continue;
    std::u16string dir;
    if (uint32_t code = CanonicalDirectory(spec->Path(), &dir)) {
      KeyValueError error = KeyValueError::Of(KeyValueError::Io);
      error.mIo.mCode = code;
      return error;
    }
    if (auto error = manager.GetOrCreate(held, dir, vaulk::EnvironmentOptions(), &source.mEnv)) {
      KeyValueError failure = KeyValueError::Of(KeyValueError::VaulkStore);
      failure.mVaulk = *error;
      return failure;
    }
    // All sources are opened before the first is copied, so a bad path in a later one stops the
    // run while the store has no imported rows yet.
    opened.push_back(std::move(source));
  }
  for (OpenedSource& source : opened) {
    if (auto error = ImportSource(*store, source)) return KeyValueError::FromImporter(*error);
  }
  return std::nullopt;
}

// ---- Options ----------------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(DatabaseImportOptions, bqIKeyValueDatabaseImportOptions)

bqresult DatabaseImportOptions::SetConflictPolicy(uint8_t aPolicy,
                                                  bqIKeyValueDatabaseImportOptions** aResult) {
  // The policies run from 0 to 2, so 3 is refused and the earlier setting stays.
  if (aPolicy > bqIKeyValueImporter::REPLACE_ON_CONFLICT) return BQ_ERROR_INVALID_ARG;
  mConflict = aPolicy;
  *aResult = RefPtr<bqIKeyValueDatabaseImportOptions>(this).forget();
  return BQ_OK;
}

bqresult DatabaseImportOptions::SetCleanupPolicy(uint8_t aPolicy,
                                                 bqIKeyValueDatabaseImportOptions** aResult) {
  if (aPolicy > bqIKeyValueImporter::DELETE_AFTER_IMPORT) return BQ_ERROR_INVALID_ARG;
  mCleanup = aPolicy;
  *aResult = RefPtr<bqIKeyValueDatabaseImportOptions>(this).forget();
  return BQ_OK;
}

// ---- Source specs -----------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(ImportSourceSpec, bqIKeyValueImportSourceSpec)

bqresult ImportSourceSpec::GetPath(bqAString& aPath) {
  aPath.AssignCountedChars(mPath.data(), mPath.size());
  return BQ_OK;
}

bqresult ImportSourceSpec::AddDatabase(const bqACString& aName,
                                       bqIKeyValueDatabaseImportOptions** aResult) {
  if (aName.IsVoid() || !aResult) return BQ_ERROR_INVALID_ARG;
  RefPtr<DatabaseImportOptions> options = new DatabaseImportOptions();
  {
    ::halvane::detail::MutexAutoLock held(mLock);
    // Named and All exclude each other, but names can be added repeatedly. A repeated name isn't
    // merged: each call appends an entry with its own options, and entries run in the order added.
    if (mKind == ImportSelection::All) return BQ_ERROR_ALREADY_INITIALIZED;
    mKind = ImportSelection::Named;
    mNamed.emplace_back(detail::DecodeUtf8(aName), options);
  }
  *aResult = RefPtr<bqIKeyValueDatabaseImportOptions>(options.get()).forget();
  return BQ_OK;
}

bqresult ImportSourceSpec::AddAllDatabases(bqIKeyValueDatabaseImportOptions** aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  RefPtr<DatabaseImportOptions> options = new DatabaseImportOptions();
  {
    ::halvane::detail::MutexAutoLock held(mLock);
    // Stricter than AddDatabase: any earlier selection blocks it, including a previous
    // AddAllDatabases.
    if (mKind != ImportSelection::None) return BQ_ERROR_ALREADY_INITIALIZED;
    mKind = ImportSelection::All;
    mAll = options;
  }
  *aResult = RefPtr<bqIKeyValueDatabaseImportOptions>(options.get()).forget();
  return BQ_OK;
}

// Copies the policies out of the shared option objects, so setter calls made after this point
// don't affect the running import.
ImportSelection ImportSourceSpec::ReadSelection() {
  ImportSelection selection;
  ::halvane::detail::MutexAutoLock held(mLock);
  selection.mKind = mKind;
  if (mAll) {
    selection.mAll.mConflict = mAll->ConflictPolicy();
    selection.mAll.mCleanup = mAll->CleanupPolicy();
  }
  for (const auto& [name, options] : mNamed) {
    selection.mNamed.push_back({name, options->ConflictPolicy(), options->CleanupPolicy()});
  }
  return selection;
}

// ---- Importer ---------------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(VaulkSafeModeKeyValueImporter, bqIKeyValueImporter, bqIKeyValueImportSourceSpec)

VaulkSafeModeKeyValueImporter::VaulkSafeModeKeyValueImporter(CoordinatorClient aClient,
                                                             std::u16string aPath)
    : mClient(std::move(aClient)) {
  // Keeps mSources non-empty from the start, which every use of mSources[0] relies on.
  mSources.push_back(new ImportSourceSpec(std::move(aPath)));
}

bqresult VaulkSafeModeKeyValueImporter::GetPath(bqAString& aPath) {
  ::halvane::detail::MutexAutoLock held(mLock);
  return mSources[0]->GetPath(aPath);
}

bqresult VaulkSafeModeKeyValueImporter::AddDatabase(const bqACString& aName,
                                                    bqIKeyValueDatabaseImportOptions** aResult) {
  RefPtr<ImportSourceSpec> first;
  {
    ::halvane::detail::MutexAutoLock held(mLock);
    // Only the reference is taken under the importer's lock; the spec is called after release,
    // since it takes its own lock.
    first = mSources[0];
  }
  return first->AddDatabase(aName, aResult);
}

bqresult VaulkSafeModeKeyValueImporter::AddAllDatabases(
    bqIKeyValueDatabaseImportOptions** aResult) {
  RefPtr<ImportSourceSpec> first;
  {
    ::halvane::detail::MutexAutoLock held(mLock);
    first = mSources[0];
  }
  return first->AddAllDatabases(aResult);
}

bqresult VaulkSafeModeKeyValueImporter::GetType(bqACString& aType) {
  aType.AssignLiteral("vaulk-safe-mode");
  return BQ_OK;
}

bqresult VaulkSafeModeKeyValueImporter::AddPath(const bqAString& aPath,
                                                bqIKeyValueImportSourceSpec** aResult) {
  if (aPath.IsVoid() || !aResult) return BQ_ERROR_INVALID_ARG;
  RefPtr<ImportSourceSpec> spec =
      new ImportSourceSpec(std::u16string(aPath.Data(), aPath.Length()));
  {
    ::halvane::detail::MutexAutoLock held(mLock);
    // The caller gets the same spec that is listed here, so databases it selects later still reach
    // the import.
    mSources.push_back(spec);
  }
  *aResult = RefPtr<bqIKeyValueImportSourceSpec>(spec.get()).forget();
  return BQ_OK;
}

bqresult VaulkSafeModeKeyValueImporter::Import(bqIKeyValueVoidCallback* aCallback) {
  if (!aCallback) return BQ_ERROR_INVALID_ARG;
  std::vector<RefPtr<ImportSourceSpec>> sources;
  {
    ::halvane::detail::MutexAutoLock held(mLock);
    // Paths added after this copy are not part of this import. The copied references also keep the
    // specs alive if the importer is released before the work runs.
    sources = mSources;
  }
  service_detail::StartOperation(
      kImportOp, mClient.mRegistry,
      [client = mClient, sources = std::move(sources)]() {
        Outcome outcome;
        outcome.mError = RunImport(client, sources);
        return outcome;
      },
      service_detail::MakeAnswer<bqIKeyValueVoidCallback>(
          aCallback, "import: aborted",
          [](bqIKeyValueVoidCallback* aCb, Outcome&) { return aCb->Resolve(); }));
  return BQ_OK;
}

}  // namespace halvane::skv

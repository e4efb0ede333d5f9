/*
 * Creates the permission tables in an empty SQLite file or lifts an older file step by step to
 * version 13. CreateOrMigrateSchema opens one outer transaction, looks at which tables exist and
 * at the stored version, and hands an existing file to MigrateFrom, whose steps run in rising
 * order and record the version reached. Rows of the old host table are not converted here: they
 * are collected as LegacyHostRow values for the caller. An error returned through BQ_TRY leaves
 * before Commit, which rolls the work back.
 */
#include "extensions/permissions/PermissionSchema.h"

#include <inttypes.h>
#include <stdio.h>

#include <set>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"
#include "storage/hlvIStorage.h"
#include "storage/hlvStorageHelper.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/dns/EffectiveTLDService.h"

namespace halvane::permissions {

namespace {

// A plain pointer without any locking, so it has to be installed before a migration starts on
// another thread.
void (*sStepHook)(int32_t) = nullptr;

constexpr const char kCreatePerms[] =
    "CREATE TABLE hlv_perms ( id INTEGER PRIMARY KEY,origin TEXT,type TEXT,permission "
    "INTEGER,expireType INTEGER,expireTime INTEGER,modificationTime INTEGER)";
constexpr const char kCreateHosts[] =
    "CREATE TABLE hlv_hosts ( id INTEGER PRIMARY KEY,host TEXT,type TEXT,permission "
    "INTEGER,expireType INTEGER,expireTime INTEGER,modificationTime INTEGER,isInBrowserElement "
    "INTEGER)";
constexpr const char kCreateInteractions[] =
    "CREATE TABLE hlv_origin_interactions ( origin TEXT PRIMARY KEY,lastInteractionTime INTEGER)";
// The column order is what ReadHostRow and the ReadText calls index into. Preparing this fails
// unless the table has all of these columns, so the steps that add them must run first.
constexpr const char kHostSelect[] =
    "SELECT host, type, permission, expireType, expireTime, modificationTime, isInBrowserElement "
    "FROM hlv_hosts";

bqresult Exec(hlvIStorageConnection* aConn, const char* aSQL) {
  return aConn->ExecuteSimpleSQL(bqDependentCString(aSQL));
}

bqresult Exists(hlvIStorageConnection* aConn, const char* aTable, bool& aExists) {
  return aConn->TableExists(bqDependentCString(aTable), &aExists);
}

// Migration steps store their version through here so that the test hook sees it. The hook runs
// after the version is written but while the outer transaction is still open.
bqresult SetVersion(hlvIStorageConnection* aConn, int32_t aVersion) {
  BQ_TRY(aConn->SetSchemaVersion(aVersion));
  if (sStepHook) sStepHook(aVersion);
  return BQ_OK;
}

// A fresh file goes straight to the current version without SetVersion, so the step hook is not
// called for it. The caller's transaction makes the version and the three tables one unit.
bqresult CreatePermissionTables(hlvIStorageConnection* aConn) {
  BQ_TRY(aConn->SetSchemaVersion(kPermissionSchemaVersion));
  BQ_TRY(Exec(aConn, kCreatePerms));
  BQ_TRY(Exec(aConn, kCreateHosts));
  return Exec(aConn, kCreateInteractions);
}

bqresult Prepare(hlvIStorageConnection* aConn, const char* aSQL,
                 RefPtr<hlvIStorageStatement>& aOut) {
  return aConn->CreateStatement(bqDependentCString(aSQL), getter_AddRefs(aOut));
}

bool ReadText(hlvIStorageStatement* aStmt, uint32_t aIndex, std::string& aOut) {
  bqCString text;
  if (BQ_FAILED(aStmt->GetUTF8String(aIndex, text))) return false;
  aOut.assign(text.BeginReading(), text.Length());
  return true;
}

// Reads columns 2 to 5 of the current kHostSelect row; the caller has already read host and type
// to decide whether the row counts. A number that cannot be read becomes 0 instead of dropping the
// row.
LegacyHostRow ReadHostRow(hlvIStorageStatement* aStmt, std::string aHost, std::string aType,
                          int64_t aId) {
  LegacyHostRow row;
  row.mHost = std::move(aHost);
  row.mType = std::move(aType);
  row.mId = aId;
  int32_t i32 = 0;
  int64_t i64 = 0;
  row.mCapability = BQ_SUCCEEDED(aStmt->GetInt32(2, &i32)) ? uint32_t(i32) : 0;
  row.mExpireType = BQ_SUCCEEDED(aStmt->GetInt32(3, &i32)) ? uint32_t(i32) : 0;
  row.mExpireTime = BQ_SUCCEEDED(aStmt->GetInt64(4, &i64)) ? i64 : 0;
  row.mModificationTime = BQ_SUCCEEDED(aStmt->GetInt64(5, &i64)) ? i64 : 0;
  return row;
}

bqCOMPtr<bqIEffectiveTLDService> TLDService() {
  bqCOMPtr<bqIEffectiveTLDService> service;
  if (BQ_FAILED(halvane::net::EffectiveTLDService::GetOrCreate(
          bqIEffectiveTLDService::kIID, reinterpret_cast<void**>(getter_AddRefs(service))))) {
    return nullptr;
  }
  return service;
}

// A version-4 host table becomes the origin table; version-6 files are re-migrated.
bqresult MigrateHostTable(hlvIStorageConnection* aConn, std::vector<LegacyHostRow>& aLegacy) {
  bool exists = false;
  BQ_TRY(Exists(aConn, "hlv_hosts", exists));
  if (!exists) {
    // Without a host table there is nothing to collect. No backup marker is written on this path,
    // and the version 9 step looks for that marker before it empties hlv_hosts.
    return Exec(aConn,
                "CREATE TABLE hlv_hosts ( id INTEGER PRIMARY KEY,host TEXT,type TEXT,permission "
                "INTEGER,expireType INTEGER,expireTime INTEGER,modificationTime INTEGER,appId "
                "INTEGER,isInBrowserElement INTEGER)");
  }
  // A savepoint of the schema step's transaction.
  hlvStorageTransaction transaction(aConn, false);
  BQ_TRY(Exists(aConn, "hlv_hosts_new", exists));
  if (exists) BQ_TRY(Exec(aConn, "DROP TABLE hlv_hosts_new"));
  BQ_TRY(Exec(aConn,
              "CREATE TABLE hlv_hosts_new ( id INTEGER PRIMARY KEY,origin TEXT,type "
              "TEXT,permission INTEGER,expireType INTEGER,expireTime INTEGER,modificationTime "
              "INTEGER)"));
  RefPtr<hlvIStorageStatement> select;
  BQ_TRY(Prepare(aConn, kHostSelect, select));
  int64_t id = 0;
  bool hasRow = false;
  // The new table stays empty: rows go only to aLegacy, numbered from 0. A row with an unreadable
  // host or type is skipped and uses up no id.
  while (BQ_SUCCEEDED(select->ExecuteStep(&hasRow)) && hasRow) {
    std::string host, type;
    if (!ReadText(select, 0, host) || !ReadText(select, 1, type)) continue;
    aLegacy.push_back(ReadHostRow(select, std::move(host), std::move(type), id++));
  }
  // Releases the read statement before the tables are altered, since SQLite can refuse schema
  // changes while a SELECT is still pending.
  select = nullptr;
  // The table's mere existence is the marker: it says that hlv_hosts now holds already collected
  // rows, which the steps for versions 8 and 9 test for.
  BQ_TRY(Exec(aConn, "CREATE TABLE hlv_hosts_is_backup (dummy INTEGER PRIMARY KEY)"));
  BQ_TRY(Exists(aConn, "hlv_perms", exists));
  // Moves an earlier origin table out of the way, because the rename below needs the name
  // hlv_perms to be free.
  if (exists) BQ_TRY(Exec(aConn, "ALTER TABLE hlv_perms RENAME TO hlv_perms_v6"));
  BQ_TRY(Exec(aConn, "ALTER TABLE hlv_hosts_new RENAME TO hlv_perms"));
  return transaction.Commit();
}

// Second conversion of the host rows whose host has no base domain.
bqresult RecollectHostsWithoutBaseDomain(hlvIStorageConnection* aConn,
                                         std::vector<LegacyHostRow>& aLegacy) {
  RefPtr<hlvIStorageStatement> select, maxId;
  BQ_TRY(Prepare(aConn, kHostSelect, select));
  int64_t id = 0;
  bool hasRow = false;
  // New ids start above the largest one in hlv_hosts: with a maximum of 41 the first collected row
  // gets 42. If the query fails, numbering starts at 0.
  if (BQ_SUCCEEDED(Prepare(aConn, "SELECT MAX(id) FROM hlv_hosts", maxId)) &&
      BQ_SUCCEEDED(maxId->ExecuteStep(&hasRow)) && hasRow) {
    int32_t max = 0;
    if (BQ_SUCCEEDED(maxId->GetInt32(0, &max))) id = int64_t(max) + 1;
  }
  bqCOMPtr<bqIEffectiveTLDService> tld = TLDService();
  while (BQ_SUCCEEDED(select->ExecuteStep(&hasRow)) && hasRow) {
    std::string host, type;
    if (!ReadText(select, 0, host)) continue;
    bqAutoCString base;
    // Hosts that do have a base domain are passed over. If the service is unavailable this test
    // never holds, and every readable row is collected.
    if (tld &&
        BQ_SUCCEEDED(tld->GetBaseDomainFromHost(bqCString(host.data(), host.size()), 0, base))) {
      continue;
    }
    if (!ReadText(select, 1, type)) continue;
    aLegacy.push_back(ReadHostRow(select, std::move(host), std::move(type), id++));
  }
  return BQ_OK;
}

// Site-scoped storage-access types become keyed by site.
bqresult KeyStorageAccessBySite(hlvIStorageConnection* aConn) {
  hlvStorageTransaction transaction(aConn, false);
  RefPtr<hlvIStorageStatement> update, remove, select;
  BQ_TRY(Prepare(aConn, "UPDATE hlv_perms SET origin = ?2 WHERE id = ?1", update));
  BQ_TRY(Prepare(aConn, "DELETE FROM hlv_perms WHERE id = ?1", remove));
  // SQLite counts characters from 1, so a start of 0 uses up one place: length 17 yields the first
  // 16 characters, exactly the length of "3rdPartyStorage^".
  BQ_TRY(Prepare(aConn,
                 "SELECT id, origin, type FROM hlv_perms WHERE  SUBSTR(type, 0, 17) == "
                 "\"3rdPartyStorage^\"",
                 select));
  bqCOMPtr<bqIEffectiveTLDService> tld = TLDService();
  std::set<std::string> seen;
  bool hasRow = false;
  while (true) {
    // Rows are updated and deleted while this scan is still running; neither statement changes the
    // id of a remaining row. Unlike the host loops, a failed step here aborts the migration.
    BQ_TRY(select->ExecuteStep(&hasRow));
    if (!hasRow) break;
    int64_t id = 0;
    bqCString origin, type;
    BQ_TRY(select->GetInt64(0, &id));
    BQ_TRY(select->GetUTF8String(1, origin));
    BQ_TRY(select->GetUTF8String(2, type));
    bqCOMPtr<bqIURI> uri;
    bqAutoCString site;
    // An origin that does not parse or has no site keeps its row unchanged.
    if (!tld || BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), origin)) ||
        BQ_FAILED(tld->GetSite(uri, site))) {
      continue;
    }
    const std::string key = std::string(site.BeginReading(), site.Length()) + "," +
                            std::string(type.BeginReading(), type.Length());
    if (!seen.insert(key).second) {
      BQ_TRY(remove->BindInt64ByIndex(0, id));
      BQ_TRY(remove->Execute());
    } else {
      BQ_TRY(update->BindInt64ByIndex(0, id));
      BQ_TRY(update->BindUTF8StringByIndex(1, site));
      BQ_TRY(update->Execute());
    }
  }
  return transaction.Commit();
}

// aVersion stays fixed while the file's version moves on, so the "v <= n" tests form a ladder: a
// file at 9 enters at the step to 10 and then runs 11, 12 and 13. A file already at 13 matches no
// test. New steps belong at the end, and a released step's order must stay.
bqresult MigrateFrom(hlvIStorageConnection* aConn, int32_t aVersion, int64_t aNowMs,
                     std::vector<LegacyHostRow>& aLegacy) {
  bool exists = false;
  const int32_t v = aVersion;
  // Records no version of its own: the next block also runs for version 1 and stores 3.
  if (v == 1) {
    BQ_TRY(Exec(aConn, "ALTER TABLE hlv_hosts ADD expireType INTEGER"));
    BQ_TRY(Exec(aConn, "ALTER TABLE hlv_hosts ADD expireTime INTEGER"));
  }
  if (v <= 2) {
    BQ_TRY(Exec(aConn, "ALTER TABLE hlv_hosts ADD appId INTEGER"));
    BQ_TRY(Exec(aConn, "ALTER TABLE hlv_hosts ADD isInBrowserElement INTEGER"));
    BQ_TRY(SetVersion(aConn, 3));
  }
  if (v <= 3) {
    BQ_TRY(Exec(aConn, "ALTER TABLE hlv_hosts ADD modificationTime INTEGER"));
    BQ_TRY(SetVersion(aConn, 4));
  }
  // The 5 step is only for files that were at version 5.
  if (v == 5) {
    BQ_TRY(Exists(aConn, "hlv_perms", exists));
    // An existing hlv_perms wins and hlv_hosts is dropped; otherwise hlv_hosts itself takes that
    // name. Either way the name hlv_hosts becomes free for the saved hlv_hosts_v4 table below.
    BQ_TRY(
        Exec(aConn, exists ? "DROP TABLE hlv_hosts" : "ALTER TABLE hlv_hosts RENAME TO hlv_perms"));
    BQ_TRY(Exists(aConn, "hlv_hosts_v4", exists));
    if (exists) BQ_TRY(Exec(aConn, "ALTER TABLE hlv_hosts_v4 RENAME TO hlv_hosts"));
    BQ_TRY(SetVersion(aConn, 6));
  }
  if (v <= 6) {
    BQ_TRY(MigrateHostTable(aConn, aLegacy));
    BQ_TRY(SetVersion(aConn, 7));
  }
  if (v <= 7) {
    // Only a file that starts at exactly 7 collects here. One coming from an older version has
    // just had all its host rows collected by MigrateHostTable and would deliver some of them
    // twice.
    if (v == 7) {
      BQ_TRY(Exists(aConn, "hlv_hosts_is_backup", exists));
      if (exists) BQ_TRY(RecollectHostsWithoutBaseDomain(aConn, aLegacy));
    }
    BQ_TRY(SetVersion(aConn, 8));
  }
  if (v <= 8) {
    BQ_TRY(Exists(aConn, "hlv_hosts_is_backup", exists));
    // The rows are removed only where the marker shows them to be a backup. This must come after
    // the step to 8, which may still read them.
    if (exists) {
      BQ_TRY(Exec(aConn, "DELETE FROM hlv_hosts"));
      BQ_TRY(Exec(aConn, "DROP TABLE hlv_hosts_is_backup"));
    }
    BQ_TRY(SetVersion(aConn, 9));
  }
  if (v <= 9) BQ_TRY(SetVersion(aConn, 10));
  if (v <= 10) {
    BQ_TRY(Exec(aConn,
                "UPDATE hlv_perms SET type=SUBSTR(type, 0, INSTR(SUBSTR(type, INSTR(type, '^') + "
                "1), '^') + INSTR(type, '^')) WHERE INSTR(SUBSTR(type, INSTR(type, '^') + 1), "
                "'^') AND SUBSTR(type, 0, 18) == \"storageAccessAPI^\";"));
    BQ_TRY(SetVersion(aConn, 11));
  }
  if (v <= 11) {
    BQ_TRY(KeyStorageAccessBySite(aConn));
    BQ_TRY(SetVersion(aConn, 12));
  }
  if (v <= 12) {
    BQ_TRY(Exec(aConn,
                "CREATE TABLE IF NOT EXISTS hlv_origin_interactions ( origin TEXT PRIMARY "
                "KEY,lastInteractionTime INTEGER)"));
    // The text needs at most 135 characters, even with a 20-character number, so it fits the
    // buffer. Only an integer is formatted in, which is why no binding is needed.
    char sql[160];
    snprintf(sql, sizeof(sql),
             "INSERT OR IGNORE INTO hlv_origin_interactions (origin, lastInteractionTime) SELECT "
             "DISTINCT origin, %" PRId64 " FROM hlv_perms",
             aNowMs);
    BQ_TRY(Exec(aConn, sql));
    BQ_TRY(SetVersion(aConn, 13));
  }
  return BQ_OK;
}

}  // namespace

void SetMigrationStepHookForTesting(void (*aHook)(int32_t)) { sStepHook = aHook; }

bqresult CreateOrMigrateSchema(hlvIStorageConnection* aConn, int64_t aNowMs,
                               std::vector<LegacyHostRow>& aLegacyRows, SchemaResult& aResult) {
  // Clears flags left from an earlier call. aLegacyRows is not cleared, and after a failure it may
  // already hold rows, so its content counts only with a successful result.
  aResult = SchemaResult();
  // One transaction from the version read to version 13 (the host-table and site steps become
  // its savepoints): a half-done migration would repeat "ALTER TABLE ... ADD" on the next start
  // and fail for good.
  hlvStorageTransaction transaction(aConn, false);
  bool perms = false, hosts = false;
  BQ_TRY(Exists(aConn, "hlv_perms", perms));
  BQ_TRY(Exists(aConn, "hlv_hosts", hosts));
  aResult.mTablesExisted = perms || hosts;
  if (!aResult.mTablesExisted) {
    BQ_TRY(CreatePermissionTables(aConn));
    return transaction.Commit();
  }
  int32_t version = 0;
  BQ_TRY(aConn->GetSchemaVersion(&version));
  // A version outside the known range is never rewritten or lowered. Preparing the SELECT is
  // enough of a test, because SQLite rejects it when the table or one of the six columns is
  // absent; if it compiles, the file is used as it stands.
  if (version > kPermissionSchemaVersion || version < 0) {
    RefPtr<hlvIStorageStatement> probe;
    if (BQ_FAILED(Prepare(aConn,
                          "SELECT origin, type, permission, expireType, expireTime, "
                          "modificationTime FROM hlv_perms",
                          probe))) {
      // Emptying the table would destroy what the newer version stored: the file stays as it
      // is and this session keeps its permissions in memory.
      aResult.mNewerFileUnreadable = true;
      return BQ_ERROR_UNEXPECTED;
    }
    return transaction.Commit();
  }
  BQ_TRY(MigrateFrom(aConn, version, aNowMs, aLegacyRows));
  return transaction.Commit();
}

}  // namespace halvane::permissions

/*
 * Builds permission files at a range of schema versions with raw SQL, runs CreateOrMigrateSchema
 * on them and compares tables, version number and rows. The function works on an open connection,
 * so no manager is started; each test closes the connection before it reads the file back. Old
 * host rows are not turned into permissions by the migration but handed back in a list for the
 * caller to convert. The last two tests cover the failures, where the file must stay exactly as it
 * was.
 */
#include <gtest/gtest.h>

#include "extensions/permissions/PermissionSchema.h"
#include "extensions/permissions/tests/PermissionTestSupport.h"
#include "storage/hlvStorageService.h"

namespace halvane::permissions::testing {
namespace {

using PermissionSchemaTest = PermissionTest;

// Has four columns, a number the failed-migration test checks at the end.
constexpr const char kHostsV1[] =
    "CREATE TABLE hlv_hosts (id INTEGER PRIMARY KEY, host TEXT, type TEXT, permission INTEGER);"
    "INSERT INTO hlv_hosts VALUES (1, 'example.com', 'geo', 1);";
// Later versions reuse this table. Fixtures from version 10 on empty it first, so that it adds no
// legacy rows.
constexpr const char kHostsV4[] =
    "CREATE TABLE hlv_hosts (id INTEGER PRIMARY KEY, host TEXT, type TEXT, permission INTEGER, "
    "expireType INTEGER, expireTime INTEGER, modificationTime INTEGER, appId INTEGER, "
    "isInBrowserElement INTEGER);"
    "INSERT INTO hlv_hosts VALUES (1, 'example.com', 'geo', 1, 0, 0, 5, 0, 0);"
    "INSERT INTO hlv_hosts VALUES (2, 'localhost', 'camera', 2, 0, 0, 6, 0, 0);";
// Comes without rows; a fixture that needs permissions adds its own.
constexpr const char kPermsV7[] =
    "CREATE TABLE hlv_perms (id INTEGER PRIMARY KEY, origin TEXT, type TEXT, permission "
    "INTEGER, expireType INTEGER, expireTime INTEGER, modificationTime INTEGER);";

struct Fixture {
  // More than a label: the loop looks for "version 5" and "version 7 without backup" by name, so
  // renaming those changes what is run or checked.
  const char* mName;
  std::string mSQL;
  // Written as user_version, which tells the migration where to begin.
  int32_t mVersion;
  // Rows of hlv_perms after the migration, "origin|type|permission".
  std::vector<std::string> mPerms;
  // Collected legacy rows, "host|type|id".
  std::vector<std::string> mLegacy;
  bool mBackupAfter = false;
};

TEST_F(PermissionSchemaTest, MigratesEveryVersion) {
  // At version 7 the host rows count as legacy data just when the marker table hlv_hosts_is_backup
  // exists. With it, the localhost row alone is collected; without it, nothing is.
  const std::string hostsV7 = std::string(kHostsV4) + kPermsV7;
  // Legacy ids are counted from 0 up to version 6, whatever the table's own ids were, and the
  // old.com permission in version 6 is dropped. Version 10 cuts storageAccessAPI down to one
  // secondary origin but leaves geo^x^y alone. Version 11 moves 3rdPartyStorage to the site:
  // x.a.com with 1 and y.a.com with 2 become one a.com row that keeps the 1, while geo stays on
  // x.a.com.
  const Fixture fixtures[] = {
      {"new file", "", 0, {}, {}},
      {"version 0",
       "CREATE TABLE hlv_hosts (id INTEGER PRIMARY KEY, host TEXT, type TEXT, "
       "permission INTEGER, expireType INTEGER, expireTime INTEGER);"
       "INSERT INTO hlv_hosts VALUES (1, 'example.com', 'geo', 1, 0, 0);",
       0,
       {},
       {"example.com|geo|0"}},
      {"version 1", kHostsV1, 1, {}, {"example.com|geo|0"}},
      {"version 2",
       "CREATE TABLE hlv_hosts (id INTEGER PRIMARY KEY, host TEXT, type TEXT, "
       "permission INTEGER, expireType INTEGER, expireTime INTEGER);"
       "INSERT INTO hlv_hosts VALUES (1, 'a.com', 'geo', 2, 0, 0);",
       2,
       {},
       {"a.com|geo|0"}},
      {"version 3",
       "CREATE TABLE hlv_hosts (id INTEGER PRIMARY KEY, host TEXT, type TEXT, "
       "permission INTEGER, expireType INTEGER, expireTime INTEGER, appId INTEGER, "
       "isInBrowserElement INTEGER);"
       "INSERT INTO hlv_hosts VALUES (1, 'a.com', 'geo', 2, 0, 0, 0, 0);",
       3,
       {},
       {"a.com|geo|0"}},
      {"version 4", kHostsV4, 4, {}, {"example.com|geo|0", "localhost|camera|1"}},
      {"version 5",
       "CREATE TABLE hlv_hosts_v4 AS SELECT * FROM hlv_hosts;",
       5,
       {},
       {"example.com|geo|0", "localhost|camera|1"}},
      {"version 6",
       std::string(kHostsV4) + kPermsV7 +
           "INSERT INTO hlv_perms VALUES (1, 'https://old.com', 'geo', 1, 0, 0, 0);",
       6,
       {},
       {"example.com|geo|0", "localhost|camera|1"}},
      {"version 7 with backup",
       hostsV7 + "CREATE TABLE hlv_hosts_is_backup (dummy INTEGER);",
       7,
       {},
       {"localhost|camera|3"}},
      {"version 7 without backup", hostsV7, 7, {}, {}},
      {"version 10",
       std::string(kPermsV7) + kHostsV4 +
           "DELETE FROM hlv_hosts;"
           "INSERT INTO hlv_perms VALUES (1, 'https://a.com', "
           "'storageAccessAPI^https://b.com^https://c.com', 1, 0, 0, 0);"
           "INSERT INTO hlv_perms VALUES (2, 'https://a.com', 'geo^x^y', 1, 0, 0, 0);",
       10,
       {"https://a.com|storageAccessAPI^https://b.com|1", "https://a.com|geo^x^y|1"},
       {}},
      {"version 11",
       std::string(kPermsV7) + kHostsV4 +
           "DELETE FROM hlv_hosts;"
           "INSERT INTO hlv_perms VALUES (1, 'https://x.a.com', "
           "'3rdPartyStorage^https://t.com', 1, 0, 0, 0);"
           "INSERT INTO hlv_perms VALUES (2, 'https://y.a.com', "
           "'3rdPartyStorage^https://t.com', 2, 0, 0, 0);"
           "INSERT INTO hlv_perms VALUES (3, 'https://x.a.com', 'geo', 1, 0, 0, 0);",
       11,
       {"https://a.com|3rdPartyStorage^https://t.com|1", "https://x.a.com|geo|1"},
       {}},
      {"version 12",
       std::string(kPermsV7) + kHostsV4 +
           "DELETE FROM hlv_hosts;"
           "INSERT INTO hlv_perms VALUES (1, "
           "'https://a.com', 'geo', 1, 0, 0, 0);",
       12,
       {"https://a.com|geo|1"},
       {}},
      {"version 13",
       std::string(kPermsV7) + kHostsV4 +
           "DELETE FROM hlv_hosts;"
           "CREATE TABLE hlv_origin_interactions (origin TEXT PRIMARY KEY, "
           "lastInteractionTime INTEGER);"
           "INSERT INTO hlv_perms VALUES (1, 'https://a.com', 'geo', 1, 0, 0, 0);",
       13,
       {"https://a.com|geo|1"},
       {}},
      {"version 20 readable",
       std::string(kPermsV7) + kHostsV4 +
           "DELETE FROM hlv_hosts;"
           "INSERT INTO hlv_perms VALUES (1, 'https://a.com', 'geo', 1, "
           "0, 0, 0);",
       20,
       {"https://a.com|geo|1"},
       {}},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.mName);
    // All fixtures use the same path, so the file of the previous one has to go first.
    unlink(DbPath().c_str());
    std::string sql = f.mSQL;
    // The SQL of version 5 copies hlv_hosts, so that table must be created ahead of it.
    if (std::string(f.mName) == "version 5") sql = std::string(kHostsV4) + sql;
    // Empty SQL leaves no file at all, and opening the database then creates one. That is the case
    // in which mTablesExisted must be false.
    if (!sql.empty()) {
      ExecRaw(sql + "PRAGMA user_version = " + std::to_string(f.mVersion) + ";");
    }
    RefPtr<storage::Service> service = storage::Service::GetOrCreate();
    RefPtr<hlvIStorageConnection> conn;
    RefPtr<bqIFile> file = DbFile();
    ASSERT_EQ(service->OpenDatabase(file, 0, getter_AddRefs(conn)), BQ_OK);
    std::vector<LegacyHostRow> legacy;
    SchemaResult result;
    // 1234 stands for the current time, and the version 12 check below looks for it.
    ASSERT_EQ(CreateOrMigrateSchema(conn, 1234, legacy, result), BQ_OK);
    ASSERT_EQ(conn->Close(), BQ_OK);
    EXPECT_EQ(result.mTablesExisted, !sql.empty());
    // A file from a newer version keeps its number: 20 stays 20, while everything up to 13 ends at
    // 13.
    EXPECT_EQ(Query("PRAGMA user_version"),
              std::vector<std::string>{f.mVersion > 13 ? std::to_string(f.mVersion) : "13"});
    if (f.mVersion <= 13) {
      // The marker table is in the list so that its absence is checked: the migration has to drop
      // it.
      EXPECT_EQ(Query("SELECT name FROM sqlite_master WHERE type='table' AND name IN "
                      "('hlv_perms','hlv_hosts','hlv_origin_interactions','hlv_hosts_is_backup')"
                      " ORDER BY name"),
                (std::vector<std::string>{"hlv_hosts", "hlv_origin_interactions", "hlv_perms"}));
      // Without the backup marker a version-7 host table is not the converted copy: it stays.
      const bool keepsHosts = std::string(f.mName) == "version 7 without backup";
      // Collected host rows are deleted from the table, so normally none remain.
      EXPECT_EQ(Query("SELECT COUNT(*) FROM hlv_hosts"),
                std::vector<std::string>{keepsHosts ? "2" : "0"});
    }
    EXPECT_EQ(Query("SELECT origin, type, permission FROM hlv_perms ORDER BY id"), f.mPerms);
    std::vector<std::string> collected;
    for (const LegacyHostRow& row : legacy) {
      collected.push_back(row.mHost + "|" + row.mType + "|" + std::to_string(row.mId));
    }
    // Compared without sorting, so the order of collection counts.
    EXPECT_EQ(collected, f.mLegacy);
    if (f.mVersion == 12) {
      // An origin that has a permission but no interaction record gets one dated with the time
      // passed in, so it does not look unused straight after the upgrade.
      EXPECT_EQ(Query("SELECT origin, lastInteractionTime FROM hlv_origin_interactions"),
                std::vector<std::string>{"https://a.com|1234"});
    }
  }
}

TEST_F(PermissionSchemaTest, NewerUnreadableFileIsLeftAlone) {
  // The version is newer and the table lacks the columns the current code reads, unlike the
  // version 20 fixture above, which still has them.
  ExecRaw(
      "CREATE TABLE hlv_perms (id INTEGER PRIMARY KEY, what TEXT);"
      "INSERT INTO hlv_perms VALUES (1, 'future');PRAGMA user_version = 20;");
  RefPtr<storage::Service> service = storage::Service::GetOrCreate();
  RefPtr<bqIFile> file = DbFile();
  RefPtr<hlvIStorageConnection> conn;
  ASSERT_EQ(service->OpenDatabase(file, 0, getter_AddRefs(conn)), BQ_OK);
  std::vector<LegacyHostRow> legacy;
  SchemaResult result;
  EXPECT_NE(CreateOrMigrateSchema(conn, 0, legacy, result), BQ_OK);
  // The flag sets this case apart from other migration failures, which return an error as well.
  EXPECT_TRUE(result.mNewerFileUnreadable);
  ASSERT_EQ(conn->Close(), BQ_OK);
  EXPECT_EQ(Query("SELECT what FROM hlv_perms"), std::vector<std::string>{"future"});
  EXPECT_EQ(Query("PRAGMA user_version"), std::vector<std::string>{"20"});
}

// A failure part-way (here: a step that cannot run) leaves the file at its old version with
// every row, so that the next start migrates again.
TEST_F(PermissionSchemaTest, FailedMigrationChangesNothing) {
  // The steps before the breaking one do run, so the file has already been altered inside the
  // transaction when the failure comes.
  ExecRaw(std::string(kHostsV1) +
          "CREATE TABLE hlv_hosts_is_backup (dummy INTEGER);"  // breaks the 4/6 step
          "PRAGMA user_version = 1;");
  RefPtr<storage::Service> service = storage::Service::GetOrCreate();
  RefPtr<bqIFile> file = DbFile();
  RefPtr<hlvIStorageConnection> conn;
  ASSERT_EQ(service->OpenDatabase(file, 0, getter_AddRefs(conn)), BQ_OK);
  std::vector<LegacyHostRow> legacy;
  SchemaResult result;
  EXPECT_NE(CreateOrMigrateSchema(conn, 0, legacy, result), BQ_OK);
  ASSERT_EQ(conn->Close(), BQ_OK);
  // The version has to roll back together with the tables; a higher number over old tables would
  // make the next start skip steps.
  EXPECT_EQ(Query("PRAGMA user_version"), std::vector<std::string>{"1"});
  EXPECT_EQ(Query("SELECT host, type, permission FROM hlv_hosts"),
            std::vector<std::string>{"example.com|geo|1"});
  // Still the four columns of version 1: the ones added by the earlier steps are gone again, since
  // SQLite rolls back table changes too.
  EXPECT_EQ(Query("PRAGMA table_info(hlv_hosts)").size(), 4u);
}

}  // namespace
}  // namespace halvane::permissions::testing

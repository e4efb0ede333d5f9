#include "toolkit/components/kvstore/skv/SkvConnection.h"

#include <sqlite3.h>

#include "toolkit/components/kvstore/skv/SkvJsonb.h"

namespace halvane::skv {

int ConfigureConnection(sqlite3* aDb) {
  int rv = sqlite3_exec(aDb,
                        "PRAGMA journal_mode = WAL;"
                        "PRAGMA journal_size_limit = 524288;"
                        "PRAGMA foreign_keys = ON;"
                        "PRAGMA temp_store = MEMORY;"
                        "PRAGMA secure_delete = ON;"
                        "PRAGMA auto_vacuum = INCREMENTAL;",
                        nullptr, nullptr, nullptr);
  if (rv != SQLITE_OK) return rv;
  const struct {
    int mOption;
    int mOn;
  } kOptions[] = {
      {SQLITE_DBCONFIG_DEFENSIVE, 1},
      {SQLITE_DBCONFIG_DQS_DML, 0},
      {SQLITE_DBCONFIG_DQS_DDL, 0},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 1},
  };
  for (const auto& option : kOptions) {
    rv = sqlite3_db_config(aDb, option.mOption, option.mOn, static_cast<int*>(nullptr));
    if (rv != SQLITE_OK) return rv;
  }
  return RegisterJsonFunctions(aDb);
}

}  // namespace halvane::skv

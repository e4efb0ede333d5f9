#include "toolkit/components/kvstore/skv/SkvConnection.h"

#include <sqlite3.h>

#include <string>

#include "toolkit/components/kvstore/skv/SkvJsonb.h"

namespace halvane::skv {

namespace {

// throw(text): fails the calling statement with "throw: " and the text.
void ThrowFunction(sqlite3_context* aContext, int aArgc, sqlite3_value** aArgv) {
  // The type is tested as it stands, without conversion, so throw(5) or throw(NULL) ends in
  // SQLITE_MISMATCH.
  if (aArgc != 1 || sqlite3_value_type(aArgv[0]) != SQLITE_TEXT) {
    sqlite3_result_error(aContext, "throw: invalid parameter type", -1);
    // Must follow sqlite3_result_error, which resets the code to SQLITE_ERROR.
    sqlite3_result_error_code(aContext, SQLITE_MISMATCH);
    return;
  }
  // Text is fetched before its length, since the fetch may convert the value to UTF-8 and change
  // the byte count.
  const unsigned char* text = sqlite3_value_text(aArgv[0]);
  const int length = sqlite3_value_bytes(aArgv[0]);
  std::string message = "throw: ";
  message.append(reinterpret_cast<const char*>(text), size_t(length));
  sqlite3_result_error(aContext, message.c_str(), int(message.size()));
}

}  // namespace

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
  // SQLITE_DIRECTONLY keeps throw out of triggers and views; only top-level SQL can call it.
  rv = sqlite3_create_function_v2(aDb, "throw", 1,
                                  SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                  ThrowFunction, nullptr, nullptr, nullptr);
  if (rv != SQLITE_OK) return rv;
  return RegisterJsonFunctions(aDb);
}

}  // namespace halvane::skv

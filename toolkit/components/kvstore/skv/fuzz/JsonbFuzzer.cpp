// jsonb() and json() round trips, differential against SQLite's own json() on text: whatever
// both accept minifies to the same text, and any blob either decodes without overrun or fails.
#include <sqlite3.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "toolkit/components/kvstore/skv/SkvJsonb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static sqlite3* sBuiltIn = [] {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    return db;
  }();
  const std::string input(reinterpret_cast<const char*>(aData), aSize);
  std::string text;
  (void)halvane::skv::JsonbToJsonText(input, &text);  // any blob: no overrun

  std::string blob;
  if (!halvane::skv::JsonTextToJsonb(input, &blob)) return 0;
  std::string back;
  if (!halvane::skv::JsonbToJsonText(blob, &back)) abort();
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(sBuiltIn, "SELECT json(?)", -1, &statement, nullptr);
  sqlite3_bind_text(statement, 1, input.data(), int(input.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const char* expected = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    if (expected && back != expected) abort();
  }
  sqlite3_finalize(statement);
  return 0;
}

// Helpers of the SQLite key-value store's tests: raw looks at a store file, and stores on
// scratch directories.
#ifndef TOOLKIT_COMPONENTS_KVSTORE_SKV_TESTS_SKVTESTSUPPORT_H_
#define TOOLKIT_COMPONENTS_KVSTORE_SKV_TESTS_SKVTESTSUPPORT_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "storage/vaulk/tests/VaulkTestSupport.h"
#include "toolkit/components/kvstore/skv/SkvJsonb.h"

namespace halvane::skv::testing {

using vaulk::testing::ScratchDir;

// Every row of aSql on a plain connection to aPath, columns joined by '|'; "error: ..." when
// the statement fails.
inline std::vector<std::string> RawQuery(const std::string& aPath, const std::string& aSql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(aPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    rows.push_back(std::string("error: ") + sqlite3_errmsg(db));
    sqlite3_close(db);
    return rows;
  }
  EXPECT_EQ(RegisterJsonFunctions(db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, aSql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    rows.push_back(std::string("error: ") + sqlite3_errmsg(db));
    sqlite3_close(db);
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i) row += '|';
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(row);
  }
  if (rc != SQLITE_DONE) rows.push_back(std::string("error: ") + sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

inline std::vector<std::string> DirectoryEntries(const std::string& aPath) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(aPath.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace halvane::skv::testing

#endif  // TOOLKIT_COMPONENTS_KVSTORE_SKV_TESTS_SKVTESTSUPPORT_H_

/*
 * Checks that the symbol lookup returns false and leaves mAddrs, mIndex and mBuffer empty for an
 * ordinary path, a null id, bytes that are not valid UTF-8 and empty strings alike.
 */
#include <gtest/gtest.h>

#include "tools/profiler/SymbolTable.h"

namespace halvane::profiler {
namespace {

TEST(SymbolTable, NoLibraryHasATableHere) {
  const struct {
    const char* path;
    const char* id;
  } rows[] = {
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", "ABCDEF0123456789"},
      {"C:\\Program Files\\app\\xul.pdb", nullptr},
      {"bad \xFF\xFE utf-8", "id \xC3"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SymbolTable table;
    EXPECT_FALSE(get_symbol_table_for_library(row.path, row.id, &table)) << row.path;
    EXPECT_TRUE(table.mAddrs.IsEmpty());
    EXPECT_TRUE(table.mIndex.IsEmpty());
    EXPECT_TRUE(table.mBuffer.IsEmpty());
  }
}

}  // namespace
}  // namespace halvane::profiler

/*
 * Checks how SQLite result codes become OpenDatabaseError values, first with a table of chosen
 * codes and then with the code SQLite itself reports for a junk file.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "services/components/support/sql/OpenDatabaseError.h"

namespace halvane::sql_support {
namespace {

// The extended codes show that only the low byte decides: SQLITE_CORRUPT_VTAB is 267, and 267 &
// 0xFF is 11, so it is Corrupt. SQLITE_IOERR_SHORT_READ is 522 with low byte 10, so it stays a
// SqlError and keeps 522 in full.
TEST(OpenDatabaseError, DamagedFilesAreCorruptAndEverythingElseStaysWhole) {
  struct Row {
    int code;
    OpenDatabaseError::Kind kind;
    const char* display;
  } rows[] = {
      {SQLITE_CORRUPT, OpenDatabaseError::Kind::Corrupt, "Database is corrupt"},
      {SQLITE_NOTADB, OpenDatabaseError::Kind::Corrupt, "Database is corrupt"},
      {SQLITE_CORRUPT_INDEX, OpenDatabaseError::Kind::Corrupt, "Database is corrupt"},
      {SQLITE_CORRUPT_VTAB, OpenDatabaseError::Kind::Corrupt, "Database is corrupt"},
      {SQLITE_CANTOPEN, OpenDatabaseError::Kind::SqlError, "Error executing SQL: the message"},
      {SQLITE_IOERR, OpenDatabaseError::Kind::SqlError, "Error executing SQL: the message"},
      {SQLITE_IOERR_SHORT_READ, OpenDatabaseError::Kind::SqlError,
       "Error executing SQL: the message"},
  };
  for (const Row& row : rows) {
    const OpenDatabaseError error = OpenDatabaseError::FromSqlite(row.code, "the message");
    EXPECT_EQ(error.GetKind(), row.kind) << row.code;
    EXPECT_STREQ(error.Display().get(), row.display) << row.code;
    if (row.kind == OpenDatabaseError::Kind::SqlError) {
      EXPECT_EQ(error.SqliteCode(), row.code);
      EXPECT_STREQ(error.SqliteMessage().get(), "the message");
    } else {
      // The same message was passed in for these rows, so this proves that Corrupt drops it.
      EXPECT_EQ(error.SqliteCode(), 0);
      EXPECT_TRUE(error.SqliteMessage().IsEmpty());
    }
  }
}

TEST(OpenDatabaseError, ARealDamagedFileMapsToCorrupt) {
  // What SQLite itself answers for a file that is not a database.
  char path[] = "/tmp/open-database-error-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char junk[] = "this is certainly not an SQLite database file, not at all........";
  ASSERT_EQ(write(fd, junk, sizeof(junk)), ssize_t(sizeof(junk)));
  close(fd);
  sqlite3* db = nullptr;
  // Opening succeeds even on junk because SQLite reads the file lazily; the SELECT below is what
  // meets the bad header. The error code and message must be read before the handle is closed.
  ASSERT_EQ(sqlite3_open(path, &db), SQLITE_OK);
  const int rv = sqlite3_exec(db, "SELECT * FROM sqlite_master", nullptr, nullptr, nullptr);
  EXPECT_EQ(
      OpenDatabaseError::FromSqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db)).GetKind(),
      OpenDatabaseError::Kind::Corrupt)
      << rv;
  sqlite3_close(db);
  unlink(path);
}

}  // namespace
}  // namespace halvane::sql_support

/*
 * Checks the collator through its direct compare functions and through the collations it registers
 * with SQLite. The compare functions take no collator argument, so app_collator_init sets state
 * shared by the whole process, and each test sets its own locale first instead of relying on what
 * another test left. The SQLite test sorts one small table under several collations and compares
 * the joined titles.
 */
#include "intl/components/AppCollator.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace {

// Lengths are passed along with the pointers, so an empty string is a valid operand.
int Compare8(const std::string& a, const std::string& b) {
  return app_collator_compare_utf8(a.data(), a.size(), b.data(), b.size());
}
int Compare16(const std::u16string& a, const std::u16string& b) {
  return app_collator_compare_utf16(a.data(), a.size(), b.data(), b.size());
}

TEST(AppCollatorTest, SlotZeroIgnoresCaseAndAccentsAndOrdersNumbers) {
  bqCString locale("en-US");
  app_collator_init(&locale);
  struct Row {
    const char* mLeft;
    const char* mRight;
    int mOrder;
  } rows[] = {
      {"Chapter 9", "Chapter 10", -1}, {"resume", "r\xC3\xA9sum\xC3\xA9", 0},
      {"RESUME", "resume", 0},         {"", "", 0},
      {"apple", "Banana", -1},         {"b", "a", 1},
  };
  // The expected values are exactly -1, 0 and 1, not just a sign. "Chapter 9" sorts before
  // "Chapter 10" because digit runs compare as numbers, 9 against 10.
  for (const Row& row : rows) {
    EXPECT_EQ(Compare8(row.mLeft, row.mRight), row.mOrder) << row.mLeft << " / " << row.mRight;
  }
  // The same kinds of pairs go through the UTF-16 entry point, which must agree with the UTF-8
  // one.
  EXPECT_EQ(Compare16(u"Chapter 9", u"Chapter 10"), -1);
  EXPECT_EQ(Compare16(u"resume", u"r\u00E9sum\u00E9"), 0);
  EXPECT_EQ(Compare16(u"", u""), 0);
}

TEST(AppCollatorTest, LocaleOrderAndRootForABadLocale) {
  // Swedish sorts "ö" after "z"; the root collation sorts it with "o".
  bqCString swedish("sv-SE");
  app_collator_init(&swedish);
  EXPECT_EQ(Compare8("\xC3\xB6", "z"), 1);
  // Swedish is still in force at this point, so the change from 1 to -1 shows that a bad locale
  // replaces it with the root order instead of leaving it in place.
  bqCString bad("not a locale!");
  app_collator_init(&bad);
  EXPECT_EQ(Compare8("\xC3\xB6", "z"), -1);
  app_collator_init(nullptr);
  EXPECT_EQ(Compare8("\xC3\xB6", "z"), -1);
}

// The titles sorted by one collation in an in-memory database, joined by "|".
std::string SortedTitles(sqlite3* aDb, const char* aCollation) {
  // The rowid breaks ties, so titles the collation treats as equal come out in insertion order and
  // the result is predictable. The collation name is joined into the text because SQL cannot bind
  // an identifier as a parameter.
  std::string sql = std::string("SELECT title FROM t ORDER BY title COLLATE ") + aCollation +
                    ", rowid";
  sqlite3_stmt* stmt = nullptr;
  // If preparing fails, the statement stays null, stepping it returns no row, and the empty result
  // also fails the caller's comparison.
  EXPECT_EQ(sqlite3_prepare_v2(aDb, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
  std::string out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    if (!out.empty()) out += "|";
    out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return out;
}

TEST(AppCollatorTest, SqliteCollationsSortTitles) {
  bqCString locale("en-US");
  app_collator_init(&locale);
  sqlite3* db = nullptr;
  // ASSERT ends the test at once, since the later steps need an open database with the collations
  // and the table in place.
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(halvane::intl::RegisterLocaleCollations(db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE t(title TEXT);"
                         "INSERT INTO t VALUES ('r\xC3\xA9sum\xC3\xA9'), ('Resume'), ('resume'),"
                         " ('Item 10'), ('Item 9'), ('apple');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  struct Row {
    const char* mCollation;
    const char* mOrder;
  } rows[] = {
      // Primary: case and accents ignored, so the three "resume"s stay in insertion order; the
      // locale's own (non-numeric) ordering puts "10" before "9".
      {"locale", "apple|Item 10|Item 9|r\xC3\xA9sum\xC3\xA9|Resume|resume"},
      // Case level: lower case first, accents still ignored.
      {"locale_case_sensitive", "apple|Item 10|Item 9|r\xC3\xA9sum\xC3\xA9|resume|Resume"},
      // Secondary: accents count, case does not.
      {"locale_accent_sensitive", "apple|Item 10|Item 9|Resume|resume|r\xC3\xA9sum\xC3\xA9"},
      // Tertiary: both.
      {"locale_case_accent_sensitive", "apple|Item 10|Item 9|resume|Resume|r\xC3\xA9sum\xC3\xA9"},
  };
  // For the accent-sensitive row, "Resume" and "resume" tie and keep rowids 2 and 3, while the
  // accented title, rowid 1, moves behind them. For the case-sensitive row the accented title ties
  // with "resume", so rowids 1 and 3 come first and "Resume" follows.
  for (const Row& row : rows) EXPECT_EQ(SortedTitles(db, row.mCollation), row.mOrder) << row.mCollation;
  sqlite3_close(db);
}

}  // namespace

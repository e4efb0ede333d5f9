// Comparisons from several threads after one initialisation, as the storage threads' SQLite
// callbacks make them (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "intl/components/AppCollator.h"

namespace {

TEST(AppCollatorThreadsTest, ComparesFromManyThreads) {
  bqCString locale("de-DE");
  app_collator_init(&locale);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::string a = "Titel " + std::to_string(i);
        std::string b = "titel " + std::to_string(i + 1);
        if (app_collator_compare_utf8(a.data(), a.size(), b.data(), b.size()) != -1) ++wrong;
        std::u16string c = u"\u00C4rger", d = u"arger";
        if (app_collator_compare_utf16(c.data(), c.size(), d.data(), d.size()) != 0) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Connections registered before the application's collators exist sort on their own threads
// (the root collation made on first use) while the main thread initialises and replaces the
// collators: every comparison sees whole collators, and "a" < "b" holds in each locale.
TEST(AppCollatorThreadsTest, SqliteCollationsWhileTheCollatorsAreReplaced) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      sqlite3* db = nullptr;
      if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
          halvane::intl::RegisterLocaleCollations(db) != SQLITE_OK ||
          sqlite3_exec(db, "CREATE TABLE t (a); INSERT INTO t VALUES ('b'), ('a')", nullptr,
                       nullptr, nullptr) != SQLITE_OK) {
        ++wrong;
        sqlite3_close(db);
        return;
      }
      for (int i = 0; i < 300; ++i) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT a FROM t ORDER BY a COLLATE locale", -1, &statement,
                           nullptr);
        if (!statement || sqlite3_step(statement) != SQLITE_ROW ||
            std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) != "a") {
          ++wrong;
        }
        sqlite3_finalize(statement);
      }
      sqlite3_close(db);
    });
  }
  for (const char* tag : {"sv", "de", "fr", "ja"}) {
    bqCString locale(tag);
    app_collator_init(&locale);
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

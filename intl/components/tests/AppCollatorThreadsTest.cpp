// Comparisons from several threads after one initialisation, as the storage threads' SQLite
// callbacks make them (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace

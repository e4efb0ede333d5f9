// Worker threads read language groups while the main thread inserts new ones: the cache's
// reader-writer lock keeps both sides consistent (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "intl/locale/LanguageAtomService.h"
#include "intl/locale/tests/LocaleTestSupport.h"
#include "kelcom/atoms/bqQzAtoms.h"

namespace halvane::intl::testing {
namespace {

using LanguageGroupThreadsTest = LocaleTest;

TEST_F(LanguageGroupThreadsTest, ReadersRunWhileTheMainThreadInserts) {
  LanguageAtomService* service = LanguageAtomService::GetService();
  // The locale language is computed on the main thread, before the readers start.
  ASSERT_NE(service->GetLocaleLanguage(), nullptr);
  const char* readerLanguages[] = {"ja", "de-DE", "zh-Hant", "ru", "ar"};
  InternedAtom* expected[] = {bqQzAtoms::ja, bqQzAtoms::x_western, bqQzAtoms::zh_TW,
                              bqQzAtoms::x_cyrillic, bqQzAtoms::ar};
  std::vector<RefPtr<InternedAtom>> atoms;
  for (const char* language : readerLanguages) atoms.push_back(AtomizeUTF8(language));

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      size_t i = size_t(t);
      while (!stop.load(std::memory_order_relaxed)) {
        size_t k = i++ % atoms.size();
        if (service->GetLanguageGroup(atoms[k]) != expected[k]) ++wrong;
        if (service->GetLocaleLanguage() == nullptr) ++wrong;
      }
    });
  }
  for (int n = 0; n < 400; ++n) {
    std::string language = "en-x" + std::to_string(n);
    if (n % 2) language = "de-" + std::to_string(100 + n);
    RefPtr<InternedAtom> atom = AtomizeUTF8(language.c_str());
    InternedAtom* group = service->GetLanguageGroup(atom);
    if (group != bqQzAtoms::x_western && group != bqQzAtoms::x_unicode) ++wrong;
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(service->CachedCountForTesting(), 5u);
}

}  // namespace
}  // namespace halvane::intl::testing

// The small component-model services against their obvious peers: property-bag set and get of
// 1,000 named values against an unordered_map of variants, version ordering against glibc's
// strverscmp, and shell-expression matching against fnmatch(3) on patterns both understand.
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <string.h>

#include <random>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/components/VersionComparator.h"
#include "kelcom/containers/WildCard.h"
#include "kelcom/ds/bqHashPropertyBag.h"

namespace {

constexpr int kValues = 1000;

// The last three characters are the digits of i in a mixed base, which keeps the names distinct:
// 300 gives 300 % 26 = 14 (o), 300 / 26 % 10 = 1 and 300 / 260 = 1, so property.o11. The last one
// stays a digit up to 2,600 values.
std::vector<bqString> BagNames() {
  std::vector<bqString> names;
  for (int i = 0; i < kValues; ++i) {
    const std::u16string name = u"property." + std::u16string(1, char16_t(u'a' + i % 26)) +
                                std::u16string(1, char16_t(u'0' + i / 26 % 10)) +
                                std::u16string(1, char16_t(u'0' + i / 260));
    names.emplace_back(name.c_str());
  }
  return names;
}

void BM_PropertyBagSetGet(benchmark::State& aState) {
  const std::vector<bqString> names = BagNames();
  for (auto _ : aState) {
    // A new bag for each pass, so its creation, filling and release are timed, as the map's are in
    // the peer.
    RefPtr<bqIWritablePropertyBag> bag = NewHashPropertyBag();
    RefPtr<bqIWritablePropertyBag2> bag2;
    BENCH_CHECK(bag->QueryInterface(bqIWritablePropertyBag2::kIID,
                                    reinterpret_cast<void**>(getter_AddRefs(bag2))));
    for (int i = 0; i < kValues; ++i) {
      BENCH_CHECK(bag2->SetPropertyAsInt32(names[i], i));
    }
    int64_t sum = 0;
    for (int i = 0; i < kValues; ++i) {
      int32_t value = 0;
      BENCH_CHECK(bag2->GetPropertyAsInt32(names[i], &value));
      sum += value;
    }
    benchmark::DoNotOptimize(sum);
  }
  // Each value is set once and read once, hence the factor of 2.
  aState.SetItemsProcessed(aState.iterations() * kValues * 2);
}
BENCHMARK(BM_PropertyBagSetGet);

void BM_UnorderedMapSetGet(benchmark::State& aState) {
  std::vector<std::u16string> names;
  for (const bqString& name : BagNames()) {
    names.emplace_back(name.get(), name.Length());
  }
  using Value = std::variant<int32_t, int64_t, double, bool, std::u16string>;
  for (auto _ : aState) {
    std::unordered_map<std::u16string, Value> map;
    for (int i = 0; i < kValues; ++i) {
      map[names[i]] = int32_t(i);
    }
    int64_t sum = 0;
    for (int i = 0; i < kValues; ++i) {
      // std::get throws if the variant holds another type, and find needs no end check because
      // each name was stored just above.
      sum += std::get<int32_t>(map.find(names[i])->second);
    }
    benchmark::DoNotOptimize(sum);
  }
  aState.SetItemsProcessed(aState.iterations() * kValues * 2);
}
BENCHMARK(BM_UnorderedMapSetGet);

// 10,000 pairs of dotted numeric versions, which both orderings read the same way.
std::vector<std::pair<std::string, std::string>> VersionPairs() {
  // The fixed seed gives both version benchmarks the same pairs within one build.
  std::mt19937 random(42);
  auto version = [&] {
    std::string text = std::to_string(random() % 200);
    // One to three parts follow the first number, so a version has two to four numbers, such as
    // 150.7.19. std::to_string writes no padding zeros, which strverscmp would order as fractions.
    const int parts = 1 + int(random() % 3);
    for (int i = 0; i < parts; ++i) {
      text += "." + std::to_string(random() % 20);
    }
    return text;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 10000; ++i) {
    pairs.emplace_back(version(), version());
  }
  return pairs;
}

void BM_CompareVersionStrings(benchmark::State& aState) {
  const auto pairs = VersionPairs();
  for (auto _ : aState) {
    int64_t total = 0;
    for (const auto& pair : pairs) {
      total += halvane::CompareVersionStrings(pair.first.c_str(), pair.second.c_str());
    }
    benchmark::DoNotOptimize(total);
  }
  aState.SetItemsProcessed(aState.iterations() * int64_t(pairs.size()));
}
BENCHMARK(BM_CompareVersionStrings);

void BM_Strverscmp(benchmark::State& aState) {
  const auto pairs = VersionPairs();
  for (auto _ : aState) {
    int64_t total = 0;
    for (const auto& pair : pairs) {
      // strverscmp promises only the sign of its result, so this total need not equal the one in
      // BM_CompareVersionStrings. Summing keeps the calls from being optimised away.
      total += strverscmp(pair.first.c_str(), pair.second.c_str());
    }
    benchmark::DoNotOptimize(total);
  }
  aState.SetItemsProcessed(aState.iterations() * int64_t(pairs.size()));
}
BENCHMARK(BM_Strverscmp);

// Patterns of *, ? and simple classes, which mean the same to both matchers.
const char* const kPatterns[] = {"*.txt", "chrome/*/content/*.js", "res/[a-m]*.png", "a?c*",
                                 "*/locale/*"};
std::vector<std::string> Names() {
  std::vector<std::string> names;
  const char* stems[] = {"chrome/browser/content/browser.js", "res/icon.png", "readme.txt",
                         "abc.json", "chrome/en-US/locale/browser.dtd", "res/zoom.png"};
  // Cycles through the six stems: 200 = 6 * 33 + 2, so the first two occur 34 times and the others
  // 33.
  for (int i = 0; i < 200; ++i) {
    names.push_back(std::string(stems[i % 6]));
  }
  return names;
}

void BM_WildCardMatch(benchmark::State& aState) {
  const std::vector<std::string> names = Names();
  for (auto _ : aState) {
    int matches = 0;
    for (const char* pattern : kPatterns) {
      for (const std::string& name : names) {
        // The name comes first and the pattern second here, the reverse of fnmatch.
        matches += BQ_WildCardMatch(name.c_str(), pattern, false) == BQ_WILDCARD_MATCH;
      }
    }
    benchmark::DoNotOptimize(matches);
  }
  // The 5 is the number of entries in kPatterns and must change with it, here and in BM_Fnmatch.
  aState.SetItemsProcessed(aState.iterations() * int64_t(names.size()) * 5);
}
BENCHMARK(BM_WildCardMatch);

void BM_Fnmatch(benchmark::State& aState) {
  const std::vector<std::string> names = Names();
  for (auto _ : aState) {
    int matches = 0;
    for (const char* pattern : kPatterns) {
      for (const std::string& name : names) {
        matches += fnmatch(pattern, name.c_str(), 0) == 0;
      }
    }
    benchmark::DoNotOptimize(matches);
  }
  aState.SetItemsProcessed(aState.iterations() * int64_t(names.size()) * 5);
}
BENCHMARK(BM_Fnmatch);

}  // namespace

// Parsing one section of 100,000 keys against inserting the same key/value pairs into a
// std::unordered_map (the parser also keeps the keys in file order and checks each line).
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelcom/containers/bqINIParser.h"

namespace {

constexpr int kKeys = 100000;

// Built once and kept for the program's life, so the string made from its c_str() stays valid for
// the whole run. The text is [Section], then key0=value up to key99999=value, with no key
// repeated.
const std::string& SectionText() {
  static const std::string sText = [] {
    std::string text = "[Section]\n";
    for (int i = 0; i < kKeys; ++i) text += "key" + std::to_string(i) + "=value\n";
    return text;
  }();
  return sText;
}

void BM_INIParser_OneSectionOfManyKeys(benchmark::State& aState) {
  const bqDependentCString text(SectionText().c_str());
  for (auto _ : aState) {
    // A new parser for each pass, so keys never meet entries from an earlier one; its destruction
    // is timed too, as the map's is.
    bqINIParser_internal parser;
    bool hadErrors = false;
    benchmark::DoNotOptimize(parser.ParseText(text, &hadErrors));
  }
  aState.SetItemsProcessed(aState.iterations() * kKeys);
}
BENCHMARK(BM_INIParser_OneSectionOfManyKeys)->Unit(benchmark::kMillisecond);

void BM_StdUnorderedMap_SameKeys(benchmark::State& aState) {
  // Joined before the timing, so the loop hashes and copies ready strings, while the parser also
  // has to find them in its text.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < kKeys; ++i) pairs.emplace_back("key" + std::to_string(i), "value");
  for (auto _ : aState) {
    std::unordered_map<std::string, std::string> map;
    for (const auto& [key, value] : pairs) map.insert_or_assign(key, value);
    benchmark::DoNotOptimize(map.size());
  }
  aState.SetItemsProcessed(aState.iterations() * kKeys);
}
BENCHMARK(BM_StdUnorderedMap_SameKeys)->Unit(benchmark::kMillisecond);

}  // namespace

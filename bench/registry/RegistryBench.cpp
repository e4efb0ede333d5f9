// Parsing a hive whose one key holds 100,000 values (duplicate names are checked case-blind)
// against inserting the same names, case-folded, into a std::unordered_set: the parser's extra
// work is the hex data and the tree it builds.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>

#include "platform/win/posix/RegistryStore.h"

namespace {

constexpr int kValues = 100000;

const std::string& HiveText() {
  static const std::string sText = [] {
    std::string text = "VornixRegistry 1\nK 0 :\nK 1 :Software\n";
    for (int i = 0; i < kValues; ++i) text += "V :Value" + std::to_string(i) + " 4 :01000000\n";
    return text;
  }();
  return sText;
}

void BM_ParseHiveOfManyValues(benchmark::State& aState) {
  const std::string& text = HiveText();
  for (auto _ : aState) {
    winpal::detail::RegistryNode root;
    bool ok = winpal::RegistryStore::Parse(text, &root);
    benchmark::DoNotOptimize(ok);
    if (!ok) aState.SkipWithError("the hive did not parse");
  }
  aState.SetItemsProcessed(aState.iterations() * kValues);
}
BENCHMARK(BM_ParseHiveOfManyValues)->Unit(benchmark::kMillisecond);

void BM_PeerHashSetOfTheNames(benchmark::State& aState) {
  std::vector<std::u16string> names;
  for (int i = 0; i < kValues; ++i) {
    std::string name = "VALUE" + std::to_string(i);
    names.emplace_back(name.begin(), name.end());
  }
  for (auto _ : aState) {
    std::unordered_set<std::u16string> seen;
    for (const std::u16string& name : names) {
      std::u16string folded = name;
      for (char16_t& unit : folded) unit = unit >= u'a' && unit <= u'z' ? unit - 0x20 : unit;
      benchmark::DoNotOptimize(seen.insert(std::move(folded)).second);
    }
  }
  aState.SetItemsProcessed(aState.iterations() * kValues);
}
BENCHMARK(BM_PeerHashSetOfTheNames)->Unit(benchmark::kMillisecond);

}  // namespace

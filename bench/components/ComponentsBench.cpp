// Contract-ID lookups: the static registry's perfect hash against std::unordered_map over the
// same keys, and a service request through the component manager against a plain map hit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/components/StaticComponents.h"
#include "kelcom/components/bqCategoryManager.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace {

using halvane::components::StaticComponents;

std::vector<std::string> StaticContractIDs() {
  std::vector<std::string> result;
  for (const auto& entry : StaticComponents::Contracts()) {
    result.emplace_back(StaticComponents::ContractIDOf(entry));
  }
  return result;
}

void BM_StaticContractLookup(benchmark::State& aState) {
  // Comes before the expected modules are worked out, so that Active() and the lookups below
  // answer for the same process choice.
  StaticComponents::FillProcessSelectorTable(0);
  const std::vector<std::string> keys = StaticContractIDs();
  std::vector<bqCString> views;
  for (const std::string& key : keys) {
    views.emplace_back(key.c_str(), key.size());
  }
  // What each lookup must find (a module outside this process is found as none).
  std::vector<const halvane::components::StaticModule*> expected;
  // Walks the registry in the same order as StaticContractIDs, so views[k] and expected[k] belong
  // to the same entry.
  for (const auto& entry : StaticComponents::Contracts()) {
    expected.push_back(StaticComponents::Modules()[entry.mModuleID].Active()
                           ? &StaticComponents::Modules()[entry.mModuleID]
                           : nullptr);
  }
  size_t i = 0;
  for (auto _ : aState) {
    // Cycles through all the IDs; the registry must not be empty, or the remainder would divide by
    // zero.
    const size_t k = i++ % views.size();
    const auto* module = StaticComponents::LookupContractID(views[k]);
    if (module != expected[k]) abort();
    benchmark::DoNotOptimize(module);
  }
}
BENCHMARK(BM_StaticContractLookup);

// Finds the same IDs in the same order as the registry run. The keys stay std::string, so no
// conversion is timed.
void BM_UnorderedMapContractLookup(benchmark::State& aState) {
  const std::vector<std::string> keys = StaticContractIDs();
  std::unordered_map<std::string, int> map;
  for (size_t i = 0; i < keys.size(); ++i) {
    map.emplace(keys[i], int(i));
  }
  size_t i = 0;
  for (auto _ : aState) {
    auto it = map.find(keys[i++ % keys.size()]);
    if (it == map.end()) abort();
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_UnorderedMapContractLookup);

void BM_GetServiceByContractID(benchmark::State& aState) {
  // The thread mark and the log set-up come before the component manager starts, and none of the
  // three is timed.
  halvane::MarkCurrentThreadAsMain();
  halvane::LogModuleManager::Init(0, nullptr);
  BENCH_CHECK(bqComponentManager::InitGlobal());
  // The reference is released at the end of each pass, so that cost is timed with the request.
  for (auto _ : aState) {
    RefPtr<bqICategoryManager> categories;
    BENCH_CHECK(CallGetService(BQ_CATEGORYMANAGER_CONTRACTID, getter_AddRefs(categories)));
    benchmark::DoNotOptimize(categories.get());
  }
  bqComponentManager::ShutdownGlobal();
  // The library may call this function several times while it settles the iteration count, so the
  // shutting-down flag is cleared for the next InitGlobal.
  halvane::components::SetKelcomShuttingDown(false);
  bqCategoryManager::Destroy();
}
BENCHMARK(BM_GetServiceByContractID);

}  // namespace

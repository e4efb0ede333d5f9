// The static preferences:
//  - reading an always mirror in a loop against reading a plain global int32_t;
//  - creating the store with its 2,712 built-in defaults (StaticPrefMirrors::InitDefaults into a
//    fresh store) against inserting the same name/value pairs into a
//    std::unordered_map<std::string, ...>.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <variant>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"

namespace {

int32_t gPlainGlobal = 16;

void BM_StaticPrefMirror_Read(benchmark::State& aState) {
  for (auto _ : aState) {
    int64_t sum = 0;
    for (int i = 0; i < 1000; ++i) {
      sum += StaticPrefMirrors::layout_css_vestry_work_unit_size();
      // A compiler barrier: memory must be assumed changed after each read, which stops the
      // mirror's loads from being merged into one.
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(sum);
  }
  // Counts single reads, 1000 per pass, so the reported rate is per read and matches the
  // plain-global peer.
  aState.SetItemsProcessed(aState.iterations() * 1000);
}

void BM_PlainGlobalInt32_Read(benchmark::State& aState) {
  for (auto _ : aState) {
    int64_t sum = 0;
    for (int i = 0; i < 1000; ++i) {
      sum += gPlainGlobal;
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(sum);
  }
  aState.SetItemsProcessed(aState.iterations() * 1000);
}

void BM_StaticPrefs_InitDefaults(benchmark::State& aState) {
  // The library may call this function several times while it settles on an iteration count; the
  // static initialiser keeps the process-wide setup to one run.
  static bool sReady = [] {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
    return true;
  }();
  (void)sReady;
  for (auto _ : aState) {
    // Every pass starts from a fresh store. The reset is inside the timed region, so dropping the
    // previous pass's table is measured along with the fill.
    Preferences::ResetForTesting();
    if (!Preferences::InitStaticMembers()) {
      aState.SkipWithError("no store");
      return;
    }
    StaticPrefMirrors::InitDefaults();
    benchmark::DoNotOptimize(Preferences::Table());
  }
  // Drops the last pass's table, so the filled store does not stay behind for benchmarks that run
  // later.
  Preferences::ResetForTesting();
  aState.SetItemsProcessed(aState.iterations() * kStaticPrefCount);
}

using Value = std::variant<bool, int32_t, std::string>;

void BM_StdUnorderedMap_InsertDefaults(benchmark::State& aState) {
  using namespace StaticPrefMirrors;
  for (auto _ : aState) {
    // Constructed and destroyed inside the loop, like the store in the peer, so teardown counts on
    // both sides.
    std::unordered_map<std::string, Value> map;
    for (uint32_t i = 0; i < kStaticPrefCount; ++i) {
      const StaticPrefRow& row = kStaticPrefRows[i];
      switch (row.mType) {
        case StaticPrefType::Bool:
          map.emplace(row.mName, row.mDefault.mBool);
          break;
        case StaticPrefType::Int:
          map.emplace(row.mName, row.mDefault.mInt);
          break;
        case StaticPrefType::Float:
          // Value has no float alternative, so floats go in as text; std::to_string writes six
          // decimals, making 1.5 "1.500000".
          map.emplace(row.mName, std::to_string(row.mDefault.mFloat));
          break;
        case StaticPrefType::String:
          // The explicit std::string picks the text alternative of the variant and copies the
          // characters.
          map.emplace(row.mName, std::string(row.mDefault.mString));
          break;
      }
    }
    benchmark::DoNotOptimize(map);
  }
  aState.SetItemsProcessed(aState.iterations() * kStaticPrefCount);
}

}  // namespace

BENCHMARK(BM_StaticPrefMirror_Read);
BENCHMARK(BM_PlainGlobalInt32_Read);
BENCHMARK(BM_StaticPrefs_InitDefaults);
BENCHMARK(BM_StdUnorderedMap_InsertDefaults);

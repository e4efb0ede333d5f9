// The local-time offset of 10^6 instants an hour apart in one zone: the default time-zone state
// (its lock and range caches in front of the library) against asking ICU's zone every time.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unicode/timezone.h>

#include <memory>
#include <vector>

#include "js/src/vm/DateTimeInfo.h"

namespace {

constexpr size_t kCount = 1000000;

const std::vector<int64_t>& Instants() {
  static const std::vector<int64_t> instants = [] {
    setenv("TZ", "America/New_York", 1);
    tzset();
    js::ForceTimeZoneReset();
    std::vector<int64_t> v;
    v.reserve(kCount);
    // From 1950 on, an hour and a bit apart, across many daylight-saving changes.
    for (size_t i = 0; i < kCount; ++i) v.push_back(-631152000000 + int64_t(i) * 3600007);
    return v;
  }();
  return instants;
}

void BM_LocalOffset_Ours(benchmark::State& aState) {
  const auto& instants = Instants();
  for (auto _ : aState) {
    for (int64_t t : instants) {
      benchmark::DoNotOptimize(js::LocalOffsetMilliseconds(t, js::DateTimeInfo::TimeKind::Utc));
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations() * instants.size()));
}
BENCHMARK(BM_LocalOffset_Ours)->Unit(benchmark::kMillisecond);

void BM_LocalOffset_IcuGetOffset(benchmark::State& aState) {
  const auto& instants = Instants();
  std::unique_ptr<icu::TimeZone> zone(
      icu::TimeZone::createTimeZone(icu::UnicodeString("America/New_York")));
  for (auto _ : aState) {
    for (int64_t t : instants) {
      int32_t raw = 0, dst = 0;
      UErrorCode status = U_ZERO_ERROR;
      zone->getOffset(UDate(t), false, raw, dst, status);
      benchmark::DoNotOptimize(raw + dst);
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations() * instants.size()));
}
BENCHMARK(BM_LocalOffset_IcuGetOffset)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

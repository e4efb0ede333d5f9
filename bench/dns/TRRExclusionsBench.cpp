// IsExcluded and IsTemporarilyBlocked of the TRR service for 10,000 names (1,000 excluded
// hosts-file names, 1,000 blocked names, the rest unknown, every name three labels deep)
// against std::unordered_set lookups of every parent domain of each name in two sets.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "vazazar/dns/TRRService.h"

namespace {

constexpr int kNames = 10000;
constexpr int kListed = 1000;

std::string Name(int aIndex) {
  return "www.n" + std::to_string(aIndex) + ".zone" + std::to_string(aIndex % 7) + ".test";
}
std::string Excluded(int aIndex) {
  return "n" + std::to_string(aIndex) + ".zone" + std::to_string(aIndex % 7) + ".test";
}

struct Setup {
  RefPtr<halvane::net::TRRService> service;
  std::vector<std::string> names;
  std::unordered_set<std::string> excluded, blocked;
  Setup() {
    if (!BQ_IsMainThread()) halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
    if (!Preferences::InitStaticMembers()) abort();
    StaticPrefMirrors::InitDefaults();
    service = new halvane::net::TRRService();
    std::vector<std::string> hosts;
    for (int i = 0; i < kListed; ++i) hosts.push_back(Excluded(i));
    service->AddHostsFileNames(hosts);
    // Takes indexes 1000 to 1999, apart from the hosts-file names, so that no name counts for both
    // lists.
    for (int i = kListed; i < 2 * kListed; ++i) {
      service->AddToBlocklist(Excluded(i), "", false, false);
      blocked.insert(Excluded(i));
    }
    excluded.insert(hosts.begin(), hosts.end());
    for (int i = 0; i < kNames; ++i) names.push_back(Name(i));
  }
};

Setup& Get() {
  // Never deleted, so no destructor of the service runs at exit.
  static Setup* sSetup = new Setup();
  return *sSetup;
}

void BM_TRRExclusions(benchmark::State& aState) {
  Setup& setup = Get();
  for (auto _ : aState) {
    int hits = 0;
    for (const std::string& name : setup.names) {
      if (setup.service->IsExcluded(name, 0) ||
          setup.service->IsTemporarilyBlocked(name, "", false, false)) {
        ++hits;
      }
    }
    // 2,000 hits are expected: names 0 to 1999.
    if (hits != 2 * kListed) abort();
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_TRRExclusions)->Unit(benchmark::kMicrosecond);

void BM_ParentDomainSets(benchmark::State& aState) {
  Setup& setup = Get();
  for (auto _ : aState) {
    int hits = 0;
    for (const std::string& name : setup.names) {
      bool hit = false;
      for (size_t start = 0; !hit && start < name.size();) {
        const std::string candidate = name.substr(start);
        hit = setup.excluded.count(candidate) || setup.blocked.count(candidate);
        const size_t dot = name.find('.', start);
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      hits += hit;
    }
    if (hits != 2 * kListed) abort();
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_ParentDomainSets)->Unit(benchmark::kMicrosecond);

}  // namespace

// bqTArray against std::vector, and bqBaseHashtable against std::unordered_map (and
// absl::flat_hash_map when available): insert, lookup hit and miss, removal.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <unordered_map>
#include <vector>

#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqTArray.h"

#ifdef VORNIX_BENCH_ABSL
#include <absl/container/flat_hash_map.h>
#endif

namespace {

// Keys spread like pointers or ids; misses use keys of the same shape that were never added.
uint32_t KeyAt(uint32_t aIndex) { return aIndex * 2654435761u | 1u; }
uint32_t MissAt(uint32_t aIndex) { return KeyAt(aIndex) + 1; }

// ---- arrays ----

void BM_bqTArray_Append(benchmark::State& aState) {
  const int64_t count = aState.range(0);
  for (auto _ : aState) {
    bqTArray<uint64_t> array;
    for (int64_t i = 0; i < count; ++i) {
      array.AppendElement(uint64_t(i));
    }
    benchmark::DoNotOptimize(array.Elements());
  }
  aState.SetItemsProcessed(aState.iterations() * count);
}
void BM_StdVector_Append(benchmark::State& aState) {
  const int64_t count = aState.range(0);
  for (auto _ : aState) {
    std::vector<uint64_t> vector;
    for (int64_t i = 0; i < count; ++i) {
      vector.push_back(uint64_t(i));
    }
    benchmark::DoNotOptimize(vector.data());
  }
  aState.SetItemsProcessed(aState.iterations() * count);
}
BENCHMARK(BM_bqTArray_Append)->Arg(16)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_StdVector_Append)->Arg(16)->Arg(1024)->Arg(1 << 20);

void BM_AutoTArray_Append16(benchmark::State& aState) {
  for (auto _ : aState) {
    AutoTArray<uint64_t, 16> array;
    for (uint64_t i = 0; i < 16; ++i) {
      array.AppendElement(i);
    }
    benchmark::DoNotOptimize(array.Elements());
  }
  aState.SetItemsProcessed(aState.iterations() * 16);
}
BENCHMARK(BM_AutoTArray_Append16);

void BM_bqTArray_InsertRemoveFront(benchmark::State& aState) {
  bqTArray<uint64_t> array;
  for (int64_t i = 0; i < aState.range(0); ++i) {
    array.AppendElement(uint64_t(i));
  }
  for (auto _ : aState) {
    array.InsertElementAt(0, uint64_t(7));
    array.RemoveElementAt(0);
  }
}
void BM_StdVector_InsertRemoveFront(benchmark::State& aState) {
  std::vector<uint64_t> vector;
  for (int64_t i = 0; i < aState.range(0); ++i) {
    vector.push_back(uint64_t(i));
  }
  for (auto _ : aState) {
    vector.insert(vector.begin(), uint64_t(7));
    vector.erase(vector.begin());
  }
}
BENCHMARK(BM_bqTArray_InsertRemoveFront)->Arg(1024);
BENCHMARK(BM_StdVector_InsertRemoveFront)->Arg(1024);

// ---- hash tables ----

using bqMap = bqBaseHashtable<bqUint32HashKey, uint32_t>;

struct BqPeer {
  bqMap mMap;
  void Insert(uint32_t aKey, uint32_t aValue) { mMap.InsertOrUpdate(aKey, aValue); }
  bool Find(uint32_t aKey) const { return mMap.Lookup(aKey) != nullptr; }
  void Erase(uint32_t aKey) { mMap.Remove(aKey); }
};
struct StdPeer {
  std::unordered_map<uint32_t, uint32_t> mMap;
  void Insert(uint32_t aKey, uint32_t aValue) { mMap[aKey] = aValue; }
  bool Find(uint32_t aKey) const { return mMap.find(aKey) != mMap.end(); }
  void Erase(uint32_t aKey) { mMap.erase(aKey); }
};
#ifdef VORNIX_BENCH_ABSL
struct AbslPeer {
  absl::flat_hash_map<uint32_t, uint32_t> mMap;
  void Insert(uint32_t aKey, uint32_t aValue) { mMap[aKey] = aValue; }
  bool Find(uint32_t aKey) const { return mMap.find(aKey) != mMap.end(); }
  void Erase(uint32_t aKey) { mMap.erase(aKey); }
};
#endif

template <class Peer>
void Fill(Peer& aPeer, uint32_t aCount) {
  for (uint32_t i = 0; i < aCount; ++i) {
    aPeer.Insert(KeyAt(i), i);
  }
}

template <class Peer>
void BM_Map_Insert(benchmark::State& aState) {
  const uint32_t count = static_cast<uint32_t>(aState.range(0));
  for (auto _ : aState) {
    Peer peer;
    Fill(peer, count);
    benchmark::DoNotOptimize(&peer);
  }
  aState.SetItemsProcessed(aState.iterations() * count);
}

template <class Peer>
void BM_Map_LookupHit(benchmark::State& aState) {
  const uint32_t count = static_cast<uint32_t>(aState.range(0));
  Peer peer;
  Fill(peer, count);
  uint32_t i = 0;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(peer.Find(KeyAt(i)));
    i = i + 1 == count ? 0 : i + 1;
  }
  aState.SetItemsProcessed(aState.iterations());
}

template <class Peer>
void BM_Map_LookupMiss(benchmark::State& aState) {
  const uint32_t count = static_cast<uint32_t>(aState.range(0));
  Peer peer;
  Fill(peer, count);
  uint32_t i = 0;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(peer.Find(MissAt(i)));
    i = i + 1 == count ? 0 : i + 1;
  }
  aState.SetItemsProcessed(aState.iterations());
}

// Removes every key of a filled table (the refill is outside the timing).
template <class Peer>
void BM_Map_Remove(benchmark::State& aState) {
  const uint32_t count = static_cast<uint32_t>(aState.range(0));
  for (auto _ : aState) {
    aState.PauseTiming();
    Peer peer;
    Fill(peer, count);
    aState.ResumeTiming();
    for (uint32_t i = 0; i < count; ++i) {
      peer.Erase(KeyAt(i));
    }
    benchmark::DoNotOptimize(&peer);
  }
  aState.SetItemsProcessed(aState.iterations() * count);
}

#define MAP_BENCHMARKS(Peer)                                           \
  BENCHMARK_TEMPLATE(BM_Map_Insert, Peer)->Arg(1000)->Arg(100000);     \
  BENCHMARK_TEMPLATE(BM_Map_LookupHit, Peer)->Arg(1000)->Arg(100000);  \
  BENCHMARK_TEMPLATE(BM_Map_LookupMiss, Peer)->Arg(1000)->Arg(100000); \
  BENCHMARK_TEMPLATE(BM_Map_Remove, Peer)->Arg(1000)->Arg(100000);

MAP_BENCHMARKS(BqPeer)
MAP_BENCHMARKS(StdPeer)
#ifdef VORNIX_BENCH_ABSL
MAP_BENCHMARKS(AbslPeer)
#endif

}  // namespace

// Map set/get/delete, Set add/has and iteration over the ordered hash table, with keys shaped as
// the engine stores them (int32 and double values by their bits, strings as interned pointers),
// against abseil's flat map plus an insertion-order vector and against std::unordered_map.
#include <stdint.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "benchmark/benchmark.h"
#include "js/src/builtin/OrderedHashTable.h"

namespace {

// Marks a removed entry, so it must never occur as a live key. The keys made here cannot collide
// with it: tagged integers start with 0xFFF88, the doubles are positive and have a clear sign bit,
// and the rest are addresses.
constexpr uint64_t kRemovedBits = 0xFFFAA00000000006ull;

struct BitsOps {
  static uint32_t Hash(const uint64_t& aKey, const js::OrderedHashKeys& aKeys) {
    // A multiplication carries information only towards the high bits, so each round is followed
    // by a right shift that brings them down again. This matters for the double keys, whose low 32
    // bits are all zero here: 1.5 is 0x3FF8000000000000. Without the shifts the 32 bits returned
    // would be the same for all of them.
    uint64_t h = (aKey ^ aKeys.k0) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    h = (h + aKeys.k1) * 0xBF58476D1CE4E5B9ull;
    return uint32_t(h ^ (h >> 32));
  }
  // Plain bit equality is enough because equal keys always have equal bits here: no NaN or
  // negative zero is generated, and strings are compared by address.
  static bool Match(const uint64_t& aA, const uint64_t& aB) { return aA == aB; }
  static bool IsRemoved(const uint64_t& aKey) { return aKey == kRemovedBits; }
  static uint64_t RemovedKey() { return kRemovedBits; }
  template <class Entry>
  static void ClearValue(Entry& aEntry) {
    // Set entries have no value member; the requires test lets the same function compile for both
    // kinds of entry.
    if constexpr (requires { aEntry.value; }) aEntry.value = 0;
  }
};

using OurMap = js::OrderedHashTable<js::OrderedMapEntry<uint64_t, uint64_t>, BitsOps>;
using OurSet = js::OrderedHashTable<js::OrderedSetEntry<uint64_t>, BitsOps>;

// The numbers are passed as the second benchmark argument and so appear in the benchmark names.
enum KeyKind { kInt32 = 0, kDouble = 1, kString = 2 };

// Keys as the engine's values: int32 tagged, doubles by bits, strings by interned address.
std::vector<uint64_t> MakeKeys(int aKind, size_t aCount) {
  // Static because the string keys are the addresses of these elements. Growing the vector moves
  // the strings, so addresses are taken only after it has reached the requested size.
  static std::vector<std::string> sStrings;
  std::vector<uint64_t> keys;
  keys.reserve(aCount);
  if (aKind == kString && sStrings.size() < aCount) {
    sStrings.reserve(aCount);
    for (size_t i = sStrings.size(); i < aCount; ++i) sStrings.push_back("key" + std::to_string(i));
  }
  for (size_t i = 0; i < aCount; ++i) {
    if (aKind == kInt32) {
      // The tag fills the top 17 bits and the integer the low 32; index 3 gives 21 and the key
      // 0xFFF8800000000015.
      keys.push_back((uint64_t(0x1FFF1) << 47) | uint32_t(i * 7));
    } else if (aKind == kDouble) {
      // The added half keeps every value fractional, so none of these doubles equals an integer
      // key's number.
      double d = double(i) + 0.5;
      uint64_t bits;
      memcpy(&bits, &d, sizeof bits);
      keys.push_back(bits);
    } else {
      keys.push_back(uint64_t(uintptr_t(&sStrings[i])));
    }
  }
  return keys;
}

struct OurPeer {
  // Fixed hash keys give the same table layout on each run for the integer and double keys.
  OurMap map{js::OrderedHashKeys{0x1234, 0x5678}};
  void set(uint64_t k, uint64_t v) {
    (void)map.put(k, [&](auto& e, bool) { e.value = v; });
  }
  bool get(uint64_t k, uint64_t* v) {
    // On a miss the output value is left untouched and the null pointer converts to false.
    auto* e = map.lookup(k);
    if (e) *v = e->value;
    return e;
  }
  bool remove(uint64_t k) { return map.remove(k); }
  uint64_t iterate() {
    uint64_t sum = 0;
    for (OurMap::Range r(&map); !r.empty(); r.popFront()) sum += r.front().value;
    return sum;
  }
};

// abseil's flat map to an index in an insertion-order vector (removals leave holes).
struct AbslPeer {
  // Maps a key to its position in order; live runs parallel to order and must always have the same
  // length.
  absl::flat_hash_map<uint64_t, uint32_t> index;
  std::vector<std::pair<uint64_t, uint64_t>> order;
  std::vector<bool> live;
  void set(uint64_t k, uint64_t v) {
    // The size is read before anything is appended, so it is the position a new entry is about to
    // take. For a known key try_emplace keeps the old position and only the value changes: setting
    // 5, 9 and 5 again leaves two entries, with 5 still first.
    auto [it, added] = index.try_emplace(k, uint32_t(order.size()));
    if (added) {
      order.emplace_back(k, v);
      live.push_back(true);
    } else {
      order[it->second].second = v;
    }
  }
  bool get(uint64_t k, uint64_t* v) {
    auto it = index.find(k);
    if (it == index.end()) return false;
    *v = order[it->second].second;
    return true;
  }
  bool remove(uint64_t k) {
    auto it = index.find(k);
    if (it == index.end()) return false;
    // The slot stays behind as a hole and order is never compacted, so a key that is added again
    // gets a new slot at the end, as in a JavaScript Map.
    live[it->second] = false;
    index.erase(it);
    return true;
  }
  uint64_t iterate() {
    uint64_t sum = 0;
    // The walk also passes over holes, so its cost follows the number of slots ever appended, not
    // the number of live keys.
    for (size_t i = 0; i < order.size(); ++i) {
      if (live[i]) sum += order[i].second;
    }
    return sum;
  }
};

// This peer keeps no insertion order; iteration adds up the same values but visits them in an
// unspecified order.
struct StdPeer {
  std::unordered_map<uint64_t, uint64_t> map;
  void set(uint64_t k, uint64_t v) { map[k] = v; }
  bool get(uint64_t k, uint64_t* v) {
    auto it = map.find(k);
    if (it == map.end()) return false;
    *v = it->second;
    return true;
  }
  bool remove(uint64_t k) { return map.erase(k) != 0; }
  uint64_t iterate() {
    uint64_t sum = 0;
    for (auto& [k, v] : map) sum += v;
    return sum;
  }
};

template <class Peer>
void BM_MapSet(benchmark::State& aState) {
  auto keys = MakeKeys(int(aState.range(1)), size_t(aState.range(0)));
  for (auto _ : aState) {
    // A new, empty table for each iteration, so growth and rehashing are timed, and so is the
    // table's destruction.
    Peer peer;
    for (size_t i = 0; i < keys.size(); ++i) peer.set(keys[i], i);
    benchmark::DoNotOptimize(peer);
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * aState.range(0));
}

template <class Peer>
void BM_MapGet(benchmark::State& aState) {
  auto keys = MakeKeys(int(aState.range(1)), size_t(aState.range(0)));
  Peer peer;
  for (size_t i = 0; i < keys.size(); ++i) peer.set(keys[i], i);
  for (auto _ : aState) {
    uint64_t sum = 0, v = 0;
    // Every key was inserted above, so only successful lookups are measured.
    for (uint64_t k : keys) sum += peer.get(k, &v) ? v : 0;
    benchmark::DoNotOptimize(sum);
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * aState.range(0));
}

template <class Peer>
void BM_MapDelete(benchmark::State& aState) {
  auto keys = MakeKeys(int(aState.range(1)), size_t(aState.range(0)));
  for (auto _ : aState) {
    // Deletion empties the table, so it has to be refilled for each iteration; the pause keeps
    // that work out of the result.
    aState.PauseTiming();
    Peer peer;
    for (size_t i = 0; i < keys.size(); ++i) peer.set(keys[i], i);
    aState.ResumeTiming();
    for (uint64_t k : keys) benchmark::DoNotOptimize(peer.remove(k));
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * aState.range(0));
}

// Set add then has of every key: the Set of ours is the table without values.
struct OurSetPeer {
  OurSet set{js::OrderedHashKeys{0x1234, 0x5678}};
  void add(uint64_t k) { (void)set.put(k); }
  bool has(uint64_t k) { return set.lookup(k) != nullptr; }
};
struct AbslSetPeer {
  // The set is played by the map with a constant value of 0, so this peer still stores and writes
  // a value per key.
  AbslPeer map;
  void add(uint64_t k) { map.set(k, 0); }
  bool has(uint64_t k) {
    uint64_t v;
    return map.get(k, &v);
  }
};
struct StdSetPeer {
  StdPeer map;
  void add(uint64_t k) { map.set(k, 0); }
  bool has(uint64_t k) {
    uint64_t v;
    return map.get(k, &v);
  }
};

template <class Peer>
void BM_SetAddHas(benchmark::State& aState) {
  auto keys = MakeKeys(int(aState.range(1)), size_t(aState.range(0)));
  for (auto _ : aState) {
    Peer peer;
    for (uint64_t k : keys) peer.add(k);
    size_t found = 0;
    for (uint64_t k : keys) found += peer.has(k);
    benchmark::DoNotOptimize(found);
  }
  // Each key counts twice, once for the add and once for the lookup: 1000 keys make 2000 items.
  aState.SetItemsProcessed(int64_t(aState.iterations()) * aState.range(0) * 2);
}

template <class Peer>
void BM_MapIterate(benchmark::State& aState) {
  // Registered with a size only, so there is no second argument to read and the key kind is fixed.
  auto keys = MakeKeys(kInt32, size_t(aState.range(0)));
  Peer peer;
  for (size_t i = 0; i < keys.size(); ++i) peer.set(keys[i], i);
  for (auto _ : aState) benchmark::DoNotOptimize(peer.iterate());
  aState.SetItemsProcessed(int64_t(aState.iterations()) * aState.range(0));
}

void SizesAndKinds(benchmark::internal::Benchmark* aBench) {
  for (int64_t size : {1000, 100000}) {
    for (int64_t kind : {kInt32, kDouble, kString}) aBench->Args({size, kind});
  }
}

// Registers all five benchmarks for one pair of map and set types; a new peer needs set, get,
// remove and iterate on its map, and add and has on its set.
#define TABLE_BENCHMARKS(Map, Set)                             \
  BENCHMARK_TEMPLATE(BM_MapSet, Map)->Apply(SizesAndKinds);    \
  BENCHMARK_TEMPLATE(BM_MapGet, Map)->Apply(SizesAndKinds);    \
  BENCHMARK_TEMPLATE(BM_MapDelete, Map)->Apply(SizesAndKinds); \
  BENCHMARK_TEMPLATE(BM_SetAddHas, Set)->Apply(SizesAndKinds); \
  BENCHMARK_TEMPLATE(BM_MapIterate, Map)->Arg(100000);

TABLE_BENCHMARKS(OurPeer, OurSetPeer)
TABLE_BENCHMARKS(AbslPeer, AbslSetPeer)
TABLE_BENCHMARKS(StdPeer, StdSetPeer)

}  // namespace

BENCHMARK_MAIN();

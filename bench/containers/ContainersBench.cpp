// bqTArray against std::vector, and bqBaseHashtable against std::unordered_map and
// absl::flat_hash_map: insert, lookup hit and miss, removal, with integer and string keys.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <unordered_map>
#include <vector>

#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

#include <absl/container/flat_hash_map.h>

namespace {

// Keys spread like pointers or ids; misses use keys of the same shape that were never added.
uint32_t KeyAt(uint32_t aIndex) { return aIndex * 2654435761u | 1u; }
// KeyAt always sets the lowest bit, so adding 1 gives an even number that cannot be a key. Index 2
// gives 2 * 2654435761 wrapped to 32 bits, 1013904226, then 1013904227 as the key and 1013904228
// as the miss.
uint32_t MissAt(uint32_t aIndex) { return KeyAt(aIndex) + 1; }

// ---- arrays ----

void BM_bqTArray_Append(benchmark::State& aState) {
  const int64_t count = aState.range(0);
  for (auto _ : aState) {
    // Starts empty in each pass, so growing the storage is timed, and so is freeing it.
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
  // Each pass puts one element in front and takes it out again, so the length is back at its start
  // and each pass has the same number of elements behind the front.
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

// String keys of the kind a registry or a cache holds: 20 to 40 bytes.
std::string TextKeyAt(uint32_t aIndex) {
  // The fixed parts take 23 and 2 bytes and the number one to ten digits, so keys are 26 to 35
  // bytes long; index 0 gives @halvane.org/component/1;1.
  return "@halvane.org/component/" + std::to_string(KeyAt(aIndex)) + ";1";
}
// Keys end in ;1 and misses in x, so no miss can equal a key.
std::string TextMissAt(uint32_t aIndex) { return TextKeyAt(aIndex) + "x"; }

// A string key class that hashes its bytes eight at a time.
class BenchCStringKey {
 public:
  using KeyType = const bqACString&;
  using KeyTypePointer = const bqACString*;
  explicit BenchCStringKey(KeyTypePointer aKey) : mKey(*aKey) {}
  BenchCStringKey(BenchCStringKey&&) = default;
  KeyType GetKey() const { return mKey; }
  bool KeyEquals(KeyTypePointer aKey) const { return mKey.EqualsString(*aKey); }
  static KeyTypePointer KeyToPointer(KeyType aKey) { return &aKey; }
  // A key of 26 bytes goes through the loop three times and leaves 2 bytes for the tail. Equal
  // strings must give equal hashes, which holds because only the length and the bytes go in.
  static uint32_t HashKey(KeyTypePointer aKey) {
    const char* bytes = aKey->BeginReading();
    size_t length = aKey->Length();
    // Starting from the length separates keys that differ only in trailing zero bytes, which the
    // zero-filled tail would otherwise hide.
    uint64_t hash = length;
    for (; length >= 8; bytes += 8, length -= 8) {
      uint64_t word;
      memcpy(&word, bytes, 8);
      hash = (hash ^ word) * 0x9E3779B97F4A7C15ull;
      // Multiplication carries changes only towards the higher bits; the shift brings them back
      // down before the next word.
      hash ^= hash >> 29;
    }
    // length is 0 to 7 here. The bytes of tail that memcpy leaves alone must be zero, or equal
    // keys could hash differently.
    uint64_t tail = 0;
    memcpy(&tail, bytes, length);
    hash = (hash ^ tail) * 0x9E3779B97F4A7C15ull;
    // Folds both halves together, so the upper bits count in the 32-bit result as well.
    return uint32_t(hash >> 32) ^ uint32_t(hash);
  }

 private:
  const bqCString mKey;
};

// Each peer offers the templates below the same members: a key type, Make and Miss to build keys,
// and Insert, Find, Erase and Size over one table. Insert overwrites an existing key, and Erase
// tells whether the key was there, which BM_Map_Remove counts.
struct BqPeer {
  using Key = uint32_t;
  static Key Make(uint32_t aIndex) { return KeyAt(aIndex); }
  static Key Miss(uint32_t aIndex) { return MissAt(aIndex); }
  bqMap mMap;
  void Insert(const Key& aKey, uint32_t aValue) { mMap.InsertOrUpdate(aKey, aValue); }
  bool Find(const Key& aKey) const { return mMap.Lookup(aKey) != nullptr; }
  bool Erase(const Key& aKey) { return mMap.Remove(aKey); }
  size_t Size() const { return mMap.Count(); }
};
struct StdPeer {
  using Key = uint32_t;
  static Key Make(uint32_t aIndex) { return KeyAt(aIndex); }
  static Key Miss(uint32_t aIndex) { return MissAt(aIndex); }
  std::unordered_map<uint32_t, uint32_t> mMap;
  void Insert(const Key& aKey, uint32_t aValue) { mMap[aKey] = aValue; }
  bool Find(const Key& aKey) const { return mMap.find(aKey) != mMap.end(); }
  bool Erase(const Key& aKey) { return mMap.erase(aKey) == 1; }
  size_t Size() const { return mMap.size(); }
};
struct AbslPeer {
  using Key = uint32_t;
  static Key Make(uint32_t aIndex) { return KeyAt(aIndex); }
  static Key Miss(uint32_t aIndex) { return MissAt(aIndex); }
  absl::flat_hash_map<uint32_t, uint32_t> mMap;
  void Insert(const Key& aKey, uint32_t aValue) { mMap[aKey] = aValue; }
  bool Find(const Key& aKey) const { return mMap.find(aKey) != mMap.end(); }
  bool Erase(const Key& aKey) { return mMap.erase(aKey) == 1; }
  size_t Size() const { return mMap.size(); }
};
struct BqTextPeer {
  using Key = bqCString;
  static Key Make(uint32_t aIndex) {
    // text ends with this call, so the returned string has to own its bytes.
    const std::string text = TextKeyAt(aIndex);
    return bqCString(text.data(), text.size());
  }
  static Key Miss(uint32_t aIndex) {
    const std::string text = TextMissAt(aIndex);
    return bqCString(text.data(), text.size());
  }
  bqBaseHashtable<BenchCStringKey, uint32_t> mMap;
  void Insert(const Key& aKey, uint32_t aValue) { mMap.InsertOrUpdate(aKey, aValue); }
  bool Find(const Key& aKey) const { return mMap.Lookup(aKey) != nullptr; }
  bool Erase(const Key& aKey) { return mMap.Remove(aKey); }
  size_t Size() const { return mMap.Count(); }
};
// The text tables do not share a hash: this one uses std::hash, AbslTextPeer Abseil's default and
// BqTextPeer the one in BenchCStringKey, so the timings cover table and hash together.
struct StdTextPeer {
  using Key = std::string;
  static Key Make(uint32_t aIndex) { return TextKeyAt(aIndex); }
  static Key Miss(uint32_t aIndex) { return TextMissAt(aIndex); }
  std::unordered_map<std::string, uint32_t> mMap;
  void Insert(const Key& aKey, uint32_t aValue) { mMap[aKey] = aValue; }
  bool Find(const Key& aKey) const { return mMap.find(aKey) != mMap.end(); }
  bool Erase(const Key& aKey) { return mMap.erase(aKey) == 1; }
  size_t Size() const { return mMap.size(); }
};
struct AbslTextPeer {
  using Key = std::string;
  static Key Make(uint32_t aIndex) { return TextKeyAt(aIndex); }
  static Key Miss(uint32_t aIndex) { return TextMissAt(aIndex); }
  absl::flat_hash_map<std::string, uint32_t> mMap;
  void Insert(const Key& aKey, uint32_t aValue) { mMap[aKey] = aValue; }
  bool Find(const Key& aKey) const { return mMap.find(aKey) != mMap.end(); }
  bool Erase(const Key& aKey) { return mMap.erase(aKey) == 1; }
  size_t Size() const { return mMap.size(); }
};

void Require(bool aCondition, const char* aWhat) {
  if (!aCondition) {
    fprintf(stderr, "benchmark result wrong: %s\n", aWhat);
    abort();
  }
}

// The keys are made before the timing starts, so the loops time the table alone.
template <class Peer>
std::vector<typename Peer::Key> Keys(uint32_t aCount, bool aMisses = false) {
  std::vector<typename Peer::Key> keys;
  keys.reserve(aCount);
  for (uint32_t i = 0; i < aCount; ++i) {
    keys.push_back(aMisses ? Peer::Miss(i) : Peer::Make(i));
  }
  return keys;
}

// The value stored is the key's index. The size check fails if two keys coincide, since the second
// would overwrite the first, so the keys passed in must be distinct.
template <class Peer>
void Fill(Peer& aPeer, const std::vector<typename Peer::Key>& aKeys) {
  for (uint32_t i = 0; i < aKeys.size(); ++i) {
    aPeer.Insert(aKeys[i], i);
  }
  Require(aPeer.Size() == aKeys.size(), "fill");
}

template <class Peer>
void BM_Map_Insert(benchmark::State& aState) {
  const auto keys = Keys<Peer>(uint32_t(aState.range(0)));
  for (auto _ : aState) {
    // The table is built and destroyed inside the pass, so its growth and its destruction are both
    // timed.
    Peer peer;
    Fill(peer, keys);
    benchmark::DoNotOptimize(&peer);
  }
  aState.SetItemsProcessed(aState.iterations() * int64_t(keys.size()));
}

template <class Peer>
void BM_Map_LookupHit(benchmark::State& aState) {
  const auto keys = Keys<Peer>(uint32_t(aState.range(0)));
  Peer peer;
  Fill(peer, keys);
  size_t i = 0;
  size_t found = 0;
  for (auto _ : aState) {
    found += peer.Find(keys[i]);
    // Wraps by comparison rather than by %, which keeps a division out of the timed loop; keys
    // must not be empty.
    i = i + 1 == keys.size() ? 0 : i + 1;
  }
  // Each pass looks up one stored key, so the hits must equal the passes. Using found here also
  // keeps the lookups from being optimised away.
  Require(found == size_t(aState.iterations()), "lookup hit");
  aState.SetItemsProcessed(aState.iterations());
}

template <class Peer>
void BM_Map_LookupMiss(benchmark::State& aState) {
  const auto keys = Keys<Peer>(uint32_t(aState.range(0)));
  const auto misses = Keys<Peer>(uint32_t(aState.range(0)), true);
  Peer peer;
  Fill(peer, keys);
  size_t i = 0;
  size_t found = 0;
  for (auto _ : aState) {
    found += peer.Find(misses[i]);
    i = i + 1 == misses.size() ? 0 : i + 1;
  }
  Require(found == 0, "lookup miss");
  aState.SetItemsProcessed(aState.iterations());
}

// Removes every key of a filled table (the refill is outside the timing).
template <class Peer>
void BM_Map_Remove(benchmark::State& aState) {
  const auto keys = Keys<Peer>(uint32_t(aState.range(0)));
  for (auto _ : aState) {
    aState.PauseTiming();
    // On the heap, so that it can be destroyed by hand below while the timer is stopped.
    auto peer = std::make_unique<Peer>();
    Fill(*peer, keys);
    aState.ResumeTiming();
    size_t removed = 0;
    for (const auto& key : keys) {
      removed += peer->Erase(key);
    }
    aState.PauseTiming();
    Require(removed == keys.size() && peer->Size() == 0, "remove");
    peer = nullptr;
    // The timer must run again before the pass ends, since the library stops it itself after the
    // last one.
    aState.ResumeTiming();
  }
  aState.SetItemsProcessed(aState.iterations() * int64_t(keys.size()));
}

// Registers four benchmarks at three sizes each, so 12 runs for each peer. The macro ends in a
// semicolon, which is why its uses have none.
#define MAP_BENCHMARKS(Peer)                                                        \
  BENCHMARK_TEMPLATE(BM_Map_Insert, Peer)->Arg(1000)->Arg(100000)->Arg(1000000);     \
  BENCHMARK_TEMPLATE(BM_Map_LookupHit, Peer)->Arg(1000)->Arg(100000)->Arg(1000000);  \
  BENCHMARK_TEMPLATE(BM_Map_LookupMiss, Peer)->Arg(1000)->Arg(100000)->Arg(1000000); \
  BENCHMARK_TEMPLATE(BM_Map_Remove, Peer)->Arg(1000)->Arg(100000)->Arg(1000000);

MAP_BENCHMARKS(BqPeer)
MAP_BENCHMARKS(StdPeer)
MAP_BENCHMARKS(AbslPeer)
MAP_BENCHMARKS(BqTextPeer)
MAP_BENCHMARKS(StdTextPeer)
MAP_BENCHMARKS(AbslTextPeer)

}  // namespace

/*
 * Checks the caches through their public functions only. Small fixed cases cover eviction order,
 * value replacement, zero capacity and null arguments. A longer run applies the same random
 * operations to a cache and to a simple model and compares them after each step. The last test
 * lets several threads share one set and checks its size once they have finished.
 */
#include <gtest/gtest.h>

#include <array>
#include <list>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "security/manager/ssl/CertCheckCache.h"

namespace halvane::psm {
namespace {

using Key = std::array<uint8_t, kCertCheckKeyLength>;

Key MakeKey(uint32_t aSeed) {
  Key key{};
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = uint8_t(aSeed * 31 + i * 7);
  }
  // Makes keys differ whenever their seeds do. The pattern alone repeats every 256 seeds: 1 and
  // 257 both start at byte 31, and the largest range used below has 603 seeds.
  memcpy(key.data(), &aSeed, sizeof(aSeed));
  return key;
}

TEST(CertCheckCache, TheLeastRecentlyUsedEntryGoes) {
  CertCheckCache* set = CertCheckSetCreate(2);
  const Key a = MakeKey(1), b = MakeKey(2), c = MakeKey(3);
  CertCheckSetInsert(set, a.data());
  CertCheckSetInsert(set, b.data());
  EXPECT_TRUE(CertCheckSetContains(set, a.data()));  // A becomes the most recent
  // The set is full with B now the oldest, so adding C must push out B. Without the lookup above,
  // A would go instead.
  CertCheckSetInsert(set, c.data());
  EXPECT_TRUE(CertCheckSetContains(set, a.data()));
  EXPECT_FALSE(CertCheckSetContains(set, b.data()));
  EXPECT_TRUE(CertCheckSetContains(set, c.data()));
  CertCheckCacheClear(set);
  for (const Key* key : {&a, &b, &c}) {
    EXPECT_FALSE(CertCheckSetContains(set, key->data()));
  }
  CertCheckSetInsert(set, b.data());  // the capacity stays after a clear
  EXPECT_TRUE(CertCheckSetContains(set, b.data()));
  CertCheckCacheDestroy(set);
}

TEST(CertCheckCache, MapValuesAreReplacedAndMissesLeaveTheOutByte) {
  CertCheckCache* map = CertCheckMapCreate(3);
  const Key a = MakeKey(10), b = MakeKey(11);
  CertCheckMapInsert(map, a.data(), 7);
  CertCheckMapInsert(map, a.data(), 9);
  // A value that is neither 0 nor one of the stored bytes, so a write on a miss would show.
  uint8_t value = 0x55;
  EXPECT_FALSE(CertCheckMapGet(map, b.data(), &value));
  EXPECT_EQ(value, 0x55);
  EXPECT_TRUE(CertCheckMapGet(map, a.data(), &value));
  EXPECT_EQ(value, 9);
  // The second insertion of A replaced the byte in place and added no entry.
  EXPECT_EQ(CertCheckCacheCount(map), 1u);
  CertCheckCacheDestroy(map);
}

TEST(CertCheckCache, ZeroCapacityAndNullArgumentsHoldNothing) {
  CertCheckCache* empty = CertCheckSetCreate(0);
  const Key a = MakeKey(5);
  CertCheckSetInsert(empty, a.data());
  EXPECT_FALSE(CertCheckSetContains(empty, a.data()));
  CertCheckCacheDestroy(empty);

  CertCheckCache* map = CertCheckMapCreate(1);
  CertCheckMapInsert(map, nullptr, 1);
  CertCheckSetInsert(nullptr, a.data());
  EXPECT_FALSE(CertCheckSetContains(nullptr, a.data()));
  EXPECT_FALSE(CertCheckSetContains(map, nullptr));
  EXPECT_FALSE(CertCheckMapGet(map, a.data(), nullptr));
  EXPECT_FALSE(CertCheckMapGet(nullptr, a.data(), nullptr));
  // Shows that the insertion with a null key stored nothing.
  EXPECT_EQ(CertCheckCacheCount(map), 0u);
  CertCheckCacheClear(nullptr);
  CertCheckCacheDestroy(nullptr);
  CertCheckCacheDestroy(map);
}

// A plain list-and-map cache to compare with.
class ModelCache {
 public:
  explicit ModelCache(size_t aCapacity) : mCapacity(aCapacity) {}
  bool Get(const Key& aKey, uint8_t* aValue) {
    auto it = mIndex.find(aKey);
    if (it == mIndex.end()) return false;
    // splice moves the list node without invalidating iterators, so the one held in mIndex stays
    // right.
    mOrder.splice(mOrder.begin(), mOrder, it->second);
    *aValue = it->second->second;
    return true;
  }
  void Insert(const Key& aKey, uint8_t aValue) {
    auto it = mIndex.find(aKey);
    if (it != mIndex.end()) {
      // The iterator in mIndex dangles from here until it is overwritten below.
      mOrder.erase(it->second);
    }
    mOrder.emplace_front(aKey, aValue);
    mIndex[aKey] = mOrder.begin();
    while (mOrder.size() > mCapacity) {
      // The index entry must go first, because its key is read from the list node that pop_back
      // destroys.
      mIndex.erase(mOrder.back().first);
      mOrder.pop_back();
    }
  }
  void Clear() {
    mOrder.clear();
    mIndex.clear();
  }
  size_t Size() const { return mOrder.size(); }

 private:
  // The standard library has no hash for std::array, so the key is hashed as a string of its
  // bytes.
  struct KeyHash {
    size_t operator()(const Key& aKey) const {
      return std::hash<std::string_view>()(
          std::string_view(reinterpret_cast<const char*>(aKey.data()), aKey.size()));
    }
  };
  size_t mCapacity;
  std::list<std::pair<Key, uint8_t>> mOrder;
  std::unordered_map<Key, std::list<std::pair<Key, uint8_t>>::iterator, KeyHash> mIndex;
};

TEST(CertCheckCache, RandomOperationsMatchAListAndMapModel) {
  // Capacity 1 evicts on each new key once filled, 7 and 300 cut the doubling of the node array
  // short, and 64 is reached by doubling exactly.
  for (uint16_t capacity : {1, 2, 7, 64, 300}) {
    // A fixed seed per capacity makes a failing step repeatable.
    std::mt19937 random(capacity);
    CertCheckCache* cache = CertCheckMapCreate(capacity);
    ModelCache model(capacity);
    // Keys drawn from a range a little wider than the capacity, so that evictions matter.
    const uint32_t keys = capacity * 2u + 3u;
    for (int step = 0; step < 20000; ++step) {
      const Key key = MakeKey(random() % keys);
      // Out of 100 values, 45 look up, 54 insert and 1 clears, so the cache also regrows from
      // nothing many times.
      const uint32_t op = random() % 100;
      if (op < 45) {
        uint8_t ours = 0, theirs = 0;
        const bool found = CertCheckMapGet(cache, key.data(), &ours);
        // Both lookups always run, so a hit refreshes the recency order on both sides and later
        // evictions stay comparable.
        ASSERT_EQ(found, model.Get(key, &theirs)) << "capacity " << capacity << " step " << step;
        if (found) {
          ASSERT_EQ(ours, theirs);
        }
      } else if (op < 99) {
        const uint8_t value = uint8_t(random());
        CertCheckMapInsert(cache, key.data(), value);
        model.Insert(key, value);
      } else {
        CertCheckCacheClear(cache);
        model.Clear();
      }
      ASSERT_EQ(CertCheckCacheCount(cache), model.Size());
    }
    CertCheckCacheDestroy(cache);
  }
}

TEST(CertCheckCache, ConcurrentUseKeepsTheBound) {
  CertCheckCache* set = CertCheckSetCreate(50);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([set, t] {
      for (uint32_t i = 0; i < 5000; ++i) {
        // The threads start at keys 0, 119, 38 and 157 and each cycles through all 200, four times
        // the capacity, so they contend for the same entries while evicting.
        const Key key = MakeKey((t * 7919 + i) % 200);
        if (i % 3 == 0) {
          (void)CertCheckSetContains(set, key.data());
        } else {
          CertCheckSetInsert(set, key.data());
        }
      }
    });
  }
  // Joining first makes the count final and ensures that no thread still uses the set when it is
  // destroyed.
  for (std::thread& thread : threads) thread.join();
  // Which keys survive depends on how the threads interleave, so only the bound is checked.
  EXPECT_LE(CertCheckCacheCount(set), 50u);
  CertCheckCacheDestroy(set);
}

}  // namespace
}  // namespace halvane::psm

// Engine vectors and hash tables: growth, resize and rebuild rules, and failures.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineVector.h"

namespace js {
namespace {

// A policy that fails every allocation once armed.
struct FailingPolicy : SystemAllocPolicy {
  // Read on each call, so a test can arm and disarm it while the vector is in use.
  bool fail = false;
  void* AllocBytes(size_t aBytes) { return fail ? nullptr : SystemAllocPolicy::AllocBytes(aBytes); }
  void* ReallocBytes(void* aPtr, size_t aBytes) {
    // The null return leaves aPtr untouched, so the caller still owns its old block.
    return fail ? nullptr : SystemAllocPolicy::ReallocBytes(aPtr, aBytes);
  }
};

TEST(EngineVector, GrowthTable) {
  struct Row {
    const char* name;
    size_t size;
    size_t length;
    size_t incr;
    bool inlineStorage;
    size_t inlineN;
    size_t capacity;  // 0: overflow
  };
  // The heap rows fit doubling, plus one element if the next power of two in bytes has room for
  // it: 100 bytes double to 200, 256 leaves room, so 201; 64 doubles to exactly 128 and gets no
  // extra. For 280-byte records, 6 take 1680 of 2048 bytes, so a seventh fits. Leaving inline
  // storage rounds the needed bytes up instead: 101 char16 units are 202 bytes, then 256, which is
  // 128 units.
  const Row kRows[] = {
      {"empty without inline storage, one more", 1, 0, 1, false, 0, 1},
      {"full inline bytes, 33rd byte", 1, 32, 1, true, 32, 64},
      {"bytes 64 -> 128", 1, 64, 1, false, 0, 128},
      {"bytes 100 -> 201", 1, 100, 1, false, 0, 201},
      {"bytes 10 grown by 100", 1, 10, 100, false, 0, 128},
      {"u32 inline 8 -> 16", 4, 8, 1, true, 8, 16},
      {"u32 heap 12 -> 25", 4, 12, 1, false, 0, 25},
      {"280-byte records from 3", 280, 3, 1, false, 0, 7},
      {"280-byte records from 4", 280, 4, 1, false, 0, 9},
      {"char16 inline 100", 2, 100, 1, true, 100, 128},
      {"doubling past the size limit", 8, SIZE_MAX / 16, 1, false, 0, 0},
      {"adding past the size limit", 1, 10, SIZE_MAX, false, 0, 0},
  };
  for (const Row& row : kRows) {
    EXPECT_EQ(detail::GrownCapacity(row.length, row.incr, row.size, row.inlineStorage,
                                    row.inlineN),
              row.capacity)
        << row.name;
  }
}

TEST(EngineVector, InlineToHeapKeepsElementsAndAFailedGrowthChangesNothing) {
  EngineVector<uint8_t, 32, FailingPolicy> bytes;
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(bytes.Append(uint8_t(i)));
  }
  EXPECT_TRUE(bytes.UsesInlineStorage());
  bytes.Policy().fail = true;
  const uint8_t* before = bytes.Begin();
  // The vector is full at 32, so this append must allocate; the checks below show that pointer,
  // length and capacity survive the failure.
  EXPECT_FALSE(bytes.Append(uint8_t(99)));
  EXPECT_EQ(bytes.Begin(), before);
  EXPECT_EQ(bytes.Length(), 32u);
  EXPECT_EQ(bytes.Capacity(), 32u);
  bytes.Policy().fail = false;
  ASSERT_TRUE(bytes.Append(uint8_t(32)));
  EXPECT_TRUE(bytes.UsesHeap());
  EXPECT_EQ(bytes.Capacity(), 64u);
  // The bound includes index 32, which must hold the 32 of the second attempt and not the rejected
  // 99.
  for (int i = 0; i <= 32; ++i) {
    EXPECT_EQ(bytes[i], i);
  }
  bytes.ClearAndFree();
  EXPECT_TRUE(bytes.UsesInlineStorage());
}

TEST(EngineVector, NonTrivialElementsMoveOneByOne) {
  EngineVector<std::string> strings;
  EXPECT_FALSE(strings.UsesHeap());  // the placeholder
  EXPECT_NE(strings.Begin(), nullptr);
  // Strings of 40 characters do not fit the in-object buffer of the common standard libraries, so
  // they own heap memory and must be moved properly at each growth.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(strings.EmplaceBack(std::string(40, char('a' + i % 26))));
  }
  EXPECT_EQ(strings[99], std::string(40, char('a' + 99 % 26)));
  ASSERT_TRUE(strings.GrowBy(3));
  EXPECT_EQ(strings.Length(), 103u);
  // GrowBy default-constructs the new elements, so the last of the three is an empty string.
  EXPECT_TRUE(strings.Back().empty());
}

TEST(EngineVectorDeathTest, OutOfRangeIndexStops) {
  EngineVector<int, 4> v;
  // The vector is empty, so even index 0 is out of range. The expected text is a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH((void)v[0], "HLV_RELEASE_ASSERT\\(aIndex < mLength\\)");
}

using IntMap = EngineHashMap<uint32_t, uint32_t>;

TEST(EngineHashTable, NoStorageUntilTheFirstInsertionThenCapacity32) {
  IntMap map;
  EXPECT_FALSE(map.HasStorage());
  EXPECT_FALSE(map.Find(1).Found());
  ASSERT_TRUE(map.Put(1u, 10u));
  EXPECT_EQ(map.Capacity(), 32u);
}

TEST(EngineHashTable, GrowsAtThreeQuartersAndRebuildsWhenRemovedSlotsPileUp) {
  IntMap grow;
  // 24 is three quarters of 32: so many entries still fit, and the 25th insertion doubles the
  // table.
  for (uint32_t i = 0; i < 24; ++i) {
    ASSERT_TRUE(grow.Put(i, i));
  }
  EXPECT_EQ(grow.Capacity(), 32u);
  uint64_t generation = grow.Generation();
  ASSERT_TRUE(grow.Put(1000u, 0u));
  EXPECT_EQ(grow.Capacity(), 64u);
  // The generation changes when entries are moved, so a changed number tells that older positions
  // in the table are stale.
  EXPECT_GT(grow.Generation(), generation);
  for (uint32_t i = 0; i < 24; ++i) {
    ASSERT_TRUE(grow.Find(i).Found()) << i;
  }

  // Churn at a steady 12 entries: removed slots pile up, and each rebuild happens at the same
  // capacity (removed slots are a quarter or more), never growing the table.
  IntMap churn;
  for (uint32_t i = 0; i < 12; ++i) {
    ASSERT_TRUE(churn.Put(i, i));
  }
  bool sawRemovedSlots = false;
  for (uint32_t i = 12; i < 5000; ++i) {
    churn.Remove(i - 12);
    // Sampled between the removal and the insertion, since the insertion may reuse a removed slot
    // or rebuild the table.
    sawRemovedSlots |= churn.TombstoneCount() > 0;
    ASSERT_TRUE(churn.Put(i, i));
    ASSERT_EQ(churn.Capacity(), 32u) << i;
    // At least one slot stays free, because a search for a missing key needs one to stop at.
    ASSERT_LT(churn.Count() + churn.TombstoneCount(), 32u);
  }
  EXPECT_TRUE(sawRemovedSlots);
  for (uint32_t i = 4988; i < 5000; ++i) {
    EXPECT_TRUE(churn.Find(i).Found()) << i;
  }
}

TEST(EngineHashTable, ResizeLimitAndShrinkAfterRemovingThroughAnIterator) {
  IntMap map;
  // This asks for 2^31 slots, which still fits in 32 bits, so the refusal comes from the table's
  // limit and not from wrapping to 0.
  EXPECT_FALSE(map.Resize((uint32_t(1) << 30) * 2u));
  for (uint32_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(map.Put(i, i * 3));
  }
  // 200 entries exceed three quarters of 256, which is 192, so the table has grown to 512.
  EXPECT_EQ(map.Capacity(), 512u);
  {
    // The inner scope ends the iterator before the capacity is checked, as the table is expected
    // to have shrunk once it is gone.
    IntMap::ModIterator it(map);
    for (; !it.Done(); it.Next()) {
      if (it.Get().key >= 2) {
        it.RemoveCurrent();
      }
    }
  }
  EXPECT_EQ(map.Count(), 2u);
  EXPECT_EQ(map.Capacity(), 4u);
  EXPECT_EQ(map.Find(1)->value, 3u);
}

TEST(EngineHashTable, RekeyingMovesEntries) {
  IntMap map;
  for (uint32_t i = 0; i < 50; ++i) {
    ASSERT_TRUE(map.Put(i, i));
  }
  {
    IntMap::ModIterator it(map);
    for (; !it.Done(); it.Next()) {
      // A rekeyed entry can land in a slot the iterator has yet to reach. Without the bound of 50,
      // key 1000 could be met again and become 2000.
      if (it.Get().key < 50 && it.Get().key % 2 == 0) {
        uint32_t newKey = it.Get().key + 1000;
        it.RekeyCurrent(newKey, newKey);
      }
    }
  }
  EXPECT_EQ(map.Count(), 50u);
  for (uint32_t i = 0; i < 50; ++i) {
    EXPECT_EQ(map.Find(i % 2 ? i : i + 1000)->value, i) << i;
  }
}

TEST(EngineHashTable, ModelAgainstAStandardMap) {
  IntMap map;
  std::unordered_map<uint32_t, uint32_t> model;
  uint32_t state = 12345;
  for (int step = 0; step < 20000; ++step) {
    // Unsigned arithmetic wraps, so the fixed start value gives the same sequence of steps on each
    // run.
    state = state * 1103515245 + 12345;
    uint32_t key = (state >> 8) % 300;
    // About a third of the steps remove, often a key that is absent, which must change nothing in
    // either map.
    if ((state >> 4) % 3 == 0) {
      map.Remove(key);
      model.erase(key);
    } else {
      ASSERT_TRUE(map.Put(key, uint32_t(step)));
      model[key] = uint32_t(step);
    }
  }
  // Equal counts, together with finding each model key below, rule out leftover entries in the
  // map.
  EXPECT_EQ(map.Count(), model.size());
  for (auto& [key, value] : model) {
    auto p = map.Find(key);
    ASSERT_TRUE(p.Found()) << key;
    EXPECT_EQ(p->value, value);
  }
}

}  // namespace
}  // namespace js

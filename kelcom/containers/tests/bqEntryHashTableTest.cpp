/*
 * Drives an untyped hash table through callbacks whose hash values the tests choose and whose
 * calls they count, then compares capacity, removed markers, generation and iteration with exact
 * figures. The callbacks are plain functions, so they share global state that the fixture resets
 * around its tests; a test must choose its hash function before it fills a table. Entries go in
 * through a slot handle and are read back by lookup, and scripted sequences are replayed beside a
 * std::map that serves as the model. The closing test uses a typed map instead and needs none of
 * that shared state.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqEntryHashTable.h"
#include "platform/hlvglue/ChaosMode.h"

namespace {

// Entries {key, value}; the key's hash is chosen by the test through sHashOf so that probe
// chains and collision bits can be set up on purpose.
struct Entry {
  uint32_t mKey;
  uint32_t mValue;
};

// Totals run from the last reset, so a test that wants the cost of one operation assigns a fresh
// Calls just before it.
struct Calls {
  int mHash = 0;
  int mMatch = 0;
  int mMove = 0;
  int mClear = 0;
};
Calls sCalls;
// A plain function pointer accepts only lambdas without captures, so any value a custom hash needs
// must have static storage.
uint32_t (*sHashOf)(uint32_t) = [](uint32_t aKey) { return aKey; };

// Reads sHashOf at the time of the call. Changing the pointer while a table holds entries would
// send lookups to the wrong slots.
bqEntryHashNumber HashKey(const void* aKey) {
  ++sCalls.mHash;
  return sHashOf(*static_cast<const uint32_t*>(aKey));
}
bool MatchEntry(const void* aEntry, const void* aKey) {
  ++sCalls.mMatch;
  return static_cast<const Entry*>(aEntry)->mKey == *static_cast<const uint32_t*>(aKey);
}
// Entries are two integers, so assignment is the whole move and the source needs no destruction.
void MoveEntry(bqEntryHashTable*, const void* aFrom, void* aTo) {
  ++sCalls.mMove;
  *static_cast<Entry*>(aTo) = *static_cast<const Entry*>(aFrom);
}
void ClearEntry(bqEntryHashTable*, void* aEntry) {
  ++sCalls.mClear;
  // 0xDEAD is 57005, far above the keys used in these tests, so a cleared entry taken for a live
  // one would not match a lookup. It also means that a key must be read before its entry is
  // removed.
  static_cast<Entry*>(aEntry)->mKey = 0xDEADu;
}

const bqEntryHashTableOps kOps = {HashKey, MatchEntry, MoveEntry, ClearEntry, nullptr};
// Differs from kOps in address and in having no clear callback. It exists so that a move between
// tables with different ops can be tried.
const bqEntryHashTableOps kOtherOps = {HashKey, MatchEntry, MoveEntry, nullptr, nullptr};

// Without the reset in SetUp, a hash function or call count left by one test would leak into the
// next.
class EntryHashTable : public ::testing::Test {
 protected:
  void SetUp() override {
    sCalls = Calls();
    sHashOf = [](uint32_t aKey) { return aKey; };
  }
  // Chaos settings are restored here and not at the end of the test body, because a failed ASSERT
  // leaves the body early.
  void TearDown() override {
    gChaosModeCounter = 0;
    gChaosFeatures = 0;
  }

  // Finds or inserts. The value is written in both cases, so adding a present key updates it, and
  // leaving out aValue sets it to 0. The returned pointer lasts only until an operation moves the
  // entries, such as a later add that grows the table.
  static Entry* Add(bqEntryHashTable& aTable, uint32_t aKey, uint32_t aValue = 0) {
    bqEntryHashTable::SlotHandle slot = aTable.AddInfallible(&aKey);
    auto* entry = static_cast<Entry*>(slot.Entry());
    if (!slot.HasEntry()) {
      // A new slot is claimed before its fields are written. A present entry skips this branch and
      // keeps its key.
      slot.FillSlot();
      entry->mKey = aKey;
    }
    entry->mValue = aValue;
    return entry;
  }
  // Gives null for an absent key, so tests that dereference the result directly must know the key
  // is there.
  static Entry* Find(const bqEntryHashTable& aTable, uint32_t aKey) {
    return static_cast<Entry*>(aTable.Lookup(&aKey));
  }
};

// The capacity is the smallest power of two, at least 8, whose three quarters hold the length. Six
// entries fit in 8 slots, seven need 16, and 100 exceeds the 96 that 128 slots allow, so it needs
// 256.
TEST_F(EntryHashTable, BestCapacity) {
  struct Case {
    uint32_t mLength;
    uint32_t mLog2;
  } const cases[] = {{0, 3},  {6, 3},   {7, 4},
                     {12, 4}, {13, 5},  {24, 5},
                     {25, 6}, {100, 8}, {uint32_t(1) << 25, 26}};
  for (const Case& c : cases) {
    EXPECT_EQ(bqEntryHashTable::BestCapacityLog2(c.mLength), c.mLog2) << c.mLength;
  }
  bqEntryHashTable table(&kOps, sizeof(Entry), 100);
  // The initial length is only remembered at construction; storage appears with the first add, at
  // the size worked out from that length.
  EXPECT_EQ(table.Capacity(), 0u);
  Add(table, 1);
  EXPECT_EQ(table.Capacity(), 256u);
}

TEST_F(EntryHashTable, UnusedTableDoesNothing) {
  bqEntryHashTable table(&kOps, sizeof(Entry));
  EXPECT_EQ(Find(table, 5), nullptr);
  uint32_t key = 5;
  table.RemoveKey(&key);
  EXPECT_FALSE(table.HasStore());
  // The counters only go up, so a zero sum proves that lookup and removal on a table without
  // storage return before hashing the key.
  EXPECT_EQ(sCalls.mHash + sCalls.mMatch + sCalls.mMove + sCalls.mClear, 0);
}

TEST_F(EntryHashTable, HashesWhoseProductIsZeroOrOne) {
  // The multiplicative inverse of the golden-ratio multiplier, by Newton's iteration mod 2^32.
  uint32_t inverse = bqEntryHashTable::kGoldenRatio;
  // An odd number is its own inverse in the lowest three bits, and each round doubles the correct
  // bits: 6, 12, 24, 48. Five rounds thus more than cover 32 bits.
  for (int i = 0; i < 5; ++i) {
    inverse *= 2 - bqEntryHashTable::kGoldenRatio * inverse;
  }
  ASSERT_EQ(inverse * bqEntryHashTable::kGoldenRatio, 1u);
  // Static because the lambda below cannot capture a local and still convert to a function
  // pointer.
  static uint32_t sInverse;
  sInverse = inverse;
  // Key 1 hashes to 0, giving product 0, and key 2 hashes to the inverse, giving product 1. Both
  // must behave as ordinary keys, and removing one must not disturb the other.
  sHashOf = [](uint32_t aKey) { return aKey == 1 ? 0u : aKey == 2 ? sInverse : aKey; };

  bqEntryHashTable table(&kOps, sizeof(Entry));
  Add(table, 1, 10);
  Add(table, 2, 20);
  Add(table, 3, 30);
  ASSERT_NE(Find(table, 1), nullptr);
  EXPECT_EQ(Find(table, 1)->mValue, 10u);
  EXPECT_EQ(Find(table, 2)->mValue, 20u);
  uint32_t key = 1;
  table.RemoveKey(&key);
  EXPECT_EQ(Find(table, 1), nullptr);
  EXPECT_EQ(Find(table, 2)->mValue, 20u);
  EXPECT_EQ(table.EntryCount(), 2u);
}

TEST_F(EntryHashTable, SeventhAddDoublesEvenForAPresentKey) {
  bqEntryHashTable table(&kOps, sizeof(Entry));
  for (uint32_t k = 1; k <= 6; ++k) {
    Add(table, k);
  }
  EXPECT_EQ(table.Capacity(), 8u);
  uint32_t key = 3;
  // Six entries already fill three quarters of 8 slots, so the table grows before it finds that
  // key 3 is present. Even an add that inserts nothing can therefore invalidate entry pointers.
  bqEntryHashTable::SlotHandle slot = table.AddInfallible(&key);
  EXPECT_TRUE(slot.HasEntry());
  EXPECT_EQ(table.Capacity(), 16u);
  // Growth moves each of the six entries once; the earlier adds moved nothing.
  EXPECT_EQ(sCalls.mMove, 6);
  Add(table, 7);
  EXPECT_EQ(table.EntryCount(), 7u);
  for (uint32_t k = 1; k <= 7; ++k) {
    EXPECT_NE(Find(table, k), nullptr) << k;
  }
}

TEST_F(EntryHashTable, RemovedMarkersCollisionsAndCompression) {
  sHashOf = [](uint32_t) { return 77u; };  // one probe chain for every key
  bqEntryHashTable table(&kOps, sizeof(Entry));

  // A lone entry was never passed over: its removal leaves a free slot.
  Add(table, 1);
  uint32_t key = 1;
  table.RemoveKey(&key);
  EXPECT_EQ(table.RemovedCount(), 0u);

  // All keys share one chain, so later adds step over earlier entries: key 1 is passed by five
  // adds and key 6 by none.
  for (uint32_t k = 1; k <= 6; ++k) {
    Add(table, k);
  }
  // Keys 1 and 2 were passed over by later adds: their removal leaves markers.
  table.RemoveEntryNoShrink(Find(table, 1));
  table.RemoveEntryNoShrink(Find(table, 2));
  EXPECT_EQ(table.RemovedCount(), 2u);
  EXPECT_EQ(table.Capacity(), 8u);
  // The last key of the chain was passed over by nobody.
  table.RemoveEntryNoShrink(Find(table, 6));
  // The slot of key 6 becomes free and not a marker, so the count stays at 2.
  EXPECT_EQ(table.RemovedCount(), 2u);
  EXPECT_EQ(Find(table, 5)->mKey, 5u);

  // A new key reuses the first removed slot, and keeps its collision bit: removing it again
  // leaves a marker.
  Add(table, 7);
  EXPECT_EQ(table.RemovedCount(), 1u);
  table.RemoveEntryNoShrink(Find(table, 7));
  EXPECT_EQ(table.RemovedCount(), 2u);

  // At the load limit with a quarter of the slots removed, an add compresses in place.
  bqEntryHashTable full(&kOps, sizeof(Entry));
  for (uint32_t k = 1; k <= 6; ++k) {
    Add(full, k);
  }
  full.RemoveEntryNoShrink(Find(full, 1));
  full.RemoveEntryNoShrink(Find(full, 2));
  // Four entries and two markers make 6, the limit for 8 slots. The two markers are a quarter of
  // the capacity, so the next add rebuilds at the same size instead of doubling.
  ASSERT_EQ(full.EntryCount() + full.RemovedCount(), 6u);
  ASSERT_EQ(full.RemovedCount(), 2u);
  const uint16_t generation = full.Generation();
  Add(full, 10);
  EXPECT_EQ(full.Capacity(), 8u);
  EXPECT_EQ(full.RemovedCount(), 0u);
  // Capacity is unchanged although entries may have moved, so the generation is what tells a
  // holder of entry pointers that they are stale.
  EXPECT_NE(full.Generation(), generation);
  for (uint32_t k : {3u, 4u, 5u, 6u, 10u}) {
    EXPECT_NE(Find(full, k), nullptr) << k;
  }
}

TEST_F(EntryHashTable, ShrinksByCountButNeverBelowEight) {
  bqEntryHashTable table(&kOps, sizeof(Entry));
  for (uint32_t k = 1; k <= 3; ++k) {
    Add(table, k);
  }
  for (uint32_t k = 1; k <= 2; ++k) {
    table.RemoveKey(&k);
  }
  // One entry is below a quarter of 8, yet the capacity stays because 8 is the floor.
  EXPECT_EQ(table.Capacity(), 8u);

  for (uint32_t k = 1; k <= 100; ++k) {
    Add(table, k);
  }
  // The adds pass 96 entries, the limit for 128 slots, which forces 256. Key 3 survived the
  // removals above, so adding it again only updates it.
  EXPECT_EQ(table.Capacity(), 256u);
  uint32_t k = 1;
  // The loop removes keys 1 to 35 and leaves k at 36, the key whose removal crosses the threshold.
  // With 65 entries the table must not shrink yet.
  for (; table.EntryCount() > 65; ++k) {
    table.RemoveKey(&k);
    EXPECT_EQ(table.Capacity(), 256u);
  }
  table.RemoveKey(&k);  // 64 entries: a quarter of 256
  EXPECT_EQ(table.EntryCount(), 64u);
  // 64 slots would hold only 48 entries, so 128 is the smallest size that fits 64.
  EXPECT_EQ(table.Capacity(), 128u);
}

// One step of a scripted sequence: add or remove keys first, first + stride, ... below last.
struct Step {
  enum Kind { kAdd, kRemove, kRemoveNoShrink, kIterateRemove, kClearEntries } mKind;
  uint32_t mFirst;
  uint32_t mLast;
  // For kIterateRemove this is a divisor: visited keys that are multiples of it are removed, and
  // mFirst and mLast are not used. kClearEntries uses none of the three numbers.
  uint32_t mStride;
};

struct Script {
  const char* mName;
  uint32_t (*mHash)(uint32_t);
  std::vector<Step> mSteps;
};

uint32_t Identity(uint32_t aKey) { return aKey; }
// Only five hash values exist, so 80 keys form chains of 16 and probing is exercised heavily.
uint32_t FewBuckets(uint32_t aKey) { return aKey % 5; }
// Multiplication binds tighter than the xor, so the wrapped product is combined with the shifted
// key.
uint32_t Scrambled(uint32_t aKey) { return aKey * 2654435761u ^ (aKey >> 3); }

// Looks up every key below aKeySpace, so both lost and leftover entries show, and the count
// comparison catches strays beyond that range. A failed ASSERT leaves only this helper, so the
// calling test goes on to its next step.
void CheckAgainstModel(const bqEntryHashTable& aTable, const std::map<uint32_t, uint32_t>& aModel,
                       uint32_t aKeySpace, const std::string& aWhere) {
  ASSERT_EQ(aTable.EntryCount(), aModel.size()) << aWhere;
  for (uint32_t key = 0; key < aKeySpace; ++key) {
    auto* entry = static_cast<Entry*>(aTable.Lookup(&key));
    auto it = aModel.find(key);
    if (it == aModel.end()) {
      ASSERT_EQ(entry, nullptr) << aWhere << " key " << key;
    } else {
      ASSERT_NE(entry, nullptr) << aWhere << " key " << key;
      ASSERT_EQ(entry->mValue, it->second) << aWhere << " key " << key;
    }
  }
  if (aTable.HasStore()) {
    const uint32_t c = aTable.Capacity();
    // c & (c - 1) clears the lowest set bit, so it is zero only for powers of two: 8 & 7 is 0, but
    // 12 & 11 is 8.
    ASSERT_TRUE(c >= 8 && c <= (1u << 26) && (c & (c - 1)) == 0) << aWhere;
    ASSERT_LE(aTable.EntryCount() + aTable.RemovedCount(), c - c / 4) << aWhere;
  }
}

TEST_F(EntryHashTable, OperationSequencesMatchAModel) {
  const Script scripts[] = {
      {"grow-and-drain",
       Identity,
       {{Step::kAdd, 0, 500, 1}, {Step::kRemove, 0, 500, 2}, {Step::kRemove, 1, 500, 2}}},
      {"churn",
       FewBuckets,
       {{Step::kAdd, 0, 40, 1},
        {Step::kRemove, 0, 40, 3},
        {Step::kAdd, 40, 80, 1},
        {Step::kRemove, 1, 80, 2},
        {Step::kAdd, 0, 80, 5}}},
      {"markers-then-compress",
       FewBuckets,
       {{Step::kAdd, 0, 12, 1},
        {Step::kRemoveNoShrink, 0, 12, 2},
        {Step::kAdd, 100, 110, 1},
        {Step::kRemoveNoShrink, 100, 110, 3},
        {Step::kAdd, 200, 230, 1}}},
      {"iterate-remove",
       Scrambled,
       {{Step::kAdd, 0, 300, 1},
        {Step::kIterateRemove, 0, 300, 3},
        {Step::kAdd, 300, 400, 1},
        {Step::kIterateRemove, 0, 400, 1}}},
      {"clear-and-reuse",
       Scrambled,
       {{Step::kAdd, 0, 50, 1},
        {Step::kClearEntries, 0, 0, 1},
        {Step::kAdd, 25, 90, 1},
        {Step::kRemove, 25, 90, 4}}},
  };
  for (const Script& script : scripts) {
    sHashOf = script.mHash;
    bqEntryHashTable table(&kOps, sizeof(Entry));
    std::map<uint32_t, uint32_t> model;
    // Rises with each add, so a key added again gets a new value and a stale one would be noticed.
    uint32_t value = 1;
    int stepIndex = 0;
    for (const Step& step : script.mSteps) {
      const std::string where = std::string(script.mName) + " step " + std::to_string(stepIndex++);
      switch (step.mKind) {
        case Step::kAdd:
          for (uint32_t k = step.mFirst; k < step.mLast; k += step.mStride) {
            Add(table, k, value);
            model[k] = value++;
            const uint32_t c = table.Capacity();
            // Checked after every add and not just at the end of the step, so a limit broken
            // briefly in mid-growth would still show.
            ASSERT_LE(table.EntryCount() + table.RemovedCount(), c - c / 4) << where;
          }
          break;
        case Step::kRemove:
          for (uint32_t k = step.mFirst; k < step.mLast; k += step.mStride) {
            // Some scripts name keys that are already gone; removing those must change nothing,
            // just as erase does on the model.
            table.RemoveKey(&k);
            model.erase(k);
            // Removal leaves no table that the shrink rule would still act on.
            const uint32_t c = table.Capacity();
            ASSERT_FALSE(table.RemovedCount() >= c / 4 && c > 8 && table.EntryCount() <= c / 4)
                << where;
          }
          break;
        case Step::kRemoveNoShrink: {
          const uint32_t capacity = table.Capacity();
          for (uint32_t k = step.mFirst; k < step.mLast; k += step.mStride) {
            // The removal takes an entry pointer, so the key is looked up first and absent keys
            // are skipped.
            if (void* entry = table.Lookup(&k)) {
              table.RemoveEntryNoShrink(entry);
              model.erase(k);
            }
          }
          ASSERT_EQ(table.Capacity(), capacity) << where;
          break;
        }
        case Step::kIterateRemove: {
          const uint32_t capacity = table.Capacity();
          std::set<uint32_t> seen;
          {
            // The iterator has its own scope because the table may shrink when it is destroyed;
            // the capacity check must come before that.
            bqEntryHashTable::Iterator iter(&table);
            for (; !iter.Done(); iter.Next()) {
              // Copied out of the entry because RemoveCurrent lets the clear callback overwrite
              // the stored key, which the model still needs.
              const uint32_t key = static_cast<Entry*>(iter.Get())->mKey;
              ASSERT_TRUE(seen.insert(key).second) << where << " visited twice: " << key;
              if (key % step.mStride == 0) {
                iter.RemoveCurrent();
                model.erase(key);
              }
            }
            ASSERT_EQ(table.Capacity(), capacity) << where;
          }
          break;
        }
        case Step::kClearEntries: {
          const uint32_t capacity = table.Capacity();
          table.ClearEntries();
          model.clear();
          ASSERT_EQ(table.Capacity(), capacity) << where;
          break;
        }
      }
      // 600 lies above the largest key in any script, 499, so some keys that were never added are
      // checked too.
      CheckAgainstModel(table, model, 600, where);
    }
  }
}

TEST_F(EntryHashTable, IterationVisitsEachEntryOnceAndShrinksWhenFinished) {
  bqEntryHashTable table(&kOps, sizeof(Entry));
  for (uint32_t k = 0; k < 100; ++k) {
    Add(table, k);
  }
  ASSERT_EQ(table.Capacity(), 256u);
  std::set<uint32_t> visited;
  {
    bqEntryHashTable::Iterator iter(&table);
    bqEntryHashTable::Iterator end = bqEntryHashTable::Iterator::InitPlain(&table);
    EXPECT_TRUE(end.Done());
    // Stops by comparing step counts with the end iterator instead of calling Done(), so removals
    // during the loop must not upset that count.
    for (; iter.Steps() != end.Steps(); iter.Next()) {
      const uint32_t key = static_cast<Entry*>(iter.Get())->mKey;
      visited.insert(key);
      if (key >= 10) {
        iter.RemoveCurrent();
      }
    }
    EXPECT_EQ(table.Capacity(), 256u);
    EXPECT_EQ(table.EntryCount(), 10u);
  }
  EXPECT_EQ(visited.size(), 100u);
  // Shrinking waits for the iterator to go away and then jumps from 256 straight to 16: ten
  // entries exceed the 6 that 8 slots allow but fit the 12 of 16.
  EXPECT_EQ(table.Capacity(), 16u);

  bqEntryHashTable empty(&kOps, sizeof(Entry));
  bqEntryHashTable::Iterator none(&empty);
  EXPECT_TRUE(none.Done());
}

TEST_F(EntryHashTable, ChaosIterationVisitsTheSameSet) {
  bqEntryHashTable table(&kOps, sizeof(Entry));
  for (uint32_t k = 0; k < 40; ++k) {
    Add(table, k);
  }
  auto collect = [&] {
    std::vector<uint32_t> keys;
    for (bqEntryHashTable::Iterator iter(&table); !iter.Done(); iter.Next()) {
      keys.push_back(static_cast<Entry*>(iter.Get())->mKey);
    }
    return keys;
  };
  // The reference order must be collected before chaos mode is switched on.
  const std::vector<uint32_t> plain = collect();
  gChaosModeCounter = 1;
  gChaosFeatures = 0x10;
  srand(12345);
  bool rotated = false;
  for (int i = 0; i < 5; ++i) {
    std::vector<uint32_t> chaotic = collect();
    // A chaotic pass may happen to start where the plain one does, so one differing order among
    // the five is enough.
    rotated = rotated || chaotic != plain;
    // The sizes are compared first because the sets below would hide a key visited twice.
    ASSERT_EQ(chaotic.size(), plain.size());
    EXPECT_EQ(std::set<uint32_t>(chaotic.begin(), chaotic.end()),
              std::set<uint32_t>(plain.begin(), plain.end()));
  }
  EXPECT_TRUE(rotated);
}

TEST_F(EntryHashTable, ClearAllClearEntriesAndMoveAssign) {
  bqEntryHashTable table(&kOps, sizeof(Entry));
  for (uint32_t k = 0; k < 20; ++k) {
    Add(table, k, k);
  }
  const uint32_t capacity = table.Capacity();
  table.ClearEntries();
  // Exactly one clear per entry. The growth during the adds contributed none, since it moves
  // entries without clearing them.
  EXPECT_EQ(sCalls.mClear, 20);
  EXPECT_EQ(table.Capacity(), capacity);
  EXPECT_EQ(table.EntryCount(), 0u);
  EXPECT_EQ(Find(table, 3), nullptr);

  for (uint32_t k = 0; k < 20; ++k) {
    Add(table, k, k);
  }
  // Restarts the counts so that the checks below cover only the move and ClearAll.
  sCalls = Calls();
  bqEntryHashTable other(&kOps, sizeof(Entry));
  other.MoveAssign(table);
  // Storage changes hands as a whole, so no entry is moved one by one.
  EXPECT_EQ(sCalls.mMove, 0);
  EXPECT_EQ(other.EntryCount(), 20u);
  EXPECT_EQ(other.Generation(), 1u);
  EXPECT_EQ(Find(other, 7)->mValue, 7u);
  EXPECT_EQ(table.EntryCount(), 0u);
  EXPECT_FALSE(table.HasStore());
  Add(table, 1);  // the source is reusable
  EXPECT_EQ(table.EntryCount(), 1u);

  other.ClearAll();
  // The 20 moved entries are cleared once each by their new owner; the move itself cleared
  // nothing.
  EXPECT_EQ(sCalls.mClear, 20);
  EXPECT_EQ(other.Capacity(), 0u);
  EXPECT_EQ(other.Generation(), 0u);
  Add(other, 1);
  // Unlike ClearEntries, ClearAll gives up the storage, so the table starts again at 8 slots and
  // not at the 32 it had taken over.
  EXPECT_EQ(other.Capacity(), 8u);
}

TEST_F(EntryHashTable, SlotHandleRemoveAndMove) {
  bqEntryHashTable table(&kOps, sizeof(Entry));
  Add(table, 4, 40);
  uint32_t key = 4;
  bqEntryHashTable::SlotHandle first = table.AddInfallible(&key);
  bqEntryHashTable::SlotHandle moved(std::move(first));
  // The moved-from handle must let go of the table, so that only one handle can act on the slot.
  EXPECT_EQ(first.Table(), nullptr);
  ASSERT_TRUE(moved.HasEntry());
  moved.RemoveEntry();
  EXPECT_EQ(table.EntryCount(), 0u);
  EXPECT_EQ(Find(table, 4), nullptr);
}

// The expected messages are regular expressions, hence the escaped brackets and bars. 2^25 is the
// largest length accepted, so the first case goes one above it; the last pairs 8-byte entries with
// 12-byte ones.
TEST(EntryHashTableDeathTest, ConstructionAndMoveAssertions) {
  EXPECT_DEATH(bqEntryHashTable(&kOps, sizeof(Entry), (1u << 25) + 1),
               "HLV_CRASH\\(Initial length is too large\\)");
  EXPECT_DEATH(
      {
        bqEntryHashTable a(&kOps, sizeof(Entry));
        bqEntryHashTable b(&kOtherOps, sizeof(Entry));
        a.MoveAssign(b);
      },
      "HLV_RELEASE_ASSERT\\(mOps == aOther.mOps \\|\\| !mOps\\)");
  EXPECT_DEATH(
      {
        bqEntryHashTable a(&kOps, sizeof(Entry));
        bqEntryHashTable b(&kOps, 12);
        a.MoveAssign(b);
      },
      "HLV_RELEASE_ASSERT\\(mEntrySize == aOther.mEntrySize \\|\\| !mEntrySize\\)");
}

TEST(bqBaseHashtable, TypedMapOverTheEntryTable) {
  bqBaseHashtable<bqUint32HashKey, std::string> map;
  for (uint32_t k = 0; k < 50; ++k) {
    map.InsertOrUpdate(k, std::to_string(k));
  }
  // Replaces the value of a present key, so the count stays at 50.
  map.InsertOrUpdate(7, std::string("seven"));
  EXPECT_EQ(map.Count(), 50u);
  EXPECT_EQ(map.Get(7), "seven");
  EXPECT_EQ(map.Get(99), "");
  // Still null after Get(99), which shows that Get returns an empty string for an absent key
  // without inserting one.
  EXPECT_EQ(map.Lookup(99), nullptr);
  EXPECT_FALSE(map.MaybeGet(99).has_value());
  // Inserts an empty string for the absent key and appends to it in place.
  map.LookupOrInsert(99) += "x";
  EXPECT_EQ(*map.Lookup(99), "x");
  EXPECT_EQ(map.Extract(3).value(), "3");
  EXPECT_FALSE(map.Contains(3));
  EXPECT_TRUE(map.Remove(4));
  EXPECT_FALSE(map.Remove(4));

  size_t visited = 0;
  for (auto iter = map.Iter(); !iter.Done(); iter.Next()) {
    if (iter.Key() % 2 == 0) {
      iter.Remove();
    }
    ++visited;
  }
  // 50 keys, plus 99, minus 3 and 4. Removing the current entry neither skips nor repeats others.
  EXPECT_EQ(visited, 49u);
  for (auto iter = map.Iter(); !iter.Done(); iter.Next()) {
    EXPECT_EQ(iter.Key() % 2, 1u);
  }

  int a = 0;
  bqBaseHashtable<bqPtrHashKey<int>, int> byPointer;
  byPointer.InsertOrUpdate(&a, 5);
  EXPECT_EQ(byPointer.Get(&a), 5);
  map.Clear();
  EXPECT_EQ(map.Count(), 0u);
}

}  // namespace

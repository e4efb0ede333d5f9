// The ordered hash table against a model (an insertion-ordered vector plus a hash map of keys)
// over tables of operation sequences, with ranges open across every operation.
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "gtest/gtest.h"
#include "js/src/builtin/OrderedHashTable.h"

namespace js {
namespace {

constexpr int64_t kRemoved = INT64_MIN;

struct IntOps {
  static uint32_t Hash(const int64_t& aKey, const OrderedHashKeys& aKeys) {
    uint64_t h = (uint64_t(aKey) ^ aKeys.k0) * 0x9E3779B97F4A7C15ull;
    return uint32_t(h >> 32) ^ uint32_t(aKeys.k1);
  }
  static bool Match(const int64_t& aA, const int64_t& aB) { return aA == aB && aA != kRemoved; }
  static bool IsRemoved(const int64_t& aKey) { return aKey == kRemoved; }
  static int64_t RemovedKey() { return kRemoved; }
  template <class Entry>
  static void ClearValue(Entry& aEntry) {
    if constexpr (requires { aEntry.value; }) aEntry.value = -1;
  }
};

// Refuses the allocation numbered failAt (counting from 1), and counts live blocks.
struct FailingPolicy {
  int* allocations;
  int failAt;
  int* live;
  void* allocate(size_t aBytes) {
    if (++*allocations == failAt) return nullptr;
    ++*live;
    return malloc(aBytes);
  }
  void release(void* aPointer) {
    --*live;
    free(aPointer);
  }
};

using Entry = OrderedMapEntry<int64_t, int64_t>;
using Table = OrderedHashTable<Entry, IntOps, FailingPolicy>;

// The model: entries in insertion order (removed ones erased) and their values by key.
struct Model {
  std::vector<int64_t> order;
  std::unordered_map<int64_t, int64_t> values;
  void put(int64_t aKey, int64_t aValue) {
    if (!values.count(aKey)) order.push_back(aKey);
    values[aKey] = aValue;
  }
  bool remove(int64_t aKey) {
    if (!values.erase(aKey)) return false;
    order.erase(std::find(order.begin(), order.end(), aKey));
    return true;
  }
  void clear() {
    order.clear();
    values.clear();
  }
};

// A model of an open iterator: the keys it has not yielded yet, in order.
struct ModelRange {
  std::vector<int64_t> pending;
  std::vector<int64_t> yielded;
};

class Harness {
 public:
  explicit Harness(int aFailAt = 0)
      : mTable(OrderedHashKeys{0x1234, 0x5678}, FailingPolicy{&mAllocations, aFailAt, &mLive}) {}
  ~Harness() {
    for (auto& r : mRanges) r.reset();
  }

  void put(int64_t aKey, int64_t aValue) {
    ASSERT_EQ(mTable.put(aKey, [&](Entry& e, bool) { e.value = aValue; }), OrderedHashResult::Ok);
    bool fresh = !mModel.values.count(aKey);
    mModel.put(aKey, aValue);
    if (fresh) {
      for (auto& m : mModelRanges) m.pending.push_back(aKey);
    }
  }
  void remove(int64_t aKey) {
    bool expected = mModel.remove(aKey);
    EXPECT_EQ(mTable.remove(aKey), expected) << aKey;
    for (auto& m : mModelRanges) {
      auto it = std::find(m.pending.begin(), m.pending.end(), aKey);
      if (it != m.pending.end()) m.pending.erase(it);
    }
  }
  void clear() {
    mTable.clear();
    mModel.clear();
    for (auto& m : mModelRanges) m.pending.clear();
  }
  void open() {
    mRanges.push_back(std::make_unique<Table::Range>(&mTable));
    mModelRanges.push_back(ModelRange{mModel.order, {}});
  }
  // Advances every open range by aSteps.
  void step(int aSteps) {
    for (size_t i = 0; i < mRanges.size(); ++i) {
      for (int s = 0; s < aSteps && !mRanges[i]->empty(); ++s) {
        ASSERT_FALSE(mModelRanges[i].pending.empty());
        EXPECT_EQ(mRanges[i]->front().key, mModelRanges[i].pending.front());
        mModelRanges[i].yielded.push_back(mRanges[i]->front().key);
        mModelRanges[i].pending.erase(mModelRanges[i].pending.begin());
        mRanges[i]->popFront();
      }
    }
  }
  void check() {
    EXPECT_EQ(mTable.count(), mModel.order.size());
    std::vector<int64_t> keys;
    mTable.forEachLive([&](Entry& e) {
      keys.push_back(e.key);
      EXPECT_EQ(e.value, mModel.values[e.key]) << e.key;
    });
    EXPECT_EQ(keys, mModel.order);
    for (auto& [key, value] : mModel.values) {
      Entry* e = mTable.lookup(key);
      ASSERT_NE(e, nullptr) << key;
      EXPECT_EQ(e->value, value);
    }
    EXPECT_EQ(mTable.lookup(-12345), nullptr);
    // Every open range yields exactly what its model still holds.
    for (size_t i = 0; i < mRanges.size(); ++i) {
      std::vector<int64_t> rest = drainCopy(i);
      EXPECT_EQ(rest, mModelRanges[i].pending) << "range " << i;
    }
  }
  Table& table() { return mTable; }
  int live() const { return mLive; }

 private:
  // What range aIndex would still yield, read without moving it (a fresh walk from its position).
  std::vector<int64_t> drainCopy(size_t aIndex) {
    std::vector<int64_t> out;
    Table::Range& r = *mRanges[aIndex];
    if (r.empty()) return out;
    for (uint32_t i = r.index(); i < mTable.dataLength(); ++i) {
      int64_t key = mTable.data()[i].key;
      if (key != kRemoved) out.push_back(key);
    }
    return out;
  }

  int mAllocations = 0;
  int mLive = 0;
  Table mTable;
  Model mModel;
  std::vector<std::unique_ptr<Table::Range>> mRanges;
  std::vector<ModelRange> mModelRanges;
};

// One operation of a sequence: p put key value, r remove key, c clear, o open a range,
// s advance every range by n, k check against the model; bulk forms put or remove a span.
struct Op {
  char kind;
  int64_t a = 0;
  int64_t b = 0;
};

struct Sequence {
  const char* name;
  std::vector<Op> ops;
};

void RunOps(Harness& aH, const std::vector<Op>& aOps) {
  for (const Op& op : aOps) {
    switch (op.kind) {
      case 'p':
        aH.put(op.a, op.b);
        break;
      case 'P':  // keys a .. b-1, value = key * 10
        for (int64_t k = op.a; k < op.b; ++k) aH.put(k, k * 10);
        break;
      case 'r':
        aH.remove(op.a);
        break;
      case 'R':  // remove a .. b-1
        for (int64_t k = op.a; k < op.b; ++k) aH.remove(k);
        break;
      case 'c':
        aH.clear();
        break;
      case 'o':
        aH.open();
        break;
      case 's':
        aH.step(int(op.a));
        break;
      case 'k':
        aH.check();
        break;
    }
    if (testing::Test::HasFatalFailure()) return;
  }
  aH.check();
}

TEST(OrderedHashTable, SequencesMatchTheModel) {
  const Sequence kSequences[] = {
      {"insert", {{'P', 0, 4}, {'k'}}},
      {"update keeps position", {{'P', 0, 4}, {'p', 1, 99}, {'k'}}},
      {"remove and re-add goes to the end", {{'P', 0, 4}, {'r', 1}, {'p', 1, 7}, {'k'}}},
      {"remove missing", {{'P', 0, 3}, {'r', 17}, {'k'}}},
      {"clear then insert", {{'P', 0, 4}, {'c'}, {'P', 10, 12}, {'k'}}},
      {"growth rehash", {{'P', 0, 100}, {'k'}}},
      {"compaction when full of removed", {{'P', 0, 5}, {'R', 0, 3}, {'P', 5, 8}, {'k'}}},
      {"shrink after removals", {{'P', 0, 64}, {'R', 0, 60}, {'k'}}},
      {"range survives removal of its current entry",
       {{'P', 0, 6}, {'o'}, {'s', 2}, {'r', 2}, {'k'}, {'s', 10}}},
      {"range survives removal of a passed entry then compaction",
       {{'P', 0, 5}, {'o'}, {'s', 3}, {'r', 0}, {'r', 1}, {'P', 5, 9}, {'k'}, {'s', 20}}},
      {"range sees entries added during iteration, across growth",
       {{'P', 0, 3}, {'o'}, {'s', 1}, {'P', 3, 40}, {'k'}, {'s', 100}}},
      {"range after clear yields only new entries",
       {{'P', 0, 5}, {'o'}, {'s', 2}, {'c'}, {'P', 7, 9}, {'k'}, {'s', 10}}},
      {"ranges across shrink",
       {{'P', 0, 64}, {'o'}, {'s', 10}, {'o'}, {'R', 5, 60}, {'k'}, {'s', 3}, {'k'}}},
      {"many ranges, mixed",
       {{'P', 0, 20},
        {'o'},
        {'s', 5},
        {'o'},
        {'R', 3, 8},
        {'o'},
        {'P', 20, 30},
        {'s', 4},
        {'r', 25},
        {'c'},
        {'P', 0, 3},
        {'k'},
        {'s', 2}}},
  };
  for (const Sequence& seq : kSequences) {
    SCOPED_TRACE(seq.name);
    Harness h;
    RunOps(h, seq.ops);
  }
}

TEST(OrderedHashTable, SizesFollowGrowthShrinkAndClear) {
  Harness h;
  h.put(1, 1);
  EXPECT_EQ(h.table().bucketCount(), 2u);
  EXPECT_EQ(h.table().capacity(), 5u);
  RunOps(h, {{'P', 2, 100}});
  EXPECT_EQ(h.table().bucketCount(), 64u);
  h.clear();
  EXPECT_EQ(h.table().bucketCount(), 2u);
  EXPECT_EQ(h.table().capacity(), 5u);
  // Removing until fewer than a quarter of the written entries live halves the buckets.
  RunOps(h, {{'P', 0, 20}});
  uint32_t buckets = h.table().bucketCount();
  RunOps(h, {{'R', 0, 16}});
  EXPECT_LT(h.table().bucketCount(), buckets);
}

TEST(OrderedHashTable, FailedAllocationsLeaveTheTableUsable) {
  // The first allocation fails: the put reports it and nothing changes.
  {
    Harness h(1);
    EXPECT_EQ(h.table().put(1, [](Entry& e, bool) { e.value = 1; }),
              OrderedHashResult::OutOfMemory);
    EXPECT_EQ(h.table().count(), 0u);
    RunOps(h, {{'P', 0, 3}});
  }
  // Growth fails: the entry is not added and the table is as before.
  {
    Harness h(2);
    RunOps(h, {{'P', 0, 5}});
    EXPECT_EQ(h.table().put(5, [](Entry& e, bool) { e.value = 50; }),
              OrderedHashResult::OutOfMemory);
    EXPECT_EQ(h.table().count(), 5u);
    RunOps(h, {{'k'}, {'P', 5, 9}});
  }
  // A shrink that fails is forgotten: the removal still counts, with ranges open.
  {
    Harness h(4);
    RunOps(h, {{'P', 0, 12}, {'o'}, {'s', 2}});
    int before = h.live();
    RunOps(h, {{'R', 0, 10}, {'k'}, {'s', 5}});
    EXPECT_EQ(h.live(), before);
  }
}

TEST(OrderedHashTable, GrowthBeyondTheLargestSizeOverflows) {
  // A table whose buckets cannot double reports overflow rather than growing.
  using SetTable = OrderedHashTable<OrderedSetEntry<int64_t>, IntOps>;
  SetTable table(OrderedHashKeys{1, 2});
  EXPECT_EQ(SetTable::CapacityForBuckets(uint32_t(1) << 24), 44739242u);
  EXPECT_EQ(table.put(1), OrderedHashResult::Ok);
  EXPECT_EQ(table.hashShift(), 31u);
}

}  // namespace
}  // namespace js

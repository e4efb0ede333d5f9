// The preference table against a std::unordered_map model, and its layout rules: key hash,
// first allocation, growth, clean-up of removed slots, shrinking and in-place rehash.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "modules/libpref/store/PrefNameArena.h"
#include "modules/libpref/store/PrefRecord.h"
#include "modules/libpref/store/PrefTable.h"

namespace {

// The empty name, "buujpd{" and "ajrmnjn" all get the key 0xFFFFFFFE, so an equal key does not
// prove an equal name and a lookup has to compare the names as well.
TEST(PrefTable, KeyHash) {
  struct {
    const char* mName;
    uint32_t mKey;
  } const kCases[] = {
      {"", 0xFFFFFFFEu},
      {"a", 0x26C54A10u},
      {"browser.startup.page", 0xAA91CC52u},
      {"accessibility.AOM.enabled", 0xA4138D44u},
      // Names whose scrambled hash is 0 and 1, the free and removed marks.
      {"buujpd{", 0xFFFFFFFEu},
      {"ajrmnjn", 0xFFFFFFFEu},
  };
  for (const auto& row : kCases) {
    EXPECT_EQ(PrefTableKeyHash(row.mName), row.mKey) << row.mName;
  }
}

// Records named in one arena, owned by the table once stored.
class TableModel {
 public:
  // The shift encodes the capacity of the first allocation as 2^(32 - aShift): 30 gives 4 slots,
  // 20 gives 4096.
  explicit TableModel(uint32_t aShift) : mTable(aShift) {}

  PrefRecord* NewRecord(const std::string& aName) {
    const char* name = mArena.CopyString(aName.data(), aName.size());
    return new PrefRecord(name, uint32_t(aName.size()), PrefType::Int);
  }

  void Add(const std::string& aName) {
    // The slot found here is handed on to the table's Add() below. Only the arena and the new
    // record are touched in between, so the result still fits the table when it is used.
    PrefTable::AddPtr ptr = mTable.LookupForAdd(aName.c_str());
    if (ptr.mFound) {
      ASSERT_EQ(mModel.count(aName), 1u) << aName;
      return;
    }
    ASSERT_EQ(mModel.count(aName), 0u) << aName;
    PrefRecord* record = NewRecord(aName);
    ASSERT_TRUE(mTable.Add(ptr, record));
    mModel[aName] = record;
  }
  // PutNew() gets no earlier lookup result, so the name must be absent, and the model is asked
  // first. A failed ASSERT leaves just this helper, not the test that called it.
  void PutNew(const std::string& aName) {
    ASSERT_EQ(mModel.count(aName), 0u);
    PrefRecord* record = NewRecord(aName);
    ASSERT_TRUE(mTable.PutNew(aName.c_str(), record));
    mModel[aName] = record;
  }
  void Remove(const std::string& aName) {
    mTable.Remove(aName.c_str());
    mModel.erase(aName);
  }
  void RemoveIfPrefix(const std::string& aPrefix) {
    // compare() looks at no more than the first aPrefix.size() characters, so a name shorter than
    // the prefix does not match. The model is filtered by the same test, which keeps both sides in
    // step.
    mTable.RemoveIf([&](PrefRecord* aRecord) {
      return std::string(aRecord->Name()).compare(0, aPrefix.size(), aPrefix) == 0;
    });
    std::erase_if(mModel, [&](const auto& aEntry) {
      return aEntry.first.compare(0, aPrefix.size(), aPrefix) == 0;
    });
  }

  // Every model name is found as its own record, absent names are not, the counts agree and a
  // slot walk sees exactly the model's records.
  void Check(const std::string& aStep) {
    SCOPED_TRACE(aStep);
    ASSERT_EQ(mTable.LiveCount(), mModel.size());
    // Looking up by name shows that probing reaches each record. The slot walk below shows the
    // reverse, that the table holds nothing the model lacks.
    for (const auto& [name, record] : mModel) {
      ASSERT_EQ(mTable.Lookup(name.c_str()), record) << name;
    }
    // One test stores the empty name, so a name is expected to be missing only if the model lacks
    // it.
    for (const char* absent : {"absent", "", "x.9999"}) {
      if (!mModel.count(absent)) {
        ASSERT_EQ(mTable.Lookup(absent), nullptr) << absent;
      }
    }
    uint32_t live = 0;
    uint32_t removed = 0;
    // Both counts are rebuilt from the raw slots, so a counter that drifts away from the slot
    // marks is caught here.
    for (uint32_t i = 0; i < mTable.SlotCount(); ++i) {
      uint32_t hash = mTable.SlotHash(i);
      if (PrefTable::IsLiveHash(hash)) {
        ++live;
        PrefRecord* record = mTable.SlotRecord(i);
        ASSERT_NE(record, nullptr);
        // at() throws for a name the model does not hold, which fails the test too.
        ASSERT_EQ(mModel.at(record->Name()), record);
        // A stored hash may carry the collision flag on top of the key, so the flag is masked out
        // before the comparison.
        ASSERT_EQ(hash & ~PrefTable::kCollisionFlag, PrefTableKeyHash(record->Name()));
      } else if (hash == PrefTable::kRemovedKey) {
        ++removed;
      }
    }
    ASSERT_EQ(live, mTable.LiveCount());
    ASSERT_EQ(removed, mTable.RemovedCount());
    // Removed slots count towards the load just as live ones do. With 4096 slots the bound is
    // 3073.
    ASSERT_LE(uint64_t(live) + removed, uint64_t(mTable.Capacity()) * 3 / 4 + 1);
  }

  PrefTable mTable;
  PrefNameArena mArena;
  std::unordered_map<std::string, PrefRecord*> mModel;
};

std::string Name(const char* aPrefix, int aIndex) { return aPrefix + std::to_string(aIndex); }

struct Op {
  enum Kind { Add, PutNew, Remove, RemovePrefix, Rehash, Capacity, Clear } mKind;
  const char* mPrefix;
  int mFrom;
  int mTo;  // names mPrefix + [mFrom, mTo); for Capacity and Clear the slot count
  // With a stride of 2, the range [0, 400) covers 0, 2, 4 and so on up to 398, which is 200 names.
  int mStride = 1;
};

struct Sequence {
  const char* mName;
  uint32_t mShift;
  std::vector<Op> mOps;
};

// The sizes are picked around the three-quarter limit. 700 names cannot fit in 512 slots, so the
// first sequence grows from 4 slots to at least 1024. In the rehash sequence 90 names stay below
// the 96 that 128 slots take, so nothing grows before the first rehash. The last "p." pass of the
// mix adds only duplicates.
const Sequence kSequences[] = {
    {"GrowFromFourSlots", 30, {{Op::Add, "a.", 0, 700}}},
    {"PutNewAndAddMix",
     28,
     {{Op::PutNew, "p.", 0, 300}, {Op::Add, "q.", 0, 300}, {Op::Add, "p.", 0, 300}}},
    {"RemoveEveryOtherThenRefill",
     26,
     {{Op::Add, "a.", 0, 400},
      {Op::Remove, "a.", 0, 400, 2},
      {Op::Add, "b.", 0, 400},
      {Op::Add, "a.", 0, 400, 2}}},
    {"RemovalsShrink", 30, {{Op::Add, "a.", 0, 1000}, {Op::Remove, "a.", 0, 990}}},
    {"RemovingPassCompacts",
     24,
     {{Op::Add, "x.", 0, 500},
      {Op::Add, "y.", 0, 20},
      {Op::RemovePrefix, "x.", 0, 0},
      {Op::Add, "x.", 0, 30}}},
    {"RehashInPlaceAfterRemovals",
     25,
     {{Op::Add, "a.", 0, 90},
      {Op::Remove, "a.", 0, 90, 3},
      {Op::Rehash, "", 0, 0},
      {Op::Add, "c.", 0, 40},
      {Op::Remove, "c.", 0, 40, 2},
      {Op::Rehash, "", 0, 0},
      {Op::Add, "a.", 0, 90, 3}}},
    {"ChangeCapacityBothWays",
     26,
     {{Op::Add, "a.", 0, 40},
      {Op::Capacity, "", 256, 256},
      {Op::Capacity, "", 64, 64},
      {Op::Add, "b.", 0, 60}}},
    {"ClearAndReserve",
     30,
     {{Op::Add, "a.", 0, 100}, {Op::Clear, "", 128, 128}, {Op::Add, "a.", 0, 50}}},
};

TEST(PrefTable, MatchesModelOverOperationSequences) {
  for (const Sequence& sequence : kSequences) {
    SCOPED_TRACE(sequence.mName);
    TableModel model(sequence.mShift);
    int step = 0;
    for (const Op& op : sequence.mOps) {
      std::string label = std::string(sequence.mName) + " op " + std::to_string(step++);
      switch (op.mKind) {
        case Op::Add:
        case Op::PutNew:
        case Op::Remove:
          for (int i = op.mFrom; i < op.mTo; i += op.mStride) {
            std::string name = Name(op.mPrefix, i);
            if (op.mKind == Op::Add) {
              model.Add(name);
            } else if (op.mKind == Op::PutNew) {
              model.PutNew(name);
            } else {
              model.Remove(name);
            }
            // Check() walks the whole table, so it runs for a sample of the names: indices 0, 37,
            // 74 and so on with a stride of 1, but 0, 74, 148 with a stride of 2.
            if (i % 37 == 0) {
              model.Check(label + " at " + name);
            }
          }
          break;
        case Op::RemovePrefix:
          model.RemoveIfPrefix(op.mPrefix);
          break;
        case Op::Rehash:
          // A rehash must not change which records are stored, so the model needs no matching
          // step. It has to clear every removed mark.
          model.mTable.RehashInPlace();
          EXPECT_EQ(model.mTable.RemovedCount(), 0u);
          break;
        case Op::Capacity:
          // The capacity must be exactly the one asked for. The 40 names held at this point fit
          // even in 64 slots, whose limit is 48.
          EXPECT_EQ(model.mTable.ChangeCapacity(uint32_t(op.mFrom)),
                    PrefTable::CapacityChange::Done);
          EXPECT_EQ(model.mTable.Capacity(), uint32_t(op.mFrom));
          break;
        case Op::Clear:
          // The table owns the records, so the model's pointers are of no use once it is cleared.
          // They are dropped before Check() runs.
          model.mTable.ClearAndReserve(uint32_t(op.mFrom));
          model.mModel.clear();
          EXPECT_EQ(model.mTable.Capacity(), uint32_t(op.mFrom));
          break;
      }
      model.Check(label);
    }
  }
}

// Nothing is allocated before the first insertion, yet a lookup must already work. The shift of 20
// then gives 2^(32 - 20) = 4096 slots.
TEST(PrefTable, FirstInsertionAllocatesTheEncodedCapacity) {
  TableModel model(20);
  EXPECT_EQ(model.mTable.Capacity(), 0u);
  EXPECT_EQ(model.mTable.Lookup("a"), nullptr);
  model.PutNew("a");
  EXPECT_EQ(model.mTable.Capacity(), 4096u);
}

TEST(PrefTable, GrowsAtThreeQuartersCountingRemovedSlots) {
  TableModel model(20);
  // The limit for 4096 slots is 4096 * 3 / 4 = 3072 taken slots. The loop stops one short of it,
  // and the later insertion that finds 3072 taken doubles the table.
  for (int i = 0; i < 3071; ++i) {
    model.PutNew(Name("n.", i));
  }
  model.PutNew("n.last");  // the 3072nd record still fits
  EXPECT_EQ(model.mTable.Capacity(), 4096u);
  model.PutNew("n.more");
  EXPECT_EQ(model.mTable.Capacity(), 8192u);
  EXPECT_EQ(model.mTable.LiveCount(), 3073u);
  model.Check("after growth");
}

TEST(PrefTable, ManyRemovedSlotsRebuildAtTheSameSize) {
  TableModel model(20);
  // Find records whose slots are marked removed (not freed) when taken out, until a quarter of
  // the table is removed slots at the load limit.
  int next = 0;
  while (model.mTable.LiveCount() + model.mTable.RemovedCount() < 3072) {
    model.PutNew(Name("n.", next++));
  }
  // A removal that marks its slot keeps the sum of live and removed at 3072, while one that frees
  // it lowers the sum and the inner loop tops it up. Marks therefore pile up without a growth. The
  // bound of 20000 ends the search if they do not.
  for (int i = 0; i < 20000 && model.mTable.RemovedCount() < 1024; ++i) {
    std::string name = Name("n.", i);
    model.Remove(name);
    // Keep the load at the limit by adding a new name for every slot that became free.
    while (model.mTable.LiveCount() + model.mTable.RemovedCount() < 3072) {
      model.PutNew(Name("n.", next++));
    }
  }
  // 1024 is a quarter of 4096. Without this many removed slots the next insertion would not
  // exercise the clean-up, so the test stops here if the setup fell short.
  ASSERT_GE(model.mTable.RemovedCount(), 1024u);
  ASSERT_EQ(model.mTable.Capacity(), 4096u);
  uint32_t live = model.mTable.LiveCount();
  uint64_t generation = model.mTable.Generation();
  // The load is at the limit, but enough of it is removed slots that a rebuild at 4096 makes room.
  // The generation goes up by one even though the capacity stays the same.
  model.PutNew("n.trigger");
  EXPECT_EQ(model.mTable.Capacity(), 4096u);
  EXPECT_EQ(model.mTable.RemovedCount(), 0u);
  EXPECT_EQ(model.mTable.LiveCount(), live + 1);
  EXPECT_EQ(model.mTable.Generation(), generation + 1);
  model.Check("after clean-up");
}

TEST(PrefTable, ChangeCapacityKeepsRecordsAndCountsAGeneration) {
  TableModel model(26);
  for (int i = 0; i < 40; ++i) {
    model.Add(Name("a.", i));
  }
  uint64_t generation = model.mTable.Generation();
  ASSERT_EQ(model.mTable.ChangeCapacity(512), PrefTable::CapacityChange::Done);
  EXPECT_EQ(model.mTable.Generation(), generation + 1);
  EXPECT_EQ(model.mTable.RemovedCount(), 0u);
  model.Check("after change");

  // A refused change must leave the capacity and the generation as they were, since nothing was
  // moved.
  EXPECT_EQ(model.mTable.ChangeCapacity(PrefTable::kMaxCapacity + 1),
            PrefTable::CapacityChange::Failed);
  EXPECT_EQ(model.mTable.Capacity(), 512u);
  EXPECT_EQ(model.mTable.Generation(), generation + 1);
  model.Add("a.after");
  model.Check("usable after a refused change");
}

// Three of the four names share one key, so they collide at any capacity and are told apart by
// name alone. The table starts with 4 slots, whose limit is 3, so the fourth name also makes it
// grow.
TEST(PrefTable, KeysOfTheFreeAndRemovedMarksAreStoredAndFound) {
  TableModel model(30);
  for (const char* name : {"", "buujpd{", "ajrmnjn", "x"}) {
    model.Add(name);
  }
  model.Check("marks");
  // Taking out one of the three must not cut the probe path to the other two.
  model.Remove("buujpd{");
  model.Check("after removal");
}

TEST(PrefNameArena, LongNamesGetAChunkOfTheirOwn) {
  PrefNameArena arena;
  const char* first = arena.CopyString("a", 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(arena.ChunkCountForTesting(), 1u);

  // 4063 characters and the zero byte fill a fresh standard chunk exactly.
  std::string fits(4063, 'f');
  const char* fitted = arena.CopyString(fits.data(), fits.size());
  EXPECT_EQ(std::string(fitted), fits);
  EXPECT_EQ(arena.ChunkCountForTesting(), 2u);
  EXPECT_TRUE(arena.IsInCurrentChunkForTesting(fitted));

  // The second chunk has no byte left, so even a short name opens a third.
  const char* small = arena.CopyString("b", 1);
  EXPECT_EQ(arena.ChunkCountForTesting(), 3u);
  // With its zero byte this name needs 4065 bytes, one more than a standard chunk holds.
  std::string own(4064, 'o');
  const char* alone = arena.CopyString(own.data(), own.size());
  EXPECT_EQ(std::string(alone), own);
  EXPECT_EQ(arena.ChunkCountForTesting(), 4u);
  // The current chunk stays the one before, so the next short name goes beside "b".
  EXPECT_FALSE(arena.IsInCurrentChunkForTesting(alone));
  // "b" and its zero byte take 2 bytes and names are packed without padding, hence small + 2.
  const char* after = arena.CopyString("c", 1);
  EXPECT_EQ(after, small + 2);
  EXPECT_EQ(arena.ChunkCountForTesting(), 4u);
  EXPECT_EQ(std::string(first), "a");
}

TEST(PrefNameArenaDeathTest, DamagedChunkStops) {
  // The block runs in a child process, so the damage does not reach the other tests. Flipping one
  // bit changes the header byte whatever it held, and the next CopyString() has to notice it.
  EXPECT_DEATH(
      {
        PrefNameArena arena;
        char* name = const_cast<char*>(arena.CopyString("a", 1));
        // The chunk's header (and its canary) lies just before its first name.
        name[-int(PrefNameArena::kChunkHeaderSize)] ^= 0x40;
        (void)arena.CopyString("b", 1);
      },
      "Canary check failed, check lifetime");
}

}  // namespace

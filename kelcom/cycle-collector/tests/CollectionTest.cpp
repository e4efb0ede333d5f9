/*
 * Drives the cycle collector through whole and sliced collections, then checks the result record
 * it leaves and the order of the events that the test nodes write to a journal. Graphs are mostly
 * built in an inner scope, so that at its closing brace the local references go and the nodes'
 * references to one another are what remains. The results have to be read before another
 * collection replaces them. The collector and journal come from the fixture, except in the death
 * test, whose child process makes its own and is expected to crash.
 */
#include <gtest/gtest.h>

#include "kelcom/cycle-collector/CollectorInternals.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/cycle-collector/tests/CycleCollectorTestSupport.h"
#include "kelcom/threads/ThreadsHooks.h"

namespace halvane::testing {
namespace {

// TearDown runs after the test body's own references are gone but before the members are
// destroyed, so nodes freed there can still write to mJournal.
class CollectionTest : public ::testing::Test {
 protected:
  // Frees what a test left behind, so that nothing leaks past the collector.
  void TearDown() override { (void)bqCycleCollector_collect(CCReason::API, nullptr); }

  ScopedCollector mCollector;
  Journal mJournal;
};

TEST_F(CollectionTest, GarbageCycleIsRootedUnlinkedAndUnrootedInOrder) {
  {
    RefPtr<TestNode> a = new TestNode(&mJournal, "a");
    RefPtr<TestNode> b = new TestNode(&mJournal, "b");
    a->AddChild(b);
    b->AddChild(a);
  }
  // The lambda captures nothing, so it reaches the journal through a static, which is assigned
  // separately because an initializer would run just once and keep pointing at an earlier
  // fixture's journal.
  static Journal* sJournal;
  sJournal = &mJournal;
  bqCycleCollector_setUnlinkHook([] { sJournal->Add("before-unlink"); });
  EXPECT_TRUE(bqCycleCollector_collect(CCReason::API, nullptr));

  const CycleCollectorResults* results = bqCycleCollector_lastResults();
  EXPECT_EQ(results->mFreedRefCounted, 2u);
  EXPECT_EQ(results->mVisitedRefCounted, 2u);
  EXPECT_TRUE(results->mAnyManual);
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    const std::string n = name;
    EXPECT_LT(mJournal.IndexOf("root:" + n), mJournal.IndexOf("before-unlink"));
    EXPECT_LT(mJournal.IndexOf("before-unlink"), mJournal.IndexOf("unlink:" + n));
    EXPECT_LT(mJournal.IndexOf("unlink:" + n), mJournal.IndexOf("unroot:" + n));
    EXPECT_LT(mJournal.IndexOf("unroot:" + n), mJournal.IndexOf("delete:" + n));
    EXPECT_EQ(mJournal.Count("delete:" + n), 1u);
  }
  // Both are unlinked before either is unrooted.
  EXPECT_LT(mJournal.IndexOf("unlink:b"), mJournal.IndexOf("unroot:a"));
  EXPECT_LT(mJournal.IndexOf("unlink:a"), mJournal.IndexOf("unroot:b"));
  EXPECT_TRUE(bqCycleCollector_isIdle());
}

TEST_F(CollectionTest, HeldCycleSurvivesWithEverythingReachableFromIt) {
  RefPtr<TestNode> a = new TestNode(&mJournal, "a");
  {
    RefPtr<TestNode> b = new TestNode(&mJournal, "b");
    RefPtr<TestNode> c = new TestNode(&mJournal, "c");
    RefPtr<TestNode> d = new TestNode(&mJournal, "d");
    // Two cycles, a-b and c-d, joined by the one edge b to c. Only a is held from outside, so c
    // and d survive purely by being reachable through b.
    a->AddChild(b);
    b->AddChild(a);
    b->AddChild(c);
    c->AddChild(d);
    d->AddChild(c);
  }
  EXPECT_FALSE(bqCycleCollector_collect(CCReason::API, nullptr));
  EXPECT_EQ(bqCycleCollector_lastResults()->mFreedRefCounted, 0u);
  EXPECT_EQ(mJournal.Count("unlink:a") + mJournal.Count("unlink:c") + mJournal.Count("delete:d"),
            0u);

  // Once the outside reference goes, all four are garbage.
  a = nullptr;
  EXPECT_TRUE(bqCycleCollector_collect(CCReason::API, nullptr));
  EXPECT_EQ(bqCycleCollector_lastResults()->mFreedRefCounted, 4u);
  for (const char* name : {"delete:a", "delete:b", "delete:c", "delete:d"}) {
    EXPECT_EQ(mJournal.Count(name), 1u) << name;
  }
}

// Returns the edges of one cycle through aCount nodes; the modulo closes it. Ring(3) gives 0-1,
// 1-2, 2-0, Ring(1) a self edge, and Ring(0) nothing.
std::vector<std::pair<uint32_t, uint32_t>> Ring(uint32_t aCount) {
  std::vector<std::pair<uint32_t, uint32_t>> edges;
  for (uint32_t i = 0; i < aCount; ++i) {
    edges.push_back({i, (i + 1) % aCount});
  }
  return edges;
}

TEST_F(CollectionTest, GraphShapesFreeExactlyTheUnreachable) {
  // Nodes outside any cycle die of their count alone (snow-white) and are deleted but not counted
  // as freed by the collection.
  const struct {
    GraphShape mShape;
    // Expected mFreedRefCounted of the first collection. In "chain into a cycle" nodes 0 and 1 die
    // by count and 2 and 3 are collected, hence 2 freed but 4 deleted.
    uint32_t mFreed;
    // Expected delete events from building the shape through the first collection, before the
    // holders are dropped.
    uint32_t mDeleted;
  } kCases[] = {
      {{"self-cycle", 1, {{0, 0}}, {}}, 1, 1},
      {{"held self-cycle", 1, {{0, 0}}, {0}}, 0, 0},
      {{"chain into a cycle", 4, {{0, 1}, {1, 2}, {2, 3}, {3, 2}}, {}}, 2, 4},
      {{"chain into a held cycle", 4, {{0, 1}, {1, 2}, {2, 3}, {3, 2}}, {3}}, 0, 2},
      {{"chain held at its start", 4, {{0, 1}, {1, 2}, {2, 3}, {3, 2}}, {0}}, 0, 0},
      {{"diamond held from outside", 4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {3, 0}}, {0}}, 0, 0},
      {{"unheld diamond", 4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {3, 0}}, {}}, 4, 4},
      {{"two cycles, one held", 4, {{0, 1}, {1, 0}, {2, 3}, {3, 2}}, {2}}, 2, 2},
      {{"ring of 10000", 10000, Ring(10000), {}}, 10000, 10000},
      {{"ring of 10000, one held", 10000, Ring(10000), {5000}}, 0, 0},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mShape.mName);
    // Node events are counted per row, so those of the row before must go first.
    mJournal.Clear();
    std::vector<RefPtr<TestNode>> held = BuildShape(mJournal, row.mShape);
    (void)bqCycleCollector_collect(CCReason::API, nullptr);
    EXPECT_EQ(bqCycleCollector_lastResults()->mFreedRefCounted, row.mFreed);
    size_t deleted = 0;
    for (const std::string& event : mJournal.Events()) {
      deleted += event.starts_with("delete:");
    }
    EXPECT_EQ(deleted, row.mDeleted);
    // What was kept is still whole: dropping the holders makes it all garbage.
    held.clear();
    (void)bqCycleCollector_collect(CCReason::API, nullptr);
    // Counts from the start of the row again, as the journal was not cleared between the two
    // collections: "two cycles, one held" goes from 2 to 4.
    size_t total = 0;
    for (const std::string& event : mJournal.Events()) {
      total += event.starts_with("delete:");
    }
    EXPECT_EQ(total, row.mShape.mNodeCount);
  }
}

TEST_F(CollectionTest, UnlimitedSliceRunsTheWholeCollection) {
  {
    RefPtr<TestNode> a = new TestNode(&mJournal, "a");
    a->AddChild(a);
  }
  GCSliceBudget budget = GCSliceBudget::Unlimited();
  EXPECT_TRUE(bqCycleCollector_collectSlice(budget, CCReason::SLICE, true));
  EXPECT_TRUE(bqCycleCollector_isIdle());
  EXPECT_EQ(mJournal.Count("delete:a"), 1u);
  EXPECT_FALSE(bqCycleCollector_lastResults()->mAnyManual);
}

TEST_F(CollectionTest, SpentBudgetOnlyBeginsTheCollection) {
  {
    RefPtr<TestNode> a = new TestNode(&mJournal, "a");
    a->AddChild(a);
  }
  // With no work allowed, the slice leaves the collector busy but has not yet traversed the node.
  GCSliceBudget spent = GCSliceBudget::FromWork(0);
  EXPECT_FALSE(bqCycleCollector_collectSlice(spent, CCReason::SLICE, false));
  EXPECT_FALSE(bqCycleCollector_isIdle());
  EXPECT_EQ(mJournal.Count("traverse:a"), 0u);

  // Further slices finish it.
  uint32_t slices = 1;
  bool collected = false;
  // The bound of 10 makes a collector that never gets idle fail the checks below instead of
  // hanging the test. The count starts at 1 for the spent slice above, which mNumSlices includes.
  while (!bqCycleCollector_isIdle() && slices < 10) {
    GCSliceBudget some = GCSliceBudget::FromWork(1);
    // Accumulated with |= so that a true from one slice is not lost if a later one returns false.
    collected |= bqCycleCollector_collectSlice(some, CCReason::SLICE, false);
    ++slices;
  }
  EXPECT_TRUE(collected);
  EXPECT_TRUE(bqCycleCollector_isIdle());
  EXPECT_EQ(mJournal.Count("delete:a"), 1u);
  EXPECT_EQ(bqCycleCollector_lastResults()->mNumSlices, slices);
}

TEST_F(CollectionTest, ManualCollectionFinishesTheIncrementalOneFirst) {
  {
    RefPtr<TestNode> a = new TestNode(&mJournal, "a");
    a->AddChild(a);
  }
  GCSliceBudget spent = GCSliceBudget::FromWork(0);
  (void)bqCycleCollector_collectSlice(spent, CCReason::SLICE, false);
  // Fatal, because the rest proves nothing unless an incremental collection is in progress.
  ASSERT_FALSE(bqCycleCollector_isIdle());
  // Garbage made after the incremental collection began is left to the new manual one.
  {
    RefPtr<TestNode> b = new TestNode(&mJournal, "b");
    b->AddChild(b);
  }
  EXPECT_TRUE(bqCycleCollector_collect(CCReason::API, nullptr));
  EXPECT_TRUE(bqCycleCollector_isIdle());
  EXPECT_EQ(mJournal.Count("delete:a"), 1u);
  EXPECT_EQ(mJournal.Count("delete:b"), 1u);
  // Shows two collections in sequence: a is gone before b is first traversed.
  EXPECT_LT(mJournal.IndexOf("delete:a"), mJournal.IndexOf("traverse:b"));
  EXPECT_TRUE(bqCycleCollector_lastResults()->mAnyManual);
}

TEST_F(CollectionTest, CollectingFromInsideAParticipantDoesNothing) {
  // Starts true, so that the false expected below can come only from the nested call having run
  // and refused. It is declared outside the block because the node's callback refers to it after
  // the block ends.
  bool inner = true;
  {
    RefPtr<TestNode> a = new TestNode(&mJournal, "a");
    a->AddChild(a);
    a->mOnTraverse = [&] { inner = bqCycleCollector_collect(CCReason::API, nullptr); };
  }
  EXPECT_TRUE(bqCycleCollector_collect(CCReason::API, nullptr));
  EXPECT_FALSE(inner);
  EXPECT_EQ(mJournal.Count("traverse:a"), 1u);
}

TEST_F(CollectionTest, FailedBlackFloodUnlinksNothing) {
  RefPtr<TestNode> live = new TestNode(&mJournal, "live");
  {
    // A long live chain, so that the flood must queue more than its inline room.
    TestNode* previous = live;
    // A raw pointer is enough for previous: each new node is kept alive by its predecessor's child
    // reference once next goes out of scope.
    for (int i = 0; i < 40; ++i) {
      RefPtr<TestNode> next = new TestNode(&mJournal, "chain" + std::to_string(i));
      previous->AddChild(next);
      previous = next;
    }
    previous->AddChild(live);
    RefPtr<TestNode> g = new TestNode(&mJournal, "garbage");
    g->AddChild(g);
  }
  // Lets the flood fail partway along the chain. Live nodes it has not reached can't be told from
  // garbage, so even the real garbage must stay untouched.
  cyclecollector::testing::FailFloodPushesAfter(3);
  EXPECT_FALSE(bqCycleCollector_collect(CCReason::API, nullptr));
  EXPECT_EQ(bqCycleCollector_lastResults()->mFreedRefCounted, 0u);
  for (const std::string& event : mJournal.Events()) {
    EXPECT_FALSE(event.starts_with("unlink:") || event.starts_with("delete:")) << event;
  }
  cyclecollector::testing::FailFloodPushesAfter(UINT32_MAX);
  // The next collection frees the garbage and nothing else.
  mJournal.Clear();
  (void)bqCycleCollector_collect(CCReason::API, nullptr);
  EXPECT_EQ(mJournal.Count("delete:garbage"), 1u);
  EXPECT_EQ(bqCycleCollector_lastResults()->mFreedRefCounted, 1u);
  // Leaves the ring of live and its chain unheld, for the collection in TearDown to free.
  live = nullptr;
}

// Writes to stderr because that is the output EXPECT_DEATH matches. A null value prints as empty.
void PrintAnnotation(const char* aKey, const char* aValue) {
  fprintf(stderr, "annotation %s=%s\n", aKey, aValue ? aValue : "");
}

// Runs one collection over a node "a" that references "b" twice while "b" reports aCount.
void CollectWithReportedCount(uint32_t aCount) {
  // Starts from the current hooks, so that just the annotation one is replaced.
  ThreadsServiceHooks threads = GetThreadsServiceHooks();
  threads.annotateCrashReport = PrintAnnotation;
  ThreadsServiceSeam().Install(threads);  // the child process stops: nothing to restore
  static Journal sJournal;
  ScopedCollector collector;
  RefPtr<TestNode> a = new TestNode(&sJournal, "a");
  RefPtr<TestNode> b = new TestNode(&sJournal, "b");
  a->AddChild(b);
  a->AddChild(b);
  b->mReportedCount = aCount;
  // The temporary's release leaves a with a nonzero count, which makes it purple; b gets the same
  // from the release on the next line and lives on through a's two references.
  RefPtr<TestNode>(a).get();  // a and b are purple: both are roots
  b = nullptr;
  (void)bqCycleCollector_collect(CCReason::API, nullptr);
}

TEST(CollectionDeathTest, InconsistentCountsStopWithTheAnnotation) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const struct {
    uint32_t mCount;
    // Becomes part of a regular expression below, so a text with special characters would need
    // escaping.
    const char* mText;
  } kCases[] = {
      {1, "More references to an object than its refcount"},
      {0, "CCed refcounted object has zero refcount"},
      {0xFFFFFFFFu, "CCed refcounted object has overflowing refcount"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mText);
    // The (.|\n)* lets the match run across the lines between the annotation and the crash
    // message, so the annotation must be printed first.
    EXPECT_DEATH(CollectWithReportedCount(row.mCount),
                 std::string("annotation CycleCollector=") + row.mText +
                     ", for class TestNode(.|\n)*HLV_CRASH\\(\\)");
  }
}

}  // namespace
}  // namespace halvane::testing

/*
 * Tests the collector's buffer of suspected nodes at two levels. The fixture tests make nodes that
 * write to a shared journal, drop their holders, run one of the collector's entry points, and then
 * read the suspected count, the nodes' buffer flag and the "delete:" events to see what left the
 * buffer and what died. The later tests put the words of a refcount array straight into a
 * PurpleBuffer, so an entry can be named by its index, and compare the contents after a visit with
 * a computed list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "kelcom/cycle-collector/CollectorInternals.h"
#include "kelcom/cycle-collector/CollectorStatistics.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/cycle-collector/tests/CycleCollectorTestSupport.h"

namespace halvane::testing {
namespace {

class PurpleBufferTest : public ::testing::Test {
 protected:
  // Members are destroyed after TearDown and in reverse order, the journal before the collector.
  // Collecting here lets nodes that a test left dead or suspected be deleted while the journal
  // they write to still exists.
  void TearDown() override { (void)bqCycleCollector_collect(CCReason::API, nullptr); }

  // Names each node after its index and takes one reference through the holder built by push_back.
  // Returning the vector hands over its storage, so the holders stay where they are and no count
  // changes.
  std::vector<RefPtr<TestNode>> MakeNodes(uint32_t aCount) {
    std::vector<RefPtr<TestNode>> nodes;
    nodes.reserve(aCount);  // moving holders would change the counts
    for (uint32_t i = 0; i < aCount; ++i) {
      nodes.push_back(new TestNode(&mJournal, std::to_string(i)));
    }
    return nodes;
  }

  ScopedCollector mCollector;
  Journal mJournal;
};

bool InBuffer(TestNode* aNode) { return aNode->IsInPurpleBuffer(); }

TEST_F(PurpleBufferTest, FullMainThreadArrayIsFlushedBeforeTheNextSuspect) {
  // Each new node is suspected once (by the AddRef of its holder) and stays referenced, so its
  // purple bit is clear: while the collector is idle a flush drops it.
  std::vector<RefPtr<TestNode>> nodes = MakeNodes(2048);
  EXPECT_EQ(CycleCollectorSuspectedCount(), 2048u);
  for (const RefPtr<TestNode>& node : nodes) {
    ASSERT_TRUE(InBuffer(node));
  }
  // The array is full with 2048 suspects, so this one forces a flush first. The idle flush drops
  // all the referenced nodes, and then "last" is recorded, which leaves a count of 1.
  RefPtr<TestNode> last = new TestNode(&mJournal, "last");
  EXPECT_EQ(CycleCollectorSuspectedCount(), 1u);
  for (const RefPtr<TestNode>& node : nodes) {
    ASSERT_FALSE(InBuffer(node));
  }
  EXPECT_TRUE(InBuffer(last));
}

TEST_F(PurpleBufferTest, FlushDuringACollectionKeepsRevivedSuspects) {
  // Begin an incremental collection, then fill the array.
  GCSliceBudget spent = GCSliceBudget::FromWork(0);
  (void)bqCycleCollector_collectSlice(spent, CCReason::SLICE, false);
  // A budget of zero work starts the collection without finishing it. The test depends on this
  // state, because an idle collector would drop these nodes at the flush, as in the test above.
  ASSERT_FALSE(bqCycleCollector_isIdle());
  std::vector<RefPtr<TestNode>> nodes = MakeNodes(2049);
  // One more than the full array: the flush ran for the last node but kept the first 2048, which
  // gives 2049.
  EXPECT_EQ(CycleCollectorSuspectedCount(), 2049u);
  for (const RefPtr<TestNode>& node : nodes) {
    ASSERT_TRUE(InBuffer(node));
  }
  // Finishing here, while the holders are still alive, lets TearDown's own collection start from
  // an idle collector.
  bqCycleCollector_completeCurrentCollection();
  EXPECT_TRUE(bqCycleCollector_isIdle());
}

TEST_F(PurpleBufferTest, SnowWhiteObjectsAreFreedOnceAlsoWhenDestructorsReleaseMore) {
  TestNode* inner = new TestNode(&mJournal, "inner");
  {
    RefPtr<TestNode> outer = new TestNode(&mJournal, "outer");
    outer->AddChild(inner);
    RefPtr<TestNode> third = new TestNode(&mJournal, "third");
    // The closure copies the holder, so "third" survives the end of the block and loses its last
    // reference when the destruction of "outer" runs this hook. It must be mutable, since a
    // captured copy is otherwise const.
    outer->mOnDestroy = [third]() mutable { third = nullptr; };
  }
  // One pass frees the outer object; what its destruction released waits for the next pass.
  EXPECT_TRUE(bqCycleCollector_runDeferredDeletion());
  EXPECT_EQ(mJournal.Count("delete:outer"), 1u);
  // The second pass takes "inner" and "third", both released while the first pass ran. The third
  // call finds nothing and returns false.
  EXPECT_TRUE(bqCycleCollector_runDeferredDeletion());
  EXPECT_FALSE(bqCycleCollector_runDeferredDeletion());
  for (const char* name : {"delete:outer", "delete:inner", "delete:third"}) {
    EXPECT_EQ(mJournal.Count(name), 1u) << name;
  }
}

TEST_F(PurpleBufferTest, DeletionFromInsideASnowWhitePassDoesNothing) {
  // Starts as true so that a false afterwards proves that the nested call was made and refused.
  bool inner = true;
  {
    RefPtr<TestNode> a = new TestNode(&mJournal, "a");
    a->mOnDestroy = [&inner] { inner = bqCycleCollector_runDeferredDeletion(); };
  }
  EXPECT_TRUE(bqCycleCollector_runDeferredDeletion());
  EXPECT_FALSE(inner);
  EXPECT_EQ(mJournal.Count("delete:a"), 1u);
}

TEST_F(PurpleBufferTest, ForgetSkippableCallbackRunsBeforeItsSnowWhiteIsDeleted) {
  // The hook captures nothing, so it reaches the journal through a static, set anew on each run of
  // the test.
  static Journal* sJournal;
  sJournal = &mJournal;
  bqCycleCollector_setSkippableHook([] { sJournal->Add("skippable-callback"); });
  { RefPtr<TestNode> a = new TestNode(&mJournal, "a"); }
  GCSliceBudget unlimited = GCSliceBudget::Unlimited();
  bqCycleCollector_removeSkippable(TimeStamp::Now(), unlimited, false, false, false);
  EXPECT_LT(mJournal.IndexOf("skippable-callback"), mJournal.IndexOf("delete:a"));
  EXPECT_EQ(mJournal.Count("delete:a"), 1u);
}

TEST_F(PurpleBufferTest, CollectionFreesSnowWhiteUntilNoneAreLeft) {
  {
    RefPtr<TestNode> a = new TestNode(&mJournal, "a");
    RefPtr<TestNode> b = new TestNode(&mJournal, "b");
    RefPtr<TestNode> c = new TestNode(&mJournal, "c");
    // The chain a, b, c dies one link at a time: at the end of the block only "a" reaches zero,
    // and deleting it releases "b", which then releases "c". A single pass would therefore not be
    // enough.
    a->AddChild(b);
    b->AddChild(c);
  }
  // Returns false here although the call frees all three nodes.
  EXPECT_FALSE(bqCycleCollector_collect(CCReason::API, nullptr));
  for (const char* name : {"delete:a", "delete:b", "delete:c"}) {
    EXPECT_EQ(mJournal.Count(name), 1u) << name;
  }
}

TEST_F(PurpleBufferTest, DeferredDeletionWaitsForManyDeadObjects) {
  const struct {
    // The rows sit on both sides of the limit for ten suspects: five dead nodes free nothing, six
    // dead nodes are all freed.
    uint32_t mDead;
    bool mFrees;
  } kCases[] = {{5, false}, {6, true}};
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mDead);
    // Frees the previous row's nodes and resets the dead-object count.
    (void)bqCycleCollector_runDeferredDeletion();
    // Must follow the pass above, whose "delete:" events would otherwise be counted for this row.
    mJournal.Clear();
    std::vector<RefPtr<TestNode>> nodes = MakeNodes(10);
    ASSERT_EQ(CycleCollectorSuspectedCount(), 10u);
    for (uint32_t i = 0; i < row.mDead; ++i) {
      nodes[i] = nullptr;
    }
    EXPECT_EQ(bqCycleCollector_runDeferredDeletionIfManyDead(), row.mFrees);
    size_t deleted = 0;
    for (const std::string& event : mJournal.Events()) {
      // The bool adds 1 for a deletion and 0 for another event.
      deleted += event.starts_with("delete:");
    }
    EXPECT_EQ(deleted, row.mFrees ? row.mDead : 0u);
  }
}

TEST_F(PurpleBufferTest, BudgetedDeletionStopsWhenTheBudgetIsSpent) {
  {
    std::vector<RefPtr<TestNode>> nodes = MakeNodes(10);
  }
  GCSliceBudget four = GCSliceBudget::FromWork(4);
  // Four units of work delete four of the ten dead nodes. The six left over are why the unbudgeted
  // call at the end still returns true.
  EXPECT_TRUE(bqCycleCollector_runDeferredDeletionWithBudget(four));
  size_t deleted = 0;
  for (const std::string& event : mJournal.Events()) {
    deleted += event.starts_with("delete:");
  }
  EXPECT_EQ(deleted, 4u);
  EXPECT_TRUE(bqCycleCollector_runDeferredDeletion());
}

// A participant that lets the collector skip every suspect of its class.
class SkippableNode final : public bqISupports {
  BQ_DECL_CYCLE_COLLECTING_ISUPPORTS

 public:
  explicit SkippableNode(bool aSkip) : mSkip(aSkip) {}
  class Participant final : public bqComponentCycleCollectionParticipant {
   public:
    constexpr Participant()
        : bqComponentCycleCollectionParticipant(bqCycleCollectionParticipant::kMightSkip) {}
    // A null child is not noted, so a node without one shows the collector no outgoing edge. This
    // is what makes a suspect "childless" in the test below.
    bqresult Traverse(void* aObject, CCTraversalCallback& aCallback) override {
      aCallback.DescribeCountedNode(uint32_t(Self(aObject)->mRefCnt.get()), "SkippableNode");
      if (Self(aObject)->mChild) {
        aCallback.NoteComponentChild(Self(aObject)->mChild);
      }
      return BQ_OK;
    }
    void Unlink(void* aObject) override { Self(aObject)->mChild = nullptr; }
    const char* ClassName() override { return "SkippableNode"; }
    void DeleteCollectable(void* aObject) override { delete Self(aObject); }
    bool CanSkipSuspect(void* aObject, bool) override { return Self(aObject)->mSkip; }
    // The void pointer must be the node's bqISupports pointer. Casting through that type first
    // keeps the result right wherever the base lies within the object.
    static SkippableNode* Self(void* aObject) {
      return static_cast<SkippableNode*>(static_cast<bqISupports*>(aObject));
    }
  };
  static Participant sParticipant;
  bool mSkip;
  RefPtr<bqISupports> mChild;

 private:
  ~SkippableNode() = default;
};
SkippableNode::Participant SkippableNode::sParticipant;
BQ_IMPL_CYCLE_COLLECTING_ISUPPORTS_WITH_PARTICIPANT(SkippableNode, SkippableNode::sParticipant,
                                                    bqISupports)

TEST_F(PurpleBufferTest, ForgetSkippableDropsSkippableAndChildlessSuspects) {
  RefPtr<SkippableNode> skippable = new SkippableNode(true);
  RefPtr<SkippableNode> childless = new SkippableNode(false);
  RefPtr<SkippableNode> parent = new SkippableNode(false);
  parent->mChild = new SkippableNode(false);
  // Make all of them purple again (count changed since they were examined).
  for (SkippableNode* node : {skippable.get(), childless.get(), parent.get()}) {
    node->AddRef();
    node->Release();
  }
  static bool sCallbackRan;
  sCallbackRan = false;
  bqCycleCollector_setSkippableHook([] { sCallbackRan = true; });
  const uint32_t before = CycleCollectorSuspectedCount();
  GCSliceBudget unlimited = GCSliceBudget::Unlimited();
  bqCycleCollector_removeSkippable(TimeStamp::Now(), unlimited, false, true, false);
  EXPECT_TRUE(sCallbackRan);
  // The skippable and the childless one go; the parent and its (not purple) child stay out.
  EXPECT_EQ(CycleCollectorSuspectedCount(), 1u);
  // Only the parent stays in the buffer, so what was removed is the former count less one.
  EXPECT_EQ(CurrentCollectorStatistics().mRemovedPurples, before - 1);
  EXPECT_EQ(CurrentCollectorStatistics().mForgetSkippableBeforeCC, 1u);
  parent->mChild = nullptr;
}

}  // namespace
}  // namespace halvane::testing

namespace halvane::testing {
namespace {

using cyclecollector::PurpleBuffer;
using cyclecollector::PurpleBufferEntry;
using cyclecollector::PurpleBufferVisitor;

// Visits with a rule: which entries to remove, when to stop, what to append meanwhile.
class RuleVisitor final : public PurpleBufferVisitor {
 public:
  // Must be set before a visit, because calling an empty std::function throws.
  std::function<bool(uint32_t)> mRemove;
  uint32_t mStopAfter = UINT32_MAX;
  std::vector<uint32_t> mAppendWhileVisiting;
  // Not owned. The vector must not grow while the buffer is in use, since the entries point into
  // it.
  std::vector<bqCycleCollectingAutoRefCnt>* mWords = nullptr;
  std::vector<uint32_t> mSeen;

  // Returning false ends the visit, and the entry it is returned for is neither recorded nor
  // removed. With mStopAfter at 100, the 101st call stops after 100 recorded entries.
  bool Visit(PurpleBuffer& aBuffer, PurpleBufferEntry* aEntry) override {
    if (mSeen.size() == mStopAfter) {
      return false;
    }
    const uint32_t index = uint32_t(aEntry->mRefCnt - mWords->data());
    mSeen.push_back(index);
    // Appends once, at the first entry, so the new entries are in the buffer for the whole rest of
    // the visit.
    if (mSeen.size() == 1) {
      for (uint32_t appended : mAppendWhileVisiting) {
        aBuffer.Put(&(*mWords)[appended], nullptr, &(*mWords)[appended]);
      }
    }
    if (mRemove(index)) {
      aBuffer.Remove(aEntry);
    }
    return true;
  }
};

// Lists the buffer's indices without changing it. They are sorted so that the comparison doesn't
// depend on the order of the visit.
std::vector<uint32_t> Contents(PurpleBuffer& aBuffer, std::vector<bqCycleCollectingAutoRefCnt>& aWords) {
  RuleVisitor all;
  all.mWords = &aWords;
  all.mRemove = [](uint32_t) { return false; };
  aBuffer.VisitEntries(all);
  std::sort(all.mSeen.begin(), all.mSeen.end());
  return all.mSeen;
}

TEST(PurpleBufferVisitTest, VisitsCompactTheBufferAndSkipWhatIsAppended) {
  constexpr uint32_t kCount = 3000;  // three segments
  const struct {
    const char* mName;
    std::function<bool(uint32_t)> mRemove;
    uint32_t mStopAfter;
  } kCases[] = {
      {"remove nothing", [](uint32_t) { return false; }, UINT32_MAX},
      {"remove every other", [](uint32_t i) { return i % 2 == 0; }, UINT32_MAX},
      {"remove the first half", [](uint32_t i) { return i < kCount / 2; }, UINT32_MAX},
      {"remove the last segment", [](uint32_t i) { return i >= 2 * 1363; }, UINT32_MAX},
      {"remove all", [](uint32_t) { return true; }, UINT32_MAX},
      {"stop early", [](uint32_t i) { return i % 3 == 0; }, 100},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mName);
    // Sized once for the 3000 initial entries and the ten appended ones, 3000 to 3009, so the
    // addresses given to the buffer stay valid.
    std::vector<bqCycleCollectingAutoRefCnt> words(kCount + 10);
    PurpleBuffer buffer;
    for (uint32_t i = 0; i < kCount; ++i) {
      buffer.Put(&words[i], nullptr, &words[i]);
    }
    RuleVisitor visitor;
    visitor.mWords = &words;
    visitor.mRemove = row.mRemove;
    visitor.mStopAfter = row.mStopAfter;
    for (uint32_t i = kCount; i < kCount + 10; ++i) {
      visitor.mAppendWhileVisiting.push_back(i);
    }
    buffer.VisitEntries(visitor);
    // Every entry present at the start was visited once (unless stopped); none appended was.
    std::vector<uint32_t> seen = visitor.mSeen;
    std::sort(seen.begin(), seen.end());
    // In a sorted list duplicates are neighbours, so finding no equal pair means that no entry was
    // visited twice.
    EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end()) == seen.end());
    EXPECT_EQ(seen.size(), std::min<size_t>(kCount, row.mStopAfter));
    EXPECT_TRUE(seen.empty() || seen.back() < kCount);

    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < kCount + 10; ++i) {
      const bool visited = std::binary_search(seen.begin(), seen.end(), i);
      // An entry stays if it was appended, if the visit stopped before it, or if the rule keeps
      // it.
      if (i >= kCount || !visited || !row.mRemove(i)) {
        expected.push_back(i);
      }
    }
    EXPECT_EQ(Contents(buffer, words), expected);
    EXPECT_EQ(buffer.Count(), expected.size());
    // Rounds up to whole segments: removing every other entry leaves 1500 + 10, and (1510 + 1362)
    // / 1363 gives 2. Removing all leaves the ten appended ones in 1 segment. A visit that stopped
    // early is not held to this.
    if (row.mStopAfter == UINT32_MAX) {
      // Compacted: no more segments than the entries need.
      EXPECT_EQ(buffer.SegmentCount(), (expected.size() + 1362) / 1363);
    }
    buffer.FreeAll();
  }
}

}  // namespace
}  // namespace halvane::testing

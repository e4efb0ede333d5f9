#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "kelcom/cycle-collector/CycleCollectedJSRuntime.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/cycle-collector/tests/CycleCollectorTestSupport.h"

namespace halvane::testing {
namespace {

// A stand-in script heap: cells are gray (unless marked black) and may point at other cells and at
// native objects. The runtime reports weak-map entries and nothing else as roots.
struct FakeCell {
  bool mBlack = false;
  std::vector<FakeCell*> mCells;
  std::vector<TestNode*> mNatives;
};

class FakeRuntime final : public CycleCollectedJSRuntime, public CycleCollectedJSContext {
 public:
  struct WeakMapRecord {
    FakeCell* mMap;
    FakeCell* mKey;
    FakeCell* mKeyDelegate;
    FakeCell* mValue;
  };
  std::vector<WeakMapRecord> mWeakMaps;
  std::vector<void*> mZonesWaiting;
  uint32_t mBegins = 0;
  uint32_t mEnds = 0;

  class CellParticipant final : public bqCycleCollectionParticipant {
   public:
    bqresult Traverse(void* aObject, CCTraversalCallback& aCallback) override {
      auto* cell = static_cast<FakeCell*>(aObject);
      aCallback.DescribeGCThingNode(cell->mBlack, "FakeCell", 0);
      for (FakeCell* child : cell->mCells) {
        aCallback.NoteScriptChild(GCCellPtr{child, 0});
      }
      for (TestNode* native : cell->mNatives) {
        aCallback.NoteComponentChild(native);
      }
      return BQ_OK;
    }
    void Root(void*) override {}
    void Unlink(void*) override {}
    void Unroot(void*) override {}
    const char* ClassName() override { return "FakeCell"; }
    void DeleteCollectable(void*) override {}
  } mCellParticipant;

  // CycleCollectedJSRuntime
  void BeginCycleCollectionCallback(CCReason) override { ++mBegins; }
  void EndCycleCollectionCallback(const CycleCollectorResults&) override { ++mEnds; }
  bool AreGCGrayBitsValid() override { return true; }
  void FixWeakMappingGrayBits() override {}
  void GarbageCollect(bool, const char*) override {}
  bool UsefulToMergeZones() override { return false; }
  void TraverseRoots(CCRootCallback& aCallback) override {
    for (const WeakMapRecord& record : mWeakMaps) {
      aCallback.NoteWeakMapRecord(GCCellPtr{record.mMap, 0}, GCCellPtr{record.mKey, 0},
                                  record.mKeyDelegate, GCCellPtr{record.mValue, 0});
    }
  }
  void FinalizeDeferredThings(DeferredFinalizeType) override {}
  void AddZoneWaitingForGC(void* aZone) override { mZonesWaiting.push_back(aZone); }
  void PrepareForForgetSkippable() override {}
  void DispatchDeferredDeletion(bool, bool) override {}
  bqCycleCollectionParticipant* GCThingParticipant() override { return &mCellParticipant; }
  bqCycleCollectionParticipant* ZoneParticipant() override { return nullptr; }
  bqresult DumpHeap(FILE*) override { return BQ_OK; }
  bool IsIncrementalGCInProgress() override { return false; }
  void FinishIncrementalGC(const char*) override {}
  void PrepareZonesForCollectionSlice() override {}
  void SetWhiteQuery(bool (*)(void*, GCCellPtr), void*) override {}
  bool IsGrayCCThing(GCCellPtr aThing) override {
    return !static_cast<FakeCell*>(aThing.mCell)->mBlack;
  }
  void* ZoneOf(GCCellPtr) override { return this; }
  bool IsSystemZone(void*) override { return true; }
  bool AllZoneGlobalsAreGray(void*) override { return true; }

  // CycleCollectedJSContext
  CycleCollectedJSRuntime* Runtime() override { return this; }
  void ShutdownAsyncTasks() override {}
  void PerformMicroTaskCheckPoint(bool) override {}
  void ProcessStableStateQueue() override {}
  void ClearPendingHeldObjects() override {}
};

// Cycle B (b1, b2) is held only by the value cell of a weak-map entry whose map the garbage
// collector found live. With a live key delegate the key becomes live, then the value, and B
// survives; with a gray delegate that nothing reaches, B is garbage.
TEST(ScriptRuntimeSeamTest, WeakMapEntryWithLiveKeyDelegateKeepsItsValueAlive) {
  const struct {
    const char* mName;
    bool mDelegateBlack;
  } kCases[] = {
      {"live key delegate", true},
      {"gray key delegate", false},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mName);
    Journal journal;
    ScopedCollector collector;
    FakeRuntime runtime;
    bqCycleCollector_attachJSContext(&runtime);
    FakeCell map, key, delegate, value;
    map.mBlack = true;
    delegate.mBlack = row.mDelegateBlack;
    TestNode* b1 = new TestNode(&journal, "b1");
    {
      RefPtr<TestNode> b2 = new TestNode(&journal, "b2");
      b1->AddChild(b2);
      b2->AddChild(b1);
    }
    // The value cell holds a counted reference to b1, as a script object holds its native.
    value.mNatives.push_back(b1);
    b1->AddRef();
    runtime.mWeakMaps.push_back({&map, &key, &delegate, &value});

    (void)bqCycleCollector_collect(CCReason::API, nullptr);
    const CycleCollectorResults* results = bqCycleCollector_lastResults();
    EXPECT_EQ(runtime.mBegins, 1u);
    EXPECT_EQ(runtime.mEnds, 1u);
    EXPECT_EQ(results->mFreedRefCounted, row.mDelegateBlack ? 0u : 2u);
    // Key and value (and a gray delegate) are gray things freed with B.
    EXPECT_EQ(results->mFreedGCed, row.mDelegateBlack ? 0u : 3u);
    EXPECT_EQ(results->mVisitedGCed, row.mDelegateBlack ? 2u : 3u);
    EXPECT_EQ(journal.Count("unlink:b2"), row.mDelegateBlack ? 0u : 1u);

    bqCycleCollector_detachJSContext();
    runtime.mWeakMaps.clear();
    b1->Release();  // the value cell's reference
    (void)bqCycleCollector_collect(CCReason::API, nullptr);
    EXPECT_EQ(journal.Count("delete:b1"), 1u);
    EXPECT_EQ(journal.Count("delete:b2"), 1u);
  }
}

TEST(ScriptRuntimeSeamDeathTest, SecondRuntimeRegistrationStops) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        ScopedCollector collector;
        FakeRuntime first;
        FakeRuntime second;
        bqCycleCollector_attachJSContext(&first);
        bqCycleCollector_attachJSContext(&second);
      },
      "HLV_RELEASE_ASSERT\\(!mCCJSRuntime\\) \\(Multiple registrations of "
      "CycleCollectedJSRuntime in cycle collector\\)");
}

TEST(ScriptRuntimeSeamTest, DetachAfterShutdownFreesTheThreadData) {
  ScopedCollector collector;
  FakeRuntime runtime;
  bqCycleCollector_attachJSContext(&runtime);
  EXPECT_EQ(CurrentJSContextOfThread(), &runtime);
  collector.Shutdown(false);
  EXPECT_EQ(CurrentJSContextOfThread(), &runtime);
  bqCycleCollector_detachJSContext();
  EXPECT_EQ(CurrentJSContextOfThread(), nullptr);
  // The slot is empty again: the thread may start a collector anew.
  bqCycleCollector_startThread();
  bqCycleCollector_shutdown(false);
}

}  // namespace
}  // namespace halvane::testing

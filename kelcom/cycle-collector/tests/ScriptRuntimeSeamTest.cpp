#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "kelcom/cycle-collector/CycleCollectedJSRuntime.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/cycle-collector/tests/CycleCollectorTestSupport.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/services/ServicesHooks.h"

namespace halvane::testing {
namespace {

// A stand-in script heap: cells are gray (unless marked black) and may point at other cells and at
// native objects. The runtime reports weak-map entries and nothing else as roots.
struct FakeCell {
  bool mBlack = false;
  std::vector<FakeCell*> mCells;
  std::vector<bqISupports*> mNatives;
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
      for (bqISupports* native : cell->mNatives) {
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
  std::vector<std::pair<void*, bqCycleCollectionParticipant*>> mHolders;
  void RegisterJSHolder(void* aHolder, bqCycleCollectionParticipant* aParticipant) override {
    mHolders.push_back({aHolder, aParticipant});
  }
  void UnregisterJSHolder(void* aHolder) override {
    std::erase_if(mHolders, [&](const auto& aEntry) { return aEntry.first == aHolder; });
  }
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

// A native whose participant asks to be traced: it holds a script cell without a count, and the
// cell holds the native with one (a script object and the native it reflects).
class TracedNative final : public bqISupports {
  BQ_DECL_CYCLE_COLLECTING_ISUPPORTS

 public:
  explicit TracedNative(Journal* aJournal) : mJournal(aJournal) {}
  FakeCell* mCell = nullptr;

  class Participant final : public bqComponentCycleCollectionParticipant {
   public:
    constexpr Participant()
        : bqComponentCycleCollectionParticipant(
              bqCycleCollectionParticipant::kTraverseShouldTrace) {}
    bqresult Traverse(void* aObject, CCTraversalCallback& aCallback) override {
      aCallback.DescribeCountedNode(uint32_t(Self(aObject)->mRefCnt.get()), "TracedNative");
      return BQ_OK;
    }
    void Trace(void* aObject, const JSMemberTracer& aTracer, void* aClosure) override {
      void* cell = Self(aObject)->mCell;
      aTracer.TraceObject(&cell, "mCell", aClosure);
    }
    void Unlink(void* aObject) override {
      Self(aObject)->mJournal->Add("unlink:native");
      if (FakeCell* cell = Self(aObject)->mCell) {
        Self(aObject)->mCell = nullptr;
        cell->mNatives.clear();
        Self(aObject)->Release();  // the cell's reference
      }
    }
    const char* ClassName() override { return "TracedNative"; }
    void DeleteCollectable(void* aObject) override { delete Self(aObject); }
    static TracedNative* Self(void* aObject) {
      return static_cast<TracedNative*>(static_cast<bqISupports*>(aObject));
    }
  };
  static Participant sParticipant;

 private:
  ~TracedNative() { mJournal->Add("delete:native"); }
  Journal* mJournal;
};
TracedNative::Participant TracedNative::sParticipant;
BQ_IMPL_CYCLE_COLLECTING_ISUPPORTS_WITH_PARTICIPANT(TracedNative, TracedNative::sParticipant,
                                                    bqISupports)

TEST(ScriptRuntimeSeamTest, TracedScriptMembersJoinTheGraph) {
  const struct {
    const char* mName;
    bool mCellBlack;
  } kCases[] = {{"gray cell: garbage together", false}, {"black cell keeps the native", true}};
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mName);
    Journal journal;
    ScopedCollector collector;
    FakeRuntime runtime;
    bqCycleCollector_attachJSContext(&runtime);
    FakeCell cell;
    cell.mBlack = row.mCellBlack;
    TracedNative* native = new TracedNative(&journal);
    native->mCell = &cell;
    // The cell's counted reference (a Release leaves the native purple: a root).
    native->AddRef();
    native->AddRef();
    native->Release();
    cell.mNatives.push_back(native);
    (void)bqCycleCollector_collect(CCReason::API, nullptr);
    const CycleCollectorResults* results = bqCycleCollector_lastResults();
    EXPECT_EQ(results->mFreedRefCounted, row.mCellBlack ? 0u : 1u);
    EXPECT_EQ(results->mFreedGCed, row.mCellBlack ? 0u : 1u);
    EXPECT_EQ(journal.Count("delete:native"), row.mCellBlack ? 0u : 1u);
    bqCycleCollector_detachJSContext();
    if (row.mCellBlack) {
      native->mCell = nullptr;
      native->Release();
      (void)bqCycleCollector_runDeferredDeletion();
    }
  }
}

// Counts the object members a holder reports.
class CountingTracer final : public JSMemberTracer {
 public:
  mutable std::vector<void*> mObjects;
  void TraceFunction(void* const*, const char*, void*) const override {}
  void TraceScript(void* const*, const char*, void*) const override {}
  void TraceString(void* const*, const char*, void*) const override {}
  void TraceTenuredObject(const uintptr_t*, const char*, void*) const override {}
  void TraceWrapperCache(void* const*, const char*, void*) const override {}
  void TraceObject(void* const* aObject, const char*, void*) const override {
    mObjects.push_back(*aObject);
  }
  void TracePropertyId(const GCCellPtr*, const char*, void*) const override {}
  void TraceValue(const GCCellPtr*, const char*, void*) const override {}
};

TEST(ScriptRuntimeSeamTest, GrayThingsOfDyingNativesWaitInTheScriptPurpleBuffer) {
  Journal journal;
  ScopedCollector collector;
  FakeRuntime runtime;
  bqCycleCollector_attachJSContext(&runtime);
  FakeCell gray;
  FakeCell black;
  black.mBlack = true;
  for (FakeCell* cell : {&gray, &black}) {
    TracedNative* native = new TracedNative(&journal);
    native->mCell = cell;
    native->AddRef();
    native->Release();  // snow-white
  }
  EXPECT_TRUE(bqCycleCollector_runDeferredDeletion());
  EXPECT_EQ(journal.Count("delete:native"), 2u);
  // One holder, the script purple buffer, keeps the gray cell (and only it) for the collector.
  ASSERT_EQ(runtime.mHolders.size(), 1u);
  EXPECT_STREQ(runtime.mHolders[0].second->ClassName(), "JSPurpleBuffer");
  CountingTracer tracer;
  runtime.mHolders[0].second->Trace(runtime.mHolders[0].first, tracer, nullptr);
  EXPECT_EQ(tracer.mObjects, std::vector<void*>{&gray});
  // A garbage collection while the collector is idle drops it.
  bqCycleCollector_beforeGarbageCollection();
  EXPECT_TRUE(runtime.mHolders.empty());
  EXPECT_TRUE(bqCycleCollector_runDeferredDeletion());  // the buffer itself
  bqCycleCollector_detachJSContext();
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

// Stands in for the memory reporter manager: keeps the weakly registered reporters.
std::vector<bqIMemoryReporter*> sWeakReporters;

class PathCollector final : public bqIHandleReportCallback {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Callback(const bqACString& aProcess, const bqACString& aPath, int32_t aKind,
                    int32_t aUnits, int64_t aAmount, const bqACString&, bqISupports*) override {
    EXPECT_TRUE(aProcess.IsEmpty());
    EXPECT_EQ(aKind, bqIMemoryReporter::KIND_HEAP);
    EXPECT_EQ(aUnits, bqIMemoryReporter::UNITS_BYTES);
    EXPECT_GT(aAmount, 0);
    mPaths.push_back(aPath.get());
    return BQ_OK;
  }
  std::vector<std::string> mPaths;

 private:
  ~PathCollector() = default;
};
BQ_IMPL_ISUPPORTS(PathCollector, bqIHandleReportCallback)

TEST(ScriptRuntimeSeamTest, TheMainThreadCollectorIsAWeakMemoryReporterWhileItHasARuntime) {
  ServicesHooks hooks = GetServicesHooks();
  hooks.addWeakMemoryReporter = [](bqIMemoryReporter* aReporter) {
    sWeakReporters.push_back(aReporter);
    return BQ_OK;
  };
  hooks.removeWeakMemoryReporter = [](bqIMemoryReporter* aReporter) {
    std::erase(sWeakReporters, aReporter);
    return BQ_OK;
  };
  AutoSeamOverride guard(ServicesSeam(), hooks);
  sWeakReporters.clear();
  {
    ScopedCollector collector;
    EXPECT_TRUE(sWeakReporters.empty());  // not before a runtime is registered
    FakeRuntime runtime;
    bqCycleCollector_attachJSContext(&runtime);
    ASSERT_EQ(sWeakReporters.size(), 1u);
    RefPtr<PathCollector> paths = new PathCollector();
    ASSERT_EQ(sWeakReporters[0]->CollectReports(paths, nullptr, false), BQ_OK);
    EXPECT_EQ(paths->mPaths, std::vector<std::string>{"explicit/cycle-collector/collector-object"});
    collector.Shutdown(false);
    EXPECT_TRUE(sWeakReporters.empty());  // the collector went with its thread's shutdown
    bqCycleCollector_detachJSContext();
  }
  EXPECT_TRUE(sWeakReporters.empty());
}

}  // namespace
}  // namespace halvane::testing

/*
 * Runs GatherMemoryTelemetryFrom against recorder hooks that write into a Samples object, so each
 * test can read back which metrics were recorded. SetUp installs the hooks, a fresh manager and an
 * observer that counts finish notifications, and TearDown removes them in an order that keeps late
 * events harmless. The background part of a gather runs inside the dispatch hook, or is held by a
 * test that needs it pending, while main-thread events run only when a test calls RunEventsUntil.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelcom/memory/MemoryTelemetryGather.h"
#include "kelcom/memory/bqMemoryReporterManager.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"

namespace halvane {
namespace {

using testing::RunEventsUntil;

// What the recorder was given: metric -> samples, labels folded into the key.
struct Samples {
  // The answer of the canRecordExtended hook; two tests run with it off and one turns it off for a
  // table of cases.
  bool mCanRecord = true;
  std::map<std::string, std::vector<uint32_t>> mByMetric;
  uint32_t mContentProcesses = 0;
  bqresult mTabsResult = BQ_OK;
  uint32_t mTabs = 0;
  uint32_t mBackgroundRuns = 0;
};
// The hook lambdas capture nothing, so they reach the running test's samples through this pointer,
// which is valid from SetUp to TearDown.
Samples* sSamples = nullptr;

// Formats the metric in hex and appends the label: 31 with "process" gives "0x1f/process". The
// longest number, 0xffffffff, takes 11 bytes with its terminator, so the 16-byte buffer never
// truncates.
std::string Key(uint32_t aMetric, const char* aLabel = nullptr) {
  char text[16];
  snprintf(text, sizeof(text), "%#x", aMetric);
  return aLabel ? std::string(text) + "/" + aLabel : std::string(text);
}

// Counts every notification without looking at the topic, which works because SetUp registers it
// for a single one.
class TopicCount final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Observe(bqISupports*, const char*, const char16_t*) override {
    ++mCount;
    return BQ_OK;
  }
  int mCount = 0;

 private:
  ~TopicCount() = default;
};
BQ_IMPL_ISUPPORTS(TopicCount, bqIObserver)

class MemoryTelemetryGatherTest : public testing::TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    // The gatherer remembers things between gathers, such as the last low-memory count, so a test
    // must not inherit them from the one before.
    detail::ResetMemoryTelemetryGatherForTesting();
    sSamples = &mSamples;
    // Starts from the current hooks, so that any hook not replaced below keeps its behaviour.
    MemoryTelemetryRecorderHooks hooks = GetMemoryTelemetryRecorderHooks();
    hooks.canRecordExtended = [] { return sSamples->mCanRecord; };
    hooks.accumulate = [](uint32_t aMetric, uint32_t aSample) {
      sSamples->mByMetric[Key(aMetric)].push_back(aSample);
    };
    hooks.accumulateForProcess = [](uint32_t aMetric, uint32_t aSample) {
      sSamples->mByMetric[Key(aMetric, "process")].push_back(aSample);
    };
    hooks.accumulateLabeled = [](uint32_t aMetric, const char* aLabel, uint32_t aSample) {
      sSamples->mByMetric[Key(aMetric, aLabel)].push_back(aSample);
    };
    // Each "content process" is this process, through a handle of its own.
    hooks.collectContentProcesses = [](bqTArray<HANDLE>* aHandles) {
      for (uint32_t i = 0; i < sSamples->mContentProcesses; ++i) {
        HANDLE handle = nullptr;
        // GetCurrentProcess gives a pseudo handle; duplicating it yields a real one that can be
        // closed by itself. A failed ASSERT_TRUE leaves only this lambda, not the test.
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(),
                                    &handle, 0, FALSE, DUPLICATE_SAME_ACCESS));
        aHandles->AppendElement(handle);
      }
    };
    hooks.countOpenTabs = [](uint32_t* aCount) {
      *aCount = sSamples->mTabs;
      return sSamples->mTabsResult;
    };
    // The background part runs at once, so the test sees it before the main-thread events.
    hooks.dispatchBackground = [](RefPtr<bqIRunnable>&& aRunnable) {
      ++sSamples->mBackgroundRuns;
      return aRunnable->Run();
    };
    mRecorder.emplace(MemoryTelemetryRecorderSeam(), hooks);
    mManager = new bqMemoryReporterManager();
    mObservers = services::GetObserverServiceInstance();
    ASSERT_TRUE(mObservers);
    mFinished = new TopicCount();
    ASSERT_EQ(mObservers->AddObserver(mFinished, "gather-memory-telemetry-finished", false), BQ_OK);
  }
  void TearDown() override {
    EXPECT_EQ(mObservers->RemoveObserver(mFinished, "gather-memory-telemetry-finished"), BQ_OK);
    // Events still queued may use the hooks and the samples, so they run out before either is
    // taken away.
    RunEventsUntil([] { return !HasPendingEventsOn(nullptr); }, 1000);
    mManager = nullptr;
    mObservers = nullptr;
    // The hooks dereference sSamples unchecked, so they go before the pointer is cleared.
    mRecorder.reset();
    sSamples = nullptr;
    TasksTest::TearDown();
  }
  // Uses count() because operator[] would insert an empty entry, and later checks would then take
  // the metric as recorded.
  bool Has(const std::string& aKey) const { return mSamples.mByMetric.count(aKey) > 0; }

  Samples mSamples;
  std::optional<AutoSeamOverride<MemoryTelemetryRecorderHooks>> mRecorder;
  RefPtr<bqMemoryReporterManager> mManager;
  bqCOMPtr<bqIObserverService> mObservers;
  RefPtr<TopicCount> mFinished;
};

TEST_F(MemoryTelemetryGatherTest, RecordsWhatTheManagerCanTellThenCallsBack) {
  bool calledBack = false;
  // The callback writes to a local by reference, so the test has to wait for it before returning.
  RefPtr<bqIRunnable> callback = NewRunnableFunction("done", [&] { calledBack = true; });
  ASSERT_EQ(GatherMemoryTelemetryFrom(mManager, callback), BQ_OK);
  // The heap and the background resident figures are always there; peak resident is not
  // measurable here, and the script, image and storage figures have no supplier yet.
  EXPECT_TRUE(Has(Key(memory_metrics::kHeapAllocated)));
  EXPECT_TRUE(Has(Key(memory_metrics::kHeapOverhead)));
  EXPECT_TRUE(Has(Key(memory_metrics::kResident, "process")));
  EXPECT_TRUE(Has(Key(memory_metrics::kResidentUnique, "process")));
  EXPECT_TRUE(Has(Key(memory_metrics::kBackgroundDuration)));
  EXPECT_FALSE(Has(Key(memory_metrics::kResidentPeak, "process")));
  EXPECT_FALSE(Has(Key(memory_metrics::kScriptGCHeap, "process")));
  EXPECT_FALSE(Has(Key(memory_metrics::kGhostWindows)));
  EXPECT_GT(mSamples.mByMetric[Key(memory_metrics::kResident, "process")][0], 0u);
  EXPECT_FALSE(calledBack) << "the callback runs in a main-thread event";
  ASSERT_TRUE(RunEventsUntil([&] { return calledBack; }));
}

// Lives outside the test so that the supplier lambda can read it without a capture.
int64_t sLowMemoryEvents = 0;

TEST_F(MemoryTelemetryGatherTest, LowMemoryEventsAreCountedBetweenGathersAndGhostWindowsEachTime) {
  sLowMemoryEvents = 3;
  // The suppliers are set on the manager that SetUp made for this test, so other tests do not see
  // them.
  mManager->mAmountFns.mLowMemoryEventsPhysical = [] { return sLowMemoryEvents; };
  mManager->mAmountFns.mGhostWindows = [] { return int64_t(2); };
  ASSERT_EQ(GatherMemoryTelemetryFrom(mManager, nullptr), BQ_OK);
  EXPECT_FALSE(Has(Key(memory_metrics::kLowMemoryEvents))) << "no earlier count";
  sLowMemoryEvents = 7;
  ASSERT_EQ(GatherMemoryTelemetryFrom(mManager, nullptr), BQ_OK);
  // The first gather only stored 3; the second records the difference, 7 - 3 = 4, as the sole
  // sample. Ghost windows are not a difference, so both gathers record the plain 2.
  EXPECT_EQ(mSamples.mByMetric[Key(memory_metrics::kLowMemoryEvents)], std::vector<uint32_t>{4});
  EXPECT_EQ(mSamples.mByMetric[Key(memory_metrics::kGhostWindows)], (std::vector<uint32_t>{2, 2}));
}

TEST_F(MemoryTelemetryGatherTest, WithoutRecordingOnlyTheCheapFiguresAndNoCallback) {
  mSamples.mCanRecord = false;
  bool calledBack = false;
  RefPtr<bqIRunnable> callback = NewRunnableFunction("done", [&] { calledBack = true; });
  ASSERT_EQ(GatherMemoryTelemetryFrom(mManager, callback), BQ_OK);
  // Emptying the queue first makes the missing callback conclusive, since a callback would arrive
  // as a main-thread event.
  RunEventsUntil([] { return !HasPendingEventsOn(nullptr); }, 1000);
  EXPECT_FALSE(calledBack);
  EXPECT_FALSE(Has(Key(memory_metrics::kHeapAllocated)));
  EXPECT_FALSE(Has(Key(memory_metrics::kResident, "process")));
  // The parent's total is still gathered (on the background target).
  EXPECT_TRUE(Has(Key(memory_metrics::kTotal)));
  EXPECT_EQ(mFinished->mCount, 1);
}

// The tab counts sit on the label limits: 10 is the last of the first range, 11 the first of the
// second, and 501 one past the end of the second. When counting tabs fails, the total is still
// recorded but neither a spread nor a finish notification follows.
TEST_F(MemoryTelemetryGatherTest, TheTotalAndTheSpreadOfContentProcesses) {
  struct Row {
    uint32_t processes, tabs;
    bqresult tabsResult;
    const char* label;  // of the spread samples; null: none
    int notified;
  } rows[] = {
      {0, 0, BQ_OK, nullptr, 1},
      {1, 0, BQ_OK, nullptr, 1},  // one content process: total only, still notified
      {2, 10, BQ_OK, "0 - 10 tabs", 1},
      {3, 11, BQ_OK, "11 - 500 tabs", 1},
      {2, 501, BQ_OK, "more tabs", 1},
      {2, 0, BQ_ERROR_UNEXPECTED, nullptr, 0},  // a window that cannot count its tabs
  };
  mSamples.mCanRecord = false;
  for (const Row& row : rows) {
    // Without this the total of the previous row would satisfy the wait below at once.
    mSamples.mByMetric.clear();
    mSamples.mContentProcesses = row.processes;
    mSamples.mTabs = row.tabs;
    mSamples.mTabsResult = row.tabsResult;
    mFinished->mCount = 0;
    ASSERT_EQ(GatherMemoryTelemetryFrom(mManager, nullptr), BQ_OK);
    ASSERT_TRUE(RunEventsUntil([&] { return Has(Key(memory_metrics::kTotal)); })) << row.processes;
    RunEventsUntil([] { return !HasPendingEventsOn(nullptr); }, 1000);
    EXPECT_EQ(mFinished->mCount, row.notified) << row.processes << " " << row.tabs;
    if (row.label) {
      // Every "process" is this one, so each lies (about) on the mean.
      const auto& spread = mSamples.mByMetric[Key(memory_metrics::kContentSpread, row.label)];
      // One sample per content process: two for the row with 10 tabs, three for the row with 11.
      EXPECT_EQ(spread.size(), row.processes);
    }
    for (const char* label : {"0 - 10 tabs", "11 - 500 tabs", "more tabs"}) {
      if (!row.label || strcmp(label, row.label) != 0) {
        EXPECT_FALSE(Has(Key(memory_metrics::kContentSpread, label))) << label;
      }
    }
  }
}

// Shows that a total counts as pending from its dispatch until its result has been handled on the
// main thread; only then does a new gather dispatch another.
TEST_F(MemoryTelemetryGatherTest, AGatherWhileTheTotalIsPendingGathersNoSecondTotal) {
  mSamples.mCanRecord = false;
  // The background part of the first gather is held back.
  static RefPtr<bqIRunnable> sHeld;
  MemoryTelemetryRecorderHooks hooks = GetMemoryTelemetryRecorderHooks();
  hooks.dispatchBackground = [](RefPtr<bqIRunnable>&& aRunnable) {
    ++sSamples->mBackgroundRuns;
    sHeld = std::move(aRunnable);
    return BQ_OK;
  };
  // Sits on top of the override from SetUp and leaves scope before TearDown removes that one, so
  // the two unwind in reverse order.
  AutoSeamOverride guard(MemoryTelemetryRecorderSeam(), hooks);
  ASSERT_EQ(GatherMemoryTelemetryFrom(mManager, nullptr), BQ_OK);
  ASSERT_EQ(GatherMemoryTelemetryFrom(mManager, nullptr), BQ_OK);
  EXPECT_EQ(mSamples.mBackgroundRuns, 1u);
  ASSERT_EQ(sHeld->Run(), BQ_OK);
  sHeld = nullptr;
  // Running the held part is not enough: the finish notification comes from a main-thread event,
  // and the third gather must come after it.
  ASSERT_TRUE(RunEventsUntil([&] { return mFinished->mCount == 1; }));
  ASSERT_EQ(GatherMemoryTelemetryFrom(mManager, nullptr), BQ_OK);
  EXPECT_EQ(mSamples.mBackgroundRuns, 2u) << "pending no more";
  ASSERT_EQ(sHeld->Run(), BQ_OK);
  sHeld = nullptr;
}

}  // namespace
}  // namespace halvane

/*
 * Exercises a collector from start to shutdown, together with the statistics, profiler markers and
 * worker threads around it. Telemetry and profiler hooks are swapped in for the length of a test
 * and write to statics, because the hook lambdas capture nothing. Times come from raw ticks or a
 * fake clock, so the expected durations are exact. In tests that use both, the journal is declared
 * before the collector and therefore outlives the shutdown in the collector's destructor.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "kelcom/cycle-collector/CCMarkers.h"
#include "kelcom/cycle-collector/CollectorStatistics.h"
#include "kelcom/cycle-collector/CycleCollectorSeams.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/cycle-collector/tests/CycleCollectorTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::testing {
namespace {

using cyclecollector::AutoProfilerHooks;
using cyclecollector::AutoTelemetryHooks;
using cyclecollector::MarkerPhase;
using cyclecollector::MarkerRecord;
using cyclecollector::ProfilerHooks;
using cyclecollector::ProfilerState;
using cyclecollector::TelemetryHooks;

// Collections counted through their duration sample.
std::atomic<uint32_t> sCollections{0};
// Resets the shared count as well as building the hooks, so a test that calls this starts from
// zero.
TelemetryHooks CountingTelemetry() {
  sCollections = 0;
  TelemetryHooks hooks;
  hooks.accumulateTiming = [](const char* aMetric, int64_t) {
    if (strcmp(aMetric, "cycleCollector.time") == 0) {
      ++sCollections;
    }
  };
  return hooks;
}

// The constructor makes gen1. The first collection frees it and its unlink makes gen0, the second
// frees gen0, and the third frees nothing and ends the series: three samples.
TEST(LifecycleTest, ShutdownCollectionsStopAfterTheFirstThatFreesNothing) {
  AutoTelemetryHooks telemetry(CountingTelemetry());
  Journal journal;
  ScopedCollector collector;
  Spawner spawner(&journal, 2);
  collector.Shutdown(true);
  EXPECT_EQ(sCollections, 3u);
  EXPECT_EQ(spawner.Unreached(), 0u);
}

TEST(LifecycleTest, ShutdownCollectionsNeverExceedFive) {
  AutoTelemetryHooks telemetry(CountingTelemetry());
  Journal journal;
  ScopedCollector collector;
  Spawner spawner(&journal, 10);
  collector.Shutdown(true);
  EXPECT_EQ(sCollections, 5u);
  // The limit of five cuts the series short: gen9 to gen5 are freed, gen4 is made but not
  // collected, and four more were not made. The spawner's destructor breaks the cycle of gen4.
  EXPECT_EQ(spawner.Unreached(), 5u);
}

TEST(LifecycleTest, ShutdownWithoutCollectingStillFreesSnowWhite) {
  AutoTelemetryHooks telemetry(CountingTelemetry());
  Journal journal;
  ScopedCollector collector;
  { RefPtr<TestNode> a = new TestNode(&journal, "a"); }
  // The last reference is gone, yet the object still exists: with a collector on the thread,
  // deletion is put off, and here it happens at shutdown.
  EXPECT_EQ(journal.Count("delete:a"), 0u);
  collector.Shutdown(false);
  EXPECT_EQ(journal.Count("delete:a"), 1u);
  EXPECT_EQ(sCollections, 0u);
  // Afterwards the thread has no collector: a dying object is deleted at once, a live one only
  // loses its flags.
  EXPECT_EQ(CycleCollectorSuspectedCount(), 0u);
  EXPECT_FALSE(bqCycleCollector_collect(CCReason::API, nullptr));
  RefPtr<TestNode> b = new TestNode(&journal, "b");
  EXPECT_FALSE(b->IsInPurpleBuffer());
  b = nullptr;
  EXPECT_EQ(journal.Count("delete:b"), 1u);
}

// The threadsafe style runs the statement in a freshly started copy of the test program, so the
// crash and the collector's state stay out of the other tests.
TEST(LifecycleDeathTest, SecondStartOnOneThreadStops) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        (void)bqCycleCollector_init();  // always true
        bqCycleCollector_startThread();
        bqCycleCollector_startThread();
      },
      "HLV_CRASH\\(\\)");
}

TEST(LifecycleTest, MemoryReportNamesTheNonZeroParts) {
  Journal journal;
  ScopedCollector collector;
  RefPtr<TestNode> a = new TestNode(&journal, "a");
  std::vector<std::string> paths;
  // The callback captures nothing, so the list travels through the closure argument and is cast
  // back inside.
  bqCycleCollector_collectReports(
      [](const char* aPath, int64_t aAmount, const char*, void* aClosure) {
        EXPECT_GT(aAmount, 0);
        static_cast<std::vector<std::string>*>(aClosure)->push_back(aPath);
      },
      &paths);
  // The suspect sits in the main-thread array, not in the purple buffer; the graph is empty.
  EXPECT_EQ(paths, std::vector<std::string>{"explicit/cycle-collector/collector-object"});
}

// ---- Statistics ----

std::vector<uint64_t>& IdleSamples() {
  // Static storage lets the telemetry lambda reach the samples without a capture. Users clear it
  // before they measure.
  static std::vector<uint64_t> sSamples;
  return sSamples;
}

// The percentage is the share of the slice that lies before the deadline. A slice from 1000 to
// 3000 with its deadline at 2000 has 1000 of 2000 ticks idle, hence 50; a deadline of 0 stands for
// none and gives 0.
TEST(StatisticsTest, IdlePartOfASliceIsRecordedAsAPercentage) {
  TelemetryHooks hooks;
  hooks.accumulateCustom = [](const char* aMetric, uint64_t aSample) {
    if (strcmp(aMetric, "cycleCollector.sliceDuringIdle") == 0) {
      IdleSamples().push_back(aSample);
    }
  };
  AutoTelemetryHooks telemetry(hooks);
  auto at = [](uint64_t aTicks) { return TimeStamp::FromRawTicks(aTicks); };
  const struct {
    const char* mName;
    uint64_t mBegin, mDeadline, mEnd;
    uint64_t mPercent;
  } kCases[] = {
      {"ends before its deadline", 1000, 5000, 2000, 100},
      {"starts after its deadline", 3000, 2000, 4000, 0},
      {"half before its deadline", 1000, 2000, 3000, 50},
      {"no deadline", 1000, 0, 3000, 0},
  };
  // One object serves all rows on purpose: the maximum and the total checked after the loop build
  // up across them.
  CollectorStatistics statistics;
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mName);
    IdleSamples().clear();
    statistics.AfterPrepareForSlice(at(row.mDeadline), at(row.mBegin), TimeStamp());
    statistics.AfterSlice(at(row.mEnd));
    EXPECT_EQ(IdleSamples(), std::vector<uint64_t>{row.mPercent});
  }
  EXPECT_EQ(statistics.mMaxSliceTime, 2000);
  // End minus begin for the four rows in order. The deadline plays no part in these sums.
  EXPECT_EQ(statistics.mTotalSliceTime, 1000 + 1000 + 2000 + 2000);
  // Without a prepared slice nothing is recorded.
  IdleSamples().clear();
  // The last row's AfterSlice used up its prepared slice, so this second call in a row has no
  // begin to measure from.
  statistics.AfterSlice(at(9000));
  EXPECT_TRUE(IdleSamples().empty());
}

TEST(StatisticsTest, GarbageCollectionBeforeASliceLocksItOut) {
  CollectorStatistics statistics;
  statistics.AfterPrepareForSlice(TimeStamp(), TimeStamp::FromRawTicks(100),
                                  TimeStamp::FromRawTicks(400));
  EXPECT_TRUE(statistics.mAnyLockedOut);
  // The slice begins at 100 and the third argument is 400, so the difference of 300 is booked as
  // garbage collection. The rows of the previous test pass a null time there.
  EXPECT_EQ(statistics.mMaxGCDuration, 300);
  statistics.NoteForgetSkippablePass(TimeStamp::FromRawTicks(10), TimeStamp::FromRawTicks(30), 4,
                                     false);
  statistics.NoteForgetSkippablePass(TimeStamp::FromRawTicks(10), TimeStamp::FromRawTicks(50), 2,
                                     false);
  // The two passes last 20 and 40 ticks, which become minimum and maximum, and they remove 4 + 2 =
  // 6 entries.
  EXPECT_EQ(statistics.mMinForgetSkippableTime, 20);
  EXPECT_EQ(statistics.mMaxForgetSkippableTime, 40);
  EXPECT_EQ(statistics.mForgetSkippableBeforeCC, 2u);
  EXPECT_EQ(statistics.mRemovedPurples, 6u);
}

TEST(StatisticsTest, TimerVariableChoosesTheLogFile) {
  char pattern[] = "/tmp/cc-timer-XXXXXX";
  // mkdtemp writes the chosen name into the pattern array itself, so the path below can be built
  // only after this call.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/timer.log";
  struct {
    const char* mValue;
    FILE* mExpected;  // null: none; nullptr with mFile: a file of its own
    bool mFile;
  } kCases[] = {
      {nullptr, nullptr, false}, {"none", nullptr, false}, {"stdout", stdout, false},
      {"stderr", stderr, false}, {path.c_str(), nullptr, true},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mValue ? row.mValue : "(unset)");
    if (row.mValue) {
      setenv("HLV_CCTIMER", row.mValue, 1);
    } else {
      unsetenv("HLV_CCTIMER");
    }
    // Created anew for each row, after the variable is set, because the file is expected to be
    // chosen by the time the constructor returns.
    CollectorStatistics statistics;
    if (row.mFile) {
      ASSERT_NE(statistics.mFile, nullptr);
      EXPECT_NE(statistics.mFile, stdout);
      fputs("one\n", statistics.mFile);
      statistics.Clear();  // reopens the same file for appending
      ASSERT_NE(statistics.mFile, nullptr);
      fputs("two\n", statistics.mFile);
      statistics.Clear();
    } else {
      EXPECT_EQ(statistics.mFile, row.mExpected);
    }
  }
  unsetenv("HLV_CCTIMER");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // Both lines are there, so the reopening inside Clear did not truncate what was written before
  // it.
  EXPECT_EQ(text.str(), "one\ntwo\n");
  unlink(path.c_str());
  rmdir(pattern);
}

// ---- Markers ----

struct MarkerLog {
  std::atomic<uint32_t> mState{0};
  uint32_t mClockReads = 0;
  std::vector<MarkerRecord> mMarkers;
  std::vector<std::string> mNames;
};
// The hooks find their log through this pointer. RecordingProfiler sets it, so the latest call
// decides which log is written, and that log must outlive the installed hooks.
MarkerLog* sMarkers = nullptr;

ProfilerHooks RecordingProfiler(MarkerLog& aLog) {
  sMarkers = &aLog;
  ProfilerHooks hooks;
  hooks.stateWord = &aLog.mState;
  // A fake clock that moves 1000 ticks per reading: the first gives 1000, the second 2000. The
  // counter also shows whether a guard touched the clock at all.
  hooks.now = [] {
    ++sMarkers->mClockReads;
    return TimeStamp::FromRawTicks(1000 * sMarkers->mClockReads);
  };
  hooks.addMarker = [](const MarkerRecord& aMarker) {
    sMarkers->mMarkers.push_back(aMarker);
    sMarkers->mNames.push_back(aMarker.mName);
  };
  return hooks;
}

// The state word stays 0 throughout, so neither guard may read the clock, at its start or at its
// end.
TEST(MarkerTest, InactiveProfilerReadsNoClockAndRecordsNothing) {
  MarkerLog log;
  AutoProfilerHooks profiler(RecordingProfiler(log));
  {
    TracingIntervalGuard guard("Perform microtasks", 1);
    FlowIntervalGuard flow("RunMicroTask", 1, 7);
  }
  EXPECT_EQ(log.mClockReads, 0u);
  EXPECT_TRUE(log.mMarkers.empty());
}

TEST(MarkerTest, TracingGuardRecordsEachHalfThatFindsTheProfilerRecording) {
  MarkerLog log;
  AutoProfilerHooks profiler(RecordingProfiler(log));
  {
    // The state is still 0 here, so the start is lost; the destructor looks again and finds the
    // profiler active. The null name comes out as an empty string.
    TracingIntervalGuard guard(nullptr, 3, uint64_t(42));
    log.mState = ProfilerState::kActive;  // started in between: only the end is recorded
  }
  ASSERT_EQ(log.mMarkers.size(), 1u);
  EXPECT_EQ(log.mMarkers[0].mPhase, MarkerPhase::IntervalEnd);
  EXPECT_STREQ(log.mMarkers[0].mName, "");
  EXPECT_EQ(log.mMarkers[0].mInnerWindowId, 42u);
  EXPECT_FALSE(log.mMarkers[0].mEnd.IsNull());
  {
    log.mState = ProfilerState::kTracingFeatures & 1;  // a tracing feature alone also records
    TracingIntervalGuard guard("Perform microtasks", 3);
  }
  // One marker from the first guard plus a start and an end from the second, whose state bit is
  // set before it is built and stays set.
  ASSERT_EQ(log.mMarkers.size(), 3u);
  EXPECT_EQ(log.mMarkers[1].mPhase, MarkerPhase::IntervalStart);
  EXPECT_EQ(log.mMarkers[2].mPhase, MarkerPhase::IntervalEnd);
}

// The flow bit appears while the first guard is open, so its destructor records a bare end with
// flow 7. The second guard finds both bits set from the beginning and records its whole span as a
// single Interval marker, not as a start and end pair, which makes two in all.
TEST(MarkerTest, FlowGuardWhoseStartWasMissedRecordsAnEndOnly) {
  MarkerLog log;
  AutoProfilerHooks profiler(RecordingProfiler(log));
  {
    log.mState = ProfilerState::kActive;  // without the flow feature nothing is recorded
    FlowIntervalGuard flow("RunMicroTask", 1, 7);
    log.mState = ProfilerState::kActive | ProfilerState::kFlowFeature;
  }
  {
    FlowIntervalGuard flow("RunMicroTaskRunnable", 1, 8);
  }
  ASSERT_EQ(log.mMarkers.size(), 2u);
  EXPECT_EQ(log.mMarkers[0].mPhase, MarkerPhase::IntervalEnd);
  EXPECT_EQ(log.mMarkers[0].mFlowId, 7u);
  EXPECT_EQ(log.mMarkers[1].mPhase, MarkerPhase::Interval);
  EXPECT_TRUE(log.mMarkers[1].mHasFlowId);
}

TEST(MarkerTest, CollectionRecordsTheCCIntervalWithItsPayload) {
  MarkerLog log;
  AutoProfilerHooks profiler(RecordingProfiler(log));
  log.mState = ProfilerState::kActive;
  static std::vector<cyclecollector::CCIntervalPayload> sPayloads;
  sPayloads.clear();
  ProfilerHooks hooks = RecordingProfiler(log);
  hooks.addMarker = [](const MarkerRecord& aMarker) {
    sMarkers->mNames.push_back(aMarker.mName);
    EXPECT_EQ(aMarker.mTypeTag, cyclecollector::TagOf(cyclecollector::MarkerType::CC));
    // The payload is copied during the call, so the checks below do not depend on the lifetime of
    // the object behind the pointer.
    sPayloads.push_back(*static_cast<const cyclecollector::CCIntervalPayload*>(aMarker.mPayload));
  };
  AutoProfilerHooks withPayloads(hooks);
  Journal journal;
  ScopedCollector collector;
  {
    RefPtr<TestNode> a = new TestNode(&journal, "a");
    a->AddChild(a);
  }
  EXPECT_TRUE(bqCycleCollector_collect(CCReason::DUMP_HEAP, nullptr));
  // One payload for the start of the collection and one for its end; the results, such as the
  // freed count, are read from the second.
  ASSERT_EQ(sPayloads.size(), 2u);
  EXPECT_TRUE(sPayloads[0].mIsStart);
  EXPECT_STREQ(sPayloads[0].mReason, "DUMP_HEAP");
  EXPECT_FALSE(sPayloads[1].mIsStart);
  EXPECT_EQ(sPayloads[1].mFreedRefCounted, 1u);
  EXPECT_TRUE(sPayloads[1].mAnyManual);
  EXPECT_EQ(sPayloads[1].mNumSlices, 1u);
  const cyclecollector::MarkerTypeDescription& cc =
      cyclecollector::DescriptionOf(cyclecollector::MarkerType::CC);
  EXPECT_STREQ(cc.mName, "CC");
  ASSERT_EQ(cc.mRowCount, 14u);
  EXPECT_STREQ(cc.mRows[13].mKey, "mRemovedPurples");
}

// The value 5 directly follows a known one and 200 lies above those listed, so gaps and high
// values both fall back to the placeholder text.
TEST(MarkerTest, ReasonNames) {
  const struct {
    uint8_t mValue;
    const char* mName;
  } kCases[] = {{0, "NO_REASON"},    {4, "SLICE"},   {128, "GC_WAITING"},
                {134, "SHUTDOWN"},   {5, "<unknown-reason>"}, {200, "<unknown-reason>"}};
  for (const auto& row : kCases) {
    EXPECT_STREQ(CCReasonToString(CCReason(row.mValue)), row.mName);
  }
}

// ---- Threads ----

// A worker with its own collector collects its own garbage; its suspects go to its own buffer
// and never to the main-thread array.
class ThreadedCollectorTest : public ::testing::Test {
 protected:
  // The fixture's collector is built before SetUp runs, so this thread is already marked as the
  // main thread when the manager is initialised.
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
  }
  // Runs before the fixture's members are destroyed, so the threads are shut down while the main
  // collector still exists. A null main thread skips the shutdown steps, but the reset is done
  // either way.
  void TearDown() override {
    bqThreadManager& manager = bqThreadManager::get();
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    manager.ResetForTesting();
  }

  ScopedCollector mMainCollector;
};

TEST_F(ThreadedCollectorTest, WorkerCollectsItsOwnGarbageWhileTheMainThreadCollects) {
  Journal mainJournal;
  std::atomic<bool> workerDone{false};
  std::atomic<uint32_t> workerFreed{0};
  std::atomic<uint32_t> workerSuspectsBeforeCollecting{0};
  std::atomic<bool> flagsClearedAfterShutdown{false};
  RefPtr<bqIThread> worker;
  ASSERT_EQ(BQ_NewNamedThread(bqDependentCString("CC worker"), getter_AddRefs(worker),
                              NewRunnableFunction("Worker", [&] {
                                // The worker has a journal of its own because Journal does no
                                // locking; the main thread writes to mainJournal at the same time.
                                Journal journal;
                                (void)bqCycleCollector_init();  // always true
                                bqCycleCollector_startThread();
                                // Each round leaves two nodes that hold each other and lose their
                                // local references, so 100 rounds give 200 suspects and later 200
                                // freed objects.
                                for (int i = 0; i < 100; ++i) {
                                  RefPtr<TestNode> a = new TestNode(&journal, "a");
                                  RefPtr<TestNode> b = new TestNode(&journal, "b");
                                  a->AddChild(b);
                                  b->AddChild(a);
                                }
                                workerSuspectsBeforeCollecting = CycleCollectorSuspectedCount();
                                (void)bqCycleCollector_collect(CCReason::WORKER, nullptr);
                                // Read before the shutdown below, which takes the collector away
                                // from this thread.
                                workerFreed = bqCycleCollector_lastResults()->mFreedRefCounted;
                                bqCycleCollector_shutdown(false);
                                RefPtr<TestNode> late = new TestNode(&journal, "late");
                                flagsClearedAfterShutdown = !late->IsInPurpleBuffer();
                                workerDone = true;
                              })),
            BQ_OK);
  for (int round = 0; round < 20; ++round) {
    {
      RefPtr<TestNode> a = new TestNode(&mainJournal, "m");
      a->AddChild(a);
    }
    (void)bqCycleCollector_collect(CCReason::API, nullptr);
  }
  // The runnable refers to locals of this test, so the worker has to finish before they are
  // checked or go out of scope.
  ASSERT_EQ(worker->Shutdown(), BQ_OK);
  EXPECT_TRUE(workerDone);
  EXPECT_EQ(workerSuspectsBeforeCollecting, 200u);
  EXPECT_EQ(workerFreed, 200u);
  EXPECT_TRUE(flagsClearedAfterShutdown);
  EXPECT_EQ(mainJournal.Count("delete:m"), 20u);
}

}  // namespace
}  // namespace halvane::testing

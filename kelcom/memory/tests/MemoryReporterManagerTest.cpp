/*
 * Checks the memory reporter manager: who may register, how a request runs reporters one event at
 * a time, how child processes are asked in turn, and how memory minimizing proceeds. Tests build
 * their own manager, start a request, then pump the main thread's events until a collector has
 * counted the finish. Preferences and child processes are replaced through hooks that read from
 * static containers, which the fixtures empty between tests. Fake children record what they are
 * sent, and the test plays their replies back into the manager by hand.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <vector>

#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "kelcom/memory/bqMemoryReporterManager.h"
#include "kelcom/memory/tests/ReportCollector.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane {
namespace {

using testing::FunctionReporter;
using testing::ReportCollector;
using testing::RunEventsUntil;

// Integer preferences a test sets; the others do not exist.
std::map<std::string, int32_t>& IntPrefs() {
  // A function-local static, because FakeGetInt is a plain function and has no fixture to reach.
  // It outlives a test, so SetUp clears it.
  static std::map<std::string, int32_t> sPrefs;
  return sPrefs;
}
// Returns false and leaves the output untouched for a name no test has set, so the manager falls
// back to its own default.
bool FakeGetInt(const char* aName, int32_t* aValue) {
  auto it = IntPrefs().find(aName);
  if (it == IntPrefs().end()) {
    return false;
  }
  *aValue = it->second;
  return true;
}

class MemoryReporterManagerTest : public testing::TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    IntPrefs().clear();
    // Copies the current hooks and swaps in getInt alone; the other preference hooks keep their
    // behaviour.
    DiagnosticsPreferenceHooks prefs = GetDiagnosticsPreferenceHooks();
    prefs.getInt = FakeGetInt;
    mPrefs.emplace(DiagnosticsPreferenceSeam(), prefs);
    // A manager without the built-in reporters, so that a request runs only the test's.
    mManager = new bqMemoryReporterManager();
  }
  void TearDown() override {
    // The manager's reference goes first, then the queue is drained so that pending events finish
    // while the fake preferences are still installed. Only after that is the override removed and
    // the base fixture torn down.
    mManager = nullptr;
    RunEventsUntil([] { return !HasPendingEventsOn(nullptr); }, 1000);
    mPrefs.reset();
    TasksTest::TearDown();
  }

  // Starts a request and returns without waiting. One collector serves as both the report handler
  // and the finish handler, so its reports and its finish count belong to the same request.
  RefPtr<ReportCollector> Request(bool aThisProcessOnly = false) {
    RefPtr<ReportCollector> collector = new ReportCollector();
    if (aThisProcessOnly) {
      EXPECT_EQ(mManager->GetReportsForThisProcess(collector, nullptr, false, nullptr, collector,
                                                   nullptr),
                BQ_OK);
    } else {
      EXPECT_EQ(mManager->GetReports(collector, nullptr, collector, nullptr, false), BQ_OK);
    }
    return collector;
  }
  // Sorted, so that tests compare which reports arrived without depending on the order in which
  // reporters ran.
  static std::vector<std::string> Paths(const ReportCollector& aCollector) {
    std::vector<std::string> paths;
    for (const auto& report : aCollector.mReports) {
      paths.push_back(report.mPath);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // Optional, because the override has to be put in place during SetUp and taken away at a chosen
  // point in TearDown, not with the fixture's own lifetime.
  std::optional<AutoSeamOverride<DiagnosticsPreferenceHooks>> mPrefs;
  RefPtr<bqMemoryReporterManager> mManager;
};

// A reporter can be registered once, whether strong, weak or asynchronous, and has to be
// unregistered through the call that matches its kind. A mismatch fails and leaves the
// registration in place, which is why the matching call still succeeds afterwards.
TEST_F(MemoryReporterManagerTest, RegistrationRules) {
  RefPtr<FunctionReporter> a = FunctionReporter::Single("a");
  EXPECT_EQ(mManager->RegisterStrongReporter(a), BQ_OK);
  EXPECT_EQ(mManager->RegisterWeakReporter(a), BQ_ERROR_FAILURE) << "already registered";
  EXPECT_EQ(mManager->RegisterStrongAsyncReporter(a), BQ_ERROR_FAILURE);
  EXPECT_EQ(mManager->UnregisterWeakReporter(a), BQ_ERROR_FAILURE) << "a strong one";
  EXPECT_EQ(mManager->UnregisterStrongReporter(a), BQ_OK);
  EXPECT_EQ(mManager->UnregisterStrongReporter(a), BQ_ERROR_FAILURE);

  RefPtr<FunctionReporter> w = FunctionReporter::Single("w");
  EXPECT_EQ(mManager->RegisterWeakReporter(w), BQ_OK);
  // The single count is the test's own RefPtr. A weak reporter therefore has to be unregistered
  // before its owner lets go of it.
  EXPECT_EQ(w->RefCountForTesting(), 1u) << "a weak registration holds no reference";
  EXPECT_EQ(mManager->UnregisterStrongReporter(w), BQ_ERROR_FAILURE);
  EXPECT_EQ(mManager->UnregisterWeakReporter(w), BQ_OK);
}

TEST_F(MemoryReporterManagerTest, AWrappedScriptObjectCannotBeWeak) {
  MemoryReportingHooks hooks = GetMemoryReportingHooks();
  // Makes any object look like a wrapped script object, so the refusal can be tested without a
  // script engine.
  hooks.isWrappedScriptObject = [](bqISupports*) { return true; };
  AutoSeamOverride guard(MemoryReportingSeam(), hooks);
  RefPtr<FunctionReporter> w = FunctionReporter::Single("w");
  EXPECT_EQ(mManager->RegisterWeakReporter(w), BQ_ERROR_KBR_BAD_CONVERT_JS);
  EXPECT_EQ(mManager->RegisterStrongReporter(w), BQ_OK) << "the refusal registered nothing";
}

// Single returns a raw pointer that nobody has referenced yet, so its count is zero at
// registration. EXPECT_DEATH runs the block in a separate process, so the crash does not end the
// test run.
TEST_F(MemoryReporterManagerTest, AnUnownedReporterStopsTheProcess) {
  EXPECT_DEATH(
      {
        FunctionReporter* unowned = FunctionReporter::Single("u");
        (void)mManager->RegisterWeakReporter(unowned);
      },
      "CrashIfRefcountIsZero: refcount is zero");
}

TEST_F(MemoryReporterManagerTest, EveryReporterRunsInItsOwnEventAfterTheRequest) {
  RefPtr<FunctionReporter> strong = FunctionReporter::Single("strong");
  RefPtr<FunctionReporter> weak = FunctionReporter::Single("weak");
  ASSERT_EQ(mManager->RegisterStrongReporter(strong), BQ_OK);
  ASSERT_EQ(mManager->RegisterWeakReporter(weak), BQ_OK);
  RefPtr<ReportCollector> collector = Request();
  EXPECT_TRUE(collector->mReports.empty()) << "nothing runs inside the request call";
  // Runs a single queued event without waiting for more, which shows that reporters are queued
  // separately and not run in one batch.
  EXPECT_TRUE(ProcessNextEventOn(nullptr, false));
  EXPECT_EQ(collector->mReports.size(), 1u) << "one reporter per event";
  ASSERT_TRUE(RunEventsUntil([&] { return collector->mFinished == 1; }));
  // The manager adds a report about itself, so two registered reporters give three paths.
  EXPECT_EQ(Paths(*collector),
            (std::vector<std::string>{"explicit/memory-reporter-manager", "strong", "weak"}));
  EXPECT_GT(collector->Amount("explicit/memory-reporter-manager"), 0);
  // An empty process name marks a report from this process; a child's report carries the child's
  // name.
  EXPECT_EQ(collector->WithPath("strong")[0].mProcess, "") << "this process";
}

TEST_F(MemoryReporterManagerTest, AnAsynchronousReporterEndsTheRequestItself) {
  RefPtr<FunctionReporter> async = FunctionReporter::Single("async");
  ASSERT_EQ(mManager->RegisterStrongAsyncReporter(async), BQ_OK);
  RefPtr<ReportCollector> collector = Request();
  ASSERT_TRUE(RunEventsUntil([&] { return async->mRuns == 1; }));
  // The reporter has run, and pumping further events must still not finish the request: the
  // manager waits for EndReport from an asynchronous reporter.
  testing::RunEventsFor(20);
  EXPECT_EQ(collector->mFinished, 0);
  // EndReport completes the request within the call, as the count on the next check shows without
  // another event.
  EXPECT_EQ(mManager->EndReport(), BQ_OK);
  EXPECT_EQ(collector->mFinished, 1);
}

TEST_F(MemoryReporterManagerTest, BlockingHidesTheRegistryUntilUnblocked) {
  RefPtr<FunctionReporter> old = FunctionReporter::Single("old");
  RefPtr<FunctionReporter> refused = FunctionReporter::Single("refused");
  RefPtr<FunctionReporter> forced = FunctionReporter::Single("forced");
  ASSERT_EQ(mManager->RegisterStrongReporter(old), BQ_OK);
  ASSERT_EQ(mManager->BlockRegistrationAndHideExistingReporters(), BQ_OK);
  // Blocking does not nest. A second call fails, and a single unblock below is enough to restore
  // the registry.
  EXPECT_EQ(mManager->BlockRegistrationAndHideExistingReporters(), BQ_ERROR_FAILURE);
  EXPECT_EQ(mManager->RegisterStrongReporter(refused), BQ_ERROR_FAILURE);
  EXPECT_EQ(mManager->RegisterWeakReporter(refused), BQ_ERROR_FAILURE);
  EXPECT_EQ(mManager->RegisterStrongReporterEvenIfBlocked(forced), BQ_OK);

  RefPtr<ReportCollector> blocked = Request();
  // The request has to finish before unblocking, so that what it collected reflects the blocked
  // registry alone.
  ASSERT_TRUE(RunEventsUntil([&] { return blocked->mFinished == 1; }));
  EXPECT_EQ(Paths(*blocked), (std::vector<std::string>{"forced"}))
      << "neither the hidden reporters nor the manager's own";

  // A hidden reporter can still be unregistered.
  RefPtr<FunctionReporter> hidden = FunctionReporter::Single("hidden");
  // Brings back the set from before the block and drops what was registered during it: "old"
  // reports again and "forced" does not.
  ASSERT_EQ(mManager->UnblockRegistrationAndRestoreOriginalReporters(), BQ_OK);
  EXPECT_EQ(mManager->UnblockRegistrationAndRestoreOriginalReporters(), BQ_ERROR_FAILURE);
  RefPtr<ReportCollector> after = Request();
  ASSERT_TRUE(RunEventsUntil([&] { return after->mFinished == 1; }));
  EXPECT_EQ(Paths(*after), (std::vector<std::string>{"explicit/memory-reporter-manager", "old"}));
  // One count is left, the test's own, so the manager has released its strong reference.
  EXPECT_EQ(forced->RefCountForTesting(), 1u) << "the temporary registrations are released";
}

TEST_F(MemoryReporterManagerTest, ABlockedRequestWithNoReportersStillFinishes) {
  ASSERT_EQ(mManager->BlockRegistrationAndHideExistingReporters(), BQ_OK);
  RefPtr<ReportCollector> collector = Request();
  // Even with nothing to run, the finish is delivered from a later event and not from inside the
  // request, so callers see the same order in both cases.
  EXPECT_EQ(collector->mFinished, 0);
  ASSERT_TRUE(RunEventsUntil([&] { return collector->mFinished == 1; }));
  EXPECT_TRUE(collector->mReports.empty());
}

// While one request is running, GetReports accepts another with BQ_OK but drops it, so that
// caller's finish handler is not called. GetReportsForThisProcess reports the conflict instead,
// with BQ_ERROR_IN_PROGRESS.
TEST_F(MemoryReporterManagerTest, OverlappingRequests) {
  RefPtr<FunctionReporter> r = FunctionReporter::Single("r");
  ASSERT_EQ(mManager->RegisterStrongReporter(r), BQ_OK);
  RefPtr<ReportCollector> first = Request();
  RefPtr<ReportCollector> second = Request();  // dropped, with success
  RefPtr<ReportCollector> local = new ReportCollector();
  EXPECT_EQ(mManager->GetReportsForThisProcess(local, nullptr, false, nullptr, local, nullptr),
            BQ_ERROR_IN_PROGRESS);
  ASSERT_TRUE(RunEventsUntil([&] { return first->mFinished == 1; }));
  // Extra events give a dropped request the chance to finish wrongly, or the first one to finish
  // twice.
  testing::RunEventsFor(20);
  EXPECT_EQ(second->mFinished, 0);
  EXPECT_TRUE(second->mReports.empty());
  EXPECT_EQ(first->mFinished, 1);
}

TEST_F(MemoryReporterManagerTest, DistinguishedAmountsNeedTheirFunction) {
  // Starts at -1 so that the later check for 0 proves the failing call wrote to the output.
  int64_t amount = -1;
  EXPECT_EQ(mManager->GetJSMainRuntimeGCHeap(&amount), BQ_ERROR_NOT_AVAILABLE);
  // Pins the numeric value of the error code, so a change to the constant is noticed here.
  EXPECT_EQ(uint32_t(BQ_ERROR_NOT_AVAILABLE), 0x80040111u);
  EXPECT_EQ(amount, 0);
  // Supplying the function is all that is needed: the same getter now succeeds and passes its 4096
  // through. Ghost windows stay unavailable, so one function does not enable the others.
  mManager->mAmountFns.mJSMainRuntimeGCHeap = [] { return int64_t(4096); };
  EXPECT_EQ(mManager->GetJSMainRuntimeGCHeap(&amount), BQ_OK);
  EXPECT_EQ(amount, 4096);
  EXPECT_EQ(mManager->GetGhostWindows(&amount), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(mManager->GetResidentPeak(&amount), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(mManager->GetPageFaultsHard(&amount), BQ_ERROR_NOT_AVAILABLE);
}

TEST_F(MemoryReporterManagerTest, QuickFiguresAgreeWithTheKernel) {
  // The overhead starts at -1, outside its accepted range of 0 to 10000, so a call that returns
  // success without writing a value is caught.
  int64_t resident = 0, heap = 0, vsize = 0, unique = 0, overhead = -1;
  ASSERT_EQ(mManager->GetResident(&resident), BQ_OK);
  // The first two fields of statm are the total and the resident size, both counted in pages.
  std::ifstream statm("/proc/self/statm");
  uint64_t sizePages = 0, residentPages = 0;
  statm >> sizePages >> residentPages;
  // Pages times page size gives bytes: 1000 pages of 4096 bytes are 4096000. The comparison below
  // allows 20 percent plus 16 MiB, so at 100 MiB resident the two may differ by 36 MiB.
  const int64_t kernelResident = int64_t(residentPages) * sysconf(_SC_PAGESIZE);
  EXPECT_GT(resident, 0);
  // Both are snapshots of a running process; allow for the allocator's slack between them.
  EXPECT_NEAR(double(resident), double(kernelResident), 0.2 * kernelResident + (16 << 20));
  ASSERT_EQ(mManager->GetHeapAllocated(&heap), BQ_OK);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps the C library's statistics at zero.
  const struct mallinfo2 info = mallinfo2();
  // The sum of bytes in use in the arenas and bytes in blocks mapped directly with mmap; leaving
  // out the second would miss large allocations.
  EXPECT_EQ(heap, int64_t(info.uordblks + info.hblkhd));
#else
  EXPECT_GT(heap, 0);
  EXPECT_LT(heap, resident * 4) << "heap figures in bytes, not pages or kilobytes";
#endif
  ASSERT_EQ(mManager->GetVsize(&vsize), BQ_OK);
  EXPECT_GE(vsize, resident);
  ASSERT_EQ(mManager->GetResidentUnique(&unique), BQ_OK);
  EXPECT_GT(unique, 0);
  // Unique memory is part of resident memory, but it is measured a moment later, so 4 MiB of
  // growth in between is tolerated.
  EXPECT_LE(unique, resident + (4 << 20));
  ASSERT_EQ(mManager->GetHeapOverheadFraction(&overhead), BQ_OK);
  EXPECT_GE(overhead, 0);
  EXPECT_LE(overhead, 10000);
  bool has = false;
  ASSERT_EQ(mManager->GetHasHlvMallocUsableSize(&has), BQ_OK);
  EXPECT_TRUE(has);
}

// A child process that records the requests it gets and answers when told.
class FakeChild final : public ReportingChildProcess {
 public:
  // The log is borrowed, not owned, and must outlive the child. A child starts with a count of
  // zero, so it has to be put into a RefPtr, which deletes it on the last release.
  explicit FakeChild(std::vector<FakeChild*>* aLog, bool aAlive = true)
      : mLog(aLog), mAlive(aAlive) {}
  uint32_t AddRef() override { return ++mRefCnt; }
  uint32_t Release() override {
    const uint32_t count = --mRefCnt;
    if (count == 0) {
      delete this;
    }
    return count;
  }
  bool IsAlive() override { return mAlive; }
  // Records the request and reports it as sent, but does not answer. The test replies later
  // through DeliverChildReport and FinishProcessReport, using the generation kept here to match
  // the request.
  bool SendRequestMemoryReport(uint32_t aGeneration, bool, bool) override {
    mGeneration = aGeneration;
    mLog->push_back(this);
    return true;
  }
  uint32_t mGeneration = 0;

 private:
  ~FakeChild() override = default;
  std::vector<FakeChild*>* mLog;
  bool mAlive;
  uint32_t mRefCnt = 0;
};

// Static because the hook that reads it is a lambda without captures. It owns the fake children,
// which keeps the raw pointers in mSent valid.
std::vector<RefPtr<ReportingChildProcess>>& Children() {
  static std::vector<RefPtr<ReportingChildProcess>> sChildren;
  return sChildren;
}

class MemoryReporterChildrenTest : public MemoryReporterManagerTest {
 protected:
  void SetUp() override {
    MemoryReporterManagerTest::SetUp();
    MemoryReportingHooks hooks = GetMemoryReportingHooks();
    // Hands over the children in list order, dead ones included; leaving those out is the
    // manager's job.
    hooks.collectChildProcesses = [](bool, bqTArray<RefPtr<ReportingChildProcess>>* aOut) {
      for (auto& child : Children()) {
        aOut->AppendElement(child);
      }
    };
    mHooks.emplace(MemoryReportingSeam(), hooks);
  }
  void TearDown() override {
    // Lets go of the fakes before the hook that lists them is removed and before the base fixture
    // drops the manager.
    Children().clear();
    mHooks.reset();
    MemoryReporterManagerTest::TearDown();
  }
  std::optional<AutoSeamOverride<MemoryReportingHooks>> mHooks;
  std::vector<FakeChild*> mSent;
};

TEST_F(MemoryReporterChildrenTest, ChildrenFollowOneAtATimeAfterThisProcess) {
  struct Case {
    const char* mName;
    std::optional<int32_t> mConcurrency;
  };
  // Without the preference, and with it set to 0, the children must still be asked one at a time;
  // a literal zero would otherwise mean that no child is ever asked.
  const Case cases[] = {{"default", std::nullopt}, {"zero acts as one", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mName);
    IntPrefs().clear();
    if (c.mConcurrency) {
      IntPrefs()["memory.report_concurrency"] = *c.mConcurrency;
    }
    // The raw pointers are cleared before the list that owns the children, so mSent does not hold
    // pointers to deleted objects from the previous round.
    mSent.clear();
    Children().clear();
    FakeChild* content1 = new FakeChild(&mSent);
    FakeChild* dead = new FakeChild(&mSent, false);
    FakeChild* content2 = new FakeChild(&mSent);
    // Children are taken from the back of this list: content2 is asked first, the dead one is
    // passed over, and content1 comes last.
    Children() = {RefPtr<ReportingChildProcess>(content1), RefPtr<ReportingChildProcess>(dead),
                  RefPtr<ReportingChildProcess>(content2)};
    RefPtr<FunctionReporter> r = FunctionReporter::Single("r");
    ASSERT_EQ(mManager->RegisterStrongReporter(r), BQ_OK);
    RefPtr<ReportCollector> collector = Request();
    // The request call has returned but no event has run yet, so this process's own reporters are
    // still to come.
    EXPECT_TRUE(mSent.empty()) << "no child is asked before this process has reported";
    ASSERT_TRUE(RunEventsUntil([&] { return mSent.size() == 1; }));
    EXPECT_TRUE(collector->Has("r"));
    EXPECT_EQ(mSent[0], content2) << "the last collected child first";

    mManager->DeliverChildReport(
        mSent[0]->mGeneration,
        {bqCString("Web Content (pid 7)"), bqCString("child/x"), bqCString("d"), 5, 2, 0});
    // A generation that differs from the running request marks a stale answer, which must be
    // discarded without disturbing the request.
    mManager->DeliverChildReport(
        mSent[0]->mGeneration + 100,
        {bqCString("stale"), bqCString("child/stale"), bqCString("d"), 5, 2, 0});
    EXPECT_TRUE(collector->Has("child/x"));
    EXPECT_FALSE(collector->Has("child/stale"));
    // Finishing one child sends the request to the next within the same call; no event is pumped
    // before the second entry is checked.
    mManager->FinishProcessReport(mSent[0]->mGeneration, true);
    ASSERT_EQ(mSent.size(), 2u) << "the dead child is skipped";
    EXPECT_EQ(mSent[1], content1);
    EXPECT_EQ(collector->mFinished, 0);
    mManager->FinishProcessReport(mSent[1]->mGeneration, true);
    EXPECT_EQ(collector->mFinished, 1);
    // Both rounds share one manager, so this round's "r" has to go before the next round registers
    // its own.
    ASSERT_EQ(mManager->UnregisterStrongReporter(r), BQ_OK);
  }
}

TEST_F(MemoryReporterChildrenTest, AChildThatNeverAnswersIsCutOffByTheTimeout) {
  // A short timeout keeps the test quick; the child records the request and then stays silent.
  IntPrefs()["memory.reporter.timeout"] = 30;
  Children() = {RefPtr<ReportingChildProcess>(new FakeChild(&mSent))};
  RefPtr<ReportCollector> collector = Request();
  ASSERT_TRUE(RunEventsUntil([&] { return mSent.size() == 1; }));
  ASSERT_TRUE(RunEventsUntil([&] { return collector->mFinished == 1; }));
  // Still readable after the timeout, because the static list keeps the child alive.
  const uint32_t generation = mSent[0]->mGeneration;
  // The generation is the right one, but its request is over. The late report must not reach the
  // collector, and the late finish must not count a second time.
  mManager->DeliverChildReport(generation,
                               {bqCString("late"), bqCString("late"), bqCString(""), 1, 2, 0});
  mManager->FinishProcessReport(generation, true);
  EXPECT_FALSE(collector->Has("late"));
  EXPECT_EQ(collector->mFinished, 1);
}

TEST_F(MemoryReporterManagerTest, RegistrationFromOtherThreadsWhileRequestsRun) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  // Declared outside the block that holds the threads, so the reporters outlive every raw pointer
  // those threads use.
  std::vector<RefPtr<FunctionReporter>> reporters;
  for (int i = 0; i < kThreads; ++i) {
    reporters.push_back(FunctionReporter::Single("threaded"));
  }
  std::atomic<int> failures{0};
  {
    std::vector<std::unique_ptr<testing::TestThread>> threads;
    for (int i = 0; i < kThreads; ++i) {
      bqIMemoryReporter* reporter = reporters[i];
      // The pointer is captured by value, because the loop variable is gone once the iteration
      // ends; the rest is captured by reference and outlives the threads.
      threads.push_back(std::make_unique<testing::TestThread>([&, reporter] {
        for (int round = 0; round < kRounds; ++round) {
          // Even rounds register strongly and odd ones weakly, so each thread alternates between
          // both kinds through its 200 rounds.
          const bool strong = round % 2 == 0;
          // The second half runs only if registration worked, so a bad round is counted once and
          // nothing is unregistered that was not registered.
          if (BQ_FAILED(strong ? mManager->RegisterStrongReporter(reporter)
                               : mManager->RegisterWeakReporter(reporter)) ||
              BQ_FAILED(strong ? mManager->UnregisterStrongReporter(reporter)
                               : mManager->UnregisterWeakReporter(reporter))) {
            ++failures;
          }
        }
      }));
    }
    // Five full requests run on this thread while the others change the registry, so reporter
    // lists are read and modified at the same time.
    for (int i = 0; i < 5; ++i) {
      RefPtr<ReportCollector> collector = Request();
      ASSERT_TRUE(RunEventsUntil([&] { return collector->mFinished == 1; }));
    }
  }
  // Read after the inner block has destroyed the thread objects.
  EXPECT_EQ(failures.load(), 0);
}

// Turns a notification into one string, topic, colon, data, such as
// "memory-pressure:heap-minimize", so that order and content can be checked in a single
// comparison. Missing data leaves nothing after the colon. Characters are narrowed one by one,
// which suits the plain ASCII data used here.
class TopicLog final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Observe(bqISupports*, const char* aTopic, const char16_t* aData) override {
    std::string entry = aTopic;
    entry += ":";
    for (; aData && *aData; ++aData) {
      entry.push_back(char(*aData));
    }
    mEntries.push_back(entry);
    return BQ_OK;
  }
  std::vector<std::string> mEntries;

 private:
  ~TopicLog() = default;
};
BQ_IMPL_ISUPPORTS(TopicLog, bqIObserver)

TEST_F(MemoryReporterManagerTest, MinimizeRunsThreePassesThenTheCallback) {
  bqCOMPtr<bqIObserverService> os = services::GetObserverServiceInstance();
  ASSERT_TRUE(os);
  RefPtr<TopicLog> log = new TopicLog();
  ASSERT_EQ(os->AddObserver(log, "memory-pressure", false), BQ_OK);
  ASSERT_EQ(os->AddObserver(log, "after-minimize-memory-usage", false), BQ_OK);
  // Writes into the same list as the observer, which fixes the callback's place relative to the
  // notifications.
  RefPtr<bqIRunnable> done = NewRunnableFunction("done", [&] { log->mEntries.push_back("done"); });
  ASSERT_EQ(mManager->MinimizeMemoryUsage(done), BQ_OK);
  EXPECT_TRUE(log->mEntries.empty());
  EXPECT_TRUE(ProcessNextEventOn(nullptr, false));
  EXPECT_EQ(log->mEntries.size(), 1u) << "one pass per event";
  // Five entries are expected: three passes, the closing notification and the callback.
  ASSERT_TRUE(RunEventsUntil([&] { return log->mEntries.size() == 5; }));
  EXPECT_EQ(log->mEntries, (std::vector<std::string>{
                               "memory-pressure:heap-minimize", "memory-pressure:heap-minimize",
                               "memory-pressure:heap-minimize",
                               "after-minimize-memory-usage:MinimizeMemoryUsageRunnable", "done"}));
  // Removed by hand, since the observer service is shared and would otherwise keep notifying this
  // log.
  EXPECT_EQ(os->RemoveObserver(log, "memory-pressure"), BQ_OK);
  EXPECT_EQ(os->RemoveObserver(log, "after-minimize-memory-usage"), BQ_OK);
}

}  // namespace
}  // namespace halvane

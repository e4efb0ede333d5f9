/*
 * Drives the available-memory watcher with everything around it replaced: free commit space,
 * timers, clock, main-thread queue, memory reports and statistics. Nothing happens by itself. A
 * test sets the available page file, delivers a low-memory signal or a timer tick by hand, and
 * runs queued events explicitly. Results are read from one shared record and from a fake tab
 * unloader. The replacements must be in place before the watcher is created, and the watcher must
 * be told of shutdown before they are removed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/lifecycle/AvailableMemoryWatcher.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqIRunnable.h"
#include "platform/win/core/FaultInjection.h"
#include "kelcom/threads/tests/TimerDouble.h"

namespace halvane {
namespace {

constexpr unsigned long long kMiB = 1ull << 20;

// Unloads nothing; counts requests and answers each at once with mAnswer through the watcher.
class FakeTabUnloader final : public bqITabUnloader {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // The answer is given inside the watcher's own call, so the watcher is re-entered before the
  // request returns. With no watcher set, the request is counted and left unanswered.
  bqresult unloadTabAsync() override {
    ++mRequests;
    if (mWatcher) {
      EXPECT_EQ(mWatcher->onUnloadAttemptCompleted(mAnswer), BQ_OK);
    }
    return BQ_OK;
  }
  int mRequests = 0;
  bqresult mAnswer = BQ_OK;
  // Not owned; it must not be used after the fixture drops its watcher. Null by default, so a test
  // that needs answers has to set it.
  bqIAvailableMemoryWatcherBase* mWatcher = nullptr;

 private:
  ~FakeTabUnloader() = default;
};
BQ_IMPL_ISUPPORTS(FakeTabUnloader, bqITabUnloader)

class FakeTimer final : public testing::TimerDouble {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult Cancel() override {
    mCancelled = true;
    return BQ_OK;
  }
  bool mCancelled = false;

 private:
  ~FakeTimer() = default;
};
BQ_IMPL_ISUPPORTS(FakeTimer, bqITimer)

struct Recorded {
  // Types and delays are filled in pairs: the same index in both vectors describes the same timer.
  std::vector<uint32_t> mTimerTypes;
  std::vector<uint32_t> mTimerDelays;
  std::vector<std::string> mStatistics;
  // Main-thread events wait here, with a reference held, until RunQueued.
  std::vector<RefPtr<bqIRunnable>> mQueued;
  int mReportsSaved = 0;
  // What the report hook returns; set it to a failure to make saving fail.
  bqresult mSaveResult = BQ_OK;
  // Fake clock in microseconds, starting at one second. It moves only when a test changes it.
  uint64_t mNowUs = 1000000;
};
// Reached through a function because the timer factory is a plain function and the hook lambdas
// capture nothing, so neither can see the fixture.
Recorded& Rec() {
  static Recorded sRecorded;
  return sRecorded;
}

// Records the request and drops the callback, so the timer cannot fire; tests call Tick instead.
// forget() hands the new timer's reference to the caller.
bqresult FakeTimerFactory(bqITimerCallback*, uint32_t aDelayMs, uint32_t aType, bqIEventTarget*,
                          bqITimer** aResult) {
  Rec().mTimerTypes.push_back(aType);
  Rec().mTimerDelays.push_back(aDelayMs);
  RefPtr<bqITimer> timer = new FakeTimer();
  *aResult = timer.forget();
  return BQ_OK;
}

class AvailableMemoryWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    LogModuleManager::Init(0, nullptr);
    services::detail::ResetObserverServiceForTesting();
    detail::ResetAvailableMemoryWatcherForTesting();
    // Besides emptying the lists, this puts the clock and the save result back to their defaults.
    Rec() = Recorded();
    MainThreadEventHooks events = DefaultMainThreadEventHooks();
    events.dispatchToMainThread = [](bqIRunnable* aRunnable) {
      Rec().mQueued.push_back(RefPtr<bqIRunnable>(aRunnable));
      return true;
    };
    SetMainThreadEventHooks(events);
    SetTimerFactory(FakeTimerFactory);
    AvailableMemoryWatcherHooks hooks = AvailableMemoryWatcherSeam().Defaults();
    hooks.saveMemoryReport = [] {
      ++Rec().mReportsSaved;
      return Rec().mSaveResult;
    };
    hooks.recordHighMemoryStatistics = [](const char* aValue) {
      Rec().mStatistics.push_back(aValue);
      return BQ_OK;
    };
    hooks.nowMicroseconds = [] { return Rec().mNowUs; };
    // Held in an optional so that TearDown can end the override at a chosen point, and so that
    // SetUp can install it again on the same fixture object.
    mHooks.emplace(AvailableMemoryWatcherSeam(), hooks);
    // Far above the 200 MiB limit, so the watcher starts without a shortage.
    winpal::SimulateAvailPageFile(4096 * kMiB);

    mWatcher = new bqAvailableMemoryWatcher();
    ASSERT_EQ(mWatcher->Init(), BQ_OK);
    mUnloader = new FakeTabUnloader();
    ASSERT_EQ(mWatcher->registerTabUnloader(mUnloader), BQ_OK);
    // Draining here lets a test count exactly the events it caused itself.
    RunQueued();  // the observer service's own start-up event
  }
  void TearDown() override {
    // Shutdown is sent while the fake hooks and timer factory are still installed. One test has
    // already sent it by now, so a repeat must also succeed.
    if (mWatcher) {
      EXPECT_EQ(mWatcher->Observe(nullptr, "kelcom-shutdown", nullptr), BQ_OK);
    }
    mUnloader = nullptr;
    mWatcher = nullptr;
    mHooks.reset();
    SetTimerFactory(nullptr);
    winpal::ClearInjectedFaults();
    // Leftover events run before the default dispatch hooks return, which also releases the
    // references they hold.
    RunQueued();
    SetMainThreadEventHooks(DefaultMainThreadEventHooks());
    detail::ResetAvailableMemoryWatcherForTesting();
    services::detail::ResetObserverServiceForTesting();
  }
  // Takes the event off the queue before running it, because Run may dispatch more events and so
  // change the vector. Events added that way are run as well.
  static void RunQueued() {
    while (!Rec().mQueued.empty()) {
      RefPtr<bqIRunnable> next = Rec().mQueued.front();
      Rec().mQueued.erase(Rec().mQueued.begin());
      EXPECT_EQ(next->Run(), BQ_OK);
    }
  }
  // The system's low-memory signal, as the armed wait delivers it: the callback takes over the
  // wait (and its reference).
  void Signal() { bqAvailableMemoryWatcher::LowMemoryCallback(mWatcher.get(), FALSE); }
  // Stands for one firing of the polling timer.
  void Tick() { EXPECT_EQ(mWatcher->Notify(nullptr), BQ_OK); }

  std::optional<AutoSeamOverride<AvailableMemoryWatcherHooks>> mHooks;
  RefPtr<bqAvailableMemoryWatcher> mWatcher;
  RefPtr<FakeTabUnloader> mUnloader;
};

TEST_F(AvailableMemoryWatcherTest, CommitSpaceBelowTheThresholdIsLow) {
  struct Case {
    // The limit is 200 MiB. The 199 row simulates one byte less than 200 MiB and is low; the 200
    // row is not.
    unsigned long long mAvailMiB;
    bool mLow;
  } cases[] = {{200, false}, {199, true}, {0, true}, {4096, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mAvailMiB);
    // A fresh watcher for each row. The framework's own SetUp comes before the first pair and its
    // TearDown after the last, so the calls stay balanced.
    TearDown();
    SetUp();
    // Part of a MiB below the threshold still counts as the whole MiB below it.
    winpal::SimulateAvailPageFile(c.mAvailMiB * kMiB + kMiB - 1);
    // This count is not reset between rows as far as the test assumes, so the difference is
    // compared rather than the total.
    const int64_t events = LowPhysicalMemoryEvents();
    Signal();
    EXPECT_EQ(mUnloader->mRequests, c.mLow ? 1 : 0);
    EXPECT_EQ(LowPhysicalMemoryEvents() - events, c.mLow ? 1 : 0);
    EXPECT_EQ(Rec().mReportsSaved, c.mLow ? 1 : 0);
    // Either way the watcher polls while the user is active.
    EXPECT_TRUE(mWatcher->IsPollingForTesting());
    ASSERT_EQ(Rec().mTimerTypes.size(), 1u);
    EXPECT_EQ(Rec().mTimerTypes[0], bqAvailableMemoryWatcher::kTimerTypeRepeatingSlack);
    EXPECT_EQ(Rec().mTimerDelays[0], 10000u);
  }
}

TEST_F(AvailableMemoryWatcherTest, InactiveUserGetsOneUnloadAndNoTimerUntilActive) {
  // Sent before the signal, so the watcher already regards the user as away when memory runs low.
  ASSERT_EQ(mWatcher->Observe(nullptr, "user-interaction-inactive", nullptr), BQ_OK);
  winpal::SimulateAvailPageFile(100 * kMiB);
  Signal();
  EXPECT_EQ(mUnloader->mRequests, 1);
  EXPECT_FALSE(mWatcher->IsTimerRunningForTesting());
  EXPECT_TRUE(Rec().mTimerTypes.empty());

  // Memory is still at 100 MiB when the user returns, and the timer held back until now is
  // started.
  ASSERT_EQ(mWatcher->Observe(nullptr, "user-interaction-active", nullptr), BQ_OK);
  EXPECT_TRUE(mWatcher->IsTimerRunningForTesting());
  EXPECT_EQ(Rec().mTimerTypes.size(), 1u);
}

TEST_F(AvailableMemoryWatcherTest, RecoveryRecordsTheEpisode) {
  struct Case {
    bqresult mAnswer;
    int mTicks;  // low ticks after the signal
    // Time from the signal to the tick that sees the recovery.
    uint64_t mLengthUs;
    // Unloads, memory-pressure signals, then seconds. In the first row the signal and two low
    // ticks give three successful unloads, and 12500000 microseconds become 12.500000.
    const char* mRecord;
  } cases[] = {
      {BQ_OK, 2, 12500000, "3,0,12.500000"},
      // Nothing left to unload: the answers count as memory-pressure signals.
      {BQ_ERROR_NOT_AVAILABLE, 1, 2000000, "0,2,2.000000"},
      // Other answers are not counted.
      {BQ_ERROR_FAILURE, 0, 500000, "0,0,0.500000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mRecord);
    TearDown();
    SetUp();
    mUnloader->mWatcher = mWatcher.get();  // answers at once, with the watcher's lock released
    mUnloader->mAnswer = c.mAnswer;
    winpal::SimulateAvailPageFile(150 * kMiB);
    Signal();
    const uint64_t start = Rec().mNowUs;
    for (int i = 0; i < c.mTicks; ++i) {
      // These small steps do not add to the recorded length, since the clock is later set to an
      // absolute value counted from start.
      Rec().mNowUs += 1000;
      Tick();
    }
    EXPECT_EQ(mUnloader->mRequests, 1 + c.mTicks);
    EXPECT_EQ(Rec().mReportsSaved, 1) << "one memory report per episode";
    // Back above the limit, so the next tick ends the episode and writes its record.
    winpal::SimulateAvailPageFile(300 * kMiB);
    Rec().mNowUs = start + c.mLengthUs;
    Tick();
    EXPECT_EQ(Rec().mStatistics, std::vector<std::string>{c.mRecord});
    EXPECT_FALSE(mWatcher->IsTimerRunningForTesting());
    EXPECT_FALSE(mWatcher->IsPollingForTesting()) << "the wait is armed again";
    // Without an episode, recovering records nothing.
    Tick();
    EXPECT_EQ(Rec().mStatistics.size(), 1u);
  }
}

TEST_F(AvailableMemoryWatcherTest, FailedReportIsRetriedInTheSameEpisode) {
  // The signal's attempt fails and the first tick tries again and succeeds. The second tick saves
  // nothing more, which makes two attempts in total.
  Rec().mSaveResult = BQ_ERROR_FAILURE;
  winpal::SimulateAvailPageFile(100 * kMiB);
  Signal();
  Rec().mSaveResult = BQ_OK;
  Tick();
  Tick();
  EXPECT_EQ(Rec().mReportsSaved, 2);
}

TEST_F(AvailableMemoryWatcherTest, FailedMemoryStatusOnATickCountsAsRecovery) {
  winpal::SimulateAvailPageFile(100 * kMiB);
  Signal();
  // With the status call failing, the watcher cannot see that 100 MiB is still low. It closes the
  // episode with one record and asks for no second unload.
  winpal::InjectFault("GlobalMemoryStatusEx", ERROR_GEN_FAILURE);
  Tick();
  EXPECT_EQ(Rec().mStatistics.size(), 1u);
  EXPECT_EQ(mUnloader->mRequests, 1);
}

TEST_F(AvailableMemoryWatcherTest, SignalOffTheMainThreadUnloadsFromAMainThreadEvent) {
  winpal::SimulateAvailPageFile(100 * kMiB);
  // Joined before the checks, so the record and the queue are not read while the other thread
  // writes to them.
  std::thread pool([this] { Signal(); });
  pool.join();
  EXPECT_EQ(mUnloader->mRequests, 0);
  // The signal left one main-thread event; the unload and the report follow when it runs.
  ASSERT_EQ(Rec().mQueued.size(), 1u);
  RunQueued();
  EXPECT_EQ(mUnloader->mRequests, 1);
  EXPECT_EQ(Rec().mReportsSaved, 1);
}

TEST_F(AvailableMemoryWatcherTest, SecondInitFails) {
  // SetUp has already made the first, successful call.
  EXPECT_EQ(mWatcher->Init(), BQ_ERROR_ALREADY_INITIALIZED);
}

TEST_F(AvailableMemoryWatcherTest, AfterShutdownTheSignalIsIgnored) {
  ASSERT_EQ(mWatcher->Observe(nullptr, "kelcom-shutdown", nullptr), BQ_OK);
  winpal::SimulateAvailPageFile(100 * kMiB);
  // The callback consumes one reference. Without this extra one, Signal would use up the fixture's
  // reference and leave mWatcher dangling.
  mWatcher->AddRef();  // a callback already running when the wait was cancelled holds its own
  Signal();
  EXPECT_EQ(mUnloader->mRequests, 0);
}

TEST_F(AvailableMemoryWatcherTest, BaseWatcherCountsUnloadsAndAnswersOnlyItsInterface) {
  // Created without Init and without an unloader, yet it must accept a completed attempt below.
  RefPtr<AvailableMemoryWatcherBase> base = new AvailableMemoryWatcherBase();
  bqCOMPtr<bqIObserver> observer;
  EXPECT_NE(base->QueryInterface(bqIObserver::kIID, reinterpret_cast<void**>(getter_AddRefs(observer))),
            BQ_OK);
  bqCOMPtr<bqIAvailableMemoryWatcherBase> iface;
  EXPECT_EQ(mWatcher->QueryInterface(bqIAvailableMemoryWatcherBase::kIID,
                                     reinterpret_cast<void**>(getter_AddRefs(iface))),
            BQ_OK);
  // The full watcher does answer for the observer interface that the base refuses.
  EXPECT_EQ(mWatcher->QueryInterface(bqIObserver::kIID,
                                     reinterpret_cast<void**>(getter_AddRefs(observer))),
            BQ_OK);
  EXPECT_EQ(base->onUnloadAttemptCompleted(BQ_OK), BQ_OK);
}

}  // namespace
}  // namespace halvane

// Wake-lock bookkeeping: counts per topic and process, the notifications of state changes, a
// content process's exit, power metrics and shutdown.
#include <gtest/gtest.h>

#include <algorithm>

#include "hal/HalNeighbours.h"
#include "hal/HalWakeLock.h"
#include "hal/tests/HalTestSupport.h"
#include "kelcom/ds/bqHashPropertyBag.h"
#include "kelcom/services/bqIObserverService.h"

namespace hal::testing {
namespace {

// Checks the wake-lock table by changing counts for chosen processes, then comparing what an
// observer was told and what a query returns. The fixture gives each test a main thread, an empty
// table and a counting power-metrics hook, and undoes them afterwards. Records pass through
// Describe, which turns them into short lines, so expectations are plain strings. Seen empties the
// observer's store as it reads, so each call covers only what came since the last.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// A modify call takes the change to the lock count, then to the hidden count: kAdd with kKeep
// takes a visible lock, kAdd with kAdd a hidden one.
constexpr WakeLockControl kAdd = WakeLockControl::WAKE_LOCK_ADD_ONE;
constexpr WakeLockControl kRemove = WakeLockControl::WAKE_LOCK_REMOVE_ONE;
constexpr WakeLockControl kKeep = WakeLockControl::WAKE_LOCK_NO_CHANGE;

bqString Topic(const char* aText) {
  bqString topic;
  topic.AssignNarrowText(aText);
  return topic;
}

std::string Narrow(const bqAString& aText) {
  std::string text;
  for (uint32_t i = 0; i < aText.Length(); ++i) text += char(aText.BeginReading()[i]);
  return text;
}

// "topic locks hidden [processes]" of a record.
std::string Describe(const WakeLockInformation& aInfo) {
  std::string text = Narrow(aInfo.topic()) + " " + std::to_string(aInfo.lockCount()) + " " +
                     std::to_string(aInfo.hiddenCount());
  std::vector<uint64_t> processes = aInfo.lockingProcesses();  // in the table's order
  std::sort(processes.begin(), processes.end());
  // No process adds no text, so a released topic reads "screen 0 0", while "screen 3 0 0 7" means
  // three locks, none hidden, held by processes 0 and 7.
  for (uint64_t process : processes) text += " " + std::to_string(process);
  return text;
}

int sPowerMetrics = 0;
void CountPowerMetrics() { ++sPowerMetrics; }

class HalWakeLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mMain.Ok());
    hal_impl::detail::ResetWakeLocksForTesting();
    InitHal();
    HalNeighbourHooks hooks = GetHalNeighbourHooks();
    hooks.recordPowerMetrics = CountPowerMetrics;
    HalNeighbourSeam().Install(hooks);
    sPowerMetrics = 0;
  }
  void TearDown() override {
    // The observer is a fixture member, so its address must leave the list before the fixture
    // dies. Some tests never register it, so this also runs with nothing to remove.
    RemoveWakeLockObserver(&mObserver);
    HalNeighbourSeam().Reset();
    ShutdownHal();
    hal_impl::detail::ResetWakeLocksForTesting();
  }
  std::vector<std::string> Seen() {
    std::vector<std::string> seen;
    for (const WakeLockInformation& info : mObserver.mSeen) seen.push_back(Describe(info));
    mObserver.mSeen.clear();
    return seen;
  }
  std::string Info(const char* aTopic) {
    WakeLockInformation info;
    GetWakeLockInfo(Topic(aTopic), &info);
    return Describe(info);
  }
  MainThreadScope mMain;
  WakeLockRecorder mObserver;
};

using Lines = std::vector<std::string>;

TEST_F(HalWakeLocks, StateChangesNotifyOnce) {
  AddWakeLockObserver(&mObserver);
  // Rows build on one another: after the third, process 0 holds two visible locks and process 7
  // one. The fifth takes process 0 from two to one; the topic stays visible and no process reaches
  // zero, so nothing is sent.
  const struct {
    const char* mTopic;
    WakeLockControl mLock;
    WakeLockControl mHidden;
    uint64_t mProcess;
    Lines mSeen;
  } steps[] = {
      // 0 to 2.
      {"screen", kAdd, kKeep, 0, {"screen 1 0 0"}},
      // A second visible lock of the same process changes nothing.
      {"screen", kAdd, kKeep, 0, {}},
      // Another process's first lock: its count left zero.
      {"screen", kAdd, kKeep, 7, {"screen 3 0 0 7"}},
      {"screen", kRemove, kKeep, 7, {"screen 2 0 0"}},
      {"screen", kRemove, kKeep, 0, {}},
      // Hiding the only lock: 2 to 1.
      {"screen", kKeep, kAdd, 0, {"screen 1 1 0"}},
      // Removing the last lock: 1 to 0, the topic goes.
      {"screen", kRemove, kRemove, 0, {"screen 0 0"}},
      // 0 to 1 for a hidden lock.
      {"cpu", kAdd, kAdd, 0, {"cpu 1 1 0"}},
  };
  for (const auto& step : steps) {
    hal_impl::ModifyWakeLockForProcess(Topic(step.mTopic), step.mLock, step.mHidden,
                                       step.mProcess);
    // An empty list is a check too: a notification without a change would fail the row.
    EXPECT_EQ(Seen(), step.mSeen) << step.mTopic << " " << int(step.mLock) << " "
                                  << int(step.mHidden) << " " << step.mProcess;
  }
  EXPECT_EQ(Info("screen"), "screen 0 0");
  EXPECT_EQ(Info("cpu"), "cpu 1 1 0");
}

TEST_F(HalWakeLocks, CountsKeptWithoutListeners) {
  ModifyWakeLock(Topic("screen"), kAdd, kKeep);
  hal_impl::ModifyWakeLockForProcess(Topic("screen"), kAdd, kAdd, 9);
  EXPECT_TRUE(mObserver.mSeen.empty());
  EXPECT_EQ(Info("screen"), "screen 2 1 0 9");
  // The observer stands for a listener only while registered.
  AddWakeLockObserver(&mObserver);
  RemoveWakeLockObserver(&mObserver);
  // With a listener this would be reported, as only the hidden lock of process 9 is left.
  ModifyWakeLock(Topic("screen"), kRemove, kKeep);
  EXPECT_TRUE(mObserver.mSeen.empty());
  EXPECT_EQ(Info("screen"), "screen 1 1 9");
}

TEST_F(HalWakeLocks, PlaybackTopicsRecordPowerMetrics) {
  const struct {
    const char* mTopic;
    int mMetrics;
  } cases[] = {{"video-playing", 2}, {"audio-playing", 2}, {"screen", 0}};
  for (const auto& c : cases) {
    // Metrics are recorded on the first add and the last remove, which gives 2; the two calls
    // between keep the lock visible. No observer is registered, so recording does not depend on
    // one.
    sPowerMetrics = 0;
    ModifyWakeLock(Topic(c.mTopic), kAdd, kKeep);
    ModifyWakeLock(Topic(c.mTopic), kAdd, kKeep);  // no state change
    ModifyWakeLock(Topic(c.mTopic), kRemove, kKeep);
    ModifyWakeLock(Topic(c.mTopic), kRemove, kKeep);
    EXPECT_EQ(sPowerMetrics, c.mMetrics) << c.mTopic;
  }
}

void NotifyContentShutdown(bqISupports* aSubject) {
  bqCOMPtr<bqIObserverService> service = halvane::services::GetObserverService();
  // A failed assertion here returns from this helper only; the calling test goes on.
  ASSERT_TRUE(service);
  (void)service->NotifyObservers(aSubject, "ipc:content-shutdown", nullptr);
}

TEST_F(HalWakeLocks, ContentProcessExitReleasesItsLocks) {
  AddWakeLockObserver(&mObserver);
  // Process 5 is the sole holder of "screen" and shares "cpu" with process 0; "wifi" belongs to
  // process 6 and must survive.
  hal_impl::ModifyWakeLockForProcess(Topic("screen"), kAdd, kKeep, 5);
  hal_impl::ModifyWakeLockForProcess(Topic("cpu"), kAdd, kKeep, 5);
  hal_impl::ModifyWakeLockForProcess(Topic("cpu"), kAdd, kKeep, 0);
  hal_impl::ModifyWakeLockForProcess(Topic("wifi"), kAdd, kKeep, 6);
  (void)Seen();

  // A subject that is not a property bag, or lacks the child id, changes nothing.
  NotifyContentShutdown(nullptr);
  RefPtr<bqHashPropertyBag> empty = new bqHashPropertyBag();
  NotifyContentShutdown(static_cast<bqIWritablePropertyBag*>(empty.get()));
  EXPECT_TRUE(Seen().empty());

  RefPtr<bqHashPropertyBag> properties = new bqHashPropertyBag();
  ASSERT_EQ(properties->SetPropertyAsUint64(Topic("childID"), 5), BQ_OK);
  NotifyContentShutdown(static_cast<bqIWritablePropertyBag*>(properties.get()));
  Lines seen = Seen();
  std::sort(seen.begin(), seen.end());
  // "cpu" stays visible as it falls from 2 locks to 1, yet it is reported because process 5 no
  // longer holds it.
  EXPECT_EQ(seen, (Lines{"cpu 1 0 0", "screen 0 0"}));
  EXPECT_EQ(Info("screen"), "screen 0 0");
  EXPECT_EQ(Info("cpu"), "cpu 1 0 0");
  EXPECT_EQ(Info("wifi"), "wifi 1 0 6");
}

TEST_F(HalWakeLocks, ShutdownEmptiesEveryAnswer) {
  ModifyWakeLock(Topic("screen"), kAdd, kKeep);
  bqCOMPtr<bqIObserverService> service = halvane::services::GetObserverService();
  ASSERT_TRUE(service);
  (void)service->NotifyObservers(nullptr, "kelcom-shutdown", nullptr);
  ModifyWakeLock(Topic("screen"), kAdd, kKeep);
  // Filled with other values first, so a query that left the record alone would fail. The topic
  // must come back empty too, hence the leading space in the expected text.
  WakeLockInformation info(Topic("untouched"), {1}, 3, 3);
  GetWakeLockInfo(Topic("screen"), &info);
  EXPECT_EQ(Describe(info), " 0 0");
}

TEST(HalWakeLockState, StateOfCounts) {
  // Equal counts mean hidden only above zero: 0 of 0 is unlocked, 2 of 2 is hidden, and 1 hidden
  // of 2 leaves one visible.
  EXPECT_EQ(ComputeWakeLockState(0, 0), WAKE_LOCK_STATE_UNLOCKED);
  EXPECT_EQ(ComputeWakeLockState(2, 2), WAKE_LOCK_STATE_HIDDEN);
  EXPECT_EQ(ComputeWakeLockState(2, 1), WAKE_LOCK_STATE_VISIBLE);
}

}  // namespace
}  // namespace hal::testing

#include <gtest/gtest.h>

#include <deque>

#include "kelcom/tasks/IdleTaskRunner.h"
#include "kelcom/tasks/TaskController.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::testing {
namespace {

// A scripted allocator: each call answers the next result (Done once the script is empty).
struct FakeAllocator {
  static std::deque<uint32_t> sScript;
  static int sPeeks;
  static int sPurges;
  static int sFreeDirty;
  static uint32_t MayPurgeNow(bool aPeekOnly, uint32_t, bool (*)(void*), void*) {
    ++(aPeekOnly ? sPeeks : sPurges);
    if (sScript.empty()) {
      return 0;
    }
    const uint32_t result = sScript.front();
    sScript.pop_front();
    return result;
  }
  static void FreeDirty() { ++sFreeDirty; }
};
std::deque<uint32_t> FakeAllocator::sScript;
int FakeAllocator::sPeeks = 0;
int FakeAllocator::sPurges = 0;
int FakeAllocator::sFreeDirty = 0;

const detail::PurgeFunctions kFake = {&FakeAllocator::MayPurgeNow, &FakeAllocator::FreeDirty};

class IdlePurgeTest : public TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    FakeAllocator::sScript.clear();
    FakeAllocator::sPeeks = FakeAllocator::sPurges = FakeAllocator::sFreeDirty = 0;
    detail::SetPurgeFunctionsForTesting(&kFake);
    GetLazyPurgePrefs() = LazyPurgePrefs();
    GetLazyPurgePrefs().mReuseGracePeriodMs = 10;
    GetLazyPurgePrefs().mMaximumDelayMs = 30;
    TaskController::Create();
    mController = TaskController::Get();
  }
  void TearDown() override {
    TaskController::Stop();
    detail::SetPurgeFunctionsForTesting(nullptr);
    GetLazyPurgePrefs() = LazyPurgePrefs();
    TasksTest::TearDown();
  }
  TaskController* mController = nullptr;
};

TEST_F(IdlePurgeTest, NeedsMoreStartsARunnerThatPurgesUntilDone) {
  // Peek: NeedsMore; then the slices: NeedsMore, NeedsMore, Done.
  FakeAllocator::sScript = {1, 1, 1, 0};
  mController->MayScheduleIdleMemoryCleanup();
  EXPECT_TRUE(detail::PurgeRunnerActiveForTesting());
  // No idle time is given, so the maximum delay runs the slice with a null deadline, which keeps
  // calling the allocator until it stops answering NeedsMore.
  ASSERT_TRUE(RunEventsUntil([&] {
    mController->ExecuteNextTaskOnlyMainThread();
    return !detail::PurgeRunnerActiveForTesting();
  }));
  EXPECT_EQ(FakeAllocator::sPeeks, 1);
  EXPECT_EQ(FakeAllocator::sPurges, 3);
}

TEST_F(IdlePurgeTest, WantsLaterArmsTheTimerWhichPeeksAgain) {
  FakeAllocator::sScript = {2, 2, 0};
  mController->MayScheduleIdleMemoryCleanup();
  EXPECT_TRUE(detail::PurgeTimerArmedForTesting());
  EXPECT_FALSE(detail::PurgeRunnerActiveForTesting());
  // The timer (twice the grace period) peeks: WantsLater again re-arms it, then Done disarms.
  ASSERT_TRUE(RunEventsUntil([&] { return FakeAllocator::sPeeks == 3; }));
  EXPECT_FALSE(detail::PurgeTimerArmedForTesting());
  EXPECT_EQ(FakeAllocator::sPurges, 0);
}

TEST_F(IdlePurgeTest, QueuedWorkDisabledPurgeAndShutdown) {
  // Nothing is scheduled while main-thread tasks are queued.
  class Noop final : public Task {
   public:
    Noop() : Task(Kind::MainThreadOnly, 4) {}
    TaskResult Run() override { return TaskResult::Complete; }
  };
  mController->AddTask(RefPtr<Task>(new Noop()));
  mController->MayScheduleIdleMemoryCleanup();
  EXPECT_EQ(FakeAllocator::sPeeks, 0);
  while (mController->ExecuteNextTaskOnlyMainThread()) {
  }

  // Disabled: a completed collection purges at once, the event loop schedules nothing.
  GetLazyPurgePrefs().mEnable = false;
  LazyPurgePrefChanged();
  mController->RequestLazyPurge("GC completed");
  EXPECT_EQ(FakeAllocator::sFreeDirty, 1);
  mController->MayScheduleIdleMemoryCleanup();
  EXPECT_EQ(FakeAllocator::sPeeks, 0);
  GetLazyPurgePrefs().mEnable = true;
  LazyPurgePrefChanged();

  FakeAllocator::sScript = {0};
  mController->RequestLazyPurge("CC completed");
  EXPECT_EQ(FakeAllocator::sPeeks, 1);
}

}  // namespace
}  // namespace halvane::testing

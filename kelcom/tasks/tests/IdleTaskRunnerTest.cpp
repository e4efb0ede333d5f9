#include <gtest/gtest.h>

#include <vector>

#include "kelcom/tasks/IdleTaskRunner.h"
#include "kelcom/tasks/TaskController.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::testing {
namespace {

class IdleTaskRunnerTest : public TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    TaskController::Create();
  }
  void TearDown() override {
    TaskController::Stop();
    TasksTest::TearDown();
  }
  // One main-thread turn: ordinary events, then the controller's best task, with aDeadline as
  // the idle deadline.
  void Turn(TimeStamp aDeadline) {
    ProcessNextEventOn(nullptr, false);
    TaskController::Get()->ExecuteNextTaskOnlyMainThread(aDeadline);
  }
  TimeStamp In(double aMs) {
    return TimeStamp::FromRawTicks(TimeStamp::Now().RawTicks() + uint64_t(Ms(aMs)));
  }
};

TEST_F(IdleTaskRunnerTest, RunsInIdleTimeWithTheDeadlineUntilDone) {
  std::vector<bool> hadDeadline;
  RefPtr<IdleTaskRunner> runner = IdleTaskRunner::Create(
      [&](TimeStamp aDeadline) {
        hadDeadline.push_back(!aDeadline.IsNull());
        return hadDeadline.size() == 2;
      },
      "IdleWork", 0, 10000, 1, /* aRepeating = */ false);
  ASSERT_TRUE(runner);
  const TimeStamp start = TimeStamp::Now();
  while (hadDeadline.size() < 2 && MsBetween(start, TimeStamp::Now()) < 3000) {
    Turn(In(20));
    SleepMs(1);
  }
  ASSERT_EQ(hadDeadline.size(), 2u);
  EXPECT_TRUE(hadDeadline[0]);
  EXPECT_TRUE(hadDeadline[1]);
  // Finished: no further runs.
  for (int i = 0; i < 40; ++i) {
    Turn(In(20));
    SleepMs(1);
  }
  EXPECT_EQ(hadDeadline.size(), 2u);
}

TEST_F(IdleTaskRunnerTest, WithoutIdleTimeTheMaximumDelayRunsItAnyway) {
  int runs = 0;
  bool nullDeadline = false;
  RefPtr<IdleTaskRunner> runner = IdleTaskRunner::Create(
      [&](TimeStamp aDeadline) {
        ++runs;
        nullDeadline = aDeadline.IsNull();
        return true;
      },
      "Overdue", 0, 40, 1, false);
  const TimeStamp start = TimeStamp::Now();
  ASSERT_TRUE(RunEventsUntil([&] {
    TaskController::Get()->ExecuteNextTaskOnlyMainThread();
    return runs == 1;
  }));
  EXPECT_GE(MsBetween(start, TimeStamp::Now()), 39.0);
  EXPECT_TRUE(nullDeadline);
}

TEST_F(IdleTaskRunnerTest, TooShortIdlePeriodsAndCancellationRunNothing) {
  int runs = 0;
  RefPtr<IdleTaskRunner> runner = IdleTaskRunner::Create(
      [&](TimeStamp) {
        ++runs;
        return false;
      },
      "Budget", 0, 100000, /* aMinimumUsefulBudgetMs = */ 50, true);
  for (int i = 0; i < 60; ++i) {
    Turn(In(5));  // less than the useful budget
    SleepMs(1);
  }
  EXPECT_EQ(runs, 0);
  runner->Cancel();
  for (int i = 0; i < 40; ++i) {
    Turn(In(200));
    SleepMs(1);
  }
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(IdleTaskRunner::Create([](TimeStamp) { return true; }, "Stopped", 0, 10, 0, false,
                                      [] { return true; }));
}

TEST_F(IdleTaskRunnerTest, TheIdleHintIsTheNextTimerOfTheThread) {
  IdleTracker tracker;
  RefPtr<bqTimer> timer;
  const TimeStamp armed = TimeStamp::Now();
  ASSERT_EQ(CreateTimerWithClosure([](bqITimer*) {}, 20, bqITimer::TYPE_ONE_SHOT, "soon", nullptr,
                                   getter_AddRefs(timer)),
            BQ_OK);
  const TimeStamp deadline = tracker.GetIdleDeadline();
  if (MsBetween(armed, TimeStamp::Now()) >= 15.0) {
    // The timer may have come due or fired before the hint was taken; nothing can be seen of it
    // then.
    (void)timer->Cancel();
    GTEST_SKIP() << "the machine was too slow to take the hint before the timer was due";
  }
  ASSERT_FALSE(deadline.IsNull());
  EXPECT_LE(MsBetween(TimeStamp::Now(), deadline), 20.5);
  EXPECT_EQ(timer->Cancel(), BQ_OK);
  // With nothing due, the period is the long one.
  const TimeStamp later = tracker.GetIdleDeadline();
  ASSERT_FALSE(later.IsNull());
  EXPECT_GT(MsBetween(TimeStamp::Now(), later), 40.0);
}

}  // namespace
}  // namespace halvane::testing

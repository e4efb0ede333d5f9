#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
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

// The parent's idle scheduler as a content process sees it.
class FakeSchedulerLink final : public IdleSchedulerLink {
 public:
  void AddRef() override { ++mRefs; }
  void Release() override { --mRefs; }
  void SetActive() override { mCalls.push_back("active"); }
  bool SetPaused() override {
    mCalls.push_back("paused");
    return true;
  }
  void SendSchedule() override { mCalls.push_back("schedule"); }
  void SendIdleTimeUsed(uint64_t aToken) override {
    mCalls.push_back("used " + std::to_string(aToken));
  }
  void SendRequestIdleTime(uint64_t aToken, int64_t aBudgetTicks) override {
    mCalls.push_back("request " + std::to_string(aToken));
    mBudget = aBudgetTicks;
  }
  void Detach() override { mCalls.push_back("detach"); }
  std::vector<std::string> TakeCalls() { return std::exchange(mCalls, {}); }
  int mRefs = 0;
  int64_t mBudget = 0;

 private:
  std::vector<std::string> mCalls;
};

FakeSchedulerLink* sLink = nullptr;

class CrossProcessIdleTest : public IdleTaskRunnerTest {
 protected:
  void SetUp() override {
    IdleTaskRunnerTest::SetUp();
    sLink = &mLink;
    IdleSchedulerHooks hooks = IdleSchedulerSeam().Get();
    hooks.takesPartInCrossProcessScheduling = [] { return true; };
    hooks.mainThreadClient = [](IdleTracker*) -> IdleSchedulerLink* { return sLink; };
    mOverride.emplace(IdleSchedulerSeam(), hooks);
  }
  void TearDown() override {
    mOverride.reset();
    sLink = nullptr;
    SetIdleCrossProcessScheduling(true);
    IdleTaskRunnerTest::TearDown();
  }
  static std::string Token(const IdleTracker& aTracker) {
    return std::to_string(aTracker.IdleTokenForTesting());
  }
  FakeSchedulerLink mLink;
  std::optional<AutoSeamOverride<IdleSchedulerHooks>> mOverride;
};

// A content process asks the parent before it uses idle time, and gives the time back.
TEST_F(CrossProcessIdleTest, IdleTimeIsRequestedGrantedUsedAndGivenBack) {
  {
    IdleTracker tracker;
    // A peek neither asks nor changes the state the parent sees.
    EXPECT_TRUE(tracker.GetIdleDeadline(/* aPeek */ true).IsNull());
    EXPECT_TRUE(mLink.TakeCalls().empty());

    // Without a grant the turn has no idle time: the process counts as paused and asks.
    EXPECT_TRUE(tracker.GetIdleDeadline().IsNull());
    ASSERT_NE(tracker.IdleTokenForTesting(), 0u);
    const std::string token = Token(tracker);
    EXPECT_EQ(mLink.TakeCalls(), (std::vector<std::string>{"request " + token}));
    EXPECT_GT(mLink.mBudget, 0);
    EXPECT_FALSE(tracker.IsActiveForTesting());
    // One request at a time.
    EXPECT_TRUE(tracker.GetIdleDeadline().IsNull());
    EXPECT_TRUE(mLink.TakeCalls().empty());

    // A grant for another token is not this one's.
    tracker.GrantIdleTime(tracker.IdleTokenForTesting() + 1, Ms(30));
    EXPECT_TRUE(tracker.GetIdleDeadline(true).IsNull());

    // The grant bounds the deadline, and using it makes the process active again.
    tracker.GrantIdleTime(tracker.IdleTokenForTesting(), Ms(25));
    const TimeStamp granted = TimeStamp::Now();
    const TimeStamp deadline = tracker.GetIdleDeadline();
    if (deadline.IsNull() && MsBetween(granted, TimeStamp::Now()) >= 25.0) {
      GTEST_SKIP() << "the machine was too slow to use the grant before it ran out";
    }
    ASSERT_FALSE(deadline.IsNull());
    // The idle period would run 50 ms; the grant ends it sooner.
    EXPECT_LE(deadline.RawTicks(), granted.RawTicks() + uint64_t(Ms(25)));
    EXPECT_EQ(mLink.TakeCalls(), (std::vector<std::string>{"active"}));
    EXPECT_TRUE(tracker.IsActiveForTesting());

    // Out of work: paused, and the token goes back.
    tracker.NoteOutOfWork();
    EXPECT_EQ(mLink.TakeCalls(), (std::vector<std::string>{"paused", "schedule", "used " + token}));
    EXPECT_EQ(tracker.IdleTokenForTesting(), 0u);

    // Non-idle work: active again; an expired grant is given back.
    EXPECT_TRUE(tracker.GetIdleDeadline().IsNull());
    const std::string second = Token(tracker);
    EXPECT_NE(second, token);
    tracker.GrantIdleTime(tracker.IdleTokenForTesting(), -Ms(1));
    (void)mLink.TakeCalls();
    tracker.NoteWorkStarted();
    EXPECT_EQ(mLink.TakeCalls(), (std::vector<std::string>{"active", "used " + second}));
    EXPECT_EQ(tracker.IdleTokenForTesting(), 0u);
    EXPECT_EQ(mLink.mRefs, 1);
  }
  // The tracker lets go of the client when it goes.
  EXPECT_EQ(mLink.TakeCalls(), (std::vector<std::string>{"detach"}));
  EXPECT_EQ(mLink.mRefs, 0);
}

TEST_F(CrossProcessIdleTest, WithoutCrossProcessSchedulingTheHintIsTheDeadline) {
  SetIdleCrossProcessScheduling(false);
  IdleTracker tracker;
  EXPECT_FALSE(tracker.GetIdleDeadline().IsNull());
  EXPECT_TRUE(mLink.TakeCalls().empty());
  EXPECT_EQ(tracker.IdleTokenForTesting(), 0u);
}

// A promised idle turn gets its deadline even without a grant, and so does shutdown.
TEST_F(CrossProcessIdleTest, APromisedIdleTurnNeedsNoGrant) {
  IdleTracker tracker;
  tracker.mIdleEventPromised = true;
  EXPECT_FALSE(tracker.GetIdleDeadline().IsNull());
  EXPECT_EQ(tracker.IdleTokenForTesting(), 0u);
}

}  // namespace
}  // namespace halvane::testing

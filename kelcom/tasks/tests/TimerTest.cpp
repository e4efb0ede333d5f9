#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "kelcom/tasks/TimerThread.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/DelayedRunnable.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::testing {
namespace {

using TimerTest = TasksTest;

RefPtr<bqTimer> ArmClosure(bqTimerClosure&& aCallable, uint32_t aDelayMs, uint32_t aType,
                           bqIEventTarget* aTarget = nullptr) {
  RefPtr<bqTimer> timer;
  EXPECT_EQ(CreateTimerWithClosure(std::move(aCallable), aDelayMs, aType, "test", aTarget,
                                   getter_AddRefs(timer)),
            BQ_OK);
  return timer;
}

TimeStamp TimeoutOf(bqTimer* aTimer) {
  detail::MutexAutoLock lock(aTimer->Impl()->mMutex);
  const TimeStamp timeout = aTimer->Impl()->mTimeout;
  return timeout;
}

TEST_F(TimerTest, OneShotTimersFireOnceInDueOrderAndNotEarly) {
  std::vector<int> order;
  std::vector<double> elapsed;
  const TimeStamp start = TimeStamp::Now();
  const uint32_t delays[] = {60, 20, 40, 0};
  std::vector<RefPtr<bqTimer>> timers;
  // Each timer is due its delay after it was armed; on a slow machine arming itself takes time,
  // so the due order comes from when each one was armed.
  std::vector<std::pair<double, int>> due;
  for (uint32_t delay : delays) {
    due.emplace_back(MsBetween(start, TimeStamp::Now()) + delay, int(delay));
    timers.push_back(ArmClosure(
        [&, delay](bqITimer*) {
          order.push_back(int(delay));
          elapsed.push_back(MsBetween(start, TimeStamp::Now()));
        },
        delay, bqITimer::TYPE_ONE_SHOT));
  }
  ASSERT_TRUE(RunEventsUntil([&] { return order.size() == 4; }));
  RunEventsFor(80);
  std::stable_sort(due.begin(), due.end());
  std::vector<int> dueOrder;
  for (const auto& [when, delay] : due) {
    dueOrder.push_back(delay);
  }
  EXPECT_EQ(order, dueOrder);
  for (size_t i = 0; i < order.size(); ++i) {
    // Up to a quarter of a millisecond early is allowed.
    EXPECT_GE(elapsed[i], order[i] - 0.3) << order[i];
  }
}

TEST_F(TimerTest, RepeatingSlackRearmsAfterTheCallback) {
  int count = 0;
  TimeStamp callbackEnd;
  RefPtr<bqTimer> timer = ArmClosure(
      [&](bqITimer*) {
        ++count;
        SleepMs(15);
        callbackEnd = TimeStamp::Now();
      },
      10, bqTimer::TYPE_REPEATING_SLACK);
  ASSERT_TRUE(RunEventsUntil([&] { return count == 1; }));
  const double next = MsBetween(callbackEnd, TimeoutOf(timer));
  EXPECT_GE(next, 9.9);
  EXPECT_LE(next, 11.0);
  ASSERT_TRUE(RunEventsUntil([&] { return count == 3; }));
  EXPECT_EQ(timer->Cancel(), BQ_OK);
  RunEventsFor(40);
  EXPECT_EQ(count, 3);
}

TEST_F(TimerTest, RepeatingPreciseKeepsItsCadenceAndSkipsMissedFirings) {
  int count = 0;
  TimeStamp firstDue;
  TimeStamp callbackEnd;
  RefPtr<bqTimer> timer = ArmClosure(
      [&](bqITimer*) {
        if (++count == 1) {
          SleepMs(25);
          callbackEnd = TimeStamp::Now();
        }
      },
      10, bqTimer::TYPE_REPEATING_PRECISE);
  firstDue = TimeoutOf(timer);
  ASSERT_TRUE(RunEventsUntil([&] { return count == 1; }));
  const TimeStamp next = TimeoutOf(timer);
  // A whole number of periods after the first due time, the first one after the callback ended.
  const int64_t offset = next - firstDue;
  EXPECT_EQ(offset % Ms(10), 0);
  EXPECT_GT(next, callbackEnd);
  EXPECT_LE(next - callbackEnd, Ms(10));
  EXPECT_GE(offset, Ms(30));
  ASSERT_TRUE(RunEventsUntil([&] { return count == 3; }));
}

TEST_F(TimerTest, CancelledTimersNeverFire) {
  int fired = 0;
  RefPtr<bqTimer> before = ArmClosure([&](bqITimer*) { ++fired; }, 10, bqITimer::TYPE_ONE_SHOT);
  EXPECT_EQ(before->Cancel(), BQ_OK);
  // Due and posted to this thread, but cancelled before the event runs.
  RefPtr<bqTimer> posted = ArmClosure([&](bqITimer*) { ++fired; }, 1, bqITimer::TYPE_ONE_SHOT);
  SleepMs(30);
  EXPECT_EQ(posted->Cancel(), BQ_OK);
  // Dropping the last reference cancels too.
  RefPtr<bqTimer> dropped = ArmClosure([&](bqITimer*) { ++fired; }, 5, bqITimer::TYPE_ONE_SHOT);
  dropped = nullptr;
  RunEventsFor(50);
  EXPECT_EQ(fired, 0);
}

TEST_F(TimerTest, RearmedTimersFireForTheNewArmingOnly) {
  std::vector<int> seen;
  RefPtr<bqTimer> timer =
      ArmClosure([&](bqITimer*) { seen.push_back(1); }, 5, bqITimer::TYPE_ONE_SHOT);
  ASSERT_EQ(timer->InitWithClosureCallback([&](bqITimer*) { seen.push_back(2); }, Ms(15),
                                           bqITimer::TYPE_ONE_SHOT, "second"),
            BQ_OK);
  ASSERT_TRUE(RunEventsUntil([&] { return !seen.empty(); }));
  RunEventsFor(30);
  EXPECT_EQ(seen, std::vector<int>{2});

  // Re-armed from inside its own callback: the new arming stands.
  int count = 0;
  RefPtr<bqTimer> again;
  again = ArmClosure(
      [&](bqITimer*) {
        if (++count == 1) {
          EXPECT_EQ(again->InitWithClosureCallback([&](bqITimer*) { ++count; }, Ms(5),
                                                   bqITimer::TYPE_ONE_SHOT, "again"),
                    BQ_OK);
        }
      },
      5, bqITimer::TYPE_ONE_SHOT);
  ASSERT_TRUE(RunEventsUntil([&] { return count == 2; }));
  RunEventsFor(20);
  EXPECT_EQ(count, 2);
}

TEST_F(TimerTest, SetDelayAndSetTargetFollowTheTimersState) {
  RefPtr<bqTimer> timer = NewTimerObject();
  EXPECT_EQ(timer->SetDelay(10), BQ_ERROR_NOT_INITIALIZED);  // one-shot without a callback
  EXPECT_EQ(timer->SetTarget(nullptr), BQ_OK);
  int fired = 0;
  ASSERT_EQ(timer->InitWithClosureCallback([&](bqITimer*) { ++fired; }, Ms(5000),
                                           bqITimer::TYPE_ONE_SHOT, "late"),
            BQ_OK);
  EXPECT_EQ(timer->SetTarget(nullptr), BQ_ERROR_ALREADY_INITIALIZED);
  EXPECT_EQ(timer->SetDelay(5), BQ_OK);
  uint32_t delay = 0;
  EXPECT_EQ(timer->GetDelay(&delay), BQ_OK);
  EXPECT_EQ(delay, 5u);
  ASSERT_TRUE(RunEventsUntil([&] { return fired == 1; }));
  // Spent: the callback is gone, so SetDelay is refused and a new target accepted.
  EXPECT_EQ(timer->SetDelay(5), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(timer->SetTarget(nullptr), BQ_OK);

  EXPECT_EQ(timer->InitWithNamedFuncCallback(nullptr, nullptr, 1, 0, "x"), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(timer->InitWithClosureCallback(bqTimerClosure(), 1, 0, "x"), BQ_ERROR_INVALID_ARG);
  bqCString name;
  EXPECT_EQ(timer->GetName(name), BQ_OK);
  EXPECT_STREQ(name.get(), "late");
}

TEST_F(TimerTest, TimerOnAThreadThatHasGoneIsDroppedWithoutFiring) {
  RefPtr<bqIThread> thread;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("Gone"), getter_AddRefs(thread)), BQ_OK);
  std::atomic<int> fired{0};
  // The thread is gone before the timer is armed, however slow the machine is.
  ASSERT_EQ(thread->Shutdown(), BQ_OK);
  RefPtr<bqTimer> timer =
      ArmClosure([&](bqITimer*) { ++fired; }, 20, bqITimer::TYPE_ONE_SHOT, thread.get());
  SleepMs(60);
  EXPECT_EQ(fired.load(), 0);
}

TEST_F(TimerTest, TimersFireOnTheirTargetThread) {
  RefPtr<bqIThread> thread;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("Target"), getter_AddRefs(thread)), BQ_OK);
  std::atomic<bool> onTarget{false};
  std::atomic<int> fired{0};
  RefPtr<bqTimer> timer = ArmClosure(
      [&](bqITimer*) {
        onTarget = thread->IsOnCurrentThread();
        ++fired;
      },
      5, bqITimer::TYPE_ONE_SHOT, thread.get());
  ASSERT_TRUE(RunEventsUntil([&] { return fired.load() == 1; }));
  EXPECT_TRUE(onTarget.load());
  timer = nullptr;
  EXPECT_EQ(thread->Shutdown(), BQ_OK);
}

TEST_F(TimerTest, DelayedDispatchRunsThroughTheTimerThread) {
  bool ran = false;
  const TimeStamp start = TimeStamp::Now();
  ASSERT_EQ(DelayedDispatchToCurrentThread(NewRunnableFunction("delayed", [&] { ran = true; }), 20),
            BQ_OK);
  ASSERT_TRUE(RunEventsUntil([&] { return ran; }));
  EXPECT_GE(MsBetween(start, TimeStamp::Now()), 19.7);
}

TEST_F(TimerTest, SleepHoldsFiringsUntilWake) {
  RefPtr<TimerThread> thread = TimerThreadWrapper::Get();
  int fired = 0;
  RefPtr<bqTimer> warmup = ArmClosure([&](bqITimer*) { ++fired; }, 0, bqITimer::TYPE_ONE_SHOT);
  ASSERT_TRUE(RunEventsUntil([&] { return fired == 1; }));
  EXPECT_EQ(thread->Observe(nullptr, "sleep_notification", nullptr), BQ_OK);
  RefPtr<bqTimer> timer = ArmClosure([&](bqITimer*) { ++fired; }, 5, bqITimer::TYPE_ONE_SHOT);
  RunEventsFor(150);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(thread->Observe(nullptr, "wake_notification", nullptr), BQ_OK);
  ASSERT_TRUE(RunEventsUntil([&] { return fired == 2; }, 1000));

  TimerPrefs::SetIgnoreSleepWakeNotifications(true);
  EXPECT_EQ(thread->Observe(nullptr, "sleep_notification", nullptr), BQ_OK);
  timer = ArmClosure([&](bqITimer*) { ++fired; }, 5, bqITimer::TYPE_ONE_SHOT);
  EXPECT_TRUE(RunEventsUntil([&] { return fired == 3; }, 1000));
  TimerPrefs::SetIgnoreSleepWakeNotifications(false);
}

TEST(TimerToleranceTest, AnEighthOfTheDelayWithinThePreferenceBounds) {
  struct Case {
    float mMinMs, mMaxMs;
    double mDelayMs, mExpectedMs;
  } cases[] = {
      {1.0f, 10000.0f, 80, 10}, {1.0f, 10000.0f, 4, 1},       {0.1f, 10000.0f, 4, 0.5},
      {1.0f, 10.0f, 800, 10},   {1.0f, 10000.0f, 1e9, 10000},
  };
  for (const Case& c : cases) {
    TimerPrefs::SetFiringDelayTolerance(c.mMinMs, c.mMaxMs);
    EXPECT_NEAR(double(TimerThread::ComputeToleranceTicks(Ms(c.mDelayMs))),
                double(Ms(c.mExpectedMs)), 2.0)
        << c.mDelayMs;
  }
  TimerPrefs::SetFiringDelayTolerance(1.0f, 10000.0f);
}

TEST_F(TimerTest, RemovalLeavesACancelledSlotThatInsertionReuses) {
  RefPtr<bqTimer> a = ArmClosure([](bqITimer*) {}, 100000, bqITimer::TYPE_ONE_SHOT);
  RefPtr<bqTimer> b = ArmClosure([](bqITimer*) {}, 200000, bqITimer::TYPE_ONE_SHOT);
  RefPtr<bqTimer> c = ArmClosure([](bqITimer*) {}, 300000, bqITimer::TYPE_ONE_SHOT);
  RefPtr<TimerThread> thread = TimerThreadWrapper::Get();
  bqTArray<TimerThread::Entry> list;
  EXPECT_EQ(b->Cancel(), BQ_OK);
  thread->CopyListForTesting(list);
  ASSERT_EQ(list.Length(), 3u);
  EXPECT_FALSE(list[1].mTimer);
  RefPtr<bqTimer> d = ArmClosure([](bqITimer*) {}, 250000, bqITimer::TYPE_ONE_SHOT);
  thread->CopyListForTesting(list);
  ASSERT_EQ(list.Length(), 3u);
  EXPECT_EQ(list[1].mTimer.get(), d->Impl());
  EXPECT_EQ(list[2].mTimer.get(), c->Impl());
  // An earlier timer shifts the live entries up into the cancelled slot at the end... or grows.
  RefPtr<bqTimer> e = ArmClosure([](bqITimer*) {}, 50000, bqITimer::TYPE_ONE_SHOT);
  thread->CopyListForTesting(list);
  ASSERT_EQ(list.Length(), 4u);
  for (uint32_t i = 1; i < list.Length(); ++i) {
    EXPECT_LT(list[i - 1].mTimeout, list[i].mTimeout);
  }
}

TEST_F(TimerTest, TimerThreadRefusesAfterShutdown) {
  RefPtr<TimerThread> standalone = new TimerThread();
  EXPECT_EQ(standalone->Shutdown(), BQ_ERROR_NOT_INITIALIZED);
  RefPtr<bqTimer> timer = NewTimerObject();
  {
    halvane::detail::MutexAutoLock lock(timer->Impl()->mMutex);
    EXPECT_EQ(standalone->AddTimer(timer->Impl()), BQ_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(standalone->RemoveTimer(timer->Impl()), BQ_ERROR_NOT_AVAILABLE);
  }

  bqTimerImpl::Shutdown();
  EXPECT_EQ(timer->InitWithClosureCallback([](bqITimer*) {}, Ms(1), 0, "late"),
            BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(bqTimerImpl::Startup(), BQ_OK);
}

TEST_F(TimerTest, DeadlineHintLooksForTimersOfTheCallingThread) {
  const TimeStamp farAway = TimeStamp::Now();
  const TimeStamp limit = TimeStamp::FromRawTicks(farAway.RawTicks() + uint64_t(Ms(60000)));
  RefPtr<bqTimer> mine = ArmClosure([](bqITimer*) {}, 30000, bqITimer::TYPE_ONE_SHOT);
  EXPECT_EQ(GetTimerDeadlineHintOnCurrentThread(limit, 10), TimeoutOf(mine));

  RefPtr<bqIThread> other;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("Other"), getter_AddRefs(other)), BQ_OK);
  RefPtr<bqTimer> theirs = ArmClosure([](bqITimer*) {}, 20000, bqITimer::TYPE_ONE_SHOT, other);
  const TimeStamp before = TimeStamp::Now();
  const TimeStamp hint = GetTimerDeadlineHintOnCurrentThread(limit, 0);
  EXPECT_GE(hint, TimeStamp::FromRawTicks(before.RawTicks() + uint64_t(Ms(16))));
  EXPECT_LT(hint, TimeoutOf(theirs));
  theirs = nullptr;
  EXPECT_EQ(other->Shutdown(), BQ_OK);
}

}  // namespace
}  // namespace halvane::testing

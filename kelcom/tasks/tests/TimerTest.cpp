/*
 * Exercises timers from arming to firing, together with the timer thread's sorted list, its
 * preferences and its hooks. Most tests arm through ArmClosure and then run this thread's events,
 * because the timer thread only posts a due timer to its target and the callback runs when that
 * event does. Some tests copy the list to see how entries move; others put recorders in place of
 * the hooks through ScopedTimerThreadHooks. Preferences, chaos settings and recorder vectors
 * outlive a test, so tests restore or clear those they change.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <map>
#include <vector>

#include "kelcom/tasks/TimerThread.h"
#include "kelcom/tasks/TimerThreadHooks.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/DelayedRunnable.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/ChaosMode.h"

namespace halvane::testing {
namespace {

using TimerTest = TasksTest;

// Without aTarget the callback comes to the arming thread, so it runs only while that thread
// processes events.
RefPtr<bqTimer> ArmClosure(bqTimerClosure&& aCallable, uint32_t aDelayMs, uint32_t aType,
                           bqIEventTarget* aTarget = nullptr) {
  RefPtr<bqTimer> timer;
  EXPECT_EQ(CreateTimerWithClosure(std::move(aCallable), aDelayMs, aType, "test", aTarget,
                                   getter_AddRefs(timer)),
            BQ_OK);
  return timer;
}

TimeStamp TimeoutOf(bqTimer* aTimer) {
  // The due time changes when the timer is armed again, possibly on another thread, so it is
  // copied out under the timer's mutex.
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
  // Each timer is due its delay after it was armed, at some moment during its arming call; on a
  // slow machine arming itself takes time (the first one also starts the timer thread), so each
  // timer's due time is known to lie in [before + delay, after + delay].
  std::map<int, std::pair<double, double>> due;
  for (uint32_t delay : delays) {
    const double before = MsBetween(start, TimeStamp::Now());
    timers.push_back(ArmClosure(
        [&, delay](bqITimer*) {
          order.push_back(int(delay));
          elapsed.push_back(MsBetween(start, TimeStamp::Now()));
        },
        delay, bqITimer::TYPE_ONE_SHOT));
    due[int(delay)] = {before + delay, MsBetween(start, TimeStamp::Now()) + delay};
  }
  ASSERT_TRUE(RunEventsUntil([&] { return order.size() == 4; }));
  // Longer than the largest delay of 60 ms, so a second firing of one of the timers would show up.
  RunEventsFor(80);
  ASSERT_EQ(order.size(), 4u) << "each fires once";
  // No timer fires before one that was certainly due earlier.
  for (size_t i = 0; i < order.size(); ++i) {
    // Compares each firing with all later ones, not just its neighbour. If the 20 ms timer was
    // armed between 1 and 2, it is due in [21, 22]; a 0 ms timer armed between 30 and 31 is due in
    // [30, 31]. Then 20 before 0 passes, as 21 <= 31, and the reverse fails, as 30 > 22.
    for (size_t j = i + 1; j < order.size(); ++j) {
      EXPECT_LE(due[order[i]].first, due[order[j]].second)
          << order[i] << " fired before " << order[j];
    }
  }
  for (size_t i = 0; i < order.size(); ++i) {
    // Up to a quarter of a millisecond early is allowed.
    EXPECT_GE(elapsed[i], due[order[i]].first - 0.3) << order[i];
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
  // The condition is tested between events, so by now the whole first event is over, the re-arming
  // after the callback included.
  ASSERT_TRUE(RunEventsUntil([&] { return count == 1; }));
  // The callback takes 15 ms. Counted from its end the next firing is 10 ms away; counted from its
  // start it would already be 5 ms overdue and next would be about -5.
  const double next = MsBetween(callbackEnd, TimeoutOf(timer));
  EXPECT_GE(next, 9.9);
  EXPECT_LE(next, 11.0);
  ASSERT_TRUE(RunEventsUntil([&] { return count == 3; }));
  EXPECT_EQ(timer->Cancel(), BQ_OK);
  // Four periods without a firing show that the cancel has stopped the repetition.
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
          // Overruns two further due times, at 10 and 20 ms after the first, which have to be
          // skipped and not made up for.
          SleepMs(25);
          callbackEnd = TimeStamp::Now();
        }
      },
      10, bqTimer::TYPE_REPEATING_PRECISE);
  // Read before events are run, so the callback cannot have moved the due time yet.
  firstDue = TimeoutOf(timer);
  ASSERT_TRUE(RunEventsUntil([&] { return count == 1; }));
  const TimeStamp next = TimeoutOf(timer);
  // A whole number of periods after the first due time, the first one after the callback ended.
  const int64_t offset = next - firstDue;
  // With the first due time at 0 the callback ends a little after 25, so the next firing is at 30.
  // That is a multiple of 10, later than the end and at most one period after it. A slower machine
  // may give 40 or more, which the checks accept too.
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
  // Sleeping does not run events, so the firing stays in this thread's queue until the timer is
  // cancelled.
  SleepMs(30);
  EXPECT_EQ(posted->Cancel(), BQ_OK);
  // Dropping the last reference cancels too.
  RefPtr<bqTimer> dropped = ArmClosure([&](bqITimer*) { ++fired; }, 5, bqITimer::TYPE_ONE_SHOT);
  dropped = nullptr;
  // Runs whatever was posted for the three timers; an event for a cancelled arming must do
  // nothing.
  RunEventsFor(50);
  EXPECT_EQ(fired, 0);
}

TEST_F(TimerTest, RearmedTimersFireForTheNewArmingOnly) {
  std::vector<int> seen;
  RefPtr<bqTimer> timer =
      ArmClosure([&](bqITimer*) { seen.push_back(1); }, 5, bqITimer::TYPE_ONE_SHOT);
  // Arming again replaces both the callback and the due time, so the first callback must not run,
  // not even at its old 5 ms.
  ASSERT_EQ(timer->InitWithClosureCallback([&](bqITimer*) { seen.push_back(2); }, Ms(15),
                                           bqITimer::TYPE_ONE_SHOT, "second"),
            BQ_OK);
  ASSERT_TRUE(RunEventsUntil([&] { return !seen.empty(); }));
  // Waits on after the first firing, to catch a late one from the replaced arming.
  RunEventsFor(30);
  EXPECT_EQ(seen, std::vector<int>{2});

  // Re-armed from inside its own callback: the new arming stands.
  int count = 0;
  // Declared on its own because the callback refers to it. The assignment is complete before
  // events run, so the callback finds the timer set.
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
  // One firing from each arming. Finishing the first callback must neither clear the arming made
  // inside it nor fire it twice.
  EXPECT_EQ(count, 2);
}

TEST_F(TimerTest, SetDelayAndSetTargetFollowTheTimersState) {
  RefPtr<bqTimer> timer = NewTimerObject();
  EXPECT_EQ(timer->SetDelay(10), BQ_ERROR_NOT_INITIALIZED);  // one-shot without a callback
  EXPECT_EQ(timer->SetTarget(nullptr), BQ_OK);
  int fired = 0;
  // A long delay keeps the timer armed for the checks below; SetDelay then brings the same
  // callback forward to 5 ms.
  ASSERT_EQ(timer->InitWithClosureCallback([&](bqITimer*) { ++fired; }, Ms(5000),
                                           bqITimer::TYPE_ONE_SHOT, "late"),
            BQ_OK);
  // While the timer is armed its target is fixed, even if the call would not change it.
  EXPECT_EQ(timer->SetTarget(nullptr), BQ_ERROR_ALREADY_INITIALIZED);
  EXPECT_EQ(timer->SetDelay(5), BQ_OK);
  uint32_t delay = 0;
  EXPECT_EQ(timer->GetDelay(&delay), BQ_OK);
  EXPECT_EQ(delay, 5u);
  ASSERT_TRUE(RunEventsUntil([&] { return fired == 1; }));
  // Spent: the callback is gone, so SetDelay is refused and a new target accepted.
  EXPECT_EQ(timer->SetDelay(5), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(timer->SetTarget(nullptr), BQ_OK);

  // Both calls lack a callback and are refused before they touch the timer, so the name read below
  // is still that of the last good arming.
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
  // Well past the 20 ms delay, so the timer thread has come to the timer and found its target
  // gone.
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
        // Stored before fired is raised, so the test thread reads the final answer once it sees
        // the count.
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
  // The limit is 0.3 ms under the delay, the same allowance for early firing as for one-shot
  // timers above.
  EXPECT_GE(MsBetween(start, TimeStamp::Now()), 19.7);
}

TEST_F(TimerTest, SleepHoldsFiringsUntilWake) {
  RefPtr<TimerThread> thread = TimerThreadWrapper::Get();
  int fired = 0;
  // A first firing shows that the timer thread is up and working before it is told to sleep.
  RefPtr<bqTimer> warmup = ArmClosure([&](bqITimer*) { ++fired; }, 0, bqITimer::TYPE_ONE_SHOT);
  ASSERT_TRUE(RunEventsUntil([&] { return fired == 1; }));
  EXPECT_EQ(thread->Observe(nullptr, "sleep_notification", nullptr), BQ_OK);
  RefPtr<bqTimer> timer = ArmClosure([&](bqITimer*) { ++fired; }, 5, bqITimer::TYPE_ONE_SHOT);
  // Thirty times the delay of 5 ms: the timer is long overdue and still held back.
  RunEventsFor(150);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(thread->Observe(nullptr, "wake_notification", nullptr), BQ_OK);
  // The overdue timer needs no new arming; the wake alone lets it fire.
  ASSERT_TRUE(RunEventsUntil([&] { return fired == 2; }, 1000));

  // With this preference set the same sleep notification has no effect, so the next timer fires
  // without a wake. The setting is shared by the process and is put back at the end.
  TimerPrefs::SetIgnoreSleepWakeNotifications(true);
  EXPECT_EQ(thread->Observe(nullptr, "sleep_notification", nullptr), BQ_OK);
  timer = ArmClosure([&](bqITimer*) { ++fired; }, 5, bqITimer::TYPE_ONE_SHOT);
  EXPECT_TRUE(RunEventsUntil([&] { return fired == 3; }, 1000));
  TimerPrefs::SetIgnoreSleepWakeNotifications(false);
}

// The expected value is the delay divided by 8, kept within the two bounds: 80 gives 10; 4 gives
// 0.5, which a minimum of 1 raises to 1 and a minimum of 0.1 leaves alone; 800 gives 100, cut to a
// maximum of 10.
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
    // Two ticks of slack cover the rounding between floating-point milliseconds and ticks.
    EXPECT_NEAR(double(TimerThread::ComputeToleranceTicks(Ms(c.mDelayMs))),
                double(Ms(c.mExpectedMs)), 2.0)
        << c.mDelayMs;
  }
  // The bounds are shared by the process, so the later tests need them put back.
  TimerPrefs::SetFiringDelayTolerance(1.0f, 10000.0f);
}

TEST_F(TimerTest, RemovalLeavesACancelledSlotThatInsertionReuses) {
  // Delays of minutes keep the timers from firing during the test, and their spacing fixes the
  // order a, b, c in the list.
  RefPtr<bqTimer> a = ArmClosure([](bqITimer*) {}, 100000, bqITimer::TYPE_ONE_SHOT);
  RefPtr<bqTimer> b = ArmClosure([](bqITimer*) {}, 200000, bqITimer::TYPE_ONE_SHOT);
  RefPtr<bqTimer> c = ArmClosure([](bqITimer*) {}, 300000, bqITimer::TYPE_ONE_SHOT);
  RefPtr<TimerThread> thread = TimerThreadWrapper::Get();
  bqTArray<TimerThread::Entry> list;
  // Cancelling empties the middle slot without moving its neighbours, so the length stays 3.
  EXPECT_EQ(b->Cancel(), BQ_OK);
  thread->CopyListForTesting(list);
  ASSERT_EQ(list.Length(), 3u);
  EXPECT_FALSE(list[1].mTimer);
  // 250000 belongs between a and c, just where the empty slot is, so d takes it and neither a nor
  // c has to move.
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

// Timers re-armed later and cancelled, round after round, while the timer thread sleeps towards
// a far deadline: the cancelled slots are dropped rather than piling up in front.
TEST_F(TimerTest, CancelledSlotsDoNotAccumulateWhileTheThreadSleeps) {
  constexpr uint32_t kTimers = 100;
  constexpr uint32_t kRounds = 50;
  std::vector<RefPtr<bqTimer>> timers;
  for (uint32_t i = 0; i < kTimers; ++i) {
    timers.push_back(ArmClosure([](bqITimer*) {}, 1000000 + i, bqITimer::TYPE_ONE_SHOT));
  }
  RefPtr<TimerThread> thread = TimerThreadWrapper::Get();
  bqTArray<TimerThread::Entry> list;
  // Each round's delays lie beyond those of the round before: round 1 starts at 1000100, just past
  // the 1000099 of the first arming. New entries therefore go to the end and cannot reuse the
  // empty slots in front.
  for (uint32_t round = 1; round <= kRounds; ++round) {
    for (uint32_t i = 0; i < kTimers; ++i) {
      ASSERT_EQ(timers[i]->InitWithNamedFuncCallback([](bqITimer*, void*) {}, nullptr,
                                                     1000000 + round * kTimers + i,
                                                     bqITimer::TYPE_ONE_SHOT, "test"),
                BQ_OK);
    }
    for (auto& timer : timers) {
      ASSERT_EQ(timer->Cancel(), BQ_OK);
    }
    thread->CopyListForTesting(list);
    // If nothing were dropped, the first arming and 50 rounds of 100 would leave up to 5100 slots;
    // the bound here is 400.
    ASSERT_LE(list.Length(), 4 * kTimers) << "round " << round;
  }
  // What is left stays in order.
  for (uint32_t i = 1; i < list.Length(); ++i) {
    // Equal neighbours are allowed here, unlike in the test above, because timers are armed in
    // quick succession.
    EXPECT_LE(list[i - 1].mTimeout, list[i].mTimeout);
  }
}

// Cancels find their timers after earlier arming has shifted them up, firings have taken
// entries off the front and a compaction has closed the gaps.
TEST_F(TimerTest, CancelFindsTimersWhereverTheListMovedThem) {
  constexpr uint32_t kTimers = 200;
  std::vector<RefPtr<bqTimer>> timers;
  for (uint32_t i = 0; i < kTimers; ++i) {
    timers.push_back(ArmClosure([](bqITimer*) {}, 1000000 + i, bqITimer::TYPE_ONE_SHOT));
  }
  // Due before the other 200, so it goes in front of them and moves their entries.
  RefPtr<bqTimer> earlier = ArmClosure([](bqITimer*) {}, 500000, bqITimer::TYPE_ONE_SHOT);
  int fired = 0;
  // These two go to the front and leave it again on firing, which changes the positions once more
  // before the cancels.
  RefPtr<bqTimer> quick = ArmClosure([&](bqITimer*) { ++fired; }, 1, bqITimer::TYPE_ONE_SHOT);
  RefPtr<bqTimer> quicker = ArmClosure([&](bqITimer*) { ++fired; }, 0, bqITimer::TYPE_ONE_SHOT);
  ASSERT_TRUE(RunEventsUntil([&] { return fired == 2; }));
  // Every other timer first (enough to compact the list), then the rest.
  for (uint32_t i = 0; i < kTimers; i += 2) {
    ASSERT_EQ(timers[i]->Cancel(), BQ_OK);
  }
  ASSERT_EQ(earlier->Cancel(), BQ_OK);
  RefPtr<TimerThread> thread = TimerThreadWrapper::Get();
  bqTArray<TimerThread::Entry> list;
  thread->CopyListForTesting(list);
  // Cancelling by itself leaves empty slots behind, so a length below 200 shows that the list has
  // really been compacted before the second half is cancelled.
  EXPECT_LT(list.Length(), kTimers);
  for (uint32_t i = 1; i < kTimers; i += 2) {
    ASSERT_EQ(timers[i]->Cancel(), BQ_OK);
  }
  thread->CopyListForTesting(list);
  // What is left may only be empty slots. A cancel that looked in the wrong place would leave an
  // entry that still holds its timer.
  for (const TimerThread::Entry& entry : list) {
    EXPECT_FALSE(entry.mTimer);
  }
}

// The timer manager lists the armed timers as snapshots of their name, delay and type.
TEST_F(TimerTest, TheTimerManagerListsArmedTimersAsSnapshots) {
  RefPtr<bqTimer> slack = ArmClosure([](bqITimer*) {}, 60000, bqITimer::TYPE_REPEATING_SLACK);
  RefPtr<bqTimer> once;
  ASSERT_EQ(CreateTimerWithClosure([](bqITimer*) {}, 90000, bqITimer::TYPE_ONE_SHOT, "once",
                                   nullptr, getter_AddRefs(once)),
            BQ_OK);
  // Its slot may still be in the list, but the manager must not report it.
  RefPtr<bqTimer> cancelled = ArmClosure([](bqITimer*) {}, 70000, bqITimer::TYPE_ONE_SHOT);
  ASSERT_EQ(cancelled->Cancel(), BQ_OK);

  RefPtr<bqITimerManager> manager = new bqTimerManager();
  bqTArray<RefPtr<bqITimer>> timers;
  ASSERT_EQ(manager->GetTimers(timers), BQ_OK);
  // The key is the delay, which differs for each timer here, so the result does not depend on the
  // order of listing.
  std::map<uint32_t, std::pair<std::string, uint32_t>> seen;  // by delay
  for (const RefPtr<bqITimer>& timer : timers) {
    uint32_t delay = 0;
    uint32_t type = 0;
    bqCString name;
    ASSERT_EQ(timer->GetDelay(&delay), BQ_OK);
    ASSERT_EQ(timer->GetType(&type), BQ_OK);
    ASSERT_EQ(timer->GetName(name), BQ_OK);
    seen[delay] = {name.get(), type};
    // A snapshot can only be looked at.
    EXPECT_EQ(timer->Cancel(), BQ_ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(timer->SetDelay(1), BQ_ERROR_NOT_IMPLEMENTED);
  }
  EXPECT_EQ(seen.size(), 2u);
  // The numbers 1 and 0 are the repeating slack and one-shot types the two timers were armed with.
  EXPECT_EQ(seen[60000], (std::pair<std::string, uint32_t>{"test", 1}));
  EXPECT_EQ(seen[90000], (std::pair<std::string, uint32_t>{"once", 0}));
  EXPECT_EQ(seen.count(70000), 0u);

  // With the timer thread stopped the manager has nothing to list and reports that as an error,
  // not as an empty list. The system is started again so that TearDown finds it running.
  bqTimerImpl::Shutdown();
  timers.Clear();
  EXPECT_EQ(manager->GetTimers(timers), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(bqTimerImpl::Startup(), BQ_OK);
}

TEST_F(TimerTest, TimerThreadRefusesAfterShutdown) {
  // This thread object was never started, so it refuses shutdown, adding and removing alike.
  RefPtr<TimerThread> standalone = new TimerThread();
  EXPECT_EQ(standalone->Shutdown(), BQ_ERROR_NOT_INITIALIZED);
  RefPtr<bqTimer> timer = NewTimerObject();
  {
    // The timer's own mutex is held for both calls, as they are handed its inner object.
    halvane::detail::MutexAutoLock lock(timer->Impl()->mMutex);
    EXPECT_EQ(standalone->AddTimer(timer->Impl()), BQ_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(standalone->RemoveTimer(timer->Impl()), BQ_ERROR_NOT_AVAILABLE);
  }

  bqTimerImpl::Shutdown();
  // The timer was created before the shutdown; arming it now has to fail instead of waiting for a
  // thread that is gone.
  EXPECT_EQ(timer->InitWithClosureCallback([](bqITimer*) {}, Ms(1), 0, "late"),
            BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(bqTimerImpl::Startup(), BQ_OK);
}

TEST_F(TimerTest, DeadlineHintLooksForTimersOfTheCallingThread) {
  const TimeStamp farAway = TimeStamp::Now();
  // The limit is 60 s from now, so the timer at 30 s is inside it and its exact due time is the
  // answer.
  const TimeStamp limit = TimeStamp::FromRawTicks(farAway.RawTicks() + uint64_t(Ms(60000)));
  RefPtr<bqTimer> mine = ArmClosure([](bqITimer*) {}, 30000, bqITimer::TYPE_ONE_SHOT);
  EXPECT_EQ(GetTimerDeadlineHintOnCurrentThread(limit, 10), TimeoutOf(mine));

  RefPtr<bqIThread> other;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("Other"), getter_AddRefs(other)), BQ_OK);
  RefPtr<bqTimer> theirs = ArmClosure([](bqITimer*) {}, 20000, bqITimer::TYPE_ONE_SHOT, other);
  const TimeStamp before = TimeStamp::Now();
  // This thread's timer is due at about 30 s and the other thread's at 20 s. With 0 as the second
  // argument the answer has to lie at least 16 ms ahead but before the other timer, so it is the
  // due time of neither.
  const TimeStamp hint = GetTimerDeadlineHintOnCurrentThread(limit, 0);
  EXPECT_GE(hint, TimeStamp::FromRawTicks(before.RawTicks() + uint64_t(Ms(16))));
  EXPECT_LT(hint, TimeoutOf(theirs));
  theirs = nullptr;
  EXPECT_EQ(other->Shutdown(), BQ_OK);
}

// Runs a fresh timer thread that reads aHooks: the thread starts after they are installed and
// is joined before they are taken out again, so it never sees them change.
class ScopedTimerThreadHooks {
 public:
  // The old hooks are copied in the initialiser, before anything is replaced. Any timers a test
  // needs must be armed after this object is made, because the timer thread is stopped and started
  // here.
  explicit ScopedTimerThreadHooks(const TimerThreadHooks& aHooks)
      : mSaved(GetTimerThreadHooks()) {
    bqTimerImpl::Shutdown();
    TimerThreadSeam().Install(aHooks);
    EXPECT_EQ(bqTimerImpl::Startup(), BQ_OK);
  }
  // Goes through the same steps as the constructor, so the thread that starts last reads the saved
  // hooks again.
  ~ScopedTimerThreadHooks() {
    Stop();
    TimerThreadSeam().Install(mSaved);
    EXPECT_EQ(bqTimerImpl::Startup(), BQ_OK);
  }
  // Joins the timer thread, so what it handed to the hooks can be read.
  void Stop() {
    // A test may call Stop itself to read its records; the destructor then must not shut the timer
    // thread down a second time.
    if (!mStopped) {
      bqTimerImpl::Shutdown();
      mStopped = true;
    }
  }

 private:
  const TimerThreadHooks mSaved;
  bool mStopped = false;
};

// At namespace scope because the hook lambda captures nothing. The timer thread fills it, so it is
// read only after Stop.
std::vector<std::vector<uint32_t>> sFiredBlocks;

TEST_F(TimerTest, FiringsPerWakeupReachTelemetryInBlocksOf128) {
  sFiredBlocks.clear();
  TimerThreadHooks hooks = DefaultTimerThreadHooks();
  hooks.accumulateDistribution = [](uint32_t aMetricId, const uint32_t* aSamples,
                                    uint32_t aLength) {
    EXPECT_EQ(aMetricId, 6648u);
    sFiredBlocks.emplace_back(aSamples, aSamples + aLength);
  };
  ScopedTimerThreadHooks scoped(hooks);
  constexpr int kTimers = 130;
  int fired = 0;
  // Each timer is armed only after the one before has fired, so no wakeup can fire two. The 130
  // firings then need more than one block of 128.
  for (int i = 0; i < kTimers; ++i) {
    RefPtr<bqTimer> timer = ArmClosure([&](bqITimer*) { ++fired; }, 0, bqITimer::TYPE_ONE_SHOT);
    ASSERT_TRUE(RunEventsUntil([&] { return fired == i + 1; }));
  }
  // Leaving makes the timer thread hand over its unfinished block, without which the total would
  // fall short.
  scoped.Stop();
  ASSERT_GE(sFiredBlocks.size(), 2u);
  uint32_t total = 0;
  for (size_t i = 0; i < sFiredBlocks.size(); ++i) {
    // Full blocks while the thread runs; the last one holds only what was left on leaving.
    if (i + 1 < sFiredBlocks.size()) {
      EXPECT_EQ(sFiredBlocks[i].size(), 128u);
    } else {
      EXPECT_GE(sFiredBlocks[i].size(), 1u);
      EXPECT_LE(sFiredBlocks[i].size(), 128u);
    }
    for (uint32_t count : sFiredBlocks[i]) {
      total += count;
    }
  }
  // The sum over all blocks shows that no firing was lost or counted twice where one block ends
  // and the next begins.
  EXPECT_EQ(total, uint32_t(kTimers));
}

TEST(TimerChaosTest, OnlyTheTimerBitOfAnActiveChaosModeJittersTimers) {
  // Both conditions are needed: a counter above 0 and the bit 0x10. The first row has the bit but
  // no active mode, the second an active mode but another bit, and 0xff in the last contains 0x10.
  struct {
    uint32_t mCounter, mFeatures;
    bool mChaos;
  } rows[] = {{0, 0x10, false}, {1, 0x01, false}, {1, 0x10, true}, {2, 0xff, true}};
  // These are globals of the process, so the test saves them and puts them back.
  const uint32_t savedCounter = gChaosModeCounter;
  const uint32_t savedFeatures = gChaosFeatures;
  for (const auto& row : rows) {
    gChaosModeCounter = row.mCounter;
    gChaosFeatures = row.mFeatures;
    EXPECT_EQ(TimerThread::ChaosSchedulesTimers(), row.mChaos) << row.mCounter << row.mFeatures;
  }
  gChaosModeCounter = savedCounter;
  gChaosFeatures = savedFeatures;
}

// The bounds asked for, in the order of the calls, so a test can check both the ranges and the
// sequence of the draws.
std::vector<uint32_t> sRandomBounds;
uint32_t sRandomAnswer = 0;  // UINT32_MAX: the largest value below the bound

TEST_F(TimerTest, ChaosModeDrawsTheWaitTheAllowanceAndTheOffset) {
  TimerThreadHooks hooks = DefaultTimerThreadHooks();
  hooks.chaosRandomBelow = [](uint32_t aBound) {
    sRandomBounds.push_back(aBound);
    return sRandomAnswer == UINT32_MAX ? aBound - 1 : sRandomAnswer;
  };
  ScopedTimerThreadHooks scoped(hooks);
  sRandomBounds.clear();
  int64_t allowance = -1;
  int64_t offset = -1;
  // Without chaos the results are fixed at 0.25 ms, 0 and 100 ms, and no random number is drawn.
  TimerThread::FiringJitter(false, 250, &allowance, &offset);
  EXPECT_NEAR(double(allowance), double(Ms(0.25)), 2.0);
  EXPECT_EQ(offset, 0);
  EXPECT_NEAR(double(TimerThread::SleepingWaitTicks(false)), double(Ms(100)), 2.0);
  EXPECT_TRUE(sRandomBounds.empty());

  struct {
    uint32_t mAnswer;
    double mAllowanceMs, mOffsetMs, mSleepMs;
  } rows[] = {{0, 0, -10, 0}, {UINT32_MAX, 0.999, 10, 199}, {7, 0.007, -9.993, 7}};
  for (const auto& row : rows) {
    sRandomAnswer = row.mAnswer;
    sRandomBounds.clear();
    TimerThread::FiringJitter(true, 250, &allowance, &offset);
    EXPECT_NEAR(double(allowance), double(Ms(row.mAllowanceMs)), 2.0) << row.mAnswer;
    EXPECT_NEAR(double(offset), double(Ms(row.mOffsetMs)), 2.0) << row.mAnswer;
    EXPECT_NEAR(double(TimerThread::SleepingWaitTicks(true)), double(Ms(row.mSleepMs)), 2.0);
    // Below 4 x 250 us, 20001 one-microsecond steps across -10..+10 ms, whole ms below 200.
    EXPECT_EQ(sRandomBounds, (std::vector<uint32_t>{1000, 20001, 200}));
  }
}

std::vector<TimerThreadMarker> sMarkers;
// Copied while the hook runs, because a marker holds only a pointer to the name, which need not
// outlive the call.
std::vector<std::string> sMarkerTimerNames;

TEST_F(TimerTest, MarkersRecordAddingRemovingAndWakingWhenWanted) {
  sMarkers.clear();
  sMarkerTimerNames.clear();
  TimerThreadHooks hooks = DefaultTimerThreadHooks();
  hooks.timerMarkersWanted = [] { return true; };
  hooks.profilerThreadId = [] { return int32_t(77); };
  hooks.addMarker = [](const TimerThreadMarker& aMarker) {
    // The thread's own wait markers come from the "Timer" thread; the rest from this one.
    if (strcmp(aMarker.mName, "TimerThread::Wait") != 0) {
      sMarkers.push_back(aMarker);
      sMarkerTimerNames.push_back(aMarker.mTimerName ? aMarker.mTimerName : "");
    }
  };
  ScopedTimerThreadHooks scoped(hooks);
  RefPtr<bqTimer> timer;
  // The delay of a minute leaves cancelling as the timer's only end, and a name that begins with
  // "Anonymous_" makes it count as a script timer.
  ASSERT_EQ(CreateTimerWithClosure([](bqITimer*) {}, 60000, bqTimer::TYPE_ONE_SHOT_LOW_PRIORITY,
                                   "Anonymous_7", nullptr, getter_AddRefs(timer)),
            BQ_OK);
  EXPECT_EQ(timer->Cancel(), BQ_OK);
  RefPtr<TimerThread> thread = TimerThreadWrapper::Get();
  EXPECT_EQ(thread->Observe(nullptr, "wake_notification", nullptr), BQ_OK);
  scoped.Stop();

  // One marker comes from arming, two from the cancel, which records both the removal and the
  // timer's life, and one from the wake notification.
  ASSERT_EQ(sMarkers.size(), 4u);
  EXPECT_STREQ(sMarkers[0].mName, "AddTimer");
  EXPECT_STREQ(sMarkers[0].mType, "AddRemoveTimer");
  EXPECT_EQ(sMarkerTimerNames[0], "Anonymous_7");
  EXPECT_NEAR(double(sMarkers[0].mDelayTicks), double(Ms(60000)), 2.0);
  EXPECT_EQ(sMarkers[0].mThreadId, 77);
  EXPECT_TRUE(sMarkers[0].mScriptTimer);
  EXPECT_STREQ(sMarkers[1].mName, "RemoveTimer");
  EXPECT_STREQ(sMarkers[1].mType, "AddRemoveTimer");
  // The cancelled timer's life, from its arming to its removal.
  EXPECT_EQ(sMarkerTimerNames[2], "Anonymous_7");
  EXPECT_STREQ(sMarkers[2].mType, "Timer");
  EXPECT_STREQ(sMarkers[2].mTimerTypeName, "low priority");
  EXPECT_TRUE(sMarkers[2].mCanceled);
  EXPECT_LE(sMarkers[2].mStart, sMarkers[2].mEnd);
  EXPECT_STREQ(sMarkers[3].mName, "AfterSleep");
  EXPECT_EQ(sMarkers[3].mType, nullptr);
}

// The firing is recorded where it runs, but for the "Timer" thread, whose id the event carries.
TEST_F(TimerTest, FiringMarkersNameTheTimerThread) {
  sMarkers.clear();
  sMarkerTimerNames.clear();
  TimerThreadHooks hooks = DefaultTimerThreadHooks();
  hooks.timerMarkersWanted = [] { return true; };
  // The main thread is 5; any other thread (the "Timer" thread) is 9.
  hooks.profilerThreadId = [] { return int32_t(BQ_IsMainThread() ? 5 : 9); };
  hooks.addMarker = [](const TimerThreadMarker& aMarker) {
    // Keeps the markers recorded on behalf of the timer thread. Those it records for itself have 0
    // here and are skipped, so the vectors are written by the main thread alone.
    if (aMarker.mTimerThreadId != 0) {
      sMarkers.push_back(aMarker);
      sMarkerTimerNames.push_back(aMarker.mTimerName ? aMarker.mTimerName : "");
    }
  };
  ScopedTimerThreadHooks scoped(hooks);
  int fired = 0;
  RefPtr<bqTimer> timer;
  ASSERT_EQ(CreateTimerWithClosure([&](bqITimer*) { ++fired; }, 1, bqITimer::TYPE_ONE_SHOT,
                                   "firing", nullptr, getter_AddRefs(timer)),
            BQ_OK);
  ASSERT_TRUE(RunEventsUntil([&] { return fired == 1; }));
  scoped.Stop();

  // One firing yields two markers: the timer's life, then the span of its posted event.
  ASSERT_EQ(sMarkers.size(), 2u);
  EXPECT_STREQ(sMarkers[0].mType, "Timer");
  EXPECT_EQ(sMarkerTimerNames[0], "firing");
  EXPECT_FALSE(sMarkers[0].mCanceled);
  EXPECT_LE(sMarkers[0].mStart, sMarkers[0].mEnd);
  EXPECT_STREQ(sMarkers[1].mName, "PostTimerEvent");
  EXPECT_STREQ(sMarkers[1].mType, "AddRemoveTimer");
  EXPECT_LE(sMarkers[1].mStart, sMarkers[1].mEnd);
  EXPECT_FALSE(sMarkers[1].mStart.IsNull());
  for (const TimerThreadMarker& marker : sMarkers) {
    // The ids tell the two threads apart: 9 was taken on the timer thread and carried along, 5 is
    // the main thread, where the callback ran.
    EXPECT_EQ(marker.mTimerThreadId, 9);
    EXPECT_EQ(marker.mThreadId, 5);
  }
}

TEST(TimerMarkerTextTest, TypeNamesAndScriptTimers) {
  // Indexed by the type's number, so the order matters; type 0, the one-shot timer, has an empty
  // name.
  const char* names[] = {"",
                         "repeating slack",
                         "repeating precise",
                         "repeating precise can skip",
                         "repeating slack low priority",
                         "low priority"};
  for (uint8_t type = 0; type < 6; ++type) {
    EXPECT_STREQ(TimerThread::TimerTypeName(type), names[type]);
  }
  // "nonfunction:JS" has to match as a whole, as the refusal of "nonfunction:JSX" shows, while
  // "Anonymous_" is a prefix that a number may follow. A null name is accepted as input and is no
  // script timer.
  EXPECT_TRUE(TimerThread::IsScriptTimerName("nonfunction:JS"));
  EXPECT_TRUE(TimerThread::IsScriptTimerName("Anonymous_"));
  EXPECT_FALSE(TimerThread::IsScriptTimerName("nonfunction:JSX"));
  EXPECT_FALSE(TimerThread::IsScriptTimerName("Anon"));
  EXPECT_FALSE(TimerThread::IsScriptTimerName(nullptr));
}

}  // namespace
}  // namespace halvane::testing

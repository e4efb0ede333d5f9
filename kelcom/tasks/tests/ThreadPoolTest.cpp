/*
 * Checks how the thread pool starts, reuses, retires and shuts down its workers, and how the
 * shared background pools choose between themselves. Each ThreadPoolTest gets a fresh pool on top
 * of the thread system of TasksTest, posts lambdas to it and waits with RunEventsUntil for atomics
 * that the workers set. BackgroundPoolsTest starts the process-wide pools instead and recognises
 * the pool that ran a runnable by its thread's name. Both fixtures stop their pools before the
 * base class takes the thread system down.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/bqThreadPool.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::testing {
namespace {

class CountingListener final : public bqIThreadPoolListener {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqresult OnThreadCreated() override {
    ++mCreated;
    return BQ_OK;
  }
  bqresult OnThreadShuttingDown() override {
    ++mEnded;
    return BQ_OK;
  }
  // Atomic, so the test can poll the counts whatever thread the pool reports from.
  std::atomic<int> mCreated{0};
  std::atomic<int> mEnded{0};

 private:
  ~CountingListener() = default;
};

BQ_IMPL_ISUPPORTS(CountingListener, bqIThreadPoolListener)

class ShutdownRecorder final : public ShutdownTask {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  ShutdownRecorder(std::vector<int>* aLog, int aId, bqThreadPool* aPool)
      : mLog(aLog), mId(aId), mPool(aPool) {}
  // Appends without a lock. This holds because the test reads the log only after Shutdown has
  // returned.
  void TargetShutdown() override {
    mOnPool = mPool->IsOnCurrentThreadInfallible();
    mLog->push_back(mId);
  }
  bool mOnPool = false;

 private:
  ~ShutdownRecorder() = default;
  // Borrowed from the test, so the vector has to outlive the pool's shutdown.
  std::vector<int>* mLog;
  int mId;
  // Not a counted reference: a recorder does not keep the pool alive.
  bqThreadPool* mPool;
};

BQ_IMPL_ISUPPORTS(ShutdownRecorder, ShutdownTask)

class ThreadPoolTest : public TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    mPool = new bqThreadPool();
    EXPECT_EQ(mPool->SetName(bqCString("TestPool")), BQ_OK);
  }
  void TearDown() override {
    // Some tests shut the pool down themselves.
    (void)mPool->Shutdown();
    // The pool goes before the base class ends the thread system its workers belong to.
    mPool = nullptr;
    TasksTest::TearDown();
  }
  bqresult Post(std::function<void()> aFunction, uint32_t aFlags = 0) {
    return mPool->Dispatch(NewRunnableFunction("test", std::move(aFunction)), aFlags);
  }

  RefPtr<bqThreadPool> mPool;
};

TEST_F(ThreadPoolTest, GrowsToItsLimitAndQueuesTheRest) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  // Five runnables that block until release is set meet a limit of four workers, so the fifth has
  // to wait in the queue.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Post([&] {
                ++started;
                while (!release) {
                  SleepMs(1);
                }
                ++finished;
              }),
              BQ_OK);
  }
  ASSERT_TRUE(RunEventsUntil([&] { return started.load() == 4; }));
  // Gives a fifth worker time to appear, should the limit not hold; without the pause the next
  // check could pass too early.
  SleepMs(30);
  EXPECT_EQ(started.load(), 4);
  EXPECT_EQ(mPool->ThreadCountForTesting(), 4u);
  release = true;
  // A freed worker takes the fifth runnable, so the thread count stays at 4 instead of rising for
  // it.
  ASSERT_TRUE(RunEventsUntil([&] { return finished.load() == 5; }));
  EXPECT_EQ(mPool->ThreadCountForTesting(), 4u);
}

TEST_F(ThreadPoolTest, DispatchAtEndWakesNobody) {
  std::atomic<int> ran{0};
  ASSERT_EQ(Post([&] { ++ran; }, bqIEventTarget::DISPATCH_AT_END), BQ_OK);
  // A sleep, not a condition, because the test has to show that nothing happens.
  SleepMs(30);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(mPool->ThreadCountForTesting(), 0u);
  // The plain dispatch starts a worker, which also runs the runnable left in the queue before,
  // hence 2.
  ASSERT_EQ(Post([&] { ++ran; }), BQ_OK);
  ASSERT_TRUE(RunEventsUntil([&] { return ran.load() == 2; }));
}

TEST_F(ThreadPoolTest, IdleWorkersEndAfterTheirTimeouts) {
  RefPtr<CountingListener> listener = new CountingListener();
  EXPECT_EQ(mPool->SetListener(listener), BQ_OK);
  EXPECT_EQ(mPool->SetIdleThreadGraceTimeout(30), BQ_OK);
  EXPECT_EQ(mPool->SetIdleThreadMaximumTimeout(300), BQ_OK);
  std::atomic<int> waiting{0};
  std::atomic<bool> release{false};
  // Both runnables block, so the first worker cannot serve the second one and two workers must
  // exist.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Post([&] {
                ++waiting;
                while (!release) {
                  SleepMs(1);
                }
              }),
              BQ_OK);
  }
  ASSERT_TRUE(RunEventsUntil([&] { return waiting.load() == 2; }));
  // Taken before release is set, so no worker can have become idle earlier and the lower bound
  // below holds.
  const TimeStamp idleFrom = TimeStamp::Now();
  release = true;
  // The worker beyond the idle limit of 1 goes after the grace timeout...
  ASSERT_TRUE(RunEventsUntil([&] { return mPool->ThreadCountForTesting() == 1; }));
  // 250 ms lies between the 30 ms grace timeout and the 300 ms maximum, so passing shows which of
  // the two ended this worker.
  EXPECT_LT(MsBetween(idleFrom, TimeStamp::Now()), 250);
  // ...the other after the maximum timeout.
  ASSERT_TRUE(RunEventsUntil([&] { return mPool->ThreadCountForTesting() == 0; }));
  // Measured from the same start as above, with 10 ms of slack on the maximum timeout of 300 ms.
  EXPECT_GE(MsBetween(idleFrom, TimeStamp::Now()), 290);
  EXPECT_EQ(listener->mCreated.load(), 2);
  // Polled, since the listener's count need not change at the same moment as the pool's thread
  // count.
  ASSERT_TRUE(RunEventsUntil([&] { return listener->mEnded.load() == 2; }));

  // A new dispatch starts a new worker.
  std::atomic<int> ran{0};
  ASSERT_EQ(Post([&] { ++ran; }), BQ_OK);
  ASSERT_TRUE(RunEventsUntil([&] { return ran.load() == 1; }));
  EXPECT_EQ(listener->mCreated.load(), 3);
}

TEST_F(ThreadPoolTest, ShutdownRunsShutdownTasksOnAWorkerThenRefuses) {
  std::vector<int> log;
  RefPtr<ShutdownRecorder> first = new ShutdownRecorder(&log, 1, mPool);
  RefPtr<ShutdownRecorder> second = new ShutdownRecorder(&log, 2, mPool);
  ASSERT_EQ(mPool->RegisterShutdownTask(first), BQ_OK);
  ASSERT_EQ(mPool->RegisterShutdownTask(second), BQ_OK);
  // A task that is already registered is refused, so it cannot run twice at shutdown.
  EXPECT_EQ(mPool->RegisterShutdownTask(first), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(mPool->GetFeatures(), 3u);
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Post([&] { ++ran; }), BQ_OK);
  }
  // Shutdown returns only after the ten queued runnables and then the shutdown tasks have run, in
  // the order of registration. That is why ran and log can be read directly afterwards.
  ASSERT_EQ(mPool->Shutdown(), BQ_OK);
  EXPECT_EQ(ran.load(), 10);
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  EXPECT_TRUE(first->mOnPool);
  EXPECT_EQ(mPool->ThreadCountForTesting(), 0u);
  // After shutdown each entry point answers with its own error: dispatching and asking for the
  // current thread are not available, while a second Shutdown is illegal.
  EXPECT_EQ(Post([] {}), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(mPool->Shutdown(), BQ_ERROR_ILLEGAL_DURING_SHUTDOWN);
  EXPECT_EQ(mPool->RegisterShutdownTask(first), BQ_ERROR_UNEXPECTED);
  bool on = false;
  EXPECT_EQ(mPool->IsOnCurrentThread(&on), BQ_ERROR_NOT_AVAILABLE);
}

// The abandoned worker is never joined, so its thread object is left behind by design: the
// check runs in a child that exits without the leak report.
TEST_F(ThreadPoolTest, ShutdownWithTimeoutAbandonsABlockedWorker) {
  // The statement runs in a child process whose memory, test results included, never reaches the
  // parent. The exit code is what comes back, so each step that can fail has its own number.
  EXPECT_EXIT(
      {
        std::atomic<bool> release{false};
        std::atomic<bool> started{false};
        EXPECT_EQ(Post([&] {
                    started = true;
                    // Nobody sets release, so this worker cannot finish and a shutdown that joined
                    // it would not return.
                    while (!release) {
                      SleepMs(1);
                    }
                  }),
                  BQ_OK);
        if (!RunEventsUntil([&] { return started.load(); })) {
          _exit(1);
        }
        const TimeStamp before = TimeStamp::Now();
        if (mPool->ShutdownWithTimeout(20) != BQ_OK) {
          _exit(2);
        }
        if (MsBetween(before, TimeStamp::Now()) < 19.0) {
          // Returning before 20 ms, less 1 ms of slack, would mean the worker was given up too
          // soon.
          _exit(3);
        }
        if (mPool->ThreadCountForTesting() != 0) {
          _exit(4);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ThreadPoolTest, LimitsAndTimeoutsReadBackAsSet) {
  // The rows run in order on one pool and build on each other. The first raises the thread limit
  // to 8, so an idle limit of 20 is cut to 8 in the second. The last lowers the thread limit to 2
  // and reads the idle limit, which has to follow from 8 down to 2.
  struct Case {
    bqresult (bqThreadPool::*mSet)(uint32_t);
    bqresult (bqThreadPool::*mGet)(uint32_t*);
    uint32_t mValue, mExpected;
  } cases[] = {
      {&bqThreadPool::SetThreadLimit, &bqThreadPool::GetThreadLimit, 8, 8},
      {&bqThreadPool::SetIdleThreadLimit, &bqThreadPool::GetIdleThreadLimit, 20, 8},
      {&bqThreadPool::SetIdleThreadGraceTimeout, &bqThreadPool::GetIdleThreadGraceTimeout, 250,
       250},
      {&bqThreadPool::SetIdleThreadMaximumTimeout, &bqThreadPool::GetIdleThreadMaximumTimeout,
       4294967295u, 4294967295u},
      {&bqThreadPool::SetThreadStackSize, &bqThreadPool::GetThreadStackSize, 524288, 524288},
      {&bqThreadPool::SetThreadLimit, &bqThreadPool::GetIdleThreadLimit, 2, 2},
  };
  for (const Case& c : cases) {
    ASSERT_EQ((mPool->*c.mSet)(c.mValue), BQ_OK);
    uint32_t value = 0;
    ASSERT_EQ((mPool->*c.mGet)(&value), BQ_OK);
    EXPECT_EQ(value, c.mExpected) << c.mValue;
  }
  std::atomic<int> ran{0};
  ASSERT_EQ(Post([&] { ++ran; }), BQ_OK);
  ASSERT_TRUE(RunEventsUntil([&] { return ran.load() == 1; }));
  // The name can be set in SetUp, before there are workers, but no longer once one has run.
  EXPECT_EQ(mPool->SetName(bqCString("Late")), BQ_ERROR_NOT_AVAILABLE);
}

}  // namespace
}  // namespace halvane::testing

namespace halvane::testing {
namespace {

class BackgroundPoolsTest : public TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    ASSERT_EQ(BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
  }
  void TearDown() override {
    BackgroundEventTarget::ShutdownBackgroundPools();
    TasksTest::TearDown();
  }
  // Runs a runnable through BQ_DispatchBackgroundTask and returns the name of its thread.
  std::string RunAndName(uint32_t aFlags) {
    std::atomic<bool> done{false};
    std::string name;
    EXPECT_EQ(BQ_DispatchBackgroundTask(NewRunnableFunction("name",
                                                            [&] {
                                                              name = KT_GetThreadName(
                                                                  KT_GetCurrentThread());
                                                              // Set after name is written, so the waiting thread
                                                              // reads a complete string once it sees true.
                                                              done = true;
                                                            }),
                                        aFlags),
              BQ_OK);
    EXPECT_TRUE(RunEventsUntil([&] { return done.load(); }));
    return name;
  }
};

TEST_F(BackgroundPoolsTest, MayBlockWorkGoesToTheIOPoolUnlessItRefuses) {
  // rfind with position 0 only tries the start of the string, so 0 means that the name begins with
  // this prefix, whatever worker number follows the "#".
  EXPECT_EQ(RunAndName(0).rfind("BackgroundThreadPool #", 0), 0u);
  EXPECT_EQ(RunAndName(bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK).rfind("BgIOThreadPool #", 0), 0u);
  RefPtr<BackgroundEventTarget> target = BackgroundEventTarget::Get();
  // With the blocking pool shut down, a runnable that may block falls back to the general pool
  // instead of failing.
  ASSERT_EQ(target->BlockingPool()->Shutdown(), BQ_OK);
  EXPECT_EQ(RunAndName(bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK).rfind("BackgroundThreadPool #", 0),
            0u);
  uint32_t limit = 0;
  EXPECT_EQ(target->GeneralPool()->GetThreadLimit(&limit), BQ_OK);
  EXPECT_EQ(limit, 2u);
}

TEST_F(BackgroundPoolsTest, BackgroundTaskQueuesAreSerial) {
  RefPtr<TaskQueue> queue = BQ_CreateBackgroundTaskQueue("Background");
  ASSERT_TRUE(queue);
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(queue->Dispatch(NewRunnableFunction("step",
                                                  [&, i] {
                                                    // fetch_add returns the count before the step, so
                                                    // anything but 0 means that another step is still
                                                    // inside. The push_back below has no lock and itself
                                                    // relies on the steps being serial.
                                                    if (running.fetch_add(1)) {
                                                      ++overlaps;
                                                    }
                                                    order.push_back(i);
                                                    running.fetch_sub(1);
                                                  }),
                              bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK),
              BQ_OK);
  }
  // Once this returns all 50 steps are done, and order can be read without a lock.
  queue->AwaitIdle();
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(order.size(), 50u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  queue->BeginShutdown();
  queue->AwaitShutdownAndIdle();
}

// Uses no fixture, so the background pools are not running and both calls have to report that.
TEST(BackgroundPoolsAbsentTest, DispatchFailsWithoutThePools) {
  EXPECT_EQ(BQ_DispatchBackgroundTask(NewRunnableFunction("none", [] {})), BQ_ERROR_FAILURE);
  EXPECT_FALSE(BQ_CreateBackgroundTaskQueue("none"));
}

}  // namespace
}  // namespace halvane::testing

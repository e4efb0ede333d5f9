/*
 * Checks that pools are shared by name and that an on-demand thread runs its work serially on a
 * thread that goes away when idle. The fixture opens the pool registry before a test, then shuts
 * the pools down and resets it, so that a registry closed by one test is not left for the next.
 * Tests dispatch lambdas that count in atomics and wait with RunEventsUntil before they read the
 * results. Two of them send the "kelcom-shutdown-threads" notification through the observer
 * service to see who obeys it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kelcom/services/bqIObserverService.h"
#include "kelcom/tasks/SharedThreadPool.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::testing {
namespace {

class SharedThreadPoolTest : public TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    SharedThreadPool::InitStatics();
  }
  void TearDown() override {
    // The pools are stopped before the registry is reset, and both happen before the base class
    // takes down what SetUp built first.
    SharedThreadPool::ShutdownAll();
    SharedThreadPool::ResetForTesting();
    TasksTest::TearDown();
  }
};

TEST_F(SharedThreadPoolTest, OnePoolPerNameWhoseLimitOnlyGrows) {
  RefPtr<SharedThreadPool> first = SharedThreadPool::Get(bqCString("MediaDecode"), 2);
  RefPtr<SharedThreadPool> second = SharedThreadPool::Get(bqCString("MediaDecode"), 4);
  // The limit is the highest one asked for so far: 2, then 4 raises it to 4, and this request for
  // 1 leaves it at 4.
  RefPtr<SharedThreadPool> third = SharedThreadPool::Get(bqCString("MediaDecode"), 1);
  RefPtr<SharedThreadPool> other = SharedThreadPool::Get(bqCString("Other"), 1);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first.get(), third.get());
  EXPECT_NE(first.get(), other.get());
  uint32_t limit = 0;
  EXPECT_EQ(first->GetThreadLimit(&limit), BQ_OK);
  EXPECT_EQ(limit, 4u);
  uint32_t grace = 0, maximum = 0;
  EXPECT_EQ(first->GetIdleThreadGraceTimeout(&grace), BQ_OK);
  EXPECT_EQ(first->GetIdleThreadMaximumTimeout(&maximum), BQ_OK);
  EXPECT_EQ(grace, 500u);
  EXPECT_EQ(maximum, 5000u);

  std::atomic<int> ran{0};
  ASSERT_EQ(first->Dispatch(NewRunnableFunction("work", [&] { ++ran; }), 0), BQ_OK);
  ASSERT_EQ(other->Dispatch(NewRunnableFunction("work", [&] { ++ran; }), 0), BQ_OK);
  // The lambdas refer to the local counter, so the test has to see both of them finish before it
  // returns.
  ASSERT_TRUE(RunEventsUntil([&] { return ran.load() == 2; }));
}

TEST_F(SharedThreadPoolTest, ShutdownNotificationClosesTheRegistry) {
  RefPtr<SharedThreadPool> pool = SharedThreadPool::Get(bqCString("Closing"), 2);
  std::atomic<int> ran{0};
  ASSERT_EQ(pool->Dispatch(NewRunnableFunction("work", [&] { ++ran; }), 0), BQ_OK);
  bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->NotifyObservers(nullptr, "kelcom-shutdown-threads", nullptr), BQ_OK);
  // No waiting is needed here: the notification returns only after the pool has finished the work
  // it had accepted.
  EXPECT_EQ(ran.load(), 1);
  // The shut-down pool itself refuses, and later requests get placeholders.
  EXPECT_EQ(pool->Dispatch(NewRunnableFunction("late", [] {}), 0), BQ_ERROR_NOT_AVAILABLE);
  // The old pool is still referenced, so its address cannot be reused and the pointer comparison
  // below is meaningful.
  RefPtr<SharedThreadPool> placeholder = SharedThreadPool::Get(bqCString("Closing"), 2);
  EXPECT_NE(placeholder.get(), pool.get());
  EXPECT_EQ(placeholder->Dispatch(NewRunnableFunction("late", [] {}), 0), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(placeholder->DelayedDispatch(NewRunnableFunction("late", [] {}), 1),
            BQ_ERROR_NOT_IMPLEMENTED);
  bool on = false;
  EXPECT_EQ(placeholder->IsOnCurrentThread(&on), BQ_ERROR_UNEXPECTED);
  uint32_t limit = 0;
  EXPECT_EQ(placeholder->GetThreadLimit(&limit), BQ_ERROR_INVALID_ARG);
}

TEST_F(SharedThreadPoolTest, OnDemandThreadRunsSeriallyAndComesBackAfterIdling) {
  RefPtr<OnDemandThread> thread =
      new OnDemandThread(30, "OnDemand", OnDemandThread::ShutdownMode::Manual);
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> ran{0};
  std::vector<KTThread*> threads(2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(thread->Dispatch(NewRunnableFunction("work",
                                                   [&, i] {
                                                     // fetch_add returns the value from before the
                                                     // addition, so anything but 0 means that the other
                                                     // task is still inside its body.
                                                     if (running.fetch_add(1)) {
                                                       ++overlaps;
                                                     }
                                                     EXPECT_TRUE(thread->IsOnCurrentThread());
                                                     threads[i] = KT_GetCurrentThread();
                                                     // Keeps each task open for a while, so that a second
                                                     // thread would be caught overlapping.
                                                     SleepMs(5);
                                                     running.fetch_sub(1);
                                                     // Counted last, so that once the test sees 2 both
                                                     // slots of the thread array have been written.
                                                     ++ran;
                                                   }),
                               0),
              BQ_OK);
  }
  ASSERT_TRUE(RunEventsUntil([&] { return ran.load() == 2; }));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(threads[0], threads[1]);
  // The idle thread goes away and a new dispatch brings one back.
  ASSERT_TRUE(
      RunEventsUntil([&] { return thread->PoolForTesting()->ThreadCountForTesting() == 0; }));
  ASSERT_EQ(thread->Dispatch(NewRunnableFunction("again", [&] { ++ran; }), 0), BQ_OK);
  ASSERT_TRUE(RunEventsUntil([&] { return ran.load() == 3; }));
  thread->Shutdown();
  EXPECT_EQ(thread->Dispatch(NewRunnableFunction("late", [] {}), 0),
            BQ_ERROR_ILLEGAL_DURING_SHUTDOWN);
}

TEST_F(SharedThreadPoolTest, OnDemandThreadReleasedUnshutShutsDownOnItsOwningThread) {
  // Declared outside the block so that the pool can still be asked about its state after the
  // on-demand thread object is gone.
  RefPtr<bqThreadPool> pool;
  {
    RefPtr<OnDemandThread> thread =
        new OnDemandThread(1000, "Dropped", OnDemandThread::ShutdownMode::Manual);
    pool = thread->PoolForTesting();
    std::atomic<int> ran{0};
    EXPECT_EQ(thread->Dispatch(NewRunnableFunction("work", [&] { ++ran; }), 0), BQ_OK);
    ASSERT_TRUE(RunEventsUntil([&] { return ran.load() == 1; }));
  }
  // The shutdown may complete some time after the last reference is dropped, so the pool is probed
  // until it refuses. A probe accepted before then does nothing.
  ASSERT_TRUE(RunEventsUntil([&] {
    return pool->Dispatch(NewRunnableFunction("probe", [] {}), 0) == BQ_ERROR_NOT_AVAILABLE;
  }));
}

TEST_F(SharedThreadPoolTest, ManualOnDemandThreadIgnoresTheShutdownNotification) {
  RefPtr<OnDemandThread> manual =
      new OnDemandThread(1000, "Manual", OnDemandThread::ShutdownMode::Manual);
  // Without a mode argument the thread follows the notification, unlike the manual one above.
  RefPtr<OnDemandThread> automatic = new OnDemandThread(1000, "Automatic");
  bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance();
  EXPECT_EQ(service->NotifyObservers(nullptr, "kelcom-shutdown-threads", nullptr), BQ_OK);
  std::atomic<int> ran{0};
  EXPECT_EQ(manual->Dispatch(NewRunnableFunction("work", [&] { ++ran; }), 0), BQ_OK);
  EXPECT_EQ(automatic->Dispatch(NewRunnableFunction("work", [&] { ++ran; }), 0),
            BQ_ERROR_ILLEGAL_DURING_SHUTDOWN);
  ASSERT_TRUE(RunEventsUntil([&] { return ran.load() == 1; }));
  manual->Shutdown();
  // Having obeyed the notification does not unregister the observer, so the test takes it off the
  // service itself.
  EXPECT_EQ(service->RemoveObserver(automatic, "kelcom-shutdown-threads"), BQ_OK);
}

}  // namespace
}  // namespace halvane::testing

/*
 * Checks two event targets that sit in front of another one: a queue that feeds its base target
 * bit by bit, and a buffer that holds runnables until it is given a target. The tests dispatch
 * first and run the thread's events afterwards, so the recorded order shows exactly when each
 * wrapper passed its runnables on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kelcom/tasks/ThrottledQueue.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::testing {
namespace {

using ThrottledQueueTest = TasksTest;

// The first dispatch puts the queue's own event ahead of m0. That event runs q0 and, with a limit
// of 1, queues itself again behind m0, m1 and m2, which are already waiting; q1 and q2 then follow
// one turn at a time.
TEST_F(ThrottledQueueTest, OneRunnablePerTurnOfTheBaseTarget) {
  RefPtr<ThrottledQueue> queue =
      ThrottledQueue::Create(BQ_GetCurrentThread(), "PostMessage Queue", 1);
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        queue->Dispatch(
            NewRunnableFunction("queued", [&, i] { order.push_back("q" + std::to_string(i)); }), 0),
        BQ_OK);
    EXPECT_EQ(DispatchToCurrentThreadQueue(NewRunnableFunction(
                  "main", [&, i] { order.push_back("m" + std::to_string(i)); })),
              BQ_OK);
  }
  ASSERT_TRUE(RunEventsUntil([&] { return order.size() == 6; }));
  EXPECT_EQ(order, (std::vector<std::string>{"q0", "m0", "m1", "m2", "q1", "q2"}));
  EXPECT_TRUE(queue->IsEmpty());
}

TEST_F(ThrottledQueueTest, PausedQueuesKeepTheirRunnablesUntilResumed) {
  RefPtr<ThrottledQueue> queue = ThrottledQueue::Create(BQ_GetCurrentThread(), "Worker queue", 5);
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(queue->Dispatch(NewRunnableFunction("queued", [&, i] { order.push_back(i); }), 0),
              BQ_OK);
  }
  // No events have run since the dispatches, so the pause catches all three runnables.
  ASSERT_EQ(queue->SetPaused(true), BQ_OK);
  RunEventsFor(20);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(queue->Length(), 3u);
  EXPECT_TRUE(queue->IsPaused());

  // AwaitIdle returns only once the queue is resumed and drained.
  std::atomic<bool> idle{false};
  // AwaitIdle blocks its caller, so it needs a second thread: this one has to keep running the
  // events that drain the queue.
  TestThread waiter([&] {
    queue->AwaitIdle();
    idle = true;
  });
  RunEventsFor(20);
  EXPECT_FALSE(idle.load());
  ASSERT_EQ(queue->SetPaused(false), BQ_OK);
  ASSERT_TRUE(RunEventsUntil([&] { return idle.load(); }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(ThrottledQueueTest, DrainingByHandAndUnsupportedOperations) {
  RefPtr<ThrottledQueue> queue = ThrottledQueue::Create(BQ_GetCurrentThread(), "Timers", 4);
  EXPECT_EQ(queue->SetPaused(true), BQ_OK);
  int ran = 0;
  EXPECT_EQ(queue->Dispatch(NewRunnableFunction("queued", [&] { ++ran; }), 0), BQ_OK);
  // Taking an event out by hand works while the queue is paused, and passes the duty to run it to
  // the caller.
  RefPtr<bqIRunnable> event = queue->GetEvent();
  ASSERT_TRUE(event);
  EXPECT_FALSE(queue->GetEvent());
  EXPECT_EQ(event->Run(), BQ_OK);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(queue->DelayedDispatch(NewRunnableFunction("late", [] {}), 5),
            BQ_ERROR_NOT_IMPLEMENTED);
  void* result = nullptr;
  ASSERT_EQ(queue->QueryInterface(ThrottledQueue::kIID, &result), BQ_OK);
  // QueryInterface handed out a counted reference, which is given back here.
  static_cast<bqISupports*>(result)->Release();
  EXPECT_TRUE(queue->IsOnCurrentThread());
}

// A runnable that counts its cancellation.
class CancelCounter final : public CancelableRunnableBase {
 public:
  explicit CancelCounter(int* aCancelled) : mCancelled(aCancelled) {}
  bqresult Run() override { return BQ_OK; }
  bqresult Cancel() override {
    ++*mCancelled;
    return BQ_OK;
  }

 private:
  int* mCancelled;
};

TEST_F(ThrottledQueueTest, BufferingTargetFlushesInOrderThenForwards) {
  RefPtr<BufferingEventTarget> buffer = new BufferingEventTarget();
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(buffer->Dispatch(NewRunnableFunction("held", [&, i] { order.push_back(i); }), 0),
              BQ_OK);
  }
  EXPECT_FALSE(buffer->IsOnCurrentThread());
  RunEventsFor(10);
  EXPECT_TRUE(order.empty());
  // Setting the target passes on the three held runnables, so the one dispatched next lands behind
  // them.
  ASSERT_EQ(buffer->SetTarget(BQ_GetCurrentThread()), BQ_OK);
  ASSERT_EQ(buffer->Dispatch(NewRunnableFunction("after", [&] { order.push_back(3); }), 0), BQ_OK);
  ASSERT_TRUE(RunEventsUntil([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(buffer->IsOnCurrentThread());

  RefPtr<bqIThread> other;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("Other"), getter_AddRefs(other)), BQ_OK);
  // The target can be set once; refused calls leave the first one in place.
  EXPECT_EQ(buffer->SetTarget(other), BQ_ERROR_ALREADY_INITIALIZED);
  EXPECT_EQ(buffer->SetTarget(nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_TRUE(buffer->IsOnCurrentThread());
  EXPECT_EQ(other->Shutdown(), BQ_OK);

  int cancelled = 0;
  RefPtr<BufferingEventTarget> dropped = new BufferingEventTarget();
  EXPECT_EQ(dropped->Dispatch(RefPtr<bqIRunnable>(new CancelCounter(&cancelled)), 0), BQ_OK);
  EXPECT_EQ(dropped->Dispatch(RefPtr<bqIRunnable>(new CancelCounter(&cancelled)), 0), BQ_OK);
  // Dropping the last reference cancels what the buffer still holds.
  dropped = nullptr;
  EXPECT_EQ(cancelled, 2);
}

}  // namespace
}  // namespace halvane::testing

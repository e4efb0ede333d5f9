/*
 * Checks paging, order and ownership in SegmentedQueue, then delivery, delay reporting and
 * forwarding in EventQueueInternal. The page tests push boxed integers, so every popped value
 * shows its own place in the order, and read page counts through the ForTesting accessors. The
 * event tests hold one mutex and pass its lock object to each queue call. Two of them change
 * process-wide state, the profiler flags and the task forwarder, which has to be put back before
 * other tests run.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kelcom/threads/EventQueue.h"
#include "kelcom/threads/EventQueueInlines.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"

namespace halvane {
namespace {

using testing::FunctionRunnable;

// Boxes small integers as word-sized values.
using IntQueue = SegmentedQueue<void*, 16>;
// Zero boxes to a null pointer, and several tests push it, so null counts as an ordinary element
// here and not as a sign of an empty queue.
void* Box(uintptr_t aValue) { return reinterpret_cast<void*>(aValue); }
uintptr_t Unbox(void* aValue) { return reinterpret_cast<uintptr_t>(aValue); }

// A page with 16 as its template size holds 15 values, so the sixteenth push is the first to need
// a second page.
TEST(SegmentedQueueTest, SecondPageStartsAtTheSixteenthElement) {
  IntQueue queue;
  for (uintptr_t i = 1; i <= 15; ++i) {
    queue.Push(Box(i));
  }
  EXPECT_EQ(queue.PageCountForTesting(), 1u);
  queue.Push(Box(16));
  EXPECT_EQ(queue.PageCountForTesting(), 2u);
  for (uintptr_t i = 1; i <= 15; ++i) {
    EXPECT_EQ(Unbox(queue.Pop()), i);
  }
  // Popping the fifteenth value empties the first page and drops it at once. The second page is
  // now the head, read from offset 0, with only the value 16 in it.
  EXPECT_EQ(queue.PageCountForTesting(), 1u);
  EXPECT_EQ(queue.HeadOffsetForTesting(), 0u);
  EXPECT_EQ(queue.HeadFillForTesting(), 1u);
  EXPECT_EQ(Unbox(queue.Pop()), 16u);
  EXPECT_TRUE(queue.IsEmpty());
}

// The queue never holds more than two values, because each push after the first is followed by a
// pop. The single page must therefore be reused in a circle, and 100000 rounds may not add
// another.
TEST(SegmentedQueueTest, ShortQueueWrapsItsOnlyPage) {
  IntQueue queue;
  queue.Push(Box(0));
  for (uintptr_t i = 1; i < 100000; ++i) {
    queue.Push(Box(i));
    ASSERT_EQ(Unbox(queue.Pop()), i - 1);
  }
  EXPECT_EQ(queue.PageCountForTesting(), 1u);
}

// Pushes and pops in uneven bursts from a wrapped head page across several pages; the order
// must hold throughout.
TEST(SegmentedQueueTest, OrderSurvivesWrapsAndPageChanges) {
  IntQueue queue;
  uintptr_t next = 0;
  uintptr_t expected = 0;
  // Both columns add up to 177, so the queue ends empty. The counts left after the bursts are 2,
  // 13, 23, 4, 4, 5 and 0, which takes the queue from a part of one page to several pages and
  // back.
  const struct {
    int mPush;
    int mPop;
  } kBursts[] = {{7, 5}, {14, 3}, {40, 30}, {1, 20}, {15, 15}, {100, 99}, {0, 5}};
  for (const auto& burst : kBursts) {
    for (int i = 0; i < burst.mPush; ++i) {
      queue.Push(Box(next++));
    }
    for (int i = 0; i < burst.mPop; ++i) {
      ASSERT_EQ(Unbox(queue.Pop()), expected++);
    }
    // The values are consecutive, so the next one to push minus the next one to pop is exactly the
    // number still queued.
    ASSERT_EQ(queue.Count(), next - expected);
  }
  EXPECT_TRUE(queue.IsEmpty());
}

// Pages allocated by producers outside the lock: asked for only once the ring page is about to
// fill and nothing is kept, kept up to the bound, then used by the tail before the heap.
TEST(SegmentedQueueTest, OfferedPagesServeTheTailUpToTheKeptBound) {
  IntQueue queue;
  for (uintptr_t i = 0; i < 13; ++i) {
    queue.Push(Box(i));
  }
  // With 13 of 15 places taken no page is wanted yet. The fourteenth value leaves one free place,
  // and that is where the request starts.
  EXPECT_FALSE(queue.WantsPage());
  queue.Push(Box(13));
  EXPECT_TRUE(queue.WantsPage());

  std::vector<void*> returned;
  // Four offers are kept, and the fifth comes back as a non-null pointer. The caller still owns a
  // returned page and has to free it.
  for (int i = 0; i < 5; ++i) {
    if (void* page = queue.OfferPage(IntQueue::AllocatePage())) {
      returned.push_back(page);
    }
  }
  EXPECT_EQ(returned.size(), 1u);
  for (void* page : returned) {
    IntQueue::FreeOfferedPage(page);
  }
  EXPECT_EQ(queue.SparePageCountForTesting(), 4u);
  EXPECT_FALSE(queue.WantsPage());
  // Offering null is allowed and gives null back, so a caller whose allocation failed has nothing
  // to free.
  EXPECT_EQ(queue.OfferPage(nullptr), nullptr);

  // One ring page and four more hold 15 + 60 values; the last push empties the kept list.
  for (uintptr_t i = 14; i < 75; ++i) {
    queue.Push(Box(i));
  }
  EXPECT_EQ(queue.PageCountForTesting(), 5u);
  EXPECT_EQ(queue.SparePageCountForTesting(), 0u);
  // All 75 places are taken and no page is kept, so the next push would have to allocate.
  EXPECT_TRUE(queue.WantsPage());
  for (uintptr_t i = 0; i < 75; ++i) {
    ASSERT_EQ(Unbox(queue.Pop()), i);
  }
  // The emptied pages are kept again, so nothing is wanted.
  EXPECT_EQ(queue.SparePageCountForTesting(), 4u);
  EXPECT_FALSE(queue.WantsPage());
}

// Popping an empty queue ends the process instead of returning a default value. The pattern is a
// regular expression, hence the escaped parentheses around the asserted condition.
TEST(SegmentedQueueDeathTest, PopOnEmptyStops) {
  EXPECT_DEATH(
      {
        IntQueue queue;
        queue.Pop();
      },
      "HLV_RELEASE_ASSERT\\(!IsEmpty\\(\\)\\)");
}

// Twenty elements fill one page and put five into a second, so the destructor has to release what
// is left in both. The counter is declared outside the block because the runnables still write to
// it while the queue is being destroyed.
TEST(SegmentedQueueTest, LeftoverElementsAreReleasedWithTheQueue) {
  std::atomic<int> destroyed{0};
  {
    SegmentedQueue<RefPtr<bqIRunnable>, 16> queue;
    for (int i = 0; i < 20; ++i) {
      queue.Push(RefPtr<bqIRunnable>(new FunctionRunnable([] {}, &destroyed)));
    }
    // The returned reference is a temporary that dies at the end of this statement, which accounts
    // for the one runnable destroyed so far.
    queue.Pop();
    EXPECT_EQ(destroyed.load(), 1);
  }
  EXPECT_EQ(destroyed.load(), 20);
}

class EventQueueInternalTest : public ::testing::Test {
 protected:
  // The profiler flags outlive a single test, so they are cleared here even when a test stops
  // early on a failed assertion.
  void TearDown() override { detail::SetProfilerStateForTesting(false, false); }
  detail::MutexImpl mMutex;
};

TEST_F(EventQueueInternalTest, FirstInFirstOutRegardlessOfPriority) {
  EventQueueInternal<16> queue;
  detail::MutexAutoLock lock(mMutex);
  // Raw pointers are enough for comparing, since the queue keeps every runnable alive until it is
  // taken out. All four exist together, so their addresses differ.
  std::vector<bqIRunnable*> posted;
  const EventQueuePriority kPriorities[] = {EventQueuePriority::Control, EventQueuePriority::Idle,
                                            EventQueuePriority::Normal, EventQueuePriority::Vsync};
  for (EventQueuePriority priority : kPriorities) {
    RefPtr<bqIRunnable> runnable = new FunctionRunnable([] {});
    posted.push_back(runnable.get());
    queue.PutEvent(std::move(runnable), priority, lock);
    // PutEvent must really take the reference over, leaving the caller's pointer null.
    EXPECT_EQ(runnable.get(), nullptr);
  }
  EXPECT_TRUE(queue.HasReadyEvent(lock));
  for (bqIRunnable* expected : posted) {
    EXPECT_EQ(queue.GetEvent(lock).get(), expected);
  }
  EXPECT_FALSE(queue.HasReadyEvent(lock));
}

TEST_F(EventQueueInternalTest, EmptyGetWritesZeroDelay) {
  EventQueueInternal<16> queue;
  detail::MutexAutoLock lock(mMutex);
  // An arbitrary nonzero start value shows that the zero is written by the call and was not there
  // before.
  int64_t delay = 12345;
  EXPECT_EQ(queue.GetEvent(lock, &delay).get(), nullptr);
  EXPECT_EQ(delay, 0);
}

// Three events are taken out in the order they were put in: one without a recorded time, one timed
// at the put, and one with an explicit earlier delay. Each must get its own result, so a missing
// time may not shift the times of later events.
TEST_F(EventQueueInternalTest, WaitingTimeIsReportedOnlyWhileSampled) {
  EventQueueInternal<16> queue;
  detail::MutexAutoLock lock(mMutex);

  // Put before sampling started: no time, yet the later event keeps its own.
  queue.PutEvent(RefPtr<bqIRunnable>(new FunctionRunnable([] {})), EventQueuePriority::Normal,
                 lock);
  detail::SetProfilerStateForTesting(true, true);
  const TimeStamp before = TimeStamp::Now();
  queue.PutEvent(RefPtr<bqIRunnable>(new FunctionRunnable([] {})), EventQueuePriority::Normal,
                 lock);
  const int64_t pastDelay = 5'000'000'000;  // five seconds ago
  queue.PutEvent(RefPtr<bqIRunnable>(new FunctionRunnable([] {})), EventQueuePriority::Normal, lock,
                 &pastDelay);

  int64_t delay = -1;
  ASSERT_TRUE(queue.GetEvent(lock, &delay));
  EXPECT_EQ(delay, -1) << "the unrecorded event leaves the out value alone";
  ASSERT_TRUE(queue.GetEvent(lock, &delay));
  EXPECT_GE(delay, 0);
  // The earlier time was read before the put, so the reported wait cannot be longer than the span
  // from then until now.
  EXPECT_LE(delay, TimeStamp::Now() - before);
  ASSERT_TRUE(queue.GetEvent(lock, &delay));
  // The given delay is added to the time spent in this queue, so five seconds is the lower bound.
  EXPECT_GE(delay, pastDelay);

  // With the profiler stopped between put and get, the out value is not written.
  queue.PutEvent(RefPtr<bqIRunnable>(new FunctionRunnable([] {})), EventQueuePriority::Normal,
                 lock);
  detail::SetProfilerStateForTesting(false, false);
  delay = -7;
  ASSERT_TRUE(queue.GetEvent(lock, &delay));
  EXPECT_EQ(delay, -7);
}

class RecordingForwarder final : public EventQueueTaskForwarder {
 public:
  // Keeping the last runnable holds its memory until the next one arrives, so a new runnable
  // cannot reuse the old address and match by accident.
  void AddTask(RefPtr<bqIRunnable>&& aRunnable, EventQueuePriority aPriority,
               ForwardedTaskManager aManager) override {
    mLast = std::move(aRunnable);
    mPriority = aPriority;
    mManager = aManager;
  }
  RefPtr<bqIRunnable> mLast;
  EventQueuePriority mPriority = EventQueuePriority::Normal;
  ForwardedTaskManager mManager = ForwardedTaskManager::None;
};

TEST_F(EventQueueInternalTest, ForwardingQueueHandsEventsToTheTaskController) {
  RecordingForwarder forwarder;
  // The forwarder is a global pointer to a local object, so it must be cleared before this test
  // returns.
  SetEventQueueTaskForwarder(&forwarder);
  EventQueueInternal<16> queue(EventQueueInternal<16>::Mode::ForwardToTaskController);
  detail::MutexAutoLock lock(mMutex);
  const struct {
    uint32_t mPriority;
    ForwardedTaskManager mManager;
  } kCases[] = {
      {6, ForwardedTaskManager::Input}, {0, ForwardedTaskManager::Idle},
      {1, ForwardedTaskManager::Idle},  {7, ForwardedTaskManager::Vsync},
      {3, ForwardedTaskManager::None},  {8, ForwardedTaskManager::None},
      {4, ForwardedTaskManager::None},  {10, ForwardedTaskManager::None},
  };
  // Priority 6 maps to the input manager, 0 and 1 to idle and 7 to vsync, while the others name no
  // manager. The priority itself is passed on unchanged, and nothing stays in the queue.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mPriority);
    RefPtr<bqIRunnable> runnable = new FunctionRunnable([] {});
    bqIRunnable* raw = runnable.get();
    queue.PutEvent(std::move(runnable), EventQueuePriority(c.mPriority), lock);
    EXPECT_EQ(forwarder.mLast.get(), raw);
    EXPECT_EQ(uint32_t(forwarder.mPriority), c.mPriority);
    EXPECT_EQ(forwarder.mManager, c.mManager);
    EXPECT_FALSE(queue.HasReadyEvent(lock));
  }
  SetEventQueueTaskForwarder(nullptr);
}

}  // namespace
}  // namespace halvane

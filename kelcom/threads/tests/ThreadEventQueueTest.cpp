/*
 * Tests a thread's event queue and the sink target that feeds it. The fixture makes the test
 * thread the serving thread: events enter through the target's Dispatch, at times from helper
 * threads, and the test takes them out with GetEvent, where false means do not wait and true means
 * block. Other cases stack nested queues, close the queue, register shutdown tasks and attach an
 * observer. Nested queues are popped innermost first, and the queue closes only when nothing is
 * pending and no nested queue is pushed. Priorities are checked on a separate main-thread queue
 * whose forwarder records what it is given.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kelcom/threads/ThreadEventQueue.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"

namespace halvane {
namespace {

using testing::FixedPriorityRunnable;
using testing::FunctionRunnable;
using testing::TestThread;

// One thread's queue with its sink target, as a thread object sets them up.
class ThreadEventQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(ThreadEventQueue::ForMainThread::No); }
  // Replaces the queue and target from SetUp, so a test can call it again for a fresh, open queue
  // or for a target that blocks dispatch.
  void Make(ThreadEventQueue::ForMainThread aForMainThread,
            SinkEventTarget::BlockDispatch aBlock = SinkEventTarget::BlockDispatch::No) {
    // The old target is let go before the queue it feeds is replaced.
    mTarget = nullptr;
    mQueue = new ThreadEventQueue(new ThreadEventQueueStore(), aForMainThread);
    // Recording the current thread here is what makes the target report the test thread as its
    // own.
    mTarget = new SinkEventTarget(mQueue, KT_GetCurrentThread(), aBlock);
  }
  // The runnable does nothing when run; tests follow it by address, or by aDestroyed, which goes
  // up when it is destroyed.
  RefPtr<bqIRunnable> Runnable(std::atomic<int>* aDestroyed = nullptr) {
    return RefPtr<bqIRunnable>(new FunctionRunnable([] {}, aDestroyed));
  }

  RefPtr<ThreadEventQueue> mQueue;
  RefPtr<SinkEventTarget> mTarget;
};

TEST_F(ThreadEventQueueTest, DispatchedEventsComeOutInOrder) {
  // Raw pointers suffice because they are only compared. The whole batch is posted before any
  // event is taken, so the 40 addresses are distinct.
  std::vector<bqIRunnable*> posted;
  for (int i = 0; i < 40; ++i) {
    RefPtr<bqIRunnable> runnable = Runnable();
    posted.push_back(runnable.get());
    ASSERT_EQ(mTarget->Dispatch(std::move(runnable), bqIEventTarget::DISPATCH_NORMAL), BQ_OK);
  }
  EXPECT_TRUE(mQueue->HasPendingEvent());
  for (bqIRunnable* expected : posted) {
    EXPECT_EQ(mQueue->GetEvent(false).get(), expected);
  }
  // With false, an empty queue gives null at once instead of waiting.
  EXPECT_EQ(mQueue->GetEvent(false).get(), nullptr);
  EXPECT_FALSE(mQueue->HasPendingEvent());
}

// Several producers post while the owner blocks for events; each producer's events arrive in
// the order it posted them, and none is lost.
TEST_F(ThreadEventQueueTest, ManyProducersOneWaitingConsumer) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 500;
  // Carries who posted it and as which number, so the consumer can check the order for one
  // producer at a time.
  struct Tagged : public RunnableBase {
    Tagged(int aProducer, int aSequence) : mProducer(aProducer), mSequence(aSequence) {}
    bqresult Run() override { return BQ_OK; }
    int mProducer;
    int mSequence;
  };
  // Holds the producers in a spin until the last one has started, so their posts overlap with one
  // another and with the consumer.
  std::atomic<bool> go{false};
  std::vector<TestThread*> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(new TestThread([&, p] {
      while (!go.load()) {
      }
      for (int i = 0; i < kPerProducer; ++i) {
        EXPECT_EQ(mTarget->Dispatch(RefPtr<bqIRunnable>(new Tagged(p, i)),
                                    bqIEventTarget::DISPATCH_NORMAL),
                  BQ_OK);
      }
    }));
    ASSERT_TRUE(producers.back()->Started());
  }
  go = true;
  // next[p] is the sequence number due from producer p. Receiving 0/0, 2/0, 0/1 is fine, since
  // producers may interleave, but 0/2 straight after 0/0 fails because 1 was due.
  int next[kProducers] = {};
  // Takes exactly 4 * 500 = 2000 events. As the gets block, a lost event would show up as a hang
  // and not as a failed check.
  for (int received = 0; received < kProducers * kPerProducer; ++received) {
    RefPtr<bqIRunnable> event = mQueue->GetEvent(true);
    ASSERT_TRUE(event);
    // The cast is valid because only Tagged runnables are posted to this queue.
    auto* tagged = static_cast<Tagged*>(event.get());
    ASSERT_EQ(tagged->mSequence, next[tagged->mProducer]);
    ++next[tagged->mProducer];
  }
  for (TestThread* producer : producers) {
    delete producer;
  }
  EXPECT_FALSE(mQueue->HasPendingEvent());
}

TEST_F(ThreadEventQueueTest, BlockedGetWakesForAPostFromAnotherThread) {
  std::atomic<bool> ran{false};
  TestThread poster([&] {
    EXPECT_EQ(mTarget->Dispatch(RefPtr<bqIRunnable>(new FunctionRunnable([&] { ran = true; })),
                                bqIEventTarget::DISPATCH_NORMAL),
              BQ_OK);
  });
  // The post may come before this call or while it is waiting; both must deliver the event.
  RefPtr<bqIRunnable> event = mQueue->GetEvent(true);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Run(), BQ_OK);
  // Only the Run call above sets the flag, so this shows that the event received is the one the
  // other thread posted.
  EXPECT_TRUE(ran.load());
}

// Refusals and what happens to the refused runnable, by the dispatch flags.
TEST_F(ThreadEventQueueTest, RefusedRunnableIsReleasedOnlyWhenFallible) {
  enum class Refusal { ShutDown, Blocked };
  // With the fallible flag a refused runnable is released; without it the reference is
  // deliberately left alone. The error code depends only on the kind of refusal.
  const struct {
    Refusal mRefusal;
    uint32_t mFlags;
    bqresult mResult;
    bool mReleased;
  } kCases[] = {
      {Refusal::ShutDown, bqIEventTarget::DISPATCH_FALLIBLE, BQ_ERROR_UNEXPECTED, true},
      {Refusal::ShutDown, bqIEventTarget::DISPATCH_NORMAL, BQ_ERROR_UNEXPECTED, false},
      {Refusal::Blocked, bqIEventTarget::DISPATCH_FALLIBLE, BQ_ERROR_NOT_IMPLEMENTED, true},
      {Refusal::Blocked, bqIEventTarget::DISPATCH_NORMAL, BQ_ERROR_NOT_IMPLEMENTED, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << int(c.mRefusal) << " flags " << c.mFlags);
    if (c.mRefusal == Refusal::ShutDown) {
      Make(ThreadEventQueue::ForMainThread::No);
      // A fresh queue is empty, so it closes at once and refuses what follows.
      ASSERT_TRUE(mQueue->ShutdownIfEmpty());
    } else {
      // Here the queue stays open and the refusal comes from the target.
      Make(ThreadEventQueue::ForMainThread::No, SinkEventTarget::BlockDispatch::Yes);
    }
    std::atomic<int> destroyed{0};
    bqIRunnable* raw = new FunctionRunnable([] {}, &destroyed);
    // This single reference is handed to Dispatch below without another being added. The count
    // therefore reaches zero exactly when the refusal releases it, and raw stays usable when it
    // does not.
    raw->AddRef();
    EXPECT_EQ(mTarget->Dispatch(RefPtr<bqIRunnable>::dont_AddRef(raw), c.mFlags), c.mResult);
    EXPECT_EQ(destroyed.load(), c.mReleased ? 1 : 0);
    if (!c.mReleased) {
      // The abandoned reference is ours to drop here, so the test itself leaks nothing.
      raw->Release();
      // One Release was enough, so the refused dispatch left precisely one reference behind.
      EXPECT_EQ(destroyed.load(), 1);
    }
  }
}

TEST_F(ThreadEventQueueTest, BlockedTargetAcceptsWhatIgnoresTheBlock) {
  Make(ThreadEventQueue::ForMainThread::No, SinkEventTarget::BlockDispatch::Yes);
  // The flag lets this one post past the block, and the event must then really be in the queue.
  EXPECT_EQ(mTarget->Dispatch(Runnable(), bqIEventTarget::DISPATCH_IGNORE_BLOCK_DISPATCH), BQ_OK);
  EXPECT_TRUE(mQueue->GetEvent(false));
}

TEST_F(ThreadEventQueueTest, DispatchChecksItsArguments) {
  EXPECT_EQ(mTarget->Dispatch(nullptr, bqIEventTarget::DISPATCH_FALLIBLE), BQ_ERROR_INVALID_ARG);
  std::atomic<int> destroyed{0};
  // A delay of 0 is refused here, and the runnable is released although no fallible flag could be
  // given.
  EXPECT_EQ(mTarget->DelayedDispatch(Runnable(&destroyed), 0), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(destroyed.load(), 1);
  RefPtr<bqIRunnable> scripted = Runnable();
  // This variant takes the runnable without a move, so the test keeps its own reference and can
  // check that the same object comes out.
  EXPECT_EQ(mTarget->DispatchFromScript(scripted, bqIEventTarget::DISPATCH_NORMAL), BQ_OK);
  EXPECT_EQ(mQueue->GetEvent(false).get(), scripted.get());
}

TEST_F(ThreadEventQueueTest, ShutdownIfEmptyOnlyWhenNothingIsLeft) {
  ASSERT_EQ(mTarget->Dispatch(Runnable(), bqIEventTarget::DISPATCH_NORMAL), BQ_OK);
  // The refused close must leave the queue working: the pending event can still be taken
  // afterwards.
  EXPECT_FALSE(mQueue->ShutdownIfEmpty());
  EXPECT_TRUE(mQueue->GetEvent(false));

  RefPtr<SinkEventTarget> nested = mQueue->PushNestedQueue();
  EXPECT_FALSE(mQueue->ShutdownIfEmpty()) << "an empty nested queue still keeps the queue open";
  mQueue->PopNestedQueue(nested);

  // Succeeds now that the event has been taken and the nested queue popped; from here on posts are
  // refused.
  EXPECT_TRUE(mQueue->ShutdownIfEmpty());
  EXPECT_EQ(mTarget->Dispatch(Runnable(), bqIEventTarget::DISPATCH_FALLIBLE), BQ_ERROR_UNEXPECTED);
}

TEST_F(ThreadEventQueueTest, NestedQueueHoldsBackTheOuterEvents) {
  RefPtr<bqIRunnable> outerBefore = Runnable();
  // Dispatch consumes the reference it is given, so a copy is passed and the test's own one keeps
  // the address valid for the later comparison.
  ASSERT_EQ(mTarget->Dispatch(RefPtr<bqIRunnable>(outerBefore), 0), BQ_OK);

  RefPtr<SinkEventTarget> nested = mQueue->PushNestedQueue();
  EXPECT_TRUE(nested->IsOnCurrentThread());
  RefPtr<bqIRunnable> outerDuring = Runnable();
  RefPtr<bqIRunnable> inner1 = Runnable();
  RefPtr<bqIRunnable> inner2 = Runnable();
  RefPtr<bqIRunnable> inner3 = Runnable();
  ASSERT_EQ(nested->Dispatch(RefPtr<bqIRunnable>(inner1), 0), BQ_OK);
  // Posted to the outer target between two nested posts, to show that the queue an event went to
  // decides its place, not just the time of posting.
  ASSERT_EQ(mTarget->Dispatch(RefPtr<bqIRunnable>(outerDuring), 0), BQ_OK);
  ASSERT_EQ(nested->Dispatch(RefPtr<bqIRunnable>(inner2), 0), BQ_OK);
  ASSERT_EQ(nested->Dispatch(RefPtr<bqIRunnable>(inner3), 0), BQ_OK);

  // Only the nested queue is served while it is pushed.
  EXPECT_EQ(mQueue->GetEvent(false).get(), inner1.get());
  // At this point the outer queue holds outerBefore and outerDuring, and the nested one inner2 and
  // inner3; popping appends the second pair to the first.
  mQueue->PopNestedQueue(nested);

  // The outer events first, then what was left in the nested queue, in its order.
  const bqIRunnable* kExpected[] = {outerBefore, outerDuring, inner2, inner3};
  for (const bqIRunnable* expected : kExpected) {
    EXPECT_EQ(mQueue->GetEvent(false).get(), expected);
  }
  // The target of a popped queue stays a valid object but refuses further posts.
  EXPECT_EQ(nested->Dispatch(Runnable(), bqIEventTarget::DISPATCH_FALLIBLE), BQ_ERROR_UNEXPECTED);
}

TEST_F(ThreadEventQueueTest, TwoLevelsOfNestingMoveDownOneLevel) {
  // Trace: first gets a, second gets b and c. Taking one event yields b; popping second moves c
  // behind a, so first then yields a and c.
  RefPtr<SinkEventTarget> first = mQueue->PushNestedQueue();
  RefPtr<SinkEventTarget> second = mQueue->PushNestedQueue();
  RefPtr<bqIRunnable> a = Runnable();
  RefPtr<bqIRunnable> b = Runnable();
  RefPtr<bqIRunnable> c = Runnable();
  ASSERT_EQ(second->Dispatch(RefPtr<bqIRunnable>(b), 0), BQ_OK);
  ASSERT_EQ(second->Dispatch(RefPtr<bqIRunnable>(c), 0), BQ_OK);
  ASSERT_EQ(first->Dispatch(RefPtr<bqIRunnable>(a), 0), BQ_OK);
  EXPECT_EQ(mQueue->GetEvent(false).get(), b.get()) << "the top queue is served";
  mQueue->PopNestedQueue(second);
  // The leftover lands in the first nested queue, not in the base queue.
  EXPECT_EQ(mQueue->GetEvent(false).get(), a.get());
  EXPECT_EQ(mQueue->GetEvent(false).get(), c.get());
  RefPtr<bqIRunnable> outer = Runnable();
  ASSERT_EQ(mTarget->Dispatch(RefPtr<bqIRunnable>(outer), 0), BQ_OK);
  // Null although outer is waiting, because first is still pushed and only the top queue is read.
  EXPECT_EQ(mQueue->GetEvent(false).get(), nullptr);
  mQueue->PopNestedQueue(first);
  EXPECT_EQ(mQueue->GetEvent(false).get(), outer.get());
}

TEST_F(ThreadEventQueueTest, TheTopQueueIsReadAfterAWaitedGet) {
  RefPtr<SinkEventTarget> nested = mQueue->PushNestedQueue();
  TestThread poster([&] {
    EXPECT_EQ(nested->Dispatch(RefPtr<bqIRunnable>(new FunctionRunnable([] {})), 0), BQ_OK);
  });
  // The wait begins with a nested queue on top, so the event posted there must both wake this
  // thread and be the one returned.
  EXPECT_TRUE(mQueue->GetEvent(true));
  // The event can arrive before the poster's Dispatch has returned, so the poster is finished
  // before its queue is popped.
  poster.Join();
  mQueue->PopNestedQueue(nested);
}

TEST(ThreadEventQueueDeathTest, PopWithoutNestedQueueStops) {
  // The statement runs in a child process, so it builds its own queue and the expected stop does
  // not end the test program.
  EXPECT_DEATH(
      {
        RefPtr<ThreadEventQueue> queue =
            new ThreadEventQueue(new ThreadEventQueueStore(), ThreadEventQueue::ForMainThread::No);
        queue->PopNestedQueue(nullptr);
      },
      "");
}

// What priority the main thread's queue stores: it forwards, so the forwarder sees it.
class PriorityRecorder final : public EventQueueTaskForwarder {
 public:
  // Keeps only the priority; the runnable is not taken over, and it is never run.
  void AddTask(RefPtr<bqIRunnable>&&, EventQueuePriority aPriority, ForwardedTaskManager) override {
    mPriority = aPriority;
  }
  // Overwritten by the next AddTask, so it must be read before another event is put.
  EventQueuePriority mPriority = EventQueuePriority::Normal;
};

TEST(ThreadEventQueuePriorityTest, MainThreadHonoursRunnablePriorities) {
  PriorityRecorder recorder;
  // The forwarder is set globally, and it must be in place before the forwarding queue gets its
  // first event.
  SetEventQueueTaskForwarder(&recorder);
  RefPtr<ThreadEventQueue> mainQueue = new ThreadEventQueue(
      new ThreadEventQueueStore(ThreadEventQueueStore::Mode::ForwardToTaskController),
      ThreadEventQueue::ForMainThread::Yes);
  // Runnable priorities 7, 0, 10 and 9 replace the given priority. For 4, 3, 8 and 11 the given
  // one is stored instead: Low as 2, Vsync as 7 and Normal as 4.
  const struct {
    uint32_t mRunnablePriority;
    EventQueuePriority mGiven;
    uint32_t mStored;
  } kCases[] = {
      {7, EventQueuePriority::Normal, 7},  {0, EventQueuePriority::Normal, 0},
      {10, EventQueuePriority::Low, 10},   {4, EventQueuePriority::Low, 2},
      {3, EventQueuePriority::Vsync, 7},   {8, EventQueuePriority::Normal, 4},
      {11, EventQueuePriority::Normal, 4}, {9, EventQueuePriority::Normal, 9},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mRunnablePriority);
    ASSERT_TRUE(mainQueue->PutEvent(
        RefPtr<bqIRunnable>(new FixedPriorityRunnable(c.mRunnablePriority)), c.mGiven));
    EXPECT_EQ(uint32_t(recorder.mPriority), c.mStored);
  }
  // The recorder is a local object, so the global pointer to it must be cleared before the test
  // ends.
  SetEventQueueTaskForwarder(nullptr);
}

// Counts priority queries: other threads' queues never make any.
class CountingPriorityRunnable final : public PriorityRunnableBase {
 public:
  CountingPriorityRunnable() : PriorityRunnableBase(bqIRunnablePriority::PRIORITY_VSYNC) {}
  bqresult Run() override { return BQ_OK; }
  // Notes requests for the priority interface and then passes the query on, so the object still
  // answers as its base does.
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (aIID.Equals(bqIRunnablePriority::kIID)) {
      ++mPriorityQueries;
    }
    return PriorityRunnableBase::QueryInterface(aIID, aResult);
  }
  int mPriorityQueries = 0;
};

TEST_F(ThreadEventQueueTest, OtherThreadsNeverAskForPriorities) {
  RefPtr<CountingPriorityRunnable> runnable = new CountingPriorityRunnable();
  // A new reference is made from the raw pointer, leaving the test's own one in place so the
  // counter can be read afterwards.
  ASSERT_EQ(mTarget->Dispatch(RefPtr<bqIRunnable>(runnable.get()), 0), BQ_OK);
  EXPECT_EQ(runnable->mPriorityQueries, 0);
  EXPECT_TRUE(mQueue->GetEvent(false));
}

class CountingObserver final : public ThreadEventObserver {
 public:
  bqresult QueryInterface(const bqIID&, void** aResult) override {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++mRefs; }
  // Does not delete at zero, since the observer lives on the test's stack; the count only shows
  // whether references balance.
  uint32_t Release() override { return --mRefs; }
  bqresult OnDispatchedEvent() override {
    ++mCalls;
    return BQ_OK;
  }
  std::atomic<uint32_t> mRefs{0};
  std::atomic<int> mCalls{0};
};

TEST_F(ThreadEventQueueTest, ObserverIsToldAboutEveryAcceptedPost) {
  CountingObserver observer;
  mQueue->SetObserver(&observer);
  EXPECT_EQ(mQueue->GetObserver().get(), &observer);
  EXPECT_EQ(mTarget->Dispatch(Runnable(), 0), BQ_OK);
  EXPECT_EQ(mTarget->Dispatch(Runnable(), 0), BQ_OK);
  EXPECT_EQ(observer.mCalls.load(), 2);
  ASSERT_TRUE(mQueue->GetEvent(false));
  ASSERT_TRUE(mQueue->GetEvent(false));
  ASSERT_TRUE(mQueue->ShutdownIfEmpty());
  // The queue is closed by now, so this post fails and the observer's count must stay at 2.
  EXPECT_TRUE(BQ_FAILED(mTarget->Dispatch(Runnable(), bqIEventTarget::DISPATCH_FALLIBLE)));
  EXPECT_EQ(observer.mCalls.load(), 2) << "a refused post is not an event";
  // The queue has to give up its reference before the local observer goes out of scope; the count
  // of 0 confirms that it did.
  mQueue->SetObserver(nullptr);
  EXPECT_EQ(observer.mRefs.load(), 0u);
}

class RecordingShutdownTask final : public ShutdownTask {
 public:
  explicit RecordingShutdownTask(std::vector<int>* aLog, int aId) : mLog(aLog), mId(aId) {}
  bqresult QueryInterface(const bqIID&, void** aResult) override {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++mRefs; }
  // Never deletes the task, so a test can still inspect it after the queue has let go and then
  // dispose of it itself.
  uint32_t Release() override { return --mRefs; }
  // Logs the id, which turns the order of the shutdown calls into a list that can be compared.
  void TargetShutdown() override { mLog->push_back(mId); }
  std::vector<int>* mLog;
  int mId;
  uint32_t mRefs = 0;
};

TEST_F(ThreadEventQueueTest, ShutdownTasksRunInRegistrationOrder) {
  std::vector<int> log;
  std::vector<RecordingShutdownTask*> tasks;
  for (int i = 0; i < 12; ++i) {
    tasks.push_back(new RecordingShutdownTask(&log, i));
    ASSERT_EQ(mTarget->RegisterShutdownTask(tasks.back()), BQ_OK);
  }
  // A task may be registered only once at a time; the refused second try must not add an entry, as
  // the count of 11 below confirms.
  EXPECT_EQ(mTarget->RegisterShutdownTask(tasks[3]), BQ_ERROR_UNEXPECTED) << "already listed";
  EXPECT_EQ(mTarget->UnregisterShutdownTask(tasks[5]), BQ_OK);
  EXPECT_EQ(mTarget->UnregisterShutdownTask(tasks[5]), BQ_ERROR_UNEXPECTED) << "in no list";
  // Unregistering also drops the reference the queue took.
  EXPECT_EQ(tasks[5]->mRefs, 0u);
  // 12 registered minus the one removed.
  EXPECT_EQ(mQueue->ShutdownTaskCountForTesting(), 11u);

  // Runs the remaining tasks in order, without 5, and empties the list.
  mQueue->RunTargetShutdownTasks();
  const std::vector<int> kExpected = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(log, kExpected);
  EXPECT_EQ(mQueue->ShutdownTaskCountForTesting(), 0u);
  // Task 5 is in no list and would otherwise be acceptable, so the refusal comes from the shutdown
  // run having taken place.
  EXPECT_EQ(mTarget->RegisterShutdownTask(tasks[5]), BQ_ERROR_UNEXPECTED) << "after the run";
  // Deleting is allowed only once the queue neither references nor links a task, so both are
  // checked first.
  for (RecordingShutdownTask* task : tasks) {
    EXPECT_EQ(task->mRefs, 0u);
    EXPECT_FALSE(task->IsInList());
    delete task;
  }
}

TEST_F(ThreadEventQueueTest, ShutdownTaskArgumentsAndRefusingQueue) {
  EXPECT_EQ(mTarget->RegisterShutdownTask(nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mTarget->UnregisterShutdownTask(nullptr), BQ_ERROR_INVALID_ARG);
  std::vector<int> log;
  RecordingShutdownTask task(&log, 1);
  // Closing the queue is enough for registration to be refused, even though no shutdown tasks have
  // been run.
  ASSERT_TRUE(mQueue->ShutdownIfEmpty());
  EXPECT_EQ(mTarget->RegisterShutdownTask(&task), BQ_ERROR_UNEXPECTED);

  RefPtr<SinkEventTarget> nested;
  Make(ThreadEventQueue::ForMainThread::No);
  nested = mQueue->PushNestedQueue();
  // Nested targets do not take shutdown tasks, even while the queue beneath is open.
  EXPECT_EQ(nested->RegisterShutdownTask(&task), BQ_ERROR_NOT_IMPLEMENTED);
  mQueue->PopNestedQueue(nested);
}

// The current-thread test: the serving thread when one is recorded, else the object's answer.
TEST_F(ThreadEventQueueTest, IsOnCurrentThreadFollowsTheServingThread) {
  bool onThread = false;
  EXPECT_EQ(mTarget->IsOnCurrentThread(&onThread), BQ_OK);
  EXPECT_TRUE(onThread);
  // Starts as true, so the false expected below can only have been written by the other thread.
  std::atomic<bool> elsewhere{true};
  TestThread other([&] { elsewhere = mTarget->IsOnCurrentThread(); });
  other.Join();
  EXPECT_FALSE(elsewhere.load());

  // Without a recorded thread the same call, still made on the test thread, changes from true to
  // false.
  mTarget->SetThread(nullptr);
  EXPECT_FALSE(mTarget->IsOnCurrentThread()) << "no serving thread: the sink's own answer";
  EXPECT_EQ(mTarget->GetFeatures(), bqIEventTarget::SUPPORTS_SHUTDOWN_TASKS);
}

TEST_F(ThreadEventQueueTest, TargetAnswersItsInterfaces) {
  const struct {
    const bqIID* mIID;
    bool mAnswered;
  } kCases[] = {{&bqIEventTarget::kIID, true},
                {&bqISerialEventTarget::kIID, true},
                {&bqISupports::kIID, true},
                {&bqIRunnable::kIID, false}};
  for (const auto& c : kCases) {
    void* result = nullptr;
    const bqresult rv = mTarget->QueryInterface(*c.mIID, &result);
    EXPECT_EQ(BQ_SUCCEEDED(rv), c.mAnswered);
    if (result) {
      // Whichever of the three interfaces was asked for, the answer is the same pointer, that of
      // the serial target base.
      EXPECT_EQ(result, static_cast<bqISerialEventTarget*>(mTarget.get()));
      // A successful query added a reference, which is given back here.
      mTarget->Release();
    }
  }
}

}  // namespace
}  // namespace halvane

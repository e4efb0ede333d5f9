/*
 * Runs TaskQueue over a target that sends each runner to the next of several threads, so order and
 * exclusion must come from the queue and not from a single thread. Tests post lambdas, wait for
 * the queue to go idle and then read what the lambdas recorded, often in plain vectors that only
 * the queue's one-at-a-time rule protects. The target counts the runners it takes and can refuse
 * them, which shows how the queue reacts to failure. A second fixture adds two queues with tail
 * dispatch, where work posted from one task to another queue waits until that task returns. Queues
 * are always shut down before the threads beneath them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/tasks/TaskQueue.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::testing {
namespace {

// Spreads its runnables over several threads, like a pool; can be told to refuse.
class SpreadingTarget final : public bqIEventTarget {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  explicit SpreadingTarget(uint32_t aThreads) {
    for (uint32_t i = 0; i < aThreads; ++i) {
      RefPtr<bqIThread> thread;
      EXPECT_EQ(BQ_NewNamedThread(bqCString("Spread"), getter_AddRefs(thread)), BQ_OK);
      mThreads.AppendElement(std::move(thread));
    }
  }
  // Has to be called by hand, since the destructor does not stop the threads. Nothing may be
  // dispatched afterwards, because Dispatch divides by the number of threads, which is then zero.
  void ShutdownThreads() {
    for (auto& thread : mThreads) {
      EXPECT_EQ(thread->Shutdown(), BQ_OK);
    }
    mThreads.Clear();
  }

  bqresult IsOnCurrentThread(bool* aResult) override {
    *aResult = IsOnCurrentThreadInfallible();
    return BQ_OK;
  }
  // Any of the threads may be carrying a runner, so being on one of them is enough.
  bool IsOnCurrentThreadInfallible() override {
    for (auto& thread : mThreads) {
      if (thread->IsOnCurrentThread()) {
        return true;
      }
    }
    return false;
  }
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) override {
    // Every call gets a number, refused ones included, and that number also picks the thread. It
    // is atomic because runners dispatch their successors from the target's own threads.
    const int accepted = mAccepted++;
    if (mRefuseAfter >= 0 && accepted >= mRefuseAfter) {
      // Drops the caller's reference even though the call fails, so a refused runner is released
      // here and not left in the caller's hands.
      aRunnable = nullptr;
      return BQ_ERROR_UNEXPECTED;
    }
    // Counts accepted calls only, which is how a test learns how many runners the queue has
    // started.
    ++mDispatches;
    // Goes round the threads in turn: with three of them, calls 0, 1, 2 and 3 go to threads 0, 1,
    // 2 and 0.
    return mThreads[uint32_t(accepted) % mThreads.Length()]->Dispatch(std::move(aRunnable), aFlags);
  }
  bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) override {
    return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
  }
  bqresult DelayedDispatch(RefPtr<bqIRunnable>&&, uint32_t) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult RegisterShutdownTask(ShutdownTask*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult UnregisterShutdownTask(ShutdownTask*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  uint32_t GetFeatures() override { return SUPPORTS_BASE; }

  std::atomic<int> mAccepted{0};
  std::atomic<int> mDispatches{0};
  // Lets this many calls through and refuses those after them; a negative value refuses none. With
  // 1, call 0 is accepted and call 1 is refused.
  std::atomic<int> mRefuseAfter{-1};

 private:
  ~SpreadingTarget() = default;
  bqTArray<RefPtr<bqIThread>> mThreads;
};

BQ_IMPL_ISUPPORTS(SpreadingTarget, bqIEventTarget)

class RecordingShutdownTask final : public ShutdownTask {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  RecordingShutdownTask(std::vector<int>* aLog, int aId) : mLog(aLog), mId(aId) {}
  // Writes to the log without a lock. This works because the queue runs its shutdown tasks one at
  // a time, just like its other tasks, and the test reads the log only after the shutdown is over.
  void TargetShutdown() override { mLog->push_back(mId); }

 private:
  ~RecordingShutdownTask() = default;
  std::vector<int>* mLog;
  int mId;
};

BQ_IMPL_ISUPPORTS(RecordingShutdownTask, ShutdownTask)

class TaskQueueTest : public TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    mTarget = new SpreadingTarget(3);
    mQueue = TaskQueue::Create(RefPtr<bqIEventTarget>(mTarget), "TestQueue");
  }
  void TearDown() override {
    // Some tests have already shut the queue down, which is fine: a further call just returns a
    // resolved promise. The wait must come before the threads are stopped, since tasks still
    // queued need them to run.
    mQueue->BeginShutdown();
    mQueue->AwaitShutdownAndIdle();
    mQueue = nullptr;
    mTarget->ShutdownThreads();
    mTarget = nullptr;
    TasksTest::TearDown();
  }
  // Hands the function over to the queue and returns the result of the dispatch, so that tests can
  // also check refusals.
  bqresult Post(std::function<void()> aFunction) {
    return mQueue->Dispatch(NewRunnableFunction("test", std::move(aFunction)),
                            bqIEventTarget::DISPATCH_NORMAL);
  }

  RefPtr<SpreadingTarget> mTarget;
  RefPtr<TaskQueue> mQueue;
};

TEST_F(TaskQueueTest, TasksRunInOrderAndNeverTwoAtOnceOverManyThreads) {
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::vector<int> order;
  std::vector<KTThread*> threads;
  constexpr int kTasks = 300;
  TestThread other([&] {
    for (int i = 0; i < kTasks; i += 2) {
      EXPECT_EQ(Post([&, i] {
                  if (running.fetch_add(1) != 0) {
                    ++overlaps;
                  }
                  // Two threads of the target may write here one after the other but never
                  // together, so the vector needs no lock as long as the queue keeps its promise.
                  order.push_back(i);
                  threads.push_back(KT_GetCurrentThread());
                  running.fetch_sub(1);
                }),
                BQ_OK);
    }
  });
  // All even numbers are queued before the first odd one is posted. That makes the first half of
  // the order predictable: 150 entries, with 2 * i at position i, from 0 up to 298.
  other.Join();
  for (int i = 1; i < kTasks; i += 2) {
    ASSERT_EQ(Post([&, i] {
                if (running.fetch_add(1) != 0) {
                  ++overlaps;
                }
                order.push_back(i);
                running.fetch_sub(1);
              }),
              BQ_OK);
  }
  mQueue->AwaitIdle();
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(order.size(), size_t(kTasks));
  for (int i = 0; i < kTasks / 2; ++i) {
    EXPECT_EQ(order[i], 2 * i);
  }
  // The runner hopped between the target's threads.
  std::sort(threads.begin(), threads.end());
  // unique drops only neighbouring repeats, hence the sort before it. What is left is the number
  // of different threads, and more than one shows that the queue did not stick to a single thread.
  EXPECT_GT(std::unique(threads.begin(), threads.end()) - threads.begin(), 1);
}

TEST_F(TaskQueueTest, TasksQueuedDuringABatchJoinTheRunnerInsteadOfANewOne) {
  std::atomic<bool> release{false};
  std::vector<int> order;
  ASSERT_EQ(Post([&] {
              while (!release) {
                SleepMs(1);
              }
              order.push_back(0);
            }),
            BQ_OK);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(Post([&, i] { order.push_back(i); }), BQ_OK);
  }
  // Read while the first task is still held, so no runner can have dispatched a successor yet.
  const int dispatchesBefore = mTarget->mDispatches.load();
  release = true;
  mQueue->AwaitIdle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  // One dispatch for the first runner; the rest are its own re-dispatches, one per task.
  EXPECT_EQ(dispatchesBefore, 1);
  // Four tasks need four runners: the first one, and one more after each of the tasks 0, 1 and 2.
  EXPECT_EQ(mTarget->mDispatches.load(), 4);
}

TEST_F(TaskQueueTest, IsOnCurrentThreadOnlyInsideItsTasks) {
  std::atomic<bool> inside{false};
  std::atomic<bool> current{false};
  ASSERT_EQ(Post([&] {
              inside = mQueue->IsOnCurrentThread();
              current = TaskQueue::Current() == mQueue.get();
            }),
            BQ_OK);
  mQueue->AwaitIdle();
  EXPECT_TRUE(inside.load());
  EXPECT_TRUE(current.load());
  // The test thread is outside the queue's tasks, so neither the queue nor Current claims it.
  EXPECT_FALSE(mQueue->IsOnCurrentThread());
  EXPECT_EQ(TaskQueue::Current(), nullptr);
}

TEST_F(TaskQueueTest, ShutdownAcceptsWhileRunningThenRefuses) {
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  ASSERT_EQ(Post([&] {
              while (!release) {
                SleepMs(1);
              }
              ++ran;
            }),
            BQ_OK);
  RefPtr<ShutdownPromise> promise = mQueue->BeginShutdown();
  // Shutdown has begun, but a runner is still active, so the queue goes on taking work. This task
  // counts as the second run checked below.
  EXPECT_EQ(Post([&] { ++ran; }), BQ_OK);
  EXPECT_FALSE(mQueue->IsShutDown());
  EXPECT_TRUE(promise->IsPendingForTesting());
  release = true;
  mQueue->AwaitShutdownAndIdle();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(mQueue->IsShutDown());
  EXPECT_FALSE(promise->IsPendingForTesting());
  // Every later call hands out a new promise, already resolved.
  RefPtr<ShutdownPromise> again = mQueue->BeginShutdown();
  EXPECT_NE(again.get(), promise.get());
  bool resolved = false;
  // The callback arrives as an event on this thread even though the promise is already resolved,
  // so events must be run before the result shows.
  again->Then(
      BQ_GetCurrentThread(), "test", [&](bool aValue) { resolved = aValue; }, [](bool) {});
  ASSERT_TRUE(RunEventsUntil([&] { return resolved; }));

  bool destroyed = false;
  struct Flag {
    bool* mFlag;
    ~Flag() { *mFlag = true; }
  };
  auto flag = std::make_shared<Flag>(Flag{&destroyed});
  EXPECT_EQ(mQueue->Dispatch(NewRunnableFunction("late", [flag] {}), 0),
            BQ_ERROR_ILLEGAL_DURING_SHUTDOWN);
  flag.reset();
  EXPECT_TRUE(destroyed);
}

TEST_F(TaskQueueTest, ShutdownTasksRunOnTheQueueAfterQueuedTasksInRegistrationOrder) {
  std::vector<int> log;
  RefPtr<RecordingShutdownTask> first = new RecordingShutdownTask(&log, 1);
  RefPtr<RecordingShutdownTask> second = new RecordingShutdownTask(&log, 2);
  RefPtr<RecordingShutdownTask> dropped = new RecordingShutdownTask(&log, 3);
  ASSERT_EQ(mQueue->RegisterShutdownTask(first), BQ_OK);
  ASSERT_EQ(mQueue->RegisterShutdownTask(dropped), BQ_OK);
  ASSERT_EQ(mQueue->RegisterShutdownTask(second), BQ_OK);
  // A task can be registered only once, and taking it off a second time fails in the same way.
  // Null has an error code of its own.
  EXPECT_EQ(mQueue->RegisterShutdownTask(first), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(mQueue->UnregisterShutdownTask(dropped), BQ_OK);
  EXPECT_EQ(mQueue->UnregisterShutdownTask(dropped), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(mQueue->RegisterShutdownTask(nullptr), BQ_ERROR_INVALID_ARG);
  ASSERT_EQ(Post([&] { log.push_back(0); }), BQ_OK);
  mQueue->BeginShutdown();
  mQueue->AwaitShutdownAndIdle();
  // The queued task comes first with 0, then the shutdown tasks in the order they were registered;
  // 3 was taken off in time and leaves no trace.
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2}));
  RefPtr<RecordingShutdownTask> late = new RecordingShutdownTask(&log, 4);
  EXPECT_EQ(mQueue->RegisterShutdownTask(late), BQ_ERROR_UNEXPECTED);
  // Only the local reference is left, so the queue let go of the task once it had run it.
  EXPECT_EQ(first->RefCountForTesting(), 1u);
}

TEST_F(TaskQueueTest, DirectTasksRunAfterTheirTaskAndBeforeTheListenerEnd) {
  class Listener final : public TaskQueueRunListener {
   public:
    explicit Listener(std::vector<const char*>* aLog) : mLog(aLog) {}
    uint32_t AddRef() override { return uint32_t(++mRefCnt); }
    uint32_t Release() override {
      // The decision to delete uses the value returned by the decrement itself. Reading the
      // counter again could let two releasing threads both see zero.
      const uint32_t count = uint32_t(--mRefCnt);
      if (!count) {
        delete this;
      }
      return count;
    }
    void OnTaskStart(TaskQueue*) override { mLog->push_back("start"); }
    void OnTaskEnd(TaskQueue*) override { mLog->push_back("end"); }

   private:
    std::atomic<int> mRefCnt{0};
    std::vector<const char*>* mLog;
  };
  std::vector<const char*> log;
  RefPtr<Listener> listener = new Listener(&log);
  mQueue->SetRunListener(listener);
  // A direct task belongs to the task that is running on the queue. Here, on the test thread,
  // there is none to attach it to, so both calls fail.
  EXPECT_EQ(mQueue->QueueDirectTask(NewRunnableFunction("off", [] {})), BQ_ERROR_FAILURE);
  bool has = false;
  EXPECT_EQ(mQueue->HasDirectTasks(&has), BQ_ERROR_FAILURE);
  ASSERT_EQ(Post([&] {
              EXPECT_EQ(mQueue->QueueDirectTask(NewRunnableFunction(
                            "direct",
                            [&] {
                              log.push_back("direct");
                              // Queued while the direct tasks are already being run, and still run
                              // in the same round, before the listener hears that the task has
                              // ended.
                              EXPECT_EQ(mQueue->QueueDirectTask(NewRunnableFunction(
                                            "nested", [&] { log.push_back("nested"); })),
                                        BQ_OK);
                            })),
                        BQ_OK);
              log.push_back("task");
            }),
            BQ_OK);
  mQueue->AwaitIdle();
  EXPECT_EQ(log, (std::vector<const char*>{"start", "task", "direct", "nested", "end"}));
  // The listener writes to a local vector, so it is taken off before that vector goes away.
  mQueue->SetRunListener(nullptr);
}

TEST_F(TaskQueueTest, AnswersOnlyItsOwnInterfaces) {
  // Starts as a non-null value, so the null check below shows that a failed query clears the
  // result.
  void* result = reinterpret_cast<void*>(1);
  EXPECT_EQ(mQueue->QueryInterface(bqISupports::kIID, &result), BQ_NOINTERFACE);
  EXPECT_EQ(result, nullptr);
  const bqIID* answered[] = {&TaskQueue::kIID, &bqIEventTarget::kIID, &bqISerialEventTarget::kIID,
                             &DirectTaskTarget::kIID, &ShutdownTask::kIID};
  for (const bqIID* iid : answered) {
    ASSERT_EQ(mQueue->QueryInterface(*iid, &result), BQ_OK);
    // Each successful query adds a reference. It is given back here, or the queue would outlive
    // the test.
    static_cast<bqISupports*>(result)->Release();
  }
  EXPECT_EQ(mQueue->GetFeatures() & bqIEventTarget::SUPPORTS_SHUTDOWN_TASKS,
            bqIEventTarget::SUPPORTS_SHUTDOWN_TASKS);
}

TEST_F(TaskQueueTest, ARefusedRedispatchShutsTheQueueDown) {
  std::atomic<int> ran{0};
  std::atomic<bool> release{false};
  // The first runner is call 0 and gets through. The dispatch of its successor after the first
  // task is call 1 and is refused.
  mTarget->mRefuseAfter = 1;
  // The first task holds the runner until the others are queued behind it.
  ASSERT_EQ(Post([&] {
              while (!release) {
                SleepMs(1);
              }
              ++ran;
            }),
            BQ_OK);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Post([&] { ++ran; }), BQ_OK);
  }
  release = true;
  // Nobody called BeginShutdown in this test. The wait ends because the refused runner itself
  // shuts the queue down, and the two tasks behind it are dropped without running.
  mQueue->AwaitShutdownAndIdle();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(Post([&] { ++ran; }), BQ_ERROR_ILLEGAL_DURING_SHUTDOWN);
}

TEST_F(TaskQueueTest, ARefusedFirstRunnerReturnsTheTargetsError) {
  mTarget->mRefuseAfter = 0;
  EXPECT_EQ(Post([] {}), BQ_ERROR_UNEXPECTED);
  // The failed start leaves no trace of a runner. Otherwise the queue would count as busy, and the
  // next post would wait for a runner that does not exist.
  EXPECT_TRUE(mQueue->IsIdle());
  mTarget->mRefuseAfter = -1;
  std::atomic<int> ran{0};
  EXPECT_EQ(Post([&] { ++ran; }), BQ_OK);
  mQueue->AwaitIdle();
  EXPECT_EQ(ran.load(), 1);
}

// Two queues that take part in tail dispatch and one that does not, over one pool.
class TailDispatchingQueuesTest : public TaskQueueTest {
 protected:
  void SetUp() override {
    TaskQueueTest::SetUp();
    // The last argument turns tail dispatch on; the queue made by the base fixture goes without
    // it.
    mA = TaskQueue::Create(RefPtr<bqIEventTarget>(mTarget), "A", true);
    mB = TaskQueue::Create(RefPtr<bqIEventTarget>(mTarget), "B", true);
  }
  void TearDown() override {
    // These queues share the base fixture's target, so they must be finished before the base
    // TearDown stops its threads.
    for (RefPtr<TaskQueue>* queue : {&mA, &mB}) {
      (*queue)->BeginShutdown();
      (*queue)->AwaitShutdownAndIdle();
      *queue = nullptr;
    }
    TaskQueueTest::TearDown();
  }
  static bqresult PostTo(TaskQueue* aQueue, std::function<void()> aFunction) {
    return aQueue->Dispatch(NewRunnableFunction("test", std::move(aFunction)),
                            bqIEventTarget::DISPATCH_NORMAL);
  }

  RefPtr<TaskQueue> mA;
  RefPtr<TaskQueue> mB;
};

TEST_F(TailDispatchingQueuesTest, WorkForAnotherTailQueueLeavesWhenTheTaskReturns) {
  std::vector<std::string> log;
  std::atomic<bool> bIdleDuringTask{false};
  std::atomic<bool> plainBusyDuringTask{false};
  std::atomic<bool> done{false};
  // Outlives A's task: the plain queue's task may start only after that task has returned.
  std::atomic<bool> release{false};
  ASSERT_EQ(PostTo(mA, [&] {
              // Held back: B has been told nothing yet, and the task goes on first.
              EXPECT_EQ(PostTo(mB, [&] { log.push_back("b1"); }), BQ_OK);
              EXPECT_EQ(PostTo(mB, [&] { log.push_back("b2"); }), BQ_OK);
              bIdleDuringTask = mB->IsIdle();
              // A queue without tail dispatch gets its work at once.
              EXPECT_EQ(Post([&] {
                          while (!release) {
                            SleepMs(1);
                          }
                        }),
                        BQ_OK);
              // The plain queue's task spins until it is released, so the queue cannot have gone
              // idle again before this line looks at it.
              plainBusyDuringTask = !mQueue->IsIdle();
              release = true;
              log.push_back("a");
            }),
            BQ_OK);
  // Waiting for A first makes sure that its held-back work has reached B, so the task posted to B
  // below lines up behind b1 and b2.
  mA->AwaitIdle();
  mQueue->AwaitIdle();
  ASSERT_EQ(PostTo(mB, [&] { done = true; }), BQ_OK);
  mB->AwaitIdle();
  EXPECT_TRUE(bIdleDuringTask.load());
  EXPECT_TRUE(plainBusyDuringTask.load());
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b1", "b2"}));
  EXPECT_TRUE(done.load());
}

TEST_F(TailDispatchingQueuesTest, ATaskSeesItsQueueAsTheCallersSerialTarget) {
  std::atomic<bqISerialEventTarget*> seen{nullptr};
  ASSERT_EQ(PostTo(mA, [&] { seen = CallerSerialEventTarget(); }), BQ_OK);
  mA->AwaitIdle();
  // The comparison goes through the base class for tail dispatch, the same one used for GetCurrent
  // below.
  EXPECT_EQ(seen.load(), static_cast<TailDispatchingTarget*>(mA.get()));
  EXPECT_NE(CallerSerialEventTarget(), static_cast<TailDispatchingTarget*>(mA.get()));
  EXPECT_NE(TailDispatchingTarget::GetCurrent(), static_cast<TailDispatchingTarget*>(mA.get()));
}

TEST_F(TailDispatchingQueuesTest, WorkForItsOwnQueueFollowsTasksQueuedBefore) {
  std::vector<int> order;
  std::atomic<bool> release{false};
  ASSERT_EQ(PostTo(mA, [&] {
              while (!release) {
                SleepMs(1);
              }
              // Task 2 is already in the queue by now, because the test posts it before it sets
              // the flag that lets this task go on. Whatever is posted here can only come after
              // it, which gives 1, 2, 3.
              EXPECT_EQ(PostTo(mA, [&] { order.push_back(3); }), BQ_OK);
              order.push_back(1);
            }),
            BQ_OK);
  ASSERT_EQ(PostTo(mA, [&] { order.push_back(2); }), BQ_OK);
  release = true;
  mA->AwaitIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(TailDispatchingQueuesTest, ShuttingAQueueDownFromATaskDeliversItsHeldBackWorkFirst) {
  std::atomic<int> ran{0};
  ASSERT_EQ(PostTo(mA, [&] {
              EXPECT_EQ(PostTo(mB, [&] { ++ran; }), BQ_OK);
              // Without the flush the held-back task would reach B after it stopped taking work.
              RefPtr<ShutdownPromise> promise = mB->BeginShutdown();
            }),
            BQ_OK);
  // Shutdown of B is begun inside A's task, so A has to finish before it makes sense to wait for
  // B.
  mA->AwaitIdle();
  mB->AwaitShutdownAndIdle();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(PostTo(mB, [] {}), BQ_ERROR_ILLEGAL_DURING_SHUTDOWN);
}

TEST_F(TailDispatchingQueuesTest, DirectTasksOfATaskRunBeforeItsTail) {
  std::vector<std::string> log;
  // The notes come from tasks of two different queues, which do not exclude each other, so the log
  // needs a lock of its own here.
  std::mutex lock;
  auto note = [&](const char* aText) {
    std::lock_guard<std::mutex> guard(lock);
    log.push_back(aText);
  };
  ASSERT_EQ(PostTo(mA, [&] {
              // Posted first but expected last: it leaves for B only after the task has returned
              // and its direct tasks have run.
              EXPECT_EQ(PostTo(mB, [&] { note("tail"); }), BQ_OK);
              EXPECT_EQ(mA->QueueDirectTask(NewRunnableFunction("direct", [&] { note("direct"); })),
                        BQ_OK);
              note("task");
            }),
            BQ_OK);
  mA->AwaitIdle();
  mB->AwaitIdle();
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(log, (std::vector<std::string>{"task", "direct", "tail"}));
}

}  // namespace
}  // namespace halvane::testing

/*
 * Drives the TaskController in two ways: directly, by adding tasks and pulling the main-thread
 * ones out one at a time, and through a main bqThread whose dispatched events become controller
 * tasks. The first fixture needs only the controller; the second also brings up the thread manager
 * and the timers. The number of workers comes from an environment variable, so it is set before
 * the controller is created and removed after it is stopped. Main-thread bodies append names to a
 * vector to show their order, while pool bodies report through atomics. Waits on other threads
 * mostly poll with a time limit of 5000 ms.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "kelcom/tasks/IdleTaskRunner.h"
#include "kelcom/tasks/TaskController.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/LongTaskState.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::testing {
namespace {

// Wraps a function as a task. The function runs on whichever thread the kind allows, and its
// result decides what happens next: Complete ends the task, Incomplete has it queued again.
class FunctionTask final : public Task {
 public:
  FunctionTask(Kind aKind, uint32_t aPriority, std::function<TaskResult()> aBody)
      : Task(aKind, aPriority), mBody(std::move(aBody)) {}
  TaskResult Run() override { return mBody(); }
  void GiveIdleDeadline(TimeStamp aDeadline) override { mDeadline = aDeadline; }
  TimeStamp mDeadline;

 private:
  std::function<TaskResult()> mBody;
};

// A manager whose answers the test can change between turns. Pausing holds back the tasks assigned
// to it, and the modifier is added to their priority when the controller compares them with
// others.
class SwitchableManager final : public TaskManager {
 public:
  bool IsPaused() override { return mPaused.load(); }
  int32_t ModifierForThisTurn() override { return mModifier.load(); }
  std::atomic<bool> mPaused{false};
  std::atomic<int32_t> mModifier{0};
};

class TaskControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before Create, so that the controller starts with two workers whatever machine
    // the test runs on.
    setenv("HLV_TASKCONTROLLER_THREADCOUNT", "2", 1);
    TaskController::Create();
    mController = TaskController::Get();
  }
  void TearDown() override {
    TaskController::Stop();
    unsetenv("HLV_TASKCONTROLLER_THREADCOUNT");
  }
  // Makes a one-shot main-thread task. The body is copied into the task, so the caller's function
  // object may go away, but anything the body captures by reference must outlive the run.
  RefPtr<FunctionTask> Main(uint32_t aPriority, std::function<void()> aBody) {
    return new FunctionTask(Task::Kind::MainThreadOnly, aPriority, [aBody] {
      aBody();
      return Task::TaskResult::Complete;
    });
  }
  // Stops at the first turn that runs nothing. That does not prove the queue empty: tasks of a
  // paused manager, tasks with an unfinished dependency and idle tasks stay behind.
  void RunAllMainThreadTasks() {
    while (mController->ExecuteNextTaskOnlyMainThread()) {
    }
  }
  TaskController* mController = nullptr;
};

TEST_F(TaskControllerTest, HigherPrioritiesFirstThenConstructionOrder) {
  std::vector<std::string> order;
  struct Case {
    uint32_t mPriority;
    const char* mName;
  } cases[] = {{2, "low"}, {6, "input"}, {4, "normal-a"}, {4, "normal-b"}, {10, "control"}};
  for (const Case& c : cases) {
    // The case is captured by value because the task runs after the loop, when the loop variable
    // no longer exists.
    mController->AddTask(Main(c.mPriority, [&order, c] { order.push_back(c.mName); }));
  }
  RunAllMainThreadTasks();
  EXPECT_EQ(order, (std::vector<std::string>{"control", "input", "normal-a", "normal-b", "low"}));
  EXPECT_FALSE(mController->HasMainThreadPendingTasks());
}

TEST_F(TaskControllerTest, AMainThreadTaskWaitsForThePoolTaskItDependsOn) {
  std::atomic<bool> release{false};
  std::atomic<bool> poolDone{false};
  std::string poolThreadName;
  RefPtr<FunctionTask> pool = new FunctionTask(Task::Kind::OffMainThreadOnly, 2, [&] {
    poolThreadName = KT_GetThreadName(KT_GetCurrentThread());
    // Holds the worker here so that the dependency is surely unfinished when the main-thread task
    // is first tried.
    while (!release) {
      SleepMs(1);
    }
    poolDone = true;
    return Task::TaskResult::Complete;
  });
  bool mainRan = false;
  RefPtr<FunctionTask> main = Main(4, [&] {
    EXPECT_TRUE(poolDone.load());
    mainRan = true;
  });
  // The dependency is added before either task is handed over, so the controller never sees the
  // main-thread task as free to run.
  main->AddDependency(pool);
  mController->AddTask(RefPtr<Task>(pool));
  mController->AddTask(RefPtr<Task>(main));
  // The main-thread task has the higher priority, 4 against 2, but priority does not override a
  // dependency, so the turn finds nothing to run.
  EXPECT_FALSE(mController->ExecuteNextTaskOnlyMainThread());
  release = true;
  const TimeStamp start = TimeStamp::Now();
  // Finishing the pool task is what makes the other one runnable, at a moment the test cannot
  // know. Each round waits for work for about 10 ms and then tries a turn, so a missed wake-up
  // costs one round and not the whole test.
  while (!mainRan && MsBetween(start, TimeStamp::Now()) < 5000) {
    mController->WaitForMainThreadWork(Ms(10));
    mController->ExecuteNextTaskOnlyMainThread();
  }
  EXPECT_TRUE(mainRan);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the name begins with this prefix.
  EXPECT_EQ(poolThreadName.rfind("TaskController #", 0), 0u) << poolThreadName;
}

TEST_F(TaskControllerTest, PausedManagersHoldTheirTasksAndModifiersReorder) {
  RefPtr<SwitchableManager> manager = new SwitchableManager();
  manager->mPaused = true;
  std::vector<std::string> order;
  RefPtr<FunctionTask> managed = Main(4, [&] { order.push_back("managed"); });
  managed->SetManager(manager);
  mController->AddTask(RefPtr<Task>(managed));
  mController->AddTask(Main(2, [&] { order.push_back("other"); }));
  RunAllMainThreadTasks();
  // The paused task had the higher priority, 4 against 2, yet the other one ran. A paused manager
  // is passed over and does not block the tasks of others.
  EXPECT_EQ(order, std::vector<std::string>{"other"});
  EXPECT_EQ(manager->PendingTaskCount(), 1u);

  manager->mPaused = false;
  RunAllMainThreadTasks();
  EXPECT_EQ(order, (std::vector<std::string>{"other", "managed"}));
  EXPECT_EQ(manager->PendingTaskCount(), 0u);

  // A modifier lifts the manager's tasks above an otherwise higher one.
  order.clear();
  // The lifted task has priority 2, and 2 + 3 = 5 beats the plain task's 4. Without the modifier
  // the order would be the reverse.
  manager->mModifier = 3;
  RefPtr<FunctionTask> lifted = Main(2, [&] { order.push_back("lifted"); });
  lifted->SetManager(manager);
  mController->AddTask(Main(4, [&] { order.push_back("plain"); }));
  mController->AddTask(RefPtr<Task>(lifted));
  RunAllMainThreadTasks();
  EXPECT_EQ(order, (std::vector<std::string>{"lifted", "plain"}));
}

// A runnable that can be told its idle deadline. It offers the hook through QueryInterface, and
// keeps the deadline it was given so that the test can compare it.
class DeadlineRunnable final : public RunnableBase, public IdleDeadlineHook {
 public:
  HLV_RUNNABLE_FORWARD_ISUPPORTS(RunnableBase)
  bqresult Run() override {
    mRan = true;
    return BQ_OK;
  }
  bqresult SetDeadline(TimeStamp aDeadline) override {
    mDeadline = aDeadline;
    return BQ_OK;
  }
  bool mRan = false;
  TimeStamp mDeadline;
};

bqresult DeadlineRunnable::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(IdleDeadlineHook::kIID)) {
    // The caller receives a reference of its own, so the count goes up before the pointer is
    // handed out. The cast matters as well: the hook is a second base class, whose address inside
    // the object can differ from that of the object, and a void pointer cannot correct that later.
    AddRef();
    *aResult = static_cast<IdleDeadlineHook*>(this);
    return BQ_OK;
  }
  return RunnableBase::QueryInterface(aIID, aResult);
}

TEST_F(TaskControllerTest, IdleTasksRunOnlyInsideIdlePeriodsWithTheirDeadline) {
  RefPtr<DeadlineRunnable> runnable = new DeadlineRunnable();
  mController->AddTask(RefPtr<Task>(new RunnableTask(RefPtr<bqIRunnable>(runnable.get()),
                                                     uint32_t(EventQueuePriority::Idle),
                                                     mController->GetIdleTaskManager())));
  // A turn without a deadline is not an idle period, so the task stays queued even though nothing
  // competes with it.
  EXPECT_FALSE(mController->ExecuteNextTaskOnlyMainThread());
  EXPECT_FALSE(runnable->mRan);
  const TimeStamp deadline = TimeStamp::FromRawTicks(TimeStamp::Now().RawTicks() + uint64_t(Ms(8)));
  EXPECT_TRUE(mController->ExecuteNextTaskOnlyMainThread(deadline));
  EXPECT_TRUE(runnable->mRan);
  // The runnable gets the deadline passed to the turn unchanged, not one worked out anew.
  EXPECT_EQ(runnable->mDeadline, deadline);
  EXPECT_EQ(mController->GetIdleTaskManager()->FinishedIdleTasks(), 1u);
}

TEST_F(TaskControllerTest, IncompletePoolTasksAreQueuedAgain) {
  // Successive runs of one task may land on different workers, so the count is atomic.
  std::atomic<int> runs{0};
  RefPtr<FunctionTask> task = new FunctionTask(Task::Kind::OffMainThreadOnly, 4, [&] {
    // The first two runs bring the count to 1 and 2 and ask for another; the third makes it 3 and
    // completes.
    return ++runs < 3 ? Task::TaskResult::Incomplete : Task::TaskResult::Complete;
  });
  mController->AddTask(RefPtr<Task>(task));
  const TimeStamp start = TimeStamp::Now();
  while (runs.load() < 3 && MsBetween(start, TimeStamp::Now()) < 5000) {
    SleepMs(1);
  }
  EXPECT_EQ(runs.load(), 3);
}

TEST(TaskControllerWorkersTest, WorkerCountFromTheEnvironment) {
  struct Case {
    const char* mValue;
    uint32_t mExpected;
  } cases[] = {{"0", 0}, {"-4", 0}, {"0x3", 3}, {"010", 8}, {"5", 5}};
  for (const Case& c : cases) {
    setenv("HLV_TASKCONTROLLER_THREADCOUNT", c.mValue, 1);
    EXPECT_EQ(TaskController::WorkerCount(), c.mExpected) << c.mValue;
  }
  unsetenv("HLV_TASKCONTROLLER_THREADCOUNT");
  const uint32_t count = TaskController::WorkerCount();
  // With the variable gone the count depends on the machine, so only its bounds of 2 and 8 can be
  // checked.
  EXPECT_GE(count, 2u);
  EXPECT_LE(count, 8u);
}

TEST(TaskControllerWorkersTest, WithoutWorkersPoolTasksStayQueued) {
  setenv("HLV_TASKCONTROLLER_THREADCOUNT", "0", 1);
  TaskController::Create();
  std::atomic<int> runs{0};
  TaskController::Get()->AddTask(
      RefPtr<Task>(new FunctionTask(Task::Kind::OffMainThreadOnly, 4, [&] {
        ++runs;
        return Task::TaskResult::Complete;
      })));
  // Nothing signals that a task was left alone, so the test gives a stray worker 20 ms to show
  // itself.
  SleepMs(20);
  EXPECT_EQ(runs.load(), 0);
  // The queued lambda refers to the local counter, so the controller is stopped while that counter
  // still exists.
  TaskController::Stop();
  unsetenv("HLV_TASKCONTROLLER_THREADCOUNT");
}


// The main thread with the controller up: its queue forwards, and its turns are the controller's.
class MainThreadTurnsTest : public ::testing::Test {
 protected:
  // Notes its name when it runs. It carries its own priority, which lets an ordinary Dispatch put
  // it in the right place. Vector and name are held as plain pointers, so both must outlive the
  // event.
  class Recorder final : public PriorityRunnableBase {
   public:
    Recorder(uint32_t aPriority, std::vector<std::string>* aOrder, const char* aName)
        : PriorityRunnableBase(aPriority), mOrder(aOrder), mName(aName) {}
    bqresult Run() override {
      mOrder->push_back(mName);
      return BQ_OK;
    }

   private:
    std::vector<std::string>* mOrder;
    const char* mName;
  };

  void SetUp() override {
    setenv("HLV_TASKCONTROLLER_THREADCOUNT", "1", 1);
    MarkCurrentThreadAsMain();
    TaskController::Create();
    mController = TaskController::Get();
    // The controller already exists at this point, so the main thread's queue has something to
    // forward to from its first event. If this fails, the rest of SetUp is skipped and TearDown
    // still runs.
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    mMain = bqThreadManager::get().MainThread();
    // The idle tracker's periods end at the next timer.
    EXPECT_EQ(bqTimerImpl::Startup(), BQ_OK);
  }
  void TearDown() override {
    bqTimerImpl::Shutdown();
    bqThreadManager& manager = bqThreadManager::get();
    // There is no main thread to wind down when SetUp stopped early. Otherwise the manager is shut
    // down, the main thread finished and only then let go.
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    manager.ResetForTesting();
    // Stopped only after the thread manager is done, because until then the main thread's queue
    // may still forward events to the controller.
    TaskController::Stop();
    detail::UnmarkCurrentThreadAsMain();
    unsetenv("HLV_TASKCONTROLLER_THREADCOUNT");
  }
  // Turns until one finds nothing to run.
  uint32_t RunTurns() {
    uint32_t ran = 0;
    bool processed = true;
    // Starts as true so that at least one turn is taken. The last, empty turn is not counted: five
    // events take six turns and give 5.
    while (processed) {
      EXPECT_EQ(mMain->ProcessNextEvent(false, &processed), BQ_OK);
      ran += processed ? 1 : 0;
    }
    return ran;
  }
  TaskController* mController = nullptr;
  bqThread* mMain = nullptr;
};

TEST_F(MainThreadTurnsTest, DispatchedEventsAreControllerTasksRunByPriority) {
  std::vector<std::string> order;
  struct Case {
    uint32_t mPriority;
    const char* mName;
  } cases[] = {{bqIRunnablePriority::PRIORITY_LOW, "low"},
               {bqIRunnablePriority::PRIORITY_NORMAL, "normal-a"},
               {bqIRunnablePriority::PRIORITY_CONTROL, "control"},
               {bqIRunnablePriority::PRIORITY_NORMAL, "normal-b"},
               {bqIRunnablePriority::PRIORITY_INPUT_HIGH, "input"}};
  for (const Case& c : cases) {
    ASSERT_EQ(mMain->Dispatch(RefPtr<bqIRunnable>(new Recorder(c.mPriority, &order, c.mName)),
                              bqIEventTarget::DISPATCH_NORMAL),
              BQ_OK);
  }
  // Nothing ran yet: the events wait in the controller, not in the thread's own queue.
  EXPECT_EQ(mController->PendingMainThreadTaskCount(), 5u);
  bool pending = false;
  ASSERT_EQ(mMain->HasPendingEvents(&pending), BQ_OK);
  EXPECT_TRUE(pending);

  EXPECT_EQ(RunTurns(), 5u);
  EXPECT_EQ(order,
            (std::vector<std::string>{"control", "input", "normal-a", "normal-b", "low"}));
  ASSERT_EQ(mMain->HasPendingEvents(&pending), BQ_OK);
  EXPECT_FALSE(pending);
  // The turn that ended RunTurns found nothing, and the controller counts such turns.
  EXPECT_GT(mController->EmptyTurns(), 0u);
}

TEST_F(MainThreadTurnsTest, IdleEventsRunAfterOtherWorkWithAnIdleDeadline) {
  std::vector<std::string> order;
  ASSERT_EQ(mMain->Dispatch(RefPtr<bqIRunnable>(new Recorder(bqIRunnablePriority::PRIORITY_IDLE,
                                                             &order, "idle")),
                            bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  ASSERT_EQ(mMain->Dispatch(RefPtr<bqIRunnable>(new Recorder(bqIRunnablePriority::PRIORITY_LOW,
                                                             &order, "low")),
                            bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  // The idle event is held under the idle task manager, which is why the event of low priority
  // dispatched after it can still run first.
  EXPECT_EQ(mController->GetIdleTaskManager()->PendingTaskCount(), 1u);
  EXPECT_EQ(RunTurns(), 2u);
  EXPECT_EQ(order, (std::vector<std::string>{"low", "idle"}));
  EXPECT_EQ(mController->GetIdleTaskManager()->FinishedIdleTasks(), 1u);
}

TEST_F(MainThreadTurnsTest, ABlockingTurnWaitsUntilAnotherThreadPosts) {
  std::atomic<bool> ran{false};
  RefPtr<bqIThread> poster;
  bqThread* main = mMain;
  ASSERT_EQ(BQ_NewNamedThread(bqDependentCString("Poster"), getter_AddRefs(poster),
                              NewRunnableFunction("Post",
                                                  [&ran, main] {
                                                    (void)main->Dispatch(
                                                        NewRunnableFunction(
                                                            "Posted", [&ran] { ran = true; }),
                                                        bqIEventTarget::DISPATCH_NORMAL);
                                                  })),
            BQ_OK);
  bool processed = false;
  // A blocking turn may end after running some other event, so it is repeated until the posted one
  // has run. That event runs on this very thread, inside ProcessNextEvent, so the last turn has
  // always processed something.
  while (!ran) {
    ASSERT_EQ(mMain->ProcessNextEvent(true, &processed), BQ_OK);
  }
  EXPECT_TRUE(processed);
  // Ends the poster thread before the fixture takes the main thread away, which the poster reaches
  // through a plain pointer.
  EXPECT_EQ(poster->Shutdown(), BQ_OK);
}

TEST_F(MainThreadTurnsTest, ANonBlockingTurnOnAnEmptyControllerReturnsAtOnce) {
  EXPECT_EQ(mController->GetRunnableForMTTask(false), nullptr);
  // Starts as true, so the check below shows that the turn really wrote false.
  bool processed = true;
  EXPECT_EQ(mMain->ProcessNextEvent(false, &processed), BQ_OK);
  EXPECT_FALSE(processed);
}

// Each task the controller runs is a timeslice of the main thread's long-task accounting (idle
// tasks apart), and while the profiler looks the thread reports how long an urgent task waited.
TEST_F(MainThreadTurnsTest, TasksFeedLongTaskAccountingAndTheRunningEventDelay) {
  uint32_t depth = 0;
  // A threshold of 0 makes every measured task a long one.
  LongTaskState state(&depth, LongTaskState::IsMainThread::Yes, 0, LongTaskState::Measure::Yes);
  const TimeStamp initialEnd = state.LongTaskEnd();
  // The controller now points at a local object. The last line of the test puts the main thread's
  // own accounting back before this object is destroyed.
  mController->SetPerfCounter(&state);
  detail::SetProfilerStateForTesting(true, true);

  struct Seen {
    int64_t mDelay = -1;
    TimeStamp mStart;
  };
  Seen urgent;
  Seen normal;
  bqThread* main = mMain;
  // Builds a body that asks, from inside the running task, how long that task waited and when it
  // started. The results go through a plain pointer, so both records must outlive the turns.
  auto record = [main](Seen* aSeen) {
    return [main, aSeen] {
      ASSERT_EQ(main->GetCurrentEventDelay(&aSeen->mDelay, &aSeen->mStart), BQ_OK);
    };
  };
  const TimeStamp queued = TimeStamp::Now();
  ASSERT_EQ(DispatchToMainThreadPriorityQueue(NewRunnableFunction("Urgent", record(&urgent)),
                                              EventQueuePriority::InputHigh),
            BQ_OK);
  ASSERT_EQ(DispatchToMainThreadPriorityQueue(NewRunnableFunction("Normal", record(&normal)),
                                              EventQueuePriority::Normal),
            BQ_OK);
  EXPECT_EQ(RunTurns(), 2u);
  detail::SetProfilerStateForTesting(false, false);
  EXPECT_GT(urgent.mDelay, 0);
  // The delay is in raw ticks and cannot reach back before the time noted ahead of the dispatch.
  // If that was tick 100, the event was queued at 103 and started at 110, then the delay is 7 and
  // 110 is at least 107.
  EXPECT_GE(urgent.mStart.RawTicks(), queued.RawTicks() + uint64_t(urgent.mDelay));
  // Below the input priority the delay is not measured.
  EXPECT_EQ(normal.mDelay, 0);
  EXPECT_FALSE(normal.mStart.IsNull());
  // Between turns nothing is running.
  int64_t delay = -1;
  TimeStamp start;
  EXPECT_FALSE(mController->ExecuteNextTaskOnlyMainThread());
  ASSERT_EQ(main->GetCurrentEventDelay(&delay, &start), BQ_OK);
  EXPECT_EQ(delay, 0);
  EXPECT_TRUE(start.IsNull());

  const TimeStamp nonIdleEnd = state.NonIdleLongTaskEnd();
  EXPECT_GT(nonIdleEnd, initialEnd);
  // Ordinary tasks move both ends together; they part only once an idle task has run, as below.
  EXPECT_EQ(state.LongTaskEnd(), nonIdleEnd);
  // An idle task moves only the end of the last long task.
  ASSERT_EQ(DispatchToMainThreadPriorityQueue(NewRunnableFunction("Idle", [] {}),
                                              EventQueuePriority::Idle),
            BQ_OK);
  EXPECT_EQ(RunTurns(), 1u);
  EXPECT_GT(state.LongTaskEnd(), nonIdleEnd);
  EXPECT_EQ(state.NonIdleLongTaskEnd(), nonIdleEnd);
  mController->SetPerfCounter(mMain->LongTasks());
}

// When only idle work is queued, the loop is told there is work, and the turn that follows runs
// it with a deadline even though no hint was taken for it.
TEST_F(MainThreadTurnsTest, OnlyIdleWorkPromisesAnIdleTurn) {
  IdleTracker* tracker = mController->GetIdleTrackerForTesting();
  EXPECT_FALSE(mController->HasPendingMainThreadWork());
  bool ran = false;
  ASSERT_EQ(DispatchToMainThreadPriorityQueue(NewRunnableFunction("Idle", [&ran] { ran = true; }),
                                              EventQueuePriority::Idle),
            BQ_OK);
  // This question has a side effect: when idle work is all there is, answering yes also records
  // the promise, which the next turn uses up.
  EXPECT_TRUE(mController->HasPendingMainThreadWork());
  EXPECT_TRUE(tracker->mIdleEventPromised);
  EXPECT_EQ(RunTurns(), 1u);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(tracker->mIdleEventPromised);
  // A normal task next to the idle one is ordinary pending work: no promise.
  ASSERT_EQ(DispatchToMainThreadPriorityQueue(NewRunnableFunction("Idle", [] {}),
                                              EventQueuePriority::Idle),
            BQ_OK);
  ASSERT_EQ(DispatchToMainThreadPriorityQueue(NewRunnableFunction("Normal", [] {}),
                                              EventQueuePriority::Normal),
            BQ_OK);
  EXPECT_TRUE(mController->HasPendingMainThreadWork());
  // Asking again with a normal task queued leaves no promise, though the idle task is still there.
  // Both then run in the two turns below.
  EXPECT_FALSE(tracker->mIdleEventPromised);
  EXPECT_EQ(RunTurns(), 2u);
}

}  // namespace
}  // namespace halvane::testing

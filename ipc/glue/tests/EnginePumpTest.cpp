/*
 * Runs message loops on the engine's own threads, events and timers, and checks what order work
 * runs in and which threads a pump accepts. For every test the fixture turns the calling thread
 * into the main thread and brings up the task controller, thread manager and timers, then takes
 * them down. A test then builds a loop, posts tasks to it next to plain thread events, and calls
 * Run(), which normally blocks until a task calls Quit() on the current loop. The quitting task
 * therefore has to be queued beforehand or come from another thread or the timer. The remaining
 * tests cover the shell hook of the child pump and loops that live on other engine threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ipc/duvurova/src/base/MessageLoop.h"
#include "ipc/duvurova/src/base/Thread.h"
#include "ipc/duvurova/src/base/tests/LoopTestSupport.h"
#include "ipc/glue/MessagePump.h"
#include "kelcom/tasks/TaskController.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::ipc {
namespace {

using base::MessageLoop;
using base::test::Task;

// The calling thread is the main thread of a running thread manager with its timer thread; its
// events go through the task controller.
class EnginePumpTest : public ::testing::Test {
 protected:
  // The thread is marked as main before anything else starts, and the controller exists before the
  // manager and timers do. A failed ASSERT here makes gtest skip the test body, but TearDown still
  // runs.
  void SetUp() override {
    MarkCurrentThreadAsMain();
    TaskController::Create();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    ASSERT_EQ(bqTimerImpl::Startup(), BQ_OK);
  }
  // Timers stop first, while the manager and the main thread object still exist. The main-thread
  // mark goes last, so the steps before it still run on a thread that counts as main.
  void TearDown() override {
    bqTimerImpl::Shutdown();
    bqThreadManager& manager = bqThreadManager::get();
    manager.Shutdown();
    manager.FinishMainThread();
    manager.DropMainThread();
    manager.ResetForTesting();
    TaskController::Stop();
    detail::UnmarkCurrentThreadAsMain();
  }
  // ASSERT_EQ returns from the enclosing function on failure, so this helper has to return void,
  // and a failure ends the helper but not the calling test.
  static void DispatchToMain(std::function<void()> aFunction) {
    ASSERT_EQ(DispatchToMainThreadQueue(Task(std::move(aFunction)), 0), BQ_OK);
  }
};

TEST_F(EnginePumpTest, ParentLoopTaskRunsInsideAnEngineEventInOrder) {
  MessageLoop loop(MessageLoop::kIpcParentLoop);
  std::vector<std::string> order;
  // Starts at 0 so that the final 1 shows both that the task ran and that it ran inside exactly
  // one level of event processing.
  uint32_t depthInTask = 0;
  DispatchToMain([&] { order.push_back("event before"); });
  loop.PostTask(Task([&] {
                  order.push_back("loop task");
                  depthInTask = MainThreadObject()->NestingDepth();
                }),
                0);
  DispatchToMain([&] { order.push_back("event after"); });
  // Queued last, so the three recorded steps have run by the time the loop ends.
  loop.PostTask(Task([] { MessageLoop::current()->Quit(); }), 0);
  loop.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"event before", "loop task", "event after"}));
  EXPECT_EQ(depthInTask, 1u);

  // After Quit the pump runs again.
  bool again = false;
  loop.PostTask(Task([&] {
                  again = true;
                  MessageLoop::current()->Quit();
                }),
                0);
  loop.Run();
  EXPECT_TRUE(again);
}

// Records its run from an event of control priority, which lets the test see it overtake a loop
// task posted earlier. It keeps a raw pointer, so the vector has to outlive the event.
class ControlEvent final : public PriorityRunnableBase {
 public:
  explicit ControlEvent(std::vector<std::string>* aOrder)
      : PriorityRunnableBase(bqIRunnablePriority::PRIORITY_CONTROL), mOrder(aOrder) {}
  bqresult Run() override {
    mOrder->push_back("control event");
    return BQ_OK;
  }

 private:
  std::vector<std::string>* mOrder;
};

TEST_F(EnginePumpTest, MainThreadEventsAndLoopTasksRunByTheirTaskPriorities) {
  MessageLoop loop(MessageLoop::kIpcParentLoop);
  std::vector<std::string> order;
  // Posted before the control event yet expected after it, so plain posting order would fail the
  // final check.
  loop.PostTask(Task([&] { order.push_back("loop task"); }), 0);
  ASSERT_EQ(MainThreadObject()->Dispatch(RefPtr<bqIRunnable>(new ControlEvent(&order)),
                                         bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  // Both wait as controller tasks; the work runnable has the normal priority.
  EXPECT_EQ(TaskController::Get()->PendingMainThreadTaskCount(), 2u);
  // Posted after the count above, which therefore covers just the loop's work and the control
  // event.
  loop.PostTask(Task([] { MessageLoop::current()->Quit(); }), 0);
  loop.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"control event", "loop task"}));
}

TEST_F(EnginePumpTest, IdleMainPumpBlocksUntilAPostFromAnotherThread) {
  MessageLoop loop(MessageLoop::kIpcParentLoop);
  std::atomic<bool> posted{false};
  base::test::RunOnOtherThread([&] {
    // Posted before the run starts or while it blocks; either way the run ends with it.
    loop.PostTask(Task([] { MessageLoop::current()->Quit(); }), 0);
    posted = true;
  });
  loop.Run();
  EXPECT_TRUE(posted);
}

TEST_F(EnginePumpTest, DelayedWorkArmsTheTimerInWholeMilliseconds) {
  // With a running clock, time passing between reading now and arming the timer would shorten the
  // delay, and 25000 microseconds could arm as 24 ms.
  base::test::FrozenClock clock(10000);
  MessageLoop loop(MessageLoop::kIpcParentLoop);
  auto* pump = static_cast<MessagePump*>(loop.pump());
  const base::TimeTicks now = base::TimeTicks::Now();
  // Fractions are cut off, not rounded: 1500 microseconds arm 1 ms and 999 arm 0. A time already
  // past, such as -2000, arms 0 instead of a negative delay.
  const struct {
    int64_t mDelayUs;
    int64_t mArmedMs;
  } rows[] = {{1500, 1}, {999, 0}, {-2000, 0}, {25000, 25}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mDelayUs);
    pump->ScheduleDelayedWork(now + base::TimeDelta::FromMicroseconds(row.mDelayUs));
    EXPECT_EQ(pump->LastArmedDelayMs(), row.mArmedMs);
  }
}

TEST_F(EnginePumpTest, DelayedLoopTaskRunsThroughTheEngineTimer) {
  MessageLoop loop(MessageLoop::kIpcParentLoop);
  bool ran = false;
  // A loop of a component-model thread hands delayed tasks to the thread, whose timer runs them.
  loop.PostTask(Task([&] {
                  ran = true;
                  MessageLoop::current()->Quit();
                }),
                5);
  loop.Run();
  EXPECT_TRUE(ran);
}

using EnginePumpDeathTest = EnginePumpTest;

// EXPECT_DEATH runs its statement in a child process and matches the text as a regular expression,
// so brackets and bars in the assertion need escaping. The parent's loops and threads are
// untouched.
TEST_F(EnginePumpDeathTest, PumpsStopOnTheWrongThread) {
  EXPECT_DEATH(base::test::RunOnOtherThread([] {
                 MessageLoop loop(MessageLoop::kIpcParentLoop);
                 loop.Run();
               }),
               "HLV_RELEASE_ASSERT\\(BQ_IsMainThread\\(\\)\\) \\(Use "
               "halvane::ipc::MessagePumpForNonMainThreads instead!\\)");
  // The first Run() is answered by the shell hook, so it takes a second one to reach the thread
  // check.
  EXPECT_DEATH(base::test::RunOnOtherThread([] {
                 MessageLoop loop(MessageLoop::kIpcChildLoop);
                 loop.Run();  // the shell's run
                 loop.Run();
               }),
               "HLV_RELEASE_ASSERT\\(BQ_IsMainThread\\(\\)\\)");
  // The reverse case: the fixture made this thread the main one, and the pumps for other threads
  // refuse it.
  EXPECT_DEATH(
      {
        MessageLoop loop(MessageLoop::kIpcNonMainLoop, MainThreadObject());
        loop.Run();
      },
      "HLV_RELEASE_ASSERT\\(!BQ_IsMainThread\\(\\)\\) \\(Use halvane::ipc::MessagePump "
      "instead!\\)");
  EXPECT_DEATH(
      {
        MessageLoop loop(MessageLoop::kIpcNonMainUILoop);
        loop.Run();
      },
      "HLV_RELEASE_ASSERT\\(!BQ_IsMainThread\\(\\)\\) \\(Use halvane::ipc::MessagePump "
      "instead!\\)");
  // Arming the timer has its own thread check, so this case stops without Run() being called.
  EXPECT_DEATH(base::test::RunOnOtherThread([] {
                 MessageLoop loop(MessageLoop::kIpcParentLoop);
                 loop.pump()->ScheduleDelayedWork(base::TimeTicks::Now());
               }),
               "HLV_RELEASE_ASSERT\\(\\(!mEventTarget && BQ_IsMainThread\\(\\)\\) \\|\\| "
               "mEventTarget->IsOnCurrentThread\\(\\)\\)");
}

// Lives outside the tests because RecordingShell is a plain function and can't capture a local. It
// keeps its value between tests, so a test has to reset it.
int sShellRuns = 0;
bqresult RecordingShell() {
  ++sShellRuns;
  return BQ_OK;
}

TEST_F(EnginePumpTest, ChildMainPumpFirstRunIsTheApplicationShell) {
  AutoEnginePumpHooks hooks(EnginePumpHooks{.runAppShell = RecordingShell});
  sShellRuns = 0;
  MessageLoop loop(MessageLoop::kIpcChildLoop);
  bool ran = false;
  loop.PostTask(Task([&] {
                  ran = true;
                  MessageLoop::current()->Quit();
                }),
                0);
  loop.Run();
  EXPECT_EQ(sShellRuns, 1);
  // The shell did not run the loop's work; the turn loop of the next run does.
  EXPECT_FALSE(ran);
  loop.Run();
  EXPECT_TRUE(ran);
  EXPECT_EQ(sShellRuns, 1);
}

TEST_F(EnginePumpTest, WithoutAShellTheChildPumpSaysSo) {
  EXPECT_EQ(GetEnginePumpHooks().runAppShell(), BQ_ERROR_FAILURE);
}

struct LoopTypeRow {
  const char* mName;
  bool mUiMessageLoop;
  MessageLoop::Type mExpected;
};

TEST_F(EnginePumpTest, EngineThreadsRunTheirMessageLoop) {
  const LoopTypeRow rows[] = {
      {"plain thread", false, MessageLoop::kIpcNonMainLoop},
      {"UI thread", true, MessageLoop::kIpcNonMainUILoop},
  };
  for (const LoopTypeRow& row : rows) {
    SCOPED_TRACE(row.mName);
    ThreadOptions options;
    options.uiMessageLoop = row.mUiMessageLoop;
    RefPtr<bqIThread> thread;
    ASSERT_EQ(bqThreadManager::get().NewThread(bqCString("Engine loop"), options,
                                               getter_AddRefs(thread)),
              BQ_OK);
    // Written on the new thread before it posts the signalling task, so the value is set once the
    // first Wait() returns.
    std::atomic<int> seenType{-1};
    // Resets itself after a successful wait, so the same event can serve both waits without an
    // explicit reset.
    base::WaitableEvent ran(base::WaitableEvent::ResetPolicy::kAutomatic,
                            base::WaitableEvent::InitialState::kNotSignaled);
    ASSERT_EQ(thread->Dispatch(Task([&] {
                                 MessageLoop* loop = MessageLoop::current();
                                 seenType = loop ? int(loop->type()) : -2;
                                 // Tasks posted to the loop arrive as the thread's events.
                                 loop->PostTask(Task([&] { ran.Signal(); }), 0);
                               }),
                               0),
              BQ_OK);
    EXPECT_TRUE(ran.Wait());
    // A second event reaches the thread while it waits, whatever its loop waits for.
    ASSERT_EQ(thread->Dispatch(Task([&] { ran.Signal(); }), 0), BQ_OK);
    EXPECT_TRUE(ran.Wait());
    EXPECT_EQ(seenType.load(), int(row.mExpected));
    EXPECT_EQ(static_cast<bqThread*>(thread.get())->UsesUiMessageLoop(), row.mUiMessageLoop);
    // The dispatched tasks hold references to this iteration's locals, so the thread has to end
    // before they go out of scope.
    EXPECT_EQ(thread->Shutdown(), BQ_OK);
  }
}

TEST_F(EnginePumpTest, BaseThreadWithAnEngineLoopServesDispatchedEvents) {
  base::Thread thread("Engine base thread");
  base::Thread::Options options;
  options.mMessageLoopType = MessageLoop::kIpcNonMainLoop;
  ASSERT_TRUE(thread.StartWithOptions(options));
  base::WaitableEvent ran(base::WaitableEvent::ResetPolicy::kAutomatic,
                          base::WaitableEvent::InitialState::kNotSignaled);
  thread.message_loop()->PostTask(Task([&] { ran.Signal(); }), 0);
  EXPECT_TRUE(ran.Wait());
  // The same event again, now with a 3 ms delay, so the loop's delayed path is covered as well as
  // the immediate one.
  thread.message_loop()->PostTask(Task([&] { ran.Signal(); }), 3);
  EXPECT_TRUE(ran.Wait());
  // Locals are destroyed in reverse order, so without this call the event would go away while the
  // thread that signals it was still running.
  thread.Stop();
}

}  // namespace
}  // namespace halvane::ipc

/*
 * Checks the order in which a message loop runs its tasks, and what it does with tasks, observers
 * and event targets as it is destroyed. Tasks post themselves into a loop bound to the test's
 * thread, and Run returns once one of them has called Quit. Tests of destruction create the loop
 * with new, so that observers, targets and stack-based runnables outlive it and can be inspected.
 * Those runnables count references without freeing anything, which makes a dropped or kept
 * reference visible.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/duvurova/src/base/MessageLoop.h"
#include "ipc/duvurova/src/base/tests/LoopTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/TailDispatch.h"

namespace base {
namespace {

using test::Task;

struct DelayRow {
  const char* mName;
  std::vector<int32_t> mDelaysMs;     // task i is posted i-th with this delay
  std::vector<int> mImmediateOrder;   // what runs before any time passes
  std::vector<int> mDelayedOrder;     // what runs once every delay has passed
};

TEST(MessageLoop, RunsImmediateTasksThenDelayedOnesByTimeAndPostingOrder) {
  const DelayRow rows[] = {
      {"equal times run in posting order", {10, 10, 10}, {}, {0, 1, 2}},
      {"an earlier time overtakes", {20, 10, 15}, {}, {1, 2, 0}},
      {"delay 0 and negative are immediate", {5, 0, -3}, {1, 2}, {0}},
      {"immediate tasks keep their order", {1, 0, 1, 0}, {1, 3}, {0, 2}},
  };
  for (const DelayRow& row : rows) {
    SCOPED_TRACE(row.mName);
    // With time standing still, no delayed task can fall due during the first Run, however slow
    // the machine is.
    test::FrozenClock clock(1000);
    MessageLoop loop(MessageLoop::kDefaultLoop);
    std::vector<int> order;
    for (size_t i = 0; i < row.mDelaysMs.size(); ++i) {
      loop.PostTask(Task([&order, i] { order.push_back(int(i)); }), row.mDelaysMs[i]);
    }
    // Posted last, so the immediate tasks run first. Run then returns with the delayed tasks still
    // queued in the loop.
    loop.PostTask(Task([] { MessageLoop::current()->Quit(); }), 0);
    loop.Run();
    EXPECT_EQ(order, row.mImmediateOrder);

    // Every delayed task is due at once now, so only the heap order decides.
    order.clear();
    clock.AdvanceMs(1000);
    // The earlier Quit ended only the earlier Run, so this one needs its own. The delayed tasks
    // are due and run before Run returns.
    loop.PostTask(Task([] { MessageLoop::current()->Quit(); }), 0);
    loop.Run();
    EXPECT_EQ(order, row.mDelayedOrder);
  }
}

TEST(MessageLoop, QuitFromATaskLetsDueTasksFinish) {
  MessageLoop loop(MessageLoop::kDefaultLoop);
  std::vector<std::string> order;
  loop.PostTask(Task([&] {
                  order.push_back("quit");
                  MessageLoop::current()->Quit();
                  // Posted after Quit, yet it still runs: Run returns only when no due work is
                  // left.
                  MessageLoop::current()->PostTask(Task([&] { order.push_back("posted"); }), 0);
                }),
                0);
  loop.PostTask(Task([&] { order.push_back("queued"); }), 0);
  loop.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"quit", "queued", "posted"}));
  // The mark left by Quit can still be read after Run has returned.
  EXPECT_TRUE(loop.IsShuttingDown());
}

TEST(MessageLoop, NestedRunDefersNonNestableTasks) {
  MessageLoop loop(MessageLoop::kDefaultLoop);
  std::vector<std::string> order;
  loop.PostTask(Task([&] {
                  MessageLoop* current = MessageLoop::current();
                  order.push_back("outer begins");
                  EXPECT_FALSE(current->NestableTasksAllowed());
                  // Posted before the nested task, but the inner Run sets it aside, so it runs
                  // last, back at the outer level.
                  current->PostNonNestableTask(Task([&] { order.push_back("non-nestable"); }));
                  current->PostTask(Task([&] {
                                      order.push_back("nested");
                                      MessageLoop::current()->Quit();
                                    }),
                                    0);
                  // A running task turns nesting off. Without this line the inner Run would not
                  // run the task that quits it, and would not return.
                  current->SetNestableTasksAllowed(true);
                  current->Run();
                  order.push_back("outer ends");
                  // The nested task's Quit ended the inner Run only; the outer one needs its own.
                  current->Quit();
                }),
                0);
  loop.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "nested", "outer ends",
                                             "non-nestable"}));
}

TEST(MessageLoop, NothingRunsWhileNestableTasksAreNotAllowed) {
  MessageLoop loop(MessageLoop::kDefaultLoop);
  int ran = 0;
  loop.PostTask(Task([&] { ++ran; }), 0);
  loop.SetNestableTasksAllowed(false);
  // DoWork returns whether it ran a task. The refused task stays queued and runs once nesting is
  // allowed again.
  EXPECT_FALSE(loop.DoWork());
  TimeTicks next;
  EXPECT_FALSE(loop.DoDelayedWork(&next));
  EXPECT_EQ(ran, 0);
  loop.SetNestableTasksAllowed(true);
  EXPECT_TRUE(loop.DoWork());
  EXPECT_EQ(ran, 1);
}

struct RecordingObserver final : MessageLoop::DestructionObserver {
  void WillDestroyLoop() override {
    ++mCalls;
    if (mAction) {
      mAction();
    }
  }
  int mCalls = 0;
  std::function<void()> mAction;
};

TEST(MessageLoop, DestructionObserversRemovedOrAddedDuringNotification) {
  RecordingObserver first, second, late;
  {
    auto* loop = new MessageLoop(MessageLoop::kDefaultLoop);
    // Runs inside the loop's destructor, while the observers are being walked. The second observer
    // is removed before its turn and gets no call; the late one is added in time to get one.
    first.mAction = [&] {
      loop->RemoveDestructionObserver(&first);
      loop->RemoveDestructionObserver(&second);
      loop->AddDestructionObserver(&late);
    };
    loop->AddDestructionObserver(&first);
    loop->AddDestructionObserver(&second);
    delete loop;
  }
  EXPECT_EQ(first.mCalls, 1);
  EXPECT_EQ(second.mCalls, 0);
  EXPECT_EQ(late.mCalls, 1);
}

TEST(MessageLoop, QuitOutsideRunOnlyLogs) {
  // Errors must be enabled for the message to reach standard error; the level is set back to
  // Disabled below.
  halvane::LogModuleManager::GetModule("duvurova")->SetLevel(halvane::LogLevel::Error);
  MessageLoop loop(MessageLoop::kDefaultLoop);
  testing::internal::CaptureStderr();
  loop.Quit();
  const std::string err = testing::internal::GetCapturedStderr();
  halvane::LogModuleManager::GetModule("duvurova")->SetLevel(halvane::LogLevel::Disabled);
  EXPECT_NE(err.find("Must be inside Run to call Quit"), std::string::npos) << err;
  EXPECT_FALSE(loop.IsShuttingDown());
}

TEST(MessageLoop, EventTargetRefusesOnceTheLoopHasGone) {
  auto* loop = new MessageLoop(MessageLoop::kDefaultLoop);
  // This reference keeps the target alive after the loop is deleted, so that the calls below reach
  // a target without a loop.
  RefPtr<bqISerialEventTarget> target = loop->SerialEventTarget();
  EXPECT_TRUE(target->IsOnCurrentThread());
  test::CountedRunnable live;
  EXPECT_EQ(target->Dispatch(RefPtr<bqIRunnable>(&live), 0), BQ_OK);
  EXPECT_TRUE(loop->DoWork());
  EXPECT_EQ(live.mRuns, 1);
  delete loop;

  EXPECT_FALSE(target->IsOnCurrentThread());
  test::CountedRunnable released, abandoned;
  EXPECT_EQ(target->Dispatch(RefPtr<bqIRunnable>(&released), bqIEventTarget::DISPATCH_FALLIBLE),
            bqresult(0xC1F30001));
  // A fallible dispatch that is refused lets go of the task, so its count returns to zero.
  EXPECT_EQ(released.mRefCnt.load(), 0u);
  EXPECT_EQ(target->Dispatch(RefPtr<bqIRunnable>(&abandoned), 0), bqresult(0xC1F30001));
  // Without that flag the refused task keeps one reference on purpose: it is leaked rather than
  // destroyed by the caller. Here the object is on the stack, so nothing is lost.
  EXPECT_EQ(abandoned.mRefCnt.load(), 1u);
  EXPECT_EQ(target->DelayedDispatch(RefPtr<bqIRunnable>(&released), 5), bqresult(0xC1F30001));
}

TEST(MessageLoop, ALoopOnAThreadWithoutThreadObjectIsItsSerialEventTarget) {
  for (MessageLoop::Type type :
       {MessageLoop::kDefaultLoop, MessageLoop::kUILoop, MessageLoop::kIOLoop}) {
    SCOPED_TRACE(int(type));
    // The thread must start without a target, or the loop would not be the one to fill the slot.
    ASSERT_EQ(halvane::GetCurrentSerialEventTargetSlot(), nullptr);
    {
      MessageLoop loop(type);
      EXPECT_EQ(halvane::GetCurrentSerialEventTargetSlot(), loop.SerialEventTarget());
      EXPECT_EQ(halvane::CallerSerialEventTarget(), loop.SerialEventTarget());
    }
    // The loop's destructor empties the slot, which also lets the next type start from the same
    // state.
    EXPECT_EQ(halvane::GetCurrentSerialEventTargetSlot(), nullptr);
  }
}

struct RecordingShutdownTask final : ShutdownTask {
  bqresult QueryInterface(const bqIID&, void** aResult) override {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++mRefCnt; }
  // Only counts, because the objects live on the test's stack.
  uint32_t Release() override { return --mRefCnt; }
  void TargetShutdown() override { mOrder->push_back(mName); }
  uint32_t mRefCnt = 0;
  std::vector<int>* mOrder;
  int mName;
};

TEST(MessageLoop, ShutdownTasksRunOnceInRegistrationOrder) {
  std::vector<int> order;
  RecordingShutdownTask a, b, c;
  // TargetShutdown writes through mOrder, so it must be set before the loop is destroyed.
  a.mOrder = b.mOrder = c.mOrder = &order;
  a.mName = 1;
  b.mName = 2;
  c.mName = 3;
  auto* loop = new MessageLoop(MessageLoop::kDefaultLoop);
  RefPtr<bqISerialEventTarget> target = loop->SerialEventTarget();
  EXPECT_EQ(target->RegisterShutdownTask(&a), BQ_OK);
  EXPECT_EQ(target->RegisterShutdownTask(&b), BQ_OK);
  EXPECT_EQ(target->RegisterShutdownTask(&a), BQ_OK);  // already listed: once only
  EXPECT_EQ(target->RegisterShutdownTask(&c), BQ_OK);
  EXPECT_EQ(target->UnregisterShutdownTask(&b), BQ_OK);
  // The first call took b off the list, so the second finds nothing and reports an error.
  EXPECT_EQ(target->UnregisterShutdownTask(&b), bqresult(0x8000FFFF));
  delete loop;
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  // Both removal and shutdown gave back the references taken at registration, including the one
  // for the repeated a.
  EXPECT_EQ(a.mRefCnt + b.mRefCnt + c.mRefCnt, 0u);
  // The target outlives its loop but takes no more shutdown tasks, since nothing would run them.
  EXPECT_EQ(target->RegisterShutdownTask(&b), bqresult(0x8000FFFF));
}

// Every release posts the task again, as a task whose destructor posts would.
struct Reposter final : test::CountedRunnable {
  void OnLastRelease() override {
    if (mLoop) {
      // The new reference raises the count from zero to one again, which is harmless only because
      // the object is not freed.
      mLoop->PostTask(RefPtr<bqIRunnable>(this), 0);
    }
  }
  MessageLoop* mLoop = nullptr;
};

TEST(MessageLoop, DestructionGivesUpOnTasksThatKeepPostingAfter100Passes) {
  Reposter reposter;
  auto* loop = new MessageLoop(MessageLoop::kDefaultLoop);
  // Set before posting, so that the first release in the destructor already posts again.
  reposter.mLoop = loop;
  loop->PostTask(RefPtr<bqIRunnable>(&reposter), 0);
  delete loop;
  // Each pass releases the one queued task, which posts itself once more, so releases equal
  // passes.
  EXPECT_EQ(reposter.mLastReleases, 100);
  // The destructor drops queued tasks without running them.
  EXPECT_EQ(reposter.mRuns, 0);
  // The last posting was abandoned, not released into the dead loop.
  EXPECT_EQ(reposter.mRefCnt.load(), 1u);
}

TEST(MessageLoop, PostFromOtherThreadsWakesTheLoop) {
  MessageLoop loop(MessageLoop::kDefaultLoop);
  int ran = 0;
  // The helper joins its thread, so all four tasks are queued before Run starts. They run on this
  // thread, which is why ran needs no lock.
  test::RunOnOtherThread([&] {
    for (int i = 0; i < 3; ++i) {
      loop.PostTask(Task([&] { ++ran; }), 0);
    }
    // MessageLoop::current() is looked up when the task runs, on the loop's thread; the posting
    // thread has no loop of its own.
    loop.PostTask(Task([] { MessageLoop::current()->Quit(); }), 0);
  });
  loop.Run();
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(MessageLoop::current(), &loop);
}

TEST(MessageLoop, ParentAndChildLoopsTakeNoEventTarget) {
  for (MessageLoop::Type type : {MessageLoop::kIpcChildLoop, MessageLoop::kIpcParentLoop}) {
    MessageLoop other(MessageLoop::kDefaultLoop);
    // The pattern names the assertion, so a death from another cause, such as the second loop on
    // this thread, does not pass.
    EXPECT_DEATH(MessageLoop(type, other.SerialEventTarget()),
                 "HLV_RELEASE_ASSERT\\(!aEventTarget\\)");
  }
}

}  // namespace
}  // namespace base

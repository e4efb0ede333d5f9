/*
 * Checks how tasks added during a main-thread event are held back, grouped by destination and
 * handed over once the event is done. A recording target stands in for a task queue: it stores the
 * groups it receives, and the test runs them itself to see their order. Other cases cover a state
 * change raised outside an event and dispatch through the main thread's own tail-dispatching
 * target, including refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"

namespace halvane {
namespace {

// A tail-dispatching target that keeps what it is given, as a task queue would queue it.
class RecordingTarget final : public TailDispatchingTarget {
 public:
  RecordingTarget() : TailDispatchingTarget(true) {}
  bqresult QueryInterface(const bqIID&, void** aResult) override {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  // A plain counter that starts at zero, so the object may be shared only within one thread; the
  // first RefPtr brings it to 1.
  uint32_t AddRef() override { return ++mRefCnt; }
  uint32_t Release() override {
    // The count is copied first because the member is gone once the object has deleted itself.
    const uint32_t count = --mRefCnt;
    if (count == 0) {
      delete this;
    }
    return count;
  }
  // Stores the runnable without running it, along with the reason, so a test can inspect the group
  // and choose when to run it.
  bqresult DispatchWithReason(RefPtr<bqIRunnable>&& aRunnable, DispatchReason aReason) override {
    mReceived.push_back({std::move(aRunnable), aReason});
    return BQ_OK;
  }
  // Joins the same list with a different reason, which lets a test tell a direct dispatch from a
  // tail dispatch.
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t) override {
    return DispatchWithReason(std::move(aRunnable), DispatchReason::NormalDispatch);
  }
  bqresult RegisterShutdownTask(ShutdownTask*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult UnregisterShutdownTask(ShutdownTask*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  uint32_t GetFeatures() override { return SUPPORTS_BASE; }
  // Answers false even on the test thread, so this target counts as a foreign destination.
  bool IsRunningOnCurrentThread() override { return false; }
  halvane::TailDispatcher& TailDispatcher() override { HLV_CRASH("no tasks run here"); }
  bool MayHaveTailTasks() override { return false; }
  bool IsTailDispatcherAvailable() override { return false; }
  bqIEventTarget* AsEventTarget() override { return this; }

  struct Received {
    RefPtr<bqIRunnable> mRunnable;
    DispatchReason mReason;
  };
  std::vector<Received> mReceived;

 private:
  ~RecordingTarget() override = default;
  uint32_t mRefCnt = 0;
};

class TailDispatchTest : public testing::ThreadSystemTest {};

TEST_F(TailDispatchTest, TasksForOtherTargetsWaitForTheEventAndArriveGrouped) {
  RefPtr<RecordingTarget> q1 = new RecordingTarget();
  RefPtr<RecordingTarget> q2 = new RecordingTarget();
  std::vector<std::string> log;
  auto task = [&](const char* aName) {
    return NewRunnableFunction(aName, [&log, aName] { log.push_back(aName); });
  };
  // A value no correct run produces: if the event did not run, the later comparison with 0 would
  // fail.
  size_t seenDuringEvent = 99;
  TailDispatchingTarget* main = TailDispatchingTarget::MainThread();
  ASSERT_NE(main, nullptr);
  ASSERT_EQ(DispatchToMainThread(NewRunnableFunction(
                "event",
                [&] {
                  TailDispatchingTarget* current = TailDispatchingTarget::GetCurrent();
                  EXPECT_EQ(current->TailDispatcher().AddTask(q1, task("A")), BQ_OK);
                  EXPECT_EQ(current->TailDispatcher().AddTask(q1, task("B")), BQ_OK);
                  EXPECT_EQ(current->TailDispatcher().AddTask(q2, task("C")), BQ_OK);
                  // Added last, yet it must run before the ordinary tasks A and B of the same
                  // group.
                  TailDispatchingTarget::DispatchStateChange(q1, task("state"));
                  seenDuringEvent = q1->mReceived.size() + q2->mReceived.size();
                })),
            BQ_OK);
  // One call runs the event and, before returning, hands the held tasks to their targets.
  ASSERT_TRUE(ProcessNextEventOn(nullptr, false));
  EXPECT_EQ(seenDuringEvent, 0u);
  // The state change, A and B arrive as a single runnable for q1, and C as another for q2.
  ASSERT_EQ(q1->mReceived.size(), 1u);
  ASSERT_EQ(q2->mReceived.size(), 1u);
  EXPECT_EQ(q1->mReceived[0].mReason, TailDispatchingTarget::DispatchReason::TailDispatch);
  EXPECT_EQ(q1->mReceived[0].mRunnable->Run(), BQ_OK);
  EXPECT_EQ(q2->mReceived[0].mRunnable->Run(), BQ_OK);
  // Running q1's group logs state, A, B, and q2's group then adds C.
  EXPECT_EQ(log, (std::vector<std::string>{"state", "A", "B", "C"}));
  // A group holds its destination.
  q1->mReceived.clear();
  // The target owns its list and the list owns the group, so without clearing, this cycle would
  // keep the targets alive after the test.
  q2->mReceived.clear();
}

TEST_F(TailDispatchTest, StateChangesOutsideATaskAreDropped) {
  RefPtr<RecordingTarget> q1 = new RecordingTarget();
  std::atomic<int> destroyed{0};
  TailDispatchingTarget::DispatchStateChange(
      q1, RefPtr<bqIRunnable>(new testing::FunctionRunnable([] {}, &destroyed)));
  // No event is running, so the state change has nowhere to wait: its runnable is destroyed before
  // the call returns, and q1 receives nothing.
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_TRUE(q1->mReceived.empty());
}

TEST_F(TailDispatchTest, MainThreadTargetRunsRunnablesAsTheCallersSerialTarget) {
  TailDispatchingTarget* main = TailDispatchingTarget::MainThread();
  bqISerialEventTarget* during = nullptr;
  ASSERT_EQ(
      main->Dispatch(NewRunnableFunction("r", [&] { during = CallerSerialEventTarget(); }), 0),
      BQ_OK);
  EXPECT_EQ(ProcessPendingEventsFor(nullptr, 0xFFFFFFFFu), BQ_OK);
  // While the runnable runs, the caller's serial target is the target it was dispatched to;
  // afterwards it is the main thread object again.
  EXPECT_EQ(during, static_cast<bqISerialEventTarget*>(main));
  EXPECT_EQ(CallerSerialEventTarget(), static_cast<bqISerialEventTarget*>(MainThreadObject()));
  EXPECT_TRUE(main->IsOnCurrentThread());

  // Set on the class and not on one target, so it must be switched off again below or later tests
  // would have their dispatches refused.
  TailDispatchingTarget::SetRefusingDispatch(true);
  std::atomic<int> destroyed{0};
  EXPECT_EQ(
      main->Dispatch(RefPtr<bqIRunnable>(new testing::FunctionRunnable([] {}, &destroyed)), 0),
      BQ_ERROR_FAILURE);
  TailDispatchingTarget::SetRefusingDispatch(false);
  // The refused runnable is released even though no flags were passed.
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
}  // namespace halvane

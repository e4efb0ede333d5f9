#include <gtest/gtest.h>

#include <atomic>

#include "kelcom/companion/TaskRunnable.h"
#include "kelcom/companion/ThreadBoundCallback.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::testing {
namespace {

using companion::Task;
using companion::TaskRunnable;
using companion::ThreadBoundCallback;

class Counted final : public bqISupports {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  static std::atomic<int> sLive;
  Counted() { ++sLive; }

 private:
  ~Counted() { --sLive; }
};
std::atomic<int> Counted::sLive{0};
BQ_IMPL_ISUPPORTS(Counted, bqISupports)

class RecordingTask final : public Task {
 public:
  explicit RecordingTask(Counted* aCallback) : mCallback(aCallback) {}
  void Run() override {
    mRanOnCaller = mCallback.OnOwningThread();
    mRan = true;
  }
  bqresult Done() override {
    mDoneOnCaller = mCallback.OnOwningThread();
    mTaken = mCallback.Take() != nullptr;
    mDone = true;
    return BQ_OK;
  }
  ThreadBoundCallback<Counted> mCallback;
  std::atomic<bool> mRan{false}, mRanOnCaller{true};
  bool mDone = false, mDoneOnCaller = false, mTaken = false;
};

class CompanionTest : public TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    ASSERT_EQ(BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
  }
  void TearDown() override {
    BackgroundEventTarget::ShutdownBackgroundPools();
    TasksTest::TearDown();
  }
};

TEST_F(CompanionTest, RunStepsGoToTheBackgroundAndDoneStepsComeBack) {
  RefPtr<Counted> callback = new Counted();
  RefPtr<RecordingTask> task = new RecordingTask(callback);
  callback = nullptr;
  RefPtr<TaskQueue> queue = BQ_CreateBackgroundTaskQueue("companion test");
  ASSERT_TRUE(queue);
  for (bqIEventTarget* target : {static_cast<bqIEventTarget*>(queue.get()),
                                 static_cast<bqIEventTarget*>(nullptr)}) {
    RefPtr<RecordingTask> each = target ? task : RefPtr<RecordingTask>(new RecordingTask(new Counted()));
    if (target) {
      TaskRunnable::Dispatch("test", each, target);
    } else {
      TaskRunnable::DispatchBackground("test", each);
    }
    ASSERT_TRUE(RunEventsUntil([&] { return each->mDone; }));
    EXPECT_TRUE(each->mRan);
    EXPECT_FALSE(each->mRanOnCaller);
    EXPECT_TRUE(each->mDoneOnCaller);
    EXPECT_TRUE(each->mTaken);
  }
  task = nullptr;
  EXPECT_EQ(Counted::sLive.load(), 0);
}

TEST_F(CompanionTest, AFailedDispatchStillRunsTheDoneStep) {
  BackgroundEventTarget::ShutdownBackgroundPools();
  RefPtr<RecordingTask> task = new RecordingTask(new Counted());
  TaskRunnable::DispatchBackground("test", task);
  EXPECT_TRUE(task->mDone);
  EXPECT_FALSE(task->mRan);
  ASSERT_EQ(BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
}

TEST(ThreadBoundCallbackDeathTest, DroppingAFullHolderOffItsThreadStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* holder = new ThreadBoundCallback<Counted>(new Counted());
        TestThread other([&] { delete holder; });
        other.Join();
      },
      "drop\\(\\) called on wrong thread!");
  // An emptied holder may go anywhere.
  auto* holder = new ThreadBoundCallback<Counted>(new Counted());
  EXPECT_TRUE(holder->Take());
  TestThread other([&] { delete holder; });
}

}  // namespace
}  // namespace halvane::testing

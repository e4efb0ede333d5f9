// The completion of the "HasPriorData" task: one call of Done with the stored answer, on the
// thread that asked.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"
#include "security/manager/certstorage/HasPriorDataTask.h"

namespace halvane::certstorage {
namespace {

// Records what Done was given so that a test can check it afterwards. The fields are plain, so
// they are to be read on the thread that runs Done.
class RecordingCallback final : public bqICertStorageCallback {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Done(bqresult aResult, bqIVariant* aValue) override {
    ++mCalls;
    mResult = aResult;
    mHasValue = aValue != nullptr;
    if (aValue) {
      bqresult rv = aValue->GetAsBool(&mValue);
      EXPECT_EQ(rv, BQ_OK);
    }
    return mReturn;
  }
  int mCalls = 0;
  bqresult mResult = BQ_OK;
  bool mHasValue = false;
  bool mValue = false;
  // What Done returns to the task; a test sets it to see that the task passes it on unchanged.
  bqresult mReturn = BQ_OK;

 private:
  // Private, so an instance can't live on the stack or be deleted directly; it goes away through
  // its reference count.
  ~RecordingCallback() = default;
};
BQ_IMPL_ISUPPORTS(RecordingCallback, bqICertStorageCallback)

TEST(HasPriorDataTaskTest, DoneGetsTheStoredResultOnce) {
  struct Case {
    bool store;
    bqresult result;
    bool value;
    bqresult doneReturns;
  };
  const Case cases[] = {
      {true, BQ_OK, true, BQ_OK},
      {true, BQ_OK, false, BQ_OK},
      {true, BQ_ERROR_NOT_AVAILABLE, false, BQ_OK},
      // Without a stored result the initial failure is handed on.
      {false, BQ_ERROR_FAILURE, false, BQ_OK},
      // What Done returns is the completion's result.
      {true, BQ_OK, true, BQ_ERROR_UNEXPECTED},
  };
  for (const Case& c : cases) {
    // This reference keeps the recorder alive after the task has released its own, so the fields
    // can still be read.
    RefPtr<RecordingCallback> callback = new RecordingCallback();
    callback->mReturn = c.doneReturns;
    HasPriorDataTask task(callback);
    if (c.store) task.SetResult(c.result, c.value);
    EXPECT_EQ(task.Done(), c.doneReturns);
    EXPECT_EQ(callback->mCalls, 1);
    EXPECT_EQ(callback->mResult, c.result);
    // A variant is handed over for failures too: the BQ_ERROR_NOT_AVAILABLE row still gets one,
    // holding false.
    EXPECT_TRUE(callback->mHasValue);
    EXPECT_EQ(callback->mValue, c.value);

    // A second completion calls nothing.
    EXPECT_EQ(task.Done(), BQ_ERROR_FAILURE);
    EXPECT_EQ(callback->mCalls, 1);
  }
  EXPECT_STREQ(HasPriorDataTask::Name(), "HasPriorData");
}

TEST(HasPriorDataTaskTest, TheCallbackIsReleasedOnItsThreadAfterDone) {
  RefPtr<RecordingCallback> callback = new RecordingCallback();
  auto task = std::make_unique<HasPriorDataTask>(callback);
  // Two references: ours and the task's.
  callback->AddRef();
  // Release returns the references that remain, so an AddRef and Release pair reads the count
  // without changing it.
  EXPECT_EQ(callback->Release(), 2u);
  task->SetResult(BQ_OK, true);
  EXPECT_EQ(task->Done(), BQ_OK);
  callback->AddRef();
  // The count is down from 2 to 1 while the task still exists, so it was Done that let go and not
  // the task's destructor.
  EXPECT_EQ(callback->Release(), 1u);
  task.reset();
}

// EXPECT_DEATH runs the block in a child process, so the stop doesn't end the test run. The
// pattern is a regular expression, hence the escaped parentheses.
TEST(HasPriorDataTaskDeathTest, CompletingOnAnotherThreadStops) {
  EXPECT_DEATH(
      {
        RefPtr<RecordingCallback> callback = new RecordingCallback();
        HasPriorDataTask task(callback);
        halvane::testing::TestThread other([&] { (void)task.Done(); });
        other.Join();
      },
      "drop\\(\\) called on wrong thread!");
}

// The background step stores the answer while the requesting thread waits for it to finish.
TEST(HasPriorDataTaskTest, TheBackgroundStepStoresWhileTheRequesterWaits) {
  // Even rounds store true and odd rounds false, so 50 rounds check 25 of each.
  for (int round = 0; round < 50; ++round) {
    RefPtr<RecordingCallback> callback = new RecordingCallback();
    HasPriorDataTask task(callback);
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    halvane::testing::TestThread background([&] {
      task.SetResult(BQ_OK, round % 2 == 0);
      std::lock_guard<std::mutex> guard(lock);
      done = true;
      finished.notify_one();
    });
    {
      std::unique_lock<std::mutex> guard(lock);
      // The predicate covers a notification sent before the wait begins: done is then already true
      // and the wait returns at once.
      ASSERT_TRUE(finished.wait_for(guard, std::chrono::minutes(1), [&] { return done; }));
    }
    // Joined before Done, so the background thread has finished with the locals it captured by
    // reference.
    background.Join();
    EXPECT_EQ(task.Done(), BQ_OK);
    EXPECT_EQ(callback->mValue, round % 2 == 0);
  }
}

}  // namespace
}  // namespace halvane::certstorage

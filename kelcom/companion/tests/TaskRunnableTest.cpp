/*
 * Exercises background work that reports back to the thread that started it, first through Task
 * objects and then through spawned jobs with handles. RecordingTask notes on which thread its two
 * steps ran and whether its callback could be taken, and Counted shows whether references leaked.
 * The job tests cover delivery, cancellation by dropping a handle, a race between two jobs and a
 * schedule that fails. Results arrive through the test thread's event loop, so the tests have to
 * run events before they look at an outcome.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include "kelcom/companion/SpawnedTask.h"
#include "kelcom/companion/TaskRunnable.h"
#include "kelcom/companion/ThreadBoundCallback.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::testing {
namespace {

using companion::Task;
using companion::TaskRunnable;
using companion::ThreadBoundCallback;

// Counts its live instances, so that a test can show the last reference was released. The counter
// is atomic and the reference count thread-safe because tasks holding an instance travel between
// threads.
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
    // Taking the callback empties the holder on its own thread. The task may then be destroyed on
    // whichever thread drops the last reference, whereas a full holder must not be.
    mTaken = mCallback.Take() != nullptr;
    mDone = true;
    return BQ_OK;
  }
  ThreadBoundCallback<Counted> mCallback;
  // mRanOnCaller starts true, so the test's expectation of false can only be met by a Run that
  // really happened elsewhere. Both are atomic because Run writes them on a background thread and
  // the test reads them on its own.
  std::atomic<bool> mRan{false}, mRanOnCaller{true};
  bool mDone = false, mDoneOnCaller = false, mTaken = false;
};

// Starts the background pools on top of the base fixture and takes them down in reverse order. A
// test that shuts the pools down itself starts them again before it ends, so that TearDown finds
// them running.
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
  // Leaves the task's holder with the only reference, so the count at the end measures what the
  // tasks kept.
  callback = nullptr;
  RefPtr<TaskQueue> queue = BQ_CreateBackgroundTaskQueue("companion test");
  ASSERT_TRUE(queue);
  // The first pass sends the shared task to an explicit queue; the null pass makes a fresh task
  // and uses the general background dispatch.
  for (bqIEventTarget* target : {static_cast<bqIEventTarget*>(queue.get()),
                                 static_cast<bqIEventTarget*>(nullptr)}) {
    RefPtr<RecordingTask> each = target ? task : RefPtr<RecordingTask>(new RecordingTask(new Counted()));
    if (target) {
      TaskRunnable::Dispatch("test", each, target);
    } else {
      TaskRunnable::DispatchBackground("test", each);
    }
    // Done follows Run, so waiting for mDone covers both steps. Done sets the flag from an event
    // on this thread, which is why it needs no atomic.
    ASSERT_TRUE(RunEventsUntil([&] { return each->mDone; }));
    EXPECT_TRUE(each->mRan);
    EXPECT_FALSE(each->mRanOnCaller);
    EXPECT_TRUE(each->mDoneOnCaller);
    EXPECT_TRUE(each->mTaken);
  }
  // The loop's references end with each pass, so this is the last one to the first task. Without
  // clearing it one Counted would still be alive below.
  task = nullptr;
  EXPECT_EQ(Counted::sLive.load(), 0);
}

TEST_F(CompanionTest, AFailedDispatchStillRunsTheDoneStep) {
  // With the pools down the dispatch cannot succeed. No events are run before the checks, so Done
  // must have been called within DispatchBackground itself.
  BackgroundEventTarget::ShutdownBackgroundPools();
  RefPtr<RecordingTask> task = new RecordingTask(new Counted());
  TaskRunnable::DispatchBackground("test", task);
  EXPECT_TRUE(task->mDone);
  EXPECT_FALSE(task->mRan);
  ASSERT_EQ(BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
}

TEST(ThreadBoundCallbackDeathTest, DroppingAFullHolderOffItsThreadStops) {
  // The threadsafe style runs the death test in a freshly executed process, which suits a
  // statement that starts a thread of its own.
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

namespace halvane::testing {
namespace {

using companion::JoinHandle;
using companion::SpawnBackground;
using companion::SpawnLocal;
using companion::WaitForFirst;

TEST_F(CompanionTest, SpawnedJobsDeliverOnTheWaitingThread) {
  std::atomic<bool> offMain{false};
  auto background = SpawnBackground<int>("answer", [&] {
    offMain = !BQ_IsMainThread();
    return 42;
  });
  auto local = SpawnLocal<std::string>("local", [] { return std::string("here"); });
  int answer = 0;
  std::string text;
  bool deliveredOnMain = false;
  background.OnDone([&](int aValue) {
    answer = aValue;
    deliveredOnMain = BQ_IsMainThread();
  });
  local.OnDone([&](std::string aValue) { text = std::move(aValue); });
  // The starting values mean "not delivered yet"; this works because 42 is not zero and "here" is
  // not empty.
  ASSERT_TRUE(RunEventsUntil([&] { return answer && !text.empty(); }));
  EXPECT_EQ(answer, 42);
  EXPECT_TRUE(offMain);
  EXPECT_TRUE(deliveredOnMain);
  EXPECT_EQ(text, "here");
}

TEST_F(CompanionTest, DroppingAHandleCancelsItsJob) {
  bool ran = false;
  {
    // The handle dies at the end of the inner block, before any event has run, so the local job is
    // cancelled before its turn comes.
    auto local = SpawnLocal<int>("dropped", [&] {
      ran = true;
      return 1;
    });
  }
  RunEventsFor(20);
  EXPECT_FALSE(ran);

  // A job that already finished: its outcome is discarded once the handle is gone.
  bool delivered = false;
  {
    auto background = SpawnBackground<int>("finished", [] { return 1; });
    background.OnDone([&](int) { delivered = true; });
  }
  // Gives a result that is already on its way time to arrive, so that a wrongly kept callback
  // would show up.
  RunEventsFor(50);
  EXPECT_FALSE(delivered);
}

TEST_F(CompanionTest, WaitForFirstDeliversTheWinnerAndCancelsTheOther) {
  std::atomic<bool> release{false};
  // Spins until the test sets release, so this job cannot finish first and the local job is
  // certain to win.
  auto slow = SpawnBackground<int>("slow", [&] {
    while (!release) SleepMs(1);
    return 1;
  });
  auto fast = SpawnLocal<std::string>("fast", [] { return std::string("first"); });
  std::optional<std::variant<int, std::string>> outcome;
  int answers = 0;
  WaitForFirst<int, std::string>(std::move(slow), std::move(fast),
                                 [&](std::variant<int, std::string> aOutcome) {
                                   outcome = std::move(aOutcome);
                                   ++answers;
                                 });
  ASSERT_TRUE(RunEventsUntil([&] { return outcome.has_value(); }));
  // Lets the losing job end while release, which it reads by reference, still exists. The events
  // run next would deliver its late result, and answers staying at 1 shows that it was discarded.
  release = true;
  RunEventsFor(50);
  EXPECT_EQ(answers, 1);
  ASSERT_EQ(outcome->index(), 1u);
  EXPECT_EQ(std::get<1>(*outcome), "first");
}

TEST_F(CompanionTest, AFailedScheduleIsLoggedAndTheJobDropped) {
  BackgroundEventTarget::ShutdownBackgroundPools();
  char pattern[] = "/tmp/companion_log.XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern has to be a writable array; afterwards
  // it holds the directory name that rmdir needs.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string base = std::string(pattern) + "/log";
  LogModuleManager::SetLogFilePath(base.c_str());
  LogModuleManager::SetIsSync(true);
  LogModuleManager::GetModule("companion::tasks")->SetLevel(LogLevel::Warning);
  bool ran = false;
  {
    auto job = SpawnBackground<int>("orphan", [&] {
      ran = true;
      return 1;
    });
  }
  LogModuleManager::GetModule("companion::tasks")->SetLevel(LogLevel::Disabled);
  LogModuleManager::SetLogFilePath("");
  // The log is read under the base path plus .hlv_log, an extension that was not part of the path
  // given to the logger.
  std::ifstream in(base + ".hlv_log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("dispatch for spawned task 'orphan' failed: BQ_ERROR_FAILURE"),
            std::string::npos)
      << text.str();
  EXPECT_FALSE(ran);
  // The file has to go first, because rmdir removes only empty directories.
  unlink((base + ".hlv_log").c_str());
  rmdir(pattern);
  ASSERT_EQ(BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
}

}  // namespace
}  // namespace halvane::testing

// Handle watchers: signalled events and exiting children run the runnable once on the target.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/HandleWatcher.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/kernel32_sync.h"

namespace halvane::testing {
namespace {

// Gives each test a fresh event and a way to run main-thread events for a limited time. The tests
// keep their watcher holder as a local, so it is gone before TearDown closes the event.
class HandleWatcherTest : public ThreadSystemTest {
 protected:
  void SetUp() override {
    ThreadSystemTest::SetUp();
    // The event is manual-reset and starts unsignalled, so once set it stays set for the rest of
    // the test.
    mEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(mEvent, nullptr);
  }
  void TearDown() override {
    (void)CloseHandle(mEvent);  // the test is over; a failing close loses nothing
    ThreadSystemTest::TearDown();
  }
  // The runnable keeps only the pointer, so the counter must outlive it.
  RefPtr<bqIRunnable> Counting(std::atomic<int>* aRuns) {
    return RefPtr<bqIRunnable>(new FunctionRunnable([aRuns] { ++*aRuns; }));
  }
  // Runs main-thread events until aDone or about five seconds pass.
  bool RunUntil(const std::function<bool()>& aDone) {
    // Sleeps a millisecond only when no event was waiting, which makes 5000 idle rounds last about
    // five seconds. The condition is asked once more at the end, so a result from the last round
    // still counts.
    for (int i = 0; i < 5000 && !aDone(); ++i) {
      if (!ProcessNextEventOn(nullptr, false)) {
        usleep(1000);
      }
    }
    return aDone();
  }
  HANDLE mEvent = nullptr;
};

TEST_F(HandleWatcherTest, AnAlreadySignalledHandleRunsTheRunnableOnce) {
  ASSERT_TRUE(SetEvent(mEvent));
  std::atomic<int> runs{0};
  HandleWatcherHolder holder;
  ASSERT_TRUE(holder.Watch(mEvent, BQ_GetCurrentThread(), Counting(&runs)));
  EXPECT_TRUE(RunUntil([&] { return runs.load() == 1; }));
  // The runnable may run before the watch is marked as ended, so the two are waited for
  // separately.
  EXPECT_TRUE(RunUntil([&] { return !holder.get()->IsWatchingForTesting(); }));
  // A second run would be a bug that arrives late, so it gets 20 ms to show up before the count is
  // read.
  usleep(20000);
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFFu);
  EXPECT_EQ(runs.load(), 1);  // a manual-reset event stays signalled, but fires one watch once
}

TEST_F(HandleWatcherTest, WatchingTwiceRunsOnlyTheSecond) {
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  HandleWatcherHolder holder;
  ASSERT_TRUE(holder.Watch(mEvent, BQ_GetCurrentThread(), Counting(&first)));
  // Watching again on the same holder replaces the first watch without a call to Stop.
  ASSERT_TRUE(holder.Watch(mEvent, BQ_GetCurrentThread(), Counting(&second)));
  ASSERT_TRUE(SetEvent(mEvent));
  EXPECT_TRUE(RunUntil([&] { return second.load() == 1; }));
  usleep(20000);
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFFu);
  EXPECT_EQ(first.load(), 0);
  holder.Reset();
  EXPECT_EQ(holder.get(), nullptr);
}

TEST_F(HandleWatcherTest, StopBeforeTheSignalRunsNothing) {
  std::atomic<int> runs{0};
  HandleWatcherHolder holder;
  ASSERT_TRUE(holder.Watch(mEvent, BQ_GetCurrentThread(), Counting(&runs)));
  holder.Stop();
  ASSERT_TRUE(SetEvent(mEvent));
  usleep(20000);
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFFu);
  EXPECT_EQ(runs.load(), 0);
  // Stop ends the watch but leaves the watcher in the holder, while Reset also drops it.
  EXPECT_FALSE(holder.get()->IsWatchingForTesting());
}

TEST_F(HandleWatcherTest, TargetShutdownStopsTheWatchAndSaysSo) {
  // The shutdown message is searched for in the log file at the end, so the module must be logging
  // before the watch starts.
  LogModuleManager::GetModule("HandleWatcher")->SetLevel(LogLevel::Debug);

  RefPtr<bqIThread> worker;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("Watched"), getter_AddRefs(worker)), BQ_OK);
  std::atomic<int> runs{0};
  HandleWatcherHolder holder;
  ASSERT_TRUE(holder.Watch(mEvent, worker, Counting(&runs)));
  ASSERT_EQ(worker->Shutdown(), BQ_OK);
  // The watch must already be over when Shutdown returns, so nothing is waited for here.
  EXPECT_FALSE(holder.get()->IsWatchingForTesting());
  ASSERT_TRUE(SetEvent(mEvent));
  usleep(20000);
  EXPECT_EQ(runs.load(), 0);
  // A target that has shut down refuses new watches.
  EXPECT_FALSE(holder.Watch(mEvent, worker, Counting(&runs)));
  LogModuleManager::GetModule("HandleWatcher")->SetLevel(LogLevel::Disabled);

  // The family's tests log into one file.
  std::ifstream in(LogFilePath());
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_NE(content.str().find("Target shutdown: HW "), std::string::npos);
}

TEST_F(HandleWatcherTest, AProcessHandleFiresWhenTheChildExits) {
  // CreateProcessW may write to the command line, so it is passed in a modifiable string.
  std::u16string command = u"sh -c \"sleep 0.1\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(CreateProcessW(reinterpret_cast<LPCWSTR>(u"C:\\bin\\sh"),
                             reinterpret_cast<LPWSTR>(command.data()), nullptr, nullptr, FALSE, 0,
                             nullptr, nullptr, &startup, &process));
  std::atomic<int> runs{0};
  HandleWatcherHolder holder;
  // A process handle becomes signalled when the process ends, so it can be watched like an event.
  ASSERT_TRUE(holder.Watch(process.hProcess, BQ_GetCurrentThread(), Counting(&runs)));
  EXPECT_TRUE(RunUntil([&] { return runs.load() == 1; }));
  // Starts at 1 so that the expected 0 can only come from the call.
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
  EXPECT_EQ(code, 0u);
  // Drops the watcher before the handle it watched is closed.
  holder.Reset();
  (void)CloseHandle(process.hThread);  // handles of a finished child
  (void)CloseHandle(process.hProcess);
}

}  // namespace
}  // namespace halvane::testing

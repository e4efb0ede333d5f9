// The update code that runs on more than one thread: threads racing for the process-wide update
// mutex, and the update processor's staging thread with its hand-back to the main thread. Also
// run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kelcom/build/KelcomInit.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/components/bqIComponentManager.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/EngineAppData.h"
#include "toolkit/vre/UpdateLock.h"
#include "toolkit/vre/UpdateProcessor.h"
#include "toolkit/vre/VreServicesHooks.h"
#include "toolkit/vre/tests/FreshProcess.h"
#include "toolkit/vre/tests/RecorderSupport.h"

using namespace halvane;
using namespace halvane::vretest;

namespace {

// Four threads, each with its own mutex object, try 200 times each. The counter "holders" is
// touched only between TryLock and Unlock, so it can exceed 1 only if two threads are inside
// together.
TEST(UpdateMutexThreads, OneThreadHoldsTheProcessWideMutexAtATime) {
  const std::string scratch = MakeScratch("mutexrace");
  bqDirectoryService::Create();
  ASSERT_EQ(
      bqDirectoryService::gService->Set("UpdRootD", halvane::testing::FileFor(scratch + "/root")),
      BQ_OK);
  std::atomic<int> holders{0};
  std::atomic<int> acquired{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      RefPtr<bqUpdateMutex> mutex = new bqUpdateMutex();
      for (int i = 0; i < 200; ++i) {
        bool locked = false;
        // A refused attempt is skipped and not repeated, so the number of successes varies from
        // run to run and only "more than none" can be checked.
        if (mutex->TryLock(&locked) != BQ_OK || !locked) continue;
        // fetch_add returns the value before the addition: 0 means nobody else was inside, 1 or
        // more means an overlap.
        if (holders.fetch_add(1) != 0) overlap = true;
        acquired.fetch_add(1);
        // This must come before Unlock. The other way round, the next holder could still see this
        // thread's count and report a false overlap.
        holders.fetch_sub(1);
        (void)mutex->Unlock();  // always succeeds
      }
    });
  }
  // All threads must be done before the results are read and before the directory service they use
  // goes away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_GT(acquired.load(), 0);
  bqDirectoryService::Shutdown();
  RemoveScratch(scratch);
}

// A component model with the directories the processor asks for; the updater is the recording
// program.
struct StagingSetUp {
  explicit StagingSetUp(const std::string& aScratch) : mScratch(aScratch) {
    for (const char* dir : {"/app", "/root", "/root/updates", "/root/updates/0"}) {
      EXPECT_EQ(mkdir((mScratch + dir).c_str(), 0700), 0);
    }
    WriteFile(mScratch + "/app/orlest.exe", "");
    EXPECT_EQ(symlink(VRE_TEST_RECORDER, (mScratch + "/app/updater").c_str()), 0);
    // No status file is written here. Each test decides on its own whether an update is waiting.
    WriteFile(mScratch + "/root/updates/0/update.version", "null");
    setenv("VRE_RECORD_FILE", (mScratch + "/record").c_str(), 1);
    SetAppDataString(&mData.version, "100.0");
    // The global points into this object, so it is valid only as long as the object lives and is
    // cleared in the destructor.
    gEngineAppData = &mData;
    bqCOMPtr<bqIFile> app = halvane::testing::FileFor(mScratch + "/app");
    EXPECT_EQ(BQ_InitKelcom(getter_AddRefs(mManager), app, nullptr), BQ_OK);
    // Read only after the component model has started, since the set-up relies on that start for
    // the directory service.
    bqDirectoryService* service = bqDirectoryService::gService;
    EXPECT_EQ(service->Set("VREExeF", halvane::testing::FileFor(mScratch + "/app/orlest.exe")),
              BQ_OK);
    // "ZreD" is the program directory the component model was started with.
    EXPECT_EQ(service->Set("UpdRootD", halvane::testing::FileFor(mScratch + "/root")), BQ_OK);
  }
  // forget() gives the reference to the shutdown call, so mManager holds nothing when it is
  // destroyed afterwards.
  ~StagingSetUp() {
    EXPECT_EQ(BQ_ShutdownKelcom(mManager.forget()), BQ_OK);
    gEngineAppData = nullptr;
  }
  std::string mScratch;
  EngineAppData mData;
  bqCOMPtr<bqIServiceManager> mManager;
};

// The hook that counts here captures nothing, hence a variable at file level. It is atomic so that
// a call from another thread would also be counted properly.
std::atomic<int> sRefreshes{0};

TEST(UpdateProcessorThread, NothingReadyEndsTheStagingThread) {
  const std::string scratch = MakeScratch("staging");
  // The second call follows at once and counts on the staging state lasting until this thread
  // handles events, so it gets BQ_ERROR_IN_PROGRESS however fast the staging thread is. The loop
  // then runs events until the hand-back has cleared the state.
  IN_FRESH_PROCESS({
    StagingSetUp setUp(scratch);
    RefPtr<bqUpdateProcessor> processor = new bqUpdateProcessor();
    ASSERT_EQ(processor->ProcessUpdate(), BQ_OK);
    EXPECT_TRUE(processor->IsStagingForTesting());
    EXPECT_EQ(processor->ProcessUpdate(), BQ_ERROR_IN_PROGRESS);
    while (processor->IsStagingForTesting()) ProcessNextEventOn(nullptr, true);
    EXPECT_FALSE(Exists(scratch + "/record")) << "no updater without a status";
  });
  // Runs in the outer process, after the one that used the directory has ended.
  RemoveScratch(scratch);
}

TEST(UpdateProcessorThread, AStagingUpdaterIsWatchedUntilItEnds) {
  const std::string scratch = MakeScratch("staging");
  IN_FRESH_PROCESS({
    StagingSetUp setUp(scratch);
    WriteFile(scratch + "/root/updates/0/update.status", "pending");
    vre::VreServicesHooks hooks = vre::GetVreServicesHooks();
    hooks.refreshUpdateStatus = [] {
      // The count shows that the status is refreshed exactly once after the updater has ended.
      sRefreshes.fetch_add(1);
      return true;
    };
    AutoSeamOverride guard(vre::VreServicesSeam(), hooks);
    RefPtr<bqUpdateProcessor> processor = new bqUpdateProcessor();
    ASSERT_EQ(processor->ProcessUpdate(), BQ_OK);
    while (processor->IsStagingForTesting() || sRefreshes.load() == 0) {
      // The loop needs both conditions: the end of staging and the refresh must each have happened
      // before the count is checked. Passing true lets the call wait for an event instead of
      // spinning.
      ProcessNextEventOn(nullptr, true);
    }
    EXPECT_EQ(sRefreshes.load(), 1);
    Record record;
    ASSERT_TRUE(WaitForRecord(scratch + "/record", &record));
    ASSERT_EQ(record.mArgs.size(), 7u);
    EXPECT_EQ(record.mArgs[6], "-1");
    EXPECT_EQ(record.mArgs[3], WindowsPath8(scratch + "/app"));
  });
  RemoveScratch(scratch);
}

// A process that cannot be found counts as ended, so waiting for it succeeds. A process still
// running when the time is up gives BQ_ERROR_ABORT, here with a time-out of 0 on the test's own
// pid.
TEST(UpdateProcessor, WaitingForAMissingProcessSucceeds) {
  RefPtr<bqUpdateProcessor> processor = new bqUpdateProcessor();
  EXPECT_EQ(processor->WaitForProcessExit(0x7FFFFFF0u, 100), BQ_OK);
  // This process does not end within the time-out.
  EXPECT_EQ(processor->WaitForProcessExit(GetCurrentProcessId(), 0), BQ_ERROR_ABORT);
}

TEST(UpdateProcessor, NoMaintenanceServiceKeyOnThisHost) {
  const std::string scratch = MakeScratch("regkey");
  WriteFile(scratch + "/orlest.exe", "");
  RefPtr<bqUpdateProcessor> processor = new bqUpdateProcessor();
  bool exists = true;
  // Without a directory service the program's path cannot be had, which is an error. Once
  // "VREExeF" is set, the same question succeeds and the answer is simply no.
  EXPECT_EQ(processor->GetServiceRegKeyExists(&exists), BQ_ERROR_SERVICE_NOT_AVAILABLE);
  bqDirectoryService::Create();
  ASSERT_EQ(bqDirectoryService::gService->Set("VREExeF",
                                              halvane::testing::FileFor(scratch + "/orlest.exe")),
            BQ_OK);
  ASSERT_EQ(processor->GetServiceRegKeyExists(&exists), BQ_OK);
  EXPECT_FALSE(exists);
  bqDirectoryService::Shutdown();
  RemoveScratch(scratch);
}

// The restarted copy is this program with this test's own arguments, so it runs this test again;
// there it only records its command line.
TEST(UpdateProcessor, AutomaticRestartEndsWithTheRestartPid) {
  // Only the restarted copy finds this variable set. It must return from this branch, because
  // going on would restart the program again and again.
  if (const char* target = getenv("VRE_RESTARTED_COPY_RECORD")) {
    std::string cmdline = ReadFile("/proc/self/cmdline");
    std::string text;
    size_t start = 0;
    for (size_t i = 0; i < cmdline.size(); ++i) {
      // In /proc/self/cmdline each argument ends with a NUL, so "a", NUL, "b", NUL becomes the
      // lines "arg=a" and "arg=b".
      if (cmdline[i] == 0) {
        text += "arg=" + cmdline.substr(start, i - start) + "\n";
        start = i + 1;
      }
    }
    // The text is written under another name and then renamed. The rename is a single step, so the
    // waiting parent never reads half a record.
    WriteFile(std::string(target) + ".part", text);
    ASSERT_EQ(rename((std::string(target) + ".part").c_str(), target), 0);
    return;
  }
  const std::string scratch = MakeScratch("restart");
  setenv("VRE_RESTARTED_COPY_RECORD", (scratch + "/record").c_str(), 1);
  // The copy gets the same arguments as this run, which may select many tests. The filter in the
  // environment narrows it to this one.
  setenv("GTEST_FILTER", "UpdateProcessor.AutomaticRestartEndsWithTheRestartPid", 1);
  RefPtr<bqUpdateProcessor> processor = new bqUpdateProcessor();
  const char16_t* extra[] = {u"--extra", u"two words"};
  int32_t pid = 0;
  ASSERT_EQ(processor->AttemptAutomaticApplicationRestartWithLaunchArgs(extra, 2, &pid), BQ_OK);
  EXPECT_GT(pid, 0);
  // The copy has its environment by now. Left set, the variables would affect the rest of this
  // process.
  unsetenv("GTEST_FILTER");
  unsetenv("VRE_RESTARTED_COPY_RECORD");
  Record record;
  ASSERT_TRUE(WaitForRecord(scratch + "/record", &record));
  ASSERT_GE(record.mArgs.size(), 5u);
  // Counting from the end keeps the checks independent of how many arguments this test program was
  // itself started with.
  const size_t n = record.mArgs.size();
  EXPECT_EQ(record.mArgs[n - 4], "--extra");
  EXPECT_EQ(record.mArgs[n - 3], "two words");
  EXPECT_EQ(record.mArgs[n - 2], "-restart-pid");
  // The pid passed on is that of the old process, the one the copy has to wait for, and not the
  // new pid returned above.
  EXPECT_EQ(record.mArgs[n - 1], std::to_string(getpid()));
  RemoveScratch(scratch);
}

}  // namespace

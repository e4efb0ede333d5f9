// The start-up lock: one holder per program across processes, the same lock for every request
// while it lives, the asynchronous attempt on its background queue, and what the last release
// leaves behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <string>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "toolkit/components/remote/RemoteInstanceService.h"
#include "toolkit/components/remote/tests/RemoteTestSupport.h"

namespace {

namespace fs = std::filesystem;
using halvane::RemoteInstanceService;
using halvane::StartupLock;
using halvane::StartupLockPromise;

// Drops the first two characters, the drive and its colon, and turns backslashes round, so
// "X:\tmp\a" becomes "/tmp/a". Each character is cast to a char, so only ASCII paths come through
// unchanged.
std::string HostPath(bqIFile* aFile) {
  bqString path;
  EXPECT_EQ(aFile->GetPath(path), BQ_OK);
  std::string narrow;
  for (char16_t c : std::u16string_view(path.get(), path.Length()).substr(2)) {
    narrow.push_back(c == u'\\' ? '/' : char(c));
  }
  return narrow;
}

// A gtest fixture is abstract until it has a TestBody; the empty one lets it be a plain member
// here. gtest does not drive a member, so StartupLockTest calls its SetUp and TearDown by hand.
struct Scratch : halvane::testing::ScratchDirTest {
  void TestBody() override {}
};

class StartupLockTest : public halvane::testing::TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    ASSERT_EQ(halvane::BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
    mScratch.SetUp();
    // This process and the helpers it starts share one temporary directory.
    const char* tmp = getenv("TMPDIR");
    // Copied, because setenv may invalidate the pointer getenv gave. An empty optional records
    // that the variable was unset, which TearDown restores differently from an empty value.
    mSavedTmpDir = tmp ? std::optional<std::string>(tmp) : std::nullopt;
    // A helper gets its environment when it is spawned, so this has to be set before a test makes
    // one. SetTempRoot below does the same for this process.
    setenv("TMPDIR", mScratch.Root().c_str(), 1);
    winpal::SetTempRoot(mScratch.Root());
    mService = new RemoteInstanceService();
    mService->SetProgramName(bqCString("TestProgram"));
  }
  void TearDown() override {
    // The service goes while the background pools still run and the scratch directory still
    // exists.
    mService = nullptr;
    halvane::BackgroundEventTarget::ShutdownBackgroundPools();
    if (mSavedTmpDir) {
      setenv("TMPDIR", mSavedTmpDir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    mScratch.TearDown();
    TasksTest::TearDown();
  }

  // Only puts the path together; it neither creates the directory nor takes the lock, so a test
  // may call it at any point.
  std::string LockDirectory() {
    bqCOMPtr<bqIFile> dir;
    EXPECT_EQ(mService->Slot()->LockDirectory(getter_AddRefs(dir)), BQ_OK);
    return HostPath(dir);
  }

  // The outcome of an asynchronous attempt, running this thread's events until it settles.
  bqresult Settle(const RefPtr<StartupLockPromise>& aPromise, RefPtr<StartupLock>* aLock) {
    bool settled = false;
    bqresult result = BQ_ERROR_UNEXPECTED;
    // Both callbacks are delivered as events of this thread, so the plain locals need no lock, but
    // nothing arrives until the events are run below. If neither runs, the result stays
    // BQ_ERROR_UNEXPECTED.
    aPromise->Then(
        BQ_GetCurrentThread(), __func__,
        [&](const RefPtr<StartupLock>& aResolved) {
          *aLock = aResolved;
          result = BQ_OK;
          settled = true;
        },
        [&](bqresult aError) {
          result = aError;
          settled = true;
        });
    // Only a hang reaches this limit.
    EXPECT_TRUE(halvane::testing::RunEventsUntil([&] { return settled; }, 120000));
    return result;
  }

  Scratch mScratch;
  RefPtr<RemoteInstanceService> mService;
  std::optional<std::string> mSavedTmpDir;
};

TEST_F(StartupLockTest, TheLockLivesInTheLowerCasedProgramDirectoryUntilItsLastHolderGoes) {
  const std::string dir = LockDirectory();
  EXPECT_EQ(fs::path(dir).filename(), "testprogram");
  RefPtr<StartupLock> first = mService->LockStartup();
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::exists(dir + "/parent.lock"));
  RefPtr<StartupLock> second = mService->LockStartup();
  EXPECT_EQ(first.get(), second.get()) << "a living lock is handed out again";
  RefPtr<StartupLock> third;
  ASSERT_EQ(Settle(mService->AsyncLockStartup(1000), &third), BQ_OK);
  EXPECT_EQ(first.get(), third.get());

  first = nullptr;
  third = nullptr;
  EXPECT_TRUE(fs::exists(dir + "/parent.lock")) << "one holder is left";
  // This takes the count from 1 to 0: the slot forgets the lock, then the destructor unlocks,
  // deletes the file and removes the directory, all before the assignment returns. The checks
  // below need no waiting.
  second = nullptr;
  EXPECT_FALSE(fs::exists(dir + "/parent.lock"));
  EXPECT_FALSE(fs::exists(dir)) << "the empty directory goes with it";

  RefPtr<StartupLock> again = mService->LockStartup();
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::exists(dir + "/parent.lock")) << "made anew";
}

TEST_F(StartupLockTest, AnotherHolderIsWaitedForAndATimeoutOfZeroTriesOnce) {
  RefPtr<StartupLock> held = mService->LockStartup();
  ASSERT_TRUE(held);
  bqCOMPtr<bqIFile> dir;
  ASSERT_EQ(mService->Slot()->LockDirectory(getter_AddRefs(dir)), BQ_OK);
  halvane::ProfileDirectoryLock other;
  // With 0 the loop tries once, sleeps 100 ms and then finds that about 100 < 0 is false, so it
  // fails after that one sleep. The -5 below takes the same path.
  EXPECT_EQ(halvane::AcquireDirectoryLock(dir, 0, other), BQ_ERROR_FAILURE);
  EXPECT_EQ(halvane::AcquireDirectoryLock(dir, -5, other), BQ_ERROR_FAILURE);
  EXPECT_FALSE(other.IsLocked());

  // A second program waits while this one holds the lock and gets it once it is released.
  remote_testing::Helper helper({"startup", "TestProgram"});
  // The helper reports this before it asks for the lock, so it may make its first try before or
  // after the release below. Its 5 s time-out covers both orders.
  ASSERT_EQ(helper.Line(), "waiting");
  held = nullptr;
  EXPECT_EQ(helper.Line(), "locked");
  // Now this process is the one kept out.
  RefPtr<StartupLock> refused;
  EXPECT_EQ(Settle(mService->AsyncLockStartup(0), &refused), BQ_ERROR_FAILURE);
  EXPECT_FALSE(refused);
  // The end of its input lets the helper's main return, which drops its lock. Waiting for its exit
  // makes sure the lock is free before the next attempt.
  helper.Release();
  helper.Wait();
  RefPtr<StartupLock> mine;
  // Any elapsed time is below infinity, so only getting the lock or failing to create the
  // directory ends this loop.
  EXPECT_EQ(Settle(mService->AsyncLockStartup(std::numeric_limits<double>::infinity()), &mine),
            BQ_OK);
  EXPECT_TRUE(mine);
}

TEST_F(StartupLockTest, CallersDuringOneAttemptShareItsPromise) {
  RefPtr<StartupLockPromise> first = mService->AsyncLockStartup(1000);
  RefPtr<StartupLockPromise> second = mService->AsyncLockStartup(1000);
  EXPECT_EQ(first.get(), second.get());
  RefPtr<StartupLock> a;
  RefPtr<StartupLock> b;
  ASSERT_EQ(Settle(first, &a), BQ_OK);
  // The promise has settled by now; a late Then still gets the same value.
  ASSERT_EQ(Settle(second, &b), BQ_OK);
  EXPECT_EQ(a.get(), b.get());
  // Settled, the attempt is no longer pending: a synchronous request is allowed again.
  RefPtr<StartupLock> c = mService->LockStartup();
  EXPECT_EQ(a.get(), c.get());
}

TEST_F(StartupLockTest, ADirectoryThatCannotBeMadeRejectsWithItsCode) {
  winpal::InjectFault("CreateDirectoryW", ERROR_ACCESS_DENIED, 0, 100);
  RefPtr<StartupLock> lock;
  EXPECT_EQ(Settle(mService->AsyncLockStartup(std::numeric_limits<double>::infinity()), &lock),
            BQ_ERROR_FILE_ACCESS_DENIED)
      << "the directory's own failure ends even an endless wait";
  EXPECT_FALSE(mService->LockStartup());
  winpal::ClearInjectedFaults();
  // The earlier failures leave nothing behind that blocks a new attempt. The lock returned here is
  // a temporary and is given up at the end of the statement.
  EXPECT_TRUE(mService->LockStartup());
}

TEST_F(StartupLockTest, TheProfileServiceSharesTheStartupsLock) {
  halvane::StartupLockSlot* process = halvane::StartupLockSlot::ForProcess();
  process->SetProgramName(bqCString("SharedProgram"));
  RefPtr<RemoteInstanceService> service = RemoteInstanceService::GetOrCreate();
  RefPtr<StartupLock> startup = service->LockStartup();
  ASSERT_TRUE(startup);
  halvane::StartupLockHandle* handle = nullptr;
  // A time-out of 0 is enough although the lock is held: the living lock is handed out before the
  // directory is tried.
  ASSERT_EQ(halvane::LockStartupForProfiles(0, &handle), BQ_OK);
  EXPECT_EQ(handle->mLock.get(), startup.get());
  // Gives up only the handle's reference; startup still holds the lock, so its directory can be
  // read below.
  halvane::UnlockStartupForProfiles(handle);
  const std::string dir = HostPath(startup->Directory());
  startup = nullptr;
  EXPECT_FALSE(fs::exists(dir + "/parent.lock"));
  // Without a holder it takes a lock of its own, from another thread.
  std::promise<bqresult> taken;
  halvane::testing::TestThread thread([&] {
    halvane::StartupLockHandle* own = nullptr;
    bqresult rv = halvane::LockStartupForProfiles(1000, &own);
    halvane::UnlockStartupForProfiles(own);
    // Set after the unlock, so the waiting test goes on only once this thread has given its lock
    // up.
    taken.set_value(rv);
  });
  EXPECT_EQ(taken.get_future().get(), BQ_OK);
}

using StartupLockDeathTest = StartupLockTest;

// EXPECT_DEATH runs the block in a child process, so the endless attempt and the abort stay out of
// this one.
TEST_F(StartupLockDeathTest, ASynchronousRequestDuringAnAsynchronousOneStops) {
  EXPECT_DEATH(
      {
        RefPtr<StartupLock> holder = mService->LockStartup();
        RefPtr<RemoteInstanceService> other = new RemoteInstanceService();
        other->SetProgramName(bqCString("TestProgram"));
        // Held elsewhere in this process, the other service's attempt stays pending.
        holder->AddRef();
        RefPtr<StartupLockPromise> pending =
            other->AsyncLockStartup(std::numeric_limits<double>::infinity());
        (void)other->LockStartup();
      },
      "HLV_RELEASE_ASSERT\\(!mStartupLockPromise\\) \\(Should not have started an asynchronous "
      "lock attempt\\)");
}

}  // namespace

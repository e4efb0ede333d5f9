// The multi-instance lock of an installation and the update mutex, between objects of one
// process and between processes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/io/bqDirectoryService.h"
#include "platform/hlvglue/StartupState.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/ProcessType.h"
#include "toolkit/vre/UpdateLock.h"
#include "toolkit/vre/VreServicesHooks.h"
#include "toolkit/vre/tests/RecorderSupport.h"

using namespace halvane;
using namespace halvane::vretest;

namespace {

// The hooks read this global when they are called, so a test can change the answer without
// installing new hooks.
std::string sUpdateDirForTest;

// Ignores the installation path it is given and answers with the test's directory in Windows form,
// as "/data/Vendor" becomes "C:\data\Vendor".
bqresult TestUpdateDirectory(const bqAString&, bqAString& aResult) {
  aResult.AssignChars(reinterpret_cast<const char16_t*>(WindowsPath16(sUpdateDirForTest).c_str()));
  return BQ_OK;
}

TEST(InstanceLockPath, FormedFromTheUpdateDirectory) {
  struct Row {
    const char* mUpdateDir;
    bool mFormed;
    const char* mPath;
  } rows[] = {
      {"/data/Vendor/updates/ABC123", true, "C:\\data\\Vendor\\UpdateLock-ABC123"},
      {"/data/Vendor/updates/ABC123/", true, "C:\\data\\Vendor\\UpdateLock-ABC123"},
      {"", false, ""},
  };
  // Starting from a copy of the current hooks leaves the other entries as they were.
  vre::VreServicesHooks hooks = vre::GetVreServicesHooks();
  hooks.updateDirectoryForInstall = [](const bqAString&, bqAString& aResult) {
    if (!sUpdateDirForTest.empty()) {
      aResult.AssignChars(
          reinterpret_cast<const char16_t*>(WindowsPath16(sUpdateDirForTest).c_str()));
    } else {
      // The hook succeeds with an empty result here, so the refusal has to come from
      // InstanceLockPath itself.
      aResult.Truncate();
    }
    return BQ_OK;
  };
  AutoSeamOverride guard(vre::VreServicesSeam(), hooks);
  for (const Row& row : rows) {
    sUpdateDirForTest = row.mUpdateDir;
    bqCString path;
    EXPECT_EQ(InstanceLockPath("UpdateLock", bqString(), path), row.mFormed) << row.mUpdateDir;
    if (row.mFormed) {
      EXPECT_STREQ(path.get(), row.mPath);
    }
  }
  // A path without separators, and no update directory computation at all.
  hooks.updateDirectoryForInstall = [](const bqAString&, bqAString& aResult) {
    // With no separator there is neither a parent directory nor a last component to cut off.
    aResult.AssignChars(u"nohash");
    return BQ_OK;
  };
  AutoSeamOverride noSeparator(vre::VreServicesSeam(), hooks);
  bqCString path;
  EXPECT_FALSE(InstanceLockPath("UpdateLock", bqString(), path));
  // Emptying the seam removes the computation itself, which must be refused like an unusable
  // result.
  vre::VreServicesSeam().Reset();
  EXPECT_FALSE(InstanceLockPath("UpdateLock", bqString(), path));
  // Hooks go back into the seam before the two guards end, undoing the bare Reset above.
  vre::VreServicesSeam().Install(hooks);
}

// A scratch installation whose update directory lies under the scratch directory.
class UpdateLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mScratch = MakeScratch("updlock");
    ASSERT_EQ(mkdir((mScratch + "/install").c_str(), 0700), 0);
    // Only "vendor" is created. The lock lands directly in it, so the deeper "updates/0123ABCD"
    // need not exist.
    ASSERT_EQ(mkdir((mScratch + "/vendor").c_str(), 0700), 0);
    // An empty file is enough, but it has to exist, since a missing application file is not
    // resolved.
    WriteFile(mScratch + "/install/orlest.exe", "");
    sUpdateDirForTest = mScratch + "/vendor/updates/0123ABCD";
    vre::VreServicesHooks hooks = vre::GetVreServicesHooks();
    hooks.updateDirectoryForInstall = TestUpdateDirectory;
    mGuard.emplace(vre::VreServicesSeam(), hooks);
  }
  void TearDown() override {
    // The override goes first, so the hook no longer answers with a directory that is about to be
    // removed.
    mGuard.reset();
    // One test poses as a content process. The type is process-wide, so it is put back for the
    // tests that follow.
    startup::sChildProcessType = PROCESS_TYPE_DEFAULT;
    RemoveScratch(mScratch);
  }
  bqCOMPtr<bqIFile> AppFile() const {
    return halvane::testing::FileFor(mScratch + "/install/orlest.exe");
  }
  std::string LockFile() const { return mScratch + "/vendor/UpdateLock-0123ABCD"; }

  std::string mScratch;
  // Optional, so that a test can end the override early and run without an update directory.
  std::optional<AutoSeamOverride<vre::VreServicesHooks>> mGuard;
};

// Whether another open of the lock file can take byte 0 exclusively.
bool ByteZeroIsFree(const std::string& aHostPath) {
  const std::u16string path = WindowsPath16(aHostPath);
  // OPEN_EXISTING makes the probe fail if no manager has created the file, and the wide sharing
  // flags let it open the file while a manager has it open.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  // The zeroed structure sets the offset to 0, and the length passed below is 1, so exactly the
  // first byte is tried.
  OVERLAPPED overlapped = {};
  const bool free =
      LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &overlapped);
  // Closing the handle also drops the lock if it was obtained, so the probe does not disturb later
  // checks.
  CloseHandle(file);
  return free;
}

TEST_F(UpdateLockTest, TheApplicationFileIsTakenWithLinksResolved) {
  ASSERT_EQ(symlink((mScratch + "/install").c_str(), (mScratch + "/link").c_str()), 0);
  bqCOMPtr<bqIFile> resolved =
      ResolvedAppFile(halvane::testing::FileFor(mScratch + "/link/orlest.exe"));
  ASSERT_TRUE(resolved);
  bqString path;
  ASSERT_EQ(resolved->GetPath(path), BQ_OK);
  // The expected path goes through realpath as well, because the scratch directory may itself lie
  // behind a link.
  char real[4096];
  ASSERT_NE(realpath((mScratch + "/install/orlest.exe").c_str(), real), nullptr);
  EXPECT_EQ(std::u16string(path.get()), WindowsPath16(real));
  EXPECT_FALSE(ResolvedAppFile(halvane::testing::FileFor(mScratch + "/missing.exe")));
  EXPECT_FALSE(ResolvedAppFile(nullptr)) << "no directory service";
}

TEST_F(UpdateLockTest, ASingleProcessRunsAloneAndKeepsItsSharedLock) {
  RefPtr<bqUpdateSyncManager> manager = new bqUpdateSyncManager(AppFile());
  // Starts as true, so the false below must have been written by the call.
  bool others = true;
  ASSERT_EQ(manager->IsOtherInstanceRunning(&others), BQ_OK);
  EXPECT_FALSE(others);
  // An exclusive lock cannot be had beside a shared one, so a refused probe shows that asking
  // about other instances did not cost the manager its own lock.
  EXPECT_FALSE(ByteZeroIsFree(LockFile())) << "the shared lock is held again";
  bqString path;
  ASSERT_EQ(manager->GetUpdateLockFilePath(path), BQ_OK);
  EXPECT_EQ(std::u16string(path.get()), WindowsPath16(LockFile()));
  // Shutdown releases it.
  ASSERT_EQ(manager->Observe(nullptr, "kelcom-shutdown", nullptr), BQ_OK);
  EXPECT_TRUE(ByteZeroIsFree(LockFile()));
  // After shutdown the object still exists but has no lock to ask with, which is reported as an
  // error and not as "alone".
  EXPECT_EQ(manager->IsOtherInstanceRunning(&others), BQ_ERROR_NOT_INITIALIZED);
  // ResetLock takes the lock anew for the given file, after which the same object works again.
  ASSERT_EQ(manager->ResetLock(AppFile()), BQ_OK);
  EXPECT_EQ(manager->IsOtherInstanceRunning(&others), BQ_OK);
}

TEST_F(UpdateLockTest, TwoProcessesSeeEachOtherUntilOneEnds) {
  RefPtr<bqUpdateSyncManager> manager = new bqUpdateSyncManager(AppFile());
  // The two pipes put the steps in order: the child answers once its lock is held, then stays
  // alive until the parent has asked its own question.
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The second process opens its own lock, as a second browser of the installation does; the
    // first one's object is left alone (its open file is shared with the parent).
    RefPtr<bqUpdateSyncManager> second = new bqUpdateSyncManager(AppFile());
    bool others = false;
    const char answer =
        second->IsOtherInstanceRunning(&others) == BQ_OK ? (others ? 'y' : 'n') : 'e';
    (void)!write(toParent[1], &answer, 1);
    // Blocks with the second manager still alive. Without this wait the child could end, and its
    // lock with it, before the parent looks.
    char go;
    (void)!read(toChild[0], &go, 1);
    // Leaves without running the inherited fixture's TearDown, which would delete the scratch
    // directory the parent still uses.
    _exit(0);
  }
  char answer = 0;
  ASSERT_EQ(read(toParent[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y') << "the second process sees the first";
  bool others = false;
  ASSERT_EQ(manager->IsOtherInstanceRunning(&others), BQ_OK);
  EXPECT_TRUE(others) << "the first sees the second";
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = 0;
  // The child's lock is certain to be gone only when the process has ended, so the last query has
  // to follow this wait.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(manager->IsOtherInstanceRunning(&others), BQ_OK);
  EXPECT_FALSE(others) << "alone again";
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

TEST_F(UpdateLockTest, WithoutALockThePathIsEmptyAndContentProcessesAreRefused) {
  mGuard.reset();  // no update directory: no lock can be formed
  RefPtr<bqUpdateSyncManager> manager = new bqUpdateSyncManager(AppFile());
  // The string starts non-empty to show that the call clears it while still returning BQ_OK.
  bqString path(u"x");
  ASSERT_EQ(manager->GetUpdateLockFilePath(path), BQ_OK);
  EXPECT_TRUE(path.IsEmpty());
  bool others = false;
  EXPECT_EQ(manager->IsOtherInstanceRunning(&others), BQ_ERROR_NOT_INITIALIZED);
  startup::sChildProcessType = PROCESS_TYPE_CONTENT;
  // The manager still has no lock, yet the error differs from the one above, so the process type
  // is checked before the lock.
  EXPECT_EQ(manager->IsOtherInstanceRunning(&others), BQ_ERROR_SERVICE_NOT_AVAILABLE);
  // The object was made with plain new, so constructing it is what makes it the singleton.
  EXPECT_EQ(bqUpdateSyncManager::GetSingleton(), manager) << "one instance per process";
}

class UpdateMutexTest : public UpdateLockTest {
 protected:
  void SetUp() override {
    // The base comes first, as the directory registered below is built from its mScratch.
    UpdateLockTest::SetUp();
    bqDirectoryService::Create();
    ASSERT_EQ(bqDirectoryService::gService->Set(
                  "UpdRootD", halvane::testing::FileFor(mScratch + "/vendor/root")),
              BQ_OK);
  }
  void TearDown() override {
    // The reverse of SetUp: the service goes before the scratch directory its entry points into.
    bqDirectoryService::Shutdown();
    UpdateLockTest::TearDown();
  }
};

TEST_F(UpdateMutexTest, OneHolderPerProcess) {
  RefPtr<bqUpdateMutex> first = new bqUpdateMutex();
  RefPtr<bqUpdateMutex> second = new bqUpdateMutex();
  bool locked = false;
  ASSERT_EQ(first->TryLock(&locked), BQ_OK);
  EXPECT_TRUE(locked);
  // Asking again while holding succeeds and takes nothing further: the single Unlock below is
  // enough to free the mutex.
  ASSERT_EQ(first->TryLock(&locked), BQ_OK);
  EXPECT_TRUE(locked) << "held already";
  // SetUp did not create "vendor/root", so taking the mutex has to create the directory along with
  // the file.
  EXPECT_TRUE(Exists(mScratch + "/vendor/root/parent.lock"));
  // Being refused is a normal answer: the call returns BQ_OK and only the flag says no. Both
  // objects live in one process, so the exclusion holds between objects too.
  ASSERT_EQ(second->TryLock(&locked), BQ_OK);
  EXPECT_FALSE(locked);
  ASSERT_EQ(first->Unlock(), BQ_OK);
  ASSERT_EQ(first->IsLocked(&locked), BQ_OK);
  EXPECT_FALSE(locked);
  ASSERT_EQ(second->TryLock(&locked), BQ_OK);
  EXPECT_TRUE(locked);
  second = nullptr;  // the last reference unlocks
  ASSERT_EQ(first->TryLock(&locked), BQ_OK);
  EXPECT_TRUE(locked);
}

TEST_F(UpdateMutexTest, OneHolderAcrossProcesses) {
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  // The fork comes before either mutex object exists, so the child inherits no holder and its
  // attempt is a separate one.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char go;
    (void)!read(toChild[0], &go, 1);
    RefPtr<bqUpdateMutex> theirs = new bqUpdateMutex();
    // Starts as true, so the answer 'n' requires the call to have written false.
    bool locked = true;
    const char answer = theirs->TryLock(&locked) == BQ_OK ? (locked ? 'y' : 'n') : 'e';
    (void)!write(toParent[1], &answer, 1);
    _exit(0);
  }
  RefPtr<bqUpdateMutex> mine = new bqUpdateMutex();
  bool locked = false;
  ASSERT_EQ(mine->TryLock(&locked), BQ_OK);
  ASSERT_TRUE(locked);
  // The child is let go only now that the mutex is held here, otherwise it could win the race and
  // answer 'y'.
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  char answer = 0;
  ASSERT_EQ(read(toParent[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'n') << "the other process is refused while this one holds it";
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

TEST_F(UpdateMutexTest, WithoutAnUpdateRootNothingIsHeld) {
  // Replacing the service drops the "UpdRootD" entry that SetUp made, which leaves the mutex
  // without a place for its file.
  bqDirectoryService::Shutdown();
  bqDirectoryService::Create();
  RefPtr<bqUpdateMutex> mutex = new bqUpdateMutex();
  bool locked = true;
  ASSERT_EQ(mutex->TryLock(&locked), BQ_OK);
  EXPECT_FALSE(locked);
  ASSERT_EQ(bqDirectoryService::gService->Set("UpdRootD",
                                              halvane::testing::FileFor(mScratch + "/vendor/root")),
            BQ_OK);
  RefPtr<bqUpdateMutex> other = new bqUpdateMutex();
  ASSERT_EQ(other->TryLock(&locked), BQ_OK);
  // The first object is still alive at this point, so the second can succeed only if the failed
  // attempt gave back what it had taken.
  EXPECT_TRUE(locked) << "the failed attempt let the process-wide mutex go";
}

}  // namespace

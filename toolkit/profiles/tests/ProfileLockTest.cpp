// The profile lock: one holder per directory across lock objects and processes, stale locks of
// killed holders, the lock objects' life, and locks taken through profile records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "toolkit/profiles/ProfileDirectoryLock.h"
#include "toolkit/profiles/bqProfileLock.h"
#include "toolkit/profiles/tests/ProfilesTestSupport.h"

namespace {

namespace fs = std::filesystem;
using halvane::ProfileDirectoryLock;
using halvane::testing::FileFor;

// A forked process that runs aBody with a pipe to the parent and one from it.
class Child {
 public:
  // The pipes are made before the fork so that both processes share them. The body gets the write
  // end of one and the read end of the other. _exit skips the exit handlers and buffered output
  // copied from the test process, which would otherwise run or appear twice.
  explicit Child(const std::function<void(int aToParent, int aFromParent)>& aBody) {
    EXPECT_EQ(pipe(mToParent), 0);
    EXPECT_EQ(pipe(mToChild), 0);
    mPid = fork();
    if (mPid == 0) {
      aBody(mToParent[1], mToChild[0]);
      _exit(0);
    }
  }
  // Waits for a child not yet reaped, so a test must send everything the body awaits before this
  // object goes out of scope.
  ~Child() {
    if (mPid > 0) {
      Wait();
    }
    for (int fd : {mToParent[0], mToParent[1], mToChild[0], mToChild[1]}) close(fd);
  }
  // Blocks until the child reports, which is how the tests order steps across the two processes.
  char Read() {
    char c = 0;
    EXPECT_EQ(read(mToParent[0], &c, 1), 1);
    return c;
  }
  void Send(char aC) { EXPECT_EQ(write(mToChild[1], &aC, 1), 1); }
  // SIGKILL cannot be caught, so no destructor and no Unlock runs in the child. Waiting afterwards
  // makes sure it is gone before the test goes on.
  void Kill() {
    EXPECT_EQ(kill(mPid, SIGKILL), 0);
    Wait();
  }
  void Wait() {
    int status = 0;
    EXPECT_EQ(waitpid(mPid, &status, 0), mPid);
    // Marks the child as reaped, so the destructor does not wait a second time after Kill().
    mPid = -1;
  }

 private:
  // In each pair, index 0 is the read end and index 1 the write end.
  int mToParent[2] = {-1, -1};
  int mToChild[2] = {-1, -1};
  pid_t mPid = -1;
};

// The negation uses the result, since a cast to void alone does not silence the compiler's
// unused-result warning. These helpers run in the child, where a failed EXPECT would not reach the
// parent's test result.
void Reply(int aFd, char aC) { (void)!write(aFd, &aC, 1); }
char Await(int aFd) {
  char c = 0;
  (void)!read(aFd, &c, 1);
  return c;
}
// One character for a lock result, so that a child can report it.
char Code(bqresult aRv) {
  // 'o' is success, 'd' is denied because of another holder, and '?' stands for every other
  // result.
  return aRv == BQ_OK ? 'o' : aRv == BQ_ERROR_FILE_ACCESS_DENIED ? 'd' : '?';
}

class ProfileLockTest : public halvane::testing::ScratchDirTest {
 protected:
  std::string Dir(const char* aName) {
    std::string path = Root() + "/" + aName;
    fs::create_directories(path);
    return path;
  }
};

TEST_F(ProfileLockTest, OneHolderPerDirectoryAcrossLockObjectsAndProcesses) {
  const std::string dir = Dir("p");
  bqCOMPtr<bqIFile> file = FileFor(dir);
  {
    // The other process holds the lock first: a forked child shares whatever this one holds.
    Child child([&](int aToParent, int aFromParent) {
      // Created after the fork, so the lock belongs to the child alone.
      ProfileDirectoryLock theirs;
      Reply(aToParent, Code(theirs.Lock(FileFor(dir), nullptr)));
      Await(aFromParent);
      (void)theirs.Unlock();  // always succeeds
      Reply(aToParent, 'u');
      Await(aFromParent);
    });
    ASSERT_EQ(child.Read(), 'o');
    ProfileDirectoryLock mine;
    EXPECT_EQ(mine.Lock(file, nullptr), BQ_ERROR_FILE_ACCESS_DENIED) << "held by another process";
    // The first 'g' lets the child unlock, and its 'u' confirms that before the next attempt. The
    // second 'g' lets the body end, which the destructor of Child waits for.
    child.Send('g');
    ASSERT_EQ(child.Read(), 'u');
    EXPECT_EQ(mine.Lock(file, nullptr), BQ_OK) << "once the other process unlocked";
    child.Send('g');
  }
  ProfileDirectoryLock first;
  // Succeeds only because "mine" gave the directory up when its scope ended.
  ASSERT_EQ(first.Lock(file, nullptr), BQ_OK);
  ProfileDirectoryLock second;
  // A new file object for the same path: the refusal goes by the directory, not by the object
  // passed in.
  EXPECT_EQ(second.Lock(FileFor(dir), nullptr), BQ_ERROR_FILE_ACCESS_DENIED)
      << "another lock object of this process";
  EXPECT_FALSE(second.IsLocked());
  // A different error from the one for a foreign holder, so misuse of the object can be told from
  // a directory in use.
  EXPECT_EQ(first.Lock(file, nullptr), BQ_ERROR_UNEXPECTED) << "locking a held lock again";
  ASSERT_EQ(first.Unlock(), BQ_OK);
  EXPECT_EQ(second.Lock(file, nullptr), BQ_OK);
  EXPECT_TRUE(fs::exists(dir + "/parent.lock"));
}

TEST_F(ProfileLockTest, AKilledHolderLeavesAStaleLockThatIsReplaced) {
  const std::string dir = Dir("stale");
  {
    Child child([&](int aToParent, int aFromParent) {
      ProfileDirectoryLock theirs;
      Reply(aToParent, Code(theirs.Lock(FileFor(dir), nullptr)));
      Await(aFromParent);  // killed while waiting here
    });
    ASSERT_EQ(child.Read(), 'o');
    child.Kill();
  }
  // The file outlives its holder, so its presence alone does not mean that the directory is
  // locked.
  ASSERT_TRUE(fs::exists(dir + "/parent.lock"));
  // The stale file's time, set to a known instant: 2020-01-01 00:00:00.123 UTC.
  const struct timespec times[2] = {{1577836800, 123000000}, {1577836800, 123000000}};
  // Must come before Lock(), which reports the time it finds on the file.
  ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/parent.lock").c_str(), times, 0), 0);

  ProfileDirectoryLock lock;
  ASSERT_EQ(lock.Lock(FileFor(dir), nullptr), BQ_OK);
  // In milliseconds: 1577836800 s * 1000 + 123000000 ns / 1000000 = 1577836800123.
  EXPECT_EQ(lock.ReplacedLockTime(), 1577836800123);

  ProfileDirectoryLock fresh;
  ASSERT_EQ(fresh.Lock(FileFor(Dir("fresh")), nullptr), BQ_OK);
  // Zero means that no earlier lock file was found.
  EXPECT_EQ(fresh.ReplacedLockTime(), 0);
}

TEST_F(ProfileLockTest, WhatIsNoDirectoryIsRefusedAndNothingIsCreated) {
  std::ofstream(Root() + "/plain") << "x";
  struct Row {
    const char* mName;
    bqresult mExpected;
  } rows[] = {
      {"plain", BQ_ERROR_FILE_NOT_DIRECTORY},
      {"missing", BQ_ERROR_FILE_NOT_FOUND},
  };
  for (const Row& row : rows) {
    ProfileDirectoryLock lock;
    EXPECT_EQ(lock.Lock(FileFor(Root() + "/" + row.mName), nullptr), row.mExpected) << row.mName;
    EXPECT_FALSE(lock.IsLocked());
  }
  EXPECT_FALSE(fs::exists(Root() + "/missing"));
  // Looking below a plain file counts as not found and does not throw.
  EXPECT_FALSE(fs::exists(Root() + "/plain/parent.lock"));
}

TEST_F(ProfileLockTest, TheLockFileStaysUntilRemovedWhenFree) {
  const std::string dir = Dir("r");
  ProfileDirectoryLock lock;
  // The object learns the path of its lock file from Lock(), so before that there is nothing to
  // remove and the call succeeds.
  EXPECT_EQ(lock.RemoveLockFile(), BQ_OK) << "no lock file known yet";
  ASSERT_EQ(lock.Lock(FileFor(dir), nullptr), BQ_OK);
  EXPECT_EQ(lock.RemoveLockFile(), BQ_ERROR_FILE_IS_LOCKED);
  EXPECT_TRUE(fs::exists(dir + "/parent.lock"));
  ASSERT_EQ(lock.Unlock(), BQ_OK);
  EXPECT_EQ(lock.Unlock(), BQ_OK) << "the plain lock's unlock always succeeds";
  EXPECT_TRUE(fs::exists(dir + "/parent.lock"));
  // The path is remembered past Unlock(), so the file can still be removed once the lock is free.
  EXPECT_EQ(lock.RemoveLockFile(), BQ_OK);
  EXPECT_FALSE(fs::exists(dir + "/parent.lock"));
}

TEST_F(ProfileLockTest, MovingALockHandsItOver) {
  const std::string a = Dir("a");
  const std::string b = Dir("b");
  ProfileDirectoryLock holder;
  ASSERT_EQ(holder.Lock(FileFor(a), nullptr), BQ_OK);
  ProfileDirectoryLock other;
  ASSERT_EQ(other.Lock(FileFor(b), nullptr), BQ_OK);
  holder = std::move(other);  // a is given up, b is taken over
  EXPECT_TRUE(holder.IsLocked());
  // Reading the moved-from object is intended: it must be left unlocked, or its destructor could
  // give up b under the new holder.
  EXPECT_FALSE(other.IsLocked());
  ProfileDirectoryLock probe;
  // The two probes tell the halves of the move apart: a is free again, while b is still held.
  EXPECT_EQ(probe.Lock(FileFor(a), nullptr), BQ_OK);
  ProfileDirectoryLock probeB;
  EXPECT_EQ(probeB.Lock(FileFor(b), nullptr), BQ_ERROR_FILE_ACCESS_DENIED);
}

TEST_F(ProfileLockTest, ALockObjectAnswersUntilUnlocked) {
  const std::string root = Dir("root");
  const std::string local = Dir("local");
  bqCOMPtr<bqIProfileLock> lock;
  ASSERT_EQ(LockProfileDirectories(FileFor(root), FileFor(local), nullptr, getter_AddRefs(lock)),
            BQ_OK);
  bqCOMPtr<bqIFile> dir;
  ASSERT_EQ(lock->GetLocalDirectory(getter_AddRefs(dir)), BQ_OK);
  EXPECT_EQ(profiles_testing::HostPath(dir), local);
  // Starts at -1 so that the 0 checked below must come from the call.
  int64_t replaced = -1;
  ASSERT_EQ(lock->GetReplacedLockTime(&replaced), BQ_OK);
  EXPECT_EQ(replaced, 0);

  bqCOMPtr<bqIProfileLock> again;
  EXPECT_EQ(LockProfileDirectories(FileFor(root), FileFor(local), nullptr, getter_AddRefs(again)),
            BQ_ERROR_FILE_ACCESS_DENIED);
  EXPECT_FALSE(again);

  ASSERT_EQ(lock->Unlock(), BQ_OK);
  // Unlike ProfileDirectoryLock, whose second Unlock() succeeds, this object reports an error and
  // then no longer hands out its directories.
  EXPECT_EQ(lock->Unlock(), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(lock->GetDirectory(getter_AddRefs(dir)), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(lock->GetLocalDirectory(getter_AddRefs(dir)), BQ_ERROR_NOT_INITIALIZED);
  // The first object is still referenced here, so it was Unlock() and not destruction that freed
  // the directories.
  EXPECT_EQ(LockProfileDirectories(FileFor(root), FileFor(local), nullptr, getter_AddRefs(again)),
            BQ_OK);
  // Dropped without unlocking, a lock object still gives its directory up.
  again = nullptr;
  EXPECT_EQ(LockProfileDirectories(FileFor(root), FileFor(local), nullptr, getter_AddRefs(again)),
            BQ_OK);
}

// Locks taken through the profile records of a service.
class ProfileRecordLockTest : public profiles_testing::ProfileServiceTest {
 protected:
  // Done in the constructor and destructor so that the mark spans SetUp, the test body and
  // TearDown.
  ProfileRecordLockTest() { halvane::MarkCurrentThreadAsMain(); }
  ~ProfileRecordLockTest() override { halvane::detail::UnmarkCurrentThreadAsMain(); }
};

TEST_F(ProfileRecordLockTest, ARecordHandsOutItsOneLockAndIsKeptWhileItIsHeld) {
  RefPtr<bqToolkitProfileService> service = Service(false);
  RefPtr<bqToolkitProfile> profile;
  ASSERT_EQ(
      service->CreateProfile(nullptr, bqCString("work"), bqCString(), getter_AddRefs(profile)),
      BQ_OK);
  bqCOMPtr<bqIProfileLock> lock;
  ASSERT_EQ(profile->Lock(nullptr, getter_AddRefs(lock)), BQ_OK);
  bqCOMPtr<bqIProfileLock> same;
  ASSERT_EQ(profile->Lock(nullptr, getter_AddRefs(same)), BQ_OK);
  // Asking the record again while its lock is held gives the same object, not a refusal.
  EXPECT_EQ(lock.get(), same.get());
  bqCOMPtr<bqIFile> dir;
  ASSERT_EQ(lock->GetDirectory(getter_AddRefs(dir)), BQ_OK);
  EXPECT_EQ(profiles_testing::HostPath(dir), profiles_testing::HostPath(profile->RootDir()));

  // Another lock of the directory, not through the record, is refused.
  bqCOMPtr<bqIProfileLock> other;
  EXPECT_EQ(LockProfileDirectories(profile->RootDir(), profile->LocalDir(), nullptr,
                                   getter_AddRefs(other)),
            BQ_ERROR_FILE_ACCESS_DENIED);
  EXPECT_EQ(profile->Remove(false), BQ_ERROR_FILE_IS_LOCKED);
  // Both pointers name one object, so a single Unlock() frees the directory for both.
  ASSERT_EQ(lock->Unlock(), BQ_OK);
  same = nullptr;
  lock = nullptr;
  EXPECT_EQ(profile->Remove(false), BQ_OK);
}

TEST_F(ProfileRecordLockTest, DroppingTheRecordsLockClearsItsLink) {
  RefPtr<bqToolkitProfileService> service = Service(false);
  RefPtr<bqToolkitProfile> profile;
  ASSERT_EQ(
      service->CreateProfile(nullptr, bqCString("home"), bqCString(), getter_AddRefs(profile)),
      BQ_OK);
  bqCOMPtr<bqIProfileLock> lock;
  ASSERT_EQ(profile->Lock(nullptr, getter_AddRefs(lock)), BQ_OK);
  lock = nullptr;
  // The record's link does not keep the lock alive: once the last outside reference goes, the lock
  // is destroyed and the link is null. Without an explicit Unlock(), the profile can then be
  // removed.
  EXPECT_EQ(profile->mLock, nullptr);
  EXPECT_EQ(profile->Remove(false), BQ_OK);
}

}  // namespace

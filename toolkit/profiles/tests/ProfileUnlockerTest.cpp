// The unlocker: the Restart Manager names the holders of a refused lock, and only another
// instance of this program (same image leaf name, any case) is ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "platform/win/core/FaultInjection.h"
#include "toolkit/profiles/bqProfileLock.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using halvane::testing::FileFor;

// The holder program, started from aProgram (a copy of it under another name when asked).
class Holder {
 public:
  Holder(const std::string& aProgram, const std::string& aDir) {
    int out[2];
    int in[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::string program = aProgram;
    // The holder takes the directory in its Windows form.
    std::string dir;
    for (char16_t c : halvane::testing::WindowsPath(aDir)) dir.push_back(char(c));
    char* argv[] = {program.data(), dir.data(), nullptr};
    EXPECT_EQ(posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    mOut = out[0];
    mIn = in[1];
  }
  ~Holder() {
    close(mIn);
    if (mPid > 0) Reap();
    close(mOut);
  }
  std::string Line() {
    std::string line;
    char c;
    while (read(mOut, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Still running (or at least not reaped: nothing else ends it).
  bool Alive() const { return kill(mPid, 0) == 0; }
  int Reap() {
    int status = 0;
    EXPECT_EQ(waitpid(mPid, &status, 0), mPid);
    mPid = -1;
    return status;
  }
  void Kill() {
    EXPECT_EQ(kill(mPid, SIGKILL), 0);
    Reap();
  }

 private:
  pid_t mPid = -1;
  int mOut = -1;
  int mIn = -1;
};

std::string OwnLeafName() { return fs::read_symlink("/proc/self/exe").filename().string(); }

class ProfileUnlockerTest : public halvane::testing::ScratchDirTest {
 protected:
  void TearDown() override {
    winpal::ClearInjectedFaults();
    ScratchDirTest::TearDown();
  }
  std::string Dir() {
    fs::create_directories(Root() + "/profile");
    return Root() + "/profile";
  }
  // A copy of the holder program named aLeaf.
  std::string HolderNamed(const std::string& aLeaf) {
    const std::string copy = Root() + "/bin/" + aLeaf;
    fs::create_directories(Root() + "/bin");
    fs::copy_file(PROFILE_LOCK_HOLDER, copy);
    fs::permissions(copy, fs::perms::owner_all);
    return copy;
  }
  // A refused lock of aDir and the unlocker handed out with it.
  bqCOMPtr<bqIProfileUnlocker> RefusedLock(const std::string& aDir) {
    bqCOMPtr<bqIProfileUnlocker> unlocker;
    bqCOMPtr<bqIProfileLock> lock;
    EXPECT_EQ(LockProfileDirectories(FileFor(aDir), FileFor(aDir), getter_AddRefs(unlocker),
                                     getter_AddRefs(lock)),
              BQ_ERROR_FILE_ACCESS_DENIED);
    EXPECT_FALSE(lock);
    return unlocker;
  }
  bqresult LockNow(const std::string& aDir) {
    bqCOMPtr<bqIProfileLock> lock;
    return LockProfileDirectories(FileFor(aDir), FileFor(aDir), nullptr, getter_AddRefs(lock));
  }
};

TEST_F(ProfileUnlockerTest, AnotherInstanceOfThisProgramIsEnded) {
  std::string upper = OwnLeafName();
  for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
  for (const std::string& leaf : {OwnLeafName(), upper}) {
    SCOPED_TRACE(leaf);
    const std::string dir = Dir();
    Holder holder(HolderNamed(leaf), dir);
    ASSERT_EQ(holder.Line(), "held");
    bqCOMPtr<bqIProfileUnlocker> unlocker = RefusedLock(dir);
    ASSERT_TRUE(unlocker);
    EXPECT_EQ(unlocker->Unlock(bqIProfileUnlocker::FORCE_QUIT), BQ_OK);
    const int status = holder.Reap();
    EXPECT_TRUE(WIFSIGNALED(status)) << "ended, not exited";
    EXPECT_EQ(LockNow(dir), BQ_OK);
    fs::remove_all(Root() + "/bin");
  }
}

TEST_F(ProfileUnlockerTest, AnotherProgramKeepsRunning) {
  const std::string dir = Dir();
  Holder holder(PROFILE_LOCK_HOLDER, dir);
  ASSERT_EQ(holder.Line(), "held");
  bqCOMPtr<bqIProfileUnlocker> unlocker = RefusedLock(dir);
  ASSERT_TRUE(unlocker);
  EXPECT_EQ(unlocker->Unlock(bqIProfileUnlocker::FORCE_QUIT), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_TRUE(holder.Alive());
  EXPECT_EQ(LockNow(dir), BQ_ERROR_FILE_ACCESS_DENIED);
}

TEST_F(ProfileUnlockerTest, AGentleQuitStartsNoSessionAndAGoneHolderCountsAsUnlocked) {
  const std::string dir = Dir();
  Holder holder(HolderNamed(OwnLeafName()), dir);
  ASSERT_EQ(holder.Line(), "held");
  bqCOMPtr<bqIProfileUnlocker> unlocker = RefusedLock(dir);
  ASSERT_TRUE(unlocker);
  // A session started by the gentle request would use up this fault.
  winpal::InjectFault("RmStartSession", ERROR_OUTOFMEMORY);
  EXPECT_EQ(unlocker->Unlock(bqIProfileUnlocker::ATTEMPT_QUIT), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(unlocker->Unlock(bqIProfileUnlocker::FORCE_QUIT), BQ_ERROR_FAILURE);
  EXPECT_TRUE(holder.Alive());
  // The holder goes by itself before the unlocker runs again: nothing is left to end.
  holder.Kill();
  EXPECT_EQ(unlocker->Unlock(bqIProfileUnlocker::FORCE_QUIT), BQ_OK);
  EXPECT_EQ(LockNow(dir), BQ_OK);
}

TEST_F(ProfileUnlockerTest, WithoutTheRestartManagerNoUnlockerIsHandedOut) {
  const std::string dir = Dir();
  Holder holder(PROFILE_LOCK_HOLDER, dir);
  ASSERT_EQ(holder.Line(), "held");
  winpal::InjectFault("LoadLibraryW", ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(RefusedLock(dir));
  winpal::ClearInjectedFaults();
  EXPECT_TRUE(RefusedLock(dir)) << "and with it, one is";
}

}  // namespace

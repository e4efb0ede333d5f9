// Byte-range locks: shared and exclusive ranges between handles of one process and between
// processes, the immediate-failure error, and the Windows rules for unlocking.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/tests/WinTestSupport.h"

namespace winpal::testing {
namespace {

class FileLocksTest : public ScratchTest {
 protected:
  HANDLE Open() {
    HANDLE file = CreateFileW(W("lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    return file;
  }
};

constexpr DWORD kShared = LOCKFILE_FAIL_IMMEDIATELY;
constexpr DWORD kExclusive = LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK;

// Locks one byte at aOffset; the last error is 0 on success.
DWORD LockByte(HANDLE aFile, DWORD aFlags, DWORD aOffset = 0) {
  OVERLAPPED overlapped = {};
  overlapped.u.s.Offset = aOffset;
  SetLastError(0);
  return LockFileEx(aFile, 0 | aFlags, 0, 1, 0, &overlapped) ? 0 : GetLastError();
}

DWORD UnlockByte(HANDLE aFile, DWORD aOffset = 0) {
  OVERLAPPED overlapped = {};
  overlapped.u.s.Offset = aOffset;
  return UnlockFileEx(aFile, 0, 1, 0, &overlapped) ? 0 : GetLastError();
}

TEST_F(FileLocksTest, HandlesOfOneProcessExcludeEachOther) {
  HANDLE a = Open();
  HANDLE b = Open();
  struct Step {
    const char* mName;
    HANDLE mFile;
    DWORD mFlags;
    DWORD mExpected;
  } steps[] = {
      {"shared on a", a, kShared, 0},
      {"shared on b beside it", b, kShared, 0},
      {"exclusive on b while a shares", b, kExclusive, ERROR_LOCK_VIOLATION},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(LockByte(step.mFile, step.mFlags), step.mExpected) << step.mName;
  }
  EXPECT_EQ(UnlockByte(a), 0u);
  // b's own shared lock turns exclusive once nobody else holds the byte.
  EXPECT_EQ(LockByte(b, kExclusive), 0u);
  EXPECT_EQ(LockByte(a, kShared), DWORD(ERROR_LOCK_VIOLATION));
  // Other bytes are free.
  EXPECT_EQ(LockByte(a, kExclusive, 1), 0u);
  CloseHandle(b);
  // Closing a handle gives up its locks.
  EXPECT_EQ(LockByte(a, kShared), 0u);
  CloseHandle(a);
}

TEST_F(FileLocksTest, UnlockingFollowsTheWindowsRules) {
  HANDLE a = Open();
  EXPECT_EQ(UnlockByte(a), DWORD(ERROR_NOT_LOCKED)) << "a range never locked";
  EXPECT_EQ(LockByte(a, kShared), 0u);
  EXPECT_EQ(UnlockByte(a, 1), DWORD(ERROR_NOT_LOCKED)) << "another range";
  EXPECT_EQ(UnlockByte(a), 0u);
  EXPECT_EQ(UnlockByte(a), DWORD(ERROR_NOT_LOCKED)) << "unlocked twice";
  EXPECT_FALSE(LockFileEx(a, kShared, 0, 1, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  OVERLAPPED overlapped = {};
  EXPECT_FALSE(LockFileEx(a, kShared, 0, 0, 0, &overlapped)) << "an empty range";
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(LockFileEx(nullptr, kShared, 0, 1, 0, &overlapped));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  CloseHandle(a);
}

TEST_F(FileLocksTest, ProcessesExcludeEachOther) {
  HANDLE mine = Open();
  ASSERT_EQ(LockByte(mine, kShared), 0u);
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's own open file: shared beside the parent works, exclusive does not; then it
    // holds its shared lock until told to go.
    HANDLE theirs = Open();
    char answer[2] = {char('0' + (LockByte(theirs, kExclusive) == ERROR_LOCK_VIOLATION)),
                      char('0' + (LockByte(theirs, kShared) == 0))};
    (void)!write(toParent[1], answer, 2);
    char go;
    (void)!read(toChild[0], &go, 1);
    _exit(0);
  }
  char answer[2] = {};
  ASSERT_EQ(read(toParent[0], answer, 2), 2);
  EXPECT_EQ(answer[0], '1') << "exclusive beside the parent's shared lock";
  EXPECT_EQ(answer[1], '1') << "shared beside the parent's shared lock";
  ASSERT_EQ(UnlockByte(mine), 0u);
  EXPECT_EQ(LockByte(mine, kExclusive), DWORD(ERROR_LOCK_VIOLATION)) << "the child still shares";
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(LockByte(mine, kExclusive), 0u) << "the child's end released its lock";
  CloseHandle(mine);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

}  // namespace
}  // namespace winpal::testing

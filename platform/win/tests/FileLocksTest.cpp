// Byte-range locks: shared and exclusive ranges between handles of one process and between
// processes, the immediate-failure error, and the Windows rules for unlocking; opens without
// sharing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/tests/WinTestSupport.h"

namespace winpal::testing {
namespace {

// Checks byte-range locks and exclusive opens, first between handles of one process and then
// between a parent and a forked child. The lock tests open one shared file several times and use
// LockByte and UnlockByte, which return 0 or the error code. The exclusive-open tests use Refusal
// in the same way to show whether an open was turned away. In the two-process tests one pipe tells
// the parent that the child holds its lock or handle, and the other tells the child to exit, so no
// step depends on timing.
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

// Both kinds ask for immediate failure, so a conflict comes back as an error and cannot block the
// test.
constexpr DWORD kShared = LOCKFILE_FAIL_IMMEDIATELY;
constexpr DWORD kExclusive = LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK;

// Locks one byte at aOffset; the last error is 0 on success.
DWORD LockByte(HANDLE aFile, DWORD aFlags, DWORD aOffset = 0) {
  OVERLAPPED overlapped = {};
  // The start of the range travels in the OVERLAPPED structure; the call itself carries only the
  // length, low part 1 and high part 0.
  overlapped.u.s.Offset = aOffset;
  SetLastError(0);
  return LockFileEx(aFile, 0 | aFlags, 0, 1, 0, &overlapped) ? 0 : GetLastError();
}

DWORD UnlockByte(HANDLE aFile, DWORD aOffset = 0) {
  OVERLAPPED overlapped = {};
  overlapped.u.s.Offset = aOffset;
  // The range has to match one that this handle locked, otherwise the result is ERROR_NOT_LOCKED.
  return UnlockFileEx(aFile, 0, 1, 0, &overlapped) ? 0 : GetLastError();
}

TEST_F(FileLocksTest, HandlesOfOneProcessExcludeEachOther) {
  HANDLE a = Open();
  HANDLE b = Open();
  // The order of the rows matters: the third is refused because of the shared lock the first left
  // on a.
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
  // With a's lock gone, b's own shared lock is the only one on byte 0.
  EXPECT_EQ(UnlockByte(a), 0u);
  // b's own shared lock turns exclusive once nobody else holds the byte.
  EXPECT_EQ(LockByte(b, kExclusive), 0u);
  // The refusal proves that b's lock really changed to exclusive, since a shared one would have
  // let this through.
  EXPECT_EQ(LockByte(a, kShared), DWORD(ERROR_LOCK_VIOLATION));
  // Other bytes are free.
  EXPECT_EQ(LockByte(a, kExclusive, 1), 0u);
  // b is closed while it still holds its exclusive lock, without an unlock first.
  CloseHandle(b);
  // Closing a handle gives up its locks.
  EXPECT_EQ(LockByte(a, kShared), 0u);
  CloseHandle(a);
}

TEST_F(FileLocksTest, UnlockingFollowsTheWindowsRules) {
  HANDLE a = Open();
  EXPECT_EQ(UnlockByte(a), DWORD(ERROR_NOT_LOCKED)) << "a range never locked";
  EXPECT_EQ(LockByte(a, kShared), 0u);
  // The lock covers byte 0 only. The failed unlock of byte 1 must leave it in place, because the
  // next line still has to release it.
  EXPECT_EQ(UnlockByte(a, 1), DWORD(ERROR_NOT_LOCKED)) << "another range";
  EXPECT_EQ(UnlockByte(a), 0u);
  EXPECT_EQ(UnlockByte(a), DWORD(ERROR_NOT_LOCKED)) << "unlocked twice";
  // Without an OVERLAPPED structure there is no start offset, so the call is refused before a
  // range can be considered.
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
  // The parent's shared lock is taken before the fork, so it is already held when the child makes
  // its first attempt.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's own open file: shared beside the parent works, exclusive does not; then it
    // holds its shared lock until told to go.
    HANDLE theirs = Open();
    // Elements of a braced list are evaluated from left to right, so the exclusive attempt comes
    // before the shared lock is taken. A '1' means the outcome was the expected one.
    char answer[2] = {char('0' + (LockByte(theirs, kExclusive) == ERROR_LOCK_VIOLATION)),
                      char('0' + (LockByte(theirs, kShared) == 0))};
    (void)!write(toParent[1], answer, 2);
    // The read blocks until the parent sends a byte, and the child's shared lock stays held for
    // that time.
    char go;
    (void)!read(toChild[0], &go, 1);
    // _exit ends the child here, so it runs neither the rest of the test nor the fixture's
    // teardown.
    _exit(0);
  }
  char answer[2] = {};
  // Waiting for both answers also guarantees that the child holds its shared lock before the
  // parent goes on.
  ASSERT_EQ(read(toParent[0], answer, 2), 2);
  EXPECT_EQ(answer[0], '1') << "exclusive beside the parent's shared lock";
  EXPECT_EQ(answer[1], '1') << "shared beside the parent's shared lock";
  // Once the parent gives up its own lock, the child's is the only one that can cause the refusal
  // on the next line.
  ASSERT_EQ(UnlockByte(mine), 0u);
  EXPECT_EQ(LockByte(mine, kExclusive), DWORD(ERROR_LOCK_VIOLATION)) << "the child still shares";
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = 0;
  // The child must have ended before the retry; sending the byte alone would leave a race with its
  // exit.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(LockByte(mine, kExclusive), 0u) << "the child's end released its lock";
  CloseHandle(mine);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

// Opens without sharing: the exclusive open keeps every other open out, in this process and in
// others, and a refused open truncates nothing.
class ExclusiveOpenTest : public ScratchTest {
 protected:
  // File name and access are fixed, so only the share mode and disposition vary between calls. The
  // result is not checked here, because many callers want the open to fail.
  HANDLE OpenShared(DWORD aShare, DWORD aDisposition = OPEN_ALWAYS) {
    return CreateFileW(W("held").c_str(), GENERIC_READ | GENERIC_WRITE, aShare, nullptr,
                       aDisposition, 0, nullptr);
  }
  // The last error of an open that should fail; 0 when it did not.
  DWORD Refusal(DWORD aShare, DWORD aDisposition) {
    // Cleared first, so an error left by an earlier call cannot pass for this one's.
    SetLastError(0);
    HANDLE file = OpenShared(aShare, aDisposition);
    if (file != INVALID_HANDLE_VALUE) {
      // An open that unexpectedly succeeds is closed again, otherwise it would itself stand in the
      // way of later opens.
      CloseHandle(file);
      return 0;
    }
    return GetLastError();
  }
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST_F(ExclusiveOpenTest, AnExclusiveHandleRefusesEveryOtherOpen) {
  HANDLE held = OpenShared(0, CREATE_ALWAYS);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(held, "data", 4, &written, nullptr));
  // The rows mix openers that share nothing with openers that share everything. Those with
  // CREATE_ALWAYS and TRUNCATE_EXISTING would empty the file if the refusal came after the
  // truncation, which the "data" check below would reveal.
  struct Row {
    DWORD mShare;
    DWORD mDisposition;
  } rows[] = {{0, OPEN_EXISTING},
              {0, CREATE_ALWAYS},
              {kShareAll, OPEN_EXISTING},
              {kShareAll, CREATE_ALWAYS},
              {kShareAll, TRUNCATE_EXISTING},
              {FILE_SHARE_READ, OPEN_ALWAYS}};
  for (const Row& row : rows) {
    EXPECT_EQ(Refusal(row.mShare, row.mDisposition), DWORD(ERROR_SHARING_VIOLATION))
        << "share " << row.mShare << " disposition " << row.mDisposition;
  }
  EXPECT_EQ(ReadHostFile(Host("held")), "data") << "a refused replacement truncated the file";
  // Deleting counts as one more way in, so it is refused while the exclusive handle is open.
  EXPECT_FALSE(DeleteFileW(W("held").c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(HostExists(Host("held")));
  // A duplicate keeps the lock; the last handle takes it along.
  HANDLE duplicate = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), held, GetCurrentProcess(), &duplicate, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  CloseHandle(held);
  EXPECT_EQ(Refusal(kShareAll, OPEN_EXISTING), DWORD(ERROR_SHARING_VIOLATION));
  CloseHandle(duplicate);
  // A result of 0 means the open succeeded, and Refusal has closed it again, so the deletion below
  // finds the file free.
  EXPECT_EQ(Refusal(0, OPEN_EXISTING), 0u);
  EXPECT_TRUE(DeleteFileW(W("held").c_str())) << "free again, it can be deleted";
}

TEST_F(ExclusiveOpenTest, SharedOpensStayUnenforcedBesideEachOther) {
  HANDLE a = OpenShared(kShareAll);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  // On Windows this open would be refused, because a holds write access that b does not agree to
  // share. Here both handles are allowed.
  HANDLE b = OpenShared(FILE_SHARE_READ);
  EXPECT_NE(b, INVALID_HANDLE_VALUE);
  CloseHandle(b);
  CloseHandle(a);
}

TEST_F(ExclusiveOpenTest, ProcessesAreRefusedUntilTheHolderEnds) {
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE mine = OpenShared(0, CREATE_ALWAYS);
    // Sent after the open, so once the parent has read a '1' the file is known to be held.
    char ready = mine != INVALID_HANDLE_VALUE ? '1' : '0';
    (void)!write(toParent[1], &ready, 1);
    char go;
    (void)!read(toChild[0], &go, 1);
    _exit(0);  // the handle goes with the process
  }
  char ready = 0;
  ASSERT_EQ(read(toParent[0], &ready, 1), 1);
  ASSERT_EQ(ready, '1');
  EXPECT_EQ(Refusal(0, CREATE_ALWAYS), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(Refusal(kShareAll, OPEN_EXISTING), DWORD(ERROR_SHARING_VIOLATION));
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = 0;
  // Reaping the child first makes sure its handle is gone before the same open is tried again.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(Refusal(0, CREATE_ALWAYS), 0u);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

}  // namespace
}  // namespace winpal::testing

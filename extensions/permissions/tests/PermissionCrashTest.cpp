// Killed processes: what a child wrote and reported survives, and a half-done migration or
// removal leaves the file whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "extensions/permissions/PermissionSchema.h"
#include "extensions/permissions/tests/PermissionTestSupport.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::permissions::testing {
namespace {

using PM = bqIPermissionManager;
using PermissionCrashTest = PermissionTest;

// Runs aChild in a forked process that reports through its pipe; the parent reads one int and
// then kills the child.
template <class F>
int RunChildAndKill(F&& aChild) {
  // Created before the fork so that both processes inherit the two ends.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    aChild(fds[1]);
    // _exit() skips the exit handlers and static destructors that the child inherited from the
    // test program.
    _exit(0);
  }
  // The parent must drop its copy of the write end: otherwise read() would block forever when a
  // child dies without reporting. With it closed, read() returns 0 and the result is -1.
  close(fds[1]);
  int value = -1;
  if (read(fds[0], &value, sizeof(value)) != sizeof(value)) value = -1;
  // SIGKILL cannot be caught, so no clean-up code runs in the child. Waiting for it afterwards
  // ensures that it is gone before the parent opens the same file.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(fds[0]);
  return value;
}

// If the report cannot be written the child exits, and the parent sees -1 instead of waiting.
void Report(int aFd, int aValue) {
  if (write(aFd, &aValue, sizeof(aValue)) != sizeof(aValue)) _exit(3);
}

// The migration hook takes only the version, so the descriptor reaches it through this variable.
int sReportFd = -1;
void StopAtVersion7(int32_t aVersion) {
  if (aVersion == 7) {
    // Reports from inside the migration and then sleeps, which holds the child at version 7 until
    // it is killed.
    Report(sReportFd, 7);
    pause();
  }
}

TEST_F(PermissionCrashTest, KilledMigrationRunsAgainFromTheOldVersion) {
  ExecRaw(
      "CREATE TABLE hlv_hosts (id INTEGER PRIMARY KEY, host TEXT, type TEXT, permission INTEGER, "
      "expireType INTEGER, expireTime INTEGER, modificationTime INTEGER, appId INTEGER, "
      "isInBrowserElement INTEGER);"
      "INSERT INTO hlv_hosts VALUES (1, 'example.com', 'geo', 1, 0, 0, 5, 0, 0);"
      "INSERT INTO hlv_hosts VALUES (2, 'b.example.org', 'camera', 2, 0, 0, 6, 0, 0);"
      "PRAGMA user_version = 4;");
  const int reported = RunChildAndKill([&](int aFd) {
    // Set after the fork, hence in the child's memory alone; the parent's own Start() below
    // migrates without being stopped.
    sReportFd = aFd;
    SetMigrationStepHookForTesting(StopAtVersion7);
    Start();
    uint32_t capability = 0;
    (void)mManager->TestPermissionFromPrincipal(P("https://example.com"), bqDependentCString("geo"),
                                                &capability);
    Report(aFd, -2);  // the hook did not stop the migration
  });
  ASSERT_EQ(reported, 7);
  // Although the child had reached version 7, the file still says 4 and has both rows: none of the
  // steps were kept.
  EXPECT_EQ(Query("PRAGMA user_version"), std::vector<std::string>{"4"});
  EXPECT_EQ(Query("SELECT COUNT(*) FROM hlv_hosts"), std::vector<std::string>{"2"});
  Start();
  // A host row names no scheme, so the one row for example.com must answer for http and https
  // alike.
  EXPECT_EQ(Test("http://example.com", "geo"), PM::ALLOW_ACTION);
  EXPECT_EQ(Test("https://example.com", "geo"), PM::ALLOW_ACTION);
  EXPECT_EQ(Test("https://b.example.org", "camera"), PM::DENY_ACTION);
  // Writes the migrated entries out, so that the restart reads the new form from disk.
  Flush();
  Restart();
  EXPECT_EQ(Test("https://b.example.org", "camera"), PM::DENY_ACTION);
}

TEST_F(PermissionCrashTest, KilledAfterTheShutdownCloseKeepsEverything) {
  const int reported = RunChildAndKill([&](int aFd) {
    Start();
    for (int i = 0; i < 30; ++i) {
      if (BQ_FAILED(mManager->AddFromPrincipal(P("https://s" + std::to_string(i) + ".com"),
                                               bqDependentCString("geo"), 1, 0, 0))) {
        // Leaves without a report, which makes the parent's read give -1 and its assertion fail.
        _exit(2);
      }
    }
    if (BQ_FAILED(mManager->BlockShutdown(nullptr))) _exit(2);
    if (!SpinEventLoopUntil("close", [] { return PermissionManager::InstanceReleased(); })) {
      _exit(2);
    }
    // Sent only after the manager was released, so the kill cannot come before the close.
    Report(aFd, 30);
    pause();
  });
  ASSERT_EQ(reported, 30);
  Start();
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(Test("https://s" + std::to_string(i) + ".com", "geo"), PM::ALLOW_ACTION) << i;
  }
}

TEST_F(PermissionCrashTest, KilledDuringRemoveAllShowsAllOrNone) {
  const int reported = RunChildAndKill([&](int aFd) {
    Start();
    for (int i = 0; i < 40; ++i) {
      if (BQ_FAILED(mManager->AddFromPrincipal(P("https://r" + std::to_string(i) + ".com"),
                                               bqDependentCString("geo"), 1, 0, 0))) {
        _exit(2);
      }
    }
    // Gets all 40 rows into the file first; otherwise a partial count could come from unfinished
    // adds instead of from the removal.
    Flush();
    if (BQ_FAILED(mManager->RemoveAll())) _exit(2);
    Report(aFd, 1);  // the deletion is queued or running now
    pause();
  });
  ASSERT_EQ(reported, 1);
  Start();
  int left = 0;
  // An allow is 1 and an unknown permission 0, so the sum counts the surviving entries; 17, say,
  // would mean a half-done removal.
  for (int i = 0; i < 40; ++i) left += Test("https://r" + std::to_string(i) + ".com", "geo");
  EXPECT_TRUE(left == 0 || left == 40) << left;
}

}  // namespace
}  // namespace halvane::permissions::testing

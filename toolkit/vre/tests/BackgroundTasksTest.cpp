// Background-task mode: the task classes, the profile prefix and directories, and the purge of
// stale throw-away profiles left by earlier runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "toolkit/profiles/ProfileDirectoryLock.h"
#include "toolkit/vre/BackgroundTasks.h"

namespace {

namespace fs = std::filesystem;
using halvane::BackgroundTasks;

// Runs once before the first test, so the thread that runs the tests is marked as main and logging
// is set up before any fixture is built.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
  }
};
// Registered while statics are initialised, ahead of the test run. GoogleTest takes ownership of
// the object, so nothing here may delete it.
const auto* const kLogging = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

// Gives each test its own scratch root. The purge variable is cleared both before and after a
// test, so neither a value inherited from the shell nor one set by a test changes the default age
// elsewhere.
class BackgroundTasksTest : public halvane::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    unsetenv("HLV_BACKGROUNDTASKS_PURGE_STALE_PROFILES");
  }
  void TearDown() override {
    unsetenv("HLV_BACKGROUNDTASKS_PURGE_STALE_PROFILES");
    ScratchDirTest::TearDown();
  }
  // A profile directory whose last change lies aAgeSeconds back.
  void MakeProfile(const std::string& aName, int aAgeSeconds) {
    const std::string path = Root() + "/" + aName;
    fs::create_directories(path);
    // Set last, because creating the directory stamps it with the current time. Adding an entry to
    // it later would make it look young again.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(aAgeSeconds));
  }
  int Count(const std::string& aPrefix) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(Root())) {
      // A match at position 0 means "starts with". Callers add the final dot when they want a
      // single task's directories.
      if (entry.path().filename().string().rfind(aPrefix, 0) == 0) ++count;
    }
    return count;
  }
  bqresult Purge() {
    return BackgroundTasks::RemoveStaleEphemeralProfileDirectories(
        halvane::testing::FileFor(Root()), bqCString("OrlestBackgroundTask-AB-task"));
  }
};

TEST_F(BackgroundTasksTest, TaskClassesAndTheProfilePrefix) {
  for (const char* name : {"backgroundupdate", "defwatch", "message", "not_ephemeral_profile"}) {
    EXPECT_FALSE(BackgroundTasks::IsEphemeralTaskName(bqCString(name))) << name;
  }
  // "Message" differs from "message" only in case and still counts as ephemeral, so the names are
  // compared case-sensitively. The empty name is ephemeral too.
  for (const char* name : {"removeDirectory", "test-exit", "Message", ""}) {
    EXPECT_TRUE(BackgroundTasks::IsEphemeralTaskName(bqCString(name))) << name;
  }
  EXPECT_TRUE(BackgroundTasks::IsUpdatingTask(bqCString("backgroundupdate")));
  EXPECT_TRUE(BackgroundTasks::IsUpdatingTask(bqCString("shouldprocessupdates")));
  EXPECT_FALSE(BackgroundTasks::IsUpdatingTask(bqCString("message")));

  // The task name given here becomes the last part of the prefix, after the hash passed in: "12AB"
  // gives "OrlestBackgroundTask-12AB-removeDirectory".
  BackgroundTasks::Init(bqCString("removeDirectory"));
  EXPECT_EQ(halvane::testing::Narrow(BackgroundTasks::ProfileDirectoryPrefix(bqCString("12AB"))),
            "OrlestBackgroundTask-12AB-removeDirectory");
  // One throw-away directory per process, purged of nothing younger than a minute.
  MakeProfile("OrlestBackgroundTask-12AB-removeDirectory.fresh", 0);
  bqCOMPtr<bqIFile> first, second;
  ASSERT_EQ(BackgroundTasks::CreateEphemeralProfileDirectory(
                halvane::testing::FileFor(Root()),
                bqCString("OrlestBackgroundTask-12AB-removeDirectory"), getter_AddRefs(first)),
            BQ_OK);
  ASSERT_EQ(BackgroundTasks::CreateEphemeralProfileDirectory(
                halvane::testing::FileFor(Root()),
                bqCString("OrlestBackgroundTask-12AB-removeDirectory"), getter_AddRefs(second)),
            BQ_OK);
  bool same = false;
  EXPECT_EQ(first->Equals(second, &same), BQ_OK);
  EXPECT_TRUE(same);
  // The fresh directory plus the one that both calls returned; a second creation would make it 3.
  EXPECT_EQ(Count("OrlestBackgroundTask-12AB-removeDirectory"), 2);
  // Shutdown removes it, and only it.
  BackgroundTasks::Shutdown();
  EXPECT_EQ(Count("OrlestBackgroundTask-12AB-removeDirectory"), 1);
}

TEST_F(BackgroundTasksTest, StaleProfilesArePurgedFiveAtATime) {
  // Seven stale directories are two more than one purge takes. Which two survive is left open, so
  // only their number is checked.
  for (int i = 0; i < 7; ++i) MakeProfile("OrlestBackgroundTask-AB-task." + std::to_string(i), 3600);
  MakeProfile("OrlestBackgroundTask-AB-task.young", 0);
  // As old as the purged ones, so only their names keep this and the next directory.
  MakeProfile("OrlestBackgroundTask-AB-other.old", 3600);
  MakeProfile("unrelated", 3600);
  EXPECT_EQ(Purge(), BQ_OK);
  EXPECT_EQ(Count("OrlestBackgroundTask-AB-task."), 3);  // two of the seven and the young one
  EXPECT_TRUE(fs::exists(Root() + "/OrlestBackgroundTask-AB-task.young"));
  EXPECT_TRUE(fs::exists(Root() + "/OrlestBackgroundTask-AB-other.old"));
  EXPECT_TRUE(fs::exists(Root() + "/unrelated"));
}

TEST_F(BackgroundTasksTest, AHeldProfileStays) {
  MakeProfile("OrlestBackgroundTask-AB-task.held", 3600);
  MakeProfile("OrlestBackgroundTask-AB-task.free", 3600);
  // Must stay locked across Purge(). The free profile of the same age shows that the purge did its
  // work and passed over the held one.
  halvane::ProfileDirectoryLock lock;
  ASSERT_EQ(lock.Lock(halvane::testing::FileFor(Root() + "/OrlestBackgroundTask-AB-task.held"),
                      nullptr),
            BQ_OK);
  EXPECT_EQ(Purge(), BQ_OK);
  EXPECT_TRUE(fs::exists(Root() + "/OrlestBackgroundTask-AB-task.held"));
  EXPECT_FALSE(fs::exists(Root() + "/OrlestBackgroundTask-AB-task.free"));
  EXPECT_EQ(lock.Unlock(), BQ_OK);
}

TEST_F(BackgroundTasksTest, TheEnvironmentSetsTheStaleAge) {
  struct Case {
    const char* mValue;
    int mLeftOfThree;  // three profiles: 0 s, 30 s and 120 s old
  };
  // Three profiles stay below the five that one purge removes, so that limit cannot affect a
  // count. With the default minute, 120 s is stale while 0 s and 30 s are not, which leaves 2. The
  // nearest younger profile is 30 s short of its limit, so a slow run does not change the result.
  const Case kCases[] = {
      {"0", 0},         // every one is stale
      {"never", 3},     // nothing is purged
      {"always", 0},    // regardless of age
      {"-1", 2},        // the default minute, with a warning
      {"soon", 2},      // likewise
      {"", 2},          // empty: the default
      {"100000", 2},    // 100 s: only the oldest
      {"200000", 3},    // 200 s: none
  };
  for (const Case& c : kCases) {
    fs::remove_all(Root());
    fs::create_directories(Root());
    MakeProfile("OrlestBackgroundTask-AB-task.now", 0);
    MakeProfile("OrlestBackgroundTask-AB-task.half", 30);
    MakeProfile("OrlestBackgroundTask-AB-task.old", 120);
    // Overwrites the previous case's value. The table works only because each purge reads the
    // variable afresh.
    setenv("HLV_BACKGROUNDTASKS_PURGE_STALE_PROFILES", c.mValue, 1);
    EXPECT_EQ(Purge(), BQ_OK) << c.mValue;
    EXPECT_EQ(Count("OrlestBackgroundTask-AB-task."), c.mLeftOfThree) << '"' << c.mValue << '"';
  }
}

}  // namespace

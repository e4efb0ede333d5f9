// The hand-over of updates to the updater: the status and version files, and the updater's
// command line, checked with a recording program standing in for the updater in a scratch
// installation.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/Relaunch.h"
#include "toolkit/vre/UpdateDriver.h"
#include "toolkit/vre/VREMain.h"
#include "toolkit/vre/tests/FreshProcess.h"
#include "toolkit/vre/tests/RecorderSupport.h"

using namespace halvane;
using namespace halvane::vretest;

namespace {

// The longer names have to win over "pending" and "applied", which are prefixes of them.
// "applied-serv" falls short of "applied-service" but still begins with "applied", so it gives
// kApplied, while "pend" completes no name and gives kNoUpdate. Matching is case-sensitive, and a
// trailing newline or other tail does no harm.
TEST(UpdateStatusFile, PrefixesInOrder) {
  struct Row {
    const char* mText;
    UpdateStatus mStatus;
  } rows[] = {
      {"pending", UpdateStatus::kPending},
      {"pending\n", UpdateStatus::kPending},
      {"pending-service", UpdateStatus::kPendingService},
      {"pending-elevate", UpdateStatus::kPendingElevate},
      {"applied", UpdateStatus::kApplied},
      {"applied-service\n", UpdateStatus::kAppliedService},
      {"applied-serv", UpdateStatus::kApplied},
      {"pend", UpdateStatus::kNoUpdate},
      {"", UpdateStatus::kNoUpdate},
      {"failed: 7", UpdateStatus::kNoUpdate},
      {"Pending", UpdateStatus::kNoUpdate},
  };
  for (const Row& row : rows) {
    // The length is passed separately, so the bytes handed over do not include a terminator.
    EXPECT_EQ(UpdateStatusFromBytes(row.mText, strlen(row.mText)), row.mStatus) << row.mText;
  }
  // Only the first 32 bytes count.
  const std::string late = std::string(32, ' ') + "pending";
  EXPECT_EQ(UpdateStatusFromBytes(late.data(), late.size()), UpdateStatus::kNoUpdate);
}

// The comparison is by number and not by character: as text "99.0" would sort after "100.0", yet
// it must count as older. Equal and newer versions pass, and so do "null", an empty text and forty
// digits without a usable end.
TEST(UpdateVersionFile, OlderUpdatesAreIgnored) {
  struct Row {
    // A std::string is needed because one row holds a NUL inside: the explicit length 5 keeps it,
    // giving "99.0", NUL, "200". The expected result shows that the version ends at the NUL.
    std::string mText;
    const char* mApp;
    bool mOlder;
  } rows[] = {
      {"99.0\n", "100.0", true},
      {"100.0\n", "100.0", false},
      {"101.0", "100.0", false},
      {"null", "100.0", false},
      {"nullish", "100.0", false},
      {"", "100.0", false},
      {"99.0\n\n", "100.0", true},
      {std::string("99.0\0", 5) + "200", "100.0", true},
      {std::string(40, '9'), "100.0", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsVersionTextOlderThanApp(row.mText.data(), row.mText.size(), row.mApp), row.mOlder)
        << row.mText;
  }
}

// A scratch installation: "engine" holds the updater (the recording program), "install" the
// installation, "root" the update root with "updates/0".
class UpdateDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mScratch = MakeScratch("update");
    // mkdir makes one level at a time, so each parent stands before its child in the list.
    for (const char* dir : {"/engine", "/install", "/root", "/root/updates", "/root/updates/0"}) {
      ASSERT_EQ(mkdir((mScratch + dir).c_str(), 0700), 0);
    }
    // The updater is looked up by name in the engine directory, so a link called "updater" is
    // enough to get the recorder started instead.
    ASSERT_EQ(symlink(VRE_TEST_RECORDER, (mScratch + "/engine/updater").c_str()), 0);
    mRecord = mScratch + "/record";
    // The started program inherits the environment, which is how it learns where to write its
    // record.
    setenv("VRE_RECORD_FILE", mRecord.c_str(), 1);
    // "null" is never older than the application, so a test that does not touch the version file
    // depends on the status alone.
    Version("null");
  }
  void TearDown() override {
    // The variable belongs to the whole test process and would otherwise leak into later tests.
    unsetenv("VRE_RECORD_FILE");
    RemoveScratch(mScratch);
  }

  void Status(const char* aText) { WriteFile(UpdateDir() + "/update.status", aText); }
  void Version(const char* aText) { WriteFile(UpdateDir() + "/update.version", aText); }
  std::string UpdateDir() const { return mScratch + "/root/updates/0"; }
  bqCOMPtr<bqIFile> Dir(const char* aName) const {
    return halvane::testing::FileFor(mScratch + aName);
  }

  // Stages without restart; true when the updater was started with a handle for the caller.
  bool Stage(const char* aAppVersion = "100.0") {
    // This stays null when nothing was started and also when the updater runs but no handle is
    // given out, so a false result alone does not tell the two apart.
    HANDLE process = nullptr;
    // Without a restart there is no command line to pass on, hence the count 0 and the null
    // argument vector. BQ_OK is expected even when no update is started.
    EXPECT_EQ(ProcessUpdates(Dir("/engine"), Dir("/install"), Dir("/root"), 0, nullptr, aAppVersion,
                             UpdateRestart::kNoRestart, &process),
              BQ_OK);
    if (!process) return false;
    // Waiting up to 60 seconds for the end keeps one row's updater from running on into the next
    // row.
    EXPECT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
    // The handle belongs to the caller and is closed here once the process has ended.
    CloseHandle(process);
    return true;
  }

  std::string mScratch;
  std::string mRecord;
};

TEST_F(UpdateDriverTest, StagingRunsTheUpdaterWithoutRestart) {
  struct Row {
    const char* mStatus;
    bool mStarted;
  } rows[] = {
      {"pending", true}, {"pending-service", true}, {"pending-elevate", false}, {"pend", false},
      {"", false},
  };
  for (const Row& row : rows) {
    Status(row.mStatus);
    EXPECT_EQ(Stage(), row.mStarted) << row.mStatus;
    // Rows that start nothing leave no record, so waiting for one would only run into a failure.
    if (!row.mStarted) continue;
    Record record;
    ASSERT_TRUE(WaitForRecord(mRecord, &record));
    // A fatal check, because the lines below index up to 6.
    ASSERT_EQ(record.mArgs.size(), 7u) << row.mStatus;
    EXPECT_EQ(record.mArgs[1], "3");
    EXPECT_EQ(record.mArgs[2], WindowsPath8(UpdateDir()));
    EXPECT_EQ(record.mArgs[3], WindowsPath8(mScratch + "/install"));
    EXPECT_EQ(record.mArgs[4], WindowsPath8(mScratch + "/install/updated"));
    EXPECT_EQ(record.mArgs[5], "first");
    // The slot that carries the browser's pid at start-up holds "-1" here, as no process has to
    // end first.
    EXPECT_EQ(record.mArgs[6], "-1");
    // A record left behind would satisfy the next row's wait with old arguments.
    ASSERT_EQ(unlink(mRecord.c_str()), 0);
  }
  // No status file at all.
  ASSERT_EQ(unlink((UpdateDir() + "/update.status").c_str()), 0);
  // A missing status file behaves like an empty one.
  EXPECT_FALSE(Stage());
}

TEST_F(UpdateDriverTest, TheVersionFileGatesTheUpdate) {
  Status("pending");
  struct Row {
    // A missing file and an empty one differ: without the file the update is held back, with an
    // empty one it goes ahead.
    const char* mVersion;  // null: no file
    bool mStarted;
  } rows[] = {{"99.0\n", false}, {"null", true}, {nullptr, false}, {"100.0\n", true}, {"", true}};
  for (const Row& row : rows) {
    if (row.mVersion) {
      Version(row.mVersion);
    } else {
      (void)unlink((UpdateDir() + "/update.version").c_str());
    }
    EXPECT_EQ(Stage("100.0"), row.mStarted) << (row.mVersion ? row.mVersion : "(no file)");
    if (row.mStarted) {
      Record record;
      ASSERT_TRUE(WaitForRecord(mRecord, &record));
      ASSERT_EQ(unlink(mRecord.c_str()), 0);
    }
  }
}

TEST_F(UpdateDriverTest, AStagedUpdateGivesNoHandleButRunsTheUpdater) {
  Status("applied");
  Version("null");
  // False here means only that no handle came back. With nothing to wait on, the record's arrival
  // is the proof that the updater ran.
  EXPECT_FALSE(Stage());
  Record record;
  ASSERT_TRUE(WaitForRecord(mRecord, &record));
  ASSERT_EQ(record.mArgs.size(), 7u);
  EXPECT_EQ(record.mArgs[4], WindowsPath8(mScratch + "/install/updated"));
  EXPECT_EQ(record.mArgs[6], "-1");
}

// At start-up the browser hands over and exits with 0; the updater gets the pid, the working
// directory, the program and the restart arguments.
TEST_F(UpdateDriverTest, AtStartupTheBrowserExitsAfterStartingTheUpdater) {
  struct Row {
    const char* mStatus;
    bool mMakeUpdated;
    bool mByOS;
    const char* mApplyTo;
    const char* mWaitSuffix;
  } rows[] = {
      {"applied", true, false, "/install/updated", "/replace"},
      {"applied-service", true, true, "/install/updated", "/replace"},
      {"pending", false, true, "/install", ""},
  };
  for (const Row& row : rows) {
    Status(row.mStatus);
    Version("null");
    // The second staged row finds the directory already there, so the result is ignored.
    if (row.mMakeUpdated) (void)mkdir((mScratch + "/install/updated").c_str(), 0700);
    const std::string pidFile = mScratch + "/pid";
    auto handOver = [&] {
      // The child writes its own pid before the hand-over, as it gets no chance to do so
      // afterwards.
      WriteFile(pidFile, std::to_string(getpid()));
      // This is set in the child only, so the parent's copy of the flag never changes.
      gRelaunchedBySystem = row.mByOS;
      char* argv[] = {const_cast<char*>("orlest"), const_cast<char*>("-P"),
                      const_cast<char*>("my profile"), nullptr};
      (void)ProcessUpdates(Dir("/engine"), Dir("/install"), Dir("/root"), 3, argv, "100.0",
                           UpdateRestart::kRestart, nullptr);
      // Reached only if ProcessUpdates returns. The code 3 then differs from the 0 expected of a
      // hand-over, and _exit keeps the child from running the rest of the test program.
      _exit(3);
    };
    // A plain fork, so that the child shares this fixture's scratch installation.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) handOver();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << row.mStatus << " " << status;
    Record record;
    // The updater can outlive the child, so the record may appear only after waitpid has returned.
    ASSERT_TRUE(WaitForRecord(mRecord, &record)) << row.mStatus;
    // Index 6 holds the pid, 7 the directory, and 9 and 10 the two arguments, which makes 11
    // entries. A relaunch by the system adds one at the end.
    ASSERT_EQ(record.mArgs.size(), row.mByOS ? 12u : 11u) << row.mStatus;
    EXPECT_EQ(record.mArgs[4], WindowsPath8(mScratch + row.mApplyTo)) << row.mStatus;
    // For a child with pid 4321 this is "4321/replace" for a staged update and plain "4321" for a
    // pending one.
    EXPECT_EQ(record.mArgs[6], ReadFile(pidFile) + row.mWaitSuffix) << row.mStatus;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The child inherited its working directory through fork, so the parent's own directory is the
    // expected value.
    EXPECT_EQ(record.mArgs[7], WindowsPath8(cwd));
    EXPECT_EQ(record.mArgs[9], "-P");
    // The space must survive the joined command line, so this also checks the quoting.
    EXPECT_EQ(record.mArgs[10], "my profile");
    if (row.mByOS) {
      EXPECT_EQ(record.mArgs.back(), "-os-restarted");
    }
    ASSERT_EQ(unlink(mRecord.c_str()), 0);
  }
}

TEST_F(UpdateDriverTest, AStagedUpdateWithoutItsCopyIsNotApplied) {
  Status("applied");
  Version("null");
  char* argv[] = {const_cast<char*>("orlest"), nullptr};
  // kRestart would end this very process on a hand-over, so getting a return value at all is part
  // of the check.
  EXPECT_EQ(ProcessUpdates(Dir("/engine"), Dir("/install"), Dir("/root"), 1, argv, "100.0",
                           UpdateRestart::kRestart, nullptr),
            BQ_OK)
      << "no \"updated\" directory: start-up goes on";
}

TEST_F(UpdateDriverTest, TestMarkerHoldsThePid) {
  ASSERT_EQ(WriteUpdateTestMarker(Dir("/root")), BQ_OK);
  // The whole content is compared, so the marker holds the decimal pid and nothing after it, not
  // even a newline.
  EXPECT_EQ(ReadFile(mScratch + "/root/test_process_updates.txt"), std::to_string(getpid()));
}

}  // namespace

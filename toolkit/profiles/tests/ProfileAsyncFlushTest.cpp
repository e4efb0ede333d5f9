// The asynchronous flush: written on the service's background queue only while the start-up
// lock is held; a refused lock rejects with its code and leaves the files as they were.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "toolkit/profiles/ProfileServiceHooks.h"
#include "toolkit/profiles/bqToolkitProfileService.h"

namespace {

namespace fs = std::filesystem;

// Runs the service's background flushes and removals against a scratch directory, with the locks
// replaced by hooks that the tests steer through the globals here. A test writes profiles.ini,
// initializes a service, changes it in memory, starts the operation and blocks in Settle until its
// promise resolves or rejects. Hooks can run on a background thread, hence the atomic flags. The
// start-up unlock hook reads the file at the moment of release, which is how a test learns that
// the write came before it.
std::string gAppData;
bqresult gLockResult = BQ_OK;
std::atomic<bool> gLockHeld{false};
// Only ever cleared by the unlock hook, so a test that relies on it has to set it to true before
// it starts the flush.
std::atomic<bool> gWroteUnderLock{true};

bqresult TestUserDataDirectory(bool, bqIFile** aResult) {
  bqCOMPtr<bqIFile> dir = halvane::testing::FileFor(gAppData);
  *aResult = dir.forget();
  return BQ_OK;
}

bqresult TestInstallHash(bqAString& aHash) {
  aHash.AssignChars(u"0123456789ABCDEF");
  return BQ_OK;
}

// A marker that is compared and never dereferenced; the unlock hook checks that it gets the same
// value back.
halvane::StartupLockHandle* const kHeld = reinterpret_cast<halvane::StartupLockHandle*>(0x1);

// Also pins the timeout that the service asks for. A refusal hands out no handle and leaves
// gLockHeld alone, so there is nothing to unlock.
bqresult TestLockStartup(uint32_t aTimeoutMs, halvane::StartupLockHandle** aLock) {
  EXPECT_EQ(aTimeoutMs, 5000u);
  if (BQ_FAILED(gLockResult)) {
    *aLock = nullptr;
    return gLockResult;
  }
  gLockHeld = true;
  *aLock = kHeld;
  return BQ_OK;
}

// Whether a profile's directories can be locked; the lock has no handle of its own here.
std::atomic<bool> gDirectoriesFree{true};
halvane::ProfileDirectoryLockHandle* const kDirectoriesHeld =
    reinterpret_cast<halvane::ProfileDirectoryLockHandle*>(0x2);

// Refuses with an access error while gDirectoriesFree is false, whichever directories are asked
// for.
bqresult TestLockDirectories(bqIFile*, bqIFile*, halvane::ProfileDirectoryLockHandle** aLock) {
  *aLock = gDirectoriesFree ? kDirectoriesHeld : nullptr;
  return gDirectoriesFree ? BQ_OK : BQ_ERROR_FILE_ACCESS_DENIED;
}

void TestUnlockDirectories(halvane::ProfileDirectoryLockHandle*) {}

// The text is looked up before gLockHeld is cleared, so a write that came after the release would
// be missed here and clear gWroteUnderLock. Tests that rename nothing to "renamed" clear it as
// well, but they don't look at it.
void TestUnlockStartup(halvane::StartupLockHandle* aLock) {
  EXPECT_EQ(aLock, kHeld);
  // The file is complete by the time the lock goes.
  std::ifstream in(gAppData + "/profiles.ini");
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().find("Name=renamed") == std::string::npos) {
    gWroteUnderLock = false;
  }
  gLockHeld = false;
}

// The empty TestBody makes the fixture a concrete class, so it can be a member of another fixture,
// which then has to call its SetUp and TearDown itself.
struct Scratch : halvane::testing::ScratchDirTest {
  void TestBody() override {}
};

class ProfileAsyncFlushTest : public halvane::testing::TasksTest {
 protected:
  // The scratch directory has to exist before gAppData is derived from it, and gAppData before a
  // service asks the hook for it. The hooks start as a copy of the current ones, so those not
  // replaced here keep working.
  void SetUp() override {
    TasksTest::SetUp();
    ASSERT_EQ(halvane::BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
    mScratch.SetUp();
    gAppData = mScratch.Root() + "/appdata";
    fs::create_directories(gAppData);
    halvane::ProfileServiceHooks hooks = halvane::GetProfileServiceHooks();
    hooks.userDataDirectory = TestUserDataDirectory;
    hooks.installHash = TestInstallHash;
    hooks.lockStartup = TestLockStartup;
    hooks.unlockStartup = TestUnlockStartup;
    hooks.lockProfileDirectories = TestLockDirectories;
    hooks.unlockProfileDirectories = TestUnlockDirectories;
    gDirectoriesFree = true;
    gLockResult = BQ_OK;
    mGuard.emplace(halvane::ProfileServiceSeam(), hooks);
    // Legacy mode is the default for these tests; the one that needs the installation's section
    // unsets the variable again.
    setenv("HLV_LEGACY_PROFILES", "1", 1);
  }
  // Undoes SetUp in reverse: the hooks go back first, and the pools stop before the scratch
  // directory is removed, so no background task is left writing into it.
  void TearDown() override {
    unsetenv("HLV_LEGACY_PROFILES");
    mGuard.reset();
    halvane::BackgroundEventTarget::ShutdownBackgroundPools();
    mScratch.TearDown();
    TasksTest::TearDown();
  }

  // The flush's outcome, waited for on a queue of the test's own.
  bqresult Settle(const RefPtr<bqToolkitProfileService::FlushPromise>& aPromise) {
    // The promise settles on a separate queue because the calling thread blocks below and could
    // not run the callbacks itself.
    RefPtr<halvane::TaskQueue> queue = BQ_CreateBackgroundTaskQueue("ProfileAsyncFlushTest");
    EXPECT_TRUE(queue);
    std::promise<bqresult> settled;
    aPromise->Then(
        queue, __func__, [&](bool) { settled.set_value(BQ_OK); },
        [&](bqresult aError) { settled.set_value(aError); });
    std::future<bqresult> result = settled.get_future();
    // Only a hang reaches this limit.
    EXPECT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    // The callbacks refer to `settled` in this frame, so the method must not return before one of
    // them has run; get() goes on waiting even when the limit above has failed the test.
    return result.get();
  }

  Scratch mScratch;
  std::optional<halvane::AutoSeamOverride<halvane::ProfileServiceHooks>> mGuard;
};

// One profile in section Profile0, its path relative to the data directory.
constexpr char kDatabase[] =
    "[General]\nVersion=2\n\n[Profile0]\nName=a\nIsRelative=1\nPath=Profiles/a\n";

// A file that cannot be opened gives an empty string.
std::string Contents(const std::string& aPath) {
  std::ifstream in(aPath);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(ProfileAsyncFlushTest, WritesWhileHoldingTheStartupLock) {
  std::ofstream(gAppData + "/profiles.ini") << kDatabase;
  RefPtr<bqToolkitProfileService> service = new bqToolkitProfileService();
  ASSERT_EQ(service->Init(), BQ_OK);
  // The new name exists only in memory so far; finding it in the file therefore proves that a
  // flush wrote it.
  ASSERT_EQ(service->Profiles()[0]->SetName(bqCString("renamed")), BQ_OK);
  gLockResult = BQ_OK;
  gWroteUnderLock = true;
  EXPECT_EQ(Settle(service->AsyncFlush()), BQ_OK);
  EXPECT_TRUE(gWroteUnderLock);
  EXPECT_FALSE(gLockHeld);
  EXPECT_NE(Contents(gAppData + "/profiles.ini").find("Name=renamed"), std::string::npos);
  // A flush compares the file with the stamp taken when it was last read or written. Without a new
  // stamp from the background write, the service would take its own output for an outside change.
  EXPECT_EQ(service->Flush(), BQ_OK) << "the background write recorded the new stamp";
}

TEST_F(ProfileAsyncFlushTest, ARefusedLockRejectsWithoutWriting) {
  std::ofstream(gAppData + "/profiles.ini") << kDatabase;
  RefPtr<bqToolkitProfileService> service = new bqToolkitProfileService();
  ASSERT_EQ(service->Init(), BQ_OK);
  ASSERT_EQ(service->Profiles()[0]->SetName(bqCString("renamed")), BQ_OK);
  // Set after Init, so the refusal meets only the flush.
  gLockResult = BQ_ERROR_FILE_ACCESS_DENIED;
  EXPECT_EQ(Settle(service->AsyncFlush()), BQ_ERROR_FILE_ACCESS_DENIED);
  // The file is still byte for byte what the test wrote, with the old name.
  EXPECT_EQ(Contents(gAppData + "/profiles.ini"), kDatabase);
}

TEST_F(ProfileAsyncFlushTest, AnOutsideChangeRejectsTheFlush) {
  std::ofstream(gAppData + "/profiles.ini") << kDatabase;
  RefPtr<bqToolkitProfileService> service = new bqToolkitProfileService();
  ASSERT_EQ(service->Init(), BQ_OK);
  // Appending after Init makes the file differ from what the service read. The lock is granted
  // here, so the rejection comes from that difference alone.
  std::ofstream(gAppData + "/profiles.ini", std::ios::app) << "[Other]\nKey=1\n";
  gLockResult = BQ_OK;
  EXPECT_EQ(Settle(service->AsyncFlush()), BQ_ERROR_DATABASE_CHANGED);
}

// Another process's changes to the file stay; only the current profile's section is written.
TEST_F(ProfileAsyncFlushTest, TheCurrentProfileFlushWritesOnlyItsSection) {
  // Dedicated mode, in which the installation's own section and installs.ini name the default
  // profile.
  unsetenv("HLV_LEGACY_PROFILES");
  std::ofstream(gAppData + "/profiles.ini")
      << "[General]\nVersion=2\n\n[Profile0]\nName=a\nIsRelative=1\nPath=Profiles/a\nStoreID=s1\n\n"
         "[Profile1]\nName=b\nIsRelative=1\nPath=Profiles/b\n\n"
         "[Install0123456789ABCDEF]\nDefault=Profiles/a\n";
  std::ofstream(gAppData + "/installs.ini") << "[0123456789ABCDEF]\nDefault=Profiles/a\n";
  RefPtr<bqToolkitProfileService> service = new bqToolkitProfileService();
  ASSERT_EQ(service->Init(), BQ_OK);
  RefPtr<bqProfileServicePromise> promise;
  // Without a current profile the call fails at once and hands out no promise, instead of
  // rejecting one later.
  EXPECT_EQ(service->AsyncFlushCurrentProfile(&promise), BQ_ERROR_INVALID_ARG);
  EXPECT_FALSE(promise);

  bqToolkitProfile* a = service->FindProfileByName(bqCString("a"));
  service->SetCurrentProfile(a);
  // Found by its store ID, since its path moved.
  ASSERT_EQ(a->SetShowSelector(true), BQ_OK);
  // The file still says Profiles/a while the record in memory says Profiles/moved, so a search by
  // path would not find the section; StoreID=s1 is the same in both.
  ASSERT_EQ(a->SetRootDir(halvane::testing::FileFor(gAppData + "/Profiles/moved")), BQ_OK);
  ASSERT_EQ(service->FindProfileByName(bqCString("b"))->SetName(bqCString("other")), BQ_OK);
  // This would make a full flush fail with BQ_ERROR_DATABASE_CHANGED; the flush of a single
  // profile has to work on the file as it is now.
  std::ofstream(gAppData + "/profiles.ini", std::ios::app) << "\n[Outside]\nKey=1\n";

  ASSERT_EQ(service->AsyncFlushCurrentProfile(&promise), BQ_OK);
  EXPECT_EQ(Settle(promise), BQ_OK);
  const std::string profiles = Contents(gAppData + "/profiles.ini");
  EXPECT_NE(profiles.find("[Outside]\nKey=1\n"), std::string::npos) << profiles;
  EXPECT_NE(profiles.find("[Profile0]\nName=a\nIsRelative=1\nPath=Profiles/moved\n"
                          "StoreID=s1\nShowSelector=1\n"),
            std::string::npos)
      << profiles;
  EXPECT_NE(profiles.find("Name=b\n"), std::string::npos) << "another record's change waits";
  // The installation's default named the old path, so it has to move with the profile, in this
  // file and in installs.ini, or it would point at no profile.
  EXPECT_NE(profiles.find("[Install0123456789ABCDEF]\nDefault=Profiles/moved\n"), std::string::npos)
      << profiles;
  EXPECT_EQ(Contents(gAppData + "/installs.ini"), "[0123456789ABCDEF]\nDefault=Profiles/moved\n\n");
  EXPECT_TRUE(service->IsListOutdated()) << "the stamp stays that of the file as read";

  // A profile whose section is gone from the file cannot be flushed on its own.
  std::ofstream(gAppData + "/profiles.ini") << "[General]\nVersion=2\n";
  // Starting succeeds, since there is a current profile; that its section is missing shows only in
  // the background, so the error arrives through the promise.
  ASSERT_EQ(service->AsyncFlushCurrentProfile(&promise), BQ_OK);
  EXPECT_EQ(Settle(promise), BQ_ERROR_UNEXPECTED);
}

TEST_F(ProfileAsyncFlushTest, AReadOnlyDatabaseHasNoAsynchronousFlush) {
  fs::create_directories(gAppData + "/profiles.ini");  // a directory cannot be read
  RefPtr<bqToolkitProfileService> service = new bqToolkitProfileService();
  ASSERT_EQ(service->Init(), BQ_OK);
  ASSERT_TRUE(service->IsReadOnly());
  RefPtr<bqProfileServicePromise> promise;
  // As with a missing current profile, the refusal is the return value and the promise stays null.
  EXPECT_EQ(service->AsyncFlush(&promise), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_FALSE(promise);
}

TEST_F(ProfileAsyncFlushTest, RemovalByPathRunsInTheBackgroundUnderTheLock) {
  std::ofstream(gAppData + "/profiles.ini") << kDatabase;
  RefPtr<bqToolkitProfileService> service = new bqToolkitProfileService();
  ASSERT_EQ(service->Init(), BQ_OK);
  const std::string root = gAppData + "/Profiles/gone";
  fs::create_directories(root + "/sub");
  std::ofstream(root + "/sub/file") << "x";

  // Only the directory lock is refused. Its BQ_ERROR_FILE_ACCESS_DENIED does not reach the caller,
  // who gets the general BQ_ERROR_FAILURE.
  gDirectoriesFree = false;
  RefPtr<bqProfileServicePromise> promise;
  ASSERT_EQ(
      service->RemoveProfileFilesByPath(halvane::testing::FileFor(root), nullptr, 0, &promise),
      BQ_OK);
  EXPECT_EQ(Settle(promise), BQ_ERROR_FAILURE);
  EXPECT_TRUE(fs::exists(root + "/sub/file")) << "nothing goes without the lock";

  gDirectoriesFree = true;
  // The same call again, so the refused attempt must have left nothing behind that blocks a second
  // one. This time the whole tree goes, nested file included.
  ASSERT_EQ(
      service->RemoveProfileFilesByPath(halvane::testing::FileFor(root), nullptr, 0, &promise),
      BQ_OK);
  EXPECT_EQ(Settle(promise), BQ_OK);
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace

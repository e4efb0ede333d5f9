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

std::string gAppData;
bqresult gLockResult = BQ_OK;
std::atomic<bool> gLockHeld{false};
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

halvane::StartupLockHandle* const kHeld = reinterpret_cast<halvane::StartupLockHandle*>(0x1);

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

struct Scratch : halvane::testing::ScratchDirTest {
  void TestBody() override {}
};

class ProfileAsyncFlushTest : public halvane::testing::TasksTest {
 protected:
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
    mGuard.emplace(halvane::ProfileServiceSeam(), hooks);
    setenv("HLV_LEGACY_PROFILES", "1", 1);
  }
  void TearDown() override {
    unsetenv("HLV_LEGACY_PROFILES");
    mGuard.reset();
    halvane::BackgroundEventTarget::ShutdownBackgroundPools();
    mScratch.TearDown();
    TasksTest::TearDown();
  }

  // The flush's outcome, waited for on a queue of the test's own.
  bqresult Settle(const RefPtr<bqToolkitProfileService::FlushPromise>& aPromise) {
    RefPtr<halvane::TaskQueue> queue = BQ_CreateBackgroundTaskQueue("ProfileAsyncFlushTest");
    EXPECT_TRUE(queue);
    std::promise<bqresult> settled;
    aPromise->Then(
        queue, __func__, [&](bool) { settled.set_value(BQ_OK); },
        [&](bqresult aError) { settled.set_value(aError); });
    std::future<bqresult> result = settled.get_future();
    // Only a hang reaches this limit.
    EXPECT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    return result.get();
  }

  Scratch mScratch;
  std::optional<halvane::AutoSeamOverride<halvane::ProfileServiceHooks>> mGuard;
};

constexpr char kDatabase[] =
    "[General]\nVersion=2\n\n[Profile0]\nName=a\nIsRelative=1\nPath=Profiles/a\n";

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
  ASSERT_EQ(service->Profiles()[0]->SetName(bqCString("renamed")), BQ_OK);
  gLockResult = BQ_OK;
  gWroteUnderLock = true;
  EXPECT_EQ(Settle(service->AsyncFlush()), BQ_OK);
  EXPECT_TRUE(gWroteUnderLock);
  EXPECT_FALSE(gLockHeld);
  EXPECT_NE(Contents(gAppData + "/profiles.ini").find("Name=renamed"), std::string::npos);
  EXPECT_EQ(service->Flush(), BQ_OK) << "the background write recorded the new stamp";
}

TEST_F(ProfileAsyncFlushTest, ARefusedLockRejectsWithoutWriting) {
  std::ofstream(gAppData + "/profiles.ini") << kDatabase;
  RefPtr<bqToolkitProfileService> service = new bqToolkitProfileService();
  ASSERT_EQ(service->Init(), BQ_OK);
  ASSERT_EQ(service->Profiles()[0]->SetName(bqCString("renamed")), BQ_OK);
  gLockResult = BQ_ERROR_FILE_ACCESS_DENIED;
  EXPECT_EQ(Settle(service->AsyncFlush()), BQ_ERROR_FILE_ACCESS_DENIED);
  EXPECT_EQ(Contents(gAppData + "/profiles.ini"), kDatabase);
}

TEST_F(ProfileAsyncFlushTest, AnOutsideChangeRejectsTheFlush) {
  std::ofstream(gAppData + "/profiles.ini") << kDatabase;
  RefPtr<bqToolkitProfileService> service = new bqToolkitProfileService();
  ASSERT_EQ(service->Init(), BQ_OK);
  std::ofstream(gAppData + "/profiles.ini", std::ios::app) << "[Other]\nKey=1\n";
  gLockResult = BQ_OK;
  EXPECT_EQ(Settle(service->AsyncFlush()), BQ_ERROR_DATABASE_CHANGED);
}

}  // namespace

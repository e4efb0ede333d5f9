// The profile service's tests: scratch user data directories and fakes of its neighbours.
#ifndef TOOLKIT_PROFILES_TESTS_PROFILESTESTSUPPORT_H_
#define TOOLKIT_PROFILES_TESTS_PROFILESTESTSUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "platform/win/core/FaultInjection.h"
#include "toolkit/profiles/ProfileServiceHooks.h"
#include "toolkit/profiles/bqToolkitProfileService.h"

namespace profiles_testing {

namespace fs = std::filesystem;

// Surrounds the profile service with fakes, so that a test touches only scratch directories and no
// real lock. The fixture's constructor fills these globals, resets the counters and installs the
// hooks; its destructor restores the earlier hooks and removes the directories. The hooks are
// plain functions, so globals are how they learn the paths and report back. A test sets
// gLockFreeAt before the service asks for a lock and reads the two counters afterwards.
inline std::string gAppData;
inline std::string gLocalData;
// The attempt (counted from 1) at which the directories' lock is free; 0 never.
inline int gLockFreeAt = 1;
// Counts refused attempts as well as the successful one.
inline std::atomic<int> gLockAttempts{0};
inline std::atomic<int> gUnlocks{0};

inline bqresult TestUserDataDirectory(bool aLocal, bqIFile** aResult) {
  bqCOMPtr<bqIFile> dir = halvane::testing::FileFor(aLocal ? gLocalData : gAppData);
  *aResult = dir.forget();
  return BQ_OK;
}

inline bqresult TestInstallHash(bqAString& aHash) {
  aHash.AssignChars(u"0123456789ABCDEF");
  return BQ_OK;
}

// Creates the folder on request, whereas the two data directories exist from the start of the
// test.
inline bqresult TestProfilesRoot(bqIFile** aResult) {
  fs::create_directories(gAppData + "/Profiles");
  bqCOMPtr<bqIFile> dir = halvane::testing::FileFor(gAppData + "/Profiles");
  *aResult = dir.forget();
  return BQ_OK;
}

// A marker address that is only compared, never dereferenced.
inline halvane::ProfileDirectoryLockHandle* const kHeld =
    reinterpret_cast<halvane::ProfileDirectoryLockHandle*>(0x1);

// With gLockFreeAt at 3, attempts 1 and 2 are refused and attempt 3 and later ones succeed. With
// the default of 1 the first attempt gets the lock.
inline bqresult TestLock(bqIFile*, bqIFile*, halvane::ProfileDirectoryLockHandle** aLock) {
  const int attempt = ++gLockAttempts;
  if (gLockFreeAt == 0 || attempt < gLockFreeAt) {
    *aLock = nullptr;
    return BQ_ERROR_FILE_ACCESS_DENIED;
  }
  *aLock = kHeld;
  return BQ_OK;
}

inline void TestUnlock(halvane::ProfileDirectoryLockHandle* aLock) {
  EXPECT_EQ(aLock, kHeld);
  ++gUnlocks;
}

// A missing file gives "(missing)" and an empty one an empty string, so a test can tell them
// apart.
inline std::string ReadText(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  if (!in) {
    return "(missing)";
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The host form of a file's Windows path ("C:\\tmp\\x" is "/tmp/x").
inline std::string HostPath(bqIFile* aFile) {
  bqString path;
  EXPECT_EQ(aFile->GetPath(path), BQ_OK);
  std::string narrow;
  // Drops the drive letter and colon, so the path must have at least two characters. Each unit is
  // cut to one byte, which suits ASCII paths only.
  for (char16_t c : std::u16string_view(path.get(), path.Length()).substr(2)) {
    narrow.push_back(c == u'\\' ? '/' : char(c));
  }
  return narrow;
}

// The scratch fixture is used here as a member, not run as a test. The empty TestBody makes it a
// concrete class.
struct Scratch : halvane::testing::ScratchDirTest {
  void TestBody() override {}
};

// A profile service over scratch user data directories, with its neighbours faked.
class ProfileServiceTest : public ::testing::Test {
 protected:
  ProfileServiceTest() {
    // The test framework does not run SetUp for a member, so it is called by hand, as is TearDown
    // in the destructor.
    mScratch.SetUp();
    gAppData = mScratch.Root() + "/appdata";
    gLocalData = mScratch.Root() + "/local";
    fs::create_directories(gAppData);
    fs::create_directories(gLocalData);
    gLockFreeAt = 1;
    gLockAttempts = 0;
    gUnlocks = 0;
    // Hooks that are not replaced below keep their current value.
    halvane::ProfileServiceHooks hooks = halvane::GetProfileServiceHooks();
    hooks.userDataDirectory = TestUserDataDirectory;
    hooks.installHash = TestInstallHash;
    hooks.profilesRootDirectory = TestProfilesRoot;
    hooks.lockProfileDirectories = TestLock;
    hooks.unlockProfileDirectories = TestUnlock;
    mGuard.emplace(halvane::ProfileServiceSeam(), hooks);
  }
  ~ProfileServiceTest() override {
    // Injected faults and environment variables belong to the whole process and would otherwise
    // reach the next test.
    winpal::ClearInjectedFaults();
    unsetenv("HLV_LEGACY_PROFILES");
    mGuard.reset();
    mScratch.TearDown();
  }
  RefPtr<bqToolkitProfileService> Service(bool aDedicated) {
    // The variable has to be settled before Init runs, so it is set or cleared on each call,
    // whatever an earlier call left.
    if (aDedicated) {
      unsetenv("HLV_LEGACY_PROFILES");
    } else {
      setenv("HLV_LEGACY_PROFILES", "1", 1);
    }
    RefPtr<bqToolkitProfileService> service = new bqToolkitProfileService();
    EXPECT_EQ(service->Init(), BQ_OK);
    return service;
  }

  Scratch mScratch;
  std::optional<halvane::AutoSeamOverride<halvane::ProfileServiceHooks>> mGuard;
};

}  // namespace profiles_testing

#endif  // TOOLKIT_PROFILES_TESTS_PROFILESTESTSUPPORT_H_

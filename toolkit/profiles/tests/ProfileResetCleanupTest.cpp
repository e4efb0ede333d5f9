// The reset clean-up: the old profile is copied into one container on the desktop (or in the home
// directory) on a worker thread while the main thread waits, its local directory goes, and the
// reset profile takes its place; without the backup's neighbours nothing happens.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "toolkit/profiles/ProfileResetCleanup.h"
#include "toolkit/profiles/ProfileServiceHooks.h"
#include "toolkit/profiles/bqToolkitProfileService.h"

namespace {

namespace fs = std::filesystem;

// These paths are file-scope because the hooks below are plain functions with no access to the
// fixture. SetUp points them into the scratch directory before it installs the hooks, so no hook
// may run earlier.
std::string gAppData;
std::string gLocalData;
// Windows opened minus windows closed. Zero therefore means either that no window was opened or
// that each one was closed again.
int gWindowsOpen = 0;

bqresult TestUserDataDirectory(bool aLocal, bqIFile** aResult) {
  bqCOMPtr<bqIFile> dir = halvane::testing::FileFor(aLocal ? gLocalData : gAppData);
  *aResult = dir.forget();
  return BQ_OK;
}

bqresult TestProfilesRoot(bqIFile** aResult) {
  fs::create_directories(gAppData + "/Profiles");
  bqCOMPtr<bqIFile> dir = halvane::testing::FileFor(gAppData + "/Profiles");
  *aResult = dir.forget();
  return BQ_OK;
}

// Always answers with the same name, whatever profile name is passed in, so that Container() can
// spell out the backup path in advance.
bqresult TestBackupName(const bqAString&, bqAString& aResult) {
  aResult.AssignChars(u"Old Orlest Data");
  return BQ_OK;
}

// Reports success without a real window. The null pointer is what the caller later hands to
// TestCloseWindow, so the counter is the sole evidence of the pairing.
bqresult TestOpenWindow(bqISupports** aWindow) {
  *aWindow = nullptr;
  ++gWindowsOpen;
  return BQ_OK;
}

void TestCloseWindow(bqISupports*) { --gWindowsOpen; }

// The old directories are removed in the background once the reset is applied.
bqresult FreeDirectories(bqIFile*, bqIFile*, halvane::ProfileDirectoryLockHandle** aLock) {
  *aLock = reinterpret_cast<halvane::ProfileDirectoryLockHandle*>(0x1);
  return BQ_OK;
}

// There is nothing to release: the handle given out above is the made-up address 0x1, which must
// never be dereferenced or deleted.
void UnlockDirectories(halvane::ProfileDirectoryLockHandle*) {}

// TestBody is pure virtual in gtest's Test class, so it needs a body before this fixture can be
// held as a plain member. gtest does not run it, which is why its SetUp and TearDown are called by
// hand.
struct Scratch : halvane::testing::ScratchDirTest {
  void TestBody() override {}
};

class ProfileResetCleanupTest : public halvane::testing::TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    ASSERT_EQ(halvane::BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
    mScratch.SetUp();
    gAppData = mScratch.Root() + "/appdata";
    gLocalData = mScratch.Root() + "/local";
    fs::create_directories(gAppData);
    fs::create_directories(mScratch.Root() + "/home");
    // The value is copied because the setenv below may invalidate the pointer from getenv. An
    // unset HOME is kept as nullopt, which TearDown tells apart from an empty one.
    const char* home = getenv("HOME");
    mHome = home ? std::optional<std::string>(home) : std::nullopt;
    setenv("HOME", (mScratch.Root() + "/home").c_str(), 1);
    setenv("HLV_LEGACY_PROFILES", "1", 1);
    gWindowsOpen = 0;
    // Starts from the hooks in force, so those not replaced here keep their behaviour.
    halvane::ProfileServiceHooks hooks = halvane::GetProfileServiceHooks();
    hooks.userDataDirectory = TestUserDataDirectory;
    hooks.profilesRootDirectory = TestProfilesRoot;
    hooks.lockProfileDirectories = FreeDirectories;
    hooks.unlockProfileDirectories = UnlockDirectories;
    hooks.formatResetBackupDirectory = TestBackupName;
    hooks.openResetProgressWindow = TestOpenWindow;
    hooks.closeResetProgressWindow = TestCloseWindow;
    mGuard.emplace(halvane::ProfileServiceSeam(), hooks);
  }
  void TearDown() override {
    // The background removals finish with the hooks they started with.
    halvane::BackgroundEventTarget::ShutdownBackgroundPools();
    // The optional lets the override end at this exact point, after the pools have stopped and
    // before the directories are removed.
    mGuard.reset();
    unsetenv("HLV_LEGACY_PROFILES");
    if (mHome) {
      setenv("HOME", mHome->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    mScratch.TearDown();
    TasksTest::TearDown();
  }
  // A service whose "work" profile is being reset: its replacement is current.
  RefPtr<bqToolkitProfileService> ResetService(RefPtr<bqToolkitProfile>* aOld) {
    // Leaves the service with two records, the old profile and its replacement, which is the state
    // that ProfileResetCleanup is given in both tests.
    RefPtr<bqToolkitProfileService> service = new bqToolkitProfileService();
    EXPECT_EQ(service->Init(), BQ_OK);
    RefPtr<bqToolkitProfile> old;
    EXPECT_EQ(
        service->CreateProfile(nullptr, bqCString("work"), bqCString(""), getter_AddRefs(old)),
        BQ_OK);
    std::ofstream(HostPath(old->RootDir()) + "/prefs.js") << "user_pref(1);";
    std::ofstream(HostPath(old->LocalDir()) + "/cache") << "c";
    // CreateResetProfile is not told which profile to replace, so the old one has to be made
    // current first.
    service->SetCurrentProfile(old);
    RefPtr<bqToolkitProfile> fresh;
    EXPECT_EQ(service->CreateResetProfile(getter_AddRefs(fresh)), BQ_OK);
    *aOld = old;
    return service;
  }
  static std::string HostPath(bqIFile* aFile) {
    bqString path;
    EXPECT_EQ(aFile->GetPath(path), BQ_OK);
    std::string narrow;
    // Turns a Windows path into a host path by dropping the two drive characters and flipping the
    // separators: "C:\tmp\a" becomes "/tmp/a". The path must have at least two characters, and the
    // cast to char keeps only ASCII names intact.
    for (char16_t c : std::u16string_view(path.get(), path.Length()).substr(2)) {
      narrow.push_back(c == u'\\' ? '/' : char(c));
    }
    return narrow;
  }
  std::string Container() { return mScratch.Root() + "/home/Old Orlest Data"; }

  Scratch mScratch;
  std::optional<std::string> mHome;
  std::optional<halvane::AutoSeamOverride<halvane::ProfileServiceHooks>> mGuard;
};

std::string Contents(const std::string& aPath) {
  std::ifstream in(aPath);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(ProfileResetCleanupTest, TwoResetsShareTheContainerUnderNamesOfTheirOwn) {
  RefPtr<bqToolkitProfile> old;
  RefPtr<bqToolkitProfileService> service = ResetService(&old);
  // The names are read before the clean-up, since afterwards they are needed to look for
  // directories that should be gone.
  const std::string leaf = fs::path(HostPath(old->RootDir())).filename().string();
  const std::string local = HostPath(old->LocalDir());
  // A directory of that name is in the container already, as after an earlier reset.
  fs::create_directories(Container() + "/" + leaf);

  const std::string root = HostPath(old->RootDir());
  ASSERT_EQ(ProfileResetCleanup(service, old), BQ_OK);
  EXPECT_TRUE(gProfileResetCleanupDone);
  EXPECT_EQ(gWindowsOpen, 0) << "the progress window was closed";
  // The taken name gets a number before its extension ("abcdefgh-1.work").
  const std::string second =
      fs::path(leaf).stem().string() + "-1" + fs::path(leaf).extension().string();
  EXPECT_EQ(Contents(Container() + "/" + second + "/prefs.js"), "user_pref(1);");
  EXPECT_TRUE(fs::is_empty(Container() + "/" + leaf)) << "the earlier backup is left alone";
  EXPECT_FALSE(fs::exists(local)) << "the local directory goes with the reset";
  // Of the two records one is left, and it bears the old profile's name although it is the
  // replacement.
  ASSERT_EQ(service->Profiles().size(), 1u);
  EXPECT_EQ(service->CurrentProfile()->Name().EqualsCStr("work"), true);
  // The old directory goes in the background, although its local directory went before.
  halvane::BackgroundEventTarget::ShutdownBackgroundPools();
  EXPECT_FALSE(fs::exists(root));
  // TearDown shuts the pools down once more, so they are started again to give it the state that
  // SetUp made.
  ASSERT_EQ(halvane::BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
}

TEST_F(ProfileResetCleanupTest, StopsBeforeTheWindowWhenTheBackupHasNoPlace) {
  struct Row {
    const char* mName;
    bool mContainerIsAFile;
    bool mStringBundles;
    bqresult mResult;
  } rows[] = {
      {"a file has the container's name", true, true, BQ_ERROR_FILE_NOT_DIRECTORY},
      {"no string bundles", false, false, BQ_ERROR_FAILURE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    // Clears what the previous row left, be it a file or a directory; a missing path is no error.
    fs::remove_all(Container());
    if (row.mContainerIsAFile) {
      std::ofstream(Container()) << "x";
    }
    halvane::ProfileServiceHooks hooks = halvane::GetProfileServiceHooks();
    if (!row.mStringBundles) {
      // Puts the default formatter back in place of TestBackupName. The row expects it to fail, so
      // the backup has no name at all.
      hooks.formatResetBackupDirectory =
          halvane::ProfileServiceSeam().Defaults().formatResetBackupDirectory;
    }
    // Lives for one pass only, so the fixture's hooks are back before the next row copies them.
    halvane::AutoSeamOverride guard(halvane::ProfileServiceSeam(), hooks);
    RefPtr<bqToolkitProfile> old;
    RefPtr<bqToolkitProfileService> service = ResetService(&old);
    gWindowsOpen = 0;
    EXPECT_EQ(ProfileResetCleanup(service, old), row.mResult);
    EXPECT_EQ(gWindowsOpen, 0);
    EXPECT_EQ(service->Profiles().size(), 2u) << "the old profile stays listed";
    EXPECT_TRUE(fs::exists(HostPath(old->LocalDir())));
    // Each row creates its own "work" profile, so the database and directories of this one must
    // not be found by the next.
    fs::remove_all(gAppData);
    fs::remove_all(gLocalData);
    fs::create_directories(gAppData);
  }
}

}  // namespace

// The directory provider's keys against a scratch home: the user data directory from the
// system's application data folders, the environment and the overrides, the profile roots and
// the profile and preference directories.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "toolkit/vre/EngineAppData.h"
#include "toolkit/vre/bqVREDirProvider.h"

namespace {

namespace fs = std::filesystem;

// Asks a directory provider for its keys and compares the answers with paths below a scratch root.
// The fixture redirects the home, configuration and cache variables and the global application
// data to its own values, then creates a fresh provider on them. Answer() turns a key into a path
// relative to the root, with an empty string for failure, so the tests can be tables of keys and
// expected paths. The provider caches user data directories, so a test that changes their sources
// has to shut it down first.
std::string HostPath(bqIFile* aFile) {
  bqString path;
  EXPECT_EQ(aFile->GetPath(path), BQ_OK);
  std::string narrow;
  // Dropping two characters removes the drive, so C:\tmp\a comes back as /tmp/a. The cast keeps
  // one byte per character, which is enough for ASCII paths only.
  for (char16_t c : std::u16string_view(path.get(), path.Length()).substr(2)) {
    narrow.push_back(c == u'\\' ? '/' : char(c));
  }
  return narrow;
}

std::string Windows(const std::string& aHostPath) {
  std::string path = "C:";
  for (char c : aHostPath) {
    path.push_back(c == '/' ? '\\' : c);
  }
  return path;
}

// A gtest fixture is abstract until it has a test body; the empty one lets the scratch directory
// be held as a plain member, whose SetUp and TearDown the owner calls itself.
struct Scratch : halvane::testing::ScratchDirTest {
  void TestBody() override {}
};

class DirectoryProviderTest : public ::testing::Test {
 protected:
  DirectoryProviderTest() {
    mScratch.SetUp();
    mRoot = mScratch.Root();
    for (const char* dir : {"/home", "/config", "/cache", "/app", "/engine"}) {
      fs::create_directories(mRoot + dir);
    }
    // All five variables are saved before one is changed. A save after the setenv calls would
    // record the scratch value, and the destructor would then leave that in the process.
    Save("HOME");
    Save("XDG_CONFIG_HOME");
    Save("XDG_CACHE_HOME");
    Save("HLV_APP_DATA");
    Save("HLV_LOCAL_APP_DATA");
    setenv("HOME", (mRoot + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (mRoot + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (mRoot + "/cache").c_str(), 1);
    unsetenv("HLV_APP_DATA");
    unsetenv("HLV_LOCAL_APP_DATA");
    halvane::SetAppDataString(&mAppData.vendor, "Halvane");
    halvane::SetAppDataString(&mAppData.name, "Orlest");
    // The global pointer is kept so that the destructor can put it back; otherwise it would go on
    // pointing at mAppData after the fixture is gone.
    mSavedAppData = halvane::gEngineAppData;
    halvane::gEngineAppData = &mAppData;
    mProvider = std::make_unique<bqVREDirProvider>();
    EXPECT_EQ(mProvider->SetBaseDirectories(halvane::testing::FileFor(mRoot + "/app"),
                                            halvane::testing::FileFor(mRoot + "/engine")),
              BQ_OK);
  }
  // The order runs backwards through the set-up: the provider goes first, while the application
  // data and variables it was built on are still in place, and the scratch directory goes last.
  ~DirectoryProviderTest() override {
    mProvider->DoShutdown();
    mProvider.reset();
    halvane::gEngineAppData = mSavedAppData;
    for (const auto& [name, value] : mSaved) {
      if (value.first) {
        setenv(name.c_str(), value.second.c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    mScratch.TearDown();
  }
  // The flag tells an unset variable from an empty one: unset is stored as false and removed again
  // at the end, while a variable set to "" is stored as true and restored as empty.
  void Save(const char* aName) {
    const char* value = getenv(aName);
    mSaved.emplace_back(aName, std::make_pair(value != nullptr, value ? value : ""));
  }
  // The answer for aKey as a path below the scratch root ("" for a failure).
  std::string Answer(const char* aKey) {
    bool persistent = false;
    bqCOMPtr<bqIFile> file;
    if (BQ_FAILED(mProvider->GetFile(aKey, &persistent, getter_AddRefs(file)))) {
      return "";
    }
    EXPECT_TRUE(persistent) << aKey;
    std::string path = HostPath(file);
    // A path outside the scratch root is returned whole, so a wrong answer shows up complete in
    // the failure message instead of being cut.
    return path.compare(0, mRoot.size(), mRoot) == 0 ? path.substr(mRoot.size()) : path;
  }

  Scratch mScratch;
  std::string mRoot;
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> mSaved;
  halvane::EngineAppData mAppData;
  halvane::EngineAppData* mSavedAppData = nullptr;
  std::unique_ptr<bqVREDirProvider> mProvider;
};

TEST_F(DirectoryProviderTest, KeysOfTheUserDataDirectory) {
  // kPlain takes the roots from the XDG variables. The other setups replace one part of the path
  // each: the root through the environment, the root through an override, the vendor, or vendor
  // and name together through a profile path.
  enum Setup { kPlain, kEnvironment, kOverride, kEmptyVendor, kProfilePath };
  struct Row {
    Setup mSetup;
    const char* mKey;
    const char* mAnswer;
  } rows[] = {
      {kPlain, "UAppData", "/config/Halvane/Orlest"},
      {kPlain, "AppRegD", "/config/Halvane/Orlest"},
      {kPlain, "AppRegF", "/config/Halvane/Orlest/registry.dat"},
      {kPlain, "DefProfRt", "/config/Halvane/Orlest/Profiles"},
      {kPlain, "DefProfLRt", "/cache/Halvane/Orlest/Profiles"},
      {kPlain, "VREUSysExt", "/config/Halvane/Extensions"},
      {kEnvironment, "UAppData", "/env/roaming"},
      {kEnvironment, "DefProfRt", "/env/roaming/Profiles"},
      {kEnvironment, "DefProfLRt", "/env/local/Profiles"},
      {kOverride, "UAppData", "/override/roaming/Halvane/Orlest"},
      {kOverride, "DefProfLRt", "/override/local/Halvane/Orlest/Profiles"},
      {kOverride, "VREUSysExt", "/override/roaming/Halvane/Extensions"},
      {kEmptyVendor, "UAppData", "/config/Orlest"},
      {kProfilePath, "UAppData", "/config/one/two/three"},
      {kProfilePath, "DefProfRt", "/config/one/two/three/Profiles"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.mKey) + " in setup " + std::to_string(row.mSetup));
    // Without this the provider could answer from the directories cached for the previous row, and
    // the new setup would not be tested.
    mProvider->DoShutdown();
    // Null clears an override. The flag selects which one: false for the roaming directory, true
    // for the local one.
    bqVREDirProvider::SetUserDataDirectory(nullptr, false);
    bqVREDirProvider::SetUserDataDirectory(nullptr, true);
    unsetenv("HLV_APP_DATA");
    unsetenv("HLV_LOCAL_APP_DATA");
    halvane::SetAppDataString(&mAppData.vendor, "Halvane");
    halvane::SetAppDataString(&mAppData.profile, nullptr);
    switch (row.mSetup) {
      case kPlain:
        break;
      case kEnvironment:
        setenv("HLV_APP_DATA", Windows(mRoot + "/env/roaming").c_str(), 1);
        setenv("HLV_LOCAL_APP_DATA", Windows(mRoot + "/env/local").c_str(), 1);
        // Only the parent is made here; roaming and local are left for the provider to create,
        // which the directory check after the switch relies on.
        fs::create_directories(mRoot + "/env");
        break;
      case kOverride:
        fs::create_directories(mRoot + "/override/roaming");
        fs::create_directories(mRoot + "/override/local");
        bqVREDirProvider::SetUserDataDirectory(
            halvane::testing::FileFor(mRoot + "/override/roaming"), false);
        bqVREDirProvider::SetUserDataDirectory(
            halvane::testing::FileFor(mRoot + "/override/local"), true);
        break;
      case kEmptyVendor:
        halvane::SetAppDataString(&mAppData.vendor, "");
        break;
      case kProfilePath:
        // Both kinds of slash separate components: the value yields one/two/three below the
        // configuration root, with neither vendor nor name in the path.
        halvane::SetAppDataString(&mAppData.profile, "one/two\\three");
        fs::create_directories(mRoot + "/config/one/two");
        break;
    }
    EXPECT_EQ(Answer(row.mKey), row.mAnswer);
    // AppRegF names a file, which could not pass a directory check, and for VREUSysExt only the
    // path is compared.
    if (std::string(row.mKey) != "VREUSysExt" && std::string(row.mKey) != "AppRegF") {
      EXPECT_TRUE(fs::is_directory(mRoot + row.mAnswer)) << "made when missing";
    }
  }
}

TEST_F(DirectoryProviderTest, TheLocalProfilesRootAnswersEvenWhenItCannotBeMade) {
  // A regular file as parent makes creating anything below it fail even for root, which removing
  // write permission would not do.
  std::ofstream(mRoot + "/blocker") << "a file where a directory should be";
  setenv("HLV_LOCAL_APP_DATA", Windows(mRoot + "/blocker").c_str(), 1);
  setenv("HLV_APP_DATA", Windows(mRoot + "/blocker").c_str(), 1);
  EXPECT_EQ(Answer("DefProfRt"), "") << "the roaming root reports the failure";
  EXPECT_EQ(Answer("DefProfLRt"), "/blocker/Profiles");
  EXPECT_FALSE(fs::exists(mRoot + "/blocker/Profiles"));
}

TEST_F(DirectoryProviderTest, KeysOfTheApplicationAndTheProfile) {
  struct Row {
    const char* mKey;
    const char* mBefore;  // without profile directories
    const char* mAfter;   // with them
  } rows[] = {
      {"ZreD", "/engine", "/engine"},
      {"CurProcD", "/app", "/app"},
      {"ZIVClnupD", "/app", "/app"},
      {"PrfDef", "/engine/defaults/pref", "/engine/defaults/pref"},
      {"VREAppDist", "/engine/distribution", "/engine/distribution"},
      {"VREAppFeat", "/app/features", "/app/features"},
      {"ProfD", "", "/profile"},
      {"ProfDS", "", "/profile"},
      {"ProfLD", "", "/local-profile"},
      {"UChrm", "", "/profile/chrome"},
      {"PrefD", "", "/profile"},
      {"PrefF", "", "/profile/prefs.js"},
      {"PrefDOverride", "", "/profile/preferences"},
      {"VREUserRunTimeDir", "", ""},
      {"NoSuchKey", "", ""},
  };
  // First pass, with no profile set: the profile keys must fail, which Answer() reports as an
  // empty string, while the application and engine keys already work.
  for (const Row& row : rows) {
    EXPECT_EQ(Answer(row.mKey), row.mBefore) << row.mKey;
  }
  bqCOMPtr<bqIFile> none;
  EXPECT_EQ(mProvider->GetDirectory(getter_AddRefs(none)), BQ_ERROR_NOT_INITIALIZED);
  ASSERT_EQ(mProvider->SetProfileDirectories(halvane::testing::FileFor(mRoot + "/profile"),
                                             halvane::testing::FileFor(mRoot + "/local-profile")),
            BQ_OK);
  // The test itself makes neither profile directory, so its existence shows that the provider
  // created it.
  EXPECT_TRUE(fs::is_directory(mRoot + "/local-profile"));
  for (const Row& row : rows) {
    EXPECT_EQ(Answer(row.mKey), row.mAfter) << row.mKey;
  }
  EXPECT_TRUE(fs::is_directory(mRoot + "/profile/preferences"));
  bqCOMPtr<bqIFile> directory;
  ASSERT_EQ(mProvider->GetDirectory(getter_AddRefs(directory)), BQ_OK);
  EXPECT_EQ(HostPath(directory), mRoot + "/profile");
  // Kept out of the table because the location depends on where the test program was built; it
  // only has to be answered.
  EXPECT_FALSE(Answer("ZreBinD").empty()) << "the running program's directory";
  // The profile's shutdown drops the cached user data directories but keeps the profile.
  mProvider->DoShutdown();
  for (const Row& row : rows) {
    EXPECT_EQ(Answer(row.mKey), row.mAfter) << row.mKey << " after the profile's shutdown";
  }
}

TEST_F(DirectoryProviderTest, ListsHoldOnlyExistingDirectories) {
  // The only preferences directory that is made, so it must be the only entry of the list,
  // whatever other places the provider considers.
  fs::create_directories(mRoot + "/app/defaults/preferences");
  bqCOMPtr<bqISimpleEnumerator> list;
  // The exact code matters: this is a success value distinct from BQ_OK, so a check for success
  // alone would not notice a change. The empty chrome list below returns it too.
  ASSERT_EQ(mProvider->GetFiles("PrefDL", getter_AddRefs(list)), BQ_SUCCESS_AGGREGATE_RESULT);
  std::vector<std::string> paths;
  bool more = false;
  while (BQ_SUCCEEDED(list->HasMoreElements(&more)) && more) {
    bqCOMPtr<bqISupports> element;
    ASSERT_EQ(list->GetNext(getter_AddRefs(element)), BQ_OK);
    bqCOMPtr<bqIFile> file;
    ASSERT_EQ(CallQueryInterface(element.get(), getter_AddRefs(file)), BQ_OK);
    paths.push_back(HostPath(file).substr(mRoot.size()));
  }
  EXPECT_EQ(paths, std::vector<std::string>{"/app/defaults/preferences"});
  ASSERT_EQ(mProvider->GetFiles("AChromDL", getter_AddRefs(list)), BQ_SUCCESS_AGGREGATE_RESULT);
  ASSERT_EQ(list->HasMoreElements(&more), BQ_OK);
  EXPECT_FALSE(more) << "no chrome directory";
  // An unknown key fails outright, unlike a known key with no existing directory, which gives an
  // empty list.
  EXPECT_EQ(mProvider->GetFiles("Other", getter_AddRefs(list)), BQ_ERROR_FAILURE);
}

}  // namespace

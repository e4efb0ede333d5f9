// Choosing the start-up profile: environment, options and databases against the result, the
// reason, the chosen directories and the messages; the first run of an installation; defaults.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kelcom/threads/MainThreadUtils.h"
#include "toolkit/profiles/tests/ProfilesTestSupport.h"

namespace {

using namespace profiles_testing;

// "home" is the default record and "work" is the one with a store ID, so the expected profile name
// shows which rule made the choice. The relative paths resolve below the application data
// directory: "Profiles/w.work" is gAppData + "/Profiles/w.work".
constexpr char kTwoProfiles[] =
    "[General]\nStartWithLastProfile=1\nVersion=2\n\n"
    "[Profile0]\nName=work\nIsRelative=1\nPath=Profiles/w.work\nStoreID=s1\n\n"
    "[Profile1]\nName=home\nIsRelative=1\nPath=Profiles/h.home\nDefault=1\n\n";

// Both recorders write text into this one map, so a quantity of 2 is compared as "2". Reading a
// metric that was not recorded gives an empty string.
std::map<std::string, std::string> gMetrics;

void RecordString(const char* aMetric, const bqACString& aValue) {
  gMetrics[aMetric] = halvane::testing::Narrow(aValue);
}
void RecordQuantity(const char* aMetric, int64_t aValue) {
  gMetrics[aMetric] = std::to_string(aValue);
}

// The answer of the default-application hook. The constructor puts it back to false, so a test
// that sets it does not affect the next.
bool gIsDefaultBrowser = false;
bqresult TestIsDefault(bool* aIsDefault) {
  *aIsDefault = gIsDefaultBrowser;
  return BQ_OK;
}

// The environment belongs to the whole process, so these are cleared before and after each test
// and before each row of the table. A further variable set by a row has to be listed here too, or
// it leaks into later rows.
const char* const kVariables[] = {
    "SELECTABLE_PROFILE_RESET_PATH",
    "SELECTABLE_PROFILE_RESET_STORE_ID",
    "VRE_PROFILE_PATH",
    "VRE_PROFILE_LOCAL_PATH",
    "VRE_RESTARTED_BY_PROFILE_MANAGER",
    "VRE_RESTARTED_BY_PROFILE_SELECTOR",
};

class ProfileSelectionTest : public ProfileServiceTest {
 protected:
  ProfileSelectionTest() {
    halvane::MarkCurrentThreadAsMain();
    gMetrics.clear();
    gIsDefaultBrowser = false;
    // Adds to the hooks already in force, so the ones this class does not set stay as they are.
    // Background task mode is off here; the background task test turns it on with an override of
    // its own.
    halvane::ProfileServiceHooks hooks = halvane::GetProfileServiceHooks();
    hooks.setStringMetric = RecordString;
    hooks.setQuantityMetric = RecordQuantity;
    hooks.isDefaultApplication = TestIsDefault;
    hooks.inBackgroundTaskMode = [] { return false; };
    mMore.emplace(halvane::ProfileServiceSeam(), hooks);
    for (const char* name : kVariables) {
      unsetenv(name);
    }
  }
  ~ProfileSelectionTest() override {
    for (const char* name : kVariables) {
      unsetenv(name);
    }
    // Ended by hand so that the hooks are restored while the thread still counts as the main one;
    // the member itself would be destroyed only after this body.
    mMore.reset();
    halvane::detail::UnmarkCurrentThreadAsMain();
  }
  void WriteDatabase(const std::string& aText) {
    // Binary mode keeps the line ends as written on any platform. Opening the file this way also
    // replaces its former content.
    std::ofstream(gAppData + "/profiles.ini", std::ios::binary) << aText;
  }
  // Runs the selection over aArgs, leaving the arguments it did not take in mLeft.
  bqresult Select(bqToolkitProfileService* aService, std::vector<std::string> aArgs,
                  bqToolkitProfileService::StartupSelection* aOut) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("orlest"));
    // The loop goes by reference because argv keeps pointers into these strings. aArgs is taken by
    // value, so the selection works on this function's own copies, which live until it returns.
    for (std::string& arg : aArgs) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // The closing null pointer is part of the array but is not counted, as in the argv of main.
    int argc = int(argv.size()) - 1;
    // The call removes the arguments it takes and lowers argc to match. For {"-P", "work", "-url"}
    // argc goes in as 4 and comes back as 2, which leaves {"-url"} after the program name.
    const bqresult rv = aService->SelectStartupProfile(argc, argv.data(), false, aOut);
    // Skips the program name. This relies on argc never falling below 1, as the range would
    // otherwise run backwards.
    mLeft.assign(argv.begin() + 1, argv.begin() + argc);
    return rv;
  }

  std::optional<halvane::AutoSeamOverride<halvane::ProfileServiceHooks>> mMore;
  std::vector<std::string> mLeft;
};

TEST_F(ProfileSelectionTest, EnvironmentOptionsAndDatabases) {
  // Two is a readable database with both records, Unreadable makes reading fail, and NoStart has
  // no profiles and does not allow starting with the last one.
  enum class Db { Two, Unreadable, NoStart };
  // One start of the program. The standard error text must match in full, so an empty mStderr also
  // asserts that nothing was printed.
  struct Row {
    const char* mName;
    Db mDb;
    std::vector<std::pair<const char*, std::string>> mEnv;  // "@": the scratch root
    std::vector<std::string> mArgs;
    bqresult mResult;
    const char* mReason;   // the reason after the selection
    const char* mProfile;  // the chosen record's name, "" for none
    const char* mRoot;     // the chosen root below the scratch root, "" when not written
    const char* mStderr;
    std::vector<std::string> mLeft;
  } rows[] = {
      {"p alone", Db::Two, {}, {"-p"}, BQ_ERROR_SHOW_PROFILE_MANAGER, "unknown", "", "", "", {}},
      {"-P name",
       Db::Two,
       {},
       {"-P", "work", "-url"},
       BQ_OK,
       "argument-p",
       "work",
       "appdata/Profiles/w.work",
       "",
       {"-url"}},
      {"/p name",
       Db::Two,
       {},
       {"/p", "work"},
       BQ_OK,
       "argument-p",
       "work",
       "appdata/Profiles/w.work",
       "",
       {}},
      {"--p=name",
       Db::Two,
       {},
       {"--p=home"},
       BQ_OK,
       "argument-p",
       "home",
       "appdata/Profiles/h.home",
       "",
       {}},
      {"p unknown name",
       Db::Two,
       {},
       {"-p", "nobody"},
       BQ_ERROR_SHOW_PROFILE_MANAGER,
       "unknown",
       "",
       "",
       "",
       {}},
      {"profilemanager",
       Db::Two,
       {},
       {"-profilemanager"},
       BQ_ERROR_SHOW_PROFILE_MANAGER,
       "unknown",
       "",
       "",
       "",
       {}},
      {"profile without path",
       Db::Two,
       {},
       {"--profile"},
       BQ_ERROR_FAILURE,
       "unknown",
       "",
       "",
       "Error: argument --profile requires a path\n",
       {}},
      {"profile naming a file",
       Db::Two,
       {},
       {"--profile", "@/afile"},
       BQ_ERROR_FAILURE,
       "unknown",
       "",
       "",
       "Error: argument --profile requires a path to a directory\n",
       {}},
      {"profile naming a missing directory",
       Db::Two,
       {},
       {"--profile", "@/fresh"},
       BQ_OK,
       "argument-profile",
       "",
       "fresh",
       "",
       {}},
      {"profile naming a known directory",
       Db::Two,
       {},
       {"-profile=@/appdata/Profiles/h.home"},
       BQ_OK,
       "argument-profile",
       "home",
       "appdata/Profiles/h.home",
       "",
       {}},
      {"createprofile without name",
       Db::Two,
       {},
       {"-createprofile"},
       BQ_ERROR_FAILURE,
       "unknown",
       "",
       "",
       "Error: argument --createprofile requires a profile name\n",
       {}},
      {"createprofile",
       Db::Two,
       {},
       {"-createprofile", "extra"},
       BQ_ERROR_ABORT,
       "unknown",
       "",
       "",
       "",
       {}},
      {"createprofile with a relative path",
       Db::Two,
       {},
       {"-createprofile", "extra dir"},
       BQ_ERROR_FILE_UNRECOGNIZED_PATH,
       "unknown",
       "",
       "",
       "Error: profile path not valid.\n",
       {}},
      {"default", Db::Two, {}, {}, BQ_OK, "default", "home", "appdata/Profiles/h.home", "", {}},
      {"first run that may not start with the last profile",
       Db::NoStart,
       {},
       {},
       BQ_ERROR_SHOW_PROFILE_MANAGER,
       "unknown",
       "",
       "",
       "",
       {}},
      {"restart into an unknown directory",
       Db::Two,
       {{"VRE_PROFILE_PATH", "@/elsewhere"}, {"VRE_PROFILE_LOCAL_PATH", "@/elsewhere-local"}},
       {"-p", "work", "-url"},
       BQ_OK,
       "restart",
       "",
       "elsewhere",
       "",
       {"-url"}},
      {"restart after the profile manager",
       Db::Two,
       {{"VRE_PROFILE_PATH", "@/appdata/Profiles/w.work"},
        {"VRE_RESTARTED_BY_PROFILE_MANAGER", "1"}},
       {},
       BQ_OK,
       "profile-manager",
       "work",
       "appdata/Profiles/w.work",
       "",
       {}},
      {"restart after the profile selector",
       Db::Two,
       {{"VRE_PROFILE_PATH", "@/x"},
        {"VRE_RESTARTED_BY_PROFILE_MANAGER", ""},
        {"VRE_RESTARTED_BY_PROFILE_SELECTOR", "1"}},
       {},
       BQ_OK,
       "profile-selector",
       "",
       "x",
       "",
       {}},
      {"reset of a store's profile",
       Db::Two,
       {{"SELECTABLE_PROFILE_RESET_PATH", "@/reset"}, {"SELECTABLE_PROFILE_RESET_STORE_ID", "s1"}},
       {"-p", "home", "-profilemanager", "-url"},
       BQ_OK,
       "profile-reset",
       "work",
       "reset",
       "",
       {"-url"}},
      {"reset of an unknown store",
       Db::Two,
       {{"SELECTABLE_PROFILE_RESET_PATH", "@/reset"}, {"SELECTABLE_PROFILE_RESET_STORE_ID", "zz"}},
       {},
       BQ_OK,
       "default",
       "home",
       "appdata/Profiles/h.home",
       "",
       {}},
      {"read-only: p",
       Db::Unreadable,
       {},
       {"-p", "work"},
       BQ_ERROR_NOT_AVAILABLE,
       "unknown",
       "",
       "",
       "",
       {}},
      {"read-only: profilemanager",
       Db::Unreadable,
       {},
       {"-profilemanager"},
       BQ_ERROR_NOT_AVAILABLE,
       "unknown",
       "",
       "",
       "",
       {}},
      {"read-only: profile",
       Db::Unreadable,
       {},
       {"-profile", "@/fresh"},
       BQ_OK,
       "argument-profile",
       "",
       "fresh",
       "",
       {}},
      {"read-only: default",
       Db::Unreadable,
       {},
       {},
       BQ_ERROR_NOT_AVAILABLE,
       "unknown",
       "",
       "",
       "",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    fs::remove_all(gAppData);
    fs::create_directories(gAppData);
    // Two rows pass this directory as a missing one, so what an earlier row created there has to
    // go first.
    fs::remove_all(mScratch.Root() + "/fresh");
    // An existing path that is not a directory, for the row whose --profile names a file.
    std::ofstream(mScratch.Root() + "/afile") << "x";
    switch (row.mDb) {
      case Db::Two:
        WriteDatabase(kTwoProfiles);
        break;
      case Db::Unreadable:
        fs::create_directories(gAppData + "/profiles.ini");  // a directory cannot be read
        break;
      case Db::NoStart:
        WriteDatabase("[General]\nStartWithLastProfile=0\nVersion=2\n");
        break;
    }
    // "@" becomes the scratch root in Windows form: a value that starts with "/" would read as
    // another option.
    auto expand = [&](std::string aText) {
      // Only the first "@" is replaced, and the text before it stays as it is. With the root
      // "/tmp/s", "-profile=@/appdata/Profiles/h.home" becomes
      // "-profile=C:\tmp\s\appdata\Profiles\h.home". An option without "@", such as "/p", is
      // returned unchanged and keeps its slash.
      const size_t at = aText.find('@');
      if (at == std::string::npos) {
        return aText;
      }
      std::string path = "C:" + mScratch.Root() + aText.substr(at + 1);
      for (char& c : path) {
        c = c == '/' ? '\\' : c;
      }
      return aText.substr(0, at) + path;
    };
    // A selection can itself change these variables, so clearing only what the previous row set
    // would not be enough.
    for (const char* name : kVariables) {
      unsetenv(name);
    }
    // One row sets VRE_RESTARTED_BY_PROFILE_MANAGER to an empty string and still expects
    // "profile-selector": a variable that is set but empty must count as absent.
    for (const auto& [name, value] : row.mEnv) {
      setenv(name, expand(value).c_str(), 1);
    }
    std::vector<std::string> args;
    for (const std::string& arg : row.mArgs) {
      args.push_back(expand(arg));
    }
    setenv("HLV_LEGACY_PROFILES", "1", 1);
    // The database must be complete by now, since Init runs before the selection and each row
    // needs a service that has seen only its own file.
    RefPtr<bqToolkitProfileService> service = new bqToolkitProfileService();
    ASSERT_EQ(service->Init(), BQ_OK);
    bqToolkitProfileService::StartupSelection out;
    ::testing::internal::CaptureStderr();
    // Standard error is captured around this call alone, so output from Init would not be mistaken
    // for a message of the selection.
    const bqresult rv = Select(service, args, &out);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.mStderr);
    EXPECT_EQ(rv, row.mResult);
    EXPECT_STREQ(service->StartupReason(), row.mReason);
    EXPECT_EQ(out.mProfile ? halvane::testing::Narrow(out.mProfile->Name()) : "", row.mProfile);
    // An empty mRoot means that the selection must leave the directories unset. Otherwise both
    // must be set, though only the root is compared with an expected path.
    if (*row.mRoot) {
      ASSERT_TRUE(out.mRootDir);
      EXPECT_EQ(fs::path(HostPath(out.mRootDir)), fs::path(mScratch.Root()) / row.mRoot);
      ASSERT_TRUE(out.mLocalDir);
    } else {
      EXPECT_FALSE(out.mRootDir);
    }
    // After a failure the leftover arguments are compared only if the row lists some, so an empty
    // mLeft says nothing about them there. After a success it means that every argument was taken.
    if (!row.mLeft.empty() || rv == BQ_OK) {
      EXPECT_EQ(mLeft, row.mLeft);
    }
    // Compares the objects themselves. Where a directory belongs to no record, as in the restart
    // into an unknown one, both sides must be null.
    EXPECT_EQ(service->CurrentProfile(), out.mProfile.get());
  }
}

// Three services run in turn over one database file: the first adds a profile with a path, the
// second finds the file changed behind its back, and the third ignores an incomplete reset
// request.
TEST_F(ProfileSelectionTest, OptionsTakeTheirEffects) {
  WriteDatabase(kTwoProfiles);
  setenv("HLV_LEGACY_PROFILES", "1", 1);
  {
    RefPtr<bqToolkitProfileService> service = new bqToolkitProfileService();
    ASSERT_EQ(service->Init(), BQ_OK);
    bqToolkitProfileService::StartupSelection out;
    // Name and path travel in one argument, divided at the first space. The directory name has a
    // space of its own to show that later ones stay in the path: the name is "extra" and the path
    // ends in "\extra dir".
    std::string value = "extra C:" + mScratch.Root() + "/extra dir";
    std::replace(value.begin(), value.end(), '/', '\\');
    // Abort is the expected result when the profile was created, because the run is meant to end
    // there. The checks on the file and the directory below are what prove the success.
    ASSERT_EQ(Select(service, {"-createprofile", value}, &out), BQ_ERROR_ABORT);
  }
  const std::string written = ReadText(gAppData + "/profiles.ini");
  EXPECT_NE(written.find("Name=extra\n"), std::string::npos) << written;
  EXPECT_TRUE(fs::is_directory(mScratch.Root() + "/extra dir"));
  EXPECT_TRUE(fs::exists(mScratch.Root() + "/extra dir/times.json"));

  // Another process changed the file: the profile cannot be recorded, and the run still ends.
  RefPtr<bqToolkitProfileService> service = new bqToolkitProfileService();
  // Init has to come before the write below: the service must hold the earlier state for the file
  // on disk to differ from it.
  ASSERT_EQ(service->Init(), BQ_OK);
  WriteDatabase(written + "[Other]\nKey=1\n");
  bqToolkitProfileService::StartupSelection out;
  ::testing::internal::CaptureStderr();
  // The result is the same as for a successful creation, so the message on standard error is the
  // only sign of the failure.
  EXPECT_EQ(Select(service, {"-createprofile", "late"}, &out), BQ_ERROR_ABORT);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error creating profile.\n");

  // The reset variables are emptied for the children of a run that did not take them.
  setenv("SELECTABLE_PROFILE_RESET_STORE_ID", "zz", 1);
  RefPtr<bqToolkitProfileService> third = new bqToolkitProfileService();
  ASSERT_EQ(third->Init(), BQ_OK);
  bqToolkitProfileService::StartupSelection ignored;
  // Only the store ID is set and the reset path is not, so this is no valid reset and the normal
  // selection goes ahead.
  ASSERT_EQ(Select(third, {}, &ignored), BQ_OK);
  // The variable must still exist with an empty value. If it were removed, getenv would return
  // null, which this assertion tells apart from an empty string.
  ASSERT_NE(getenv("SELECTABLE_PROFILE_RESET_STORE_ID"), nullptr);
  EXPECT_STREQ(getenv("SELECTABLE_PROFILE_RESET_STORE_ID"), "");
}

TEST_F(ProfileSelectionTest, FirstRunInDedicatedModeCreatesBothDefaults) {
  // No database has been written, so the service starts with neither profiles nor a section for
  // this installation.
  RefPtr<bqToolkitProfileService> service = Service(true);
  ASSERT_TRUE(service->IsFirstRun());
  bqToolkitProfileService::StartupSelection out;
  // This overload takes the argument list and the suffix for the new profile's name: "default"
  // gives "default-default" here, and "release" gives "default-release" in a later test.
  ASSERT_EQ(service->SelectStartupProfile(std::vector<bqCString>{bqCString("orlest")}, false,
                                          bqCString("default"), bqCString(""), &out),
            BQ_OK);
  EXPECT_TRUE(out.mDidCreate);
  EXPECT_FALSE(out.mWasDefaultSelection);
  ASSERT_TRUE(out.mProfile);
  EXPECT_EQ(halvane::testing::Narrow(out.mProfile->Name()), "default-default");
  EXPECT_STREQ(service->StartupReason(), "firstrun-created-default");
  // The installation's own default is the profile that was chosen. The plain "default" is a second
  // record made beside it, and the source in each times.json tells the two apart.
  EXPECT_EQ(service->InstallDefault(), out.mProfile.get());
  ASSERT_TRUE(service->NormalDefault());
  EXPECT_EQ(halvane::testing::Narrow(service->NormalDefault()->Name()), "default");
  EXPECT_NE(ReadText(HostPath(out.mProfile->RootDir()) + "/times.json")
                .find("\"source\": \"firstrun-created-default\""),
            std::string::npos);
  EXPECT_NE(ReadText(HostPath(service->NormalDefault()->RootDir()) + "/times.json")
                .find("\"source\": \"legacy\""),
            std::string::npos);

  const std::string profiles = ReadText(gAppData + "/profiles.ini");
  const std::string installs = ReadText(gAppData + "/installs.ini");
  // The directory's name is not known to the test, so the expected text is built from the
  // descriptor that the service itself gives for it.
  bqCString descriptor;
  bool relative = false;
  ASSERT_EQ(service->GetProfileDescriptor(out.mProfile->RootDir(), descriptor, &relative), BQ_OK);
  const std::string section =
      "[Install0123456789ABCDEF]\nDefault=" + halvane::testing::Narrow(descriptor) + "\nLocked=1\n";
  // The same entry is kept in two files under different headings: profiles.ini has "Install"
  // before the hash, and installs.ini has the hash alone. The second file is compared as a whole,
  // so it may hold nothing else.
  EXPECT_NE(profiles.find(section), std::string::npos) << profiles;
  EXPECT_EQ(installs, "[0123456789ABCDEF]\nDefault=" + halvane::testing::Narrow(descriptor) +
                          "\nLocked=1\n\n");
  EXPECT_EQ(gMetrics["startup.profile_selection_reason"], "firstrun-created-default");
  EXPECT_EQ(gMetrics["startup.profile_count"], "2");
  EXPECT_EQ(gMetrics["profiles_ini_status"], "ok");

  // A service selects only once. The second call must fail and leave its output without a profile,
  // even though the first one succeeded.
  bqToolkitProfileService::StartupSelection second;
  EXPECT_EQ(service->SelectStartupProfile(std::vector<bqCString>{bqCString("orlest")}, false,
                                          bqCString("default"), bqCString(""), &second),
            BQ_ERROR_ALREADY_INITIALIZED);
  EXPECT_FALSE(second.mProfile);

  // The next start finds this installation's default.
  RefPtr<bqToolkitProfileService> next = Service(true);
  EXPECT_FALSE(next->IsFirstRun());
  bqToolkitProfileService::StartupSelection again;
  ASSERT_EQ(Select(next, {}, &again), BQ_OK);
  // The first run chose this same profile but did not report a default selection, because it had
  // just created it.
  EXPECT_TRUE(again.mWasDefaultSelection);
  EXPECT_STREQ(next->StartupReason(), "default");
  EXPECT_EQ(halvane::testing::Narrow(again.mProfile->Name()), "default-default");
}

// The old normal default, last run by this installation (its compatibility.ini names no other
// engine), and another installation's section pointing at it.
TEST_F(ProfileSelectionTest, FirstRunClaimsAnOldDefaultUnlessAnotherInstallationLockedIt) {
  // The first three fields set the scene and the others are expected. One profile afterwards means
  // that the old one was claimed, and two mean that a new one was made beside it.
  struct Row {
    const char* mName;
    const char* mOtherLocked;  // "" for no Locked key
    bool mDefaultBrowser;
    const char* mReason;
    size_t mProfiles;
    bool mOtherKeepsDefault;
    const char* mOwnLocked;  // our section's Locked after the selection, "" for none
  } rows[] = {
      {"unlocked", "", false, "firstrun-claimed-default", 1, false, ""},
      {"unlocked, default browser", "", true, "firstrun-claimed-default", 1, false, "1"},
      {"locked elsewhere", "1", false, "firstrun-skipped-default", 2, true, "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    fs::remove_all(gAppData);
    fs::create_directories(gAppData + "/Profiles/o.old");
    std::ofstream(gAppData + "/Profiles/o.old/compatibility.ini") << "[Compatibility]\n";
    std::string other = "[InstallOTHER]\nDefault=Profiles/o.old\n";
    // An empty field leaves the key out altogether. With "1" the section reads "[InstallOTHER]",
    // "Default=Profiles/o.old", "Locked=1", and the old profile may not be taken.
    if (*row.mOtherLocked) {
      other += std::string("Locked=") + row.mOtherLocked + "\n";
    }
    WriteDatabase(
        "[General]\nStartWithLastProfile=1\nVersion=2\n\n"
        "[Profile0]\nName=old\nIsRelative=1\nPath=Profiles/o.old\nDefault=1\n\n" +
        other);
    // Decides only whether a claim is locked as well: the first two rows differ in nothing else,
    // and only the second expects Locked=1 in our section.
    gIsDefaultBrowser = row.mDefaultBrowser;
    RefPtr<bqToolkitProfileService> service = Service(true);
    bqToolkitProfileService::StartupSelection out;
    ASSERT_EQ(service->SelectStartupProfile(std::vector<bqCString>{bqCString("orlest")}, false,
                                            bqCString("release"), bqCString(""), &out),
              BQ_OK);
    EXPECT_STREQ(service->StartupReason(), row.mReason);
    EXPECT_EQ(service->Profiles().size(), row.mProfiles) << "no \"default\" is added to two";
    bqCString value;
    // Only the presence of the key matters here. A claim takes the default away from the other
    // installation's section, while a skipped one leaves it there.
    EXPECT_EQ(BQ_SUCCEEDED(service->Database().GetValue("InstallOTHER", "Default", value)),
              row.mOtherKeepsDefault);
    // The string is used again from the query above, so it may be read only if this lookup
    // succeeded; the next line checks that first.
    const bool ownLocked =
        BQ_SUCCEEDED(service->Database().GetValue("Install0123456789ABCDEF", "Locked", value));
    EXPECT_EQ(ownLocked ? halvane::testing::Narrow(value) : "", row.mOwnLocked);
    // A claimed profile existed before, so only the row that ends with two profiles may report a
    // creation.
    EXPECT_EQ(out.mDidCreate, row.mProfiles == 2);
    if (row.mProfiles == 2) {
      EXPECT_EQ(halvane::testing::Narrow(out.mProfile->Name()), "default-release");
    }
    // The claim or the new default reached the disk.
    EXPECT_NE(ReadText(gAppData + "/profiles.ini").find("[Install0123456789ABCDEF]\nDefault="),
              std::string::npos);
  }
}

TEST_F(ProfileSelectionTest, ProfileOfAnotherEngineIsNotClaimed) {
  fs::create_directories(gAppData + "/Profiles/o.old");
  // Names an engine directory other than the one this test runs with. The test before this one
  // leaves the key out, and there the profile can be claimed.
  std::ofstream(gAppData + "/Profiles/o.old/compatibility.ini")
      << "[Compatibility]\nLastPlatformDir=C:\\nowhere\\engine\n";
  WriteDatabase(
      "[General]\nStartWithLastProfile=1\nVersion=2\n\n"
      "[Profile0]\nName=old\nIsRelative=1\nPath=Profiles/o.old\nDefault=1\n");
  RefPtr<bqToolkitProfileService> service = Service(true);
  EXPECT_FALSE(service->ProfileUsedByThisInstall(service->NormalDefault()));
  // Starts as true so that the false below can only come from the call. A refusal is an ordinary
  // outcome: the result is still BQ_OK, and the flag alone tells the caller.
  bool claimed = true;
  EXPECT_EQ(service->ClaimProfileForInstall(service->NormalDefault(), &claimed), BQ_OK);
  EXPECT_FALSE(claimed);
  EXPECT_FALSE(service->InstallDefault());
}

TEST_F(ProfileSelectionTest, SettingTheDefault) {
  // One operand has to be a std::string, as two character arrays cannot be added. The section
  // starts out pointing at "home" without a Locked key, so both values checked below must come
  // from SetDefaultProfile.
  WriteDatabase(kTwoProfiles + std::string("[Install0123456789ABCDEF]\nDefault=Profiles/h.home\n"));
  RefPtr<bqToolkitProfileService> service = Service(true);
  bqToolkitProfile* work = service->FindProfileByName(bqCString("work"));
  ASSERT_EQ(service->SetDefaultProfile(work), BQ_OK);
  EXPECT_EQ(service->DefaultProfile(), work);
  bqCString value;
  ASSERT_EQ(service->Database().GetValue("Install0123456789ABCDEF", "Locked", value), BQ_OK);
  EXPECT_EQ(halvane::testing::Narrow(value), "1") << "setting a default locks it";
  ASSERT_EQ(service->Database().GetValue("Install0123456789ABCDEF", "Default", value), BQ_OK);
  EXPECT_EQ(halvane::testing::Narrow(value), "Profiles/w.work");
  // Clearing the default keeps the key with an empty value: the lookup after it still succeeds and
  // yields an empty string.
  ASSERT_EQ(service->SetDefaultProfile(nullptr), BQ_OK);
  ASSERT_EQ(service->Database().GetValue("Install0123456789ABCDEF", "Default", value), BQ_OK);
  EXPECT_EQ(halvane::testing::Narrow(value), "");

  // Without a dedicated profile for the installation, the default is the mark on the profile
  // record itself. It has to move from Profile1 ("home") to Profile0 ("work"), so that two records
  // never carry it at once.
  RefPtr<bqToolkitProfileService> legacy = Service(false);
  bqToolkitProfile* legacyWork = legacy->FindProfileByName(bqCString("work"));
  ASSERT_EQ(legacy->SetDefaultProfile(legacyWork), BQ_OK);
  EXPECT_EQ(legacy->NormalDefault(), legacyWork);
  // The failure means that the key is gone from the former default's section, not that it holds
  // some other value.
  EXPECT_EQ(legacy->Database().GetValue("Profile1", "Default", value), BQ_ERROR_FAILURE);
  ASSERT_EQ(legacy->Database().GetValue("Profile0", "Default", value), BQ_OK);
}

// The background task hooks are plain functions, so the test steers them through these globals. It
// sets the root once and the two flags anew for each row.
std::string gTaskRoot;
bool gEphemeral = false;
bool gEphemeralFails = false;

bqresult TaskName(bqACString& aName) {
  aName.AssignChars("backgroundupdate");
  return BQ_OK;
}
// Joins a fixed text and the installation's hash: "0123456789ABCDEF" gives
// "profile-0123456789ABCDEF", the value that the test below spells out as its prefix.
bqresult TaskPrefix(const bqACString& aHash, bqACString& aPrefix) {
  aPrefix.AssignChars("profile-");
  aPrefix.AppendString(aHash);
  return BQ_OK;
}
bool TaskIsEphemeral(const bqACString&) { return gEphemeral; }
bqresult EphemeralDirectory(const bqACString& aPrefix, bqIFile** aResult) {
  // The failing case clears the output as well as returning an error. The row for it expects
  // BQ_ERROR_UNEXPECTED, so the selection must not pass this error on as it is.
  if (gEphemeralFails) {
    *aResult = nullptr;
    return BQ_ERROR_FILE_ACCESS_DENIED;
  }
  // Throw-away directories lie directly below the task root and kept ones below "tasks", so the
  // path of the result shows which hook supplied it.
  const std::string dir = gTaskRoot + "/tmp-" + halvane::testing::Narrow(aPrefix);
  fs::create_directories(dir);
  bqCOMPtr<bqIFile> file = halvane::testing::FileFor(dir);
  *aResult = file.forget();
  return BQ_OK;
}
bqresult TaskProfilesRoot(bqIFile** aResult) {
  fs::create_directories(gTaskRoot + "/tasks");
  bqCOMPtr<bqIFile> file = halvane::testing::FileFor(gTaskRoot + "/tasks");
  *aResult = file.forget();
  return BQ_OK;
}

TEST_F(ProfileSelectionTest, BackgroundTasksGetProfilesOfTheirOwn) {
  gTaskRoot = mScratch.Root() + "/bg";
  // Copies the fixture's hooks and turns background task mode on over them. The guard is local to
  // the test, so it ends before the fixture takes its own override back.
  halvane::ProfileServiceHooks hooks = halvane::GetProfileServiceHooks();
  hooks.inBackgroundTaskMode = [] { return true; };
  hooks.backgroundTaskName = TaskName;
  hooks.backgroundTaskProfilePrefix = TaskPrefix;
  hooks.backgroundTaskIsEphemeral = TaskIsEphemeral;
  hooks.createEphemeralProfileDirectory = EphemeralDirectory;
  hooks.backgroundTasksProfilesRoot = TaskProfilesRoot;
  halvane::AutoSeamOverride guard(halvane::ProfileServiceSeam(), hooks);
  const std::string prefix = "profile-0123456789ABCDEF";
  // None is a database without an entry for the task, Existing has the entry and its directory,
  // and Missing has the entry but no directory.
  enum class Known { None, Existing, Missing };
  struct Row {
    const char* mName;
    bool mEphemeral;
    bool mEphemeralFails;
    bool mReadOnly;
    Known mKnown;
    bqresult mResult;
    const char* mReason;
    bool mDidCreate;
    const char* mStderr;
  } rows[] = {
      {"throw-away profile", true, false, false, Known::None, BQ_OK, "backgroundtask-ephemeral",
       true, ""},
      {"throw-away directory fails", true, true, false, Known::None, BQ_ERROR_UNEXPECTED,
       "backgroundtask-ephemeral", false, ""},
      {"first kept profile", false, false, false, Known::None, BQ_OK,
       "backgroundtask-not-ephemeral", true, ""},
      {"kept profile found", false, false, false, Known::Existing, BQ_OK,
       "backgroundtask-not-ephemeral", false, ""},
      {"kept profile lost", false, false, false, Known::Missing, BQ_OK,
       "backgroundtask-not-ephemeral", true,
       "Profile directory does not exist, create a new directory"},
      {"kept profile, read-only database", false, false, true, Known::None, BQ_ERROR_NOT_AVAILABLE,
       "unknown", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    fs::remove_all(gAppData);
    fs::remove_all(gTaskRoot);
    fs::create_directories(gAppData);
    gEphemeral = row.mEphemeral;
    gEphemeralFails = row.mEphemeralFails;
    if (row.mReadOnly) {
      // A directory in the place of the file makes the database unreadable, as in the selection
      // table above.
      fs::create_directories(gAppData + "/profiles.ini");
    } else if (row.mKnown != Known::None) {
      // The entry maps the task's prefix to a directory name below "tasks":
      // "profile-0123456789ABCDEF=abcdefgh.profile-0123456789ABCDEF".
      WriteDatabase("[General]\nVersion=2\n\n[BackgroundTasksProfiles]\n" + prefix + "=abcdefgh." +
                    prefix + "\n");
      // In the Missing case the directory is left out on purpose, which is what brings the message
      // on standard error and the new directory.
      if (row.mKnown == Known::Existing) {
        fs::create_directories(gTaskRoot + "/tasks/abcdefgh." + prefix);
      }
    }
    RefPtr<bqToolkitProfileService> service = Service(true);
    bqToolkitProfileService::StartupSelection out;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Select(service, {}, &out), row.mResult);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.mStderr);
    // The reason is settled before the throw-away directory is made, so it stands even when that
    // fails. With a read-only database it stays "unknown".
    EXPECT_STREQ(service->StartupReason(), row.mReason);
    EXPECT_EQ(out.mDidCreate, row.mDidCreate);
    EXPECT_FALSE(out.mProfile) << "a task's profile is no record";
    EXPECT_EQ(service->Profiles().size(), 0u);
    // A failed selection promises nothing about the directories, so the checks on them are
    // skipped.
    if (row.mResult != BQ_OK) {
      continue;
    }
    ASSERT_TRUE(out.mRootDir);
    // Compares pointers: a task has no separate local directory, and both fields must hold the
    // same object.
    EXPECT_EQ(out.mLocalDir, out.mRootDir);
    const fs::path root = HostPath(out.mRootDir);
    EXPECT_TRUE(fs::is_directory(root));
    if (row.mEphemeral) {
      EXPECT_EQ(root, fs::path(gTaskRoot) / ("tmp-" + prefix));
      continue;
    }
    EXPECT_EQ(root.parent_path(), fs::path(gTaskRoot) / "tasks");
    if (row.mKnown == Known::Existing) {
      EXPECT_EQ(root.filename().string(), "abcdefgh." + prefix);
      continue;
    }
    // A lost directory must not be made again under its recorded name; the replacement gets a new
    // one.
    EXPECT_NE(root.filename().string(), "abcdefgh." + prefix);
    // The entry is looked for right after the section heading. In the Missing case the old entry
    // must therefore have been replaced, since one left in front of the new one would break the
    // match.
    EXPECT_NE(ReadText(gAppData + "/profiles.ini")
                  .find("[BackgroundTasksProfiles]\n" + prefix + "=" + root.filename().string()),
              std::string::npos)
        << "the new directory is recorded for the next run";
  }
}

}  // namespace

// The profile database over fixture files: what the reader makes of them, what a flush writes
// back (compared with golden files, section order free), and the flush's refusals.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "toolkit/profiles/ProfileServiceHooks.h"
#include "toolkit/profiles/bqToolkitProfileService.h"

namespace {

namespace fs = std::filesystem;

constexpr char16_t kInstallHash[] = u"0123456789ABCDEF";

// The directory hook gets nothing but a flag and an out parameter, so the fixture hands it the
// scratch paths through these globals. The fixture constructor sets both anew for each test,
// before the hooks are installed.
std::string gAppData;
std::string gLocalData;

// aLocal picks between the two trees. forget() passes the reference on to the caller, who must
// release it.
bqresult TestUserDataDirectory(bool aLocal, bqIFile** aResult) {
  bqCOMPtr<bqIFile> dir = halvane::testing::FileFor(aLocal ? gLocalData : gAppData);
  *aResult = dir.forget();
  return BQ_OK;
}

// The fixed hash makes what is written for this installation the same on every run, which the
// comparison with golden files needs.
bqresult TestInstallHash(bqAString& aHash) {
  aHash.AssignChars(kInstallHash);
  return BQ_OK;
}

std::string ReadText(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  if (!in) {
    // A marker instead of a failure, so that absence can be compared like content: a test can
    // expect a file to be missing, or to be still missing after a refused flush. An empty file
    // gives an empty string instead.
    return "(missing)";
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each section's lines in order, by section name: the order of sections is free.
std::map<std::string, std::vector<std::string>> Sections(const std::string& aText) {
  std::map<std::string, std::vector<std::string>> sections;
  std::istringstream in(aText);
  std::string line;
  // Lines before the first header are filed under the empty name and so still take part in the
  // comparison.
  std::string current;
  while (std::getline(in, line)) {
    // Blank lines are dropped, so the spacing between sections is not compared.
    if (line.empty()) {
      continue;
    }
    // The key keeps its brackets, hence lookups such as sections["[Profile3]"].
    if (line.front() == '[') {
      current = line;
      // Creates the entry even when no line follows, so an empty section on one side only still
      // makes the maps differ. A repeated header goes on filling the same entry.
      sections[current];
    } else {
      sections[current].push_back(line);
    }
  }
  return sections;
}

// A gtest fixture is abstract until TestBody is defined. The empty body lets the scratch directory
// be a plain member of another fixture, which then has to call SetUp and TearDown itself.
struct Scratch : halvane::testing::ScratchDirTest {
  void TestBody() override {}
};

class ProfileDatabaseTest : public ::testing::Test {
 protected:
  ProfileDatabaseTest() {
    // The records and their notifications belong to the main thread.
    halvane::MarkCurrentThreadAsMain();
    mScratch.SetUp();
    gAppData = mScratch.Root() + "/appdata";
    gLocalData = mScratch.Root() + "/local";
    fs::create_directories(gAppData);
    fs::create_directories(gLocalData);
    // Starts from the current hooks and replaces two, so the others keep working as they were.
    halvane::ProfileServiceHooks hooks = halvane::GetProfileServiceHooks();
    hooks.userDataDirectory = TestUserDataDirectory;
    hooks.installHash = TestInstallHash;
    mGuard.emplace(halvane::ProfileServiceSeam(), hooks);
    // A value inherited from the environment of the test run must not choose the mode.
    unsetenv("HLV_LEGACY_PROFILES");
  }
  ~ProfileDatabaseTest() override {
    unsetenv("HLV_LEGACY_PROFILES");
    // Ends the override by hand: members are destroyed only after this body, which would be after
    // the scratch directory the hooks point into is torn down.
    mGuard.reset();
    mScratch.TearDown();
    halvane::detail::UnmarkCurrentThreadAsMain();
  }

  static std::string Fixture(const std::string& aCase, const std::string& aLeaf) {
    return std::string(VORNIX_PROFILES_TESTDATA) + "/" + aCase + "/" + aLeaf;
  }
  std::string AppDataFile(const std::string& aLeaf) const { return gAppData + "/" + aLeaf; }
  // Tables call this repeatedly in one scratch directory. Both files are removed first because
  // copy_file fails on an existing target, and because a fixture may lack a file that an earlier
  // row or flush left behind.
  void UseFixture(const std::string& aCase) {
    for (const char* leaf : {"profiles.ini", "installs.ini"}) {
      fs::remove(AppDataFile(leaf));
      if (fs::exists(Fixture(aCase, leaf))) {
        fs::copy_file(Fixture(aCase, leaf), AppDataFile(leaf));
      }
    }
  }
  // The mode is chosen through the environment, so it is set before the service exists. Each call
  // sets or clears the variable, whatever the previous call left. A failing Init is recorded, but
  // the service is returned all the same.
  RefPtr<bqToolkitProfileService> Service(bool aDedicated = true) {
    if (aDedicated) {
      unsetenv("HLV_LEGACY_PROFILES");
    } else {
      setenv("HLV_LEGACY_PROFILES", "", 1);
    }
    RefPtr<bqToolkitProfileService> service = new bqToolkitProfileService();
    EXPECT_EQ(service->Init(), BQ_OK);
    return service;
  }

  Scratch mScratch;
  std::optional<halvane::AutoSeamOverride<halvane::ProfileServiceHooks>> mGuard;
};

// A void string means "no value" and is distinct from an empty one. The tests pass it as the store
// ID to say that there is none.
bqCString VoidString() {
  bqCString text;
  text.SetVoid(true);
  return text;
}

std::string NameOf(bqToolkitProfile* aProfile) {
  return aProfile ? halvane::testing::Narrow(aProfile->Name()) : "(none)";
}

// Each row loads a fixture, checks what the reader made of it, then flushes without any change.
// The rewritten files therefore show what reading and writing alone do to the data. The devedition
// fixture runs in both modes.
TEST_F(ProfileDatabaseTest, ReadingAndWritingBackTheFixtures) {
  struct Row {
    const char* mCase;
    bool mDedicated;
    std::vector<std::string> mNames;
    // In "twodefaults" the later profile wins. In "onlyone" the default is "only", although
    // dev-edition-default comes before it in the list; that one is reported separately.
    const char* mNormalDefault;
    const char* mInstallDefault;
    const char* mDevEdition;
    // A dev edition profile alone does not end the first run: both devedition rows have a profile
    // and still expect true.
    bool mFirstRun;
    // A problem in one section does not stop the reading: "skipped" reports invalid-path and still
    // yields the profile "good".
    const char* mStatus;
    const char* mVersion;
    // True compares installs.ini with its golden file; false demands that the file does not exist
    // after the flush.
    bool mInstallsWritten;
  } rows[] = {
      {"nofile", true, {}, "(none)", "(none)", "(none)", true, "ok", "0", false},
      {"noversion", true, {"default"}, "default", "default", "(none)", false, "ok", "1", true},
      {"gap", false, {"first", "second"}, "first", "(none)", "(none)", false, "ok", "2", false},
      {"skipped", false, {"good"}, "good", "(none)", "(none)", false, "invalid-path", "2",
       false},
      {"twodefaults", false, {"one", "two"}, "two", "(none)", "(none)", false, "ok", "2", false},
      {"onlyone", false, {"dev-edition-default", "only"}, "only", "(none)",
       "dev-edition-default", false, "ok", "2", false},
      {"devedition", false, {"dev-edition-default"}, "(none)", "(none)", "dev-edition-default",
       true, "ok", "2", false},
      {"devedition", true, {"dev-edition-default"}, "(none)", "(none)", "dev-edition-default",
       true, "ok", "2", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.mCase) + (row.mDedicated ? " (dedicated)" : " (legacy)"));
    UseFixture(row.mCase);
    RefPtr<bqToolkitProfileService> service = Service(row.mDedicated);
    std::vector<std::string> names;
    for (const RefPtr<bqToolkitProfile>& profile : service->Profiles()) {
      names.push_back(NameOf(profile));
    }
    EXPECT_EQ(names, row.mNames);
    EXPECT_EQ(NameOf(service->NormalDefault()), row.mNormalDefault);
    EXPECT_EQ(NameOf(service->InstallDefault()), row.mInstallDefault);
    EXPECT_EQ(NameOf(service->DevEditionDefault()), row.mDevEdition);
    EXPECT_EQ(service->IsFirstRun(), row.mFirstRun);
    EXPECT_STREQ(service->FileStatus(), row.mStatus);
    EXPECT_EQ(halvane::testing::Narrow(service->DatabaseVersion()), row.mVersion);

    ASSERT_EQ(service->Flush(), BQ_OK);
    EXPECT_EQ(Sections(ReadText(AppDataFile("profiles.ini"))),
              Sections(ReadText(Fixture(row.mCase, "expected-profiles.ini"))));
    if (row.mInstallsWritten) {
      EXPECT_EQ(Sections(ReadText(AppDataFile("installs.ini"))),
                Sections(ReadText(Fixture(row.mCase, "expected-installs.ini"))));
    } else {
      EXPECT_EQ(ReadText(AppDataFile("installs.ini")), "(missing)");
    }
  }
}

TEST_F(ProfileDatabaseTest, RecordsWriteIntoTheSectionTheyCameFrom) {
  UseFixture("skipped");
  RefPtr<bqToolkitProfileService> service = Service(false);
  bqToolkitProfile* good = service->FindProfileByName(bqCString("good"));
  ASSERT_TRUE(good);
  // The record keeps the number of its section in the file, not its position in the list: "good"
  // is the only profile loaded, yet it stays at Profile3.
  EXPECT_EQ(halvane::testing::Narrow(good->SectionName()), "Profile3");
  ASSERT_EQ(good->SetName(bqCString("renamed")), BQ_OK);

  RefPtr<bqToolkitProfile> added;
  ASSERT_EQ(service->AddProfile(bqCString("added"),
                                halvane::testing::FileFor(gAppData + "/Profiles/added"), nullptr,
                                VoidString(), false, getter_AddRefs(added)),
            BQ_OK);
  EXPECT_EQ(halvane::testing::Narrow(added->SectionName()), "Profile4")
      << "after the highest section present";
  ASSERT_EQ(service->Flush(), BQ_OK);
  auto sections = Sections(ReadText(AppDataFile("profiles.ini")));
  // Only the value of Name changed. The key order and the unknown key survive, so a record edits
  // its section in place and does not write it afresh.
  EXPECT_EQ(sections["[Profile3]"],
            (std::vector<std::string>{"Name=renamed", "IsRelative=1", "Path=Profiles/good",
                                      "Unknown=value", "Default=1"}));
  EXPECT_EQ(sections["[Profile2]"],
            (std::vector<std::string>{"Name=bad path", "IsRelative=0",
                                      "Path=not an absolute path"}))
      << "a skipped section is left alone";
  // The directory lies under the app data directory, so its path is stored relative to it. The
  // void store ID leaves no key behind.
  EXPECT_EQ(sections["[Profile4]"],
            (std::vector<std::string>{"Name=added", "IsRelative=1", "Path=Profiles/added"}));
}

TEST_F(ProfileDatabaseTest, AMalformedFileIsKeptBesideItsFirstRewrite) {
  const std::string malformed =
      "[General]\nVersion=2\nthis line is no key\n[Profile0]\nName=a\nIsRelative=1\n"
      "Path=Profiles/a\n";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // service reads it.
  std::ofstream(AppDataFile("profiles.ini"), std::ios::binary) << malformed;
  RefPtr<bqToolkitProfileService> service = Service(false);
  // The bad line costs only itself: the status reports it, and the profile after it is still read.
  EXPECT_STREQ(service->FileStatus(), "ini-error");
  ASSERT_EQ(service->Profiles().size(), 1u);
  ASSERT_EQ(service->Flush(), BQ_OK);
  EXPECT_EQ(ReadText(AppDataFile(bqToolkitProfileService::kMalformedCopyName)), malformed);
  EXPECT_EQ(ReadText(AppDataFile("profiles.ini")).find("this line"), std::string::npos);

  // Gives the second flush something new to write. By then profiles.ini is well formed, so a copy
  // taken again would differ from the malformed text.
  ASSERT_EQ(service->Profiles()[0]->SetName(bqCString("b")), BQ_OK);
  ASSERT_EQ(service->Flush(), BQ_OK);
  EXPECT_EQ(ReadText(AppDataFile(bqToolkitProfileService::kMalformedCopyName)), malformed)
      << "later flushes leave the copy alone";
}

TEST_F(ProfileDatabaseTest, AFileChangedByAnotherProcessIsNotOverwritten) {
  struct Row {
    const char* mName;
    // Lambdas without captures convert to this plain function pointer. A failing ASSERT in one
    // leaves only the lambda, not the test.
    void (*mChange)(const std::string& aPath);
  } rows[] = {
      {"size", [](const std::string& aPath) {
         std::ofstream(aPath, std::ios::binary | std::ios::app) << "[Other]\nKey=1\n";
       }},
      {"modification time", [](const std::string& aPath) {
         struct stat info;
         ASSERT_EQ(stat(aPath.c_str(), &info), 0);
         // The size stays the same here, so this row tests the time alone. The step of 100 seconds
         // is well above the one-second resolution of utime, and going backwards shows that an
         // older time counts as a change too.
         struct utimbuf times = {info.st_atime, info.st_mtime - 100};
         ASSERT_EQ(utime(aPath.c_str(), &times), 0);
       }},
      {"removal", [](const std::string& aPath) { fs::remove(aPath); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    UseFixture("noversion");
    RefPtr<bqToolkitProfileService> service = Service(true);
    row.mChange(AppDataFile("profiles.ini"));
    // Taken after the outside change and before the flush: the refusal has to preserve the other
    // process's version, not the fixture. After a removal both reads give "(missing)", so the file
    // must not be recreated either.
    const std::string profiles = ReadText(AppDataFile("profiles.ini"));
    const std::string installs = ReadText(AppDataFile("installs.ini"));
    ASSERT_EQ(service->Profiles()[0]->SetName(bqCString("changed")), BQ_OK);
    EXPECT_EQ(service->Flush(), BQ_ERROR_DATABASE_CHANGED);
    EXPECT_EQ(ReadText(AppDataFile("profiles.ini")), profiles);
    // The refusal covers both files, although only profiles.ini was changed.
    EXPECT_EQ(ReadText(AppDataFile("installs.ini")), installs);
  }
}

TEST_F(ProfileDatabaseTest, ADedicatedFlushWithoutInstallsDeletesInstallsIni) {
  UseFixture("gap");
  // Written after UseFixture, which would have removed it.
  std::ofstream(AppDataFile("installs.ini")) << "[OLD]\nDefault=x\n";
  RefPtr<bqToolkitProfileService> service = Service(true);
  // The legacy reading of this same fixture is no first run, since a normal default is enough
  // there. The dedicated mode needs a default for this installation.
  EXPECT_TRUE(service->IsFirstRun()) << "this installation has no default yet";
  ASSERT_EQ(service->Flush(), BQ_OK);
  EXPECT_EQ(ReadText(AppDataFile("installs.ini")), "(missing)");
  ASSERT_EQ(service->Flush(), BQ_OK) << "a missing installs.ini is no failure";
}

TEST_F(ProfileDatabaseTest, AnUnreadableFileMakesTheDatabaseReadOnly) {
  // A directory in the file's place exists but cannot be read as a file. That gives "ini-failed",
  // unlike the "ini-error" of a file that is merely malformed.
  fs::create_directory(AppDataFile("profiles.ini"));
  RefPtr<bqToolkitProfileService> service = Service(false);
  EXPECT_STREQ(service->FileStatus(), "ini-failed");
  EXPECT_TRUE(service->IsReadOnly());
  EXPECT_TRUE(service->Profiles().empty());
  EXPECT_EQ(service->Flush(), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_TRUE(fs::is_directory(AppDataFile("profiles.ini")));
}

TEST_F(ProfileDatabaseTest, RemovingAProfileKeepsTheNumberingWithoutGaps) {
  std::ofstream(AppDataFile("profiles.ini"))
      << "[General]\nVersion=2\n\n[Profile0]\nName=a\nIsRelative=1\nPath=Profiles/a\n"
         "Default=1\n\n[Profile1]\nName=b\nIsRelative=1\nPath=Profiles/b\n\n[Profile2]\n"
         "Name=c\nIsRelative=1\nPath=Profiles/c\n";
  RefPtr<bqToolkitProfileService> service = Service(false);
  // An owning reference, because the record is used once more after the service has dropped it.
  RefPtr<bqToolkitProfile> first = service->FindProfileByName(bqCString("a"));
  ASSERT_EQ(service->RemoveProfile(first), BQ_OK);
  EXPECT_EQ(service->RemoveProfile(first), BQ_ERROR_NOT_INITIALIZED);
  std::vector<std::string> order;
  for (const RefPtr<bqToolkitProfile>& profile : service->Profiles()) {
    order.push_back(NameOf(profile) + "@" + halvane::testing::Narrow(profile->SectionName()));
  }
  // The last profile moves into the freed number: from a0, b1, c2, removing a puts c at 0 and
  // leaves b at 1. Only one section has to be renumbered.
  EXPECT_EQ(order, (std::vector<std::string>{"c@Profile0", "b@Profile1"}));
  // The default goes with the removed profile and is not passed on to the one that takes its
  // number.
  EXPECT_EQ(service->NormalDefault(), nullptr);
  ASSERT_EQ(service->Flush(), BQ_OK);
  auto sections = Sections(ReadText(AppDataFile("profiles.ini")));
  // Uses count() because operator[] would create the section it looks for.
  EXPECT_EQ(sections.count("[Profile2]"), 0u);
  EXPECT_EQ(sections["[Profile0]"],
            (std::vector<std::string>{"Name=c", "IsRelative=1", "Path=Profiles/c"}));

  RefPtr<bqToolkitProfileService> reread = Service(false);
  EXPECT_EQ(reread->Profiles().size(), 2u);
}

TEST_F(ProfileDatabaseTest, StoreIDAndShowSelector) {
  UseFixture("devedition");
  RefPtr<bqToolkitProfileService> service = Service(false);
  bqToolkitProfile* profile = service->Profiles()[0];
  EXPECT_EQ(profile->SetShowSelector(true), BQ_ERROR_FAILURE) << "no store ID";
  ASSERT_EQ(profile->SetStoreID(bqCString("store")), BQ_OK);
  ASSERT_EQ(profile->SetShowSelector(true), BQ_OK);
  bqCString value;
  // Read without a flush: the setters write straight through to the database in memory.
  ASSERT_EQ(service->Database().GetValue("Profile0", "ShowSelector", value), BQ_OK);
  EXPECT_EQ(halvane::testing::Narrow(value), "1");
  // Clearing the store ID takes the selector with it, keeping the rule that there is no selector
  // without a store. GetValue fails for both keys, so they are gone and not just empty.
  ASSERT_EQ(profile->SetStoreID(VoidString()), BQ_OK);
  EXPECT_FALSE(profile->ShowSelector());
  EXPECT_EQ(service->Database().GetValue("Profile0", "StoreID", value), BQ_ERROR_FAILURE);
  EXPECT_EQ(service->Database().GetValue("Profile0", "ShowSelector", value), BQ_ERROR_FAILURE);
}

}  // namespace

// Creating profiles (salted directories, "times.json", unique and default names, reset names)
// and removing their directories only while holding their lock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/wintypes.h"
#include "toolkit/profiles/ProfileServiceHooks.h"
#include "toolkit/profiles/bqProfileLock.h"
#include "toolkit/profiles/bqToolkitProfileService.h"
#include "toolkit/profiles/tests/ProfilesTestSupport.h"

namespace {

using namespace profiles_testing;

// Checks how the service creates, resets and deletes profiles, both in its records and on the disk
// below the fixture's data directories. Service(true) works in dedicated mode, where the default
// belongs to the installation's section, and Service(false) in legacy mode, where it is marked in
// the profile's own section. The removal tests steer a counting lock through gLockFreeAt and read
// the attempts and unlocks back from globals, except for one that puts the default lock hooks
// back. Tests with a table of rows share one scratch directory, so each row clears what would
// disturb it.
class ProfileCreationTest : public ProfileServiceTest {};

TEST_F(ProfileCreationTest, ACreatedProfileGetsASaltedDirectoryAndItsTimes) {
  RefPtr<bqToolkitProfileService> service = Service(false);
  RefPtr<bqToolkitProfile> first;
  // A null root directory leaves the choice of the place to the service.
  ASSERT_EQ(service->CreateProfile(nullptr, bqCString("work"), bqCString("cmdline"),
                                   getter_AddRefs(first)),
            BQ_OK);
  EXPECT_EQ(halvane::testing::Narrow(first->Name()), "work") << "the name is not salted";
  const fs::path root = HostPath(first->RootDir());
  // Eight lower-case letters or digits, a dot and the name, as in "k3x09abz.work". The salt is
  // random, so only its shape can be checked.
  EXPECT_TRUE(std::regex_match(root.filename().string(), std::regex("[a-z0-9]{8}\\.work"))) << root;
  EXPECT_EQ(root.parent_path(), fs::path(gAppData + "/Profiles"));
  EXPECT_TRUE(fs::is_directory(HostPath(first->LocalDir())));
  // The local directory has the same salted leaf name under the other data root, so the two can be
  // matched.
  EXPECT_EQ(fs::path(HostPath(first->LocalDir())),
            fs::path(gLocalData) / "Profiles" / root.filename());
  const std::string times = ReadText((root / "times.json").string());
  // Thirteen digits are a time in milliseconds. "firstUse" is a bare null, without quotes, because
  // the profile has not been started yet.
  EXPECT_TRUE(
      std::regex_match(times, std::regex("\\{\n \"created\": [0-9]{13},\n \"firstUse\": null,\n"
                                         " \"source\": \"cmdline\"\n\\}\n")))
      << times;

  RefPtr<bqToolkitProfile> again;
  // The different source "other" has no effect, as nothing new is created.
  ASSERT_EQ(
      service->CreateProfile(nullptr, bqCString("work"), bqCString("other"), getter_AddRefs(again)),
      BQ_OK);
  EXPECT_EQ(again, first) << "an existing name hands out its record";
  EXPECT_EQ(service->Profiles().size(), 1u);

  // With the record gone the name is free again, so the next call has to create a profile and not
  // return the old one.
  ASSERT_EQ(service->RemoveProfile(first), BQ_OK);
  RefPtr<bqToolkitProfile> second;
  ASSERT_EQ(
      service->CreateProfile(nullptr, bqCString("work"), bqCString(""), getter_AddRefs(second)),
      BQ_OK);
  EXPECT_NE(fs::path(HostPath(second->RootDir())), root) << "a fresh salt";
  EXPECT_NE(ReadText(HostPath(second->RootDir()) + "/times.json").find("\"unknown\""),
            std::string::npos)
      << "an empty source is written as unknown";
}

TEST_F(ProfileCreationTest, AnExistingTimesFileIsNeverRewritten) {
  RefPtr<bqToolkitProfileService> service = Service(false);
  const std::string dir = gAppData + "/mine";
  fs::create_directories(dir);
  std::ofstream(dir + "/times.json") << "{\"created\": 1}";
  RefPtr<bqToolkitProfile> profile;
  // A directory given by the caller is used as it is, unsalted, and may already hold files.
  ASSERT_EQ(service->CreateProfile(halvane::testing::FileFor(dir), bqCString("mine"),
                                   bqCString("cmdline"), getter_AddRefs(profile)),
            BQ_OK);
  EXPECT_EQ(ReadText(dir + "/times.json"), "{\"created\": 1}");

  std::ofstream(gAppData + "/afile") << "x";
  RefPtr<bqToolkitProfile> none;
  // The root names a plain file, so creation has to fail before a record is added; the count below
  // still sees only "mine".
  EXPECT_EQ(service->CreateProfile(halvane::testing::FileFor(gAppData + "/afile"),
                                   bqCString("file"), bqCString(""), getter_AddRefs(none)),
            BQ_ERROR_FILE_NOT_DIRECTORY);
  EXPECT_FALSE(none);
  EXPECT_EQ(service->Profiles().size(), 1u) << "no record for a failed creation";
}

TEST_F(ProfileCreationTest, UniqueAndDefaultNames) {
  // The wanted name is "default" in legacy mode and "default-" plus the channel in dedicated mode.
  // If it is taken, -1, -2 and so on are tried: with "default" and "default-1" present the result
  // is "default-2", and with "default-release" present it is "default-release-1".
  struct Row {
    bool mDedicated;
    std::vector<const char*> mExisting;
    const char* mChannel;
    const char* mCreated;
  } rows[] = {
      {false, {"default", "default-1"}, "release", "default-2"},
      {false, {}, "release", "default"},
      {true, {}, "release", "default-release"},
      {true, {"default-release"}, "release", "default-release-1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mCreated);
    // Without the file each row's service starts with no profiles, so only the names in mExisting
    // are taken.
    fs::remove(gAppData + "/profiles.ini");
    RefPtr<bqToolkitProfileService> service = Service(row.mDedicated);
    service->SetUpdateChannel(bqCString(row.mChannel));
    for (const char* name : row.mExisting) {
      RefPtr<bqToolkitProfile> existing;
      ASSERT_EQ(
          service->CreateProfile(nullptr, bqCString(name), bqCString(""), getter_AddRefs(existing)),
          BQ_OK);
    }
    RefPtr<bqToolkitProfile> created;
    ASSERT_EQ(service->CreateDefaultProfile(bqCString("firstrun-created-default"), &created),
              BQ_OK);
    EXPECT_EQ(halvane::testing::Narrow(created->Name()), row.mCreated);
    bqCString value;
    // Where the default is recorded depends on the mode: in the installation's section, along with
    // Locked=1, or as Default=1 in the profile's own section.
    if (row.mDedicated) {
      EXPECT_EQ(service->InstallDefault(), created);
      ASSERT_EQ(service->Database().GetValue("Install0123456789ABCDEF", "Locked", value), BQ_OK);
      EXPECT_EQ(halvane::testing::Narrow(value), "1");
    } else {
      EXPECT_EQ(service->NormalDefault(), created);
      ASSERT_EQ(service->Database().GetValue(created->SectionName().get(), "Default", value),
                BQ_OK);
      EXPECT_EQ(halvane::testing::Narrow(value), "1");
    }
  }
}

TEST_F(ProfileCreationTest, ResetNamesCarryTheTime) {
  // The reset name is the current name, a dash and the time in milliseconds; an empty current name
  // is replaced by "default".
  struct Row {
    const char* mCurrent;
    const char* mReset;
  } rows[] = {{"work", "work-1700000000123"}, {"", "default-1700000000123"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mReset);
    RefPtr<bqToolkitProfileService> service = Service(false);
    // A fixed clock makes the suffix predictable.
    service->mNowMs = [] { return int64_t(1700000000123); };
    RefPtr<bqToolkitProfile> noCurrent;
    // The name is derived from the current profile, so without one the call fails.
    EXPECT_EQ(service->CreateResetProfile(getter_AddRefs(noCurrent)), BQ_ERROR_UNEXPECTED);
    RefPtr<bqToolkitProfile> current;
    ASSERT_EQ(
        service->AddProfile(bqCString(row.mCurrent), halvane::testing::FileFor(gAppData + "/cur"),
                            nullptr, bqCString(), false, getter_AddRefs(current)),
        BQ_OK);
    service->SetCurrentProfile(current);
    RefPtr<bqToolkitProfile> reset;
    ASSERT_EQ(service->CreateResetProfile(getter_AddRefs(reset)), BQ_OK);
    EXPECT_EQ(halvane::testing::Narrow(reset->Name()), row.mReset);
    // Creating the reset profile also makes it current, which ApplyResetProfile depends on later.
    EXPECT_EQ(service->CurrentProfile(), reset);
  }
}

// A profile directory with a nested file, a lock file and a link to something outside it.
void FillProfile(const std::string& aRoot, const std::string& aOutside) {
  fs::create_directories(aRoot + "/sub");
  std::ofstream(aRoot + "/sub/data") << "data";
  std::ofstream(aRoot + "/parent.lock") << "";
  fs::create_directories(aOutside);
  std::ofstream(aOutside + "/keep") << "keep";
  // If removal followed this link, it would delete "keep" in a directory that is not part of the
  // profile.
  fs::create_directory_symlink(aOutside, aRoot + "/link");
}

TEST_F(ProfileCreationTest, RemovalOnlyUnderTheLock) {
  // mFreeAt is the attempt on which the lock is granted, 0 meaning that it never is. In the last
  // row the first attempt is refused and the second succeeds within the timeout, so exactly two
  // attempts are expected.
  struct Row {
    const char* mName;
    int mFreeAt;
    uint32_t mTimeout;
    bqresult mResult;
    bool mRemoved;
  } rows[] = {
      {"free at once", 1, 0, BQ_OK, true},
      {"locked, no waiting", 0, 0, BQ_ERROR_FAILURE, false},
      {"freed while waiting", 2, 5, BQ_OK, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    const std::string root = gAppData + "/Profiles/x.victim";
    const std::string local = gLocalData + "/Profiles/x.victim";
    const std::string outside = mScratch.Root() + "/outside";
    // The refused row leaves its tree behind, and creating the link a second time would throw, so
    // both trees are cleared before they are filled.
    fs::remove_all(root);
    fs::remove_all(outside);
    FillProfile(root, outside);
    fs::create_directories(local + "/cache");
    gLockFreeAt = row.mFreeAt;
    gLockAttempts = 0;
    gUnlocks = 0;
    EXPECT_EQ(bqToolkitProfileService::RemoveProfileFiles(
                  halvane::testing::FileFor(root), halvane::testing::FileFor(local), row.mTimeout),
              row.mResult);
    // Both directories share one fate: a refused lock must not leave the profile with only one of
    // them.
    EXPECT_EQ(fs::exists(root), !row.mRemoved);
    EXPECT_EQ(fs::exists(local), !row.mRemoved);
    EXPECT_EQ(ReadText(outside + "/keep"), "keep") << "a link is removed, not followed";
    // A lock that was never obtained must not be released, so the refused row expects no unlock.
    EXPECT_EQ(gUnlocks.load(), row.mRemoved ? 1 : 0);
    // A timeout of 0 still means one attempt, with no retry.
    if (row.mTimeout == 0) {
      EXPECT_EQ(gLockAttempts.load(), 1);
    } else {
      EXPECT_EQ(gLockAttempts.load(), row.mFreeAt);
    }
  }
}

TEST_F(ProfileCreationTest, AnUndeletableEntryKeepsTheRootAndItsLock) {
  const std::string root = gAppData + "/Profiles/x.stuck";
  const std::string outside = mScratch.Root() + "/outside";
  FillProfile(root, outside);
  // Every file deletion fails, as for a file another program keeps open.
  winpal::InjectFault("DeleteFileW", ERROR_SHARING_VIOLATION, 0, 100000);
  // The result is BQ_OK although files remain: once the lock is held, an entry that cannot be
  // deleted is not reported as a failure. The lock is still released, exactly once.
  EXPECT_EQ(bqToolkitProfileService::RemoveProfileFiles(halvane::testing::FileFor(root),
                                                        halvane::testing::FileFor(root), 0),
            BQ_OK);
  // Expectations don't end the test, so this line is reached whatever the call returned.
  winpal::ClearInjectedFaults();
  EXPECT_TRUE(fs::exists(root + "/parent.lock"));
  EXPECT_TRUE(fs::exists(root + "/sub/data"));
  EXPECT_EQ(ReadText(outside + "/keep"), "keep");
  EXPECT_EQ(gUnlocks.load(), 1);
}

TEST_F(ProfileCreationTest, AProfileInUseIsNotDeleted) {
  // Puts only the two directory lock hooks back to their defaults and keeps the fixture's others.
  // They are replaced as a pair, because the handle that one creates is released by the other.
  halvane::ProfileServiceHooks hooks = halvane::GetProfileServiceHooks();
  hooks.lockProfileDirectories = halvane::ProfileServiceSeam().Defaults().lockProfileDirectories;
  hooks.unlockProfileDirectories =
      halvane::ProfileServiceSeam().Defaults().unlockProfileDirectories;
  halvane::AutoSeamOverride guard(halvane::ProfileServiceSeam(), hooks);
  const std::string root = gAppData + "/Profiles/x.kept";
  fs::create_directories(root);
  std::ofstream(root + "/prefs.js") << "x";
  bqCOMPtr<bqIFile> dir = halvane::testing::FileFor(root);
  bqCOMPtr<bqIProfileLock> inUse;
  // Stands in for a running program that uses the profile. The lock is taken by this same process,
  // so it has to exclude its own process too.
  ASSERT_EQ(LockProfileDirectories(dir, dir, nullptr, getter_AddRefs(inUse)), BQ_OK);
  EXPECT_EQ(bqToolkitProfileService::RemoveProfileFiles(dir, dir, 0), BQ_ERROR_FAILURE);
  EXPECT_EQ(ReadText(root + "/prefs.js"), "x");
  ASSERT_EQ(inUse->Unlock(), BQ_OK);
  // The same call succeeds once the lock is released, which shows that the lock alone stopped the
  // first one.
  EXPECT_EQ(bqToolkitProfileService::RemoveProfileFiles(dir, dir, 0), BQ_OK);
  EXPECT_FALSE(fs::exists(root + "/prefs.js"));
}

// The reset profile takes the old one's place: its defaults (keeping whether the installation's
// was locked), its name, and the database on the disk.
TEST_F(ProfileCreationTest, ApplyingAResetRetiresTheOldProfile) {
  // All three rows start from the same database apart from the "Locked" line, so any difference in
  // the outcome comes from the mode or that line.
  struct Row {
    const char* mName;
    bool mDedicated;
    const char* mLocked;  // the installation's "Locked" before, "" for none
  } rows[] = {
      {"legacy", false, ""},
      {"dedicated, unlocked", true, ""},
      {"dedicated, locked", true, "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    // The row before has flushed its result to the disk, so the whole data directory is started
    // afresh.
    fs::remove_all(gAppData);
    fs::create_directories(gAppData);
    // "work" is the default in both senses, by Default=1 in its own section and by its path in the
    // installation's section, so the reset has to move both. "other" must survive untouched.
    std::string db =
        "[General]\nStartWithLastProfile=1\nVersion=2\n\n"
        "[Profile0]\nName=other\nIsRelative=1\nPath=Profiles/o.other\n\n"
        "[Profile1]\nName=work\nIsRelative=1\nPath=Profiles/w.work\nDefault=1\n\n"
        "[Install0123456789ABCDEF]\nDefault=Profiles/w.work\n";
    if (*row.mLocked) {
      db += std::string("Locked=") + row.mLocked + "\n";
    }
    std::ofstream(gAppData + "/profiles.ini") << db;
    RefPtr<bqToolkitProfileService> service = Service(row.mDedicated);
    RefPtr<bqToolkitProfile> old = service->FindProfileByName(bqCString("work"));
    service->SetCurrentProfile(old);
    // The reset profile is therefore first called "work-1234", a name that must not be left in the
    // file at the end.
    service->mNowMs = [] { return int64_t(1234); };
    RefPtr<bqToolkitProfile> fresh;
    ASSERT_EQ(service->CreateResetProfile(getter_AddRefs(fresh)), BQ_OK);
    // Takes the old profile as its argument; the replacement is the current one, set by
    // CreateResetProfile just above.
    ASSERT_EQ(service->ApplyResetProfile(old), BQ_OK);

    EXPECT_EQ(service->CurrentProfile(), fresh.get());
    EXPECT_EQ(halvane::testing::Narrow(fresh->Name()), "work");
    EXPECT_EQ(service->FindProfileByName(bqCString("work")), fresh.get());
    // "other" and the reset profile; the old record is gone, which is what frees the name "work".
    EXPECT_EQ(service->Profiles().size(), 2u);
    EXPECT_EQ(service->NormalDefault(), fresh.get());
    bqCString value;
    if (row.mDedicated) {
      EXPECT_EQ(service->InstallDefault(), fresh.get());
      const bool locked =
          BQ_SUCCEEDED(service->Database().GetValue("Install0123456789ABCDEF", "Locked", value));
      // A missing key counts as "", so an unlocked installation must not gain a "Locked" key and a
      // locked one must keep its "1".
      EXPECT_EQ(locked ? halvane::testing::Narrow(value) : "", row.mLocked);
    }
    // The test never calls Flush, so what is found here was written by the reset itself.
    const std::string written = ReadText(gAppData + "/profiles.ini");
    EXPECT_EQ(written.find("Name=work-1234"), std::string::npos) << written;
    EXPECT_NE(written.find("Name=work\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("Path=Profiles/w.work"), std::string::npos) << written;
  }
  // Reads the database that the last row left, so there is a profile to pass, but this new service
  // has no current one.
  RefPtr<bqToolkitProfileService> service = Service(false);
  EXPECT_EQ(service->ApplyResetProfile(service->Profiles()[0]), BQ_ERROR_INVALID_ARG)
      << "without a current profile there is nothing to carry over to";
}

}  // namespace

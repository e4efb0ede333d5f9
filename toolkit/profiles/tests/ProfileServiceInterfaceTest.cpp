// The profile service's interfaces: the enumerator, look-ups, records out of the list, the
// scriptable selection, and the one service of the process.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kelcom/containers/bqArray.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "toolkit/profiles/tests/ProfilesTestSupport.h"

namespace {

using namespace profiles_testing;

// Drives the profile service through its public interfaces over a profiles.ini kept in the scratch
// data directory. The fixture writes the database text first and only then builds the service,
// because Init reads it. The tests over this text rely on its layout: work is section Profile0,
// home is Profile1 and carries the default mark. The first tests build their own service objects
// with new; the last one goes through the process-wide getter and leaves a lasting failure behind,
// so its place at the end matters.
constexpr char kTwoProfiles[] =
    "[General]\nStartWithLastProfile=1\nVersion=2\n\n"
    "[Profile0]\nName=work\nIsRelative=1\nPath=Profiles/w.work\n\n"
    "[Profile1]\nName=home\nIsRelative=1\nPath=Profiles/h.home\nDefault=1\n\n";

class ProfileServiceInterfaceTest : public ProfileServiceTest {
 protected:
  // The base constructor has already made the directories and installed the fakes. The mark is
  // undone in the destructor, before the base class takes them away again.
  ProfileServiceInterfaceTest() { halvane::MarkCurrentThreadAsMain(); }
  ~ProfileServiceInterfaceTest() override { halvane::detail::UnmarkCurrentThreadAsMain(); }
  // The stream is a temporary, so it is flushed and closed at the end of its statement. The text
  // is therefore complete on disk when Service runs Init.
  RefPtr<bqToolkitProfileService> ServiceOver(const char* aDatabase) {
    std::ofstream(gAppData + "/profiles.ini", std::ios::binary) << aDatabase;
    return Service(false);
  }
};

// Drains the enumerator and returns the names in the order given. Each element goes through
// bqISupports and a query for the profile interface, as an outside caller would have to do it.
std::vector<std::string> Names(bqISimpleEnumerator* aProfiles) {
  std::vector<std::string> names;
  bool more = false;
  while (BQ_SUCCEEDED(aProfiles->HasMoreElements(&more)) && more) {
    bqCOMPtr<bqISupports> next;
    EXPECT_EQ(aProfiles->GetNext(getter_AddRefs(next)), BQ_OK);
    bqCOMPtr<bqIToolkitProfile> profile;
    EXPECT_EQ(CallQueryInterface(next.get(), getter_AddRefs(profile)), BQ_OK);
    bqCString name;
    EXPECT_EQ(profile->GetName(name), BQ_OK);
    names.push_back(halvane::testing::Narrow(name));
  }
  // One step past the end must be an error rather than a null element, so each use of Names checks
  // the end condition as well.
  bqCOMPtr<bqISupports> past;
  EXPECT_EQ(aProfiles->GetNext(getter_AddRefs(past)), BQ_ERROR_FAILURE);
  return names;
}

TEST_F(ProfileServiceInterfaceTest, EnumeratorAndLookups) {
  // No profiles.ini exists at this point: Init must still succeed and give an empty list.
  RefPtr<bqToolkitProfileService> empty = Service(false);
  bqCOMPtr<bqISimpleEnumerator> profiles;
  ASSERT_EQ(empty->GetProfiles(getter_AddRefs(profiles)), BQ_OK);
  EXPECT_EQ(Names(profiles), std::vector<std::string>{});

  RefPtr<bqToolkitProfileService> service = ServiceOver(kTwoProfiles);
  ASSERT_EQ(service->GetProfiles(getter_AddRefs(profiles)), BQ_OK);
  // The order is that of the sections, Profile0 before Profile1, and not alphabetical, which would
  // put home first.
  EXPECT_EQ(Names(profiles), (std::vector<std::string>{"work", "home"}));
  uint32_t count = 0;
  ASSERT_EQ(service->GetProfileCount(&count), BQ_OK);
  EXPECT_EQ(count, 2u);

  bqCOMPtr<bqIToolkitProfile> found;
  // The two look-ups report a miss differently: by name it is BQ_ERROR_FAILURE, by directory it is
  // BQ_OK with a null result.
  EXPECT_EQ(service->GetProfileByName(bqCString("nobody"), getter_AddRefs(found)),
            BQ_ERROR_FAILURE);
  EXPECT_FALSE(found);
  ASSERT_EQ(service->GetProfileByName(bqCString("home"), getter_AddRefs(found)), BQ_OK);
  // Compares addresses: the look-up has to return the service's own record, not an equal copy. The
  // cast makes both sides the same interface pointer.
  EXPECT_EQ(found.get(), static_cast<bqIToolkitProfile*>(service->NormalDefault()));
  // The pointer still holds home from the look-up above, so the check for null shows that a miss
  // clears it.
  EXPECT_EQ(service->GetProfileByDir(halvane::testing::FileFor(gAppData + "/elsewhere"), nullptr,
                                     getter_AddRefs(found)),
            BQ_OK);
  EXPECT_FALSE(found) << "an unknown directory is no error";
  // The database stores Profiles/w.work as a relative path, so a match needs it resolved against
  // the data directory first.
  ASSERT_EQ(service->GetProfileByDir(halvane::testing::FileFor(gAppData + "/Profiles/w.work"),
                                     nullptr, getter_AddRefs(found)),
            BQ_OK);
  ASSERT_TRUE(found);
  bqCOMPtr<bqIToolkitProfile> byDefault;
  ASSERT_EQ(service->GetDefaultProfile(getter_AddRefs(byDefault)), BQ_OK);
  bqCString name;
  ASSERT_EQ(byDefault->GetName(name), BQ_OK);
  EXPECT_EQ(halvane::testing::Narrow(name), "home");

  bool relative = false;
  bqCString descriptor;
  // Profiles/x is in no section and was never created. A descriptor depends only on where the
  // directory lies: below the data directory it is relative and written with forward slashes.
  ASSERT_EQ(service->GetProfileDescriptor(halvane::testing::FileFor(gAppData + "/Profiles/x"),
                                          &relative, descriptor),
            BQ_OK);
  EXPECT_TRUE(relative);
  EXPECT_EQ(halvane::testing::Narrow(descriptor), "Profiles/x");
}

TEST_F(ProfileServiceInterfaceTest, ARecordOutOfTheListAnswersButNoLongerWrites) {
  RefPtr<bqToolkitProfileService> service = ServiceOver(kTwoProfiles);
  bqCOMPtr<bqIToolkitProfile> work;
  ASSERT_EQ(service->GetProfileByName(bqCString("work"), getter_AddRefs(work)), BQ_OK);
  bqCOMPtr<bqISimpleEnumerator> profiles;
  // Taken before the removal, so the enumerator already holds work as its next element.
  ASSERT_EQ(service->GetProfiles(getter_AddRefs(profiles)), BQ_OK);
  ASSERT_EQ(work->Remove(false), BQ_OK);
  // The enumerator held the removed record; it hands it out and ends, the list has moved on.
  EXPECT_EQ(Names(profiles), std::vector<std::string>{"work"});

  bqCString name;
  ASSERT_EQ(work->GetName(name), BQ_OK);
  EXPECT_EQ(halvane::testing::Narrow(name), "work");
  bqCOMPtr<bqIFile> root;
  ASSERT_EQ(work->GetRootDir(getter_AddRefs(root)), BQ_OK);
  EXPECT_TRUE(root);
  // The home record now owns the removed one's section; the old record must not write there.
  EXPECT_EQ(work->SetName(bqCString("renamed")), BQ_ERROR_NOT_AVAILABLE);
  bqCString section;
  // Removing work moves home from Profile1 down to Profile0. Reading the database directly shows
  // that the refused rename did not overwrite the name of the record now living there.
  ASSERT_EQ(service->Database().GetValue("Profile0", "Name", section), BQ_OK);
  EXPECT_EQ(halvane::testing::Narrow(section), "home");
  // A second removal has its own error code, different from the one for a refused rename.
  EXPECT_EQ(work->Remove(false), BQ_ERROR_NOT_INITIALIZED);
}

TEST_F(ProfileServiceInterfaceTest, ScriptableSelectionCopiesTheArguments) {
  RefPtr<bqToolkitProfileService> service = ServiceOver(kTwoProfiles);
  bqTArray<bqCString> args;
  // The first entry takes the place of the program name; the selection itself is asked for by "-p
  // work".
  args.AppendElement(bqCString("orlest"));
  args.AppendElement(bqCString("-p"));
  args.AppendElement(bqCString("work"));
  bqCOMPtr<bqIFile> root;
  bqCOMPtr<bqIFile> local;
  bqCOMPtr<bqIToolkitProfile> profile;
  // Starts as true so that the false expected below proves the call wrote it.
  bool didCreate = true;
  ASSERT_EQ(service->SelectStartupProfile(args, false, bqCString("beta"), bqCString("OLD"),
                                          getter_AddRefs(root), getter_AddRefs(local),
                                          getter_AddRefs(profile), &didCreate),
            BQ_OK);
  EXPECT_FALSE(didCreate);
  EXPECT_EQ(args.Length(), 3u) << "the caller's list keeps its options";
  EXPECT_EQ(service->UpdateChannel().EqualsCStr("beta"), true);
  // The legacy hash is passed bare and stored as a section name: "OLD" becomes "InstallOLD".
  EXPECT_EQ(halvane::testing::Narrow(service->LegacyInstallSection()), "InstallOLD");
  bqCString name;
  ASSERT_EQ(profile->GetName(name), BQ_OK);
  EXPECT_EQ(halvane::testing::Narrow(name), "work");
  bqCOMPtr<bqIToolkitProfile> current;
  ASSERT_EQ(service->GetCurrentProfile(getter_AddRefs(current)), BQ_OK);
  EXPECT_EQ(current, profile);
  // A service selects once in its life; a repeat is refused even though the first selection
  // succeeded.
  EXPECT_EQ(service->SelectStartupProfile(args, false, bqCString("beta"), bqCString(""),
                                          getter_AddRefs(root), getter_AddRefs(local),
                                          getter_AddRefs(profile), &didCreate),
            BQ_ERROR_ALREADY_INITIALIZED);
}

// The hook is a plain function with no context argument, so its count lives at file scope and the
// test sets it to zero before use.
int gNewProfileEvents = 0;
void CountNewProfileEvent() { ++gNewProfileEvents; }

// The new-profile event goes out with the first quit of a profile's life, never again.
TEST_F(ProfileServiceInterfaceTest, TheNewProfileEventIsRecordedOnce) {
  // The service remembers in a preference that the event went out. The store has to exist before
  // that, and the reset at the end keeps the flag from later tests.
  ASSERT_TRUE(Preferences::InitStaticMembers());
  // Starts from the hooks in force, which are the fixture's fakes, so that only the event recorder
  // changes.
  halvane::ProfileServiceHooks hooks = halvane::GetProfileServiceHooks();
  hooks.recordNewProfileEvent = CountNewProfileEvent;
  halvane::AutoSeamOverride guard(halvane::ProfileServiceSeam(), hooks);
  gNewProfileEvents = 0;
  RefPtr<bqToolkitProfileService> service = ServiceOver(kTwoProfiles);
  // Either topic counts as a quit. The first call sends the event and sets the preference; the
  // second finds it already sent, so the count stays at 1.
  EXPECT_EQ(service->Observe(nullptr, "quit-application", nullptr), BQ_OK);
  EXPECT_EQ(service->Observe(nullptr, "test-quit-application", nullptr), BQ_OK);
  EXPECT_EQ(gNewProfileEvents, 1);
  EXPECT_TRUE(Preferences::GetBoolOr("toolkit.profiles.newProfileSubmitted", false));
  Preferences::ResetForTesting();
}

bqresult NoUserData(bool, bqIFile** aResult) {
  *aResult = nullptr;
  return BQ_ERROR_FILE_ACCESS_DENIED;
}

// Runs last in its process: a failed Init leaves the process without a service.
TEST_F(ProfileServiceInterfaceTest, OneServicePerProcess) {
  // The database and the variable must be in place before the first request, which creates and
  // initializes the service. The fixture's Service, which otherwise sets the variable, is not used
  // here.
  std::ofstream(gAppData + "/profiles.ini") << kTwoProfiles;
  setenv("HLV_LEGACY_PROFILES", "1", 1);
  {
    // The getter returns a reference the caller already owns. Taking it over without another
    // AddRef lets the service go at the end of this block.
    bqCOMPtr<bqISupports> first =
        bqCOMPtr<bqISupports>::dont_AddRef(halvane::profiles::GetProfileServiceForRegistry());
    bqCOMPtr<bqISupports> second =
        bqCOMPtr<bqISupports>::dont_AddRef(halvane::profiles::GetProfileServiceForRegistry());
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    bqCOMPtr<bqIToolkitProfileService> service;
    ASSERT_EQ(CallQueryInterface(first.get(), getter_AddRefs(service)), BQ_OK);
    uint32_t count = 0;
    ASSERT_EQ(service->GetProfileCount(&count), BQ_OK);
    EXPECT_EQ(count, 2u);
  }
  // The references of the block above are released, so the next request has to build a service
  // again, and this time Init is refused its data directory.
  halvane::ProfileServiceHooks hooks = halvane::GetProfileServiceHooks();
  hooks.userDataDirectory = NoUserData;
  {
    halvane::AutoSeamOverride guard(halvane::ProfileServiceSeam(), hooks);
    EXPECT_FALSE(bqToolkitProfileService::GetOrCreate());
  }
  // The guard has put the working hook back, yet the answer is still null: the failure is
  // remembered, not retried.
  EXPECT_FALSE(bqToolkitProfileService::GetOrCreate()) << "a failed Init stays failed";
}

}  // namespace

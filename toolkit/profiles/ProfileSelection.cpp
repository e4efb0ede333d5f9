// Choosing the profile of this run: the environment of a restart or reset, the command-line
// options, background-task mode, and the defaults of this installation, claimed from an older
// installation or created on its first run.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

#include "kelcom/build/CommandLineSwitch.h"
#include "kelcom/containers/bqINIParser.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/wardlock3/kerntime.h"
#include "toolkit/profiles/ProfileServiceHooks.h"
#include "toolkit/profiles/bqToolkitProfileService.h"
#include "toolkit/vre/EngineAppData.h"
#include "toolkit/vre/VREMain.h"
#include "toolkit/vre/bqVREDirProvider.h"

namespace {

// Works in both directions in ApplyStoreIDPreference: an unset preference is filled from the
// chosen record, and a set one can find the record for a run that has none.
constexpr char kStoreIDPref[] = "toolkit.profiles.storeID";
// While this is unset or false, each completed selection registers the quit observers again, and
// Observe records the event and sets it to true.
constexpr char kNewProfileSubmittedPref[] = "toolkit.profiles.newProfileSubmitted";
constexpr uint32_t kTaskSaltLength = 8;

// A variable that is set but empty counts as absent, so assigning an empty value is enough to
// switch a flag off.
bool EnvironmentSet(const char* aName) {
  const char* value = KT_GetEnv(aName);
  return value && *value;
}

// Takes the option aName (and its value) out of the arguments.
halvane::ArgResult TakeOption(int& aArgc, char** aArgv, const char* aName,
                              const char** aValue = nullptr) {
  // Each option leaves the arguments as it is read, which is why aArgc is a reference: the count
  // shrinks along with the array, and later tests see what remains.
  return halvane::CheckCommandLineSwitch(aArgc, aArgv, aName, aValue, halvane::kCheckArgRemove);
}

// Used where the environment has already decided the profile: the original command line may still
// name another one, and these options must not outlive the decision.
void RemoveProfileOptions(int& aArgc, char** aArgv) {
  const char* ignored = nullptr;
  (void)TakeOption(aArgc, aArgv, "p", &ignored);  // only taken out; its value is not wanted
  (void)TakeOption(aArgc, aArgv, "profile", &ignored);
  (void)TakeOption(aArgc, aArgv, "profilemanager");
}

bqresult ReadIniFile(bqIFile* aFile, bqINIParser_internal& aIni) {
  bqString path;
  BQ_TRY(aFile->GetPath(path));
  return aIni.ParseFile(path.get());
}

}  // namespace

// Fills the directories and the record but not mDidCreate or mWasDefaultSelection, which the
// callers set themselves. aProfile must not be null. The result is always BQ_OK, so that callers
// can end with this call.
bqresult bqToolkitProfileService::OutputProfile(bqToolkitProfile* aProfile,
                                                StartupSelection* aOut) {
  aOut->mRootDir = aProfile->RootDir();
  aOut->mLocalDir = aProfile->LocalDir();
  aOut->mProfile = aProfile;
  return BQ_OK;
}

// With dedicated profiles the default is stored per installation, as the descriptor of the
// profile's root directory, and locked; otherwise the one normal default changes. A null aDefault
// stores an empty descriptor, and the installation is still locked.
bqresult bqToolkitProfileService::SetDefaultProfile(bqIToolkitProfile* aDefault) {
  // Only this service's records implement the interface.
  bqToolkitProfile* aProfile = static_cast<bqToolkitProfile*>(aDefault);
  if (!mUseDedicatedProfile) {
    SetNormalDefault(aProfile);
    return BQ_OK;
  }
  // An unchanged default is not written again, and its "Locked" value stays as it is.
  if (mDedicatedProfile == aProfile) {
    return BQ_OK;
  }
  bqCString descriptor;
  if (aProfile) {
    bool isRelative = false;
    BQ_TRY(GetProfileDescriptor(aProfile->RootDir(), descriptor, &isRelative));
  }
  // The member follows only once the database has taken the value, so a failure here leaves the
  // former default in place.
  BQ_TRY(mProfileDB.SetValue(mInstallSection.get(), "Default", descriptor.get()));
  mDedicatedProfile = aProfile;
  // ClaimProfileForInstall respects this value: a profile that is the default of a locked
  // installation cannot be claimed by another.
  return mProfileDB.SetValue(mInstallSection.get(), "Locked", "1");
}

// Compares the platform directory noted in the profile's compatibility.ini with the engine
// directory of this process. A failure on the way counts as "not used", except for a readable file
// that lacks the entry.
bool bqToolkitProfileService::ProfileUsedByThisInstall(bqToolkitProfile* aProfile) {
  bqCOMPtr<bqIFile> compat;
  if (BQ_FAILED(aProfile->RootDir()->Clone(getter_AddRefs(compat))) ||
      BQ_FAILED(compat->Append(bqString(u"compatibility.ini")))) {
    return false;
  }
  bqINIParser_internal ini;
  if (BQ_FAILED(ReadIniFile(compat, ini))) {
    return false;
  }
  bqCString lastPlatformDir;
  // A file without LastPlatformDir names no other installation, so the profile counts as this
  // one's.
  if (BQ_FAILED(ini.GetValue("Compatibility", "LastPlatformDir", lastPlatformDir))) {
    return true;
  }
  bqCOMPtr<bqIFile> lastDir;
  if (BQ_FAILED(BQ_NewLocalFile(bqString(), getter_AddRefs(lastDir))) ||
      BQ_FAILED(lastDir->SetPersistentDescriptor(lastPlatformDir))) {
    return false;
  }
  bqCOMPtr<bqIFile> engineDir;
  // Selection can run before the directory service exists; the null check turns that case into
  // BQ_ERROR_NOT_INITIALIZED, which the fallback to the directory provider below picks up. Other
  // errors skip the fallback and end as false.
  bqresult rv =
      bqDirectoryService::gService
          ? bqDirectoryService::gService->Get("ZreD", bqIFile::kIID,
                                              reinterpret_cast<void**>(getter_AddRefs(engineDir)))
          : BQ_ERROR_NOT_INITIALIZED;
  if (rv == BQ_ERROR_NOT_INITIALIZED) {
    bqVREDirProvider* provider = bqVREDirProvider::Current();
    engineDir = provider ? provider->EngineDirectory() : nullptr;
    rv = engineDir ? BQ_OK : BQ_ERROR_NOT_INITIALIZED;
  }
  bool equal = false;
  return BQ_SUCCEEDED(rv) && BQ_SUCCEEDED(lastDir->Equals(engineDir, &equal)) && equal;
}

// Makes aProfile the default of this installation and takes it away from unlocked ones. A refusal
// is BQ_OK with *aClaimed false, so callers must test both. Both callers check
// mUseDedicatedProfile first, since SetDefaultProfile would otherwise change the normal default.
bqresult bqToolkitProfileService::ClaimProfileForInstall(bqToolkitProfile* aProfile,
                                                         bool* aClaimed) {
  *aClaimed = false;
  if (!ProfileUsedByThisInstall(aProfile)) {
    return BQ_OK;
  }
  bqCString descriptor;
  bool isRelative = false;
  BQ_TRY(GetProfileDescriptor(aProfile->RootDir(), descriptor, &isRelative));
  std::vector<bqCString> losers;
  // The loop only collects; removal waits until all installations have been checked. If A is
  // unlocked and B locked, both with this profile as default, A is collected, B ends the call, and
  // A keeps its default.
  for (const bqCString& install : GetKnownInstalls()) {
    bqCString value;
    if (BQ_FAILED(mProfileDB.GetValue(install.get(), "Default", value)) ||
        !value.EqualsString(descriptor)) {
      continue;
    }
    bqCString locked;
    if (BQ_SUCCEEDED(mProfileDB.GetValue(install.get(), "Locked", locked)) &&
        locked.EqualsCStr("1")) {
      return BQ_OK;  // another installation owns it
    }
    losers.push_back(install);
  }
  for (const bqCString& install : losers) {
    (void)mProfileDB.RemoveValue(install.get(), "Default");  // present: it was just read
  }
  // This must come before the removal of "Locked" below, because it writes that value itself.
  BQ_TRY(SetDefaultProfile(aProfile));
  // The claim itself does not lock; the end of the start-up may, for the default browser.
  (void)mProfileDB.RemoveValue(mInstallSection.get(), "Locked");  // just written
  BQ_TRY(Flush());
  // Lets CompleteStartupSelection lock the installation later in this run; it is set only after
  // the claim has been written.
  mMaybeLockInstall = true;
  *aClaimed = true;
  return BQ_OK;
}

// Allows one selection per service. The flag is set before the steps run, so a second call is
// refused even when the first one failed.
bqresult bqToolkitProfileService::SelectStartupProfile(int& aArgc, char** aArgv, bool aIsResetting,
                                                       StartupSelection* aOut) {
  if (mStartupProfileSelected) {
    return BQ_ERROR_ALREADY_INITIALIZED;
  }
  mStartupProfileSelected = true;
  // The steps only ever set these two to true, so they have to be cleared here.
  aOut->mDidCreate = false;
  aOut->mWasDefaultSelection = false;
  return SelectStartupProfileSteps(aArgc, aArgv, aIsResetting, aOut);
}

// The first source that decides wins: reset variables, restart variables, --profile,
// --createprofile, -p, --profilemanager, background-task mode, then the defaults.
// BQ_ERROR_SHOW_PROFILE_MANAGER means that the user has to choose, and BQ_ERROR_ABORT that this
// run gets no profile.
bqresult bqToolkitProfileService::SelectStartupProfileSteps(int& aArgc, char** aArgv,
                                                            bool aIsResetting,
                                                            StartupSelection* aOut) {
  // A reset of a profile of a store group: the restarted program takes over its directory.
  bqCOMPtr<bqIFile> resetDir = halvane::FileFromEnvironment("SELECTABLE_PROFILE_RESET_PATH");
  const char* resetStoreID = KT_GetEnv("SELECTABLE_PROFILE_RESET_STORE_ID");
  // Both variables and a record with the same store ID are needed; if one is lacking, selection
  // goes on with the next source.
  if (resetStoreID && resetDir) {
    for (const RefPtr<bqToolkitProfile>& profile : mProfiles) {
      if (!profile->StoreID().EqualsCStr(resetStoreID)) {
        continue;
      }
      RemoveProfileOptions(aArgc, aArgv);
      // The record follows the directory when it can; the run uses the directory either way.
      (void)profile->SetRootDir(resetDir);
      bqCOMPtr<bqIFile> localDir;
      // Derived from the reset directory and not read from the record, because the record may have
      // refused the new root directory.
      BQ_TRY(GetLocalDirFromRootDir(resetDir, getter_AddRefs(localDir)));
      mStartupReason = "profile-reset";
      mCurrent = profile;
      aOut->mRootDir = resetDir;
      aOut->mLocalDir = localDir;
      aOut->mProfile = profile;
      return BQ_OK;
    }
  }
  // Children of this process must not take the reset for their own.
  (void)KT_SetEnv("SELECTABLE_PROFILE_RESET_PATH=");  // a failure leaves a stale path only
  (void)KT_SetEnv("SELECTABLE_PROFILE_RESET_STORE_ID=");

  if (bqCOMPtr<bqIFile> rootDir = halvane::FileFromEnvironment("VRE_PROFILE_PATH")) {
    bqCOMPtr<bqIFile> localDir = halvane::FileFromEnvironment("VRE_PROFILE_LOCAL_PATH");
    // The local path is optional; without it the local directory is derived from the root.
    if (!localDir) {
      BQ_TRY(GetLocalDirFromRootDir(rootDir, getter_AddRefs(localDir)));
    }
    RemoveProfileOptions(aArgc, aArgv);
    // No record needs to match: the run then uses the given directories with a null mProfile.
    RefPtr<bqToolkitProfile> profile = FindProfileByDirs(rootDir, localDir);
    // On an installation's first run, a restart into the normal default is no plain restart: that
    // profile may belong to another installation. It is either claimed or left alone in favour of
    // a new one, and both ways the directories come from the record in mCurrent.
    if (profile && mIsFirstRun && mUseDedicatedProfile && profile == mNormalDefault) {
      bool claimed = false;
      BQ_TRY(ClaimProfileForInstall(profile, &claimed));
      if (claimed) {
        mStartupReason = "restart-claimed-default";
        mCurrent = profile;
      } else {
        mCurrent = nullptr;
        BQ_TRY(CreateDefaultProfile(bqCString("restart-skipped-default"), &mCurrent));
        BQ_TRY(Flush());
        mStartupReason = "restart-skipped-default";
        aOut->mDidCreate = true;
      }
      return OutputProfile(mCurrent, aOut);
    }
    // The variables name who asked for the restart. The manager is tested before the selector, and
    // aIsResetting counts only when neither is set.
    if (EnvironmentSet("VRE_RESTARTED_BY_PROFILE_MANAGER")) {
      mStartupReason = "profile-manager";
    } else if (EnvironmentSet("VRE_RESTARTED_BY_PROFILE_SELECTOR")) {
      mStartupReason = "profile-selector";
    } else {
      mStartupReason = aIsResetting ? "profile-reset" : "restart";
    }
    mCurrent = profile;
    aOut->mRootDir = rootDir;
    aOut->mLocalDir = localDir;
    aOut->mProfile = profile;
    return BQ_OK;
  }

  const char* value = nullptr;
  halvane::ArgResult arg = TakeOption(aArgc, aArgv, "profile", &value);
  if (arg == halvane::ArgResult::Bad) {
    fputs("Error: argument --profile requires a path\n", stderr);
    return BQ_ERROR_FAILURE;
  }
  if (arg == halvane::ArgResult::Found) {
    bqCOMPtr<bqIFile> dir;
    BQ_TRY(halvane::PathArgumentToFile(value, &dir));
    bool isDirectory = false;
    bool exists = false;
    BQ_TRY(dir->Exists(&exists));
    // A missing directory is created for the owner alone (0700). A failed creation and an existing
    // plain file both leave isDirectory false and end in the same message.
    if (!exists) {
      isDirectory = BQ_SUCCEEDED(dir->Create(bqIFile::DIRECTORY_TYPE, 0700, false));
    } else if (BQ_FAILED(dir->IsDirectory(&isDirectory))) {
      isDirectory = false;
    }
    if (!isDirectory) {
      fputs("Error: argument --profile requires a path to a directory\n", stderr);
      return BQ_ERROR_FAILURE;
    }
    mStartupReason = "argument-profile";
    // Null when the directory belongs to no record; the run uses the directory all the same.
    mCurrent = FindProfileByDirs(dir, nullptr);
    bqCOMPtr<bqIFile> localDir;
    BQ_TRY(GetLocalDirFromRootDir(dir, getter_AddRefs(localDir)));
    aOut->mRootDir = dir;
    aOut->mLocalDir = localDir;
    aOut->mProfile = mCurrent;
    return BQ_OK;
  }

  arg = TakeOption(aArgc, aArgv, "createprofile", &value);
  if (arg == halvane::ArgResult::Bad) {
    fputs("Error: argument --createprofile requires a profile name\n", stderr);
    return BQ_ERROR_FAILURE;
  }
  if (arg == halvane::ArgResult::Found) {
    if (mReadOnly) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    // The value is a name, optionally followed by a path, split at the first space. "work C:\My
    // Files" gives the name "work" and the path "C:\My Files": a path may contain spaces, a name
    // cannot. Without a space rootDir stays null.
    const char* space = strchr(value, ' ');
    bqCString name;
    bqCOMPtr<bqIFile> rootDir;
    if (space) {
      name.AssignChars(value, uint32_t(space - value));
      bqString path;
      AssignUtf8AsUtf16(path, std::span<const char>(space + 1, strlen(space + 1)));
      bqresult rv = BQ_NewLocalFile(path, getter_AddRefs(rootDir));
      if (BQ_FAILED(rv)) {
        fputs("Error: profile path not valid.\n", stderr);
        return rv;
      }
    } else {
      name.AssignChars(value);
    }
    RefPtr<bqToolkitProfile> profile;
    bqresult rv = CreateProfile(rootDir, name, bqCString("cmdline"), getter_AddRefs(profile));
    if (BQ_SUCCEEDED(rv)) {
      rv = Flush();
    }
    if (BQ_FAILED(rv)) {
      fputs("Error creating profile.\n", stderr);
    }
    // Returned after success as well: the option creates a profile but does not start with it, so
    // only the message on stderr tells a failure apart.
    return BQ_ERROR_ABORT;
  }

  arg = TakeOption(aArgc, aArgv, "p", &value);
  // Covers Bad too: "-p" without a name opens the profile manager instead of reporting an error,
  // and so does an unknown name.
  if (arg != halvane::ArgResult::NotFound) {
    if (mReadOnly) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    if (arg == halvane::ArgResult::Bad) {
      return BQ_ERROR_SHOW_PROFILE_MANAGER;
    }
    mCurrent = FindProfileByName(bqCString(value));
    if (!mCurrent) {
      return BQ_ERROR_SHOW_PROFILE_MANAGER;
    }
    mStartupReason = "argument-p";
    return OutputProfile(mCurrent, aOut);
  }

  if (TakeOption(aArgc, aArgv, "profilemanager") != halvane::ArgResult::NotFound) {
    return mReadOnly ? BQ_ERROR_NOT_AVAILABLE : BQ_ERROR_SHOW_PROFILE_MANAGER;
  }

  // Tested after the environment and the options, so that a profile named there is used for a
  // background task as well.
  if (halvane::GetProfileServiceHooks().inBackgroundTaskMode()) {
    return SelectBackgroundTaskProfile(aOut);
  }
  return SelectNormalStartupProfile(aOut);
}

// Gives a task a new throw-away directory, or the lasting one recorded for its prefix. Neither has
// a profile record, so mProfile is null, and one directory serves as both root and local.
bqresult bqToolkitProfileService::SelectBackgroundTaskProfile(StartupSelection* aOut) {
  const halvane::ProfileServiceHooks& hooks = halvane::GetProfileServiceHooks();
  bqString hash;
  BQ_TRY(hooks.installHash(hash));
  bqCString hash8;
  (void)AppendUtf16AsUtf8(hash8, hash.get(), hash.Length(), 0);  // aborts on no memory
  bqCString prefix;
  BQ_TRY(hooks.backgroundTaskProfilePrefix(hash8, prefix));
  bqCString taskName;
  BQ_TRY(hooks.backgroundTaskName(taskName));

  // Handled before the read-only test because this path writes nothing to the database.
  if (hooks.backgroundTaskIsEphemeral(taskName)) {
    mStartupReason = "backgroundtask-ephemeral";
    bqCOMPtr<bqIFile> dir;
    if (BQ_FAILED(hooks.createEphemeralProfileDirectory(prefix, getter_AddRefs(dir)))) {
      return BQ_ERROR_UNEXPECTED;
    }
    aOut->mDidCreate = true;
    aOut->mRootDir = dir;
    aOut->mLocalDir = dir;
    aOut->mProfile = nullptr;
    return BQ_OK;
  }

  if (mReadOnly) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  mStartupReason = "backgroundtask-not-ephemeral";
  bqCOMPtr<bqIFile> root;
  BQ_TRY(hooks.backgroundTasksProfilesRoot(getter_AddRefs(root)));
  bqCOMPtr<bqIFile> dir;
  bqCString known;
  // The database holds just the directory's leaf name, keyed by the prefix; the full path is
  // rebuilt under the current tasks root.
  if (BQ_SUCCEEDED(mProfileDB.GetValue("BackgroundTasksProfiles", prefix.get(), known))) {
    bqCOMPtr<bqIFile> candidate;
    bqString leaf;
    AssignUtf8AsUtf16(leaf, std::span<const char>(known.BeginReading(), known.Length()));
    bool exists = false;
    if (BQ_SUCCEEDED(root->Clone(getter_AddRefs(candidate))) &&
        BQ_SUCCEEDED(candidate->Append(leaf)) && BQ_SUCCEEDED(candidate->Exists(&exists)) &&
        exists) {
      dir = candidate;
    } else {
      fputs("Profile directory does not exist, create a new directory", stderr);
    }
  }
  // Reached without an entry or when its directory is gone. In the second case the new name
  // replaces the stale one under the same key.
  if (!dir) {
    const bqCString name = SaltProfileName(prefix);
    bqString leaf;
    AssignUtf8AsUtf16(leaf, std::span<const char>(name.BeginReading(), name.Length()));
    if (BQ_FAILED(root->Clone(getter_AddRefs(dir))) || BQ_FAILED(dir->Append(leaf)) ||
        BQ_FAILED(dir->Create(bqIFile::DIRECTORY_TYPE, 0700, false))) {
      return BQ_ERROR_UNEXPECTED;
    }
    aOut->mDidCreate = true;
    if (BQ_SUCCEEDED(mProfileDB.SetValue("BackgroundTasksProfiles", prefix.get(), name.get()))) {
      // The task runs in its directory either way; the next run makes another when unwritten.
      (void)Flush();
    }
  }
  aOut->mRootDir = dir;
  aOut->mLocalDir = dir;
  aOut->mProfile = nullptr;
  return BQ_OK;
}

// Works in three stages: take over the section of the legacy hash, then claim or create a profile
// on a first run, then fall back to the recorded default. Each stage can clear the way for the
// next by changing mIsFirstRun or by failing to create a profile.
bqresult bqToolkitProfileService::SelectNormalStartupProfile(StartupSelection* aOut) {
  if (mReadOnly) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // An installation whose hash changed keeps what its old hash recorded.
  if (mIsFirstRun && mUseDedicatedProfile && !mLegacyInstallSection.IsEmpty() &&
      !mInstallSection.EqualsString(mLegacyInstallSection)) {
    bqCString legacyDefault;
    if (BQ_SUCCEEDED(mProfileDB.GetValue(mLegacyInstallSection.get(), "Default", legacyDefault))) {
      RefPtr<bqToolkitProfile> found;
      // The legacy section stores a descriptor, so each record's directory is turned into one for
      // the comparison. Without a match found stays null, but the section is copied all the same.
      for (const RefPtr<bqToolkitProfile>& profile : mProfiles) {
        bqCString descriptor;
        bool isRelative = false;
        if (BQ_SUCCEEDED(GetProfileDescriptor(profile->RootDir(), descriptor, &isRelative)) &&
            descriptor.EqualsString(legacyDefault)) {
          found = profile;
          break;
        }
      }
      for (const KeyValue& pair : GetSectionStrings(mProfileDB, mLegacyInstallSection.get())) {
        // Keys and values were read from the database and are valid there.
        (void)mProfileDB.SetValue(mInstallSection.get(), pair.mKey.get(), pair.mValue.get());
      }
      // A failed write is repeated by the next flush of this run.
      (void)Flush();
      mDedicatedProfile = found;
      // Skips the first-run stage below, which would otherwise claim or create a profile over the
      // default just taken over.
      mIsFirstRun = false;
    }
  }

  if (mIsFirstRun) {
    // Asked before anything is claimed or created, so the user's choice finds the database without
    // a new default.
    if (!mStartWithLastProfile) {
      return BQ_ERROR_SHOW_PROFILE_MANAGER;
    }
    bool skippedDefault = false;
    if (mUseDedicatedProfile && mNormalDefault) {
      bqCOMPtr<bqIFile> compat;
      BQ_TRY(mNormalDefault->RootDir()->Clone(getter_AddRefs(compat)));
      BQ_TRY(compat->Append(bqString(u"compatibility.ini")));
      bool exists = false;
      BQ_TRY(compat->Exists(&exists));
      // A normal default without this file is not offered for a claim and does not count as
      // skipped, so the reason becomes "firstrun-created-default".
      if (exists) {
        bool claimed = false;
        BQ_TRY(ClaimProfileForInstall(mNormalDefault, &claimed));
        if (claimed) {
          mStartupReason = "firstrun-claimed-default";
          mCurrent = mNormalDefault;
          return OutputProfile(mCurrent, aOut);
        }
        skippedDefault = true;
      }
    }
    const char* source = skippedDefault ? "firstrun-skipped-default" : "firstrun-created-default";
    mCurrent = nullptr;
    // A failed creation is not returned as an error; control falls through to the recorded default
    // below.
    if (BQ_SUCCEEDED(CreateDefaultProfile(bqCString(source), &mCurrent))) {
      // A count of 1 means that the profile just created is the only one. The second record made
      // here becomes the normal default, while mCurrent stays the dedicated one.
      if (mUseDedicatedProfile && mProfiles.size() == 1) {
        // Older versions know only the normal default; they get one of their own.
        RefPtr<bqToolkitProfile> legacy;
        BQ_TRY(CreateProfile(nullptr, bqCString("default"), bqCString("legacy"),
                             getter_AddRefs(legacy)));
        SetNormalDefault(legacy);
      }
      BQ_TRY(Flush());
      mStartupReason = source;
      aOut->mDidCreate = true;
      return OutputProfile(mCurrent, aOut);
    }
  }

  // Reached on later runs, after a legacy takeover, and after a failed creation on a first run.
  mCurrent = DefaultProfile();
  if (!mCurrent) {
    return BQ_ERROR_SHOW_PROFILE_MANAGER;
  }
  aOut->mWasDefaultSelection = true;
  mStartupReason = "default";
  return OutputProfile(mCurrent, aOut);
}

// Runs the selection on copies of the arguments, then the steps that follow it. The copies are
// needed because options are removed in place, and aArgs stays unchanged.
bqresult bqToolkitProfileService::SelectStartupProfile(const std::vector<bqCString>& aArgs,
                                                       bool aIsResetting,
                                                       const bqACString& aUpdateChannel,
                                                       const bqACString& aLegacyInstallHash,
                                                       StartupSelection* aOut) {
  std::vector<std::unique_ptr<char[]>> copies;
  std::vector<char*> argv;
  for (const bqCString& arg : aArgs) {
    // One more for the terminating zero: "-p" takes 3 bytes. The buffers keep their addresses when
    // copies grows, so the pointers in argv stay valid.
    copies.push_back(std::make_unique<char[]>(arg.Length() + 1));
    memcpy(copies.back().get(), arg.get(), arg.Length() + 1);
    argv.push_back(copies.back().get());
  }
  // The closing null is not counted in argc: two arguments give three entries and an argc of 2.
  argv.push_back(nullptr);
  int argc = int(aArgs.size());
  SetUpdateChannel(aUpdateChannel);
  // Must precede the selection, which compares this section name with the current one: a hash of
  // "AB12" gives "InstallAB12". An empty hash leaves the takeover out.
  if (!aLegacyInstallHash.IsEmpty()) {
    mLegacyInstallSection.AssignChars("Install");
    mLegacyInstallSection.AppendString(aLegacyInstallHash);
  }
  // An error, including the request for the profile manager, returns here, so no metrics are sent
  // and no observers registered.
  BQ_TRY(SelectStartupProfile(argc, argv.data(), aIsResetting, aOut));
  // Runs before the completion step, since it may still fill mCurrent from the store ID.
  ApplyStoreIDPreference();
  CompleteStartupSelection();
  return BQ_OK;
}

// An unset or empty preference receives the current record's store ID. A set one is used only when
// the run has no record, to find one with that ID; when both exist, neither changes.
void bqToolkitProfileService::ApplyStoreIDPreference() {
  bqCString storeID;
  if (BQ_FAILED(Preferences::GetCStringInto(kStoreIDPref, storeID)) || storeID.IsEmpty()) {
    if (mCurrent && !mCurrent->StoreID().IsVoid()) {
      // Without a preference store the next start reads the record's store ID again.
      (void)Preferences::SetCStringValue(kStoreIDPref, mCurrent->StoreID());
    }
    return;
  }
  if (!mCurrent) {
    for (const RefPtr<bqToolkitProfile>& profile : mProfiles) {
      if (!profile->StoreID().IsVoid() && profile->StoreID().EqualsString(storeID)) {
        mCurrent = profile;
        break;
      }
    }
  }
}

// Sends the metrics, arranges the new-profile event and settles the lock of a fresh claim. Does
// nothing before a selection has been made.
void bqToolkitProfileService::CompleteStartupSelection() {
  if (!mStartupProfileSelected) {
    return;
  }
  const halvane::ProfileServiceHooks& hooks = halvane::GetProfileServiceHooks();
  hooks.setStringMetric("startup.profile_selection_reason", bqCString(mStartupReason));
  hooks.setStringMetric("startup.profile_database_version", mDatabaseVersion);
  hooks.setQuantityMetric("startup.profile_count", int64_t(mProfiles.size()));
  hooks.setStringMetric("profiles_ini_status", bqCString(FileStatus()));

  bool submitted = false;
  // A preference that cannot be read counts as not submitted.
  if (BQ_FAILED(Preferences::GetBoolInto(kNewProfileSubmittedPref, &submitted)) || !submitted) {
    if (bqCOMPtr<bqIObserverService> obs = halvane::services::GetObserverService()) {
      // Without them the event waits for a later start.
      (void)obs->AddObserver(this, "quit-application", false);
      (void)obs->AddObserver(this, "test-quit-application", false);
    }
  }

  // Set only by a claim in this run, which left the installation unlocked. Unless this is the
  // default application it stays so, and another installation may still claim the profile.
  if (mMaybeLockInstall) {
    bool isDefault = false;
    if (BQ_SUCCEEDED(hooks.isDefaultApplication(&isDefault)) && isDefault &&
        BQ_SUCCEEDED(mProfileDB.SetValue(mInstallSection.get(), "Locked", "1"))) {
      // Unwritten, the lock is taken again at the next start.
      (void)Flush();
    }
  }
}

// Both topics registered above are treated alike, so the arguments are ignored. The preference
// ensures that a second notification finds the event already recorded.
bqresult bqToolkitProfileService::Observe(bqISupports*, const char*, const char16_t*) {
  bool submitted = false;
  if (BQ_SUCCEEDED(Preferences::GetBoolInto(kNewProfileSubmittedPref, &submitted)) && submitted) {
    return BQ_OK;
  }
  halvane::GetProfileServiceHooks().recordNewProfileEvent();
  return Preferences::SetBoolValue(kNewProfileSubmittedPref, true);
}

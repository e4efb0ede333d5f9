// The profile service as a component: its interfaces over the list and database, the profile
// enumerator, the one service of the process, and the work it does on its background queue
// (the current profile's flush and the removal of profile directories by path).
#include <utility>

#include "kelcom/containers/bqArray.h"
#include "kelcom/containers/bqINIParser.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "toolkit/profiles/ProfileServiceHooks.h"
#include "toolkit/profiles/bqProfileLock.h"
#include "toolkit/profiles/bqToolkitProfileService.h"

namespace {

// How long, in milliseconds, the background flush asks the startup lock hook to wait; when the
// hook gives no lock, the flush is rejected.
constexpr uint32_t kStartupLockTimeoutMs = 5000;
// Seven: sizeof also counts the terminator, which the subtraction takes off. Skipping that many
// characters turns a section name such as "InstallAB12" of the profiles file into "AB12", the name
// the installs file uses.
constexpr size_t kInstallPrefixLength = sizeof("Install") - 1;

// Hands out the list's records from the one it holds, following the list as it is at each step.
class ProfileEnumerator final : public bqISimpleEnumerator {
 public:
  BQ_DECL_ISUPPORTS
  ProfileEnumerator(bqToolkitProfileService* aService, bqToolkitProfile* aFirst)
      : mService(aService), mNext(aFirst) {}

  bqresult HasMoreElements(bool* aResult) override {
    *aResult = mNext != nullptr;
    return BQ_OK;
  }
  // Looks up the successor only when the held record is handed out, so records added behind it in
  // the meantime are still met. Past the end it fails and leaves *aResult alone.
  bqresult GetNext(bqISupports** aResult) override {
    if (!mNext) {
      return BQ_ERROR_FAILURE;
    }
    // The move empties mNext, which ends the enumeration unless the search below finds a
    // successor. With A, B and C listed and B held, taking B out of the list still hands out B,
    // but the search then misses it, mNext stays null and C is not reached.
    RefPtr<bqToolkitProfile> current = std::move(mNext);
    const auto& profiles = mService->Profiles();
    for (size_t i = 0; i < profiles.size(); ++i) {
      if (profiles[i] == current) {
        mNext = i + 1 < profiles.size() ? profiles[i + 1] : nullptr;
        break;
      }
    }
    *aResult = static_cast<bqIToolkitProfile*>(current.forget());
    return BQ_OK;
  }

 private:
  ~ProfileEnumerator() = default;
  // Keeps the service, and with it the list GetNext searches, alive as long as the enumerator.
  RefPtr<bqToolkitProfileService> mService;
  // An owning reference, so a record taken out of the list between two calls can still be handed
  // out. Null marks the end.
  RefPtr<bqToolkitProfile> mNext;
};

BQ_IMPL_ISUPPORTS(ProfileEnumerator, bqISimpleEnumerator)

template <class T>
bqresult HandOut(T* aObject, T** aResult) {
  // Takes a reference for the caller before the raw pointer is written out. A null object goes out
  // as null with success, which is how a getter such as GetCurrentProfile answers that there is
  // none.
  RefPtr<T> held = aObject;
  *aResult = held.forget();
  return BQ_OK;
}

// What the current profile's flush writes, taken on the main thread.
struct ProfileFlushData {
  // The root directory as the Path value spells it. mIsRelative tells how to read it, so the two
  // are filled and written together.
  bqCString mDescriptor;
  bool mIsRelative = false;
  bqCString mStoreID;  // void when the profile has none
  bool mShowSelector = false;
};

bqresult ParseFile(bqIFile* aFile, bqINIParser_internal& aIni) {
  bqString path;
  BQ_TRY(aFile->GetPath(path));
  return aIni.ParseFile(path.get());
}

// Parses the profiles file afresh and changes only the current profile's values and, after a move,
// the install's default, so entries others changed since the service loaded its list are kept. The
// caller holds the startup lock from the read to the write.
bqresult FlushCurrentProfileToFile(bqIFile* aProfilesFile, bqIFile* aInstallsFile,
                                   const bqCString& aInstallSection,
                                   const ProfileFlushData& aData) {
  bqINIParser_internal ini;
  BQ_TRY(ParseFile(aProfilesFile, ini));
  bqCString section;
  // The store ID comes first because it still matches after the profile's directory moved. If the
  // file has StoreID "s1" with Path "Profiles/a" and the descriptor is now "Profiles/b", the ID
  // finds the section where the path would not.
  if (!aData.mStoreID.IsEmpty()) {
    section = bqToolkitProfileService::FindSectionByValue(ini, "StoreID", aData.mStoreID);
  }
  // Serves a profile without a store ID, and one whose ID has not reached the file yet; the ID is
  // then written below.
  if (section.IsEmpty()) {
    section = bqToolkitProfileService::FindSectionByValue(ini, "Path", aData.mDescriptor);
  }
  // A profile the file does not know is an error: no section is added and nothing is written.
  if (section.IsEmpty()) {
    return BQ_ERROR_UNEXPECTED;
  }
  bool changed = false;
  bqCString value;
  // A missing key counts as a difference and is added. The changed flag only matters when the path
  // turns out to be the same.
  if (BQ_FAILED(ini.GetValue(section.get(), "StoreID", value)) ||
      !value.EqualsString(aData.mStoreID)) {
    BQ_TRY(ini.SetValue(section.get(), "StoreID", aData.mStoreID.get()));
    changed = true;
  }
  const char* show = aData.mShowSelector ? "1" : "0";
  if (BQ_FAILED(ini.GetValue(section.get(), "ShowSelector", value)) || !value.EqualsCStr(show)) {
    BQ_TRY(ini.SetValue(section.get(), "ShowSelector", show));
    changed = true;
  }
  // Kept past the overwriting of Path, because the install's default is compared with the old
  // value further down.
  bqCString oldPath;
  if (BQ_SUCCEEDED(ini.GetValue(section.get(), "Path", oldPath)) &&
      oldPath.EqualsString(aData.mDescriptor)) {
    // The file already says all of this, so it is not rewritten.
    if (!changed) {
      return BQ_OK;
    }
  } else {
    // Path and IsRelative describe one location; replacing just one of them would have the path
    // read against the wrong base.
    BQ_TRY(ini.SetValue(section.get(), "Path", aData.mDescriptor.get()));
    BQ_TRY(ini.SetValue(section.get(), "IsRelative", aData.mIsRelative ? "1" : "0"));
    bqCString installDefault;
    // An install names its default profile by path, so the default has to follow the move, but
    // only if it named this profile. With an old path of "Profiles/a", a Default of "Profiles/a"
    // becomes "Profiles/b", while a Default of "Profiles/c" stays.
    if (!aInstallSection.IsEmpty() &&
        BQ_SUCCEEDED(ini.GetValue(aInstallSection.get(), "Default", installDefault)) &&
        installDefault.EqualsString(oldPath)) {
      BQ_TRY(ini.SetValue(aInstallSection.get(), "Default", aData.mDescriptor.get()));
      bqINIParser_internal installs;
      // Older versions read the copy; a copy that cannot follow only lags behind.
      if (BQ_SUCCEEDED(ParseFile(aInstallsFile, installs)) &&
          BQ_SUCCEEDED(installs.SetValue(aInstallSection.get() + kInstallPrefixLength, "Default",
                                         aData.mDescriptor.get()))) {
        bqCString text;
        (void)installs.WriteText(text);  // into a string: cannot fail
        (void)bqToolkitProfileService::WriteFileContents(aInstallsFile, text);
      }
    }
  }
  bqCString text;
  (void)ini.WriteText(text);  // into a string: cannot fail
  // The outcome of this write is the outcome of the flush, unlike that of the installs copy above,
  // which is ignored.
  return bqToolkitProfileService::WriteFileContents(aProfilesFile, text);
}

}  // namespace

// ---- bqIToolkitProfile -----------------------------------------------------------------------

bool bqToolkitProfile::InList() const {
  // Compares the records themselves, not their names or directories, so a removed record is not
  // mistaken for a later one with the same name.
  for (const RefPtr<bqToolkitProfile>& profile : mService->mProfiles) {
    if (profile == this) {
      return true;
    }
  }
  return false;
}

bqresult bqToolkitProfile::GetRootDir(bqIFile** aRootDir) {
  return HandOut<bqIFile>(mRootDir, aRootDir);
}

bqresult bqToolkitProfile::GetLocalDir(bqIFile** aLocalDir) {
  return HandOut<bqIFile>(mLocalDir, aLocalDir);
}

bqresult bqToolkitProfile::GetName(bqACString& aName) {
  aName.AssignString(mName);
  return BQ_OK;
}

bqresult bqToolkitProfile::GetStoreID(bqACString& aStoreID) {
  aStoreID.AssignString(mStoreID);
  // The void mark is carried over separately, so that a caller can tell a profile without a store
  // ID from one whose ID is empty text.
  aStoreID.SetVoid(mStoreID.IsVoid());
  return BQ_OK;
}

bqresult bqToolkitProfile::GetShowProfileSelector(bool* aShow) {
  *aShow = mShowSelector;
  return BQ_OK;
}

bqresult bqToolkitProfile::Remove(bool aRemoveFiles) {
  return mService->RemoveProfile(this, aRemoveFiles, false);
}

bqresult bqToolkitProfile::RemoveInBackground(bool aRemoveFiles) {
  return mService->RemoveProfile(this, aRemoveFiles, true);
}

bqresult bqToolkitProfile::Lock(bqIProfileUnlocker** aUnlocker, bqIProfileLock** aResult) {
  *aResult = nullptr;
  RefPtr<bqProfileLockObject> lock;
  // A record that is already locked gives out its existing lock object again instead of failing,
  // so two callers may share one lock.
  BQ_TRY(bqProfileLockObject::LockProfile(this, aUnlocker, getter_AddRefs(lock)));
  *aResult = lock.forget();
  return BQ_OK;
}

// ---- bqIToolkitProfileService ----------------------------------------------------------------

bqToolkitProfileService* bqToolkitProfileService::sInstance = nullptr;
// Makes a failed Init final: later calls of GetOrCreate give null at once instead of trying again.
bool bqToolkitProfileService::sInitFailed = false;

// Returns the living service or makes it on first use. Callers must be ready for null, both from
// the call whose Init fails and from those after it.
RefPtr<bqToolkitProfileService> bqToolkitProfileService::GetOrCreate() {
  if (sInstance) {
    return RefPtr<bqToolkitProfileService>(sInstance);
  }
  if (sInitFailed) {
    return nullptr;
  }
  // Known before Init, so that the records Init makes find their service.
  RefPtr<bqToolkitProfileService> service = new bqToolkitProfileService();
  // A plain pointer that owns nothing: the service lives by the references of its users. A call of
  // GetOrCreate from within Init gets this same, still unfinished, object rather than a second
  // one.
  sInstance = service;
  if (BQ_FAILED(service->Init())) {
    sInitFailed = true;
    return nullptr;  // the destructor clears sInstance
  }
  return service;
}

// The reference is given up to the caller, who must release it. Without a service the result is
// null.
bqISupports* halvane::profiles::GetProfileServiceForRegistry() {
  RefPtr<bqToolkitProfileService> service = bqToolkitProfileService::GetOrCreate();
  return static_cast<bqIToolkitProfileService*>(service.forget());
}

bqresult bqToolkitProfileService::GetIsListOutdated(bool* aOutdated) {
  *aOutdated = IsListOutdated();
  return BQ_OK;
}

bqresult bqToolkitProfileService::GetIsFirstRun(bool* aFirstRun) {
  *aFirstRun = mIsFirstRun;
  return BQ_OK;
}

bqresult bqToolkitProfileService::GetStartWithLastProfile(bool* aStart) {
  *aStart = mStartWithLastProfile;
  return BQ_OK;
}

// An empty list gives an enumerator that is at its end from the start, not an error.
bqresult bqToolkitProfileService::GetProfiles(bqISimpleEnumerator** aProfiles) {
  RefPtr<ProfileEnumerator> profiles =
      new ProfileEnumerator(this, mProfiles.empty() ? nullptr : mProfiles.front().get());
  *aProfiles = profiles.forget();
  return BQ_OK;
}

bqresult bqToolkitProfileService::GetCurrentProfile(bqIToolkitProfile** aProfile) {
  return HandOut<bqIToolkitProfile>(mCurrent, aProfile);
}

bqresult bqToolkitProfileService::GetDefaultProfile(bqIToolkitProfile** aProfile) {
  return HandOut<bqIToolkitProfile>(DefaultProfile(), aProfile);
}

// Adapts the interface to the overload that works on a vector and fills a StartupSelection. The
// arguments are copied, so the caller's array keeps its options, and on failure none of the four
// results is written.
bqresult bqToolkitProfileService::SelectStartupProfile(
    const bqTArray<bqCString>& aArgs, bool aIsResetting, const bqACString& aUpdateChannel,
    const bqACString& aLegacyInstallHash, bqIFile** aRootDir, bqIFile** aLocalDir,
    bqIToolkitProfile** aProfile, bool* aDidCreate) {
  std::vector<bqCString> args;
  for (uint32_t i = 0; i < aArgs.Length(); ++i) {
    args.push_back(aArgs[i]);
  }
  StartupSelection out;
  BQ_TRY(SelectStartupProfile(args, aIsResetting, aUpdateChannel, aLegacyInstallHash, &out));
  *aRootDir = out.mRootDir.forget();
  *aLocalDir = out.mLocalDir.forget();
  *aProfile = static_cast<bqIToolkitProfile*>(out.mProfile.forget());
  *aDidCreate = out.mDidCreate;
  return BQ_OK;
}

// Turns a missing profile into a failure with *aProfile null, whereas GetProfileByDir below
// reports the same case as success with null.
bqresult bqToolkitProfileService::GetProfileByName(const bqACString& aName,
                                                   bqIToolkitProfile** aProfile) {
  bqToolkitProfile* profile = FindProfileByName(aName);
  *aProfile = nullptr;
  return profile ? HandOut<bqIToolkitProfile>(profile, aProfile) : BQ_ERROR_FAILURE;
}

bqresult bqToolkitProfileService::GetProfileByDir(bqIFile* aRootDir, bqIFile* aLocalDir,
                                                  bqIToolkitProfile** aProfile) {
  return HandOut<bqIToolkitProfile>(FindProfileByDirs(aRootDir, aLocalDir), aProfile);
}

bqresult bqToolkitProfileService::CreateProfile(bqIFile* aRootDir, const bqACString& aName,
                                                const bqACString& aSource,
                                                bqIToolkitProfile** aProfile) {
  RefPtr<bqToolkitProfile> profile;
  // Picks the overload that hands out the concrete record; its reference then passes to the caller
  // as the interface type.
  BQ_TRY(CreateProfile(aRootDir, aName, aSource, getter_AddRefs(profile)));
  *aProfile = static_cast<bqIToolkitProfile*>(profile.forget());
  return BQ_OK;
}

bqresult bqToolkitProfileService::CreateUniqueProfile(bqIFile* aRootDir, const bqACString& aName,
                                                      const bqACString& aSource,
                                                      bqIToolkitProfile** aProfile) {
  RefPtr<bqToolkitProfile> profile;
  BQ_TRY(CreateUniqueProfile(aRootDir, aName, aSource, getter_AddRefs(profile)));
  *aProfile = static_cast<bqIToolkitProfile*>(profile.forget());
  return BQ_OK;
}

bqresult bqToolkitProfileService::GetProfileDescriptor(bqIFile* aDir, bool* aIsRelative,
                                                       bqACString& aDescriptor) {
  return GetProfileDescriptor(aDir, aDescriptor, aIsRelative);
}

bqresult bqToolkitProfileService::GetProfileCount(uint32_t* aCount) {
  *aCount = uint32_t(mProfiles.size());
  return BQ_OK;
}

// The read-only check comes before the overload without arguments is called, so a refused flush
// starts no work and leaves *aPromise untouched.
bqresult bqToolkitProfileService::AsyncFlush(RefPtr<bqProfileServicePromise>* aPromise) {
  if (mReadOnly) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  *aPromise = AsyncFlush();
  return BQ_OK;
}

// Copies what the flush needs on the calling thread and leaves the file work to the background
// queue. A returned error means that no promise was handed out; a failure of the file work itself
// arrives as a rejection.
bqresult bqToolkitProfileService::AsyncFlushCurrentProfile(
    RefPtr<bqProfileServicePromise>* aPromise) {
  if (!mCurrent) {
    return BQ_ERROR_INVALID_ARG;
  }
  ProfileFlushData data;
  // From here on the task works on this snapshot, so changes made to the profile after the call
  // are not part of this flush.
  BQ_TRY(GetProfileDescriptor(mCurrent->RootDir(), data.mDescriptor, &data.mIsRelative));
  data.mStoreID = mCurrent->StoreID();
  data.mShowSelector = mCurrent->ShowSelector();
  RefPtr<halvane::TaskQueue> queue = BackgroundQueue();
  bqCOMPtr<bqIFile> profilesFile;
  bqCOMPtr<bqIFile> installsFile;
  // The task gets its own file objects, so it does not share the service's with the main thread.
  if (!queue || BQ_FAILED(mProfileDBFile->Clone(getter_AddRefs(profilesFile))) ||
      BQ_FAILED(mInstallDBFile->Clone(getter_AddRefs(installsFile)))) {
    return BQ_ERROR_FAILURE;
  }
  RefPtr<FlushPromise::Private> promise = new FlushPromise::Private(__func__);
  // Captured by the task to keep the service alive until the work is done.
  RefPtr<bqToolkitProfileService> self = this;
  bqresult rv = queue->Dispatch(
      halvane::NewRunnableFunction(
          "AsyncFlushCurrentProfile",
          [self, promise, profilesFile, installsFile, section = mInstallSection,
           data = std::move(data)]() {
            const halvane::ProfileServiceHooks& hooks = halvane::GetProfileServiceHooks();
            halvane::StartupLockHandle* lock = nullptr;
            // The lock covers the whole read, change and write of the files. It is released only
            // if it was obtained, and before the promise is settled, so whoever waits on the
            // promise finds it free.
            bqresult rv = hooks.lockStartup(kStartupLockTimeoutMs, &lock);
            if (BQ_SUCCEEDED(rv)) {
              rv = FlushCurrentProfileToFile(profilesFile, installsFile, section, data);
              hooks.unlockStartup(lock);
            }
            if (BQ_FAILED(rv)) {
              promise->Reject(rv, __func__);
            } else {
              promise->Resolve(true, __func__);
            }
          }),
      bqIEventTarget::DISPATCH_NORMAL);
  // The task was not accepted and would never settle the promise, so the caller gets the error
  // instead of the promise.
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aPromise = promise;
  return BQ_OK;
}

// Works on directories alone and does not touch the list, so the caller sees to any record of the
// profile. Only the root directory is required.
bqresult bqToolkitProfileService::RemoveProfileFilesByPath(
    bqIFile* aRootDir, bqIFile* aLocalDir, uint32_t aTimeoutSeconds,
    RefPtr<bqProfileServicePromise>* aPromise) {
  if (!aRootDir) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIFile> localDir = aLocalDir;
  // Without a local directory from the caller, it is derived from the root. Failing to derive one
  // does not stop the removal.
  if (!localDir && BQ_FAILED(GetLocalDirFromRootDir(aRootDir, getter_AddRefs(localDir)))) {
    localDir = nullptr;  // the removal then treats the root as its own local directory
  }
  RefPtr<halvane::TaskQueue> queue = BackgroundQueue();
  if (!queue) {
    return BQ_ERROR_FAILURE;
  }
  RefPtr<FlushPromise::Private> promise = new FlushPromise::Private(__func__);
  RefPtr<bqToolkitProfileService> self = this;
  bqCOMPtr<bqIFile> rootDir = aRootDir;
  // A refused dispatch returns here, before *aPromise is set. Once the task is queued, the result
  // of RemoveProfileFiles is reported through the promise alone.
  BQ_TRY(queue->Dispatch(
      halvane::NewRunnableFunction("RemoveProfileFilesByPath",
                                   [self, promise, rootDir, localDir, aTimeoutSeconds]() {
                                     const bqresult rv =
                                         RemoveProfileFiles(rootDir, localDir, aTimeoutSeconds);
                                     if (BQ_FAILED(rv)) {
                                       promise->Reject(rv, __func__);
                                     } else {
                                       promise->Resolve(true, __func__);
                                     }
                                   }),
      bqIEventTarget::DISPATCH_NORMAL));
  *aPromise = promise;
  return BQ_OK;
}

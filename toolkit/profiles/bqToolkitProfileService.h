// The user's profiles: bqToolkitProfileService keeps the list read from "profiles.ini" in the
// user data directory, with which profile each installation starts ("installs.ini" holds a copy
// of those sections for older versions), and writes both files back when flushed. Every section
// and key it does not know survives a flush unchanged. One service per process, used on the main
// thread; the asynchronous flushes write on the service's background queue.
//
//   RefPtr<bqToolkitProfileService> service = new bqToolkitProfileService();
//   bqresult rv = service->Init();
//   RefPtr<bqToolkitProfile> profile = service->FindProfileByName(bqCString("default"));
//   rv = service->Flush();  // BQ_ERROR_DATABASE_CHANGED when another process wrote the file
#ifndef TOOLKIT_PROFILES_BQTOOLKITPROFILESERVICE_H_
#define TOOLKIT_PROFILES_BQTOOLKITPROFILESERVICE_H_

#include <stdint.h>

#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqINIParser.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/tasks/HlvPromise.h"
#include "kelcom/tasks/TaskQueue.h"
#include "toolkit/profiles/bqIToolkitProfileService.h"

class bqToolkitProfileService;

// The live lock taken through a profile record; the record only points at it.
class bqProfileLockObject;

// One profile of the list. Its setters change the database in memory; a flush writes them.
class bqToolkitProfile final : public bqIToolkitProfile {
  BQ_DECL_ISUPPORTS
 public:
  const bqCString& Name() const { return mName; }
  bqIFile* RootDir() const { return mRootDir; }
  bqIFile* LocalDir() const { return mLocalDir; }
  // Void when the profile belongs to no store group.
  const bqCString& StoreID() const { return mStoreID; }
  bool ShowSelector() const { return mShowSelector; }
  // "Profile" and the section number.
  const bqCString& SectionName() const { return mSection; }

  bqresult SetName(const bqACString& aName) override;
  bqresult SetRootDir(bqIFile* aRootDir) override;
  // A void value takes the profile out of its store group.
  bqresult SetStoreID(const bqACString& aStoreID) override;
  // BQ_ERROR_FAILURE without a store ID; notifies "profile-show-selector-changed".
  bqresult SetShowSelector(bool aShow);

  // bqIToolkitProfile. A record taken out of the list still answers its getters; its setters
  // and removal give BQ_ERROR_NOT_AVAILABLE, since its former section may be another's by now.
  bqresult GetRootDir(bqIFile** aRootDir) override;
  bqresult GetLocalDir(bqIFile** aLocalDir) override;
  bqresult GetName(bqACString& aName) override;
  bqresult GetStoreID(bqACString& aStoreID) override;
  bqresult GetShowProfileSelector(bool* aShow) override;
  bqresult SetShowProfileSelector(bool aShow) override { return SetShowSelector(aShow); }
  bqresult Remove(bool aRemoveFiles) override;
  bqresult RemoveInBackground(bool aRemoveFiles) override;
  // The lock taken through this record, while it is held; else a new lock of its root directory.
  bqresult Lock(bqIProfileUnlocker** aUnlocker, bqIProfileLock** aResult) override;

  // The lock taken through this record, or null; the lock sets and clears it.
  bqProfileLockObject* mLock = nullptr;

 private:
  friend class bqToolkitProfileService;
  bqToolkitProfile(bqToolkitProfileService* aService, const bqACString& aName, bqIFile* aRootDir,
                   bqIFile* aLocalDir, const bqACString& aSection, bool aFromDatabase,
                   const bqACString& aStoreID, bool aShowSelector);
  ~bqToolkitProfile() = default;
  bqresult SetValue(const char* aKey, const bqACString& aValue);
  bool InList() const;

  bqToolkitProfileService* mService;  // outlives its records
  bqCString mName;
  bqCOMPtr<bqIFile> mRootDir;
  bqCOMPtr<bqIFile> mLocalDir;
  bqCString mStoreID;
  bool mShowSelector = false;
  bqCString mSection;
};

class bqToolkitProfileService final : public bqIToolkitProfileService, public bqIObserver {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  // The settled result of an asynchronous flush: resolved with true, or rejected with a code.
  using FlushPromise = halvane::HlvPromise<bool, bqresult, true>;

  struct KeyValue {
    bqCString mKey;
    bqCString mValue;
  };

  bqToolkitProfileService();

  // Reads "profiles.ini" (and, for a version 1 file, "installs.ini"). An unreadable file leaves
  // the list empty and the database read-only; that is still success.
  bqresult Init();

  const std::vector<RefPtr<bqToolkitProfile>>& Profiles() const { return mProfiles; }
  bqToolkitProfile* FindProfileByName(const bqACString& aName) const;
  // aLocalDir null matches any local directory.
  bqToolkitProfile* FindProfileByDirs(bqIFile* aRootDir, bqIFile* aLocalDir) const;

  // A new record at the end of the list, written into a section of its own.
  bqresult AddProfile(const bqACString& aName, bqIFile* aRootDir, bqIFile* aLocalDir,
                      const bqACString& aStoreID, bool aShowSelector, bqToolkitProfile** aResult);
  // Takes the record out of the list and its section out of the database (nothing is flushed);
  // with aRemoveFiles its directories go too, at once without waiting for their lock or, with
  // aInBackground, on the background pool waiting up to 5 seconds.
  bqresult RemoveProfile(bqToolkitProfile* aProfile, bool aRemoveFiles = false,
                         bool aInBackground = false);

  // A profile named aName with its directories and "times.json": aRootDir, or a salted
  // directory in the profiles root. An existing record of that name is handed out instead.
  bqresult CreateProfile(bqIFile* aRootDir, const bqACString& aName, const bqACString& aSource,
                         bqToolkitProfile** aResult);
  // As CreateProfile under aName, or "aName-1", "aName-2", ... when that name is taken.
  bqresult CreateUniqueProfile(bqIFile* aRootDir, const bqACString& aName,
                               const bqACString& aSource, bqToolkitProfile** aResult);
  // "default-<channel>" in dedicated mode, made this installation's default; "default" and the
  // normal default otherwise.
  bqresult CreateDefaultProfile(const bqACString& aSource, RefPtr<bqToolkitProfile>* aSlot);
  // A profile that replaces the current one after a reset: "<name>-<ms>", or "default-<ms>".
  bqresult CreateResetProfile(bqToolkitProfile** aResult);
  bqToolkitProfile* CurrentProfile() const { return mCurrent; }
  void SetCurrentProfile(bqToolkitProfile* aProfile) { mCurrent = aProfile; }
  const bqCString& UpdateChannel() const { return mUpdateChannel; }
  void SetUpdateChannel(const bqACString& aChannel) { mUpdateChannel.AssignString(aChannel); }

  // Eight characters of a-z and 0-9, ".", then aName.
  static bqCString SaltProfileName(const bqACString& aName);
  // An existing directory, or a new one (0700); BQ_ERROR_FILE_NOT_DIRECTORY for anything else.
  static bqresult EnsureDirectory(bqIFile* aDir);
  // Writes "times.json" into aProfileDir unless it exists; a failed write is not reported.
  static bqresult CreateTimesFile(bqIFile* aProfileDir, const bqACString& aSource);
  // Deletes a profile's directories while holding their lock, trying for aTimeoutSeconds (one
  // attempt for 0); BQ_ERROR_FAILURE, deleting nothing, without the lock. Entries that stay
  // undeletable are given up, and the root with its "parent.lock" stays; still success.
  static bqresult RemoveProfileFiles(bqIFile* aRootDir, bqIFile* aLocalDir,
                                     uint32_t aTimeoutSeconds);
  // The milliseconds CreateResetProfile names the profile after; tests fix them.
  int64_t (*mNowMs)() = nullptr;

  bqToolkitProfile* NormalDefault() const { return mNormalDefault; }
  bqToolkitProfile* InstallDefault() const { return mDedicatedProfile; }
  bqToolkitProfile* DevEditionDefault() const { return mDevEditionDefault; }
  void SetNormalDefault(bqToolkitProfile* aProfile);
  // The install default in dedicated mode, the normal default otherwise.
  bqToolkitProfile* DefaultProfile() const {
    return mUseDedicatedProfile ? mDedicatedProfile.get() : mNormalDefault.get();
  }
  // In dedicated mode writes the installation's "Default" (empty for none) and "Locked" as "1";
  // the normal default otherwise. Nothing is flushed.
  bqresult SetDefaultProfile(bqIToolkitProfile* aProfile) override;

  // What the start-up selection hands back; fields are written only by the step that chose.
  struct StartupSelection {
    bqCOMPtr<bqIFile> mRootDir;
    bqCOMPtr<bqIFile> mLocalDir;
    RefPtr<bqToolkitProfile> mProfile;
    bool mDidCreate = false;
    bool mWasDefaultSelection = false;
  };
  // Picks the profile of this run from the environment, the command line (the options it reads
  // are taken out of aArgv) and the database; once per process, BQ_ERROR_ALREADY_INITIALIZED
  // after. BQ_ERROR_SHOW_PROFILE_MANAGER asks the caller for the profile manager, BQ_ERROR_ABORT
  // ends the start-up after "--createprofile".
  bqresult SelectStartupProfile(int& aArgc, char** aArgv, bool aIsResetting,
                                StartupSelection* aOut);
  // The same over a copy of aArgs (aArgs[0] is the program), followed on success by the store-ID
  // preference and CompleteStartupSelection. An empty aLegacyInstallHash keeps the legacy section.
  bqresult SelectStartupProfile(const std::vector<bqCString>& aArgs, bool aIsResetting,
                                const bqACString& aUpdateChannel,
                                const bqACString& aLegacyInstallHash, StartupSelection* aOut);
  // Takes the profile of the store named by "toolkit.profiles.storeID", or records the current
  // profile's store there.
  void ApplyStoreIDPreference();
  // Reports the selection to telemetry, watches for the quit that submits the new-profile event,
  // and locks a claimed default when this is the system's default browser.
  void CompleteStartupSelection();
  // Whether the profile was last run by this installation (or by none that recorded it).
  bool ProfileUsedByThisInstall(bqToolkitProfile* aProfile);
  // Makes aProfile this installation's default unless another installation locked it; flushes.
  bqresult ClaimProfileForInstall(bqToolkitProfile* aProfile, bool* aClaimed);
  const char* StartupReason() const { return mStartupReason; }

  // After a reset carried the old profile's data over: the current profile takes the old one's
  // defaults and name, the old record goes, the database is flushed and the old directories are
  // removed in the background.
  bqresult ApplyResetProfile(bqToolkitProfile* aOldProfile);

  // bqIToolkitProfileService; the members above that it shares are part of it too.
  bqresult GetIsListOutdated(bool* aOutdated) override;
  bqresult GetIsFirstRun(bool* aFirstRun) override;
  bqresult GetStartWithLastProfile(bool* aStart) override;
  bqresult GetProfiles(bqISimpleEnumerator** aProfiles) override;
  bqresult GetCurrentProfile(bqIToolkitProfile** aProfile) override;
  bqresult GetDefaultProfile(bqIToolkitProfile** aProfile) override;
  bqresult SelectStartupProfile(const bqTArray<bqCString>& aArgs, bool aIsResetting,
                                const bqACString& aUpdateChannel,
                                const bqACString& aLegacyInstallHash, bqIFile** aRootDir,
                                bqIFile** aLocalDir, bqIToolkitProfile** aProfile,
                                bool* aDidCreate) override;
  bqresult GetProfileByName(const bqACString& aName, bqIToolkitProfile** aProfile) override;
  bqresult GetProfileByDir(bqIFile* aRootDir, bqIFile* aLocalDir,
                           bqIToolkitProfile** aProfile) override;
  bqresult CreateProfile(bqIFile* aRootDir, const bqACString& aName, const bqACString& aSource,
                         bqIToolkitProfile** aProfile) override;
  bqresult CreateUniqueProfile(bqIFile* aRootDir, const bqACString& aName,
                               const bqACString& aSource, bqIToolkitProfile** aProfile) override;
  bqresult GetProfileDescriptor(bqIFile* aDir, bool* aIsRelative, bqACString& aDescriptor) override;
  bqresult GetProfileCount(uint32_t* aCount) override;

  // The process's service, made and read on first request; null when its Init failed, then
  // for the rest of the process.
  static RefPtr<bqToolkitProfileService> GetOrCreate();

  // "quit-application" and "test-quit-application".
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  bool StartWithLastProfile() const { return mStartWithLastProfile; }
  bqresult SetStartWithLastProfile(bool aStart) override;
  bool IsFirstRun() const { return mIsFirstRun; }
  bool UseDedicatedProfile() const { return mUseDedicatedProfile; }
  bool IsReadOnly() const { return mReadOnly; }
  // "ok" when reading found nothing wrong.
  const char* FileStatus() const { return mFileStatus.IsVoid() ? "ok" : mFileStatus.get(); }
  const bqCString& DatabaseVersion() const { return mDatabaseVersion; }
  const bqCString& InstallSection() const { return mInstallSection; }
  const bqCString& LegacyInstallSection() const { return mLegacyInstallSection; }
  bqIFile* AppDataDir() const { return mAppData; }
  bqIFile* LocalDataDir() const { return mTempData; }

  // The database names of every installation ("Install" and its hash).
  std::vector<bqCString> GetKnownInstalls();
  static std::vector<KeyValue> GetSectionStrings(bqINIParser_internal& aIni, const char* aSection);
  // The one section whose key holds aValue; empty when none or more than one does.
  static bqCString FindSectionByValue(bqINIParser_internal& aIni, const char* aKey,
                                      const bqACString& aValue);

  // Where a directory is written: relative to the user data directory when inside it.
  bqresult GetProfileDescriptor(bqIFile* aDir, bqACString& aDescriptor, bool* aIsRelative);
  bqresult GetLocalDirFromRootDir(bqIFile* aRootDir, bqIFile** aLocalDir) override;

  void BuildDatabaseTexts(bqACString& aProfiles, bqACString& aInstalls);
  // BQ_ERROR_DATABASE_CHANGED, writing nothing, when another process changed "profiles.ini".
  bqresult WriteDatabaseTexts(const bqACString& aProfiles, const bqACString& aInstalls);
  // BQ_ERROR_NOT_AVAILABLE for a read-only database.
  bqresult Flush() override;
  // The same write on the background queue while the process-wide start-up lock is held
  // (waited for at most 5000 ms); a refused lock rejects with its code and writes nothing.
  RefPtr<FlushPromise> AsyncFlush();
  bqresult AsyncFlush(RefPtr<bqProfileServicePromise>* aPromise) override;
  // Writes only the current profile's section (and this installation's default when its path
  // moved) into the file as it is on the disk now, under the start-up lock.
  bqresult AsyncFlushCurrentProfile(RefPtr<bqProfileServicePromise>* aPromise) override;
  bqresult RemoveProfileFilesByPath(bqIFile* aRootDir, bqIFile* aLocalDir, uint32_t aTimeoutSeconds,
                                    RefPtr<bqProfileServicePromise>* aPromise) override;
  bool IsListOutdated();

  // Writes aBytes to aFile through a safe file output stream.
  static bqresult WriteFileContents(bqIFile* aFile, const bqACString& aBytes);

  // The name of the copy that keeps a malformed "profiles.ini" before its first rewrite.
  static constexpr const char kMalformedCopyName[] = "profiles.ini.malformed";

  // The database, for the profile selection and the records.
  bqINIParser_internal& Database() { return mProfileDB; }

 private:
  friend class bqToolkitProfile;
  ~bqToolkitProfileService();

  bqresult RecordDatabaseStamp();
  bqresult WriteDatabaseTextsTo(bqIFile* aProfilesFile, bqIFile* aInstallsFile,
                                const bqACString& aProfiles, const bqACString& aInstalls);
  bqresult ImportInstallsFile();
  bqresult InitDatabase();
  bqresult InitProfiles();
  void SetFileStatus(const char* aStatus) { mFileStatus.AssignChars(aStatus); }
  bqCString NextSectionName();
  bqresult KeepMalformedCopy();
  RefPtr<halvane::TaskQueue> BackgroundQueue();
  static bqresult DispatchBackgroundRemoval(bqIFile* aRootDir, bqIFile* aLocalDir);
  bqresult SelectStartupProfileSteps(int& aArgc, char** aArgv, bool aIsResetting,
                                     StartupSelection* aOut);
  bqresult SelectBackgroundTaskProfile(StartupSelection* aOut);
  bqresult SelectNormalStartupProfile(StartupSelection* aOut);
  bqresult OutputProfile(bqToolkitProfile* aProfile, StartupSelection* aOut);

  std::vector<RefPtr<bqToolkitProfile>> mProfiles;
  RefPtr<bqToolkitProfile> mCurrent;
  RefPtr<bqToolkitProfile> mDedicatedProfile;
  RefPtr<bqToolkitProfile> mNormalDefault;
  RefPtr<bqToolkitProfile> mDevEditionDefault;
  bqCOMPtr<bqIFile> mAppData;
  bqCOMPtr<bqIFile> mTempData;
  bqCOMPtr<bqIFile> mProfileDBFile;
  bqCOMPtr<bqIFile> mInstallDBFile;
  bqINIParser_internal mProfileDB;
  bqCString mInstallSection;
  bqCString mLegacyInstallSection;
  bool mStartWithLastProfile = true;
  bool mIsFirstRun = true;
  bool mUseDedicatedProfile;
  bqCString mDatabaseVersion;
  bqCString mUpdateChannel;
  bool mProfileDBExists = false;
  int64_t mProfileDBFileSize = 0;
  int64_t mProfileDBModifiedTime = 0;
  bool mReadOnly = false;
  bqCString mFileStatus;
  // The bytes of a malformed "profiles.ini" as read, until a copy of them is kept.
  bqCString mMalformedBytes;
  RefPtr<halvane::TaskQueue> mQueue;
  // The process's service (set before its Init runs), and whether its Init failed.
  static bqToolkitProfileService* sInstance;
  static bool sInitFailed;
  const char* mStartupReason = "unknown";
  bool mStartupProfileSelected = false;
  bool mMaybeLockInstall = false;
};

namespace halvane::profiles {
// The registry's getter of "@halvane/toolkit/profile-service;1": a new reference or null.
bqISupports* GetProfileServiceForRegistry();
}  // namespace halvane::profiles

// Whether a policy flag of the start-up is on: the value aName under
// "SOFTWARE\Policies\Halvane\Orlest", HKLM before HKCU, read as 32 and then 64 bits, equals 1.
bool ReadPolicyFlag(const char16_t* aName);

#endif  // TOOLKIT_PROFILES_BQTOOLKITPROFILESERVICE_H_

/*
 * Supplies the default implementations behind the profile service's hooks and gathers them in one
 * seam that callers read and can override. Directory, hash, lock and background-task hooks forward
 * to real code, adapting argument order and result types. The others stand in for absent services:
 * they clear their results, and those that can report an error return BQ_ERROR_NOT_IMPLEMENTED. A
 * directory lock is owned by its caller from LockDirectories until UnlockDirectories, which frees
 * the handle.
 */
#include "toolkit/profiles/ProfileServiceHooks.h"

#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/win/kernel32.h"
#include "toolkit/profiles/bqProfileLock.h"
#include "toolkit/components/backgroundtasks/BackgroundTasks.h"
#include "toolkit/vre/bqVREDirProvider.h"

namespace halvane {

// Completes the type that the header only declares, so users of the hooks hold a plain pointer and
// need not know the lock interface.
struct ProfileDirectoryLockHandle {
  bqCOMPtr<bqIProfileLock> mLock;
};

namespace {

bqresult ProviderUserDataDirectory(bool aLocal, bqIFile** aResult) {
  return bqVREDirProvider::GetUserDataDirectory(aResult, aLocal);
}

bqresult ProviderInstallHash(bqAString& aHash) { return bqVREDirProvider::GetInstallHash(aHash); }

// Clears the output as well as returning false, so that no earlier text passes for a hash.
bool NoLegacyInstallHash(bqAString& aHash) {
  aHash.Truncate();
  return false;
}

// Fails at once without waiting for the timeout. *aLock is null, which is why the matching unlock
// has nothing to do.
bqresult NoStartupLock(uint32_t, StartupLockHandle** aLock) {
  *aLock = nullptr;
  HLV_NOTE_MISSING_NEIGHBOUR("the remote-instance service's start-up lock");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

void NoStartupUnlock(StartupLockHandle*) {}

bqresult ProviderProfilesRootDirectory(bqIFile** aResult) {
  return bqVREDirProvider::GetUserProfilesRootDir(aResult);
}

// The handle is allocated only after the lock has been obtained, so on failure *aLock stays null
// and there is nothing to free.
bqresult LockDirectories(bqIFile* aRootDir, bqIFile* aLocalDir,
                         ProfileDirectoryLockHandle** aLock) {
  *aLock = nullptr;
  bqCOMPtr<bqIProfileLock> lock;
  BQ_TRY(LockProfileDirectories(aRootDir, aLocalDir, nullptr, getter_AddRefs(lock)));
  *aLock = new ProfileDirectoryLockHandle{std::move(lock)};
  return BQ_OK;
}

// Accepts null, so a caller may pass on the result of a failed attempt.
void UnlockDirectories(ProfileDirectoryLockHandle* aLock) {
  if (aLock) {
    (void)aLock->mLock->Unlock();  // a lock held until now; unlocking it cannot be refused
    delete aLock;
  }
}

// The error keeps "unknown" apart from "not the default"; CompleteStartupSelection leaves a
// claimed installation unlocked in either case.
bqresult NoShellService(bool* aIsDefault) {
  *aIsDefault = false;
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bool InBackgroundTaskMode() { return BackgroundTasks::InBackgroundTaskMode(); }

bqresult BackgroundTaskName(bqACString& aName) {
  std::optional<bqCString> name = BackgroundTasks::GetTaskName();
  if (!name) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  aName.AssignString(*name);
  return BQ_OK;
}

bqresult TaskProfilePrefix(const bqACString& aInstallHash, bqACString& aPrefix) {
  if (!BackgroundTasks::InBackgroundTaskMode()) return BQ_ERROR_NOT_AVAILABLE;
  aPrefix.AssignString(BackgroundTasks::ProfileDirectoryPrefix(aInstallHash));
  return BQ_OK;
}

bool TaskIsEphemeral(const bqACString& aTaskName) {
  return BackgroundTasks::IsEphemeralTaskName(aTaskName);
}

// Throw-away task profiles live in the system's temporary directory.
bqresult TemporaryTaskProfileDirectory(const bqACString& aPrefix, bqIFile** aResult) {
  *aResult = nullptr;
  WCHAR temp[MAX_PATH];
  const DWORD length = GetTempPathW(MAX_PATH, temp);
  // GetTempPathW returns 0 on failure and the needed size when the buffer is too small. On success
  // the length excludes the terminator: "C:\Temp\" gives 8.
  if (length == 0 || length >= MAX_PATH) return BQ_ERROR_FAILURE;
  bqString path;
  path.AssignChars(temp, length);
  bqCOMPtr<bqIFile> root;
  BQ_TRY(BQ_NewLocalFile(path, getter_AddRefs(root)));
  return BackgroundTasks::CreateEphemeralProfileDirectory(root, aPrefix, aResult);
}

bqresult ProviderBackgroundTasksRoot(bqIFile** aResult) {
  return bqVREDirProvider::GetBackgroundTasksProfilesRootDir(aResult);
}

// Only the metric's name is noted; the value is dropped.
void NoStringMetric(const char* aMetric, const bqACString&) { HLV_NOTE_MISSING_NEIGHBOUR(aMetric); }

void NoQuantityMetric(const char* aMetric, int64_t) { HLV_NOTE_MISSING_NEIGHBOUR(aMetric); }

bqresult NoStringBundles(const bqAString&, bqAString& aResult) {
  aResult.Truncate();
  HLV_NOTE_MISSING_NEIGHBOUR("the string bundles' reset backup folder name");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult NoWindowWatcher(bqISupports** aWindow) {
  *aWindow = nullptr;
  HLV_NOTE_MISSING_NEIGHBOUR("the window watcher's reset progress window");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

void NoWindowToClose(bqISupports*) {}

void NoNewProfileEvent() { HLV_NOTE_MISSING_NEIGHBOUR("telemetry's new-profile event"); }

// constinit has the table built at compile time, so it is ready even for code that runs during
// static initialisation.
constinit Seam<ProfileServiceHooks> sProfileServiceSeam({
    .userDataDirectory = ProviderUserDataDirectory,
    .installHash = ProviderInstallHash,
    .legacyInstallHash = NoLegacyInstallHash,
    .lockStartup = NoStartupLock,
    .unlockStartup = NoStartupUnlock,
    .profilesRootDirectory = ProviderProfilesRootDirectory,
    .lockProfileDirectories = LockDirectories,
    .unlockProfileDirectories = UnlockDirectories,
    .isDefaultApplication = NoShellService,
    .inBackgroundTaskMode = InBackgroundTaskMode,
    .backgroundTaskName = BackgroundTaskName,
    .backgroundTaskProfilePrefix = TaskProfilePrefix,
    .backgroundTaskIsEphemeral = TaskIsEphemeral,
    .createEphemeralProfileDirectory = TemporaryTaskProfileDirectory,
    .backgroundTasksProfilesRoot = ProviderBackgroundTasksRoot,
    .setStringMetric = NoStringMetric,
    .setQuantityMetric = NoQuantityMetric,
    .recordNewProfileEvent = NoNewProfileEvent,
    .formatResetBackupDirectory = NoStringBundles,
    .openResetProgressWindow = NoWindowWatcher,
    .closeResetProgressWindow = NoWindowToClose,
});

}  // namespace

Seam<ProfileServiceHooks>& ProfileServiceSeam() { return sProfileServiceSeam; }

}  // namespace halvane

// What the profile service asks of its neighbours: the directory provider (the user data
// directories, the profiles root and the installation hash), the shell service (the legacy
// installation hash, whether this is the default application), the remote-instance service (the
// process-wide start-up lock under which the database files are written), the profile lock (of a
// profile's directories), background-task mode, telemetry (the start-up selection's metrics), the
// string bundles and the window watcher (the reset clean-up's backup name and progress window).
//
//   ProfileServiceHooks hooks = GetProfileServiceHooks();
//   hooks.userDataDirectory = FakeDirectory;
//   halvane::AutoSeamOverride guard(ProfileServiceSeam(), hooks);
#ifndef TOOLKIT_PROFILES_PROFILESERVICEHOOKS_H_
#define TOOLKIT_PROFILES_PROFILESERVICEHOOKS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"

namespace halvane {

// A held start-up lock; releasing it is the neighbour's business.
struct StartupLockHandle;
// A held lock of a profile's directories ("parent.lock").
struct ProfileDirectoryLockHandle;

struct ProfileServiceHooks {
  // The user's application data directory (aLocal: its local, non-roaming variant), created
  // when missing: the directory provider's.
  bqresult (*userDataDirectory)(bool aLocal, bqIFile** aResult);
  // This installation's hash: the directory provider's.
  bqresult (*installHash)(bqAString& aHash);
  // The hash an older version gave this installation; false when there is none.
  bool (*legacyInstallHash)(bqAString& aHash);
  // Waits at most aTimeoutMs for the process-wide start-up lock, off the main thread; on success
  // *aLock is held until unlockStartup. BQ_ERROR_NOT_IMPLEMENTED without the remote-instance
  // service.
  bqresult (*lockStartup)(uint32_t aTimeoutMs, StartupLockHandle** aLock);
  void (*unlockStartup)(StartupLockHandle* aLock);
  // The directory in which created profiles get their directories ("Profiles" in the user data
  // directory), created when missing: the directory provider's.
  bqresult (*profilesRootDirectory)(bqIFile** aResult);
  // One attempt at locking a profile's root and local directories against every other user;
  // on success *aLock is held until unlockProfileDirectories. BQ_ERROR_FILE_ACCESS_DENIED while
  // another lock (of this process or another) holds them.
  bqresult (*lockProfileDirectories)(bqIFile* aRootDir, bqIFile* aLocalDir,
                                     ProfileDirectoryLockHandle** aLock);
  void (*unlockProfileDirectories)(ProfileDirectoryLockHandle* aLock);

  // Whether this application is the system's default browser; BQ_ERROR_NOT_IMPLEMENTED without
  // the shell service.
  bqresult (*isDefaultApplication)(bool* aIsDefault);
  // Whether the process runs a background task, and its name.
  bool (*inBackgroundTaskMode)();
  bqresult (*backgroundTaskName)(bqACString& aName);
  // The prefix of the task profiles of the installation with hash aInstallHash, and whether the
  // task aTaskName works in a throw-away profile; BQ_ERROR_NOT_IMPLEMENTED without the
  // background-task service.
  bqresult (*backgroundTaskProfilePrefix)(const bqACString& aInstallHash, bqACString& aPrefix);
  bool (*backgroundTaskIsEphemeral)(const bqACString& aTaskName);
  // A new throw-away profile directory in the system's temporary directory named after aPrefix.
  bqresult (*createEphemeralProfileDirectory)(const bqACString& aPrefix, bqIFile** aResult);
  // The background-task profiles root directory ("Background Tasks Profiles"), created.
  bqresult (*backgroundTasksProfilesRoot)(bqIFile** aResult);

  // Telemetry of the start-up selection: string and quantity metrics, and the event recorded once
  // per new profile when the application quits.
  void (*setStringMetric)(const char* aMetric, const bqACString& aValue);
  void (*setQuantityMetric)(const char* aMetric, int64_t aValue);
  void (*recordNewProfileEvent)();

  // The reset clean-up's neighbours: the name of the backup folder on the desktop (the string
  // bundles' "resetBackupDirectory" formatted with the application name twice), and the progress
  // window shown meanwhile (the window watcher). BQ_ERROR_NOT_IMPLEMENTED without them.
  bqresult (*formatResetBackupDirectory)(const bqAString& aAppName, bqAString& aResult);
  bqresult (*openResetProgressWindow)(bqISupports** aWindow);
  void (*closeResetProgressWindow)(bqISupports* aWindow);
};

Seam<ProfileServiceHooks>& ProfileServiceSeam();
inline const ProfileServiceHooks& GetProfileServiceHooks() { return ProfileServiceSeam().Get(); }

}  // namespace halvane

#endif  // TOOLKIT_PROFILES_PROFILESERVICEHOOKS_H_

// What the profile service asks of its neighbours: the directory provider (the user data
// directories, the profiles root and the installation hash), the shell service (the legacy
// installation hash), the remote-instance service (the process-wide start-up lock under which
// the database files are written) and the profile lock (of a profile's directories).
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
  // on success *aLock is held until unlockProfileDirectories. A failure when another process
  // holds them, BQ_ERROR_NOT_IMPLEMENTED without the profile lock.
  bqresult (*lockProfileDirectories)(bqIFile* aRootDir, bqIFile* aLocalDir,
                                     ProfileDirectoryLockHandle** aLock);
  void (*unlockProfileDirectories)(ProfileDirectoryLockHandle* aLock);
};

Seam<ProfileServiceHooks>& ProfileServiceSeam();
inline const ProfileServiceHooks& GetProfileServiceHooks() { return ProfileServiceSeam().Get(); }

}  // namespace halvane

#endif  // TOOLKIT_PROFILES_PROFILESERVICEHOOKS_H_

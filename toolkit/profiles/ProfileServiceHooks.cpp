#include "toolkit/profiles/ProfileServiceHooks.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane {

namespace {

bqresult NoUserDataDirectory(bool, bqIFile** aResult) {
  *aResult = nullptr;
  HLV_NOTE_MISSING_NEIGHBOUR("the directory provider");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult NoInstallHash(bqAString& aHash) {
  aHash.Truncate();
  HLV_NOTE_MISSING_NEIGHBOUR("the directory provider");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bool NoLegacyInstallHash(bqAString& aHash) {
  aHash.Truncate();
  return false;
}

bqresult NoStartupLock(uint32_t, StartupLockHandle** aLock) {
  *aLock = nullptr;
  HLV_NOTE_MISSING_NEIGHBOUR("the remote-instance service's start-up lock");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

void NoStartupUnlock(StartupLockHandle*) {}

bqresult NoProfilesRootDirectory(bqIFile** aResult) {
  *aResult = nullptr;
  HLV_NOTE_MISSING_NEIGHBOUR("the directory provider");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult NoProfileDirectoryLock(bqIFile*, bqIFile*, ProfileDirectoryLockHandle** aLock) {
  *aLock = nullptr;
  HLV_NOTE_MISSING_NEIGHBOUR("the profile directory lock");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

void NoProfileDirectoryUnlock(ProfileDirectoryLockHandle*) {}

constinit Seam<ProfileServiceHooks> sProfileServiceSeam({
    .userDataDirectory = NoUserDataDirectory,
    .installHash = NoInstallHash,
    .legacyInstallHash = NoLegacyInstallHash,
    .lockStartup = NoStartupLock,
    .unlockStartup = NoStartupUnlock,
    .profilesRootDirectory = NoProfilesRootDirectory,
    .lockProfileDirectories = NoProfileDirectoryLock,
    .unlockProfileDirectories = NoProfileDirectoryUnlock,
});

}  // namespace

Seam<ProfileServiceHooks>& ProfileServiceSeam() { return sProfileServiceSeam; }

}  // namespace halvane

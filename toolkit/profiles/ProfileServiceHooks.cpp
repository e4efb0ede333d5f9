#include "toolkit/profiles/ProfileServiceHooks.h"

#include "kelcom/diagnostics/MissingNeighbour.h"
#include "toolkit/vre/bqVREDirProvider.h"

namespace halvane {

namespace {

bqresult ProviderUserDataDirectory(bool aLocal, bqIFile** aResult) {
  return bqVREDirProvider::GetUserDataDirectory(aResult, aLocal);
}

bqresult ProviderInstallHash(bqAString& aHash) { return bqVREDirProvider::GetInstallHash(aHash); }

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

bqresult ProviderProfilesRootDirectory(bqIFile** aResult) {
  return bqVREDirProvider::GetUserProfilesRootDir(aResult);
}

bqresult NoProfileDirectoryLock(bqIFile*, bqIFile*, ProfileDirectoryLockHandle** aLock) {
  *aLock = nullptr;
  HLV_NOTE_MISSING_NEIGHBOUR("the profile directory lock");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

void NoProfileDirectoryUnlock(ProfileDirectoryLockHandle*) {}

constinit Seam<ProfileServiceHooks> sProfileServiceSeam({
    .userDataDirectory = ProviderUserDataDirectory,
    .installHash = ProviderInstallHash,
    .legacyInstallHash = NoLegacyInstallHash,
    .lockStartup = NoStartupLock,
    .unlockStartup = NoStartupUnlock,
    .profilesRootDirectory = ProviderProfilesRootDirectory,
    .lockProfileDirectories = NoProfileDirectoryLock,
    .unlockProfileDirectories = NoProfileDirectoryUnlock,
});

}  // namespace

Seam<ProfileServiceHooks>& ProfileServiceSeam() { return sProfileServiceSeam; }

}  // namespace halvane

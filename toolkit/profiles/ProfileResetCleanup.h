// After a profile reset: the old profile's directory is copied into a backup folder on the
// desktop (else the home directory) on a worker thread while a progress window shows, its local
// directory is deleted, and the profile service retires the old profile. Main thread only; the
// call returns once the copy is done.
#ifndef TOOLKIT_PROFILES_PROFILERESETCLEANUP_H_
#define TOOLKIT_PROFILES_PROFILERESETCLEANUP_H_

#include "kelcom/base/bqError.h"
#include "toolkit/profiles/bqToolkitProfileService.h"

// Set on the main thread once the backup has finished, or when its worker could not start.
extern bool gProfileResetCleanupDone;

bqresult ProfileResetCleanup(bqToolkitProfileService* aService, bqIToolkitProfile* aOldProfile);

#endif  // TOOLKIT_PROFILES_PROFILERESETCLEANUP_H_

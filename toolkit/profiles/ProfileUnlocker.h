// The profile unlocker: handed out beside a refused profile lock, it asks the Restart Manager
// which processes hold the lock file and ends the first that is another instance of this
// program (same image leaf name, ignoring case). Main thread.
#ifndef TOOLKIT_PROFILES_PROFILEUNLOCKER_H_
#define TOOLKIT_PROFILES_PROFILEUNLOCKER_H_

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

class bqIProfileUnlocker;

namespace halvane::profiles {

// An unlocker for the lock file at aLockFilePath (its Windows path), in *aResult. Fails, giving
// none, when the path is empty (BQ_ERROR_INVALID_ARG), "Rstrtmgr.dll" cannot be loaded
// (BQ_ERROR_NOT_AVAILABLE) or lacks a function (BQ_ERROR_UNEXPECTED).
bqresult CreateProfileUnlocker(const bqAString& aLockFilePath, bqIProfileUnlocker** aResult);

}  // namespace halvane::profiles

#endif  // TOOLKIT_PROFILES_PROFILEUNLOCKER_H_

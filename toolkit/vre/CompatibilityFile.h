// The profile's record of the build that last used it ("compatibility.ini"), the marker of a
// start-up that has not finished (".startup-incomplete") and the start-up cache purge.
//
//   bool cachesOK, downgrade;
//   bqCString last;
//   bool same = ReadCompatibilityFile(profileDir, version, kOSABI, engineDir, appDir, flagFile,
//                                     &cachesOK, &downgrade, last);
#ifndef TOOLKIT_VRE_COMPATIBILITYFILE_H_
#define TOOLKIT_VRE_COMPATIBILITYFILE_H_

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"

namespace halvane {

inline constexpr const char kOSABI[] = "WINNT_x86_64-msvc";

// Set when the profile's databases were recorded as encrypted.
extern bool gProfileDatabasesEncrypted;

// The application version, "_", the application build id, "/", the platform build id.
void BuildCompatibilityVersion(const char* aAppVersion, const char* aAppBuildID,
                               bqACString& aResult);

// True when the profile was last used by this build from the same directories. Also sets
// gPreviousAppVersion, gPreviousAppBuildID and gProfileDatabasesEncrypted. aAppDir and aFlagFile
// may be null.
bool ReadCompatibilityFile(bqIFile* aProfileDir, const bqACString& aVersion, const char* aOSABI,
                           bqIFile* aEngineDir, bqIFile* aAppDir, bqIFile* aFlagFile,
                           bool* aCachesOK, bool* aIsDowngrade, bqACString& aLastVersion);

// Rewrites "compatibility.ini" (0600, CR LF lines); a file that cannot be opened or written
// keeps what it had.
void WriteCompatibilityFile(bqIFile* aProfileDir, const bqACString& aVersion, const char* aOSABI,
                            bqIFile* aEngineDir, bqIFile* aAppDir, bool aInvalidateCaches);

// aDir + ".startup-incomplete".
bqresult IncompleteStartupMarkerFile(bqIFile* aDir, bqCOMPtr<bqIFile>* aResult);
// Creates the marker exclusively; true when that fails (a start that did not end left it, or the
// path could not be formed).
bool CreateIncompleteStartupMarker(bqIFile* aLocalProfileDir);

// Deletes "startupCache" in the local profile directory; true when it is gone or never was.
bool RemoveStartupCacheDirectory(bqIFile* aProfileDir, bqIFile* aLocalProfileDir);

// 0 when the databases match the preference, 1 when they are encrypted but the preference is
// off, 2 when they are not encrypted but the preference is on.
int ProfileEncryptionMismatch(bqIFile* aProfileDir, bool aEncryptionPref);

}  // namespace halvane

#endif  // TOOLKIT_VRE_COMPATIBILITYFILE_H_

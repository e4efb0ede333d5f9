// The hand-over of a downloaded or staged update to the updater program: at start-up (restart:
// the browser exits once the updater runs) and for the update processor, which stages an update
// in the background (no restart). The routine keeps no state; it reads the updater's
// "update.version" and "update.status" and never writes them.
//
//   ProcessUpdates(engineDir, installDir, updateRoot, gRelaunchArgc, gRelaunchArgv,
//                  appVersion, UpdateRestart::kRestart, nullptr);
#ifndef TOOLKIT_VRE_UPDATEDRIVER_H_
#define TOOLKIT_VRE_UPDATEDRIVER_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "platform/win/wintypes.h"

namespace halvane {

// The status the updater left in "update.status".
enum class UpdateStatus : uint8_t {
  kNoUpdate = 0,
  kPending = 1,
  kPendingService = 2,
  kPendingElevate = 3,
  kApplied = 4,
  kAppliedService = 5,
};

enum class UpdateRestart : bool { kNoRestart = false, kRestart = true };

// The status of the first bytes of a status file (at most 32 are looked at).
UpdateStatus UpdateStatusFromBytes(const char* aBytes, size_t aLength);
// The "update.status" of aUpdateDir; the status file is handed back when asked for.
UpdateStatus ReadUpdateStatus(bqIFile* aUpdateDir, bqCOMPtr<bqIFile>* aStatusFile = nullptr);

// Whether the version in the bytes of a version file (at most 31 are looked at) is older than
// aAppVersion; "null" never is.
bool IsVersionTextOlderThanApp(const char* aBytes, size_t aLength, const char* aAppVersion);
// True (ignore the update) when aVersionFile cannot be opened or holds an older version.
bool IsUpdateOlderThanApp(bqIFile* aVersionFile, const char* aAppVersion);

// Starts the updater for the update in aUpdateDir; with kRestart and a started updater the
// process exits with 0. aUpdaterProcess (may be null) receives the updater's handle when the
// update is not staged.
void LaunchUpdater(bqIFile* aEngineDir, bqIFile* aUpdateDir, bqIFile* aInstallDir, int aArgc,
                   char** aArgv, UpdateRestart aRestart, bool aStaged, HANDLE* aUpdaterProcess);

// Looks in aUpdateRoot + "updates" + "0" for a ready update and hands it to the updater.
bqresult ProcessUpdates(bqIFile* aEngineDir, bqIFile* aInstallDir, bqIFile* aUpdateRoot, int aArgc,
                        char** aArgv, const char* aAppVersion, UpdateRestart aRestart,
                        HANDLE* aUpdaterProcess);

// Writes this process's id into aDir + "test_process_updates.txt".
bqresult WriteUpdateTestMarker(bqIFile* aDir);

}  // namespace halvane

#endif  // TOOLKIT_VRE_UPDATEDRIVER_H_

// Background-task mode: whether this browser process runs as a short-lived, headless task, and
// the task's name. One object per parent process, made at start-up and dropped after the engine
// main returns.
#ifndef TOOLKIT_VRE_BACKGROUNDTASKS_H_
#define TOOLKIT_VRE_BACKGROUNDTASKS_H_

#include <optional>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"

namespace halvane {

class BackgroundTasks final {
 public:
  // Creates the singleton with the task name given on the command line, if any. Stops the process
  // outside the parent process and when the singleton exists already.
  static void Init(const std::optional<bqCString>& aTaskName);
  // A copy of the task name; always absent outside the parent process.
  static std::optional<bqCString> GetTaskName();
  static bool InBackgroundTaskMode();
  // Tasks that keep one fixed profile directory; every other task's profile is thrown away.
  static bool IsEphemeralTaskName(const bqACString& aName);
  static bool IsUpdatingTask(const bqACString& aName);
  // "OrlestBackgroundTask-<install hash>-<task name>"; the task name must be set.
  static bqCString ProfileDirectoryPrefix(const bqACString& aInstallHash);
  // The task's profile directory under aRoot: a new, uniquely named one for an ephemeral task
  // (after purging stale ones with the same prefix), aRoot + aLeaf otherwise. Made once per
  // process; later calls return the same directory. BQ_ERROR_NOT_AVAILABLE without a task.
  static bqresult CreateEphemeralProfileDirectory(bqIFile* aRoot, const bqACString& aPrefix,
                                                  bqIFile** aResult);
  static bqresult CreateNonEphemeralProfileDirectory(bqIFile* aRoot, const bqACString& aLeaf,
                                                     bqIFile** aResult);
  // Removes at most five directories under aRoot whose names start with aPrefix, that are older
  // than the stale age (HLV_BACKGROUNDTASKS_PURGE_STALE_PROFILES: milliseconds, "always" or
  // "never"; 60000 by default) and that no running instance holds.
  static bqresult RemoveStaleEphemeralProfileDirectories(bqIFile* aRoot,
                                                         const bqACString& aPrefix);
  // Runs the task 100 ms from now on the main thread; BQ_ERROR_NOT_AVAILABLE without a task.
  // The tasks built in ("removeDirectory", "not_ephemeral_profile", "test-exit") wait for
  // "--test-sleep <ms>" when given and quit with "--exit-code <n>" (0 by default); an unknown
  // task quits with 2 after a line on standard error.
  static bqresult RunBackgroundTask();
  // Removes an ephemeral task's profile (unless HLV_BACKGROUNDTASKS_NO_REMOVE_PROFILE is set)
  // and drops the singleton.
  static void Shutdown();

 private:
  explicit BackgroundTasks(const std::optional<bqCString>& aTaskName) : mTaskName(aTaskName) {}

  std::optional<bqCString> mTaskName;
  bool mIsEphemeralProfile = false;
  bqCOMPtr<bqIFile> mProfileDir;
};

}  // namespace halvane

#endif  // TOOLKIT_VRE_BACKGROUNDTASKS_H_

// Background-task mode: whether this browser process runs as a short-lived, headless task, and
// the task's name. One object per parent process, made at start-up and dropped after the engine
// main returns; it is also the service "@halvane/backgroundtasks;1". Main thread only.
#ifndef TOOLKIT_COMPONENTS_BACKGROUNDTASKS_BACKGROUNDTASKS_H_
#define TOOLKIT_COMPONENTS_BACKGROUNDTASKS_BACKGROUNDTASKS_H_

#include <optional>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"
#include "toolkit/components/backgroundtasks/bqIBackgroundTasks.h"

namespace halvane {

class BackgroundTasks final : public bqIBackgroundTasks {
 public:
  BQ_DECL_ISUPPORTS

  bqresult GetIsBackgroundTaskMode(bool* aResult) override;
  bqresult GetBackgroundTaskName(bqAString& aName) override;
  bqresult OverrideBackgroundTaskNameForTesting(const bqAString& aName) override;

  // The service's constructor: a new reference to the singleton, made without a task when there
  // is none yet (a later Init then stops the process).
  static bqISupports* GetSingleton();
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
  static bqresult RemoveStaleEphemeralProfileDirectories(bqIFile* aRoot, const bqACString& aPrefix);
  // Hands the task to the manager service 100 ms from now on the main thread;
  // BQ_ERROR_NOT_AVAILABLE without a task. Stops the process without a manager.
  static bqresult RunBackgroundTask(bqICommandLine* aCommandLine);
  // Removes an ephemeral task's profile (unless HLV_BACKGROUNDTASKS_NO_REMOVE_PROFILE is set)
  // and drops the singleton.
  static void Shutdown();

 private:
  explicit BackgroundTasks(const std::optional<bqCString>& aTaskName);
  ~BackgroundTasks() = default;

  std::optional<bqCString> mTaskName;
  bool mIsEphemeralProfile = false;
  bqCOMPtr<bqIFile> mProfileDir;
};

}  // namespace halvane

#endif  // TOOLKIT_COMPONENTS_BACKGROUNDTASKS_BACKGROUNDTASKS_H_

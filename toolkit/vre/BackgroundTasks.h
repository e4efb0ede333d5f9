// Background-task mode: whether this browser process runs as a short-lived, headless task, and
// the task's name. One object per parent process, made at start-up and dropped after the engine
// main returns.
#ifndef TOOLKIT_VRE_BACKGROUNDTASKS_H_
#define TOOLKIT_VRE_BACKGROUNDTASKS_H_

#include <optional>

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
  // Drops the singleton (and, once tasks get profiles of their own, their throw-away profile).
  static void Shutdown();

 private:
  explicit BackgroundTasks(const std::optional<bqCString>& aTaskName) : mTaskName(aTaskName) {}

  std::optional<bqCString> mTaskName;
};

}  // namespace halvane

#endif  // TOOLKIT_VRE_BACKGROUNDTASKS_H_

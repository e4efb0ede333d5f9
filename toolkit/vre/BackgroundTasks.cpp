/*
 * Holds the background task name for the parent process, sorts task names into kinds and runs the
 * built-in tasks. Init must come first; until then, and after Shutdown, the process counts as not
 * being in task mode. RunBackgroundTask posts a delayed event to the current thread, which reads
 * the task's switches and ends by asking the app startup service to quit with an exit code. The
 * functions share one unlocked singleton pointer.
 */
#include "toolkit/vre/BackgroundTasks.h"

#include <stdint.h>
#include <stdio.h>

#include "kelcom/build/CommandLineSwitch.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "toolkit/components/startup/bqIAppStartup.h"
#include "toolkit/vre/VREMain.h"
#include "platform/hlvglue/Assertions.h"
#include "toolkit/vre/ProcessType.h"

namespace halvane {

namespace {

LazyLogModuleHandle sBackgroundTasksLog("BackgroundTasks");

// Owned here: made by Init, deleted by Shutdown. It exists even when no task was named, so a
// non-null pointer alone does not mean task mode.
BackgroundTasks* sSingleton = nullptr;

}  // namespace

void BackgroundTasks::Init(const std::optional<bqCString>& aTaskName) {
  HLV_RELEASE_ASSERT(VRE_IsParentProcess());
  HLV_RELEASE_ASSERT(!sSingleton, "BackgroundTasks singleton already initialized");
  sSingleton = new BackgroundTasks(aTaskName);
  if (aTaskName) {
    HLV_LOG(sBackgroundTasksLog, LogLevel::Info, "Created background task: %s", aTaskName->get());
  }
}

std::optional<bqCString> BackgroundTasks::GetTaskName() {
  if (!VRE_IsParentProcess() || !sSingleton) return std::nullopt;
  return sSingleton->mTaskName;
}

bool BackgroundTasks::InBackgroundTaskMode() { return GetTaskName().has_value(); }

bool BackgroundTasks::IsEphemeralTaskName(const bqACString& aName) {
  // The list names the exceptions, so an unknown task name counts as ephemeral.
  for (const char* name : {"backgroundupdate", "defwatch", "message", "not_ephemeral_profile"}) {
    if (aName.EqualsCStr(name)) return false;
  }
  return true;
}

bool BackgroundTasks::IsUpdatingTask(const bqACString& aName) {
  return aName.EqualsLiteral("backgroundupdate") || aName.EqualsLiteral("shouldprocessupdates");
}

namespace {

// The value of "--<aName> <n>" as a number in [aMin, aMax], else aDefault.
int64_t NumberOption(const char* aName, int64_t aMin, int64_t aMax, int64_t aDefault) {
  const char* text = nullptr;
  int64_t value = aDefault;
  if (CheckCommandLineSwitch(gEngineArgc, gEngineArgv, aName, &text) == ArgResult::Found &&
      !ParseWholeNumber(text, 10, aMin, aMax, &value)) {
    // Sets the default again so that the result does not depend on what a failed parse left in
    // value. For example, "--test-sleep -5" is below the minimum and gives 0.
    value = aDefault;
  }
  return value;
}

void QuitWith(int32_t aExitCode) {
  bqCOMPtr<bqIAppStartup> startup;
  if (BQ_FAILED(CallGetServiceByContractID("@halvane/toolkit/app-startup;1", bqIAppStartup::kIID,
                                           reinterpret_cast<void**>(getter_AddRefs(startup))))) {
    return;
  }
  bool allowed = false;
  (void)startup->Quit(bqIAppStartup::eForceQuit, aExitCode, &allowed);  // cannot be refused
}

// The built-in task manager: the tasks this build has without the script manager.
void RunNamedTask(const bqCString& aName) {
  HLV_LOG(sBackgroundTasksLog, LogLevel::Info, "Running background task: %s", aName.get());
  if (!aName.EqualsLiteral("removeDirectory") && !aName.EqualsLiteral("not_ephemeral_profile") &&
      !aName.EqualsLiteral("test-exit")) {
    fprintf(stderr, "No such background task: %s\n", aName.get());
    QuitWith(2);
    return;
  }
  const int32_t exitCode = int32_t(NumberOption("exit-code", INT32_MIN, INT32_MAX, 0));
  // The upper bound makes the later cast to uint32_t lossless.
  const int64_t sleepMs = NumberOption("test-sleep", 0, UINT32_MAX, 0);
  if (sleepMs == 0) {
    QuitWith(exitCode);
    return;
  }
  if (BQ_FAILED(DelayedDispatchToCurrentThread(
          NewRunnableFunction("BackgroundTask::Sleep", [exitCode] { QuitWith(exitCode); }),
          uint32_t(sleepMs)))) {
    // If the wait cannot be queued, the task quits at once; otherwise nothing would be left to end
    // the process.
    QuitWith(exitCode);
  }
}

}  // namespace

bqresult BackgroundTasks::RunBackgroundTask() {
  std::optional<bqCString> name = GetTaskName();
  if (!name) return BQ_ERROR_NOT_AVAILABLE;
  // The event carries its own copy of the name, so it does not depend on the singleton still
  // existing when it runs.
  bqCString task(*name);
  return DelayedDispatchToCurrentThread(
      NewRunnableFunction("BackgroundTasks::RunBackgroundTask", [task] { RunNamedTask(task); }),
      100);
}

void BackgroundTasks::Shutdown() {
  HLV_RELEASE_ASSERT(VRE_IsParentProcess());
  HLV_LOG(sBackgroundTasksLog, LogLevel::Info, "Shutdown");
  delete sSingleton;
  sSingleton = nullptr;
}

}  // namespace halvane

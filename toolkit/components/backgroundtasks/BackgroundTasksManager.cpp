/*
 * Runs a background task by name in the process started for it, then ends that process through the
 * app-startup service. Register puts a factory for the manager in the component registry, and
 * whoever looks up the contract gets an object from Create. RunBackgroundTaskNamed checks the
 * name, reads the wait and the exit code from the command line, and quits at once or from a
 * delayed runnable on the same thread. An unknown name also ends in a quit, so each branch there
 * asks for the process to end.
 */
#include "toolkit/components/backgroundtasks/BackgroundTasksManager.h"

#include <stdio.h>

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "toolkit/components/startup/bqIAppStartup.h"
#include "toolkit/vre/VREMain.h"

namespace halvane {

namespace {

LazyLogModuleHandle sManagerLog("BackgroundTasks");

constexpr bqCID kNativeManagerCID = {
    0x5c0e7a4d, 0x93b1, 0x4f62, {0xa8, 0x2e, 0x17, 0xd4, 0x60, 0xbb, 0x3f, 0x95}};

// The value of "-<aFlag> <n>" as a number in [aMin, aMax]; aDefault when absent or malformed.
int64_t NumberOption(bqICommandLine* aCommandLine, const char16_t* aFlag, int64_t aMin,
                     int64_t aMax, int64_t aDefault) {
  bqString text;
  // A void text means the flag was not given, which differs from a flag whose value is empty.
  if (!aCommandLine ||
      BQ_FAILED(aCommandLine->HandleFlagWithParam(bqDependentString(aFlag), false, text)) ||
      text.IsVoid()) {
    return aDefault;
  }
  bqCString narrow;
  for (uint32_t i = 0; i < text.Length(); ++i) {
    const char16_t c = text.get()[i];
    // Units beyond ASCII are refused before the cast, which keeps only the low byte: U+0131 would
    // otherwise turn into 0x31, the digit "1".
    if (c >= 0x80) return aDefault;
    narrow.AppendChar(char(c));
  }
  int64_t value = aDefault;
  return ParseWholeNumber(narrow.get(), 10, aMin, aMax, &value) ? value : aDefault;
}

void QuitWith(int32_t aExitCode) {
  bqCOMPtr<bqIAppStartup> startup;
  if (BQ_FAILED(CallGetService("@halvane/toolkit/app-startup;1", getter_AddRefs(startup)))) {
    return;
  }
  bool allowed = false;
  (void)startup->Quit(bqIAppStartup::eForceQuit, aExitCode, &allowed);  // cannot be refused
}

}  // namespace

BQ_IMPL_ISUPPORTS(BackgroundTasksManager, bqIBackgroundTasksManager, bqICommandLineHandler)

bqresult BackgroundTasksManager::Create(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  // The RefPtr owns the object during the query, so an interface that is not supported destroys it
  // again instead of leaking it.
  RefPtr<BackgroundTasksManager> manager = new BackgroundTasksManager();
  return manager->QueryInterface(aIID, aResult);
}

void BackgroundTasksManager::Register() {
  bqCOMPtr<bqIComponentRegistrar> registrar;
  if (BQ_FAILED(BQ_GetComponentRegistrar(getter_AddRefs(registrar)))) return;
  RefPtr<bqIFactory> factory = new GenericFactory(Create);
  (void)registrar->RegisterFactory(kNativeManagerCID, "BackgroundTasksManager",
                                   "@halvane/backgroundtasksmanager;1",
                                   factory);  // see the header
}

bqresult BackgroundTasksManager::Handle(bqICommandLine*) { return BQ_OK; }

bqresult BackgroundTasksManager::GetHelpInfo(bqACString& aHelp) {
  aHelp.Truncate();
  return BQ_OK;
}

bqresult BackgroundTasksManager::RunBackgroundTaskNamed(const bqAString& aTaskName,
                                                        bqICommandLine* aCommandLine) {
  bqCString name;
  (void)AppendUtf16AsUtf8(name, aTaskName.get(), aTaskName.Length(), 0);  // no memory aborts
  HLV_LOG(sManagerLog, LogLevel::Info, "Running background task: %s", name.get());
  if (!name.EqualsLiteral("removeDirectory") && !name.EqualsLiteral("not_ephemeral_profile") &&
      !name.EqualsLiteral("test-exit")) {
    fprintf(stderr, "No such background task: %s\n", name.get());
    // Quits as well as returning the error, so the exit code is 2 whatever the caller does with
    // the result.
    QuitWith(2);
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // The bounds are those of int32_t, so the cast loses nothing.
  const int32_t exitCode =
      int32_t(NumberOption(aCommandLine, u"exit-code", INT32_MIN, INT32_MAX, 0));
  // The upper bound matches the uint32_t delay of the dispatch below; zero stands for no wait.
  const int64_t sleepMs = NumberOption(aCommandLine, u"test-sleep", 0, UINT32_MAX, 0);
  if (sleepMs == 0) {
    QuitWith(exitCode);
    return BQ_OK;
  }
  // The lambda holds a copy of the exit code because it runs after this call has returned. If the
  // dispatch fails, nothing would quit later, so the quit happens now.
  if (BQ_FAILED(DelayedDispatchToCurrentThread(
          NewRunnableFunction("BackgroundTask::Sleep", [exitCode] { QuitWith(exitCode); }),
          uint32_t(sleepMs)))) {
    QuitWith(exitCode);
  }
  return BQ_OK;
}

}  // namespace halvane

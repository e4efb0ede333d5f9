/*
 * Starts further processes of this program with "--backgroundtask" and a task name.
 * RemoveDirectoryInDetachedProcess puts its arguments together from the caller's values and the
 * preferences, then goes through RunInDetachedProcess like any other task. That method finds the
 * path of the running program, joins everything into one command line and launches it. A failing
 * step returns its error before the launch, and success says only that the process was started,
 * not how the task ended.
 */
#include "toolkit/components/backgroundtasks/BackgroundTasksRunner.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/io/bqProcess.h"
#include "kelcom/strings/bqEncoding.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/win/kernel32.h"

namespace halvane {

namespace {

// The running program's full path as UTF-8.
bqresult ProgramPath(bqCString& aPath) {
  WCHAR path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // The call returns 0 on failure and the buffer size when the path was cut off, so the longest
  // path accepted has MAX_PATH - 1 units.
  if (length == 0 || length >= MAX_PATH) return BQ_ERROR_FAILURE;
  bqString text;
  text.AssignChars(path, length);
  bqCOMPtr<bqIFile> program;
  BQ_TRY(BQ_NewLocalFile(text, getter_AddRefs(program)));
  bqString full;
  BQ_TRY(program->GetPath(full));
  // Appends to aPath, so the caller has to pass an empty string.
  if (AppendUtf16AsUtf8(aPath, full.get(), full.Length(), 0)) return BQ_OK;
  return BQ_ERROR_OUT_OF_MEMORY;
}

}  // namespace

BQ_IMPL_ISUPPORTS(BackgroundTasksRunner, bqIBackgroundTasksRunner)

bqresult BackgroundTasksRunner::Create(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  RefPtr<BackgroundTasksRunner> runner = new BackgroundTasksRunner();
  return runner->QueryInterface(aIID, aResult);
}

bqresult BackgroundTasksRunner::DetachedCommandLine(const bqACString& aProgram,
                                                    const bqACString& aTaskName,
                                                    const bqTArray<bqCString>& aArgs,
                                                    bqString& aLine) {
  // argv holds bare pointers into these copies and into aArgs, so all of them must stay alive and
  // unchanged until the command line is built.
  const bqCString program(aProgram);
  const bqCString taskName(aTaskName);
  std::vector<const char*> argv;
  argv.push_back(program.get());
  argv.push_back("--backgroundtask");
  argv.push_back(taskName.get());
  for (uint32_t i = 0; i < aArgs.Length(); ++i) argv.push_back(aArgs[i].get());
  // The null entry marks the end of the list; no count is passed along.
  argv.push_back(nullptr);
  // The arguments are read as UTF-8, the encoding ProgramPath produces, so callers must pass UTF-8
  // too.
  return bqProcess::BuildCommandLine(argv.data(), aLine, CP_UTF8) == 0 ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult BackgroundTasksRunner::RunInDetachedProcess(const bqACString& aTaskName,
                                                     const bqTArray<bqCString>& aArgs) {
  bqCString program;
  BQ_TRY(ProgramPath(program));
  bqString commandLine;
  BQ_TRY(DetachedCommandLine(program, aTaskName, aArgs, commandLine));
  base::LaunchOptions options;
  base::LaunchError error;
  const std::u16string line(commandLine.get(), commandLine.Length());
  // The details in error are dropped; the caller learns only that the launch failed.
  return base::LaunchProcess(line, options, nullptr, &error) ? BQ_OK : BQ_ERROR_FAILURE;
}

bqTArray<bqCString> BackgroundTasksRunner::RemoveDirectoryArguments(
    const bqACString& aParentDirPath, const bqACString& aChildDirName,
    const bqACString& aSecondsToWait, const bqACString& aOtherFoldersSuffix,
    const bqACString& aMetricsId) {
  bqTArray<bqCString> args;
  args.AppendElement(bqCString(aParentDirPath));
  args.AppendElement(bqCString(aChildDirName));
  args.AppendElement(bqCString(aSecondsToWait));
  args.AppendElement(bqCString(aOtherFoldersSuffix));

  // With the preference unset nothing is added. A value of 250 adds "--test-sleep 250", the option
  // that the native manager reads as its wait in milliseconds.
  const int32_t sleepMs =
      Preferences::GetIntOr("toolkit.background_tasks.remove_directory.testing.sleep_ms", 0);
  if (sleepMs != 0) {
    // The longest value, "-2147483648", takes 11 characters and a terminator, so 16 bytes are
    // enough.
    char number[16];
    snprintf(number, sizeof(number), "%d", sleepMs);
    args.AppendElement(bqCString("--test-sleep"));
    args.AppendElement(bqCString(number));
  }
  // All three conditions must hold. An unset upload preference counts as off, while an unset port
  // counts as 0 and does not stand in the way; only -1 does.
  if (Preferences::GetBoolOr("datareporting.healthreport.uploadEnabled", false) &&
      Preferences::GetIntOr("telemetry.murkel.test.localhost_port", 0) != -1 &&
      !aMetricsId.IsEmpty()) {
    args.AppendElement(bqCString("--metrics-id"));
    args.AppendElement(bqCString(aMetricsId));
  }
  return args;
}

bqresult BackgroundTasksRunner::RemoveDirectoryInDetachedProcess(
    const bqACString& aParentDirPath, const bqACString& aChildDirName,
    const bqACString& aSecondsToWait, const bqACString& aOtherFoldersSuffix,
    const bqACString& aMetricsId) {
  return RunInDetachedProcess(
      bqCString("removeDirectory"),
      RemoveDirectoryArguments(aParentDirPath, aChildDirName, aSecondsToWait, aOtherFoldersSuffix,
                               aMetricsId));
}

}  // namespace halvane

/*
 * Stages an update in the background and offers the update service a few process and registry
 * operations. ProcessUpdate collects directories and version on the calling thread, then starts a
 * thread that runs ProcessUpdates without a restart. That thread posts two runnables to the main
 * thread in a fixed order: first the watch on the updater's handle, then its own shutdown. The
 * runnables hold a reference to the processor, and mProcessorThread doubles as the mark that a run
 * is in progress.
 */
#include "toolkit/vre/UpdateProcessor.h"

#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/advapi32.h"
#include "platform/win/kernel32.h"
#include "platform/win/shell32.h"
#include "toolkit/vre/InstallHash.h"
#include "toolkit/vre/Relaunch.h"
#include "toolkit/vre/UpdateDriver.h"
#include "toolkit/vre/VreServicesHooks.h"
#include "toolkit/vre/bqIRuntimeInfo.h"

namespace halvane {

namespace {

LazyLogModuleHandle sUpdateLog("updatedriver");

// A lookup that succeeds but yields no file is turned into a failure, so callers can use the
// result without a null check.
bqresult DirectoryFile(const char* aKey, bqCOMPtr<bqIFile>* aResult) {
  if (!bqDirectoryService::gService) return BQ_ERROR_SERVICE_NOT_AVAILABLE;
  bqCOMPtr<bqIFile> file;
  BQ_TRY(bqDirectoryService::gService->Get(aKey, bqIFile::kIID,
                                           reinterpret_cast<void**>(getter_AddRefs(file))));
  *aResult = file;
  return file ? BQ_OK : BQ_ERROR_FAILURE;
}

}  // namespace

BQ_IMPL_ISUPPORTS(bqUpdateProcessor, bqIUpdateProcessor)

bqUpdateProcessor::~bqUpdateProcessor() {
  // The watch ends before the handle is closed, because a wait must not run on a closed handle.
  mWatcher.Stop();
  mWatcher.Reset();
  mProcessorThread = nullptr;
  if (mUpdaterProcess) CloseHandle(mUpdaterProcess);
}

bqresult bqUpdateProcessor::ProcessUpdate() {
  // A second request while a staging run works would change its information under it.
  if (mProcessorThread) return BQ_ERROR_IN_PROGRESS;
  bqCOMPtr<bqIFile> exe;
  BQ_TRY(DirectoryFile("VREExeF", &exe));
  bqCOMPtr<bqIFile> appDir;
  BQ_TRY(exe->GetParent(getter_AddRefs(appDir)));
  if (!appDir) return BQ_ERROR_FAILURE;
  bqCOMPtr<bqIFile> engineDir;
  BQ_TRY(DirectoryFile("ZreD", &engineDir));
  bqCOMPtr<bqIFile> updateRoot;
  // Without an update root of its own, the installation directory serves as the root.
  if (BQ_FAILED(DirectoryFile("UpdRootD", &updateRoot))) {
    BQ_TRY(appDir->Clone(getter_AddRefs(updateRoot)));
  }
  bqCOMPtr<bqIVornixAppInfo> appInfo;
  BQ_TRY(CallGetServiceByContractID("@halvane/vre/app-info;1", bqIVornixAppInfo::kIID,
                                    reinterpret_cast<void**>(getter_AddRefs(appInfo))));
  bqCString version;
  BQ_TRY(appInfo->GetVersion(version));

  // Written without a lock: the staging thread does not exist yet, and the check at the top keeps
  // a second call out while it does.
  mInfo.mEngineDir = engineDir;
  mInfo.mAppDir = appDir;
  mInfo.mUpdateRoot = updateRoot;
  // Nothing is relaunched after staging, so the updater gets no command line to restart with.
  mInfo.mArgc = 0;
  mInfo.mArgv = nullptr;
  mInfo.mAppVersion = version;

  RefPtr<bqUpdateProcessor> self = this;
  // The captured reference keeps the processor alive until the staging function has returned, even
  // if the caller lets go of it.
  RefPtr<bqIRunnable> start = NewRunnableFunction("bqUpdateProcessor::StartStagedUpdate",
                                                  [self] { self->StartStagedUpdate(); });
  mProcessorThread = nullptr;
  ThreadCreationOptions options;
  options.stackSize = 0x40000;
  // Success means only that the thread was started; how staging went shows later in the log and
  // the update status.
  return BQ_NewNamedThread(bqCString("UpdateProcessor"), getter_AddRefs(mProcessorThread),
                           std::move(start), options);
}

void bqUpdateProcessor::StartStagedUpdate() {
  // Stays null when no updater was started, which separates "nothing to do" from a run that needs
  // watching.
  HANDLE process = nullptr;
  bqresult rv =
      ProcessUpdates(mInfo.mEngineDir, mInfo.mAppDir, mInfo.mUpdateRoot, mInfo.mArgc, mInfo.mArgv,
                     mInfo.mAppVersion.get(), UpdateRestart::kNoRestart, &process);
  RefPtr<bqUpdateProcessor> self = this;
  if (BQ_FAILED(rv)) {
    HLV_LOG(sUpdateLog, LogLevel::Error, "could not start updater process: 0x%08x", unsigned(rv));
  } else if (process) {
    // The handle goes to the main thread with the watch; the processor closes it at its end.
    RefPtr<bqIRunnable> watch =
        NewRunnableFunction("bqUpdateProcessor::WatchUpdater", [self, process] {
          self->mUpdaterProcess = process;
          RefPtr<bqIRunnable> refresh =
              NewRunnableFunction("bqUpdateProcessor::UpdateDone", [self] {
                // Without an update manager nobody waits for the status.
                (void)vre::GetVreServicesHooks().refreshUpdateStatus();
              });
          if (!self->mWatcher.Watch(process, MainThreadObject(), std::move(refresh))) {
            HLV_LOG(sUpdateLog, LogLevel::Error, "could not watch the updater process");
          }
        });
    // Dispatched first, so the watch is in place before the thread is shut down.
    if (BQ_FAILED(DispatchToMainThread(std::move(watch)))) CloseHandle(process);
  } else {
    HLV_LOG(sUpdateLog, LogLevel::Verbose, "ProcessUpdates() indicated nothing to do");
  }
  // The main thread ends this thread; the runnable there holds the processor.
  (void)DispatchToMainThread(NewRunnableFunction("bqUpdateProcessor::ShutdownThread",
                                                 [self] { self->ShutdownProcessorThread(); }));
}

void bqUpdateProcessor::ShutdownProcessorThread() {
  if (!mProcessorThread) return;
  // A thread that already ended reports so; it is dropped either way.
  (void)mProcessorThread->Shutdown();
  // Clearing the pointer lets ProcessUpdate accept a new request.
  mProcessorThread = nullptr;
}

bqresult bqUpdateProcessor::GetServiceRegKeyExists(bool* aResult) {
  if (!bqDirectoryService::gService) return BQ_ERROR_SERVICE_NOT_AVAILABLE;
  bqCOMPtr<bqIFile> exe;
  BQ_TRY(DirectoryFile("VREExeF", &exe));
  bqCOMPtr<bqIFile> dir;
  BQ_TRY(exe->GetParent(getter_AddRefs(dir)));
  if (!dir) return BQ_ERROR_FAILURE;
  bqString path;
  BQ_TRY(dir->GetPath(path));
  char16_t key[MAX_PATH] = {};
  if (!vre::BuildMaintenanceServiceKey(path.get(), key)) return BQ_ERROR_FAILURE;
  HKEY opened = nullptr;
  // The 64-bit view is named explicitly, so a 32-bit build looks at the same key as a 64-bit one.
  const LSTATUS status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &opened);
  if (status == ERROR_FILE_NOT_FOUND) {
    *aResult = false;
    return BQ_OK;
  }
  // Only a missing key counts as "does not exist"; other errors, such as denied access, are
  // reported as failures and leave *aResult alone.
  if (status != ERROR_SUCCESS) return BQ_ERROR_NOT_AVAILABLE;
  RegCloseKey(opened);
  *aResult = true;
  return BQ_OK;
}

bqresult bqUpdateProcessor::AttemptAutomaticApplicationRestartWithLaunchArgs(
    const char16_t* const* aArgs, uint32_t aCount, int32_t* aPid) {
  const WCHAR* commandLine = GetCommandLineW();
  if (!commandLine) {
    HLV_LOG(sUpdateLog, LogLevel::Error, "could not register application restart");
    return BQ_ERROR_NOT_AVAILABLE;
  }
  int argc = 0;
  WCHAR** argv = CommandLineToArgvW(commandLine, &argc);
  if (!argv) {
    HLV_LOG(sUpdateLog, LogLevel::Error, "could not register application restart");
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // A 32-bit id has at most 10 digits, so 16 characters are enough, and digits widen one by one
  // without conversion.
  const std::u16string pid = [&] {
    char narrow[16];
    snprintf(narrow, sizeof(narrow), "%lu", (unsigned long)GetCurrentProcessId());
    std::u16string wide;
    for (const char* c = narrow; *c; ++c) wide.push_back(char16_t(*c));
    return wide;
  }();
  // The new process gets the present arguments, then the caller's, then this process's id: "app
  // -x" with "-y" and id 1234 becomes "app -x -y -restart-pid 1234". The vector only borrows its
  // strings, so argv and pid must outlive StartProcess.
  std::vector<const char16_t*> args(argv, argv + argc);
  for (uint32_t i = 0; i < aCount; ++i) args.push_back(aArgs[i]);
  args.push_back(u"-restart-pid");
  args.push_back(pid.c_str());

  WCHAR program[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
  DWORD started = 0;
  // A path that does not fit returns exactly MAX_PATH and is cut off, so it is not used.
  if (length && length < MAX_PATH) {
    HANDLE process = nullptr;
    if (StartProcess(program, int(args.size()), args.data(), nullptr, &process)) {
      // The id has to be read while the handle is open; closing the handle does not end the new
      // process.
      started = GetProcessId(process);
      CloseHandle(process);
    }
  }
  // CommandLineToArgvW returns one block for the array and its strings, so a single call frees
  // both.
  LocalFree(argv);
  // Zero covers an unusable program path, a failed start and an id that could not be read.
  if (!started) {
    fputs("*** ApplyUpdate: !pidRet ***\n", stderr);
    return BQ_ERROR_ABORT;
  }
  fprintf(stderr, "*** ApplyUpdate: launched pidRet = %d ***\n", int(started));
  HLV_LOG(sUpdateLog, LogLevel::Debug, "register application restart succeeded");
  *aPid = int32_t(started);
  return BQ_OK;
}

bqresult bqUpdateProcessor::WaitForProcessExit(uint32_t aPid, uint32_t aTimeoutMs) {
  // Asks only for the right to wait, which is all that is needed here.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, aPid);
  if (!process || process == INVALID_HANDLE_VALUE) {
    HLV_LOG(sUpdateLog, LogLevel::Warning, "WaitForProcessExit(%d): failed to OpenProcess",
            int(aPid));
    // A process that cannot be opened is taken to have ended already, so the caller goes on.
    return BQ_OK;
  }
  // Blocks the calling thread for up to aTimeoutMs; with 0 it only checks the present state. A
  // timeout gives BQ_ERROR_ABORT, so callers can tell it from a failed wait.
  const DWORD result = WaitForSingleObject(process, aTimeoutMs);
  bqresult rv;
  if (result == WAIT_OBJECT_0) {
    HLV_LOG(sUpdateLog, LogLevel::Debug, "WaitForProcessExit(%d): success", int(aPid));
    rv = BQ_OK;
  } else if (result == WAIT_TIMEOUT) {
    HLV_LOG(sUpdateLog, LogLevel::Debug, "WaitForProcessExit(%d): timed out after %d MS", int(aPid),
            int(aTimeoutMs));
    rv = BQ_ERROR_ABORT;
  } else {
    HLV_LOG(sUpdateLog, LogLevel::Warning, "WaitForProcessExit(%d): unexpected error %lx",
            int(aPid), (unsigned long)result);
    rv = BQ_ERROR_FAILURE;
  }
  CloseHandle(process);
  return rv;
}

namespace vre {
bqresult CreateUpdateProcessor(const bqIID& aIID, void** aResult) {
  RefPtr<bqUpdateProcessor> processor = new bqUpdateProcessor();
  // QueryInterface takes the caller's reference before the local one is dropped; if it fails, the
  // new object goes away with the local one.
  return processor->QueryInterface(aIID, aResult);
}
}  // namespace vre

}  // namespace halvane

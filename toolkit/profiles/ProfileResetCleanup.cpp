#include "toolkit/profiles/ProfileResetCleanup.h"

#include <string.h>

#include <utility>

#include "kelcom/io/SystemFolders.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "toolkit/profiles/ProfileServiceHooks.h"
#include "toolkit/vre/EngineAppData.h"

bool gProfileResetCleanupDone = false;

namespace {

constexpr uint32_t kWorkerStackSize = 256 * 1024;

// Where the backup folder goes: the desktop, else the home directory.
bqresult BackupParent(bqIFile** aResult) {
  bqCOMPtr<bqIFile> desktop;
  if (bqDirectoryService::gService &&
      BQ_SUCCEEDED(bqDirectoryService::gService->Get(
          "Desk", bqIFile::kIID, reinterpret_cast<void**>(getter_AddRefs(desktop)))) &&
      desktop) {
    *aResult = desktop.forget();
    return BQ_OK;
  }
  return GetSpecialFolder(HomeFolder, aResult);
}

// Ends the clean-up's wait on the main thread once its worker is shut down.
void FinishOnMainThread(bqIThread* aWorker) {
  bqCOMPtr<bqIThread> worker = aWorker;
  (void)halvane::DispatchToMainThread(
      halvane::NewRunnableFunction("ProfileResetCleanupDone", [worker]() {
        // The worker's last task is this dispatch; shutting it down only joins it.
        (void)worker->Shutdown();
        gProfileResetCleanupDone = true;
      }));
}

}  // namespace

bqresult ProfileResetCleanup(bqToolkitProfileService* aService, bqIToolkitProfile* aOldProfile) {
  bqCOMPtr<bqIFile> rootDir;
  bqCOMPtr<bqIFile> localDir;
  BQ_TRY(aOldProfile->GetRootDir(getter_AddRefs(rootDir)));
  BQ_TRY(aOldProfile->GetLocalDir(getter_AddRefs(localDir)));

  const halvane::ProfileServiceHooks& hooks = halvane::GetProfileServiceHooks();
  bqString appName;
  if (halvane::gEngineAppData && halvane::gEngineAppData->name) {
    const char* name = halvane::gEngineAppData->name;
    AssignUtf8AsUtf16(appName, std::span<const char>(name, strlen(name)));
  }
  bqString backupName;
  if (BQ_FAILED(hooks.formatResetBackupDirectory(appName, backupName))) {
    return BQ_ERROR_FAILURE;
  }

  bqCOMPtr<bqIFile> container;
  BQ_TRY(BackupParent(getter_AddRefs(container)));
  BQ_TRY(container->Append(backupName));
  bqresult rv = container->Create(bqIFile::DIRECTORY_TYPE, 0700, false);
  if (rv == BQ_ERROR_FILE_ALREADY_EXISTS) {
    bool isDirectory = false;
    if (BQ_FAILED(container->IsDirectory(&isDirectory)) || !isDirectory) {
      return BQ_ERROR_FILE_NOT_DIRECTORY;
    }
  } else {
    BQ_TRY(rv);
  }

  // A name of its own inside the shared container, reserved and released again.
  bqString leaf;
  BQ_TRY(rootDir->GetLeafName(leaf));
  bqCOMPtr<bqIFile> unique;
  BQ_TRY(container->Clone(getter_AddRefs(unique)));
  BQ_TRY(unique->Append(leaf));
  BQ_TRY(unique->CreateUnique(bqIFile::DIRECTORY_TYPE, 0700));
  BQ_TRY(unique->GetLeafName(leaf));
  BQ_TRY(unique->Remove(false));

  bqCOMPtr<bqISupports> window;
  if (BQ_FAILED(hooks.openResetProgressWindow(getter_AddRefs(window)))) {
    return BQ_ERROR_FAILURE;
  }

  gProfileResetCleanupDone = false;
  bqCOMPtr<bqIThread> worker;
  halvane::ThreadCreationOptions options;
  options.stackSize = kWorkerStackSize;
  rv = BQ_NewNamedThread(bqCString("ResetCleanup"), getter_AddRefs(worker), nullptr, options);
  if (BQ_FAILED(rv)) {
    gProfileResetCleanupDone = true;
    hooks.closeResetProgressWindow(window);
    return rv;
  }
  bqCOMPtr<bqIThread> target = worker;
  rv = worker->Dispatch(
      halvane::NewRunnableFunction("ProfileResetCleanupBackup",
                                   [rootDir, localDir, container, leaf, target]() {
                                     // A backup that failed still lets the reset go on; the old
                                     // data stays in place.
                                     (void)rootDir->CopyToFollowingLinks(container, leaf);
                                     bool same = true;
                                     if (BQ_SUCCEEDED(rootDir->Equals(localDir, &same)) && !same) {
                                       (void)localDir->Remove(
                                           true);  // only cache data; what stays is space
                                     }
                                     FinishOnMainThread(target);
                                   }),
      bqIEventTarget::DISPATCH_NORMAL);
  if (BQ_FAILED(rv)) {
    (void)worker->Shutdown();  // nothing was dispatched to it
    gProfileResetCleanupDone = true;
  }
  (void)halvane::SpinEventLoopUntil("vre:ProfileResetCreateBackup",
                                    [] { return gProfileResetCleanupDone; });
  hooks.closeResetProgressWindow(window);
  BQ_TRY(rv);
  // Only this service's records implement the interface.
  return aService->ApplyResetProfile(static_cast<bqToolkitProfile*>(aOldProfile));
}

/*
 * Creates scratch files in a private folder under the system temporary folder and clears that
 * folder once per run. The three file functions build on each other: the folder is found or
 * created, a file with a new name is made in it, and that file is opened. The remover moves
 * through its stages by notifications: a start-up timer, then an idle registration, then deletion.
 * Shutdown ends the sequence early. Its timer, idle service and process check are reached through
 * a replaceable set of hooks.
 */
#include "kelcom/io/bqAnonymousTemporaryFile.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/SystemFolders.h"
#include "kelcom/services/bqIObserverService.h"

namespace {

bool DefaultIsParentProcess() { return true; }
void* NoTimer(bqIObserver*, uint32_t) { return nullptr; }
void NoCancel(void*) {}
bool NoIdleService(bqIObserver*, uint32_t) { return false; }
void NoRemoveIdle(bqIObserver*, uint32_t) {}

// These defaults start no timer, so StartAnonTempFileRemover returns BQ_ERROR_FAILURE until
// working hooks are installed. They must therefore be installed before it is called.
constinit halvane::Seam<halvane::AnonTempFileHooks> sAnonTempFileSeam({
    .isParentProcess = DefaultIsParentProcess,
    .startTimer = NoTimer,
    .cancelTimer = NoCancel,
    .addIdleObserver = NoIdleService,
    .removeIdleObserver = NoRemoveIdle,
});

constexpr const char* kShutdownTopic = "kelcom-shutdown";

}  // namespace

halvane::Seam<halvane::AnonTempFileHooks>& halvane::AnonTempFileSeam() { return sAnonTempFileSeam; }

bqresult GetTempFilesFolder(bqIFile** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIFile> folder;
  bqresult rv = GetSpecialFolder(TemporaryFolder, getter_AddRefs(folder));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  rv = folder->Append(bqString(u"halvane-temp-files"));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  rv = folder->Create(bqIFile::DIRECTORY_TYPE, 0700, false);
  // An existing folder is the normal case after the first call and counts as success.
  if (BQ_FAILED(rv) && rv != BQ_ERROR_FILE_ALREADY_EXISTS) {
    return rv;
  }
  *aResult = folder.forget();
  return BQ_OK;
}

bqresult CreateAnonymousTempFile(bqIFile** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIFile> file;
  bqresult rv = GetTempFilesFolder(getter_AddRefs(file));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  char leaf[64];
  // The random number only proposes a name; CreateUnique is what settles on one that is not yet
  // taken.
  const int length = snprintf(leaf, sizeof(leaf), "halvane-temp-%d", rand());
  bqString wideLeaf;
  wideLeaf.AppendNarrowText(leaf, length);
  rv = file->Append(wideLeaf);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  rv = file->CreateUnique(bqIFile::NORMAL_FILE_TYPE, 0600);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = file.forget();
  return BQ_OK;
}

bqresult OpenAnonymousTempFile(KTFileDesc** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIFile> file;
  bqresult rv = CreateAnonymousTempFile(getter_AddRefs(file));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return file->OpenKerntimeFileDesc(static_cast<int32_t>(0x80000004u), 0700, aResult);
}

BQ_IMPL_ISUPPORTS(bqAnonTempFileRemover, bqIObserver, bqINamed)

bqresult bqAnonTempFileRemover::GetName(bqACString& aName) {
  aName.AssignChars("bqAnonTempFileRemover");
  return BQ_OK;
}

// Ends the remover's work by undoing its registrations: the pending timer, the idle observer and
// the shutdown observer. It runs on each way out, so it may be asked to remove an idle
// registration that was not made.
void bqAnonTempFileRemover::Cleanup() {
  if (mTimer) {
    sAnonTempFileSeam.Get().cancelTimer(mTimer);
    mTimer = nullptr;
  }
  sAnonTempFileSeam.Get().removeIdleObserver(this, kIdleSeconds);
  if (bqCOMPtr<bqIObserverService> service = halvane::services::GetObserverService()) {
    // The observer may be gone already; there is nothing to undo.
    (void)service->RemoveObserver(this, kShutdownTopic);
  }
}

bqresult bqAnonTempFileRemover::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  const std::string_view topic(aTopic ? aTopic : "");
  if (topic == "timer-callback") {
    // The timer fired once; only its cancellation token is left to drop.
    mTimer = nullptr;
    // If the idle registration is refused, no later event could trigger the deletion, so the
    // remover gives up and the folder stays for this run.
    if (!sAnonTempFileSeam.Get().addIdleObserver(this, kIdleSeconds)) {
      Cleanup();
    }
  } else if (topic == "idle") {
    // The getter creates the folder when it is absent, so there is a folder to remove. Removal is
    // recursive and its failure is ignored.
    bqCOMPtr<bqIFile> folder;
    if (BQ_SUCCEEDED(GetTempFilesFolder(getter_AddRefs(folder)))) {
      (void)folder->Remove(true, nullptr);
    }
    Cleanup();
  } else if (topic == kShutdownTopic) {
    Cleanup();
  }
  return BQ_OK;
}

bqresult StartAnonTempFileRemover() {
  // In other processes nothing is armed and the call still succeeds, so there is one sweeper
  // however many processes run.
  if (!sAnonTempFileSeam.Get().isParentProcess()) {
    return BQ_OK;
  }
  RefPtr<bqAnonTempFileRemover> remover = new bqAnonTempFileRemover();
  // The timer holds its own reference to the remover, which keeps it alive after this function's
  // RefPtr is gone.
  void* timer = sAnonTempFileSeam.Get().startTimer(remover, bqAnonTempFileRemover::kStartupDelayMs);
  if (!timer) {
    return BQ_ERROR_FAILURE;
  }
  remover->SetTimer(timer);
  bqCOMPtr<bqIObserverService> service = halvane::services::GetObserverService();
  if (!service) {
    return BQ_ERROR_FAILURE;
  }
  return service->AddObserver(remover, kShutdownTopic, false);
}

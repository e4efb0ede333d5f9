/*
 * Supplies the real functions behind what the start-up cache asks of the engine and puts them into
 * one seam. The cache gets them through StartupCacheSeam, so swapping the table there redirects
 * its profile lookup, timer, background pool and request counter together. The functions that can
 * fail return their error code to the cache.
 */
#include "toolkit/startupcache/StartupCacheHooks.h"

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/io/bqIProperties.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "toolkit/components/backgroundtasks/BackgroundTasks.h"
#include "toolkit/vre/ProcessType.h"

namespace halvane {
namespace {

bool InBackgroundTaskMode() { return BackgroundTasks::InBackgroundTaskMode(); }

// There is no native test-suite runner in this build; the long delay is the true one.
bool NoNativeTestRun() { return false; }

bqresult LocalProfileDirectory(bqIFile** aResult) {
  bqCOMPtr<bqIProperties> directories;
  BQ_TRY(CallGetServiceByContractID("@halvane/file/directory_service;1", bqIProperties::kIID,
                                    reinterpret_cast<void**>(getter_AddRefs(directories))));
  return directories->Get("ProfLDS", bqIFile::kIID, reinterpret_cast<void**>(aResult));
}

bqresult NewMainThreadTimer(bqITimer** aResult) {
  // The reference is handed to the caller, who gets the timer unarmed.
  RefPtr<bqTimer> timer = NewTimerObject();
  *aResult = timer.forget();
  return BQ_OK;
}

bqresult DispatchToBackgroundPool(RefPtr<bqIRunnable>&& aTask, uint32_t aFlags) {
  return BQ_DispatchBackgroundTask(std::move(aTask), aFlags);
}

void NoTelemetry(uint32_t) { HLV_NOTE_MISSING_NEIGHBOUR("telemetry (startupCache.requests)"); }

// constinit makes the compiler refuse a table that needs run-time set-up, so the hooks are in
// place before any dynamic initialiser could ask for them.
constinit Seam<StartupCacheHooks> sStartupCacheSeam({
    .isParentProcess = VRE_IsParentProcess,
    .inBackgroundTaskMode = InBackgroundTaskMode,
    .isNativeTestRun = NoNativeTestRun,
    .localProfileDirectory = LocalProfileDirectory,
    .newTimer = NewMainThreadTimer,
    .dispatchBackgroundTask = DispatchToBackgroundPool,
    .accumulateRequest = NoTelemetry,
});

}  // namespace

Seam<StartupCacheHooks>& StartupCacheSeam() { return sStartupCacheSeam; }

}  // namespace halvane

#include "kelcom/build/KelcomStartupHooks.h"

#include "ipc/glue/ProcessObjects.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/diagnostics/bqTraceRefcnt.h"

namespace halvane {

namespace {

void Nothing() {}
void NothingWithFlag(bool) {}
// Start-up goes on as if these neighbours had done their part.
bool NoCycleCollector() {
  HLV_NOTE_MISSING_NEIGHBOUR("the cycle collector");
  return true;
}
bool AcceptIcu(IcuAllocFn, IcuReallocFn, IcuFreeFn) {
  HLV_NOTE_MISSING_NEIGHBOUR("the script engine's ICU memory functions");
  return true;
}
void IgnoreOgg(OggMallocFn, OggCallocFn, OggReallocFn, OggFreeFn) {}

constinit Seam<KelcomStartupHooks> sKelcomStartupSeam({
    .refcountLoggingInit = StartRefcountLogging,
    .refcountLoggingTerm = StopRefcountLogging,
    .initCompanionLibrary = Nothing,
    // The IPC layer's own process objects.
    .createAtExitManagerIfMissing = ipc::CreateAtExitManagerIfMissing,
    .destroyAtExitManager = ipc::DestroyAtExitManager,
    .setUpMainMessageLoop = ipc::SetUpMainMessageLoop,
    .deleteMainMessageLoop = ipc::DeleteMainMessageLoop,
    .hasCommandLine = ipc::HasCommandLine,
    .initCommandLine = ipc::InitCommandLine,
    .terminateCommandLine = ipc::TerminateCommandLine,
    .deleteIPCIOThread = Nothing,
    .profilerInitThreadManager = Nothing,
    .stopMainThreadScriptSampling = Nothing,
    .addShutdownMarker = Nothing,
    .cycleCollectorInit = NoCycleCollector,
    .cycleCollectorStartup = Nothing,
    .cycleCollectorShutdown = NothingWithFlag,
    .setIcuMemoryFunctions = AcceptIcu,
    .createSelfHostedCodeMemory = Nothing,
    .releaseSelfHostedCodeMemory = Nothing,
    .initializeMainThreadScriptContext = Nothing,
    .clearScriptBridgeWrappers = Nothing,
    .releaseScriptBridgeStatics = Nothing,
    .resetScriptBridgeStatics = Nothing,
    .createScriptExecutionManager = Nothing,
    .releaseScriptExecutionManager = Nothing,
    .clearSharedScriptCache = Nothing,
    .releaseSharedCaches = Nothing,
    .oggSetMemFunctions = IgnoreOgg,
    .initAllocatorPrefs = Nothing,
    .initLowMemoryTracking = Nothing,
    .instantiateTelemetryService = Nothing,
    .hangMonitorStartup = Nothing,
    .createStartupCache = Nothing,
    .deleteStartupCache = Nothing,
    .shutdownLayersIPC = Nothing,
    .releaseMainThreadSerialTarget = Nothing,
    .shutdownTaskController = Nothing,
    .languageAtomServiceShutdown = Nothing,
});
}  // namespace

Seam<KelcomStartupHooks>& KelcomStartupSeam() { return sKelcomStartupSeam; }

}  // namespace halvane

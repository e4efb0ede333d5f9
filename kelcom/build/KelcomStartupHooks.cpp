#include "kelcom/build/KelcomStartupHooks.h"

#include "ipc/glue/ProcessObjects.h"
#include "js/src/vm/Initialization.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/diagnostics/bqTraceRefcnt.h"

namespace halvane {

namespace {

void Nothing() {}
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
    // The main thread's cycle collector.
    .cycleCollectorInit = bqCycleCollector_init,
    .cycleCollectorStartup = bqCycleCollector_startThread,
    .cycleCollectorShutdown = bqCycleCollector_shutdown,
    .setIcuMemoryFunctions = JS::SetICUAllocationHooks,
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

#include "kelcom/build/KelcomStartupHooks.h"

#include "ipc/glue/ProcessObjects.h"
#include "js/src/vm/Initialization.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/diagnostics/bqTraceRefcnt.h"
#include "kelcom/lifecycle/AvailableMemoryWatcher.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/tasks/TaskController.h"
#include "toolkit/startupcache/StartupCache.h"

namespace halvane {

namespace {

void Nothing() {}

// The parent's start-up cache; a process without one (no local profile yet, a background task)
// runs without it.
void CreateStartupCache() { (void)StartupCache::Instance(); }
void IgnoreOgg(OggMallocFn, OggCallocFn, OggReallocFn, OggFreeFn) {}

// The heap's answer to memory pressure, the low-memory event count for memory reports, and the
// available-memory watcher.
void InitLowMemoryTracking() {
  // Without an observer service the heap keeps its pages until it trims them itself.
  (void)InstallMemoryPressureHandling();
  // Fails only without a reporter manager, which then has no one to report the count to.
  (void)SetLowMemoryEventsPhysicalAmountFunction(LowPhysicalMemoryEvents);
  (void)GetAvailableMemoryWatcher();  // created here so that it watches from the start
}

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
    // The parent's IPC I/O thread: the wiring installs its deletion with the component manager.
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
    .initLowMemoryTracking = InitLowMemoryTracking,
    .instantiateTelemetryService = Nothing,
    .hangMonitorStartup = Nothing,
    .createStartupCache = CreateStartupCache,
    .deleteStartupCache = StartupCache::Shutdown,
    .shutdownLayersIPC = Nothing,
    .releaseMainThreadSerialTarget = Nothing,
    .shutdownTaskController = TaskController::Stop,
    .languageAtomServiceShutdown = Nothing,
});
}  // namespace

Seam<KelcomStartupHooks>& KelcomStartupSeam() { return sKelcomStartupSeam; }

}  // namespace halvane

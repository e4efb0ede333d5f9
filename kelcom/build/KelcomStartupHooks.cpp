#include "kelcom/build/KelcomStartupHooks.h"

#include "kelcom/cycle-collector/bqCycleCollector.h"

namespace halvane {

namespace {

void Nothing() {}
bool Yes() { return true; }
bool AcceptIcu(IcuAllocFn, IcuReallocFn, IcuFreeFn) { return true; }
void IgnoreOgg(OggMallocFn, OggCallocFn, OggReallocFn, OggFreeFn) {}

KelcomStartupHooks& Installed() {
  static KelcomStartupHooks sHooks = DefaultKelcomStartupHooks();
  return sHooks;
}

}  // namespace

KelcomStartupHooks DefaultKelcomStartupHooks() {
  KelcomStartupHooks hooks;
  hooks.refcountLoggingInit = Nothing;
  hooks.refcountLoggingTerm = Nothing;
  hooks.initCompanionLibrary = Nothing;
  hooks.createAtExitManagerIfMissing = Nothing;
  hooks.destroyAtExitManager = Nothing;
  hooks.setUpMainMessageLoop = Nothing;
  hooks.deleteMainMessageLoop = Nothing;
  hooks.hasCommandLine = Yes;
  hooks.initCommandLine = Nothing;
  hooks.terminateCommandLine = Nothing;
  hooks.deleteIPCIOThread = Nothing;
  hooks.profilerInitThreadManager = Nothing;
  hooks.stopMainThreadScriptSampling = Nothing;
  hooks.addShutdownMarker = Nothing;
  hooks.cycleCollectorInit = bqCycleCollector_init;
  hooks.cycleCollectorStartup = bqCycleCollector_startThread;
  hooks.cycleCollectorShutdown = bqCycleCollector_shutdown;
  hooks.setIcuMemoryFunctions = AcceptIcu;
  hooks.createSelfHostedCodeMemory = Nothing;
  hooks.releaseSelfHostedCodeMemory = Nothing;
  hooks.initializeMainThreadScriptContext = Nothing;
  hooks.clearScriptBridgeWrappers = Nothing;
  hooks.releaseScriptBridgeStatics = Nothing;
  hooks.resetScriptBridgeStatics = Nothing;
  hooks.createScriptExecutionManager = Nothing;
  hooks.releaseScriptExecutionManager = Nothing;
  hooks.clearSharedScriptCache = Nothing;
  hooks.releaseSharedCaches = Nothing;
  hooks.oggSetMemFunctions = IgnoreOgg;
  hooks.initAllocatorPrefs = Nothing;
  hooks.initLowMemoryTracking = Nothing;
  hooks.instantiateTelemetryService = Nothing;
  hooks.hangMonitorStartup = Nothing;
  hooks.createStartupCache = Nothing;
  hooks.deleteStartupCache = Nothing;
  hooks.shutdownLayersIPC = Nothing;
  hooks.releaseMainThreadSerialTarget = Nothing;
  hooks.shutdownTaskController = Nothing;
  hooks.languageAtomServiceShutdown = Nothing;
  return hooks;
}

const KelcomStartupHooks& GetKelcomStartupHooks() { return Installed(); }

void SetKelcomStartupHooks(const KelcomStartupHooks& aHooks) { Installed() = aHooks; }

}  // namespace halvane

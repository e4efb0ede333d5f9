#include "kelcom/build/KelcomStartupHooks.h"

#include "js/src/vm/Initialization.h"

namespace halvane {

namespace {

void Nothing() {}
void NothingWithFlag(bool) {}
bool Yes() { return true; }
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
  hooks.cycleCollectorInit = Yes;
  hooks.cycleCollectorStartup = Nothing;
  hooks.cycleCollectorShutdown = NothingWithFlag;
  hooks.setIcuMemoryFunctions = JS::SetICUAllocationHooks;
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

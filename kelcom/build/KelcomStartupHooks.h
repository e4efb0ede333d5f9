// The seams between component-model start-up and shutdown and the neighbours that are not part of
// the engine yet: reference-count logging, the IPC process objects (at-exit manager, main message
// loop, command line, IPC I/O thread), the profiler, the cycle collector, the script engine and its
// bridge, the codec library, the allocator's preferences, telemetry, the start-up cache and the
// graphics layers. The IPC process objects default to the IPC layer's own and the ICU hand-over to
// the script engine's (JS::SetICUAllocationHooks). Every other member has a default that does
// nothing; where start-up acts on the answer (the cycle collector's init answers true) the default
// also notes the missing neighbour once. The real neighbour is installed by
// kelcom/build/NeighbourWiring.cpp once it exists, and tests install recording ones.
#ifndef KELCOM_BUILD_KELCOMSTARTUPHOOKS_H_
#define KELCOM_BUILD_KELCOMSTARTUPHOOKS_H_

#include <stddef.h>

#include "kelcom/base/Seam.h"

namespace halvane {

using IcuAllocFn = void* (*)(const void* aContext, size_t aSize);
using IcuReallocFn = void* (*)(const void* aContext, void* aPtr, size_t aSize);
using IcuFreeFn = void (*)(const void* aContext, void* aPtr);
using OggMallocFn = void* (*)(size_t aSize);
using OggCallocFn = void* (*)(size_t aCount, size_t aSize);
using OggReallocFn = void* (*)(void* aPtr, size_t aSize);
using OggFreeFn = void (*)(void* aPtr);

struct KelcomStartupHooks {
  void (*refcountLoggingInit)();
  void (*refcountLoggingTerm)();
  void (*initCompanionLibrary)();
  // IPC: the at-exit manager and the main message loop are made only when missing; the destroy
  // calls undo only what the create calls made.
  void (*createAtExitManagerIfMissing)();
  void (*destroyAtExitManager)();
  void (*setUpMainMessageLoop)();
  void (*deleteMainMessageLoop)();
  // Whether a process command-line object exists; initCommandLine makes one.
  bool (*hasCommandLine)();
  void (*initCommandLine)();
  void (*terminateCommandLine)();
  void (*deleteIPCIOThread)();
  // Profiler.
  void (*profilerInitThreadManager)();
  void (*stopMainThreadScriptSampling)();
  void (*addShutdownMarker)();
  // Cycle collector of the main thread.
  bool (*cycleCollectorInit)();
  void (*cycleCollectorStartup)();
  void (*cycleCollectorShutdown)(bool aCollectFirst);
  // Script engine and its bridge. setIcuMemoryFunctions answers false when refused.
  bool (*setIcuMemoryFunctions)(IcuAllocFn aAlloc, IcuReallocFn aRealloc, IcuFreeFn aFree);
  void (*createSelfHostedCodeMemory)();
  void (*releaseSelfHostedCodeMemory)();
  void (*initializeMainThreadScriptContext)();
  void (*clearScriptBridgeWrappers)();
  void (*releaseScriptBridgeStatics)();
  void (*resetScriptBridgeStatics)();
  void (*createScriptExecutionManager)();
  void (*releaseScriptExecutionManager)();
  // The shared script and style-sheet caches: clearing the script cache's tables, then dropping
  // both singletons with their memory-pressure observers.
  void (*clearSharedScriptCache)();
  void (*releaseSharedCaches)();
  // The codec library's allocator hand-over.
  void (*oggSetMemFunctions)(OggMallocFn aMalloc, OggCallocFn aCalloc, OggReallocFn aRealloc,
                             OggFreeFn aFree);
  // The heap checker's and the lazy purge's preference callbacks.
  void (*initAllocatorPrefs)();
  void (*initLowMemoryTracking)();
  void (*instantiateTelemetryService)();
  void (*hangMonitorStartup)();
  void (*createStartupCache)();
  void (*deleteStartupCache)();
  void (*shutdownLayersIPC)();
  // The main thread's serial target and the task controller.
  void (*releaseMainThreadSerialTarget)();
  void (*shutdownTaskController)();
  void (*languageAtomServiceShutdown)();
};

Seam<KelcomStartupHooks>& KelcomStartupSeam();
inline const KelcomStartupHooks& GetKelcomStartupHooks() { return KelcomStartupSeam().Get(); }
inline const KelcomStartupHooks& DefaultKelcomStartupHooks() {
  return KelcomStartupSeam().Defaults();
}
inline void SetKelcomStartupHooks(const KelcomStartupHooks& aHooks) {
  KelcomStartupSeam().Install(aHooks);
}

}  // namespace halvane

#endif  // KELCOM_BUILD_KELCOMSTARTUPHOOKS_H_

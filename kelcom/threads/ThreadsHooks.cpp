/*
 * Supplies do-nothing fallbacks for the threading core's two hook tables and owns the seams
 * holding them, so callers need no null check before a service is installed.
 */
#include "kelcom/threads/ThreadsHooks.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane {

namespace {

bool NoObserverService(const char*, const char16_t*) { return false; }
void NoCrashReporter(const char*, const char*) {}
// Without the shutdown phases the application counts as running.
uint32_t NoShutdownPhases() { return 0; }

bool NoScriptContext() {
  HLV_NOTE_MISSING_NEIGHBOUR("the script engine's microtask queue");
  return false;
}
// Has nothing to undo, since the matching enter hook above returns false without opening a scope.
void NoMicroTaskScope() {}
// No script engine, no watchdog to tell.
bool NoWatchdog(bool) { return false; }

// constinit forces constant initialization, so the defaults are in place before any dynamic
// initializer can reach the seam.
constinit Seam<ThreadsScriptHooks> sThreadsScriptSeam({
    .enterMicroTaskScope = NoScriptContext,
    .leaveMicroTaskScope = NoMicroTaskScope,
    .swapContextActivity = NoWatchdog,
});

constinit Seam<ThreadsServiceHooks> sThreadsServiceSeam({
    .notifyObservers = NoObserverService,
    .annotateCrashReport = NoCrashReporter,
    .currentShutdownPhase = NoShutdownPhases,
});

}  // namespace

Seam<ThreadsScriptHooks>& ThreadsScriptSeam() { return sThreadsScriptSeam; }
Seam<ThreadsServiceHooks>& ThreadsServiceSeam() { return sThreadsServiceSeam; }

}  // namespace halvane

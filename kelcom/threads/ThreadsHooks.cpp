#include "kelcom/threads/ThreadsHooks.h"

namespace halvane {

namespace {

bool NoObserverService(const char*, const char16_t*) { return false; }
void NoCrashReporter(const char*, const char*) {}
// Without the shutdown phases the application counts as running.
uint32_t NoShutdownPhases() { return 0; }

constinit Seam<ThreadsServiceHooks> sThreadsServiceSeam({
    .notifyObservers = NoObserverService,
    .annotateCrashReport = NoCrashReporter,
    .currentShutdownPhase = NoShutdownPhases,
});

}  // namespace

Seam<ThreadsServiceHooks>& ThreadsServiceSeam() { return sThreadsServiceSeam; }

}  // namespace halvane

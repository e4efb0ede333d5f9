/*
 * Supplies the start-up road with a table of services whose defaults do nothing, so a caller can
 * use a slot without testing it for null. The profiler default reports that it is not running, and
 * the script shell slot points to a function defined elsewhere. The table is constant-initialized
 * and therefore ready before any dynamic initializer runs.
 */
#include "toolkit/vre/StartupNeighbours.h"

#include <stdio.h>

#include "js/kelbridge/shell/ScriptShell.h"


namespace halvane::vre {

namespace {

void NoProfiler(void*) {}
void NoProfilerShutdown() {}
bool ProfilerNotRunning() { return false; }
void NoShutdownRecord() {}
void NoCrashReporting() {}
void NoIOObserver(bqIFile*) {}
void NoQuotaManager() {}
void NoStartupCounter(const char*) {}
void NoStartupMetrics(const char*, const char*, bool, bool) {}

constinit Seam<StartupNeighbours> sStartupNeighboursSeam({
    .profilerInit = NoProfiler,
    .profilerShutdown = NoProfilerShutdown,
    .profilerIsRunning = ProfilerNotRunning,
    .recordShutdownEnd = NoShutdownRecord,
    .unregisterRuntimeExceptionModule = NoCrashReporting,
    .startMainThreadIOObserver = NoIOObserver,
    .setIOObserverProfileDirectory = NoIOObserver,
    .invalidateQuotaManagerCache = NoQuotaManager,
    .countStartup = NoStartupCounter,
    .recordStartupMetrics = NoStartupMetrics,
    .runScriptShell = RunScriptShell,
});

}  // namespace

Seam<StartupNeighbours>& StartupNeighboursSeam() { return sStartupNeighboursSeam; }

}  // namespace halvane::vre

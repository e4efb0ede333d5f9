// The services of neighbouring areas that the start-up road calls but that are not in the tree
// yet: the profiler, telemetry (its shutdown record, main-thread I/O observer, start-up counter and
// metrics), the quota manager, crash reporting and the script shell. One seam (see
// kelcom/base/Seam.h): each slot's default is the least start-up relies on, and the owning area
// installs its own when it lands; this table then shrinks.
#ifndef TOOLKIT_VRE_STARTUPNEIGHBOURS_H_
#define TOOLKIT_VRE_STARTUPNEIGHBOURS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/io/bqIFile.h"
#include "toolkit/vre/Bootstrap.h"

namespace halvane::vre {

struct StartupNeighbours {
  void (*profilerInit)(void* aStackTop);
  void (*profilerShutdown)();
  bool (*profilerIsRunning)();
  // The shutdown-duration record written after the engine main; without a recorded shutdown
  // start there is nothing to write.
  void (*recordShutdownEnd)();
  void (*unregisterRuntimeExceptionModule)();
  // Telemetry's observer of main-thread I/O: started for the engine directory, later told the
  // profile directory (reported as "{profile}"). Without telemetry nothing is observed.
  void (*startMainThreadIOObserver)(bqIFile* aEngineDir);
  void (*setIOObserverProfileDirectory)(bqIFile* aProfileDir);
  // A start-up cache purge makes the quota manager's cached state stale; without a quota manager
  // there is none.
  void (*invalidateQuotaManagerCache)();
  // Adds one to the start-up counter under aLabel; without telemetry nothing counts.
  void (*countStartup)(const char* aLabel);
  // The application's version and build id, and whether the user is an administrator with UAC
  // off (aAdminKnown false: that could not be determined); without telemetry nothing is kept.
  void (*recordStartupMetrics)(const char* aVersion, const char* aBuildID, bool aAdminKnown,
                               bool aAdminWithUacOff);
  // Without a script engine: prints why and returns 1.
  int32_t (*runScriptShell)(int32_t aArgc, char** aArgv, char** aEnvp, ShellData* aShellData);
};

Seam<StartupNeighbours>& StartupNeighboursSeam();
inline const StartupNeighbours& GetStartupNeighbours() { return StartupNeighboursSeam().Get(); }

}  // namespace halvane::vre

#endif  // TOOLKIT_VRE_STARTUPNEIGHBOURS_H_

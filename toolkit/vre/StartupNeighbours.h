// The services of neighbouring areas that the start-up road calls but that are not in the tree
// yet: the profiler, telemetry's shutdown record, crash reporting and the script shell. One seam (see
// kelcom/base/Seam.h): each slot's default is the least start-up relies on, and the owning area
// installs its own when it lands; this table then shrinks.
#ifndef TOOLKIT_VRE_STARTUPNEIGHBOURS_H_
#define TOOLKIT_VRE_STARTUPNEIGHBOURS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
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
  // Without a script engine: prints why and returns 1.
  int32_t (*runScriptShell)(int32_t aArgc, char** aArgv, char** aEnvp, ShellData* aShellData);
};

Seam<StartupNeighbours>& StartupNeighboursSeam();
inline const StartupNeighbours& GetStartupNeighbours() { return StartupNeighboursSeam().Get(); }

}  // namespace halvane::vre

#endif  // TOOLKIT_VRE_STARTUPNEIGHBOURS_H_

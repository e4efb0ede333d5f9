// Puts crash reporting behind the seams through which the rest of the engine reaches it: the
// start-up's crash-reporter operations, the aborts' notes, the threads' and shutdown's
// annotations and the runtime exception module. Called once on the main thread during start-up
// and undone at shutdown.
#ifndef TOOLKIT_MAYDAY_CRASHREPORTERNEIGHBOURS_H_
#define TOOLKIT_MAYDAY_CRASHREPORTERNEIGHBOURS_H_

#include "kelcom/strings/bqString.h"

namespace Mayday {

void InstallCrashReporterNeighbours();
void ResetCrashReporterNeighbours();

}  // namespace Mayday

#endif  // TOOLKIT_MAYDAY_CRASHREPORTERNEIGHBOURS_H_

// What the start-up cache asks of the rest of the engine: the process it runs in, the local
// profile directory, its write timer, the background pool and the request counter of telemetry.
// One seam (see kelcom/base/Seam.h); tests replace the timer and the pool to drive the writes.
#ifndef TOOLKIT_STARTUPCACHE_STARTUPCACHEHOOKS_H_
#define TOOLKIT_STARTUPCACHE_STARTUPCACHEHOOKS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"

class bqIFile;
class bqIRunnable;
class bqITimer;

namespace halvane {

struct StartupCacheHooks {
  // Whether this is the parent process (the cache exists nowhere else).
  bool (*isParentProcess)();
  // Whether the browser runs as a background task (no cache then).
  bool (*inBackgroundTaskMode)();
  // Whether the engine runs its native test suite (the write then waits 3 seconds, not 60).
  bool (*isNativeTestRun)();
  // The local profile directory ("ProfLDS") from the directory service.
  bqresult (*localProfileDirectory)(bqIFile** aResult);
  // An unarmed timer that fires on the main thread.
  bqresult (*newTimer)(bqITimer** aResult);
  // Runs aTask on the background pool with the dispatch flags aFlags.
  bqresult (*dispatchBackgroundTask)(RefPtr<bqIRunnable>&& aTask, uint32_t aFlags);
  // Adds one to "startupCache.requests" under aLabel (0 HitMemory, 1 HitDisk, 2 Miss).
  void (*accumulateRequest)(uint32_t aLabel);
};

Seam<StartupCacheHooks>& StartupCacheSeam();
inline const StartupCacheHooks& GetStartupCacheHooks() { return StartupCacheSeam().Get(); }

}  // namespace halvane

#endif  // TOOLKIT_STARTUPCACHE_STARTUPCACHEHOOKS_H_

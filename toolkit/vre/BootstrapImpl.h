// The engine side of the bootstrap object: the SQLite lifetime it owns and what tests may look at.
#ifndef TOOLKIT_VRE_BOOTSTRAPIMPL_H_
#define TOOLKIT_VRE_BOOTSTRAPIMPL_H_

#include <stdint.h>

#include "toolkit/vre/Bootstrap.h"

extern "C" __attribute__((visibility("default"))) void VRE_GetBootstrap(Bootstrap** aBootstrap);

namespace halvane {

// Configures SQLite with the engine's allocator and no page cache, then initialises it; at most
// one per process. Destroying the bootstrap object shuts SQLite down.
class AutoSQLiteLifetime final {
 public:
  AutoSQLiteLifetime();
  static void Shutdown();
  // The result of the last configuration, initialisation or shutdown call.
  static int32_t GetInitResult();
};

// The runs of the engine main and of a child that the bootstrap operations forward to.
int32_t RunEngineMain(int32_t aArgc, char** aArgv, const BootstrapSettings* aSettings);

namespace detail {
// SQLite's "good size" for a request: the allocator's size class, never below 8.
int SQLiteRoundup(int aSize);
}  // namespace detail

}  // namespace halvane

#endif  // TOOLKIT_VRE_BOOTSTRAPIMPL_H_

// The start-up the network benchmarks share: logging, the main thread, the thread manager, the
// component manager and the preference service with its always-mirrored values.
#ifndef BENCH_NETWORKBENCHSTARTUP_H_
#define BENCH_NETWORKBENCHSTARTUP_H_

#include "bench/BenchCheck.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"

namespace bench {

inline void StartComponentsAndPreferences() {
  using namespace halvane;
  LogModuleManager::Init(0, nullptr);
  MarkCurrentThreadAsMain();
  (void)bqThreadManager::get().Init();
  BENCH_CHECK(bqComponentManager::InitGlobal());
  (void)Preferences::InitStaticMembers();
  StaticPrefMirrors::InitDefaults();
  StaticPrefMirrors::RegisterAlwaysMirrors();
}

}  // namespace bench

#endif  // BENCH_NETWORKBENCHSTARTUP_H_

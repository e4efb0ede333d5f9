// One-time set-up of the permission fuzzers: URIs need the component manager's protocol
// handlers, which live on a main thread.
#ifndef EXTENSIONS_PERMISSIONS_FUZZ_PERMISSIONFUZZSUPPORT_H_
#define EXTENSIONS_PERMISSIONS_FUZZ_PERMISSIONFUZZSUPPORT_H_

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"

inline void InitPermissionFuzzing() {
  static const bool sReady = [] {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
    return BQ_SUCCEEDED(bqComponentManager::InitGlobal());
  }();
  (void)sReady;
}

#endif  // EXTENSIONS_PERMISSIONS_FUZZ_PERMISSIONFUZZSUPPORT_H_

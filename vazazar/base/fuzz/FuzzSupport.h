// Shared start-up of the URL fuzzers: the main-thread mark, logging and the component manager
// whose services the URL parsers are.
#ifndef VAZAZAR_BASE_FUZZ_FUZZSUPPORT_H_
#define VAZAZAR_BASE_FUZZ_FUZZSUPPORT_H_

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace halvane::net::fuzzing {

inline bool StartOnce() {
  static const bool sStarted = [] {
    MarkCurrentThreadAsMain();
    LogModuleManager::Init(0, nullptr);
    return BQ_SUCCEEDED(bqComponentManager::InitGlobal());
  }();
  return sStarted;
}

}  // namespace halvane::net::fuzzing

#endif  // VAZAZAR_BASE_FUZZ_FUZZSUPPORT_H_

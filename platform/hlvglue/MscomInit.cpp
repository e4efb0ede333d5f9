#include "platform/hlvglue/MscomInit.h"

#include "platform/hlvglue/Locks.h"

namespace halvane::mscom::detail {

namespace {
ProcessInitState sProcessInitState = ProcessInitState::None;
// Never freed: runtimes may be torn down by static destructors after this library's own.
halvane::detail::MutexImpl& InitLock() {
  static auto* sLock = new halvane::detail::MutexImpl();
  return *sLock;
}
}  // namespace

ProcessInitState& BeginProcessRuntimeInit() {
  InitLock().lock();
  return sProcessInitState;
}

void EndProcessRuntimeInit() { InitLock().unlock(); }

}  // namespace halvane::mscom::detail

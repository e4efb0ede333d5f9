/*
 * Keeps one atomic flag that registering sets and unregistering clears, so repeating either call
 * changes nothing.
 */
#include "platform/hlvglue/RuntimeExceptionModule.h"

#include <atomic>

namespace Mayday {

namespace {
std::atomic<bool> sRegistered{false};
}

void RegisterRuntimeExceptionModule() { sRegistered.store(true); }
void UnregisterRuntimeExceptionModule() { sRegistered.store(false); }
bool IsRuntimeExceptionModuleRegistered() { return sRegistered.load(); }

}  // namespace Mayday

// The "SandboxBroker" log module and the text form of the broker's 16-bit strings in its lines.
#ifndef SECURITY_SANDBOX_WIN_SRC_SANDBOXLOG_H_
#define SECURITY_SANDBOX_WIN_SRC_SANDBOXLOG_H_

#include <string_view>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqString.h"

namespace halvane::detail {

LazyLogModuleHandle& SandboxBrokerLog();

// UTF-8 of a 16-bit string, for "%s".
bqCString Utf8Of(std::u16string_view aText);

}  // namespace halvane::detail

#define SANDBOX_LOG(level, ...) \
  HLV_LOG(::halvane::detail::SandboxBrokerLog(), ::halvane::LogLevel::level, __VA_ARGS__)

#endif  // SECURITY_SANDBOX_WIN_SRC_SANDBOXLOG_H_

/*
 * Maps any integer onto a log level, so the final cast sees only 0 to 5.
 */
#include "platform/hlvglue/LogLevel.h"

namespace halvane {

HLVGLUE_API LogLevel ToLogLevel(int32_t aLevel) {
  if (aLevel < int32_t(LogLevel::Disabled)) {
    return LogLevel::Disabled;
  }
  if (aLevel > int32_t(LogLevel::Verbose)) {
    return LogLevel::Verbose;
  }
  return static_cast<LogLevel>(aLevel);
}

}  // namespace halvane

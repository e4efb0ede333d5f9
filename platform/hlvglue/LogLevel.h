// The levels of the engine's log modules, and the mapping of configured numbers onto them.
#ifndef HLVGLUE_LOGLEVEL_H_
#define HLVGLUE_LOGLEVEL_H_

#include <stdint.h>

#include "platform/hlvglue/HlvglueExport.h"

namespace halvane {

enum class LogLevel : int32_t {
  Disabled = 0,
  Error = 1,
  Warning = 2,
  Info = 3,
  Debug = 4,
  Verbose = 5,
};

// Clamps a configured number into the levels: below 0 is Disabled, above 5 Verbose.
HLVGLUE_API LogLevel ToLogLevel(int32_t aLevel);

}  // namespace halvane

#endif  // HLVGLUE_LOGLEVEL_H_

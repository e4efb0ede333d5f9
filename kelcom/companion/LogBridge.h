// The logger behind the companion library's logging facade. A record of a module path that the
// engine has configured (an engine log module named with "::", or "path::*" for everything below
// it) is printed through the engine log module of that name; renderer errors (a "paintway"
// target) are also copied into the graphics critical log; everything else goes to a fallback
// logger on standard error, filtered by "COMPANION_LOG" in the engine's "HLV_LOG" syntax
// ("all:2,a::b:5"; "all" names every target; unset: errors only). Callable on any thread.
#ifndef KELCOM_COMPANION_LOGBRIDGE_H_
#define KELCOM_COMPANION_LOGBRIDGE_H_

#include <stddef.h>
#include <stdint.h>

#include "kelcom/base/Seam.h"

namespace halvane::companion {

// 0 off, 1 error, 2 warn, 3 info, 4 debug, 5 trace: the engine's levels 1 to 5 in the same order.
enum class CompanionLevel : uint8_t {
  Off = 0,
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
  Trace = 5
};

// One record as the facade hands it over; texts need not be terminated. A null module path is
// a record without one.
struct CompanionLogRecord {
  CompanionLevel mLevel;
  const char* mTarget;
  size_t mTargetLength;
  const char* mModulePath;
  size_t mModulePathLength;
  const char* mMessage;
  size_t mMessageLength;
};

// Where records go. Every text is NUL-terminated (cut at an embedded NUL).
struct CompanionLogHooks {
  // Prints aText through the engine log module aName at aLevel (1 to 5) when it is enabled.
  void (*logToModule)(const char* aName, int32_t aLevel, const char* aText);
  // Adds aText to the graphics critical log. Default: one note that the log is missing.
  void (*graphicsCriticalNote)(const char* aText);
  // Writes one finished line to standard error.
  void (*writeFallbackLine)(const char* aLine);
};

Seam<CompanionLogHooks>& CompanionLogSeam();
inline const CompanionLogHooks& GetCompanionLogHooks() { return CompanionLogSeam().Get(); }

// The fallback logger's filter read again from aFilter (null: "COMPANION_LOG" of the
// environment, or errors only); for start-up and tests.
void ConfigureFallbackLogger(const char* aFilter);
// Forgets every module path and deactivates the bridge; tests only.
void ResetLogBridgeForTesting();

// The level of the deepest configured entry for aPath (itself, then its "::" parents); false
// when none is configured. Exposed for the fuzzer; no allocation.
bool LookupModulePath(const char* aPath, size_t aLength, CompanionLevel* aLevel, bool* aPrefix,
                      size_t* aMatchedLength);

}  // namespace halvane::companion

extern "C" {

// The engine's log-module manager tells the companion library the level of a "::" module; a
// name ending in "::*" covers every path below it. Levels above 5 are off.
void set_companion_log_level(const char* aName, uint8_t aLevel);

// The facade's global maximum: records above it are dropped before they reach the logger.
uint8_t companion_log_max_level();

// The facade's entry for one record.
void companion_log(const halvane::companion::CompanionLogRecord* aRecord);

}  // extern "C"

#endif  // KELCOM_COMPANION_LOGBRIDGE_H_

// The services of neighbouring components that debug reports and logging call: the portable
// runtime's environment, clock and threads; the process's identity; the profiler's markers; the
// crash reporter's annotations; and the companion library's logger. Each group is one small
// table of functions with a working default, so the real neighbour installs its own when it
// exists and tests pin the clock, the process id and the thread names.
#ifndef KELCOM_DIAGNOSTICS_DIAGNOSTICSHOOKS_H_
#define KELCOM_DIAGNOSTICS_DIAGNOSTICSHOOKS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "platform/hlvglue/LogLevel.h"

namespace halvane {

// Environment, wall clock, threads and process identity.
struct DiagnosticsRuntime {
  // The value of a variable, or null when it is not set.
  const char* (*getEnv)(const char* aName);
  // Installs "name=value"; the text becomes part of the environment and must stay allocated.
  bool (*setEnv)(const char* aNameEqualsValue);
  // Microseconds since 1970-01-01 00:00:00 UTC.
  int64_t (*now)();
  // The calling thread's runtime object: one pointer per thread for its whole life.
  const void* (*currentThread)();
  // The name of a thread object, or null when it was never named.
  const char* (*threadName)(const void* aThread);
  // Whether the calling thread is the process's main thread.
  bool (*isMainThread)();
  // Whether this is the parent process (process type 0).
  bool (*isParentProcess)();
  uint32_t (*processId)();
  // The calling thread's last portable-runtime error number (KT_GetError); 0 when none.
  int32_t (*lastRuntimeError)();
};

// What a debug report hands to the profiler as its "DebugBreak" marker. Texts may be null.
struct DebugBreakMarkerData {
  const char* mSeverity;  // the marker label: "WARNING", "ASSERTION", "BREAK" or "ABORT"
  const char* mName;      // the message when not empty, else the expression when not empty
  const char* mMessage;
  const char* mExpression;
  const char* mFile;
  int32_t mLine;  // 0 when not known
};

// The profiler's marker recording. Nothing is recorded until a profiler installs these.
struct DiagnosticsProfilerHooks {
  // The profiler is active and not paused, or an external trace collection is on.
  bool (*wantsMarkers)();
  void (*addDebugBreakMarker)(const DebugBreakMarkerData& aData);
  // A "Log" marker named after the module, with the level's name and colour.
  void (*addLogMarker)(const char* aModuleName, LogLevel aLevel, const char* aMessage,
                       bool aCaptureStack);
};

// The crash reporter's annotations, used by aborts in the parent process.
struct DiagnosticsCrashReporterHooks {
  void (*appendNotes)(const char* aText);
  void (*recordAbortMessage)(const char* aText);
};

// The companion library's logger: it keeps the levels of its "::"-named modules.
struct DiagnosticsCompanionHooks {
  void (*setCompanionLogLevel)(const char* aName, LogLevel aLevel);
  // Makes the companion library panic with aMessage; does not return.
  void (*panic)(const char* aMessage);
  // Hands aMessage to the companion library's logger under aTarget.
  void (*log)(const char* aTarget, const char* aMessage);
};

// The preference service's reads, for the "logging." preferences. Each answers false when the
// preference does not exist or has another type.
struct DiagnosticsPreferenceHooks {
  bool (*getInt)(const char* aName, int32_t* aValue);
  bool (*getBool)(const char* aName, bool* aValue);
  // On success *aValue is a malloc'ed text that the caller frees.
  bool (*getString)(const char* aName, char** aValue);
};

// The installed tables. Install before the first report or log line, on the main thread.
Seam<DiagnosticsRuntime>& DiagnosticsRuntimeSeam();
inline const DiagnosticsRuntime& GetDiagnosticsRuntime() { return DiagnosticsRuntimeSeam().Get(); }
inline const DiagnosticsRuntime& DefaultDiagnosticsRuntime() {
  return DiagnosticsRuntimeSeam().Defaults();
}
inline void SetDiagnosticsRuntime(const DiagnosticsRuntime& aHooks) {
  DiagnosticsRuntimeSeam().Install(aHooks);
}

Seam<DiagnosticsProfilerHooks>& DiagnosticsProfilerSeam();
inline const DiagnosticsProfilerHooks& GetDiagnosticsProfilerHooks() {
  return DiagnosticsProfilerSeam().Get();
}
inline const DiagnosticsProfilerHooks& DefaultDiagnosticsProfilerHooks() {
  return DiagnosticsProfilerSeam().Defaults();
}
inline void SetDiagnosticsProfilerHooks(const DiagnosticsProfilerHooks& aHooks) {
  DiagnosticsProfilerSeam().Install(aHooks);
}

Seam<DiagnosticsCrashReporterHooks>& DiagnosticsCrashReporterSeam();
inline const DiagnosticsCrashReporterHooks& GetDiagnosticsCrashReporterHooks() {
  return DiagnosticsCrashReporterSeam().Get();
}
inline const DiagnosticsCrashReporterHooks& DefaultDiagnosticsCrashReporterHooks() {
  return DiagnosticsCrashReporterSeam().Defaults();
}
inline void SetDiagnosticsCrashReporterHooks(const DiagnosticsCrashReporterHooks& aHooks) {
  DiagnosticsCrashReporterSeam().Install(aHooks);
}

Seam<DiagnosticsPreferenceHooks>& DiagnosticsPreferenceSeam();
inline const DiagnosticsPreferenceHooks& GetDiagnosticsPreferenceHooks() {
  return DiagnosticsPreferenceSeam().Get();
}
inline const DiagnosticsPreferenceHooks& DefaultDiagnosticsPreferenceHooks() {
  return DiagnosticsPreferenceSeam().Defaults();
}
inline void SetDiagnosticsPreferenceHooks(const DiagnosticsPreferenceHooks& aHooks) {
  DiagnosticsPreferenceSeam().Install(aHooks);
}

Seam<DiagnosticsCompanionHooks>& DiagnosticsCompanionSeam();
inline const DiagnosticsCompanionHooks& GetDiagnosticsCompanionHooks() {
  return DiagnosticsCompanionSeam().Get();
}
inline const DiagnosticsCompanionHooks& DefaultDiagnosticsCompanionHooks() {
  return DiagnosticsCompanionSeam().Defaults();
}
inline void SetDiagnosticsCompanionHooks(const DiagnosticsCompanionHooks& aHooks) {
  DiagnosticsCompanionSeam().Install(aHooks);
}

}  // namespace halvane

#endif  // KELCOM_DIAGNOSTICS_DIAGNOSTICSHOOKS_H_

#include "kelcom/diagnostics/DiagnosticsHooks.h"

#include <pthread.h>

#include <atomic>

#include "kelcom/base/ProcessStops.h"
#include "platform/hlvglue/StartupState.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32.h"

namespace halvane {

namespace {

const char* DefaultGetEnv(const char* aName) { return KT_GetEnv(aName); }

bool DefaultSetEnv(const char* aNameEqualsValue) {
  return KT_SetEnv(aNameEqualsValue) == KT_SUCCESS;
}

int64_t DefaultNow() { return KT_Now(); }

const void* DefaultCurrentThread() { return KT_GetCurrentThread(); }

const char* DefaultThreadName(const void* aThread) {
  return KT_GetThreadName(static_cast<const KTThread*>(aThread));
}

// The main thread's kernel id is the process id.
bool DefaultIsMainThread() { return GetCurrentThreadId() == GetCurrentProcessId(); }

bool DefaultIsParentProcess() { return startup::sChildProcessType == 0; }

// The process id, asked of the system once; a forked child asks again.
std::atomic<uint32_t> sCachedProcessId{0};
void ForgetProcessId() { sCachedProcessId.store(0, std::memory_order_relaxed); }

uint32_t DefaultProcessId() {
  uint32_t pid = sCachedProcessId.load(std::memory_order_relaxed);
  if (!pid) {
    static const bool sRefreshedAfterFork = pthread_atfork(nullptr, nullptr, ForgetProcessId) == 0;
    pid = GetCurrentProcessId();
    // Without the fork handler every call asks the system.
    if (sRefreshedAfterFork) {
      sCachedProcessId.store(pid, std::memory_order_relaxed);
    }
  }
  return pid;
}

int32_t DefaultRuntimeError() { return KT_GetError(); }

bool NoMarkers() { return false; }
void IgnoreDebugBreakMarker(const DebugBreakMarkerData&) {}
void IgnoreLogMarker(const char*, LogLevel, const char*, bool) {}
void IgnoreAnnotation(const char*) {}
void IgnoreCompanionLevel(const char*, LogLevel) {}
// Without the companion library its panic is an ordinary stop with the message.
[[noreturn]] void DefaultCompanionPanic(const char* aMessage) {
  CrashWithReason(HLV_CrashPrintf("%s", aMessage ? aMessage : ""));
}
void IgnoreCompanionLog(const char*, const char*) {}

bool NoIntPref(const char*, int32_t*) { return false; }
bool NoBoolPref(const char*, bool*) { return false; }
bool NoStringPref(const char*, char**) { return false; }

// Constant-initialised, so reports and log lines from static constructors find them in place.
constinit Seam<DiagnosticsRuntime> sRuntimeSeam({
    .getEnv = DefaultGetEnv,
    .setEnv = DefaultSetEnv,
    .now = DefaultNow,
    .currentThread = DefaultCurrentThread,
    .threadName = DefaultThreadName,
    .isMainThread = DefaultIsMainThread,
    .isParentProcess = DefaultIsParentProcess,
    .processId = DefaultProcessId,
    .lastRuntimeError = DefaultRuntimeError,
});
constinit Seam<DiagnosticsProfilerHooks> sProfilerSeam({
    .wantsMarkers = NoMarkers,
    .addDebugBreakMarker = IgnoreDebugBreakMarker,
    .addLogMarker = IgnoreLogMarker,
});
constinit Seam<DiagnosticsCrashReporterHooks> sCrashReporterSeam({
    .appendNotes = IgnoreAnnotation,
    .recordAbortMessage = IgnoreAnnotation,
});
constinit Seam<DiagnosticsPreferenceHooks> sPreferenceSeam({
    .getInt = NoIntPref,
    .getBool = NoBoolPref,
    .getString = NoStringPref,
});
constinit Seam<DiagnosticsCompanionHooks> sCompanionSeam({
    .setCompanionLogLevel = IgnoreCompanionLevel,
    .panic = DefaultCompanionPanic,
    .log = IgnoreCompanionLog,
});

}  // namespace

Seam<DiagnosticsRuntime>& DiagnosticsRuntimeSeam() { return sRuntimeSeam; }
Seam<DiagnosticsProfilerHooks>& DiagnosticsProfilerSeam() { return sProfilerSeam; }
Seam<DiagnosticsCrashReporterHooks>& DiagnosticsCrashReporterSeam() { return sCrashReporterSeam; }
Seam<DiagnosticsPreferenceHooks>& DiagnosticsPreferenceSeam() { return sPreferenceSeam; }
Seam<DiagnosticsCompanionHooks>& DiagnosticsCompanionSeam() { return sCompanionSeam; }

}  // namespace halvane

#include "kelcom/diagnostics/DiagnosticsHooks.h"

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

uint32_t DefaultProcessId() { return GetCurrentProcessId(); }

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

constexpr DiagnosticsRuntime kDefaultRuntime = {
    DefaultGetEnv,          DefaultSetEnv,     DefaultNow,
    DefaultCurrentThread,   DefaultThreadName, DefaultIsMainThread,
    DefaultIsParentProcess, DefaultProcessId,  DefaultRuntimeError};
constexpr DiagnosticsProfilerHooks kDefaultProfiler = {NoMarkers, IgnoreDebugBreakMarker,
                                                       IgnoreLogMarker};
constexpr DiagnosticsCrashReporterHooks kDefaultCrashReporter = {IgnoreAnnotation,
                                                                 IgnoreAnnotation};
constexpr DiagnosticsPreferenceHooks kDefaultPreferences = {NoIntPref, NoBoolPref, NoStringPref};
constexpr DiagnosticsCompanionHooks kDefaultCompanion = {IgnoreCompanionLevel,
                                                         DefaultCompanionPanic, IgnoreCompanionLog};

// Constant-initialised, so reports and log lines from static constructors find them in place.
constinit DiagnosticsRuntime sRuntime = kDefaultRuntime;
constinit DiagnosticsProfilerHooks sProfiler = kDefaultProfiler;
constinit DiagnosticsCrashReporterHooks sCrashReporter = kDefaultCrashReporter;
constinit DiagnosticsPreferenceHooks sPreferences = kDefaultPreferences;
constinit DiagnosticsCompanionHooks sCompanion = kDefaultCompanion;

}  // namespace

DiagnosticsRuntime DefaultDiagnosticsRuntime() { return kDefaultRuntime; }
DiagnosticsPreferenceHooks DefaultDiagnosticsPreferenceHooks() { return kDefaultPreferences; }
DiagnosticsProfilerHooks DefaultDiagnosticsProfilerHooks() { return kDefaultProfiler; }
DiagnosticsCrashReporterHooks DefaultDiagnosticsCrashReporterHooks() {
  return kDefaultCrashReporter;
}
DiagnosticsCompanionHooks DefaultDiagnosticsCompanionHooks() { return kDefaultCompanion; }

const DiagnosticsRuntime& GetDiagnosticsRuntime() { return sRuntime; }
void SetDiagnosticsRuntime(const DiagnosticsRuntime& aRuntime) { sRuntime = aRuntime; }
const DiagnosticsProfilerHooks& GetDiagnosticsProfilerHooks() { return sProfiler; }
void SetDiagnosticsProfilerHooks(const DiagnosticsProfilerHooks& aHooks) { sProfiler = aHooks; }
const DiagnosticsCrashReporterHooks& GetDiagnosticsCrashReporterHooks() { return sCrashReporter; }
void SetDiagnosticsCrashReporterHooks(const DiagnosticsCrashReporterHooks& aHooks) {
  sCrashReporter = aHooks;
}
const DiagnosticsPreferenceHooks& GetDiagnosticsPreferenceHooks() { return sPreferences; }
void SetDiagnosticsPreferenceHooks(const DiagnosticsPreferenceHooks& aHooks) {
  sPreferences = aHooks;
}
const DiagnosticsCompanionHooks& GetDiagnosticsCompanionHooks() { return sCompanion; }
void SetDiagnosticsCompanionHooks(const DiagnosticsCompanionHooks& aHooks) { sCompanion = aHooks; }

}  // namespace halvane

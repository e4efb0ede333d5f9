/*
 * Holds the replaceable table of crash reporter hooks, with defaults that act as if crash
 * reporting were switched off, and helpers that record annotations by name. A helper first has the
 * current table turn the name into a number, then passes that number and the value to the hook for
 * its type. With the defaults the lookup fails, so nothing is recorded. Callers need not check
 * whether reporting is on.
 */
#include "toolkit/vre/CrashReporterHooks.h"

namespace halvane::vre {

namespace {

// Each default that returns a bqresult gives this code, so callers can tell reporting being off
// from success.
constexpr bqresult kOff = BQ_ERROR_NOT_INITIALIZED;

bool ReportingOff() { return false; }
bqresult OffHandler(const bqAString&, bool) { return kOff; }
bqresult Off() { return kOff; }
bool NoServerURL(bqACString&) { return false; }
bqresult OffCString(const bqACString&) { return kOff; }
bool NoDumpDirectory(bqAString&) { return false; }
bqresult OffString(const bqAString&) { return kOff; }
// Like the other defaults with an out parameter, this leaves it untouched, so callers must check
// the return value before reading it.
bool NoCrashFile(const bqAString&, bqIFile**) { return false; }
bool NoAnnotation(const bqACString&, uint32_t*) { return false; }
bqresult OffCopy(uint32_t, const bqACString&) { return kOff; }
bqresult OffBool(uint32_t, bool) { return kOff; }
bqresult OffU32(uint32_t, uint32_t) { return kOff; }
bqresult OffUnrecord(uint32_t) { return kOff; }
bool NotAllowed(uint32_t) { return false; }
bqresult OffMemory(uint64_t, uint64_t) { return kOff; }
bqresult OffMinidump(void*) { return kOff; }
bqresult OffGetSubmit(bool*) { return kOff; }
bqresult OffSetSubmit(bool) { return kOff; }
bqresult OffLocation(bqIFile**) { return kOff; }
void ForgetReport(bqIFile*) {}
bqresult OffStart(const CrashReportingStart&) { return kOff; }
void NoProfileCrashes(const bqAString&) {}
void NoHeapOption(bool) {}
bqresult OffRegister(uint32_t, const bool*) { return kOff; }
void NoHelper() {}

// constinit requires the table to be initialised at compile time, so code running in other files'
// static initialisers already finds working defaults. Designated initialisers must follow the
// declaration order of CrashReporterHooks.
constinit Seam<CrashReporterHooks> sCrashReporterSeam({
    .startCrashReporting = OffStart,
    .useProfileForCrashes = NoProfileCrashes,
    .recordCPUInfoInBackground = Off,
    .switchContextHeapOption = NoHeapOption,
    .registerAnnotationBool = OffRegister,
    .stopCrashHelper = NoHelper,
    .isCrashReportingOn = ReportingOff,
    .setExceptionHandler = OffHandler,
    .removeExceptionHandler = Off,
    .getServerURL = NoServerURL,
    .setServerURL = OffCString,
    .readDumpDirectory = NoDumpDirectory,
    .changeDumpDirectory = OffString,
    .getMinidumpForID = NoCrashFile,
    .getExtraFileForID = NoCrashFile,
    .lookUpAnnotation = NoAnnotation,
    .recordAnnotationCopy = OffCopy,
    .recordAnnotationBool = OffBool,
    .recordAnnotationU32 = OffU32,
    .unrecordAnnotation = OffUnrecord,
    .isAnnotationAllowedForReport = NotAllowed,
    .addToNotes = OffCString,
    .registerAppMemory = OffMemory,
    .writeMinidumpForException = OffMinidump,
    .getSubmitReports = OffGetSubmit,
    .setSubmitReports = OffSetSubmit,
    .updateCrashEventsDir = Off,
    .defaultMemoryReportLocation = OffLocation,
    .rememberMemoryReport = ForgetReport,
});

}  // namespace

Seam<CrashReporterHooks>& CrashReporterSeam() { return sCrashReporterSeam; }

// Asks the current hooks on each call and caches nothing, so a name that was unknown under the
// defaults can be found once other hooks are installed.
std::optional<uint32_t> CrashAnnotationNamed(const char* aName) {
  uint32_t annotation = 0;
  if (!GetCrashReporterHooks().lookUpAnnotation(bqDependentCString(aName), &annotation)) {
    return std::nullopt;
  }
  return annotation;
}

// Beware of overload choice: a string literal passed as the value converts to bool in preference
// to a string object, and a plain int is ambiguous between bool and uint32_t. Pass a value of the
// exact type.
void RecordCrashAnnotation(const char* aName, bool aValue) {
  if (std::optional<uint32_t> annotation = CrashAnnotationNamed(aName)) {
    (void)GetCrashReporterHooks().recordAnnotationBool(*annotation, aValue);  // off: not kept
  }
}

void RecordCrashAnnotation(const char* aName, uint32_t aValue) {
  if (std::optional<uint32_t> annotation = CrashAnnotationNamed(aName)) {
    (void)GetCrashReporterHooks().recordAnnotationU32(*annotation, aValue);  // off: not kept
  }
}

// An unknown name is dropped silently here, as in the other two overloads.
void RecordCrashAnnotation(const char* aName, const bqACString& aValue) {
  if (std::optional<uint32_t> annotation = CrashAnnotationNamed(aName)) {
    (void)GetCrashReporterHooks().recordAnnotationCopy(*annotation, aValue);  // off: not kept
  }
}

}  // namespace halvane::vre

/*
 * Connects the engine's hook tables to the crash reporter through small adapters. The hooks use
 * plain types such as numbers, file objects and untyped pointers; the adapters check and convert
 * these, then call the functions that do the work. Two hook tables are filled completely. The
 * other three are shared with other owners, so they are read, changed in one entry and installed
 * again, and the reset puts back only that entry.
 */
#include "toolkit/mayday/CrashReporterNeighbours.h"

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/threads/ThreadsHooks.h"
#include "platform/hlvglue/RuntimeExceptionModule.h"
#include "toolkit/mayday/BrowserCrashReporting.h"
#include "toolkit/mayday/CrashAnnotations.h"
#include "toolkit/mayday/CrashHelperGlue.h"
#include "toolkit/mayday/ExceptionHandler.h"
#include "toolkit/vre/CrashReporterHooks.h"
#include "toolkit/vre/StartupNeighbours.h"

namespace Mayday {

namespace {

// A bare cast with no check of its own; callers test Valid first, because the number comes from
// outside and is used as an annotation's index.
Annotation Id(uint32_t aAnnotation) { return Annotation(aAnnotation); }
bool Valid(uint32_t aAnnotation) { return aAnnotation < kAnnotationCount; }

bqresult Install(const bqAString& aDirectory, bool aForce) {
  return SetExceptionHandler(aDirectory, aForce ? Force::Yes : Force::No);
}
bqresult SetURL(const bqACString& aURL) {
  SetServerURL(aURL);
  return BQ_OK;
}
// Turns a path lookup by identifier into a file object. False covers both a lookup that finds
// nothing and a path from which no file object can be made.
bool FileFor(bool (*aLookUp)(const bqAString&, bqAString&), const bqAString& aId,
             bqIFile** aResult) {
  bqString path;
  return aLookUp(aId, path) && BQ_SUCCEEDED(BQ_NewLocalFile(path, aResult));
}
bool MinidumpFile(const bqAString& aId, bqIFile** aResult) {
  return FileFor(
      [](const bqAString& aFor, bqAString& aPath) { return GetMinidumpForID(aFor, aPath); }, aId,
      aResult);
}
bool ExtraFile(const bqAString& aId, bqIFile** aResult) {
  return FileFor(GetExtraFileForID, aId, aResult);
}
// An unknown key leaves *aAnnotation as it was; read it only when the result is true.
bool LookUp(const bqACString& aKey, uint32_t* aAnnotation) {
  std::optional<Annotation> found = LookUpAnnotation(aKey);
  if (!found) return false;
  *aAnnotation = uint32_t(*found);
  return true;
}
bqresult Copy(uint32_t aAnnotation, const bqACString& aValue) {
  return Valid(aAnnotation) ? RecordAnnotationCopy(Id(aAnnotation), aValue) : BQ_ERROR_INVALID_ARG;
}
bqresult Bool(uint32_t aAnnotation, bool aValue) {
  return Valid(aAnnotation) ? RecordAnnotationBool(Id(aAnnotation), aValue) : BQ_ERROR_INVALID_ARG;
}
bqresult U32(uint32_t aAnnotation, uint32_t aValue) {
  return Valid(aAnnotation) ? RecordAnnotationU32(Id(aAnnotation), aValue) : BQ_ERROR_INVALID_ARG;
}
bqresult Unrecord(uint32_t aAnnotation) {
  return Valid(aAnnotation) ? UnrecordAnnotation(Id(aAnnotation)) : BQ_ERROR_INVALID_ARG;
}
bool Allowed(uint32_t aAnnotation) {
  return Valid(aAnnotation) && IsAnnotationAllowedForReport(Id(aAnnotation));
}
// The hook passes an untyped pointer so that its users need no Windows types; it must point to an
// EXCEPTION_POINTERS.
bqresult Minidump(void* aException) {
  return WriteMinidumpForException(static_cast<EXCEPTION_POINTERS*>(aException));
}
bqresult MemoryLocation(bqIFile** aResult) {
  bqString path;
  // BQ_TRY returns early with the error, so no file object is made from an empty path.
  BQ_TRY(DefaultMemoryReportLocation(path));
  return BQ_NewLocalFile(path, aResult);
}
// A null file or one without a path is ignored, and the report remembered earlier stays in place.
void Remember(bqIFile* aFile) {
  bqString path;
  if (aFile && BQ_SUCCEEDED(aFile->GetPath(path))) RememberMemoryReport(path);
}

// Registers the address, not the value at this moment, so the bool must stay alive for as long as
// it is registered. The check for recording comes first because the registration's own result is
// dropped.
bqresult RegisterBool(uint32_t aAnnotation, const bool* aAddress) {
  if (!Valid(aAnnotation)) return BQ_ERROR_INVALID_ARG;
  if (!IsRecordingOn()) return BQ_ERROR_NOT_INITIALIZED;
  (void)RegisterAnnotationBool(Id(aAnnotation), aAddress);  // the previous address is not needed
  return BQ_OK;
}

// Annotations named by text from code that does not see the table.
void AnnotateByName(const char* aKey, const char* aValue) {
  // A name that is not in the table is dropped silently. A null value removes the annotation
  // instead of recording an empty one.
  std::optional<Annotation> annotation = LookUpAnnotation(bqDependentCString(aKey));
  if (!annotation) return;
  // Without crash reporting there is nothing to record into.
  (void)(aValue ? RecordAnnotationCString(*annotation, aValue) : UnrecordAnnotation(*annotation));
}
void AnnotateShutdownReason(const char* aReason) {
  (void)RecordAnnotationCString(Annotation::ShutdownReason, aReason);  // off: not recorded
}
void AppendNotes(const char* aText) {
  (void)AddToNotes(bqDependentCString(aText));  // off: not recorded
}
void RecordAbortMessage(const char* aText) {
  (void)RecordAnnotationCString(Annotation::AbortMessage, aText);  // off: not recorded
}

}  // namespace

// Fills the seams. For the shared tables each read, change and install is a separate step with no
// lock here, so nobody else may install hooks at the same time.
void InstallCrashReporterNeighbours() {
  halvane::vre::CrashReporterSeam().Install({
      .startCrashReporting = StartBrowserCrashReporting,
      .useProfileForCrashes = UseProfileForCrashes,
      .recordCPUInfoInBackground = RecordCPUInfoInBackground,
      .switchContextHeapOption = SwitchContextHeapOption,
      .registerAnnotationBool = RegisterBool,
      .stopCrashHelper = StopWreckaid,
      .isCrashReportingOn = IsCrashReportingOn,
      .setExceptionHandler = Install,
      .removeExceptionHandler = RemoveExceptionHandler,
      .getServerURL = GetServerURL,
      .setServerURL = SetURL,
      .readDumpDirectory = ReadDumpDirectory,
      .changeDumpDirectory = ChangeDumpDirectory,
      .getMinidumpForID = MinidumpFile,
      .getExtraFileForID = ExtraFile,
      .lookUpAnnotation = LookUp,
      .recordAnnotationCopy = Copy,
      .recordAnnotationBool = Bool,
      .recordAnnotationU32 = U32,
      .unrecordAnnotation = Unrecord,
      .isAnnotationAllowedForReport = Allowed,
      .addToNotes = AddToNotes,
      .registerAppMemory = RegisterAppMemory,
      .writeMinidumpForException = Minidump,
      .getSubmitReports = GetSubmitReports,
      .setSubmitReports = SetSubmitReports,
      .updateCrashEventsDir = UpdateCrashEventsDir,
      .defaultMemoryReportLocation = MemoryLocation,
      .rememberMemoryReport = Remember,
  });
  // Start from the hooks now in force: Install replaces the whole table, so a fresh one would lose
  // entries set by others.
  halvane::vre::StartupNeighbours startup = halvane::vre::GetStartupNeighbours();
  startup.unregisterRuntimeExceptionModule = UnregisterRuntimeExceptionModule;
  halvane::vre::StartupNeighboursSeam().Install(startup);
  halvane::DiagnosticsCrashReporterSeam().Install(
      {.appendNotes = AppendNotes, .recordAbortMessage = RecordAbortMessage});
  // The same pattern for the threads' hooks: only annotateCrashReport changes.
  halvane::ThreadsServiceHooks threads = halvane::GetThreadsServiceHooks();
  threads.annotateCrashReport = AnnotateByName;
  halvane::ThreadsServiceSeam().Install(threads);
  halvane::AppShutdownHooks shutdown = halvane::AppShutdownSeam().Get();
  shutdown.annotateShutdownReason = AnnotateShutdownReason;
  halvane::AppShutdownSeam().Install(shutdown);
}

// Undoes the installation seam by seam. The two tables filled completely are reset; in the shared
// ones the single entry goes back to its default, not to what was there before the installation.
void ResetCrashReporterNeighbours() {
  halvane::vre::CrashReporterSeam().Reset();
  halvane::vre::StartupNeighbours startup = halvane::vre::GetStartupNeighbours();
  startup.unregisterRuntimeExceptionModule =
      halvane::vre::StartupNeighboursSeam().Defaults().unregisterRuntimeExceptionModule;
  halvane::vre::StartupNeighboursSeam().Install(startup);
  halvane::DiagnosticsCrashReporterSeam().Reset();
  halvane::ThreadsServiceHooks threads = halvane::GetThreadsServiceHooks();
  threads.annotateCrashReport = halvane::ThreadsServiceSeam().Defaults().annotateCrashReport;
  halvane::ThreadsServiceSeam().Install(threads);
  // Taken from the table in force now, so hooks that others installed since start-up survive the
  // reset.
  halvane::AppShutdownHooks shutdown = halvane::AppShutdownSeam().Get();
  shutdown.annotateShutdownReason = halvane::AppShutdownSeam().Defaults().annotateShutdownReason;
  halvane::AppShutdownSeam().Install(shutdown);
}

}  // namespace Mayday

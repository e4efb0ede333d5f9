// The crash-reporting operations that the engine main's phases call and that the runtime
// information component forwards scripts to. Without crash reporting wired in, the seam's
// defaults answer as crash reporting that is off does (every recording and query operation
// BQ_ERROR_NOT_INITIALIZED, no annotation names known, nothing installed). One seam (see
// kelcom/base/Seam.h).
#ifndef TOOLKIT_VRE_CRASHREPORTERHOOKS_H_
#define TOOLKIT_VRE_CRASHREPORTERHOOKS_H_

#include <stdint.h>

#include <optional>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

class bqIFile;

namespace halvane::vre {

// What the initialisation phase hands over when it turns crash reporting on; the texts may be
// null when the application data lack them.
struct CrashReportingStart {
  const char16_t* mEngineDirectory = nullptr;
  const char16_t* mAppDataDirectory = nullptr;
  const char* mServerURL = nullptr;
  const char* mVendor = nullptr;
  const char* mName = nullptr;
  const char* mId = nullptr;
  const char* mVersion = nullptr;
  const char* mBuildId = nullptr;
  const char* mBackgroundTaskName = nullptr;
  bool mHeadless = false;
  int mArgc = 0;
  const char* const* mArgv = nullptr;
};

struct CrashReporterHooks {
  // The initialisation phase's crash steps: the crash helper, the exception handler, the crash
  // directories, the start-up annotations and the restart arguments. BQ_OK when the handler is
  // installed; otherwise crash reporting stays off.
  bqresult (*startCrashReporting)(const CrashReportingStart& aStart);
  // Once a profile is chosen: its "minidumps" becomes the dump directory (with crash reporting
  // on) and its crash-event directory is set up.
  void (*useProfileForCrashes)(const bqAString& aProfileDirectory);
  // The processor annotations, gathered on a background thread.
  bqresult (*recordCPUInfoInBackground)();
  // Whether dumps include the heap of the crashing context.
  void (*switchContextHeapOption)(bool aOn);
  // A live annotation read from aAddress at crash time.
  bqresult (*registerAnnotationBool)(uint32_t aAnnotation, const bool* aAddress);
  // Ends the crash helper that startCrashReporting launched.
  void (*stopCrashHelper)();
  bool (*isCrashReportingOn)();
  // Installs the exception handler with the executable directory's path (aForce: even when
  // reporting is disabled by the environment).
  bqresult (*setExceptionHandler)(const bqAString& aXreDirectory, bool aForce);
  bqresult (*removeExceptionHandler)();
  // False when no server address is set.
  bool (*getServerURL)(bqACString& aURL);
  bqresult (*setServerURL)(const bqACString& aURL);
  // False when no dump directory is set.
  bool (*readDumpDirectory)(bqAString& aPath);
  bqresult (*changeDumpDirectory)(const bqAString& aPath);
  // A crash's minidump or extra file; false when absent.
  bool (*getMinidumpForID)(const bqAString& aID, bqIFile** aResult);
  bool (*getExtraFileForID)(const bqAString& aID, bqIFile** aResult);
  // The annotation a key names; false for no annotation.
  bool (*lookUpAnnotation)(const bqACString& aKey, uint32_t* aAnnotation);
  bqresult (*recordAnnotationCopy)(uint32_t aAnnotation, const bqACString& aValue);
  bqresult (*recordAnnotationBool)(uint32_t aAnnotation, bool aValue);
  bqresult (*recordAnnotationU32)(uint32_t aAnnotation, uint32_t aValue);
  bqresult (*unrecordAnnotation)(uint32_t aAnnotation);
  bool (*isAnnotationAllowedForReport)(uint32_t aAnnotation);
  bqresult (*addToNotes)(const bqACString& aText);
  bqresult (*registerAppMemory)(uint64_t aAddress, uint64_t aLength);
  bqresult (*writeMinidumpForException)(void* aExceptionInfo);
  bqresult (*getSubmitReports)(bool* aSubmit);
  bqresult (*setSubmitReports)(bool aSubmit);
  bqresult (*updateCrashEventsDir)();
  // Where a memory report belongs, and remembering one that was written (null: none).
  bqresult (*defaultMemoryReportLocation)(bqIFile** aResult);
  void (*rememberMemoryReport)(bqIFile* aFile);
};

Seam<CrashReporterHooks>& CrashReporterSeam();
inline const CrashReporterHooks& GetCrashReporterHooks() { return CrashReporterSeam().Get(); }

// The annotation of that name; none while crash reporting is not wired in.
std::optional<uint32_t> CrashAnnotationNamed(const char* aName);
// Records an annotation by name; with crash reporting off nothing is recorded.
void RecordCrashAnnotation(const char* aName, bool aValue);
void RecordCrashAnnotation(const char* aName, uint32_t aValue);
void RecordCrashAnnotation(const char* aName, const bqACString& aValue);

}  // namespace halvane::vre

#endif  // TOOLKIT_VRE_CRASHREPORTERHOOKS_H_

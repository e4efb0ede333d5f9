// The crash-reporting operations that the runtime information component forwards scripts to.
// Crash reporting is not in the tree yet: until it is, the seam's defaults answer as crash
// reporting that is off does (every recording and query operation BQ_ERROR_NOT_INITIALIZED, no
// annotation names known). One seam (see kelcom/base/Seam.h).
#ifndef TOOLKIT_VRE_CRASHREPORTERHOOKS_H_
#define TOOLKIT_VRE_CRASHREPORTERHOOKS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

class bqIFile;

namespace halvane::vre {

struct CrashReporterHooks {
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

}  // namespace halvane::vre

#endif  // TOOLKIT_VRE_CRASHREPORTERHOOKS_H_

#include "toolkit/mayday/BrowserCrashReporting.h"

#include "platform/hlvglue/RuntimeExceptionModule.h"
#include "platform/win/kernel32.h"
#include "toolkit/mayday/CrashAnnotations.h"
#include "toolkit/mayday/CrashHelperGlue.h"
#include "toolkit/mayday/ExceptionHandler.h"

namespace Mayday {

namespace {

void RecordWhenSet(Annotation aAnnotation, const char* aValue) {
  if (aValue && *aValue) (void)RecordAnnotationCString(aAnnotation, aValue);  // on: cannot fail
}

}  // namespace

bqresult StartBrowserCrashReporting(const BrowserCrashSetup& aSetup) {
  if (aSetup.mServerURL) SetServerURL(bqDependentCString(aSetup.mServerURL));
  bqString engine(aSetup.mEngineDirectory ? aSetup.mEngineDirectory : u"");
  // The start goes on without a helper: children then get no crash options.
  (void)LaunchWreckaid(engine);
  bqresult rv = SetExceptionHandler(engine, Force::No);
  if (BQ_FAILED(rv) || !IsCrashReportingOn()) {
    UnregisterRuntimeExceptionModule();
    return BQ_FAILED(rv) ? rv : BQ_ERROR_NOT_INITIALIZED;
  }
  bqString appData(aSetup.mAppDataDirectory ? aSetup.mAppDataDirectory : u"");
  if (!appData.IsEmpty()) SetupAppDataCrashDirs(appData);
  (void)RecordAnnotationBool(Annotation::StartupCrash, true);  // on: cannot fail
  RecordWhenSet(Annotation::Vendor, aSetup.mVendor);
  RecordWhenSet(Annotation::ProductName, aSetup.mName);
  RecordWhenSet(Annotation::ProductID, aSetup.mId);
  RecordWhenSet(Annotation::Version, aSetup.mVersion);
  RecordWhenSet(Annotation::BuildID, aSetup.mBuildId);
  RecordWhenSet(Annotation::ReleaseChannel, "default");
  (void)RecordPlatformAnnotations();  // a release that cannot be read is left out
  RecordWhenSet(Annotation::BackgroundTaskName, aSetup.mBackgroundTaskName);
  (void)RecordAnnotationBool(Annotation::BackgroundTaskMode, aSetup.mBackgroundTaskName != nullptr);
  (void)RecordAnnotationBool(Annotation::HeadlessMode, aSetup.mHeadless);
  BQ_TRY(ExportRestartArguments(aSetup.mArgc, aSetup.mArgv));
  if (!appData.IsEmpty()) {
    // Without them the client finds no data directory; the dumps are still written.
    (void)PrepareCrashDataDirectories(appData);
  }
  return BQ_OK;
}

void UseProfileForCrashes(const bqAString& aProfileDirectory) {
  if (IsCrashReportingOn()) {
    bqString minidumps(aProfileDirectory);
    minidumps.AppendChars(u"\\minidumps");
    if (CreateDirectoryW(minidumps.get(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
      (void)ChangeDumpDirectory(minidumps);  // installed: cannot fail
    }
  }
  SetupProfileCrashDirs(aProfileDirectory);
}

}  // namespace Mayday

// The browser process's exception handler and its crash files: installation and removal, the
// crash-data, events and pending directories, the environment handed to the crash-report client,
// the settings file and the lookup of dumps by identifier. At a crash the handler writes
// "<id>.dmp", "<id>.extra", the event file and "LastCrash", starts the client "mayday" and ends
// the process with exit code 1. Installation, removal and the directory setters run on the main
// thread; the crash path runs on the handler's own thread and allocates nothing. Paths are in
// Windows form.
#ifndef TOOLKIT_MAYDAY_EXCEPTIONHANDLER_H_
#define TOOLKIT_MAYDAY_EXCEPTIONHANDLER_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"
#include "platform/win/kernel32_exceptions.h"
#include "toolkit/mayday/CrashAnnotations.h"

namespace Mayday {

enum class Force : bool { No = false, Yes = true };

// aEngineDirectory: where "mayday.exe" lies.
bqresult SetExceptionHandler(const bqAString& aEngineDirectory, Force aForce);
bqresult RemoveExceptionHandler();
bool IsCrashReportingOn();

bqresult PrepareCrashDataDirectories(const bqAString& aAppData);
void SetupAppDataCrashDirs(const bqAString& aAppData);
void SetupProfileCrashDirs(const bqAString& aProfile);
// aDirectory null: only the "CRASHES_EVENTS_DIR" override applies.
void UseCrashEventsDirectory(const bqAString* aDirectory);
bqresult UpdateCrashEventsDir();
bqresult ExportRestartArguments(int aArgc, const char* const* aArgv);

bqresult ChangeDumpDirectory(const bqAString& aPath);
bool ReadDumpDirectory(bqAString& aPath);

// The "submit_report" member of "mayday_settings.json" under the application data's
// "Crash Reports".
bqresult GetSubmitReports(bool* aSubmit);
bqresult SetSubmitReports(bool aSubmit);

void RememberMemoryReport(const bqAString& aPath);
bqresult DefaultMemoryReportLocation(bqAString& aPath);
void SwitchContextHeapOption(bool aOn);
void RequestAllThreadsInReport();

bqresult WriteMinidumpForException(EXCEPTION_POINTERS* aException);
bqresult RegisterAppMemory(uint64_t aAddress, uint64_t aLength);

bool PendingDirectoryFile(bqAString& aPath);
// aName: the pair name of a paired dump ("<id>-<name>.dmp"), or null.
bool GetMinidumpForID(const bqAString& aId, bqAString& aPath, const bqAString* aName = nullptr);
bool GetExtraFileForID(const bqAString& aId, bqAString& aPath);
bool ExtraFileBesideMinidump(const bqAString& aMinidump, bqAString& aExtra);
bool MinidumpIdentifierOf(const bqAString& aMinidump, bqAString& aId);
void RemoveFilesOfIdentifier(const bqAString& aId, const bqAString* aName = nullptr);

// The filter of the browser process: floating-point exceptions go on to the saved filter
// without a dump, everything else is dumped.
int BrowserCrashFilter(void* aContext, EXCEPTION_POINTERS* aException);

namespace detail {
// Looks up a directory-service key ("UAppData", "ProfD", "ProfDS") as a path; tests replace it.
using DirectoryLookup = bool (*)(const char* aKey, bqAString& aPath);
void SetDirectoryLookup(DirectoryLookup aLookup);
// Whether the process runs a background task (no event file, no client at a crash).
using BackgroundTaskQuery = bool (*)();
void SetBackgroundTaskQuery(BackgroundTaskQuery aQuery);
// The observer notification after the submit setting changed; false without observer service.
using SubmitNotifier = bool (*)();
void SetSubmitNotifier(SubmitNotifier aNotifier);
// Reads or writes the settings file at aPath (aWrite null: read into *aValue).
bqresult AccessSubmitReportsSetting(const bqAString& aPath, const bool* aWrite, bool* aValue);
bool PendingDirectory(bqAString& aPath);
// Writes a dump without an exception of a thread of a process (this process: the calling
// thread) into the handler's dump directory; aPath receives its path. False without a handler.
bool WriteProcessMinidump(uint32_t aProcessId, uint32_t aThreadId, bqAString& aPath);
// Whether dumps go to the crash-report client (neither "HLV_MAYDAY_NO_REPORT" nor
// "HLV_MAYDAY_FULLDUMP" is set).
bool ReportingToClient();
// The memory report to keep beside a dump; false when none is set.
bool MemoryReportPath(bqAString& aPath);
}  // namespace detail

}  // namespace Mayday

#endif  // TOOLKIT_MAYDAY_EXCEPTIONHANDLER_H_

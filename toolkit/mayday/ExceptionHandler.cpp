/*
 * Runs crash reporting for the browser process, from installation to the report left on disk.
 * SetExceptionHandler creates the kit that catches crashes, with BrowserCrashFilter choosing what
 * to dump and OnMinidumpWritten writing the files around the dump and starting the crash-report
 * client. The directory functions prepare fixed path buffers beforehand, so that the crash path
 * reads them without locks or allocation. sKit tells whether reporting is on, and many functions
 * do nothing or fail without it. The rest finds, names and removes dump files and keeps the user's
 * choice to submit reports.
 */
#include "toolkit/mayday/ExceptionHandler.h"

#include <json/json.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <charconv>
#include <string>
#include <string_view>

#include "kelcom/base/JsonNesting.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/RuntimeExceptionModule.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32.h"
#include "toolkit/components/backgroundtasks/BackgroundTasks.h"
#include "toolkit/mayday/CrashHelperGlue.h"
#include "toolkit/mayday/ExceptionHandlerKit.h"

namespace Mayday {

namespace {

using halvane::detail::MutexAutoLock;
using halvane::detail::MutexImpl;

constexpr size_t kPathUnits = kMaxPathUnits;  // 260: longer crash-time paths are cut
constexpr size_t kCommandLineUnits = 528;
constexpr uint32_t kDumpTypeFull = 2;         // full memory
constexpr uint32_t kDumpTypeDefault = 0x824;  // handles, unloaded modules, memory info

// Installation state. sDumpPathLock guards installation, removal and the client-launch flag.
MutexImpl& DumpPathLock() {
  static MutexImpl* lock = new MutexImpl();  // lives until the process ends
  return *lock;
}
ExceptionHandlerKit* sKit = nullptr;
// ReportingToClient's answer at installation, kept so that the crash path need not read the
// environment.
std::atomic<bool> sReport{true};
std::atomic<bool> sClientLaunch{false};
uint32_t sDumpType = kDumpTypeDefault;
LPTOP_LEVEL_EXCEPTION_FILTER sSavedFilter = nullptr;
// True means filter changes pass straight through. It starts that way and returns to it on
// removal, because the hook itself stays in place until the process ends.
std::atomic<bool> sInterceptionOff{true};
winpal::TopLevelFilterSetter sRealSetFilter = nullptr;
DWORD sInstallerThread = 0;

// Paths as UTF-16, each terminated; empty = not set. They change on the main thread and are
// read by the crash path without locking.
char16_t sClientPath[kCommandLineUnits + 1];
char16_t sLastCrashPath[kPathUnits + 1];
char16_t sEventsDirectory[kPathUnits + 1];
char16_t sPendingDirectory[kPathUnits + 1];
char16_t sMemoryReportPath[kPathUnits + 1];
bqString sDefaultMemoryReport;

// Crash-time buffers.
char16_t sMinidumpPath[kPathUnits + 1];
char16_t sMemoryCopyPath[kPathUnits + 1];
char16_t sEventPath[kPathUnits + 1];
char16_t sExtraPath[kPathUnits + 1];
// Has to be writable memory: CreateProcessW may change the command line it is given.
char16_t sCommandLine[kCommandLineUnits + 1];

bool DefaultDirectoryLookup(const char* aKey, bqAString& aPath) {
  bqCOMPtr<bqIProperties> directories;
  if (BQ_FAILED(
          CallGetServiceByContractID(BQ_DIRECTORY_SERVICE_CONTRACTID, bqIProperties::kIID,
                                     reinterpret_cast<void**>(getter_AddRefs(directories))))) {
    return false;
  }
  bqCOMPtr<bqIFile> file;
  if (BQ_FAILED(
          directories->Get(aKey, bqIFile::kIID, reinterpret_cast<void**>(getter_AddRefs(file)))) ||
      !file) {
    return false;
  }
  return BQ_SUCCEEDED(file->GetPath(aPath));
}
bool InBackgroundTask() { return halvane::BackgroundTasks::InBackgroundTaskMode(); }
bool NotifyObservers() {
  bqCOMPtr<bqIObserverService> observers = halvane::services::GetObserverService();
  if (!observers) return false;
  (void)observers->NotifyObservers(nullptr, "submit-reports-pref-changed", nullptr);  // no reply
  return true;
}
// These three can be replaced through the detail setters at the end; a null there brings back the
// defaults named here.
detail::DirectoryLookup sDirectoryLookup = DefaultDirectoryLookup;
detail::BackgroundTaskQuery sBackgroundTask = InBackgroundTask;
detail::SubmitNotifier sSubmitNotifier = NotifyObservers;

bool EnvSet(const char* aName) {
  const char* value = KT_GetEnv(aName);
  // A variable that is set but empty counts as not set.
  return value && *value;
}

bool ReportingToClient() { return detail::ReportingToClient(); }

// Copies aIn into a fixed buffer of aRoom units, cut at aRoom.
size_t Put(char16_t* aOut, size_t aAt, const char16_t* aIn, size_t aRoom) {
  // Accepts null as empty text. The buffer needs aRoom + 1 units, because the terminator is
  // written even when the text fills the room.
  for (size_t i = 0; aIn && aIn[i] && aAt < aRoom; ++i) aOut[aAt++] = aIn[i];
  aOut[aAt] = 0;
  return aAt;
}
void Store(char16_t* aOut, const bqAString& aIn) {
  // Cuts at 260 units; the buffers hold 261, so the terminator fits.
  size_t length = aIn.Length() < kPathUnits ? aIn.Length() : kPathUnits;
  memcpy(aOut, aIn.Data(), length * 2);
  aOut[length] = 0;
}

// Adds a separator only where one is missing: "C:\a" and "C:\a\" both give "C:\a\x" for leaf "x".
// An empty directory gives the bare leaf, with no separator in front.
bqString Joined(const bqAString& aDirectory, const char16_t* aLeaf) {
  bqString path(aDirectory);
  if (!path.IsEmpty() && path.Last() != u'\\' && path.Last() != u'/') path.AppendChar(u'\\');
  path.AppendChars(aLeaf);
  return path;
}

// Where the last component of a Windows path starts.
size_t LeafOffset(const bqAString& aPath) {
  size_t leaf = 0;
  for (size_t i = 0; i < aPath.Length(); ++i) {
    char16_t c = aPath.Data()[i];
    if (c == u'\\' || c == u'/' || c == u':') leaf = i + 1;
  }
  return leaf;
}

bool Exists(const char16_t* aPath) { return GetFileAttributesW(aPath) != INVALID_FILE_ATTRIBUTES; }

// Creates a private directory (an existing one is fine).
bool EnsureDirectory(const bqAString& aPath) {
  // The Windows layer has no permission bits to give; the application data are the user's own.
  if (CreateDirectoryW(bqString(aPath).get(), nullptr)) return true;
  return GetLastError() == ERROR_ALREADY_EXISTS;
}

HANDLE CreateForWriting(const char16_t* aPath) {
  // Share mode 0 keeps others out until the handle is closed, and CREATE_ALWAYS empties a file
  // left by an earlier crash.
  return CreateFileW(aPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

void WriteAllTo(HANDLE aFile, const char* aData, size_t aLength) {
  // The writer takes over the handle and closes it when it goes out of scope, so callers must not
  // close it again.
  BufferedFileWriter writer(aFile);
  writer.Write(aData, aLength);
}

// Stands in for SetUnhandledExceptionFilter in the whole process. While interception is on, other
// code cannot replace the kit's filter: its request is dropped and it gets null, as if no filter
// had been set. The one filter let through is the saved one.
LPTOP_LEVEL_EXCEPTION_FILTER GuardedSetTopLevelFilter(LPTOP_LEVEL_EXCEPTION_FILTER aFilter) {
  if (sInterceptionOff.load()) return sRealSetFilter(aFilter);
  if (aFilter == sSavedFilter) {
    LPTOP_LEVEL_EXCEPTION_FILTER result = sRealSetFilter(aFilter);
    // Keeps the filter just replaced, so that a swap can be reversed. With S saved and K active,
    // setting S returns K and saves K; setting K again returns S and saves S.
    sSavedFilter = result;
    return result;
  }
  return nullptr;
}

// Runs in the crashed process once the kit has tried to write the dump. It copies the memory
// report, then writes the crash time, the event file and the ".extra" file, starts the client if
// allowed and ends the process. These steps do not depend on aSucceeded, so a failed dump still
// leaves a trace of the crash.
bool OnMinidumpWritten(const char16_t* aDumpDirectory, const char16_t* aMinidumpId, void*,
                       EXCEPTION_POINTERS*, const AddressInfo* aAddressInfo, bool aSucceeded) {
  size_t at = Put(sMinidumpPath, 0, aDumpDirectory, kPathUnits);
  at = Put(sMinidumpPath, at, u"\\", kPathUnits);
  at = Put(sMinidumpPath, at, aMinidumpId, kPathUnits);
  Put(sMinidumpPath, at, u".dmp", kPathUnits);
  at = Put(sMemoryCopyPath, 0, aDumpDirectory, kPathUnits);
  at = Put(sMemoryCopyPath, at, u"\\", kPathUnits);
  at = Put(sMemoryCopyPath, at, aMinidumpId, kPathUnits);
  Put(sMemoryCopyPath, at, u".memory.json.gz", kPathUnits);

  if (sMemoryReportPath[0]) {
    (void)CopyFileExW(sMemoryReportPath, sMemoryCopyPath, nullptr, nullptr, nullptr,
                      0);  // best effort
  }
  int64_t crashTime = int64_t(::time(nullptr));
  char timeText[32];
  // Uses to_chars because it neither allocates nor consults the locale. A 64-bit number needs at
  // most 20 characters, so the buffer has room and one byte is kept for the terminator.
  auto converted = std::to_chars(timeText, timeText + sizeof(timeText) - 1, crashTime);
  size_t timeLength = size_t(converted.ptr - timeText);
  timeText[timeLength] = 0;

  // Leaves the time as decimal text for the next start, where PrepareCrashDataDirectories reads
  // it.
  if (sLastCrashPath[0]) {
    HANDLE file = CreateForWriting(sLastCrashPath);
    if (file != INVALID_HANDLE_VALUE) WriteAllTo(file, timeText, timeLength);
  }
  bool background = sBackgroundTask();
  if (!background && sEventsDirectory[0]) {
    char id[37];
    // The identifier is 36 ASCII characters, so narrowing each unit loses nothing. It must be at
    // least that long, since the loop does not look for a terminator.
    for (int i = 0; i < 36; ++i) id[i] = char(aMinidumpId[i]);
    id[36] = 0;
    at = Put(sEventPath, 0, sEventsDirectory, kPathUnits);
    at = Put(sEventPath, at, u"\\", kPathUnits);
    Put(sEventPath, at, aMinidumpId, kPathUnits);
    HANDLE file = CreateForWriting(sEventPath);
    if (file != INVALID_HANDLE_VALUE) {
      BufferedFileWriter writer(file);
      // The event file is three lines, namely its type, the time and the dump's identifier,
      // followed by the annotations. Readers depend on this order.
      writer.Write("crash.main.3\n");
      writer.Write(timeText, timeLength);
      writer.Write("\n");
      writer.Write(id, 36);
      writer.Write("\n");
      WriteCrashTimeAnnotations(writer, aAddressInfo, crashTime);
    }
  }
  at = Put(sExtraPath, 0, aDumpDirectory, kPathUnits);
  at = Put(sExtraPath, at, u"\\", kPathUnits);
  at = Put(sExtraPath, at, aMinidumpId, kPathUnits);
  Put(sExtraPath, at, u".extra", kPathUnits);
  {
    HANDLE file = CreateForWriting(sExtraPath);
    BufferedFileWriter writer(file);
    WriteCrashTimeAnnotations(writer, aAddressInfo, crashTime);
  }
  // The memory-test request of the crash-report client needs the preference service, which
  // this process cannot consult safely at crash time; the client is started without it.

  bool result = aSucceeded;
  // The client is started only outside background tasks, when reports were wanted at installation
  // and while the handler has not been removed. RemoveExceptionHandler clears sClientLaunch first
  // for this reason.
  if (!background && sReport.load() && sClientLaunch.load()) {
    // Builds "client" "minidump", each in quotes so that a path with spaces stays one argument.
    // The minidump path may fill 527 of the 528 units, which keeps one for the closing quote.
    at = Put(sCommandLine, 0, u"\"", kCommandLineUnits);
    at = Put(sCommandLine, at, sClientPath, kCommandLineUnits - 2);
    at = Put(sCommandLine, at, u"\" \"", kCommandLineUnits);
    at = Put(sCommandLine, at, sMinidumpPath, kCommandLineUnits - 1);
    Put(sCommandLine, at, u"\"", kCommandLineUnits);
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process;
    memset(&process, 0, sizeof(process));
    // With no application name given, Windows takes the program from the first quoted part.
    // Leaving the job lets the client outlive this process when the job ends. If the start fails,
    // the result stays that of the dump.
    if (CreateProcessW(nullptr, sCommandLine, nullptr, nullptr, FALSE,
                       CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB | NORMAL_PRIORITY_CLASS,
                       nullptr, nullptr, &startup, &process)) {
      (void)CloseHandle(process.hProcess);  // the client runs on its own
      (void)CloseHandle(process.hThread);
      result = true;
    }
  }
  (void)TerminateProcess(GetCurrentProcess(), 1);
  return result;
}

bool IsFloatingPointException(DWORD aCode) {
  return (aCode >= EXCEPTION_FLT_DENORMAL_OPERAND && aCode <= EXCEPTION_FLT_UNDERFLOW) ||
         aCode == STATUS_FLOAT_MULTIPLE_FAULTS || aCode == STATUS_FLOAT_MULTIPLE_TRAPS;
}

bool TempDirectory(char16_t (&aOut)[kPathUnits + 1]) {
  // Asked with no buffer, Windows gives the size including the terminator, so 261 is still
  // allowed. The second call gives the length without it, hence the lower limit of 260 there.
  // "C:\Temp\" loses its final separator, but a root such as "C:\" has only three units and keeps
  // it.
  DWORD length = GetTempPathW(0, nullptr);
  if (length == 0 || length > kPathUnits + 1) return false;
  DWORD written = GetTempPathW(kPathUnits + 1, aOut);
  if (written == 0 || written > kPathUnits) return false;
  // The kit joins names with a separator of its own.
  if (written > 3 && (aOut[written - 1] == u'\\' || aOut[written - 1] == u'/'))
    aOut[written - 1] = 0;
  return true;
}

void SetEnv(const char16_t* aName, const bqAString& aValue) {
  (void)SetEnvironmentVariableW(aName, bqString(aValue).get());  // fails only for a bad name
}

// "name=value" as a heap text the environment keeps; never freed.
bqresult SetEnvCopy(const bqACString& aText) {
  char* text = strdup(bqCString(aText).get());
  if (!text) return BQ_ERROR_OUT_OF_MEMORY;
  if (KT_SetEnv(text) != KT_SUCCESS) return BQ_ERROR_OUT_OF_MEMORY;
  return BQ_OK;
}

}  // namespace

// Floating-point exceptions are passed on without a dump; everything else is dumped, including a
// call without an exception record.
int BrowserCrashFilter(void*, EXCEPTION_POINTERS* aException) {
  if (aException && aException->ExceptionRecord &&
      IsFloatingPointException(aException->ExceptionRecord->ExceptionCode)) {
    return ExceptionHandlerKit::kPassOn;
  }
  // The I/O interposer would be switched off here; this build has none.
  return ExceptionHandlerKit::kWriteDump;
}

// Installs crash reporting for this process. Every failure after the annotations are registered
// must unregister them again before returning, and sKit is set only when the kit is valid.
bqresult SetExceptionHandler(const bqAString& aEngineDirectory, Force aForce) {
  if (sKit) return BQ_ERROR_ALREADY_INITIALIZED;
  // Switched off by the environment still returns success, so callers that need to know must ask
  // IsCrashReportingOn. Force::Yes overrides the variable.
  if (EnvSet("HLV_MAYDAY_DISABLE") && aForce == Force::No) return BQ_OK;
  sReport.store(ReportingToClient());
  RegisterRuntimeExceptionModule();
  RegisterBuiltInAnnotations();
  detail::SetPendingDirectoryGetter(detail::PendingDirectory);

  bqString client = Joined(aEngineDirectory, u"mayday.exe");
  if (aEngineDirectory.IsEmpty()) {
    UnregisterBuiltInAnnotations();
    return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  }
  char16_t temp[kPathUnits + 1];
  if (!TempDirectory(temp)) {
    UnregisterBuiltInAnnotations();
    return BQ_ERROR_FAILURE;
  }
  {
    size_t length =
        client.Length() < kCommandLineUnits - 2 ? client.Length() : kCommandLineUnits - 2;
    memcpy(sClientPath, client.Data(), length * 2);
    sClientPath[length] = 0;
  }
  // The system's process-status and verifier libraries are loaded before a crash on Windows;
  // this platform has neither.

  MutexAutoLock lock(DumpPathLock());
  // Set before the kit exists, so that a crash right after installation already starts the client.
  // The failure branch below takes it back.
  sClientLaunch.store(true);
  char eventId[37];
  NewIdentifier(eventId);
  detail::SetCrashEventId(eventId);
  // Reading the current filter means setting it: null, and back.
  sSavedFilter = SetUnhandledExceptionFilter(nullptr);
  (void)SetUnhandledExceptionFilter(sSavedFilter);  // hands back null, which was ours
  sDumpType = EnvSet("HLV_MAYDAY_FULLDUMP") ? kDumpTypeFull : kDumpTypeDefault;
  // Created only after the current filter has been read above: the kit puts its own filter in
  // place, and reading later would save that one instead.
  auto* kit = new ExceptionHandlerKit(temp, BrowserCrashFilter, OnMinidumpWritten, nullptr);
  if (!kit->IsValid()) {
    delete kit;
    sClientLaunch.store(false);
    UnregisterBuiltInAnnotations();
    return BQ_ERROR_FAILURE;
  }
  sKit = kit;
  kit->SetHandleDebugExceptions(true);
  kit->SetIncludeContextHeap(true);
  // Faults in generated code reach the kit's filter directly: the script engine here has no
  // code generator with an exception hook of its own.
  sInstallerThread = GetCurrentThreadId();
  sInterceptionOff.store(false);
  static bool sHooked = false;  // once per process, under the dump-path lock
  // A second installation in one process must not hook again, as the guard could then be stored as
  // the real setter and call itself. Removal only turns interception off.
  if (!sHooked) {
    winpal::HookSetUnhandledExceptionFilter(GuardedSetTopLevelFilter, &sRealSetFilter);
    sHooked = true;
  }
  (void)RecordAnnotationU64(Annotation::StartupTime, uint64_t(::time(nullptr)));  // on now
  return BQ_OK;
}

bqresult RemoveExceptionHandler() {
  // The client launch is stopped first, so a crash during the rest of the removal does not start
  // it.
  if (sClientLaunch.load()) {
    MutexAutoLock lock(DumpPathLock());
    sClientLaunch.store(false);
  }
  // Must come before the kit is deleted: its destructor restores the old filter, and the guard
  // would let through only the saved one.
  sInterceptionOff.store(true);
  ExceptionHandlerKit* kit;
  {
    MutexAutoLock lock(DumpPathLock());
    // Taken out under the lock and deleted outside it. Of two callers, one gets the kit and the
    // other gets null and BQ_ERROR_NOT_INITIALIZED.
    kit = sKit;
    sKit = nullptr;
  }
  delete kit;  // puts back the filter it replaced
  if (!kit) return BQ_ERROR_NOT_INITIALIZED;
  UnregisterBuiltInAnnotations();
  UnregisterRuntimeExceptionModule();
  return BQ_OK;
}

bool IsCrashReportingOn() { return sKit != nullptr; }

// Creates the report and ping directories and publishes them as environment variables, which the
// client inherits because it is started with this process's environment. It stops at the first
// directory that cannot be made, so the ping variable may be missing while the data variable is
// set.
bqresult PrepareCrashDataDirectories(const bqAString& aAppData) {
  bqString data = Joined(aAppData, u"Crash Reports");
  if (!EnsureDirectory(data)) return BQ_ERROR_FAILURE;
  SetEnv(u"HLV_MAYDAY_DATA_DIRECTORY", data);
  bqString pings = Joined(aAppData, u"Pending Pings");
  if (!EnsureDirectory(pings)) return BQ_ERROR_FAILURE;
  SetEnv(u"HLV_MAYDAY_PING_DIRECTORY", pings);
  // The install time comes from the crash helper's client, which is not in this build.

  bqString lastCrash = Joined(data, u"LastCrash");
  HANDLE file = CreateFileW(lastCrash.get(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    char text[32] = {};
    DWORD got = 0;
    // Reads at most 31 bytes, which leaves one for the terminator. A missing or unreadable file
    // sets no last crash time; an empty one gives 0.
    if (ReadFile(file, text, sizeof(text) - 1, &got, nullptr)) {
      text[got] = 0;
      detail::SetLastCrashTime(atol(text));
    }
    (void)CloseHandle(file);  // read-only
  }
  sLastCrashPath[0] = 0;
  // A path that is too long is left unset instead of being cut, because a cut path would name a
  // different file.
  if (lastCrash.Length() <= kPathUnits) Store(sLastCrashPath, lastCrash);
  return BQ_OK;
}

// The environment override wins over the caller's directory. With neither, the earlier directory
// stays in use. The result goes both to the crash path's buffer and to the environment.
void UseCrashEventsDirectory(const bqAString* aDirectory) {
  bqString directory;
  if (const char* override = KT_GetEnv("CRASHES_EVENTS_DIR"); override && *override) {
    directory.AssignString(AutoStringFromUTF8(bqCString(override)));
    (void)EnsureDirectory(directory);  // an override that cannot be made is used as it is
  } else if (aDirectory) {
    directory.AssignString(*aDirectory);
  } else {
    return;
  }
  Store(sEventsDirectory, directory);
  SetEnv(u"HLV_MAYDAY_EVENTS_DIRECTORY", directory);
}

void SetupProfileCrashDirs(const bqAString& aProfile) {
  (void)RecordAnnotationUTF16(Annotation::ProfileDirectory, aProfile);  // off: nothing to record
  bqString crashes = Joined(aProfile, u"crashes");
  (void)EnsureDirectory(crashes);  // a missing directory only loses event files
  bqString events = Joined(crashes, u"events");
  (void)EnsureDirectory(events);
  // Passes through UseCrashEventsDirectory, so CRASHES_EVENTS_DIR still wins over the profile.
  UseCrashEventsDirectory(&events);
}

void SetupAppDataCrashDirs(const bqAString& aAppData) {
  bqString data = Joined(aAppData, u"Crash Reports");
  (void)EnsureDirectory(data);  // a missing directory only loses event files
  bqString events = Joined(data, u"events");
  (void)EnsureDirectory(events);
  UseCrashEventsDirectory(&events);
  // Only the first call sets the pending directory. Later calls keep it, so reports already moved
  // there can still be found by identifier.
  if (!sPendingDirectory[0]) Store(sPendingDirectory, Joined(data, u"pending"));
}

bqresult UpdateCrashEventsDir() {
  // Applies the override by itself, so it takes effect even when neither directory below is known
  // yet.
  if (EnvSet("CRASHES_EVENTS_DIR")) UseCrashEventsDirectory(nullptr);
  bqString path;
  // The profile is preferred and the application data serve until there is one. When both lookups
  // fail the directories stay as they were, and the result is still success.
  if (sDirectoryLookup("ProfD", path)) {
    SetupProfileCrashDirs(path);
  } else if (sDirectoryLookup("UAppData", path)) {
    SetupAppDataCrashDirs(path);
  }
  return BQ_OK;
}

bqresult ExportRestartArguments(int aArgc, const char* const* aArgv) {
  if (!sKit) return BQ_OK;
  // Puts each argument into a numbered variable, without the program name. Three entries in aArgv
  // give _1 and _2 with text and _3 empty.
  for (int i = 1; i < aArgc; ++i) {
    bqCString text("HLV_MAYDAY_RESTART_ARG_");
    text.AppendInt32(i);
    text.AppendChar('=');
    text.AppendChars(aArgv[i]);
    BQ_TRY(SetEnvCopy(text));
  }
  bqCString terminator("HLV_MAYDAY_RESTART_ARG_");
  // The empty variable marks the end, which also stops a reader from running on into higher
  // numbers inherited from a process with more arguments. With no arguments it is number 1.
  terminator.AppendInt32(aArgc > 1 ? aArgc : 1);
  terminator.AppendChar('=');
  BQ_TRY(SetEnvCopy(terminator));
  if (const char* appFile = KT_GetEnv("VORNIX_APP_FILE"); appFile && *appFile) {
    bqCString text("HLV_MAYDAY_RESTART_VORNIX_APP_FILE=");
    text.AppendChars(appFile);
    BQ_TRY(SetEnvCopy(text));
  }
  return BQ_OK;
}

bqresult ChangeDumpDirectory(const bqAString& aPath) {
  if (!sKit) return BQ_ERROR_NOT_INITIALIZED;
  sKit->SetDumpDirectory(bqString(aPath).get());
  // Refreshes the kit's next identifier after the directory change; only then is the helper told
  // of the same directory.
  sKit->UpdateNextId();
  SetHelperDumpDirectory(aPath);
  return BQ_OK;
}

bool ReadDumpDirectory(bqAString& aPath) {
  if (!sKit) return false;
  aPath.AssignChars(sKit->DumpDirectory());
  return true;
}

// Reads or writes the one setting in the JSON file. With aWrite null it fills aValue; otherwise it
// writes *aWrite and aValue is not used, so one of the two must be given.
bqresult detail::AccessSubmitReportsSetting(const bqAString& aPath, const bool* aWrite,
                                            bool* aValue) {
  bqString path(aPath);
  Json::Value root(Json::objectValue);
  bool exists = Exists(path.get());
  if (exists) {
    HANDLE file = CreateFileW(path.get(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // A file that exists but cannot be opened is an error, not an empty one: going on would
    // replace its other members by a file with this setting alone.
    if (file == INVALID_HANDLE_VALUE) return BQ_ERROR_FAILURE;
    std::string text;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof(chunk), &got, nullptr) && got) text.append(chunk, got);
    (void)CloseHandle(file);  // read-only
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    // Not JSON, or not an object: reads as the default and is replaced by a write.
    if (halvane::JsonNestingDepth(std::string_view(text.data(), text.size())) <=
            halvane::kJsonMaxNesting &&
        reader->parse(text.data(), text.data() + text.size(), &parsed, &errors) &&
        parsed.isObject()) {
      root = parsed;
    }
  }
  if (!aWrite) {
    // The lookup adds a null member when the key is missing, but only to this local copy. Null is
    // not a bool, so a missing or wrongly typed value reads as true.
    const Json::Value& member = root["submit_report"];
    *aValue = member.isBool() ? member.asBool() : true;
    return BQ_OK;
  }
  // Changes one member of what was read, so other settings in the file are kept.
  root["submit_report"] = *aWrite;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  std::string text = Json::writeString(builder, root);
  HANDLE file = CreateForWriting(path.get());
  if (file == INVALID_HANDLE_VALUE) return BQ_ERROR_FAILURE;
  DWORD written = 0;
  BOOL ok = WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
  (void)CloseHandle(file);  // written through; a close failure loses nothing more
  return ok && written == text.size() ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult GetSubmitReports(bool* aSubmit) {
  bqString appData;
  if (!sDirectoryLookup("UAppData", appData)) return BQ_ERROR_FAILURE;
  return detail::AccessSubmitReportsSetting(
      Joined(Joined(appData, u"Crash Reports"), u"mayday_settings.json"), nullptr, aSubmit);
}

bqresult SetSubmitReports(bool aSubmit) {
  bqString appData;
  if (!sDirectoryLookup("UAppData", appData)) return BQ_ERROR_FAILURE;
  // Without the observer service nobody could learn of the change: nothing is written.
  if (!halvane::services::GetObserverService() && sSubmitNotifier == NotifyObservers) {
    return BQ_ERROR_FAILURE;
  }
  bqString data = Joined(appData, u"Crash Reports");
  (void)EnsureDirectory(data);  // a failure shows as the write's failure
  BQ_TRY(
      detail::AccessSubmitReportsSetting(Joined(data, u"mayday_settings.json"), &aSubmit, nullptr));
  // The setting is already on disk here, so a failure at this point means only that nobody was
  // told.
  return sSubmitNotifier() ? BQ_OK : BQ_ERROR_FAILURE;
}

void RememberMemoryReport(const bqAString& aPath) {
  // Ignored while reporting is off. A crash copies this file beside the dump, and a child's report
  // moves it to the pending directory.
  if (sKit) Store(sMemoryReportPath, aPath);
}

bqresult DefaultMemoryReportLocation(bqAString& aPath) {
  // Looked up once and kept, so later calls give the same path even if the profile directory
  // changes. A failed lookup is not kept and is tried again.
  if (sDefaultMemoryReport.IsEmpty()) {
    bqString directory;
    if (!sDirectoryLookup("ProfDS", directory)) return BQ_ERROR_FAILURE;
    sDefaultMemoryReport = Joined(directory, u"memory-report.json.gz");
  }
  aPath.AssignString(sDefaultMemoryReport);
  return BQ_OK;
}

void SwitchContextHeapOption(bool aOn) {
  if (sKit) sKit->SetIncludeContextHeap(aOn);
}

void RequestAllThreadsInReport() {
  (void)KT_SetEnv("HLV_MAYDAY_DUMP_ALL_THREADS=1");  // a static text: it stays valid
}

bqresult WriteMinidumpForException(EXCEPTION_POINTERS* aException) {
  if (!sKit) return BQ_ERROR_NOT_INITIALIZED;
  return sKit->WriteMinidumpForException(aException) ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult RegisterAppMemory(uint64_t aAddress, uint64_t aLength) {
  if (!sKit) return BQ_ERROR_NOT_INITIALIZED;
  // A full list keeps the regions it has; the dump is still written.
  (void)sKit->RegisterAppMemory(aAddress, aLength);
  return BQ_OK;
}

// Lets the browser's kit dump another process or this one. aPath changes only on success.
bool detail::WriteProcessMinidump(uint32_t aProcessId, uint32_t aThreadId, bqAString& aPath) {
  if (!sKit) return false;
  char16_t path[kMaxPathUnits + 1];
  if (!sKit->WriteMinidumpOfProcess(aProcessId, aThreadId, path)) return false;
  aPath.AssignChars(path);
  return true;
}

// Where finished reports are looked for. When reporting to the client this is the fixed pending
// directory; otherwise files stay where the kit writes them, so it follows ChangeDumpDirectory.
// False when the one that applies is not known.
bool detail::PendingDirectory(bqAString& aPath) {
  if (!ReportingToClient()) {
    if (!sKit) return false;
    aPath.AssignChars(sKit->DumpDirectory());
    return true;
  }
  if (!sPendingDirectory[0]) return false;
  aPath.AssignChars(sPendingDirectory);
  return true;
}

bool detail::ReportingToClient() {
  // Reads the environment on each call, unlike sReport, which keeps the answer from installation.
  // Either variable turns the client off, but dumps are still written.
  return !EnvSet("HLV_MAYDAY_NO_REPORT") && !EnvSet("HLV_MAYDAY_FULLDUMP");
}

bool detail::MemoryReportPath(bqAString& aPath) {
  if (!sMemoryReportPath[0]) return false;
  aPath.AssignChars(sMemoryReportPath);
  return true;
}

bool PendingDirectoryFile(bqAString& aPath) { return detail::PendingDirectory(aPath); }

bool GetMinidumpForID(const bqAString& aId, bqAString& aPath, const bqAString* aName) {
  bqString directory;
  if (!detail::PendingDirectory(directory)) return false;
  bqString leaf(aId);
  // With a name it finds the second dump of a pair: identifier "ab" and name "browser" give
  // "ab-browser.dmp", as WritePairedMinidumps writes it.
  if (aName) {
    leaf.AppendChar(u'-');
    leaf.AppendString(*aName);
  }
  leaf.AppendChars(u".dmp");
  bqString path = Joined(directory, leaf.get());
  // Only a file that exists is returned; otherwise aPath keeps its old value.
  if (!Exists(path.get())) return false;
  aPath.AssignString(path);
  return true;
}

bool GetExtraFileForID(const bqAString& aId, bqAString& aPath) {
  bqString directory;
  if (!detail::PendingDirectory(directory)) return false;
  bqString leaf(aId);
  leaf.AppendChars(u".extra");
  bqString path = Joined(directory, leaf.get());
  if (!Exists(path.get())) return false;
  aPath.AssignString(path);
  return true;
}

bool ExtraFileBesideMinidump(const bqAString& aMinidump, bqAString& aExtra) {
  size_t leaf = LeafOffset(aMinidump);
  // Counts from the leaf, so that the cut of three units cannot reach into the directory. Only the
  // letters after the dot are replaced: "C:\d\ab.dmp" gives "C:\d\ab.extra". The extension itself
  // is not checked.
  if (aMinidump.Length() - leaf < 3) return false;
  bqString extra(aMinidump);
  extra.Truncate(extra.Length() - 3);
  extra.AppendChars(u"extra");
  aExtra.AssignString(extra);
  return true;
}

bool MinidumpIdentifierOf(const bqAString& aMinidump, bqAString& aId) {
  size_t leaf = LeafOffset(aMinidump);
  if (aMinidump.Length() - leaf < 4) return false;
  // Drops the directory and the four units of ".dmp": "C:\d\ab.dmp" gives "ab". For a paired dump
  // the pair name stays part of the result.
  aId.AssignChars(aMinidump.Data() + leaf, aMinidump.Length() - leaf - 4);
  return true;
}

void RemoveFilesOfIdentifier(const bqAString& aId, const bqAString* aName) {
  bqString path;
  // Each lookup overwrites path, so each deletion must directly follow its own lookup. A file that
  // is missing is skipped and does not stop the others.
  if (GetMinidumpForID(aId, path)) (void)DeleteFileW(path.get());  // gone either way
  if (GetExtraFileForID(aId, path)) (void)DeleteFileW(path.get());
  if (aName && GetMinidumpForID(aId, path, aName)) (void)DeleteFileW(path.get());
}

void detail::SetDirectoryLookup(DirectoryLookup aLookup) {
  // Null restores the default, so the pointer can be called without a test elsewhere. The two
  // setters below work the same way.
  sDirectoryLookup = aLookup ? aLookup : DefaultDirectoryLookup;
}
void detail::SetBackgroundTaskQuery(BackgroundTaskQuery aQuery) {
  sBackgroundTask = aQuery ? aQuery : InBackgroundTask;
}
void detail::SetSubmitNotifier(SubmitNotifier aNotifier) {
  sSubmitNotifier = aNotifier ? aNotifier : NotifyObservers;
}

}  // namespace Mayday

// The engine main of the browser process and its initialisation phase.
#include "toolkit/vre/VREMain.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <optional>

#include "kelcom/build/CommandLineSwitch.h"
#include "kelcom/components/VersionComparator.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/diagnostics/bqTraceRefcnt.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/ChaosMode.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/advapi32.h"
#include "platform/win/kernel32.h"
#include "platform/win/user32.h"
#include "platform/win/winnls.h"
#include "ipc/duvurova/src/base/CommandLine.h"
#include "kelcom/build/KelcomInit.h"
#include "kelcom/components/bqIComponentManager.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/build/Omnijar.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "security/sandbox/win/src/SandboxBroker.h"
#include "toolkit/components/remote/RemoteInstanceService.h"
#include "toolkit/profiles/bqToolkitProfileService.h"
#include "toolkit/components/backgroundtasks/BackgroundTasks.h"
#include "toolkit/vre/CompatibilityFile.h"
#include "toolkit/vre/CrashReporterHooks.h"
#include "toolkit/vre/bqVREDirProvider.h"
#include "toolkit/vre/ProcessModel.h"
#include "ipc/glue/UtilityProcessManager.h"
#include "ipc/glue/UtilityProcessParent.h"
#include "ipc/mscom/ProcessRuntime.h"
#include "toolkit/vre/ProcessType.h"
#include "toolkit/vre/ChildProcessMemoryReports.h"
#include "toolkit/vre/StartupNeighbours.h"
#include "toolkit/vre/StartupTimeline.h"

namespace halvane {

// VRE_main sets the pair before anything reads it, and the phases then shrink it as options are
// consumed, so what a lookup finds depends on when it runs.
int gEngineArgc = 0;
char** gEngineArgv = nullptr;
bqString gProgramPath;
bool gKioskOn = false;
// Stays -1 until "--kiosk-monitor" supplies a whole number that fits an int.
int gKioskDisplay = -1;
bool gQfrMode = false;
// InitPhase clears this on entry and sets it on return; GuardUnexpectedExit reads it at process
// exit.
bool gExitExpected = false;
bool gSafeModeOn = false;
bool gRelaunchedBySystem = false;
bqCString gPreviousAppVersion(VoidCStringSingleton());
bqCString gPreviousAppBuildID(VoidCStringSingleton());
bool gReportErrorsToConsole = false;

namespace {

// The running program's file.
bqresult GetExecutableFile(bqCOMPtr<bqIFile>* aResult) {
  WCHAR path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // GetModuleFileNameW returns the buffer size when it has to cut the path, so a length of
  // MAX_PATH means truncation and is treated as failure, not as a usable path.
  if (length == 0 || length >= MAX_PATH) return BQ_ERROR_FAILURE;
  bqString text;
  text.AssignChars(path, length);
  return BQ_NewLocalFile(text, getter_AddRefs(*aResult));
}

constexpr int kMessageLimit = 1024;
constexpr int kTitleLimit = 128;

// Text in the system code page as terminated UTF-16, cut to aLimit units (terminator included).
void ToWide(const char* aText, WCHAR* aBuffer, int aLimit) {
  // Terminating the buffer first means that the early returns below leave an empty string rather
  // than uninitialised memory.
  aBuffer[0] = 0;
  // The length -1 makes the count include the terminator, so even an empty text gives 1 and a
  // result of 0 is a conversion error.
  int units = MultiByteToWideChar(CP_ACP, 0, aText, -1, nullptr, 0);
  if (units <= 0) return;
  WCHAR* wide = static_cast<WCHAR*>(malloc(sizeof(WCHAR) * size_t(units)));
  if (!wide) return;
  MultiByteToWideChar(CP_ACP, 0, aText, -1, wide, units);
  // With the 128-unit title buffer, a 200-character ASCII text needs 201 units: 128 are copied and
  // the last is overwritten with the terminator, leaving 127 characters. For "abc", 4 units are
  // copied and the terminator is merely written again.
  int copy = units < aLimit ? units : aLimit;
  memcpy(aBuffer, wide, sizeof(WCHAR) * size_t(copy));
  aBuffer[copy - 1] = 0;
  free(wide);
}

// Runs at exit: leaving the process while the initialisation phase runs means some library
// decided to end it behind the engine's back.
void GuardUnexpectedExit() {
  if (!gExitExpected) HLV_CRASH("Exit called by third party code.");
}

// Removes the exact form of an option (the value form stays) and tells whether it was given.
bool TakeOptionKeepingValueForm(const char* aName) {
  // Zero, one and two stand for absent, exact form and value form. The value form still counts as
  // given, so "--offline=x" yields true and remains in the arguments.
  int present = CommandLineOptionPresent(aName);
  if (present == 1) {
    // Only the removal is wanted: the option is known to be there.
    (void)CheckCommandLineSwitch(gEngineArgc, gEngineArgv, aName, nullptr, kCheckArgRemove);
  }
  return present != 0;
}

bool EnvironmentIsSet(const char* aName) {
  const char* value = getenv(aName);
  // A variable with an empty value counts as unset. SafeModeRequested relies on this when it
  // clears its restart marker by setting it to nothing.
  return value && *value;
}

// Null fields are tolerated because InitPhase calls this before it has checked the application
// data, and before any override file is read.
void PrintVersion(const EngineAppData& aAppData, bool aFull) {
  if (aAppData.vendor && *aAppData.vendor) printf("%s ", aAppData.vendor);
  printf("%s ", aAppData.name ? aAppData.name : "");
  if (aFull) {
    printf("%s ", kDisplayVersion);
    printf("%s ", aAppData.buildID ? aAppData.buildID : "");
    printf("%s ", GetPlatformBuildID());
  } else {
    printf("%s", kDisplayVersion);
  }
  if (aAppData.copyright && *aAppData.copyright) printf(", %s", aAppData.copyright);
  printf("\n");
  // SetUpErrorModes, which makes stdout unbuffered, has not run yet when the version is printed,
  // so the text is flushed here.
  fflush(stdout);
}

// The help text: the engine's own options, then those of the command-line handlers.
void PrintUsage(const EngineAppData& aAppData) {
  const char* appName = aAppData.name ? aAppData.name : "";
  printf("Usage: %s [ options ... ] [URL]\n       where options include:\n\n",
         gEngineArgc > 0 && gEngineArgv[0] ? gEngineArgv[0] : "");
  // The two name arguments fill the "--version" and "--full-version" lines, in that order; another
  // placeholder in this literal needs another argument.
  printf(
      "  -h or --help       Print this message.\n"
      "  -v or --version    Print %s version.\n"
      "  --full-version     Print %s version, build and platform build ids.\n"
      "  -P <profile>       Start with <profile>.\n"
      "  --profile <path>   Start with profile at <path>.\n"
      "  --migration        Start with migration wizard.\n"
      "  --ProfileManager   Start with ProfileManager.\n"
      "  --origin-to-force-quic-on <origin>\n"
      "                     Force to use QUIC for the specified origin.\n"
      "  --new-instance     Open new instance, not a new window in running instance.\n"
      "  --safe-mode        Disables extensions and themes for this session.\n"
      "  --allow-downgrade  Allows downgrading a profile.\n"
      "  --HLV_LOG=<modules> Treated as HLV_LOG=<modules> environment variable,\n"
      "                     overrides it.\n"
      "  --HLV_LOG_FILE=<file> Treated as HLV_LOG_FILE=<file> environment variable,\n"
      "                     overrides it. If HLV_LOG_FILE is not specified as an\n"
      "                     argument or as an environment variable, logging will be\n"
      "                     written to stdout.\n",
      appName, appName);
  printf("  --console          Start %s with a debugging console.\n", appName);
  printf("  --headless         Run without a GUI.\n");
  // The command-line handlers add their own lines once the command-line service exists.
  HLV_NOTE_MISSING_NEIGHBOUR("the command-line handlers' help");
  fflush(stdout);
}

// Thread procedure started by InitPhase, which does not wait for it. Background mode lowers the
// thread's CPU, disk and memory priority so that the warm-up does not compete with start-up, and
// has to be ended by the same thread.
DWORD PreloadDirectWrite(LPVOID) {
  // Warms the font library up while the main thread goes on; failures only cost the warm-up.
  SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
  // The search flag restricts the lookup to the system directory, so a file of the same name
  // beside the program is not picked up. The module is not freed afterwards, which keeps it loaded
  // for later users.
  HMODULE dwrite = LoadLibraryExW(u"dwrite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dwrite) {
    using CreateFactory = HRESULT (*)(int, REFIID, IUnknown**);
    auto create = reinterpret_cast<CreateFactory>(
        reinterpret_cast<void*>(GetProcAddress(dwrite, "DWriteCreateFactory")));
    // {B859EE5A-D838-4B5B-A2E8-1ADC7D93DB48}: IDWriteFactory.
    static const IID kIDWriteFactory = {
        0xb859ee5a, 0xd838, 0x4b5b, {0xa2, 0xe8, 0x1a, 0xdc, 0x7d, 0x93, 0xdb, 0x48}};
    IUnknown* factory = nullptr;
    // The factory itself is not wanted: creating it makes the library do its set-up work, and the
    // reference is dropped at once.
    if (create && SUCCEEDED(create(0, kIDWriteFactory, &factory)) && factory) {
      factory->Release();
    }
  }
  SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
  return 0;
}

void SetUpErrorModes() {
  // DEP is always on for this host's processes; the kernel32 export is looked up for systems
  // where it is a choice.
  using SetDEP = BOOL (*)(DWORD);
  // GetModuleHandleW takes no reference on the module, so there is nothing to release.
  if (HMODULE kernel32 = GetModuleHandleW(u"kernel32.dll")) {
    if (auto setDEP = reinterpret_cast<SetDEP>(
            reinterpret_cast<void*>(GetProcAddress(kernel32, "SetProcessDEPPolicy")))) {
      setDEP(1);
    }
  }
  // Without buffering, output appears at once and is not lost if the process ends in a crash.
  setvbuf(stdout, nullptr, _IONBF, 0);
}

// The exception handler and the start-up's crash records; false when crash reporting stays off.
bool StartCrashReporting(const EngineAppData& aAppData) {
  bqString engineDirectory, appDataDirectory;
  (void)aAppData.engineDirectory->GetPath(engineDirectory);  // an empty path installs nothing
  bqCOMPtr<bqIFile> userData;
  if (BQ_SUCCEEDED(bqVREDirProvider::GetUserDataDirectory(getter_AddRefs(userData), false))) {
    (void)userData->GetPath(appDataDirectory);  // without it no crash-data directories are made
  }
  // The start record holds raw pointers into engineDirectory, appDataDirectory and this local, so
  // they have to stay alive and unchanged until startCrashReporting returns.
  std::optional<bqCString> taskName = BackgroundTasks::GetTaskName();
  vre::CrashReportingStart start;
  start.mEngineDirectory = engineDirectory.get();
  // A missing user-data directory is passed as null instead of as an empty string.
  start.mAppDataDirectory = appDataDirectory.IsEmpty() ? nullptr : appDataDirectory.get();
  // The server address was handed over already.
  start.mVendor = aAppData.vendor;
  start.mName = aAppData.name;
  start.mId = aAppData.ID;
  start.mVersion = aAppData.version;
  start.mBuildId = aAppData.buildID;
  start.mBackgroundTaskName = taskName ? taskName->get() : nullptr;
  // InitPhase has already turned "--headless", "--screenshot", test runs and background tasks into
  // this variable, so one test covers them.
  start.mHeadless = EnvironmentIsSet("HLV_HEADLESS");
  start.mArgc = gEngineArgc;
  start.mArgv = gEngineArgv;
  return BQ_SUCCEEDED(vre::GetCrashReporterHooks().startCrashReporting(start));
}

// The processor's microcode revision from the first of the central processor's values that has
// a non-zero word; nothing when the key or the values are missing.
void AnnotateCPUMicrocodeVersion() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0,
                    KEY_READ, &key) != ERROR_SUCCESS) {
    return;
  }
  uint32_t revision = 0;
  for (const char16_t* name : {u"Current Record Version", u"Update Revision",
                               u"Update Signature", u"CurrentPatchLevel"}) {
    uint8_t data[8] = {};
    DWORD type = 0, size = sizeof(data);
    // A value longer than the 8-byte buffer makes the query fail and is skipped like a missing
    // one, so size stays at 8 or less in the loop below.
    if (RegQueryValueExW(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS ||
        (type != REG_BINARY && type != REG_DWORD)) {
      continue;
    }
    // Walks whole 4-byte words and stops at the first non-zero one. For the bytes 00 00 00 00 2A
    // 00 00 00 the first word gives 0, the second gives 0x2a on a little-endian processor, and the
    // annotation becomes "0x2a". A REG_DWORD has just the one word.
    for (DWORD at = 0; at + 4 <= size && !revision; at += 4) memcpy(&revision, data + at, 4);
    if (revision) break;
  }
  (void)RegCloseKey(key);  // a read-only key
  // Zero doubles as "nothing found", so no annotation is recorded for it.
  if (!revision) return;
  // The longest text is "0x" with 8 digits and a terminator, 11 characters.
  char text[16];
  snprintf(text, sizeof(text), "0x%x", revision);
  vre::RecordCrashAnnotation("CPUMicrocodeVersion", bqDependentCString(text));
}

}  // namespace

void ShowStartupMessage(const char* aFormat, ...) {
  // The text is cut twice: vsnprintf keeps at most 4095 bytes, then ToWide keeps at most 1023
  // UTF-16 units. The narrow buffer is larger because a character can take several bytes in the
  // system code page.
  char message[kMessageLimit * 4];
  va_list args;
  va_start(args, aFormat);
  vsnprintf(message, sizeof(message), aFormat, args);
  va_end(args);
  WCHAR wideMessage[kMessageLimit];
  ToWide(message, wideMessage, kMessageLimit);
  WCHAR title[kTitleLimit];
  ToWide(gEngineAppData && gEngineAppData->name ? gEngineAppData->name : "VornixRunner", title,
         kTitleLimit);
  // Blocks until the user dismisses the box, which is why callers hold it back in background task
  // mode once the component model is being started.
  MessageBoxW(nullptr, wideMessage, title, MB_OK | MB_ICONERROR);
}

namespace {

// Scans for the first argument that matches in either form. aName must be in lower case, since
// folding is applied to the argument and not to the name.
int OptionPresentIn(int aArgc, char** aArgv, const char* aName) {
  size_t length = strlen(aName);
  // Index 0 is the program itself and is not an option.
  for (int i = 1; i < aArgc; ++i) {
    const char* arg = aArgv[i];
    if (!arg || (arg[0] != '-' && arg[0] != '/')) continue;
    ++arg;
    // Drops the second dash of "--name". A slash takes no second character, so "/-name" does not
    // match "name".
    if (arg[-1] == '-' && arg[0] == '-') ++arg;
    size_t at = 0;
    while (at < length) {
      char c = arg[at];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      // The argument's terminator differs from any character of the name, so a shorter argument
      // ends the comparison here and is not read past its end.
      if (c != aName[at]) break;
      ++at;
    }
    if (at < length) continue;
    // A full match of the name is not enough: looking for "kiosk" in "--kiosk-monitor", the five
    // letters match but the next character is "-", so the scan goes on to the next argument.
    if (arg[at] == '\0') return 1;
    if (arg[at] == '=') return 2;
  }
  return 0;
}

}  // namespace

int CommandLineOptionPresent(const char* aName) {
  return OptionPresentIn(gEngineArgc, gEngineArgv, aName);
}

bool ParseWholeNumber(const char* aText, int aBase, int64_t aMin, int64_t aMax, int64_t* aValue) {
  // strtoll would skip leading white space, so it is refused here. The cast matters because
  // isspace is undefined for negative char values.
  if (!aText || !*aText || isspace(static_cast<unsigned char>(*aText))) {
    return false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(aText, &end, aBase);
  // Rejects overflow, text without digits, trailing characters and values outside the range. In
  // base 10 "12x" fails because end stops at the "x"; in base 16 with a maximum of UINT32_MAX,
  // "FFFFFFFF" passes and "100000000" fails.
  if (errno != 0 || end == aText || *end != '\0' || value < aMin || value > aMax) {
    return false;
  }
  *aValue = value;
  return true;
}

bqresult PathArgumentToFile(const char* aPath, bqCOMPtr<bqIFile>* aResult) {
  WCHAR wide[MAX_PATH];
  // Null and empty paths take the same route: an empty string goes to GetFullPathNameW, whose
  // answer decides. A path that does not fit the buffer makes the conversion return 0.
  if (!aPath || !*aPath) {
    wide[0] = 0;
  } else if (MultiByteToWideChar(CP_UTF8, 0, aPath, -1, wide, MAX_PATH) == 0) {
    return BQ_ERROR_FAILURE;
  }
  WCHAR full[MAX_PATH];
  DWORD length = GetFullPathNameW(wide, MAX_PATH, full, nullptr);
  // On success the length excludes the terminator and is at most 259; when the buffer is too small
  // the call returns the size it needs, which this test catches. The file's existence is not
  // checked, so success does not mean that it can be opened.
  if (length == 0 || length >= MAX_PATH) return BQ_ERROR_FAILURE;
  bqString path;
  path.AssignChars(full, length);
  return BQ_NewLocalFile(path, getter_AddRefs(*aResult));
}

VREMain::VREMain() : mDirectoryProvider(std::make_unique<bqVREDirProvider>()) {}

VREMain::~VREMain() {
  // The record is destroyed with the members after this body, so the global pointer must not
  // outlive it. A pointer to some other record is left alone.
  if (gEngineAppData == mAppDataRecord.get()) gEngineAppData = nullptr;
}

int VREMain::VRE_main(int aArgc, char* aArgv[], const BootstrapSettings& aConfig) {
  gEngineArgc = aArgc;
  gEngineArgv = aArgv;
  const vre::StartupNeighbours& neighbours = vre::GetStartupNeighbours();
  halvane::StartRefcountLogging();
  LogModuleManager::Init(aArgc, aArgv);
  NameCallingThread("MainThread");
  // The start-up code before the component model (the sandbox broker, the profile service) is
  // main-thread code too.
  MarkCurrentThreadAsMain();
  // The profiler receives the address of a local in this frame, which stays valid until finish has
  // called profilerShutdown.
  int stackTop;
  neighbours.profilerInit(&stackTop);

  // Everything before the COM scope ends here.
  // Crash reporting is reached before the component model runs and until the end.
  WireEngineMainNeighbours();
  // Memory reports cover the child processes of the browser's process managers.
  vre::InstallChildProcessMemoryReports();
  // Content processes ask the background thread for remote media decoding bridges.
  ipc::InstallRemoteMediaDecodingBridge();
  // Undoes the set-up above in reverse order. Returns after this point go through it; a plain
  // return would leave the hooks installed and the profiler and refcount logging running.
  auto finish = [&neighbours](int aResult) {
    ipc::RemoveRemoteMediaDecodingBridge();
    vre::RemoveChildProcessMemoryReports();
    UnwireEngineMainNeighbours();
    neighbours.profilerShutdown();
    halvane::StopRefcountLogging();
    return aResult;
  };

  mAppDataRecord = std::make_unique<EngineAppData>();
  bqCOMPtr<bqIFile> appDataFile;
  // appDataPath has two meanings. Without compiled data it names the ini file to read and is
  // required; with compiled data it is a directory relative to the engine directory, handled
  // further down.
  if (aConfig.compiledAppData) {
    mAppDataRecord->CopyFrom(*aConfig.compiledAppData);
  } else {
    HLV_RELEASE_ASSERT(aConfig.appDataPath);
    if (BQ_FAILED(PathArgumentToFile(aConfig.appDataPath, &appDataFile))) {
      ShowStartupMessage("Error: unrecognized path: %s\n", aConfig.appDataPath);
      return finish(1);
    }
    if (BQ_FAILED(ReadEngineAppData(appDataFile, *mAppDataRecord))) {
      ShowStartupMessage("Couldn't read application.ini");
      return finish(1);
    }
    // The file was read, so it has a parent directory.
    (void)appDataFile->GetParent(getter_AddRefs(mAppDataRecord->appDirectory));
  }

  // The environment wins over a name from the application data, and the application name is the
  // last resort.
  if (const char* remotingName = getenv("HLV_APP_REMOTINGNAME")) {
    SetAppDataString(&mAppDataRecord->remotingName, remotingName);
  } else if (!mAppDataRecord->remotingName) {
    SetAppDataString(&mAppDataRecord->remotingName, mAppDataRecord->name);
  }
  gEngineAppData = mAppDataRecord.get();

  bqCOMPtr<bqIFile> program;
  if (BQ_FAILED(GetExecutableFile(&program)) || BQ_FAILED(program->GetPath(gProgramPath))) {
    return finish(1);
  }
  // An engine directory supplied by the application data is kept; otherwise it is the directory
  // holding the program. Failing to find a directory ends with code 2, unlike the other failures
  // here.
  if (!mAppDataRecord->engineDirectory &&
      BQ_FAILED(program->GetParent(getter_AddRefs(mAppDataRecord->engineDirectory)))) {
    return finish(2);
  }

  // With an engine directory of C:\App and a path of "browser", the application directory becomes
  // C:\App\browser. If that cannot be built, the value already in the record stays.
  if (aConfig.compiledAppData && aConfig.appDataPath) {
    bqCOMPtr<bqIFile> appDirectory;
    if (BQ_SUCCEEDED(mAppDataRecord->engineDirectory->Clone(getter_AddRefs(appDirectory))) &&
        BQ_SUCCEEDED(
            appDirectory->AppendRelativeNativePath(bqDependentCString(aConfig.appDataPath)))) {
      mAppDataRecord->appDirectory = appDirectory;
    }
  }
  // A clone gives the two directories separate file objects, so changing one later does not move
  // the other.
  if (!mAppDataRecord->appDirectory && BQ_FAILED(mAppDataRecord->engineDirectory->Clone(
                                           getter_AddRefs(mAppDataRecord->appDirectory)))) {
    return finish(2);
  }
  mAppDataRecord->brokerServices = aConfig.brokerServices;

  int result;
  {
    // The process's COM apartment lives until the phases are done.
    mscom::ProcessRuntime comRuntime;

    bool exit = false;
    uint8_t startupFlags = 0;
    result = InitPhase(&exit, &startupFlags);
    // A phase can stop the start in two ways: a non-zero result is a failure, while the exit flag
    // with 0 is a normal end, as after printing the version.
    if (!exit && result == 0) {
      result = StartupPhase(&exit, &startupFlags);
      if (!exit && result == 0) result = StartComponentModelAndRun();
      if (mProfileLocalDir) {
        bqCOMPtr<bqIFile> marker;
        if (BQ_SUCCEEDED(IncompleteStartupMarkerFile(mProfileLocalDir, &marker))) {
          (void)marker->Remove(false);  // absent when start-up finished cleanly
        }
      }
    }
    // Released inside the block so that these objects are gone before the COM apartment ends.
    // StartComponentModelAndRun clears some of them itself; repeating it here covers starts that
    // ended in an earlier phase.
    mHeldProfileLock = nullptr;
    gActiveProfileLock = nullptr;
    mProfileService = nullptr;
    gStartupLockRef = nullptr;
    gRemoteServiceRef = nullptr;
  }

  // The flag may come from the application data or from HLV_MAYDAY in InitPhase. Removal comes
  // this late so that a crash while COM shuts down is still handled.
  if (mAppDataRecord->flags & EngineAppData::kEnableCrashReporter) {
    const vre::CrashReporterHooks& crash = vre::GetCrashReporterHooks();
    (void)crash.removeExceptionHandler();  // not installed when the start could not install it
    crash.stopCrashHelper();
  }
  gProgramPath.Truncate();
  return finish(result);
}

// Expects InitPhase and StartupPhase to have succeeded, with the directory provider holding its
// base directories.
int VREMain::StartComponentModelAndRun() {
  mComponentScope = std::make_unique<ComponentModelScope>();
  bqresult rv = BQ_InitKelcom(getter_AddRefs(mComponentScope->serviceManager),
                              mDirectoryProvider->AppDirectory(), mDirectoryProvider.get());
  if (rv == BQ_ERROR_OMNIJAR_CORRUPT) {
    // A background task has nobody to dismiss a message box, so it goes straight to the crash.
    if (VRE_IsParentProcess() && !BackgroundTasks::InBackgroundTaskMode()) {
      ShowStartupMessage(
          "The installation seems to be corrupt.\nPlease check your hardware and disk setup\n"
          "and/or re-install.\n");
    }
    HLV_CRASH("BQ_ERROR_OMNIJAR_CORRUPT");
  }
  // Covers a component model that failed to start for a reason other than a corrupt archive:
  // RunPhase is skipped but the teardown below still runs.
  int result = 1;
  if (BQ_SUCCEEDED(rv)) {
    rv = RunPhase();
    if (rv == BQ_ERROR_OMNIJAR_OR_DIR_MISSING) {
      if (VRE_IsParentProcess() && !BackgroundTasks::InBackgroundTaskMode()) {
        ShowStartupMessage(
            "The installation seems to be incomplete.\nPlease check your hardware and disk "
            "setup\nand/or re-install.\n");
      }
      // An open reader means that the archive exists but lacks something it should hold, so it is
      // reported as corrupt; without a reader the archive itself is missing.
      if (Omnijar::GetReader(Omnijar::ZRE)) HLV_CRASH("BQ_ERROR_OMNIJAR_CORRUPT");
      HLV_CRASH("BQ_ERROR_OMNIJAR_OR_DIR_MISSING");
    }
    result = BQ_FAILED(rv) ? 1 : AppShutdown::GetExitCode();
  }
  gProgramPath.Truncate();
  // Remote requests are stopped while the component model still exists.
  if (gRemoteServiceRef) gRemoteServiceRef->StopServer();
  gStartupLockRef = nullptr;
  gRemoteServiceRef = nullptr;
  // Ending the scope shuts the component model down, the profile's shutdown phases first.
  mComponentScope = nullptr;
  // Has to follow the end of the scope: the profile's shutdown phases run there, and another
  // process must not take the profile before they are done.
  if (mHeldProfileLock) mHeldProfileLock->Unlock();
  gActiveProfileLock = nullptr;
  gPreviousAppVersion.Truncate();
  gPreviousAppBuildID.Truncate();
  // Comes after the unlock so that a relaunched process finds the profile free.
  AppShutdown::RestartIfRequested();
  (void)ReleaseProcessCommandLine();  // always 0
  return result;
}

int VREMain::InitPhase(bool* aExitFlag, uint8_t* aStartupFlags) {
  *aExitFlag = false;
  // atexit handlers cannot be withdrawn, so the guard is registered once per process even if this
  // phase runs again.
  static bool sGuardRegistered = false;
  if (!sGuardRegistered) {
    sGuardRegistered = true;
    atexit(GuardUnexpectedExit);
  }
  gExitExpected = false;
  // A destructor sets the flag, so the many early returns below need not remember to.
  struct ExpectExitOnReturn {
    ~ExpectExitOnReturn() { gExitExpected = true; }
  } expectExit;

  StartupMilestones::Mark(StartupMilestones::MAIN);
  bqINativeAppSupport* nativeSupport = nullptr;
  if (BQ_FAILED(MakeAppSupportObject(&gEngineArgc, gEngineArgv, &nativeSupport))) return 1;
  // MakeAppSupportObject hands over a reference; dont_AddRef adopts it without counting it twice.
  mNativeSupport = RefPtr<bqINativeAppSupport>::dont_AddRef(nativeSupport);

  EngineAppData& appData = *mAppDataRecord;
  bool version = TakeOptionKeepingValueForm("v");
  // The call stands before "|| version" so that it is not short-circuited: with "-v --version"
  // both options are removed. The help options below use the same order.
  version = TakeOptionKeepingValueForm("version") || version;
  bool fullVersion = !version && TakeOptionKeepingValueForm("full-version");
  if (version || fullVersion) {
    PrintVersion(appData, fullVersion);
    *aExitFlag = true;
    return 0;
  }

  std::optional<bqCString> taskName;
  int backgroundTask = CommandLineOptionPresent("backgroundtask");
  // Finds the task name in either form. "--backgroundtask=update" has "=" at rest[14], so the name
  // starts at rest + 15; "--backgroundtask update" takes the next argument unless that looks like
  // an option. "--backgroundtasks" has an "s" at rest[14] and is passed over. Nothing is removed
  // yet.
  for (int i = 1; backgroundTask && i < gEngineArgc; ++i) {
    const char* arg = gEngineArgv[i];
    const char* rest = arg + (arg[0] == '-' && arg[1] == '-' ? 2 : 1);
    if ((arg[0] != '-' && arg[0] != '/') || strncasecmp(rest, "backgroundtask", 14) != 0) {
      continue;
    }
    if (rest[14] == '=') {
      taskName.emplace(rest + 15);
    } else if (rest[14] == '\0' && i + 1 < gEngineArgc && gEngineArgv[i + 1][0] != '-' &&
               gEngineArgv[i + 1][0] != '/') {
      taskName.emplace(gEngineArgv[i + 1]);
    } else {
      continue;
    }
    break;
  }
  if (taskName) {
    *aStartupFlags |= kBackgroundTaskNameGiven;
    fputs("*** You are running in background task mode. ***\n", stderr);
  }
  // Must precede the InBackgroundTaskMode and GetTaskName calls further on; without a name it
  // receives an empty optional.
  BackgroundTasks::Init(taskName);

  if (getenv("HLV_RUN_GTEST") || BackgroundTasks::InBackgroundTaskMode()) {
    KT_SetEnv("HLV_HEADLESS=1");
  }
  if (const char* chaos = getenv("HLV_CHAOSMODE")) {
    // 0, or text that is not a 32-bit hexadecimal number: every feature.
    int64_t features = 0;
    // The result can be ignored because a failed parse leaves features at 0, which selects every
    // feature below. "0x10" gives 16.
    ParseWholeNumber(chaos, 16, 0, UINT32_MAX, &features);
    ::gChaosFeatures.store(features ? uint32_t(features) : 0xFFFFFFFFu);
    ++halvane::detail::gChaosModeCounter;
  }
  gQfrMode = CommandLineOptionPresent("qfr") != 0;
  if (halvane::detail::gChaosModeCounter.load() && ::gChaosFeatures.load()) {
    fputs("*** You are running in chaos test mode. See ChaosMode. ***\n", stderr);
  }
  // Just the exact form counts here, so "--headless=x" is ignored. "--screenshot" below counts in
  // both forms and stays in the arguments.
  if (CommandLineOptionPresent("headless") == 1) {
    // Only the removal is wanted: the option is known to be there.
    (void)CheckCommandLineSwitch(gEngineArgc, gEngineArgv, "headless", nullptr, kCheckArgRemove);
    KT_SetEnv("HLV_HEADLESS=1");
  }
  if (CommandLineOptionPresent("screenshot")) KT_SetEnv("HLV_HEADLESS=1");
  if (EnvironmentIsSet("HLV_HEADLESS")) fputs("*** You are running in headless mode.\n", stderr);

  gKioskOn = CommandLineOptionPresent("kiosk") != 0;
  const char* monitor = nullptr;
  // No removal flag is passed, so the option stays for later readers. "--kiosk-monitor 2" chooses
  // display 2; "--kiosk-monitor two" still turns kiosk mode on but leaves the display at -1.
  if (CheckCommandLineSwitch(gEngineArgc, gEngineArgv, "kiosk-monitor", &monitor) ==
      ArgResult::Found) {
    gKioskOn = true;
    // A value that is not a monitor number leaves the monitor unchosen.
    int64_t display;
    if (ParseWholeNumber(monitor, 10, INT_MIN, INT_MAX, &display)) {
      gKioskDisplay = int(display);
    }
  } else if (CommandLineOptionPresent("kiosk-monitor")) {
    gKioskOn = true;
  }

  SetUpErrorModes();
  if (HANDLE preload = CreateThread(nullptr, 0, PreloadDirectWrite, nullptr, 0, nullptr)) {
    // Closing the handle does not stop the thread; it merely gives up the means to wait for it.
    CloseHandle(preload);
  }

  const char* overridePath = nullptr;
  // Removed from the arguments here, so the relaunch vector below has to add it back.
  const ArgResult override =
      CheckCommandLineSwitch(gEngineArgc, gEngineArgv, "override", &overridePath, kCheckArgRemove);
  if (override == ArgResult::Bad) {
    ShowStartupMessage("Incorrect number of arguments passed to --override");
    return 1;
  }
  if (override == ArgResult::Found) {
    bqCOMPtr<bqIFile> overrideFile;
    if (BQ_FAILED(PathArgumentToFile(overridePath, &overrideFile))) {
      ShowStartupMessage("Error: unrecognized override.ini path.\n");
      return 1;
    }
    // Reads into the record already in use, so the checks below judge the application data as the
    // override file leaves it.
    if (BQ_FAILED(ReadEngineAppData(overrideFile, appData))) {
      ShowStartupMessage("Couldn't read override.ini");
      return 1;
    }
  }

  if (!appData.name) {
    ShowStartupMessage("Error: App:Name not specified in application.ini\n");
    return 1;
  }
  if (!appData.buildID) {
    ShowStartupMessage("Error: App:BuildID not specified in application.ini\n");
    return 1;
  }
  if (!appData.minVersion) {
    ShowStartupMessage("Error: Ostrel:MinVersion not specified in application.ini\n");
    return 1;
  }
  if (!appData.maxVersion) SetAppDataString(&appData.maxVersion, "1.*");
  // Both ends are inclusive: an engine version equal to minVersion or maxVersion passes.
  if (CompareVersionStrings(appData.minVersion, kEngineVersion) > 0 ||
      CompareVersionStrings(appData.maxVersion, kEngineVersion) < 0) {
    ShowStartupMessage(
        "Error: Platform version '%s' is not compatible with\nminVersion >= %s\nmaxVersion <= "
        "%s\nMaybe try to reinstall Orlest?\n",
        kEngineVersion, appData.minVersion, appData.maxVersion);
    return 1;
  }

  // Comes before StartCrashReporting, which asks the directory provider for the user-data
  // directory.
  if (BQ_FAILED(mDirectoryProvider->SetBaseDirectories(appData.appDirectory,
                                                        appData.engineDirectory))) {
    return 1;
  }
  if (const char* mayday = getenv("HLV_MAYDAY"); mayday && *mayday) {
    appData.flags |= EngineAppData::kEnableCrashReporter;
  }
  if (appData.crashServerURL) {
    // Kept for the handler; reporting that stays off never sends anything.
    (void)vre::GetCrashReporterHooks().setServerURL(bqDependentCString(appData.crashServerURL));
  }
  // The module is unregistered both when reporting is switched off and when starting it failed.
  if (!(appData.flags & EngineAppData::kEnableCrashReporter) || !StartCrashReporting(appData)) {
    vre::GetStartupNeighbours().unregisterRuntimeExceptionModule();
  }

  // Missing broker services are fatal just when tabs are to run in their own processes; otherwise
  // the start goes on without a sandbox broker.
  if (appData.brokerServices) {
    bqString binDir;
    if (BQ_SUCCEEDED(appData.engineDirectory->GetPath(binDir))) {
      SandboxBroker::Initialize(static_cast<sandbox::BrokerServices*>(appData.brokerServices),
                                binDir.get());
    }
  } else if (MultiprocessTabsAutostart()) {
    HLV_CRASH("Failed to initialize broker services, can't continue.");
  }

  PutEnvironmentEntry("HLV_LAUNCHED_CHILD=");
  // Taken out before the relaunch vector is copied, so a restart by the engine itself does not
  // pass for one by the system.
  if (CommandLineOptionPresent("os-restarted") == 1) {
    (void)CheckCommandLineSwitch(gEngineArgc, gEngineArgv, "os-restarted", nullptr,
                                 kCheckArgRemove);  // known to be there
    gRelaunchedBySystem = true;
  }

  const int extra = override == ArgResult::Found ? 2 : 0;
  // One slot is for the closing null. With 3 arguments and an override, 6 slots are allocated: 0
  // to 2 hold the arguments, 3 and 4 the option and its path, 5 the null, and gRelaunchArgc ends
  // at 5. The copy precedes the removal of "safe-mode", "new-instance" and "offline", so a
  // relaunch repeats those.
  char** relaunch = static_cast<char**>(malloc(sizeof(char*) * size_t(gEngineArgc + 1 + extra)));
  if (!relaunch) return 1;
  for (int i = 0; i < gEngineArgc; ++i) relaunch[i] = gEngineArgv[i];
  gRelaunchArgc = gEngineArgc;
  if (extra) {
    relaunch[gRelaunchArgc++] = const_cast<char*>("-override");
    relaunch[gRelaunchArgc++] = const_cast<char*>(overridePath);
  }
  relaunch[gRelaunchArgc] = nullptr;
  // Frees just the array from an earlier call; the strings are shared with the argument vector. On
  // the first call it is null, which free accepts.
  free(gRelaunchArgv);
  gRelaunchArgv = relaunch;

  std::optional<bool> safeMode = SafeModeRequested(&gEngineArgc, gEngineArgv, kSafeModeRemove);
  if (!safeMode) return 1;
  // Background tasks run outside safe mode whatever the option, the keys or the environment asked
  // for.
  if (BackgroundTasks::InBackgroundTaskMode()) {
    safeMode = false;
    (void)CheckCommandLineSwitch(gEngineArgc, gEngineArgv, "backgroundtask", nullptr,
                                 kCheckArgRemove);  // the name has been read already
  }
  gSafeModeOn = *safeMode;
  AnnotateCPUMicrocodeVersion();
  // The hook receives the variable's address rather than its value, so gSafeModeOn has to remain a
  // global.
  if (std::optional<uint32_t> annotation = vre::CrashAnnotationNamed("SafeMode")) {
    // Without crash reporting there is nothing to register with.
    (void)vre::GetCrashReporterHooks().registerAnnotationBool(*annotation, &gSafeModeOn);
  }

  (void)TakeOptionKeepingValueForm("no-remote");
  if (TakeOptionKeepingValueForm("new-instance") || EnvironmentIsSet("HLV_NEW_INSTANCE")) {
    mNoRemoteClient = true;
  }
  if (TakeOptionKeepingValueForm("offline") || EnvironmentIsSet("VRE_START_OFFLINE")) {
    mOfflineAtStart = true;
  }
  // When the variable is set, the option is neither read nor removed.
  if (!getenv("HLV_FORCE_QUIC_ON")) {
    const char* origin = nullptr;
    if (CheckCommandLineSwitch(gEngineArgc, gEngineArgv, "origin-to-force-quic-on", &origin,
                               kCheckArgRemove) == ArgResult::Found &&
        origin) {
      mForcedQuicOrigin.AssignChars(origin);
    }
  }

  bool help = false;
  for (const char* name : {"h", "help", "?"}) {
    help = TakeOptionKeepingValueForm(name) || help;
  }
  // Help comes after the application-data checks, so the usage text has a name to print, but a
  // start that fails those checks shows no help.
  if (help) {
    PrintUsage(appData);
    *aExitFlag = true;
    return 0;
  }
  return SetUpProcessCommandLine(gEngineArgc, gEngineArgv);
}

// Later steps outrank earlier ones: the option or a held Shift key asks for safe mode, the policy
// cancels that, and the restart marker turns it on again regardless of the policy.
std::optional<bool> SafeModeRequested(int* aArgc, char** aArgv, uint32_t aFlags) {
  bool requested = false;
  const int present = OptionPresentIn(*aArgc, aArgv, "safe-mode");
  if (present == 2) return std::nullopt;
  if (present == 1) {
    requested = true;
    if (aFlags & kSafeModeRemove) {
      // Only the removal is wanted: the option is known to be there.
      (void)CheckCommandLineSwitch(*aArgc, aArgv, "safe-mode", nullptr, kCheckArgRemove);
    }
  }
  // The 0x8000 bit of GetKeyState means that the key is down. Shift must be held without Ctrl or
  // Alt, so shortcuts that combine them do not trigger safe mode.
  if (!(aFlags & kSafeModeIgnoreKeys) && (GetKeyState(VK_SHIFT) & 0x8000) &&
      !(GetKeyState(VK_CONTROL) & 0x8000) && !(GetKeyState(VK_MENU) & 0x8000) &&
      !EnvironmentIsSet("HLV_DISABLE_SAFE_MODE_KEY")) {
    requested = true;
  }
  if (requested && ::ReadPolicyFlag(u"DisableSafeMode")) requested = false;
  if (EnvironmentIsSet("HLV_SAFE_MODE_RESTART")) {
    requested = true;
    // The runtime keeps the entry until it is replaced.
    if (aFlags & kSafeModeRemove) (void)KT_SetEnv("HLV_SAFE_MODE_RESTART=");
  }
  return requested;
}

int SetUpProcessCommandLine(int, char**) {
  // The layer reads the process's own command line; the arguments are the engine's view of it.
  base::CommandLine::Init();
  // InitPhase returns this as its own result, so 0 lets the start go on.
  return 0;
}

int ReleaseProcessCommandLine() {
  // Drops the state that SetUpProcessCommandLine created; code that reads the IPC layer's command
  // line has to run before this.
  base::CommandLine::Terminate();
  return 0;
}

}  // namespace halvane

/*
 * Shuts the component model down when its scope ends, restarts the running program, and builds the
 * Windows command line for a process start. A relaunch first puts two entries into the
 * environment, then converts the UTF-8 arguments to UTF-16, joins them into one quoted string and
 * starts the process. That order matters, because the new process inherits the environment as it
 * stands at the start. The relaunch arguments, the native support reference and the profile lock
 * are plain globals without locking.
 */
#include "toolkit/vre/Relaunch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelcom/build/KelcomInit.h"
#include "kelcom/components/VersionComparator.h"
#include "kelcom/components/bqIComponentManager.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/io/bqLocalFileWin.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/advapi32_security.h"
#include "platform/win/kernel32.h"
#include "platform/win/user32.h"
#include "platform/win/userenv.h"
#include "toolkit/vre/StartupNeighbours.h"
#include "toolkit/vre/VreServicesHooks.h"
#include "toolkit/vre/bqVREDirProvider.h"

namespace halvane {

RefPtr<bqINativeAppSupport> gNativeSupportRef;
int gRelaunchArgc = 0;
char** gRelaunchArgv = nullptr;
ActiveProfileLock* gActiveProfileLock = nullptr;

namespace {

constexpr DWORD kInputIdleBudgetMs = 10000;

bqresult RunningProgramPath(bqString& aPath) {
  WCHAR path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // GetModuleFileNameW returns the buffer size when the path does not fit, so a length of MAX_PATH
  // (260) means a truncated path; 259 characters is the longest accepted.
  if (length == 0 || length >= MAX_PATH) return BQ_ERROR_FAILURE;
  bqCOMPtr<bqIFile> program;
  bqString text;
  text.AssignChars(path, length);
  BQ_TRY(BQ_NewLocalFile(text, getter_AddRefs(program)));
  return program->GetPath(aPath);
}

// The break-away rule: a job that kills its processes when it closes would take the new process
// with it, so leave it when the job permits; a failed query starts the process normally.
DWORD CreationFlagsForJob() {
  BOOL inJob = FALSE;
  if (!IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) || !inJob) return 0;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info = {};
  if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof(info),
                                 nullptr)) {
    return 0;
  }
  const DWORD limits = info.BasicLimitInformation.LimitFlags;
  // Both limits are checked because a process start with CREATE_BREAKAWAY_FROM_JOB fails when the
  // job does not permit it, and without kill-on-close there is no reason to leave.
  if ((limits & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) && (limits & JOB_OBJECT_LIMIT_BREAKAWAY_OK)) {
    return CREATE_BREAKAWAY_FROM_JOB;
  }
  return 0;
}

void PrintStartFailure() {
  WCHAR* message = nullptr;
  // The error code is read before another call in here can replace it.
  const DWORD error = GetLastError();
  // Windows allocates the message, so the pointer's address goes where a buffer would, and
  // LocalFree releases it below.
  DWORD units = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      nullptr, error, 0x400, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
  bqCString text;
  if (units && message) {
    // Nothing to print when memory runs out.
    (void)AppendUtf16AsUtf8(text, message, units, 0);
  } else {
    text.AssignLiteral("(null)");
  }
  printf("Error restarting: %s\n", text.get());
  fflush(stdout);
  if (message) LocalFree(message);
}

}  // namespace

ComponentModelScope::~ComponentModelScope() {
  // This reference is dropped even when no component model ever ran in the scope; the steps after
  // the check need a running one.
  gNativeSupportRef = nullptr;
  if (!serviceManager) return;
  // The window, the directory provider and the console log are dealt with while the component
  // model still runs. ShutdownKelcom comes last and takes the reference through forget(), so the
  // member's own destructor has nothing left to release.
  const vre::VreServicesHooks& services = vre::GetVreServicesHooks();
  services.destroyHiddenWindow();
  if (bqVREDirProvider* provider = bqVREDirProvider::Current()) {
    provider->DoShutdown();
  }
  if (vre::GetStartupNeighbours().profilerIsRunning()) {
    services.profilerMarker("Shutdown early");
  }
  services.saveConsoleLog();
  // The shutdown releases the reference the scope holds, whatever it reports.
  (void)ShutdownKelcom(serviceManager.forget());
}

bqresult ComponentModelScope::InstallWindowCreator(bqINativeAppSupport* aNativeSupport) {
  gNativeSupportRef = aNativeSupport;
  return vre::GetVreServicesHooks().installWindowCreator();
}

char16_t* JoinCommandLine(int aArgc, const char16_t* const* aArgv, int aExtraCount,
                          const char16_t* const* aExtra) {
  std::u16string line;
  auto append = [&line](const char16_t* aArg) {
    if (!line.empty()) line += u' ';
    const std::u16string_view arg(aArg ? aArg : u"");
    // A null argument counts as empty, and an empty one needs quotes or it would vanish between
    // two spaces.
    const bool quote = arg.empty() || arg.find_first_of(u" \t") != std::u16string_view::npos;
    if (quote) line += u'"';
    size_t backslashes = 0;
    for (char16_t c : arg) {
      if (c == u'\\') {
        ++backslashes;
        continue;
      }
      if (c == u'"') {
        line.append(2 * backslashes + 1, u'\\');
      } else {
        line.append(backslashes, u'\\');
      }
      line += c;
      backslashes = 0;
    }
    // Backslashes before the closing quote are doubled so that the quote stays a quote.
    line.append(quote ? 2 * backslashes : backslashes, u'\\');
    if (quote) line += u'"';
  };
  for (int i = 0; i < aArgc; ++i) append(aArgv[i]);
  for (int i = 0; i < aExtraCount; ++i) append(aExtra[i]);
  auto* result = static_cast<char16_t*>(malloc((line.size() + 1) * sizeof(char16_t)));
  if (!result) return nullptr;
  memcpy(result, line.data(), line.size() * sizeof(char16_t));
  result[line.size()] = 0;
  return result;
}

bool StartProcess(const char16_t* aProgram, int aArgc, const char16_t* const* aArgv,
                  HANDLE aUserToken, HANDLE* aProcess) {
  // CreateProcessW may write into the command line, so it gets a heap buffer of its own.
  char16_t* commandLine = JoinCommandLine(aArgc, aArgv);
  if (!commandLine) return false;
  const DWORD flags = CreationFlagsForJob();
  STARTUPINFOW startup = {};
  static char16_t desktop[] = u"winsta0\\Default";
  startup.lpDesktop = desktop;
  PROCESS_INFORMATION info = {};
  BOOL started;
  if (!aUserToken) {
    started = CreateProcessW(aProgram, commandLine, nullptr, nullptr, FALSE, flags, nullptr,
                             nullptr, &startup, &info);
  } else {
    LPVOID environment = nullptr;
    // When the user's block cannot be built, the null pointer makes the new process inherit this
    // process's environment instead.
    if (!CreateEnvironmentBlock(&environment, aUserToken, TRUE)) environment = nullptr;
    // The user's block is UTF-16; the flag says so to the process start.
    started = CreateProcessAsUserW(aUserToken, aProgram, commandLine, nullptr, nullptr, FALSE,
                                   flags | (environment ? CREATE_UNICODE_ENVIRONMENT : 0),
                                   environment, nullptr, &startup, &info);
    if (environment) DestroyEnvironmentBlock(environment);
  }
  if (started) {
    if (aProcess) {
      *aProcess = info.hProcess;
    } else {
      CloseHandle(info.hProcess);
    }
    CloseHandle(info.hThread);
  } else {
    PrintStartFailure();
  }
  free(commandLine);
  return started;
}

bool StartProcessUtf8(const char16_t* aProgram, int aArgc, const char* const* aArgv,
                      HANDLE aUserToken, HANDLE* aProcess) {
  if (aArgc < 0) return false;
  // Zeroed slots let the clean-up loop free every entry even when the conversion stops halfway.
  auto** wide = static_cast<char16_t**>(calloc(size_t(aArgc) + 1, sizeof(char16_t*)));
  if (!wide) return false;
  bool converted = true;
  for (int i = 0; i < aArgc && converted; ++i) {
    const int bytes = int(strlen(aArgv[i]));
    wide[i] = static_cast<char16_t*>(malloc((size_t(bytes) + 1) * sizeof(char16_t)));
    if (!wide[i]) {
      converted = false;
      break;
    }
    // MultiByteToWideChar rejects a zero length, so an empty argument skips it. The buffer is
    // large enough because UTF-16 needs no more units than UTF-8 has bytes: three bytes give one
    // unit, four give two.
    int units = bytes ? MultiByteToWideChar(CP_UTF8, 0, aArgv[i], bytes, wide[i], bytes + 1) : 0;
    if (bytes && units <= 0) converted = false;
    wide[i][units > 0 ? units : 0] = 0;
  }
  const bool started = converted && StartProcess(aProgram, aArgc, wide, aUserToken, aProcess);
  for (int i = 0; i < aArgc; ++i) free(wide[i]);
  free(wide);
  return started;
}

void PutEnvironmentEntry(const char* aNameEqualsValue) {
  // The environment keeps the pointer; the copy lives as long as the process.
  char* copy = strdup(aNameEqualsValue);
  if (copy) (void)KT_SetEnv(copy);  // an entry that cannot be put leaves the old value
}

bqresult RelaunchBrowser(bool aBlankCommandLine) {
  if (aBlankCommandLine && gRelaunchArgv) {
    // This changes the shared globals for good, so a later relaunch passes just the program as
    // well.
    gRelaunchArgc = 1;
    gRelaunchArgv[1] = nullptr;
  }
  // Both entries stay set in this process too, even when the start below fails.
  PutEnvironmentEntry("HLV_LAUNCHED_CHILD=1");
  PutEnvironmentEntry("HLV_LAUNCHER_PROCESS=1");
  bqString program;
  BQ_TRY(RunningProgramPath(program));
  HANDLE process = nullptr;
  if (!StartProcessUtf8(program.get(), gRelaunchArgc, gRelaunchArgv, nullptr, &process)) {
    return BQ_ERROR_FAILURE;
  }
  const ULONGLONG start = GetTickCount64();
  // WaitForInputIdle fails with ERROR_NOT_GUI_PROCESS while the new process is not yet a GUI
  // process, so that one error is retried every 10 ms. Each wait gets what is left of the budget:
  // 7000 ms after 3000 have passed. Clearing the last error first keeps an old code from being
  // taken for this one.
  for (;;) {
    SetLastError(0);
    const ULONGLONG elapsed = GetTickCount64() - start;
    if (elapsed >= kInputIdleBudgetMs) break;
    DWORD result = WaitForInputIdle(process, DWORD(kInputIdleBudgetMs - elapsed));
    if (result != WAIT_FAILED || GetLastError() != ERROR_NOT_GUI_PROCESS) break;
    Sleep(10);
  }
  CloseHandle(process);
  // Running out of time or a failed wait still counts as launched, since the process did start.
  return BQ_ERROR_LAUNCHED_CHILD_PROCESS;
}

void UnlockActiveProfile() {
  if (gActiveProfileLock) gActiveProfileLock->Unlock();
}

int32_t CompareCompatibilityVersions(const char* aPrevious, const char* aCurrent) {
  if (!strcmp(aPrevious, "Safe Mode")) return -1;
  auto major = [](const char* aVersion) {
    const char* dot = strchr(aVersion, '.');
    // "128.0.1" and "128.5" both give "128" and so compare equal; a version without a dot is taken
    // whole.
    return bqCString(aVersion, dot ? uint32_t(dot - aVersion) : uint32_t(strlen(aVersion)));
  };
  const bqCString previous = major(aPrevious);
  const bqCString current = major(aCurrent);
  return CompareVersionStrings(previous.get(), current.get());
}

}  // namespace halvane

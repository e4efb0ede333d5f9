// orlest: the program the user starts and the program of every child process. It does not link
// the engine: it loads it from its own directory and drives the process through the engine's
// bootstrap object.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "launcher/EngineLoader.h"
#include "platform/duvurova/sandbox.h"
#include "platform/hlvglue/StartupState.h"
#include "platform/hlvglue/TimeStamp.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/Bootstrap.h"
#include "platform/hlvglue/ProcessTypeNames.h"

using namespace halvane;
using namespace halvane::launcher;

namespace {

constexpr uint32_t kTimelineStart = 1;
constexpr char kApplicationIni[] = "application.ini";

// The argument without its "-", "--" or "/", or null when it is no option.
const char* OptionName(const char* aArg) {
  if (aArg[0] == '/') return aArg + 1;
  if (aArg[0] != '-') return nullptr;
  return aArg[1] == '-' ? aArg + 2 : aArg + 1;
}

// The index of the first argument that is the option, or 0.
int FindOption(int aArgc, char** aArgv, const char* aName) {
  for (int i = 1; i < aArgc; ++i) {
    const char* name = OptionName(aArgv[i]);
    if (name && strcasecmp(name, aName) == 0) return i;
  }
  return 0;
}

void RemoveArguments(int* aArgc, char** aArgv, int aIndex, int aCount) {
  for (int i = aIndex; i + aCount <= *aArgc; ++i) aArgv[i] = aArgv[i + aCount];
  *aArgc -= aCount;
}

bool ParseChildID(const char* aText, uint64_t* aResult) {
  if (!*aText) return false;
  uint64_t value = 0;
  for (const char* c = aText; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    uint64_t digit = uint64_t(*c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *aResult = value;
  return true;
}

// A process type as the child command line carries it: its name, or its number.
bool ParseProcessType(const char* aText, int32_t* aType) {
  if (ProcessTypeFromName(aText, aType)) return true;
  uint64_t number;
  if (!ParseChildID(aText, &number) || number >= uint64_t(detail::kProcessTypeCount)) return false;
  if (strcmp(ProcessTypeName(int32_t(number)), "invalid") == 0) return false;
  *aType = int32_t(number);
  return true;
}

// The engine's log function for sandbox violations. The sandbox library of this host reports
// none (the kernel refuses a call without telling the process), so it is kept and not called.
SandboxLogFunction sSandboxLogFunction = nullptr;

void ProvideSandboxLogFunction(SandboxLogFunction aLogFunction) {
  sSandboxLogFunction = aLogFunction;
}

int RunChild(int aArgc, char** aArgv) {
  // The engine put the child ID and the process type last.
  uint64_t childID;
  int32_t processType;
  if (aArgc < 4 || !ParseChildID(aArgv[aArgc - 2], &childID) ||
      !ParseProcessType(aArgv[aArgc - 1], &processType) || processType == PROCESS_TYPE_DEFAULT) {
    fputs(
        "orlest: -contentproc needs a child ID and a child process type as its last two "
        "arguments.\n",
        stderr);
    return 1;
  }
  startup::sChildProcessType = processType;
  startup::sOstrelChildID = childID;
  aArgv[aArgc - 2] = nullptr;
  aArgc -= 2;

  // A child spawned under a policy applies its initial stage before the engine is loaded, so
  // nothing it reads later runs with more rights than the policy gives; one that cannot must not
  // run at all.
  sandbox::ResultCode sandboxResult = sandbox::SBOX_ALL_OK;
  sandbox::TargetServices* targetServices =
      sandbox::SandboxFactory::GetTargetServices(&sandboxResult);
  if (sandboxResult != sandbox::SBOX_ALL_OK) {
    fprintf(stderr, "orlest: the sandbox policy of this child cannot be applied (%d).\n",
            int(sandboxResult));
    return 1;
  }

  Bootstrap* bootstrap = LoadEngineBootstrap(FailureReport::StandardError, ReadAhead::No);
  if (!bootstrap) return 255;
  ChildData childData = {targetServices, targetServices ? ProvideSandboxLogFunction : nullptr};
  bootstrap->ops->InitRefcountLogging(bootstrap);
  uint32_t rv = bootstrap->ops->InitChildProcess(bootstrap, aArgc, aArgv, &childData);
  bootstrap->ops->ShutdownRefcountLogging(bootstrap);
  bootstrap->ops->Dispose(bootstrap);
  return (rv & 0x80000000u) ? 1 : 0;
}

// "application.ini" beside the program, as UTF-8.
bool DefaultAppDataPath(char* aBuffer, size_t aSize) {
  WCHAR program[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  while (length > 0 && program[length - 1] != u'\\') --length;
  int bytes =
      WideCharToMultiByte(CP_UTF8, 0, program, int(length), aBuffer, int(aSize), nullptr, nullptr);
  if (bytes <= 0 || size_t(bytes) + sizeof(kApplicationIni) > aSize) return false;
  memcpy(aBuffer + bytes, kApplicationIni, sizeof(kApplicationIni));
  return true;
}

int RunParent(int aArgc, char** aArgv, TimeStamp aStart) {
  bool backgroundTask = FindOption(aArgc, aArgv, "backgroundtask") != 0;
  bool scriptShell = FindOption(aArgc, aArgv, "kbrshell") != 0;

  // "-app <file>" names the application data instead of the one beside the program.
  char appDataPath[MAX_PATH * 4];
  if (int app = FindOption(aArgc, aArgv, "app")) {
    if (app + 1 >= aArgc) {
      fputs("orlest: -app needs an application.ini path.\n", stderr);
      return 1;
    }
    snprintf(appDataPath, sizeof(appDataPath), "%s", aArgv[app + 1]);
    RemoveArguments(&aArgc, aArgv, app, 2);
  } else if (!DefaultAppDataPath(appDataPath, sizeof(appDataPath))) {
    fputs("orlest: cannot find the program's own directory.\n", stderr);
    return 1;
  }

  Bootstrap* bootstrap = LoadEngineBootstrap(
      backgroundTask ? FailureReport::StandardError : FailureReport::MessageBox, ReadAhead::Yes);
  if (!bootstrap) return 255;

  int result;
  if (scriptShell) {
    ShellData shellData = {nullptr};
    bootstrap->ops->InitRefcountLogging(bootstrap);
    result = bootstrap->ops->RunScriptShell(bootstrap, aArgc, aArgv, environ, &shellData);
    bootstrap->ops->ShutdownRefcountLogging(bootstrap);
  } else {
    BootstrapSettings settings = {sandbox::SandboxFactory::GetBrokerServices(), nullptr,
                                  appDataPath};
    bootstrap->ops->InitRefcountLogging(bootstrap);
    bootstrap->ops->RecordTimelineEvent(bootstrap, kTimelineStart, aStart.RawTicks());
    bootstrap->ops->EnableSameExecutableChildren(bootstrap);
    result = bootstrap->ops->RunEngineMain(bootstrap, aArgc, aArgv, &settings);
    bootstrap->ops->ShutdownRefcountLogging(bootstrap);
  }
  bootstrap->ops->Dispose(bootstrap);
  return result;
}

}  // namespace

int main(int aArgc, char** aArgv) {
  TimeStamp start = TimeStamp::Now();
  if (FindOption(aArgc, aArgv, "contentproc")) return RunChild(aArgc, aArgv);
  return RunParent(aArgc, aArgv, start);
}

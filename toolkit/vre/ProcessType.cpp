// Process-type queries, the child-executable switches and the entry of a child process.
#include "toolkit/vre/ProcessType.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ipc/duvurova/src/base/AtExitManager.h"
#include "ipc/duvurova/src/base/MessageLoop.h"
#include "ipc/glue/ProcessChild.h"
#include "ipc/glue/UtilityProcessChild.h"
#include "kelcom/build/CommandLineSwitch.h"
#include "kelcom/containers/bqID.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/diagnostics/bqDebug.h"
#include "kelcom/diagnostics/bqTraceRefcnt.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/duvurova/sandbox.h"
#include "platform/hlvglue/StackWalk.h"
#include "platform/hlvglue/StartupState.h"
#include "platform/win/kernel32.h"
#include "platform/win/kernel32_threads.h"
#include "security/sandbox/win/src/SandboxLevels.h"
#include "toolkit/vre/StartupNeighbours.h"
#include "toolkit/vre/VREMain.h"

using namespace halvane;

namespace {

bool sChildrenUseSameExecutable = false;

// A complete unsigned decimal number without 64-bit overflow.
bool ParseUnsigned64(const char* aText, uint64_t* aResult) {
  if (!aText || *aText < '0' || *aText > '9') return false;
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

void PauseForDebugger() {
  if (getenv("HLV_DEBUG_CHILD_PROCESS")) {
    BQ_DebugBreak(BQ_DEBUG_BREAK, "Invoking BQ_DebugBreak() to debug child process", nullptr,
                  __FILE__, __LINE__);
    return;
  }
  const char* pause = getenv("HLV_DEBUG_CHILD_PAUSE");
  if (!pause) return;
  fprintf(stderr, "\n\nCHILDCHILDCHILDCHILD (process type %s)\n  debug me @ %lu\n\n",
          CurrentProcessTypeName(), static_cast<unsigned long>(GetCurrentProcessId()));
  fflush(stderr);
  DWORD milliseconds = 10000;
  if (*pause) {
    long seconds = strtol(pause, nullptr, 10);
    if (seconds != 1) milliseconds = seconds > 0 && seconds < 86400 ? DWORD(seconds) * 1000 : 0;
  }
  Sleep(milliseconds);
}

halvane::LazyLogModuleHandle sSandboxTargetLog("SandboxTarget");

struct StackText {
  std::string* text;
};

void AppendFrame(uint32_t aFrameNumber, void* aPC, void*, void* aClosure) {
  HlvCodeAddressDetails details;
  HlvDescribeCodeAddress(aPC, &details);
  char line[1024];
  HlvFormatCodeAddress(line, sizeof(line), aFrameNumber, aPC, details.function, details.library,
                       details.loffset, details.filename, uint32_t(details.lineno));
  std::string& text = *static_cast<StackText*>(aClosure)->text;
  text += "\n--";
  text += line;
}

// What the sandbox target reports for each refused call: one debug line on "SandboxTarget",
// with the caller's stack in a content process when the preference asks for one.
void LogSandboxViolation(const char* aKind, const char* aFunction, const char* aContext,
                         int32_t aWantStack, uint32_t aFramesToSkip) {
  std::string text =
      std::string("Process Sandbox ") + (aKind ? aKind : "") + ": " + (aFunction ? aFunction : "");
  if (aContext) {
    text += " for : ";
    text += aContext;
  }
  int32_t depth = StaticPrefMirrors::security_sandbox_windows_log_stackTraceDepth();
  if (aWantStack && VRE_IsContentProcess() && depth > 0) {
    text += "\nStack Trace:";
    StackText closure{&text};
    HlvStackWalk(AppendFrame, aFramesToSkip, uint32_t(depth), &closure);
  }
  HLV_LOG(sSandboxTargetLog, LogLevel::Debug, "%s", text.c_str());
}

}  // namespace

namespace halvane {

const char* GetPlatformBuildID() { return "20261126091336"; }

const char* EnableSameExecutableChildren() {
  const char* separate = getenv("HLV_SEPARATE_CHILD_PROCESS");
  if (!separate) sChildrenUseSameExecutable = true;
  return separate;
}

bool ChildUsesSeparateExecutable(int32_t aProcessType) {
  if (!sChildrenUseSameExecutable) return true;
  if (StaticPrefMirrors::dom_ipc_alwaysUseParentBinary()) return false;
  switch (aProcessType) {
    case 1:
    case PROCESS_TYPE_QMPLUGIN:
    case 9:
      return true;
    default:
      return aProcessType < 0 || aProcessType > PROCESS_TYPE_UTILITY;
  }
}

namespace detail {
void ResetSameExecutableChildrenForTesting() { sChildrenUseSameExecutable = false; }
}  // namespace detail

}  // namespace halvane

namespace {

// The main-thread loop of a child of the type: the engine's child loop for the types whose
// process child runs the engine's event queue, the default loop for a media plug-in host
// without the component model, the native UI loop otherwise.
base::MessageLoop::Type ChildLoopType(int32_t aType, int aArgc, char* aArgv[]) {
  switch (aType) {
    case PROCESS_TYPE_CONTENT:
    case PROCESS_TYPE_RORURIUNITTEST:
    case PROCESS_TYPE_GPU:
    case PROCESS_TYPE_VR:
    case PROCESS_TYPE_RDD:
    case PROCESS_TYPE_SOCKET:
    case PROCESS_TYPE_UTILITY:
      return base::MessageLoop::kIpcChildLoop;
    case PROCESS_TYPE_QMPLUGIN: {
      bool prefs = false;
      bool prefMap = false;
      for (int i = 1; i < aArgc; ++i) {
        prefs = prefs || strcmp(aArgv[i], "-prefsHandle") == 0;
        prefMap = prefMap || strcmp(aArgv[i], "-prefMapHandle") == 0;
      }
      return prefs && prefMap ? base::MessageLoop::kIpcChildLoop : base::MessageLoop::kDefaultLoop;
    }
    default:
      return base::MessageLoop::kUILoop;
  }
}

// From the identity on: the process command line, the main loop, the process child of the
// type, its run and the teardown.
bqresult RunChildProcess(int aArgc, char* aArgv[], ChildData* aChildData,
                         IPC::ChannelHandle aChannel, int32_t aParentPid, const bqID& aChannelId) {
  base::AtExitManager exitManager;
  if (SetUpProcessCommandLine(aArgc, aArgv) != 0) return BQ_ERROR_FAILURE;
  const int32_t type = VRE_CurrentProcessType();
  bqresult rv = BQ_ERROR_FAILURE;
  {
    base::MessageLoop uiLoop(ChildLoopType(type, aArgc, aArgv));
    halvane::ipc::ProcessChild* child = nullptr;
    switch (type) {
      case PROCESS_TYPE_DEFAULT:
        HLV_CRASH("This makes no sense");
      case 1:
      case 9:
      case PROCESS_TYPE_FORKSERVER:
        HLV_CRASH("Unknown main thread class");
      case PROCESS_TYPE_RORURIUNITTEST:
        HLV_RELEASE_ASSERT(halvane::_roruritest::gMakeRoruriUnitTestProcessChild,
                           "vornix-gtest not loaded!");
        child = halvane::_roruritest::gMakeRoruriUnitTestProcessChild(std::move(aChannel),
                                                                        aParentPid, aChannelId);
        break;
      case PROCESS_TYPE_UTILITY:
        child = new halvane::ipc::UtilityProcessEntry(std::move(aChannel), aParentPid, aChannelId);
        break;
      default:
        if (type > PROCESS_TYPE_UTILITY) HLV_CRASH("Unknown main thread class");
        // The process children of the other types come with their subsystems.
        fprintf(stderr, "Child process (type %s) cannot run: no process child of this type in "
                        "this build.\n",
                CurrentProcessTypeName());
        break;
    }
    if (child) {
      if (child->Init(aArgc, aArgv)) {
        // This host has no shutdown order among processes to set.
        if (aChildData && aChildData->provideLogFunction &&
            (getenv("HLV_SANDBOX_LOGGING") ||
             Preferences::GetBoolOr("security.sandbox.logging.enabled", false))) {
          aChildData->provideLogFunction(LogSandboxViolation);
        }
        uiLoop.Run();
        child->CleanUp();
        rv = BQ_OK;
      }
      delete child;
    }
  }
  (void)ReleaseProcessCommandLine();  // always 0
  return rv;
}

}  // namespace

bqresult VRE_InitChildProcess(int aArgc, char* aArgv[], ChildData* aChildData) {
  if (aArgc < 2 || !aArgv || !aArgv[0]) return BQ_ERROR_INVALID_ARG;
  const vre::StartupNeighbours& neighbours = vre::GetStartupNeighbours();
  NameCallingThread("MainThread");
  if (aChildData && aChildData->sandboxTargetServices) {
    halvane::SandboxTarget::Instance()->SetTargetServices(
        static_cast<sandbox::TargetServices*>(aChildData->sandboxTargetServices));
  }
  LogModuleManager::Init(aArgc, aArgv);
  halvane::StartRefcountLogging();
  halvane::InitTraceLogsFromEnvironment();
  int stackTop;
  neighbours.profilerInit(&stackTop);

  PauseForDebugger();

  // The launcher took the child ID and type off the end; what ends the vector now is the
  // application model ID, which a process without a package identity has no use for here.
  --aArgc;

  bqresult rv = BQ_ERROR_FAILURE;
  const char* parentPidText = nullptr;
  const char* channelIdText = nullptr;
  const char* ipcHandleText = nullptr;
  uint64_t parentPid = 0;
  uint64_t ipcHandle = 0;
  bqID channelId;
  bool haveParentPid = CheckCommandLineSwitch(aArgc, aArgv, "parentpid", &parentPidText,
                                              kCheckArgRemove) == ArgResult::Found &&
                       ParseUnsigned64(parentPidText, &parentPid);
  bool haveChannelId = CheckCommandLineSwitch(aArgc, aArgv, "initialchannelid", &channelIdText,
                                              kCheckArgRemove) == ArgResult::Found &&
                       channelId.ParseBraced(channelIdText);
  bool haveIpcHandle = haveParentPid && haveChannelId &&
                       CheckCommandLineSwitch(aArgc, aArgv, "ipchandle", &ipcHandleText,
                                              kCheckArgRemove) == ArgResult::Found &&
                       ParseUnsigned64(ipcHandleText, &ipcHandle);
  if (haveIpcHandle) {
    rv = RunChildProcess(aArgc, aArgv, aChildData,
                         IPC::ChannelHandle(reinterpret_cast<HANDLE>(uintptr_t(ipcHandle))),
                         int32_t(parentPid), channelId);
  } else {
    // A child started by hand (or by a broken parent) says which part of its identity it lacks.
    fprintf(stderr, "Child process (type %s) cannot run: %s.\n", CurrentProcessTypeName(),
            !haveParentPid   ? "no valid -parentpid"
            : !haveChannelId ? "no valid -initialchannelid"
                             : "no valid -ipchandle");
  }

  neighbours.profilerShutdown();
  halvane::StopRefcountLogging();
  return rv;
}

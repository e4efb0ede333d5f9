// The process-priority back end: the priority class of the process and, where the system has
// it, execution-speed throttling ("eco" mode) for background processes.
#include "hal/Hal.h"
#include "hal/HalImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/win/kernel32.h"

namespace hal_impl {
namespace {

// Sets the priority class of a process given by pid and, when the preference allows it, slows
// background processes through execution-speed throttling. SetProcessPriority opens the process,
// applies the class, then looks up the throttling function once and keeps it in
// sSetProcessInformation for later calls. The two settings are independent, so a failure of the
// first does not stop the second. Callers get no result; failures are at most logged.
halvane::LazyLogModuleHandle sHalLog("hal");

constexpr int kProcessPowerThrottling = 4;  // PROCESS_INFORMATION_CLASS
constexpr ULONG kPowerThrottlingExecutionSpeed = 0x1;

// Handed to the system by address, so the order and width of the fields are fixed. The assertion
// below catches a change of size, but not two fields swapped.
struct ProcessPowerThrottlingState {
  ULONG Version;
  ULONG ControlMask;
  ULONG StateMask;
};
static_assert(sizeof(ProcessPowerThrottlingState) == 12, "PROCESS_POWER_THROTTLING_STATE size");

using SetProcessInformationFn = BOOL (*)(HANDLE aProcess, int aInformationClass,
                                         LPVOID aInformation, DWORD aSize);

bool sInitialized = false;
SetProcessInformationFn sSetProcessInformation = nullptr;

DWORD PriorityClassFor(hal::ProcessPriority aPriority) {
  switch (aPriority) {
    case hal::PROCESS_PRIORITY_BACKGROUND:
      return IDLE_PRIORITY_CLASS;
    case hal::PROCESS_PRIORITY_BACKGROUND_PERCEIVABLE:
      return BELOW_NORMAL_PRIORITY_CLASS;
    case hal::PROCESS_PRIORITY_FOREGROUND_HIGH:
      return ABOVE_NORMAL_PRIORITY_CLASS;
    // Priorities not named above, the parent process's among them, get the normal class.
    default:
      return NORMAL_PRIORITY_CLASS;
  }
}

}  // namespace

void SetProcessPriority(int aPid, hal::ProcessPriority aPriority) {
  HLV_LOG(sHalLog, halvane::LogLevel::Debug,
          "WindowsProcessPriority - SetProcessPriority(%d, %s)\n", aPid,
          hal::ProcessPriorityName(aPriority));
  HANDLE process = OpenProcess(PROCESS_SET_INFORMATION, FALSE, static_cast<DWORD>(aPid));
  if (!process || process == INVALID_HANDLE_VALUE) return;

  if (SetPriorityClass(process, PriorityClassFor(aPriority))) {
    HLV_LOG(sHalLog, halvane::LogLevel::Debug,
            "WindowsProcessPriority - priority set to %d for pid %d\n", int(aPriority), aPid);
  }

  const bool ecoQoS = StaticPrefMirrors::dom_ipc_processPriorityManager_backgroundUsesEcoQoS();
  if (!sInitialized) {
    // Until throttling has been wanted once there is none to clear, so the lookup is put off.
    // After that, parent-process and preference-off calls go on to the code below, which turns off
    // throttling set earlier.
    if (aPriority == hal::PROCESS_PRIORITY_PARENT_PROCESS || !ecoQoS) {
      (void)CloseHandle(process);  // a handle of our own; closing cannot fail in a way we act on
      return;
    }
    // Set before the outcome is known, so a system without the function is asked once and not on
    // every call.
    sInitialized = true;
    if (HMODULE kernel32 = LoadLibraryW(u"Kernel32.dll")) {
      // The pointer stays valid after FreeLibrary because kernel32 remains loaded for the life of
      // the process.
      sSetProcessInformation = reinterpret_cast<SetProcessInformationFn>(
          reinterpret_cast<void*>(GetProcAddress(kernel32, "SetProcessInformation")));
      (void)FreeLibrary(kernel32);  // a pseudo-module or a library we loaded ourselves
    }
  }

  if (sSetProcessInformation) {
    // ControlMask picks the setting to control and StateMask gives its value: 1 with 1 throttles
    // the process, 1 with 0 explicitly turns throttling off.
    ProcessPowerThrottlingState state = {
        1, kPowerThrottlingExecutionSpeed,
        aPriority == hal::PROCESS_PRIORITY_BACKGROUND && ecoQoS ? kPowerThrottlingExecutionSpeed
                                                                : 0};
    HLV_LOG(sHalLog, halvane::LogLevel::Debug, "SetProcessInformation(%d, %s)\n", aPid,
            aPriority == hal::PROCESS_PRIORITY_BACKGROUND ? "eco" : "normal");
    if (!sSetProcessInformation(process, kProcessPowerThrottling, &state, sizeof(state))) {
      HLV_LOG(sHalLog, halvane::LogLevel::Debug, "SetProcessInformation failed for %d\n", aPid);
    }
  }
  (void)CloseHandle(process);
}

namespace detail {
// Whether the throttling function was looked up, and forgetting it (tests only).
bool ProcessPriorityInitializedForTesting() { return sInitialized; }
void ResetProcessPriorityForTesting() {
  sInitialized = false;
  sSetProcessInformation = nullptr;
}
}  // namespace detail

}  // namespace hal_impl

// The decisions that shape how the browser splits into processes, each taken once per process on
// first use so that every part of the engine sees the same answer: multiprocess tabs, site
// isolation (Splinta) and the win32k lockdown of content processes, plus the number of web
// content processes. Main thread only; the values are plain process-wide variables.
#ifndef TOOLKIT_VRE_PROCESSMODEL_H_
#define TOOLKIT_VRE_PROCESSMODEL_H_

#include <stdint.h>

namespace halvane {

// Splinta decision status; the text of each is SplintaDecisionStatusText's.
enum SplintaStatus : uint8_t {
  eSplintaStatusUnknown = 0,
  eSplintaDisabledByJ6vEnv = 3,
  eSplintaEnabledByEnv = 4,
  eSplintaDisabledByEnv = 5,
  eSplintaEnabledByDefault = 7,
  eSplintaDisabledByDefault = 8,
  eSplintaEnabledByUserPref = 9,
  eSplintaDisabledByUserPref = 10,
  eSplintaDisabledByJ6vOther = 11,
};

// Win32k lockdown states of content processes.
enum class Win32kLockdownState : uint8_t {
  LockdownEnabled = 1,
  MissingPaintway = 2,
  OperatingSystemNotSupported = 3,
  PrefNotSet = 4,
  MissingNonNativeTheming = 6,
  DisabledByEnvVar = 7,
  DisabledByJ6V = 9,
  DisabledByUserPref = 10,
  EnabledByUserPref = 11,
  DisabledByControlGroup = 12,
  EnabledByTreatmentGroup = 13,
  DisabledByDefault = 14,
  EnabledByDefault = 15,
  DecodersArentRemote = 16,
  IncompatibleMitigationPolicy = 17,
};

enum ExperimentStatus : uint8_t {
  eExperimentStatusUnenrolled = 0,
  eExperimentStatusControl = 1,
  eExperimentStatusTreatment = 2,
  eExperimentStatusDisqualified = 3,
  eExperimentStatusRollout = 4,
  eExperimentStatusCount = 5,
};

bool MultiprocessTabsAutostart();
// False in every child process.
bool ParentMultiprocessTabsAutostart();
bool SplintaAutostart();
// The status behind SplintaAutostart (taking the decision first).
SplintaStatus SplintaDecisionStatus();
// "disabledByJ6vEnv" ... ; null for eSplintaStatusUnknown.
const char* SplintaDecisionStatusText(SplintaStatus aStatus);
// The lockdown state fixed for this run, and the one computed now.
Win32kLockdownState GetWin32kLockdownState();
Win32kLockdownState GetLiveWin32kLockdownState();
// The win32k experiment status fixed for this run.
ExperimentStatus GetWin32kExperimentStatus();
uint32_t GetMaxWebProcessCount();
bool SessionStorePlatformCollection();

// Whether this is Windows 10 build 16299 or later, cached in the process-wide build values that
// every Windows build check shares.
bool IsWin10Fall2017OrLater();

namespace detail {
// Forgets every decision, so that a test can take them again (tests only).
void ResetProcessModelForTesting();
}  // namespace detail

}  // namespace halvane

#endif  // TOOLKIT_VRE_PROCESSMODEL_H_

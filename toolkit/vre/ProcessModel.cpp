/*
 * Takes the process-splitting decisions, caches them in file-level variables and explains them
 * through status values. Each Init function sets its flag before doing its work, so later and
 * nested calls return at once. The Splinta decision builds on the multiprocess one, and the parent
 * hands its result to children through a locked default preference. The win32k state depends on
 * the multiprocess answer, the Windows build, media decoders, preferences and an experiment status
 * that was copied at an earlier moment for this start. Apart from the atomic build numbers, the
 * shared state has no locking.
 */
#include "toolkit/vre/ProcessModel.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/win/kernel32_memory.h"
#include "toolkit/components/backgroundtasks/BackgroundTasks.h"
#include "toolkit/vre/ProcessType.h"
#include "toolkit/vre/VreServicesHooks.h"

namespace halvane {

namespace {

constexpr char kSplintaPref[] = "splinta.autostart";
// Carries the parent's decision to its children as a default value; InitSplinta rewrites it each
// time the parent decides.
constexpr char kSplintaSessionPref[] = "splinta.autostart.session";
constexpr char kWin32kDisablePref[] = "security.sandbox.content.win32k-disable";
// The enrollment as it stands now. A change here does not touch the running process, which reads
// the startup copy below; the new value takes effect at the next start.
constexpr char kEnrollmentPref[] = "security.sandbox.content.win32k-experiment.enrollmentStatus";
constexpr char kStartupEnrollmentPref[] =
    "security.sandbox.content.win32k-experiment.startupEnrollmentStatus";

bool sMultiprocessComputed = false;
bool sMultiprocess = false;
bool sMultiprocessDisabledByEnv = false;

// In a child only sSplinta is filled in; the status stays eSplintaStatusUnknown there, because the
// reason is not published with the decision.
bool sSplintaInitialised = false;
bool sSplinta = false;
SplintaStatus sSplintaStatus = eSplintaStatusUnknown;

bool sWin32kInitialised = false;
ExperimentStatus sWin32kExperimentStatus = eExperimentStatusUnenrolled;
Win32kLockdownState sWin32kLockdownState = Win32kLockdownState::PrefNotSet;

bool sSessionStoreRead = false;
bool sSessionStorePlatformCollection = true;

// The build numbers known to pass and to fail a Windows build check, shared by every check.
std::atomic<uint32_t> sKnownPassingBuild{0};
// Starts at the largest value, as the passing one starts at 0, so that neither shortcut applies
// until a real check has run.
std::atomic<uint32_t> sKnownFailingBuild{UINT32_MAX};

// A variable that is set but empty counts as unset, while any other text counts as set, so "0"
// switches the feature's variable on too.
bool HasNonEmptyEnv(const char* aName) {
  const char* value = getenv(aName);
  return value && *value;
}

// Values from 5 up (and negative ones) are no status the experiment knows.
ExperimentStatus ClampEnrollment(int32_t aValue) {
  // The range check comes before the cast, so no undefined status gets into the enum: 4 stays
  // eExperimentStatusRollout, while 5 and -1 both become eExperimentStatusDisqualified.
  if (aValue < 0 || aValue >= eExperimentStatusCount) return eExperimentStatusDisqualified;
  return ExperimentStatus(aValue);
}

void CopyEnrollmentForNextStart() {
  const int32_t value = Preferences::GetIntOr(kEnrollmentPref, 0);
  // Only the parent writes preferences; elsewhere the copy is the parent's.
  (void)Preferences::SetIntValue(kStartupEnrollmentPref, ClampEnrollment(value));
}

void OnEnrollmentChanged(const char*, void*) { CopyEnrollmentForNextStart(); }

void Disqualify() {
  // Writes the next start's status; a child cannot, and its parent does.
  (void)Preferences::SetIntValue(kEnrollmentPref, eExperimentStatusDisqualified);
}

// Rollout does not count as a group: such a profile is never disqualified here and gets its
// lockdown state from the default preference.
bool InExperimentGroup() {
  return sWin32kExperimentStatus == eExperimentStatusControl ||
         sWin32kExperimentStatus == eExperimentStatusTreatment;
}

// Setting the preference by hand spoils the experiment's comparison, so the profile leaves it.
// Only the stored enrollment changes; sWin32kExperimentStatus keeps the group this run started
// with.
void OnWin32kDisableChanged(const char*, void*) {
  if (InExperimentGroup() && Preferences::HasUserValue(kWin32kDisablePref)) Disqualify();
}

// Copies the enrollment once more at shutdown, as the change callback does while running.
class Win32kEnrollmentObserver final : public bqIObserver {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Observe(bqISupports*, const char*, const char16_t*) override {
    CopyEnrollmentForNextStart();
    return BQ_OK;
  }

 private:
  // Private, so that the object can only go away through its reference count.
  ~Win32kEnrollmentObserver() = default;
};
BQ_IMPL_ISUPPORTS(Win32kEnrollmentObserver, bqIObserver)

Win32kLockdownState ComputeLiveState();

// Fixes the experiment status and lockdown state for this run. The enrollment callback is
// registered ahead of the checks that may call Disqualify, so that their write can be carried over
// to the startup copy as well.
void InitWin32kExperiment() {
  if (sWin32kInitialised) return;
  // Must be set before ComputeLiveState is called below, since that function calls back into this
  // one and would otherwise recurse without end.
  sWin32kInitialised = true;
  sWin32kExperimentStatus = ClampEnrollment(Preferences::GetIntOr(kStartupEnrollmentPref, 0));
  // A store that is not there yet takes no callbacks; the next start copies the status then.
  (void)Preferences::RegisterCallback(OnEnrollmentChanged, bqDependentCString(kEnrollmentPref),
                                      nullptr, CallbackMatch::Exact);
  if (bqCOMPtr<bqIObserverService> observers = services::GetObserverService()) {
    RefPtr<Win32kEnrollmentObserver> observer = new Win32kEnrollmentObserver();
    // Without the registration only the change callback keeps the copy current.
    (void)observers->AddObserver(observer, "profile-before-change", false);
  }
  // A group member whose machine cannot run the lockdown would distort the results. For example, a
  // treatment profile (2) on a Windows before build 16299 gets OperatingSystemNotSupported here,
  // and its status becomes 3 both in memory and in the stored enrollment.
  const Win32kLockdownState live = ComputeLiveState();
  if (InExperimentGroup() && (live == Win32kLockdownState::DecodersArentRemote ||
                              live == Win32kLockdownState::OperatingSystemNotSupported)) {
    Disqualify();
    sWin32kExperimentStatus = eExperimentStatusDisqualified;
  }
  if (Preferences::HasUserValue(kWin32kDisablePref) && InExperimentGroup()) {
    Disqualify();
    sWin32kExperimentStatus = eExperimentStatusDisqualified;
  }
  (void)Preferences::RegisterCallback(OnWin32kDisableChanged,
                                      bqDependentCString(kWin32kDisablePref), nullptr,
                                      CallbackMatch::Exact);
  // Taken after the status has settled. Later preference changes show up in
  // GetLiveWin32kLockdownState but not in this value.
  sWin32kLockdownState = ComputeLiveState();
}

// The first matching reason wins, so hard obstacles outrank preferences: with the user preference
// set to true on an unsupported Windows, the answer is still OperatingSystemNotSupported. A user
// value in turn outranks the experiment group.
Win32kLockdownState ComputeLiveState() {
  // Answered before the experiment is initialised, so a live query in a background task registers
  // no callbacks and changes no enrollment.
  if (BackgroundTasks::InBackgroundTaskMode()) return Win32kLockdownState::DisabledByDefault;
  InitWin32kExperiment();
  if (HasNonEmptyEnv("HLV_ENABLE_WIN32K")) return Win32kLockdownState::DisabledByEnvVar;
  if (!MultiprocessTabsAutostart()) return Win32kLockdownState::DisabledByJ6V;
  if (!IsWin10Fall2017OrLater()) return Win32kLockdownState::OperatingSystemNotSupported;
  if (!vre::GetVreServicesHooks().allMediaDecodersRemote()) {
    return Win32kLockdownState::DecodersArentRemote;
  }
  if (Preferences::HasUserValue(kWin32kDisablePref)) {
    return Preferences::GetBoolOr(kWin32kDisablePref, false)
               ? Win32kLockdownState::EnabledByUserPref
               : Win32kLockdownState::DisabledByUserPref;
  }
  if (sWin32kExperimentStatus == eExperimentStatusControl) {
    return Win32kLockdownState::DisabledByControlGroup;
  }
  if (sWin32kExperimentStatus == eExperimentStatusTreatment) {
    return Win32kLockdownState::EnabledByTreatmentGroup;
  }
  // Reached by unenrolled, disqualified and rollout profiles without a user value.
  return Preferences::GetBoolOr(kWin32kDisablePref, false, PrefValueKind::Default)
             ? Win32kLockdownState::EnabledByDefault
             : Win32kLockdownState::DisabledByDefault;
}

// Order decides: without multiprocess tabs nothing can enable Splinta, and when both force
// variables are set, enabling wins. The parent finally unlocks the session preference, drops any
// user value, writes the default and locks it again, so that a leftover user value cannot stand in
// for the decision.
void InitSplinta() {
  if (sSplintaInitialised) return;
  sSplintaInitialised = true;
  if (!VRE_IsParentProcess()) {
    sSplinta = Preferences::GetBoolOr(kSplintaSessionPref, false, PrefValueKind::Default);
    return;
  }
  if (!MultiprocessTabsAutostart()) {
    sSplinta = false;
    // sMultiprocessDisabledByEnv is meaningful here because the MultiprocessTabsAutostart call in
    // the condition has just made sure it is computed.
    sSplintaStatus =
        sMultiprocessDisabledByEnv ? eSplintaDisabledByJ6vEnv : eSplintaDisabledByJ6vOther;
  } else if (HasNonEmptyEnv("HLV_FORCE_ENABLE_SPLINTA")) {
    sSplinta = true;
    sSplintaStatus = eSplintaEnabledByEnv;
  } else if (HasNonEmptyEnv("HLV_FORCE_DISABLE_SPLINTA")) {
    sSplinta = false;
    sSplintaStatus = eSplintaDisabledByEnv;
  } else {
    // The value may come from either branch of the preference; HasUserValue then only selects
    // which reason is reported for it.
    sSplinta = Preferences::GetBoolOr(kSplintaPref, false);
    if (Preferences::HasUserValue(kSplintaPref)) {
      sSplintaStatus = sSplinta ? eSplintaEnabledByUserPref : eSplintaDisabledByUserPref;
    } else {
      sSplintaStatus = sSplinta ? eSplintaEnabledByDefault : eSplintaDisabledByDefault;
    }
  }
  // Children take their decision from this locked default. Without a store there is nothing to
  // publish to, and no child to read it either.
  (void)Preferences::Unlock(kSplintaSessionPref);
  (void)Preferences::ClearUser(kSplintaSessionPref);
  (void)Preferences::SetBoolValue(kSplintaSessionPref, sSplinta, PrefValueKind::Default);
  (void)Preferences::Lock(kSplintaSessionPref);
}

}  // namespace

// Children answer true without looking at the environment. In the parent only the exact text "1"
// turns multiprocess off; "0", "true" or an empty value leave it on. The variable is read once, so
// changing it later has no effect.
bool MultiprocessTabsAutostart() {
  if (sMultiprocessComputed) return sMultiprocess;
  sMultiprocessComputed = true;
  sMultiprocess = true;
  if (!VRE_IsParentProcess()) return sMultiprocess;
  const char* forced = getenv("HLV_FORCE_DISABLE_J6V");
  sMultiprocessDisabledByEnv = forced && !strcmp(forced, "1");
  if (sMultiprocessDisabledByEnv) sMultiprocess = false;
  return sMultiprocess;
}

bool ParentMultiprocessTabsAutostart() {
  return VRE_IsParentProcess() && MultiprocessTabsAutostart();
}

bool SplintaAutostart() {
  InitSplinta();
  return sSplinta;
}

SplintaStatus SplintaDecisionStatus() {
  InitSplinta();
  return sSplintaStatus;
}

// Returns string literals, which the caller must not free. The null case is what a child gets when
// it passes on its own SplintaDecisionStatus.
const char* SplintaDecisionStatusText(SplintaStatus aStatus) {
  switch (aStatus) {
    case eSplintaDisabledByJ6vEnv:
      return "disabledByJ6vEnv";
    case eSplintaEnabledByEnv:
      return "enabledByEnv";
    case eSplintaDisabledByEnv:
      return "disabledByEnv";
    case eSplintaEnabledByDefault:
      return "enabledByDefault";
    case eSplintaDisabledByDefault:
      return "disabledByDefault";
    case eSplintaEnabledByUserPref:
      return "enabledByUserPref";
    case eSplintaDisabledByUserPref:
      return "disabledByUserPref";
    case eSplintaDisabledByJ6vOther:
      return "disabledByJ6vOther";
    case eSplintaStatusUnknown:
      break;
  }
  return nullptr;
}

Win32kLockdownState GetWin32kLockdownState() {
  InitWin32kExperiment();
  return sWin32kLockdownState;
}

// Environment and preferences are read afresh, but the multiprocess answer and the experiment
// status remain the ones cached for this run.
Win32kLockdownState GetLiveWin32kLockdownState() { return ComputeLiveState(); }

ExperimentStatus GetWin32kExperimentStatus() {
  InitWin32kExperiment();
  return sWin32kExperimentStatus;
}

// Not cached, so a preference change counts from the next call. An opt-out of 1 or more forces a
// single process whatever the count says, and a count of 0 is raised to 1.
uint32_t GetMaxWebProcessCount() {
  constexpr int32_t kMultiExperiment = 1;  // J6V_MULTI_EXPERIMENT
  if (Preferences::GetIntOr("dom.ipc.multiOptOut", 0) >= kMultiExperiment) return 1;
  const uint32_t count = uint32_t(Preferences::GetIntOr("dom.ipc.processCount", 1));
  return count ? count : 1;
}

// The preference is phrased as "disable", hence the negation: when it is absent, collection is on.
bool SessionStorePlatformCollection() {
  if (!sSessionStoreRead) {
    sSessionStoreRead = true;
    sSessionStorePlatformCollection =
        !Preferences::GetBoolOr("browser.sessionstore.disable_platform_collection", false);
  }
  return sSessionStorePlatformCollection;
}

bool IsWin10Fall2017OrLater() {
  constexpr uint32_t kBuild = 16299;
  // A build that passed a higher check passes this one too: with 19041 recorded as passing, 16299
  // needs no system call. Likewise a recorded failure at 16299 or lower settles the answer as
  // false.
  if (kBuild <= sKnownPassingBuild.load()) return true;
  if (kBuild >= sKnownFailingBuild.load()) return false;
  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = 10;
  info.dwMinorVersion = 0;
  info.dwBuildNumber = kBuild;
  info.wServicePackMajor = 0;
  info.wServicePackMinor = 0;
  // Each call adds one field's comparison to the mask, so the result must be fed into the next
  // call. Together they ask for version 10.0.16299 or later with any service pack.
  DWORDLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_BUILDNUMBER, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMINOR, VER_GREATER_EQUAL);
  const bool passes = VerifyVersionInfoW(&info,
                                         VER_MAJORVERSION | VER_MINORVERSION | VER_BUILDNUMBER |
                                             VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR,
                                         mask);
  (passes ? sKnownPassingBuild : sKnownFailingBuild).exchange(kBuild);
  // The plain exchange above only narrows the known range, since this point is reached with the
  // build strictly between the two recorded values. A VerifyVersionInfoW error also returns false
  // and is recorded as a failing build.
  return passes;
}

namespace detail {
// The session store value needs no reset because clearing its flag makes the next call overwrite
// it. The build numbers are kept, as they describe the machine and not a decision.
void ResetProcessModelForTesting() {
  sMultiprocessComputed = false;
  sMultiprocess = false;
  sMultiprocessDisabledByEnv = false;
  sSplintaInitialised = false;
  sSplinta = false;
  sSplintaStatus = eSplintaStatusUnknown;
  sWin32kInitialised = false;
  sWin32kExperimentStatus = eExperimentStatusUnenrolled;
  sWin32kLockdownState = Win32kLockdownState::PrefNotSet;
  sSessionStoreRead = false;
  // Callbacks registered by an earlier decision stay with the store the test resets.
}
}  // namespace detail

}  // namespace halvane

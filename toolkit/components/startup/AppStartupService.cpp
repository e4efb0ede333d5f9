/*
 * Decides when the main loop runs and ends, and judges from preferences and the profile lock's
 * time whether earlier start-ups failed to finish. Windows and survival areas raise one counter;
 * once it is zero, a considered quit becomes a real one, which sets up AppShutdown, advances the
 * shutdown phase and queues the shell's Exit. Observer topics feed that counter and mark timeline
 * events. Crash tracking works as a pair: TrackStartupCrashBegin counts an unfinished start, and
 * TrackStartupCrashEnd records the time of a good one and settles the count.
 */
#include "toolkit/components/startup/AppStartupService.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/build/KelcomInit.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/io/LocalFileUtils.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIProcess.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/StartupState.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32.h"
#include "toolkit/components/startup/bqIAppShellService.h"
#include "toolkit/profiles/bqIToolkitProfileService.h"
#include "toolkit/vre/CompatibilityFile.h"
#include "toolkit/vre/Relaunch.h"
#include "toolkit/vre/StartupTimeline.h"
#include "toolkit/vre/VREMain.h"
#include "toolkit/vre/bqIRuntimeInfo.h"

namespace halvane {

namespace {

// {2D96B3DF-C051-11D1-A827-0040959A28C9}: the application shell.
constexpr bqCID kAppShellCID = {
    0x2d96b3df, 0xc051, 0x11d1, {0xa8, 0x27, 0x00, 0x40, 0x95, 0x9a, 0x28, 0xc9}};

// Init registers for this list and the "kelcom-shutdown" branch of Observe unregisters from it, so
// a new branch in Observe needs its topic here to be reached.
constexpr const char* kObservedTopics[] = {
    "quit-application",          "quit-application-forced",
    "sessionstore-init-started", "sessionstore-windows-restored",
    "profile-change-teardown",   "vornix-window-registered",
    "vornix-window-destroyed",   "profile-before-change",
    "kelcom-shutdown",           "places-init-complete"};

// Wall-clock seconds of the MAIN milestone, written by TrackStartupCrashEnd. Its absence marks a
// profile's first start.
constexpr const char kLastSuccess[] = "toolkit.startup.last_success";
constexpr const char kRecentCrashes[] = "toolkit.startup.recent_crashes";
constexpr const char kMaxResumedCrashes[] = "toolkit.startup.max_resumed_crashes";
constexpr const char kAlwaysUseSafeMode[] = "toolkit.startup.always_use_safe_mode";
// Six hours: an unfinished start-up older than this is not counted.
constexpr int64_t kMaxTimeSinceLastStartupMs = 21600000;
// The replaced lock and the MAIN milestone belong to the same start but are stamped at slightly
// different moments; this is the gap allowed between them.
constexpr int64_t kLastSuccessSlackSeconds = 10;

// An entry that is present but empty counts as unset, which is what lets the constructor switch a
// variable off by assigning nothing to it.
bool EnvironmentNonEmpty(const char* aName) {
  const char* value = getenv(aName);
  return value && *value;
}

// Returns null when the service cannot be had. TrackStartupCrashBegin treats that as a failure,
// while TrackStartupCrashEnd goes on as if not in safe mode.
bqCOMPtr<bqIVornixRuntime> Runtime() {
  bqCOMPtr<bqIVornixRuntime> runtime;
  if (BQ_FAILED(CallGetServiceByContractID("@halvane/vre/runtime;1", bqIVornixRuntime::kIID,
                                           reinterpret_cast<void**>(getter_AddRefs(runtime))))) {
    return nullptr;
  }
  return runtime;
}

bqresult SavePreferences() {
  Preferences* prefs = Preferences::Instance();
  return prefs ? prefs->SavePrefFile(nullptr) : BQ_ERROR_NOT_AVAILABLE;
}

}  // namespace

BQ_IMPL_ISUPPORTS(AppStartupService, bqIAppStartup, bqIWindowCreator, bqIObserver)

AppStartupService::AppStartupService() {
  mWasSilentlyStarted = EnvironmentNonEmpty("HLV_APP_SILENT_START");
  // The entry is used up here and remembered in the member, so that it does not mark a later start
  // from this environment as silent too.
  if (mWasSilentlyStarted) PutEnvironmentEntry("HLV_APP_SILENT_START=");
  mAllowWindowless = EnvironmentNonEmpty("HLV_APP_ALLOW_WINDOWLESS");
}

bqresult AppStartupService::Create(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  // The reference is held before Init runs because Init hands this object to the observer service.
  // If Init fails, the caller gets its error and a null result.
  RefPtr<AppStartupService> service = new AppStartupService();
  BQ_TRY(service->Init());
  return service->QueryInterface(aIID, aResult);
}

bqresult AppStartupService::Init() {
  // The shell is made before any topic is registered, so a failure here leaves no observer behind.
  BQ_TRY(CallCreateInstance(kAppShellCID, bqIAppShell::kIID,
                            reinterpret_cast<void**>(getter_AddRefs(mAppShell))));
  bqCOMPtr<bqIObserverService> observers = GetObserverServiceInstance();
  if (!observers) return BQ_ERROR_FAILURE;
  for (const char* topic : kObservedTopics) {
    // The service lives until "kelcom-shutdown", where it takes itself off these lists.
    (void)observers->AddObserver(this, topic, false);
  }
  // The event-tracing probes of other hosts have no counterpart here.
  return BQ_OK;
}

bqresult AppStartupService::Run() {
  // With no window and no survival area there is nothing to wait for, so the loop is skipped and
  // the forced quit below follows at once. The same happens if a quit already took place before
  // Run.
  if (mConsiderQuitStopper != 0 && !mShuttingDown) {
    // Stands in for a window so that the counter cannot reach zero while running without one. Quit
    // takes this unit back when it first goes ahead.
    if (mAllowWindowless) ++mConsiderQuitStopper;
    mRunning = true;
    BQ_TRY(mAppShell->Run());
  }
  bool allowed = false;
  // Leaving the loop for any reason means quitting; a refusal cannot happen at this ferocity.
  (void)Quit(eForceQuit, AppShutdown::GetExitCode(), &allowed);
  // The restart code tells the caller to start the application again; it depends on what
  // AppShutdown recorded, not on the result of Quit.
  return AppShutdown::IsRestartRequested() ? bqresult(0x00780001) : BQ_OK;
}

// Each call must be matched by one to ExitLastWindowClosingSurvivalArea. With one window open the
// counter goes from 1 to 2, so closing that window leaves 1 and the application stays.
bqresult AppStartupService::EnterLastWindowClosingSurvivalArea() {
  ++mConsiderQuitStopper;
  return BQ_OK;
}

bqresult AppStartupService::ExitLastWindowClosingSurvivalArea() {
  --mConsiderQuitStopper;
  // Leaving an area before the main loop runs only lowers the counter; Run looks at it later.
  if (mRunning) {
    bool allowed = false;
    (void)Quit(eConsiderQuit, AppShutdown::GetExitCode(), &allowed);  // windows may still stay
  }
  return BQ_OK;
}

// Filters the verdict for callers without changing the stored one. The environment variable
// suppresses safe mode by its mere presence, even when empty, unless the always_use_safe_mode
// preference is on, in which case the variable is ignored.
bool AppStartupService::SafeModeOutput(bool aNecessary) {
  if (Preferences::GetBoolOr(kAlwaysUseSafeMode, false)) return aNecessary;
  return getenv("HLV_DISABLE_AUTO_SAFE_MODE") ? false : aNecessary;
}

bqresult AppStartupService::GetAutomaticSafeModeNecessary(bool* aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  *aResult = SafeModeOutput(mIsSafeModeNecessary);
  return BQ_OK;
}

bqresult AppStartupService::RestartInSafeMode(uint32_t aQuitMode) {
  PutEnvironmentEntry("HLV_SAFE_MODE_RESTART=1");
  bool allowed = false;
  (void)Quit(aQuitMode | eRestart, 0, &allowed);  // the caller learns nothing more either way
  return BQ_OK;
}

bqresult AppStartupService::CreateInstanceWithProfile(bqIToolkitProfile* aProfile,
                                                      const std::vector<bqString>& aArgs) {
  if (!aProfile || gProgramPath.IsEmpty()) {
    return BQ_ERROR_FAILURE;
  }
  bqCOMPtr<bqIFile> program;
  BQ_TRY(BQ_NewLocalFile(gProgramPath, getter_AddRefs(program)));
  bqCOMPtr<bqIProcess> process;
  BQ_TRY(CallCreateInstance(BQ_PROCESS_CONTRACTID, getter_AddRefs(process)));
  BQ_TRY(process->Init(program));
  bqCString name;
  BQ_TRY(aProfile->GetName(name));
  bqString wideName;
  halvane::io::detail::Utf8ToUtf16(name, wideName);
  // These pointers are borrowed from wideName and aArgs, so both must stay alive and unchanged
  // until Runw has been called.
  std::vector<const char16_t*> args;
  args.reserve(aArgs.size() + 2);
  args.push_back(u"-P");
  args.push_back(wideName.get());
  for (const bqString& arg : aArgs) {
    args.push_back(arg.get());
  }
  return process->Runw(false, args.data(), static_cast<uint32_t>(args.size()));
}

// Must run before TrackStartupCrashEnd, whose "ended" flag it resets. Some early returns leave
// *aSafeModeNecessary unwritten, so the caller should set it beforehand and check the result.
bqresult AppStartupService::TrackStartupCrashBegin(bool* aSafeModeNecessary) {
  mStartupCrashTrackingEnded = false;
  StartupMilestones::Mark(StartupMilestones::STARTUP_CRASH_DETECTION_BEGIN);
  if (!Preferences::HasUserValue(kLastSuccess)) {
    // The first start-up with this profile.
    (void)Preferences::ClearUser(kRecentCrashes);  // nothing to clear is no failure
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqCOMPtr<bqIVornixRuntime> runtime = Runtime();
  if (!runtime) return BQ_ERROR_FAILURE;
  bool inSafeMode = false;
  BQ_TRY(runtime->GetInSafeMode(&inSafeMode));
  int64_t lockTimeMs = 0;
  // Without the time of a replaced lock there is no unfinished start to count, and the old count
  // is dropped. In safe mode it is kept.
  if (BQ_FAILED(runtime->GetReplacedLockTime(&lockTimeMs)) || lockTimeMs == 0) {
    if (!inSafeMode) (void)Preferences::ClearUser(kRecentCrashes);
    *aSafeModeNecessary = SafeModeOutput(mIsSafeModeNecessary);
    return BQ_OK;
  }

  int32_t maxResumedCrashes = -1;
  BQ_TRY(Preferences::GetIntInto(kMaxResumedCrashes, &maxResumedCrashes));
  int32_t recentCrashes = 0;
  (void)Preferences::GetIntInto(kRecentCrashes, &recentCrashes);  // absent: none yet
  // -1 turns the automatic safe mode off. With a maximum of 3, a count of 3 still starts normally
  // and a count of 4 asks for safe mode.
  mIsSafeModeNecessary = maxResumedCrashes != -1 && recentCrashes > maxResumedCrashes;

  if (getenv("VRE_PROFILE_PATH")) {
    // A restart of this application: its lock was not left by a crash.
    *aSafeModeNecessary = SafeModeOutput(mIsSafeModeNecessary);
    return BQ_ERROR_NOT_AVAILABLE;
  }
  int32_t lastSuccess = 0;
  BQ_TRY(Preferences::GetIntInto(kLastSuccess, &lastSuccess));
  const int64_t lockSeconds = lockTimeMs / 1000;
  // A lock from about the time of the last good start belongs to that start, which did finish, so
  // it is not counted. With lastSuccess at 1000, lock times from 990 to 1010 seconds pass here.
  if (lockSeconds >= lastSuccess - kLastSuccessSlackSeconds &&
      lockSeconds <= lastSuccess + kLastSuccessSlackSeconds) {
    *aSafeModeNecessary = SafeModeOutput(mIsSafeModeNecessary);
    return BQ_OK;
  }
  const int64_t nowMs = KT_Now() / 1000;
  // If the clock does not stand after the last good start, the lock's age cannot be judged, so
  // nothing is counted.
  if (nowMs / 1000 <= lastSuccess) return BQ_ERROR_FAILURE;
  // A start in safe mode leaves the count as it is; TrackStartupCrashEnd sets it if this start
  // finishes.
  if (inSafeMode) {
    *aSafeModeNecessary = SafeModeOutput(mIsSafeModeNecessary);
    return BQ_OK;
  }
  // A lock two hours old gives 7200000 ms and is counted; one seven hours old gives 25200000 ms
  // and clears the count instead.
  if (nowMs - lockTimeMs > kMaxTimeSinceLastStartupMs) {
    (void)Preferences::ClearUser(kRecentCrashes);  // success when there is none
  } else {
    ++recentCrashes;
    BQ_TRY(Preferences::SetIntValue(kRecentCrashes, recentCrashes));
  }
  mIsSafeModeNecessary = maxResumedCrashes != -1 && recentCrashes > maxResumedCrashes;
  // Written out at once, because a count held only in memory would be lost if this start crashes
  // too. The caller's flag is set only if the save succeeded.
  bqresult rv = Preferences::SaveUserPrefsNow();
  if (BQ_SUCCEEDED(rv)) *aSafeModeNecessary = SafeModeOutput(mIsSafeModeNecessary);
  return rv;
}

bqresult AppStartupService::TrackStartupCrashEnd() {
  bool inSafeMode = false;
  if (bqCOMPtr<bqIVornixRuntime> runtime = Runtime()) {
    if (BQ_FAILED(runtime->GetInSafeMode(&inSafeMode))) inSafeMode = false;
  }
  // A second call does nothing. A normal start that is due for safe mode also stops here, so that
  // the crash count is not cleared before safe mode has been entered.
  if (mStartupCrashTrackingEnded || (mIsSafeModeNecessary && !inSafeMode)) return BQ_OK;
  mStartupCrashTrackingEnded = true;
  StartupMilestones::Mark(StartupMilestones::STARTUP_CRASH_DETECTION_END);

  bqCOMPtr<bqIFile> localProfile;
  if (bqDirectoryService::gService &&
      BQ_SUCCEEDED(bqDirectoryService::gService->Get(
          "ProfLD", bqIFile::kIID, reinterpret_cast<void**>(getter_AddRefs(localProfile)))) &&
      localProfile) {
    bqCOMPtr<bqIFile> marker;
    if (BQ_SUCCEEDED(IncompleteStartupMarkerFile(localProfile, &marker))) {
      // Removed off the main thread where background pools run, else here; a marker that stays
      // only makes the next start purge the caches.
      if (BQ_FAILED(BQ_DispatchBackgroundTask(NewRunnableFunction(
              "RemoveIncompleteStartupFile", [marker] { (void)marker->Remove(false); })))) {
        (void)marker->Remove(false);
      }
    }
  }
  // This is the moment the next TrackStartupCrashBegin compares with the replaced lock's time. The
  // wall clock is in microseconds, hence the division by 1000000 to get seconds.
  const TimeStamp main = StartupMilestones::Get(StartupMilestones::MAIN);
  if (!main.IsNull()) {
    (void)Preferences::SetIntValue(
        kLastSuccess, int32_t(StartupMilestones::ToWallClock(main) / 1000000));  // best effort
  }
  bqresult rv = BQ_OK;
  // A finished safe-mode start sets the count to the limit instead of clearing it. With a limit of
  // 3 the count becomes 3, so the next normal start is allowed, but one more unfinished start
  // makes it 4 and asks for safe mode again. A normal start clears the count; safe mode that was
  // not needed leaves it alone.
  if (inSafeMode && mIsSafeModeNecessary) {
    int32_t max = 0;
    if (Preferences::GetType(kMaxResumedCrashes) == Preferences::PREF_INT) {
      (void)Preferences::GetIntInto(kMaxResumedCrashes, &max);  // the type was just checked
    }
    rv = Preferences::SetIntValue(kRecentCrashes, max);
  } else if (!inSafeMode) {
    rv = Preferences::ClearUser(kRecentCrashes);
  }
  BQ_TRY(rv);
  return SavePreferences();
}

bqresult AppStartupService::Quit(uint32_t aMode, int32_t aExitCode, bool* aUserAllowedQuit) {
  // A silent start only makes sense for the process that follows, so eSilently without eRestart is
  // refused before the out parameter is touched.
  if ((aMode & eSilently) && !(aMode & eRestart)) return BQ_ERROR_INVALID_ARG;
  *aUserAllowedQuit = false;
  // A repeated call succeeds but reports false, since it is not the one that started the quit.
  if (mShuttingDown) return BQ_OK;

  // The flags sit above the low four bits: 0x13 is eForceQuit with eRestart and gives 3 here. A
  // mode of eRestart alone gives 0 and does not quit.
  uint32_t ferocity = aMode & 0xF;
  // A counter above zero leaves the ferocity at eConsiderQuit, and the method returns further down
  // with *aUserAllowedQuit still false.
  if (ferocity == eConsiderQuit && mConsiderQuitStopper == 0) ferocity = eAttemptQuit;
  bqresult rv = BQ_OK;
  if (ferocity == eAttemptQuit || ferocity == eForceQuit) {
    // Without a window mediator there are no windows to ask or to close.
    *aUserAllowedQuit = true;
    mShuttingDown = true;
    const bool restart = (aMode & eRestart) != 0;
    // AppShutdown must learn the mode first, because IsRestartRequested is asked just below and
    // again when the phase advances.
    AppShutdown::Init(restart ? AppShutdownMode::Restart : AppShutdownMode::Normal, aExitCode,
                      restart ? AppShutdownReason::AppRestart : AppShutdownReason::AppClose);
    if (AppShutdown::IsRestartRequested()) {
      PutEnvironmentEntry("HLV_APP_RESTART=1");
      if (aMode & eSilently) PutEnvironmentEntry("HLV_APP_SILENT_START=1");
    }
    // Guards the steps that may happen only once. If queuing the exit fails and Quit is called
    // again, the windowless unit is not taken off twice and observers are not told twice.
    if (!mAttemptingQuit) {
      mAttemptingQuit = true;
      if (mAllowWindowless) --mConsiderQuitStopper;
      if (bqCOMPtr<bqIObserverService> observers = GetObserverServiceInstance()) {
        (void)observers->NotifyObservers(nullptr, "quit-application-granted", nullptr);
      }
    }
    if (ferocity == eAttemptQuit) ferocity = eForceQuit;  // no window is left
  }
  if (ferocity != eForceQuit) {
    mShuttingDown = false;
    return rv;
  }
  AppShutdown::SaveProfilePathsForRestart();
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::AppShutdownConfirmed,
                                    AppShutdown::IsRestartRequested() ? u"restart" : u"shutdown");
  // The exit is queued, not called, so that the current event can finish before the loop ends. The
  // captured reference keeps the service alive until then. Without a running loop there is nothing
  // to end.
  if (mRunning) {
    RefPtr<AppStartupService> self(this);
    rv = DispatchToCurrentThreadQueue(NewRunnableFunction("AppStartupService::Exit", [self] {
      (void)self->mAppShell->Exit();  // it only sets the loop's end
      self->mRunning = false;
    }));
    // The loop would go on, so the flag is cleared to let a later Quit try again.
    if (BQ_FAILED(rv)) mShuttingDown = false;
  }
  return rv;
}

bqresult AppStartupService::AdvanceShutdownPhase(uint32_t aPhase) {
  // Checked before the cast, so that no number beyond the last phase becomes a ShutdownPhase.
  if (aPhase > uint32_t(ShutdownPhase::KelcomShutdown)) return BQ_ERROR_INVALID_ARG;
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase(aPhase));
  return BQ_OK;
}

bqresult AppStartupService::SetImpendingShutdown() {
  (void)AppShutdown::SetShutdownImpending();  // the previous value does not matter here
  return BQ_OK;
}

bqresult AppStartupService::IsInOrBeyondShutdownPhase(uint32_t aPhase, bool* aResult) {
  if (aPhase > uint32_t(ShutdownPhase::KelcomShutdown)) return BQ_ERROR_INVALID_ARG;
  *aResult = AppShutdown::HasReachedPhase(ShutdownPhase(aPhase));
  return BQ_OK;
}

// Answers from the phase AppShutdown has reached, not from mShuttingDown, which Quit sets a little
// earlier and which a forced quit's topic sets on its own.
bqresult AppStartupService::GetShuttingDown(bool* aResult) {
  *aResult = AppShutdown::HasReachedPhase(ShutdownPhase::AppShutdownConfirmed);
  return BQ_OK;
}

bqresult AppStartupService::GetAttemptingQuit(bool* aResult) {
  *aResult = mAttemptingQuit;
  return BQ_OK;
}

bqresult AppStartupService::GetStartingUp(bool* aResult) {
  *aResult = mStartingUp;
  return BQ_OK;
}

bqresult AppStartupService::GetRestarting(bool* aResult) {
  *aResult = AppShutdown::IsRestartRequested();
  return BQ_OK;
}

// Quit sets this entry when a restart is requested, whereas GetRestarting reports the request made
// in this process.
bqresult AppStartupService::GetWasRestarted(bool* aResult) {
  *aResult = EnvironmentNonEmpty("HLV_APP_RESTART");
  return BQ_OK;
}

bqresult AppStartupService::GetWasSilentlyStarted(bool* aResult) {
  *aResult = mWasSilentlyStarted;
  return BQ_OK;
}

bqresult AppStartupService::GetSecondsSinceLastOSRestart(int64_t* aResult) {
  *aResult = int64_t(GetTickCount64() / 1000);
  return BQ_OK;
}

namespace {

// A call that succeeds but yields null is treated as a failure too, so callers may use the pointer
// without a check.
bqresult GetAppShellService(bqIAppShellService** aResult) {
  if (BQ_FAILED(CallGetService("@halvane/appshell/appShellService;1", aResult)) || !*aResult) {
    return BQ_ERROR_FAILURE;
  }
  return BQ_OK;
}

}  // namespace

bqresult AppStartupService::CreateHiddenWindow() {
  bqCOMPtr<bqIAppShellService> shell;
  BQ_TRY(GetAppShellService(getter_AddRefs(shell)));
  return shell->CreateHiddenWindow();
}

bqresult AppStartupService::DestroyHiddenWindow() {
  bqCOMPtr<bqIAppShellService> shell;
  BQ_TRY(GetAppShellService(getter_AddRefs(shell)));
  return shell->DestroyHiddenWindow();
}

bqresult AppStartupService::GetShowedPreVornixSkeletonUI(bool* aResult) {
  *aResult = GetPreVornixSkeletonUIWasShown();
  return BQ_OK;
}

bqresult AppStartupService::GetStartupInfo(std::vector<StartupEvent>& aEvents) {
  aEvents.clear();
  TimeStamp process = StartupMilestones::Get(StartupMilestones::PROCESS);
  // The substitute is stored as well, so that later calls report the same process time.
  if (process.IsNull()) {
    process = TimeStamp::Startup();
    StartupMilestones::Set(StartupMilestones::PROCESS, process);
  }
  // Wall-clock microseconds become milliseconds here: 1500000 is reported as 1500.
  auto add = [&](uint32_t aEvent, TimeStamp aStamp) {
    aEvents.push_back(
        {StartupMilestones::Describe(aEvent), StartupMilestones::ToWallClock(aStamp) / 1000});
  };
  add(StartupMilestones::PROCESS, process);
  const TimeStamp start = StartupMilestones::Get(StartupMilestones::START);
  if (!start.IsNull() && start >= process) add(StartupMilestones::START, start);
  TimeStamp main = StartupMilestones::Get(StartupMilestones::MAIN);
  // Without a recorded MAIN milestone the process time stands in for it, so the entry is still
  // added.
  if (main.IsNull()) main = process;
  if (main >= process) add(StartupMilestones::MAIN, main);
  for (uint32_t event = StartupMilestones::SELECT_PROFILE; event < StartupMilestones::MAX_EVENT_ID;
       ++event) {
    const TimeStamp stamp = StartupMilestones::Get(event);
    // A launcher clock that ran ahead leaves its events out.
    if (!stamp.IsNull() && stamp >= process) add(event, stamp);
  }
  return BQ_OK;
}

bqresult AppStartupService::CreateChromeWindow(bqIWebBrowserChrome* aParent, uint32_t aChromeFlags,
                                               bqIOpenWindowInfo* aOpenWindowInfo, bool* aCancel,
                                               bqIWebBrowserChrome** aResult) {
  if (!aCancel || !aResult) return BQ_ERROR_INVALID_ARG;
  *aCancel = false;
  *aResult = nullptr;
  // Once a quit has gone ahead, only windows opened as chrome may still be created.
  if (!(aChromeFlags & CHROME_OPENAS_CHROME) && mAttemptingQuit) {
    return BQ_ERROR_ILLEGAL_DURING_SHUTDOWN;
  }
  if ((aChromeFlags & CHROME_REMOTE_TYPE_MASK) == (2u << 20)) return BQ_ERROR_FAILURE;

  bqCOMPtr<bqIAppWindow> window;
  // With a parent, the new window is made by the parent's own window, which also receives the
  // open-window information. Without one, the application shell service makes a top-level window
  // of default size.
  if (aParent) {
    bqCOMPtr<bqIAppWindow> parent;
    if (BQ_FAILED(ForwardGetInterface(aParent, bqIAppWindow::kIID,
                                      reinterpret_cast<void**>(getter_AddRefs(parent)))) ||
        !parent) {
      return BQ_ERROR_FAILURE;
    }
    BQ_TRY(parent->CreateNewWindow(aChromeFlags, aOpenWindowInfo, getter_AddRefs(window)));
  } else {
    // Open-window information without a parent is a caller's mistake and stops the process instead
    // of returning an error.
    HLV_RELEASE_ASSERT(!aOpenWindowInfo,
                       "Unexpected aOpenWindowInfo, we shouldn't ever have an bqIOpenWindowInfo "
                       "without a parent");
    bqCOMPtr<bqIAppShellService> shell;
    BQ_TRY(GetAppShellService(getter_AddRefs(shell)));
    BQ_TRY(shell->CreateTopLevelWindow(nullptr, nullptr, aChromeFlags, -1, -1,
                                       getter_AddRefs(window)));
  }
  bqCOMPtr<bqIWebBrowserChrome> chrome;
  // A creator may report success and still give no window, and the window may lack a browser
  // chrome; both are failures. On success forget() passes the reference to the caller.
  if (!window ||
      BQ_FAILED(ForwardGetInterface(window, bqIWebBrowserChrome::kIID,
                                    reinterpret_cast<void**>(getter_AddRefs(chrome)))) ||
      !chrome) {
    return BQ_ERROR_FAILURE;
  }
  *aResult = chrome.forget();
  return BQ_OK;
}

void AppStartupService::AnnotateHang(HangAnnotations& aAnnotations) {
  // The flag is false from construction, so hangs before TrackStartupCrashBegin are annotated too.
  if (!mStartupCrashTrackingEnded) {
    aAnnotations.AddAnnotation("BeforeStartupCrashAndHangTrackingEnded", "true");
  }
  if (AppShutdown::IsShutdownImpending()) aAnnotations.AddAnnotation("ShutdownImpending", "true");
}

bqresult AppStartupService::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  if (!strcmp(aTopic, "quit-application-forced")) {
    // Only blocks later calls to Quit, which then return at once; it does not end the loop itself.
    mShuttingDown = true;
  } else if (!strcmp(aTopic, "vornix-window-registered")) {
    ++mConsiderQuitStopper;
  } else if (!strcmp(aTopic, "vornix-window-destroyed")) {
    // The counter drops first so that Quit sees the remaining windows: from 1 it falls to 0 and
    // the application quits, from 2 to 1 it stays.
    --mConsiderQuitStopper;
    if (mRunning) {
      bool allowed = false;
      (void)Quit(eConsiderQuit, AppShutdown::GetExitCode(), &allowed);  // other windows may stay
    }
  } else if (!strcmp(aTopic, "profile-change-teardown")) {
    if (!mShuttingDown && mRunning) {
      bool allowed = false;
      (void)Quit(eConsiderQuit, AppShutdown::GetExitCode(), &allowed);  // as above
    }
  } else if (!strcmp(aTopic, "sessionstore-init-started")) {
    StartupMilestones::Mark(StartupMilestones::SESSION_RESTORE_INIT);
  } else if (!strcmp(aTopic, "sessionstore-windows-restored")) {
    StartupMilestones::Mark(StartupMilestones::SESSION_RESTORED);
  } else if (!strcmp(aTopic, "quit-application")) {
    StartupMilestones::Mark(StartupMilestones::QUIT_APPLICATION);
  } else if (!strcmp(aTopic, "profile-before-change")) {
    StartupMilestones::Mark(StartupMilestones::PROFILE_BEFORE_CHANGE);
  } else if (!strcmp(aTopic, "kelcom-shutdown")) {
    if (bqCOMPtr<bqIObserverService> observers = GetObserverServiceInstance()) {
      for (const char* topic : kObservedTopics) {
        (void)observers->RemoveObserver(this, topic);  // not registered is fine
      }
    }
  }
  return BQ_OK;
}

}  // namespace halvane

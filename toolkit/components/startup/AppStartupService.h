// The application-startup service: the main loop, the quit decision, restarts and the counting of
// start-ups that did not finish. One per process, behind "@halvane/toolkit/app-startup;1".
#ifndef TOOLKIT_COMPONENTS_STARTUP_APPSTARTUPSERVICE_H_
#define TOOLKIT_COMPONENTS_STARTUP_APPSTARTUPSERVICE_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"
#include "toolkit/components/startup/AppShell.h"
#include "toolkit/components/startup/HangAnnotations.h"
#include "toolkit/components/startup/bqIAppStartup.h"
#include "toolkit/components/startup/bqIWindowCreator.h"

namespace halvane {

// The service's state is plain members: quit decisions turn on mConsiderQuitStopper, mRunning and
// mShuttingDown, crash tracking on the two flags that TrackStartupCrashBegin and
// TrackStartupCrashEnd share. The constructor is private, so instances come from Create.
class AppStartupService final : public bqIAppStartup,
                                public bqIWindowCreator,
                                public bqIObserver,
                                public HangAnnotator {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  // The component constructor: makes the service and runs Init.
  static bqresult Create(const bqIID& aIID, void** aResult);
  bqresult Init();

  bqresult CreateHiddenWindow() override;
  bqresult DestroyHiddenWindow() override;
  bqresult Run() override;
  bqresult EnterLastWindowClosingSurvivalArea() override;
  bqresult ExitLastWindowClosingSurvivalArea() override;
  bqresult GetAutomaticSafeModeNecessary(bool* aResult) override;
  bqresult RestartInSafeMode(uint32_t aQuitMode) override;
  bqresult CreateInstanceWithProfile(bqIToolkitProfile* aProfile,
                                     const std::vector<bqString>& aArgs) override;
  bqresult TrackStartupCrashBegin(bool* aSafeModeNecessary) override;
  bqresult TrackStartupCrashEnd() override;
  // Ends the main loop only indirectly, by queuing an event, so Run is still active when this
  // returns.
  bqresult Quit(uint32_t aMode, int32_t aExitCode, bool* aUserAllowedQuit) override;
  bqresult AdvanceShutdownPhase(uint32_t aPhase) override;
  bqresult SetImpendingShutdown() override;
  bqresult IsInOrBeyondShutdownPhase(uint32_t aPhase, bool* aResult) override;
  bqresult GetShuttingDown(bool* aResult) override;
  bqresult GetAttemptingQuit(bool* aResult) override;
  bqresult GetStartingUp(bool* aResult) override;
  void EndStartingUp() override { mStartingUp = false; }
  bqresult GetRestarting(bool* aResult) override;
  bqresult GetWasRestarted(bool* aResult) override;
  bqresult GetWasSilentlyStarted(bool* aResult) override;
  bqresult GetSecondsSinceLastOSRestart(int64_t* aResult) override;
  bqresult GetShowedPreVornixSkeletonUI(bool* aResult) override;
  bqresult GetStartupInfo(std::vector<StartupEvent>& aEvents) override;
  // While start-up crash tracking runs and while shutdown is impending.
  void AnnotateHang(HangAnnotations& aAnnotations) override;

  bqresult CreateChromeWindow(bqIWebBrowserChrome* aParent, uint32_t aChromeFlags,
                              bqIOpenWindowInfo* aOpenWindowInfo, bool* aCancel,
                              bqIWebBrowserChrome** aResult) override;
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  int32_t QuitStopperCount() const { return mConsiderQuitStopper; }

 private:
  AppStartupService();
  ~AppStartupService() = default;
  bool SafeModeOutput(bool aNecessary);

  // Set by Init and used by Run and by the queued exit without a null check, so Init must have
  // succeeded first.
  bqCOMPtr<bqIAppShell> mAppShell;
  // Registered windows plus open survival areas, plus one while a windowless application runs. Two
  // windows and one area make 3; eConsiderQuit acts only at 0.
  int32_t mConsiderQuitStopper = 0;
  // True from just before the shell's loop starts until the queued exit has run.
  bool mRunning = false;
  // Set when a quit goes ahead or is forced by a topic. Quit clears it again if the exit could not
  // be queued.
  bool mShuttingDown = false;
  bool mStartingUp = true;
  // Unlike mShuttingDown it is not reset once set, so the one-time steps of a quit are not
  // repeated.
  bool mAttemptingQuit = false;
  // The verdict before SafeModeOutput filters it; TrackStartupCrashEnd works with this raw value.
  bool mIsSafeModeNecessary = false;
  bool mStartupCrashTrackingEnded = false;
  // Read from the environment once, in the constructor, which then empties the entry.
  bool mWasSilentlyStarted = false;
  bool mAllowWindowless = false;
};

}  // namespace halvane

#endif  // TOOLKIT_COMPONENTS_STARTUP_APPSTARTUPSERVICE_H_

// bqIAppStartup: the application-startup service behind "@halvane/toolkit/app-startup;1". It owns
// the main loop, decides when the application may quit, asks for restarts and counts start-ups
// that did not finish. Main thread only.
#ifndef TOOLKIT_COMPONENTS_STARTUP_BQIAPPSTARTUP_H_
#define TOOLKIT_COMPONENTS_STARTUP_BQIAPPSTARTUP_H_

#include <stdint.h>

#include <vector>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIToolkitProfile;

class bqIAppStartup : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x6621f6d5, 0x6c04, 0x4a0e, {0x9e, 0x74, 0x44, 0x7d, 0xb2, 0x21, 0x48, 0x4e}})
  // Quit modes: the low four bits are the ferocity.
  static constexpr uint32_t eConsiderQuit = 1;
  static constexpr uint32_t eAttemptQuit = 2;
  static constexpr uint32_t eForceQuit = 3;
  static constexpr uint32_t eRestart = 0x10;
  static constexpr uint32_t eSilently = 0x100;

  // Forward to the application shell service; BQ_ERROR_FAILURE without one.
  virtual bqresult CreateHiddenWindow() = 0;
  virtual bqresult DestroyHiddenWindow() = 0;
  // Runs the main loop until the application quits; 0x00780001 when a restart was asked for.
  virtual bqresult Run() = 0;
  virtual bqresult EnterLastWindowClosingSurvivalArea() = 0;
  virtual bqresult ExitLastWindowClosingSurvivalArea() = 0;
  virtual bqresult GetAutomaticSafeModeNecessary(bool* aResult) = 0;
  virtual bqresult RestartInSafeMode(uint32_t aQuitMode) = 0;
  // Starts this program again on aProfile ("-P <name>" then aArgs) without waiting for it.
  // BQ_ERROR_FAILURE without a profile or before the program's path is known.
  virtual bqresult CreateInstanceWithProfile(bqIToolkitProfile* aProfile,
                                             const std::vector<bqString>& aArgs) = 0;
  // Whether repeated unfinished start-ups ask for safe mode.
  virtual bqresult TrackStartupCrashBegin(bool* aSafeModeNecessary) = 0;
  virtual bqresult TrackStartupCrashEnd() = 0;
  // *aUserAllowedQuit: whether the quit went ahead.
  virtual bqresult Quit(uint32_t aMode, int32_t aExitCode, bool* aUserAllowedQuit) = 0;
  virtual bqresult AdvanceShutdownPhase(uint32_t aPhase) = 0;
  virtual bqresult SetImpendingShutdown() = 0;
  virtual bqresult IsInOrBeyondShutdownPhase(uint32_t aPhase, bool* aResult) = 0;
  virtual bqresult GetShuttingDown(bool* aResult) = 0;
  virtual bqresult GetAttemptingQuit(bool* aResult) = 0;
  virtual bqresult GetStartingUp(bool* aResult) = 0;
  // Start-up has finished: clears the starting-up flag.
  virtual void EndStartingUp() = 0;
  virtual bqresult GetRestarting(bool* aResult) = 0;
  virtual bqresult GetWasRestarted(bool* aResult) = 0;
  virtual bqresult GetWasSilentlyStarted(bool* aResult) = 0;
  virtual bqresult GetSecondsSinceLastOSRestart(int64_t* aResult) = 0;
  // Whether the launcher showed its skeleton window before the engine loaded.
  virtual bqresult GetShowedPreVornixSkeletonUI(bool* aResult) = 0;

  // One event of the start-up timeline in wall-clock milliseconds since 1970.
  struct StartupEvent {
    const char* mName;
    int64_t mMilliseconds;
  };
  // The recorded events from "process" on that are not earlier than the process's creation, in
  // timeline order; "process" and "main" are always there. Script sees them as a plain object of
  // dates once the script bindings exist.
  virtual bqresult GetStartupInfo(std::vector<StartupEvent>& aEvents) = 0;

 protected:
  ~bqIAppStartup() = default;
};

#endif  // TOOLKIT_COMPONENTS_STARTUP_BQIAPPSTARTUP_H_

// The engine main of the browser process: prepares the process (logging, thread name, application
// data, COM), runs the initialisation phase (version and help output, modes, the application-data
// checks) and turns the result into the process exit code.
#ifndef TOOLKIT_VRE_VREMAIN_H_
#define TOOLKIT_VRE_VREMAIN_H_

#include <stdint.h>

#include <memory>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "toolkit/vre/Bootstrap.h"
#include "toolkit/vre/EngineAppData.h"
#include "toolkit/vre/NativeAppSupport.h"
#include "toolkit/vre/VornixVersion.h"

namespace halvane {

// Bits of the start-up flag byte shared by the phases.
enum StartupFlags : uint8_t {
  kBackgroundTaskNameGiven = 1,
  kBackgroundTaskMode = 2,
  kRestartPidGiven = 4,
  kRestartPidInvalid = 8,
  kRestartPidWaitAborted = 16,
  kRestartPidWaitFailed = 32,
};

class VREMain {
 public:
  VREMain();
  ~VREMain();
  VREMain(const VREMain&) = delete;
  VREMain& operator=(const VREMain&) = delete;

  // Returns the process exit code.
  int VRE_main(int aArgc, char* aArgv[], const BootstrapSettings& aConfig);

  // 0 or 1; with aExitFlag set the engine main ends with that result.
  int InitPhase(bool* aExitFlag, uint8_t* aStartupFlags);

 private:
  RefPtr<bqINativeAppSupport> mNativeSupport;
  std::unique_ptr<EngineAppData> mAppDataRecord;
  bool mOfflineAtStart = false;
  bqCString mForcedQuicOrigin;
  bool mNoRemoteClient = false;
};

// The argument vector the phases consume options from.
extern int gEngineArgc;
extern char** gEngineArgv;
// Full path of the running program.
extern bqString gProgramPath;
extern bool gKioskOn;
extern int gKioskDisplay;
extern bool gQfrMode;
extern bool gExitExpected;
// Start-up state that later code reads: safe mode, a start by the operating system's restart
// ("-os-restarted"), the versions "compatibility.ini" recorded for the previous run (void until
// read) and whether script errors go to the console.
extern bool gSafeModeOn;
extern bool gRelaunchedBySystem;
extern bqCString gPreviousAppVersion;
extern bqCString gPreviousAppBuildID;
extern bool gReportErrorsToConsole;

// The application version the engine prints, its own version and the range check against it.
inline constexpr const char kDisplayVersion[] = VORNIX_APP_VERSION;
inline constexpr const char kEngineVersion[] = VORNIX_ENGINE_VERSION;

// Shows a start-up error in a message box titled with the application name ("VornixRunner" before
// the application data exists).
void ShowStartupMessage(const char* aFormat, ...) __attribute__((format(printf, 1, 2)));

// 1 when the option is given in the exact form, 2 in the "name=value" form, 0 when absent; nothing
// is removed.
int CommandLineOptionPresent(const char* aName);

// The whole of aText read as a number in aBase (10, or 16 with an optional "0x") when it lies in
// [aMin, aMax]; false, leaving *aValue alone, for empty text, any other character or a value out
// of range. For numbers that come from outside (environment, command line).
bool ParseWholeNumber(const char* aText, int aBase, int64_t aMin, int64_t aMax, int64_t* aValue);

// A local file for a path given on the command line or by the launcher (UTF-8, made absolute
// against the current directory); BQ_ERROR_FAILURE when it does not fit 260 wide characters.
bqresult PathArgumentToFile(const char* aPath, bqCOMPtr<bqIFile>* aResult);

}  // namespace halvane

#endif  // TOOLKIT_VRE_VREMAIN_H_

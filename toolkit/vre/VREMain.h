// The engine main of the browser process: prepares the process (logging, thread name, application
// data, COM), runs the initialisation phase (version and help output, modes, the application-data
// checks) and turns the result into the process exit code.
#ifndef TOOLKIT_VRE_VREMAIN_H_
#define TOOLKIT_VRE_VREMAIN_H_

#include <stdint.h>

#include <memory>
#include <optional>

#include "kelcom/base/bqError.h"
#include "kelcom/build/CommandLineSwitch.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "toolkit/profiles/bqIProfileLock.h"
#include "toolkit/vre/Bootstrap.h"
#include "toolkit/vre/EngineAppData.h"
#include "toolkit/vre/NativeAppSupport.h"
#include "toolkit/vre/Relaunch.h"
#include "toolkit/vre/VornixVersion.h"
#include "toolkit/vre/bqVREDirProvider.h"

class bqIToolkitProfile;
class bqIToolkitProfileService;

namespace halvane {

class ComponentModelScope;
class HeldProfileLock;
class RemoteInstanceService;
class StartupLock;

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
  // Selects and locks the profile and checks its compatibility record; 0 or 1, and with
  // aExitFlag set the engine main ends with that result.
  int StartupPhase(bool* aExitFlag, uint8_t* aStartupFlags);
  // Announces the start-up and runs the main loop until the application quits.
  bqresult RunPhase();
  // Creates ".startup-incomplete" in the local profile directory; true when it could not be
  // created (an earlier start did not finish).
  bool MarkStartupIncomplete();

 private:
  // Starts the component model with the directory provider, runs the run phase and takes the
  // component model down again; the exit code.
  int StartComponentModelAndRun();

  RefPtr<bqINativeAppSupport> mNativeSupport;
  RefPtr<bqIToolkitProfileService> mProfileService;
  bqCOMPtr<bqIFile> mProfileDir;
  bqCOMPtr<bqIFile> mProfileLocalDir;
  std::unique_ptr<HeldProfileLock> mHeldProfileLock;
  std::unique_ptr<ComponentModelScope> mComponentScope;
  std::unique_ptr<EngineAppData> mAppDataRecord;
  std::unique_ptr<bqVREDirProvider> mDirectoryProvider;
  bool mOfflineAtStart = false;
  bqCString mForcedQuicOrigin;
  bool mNoRemoteClient = false;
};

// The remote-instance service of this start and the start-up lock it holds until this instance
// serves later ones (or ends).
extern RefPtr<RemoteInstanceService> gRemoteServiceRef;
extern RefPtr<StartupLock> gStartupLockRef;
// Reset and migration requests of this start, and the profile a reset replaces.
extern bool gResetProfileRequested;
extern bool gMigrationRequested;
extern RefPtr<bqIToolkitProfile> gProfileBeingReset;
// The shortcut name the process was started from, when the system gave one.
extern bqString gLaunchShortcut;

// The lock of the profile in use, held for the run.
class HeldProfileLock final : public ActiveProfileLock {
 public:
  explicit HeldProfileLock(bqIProfileLock* aLock) : mLock(aLock) {}
  ~HeldProfileLock();
  void Unlock() override;
  bqresult GetReplacedLockTime(int64_t* aTime) override;

 private:
  RefPtr<bqIProfileLock> mLock;
};

// Locks the profile's directories, trying again for 5 s while another process holds them, then
// reports the profile as in use. BQ_ERROR_ABORT when the start must end quietly.
bqresult AcquireProfileLock(bqINativeAppSupport* aNative, bqIFile* aRootDir, bqIFile* aLocalDir,
                            bqIToolkitProfile* aProfile, std::unique_ptr<HeldProfileLock>* aLock);
// The start-up dialogs; where no window can be shown they report through ShowStartupMessage.
bqresult ShowProfileLockedDialog(bqIFile* aRootDir, bqIFile* aLocalDir, bool aHasUnlocker,
                                 bqINativeAppSupport* aNative);
bqresult ShowProfileMissingDialog(bqINativeAppSupport* aNative);
bqresult ShowProfileManager(bqINativeAppSupport* aNative, const char* aDialog,
                            const char* aRestartMarker);
void ShowEncryptionMismatchDialog(const char* aMessageKey, const char* aTitleKey,
                                  bqINativeAppSupport* aNative);
// Whether the profile was last used by a newer build and the start must end, or not.
bqresult CheckProfileDowngrade(bqIFile* aProfileDir, bqINativeAppSupport* aNative,
                               bqIToolkitProfileService* aService, const bqACString& aLastVersion,
                               uint8_t aStartupFlags);
// Whether the engine's archive holds the application constants module;
// BQ_ERROR_OMNIJAR_OR_DIR_MISSING when the archive or the entry is missing.
bqresult CheckAppConstantsEntry(bqIFile* aEngineDir);
// Sets the variable to the file's path.
void ExportFilePathToEnvironment(const char* aName, bqIFile* aFile);

// Whether "EnableProfileMigrator" of section "VRE" begins with "0", "F" or "f" in "override.ini"
// of aOverrideDir, or, when that cannot be read, in "distribution.ini" of aDistributionDir.
bool ProfileMigratorSwitchedOff(bqIFile* aOverrideDir, bqIFile* aDistributionDir);

// The change callback of "toolkit.winRegisterApplicationRestart", also called once at start-up:
// registers the restart of this process with "-os-restarted" and the relaunch arguments after the
// program when the preference is on, and unregisters it when it is off.
void UpdateApplicationRestartRegistration(const char* aPrefName, void* aClosure);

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

// The general option matcher of the phases: the first "-name", "--name" or "/name" (ASCII case
// ignored) with its value, optionally removed from the arguments.
inline ArgResult MatchCommandLineOption(int& aArgc, char** aArgv, const char* aName,
                                        const char** aValue, uint32_t aFlags = 0) {
  return CheckCommandLineSwitch(aArgc, aArgv, aName, aValue, aFlags);
}

// 1 when the option is given in the exact form, 2 in the "name=value" form, 0 when absent; nothing
// is removed.
int CommandLineOptionPresent(const char* aName);

// The whole of aText read as a number in aBase (10, or 16 with an optional "0x") when it lies in
// [aMin, aMax]; false, leaving *aValue alone, for empty text, any other character or a value out
// of range. For numbers that come from outside (environment, command line).
bool ParseWholeNumber(const char* aText, int aBase, int64_t aMin, int64_t aMax, int64_t* aValue);

// Flags of SafeModeRequested.
inline constexpr uint32_t kSafeModeRemove = 1;
inline constexpr uint32_t kSafeModeIgnoreKeys = 2;
// Whether this start runs in safe mode; no value for "--safe-mode=..." (the caller fails).
std::optional<bool> SafeModeRequested(int* aArgc, char** aArgv, uint32_t aFlags);

// The process command line of the IPC layer, made from the process's own command line once the
// initialisation phase is done and dropped when the engine main ends; both give 0.
int SetUpProcessCommandLine(int aArgc, char** aArgv);
int ReleaseProcessCommandLine();

// A local file for a path given on the command line or by the launcher (UTF-8, made absolute
// against the current directory); BQ_ERROR_FAILURE when it does not fit 260 wide characters.
bqresult PathArgumentToFile(const char* aPath, bqCOMPtr<bqIFile>* aResult);

}  // namespace halvane

#endif  // TOOLKIT_VRE_VREMAIN_H_

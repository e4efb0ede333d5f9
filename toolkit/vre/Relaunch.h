// The component model's scope in the browser process, the relaunch of the browser as a new
// process, the Windows process start that the relaunch and the update hand-over use, and the
// order of the compatibility versions a profile records. Everything here runs on the main thread
// of the browser process, except the process starts, which the update code also calls from its
// own thread.
//
//   ComponentModelScope scope;
//   rv = BQ_InitKelcom(getter_AddRefs(scope.serviceManager), appDir, &dirProvider);
//   ...                                                  // the scope's end shuts it down
//   if (RelaunchBrowser(false) == BQ_ERROR_LAUNCHED_CHILD_PROCESS) return 0;
#ifndef TOOLKIT_VRE_RELAUNCH_H_
#define TOOLKIT_VRE_RELAUNCH_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "platform/win/wintypes.h"
#include "toolkit/vre/NativeAppSupport.h"

class bqIServiceManager;

namespace halvane {

// Owns a running component model during start-up; ending the scope is the only way the browser
// process's component model stops.
class ComponentModelScope {
 public:
  ComponentModelScope() = default;
  ~ComponentModelScope();
  ComponentModelScope(const ComponentModelScope&) = delete;
  ComponentModelScope& operator=(const ComponentModelScope&) = delete;

  // Keeps aNativeSupport (may be null) until a scope ends and makes the application start-up
  // service the window watcher's window creator.
  bqresult InstallWindowCreator(bqINativeAppSupport* aNativeSupport);

  // Set by the owner's BQ_InitKelcom; null while no component model runs in this scope.
  bqCOMPtr<bqIServiceManager> serviceManager;
};

// The lock of the profile in use, as the start-up keeps it; the profile lock object fills it.
class ActiveProfileLock {
 public:
  virtual void Unlock() = 0;
  // The time (microseconds since 1970) at which a stale lock was replaced;
  // BQ_ERROR_NOT_AVAILABLE when none was.
  virtual bqresult GetReplacedLockTime(int64_t* aTime) = 0;

 protected:
  ~ActiveProfileLock() = default;
};

// The native support object last handed to a scope's window creator.
extern RefPtr<bqINativeAppSupport> gNativeSupportRef;
// The relaunch arguments (UTF-8, null-terminated, entry 0 the program).
extern int gRelaunchArgc;
extern char** gRelaunchArgv;
extern ActiveProfileLock* gActiveProfileLock;

// Starts the running program again with gRelaunchArgv (only the program with aBlankCommandLine),
// "HLV_LAUNCHED_CHILD=1" and "HLV_LAUNCHER_PROCESS=1", and waits up to 10 s for it to become ready
// for input. BQ_ERROR_LAUNCHED_CHILD_PROCESS when it was started; the caller then exits with 0.
bqresult RelaunchBrowser(bool aBlankCommandLine);

// Starts aProgram with the arguments (entry 0 the program name) quoted into one command line,
// with aUserToken's environment when one is given; the process handle goes to *aProcess (may be
// null, then it is closed). A failure prints "Error restarting: %s\n" to standard output.
bool StartProcess(const char16_t* aProgram, int aArgc, const char16_t* const* aArgv,
                  HANDLE aUserToken, HANDLE* aProcess);
// StartProcess with UTF-8 arguments.
bool StartProcessUtf8(const char16_t* aProgram, int aArgc, const char* const* aArgv,
                      HANDLE aUserToken, HANDLE* aProcess);

// The Windows command line of aArgc arguments and aExtraCount more: separated by one space; an
// empty argument or one with a space or tab in double quotes; a quote written as backslash and
// quote with the backslashes before it doubled. Null when memory runs out; free() it.
char16_t* JoinCommandLine(int aArgc, const char16_t* const* aArgv, int aExtraCount = 0,
                          const char16_t* const* aExtra = nullptr);

// Puts a heap copy of "name=value" into the environment; the copy is never freed. Clearing is
// "name=".
void PutEnvironmentEntry(const char* aNameEqualsValue);

// Unlocks gActiveProfileLock when one is set.
void UnlockActiveProfile();

// Negative when aPrevious is older than aCurrent (or is "Safe Mode"), 0 when they are equal,
// positive for a downgrade; only the parts before the first "." are compared.
int32_t CompareCompatibilityVersions(const char* aPrevious, const char* aCurrent);

// Whether a unit-test runner has been installed in the engine: never.
inline bool IsTestRunnerPresent() { return false; }

}  // namespace halvane

#endif  // TOOLKIT_VRE_RELAUNCH_H_

// The services of neighbouring areas that the start-up road calls but that do not exist in the
// tree yet (component model: version comparison, option matching, local files, reference-count
// logging, thread naming, the I/O interposer; the profiler; telemetry; crash reporting; the script
// shell). Each is the least the start-up code relies on; when the owning area lands, its own
// entry point replaces the one here and this header shrinks.
#ifndef TOOLKIT_VRE_STARTUPNEIGHBOURS_H_
#define TOOLKIT_VRE_STARTUPNEIGHBOURS_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "toolkit/vre/Bootstrap.h"

namespace halvane::vre::neighbours {

// ---- Component model core

// Orders two dotted version strings ("*" parts allowed): negative when aA is older, 0 when equal,
// positive when aA is newer. Null reads as the empty version.
int32_t CompareVersions(const char* aA, const char* aB);

enum class OptionMatch : int32_t { Absent = 0, Found = 1, Bad = 2 };
constexpr uint32_t kOptionRemove = 2;

// Looks for the option aName (lower-case letters, digits and "-") written after "-", "--" or "/"
// among the arguments after the program name, letters A to Z compared as lower case; the first
// match decides. With aValue the value is taken from "name=value" or else from the next argument
// (Bad when that is missing or starts with "-" or "/"); without aValue the "name=value" form is
// Bad. With kOptionRemove the option and a value taken from the next argument leave the vector.
OptionMatch MatchCommandLineOption(int* aArgc, char** aArgv, const char* aName, const char** aValue,
                                   uint32_t aFlags);

// A local file: an absolute Windows path and the few operations the start-up uses on it.
class LocalFile final {
 public:
  // Fails with BQ_ERROR_FILE_UNRECOGNIZED_PATH for an empty or relative path.
  static bqresult Create(const bqString& aPath, RefPtr<LocalFile>* aResult);

  const bqString& Path() const { return mPath; }
  // The directory holding this file; BQ_ERROR_FILE_UNRECOGNIZED_PATH at the root.
  bqresult GetParent(RefPtr<LocalFile>* aResult) const;
  RefPtr<LocalFile> Clone() const;
  // Appends a relative 8-bit path ("/" or "\\" separated); ".." parts and rooted paths fail with
  // BQ_ERROR_FILE_UNRECOGNIZED_PATH.
  bqresult AppendRelativeNativePath(const char* aRelative);

  void AddRef() { ++mRefCount; }
  void Release() {
    if (--mRefCount == 0) delete this;
  }

 private:
  explicit LocalFile(const bqString& aPath);
  ~LocalFile() = default;

  bqString mPath;
  uint32_t mRefCount = 0;
};

// The running program's file.
bqresult GetExecutableFile(RefPtr<LocalFile>* aResult);

// Counted start and stop of the reference-count trace logs (no trace log is written yet).
void StartRefcountLogging();
void StopRefcountLogging();
int32_t RefcountLoggingDepth();

// Names the calling thread for the portable runtime.
void NameCallingThread(const char* aName);

// Unregisters the late-write observer from the I/O interposer; none is installed yet.
void EndLateWriteWatch();

// ---- Preferences

// A boolean preference; there is no preference store yet, so every preference has its default.
bool GetBoolPref(const char* aName, bool aDefault);

// ---- Profiler

void ProfilerInit(void* aStackTop);
void ProfilerShutdown();
bool ProfilerIsRunning();

// ---- Telemetry

// The shutdown-duration record written after the engine main; without a recorded shutdown start
// there is nothing to write.
void RecordShutdownEnd();

// ---- Crash reporting

void UnregisterRuntimeExceptionModule();

// ---- Script shell

// There is no script engine yet: prints why and returns 1.
int32_t RunScriptShell(int32_t aArgc, char** aArgv, char** aEnvp, ShellData* aShellData);

}  // namespace halvane::vre::neighbours

#endif  // TOOLKIT_VRE_STARTUPNEIGHBOURS_H_

// The engine's side of the launcher's per-user registry records: the launcher-process state the
// launcher recorded (from its start timestamps), the preferences mirrored for the launcher's next
// start (launcher process on or off, health-report upload, the DLL prefetch experiment), and the
// background task that reads libraries ahead at start-up. The launcher cannot read preferences,
// hence the records. On this host the launcher does not run as a separate process and writes no
// timestamps, so the records read as absent unless something else wrote them.
#ifndef TOOLKIT_VRE_LAUNCHERREGISTRYINFO_H_
#define TOOLKIT_VRE_LAUNCHERREGISTRYINFO_H_

#include <stdint.h>

#include <optional>
#include <vector>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "platform/win/advapi32.h"

class bqIRunnable;

namespace halvane {

enum class LauncherEnabledState : uint32_t {
  kEnabled = 0,
  kFailDisabled = 1,   // the last launcher start failed
  kForceDisabled = 2,  // the user turned the launcher process off
};

enum class DllPrefetchMode : uint32_t { kCurrentList = 0, kNoReadAhead = 1, kAlteredList = 2 };

// One use of the "Launcher" key; the key stays open until the object goes.
class LauncherRegistryInfo {
 public:
  LauncherRegistryInfo() = default;
  ~LauncherRegistryInfo();
  LauncherRegistryInfo(const LauncherRegistryInfo&) = delete;
  LauncherRegistryInfo& operator=(const LauncherRegistryInfo&) = delete;

  // From "|Launcher" and "|Browser"; 0x8007065D when a timestamp is not a REG_QWORD.
  bqresult IsEnabled(LauncherEnabledState* aState);
  // Makes the records say the launcher process is on (aEnable) or off; nothing is written when
  // they say so already.
  bqresult ReflectPrefToRegistry(bool aEnable);
  bqresult ReflectTelemetryPrefToRegistry(bool aEnable);

 private:
  bqresult Open();
  bqresult ReadTimestamp(const bqString& aName, std::optional<uint64_t>* aValue);
  bqresult DeleteValue(const bqString& aName);
  bqresult ValueName(const char16_t* aSuffix, bqString& aName);

  HKEY mKey = nullptr;
};

// One use of the "DllPrefetchExperiment" key.
class DllPrefetchExperimentRegistryInfo {
 public:
  DllPrefetchExperimentRegistryInfo() = default;
  ~DllPrefetchExperimentRegistryInfo();
  DllPrefetchExperimentRegistryInfo(const DllPrefetchExperimentRegistryInfo&) = delete;
  DllPrefetchExperimentRegistryInfo& operator=(const DllPrefetchExperimentRegistryInfo&) = delete;

  // BQ_ERROR_UNEXPECTED for any failure.
  bqresult ReflectPrefToRegistry(int32_t aValue);
  // Any failure, a missing value or an unknown number reads as the current list.
  DllPrefetchMode GetAlteredDllPrefetchMode();
  // The change callback of "startup.experiments.alteredDllPrefetch".
  static void OnAlteredPrefetchPrefChanged(const char* aPrefName, void* aData);

 private:
  bool Open();
  HKEY mKey = nullptr;
};

// Mirrors the launcher preferences into the registry once per process and keeps them mirrored;
// a failed read of the state is tried again on the next call.
void SetupLauncherProcessPref();
// The state read by SetupLauncherProcessPref, if it succeeded.
std::optional<LauncherEnabledState> CachedLauncherProcessState();
// Only for tests: forgets the cached state.
void ResetLauncherProcessStateForTesting();

// The libraries the read-ahead reads, in order: the system list when aEngineDirectory is void,
// otherwise the engine's own libraries and the altered system list.
std::vector<bqString> DllReadAheadPaths(const bqString& aEngineDirectory);
// The background task that reads DllReadAheadPaths ahead; missing files are skipped.
RefPtr<bqIRunnable> NewDllReadAheadTask(const bqString& aEngineDirectory);

}  // namespace halvane

#endif  // TOOLKIT_VRE_LAUNCHERREGISTRYINFO_H_

#include "toolkit/vre/VreServicesHooks.h"

#include <atomic>

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "toolkit/components/startup/bqIAppStartup.h"
#include "toolkit/vre/ConsoleServices.h"
#include "toolkit/vre/LauncherRegistryInfo.h"
#include "toolkit/vre/VREMain.h"

namespace halvane::vre {

namespace {

// Without a window watcher the start-up service has no creator slot to fill: having the service
// is all there is to it.
bqresult InstallStartupServiceAsWindowCreator() {
  bqCOMPtr<bqISupports> startup;
  if (BQ_FAILED(CallGetServiceByContractID("@halvane/toolkit/app-startup;1", bqISupports::kIID,
                                           reinterpret_cast<void**>(getter_AddRefs(startup))))) {
    return BQ_ERROR_UNEXPECTED;
  }
  return BQ_OK;
}
// The start-up service forwards to the application shell service; without either there is no
// hidden window to tear down.
void DestroyStartupServiceHiddenWindow() {
  bqCOMPtr<bqIAppStartup> startup;
  if (BQ_FAILED(CallGetService("@halvane/toolkit/app-startup;1", getter_AddRefs(startup)))) return;
  (void)startup->DestroyHiddenWindow();  // see above
}
void NoProfilerMarker(const char*) {}
// A start-up that reported errors to the console counts as failed.
void SaveConsoleLog() { DumpConsoleMessages(gReportErrorsToConsole); }
bool NoPackageIdentity() { return false; }
bqresult NoUpdateDirectory(const bqAString&, bqAString&) { return BQ_ERROR_NOT_IMPLEMENTED; }
bool NoUpdateManager() { return false; }
bool NoLookAndFeel(int32_t, int32_t*) { return false; }
bool LightColorScheme(bool) { return false; }
bool NoTitlebarDrawing() { return false; }
bool NoAccessibility() { return false; }
void NoInstantiator(bqAString& aResult) { aResult.Truncate(); }
// No decoder runs in this process: decoding has no local implementation to fall back on.
bool DecodersRemote() { return true; }
// The launcher-process state from the launcher's registry records (read once per process).
bqresult LauncherStateFromRegistry(uint32_t* aState) {
  SetupLauncherProcessPref();
  const std::optional<LauncherEnabledState> state = CachedLauncherProcessState();
  if (!state) return BQ_ERROR_UNEXPECTED;
  *aState = uint32_t(*state);
  return BQ_OK;
}
bool NoDllBlocklist() { return false; }
std::atomic<bool> sStartupCacheDiscardRequested{false};
void RememberStartupCacheDiscard() { sStartupCacheDiscardRequested = true; }

constinit Seam<VreServicesHooks> sVreServicesSeam({
    .installWindowCreator = InstallStartupServiceAsWindowCreator,
    .destroyHiddenWindow = DestroyStartupServiceHiddenWindow,
    .profilerMarker = NoProfilerMarker,
    .saveConsoleLog = SaveConsoleLog,
    .hasPackageIdentity = NoPackageIdentity,
    .updateDirectoryForInstall = NoUpdateDirectory,
    .refreshUpdateStatus = NoUpdateManager,
    .lookAndFeelInt = NoLookAndFeel,
    .colorSchemeIsDark = LightColorScheme,
    .drawInTitlebar = NoTitlebarDrawing,
    .accessibilityServiceExists = NoAccessibility,
    .accessibilityInstantiator = NoInstantiator,
    .allMediaDecodersRemote = DecodersRemote,
    .launcherProcessState = LauncherStateFromRegistry,
    .dllBlocklistStatus = NoDllBlocklist,
    .discardStartupCache = RememberStartupCacheDiscard,
});

}  // namespace

Seam<VreServicesHooks>& VreServicesSeam() { return sVreServicesSeam; }

bool TakeStartupCacheDiscardRequest() { return sStartupCacheDiscardRequested.exchange(false); }

}  // namespace halvane::vre

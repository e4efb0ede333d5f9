// The services of neighbouring areas that the relaunch, the process-model decisions, the runtime
// information and the update code ask about but that are not in the tree yet: the application
// start-up service and window watcher, the console log, packaging, the update directory of an
// installation and the update manager, look and feel, accessibility, media decoding, the launcher
// state and crash reporting. One seam (see kelcom/base/Seam.h); each default answers what this
// host truly has without the neighbour, or says that it cannot.
#ifndef TOOLKIT_VRE_VRESERVICESHOOKS_H_
#define TOOLKIT_VRE_VRESERVICESHOOKS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

class bqIFile;

namespace halvane::vre {

struct VreServicesHooks {
  // Makes the application start-up service the window watcher's window creator (there is no
  // window watcher yet); BQ_ERROR_UNEXPECTED without the start-up service.
  bqresult (*installWindowCreator)();
  // The start-up service's hidden-window teardown; nothing without the service or the
  // application shell service behind it.
  void (*destroyHiddenWindow)();
  // A profiler marker while the profiler runs; nothing without the profiler.
  void (*profilerMarker)(const char* aName);
  // Writes the console service's messages to the console log when start-up failed.
  void (*saveConsoleLog)();
  // Whether the process runs with a Windows package identity (never on this host).
  bool (*hasPackageIdentity)();
  // The update directory of an installation (its current location); BQ_ERROR_NOT_IMPLEMENTED
  // until the update directory computation exists.
  bqresult (*updateDirectoryForInstall)(const bqAString& aInstallPath, bqAString& aResult);
  // Asks the update manager to read the update status again; false without an update manager.
  bool (*refreshUpdateStatus)();
  // A cached look-and-feel integer; false while it is unavailable.
  bool (*lookAndFeelInt)(int32_t aId, int32_t* aValue);
  // Whether the chrome (aChrome) or the content theme's derived colour scheme is dark.
  bool (*colorSchemeIsDark)(bool aChrome);
  bool (*drawInTitlebar)();
  // Whether an accessibility service exists, and its consumers and instantiator when it does.
  bool (*accessibilityServiceExists)();
  void (*accessibilityInstantiator)(bqAString& aResult);
  // Whether every media decoder of this process runs remotely.
  bool (*allMediaDecodersRemote)();
  // The launcher-process state from the launcher's registry records; BQ_ERROR_UNEXPECTED while
  // they cannot be read.
  bqresult (*launcherProcessState)(uint32_t* aState);
  // The support library's DLL blocklist status.
  bool (*dllBlocklistStatus)();
  // Tells the start-up cache that the previous run's caches must not be used. The start-up
  // phase asks before the component model (and so the cache) starts: until the cache is wired
  // the request is kept, and TakeStartupCacheDiscardRequest hands it over.
  void (*discardStartupCache)();
};

bool TakeStartupCacheDiscardRequest();

Seam<VreServicesHooks>& VreServicesSeam();
inline const VreServicesHooks& GetVreServicesHooks() { return VreServicesSeam().Get(); }

}  // namespace halvane::vre

#endif  // TOOLKIT_VRE_VRESERVICESHOOKS_H_

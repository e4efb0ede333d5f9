// The neighbours the add-on start-up service asks for: the URL preloader, the automation switches
// and the "jar" protocol handler's shared zip-reader cache. Main thread only.
#ifndef TOOLKIT_ADDONS_ADDONSTARTUPHOOKS_H_
#define TOOLKIT_ADDONS_ADDONSTARTUPHOOKS_H_

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

class bqIFile;
class bqIZipReaderCache;

namespace halvane::addons {

struct AddonStartupHooks {
  // The whole file through the URL preloader, keeping no cached copy; BQ_ERROR_FILE_NOT_FOUND
  // when it does not exist. Default: the file is read directly (there is no preloaded data).
  bqresult (*readWholeFile)(bqIFile* aFile, bqACString& aData);
  // Whether the process runs under automation. Default: false.
  bool (*isInAutomation)();
  // Whether connections to non-local hosts are disabled. Default: false.
  bool (*areNonLocalConnectionsDisabled)();
  // Starts the URL preloader afresh. Default: BQ_ERROR_NOT_IMPLEMENTED.
  bqresult (*restartURLPreloader)();
  // The "jar" protocol handler's shared zip-reader cache, with one reference for the caller.
  // Default: BQ_ERROR_NOT_IMPLEMENTED (no "jar" handler in this build).
  bqresult (*getJarZipReaderCache)(bqIZipReaderCache** aCache);
};

Seam<AddonStartupHooks>& AddonStartupSeam();
inline const AddonStartupHooks& GetAddonStartupHooks() { return AddonStartupSeam().Get(); }

// Reads a whole file with the stdio of the file object.
bqresult ReadWholeFileDirectly(bqIFile* aFile, bqACString& aData);

}  // namespace halvane::addons

#endif  // TOOLKIT_ADDONS_ADDONSTARTUPHOOKS_H_

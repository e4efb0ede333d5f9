// The sandbox's neighbours that are not in the tree yet: the crash reporter's annotations,
// telemetry, the start-up code's Win32k decision, the graphics adapter, the DLL services and the
// content-analysis side's processor speed. Called on the main and "IPC Launch" threads.
#ifndef SECURITY_SANDBOX_WIN_SRC_SANDBOXHOOKS_H_
#define SECURITY_SANDBOX_WIN_SRC_SANDBOXHOOKS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "platform/win/wintypes.h"

namespace halvane {

struct SandboxNeighbourHooks {
  // Records a crash annotation; BQ_ERROR_NOT_IMPLEMENTED without the crash reporter.
  bqresult (*recordAnnotation)(const char* aName, const char* aValue);
  // The start-up code's content Win32k lockdown decision (1 to 17); this host has no Win32k, so
  // the default answers 3 ("Operating system not supported").
  uint8_t (*contentWin32kLockdownState)();
  // Adds a sample to the keyed spawn-failure distribution; a note without telemetry.
  void (*accumulateFailedLaunch)(const char* aKey, uint32_t aResultCode);
  // The graphics adapter's vendor id ("0x8086"); false without the graphics layer.
  bool (*adapterVendorId)(std::u16string* aVendorId);
  // The DLL services' blocklist set-up of a child; nothing to do for the ELF children of this
  // host, so the default succeeds. On failure *aFile, *aLine and *aResult say where and why.
  bool (*initDllBlocklistOOP)(const char16_t* aFullPath, HANDLE aProcess, const void* aThunk,
                              int32_t aProcessType, const char** aFile, int32_t* aLine,
                              HRESULT* aResult);
  // The DLL services' launcher-error handler.
  void (*handleLauncherError)(HRESULT aResult, const char* aProcessTypeName);
  // The modules exempt from the code-integrity guard; false when the services offer no list.
  bool (*codeIntegrityExceptionModules)(std::vector<std::u16string>* aModules);
  // The processor speed in MHz (0 when unknown), read once by the content-analysis side.
  uint32_t (*cachedCpuSpeedMHz)();
};

Seam<SandboxNeighbourHooks>& SandboxNeighbourSeam();
inline const SandboxNeighbourHooks& GetSandboxNeighbourHooks() {
  return SandboxNeighbourSeam().Get();
}

}  // namespace halvane

#endif  // SECURITY_SANDBOX_WIN_SRC_SANDBOXHOOKS_H_

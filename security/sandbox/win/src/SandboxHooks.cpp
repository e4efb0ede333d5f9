/*
 * Provides the default answers behind SandboxNeighbourHooks and the seam that holds them. Callers
 * reach the table through GetSandboxNeighbourHooks(), which reads the seam at each call. The
 * defaults let a launch go on: the blocklist set-up reports success, while the telemetry and
 * launcher-error hooks only note the missing neighbour. The processor speed alone is looked up on
 * the host.
 */
#include "security/sandbox/win/src/SandboxHooks.h"

#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/win/advapi32.h"

namespace halvane {

namespace {

bqresult NoCrashReporter(const char*, const char*) { return BQ_ERROR_NOT_IMPLEMENTED; }

uint8_t HostWin32kState() { return 3; }

void NoTelemetry(const char*, uint32_t) { HLV_NOTE_MISSING_NEIGHBOUR("telemetry"); }

bool NoGraphicsAdapter(std::u16string*) { return false; }

bool NoBlocklistForElfChildren(const char16_t*, HANDLE, const void*, int32_t, const char**,
                               int32_t*, HRESULT*) {
  return true;
}

void NoLauncherErrorHandler(HRESULT, const char*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the DLL services' launcher-error handler");
}

bool NoExceptionModules(std::vector<std::u16string>*) { return false; }

// "~Mhz" of the first processor in the machine's registry, read once.
uint32_t RegistryCpuSpeed() {
  // The static runs the lookup once, even with concurrent first callers, and a failure is kept as
  // 0 too.
  static const uint32_t sSpeed = [] {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
      return uint32_t(0);
    }
    DWORD value = 0;
    DWORD size = sizeof(value);
    DWORD type = 0;
    LSTATUS status =
        RegQueryValueExW(key, u"~Mhz", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    // A value of another registry type is treated as unknown.
    return status == ERROR_SUCCESS && type == REG_DWORD ? uint32_t(value) : uint32_t(0);
  }();
  return sSpeed;
}

// constinit has the table ready before any dynamic initialisation runs.
constinit Seam<SandboxNeighbourHooks> sSandboxNeighbourSeam({
    .recordAnnotation = NoCrashReporter,
    .contentWin32kLockdownState = HostWin32kState,
    .accumulateFailedLaunch = NoTelemetry,
    .adapterVendorId = NoGraphicsAdapter,
    .initDllBlocklistOOP = NoBlocklistForElfChildren,
    .handleLauncherError = NoLauncherErrorHandler,
    .codeIntegrityExceptionModules = NoExceptionModules,
    .cachedCpuSpeedMHz = RegistryCpuSpeed,
});

}  // namespace

Seam<SandboxNeighbourHooks>& SandboxNeighbourSeam() { return sSandboxNeighbourSeam; }

}  // namespace halvane

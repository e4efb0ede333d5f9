// The restart registration of this process: kept in memory, read back, never acted on.
#include <mutex>
#include <optional>
#include <string>

#include "platform/win/kernel32_process.h"

namespace {

struct Registration {
  std::u16string mCommandLine;
  DWORD mFlags = 0;
};

std::mutex sLock;  // guards sRegistration
std::optional<Registration> sRegistration;

HANDLE const kCurrentProcessPseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

}  // namespace

HRESULT RegisterApplicationRestart(PCWSTR aCommandLine, DWORD aFlags) {
  constexpr DWORD kKnownFlags =
      RESTART_NO_CRASH | RESTART_NO_HANG | RESTART_NO_PATCH | RESTART_NO_REBOOT;
  if (aFlags & ~kKnownFlags) return E_INVALIDARG;
  Registration registration;
  registration.mFlags = aFlags;
  if (aCommandLine) {
    registration.mCommandLine = reinterpret_cast<const char16_t*>(aCommandLine);
    if (registration.mCommandLine.size() >= RESTART_MAX_CMD_LINE) return E_INVALIDARG;
  }
  std::lock_guard<std::mutex> guard(sLock);
  sRegistration = std::move(registration);
  return S_OK;
}

HRESULT UnregisterApplicationRestart() {
  std::lock_guard<std::mutex> guard(sLock);
  sRegistration.reset();
  return S_OK;
}

HRESULT GetApplicationRestartSettings(HANDLE aProcess, PWSTR aCommandLine, PDWORD aSize,
                                      PDWORD aFlags) {
  if (!aSize) return E_INVALIDARG;
  if (aProcess != kCurrentProcessPseudo && GetProcessId(aProcess) != GetCurrentProcessId()) {
    return E_INVALIDARG;
  }
  std::lock_guard<std::mutex> guard(sLock);
  if (!sRegistration) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  const std::u16string& line = sRegistration->mCommandLine;
  const DWORD needed = DWORD(line.size() + 1);
  if (aFlags) *aFlags = sRegistration->mFlags;
  if (!aCommandLine || *aSize < needed) {
    *aSize = needed;
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  }
  line.copy(reinterpret_cast<char16_t*>(aCommandLine), line.size());
  aCommandLine[line.size()] = 0;
  *aSize = needed;
  return S_OK;
}

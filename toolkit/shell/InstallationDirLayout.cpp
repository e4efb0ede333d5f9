// The installation directory layout; see InstallationDirLayout.h.

#include "toolkit/shell/InstallationDirLayout.h"

#include <atomic>
#include <mutex>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/win/kernel32_process.h"

namespace {

// Caches one integer obtained from a helper DLL and turns it into a yes-or-no answer. The first
// ComponentConstructor call triggers the load under sLoadLock; the getter later reads the shared
// atomic without that lock. Objects hold no state of their own, so they agree on the answer.
halvane::LazyLogModuleHandle sLayoutLog("InstallDirLayout");

// 0 until the library has answered; 1 not versioned, 2 versioned.
std::atomic<int32_t> sLayoutType{0};
std::mutex sLoadLock;
bool sLoaded = false;  // guarded by sLoadLock

}  // namespace

BQ_IMPL_ISUPPORTS(InstallationDirLayout, bqIInstallationDirLayout)

bqresult InstallationDirLayout::LoadInstallationDirLayoutType() {
  HMODULE library = LoadLibraryExW(u"InstallationDirLayout.dll", nullptr, 0);
  if (!library) {
    HLV_LOG(sLayoutLog, halvane::LogLevel::Error,
            "Failed to open installation directory layout dll");
    return BQ_ERROR_FAILURE;
  }
  using GetType = int32_t (*)();
  auto getType = reinterpret_cast<GetType>(
      reinterpret_cast<void*>(GetProcAddress(library, "GetInstallationDirLayoutType")));
  if (!getType) {
    HLV_LOG(sLayoutLog, halvane::LogLevel::Error,
            "GetInstallationDirLayoutType function not found in installation directory layout dll");
    FreeLibrary(library);
    return BQ_ERROR_FAILURE;
  }
  // The call must come before FreeLibrary, which may unmap its code. The value is stored
  // unchecked; GetIsInstallationLayoutVersioned does the range check.
  sLayoutType = getType();
  if (!FreeLibrary(library)) {
    HLV_LOG(sLayoutLog, halvane::LogLevel::Warning, "FreeLibrary returned false");
  }
  return BQ_OK;
}

bqresult InstallationDirLayout::ComponentConstructor(const bqIID& aIID, void** aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  {
    std::lock_guard<std::mutex> guard(sLoadLock);
    if (!sLoaded) {
      // Set before the attempt, so a failed load is not retried. The type then stays 0 and the
      // getter returns BQ_ERROR_INVALID_ARG, though the object is still made.
      sLoaded = true;
      (void)LoadInstallationDirLayoutType();
    }
  }
  RefPtr<InstallationDirLayout> layout = new InstallationDirLayout();
  return layout->QueryInterface(aIID, aResult);
}

bqresult InstallationDirLayout::GetIsInstallationLayoutVersioned(bool* aResult) {
  // One read of the atomic, so the test, the result and the log message use the same value.
  int32_t type = sLayoutType;
  if (type == 1 || type == 2) {
    *aResult = type == 2;
    return BQ_OK;
  }
  HLV_LOG(sLayoutLog, halvane::LogLevel::Error,
          "Unexpected value for installation dir layout type: %d", type);
  return BQ_ERROR_INVALID_ARG;
}

int32_t InstallationDirLayout::LayoutTypeForTesting() { return sLayoutType; }

void InstallationDirLayout::ResetForTesting() {
  std::lock_guard<std::mutex> guard(sLoadLock);
  sLayoutType = 0;
  sLoaded = false;
}

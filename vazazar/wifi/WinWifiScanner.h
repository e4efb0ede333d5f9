// The Windows Wi-Fi scanner: asks every WLAN interface of "Wlanapi.dll" (loaded by name at run
// time) to scan, waits for the scans to finish and lists the access points each interface sees.
// Without the library (a missing module, a missing entry point or a refused client handle) every
// scan answers BQ_ERROR_NOT_AVAILABLE. Used on the monitor thread.
#ifndef VAZAZAR_WIFI_WINWIFISCANNER_H_
#define VAZAZAR_WIFI_WINWIFISCANNER_H_

#include <memory>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqTArray.h"
#include "platform/win/wlanapi.h"
#include "vazazar/base/WifiAccessPoint.h"

namespace halvane::wifi {

class WifiScanner {
 public:
  virtual ~WifiScanner() = default;
  virtual bqresult GetAccessPointsFromWLAN(bqTArray<RefPtr<bqWifiAccessPoint>>& aPoints) = 0;
  virtual bool HasLibrary() const = 0;
};

// The module and the entry points the scanner calls.
struct WinWLANLibrary {
  HMODULE mModule = nullptr;
  HANDLE mClient = nullptr;
  WlanEnumInterfacesProc mEnumInterfaces = nullptr;
  WlanGetNetworkBssListProc mGetNetworkBssList = nullptr;
  WlanFreeMemoryProc mFreeMemory = nullptr;
  WlanCloseHandleProc mCloseHandle = nullptr;
  WlanOpenHandleProc mOpenHandle = nullptr;
  WlanRegisterNotificationProc mRegisterNotification = nullptr;
  WlanScanProc mScan = nullptr;

  bool Initialize();
  // Closes the client handle and frees the module, whatever Initialize obtained.
  void Release();
};

class WinWifiScanner final : public WifiScanner {
 public:
  WinWifiScanner();
  ~WinWifiScanner() override;

  bqresult GetAccessPointsFromWLAN(bqTArray<RefPtr<bqWifiAccessPoint>>& aPoints) override;
  bool HasLibrary() const override { return bool(mLibrary); }

 private:
  std::unique_ptr<WinWLANLibrary> mLibrary;
};

}  // namespace halvane::wifi

#endif  // VAZAZAR_WIFI_WINWIFISCANNER_H_

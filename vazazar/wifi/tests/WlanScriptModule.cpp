// A stand-in "Wlanapi.dll" (built as libWlanapi.so beside the Wi-Fi tests): one interface whose
// scans complete at once and whose BSS list is whatever the test scripted last.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/win/wlanapi.h"

// C linkage keeps the names unmangled and default visibility exports them, so that GetProcAddress
// can find them by their plain names.
#define WLAN_EXPORT extern "C" __attribute__((visibility("default")))

struct WlanTestPoint {
  uint8_t mBssid[6];
  uint32_t mSsidLength;
  char mSsid[40];
  int32_t mRssi;
};

namespace {

// Guards sPoints, which the tests replace on the main thread while a scan reads it on the monitor
// thread. The call counter is atomic because it is read without this lock.
std::mutex sLock;
std::vector<WlanTestPoint> sPoints;
std::atomic<int> sBssListCalls{0};
WLAN_NOTIFICATION_CALLBACK sCallback = nullptr;
PVOID sContext = nullptr;
// Only its address is used, as a client handle that is not null.
int sClientHandle = 0;

}  // namespace

// ---- Scripting, called by the tests
WLAN_EXPORT void WlanTestSetAccessPoints(const WlanTestPoint* aPoints, int aCount) {
  std::lock_guard<std::mutex> lock(sLock);
  sPoints.assign(aPoints, aPoints + aCount);
}
WLAN_EXPORT int WlanTestBssListCalls() { return sBssListCalls.load(); }

// ---- The WLAN API
WLAN_EXPORT DWORD WlanOpenHandle(DWORD, PVOID, DWORD* aVersion, HANDLE* aClient) {
  *aVersion = 2;
  *aClient = reinterpret_cast<HANDLE>(&sClientHandle);
  return 0;
}

WLAN_EXPORT DWORD WlanCloseHandle(HANDLE, PVOID) { return 0; }

WLAN_EXPORT DWORD WlanEnumInterfaces(HANDLE, PVOID, WLAN_INTERFACE_INFO_LIST** aList) {
  // Allocated with calloc because WlanFreeMemory releases with free; the fields not set below read
  // as zero.
  auto* list = static_cast<WLAN_INTERFACE_INFO_LIST*>(calloc(1, sizeof(WLAN_INTERFACE_INFO_LIST)));
  list->dwNumberOfItems = 1;
  list->InterfaceInfo[0].InterfaceGuid.Data1 = 0x1234;
  *aList = list;
  return 0;
}

WLAN_EXPORT DWORD WlanRegisterNotification(HANDLE, DWORD aMask, BOOL,
                                           WLAN_NOTIFICATION_CALLBACK aCallback, PVOID aContext,
                                           PVOID, DWORD* aPrevious) {
  if (aPrevious) *aPrevious = 0;
  // A mask of 0 unregisters: callback and context are cleared, and later scans notify nobody.
  sCallback = aMask ? aCallback : nullptr;
  sContext = aMask ? aContext : nullptr;
  return 0;
}

WLAN_EXPORT DWORD WlanScan(HANDLE, const GUID* aInterface, const DOT11_SSID*, const void*, PVOID) {
  // The completion is delivered on the caller's thread before WlanScan returns, so a caller must
  // be ready for it beforehand and must not hold a plain mutex that its callback also takes.
  if (sCallback) {
    WLAN_NOTIFICATION_DATA data = {};
    data.NotificationSource = WLAN_NOTIFICATION_SOURCE_ACM;
    data.NotificationCode = wlan_notification_acm_scan_complete;
    data.InterfaceGuid = *aInterface;
    // The data lives on this stack frame, so it is valid only during the callback.
    sCallback(&data, sContext);
  }
  return 0;
}

WLAN_EXPORT DWORD WlanGetNetworkBssList(HANDLE, const GUID*, const DOT11_SSID*, DWORD, BOOL, PVOID,
                                        WLAN_BSS_LIST** aList) {
  std::lock_guard<std::mutex> lock(sLock);
  const size_t count = sPoints.size();
  // WLAN_BSS_LIST already contains one entry, so two points need room for one more. The test for 0
  // keeps count - 1 from wrapping around when the script is empty.
  const size_t size = sizeof(WLAN_BSS_LIST) + (count ? count - 1 : 0) * sizeof(WLAN_BSS_ENTRY);
  auto* list = static_cast<WLAN_BSS_LIST*>(calloc(1, size));
  list->dwTotalSize = DWORD(size);
  list->dwNumberOfItems = DWORD(count);
  for (size_t i = 0; i < count; ++i) {
    WLAN_BSS_ENTRY& entry = list->wlanBssEntries[i];
    memcpy(entry.dot11Bssid, sPoints[i].mBssid, 6);
    entry.dot11Ssid.uSSIDLength = sPoints[i].mSsidLength;
    // Copies a fixed 32 bytes whatever length was scripted, so a claimed length of 33 reaches the
    // scanner without overrunning the name field.
    memcpy(entry.dot11Ssid.ucSSID, sPoints[i].mSsid, 32);
    entry.lRssi = sPoints[i].mRssi;
  }
  *aList = list;
  ++sBssListCalls;
  return 0;
}

WLAN_EXPORT void WlanFreeMemory(PVOID aMemory) { free(aMemory); }

/*
 * Loads the WLAN API at run time and turns one blocking call into a full scan of the machine's
 * Wi-Fi interfaces. The scan call registers a notification callback, starts a scan on each
 * interface, and sleeps on an event until a shared counter reaches zero or the wait times out. It
 * then withdraws the callback and copies each interface's list into access point objects. The
 * counter and event live on the scanning call's stack, so the callback must be withdrawn before
 * that call leaves their scope. A library that fails to load is dropped in the constructor, and
 * scans then report that it is not available.
 */
#include "vazazar/wifi/WinWifiScanner.h"

#include <atomic>

#include "kelcom/diagnostics/Logging.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/kernel32_sync.h"

namespace halvane::wifi {

namespace {

halvane::LazyLogModuleHandle sScannerLog("WifiScanner");
#define SCANLOG(...) HLV_LOG(sScannerLog, halvane::LogLevel::Debug, __VA_ARGS__)

// Bounds the single wait for all interfaces together, not a wait for each one.
constexpr DWORD kScanWaitMs = 5000;

// Shared by the scanning thread and the notification callback. mPending is the number of
// interfaces whose scan has not yet ended, and mEvent is set when it reaches zero.
struct ScanCompleteContext {
  std::atomic<int32_t> mPending;
  HANDLE mEvent;
};

void Finished(ScanCompleteContext* aContext) {
  // The atomic decrement lets just one caller see zero. With three interfaces, one refused scan
  // and two notifications take the count 3, 2, 1, 0, and the last of them wakes the waiter.
  if (--aContext->mPending == 0) {
    (void)SetEvent(aContext->mEvent);  // a lost wake-up costs the wait's time-out only
  }
}

void WINAPI OnScanComplete(WLAN_NOTIFICATION_DATA* aData, PVOID aContext) {
  SCANLOG("WinWifiScanner OnScanComplete");
  // Notification codes have a meaning only within their source, so the source is tested first. A
  // failed scan counts as ended too, otherwise the waiter would sleep until its time-out.
  if (aData && aData->NotificationSource == WLAN_NOTIFICATION_SOURCE_ACM &&
      (aData->NotificationCode == wlan_notification_acm_scan_complete ||
       aData->NotificationCode == wlan_notification_acm_scan_fail)) {
    Finished(static_cast<ScanCompleteContext*>(aContext));
  }
}

template <class Proc>
bool Lookup(HMODULE aModule, const char* aName, Proc& aProc) {
  // Through a data pointer: the entry point's real type is the one the API defines.
  aProc = reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(aModule, aName)));
  return aProc != nullptr;
}

}  // namespace

// On failure this can leave the module loaded and some entry points set, so the caller must still
// call Release.
bool WinWLANLibrary::Initialize() {
  mModule = LoadLibraryW(u"Wlanapi.dll");
  if (!mModule) {
    SCANLOG("WinWLANLibrary::Initialize failed - couldn't open wlanapi.dll");
    return false;
  }
  if (!Lookup(mModule, "WlanOpenHandle", mOpenHandle) ||
      !Lookup(mModule, "WlanEnumInterfaces", mEnumInterfaces) ||
      !Lookup(mModule, "WlanRegisterNotification", mRegisterNotification) ||
      !Lookup(mModule, "WlanScan", mScan) || !Lookup(mModule, "WlanFreeMemory", mFreeMemory) ||
      !Lookup(mModule, "WlanCloseHandle", mCloseHandle) ||
      !Lookup(mModule, "WlanGetNetworkBssList", mGetNetworkBssList)) {
    SCANLOG("WinWLANLibrary::Initialize failed to find functions in wlanapi.dll");
    return false;
  }
  DWORD version = 0;
  if (mOpenHandle(1, nullptr, &version, &mClient) != 0) {
    // Keeps Release from closing a handle that was never opened.
    mClient = nullptr;
    SCANLOG("WinWLANLibrary::Initialize: WlanOpenHandle failed");
    return false;
  }
  SCANLOG("WinWLANLibrary::Initialize succeeded - version is %lu", (unsigned long)version);
  return true;
}

void WinWLANLibrary::Release() {
  // The handle is closed before the module is freed because mCloseHandle points into that module.
  // It can be null here if the lookups stopped early. Clearing both members afterwards makes a
  // second call do nothing.
  if (mClient && mCloseHandle) {
    (void)mCloseHandle(mClient,
                       nullptr);  // nothing is left to do with a handle that will not close
  }
  mClient = nullptr;
  if (mModule) {
    (void)FreeLibrary(mModule);  // the module stays mapped at worst
  }
  mModule = nullptr;
}

WinWifiScanner::WinWifiScanner() {
  auto library = std::make_unique<WinWLANLibrary>();
  if (library->Initialize()) {
    mLibrary = std::move(library);
  } else {
    // The struct has no destructor that cleans up, so letting the unique_ptr go would leak the
    // module. mLibrary stays null, which is what later scans test.
    library->Release();
    SCANLOG("[%p] WinWifiScanner could not initialize Windows Wi-Fi scanner", this);
  }
  SCANLOG("[%p] WinWifiScanner created WifiScannerImpl", this);
}

WinWifiScanner::~WinWifiScanner() {
  SCANLOG("[%p] WinWifiScanner destroyed WifiScannerImpl", this);
  if (mLibrary) mLibrary->Release();
}

// Fills aPoints afresh, and with no interfaces succeeds with an empty list. An access point seen
// by two interfaces is listed twice, as nothing here merges them.
bqresult WinWifiScanner::GetAccessPointsFromWLAN(bqTArray<RefPtr<bqWifiAccessPoint>>& aPoints) {
  SCANLOG("[%p] WinWifiScanner::GetAccessPointsFromWLAN", this);
  aPoints.Clear();
  if (!mLibrary) {
    SCANLOG("[%p] WinWifiScanner::GetAccessPointsFromWLAN WLAN library is not available", this);
    return BQ_ERROR_NOT_AVAILABLE;
  }
  WinWLANLibrary& lib = *mLibrary;
  WLAN_INTERFACE_INFO_LIST* interfaces = nullptr;
  if (lib.mEnumInterfaces(lib.mClient, nullptr, &interfaces) != 0 || !interfaces) {
    SCANLOG("[%p] WinWifiScanner::GetAccessPointsFromWLAN WlanEnumInterfaces failed", this);
    return BQ_ERROR_FAILURE;
  }
  const DWORD count = interfaces->dwNumberOfItems;
  SCANLOG("[%p] WinWifiScanner::GetAccessPointsFromWLAN found %lu interfaces", this,
          (unsigned long)count);
  bqresult rv = BQ_OK;
  if (count > 0) {
    ScanCompleteContext context;
    // Set to the full count before the first scan starts. With two interfaces, a first scan that
    // ends at once leaves 1 and cannot wake the waiter early.
    context.mPending = int32_t(count);
    // A manual-reset event that starts unset: if the scans end before the wait begins, it stays
    // set and the wait returns at once.
    context.mEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD previous = 0;
    // Registered before any scan is requested, so that a quick completion is not missed.
    if (lib.mRegisterNotification(lib.mClient, WLAN_NOTIFICATION_SOURCE_ACM, TRUE, OnScanComplete,
                                  &context, nullptr, &previous) != 0) {
      SCANLOG("[%p] WinWifiScanner::GetAccessPointsFromWLAN WlanRegisterNotification failed", this);
      rv = BQ_ERROR_FAILURE;
    } else {
      for (DWORD i = 0; i < count; ++i) {
        if (lib.mScan(lib.mClient, &interfaces->InterfaceInfo[i].InterfaceGuid, nullptr, nullptr,
                      nullptr) != 0) {
          SCANLOG("[%p] WinWifiScanner::GetAccessPointsFromWLAN WlanScan failed.", this);
          // A scan that did not start sends no completion, so it is counted off here. If every
          // interface refuses, the event is already set when the wait begins.
          Finished(&context);
        }
      }
      // Signalled or timed out, the lists are read either way.
      (void)WaitForSingleObject(context.mEvent, kScanWaitMs);
      (void)lib.mRegisterNotification(lib.mClient, WLAN_NOTIFICATION_SOURCE_NONE, TRUE, nullptr,
                                      nullptr, nullptr, &previous);  // the context ends here
      for (DWORD i = 0; i < count; ++i) {
        WLAN_BSS_LIST* list = nullptr;
        if (lib.mGetNetworkBssList(lib.mClient, &interfaces->InterfaceInfo[i].InterfaceGuid,
                                   nullptr, 0, FALSE, nullptr, &list) != 0 ||
            !list) {
          SCANLOG(
              "[%p] WinWifiScanner::GetAccessPointsFromWLAN unable to get BSS list from "
              "interface %u",
              this, unsigned(i));
          // One unreadable interface does not fail the call: the others still add their points and
          // rv stays BQ_OK.
          continue;
        }
        SCANLOG("[%p] WinWifiScanner::GetAccessPointsFromWLAN BSS list has %lu access points", this,
                (unsigned long)list->dwNumberOfItems);
        for (DWORD j = 0; j < list->dwNumberOfItems; ++j) {
          const WLAN_BSS_ENTRY& entry = list->wlanBssEntries[j];
          RefPtr<bqWifiAccessPoint> point = new bqWifiAccessPoint();
          point->SetMac(entry.dot11Bssid);
          point->SetSignal(entry.lRssi);
          const ULONG length = entry.dot11Ssid.uSSIDLength;
          // An SSID has at most 32 bytes, and the buffer's 33rd keeps a closing NUL. With a longer
          // claimed length the point is still listed, but without an SSID being set.
          if (length <= 32) {
            char ssid[33] = {};
            // String-copy semantics: bytes after a NUL byte stay NUL.
            for (ULONG k = 0; k < length && entry.dot11Ssid.ucSSID[k]; ++k) {
              ssid[k] = char(entry.dot11Ssid.ucSSID[k]);
            }
            // Passes the reported length, not the number of bytes copied: for the four bytes a, b,
            // NUL, c the buffer holds a, b, NUL, NUL and the length is still 4.
            point->SetSSID(ssid, length);
          }
          aPoints.AppendElement(std::move(point));
        }
        lib.mFreeMemory(list);
      }
    }
    (void)CloseHandle(context.mEvent);  // a leaked event handle only
  }
  // Freed last, since the scan and list calls above take their interface GUIDs from this memory.
  lib.mFreeMemory(interfaces);
  return rv;
}

}  // namespace halvane::wifi

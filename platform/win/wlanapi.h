// The WLAN API of "Wlanapi.dll" as the Wi-Fi scanner uses it: the records it reads and the
// entry points it looks up by name at run time. This host has no WLAN service; nothing here is
// implemented by the platform layer, and a module of that name beside the program (tests build
// one) provides the functions.
#ifndef PLATFORM_WIN_WLANAPI_H_
#define PLATFORM_WIN_WLANAPI_H_

#include "platform/win/wintypes.h"

extern "C" {

constexpr DWORD WLAN_NOTIFICATION_SOURCE_NONE = 0;
constexpr DWORD WLAN_NOTIFICATION_SOURCE_ACM = 0x8;
// Codes of the ACM source.
constexpr DWORD wlan_notification_acm_scan_complete = 7;
constexpr DWORD wlan_notification_acm_scan_fail = 8;

struct WLAN_INTERFACE_INFO {
  GUID InterfaceGuid;
  WCHAR strInterfaceDescription[256];
  DWORD isState;
};

struct WLAN_INTERFACE_INFO_LIST {
  DWORD dwNumberOfItems;
  DWORD dwIndex;
  WLAN_INTERFACE_INFO InterfaceInfo[1];  // dwNumberOfItems entries
};

struct DOT11_SSID {
  ULONG uSSIDLength;
  UCHAR ucSSID[32];
};

struct WLAN_BSS_ENTRY {
  DOT11_SSID dot11Ssid;
  ULONG uPhyId;
  UCHAR dot11Bssid[6];
  DWORD dot11BssType;
  DWORD dot11BssPhyType;
  LONG lRssi;
  ULONG uLinkQuality;
  BOOL bInRegDomain;
  USHORT usBeaconPeriod;
  ULONGLONG ullTimestamp;
  ULONGLONG ullHostTimestamp;
  USHORT usCapabilityInformation;
  ULONG ulChCenterFrequency;
  ULONG ulIeOffset;
  ULONG ulIeSize;
};

struct WLAN_BSS_LIST {
  DWORD dwTotalSize;
  DWORD dwNumberOfItems;
  WLAN_BSS_ENTRY wlanBssEntries[1];  // dwNumberOfItems entries
};

struct WLAN_NOTIFICATION_DATA {
  DWORD NotificationSource;
  DWORD NotificationCode;
  GUID InterfaceGuid;
  DWORD dwDataSize;
  PVOID pData;
};

typedef void(WINAPI* WLAN_NOTIFICATION_CALLBACK)(WLAN_NOTIFICATION_DATA* aData, PVOID aContext);

// The entry points, each returning 0 (ERROR_SUCCESS) on success.
typedef DWORD(WINAPI* WlanOpenHandleProc)(DWORD aClientVersion, PVOID aReserved,
                                          DWORD* aNegotiatedVersion, HANDLE* aClientHandle);
typedef DWORD(WINAPI* WlanEnumInterfacesProc)(HANDLE aClientHandle, PVOID aReserved,
                                              WLAN_INTERFACE_INFO_LIST** aList);
typedef DWORD(WINAPI* WlanRegisterNotificationProc)(HANDLE aClientHandle, DWORD aSourceMask,
                                                    BOOL aIgnoreDuplicate,
                                                    WLAN_NOTIFICATION_CALLBACK aCallback,
                                                    PVOID aContext, PVOID aReserved,
                                                    DWORD* aPreviousMask);
typedef DWORD(WINAPI* WlanScanProc)(HANDLE aClientHandle, const GUID* aInterface,
                                    const DOT11_SSID* aSsid, const void* aIeData, PVOID aReserved);
typedef DWORD(WINAPI* WlanGetNetworkBssListProc)(HANDLE aClientHandle, const GUID* aInterface,
                                                 const DOT11_SSID* aSsid, DWORD aBssType,
                                                 BOOL aSecurityEnabled, PVOID aReserved,
                                                 WLAN_BSS_LIST** aList);
typedef void(WINAPI* WlanFreeMemoryProc)(PVOID aMemory);
typedef DWORD(WINAPI* WlanCloseHandleProc)(HANDLE aClientHandle, PVOID aReserved);

}  // extern "C"

#endif  // PLATFORM_WIN_WLANAPI_H_

// dhcpcsvc: the DHCP client's parameter request, reached through LoadLibraryW("dhcpcsvc.dll") and
// GetProcAddress. This host has no DHCP client interface to ask for the options of a lease.
#ifndef PLATFORM_WIN_DHCPCSVC_H_
#define PLATFORM_WIN_DHCPCSVC_H_

#include "platform/win/wintypes.h"

extern "C" {

constexpr DWORD DHCPCAPI_REQUEST_PERSISTENT = 0x1;
constexpr DWORD DHCPCAPI_REQUEST_SYNCHRONOUS = 0x2;

struct DHCPCAPI_PARAMS {
  ULONG Flags;
  ULONG OptionId;
  BOOL IsVendor;
  LPBYTE Data;
  DWORD nBytesData;
};

struct DHCPCAPI_PARAMS_ARRAY {
  ULONG nParams;
  DHCPCAPI_PARAMS* Params;
};

struct DHCPCAPI_CLASSID {
  ULONG Flags;
  LPBYTE Data;
  ULONG nBytesData;
};

// Always ERROR_NOT_SUPPORTED, touching none of the arguments: no option can be read here.
DWORD DhcpRequestParams(DWORD aFlags, LPVOID aReserved, LPWSTR aAdapterName,
                        DHCPCAPI_CLASSID* aClassId, DHCPCAPI_PARAMS_ARRAY aSendParams,
                        DHCPCAPI_PARAMS_ARRAY aRecdParams, LPBYTE aBuffer, LPDWORD aSize,
                        LPWSTR aRequestIdStr);

}  // extern "C"

#endif  // PLATFORM_WIN_DHCPCSVC_H_

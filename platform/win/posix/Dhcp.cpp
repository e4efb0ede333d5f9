// The DHCP client API: this host offers no interface to a DHCP client's leases.

#include "platform/win/dhcpcsvc.h"

extern "C" DWORD DhcpRequestParams(DWORD, LPVOID, LPWSTR, DHCPCAPI_CLASSID*, DHCPCAPI_PARAMS_ARRAY,
                                   DHCPCAPI_PARAMS_ARRAY, LPBYTE, LPDWORD, LPWSTR) {
  return ERROR_NOT_SUPPORTED;
}

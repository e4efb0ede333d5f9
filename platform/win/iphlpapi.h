// iphlpapi: the adapter-address list, built from the host's interfaces (getifaddrs and
// /sys/class/net). Reached through LoadLibraryW("iphlpapi.dll") and GetProcAddress. The records
// have the Windows x64 layout (448 bytes); socket addresses are in Windows form (AF_INET 2,
// AF_INET6 23). This host keeps no DHCP lease information: no adapter reports DHCP enabled or a
// DHCP server, and prefixes, gateways, DNS and WINS servers are left empty.
#ifndef PLATFORM_WIN_IPHLPAPI_H_
#define PLATFORM_WIN_IPHLPAPI_H_

#include <stddef.h>

#include "platform/win/wintypes.h"

extern "C" {

constexpr ULONG WIN_AF_UNSPEC = 0;
constexpr ULONG WIN_AF_INET = 2;
constexpr ULONG WIN_AF_INET6 = 23;

constexpr ULONG GAA_FLAG_SKIP_UNICAST = 0x1;
constexpr ULONG GAA_FLAG_INCLUDE_PREFIX = 0x10;

constexpr ULONG IP_ADAPTER_DHCP_ENABLED = 0x4;

constexpr ULONG IF_TYPE_OTHER = 1;
constexpr ULONG IF_TYPE_ETHERNET_CSMACD = 6;
constexpr ULONG IF_TYPE_SOFTWARE_LOOPBACK = 24;
constexpr ULONG IF_TYPE_IEEE80211 = 71;
constexpr ULONG IF_TYPE_TUNNEL = 131;

constexpr int IfOperStatusUp = 1;
constexpr int IfOperStatusDown = 2;
constexpr int IfOperStatusUnknown = 4;

// A socket address as Windows lays it out: the family is a 16-bit Windows value.
struct WIN_SOCKADDR {
  USHORT sa_family;
  BYTE sa_data[26];  // room for an IPv6 address record (28 bytes in all)
};

struct SOCKET_ADDRESS {
  WIN_SOCKADDR* lpSockaddr;
  INT iSockaddrLength;
};

struct IP_ADAPTER_UNICAST_ADDRESS {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD Flags;
    };
  };
  IP_ADAPTER_UNICAST_ADDRESS* Next;
  SOCKET_ADDRESS Address;
  int PrefixOrigin;
  int SuffixOrigin;
  int DadState;
  ULONG ValidLifetime;
  ULONG PreferredLifetime;
  ULONG LeaseLifetime;
  BYTE OnLinkPrefixLength;
};

struct IP_ADAPTER_ADDRESSES {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD IfIndex;
    };
  };
  IP_ADAPTER_ADDRESSES* Next;
  char* AdapterName;
  IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
  void* FirstAnycastAddress;
  void* FirstMulticastAddress;
  void* FirstDnsServerAddress;
  WCHAR* DnsSuffix;
  WCHAR* Description;
  WCHAR* FriendlyName;
  BYTE PhysicalAddress[8];
  ULONG PhysicalAddressLength;
  ULONG Flags;
  ULONG Mtu;
  ULONG IfType;
  int OperStatus;
  DWORD Ipv6IfIndex;
  ULONG ZoneIndices[16];
  void* FirstPrefix;
  ULONGLONG TransmitLinkSpeed;
  ULONGLONG ReceiveLinkSpeed;
  void* FirstWinsServerAddress;
  void* FirstGatewayAddress;
  ULONG Ipv4Metric;
  ULONG Ipv6Metric;
  ULONGLONG Luid;
  SOCKET_ADDRESS Dhcpv4Server;
  ULONG CompartmentId;
  GUID NetworkGuid;
  ULONG ConnectionType;
  ULONG TunnelType;
  SOCKET_ADDRESS Dhcpv6Server;
  BYTE Dhcpv6ClientDuid[130];
  ULONG Dhcpv6ClientDuidLength;
  ULONG Dhcpv6Iaid;
  void* FirstDnsSuffix;
};
static_assert(sizeof(IP_ADAPTER_ADDRESSES) == 448, "the adapter record has its Windows size");
static_assert(offsetof(IP_ADAPTER_ADDRESSES, Dhcpv4Server) == 232, "Windows layout");
static_assert(offsetof(IP_ADAPTER_ADDRESSES, Dhcpv6Server) == 280, "Windows layout");

// Fills aAddresses with one record per host interface (in the order of /sys/class/net's
// indices), the interfaces' addresses of aFamily (WIN_AF_UNSPEC: both) and their names and
// texts, all inside the caller's buffer. A buffer that is too small gives ERROR_BUFFER_OVERFLOW
// and the needed length; a host without interfaces ERROR_NO_DATA. The adapter name is the host
// interface name; the friendly name and description are the same text in UTF-16. Interfaces
// that are up and running are IfOperStatusUp, interfaces that are down IfOperStatusDown.
ULONG GetAdaptersAddresses(ULONG aFamily, ULONG aFlags, PVOID aReserved,
                           IP_ADAPTER_ADDRESSES* aAddresses, PULONG aSizePointer);

}  // extern "C"

#endif  // PLATFORM_WIN_IPHLPAPI_H_

// The adapter-address list over getifaddrs (names, flags, addresses) and /sys/class/net (index,
// type, MTU, hardware address, operational state).

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win/core/Utf16.h"
#include "platform/win/iphlpapi.h"

namespace winpal {
namespace {

// Answers GetAdaptersAddresses with a Windows-style adapter list built from the Linux host's own
// network data. ListInterfaces takes a fresh snapshot, grouping the getifaddrs entries by name and
// filling in the rest from sysfs, and Layout turns that snapshot into linked records. Layout runs
// twice over the same snapshot, first with a null buffer to learn the size and then to write, so
// both passes must reserve the same blocks in the same order. The pointers in the result lead into
// the caller's buffer.
struct HostAddress {
  USHORT mFamily;
  BYTE mBytes[16];
  BYTE mPrefixLength;
  uint32_t mScope;
};

struct HostInterface {
  std::string mName;
  unsigned mFlags = 0;
  uint32_t mIndex = 0;
  uint32_t mType = 0;  // ARPHRD_*
  uint32_t mMtu = 0;
  bool mWireless = false;
  std::string mOperState;
  std::vector<BYTE> mHardware;
  std::vector<HostAddress> mAddresses;
};

// A file that cannot be read gives an empty string, which callers take as "unknown" rather than as
// an error. Only the first line is read, without its newline.
std::string ReadSysText(const std::string& aName, const char* aLeaf) {
  std::ifstream in("/sys/class/net/" + aName + "/" + aLeaf);
  std::string text;
  std::getline(in, text);
  return text;
}

// Zero stands for a real 0 as well as for a file that is missing or not decimal.
uint32_t ReadSysNumber(const std::string& aName, const char* aLeaf) {
  std::string text = ReadSysText(aName, aLeaf);
  return text.empty() ? 0 : uint32_t(strtoul(text.c_str(), nullptr, 10));
}

// Reads two hex digits and skips one separator, so 02:00:5e:10:00:01 (17 characters) is read at
// offsets 0, 3, 6, 9, 12 and 15 and gives six bytes. The cap of eight also limits what Layout
// copies into PhysicalAddress.
std::vector<BYTE> ParseHardware(const std::string& aText) {
  std::vector<BYTE> bytes;
  for (size_t at = 0; at + 1 < aText.size() + 1 && bytes.size() < 8; at += 3) {
    if (at + 2 > aText.size()) break;
    bytes.push_back(BYTE(strtoul(aText.substr(at, 2).c_str(), nullptr, 16)));
  }
  // An all-zero address, as the loopback interface reports, counts as having none.
  bool allZero = std::all_of(bytes.begin(), bytes.end(), [](BYTE b) { return b == 0; });
  if (allZero) bytes.clear();
  return bytes;
}

BYTE PrefixLength(const sockaddr* aMask) {
  if (!aMask) return 0;
  const BYTE* bytes;
  size_t length;
  if (aMask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const BYTE*>(&reinterpret_cast<const sockaddr_in*>(aMask)->sin_addr);
    length = 4;
  } else {
    bytes =
        reinterpret_cast<const BYTE*>(&reinterpret_cast<const sockaddr_in6*>(aMask)->sin6_addr);
    length = 16;
  }
  BYTE bits = 0;
  for (size_t i = 0; i < length; ++i) bits = BYTE(bits + __builtin_popcount(bytes[i]));
  return bits;
}

std::vector<HostInterface> ListInterfaces() {
  std::vector<HostInterface> interfaces;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return interfaces;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // getifaddrs returns one entry per address, so an interface can turn up several times. Entries
    // of one name are merged, keeping the flags of the first.
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const HostInterface& i) { return i.mName == entry->ifa_name; });
    if (it == interfaces.end()) {
      HostInterface added;
      added.mName = entry->ifa_name;
      added.mFlags = entry->ifa_flags;
      interfaces.push_back(std::move(added));
      // push_back may move the elements, so the iterator has to be taken again.
      it = interfaces.end() - 1;
    }
    const sockaddr* address = entry->ifa_addr;
    // The interface was added before this test, so one without any IP address still gets a record.
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) continue;
    HostAddress host{};
    host.mPrefixLength = PrefixLength(entry->ifa_netmask);
    if (address->sa_family == AF_INET) {
      host.mFamily = USHORT(WIN_AF_INET);
      memcpy(host.mBytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    } else {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
      host.mFamily = USHORT(WIN_AF_INET6);
      memcpy(host.mBytes, &v6->sin6_addr, 16);
      host.mScope = v6->sin6_scope_id;
    }
    it->mAddresses.push_back(host);
  }
  freeifaddrs(list);
  for (HostInterface& host : interfaces) {
    host.mIndex = ReadSysNumber(host.mName, "ifindex");
    // If this lookup fails too, the index stays 0 and the interface sorts to the front.
    if (!host.mIndex) host.mIndex = if_nametoindex(host.mName.c_str());
    host.mType = ReadSysNumber(host.mName, "type");
    host.mMtu = ReadSysNumber(host.mName, "mtu");
    host.mOperState = ReadSysText(host.mName, "operstate");
    host.mHardware = ParseHardware(ReadSysText(host.mName, "address"));
    struct stat info;
    host.mWireless = stat(("/sys/class/net/" + host.mName + "/wireless").c_str(), &info) == 0;
  }
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const HostInterface& a, const HostInterface& b) { return a.mIndex < b.mIndex; });
  return interfaces;
}

// Order matters: Wi-Fi devices usually report the Ethernet type 1 as well, so the wireless test
// must come before the switch.
ULONG WindowsType(const HostInterface& aHost) {
  if (aHost.mFlags & IFF_LOOPBACK) return IF_TYPE_SOFTWARE_LOOPBACK;
  if (aHost.mWireless) return IF_TYPE_IEEE80211;
  switch (aHost.mType) {
    case 1:  // ARPHRD_ETHER
      return IF_TYPE_ETHERNET_CSMACD;
    case 772:  // ARPHRD_LOOPBACK
      return IF_TYPE_SOFTWARE_LOOPBACK;
    case 768:  // ARPHRD_TUNNEL
    case 769:  // ARPHRD_TUNNEL6
    case 776:  // ARPHRD_SIT
    case 65534:  // ARPHRD_NONE (tun)
      return IF_TYPE_TUNNEL;
  }
  return IF_TYPE_OTHER;
}

// The three listed states override the flags. Other text, such as "unknown" or an empty string
// from an unreadable file, leaves the decision to IFF_UP and IFF_RUNNING, which must both be set.
int OperStatus(const HostInterface& aHost) {
  bool running = (aHost.mFlags & IFF_UP) && (aHost.mFlags & IFF_RUNNING);
  if (aHost.mOperState == "down" || aHost.mOperState == "lowerlayerdown" ||
      aHost.mOperState == "notpresent" || !running) {
    return IfOperStatusDown;
  }
  return IfOperStatusUp;
}

// Rounds up to a multiple of 8: 13 gives 20 & ~7 = 16, while 16 stays 16.
size_t Align8(size_t aSize) { return (aSize + 7) & ~size_t(7); }

bool Wanted(const HostAddress& aAddress, ULONG aFamily) {
  return aFamily == WIN_AF_UNSPEC || aAddress.mFamily == aFamily;
}

// Lays the list out in aBuffer (or only measures it when aBuffer is null).
size_t Layout(const std::vector<HostInterface>& aHosts, ULONG aFamily, ULONG aFlags, BYTE* aBuffer) {
  // The adapter records form one array at the start, with names and addresses after it, so a
  // record can point to its successor before that one is filled.
  size_t at = Align8(sizeof(IP_ADAPTER_ADDRESSES) * aHosts.size());
  // Advances the offset in both passes, but returns null while measuring, so the result must not
  // be written through then.
  auto take = [&](size_t aBytes) -> BYTE* {
    BYTE* where = aBuffer ? aBuffer + at : nullptr;
    at += Align8(aBytes);
    return where;
  };
  IP_ADAPTER_ADDRESSES* records = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(aBuffer);
  for (size_t i = 0; i < aHosts.size(); ++i) {
    const HostInterface& host = aHosts[i];
    std::u16string wide = HostToUtf16(host.mName);
    BYTE* name = take(host.mName.size() + 1);
    BYTE* friendly = take((wide.size() + 1) * sizeof(WCHAR));
    BYTE* suffix = take(sizeof(WCHAR));
    IP_ADAPTER_UNICAST_ADDRESS* previous = nullptr;
    IP_ADAPTER_UNICAST_ADDRESS* first = nullptr;
    if (!(aFlags & GAA_FLAG_SKIP_UNICAST)) {
      for (const HostAddress& address : host.mAddresses) {
        if (!Wanted(address, aFamily)) continue;
        auto* unicast = reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS*>(
            take(sizeof(IP_ADAPTER_UNICAST_ADDRESS)));
        auto* sockaddr = reinterpret_cast<WIN_SOCKADDR*>(take(sizeof(WIN_SOCKADDR)));
        if (!aBuffer) continue;
        memset(unicast, 0, sizeof(*unicast));
        memset(sockaddr, 0, sizeof(*sockaddr));
        unicast->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
        sockaddr->sa_family = address.mFamily;
        // The Windows records: sin_port, then the address (IPv4) or flow info, address, scope.
        if (address.mFamily == WIN_AF_INET) {
          memcpy(sockaddr->sa_data + 2, address.mBytes, 4);
          unicast->Address.iSockaddrLength = 16;
        } else {
          // Offsets start after the two-byte family: port 2 + flow info 4 = 6 for the address, and
          // 6 + 16 = 22 for the scope. With the family and four scope bytes the total is 28.
          memcpy(sockaddr->sa_data + 6, address.mBytes, 16);
          memcpy(sockaddr->sa_data + 22, &address.mScope, 4);
          unicast->Address.iSockaddrLength = 28;
        }
        unicast->Address.lpSockaddr = sockaddr;
        unicast->OnLinkPrefixLength = address.mPrefixLength;
        unicast->ValidLifetime = unicast->PreferredLifetime = unicast->LeaseLifetime = 0xFFFFFFFFu;
        if (previous) previous->Next = unicast; else first = unicast;
        previous = unicast;
      }
    }
    // Each take call for this interface must come before this line, or the measured size would be
    // smaller than what the second pass uses.
    if (!aBuffer) continue;
    IP_ADAPTER_ADDRESSES& record = records[i];
    memset(&record, 0, sizeof(record));
    record.Length = sizeof(IP_ADAPTER_ADDRESSES);
    record.IfIndex = host.mIndex;
    record.Next = i + 1 < aHosts.size() ? &records[i + 1] : nullptr;
    memcpy(name, host.mName.c_str(), host.mName.size() + 1);
    record.AdapterName = reinterpret_cast<char*>(name);
    memcpy(friendly, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    record.FriendlyName = record.Description = reinterpret_cast<WCHAR*>(friendly);
    memset(suffix, 0, sizeof(WCHAR));
    record.DnsSuffix = reinterpret_cast<WCHAR*>(suffix);
    // Null when unicast addresses are skipped or none matches the family; the adapter is listed
    // all the same.
    record.FirstUnicastAddress = first;
    memcpy(record.PhysicalAddress, host.mHardware.data(), host.mHardware.size());
    record.PhysicalAddressLength = ULONG(host.mHardware.size());
    record.Mtu = host.mMtu;
    record.IfType = WindowsType(host);
    record.OperStatus = OperStatus(host);
    record.Ipv6IfIndex = host.mIndex;
    record.Luid = ULONGLONG(host.mIndex);
  }
  return at;
}

}  // namespace
}  // namespace winpal

extern "C" ULONG GetAdaptersAddresses(ULONG aFamily, ULONG aFlags, PVOID aReserved,
                                      IP_ADAPTER_ADDRESSES* aAddresses, PULONG aSizePointer) {
  using namespace winpal;
  if (aReserved || !aSizePointer ||
      (aFamily != WIN_AF_UNSPEC && aFamily != WIN_AF_INET && aFamily != WIN_AF_INET6)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<HostInterface> hosts = ListInterfaces();
  if (hosts.empty()) return ERROR_NO_DATA;
  size_t needed = Layout(hosts, aFamily, aFlags, nullptr);
  // A null pointer passes this test and gets the size reply below.
  if (reinterpret_cast<uintptr_t>(aAddresses) % alignof(IP_ADAPTER_ADDRESSES) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  // The caller allocates the reported size and calls again. That call takes a new snapshot, which
  // may have grown, so callers should be ready to repeat.
  if (!aAddresses || *aSizePointer < needed) {
    *aSizePointer = ULONG(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  Layout(hosts, aFamily, aFlags, reinterpret_cast<BYTE*>(aAddresses));
  return ERROR_SUCCESS;
}

/*
 * Holds socket addresses of several families in one value, and the lists of them that a lookup
 * returns. raw.family decides which of inet, inet6 or local is read, so each method tests it first
 * and has a defined result for other families. Ports and IPv4 addresses are stored in network
 * order, and the range tests work on host-order numbers taken from the bytes. ParseNetAddr and the
 * KTNetAddr constructor bring addresses in; AddrInfo collects them, and its With methods return
 * changed copies instead of altering a shared object.
 */
#include "vazazar/dns/NetAddr.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "modules/libpref/store/StaticPrefList.h"
#include "platform/win/ws2_32.h"
#include "vazazar/dns/DNSHooks.h"

namespace halvane::net {

namespace {

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

uint32_t ReadBE32(const uint8_t* aBytes) {
  return (uint32_t(aBytes[0]) << 24) | (uint32_t(aBytes[1]) << 16) | (uint32_t(aBytes[2]) << 8) |
         uint32_t(aBytes[3]);
}

// The ordering reads the first byte as the least significant one (the value as the host sees
// it in memory), so the order is that of the stored bytes read little-endian.
uint32_t ReadLE32(const void* aBytes) {
  const uint8_t* b = static_cast<const uint8_t*>(aBytes);
  return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

// Ports follow the same rule as addresses in the ordering: 256 is stored as 01 00 and reads as 1,
// while 80 is stored as 00 50 and reads as 20480, so 256 sorts first.
uint16_t ReadLE16(const void* aBytes) {
  const uint8_t* b = static_cast<const uint8_t*>(aBytes);
  return uint16_t(b[0] | (b[1] << 8));
}

char AsciiLower(char aChar) { return (aChar >= 'A' && aChar <= 'Z') ? char(aChar + 32) : aChar; }

}  // namespace

// Clears the bytes of all families at once, so whatever a constructor does not set is zero.
void NetAddr::ZeroAll() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

NetAddr::NetAddr(const KTNetAddr& aAddr) {
  ZeroAll();
  switch (aAddr.raw.family) {
    case kFamilyInet:
      inet.family = kFamilyInet;
      inet.port = aAddr.inet.port;
      inet.ip = aAddr.inet.ip;
      break;
    case kFamilyInet6:
      inet6.family = kFamilyInet6;
      inet6.port = aAddr.ipv6.port;
      inet6.flowinfo = aAddr.ipv6.flowinfo;
      memcpy(inet6.ip, aAddr.ipv6.ip, 16);
      inet6.scope_id = aAddr.ipv6.scope_id;
      break;
    case kFamilyLocal:
      local.family = kFamilyLocal;
      memcpy(local.path, aAddr.local.path, sizeof(local.path));
      // The source path may fill the whole array, so the last byte is forced to NUL and the path
      // always ends inside it.
      local.path[sizeof(local.path) - 1] = '\0';
      break;
    default:
      break;
  }
}

// The reverse of the KTNetAddr constructor: the target is cleared first, so a family not listed
// here comes out as all zero bytes.
void NetAddr::ToKTNetAddr(KTNetAddr* aAddr) const {
  memset(aAddr, 0, sizeof(*aAddr));
  switch (raw.family) {
    case kFamilyInet:
      aAddr->inet.family = kFamilyInet;
      aAddr->inet.port = inet.port;
      aAddr->inet.ip = inet.ip;
      break;
    case kFamilyInet6:
      aAddr->ipv6.family = kFamilyInet6;
      aAddr->ipv6.port = inet6.port;
      aAddr->ipv6.flowinfo = inet6.flowinfo;
      memcpy(aAddr->ipv6.ip, inet6.ip, 16);
      aAddr->ipv6.scope_id = inet6.scope_id;
      break;
    case kFamilyLocal:
      aAddr->local.family = kFamilyLocal;
      memcpy(aAddr->local.path, local.path, sizeof(local.path));
      break;
    default:
      break;
  }
}

// The size is checked against the family's own minimum before anything is written. Only the
// address is printed; port and scope are left out, and a local path has no text form here.
bool NetAddr::WriteAddressText(char* aBuffer, size_t aSize) const {
  if (raw.family == kFamilyInet6) {
    if (aSize < kIPv6TextSize) return false;
  } else if (raw.family == kFamilyInet) {
    if (aSize < kIPv4TextSize) return false;
  } else {
    return false;
  }
  const void* bytes = raw.family == kFamilyInet6 ? static_cast<const void*>(inet6.ip)
                                                : static_cast<const void*>(&inet.ip);
  return inet_ntop(raw.family == kFamilyInet6 ? WINPAL_AF_INET6 : WINPAL_AF_INET, bytes, aBuffer,
                   aSize) != nullptr;
}

bool NetAddr::ToAddressString(std::string& aOut) const {
  char buffer[kIPv6TextSize];
  if (!WriteAddressText(buffer, sizeof(buffer))) {
    aOut.clear();
    return false;
  }
  aOut = buffer;
  return true;
}

// IPv6 gets no brackets: ::1 with port 80 becomes "::1:80". ClassifyAddressSpace passes this form
// to its override hook, so a change here changes which entries match.
void NetAddr::ToAddressPortString(std::string& aOut) const {
  (void)ToAddressString(aOut);  // an address without text still gets its port
  uint16_t port = 0;
  if (BQ_FAILED(PortHostOrder(&port))) port = 0;
  aOut += ':';
  aOut += std::to_string(port);
}

// Families without a port leave *aPort untouched and return an error, whereas PortNetworkOrder
// returns 0 for them, which looks the same as a real port 0.
bqresult NetAddr::PortHostOrder(uint16_t* aPort) const {
  if (raw.family == kFamilyInet) {
    *aPort = KT_ntohs(inet.port);
    return BQ_OK;
  }
  if (raw.family == kFamilyInet6) {
    *aPort = KT_ntohs(inet6.port);
    return BQ_OK;
  }
  return BQ_ERROR_NOT_INITIALIZED;
}

uint16_t NetAddr::PortNetworkOrder() const {
  if (raw.family == kFamilyInet) return inet.port;
  if (raw.family == kFamilyInet6) return inet6.port;
  return 0;
}

void NetAddr::SetPortHostOrder(uint16_t aPort) {
  if (raw.family == kFamilyInet) inet.port = KT_htons(aPort);
  if (raw.family == kFamilyInet6) inet6.port = KT_htons(aPort);
}

bool NetAddr::V4HostOrder(uint32_t* aIp) const {
  if (raw.family == kFamilyInet) {
    *aIp = ReadBE32(reinterpret_cast<const uint8_t*>(&inet.ip));
    return true;
  }
  if (IsV4Mapped()) {
    *aIp = ReadBE32(inet6.ip + 12);
    return true;
  }
  return false;
}

bool NetAddr::IsUnspecified() const {
  if (raw.family == kFamilyInet) return inet.ip == 0;
  if (raw.family != kFamilyInet6) return false;
  static const uint8_t kZero[16] = {};
  static const uint8_t kMappedZero[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
  return memcmp(inet6.ip, kZero, 16) == 0 || memcmp(inet6.ip, kMappedZero, 16) == 0;
}

bool NetAddr::IsV4Mapped() const {
  return raw.family == kFamilyInet6 && memcmp(inet6.ip, kV4MappedPrefix, 12) == 0;
}

bool NetAddr::IsLoopbackNoMapping() const {
  if (raw.family == kFamilyInet) {
    return (ReadBE32(reinterpret_cast<const uint8_t*>(&inet.ip)) >> 24) == 127;
  }
  if (raw.family != kFamilyInet6) return false;
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return memcmp(inet6.ip, kLoopback, 16) == 0;
}

bool NetAddr::IsLoopback() const {
  if (IsLoopbackNoMapping()) return true;
  if (raw.family != kFamilyInet6) return false;
  static const uint8_t kMappedLoopback[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                              0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  return memcmp(inet6.ip, kMappedLoopback, 16) == 0;
}

bool NetAddr::IsLocalRange() const {
  if (raw.family != kFamilyInet && raw.family != kFamilyInet6) return false;
  if (IsUnspecified()) return true;
  uint32_t ip = 0;
  if (V4HostOrder(&ip)) {
    return (ip >> 24) == 0 || (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1) ||
           (ip >> 16) == ((169u << 8) | 254) || (ip >> 16) == ((192u << 8) | 168);
  }
  if (raw.family != kFamilyInet6) return false;
  // Link-local fe80::/10 and unique local fc00::/7. The mask 0xC0 accepts fe80 to febf and rejects
  // fec0; the mask 0xFE accepts both fc and fd.
  return (inet6.ip[0] == 0xFE && (inet6.ip[1] & 0xC0) == 0x80) || (inet6.ip[0] & 0xFE) == 0xFC;
}

bool NetAddr::IsSharedRange() const {
  if (raw.family != kFamilyInet) return false;
  const uint32_t ip = ReadBE32(reinterpret_cast<const uint8_t*>(&inet.ip));
  return (ip >> 22) == ((100u << 2) | 1);
}

bool NetAddr::IsBenchmarkRange() const {
  uint32_t ip = 0;
  if (!V4HostOrder(&ip)) return false;
  return (ip >> 17) == ((198u << 7) | 9);
}

AddressSpace NetAddr::ClassifyAddressSpace() const {
  if (raw.family != kFamilyInet && raw.family != kFamilyInet6) return AddressSpace::Unknown;
  std::string text;
  ToAddressPortString(text);
  uint32_t overridden = 0;
  if (GetDNSHooks().addressSpaceOverride(text.c_str(), &overridden)) {
    return AddressSpace(overridden);
  }
  if (StaticPrefMirrors::network_lna_benchmarking_is_local() && IsBenchmarkRange()) {
    return AddressSpace::Local;
  }
  if (IsLoopback() || IsUnspecified()) return AddressSpace::Local;
  if (IsLocalRange()) return AddressSpace::Private;
  if (raw.family == kFamilyInet) {
    return IsSharedRange() ? AddressSpace::Private : AddressSpace::Public;
  }
  return AddressSpace::Public;
}

bool NetAddr::operator==(const NetAddr& aOther) const {
  if (raw.family != aOther.raw.family) return false;
  if (raw.family == kFamilyInet6) {
    return inet6.port == aOther.inet6.port && inet6.flowinfo == aOther.inet6.flowinfo &&
           memcmp(inet6.ip, aOther.inet6.ip, 16) == 0 && inet6.scope_id == aOther.inet6.scope_id;
  }
  if (raw.family == kFamilyInet) {
    return inet.ip == aOther.inet.ip && inet.port == aOther.inet.port;
  }
  return false;
}

bool NetAddr::operator<(const NetAddr& aOther) const {
  if (raw.family != aOther.raw.family) return raw.family < aOther.raw.family;
  if (raw.family == kFamilyInet6) {
    const int cmp = memcmp(inet6.ip, aOther.inet6.ip, 16);
    if (cmp != 0) return cmp < 0;
    const uint16_t a = ReadLE16(&inet6.port), b = ReadLE16(&aOther.inet6.port);
    if (a != b) return a < b;
    return inet6.flowinfo < aOther.inet6.flowinfo;
  }
  if (raw.family == kFamilyInet) {
    const uint32_t a = ReadLE32(&inet.ip), b = ReadLE32(&aOther.inet.ip);
    if (a != b) return a < b;
    return ReadLE16(&inet.port) < ReadLE16(&aOther.inet.port);
  }
  return false;
}

bqresult ParseNetAddr(const std::string& aText, uint16_t aPort, NetAddr* aOut) {
  if (aText.find('\0') != std::string::npos) return BQ_ERROR_FAILURE;
  KTNetAddr addr;
  if (KT_StringToNetAddr(aText.c_str(), &addr) != KT_SUCCESS) return BQ_ERROR_FAILURE;
  *aOut = NetAddr(addr);
  // aPort is in host order and is set after the copy, which would overwrite it. On failure *aOut
  // has not been touched.
  aOut->SetPortHostOrder(aPort);
  return BQ_OK;
}

bool IsIPLiteral(const std::string& aHost) {
  NetAddr addr;
  return BQ_SUCCEEDED(ParseNetAddr(aHost, 0, &addr));
}

// Accepts "localhost" and any name ending in ".localhost", in any ASCII case and with one optional
// trailing dot. The two preferences can switch the whole test off, and then even "localhost" gives
// false.
bool IsLocalhostName(const std::string& aHost) {
  if (StaticPrefMirrors::network_proxy_allow_hijacking_localhost() &&
      !StaticPrefMirrors::network_proxy_testing_localhost_is_secure_when_hijacked()) {
    return false;
  }
  // Compared in place: every lookup asks, and most names are longer than a string's own buffer.
  size_t end = aHost.size();
  if (end > 0 && aHost[end - 1] == '.') --end;
  constexpr char kName[] = "localhost";
  constexpr size_t kLength = sizeof(kName) - 1;
  // The length test comes first so that the index cannot wrap. For "a.localhost." end is 11 and
  // the byte at index 1 must be a dot; "mylocalhost" has a 'y' there and fails.
  if (end < kLength || (end > kLength && aHost[end - kLength - 1] != '.')) return false;
  for (size_t i = 0; i < kLength; ++i) {
    if (AsciiLower(aHost[end - kLength + i]) != kName[i]) return false;
  }
  return true;
}

void SortNetAddrs(std::vector<NetAddr>& aAddrs) { std::sort(aAddrs.begin(), aAddrs.end()); }

// Puts the higher family number first. The sort is stable, so addresses of one family keep the
// order they came in.
void StableSortByFamily(std::vector<NetAddr>& aAddrs) {
  std::stable_sort(aAddrs.begin(), aAddrs.end(),
                   [](const NetAddr& aA, const NetAddr& aB) { return aA.Family() > aB.Family(); });
}

// Copies the wanted entries with port 0 and does not free aList, which stays with the caller. The
// filters can drop every entry, so the address list may end up empty.
AddrInfo::AddrInfo(const std::string& aHost, const KTAddrInfo* aList, DropIPv4 aDropIPv4,
                   FilterNameCollision aFilter, const std::string& aCanonicalName)
    : mHostName(aHost), mCanonicalName(aCanonicalName) {
  KTNetAddr tmp;
  void* iter = nullptr;
  // 127.0.53.53: the address name-collision answers point at.
  const uint32_t kNameCollision = (127u << 24) | (53u << 8) | 53u;
  while ((iter = KT_EnumerateAddrInfo(iter, aList, 0, &tmp)) != nullptr) {
    NetAddr addr(tmp);
    if (aDropIPv4 == DropIPv4::Yes && addr.Family() == NetAddr::kFamilyInet) continue;
    if (aFilter == FilterNameCollision::Yes && addr.Family() == NetAddr::kFamilyInet &&
        ReadBE32(reinterpret_cast<const uint8_t*>(&addr.inet.ip)) == kNameCollision) {
      continue;
    }
    mAddresses.push_back(addr);
  }
}

AddrInfo::AddrInfo(const std::string& aHost, const std::string& aCanonicalName,
                   ResolverType aResolverType, uint32_t aTrrType, std::vector<NetAddr>&& aAddresses)
    : mHostName(aHost),
      mCanonicalName(aCanonicalName),
      mResolverType(aResolverType),
      mTrrType(aTrrType),
      mAddresses(std::move(aAddresses)) {}

AddrInfo::AddrInfo(const std::string& aHost, ResolverType aResolverType, uint32_t aTrrType,
                   std::vector<NetAddr>&& aAddresses, uint32_t aTTL)
    : mTTL(aTTL),
      mHostName(aHost),
      mResolverType(aResolverType),
      mTrrType(aTrrType),
      mAddresses(std::move(aAddresses)) {}

// mRefCnt is left out on purpose: a copy is a new object and must not inherit the references held
// on the source.
AddrInfo::AddrInfo(const AddrInfo& aOther)
    : mTTL(aOther.mTTL),
      mHostName(aOther.mHostName),
      mCanonicalName(aOther.mCanonicalName),
      mResolverType(aOther.mResolverType),
      mTrrType(aOther.mTrrType),
      mTrrFetchDuration(aOther.mTrrFetchDuration),
      mTrrFetchDurationNetworkOnly(aOther.mTrrFetchDurationNetworkOnly),
      mAddresses(aOther.mAddresses) {}

uint32_t AddrInfo::Release() {
  // Acquire and release ordering makes writes by other owners visible to the thread that deletes.
  const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return uint32_t(count);
}

// Edits a fresh copy, so other holders of this object keep seeing the old TTL. The two methods
// below work the same way.
RefPtr<AddrInfo> AddrInfo::WithTTL(uint32_t aTTL) const {
  RefPtr<AddrInfo> copy = new AddrInfo(*this);
  copy->mTTL = aTTL;
  return copy;
}

RefPtr<AddrInfo> AddrInfo::WithAddresses(std::vector<NetAddr>&& aAddresses) const {
  RefPtr<AddrInfo> copy = new AddrInfo(*this);
  copy->mAddresses = std::move(aAddresses);
  return copy;
}

RefPtr<AddrInfo> AddrInfo::WithTimingsOf(const AddrInfo& aOther) const {
  RefPtr<AddrInfo> copy = new AddrInfo(*this);
  // The TTL travels with the fetch durations; names, addresses and resolver type stay those of
  // this object.
  copy->mTTL = aOther.mTTL;
  copy->mTrrFetchDuration = aOther.mTrrFetchDuration;
  copy->mTrrFetchDurationNetworkOnly = aOther.mTrrFetchDurationNetworkOnly;
  return copy;
}

size_t AddrInfo::SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const {
  size_t n = aMallocSizeOf(this);
  // Up to 15 characters fit inside the string object itself, which is already counted; only a
  // larger capacity means a separate heap block that aMallocSizeOf can measure.
  if (mHostName.capacity() > 15) n += aMallocSizeOf(mHostName.data());
  if (mCanonicalName.capacity() > 15) n += aMallocSizeOf(mCanonicalName.data());
  if (!mAddresses.empty()) n += aMallocSizeOf(mAddresses.data());
  return n;
}

}  // namespace halvane::net

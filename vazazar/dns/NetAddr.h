// NetAddr: the socket-address value of the networking code (every resolved address, IP hint and
// peer), and AddrInfo: the immutable, reference-counted answer of one address lookup, shared
// between the resolver's threads and its callers. A new AddrInfo is built for every change, so a
// holder may read one from any thread without a lock.
#ifndef VAZAZAR_DNS_NETADDR_H_
#define VAZAZAR_DNS_NETADDR_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::net {

// Address space classes of the load-info constants.
enum class AddressSpace : uint32_t { Unknown = 0, Local = 1, Private = 2, Public = 3, Invalid = 4 };

// The resolvers an AddrInfo may come from.
enum class ResolverType : uint32_t { Native = 0, TRR = 1 };

constexpr uint32_t kNoTTL = 0xFFFFFFFFu;

union NetAddr {
  static constexpr uint16_t kFamilyUnspec = KT_AF_UNSPEC;
  static constexpr uint16_t kFamilyLocal = KT_AF_LOCAL;
  static constexpr uint16_t kFamilyInet = KT_AF_INET;
  static constexpr uint16_t kFamilyInet6 = KT_AF_INET6;
  // The text sizes WriteAddressText needs.
  static constexpr size_t kIPv6TextSize = 65;
  static constexpr size_t kIPv4TextSize = 22;

  struct {
    uint16_t family;
    char data[14];
  } raw;
  struct {
    uint16_t family;
    uint16_t port;  // network order
    uint32_t ip;    // network order
  } inet;
  struct {
    uint16_t family;
    uint16_t port;  // network order
    uint32_t flowinfo;
    uint8_t ip[16];
    uint32_t scope_id;
  } inet6;
  struct {
    uint16_t family;
    char path[104];
  } local;

  NetAddr() { ZeroAll(); }
  explicit NetAddr(const KTNetAddr& aAddr);
  void ToKTNetAddr(KTNetAddr* aAddr) const;

  uint16_t Family() const { return raw.family; }

  bool WriteAddressText(char* aBuffer, size_t aSize) const;
  bool ToAddressString(std::string& aOut) const;
  void ToAddressPortString(std::string& aOut) const;
  bqresult PortHostOrder(uint16_t* aPort) const;
  uint16_t PortNetworkOrder() const;
  // Sets the port of an IPv4 or IPv6 address (given in host order); no effect on other families.
  void SetPortHostOrder(uint16_t aPort);

  bool IsIPv4() const { return raw.family == kFamilyInet; }
  bool IsUnspecified() const;
  bool IsV4Mapped() const;
  bool IsLoopbackNoMapping() const;
  bool IsLoopback() const;
  bool IsLocalRange() const;
  bool IsSharedRange() const;
  bool IsBenchmarkRange() const;
  AddressSpace ClassifyAddressSpace() const;

  bool operator==(const NetAddr& aOther) const;
  bool operator!=(const NetAddr& aOther) const { return !(*this == aOther); }
  bool operator<(const NetAddr& aOther) const;

 private:
  void ZeroAll();
  // The IPv4 address in host order of an IPv4 value or of an IPv4-mapped IPv6 value; false else.
  bool V4HostOrder(uint32_t* aIp) const;
};

// Parses an IPv4 or IPv6 literal; BQ_ERROR_FAILURE (aOut untouched) for anything else.
bqresult ParseNetAddr(const std::string& aText, uint16_t aPort, NetAddr* aOut);
bool IsIPLiteral(const std::string& aHost);
// "localhost", "localhost." and names under ".localhost", unless localhost may be hijacked.
bool IsLocalhostName(const std::string& aHost);

// An unstable sort in the NetAddr order, and a stable one putting IPv6 (23) before IPv4 (2).
void SortNetAddrs(std::vector<NetAddr>& aAddrs);
void StableSortByFamily(std::vector<NetAddr>& aAddrs);

class AddrInfo final {
 public:
  // Tells the operating-system list constructor which entries to leave out.
  enum class DropIPv4 : bool { No, Yes };
  enum class FilterNameCollision : bool { No, Yes };

  AddrInfo(const std::string& aHost, const KTAddrInfo* aList, DropIPv4 aDropIPv4,
           FilterNameCollision aFilter, const std::string& aCanonicalName);
  AddrInfo(const std::string& aHost, const std::string& aCanonicalName, ResolverType aResolverType,
           uint32_t aTrrType, std::vector<NetAddr>&& aAddresses);
  AddrInfo(const std::string& aHost, ResolverType aResolverType, uint32_t aTrrType,
           std::vector<NetAddr>&& aAddresses, uint32_t aTTL = kNoTTL);
  AddrInfo(const AddrInfo& aOther);
  AddrInfo& operator=(const AddrInfo&) = delete;

  uint32_t AddRef() { return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1); }
  uint32_t Release();

  uint32_t TTL() const { return mTTL; }
  const std::string& Hostname() const { return mHostName; }
  const std::string& CanonicalHostname() const { return mCanonicalName; }
  ResolverType Resolver() const { return mResolverType; }
  bool IsTRR() const { return mResolverType == ResolverType::TRR; }
  uint32_t TrrType() const { return mTrrType; }
  double TrrFetchDuration() const { return mTrrFetchDuration; }
  double TrrFetchDurationNetworkOnly() const { return mTrrFetchDurationNetworkOnly; }
  const std::vector<NetAddr>& Addresses() const { return mAddresses; }

  // Copies with one field changed: AddrInfo itself never changes once shared.
  RefPtr<AddrInfo> WithTTL(uint32_t aTTL) const;
  RefPtr<AddrInfo> WithAddresses(std::vector<NetAddr>&& aAddresses) const;
  RefPtr<AddrInfo> WithTimingsOf(const AddrInfo& aOther) const;
  void SetTrrFetchDurations(double aTotal, double aNetworkOnly) {
    mTrrFetchDuration = aTotal;
    mTrrFetchDurationNetworkOnly = aNetworkOnly;
  }

  size_t SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const;

 private:
  ~AddrInfo() = default;

  std::atomic<uint64_t> mRefCnt{0};
  uint32_t mTTL = kNoTTL;
  std::string mHostName;
  std::string mCanonicalName;
  ResolverType mResolverType = ResolverType::Native;
  uint32_t mTrrType = 0;
  double mTrrFetchDuration = 0;
  double mTrrFetchDurationNetworkOnly = 0;
  std::vector<NetAddr> mAddresses;
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_NETADDR_H_

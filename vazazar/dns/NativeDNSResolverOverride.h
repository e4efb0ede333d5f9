// The process-local override tables of the native lookups: once the object exists (a test asked
// for "@halvane/network/native-dns-override;1"), every native address and HTTPS-record lookup of
// the process is answered from here instead of the operating system. Writers take the table
// lock for writing, the lookups on the "DNS Resolver" threads take it for reading while they
// copy; the singleton lives until the KelcomShutdownFinal phase.
#ifndef VAZAZAR_DNS_NATIVEDNSRESOLVEROVERRIDE_H_
#define VAZAZAR_DNS_NATIVEDNSRESOLVEROVERRIDE_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelcom/threads/RecursiveMutex.h"
#include "vazazar/dns/NetAddr.h"
#include "vazazar/dns/bqINativeDNSResolverOverride.h"

#define BQ_NATIVE_DNS_OVERRIDE_CONTRACTID "@halvane/network/native-dns-override;1"

namespace halvane::net {

// Set while the singleton exists; the native lookups test it before touching the object.
extern std::atomic<bool> gNativeOverrideActive;

class NativeDNSResolverOverride final : public bqINativeDNSResolverOverride {
 public:
  // The component constructor (this process resolves names itself).
  static bqresult GetServiceInstance(const bqIID& aIID, void** aResult);
  static RefPtr<NativeDNSResolverOverride> GetOverrideSingleton();
  // Drops the singleton as the shutdown step does (tests start from an empty state with it).
  static void ReleaseSingleton();

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult AddIPOverride(const bqACString& aHost, const bqACString& aIPLiteral) override;
  bqresult AddHTTPSRecordOverride(const bqACString& aHost, const uint8_t* aData,
                                  uint32_t aLength) override;
  bqresult SetCnameOverride(const bqACString& aHost, const bqACString& aCname) override;
  bqresult ClearHostOverride(const bqACString& aHost) override;
  bqresult ClearOverrides() override;

  // The answer for aHost when the address table has an entry (possibly with no address);
  // false sends the caller to the operating system.
  static bool FindAddressOverride(const std::string& aHost, uint16_t aFamily, uint32_t aFlags,
                                  RefPtr<AddrInfo>* aResult);
  // Copies the stored HTTPS response of aHost under the read lock; false without one.
  static bool CopyHTTPSRecordOverride(const std::string& aHost, std::vector<uint8_t>* aMessage);

 private:
  NativeDNSResolverOverride() = default;
  ~NativeDNSResolverOverride() = default;

  std::atomic<uint64_t> mRefCnt{0};
  halvane::RWLock mLock{"NativeDNSResolverOverride"};
  // Guarded by mLock; keys compare exactly.
  std::unordered_map<std::string, std::vector<NetAddr>> mOverrides;
  std::unordered_map<std::string, std::string> mCnames;
  std::unordered_map<std::string, std::vector<uint8_t>> mHTTPSRecordOverrides;
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_NATIVEDNSRESOLVEROVERRIDE_H_

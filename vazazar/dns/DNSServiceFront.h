// DNSServiceFront: the parent's DNS service when networking runs in a socket process. Every
// operation reads the service in use under the mutex and calls it outside the mutex; switching
// to the backup (the parent's own DNSService, after the socket process was given up) only swaps
// the two references, so a call made just before a switch finishes on a service that stays
// referenced as the other one.
#ifndef VAZAZAR_DNS_DNSSERVICEFRONT_H_
#define VAZAZAR_DNS_DNSSERVICEFRONT_H_

#include <atomic>

#include "platform/hlvglue/Locks.h"
#include "vazazar/dns/bqIDNSService.h"

namespace halvane::net {

class DNSServiceFront final : public bqPIDNSService {
 public:
  // aPrimary: the service in use (the forwarding service of the socket process).
  explicit DNSServiceFront(bqPIDNSService* aPrimary);

  // Makes aBackup the service in use; the previous one becomes the other service.
  void SwitchToBackup(bqPIDNSService* aBackup);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult AsyncResolveWithAttributes(const bqACString& aHost, uint16_t aType, uint32_t aFlags,
                                      const std::string& aTrrServer, int32_t aPort,
                                      bqIDNSListener* aListener, bqIEventTarget* aTarget,
                                      const DNSOriginAttributes& aAttributes,
                                      bqICancelable** aRequest) override;
  bqresult CancelAsyncResolveWithAttributes(const bqACString& aHost, uint16_t aType,
                                            uint32_t aFlags, const std::string& aTrrServer,
                                            bqIDNSListener* aListener, bqresult aReason,
                                            const DNSOriginAttributes& aAttributes) override;
  bqresult ResolveWithAttributes(const bqACString& aHost, uint32_t aFlags,
                                 const DNSOriginAttributes& aAttributes,
                                 bqIDNSRecord** aRecord) override;
  bqresult GetDNSCacheEntries(std::vector<DNSCacheEntry>* aEntries) override;
  bqresult ClearCache(bool aIncludeTrr) override;
  bqresult GetTRRSkipReasonName(uint32_t aReason, std::string& aName) override;
  bqresult AddFailedSVCDomainName(const std::string& aOwner, const std::string& aSvcName) override;
  bqresult HasFailedSVCDomainName(const std::string& aOwner, const std::string& aSvcName,
                                  bool* aResult) override;
  bqresult ClearFailedSVCDomainNames(const std::string& aOwner) override;
  bqresult GetCurrentTrrMode(uint32_t* aMode) override;
  bqresult GetMyHostName(std::string& aName) override;
  bqresult ReloadParentalControlEnabled() override;
  bqresult SetDetectedTrrURI(const std::string& aURI) override;
  bqresult SetHeuristicDetectionResult(uint32_t aValue) override;
  bqresult GetHeuristicDetectionResult(uint32_t* aValue) override;
  bqresult GetLastConfirmationStatus(bqresult* aStatus) override;
  bqresult GetLastConfirmationSkipReason(uint32_t* aReason) override;
  bqresult GetCurrentTrrURI(std::string& aURI) override;
  bqresult GetCurrentTrrConfirmationState(uint32_t* aState) override;
  bqresult GetTrrDomain(std::string& aDomain) override;
  bqresult GetTRRDomainKey(std::string& aKey) override;
  bqresult SetHttp3FirstForServer(const std::string& aServer, bool aEnable) override;
  bqresult Init() override;
  bqresult Shutdown() override;
  bqresult GetPrefetchEnabled(bool* aEnabled) override;
  bqresult SetPrefetchEnabled(bool aEnabled) override;

 private:
  ~DNSServiceFront() = default;
  // The service in use, without a reference: it stays referenced until the next switch.
  bqPIDNSService* InUse();

  std::atomic<uint64_t> mRefCnt{0};
  halvane::detail::MutexImpl mMutex;  // guards mPrimary and mBackup
  RefPtr<bqPIDNSService> mPrimary;
  RefPtr<bqPIDNSService> mBackup;
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_DNSSERVICEFRONT_H_

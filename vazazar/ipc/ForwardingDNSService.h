// The DNS service of a process that does not resolve names: every lookup becomes a request
// carried to the resolving process (the parent, or the socket process), whose answer is
// delivered to the caller's listener here.
#ifndef VAZAZAR_IPC_FORWARDINGDNSSERVICE_H_
#define VAZAZAR_IPC_FORWARDINGDNSSERVICE_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/hlvglue/Locks.h"
#include "vazazar/dns/DNSServiceCommon.h"
#include "vazazar/dns/bqIDNSService.h"
#include "vazazar/ipc/DNSRequestActors.h"

namespace halvane::net {

class ForwardingDNSService final : public bqPIDNSService, public DNSServiceCommon {
 public:
  // The process's service with a new reference; made only on the main thread.
  static RefPtr<ForwardingDNSService> GetSingleton();
  // Drops the process's service between tests (the final shutdown phase clears it too).
  static void ClearSingleton();

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult Init() override;
  bqresult Shutdown() override { return BQ_OK; }
  bqresult GetPrefetchEnabled(bool* aEnabled) override;
  bqresult SetPrefetchEnabled(bool aEnabled) override;

  bqresult AsyncResolveWithAttributes(const bqACString& aHost, uint16_t aType, uint32_t aFlags,
                                      const std::string& aTrrServer, int32_t aPort,
                                      bqIDNSListener* aListener, bqIEventTarget* aTarget,
                                      const DNSOriginAttributes& aAttributes,
                                      bqICancelable** aRequest) override;
  bqresult CancelAsyncResolveWithAttributes(const bqACString& aHost, uint16_t aType,
                                            uint32_t aFlags, const std::string& aTrrServer,
                                            bqIDNSListener* aListener, bqresult aReason,
                                            const DNSOriginAttributes& aAttributes) override;
  bqresult ResolveWithAttributes(const bqACString&, uint32_t, const DNSOriginAttributes&,
                                 bqIDNSRecord**) override {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqresult GetDNSCacheEntries(std::vector<DNSCacheEntry>*) override {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // Needs the parent-side TRR service actor, which this process does not have yet.
  bqresult ClearCache(bool) override { return BQ_ERROR_NOT_AVAILABLE; }
  bqresult GetTRRSkipReasonName(uint32_t aReason, std::string& aName) override;
  bqresult AddFailedSVCDomainName(const std::string&, const std::string&) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult HasFailedSVCDomainName(const std::string&, const std::string&, bool*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult ClearFailedSVCDomainNames(const std::string&) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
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

  // The TRR mode and provider domain the networking child actor pushes to a content process.
  void SetTRRModeInChild(uint32_t aMode);
  void SetTRRDomain(const std::string& aDomain);
  std::string TRRDomain();

  void NotifyRequestDone(DNSRequestSender* aSender);
  // The request key of a lookup: host, resolver URL, port, type, origin suffix, flags without
  // RESOLVE_OFFLINE and the caller's listener identity.
  static std::string RequestKey(const DNSRequestArgs& aArgs, uintptr_t aListener);
  size_t PendingCountForTesting(const std::string& aKey);

 private:
  ForwardingDNSService() = default;
  ~ForwardingDNSService();

  std::atomic<uint64_t> mRefCnt{0};
  halvane::detail::MutexImpl mLock;
  std::unordered_map<std::string, std::vector<RefPtr<DNSRequestSender>>> mPendingRequests;
  std::string mTRRDomain;
  std::atomic<uint32_t> mTRRMode{0};
};

}  // namespace halvane::net

#endif  // VAZAZAR_IPC_FORWARDINGDNSSERVICE_H_

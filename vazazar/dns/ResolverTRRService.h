// What the host resolver and the DNS service ask of the process's TRR service. The TRR service
// sits above the I/O service in the link order, so it is reached through this face: it registers
// itself here while it is the process's instance (from its Init until "kelcom-shutdown-threads"),
// and the DNS service makes it through the DNS seam's newTRRService. Every operation may be
// called on any thread unless it says otherwise.
#ifndef VAZAZAR_DNS_RESOLVERTRRSERVICE_H_
#define VAZAZAR_DNS_RESOLVERTRRSERVICE_H_

#include <stdint.h>

#include <string>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "vazazar/dns/HostResolverCallbacks.h"

namespace halvane::net {

class HostRecord;
class TRR;

enum ConfirmationState : uint32_t {
  CONFIRM_OFF = 0,
  CONFIRM_TRYING_OK = 1,
  CONFIRM_OK = 2,
  CONFIRM_FAILED = 3,
  CONFIRM_TRYING_FAILED = 4,
  CONFIRM_DISABLED = 5,
};

class ResolverTRRService {
 public:
  // The process's TRR service, or null (no reference is added).
  static ResolverTRRService* Instance();
  // Makes aService the process's instance; Unregister clears the slot only while it holds
  // aService.
  static void Register(ResolverTRRService* aService);
  static void Unregister(ResolverTRRService* aService);

  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

  // ---- For the host resolver.
  // The resolver mode (MODE_NATIVEONLY, MODE_TRRFIRST, MODE_TRRONLY or MODE_TRROFF).
  virtual uint32_t Mode() const = 0;
  // Whether a request of the given TRR mode may use DNS over HTTPS now.
  virtual bool Enabled(uint32_t aRequestMode) = 0;
  // Whether aHost (or a parent domain) is kept away from DNS over HTTPS; takes the service lock.
  virtual bool IsExcluded(const std::string& aHost, uint32_t aRequestMode) = 0;
  virtual bool ParentalControlEnabled() = 0;
  virtual ConfirmationState ConfirmationStateNow() const = 0;
  virtual void RetryTRRConfirm() = 0;
  // Keeps aHost (and, with aParentsToo, its parent domain after a check) from DNS over HTTPS for
  // a while.
  virtual void AddToBlocklist(const std::string& aHost, const std::string& aOriginSuffix,
                              bool aPrivateBrowsing, bool aParentsToo) = 0;
  virtual void UseMainThreadForTasks() = 0;
  // Starts the DNS-over-HTTPS query of aRecord for aResolver (adopting aPushed, an answer already
  // received, when not null); on success *aQuery is the running query.
  virtual bqresult StartQuery(HostResolverCallbacks* aResolver, HostRecord* aRecord, TRR* aPushed,
                              RefPtr<TRRQueryBase>* aQuery) = 0;
  // The channel status a finished request saw (BQ_OK for none).
  virtual bqresult RequestChannelStatus(TRR* aRequest) = 0;

  // ---- For the DNS service.
  // Main thread, once, right after the service was made.
  virtual bqresult Init(bool aNativeHTTPSQueries) = 0;
  virtual void LoadHostsFile() = 0;
  // The bootstrap address that stands in for the DNS-over-HTTPS server's own host name.
  virtual bool MaybeBootstrap(const std::string& aHost, std::string& aAddress) = 0;
  virtual void CurrentURI(std::string& aURI) = 0;
  // The host of the current URI; empty when there is none or it does not parse.
  virtual std::string CurrentURIHost() = 0;
  virtual void SetDetectedTrrURI(const std::string& aURI) = 0;
  // Reads the operating system's parental-control state again and keeps it.
  virtual void ReloadParentalControlEnabled() = 0;
  virtual void SetHeuristicDetectionResult(uint32_t aValue) = 0;
  virtual uint32_t HeuristicDetectionResult() = 0;
  virtual bqresult LastConfirmationStatus() = 0;
  virtual uint32_t LastConfirmationSkipReason() = 0;
  // The provider label TRR telemetry is counted under.
  virtual std::string ProviderKey() = 0;
  virtual void SetHttp3FirstForServer(const std::string& aServer, bool aValue) = 0;

 protected:
  virtual ~ResolverTRRService() = default;
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_RESOLVERTRRSERVICE_H_

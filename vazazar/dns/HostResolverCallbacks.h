// What a DNS-over-HTTPS request reports to: the TRR query of a host record for ordinary
// lookups, or the TRR service for its own probes. A request hands over exactly one result.
#ifndef VAZAZAR_DNS_HOSTRESOLVERCALLBACKS_H_
#define VAZAZAR_DNS_HOSTRESOLVERCALLBACKS_H_

#include <stdint.h>

#include <string>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "vazazar/dns/HostRecord.h"
#include "vazazar/dns/NetAddr.h"

namespace halvane::net {

class TRR;

class HostResolverCallbacks {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

  // Returns the resolver's lookup status (0: done, 1: look up again).
  virtual uint32_t CompleteLookup(HostRecord* aRecord, bqresult aStatus, AddrInfo* aAddrInfo,
                                  bool aPrivateBrowsing, const std::string& aOriginSuffix,
                                  uint32_t aSkipReason, TRR* aRequest) = 0;
  virtual uint32_t CompleteLookupByType(HostRecord* aRecord, bqresult aStatus,
                                        const ByTypeResults& aResults, uint32_t aSkipReason,
                                        uint32_t aTtl, bool aPrivateBrowsing) = 0;
  virtual bqresult FindOrCreateHostRecord(const std::string& aHost, const std::string& aTrrServer,
                                          uint16_t aType, uint32_t aFlags, uint16_t aAf,
                                          bool aPrivateBrowsing, const std::string& aOriginSuffix,
                                          RefPtr<HostRecord>* aRecord) = 0;
  virtual bqresult TrrLookupWithLock(HostRecord* aRecord, TRR* aPushed) = 0;
  virtual void DetachFromQueues(HostRecord* aRecord) = 0;

 protected:
  virtual ~HostResolverCallbacks() = default;
};

// The DNS-over-HTTPS side of one lookup of one host record, as the record holds it.
class TRRQueryBase : public HostResolverCallbacks {
 public:
  // Cancels every request still out.
  virtual void CancelAll(bqresult aStatus) = 0;
  // Ticks from the start of the query to its first answer (0 before one).
  virtual int64_t Duration() const = 0;
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_HOSTRESOLVERCALLBACKS_H_

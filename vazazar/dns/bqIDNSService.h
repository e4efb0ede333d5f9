// The DNS service's interfaces: lookups with their flags, the listener that receives one answer
// on the caller's event target, the records handed to it, and the cancelable request.
#ifndef VAZAZAR_DNS_BQIDNSSERVICE_H_
#define VAZAZAR_DNS_BQIDNSSERVICE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/TimeStamp.h"
#include "vazazar/base/bqICancelable.h"
#include "vazazar/dns/DNSFlags.h"
#include "vazazar/dns/NetAddr.h"
#include "vazazar/dns/SVCB.h"

class bqIEventTarget;

namespace halvane::net {
struct DNSCacheEntry;
}  // namespace halvane::net

// The origin attributes a lookup is keyed by: their suffix text and private-browsing id.
struct DNSOriginAttributes {
  std::string suffix;
  uint32_t privateBrowsingId = 0;
};

class bqIDNSRecord : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xcffef90c, 0x88b8, 0x4812, {0xa2, 0xf3, 0x28, 0x1a, 0x80, 0x5b, 0x46, 0x56}})

 protected:
  ~bqIDNSRecord() = default;
};

class bqIDNSAddrRecord : public bqIDNSRecord {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x56476afd, 0x314e, 0x47b0, {0x96, 0x10, 0x44, 0xb8, 0x21, 0xb1, 0x9b, 0x5b}})
  virtual bqresult GetCanonicalName(std::string& aName) = 0;
  // The next usable address with aPort (host order); BQ_ERROR_NOT_AVAILABLE at the end.
  virtual bqresult GetNextAddr(uint16_t aPort, halvane::net::NetAddr* aAddr) = 0;
  virtual bqresult GetAddresses(std::vector<halvane::net::NetAddr>* aAddrs) = 0;
  virtual bqresult GetNextAddrAsString(std::string& aText) = 0;
  virtual bqresult HasMore(bool* aResult) = 0;
  virtual bqresult Rewind() = 0;
  virtual bqresult ReportUnusable(uint16_t aPort) = 0;
  virtual bqresult IsTRR(bool* aResult) = 0;
  virtual bqresult ResolvedInSocketProcess(bool* aResult) = 0;
  virtual bqresult GetTrrFetchDuration(double* aMs) = 0;
  virtual bqresult GetTrrFetchDurationNetworkOnly(double* aMs) = 0;
  virtual bqresult GetEffectiveTRRMode(uint32_t* aMode) = 0;
  virtual bqresult GetTrrSkipReason(uint32_t* aReason) = 0;
  virtual bqresult GetTtl(uint32_t* aTtl) = 0;
  virtual bqresult GetLastUpdate(halvane::TimeStamp* aStamp) = 0;

 protected:
  ~bqIDNSAddrRecord() = default;
};

class bqIDNSByTypeRecord : public bqIDNSRecord {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd65fa231, 0x3ecd, 0x4961, {0xbd, 0xd5, 0xce, 0x0f, 0x51, 0x14, 0xcf, 0xdc}})
  // 0, 16 or 65 for no results, TXT or HTTPS.
  virtual bqresult GetType(uint32_t* aType) = 0;
  // A copy of the results.
  virtual bqresult GetTypedResults(halvane::net::ByTypeResults* aResults) = 0;

 protected:
  ~bqIDNSByTypeRecord() = default;
};

class bqIDNSTXTRecord : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xbf837d43, 0x6c21, 0x4a74, {0x86, 0x2b, 0xe0, 0x2c, 0x3e, 0xef, 0xf1, 0x97}})
  virtual bqresult GetRecords(std::vector<std::string>* aRecords) = 0;
  virtual bqresult GetRecordsAsOneString(std::string& aRecords) = 0;

 protected:
  ~bqIDNSTXTRecord() = default;
};

// The HTTPS records of a by-type answer and the choices a connection makes from them. Every
// operation but GetTtl and IsTRR fails with BQ_ERROR_NOT_AVAILABLE unless the answer is HTTPS;
// a selection that finds no usable record fails the same way.
class bqIDNSHTTPSSVCRecord : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5b649e95, 0xe0d1, 0x4e3c, {0xa8, 0x1c, 0x35, 0x52, 0x0e, 0x7b, 0x51, 0x2f}})
  // Every record as stored, without an ALPN choice.
  virtual bqresult GetRecords(std::vector<halvane::net::SVCBEntry>* aRecords) = 0;
  virtual bqresult GetServiceModeRecord(bool aNoHttp2, bool aNoHttp3,
                                        halvane::net::SVCBEntry* aRecord) = 0;
  // Only records whose target is aCname qualify while the CNAME check is on (aCname not empty).
  virtual bqresult GetServiceModeRecordWithCname(bool aNoHttp2, bool aNoHttp3,
                                                 const std::string& aCname,
                                                 halvane::net::SVCBEntry* aRecord) = 0;
  virtual bqresult GetHasIPAddresses(bool* aResult) = 0;
  // What the last service-mode selection found: every target had failed before.
  virtual bqresult GetAllRecordsExcluded(bool* aResult) = 0;
  virtual bqresult GetTtl(uint32_t* aTtl) = 0;
  virtual bqresult IsTRR(bool* aResult) = 0;
  // The usable records, each with its ALPN choice; empty unless every record carries an ECH
  // configuration.
  virtual bqresult GetAllRecordsWithEchConfig(bool aNoHttp2, bool aNoHttp3,
                                              const std::string& aCname,
                                              bool* aAllRecordsHaveEchConfig, bool* aAllH3Excluded,
                                              std::vector<halvane::net::SVCBEntry>* aRecords) = 0;
  virtual bqresult GetAllRecords(bool aNoHttp2, bool aNoHttp3, const std::string& aCname,
                                 std::vector<halvane::net::SVCBEntry>* aRecords) = 0;

 protected:
  ~bqIDNSHTTPSSVCRecord() = default;
};

class bqIDNSListener : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x6c371d9a, 0xe5f7, 0x4810, {0xaa, 0x6d, 0x0e, 0x99, 0x70, 0x0b, 0xca, 0xa3}})
  // Called once per lookup; aRecord is null on failure unless RESOLVE_WANT_RECORD_ON_ERROR.
  virtual bqresult OnLookupComplete(bqICancelable* aRequest, bqIDNSRecord* aRecord,
                                    bqresult aStatus) = 0;

 protected:
  ~bqIDNSListener() = default;
};

// Marks a listener that must run on the main thread when no target is given (script listeners).
class bqIMainThreadOnlyListener : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xe03014cc, 0x64e9, 0x4d65, {0x89, 0x8c, 0x91, 0x34, 0x6c, 0x91, 0x51, 0x6d}})

 protected:
  ~bqIMainThreadOnlyListener() = default;
};

class bqIDNSService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa53272c8, 0x5eac, 0x49f2, {0x94, 0xa2, 0x80, 0x38, 0x3c, 0xa5, 0xa7, 0x68}})

  // aTrrServer and aPort are the lookup's own DNS-over-HTTPS server ("" and -1: none).
  virtual bqresult AsyncResolveWithAttributes(const bqACString& aHost, uint16_t aType,
                                              uint32_t aFlags, const std::string& aTrrServer,
                                              int32_t aPort, bqIDNSListener* aListener,
                                              bqIEventTarget* aTarget,
                                              const DNSOriginAttributes& aAttributes,
                                              bqICancelable** aRequest) = 0;
  virtual bqresult CancelAsyncResolveWithAttributes(const bqACString& aHost, uint16_t aType,
                                                    uint32_t aFlags, const std::string& aTrrServer,
                                                    bqIDNSListener* aListener, bqresult aReason,
                                                    const DNSOriginAttributes& aAttributes) = 0;
  virtual bqresult ResolveWithAttributes(const bqACString& aHost, uint32_t aFlags,
                                         const DNSOriginAttributes& aAttributes,
                                         bqIDNSRecord** aRecord) = 0;
  virtual bqresult GetDNSCacheEntries(std::vector<halvane::net::DNSCacheEntry>* aEntries) = 0;
  virtual bqresult ClearCache(bool aIncludeTrr) = 0;
  // The TRR read-outs and settings: answered by the TRR service of the process that resolves.
  virtual bqresult ReloadParentalControlEnabled() = 0;
  virtual bqresult SetDetectedTrrURI(const std::string& aURI) = 0;
  virtual bqresult SetHeuristicDetectionResult(uint32_t aValue) = 0;
  virtual bqresult GetHeuristicDetectionResult(uint32_t* aValue) = 0;
  virtual bqresult GetTRRSkipReasonName(uint32_t aReason, std::string& aName) = 0;
  virtual bqresult GetLastConfirmationStatus(bqresult* aStatus) = 0;
  virtual bqresult GetLastConfirmationSkipReason(uint32_t* aReason) = 0;
  virtual bqresult AddFailedSVCDomainName(const std::string& aOwner,
                                          const std::string& aSvcName) = 0;
  virtual bqresult HasFailedSVCDomainName(const std::string& aOwner, const std::string& aSvcName,
                                          bool* aResult) = 0;
  virtual bqresult ClearFailedSVCDomainNames(const std::string& aOwner) = 0;
  virtual bqresult GetCurrentTrrURI(std::string& aURI) = 0;
  virtual bqresult GetCurrentTrrMode(uint32_t* aMode) = 0;
  virtual bqresult GetCurrentTrrConfirmationState(uint32_t* aState) = 0;
  virtual bqresult GetMyHostName(std::string& aName) = 0;
  virtual bqresult GetTrrDomain(std::string& aDomain) = 0;
  virtual bqresult GetTRRDomainKey(std::string& aKey) = 0;
  virtual bqresult SetHttp3FirstForServer(const std::string& aServer, bool aEnable) = 0;

 protected:
  ~bqIDNSService() = default;
};

class bqPIDNSService : public bqIDNSService {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x1433d95e, 0xd722, 0x4866, {0x8f, 0x69, 0x4f, 0x29, 0x8b, 0x20, 0x26, 0x4e}})
  virtual bqresult Init() = 0;
  virtual bqresult Shutdown() = 0;
  virtual bqresult GetPrefetchEnabled(bool* aEnabled) = 0;
  virtual bqresult SetPrefetchEnabled(bool aEnabled) = 0;

 protected:
  ~bqPIDNSService() = default;
};

#endif  // VAZAZAR_DNS_BQIDNSSERVICE_H_

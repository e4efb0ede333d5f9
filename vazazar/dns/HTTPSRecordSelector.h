// HTTPSRecordSelector: chooses, from the HTTPS records of one host, the record, ALPN token and
// port a new connection should use, and collects every usable record for fallback lists. Each
// record becomes one candidate per ALPN token it offers (ranked HTTP/3, HTTP/2, HTTP/1.1, with
// a default-protocol candidate where the record allows one). The caller keeps the records
// unchanged while a selection runs (the host record holds its results lock).
#ifndef VAZAZAR_DNS_HTTPSRECORDSELECTOR_H_
#define VAZAZAR_DNS_HTTPSRECORDSELECTOR_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "vazazar/dns/SVCB.h"
#include "vazazar/dns/bqIDNSService.h"

namespace halvane::net {

// The ALPN rank of one token: 3 a supported HTTP/3 token while HTTP/3 is on, 2 "h2" while
// HTTP/2 is on, 1 "http/1.1", 0 unsupported.
uint8_t AlpnRank(const std::string& aToken);

// One record flattened for a selection.
struct SVCBCandidate {
  const SVCB* record;
  bool hasAlpn;
  uint8_t alpnRank;
  std::string alpn;
};

class HTTPSRecordSelector {
 public:
  // aService (borrowed, may be null) says which targets failed before; without it none did.
  HTTPSRecordSelector(const std::string& aHost, bqIDNSService* aService)
      : mHost(aHost), mService(aService) {}

  // The candidates of aRecords in order; *aH3Count counts the HTTP/3 ones.
  std::vector<SVCBCandidate> Candidates(const std::vector<SVCB>& aRecords,
                                        uint32_t* aH3Count) const;
  std::optional<SVCBEntry> SelectServiceModeRecord(bool aNoHttp2, bool aNoHttp3,
                                                   const std::vector<SVCB>& aRecords,
                                                   bool* aAllRecordsExcluded,
                                                   bool aUseH3ExcludedList,
                                                   const std::string& aCname) const;
  void CollectRecordsWithEchConfig(bool aNoHttp2, bool aNoHttp3, const std::string& aCname,
                                   const std::vector<SVCB>& aRecords, bool aEchOnly,
                                   bool* aAllRecordsHaveEchConfig, bool* aAllH3Excluded,
                                   std::vector<SVCBEntry>& aResult, bool aUseH3ExcludedList) const;
  static bool AnyRecordHasIPHints(const std::vector<SVCB>& aRecords);

 private:
  enum class Usable { Yes, No, CnameMismatch, H3Excluded };
  Usable Check(const SVCBCandidate& aCandidate, bool aNoHttp2, bool aNoHttp3,
               bool aUseH3ExcludedList, const std::string& aCname) const;

  std::string mHost;
  bqIDNSService* mService;
};

// The first port value of a record: the port when it passes the safety check, 0 when it fails,
// none without a port value.
std::optional<uint16_t> PortValueOf(const SVCB& aRecord);
SVCBEntry MakeEntry(const SVCB& aRecord, std::optional<AlpnChoice> aChoice);

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_HTTPSRECORDSELECTOR_H_

/*
 * Chooses which HTTPS records, and which protocol of each, a connection may use. Candidates
 * expands every record into one candidate per ALPN choice, Check tests a candidate against ports,
 * canonical name and protocol limits, and MakeEntry copies a chosen one into a result.
 * SelectServiceModeRecord returns a single best entry, while CollectRecordsWithEchConfig gathers
 * all usable ones. Both count the HTTP/3 candidates ruled out by the exclusion list and run again
 * without that list if it ruled out every one of them.
 */
#include "vazazar/dns/HTTPSRecordSelector.h"

#include <algorithm>

#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/dns/DNSHooks.h"

namespace halvane::net {

namespace {

struct RankedAlpn {
  uint8_t rank;
  std::string token;
};

// The record's ALPN tokens with their ranks, highest rank first (wire order within a rank).
std::vector<RankedAlpn> AlpnListOf(const SVCB& aRecord, bool* aNoDefaultAlpn) {
  std::vector<RankedAlpn> list;
  *aNoDefaultAlpn = false;
  for (const SvcParamValue& value : aRecord.values) {
    if (value.key == SvcParamKeyNoDefaultAlpn) *aNoDefaultAlpn = true;
    if (value.key != SvcParamKeyAlpn) continue;
    for (const std::string& token : value.alpn) list.push_back({AlpnRank(token), token});
  }
  // The sort must be stable to keep wire order among equal ranks: "http/1.1", "h3", "h2" becomes
  // h3, h2, http/1.1 when both newer protocols are enabled.
  std::stable_sort(list.begin(), list.end(),
                   [](const RankedAlpn& aA, const RankedAlpn& aB) { return aA.rank > aB.rank; });
  return list;
}

bool HasNoDefaultAlpn(const SVCB& aRecord) {
  for (const SvcParamValue& value : aRecord.values) {
    if (value.key == SvcParamKeyNoDefaultAlpn) return true;
  }
  return false;
}

bool EchEnabledForHttp2And1() { return StaticPrefMirrors::network_dns_echconfig_enabled(); }
bool EchEnabledForHttp3() { return StaticPrefMirrors::network_dns_http3_echconfig_enabled(); }

void CountState(const char* aLabel) {
  GetDNSHooks().accumulate("networking.httpsRecordState", nullptr, aLabel, 1);
}

}  // namespace

// Rank 0 means unknown or switched off by preference; Check rejects such candidates, so turning a
// protocol off here removes it from selection.
uint8_t AlpnRank(const std::string& aToken) {
  if (aToken == "h3" && StaticPrefMirrors::network_http_http3_enable()) return 3;
  if (aToken == "h2" && StaticPrefMirrors::network_http_http2_enabled()) return 2;
  if (aToken == "http/1.1") return 1;
  return 0;
}

// Three outcomes: nullopt when the record names no port, 0 when its port is not allowed, otherwise
// the port. Only the first port parameter counts.
std::optional<uint16_t> PortValueOf(const SVCB& aRecord) {
  for (const SvcParamValue& value : aRecord.values) {
    if (value.key != SvcParamKeyPort) continue;
    return GetDNSHooks().isPortAllowedForHttps(value.port) ? value.port : uint16_t(0);
  }
  return std::nullopt;
}

SVCBEntry MakeEntry(const SVCB& aRecord, std::optional<AlpnChoice> aChoice) {
  SVCBEntry entry;
  entry.priority = aRecord.priority;
  entry.targetName = aRecord.target;
  entry.echConfig = aRecord.echConfig;
  entry.odohConfig = aRecord.odohConfig;
  entry.hasIPHints = aRecord.hasIPHints;
  entry.hasEchConfig = aRecord.hasEchConfig;
  entry.values = aRecord.values;
  entry.port = PortValueOf(aRecord);
  entry.alpnChoice = std::move(aChoice);
  return entry;
}

// The candidates point into aRecords, so that vector must outlive them and stay unchanged.
// aH3Count receives the number of rank 3 candidates, which callers compare with their count of
// excluded ones.
std::vector<SVCBCandidate> HTTPSRecordSelector::Candidates(const std::vector<SVCB>& aRecords,
                                                           uint32_t* aH3Count) const {
  std::vector<SVCBCandidate> candidates;
  *aH3Count = 0;
  for (const SVCB& record : aRecords) {
    bool noDefaultAlpn = false;
    std::vector<RankedAlpn> list = AlpnListOf(record, &noDefaultAlpn);
    // A record without ALPN tokens still yields one candidate; hasAlpn false makes Check skip the
    // protocol tests.
    if (list.empty()) {
      candidates.push_back({&record, false, 0, ""});
      continue;
    }
    // The empty token stands for the default protocol. It is added when the record allows a
    // default and either points to another host or carries an ECH config.
    const bool appendDefault = !noDefaultAlpn && (record.target != mHost || record.hasEchConfig);
    if (appendDefault) list.push_back({1, ""});
    for (const RankedAlpn& pair : list) {
      std::string token = pair.token;
      // With the default appended, h2 is dropped in its favour, so "h3", "h2" gives h3 and then
      // the empty token with rank 1. Without it, h2 keeps rank 2, but its token is cleared unless
      // the record forbids the default.
      if (pair.rank == 2) {
        if (appendDefault) continue;
        if (!noDefaultAlpn) token.clear();
      }
      if (pair.rank == 3) (*aH3Count)++;
      candidates.push_back({&record, true, pair.rank, token});
    }
  }
  return candidates;
}

// The order of tests decides which reason is reported: a refused port hides a name mismatch, and a
// mismatch hides an HTTP/3 exclusion. Callers count these reasons.
HTTPSRecordSelector::Usable HTTPSRecordSelector::Check(const SVCBCandidate& aCandidate,
                                                       bool aNoHttp2, bool aNoHttp3,
                                                       bool aUseH3ExcludedList,
                                                       const std::string& aCname) const {
  const SVCB& record = *aCandidate.record;
  if (std::optional<uint16_t> port = PortValueOf(record); port && *port == 0) return Usable::No;
  if (StaticPrefMirrors::network_dns_https_rr_check_record_with_cname() && !aCname.empty() &&
      record.target != aCname) {
    return Usable::CnameMismatch;
  }
  if (aCandidate.hasAlpn) {
    if (aCandidate.alpnRank == 0 || (aCandidate.alpnRank == 2 && aNoHttp2)) return Usable::No;
    if (aCandidate.alpnRank == 3) {
      // Tested before aNoHttp3 so that an excluded candidate is counted as excluded even when
      // HTTP/3 is barred anyway.
      if (aUseH3ExcludedList && GetDNSHooks().isExcludedFromHttp3(record.target.c_str())) {
        return Usable::H3Excluded;
      }
      if (aNoHttp3) return Usable::No;
    }
  }
  return Usable::Yes;
}

std::optional<SVCBEntry> HTTPSRecordSelector::SelectServiceModeRecord(
    bool aNoHttp2, bool aNoHttp3, const std::vector<SVCB>& aRecords, bool* aAllRecordsExcluded,
    bool aUseH3ExcludedList, const std::string& aCname) const {
  *aAllRecordsExcluded = false;
  uint32_t h3Count = 0;
  const std::vector<SVCBCandidate> candidates = Candidates(aRecords, &h3Count);
  uint32_t noDefaultAlpnCount = 0, excludedCount = 0, cnameMismatchCount = 0, h3ExcludedCount = 0;
  const SVCBCandidate* selected = nullptr;
  const SVCBCandidate* echHttp3 = nullptr;
  bool noHttp3 = aNoHttp3;
  for (const SVCBCandidate& candidate : candidates) {
    const SVCB& record = *candidate.record;
    // Priority 0 marks an alias record, which has no place in service mode; one of them voids the
    // whole set, even if a usable candidate was already found.
    if (record.priority == 0) {
      CountState("invalid");
      return std::nullopt;
    }
    // These counters go up per candidate, not per record, because they are compared with the
    // number of candidates at the end.
    if (HasNoDefaultAlpn(record)) noDefaultAlpnCount++;
    bool failed = false;
    if (!mHost.empty() && mService &&
        BQ_SUCCEEDED(mService->HasFailedSVCDomainName(mHost, record.target, &failed)) && failed) {
      excludedCount++;
      continue;
    }
    const Usable usable = Check(candidate, aNoHttp2, noHttp3, aUseH3ExcludedList, aCname);
    if (usable == Usable::CnameMismatch) cnameMismatchCount++;
    if (usable == Usable::H3Excluded) h3ExcludedCount++;
    if (usable != Usable::Yes) continue;
    // With ECH enabled for HTTP/2 and 1.1 but not for HTTP/3, the first HTTP/3 candidate with an
    // ECH config is only held back. Setting noHttp3 bars later HTTP/3 candidates, so the search
    // goes on for one that can use ECH.
    if (candidate.hasAlpn && candidate.alpnRank == 3 && record.hasEchConfig &&
        EchEnabledForHttp2And1() && !EchEnabledForHttp3() && !echHttp3) {
      echHttp3 = &candidate;
      noHttp3 = true;
      continue;
    }
    // The first usable candidate wins, but the loop runs on, since a later priority 0 must still
    // void the set.
    if (!selected) selected = &candidate;
  }
  auto entryOf = [](const SVCBCandidate* aCandidate) {
    std::optional<AlpnChoice> choice;
    if (aCandidate->hasAlpn) choice = AlpnChoice{aCandidate->alpn, aCandidate->alpnRank};
    return MakeEntry(*aCandidate->record, std::move(choice));
  };
  // The held-back HTTP/3 candidate gives way only to one that has an ECH config; otherwise HTTP/3
  // is preferred.
  if (selected && echHttp3) {
    CountState("succeeded");
    return entryOf(selected->record->hasEchConfig ? selected : echHttp3);
  }
  if (selected || echHttp3) {
    CountState("succeeded");
    return entryOf(selected ? selected : echHttp3);
  }
  const uint32_t total = uint32_t(candidates.size());
  if (noDefaultAlpnCount == total) {
    CountState("no_default_alpn");
  } else if (excludedCount == total) {
    *aAllRecordsExcluded = true;
    CountState("all_excluded");
  } else if (cnameMismatchCount == total) {
    // If two HTTP/3 candidates exist and both were excluded, the selection is repeated without the
    // list. The retry passes false, so it cannot recurse again, and it starts from the caller's
    // aNoHttp3 rather than the local copy.
    CountState("unmatched_cname");
  } else if (h3ExcludedCount > 0 && aUseH3ExcludedList && h3ExcludedCount == h3Count) {
    return SelectServiceModeRecord(aNoHttp2, aNoHttp3, aRecords, aAllRecordsExcluded, false,
                                   aCname);
  } else {
    CountState("others");
  }
  return std::nullopt;
}

void HTTPSRecordSelector::CollectRecordsWithEchConfig(
    bool aNoHttp2, bool aNoHttp3, const std::string& aCname, const std::vector<SVCB>& aRecords,
    bool aEchOnly, bool* aAllRecordsHaveEchConfig, bool* aAllH3Excluded,
    std::vector<SVCBEntry>& aResult, bool aUseH3ExcludedList) const {
  // With no records the output flags are left untouched, so the caller's own values stand.
  if (aRecords.empty()) return;
  *aAllRecordsHaveEchConfig = aRecords[0].hasEchConfig;
  *aAllH3Excluded = false;
  if (aEchOnly && !aRecords[0].hasEchConfig) return;
  uint32_t h3Count = 0, h3ExcludedCount = 0;
  const std::vector<SVCBCandidate> candidates = Candidates(aRecords, &h3Count);
  for (const SVCBCandidate& candidate : candidates) {
    // An alias record ends the collecting but keeps the entries gathered so far, unlike in
    // SelectServiceModeRecord.
    if (candidate.record->priority == 0) break;
    *aAllRecordsHaveEchConfig = *aAllRecordsHaveEchConfig && candidate.record->hasEchConfig;
    // In ECH-only mode a single record without a config empties the result. This is tested before
    // Check, so a record that is otherwise unusable counts as well.
    if (aEchOnly && !*aAllRecordsHaveEchConfig) {
      aResult.clear();
      return;
    }
    const Usable usable = Check(candidate, aNoHttp2, aNoHttp3, aUseH3ExcludedList, aCname);
    if (usable == Usable::H3Excluded) h3ExcludedCount++;
    if (usable != Usable::Yes) continue;
    std::optional<AlpnChoice> choice;
    if (candidate.hasAlpn) choice = AlpnChoice{candidate.alpn, candidate.alpnRank};
    aResult.push_back(MakeEntry(*candidate.record, std::move(choice)));
  }
  if (h3ExcludedCount > 0 && aUseH3ExcludedList && h3ExcludedCount == h3Count) {
    // The retry resets aAllH3Excluded to false when it starts, so the flag can only be set to true
    // after it returns.
    CollectRecordsWithEchConfig(aNoHttp2, aNoHttp3, aCname, aRecords, aEchOnly,
                                aAllRecordsHaveEchConfig, aAllH3Excluded, aResult, false);
    *aAllH3Excluded = true;
  }
}

// The hasIPHints flag alone is not enough; an actual IPv4 or IPv6 hint parameter must be among the
// record's values.
bool HTTPSRecordSelector::AnyRecordHasIPHints(const std::vector<SVCB>& aRecords) {
  for (const SVCB& record : aRecords) {
    if (!record.hasIPHints) continue;
    for (const SvcParamValue& value : record.values) {
      if (value.key == SvcParamKeyIpv4Hint || value.key == SvcParamKeyIpv6Hint) return true;
    }
  }
  return false;
}

}  // namespace halvane::net

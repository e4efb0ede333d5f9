/*
 * Finds the HTTPS records of a host, following aliases until a name has some. LookupHTTPSRecord
 * chooses the source: the override table holds whole DNS messages, which DecodeHTTPSRecordPacket
 * reads, as it does the message built for mock answers; otherwise the system's resolver returns a
 * record list that is walked here. Both routes fill a ByTypeResults whose kind must be None on
 * entry, since any other kind counts as an answer already found.
 */
#include "vazazar/dns/NativeHTTPSRecords.h"

#include <string.h>

#include <vector>

#include "kelcom/diagnostics/Logging.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/win/dnsapi.h"
#include "vazazar/dns/DNSHooks.h"
#include "vazazar/dns/NativeDNSResolverOverride.h"

namespace halvane::net {

namespace {

halvane::LazyLogModuleHandle sHTTPSLog("GetAddrInfo");
#define LOG(...) HLV_LOG(sHTTPSLog, halvane::LogLevel::Debug, __VA_ARGS__)

constexpr int kMaxPasses = 64;
constexpr uint32_t kDefaultHTTPSTTL = 60;

// Null gives an empty string, which the system lookup treats as no alias. Only ASCII letters
// change, so "CDN.Example" becomes "cdn.example".
std::string Lower(const char* aText) {
  std::string lower(aText ? aText : "");
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return lower;
}

}  // namespace

// Each pass decodes the same packet for the current name; when that yields only a CNAME, the next
// pass looks for the target in the same packet. The pass limit ends a CNAME loop.
bqresult DecodeHTTPSRecordPacket(const std::string& aHost, DNSPacket& aPacket,
                                 ByTypeResults& aResult, uint32_t& aTTL) {
  aPacket.SetNativePacket(true);
  std::string name = aHost;
  std::string cname;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (aResult.kind != ByTypeResults::Kind::None) return BQ_OK;
    DOHresp scratch;
    AdditionalRecords additional;
    const bqresult rv =
        aPacket.DohDecode(name, 65, cname, true, scratch, aResult, additional, aTTL);
    if (BQ_FAILED(rv)) {
      LOG("[DNS]: Decode failed %x", unsigned(rv));
      return rv;
    }
    if (aResult.kind == ByTypeResults::Kind::None && !cname.empty()) {
      name = std::move(cname);
      // A moved-from string has an unspecified value, so it is emptied before DohDecode gets it
      // again.
      cname.clear();
    }
  }
  // The loop tests the result before it decodes, so an answer from the last pass is caught here.
  if (aResult.kind != ByTypeResults::Kind::None) return BQ_OK;
  LOG("[DNS]: Result is nothing");
  return BQ_ERROR_UNKNOWN_HOST;
}

bool FindHTTPSRecordOverride(const std::string& aHost, ByTypeResults& aResult) {
  LOG("[DNS]: FindHTTPSRecordOverride aHost=%s", aHost.c_str());
  // Copied under the table's read lock; the decode then needs no lock, so writers never wait
  // for it.
  std::vector<uint8_t> message;
  if (!NativeDNSResolverOverride::CopyHTTPSRecordOverride(aHost, &message)) return false;
  DNSPacket packet;
  LOG("[DNS]: resolving %s\n", aHost.c_str());
  if (BQ_FAILED(packet.FillFrom(message.data(), message.size()))) return false;
  // This TTL stays local: on the override path LookupHTTPSRecord leaves its caller's aTTL
  // unwritten.
  uint32_t ttl = kNoTTL;
  return BQ_SUCCEEDED(DecodeHTTPSRecordPacket(aHost, packet, aResult, ttl));
}

bqresult CreateAndResolveMockHTTPSRecord(const std::string& aHost, uint32_t, ByTypeResults& aResult,
                                         uint32_t& aTTL) {
  // The explicit lengths, 12 here and 13 below, are needed because both literals contain NUL bytes
  // and would otherwise be cut at the first one.
  std::string message("\0\0\x80\0\0\0\0\x01\0\0\0\0", 12);
  BQ_TRY(DNSPacket::EncodeName(message, aHost));
  message.append("\0\x41\0\x01\0\0\0\xff\0\x03\0\x01\0", 13);
  LOG("[DNS]: resolving %s\n", aHost.c_str());
  DNSPacket packet;
  BQ_TRY(packet.FillFrom(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  return DecodeHTTPSRecordPacket(aHost, packet, aResult, aTTL);
}

bqresult LookupHTTPSRecord(const std::string& aHost, uint32_t aFlags, ByTypeResults& aResult,
                           uint32_t& aTTL) {
  // With overrides active there is no fallback: a host without a stored, decodable message is
  // unknown, and the system is not asked.
  if (gNativeOverrideActive.load()) {
    return FindHTTPSRecordOverride(aHost, aResult) ? BQ_OK : BQ_ERROR_UNKNOWN_HOST;
  }
  return LookupHTTPSRecordFromSystem(aHost, aFlags, aResult, aTTL);
}

bqresult LookupHTTPSRecordFromSystem(const std::string& aHost, uint32_t, ByTypeResults& aResult,
                                     uint32_t& aTTL) {
  std::string name = aHost;
  aTTL = kNoTTL;
  std::string pendingCname;
  if (GetDNSHooks().isInAutomation() &&
      !StaticPrefMirrors::network_dns_native_https_query_in_automation()) {
    return BQ_ERROR_UNKNOWN_HOST;
  }
  // Only one query is sent; alias hops are looked up in the list it returns.
  PDNS_RECORD records = nullptr;
  const TimeStamp start = TimeStamp::Now();
  const DNS_STATUS status =
      DnsQuery_A(name.c_str(), DNS_TYPE_HTTPS, DNS_QUERY_STANDARD, nullptr, &records, nullptr);
  const int64_t elapsed = TimeStamp::Now() - start;
  GetDNSHooks().accumulate("networking.dnsNativeHttpsCallTime", nullptr, nullptr, elapsed);
  if (status != 0) {
    LOG("[DNS]: DnsQuery_A failed with error: %ld\n", long(status));
    return BQ_ERROR_UNKNOWN_HOST;
  }
  // At most 64 scans of the list; the one that would go on from a counter of 1 fails, so a
  // chain of 62 alias or CNAME hops is followed and one of 63 is not.
  bqresult rv = BQ_ERROR_UNKNOWN_HOST;
  for (int counter = kMaxPasses;; --counter) {
    // Success is tested in the round after the scan that found it, so one scan can gather several
    // records of the name.
    if (aResult.kind != ByTypeResults::Kind::None) {
      if (aTTL == kNoTTL) aTTL = kDefaultHTTPSTTL;
      rv = BQ_OK;
      break;
    }
    bool failed = false;
    for (PDNS_RECORD record = records; record; record = record->pNext) {
      if (!record->pName || name != record->pName) continue;  // owner names byte for byte
      if (record->wType == DNS_TYPE_HTTPS) {
        SVCB svcb;
        const bqresult parsed =
            DNSPacket::ReadSVCB(record->wDataLength, svcb, 0, record->Data.Unknown.pbData,
                                record->wDataLength, name, true);
        // An unreadable record fails the whole lookup even when earlier ones are already in
        // aResult, so callers must go by the return code.
        if (BQ_FAILED(parsed)) {
          rv = parsed;
          failed = true;
          break;
        }
        // Priority 0 marks an alias. Without a target there is nothing to follow and the scan goes
        // on; with one, that name is scanned for next, unless this scan has already found a
        // record.
        if (svcb.priority == 0 && svcb.target.empty()) continue;
        if (svcb.priority == 0) {
          pendingCname = Lower(svcb.target.c_str());
          break;
        }
        aResult.kind = ByTypeResults::Kind::HTTPS;
        aResult.https.push_back(std::move(svcb));
        // Keeps the smaller TTL: after a CNAME with 30, an HTTPS record with 300 leaves aTTL at
        // 30.
        if (record->dwTtl < aTTL) aTTL = record->dwTtl;
      } else if (record->wType == DNS_TYPE_CNAME) {
        pendingCname = Lower(record->Data.CNAME.pNameHost);
        if (record->dwTtl < aTTL) aTTL = record->dwTtl;
        break;
      }
    }
    if (failed) break;
    const bool found = aResult.kind != ByTypeResults::Kind::None;
    if ((!found && pendingCname.empty()) || counter <= 1) {
      rv = BQ_ERROR_UNKNOWN_HOST;
      break;
    }
    if (!found) {
      name = std::move(pendingCname);
      pendingCname.clear();
    }
  }
  // The loop is left only by break, so the list is freed on success and failure alike.
  DnsFree(records, DnsFreeRecordList);
  return rv;
}

}  // namespace halvane::net

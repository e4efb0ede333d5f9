// Candidates and the record choice of HTTPS records: the ALPN ranking table, the default
// protocol, exclusions, CNAME checks and the HTTP/3 exclusion rerun.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/dns/DNSHooks.h"
#include "vazazar/dns/DNSService.h"
#include "vazazar/dns/HTTPSRecordSelector.h"
#include "vazazar/dns/tests/DnsTestSupport.h"

namespace halvane::net {
namespace {

// Builds a record from the parameters the tests vary. Parameters are appended in a fixed order:
// ALPN, no-default-alpn, ECH.
SVCB Record(uint16_t aPriority, const std::string& aTarget, std::vector<std::string> aAlpn,
            bool aNoDefaultAlpn = false, bool aEch = false) {
  SVCB record;
  record.priority = aPriority;
  record.target = aTarget;
  // An empty list leaves the ALPN parameter out altogether, which is not the same as a parameter
  // with an empty list: such a record gets a candidate without an ALPN.
  if (!aAlpn.empty()) {
    SvcParamValue alpn;
    alpn.key = SvcParamKeyAlpn;
    alpn.alpn = std::move(aAlpn);
    record.values.push_back(alpn);
  }
  if (aNoDefaultAlpn) {
    SvcParamValue none;
    none.key = SvcParamKeyNoDefaultAlpn;
    record.values.push_back(none);
  }
  // The ECH config is kept twice, as a parameter and in the record's own fields. Both are filled
  // so that code reading either one sees the same record.
  if (aEch) {
    SvcParamValue ech;
    ech.key = SvcParamKeyEchConfig;
    ech.raw = "ech";
    record.values.push_back(ech);
    record.hasEchConfig = true;
    record.echConfig = "ech";
  }
  return record;
}

// Writes candidates in order as target:rank/token, separated by spaces. "host.test:2/" is rank 2
// with the empty token of the default protocol, and "-" stands for a candidate without an ALPN.
std::string Describe(const std::vector<SVCBCandidate>& aCandidates) {
  std::string text;
  for (const SVCBCandidate& c : aCandidates) {
    if (!text.empty()) text += " ";
    text += c.record->target + ":" + (c.hasAlpn ? std::to_string(c.alpnRank) + "/" + c.alpn : "-");
  }
  return text;
}

class HTTPSRecordSelectorTest : public testing::DnsTest {};

TEST_F(HTTPSRecordSelectorTest, CandidateRanking) {
  // The expected texts fix rank and order, highest rank first whatever the order in the record.
  // For {"h2", "h3"}, h3 gets 3 and comes first; h2 turns into the default protocol's empty token,
  // with rank 2 when the target is the host itself and 1 for another target. With no-default-alpn
  // there is no default to stand in, so the "h2" token stays.
  struct Row {
    const char* what;
    SVCB record;
    const char* candidates;
  } rows[] = {
      {"h3 and h2, target is the host", Record(1, "host.test", {"h2", "h3"}),
       "host.test:3/h3 host.test:2/"},
      {"h3 and h2, another target", Record(1, "other.test", {"h2", "h3"}),
       "other.test:3/h3 other.test:1/"},
      {"no-default-alpn keeps the h2 token", Record(1, "host.test", {"h2"}, true),
       "host.test:2/h2"},
      {"ech adds the default protocol", Record(1, "host.test", {"h3"}, false, true),
       "host.test:3/h3 host.test:1/"},
      {"unsupported tokens rank 0", Record(1, "host.test", {"spdy/3", "http/1.1"}),
       "host.test:1/http/1.1 host.test:0/spdy/3"},
      {"no alpn value", Record(1, "host.test", {}), "host.test:-"},
  };
  // Ranking works without a DNS service, so none is passed.
  HTTPSRecordSelector selector("host.test", nullptr);
  for (const Row& row : rows) {
    uint32_t h3 = 0;
    const std::vector<SVCB> records = {row.record};
    EXPECT_EQ(Describe(selector.Candidates(records, &h3)), row.candidates) << row.what;
  }
  // With HTTP/3 off, the h3 candidate is not removed: it falls to rank 0, moves behind h2 and is
  // left out of the h3 count.
  ASSERT_EQ(Preferences::SetBoolValue("network.http.http3.enable", false), BQ_OK);
  uint32_t h3 = 0;
  const std::vector<SVCB> records = {Record(1, "host.test", {"h3", "h2"})};
  EXPECT_EQ(Describe(selector.Candidates(records, &h3)), "host.test:2/ host.test:0/h3");
  EXPECT_EQ(h3, 0u);
}

// Collects the labels reported for one metric, so that a test can see why the selector chose as it
// did. The state is static because the hook is a plain static function with no object to hold it.
struct Labels {
  static std::vector<std::string>& Get() {
    static std::vector<std::string>* sLabels = new std::vector<std::string>();
    return *sLabels;
  }
  static void Accumulate(const char* aMetric, const char*, const char* aLabel, int64_t) {
    // Other metrics reported along the way are dropped, otherwise the last label might not belong
    // to the selection.
    if (std::string(aMetric) == "networking.httpsRecordState") Get().push_back(aLabel);
  }
};

TEST_F(HTTPSRecordSelectorTest, ServiceModeSelection) {
  // Starts from the current hooks and replaces three of them, so the others keep working as
  // before.
  DNSHooks hooks = GetDNSHooks();
  hooks.accumulate = Labels::Accumulate;
  // Static so that the lambda below can read it without a capture; each row sets it before the
  // selection runs.
  static std::string sH3Excluded;
  hooks.isExcludedFromHttp3 = [](const char* aTarget) { return sH3Excluded == aTarget; };
  hooks.isPortAllowedForHttps = [](uint16_t aPort) { return aPort != 0 && aPort != 25; };
  halvane::AutoSeamOverride sinks(DNSSeam(), hooks);
  RefPtr<DNSService> service = DNSService::CreateForTesting();
  // The failed names are kept by the service under the host, so this selector, unlike those in the
  // other tests, gets a real one.
  ASSERT_EQ(service->AddFailedSVCDomainName("host.test", "failed.test"), BQ_OK);
  HTTPSRecordSelector selector("host.test", service);

  // Record() has no argument for a port, so the parameter is added by hand. The hook above refuses
  // port 25, which makes the selector pass over this record for the next one.
  SVCB smtpPort = Record(1, "smtp.test", {"h2"});
  SvcParamValue port;
  port.key = SvcParamKeyPort;
  port.port = 25;
  smtpPort.values.push_back(port);
  // Priority 0 marks an alias record, which yields no entry in service mode. A non-empty cname
  // admits only records with that target, so "c.test" wins although "a.test" has the lower
  // priority number. In the last row the only record is h3 on an excluded host: the first pass
  // finds nothing, and the rerun without the exclusion list selects it.
  struct Row {
    const char* what;
    std::vector<SVCB> records;
    bool noHttp2;
    std::string cname;
    std::string h3Excluded;
    const char* target;  // null: no entry
    const char* label;
    bool allExcluded;
  } rows[] = {
      {"alias", {Record(0, "alias.test", {})}, false, "", "", nullptr, "invalid", false},
      {"no records", {}, false, "", "", nullptr, "no_default_alpn", false},
      {"first usable",
       {Record(1, "a.test", {"h3"}), Record(2, "b.test", {"h2"})},
       false,
       "",
       "",
       "a.test",
       "succeeded",
       false},
      {"only h2 with no-default-alpn and noHttp2",
       {Record(1, "host.test", {"h2"}, true)},
       true,
       "",
       "",
       nullptr,
       "no_default_alpn",
       false},
      {"failed target",
       {Record(1, "failed.test", {})},
       false,
       "",
       "",
       nullptr,
       "all_excluded",
       true},
      {"blocked port skipped",
       {smtpPort, Record(2, "ok.test", {})},
       false,
       "",
       "",
       "ok.test",
       "succeeded",
       false},
      {"cname mismatch",
       {Record(1, "a.test", {})},
       false,
       "c.test",
       "",
       nullptr,
       "unmatched_cname",
       false},
      {"cname match",
       {Record(1, "a.test", {}), Record(2, "c.test", {})},
       false,
       "c.test",
       "",
       "c.test",
       "succeeded",
       false},
      {"all HTTP/3 excluded: rerun without the list",
       {Record(1, "host.test", {"h3"})},
       false,
       "",
       "host.test",
       "host.test",
       "succeeded",
       false},
  };
  for (const Row& row : rows) {
    // Emptied for each row, so the last label below cannot come from an earlier one.
    Labels::Get().clear();
    sH3Excluded = row.h3Excluded;
    // Starts as the opposite of the expected value, so the check passes only if the selector
    // writes it.
    bool allExcluded = !row.allExcluded;
    const std::optional<SVCBEntry> entry = selector.SelectServiceModeRecord(
        row.noHttp2, false, row.records, &allExcluded, true, row.cname);
    EXPECT_EQ(entry.has_value(), row.target != nullptr) << row.what;
    if (entry && row.target) {
      EXPECT_EQ(entry->targetName, row.target) << row.what;
    }
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(Labels::Get().empty()) << row.what;
    EXPECT_EQ(Labels::Get().back(), row.label) << row.what;
    EXPECT_EQ(allExcluded, row.allExcluded) << row.what;
  }
}

TEST_F(HTTPSRecordSelectorTest, CollectingRecordsWithEch) {
  HTTPSRecordSelector selector("host.test", nullptr);
  std::vector<SVCBEntry> result;
  // Both start as true; the first call has to clear allEch, and the second has to set it again.
  bool allEch = true, allH3Excluded = true;
  const std::vector<SVCB> noEchFirst = {Record(1, "a.test", {}),
                                        Record(2, "b.test", {}, false, true)};
  // One record without ECH is enough to leave the result empty, even though "b.test" carries a
  // config.
  selector.CollectRecordsWithEchConfig(false, false, "", noEchFirst, true, &allEch, &allH3Excluded,
                                       result, true);
  EXPECT_TRUE(result.empty());
  EXPECT_FALSE(allEch);
  const std::vector<SVCB> echAll = {Record(1, "a.test", {"h2"}, false, true),
                                    Record(2, "b.test", {}, false, true)};
  selector.CollectRecordsWithEchConfig(false, false, "", echAll, true, &allEch, &allH3Excluded,
                                       result, true);
  ASSERT_EQ(result.size(), 2u) << "a.test's h2 pair gives way to the default protocol";
  EXPECT_TRUE(allEch);
  EXPECT_FALSE(allH3Excluded);
  // "a.test" is not the selector's own host, so its default protocol has rank 1 and not 2. The
  // second record has no ALPN parameter, and its entry therefore has no choice at all.
  EXPECT_EQ(result[0].alpnChoice->alpn, "");
  EXPECT_EQ(result[0].alpnChoice->rank, 1);
  EXPECT_FALSE(result[1].alpnChoice.has_value());
  // Record() adds no address hints, so the answer must be false.
  EXPECT_FALSE(HTTPSRecordSelector::AnyRecordHasIPHints(echAll));
}

}  // namespace
}  // namespace halvane::net

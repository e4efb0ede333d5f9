// DNS-over-HTTPS requests and queries through the test "https" channel: the request's wire form,
// the answers and failures it classifies, CNAME chasing, extra records and the time-out.
#include <gtest/gtest.h>
#include <unistd.h>

#include "kelcom/io/bqIFile.h"
#include "kelcom/io/bqProcess.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/win/core/Paths.h"
#include "vazazar/dns/TRRQuery.h"
#include "vazazar/dns/tests/TRRTestSupport.h"

namespace halvane::net::testing {
namespace {

// Fixture for tests that send one request at a time. Requests run on the main thread (StartService
// arranges that), so Lookup can drive them to the end by pumping this thread's events.
class TRRRequestTest : public TRRTest {
 protected:
  void SetUp() override {
    // The base comes first: it clears the handler, installs the hooks and registers the "https"
    // handler that the requests will be sent through.
    TRRTest::SetUp();
    StartService(MODE_TRRONLY);
    mResolver = new RecordingResolver();
  }
  void TearDown() override {
    mResolver = nullptr;
    TRRTest::TearDown();
  }
  // Sends one request for aHost and waits for its one completion.
  Completion Lookup(const std::string& aHost, uint16_t aType = 1,
                    const std::string& aTrrServer = std::string()) {
    // Types 1 and 28 are address lookups and share key type 0, for which MakeRecord builds a
    // HostAddrRecord. Another type, such as 65, stays in the key and yields a HostTypeRecord.
    RefPtr<HostRecord> record =
        MakeRecord(aHost, aType == 1 || aType == 28 ? 0 : aType, 0, aTrrServer);
    record->effectiveTRRMode = TRR_ONLY_MODE;
    RefPtr<TRR> request = new TRR(mResolver, record, aType);
    EXPECT_EQ(BQ_OK, mService->DispatchRequest(request));
    // The resolver keeps its completions for the whole test, so the wait is for a total: after two
    // lookups mSeen is 2 and this waits for 3. EXPECT is used because ASSERT cannot return from a
    // function that has a result.
    EXPECT_TRUE(mResolver->WaitFor(mSeen + 1));
    std::vector<Completion> all = mResolver->Completions();
    // Set from the real total, not incremented, so the next wait starts from what has actually
    // arrived.
    mSeen = all.size();
    return all.empty() ? Completion() : all.back();
  }
  void Answer(TableResponder aTable) { DoHTestHandler::Get()->SetResponder(aTable); }

  RefPtr<RecordingResolver> mResolver;
  // Number of completions in mResolver already handed out. It belongs to that one resolver, so a
  // test that replaces the resolver must also set this to 0.
  size_t mSeen = 0;
};

// Runs the same lookup against a URI without a query string and one that already has one, since
// the parameter must be joined with "?" in the first case and "&" in the second.
TEST_F(TRRRequestTest, GetCarriesTheQuestionInUnpaddedBase64url) {
  TableResponder table;
  table.Add("a.test", 1, {{"a.test", 1, 60, IPv4Data("192.0.2.1")}});
  Answer(table);
  struct Case {
    const char* uri;
    const char* prefix;
  } cases[] = {
      {"https://doh.test/dns-query", "https://doh.test/dns-query?dns="},
      {"https://doh.test/q?ct=1", "https://doh.test/q?ct=1&dns="},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.trr.uri", bqDependentCString(c.uri)));
    // The service was already started by SetUp with another URI, so it is told directly to read
    // the changed preference before the lookup.
    mService->ReadPrefs("network.trr.uri");
    Completion done = Lookup("a.test");
    EXPECT_EQ(BQ_OK, done.status) << c.uri;
    // The handler's list grows across both cases; the last entry is the request just made.
    DoHRequest sent = DoHTestHandler::Get()->Requests().back();
    EXPECT_EQ(0u, sent.uri.find(c.prefix)) << sent.uri;
    // The search starts after the prefix because "dns=" itself contains an equals sign; one found
    // later could only be base64 padding.
    EXPECT_EQ(std::string::npos, sent.uri.find('=', strlen(c.prefix))) << "padded: " << sent.uri;
    EXPECT_EQ("GET", sent.method);
    EXPECT_EQ("application/dns-message", sent.headers["Accept"]);
    EXPECT_EQ(0u, sent.headers.count("Cache-Control"));
    // Only the header's presence is checked. The test channel keeps a header set through
    // SetEmptyRequestHeader with an empty value, while an empty value given to SetRequestHeader
    // removes it.
    EXPECT_EQ(1u, sent.headers.count("Accept-Encoding"));
    EXPECT_EQ(TRR_DISABLED_MODE, sent.trrMode);
    // The operators apply from left to right after the complement. The first mask drops bits 0 to
    // 2 and most high bits, the second drops bits 3 and 4, which hold the TRR mode already
    // compared above. What remains must match exactly.
    EXPECT_EQ(0x404280u, sent.loadFlags & 0x40FFF8u & ~0x18u);
    EXPECT_TRUE(sent.trrServiceChannel);
    EXPECT_EQ(130048u, sent.rwin);
    std::string name;
    uint16_t type = 0;
    // The channel fills in the message by decoding the "dns=" value and rejects padding, so a
    // badly encoded question would be empty here and fail to parse.
    ASSERT_TRUE(ParseQuestion(sent.message, &name, &type));
    EXPECT_EQ("a.test", name);
    EXPECT_EQ(1, type);
  }
}

// With GET switched off the question must travel in the body, so the URI has to stay exactly as
// configured, with no "dns=" parameter.
TEST_F(TRRRequestTest, PostCarriesTheRawMessage) {
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.trr.useGET", false));
  TableResponder table;
  table.Add("b.test", 28, {{"b.test", 28, 60, IPv6Data("2001:db8::1")}});
  Answer(table);
  Completion done = Lookup("b.test", 28);
  EXPECT_EQ(BQ_OK, done.status);
  ASSERT_EQ(1u, done.addresses.size());
  EXPECT_EQ("2001:db8::1", done.addresses[0]);
  DoHRequest sent = DoHTestHandler::Get()->Requests().back();
  EXPECT_EQ("POST", sent.method);
  EXPECT_EQ("https://doh.test/dns-query", sent.uri);
  EXPECT_EQ("application/dns-message", sent.contentType);
  EXPECT_EQ("application/dns-message", sent.headers["Accept"]);
  EXPECT_EQ("no-store", sent.headers["Cache-Control"]);
  std::string name;
  uint16_t type = 0;
  // The body is parsed here, not the message, to check the bytes that were uploaded; the channel
  // copies them to the message only when it is opened.
  ASSERT_TRUE(ParseQuestion(sent.body, &name, &type));
  EXPECT_EQ("b.test", name);
  EXPECT_EQ(28, type);
}

// Each row changes one property of an otherwise good answer. A missing content type and one in
// different letter case are both accepted, while "text/html" fails even though the bytes are a
// valid DNS message.
TEST_F(TRRRequestTest, ResponsesAreJudgedByStatusContentTypeAndRcode) {
  struct Case {
    uint32_t httpStatus;
    const char* contentType;
    uint8_t rcode;
    bqresult status;
    uint32_t skipReason;
  } cases[] = {
      {200, "", 0, BQ_OK, TRR_OK},
      {200, "Application/DNS-Message", 0, BQ_OK, TRR_OK},
      {200, "text/html", 0, BQ_ERROR_UNEXPECTED, TRR_FAILED},
      {404, "application/dns-message", 0, BQ_ERROR_UNKNOWN_HOST, TRR_SERVER_RESPONSE_ERR},
      {200, "application/dns-message", 3, BQ_ERROR_UNKNOWN_HOST, TRR_NXDOMAIN},
      {200, "application/dns-message", 2, BQ_ERROR_UNKNOWN_HOST, TRR_RCODE_FAIL},
  };
  for (const Case& c : cases) {
    // The responder holds a reference to c, so it must run within this iteration. Lookup waits for
    // the completion before the next row installs its own responder.
    DoHTestHandler::Get()->SetResponder([&c](const DoHRequest& aRequest) {
      DoHResponse response;
      response.status = c.httpStatus;
      response.contentType = c.contentType;
      std::vector<DnsRecord> answers;
      // Failing rcodes carry no address, as a real server would answer. The 404 row does carry
      // one, so it shows that the HTTP status alone is enough to reject the response.
      if (c.rcode == 0) answers.push_back({"c.test", 1, 60, IPv4Data("192.0.2.7")});
      response.chunks.push_back(BuildResponse(aRequest.message, answers, c.rcode));
      return response;
    });
    Completion done = Lookup("c.test");
    EXPECT_EQ(c.status, done.status) << c.httpStatus << " " << c.contentType << " " << int(c.rcode);
    EXPECT_EQ(c.skipReason, done.skipReason) << c.httpStatus << " " << c.contentType;
    EXPECT_EQ(c.status == BQ_OK ? 1u : 0u, done.addresses.size());
  }
}

// Covers three outcomes for a CNAME: its target is in the same answer, its target needs another
// request, or the lookup ends there. The request counts tell them apart.
TEST_F(TRRRequestTest, CnamesAreFollowedInTheAnswerOrWithANewRequest) {
  TableResponder table;
  table.Add(
      "alias.test", 1,
      {{"alias.test", 5, 60, NameData("real.test")}, {"real.test", 1, 30, IPv4Data("192.0.2.2")}});
  // The last argument is the recursion-available bit. The two entries differ only in that bit and
  // the name, so it alone decides whether other.test is asked for.
  table.Add("far.test", 1, {{"far.test", 5, 60, NameData("other.test")}}, false);
  table.Add("stop.test", 1, {{"stop.test", 5, 60, NameData("other.test")}}, true);
  table.Add("other.test", 1, {{"other.test", 1, 30, IPv4Data("192.0.2.3")}});
  Answer(table);

  Completion same = Lookup("alias.test");
  EXPECT_EQ(BQ_OK, same.status);
  EXPECT_EQ(std::vector<std::string>{"192.0.2.2"}, same.addresses);
  // Both records came in one response, so no second request may be sent.
  EXPECT_EQ(1u, DoHTestHandler::Get()->Requests().size());

  Completion followed = Lookup("far.test");
  EXPECT_EQ(BQ_OK, followed.status);
  EXPECT_EQ(std::vector<std::string>{"192.0.2.3"}, followed.addresses);
  // One request from alias.test, plus far.test and the follow-up for other.test, makes 3.
  ASSERT_EQ(3u, DoHTestHandler::Get()->Requests().size());

  // A recursive resolver that has no answer for the target is not asked again.
  Completion stopped = Lookup("stop.test");
  EXPECT_EQ(BQ_ERROR_UNKNOWN_HOST, stopped.status);
  EXPECT_EQ(4u, DoHTestHandler::Get()->Requests().size());
}

TEST_F(TRRRequestTest, SixtyFiveChainedCnamesEndInARedirectLoop) {
  TableResponder table;
  // Builds n0 to n1, n1 to n2 and so on up to n64 to n65, which holds the address. Recursion is
  // marked unavailable, so each link costs a new request.
  for (int i = 0; i < 65; ++i) {
    const std::string from = "n" + std::to_string(i) + ".test";
    const std::string to = "n" + std::to_string(i + 1) + ".test";
    table.Add(from, 1, {{from, 5, 60, NameData(to)}}, false);
  }
  table.Add("n65.test", 1, {{"n65.test", 1, 60, IPv4Data("192.0.2.65")}});
  Answer(table);
  Completion done = Lookup("n0.test");
  EXPECT_EQ(BQ_ERROR_REDIRECT_LOOP, done.status);
  EXPECT_TRUE(done.addresses.empty());

  // Each request checks its steps before asking for the next name, so 63 CNAMEs answered one
  // per response still reach the address.
  mResolver = new RecordingResolver();
  // The new resolver has no completions. With mSeen left at 1, Lookup would wait for a second one
  // that never comes and fail at the time limit.
  mSeen = 0;
  // Starting at n2 leaves the links n2 to n64, which are 63 CNAMEs, and then the address from n65.
  Completion ok = Lookup("n2.test");
  EXPECT_EQ(BQ_OK, ok.status);
  EXPECT_EQ(std::vector<std::string>{"192.0.2.65"}, ok.addresses);
}

// Looks up the same name twice, first through the service's server and then through a server named
// by the record itself, and compares the headers and telemetry of the two.
TEST_F(TRRRequestTest, ARecordWithItsOwnServerSendsNoCredentialsAndSkipsTheService) {
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.trr.credentials",
                                                bqDependentCString("Bearer secret")));
  mService->ReadPrefs("network.trr.credentials");
  TableResponder table;
  table.Add("d.test", 1, {{"d.test", 1, 60, IPv4Data("192.0.2.4")}});
  Answer(table);

  EXPECT_EQ(BQ_OK, Lookup("d.test").status);
  EXPECT_EQ("Bearer secret", DoHTestHandler::Get()->Requests().back().headers["Authorization"]);
  // Samples are only appended during a test, so this count is also the index of the first sample
  // the second lookup can add.
  const size_t samplesBefore = Samples().size();
  bool sawSuccess = false;
  // A sample is stored as metric, key and label joined by bars, so a match at position 0 means
  // that the metric name starts with this text.
  for (const std::string& sample : Samples()) sawSuccess |= sample.find("dns.trrSuccess") == 0;
  EXPECT_TRUE(sawSuccess);

  // The server address becomes part of the record's key through MakeRecord, and the request must
  // go there instead of to the configured URI.
  EXPECT_EQ(BQ_OK, Lookup("d.test", 1, "https://own.test/q").status);
  DoHRequest own = DoHTestHandler::Get()->Requests().back();
  EXPECT_EQ(0u, own.uri.find("https://own.test/q?dns="));
  EXPECT_EQ(0u, own.headers.count("Authorization"));
  for (size_t i = samplesBefore; i < Samples().size(); ++i) {
    EXPECT_EQ(std::string::npos, Samples()[i].find("dns.trr")) << Samples()[i];
  }
}

TEST_F(TRRRequestTest, ATimeOutIsReportedAsATimeOut) {
  // A limit this short makes the test quick; the outcome does not depend on its size, because the
  // held response never completes by itself.
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.trr.request_timeout_mode_trronly_ms", 1));
  DoHTestHandler::Get()->SetResponder([](const DoHRequest&) {
    DoHResponse response;
    // For a held response the channel posts no delivery. The request can then end only when it is
    // cancelled, which makes the channel post its stop.
    response.hold = true;
    return response;
  });
  Completion done = Lookup("slow.test");
  EXPECT_EQ(BQ_ERROR_UNKNOWN_HOST, done.status);
  // The status is the same as for a name that does not exist, so only the skip reason shows that
  // time ran out.
  EXPECT_EQ(TRR_TIMEOUT, done.skipReason);
}

TEST_F(TRRRequestTest, ABodyOverTheBufferFailsWithNothingCached) {
  // With extra records allowed, a request that accepted part of this body could ask the resolver
  // to create entries; the check on Created below would notice.
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.trr.add_additional_records", true));
  DoHTestHandler::Get()->SetResponder([](const DoHRequest& aRequest) {
    DoHResponse response;
    std::string body =
        BuildResponse(aRequest.message, {{"big.test", 1, 60, IPv4Data("192.0.2.9")}});
    response.chunks.push_back(body);
    // The first chunk is a complete, valid answer of 50 bytes, so 3151 zero bytes follow to make
    // 3201 in total. The failure must come from the size, even though the address has already
    // arrived.
    response.chunks.push_back(std::string(3201 - body.size(), '\0'));
    return response;
  });
  Completion done = Lookup("big.test");
  EXPECT_EQ(BQ_ERROR_UNKNOWN_HOST, done.status);
  EXPECT_TRUE(done.addresses.empty());
  EXPECT_TRUE(mResolver->Created().empty());
}

// One type 65 request must produce two completions: first an address result for the target name,
// built from the hints, and then the result for the record that was asked for.
TEST_F(TRRRequestTest, HTTPSIPHintsCompleteTheTargetsAddressRecord) {
  TableResponder table;
  table.Add("svc.test", 65,
            {{"svc.test", 65, 120, HTTPSData(1, "pool.test", {"192.0.2.10", "192.0.2.11"})}});
  Answer(table);
  RefPtr<HostRecord> record = MakeRecord("svc.test", 65);
  RefPtr<TRR> request = new TRR(mResolver, record, 65);
  ASSERT_EQ(BQ_OK, mService->DispatchRequest(request));
  ASSERT_TRUE(mResolver->WaitFor(2));
  std::vector<Completion> all = mResolver->Completions();
  ASSERT_EQ(2u, all.size());
  EXPECT_FALSE(all[0].byType);
  EXPECT_EQ("pool.test", all[0].host);
  EXPECT_EQ((std::vector<std::string>{"192.0.2.10", "192.0.2.11"}), all[0].addresses);
  // The hints have no lifetime of their own, so the address result takes the 120 seconds of the
  // HTTPS record.
  EXPECT_EQ(120u, all[0].ttl);
  ASSERT_EQ(1u, mResolver->Created().size());
  EXPECT_EQ("pool.test", mResolver->Created()[0].first);
  // Tested as a bit, since the record may be created with other flags as well.
  EXPECT_NE(0u, mResolver->Created()[0].second & RESOLVE_IP_HINT);
  EXPECT_TRUE(all[1].byType);
  EXPECT_EQ(BQ_OK, all[1].status);
  EXPECT_EQ(1u, all[1].results.Count());
}

// ---- Queries

class TRRQueryTest : public TRRRequestTest {
 protected:
  // Runs a whole query, which may send several requests, and checks that the resolver hears of it
  // exactly once. The family goes into the record's key; 0 leaves it open, so both A and AAAA are
  // asked.
  Completion Query(const std::string& aHost, uint16_t aAf) {
    RefPtr<HostRecord> record = MakeRecord(aHost, 0, aAf);
    record->effectiveTRRMode = TRR_ONLY_MODE;
    RefPtr<TRRQuery> query = new TRRQuery(mResolver, record);
    EXPECT_EQ(BQ_OK, query->StartLookup(nullptr));
    EXPECT_TRUE(mResolver->WaitFor(mSeen + 1));
    // Nothing else may arrive once the query has answered.
    for (int i = 0; i < 100 && ProcessNextEventOn(nullptr, false); ++i) {
    }
    std::vector<Completion> all = mResolver->Completions();
    // A query that reported each family separately would show up here as one completion too many.
    EXPECT_EQ(mSeen + 1, all.size());
    mSeen = all.size();
    return all.back();
  }
};

TEST_F(TRRQueryTest, AnswersOfBothFamiliesAreMergedAndFallbacksApplied) {
  TableResponder table;
  table.Add("both.test", 1, {{"both.test", 1, 60, IPv4Data("192.0.2.20")}});
  table.Add("both.test", 28, {{"both.test", 28, 90, IPv6Data("2001:db8::20")}});
  table.Add("six.test", 28, {{"six.test", 28, 90, IPv6Data("2001:db8::21")}});
  table.Add("four.test", 28, {{"four.test", 28, 90, IPv6Data("2001:db8::22")}});
  // The A server of four.test fails (not a definitive answer).
  DoHTestHandler::Get()->SetResponder([table](const DoHRequest& aRequest) {
    std::string name;
    uint16_t type = 0;
    if (ParseQuestion(aRequest.message, &name, &type) &&
        ((name == "four.test" && type == 1) || name == "gone.test")) {
      // An HTTP 503 says nothing about the name, unlike the rcode 3 that the table returns for an
      // unknown one.
      DoHResponse failed;
      failed.status = 503;
      return failed;
    }
    return table(aRequest);
  });
  struct Case {
    const char* host;
    uint16_t af;
    bqresult status;
    std::vector<std::string> addresses;
    size_t requests;
  } cases[] = {
      {"both.test", 0, BQ_OK, {"2001:db8::20", "192.0.2.20"}, 2},
      {"six.test", 0, BQ_OK, {"2001:db8::21"}, 2},
      {"none.test", 0, BQ_ERROR_UNKNOWN_HOST, {}, 2},
      // Only A asked, and it failed: AAAA is tried, and its success says the name exists
      // without an IPv4 address.
      {"four.test", NetAddr::kFamilyInet, BQ_ERROR_DEFINITIVE_UNKNOWN_HOST, {}, 2},
      {"gone.test", NetAddr::kFamilyInet, BQ_ERROR_UNKNOWN_HOST, {}, 2},
  };
  for (const Case& c : cases) {
    // The handler counts requests for the whole test, so each row compares the difference.
    const size_t before = DoHTestHandler::Get()->Requests().size();
    Completion done = Query(c.host, c.af);
    EXPECT_EQ(c.status, done.status) << c.host;
    EXPECT_EQ(c.addresses, done.addresses) << c.host;
    EXPECT_EQ(c.requests, DoHTestHandler::Get()->Requests().size() - before) << c.host;
  }
}

// StartLookup must fail at once, so nothing is pumped or waited for before checking that no
// request was sent.
TEST_F(TRRQueryTest, WithIPv6DisabledAnIPv6RecordSendsNothing) {
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.dns.disableIPv6", true));
  RefPtr<HostRecord> record = MakeRecord("v6.test", 0, NetAddr::kFamilyInet6);
  RefPtr<TRRQuery> query = new TRRQuery(mResolver, record);
  EXPECT_EQ(BQ_ERROR_UNKNOWN_HOST, query->StartLookup(nullptr));
  EXPECT_TRUE(DoHTestHandler::Get()->Requests().empty());
}

// A query may be handed the result of a record other than its own. It must pass that on unchanged
// and remain open for its own answers.
TEST_F(TRRQueryTest, AnswersForAnotherRecordGoStraightToTheResolver) {
  RefPtr<HostRecord> own = MakeRecord("own.test");
  RefPtr<HostRecord> other = MakeRecord("other.test");
  RefPtr<TRRQuery> query = new TRRQuery(mResolver, own);
  RefPtr<AddrInfo> info = new AddrInfo("other.test", ResolverType::TRR, 1, std::vector<NetAddr>());
  (void)query->CompleteLookup(other, BQ_OK, info, false, std::string(), TRR_OK, nullptr);
  ASSERT_EQ(1u, mResolver->Completions().size());
  // Compares the pointers, because the result has to belong to the very record that was passed in.
  EXPECT_EQ(other.get(), mResolver->Completions()[0].record.get());
  EXPECT_FALSE(query->Completed());
}

// Merges two lists directly, without service or channel, so it needs no fixture.
TEST(TRRQueryMerge, TheAAAAListLeadsWhenItStartsWithIPv6) {
  NetAddr v4, v6;
  ASSERT_EQ(BQ_OK, ParseNetAddr("192.0.2.1", 0, &v4));
  ASSERT_EQ(BQ_OK, ParseNetAddr("2001:db8::1", 0, &v6));
  RefPtr<AddrInfo> a =
      new AddrInfo("m.test", "canon.test", ResolverType::TRR, 1, std::vector<NetAddr>{v4});
  a = a->WithTTL(42);
  RefPtr<AddrInfo> aaaa =
      new AddrInfo("m.test", "", ResolverType::TRR, 28, std::vector<NetAddr>{v6});
  RefPtr<AddrInfo> merged = TRRQuery::MergeAddressLists(a, aaaa);
  ASSERT_EQ(2u, merged->Addresses().size());
  // The IPv6 address leads although the A list is the first argument, while the TTL of 42 and the
  // canonical name of the A list must survive the merge.
  EXPECT_EQ(NetAddr::kFamilyInet6, merged->Addresses()[0].raw.family);
  EXPECT_EQ(42u, merged->TTL());
  EXPECT_EQ("canon.test", merged->CanonicalHostname());
  // An empty AAAA list has no first address to look at, so the A list must lead.
  RefPtr<AddrInfo> empty = new AddrInfo("m.test", "", ResolverType::TRR, 28, {});
  EXPECT_EQ(NetAddr::kFamilyInet, TRRQuery::MergeAddressLists(a, empty)->Addresses()[0].raw.family);
}

}  // namespace
}  // namespace halvane::net::testing

namespace halvane::net::testing {
namespace {

// ---- Answers from a real DNS server behind the forwarding responder

constexpr const char kDnsmasq[] = "/usr/sbin/dnsmasq";

// Sends the requests to a local dnsmasq process, so the parser also meets messages that were not
// built by this test's own helpers.
class TRRDnsmasqTest : public TRRRequestTest {
 protected:
  void SetUp() override {
    TRRRequestTest::SetUp();
    // Skipping here leaves SetUp before the server exists. TearDown still runs, which is why it
    // checks mServer.
    if (access(kDnsmasq, X_OK) != 0) GTEST_SKIP() << "tools/setup installs dnsmasq-base";
    const uint16_t port = FreeLoopbackPort();
    ASSERT_NE(0, port);
    // The options cut the server off from the machine's configuration, resolvers and hosts file,
    // so its answers depend only on the records given here. "--local=/test/" makes it answer for
    // unknown names under "test" itself instead of forwarding them.
    std::vector<std::string> args = {"--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--no-poll",
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--port=" + std::to_string(port),
                                     "--pid-file=",
                                     "--log-facility=-",
                                     "--host-record=held.test,192.0.2.80,2001:db8::80,300",
                                     "--cname=alias.held.test,held.test",
                                     "--local=/test/"};
    // Started by root, dnsmasq gives up its privileges and runs as the user named here.
    if (geteuid() == 0) args.push_back("--user=nobody");
    // These pointers refer to the strings in args, so args must not change or go away before Run
    // has been called.
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    const std::u16string path = winpal::HostPathToWindows(kDnsmasq);
    bqCOMPtr<bqIFile> executable;
    ASSERT_EQ(BQ_OK,
              BQ_NewLocalFile(bqString(path.data(), path.size()), getter_AddRefs(executable)));
    mServer = new bqProcess();
    ASSERT_EQ(BQ_OK, mServer->Init(executable));
    ASSERT_EQ(BQ_OK, mServer->Run(false, argv.data(), uint32_t(argv.size())));
    DoHResponder forward = ForwardingResponder(port);
    // Ready when it answers a question; until it listens each attempt is refused at once.
    std::string probe;
    // The length is given because the header contains zero bytes; without it the append would stop
    // after the first 3. The bytes are an id, the recursion-desired flag and a count of one
    // question.
    probe.append("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    probe += EncodeName("held.test");
    probe.append("\x00\x01\x00\x01", 4);
    const TimeStamp start = TimeStamp::Now();
    for (;;) {
      DoHRequest request;
      request.message = probe;
      // The responder is called directly, not through the handler, so these attempts never appear
      // in the handler's list of requests.
      if (forward(request).status == 200) break;
      ASSERT_LT(TimeStamp::Now() - start, SecondsToTicks(kHangMs / 1000)) << "no answer";
    }
    DoHTestHandler::Get()->SetResponder(forward);
  }
  void TearDown() override {
    if (mServer) (void)mServer->Kill();  // a server that already ended needs no stop
    mServer = nullptr;
    TRRRequestTest::TearDown();
  }
  RefPtr<bqProcess> mServer;
};

// alias.held.test has no address of its own, so its row passes only if the CNAME to held.test is
// followed.
TEST_F(TRRDnsmasqTest, TheServersAddressesComeBackThroughDoH) {
  struct Case {
    const char* host;
    uint16_t type;
    bqresult status;
    std::vector<std::string> addresses;
  } cases[] = {
      {"held.test", 1, BQ_OK, {"192.0.2.80"}},
      {"held.test", 28, BQ_OK, {"2001:db8::80"}},
      {"alias.held.test", 1, BQ_OK, {"192.0.2.80"}},
      {"missing.test", 1, BQ_ERROR_UNKNOWN_HOST, {}},
  };
  for (const Case& c : cases) {
    Completion done = Lookup(c.host, c.type);
    EXPECT_EQ(c.status, done.status) << c.host << " " << c.type;
    EXPECT_EQ(c.addresses, done.addresses) << c.host << " " << c.type;
  }
}

// ---- Requests on the background thread

TEST_F(TRRTest, RequestsCompleteOnTheBackgroundThread) {
  // The preferences are set before Init. StartService is not used because it would move the work
  // to the main thread, which is what this test must avoid.
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.trr.parse_on_socket_thread", false));
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.trr.mode", 3));
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.trr.uri",
                                                bqDependentCString("https://doh.test/q")));
  TableResponder table;
  for (int i = 0; i < 20; ++i) {
    const std::string host = "bg" + std::to_string(i) + ".test";
    table.Add(host, 1, {{host, 1, 60, IPv4Data("192.0.2.99")}});
  }
  DoHTestHandler::Get()->SetResponder(table);
  mService = new TRRService();
  ASSERT_EQ(BQ_OK, mService->Init(false));
  RefPtr<bqIEventTarget> background = mService->TaskTargetThread(true);
  ASSERT_TRUE(background);
  // If the target were this thread, the test would still pass without exercising any work between
  // threads.
  ASSERT_FALSE(background->IsOnCurrentThread());
  RefPtr<RecordingResolver> resolver = new RecordingResolver();
  // Holding the references keeps every request usable here, whatever the other thread has already
  // done with it.
  std::vector<RefPtr<TRR>> requests;
  for (int i = 0; i < 20; ++i) {
    RefPtr<HostRecord> record = MakeRecord("bg" + std::to_string(i) + ".test");
    record->effectiveTRRMode = TRR_ONLY_MODE;
    requests.push_back(new TRR(resolver, record, 1));
    ASSERT_EQ(BQ_OK, mService->DispatchRequest(requests.back()));
  }
  // Cancelling from here is re-dispatched to the request's own thread.
  requests[19]->CancelRequest(BQ_ERROR_ABORT);
  // The cancelled request must also report a completion, so 20 are expected and not 19.
  ASSERT_TRUE(resolver->WaitFor(20));
  size_t answered = 0;
  for (const Completion& done : resolver->Completions()) {
    if (done.status == BQ_OK) {
      ++answered;
      EXPECT_EQ(std::vector<std::string>{"192.0.2.99"}, done.addresses);
    }
  }
  // Cancelling races with the answer: request 19 may have succeeded already or may fail, but the
  // other 19 must all have their address.
  EXPECT_GE(answered, 19u);
}

}  // namespace
}  // namespace halvane::net::testing

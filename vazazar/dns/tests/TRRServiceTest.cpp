// The TRR service: its mode, Enabled, the confirmation machine, the exclusions and temporary
// blocklist, the endpoint and its connection information, and the hosts file.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelcom/services/bqIObserverService.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/shell32.h"
#include "vazazar/dns/HostsFileParser.h"
#include "vazazar/dns/tests/TRRTestSupport.h"

namespace halvane::net::testing {
namespace {

// Fixture for the TRR service on its own. Requests and answers move as events on the main thread,
// so a test sees the state before an answer, calls Settle, and then sees the state after it.
class TRRServiceTest : public TRRTest {
 protected:
  void SetPref(const char* aName, const char* aValue) {
    ASSERT_EQ(BQ_OK, Preferences::SetCStringValue(aName, bqDependentCString(aValue)));
  }
  // Runs the main thread's pending events (dispatched requests and their answers).
  void Settle() {
    // Stops at the first moment with no event pending, which includes events queued by earlier
    // ones. The limit keeps a chain of events that never ends from hanging the test.
    for (int i = 0; i < 10000 && ProcessNextEventOn(nullptr, false); ++i) {
    }
  }
  // Scripts the reply to the confirmation question and has to run before the service starts or
  // retries. Success is one type 2 (NS) record for confirm.test; failure is a complete response
  // too, but without a record.
  void AnswerConfirmation(bool aSucceed) {
    // Captures the flag by value because the responder is used long after this call has returned.
    DoHTestHandler::Get()->SetResponder([aSucceed](const DoHRequest& aRequest) {
      DoHResponse response;
      std::vector<DnsRecord> answers;
      if (aSucceed) answers.push_back({"confirm.test", 2, 60, NameData("ns.confirm.test")});
      response.chunks.push_back(BuildResponse(aRequest.message, answers, aSucceed ? 0 : 2));
      return response;
    });
  }
};

// The rollout preference counts only while the main one is 0: {0, 2} gives trr-first, {3, 2} stays
// trr-only. Values outside the known modes, such as -1 and 6, turn TRR off.
TEST_F(TRRServiceTest, TheModeComesFromTheTwoPreferences) {
  struct Case {
    int32_t mode;
    int32_t rollout;  // -100: not set
    uint32_t expected;
  } cases[] = {
      {0, -100, MODE_NATIVEONLY}, {1, -100, MODE_TRROFF},  {2, -100, MODE_TRRFIRST},
      {3, -100, MODE_TRRONLY},    {4, -100, MODE_TRROFF},  {5, -100, MODE_TRROFF},
      {6, -100, MODE_TRROFF},     {-1, -100, MODE_TRROFF}, {0, 2, MODE_TRRFIRST},
      {0, 1, MODE_TRROFF},        {0, 4, MODE_TRROFF},     {3, 2, MODE_TRRONLY},
  };
  StartService(0);
  for (const Case& c : cases) {
    if (c.rollout == -100) {
      (void)Preferences::ClearUser("doh-rollout.mode");  // success when there is none
    } else {
      ASSERT_EQ(BQ_OK, Preferences::SetIntValue("doh-rollout.mode", c.rollout));
    }
    ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.trr.mode", c.mode));
    // From {0, 2} to {0, 1} only the rollout value changes, so the test asks for a fresh read and
    // does not depend on a change of the main preference.
    mService->ReadPrefs("network.trr.mode");
    EXPECT_EQ(c.expected, mService->Mode()) << c.mode << " " << c.rollout;
  }
}

// Takes one service through its confirmation and asks at each stage which request modes it would
// serve.
TEST_F(TRRServiceTest, EnabledFollowsTheRequestModeAndTheConfirmationState) {
  SetPref("network.trr.confirmationNS", "confirm.test");
  AnswerConfirmation(true);
  StartService(2);
  // No event has run since the start, so the probe's answer cannot have arrived yet.
  EXPECT_EQ(CONFIRM_TRYING_OK, mService->ConfirmationStateNow());
  // An open confirmation does not hold lookups back unless wait-for-confirmation is set, which
  // happens two lines down.
  EXPECT_TRUE(mService->Enabled(TRR_DEFAULT_MODE));
  EXPECT_FALSE(mService->Enabled(TRR_DISABLED_MODE));
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.trr.wait-for-confirmation", true));
  EXPECT_FALSE(mService->Enabled(TRR_DEFAULT_MODE));
  // Requests in trr-only mode do not wait for the confirmation, even with the preference set.
  EXPECT_TRUE(mService->Enabled(TRR_ONLY_MODE));
  Settle();
  EXPECT_EQ(CONFIRM_OK, mService->ConfirmationStateNow());
  EXPECT_TRUE(mService->Enabled(TRR_DEFAULT_MODE));
}

// A request may ask for trr-first by itself although the service is native-only. Confirmation
// stays off in this mode and no probe is sent.
TEST_F(TRRServiceTest, TrrFirstRequestsAreEnabledInNativeOnlyMode) {
  StartService(0);
  EXPECT_EQ(CONFIRM_OFF, mService->ConfirmationStateNow());
  EXPECT_TRUE(mService->Enabled(TRR_FIRST_MODE));
  EXPECT_FALSE(mService->Enabled(TRR_DEFAULT_MODE));
  EXPECT_TRUE(DoHTestHandler::Get()->Requests().empty());
}

// Follows one successful probe from the question on the wire to the event and the sample it leaves
// behind.
TEST_F(TRRServiceTest, ASuccessfulProbeConfirmsAndRecordsTheContext) {
  SetPref("network.trr.confirmationNS", "confirm.test");
  AnswerConfirmation(true);
  StartService(2);
  Settle();
  EXPECT_EQ(CONFIRM_OK, mService->ConfirmationStateNow());
  std::vector<DoHRequest> sent = DoHTestHandler::Get()->Requests();
  ASSERT_EQ(1u, sent.size());
  std::string name;
  uint16_t type = 0;
  ASSERT_TRUE(ParseQuestion(sent[0].message, &name, &type));
  EXPECT_EQ("confirm.test", name);
  EXPECT_EQ(2, type);
  // The first probe may reuse a connection. Only the retries, tested further down, demand a fresh
  // one.
  EXPECT_EQ(0u, sent[0].loadFlags & bqIRequest::LOAD_FRESH_CONNECTION);
  ASSERT_EQ(1u, Events().size());
  const std::string event = Events()[0];
  // Position 0 means the event begins with this text; the checks below find the other fields
  // wherever they stand.
  EXPECT_EQ(0u, event.find("networkDns.trrConfirmationContext attemptCount=1 captivePortal=0 "))
      << event;
  // results holds one sign for each probe, "+" for a success and "-" for a failure, so a lone "+"
  // is a single successful attempt.
  EXPECT_NE(std::string::npos, event.find(" results=+ ")) << event;
  EXPECT_NE(std::string::npos, event.find(" trigger=context-init ")) << event;
  EXPECT_NE(std::string::npos, event.find(" value=2")) << event;
  EXPECT_EQ(std::string::npos, event.find("failedLookups")) << event;
  bool verified = false;
  // Searches the samples for the expected one, as others may have been recorded beside it.
  for (const std::string& sample : Samples()) {
    verified |= sample == "dns.trrNsVerfified|(other)_2|true";
  }
  EXPECT_TRUE(verified);
}

// Records the data of "network:trr-confirmation".
class StateObserver final : public bqIObserver {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Observe(bqISupports*, const char*, const char16_t* aData) override {
    // Copies the text by narrowing each 16-bit unit to a char, which is enough for the plain ASCII
    // state names.
    mStates.emplace_back(aData, aData + std::char_traits<char16_t>::length(aData));
    return BQ_OK;
  }
  std::vector<std::string> mStates;

 private:
  // Private, so the object can only go away through its reference count and has to be created on
  // the heap.
  ~StateObserver() = default;
};
BQ_IMPL_ISUPPORTS(StateObserver, bqIObserver)

TEST_F(TRRServiceTest, ObserversHearEveryConfirmationState) {
  bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
  ASSERT_TRUE(obs);
  RefPtr<StateObserver> observer = new StateObserver();
  // Added before the service starts; later it would miss the first states.
  ASSERT_EQ(BQ_OK, obs->AddObserver(observer, "network:trr-confirmation", false));
  SetPref("network.trr.confirmationNS", "confirm.test");
  AnswerConfirmation(true);
  StartService(2);
  Settle();
  // The service begins in CONFIRM_OK, moves to CONFIRM_TRYING_OK with the probe and returns to
  // CONFIRM_OK on the answer. The extra parentheses keep the commas of the list from splitting the
  // macro's arguments.
  EXPECT_EQ((std::vector<std::string>{"CONFIRM_OK", "CONFIRM_TRYING_OK", "CONFIRM_OK"}),
            observer->mStates);
  ASSERT_EQ(BQ_OK, obs->RemoveObserver(observer, "network:trr-confirmation"));
}

// Failures lead from CONFIRM_FAILED through CONFIRM_TRYING_FAILED and back, each time arming a
// longer retry, until one success closes the whole context.
TEST_F(TRRServiceTest, FailedProbesRetryWithDoublingDelaysOnFreshConnections) {
  SetPref("network.trr.confirmationNS", "confirm.test");
  AnswerConfirmation(false);
  StartService(2);
  Settle();
  EXPECT_EQ(CONFIRM_FAILED, mService->ConfirmationStateNow());
  // Doubles from 125 ms nine times up to 64000 ms, and the repeated last entry shows that it stays
  // there.
  const uint32_t expected[] = {125, 250, 500, 1000, 2000, 4000, 8000, 16000, 32000, 64000, 64000};
  for (uint32_t delay : expected) {
    ASSERT_EQ(delay, mService->ArmedRetryDelayMsForTesting());
    // Fired by hand, as the delays together come to 191875 ms, more than three minutes.
    mService->FireRetryTimerForTesting();
    EXPECT_EQ(CONFIRM_TRYING_FAILED, mService->ConfirmationStateNow());
    Settle();
    EXPECT_EQ(CONFIRM_FAILED, mService->ConfirmationStateNow());
    EXPECT_NE(
        0u, DoHTestHandler::Get()->Requests().back().loadFlags & bqIRequest::LOAD_FRESH_CONNECTION);
  }
  // A success ends the retries and the context.
  AnswerConfirmation(true);
  mService->FireRetryTimerForTesting();
  Settle();
  EXPECT_EQ(CONFIRM_OK, mService->ConfirmationStateNow());
  // Zero means that no retry is armed any more.
  EXPECT_EQ(0u, mService->ArmedRetryDelayMsForTesting());
  ASSERT_EQ(1u, Events().size());
  // Twelve failures, the first probe and the eleven retries of the loop, then the success. All of
  // them end up in a single event.
  EXPECT_NE(std::string::npos, Events()[0].find(" results=------------+ ")) << Events()[0];
}

// The mode changes between a probe and its answer. The late answer must neither change the state
// nor record an event.
TEST_F(TRRServiceTest, AProbeOvertakenByAModeChangeIsIgnored) {
  SetPref("network.trr.confirmationNS", "confirm.test");
  AnswerConfirmation(true);
  StartService(2);
  ASSERT_EQ(CONFIRM_TRYING_OK, mService->ConfirmationStateNow());
  // The probe is on its way when the mode changes; its answer then belongs to no context.
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.trr.mode", 3));
  EXPECT_EQ(CONFIRM_DISABLED, mService->ConfirmationStateNow());
  // Delivers the answer of the overtaken probe. It would mean success, so a service that accepted
  // it would leave CONFIRM_DISABLED.
  Settle();
  EXPECT_EQ(CONFIRM_DISABLED, mService->ConfirmationStateNow());
  EXPECT_TRUE(Events().empty());
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.trr.mode", 0));
  EXPECT_EQ(CONFIRM_OFF, mService->ConfirmationStateNow());
}

// With "skip" the service never probes and still serves default requests in trr-first mode.
TEST_F(TRRServiceTest, SkipDisablesConfirmation) {
  SetPref("network.trr.confirmationNS", "skip");
  StartService(2);
  Settle();
  EXPECT_EQ(CONFIRM_DISABLED, mService->ConfirmationStateNow());
  EXPECT_TRUE(mService->Enabled(TRR_DEFAULT_MODE));
  EXPECT_TRUE(DoHTestHandler::Get()->Requests().empty());
}

// Lookup failures, too, can start a confirmation. The test gets the service confirmed, lets 15
// lookups time out one after another and expects a second probe.
TEST_F(TRRServiceTest, FifteenFailuresInARowStartAConfirmation) {
  SetPref("network.trr.confirmationNS", "confirm.test");
  // One millisecond, so that the lookups held by the second responder time out almost at once.
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.trr.request_timeout_ms", 1));
  AnswerConfirmation(true);
  StartService(2);
  Settle();
  ASSERT_EQ(CONFIRM_OK, mService->ConfirmationStateNow());
  // Ordinary lookups that time out; the confirmation probe is answered.
  DoHTestHandler::Get()->SetResponder([](const DoHRequest& aRequest) {
    std::string name;
    uint16_t type = 0;
    DoHResponse response;
    if (ParseQuestion(aRequest.message, &name, &type) && name == "confirm.test") {
      response.chunks.push_back(
          BuildResponse(aRequest.message, {{"confirm.test", 2, 60, NameData("ns.test")}}));
    } else {
      response.hold = true;
    }
    return response;
  });
  RefPtr<RecordingResolver> resolver = new RecordingResolver();
  for (int i = 0; i < 15; ++i) {
    RefPtr<HostRecord> record = MakeRecord("f" + std::to_string(i) + ".test");
    RefPtr<TRR> request = new TRR(resolver, record, 1);
    ASSERT_EQ(BQ_OK, mService->DispatchRequest(request));
    // Waits for each lookup to end before the next is sent, so the failures come strictly one
    // after another.
    ASSERT_TRUE(resolver->WaitFor(size_t(i) + 1));
    // Up to 14 failures must leave the state alone. After the 15th a probe may already be under
    // way, so the state is not checked until Settle has run.
    if (i < 14) {
      EXPECT_EQ(CONFIRM_OK, mService->ConfirmationStateNow()) << i;
    }
  }
  Settle();
  EXPECT_EQ(CONFIRM_OK, mService->ConfirmationStateNow());
  ASSERT_EQ(17u, DoHTestHandler::Get()->Requests().size());  // 2 probes, 15 lookups
  ASSERT_EQ(2u, Events().size());
  // One "t" for each lookup that timed out, 15 in all.
  EXPECT_NE(std::string::npos, Events()[1].find(" failedLookups=ttttttttttttttt ")) << Events()[1];
  EXPECT_NE(std::string::npos, Events()[1].find(" trigger=failed-lookups ")) << Events()[1];
}

// Exclusions come from four places: two preferences, the DNS suffix list and the hosts file. All
// match whole labels, so "a.corp" is excluded by "corp" but "acorp" is not.
TEST_F(TRRServiceTest, ExcludedDomainsSuffixesAndHostsFileNames) {
  // The blanks around "lan" are deliberate: they must not become part of the name.
  SetPref("network.trr.excluded-domains", "corp, lan ");
  SetPref("network.trr.builtin-excluded-domains", "localhost");
  StartService(2);
  mService->ReplaceSuffixList({"home.arpa"});
  mService->AddHostsFileNames({"printer"});
  // Names from the hosts file are excluded even for a trr-only request ("printer"), whereas the
  // DNS suffix "home.arpa" gives way to one.
  struct Case {
    const char* host;
    uint32_t requestMode;
    bool excluded;
  } cases[] = {
      {"a.corp", TRR_DEFAULT_MODE, true},      {"lan", TRR_DEFAULT_MODE, true},
      {"acorp", TRR_DEFAULT_MODE, false},      {"x.localhost", TRR_DEFAULT_MODE, true},
      {"x.home.arpa", TRR_DEFAULT_MODE, true}, {"x.home.arpa", TRR_ONLY_MODE, false},
      {"printer", TRR_ONLY_MODE, true},        {"a.printer", TRR_DEFAULT_MODE, true},
      {"printerx", TRR_DEFAULT_MODE, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.excluded, mService->IsExcluded(c.host, c.requestMode)) << c.host;
  }
  // In TRR-only mode the suffixes exclude only when told to.
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.trr.mode", 3));
  EXPECT_FALSE(mService->IsExcluded("x.home.arpa", TRR_DEFAULT_MODE));
  ASSERT_EQ(BQ_OK,
            Preferences::SetBoolValue("network.trr.exclude_dns_suffix_in_mode_trronly", true));
  EXPECT_TRUE(mService->IsExcluded("x.home.arpa", TRR_DEFAULT_MODE));
}

// A clock in seconds that the tests set by hand, so entries can expire without waiting.
std::atomic<int32_t> sSeconds{1000};
int32_t TestSeconds() { return sSeconds.load(); }

// An entry blocks the name itself and the names below it but not its parent, and only for the same
// origin suffix.
TEST_F(TRRServiceTest, TheTemporaryBlocklistExpiresAndKeepsOriginsApart) {
  TRRService::SetBlocklistClockForTesting(TestSeconds);
  sSeconds = 1000;
  StartService(2);
  mService->AddToBlocklist("a.b.c", "", false, false);
  EXPECT_TRUE(mService->IsTemporarilyBlocked("x.a.b.c", "", false, false));
  EXPECT_TRUE(mService->IsTemporarilyBlocked("a.b.c", "", false, false));
  EXPECT_FALSE(mService->IsTemporarilyBlocked("b.c", "", false, false));
  EXPECT_FALSE(mService->IsTemporarilyBlocked("a.b.c", "^userContextId=1", false, false));
  // With the last argument true, a name without a dot counts as blocked although nobody listed it.
  EXPECT_TRUE(mService->IsTemporarilyBlocked("nodot", "", false, true));
  EXPECT_FALSE(mService->IsTemporarilyBlocked("nodot", "", false, false));
  // The entry was made at 1000 and lasts 60 seconds: 59 seconds on it still blocks, at 60 it has
  // expired.
  sSeconds = 1059;
  EXPECT_TRUE(mService->IsTemporarilyBlocked("x.a.b.c", "", false, false));
  sSeconds = 1060;
  EXPECT_FALSE(mService->IsTemporarilyBlocked("x.a.b.c", "", false, false));
  sSeconds = 1000;  // the expired entry is gone, not merely out of date
  EXPECT_FALSE(mService->IsTemporarilyBlocked("a.b.c", "", false, false));

  mService->AddToBlocklist("a.b.c", "", false, false);
  // Listed again just above, but a trr-only service pays no heed to the blocklist.
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.trr.mode", 3));
  EXPECT_FALSE(mService->IsTemporarilyBlocked("a.b.c", "", false, false));
}

// Blocking a host here also asks for the NS records of its parent domain. If the parent has them,
// only the host stays blocked; if not, the parent joins the list.
TEST_F(TRRServiceTest, ABlockedHostsParentIsCheckedAsAZone) {
  TRRService::SetBlocklistClockForTesting(TestSeconds);
  sSeconds = 1000;
  // Without a confirmation, the only questions sent are the parent checks.
  SetPref("network.trr.confirmationNS", "skip");
  StartService(2);
  TableResponder table;
  table.Add("good.test", 2, {{"good.test", 2, 60, NameData("ns.good.test")}});
  DoHTestHandler::Get()->SetResponder(table);
  // The last argument is true here, unlike in the test before, and asks for the check of the
  // parent.
  mService->AddToBlocklist("www.good.test", "", false, true);
  mService->AddToBlocklist("www.bad.test", "", false, true);
  Settle();
  EXPECT_FALSE(mService->IsTemporarilyBlocked("good.test", "", false, false));
  EXPECT_TRUE(mService->IsTemporarilyBlocked("bad.test", "", false, false));
}

TEST_F(TRRServiceTest, TheEndpointIsChosenFromThePreferences) {
  struct Case {
    const char* user;
    const char* rollout;
    const char* defaultURI;
    bool ohttp;
    const char* expected;
  } cases[] = {
      {"", "https://rollout.test/q", "https://default.test/q", false, "https://rollout.test/q"},
      {"https://user.test/q", "https://rollout.test/q", "", false, "https://user.test/q"},
      {"", "", "https://default.test/q", false, "https://default.test/q"},
      {"https://user.test/q", "", "", true, "https://ohttp.test/q"},
      {"http://plain.test/q", "", "", false, ""},
      {"https://t.test/dns-query{?dns}", "", "", false, "https://t.test/dns-query"},
      {"https://t.test/{x}/more", "", "", false, "https://t.test//more"},
  };
  StartService(0, "");
  // Stays set for every case, which shows that it takes effect only together with use_ohttp.
  SetPref("network.trr.ohttp.uri", "https://ohttp.test/q");
  for (const Case& c : cases) {
    SetPref("network.trr.uri", c.user);
    SetPref("doh-rollout.uri", c.rollout);
    SetPref("network.trr.default_provider_uri", c.defaultURI);
    ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.trr.use_ohttp", c.ohttp));
    mService->ReadPrefs("network.trr.uri");
    std::string uri;
    mService->CurrentURI(uri);
    EXPECT_EQ(c.expected, uri) << c.user;
  }
}

// Moving from no URI to the first one keeps the blocklist. Setting the same URI again reports no
// change, and a different one empties the list.
TEST_F(TRRServiceTest, OnlyALaterURIChangeEmptiesTheBlocklist) {
  TRRService::SetBlocklistClockForTesting(TestSeconds);
  sSeconds = 1000;
  // Cleared so that the service starts with no URI at all; otherwise the first change below would
  // already be a later one.
  SetPref("network.trr.default_provider_uri", "");
  StartService(2, "");
  mService->AddToBlocklist("a.test", "", false, false);
  EXPECT_TRUE(mService->MaybeSetPrivateURI("https://first.test/q"));
  EXPECT_TRUE(mService->IsTemporarilyBlocked("a.test", "", false, false));
  EXPECT_FALSE(mService->MaybeSetPrivateURI("https://first.test/q"));
  EXPECT_TRUE(mService->MaybeSetPrivateURI("https://second.test/q"));
  EXPECT_FALSE(mService->IsTemporarilyBlocked("a.test", "", false, false));
  // A detected URI does not replace the user's.
  SetPref("network.trr.uri", "https://user.test/q");
  mService->ReadPrefs("network.trr.uri");
  mService->SetDetectedTrrURI("https://detected.test/q");
  std::string uri;
  mService->CurrentURI(uri);
  EXPECT_EQ("https://user.test/q", uri);
}

// The configured address is handed out for the host in the server's URI and for no other name, and
// not at all once TRR is off.
TEST_F(TRRServiceTest, TheBootstrapAddressStandsInForTheServersHost) {
  SetPref("network.trr.bootstrapAddr", "192.0.2.53");
  StartService(2, "https://doh.test/dns-query");
  std::string address;
  EXPECT_TRUE(mService->MaybeBootstrap("doh.test", address));
  EXPECT_EQ("192.0.2.53", address);
  EXPECT_FALSE(mService->MaybeBootstrap("other.test", address));
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.trr.mode", 5));
  EXPECT_FALSE(mService->MaybeBootstrap("doh.test", address));
}

struct ProxyAnswer {
  bqresult status;
  const char* chain;
};
// What ScriptedProxyLookup reports next. A test sets it before it triggers a lookup.
ProxyAnswer sProxyAnswer{BQ_OK, ""};

bqresult ScriptedProxyLookup(const std::string&, void (*aDone)(void*, bqresult, const std::string&),
                             void* aClosure) {
  // Reports before it returns, so the service has the result when the call that started the lookup
  // comes back. The closure goes back unchanged, as aDone needs it.
  aDone(aClosure, sProxyAnswer.status, sProxyAnswer.chain);
  return BQ_OK;
}

TEST_F(TRRServiceTest, TheConnectionInformationFollowsTheProxyLookup) {
  TRRHooks hooks = GetTRRHooks();
  hooks.proxyConfigLookup = ScriptedProxyLookup;
  halvane::AutoSeamOverride<TRRHooks> proxy(TRRSeam(), hooks);
  StartService(2, "https://doh.test:8443/dns-query");
  // Nothing exists until it is asked for; InitTRRConnectionInfo starts the proxy lookup that leads
  // to it.
  EXPECT_FALSE(mService->DefaultConnectionInfo());

  sProxyAnswer = {BQ_OK, ""};
  mService->InitTRRConnectionInfo(true);
  RefPtr<bqHttpConnectionInfo> info = mService->DefaultConnectionInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ("doh.test", info->GetOrigin());
  EXPECT_EQ(8443, info->OriginPort());
  EXPECT_TRUE(info->EndToEndSSL());

  // After a failed lookup the service must drop the information it had, not go on with the old
  // one.
  sProxyAnswer = {BQ_ERROR_PROXY_CONNECTION_REFUSED, ""};
  mService->OnProxyConfigChanged();
  EXPECT_FALSE(mService->DefaultConnectionInfo());
}

// ---- The hosts file

TEST(HostsFileParser, NamesAfterTheAddressAreTakenAndCommentsIgnored) {
  // Covers the awkward forms: comments on their own line and after names, a tab as separator, CRLF
  // at the end, leading blanks and an IPv6 address in front. "bad/name", "fe80::1" and
  // "with:colon" are no host names and are left out, without losing "ok.lan" between them.
  const std::string text =
      "# a comment line\n"
      "192.168.1.5 printer nas # the office\n"
      "10.0.0.1\tbad/name ok.lan fe80::1 with:colon\r\n"
      "  ::1 localhost6\n";
  std::vector<std::string> names;
  ParseHostsText(text, [&](const std::vector<std::string>& aBatch) {
    names.insert(names.end(), aBatch.begin(), aBatch.end());
    return true;
  });
  EXPECT_EQ((std::vector<std::string>{"printer", "nas", "ok.lan", "localhost6"}), names);
}

// A batch is handed over once it holds more than 100 names, so at 101. Of 250 names, two batches
// take 202 and the last carries the remaining 48.
TEST(HostsFileParser, BatchesAreHandedOverPastAHundredNames) {
  std::string text = "10.0.0.1";
  for (int i = 0; i < 250; ++i) text += " h" + std::to_string(i);
  std::vector<size_t> batches;
  ParseHostsText(text, [&](const std::vector<std::string>& aBatch) {
    batches.push_back(aBatch.size());
    return true;
  });
  EXPECT_EQ((std::vector<size_t>{101, 101, 48}), batches);
}

TEST(HostsFileParser, TheFileIsFoundInTheSystemFolder) {
  // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
  char pattern[] = "/tmp/hostsXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  const std::string root = pattern;
  ASSERT_EQ(0, mkdir((root + "/drivers").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root + "/drivers/etc").c_str(), 0700));
  FILE* file = fopen((root + "/drivers/etc/hosts").c_str(), "w");
  ASSERT_NE(nullptr, file);
  fputs("127.0.0.1 router.lan\n", file);
  fclose(file);
  // Makes the temporary folder the system folder, so the lookup below leads to the file just
  // written.
  winpal::SetSystemDirectoryRoot(root);
  char folder[MAX_PATH + 1];
  ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, folder, CSIDL_SYSTEM, FALSE));
  EXPECT_FALSE(SHGetSpecialFolderPathA(nullptr, folder, 38, FALSE));
  // Asked again because the refused call may have changed the buffer.
  ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, folder, CSIDL_SYSTEM, FALSE));
  std::vector<std::string> names;
  // Joined with Windows separators although the folder lies on a path with slashes, so the test
  // also covers the translation between the two.
  EXPECT_TRUE(ParseHostsFile(std::string(folder) + "\\drivers\\etc\\hosts",
                             [&](const std::vector<std::string>& aBatch) {
                               // Plain assignment is enough, as a single name arrives in a single
                               // batch.
                               names = aBatch;
                               return true;
                             }));
  EXPECT_EQ(std::vector<std::string>{"router.lan"}, names);
  winpal::ResetHostSettings();
  // rmdir removes only empty folders, so the file goes first and then the folders from the
  // innermost outwards.
  unlink((root + "/drivers/etc/hosts").c_str());
  rmdir((root + "/drivers/etc").c_str());
  rmdir((root + "/drivers").c_str());
  rmdir(root.c_str());
}

}  // namespace
}  // namespace halvane::net::testing

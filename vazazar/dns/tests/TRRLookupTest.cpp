// Lookups through the DNS service and the host resolver with a real TRR service: which road a
// lookup takes by the request's and the service's modes, exclusions, parental controls and the
// confirmation state; what a failed DNS-over-HTTPS attempt leads to; the service's TRR
// read-outs and the bootstrap address. The DoH server is the test "https" channel; the native
// road is the scripted resolver.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "modules/libpref/store/Preferences.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/dns/DNSService.h"
#include "vazazar/dns/tests/TRRTestSupport.h"

namespace halvane::net::testing {
namespace {

// The two roads answer with different addresses, so a test can tell from the address alone which
// road a lookup took.
constexpr const char* kTRRAddress = "192.0.2.1";
constexpr const char* kNativeAddress = "198.51.100.1";
constexpr const char* kServerURI = "https://doh.test/dns-query";

// The hooks below are plain functions and capture nothing, so the tests steer them through these
// three flags. SetUp puts them back to awake, connected and no parental controls before each test.
std::atomic<bool> sSleeping{false};
std::atomic<bool> sConnected{true};
std::atomic<bool> sParentalControls{false};
// The DNS service may make one TRR service per arming; a DNS service made by anything else (the
// process's own, through a cache clear) gets none.
std::atomic<bool> sTRRServiceArmed{false};

bool Sleeping() { return sSleeping; }
// Goes into the isOffline hook, so its constant false means "not offline". Tests vary connectivity
// through sConnected only.
bool Online() { return false; }
bool Connected() { return sConnected; }
bool ParentalControls(bool) { return sParentalControls; }

// The TRR service of the DNS service under test, with its work on the main thread.
bqresult MakeTRRService(RefPtr<ResolverTRRService>* aService) {
  // The exchange tests and clears the permission in one step, so one arming yields one service and
  // a second call gets BQ_ERROR_NOT_IMPLEMENTED.
  if (!sTRRServiceArmed.exchange(false)) return BQ_ERROR_NOT_IMPLEMENTED;
  RefPtr<TRRService> service = new TRRService();
  service->UseMainThreadForTasks();
  *aService = service.get();
  return BQ_OK;
}

// Stands in for MakeTRRService where a test wants a DNS service without a TRR service. It leaves
// the out pointer as it was.
bqresult RefuseTRRService(RefPtr<ResolverTRRService>*) { return BQ_ERROR_NOT_IMPLEMENTED; }

// Fixture for whole lookups. A test sets preferences, calls StartDNS, resolves and calls
// StopService, and may repeat that for each row of a table. Preferences, mHeld and mHeldAll carry
// over from row to row, while the DoH table is emptied by StopService.
class TRRLookupTest : public TRRTest {
 protected:
  void SetUp() override {
    TRRTest::SetUp();
    sSleeping = false;
    sConnected = true;
    sParentalControls = false;
    // Works on a copy of the hooks in force, so those not replaced here stay as they were.
    DNSHooks hooks = GetDNSHooks();
    hooks.isSystemSleeping = Sleeping;
    hooks.isOffline = Online;
    hooks.hasConnectivity = Connected;
    hooks.newTRRService = MakeTRRService;
    // Held in an optional member because the override has to last beyond SetUp, until TearDown
    // resets it.
    mLookupHooks.emplace(DNSSeam(), hooks);
    TRRHooks trr = GetTRRHooks();
    trr.parentalControlsEnabled = ParentalControls;
    mParentalHooks.emplace(TRRSeam(), trr);
    // One family keeps to one request per attempt; the hosts file stays out of the exclusions;
    // confirmation is off unless a test wants it; time-outs only catch hangs.
    SetBool("network.dns.disableIPv6", true);
    SetBool("network.trr.exclude-etc-hosts", false);
    SetString("network.trr.confirmationNS", "skip");
    SetInt("network.trr.request_timeout_ms", int32_t(kHangMs));
    SetInt("network.trr.request_timeout_mode_trronly_ms", int32_t(kHangMs));
    SetInt("network.trr.strict_fallback_request_timeout_ms", int32_t(kHangMs));
    // Set ahead of StartDNS so that the service has an endpoint from its start.
    SetString("network.trr.uri", kServerURI);
    // With the blocklist on, one failed lookup would keep its host from DNS over HTTPS afterwards.
    // The test about that effect turns it on again.
    SetBool("network.trr.temp_blocklist", false);
  }

  // The services stop while the hooks they were made with are still installed. The overrides then
  // go in the reverse order of their making, and the base class comes last. After a test that
  // stopped the service itself, StopService finds null pointers and skips them.
  void TearDown() override {
    StopService();
    mParentalHooks.reset();
    mLookupHooks.reset();
    TRRTest::TearDown();
  }

  // In this helper and the next two, a failed ASSERT leaves only the helper and the test runs on,
  // though it is marked as failed.
  void SetBool(const char* aName, bool aValue) {
    ASSERT_EQ(BQ_OK, Preferences::SetBoolValue(aName, aValue));
  }
  void SetInt(const char* aName, int32_t aValue) {
    ASSERT_EQ(BQ_OK, Preferences::SetIntValue(aName, aValue));
  }
  void SetString(const char* aName, const char* aValue) {
    ASSERT_EQ(BQ_OK, Preferences::SetCStringValue(aName, bqDependentCString(aValue)));
  }

  // A DNS service with a TRR service in aMode and a fresh DoH server: aHosts answer kTRRAddress
  // over DNS over HTTPS and kNativeAddress natively; at the DoH server other names get NXDOMAIN,
  // names starting "broken" a 404, the names in mHeld no answer (but NXDOMAIN to AAAA
  // questions, which a failed A question is followed by) and those in mHeldAll none at all.
  void StartDNS(int32_t aMode, const std::vector<std::string>& aHosts) {
    // Rows reuse host names and AddressQuestions counts over the requests the handler has kept, so
    // each start needs an empty handler.
    DoHTestHandler::Get()->Reset();
    // The responder captures the fixture, not a copy of its tables, so names added to mTable or
    // mHeld after StartDNS still count when a question arrives.
    DoHTestHandler::Get()->SetResponder([this](const DoHRequest& aRequest) {
      std::string name;
      uint16_t type = 0;
      DoHResponse response;
      // A message that does not parse as a question gets the default response, with neither name
      // nor type to look up.
      if (!ParseQuestion(aRequest.message, &name, &type)) return response;
      // Position 0 makes this a prefix test: "broken1.test" matches, "unbroken.test" would not.
      if (name.find("broken") == 0) {
        response.status = 404;
        return response;
      }
      // Type 28 is AAAA. For a name in mHeld, the A question hangs while the AAAA question falls
      // through to mTable; a name in mHeldAll hangs for both.
      if ((mHeld.count(name) && type != 28) || mHeldAll.count(name)) {
        response.hold = true;
        return response;
      }
      return mTable(aRequest);
    });
    // The mode is in place before the service is made, so the service starts in it instead of
    // changing to it.
    SetInt("network.trr.mode", aMode);
    // Each host becomes known on both roads, so a lookup succeeds whichever it takes and the
    // address shows which one it was.
    for (const std::string& host : aHosts) {
      mTable.Add(host, 1, {{host, 1, 60, IPv4Data(kTRRAddress)}});
      ScriptedResolver::Get().Answer(host, {kNativeAddress});
    }
    // Armed right before the DNS service is made, so that the single permission goes to this one.
    sTRRServiceArmed = true;
    mDNSService = DNSService::CreateForTesting();
    ASSERT_EQ(BQ_OK, mDNSService->Init());
    // The cast holds because MakeTRRService creates a TRRService. Where the hook refused,
    // Instance() is null and mService becomes null too, which is why tests assert mService after
    // the start.
    mService = static_cast<TRRService*>(ResolverTRRService::Instance());
  }

  // Ends one run so that StartDNS can begin another. The TRR service hears of the shutdown before
  // the DNS service is shut down, and both pointers are cleared so that a second call does nothing
  // to them.
  void StopService() {
    if (mService) {
      (void)mService->Observe(nullptr, "kelcom-shutdown-threads", nullptr);
      mService = nullptr;
    }
    if (mDNSService) (void)mDNSService->Shutdown();
    mDNSService = nullptr;
    // Drops the hosts of this run. Without it, a name given to one row would still resolve over
    // DNS over HTTPS in the next.
    mTable = TableResponder();
  }

  // The status ResolveHost returned; when it started or answered the lookup, *aListener has
  // its one completion.
  bqresult Resolve(const char* aHost, uint32_t aFlags, RefPtr<RecordingListener>* aListener) {
    *aListener = new RecordingListener();
    // Keeps the cancelable alive while the lookup runs; nothing here cancels through it.
    RefPtr<bqICancelable> request;
    const bqresult rv = mDNSService->AsyncResolveWithAttributes(
        bqCString(aHost), 0, aFlags, "", -1, *aListener, BQ_GetCurrentThread(),
        DNSOriginAttributes(), getter_AddRefs(request));
    // A lookup refused at the call brings no completion, so waiting for one would only run into
    // the time limit. EXPECT is used because an ASSERT cannot return from a function with a
    // result.
    if (BQ_SUCCEEDED(rv)) {
      EXPECT_TRUE((*aListener)->WaitFor(1)) << aHost;
    }
    return rv;
  }

  // DoH address questions sent for aHost.
  size_t AddressQuestions(const std::string& aHost) {
    size_t count = 0;
    for (const DoHRequest& request : DoHTestHandler::Get()->Requests()) {
      std::string name;
      uint16_t type = 0;
      // Only type 1, the A question, is counted. One attempt asking for both families therefore
      // still counts as one, which lets tests read the result as the number of attempts.
      if (ParseQuestion(request.message, &name, &type) && name == aHost && type == 1) ++count;
    }
    return count;
  }

  TableResponder mTable;
  // Names whose questions the DoH server leaves open: mHeld for all but AAAA, mHeldAll for every
  // type. StopService does not clear them.
  std::set<std::string> mHeld, mHeldAll;
  RefPtr<DNSService> mDNSService;
  std::optional<halvane::AutoSeamOverride<DNSHooks>> mLookupHooks;
  std::optional<halvane::AutoSeamOverride<TRRHooks>> mParentalHooks;
};

// A request's own TRR mode travels inside the resolve flags, shifted up by 11 bits, so it can be
// passed to Resolve as aFlags.
constexpr uint32_t kRequestFirst = TRR_FIRST_MODE << 11;
constexpr uint32_t kRequestDisabled = TRR_DISABLED_MODE << 11;

// Each row runs one lookup on a fresh service and checks the road from four sides: the address,
// the questions sent, the native calls and what the record says of itself. An exclusion turns the
// effective mode into TRR_DISABLED_MODE, so even a trr-only service goes native. The disable flag
// leaves the mode as it is, so trr-first goes native but trr-only has no road left and refuses.
TEST_F(TRRLookupTest, TheRoadFollowsTheModesExclusionsAndParentalControls) {
  enum Road { ViaTRR, ViaNative, Refused };
  struct Row {
    const char* what;
    int32_t serviceMode;
    uint32_t flags;
    const char* host;
    bool parentalControls;
    Road road;
    uint32_t effectiveMode;
    uint32_t skipReason;
  } rows[] = {
      {"trr-first service", MODE_TRRFIRST, 0, "a.test", false, ViaTRR, TRR_FIRST_MODE, TRR_OK},
      {"trr-only service", MODE_TRRONLY, 0, "a.test", false, ViaTRR, TRR_ONLY_MODE, TRR_OK},
      {"native-only service", MODE_NATIVEONLY, 0, "a.test", false, ViaNative, TRR_DISABLED_MODE,
       TRR_MODE_NOT_ENABLED},
      {"service off", MODE_TRROFF, 0, "a.test", false, ViaNative, TRR_DISABLED_MODE,
       TRR_OFF_EXPLICIT},
      {"service off beats a trr-first request", MODE_TRROFF, kRequestFirst, "a.test", false,
       ViaNative, TRR_DISABLED_MODE, TRR_OFF_EXPLICIT},
      {"trr-first request, native-only service", MODE_NATIVEONLY, kRequestFirst, "a.test", false,
       ViaTRR, TRR_FIRST_MODE, TRR_OK},
      {"disabled request", MODE_TRRONLY, kRequestDisabled, "a.test", false, ViaNative,
       TRR_DISABLED_MODE, TRR_REQ_MODE_DISABLED},
      {"disable flag, trr-first", MODE_TRRFIRST, RESOLVE_DISABLE_TRR, "a.test", false, ViaNative,
       TRR_FIRST_MODE, TRR_DISABLED_FLAG},
      {"disable flag, trr-only", MODE_TRRONLY, RESOLVE_DISABLE_TRR, "a.test", false, Refused,
       TRR_ONLY_MODE, TRR_DISABLED_FLAG},
      {"excluded parent domain, trr-first", MODE_TRRFIRST, 0, "www.lan.test", false, ViaNative,
       TRR_DISABLED_MODE, TRR_EXCLUDED},
      {"excluded name, trr-only", MODE_TRRONLY, 0, "lan.test", false, ViaNative,
       TRR_DISABLED_MODE, TRR_EXCLUDED},
      {"parental controls", MODE_TRRONLY, 0, "a.test", true, ViaNative, TRR_DISABLED_MODE,
       TRR_PARENTAL_CONTROL},
  };
  SetString("network.trr.excluded-domains", "lan.test");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Set before the start so that the new service finds it. A running service needs
    // ReloadParentalControlEnabled, as a later test shows.
    sParentalControls = row.parentalControls;
    // Native calls are measured as a difference, so calls made for earlier rows do not count.
    const uint32_t nativeBefore = ScriptedResolver::Get().Calls();
    StartDNS(row.serviceMode, {row.host});
    ASSERT_TRUE(mService);
    RefPtr<RecordingListener> listener;
    const bqresult rv = Resolve(row.host, row.flags, &listener);
    const uint32_t nativeCalls = ScriptedResolver::Get().Calls() - nativeBefore;
    // A refusal is the return value of the call itself. There is no completion and no record, so
    // the checks further down do not apply.
    if (row.road == Refused) {
      EXPECT_EQ(BQ_ERROR_UNKNOWN_HOST, rv);
      EXPECT_EQ(0u, nativeCalls);
      EXPECT_EQ(0u, AddressQuestions(row.host));
      // The continue skips the stop at the end of the loop, so this row has to stop its service
      // here.
      StopService();
      continue;
    }
    ASSERT_EQ(BQ_OK, rv);
    ASSERT_EQ(BQ_OK, listener->Status(0));
    const bool trr = row.road == ViaTRR;
    EXPECT_EQ(std::vector<std::string>{trr ? kTRRAddress : kNativeAddress},
              listener->Addresses(0));
    EXPECT_EQ(trr ? 1u : 0u, AddressQuestions(row.host));
    // A TTL renewal may follow a native answer; a TRR answer never goes native.
    if (trr) {
      EXPECT_EQ(0u, nativeCalls);
    }
    bqCOMPtr<bqIDNSAddrRecord> record = QueryTo<bqIDNSAddrRecord>(listener->Record(0).get());
    ASSERT_TRUE(record);
    // The out values start wrong on purpose: isTRR as the opposite of what is expected, the
    // numbers at 99. A getter that returned BQ_OK without writing would be caught.
    bool isTRR = !trr;
    uint32_t mode = 99, reason = 99;
    EXPECT_EQ(BQ_OK, record->IsTRR(&isTRR));
    EXPECT_EQ(BQ_OK, record->GetEffectiveTRRMode(&mode));
    EXPECT_EQ(BQ_OK, record->GetTrrSkipReason(&reason));
    EXPECT_EQ(trr, isTRR);
    EXPECT_EQ(row.effectiveMode, mode);
    EXPECT_EQ(row.skipReason, reason);
    StopService();
  }
}

// The DoH server could answer b.test, so the native address and the count of zero questions show
// that the lookup was never tried there. The three rows differ only in the reason recorded for
// skipping it.
TEST_F(TRRLookupTest, AnUnconfirmedResolverSendsTrrFirstLookupsNative) {
  // The confirmation question is held, so the service stays in CONFIRM_TRYING_OK; waiting for
  // confirmation makes that "not enabled" for trr-first lookups.
  SetString("network.trr.confirmationNS", "confirm.test");
  SetBool("network.trr.wait-for-confirmation", true);
  mHeld.insert("confirm.test");
  struct Row {
    const char* what;
    bool sleeping;
    bool connected;
    uint32_t skipReason;
  } rows[] = {
      {"awake and connected", false, true, TRR_NOT_CONFIRMED},
      {"asleep", true, true, TRR_SYSTEM_SLEEP_MODE},
      {"without connectivity", false, false, TRR_BROWSER_IS_OFFLINE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StartDNS(MODE_TRRFIRST, {"b.test"});
    ASSERT_TRUE(mService);
    // Checked while the hooks still report awake and connected, so all rows start from the same
    // confirmation state.
    EXPECT_EQ(CONFIRM_TRYING_OK, mService->ConfirmationStateNow());
    // Changed only after the start, so that sleep or lost connectivity meets a service already
    // waiting for its confirmation.
    sSleeping = row.sleeping;
    sConnected = row.connected;
    RefPtr<RecordingListener> listener;
    ASSERT_EQ(BQ_OK, Resolve("b.test", 0, &listener));
    EXPECT_EQ(std::vector<std::string>{kNativeAddress}, listener->Addresses(0));
    EXPECT_EQ(0u, AddressQuestions("b.test"));
    bqCOMPtr<bqIDNSAddrRecord> record = QueryTo<bqIDNSAddrRecord>(listener->Record(0).get());
    ASSERT_TRUE(record);
    uint32_t reason = 0;
    EXPECT_EQ(BQ_OK, record->GetTrrSkipReason(&reason));
    EXPECT_EQ(row.skipReason, reason);
    // Back to normal before the shutdown and before the next row starts its service.
    sSleeping = false;
    sConnected = true;
    // The held question is let go once the service has stopped (no retry follows), or its
    // channel and request would outlive the test.
    RefPtr<TRR> probe = mService->ConfirmationTaskForTesting();
    StopService();
    if (probe) probe->CancelRequest(BQ_ERROR_ABORT);
    // Runs the events left by the cancelled request until the queue is empty. The limit of 1000
    // keeps events that post new events from looping for ever.
    for (int i = 0; i < 1000 && ProcessNextEventOn(nullptr, false); ++i) {
    }
  }
}

// Shows how the two preferences shape a failure. With retries on, "broken2.test" gets a 404, is
// asked again, gets another 404 and goes native: two questions. NXDOMAIN is not tried again, so
// "gone2.test" goes native after one. Strict fallback ends "broken3.test" after its two attempts,
// and trr-only ends "broken4.test" after one.
TEST_F(TRRLookupTest, AFailedAttemptIsRetriedOrFallsBackByThePreferences) {
  struct Row {
    const char* what;
    int32_t serviceMode;
    const char* host;  // "broken..." answers 404, "gone..." NXDOMAIN
    bool retryRecoverable;
    bool strictFallback;
    bqresult status;
    size_t attempts;  // DoH address questions
    bool native;
  } rows[] = {
      {"NXDOMAIN goes native", MODE_TRRFIRST, "gone1.test", false, false, BQ_OK, 1, true},
      {"NXDOMAIN in strict mode goes native without a second attempt", MODE_TRRFIRST,
       "gone2.test", true, false, BQ_OK, 1, true},
      {"a server error goes native", MODE_TRRFIRST, "broken1.test", false, false, BQ_OK, 1, true},
      {"a recoverable error is tried twice, then native", MODE_TRRFIRST, "broken2.test", true,
       false, BQ_OK, 2, true},
      {"strict fallback gives up after the second attempt", MODE_TRRFIRST, "broken3.test", true,
       true, BQ_ERROR_UNKNOWN_HOST, 2, false},
      {"trr-only never goes native", MODE_TRRONLY, "broken4.test", false, false,
       BQ_ERROR_UNKNOWN_HOST, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetBool("network.trr.retry_on_recoverable_errors", row.retryRecoverable);
    SetBool("network.trr.strict_native_fallback", row.strictFallback);
    // No host is given to the DoH table, so the "gone" names get NXDOMAIN there. The native answer
    // alone is scripted below.
    StartDNS(row.serviceMode, {});
    ScriptedResolver::Get().Answer(row.host, {kNativeAddress});
    const uint32_t nativeBefore = ScriptedResolver::Get().Calls();
    RefPtr<RecordingListener> listener;
    // The call succeeds even in rows that end in an error, because that error reaches the listener
    // later, unlike the refusal in the first test.
    ASSERT_EQ(BQ_OK, Resolve(row.host, 0, &listener));
    EXPECT_EQ(row.status, listener->Status(0));
    EXPECT_EQ(row.attempts, AddressQuestions(row.host));
    // Tests for more calls, not for exactly one, since a renewal may follow a native answer.
    EXPECT_EQ(row.native, ScriptedResolver::Get().Calls() > nativeBefore);
    if (row.native) {
      EXPECT_EQ(std::vector<std::string>{kNativeAddress}, listener->Addresses(0));
    }
    StopService();
  }
}

// Covers the read-outs twice, with a TRR service and without one. In between, the server's own
// name is resolved from the bootstrap preference.
TEST_F(TRRLookupTest, TheServiceReadsOutItsTRRServiceAndBootstrapsTheServersName) {
  SetString("network.trr.bootstrapAddr", "192.0.2.53");
  StartDNS(MODE_TRRONLY, {"a.test"});
  ASSERT_TRUE(mService);
  std::string text;
  uint32_t value = 99;
  EXPECT_EQ(BQ_OK, mDNSService->GetCurrentTrrURI(text));
  EXPECT_EQ(kServerURI, text);
  EXPECT_EQ(BQ_OK, mDNSService->GetTrrDomain(text));
  EXPECT_EQ("doh.test", text);
  EXPECT_EQ(BQ_OK, mDNSService->GetTRRDomainKey(text));
  // The key ends in the mode: "_3" for this trr-only service, "_2" in the samples of the trr-first
  // tests.
  EXPECT_EQ("(other)_3", text);
  EXPECT_EQ(BQ_OK, mDNSService->GetCurrentTrrMode(&value));
  EXPECT_EQ(uint32_t(MODE_TRRONLY), value);
  EXPECT_EQ(BQ_OK, mDNSService->GetCurrentTrrConfirmationState(&value));
  // SetUp sets the confirmation name to "skip", so there is no confirmation to report on.
  EXPECT_EQ(uint32_t(CONFIRM_DISABLED), value);
  // An arbitrary value that only has to come back unchanged.
  EXPECT_EQ(BQ_OK, mDNSService->SetHeuristicDetectionResult(7));
  EXPECT_EQ(BQ_OK, mDNSService->GetHeuristicDetectionResult(&value));
  EXPECT_EQ(7u, value);
  sParentalControls = true;
  EXPECT_EQ(BQ_OK, mDNSService->ReloadParentalControlEnabled());
  EXPECT_TRUE(mService->ParentalControlEnabled());
  // Turned off and reloaded before the lookup below, which parental controls would otherwise send
  // to the native road.
  sParentalControls = false;
  EXPECT_EQ(BQ_OK, mDNSService->ReloadParentalControlEnabled());

  // The server's own name answers with the bootstrap address, without a lookup.
  const uint32_t nativeBefore = ScriptedResolver::Get().Calls();
  RefPtr<RecordingListener> listener;
  ASSERT_EQ(BQ_OK, Resolve("doh.test", 0, &listener));
  EXPECT_EQ(std::vector<std::string>{"192.0.2.53"}, listener->Addresses(0));
  EXPECT_EQ(nativeBefore, ScriptedResolver::Get().Calls());
  EXPECT_EQ(0u, AddressQuestions("doh.test"));
  StopService();

  // Without a TRR service every read-out says so and lookups go native.
  DNSHooks hooks = GetDNSHooks();
  // The copy holds the hooks SetUp installed, so only the making of the TRR service changes.
  hooks.newTRRService = RefuseTRRService;
  // Nested inside the fixture's override. It ends with the test body, before TearDown resets the
  // outer one, so the hooks are restored in the right order.
  halvane::AutoSeamOverride<DNSHooks> refuse(DNSSeam(), hooks);
  StartDNS(MODE_TRRONLY, {"a.test"});
  EXPECT_FALSE(ResolverTRRService::Instance());
  bqresult status = BQ_OK;
  // text still holds the domain key from above, so an empty result shows that the getter cleared
  // it.
  EXPECT_EQ(BQ_OK, mDNSService->GetCurrentTrrURI(text));
  EXPECT_EQ("", text);
  EXPECT_EQ(BQ_OK, mDNSService->GetCurrentTrrMode(&value));
  EXPECT_EQ(0u, value);
  EXPECT_EQ(BQ_OK, mDNSService->GetCurrentTrrConfirmationState(&value));
  EXPECT_EQ(0u, value);
  // URI, mode and confirmation state read as empty or 0 with BQ_OK. These three have no such
  // default and return BQ_ERROR_NOT_AVAILABLE.
  EXPECT_EQ(BQ_ERROR_NOT_AVAILABLE, mDNSService->GetHeuristicDetectionResult(&value));
  EXPECT_EQ(BQ_ERROR_NOT_AVAILABLE, mDNSService->GetLastConfirmationStatus(&status));
  EXPECT_EQ(BQ_ERROR_NOT_AVAILABLE, mDNSService->GetLastConfirmationSkipReason(&value));
  // The preference still says trr-only, yet the lookup goes native, because no TRR service is
  // there to apply the mode.
  ASSERT_EQ(BQ_OK, Resolve("a.test", 0, &listener));
  EXPECT_EQ(std::vector<std::string>{kNativeAddress}, listener->Addresses(0));
  StopService();
}

// Looks up a record of type 65 (HTTPS) with the service on and off. With it off, the call itself
// fails and the listener is never used.
TEST_F(TRRLookupTest, HTTPSRecordsNeedDNSOverHTTPSWhereTheSystemCannotAnswerThem) {
  struct Row {
    const char* what;
    int32_t serviceMode;
    bqresult resolved;
  } rows[] = {
      {"trr-only answers", MODE_TRRONLY, BQ_OK},
      {"service off refuses", MODE_TRROFF, BQ_ERROR_UNKNOWN_HOST},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StartDNS(row.serviceMode, {});
    // Added after StartDNS, which works because the responder reads mTable only when a question
    // comes in.
    mTable.Add("svc.test", 65, {{"svc.test", 65, 300, HTTPSData(1, "alt.test", {"192.0.2.9"})}});
    RefPtr<RecordingListener> listener = new RecordingListener();
    RefPtr<bqICancelable> request;
    // Calls the service directly because Resolve asks with type 0, the address lookup.
    const bqresult rv = mDNSService->AsyncResolveWithAttributes(
        bqCString("svc.test"), RESOLVE_TYPE_HTTPSSVC, 0, "", -1, listener, BQ_GetCurrentThread(),
        DNSOriginAttributes(), getter_AddRefs(request));
    EXPECT_EQ(row.resolved, rv);
    if (BQ_SUCCEEDED(rv)) {
      ASSERT_TRUE(listener->WaitFor(1));
      EXPECT_EQ(BQ_OK, listener->Status(0));
      bqCOMPtr<bqIDNSHTTPSSVCRecord> https =
          QueryTo<bqIDNSHTTPSSVCRecord>(listener->Record(0).get());
      ASSERT_TRUE(https);
      std::vector<SVCBEntry> records;
      ASSERT_EQ(BQ_OK, https->GetRecords(&records));
      ASSERT_EQ(1u, records.size());
      EXPECT_EQ("alt.test", records[0].targetName);
      bool isTRR = false;
      EXPECT_EQ(BQ_OK, https->IsTRR(&isTRR));
      EXPECT_TRUE(isTRR);
    }
    StopService();
  }
}

// Shuts the service down in the middle of a DNS-over-HTTPS attempt. The listener must still get
// its completion, and the scripted native answer must stay unused.
TEST_F(TRRLookupTest, ALookupCancelledByShutdownIsAnsweredAndNotStartedAgain) {
  // A trr-first lookup whose DNS-over-HTTPS question is still out when the service shuts down
  // fails; the native road it would fall back to is closed by then.
  mHeld.insert("slow.test");
  StartDNS(MODE_TRRFIRST, {});
  ScriptedResolver::Get().Answer("slow.test", {kNativeAddress});
  RefPtr<RecordingListener> listener = new RecordingListener();
  RefPtr<bqICancelable> request;
  ASSERT_EQ(BQ_OK, mDNSService->AsyncResolveWithAttributes(
                       bqCString("slow.test"), 0, 0, "", -1, listener, BQ_GetCurrentThread(),
                       DNSOriginAttributes(), getter_AddRefs(request)));
  // The question has to be at the server before the shutdown, or the test would not cover an
  // attempt in progress.
  ASSERT_TRUE(SpinUntil([&] { return AddressQuestions("slow.test") == 1; }));
  const uint32_t nativeBefore = ScriptedResolver::Get().Calls();
  ASSERT_EQ(BQ_OK, mDNSService->Shutdown());
  ASSERT_TRUE(listener->WaitFor(1));
  EXPECT_EQ(BQ_ERROR_UNKNOWN_HOST, listener->Status(0));
  EXPECT_EQ(nativeBefore, ScriptedResolver::Get().Calls());
  // Shuts the DNS service down a second time, ignoring the result, and tells the TRR service and
  // clears the pointers.
  StopService();
}

// One failed trr-first lookup leaves two traces: telemetry samples about both roads, and an entry
// for the host in the temporary blocklist.
TEST_F(TRRLookupTest, AFallbackIsCountedAndKeepsTheHostFromDNSOverHTTPSForAWhile) {
  SetBool("network.trr.temp_blocklist", true);
  SetBool("network.trr.retry_on_recoverable_errors", true);
  StartDNS(MODE_TRRFIRST, {});
  ScriptedResolver::Get().Answer("broken5.test", {kNativeAddress});
  RefPtr<RecordingListener> listener;
  ASSERT_EQ(BQ_OK, Resolve("broken5.test", 0, &listener));
  EXPECT_EQ(std::vector<std::string>{kNativeAddress}, listener->Addresses(0));
  const std::vector<std::string> samples = Samples();
  // Compares whole samples, so the "|" at the end of some of the strings is part of the match.
  auto counted = [&](const std::string& aSample) {
    return std::find(samples.begin(), samples.end(), aSample) != samples.end();
  };
  // The label set of a trr-first service; both attempts answered 404 (reason 27).
  for (const char* sample : {"dns.lookupDisposition|(other)_2|trrFail",
                             "dns.lookupDisposition|(other)_2|osOK",
                             "dns.trrFirst|(other)_2|NativeAfterTRR",
                             "dns.trrSkipReasonTrrFirst|(other)_2|",
                             "dns.trrSkipReasonNativeSuccess|(other)_2|",
                             "dns.trrSkipReasonRetryFailed|(other)_2|",
                             "dns.trrSkipReasonStrictMode|(other)_2|27|"}) {
    EXPECT_TRUE(counted(sample)) << sample;
  }
  EXPECT_TRUE(mService->IsTemporarilyBlocked("broken5.test", "", false, false));
  StopService();
}

// Both rows time out twice and differ only in the preference that lets strict mode go native after
// time-outs.
TEST_F(TRRLookupTest, TimeOutsOfBothAttemptsGoNativeInStrictModeOnlyWhenAllowed) {
  // Both families are asked and neither answers, so each attempt ends in a time-out.
  SetBool("network.dns.disableIPv6", false);
  SetBool("network.trr.retry_on_recoverable_errors", true);
  SetBool("network.trr.strict_native_fallback", true);
  // Shortens one time-out from the kHangMs of SetUp. The attempts have to end by this one, as the
  // general request time-out keeps its long value.
  SetInt("network.trr.strict_fallback_request_timeout_ms", 200);
  struct Row {
    const char* host;
    bool allowTimeouts;
    bqresult status;
  } rows[] = {
      {"late1.test", true, BQ_OK},
      {"late2.test", false, BQ_ERROR_UNKNOWN_HOST},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    SetBool("network.trr.strict_native_fallback_allow_timeouts", row.allowTimeouts);
    // mHeldAll rather than mHeld: with mHeld the AAAA question would get NXDOMAIN, and the attempt
    // would not end purely in a time-out.
    mHeldAll.insert(row.host);
    StartDNS(MODE_TRRFIRST, {});
    ScriptedResolver::Get().Answer(row.host, {kNativeAddress});
    const uint32_t nativeBefore = ScriptedResolver::Get().Calls();
    RefPtr<RecordingListener> listener;
    ASSERT_EQ(BQ_OK, Resolve(row.host, 0, &listener));
    EXPECT_EQ(row.status, listener->Status(0));
    // One A question for each attempt. The AAAA questions sent beside them are not counted.
    EXPECT_EQ(2u, AddressQuestions(row.host));
    EXPECT_EQ(row.allowTimeouts, ScriptedResolver::Get().Calls() > nativeBefore);
    StopService();
  }
}

// The cancel call names the lookup only by its arguments. The exclusion has changed how that
// lookup runs, and the cancel must still arrive at the same record.
TEST_F(TRRLookupTest, CancellingARequestForAnExcludedHostFindsItsRecord) {
  SetString("network.trr.excluded-domains", "lan.test");
  StartDNS(MODE_TRRFIRST, {"x.lan.test"});
  // Closed before the lookup starts, so the native call stays open and there is something to
  // cancel.
  ScriptedResolver::Get().CloseGate();
  RefPtr<RecordingListener> listener = new RecordingListener();
  RefPtr<bqICancelable> request;
  ASSERT_EQ(BQ_OK, mDNSService->AsyncResolveWithAttributes(
                       bqCString("x.lan.test"), 0, 0, "", -1, listener, BQ_GetCurrentThread(),
                       DNSOriginAttributes(), getter_AddRefs(request)));
  // Makes sure the lookup has reached the native resolver before it is cancelled.
  ASSERT_TRUE(ScriptedResolver::Get().WaitForCalls(1));
  EXPECT_EQ(BQ_OK, mDNSService->CancelAsyncResolveWithAttributes(
                       bqCString("x.lan.test"), 0, 0, "", listener, BQ_ERROR_ABORT,
                       DNSOriginAttributes()));
  ASSERT_TRUE(listener->WaitFor(1));
  // The listener gets the very status that was passed to the cancel call.
  EXPECT_EQ(BQ_ERROR_ABORT, listener->Status(0));
  // Opened before the stop so that the native call still waiting at the gate can finish.
  ScriptedResolver::Get().OpenGate();
  StopService();
}

}  // namespace
}  // namespace halvane::net::testing

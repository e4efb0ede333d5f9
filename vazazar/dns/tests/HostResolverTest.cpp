// The resolver and the DNS service over the scripted native resolver (and the override table
// through the real native lookup).
#include <gtest/gtest.h>

#include "kelcom/base/Seam.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/dns/DNSHooks.h"
#include "vazazar/dns/DNSService.h"
#include "vazazar/dns/DNSServiceFront.h"
#include "vazazar/dns/DNSTelemetry.h"
#include "vazazar/dns/HostPrefetch.h"
#include "vazazar/dns/NativeDNSResolverOverride.h"
#include "vazazar/dns/tests/DnsTestSupport.h"

namespace halvane::net {
namespace {

using testing::AdvanceClockSeconds;
using testing::DnsTest;
using testing::RecordingListener;
using testing::ScriptedResolver;

// Records every memory report line as "process|path|kind|units|description".
class RecordingReport final : public bqIHandleReportCallback {
 public:
  // Reference counting comes from this macro and its BQ_IMPL_ISUPPORTS partner below the class.
  // The destructor is private, so a report object has to live in a RefPtr and cannot be put on the
  // stack.
  BQ_DECL_ISUPPORTS
  bqresult Callback(const bqACString& aProcess, const bqACString& aPath, int32_t aKind,
                    int32_t aUnits, int64_t aAmount, const bqACString& aDescription,
                    bqISupports*) override {
    // The text fields go into one string so that a test can compare a whole report line at once.
    // The amount is stored apart, at the same index in mAmounts, because it varies and can only be
    // checked against bounds.
    mLines.push_back(std::string(aProcess.BeginReading(), aProcess.Length()) + "|" +
                     std::string(aPath.BeginReading(), aPath.Length()) + "|" +
                     std::to_string(aKind) + "|" + std::to_string(aUnits) + "|" +
                     std::string(aDescription.BeginReading(), aDescription.Length()));
    mAmounts.push_back(aAmount);
    return BQ_OK;
  }
  std::vector<std::string> mLines;
  std::vector<int64_t> mAmounts;

 private:
  ~RecordingReport() = default;
};
BQ_IMPL_ISUPPORTS(RecordingReport, bqIHandleReportCallback)

class HostResolverTest : public DnsTest {
 protected:
  // The base fixture is set up before the service is created, and TearDown undoes this in reverse.
  // Each test therefore starts with a new, initialized service and an empty cache of its own.
  void SetUp() override {
    DnsTest::SetUp();
    mService = DNSService::CreateForTesting();
    ASSERT_EQ(mService->Init(), BQ_OK);
  }
  void TearDown() override {
    // The gate has to open before Shutdown. A test that stops early on a failed ASSERT may leave a
    // native lookup held there, and Shutdown, which waits for the pool, would then hang.
    ScriptedResolver::Get().OpenGate();
    // Some tests shut the service down themselves or drop mService, hence the null check and the
    // ignored result.
    if (mService) (void)mService->Shutdown();
    mService = nullptr;
    DnsTest::TearDown();
  }

  // An asynchronous lookup whose answer is delivered to the calling (main) thread.
  bqresult Resolve(const char* aHost, RecordingListener* aListener, uint32_t aFlags = 0,
                   uint16_t aType = 0, RefPtr<bqICancelable>* aRequest = nullptr) {
    // The request is held here first because most callers pass no aRequest. Letting it go at the
    // end of this function does not cancel the lookup; the listener is still called back. A
    // refused lookup shows in the returned code and makes no callback.
    RefPtr<bqICancelable> request;
    const bqresult rv = mService->AsyncResolveWithAttributes(
        bqCString(aHost), aType, aFlags, "", -1, aListener, BQ_GetCurrentThread(),
        DNSOriginAttributes(), getter_AddRefs(request));
    if (aRequest) *aRequest = request;
    return rv;
  }

  RefPtr<DNSService> mService;
};

// Names and literals that need no native lookup. The rows cover upper case, a trailing dot, a
// subdomain of localhost and both address families. Each row has a new listener, so its answer is
// at index 0.
TEST_F(HostResolverTest, LiteralsAndLoopbackAnswerAtOnce) {
  struct Row {
    const char* host;
    std::vector<std::string> addresses;
  } rows[] = {
      {"localhost", {"127.0.0.1", "::1"}},     {"LOCALHOST.", {"127.0.0.1", "::1"}},
      {"app.localhost", {"127.0.0.1", "::1"}}, {"10.1.2.3", {"10.1.2.3"}},
      {"2001:db8::7", {"2001:db8::7"}},
  };
  for (const Row& row : rows) {
    RefPtr<RecordingListener> listener = new RecordingListener();
    ASSERT_EQ(Resolve(row.host, listener), BQ_OK);
    ASSERT_TRUE(listener->WaitFor(1));
    EXPECT_EQ(listener->Status(0), BQ_OK) << row.host;
    EXPECT_EQ(listener->Addresses(0), row.addresses) << row.host;
  }
  EXPECT_EQ(ScriptedResolver::Get().Calls(), 0u) << "nothing went to the operating system";

  // The preference is changed while the service is running and takes effect on the next lookup:
  // the same two loopback addresses come back with the IPv6 one first.
  ASSERT_EQ(Preferences::SetBoolValue("network.dns.preferIPv6", true), BQ_OK);
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(Resolve("localhost", listener), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(1));
  EXPECT_EQ(listener->Addresses(0), (std::vector<std::string>{"::1", "127.0.0.1"}));
}

// The closed gate keeps the first lookup in flight for as long as the test needs. Native calls are
// not counted at the end, because the TTL renewal may add one at any moment.
TEST_F(HostResolverTest, ASecondLookupJoinsTheOneInFlightAndBothRunOnce) {
  ScriptedResolver& native = ScriptedResolver::Get();
  native.Answer("join.test", {"192.0.2.10", "2001:db8::10"});
  native.CloseGate();
  RefPtr<RecordingListener> first = new RecordingListener(), second = new RecordingListener();
  ASSERT_EQ(Resolve("join.test", first), BQ_OK);
  // Waiting until the call has reached the gate makes sure that the second request meets a lookup
  // already running, not one still in the queue.
  ASSERT_TRUE(native.WaitForCalls(1));
  // The lower priority does not keep this request apart from the first one: it is expected to get
  // the very same addresses.
  ASSERT_EQ(Resolve("join.test", second, RESOLVE_PRIORITY_LOW), BQ_OK);
  native.OpenGate();
  ASSERT_TRUE(first->WaitFor(1));
  ASSERT_TRUE(second->WaitFor(1));
  EXPECT_EQ(first->Addresses(0), (std::vector<std::string>{"192.0.2.10", "2001:db8::10"}));
  EXPECT_EQ(second->Addresses(0), first->Addresses(0));
  EXPECT_TRUE(first->RanOn(0, BQ_GetCurrentThread())) << "delivered on the caller's target";
  // A later lookup comes from the cache. The only other lookup is the TTL renewal.
  RefPtr<RecordingListener> cached = new RecordingListener();
  ASSERT_EQ(Resolve("join.test", cached), BQ_OK);
  ASSERT_TRUE(cached->WaitFor(1));
  EXPECT_EQ(cached->Status(0), BQ_OK);
  // The counts are read last, after the cached lookup has gone through, so that a repeated
  // delivery to either listener in the meantime would show up here.
  EXPECT_EQ(first->Count(), 1u);
  EXPECT_EQ(second->Count(), 1u);
}

// A listener without a target runs on the resolver thread; it starts a lookup of its own from
// inside the callback, which would deadlock if the resolver's locks were still held.
class ReentrantListener final : public bqIDNSListener {
 public:
  ReentrantListener(DNSService* aService, RecordingListener* aInner)
      : mService(aService), mInner(aInner) {}
  // The reference is added before the pointer is handed out, since the caller owns what it
  // receives. Other interface IDs get a null pointer and an error.
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIDNSListener::kIID)) {
      AddRef();
      *aResult = static_cast<bqIDNSListener*>(this);
      return BQ_OK;
    }
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override {
    // The count is taken from the atomic decrement itself and mRefCnt is not read again. Once this
    // thread has given up its reference, another thread may release the last one and delete the
    // object.
    const uint64_t count = --mRefCnt;
    if (count == 0) delete this;
    return uint32_t(count);
  }
  bqresult OnLookupComplete(bqICancelable*, bqIDNSRecord*, bqresult aStatus) override {
    // The status is stored before the nested lookup starts. The test waits for the inner listener
    // only, and its answer can come only after this store, so the value is in place when the test
    // reads it.
    mStatus.store(aStatus);
    RefPtr<bqICancelable> request;
    // The inner listener gets a null target as well, so its answer is also delivered off the main
    // thread. The result of starting the nested lookup is passed on as the callback's own result.
    return mService->AsyncResolveWithAttributes(bqCString("second.test"), 0, 0, "", -1, mInner,
                                                nullptr, DNSOriginAttributes(),
                                                getter_AddRefs(request));
  }
  // Starts as an error, so a callback that was never made cannot pass for a successful one.
  std::atomic<bqresult> mStatus{BQ_ERROR_UNEXPECTED};

 private:
  ~ReentrantListener() = default;
  // Counting starts at zero; the first RefPtr that takes the object brings it to one.
  std::atomic<uint64_t> mRefCnt{0};
  RefPtr<DNSService> mService;
  RefPtr<RecordingListener> mInner;
};

TEST_F(HostResolverTest, CallbacksRunAfterTheLocksAreReleased) {
  ScriptedResolver::Get().Answer("first.test", {"192.0.2.1"});
  ScriptedResolver::Get().Answer("second.test", {"192.0.2.2"});
  RefPtr<RecordingListener> inner = new RecordingListener();
  RefPtr<ReentrantListener> outer = new ReentrantListener(mService, inner);
  RefPtr<bqICancelable> request;
  ASSERT_EQ(
      mService->AsyncResolveWithAttributes(bqCString("first.test"), 0, 0, "", -1, outer, nullptr,
                                           DNSOriginAttributes(), getter_AddRefs(request)),
      BQ_OK);
  // Waiting for the inner answer covers both lookups, because the second one is started from the
  // first one's callback. A deadlock would show here as a wait that fails.
  ASSERT_TRUE(inner->WaitFor(1));
  EXPECT_EQ(outer->mStatus.load(), BQ_OK);
  EXPECT_EQ(inner->Addresses(0), std::vector<std::string>{"192.0.2.2"});
}

// Checks the limit from both sides: the 150th waiting record is still accepted, and the next
// medium or low one is refused. Joining a known record and high priority are the two ways past a
// full queue.
TEST_F(HostResolverTest, TheQueueRefusesMediumAndLowRequestsAt150Pending) {
  // With no threads open to any priority, one slot is left for medium and low lookups. A single
  // held lookup is then enough to make all later ones wait.
  ASSERT_EQ(Preferences::SetIntValue("network.dns.max_any_priority_threads", 0), BQ_OK);
  ScriptedResolver& native = ScriptedResolver::Get();
  native.CloseGate();
  // One medium record is taken by the single medium/low slot; the next 150 wait.
  std::vector<RefPtr<RecordingListener>> listeners;
  // The loop runs 151 times. q0 occupies the slot and q1 to q150 are the 150 waiting records,
  // which fills the queue exactly.
  for (int i = 0; i <= 150; ++i) {
    listeners.push_back(new RecordingListener());
    const std::string host = "q" + std::to_string(i) + ".test";
    ASSERT_EQ(Resolve(host.c_str(), listeners.back(), RESOLVE_PRIORITY_MEDIUM), BQ_OK) << host;
    // q0 must have left the queue before the others arrive. If it were still waiting, q0 to q149
    // would already make 150 pending records and q150 would be refused.
    if (i == 0) {
      ASSERT_TRUE(native.WaitForCalls(1));
    }
  }
  // One listener serves all three requests below. Two of them are refused and one joins q3, so a
  // total of one callback shows that the refusals were reported by return value alone.
  RefPtr<RecordingListener> refused = new RecordingListener();
  EXPECT_EQ(Resolve("medium.test", refused, RESOLVE_PRIORITY_MEDIUM),
            BQ_ERROR_DNS_LOOKUP_QUEUE_FULL);
  EXPECT_EQ(Resolve("low.test", refused, RESOLVE_PRIORITY_LOW), BQ_ERROR_DNS_LOOKUP_QUEUE_FULL);
  EXPECT_EQ(Resolve("q3.test", refused, RESOLVE_PRIORITY_MEDIUM), BQ_OK)
      << "a record already resolving is joined";
  RefPtr<RecordingListener> high = new RecordingListener();
  EXPECT_EQ(Resolve("high.test", high), BQ_OK) << "high priority is never refused";
  native.OpenGate();
  ASSERT_TRUE(high->WaitFor(1));
  // These names have no scripted answer, so their lookups fail. WaitFor counts deliveries of
  // either kind, which is all that is needed here.
  for (auto& listener : listeners) ASSERT_TRUE(listener->WaitFor(1));
  ASSERT_TRUE(refused->WaitFor(1));
  EXPECT_EQ(refused->Count(), 1u) << "refused requests are never called back";
}

TEST_F(HostResolverTest, OfflineRequestsAnswerOnlyFromTheCache) {
  ScriptedResolver::Get().Answer("cached.test", {"192.0.2.3"});
  RefPtr<RecordingListener> listener = new RecordingListener();
  // The first request finds an empty cache and is refused by return value without a callback. The
  // listener's index 0 is therefore the online lookup that follows, and index 1 the offline one
  // answered from the cache.
  EXPECT_EQ(Resolve("cached.test", listener, RESOLVE_OFFLINE), BQ_ERROR_OFFLINE);
  ASSERT_EQ(Resolve("cached.test", listener), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(1));
  ASSERT_EQ(Resolve("cached.test", listener, RESOLVE_OFFLINE), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(2));
  EXPECT_EQ(listener->Addresses(1), std::vector<std::string>{"192.0.2.3"});

  // The I/O service's offline state makes every lookup offline, localhost aside.
  DNSHooks hooks = GetDNSHooks();
  // The current hooks are copied and one field is replaced, so the others keep working as the
  // fixture left them.
  hooks.isOffline = [] { return true; };
  halvane::AutoSeamOverride offline(DNSSeam(), hooks);
  // No RESOLVE_OFFLINE flag is passed here; the hook alone makes the lookup fail. It makes no
  // callback either, so the localhost answer becomes the listener's third, at index 2.
  EXPECT_EQ(Resolve("uncached.test", listener), BQ_ERROR_OFFLINE);
  ASSERT_EQ(Resolve("localhost", listener), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(3));
  EXPECT_EQ(listener->Status(2), BQ_OK);
}

// Follows one good and one failed record through their lifetimes with a clock moved by hand. All
// requests share one listener, so the index passed to Status is the number of the request minus
// one.
TEST_F(HostResolverTest, GraceAndNegativeRecordsAnswerAndRenewInTheBackground) {
  ScriptedResolver& native = ScriptedResolver::Get();
  // Without the extra lookup that asks for the TTL, each resolution costs one native call, and the
  // call counts below can be exact.
  ASSERT_EQ(Preferences::SetBoolValue("network.dns.get-ttl", false), BQ_OK);
  native.Answer("grace.test", {"192.0.2.4"});
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(Resolve("grace.test", listener), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(1));
  ASSERT_EQ(native.Calls(), 1u);

  // Valid for 60 s, then 600 s of grace: answered at once, renewed behind the caller's back.
  AdvanceClockSeconds(61);
  ASSERT_EQ(Resolve("grace.test", listener), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(2));
  EXPECT_EQ(listener->Status(1), BQ_OK);
  EXPECT_TRUE(native.WaitForCalls(2)) << "the renewal";
  // Counted from the first answer the clock now stands at 661 s, past the 60 + 600 = 660 s that
  // record could last. The record renewed at 61 s is 600 s old and still within its grace time.
  AdvanceClockSeconds(600);
  ASSERT_EQ(Resolve("grace.test", listener), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(3));
  EXPECT_EQ(listener->Status(2), BQ_OK) << "the renewal restarted the lifetime";

  // A failure is cached for 60 s: medium requests get it, high ones look again.
  ASSERT_EQ(Resolve("missing.test", listener, RESOLVE_PRIORITY_MEDIUM), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(4));
  EXPECT_EQ(listener->Status(3), BQ_ERROR_UNKNOWN_HOST);
  // The count is read here instead of being written as a fixed number, because the last grace.test
  // request may have started a renewal of its own that is counted or not by now.
  const uint32_t before = native.Calls();
  ASSERT_EQ(Resolve("missing.test", listener, RESOLVE_PRIORITY_MEDIUM), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(5));
  EXPECT_EQ(listener->Status(4), BQ_ERROR_UNKNOWN_HOST);
  EXPECT_TRUE(native.WaitForCalls(before + 1)) << "a negative answer starts a renewal";
}

// A cache flush must not let an answer obtained before it reach a caller. The answer in flight is
// dropped and the name is asked for again, and the listener hears of the second answer alone.
TEST_F(HostResolverTest, FlushDuringALookupResolvesAgainWithoutCallingBack) {
  ScriptedResolver& native = ScriptedResolver::Get();
  ASSERT_EQ(Preferences::SetBoolValue("network.dns.get-ttl", false), BQ_OK);
  native.Answer("flush.test", {"192.0.2.5"});
  native.CloseGate();
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(Resolve("flush.test", listener), BQ_OK);
  // The flush has to hit a lookup that has already called the native resolver. If it came earlier,
  // a single call would be enough and the count of two below would not be reached.
  ASSERT_TRUE(native.WaitForCalls(1));
  ASSERT_EQ(mService->ClearCache(false), BQ_OK);
  native.OpenGate();
  ASSERT_TRUE(listener->WaitFor(1));
  EXPECT_EQ(native.Calls(), 2u) << "looked up again by the same task";
  EXPECT_EQ(listener->Status(0), BQ_OK);
  EXPECT_EQ(listener->Count(), 1u);
}

// Three callbacks wait on one name: listener a twice, then b. Cancelling by listener must remove
// one entry of a and leave its other entry and b untouched.
TEST_F(HostResolverTest, CancellingTakesOffTheFirstMatchingCallbackOnly) {
  ScriptedResolver& native = ScriptedResolver::Get();
  native.Answer("cancel.test", {"192.0.2.6"});
  native.CloseGate();
  RefPtr<RecordingListener> a = new RecordingListener(), b = new RecordingListener();
  ASSERT_EQ(Resolve("cancel.test", a), BQ_OK);
  ASSERT_EQ(Resolve("cancel.test", a), BQ_OK);
  ASSERT_EQ(Resolve("cancel.test", b), BQ_OK);
  ASSERT_EQ(mService->CancelAsyncResolveWithAttributes(bqCString("cancel.test"), 0, 0, "", a,
                                                       BQ_ERROR_ABORT, DNSOriginAttributes()),
            BQ_OK);
  // The gate is still closed, so this delivery can come only from the cancellation. That fixes the
  // order for a: the abort is at index 0 and the real answer at index 1.
  ASSERT_TRUE(a->WaitFor(1));
  EXPECT_EQ(a->Status(0), BQ_ERROR_ABORT);
  native.OpenGate();
  ASSERT_TRUE(a->WaitFor(2));
  ASSERT_TRUE(b->WaitFor(1));
  EXPECT_EQ(a->Status(1), BQ_OK) << "the second request of the same listener stays";
  EXPECT_EQ(b->Status(0), BQ_OK);

  // A request cancels itself with a failure code only.
  native.CloseGate();
  RefPtr<RecordingListener> c = new RecordingListener();
  RefPtr<bqICancelable> request;
  ASSERT_EQ(Resolve("cancel2.test", c, 0, 0, &request), BQ_OK);
  // BQ_OK is turned down as a reason, and the request stays pending: the next call, with an error
  // code, still cancels it and delivers that code to the listener.
  EXPECT_EQ(request->Cancel(BQ_OK), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(request->Cancel(BQ_ERROR_ABORT), BQ_OK);
  ASSERT_TRUE(c->WaitFor(1));
  EXPECT_EQ(c->Status(0), BQ_ERROR_ABORT);
  // Cancelling removes the callback but does not free a native call already held at the gate, so
  // the gate is opened again before the test ends.
  native.OpenGate();
}

// Walks through the checks a request meets on its way: the address family chosen for it, refusals
// by name, type or flags, the prefetch switch, blocking lookups on the main thread and a service
// already shut down.
TEST_F(HostResolverTest, ServiceRules) {
  ASSERT_EQ(Preferences::SetBoolValue("network.dns.get-ttl", false), BQ_OK);  // one lookup each
  // The list has uneven spacing and one entry with a leading dot. An entry covers the domain and
  // its subdomains at a label boundary: b.c matches a.b.c but not ab.c, and .d matches x.d. Case
  // does not matter.
  ASSERT_EQ(Preferences::SetCStringValue("network.dns.ipv4OnlyDomains", bqCString("b.c,  .d")),
            BQ_OK);
  ScriptedResolver& native = ScriptedResolver::Get();
  RefPtr<RecordingListener> listener = new RecordingListener();
  // The family column is what the native resolver must be asked for: 2 for IPv4, 23 for IPv6 and 0
  // for no restriction. The names have no scripted answers, because the family is recorded even
  // when the lookup fails.
  struct FamilyRow {
    const char* host;
    uint32_t flags;
    uint16_t family;
  } families[] = {
      {"b.c", 0, 2},
      {"a.b.c", 0, 2},
      {"ab.c", 0, 0},
      {"x.d", 0, 2},
      {"B.C", 0, 2},
      {"e.f", RESOLVE_DISABLE_IPV6, 2},
      {"g.h", RESOLVE_DISABLE_IPV4, 23},
  };
  // Counts the callbacks received so far. With TTL lookups turned off it also equals the number of
  // native calls, which is why both are compared with it in the loop.
  uint32_t done = 0;
  for (const FamilyRow& row : families) {
    ASSERT_EQ(Resolve(row.host, listener, row.flags), BQ_OK) << row.host;
    ASSERT_TRUE(listener->WaitFor(++done));
    // B.C comes after b.c has already failed. These are high-priority requests, which look again
    // in spite of a cached failure, so the number of calls still rises by one for that row.
    ASSERT_EQ(native.Families().size(), done) << row.host;
    EXPECT_EQ(native.Families().back(), row.family) << row.host;
  }

  // These requests fail in the call itself and the listener is not told, so done is not increased
  // in the loop below. The onion rule ignores case and trailing dots.
  struct RefusalRow {
    const char* host;
    uint32_t flags;
    uint16_t type;
    bqresult expected;
  } refusals[] = {
      {"hidden.onion", 0, 0, BQ_ERROR_UNKNOWN_HOST},
      {"HIDDEN.ONION..", 0, 0, BQ_ERROR_UNKNOWN_HOST},
      {"a.test", 0, 28, BQ_ERROR_INVALID_ARG},
      {"bad host", 0, 0, BQ_ERROR_UNKNOWN_HOST},
      {"a.test", RESOLVE_IP_HINT, 0, BQ_ERROR_UNKNOWN_HOST},
  };
  for (const RefusalRow& row : refusals) {
    EXPECT_EQ(Resolve(row.host, listener, row.flags, row.type), row.expected) << row.host;
  }
  // "onion" alone is a name like any other.
  ASSERT_EQ(Resolve("onion", listener), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(++done));
  // The failure arrives through the callback here: the name was accepted and looked up, and the
  // lookup found nothing. The refused names above got the same code as a return value.
  EXPECT_EQ(listener->Status(done - 1), BQ_ERROR_UNKNOWN_HOST);

  ASSERT_EQ(mService->SetPrefetchEnabled(false), BQ_OK);
  // A speculative request is refused while prefetching is off, with the same code that a full
  // queue gives. Callers cannot tell the two cases apart from the code.
  EXPECT_EQ(Resolve("prefetch.test", listener, RESOLVE_SPECULATE), BQ_ERROR_DNS_LOOKUP_QUEUE_FULL);
  ASSERT_EQ(mService->SetPrefetchEnabled(true), BQ_OK);

  RefPtr<bqIDNSRecord> record;
  EXPECT_EQ(mService->ResolveWithAttributes(bqCString("sync.test"), 0, DNSOriginAttributes(),
                                            getter_AddRefs(record)),
            BQ_ERROR_NOT_AVAILABLE)
      << "no blocking lookups on the main thread";
  // The same blocking call is allowed on the main thread when RESOLVE_OFFLINE is set, since such a
  // request is answered without waiting for a native lookup.
  EXPECT_EQ(mService->ResolveWithAttributes(bqCString("localhost"), RESOLVE_OFFLINE,
                                            DNSOriginAttributes(), getter_AddRefs(record)),
            BQ_OK);
  ASSERT_TRUE(record);

  ASSERT_EQ(mService->Shutdown(), BQ_OK);
  // After shutdown even localhost is refused, although it needs no lookup. Resolving reports the
  // service as offline, whereas clearing the cache reports it as not initialized.
  EXPECT_EQ(Resolve("localhost", listener), BQ_ERROR_OFFLINE);
  EXPECT_EQ(mService->ClearCache(true), BQ_ERROR_NOT_INITIALIZED);
}

// Sets both preferences together to show which one wins. Local domains get the loopback addresses,
// other names get the forced address, and an IP literal keeps its own value.
TEST_F(HostResolverTest, LocalDomainsAndForcedResolution) {
  // Blanks and tabs around an entry are dropped, and a trailing dot on the requested name is
  // ignored, so "intranet.test." matches the first entry.
  ASSERT_EQ(Preferences::SetCStringValue("network.dns.localDomains",
                                         bqCString(" intranet.test ,\tprinter ")),
            BQ_OK);
  ASSERT_EQ(Preferences::SetCStringValue("network.dns.forceResolve", bqCString("192.0.2.77")),
            BQ_OK);
  RefPtr<RecordingListener> listener = new RecordingListener();
  struct Row {
    const char* host;
    std::vector<std::string> addresses;
  } rows[] = {
      {"intranet.test.", {"127.0.0.1", "::1"}},
      {"printer", {"127.0.0.1", "::1"}},
      {"anything.test", {"192.0.2.77"}},
      {"127.0.0.1", {"127.0.0.1"}},
  };
  uint32_t done = 0;
  for (const Row& row : rows) {
    ASSERT_EQ(Resolve(row.host, listener), BQ_OK) << row.host;
    ASSERT_TRUE(listener->WaitFor(++done));
    EXPECT_EQ(listener->Addresses(done - 1), row.addresses) << row.host;
  }
  EXPECT_EQ(ScriptedResolver::Get().Calls(), 0u);
}

// The view keeps a position and a set of unusable addresses. ReportUnusable applies to the address
// handed out last, so each call to it must follow the next() whose address it is meant for.
TEST_F(HostResolverTest, AddressViewsSkipUnusableAddresses) {
  ScriptedResolver::Get().Answer("view.test", {"192.0.2.1", "192.0.2.2", "192.0.2.3"});
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(Resolve("view.test", listener), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(1));
  RefPtr<bqIDNSAddrRecord> view;
  ASSERT_EQ(listener->Record(0)->QueryInterface(bqIDNSAddrRecord::kIID,
                                                reinterpret_cast<void**>(getter_AddRefs(view))),
            BQ_OK);
  // Gives "-" when the view has no further address, so the end of the list can be compared like
  // any other result.
  auto next = [&]() {
    std::string text;
    return BQ_SUCCEEDED(view->GetNextAddrAsString(text)) ? text : std::string("-");
  };
  bool more = false;
  EXPECT_EQ(next(), "192.0.2.1");
  EXPECT_EQ(next(), "192.0.2.2");
  ASSERT_EQ(view->ReportUnusable(443), BQ_OK);
  ASSERT_EQ(view->HasMore(&more), BQ_OK);
  EXPECT_TRUE(more);
  EXPECT_EQ(next(), "192.0.2.3");
  EXPECT_EQ(next(), "-");
  ASSERT_EQ(view->HasMore(&more), BQ_OK);
  EXPECT_FALSE(more);
  ASSERT_EQ(view->Rewind(), BQ_OK);
  EXPECT_EQ(next(), "192.0.2.1");
  EXPECT_EQ(next(), "192.0.2.3") << "the unusable address is skipped";
  ASSERT_EQ(view->ReportUnusable(0), BQ_OK);
  ASSERT_EQ(view->Rewind(), BQ_OK);
  EXPECT_EQ(next(), "192.0.2.1");
  ASSERT_EQ(view->ReportUnusable(0), BQ_OK);
  ASSERT_EQ(view->Rewind(), BQ_OK);
  // Every address is unusable now: a fresh iteration resets the list.
  EXPECT_EQ(next(), "192.0.2.1");
  EXPECT_EQ(next(), "192.0.2.2");

  NetAddr addr;
  ASSERT_EQ(view->Rewind(), BQ_OK);
  // The port given here is written into the returned address. Reading it back with PortHostOrder
  // must give the same number, whatever byte order the address stores.
  ASSERT_EQ(view->GetNextAddr(8080, &addr), BQ_OK);
  uint16_t port = 0;
  ASSERT_EQ(addr.PortHostOrder(&port), BQ_OK);
  EXPECT_EQ(port, 8080);
  std::string canonical;
  EXPECT_EQ(view->GetCanonicalName(canonical), BQ_OK) << "canonical names are always asked for";
  EXPECT_EQ(canonical, "view.test");
}

TEST_F(HostResolverTest, OverrideTableThroughTheNativeLookup) {
  // Passing null puts the real native lookup in place of the scripted one, since the override
  // table is consulted there.
  SetNativeLookupForTesting(nullptr);
  RefPtr<NativeDNSResolverOverride> table = NativeDNSResolverOverride::GetOverrideSingleton();
  ASSERT_EQ(table->AddIPOverride(bqCString("both.test"), bqCString("192.0.2.8")), BQ_OK);
  ASSERT_EQ(table->AddIPOverride(bqCString("both.test"), bqCString("2001:db8::8")), BQ_OK);
  // The text N/A is accepted as an override and makes the name fail as an unknown host. Other text
  // that is not an address is refused when it is added.
  ASSERT_EQ(table->AddIPOverride(bqCString("none.test"), bqCString("N/A")), BQ_OK);
  EXPECT_EQ(table->AddIPOverride(bqCString("bad.test"), bqCString("not an address")),
            BQ_ERROR_UNEXPECTED);
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(Resolve("both.test", listener), BQ_OK);
  ASSERT_EQ(Resolve("none.test", listener), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(2));
  std::vector<bqresult> statuses = {listener->Status(0), listener->Status(1)};
  // The two lookups run on pool threads and may finish in either order, so the statuses are sorted
  // before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<bqresult>{BQ_OK, BQ_ERROR_UNKNOWN_HOST}));
}

// The telemetry and marker sinks of the reporting tests: every sample and marker, as text.
struct Recorded {
  // Guards both lists, because the hooks can be called from resolver threads while the test thread
  // reads.
  halvane::detail::MutexImpl mutex;
  std::vector<std::string> samples;
  std::vector<std::string> markers;
  static Recorded& Get() {
    // The object is created on first use and never deleted, so a hook called late from a pool
    // thread still finds it during process exit.
    static Recorded* sRecorded = new Recorded();
    return *sRecorded;
  }
  static void Accumulate(const char* aMetric, const char* aKey, const char* aLabel,
                         int64_t aSample) {
    // A missing key or label becomes an empty string. A sample without either therefore reads like
    // "dns.lookupMethod[,]=6".
    std::string text =
        std::string(aMetric) + "[" + (aKey ? aKey : "") + "," + (aLabel ? aLabel : "") + "]";
    // Metrics whose names contain one of these words are stored without their value. Tests can
    // then count them, but cannot compare what they measured.
    if (strstr(aMetric, "Time") == nullptr && strstr(aMetric, "Age") == nullptr &&
        strstr(aMetric, "Queuing") == nullptr) {
      text += "=" + std::to_string(aSample);  // durations differ from run to run
    }
    halvane::detail::MutexAutoLock lock(Get().mutex);
    Get().samples.push_back(text);
  }
  static void Marker(const DNSMarkerEntry& aEntry) {
    halvane::detail::MutexAutoLock lock(Get().mutex);
    // Of the two times only their order is kept: "ordered" when the start is not later than the
    // end. The marker text is then the same on every run.
    Get().markers.push_back(std::string(aEntry.mName) + " " + aEntry.mHost + " " +
                            std::to_string(aEntry.mType) +
                            (aEntry.mStartTicks <= aEntry.mEndTicks ? " ordered" : " reversed"));
  }
  // Returns copies, so the caller can go through them without holding the lock. The mutex is taken
  // in here, which is why the metrics test locks it itself only after its last call to this
  // method.
  std::vector<std::string> Samples(const char* aPrefix) {
    halvane::detail::MutexAutoLock lock(mutex);
    std::vector<std::string> picked;
    for (const std::string& sample : samples) {
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test. The prefix "dns.trr" picks every metric that begins that way.
      if (sample.rfind(aPrefix, 0) == 0) picked.push_back(sample);
    }
    return picked;
  }
};

TEST_F(HostResolverTest, LookupsReportMetricsAndMarkers) {
  Recorded& recorded = Recorded::Get();
  {
    // The recorder outlives a single test, so whatever was left in it is cleared first. The block
    // releases the mutex before the hooks are installed, because the hooks take it too.
    halvane::detail::MutexAutoLock lock(recorded.mutex);
    recorded.samples.clear();
    recorded.markers.clear();
  }
  DNSHooks hooks = GetDNSHooks();
  hooks.accumulate = Recorded::Accumulate;
  hooks.addMarker = Recorded::Marker;
  halvane::AutoSeamOverride sinks(DNSSeam(), hooks);
  ASSERT_EQ(Preferences::SetBoolValue("network.dns.get-ttl", false), BQ_OK);
  ScriptedResolver::Get().Answer("metrics.test", {"192.0.2.30"});
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(Resolve("metrics.test", listener), BQ_OK);
  // The first answer must be in the cache before the name is requested again; otherwise the second
  // request could join the first lookup and report a different sample.
  ASSERT_TRUE(listener->WaitFor(1));
  ASSERT_EQ(Resolve("metrics.test", listener), BQ_OK);  // from the cache
  ASSERT_EQ(Resolve("10.9.8.7", listener), BQ_OK);      // a literal
  ASSERT_EQ(Resolve("failing.test", listener, RESOLVE_PRIORITY_MEDIUM), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(4));
  ASSERT_EQ(Resolve("failing.test", listener, RESOLVE_PRIORITY_MEDIUM), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(5));
  // The renewal that the negative answer started reports too; wait for it to finish.
  ASSERT_TRUE(ScriptedResolver::Get().WaitForCalls(3));
  // Shutdown waits for the lookup pool, so the renewal has finished reporting before the samples
  // are read.
  ASSERT_EQ(mService->Shutdown(), BQ_OK);
  mService = nullptr;

  // Five requests leave five samples and the renewal leaves none: 6 for both names that went to
  // the native resolver, 1 for the cached answer, 4 for the literal and 3 for the cached failure.
  EXPECT_EQ(recorded.Samples("dns.lookupMethod"),
            (std::vector<std::string>{"dns.lookupMethod[,]=6", "dns.lookupMethod[,]=1",
                                      "dns.lookupMethod[,]=4", "dns.lookupMethod[,]=6",
                                      "dns.lookupMethod[,]=3"}));
  const std::vector<std::string> dispositions = recorded.Samples("dns.lookupDisposition");
  // The renewal of failing.test can add a further failure, so the list has a lower bound and only
  // the first two entries are checked.
  ASSERT_GE(dispositions.size(), 2u);
  EXPECT_EQ(dispositions[0], "dns.lookupDisposition[(other),osOK]=1");
  EXPECT_EQ(dispositions[1], "dns.lookupDisposition[(other),osFail]=1");
  EXPECT_EQ(recorded.Samples("dns.nativeLookupTime").size(), 1u) << "successes only";
  EXPECT_EQ(recorded.Samples("dns.lookupAlgorithm")[0], "dns.lookupAlgorithm[,0]=1");
  EXPECT_TRUE(recorded.Samples("dns.trr").empty()) << "nothing TRR-related without TRR";
  halvane::detail::MutexAutoLock lock(recorded.mutex);
  EXPECT_EQ(recorded.markers, std::vector<std::string>{"Native DNS Lookup metrics.test 0 ordered"});
}

TEST_F(HostResolverTest, ShutdownCompletesPendingLookupsAsAborted) {
  // Again leaves one slot for low priority, so that one lookup runs while the other is certain to
  // be waiting when Shutdown begins.
  ASSERT_EQ(Preferences::SetIntValue("network.dns.max_any_priority_threads", 0), BQ_OK);
  ScriptedResolver& native = ScriptedResolver::Get();
  native.CloseGate();
  RefPtr<RecordingListener> running = new RecordingListener(), waiting = new RecordingListener();
  ASSERT_EQ(Resolve("running.test", running, RESOLVE_PRIORITY_LOW), BQ_OK);
  ASSERT_TRUE(native.WaitForCalls(1));
  ASSERT_EQ(Resolve("waiting.test", waiting, RESOLVE_PRIORITY_LOW), BQ_OK);
  // Shutdown waits for the pool, whose one running lookup is held at the gate: open it from
  // the waiting record's completion, which Shutdown delivers first.
  class Opener final : public bqIDNSListener {
   public:
    bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
      *aResult = nullptr;
      if (!aIID.Equals(bqIDNSListener::kIID)) return BQ_NOINTERFACE;
      AddRef();
      *aResult = static_cast<bqIDNSListener*>(this);
      return BQ_OK;
    }
    uint32_t AddRef() override { return uint32_t(++mRefCnt); }
    uint32_t Release() override {
      const uint64_t count = --mRefCnt;
      if (count == 0) delete this;
      return uint32_t(count);
    }
    bqresult OnLookupComplete(bqICancelable*, bqIDNSRecord*, bqresult aStatus) override {
      // The status is stored before the gate opens. Once it is open the running lookup can finish
      // and Shutdown can return to the test, which reads the status next.
      mStatus.store(aStatus);
      ScriptedResolver::Get().OpenGate();
      return BQ_OK;
    }
    // Starts as BQ_OK, which is not what the test expects, so a completion that was not delivered
    // would make the check fail.
    std::atomic<bqresult> mStatus{BQ_OK};

   private:
    ~Opener() = default;
    std::atomic<uint64_t> mRefCnt{0};
  };
  RefPtr<Opener> opener = new Opener();
  RefPtr<bqICancelable> request;
  // The null target matters here. The main thread is blocked in Shutdown, so a callback sent to it
  // could not run until Shutdown had returned, and the gate would stay closed.
  ASSERT_EQ(mService->AsyncResolveWithAttributes(bqCString("waiting.test"), 0, RESOLVE_PRIORITY_LOW,
                                                 "", -1, opener, nullptr, DNSOriginAttributes(),
                                                 getter_AddRefs(request)),
            BQ_OK);
  ASSERT_EQ(mService->Shutdown(), BQ_OK);
  EXPECT_EQ(opener->mStatus.load(), BQ_ERROR_ABORT);
  // This listener's target is the main thread, so its callback is still queued when Shutdown
  // returns and needs a wait. The opener's status above could be read straight away.
  ASSERT_TRUE(waiting->WaitFor(1));
  EXPECT_EQ(waiting->Status(0), BQ_ERROR_ABORT);
  ASSERT_TRUE(running->WaitFor(1)) << "a lookup already running still completes";
  EXPECT_EQ(Resolve("again.test", waiting), BQ_ERROR_OFFLINE);
}

TEST_F(HostResolverTest, PrefetchesResolveSpeculativelyAndReportTheFirstAnswer) {
  // No second, TTL-seeking lookups: only the prefetches reach the resolver.
  ASSERT_EQ(Preferences::SetBoolValue("network.dns.get-ttl", false), BQ_OK);
  ScriptedResolver::Get().Answer("prefetch.test", {"192.0.2.40", "2001:db8::40"});
  RefPtr<bqIURI> uri;
  ASSERT_EQ(NewStandardURL(bqCString("http://prefetch.test:8080/a"), nullptr, nullptr, 80,
                           getter_AddRefs(uri)),
            BQ_OK);
  // Made before Initialize has supplied a DNS service, so the prefetch itself fails although the
  // URI has a host.
  RefPtr<bqHostPrefetch> noService = new bqHostPrefetch(uri, DNSOriginAttributes(), 0);
  EXPECT_EQ(noService->Prefetch(0), BQ_ERROR_NOT_AVAILABLE);
  bqHostPrefetch::Initialize(mService);
  // A file URI without a host leaves nothing to look up, even though the service is now there.
  RefPtr<bqIURI> hostless;
  ASSERT_EQ(BQ_NewURIFromCString(getter_AddRefs(hostless), "file:///tmp/x"), BQ_OK);
  RefPtr<bqHostPrefetch> noHost = new bqHostPrefetch(hostless, DNSOriginAttributes(), 0);
  EXPECT_EQ(noHost->Prefetch(0), BQ_ERROR_NOT_AVAILABLE);

  RefPtr<bqHostPrefetch> prefetch =
      new bqHostPrefetch(uri, DNSOriginAttributes(), 0, nullptr, true);
  // One call starts two lookups of the same name, one for each address family. That is why the
  // test waits for two native calls and compares the set of families.
  ASSERT_EQ(prefetch->PrefetchByFamily(0, false, false), BQ_OK);
  ASSERT_TRUE(ScriptedResolver::Get().WaitForCalls(2));
  std::vector<uint16_t> families = ScriptedResolver::Get().Families();
  std::sort(families.begin(), families.end());  // the two run on pool threads side by side
  EXPECT_EQ(families, (std::vector<uint16_t>{2, 23})) << "an IPv4 and an IPv6 lookup";
  // The call only starts the lookups, and the end time stays null until an answer comes in.
  // Waiting for it to be set is how the test learns that one has arrived.
  ASSERT_TRUE(testing::SpinUntil([&] { return !prefetch->EndTimestamp().IsNull(); }));
  EXPECT_FALSE(prefetch->StartTimestamp().IsNull());
  EXPECT_LE(prefetch->StartTimestamp(), prefetch->EndTimestamp());

  ASSERT_EQ(mService->SetPrefetchEnabled(false), BQ_OK);
  EXPECT_EQ(prefetch->Prefetch(0), BQ_ERROR_DNS_LOOKUP_QUEUE_FULL) << "refused while disabled";
  // Initialize stored the service in state shared by the whole class. Clearing it keeps later
  // tests apart from this one: another prefetch test expects to find no service before its own
  // Initialize.
  bqHostPrefetch::Shutdown();
}

// The front holds one service at a time and passes calls on to it. Each call is checked on the
// service behind the front or by what changes after the switch to the second service.
TEST_F(HostResolverTest, TheFrontForwardsToTheServiceInUse) {
  RefPtr<DNSService> backup = DNSService::CreateForTesting();
  ASSERT_EQ(backup->Init(), BQ_OK);
  RefPtr<DNSServiceFront> front = new DNSServiceFront(mService);
  ASSERT_EQ(front->AddFailedSVCDomainName("o.test", "primary.test"), BQ_OK);
  bool failed = false;
  ASSERT_EQ(mService->HasFailedSVCDomainName("o.test", "primary.test", &failed), BQ_OK);
  EXPECT_TRUE(failed) << "reached the service in use";
  front->SwitchToBackup(backup);
  // The list of failed targets belongs to each service and is not carried over by the switch, so
  // the entry added through the front earlier is unknown here.
  ASSERT_EQ(front->HasFailedSVCDomainName("o.test", "primary.test", &failed), BQ_OK);
  EXPECT_FALSE(failed) << "the backup is in use now";
  ASSERT_EQ(front->SetPrefetchEnabled(false), BQ_OK);
  // Starts as true, the opposite of the expected value, so a getter that wrote nothing would be
  // noticed.
  bool enabled = true;
  ASSERT_EQ(backup->GetPrefetchEnabled(&enabled), BQ_OK);
  EXPECT_FALSE(enabled);
  RefPtr<RecordingListener> listener = new RecordingListener();
  RefPtr<bqICancelable> request;
  ASSERT_EQ(front->AsyncResolveWithAttributes(bqCString("localhost"), 0, 0, "", -1, listener,
                                              BQ_GetCurrentThread(), DNSOriginAttributes(),
                                              getter_AddRefs(request)),
            BQ_OK);
  ASSERT_TRUE(listener->WaitFor(1));
  EXPECT_EQ(listener->Status(0), BQ_OK);
  // This is the backup's only shutdown; TearDown takes care of mService alone.
  ASSERT_EQ(front->Shutdown(), BQ_OK);
  EXPECT_EQ(
      front->AsyncResolveWithAttributes(bqCString("localhost"), 0, 0, "", -1, listener, nullptr,
                                        DNSOriginAttributes(), getter_AddRefs(request)),
      BQ_ERROR_OFFLINE)
      << "the backup was shut down through the front";
}

// Records the one completion a lookup callback receives.
class CompletionRecorder final : public HostLookupCallback {
 public:
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override {
    const uint64_t count = --mRefCnt;
    if (count == 0) delete this;
    return uint32_t(count);
  }
  void OnResolveHostComplete(bqHostResolver*, HostRecord* aRecord, bqresult aStatus) override {
    // Counts completions, so the test can tell a callback not yet made from one made twice.
    mCalls++;
    mStatus.store(aStatus);
    // Failures can come without a record, and records of other types hold no address data. In both
    // cases mTRR keeps its initial false.
    if (HostAddrRecord* record =
            aRecord && aRecord->IsAddrRecord() ? static_cast<HostAddrRecord*>(aRecord) : nullptr) {
      // The address data of a record may be replaced by another thread, so it is read under the
      // record's own lock.
      halvane::detail::MutexAutoLock lock(record->addrInfoLock);
      mTRR = record->addrInfo && record->addrInfo->IsTRR();
    }
  }
  // This callback wraps no DNS listener, so a cancellation that searches by listener passes it
  // over.
  bool MatchesListener(bqIDNSListener*) override { return false; }
  size_t MemoryUsage(MallocSizeOf aMallocSizeOf) const override { return aMallocSizeOf(this); }
  std::atomic<int> mCalls{0};
  std::atomic<bqresult> mStatus{BQ_ERROR_UNEXPECTED};
  std::atomic<bool> mTRR{false};

 private:
  ~CompletionRecorder() = default;
  std::atomic<uint64_t> mRefCnt{0};
};

// A stand-in for DNS over HTTPS: takes records through FindOrCreateHostRecord, marks them
// resolving as a started query does, and completes them with answers marked as TRR results.
TEST_F(HostResolverTest, CompletionTakesAnswersOfADNSOverHTTPSResolver) {
  RefPtr<bqHostResolver> resolver;
  ASSERT_EQ(bqHostResolver::Create(&resolver), BQ_OK);
  // Each row gives the status and skip reason fed into the completion, followed by what the caller
  // must receive and what the record must hold afterwards. In the last row an abort with TRR_UNSET
  // goes in, and unknown host, type 0 and TRR_FAILED come out.
  struct Row {
    const char* what;
    bqresult status;
    uint32_t skipReason;
    bqresult delivered;
    uint32_t resolverTypeAfter;
    uint32_t reasonAfter;
    bool trrAnswer;
  } rows[] = {
      {"success", BQ_OK, TRR_OK, BQ_OK, 1, TRR_OK, true},
      {"no such name keeps the TRR resolver type", BQ_ERROR_UNKNOWN_HOST, TRR_NXDOMAIN,
       BQ_ERROR_UNKNOWN_HOST, 1, TRR_NXDOMAIN, false},
      {"other failures count as native and reach callers as unknown host", BQ_ERROR_ABORT,
       TRR_UNSET, BQ_ERROR_UNKNOWN_HOST, 0, TRR_FAILED, false},
  };
  int index = 0;
  for (const Row& row : rows) {
    HostRecordKey key;
    // Each row uses a new name, so it gets a new record and no answer or failure cached by an
    // earlier row.
    key.host = "trr" + std::to_string(index++) + ".test";
    RefPtr<HostRecord> record;
    ASSERT_EQ(resolver->FindOrCreateHostRecord(key, &record), BQ_OK) << row.what;
    record->resolving++;  // what starting the query does
    record->resolverType = 1;
    EXPECT_EQ(resolver->FindOrCreateHostRecord(key, &record), BQ_ERROR_FAILURE)
        << "a resolving record is not handed out twice";
    RefPtr<CompletionRecorder> waiting = new CompletionRecorder();
    // This has to come after the record is marked as resolving. The request then joins that record
    // instead of starting a native lookup, which the call count of zero after the loop confirms.
    ASSERT_EQ(resolver->ResolveHost(key.host, "", -1, 0, "", false, 0, 0, waiting), BQ_OK);
    EXPECT_EQ(waiting->mCalls.load(), 0) << "joined the query under way";
    NetAddr addr;
    ASSERT_EQ(ParseNetAddr("192.0.2.80", 0, &addr), BQ_OK);
    // The failing rows receive this answer too. Their expected mTRR is false, which shows that a
    // completion with an error does not leave a TRR address list in the record.
    RefPtr<AddrInfo> answer = new AddrInfo(key.host, ResolverType::TRR, 1, {addr});
    EXPECT_EQ(resolver->CompleteLookup(record, row.status, answer, row.skipReason),
              LookupStatus::LookupDone);
    // CompleteLookup runs the callback before it returns, so the result can be read here without
    // waiting.
    EXPECT_EQ(waiting->mCalls.load(), 1) << row.what;
    EXPECT_EQ(waiting->mStatus.load(), row.delivered) << row.what;
    EXPECT_EQ(waiting->mTRR.load(), row.trrAnswer) << row.what;
    EXPECT_EQ(record->resolverType.load(), row.resolverTypeAfter) << row.what;
    EXPECT_EQ(record->trrSkipReason.load(), row.reasonAfter) << row.what;
    // CompleteLookup takes back the increment made by hand above. A record whose counter stayed up
    // would still count as being resolved.
    EXPECT_EQ(record->resolving.load(), 0) << row.what;
  }
  EXPECT_EQ(ScriptedResolver::Get().Calls(), 0u) << "a TRR answer starts no native lookup";
  HostRecordKey literal;
  literal.host = "192.0.2.81";
  RefPtr<CompletionRecorder> callback = new CompletionRecorder();
  ASSERT_EQ(resolver->ResolveHost(literal.host, "", -1, 0, "", false, 0, 0, callback), BQ_OK);
  RefPtr<HostRecord> record;
  EXPECT_EQ(resolver->FindOrCreateHostRecord(literal, &record), BQ_ERROR_FAILURE)
      << "IP literals are never looked up";
  // This resolver was created apart from the service, so TearDown does not reach it and the test
  // has to shut it down.
  resolver->Shutdown();
}

template <class T>
RefPtr<T> Face(bqISupports* aObject) {
  // A null object and an unsupported interface both give a null result, so callers check the
  // pointer and the error code is not needed.
  RefPtr<T> face;
  if (aObject)
    (void)aObject->QueryInterface(T::kIID, reinterpret_cast<void**>(getter_AddRefs(face)));
  return face;
}

std::vector<std::string> Targets(const std::vector<SVCBEntry>& aEntries) {
  std::vector<std::string> targets;
  for (const SVCBEntry& entry : aEntries) {
    targets.push_back(entry.targetName);
    if (entry.alpnChoice) {
      // The protocol and its rank are joined without a separator. A choice with an empty protocol
      // and rank 2 reads "svc.test/2", and a record without a choice is the bare target name.
      targets.back() += "/" + entry.alpnChoice->alpn + std::to_string(entry.alpnChoice->rank);
    }
  }
  return targets;
}

// The override table answers HTTPS lookups for svc.test: the owner itself (priority 1) and
// b.test (priority 2), both offering "h2".
class HTTPSAnswerTest : public HostResolverTest {
 protected:
  void SetUp() override {
    HostResolverTest::SetUp();
    // This system answers HTTPS queries only when told to (the table answers them here).
    ASSERT_EQ(Preferences::SetBoolValue("network.dns.native_https_query_win10", true), BQ_OK);
    RefPtr<NativeDNSResolverOverride> table = NativeDNSResolverOverride::GetOverrideSingleton();
    const std::vector<uint8_t> message =
        testing::HTTPSAnswerMessage("svc.test", {{1, ""}, {2, "b.test"}}, 300);
    ASSERT_EQ(table->AddHTTPSRecordOverride(bqCString("svc.test"), message.data(), message.size()),
              BQ_OK);
  }

  RefPtr<bqIDNSHTTPSSVCRecord> LookUp(const char* aHost) {
    RefPtr<RecordingListener> listener = new RecordingListener();
    // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one. Callers have to check the result for null.
    EXPECT_EQ(Resolve(aHost, listener, 0, RESOLVE_TYPE_HTTPSSVC), BQ_OK);
    EXPECT_TRUE(listener->WaitFor(1));
    EXPECT_EQ(listener->Status(0), BQ_OK);
    return Face<bqIDNSHTTPSSVCRecord>(listener->Record(0));
  }
};

TEST_F(HTTPSAnswerTest, TheViewShowsTheRecordsAndTheChoicesMadeFromThem) {
  RefPtr<bqIDNSHTTPSSVCRecord> https = LookUp("svc.test");
  ASSERT_TRUE(https);
  RefPtr<bqIDNSByTypeRecord> byType = Face<bqIDNSByTypeRecord>(https);
  uint32_t type = 0;
  ASSERT_EQ(byType->GetType(&type), BQ_OK);
  EXPECT_EQ(type, 65u);
  ByTypeResults results;
  ASSERT_EQ(byType->GetTypedResults(&results), BQ_OK);
  EXPECT_EQ(results.kind, ByTypeResults::Kind::HTTPS);
  std::string text;
  // The view does offer the TXT interface, since the call below is made through it. The refusal
  // comes from the method, because the record holds HTTPS results.
  EXPECT_EQ(Face<bqIDNSTXTRecord>(https)->GetRecordsAsOneString(text), BQ_ERROR_NOT_AVAILABLE);

  std::vector<SVCBEntry> entries;
  ASSERT_EQ(https->GetRecords(&entries), BQ_OK);
  EXPECT_EQ(Targets(entries), (std::vector<std::string>{"svc.test", "b.test"}))
      << "stored order, no ALPN choice";
  // The owner's "h2" becomes the default token; b.test offers only the default protocol.
  struct Row {
    bool noHttp2;
    const char* cname;
    bqresult rv;
    const char* chosen;
  } rows[] = {
      {false, "", BQ_OK, "svc.test/2"},
      {true, "", BQ_OK, "b.test/1"},
      {false, "b.test", BQ_OK, "b.test/1"},
      {false, "c.test", BQ_ERROR_NOT_AVAILABLE, ""},
  };
  for (const Row& row : rows) {
    SVCBEntry entry;
    EXPECT_EQ(https->GetServiceModeRecordWithCname(row.noHttp2, false, row.cname, &entry), row.rv)
        << row.chosen;
    if (row.rv == BQ_OK) {
      EXPECT_EQ(Targets({entry}), std::vector<std::string>{row.chosen});
    }
  }
  ASSERT_EQ(https->GetAllRecords(false, false, "", &entries), BQ_OK);
  EXPECT_EQ(Targets(entries), (std::vector<std::string>{"svc.test/2", "b.test/1"}));
  bool allHaveEch = true, allH3Excluded = true;
  entries.clear();
  // None of the records carries an ECH configuration, so the list stays empty and the flag must be
  // turned from true to false.
  ASSERT_EQ(
      https->GetAllRecordsWithEchConfig(false, false, "", &allHaveEch, &allH3Excluded, &entries),
      BQ_OK);
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(allHaveEch);
  // Starts as true, so the two getters below have to write false for the checks to pass.
  bool flag = true;
  ASSERT_EQ(https->GetHasIPAddresses(&flag), BQ_OK);
  EXPECT_FALSE(flag);
  EXPECT_EQ(https->GetHasIPAddresses(nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(https->GetAllRecordsExcluded(nullptr), BQ_ERROR_INVALID_ARG);
  ASSERT_EQ(https->IsTRR(&flag), BQ_OK);
  EXPECT_FALSE(flag);

  // Targets that failed before are skipped, and the record remembers that all had failed.
  ASSERT_EQ(mService->AddFailedSVCDomainName("svc.test", "svc.test"), BQ_OK);
  SVCBEntry entry;
  ASSERT_EQ(https->GetServiceModeRecord(false, false, &entry), BQ_OK);
  EXPECT_EQ(entry.targetName, "b.test");
  // One target is still usable, so the flag remains false. It turns true only after a selection
  // has found every target in the failed list, which is why it is read after each
  // GetServiceModeRecord call.
  ASSERT_EQ(https->GetAllRecordsExcluded(&flag), BQ_OK);
  EXPECT_FALSE(flag);
  ASSERT_EQ(mService->AddFailedSVCDomainName("svc.test", "b.test"), BQ_OK);
  EXPECT_EQ(https->GetServiceModeRecord(false, false, &entry), BQ_ERROR_NOT_AVAILABLE);
  ASSERT_EQ(https->GetAllRecordsExcluded(&flag), BQ_OK);
  EXPECT_TRUE(flag);
}

// Builds by-type records by hand and completes them directly, once with TXT data and once with
// HTTPS data. Asking the view for HTTPS records must fail for the first, while the TTL and the TRR
// flag work for both.
TEST_F(HTTPSAnswerTest, TXTAnswersRefuseTheHTTPSFace) {
  RefPtr<bqHostResolver> resolver;
  ASSERT_EQ(bqHostResolver::Create(&resolver), BQ_OK);
  struct Row {
    uint16_t type;
    uint32_t resolverType;
    bqresult recordsRv;
    bool trr;
  } rows[] = {{RESOLVE_TYPE_TXT, 0, BQ_ERROR_NOT_AVAILABLE, false},
              {RESOLVE_TYPE_HTTPSSVC, 1, BQ_OK, true}};
  for (const Row& row : rows) {
    HostRecordKey key;
    key.host = "typed.test";
    key.type = row.type;
    RefPtr<HostRecord> record;
    ASSERT_EQ(resolver->FindOrCreateHostRecord(key, &record), BQ_OK);
    // Marks the record as resolving, which is the state a completion expects to find.
    record->resolving++;
    record->resolverType = row.resolverType;
    ByTypeResults results;
    if (row.type == RESOLVE_TYPE_TXT) {
      results.kind = ByTypeResults::Kind::TXT;
      results.txt = {"a", "b"};
    } else {
      results.kind = ByTypeResults::Kind::HTTPS;
      results.https.resize(1);
      results.https[0].priority = 1;
      results.https[0].target = "typed.test";
    }
    (void)resolver->CompleteLookupByType(record, BQ_OK, results, TRR_OK, 120);
    RefPtr<ByTypeRecordView> view =
        new ByTypeRecordView(static_cast<HostTypeRecord*>(record.get()), nullptr);
    std::vector<SVCBEntry> entries;
    EXPECT_EQ(view->GetRecords(&entries), row.recordsRv) << row.type;
    // Starts as the opposite of the expected value, so an output left unwritten fails the check in
    // both rows.
    bool trr = !row.trr;
    ASSERT_EQ(view->IsTRR(&trr), BQ_OK);
    EXPECT_EQ(trr, row.trr) << row.type;
    uint32_t ttl = 0;
    ASSERT_EQ(view->GetTtl(&ttl), BQ_OK);
    EXPECT_EQ(ttl, 120u) << "the TTL and the TRR flag answer for every kind";
  }
  resolver->Shutdown();
}

TEST_F(HTTPSAnswerTest, APrefetchFetchesTheHTTPSRecordForItsCallback) {
  // Starts one fetch and returns the record its callback got, or null. The start result goes out
  // through aRv, so a refused request can be told from a lookup that ran and failed.
  auto fetch = [&](const char* aURI, bool aSpeculative, bqresult* aRv) {
    RefPtr<bqIURI> uri;
    EXPECT_EQ(BQ_NewURIFromCString(getter_AddRefs(uri), aURI), BQ_OK);
    RefPtr<bqHostPrefetch> prefetch = new bqHostPrefetch(uri, DNSOriginAttributes(), 0);
    std::atomic<bool> called{false};
    RefPtr<bqIDNSHTTPSSVCRecord> got;
    *aRv = prefetch->FetchHTTPSSVC(false, aSpeculative, [&](bqIDNSHTTPSSVCRecord* aRecord) {
      // The record is stored before the flag is set, because the wait below ends as soon as the
      // flag is seen.
      got = aRecord;
      called = true;
    });
    // The callback refers to local variables of this function. Waiting for it after an accepted
    // request keeps them alive until it has run; a refused request is not waited for.
    if (BQ_SUCCEEDED(*aRv)) {
      EXPECT_TRUE(testing::SpinUntil([&] { return called.load(); }));
    }
    return got;
  };
  bqresult rv = BQ_OK;
  EXPECT_FALSE(fetch("https://svc.test/", false, &rv));
  EXPECT_EQ(rv, BQ_ERROR_NOT_AVAILABLE) << "no DNS service yet";
  bqHostPrefetch::Initialize(mService);
  RefPtr<bqIDNSHTTPSSVCRecord> https = fetch("https://svc.test/", false, &rv);
  ASSERT_EQ(rv, BQ_OK);
  ASSERT_TRUE(https);
  std::vector<SVCBEntry> entries;
  ASSERT_EQ(https->GetRecords(&entries), BQ_OK);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_FALSE(fetch("https://none.test/", false, &rv)) << "a failed lookup gives no record";
  // The request was accepted, so the start result is a success. The failed lookup shows only as
  // the null record passed to the callback.
  EXPECT_EQ(rv, BQ_OK);
  EXPECT_FALSE(fetch("https://svc.test:8443/", false, &rv))
      << "the URI's port asks for the port-prefixed name, which has no record";
  ASSERT_EQ(mService->SetPrefetchEnabled(false), BQ_OK);
  EXPECT_FALSE(fetch("https://svc.test/", true, &rv));
  EXPECT_EQ(rv, BQ_ERROR_DNS_LOOKUP_QUEUE_FULL) << "speculative while prefetch is disabled";
  bqHostPrefetch::Shutdown();
}

TEST_F(HostResolverTest, TheServiceFollowsItsTopicsAndReportsItsMemory) {
  ASSERT_EQ(Preferences::SetBoolValue("network.dns.get-ttl", false), BQ_OK);
  ScriptedResolver::Get().Answer("topic.test", {"192.0.2.60"});
  RefPtr<RecordingListener> listener = new RecordingListener();
  uint32_t completions = 0;
  // Looks the name up, waits for the answer and returns the total of native calls. An unchanged
  // total means the answer came from the cache; a rise of one means the cache had been flushed.
  auto lookUp = [&] {
    EXPECT_EQ(Resolve("topic.test", listener), BQ_OK);
    EXPECT_TRUE(listener->WaitFor(++completions));
    return ScriptedResolver::Get().Calls();
  };
  ASSERT_EQ(lookUp(), 1u);
  bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
  ASSERT_TRUE(obs);
  // The counts add up over the rows. An "up" link event leaves the cache alone, a "changed" one
  // and the end of private browsing each flush it, and an unrelated topic does nothing.
  struct Row {
    const char* topic;
    const char16_t* data;
    uint32_t callsAfter;
  } rows[] = {
      {"network:link-status-changed", u"up", 1},
      {"network:link-status-changed", u"changed", 2},
      {"last-pb-context-exited", nullptr, 3},
      {"some-other-topic", nullptr, 3},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(obs->NotifyObservers(nullptr, row.topic, row.data), BQ_OK);
    EXPECT_EQ(lookUp(), row.callsAfter) << row.topic << " flushes the cache or not";
  }

  bqCOMPtr<bqIMemoryReporterManager> manager;
  ASSERT_EQ(CallGetServiceByContractID(BQ_MEMORY_REPORTER_MANAGER_CONTRACTID,
                                       bqIMemoryReporterManager::kIID,
                                       reinterpret_cast<void**>(getter_AddRefs(manager))),
            BQ_OK);
  bqIMemoryReporter* reporter = static_cast<bqIMemoryReporter*>(mService.get());
  // A second registration of the same reporter is refused, and this is used to find out that the
  // service is registered already.
  EXPECT_EQ(manager->RegisterWeakReporter(reporter), BQ_ERROR_FAILURE) << "registered by Init";
  RefPtr<RecordingReport> report = new RecordingReport();
  ASSERT_EQ(reporter->CollectReports(report, nullptr, false), BQ_OK);
  std::string domains;
  // Each name has a prefix of 30 characters before its number. Forty of them come to at least 40 *
  // 30 = 1200 characters, which is the growth the second report must exceed.
  for (int i = 0; i < 40; ++i)
    domains += "a-local-domain-of-some-length-" + std::to_string(i) + ",";
  ASSERT_EQ(Preferences::SetCStringValue("network.dns.localDomains", bqCString(domains.c_str())),
            BQ_OK);
  ASSERT_EQ(reporter->CollectReports(report, nullptr, false), BQ_OK);
  ASSERT_EQ(report->mLines.size(), 2u);
  EXPECT_EQ(report->mLines[0],
            "|explicit/network/dns-service|1|0|Memory used for the DNS service.");
  EXPECT_GT(report->mAmounts[0], 0);
  EXPECT_GT(report->mAmounts[1], report->mAmounts[0] + 40 * 30) << "the local domains count";

  // Told directly: the other services of this process observe the topic as well.
  ASSERT_EQ(mService->Observe(nullptr, "kelcom-shutdown", nullptr), BQ_OK);
  EXPECT_EQ(Resolve("topic.test", listener), BQ_ERROR_OFFLINE) << "shut down by the topic";
  EXPECT_EQ(manager->RegisterWeakReporter(reporter), BQ_OK) << "withdrawn at shutdown";
  // The successful registration above was only a probe. It is taken back because the manager holds
  // the reporter weakly and the service goes away in TearDown.
  ASSERT_EQ(manager->UnregisterWeakReporter(reporter), BQ_OK);
}

// Uses no fixture, since these conversions to text need neither a service nor a resolver.
TEST(DNSReportsTest, MarkerJSONAndConfirmationTexts) {
  struct Row {
    HostResolverMarker marker;
    const char* json;
  } rows[] = {
      {{"", "", 65535, 0},
       R"({"type":"HostResolver","host":"","originSuffix":"","qtype":65535,"flags":"0x0"})"},
      {{"a.test", "^privateBrowsingId=1", 1, 0x402},
       R"({"type":"HostResolver","host":"a.test","originSuffix":"^privateBrowsingId=1","qtype":1,"flags":"0x402"})"},
      {{"q\"uote", "", 28, 0x7FFFF},
       R"({"type":"HostResolver","host":"q\"uote","originSuffix":"","qtype":28,"flags":"0x7ffff"})"},
  };
  // Flags are written as lower-case hexadecimal without padding, so 0x7FFFF becomes "0x7ffff", and
  // a quote inside the host name is escaped.
  for (const Row& row : rows) EXPECT_EQ(row.marker.ToJSON(), row.json);
  EXPECT_STREQ(HostResolverMarker::kSchema[2].key, "qtype");
  EXPECT_EQ(HostResolverMarker::kSchema[2].format, 13u);

  const char* names[] = {"CONFIRM_OFF",
                         "CONFIRM_TRYING_OK",
                         "CONFIRM_OK",
                         "CONFIRM_FAILED",
                         "CONFIRM_TRYING_FAILED",
                         "CONFIRM_DISABLED",
                         ""};
  // Runs one past the last named state: 6 has no name and must give an empty string, not null.
  for (uint32_t state = 0; state <= 6; ++state) {
    EXPECT_STREQ(ConfirmationStateName(state), names[state]) << state;
  }

  TRRConfirmationContextExtra extra;
  std::vector<std::string> keys, values;
  extra.value = 2;
  // Fields that were not set are left out, so a single value gives one key and one matching entry
  // in the second list.
  extra.ToFfiExtra(keys, values);
  EXPECT_EQ(keys, std::vector<std::string>{"value"});
  EXPECT_EQ(values, std::vector<std::string>{"2"});
  extra.attemptCount = 3;
  extra.trigger = "failed-lookups";
  extra.time = "12.500000";
  keys.clear();
  values.clear();
  extra.ToFfiExtra(keys, values);
  // The keys come out in alphabetical order, not in the order in which the fields were set, and
  // each value stands at the index of its key.
  EXPECT_EQ(keys, (std::vector<std::string>{"attemptCount", "time", "trigger", "value"}));
  EXPECT_EQ(values, (std::vector<std::string>{"3", "12.500000", "failed-lookups", "2"}));
}

}  // namespace
}  // namespace halvane::net

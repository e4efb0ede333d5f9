// The resolver and the DNS service over the scripted native resolver (and the override table
// through the real native lookup).
#include <gtest/gtest.h>

#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "kelcom/base/Seam.h"
#include "vazazar/dns/DNSHooks.h"
#include "vazazar/dns/DNSService.h"
#include "vazazar/dns/NativeDNSResolverOverride.h"
#include "vazazar/dns/tests/DnsTestSupport.h"

namespace halvane::net {
namespace {

using testing::AdvanceClockSeconds;
using testing::DnsTest;
using testing::RecordingListener;
using testing::ScriptedResolver;

class HostResolverTest : public DnsTest {
 protected:
  void SetUp() override {
    DnsTest::SetUp();
    mService = DNSService::CreateForTesting();
    ASSERT_EQ(mService->Init(), BQ_OK);
  }
  void TearDown() override {
    ScriptedResolver::Get().OpenGate();
    if (mService) (void)mService->Shutdown();
    mService = nullptr;
    DnsTest::TearDown();
  }

  // An asynchronous lookup whose answer is delivered to the calling (main) thread.
  bqresult Resolve(const char* aHost, RecordingListener* aListener, uint32_t aFlags = 0,
                   uint16_t aType = 0, RefPtr<bqICancelable>* aRequest = nullptr) {
    RefPtr<bqICancelable> request;
    const bqresult rv = mService->AsyncResolveWithAttributes(
        bqCString(aHost), aType, aFlags, "", -1, aListener, BQ_GetCurrentThread(),
        DNSOriginAttributes(), getter_AddRefs(request));
    if (aRequest) *aRequest = request;
    return rv;
  }

  RefPtr<DNSService> mService;
};

TEST_F(HostResolverTest, LiteralsAndLoopbackAnswerAtOnce) {
  struct Row {
    const char* host;
    std::vector<std::string> addresses;
  } rows[] = {
      {"localhost", {"127.0.0.1", "::1"}},
      {"LOCALHOST.", {"127.0.0.1", "::1"}},
      {"app.localhost", {"127.0.0.1", "::1"}},
      {"10.1.2.3", {"10.1.2.3"}},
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

  ASSERT_EQ(Preferences::SetBoolValue("network.dns.preferIPv6", true), BQ_OK);
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(Resolve("localhost", listener), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(1));
  EXPECT_EQ(listener->Addresses(0), (std::vector<std::string>{"::1", "127.0.0.1"}));
}

TEST_F(HostResolverTest, ASecondLookupJoinsTheOneInFlightAndBothRunOnce) {
  ScriptedResolver& native = ScriptedResolver::Get();
  native.Answer("join.test", {"192.0.2.10", "2001:db8::10"});
  native.CloseGate();
  RefPtr<RecordingListener> first = new RecordingListener(), second = new RecordingListener();
  ASSERT_EQ(Resolve("join.test", first), BQ_OK);
  ASSERT_TRUE(native.WaitForCalls(1));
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
  EXPECT_EQ(first->Count(), 1u);
  EXPECT_EQ(second->Count(), 1u);
}

// A listener without a target runs on the resolver thread; it starts a lookup of its own from
// inside the callback, which would deadlock if the resolver's locks were still held.
class ReentrantListener final : public bqIDNSListener {
 public:
  ReentrantListener(DNSService* aService, RecordingListener* aInner)
      : mService(aService), mInner(aInner) {}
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
    const uint64_t count = --mRefCnt;
    if (count == 0) delete this;
    return uint32_t(count);
  }
  bqresult OnLookupComplete(bqICancelable*, bqIDNSRecord*, bqresult aStatus) override {
    mStatus.store(aStatus);
    RefPtr<bqICancelable> request;
    return mService->AsyncResolveWithAttributes(bqCString("second.test"), 0, 0, "", -1, mInner,
                                                nullptr, DNSOriginAttributes(),
                                                getter_AddRefs(request));
  }
  std::atomic<bqresult> mStatus{BQ_ERROR_UNEXPECTED};

 private:
  ~ReentrantListener() = default;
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
  ASSERT_EQ(mService->AsyncResolveWithAttributes(bqCString("first.test"), 0, 0, "", -1, outer,
                                                 nullptr, DNSOriginAttributes(),
                                                 getter_AddRefs(request)),
            BQ_OK);
  ASSERT_TRUE(inner->WaitFor(1));
  EXPECT_EQ(outer->mStatus.load(), BQ_OK);
  EXPECT_EQ(inner->Addresses(0), std::vector<std::string>{"192.0.2.2"});
}

TEST_F(HostResolverTest, TheQueueRefusesMediumAndLowRequestsAt150Pending) {
  ASSERT_EQ(Preferences::SetIntValue("network.dns.max_any_priority_threads", 0), BQ_OK);
  ScriptedResolver& native = ScriptedResolver::Get();
  native.CloseGate();
  // One medium record is taken by the single medium/low slot; the next 150 wait.
  std::vector<RefPtr<RecordingListener>> listeners;
  for (int i = 0; i <= 150; ++i) {
    listeners.push_back(new RecordingListener());
    const std::string host = "q" + std::to_string(i) + ".test";
    ASSERT_EQ(Resolve(host.c_str(), listeners.back(), RESOLVE_PRIORITY_MEDIUM), BQ_OK) << host;
    if (i == 0) {
      ASSERT_TRUE(native.WaitForCalls(1));
    }
  }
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
  for (auto& listener : listeners) ASSERT_TRUE(listener->WaitFor(1));
  ASSERT_TRUE(refused->WaitFor(1));
  EXPECT_EQ(refused->Count(), 1u) << "refused requests are never called back";
}

TEST_F(HostResolverTest, OfflineRequestsAnswerOnlyFromTheCache) {
  ScriptedResolver::Get().Answer("cached.test", {"192.0.2.3"});
  RefPtr<RecordingListener> listener = new RecordingListener();
  EXPECT_EQ(Resolve("cached.test", listener, RESOLVE_OFFLINE), BQ_ERROR_OFFLINE);
  ASSERT_EQ(Resolve("cached.test", listener), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(1));
  ASSERT_EQ(Resolve("cached.test", listener, RESOLVE_OFFLINE), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(2));
  EXPECT_EQ(listener->Addresses(1), std::vector<std::string>{"192.0.2.3"});

  // The I/O service's offline state makes every lookup offline, localhost aside.
  DNSHooks hooks = GetDNSHooks();
  hooks.isOffline = [] { return true; };
  halvane::AutoSeamOverride offline(DNSSeam(), hooks);
  EXPECT_EQ(Resolve("uncached.test", listener), BQ_ERROR_OFFLINE);
  ASSERT_EQ(Resolve("localhost", listener), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(3));
  EXPECT_EQ(listener->Status(2), BQ_OK);
}

TEST_F(HostResolverTest, GraceAndNegativeRecordsAnswerAndRenewInTheBackground) {
  ScriptedResolver& native = ScriptedResolver::Get();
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
  AdvanceClockSeconds(600);
  ASSERT_EQ(Resolve("grace.test", listener), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(3));
  EXPECT_EQ(listener->Status(2), BQ_OK) << "the renewal restarted the lifetime";

  // A failure is cached for 60 s: medium requests get it, high ones look again.
  ASSERT_EQ(Resolve("missing.test", listener, RESOLVE_PRIORITY_MEDIUM), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(4));
  EXPECT_EQ(listener->Status(3), BQ_ERROR_UNKNOWN_HOST);
  const uint32_t before = native.Calls();
  ASSERT_EQ(Resolve("missing.test", listener, RESOLVE_PRIORITY_MEDIUM), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(5));
  EXPECT_EQ(listener->Status(4), BQ_ERROR_UNKNOWN_HOST);
  EXPECT_TRUE(native.WaitForCalls(before + 1)) << "a negative answer starts a renewal";
}

TEST_F(HostResolverTest, FlushDuringALookupResolvesAgainWithoutCallingBack) {
  ScriptedResolver& native = ScriptedResolver::Get();
  ASSERT_EQ(Preferences::SetBoolValue("network.dns.get-ttl", false), BQ_OK);
  native.Answer("flush.test", {"192.0.2.5"});
  native.CloseGate();
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(Resolve("flush.test", listener), BQ_OK);
  ASSERT_TRUE(native.WaitForCalls(1));
  ASSERT_EQ(mService->ClearCache(false), BQ_OK);
  native.OpenGate();
  ASSERT_TRUE(listener->WaitFor(1));
  EXPECT_EQ(native.Calls(), 2u) << "looked up again by the same task";
  EXPECT_EQ(listener->Status(0), BQ_OK);
  EXPECT_EQ(listener->Count(), 1u);
}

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
  EXPECT_EQ(request->Cancel(BQ_OK), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(request->Cancel(BQ_ERROR_ABORT), BQ_OK);
  ASSERT_TRUE(c->WaitFor(1));
  EXPECT_EQ(c->Status(0), BQ_ERROR_ABORT);
  native.OpenGate();
}

TEST_F(HostResolverTest, ServiceRules) {
  ASSERT_EQ(Preferences::SetCStringValue("network.dns.ipv4OnlyDomains", bqCString("b.c,  .d")),
            BQ_OK);
  mService->ReadPrefs("network.dns.ipv4OnlyDomains");
  ScriptedResolver& native = ScriptedResolver::Get();
  RefPtr<RecordingListener> listener = new RecordingListener();
  struct FamilyRow {
    const char* host;
    uint32_t flags;
    uint16_t family;
  } families[] = {
      {"b.c", 0, 2},      {"a.b.c", 0, 2}, {"ab.c", 0, 0}, {"x.d", 0, 2},
      {"B.C", 0, 2},      {"e.f", RESOLVE_DISABLE_IPV6, 2},  {"g.h", RESOLVE_DISABLE_IPV4, 23},
  };
  uint32_t done = 0;
  for (const FamilyRow& row : families) {
    ASSERT_EQ(Resolve(row.host, listener, row.flags), BQ_OK) << row.host;
    ASSERT_TRUE(listener->WaitFor(++done));
    ASSERT_EQ(native.Families().size(), done) << row.host;
    EXPECT_EQ(native.Families().back(), row.family) << row.host;
  }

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
  EXPECT_EQ(listener->Status(done - 1), BQ_ERROR_UNKNOWN_HOST);

  ASSERT_EQ(mService->SetPrefetchEnabled(false), BQ_OK);
  EXPECT_EQ(Resolve("prefetch.test", listener, RESOLVE_SPECULATE), BQ_ERROR_DNS_LOOKUP_QUEUE_FULL);
  ASSERT_EQ(mService->SetPrefetchEnabled(true), BQ_OK);

  RefPtr<bqIDNSRecord> record;
  EXPECT_EQ(mService->ResolveWithAttributes(bqCString("sync.test"), 0, DNSOriginAttributes(),
                                            getter_AddRefs(record)),
            BQ_ERROR_NOT_AVAILABLE)
      << "no blocking lookups on the main thread";
  EXPECT_EQ(mService->ResolveWithAttributes(bqCString("localhost"), RESOLVE_OFFLINE,
                                            DNSOriginAttributes(), getter_AddRefs(record)),
            BQ_OK);
  ASSERT_TRUE(record);

  ASSERT_EQ(mService->Shutdown(), BQ_OK);
  EXPECT_EQ(Resolve("localhost", listener), BQ_ERROR_OFFLINE);
  EXPECT_EQ(mService->ClearCache(true), BQ_ERROR_NOT_INITIALIZED);
}

TEST_F(HostResolverTest, LocalDomainsAndForcedResolution) {
  ASSERT_EQ(Preferences::SetCStringValue("network.dns.localDomains",
                                         bqCString(" intranet.test ,\tprinter ")),
            BQ_OK);
  ASSERT_EQ(Preferences::SetCStringValue("network.dns.forceResolve", bqCString("192.0.2.77")),
            BQ_OK);
  mService->ReadPrefs(nullptr);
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

TEST_F(HostResolverTest, AddressViewsSkipUnusableAddresses) {
  ScriptedResolver::Get().Answer("view.test", {"192.0.2.1", "192.0.2.2", "192.0.2.3"});
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(Resolve("view.test", listener), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(1));
  RefPtr<bqIDNSAddrRecord> view;
  ASSERT_EQ(listener->Record(0)->QueryInterface(bqIDNSAddrRecord::kIID,
                                                reinterpret_cast<void**>(getter_AddRefs(view))),
            BQ_OK);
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
  ASSERT_EQ(view->GetNextAddr(8080, &addr), BQ_OK);
  uint16_t port = 0;
  ASSERT_EQ(addr.PortHostOrder(&port), BQ_OK);
  EXPECT_EQ(port, 8080);
  std::string canonical;
  EXPECT_EQ(view->GetCanonicalName(canonical), BQ_OK) << "canonical names are always asked for";
  EXPECT_EQ(canonical, "view.test");
}

TEST_F(HostResolverTest, OverrideTableThroughTheNativeLookup) {
  SetNativeLookupForTesting(nullptr);
  RefPtr<NativeDNSResolverOverride> table = NativeDNSResolverOverride::GetOverrideSingleton();
  ASSERT_EQ(table->AddIPOverride(bqCString("both.test"), bqCString("192.0.2.8")), BQ_OK);
  ASSERT_EQ(table->AddIPOverride(bqCString("both.test"), bqCString("2001:db8::8")), BQ_OK);
  ASSERT_EQ(table->AddIPOverride(bqCString("none.test"), bqCString("N/A")), BQ_OK);
  EXPECT_EQ(table->AddIPOverride(bqCString("bad.test"), bqCString("not an address")),
            BQ_ERROR_UNEXPECTED);
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(Resolve("both.test", listener), BQ_OK);
  ASSERT_EQ(Resolve("none.test", listener), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(2));
  std::vector<bqresult> statuses = {listener->Status(0), listener->Status(1)};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<bqresult>{BQ_OK, BQ_ERROR_UNKNOWN_HOST}));
}

}  // namespace
}  // namespace halvane::net

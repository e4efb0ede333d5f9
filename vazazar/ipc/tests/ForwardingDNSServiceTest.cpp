// Lookups of a process that does not resolve names, forwarded over a connected pair of actors
// to a receiver that answers through a DNS service of its own (over the scripted resolver):
// answers, failures, cancellation, the request keys, speculative lookups and teardown.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/generated/PNativeDNSResolverOverrideChild.h"
#include "ipc/generated/PTRRServiceChild.h"
#include "ipc/generated/PTestManyChildAllocsChild.h"
#include "ipc/generated/PTestManyChildAllocsParent.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/ProtocolUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/dns/DNSFlags.h"
#include "vazazar/dns/DNSService.h"
#include "vazazar/dns/NativeDNSResolverOverride.h"
#include "vazazar/dns/tests/DnsTestSupport.h"
#include "vazazar/ipc/DNSRequestActors.h"
#include "vazazar/ipc/DNSRequestManagerHooks.h"
#include "vazazar/ipc/ForwardingDNSService.h"

namespace halvane::net {
namespace {

using testing::DnsTest;
using testing::RecordingListener;
using testing::ScriptedResolver;

class ForwardingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    ::halvane::ipc::InstallActorLayer();
  }
};
// The registration has to happen before the tests start, which the initialization of this constant
// ensures. googletest owns the object afterwards.
[[maybe_unused]] ::testing::Environment* const kForwardingEnvironment =
    ::testing::AddGlobalTestEnvironment(new ForwardingEnvironment);

// Takes the length from the std::string, so the text needs no terminator and may contain zero
// bytes.
bqCString CText(const std::string& aText) {
  bqCString text;
  text.AssignChars(aText.data(), aText.size());
  return text;
}
std::string Text(const bqCString& aText) { return std::string(aText.BeginReading(), aText.Length()); }

// The resolving side: every constructed request gets a receiver over the given service.
class ResolvingManager final : public test::PTestManyChildAllocsParent {
 public:
  explicit ResolvingManager(bqIDNSService* aService) : mService(aService) {}
  // Makes the pair that serves one request and links it both ways: the actor gets the receiver,
  // and the receiver gets the actor. The link has to exist before RecvPDNSRequestConstructor
  // starts the lookup, whose answer goes back through the actor.
  RefPtr<PDNSRequestParent> AllocPDNSRequestParent(const bqCString&, const bqCString&,
                                                   const int32_t&, const uint16_t&,
                                                   const DNSOriginAttributes&,
                                                   const DNSFlags&) override {
    RefPtr<DNSRequestReceiver> receiver = new DNSRequestReceiver(mService);
    DNSRequestParentActor* actor = new DNSRequestParentActor(receiver);
    receiver->SetIPCActor(actor);
    return RefPtr<PDNSRequestParent>(actor);
  }
  // Follows the allocation for the same constructor message and starts the lookup with the
  // arguments that travelled.
  IPCResult RecvPDNSRequestConstructor(PDNSRequestParent* aActor, const bqCString& aHost,
                                       const bqCString& aTrrServer, const int32_t& aPort,
                                       const uint16_t& aType, const DNSOriginAttributes& aAttrs,
                                       const DNSFlags& aFlags) override {
    DNSRequestArgs args{Text(aHost), Text(aTrrServer), aPort, aType, aAttrs, uint32_t(aFlags)};
    // The cast holds because AllocPDNSRequestParent above creates no other kind of actor.
    static_cast<DNSRequestParentActor*>(aActor)->Endpoint()->AsDNSRequestReceiver()
        ->DoAsyncResolve(args);
    // Counted after the lookup was started, so a test that sees the count knows that the resolving
    // side has the request in hand.
    ++mConstructed;
    return IPCResult::Ok();
  }
  RefPtr<bqIDNSService> mService;
  int mConstructed = 0;
};

// The requesting end. Its requests are started by the forwarding service through the hook below,
// which brings its own actor, so the allocators have nothing to create.
class RequestingManager final : public test::PTestManyChildAllocsChild {
 public:
  RefPtr<PDNSRequestChild> AllocPDNSRequestChild(const bqCString&, const bqCString&,
                                                 const int32_t&, const uint16_t&,
                                                 const DNSOriginAttributes&,
                                                 const DNSFlags&) override {
    return nullptr;  // the resolving side never starts a request here
  }
  RefPtr<PTRRServiceChild> AllocPTRRServiceChild(const bool&, const bool&,
                                                 const std::vector<bqCString>&) override {
    return nullptr;  // no TRR service actors here
  }
  RefPtr<PNativeDNSResolverOverrideChild> AllocPNativeDNSResolverOverrideChild() override {
    return nullptr;  // no resolver-override actors here
  }
};

// The hook is a free function and cannot reach the fixture, so it finds the manager here. This is
// a plain pointer: SetUp sets it, and TearDown clears it before the fixture lets go of the
// manager.
RequestingManager* sManager = nullptr;

// Stands in for the networking actor's way of sending a request constructor. It reports false both
// when no manager is set and when the constructor call returns null.
bool SendThroughTestManager(DNSRequestChildActor* aActor, const DNSRequestArgs& aArgs) {
  return sManager &&
         sManager->SendPDNSRequestConstructor(aActor, CText(aArgs.host), CText(aArgs.trrServer),
                                              aArgs.port, aArgs.type, aArgs.originAttributes,
                                              DNSFlags(aArgs.flags)) != nullptr;
}

// Holds both processes' roles in one: the forwarding service sends through mChild, and mParent
// answers with mResolver. The resolver is a separate instance made for the test, so a lookup
// cannot be answered by the forwarding service itself.
class ForwardingDNSServiceTest : public DnsTest {
 protected:
  void SetUp() override {
    DnsTest::SetUp();
    ::halvane::ipc::StartIpcIoThreadParent();
    mResolver = DNSService::CreateForTesting();
    ASSERT_EQ(mResolver->Init(), BQ_OK);
    mParent = new ResolvingManager(mResolver);
    mChild = new RequestingManager();
    ASSERT_TRUE(mParent->OpenWithinThread(mChild, ::halvane::ipc::ParentSide));
    sManager = mChild;
    // Starts from the current hooks and replaces one, so the other hooks keep their behavior.
    DNSRequestManagerHooks hooks = GetDNSRequestManagerHooks();
    hooks.sendChildConstructor = SendThroughTestManager;
    // The override lasts as long as the optional holds a value; a reset brings back the hooks that
    // were there before.
    mHooks.emplace(DNSRequestManagerSeam(), hooks);
    mService = ForwardingDNSService::GetSingleton();
    ASSERT_TRUE(mService);
  }
  void TearDown() override {
    // The offline test leaves the gate closed, and a test that stops at a failed ASSERT may do so
    // as well. Lookups still held there have to be let go before the resolver is shut down.
    ScriptedResolver::Get().OpenGate();
    // The offline test has already closed this end itself.
    if (mParent->CanSend()) mParent->Close();
    EXPECT_TRUE(SpinEventLoopUntil("close", [&] { return !mChild->CanSend(); }));
    sManager = nullptr;
    mHooks.reset();
    mService = nullptr;
    // The next test's SetUp calls GetSingleton again and must get a fresh service without pending
    // requests from this one.
    ForwardingDNSService::ClearSingleton();
    // The resolving manager refers to the resolver, so it is released before the resolver is shut
    // down.
    mParent = nullptr;
    mChild = nullptr;
    (void)mResolver->Shutdown();
    mResolver = nullptr;
    ::halvane::ipc::StopIpcIoThreadParent();
    DnsTest::TearDown();
  }
  // Returns what the call reports at once, which is not the outcome of the lookup: a name that
  // does not exist gives BQ_OK here and its failure later, through the listener. Type 0, no
  // server, port -1 and default attributes are fixed, so a matching cancellation has to pass the
  // same.
  bqresult Resolve(const char* aHost, RecordingListener* aListener, uint32_t aFlags = 0,
                   RefPtr<bqICancelable>* aRequest = nullptr) {
    RefPtr<bqICancelable> request;
    const bqresult rv = mService->AsyncResolveWithAttributes(
        CText(aHost), 0, aFlags, "", -1, aListener, BQ_GetCurrentThread(),
        DNSOriginAttributes(), getter_AddRefs(request));
    if (aRequest) *aRequest = request;
    return rv;
  }
  // Rebuilds the key under which the service files a request made by Resolve. The fields not set
  // here stay at their defaults and must agree with what Resolve passes. The listener's address is
  // part of the key, so equal lookups for two listeners are filed apart.
  static std::string Key(const char* aHost, uint32_t aFlags, RecordingListener* aListener) {
    DNSRequestArgs args;
    args.host = aHost;
    args.flags = aFlags;
    return ForwardingDNSService::RequestKey(args, reinterpret_cast<uintptr_t>(aListener));
  }

  RefPtr<DNSService> mResolver;
  RefPtr<ResolvingManager> mParent;
  RefPtr<RequestingManager> mChild;
  RefPtr<ForwardingDNSService> mService;
  // Optional so that it can be filled late in SetUp and emptied early, which one test does to take
  // the manager away.
  std::optional<halvane::AutoSeamOverride<DNSRequestManagerHooks>> mHooks;
};

// Follows one lookup through the whole path: service, child actor, resolving manager, scripted
// resolver, and back to the listener.
TEST_F(ForwardingDNSServiceTest, AnAddressLookupIsAnsweredFromTheResolvingSide) {
  ScriptedResolver::Get().Answer("a.test", {"192.0.2.1", "2001:db8::1"});
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(Resolve("a.test", listener), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(1));
  EXPECT_EQ(listener->Status(0), BQ_OK);
  EXPECT_EQ(listener->Addresses(0), (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  // The callback must run on the thread named in the call, here the test's own.
  EXPECT_TRUE(listener->RanOn(0, BQ_GetCurrentThread()));
  RefPtr<bqIDNSRecord> record = listener->Record(0);
  RefPtr<bqIDNSAddrRecord> addr;
  ASSERT_EQ(record->QueryInterface(bqIDNSAddrRecord::kIID,
                                   reinterpret_cast<void**>(getter_AddRefs(addr))),
            BQ_OK);
  // The port that travelled was 80; the caller's port replaces it.
  NetAddr next;
  ASSERT_EQ(addr->GetNextAddr(443, &next), BQ_OK);
  std::string text;
  ASSERT_TRUE(next.ToAddressString(text));
  EXPECT_EQ(text, "192.0.2.1");
  // The port in the address is in network byte order, so 443, which is 0x01BB, is stored as the
  // bytes 01 BB.
  EXPECT_EQ(next.inet.port, htons(443));
  // No canonical name without RESOLVE_CANONICAL_NAME.
  std::string name;
  EXPECT_EQ(addr->GetCanonicalName(name), BQ_ERROR_NOT_AVAILABLE);
  // The request is done once its actor went.
  EXPECT_TRUE(SpinEventLoopUntil("done", [&] {
    return mService->PendingCountForTesting(Key("a.test", 0, listener)) == 0;
  }));
}

TEST_F(ForwardingDNSServiceTest, AnHTTPSAnswerCrossesWithItsRecordsAndTTL) {
  // This system answers HTTPS queries only when told to (the table answers them here).
  ASSERT_EQ(Preferences::SetBoolValue("network.dns.native_https_query_win10", true), BQ_OK);
  // Both roles run in one process, so the resolving side looks at this same table when it handles
  // the query.
  RefPtr<NativeDNSResolverOverride> table = NativeDNSResolverOverride::GetOverrideSingleton();
  // Two records with a TTL of 300 seconds. The first has an empty target name, which stands for
  // the queried name itself, so it is expected below as "svc.test".
  const std::vector<uint8_t> message =
      testing::HTTPSAnswerMessage("svc.test", {{1, ""}, {2, "b.test"}}, 300);
  ASSERT_EQ(table->AddHTTPSRecordOverride(CText("svc.test"), message.data(), message.size()),
            BQ_OK);
  RefPtr<RecordingListener> listener = new RecordingListener();
  RefPtr<bqICancelable> request;
  // Called directly because Resolve is fixed to type 0.
  ASSERT_EQ(mService->AsyncResolveWithAttributes(CText("svc.test"), RESOLVE_TYPE_HTTPSSVC, 0, "",
                                                 -1, listener, BQ_GetCurrentThread(),
                                                 DNSOriginAttributes(), getter_AddRefs(request)),
            BQ_OK);
  ASSERT_TRUE(listener->WaitFor(1));
  ASSERT_EQ(listener->Status(0), BQ_OK);
  RefPtr<bqIDNSHTTPSSVCRecord> https;
  ASSERT_EQ(listener->Record(0)->QueryInterface(bqIDNSHTTPSSVCRecord::kIID,
                                                reinterpret_cast<void**>(getter_AddRefs(https))),
            BQ_OK);
  std::vector<SVCBEntry> entries;
  ASSERT_EQ(https->GetRecords(&entries), BQ_OK);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].targetName, "svc.test");
  EXPECT_EQ(entries[1].targetName, "b.test");
  SVCBEntry chosen;
  // Runs on the record that the listener received, so the entries must have arrived complete
  // enough for a selection and not merely for listing.
  ASSERT_EQ(https->GetServiceModeRecord(true, false, &chosen), BQ_OK);
  EXPECT_EQ(chosen.targetName, "b.test") << "the selection runs on the copy";
  uint32_t ttl = 0;
  ASSERT_EQ(https->GetTtl(&ttl), BQ_OK);
  // The resolving side's view of the same cached record gives the TTL that must arrive.
  RefPtr<RecordingListener> local = new RecordingListener();
  ASSERT_EQ(mResolver->AsyncResolveWithAttributes(CText("svc.test"), RESOLVE_TYPE_HTTPSSVC, 0, "",
                                                  -1, local, BQ_GetCurrentThread(),
                                                  DNSOriginAttributes(), getter_AddRefs(request)),
            BQ_OK);
  ASSERT_TRUE(local->WaitFor(1));
  RefPtr<bqIDNSHTTPSSVCRecord> original;
  ASSERT_EQ(local->Record(0)->QueryInterface(bqIDNSHTTPSSVCRecord::kIID,
                                             reinterpret_cast<void**>(getter_AddRefs(original))),
            BQ_OK);
  // Starts at 1 while ttl starts at 0, so the comparison cannot succeed merely because neither
  // call wrote its result.
  uint32_t originalTtl = 1;
  ASSERT_EQ(original->GetTtl(&originalTtl), BQ_OK);
  EXPECT_EQ(ttl, originalTtl);
  EXPECT_NE(ttl, 0u);
  // A null result pointer is turned down with an error and not written through.
  EXPECT_EQ(https->GetHasIPAddresses(nullptr), BQ_ERROR_ILLEGAL_VALUE);
}

// With a SOCKS proxy in charge of names, forwarding one would go around the proxy, so the call
// itself fails and the listener hears nothing. The flag, a literal address and an unusable SOCKS
// version each lead past that refusal.
TEST_F(ForwardingDNSServiceTest, NamesAreNotForwardedWhileASOCKSProxyResolvesThem) {
  ScriptedResolver::Get().Answer("socks.test", {"192.0.2.7"});
  ASSERT_EQ(Preferences::SetIntValue("network.proxy.type", 1), BQ_OK);
  ASSERT_EQ(Preferences::SetCStringValue("network.proxy.socks", CText("proxy.test")), BQ_OK);
  ASSERT_EQ(Preferences::SetIntValue("network.proxy.socks_version", 5), BQ_OK);
  RefPtr<RecordingListener> listener = new RecordingListener();
  EXPECT_EQ(Resolve("socks.test", listener), BQ_ERROR_UNKNOWN_PROXY_HOST);
  EXPECT_EQ(Resolve("socks.test", listener, RESOLVE_IGNORE_SOCKS_DNS), BQ_OK);
  EXPECT_EQ(Resolve("10.1.1.1", listener), BQ_OK) << "literals need no lookup";
  // Two callbacks and not three: the refused first call does not produce one. The count runs on
  // through the test, so the last lookup is the third.
  ASSERT_TRUE(listener->WaitFor(2));
  // Starts as true, so the false expected below must have come from the call.
  bool enabled = true;
  ASSERT_EQ(mService->GetPrefetchEnabled(&enabled), BQ_OK);
  EXPECT_FALSE(enabled) << "a manual proxy configuration disables prefetch";
  ASSERT_EQ(Preferences::SetIntValue("network.proxy.socks_version", 6), BQ_OK);
  // The proxy type and host are still set; the version 6 alone makes the check let the name
  // through.
  EXPECT_EQ(Resolve("socks.test", listener), BQ_OK) << "no usable SOCKS version";
  ASSERT_TRUE(listener->WaitFor(3));
}

TEST_F(ForwardingDNSServiceTest, AFailedLookupArrivesAsItsStatus) {
  RefPtr<RecordingListener> listener = new RecordingListener();
  // No answer was scripted for this name, which the resolver reports as an unknown host. The call
  // still succeeds, as the failure is found on the other side.
  ASSERT_EQ(Resolve("missing.test", listener), BQ_OK);
  ASSERT_TRUE(listener->WaitFor(1));
  EXPECT_EQ(listener->Status(0), BQ_ERROR_UNKNOWN_HOST);
  EXPECT_EQ(listener->Record(0), nullptr);
}

TEST_F(ForwardingDNSServiceTest, ConcurrentLookupsHaveTheirOwnKeysAndCancelAlone) {
  ScriptedResolver::Get().Answer("one.test", {"192.0.2.1"});
  ScriptedResolver::Get().Answer("two.test", {"192.0.2.2"});
  // Closed before either lookup starts, so both are still pending while the keys are counted and
  // one of them is cancelled.
  ScriptedResolver::Get().CloseGate();
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(Resolve("one.test", listener), BQ_OK);
  ASSERT_EQ(Resolve("two.test", listener), BQ_OK);
  // Listener, flags and type are the same, so the host is what keeps these keys apart.
  EXPECT_NE(Key("one.test", 0, listener), Key("two.test", 0, listener));
  EXPECT_EQ(mService->PendingCountForTesting(Key("one.test", 0, listener)), 1u);
  EXPECT_EQ(mService->PendingCountForTesting(Key("two.test", 0, listener)), 1u);
  // Both requests are on the resolving side before the cancellation goes out, so it meets a lookup
  // in progress there.
  ASSERT_TRUE(SpinEventLoopUntil("constructed", [&] { return mParent->mConstructed == 2; }));
  ASSERT_EQ(mService->CancelAsyncResolveWithAttributes(CText("one.test"), 0, 0, "", listener,
                                                       BQ_ERROR_ABORT, DNSOriginAttributes()),
            BQ_OK);
  // The gate is still shut, so this callback can only come from the cancellation and not from an
  // answer.
  ASSERT_TRUE(listener->WaitFor(1));
  EXPECT_EQ(listener->Status(0), BQ_ERROR_ABORT);
  ScriptedResolver::Get().OpenGate();
  ASSERT_TRUE(listener->WaitFor(2));
  // Entry 1 belongs to two.test: the cancelled lookup is not reported a second time once the gate
  // opens, and its neighbor ends normally.
  EXPECT_EQ(listener->Status(1), BQ_OK);
  EXPECT_EQ(listener->Addresses(1), std::vector<std::string>{"192.0.2.2"});
}

TEST_F(ForwardingDNSServiceTest, SpeculativeLookupsAreRefusedWhilePrefetchIsDisabled) {
  ASSERT_EQ(Preferences::SetBoolValue("network.dns.disablePrefetch", true), BQ_OK);
  RefPtr<RecordingListener> listener = new RecordingListener();
  // The refusal comes from the call itself, before a request is filed or sent. The cancellation of
  // such a lookup gets the same answer, and the two counts at the end confirm that no trace is
  // left.
  EXPECT_EQ(Resolve("s.test", listener, RESOLVE_SPECULATE), BQ_ERROR_DNS_LOOKUP_QUEUE_FULL);
  EXPECT_EQ(mService->CancelAsyncResolveWithAttributes(CText("s.test"), 0, RESOLVE_SPECULATE, "",
                                                       listener, BQ_ERROR_ABORT,
                                                       DNSOriginAttributes()),
            BQ_ERROR_DNS_LOOKUP_QUEUE_FULL);
  EXPECT_EQ(mService->PendingCountForTesting(Key("s.test", RESOLVE_SPECULATE, listener)), 0u);
  EXPECT_EQ(mParent->mConstructed, 0);
}

TEST_F(ForwardingDNSServiceTest, AnOfflineLookupIsForgottenWhenItsActorGoes) {
  ScriptedResolver::Get().Answer("off.test", {"192.0.2.9"});
  ScriptedResolver::Get().CloseGate();
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(Resolve("off.test", listener, RESOLVE_OFFLINE), BQ_OK);
  // The key leaves RESOLVE_OFFLINE out.
  EXPECT_EQ(mService->PendingCountForTesting(Key("off.test", 0, listener)), 1u);
  // The actor pair must exist on both ends before it is closed, otherwise the test would not cover
  // an actor that goes away under a pending lookup.
  ASSERT_TRUE(SpinEventLoopUntil("constructed", [&] { return mParent->mConstructed == 1; }));
  mParent->Close();
  EXPECT_TRUE(SpinEventLoopUntil("forgotten", [&] {
    return mService->PendingCountForTesting(Key("off.test", 0, listener)) == 0;
  }));
  // The request is dropped without a callback: the closed connection is not reported to the
  // listener of an offline lookup.
  EXPECT_EQ(listener->Count(), 0u);
}

TEST_F(ForwardingDNSServiceTest, WithoutAManagerNothingIsSentAndTheListenerIsNeverCalled) {
  // TearDown resets the optional again, which does nothing on an empty one.
  mHooks.reset();  // the stand-in networking actor is gone: the defaults say so
  RefPtr<RecordingListener> listener = new RecordingListener();
  // The call reports success although the request could not be sent, so a caller cannot tell from
  // the status that no callback will follow.
  ASSERT_EQ(Resolve("none.test", listener), BQ_OK);
  EXPECT_EQ(mService->PendingCountForTesting(Key("none.test", 0, listener)), 0u);
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);  // anything queued has run
  EXPECT_EQ(listener->Count(), 0u);
  EXPECT_EQ(mParent->mConstructed, 0);
}

}  // namespace
}  // namespace halvane::net

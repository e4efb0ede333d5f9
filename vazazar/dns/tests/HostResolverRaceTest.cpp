// The resolver under concurrent use (these run under ThreadSanitizer too): the "DNS Resolver"
// pool at its thread limits, completions racing cancellation and cache flushes, listener proxies
// delivering to worker threads, and the override table read while it is written.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/dns/DNSService.h"
#include "vazazar/dns/GetAddrInfo.h"
#include "vazazar/dns/NativeDNSResolverOverride.h"
#include "vazazar/dns/tests/DnsTestSupport.h"

namespace halvane::net {
namespace {

using testing::DnsTest;
using testing::RecordingListener;
using testing::ScriptedResolver;

class HostResolverRaceTest : public DnsTest {
 protected:
  void SetUp() override {
    DnsTest::SetUp();
    mService = DNSService::CreateForTesting();
    ASSERT_EQ(mService->Init(), BQ_OK);
  }
  // The gate is opened first so that a lookup still held there cannot keep Shutdown waiting. The
  // service is then shut down and released before the base class takes its own setup apart. A test
  // may already have dropped the service, hence the null check.
  void TearDown() override {
    ScriptedResolver::Get().OpenGate();
    if (mService) (void)mService->Shutdown();
    mService = nullptr;
    DnsTest::TearDown();
  }
  // The cancelable request is released as soon as this returns, and the tests still expect their
  // answers, so a pending lookup must not depend on the caller keeping it. Cancellation in these
  // tests goes by host and listener instead.
  bqresult Resolve(const std::string& aHost, bqIDNSListener* aListener, uint32_t aFlags,
                   bqIEventTarget* aTarget) {
    RefPtr<bqICancelable> request;
    return mService->AsyncResolveWithAttributes(bqCString(aHost.c_str()), 0, aFlags, "", -1,
                                                aListener, aTarget, DNSOriginAttributes(),
                                                getter_AddRefs(request));
  }
  RefPtr<DNSService> mService;
};

TEST_F(HostResolverRaceTest, ThePoolRunsEveryPriorityAtItsLimits) {
  // Two medium/low slots and one high-priority thread: 3 threads in all.
  ASSERT_EQ(Preferences::SetIntValue("network.dns.max_any_priority_threads", 2), BQ_OK);
  ASSERT_EQ(Preferences::SetIntValue("network.dns.max_high_priority_threads", 1), BQ_OK);
  ASSERT_EQ(mService->Shutdown(), BQ_OK);  // a resolver made with these limits
  mService = DNSService::CreateForTesting();
  ASSERT_EQ(mService->Init(), BQ_OK);
  ScriptedResolver& native = ScriptedResolver::Get();
  // Far more hosts than the three threads, so most lookups have to wait in a queue. The names all
  // differ, so no two requests share a lookup.
  const uint32_t kHosts = 40;
  for (uint32_t i = 0; i < kHosts; ++i) {
    native.Answer("p" + std::to_string(i) + ".test", {"192.0.2.1"});
  }
  RefPtr<RecordingListener> listener = new RecordingListener();
  for (uint32_t i = 0; i < kHosts; ++i) {
    // Spreads the 40 hosts over default, medium and low priority as 14, 13 and 13. The casts give
    // the branches of the conditional one type.
    const uint32_t flags = i % 3 == 0   ? uint32_t(RESOLVE_DEFAULT_FLAGS)
                           : i % 3 == 1 ? uint32_t(RESOLVE_PRIORITY_MEDIUM)
                                        : uint32_t(RESOLVE_PRIORITY_LOW);
    ASSERT_EQ(Resolve("p" + std::to_string(i) + ".test", listener, flags, nullptr), BQ_OK);
  }
  // One listener serves all the requests, so this waits for 40 answers; a priority that was
  // starved would keep the count short and fail here. It is fatal because the loop below reads all
  // 40 statuses.
  ASSERT_TRUE(listener->WaitFor(kHosts));
  for (uint32_t i = 0; i < kHosts; ++i) EXPECT_EQ(listener->Status(i), BQ_OK) << i;
}

TEST_F(HostResolverRaceTest, CompletionRacesCancellationAndFlushes) {
  ScriptedResolver& native = ScriptedResolver::Get();
  const int kRounds = 30;
  for (int i = 0; i < kRounds; ++i) {
    // All answers are scripted before the first lookup starts, so no worker can ask for a name
    // that is not there yet.
    native.Answer("r" + std::to_string(i) + ".test", {"192.0.2.2"});
  }
  // For each round, one listener that is left alone and one that is cancelled. Both ask for the
  // same host with the same flags, so the cancellation must pick out its listener without touching
  // the other.
  std::vector<RefPtr<RecordingListener>> kept, cancelled;
  for (int i = 0; i < kRounds; ++i) {
    const std::string host = "r" + std::to_string(i) + ".test";
    kept.push_back(new RecordingListener());
    cancelled.push_back(new RecordingListener());
    ASSERT_EQ(Resolve(host, kept.back(), 0, nullptr), BQ_OK);
    ASSERT_EQ(Resolve(host, cancelled.back(), 0, nullptr), BQ_OK);
    // Whichever comes first, the cancelled listener hears exactly once.
    ASSERT_EQ(mService->CancelAsyncResolveWithAttributes(bqCString(host.c_str()), 0, 0, "",
                                                         cancelled.back(), BQ_ERROR_ABORT,
                                                         DNSOriginAttributes()),
              BQ_OK);
    // Ten of the 30 rounds, 0, 3 and so on up to 27, also flush the cache while their lookup may
    // still be running.
    if (i % 3 == 0) {
      ASSERT_EQ(mService->ClearCache(false), BQ_OK);
    }
  }
  // Both listeners must be called in every round, the kept one despite the flushes and the
  // cancelled one whichever side won.
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(kept[i]->WaitFor(1)) << i;
    ASSERT_TRUE(cancelled[i]->WaitFor(1)) << i;
  }
  // Late completions must not reach anyone twice: flush once more, then look at the counts.
  ASSERT_EQ(mService->ClearCache(true), BQ_OK);
  // Shut down before counting, so that a second call caused by a late completion has had its
  // chance to show up.
  ASSERT_EQ(mService->Shutdown(), BQ_OK);
  mService = nullptr;
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(kept[i]->Count(), 1u) << i;
    EXPECT_EQ(cancelled[i]->Count(), 1u) << i;
    // Abort means the cancellation came first, OK that the lookup had already finished. Which of
    // them happens depends on timing, so both are accepted.
    EXPECT_TRUE(cancelled[i]->Status(0) == BQ_ERROR_ABORT || cancelled[i]->Status(0) == BQ_OK);
  }
}

TEST_F(HostResolverRaceTest, ProxiesDeliverOnTheirWorkerThreads) {
  const int kWorkers = 3;
  std::vector<bqCOMPtr<bqIThread>> workers(kWorkers);
  for (int w = 0; w < kWorkers; ++w) {
    ASSERT_EQ(BQ_NewNamedThread(bqCString("DNS test worker"), getter_AddRefs(workers[w])), BQ_OK);
  }
  ScriptedResolver::Get().Answer("worker.test", {"192.0.2.3"});
  std::vector<RefPtr<RecordingListener>> listeners;
  // Odd requests ask for the scripted name and even ones for localhost, while the target goes
  // round the three workers. Request 7, for example, asks for "worker.test" and must be answered
  // on worker 1. Each worker gets four requests, two for each name.
  for (int i = 0; i < 12; ++i) {
    listeners.push_back(new RecordingListener());
    ASSERT_EQ(
        Resolve(i % 2 ? "worker.test" : "localhost", listeners.back(), 0, workers[i % kWorkers]),
        BQ_OK);
  }
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(listeners[i]->WaitFor(1)) << i;
    // Checks the thread that ran the first callback; an answer delivered straight from a resolver
    // thread would fail here.
    EXPECT_TRUE(listeners[i]->RanOn(0, workers[i % kWorkers])) << i;
    EXPECT_EQ(listeners[i]->Status(0), BQ_OK) << i;
  }
  // Only after every listener has been heard, since the answers are delivered on these threads.
  for (auto& worker : workers) ASSERT_EQ(worker->Shutdown(), BQ_OK);
}

TEST_F(HostResolverRaceTest, TheOverrideTableIsReadWhileItIsWritten) {
  SetNativeLookupForTesting(nullptr);
  RefPtr<NativeDNSResolverOverride> table = NativeDNSResolverOverride::GetOverrideSingleton();
  // Added before the reader starts and left alone by the writes below, so every read has to find
  // it; a miss can only come from the concurrent changes.
  ASSERT_EQ(table->AddIPOverride(bqCString("stable.test"), bqCString("192.0.2.4")), BQ_OK);
  // The reader uses both variables by reference from its own thread, which is why they are atomic.
  std::atomic<bool> stop{false};
  std::atomic<int> readers{0};
  bqCOMPtr<bqIThread> reader;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("Override reader"), getter_AddRefs(reader)), BQ_OK);
  ASSERT_EQ(reader->Dispatch(NewRunnableFunction("Read",
                                                 [&] {
                                                   while (!stop.load()) {
                                                     RefPtr<AddrInfo> result;
                                                     const bqresult rv = GetAddrInfo(
                                                         "stable.test", 0, 0, &result, WantTTL::No);
                                                     if (BQ_FAILED(rv) || !result ||
                                                         result->Addresses().empty()) {
                                                       // Puts the count far below zero and ends the loop,
                                                       // so later reads cannot bring it back up and the
                                                       // final check fails.
                                                       readers.store(-1000000);
                                                       return;
                                                     }
                                                     readers++;
                                                   }
                                                 }),
                             bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  for (int i = 0; i < 200; ++i) {
    // Writes go round seven hosts, w0 to w6, so the table keeps adding to existing entries as well
    // as making new ones.
    const bqCString host(("w" + std::to_string(i % 7) + ".test").c_str());
    ASSERT_EQ(table->AddIPOverride(host, bqCString("192.0.2.9")), BQ_OK);
    ASSERT_EQ(table->SetCnameOverride(host, bqCString("c.test")), BQ_OK);
    // Clears in every fifth step, 40 times in all. As 5 and 7 share no factor, the clears reach
    // each of the seven hosts in turn.
    if (i % 5 == 0) {
      ASSERT_EQ(table->ClearHostOverride(host), BQ_OK);
    }
  }
  stop = true;
  // The flag ends the loop and Shutdown waits for the thread, so the count read next is final.
  ASSERT_EQ(reader->Shutdown(), BQ_OK);
  EXPECT_GE(readers.load(), 0) << "every read saw the stable entry";
}

}  // namespace
}  // namespace halvane::net

// The socket thread: its lists, the poll loop, dispatch, life cycle and the forced-port rules.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelcom/services/bqIObserverService.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/hlvglue/ChaosMode.h"
#include "platform/win/core/FaultInjection.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/tests/SocketTransportTestSupport.h"

namespace halvane::net::testing {
namespace {

// ---- Forced-port rules

TEST(SocketTransportPortRemap, PreferenceTextGivesRulesOrNothing) {
  // A rule holds the first port, the last port and the target. Groups keep their order in the
  // text, but the entries inside a group come out reversed: "1-2,5=7" gives {5,5,7} and then
  // {1,2,7}. Blank text is valid and means no rules, whereas a trailing semicolon makes the whole
  // text invalid.
  struct Row {
    const char* text;
    bool valid;
    std::vector<PortRemapRule> rules;
  } rows[] = {
      {"", true, {}},
      {"  \t ", true, {}},
      {"443=8443", true, {{443, 443, 8443}}},
      {"1-2,5=7", true, {{5, 5, 7}, {1, 2, 7}}},
      {" 80 , 8080 - 8090 = 9000 ; 443=4443 ",
       true,
       {{8080, 8090, 9000}, {80, 80, 9000}, {443, 443, 4443}}},
      {"80=", false, {}},
      {"80=8080;", false, {}},
      {"=80", false, {}},
      {"80=65536", false, {}},
      {"80-=1", false, {}},
      {"80=1 2", false, {}},
      {"a=1", false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Filled with a leftover rule so that the comparison below also proves that the parser
    // replaces old contents, including when it rejects the text.
    std::vector<PortRemapRule> rules = {{1, 1, 1}};
    EXPECT_EQ(ParsePortRemapping(row.text, strlen(row.text), &rules), row.valid);
    EXPECT_EQ(rules, row.rules);
  }
}

TEST(SocketTransportPortRemap, LaterRulesWin) {
  std::vector<PortRemapRule> rules;
  // The length is passed explicitly: 10 characters for the first group, 1 for the semicolon and 7
  // for the second make 18.
  ASSERT_TRUE(ParsePortRemapping("80-90=8080;85=9090", 18, &rules));
  // Port 85 matches both the range 80-90 and the later single rule, and the later one decides.
  // Port 91 lies just past the range and comes back unchanged, as does any port when there are no
  // rules.
  EXPECT_EQ(ApplyPortRemapRules(rules, 85), 9090);
  EXPECT_EQ(ApplyPortRemapRules(rules, 86), 8080);
  EXPECT_EQ(ApplyPortRemapRules(rules, 91), 91);
  EXPECT_EQ(ApplyPortRemapRules({}, 85), 85);
}

TEST_F(SocketTransportTest, SocketTransportForcePortPreferenceReachesTheSocketThread) {
  // Set before the service starts, so this part covers the value read at start-up. The second
  // change below is made while the thread is running.
  ASSERT_EQ(
      Preferences::SetCStringValue("network.socket.forcePort", bqCString("80-90=8080;85=9090")),
      BQ_OK);
  StartService();
  uint16_t p85 = 85, p91 = 91;
  // ApplyPortRemap rewrites the port in place and is called on the socket thread. OnSTS returns
  // after its body has run, so the locals can be read right afterwards.
  OnSTS([&] {
    mService->ApplyPortRemap(&p85);
    mService->ApplyPortRemap(&p91);
  });
  EXPECT_EQ(p85, 9090);
  EXPECT_EQ(p91, 91);
  // An ill-formed value turns remapping off.
  ASSERT_EQ(Preferences::SetCStringValue("network.socket.forcePort", bqCString("80=8080;")), BQ_OK);
  // Port 80 would become 8080 under the old range and also under the well-formed first half of the
  // new text. Staying at 80 shows that the old rules were dropped and that nothing of the bad
  // value was used.
  uint16_t p80 = 80;
  OnSTS([&] { mService->ApplyPortRemap(&p80); });
  EXPECT_EQ(p80, 80);
}

// ---- The poll loop

// What the loop's polls looked like; shared with the loop, which may poll after the test body.
struct PollRecord {
  std::atomic<bool> sawNoTimeout{false};
  // Set for a finite, non-zero time-out, which an idle loop has no reason to use.
  std::atomic<bool> sawOther{false};
  std::atomic<bool> sawBusyWait{false};
  // Longest finite time-out seen, in interval ticks. Waits without a time-out are left out because
  // they would swamp the maximum.
  std::atomic<uint32_t> longest{0};
};

TEST_F(SocketTransportTest, SocketTransportIdleLoopWaitsWithoutTimeOutAndDispatchWakesIt) {
  auto record = std::make_shared<PollRecord>();
  std::atomic<bool>& sawNoTimeout = record->sawNoTimeout;
  std::atomic<bool>& sawOther = record->sawOther;
  // Created and initialized by hand because the observer has to be in place before the loop's
  // first poll.
  mService = bqSocketTransportService::GetOrCreate();
  // The record is captured by value, as a shared pointer. A reference to a local of the test could
  // dangle if the loop polls once more after the body has returned.
  mService->mPollObserverForTesting = [record](KTIntervalTime aTimeout, uint32_t aCount) {
    std::atomic<bool>& sawNoTimeout = record->sawNoTimeout;
    std::atomic<bool>& sawOther = record->sawOther;
    EXPECT_EQ(aCount, 1u);  // the pollable event alone
    if (aTimeout == KT_INTERVAL_NO_TIMEOUT) {
      sawNoTimeout = true;
    } else if (aTimeout != KT_INTERVAL_NO_WAIT) {
      sawOther = true;
    }
  };
  ASSERT_EQ(mService->Init(), BQ_OK);
  // Each round trip only returns because the dispatch woke a poll that had no time-out.
  ASSERT_TRUE(WaitOnSTS([&] { return sawNoTimeout.load(); }));
  for (int i = 0; i < 20; ++i) OnSTS([] {});
  EXPECT_FALSE(sawOther);

  // A dispatch from the socket thread itself never writes to the pollable event.
  std::vector<std::string> calls;
  std::atomic<bool> innerRan{false};
  OnSTS([&] {
    // Recording starts and stops inside the one runnable, so the list covers just the nested
    // dispatch and not the signal that delivered this runnable.
    winpal::StartRecordingCalls();
    EXPECT_EQ(mService->Dispatch(NewRunnableFunction("inner", [&] { innerRan = true; }),
                                 bqIEventTarget::DISPATCH_NORMAL),
              BQ_OK);
    calls = winpal::StopRecordingCalls();
  });
  EXPECT_FALSE(std::count(calls.begin(), calls.end(), "PollableEvent::Signal"));
  // Without a wake-up write the inner runnable must still run: the loop has to look at its queue
  // again before it waits.
  EXPECT_TRUE(WaitOnSTS([&] { return innerRan.load(); }));
}

TEST_F(SocketTransportTest, SocketTransportHandlersMoveBetweenIdleAndActiveLists) {
  StartService();
  RefPtr<TestSocketHandler> handler = Attach("a", KT_POLL_READ);
  // A new socket joins the idle list and moves on the next iteration.
  EXPECT_TRUE(WaitOnSTS([&] { return mService->ActiveCount() == 1; }));
  handler->Poke();
  EXPECT_TRUE(WaitOnSTS([&] { return handler->mReadyCount > 0; }));

  // Clearing the flags on the socket thread avoids racing the loop, which reads them there. With
  // nothing left to poll for, the handler moves to the idle list.
  OnSTS([&] { handler->mPollFlags = 0; });
  EXPECT_TRUE(
      WaitOnSTS([&] { return mService->IdleCount() == 1 && mService->ActiveCount() == 0; }));
  int readyBefore = handler->mReadyCount;
  handler->Poke();
  // Twenty round trips give the loop ample chances to serve the socket wrongly; a missing event
  // cannot be waited for directly.
  for (int i = 0; i < 20; ++i) OnSTS([] {});
  EXPECT_EQ(handler->mReadyCount, readyBefore);  // not polled while idle

  // There is no new Poke here. The data sent while the handler was idle is still unread, so
  // restoring the flag is enough to make it ready.
  OnSTS([&] { handler->mPollFlags = KT_POLL_READ; });
  EXPECT_TRUE(WaitOnSTS([&] { return handler->mReadyCount > readyBefore; }));
  EXPECT_EQ(mService->ActiveCount(), 1u);
}

// Chaos mode's network scheduling shuffles the order in which ready sockets are served, and
// every handler is still handed its own descriptor, also after others left the list.
TEST_F(SocketTransportTest, SocketTransportChaosModeShufflesTheServingOrder) {
  // Switches chaos mode on for the scope of the test body and puts the old feature set back even
  // if an assertion returns early. It is constructed before the service starts, so the loop runs
  // under it from its first iteration.
  struct ChaosOn {
    ChaosOn() : mSavedFeatures(gChaosFeatures.exchange(0x2)) { ++gChaosModeCounter; }
    ~ChaosOn() {
      --gChaosModeCounter;
      gChaosFeatures = mSavedFeatures;
    }
    uint32_t mSavedFeatures;
  } chaos;
  StartService();
  // The test demands an order other than the attach order or its reverse. With 12 handlers there
  // are 479,001,600 orders, so a fair shuffle would hit one of those two about once in 240 million
  // runs.
  constexpr size_t kCount = 12;
  std::vector<RefPtr<TestSocketHandler>> handlers;
  std::vector<std::string> attachOrder;
  OnSTS([&] {
    for (size_t i = 0; i < kCount; ++i) {
      std::string name = "h" + std::to_string(i);
      // Builds the very line the handler will log when served, so the log can be compared with the
      // attach order as text.
      attachOrder.push_back("ready " + name + " 1");
      handlers.push_back(new TestSocketHandler(name.c_str(), &mLog));
      handlers.back()->mPollFlags = KT_POLL_READ;
      ASSERT_EQ(mService->AttachSocket(handlers.back()->mFD, handlers.back()), BQ_OK);
    }
  });
  ASSERT_TRUE(WaitOnSTS([&] { return mService->ActiveCount() == kCount; }));
  (void)mLog.Take();

  // All made readable before the next poll, so one iteration serves them in list order.
  OnSTS([&] {
    for (auto& handler : handlers) handler->Poke();
  });
  ASSERT_TRUE(WaitOnSTS([&] {
    return std::all_of(handlers.begin(), handlers.end(),
                       [](const auto& aHandler) { return aHandler->mReadyCount > 0; });
  }));
  std::vector<std::string> served = mLog.Take();
  // Exactly one line per handler means that a single pass served them, with no repeats.
  ASSERT_EQ(served.size(), kCount);
  std::vector<std::string> reversed(attachOrder.rbegin(), attachOrder.rend());
  EXPECT_NE(served, attachOrder);
  // Walking the list backwards would also differ from the attach order, so that case is excluded
  // separately.
  EXPECT_NE(served, reversed);
  // With the order removed, both lists must match, which shows that the shuffle neither lost nor
  // doubled a handler.
  std::vector<std::string> sorted = served;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> expected = attachOrder;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);

  // Half of them leave; the rest still poll their own descriptors.
  OnSTS([&] {
    // An error in mCondition makes the loop detach the handler. Taking out every second one leaves
    // gaps throughout the list, so the remaining entries have to be moved or matched up again.
    for (size_t i = 0; i < kCount; i += 2) handlers[i]->mCondition = BQ_ERROR_ABORT;
  });
  ASSERT_TRUE(WaitOnSTS([&] { return mService->ActiveCount() == kCount / 2; }));
  for (size_t i = 1; i < kCount; i += 2) {
    SCOPED_TRACE(i);
    // If a handler were paired with another one's descriptor after the removals, poking it would
    // raise the wrong counter and this wait would fail.
    const int before = handlers[i]->mReadyCount;
    handlers[i]->Poke();
    EXPECT_TRUE(WaitOnSTS([&] { return handlers[i]->mReadyCount > before; }));
  }
}

TEST_F(SocketTransportTest, SocketTransportPollTimeOutFiresOnceAfterSilence) {
  // From here the interval clock moves only when the test advances it, so the number of real
  // milliseconds spent in round trips has no effect on the time-outs.
  KT_SetIntervalClockForTesting(1, 1000);
  StartService();
  RefPtr<TestSocketHandler> handler = Attach("t", KT_POLL_READ, 10);
  ASSERT_TRUE(WaitOnSTS([&] { return mService->ActiveCount() == 1; }));
  // The round trips let the loop poll the socket and start its 10 s time-out at the frozen time,
  // before the clock moves.
  for (int i = 0; i < 5; ++i) OnSTS([] {});

  KT_AdvanceIntervalForTesting(KT_SecondsToInterval(9));
  for (int i = 0; i < 5; ++i) OnSTS([] {});
  EXPECT_EQ(handler->mTimeouts, 0);
  // 9 s were not enough; this second completes the 10.
  KT_AdvanceIntervalForTesting(KT_SecondsToInterval(1));
  EXPECT_TRUE(WaitOnSTS([&] { return handler->mTimeouts == 1; }));
  for (int i = 0; i < 5; ++i) OnSTS([] {});
  EXPECT_EQ(handler->mTimeouts, 1);

  // Activity disengages the time-out; it engages again from that moment.
  KT_AdvanceIntervalForTesting(KT_SecondsToInterval(8));
  int ready = handler->mReadyCount;
  handler->Poke();
  EXPECT_TRUE(WaitOnSTS([&] { return handler->mReadyCount > ready; }));
  // The clock now stands 13 s after the time-out fired but only 5 s after the Poke. Had the
  // activity not restarted the count, a second time-out would have been due by now.
  KT_AdvanceIntervalForTesting(KT_SecondsToInterval(5));
  for (int i = 0; i < 5; ++i) OnSTS([] {});
  EXPECT_EQ(handler->mTimeouts, 1);
}

TEST_F(SocketTransportTest, SocketTransportFailingHandlerIsDetachedAfterTheOthersWereServed) {
  StartService();
  RefPtr<TestSocketHandler> failing = Attach("failing", KT_POLL_READ);
  RefPtr<TestSocketHandler> other = Attach("other", KT_POLL_READ);
  ASSERT_TRUE(WaitOnSTS([&] { return mService->ActiveCount() == 2; }));
  // Set before either socket is readable, so the failure happens in the pass that also has the
  // other handler to serve.
  failing->mFailWhenReady = true;
  (void)mLog.Take();
  // Both readable before the loop looks again: one poll reports both.
  OnSTS([&] {
    failing->Poke();
    other->Poke();
  });
  ASSERT_TRUE(WaitOnSTS([&] { return failing->mDetached.load(); }));
  std::vector<std::string> log = mLog.Take();
  // Gives the index of a line in the log, or the log's size if it is absent. The two assertions
  // below therefore check presence first, without which the order comparison would mean nothing.
  auto at = [&](const std::string& aLine) {
    return std::find(log.begin(), log.end(), aLine) - log.begin();
  };
  ASSERT_LT(size_t(at("detached failing")), log.size());
  ASSERT_LT(size_t(at("ready other 1")), log.size());
  EXPECT_LT(at("ready other 1"), at("detached failing"));
  EXPECT_EQ(mService->ActiveCount(), 1u);
  // Detaching adds a handler's byte counts to the service's totals. One handler has left, so the
  // totals are one handler's figures, and the one still attached adds nothing.
  EXPECT_EQ(mService->BytesSentByDetached(), 3u);
  EXPECT_EQ(mService->BytesReceivedByDetached(), 1u);
}

TEST_F(SocketTransportTest, SocketTransportGoingOfflineKeepsLocalAndKeptSockets) {
  StartService();
  // The four sockets cover both lists and both outcomes: local and remote ask for polling, while
  // kept and remote-idle have no flags and sit idle. One of each pair must survive going offline.
  RefPtr<TestSocketHandler> local = Attach("local", KT_POLL_READ);
  local->mLocal = true;
  RefPtr<TestSocketHandler> kept = Attach("kept", 0);
  kept->mKeepWhenOffline = true;
  RefPtr<TestSocketHandler> remote = Attach("remote", KT_POLL_READ);
  RefPtr<TestSocketHandler> remoteIdle = Attach("remote-idle", 0);
  ASSERT_EQ(mService->SetOffline(true), BQ_OK);
  bool offline = false;
  EXPECT_EQ(mService->GetOffline(&offline), BQ_OK);
  EXPECT_TRUE(offline);
  EXPECT_TRUE(WaitOnSTS([&] { return remote->mDetached && remoteIdle->mDetached; }));
  EXPECT_FALSE(local->mDetached);
  EXPECT_FALSE(kept->mDetached);
  // Counts both lists together, since a survivor may rest in either one.
  EXPECT_EQ(mService->ActiveCount() + mService->IdleCount(), 2u);
}

TEST_F(SocketTransportTest, SocketTransportLinkChangeCapsPollTimeOuts) {
  KT_SetIntervalClockForTesting(1, 5000);
  auto record = std::make_shared<PollRecord>();
  std::atomic<uint32_t>& longest = record->longest;
  std::atomic<bool>& sawNoTimeout = record->sawNoTimeout;
  mService = bqSocketTransportService::GetOrCreate();
  mService->mPollObserverForTesting = [record](KTIntervalTime aTimeout, uint32_t) {
    std::atomic<uint32_t>& longest = record->longest;
    std::atomic<bool>& sawNoTimeout = record->sawNoTimeout;
    if (aTimeout == KT_INTERVAL_NO_TIMEOUT) sawNoTimeout = true;
    if (aTimeout != KT_INTERVAL_NO_TIMEOUT) {
      uint32_t seen = longest;
      // Keeps a running maximum. When the exchange fails, seen is reloaded with the current value,
      // so the loop ends as soon as the stored maximum is at least as large as this time-out.
      while (aTimeout > seen && !longest.compare_exchange_weak(seen, aTimeout)) {
      }
    }
  };
  ASSERT_EQ(mService->Init(), BQ_OK);
  // Establishes the normal state first: without a link change, the loop waits with no time-out.
  ASSERT_TRUE(WaitOnSTS([&] { return sawNoTimeout.load(); }));
  Notify("network:link-status-changed");
  // Lets the socket thread get past the notification before the flag is cleared. A poll from
  // before the change could otherwise set the flag again and fail the final check.
  OnSTS([] {});
  sawNoTimeout = false;
  // Within 50 s of the change every wait is capped at 7 s, although nothing has a time-out.
  for (int second = 0; second < 49; second += 7) {
    KT_AdvanceIntervalForTesting(KT_SecondsToInterval(7));
    // 7 s are 7000 ticks on this clock. As the value is a maximum, any longer finite wait would
    // push it past 7000 for good.
    EXPECT_TRUE(WaitOnSTS([&] { return longest.load() == 7000u; }));
  }
  EXPECT_FALSE(sawNoTimeout);
  EXPECT_EQ(longest.load(), 7000u);
}

TEST_F(SocketTransportTest, SocketTransportCollectSocketInfoDescribesTcpPeers) {
  StartService();
  // A loopback TCP connection: its peer is listed; a local socket pair has no network address.
  KTFileDesc* listener = KT_OpenTCPSocket(KT_AF_INET);
  KTNetAddr any, bound;
  ASSERT_EQ(KT_StringToNetAddr("127.0.0.1", &any), KT_SUCCESS);
  ASSERT_EQ(KT_Bind(listener, &any), KT_SUCCESS);
  ASSERT_EQ(KT_Listen(listener, 1), KT_SUCCESS);
  // The address text carries no port, so the system picks one at bind time. It has to be read back
  // before the client can connect and before the peer's port can be checked.
  ASSERT_EQ(KT_GetSockName(listener, &bound), KT_SUCCESS);
  KTFileDesc* client = KT_OpenTCPSocket(KT_AF_INET);
  // Connecting before accepting works on a single thread because the kernel completes the
  // handshake for a listening socket and queues the connection.
  ASSERT_EQ(KT_Connect(client, &bound, 30000), KT_SUCCESS);
  KTFileDesc* accepted = KT_Accept(listener, nullptr, 30000);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(KT_Close(listener), KT_SUCCESS);
  RefPtr<TestSocketHandler> tcp = new TestSocketHandler("tcp", &mLog, client, accepted);
  // Without poll flags the TCP socket stays on the idle list, which is why its entry is expected
  // to be inactive. This also shows that idle sockets are reported.
  tcp->mPollFlags = 0;
  OnSTS([&] { EXPECT_EQ(mService->AttachSocket(tcp->mFD, tcp), BQ_OK); });
  RefPtr<TestSocketHandler> pair = Attach("pair", KT_POLL_READ);
  // One active socket means that the local pair has been attached and sorted. It must nevertheless
  // be missing from the result, which holds one entry.
  ASSERT_TRUE(WaitOnSTS([&] { return mService->ActiveCount() == 1; }));

  std::vector<SocketInfo> info;
  OnSTS([&] { mService->CollectSocketInfo(&info); });
  ASSERT_EQ(info.size(), 1u);
  EXPECT_STREQ(info[0].type.get(), "TCP");
  EXPECT_STREQ(info[0].host.get(), "127.0.0.1");
  // The socket address stores its port in network byte order, while the collected entry uses host
  // order.
  EXPECT_EQ(info[0].port, KT_ntohs(bound.inet.port));
  EXPECT_FALSE(info[0].active);
  EXPECT_EQ(info[0].sent, 3u);
}

// ---- Attach limit on real descriptors

TEST_F(SocketTransportTest, SocketTransportAttachLimitRefusesAndWakesTheWaitingAttempt) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // 1000 handlers and the extra one take two descriptors each, a socket and its peer. With 64 to
  // spare for the rest of the process that makes 2066.
  const rlim_t needed = 2 * 1001 + 64;
  if (limit.rlim_cur < needed) {
    // Only the soft limit is raised, and at most to the hard one, which a process may do without
    // privileges. If that still falls short, the test is skipped.
    limit.rlim_cur = std::min<rlim_t>(needed, limit.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  if (limit.rlim_cur < needed) GTEST_SKIP() << "the hard descriptor limit is below " << needed;

  // Static so that the hook's lambda can reach it without a capture. It is therefore reset
  // explicitly, as its value would survive a repeated run in the same process.
  static std::atomic<int> sLimitCounts{0};
  sLimitCounts = 0;
  NetworkHooks hooks = GetNetworkHooks();
  hooks.addToCounter = [](const char* aMetric, uint32_t aAmount) {
    EXPECT_STREQ(aMetric, "networking.osSocketLimitReached");
    sLimitCounts += int(aAmount);
  };
  AutoSeamOverride<NetworkHooks> guard(NetworkSeam(), hooks);
  // The reported flag belongs to the class and not to one service object, so an earlier test could
  // have left it set and suppressed the count expected here.
  bqSocketTransportService::ResetSocketLimitReportForTesting();
  StartService();
  std::vector<RefPtr<TestSocketHandler>> handlers;
  for (int i = 0; i < 1000; ++i) {
    handlers.push_back(new TestSocketHandler("h", &mLog));
    handlers.back()->mPollFlags = KT_POLL_READ;
  }
  RefPtr<TestSocketHandler> extra = new TestSocketHandler("extra", &mLog);
  std::atomic<bool> woken{false};
  OnSTS([&] {
    // A fatal assertion in here returns from the lambda only; the test body would carry on after
    // OnSTS.
    for (auto& handler : handlers) ASSERT_EQ(mService->AttachSocket(handler->mFD, handler), BQ_OK);
    EXPECT_FALSE(bqSocketTransportService::SocketLimitReportedForTesting());
    // The 1000 attached sockets fill the service, so the extra one is refused, and the first
    // refusal sets the reported flag. The second attempt checks that the refusal repeats.
    EXPECT_EQ(mService->AttachSocket(extra->mFD, extra), BQ_ERROR_NOT_AVAILABLE);
    EXPECT_TRUE(bqSocketTransportService::SocketLimitReportedForTesting());
    EXPECT_EQ(mService->AttachSocket(extra->mFD, extra), BQ_ERROR_NOT_AVAILABLE);
    // The request itself succeeds although the service is full. The runnable is held back until a
    // socket leaves.
    EXPECT_EQ(
        mService->NotifyWhenCanAttachSocket(NewRunnableFunction("waiting", [&] { woken = true; })),
        BQ_OK);
  });
  EXPECT_TRUE(WaitOnSTS([&] { return mService->ActiveCount() == 1000; }));
  EXPECT_FALSE(woken);
  // Frees a single place. That must both run the waiting runnable and let the refused handler
  // attach, since its earlier attempts left nothing behind.
  OnSTS([&] { handlers[0]->mCondition = BQ_ERROR_ABORT; });
  EXPECT_TRUE(WaitOnSTS([&] { return woken.load(); }));
  OnSTS([&] { EXPECT_EQ(mService->AttachSocket(extra->mFD, extra), BQ_OK); });
  // Three refusals (two attaches and the notification request), one count.
  EXPECT_EQ(sLimitCounts, 1);
}

// ---- Dispatch

class PriorityRunnable final : public RunnableBase, public bqIRunnablePriority {
 public:
  // Both bases bring in the basic object interface, so reference counting has to be directed to
  // one of them. QueryInterface is defined by hand below the class.
  HLV_RUNNABLE_FORWARD_ISUPPORTS(RunnableBase)
  PriorityRunnable(uint32_t aPriority, std::function<void()> aBody)
      : mPriority(aPriority), mBody(std::move(aBody)) {}
  bqresult Run() override {
    mBody();
    return BQ_OK;
  }
  bqresult GetPriority(uint32_t* aPriority) override {
    *aPriority = mPriority;
    return BQ_OK;
  }

 private:
  // Private, so instances cannot live on the stack or be deleted directly; their lifetime ends
  // through reference counting.
  ~PriorityRunnable() override = default;
  uint32_t mPriority;
  std::function<void()> mBody;
};

// Adds the priority interface to what the base class answers. Without it, code that holds a plain
// runnable could not reach GetPriority. The AddRef is needed because the caller receives its own
// reference.
bqresult PriorityRunnable::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(BQ_GET_IID(bqIRunnablePriority))) {
    AddRef();
    *aResult = static_cast<bqIRunnablePriority*>(this);
    return BQ_OK;
  }
  return RunnableBase::QueryInterface(aIID, aResult);
}

TEST_F(SocketTransportTest, SocketTransportPriorityRunnablesRunBeforeQueuedNormalOnes) {
  StartService();
  std::vector<std::string> order;
  OnSTS([&] {
    // Queued from the socket thread, so nothing runs until this runnable returns.
    for (const char* name : {"n1", "n2"}) {
      EXPECT_EQ(
          mService->Dispatch(NewRunnableFunction(name, [&order, name] { order.push_back(name); }),
                             bqIEventTarget::DISPATCH_NORMAL),
          BQ_OK);
    }
    // Dispatched after n1 and n2 but expected ahead of them, because its priority is above normal.
    EXPECT_EQ(mService->Dispatch(new PriorityRunnable(bqIRunnablePriority::PRIORITY_MEDIUMHIGH,
                                                      [&order] { order.push_back("p5"); }),
                                 bqIEventTarget::DISPATCH_NORMAL),
              BQ_OK);
    // Normal priority earns no head start even when it is stated explicitly, so this one keeps its
    // place at the end of the queue.
    EXPECT_EQ(mService->Dispatch(new PriorityRunnable(bqIRunnablePriority::PRIORITY_NORMAL,
                                                      [&order] { order.push_back("p4"); }),
                                 bqIEventTarget::DISPATCH_NORMAL),
              BQ_OK);
  });
  ASSERT_TRUE(WaitOnSTS([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<std::string>{"p5", "n1", "n2", "p4"}));
}

TEST_F(SocketTransportTest, SocketTransportPriorityRunnablesStarveTheQueueOnlyWhileTheyKeepComing) {
  StartService();
  std::atomic<int> priorityRuns{0};
  std::atomic<bool> normalRan{false};
  std::atomic<int> normalRanAfter{-1};
  // Declared before it is assigned because the body refers to the variable by name in order to
  // post itself again.
  std::function<void()> again;
  again = [&] {
    // The count is raised before the test, so the 50th run sees 50 and posts nothing more. The
    // chain is finite, and the normal runnable must get its turn.
    if (++priorityRuns < 50) {
      (void)mService->Dispatch(new PriorityRunnable(5, again), bqIEventTarget::DISPATCH_NORMAL);
    }
  };
  OnSTS([&] {
    (void)mService->Dispatch(NewRunnableFunction("normal",
                                                 [&] {
                                                   // Records how many priority runs had finished by
                                                   // then. The normal runnable was queued first, yet
                                                   // the expected 50 shows that it waited for the
                                                   // entire chain.
                                                   normalRanAfter = priorityRuns.load();
                                                   normalRan = true;
                                                 }),
                             bqIEventTarget::DISPATCH_NORMAL);
    (void)mService->Dispatch(new PriorityRunnable(5, again), bqIEventTarget::DISPATCH_NORMAL);
  });
  ASSERT_TRUE(WaitOnSTS([&] { return normalRan.load(); }));
  EXPECT_EQ(normalRanAfter, 50);
}

TEST_F(SocketTransportTest, SocketTransportDispatchFromEightThreads) {
  StartService();
  std::atomic<int> ran{0};
  std::vector<RefPtr<bqIThread>> threads(8);
  for (auto& thread : threads) {
    ASSERT_EQ(BQ_NewNamedThread(bqCString("STS test sender"), getter_AddRefs(thread)), BQ_OK);
    ASSERT_EQ(thread->Dispatch(NewRunnableFunction(
                                   "send",
                                   [&] {
                                     for (int i = 0; i < 200; ++i) {
                                       EXPECT_EQ(mService->Dispatch(
                                                     NewRunnableFunction("count", [&] { ++ran; }),
                                                     bqIEventTarget::DISPATCH_NORMAL),
                                                 BQ_OK);
                                     }
                                   }),
                               bqIEventTarget::DISPATCH_NORMAL),
              BQ_OK);
  }
  // Shutting a thread down lets it finish its queued work first, so each sender has made its 200
  // dispatches by the time the total is awaited. It also ends their use of the test's locals.
  for (auto& thread : threads) EXPECT_EQ(thread->Shutdown(), BQ_OK);
  // The total must be 1600. A lost runnable would keep the wait from succeeding.
  EXPECT_TRUE(WaitOnSTS([&] { return ran == 8 * 200; }));
}

TEST_F(SocketTransportTest, SocketTransportLifeCycle) {
  // The object exists before Init but has no thread yet, so requests that need one must report
  // that it is not initialized.
  mService = bqSocketTransportService::GetOrCreate();
  std::vector<bqCString> types;
  bqISupports* transport = nullptr;
  EXPECT_EQ(mService->CreateTransport(types, bqCString("example"), 80, &transport),
            BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(
      mService->Dispatch(NewRunnableFunction("early", [] {}), bqIEventTarget::DISPATCH_NORMAL),
      BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(mService->GetFeatures(), bqIEventTarget::SUPPORTS_PRIORITIZATION);  // parent process

  ASSERT_EQ(mService->Init(), BQ_OK);
  // The two values just outside the valid port range of 0 to 65535.
  for (int32_t port : {-1, 65536}) {
    EXPECT_EQ(mService->CreateTransport(types, bqCString("example"), port, &transport),
              BQ_ERROR_INVALID_ARG);
  }
  EXPECT_TRUE(mService->GetFeatures() & bqIEventTarget::SUPPORTS_PRIORITIZATION);
  KTThread* first = nullptr;
  OnSTS([&] { first = KT_GetCurrentThread(); });
  EXPECT_FALSE(mService->IsOnCurrentThread());

  // Shutdown(false) joins at once.
  ASSERT_EQ(mService->Shutdown(false), BQ_OK);
  // No waiting is needed, since the thread has already been joined when Shutdown(false) returns.
  EXPECT_FALSE(mService->IsInitialized());
  EXPECT_EQ(mService->Dispatch(NewRunnableFunction("late", [] {}), bqIEventTarget::DISPATCH_NORMAL),
            BQ_ERROR_NOT_INITIALIZED);

  // A second Init starts a new thread; Shutdown(true) leaves the join to the topic.
  ASSERT_EQ(mService->Init(), BQ_OK);
  KTThread* second = nullptr;
  OnSTS([&] { second = KT_GetCurrentThread(); });
  EXPECT_NE(second, nullptr);
  ASSERT_EQ(mService->Shutdown(true), BQ_OK);
  // Still initialized because the join has been left open; the notification below completes it.
  EXPECT_TRUE(mService->IsInitialized());
  Notify("kelcom-shutdown-threads");
  EXPECT_FALSE(mService->IsInitialized());
  (void)first;

  int32_t value = 0;
  // The keepalive getters work after shutdown too, because they only report stored settings. A
  // null result pointer is refused.
  EXPECT_EQ(mService->GetKeepaliveIdleTime(nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mService->GetKeepaliveIdleTime(&value), BQ_OK);
  EXPECT_EQ(value, 600);
}

// Re-posts itself for as long as the loop runs, and a hundred times more once the loop has
// detached its sockets (it ended), so that work is still arriving when the loop stops.
struct Chain {
  // Held by the chain itself, since runnables still in flight need the service to post the next
  // one.
  RefPtr<bqSocketTransportService> service;
  // Its detached flag tells the runnables that the loop has let go of its sockets.
  RefPtr<TestSocketHandler> witness;
  std::atomic<int> runs{0};
  std::atomic<int> afterLoop{0};
};

void Post(std::shared_ptr<Chain> aChain) {
  bqSocketTransportService* service = aChain->service;
  (void)service->Dispatch(
      NewRunnableFunction("again",
                          [aChain] {
                            ++aChain->runs;
                            // The second half is evaluated only once the witness is detached, so
                            // afterLoop counts late runs alone. The 100th returns without posting,
                            // and as one runnable of the chain is pending at a time, the counter
                            // stops at exactly 100.
                            if (aChain->witness->mDetached && ++aChain->afterLoop >= 100) {
                              return;
                            }
                            Post(aChain);
                          }),
      bqIEventTarget::DISPATCH_NORMAL);
}

TEST_F(SocketTransportTest, SocketTransportShutdownWithWorkStillArrivingEnds) {
  ASSERT_EQ(Preferences::SetIntValue("network.socket.shutdown_process_events_ms", 200), BQ_OK);
  StartService();
  auto chain = std::make_shared<Chain>();
  chain->service = mService;
  // Attached before the first Post, because each runnable dereferences the witness.
  chain->witness = Attach("witness", KT_POLL_READ);
  OnSTS([&] { Post(chain); });
  ASSERT_TRUE(WaitOnSTS([&] { return chain->runs > 10; }));
  // The loop serves the arriving work for the configured time, then ends although it goes on.
  EXPECT_EQ(mService->Shutdown(false), BQ_OK);
  EXPECT_FALSE(mService->IsInitialized());
  // The thread is joined, so the value is final. Reaching 100 shows that runnables arriving after
  // the loop ended were still run and not dropped.
  EXPECT_EQ(chain->afterLoop, 100);
  // Gives up the chain's reference to the service before the fixture cleans up.
  chain->service = nullptr;
}

TEST_F(SocketTransportTest, SocketTransportLoopEndsWhenEveryThreadIsShutDown) {
  StartService();
  OnSTS([] {});
  // Takes the service away from the fixture, so this local keeps it alive for the checks made
  // after the threads are gone.
  RefPtr<bqSocketTransportService> service = std::move(mService);
  // The thread manager's shutdown of all threads waits for the loop, which must give way.
  bqThreadManager::get().Shutdown();
  EXPECT_EQ(service->Dispatch(NewRunnableFunction("late", [] {}), bqIEventTarget::DISPATCH_NORMAL),
            BQ_ERROR_NOT_INITIALIZED);
  // Asking again for a thread that has already ended must succeed rather than fail or hang.
  EXPECT_EQ(service->ShutdownThread(), BQ_OK);
}

// ---- Pollable event faults

TEST_F(SocketTransportTest, SocketTransportFailedSignalRepairsThePollableEvent) {
  StartService();
  RefPtr<TestSocketHandler> handler = Attach("h", KT_POLL_READ);
  ASSERT_TRUE(WaitOnSTS([&] { return mService->ActiveCount() == 1; }));
  uint32_t repairs = mService->mPollableEventRepairs;
  // The high count makes each signal fail until the faults are cleared, so no retry can wake the
  // loop by chance.
  winpal::InjectErrno("PollableEvent::Signal", EPIPE, 1000000);
  std::atomic<bool> ran{false};
  // The signal fails, so only the socket's own readiness wakes the loop.
  ASSERT_EQ(mService->Dispatch(NewRunnableFunction("after", [&] { ran = true; }),
                               bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  // Cleared before the socket is poked, so the repair that the awakened loop carries out works
  // under normal conditions.
  winpal::ClearInjectedFaults();
  handler->Poke();
  EXPECT_TRUE(WaitOnSTS([&] { return ran.load(); }));
  EXPECT_GT(mService->mPollableEventRepairs.load(), repairs);
}

TEST_F(SocketTransportTest, SocketTransportRepairTimerWakesAPollTheTeardownLeftWaiting) {
  ASSERT_EQ(bqTimerImpl::Startup(), BQ_OK);
  // Stops the timers on each way out of the test, including the early return of a failed
  // assertion.
  struct TimersOff {
    ~TimersOff() { bqTimerImpl::Shutdown(); }
  } timersOff;
  auto polls = std::make_shared<std::atomic<uint32_t>>(0);
  mService = bqSocketTransportService::GetOrCreate();
  mService->mPollObserverForTesting = [polls](KTIntervalTime aTimeout, uint32_t) {
    if (aTimeout == KT_INTERVAL_NO_TIMEOUT) ++*polls;
  };
  ASSERT_EQ(mService->Init(), BQ_OK);
  uint32_t before = 0;
  // Read inside a runnable, when the loop cannot be polling. A higher count later proves that the
  // loop has started a new wait since.
  OnSTS([&] { before = polls->load(); });
  // The loop goes back into a poll without a time-out; wait until it is there.
  for (uint64_t spins = 0; polls->load() == before; ++spins) {
    ASSERT_LT(spins, 1u << 30) << "the loop never polled again";
    std::this_thread::yield();
  }

  // Teardown begins while the loop waits, and the wake-up write is lost.
  mService->mNetTearingDownForTesting = true;
  // Fails one signal only: the write made by the dispatch below is lost, while the one the repair
  // timer makes later goes through.
  winpal::InjectErrno("PollableEvent::Signal", EPIPE, 1);
  std::atomic<bool> ran{false};
  ASSERT_EQ(mService->Dispatch(NewRunnableFunction("late",
                                                   [&] {
                                                     ran = true;
                                                     // Wakes the main thread's wait below.
                                                     (void)DispatchToMainThread(
                                                         NewRunnableFunction("wake", [] {}));
                                                   }),
                               bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  // Processes main-thread events while it waits, and the runnable posts one more there so that the
  // wait notices the change to ran.
  EXPECT_TRUE(SpinEventLoopUntil("repair timer", [&] { return ran.load(); }));
  EXPECT_GE(mService->mRepairSignals.load(), 1u);
  winpal::ClearInjectedFaults();
  mService->mNetTearingDownForTesting = false;
}

TEST_F(SocketTransportTest, SocketTransportWithoutPollableEventBusyWaitsAndServesDispatches) {
  auto record = std::make_shared<PollRecord>();
  std::atomic<bool>& sawBusyWait = record->sawBusyWait;
  // Fails the one socket pair needed for the pollable event, so it has to be set before Init. The
  // service must then start without that event.
  winpal::InjectErrno("socketpair", EMFILE, 1);
  mService = bqSocketTransportService::GetOrCreate();
  mService->mPollObserverForTesting = [record](KTIntervalTime aTimeout, uint32_t aCount) {
    std::atomic<bool>& sawBusyWait = record->sawBusyWait;
    // Only the active sockets (none) are polled, never without a time-out.
    EXPECT_EQ(aCount, 0u);
    EXPECT_TRUE(aTimeout == KT_INTERVAL_NO_WAIT || aTimeout == 25) << aTimeout;
    if (aTimeout == 25) sawBusyWait = true;
  };
  ASSERT_EQ(mService->Init(), BQ_OK);
  std::atomic<int> ran{0};
  // No event can interrupt the poll here. The round trips still finish because each wait lasts 25
  // ticks at most, after which the loop looks at its queue again.
  for (int i = 0; i < 5; ++i) OnSTS([&] { ++ran; });
  EXPECT_EQ(ran, 5);
  EXPECT_TRUE(WaitOnSTS([&] { return sawBusyWait.load(); }));
}

}  // namespace
}  // namespace halvane::net::testing

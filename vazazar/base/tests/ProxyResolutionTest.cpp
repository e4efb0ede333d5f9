// Resolution through AsyncResolve: modes, the no-proxies list, manual settings, filters,
// failover and the disabled-proxy table, and the configuration's reactions to changes.
#include <gtest/gtest.h>

#include <functional>

#include "kelcom/threads/TimerHooks.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/base/tests/ProxyTestSupport.h"

namespace halvane::net::testing {
namespace {

using ProxyResolve = ProxyServiceTest;

// Type 1 is manual mode, with separate proxies for http: and https:. The table checks each form of
// no_proxies_on entry with a host that matches and, for most, a near miss that must still be
// proxied.
TEST_F(ProxyResolve, ManualModeAndTheNoProxiesList) {
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.type", 1));
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.proxy.http", bqCString("hp")));
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.http_port", 3128));
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.proxy.ssl", bqCString("sp")));
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.ssl_port", 3129));
  // The list mixes a wildcard suffix, an IPv4 and a bracketed IPv6 range, the <local> keyword, a
  // host bound to one port and a plain host name.
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue(
                       "network.proxy.no_proxies_on",
                       bqCString("*.corp.lan, 10.0.0.0/8, [fe80::]/10, <local>, only.test:8080,"
                                 " exact.lan")));
  StartProxyService();
  const struct {
    const char* mSpec;
    const char* mChain;
  } kCases[] = {
      {"http://www.example.com/", "http hp:3128"},
      {"https://www.example.com/", "http sp:3129"},
      {"file:///etc/hosts", ""},
      {"ws://www.example.com/", ""},  // an HTTP proxy is not allowed for it
      {"http://a.corp.lan/", ""},
      {"http://corp.lan/", "http hp:3128"},  // shorter than the filter
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", "http hp:3128"},
      {"http://intranet/", ""},  // <local>
      {"http://[fe80::1]/", ""},
      {"http://[fe00::1]/", "http hp:3128"},
      {"http://only.test:8080/", ""},
      {"http://only.test/", "http hp:3128"},
      {"http://exact.lan/", ""},
      {"http://a.exact.lan/", ""},
      {"http://xexact.lan/", "http hp:3128"},
      {"http://localhost/", ""},
      {"http://app.localhost/", ""},
      {"http://127.0.0.1/", ""},
  };
  for (const auto& row : kCases) {
    EXPECT_EQ(row.mChain, Resolve(row.mSpec)) << row.mSpec;
  }
  // The SOCKS preference applies only with its flag and a usable target.
  EXPECT_EQ("http hp:3128", Resolve("http://www.example.com/",
                                    bqIProtocolProxyService::RESOLVE_PREFER_SOCKS_PROXY));
  // The HTTPS preference sends even an http: URL to the ssl proxy, so the answer is sp:3129 and
  // not hp:3128.
  EXPECT_EQ("http sp:3129", Resolve("http://www.example.com/",
                                    bqIProtocolProxyService::RESOLVE_PREFER_HTTPS_PROXY));
}

// The opposite of the localhost rows above: with this preference on, localhost and its subdomains
// go to the manual proxy like other hosts.
TEST_F(ProxyResolve, HijackingLocalhostWhenAllowed) {
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.type", 1));
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.proxy.http", bqCString("hp")));
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.http_port", 1));
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.proxy.allow_hijacking_localhost", true));
  StartProxyService();
  EXPECT_EQ("http hp:1", Resolve("http://localhost/"));
  EXPECT_EQ("http hp:1", Resolve("http://a.localhost/"));
}

TEST_F(ProxyResolve, ManualSOCKSTargets) {
  // A named pipe is a complete target without a port and is described with -1, while a host name
  // with port 0 is not used at all. The version picks the type: 4 gives "socks4" and 5 gives
  // "socks".
  const struct {
    const char* mTarget;
    int32_t mPort;
    int32_t mVersion;
    const char* mChain;
  } kCases[] = {
      {"\\\\.\\pipe\\tor", 0, 5, "socks \\\\.\\pipe\\tor:-1"},
      {"sockshost", 0, 5, ""},
      {"sockshost", 1080, 4, "socks4 sockshost:1080"},
      {"sockshost", 1080, 5, "socks sockshost:1080"},
  };
  for (const auto& row : kCases) {
    ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.type", 1));
    ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.proxy.socks", bqCString(row.mTarget)));
    ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.socks_port", row.mPort));
    ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.socks_version", row.mVersion));
    // Only the first row starts the service, after its preferences are set. The later rows change
    // preferences under the running service, so they also check that it picks up changes.
    if (!mProxy) {
      StartProxyService();
    }
    EXPECT_EQ(row.mChain, Resolve("http://www.example.com/")) << row.mTarget;
  }
  // An HTTP host without a port is not used.
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.proxy.socks", bqCString()));
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.proxy.http", bqCString("hp")));
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.http_port", 0));
  EXPECT_EQ("", Resolve("http://www.example.com/"));
}

TEST_F(ProxyResolve, PACModeWithoutEvaluatorGoesDirect) {
  // Type 2 takes the proxy from the script named by autoconfig_url.
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.type", 2));
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.proxy.autoconfig_url",
                                                bqCString("http://pac.test/proxy.pac")));
  StartProxyService();
  // These tests' channels cannot load, so the load fails first (queries asked while it runs
  // report that failure); then no script runtime can answer, and that goes direct.
  RunPendingEvents();
  ASSERT_FALSE(mProxy->IsPACLoading());
  EXPECT_EQ("", Resolve("http://www.example.com/"));
  // The PAC URL itself is never proxied.
  EXPECT_EQ("", Resolve("http://pac.test/proxy.pac"));
}

TEST_F(ProxyResolve, CancelRules) {
  StartProxyService();
  RefPtr<RecordingProxyCallback> callback = new RecordingProxyCallback();
  bqCOMPtr<bqICancelable> cancel;
  ASSERT_EQ(BQ_OK, mProxy->AsyncResolve(URI("http://a.test/"), 0, callback, nullptr,
                                        getter_AddRefs(cancel)));
  ASSERT_TRUE(cancel);
  // A cancel needs a failure code. BQ_OK is refused and the request stays pending, so the next
  // cancel still takes effect.
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, cancel->Cancel(BQ_OK));
  EXPECT_EQ(BQ_OK, cancel->Cancel(BQ_ERROR_ABORT));
  RunPendingEvents();
  // The callback runs from the event queue, exactly once, with the cancel's own status and no
  // proxy.
  ASSERT_EQ(1u, callback->mAnswers.size());
  EXPECT_EQ(BQ_ERROR_ABORT, callback->mAnswers[0].mStatus);
  EXPECT_EQ("", callback->mAnswers[0].mChain);
  // After the answer a cancel does nothing.
  EXPECT_EQ(BQ_OK, cancel->Cancel(BQ_ERROR_ABORT));
  RunPendingEvents();
  EXPECT_EQ(1u, callback->mAnswers.size());
  // Neither a channel nor a URI.
  EXPECT_EQ(BQ_ERROR_NO_INTERFACE,
            mProxy->AsyncResolve(callback, 0, callback, nullptr, getter_AddRefs(cancel)));
}

// A filter that answers from a function, now or later.
class TestFilter final : public bqIProtocolProxyFilter {
  BQ_DECL_ISUPPORTS
 public:
  using Body = std::function<bqresult(bqIProxyInfo*, bqIProxyProtocolFilterResult*)>;
  explicit TestFilter(Body aBody) : mBody(std::move(aBody)) {}
  bqresult ApplyFilter(bqIURI*, bqIProxyInfo* aProxy,
                       bqIProxyProtocolFilterResult* aCallback) override {
    // Counted before the body runs, so calls that fail are counted too.
    ++mCalls;
    // The body may answer through aCallback before it returns, or keep aCallback and answer later.
    // Its return value is what the service sees as the result of ApplyFilter.
    return mBody(aProxy, aCallback);
  }
  int mCalls = 0;

 private:
  ~TestFilter() = default;
  Body mBody;
};
BQ_IMPL_ISUPPORTS(TestFilter, bqIProtocolProxyFilter)

RefPtr<TestFilter> Appending(bqProtocolProxyService* aService, const char* aHost,
                             std::vector<std::string>* aOrder) {
  // The lambda copies plain pointers, so the service, the host string and the order vector must
  // outlive the filter.
  return new TestFilter([=](bqIProxyInfo* aProxy, bqIProxyProtocolFilterResult* aCallback) {
    aOrder->push_back(aHost);
    bqCOMPtr<bqIProxyInfo> info;
    // The chain so far is passed as the failover, so the new record goes in front of it. Filters
    // that run later therefore end up nearer the head.
    EXPECT_EQ(BQ_OK,
              aService->NewProxyInfo(bqCString("http"), bqCString(aHost), 1, bqCString(),
                                     bqCString(), 0, 0xFFFFFFFF, aProxy, getter_AddRefs(info)));
    // The answer is given inside ApplyFilter, before it returns.
    return aCallback->OnProxyFilterResult(info);
  });
}

// Filters run from the lowest position up, and equal positions keep the order of registration.
// "second" starts at 10 and moves to 0, behind "first", so the run order is first, second, last.
// Each one puts its record in front, so the resolved chain reads the other way round.
TEST_F(ProxyResolve, FiltersRunByPositionAndKeepRegistrationOrder) {
  StartProxyService();
  std::vector<std::string> order;
  RefPtr<TestFilter> first = Appending(mProxy, "first", &order);
  RefPtr<TestFilter> last = Appending(mProxy, "last", &order);
  RefPtr<TestFilter> second = Appending(mProxy, "second", &order);
  ASSERT_EQ(BQ_OK, mProxy->RegisterFilter(first, 0));
  ASSERT_EQ(BQ_OK, mProxy->RegisterFilter(last, 0xFFFFFFFF));
  ASSERT_EQ(BQ_OK, mProxy->RegisterFilter(second, 10));
  // Registering a filter again changes its position and adds no second link, hence the count of 3
  // below.
  ASSERT_EQ(BQ_OK, mProxy->RegisterFilter(second, 0));  // moved, not added
  EXPECT_EQ(3u, mProxy->FilterLinks().size());
  EXPECT_EQ("http last:1, http second:1, http first:1", Resolve("http://a.test/"));
  EXPECT_EQ((std::vector<std::string>{"first", "second", "last"}), order);
  // file: is never given to filters.
  order.clear();
  EXPECT_EQ("", Resolve("file:///x"));
  EXPECT_TRUE(order.empty());
  ASSERT_EQ(BQ_OK, mProxy->UnregisterFilter(first));
  // The link is already gone, so the second removal is an error and not a silent success.
  EXPECT_EQ(BQ_ERROR_UNEXPECTED, mProxy->UnregisterFilter(first));
  bool registered = false;
  ASSERT_EQ(BQ_OK, mProxy->GetHasProxyFilterRegistered(&registered));
  // Two filters are still registered after one was removed.
  EXPECT_TRUE(registered);
}

TEST_F(ProxyResolve, FiltersThatFailAnswerTwiceOrLate) {
  StartProxyService();
  std::vector<std::string> order;
  // This filter fails without answering, so it is skipped and the chain passes on to the next
  // filter unchanged.
  RefPtr<TestFilter> failing =
      new TestFilter([](bqIProxyInfo*, bqIProxyProtocolFilterResult*) { return BQ_ERROR_FAILURE; });
  // Holds the deferred filter's callback beyond ApplyFilter. It is declared before the filters
  // because their lambdas capture locals by reference.
  bqCOMPtr<bqIProxyProtocolFilterResult> later;
  RefPtr<TestFilter> twice = new TestFilter([&](bqIProxyInfo*, bqIProxyProtocolFilterResult* aCb) {
    bqCOMPtr<bqIProxyInfo> info;
    EXPECT_EQ(BQ_OK,
              mProxy->NewProxyInfo(bqCString("socks"), bqCString("s"), 2, bqCString(), bqCString(),
                                   0, 0xFFFFFFFF, nullptr, getter_AddRefs(info)));
    EXPECT_EQ(BQ_OK, aCb->OnProxyFilterResult(info));
    EXPECT_EQ(BQ_OK, aCb->OnProxyFilterResult(nullptr));  // ignored
    return BQ_ERROR_FAILURE;                              // answered: not skipped
  });
  RefPtr<TestFilter> deferred =
      new TestFilter([&](bqIProxyInfo*, bqIProxyProtocolFilterResult* aCb) {
        // Taking a reference and returning BQ_OK without an answer suspends the filter chain until
        // the callback is used.
        later = aCb;
        return BQ_OK;
      });
  // The positions 1, 2 and 3 fix the order: the failing filter, then the one that answers twice,
  // then the deferred one.
  ASSERT_EQ(BQ_OK, mProxy->RegisterFilter(failing, 1));
  ASSERT_EQ(BQ_OK, mProxy->RegisterFilter(twice, 2));
  ASSERT_EQ(BQ_OK, mProxy->RegisterFilter(deferred, 3));

  RefPtr<RecordingProxyCallback> callback = new RecordingProxyCallback();
  bqCOMPtr<bqICancelable> cancel;
  ASSERT_EQ(BQ_OK, mProxy->AsyncResolve(URI("http://a.test/"), 0, callback, nullptr,
                                        getter_AddRefs(cancel)));
  RunPendingEvents();
  ASSERT_TRUE(later);
  // The resolution must wait for the deferred filter, even though the event queue has been
  // drained.
  EXPECT_TRUE(callback->mAnswers.empty());
  // The late answer replaces what the earlier filters made.
  ASSERT_EQ(BQ_OK, later->OnProxyFilterResult(nullptr));
  RunPendingEvents();
  ASSERT_EQ(1u, callback->mAnswers.size());
  // The second filter had produced "socks s:2"; the deferred null answer replaces it with no proxy
  // at all.
  EXPECT_EQ("", callback->mAnswers[0].mChain);

  // A late answer after a cancel changes nothing.
  later = nullptr;
  RefPtr<RecordingProxyCallback> cancelled = new RecordingProxyCallback();
  ASSERT_EQ(BQ_OK, mProxy->AsyncResolve(URI("http://b.test/"), 0, cancelled, nullptr,
                                        getter_AddRefs(cancel)));
  RunPendingEvents();
  // The variable was cleared above, so a value here shows that the deferred filter was asked again
  // for the second request.
  ASSERT_TRUE(later);
  // The cancel does not wait for the pending filter; the caller gets its answer while the filter
  // still holds its callback.
  ASSERT_EQ(BQ_OK, cancel->Cancel(BQ_ERROR_ABORT));
  RunPendingEvents();
  bqCOMPtr<bqIProxyInfo> info;
  ASSERT_EQ(BQ_OK, mProxy->NewProxyInfo(bqCString("http"), bqCString("late"), 1, bqCString(),
                                        bqCString(), 0, 0xFFFFFFFF, nullptr, getter_AddRefs(info)));
  // The filter may still answer and gets BQ_OK, but the result is dropped: the callback keeps its
  // single BQ_ERROR_ABORT answer.
  EXPECT_EQ(BQ_OK, later->OnProxyFilterResult(info));
  RunPendingEvents();
  ASSERT_EQ(1u, cancelled->mAnswers.size());
  EXPECT_EQ(BQ_ERROR_ABORT, cancelled->mAnswers[0].mStatus);
  // Two resolutions ran the failing filter once each, so a failure does not unregister it.
  EXPECT_EQ(2, failing->mCalls);
}

// Works on parsed chains and a clock set by the test, so the end of the disabled period can be
// checked to the second.
TEST_F(ProxyResolve, FailoverDisablesForTheTimeoutAndPrunes) {
  StartProxyService();
  RefPtr<bqProxyInfo> direct = mProxy->ParsePACResult(bqCString("PROXY a:1; PROXY b:2; DIRECT"), 0);
  ASSERT_TRUE(direct);
  // The flags say what the scheme may use. Both are needed for HTTP proxies to survive pruning;
  // the ws case below leaves out the second.
  SchemeInfo http{bqCString("http"), kAllowsProxy | kAllowsProxyHTTP, 80};

  SetClock(100);
  bqCOMPtr<bqIProxyInfo> next;
  // Asking for the failover does two things: it returns the rest of the chain and marks the failed
  // head, a:1, as disabled.
  ASSERT_EQ(BQ_OK,
            mProxy->GetFailoverForProxy(direct, nullptr, BQ_ERROR_FAILURE, getter_AddRefs(next)));
  EXPECT_EQ("http b:2, direct", DescribeChain(next));
  // The disabled period is the default of 1800 seconds. Disabled at 100, a:1 is still out at 1900
  // (100 + 1800) and back at 1901, so the limit itself counts as disabled.
  const struct {
    int64_t mSecond;
    const char* mChain;
  } kTimes[] = {{1900, "http b:2, direct"}, {1901, "http a:1, http b:2, direct"}};
  for (const auto& row : kTimes) {
    SetClock(row.mSecond);
    // Prune a fresh copy each time: pruning takes the chain apart.
    RefPtr<bqIProxyInfo> chain =
        mProxy->ParsePACResult(bqCString("PROXY a:1; PROXY b:2; DIRECT"), 0).get();
    if (row.mSecond == 1900) {
      // Makes sure that a:1 really is disabled at the limit before its removal is checked. The
      // record was parsed anew, so the state belongs to the proxy it describes and not to one
      // object.
      ASSERT_TRUE(mProxy->IsProxyDisabled(bqProxyInfo::From(chain)));
    }
    // Pruning changes the chain through its argument, which may afterwards point to another record
    // or to null.
    mProxy->PruneProxyInfo(http, chain);
    EXPECT_EQ(row.mChain, DescribeChain(chain)) << row.mSecond;
  }

  // All proxies disabled: all are tried again, or only "direct" remains.
  SetClock(2000);
  RefPtr<bqProxyInfo> both = mProxy->ParsePACResult(bqCString("PROXY a:1; PROXY b:2; DIRECT"), 0);
  // Both are disabled at second 2000, when the earlier entry for a:1 has already run out.
  mProxy->DisableProxy(both);
  mProxy->DisableProxy(both->Next());
  RefPtr<bqIProxyInfo> chain = both.get();
  mProxy->PruneProxyInfo(http, chain);
  // With retrying allowed, a chain whose proxies are all disabled comes back whole, so the request
  // still tries them before going direct.
  EXPECT_EQ("http a:1, http b:2, direct", DescribeChain(chain));
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.proxy.retry_failed_proxies", false));
  chain = mProxy->ParsePACResult(bqCString("PROXY a:1; PROXY b:2; DIRECT"), 0).get();
  mProxy->PruneProxyInfo(http, chain);
  // Without retrying only "direct" would remain, and that is reported as null, meaning no proxy.
  EXPECT_EQ(nullptr, chain.get());

  // The last record has no failover.
  RefPtr<bqProxyInfo> last = mProxy->ParsePACResult(bqCString("PROXY z:9"), 0);
  EXPECT_EQ(BQ_ERROR_NOT_AVAILABLE,
            mProxy->GetFailoverForProxy(last, nullptr, BQ_ERROR_FAILURE, getter_AddRefs(next)));
  // Schemes that may not use HTTP proxies lose them.
  SchemeInfo ws{bqCString("ws"), kAllowsProxy, 80};
  // The HTTP record is removed and the SOCKS record behind it becomes the head.
  chain = mProxy->ParsePACResult(bqCString("PROXY h:1; SOCKS s:2"), 0).get();
  mProxy->PruneProxyInfo(ws, chain);
  EXPECT_EQ("socks4 s:2", DescribeChain(chain));
  chain = mProxy->ParsePACResult(bqCString("PROXY h:1; HTTPS t:2"), 0).get();
  mProxy->PruneProxyInfo(ws, chain);
  // No record is left that ws may use, so the chain ends up null.
  EXPECT_EQ(nullptr, chain.get());
}

// In manual mode a failure still moves on to the next record, but the failed proxy is not put in
// the disabled table, so later requests try it again.
TEST_F(ProxyResolve, ManualProxiesAreNeverDisabled) {
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.type", 1));
  StartProxyService();
  RefPtr<bqProxyInfo> chain = mProxy->ParsePACResult(bqCString("PROXY a:1; PROXY b:2"), 0);
  bqCOMPtr<bqIProxyInfo> next;
  ASSERT_EQ(BQ_OK,
            mProxy->GetFailoverForProxy(chain, nullptr, BQ_ERROR_FAILURE, getter_AddRefs(next)));
  EXPECT_EQ("http b:2", DescribeChain(next));
  EXPECT_FALSE(mProxy->IsProxyDisabled(chain));
}

// --- Configuration ---

// A timer that only remembers it was armed; the test fires it.
class ManualTimer final : public bqITimer {
  BQ_DECL_ISUPPORTS
 public:
  // Only InitWithCallback is supported. The other ways to arm the timer report
  // BQ_ERROR_NOT_IMPLEMENTED, so code that switches to one of them fails visibly here.
  bqresult Init(bqIObserver*, uint32_t, uint32_t) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult InitWithCallback(bqITimerCallback* aCallback, uint32_t aDelay, uint32_t) override {
    // Keeps the callback alive until Fire() or Cancel() drops it, and the delay for the tests to
    // check. No real time passes.
    mCallback = aCallback;
    mDelay = aDelay;
    return BQ_OK;
  }
  bqresult InitHighResolutionWithCallback(bqITimerCallback*, int64_t, uint32_t) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult Cancel() override {
    // An empty mCallback is how a test recognises a cancelled timer, and it makes a later Fire()
    // do nothing.
    mCallback = nullptr;
    return BQ_OK;
  }
  bqresult InitWithNamedFuncCallback(bqTimerCallbackFunc, void*, uint32_t, uint32_t,
                                     const char*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult InitHighResolutionWithNamedFuncCallback(bqTimerCallbackFunc, void*, int64_t, uint32_t,
                                                   const char*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult GetDelay(uint32_t* aDelay) override {
    *aDelay = mDelay;
    return BQ_OK;
  }
  bqresult SetDelay(uint32_t aDelay) override {
    mDelay = aDelay;
    return BQ_OK;
  }
  bqresult GetType(uint32_t* aType) override {
    *aType = TYPE_ONE_SHOT;
    return BQ_OK;
  }
  bqresult SetType(uint32_t) override { return BQ_OK; }
  bqresult GetClosure(void** aClosure) override {
    *aClosure = nullptr;
    return BQ_OK;
  }
  bqresult GetCallback(bqITimerCallback** aCallback) override {
    // The local copy adds the reference that forget() then hands to the caller; mCallback keeps
    // its own.
    bqCOMPtr<bqITimerCallback> callback = mCallback;
    *aCallback = callback.forget();
    return BQ_OK;
  }
  bqresult GetTarget(bqIEventTarget** aTarget) override {
    *aTarget = nullptr;
    return BQ_OK;
  }
  bqresult SetTarget(bqIEventTarget*) override { return BQ_OK; }
  bqresult GetName(bqACString& aName) override {
    aName.AssignLiteral("ManualTimer");
    return BQ_OK;
  }
  bqresult GetAllowedEarlyFiringMicroseconds(uint32_t* aResult) override {
    *aResult = 0;
    return BQ_OK;
  }
  size_t SizeOfIncludingThis(SizeOfFn) override { return sizeof(*this); }

  void Fire() {
    // The callback is moved out before Notify runs. That makes the timer one-shot, and a callback
    // that arms the timer again from inside Notify does not lose its new registration.
    bqCOMPtr<bqITimerCallback> callback = std::move(mCallback);
    if (callback) {
      EXPECT_EQ(BQ_OK, callback->Notify(this));
    }
  }
  bqCOMPtr<bqITimerCallback> mCallback;
  uint32_t mDelay = 0;

 private:
  ~ManualTimer() = default;
};
BQ_IMPL_ISUPPORTS(ManualTimer, bqITimer)

std::vector<RefPtr<ManualTimer>> gTimers;
// Has the signature SetTimerFactory expects. The event target is ignored because the test calls
// Fire() itself.
bqresult MakeManualTimer(bqITimerCallback* aCallback, uint32_t aDelay, uint32_t aType,
                         bqIEventTarget*, bqITimer** aResult) {
  RefPtr<ManualTimer> timer = new ManualTimer();
  (void)timer->InitWithCallback(aCallback, aDelay, aType);  // always succeeds
  // The global list keeps its own reference, so a test can still inspect a timer by index after
  // the service has let go of it.
  gTimers.push_back(timer);
  bqCOMPtr<bqITimer> out = timer.get();
  *aResult = out.forget();
  return BQ_OK;
}

// Counts what the PAC manager is asked to load by watching the configuration callbacks.
class ConfigCounter final : public bqIProxyConfigChangedCallback {
  BQ_DECL_ISUPPORTS
 public:
  bqresult OnProxyConfigChanged() override {
    ++mChanges;
    return BQ_OK;
  }
  int mChanges = 0;

 private:
  ~ConfigCounter() = default;
};
BQ_IMPL_ISUPPORTS(ConfigCounter, bqIProxyConfigChangedCallback)

using ProxyConfig = ProxyServiceTest;

// Starting with type 3 both maps it to 0 and writes 0 back to the preference. A change to 3 while
// the service runs is only mapped: the stored value stays 3 while the reported type is 0.
TEST_F(ProxyConfig, TypesAreMappedAndTypeThreeRewritten) {
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.type", 3));
  StartProxyService();
  // 9 is not a type used here, so a getter that wrote nothing would be noticed.
  uint32_t type = 9;
  ASSERT_EQ(BQ_OK, mProxy->GetProxyConfigType(&type));
  EXPECT_EQ(0u, type);
  int32_t stored = -1;
  ASSERT_EQ(BQ_OK, Preferences::GetIntInto("network.proxy.type", &stored));
  EXPECT_EQ(0, stored);
  // A later single change to 3 maps it without writing back.
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.type", 3));
  ASSERT_EQ(BQ_OK, Preferences::GetIntInto("network.proxy.type", &stored));
  EXPECT_EQ(3, stored);
  ASSERT_EQ(BQ_OK, mProxy->GetProxyConfigType(&type));
  EXPECT_EQ(0u, type);
  const struct {
    int32_t mPref;
    // An unknown type such as 7 becomes 0, while 1, 2 and 4 are reported as they are.
    uint32_t mMode;
  } kCases[] = {{7, 0}, {1, 1}, {5, 0} /* no system settings here */, {4, 4}, {2, 2}};
  for (const auto& row : kCases) {
    ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.type", row.mPref));
    ASSERT_EQ(BQ_OK, mProxy->GetProxyConfigType(&type));
    EXPECT_EQ(row.mMode, type) << row.mPref;
  }
  // The last row left the service in type 2, which does not count as direct; type 0 set below
  // does.
  EXPECT_TRUE(mProxy->ResolvesToDirect() == false);
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.type", 0));
  EXPECT_TRUE(mProxy->ResolvesToDirect());
}

TEST_F(ProxyConfig, CallbacksAndTheirRemoval) {
  StartProxyService();
  RefPtr<ConfigCounter> counter = new ConfigCounter();
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, mProxy->AddProxyConfigCallback(nullptr));
  ASSERT_EQ(BQ_OK, mProxy->AddProxyConfigCallback(counter));
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.proxy.http", bqCString("h")));
  // One preference change gives one notification, delivered before SetCStringValue returns, as no
  // events are run in between.
  EXPECT_EQ(1, counter->mChanges);
  RefPtr<ConfigCounter> unknown = new ConfigCounter();
  // Removing a callback that was not added is no error, unlike removing an unknown filter.
  EXPECT_EQ(BQ_OK, mProxy->RemoveProxyConfigCallback(unknown));
  EXPECT_EQ(BQ_OK, mProxy->RemoveProxyConfigCallback(counter));
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.proxy.http", bqCString("i")));
  // The count stays at 1, so the removed callback missed the second change.
  EXPECT_EQ(1, counter->mChanges);
}

TEST_F(ProxyConfig, LinkChangesReloadOnceAfterTheDelay) {
  // The list is global, so timers left from earlier use would spoil the counts and indexes below.
  gTimers.clear();
  // Installed before the service starts, so that the timers it creates come from this factory.
  halvane::SetTimerFactory(MakeManualTimer);
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.type", 2));
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.proxy.autoconfig_url",
                                                bqCString("http://pac.test/a.pac")));
  StartProxyService();
  // Only "changed" arms a timer; "up" is accepted and has no effect.
  EXPECT_EQ(BQ_OK, mProxy->Observe(nullptr, "network:link-status-changed", u"up"));
  EXPECT_TRUE(gTimers.empty());
  EXPECT_EQ(BQ_OK, mProxy->Observe(nullptr, "network:link-status-changed", u"changed"));
  EXPECT_EQ(BQ_OK, mProxy->Observe(nullptr, "network:link-status-changed", u"changed"));
  // Each "changed" makes a new timer and cancels the one before it, so a burst of changes leads to
  // one reload, 2000 after the last of them.
  ASSERT_EQ(2u, gTimers.size());
  EXPECT_EQ(2000u, gTimers[1]->mDelay);
  EXPECT_FALSE(gTimers[0]->mCallback);  // the first was cancelled by the second
  EXPECT_TRUE(mProxy->IsPACLoading());
  RunPendingEvents();
  // Runs the reload that real code would reach after the delay.
  gTimers[1]->Fire();
  RunPendingEvents();

  // A file: script is not reloaded on network changes (data: URIs need the data handler, which
  // these tests do not build in; the scheme test is the same).
  for (const char* url : {"file:///tmp/a.pac"}) {
    ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.proxy.autoconfig_url", bqCString(url)));
    RunPendingEvents();
    bqPACMan* before = mProxy->PACManager();
    ASSERT_TRUE(before);
    gTimers.clear();
    EXPECT_EQ(BQ_OK, mProxy->Observe(nullptr, "network:link-status-changed", u"changed"));
    // The timer is armed for a file: script as well. The scheme is looked at only when it fires,
    // so the test has to fire it before comparing.
    ASSERT_EQ(1u, gTimers.size());
    gTimers[0]->Fire();
    // The same manager object with the same URI shows that firing did not replace it.
    EXPECT_EQ(before, mProxy->PACManager()) << url;
    EXPECT_TRUE(before->IsPACURI(bqCString(url))) << url;
  }
  // The factory is global too; resetting it keeps later tests from getting timers that do not fire
  // by themselves.
  halvane::SetTimerFactory(nullptr);
  gTimers.clear();
}

TEST_F(ProxyConfig, PACURLChangesResetTheManagerOnlyForNewURLs) {
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.type", 2));
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.proxy.autoconfig_url",
                                                bqCString("http://pac.test/a.pac")));
  StartProxyService();
  // A strong reference keeps the first manager's memory in use, so a new manager cannot land at
  // the same address and make the EXPECT_NE below fail by chance.
  RefPtr<bqPACMan> first = mProxy->PACManager();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->IsPACURI(bqCString("http://pac.test/a.pac")));
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.proxy.autoconfig_url",
                                                bqCString("http://pac.test/a.pac")));
  // Storing the same URL again must keep the manager; only a different URL replaces it.
  EXPECT_EQ(first.get(), mProxy->PACManager());
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.proxy.autoconfig_url",
                                                bqCString("http://pac.test/b.pac")));
  ASSERT_TRUE(mProxy->PACManager());
  EXPECT_NE(first.get(), mProxy->PACManager());
  EXPECT_TRUE(mProxy->PACManager()->IsPACURI(bqCString("http://pac.test/b.pac")));
  // Lets the events queued by the loads run before the test ends.
  RunPendingEvents();
}

}  // namespace
}  // namespace halvane::net::testing

// The PAC manager with a scripted evaluator on the "ProxyResolution" thread and a scripted web
// server behind a test "http" handler: queries wait for the script, failed loads go direct and
// retry, redirects, WPAD with and without DHCP, and shutdown.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqAsyncRedirectVerifyHelper.h"
#include "vazazar/base/tests/ProxyTestSupport.h"

namespace halvane::net::testing {
namespace {

// What the scripted server answers for one URL.
struct Page {
  // The defaults let a test write {kScript} for a plain success, {"", status} for a failure and
  // {"", BQ_OK, url} for a redirect.
  Page(std::string aBody = "", bqresult aStatus = BQ_OK, std::string aRedirect = "")
      : mBody(std::move(aBody)), mStatus(aStatus), mRedirect(std::move(aRedirect)) {}
  std::string mBody;
  bqresult mStatus;       // a failure stands for a load that did not succeed (404 ...)
  std::string mRedirect;  // non-empty: redirect there first
};
// Both maps are keyed by the full URL spec as the channel reports it, so a scripted key has to
// match it exactly.
std::map<std::string, Page> gPages;
std::map<std::string, int> gRequests;

class WebChannel final : public TestChannel {
 public:
  WebChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo) : TestChannel(aURI, aLoadInfo) {}

  // Serving is queued and not done here, so the caller gets control back before any listener call.
  // The captured reference keeps the channel alive until then.
  bqresult AsyncOpen(bqIStreamListener* aListener) override {
    mListener = aListener;
    RefPtr<WebChannel> self = this;
    return DispatchToCurrentThreadQueue(
        NewRunnableFunction("WebChannel", [self] { self->Serve(); }));
  }
  // The first failure status is kept and later ones are ignored. The listener hears nothing from
  // here: Serve reads the status when it runs and passes it on in OnStopRequest.
  bqresult Cancel(bqresult aStatus) override {
    if (BQ_SUCCEEDED(mCancelStatus)) {
      mCancelStatus = aStatus;
    }
    return BQ_OK;
  }

 private:
  ~WebChannel() override = default;

  void Serve() {
    bqCOMPtr<bqIURI> uri;
    EXPECT_EQ(BQ_OK, GetURI(getter_AddRefs(uri)));
    bqCString spec;
    EXPECT_EQ(BQ_OK, uri->GetSpec(spec));
    // Counted before the cancel status is looked at, so a cancelled load that gets this far still
    // counts as a request.
    ++gRequests[spec.get()];
    // An unscripted URL gets a default Page from operator[], that is, a successful load with an
    // empty body. The page is copied, so changes to the map during the listener calls cannot
    // affect this answer.
    const Page page = gPages[spec.get()];
    if (!page.mRedirect.empty() && BQ_SUCCEEDED(mCancelStatus)) {
      bqCOMPtr<bqIURI> target;
      ASSERT_EQ(BQ_OK, BQ_NewURI(getter_AddRefs(target), bqCString(page.mRedirect.c_str())));
      RefPtr<WebChannel> next = new WebChannel(target, nullptr);
      bqCOMPtr<bqIInterfaceRequestor> callbacks;
      EXPECT_EQ(BQ_OK, GetNotificationCallbacks(getter_AddRefs(callbacks)));
      // The new channel gets the same callbacks, so a redirect of the target would reach the same
      // event sink.
      EXPECT_EQ(BQ_OK, next->SetNotificationCallbacks(callbacks));
      bqCOMPtr<bqIChannelEventSink> sink;
      ASSERT_EQ(BQ_OK, callbacks->GetInterface(BQ_GET_IID(bqIChannelEventSink),
                                               reinterpret_cast<void**>(getter_AddRefs(sink))));
      // On a redirect this channel sends its listener neither a start nor a stop. The listener
      // moves on with Verify, and the target channel makes those calls.
      RefPtr<Verify> verify = new Verify(next, mListener);
      EXPECT_EQ(BQ_OK, sink->AsyncOnChannelRedirect(
                           this, next, bqIChannelEventSink::REDIRECT_TEMPORARY, verify));
      return;
    }
    // A cancel overrides the scripted status. With either kind of failure the listener gets a
    // start and a stop but no data.
    const bqresult status = BQ_FAILED(mCancelStatus) ? mCancelStatus : page.mStatus;
    EXPECT_EQ(BQ_OK, mListener->OnStartRequest(this));
    if (BQ_SUCCEEDED(status) && !page.mBody.empty()) {
      bqCOMPtr<bqIInputStream> stream;
      ASSERT_EQ(BQ_OK,
                BQ_NewCStringInputStream(getter_AddRefs(stream), bqCString(page.mBody.c_str())));
      // The whole body arrives in a single call at offset 0, so these tests do not cover a script
      // split over several chunks.
      EXPECT_EQ(BQ_OK, mListener->OnDataAvailable(this, stream, 0, uint32_t(page.mBody.size())));
    }
    (void)mListener->OnStopRequest(this, status);  // the loader's answer is the manager's affair
    // The listener is dropped once its last call has been made, so the channel does not keep it
    // alive any longer.
    mListener = nullptr;
  }

  class Verify final : public bqIAsyncVerifyRedirectCallback {
    BQ_DECL_ISUPPORTS
   public:
    Verify(WebChannel* aNext, bqIStreamListener* aListener) : mNext(aNext), mListener(aListener) {}
    // The target is opened here and nowhere else, so its request is counted only if the event sink
    // calls back. The original listener goes along and receives the target's body.
    bqresult OnRedirectVerifyCallback(bqresult aResult) override {
      EXPECT_EQ(BQ_OK, aResult);
      return mNext->AsyncOpen(mListener);
    }

   private:
    ~Verify() = default;
    RefPtr<WebChannel> mNext;
    bqCOMPtr<bqIStreamListener> mListener;
  };

  bqCOMPtr<bqIStreamListener> mListener;
  bqresult mCancelStatus = BQ_OK;
};
BQ_IMPL_ISUPPORTS(WebChannel::Verify, bqIAsyncVerifyRedirectCallback)

class WebHandler final : public bqIProtocolHandler {
  BQ_DECL_ISUPPORTS
 public:
  bqresult GetScheme(bqACString& aScheme) override {
    aScheme.AssignLiteral("http");
    return BQ_OK;
  }
  // forget() hands the caller the reference held by the local pointer, so the caller owns the new
  // channel.
  bqresult NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) override {
    bqCOMPtr<bqIChannel> channel = new WebChannel(aURI, aLoadInfo);
    *aResult = channel.forget();
    return BQ_OK;
  }
  bqresult AllowPort(int32_t, const char*, bool* aAllowed) override {
    *aAllowed = true;
    return BQ_OK;
  }

 private:
  ~WebHandler() = default;
};
BQ_IMPL_ISUPPORTS(WebHandler, bqIProtocolHandler)

// A DHCP client with one scripted answer.
class TestDHCPClient final : public bqIDHCPClient {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  explicit TestDHCPClient(const char* aAnswer) : mAnswer(aAnswer) {}
  // An empty scripted answer gives the same error as any option other than 252. That is how a
  // client that exists but has no PAC URL is played.
  bqresult GetOption(uint8_t aOption, bqACString& aValue) override {
    if (aOption != 252 || mAnswer.empty()) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    aValue.AssignChars(mAnswer.c_str());
    return BQ_OK;
  }

 private:
  ~TestDHCPClient() = default;
  std::string mAnswer;
};
BQ_IMPL_ISUPPORTS(TestDHCPClient, bqIDHCPClient)

RefPtr<TestDHCPClient> gDHCP;
// While gDHCP is null this fails and leaves a null result, which stands for a machine without a
// DHCP client. Otherwise the caller receives a reference of its own.
bqresult ScriptedDHCP(bqIDHCPClient** aResult) {
  bqCOMPtr<bqIDHCPClient> client = gDHCP.get();
  *aResult = client.forget();
  return *aResult ? BQ_OK : BQ_ERROR_NOT_AVAILABLE;
}

constexpr const char kPAC[] = "http://pac.test/proxy.pac";
constexpr const char kScript[] = "function FindProxyForURL(u, h) { return 'DIRECT'; }";

class PACManager : public ProxyServiceTest {
 protected:
  // The handler, the hooks and the scripted answer are all in place before a test starts the
  // service, because starting it can already load a script.
  void SetUp() override {
    ProxyServiceTest::SetUp();
    ASSERT_EQ(BQ_OK, halvane::BackgroundEventTarget::StartBackgroundPools());
    gPages.clear();
    gRequests.clear();
    gDHCP = nullptr;
    SetProxyTestHandler("http", RefPtr<bqIProtocolHandler>(new WebHandler()));
    mProxyHooks.newPACEvaluator = NewScriptedPACEvaluator;
    mProxyHooks.getDHCPClient = ScriptedDHCP;
    {
      // The evaluator answers queries on the "ProxyResolution" thread, so its shared script state
      // is touched only under its lock.
      halvane::detail::MutexAutoLock lock(ScriptedPAC().mLock);
      ScriptedPAC().mAnswers["www.example.com"] = "PROXY p:1; DIRECT";
    }
  }
  void TearDown() override {
    // Tests that shut the service down themselves reset mProxy, and then this step is skipped.
    if (mProxy) {
      EXPECT_EQ(BQ_OK, mProxy->Observe(nullptr, "kelcom-shutdown", nullptr));
      mProxy = nullptr;
    }
    // Events left over from the shutdown run while the background pools and the "http" handler
    // still exist, so this comes before both are taken away.
    RunPendingEvents();
    halvane::BackgroundEventTarget::ShutdownBackgroundPools();
    ProxyServiceTest::TearDown();
    SetProxyTestHandler("http", nullptr);
    gDHCP = nullptr;
  }
  void UsePAC(const char* aURL) {
    ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.type", 2));
    ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.proxy.autoconfig_url", bqCString(aURL)));
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the lock.
  std::vector<std::string> Scripts() {
    halvane::detail::MutexAutoLock lock(ScriptedPAC().mLock);
    return ScriptedPAC().mScripts;
  }
};

TEST_F(PACManager, QueriesWaitForTheScriptAndAnswerOnTheMainThread) {
  gPages[kPAC] = {kScript};
  UsePAC(kPAC);
  StartProxyService();
  // The event loop has not run since the start, so the load is still pending and the query below
  // has to wait for it.
  EXPECT_TRUE(mProxy->IsPACLoading());
  RefPtr<RecordingProxyCallback> callback = new RecordingProxyCallback();
  bqCOMPtr<bqICancelable> cancel;
  ASSERT_EQ(BQ_OK, mProxy->AsyncResolve(URI("http://www.example.com/"), 0, callback, nullptr,
                                        getter_AddRefs(cancel)));
  ASSERT_TRUE(SpinEventLoopUntil("answer", [&] { return !callback->mAnswers.empty(); }));
  ASSERT_EQ(1u, callback->mAnswers.size());
  EXPECT_EQ("http p:1, direct", callback->mAnswers[0].mChain);
  EXPECT_TRUE(callback->mAnswers[0].mOnMainThread);
  // Each entry is the URL and the script text joined by "|". Comparing the whole list also shows
  // that the script was loaded exactly once.
  EXPECT_EQ((std::vector<std::string>{std::string(kPAC) + "|" + kScript}), Scripts());
  {
    halvane::detail::MutexAutoLock lock(ScriptedPAC().mLock);
    // Without this check the loop below would pass when no query had reached the evaluator.
    ASSERT_FALSE(ScriptedPAC().mQueryThreads.empty());
    for (const std::string& name : ScriptedPAC().mQueryThreads) {
      EXPECT_EQ("ProxyResolution", name);
    }
  }
  EXPECT_EQ("", Resolve("http://other.test/")) << "DIRECT alone is no proxy";
  // The PAC URL itself is answered at once and goes direct.
  EXPECT_EQ("", Resolve(kPAC));
  EXPECT_FALSE(mProxy->IsPACLoading());
}

TEST_F(PACManager, FailedLoadsGoDirectAndRetryWithGrowingIntervals) {
  gPages[kPAC] = {"", BQ_ERROR_FILE_NOT_FOUND};
  UsePAC(kPAC);
  StartProxyService();
  EXPECT_EQ("", Resolve("http://www.example.com/"));
  EXPECT_EQ(1, gRequests[kPAC]);
  // Reloads happen with the first query after the scheduled second: 5, 10, 20 seconds after
  // each failure.
  const struct {
    int64_t mSecond;
    // The retry comes strictly after the scheduled second. At 5 nothing is fetched and at 6 the
    // second request goes out. It fails, so the next is due at 6 + 10 = 16 and goes out at 17.
    // After that, 17 + 20 = 37 leads to the fourth request at 38.
    int mRequests;
  } kSteps[] = {{5, 1}, {6, 2}, {16, 2}, {17, 3}, {37, 3}, {38, 4}};
  for (const auto& step : kSteps) {
    SetClock(step.mSecond);
    EXPECT_EQ("", Resolve("http://www.example.com/")) << step.mSecond;
    // The query may have queued a reload, and the request is counted only when the channel's event
    // runs.
    RunPendingEvents();
    EXPECT_EQ(step.mRequests, gRequests[kPAC]) << step.mSecond;
  }
  // Once the script loads, queries reach it. The query that starts the reload is answered
  // either direct (the PAC thread saw the load running) or by the script (the load finished
  // first); both are right.
  gPages[kPAC] = {kScript};
  // Far beyond the next scheduled second, which would be 38 + 40 = 78 if the interval doubled
  // again, so this query starts a reload.
  SetClock(1000);
  const std::string during = Resolve("http://www.example.com/");
  EXPECT_TRUE(during == "" || during == "http p:1, direct") << during;
  // Only after the load has finished is the answer certain, so the exact comparison comes after
  // this wait.
  ASSERT_TRUE(SpinEventLoopUntil("loaded", [&] { return !mProxy->IsPACLoading(); }));
  RunPendingEvents();
  EXPECT_EQ("http p:1, direct", Resolve("http://www.example.com/"));
}

TEST_F(PACManager, ARedirectTargetBecomesAKnownPACURL) {
  gPages[kPAC] = {"", BQ_OK, "http://pac2.test/real.pac"};
  gPages["http://pac2.test/real.pac"] = {kScript};
  UsePAC(kPAC);
  StartProxyService();
  EXPECT_EQ("http p:1, direct", Resolve("http://www.example.com/"));
  // The script is recorded under the address it finally came from, not under the one that was
  // configured.
  EXPECT_EQ((std::vector<std::string>{std::string("http://pac2.test/real.pac|") + kScript}),
            Scripts());
  ASSERT_TRUE(mProxy->PACManager());
  EXPECT_TRUE(mProxy->PACManager()->IsPACURI(bqCString("http://pac2.test/real.pac")));
  {
    halvane::detail::MutexAutoLock lock(ScriptedPAC().mLock);
    // If the evaluator were asked about this host it would name a proxy. The empty result below
    // therefore shows that the redirect target is answered direct without it.
    ScriptedPAC().mAnswers["pac2.test"] = "PROXY never:1";
  }
  EXPECT_EQ("", Resolve("http://pac2.test/real.pac"));
  // Setting the redirect target as the PAC URL does not reload.
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.proxy.autoconfig_url",
                                                bqCString("http://pac2.test/real.pac")));
  RunPendingEvents();
  // The single request is the one made by the redirect, so the preference change added none.
  EXPECT_EQ(1, gRequests["http://pac2.test/real.pac"]);
}

TEST_F(PACManager, WPADUsesDHCPOrTheStandardLocation) {
  const struct {
    const char* mDHCPAnswer;  // null: no DHCP client
    bool mOverDHCP;
    const char* mFetched;
  } kCases[] = {
      {nullptr, true, "http://wpad/wpad.dat"},
      {"http://dhcp.test/w.pac", false, "http://wpad/wpad.dat"},
      {"http://dhcp.test/w.pac", true, "http://dhcp.test/w.pac"},
      {"", true, "http://wpad/wpad.dat"},  // the client has no option 252
  };
  // Each row runs a service from start to shutdown, because the DHCP client and the preferences
  // have to be set before the start.
  for (const auto& row : kCases) {
    // Starting from an empty map lets the size check below prove that no other URL was fetched,
    // including the location the row should not use.
    gRequests.clear();
    gPages["http://wpad/wpad.dat"] = {kScript};
    gPages["http://dhcp.test/w.pac"] = {kScript};
    gDHCP = row.mDHCPAnswer ? RefPtr<TestDHCPClient>(new TestDHCPClient(row.mDHCPAnswer)) : nullptr;
    ASSERT_EQ(BQ_OK,
              Preferences::SetBoolValue("network.proxy.enable_wpad_over_dhcp", row.mOverDHCP));
    ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.type", 4));
    StartProxyService();
    EXPECT_EQ("http p:1, direct", Resolve("http://www.example.com/")) << row.mFetched;
    EXPECT_EQ(1, gRequests[row.mFetched]) << row.mFetched;
    EXPECT_EQ(1u, gRequests.size()) << row.mFetched;
    EXPECT_EQ(BQ_OK, mProxy->Observe(nullptr, "kelcom-shutdown", nullptr));
    // Dropping the finished service gives the next row a fresh one. After the last row it also
    // keeps TearDown from sending a second shutdown.
    mProxy = nullptr;
    RunPendingEvents();
    // Back to type 0, so the next row's switch to 4 is a real change and no WPAD setting outlives
    // the loop.
    ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.type", 0));
  }
}

TEST_F(PACManager, TwoQuickLoadsFetchTheSecond) {
  gPages["http://pac.test/one.pac"] = {"one"};
  gPages["http://pac.test/two.pac"] = {"two"};
  RefPtr<bqPACMan> pac = new bqPACMan(nullptr);
  ASSERT_EQ(BQ_OK, pac->LoadPACFromURI(bqCString("http://pac.test/one.pac"), true));
  // This load is requested before the event loop has run, so it replaces the first one before
  // anything is fetched.
  ASSERT_EQ(BQ_OK, pac->LoadPACFromURI(bqCString("http://pac.test/two.pac"), true));
  EXPECT_TRUE(pac->IsLoading());
  ASSERT_TRUE(
      SpinEventLoopUntil("load", [&] { return gRequests.count("http://pac.test/two.pac"); }));
  RunPendingEvents();
  // count() does not insert, whereas operator[] would add the very key that is being checked for
  // absence.
  EXPECT_EQ(0u, gRequests.count("http://pac.test/one.pac"));
  pac->Shutdown();
  // A second shutdown has to be harmless. After it, a new load is refused through the return
  // value.
  pac->Shutdown();
  EXPECT_EQ(BQ_ERROR_UNEXPECTED, pac->LoadPACFromURI(bqCString("http://pac.test/one.pac"), true));
  RunPendingEvents();
}

// System settings that may be used off the main thread and name a PAC URL.
class TestSystemSettings final : public bqISystemProxySettings {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult GetMainThreadOnly(bool* aMainThreadOnly) override {
    *aMainThreadOnly = false;
    return BQ_OK;
  }
  bqresult GetPACURI(bqACString& aURI) override {
    aURI.AssignLiteral("http://pac.test/system.pac");
    return BQ_OK;
  }
  // No per-URL answer is available, so the proxy chain expected by the test can come only from the
  // PAC script.
  bqresult GetProxyForURI(const bqACString&, const bqACString&, const bqACString&, int32_t,
                          bqACString&) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult GetSystemWPADSetting(bool* aWPAD) override {
    *aWPAD = false;
    return BQ_OK;
  }
  bqresult GetSystemProxyDirect(bool* aDirect) override {
    *aDirect = false;
    return BQ_OK;
  }

 private:
  ~TestSystemSettings() = default;
};
BQ_IMPL_ISUPPORTS(TestSystemSettings, bqISystemProxySettings)

RefPtr<TestSystemSettings> gSettings;
// Works like ScriptedDHCP: a null gSettings means that there are no system settings, otherwise the
// caller gets a reference of its own.
bqresult ScriptedSettings(bqISystemProxySettings** aResult) {
  bqCOMPtr<bqISystemProxySettings> settings = gSettings.get();
  *aResult = settings.forget();
  return *aResult ? BQ_OK : BQ_ERROR_NOT_AVAILABLE;
}

TEST_F(PACManager, ASystemPACURLIsLoadedAndTheCallerAnsweredOnce) {
  gPages["http://pac.test/system.pac"] = {kScript};
  gSettings = new TestSystemSettings();
  // The hook is set before StartProxyService, so the service finds these settings from its first
  // use.
  mProxyHooks.getSystemProxySettings = ScriptedSettings;
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.type", 5));
  StartProxyService();
  uint32_t mode = 0;
  ASSERT_EQ(BQ_OK, mProxy->GetProxyConfigType(&mode));
  EXPECT_EQ(5u, mode);
  RefPtr<RecordingProxyCallback> callback = new RecordingProxyCallback();
  bqCOMPtr<bqICancelable> cancel;
  ASSERT_EQ(BQ_OK, mProxy->AsyncResolve(URI("http://www.example.com/"), 0, callback, nullptr,
                                        getter_AddRefs(cancel)));
  ASSERT_TRUE(SpinEventLoopUntil("answer", [&] { return !callback->mAnswers.empty(); }));
  // The wait ends at the first answer. Running the remaining events gives a wrongly repeated
  // answer the chance to arrive before the count is checked.
  RunPendingEvents();
  ASSERT_EQ(1u, callback->mAnswers.size());
  EXPECT_EQ("http p:1, direct", callback->mAnswers[0].mChain);
  EXPECT_EQ(1, gRequests["http://pac.test/system.pac"]);
  EXPECT_EQ(BQ_OK, mProxy->Observe(nullptr, "kelcom-shutdown", nullptr));
  mProxy = nullptr;
  RunPendingEvents();
  // Released only after the service has shut down and its events have run, so the settings outlast
  // their user.
  gSettings = nullptr;
}

// Records the answers a PAC manager gives directly.
class Listener final : public PACQueryListener {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // The answer is stored under the lock, which lets the waiting test poll Count() whichever thread
  // delivers it.
  void OnPACResult(bqresult aStatus, const bqACString& aPAC, const bqACString&) override {
    halvane::detail::MutexAutoLock lock(mLock);
    mAnswers.push_back({aStatus, bqCString(aPAC).get()});
  }
  size_t Count() {
    halvane::detail::MutexAutoLock lock(mLock);
    return mAnswers.size();
  }
  halvane::detail::MutexImpl mLock;
  std::vector<std::pair<bqresult, std::string>> mAnswers;

 private:
  ~Listener() = default;
};
BQ_IMPL_ISUPPORTS(Listener, PACQueryListener)

TEST_F(PACManager, ShutdownWhileQueriesRunAnswersEveryQuery) {
  gPages[kPAC] = {kScript};
  // This test creates its own manager and never calls StartProxyService, so it installs the
  // fixture's hooks itself.
  ProxySeam().Install(mProxyHooks);
  RefPtr<bqPACMan> pac = new bqPACMan(nullptr);
  ASSERT_EQ(BQ_OK, pac->LoadPACFromURI(bqCString(kPAC), true));
  RefPtr<Listener> listener = new Listener();
  constexpr int kQueries = 20;
  for (int i = 0; i < kQueries; ++i) {
    ASSERT_EQ(BQ_OK, pac->AsyncGetProxyForURI(URI("http://www.example.com/"), listener, 0, true));
  }
  // The loop has not run since the load was requested, so the shutdown meets queries that are
  // still waiting as well as those already on their way.
  pac->Shutdown();
  // Waits for exactly 20 answers. A lost query would keep the count below that and the wait would
  // not succeed.
  ASSERT_TRUE(SpinEventLoopUntil("answers", [&] { return listener->Count() == kQueries; }));
  // After shutdown a query is refused by the return value.
  EXPECT_EQ(BQ_ERROR_NOT_AVAILABLE,
            pac->AsyncGetProxyForURI(URI("http://www.example.com/"), listener, 0, true));
  pac->Shutdown();
  RunPendingEvents();
  for (const auto& answer : listener->mAnswers) {
    // Which status a query gets depends on how far it had come when the shutdown arrived, so the
    // test accepts all three and insists only that each query was answered.
    EXPECT_TRUE(answer.first == BQ_ERROR_ABORT || answer.first == BQ_ERROR_NOT_AVAILABLE ||
                answer.first == BQ_OK);
  }
}

}  // namespace
}  // namespace halvane::net::testing

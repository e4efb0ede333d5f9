/*
 * Puts test doubles behind the proxy service: a fixed scheme table, scripted PAC answers and a
 * clock that the test moves. SetUp installs the hooks and clocks, and StartProxyService then
 * builds a service under whatever hooks the test has chosen. Resolve sends one query through that
 * service and turns the resulting chain into text for comparison. TearDown shuts the service down
 * first and only then takes the clocks and overrides away. Handlers, PAC state and clock are
 * process-wide; SetUp resets the last two, while installed handlers carry over to later tests.
 */
#include "vazazar/base/tests/ProxyTestSupport.h"

#include <atomic>

#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"

namespace halvane::net::testing {

namespace {
std::map<std::string, RefPtr<bqIProtocolHandler>>& TestHandlers() {
  static std::map<std::string, RefPtr<bqIProtocolHandler>> sHandlers;
  return sHandlers;
}
}  // namespace

// The returned pointer is borrowed: the map holds the reference, so it lasts until the entry is
// replaced.
bqIProtocolHandler* ProxyTestHandlerFor(const char* aScheme) {
  auto& handlers = TestHandlers();
  auto it = handlers.find(aScheme);
  // A plain handler is made only when the scheme has no entry at all. An entry that holds null
  // counts as found and is returned as null.
  if (it == handlers.end()) {
    it = handlers.emplace(aScheme, RefPtr<bqIProtocolHandler>(new TestProtocolHandler(aScheme)))
             .first;
  }
  return it->second;
}

void SetProxyTestHandler(const char* aScheme, bqIProtocolHandler* aHandler) {
  TestHandlers()[aScheme] = aHandler;
}

namespace {
// Kept in microseconds and atomic, so it can be read from other threads while a test sets it.
// SetClock(5) stores 5000000, which TestClock returns unchanged and TestSeconds returns as 5.
std::atomic<int64_t> sNowMicroseconds{0};
int64_t TestClock() { return sNowMicroseconds.load(); }
int64_t TestSeconds() { return sNowMicroseconds.load() / 1000000; }

// The schemes of the tests: the web ones may use proxies, "file" and "data" never.
struct TestScheme {
  const char* mScheme;
  uint32_t mFlags;
  int32_t mPort;
};
constexpr TestScheme kTestSchemes[] = {
    {"http", kAllowsProxy | kAllowsProxyHTTP, 80},
    {"https", kAllowsProxy | kAllowsProxyHTTP, 443},
    {"ws", kAllowsProxy, 80},
    {"file", 0, -1},
    {"data", 0, -1},
    {"default", 0, -1},
};

// A scheme outside the table gives false and leaves aInfo untouched.
bool ProxyTestStaticTable(const bqACString& aScheme, StaticHandlerInfo* aInfo) {
  for (const TestScheme& row : kTestSchemes) {
    if (bqCString(aScheme).EqualsCStr(row.mScheme)) {
      aInfo->mScheme.AssignString(aScheme);
      aInfo->mProtocolFlags = row.mFlags;
      aInfo->mDefaultPort = row.mPort;
      return true;
    }
  }
  return false;
}

bqresult ProxyTestStaticHandler(const StaticHandlerInfo& aInfo, bqIProtocolHandler** aResult) {
  // The local pointer takes its own reference and forget passes it to the caller, so the map's
  // reference is unaffected.
  bqCOMPtr<bqIProtocolHandler> handler = ProxyTestHandlerFor(aInfo.mScheme.get());
  *aResult = handler.forget();
  return *aResult ? BQ_OK : BQ_ERROR_FACTORY_NOT_REGISTERED;
}

// Holds no state of its own: everything lives in ScriptedPAC() under its lock, so a test can
// script answers before an evaluator exists and read the records after it is gone.
class ScriptedPACEvaluator final : public PACEvaluator {
 public:
  bqresult Init(bqIThread*) override { return BQ_OK; }
  void ConfigurePAC(const bqACString& aURL, const bqACString& aScript, bool, uint32_t,
                    bqIEventTarget*) override {
    halvane::detail::MutexAutoLock lock(ScriptedPAC().mLock);
    // The script is only recorded, not run; the answers come from mAnswers alone.
    ScriptedPAC().mScripts.push_back(std::string(bqCString(aURL).get()) + "|" +
                                     bqCString(aScript).get());
  }
  void GetProxyForURI(const bqACString&, const bqACString& aHost, Completion aDone) override {
    std::string answer;
    bool fail;
    {
      halvane::detail::MutexAutoLock lock(ScriptedPAC().mLock);
      // Without a current thread the name stays empty but is still pushed, which keeps one entry
      // per query.
      bqCString name;
      if (halvane::bqThread* thread = BQ_GetCurrentThread()) {
        thread->GetName(name);
      }
      ScriptedPAC().mQueryThreads.push_back(name.get());
      auto it = ScriptedPAC().mAnswers.find(bqCString(aHost).get());
      // A host without a scripted answer goes direct.
      answer = it == ScriptedPAC().mAnswers.end() ? "DIRECT" : it->second;
      fail = ScriptedPAC().mFailQueries;
    }
    // Called after the lock's block has closed, so the completion may use ScriptedPAC() itself
    // without deadlock.
    aDone(fail ? BQ_ERROR_FAILURE : BQ_OK, bqCString(answer.c_str()));
  }
  void GC() override {}
  void Shutdown() override {
    halvane::detail::MutexAutoLock lock(ScriptedPAC().mLock);
    ++ScriptedPAC().mShutdowns;
  }
};
}  // namespace

ScriptedPACState& ScriptedPAC() {
  static ScriptedPACState sState;
  return sState;
}

PACEvaluator* NewScriptedPACEvaluator() { return new ScriptedPACEvaluator(); }

std::string DescribeChain(bqIProxyInfo* aChain) {
  std::string out;
  bqCOMPtr<bqIProxyInfo> record = aChain;
  while (record) {
    bqCString type, host;
    int32_t port = 0;
    EXPECT_EQ(BQ_OK, record->GetType(type));
    EXPECT_EQ(BQ_OK, record->GetHost(host));
    EXPECT_EQ(BQ_OK, record->GetPort(&port));
    if (!out.empty()) {
      out += ", ";
    }
    out += type.get();
    if (!host.IsEmpty()) {
      out += std::string(" ") + host.get() + ":" + std::to_string(port);
    }
    bqCOMPtr<bqIProxyInfo> next;
    EXPECT_EQ(BQ_OK, record->GetFailoverProxy(getter_AddRefs(next)));
    record = next;
  }
  return out;
}

BQ_IMPL_ISUPPORTS(RecordingProxyCallback, bqIProtocolProxyCallback)

bqresult RecordingProxyCallback::OnProxyAvailable(bqICancelable*, bqIChannel*, bqIProxyInfo* aProxy,
                                                  bqresult aStatus) {
  mAnswers.push_back({DescribeChain(aProxy), aStatus, BQ_IsMainThread()});
  mLastChain = aProxy;
  return BQ_OK;
}

void ProxyServiceTest::SetUp() {
  IOServiceTest::SetUp();
  Start();
  // Starts from the hooks in force, so just the two scheme lookups change.
  NetworkHooks hooks = GetNetworkHooks();
  hooks.lookupStaticHandler = ProxyTestStaticTable;
  hooks.getStaticHandler = ProxyTestStaticHandler;
  mNetworkOverride.emplace(NetworkSeam(), hooks);
  mProxyHooks = GetProxyHooks();
  mProxyOverride.emplace(ProxySeam(), mProxyHooks);
  {
    halvane::detail::MutexAutoLock lock(ScriptedPAC().mLock);
    ScriptedPAC().mAnswers.clear();
    ScriptedPAC().mScripts.clear();
    ScriptedPAC().mQueryThreads.clear();
    ScriptedPAC().mFailQueries = false;
    ScriptedPAC().mShutdowns = 0;
  }
  SetClock(0);
  bqProtocolProxyService::SetClockForTesting(TestClock);
  bqPACMan::SetClockForTesting(TestSeconds);
  // The fixtures' defaults: no proxy unless a test configures one.
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.type", 0));
}

void ProxyServiceTest::TearDown() {
  if (mProxy) {
    // Shutdown and the remaining events run while the test clocks and hooks are still installed,
    // because late work may still call them.
    EXPECT_EQ(BQ_OK, mProxy->Observe(nullptr, "kelcom-shutdown", nullptr));
    mProxy = nullptr;
  }
  RunPendingEvents();
  bqProtocolProxyService::SetClockForTesting(nullptr);
  bqPACMan::SetClockForTesting(nullptr);
  mProxyOverride.reset();
  mNetworkOverride.reset();
  IOServiceTest::TearDown();
}

void ProxyServiceTest::SetClock(int64_t aSeconds) { sNowMicroseconds = aSeconds * 1000000; }

RefPtr<bqProtocolProxyService> ProxyServiceTest::StartProxyService() {
  // SetUp installed a copy of mProxyHooks, so changes a test made to the member since then take
  // effect only through this call, which must come before Init.
  ProxySeam().Install(mProxyHooks);
  mProxy = new bqProtocolProxyService();
  EXPECT_EQ(BQ_OK, mProxy->Init());
  return mProxy;
}

std::string ProxyServiceTest::Resolve(const char* aSpec, uint32_t aFlags) {
  RefPtr<RecordingProxyCallback> callback = new RecordingProxyCallback();
  bqCOMPtr<bqICancelable> cancel;
  bqCOMPtr<bqIURI> uri = URI(aSpec);
  bqresult rv = mProxy->AsyncResolve(uri, aFlags, callback, nullptr, getter_AddRefs(cancel));
  if (BQ_FAILED(rv)) {
    return "failed";
  }
  EXPECT_TRUE(SpinEventLoopUntil("resolve", [&] { return !callback->mAnswers.empty(); })) << aSpec;
  // Runs what is left in the queue so that a second answer would show up in the count below.
  RunPendingEvents();
  EXPECT_EQ(1u, callback->mAnswers.size()) << aSpec;
  if (callback->mAnswers.empty()) {
    return "no answer";
  }
  EXPECT_EQ(BQ_OK, callback->mAnswers[0].mStatus) << aSpec;
  return callback->mAnswers[0].mChain;
}

}  // namespace halvane::net::testing

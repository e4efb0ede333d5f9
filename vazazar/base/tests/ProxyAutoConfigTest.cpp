// The PAC evaluator over the script engine: scripts loaded from data: URLs and answered through
// the protocol proxy service, the helper functions, the host functions with the scripted DNS
// resolver, script errors on the console, and the resolver's time-out.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "js/src/vm/ErrorReporting.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/base/ProxyAutoConfig.h"
#include "vazazar/base/RequestNeighbours.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/tests/ProxyTestSupport.h"
#include "vazazar/dns/DNSService.h"
#include "vazazar/dns/NetAddr.h"
#include "vazazar/dns/bqHostResolver.h"
#include "vazazar/protocol/data/bqDataHandler.h"

namespace halvane::net::testing {
namespace {

// A data: URL carrying aScript, every byte but letters and digits escaped.
std::string DataURL(const std::string& aScript) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = "data:application/x-ns-proxy-autoconfig,";
  for (unsigned char c : aScript) {
    // Taking c as unsigned char keeps isalnum's argument in range and the shift non-negative. For
    // example, '(' is 0x28 and becomes "%28", while a two-byte UTF-8 letter becomes two escapes.
    if (isalnum(c)) {
      url += char(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

// A script answering FindProxyForURL(expression) with the text of that expression's value, for
// each of aExpressions; aPrelude runs first.
template <typename Rows>
std::string ExpressionScript(const char* aPrelude, const Rows& aRows) {
  // Each row becomes a function stored under its own text, such as cases["getDay('WED')"], so a
  // query passes the expression as its URL and only that expression runs. The text is pasted
  // between double quotes, so rows must quote with single quotes and hold no backslash.
  std::string script = std::string(aPrelude) + "\nvar cases = {};\n";
  for (const auto& row : aRows) {
    script += std::string("cases[\"") + row.mExpression + "\"] = function() { return " +
              row.mExpression + "; };\n";
  }
  // String() turns booleans, numbers and null into text, because an answer that is not a string
  // makes the query fail.
  return script + "function FindProxyForURL(url, host) { return String(cases[url]()); }\n";
}

// The operating system's lookups as the test scripts them: a table of literal answers (a host
// without one is unknown), each lookup counted; while the gate is closed lookups wait on it.
class ScriptedResolver {
 public:
  static ScriptedResolver& Get() {
    // A function static, since Lookup is a static function with no object passed to it and must
    // find the same state from whichever thread calls it.
    static ScriptedResolver sResolver;
    return sResolver;
  }
  void Reset() {
    halvane::detail::MutexAutoLock lock(mMutex);
    mAnswers.clear();
    mCalls = 0;
    // Opens the gate without waking anyone, so a lookup still held needs OpenGate; TearDown calls
    // that before the next test's Reset.
    mGateOpen = true;
  }
  void Answer(const std::string& aHost, const std::string& aLiteral) {
    halvane::detail::MutexAutoLock lock(mMutex);
    mAnswers[aHost] = aLiteral;
  }
  void CloseGate() {
    halvane::detail::MutexAutoLock lock(mMutex);
    // Holds back lookups that have yet to pass the gate; ones already past it finish normally.
    mGateOpen = false;
  }
  void OpenGate() {
    halvane::detail::MutexAutoLock lock(mMutex);
    mGateOpen = true;
    mCondition.notify_all();
  }
  uint32_t Calls() {
    halvane::detail::MutexAutoLock lock(mMutex);
    return mCalls;
  }
  // Runs the main thread's events until aCount lookups have reached the resolver (false after
  // a hang's time): the DNS service hands lookups on through the main thread.
  bool WaitForCalls(uint32_t aCount) {
    // Bounds the wait by turns. A turn that ran an event goes straight to the next check, and one
    // that found the queue empty sleeps on the condition until a lookup arrives or the wait runs
    // out.
    for (int i = 0; i < 6000; ++i) {
      if (Calls() >= aCount) return true;
      if (!ProcessNextEventOn(nullptr, false)) {
        halvane::detail::MutexAutoLock lock(mMutex);
        // Checked again under the lock, because a lookup may have arrived since Calls() released
        // it; its notify would otherwise be missed and the full wait spent.
        if (mCalls < aCount) {
          (void)mCondition.wait_for(mMutex, int64_t(10) * 1000 * 1000);  // the loop re-checks
        }
      }
    }
    return Calls() >= aCount;
  }
  static bqresult Lookup(const std::string& aHost, uint16_t, uint32_t, RefPtr<AddrInfo>* aResult,
                         WantTTL) {
    ScriptedResolver& self = Get();
    std::string literal;
    {
      halvane::detail::MutexAutoLock lock(self.mMutex);
      // Counted and announced before the gate, so WaitForCalls can see a lookup that is being
      // held.
      ++self.mCalls;
      self.mCondition.notify_all();
      while (!self.mGateOpen) self.mCondition.wait(self.mMutex);
      // The table is read after the gate opens, so an answer entered while the lookup was held
      // still counts.
      auto it = self.mAnswers.find(aHost);
      if (it == self.mAnswers.end()) return BQ_ERROR_UNKNOWN_HOST;
      // Copied out so that parsing and building the result happen without the lock.
      literal = it->second;
    }
    NetAddr address;
    // A literal that does not parse looks to the caller just like a host missing from the table.
    if (BQ_FAILED(ParseNetAddr(literal, 0, &address))) return BQ_ERROR_UNKNOWN_HOST;
    *aResult = new AddrInfo(aHost, ResolverType::Native, 0, std::vector<NetAddr>{address}, kNoTTL);
    return BQ_OK;
  }

 private:
  halvane::detail::MutexImpl mMutex;
  halvane::detail::ConditionVariableImpl mCondition;
  std::map<std::string, std::string> mAnswers;  // guarded by mMutex, as the two below
  uint32_t mCalls = 0;
  bool mGateOpen = true;
};

uint32_t RunningIndex() {
  // Allocated once per process and shared by every evaluator these tests make, so repeated
  // StartEvaluator calls do not use up further indexes.
  static const uint32_t sIndex = [] {
    uint32_t index = 0;
    EXPECT_EQ(KT_SUCCESS, KT_NewThreadPrivateIndex(&index, nullptr));
    return index;
  }();
  return sIndex;
}

// The console's messages since the last call, oldest first.
std::vector<std::string> TakeConsoleMessages() {
  std::vector<std::string> out;
  bqCOMPtr<bqIConsoleService> console = services::GetConsoleService();
  if (!console) {
    ADD_FAILURE() << "no console service";
    // The failure is recorded and an empty list returned, so the caller's own expectations still
    // run.
    return out;
  }
  bqTArray<bqCOMPtr<bqIConsoleMessage>> messages;
  EXPECT_EQ(BQ_OK, console->GetMessageArray(&messages));
  for (const bqCOMPtr<bqIConsoleMessage>& message : messages) {
    bqString text;
    EXPECT_EQ(BQ_OK, message->GetMessage(text));
    bqCString utf8;
    EXPECT_TRUE(AppendUtf16AsUtf8(utf8, text.get(), text.Length(), 0));
    out.push_back(utf8.get());
  }
  // Emptying the console is what limits the next call to newer messages; without it, the tests
  // that compare the whole list would see earlier output.
  EXPECT_EQ(BQ_OK, console->Reset());
  return out;
}

class PACRuntime : public ProxyServiceTest {
 protected:
  void SetUp() override {
    WireComponentManagerNeighbours();
    ProxyServiceTest::SetUp();
    ASSERT_EQ(BQ_OK, bqTimerImpl::Startup());
    ASSERT_EQ(BQ_OK, halvane::BackgroundEventTarget::StartBackgroundPools());
    SetProxyTestHandler("data", RefPtr<bqIProtocolHandler>(new bqDataHandler()));
    mSavedURIFactories = GetURIFactoryHooks();
    // Starts from the current hooks and replaces just the data: entry, leaving the other schemes
    // as they were; TearDown puts the saved set back whole.
    URIFactoryHooks factories = mSavedURIFactories;
    factories.data = bqDataHandler::NewURI;
    SetURIFactoryHooks(factories);
    // The content security manager would let the system principal load the script.
    RequestHooks requests = GetRequestHooks();
    requests.checkChannelSecurity = [](bqIChannel*, bqIStreamListener*) { return BQ_OK; };
    mRequestOverride.emplace(RequestSeam(), requests);
    mProxyHooks.newPACEvaluator = NewProxyAutoConfig;
    // The process keeps one DNS service; each test starts its resolver again.
    ScriptedResolver::Get().Reset();
    // Installed before the DNS service is fetched and initialised, so the tests' lookups meet the
    // scripted table and not the machine's resolver.
    SetNativeLookupForTesting(ScriptedResolver::Lookup);
    static bool sResolverStopped = false;
    RefPtr<DNSService> dns = DNSService::GetSingleton();
    ASSERT_TRUE(dns);
    // In the first test the singleton is used as GetSingleton hands it out. Later tests find it
    // shut down by the previous TearDown, so they call Init themselves. The flag is static because
    // each test gets a new fixture object.
    if (sResolverStopped) {
      ASSERT_EQ(BQ_OK, dns->Init());
    }
    sResolverStopped = true;
    (void)TakeConsoleMessages();
  }
  void TearDown() override {
    // Comes first because a lookup still held at the gate would keep its thread waiting while the
    // steps below shut things down.
    ScriptedResolver::Get().OpenGate();
    StopEvaluator();
    // Set only in tests that started the proxy service; the others drive mEvaluator directly and
    // skip this.
    if (mProxy) {
      EXPECT_EQ(BQ_OK, mProxy->Observe(nullptr, "kelcom-shutdown", nullptr));
      mProxy = nullptr;
    }
    // Runs what the evaluator and the service left queued on the main thread while the DNS
    // service, the timers and the background pools are still up.
    RunPendingEvents();
    EXPECT_EQ(BQ_OK, DNSService::GetSingleton()->Shutdown());
    SetNativeLookupForTesting(nullptr);
    SetProxyTestHandler("data", nullptr);
    SetURIFactoryHooks(mSavedURIFactories);
    mRequestOverride.reset();
    halvane::BackgroundEventTarget::ShutdownBackgroundPools();
    bqTimerImpl::Shutdown();
    ProxyServiceTest::TearDown();
  }

  void UsePACScript(const std::string& aScript) {
    // Only stores the two preferences; nothing is loaded here. The test calls this before
    // StartProxyService.
    ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.type", 2));
    ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.proxy.autoconfig_url",
                                                  bqCString(DataURL(aScript).c_str())));
  }

  // --- An evaluator of the test's own on a thread like the PAC manager's ---

  void RunOnEvaluatorThread(std::function<void()> aWork) {
    // The main thread sleeps in its event loop: the end of the work is an event posted to it.
    bool done = false;
    // The inner lambda holds its own reference to the main target, while everything else is
    // captured by reference. Those locals stay valid because this function does not return until
    // the work has reported back.
    bqCOMPtr<bqIEventTarget> main = MainThreadObject();
    ASSERT_EQ(BQ_OK, mThread->Dispatch(NewRunnableFunction("PACRuntimeTest",
                                                           [&, main] {
                                                             // The flag is written by an event on the main
                                                             // thread, the same thread that reads it, so it needs
                                                             // no lock. Since that event is posted after aWork
                                                             // returns, whatever aWork wrote is visible to the
                                                             // caller.
                                                             aWork();
                                                             (void)main->Dispatch(
                                                                 NewRunnableFunction(
                                                                     "PACRuntimeTest::Done",
                                                                     [&] { done = true; }),
                                                                 bqIEventTarget::DISPATCH_NORMAL);
                                                           }),
                                       bqIEventTarget::DISPATCH_NORMAL));
    // A fatal assertion leaves only this helper; the calling test goes on, so callers still check
    // their own results.
    ASSERT_TRUE(SpinEventLoopUntil("evaluator", [&] { return done; }));
  }
  void StartEvaluator(const std::string& aScript, bool aIncludePath = false) {
    halvane::ThreadCreationOptions options;
    // 262144 bytes is 256 KiB. The script that recurses without end runs on this stack and has to
    // end in a script error there.
    options.stackSize = 262144;
    ASSERT_EQ(BQ_OK, BQ_NewNamedThread(bqCString("ProxyResolution"), getter_AddRefs(mThread),
                                       nullptr, options));
    mEvaluator.reset(NewProxyAutoConfig());
    ASSERT_TRUE(mEvaluator);
    // Creation, Init and the thread index are done here before any script work is queued;
    // ConfigurePAC and the queries then run on mThread.
    ASSERT_EQ(BQ_OK, mEvaluator->Init(mThread));
    mEvaluator->SetThreadLocalIndex(RunningIndex());
    RunOnEvaluatorThread([&] {
      // Nothing is reported back from here: a script that fails to load shows up as the status of
      // the next Query and as a console message.
      mEvaluator->ConfigurePAC(bqCString("http://pac.test/proxy.pac"), bqCString(aScript.c_str()),
                               aIncludePath, 0, MainThreadObject());
    });
  }
  struct Answer {
    bqresult mStatus;
    std::string mText;
  };
  Answer Query(const char* aSpec, const char* aHost) {
    // Filled with values no test expects, so a callback that is not called by the time
    // GetProxyForURI returns fails the comparison instead of passing by chance.
    Answer answer{BQ_ERROR_UNEXPECTED, "not answered"};
    RunOnEvaluatorThread([&] {
      mEvaluator->GetProxyForURI(bqCString(aSpec), bqCString(aHost),
                                 [&](bqresult aStatus, const bqCString& aResult) {
                                   answer = {aStatus, aResult.get()};
                                 });
    });
    return answer;
  }
  void StopEvaluator() {
    // Makes a second call do nothing, so a test may stop its evaluator itself and TearDown can
    // call this again.
    if (!mThread) return;
    RunOnEvaluatorThread([&] {
      // The evaluator is shut down and destroyed on the thread that ran its scripts, and only then
      // is the thread itself stopped; afterwards no thread would be left to do it on.
      mEvaluator->Shutdown();
      mEvaluator.reset();
    });
    EXPECT_EQ(BQ_OK, mThread->Shutdown());
    mThread = nullptr;
  }

  bqCOMPtr<bqIThread> mThread;
  std::unique_ptr<PACEvaluator> mEvaluator;
  URIFactoryHooks mSavedURIFactories;
  // Optional so that the override starts inside SetUp and ends at a chosen point in TearDown, not
  // with the fixture's lifetime.
  std::optional<halvane::AutoSeamOverride<RequestHooks>> mRequestOverride;
};

// One script, loaded from a data: URL by the PAC manager, answering through the service.
TEST_F(PACRuntime, ScriptsAnswerThroughTheProxyService) {
  // The first matching rule wins, so "intra" is answered by the plain-name rule before the
  // intranet rule sees it. Names that get as far as isInNet have no entry in ScriptedResolver, so
  // that rule is false for them and they fall through.
  UsePACScript(R"(
    function FindProxyForURL(url, host) {
      if (isPlainHostName(host)) return "DIRECT";
      if (dnsDomainIs(host, ".corp.test") || localHostOrDomainIs(host, "intra.test"))
        return "PROXY corp:3128; DIRECT";
      if (shExpMatch(url, "http://*.media.test/*.mp?")) return "PROXY media:80";
      if (isInNet(host, "10.0.0.0", "255.0.0.0")) return "SOCKS5 socks:1080";
      if (dnsDomainLevels(host) > 3) return "PROXY deep:3128";
      return "PROXY main:8080; PROXY backup:8080";
    })");
  StartProxyService();
  const struct {
    const char* mURL;
    const char* mChain;
  } kRows[] = {
      {"http://intranet/", ""},
      {"http://www.corp.test/", "http corp:3128, direct"},
      {"http://intra/", ""},
      {"http://intra.test/", "http corp:3128, direct"},
      {"http://v.media.test/clip.mp4", "http media:80"},
      {"http://v.media.test/clip.mpeg", "http main:8080, http backup:8080"},
      {"http://10.1.2.3/", "socks socks:1080"},
      {"http://11.1.2.3/", "http main:8080, http backup:8080"},
      {"http://a.b.c.d.test/", "http deep:3128"},
      {"https://www.example.com/secret", "http main:8080, http backup:8080"},
  };
  for (const auto& row : kRows) {
    EXPECT_EQ(row.mChain, Resolve(row.mURL)) << row.mURL;
  }
}

// The helper functions against a fixed clock: the script's Date is replaced by one that always
// answers Monday 2024-01-15 10:30:45 UTC.
TEST_F(PACRuntime, HelperFunctions) {
  const struct {
    const char* mExpression;
    const char* mResult;
  } kRows[] = {
      {"isPlainHostName('www')", "true"},
      {"isPlainHostName('www.test')", "false"},
      {"isPlainHostName('::1')", "false"},
      {"dnsDomainIs('www.corp.test', '.corp.test')", "true"},
      {"dnsDomainIs('corp.test', '.corp.test')", "false"},
      {"localHostOrDomainIs('www', 'www.corp.test')", "true"},
      {"localHostOrDomainIs('www.corp.test', 'www.corp.test')", "true"},
      {"localHostOrDomainIs('web', 'www.corp.test')", "false"},
      {"dnsDomainLevels('www')", "0"},
      {"dnsDomainLevels('a.b.c')", "2"},
      {"shExpMatch('http://x.test/a/b.html', '*/a/*')", "true"},
      {"shExpMatch('x.test', '?.test')", "true"},
      {"shExpMatch('xy.test', '?.test')", "false"},
      {"shExpMatch('a.b', 'a?b')", "true"},
      {"shExpMatch('a(b)c+d', 'a(b)c+d')", "true"},
      {"shExpMatch('abc', 'a.c')", "false"},
      {"isValidIpAddress('192.168.0.1')", "true"},
      {"isValidIpAddress('192.168.0.256')", "false"},
      {"isValidIpAddress('1.2.3')", "false"},
      {"convert_addr('1.2.3.4')", "16909060"},
      {"convert_addr('255.255.255.255')", "4294967295"},
      {"isInNet('192.168.1.20', '192.168.0.0', '255.255.0.0')", "true"},
      {"isInNet('192.169.1.20', '192.168.0.0', '255.255.0.0')", "false"},
      {"isInNet('192.168.1.20', 'bad', '255.255.0.0')", "false"},
      {"getDay('WED')", "3"},
      {"getDay('wed')", "-1"},
      {"getMonth('DEC')", "11"},
      {"weekdayRange('MON', 'GMT')", "true"},
      {"weekdayRange('TUE', 'GMT')", "false"},
      {"weekdayRange('SUN', 'TUE', 'GMT')", "true"},
      {"weekdayRange('FRI', 'MON', 'GMT')", "true"},
      {"weekdayRange('TUE', 'SAT', 'GMT')", "false"},
      {"weekdayRange('XYZ', 'GMT')", "false"},
      {"dateRange(15, 'GMT')", "true"},
      {"dateRange('JAN', 'GMT')", "true"},
      {"dateRange(2024, 'GMT')", "true"},
      {"dateRange(2023, 'GMT')", "false"},
      {"dateRange(1, 14, 'GMT')", "false"},
      {"dateRange(25, 20, 'GMT')", "true"},
      {"dateRange('NOV', 'FEB', 'GMT')", "true"},
      {"dateRange(1, 'JAN', 15, 'JAN', 'GMT')", "true"},
      {"dateRange('DEC', 2023, 'JAN', 2024, 'GMT')", "true"},
      {"dateRange(16, 'JAN', 2024, 1, 'FEB', 2024, 'GMT')", "false"},
      {"dateRange(1, 'JAN', 2024, 'GMT')", "false"},
      {"timeRange(10, 'GMT')", "true"},
      {"timeRange(9, 10, 'GMT')", "false"},
      {"timeRange(10, 11, 'GMT')", "true"},
      {"timeRange(22, 11, 'GMT')", "true"},
      {"timeRange(10, 30, 10, 30, 'GMT')", "true"},
      {"timeRange(10, 31, 11, 0, 'GMT')", "false"},
      {"timeRange(10, 30, 45, 10, 30, 45, 'GMT')", "true"},
      {"timeRange(10, 30, 46, 10, 31, 0, 'GMT')", "false"},
  };
  // RealDate keeps the built-in constructor, which the replacement needs to avoid calling itself.
  // Because the replacement returns an object, "new Date()" yields that fixed moment. Months count
  // from 0 in Date.UTC, so 0 is January.
  StartEvaluator(ExpressionScript(
      "var RealDate = Date;"
      "Date = function() { return new RealDate(RealDate.UTC(2024, 0, 15, 10, 30, 45)); };",
      kRows));
  for (const auto& row : kRows) {
    // The expression travels as the URL and selects the row's function; the host argument is not
    // used by the script.
    Answer answer = Query(row.mExpression, "host");
    EXPECT_EQ(BQ_OK, answer.mStatus) << row.mExpression;
    EXPECT_EQ(row.mResult, answer.mText) << row.mExpression;
  }
}

TEST_F(PACRuntime, DnsUsingHelpersGoThroughTheDNSService) {
  ScriptedResolver::Get().Answer("four.test", "10.20.30.40");
  ScriptedResolver::Get().Answer("six.test", "2001:db8::7");
  const struct {
    const char* mExpression;
    const char* mResult;
  } kRows[] = {
      {"dnsResolve('four.test')", "10.20.30.40"},
      {"dnsResolve('six.test')", "2001:db8::7"},
      {"dnsResolve('unknown.test')", "null"},
      {"isResolvable('four.test')", "true"},
      {"isResolvable('unknown.test')", "false"},
      {"isInNet('four.test', '10.20.0.0', '255.255.0.0')", "true"},
      {"isInNet('four.test', '10.21.0.0', '255.255.0.0')", "false"},
      {"isInNet('unknown.test', '10.20.0.0', '255.255.0.0')", "false"},
      // Anything but a string is answered null without a lookup.
      {"dnsResolve(null)", "null"},
      {"dnsResolve(undefined)", "null"},
      {"dnsResolve(42)", "null"},
      {"dnsResolve({})", "null"},
  };
  StartEvaluator(ExpressionScript("", kRows));
  for (const auto& row : kRows) {
    Answer answer = Query(row.mExpression, "host");
    EXPECT_EQ(BQ_OK, answer.mStatus) << row.mExpression;
    EXPECT_EQ(row.mResult, answer.mText) << row.mExpression;
  }
  // The rows repeat the same names and the DNS cache may answer some of them, so the total is not
  // checked. It serves as a baseline that the two non-string calls below must leave unchanged.
  const uint32_t calls = ScriptedResolver::Get().Calls();
  EXPECT_EQ("null", Query("dnsResolve(42)", "host").mText);
  EXPECT_EQ("null", Query("dnsResolve({})", "host").mText);
  EXPECT_EQ(calls, ScriptedResolver::Get().Calls());
}

TEST_F(PACRuntime, MyIpAddressPrefersTheCurrentHostWhenMultihomed) {
  ScriptedResolver::Get().Answer("www.example.com", "198.51.100.7");
  // The URL picks the mode. pacUseMultihomedDNS is assigned before every myIpAddress call because
  // the script's globals outlive a query, and a value left by "multi" would otherwise carry over
  // into "single".
  StartEvaluator(R"(
    function FindProxyForURL(url, host) {
      if (url == "warm") return dnsResolve(host);
      pacUseMultihomedDNS = url == "multi";
      return myIpAddress();
    })");
  // The first lookup waits as long as it takes; the 665 ms one then finds the DNS cache filled,
  // however slow the machine.
  EXPECT_EQ("198.51.100.7", Query("warm", "www.example.com").mText);
  // With the flag on, myIpAddress returns the address found for the host being queried.
  EXPECT_EQ("198.51.100.7", Query("multi", "www.example.com").mText);
  const std::string single = Query("single", "www.example.com").mText;
  // With the flag off the answer depends on the machine running the test, so only its form is
  // checked, and that it is not the scripted address.
  EXPECT_NE("198.51.100.7", single);
  EXPECT_TRUE(IsIPLiteral(single)) << single;
  // A lookup of the current host that never answers times out after 665 ms and the next way
  // of finding the address is taken.
  ScriptedResolver::Get().Answer("slow.test", "198.51.100.8");
  ScriptedResolver::Get().CloseGate();
  const Answer timedOut = Query("multi", "slow.test");
  EXPECT_EQ(BQ_OK, timedOut.mStatus);
  EXPECT_TRUE(IsIPLiteral(timedOut.mText)) << timedOut.mText;
  EXPECT_NE("198.51.100.8", timedOut.mText);
  // Lets the abandoned lookup finish, so it does not hold its resolver thread any longer.
  ScriptedResolver::Get().OpenGate();
}

// Failures of the script: the status the manager gets and what the console shows.
TEST_F(PACRuntime, ScriptErrorsAreReportedOnTheConsole) {
  // A script that fails while loading leaves nothing to call, so the query is NOT_AVAILABLE. One
  // that loads but whose call goes wrong gives FAILURE. A non-string answer fails too, but without
  // a message, since nothing was thrown.
  const struct {
    const char* mName;
    const char* mScript;
    bqresult mStatus;
    const char* mConsole;  // the start of the one console message; "" for none
  } kRows[] = {
      {"syntax error", "function FindProxyForURL(u, h) { return 'DIRECT' +; }",
       BQ_ERROR_NOT_AVAILABLE, "PAC Execution Error: "},
      {"throws while loading", "throw new Error('load'); function FindProxyForURL() {}",
       BQ_ERROR_NOT_AVAILABLE, "PAC Execution Error: load ["},
      {"no FindProxyForURL", "var x = 1;", BQ_ERROR_FAILURE, "PAC Execution Error: "},
      {"throws an Error", "function FindProxyForURL() { throw new Error('boom'); }",
       BQ_ERROR_FAILURE, "PAC Execution Error: boom ["},
      {"throws a string", "function FindProxyForURL() { throw 'plain'; }", BQ_ERROR_FAILURE,
       "PAC Execution Error: plain ["},
      {"answers a number", "function FindProxyForURL() { return 42; }", BQ_ERROR_FAILURE, ""},
      {"dnsResolve without arguments", "function FindProxyForURL() { return dnsResolve(); }",
       BQ_ERROR_FAILURE, "PAC Execution Error: "},
      {"alert without arguments", "function FindProxyForURL() { alert(); return 'DIRECT'; }",
       BQ_ERROR_FAILURE, "PAC Execution Error: "},
      {"recursion without end",
       "function f(n) { return f(n + 1) + 1; }"
       "function FindProxyForURL() { return f(0); }",
       BQ_ERROR_FAILURE, "PAC Execution Error: "},
  };
  for (const auto& row : kRows) {
    // Every row gets a new evaluator and thread, so an error or a leftover global in one script
    // cannot affect the next.
    StartEvaluator(row.mScript);
    const Answer answer = Query("http://www.example.com/", "www.example.com");
    EXPECT_EQ(row.mStatus, answer.mStatus) << row.mName;
    StopEvaluator();
    // Console messages reach the service through main-thread events, so these must run before the
    // console is read; otherwise a row's message would be counted against the next row.
    RunPendingEvents();
    const std::vector<std::string> console = TakeConsoleMessages();
    if (row.mConsole[0] == '\0') {
      // The text after << is evaluated only when the check fails, so console[0] is not touched
      // while the vector is empty.
      EXPECT_TRUE(console.empty()) << row.mName << ": " << console[0];
      continue;
    }
    ASSERT_EQ(1u, console.size()) << row.mName;
    // rfind with position 0 can match only at the start, which makes this a prefix test: 0 means
    // that the message begins with mConsole.
    EXPECT_EQ(0u, console[0].rfind(row.mConsole, 0)) << row.mName << ": " << console[0];
    // The message ends with the source line in brackets. Its text is left unchecked, only the
    // closing bracket is required.
    EXPECT_EQ(']', console[0].back()) << row.mName << ": " << console[0];
  }
}

TEST_F(PACRuntime, AlertWritesToTheConsole) {
  StartEvaluator(R"(
    function FindProxyForURL(url, host) { alert(123); alert("h\u00e9"); return "DIRECT"; })");
  EXPECT_EQ("DIRECT", Query("http://a.test/", "a.test").mText);
  RunPendingEvents();
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::vector<std::string>{"PAC-alert: 123", "PAC-alert: h\xc3\xa9"}),
            TakeConsoleMessages());
}

TEST_F(PACRuntime, SecureURLsLoseTheirPathUnlessItIsIncluded) {
  const char* kScript = "function FindProxyForURL(url, host) { return url; }";
  StartEvaluator(kScript);
  // The https URL is cut after its host and port, so "p/q?x=1" goes and ":8443/" stays; the http
  // URL below passes through whole.
  EXPECT_EQ("https://a.test:8443/", Query("https://a.test:8443/p/q?x=1", "a.test").mText);
  EXPECT_EQ("http://a.test/p?x=1", Query("http://a.test/p?x=1", "a.test").mText);
  // Whether paths are included is an argument of ConfigurePAC, so the second half starts a new
  // evaluator with the same script and the flag set.
  StopEvaluator();
  StartEvaluator(kScript, true);
  EXPECT_EQ("https://a.test/p?x=1", Query("https://a.test/p?x=1", "a.test").mText);
}

TEST_F(PACRuntime, QueriesBeforeAScriptOrAfterShutdownAreNotAvailable) {
  StartEvaluator("function FindProxyForURL() { return 'DIRECT'; }");
  EXPECT_EQ(BQ_OK, Query("http://a.test/", "a.test").mStatus);
  // Ends the script but keeps the evaluator object, so the next query has something to call.
  // StopEvaluator calls Shutdown once more in TearDown, so Shutdown has to bear being called
  // twice.
  RunOnEvaluatorThread([&] { mEvaluator->Shutdown(); });
  EXPECT_EQ(BQ_ERROR_NOT_AVAILABLE, Query("http://a.test/", "a.test").mStatus);
}

// On the main thread the name-resolving host functions stop the script without an exception;
// alert still works there.
TEST_F(PACRuntime, LookupsAreRefusedOnTheMainThread) {
  // Local and used directly on the main thread, with no Init and no mThread; StopEvaluator
  // therefore finds nothing to do and the test shuts this one down itself.
  std::unique_ptr<PACEvaluator> evaluator(NewProxyAutoConfig());
  ASSERT_TRUE(evaluator);
  evaluator->SetThreadLocalIndex(RunningIndex());
  evaluator->ConfigurePAC(
      bqCString("http://pac.test/main.pac"),
      bqCString("function FindProxyForURL(u, h) {"
                "  if (u == 'alert') { alert('main'); return 'DIRECT'; }"
                "  return u == 'dns' ? String(dnsResolve(h)) : myIpAddress(); }"),
      false, 0, MainThreadObject());
  for (const char* call : {"dns", "ip", "alert"}) {
    bqresult status = BQ_ERROR_UNEXPECTED;
    evaluator->GetProxyForURI(bqCString(call), bqCString("four.test"),
                              [&](bqresult aStatus, const bqCString&) { status = aStatus; });
    // A lookup that merely failed would give String(null), an ordinary string answer with BQ_OK.
    // The failure status shows that the script was stopped inside the host function.
    EXPECT_EQ(strcmp(call, "alert") == 0 ? BQ_OK : BQ_ERROR_FAILURE, status) << call;
  }
  evaluator->Shutdown();
  RunPendingEvents();
  EXPECT_EQ(std::vector<std::string>{"PAC-alert: main"}, TakeConsoleMessages())
      << "a refused lookup reports nothing";
  // The refusal comes before any lookup is started, so not even the DNS service's resolver has
  // been asked.
  EXPECT_EQ(0u, ScriptedResolver::Get().Calls());
}

// A script waiting for a lookup runs the PAC thread's events in a nested loop: a new script or
// a shutdown arriving there waits until the running call returns.
TEST_F(PACRuntime, WorkArrivingWhileALookupWaitsIsDeferred) {
  const char* kWaiting =
      "function FindProxyForURL(u, h) { return 'PROXY ' + dnsResolve(h) + ':1'; }";
  for (const bool shutdown : {false, true}) {
    // A host of its own for each round: the DNS cache would answer a second lookup.
    const char* host = shutdown ? "held-during-shutdown.test" : "held.test";
    const std::string spec = std::string("http://") + host + "/";
    // Sets the count back to 0, so that WaitForCalls(1) below means this round's lookup and not
    // the previous one.
    ScriptedResolver::Get().Reset();
    ScriptedResolver::Get().Answer(host, "192.0.2.9");
    StartEvaluator(kWaiting);
    ScriptedResolver::Get().CloseGate();
    Answer answer{BQ_ERROR_UNEXPECTED, "not answered"};
    bool answered = false;
    bqCOMPtr<bqIEventTarget> main = MainThreadObject();
    // Dispatched without waiting, since RunOnEvaluatorThread would wait for a call that cannot
    // return while the gate is closed. The lambda refers to this round's locals, so the round must
    // not end before "answered" is set.
    ASSERT_EQ(BQ_OK, mThread->Dispatch(
                         NewRunnableFunction("PACRuntimeTest::Query",
                                             [&, main] {
                                               mEvaluator->GetProxyForURI(
                                                   bqCString(spec.c_str()), bqCString(host),
                                                   [&](bqresult aStatus, const bqCString& aResult) {
                                                     answer = {aStatus, aResult.get()};
                                                   });
                                               (void)main->Dispatch(
                                                   NewRunnableFunction("PACRuntimeTest::Answered",
                                                                       [&] { answered = true; }),
                                                   bqIEventTarget::DISPATCH_NORMAL);
                                             }),
                         bqIEventTarget::DISPATCH_NORMAL));
    // Proves that the script is inside its lookup before more work is sent. On failure the gate is
    // opened and the answer awaited before returning, because the queued work still refers to
    // locals of this function.
    if (!ScriptedResolver::Get().WaitForCalls(1)) {
      ADD_FAILURE() << "the lookup never reached the resolver";
      ScriptedResolver::Get().OpenGate();
      EXPECT_TRUE(SpinEventLoopUntil("answer", [&] { return answered; }));
      return;
    }
    // Runs inside the waiting script's nested loop.
    RunOnEvaluatorThread([&] {
      // RunOnEvaluatorThread returning at all shows that the thread keeps handling events while
      // the script waits. Both calls come back at once and leave their effect for later.
      if (shutdown) {
        mEvaluator->Shutdown();
      } else {
        mEvaluator->ConfigurePAC(bqCString("http://pac.test/new.pac"),
                                 bqCString("function FindProxyForURL() { return 'DIRECT'; }"),
                                 false, 0, nullptr);
      }
    });
    if (shutdown) {
      // The wait ends at once and the lookup counts as failed.
      ASSERT_TRUE(SpinEventLoopUntil("answer", [&] { return answered; }));
      // The script is not aborted: dnsResolve returns null, the concatenation makes "null" of it,
      // and the query succeeds with that text.
      EXPECT_EQ(BQ_OK, answer.mStatus);
      EXPECT_EQ("PROXY null:1", answer.mText);
      // The deferred shutdown has taken effect once the running call returned, so the script is
      // gone for the next query.
      EXPECT_EQ(BQ_ERROR_NOT_AVAILABLE, Query("http://a.test/", "a.test").mStatus);
    } else {
      // Configuring a new script does not cut the wait short; the first query still depends on the
      // closed gate.
      EXPECT_FALSE(answered);
      ScriptedResolver::Get().OpenGate();
      ASSERT_TRUE(SpinEventLoopUntil("answer", [&] { return answered; }));
      EXPECT_EQ("PROXY 192.0.2.9:1", answer.mText) << "the old script finishes its call";
      // The first query after the old call returned is answered by the script that arrived in the
      // meantime.
      EXPECT_EQ("DIRECT", Query("http://a.test/", "a.test").mText);
    }
    // In the shutdown round the gate is still closed here, and the lookup behind it has to be let
    // go before the evaluator is stopped.
    ScriptedResolver::Get().OpenGate();
    StopEvaluator();
  }
}

// The console text of a report: its UTF-8 message, then its copy of the source line with the
// length stored beside it.
TEST_F(PACRuntime, ScriptMessagesCarryTheMessageAndTheSourceLine) {
  const char16_t kLine[] = u"var x = 1; // and more";
  JS::ErrorReport report;
  report.message = "caf\xc3\xa9 is closed";
  report.lineBuffer = kLine;
  // Ten characters cover exactly "var x = 1;", so the rest of the buffer must not show up: the
  // stored length decides, not the terminating NUL.
  report.lineBufferLength = 10;
  ProxyAutoConfig::LogScriptMessage(&report, "Warning");
  // A report with nothing filled in must still log. Its empty message and empty line leave two
  // spaces and bare brackets after the colon.
  JS::ErrorReport bare;
  ProxyAutoConfig::LogScriptMessage(&bare, "Error");
  RunPendingEvents();
  EXPECT_EQ((std::vector<std::string>{"PAC Execution Warning: caf\xc3\xa9 is closed [var x = 1;]",
                                      "PAC Execution Error:  []"}),
            TakeConsoleMessages());
}

// A cancelable request that records how it was cancelled.
class RecordingRequest final : public bqICancelable {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult Cancel(bqresult aReason) override {
    // Keeps every reason in order, so the tests can check both the status passed to Cancel and how
    // often it was called.
    mReasons.push_back(aReason);
    return BQ_OK;
  }
  std::vector<bqresult> mReasons;

 private:
  ~RecordingRequest() = default;
};
BQ_IMPL_ISUPPORTS(RecordingRequest, bqICancelable)

TEST_F(PACRuntime, ResolverTimeOutCancelsTheLookupOnce) {
  // No timer is started in this test; it calls Notify itself, so the order of firing and
  // completion is fixed and does not depend on the clock.
  RefPtr<PACResolver> resolver = new PACResolver(MainThreadObject());
  bqCString name;
  EXPECT_EQ(BQ_OK, resolver->GetName(name));
  EXPECT_STREQ("PACResolver", name.get());
  RefPtr<RecordingRequest> request = new RecordingRequest();
  resolver->SetPendingRequest(request);
  EXPECT_FALSE(resolver->Finished());
  // Stands for the timer firing while the request is pending: the request is cancelled and the
  // resolver counts as finished without waiting for the completion.
  EXPECT_EQ(BQ_OK, resolver->Notify(nullptr));
  EXPECT_TRUE(resolver->Finished());
  EXPECT_EQ(std::vector<bqresult>{BQ_ERROR_NET_TIMEOUT}, request->mReasons);
  EXPECT_EQ(BQ_ERROR_FAILURE, resolver->mLookupStatus) << "the wait ends with the first status";
  // The cancelled lookup completes later; a second firing finds nothing to cancel.
  EXPECT_EQ(BQ_OK, resolver->OnLookupComplete(request, nullptr, BQ_ERROR_NET_TIMEOUT));
  EXPECT_EQ(BQ_OK, resolver->Notify(nullptr));
  // Still one reason after two firings, so the request was let go at the first cancel.
  EXPECT_EQ(1u, request->mReasons.size());

  // A lookup that completes first disarms the timer: its firing cancels nothing.
  RefPtr<PACResolver> quick = new PACResolver(MainThreadObject());
  RefPtr<RecordingRequest> answered = new RecordingRequest();
  quick->SetPendingRequest(answered);
  EXPECT_EQ(BQ_OK, quick->OnLookupComplete(answered, nullptr, BQ_OK));
  EXPECT_EQ(BQ_OK, quick->Notify(nullptr));
  EXPECT_TRUE(answered->mReasons.empty());
  // The late firing must not overwrite the status that the completed lookup stored.
  EXPECT_EQ(BQ_OK, quick->mLookupStatus);
}

}  // namespace
}  // namespace halvane::net::testing

// The rule texts: the proxy environment variables with "no_proxy", the "ProxyServer" list and
// the "ProxyBypass" list with its address prefixes and patterns.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "toolkit/system-proxy/ProxyRules.h"

namespace halvane::toolkit::system {
namespace {

// Proxy URLs from the environment are parsed as URIs, which needs the component model.
class ComponentsEnvironment final : public ::testing::Environment {
 public:
  // Initializes the component model once for the whole test program. The main-thread mark is put
  // on only around InitGlobal and taken off again, so the tests themselves start on an unmarked
  // thread.
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    MarkCurrentThreadAsMain();
    ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal());
    halvane::detail::UnmarkCurrentThreadAsMain();
  }
};
// The variable exists only for its initializer, which registers the environment during static
// initialization, before the tests run. Googletest takes ownership of the object, so nothing here
// deletes it.
[[maybe_unused]] ::testing::Environment* const sEnvironment =
    ::testing::AddGlobalTestEnvironment(new ComponentsEnvironment());

// Builds a lookup over its own copy of the map, so it may outlive the argument. Names are compared
// exactly, which keeps "http_proxy" and "HTTP_PROXY" apart, and an unset variable (nullopt) stays
// distinct from one set to an empty text.
EnvironmentLookup Fixed(std::map<std::string, std::string> aVariables) {
  return [aVariables](const char* aName) -> std::optional<std::string> {
    auto it = aVariables.find(aName);
    if (it == aVariables.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyRulesTest, EnvironmentAnswers) {
  struct Case {
    std::map<std::string, std::string> mEnvironment;
    const char* mScheme;
    const char* mHost;
    // -1 means the URI names no port. The scheme's default then takes its place: "intra:80" covers
    // http with -1, while "intra:8080" does not. In an entry, ":-1" covers any port, as the row
    // with 1234 shows.
    int32_t mPort;
    const char* mExpected;  // null: the environment gives no answer
  } cases[] = {
      {{{"http_proxy", "http://p.example:3128"}}, "http", "www.a.org", -1, "PROXY p.example:3128"},
      {{{"http_proxy", "http://p.example/"}}, "http", "www.a.org", -1, "PROXY p.example"},
      {{{"http_proxy", "http://p:1"}}, "ws", "a", -1, "PROXY p:1"},
      {{{"https_proxy", "http://s:2"}}, "wss", "a", -1, "PROXY s:2"},
      {{{"http_proxy", "http://p:1"}}, "wss", "a", -1, nullptr},
      {{{"all_proxy", "http://all:3"}}, "ftp", "a", -1, "PROXY all:3"},
      {{{"HTTP_PROXY", "http://upper:4"}}, "http", "a", -1, "PROXY upper:4"},
      {{{"http_proxy", "http://lower:5"}, {"HTTP_PROXY", "http://upper:4"}}, "http", "a", -1,
       "PROXY lower:5"},
      {{{"http_proxy", ""}, {"HTTP_PROXY", "http://upper:4"}}, "http", "a", -1, "PROXY upper:4"},
      {{{"http_proxy", "socks5://s:1080"}}, "http", "a", -1, nullptr},
      {{{"http_proxy", "https://s:443"}}, "http", "a", -1, nullptr},
      {{}, "http", "a", -1, nullptr},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, "http", "any.host", 8080, "DIRECT"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", " *"}}, "http", "any.host", -1, "PROXY p:1"},
      {{{"http_proxy", "http://p:1"}, {"NO_PROXY", ".corp.lan"}}, "http", "WWW.CORP.LAN", -1,
       "DIRECT"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "corp.lan"}}, "http", "xcorp.lan", -1,
       "DIRECT"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "a.org, intra:8080"}}, "http", "intra", 8080,
       "DIRECT"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "intra:8080"}}, "http", "intra", 9090,
       "PROXY p:1"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "intra:8080"}}, "http", "intra", -1,
       "PROXY p:1"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "intra:80"}}, "http", "intra", -1, "DIRECT"},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "intra:443"}}, "https", "intra", -1,
       "DIRECT"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "intra:x"}}, "http", "intra", -1, "PROXY p:1"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "intra:-1"}}, "http", "intra", 1234,
       "DIRECT"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "a.org,,b.org"}}, "http", "c.net", -1,
       "DIRECT"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "a.org,"}}, "http", "c.net", -1, "PROXY p:1"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", ",a.org"}}, "http", "c.net", -1, "DIRECT"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "a.\torg"}}, "http", "www.a.org", -1,
       "DIRECT"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0."}}, "http", "10.0.0.5", -1,
       "PROXY p:1"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", ".0.5"}}, "http", "10.0.0.5", -1, "DIRECT"},
  };
  for (const Case& c : cases) {
    std::string env;
    for (const auto& [name, value] : c.mEnvironment) env += name + "=" + value + " ";
    SCOPED_TRACE(env + c.mScheme + "://" + c.mHost + ":" + std::to_string(c.mPort));
    std::string result;
    bqresult rv = ProxyFromEnvironment(Fixed(c.mEnvironment), c.mScheme, c.mHost, c.mPort, &result);
    if (c.mExpected) {
      EXPECT_EQ(rv, BQ_OK);
      EXPECT_EQ(result, c.mExpected);
    } else {
      // Only failure is checked here, and the result text is ignored; the next test pins the exact
      // codes.
      EXPECT_TRUE(BQ_FAILED(rv));
    }
  }
}

// The two ways of giving no answer carry different codes: a variable that is set but names an
// unsupported proxy scheme, and no variable at all.
TEST(ProxyRulesTest, RefusedSchemesGiveUnknownProtocol) {
  std::string result;
  EXPECT_EQ(ProxyFromEnvironment(Fixed({{"http_proxy", "socks5://s:1080"}}), "http", "a", -1,
                                 &result),
            BQ_ERROR_UNKNOWN_PROTOCOL);
  EXPECT_EQ(ProxyFromEnvironment(Fixed({}), "http", "a", -1, &result), BQ_ERROR_FAILURE);
}

// A "scheme=" entry wins over a bare "host:port", which wins over "socks=". Among several bare or
// several "socks=" entries the last one counts, but the scan stops at the first entry for the
// scheme. So "d:1;http=" keeps the d:1 already seen, while "http=;d:1" never gets to it. Prefixes
// are case-sensitive, and ws and wss do not borrow the http and https entries.
TEST(ProxyRulesTest, ServerListAnswers) {
  struct Case {
    const char* mList;
    const char* mScheme;
    const char* mExpected;
  } cases[] = {
      {"http=h1:80;https=h2:443;socks=s:1080;d:8080", "http", "PROXY h1:80"},
      {"http=h1:80;https=h2:443;socks=s:1080;d:8080", "ftp", "PROXY d:8080"},
      {"http=h1:80;https=h2:443;socks=s:1080;d:8080", "https", "PROXY h2:443"},
      {"socks=s:1080", "http", "SOCKS s:1080"},
      {"http=h1:80 https=h2:443", "wss", "DIRECT"},
      {"http=h1:80 https=h2:443", "ws", "DIRECT"},
      {"proxy:3128", "https", "PROXY proxy:3128"},
      {"a:1;b:2", "http", "PROXY b:2"},
      {"socks=s1:1;socks=s2:2", "http", "SOCKS s2:2"},
      {"http=first:1;http=second:2", "http", "PROXY first:1"},
      {"HTTP=h:1", "http", "DIRECT"},
      {"http=;d:1", "http", "DIRECT"},  // the scheme's entry ends the scan, even when empty
      {"d:1;http=", "http", "PROXY d:1"},
      {" ;; ", "http", "DIRECT"},
      {"", "http", "DIRECT"},
      {"ftp=f:21;=x", "ftp", "PROXY f:21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mList) + " for " + c.mScheme);
    EXPECT_EQ(ProxyFromServerList(c.mList, c.mScheme), c.mExpected);
  }
}

TEST(ProxyRulesTest, BypassListAnswers) {
  struct Case {
    const char* mList;
    const char* mHost;
    bool mExpected;
  } cases[] = {
      {"<local>", "intra", true},
      {"<local>", "127.0.0.1", true},
      {"<local>", "::1", true},
      {"<local>", "10.0.0.1", false},
      {"<local>", "intra.lan", false},
      {"<LOCAL>", "intra", false},
      {"intra:8080", "intra", false},
      {"10.0.0.0/8", "10.2.3.4", true},
      {"10.0.0.0/8", "11.2.3.4", false},
      {"10/8", "10.200.0.1", true},
      {"10.1/16", "10.1.77.3", true},
      {"10.1/16", "10.2.77.3", false},
      {"192.168.1.7/32", "192.168.1.7", true},
      {"192.168.1.7/32", "192.168.1.8", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/-1", "10.0.0.1", false},
      {"10.0.0.0/x", "10.0.0.1", false},
      {"10.0.0.0/8", "fe80::1", false},
      {"fe80::/10", "fe80::1", false},
      {"*.corp.lan", "corp.lan", true},
      {"*.corp.lan", "a.corp.lan", true},
      {"*.corp.lan", "a.corp.lan.evil", false},
      {"*corp*", "mycorp.org", true},
      {"web.*.lan", "web.a.lan", true},
      {"web.*.lan", "xweb.a.lan", false},
      {"*.lan", "x.lan.lan", false},
      {"exact.host", "exact.host", true},
      {"exact.host", "EXACT.HOST", false},
      {"exact.host", "exact.host.org", false},
      {"*", "anything", true},
      {"a.org;;b.org c.org", "c.org", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mList) + " vs " + c.mHost);
    EXPECT_EQ(IsBypassedByList(c.mList, c.mHost), c.mExpected);
  }
}

// Calls the single-entry matcher directly, since the list test only shows that an empty list
// bypasses nothing.
TEST(ProxyRulesTest, AnEmptyEntryMatchesOnlyAnEmptyHost) {
  EXPECT_TRUE(MatchesBypassEntry("", ""));
  EXPECT_FALSE(MatchesBypassEntry("a", ""));
}

}  // namespace
}  // namespace halvane::toolkit::system

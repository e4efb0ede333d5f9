// The settings service over a scratch hive: the environment first, then "ProxyServer" with
// "ProxyBypass", the PAC URL, the WPAD answer and the direct answer.
#include <gtest/gtest.h>

#include <map>

#include "toolkit/system-proxy/bqWindowsSystemProxySettings.h"
#include "toolkit/system-proxy/tests/SystemProxyTestSupport.h"

namespace halvane::toolkit::system {
namespace {

using testing::CountingWrapper;

// Gives each test a scratch hive and at most one settings object. The environment reset is static
// and so reaches beyond a single object; running it on both sides keeps one test's variables from
// showing up in the next. The base TearDown calls ReleaseReaders after the shutdown notice and
// before it closes the key, which is why the object is dropped there and not in this TearDown.
class SystemProxySettingsTest : public testing::ScratchHiveTest {
 protected:
  void SetUp() override {
    ScratchHiveTest::SetUp();
    bqWindowsSystemProxySettings::ResetProxyEnvironmentForTesting();
  }
  void TearDown() override {
    ScratchHiveTest::TearDown();
    bqWindowsSystemProxySettings::ResetProxyEnvironmentForTesting();
  }
  void ReleaseReaders() override { mSettings = nullptr; }
  // Replaces the current settings object with one that sees only aEnvironment. The returned
  // pointer is borrowed: mSettings holds the reference. The lambda keeps its own copy of the map
  // because it is called long after Make returns.
  bqWindowsSystemProxySettings* Make(std::map<std::string, std::string> aEnvironment = {}) {
    RefPtr<CountingWrapper> wrapper = new CountingWrapper();
    wrapper->Init();
    mSettings = new bqWindowsSystemProxySettings(
        wrapper, [aEnvironment](const char* aName) -> std::optional<std::string> {
          auto it = aEnvironment.find(aName);
          if (it == aEnvironment.end()) return std::nullopt;
          return it->second;
        });
    return mSettings;
  }
  // Passes an empty first argument, so the answer can rest only on scheme, host and port. Success
  // is expected even where the answer is "DIRECT".
  std::string ProxyFor(const char* aScheme, const char* aHost, int32_t aPort = -1) {
    bqCString result;
    bqCString scheme, host;
    scheme.AssignChars(aScheme);
    host.AssignChars(aHost);
    EXPECT_EQ(mSettings->GetProxyForURI(bqCString(), scheme, host, aPort, result), BQ_OK);
    return std::string(result.BeginReading(), result.Length());
  }
  RefPtr<bqWindowsSystemProxySettings> mSettings;
};

TEST_F(SystemProxySettingsTest, TheHiveDecidesWithoutEnvironment) {
  SetText(u"ProxyServer", u"http=h1:80;https=h2:443;socks=s:1080;d:8080");
  SetText(u"ProxyOverride", u"<local>;*.corp.lan;10.0.0.0/8");
  SetNumber(u"ProxyEnable", 1);
  Make();
  struct Case {
    const char* mScheme;
    const char* mHost;
    const char* mExpected;
  } cases[] = {
      {"http", "www.a.org", "PROXY h1:80"},  {"https", "www.a.org", "PROXY h2:443"},
      {"ftp", "www.a.org", "PROXY d:8080"},  {"wss", "www.a.org", "PROXY d:8080"},
      {"http", "intra", "DIRECT"},           {"http", "a.corp.lan", "DIRECT"},
      {"http", "10.9.8.7", "DIRECT"},        {"http", "11.9.8.7", "PROXY h1:80"},
      {"http", "127.0.0.1", "DIRECT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyFor(c.mScheme, c.mHost), c.mExpected) << c.mScheme << "://" << c.mHost;
  }
  bool direct = true;
  EXPECT_EQ(mSettings->GetSystemProxyDirect(&direct), BQ_OK);
  EXPECT_FALSE(direct);
}

TEST_F(SystemProxySettingsTest, ADisabledServerListIsDirect) {
  SetText(u"ProxyServer", u"d:8080");
  SetNumber(u"ProxyEnable", 0);
  Make();
  // This query has to come before GetSystemProxyDirect, which does not claim a direct connection
  // until the flags have been read.
  EXPECT_EQ(ProxyFor("http", "www.a.org"), "DIRECT");
  bool direct = false;
  EXPECT_EQ(mSettings->GetSystemProxyDirect(&direct), BQ_OK);
  EXPECT_TRUE(direct);
}

TEST_F(SystemProxySettingsTest, TheEnvironmentWinsWhenItAnswers) {
  SetText(u"ProxyServer", u"windows:1");
  SetNumber(u"ProxyEnable", 1);
  Make({{"http_proxy", "http://env.proxy:3128"}, {"no_proxy", ".corp.lan"}});
  EXPECT_EQ(ProxyFor("http", "www.a.org"), "PROXY env.proxy:3128");
  EXPECT_EQ(ProxyFor("http", "WWW.CORP.LAN"), "DIRECT");
  EXPECT_EQ(ProxyFor("https", "www.a.org"), "PROXY windows:1");  // no https variable
  mSettings = nullptr;
  // The variable is set but its scheme is refused, so the answer comes from the hive just as if it
  // were unset.
  Make({{"http_proxy", "socks5://s:1080"}});
  EXPECT_EQ(ProxyFor("http", "www.a.org"), "PROXY windows:1");
}

// A PAC URL takes precedence over detection: the WPAD answer is true only with AutoDetect 1 and no
// URL. The connection is direct only when both are absent, as in the last row.
TEST_F(SystemProxySettingsTest, PACURLAndWPAD) {
  struct Case {
    const char16_t* mUrl;  // null: no AutoConfigURL value
    DWORD mAutoDetect;
    bool mWPAD;
    const char* mPAC;
  } cases[] = {
      {nullptr, 1, true, ""},
      {u"http://wpad.corp/proxy.pac", 1, false, "http://wpad.corp/proxy.pac"},
      {u"http://wpad.corp/proxy.pac", 0, false, "http://wpad.corp/proxy.pac"},
      {nullptr, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mPAC);
    if (c.mUrl) {
      // The hive keeps its values between rounds, so a row without a URL must delete the one an
      // earlier row wrote.
      SetText(u"AutoConfigURL", c.mUrl);
    } else {
      (void)RegDeleteValueW(mKey, u"AutoConfigURL");
    }
    SetNumber(u"AutoDetect", c.mAutoDetect);
    Make();
    // Starts as the opposite of the expected answer, so a call that leaves it untouched fails the
    // check.
    bool wpad = !c.mWPAD;
    EXPECT_EQ(mSettings->GetSystemWPADSetting(&wpad), BQ_OK);
    EXPECT_EQ(wpad, c.mWPAD);
    bqCString pac;
    EXPECT_EQ(mSettings->GetPACURI(pac), BQ_OK);
    EXPECT_EQ(std::string(pac.BeginReading(), pac.Length()), c.mPAC);
    bool direct = true;
    EXPECT_EQ(mSettings->GetSystemProxyDirect(&direct), BQ_OK);
    EXPECT_EQ(direct, !c.mUrl && !c.mAutoDetect);
    mSettings = nullptr;
    // Ends the watchers of this round's reader before the next round changes the same key.
    Notify("kelcom-shutdown");
  }
}

TEST_F(SystemProxySettingsTest, DirectIsNotClaimedBeforeTheFlagsAreReadOrWithAProxyVariable) {
  Make();
  bool direct = true;
  EXPECT_EQ(mSettings->GetSystemProxyDirect(&direct), BQ_OK);
  EXPECT_FALSE(direct);  // flags not read yet
  mSettings = nullptr;
  Make({{"HTTPS_PROXY", "http://p:1"}});
  // The hive is empty, so http goes direct, and the query also gets the flags read. The direct
  // answer below must still be false, because a proxy variable is set, even though it serves
  // another scheme.
  EXPECT_EQ(ProxyFor("http", "a"), "DIRECT");
  EXPECT_EQ(mSettings->GetSystemProxyDirect(&direct), BQ_OK);
  EXPECT_FALSE(direct);
}

// Goes through the static factory and the interface ID instead of Make, so mSettings stays null.
// The smart pointer takes over the reference that Create hands out.
TEST_F(SystemProxySettingsTest, TheComponentAnswersThroughItsInterface) {
  bqCOMPtr<bqISystemProxySettings> settings;
  ASSERT_EQ(bqWindowsSystemProxySettings::Create(bqISystemProxySettings::kIID,
                                                 reinterpret_cast<void**>(getter_AddRefs(settings))),
            BQ_OK);
  bool mainThreadOnly = true;
  EXPECT_EQ(settings->GetMainThreadOnly(&mainThreadOnly), BQ_OK);
  EXPECT_FALSE(mainThreadOnly);
}

}  // namespace
}  // namespace halvane::toolkit::system

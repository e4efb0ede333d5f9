/*
 * Drives the cookie service from the set path to the request header and checks what is stored,
 * sent, refused and reported. Cookies get in either through SetCookie, which parses a header and
 * applies policy, or through Store, which inserts a record directly so that a test controls its
 * path, expiry and attributes. Many tests are tables whose rows set preferences, channel fields or
 * the clock and compare the header from GetCookie with an exact string. Tests that must not see
 * cookies of an earlier row reset the service and fetch the singleton again. The clock sNow counts
 * microseconds, while expiries are in milliseconds.
 */
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kelcom/diagnostics/Logging.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/cookie/CookieJarSettings.h"
#include "vazazar/cookie/tests/CookieRequestSupport.h"

namespace halvane::net::testing {
namespace {

constexpr const char* kSite = "http://www.example.com/";

class CookieRequestPathTest : public CookieRequestTest {
 protected:
  // Stores a cookie directly, created now.
  RefPtr<Cookie> Store(const std::string& aName, const std::string& aPath, int64_t aExpiryMs,
                       const OriginAttributes& aAttrs = OriginAttributes(),
                       bool aPartitioned = false) {
    CookieStruct data;
    data.name = aName;
    data.value = "v";
    data.host = "www.example.com";
    data.path = aPath;
    // Milliseconds, unlike the access, creation and update times below, which are in microseconds.
    data.expiry = aExpiryMs;
    data.isPartitioned = aPartitioned;
    data.lastAccessed = sNow;
    // Drawn from the unique times, so cookies stored one after another under a standing clock
    // still have a defined age order.
    data.creationTime = Cookie::NextUniqueCreationTime(sNow);
    data.updateTime = data.creationTime;
    RefPtr<Cookie> cookie = Cookie::Create(data, aAttrs);
    // The table is keyed by the base domain, not by the host, and by the attributes: cookies
    // stored with a partition key land in a jar of their own, whatever aPartitioned says.
    mService->StorageFor(aAttrs)->InsertCookie("example.com", aAttrs, cookie);
    // This is the stored record itself, not a copy, so a caller can still change its creation
    // time.
    return cookie;
  }
  int64_t NowMs() const { return sNow / 1000; }
};

// The behaviour of private browsing follows its own preference until the user sets only the
// normal one; first-party isolation reads partitioning as tracker rejection.
TEST_F(CookieRequestPathTest, BehaviourByBrowsingMode) {
  struct Row {
    const char* mName;
    int mNormalUser;   // -1: no user value
    int mPrivateUser;  // -1: no user value
    bool mIsolate;
    uint32_t mNormal;
    uint32_t mPrivate;
  };
  // With 1 as the normal value and no private one, both modes read 1; adding 3 for private
  // browsing gives 1 and 3. Isolation turns 5 into 4 in both modes but passes 3 and 1 through.
  const Row rows[] = {
      {"defaults", -1, -1, false, 0, 0},
      {"only normal set", 1, -1, false, 1, 1},
      {"private set", 1, 3, false, 1, 3},
      {"partition under isolation", 5, 5, true, 4, 4},
      {"other values unchanged by isolation", 3, 1, true, 3, 1},
      {"partition without isolation", 5, -1, false, 5, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    (void)Preferences::ClearUser("network.cookie.cookieBehavior");  // absent already is fine
    (void)Preferences::ClearUser("network.cookie.cookieBehavior.pbmode");
    if (row.mNormalUser >= 0) {
      ASSERT_EQ(Preferences::SetIntValue("network.cookie.cookieBehavior", row.mNormalUser), BQ_OK);
    }
    if (row.mPrivateUser >= 0) {
      ASSERT_EQ(Preferences::SetIntValue("network.cookie.cookieBehavior.pbmode", row.mPrivateUser),
                BQ_OK);
    }
    ASSERT_EQ(Preferences::SetBoolValue("privacy.firstparty.isolate", row.mIsolate), BQ_OK);
    // No row expects 99, so a call that left its result unwritten would fail the comparison.
    uint32_t normal = 99, priv = 99;
    EXPECT_EQ(CookieService::GetCookieBehavior(false, &normal), BQ_OK);
    EXPECT_EQ(CookieService::GetCookieBehavior(true, &priv), BQ_OK);
    EXPECT_EQ(normal, row.mNormal);
    EXPECT_EQ(priv, row.mPrivate);
  }
  EXPECT_EQ(CookieService::GetCookieBehavior(false, nullptr), BQ_ERROR_INVALID_ARG);
}

TEST_F(CookieRequestPathTest, SchemesAndTheRefusalLine) {
  // Has to be a writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/cookie_request_log.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string base = std::string(pattern) + "/log";
  LogModuleManager::SetLogFilePath(base.c_str());
  // Set so that the line has been written out by the time the file is read below.
  LogModuleManager::SetIsSync(true);
  LogModuleManager::GetModule("cookie")->SetLevel(LogLevel::Warning);

  SetCookie("file:///tmp/page.html", "local=1");
  EXPECT_EQ(GetCookie("file:///tmp/page.html"), "local=1");

  RefPtr<RequestChannel> ftp = Channel("ftp://ftp.example.com/file");
  // Starts at a value other than 0, so the check below shows that the refusal really wrote the
  // reason.
  uint32_t reason = 7;
  // An unsupported scheme is refused as an error before any preference counts, with no blocking
  // reason given. The null arguments are not needed to reach this answer.
  EXPECT_EQ(CookieService::EvaluateCookieAccess(nullptr, nullptr, URI("ftp://ftp.example.com/f"),
                                                CookieRequestFacts(), nullptr, false,
                                                OriginAttributes(), &reason),
            CookieAccess::DenyWithError);
  EXPECT_EQ(reason, 0u);
  EXPECT_EQ(GetCookie("ftp://ftp.example.com/file", ftp), "");

  LogModuleManager::GetModule("cookie")->SetLevel(LogLevel::Disabled);
  std::ifstream in(base + ".hlv_log");
  // The log may carry the suffix or the bare name, so both are tried here and both are unlinked
  // below; rmdir works on an empty directory only.
  if (!in) in.open(base);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("non http/https sites cannot read cookies"), std::string::npos)
      << text.str();
  // The log is pointed away from the file before the file is removed.
  LogModuleManager::SetLogFilePath("");
  unlink((base + ".hlv_log").c_str());
  unlink(base.c_str());
  rmdir(pattern);
}

TEST_F(CookieRequestPathTest, ExpiryAndPathMatching) {
  // The expiry limit is exclusive: a cookie that expires in the current millisecond is already
  // gone, one millisecond later it is still sent.
  Store("now", "/", NowMs());
  Store("later", "/", NowMs() + 1);
  EXPECT_EQ(GetCookie(kSite), "later=v");

  struct Row {
    const char* mCookiePath;
    const char* mRequestPath;
    bool mSent;
  };
  // A cookie path matches as a prefix that ends at a slash: "/a" covers "/a/b" but not "/ab". With
  // its own trailing slash, "/a/" covers "/a/b" but no longer "/a".
  const Row rows[] = {
      {"/a", "/a", true},     {"/a", "/a/", true},    {"/a", "/a/b", true},
      {"/a", "/ab", false},   {"/a/", "/a/b", true},  {"/a/", "/a", false},
      {"/a/b", "/a", false},  {"/", "/anything", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.mCookiePath) + " for " + row.mRequestPath);
    // A new service per row, since the cookie of an earlier row could match this path as well.
    CookieService::ResetForTesting();
    mService = CookieService::GetSingleton();
    Store("p", row.mCookiePath, NowMs() + 100000);
    const std::string spec = std::string("http://www.example.com") + row.mRequestPath;
    EXPECT_EQ(GetCookie(spec.c_str()), row.mSent ? "p=v" : "");
  }
}

TEST_F(CookieRequestPathTest, LaxByDefaultOnTopLevelPostOnly) {
  ASSERT_EQ(Preferences::SetBoolValue("network.cookie.sameSite.laxByDefault", true), BQ_OK);
  SetCookie(kSite, "unset=1");
  SetCookie(kSite, "lax=1; SameSite=Lax");
  // Makes the two cookies two seconds old, which is still within the timeout for the rows with
  // mLater 0.
  sNow += 2 * 1000000;
  struct Row {
    const char* mName;
    uint8_t mType;
    const char* mMethod;
    int64_t mLater;  // seconds after the two above
    const char* mSent;
  };
  // The explicit Lax cookie goes with the top-level GET alone. The one without SameSite also goes
  // with a POST while it is young, in the sub-request row too; at 2 + 200 = 202 seconds it is held
  // back like the Lax one.
  const Row rows[] = {
      {"top-level POST within the timeout", bqILoadInfo::TYPE_DOCUMENT, "POST", 0, "unset=1"},
      {"sub-request GET", bqILoadInfo::TYPE_OTHER, "GET", 0, ""},
      {"sub-request POST", bqILoadInfo::TYPE_OTHER, "POST", 0, "unset=1"},
      {"top-level GET", bqILoadInfo::TYPE_DOCUMENT, "GET", 0, "unset=1; lax=1"},
      {"top-level POST after the timeout", bqILoadInfo::TYPE_DOCUMENT, "POST", 200, ""},
  };
  const int64_t start = sNow;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    // Counted from start rather than added up, so the rows do not depend on each other's clock.
    sNow = start + row.mLater * 1000000;
    RefPtr<RequestChannel> channel = Channel(kSite, row.mType);
    channel->mMethod = row.mMethod;
    // Without this the request would be same-site and SameSite would hold nothing back.
    channel->mCrossSite = true;
    EXPECT_EQ(GetCookie(kSite, channel), row.mSent);
  }
}

TEST_F(CookieRequestPathTest, PartitionedJarWithAndWithoutTheTrackingProtectionRule) {
  OriginAttributes partitioned;
  partitioned.mPartitionKey = "(http,example.com)";
  Store("plain", "/", NowMs() + 100000);
  Store("chips", "/", NowMs() + 100000, partitioned, true);
  // Lies in the partitioned jar without the partitioned flag, which is the case that the
  // preference below decides.
  Store("unattributed", "/", NowMs() + 100000, partitioned, false);
  struct Row {
    bool mAffectsTCP;
    const char* mSent;
  };
  // With the rule off, the unflagged cookie of the partitioned jar is left out; with it on, the
  // whole jar is sent. The regular jar is sent either way.
  const Row rows[] = {
      {false, "plain=v; chips=v"},
      {true, "plain=v; chips=v; unattributed=v"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mAffectsTCP);
    ASSERT_EQ(Preferences::SetBoolValue("network.cookie.CHIPS.affectsTCP", row.mAffectsTCP),
              BQ_OK);
    RefPtr<RequestChannel> channel = Channel(kSite);
    channel->mPartitionedAttrs = partitioned;
    EXPECT_EQ(GetCookie(kSite, channel), row.mSent);
  }
  // The affectsTCP preference is still true from the last row, yet with CHIPS off neither cookie
  // of the partitioned jar is sent.
  ASSERT_EQ(Preferences::SetBoolValue("network.cookie.CHIPS.enabled", false), BQ_OK);
  RefPtr<RequestChannel> channel = Channel(kSite);
  channel->mPartitionedAttrs = partitioned;
  EXPECT_EQ(GetCookie(kSite, channel), "plain=v");
}

TEST_F(CookieRequestPathTest, RejectedFirstAttributeSetEndsTheCollection) {
  // Behaviour 1 refuses foreign requests, and the facts below declare this one foreign.
  ASSERT_EQ(Preferences::SetIntValue("network.cookie.cookieBehavior", 1), BQ_OK);
  OriginAttributes partitioned;
  partitioned.mPartitionKey = "(http,example.com)";
  Store("plain", "/", NowMs() + 100000);
  Store("chips", "/", NowMs() + 100000, partitioned, true);
  CookieRequestFacts facts;
  facts.mIsForeign = true;
  std::vector<RefPtr<Cookie>> cookies;
  RefPtr<RequestChannel> channel = Channel(kSite);
  // The order of the attribute sets matters: the regular one is refused first, and that ends the
  // loop, so the flagged cookie in the second set is not collected either.
  mService->CollectCookiesForURI(URI(kSite), channel, facts, {OriginAttributes(), partitioned},
                                 cookies);
  EXPECT_TRUE(cookies.empty());
  // The refused set held cookies, so the refusal is reported; nothing was allowed.
  ASSERT_EQ(channel->mDecisions.size(), 1u);
  EXPECT_EQ(channel->mDecisions[0], std::make_pair(true, STATE_COOKIES_BLOCKED_FOREIGN));

  // The same request, first-party, gets both.
  facts.mIsForeign = false;
  // The vector is still empty after the refused call, so the size of 2 below counts this call
  // alone.
  mService->CollectCookiesForURI(URI(kSite), channel, facts, {OriginAttributes(), partitioned},
                                 cookies);
  EXPECT_EQ(cookies.size(), 2u);
  // The channel still holds the earlier refusal, so the new decision is the last one.
  EXPECT_EQ(channel->mDecisions.back(), std::make_pair(false, 0u));
}

TEST_F(CookieRequestPathTest, HeaderOrderAndUniqueCreationTimes) {
  SetCookie("http://www.example.com/a/b/c", "short=1; path=/a");
  SetCookie("http://www.example.com/a/b/c", "first=1; path=/a/b");
  SetCookie("http://www.example.com/a/b/c", "second=1; path=/a/b");
  SetCookie("http://www.example.com/a/b/c", "root=1; path=/");
  // Longer paths come first: "/a/b", then "/a", then "/". That puts "short" third although it was
  // stored first, and "first" before "second" because it is older.
  EXPECT_EQ(GetCookie("http://www.example.com/a/b/c"), "first=1; second=1; short=1; root=1");

  // The clock stands still: creation times still differ by one.
  std::vector<RefPtr<Cookie>> cookies;
  mService->StorageFor(OriginAttributes())->GetAllCookies(cookies);
  std::vector<int64_t> times;
  for (const RefPtr<Cookie>& cookie : cookies) times.push_back(cookie->CreationTime());
  std::sort(times.begin(), times.end());
  ASSERT_EQ(times.size(), 4u);
  // The first cookie gets the clock itself and each later one a microsecond more, so the four
  // times run from sNow to sNow + 3.
  EXPECT_EQ(times[0], sNow);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i], times[i - 1] + 1);
}

// Short and long result lists alike: longer paths first, older first within a path length, and
// cookies equal in both (loaded records can share a creation time) keep their table order.
TEST_F(CookieRequestPathTest, SendingOrderOfShortAndLongLists) {
  // The index equals the number of path segments, so i % 4 spreads the cookies evenly over the
  // four lengths.
  static const char* const kPaths[] = {"/", "/a", "/a/b", "/a/b/c"};
  for (int count : {5, 40}) {
    SCOPED_TRACE(count);
    CookieService::ResetForTesting();
    mService = CookieService::GetSingleton();
    const int64_t expiry = NowMs() + 3600 * 1000;
    // Stored newest first, so that every path length has to be turned round.
    for (int i = 0; i < count; ++i) {
      // For a count of 5, c0 gets sNow + 5 and c4 gets sNow + 1, so a higher index means an older
      // cookie.
      Store("c" + std::to_string(i), kPaths[i % 4], expiry)->SetCreationTime(sNow + count - i);
    }
    // Both ties are given sNow, older than the numbered cookies, so they lead their path length
    // and only table order separates them.
    Store("tieA", "/a/b", expiry)->SetCreationTime(sNow);
    Store("tieB", "/a/b", expiry)->SetCreationTime(sNow);

    std::string expected;
    // Builds the order by hand. For a count of 5 this gives c3, tieA, tieB, c2, c1, c4, c0.
    for (int length = 3; length >= 0; --length) {
      if (length == 2) expected += "tieA=v; tieB=v; ";
      for (int i = count - 1; i >= 0; --i) {
        if (i % 4 == length) expected += "c" + std::to_string(i) + "=v; ";
      }
    }
    // Cuts the last "; ", which the loops append after each cookie.
    expected.resize(expected.size() - 2);
    // The request lies below all four paths, so no cookie is filtered out and the whole order can
    // be compared.
    EXPECT_EQ(GetCookie("http://www.example.com/a/b/c/d"), expected);
  }
}

TEST_F(CookieRequestPathTest, AddressHostsRequireAnExactDomain) {
  struct Row {
    const char* mHeader;
    const char* mSent;
  };
  // Suffix matching does not apply to addresses: "168.0.1" is a textual tail of the host, yet the
  // cookie is refused. Naming the full address is accepted.
  const Row rows[] = {
      {"a=1", "a=1"},
      {"a=1; domain=192.168.0.1", "a=1"},
      {"a=1; domain=168.0.1", ""},
      {"a=1; domain=.0.1", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mHeader);
    CookieService::ResetForTesting();
    mService = CookieService::GetSingleton();
    SetCookie("http://192.168.0.1/", row.mHeader);
    EXPECT_EQ(GetCookie("http://192.168.0.1/"), row.mSent);
  }
}

TEST_F(CookieRequestPathTest, SetPathRefusalsAndThePermissionDecision) {
  struct Row {
    const char* mName;
    int mBehavior;
    uint32_t mAnalysis;
    const char* mConsoleKey;
    std::pair<bool, uint32_t> mDecision;
  };
  // Behaviour 2 refuses even a first-party request, behaviour 1 just a foreign one, and the
  // storage access bit lifts that refusal. A null key means that no console report is expected.
  const Row rows[] = {
      {"reject all", 2, 0, nullptr, {true, STATE_COOKIES_BLOCKED_ALL}},
      {"reject foreign", 1, kAnalysisForeign, "CookieRejectedThirdParty",
       {true, STATE_COOKIES_BLOCKED_FOREIGN}},
      {"foreign with storage access", 1, kAnalysisForeign | kAnalysisStorageAccessGranted,
       nullptr, {false, 0}},
      {"first party", 1, 0, nullptr, {false, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    CookieService::ResetForTesting();
    mService = CookieService::GetSingleton();
    ASSERT_EQ(Preferences::SetIntValue("network.cookie.cookieBehavior", row.mBehavior), BQ_OK);
    RefPtr<RequestChannel> channel = Channel(kSite);
    channel->mAnalysis = row.mAnalysis;
    SetCookie(kSite, "a=1", channel);
    ASSERT_FALSE(channel->mDecisions.empty());
    EXPECT_EQ(channel->mDecisions[0], row.mDecision);
    // The first half of a decision is the blocked flag, so a cookie is stored exactly when it is
    // false.
    const bool stored = !row.mDecision.first;
    // Reading must be allowed again, or an empty header could come from a refused read instead of
    // a cookie that was not stored.
    ASSERT_EQ(Preferences::SetIntValue("network.cookie.cookieBehavior", 0), BQ_OK);
    EXPECT_EQ(GetCookie(kSite), stored ? "a=1" : "");
    bool consoleSeen = false;
    for (const ConsoleReport& report : channel->mCollector->mReports) {
      if (row.mConsoleKey && report.mKey == row.mConsoleKey) {
        consoleSeen = true;
        EXPECT_EQ(report.mCategory, "cookiesRejection");
        EXPECT_EQ(report.mParams, std::vector<std::string>{"a=1"});
      }
    }
    EXPECT_EQ(consoleSeen, row.mConsoleKey != nullptr);
  }
  // A null URI on the set path and a null channel on the get path are both turned down as invalid
  // arguments.
  EXPECT_EQ(mService->SetCookieStringFromHttp(nullptr, "a=1", Channel(kSite)),
            BQ_ERROR_INVALID_ARG);
  std::string header;
  EXPECT_EQ(mService->GetCookieStringFromHttp(URI(kSite), nullptr, header), BQ_ERROR_INVALID_ARG);
}

TEST_F(CookieRequestPathTest, ServerDateAndResponseStartSetTheClock) {
  // Expires one hour after the server's Date is kept for one hour of our clock, whatever the
  // two clocks say.
  RefPtr<RequestChannel> channel = Channel(kSite);
  // Written to the map directly, so the key has to be in lower case already.
  channel->mHeaders["date"] = "Sun, 01 Jan 2006 00:00:00 GMT";
  channel->mResponseStart = sNow - 10 * 1000000;
  SetCookie(kSite, "a=1; expires=Sun, 01 Jan 2006 01:00:00 GMT", channel);
  std::vector<RefPtr<Cookie>> cookies;
  mService->StorageFor(OriginAttributes())->GetAllCookies(cookies);
  ASSERT_EQ(cookies.size(), 1u);
  // The response start, ten seconds before sNow, is the time base of the new cookie.
  EXPECT_EQ(cookies[0]->LastAccessed(), sNow - 10 * 1000000);
  // The lifetime is expires minus Date, 3600 seconds, added to the response start. Dividing by
  // 1000 turns microseconds into the milliseconds of an expiry.
  EXPECT_EQ(cookies[0]->Expiry(), (sNow - 10 * 1000000) / 1000 + 3600 * 1000);
}

}  // namespace
}  // namespace halvane::net::testing

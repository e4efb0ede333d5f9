/*
 * Checks the CookieChecks functions one by one: host and path matching, base domains, schemes,
 * cross-site inclusion, partition keys, header joining, expiry caps and cookies set by a document.
 * The larger tests walk a table and add the row's input or name to the failure message, so a
 * failing row can be found. Where a result depends on a preference that varies by row, the loop
 * writes it before the call, so a row does not inherit the setting of the one before.
 */
#include <limits>

#include "modules/libpref/store/Preferences.h"
#include "vazazar/cookie/CookieChecks.h"
#include "vazazar/cookie/SetCookieParser.h"
#include "vazazar/cookie/tests/CookieTestSupport.h"
#include "vazazar/dns/bqIEffectiveTLDService.h"

namespace halvane::net::testing {
namespace {

using CookieChecksTest = CookieTest;

TEST_F(CookieChecksTest, HostAndPathMatching) {
  struct HostRow {
    const char* mCookieHost;
    const char* mHost;
    bool mMatches;
  };
  // A leading dot lets the cookie match the domain itself and subdomains at any depth; without it
  // only the exact host matches. The badexample.com row shows that the match must begin at a label
  // boundary, since a bare suffix comparison would accept it.
  const HostRow hosts[] = {
      {".example.com", "example.com", true},
      {".example.com", "www.example.com", true},
      {".example.com", "a.b.example.com", true},
      {".example.com", "badexample.com", false},
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", false},
  };
  for (const HostRow& row : hosts) {
    RefPtr<Cookie> cookie = Make("a", "b", row.mCookieHost);
    EXPECT_EQ(CookieChecks::HostMatches(*cookie, row.mHost), row.mMatches)
        << row.mCookieHost << " vs " << row.mHost;
  }
  struct PathRow {
    const char* mCookiePath;
    const char* mRequestPath;
    bool mInScope;
  };
  // A prefix counts only if it ends at a slash: "/docs" covers "/docs/x" but not "/docsx", and
  // "/docs/" does not cover "/docs" itself. An empty cookie path does not even cover "/".
  const PathRow paths[] = {
      {"/docs", "/docs", true},   {"/docs", "/docs/", true},   {"/docs", "/docs/x", true},
      {"/docs", "/docsx", false}, {"/docs/", "/docs/x", true}, {"", "/", false},
      {"/", "/anything", true},   {"/docs/", "/docs", false},
  };
  for (const PathRow& row : paths) {
    EXPECT_EQ(CookieChecks::PathInScope(row.mCookiePath, row.mRequestPath), row.mInScope)
        << row.mCookiePath << " vs " << row.mRequestPath;
  }
}

TEST_F(CookieChecksTest, BaseDomains) {
  struct Row {
    const char* mSpec;
    bqresult mResult;
    const char* mBaseDomain;
    // Set where the base domain is the host itself, as for an IP address, a single-label name or
    // the empty host of a file URL, so that there are no subdomains to share the cookie with.
    bool mRequireHostMatch;
  };
  const Row rows[] = {
      {"https://www.example.co.uk/", BQ_OK, "example.co.uk", false},
      {"http://192.168.1.2/x", BQ_OK, "192.168.1.2", true},
      {"http://[::1]:8080/", BQ_OK, "[::1]", true},
      {"http://localhost/", BQ_OK, "localhost", true},
      {"file:///home/user/a.html", BQ_OK, "", true},
  };
  for (const Row& row : rows) {
    std::string base;
    bool requireHostMatch = false;
    EXPECT_EQ(CookieChecks::BaseDomainForURI(TLD(), URI(row.mSpec), base, &requireHostMatch),
              row.mResult)
        << row.mSpec;
    EXPECT_EQ(base, row.mBaseDomain) << row.mSpec;
    EXPECT_EQ(requireHostMatch, row.mRequireHostMatch) << row.mSpec;
  }
  struct HostRow {
    const char* mHost;
    bqresult mResult;
    const char* mBaseDomain;
  };
  const HostRow hostRows[] = {
      {".", BQ_ERROR_INVALID_ARG, ""},
      {".co.uk", BQ_ERROR_INVALID_ARG, ""},
      {"co.uk", BQ_OK, "co.uk"},
      {".www.example.com", BQ_OK, "example.com"},
      {"10.0.0.1", BQ_OK, "10.0.0.1"},
  };
  for (const HostRow& row : hostRows) {
    std::string base;
    EXPECT_EQ(CookieChecks::BaseDomainForHost(TLD(), row.mHost, base), row.mResult) << row.mHost;
    // Compared for the refused hosts too: an error must leave the string empty.
    EXPECT_EQ(base, row.mBaseDomain) << row.mHost;
  }
}

TEST_F(CookieChecksTest, SchemesAndTheirBits) {
  EXPECT_EQ(CookieChecks::SchemeBit(URI("https://a.com/")), SCHEME_HTTPS);
  EXPECT_EQ(CookieChecks::SchemeBit(URI("http://a.com/")), SCHEME_HTTP);
  EXPECT_EQ(CookieChecks::SchemeBit(URI("file:///tmp/x")), SCHEME_FILE);
  EXPECT_TRUE(CookieChecks::SchemeAllowsCookies(URI("file:///tmp/x")));
  EXPECT_FALSE(CookieChecks::SchemeAllowsCookies(URI("ftp://a.com/")));
  EXPECT_FALSE(CookieChecks::SchemeAllowsCookies(nullptr));
}

TEST_F(CookieChecksTest, SchemeBitOfAnUnsupportedSchemeStops) {
  bqCOMPtr<bqIURI> ftp = URI("ftp://a.com/");
  // The statement runs in a child process, so the stop it provokes does not end the test run; the
  // child's error output must contain the message.
  EXPECT_DEATH((void)CookieChecks::SchemeBit(ftp), "Unsupported scheme type");
}

TEST_F(CookieChecksTest, CrossSiteInclusion) {
  bqCOMPtr<bqIURI> host = URI("https://www.example.com/");
  struct Row {
    const char* mName;
    bool mLaxByDefault;
    const char* mDisabledHosts;
    bool mOptIn;
    int32_t mSameSite;
    bool mPartitioned;
    bool mPartitionForeign;
    bool mStorageAccess;
    bool mAllowed;
  };
  // An unset SameSite counts as none while laxByDefault is off and as lax while it is on, unless
  // the host is on the disabled list. The last three rows keep opt-in partitioning and the foreign
  // partition on: an unpartitioned cookie is dropped there, and either storage access or being
  // partitioned is enough to let it through.
  const Row rows[] = {
      {"none is sent", false, "", false, SAMESITE_NONE, false, false, false, true},
      {"lax is not", false, "", false, SAMESITE_LAX, false, false, false, false},
      {"unset counts as none", false, "", false, SAMESITE_UNSET, false, false, false, true},
      {"unset is lax by default", true, "", false, SAMESITE_UNSET, false, false, false, false},
      {"unless the host is exempt", true, "www.example.com", false, SAMESITE_UNSET, false, false,
       false, true},
      {"opt-in drops unpartitioned", false, "", true, SAMESITE_NONE, false, true, false, false},
      {"storage access exempts", false, "", true, SAMESITE_NONE, false, true, true, true},
      {"partitioned cookies pass", false, "", true, SAMESITE_NONE, true, true, false, true},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(Preferences::SetBoolValue("network.cookie.sameSite.laxByDefault", row.mLaxByDefault),
              BQ_OK);
    ASSERT_EQ(Preferences::SetCStringValue("network.cookie.sameSite.laxByDefault.disabledHosts",
                                           bqDependentCString(row.mDisabledHosts)),
              BQ_OK);
    ASSERT_EQ(Preferences::SetBoolValue("network.cookie.cookieBehavior.optInPartitioning",
                                        row.mOptIn),
              BQ_OK);
    // The two literal false arguments are held constant, so the result of a row follows from its
    // columns alone.
    EXPECT_EQ(CookieChecks::CrossSiteCookieAllowed(host, row.mSameSite, row.mPartitioned,
                                                   row.mPartitionForeign, false,
                                                   row.mStorageAccess, false),
              row.mAllowed)
        << row.mName;
  }
}

TEST_F(CookieChecksTest, PartitionKeysAndFirstPartyPartitions) {
  struct Row {
    const char* mKey;
    bool mParses;
    const char* mBaseDomain;
    int32_t mPort;
    bool mForeign;
  };
  // A key is "(scheme,base domain)" with an optional port and then an optional "f" for a foreign
  // ancestor, in that order. A missing port reads as -1. A missing parenthesis or domain, a port
  // above 65535 such as 99999, or anything after the "f" fails the parse.
  const Row rows[] = {
      {"(https,example.com)", true, "example.com", -1, false},
      {"(http,example.com,8080)", true, "example.com", 8080, false},
      {"(https,example.com,f)", true, "example.com", -1, true},
      {"(https,example.com,443,f)", true, "example.com", 443, true},
      {"(https,example.com", false, "", -1, false},
      {"(https)", false, "", -1, false},
      {"(https,example.com,99999)", false, "", -1, false},
      {"(https,example.com,f,1)", false, "", -1, false},
      {"", false, "", -1, false},
  };
  for (const Row& row : rows) {
    PartitionKeyParts parts;
    EXPECT_EQ(CookieChecks::ParsePartitionKey(row.mKey, parts), row.mParses) << row.mKey;
    if (!row.mParses) continue;
    EXPECT_EQ(parts.mBaseDomain, row.mBaseDomain) << row.mKey;
    EXPECT_EQ(parts.mPort, row.mPort) << row.mKey;
    EXPECT_EQ(parts.mForeignByAncestor, row.mForeign) << row.mKey;
  }
  OriginAttributes first;
  first.mPartitionKey = "(https,example.com)";
  RefPtr<Cookie> plain = Make("a", "b", "example.com", "/", first);
  EXPECT_TRUE(CookieChecks::IsUnattributedFirstPartyPartitioned(*plain, "example.com", first));
  EXPECT_FALSE(CookieChecks::IsUnattributedFirstPartyPartitioned(*plain, "other.com", first));
  OriginAttributes foreign;
  foreign.mPartitionKey = "(https,example.com,f)";
  // The cookie still carries the first-party key, yet the answer changes: the attributes passed in
  // decide, and their "f" rules the partition out although the base domain is equal.
  EXPECT_FALSE(CookieChecks::IsUnattributedFirstPartyPartitioned(*plain, "example.com", foreign));
}

TEST_F(CookieChecksTest, HeaderJoiningSkipsEmptyCookies) {
  // A nameless cookie is written as its bare value without an equals sign. The last one has
  // neither name nor value and must not even leave a separator behind.
  std::vector<RefPtr<Cookie>> cookies = {Make("a", "1", "h.com"), Make("", "v", "h.com"),
                                         Make("", "", "h.com")};
  std::string header;
  CookieChecks::JoinCookieHeader(cookies, header);
  EXPECT_EQ(header, "a=1; v");
}

TEST_F(CookieChecksTest, ExpiryCaps) {
  // Times here are in milliseconds while Max-Age is in seconds: 500 * 86400 seconds are 500 days,
  // which the cap cuts to 400 * 86400000 ms after now.
  const int64_t now = 1000000;
  const int64_t day = 86400000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(CookieChecks::ExpiryFromMaxAge(now, 500 * 86400), now + 400 * day);
  EXPECT_EQ(CookieChecks::CapExpiry(now, now + 500 * day), now + 400 * day);
  EXPECT_EQ(CookieChecks::CapExpiry(now, now + day), now + day);
  // A cap of 0 switches the limit off, so the same 500 days now pass uncut.
  ASSERT_EQ(Preferences::SetIntValue("network.cookie.maxageCap", 0), BQ_OK);
  EXPECT_EQ(CookieChecks::ExpiryFromMaxAge(now, 500 * 86400), now + 500 * day);
  // 2^62 seconds do not fit into 64 bits once turned into milliseconds, so the result must stop at
  // the largest value and not wrap into the past.
  EXPECT_EQ(CookieChecks::ExpiryFromMaxAge(now, int64_t(1) << 62), kMax);
  EXPECT_EQ(CookieChecks::CapExpiry(now, kMax), kMax);
}

TEST_F(CookieChecksTest, DocumentCookies) {
  DocumentCookieInputs inputs;
  inputs.mHostURI = URI("https://www.example.com/a/b");
  struct Row {
    const char* mName;
    // A std::string, so that the "nul" row can hold its five bytes; a plain C string would end at
    // the NUL and look like a valid "a=b".
    std::string mText;
    bool mBlockUnicode;
    uint32_t mPermission;
    bool mMade;
    bool mSession;
  };
  // Without max-age a cookie lasts for the session, and the session permission forces that even
  // when max-age is given. The two bytes C3 A9 are one UTF-8 character and are refused only while
  // blockUnicode is on.
  const Row rows[] = {
      {"plain", "a=b; max-age=100", false, ACCESS_DEFAULT, true, false},
      {"line feed", "a=b\n; max-age=100", false, ACCESS_DEFAULT, false, false},
      {"nul", std::string("a=b\0c", 5), false, ACCESS_DEFAULT, false, false},
      {"tab is fine", "a=b\tc", false, ACCESS_DEFAULT, true, true},
      {"high byte", "a=\xC3\xA9", false, ACCESS_DEFAULT, true, true},
      {"high byte blocked", "a=\xC3\xA9", true, ACCESS_DEFAULT, false, false},
      {"denied", "a=b", false, ACCESS_DENY, false, false},
      {"session permission", "a=b; max-age=100", false, ACCESS_SESSION, true, true},
      {"http-only from script", "a=b; HttpOnly", false, ACCESS_DEFAULT, false, false},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(Preferences::SetBoolValue("network.cookie.blockUnicode", row.mBlockUnicode), BQ_OK);
    inputs.mCookiePermission = row.mPermission;
    // A new parser for each row, so no verdict or record is carried over from the row before.
    SetCookieParser parser(nullptr, inputs.mHostURI);
    std::string base;
    OriginAttributes attrs;
    RefPtr<Cookie> cookie =
        CookieChecks::MakeDocumentCookie(parser, inputs, row.mText, sNow, TLD(), base, attrs);
    EXPECT_EQ(bool(cookie), row.mMade) << row.mName;
    if (!cookie) continue;
    EXPECT_EQ(base, "example.com") << row.mName;
    EXPECT_EQ(cookie->IsSession(), row.mSession) << row.mName;
    // The text names no path, so it comes from the document's URL: "/a/b" is cut at its last slash
    // to "/a".
    EXPECT_EQ(cookie->Path(), "/a") << row.mName;
    EXPECT_EQ(cookie->LastAccessed(), sNow) << row.mName;
    EXPECT_EQ(cookie->UpdateTime(), cookie->CreationTime()) << row.mName;
  }
}

}  // namespace
}  // namespace halvane::net::testing

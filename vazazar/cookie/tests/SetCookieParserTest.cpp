/*
 * Checks SetCookieParser and its validation record, mostly with tables of Set-Cookie lines and the
 * fields, verdict or console messages they must give. Parse runs one line through a fresh parser,
 * while Verdict and Keys reduce the outcome to a result code or the list of message keys. Messages
 * reach the fixture's collector when the parser is destroyed, so tests look at mConsole after
 * Parse has returned. Messages and preference changes pile up within a test, which makes the order
 * of its statements matter. The last tests build validation records directly, for data that no
 * line can produce.
 */
#include <limits>

#include "modules/libpref/store/Preferences.h"
#include "vazazar/cookie/SetCookieParser.h"
#include "vazazar/cookie/tests/CookieTestSupport.h"

namespace halvane::net::testing {
namespace {

// Milliseconds, the unit of a cookie's expiry; sNow is in microseconds and is divided by 1000
// before the two are combined.
constexpr int64_t kDayMs = 86400000;

class SetCookieParserTest : public CookieTest {
 protected:
  // Parses aLine for aSpec and keeps the data; the console reports arrive with the parser's end.
  CookieStruct Parse(const std::string& aLine, const char* aSpec = "https://www.example.com/a/b",
                     CookieParseContext aContext = CookieParseContext(),
                     uint32_t* aResult = nullptr, CookieRejection* aRejection = nullptr) {
    // Fits the default URL. A test with another site, such as the IP address rows, has to set its
    // own base domain.
    if (aContext.mBaseDomain.empty()) aContext.mBaseDomain = "example.com";
    SetCookieParser parser(mConsole, URI(aSpec));
    parser.Parse(aContext, aLine, sNow);
    // 99 marks a parse that ended without a validation record, as happens when control bytes in
    // the attributes refuse the line.
    if (aResult) *aResult = parser.Validation() ? parser.Validation()->Result() : 99;
    if (aRejection) *aRejection = parser.Rejection();
    return parser.CookieData();
  }
  // Returns 99 as well when the parser made no validation record, so a comparison with a real
  // verdict then fails.
  uint32_t Verdict(const std::string& aLine, const char* aSpec = "https://www.example.com/a/b",
                   CookieParseContext aContext = CookieParseContext()) {
    uint32_t result = 0;
    (void)Parse(aLine, aSpec, aContext, &result);
    return result;
  }
  // Lists the messages in order of arrival since mReports was last cleared, not just those of the
  // latest parse.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const ConsoleReport& report : mConsole->mReports) keys.push_back(report.mKey);
    return keys;
  }
};

TEST_F(SetCookieParserTest, AttributesAndSpacing) {
  struct Row {
    const char* mLine;
    const char* mName;
    const char* mValue;
    const char* mPath;
    bool mSecure;
    bool mHttpOnly;
    int32_t mSameSite;
  };
  // The default path of /a/b is "/a", and it returns when the path attribute is empty or relative,
  // even after an earlier valid one. Only the first '=' splits name from value, so "a=b=c" has the
  // value "b=c". Outer blanks are trimmed while inner ones stay, and secure counts as set whatever
  // its value. The row with a tab in the path checks the parsed data alone; the Verdicts test
  // shows that such a path is refused.
  const Row rows[] = {
      {"a=b", "a", "b", "/a", false, false, SAMESITE_UNSET},
      {" \t a \t= \t b c \t;Path=/x", "a", "b c", "/x", false, false, SAMESITE_UNSET},
      {"a=b=c; PATH=/p; SeCuRe; HTTPONLY; SameSite=STRICT", "a", "b=c", "/p", true, true, 2},
      {"a=b;;; samesite=Lax", "a", "b", "/a", false, false, SAMESITE_LAX},
      {"a=b; samesite=none; secure", "a", "b", "/a", true, false, SAMESITE_NONE},
      {"a=b; pa th=/x", "a", "b", "/a", false, false, SAMESITE_UNSET},
      {"a=b; path=/x; path=", "a", "b", "/a", false, false, SAMESITE_UNSET},
      {"a=b; path=relative", "a", "b", "/a", false, false, SAMESITE_UNSET},
      {"a=b; secure=no", "a", "b", "/a", true, false, SAMESITE_UNSET},
      {"a=b; path=/x\ty", "a", "b", "/x\ty", false, false, SAMESITE_UNSET},
  };
  for (const Row& row : rows) {
    CookieStruct data = Parse(row.mLine);
    EXPECT_EQ(data.name, row.mName) << row.mLine;
    EXPECT_EQ(data.value, row.mValue) << row.mLine;
    EXPECT_EQ(data.path, row.mPath) << row.mLine;
    EXPECT_EQ(data.isSecure, row.mSecure) << row.mLine;
    EXPECT_EQ(data.isHttpOnly, row.mHttpOnly) << row.mLine;
    EXPECT_EQ(data.sameSite, row.mSameSite) << row.mLine;
    EXPECT_EQ(data.host, "www.example.com") << row.mLine;
    EXPECT_EQ(data.schemeMap, SCHEME_HTTPS) << row.mLine;
  }
}

// With the preference at its default a line without '=' is a name with an empty value; switched
// off, the same text becomes the value of a nameless cookie.
TEST_F(SetCookieParserTest, ValuelessCookiesFollowThePreference) {
  CookieStruct data = Parse("token");
  EXPECT_EQ(data.name, "token");
  EXPECT_EQ(data.value, "");
  ASSERT_EQ(Preferences::SetBoolValue("network.cookie.valueless_cookie", false), BQ_OK);
  data = Parse("token");
  EXPECT_EQ(data.name, "");
  EXPECT_EQ(data.value, "token");
}

TEST_F(SetCookieParserTest, OversizeAndRepeatedAttributesAreReported) {
  // The leading slash counts, so these paths are 1024 and 1025 bytes long, just at and just over
  // the limit.
  const std::string path1024 = "/" + std::string(1023, 'p');
  const std::string path1025 = "/" + std::string(1024, 'p');
  EXPECT_EQ(Parse("a=b; path=" + path1024).path, path1024);
  mConsole->mReports.clear();
  // An oversize path is skipped as if it were absent, so the earlier path survives. An empty path
  // behaves differently and brings back the default.
  EXPECT_EQ(Parse("a=b; path=/kept; path=" + path1025).path, "/kept");
  // A fatal check, because the next line takes a reference to the first element.
  ASSERT_EQ(mConsole->mReports.size(), 1u);
  const ConsoleReport& ignored = mConsole->mReports[0];
  EXPECT_EQ(ignored.mKey, "CookieAttributeIgnored");
  EXPECT_EQ(ignored.mCategory, "cookiesOversize");
  EXPECT_EQ(ignored.mFlags, 1u);
  // The parameters are the cookie's name, the attribute and the limit in bytes.
  EXPECT_EQ(ignored.mParams, (std::vector<std::string>{"a", "path", "1024"}));
  EXPECT_EQ(ignored.mBundle, kNetworkingStringBundle);
  EXPECT_EQ(ignored.mSource, "https://www.example.com/a/b");

  mConsole->mReports.clear();
  (void)Parse("a=b; path=/x; path=; samesite=; max-age=1x");
  // One message per faulty attribute, in the order of the line. The second path counts as an
  // overwrite although it is empty.
  EXPECT_EQ(Keys(), (std::vector<std::string>{"CookieAttributeOverwritten",
                                              "CookieSameSiteValueInvalid2",
                                              "CookieInvalidMaxAgeAttribute"}));
  EXPECT_EQ(mConsole->mReports[0].mParams, (std::vector<std::string>{"a", "path"}));
}

TEST_F(SetCookieParserTest, Expiry) {
  const int64_t nowMs = sNow / 1000;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Row {
    std::string mLine;
    bool mSession;
    int64_t mExpiry;
  };
  // A max-age of 0 expires now, while a negative one gives the smallest int64_t. Values over 400
  // days are cut to 400, including a digit string too long for 64 bits. An invalid max-age falls
  // back to expires, or to a session cookie when there is none, and a valid max-age beats expires.
  // The date 22:13:20 on 14 November 2023 is exactly sNow, with or without the GMT suffix.
  const Row rows[] = {
      {"a=b", true, kNoExpiry},
      {"a=b; max-age=0", false, nowMs},
      {"a=b; max-age=-5", false, kMin},
      {"a=b; max-age=60", false, nowMs + 60000},
      {"a=b; max-age=99999999999999999999999", false, nowMs + 400 * kDayMs},
      {"a=b; max-age=" + std::to_string(401 * 86400), false, nowMs + 400 * kDayMs},
      {"a=b; max-age=6x; expires=Thu, 01 Jan 2037 00:00:00 GMT", false, nowMs + 400 * kDayMs},
      {"a=b; max-age=6x", true, kNoExpiry},
      {"a=b; expires=Tue, 14 Nov 2023 22:13:20 GMT", false, 1700000000000},
      {"a=b; expires=Tue, 14 Nov 2023 22:13:20", false, 1700000000000},
      {"a=b; expires=not a date at all", true, kNoExpiry},
      {"a=b; expires=Tue, 14 Nov 2023 22:13:20 GMT; max-age=10", false, nowMs + 10000},
  };
  for (const Row& row : rows) {
    CookieStruct data = Parse(row.mLine);
    EXPECT_EQ(data.isSession, row.mSession) << row.mLine;
    EXPECT_EQ(data.expiry, row.mExpiry) << row.mLine;
  }
  // A cap of 0 switches the limit off, so 500 days are kept whole.
  ASSERT_EQ(Preferences::SetIntValue("network.cookie.maxageCap", 0), BQ_OK);
  EXPECT_EQ(Parse("a=b; max-age=" + std::to_string(500 * 86400)).expiry, nowMs + 500 * kDayMs);
}

TEST_F(SetCookieParserTest, ServerDateCorrectsClockSkew) {
  // The server's clock is an hour behind ours: an expiry an hour in its past is now for us.
  CookieParseContext context;
  context.mDateHeader = "Tue, 14 Nov 2023 21:13:20 GMT";
  // The expiry lies one hour before the server's date. Applied to our own clock of 22:13:20, that
  // hour gives 21:13:20, or sNow / 1000 - 3600000.
  const std::string line = "a=b; expires=Tue, 14 Nov 2023 20:13:20 GMT";
  EXPECT_EQ(Parse(line, "https://www.example.com/", context).expiry, sNow / 1000 - 3600000);
  // Without the server's time the written date stands as it is: 20:13:20 is two hours, or 7200000
  // ms, before sNow.
  ASSERT_EQ(Preferences::SetBoolValue("network.cookie.useServerTime", false), BQ_OK);
  EXPECT_EQ(Parse(line, "https://www.example.com/", context).expiry, 1700000000000 - 7200000);
  // A Date header that cannot be parsed gives the same result as the preference switched off, even
  // though it is on again here.
  context.mDateHeader = "garbage";
  ASSERT_EQ(Preferences::SetBoolValue("network.cookie.useServerTime", true), BQ_OK);
  EXPECT_EQ(Parse(line, "https://www.example.com/", context).expiry, 1700000000000 - 7200000);
}

TEST_F(SetCookieParserTest, DomainAttribute) {
  struct Row {
    const char* mLine;
    const char* mHost;
    uint32_t mResult;
  };
  const Row rows[] = {
      {"a=b; domain=.EXAMPLE.com", ".example.com", eOK},
      {"a=b; domain=Example.Com", ".example.com", eOK},
      {"a=b; domain=www.example.com", ".www.example.com", eOK},
      {"a=b; domain=other.org", "other.org", eRejectedInvalidDomain},
      {"a=b; domain=com", "com", eRejectedInvalidDomain},
      {"a=b; domain=sub.www.example.com", "sub.www.example.com", eRejectedInvalidDomain},
      {"a=b; domain=.", ".", eRejectedInvalidDomain},
  };
  for (const Row& row : rows) {
    uint32_t result = 99;
    CookieStruct data = Parse(row.mLine, "https://www.example.com/", CookieParseContext(), &result);
    EXPECT_EQ(data.host, row.mHost) << row.mLine;
    EXPECT_EQ(result, row.mResult) << row.mLine;
  }
  // With mRequireHostMatch the attribute has to name the whole address. ".10.0.0.1" passes and is
  // stored without its dot, as a host-only cookie, while "0.0.1" is refused although it is a
  // textual suffix of the address.
  CookieParseContext ip;
  ip.mBaseDomain = "10.0.0.1";
  ip.mRequireHostMatch = true;
  uint32_t result = 99;
  EXPECT_EQ(Parse("a=b; domain=.10.0.0.1", "http://10.0.0.1/", ip, &result).host, "10.0.0.1");
  EXPECT_EQ(result, eOK);
  EXPECT_EQ(Parse("a=b; domain=0.0.1", "http://10.0.0.1/", ip, &result).host, "0.0.1");
  EXPECT_EQ(result, eRejectedInvalidDomain);
}

TEST_F(SetCookieParserTest, ControlBytesInAttributesRefuseTheCookie) {
  uint32_t result = 0;
  CookieRejection rejection = CookieRejection::None;
  (void)Parse("a=b; pa\x01th=/", "https://www.example.com/", CookieParseContext(), &result,
              &rejection);
  EXPECT_EQ(rejection, CookieRejection::InvalidCharAttributes);
  EXPECT_EQ(result, 99u);  // no validation record
  ASSERT_EQ(Keys(), std::vector<std::string>{"CookieRejectedInvalidCharAttributes"});
  EXPECT_EQ(mConsole->mReports[0].mCategory, "cookiesRejection");
  EXPECT_EQ(mConsole->mReports[0].mFlags, 0u);
  EXPECT_EQ(mConsole->mReports[0].mParams, std::vector<std::string>{"a"});
  (void)Parse(std::string("a=b; path=/\x7f"), "https://www.example.com/", CookieParseContext(),
              &result, &rejection);
  // The byte 0x7f counts as a control character just like 0x01.
  EXPECT_EQ(rejection, CookieRejection::InvalidCharAttributes);
  (void)Parse(std::string("a=b; x=\0", 8), "https://www.example.com/", CookieParseContext(),
              &result, &rejection);
  // The explicit length of 8 keeps the final NUL in the string; built from the bare literal, it
  // would end before that byte and test nothing.
  EXPECT_EQ(rejection, CookieRejection::InvalidCharAttributes);
}

TEST_F(SetCookieParserTest, Verdicts) {
  // Name and value are counted together without the '='. The one-byte name plus 4095 bytes makes
  // 4096, which is allowed, and one byte more is refused.
  const std::string v4095(4095, 'v');
  const std::string v4096(4096, 'v');
  struct Row {
    std::string mLine;
    const char* mSpec;
    uint32_t mResult;
  };
  const char* https = "https://www.example.com/";
  const char* http = "http://www.example.com/";
  // Tabs are accepted in names and values but not in a path. Prefixes match in any letter case and
  // only at the start of the name, so "x__Secure-a" is an ordinary cookie. "__Host-" needs secure,
  // https, the path "/" and no domain, and "__Host-Http-" needs httponly on top. "__Http-" needs
  // secure and httponly but leaves domain and path free.
  const Row rows[] = {
      {"a=" + v4095, https, eOK},
      {"a=" + v4096, https, eRejectedNameValueOversize},
      {"=", https, eRejectedEmptyNameAndValue},
      {"a b=c", https, eOK},
      {"a=b\tc", https, eOK},
      {"a\tb=c", https, eOK},
      {std::string("a=b\x01", 4), https, eRejectedInvalidCharValue},
      {std::string("a\x01=b", 4), https, eRejectedInvalidCharName},
      {"a=b; path=/x\ty", https, eRejectedInvalidPath},
      {"__Host-a=b; secure; path=/", https, eOK},
      {"__HOST-a=b; secure; path=/", https, eOK},
      {"__Host-a=b; secure; path=/x", https, eRejectedInvalidPrefix},
      {"__Host-a=b; secure; path=/; domain=example.com", https, eRejectedInvalidPrefix},
      {"__Host-a=b; secure; path=/", http, eRejectedInvalidPrefix},
      {"__Host-Http-a=b; secure; httponly; path=/", https, eOK},
      {"__Host-Http-a=b; secure; path=/", https, eRejectedInvalidPrefix},
      {"__Secure-a=b; secure", https, eOK},
      {"__Secure-a=b; secure", http, eRejectedInvalidPrefix},
      {"__Secure-a=b", https, eRejectedInvalidPrefix},
      {"__Http-a=b; secure; httponly; domain=example.com; path=/x", https, eOK},
      {"__Http-a=b; secure", https, eRejectedInvalidPrefix},
      {"x__Secure-a=b", http, eOK},
      {"a=b; secure", http, eRejectedSecureButNonHttps},
      {"a=b; samesite=none", https, eRejectedNoneRequiresSecure},
      {"a=b; max-age=" + std::to_string(401 * 86400), https, eOK},  // capped, not refused
      {"a=b; partitioned", https, eRejectedPartitionedRequiresSecure},
      {"a=b; partitioned; secure", https, eOK},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Verdict(row.mLine, row.mSpec), row.mResult) << row.mLine << " " << row.mSpec;
  }
  // The text is now the value of a nameless cookie, and a prefix is refused there too, so a server
  // cannot be sent something that looks like a prefixed name.
  ASSERT_EQ(Preferences::SetBoolValue("network.cookie.valueless_cookie", false), BQ_OK);
  EXPECT_EQ(Verdict("__Secure-x", https), eRejectedInvalidPrefix);
}

TEST_F(SetCookieParserTest, EveryRefusalReportsItsKeyAndName) {
  struct Row {
    std::string mLine;
    const char* mKey;
    const char* mCategory;
    uint32_t mFlags;
    std::vector<std::string> mParams;
  };
  // Only the oversize message carries a second parameter, the limit of 4096, and the one for an
  // empty cookie has no name to give. In the last row the two bytes C3 A9 arrive as a single '?',
  // which shows that the name was decoded from UTF-8 into one UTF-16 unit before Narrow saw it.
  const Row rows[] = {
      {"=", "CookieRejectedEmptyNameAndValue", "cookiesRejection", 1, {}},
      {"a=" + std::string(4096, 'v'), "CookieOversize", "cookiesOversize", 1, {"a", "4096"}},
      {std::string("a\x01=b", 4), "CookieRejectedInvalidCharName", "cookiesRejection", 0,
       {std::string("a\x01")}},
      {"a=b; domain=other.org", "CookieRejectedInvalidDomain", "cookiesRejection", 0, {"a"}},
      {"a=b; samesite=none", "CookieRejectedNonRequiresSecure2", "cookieSameSite", 0, {"a"}},
      {"__Secure-\xC3\xA9=1", "CookieRejectedInvalidPrefix", "cookiesRejection", 0,
       {"__Secure-?"}},
  };
  for (const Row& row : rows) {
    mConsole->mReports.clear();
    (void)Parse(row.mLine);
    // Exactly one message is expected, so a refusal must not bring a warning along with it.
    ASSERT_EQ(mConsole->mReports.size(), 1u) << row.mLine;
    const ConsoleReport& report = mConsole->mReports[0];
    EXPECT_EQ(report.mKey, row.mKey) << row.mLine;
    EXPECT_EQ(report.mCategory, row.mCategory) << row.mLine;
    EXPECT_EQ(report.mFlags, row.mFlags) << row.mLine;
    EXPECT_EQ(report.mParams, row.mParams) << row.mLine;
  }
}

TEST_F(SetCookieParserTest, ForeignContexts) {
  CookieParseContext foreign;
  foreign.mIsForeign = true;
  // In a foreign context an explicit lax is refused, while a cookie without the attribute passes
  // until laxByDefault makes it count as lax.
  EXPECT_EQ(Verdict("a=b; samesite=lax", "https://www.example.com/", foreign),
            eRejectedForNonSameSiteness);
  EXPECT_EQ(Verdict("a=b", "https://www.example.com/", foreign), eOK);
  ASSERT_EQ(Preferences::SetBoolValue("network.cookie.sameSite.laxByDefault", true), BQ_OK);
  EXPECT_EQ(Verdict("a=b", "https://www.example.com/", foreign), eRejectedForNonSameSiteness);
  // Preference changes last until TearDown, so this one is undone before the partitioning checks.
  ASSERT_EQ(Preferences::SetBoolValue("network.cookie.sameSite.laxByDefault", false), BQ_OK);

  // From here the same line is judged three ways: accepted with a warning, refused once opt-in
  // partitioning is on, and accepted again when it says partitioned or the context forces it.
  foreign.mPartitionedForeign = true;
  mConsole->mReports.clear();
  EXPECT_EQ(Verdict("a=b; samesite=none; secure", "https://www.example.com/", foreign), eOK);
  EXPECT_EQ(Keys(), std::vector<std::string>{"CookieForeignNoPartitionedWarning"});
  ASSERT_EQ(Preferences::SetBoolValue("network.cookie.cookieBehavior.optInPartitioning", true),
            BQ_OK);
  mConsole->mReports.clear();
  CookieRejection rejection = CookieRejection::None;
  uint32_t result = 0;
  (void)Parse("a=b; samesite=none; secure", "https://www.example.com/", foreign, &result,
              &rejection);
  EXPECT_EQ(rejection, CookieRejection::ForeignNoPartitionedError);
  EXPECT_EQ(Keys(), std::vector<std::string>{"CookieForeignNoPartitionedError"});
  EXPECT_EQ(Verdict("a=b; samesite=none; secure; partitioned", "https://www.example.com/",
                    foreign),
            eOK);
  // Forcing has the effect of the attribute: the line does not say partitioned, yet the cookie
  // comes out partitioned and passes.
  foreign.mForcePartitioned = true;
  CookieStruct forced = Parse("a=b; samesite=none; secure", "https://www.example.com/", foreign,
                              &result);
  EXPECT_TRUE(forced.isPartitioned);
  EXPECT_EQ(result, eOK);
}

TEST_F(SetCookieParserTest, StatusAcceptSessionForcesASessionCookie) {
  CookieParseContext context;
  // A max-age of 1000 would otherwise make a persistent cookie; the status given by the caller
  // overrides it.
  context.mStatus = kCookieStatusAcceptSession;
  CookieStruct data = Parse("a=b; max-age=1000", "https://www.example.com/", context);
  EXPECT_TRUE(data.isSession);
}

TEST_F(SetCookieParserTest, CallerRejectionsSuppressWarnings) {
  {
    // Uses the parser directly because the rejection has to be set after Parse and before the
    // destructor sends the messages. The inner block ends the parser's life before Keys is read.
    SetCookieParser parser(mConsole, URI("https://www.example.com/"));
    CookieParseContext context;
    context.mBaseDomain = "example.com";
    parser.Parse(context, "a=b; samesite=bogus", sNow);
    parser.SetRejection(CookieRejection::HttpOnlyButFromScript);
  }
  // The bogus samesite value would normally be reported as CookieSameSiteValueInvalid2, but the
  // caller's rejection leaves only its own message.
  EXPECT_EQ(Keys(), std::vector<std::string>{"CookieRejectedHttpOnlyButFromScript"});
}

TEST_F(SetCookieParserTest, TwoParsesInOneMicrosecondGetDifferentCreationTimes) {
  const CookieStruct first = Parse("a=b");
  const CookieStruct second = Parse("a=b");
  // The clock stands still between the parses, so the second time is the first plus one
  // microsecond, which keeps creation times distinct.
  EXPECT_EQ(second.creationTime, first.creationTime + 1);
  EXPECT_EQ(first.updateTime, first.creationTime);
}

TEST_F(SetCookieParserTest, HostileLinesGiveVerdictsNotCrashes) {
  std::string many = "a=b";
  // Ten thousand unknown attributes are ignored one by one and do not affect the verdict.
  for (int i = 0; i < 10000; ++i) many += "; x" + std::to_string(i) + "=y";
  EXPECT_EQ(Verdict(many), eOK);
  EXPECT_EQ(Verdict("a=" + std::string(65536, 'v')), eRejectedNameValueOversize);
  // Dates that make no sense are dropped without refusing the cookie.
  EXPECT_EQ(Verdict("a=b; expires=" + std::string(4000, '9')), eOK);
  EXPECT_EQ(Verdict("a=b; expires=Mon, 99 Foo 99999999 99:99:99 GMT"), eOK);
  // The explicit length keeps the three NULs. With no '=' in the line they form the name, hence
  // the verdict on the name and not on the value.
  EXPECT_EQ(Verdict(std::string("\0\0\0", 3)), eRejectedInvalidCharName);
  EXPECT_EQ(Verdict(";;;;"), eRejectedEmptyNameAndValue);
}

TEST_F(SetCookieParserTest, ValidationOfRecordsTheParserCannotMake) {
  struct Row {
    const char* mName;
    std::string mCookieName;
    std::string mValue;
    std::string mPath;
    std::string mHost;
    uint32_t mResult;
  };
  // These records skip the parser, which would have split at ';' and '=' and trimmed the blanks.
  // An oversize path is a refusal here, whereas the parser drops the attribute and keeps the
  // cookie. A nameless value may not contain '=', since it would read as a name and a value when
  // sent.
  const Row rows[] = {
      {"';' in a value", "a", "b;c", "/", "h.com", eRejectedInvalidCharValue},
      {"'=' in a name", "a=b", "c", "/", "h.com", eRejectedInvalidCharName},
      {"';' in a name", "a;b", "c", "/", "h.com", eRejectedInvalidCharName},
      {"leading space in a name", " a", "c", "/", "h.com", eRejectedInvalidCharName},
      {"trailing space in a value", "a", "c ", "/", "h.com", eRejectedInvalidCharValue},
      {"'=' in a nameless value", "", "a=b", "/", "h.com", eRejectedInvalidCharName},
      {"empty name, 4097 bytes", "", std::string(4097, 'v'), "/", "h.com",
       eRejectedNameValueOversize},
      {"1024-byte path", "a", "b", "/" + std::string(1023, 'p'), "h.com", eOK},
      {"1025-byte path", "a", "b", "/" + std::string(1024, 'p'), "h.com",
       eRejectedAttributePathOversize},
      {"1025-byte host", "a", "b", "/", std::string(1025, 'h'), eRejectedAttributeDomainOversize},
      {"nameless prefix", "", "__host-x", "/", "h.com", eRejectedInvalidCharName},
  };
  for (const Row& row : rows) {
    CookieStruct data;
    data.name = row.mCookieName;
    data.value = row.mValue;
    data.path = row.mPath;
    data.host = row.mHost;
    // A session cookie is exempt from the expiry cap, so the unset expiry cannot influence these
    // rows.
    data.isSession = true;
    data.sameSite = SAMESITE_LAX;
    RefPtr<CookieValidationRecord> record = new CookieValidationRecord(data);
    record->CheckHostIndependent();
    EXPECT_EQ(record->Result(), row.mResult) << row.mName;
  }
  // The nameless prefix gets a different verdict under each setting: an invalid name in the table
  // above, an invalid prefix here.
  ASSERT_EQ(Preferences::SetBoolValue("network.cookie.valueless_cookie", false), BQ_OK);
  CookieStruct nameless;
  nameless.value = "__host-x";
  nameless.isSession = true;
  RefPtr<CookieValidationRecord> record = new CookieValidationRecord(nameless);
  record->CheckHostIndependent();
  EXPECT_EQ(record->Result(), eRejectedInvalidPrefix);

  // The cap compares against the time the cookie was set: 401 days after it is refused.
  CookieStruct stored;
  stored.name = "a";
  stored.sameSite = SAMESITE_LAX;
  stored.updateTime = sNow;
  // The update time is in microseconds and the expiry in milliseconds; once brought to one unit
  // they are 401 days apart, one more than the cap allows.
  stored.expiry = sNow / 1000 + 401 * kDayMs;
  record = new CookieValidationRecord(stored);
  record->CheckHostIndependent();
  EXPECT_EQ(record->Result(), eRejectedAttributeExpiryOversize);
  // The expiry stays 401 days ahead, but the session flag takes the record out of the cap check.
  stored.isSession = true;
  record = new CookieValidationRecord(stored);
  record->CheckHostIndependent();
  EXPECT_EQ(record->Result(), eOK);
}

TEST_F(SetCookieParserTest, ValidationErrorStringUsesTheBundle) {
  RefPtr<CookieValidationRecord> record = new CookieValidationRecord(Parse("a=b"));
  record->CheckHostIndependent();
  // The preset text proves that a record with the verdict eOK leaves the caller's string alone
  // while still returning BQ_OK.
  std::u16string text = u"unchanged";
  EXPECT_EQ(record->GetErrorString(text), BQ_OK);
  EXPECT_EQ(text, u"unchanged");
  EXPECT_EQ(record->GetResult(nullptr), BQ_ERROR_INVALID_ARG);
  // Sets the verdict by hand, so the small cookie "a=b" can produce the oversize text. The
  // installed FixtureBundle joins the key with the name and the limit.
  record->SetResult(eRejectedNameValueOversize);
  EXPECT_EQ(record->GetErrorString(text), BQ_OK);
  EXPECT_EQ(Narrow(text), "CookieOversize(a|4096)");
}

}  // namespace
}  // namespace halvane::net::testing

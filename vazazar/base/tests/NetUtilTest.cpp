/*
 * Checks the URI, host, header, port and redirect helpers, the suspendable channel wrapper and the
 * secure-upgrade decision. Most tests run a table of cases through one helper, building their URIs
 * with MakeURI and comparing through Text and Spec. Where a helper depends on outside services,
 * the test swaps function hooks for the length of a scope. The upgrade test's hooks read their
 * answers from the object sAnswers points to, and the reporting hooks write their messages back
 * into it, so that pointer must be set before the decision is asked for.
 */
#include <string>
#include <vector>

#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqAsyncRedirectVerifyHelper.h"
#include "vazazar/base/bqNetUtil.h"
#include "vazazar/base/bqSimpleURI.h"
#include "vazazar/base/bqSuspendableChannelWrapper.h"
#include "vazazar/base/tests/IOServiceTestSupport.h"

namespace halvane::net::testing {
namespace {

// Copies by length, so a null byte inside the text is kept and no terminator is needed.
std::string Text(const bqACString& aText) { return std::string(aText.Data(), aText.Length()); }

// A spec that fails to parse is recorded as a failure with its text, but the caller still gets the
// pointer, so tests that go on to use it assert on it first or pass known good specs.
bqCOMPtr<bqIURI> MakeURI(const char* aSpec) {
  bqCOMPtr<bqIURI> uri;
  EXPECT_EQ(BQ_OK, BQ_NewURI(getter_AddRefs(uri), bqDependentCString(aSpec))) << aSpec;
  return uri;
}

std::string Spec(bqIURI* aURI) {
  bqCString spec;
  EXPECT_EQ(BQ_OK, aURI->GetSpec(spec));
  return Text(spec);
}

// A host with a colon is put in brackets and loses its zone, so "fe80::1%eth0" with 8080 gives
// "[fe80::1]:8080". Port -1 means no port is written. "%1::2" has nothing before its percent sign
// and is refused.
TEST(NetUtilTest, NetUtilGenerateHostPort) {
  struct Case {
    const char* mHost;
    int32_t mPort;
    const char* mExpected;  // null: BQ_ERROR_MALFORMED_URI
  } cases[] = {
      {"fe80::1%eth0", 8080, "[fe80::1]:8080"},
      {"::1", -1, "[::1]"},
      {"a.test", 443, "a.test:443"},
      {"a.test", -1, "a.test"},
      {"%1::2", 80, nullptr},
  };
  for (const Case& c : cases) {
    bqCString out;
    const bqresult rv = BQ_GenerateHostPort(bqDependentCString(c.mHost), c.mPort, out);
    if (!c.mExpected) {
      EXPECT_EQ(BQ_ERROR_MALFORMED_URI, rv) << c.mHost;
      // The output of a refused host isn't checked, so callers can't rely on what it holds.
      continue;
    }
    ASSERT_EQ(BQ_OK, rv) << c.mHost;
    EXPECT_EQ(c.mExpected, Text(out));
  }
}

// about: and data: URIs as simple URIs, until their handlers make them.
bqresult AboutURI(const bqACString& aSpec, const char*, bqIURI*, bqIURI** aResult) {
  // Stands in as the factory for both schemes. It ignores the two unnamed arguments, so the spec
  // must be absolute.
  bqCOMPtr<bqIURIMutator> mutator;
  BQ_TRY(CreateSimpleURIMutator(bqIURIMutator::kIID,
                                reinterpret_cast<void**>(getter_AddRefs(mutator))));
  BQ_TRY(mutator->SetSpec(aSpec));
  return mutator->Finalize(aResult);
}

TEST(NetUtilTest, NetUtilURIQuestions) {
  // Starts from the current hooks and replaces two, so the http, https and ftp cases still take
  // their usual route. The override must be in place before the first MakeURI call.
  URIFactoryHooks factories = GetURIFactoryHooks();
  factories.about = AboutURI;
  factories.data = AboutURI;
  ScopedURIFactoryHooks aboutURIs(factories);
  struct Case {
    const char* mSpec;
    bool mAboutBlank;
    bool mAboutBlankIgnoringQueryAndRef;
    bool mHttpOrHttps;
    bool mFetchScheme;
    int32_t mRealPort;
  } cases[] = {
      {"about:blank", true, true, false, true, -1},
      {"about:blank#top", false, true, false, true, -1},
      {"about:blank?x", false, true, false, true, -1},
      {"about:srcdoc", false, false, false, true, -1},
      {"https://a.test/", false, false, true, true, 443},
      {"http://a.test:81/", false, false, true, true, 81},
      {"data:text/plain,x", false, false, false, true, -1},
      {"ftp://a.test/", false, false, false, false, -1},
  };
  // The strict about:blank question accepts the bare spec alone. "about:blank#top" and
  // "about:blank?x" pass only the looser one, and "about:srcdoc" passes neither.
  for (const Case& c : cases) {
    bqCOMPtr<bqIURI> uri = MakeURI(c.mSpec);
    ASSERT_TRUE(uri);
    EXPECT_EQ(c.mAboutBlank, URIIsAboutBlank(uri)) << c.mSpec;
    EXPECT_EQ(c.mAboutBlankIgnoringQueryAndRef, URIIsAboutBlankIgnoringQueryAndRef(uri)) << c.mSpec;
    EXPECT_EQ(c.mHttpOrHttps, URISchemeIsHttpOrHttps(uri)) << c.mSpec;
    EXPECT_EQ(c.mFetchScheme, URISchemeIsFetchScheme(uri)) << c.mSpec;
    EXPECT_EQ(c.mRealPort, BQ_GetRealPort(uri)) << c.mSpec;
  }
  EXPECT_TRUE(URIIsAboutSrcdoc(MakeURI("about:srcdoc")));
}

// Path, query and fragment survive the upgrade. A custom port such as 81 is kept, but 80 is
// dropped so that the result uses the https default, and 443 disappears because it is that
// default.
TEST(NetUtilTest, NetUtilSecureUpgradedURI) {
  struct Case {
    const char* mSpec;
    const char* mUpgraded;
  } cases[] = {
      {"http://a.test/x?y#z", "https://a.test/x?y#z"},
      {"http://a.test:81/", "https://a.test:81/"},
      {"http://a.test:80/", "https://a.test/"},
      {"http://a.test:443/", "https://a.test/"},
  };
  for (const Case& c : cases) {
    bqCOMPtr<bqIURI> upgraded;
    ASSERT_EQ(BQ_OK, BQ_GetSecureUpgradedURI(MakeURI(c.mSpec), getter_AddRefs(upgraded)))
        << c.mSpec;
    EXPECT_EQ(c.mUpgraded, Spec(upgraded)) << c.mSpec;
  }
  // The null input is refused before the null result pointer matters.
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, BQ_GetSecureUpgradedURI(nullptr, nullptr));
}

TEST(NetUtilTest, NetUtilHostsHeadersAndNumbers) {
  struct HostCase {
    const char* mHost;
    const char* mDomain;
    bool mExpected;
  } hosts[] = {
      {"a.test", "a.test", true},
      {"b.a.test", "a.test", true},
      {"ba.test", "a.test", false},
      {"a.test", "", false},
      {"", "", true},
      {"test", "a.test", false},
  };
  // A suffix match isn't enough: "ba.test" ends in "a.test", but the character before the suffix
  // is "b" and not a dot. An empty domain matches only an empty host.
  for (const HostCase& c : hosts) {
    bool result = !c.mExpected;
    ASSERT_EQ(BQ_OK, BQ_HostIsSameOrSubdomain(bqDependentCString(c.mHost),
                                              bqDependentCString(c.mDomain), &result));
    EXPECT_EQ(c.mExpected, result) << c.mHost << " in " << c.mDomain;
  }
  // With no place for the answer, the call fails even though the hosts are equal.
  EXPECT_EQ(BQ_ERROR_FAILURE, BQ_HostIsSameOrSubdomain(bqCString("a"), bqCString("a"), nullptr));

  EXPECT_TRUE(IsReasonableHTTPHeaderValue(bqCString("")));
  EXPECT_TRUE(IsReasonableHTTPHeaderValue(bqCString("text/html; q=1")));
  EXPECT_FALSE(IsReasonableHTTPHeaderValue(bqCString("a\r\nSet-Cookie: x")));
  // The explicit length of 3 keeps the null byte inside the value. Measured as a C string it would
  // be just "a" and the check would prove nothing.
  EXPECT_FALSE(IsReasonableHTTPHeaderValue(bqDependentCString("a\0b", 3)));
  bqCString trimmed;
  TrimHTTPWhitespace(bqCString(" \t value \r\n"), trimmed);
  EXPECT_EQ("value", Text(trimmed));

  // 9007199254740991, the largest value for which a double can represent it and every smaller
  // non-negative integer exactly. The range is symmetric, so -kMax fits and -kMax - 1 doesn't.
  constexpr int64_t kMax = (int64_t(1) << 53) - 1;
  EXPECT_TRUE(FitsSafeInteger(kMax));
  EXPECT_TRUE(FitsSafeInteger(-kMax));
  EXPECT_FALSE(FitsSafeInteger(kMax + 1));
  EXPECT_FALSE(FitsSafeInteger(-kMax - 1));
  EXPECT_TRUE(FitsSafeUnsignedInteger(uint64_t(kMax)));
  EXPECT_FALSE(FitsSafeUnsignedInteger(uint64_t(kMax) + 1));
}

// Covers origin comparison, scheme changes, header tokens and relative resolution.
TEST(NetUtilTest, NetUtilSameOriginAndSchemeSwitches) {
  struct Case {
    const char* mSource;
    const char* mTarget;
    // Affects the file cases: without it C:/a.txt and C:/b.txt count as the same origin, and with
    // it a file matches only itself.
    bool mStrictFile;
    bool mSame;
  } cases[] = {
      {"https://A.test/x", "https://a.test:443/y", false, true},
      {"https://a.test/", "http://a.test/", false, false},
      {"https://a.test/", "https://a.test:8443/", false, false},
      {"https://a.test/", "https://b.a.test/", false, false},
      {"file:///C:/a.txt", "file:///C:/b.txt", false, true},
      {"file:///C:/a.txt", "file:///C:/b.txt", true, false},
      {"file:///C:/a.txt", "file:///C:/a.txt", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.mSame,
              BQ_SecurityCompareURIs(MakeURI(c.mSource), MakeURI(c.mTarget), c.mStrictFile))
        << c.mSource << " " << c.mTarget;
  }
  EXPECT_FALSE(BQ_SecurityCompareURIs(MakeURI("https://a.test/"), nullptr, false));

  struct SwitchCase {
    const char* mSpec;
    const char* mScheme;
    bool mAllowed;
  } switches[] = {
      {"https://a.test/", "http", true},   {"https://a.test/", "hlv-x", false},
      {"hlv-x://a.test/", "https", false}, {"file:///C:/a", "http", false},
      {"http://u@a.test/", "file", false}, {"http://a.test:81/", "file", false},
      {"http://a.test/", "file", true},
  };
  // http and https may replace each other, but neither may be exchanged with the unknown "hlv-x".
  // A URL with a user name or an explicit port can't become file, which has no place for them, and
  // a file URL without a host can't become http.
  for (const SwitchCase& c : switches) {
    EXPECT_EQ(c.mAllowed, CanSwitchScheme(MakeURI(c.mSpec), bqDependentCString(c.mScheme)))
        << c.mSpec << " to " << c.mScheme;
  }

  // Digits and some punctuation are allowed in a token, but not a space or colon, and a token
  // can't be empty.
  EXPECT_TRUE(IsValidHTTPToken(bqCString("X-Custom_1.2!")));
  EXPECT_FALSE(IsValidHTTPToken(bqCString("")));
  EXPECT_FALSE(IsValidHTTPToken(bqCString("a b")));
  EXPECT_FALSE(IsValidHTTPToken(bqCString("a:b")));

  bqString absolute;
  // The base "/x/y/z" has the directory "/x/y/", and ".." climbs to "/x/", which gives "/x/c?d".
  ASSERT_EQ(BQ_OK,
            BQ_MakeAbsoluteURI(absolute, bqString(u"../c?d"), MakeURI("https://a.test/x/y/z")));
  EXPECT_EQ(u"https://a.test/x/c?d", std::u16string(absolute.Data(), absolute.Length()));
  // An empty reference resolves to the base itself.
  ASSERT_EQ(BQ_OK, BQ_MakeAbsoluteURI(absolute, bqString(u""), MakeURI("https://a.test/q")));
  EXPECT_EQ(u"https://a.test/q", std::u16string(absolute.Data(), absolute.Length()));
  // Without a base the text is returned unchanged and the call still succeeds, so success doesn't
  // mean the result is absolute.
  ASSERT_EQ(BQ_OK, BQ_MakeAbsoluteURI(absolute, bqString(u"rel"), nullptr));
  EXPECT_EQ(u"rel", std::u16string(absolute.Data(), absolute.Length()));
}

// An internal redirect to the same URI needs both the internal flag and equal URIs. An HSTS
// upgrade needs its own flag and a change from http to https on the same host, with either default
// ports or the same explicit port: 81 to 81 passes, but the default to 8443 doesn't.
TEST(NetUtilTest, NetUtilRedirectClassification) {
  constexpr uint32_t kInternal = bqIChannelEventSink::REDIRECT_INTERNAL;
  constexpr uint32_t kSTS = bqIChannelEventSink::REDIRECT_STS_UPGRADE;
  struct Case {
    const char* mOld;
    const char* mNew;
    uint32_t mFlags;
    bool mInternalSameURI;
    bool mHSTSUpgrade;
  } const kCases[] = {
      {"http://a.test/x", "http://a.test/x", kInternal, true, false},
      {"http://a.test/x", "http://a.test/x", 1, false, false},
      {"http://a.test/x", "http://b.test/x", kInternal, false, false},
      {"http://a.test/x", "https://a.test/x", kSTS, false, true},
      {"http://a.test:81/", "https://a.test:81/", kSTS, false, true},
      {"http://a.test/x", "https://a.test:8443/x", kSTS, false, false},
      {"http://a.test/x", "https://b.test/x", kSTS, false, false},
      {"https://a.test/x", "https://a.test/x", kSTS, false, false},
      {"http://a.test/x", "https://a.test/x", kInternal, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.mOld) + " -> " + c.mNew);
    RefPtr<TestChannel> oldChannel = new TestChannel(MakeURI(c.mOld), nullptr);
    RefPtr<TestChannel> newChannel = new TestChannel(MakeURI(c.mNew), nullptr);
    EXPECT_EQ(c.mInternalSameURI, BQ_IsInternalSameURIRedirect(oldChannel, newChannel, c.mFlags));
    EXPECT_EQ(c.mHSTSUpgrade, BQ_IsHSTSUpgradeRedirect(oldChannel, newChannel, c.mFlags));
  }
  // Two channels without a URI aren't treated as having the same one, even when both arguments are
  // the same channel.
  RefPtr<TestChannel> noURI = new TestChannel(nullptr, nullptr);
  RefPtr<TestChannel> some = new TestChannel(MakeURI("http://a.test/"), nullptr);
  EXPECT_FALSE(BQ_IsInternalSameURIRedirect(noURI, noURI, kInternal));
  EXPECT_FALSE(BQ_IsHSTSUpgradeRedirect(noURI, some, kSTS));
}

TEST(NetUtilTest, NetUtilWithoutAnIOServiceIsOffline) {
  // No main thread here, so nothing may make the service.
  ASSERT_EQ(nullptr, bqIOService::Instance());
  EXPECT_TRUE(BQ_IsOffline());
  EXPECT_TRUE(IsIOServiceOffline());
  // Without the service an unknown scheme yields -1, while https still gets its port.
  EXPECT_EQ(-1, BQ_GetDefaultPort("gopher"));
  EXPECT_EQ(443, BQ_GetDefaultPort("https"));
  // Even a harmless pair like port 80 and http is an error here, so callers must not read the
  // failure as a blocked port.
  EXPECT_EQ(BQ_ERROR_FAILURE, BQ_CheckPortSafety(80, "http"));
  bqCOMPtr<bqIURI> fileURI;
  EXPECT_EQ(BQ_ERROR_FAILURE, BQ_NewFileURI(getter_AddRefs(fileURI), nullptr));
}

// ---- The suspendable channel wrapper

TEST_F(IOServiceTest, ChannelWrapperForwardsToTheInnerChannel) {
  Start();
  bqCOMPtr<bqILoadInfo> info;
  ASSERT_EQ(BQ_OK, GetNetworkHooks().newLoadInfo(LoadInfoArgs(), getter_AddRefs(info)));
  RefPtr<TestChannel> inner = new TestChannel(URI("https://a.test/"), info);
  bqCOMPtr<bqISuspendableChannelWrapper> wrapper;
  ASSERT_EQ(BQ_OK, mService->NewSuspendableChannelWrapper(inner, getter_AddRefs(wrapper)));
  bqCString type;
  ASSERT_EQ(BQ_OK, wrapper->GetContentType(type));
  EXPECT_EQ("text/plain", Text(type));
  // The value is read back from the inner channel's own field, which proves that the wrapper
  // passed it on and didn't just store it.
  ASSERT_EQ(BQ_OK, wrapper->SetLoadFlags(bqIRequest::LOAD_BYPASS_CACHE));
  EXPECT_EQ(bqIRequest::LOAD_BYPASS_CACHE, inner->mLoadFlags);
  bqCOMPtr<bqILoadInfo> forwarded;
  ASSERT_EQ(BQ_OK, wrapper->GetLoadInfo(getter_AddRefs(forwarded)));
  // Compares pointers: the wrapper must hand out the inner channel's load info, not an equal copy.
  EXPECT_EQ(info.get(), forwarded.get());
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, mService->NewSuspendableChannelWrapper(nullptr, nullptr));

  // Building the wrapper directly skips the service's null check and leaves it with no inner
  // channel. Each forwarder called below must then return an error and not follow the null
  // pointer.
  RefPtr<ForwardingChannelWrapper> empty = new SuspendableChannelWrapper(nullptr);
  uint32_t flags = 0;
  bool pending = false;
  bqCOMPtr<bqIURI> uri;
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, empty->GetContentType(type));
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, empty->GetLoadFlags(&flags));
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, empty->SetLoadFlags(1));
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, empty->IsPending(&pending));
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, empty->Suspend());
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, empty->GetURI(getter_AddRefs(uri)));
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, empty->SetOwner(nullptr));
}

// ---- The secure-upgrade decision

struct UpgradeAnswers {
  // On by default, so that only the case which turns it off takes the error path.
  bool mSiteSecurity = true;
  bool mSTSHost = false;
  bool mHttpsOnly = false;
  bool mHttpsFirst = false;
  // Both reporting hooks append here, so one comparison shows which of them ran, how often and
  // with what text.
  std::vector<std::string> mMessages;
};
// The hook functions take no context argument, so they find the current case through this pointer.
// They read it without a null check, so it has to be set for as long as they can be called.
UpgradeAnswers* sAnswers = nullptr;

bool HasSiteSecurity() { return sAnswers->mSiteSecurity; }
bqresult IsSTS(bqIURI*, uint32_t, bool* aResult) {
  *aResult = sAnswers->mSTSHost;
  return BQ_OK;
}
// Matches the literal address alone; a name such as "localhost" isn't loopback to this hook.
bool Loopback(bqIURI* aURI) {
  bqCString host;
  return BQ_SUCCEEDED(aURI->GetAsciiHost(host)) && Text(host) == "127.0.0.1";
}
bool HttpsOnly(bqIURI*, bqILoadInfo*) { return sAnswers->mHttpsOnly; }
bool HttpsFirst(bqIURI*, bqILoadInfo*) { return sAnswers->mHttpsFirst; }
// Cuts each 16-bit unit down to one char, which is only right for ASCII text like the specs used
// here.
std::string Narrow(const bqAString& aText) {
  std::string out;
  for (uint32_t i = 0; i < aText.Length(); ++i) out.push_back(char(aText.Data()[i]));
  return out;
}
void LogCSP(const char* aName, const bqAString& aSpec, const bqAString& aScheme, uint64_t, bool) {
  sAnswers->mMessages.push_back(std::string(aName) + " " + Narrow(aSpec) + " " + Narrow(aScheme));
}
void ReportMixed(const bqAString& aSpec, const bqAString& aScheme, uint64_t) {
  // The fixed prefix tells these entries apart from LogCSP's, which begin with the message name it
  // was given.
  sAnswers->mMessages.push_back("MixedContentAutoUpgrade " + Narrow(aSpec) + " " + Narrow(aScheme));
}

// Each case pins one outcome of the decision, and several also turn on a later reason to show
// which one wins.
TEST(NetUtilTest, NetUtilSecureUpgradeDecision) {
  struct Case {
    const char* mName;
    const char* mSpec;
    UpgradeAnswers mAnswers;
    LoadInfoArgs mArgs;
    bool mAllowSTS;
    bqresult mResult;
    bool mUpgrade;
    uint32_t mTelemetry;
    std::vector<std::string> mMessages;
    bool mBrowserDidUpgrade;
  };
  LoadInfoArgs plain;
  LoadInfoArgs skip;
  // The skip case pairs this with an STS host, so it shows that the skip beats even a host known
  // to require https.
  skip.mSkipHTTPSUpgrade = true;
  // Carries both upgrade requests. In the CSP case only the CSP message is expected, and in the
  // STS case neither, because the host's own rule is settled first.
  LoadInfoArgs bothUIR;
  bothUIR.mUpgradeInsecureRequests = true;
  bothUIR.mBrowserUpgradeInsecureRequests = true;
  LoadInfoArgs browserUIR;
  browserUIR.mBrowserUpgradeInsecureRequests = true;
  LoadInfoArgs schemeless;
  schemeless.mSchemelessInput = bqILoadInfo::SchemelessInputTypeSchemeless;
  UpgradeAnswers none;
  UpgradeAnswers noService;
  // The case that uses this expects an error with no upgrade, so a missing service isn't silently
  // taken as "not an STS host".
  noService.mSiteSecurity = false;
  UpgradeAnswers sts;
  // Also used by the loopback case and by the one that disallows STS; both expect no upgrade
  // despite this answer.
  sts.mSTSHost = true;
  UpgradeAnswers httpsOnly;
  httpsOnly.mHttpsOnly = true;
  UpgradeAnswers httpsFirst;
  httpsFirst.mHttpsFirst = true;
  const std::vector<Case> cases = {
      {"already https",
       "https://a.test/",
       none,
       plain,
       true,
       BQ_OK,
       false,
       bqILoadInfo::ALREADY_HTTPS,
       {},
       false},
      {"loopback",
       "http://127.0.0.1/",
       sts,
       plain,
       true,
       BQ_OK,
       false,
       bqILoadInfo::NO_UPGRADE,
       {},
       false},
      {"skip",
       "http://a.test/",
       sts,
       skip,
       true,
       BQ_OK,
       false,
       bqILoadInfo::SKIP_HTTPS_UPGRADE,
       {},
       false},
      {"no site security",
       "http://a.test/",
       noService,
       plain,
       true,
       BQ_ERROR_OUT_OF_MEMORY,
       false,
       bqILoadInfo::NO_UPGRADE,
       {},
       false},
      {"sts not allowed",
       "http://a.test/",
       sts,
       plain,
       false,
       BQ_OK,
       false,
       bqILoadInfo::NO_UPGRADE,
       {},
       false},
      {"sts", "http://a.test/", sts, bothUIR, true, BQ_OK, true, bqILoadInfo::HSTS, {}, false},
      {"csp wins over mixed content",
       "http://a.test/p",
       none,
       bothUIR,
       true,
       BQ_OK,
       true,
       bqILoadInfo::CSP_UIR,
       {"upgradeInsecureRequest http://a.test/p https"},
       false},
      {"mixed content",
       "http://a.test/p",
       none,
       browserUIR,
       true,
       BQ_OK,
       true,
       bqILoadInfo::NO_UPGRADE,
       {"MixedContentAutoUpgrade http://a.test/p https"},
       true},
      {"https-only",
       "http://a.test/",
       httpsOnly,
       plain,
       true,
       BQ_OK,
       true,
       bqILoadInfo::HTTPS_ONLY_UPGRADE,
       {},
       false},
      {"https-first schemeless",
       "http://a.test/",
       httpsFirst,
       schemeless,
       true,
       BQ_OK,
       true,
       bqILoadInfo::HTTPS_FIRST_SCHEMELESS_UPGRADE,
       {},
       false},
      {"https-first",
       "http://a.test/",
       httpsFirst,
       plain,
       true,
       BQ_OK,
       true,
       bqILoadInfo::HTTPS_FIRST_UPGRADE,
       {},
       false},
  };
  for (const Case& c : cases) {
    // The table is const and the hooks append messages, so each case works on its own copy with an
    // empty message list.
    UpgradeAnswers answers = c.mAnswers;
    sAnswers = &answers;
    // Copies the current hooks so that only the ones set below change; the rest keep their
    // behaviour.
    NetworkHooks hooks = GetNetworkHooks();
    hooks.hasSiteSecurityService = HasSiteSecurity;
    hooks.isSTSHost = IsSTS;
    hooks.isLoopbackTrustworthy = Loopback;
    hooks.httpsOnlyWantsUpgrade = HttpsOnly;
    hooks.httpsFirstWantsUpgrade = HttpsFirst;
    hooks.logCSPMessage = LogCSP;
    hooks.reportMixedContentUpgrade = ReportMixed;
    // Lives for one pass of the loop, so one case's hooks don't carry over into the next.
    halvane::AutoSeamOverride guard(NetworkSeam(), hooks);
    RefPtr<LoadInfo> info = new LoadInfo(c.mArgs);
    // Both outputs start with the value the case doesn't expect, so a call that leaves either of
    // them unwritten fails.
    bool upgrade = !c.mUpgrade;
    bool willCallback = true;
    EXPECT_EQ(c.mResult, BQ_ShouldSecureUpgrade(MakeURI(c.mSpec), info, nullptr, c.mAllowSTS, 0,
                                                &upgrade, nullptr, &willCallback))
        << c.mName;
    EXPECT_EQ(c.mUpgrade, upgrade) << c.mName;
    // No case expects a later callback, so the answer in upgrade is final when the call returns.
    EXPECT_FALSE(willCallback) << c.mName;
    // The mixed content case upgrades yet expects NO_UPGRADE here; that upgrade is recorded
    // through the load info's browser flag, checked below.
    EXPECT_EQ(c.mTelemetry, info->HttpsUpgradeTelemetry()) << c.mName;
    EXPECT_EQ(c.mMessages, answers.mMessages) << c.mName;
    EXPECT_EQ(c.mBrowserDidUpgrade, info->BrowserDidUpgradeInsecureRequests()) << c.mName;
    // The answers object dies at the end of this pass, so the pointer is cleared and can't dangle.
    sAnswers = nullptr;
  }
}

}  // namespace
}  // namespace halvane::net::testing

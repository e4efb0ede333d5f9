/*
 * Checks the rules of cookie storage: replacement, refusal, eviction, limits, removal, lookup
 * order and logging. Most tests use an in-memory private storage and feed it either through Set,
 * which parses a header line, or through Offer, which builds the cookie with a chosen last access.
 * An observer turns every notification into a plain record, so tests can compare what was
 * announced with what is left in the table. Time is the shared sNow, which tests move forward by
 * hand, so expiry and staleness do not depend on the real clock.
 */
#include <algorithm>
#include <set>

#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqString.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/cookie/CookieChecks.h"
#include "vazazar/cookie/CookieLogging.h"
#include "vazazar/cookie/CookieStorage.h"
#include "vazazar/cookie/SetCookieParser.h"
#include "vazazar/cookie/tests/CookieTestSupport.h"

namespace halvane::net::testing {
namespace {

// Clock values such as sNow, last access and creation time are in microseconds, while cookie
// expiry is in milliseconds. That is why sNow is divided by 1000 wherever an expiry is built.
constexpr int64_t kSecond = 1000000;
constexpr int64_t kDay = 86400 * kSecond;

// One notification: topic, action, cookie name (or batch length) and base domain.
struct Change {
  std::string mTopic;
  uint8_t mAction;
  std::string mName;
  // Stays 0 unless the action is COOKIES_BATCH_DELETED, so 0 also marks a notification about a
  // single cookie.
  uint32_t mBatch;
  std::string mBaseDomain;
  bool operator==(const Change&) const = default;
};

// Stores notifications in order of arrival, which lets tests check that an eviction is announced
// before the cookie that caused it. It also checks the notification's own contract each time.
class ChangeRecorder final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t*) override {
    bqCOMPtr<bqICookieNotification> n;
    EXPECT_EQ(aSubject->QueryInterface(bqICookieNotification::kIID,
                                       reinterpret_cast<void**>(getter_AddRefs(n))),
              BQ_OK);
    Change change{aTopic, 0, "", 0, ""};
    EXPECT_EQ(n->GetAction(&change.mAction), BQ_OK);
    bqCOMPtr<bqICookie> cookie;
    EXPECT_EQ(n->GetCookie(getter_AddRefs(cookie)), BQ_OK);
    // A notification may come without a cookie, in which case mName stays empty.
    if (cookie) {
      bqCString name;
      EXPECT_EQ(cookie->GetName(name), BQ_OK);
      change.mName.assign(name.BeginReading(), name.Length());
    }
    bqCOMPtr<bqIArray> batch;
    // Asked for every action on purpose: the batch list must be there for a batch deletion and
    // must report BQ_ERROR_NOT_AVAILABLE for anything else.
    const bqresult rv = n->GetBatchDeletedCookies(getter_AddRefs(batch));
    if (change.mAction == bqICookieNotification::COOKIES_BATCH_DELETED) {
      EXPECT_EQ(rv, BQ_OK);
      EXPECT_EQ(batch->GetLength(&change.mBatch), BQ_OK);
    } else {
      EXPECT_EQ(rv, BQ_ERROR_NOT_AVAILABLE);
    }
    bqCString base;
    EXPECT_EQ(n->GetBaseDomain(base), BQ_OK);
    change.mBaseDomain.assign(base.BeginReading(), base.Length());
    mChanges.push_back(change);
    return BQ_OK;
  }
  std::vector<Change> mChanges;

 private:
  ~ChangeRecorder() = default;
};
BQ_IMPL_ISUPPORTS(ChangeRecorder, bqIObserver)

class CookieStorageTest : public CookieTest {
 protected:
  void SetUp() override {
    CookieTest::SetUp();
    mRecorder = new ChangeRecorder();
    bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
    ASSERT_TRUE(obs);
    for (const char* topic : {"cookie-changed", "private-cookie-changed", "session-cookie-changed"}) {
      ASSERT_EQ(obs->AddObserver(mRecorder, topic, false), BQ_OK);
    }
    // A private storage announces its changes under private-cookie-changed, the topic the first
    // test expects.
    mStorage = CookiePrivateStorage::Create().get();
  }
  void TearDown() override {
    mStorage = nullptr;
    mRecorder = nullptr;
    CookieTest::TearDown();
  }

  // Parses aLine for aSpec and offers the cookie; the parser's rejection comes back.
  CookieRejection Set(const std::string& aLine, const char* aSpec = "https://www.example.com/",
                      bool aFromHttp = true) {
    bqCOMPtr<bqIURI> uri = URI(aSpec);
    SetCookieParser parser(nullptr, uri);
    CookieParseContext context;
    // The base domain is fixed, so aSpec has to name a host under example.com.
    context.mBaseDomain = "example.com";
    context.mFromHttp = aFromHttp;
    parser.Parse(context, aLine, sNow);
    EXPECT_TRUE(parser.Accepted()) << aLine;
    // None is returned here only after the expectation above has already failed the test, so it
    // cannot pass for a stored cookie.
    if (!parser.Accepted()) return CookieRejection::None;
    RefPtr<Cookie> cookie = Cookie::Create(parser.CookieData(), OriginAttributes());
    CookieAddContext add;
    add.mHostURI = uri;
    add.mCookieString = aLine;
    add.mFromHttp = aFromHttp;
    // The parser is handed over because the storage records its own refusals there. Rejection()
    // must be read after this call, or a refusal such as NonsecureOverSecure would be missed.
    mStorage->AddCookie(&parser, "example.com", OriginAttributes(), cookie, sNow, add);
    return parser.Rejection();
  }
  std::vector<std::string> Values(const std::string& aBaseDomain = "example.com",
                                  const OriginAttributes& aAttrs = OriginAttributes()) {
    std::vector<RefPtr<Cookie>> cookies;
    mStorage->CookiesForKey(aBaseDomain, aAttrs, cookies);
    std::vector<std::string> values;
    for (const RefPtr<Cookie>& c : cookies) values.push_back(c->Name() + "=" + c->Value());
    // Sorted so that expectations do not depend on the order in which the storage returns cookies.
    std::sort(values.begin(), values.end());
    return values;
  }
  // A cookie of aHost under aBaseDomain with the given last access, offered directly.
  RefPtr<Cookie> Offer(const std::string& aBaseDomain, const std::string& aName, bool aSecure,
                       int64_t aLastAccessed, const OriginAttributes& aAttrs = OriginAttributes(),
                       bool aPartitionForeign = false, const std::string& aValue = "v") {
    // No parser is involved, so a refusal shows only in the storage's contents. The cookie is
    // returned whether or not it was stored.
    CookieStruct data;
    data.name = aName;
    data.value = aValue;
    data.host = aBaseDomain;
    data.path = "/";
    data.expiry = sNow / 1000 + 365 * 86400000LL;
    data.lastAccessed = aLastAccessed;
    // Creation times are derived from the last access but kept unique, so cookies offered with the
    // same access time still have a definite order.
    data.creationTime = Cookie::NextUniqueCreationTime(aLastAccessed);
    data.updateTime = data.creationTime;
    data.isSecure = aSecure;
    data.isPartitioned = !aAttrs.mPartitionKey.empty();
    data.sameSite = SAMESITE_LAX;
    data.schemeMap = SCHEME_HTTPS;
    RefPtr<Cookie> cookie = Cookie::Create(data, aAttrs);
    CookieAddContext add;
    add.mPartitionForeign = aPartitionForeign;
    mStorage->AddCookie(nullptr, aBaseDomain, aAttrs, cookie, sNow, add);
    return cookie;
  }

  RefPtr<ChangeRecorder> mRecorder;
  RefPtr<CookieStorage> mStorage;
};

TEST_F(CookieStorageTest, IdenticalCookieWithinTheStaleThresholdOnlyTouchesLastAccess) {
  ASSERT_EQ(Set("a=1; max-age=1000"), CookieRejection::None);
  ASSERT_EQ(mRecorder->mChanges.size(), 1u);
  EXPECT_EQ(mRecorder->mChanges[0],
            (Change{"private-cookie-changed", bqICookieNotification::COOKIE_ADDED, "a", 0,
                    "example.com"}));
  std::vector<RefPtr<Cookie>> before;
  mStorage->CookiesForKey("example.com", OriginAttributes(), before);
  ASSERT_EQ(before.size(), 1u);
  const int64_t created = before[0]->CreationTime();

  sNow += 30 * kSecond;
  ASSERT_EQ(Set("a=1; max-age=1000"), CookieRejection::None);
  // The max-age is counted from a later now, so the expiry differs: a change.
  EXPECT_EQ(mRecorder->mChanges.size(), 2u);

  mRecorder->mChanges.clear();
  // Without max-age the expiry does not move with the clock, so the second b=1 is identical to the
  // first. After 30 seconds only its last access is updated, and nothing is announced.
  ASSERT_EQ(Set("b=1"), CookieRejection::None);
  sNow += 30 * kSecond;
  ASSERT_EQ(Set("b=1"), CookieRejection::None);
  EXPECT_EQ(mRecorder->mChanges.size(), 1u);  // only the first add
  std::vector<RefPtr<Cookie>> after;
  mStorage->CookiesForKey("example.com", OriginAttributes(), after);
  for (const RefPtr<Cookie>& c : after) {
    if (c->Name() == "b") {
      EXPECT_EQ(c->LastAccessed(), sNow);
    } else {
      EXPECT_EQ(c->CreationTime(), created);  // a replacement keeps it
    }
  }
  // The repeat above set the last access, so b is now 61 seconds past its last touch and 91 past
  // its creation. That is over the stale threshold, and the same cookie is announced as changed.
  sNow += 61 * kSecond;
  ASSERT_EQ(Set("b=1"), CookieRejection::None);
  EXPECT_EQ(mRecorder->mChanges.size(), 2u);  // stale: written again
  EXPECT_EQ(mRecorder->mChanges.back().mAction, bqICookieNotification::COOKIE_CHANGED);
}

TEST_F(CookieStorageTest, NonSecureCookiesCannotShadowSecureOnes) {
  ASSERT_EQ(Set("id=secret; secure; domain=example.com"), CookieRejection::None);
  EXPECT_EQ(Set("id=plain", "http://www.example.com/"), CookieRejection::NonsecureOverSecure);
  EXPECT_EQ(Set("id=plain; domain=example.com", "http://www.example.com/"),
            CookieRejection::NonsecureOverSecure);
  EXPECT_EQ(Values(), std::vector<std::string>{"id=secret"});
  // Over https the non-secure cookie may coexist (host-only) and replace (same identity).
  EXPECT_EQ(Set("id=plain"), CookieRejection::None);
  // This has the name, domain and path of the secure cookie and so overwrites it. The host-only
  // id=plain is a separate cookie, which leaves two.
  EXPECT_EQ(Set("id=replaced; domain=example.com"), CookieRejection::None);
  EXPECT_EQ(Values(), (std::vector<std::string>{"id=plain", "id=replaced"}));
}

TEST_F(CookieStorageTest, ScriptsCannotReplaceOrRemoveHttpOnlyCookies) {
  ASSERT_EQ(Set("s=http; httponly"), CookieRejection::None);
  EXPECT_EQ(Set("s=script", "https://www.example.com/", /* aFromHttp */ false),
            CookieRejection::HttpOnlyButFromScript);
  // The removal reports nothing back, so the check that follows reads the values to see that a
  // script's request left the cookie in place.
  mStorage->RemoveCookie("example.com", OriginAttributes(), "www.example.com", "s", "/",
                         /* aFromHttp */ false, false);
  EXPECT_EQ(Values(), std::vector<std::string>{"s=http"});
  EXPECT_EQ(Set("s=again; httponly"), CookieRejection::None);
  EXPECT_EQ(Values(), std::vector<std::string>{"s=again"});
  mStorage->RemoveCookie("example.com", OriginAttributes(), "www.example.com", "s", "/", true,
                         false);
  EXPECT_TRUE(Values().empty());
  EXPECT_EQ(mRecorder->mChanges.back().mAction, bqICookieNotification::COOKIE_DELETED);
}

TEST_F(CookieStorageTest, ExpiredCookiesDeleteOrAreRefused) {
  ASSERT_EQ(Set("a=1"), CookieRejection::None);
  // An expired cookie counts as a request to delete: the stored one goes, and the result is still
  // None, not a rejection.
  ASSERT_EQ(Set("a=1; max-age=0"), CookieRejection::None);
  EXPECT_TRUE(Values().empty());
  EXPECT_EQ(mRecorder->mChanges.back().mAction, bqICookieNotification::COOKIE_DELETED);
  mRecorder->mChanges.clear();
  // With no stored b there is nothing to delete, so nothing is announced either.
  ASSERT_EQ(Set("b=1; max-age=0"), CookieRejection::None);
  EXPECT_TRUE(Values().empty());
  EXPECT_TRUE(mRecorder->mChanges.empty());

  // A live cookie over a stored one that expired meanwhile is an addition with its own time.
  ASSERT_EQ(Set("c=1; max-age=10"), CookieRejection::None);
  // Eleven seconds is one more than the max-age, so c is expired but still in the table when the
  // new one arrives.
  sNow += 11 * kSecond;
  ASSERT_EQ(Set("c=2; max-age=10"), CookieRejection::None);
  EXPECT_EQ(Values(), std::vector<std::string>{"c=2"});
  const Change& last = mRecorder->mChanges.back();
  EXPECT_EQ(last.mAction, bqICookieNotification::COOKIE_ADDED);
  // The expired c leaves in a batch of one just before the new c is announced as added, not as
  // changed.
  EXPECT_EQ(mRecorder->mChanges[mRecorder->mChanges.size() - 2].mBatch, 1u);
}

TEST_F(CookieStorageTest, PerHostLimitEvictsTheStalestNonSecureCookies) {
  // Even numbers are secure and odd ones are not. c0 was used 200 seconds ago and c179 21 seconds
  // ago, so a lower number means a staler cookie.
  for (int i = 0; i < 180; ++i) {
    (void)Offer("example.com", "c" + std::to_string(i), /* aSecure */ i % 2 == 0,
                sNow - (200 - i) * kSecond);
  }
  ASSERT_EQ(mStorage->CookieCount(), 180u);
  mRecorder->mChanges.clear();
  (void)Offer("example.com", "new", false, sNow);
  // At the limit of 180 the storage trims to the quota of 150, counting the newcomer: 180 - 150 +
  // 1 = 31 go, and 180 - 31 + 1 = 150 remain.
  EXPECT_EQ(mStorage->CookieCount(), 150u);
  // The 31 non-secure cookies with the oldest access are gone (odd numbers 1 to 61).
  std::set<std::string> left;
  for (const std::string& v : Values()) left.insert(v.substr(0, v.find('=')));
  for (int i = 1; i <= 61; i += 2) EXPECT_FALSE(left.count("c" + std::to_string(i))) << i;
  // c63 is the next non-secure cookie in line and survives because 31 were enough. c0 is the
  // stalest of all but is secure, so it stays while non-secure ones can go.
  EXPECT_TRUE(left.count("c63"));
  EXPECT_TRUE(left.count("c0"));
  ASSERT_EQ(mRecorder->mChanges.size(), 2u);
  EXPECT_EQ(mRecorder->mChanges[0].mBatch, 31u);
  EXPECT_EQ(mRecorder->mChanges[1].mName, "new");
}

TEST_F(CookieStorageTest, PerHostLimitWithOnlySecureCookies) {
  for (int i = 0; i < 180; ++i) {
    (void)Offer("example.com", "s" + std::to_string(i), true, sNow - (200 - i) * kSecond);
  }
  (void)Offer("example.com", "plain", false, sNow);
  // A non-secure newcomer may not push out secure cookies, and there is nothing else to evict.
  EXPECT_EQ(mStorage->CookieCount(), 180u);  // refused
  (void)Offer("example.com", "secure", true, sNow);
  // A secure newcomer may evict secure cookies, so the 31 stalest go, s0 to s30, and the count
  // becomes 180 - 31 + 1 = 150.
  EXPECT_EQ(mStorage->CookieCount(), 150u);
  std::set<std::string> left;
  for (const std::string& v : Values()) left.insert(v.substr(0, v.find('=')));
  EXPECT_FALSE(left.count("s30"));
  EXPECT_TRUE(left.count("s31"));
  EXPECT_TRUE(left.count("secure"));
}

TEST_F(CookieStorageTest, GeneralPurgeRemovesOnlyCookiesUnusedForThePurgeAge) {
  // 3300 cookies on 300 base domains; 400 of them last used 31 to 34 days ago.
  for (int i = 0; i < 3300; ++i) {
    // Spread over 300 domains this makes 11 cookies each, far below the per-host limit, so only
    // the total can cause a purge.
    const std::string base = "site" + std::to_string(i % 300) + ".com";
    // The first 400 are one second apart with c0 the oldest, which fixes the order in which they
    // are purged. The others were used a day ago and are too recent to go.
    const int64_t used = i < 400 ? sNow - 34 * kDay + i * kSecond : sNow - kDay;
    CookieStruct data;
    data.name = "c" + std::to_string(i);
    data.value = "v";
    data.host = base;
    data.path = "/";
    data.expiry = sNow / 1000 + 86400000;
    data.lastAccessed = used;
    data.creationTime = Cookie::NextUniqueCreationTime(used);
    // Fills the table directly; the limits come into play with the Offer below, which goes through
    // AddCookie.
    mStorage->InsertCookie(base, OriginAttributes(), Cookie::Create(data, OriginAttributes()));
  }
  mRecorder->mChanges.clear();
  (void)Offer("fresh.com", "new", false, sNow);
  // 400 cookies are old enough, but the purge stops once the total is down to 3000. So c0 to c299
  // go, and the newcomer makes 3001.
  EXPECT_EQ(mStorage->CookieCount(), 3001u);
  ASSERT_EQ(mRecorder->mChanges.size(), 2u);
  EXPECT_EQ(mRecorder->mChanges[0].mBatch, 300u);
  std::vector<RefPtr<Cookie>> all;
  mStorage->GetAllCookies(all);
  std::set<std::string> names;
  for (const RefPtr<Cookie>& c : all) names.insert(c->Name());
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(names.count("c" + std::to_string(i))) << i;
  for (int i = 300; i < 3300; ++i) EXPECT_TRUE(names.count("c" + std::to_string(i))) << i;
  // The oldest time has to follow the purge: c300 is now the stalest cookie left.
  EXPECT_EQ(mStorage->OldestCookieTime(), sNow - 34 * kDay + 300 * kSecond);
}

TEST_F(CookieStorageTest, GeneralPurgeNeverTakesRecentCookies) {
  for (int i = 0; i < 3300; ++i) {
    const std::string base = "site" + std::to_string(i % 300) + ".com";
    CookieStruct data;
    data.name = "c" + std::to_string(i);
    data.host = base;
    data.path = "/";
    // The five expired cookies are also among the 100 old ones below, so they are not counted
    // twice.
    data.expiry = i < 5 ? sNow / 1000 - 1 : sNow / 1000 + 86400000;  // five expired
    data.lastAccessed = i < 100 ? sNow - 40 * kDay : sNow - kDay;
    mStorage->InsertCookie(base, OriginAttributes(), Cookie::Create(data, OriginAttributes()));
  }
  (void)Offer("fresh.com", "new", false, sNow);
  // Only the 100 old cookies go, although the total stays above 3000. Recent cookies are kept even
  // when the limit is not met.
  EXPECT_EQ(mStorage->CookieCount(), 3300u - 100u + 1u);
}

TEST_F(CookieStorageTest, PartitionByteLimitTrimsToTheCapacity) {
  OriginAttributes partition;
  partition.mPartitionKey = "(https,top.com)";
  // A cookie's size is its name plus its value, so p0 with this value takes 1002 bytes.
  const std::string kilobyte(1000, 'x');
  for (int i = 0; i < 12; ++i) {
    (void)Offer("example.com", "p" + std::to_string(i), true, sNow - (100 - i) * kSecond,
                partition, /* aPartitionForeign */ true, kilobyte);
  }
  // 12 * 1002 bytes = 12024, within 12288.
  ASSERT_EQ(mStorage->CookieCount(), 12u);
  (void)Offer("example.com", "p12", true, sNow, partition, true, kilobyte);
  // 13026 > 12288: the oldest go until at least 13026 - 10240 bytes are freed.
  EXPECT_EQ(mStorage->CookieCount(), 10u);
  std::vector<std::string> left = Values("example.com", partition);
  // The equals sign in each prefix keeps p1 from matching p10, p11 and p12, which must still be
  // there.
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& v) { return v.starts_with("p0=") ||
                                                            v.starts_with("p1=") ||
                                                            v.starts_with("p2="); }),
            0);
  // In a dry run the limit no longer removes anything, so three more cookies take the count from
  // 10 to 13.
  ASSERT_EQ(Preferences::SetBoolValue("network.cookie.chips.partitionLimitDryRun", true), BQ_OK);
  for (int i = 13; i < 16; ++i) {
    (void)Offer("example.com", "p" + std::to_string(i), true, sNow, partition, true, kilobyte);
  }
  EXPECT_EQ(mStorage->CookieCount(), 13u);
  // Unpartitioned jars have no byte limit.
  for (int i = 0; i < 16; ++i) {
    (void)Offer("example.com", "u" + std::to_string(i), true, sNow, OriginAttributes(), true,
                kilobyte);
  }
  EXPECT_EQ(Values().size(), 16u);
}

TEST_F(CookieStorageTest, LimitPreferences) {
  // Rows build on each other: each sets one preference on top of the earlier ones, and the
  // expected values describe the combined state. Reordering them changes the results.
  struct Row {
    const char* mPref;
    int32_t mValue;
    uint16_t mMaxNumber;
    uint16_t mMaxPerHost;
    uint16_t mQuota;
    // In microseconds, while the preference is in seconds: 60 becomes 60000000, and -1 becomes the
    // largest 32-bit number of seconds.
    int64_t mPurgeAge;
  };
  const int64_t defaultAge = CookieStorage::kDefaultPurgeAge;
  // Values that are out of range or contradict the other limit leave the old result in force. For
  // maxNumber, 0 and 70000 give 3000, while 65535 just fits in 16 bits. A quota of 200 exceeds the
  // maximum of 180, and a maximum of 100 is below the quota of 150, so neither takes effect.
  const Row rows[] = {
      {"network.cookie.maxNumber", 0, 3000, 180, 150, defaultAge},
      {"network.cookie.maxNumber", 70000, 3000, 180, 150, defaultAge},
      {"network.cookie.maxNumber", 65535, 65535, 180, 150, defaultAge},
      {"network.cookie.quotaPerHost", 200, 65535, 180, 150, defaultAge},
      {"network.cookie.maxPerHost", 100, 65535, 180, 150, defaultAge},
      // The stored 100 now lies above the quota and counts.
      {"network.cookie.quotaPerHost", 20, 65535, 100, 20, defaultAge},
      {"network.cookie.maxPerHost", 40, 65535, 40, 20, defaultAge},
      {"network.cookie.purgeAge", -1, 65535, 40, 20, int64_t(2147483647) * 1000000},
      {"network.cookie.purgeAge", 60, 65535, 40, 20, 60 * kSecond},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(Preferences::SetIntValue(row.mPref, row.mValue), BQ_OK);
    // The storage takes over new preference values in this call, so it has to follow each change.
    mStorage->UpdateLimitsFromPrefs();
    EXPECT_EQ(mStorage->MaxNumberOfCookies(), row.mMaxNumber) << row.mPref << row.mValue;
    EXPECT_EQ(mStorage->MaxCookiesPerHost(), row.mMaxPerHost) << row.mPref << row.mValue;
    EXPECT_EQ(mStorage->CookieQuotaPerHost(), row.mQuota) << row.mPref << row.mValue;
    EXPECT_EQ(mStorage->CookiePurgeAge(), row.mPurgeAge) << row.mPref << row.mValue;
  }
}

TEST_F(CookieStorageTest, ExactHostRemovalAndIPv6Entries) {
  (void)Offer("example.com", "a", false, sNow);
  CookieStruct data;
  data.path = "/";
  data.expiry = kNoExpiry;
  for (const char* host : {".example.com", "www.example.com", "sub.example.com"}) {
    // The name repeats the host, so the values left over show directly which hosts survived.
    data.name = host;
    data.host = host;
    mStorage->InsertCookie("example.com", OriginAttributes(),
                           Cookie::Create(data, OriginAttributes()));
  }
  permissions::OriginAttributesPattern any;
  // Removes both the host-only cookie and the .example.com domain cookie, but not those of
  // subdomains.
  mStorage->RemoveCookiesFromExactHost("example.com", "example.com", any);
  std::vector<std::string> left = Values();
  EXPECT_EQ(left, (std::vector<std::string>{"sub.example.com=", "www.example.com="}));

  data.name = "v6";
  data.host = "[::1]";
  mStorage->InsertCookie("[::1]", OriginAttributes(), Cookie::Create(data, OriginAttributes()));
  // The first argument matches no stored cookie, so the second one decides. Without its closing
  // bracket it is not a valid address and removes nothing.
  mStorage->RemoveCookiesFromExactHost("x", "[::1", any);
  EXPECT_EQ(Values("[::1]").size(), 1u);
  // The long form without brackets is the same address as [::1], so addresses are compared by
  // value and not as text.
  mStorage->RemoveCookiesFromExactHost("x", "0:0:0:0:0:0:0:1", any);
  EXPECT_TRUE(Values("[::1]").empty());

  // The cookie still carries the host [::1], so it is the entry's base domain that has to match
  // here. The removal below spells that address with capitals and an extra zero group.
  mStorage->InsertCookie("[2001:db8::1]", OriginAttributes(),
                         Cookie::Create(data, OriginAttributes()));
  mStorage->RemoveCookiesFromExactHost("x", "[2001:DB8:0::1]", any);
  EXPECT_TRUE(Values("[2001:db8::1]").empty());
}

TEST_F(CookieStorageTest, OriginAttributeRemovalAnnouncesEachCookie) {
  OriginAttributes privateAttrs;
  privateAttrs.mPrivateBrowsingId = 1;
  (void)Offer("example.com", "a", false, sNow, privateAttrs);
  (void)Offer("example.com", "b", false, sNow, privateAttrs);
  (void)Offer("other.com", "c", false, sNow, privateAttrs);
  (void)Offer("example.com", "d", false, sNow);
  mRecorder->mChanges.clear();
  permissions::OriginAttributesPattern pattern;
  // The flag makes the private browsing id a criterion. A default pattern, as in the exact-host
  // test, sets none and matches any attributes.
  pattern.mHasPrivateBrowsingId = true;
  pattern.mPrivateBrowsingId = 1;
  mStorage->RemoveCookiesWithOriginAttributes(pattern, std::string());
  EXPECT_EQ(mStorage->CookieCount(), 1u);
  // One deletion is announced for each of a, b and c, across both base domains, where evictions
  // send a single batch.
  ASSERT_EQ(mRecorder->mChanges.size(), 3u);
  for (const Change& change : mRecorder->mChanges) {
    EXPECT_EQ(change.mAction, bqICookieNotification::COOKIE_DELETED);
    EXPECT_EQ(change.mBaseDomain, "");
  }
}

TEST_F(CookieStorageTest, KeysDifferingOnlyInAttributesAreSeparateEntries) {
  OriginAttributes container;
  container.mUserContextId = 2;
  OriginAttributes partition;
  partition.mPartitionKey = "(https,top.com,f)";
  (void)Offer("example.com", "a", false, sNow);
  (void)Offer("example.com", "a", false, sNow, container);
  (void)Offer("example.com", "a", true, sNow, partition);
  // Name, host and path are the same in all three, so a key that ignored the attributes would give
  // a single entry.
  EXPECT_EQ(mStorage->TableForTesting().size(), 3u);
  EXPECT_EQ(mStorage->CookieCount(), 3u);
}

TEST_F(CookieStorageTest, EvictionSelectionAndOrders) {
  CookieDomainEntry entry{CookieDomainKey{"example.com", OriginAttributes()}, {}};
  auto add = [&](const char* aName, bool aSecure, int64_t aLast, int64_t aCreated,
                 int64_t aExpiryMs, const char* aPath = "/") {
    CookieStruct data;
    data.name = aName;
    data.path = aPath;
    data.isSecure = aSecure;
    data.lastAccessed = aLast;
    data.creationTime = aCreated;
    data.expiry = aExpiryMs;
    entry.second.push_back(Cookie::FromStruct(data, OriginAttributes()));
  };
  const int64_t nowMs = 1000000;
  add("secure-old", true, 10, 1, nowMs + 1);
  // An expiry equal to now already counts as expired; the others expire one millisecond later. Its
  // recent last access of 500 shows that expiry outranks access time.
  add("secure-expired", true, 500, 2, nowMs);
  add("plain-tie-newer", false, 20, 9, nowMs + 1);
  add("plain-tie-older", false, 20, 3, nowMs + 1);
  add("plain-recent", false, 90, 4, nowMs + 1);
  auto names = [&](const std::vector<CookiePosition>& aPositions) {
    std::vector<std::string> out;
    for (const CookiePosition& p : aPositions) out.push_back(p.Get()->Name());
    return out;
  };
  std::vector<CookiePosition> out;
  // Expired cookies come first, secure or not. Non-secure ones follow by last access, and the tie
  // at 20 goes to the earlier creation time, 3 before 9. The limit of 3 cuts off plain-recent.
  SelectStaleCookies(entry, nowMs, false, out, 3);
  EXPECT_EQ(names(out),
            (std::vector<std::string>{"secure-expired", "plain-tie-older", "plain-tie-newer"}));
  // With secure cookies allowed, secure-old takes its place by its last access of 10. The list is
  // refilled, not appended to, and a limit above the number of candidates is fine.
  SelectStaleCookies(entry, nowMs, true, out, 100);
  EXPECT_EQ(names(out), (std::vector<std::string>{"secure-expired", "secure-old",
                                                  "plain-tie-older", "plain-tie-newer",
                                                  "plain-recent"}));
  // Takes out secure-expired, which leaves secure-old as the only secure cookie. Positions
  // collected earlier are not used after this, since the next call fills the list again.
  entry.second.erase(entry.second.begin() + 1);
  SelectStaleCookies(entry, nowMs, false, out, 10);
  EXPECT_EQ(out.size(), 3u);  // the unexpired secure cookie is never a candidate

  std::vector<RefPtr<Cookie>> sending;
  auto make = [](const char* aPath, int64_t aCreated) {
    CookieStruct data;
    data.path = aPath;
    data.creationTime = aCreated;
    return Cookie::FromStruct(data, OriginAttributes());
  };
  // Longer paths go first and creation time only breaks ties. So /a, created at 0, still comes
  // after both /a/b cookies, which are ordered 2 before 5.
  sending = {make("/", 1), make("/a/b", 5), make("/a/b", 2), make("/a", 0)};
  std::sort(sending.begin(), sending.end(), CookieOrder::Sending);
  std::vector<std::string> order;
  for (const RefPtr<Cookie>& c : sending) {
    order.push_back(c->Path() + "@" + std::to_string(c->CreationTime()));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/a/b@2", "/a/b@5", "/a@0", "/@1"}));
}

TEST_F(CookieStorageTest, LookupForAHostMatchesHostPathAndSecurity) {
  ASSERT_EQ(Set("root=1; domain=example.com"), CookieRejection::None);
  ASSERT_EQ(Set("deep=1; path=/a/b"), CookieRejection::None);
  ASSERT_EQ(Set("secure=1; secure"), CookieRejection::None);
  ASSERT_EQ(Set("mid=1; path=/a"), CookieRejection::None);
  std::vector<RefPtr<Cookie>> cookies;
  mStorage->GetCookiesFromHost("example.com", OriginAttributes(), "www.example.com", "/a/b/c",
                               false, sNow / 1000, cookies);
  std::string header;
  CookieChecks::JoinCookieHeader(cookies, header);
  // They were stored as root, deep, secure, mid, so the header shows ordering by path length. The
  // secure cookie is left out because the lookup is for an insecure request.
  EXPECT_EQ(header, "deep=1; mid=1; root=1");
  cookies.clear();
  mStorage->GetCookiesFromHost("example.com", OriginAttributes(), "other.example.com", "/",
                               true, sNow / 1000, cookies);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0]->Name(), "root");
}

TEST_F(CookieStorageTest, LogFormats) {
  CookieStruct data;
  data.name = "n";
  data.value = "v";
  data.host = ".example.com";
  data.path = "/";
  data.isSession = true;
  data.expiry = kNoExpiry;
  data.creationTime = sNow;
  data.sameSite = SAMESITE_UNSET;
  data.schemeMap = SCHEME_HTTPS | SCHEME_HTTP;
  RefPtr<Cookie> session = Cookie::Create(data, OriginAttributes());
  const std::string dump = CookieLog::FormatDump(session);
  EXPECT_NE(dump.find("domain: .example.com\n"), std::string::npos) << dump;
  // The session note is followed directly by the next label, with no line break, and the expected
  // text fixes that.
  EXPECT_NE(dump.find(" (at end of session)created: "), std::string::npos) << dump;
  EXPECT_NE(dump.find("created: Tue Nov 14 22:13:20 2023 GMT"), std::string::npos) << dump;
  EXPECT_NE(dump.find("sameSite: unset\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("schemeMap 3 (http: true | https: true | file: false)\n"), std::string::npos)
      << dump;
  EXPECT_NE(dump.find("origin attributes: {empty}\n"), std::string::npos) << dump;
  // Without the leading dot the dump labels the value as host instead of domain.
  data.host = "example.com";
  OriginAttributes container;
  container.mUserContextId = 4;
  const std::string hostDump = CookieLog::FormatDump(Cookie::Create(data, container));
  EXPECT_NE(hostDump.find("host: example.com\n"), std::string::npos);
  EXPECT_NE(hostDump.find("origin attributes: ^userContextId=4\n"), std::string::npos);

  bqCOMPtr<bqIURI> uri = URI("https://www.example.com/");
  const std::string sent =
      CookieLog::FormatSuccess(CookieOperation::Read, uri, "n=v", session, false);
  EXPECT_TRUE(sent.starts_with("===== COOKIE SENT =====\nrequest URL: https://www.example.com/\n"));
  // The replacement line belongs to writes, so it must not appear for a cookie that was sent.
  EXPECT_EQ(sent.find("replaces existing cookie"), std::string::npos);
  const std::string accepted =
      CookieLog::FormatSuccess(CookieOperation::Write, uri, "n=v", session, true);
  EXPECT_NE(accepted.find("replaces existing cookie: true\n"), std::string::npos);
  const std::string refused =
      CookieLog::FormatFailure(CookieOperation::Read, uri, "n=v", "no reason");
  EXPECT_TRUE(refused.starts_with("===== COOKIE NOT SENT =====\n"));
  // The cookie string was passed in, but a failed read leaves it out of the text.
  EXPECT_EQ(refused.find("cookie string"), std::string::npos);
  EXPECT_NE(refused.find("rejected because no reason\n"), std::string::npos);
  // The value 3 aborts with this message instead of producing a text. The statement runs in a
  // child process, so the test itself goes on.
  EXPECT_DEATH((void)CookieLog::SameSiteText(3), "Invalid bqICookie sameSite value");
}

TEST_F(CookieStorageTest, DummyStorageKeepsNothingAndPrivateTransactionsRunTheCallback) {
  RefPtr<CookieStorage> dummy = CookieDummyStorage::Create().get();
  int calls = 0;
  // The dummy reports success without running the callback, so BQ_OK from it does not mean that
  // the work was done.
  EXPECT_EQ(dummy->RunInTransaction([&] { ++calls; return BQ_OK; }), BQ_OK);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(dummy->PurgeCookies(sNow, 3000, 0));
  EXPECT_STREQ(dummy->ChangeTopic(), "dummy-cookie-changed");
  // The private storage has no database but still runs the callback and passes its result on,
  // failures included.
  EXPECT_EQ(mStorage->RunInTransaction([&] { ++calls; return BQ_ERROR_FAILURE; }),
            BQ_ERROR_FAILURE);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace halvane::net::testing

/*
 * Checks the cookie record apart from the service: how a struct is normalised into a Cookie, how
 * creation times are handed out, how loaded times are corrected, when a record is stale and what
 * the interface getters answer. The tests share sNow, a clock in microseconds that they move by
 * hand, so expected times can be exact. NextUniqueCreationTime and Create share the latest
 * creation time handed out, which makes the order of calls part of what is tested.
 */
#include <set>
#include <thread>
#include <vector>

#include "kelcom/strings/bqString.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/cookie/tests/CookieTestSupport.h"

namespace halvane::net::testing {
namespace {

using CookieRecordTest = CookieTest;

// SameSite values 3 and -1 fall back to SAMESITE_UNSET, while 0, 1, 2 and 256 pass unchanged. The
// stray byte FF and the cut-off sequence C3 each become U+FFFD, the bytes EF BF BD. The partition
// key decides the session flag here, since the struct is otherwise the same in the last two rows.
TEST_F(CookieRecordTest, FromStructNormalisesSameSiteValueAndPartitionSessions) {
  struct Row {
    const char* mName;
    int32_t mSameSite;
    std::string mValue;
    std::string mPartitionKey;
    int32_t mExpectedSameSite;
    std::string mExpectedValue;
    bool mExpectedSession;
  };
  // The literals are split because a hex escape takes in every hex digit that follows: "\xFFA"
  // would be one escape too large for a char instead of the byte FF and an A.
  const Row rows[] = {
      {"samesite 3", 3, "v", "", SAMESITE_UNSET, "v", false},
      {"samesite -1", -1, "v", "", SAMESITE_UNSET, "v", false},
      {"none", 0, "v", "", 0, "v", false},
      {"lax", 1, "v", "", 1, "v", false},
      {"strict", 2, "v", "", 2, "v", false},
      {"unset", 256, "v", "", 256, "v", false},
      {"malformed utf-8", 1, "\xFF" "A", "", 1, "\xEF\xBF\xBD" "A", false},
      {"truncated sequence", 1, "a\xC3", "", 1, "a\xEF\xBF\xBD", false},
      {"internal partition", 1, "v", "about:reader.halvane", 1, "v", true},
      {"other partition", 1, "v", "(https,example.com)", 1, "v", false},
  };
  for (const Row& row : rows) {
    CookieStruct data;
    data.name = "n";
    data.value = row.mValue;
    data.sameSite = row.mSameSite;
    OriginAttributes attrs;
    attrs.mPartitionKey = row.mPartitionKey;
    RefPtr<Cookie> cookie = Cookie::FromStruct(data, attrs);
    EXPECT_EQ(cookie->SameSite(), row.mExpectedSameSite) << row.mName;
    EXPECT_EQ(cookie->Value(), row.mExpectedValue) << row.mName;
    EXPECT_EQ(cookie->IsSession(), row.mExpectedSession) << row.mName;
  }
}

TEST_F(CookieRecordTest, CreationTimesAreUniqueAndFollowLoadedFutureRecords) {
  // Getting exactly sNow needs the latest creation time to lie below sNow when the test starts.
  const int64_t a = Cookie::NextUniqueCreationTime(sNow);
  const int64_t b = Cookie::NextUniqueCreationTime(sNow);
  EXPECT_EQ(a, sNow);
  EXPECT_EQ(b, sNow + 1);
  // The clock going back still gives a larger value.
  EXPECT_EQ(Cookie::NextUniqueCreationTime(sNow - 1000), sNow + 2);

  // FromStruct does not raise the latest creation time; Create does.
  CookieStruct future;
  future.creationTime = sNow + 3600000000;
  (void)Cookie::FromStruct(future, OriginAttributes());
  // Three times have been handed out so far, hence sNow + 3. Had FromStruct raised the latest
  // time, the answer would be an hour ahead.
  EXPECT_EQ(Cookie::NextUniqueCreationTime(sNow), sNow + 3);
  RefPtr<Cookie> loaded = Cookie::Create(future, OriginAttributes());
  // Create raised the latest time to that of the future record, so the next one lies just above it
  // although the clock is an hour behind.
  EXPECT_EQ(Cookie::NextUniqueCreationTime(sNow), future.creationTime + 1);
  // A clone keeps the creation time of its source instead of drawing a new one.
  RefPtr<Cookie> clone = loaded->Clone();
  EXPECT_EQ(clone->CreationTime(), future.creationTime);
  EXPECT_EQ(clone->IdentityHash(), loaded->IdentityHash());
}

TEST_F(CookieRecordTest, CreationTimesStayUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  // Sized before the threads start, so each thread appends to its own inner vector and no lock is
  // needed.
  std::vector<std::vector<int64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(Cookie::NextUniqueCreationTime(sNow));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<int64_t> all;
  for (const std::vector<int64_t>& list : taken) {
    // Within one thread the values must rise strictly, which is checked before the set loses their
    // order.
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1], list[i]);
    all.insert(list.begin(), list.end());
  }
  // The set drops duplicates, so a size of 4 * 2000 = 8000 proves that no value was given out
  // twice.
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
}

TEST_F(CookieRecordTest, TimeFixupBringsFutureTimesBackAndCountsThem) {
  CookieStruct ahead;
  ahead.name = "a";
  ahead.creationTime = sNow + 3600000000;
  ahead.lastAccessed = sNow + 60000000;
  ahead.updateTime = sNow + 120000000;
  RefPtr<Cookie> fixed = Cookie::CreateWithTimeFixup(ahead, OriginAttributes());
  // The creation time is checked as a range because unique creation times can run ahead of the
  // clock; the other two times must land on sNow exactly.
  EXPECT_GE(fixed->CreationTime(), sNow);
  EXPECT_LT(fixed->CreationTime(), ahead.creationTime);
  EXPECT_EQ(fixed->LastAccessed(), sNow);
  EXPECT_EQ(fixed->UpdateTime(), sNow);
  // Differences are recorded in seconds: 3600000000 microseconds ahead becomes 3600. The access
  // distribution takes both the access time (60) and the update time (120), in that order.
  EXPECT_EQ(sDistributions["networking.cookie_creation_fixup_diff"], std::vector<int64_t>{3600});
  EXPECT_EQ(sDistributions["networking.cookie_access_fixup_diff"],
            (std::vector<int64_t>{60, 120}));
  EXPECT_EQ(sLabelledCounters["networking.cookie_timestamp_fixed_count/creationTime"], 1u);

  CookieStruct past = ahead;
  past.creationTime = past.lastAccessed = past.updateTime = sNow - 5;
  // Cleared so that the emptiness check below speaks for the past record alone.
  sDistributions.clear();
  RefPtr<Cookie> untouched = Cookie::CreateWithTimeFixup(past, OriginAttributes());
  EXPECT_EQ(untouched->Data(), past);
  EXPECT_TRUE(sDistributions.empty());

  // With the preference off, a creation time in the future is kept as it was loaded.
  ASSERT_EQ(Preferences::SetBoolValue("network.cookie.fixup_on_db_load", false), BQ_OK);
  RefPtr<Cookie> raw = Cookie::CreateWithTimeFixup(ahead, OriginAttributes());
  EXPECT_EQ(raw->CreationTime(), ahead.creationTime);
}

TEST_F(CookieRecordTest, StalenessComparesIn64Bits) {
  RefPtr<Cookie> cookie = Make("a", "b", "example.com");
  // The limit is exclusive at the default threshold: an age of exactly 60 seconds is still fresh,
  // one microsecond more is stale.
  sNow += 60000000;
  EXPECT_FALSE(cookie->IsStale());
  sNow += 1;
  EXPECT_TRUE(cookie->IsStale());
  ASSERT_EQ(Preferences::SetIntValue("network.cookie.staleThreshold", 5000), BQ_OK);
  // The threshold of 5000 seconds is 5000000000 microseconds, so an age of 4999 seconds is just
  // inside it. A wrapped limit of about 705 seconds would call this cookie stale.
  sNow = cookie->LastAccessed() + 4999000000;
  EXPECT_FALSE(cookie->IsStale());  // a 32-bit product would have wrapped to 705032704
  sNow = cookie->LastAccessed() + 5000000001;
  EXPECT_TRUE(cookie->IsStale());
}

TEST_F(CookieRecordTest, InterfaceAnswersDomainHostAndExpires) {
  struct Row {
    std::string mHost;
    bool mSession;
    int64_t mExpiry;
    bool mDomain;
    std::string mRawHost;
    int64_t mExpires;
  };
  // A leading dot makes a domain cookie and is dropped from the raw host. A session cookie reports
  // 0 whatever its expiry, so expiries of 0 and -7 on persistent cookies are reported as 1 and
  // stay distinct from it.
  const Row rows[] = {
      {".example.com", false, 5000, true, "example.com", 5000},
      {"example.com", false, 0, false, "example.com", 1},
      {"example.com", false, -7, false, "example.com", 1},
      {"example.com", true, 5000, false, "example.com", 0},
  };
  for (const Row& row : rows) {
    CookieStruct data;
    data.host = row.mHost;
    data.isSession = row.mSession;
    data.expiry = row.mExpiry;
    RefPtr<Cookie> cookie = Cookie::Create(data, OriginAttributes());
    bqCOMPtr<bqICookie> face;
    ASSERT_EQ(cookie->QueryInterface(bqICookie::kIID,
                                     reinterpret_cast<void**>(getter_AddRefs(face))),
              BQ_OK);
    bool domain = false;
    // Starts at a value that no row expects, so a getter that wrote nothing would be noticed.
    int64_t expires = -1;
    bqCString raw;
    ASSERT_EQ(face->GetIsDomain(&domain), BQ_OK);
    ASSERT_EQ(face->GetRawHost(raw), BQ_OK);
    ASSERT_EQ(face->GetExpires(&expires), BQ_OK);
    EXPECT_EQ(domain, row.mDomain) << row.mHost;
    EXPECT_EQ(std::string(raw.BeginReading(), raw.Length()), row.mRawHost);
    EXPECT_EQ(expires, row.mExpires) << row.mExpiry;
  }
  OriginAttributes partitioned;
  partitioned.mPartitionKey = "(https,example.com)";
  RefPtr<Cookie> cookie = Cookie::Create(CookieStruct(), partitioned);
  bool isPartitioned = false;
  ASSERT_EQ(cookie->GetIsPartitioned(&isPartitioned), BQ_OK);
  EXPECT_TRUE(isPartitioned);
  // The partition key alone makes GetIsPartitioned answer true; the raw flag mirrors the struct,
  // where it was not set.
  EXPECT_FALSE(cookie->RawIsPartitioned());
}

TEST_F(CookieRecordTest, IdentityHashAgreesWithTheRecord) {
  RefPtr<Cookie> cookie = Make("name", "v", ".example.com", "/p");
  // The hash is built from name, host and path; the value is not part of it.
  EXPECT_EQ(cookie->IdentityHash(), CookieIdentityHash("name", ".example.com", "/p"));
  EXPECT_NE(CookieIdentityHash("name", ".example.com", "/p"),
            CookieIdentityHash("name", ".example.com", "/q"));
}

}  // namespace
}  // namespace halvane::net::testing

/*
 * Checks how a principal or an origin text turns into the key a permission is stored under, and
 * how a key turns back into a principal. The permission type decides part of it: some types carry
 * a second origin after a caret, some drop the origin attributes, and some use the site instead of
 * the full host. The remaining tests cover the walk from a host up to its site and the JSON
 * patterns that select origin attributes. None of them starts the manager.
 */
#include <gtest/gtest.h>

#include "extensions/permissions/PermissionKeys.h"
#include "extensions/permissions/tests/PermissionTestSupport.h"
#include "modules/libpref/store/Preferences.h"

namespace halvane::permissions::testing {
namespace {

using PermissionKeysTest = PermissionTest;

// A site-scoped type needs both the prefix and a caret: bare "3rdPartyStorage" is not one and has
// an empty secondary key. What follows the caret need not be an origin, as "x" shows.
TEST_F(PermissionKeysTest, TypeSets) {
  EXPECT_TRUE(IsSiteScopedType("3rdPartyStorage^https://a.com"));
  EXPECT_EQ(SecondaryKey("3rdPartyStorage^https://a.com"), "https://a.com");
  EXPECT_TRUE(IsSiteScopedType("3rdPartyFrameStorage^x"));
  EXPECT_FALSE(IsSiteScopedType("3rdPartyStorage"));
  EXPECT_EQ(SecondaryKey("3rdPartyStorage"), "");
  EXPECT_TRUE(IsStrippedOriginType("cookie"));
  EXPECT_FALSE(IsStrippedOriginType(""));
  EXPECT_TRUE(IsPreloadType("https-only-load-insecure"));
  EXPECT_FALSE(IsPreloadType("ipp-vpn"));
}

TEST_F(PermissionKeysTest, KeyTexts) {
  struct Row {
    const char* mName;
    std::string mSpec;
    // The private browsing id and the container id given to the principal. By default the
    // container id is dropped from the key and the private browsing id is kept.
    uint32_t mPb, mUc;
    // mForce drops the private browsing id too. mSite cuts the host down to its site, which for
    // x.y.example.co.uk is example.co.uk and not co.uk, since co.uk is a public suffix.
    bool mForce, mSite;
    std::string mKey;
  } rows[] = {
      {"plain", "https://www.example.com/a?b#c", 0, 0, false, false, "https://www.example.com"},
      {"port kept", "http://example.com:8080/", 0, 0, false, false, "http://example.com:8080"},
      {"container stripped by default", "https://a.com", 0, 5, false, false, "https://a.com"},
      {"private browsing kept", "https://a.com", 1, 0, false, false,
       "https://a.com^privateBrowsingId=1"},
      {"forced strip", "https://a.com", 1, 5, true, false, "https://a.com"},
      {"site form", "https://x.y.example.co.uk", 0, 0, false, true, "https://example.co.uk"},
      {"site form keeps pb", "https://x.example.com", 1, 0, false, true,
       "https://example.com^privateBrowsingId=1"},
  };
  for (const Row& row : rows) {
    std::string key;
    ASSERT_EQ(KeyTextForPrincipal(P(row.mSpec, row.mPb, row.mUc), row.mForce, row.mSite, key),
              BQ_OK)
        << row.mName;
    EXPECT_EQ(key, row.mKey) << row.mName;
  }
}

// An empty key is the answer for origins that have none: file and about addresses, and a suffix
// with an unknown attribute.
TEST_F(PermissionKeysTest, ContentProcessKeys) {
  struct Row {
    const char* mOrigin;
    bool mForce, mSite;
    const char* mKey;
  } rows[] = {
      {"https://a.com", false, false, "https://a.com"},
      {"https://a.com^privateBrowsingId=1", true, false, "https://a.com"},
      {"https://x.example.com", false, true, "https://example.com"},
      {"file:///tmp/a", false, false, ""},
      {"about:blank", false, false, ""},
      {"https://a.com^bogus=1", false, false, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(KeyForOriginText(row.mOrigin, row.mForce, row.mSite), row.mKey) << row.mOrigin;
  }
  // The type matters as well as the principal: for the same origin, "cookie" gives an empty key
  // and "geo" the origin.
  EXPECT_EQ(KeyForPermissionType(P("https://a.com"), "cookie"), "");
  EXPECT_EQ(KeyForPermissionType(P("https://a.com"), "geo"), "https://a.com");
}

TEST_F(PermissionKeysTest, PrincipalFromOriginRoundTrips) {
  bqCOMPtr<bqIPrincipal> principal;
  ASSERT_EQ(
      PrincipalFromOrigin("https://a.com^privateBrowsingId=1", false, getter_AddRefs(principal)),
      BQ_OK);
  std::string origin;
  ASSERT_EQ(principal->GetOrigin(origin), BQ_OK);
  EXPECT_EQ(origin, "https://a.com^privateBrowsingId=1");
  // Just the exact text a principal would give back is accepted. "01" means 1 but would come back
  // as "1", and a caret with nothing after it would come back without the caret.
  EXPECT_EQ(
      PrincipalFromOrigin("https://a.com^privateBrowsingId=01", false, getter_AddRefs(principal)),
      BQ_ERROR_FAILURE);
  EXPECT_EQ(PrincipalFromOrigin("https://a.com^", false, getter_AddRefs(principal)),
            BQ_ERROR_FAILURE);
}

// Each step drops one label and the walk ends with null after the site, so it never reaches "com".
TEST_F(PermissionKeysTest, SubDomainWalk) {
  bqCOMPtr<bqIPrincipal> p = P("https://a.b.example.com");
  std::vector<std::string> seen;
  while (p) {
    std::string origin;
    ASSERT_EQ(p->GetOrigin(origin), BQ_OK);
    seen.push_back(origin);
    p = p->NextSubDomainPrincipal();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"https://a.b.example.com", "https://b.example.com",
                                            "https://example.com"}));
}

TEST_F(PermissionKeysTest, AttributesPatternJSON) {
  struct Row {
    std::u16string mJson;
    bool mOk;
    // Looked at just when the JSON parses. An empty pattern matches everything, and unknown
    // members are skipped even when nested. A first-party domain fails here because the attributes
    // below have none. Negative ids, trailing text, a missing brace and a lone surrogate make the
    // whole pattern invalid.
    bool mMatchesPb1;
  } rows[] = {
      {u"{}", true, true},
      {u"{\"privateBrowsingId\": 1}", true, true},
      {u" {\"privateBrowsingId\":0, \"other\": [1, {\"x\": null}]} ", true, false},
      {u"{\"firstPartyDomain\": \"a\\u00e9\"}", true, false},
      {u"not json", false, false},
      {u"{\"privateBrowsingId\": -1}", false, false},
      {u"{\"privateBrowsingId\": 1", false, false},
      {u"{\"privateBrowsingId\": 1} x", false, false},
      {u"{\"a\": \"\\ud800\"}", false, false},
  };
  OriginAttributes pb;
  pb.mPrivateBrowsingId = 1;
  for (const Row& row : rows) {
    OriginAttributesPattern pattern;
    EXPECT_EQ(pattern.InitFromJSON(row.mJson), row.mOk);
    if (row.mOk) {
      EXPECT_EQ(pattern.Matches(pb), row.mMatchesPb1);
    }
  }
  // A hundred open arrays followed by a brace: the parser has to come back with a refusal from
  // that depth.
  std::u16string deep(100, u'[');
  OriginAttributesPattern pattern;
  EXPECT_FALSE(pattern.InitFromJSON(u"{\"a\": " + deep + u"}"));
}

}  // namespace
}  // namespace halvane::permissions::testing

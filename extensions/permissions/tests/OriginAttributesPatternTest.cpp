/*
 * Checks how an OriginAttributesPattern selects origin attributes and how a partition key string
 * splits into scheme, base domain, port and foreign flag. The first test runs a table of patterns
 * against attributes built by Attrs(); the second calls the static key parser directly, on the
 * same parenthesised syntax that the part-wise patterns are matched against. Both work on plain
 * values, so the rows depend neither on each other nor on a permission manager.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "extensions/permissions/bqIPrincipal.h"

namespace halvane::permissions {
namespace {

OriginAttributes Attrs(uint32_t aUserContextId, uint32_t aPrivateBrowsingId,
                       const char* aPartitionKey) {
  OriginAttributes attrs;
  attrs.mUserContextId = aUserContextId;
  attrs.mPrivateBrowsingId = aPrivateBrowsingId;
  attrs.mPartitionKey = aPartitionKey;
  return attrs;
}

TEST(OriginAttributesPatternTest, MatchesByFieldAndPartitionKeyParts) {
  OriginAttributesPattern any;
  OriginAttributesPattern container0;
  // The value is left at its default, so the flag alone asks for container 0: user context 0
  // matches and 2 does not. Without the flag the field would not count, as in the empty pattern.
  container0.mHasUserContextId = true;
  OriginAttributesPattern privateOnly;
  privateOnly.mHasPrivateBrowsingId = true;
  privateOnly.mPrivateBrowsingId = 1;
  OriginAttributesPattern keyAndParts;  // the key decides alone
  keyAndParts.mHasPartitionKey = true;
  keyAndParts.mPartitionKey = "(https,a.test)";
  keyAndParts.mHasPartitionKeyPattern = true;
  keyAndParts.mPartitionKeyPattern.mHasBaseDomain = true;
  // Contradicts the full key on purpose, to show which one wins: "(https,a.test)" matches although
  // its base domain is not other.test, and "(https,other.test)" fails although it is.
  keyAndParts.mPartitionKeyPattern.mBaseDomain = "other.test";
  OriginAttributesPattern baseDomain;
  baseDomain.mHasPartitionKeyPattern = true;
  baseDomain.mPartitionKeyPattern.mHasBaseDomain = true;
  baseDomain.mPartitionKeyPattern.mBaseDomain = "a.test";
  OriginAttributesPattern foreignOnly;
  foreignOnly.mHasPartitionKeyPattern = true;
  // Alone, this condition turns nothing away in the rows below: the empty key and "(https,a.test)"
  // both match, though neither carries the f part.
  foreignOnly.mPartitionKeyPattern.mHasForeignByAncestorContext = true;
  foreignOnly.mPartitionKeyPattern.mForeignByAncestorContext = true;
  OriginAttributesPattern port8443;
  port8443.mHasPartitionKeyPattern = true;
  port8443.mPartitionKeyPattern.mHasPort = true;
  port8443.mPartitionKeyPattern.mPort = 8443;
  OriginAttributesPattern schemeAndForeign;
  schemeAndForeign.mHasPartitionKeyPattern = true;
  schemeAndForeign.mPartitionKeyPattern.mHasScheme = true;
  schemeAndForeign.mPartitionKeyPattern.mScheme = "https";
  // Next to a scheme the flag does count: "(https,a.test,f)" matches and "(https,a.test)" does
  // not.
  schemeAndForeign.mPartitionKeyPattern.mHasForeignByAncestorContext = true;
  schemeAndForeign.mPartitionKeyPattern.mForeignByAncestorContext = true;

  struct Case {
    const char* mName;
    // A reference, so the patterns above must outlive the table.
    const OriginAttributesPattern& mPattern;
    OriginAttributes mAttrs;
    bool mMatches;
  } cases[] = {
      {"empty pattern", any, Attrs(3, 1, "(http,x.test,81,f)"), true},
      {"container 0", container0, Attrs(0, 0, ""), true},
      {"container 0 vs 2", container0, Attrs(2, 0, ""), false},
      {"private", privateOnly, Attrs(0, 1, ""), true},
      {"not private", privateOnly, Attrs(0, 0, ""), false},
      {"key decides", keyAndParts, Attrs(0, 0, "(https,a.test)"), true},
      {"key decides against parts", keyAndParts, Attrs(0, 0, "(https,other.test)"), false},
      {"base domain", baseDomain, Attrs(0, 0, "(https,a.test)"), true},
      {"base domain with port", baseDomain, Attrs(0, 0, "(http,a.test,8080)"), true},
      {"other base domain", baseDomain, Attrs(0, 0, "(https,b.a.test)"), false},
      {"unpartitioned", baseDomain, Attrs(0, 0, ""), false},
      {"malformed key", baseDomain, Attrs(0, 0, "https,a.test"), false},
      {"foreign only, unpartitioned", foreignOnly, Attrs(0, 0, ""), true},
      {"foreign only, not foreign", foreignOnly, Attrs(0, 0, "(https,a.test)"), true},
      {"port without port", port8443, Attrs(0, 0, "(https,a.test)"), false},
      {"port", port8443, Attrs(0, 0, "(https,a.test,8443)"), true},
      {"scheme and foreign", schemeAndForeign, Attrs(0, 0, "(https,a.test,f)"), true},
      {"scheme, not foreign", schemeAndForeign, Attrs(0, 0, "(https,a.test)"), false},
      {"bad port", schemeAndForeign, Attrs(0, 0, "(https,a.test,x,f)"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.mMatches, c.mPattern.Matches(c.mAttrs)) << c.mName;
  }
}

TEST(OriginAttributesPatternTest, PartitionKeyParser) {
  // The rejected keys lack the parentheses, have a single part, put the port after the f, or name
  // a port above 65535, as 99999 does. The empty key parses, into empty parts.
  struct Case {
    const char* mKey;
    bool mParses;
    const char* mScheme;
    const char* mBaseDomain;
    int32_t mPort;
    bool mForeign;
  } cases[] = {
      {"", true, "", "", -1, false},
      {"(https,a.test)", true, "https", "a.test", -1, false},
      {"(http,a.test,8080,f)", true, "http", "a.test", 8080, true},
      {"(http,a.test,f)", true, "http", "a.test", -1, true},
      {"(a,b)", true, "a", "b", -1, false},
      {"(ab)", false, "", "", -1, false},
      {"https,a.test", false, "", "", -1, false},
      {"(http,a.test,f,81)", false, "", "", -1, false},
      {"(http,a.test,99999)", false, "", "", -1, false},
  };
  for (const Case& c : cases) {
    std::string scheme;
    std::string baseDomain;
    // Port and foreign start at values that a key without them must overwrite: "(https,a.test)"
    // has to turn 0 into -1 and true into false.
    int32_t port = 0;
    bool foreign = true;
    EXPECT_EQ(c.mParses,
              OriginAttributes::ParsePartitionKey(c.mKey, scheme, baseDomain, port, foreign))
        << c.mKey;
    // After a failed parse the outputs are not compared; the parts in those rows are fillers.
    if (!c.mParses) continue;
    EXPECT_EQ(c.mScheme, scheme) << c.mKey;
    EXPECT_EQ(c.mBaseDomain, baseDomain) << c.mKey;
    EXPECT_EQ(c.mPort, port) << c.mKey;
    EXPECT_EQ(c.mForeign, foreign) << c.mKey;
  }
}

}  // namespace
}  // namespace halvane::permissions

// The security principals the permission manager reasons about, until the principal code of the
// script bridge exists: origin attributes with their suffix syntax, and one small interface with
// the content, system, null and expanded kinds. Principals are immutable and thread-safe; the
// manager makes them on the main thread and on its database thread.
//
// Where this departs from the full principal interface: only the members the permission manager
// reads exist; the origin of a URI is its scheme, host and non-default port (hosts without a
// name, such as about: and file:, keep their whole spec without the reference); the suffix knows
// the user-context id, the private-browsing id, the first-party domain and the partition key.
#ifndef EXTENSIONS_PERMISSIONS_BQIPRINCIPAL_H_
#define EXTENSIONS_PERMISSIONS_BQIPRINCIPAL_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"

class bqIURI;

namespace halvane::permissions {

// The attributes that set an origin apart beside its URI. The suffix lists the non-default ones
// as "^" then "name=value" pairs joined by "&", in the order of the fields; values escape "%",
// "&", "=" and "^" as "%XX".
struct OriginAttributes {
  uint32_t mUserContextId = 0;
  uint32_t mPrivateBrowsingId = 0;
  std::string mFirstPartyDomain;
  std::string mPartitionKey;

  bool operator==(const OriginAttributes&) const = default;
  std::string CreateSuffix() const;
  // False for anything that is not a suffix CreateSuffix could have written (the empty text is
  // the default attributes).
  bool PopulateFromSuffix(std::string_view aSuffix);
  // Splits "origin^suffix" at the first "^"; false when the suffix part is malformed.
  bool PopulateFromOrigin(std::string_view aOrigin, std::string& aOriginNoSuffix);
  // Splits a partition key "(scheme,baseDomain[,port][,f])" into its parts; the port is -1 and
  // the foreign-by-ancestor flag false unless the key has them. An empty key gives empty parts.
  // When partition keys are not site-based the whole key is the base domain. False for a key of
  // another shape.
  static bool ParsePartitionKey(std::string_view aKey, std::string& aScheme,
                                std::string& aBaseDomain, int32_t& aPort, bool& aForeign);
};

// The parts of a partition key a pattern selects; unset parts match anything.
struct PartitionKeyPattern {
  bool mHasScheme = false;
  std::string mScheme;
  bool mHasBaseDomain = false;
  std::string mBaseDomain;
  bool mHasPort = false;
  int32_t mPort = -1;
  bool mHasForeignByAncestorContext = false;
  bool mForeignByAncestorContext = false;
};

// The fields an origin-attributes pattern sets; unset fields match anything.
struct OriginAttributesPattern {
  bool mHasUserContextId = false;
  uint32_t mUserContextId = 0;
  bool mHasPrivateBrowsingId = false;
  uint32_t mPrivateBrowsingId = 0;
  bool mHasFirstPartyDomain = false;
  std::string mFirstPartyDomain;
  bool mHasPartitionKey = false;
  std::string mPartitionKey;
  // Looked at only without mPartitionKey.
  bool mHasPartitionKeyPattern = false;
  PartitionKeyPattern mPartitionKeyPattern;

  bool Matches(const OriginAttributes& aAttrs) const;
  // Reads the pattern's JSON object ({"userContextId": 1, "firstPartyDomain": "a.b", ...});
  // false for text that is not such an object, an unknown member or a value of the wrong type.
  bool InitFromJSON(std::u16string_view aJSON);
};

class bqIPrincipal : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xf75f502d, 0x79fd, 0x48be, {0xa0, 0x79, 0xe5, 0xa7, 0xb8, 0xf8, 0x0c, 0x8b}})
  enum class Kind : uint8_t { Content, System, Null, Expanded };

  virtual Kind GetKind() const = 0;
  // originNoSuffix + originSuffix.
  virtual bqresult GetOrigin(std::string& aOrigin) = 0;
  virtual bqresult GetOriginNoSuffix(std::string& aOrigin) = 0;
  virtual bqresult GetOriginSuffix(std::string& aSuffix) = 0;
  // Null for the system and expanded kinds.
  virtual bqresult GetURI(bqIURI** aURI) = 0;
  virtual const OriginAttributes& Attributes() const = 0;
  // The URI's spec for content principals, the "hlv-nullprincipal:" spec for null ones, empty for
  // the system and expanded kinds.
  virtual bqresult GetAsciiSpec(std::string& aSpec) = 0;
  // The registrable domain of a content principal's host; BQ_ERROR_NOT_AVAILABLE for the other
  // kinds and for hosts without one.
  virtual bqresult GetBaseDomain(std::string& aBaseDomain) = 0;
  // The domain a content principal was given beside its URI, or null.
  virtual bqresult GetDomain(bqIURI** aDomain) = 0;
  // Expanded principals: the principals they stand for; empty for the other kinds.
  virtual const std::vector<bqCOMPtr<bqIPrincipal>>& AllowList() const = 0;
  // The principal of the next shorter host (a.b.example.com -> b.example.com -> example.com),
  // or null at the base domain, for hosts without a base domain and for the other kinds.
  virtual bqCOMPtr<bqIPrincipal> NextSubDomainPrincipal() = 0;
  // Whether aOther falls under this principal for a permission: same scheme, port and attributes
  // (the isolation preferences strip both ids as for keys); same host, or with !aExactHost a
  // host of aOther below this one's.
  virtual bool EqualsForPermission(bqIPrincipal* aOther, bool aExactHost) = 0;
  // Whether aURI is third-party to this principal: a different site.
  virtual bqresult IsThirdPartyURI(bqIURI* aURI, bool* aResult) = 0;

  bool IsSystemPrincipal() const { return GetKind() == Kind::System; }
  bool IsNullPrincipal() const { return GetKind() == Kind::Null; }
  bool IsExpandedPrincipal() const { return GetKind() == Kind::Expanded; }
  uint32_t PrivateBrowsingId() const { return Attributes().mPrivateBrowsingId; }
  bool IsInPrivateBrowsing() const { return Attributes().mPrivateBrowsingId != 0; }
};

// A content principal for aURI with aAttrs; a null principal for "hlv-nullprincipal" URIs.
// BQ_ERROR_INVALID_ARG without a URI.
bqresult CreateContentPrincipal(bqIURI* aURI, const OriginAttributes& aAttrs,
                                bqIPrincipal** aResult);
// BQ_NewURI of aSpec, then CreateContentPrincipal.
bqresult CreateContentPrincipalFromSpec(std::string_view aSpec, const OriginAttributes& aAttrs,
                                        bqIPrincipal** aResult);
// CreateContentPrincipal with a domain URI beside the principal's own (null for none).
bqresult CreateContentPrincipalWithDomain(bqIURI* aURI, const OriginAttributes& aAttrs,
                                          bqIURI* aDomain, bqIPrincipal** aResult);
bqCOMPtr<bqIPrincipal> SystemPrincipal();
bqCOMPtr<bqIPrincipal> CreateNullPrincipal();
// A null principal whose spec and origin are aURI's spec.
bqCOMPtr<bqIPrincipal> CreateNullPrincipalFromURI(bqIURI* aURI, const OriginAttributes& aAttrs);
bqCOMPtr<bqIPrincipal> CreateExpandedPrincipal(std::vector<bqCOMPtr<bqIPrincipal>> aAllowList,
                                               const OriginAttributes& aAttrs = {});
// The same principal with another private-browsing id (content principals only, else null).
bqCOMPtr<bqIPrincipal> CloneWithPrivateBrowsingId(bqIPrincipal* aPrincipal, uint32_t aId);

}  // namespace halvane::permissions

#endif  // EXTENSIONS_PERMISSIONS_BQIPRINCIPAL_H_

// Stateless questions of cookie handling shared by the cookie service, the document cookie
// accessor and the cookie store: host and path matching, the base domain that keys a jar, the
// schemes cookies work in, same-site inclusion, partition rules, the Cookie header and the
// expiry caps. Everything runs on the caller's thread and reads preferences from their mirrors.
#ifndef VAZAZAR_COOKIE_COOKIECHECKS_H_
#define VAZAZAR_COOKIE_COOKIECHECKS_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "vazazar/cookie/Cookie.h"

class bqIURI;
class bqIEffectiveTLDService;

namespace halvane::net {

class SetCookieParser;

inline constexpr uint32_t BEHAVIOR_ACCEPT = 0;
inline constexpr uint32_t BEHAVIOR_REJECT_FOREIGN = 1;
inline constexpr uint32_t BEHAVIOR_REJECT = 2;
inline constexpr uint32_t BEHAVIOR_LIMIT_FOREIGN = 3;
inline constexpr uint32_t BEHAVIOR_REJECT_TRACKER = 4;
inline constexpr uint32_t BEHAVIOR_PARTITION_FOREIGN = 5;

inline constexpr uint32_t ACCESS_DEFAULT = 0;
inline constexpr uint32_t ACCESS_ALLOW = 1;
inline constexpr uint32_t ACCESS_DENY = 2;
inline constexpr uint32_t ACCESS_SESSION = 8;

// A partition key "(scheme,site[,port][,f])" taken apart.
struct PartitionKeyParts {
  std::string mScheme;
  std::string mBaseDomain;
  int32_t mPort = -1;
  bool mForeignByAncestor = false;
};

// What a document contributes to a document.cookie assignment, gathered by the document code.
struct DocumentCookieInputs {
  bqCOMPtr<bqIURI> mHostURI;  // the URI of the document's principal
  bool mHasInnerWindow = true;
  bool mForeign = false;                     // the window is third-party to the host URI
  bool mPartitionsForeign = false;           // jar behaviour partitions foreign cookies
  bool mUsesStorageAccess = false;
  bool mOnExceptionList = false;             // the load's isOn3PCBExceptionList flag
  bool mPrivateBrowsing = false;
  bool mContentPrincipal = true;
  uint32_t mCookiePermission = ACCESS_DEFAULT;
  OriginAttributes mAttrs;                   // of the effective cookie principal
  OriginAttributes mPartitionedAttrs;        // of the partitioned principal
};

namespace CookieChecks {

// The cookie's raw host is aHost, or it is a domain cookie and aHost ends with its dotted host.
bool HostMatches(const Cookie& aCookie, std::string_view aHost);
// Domain matching between two cookie hosts (leading dots stand for domain cookies).
bool HostDomainMatches(std::string_view aCookieHost, std::string_view aHost);
bool PathInScope(std::string_view aCookiePath, std::string_view aRequestPath);

// The URI's host with an IPv6 literal in brackets.
bqresult BracketedHostOf(bqIURI* aURI, std::string& aHost);
bqresult BaseDomainForURI(bqIEffectiveTLDService* aTLD, bqIURI* aURI, std::string& aBaseDomain,
                          bool* aRequireHostMatch);
bqresult BaseDomainForHost(bqIEffectiveTLDService* aTLD, std::string_view aHost,
                           std::string& aBaseDomain);

bool SchemeAllowsCookies(bqIURI* aURI);
// 2 https, 1 http, 4 file, 0 unreadable; any other scheme stops the process.
uint8_t SchemeBit(bqIURI* aURI);

// Whether aHost is in the comma-separated host list of the string preference aPrefName.
bool HostListedInPref(std::string_view aHost, const char* aPrefName);

// SameSite inclusion of a cross-site request.
bool CrossSiteCookieAllowed(bqIURI* aHostURI, int32_t aSameSite, bool aCookiePartitioned,
                            bool aPartitionForeign, bool aInPrivateBrowsing,
                            bool aUsingStorageAccess, bool aOnExceptionList);
bool CrossSiteCookieAllowed(const Cookie& aCookie, bqIURI* aHostURI, bool aPartitionForeign,
                            bool aInPrivateBrowsing, bool aUsingStorageAccess,
                            bool aOnExceptionList);

bool ParsePartitionKey(std::string_view aKey, PartitionKeyParts& aParts);
// A first-party partitioned cookie set without the Partitioned attribute.
bool IsUnattributedFirstPartyPartitioned(const Cookie& aCookie, std::string_view aBaseDomain,
                                         const OriginAttributes& aAttrs);
// aPartitionForeign: the relevant jar settings partition foreign cookies.
bool CountsTowardPartitionLimit(const Cookie& aCookie, bool aPartitionForeign);

// name=value (or the value alone) per cookie, "; " between; empty cookies skipped.
void JoinCookieHeader(const std::vector<RefPtr<Cookie>>& aCookies, std::string& aHeader);

// Milliseconds; the cap is "network.cookie.maxageCap" seconds (0: none).
int64_t CapExpiry(int64_t aNowMs, int64_t aExpiryMs);
int64_t ExpiryFromMaxAge(int64_t aNowMs, int64_t aMaxAgeSeconds);

// A document.cookie assignment turned into a record, or null when any check refuses it.
RefPtr<Cookie> MakeDocumentCookie(SetCookieParser& aParser, const DocumentCookieInputs& aInputs,
                                  std::string_view aCookieText, int64_t aNowUs,
                                  bqIEffectiveTLDService* aTLD, std::string& aBaseDomain,
                                  OriginAttributes& aAttrs);

}  // namespace CookieChecks

}  // namespace halvane::net

#endif  // VAZAZAR_COOKIE_COOKIECHECKS_H_

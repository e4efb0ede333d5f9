/*
 * Decides whether a cookie fits a host, path, scheme, partition or cross-site request, and works
 * out base domains, expiry times and the Cookie header text. The functions share no mutable state;
 * their answers rest on the arguments and the current preference values. Unreadable input ends in
 * an error code, false or null, except that SchemeBit crashes on a scheme it does not know.
 * MakeDocumentCookie ties several of them together: it checks scheme, text and base domain before
 * the parser runs, then applies the site's permission and builds the record last.
 */
#include "vazazar/cookie/CookieChecks.h"

#include <limits>

#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqString.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/Assertions.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/cookie/CookieNeighbours.h"
#include "vazazar/cookie/SetCookieParser.h"
#include "vazazar/dns/bqIEffectiveTLDService.h"

namespace halvane::net::CookieChecks {

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string ToStd(const bqACString& aText) {
  return std::string(aText.BeginReading(), aText.Length());
}

// aOk tells a scheme that could not be read, including that of a null URI, from one that was.
std::string SchemeOf(bqIURI* aURI, bool* aOk) {
  bqCString scheme;
  *aOk = aURI && BQ_SUCCEEDED(aURI->GetScheme(scheme));
  return *aOk ? ToStd(scheme) : std::string();
}

}  // namespace

bool HostMatches(const Cookie& aCookie, std::string_view aHost) {
  if (aCookie.RawHost() == aHost) return true;
  const std::string& host = aCookie.Host();
  return aCookie.IsDomain() && aHost.size() >= host.size() &&
         aHost.substr(aHost.size() - host.size()) == host;
}

bool HostDomainMatches(std::string_view aCookieHost, std::string_view aHost) {
  std::string_view raw = aCookieHost;
  if (!raw.empty() && raw[0] == '.') raw.remove_prefix(1);
  std::string_view other = aHost;
  if (!other.empty() && other[0] == '.') other.remove_prefix(1);
  if (raw == other) return true;
  return !aCookieHost.empty() && aCookieHost[0] == '.' && aHost.size() >= aCookieHost.size() &&
         aHost.substr(aHost.size() - aCookieHost.size()) == aCookieHost;
}

bool PathInScope(std::string_view aCookiePath, std::string_view aRequestPath) {
  if (aCookiePath.empty()) return false;
  if (aCookiePath == aRequestPath) return true;
  if (aRequestPath.size() < aCookiePath.size() ||
      aRequestPath.substr(0, aCookiePath.size()) != aCookiePath) {
    return false;
  }
  // Equal paths have returned above, so the request path is longer here and the index is in range.
  // The match must end at a slash: "/foo" covers "/foo/bar" but not "/foobar", and "/foo/" brings
  // its own.
  return aCookiePath.back() == '/' || aRequestPath[aCookiePath.size()] == '/';
}

bqresult BracketedHostOf(bqIURI* aURI, std::string& aHost) {
  bqAutoCString host;
  bqresult rv = aURI->GetAsciiHost(host);
  if (BQ_FAILED(rv)) return rv;
  const std::string_view text(host.BeginReading(), host.Length());
  // A colon marks an IPv6 literal: "::1" becomes "[::1]", and a host already in brackets stays as
  // it is. front() is reached after find succeeded, so text is not empty there.
  if (text.find(':') != std::string_view::npos && text.front() != '[') {
    aHost.reserve(text.size() + 2);
    aHost.assign(1, '[').append(text).push_back(']');
  } else {
    aHost.assign(text);
  }
  return BQ_OK;
}

// IP addresses and single labels such as "localhost" have no registrable domain. They become their
// own base domain, and aRequireHostMatch tells the caller so; MakeDocumentCookie hands that flag
// to the parser.
bqresult BaseDomainForURI(bqIEffectiveTLDService* aTLD, bqIURI* aURI, std::string& aBaseDomain,
                          bool* aRequireHostMatch) {
  *aRequireHostMatch = false;
  bqAutoCString base;
  bqresult rv = aTLD->GetBaseDomain(aURI, 0, base);
  if (rv == BQ_ERROR_HOST_IS_IP_ADDRESS || rv == BQ_ERROR_INSUFFICIENT_DOMAIN_LEVELS) {
    *aRequireHostMatch = true;
    rv = BracketedHostOf(aURI, aBaseDomain);
  } else if (BQ_SUCCEEDED(rv)) {
    aBaseDomain.assign(base.BeginReading(), base.Length());
  }
  if (BQ_FAILED(rv)) return rv;
  if (aBaseDomain == ".") return BQ_ERROR_INVALID_ARG;
  // An empty base domain is accepted for file URIs, which may have no host, and refused for other
  // schemes.
  if (aBaseDomain.empty()) {
    bool isFile = false;
    if (BQ_FAILED(aURI->SchemeIs("file", &isFile)) || !isFile) return BQ_ERROR_INVALID_ARG;
  }
  return BQ_OK;
}

bqresult BaseDomainForHost(bqIEffectiveTLDService* aTLD, std::string_view aHost,
                           std::string& aBaseDomain) {
  if (aHost == ".") return BQ_ERROR_INVALID_ARG;
  const bool domain = !aHost.empty() && aHost[0] == '.';
  std::string_view host = domain ? aHost.substr(1) : aHost;
  bqCString base;
  bqresult rv = aTLD->GetBaseDomainFromHost(bqCString(host.data(), host.size()), 0, base);
  if (rv == BQ_ERROR_HOST_IS_IP_ADDRESS || rv == BQ_ERROR_INSUFFICIENT_DOMAIN_LEVELS) {
    if (domain) return BQ_ERROR_INVALID_ARG;
    aBaseDomain.assign(host);
    return BQ_OK;
  }
  if (BQ_SUCCEEDED(rv)) aBaseDomain = ToStd(base);
  return rv;
}

bool SchemeAllowsCookies(bqIURI* aURI) {
  if (!aURI) return false;
  // Asked in place: every request asks, and copying the scheme out costs more than the tests.
  for (const char* scheme : {"https", "http", "file"}) {
    bool is = false;
    if (BQ_SUCCEEDED(aURI->SchemeIs(scheme, &is)) && is) return true;
  }
  return false;
}

// Ask SchemeAllowsCookies first wherever the scheme is not already known to be one of these three.
uint8_t SchemeBit(bqIURI* aURI) {
  bool ok = false;
  const std::string scheme = SchemeOf(aURI, &ok);
  if (!ok) return SCHEME_UNSET;
  if (scheme == "https") return SCHEME_HTTPS;
  if (scheme == "http") return SCHEME_HTTP;
  if (scheme == "file") return SCHEME_FILE;
  HLV_CRASH("Unsupported scheme type");
}

// An empty host or unreadable preference counts as not listed. Items are trimmed and compared
// whole, ignoring ASCII case: in "a.com, B.org" the host "b.org" is found and "x.b.org" is not.
bool HostListedInPref(std::string_view aHost, const char* aPrefName) {
  bqCString list;
  if (aHost.empty() || BQ_FAILED(Preferences::GetCStringInto(aPrefName, list))) return false;
  std::string_view rest(list.BeginReading(), list.Length());
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // After the last item rest must become empty explicitly: npos + 1 wraps to 0, which would
    // start the same item again without end.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() != aHost.size()) continue;
    bool same = true;
    for (size_t i = 0; i < item.size() && same; ++i) {
      same = AsciiLower(item[i]) == AsciiLower(aHost[i]);
    }
    if (same) return true;
  }
  return false;
}

bool CrossSiteCookieAllowed(bqIURI* aHostURI, int32_t aSameSite, bool aCookiePartitioned,
                            bool aPartitionForeign, bool aInPrivateBrowsing,
                            bool aUsingStorageAccess, bool aOnExceptionList) {
  int32_t sameSite = aSameSite;
  if (sameSite == SAMESITE_UNSET) {
    std::string host;
    if (aHostURI) (void)BracketedHostOf(aHostURI, host);  // an unreadable host is not listed
    // An empty host is never found in the list, so without a readable host the preference alone
    // decides between Lax and None.
    const bool lax =
        StaticPrefMirrors::network_cookie_sameSite_laxByDefault() &&
        !HostListedInPref(host, "network.cookie.sameSite.laxByDefault.disabledHosts");
    sameSite = lax ? SAMESITE_LAX : SAMESITE_NONE;
  }
  // Where foreign cookies are partitioned, a cookie with no exemption is refused once opt-in
  // partitioning is on, either generally or through the private-browsing preference. Passing this
  // step is not enough: the cookie must still count as None below.
  if (aPartitionForeign) {
    const bool exempt = aCookiePartitioned || aUsingStorageAccess || aOnExceptionList;
    if (!exempt) {
      if (StaticPrefMirrors::network_cookie_cookieBehavior_optInPartitioning()) return false;
      if (aInPrivateBrowsing &&
          StaticPrefMirrors::network_cookie_cookieBehavior_optInPartitioning_pbmode()) {
        return false;
      }
    }
  }
  return sameSite == SAMESITE_NONE;
}

bool CrossSiteCookieAllowed(const Cookie& aCookie, bqIURI* aHostURI, bool aPartitionForeign,
                            bool aInPrivateBrowsing, bool aUsingStorageAccess,
                            bool aOnExceptionList) {
  // Both partition flags must hold for the exemption; a cookie with just one of them is treated as
  // unpartitioned.
  return CrossSiteCookieAllowed(aHostURI, aCookie.SameSite(),
                                aCookie.IsPartitioned() && aCookie.RawIsPartitioned(),
                                aPartitionForeign, aInPrivateBrowsing, aUsingStorageAccess,
                                aOnExceptionList);
}

// Accepts two to four fields, such as "(https,example.com)" or "(https,example.com,8443,f)".
// aParts may be partly filled when a later field fails, so use it only after true.
bool ParsePartitionKey(std::string_view aKey, PartitionKeyParts& aParts) {
  if (aKey.size() < 2 || aKey.front() != '(' || aKey.back() != ')') return false;
  std::string_view inner = aKey.substr(1, aKey.size() - 2);
  std::vector<std::string_view> fields;
  while (true) {
    size_t comma = inner.find(',');
    fields.push_back(inner.substr(0, comma));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
    if (fields.size() > 4) return false;
  }
  if (fields.size() < 2 || fields.size() > 4 || fields[0].empty() || fields[1].empty()) {
    return false;
  }
  aParts = PartitionKeyParts();
  aParts.mScheme.assign(fields[0]);
  aParts.mBaseDomain.assign(fields[1]);
  for (size_t i = 2; i < fields.size(); ++i) {
    std::string_view field = fields[i];
    if (field == "f" && i == fields.size() - 1) {
      aParts.mForeignByAncestor = true;
      continue;
    }
    // Five digits at most keep port at 99999 or below, well inside int32_t, until the range check.
    if (i != 2 || field.empty() || field.size() > 5) return false;
    int32_t port = 0;
    for (char c : field) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + (c - '0');
    }
    if (port > 65535) return false;
    aParts.mPort = port;
  }
  return true;
}

bool IsUnattributedFirstPartyPartitioned(const Cookie& aCookie, std::string_view aBaseDomain,
                                         const OriginAttributes& aAttrs) {
  // An attribute set without a partition key, or with one that does not parse, answers false.
  if (aCookie.RawIsPartitioned() || aAttrs.mPartitionKey.empty()) return false;
  PartitionKeyParts parts;
  if (!ParsePartitionKey(aAttrs.mPartitionKey, parts)) return false;
  return aBaseDomain == parts.mBaseDomain && !parts.mForeignByAncestor;
}

bool CountsTowardPartitionLimit(const Cookie& aCookie, bool aPartitionForeign) {
  return StaticPrefMirrors::network_cookie_CHIPS_enabled() &&
         StaticPrefMirrors::network_cookie_chips_partitionLimitEnabled() &&
         aCookie.IsPartitioned() && aCookie.RawIsPartitioned() && aPartitionForeign;
}

void JoinCookieHeader(const std::vector<RefPtr<Cookie>>& aCookies, std::string& aHeader) {
  // An upper bound: separators are counted for each cookie even where none is written, so the
  // appends below need no reallocation.
  size_t length = aHeader.size();
  for (const RefPtr<Cookie>& cookie : aCookies) {
    length += cookie->Name().size() + cookie->Value().size() + 3;  // "=" and "; "
  }
  aHeader.reserve(length);
  for (const RefPtr<Cookie>& cookie : aCookies) {
    if (cookie->Name().empty() && cookie->Value().empty()) continue;
    // Testing the header rather than the loop position leaves no stray separator after skipped
    // cookies and continues text already in aHeader. "a=1" and a nameless "x" give "a=1; x".
    if (!aHeader.empty()) aHeader += "; ";
    if (!cookie->Name().empty()) {
      aHeader += cookie->Name();
      aHeader += '=';
    }
    aHeader += cookie->Value();
  }
}

int64_t CapExpiry(int64_t aNowMs, int64_t aExpiryMs) {
  // Going through uint32_t keeps the cap between 0 and 4294967295, so cap * 1000 fits in int64_t.
  const int64_t cap = uint32_t(StaticPrefMirrors::network_cookie_maxageCap());
  if (cap == 0) return aExpiryMs;
  int64_t limit;
  // The addend is positive, so overflow means the limit lies beyond any int64_t expiry and nothing
  // needs cutting. With now 1000000 and a cap of 3600, an expiry of 9000000 comes back as 4600000.
  if (__builtin_add_overflow(aNowMs, cap * 1000, &limit)) return aExpiryMs;
  return aExpiryMs < limit ? aExpiryMs : limit;
}

// The cap applies to the seconds, before they are scaled. With now 1000000 and a cap of 3600, a
// max-age of 7200 gives 4600000, 60 gives 1060000 and -1 gives 999000, which is already past.
int64_t ExpiryFromMaxAge(int64_t aNowMs, int64_t aMaxAgeSeconds) {
  const int64_t cap = uint32_t(StaticPrefMirrors::network_cookie_maxageCap());
  const int64_t seconds = cap != 0 && aMaxAgeSeconds >= cap ? cap : aMaxAgeSeconds;
  int64_t millis, result;
  if (__builtin_mul_overflow(seconds, int64_t(1000), &millis) ||
      __builtin_add_overflow(aNowMs, millis, &result)) {
    return std::numeric_limits<int64_t>::max();
  }
  return result;
}

// aBaseDomain and aAttrs are written just before a finished cookie is returned; after null they
// still hold what the caller put there.
RefPtr<Cookie> MakeDocumentCookie(SetCookieParser& aParser, const DocumentCookieInputs& aInputs,
                                  std::string_view aCookieText, int64_t aNowUs,
                                  bqIEffectiveTLDService* aTLD, std::string& aBaseDomain,
                                  OriginAttributes& aAttrs) {
  bqIURI* hostURI = aParser.HostURI();
  if (!hostURI || !SchemeAllowsCookies(hostURI)) return nullptr;
  const bool blockUnicode = StaticPrefMirrors::network_cookie_blockUnicode();
  // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and always
  // caught by c <= 0x08. Tab (0x09) is the one ASCII control character let through.
  for (unsigned char c : aCookieText) {
    if ((blockUnicode && c >= 0x80) || c <= 0x08 || (c >= 0x0A && c <= 0x1F) || c == 0x7F) {
      return nullptr;
    }
  }
  std::string baseDomain;
  bool requireHostMatch = false;
  if (!aTLD || BQ_FAILED(BaseDomainForURI(aTLD, hostURI, baseDomain, &requireHostMatch))) {
    return nullptr;
  }
  if (!aInputs.mHasInnerWindow) return nullptr;

  CookieParseContext context;
  context.mBaseDomain = baseDomain;
  context.mRequireHostMatch = requireHostMatch;
  context.mFromHttp = false;
  context.mIsForeign = aInputs.mForeign;
  context.mPartitionedForeign =
      aInputs.mForeign && aInputs.mPartitionsForeign && !aInputs.mUsesStorageAccess;
  context.mIsPrivate = aInputs.mPrivateBrowsing;
  context.mForcePartitioned = aInputs.mOnExceptionList;
  aParser.Parse(context, aCookieText, GetCookieHooks().nowMicros());
  if (!aParser.Accepted()) return nullptr;

  if (aInputs.mContentPrincipal) {
    // The permission is consulted after parsing, so "cookie-rejected" is sent for text the parser
    // had accepted.
    if (aInputs.mCookiePermission == ACCESS_DENY) {
      if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
        (void)obs->NotifyObservers(hostURI, "cookie-rejected", nullptr);  // observers' own
      }
      return nullptr;
    }
    if (aInputs.mCookiePermission == ACCESS_SESSION) aParser.CookieData().isSession = true;
  }
  // The partitioned attributes need both the CHIPS preference and a cookie parsed as partitioned.
  // The caller receives the same set through aAttrs.
  const OriginAttributes& attrs =
      StaticPrefMirrors::network_cookie_CHIPS_enabled() && aParser.CookieData().isPartitioned
          ? aInputs.mPartitionedAttrs
          : aInputs.mAttrs;
  RefPtr<Cookie> cookie = Cookie::Create(aParser.CookieData(), attrs);
  cookie->SetLastAccessed(aNowUs);
  cookie->SetCreationTime(Cookie::NextUniqueCreationTime(aNowUs));
  // Copied from the creation time rather than aNowUs, so both times are equal whatever
  // NextUniqueCreationTime returned.
  cookie->SetUpdateTime(cookie->CreationTime());
  aBaseDomain = baseDomain;
  aAttrs = attrs;
  return cookie;
}

}  // namespace halvane::net::CookieChecks

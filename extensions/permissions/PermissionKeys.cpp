/*
 * Turns principals and origin texts into the keys that permissions are stored and sent under, and
 * stored keys back into principals. KeyTextForPrincipal and OriginKey give the table's key and
 * report errors, while the KeyFor functions give content-process keys and answer with an empty
 * string when none can be made. Both kinds pass through StripAttributes, so the isolation
 * preferences act on them alike. KeyForPermissionType picks the stripping and the site form from
 * the type's name.
 */
#include "extensions/permissions/PermissionKeys.h"

#include <functional>

#include "kelcom/strings/bqString.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/dns/EffectiveTLDService.h"

namespace halvane::permissions {

namespace {

constexpr std::string_view kSiteScopedPrefixes[] = {"3rdPartyStorage^", "3rdPartyFrameStorage^"};

bqCOMPtr<bqIEffectiveTLDService> TLDService() {
  bqCOMPtr<bqIEffectiveTLDService> service;
  if (BQ_FAILED(halvane::net::EffectiveTLDService::GetOrCreate(
          bqIEffectiveTLDService::kIID, reinterpret_cast<void**>(getter_AddRefs(service))))) {
    return nullptr;
  }
  return service;
}

// aSite is written only on success, so a caller that falls back on failure still has its earlier
// text.
bqresult SiteOf(bqIURI* aURI, std::string& aSite) {
  bqCOMPtr<bqIEffectiveTLDService> tld = TLDService();
  if (!tld || !aURI) return BQ_ERROR_FAILURE;
  bqAutoCString site;
  BQ_TRY(tld->GetSite(aURI, site));
  aSite.assign(site.BeginReading(), site.Length());
  return BQ_OK;
}

// The principal's suffix, parsed, stripped and written again.
bqresult StrippedSuffix(bqIPrincipal* aPrincipal, bool aForceStrip, std::string& aSuffix) {
  std::string suffix;
  BQ_TRY(aPrincipal->GetOriginSuffix(suffix));
  OriginAttributes attrs;
  if (!attrs.PopulateFromSuffix(suffix)) return BQ_ERROR_FAILURE;
  // Clearing the ids on the parsed form and writing the suffix anew avoids editing the text by
  // hand.
  StripAttributes(attrs, aForceStrip);
  aSuffix = attrs.CreateSuffix();
  return BQ_OK;
}

}  // namespace

bool IsStrippedOriginType(std::string_view aType) {
  return aType == "cookie" || aType == "https-only-load-insecure" || aType == "ipp-vpn";
}

bool IsSiteScopedType(std::string_view aType) {
  return aType.starts_with(kSiteScopedPrefixes[0]) || aType.starts_with(kSiteScopedPrefixes[1]);
}

bool IsPreloadType(std::string_view aType) {
  return aType == "cookie" || aType == "https-only-load-insecure";
}

// "3rdPartyStorage^abc" gives "abc". The result points into aType and must not outlive it.
std::string_view SecondaryKey(std::string_view aType) {
  for (std::string_view prefix : kSiteScopedPrefixes) {
    if (aType.starts_with(prefix)) return aType.substr(prefix.size());
  }
  return std::string_view();
}

// An id survives only when its own preference is on and nothing forces the stripping; the other
// attributes are not touched.
void StripAttributes(OriginAttributes& aAttrs, bool aForceStrip) {
  if (aForceStrip || !StaticPrefMirrors::permissions_isolateBy_userContext()) {
    aAttrs.mUserContextId = 0;
  }
  if (aForceStrip || !StaticPrefMirrors::permissions_isolateBy_privateBrowsing()) {
    aAttrs.mPrivateBrowsingId = 0;
  }
}

// The origin form is the origin without its suffix plus the stripped suffix; the site form puts
// the site in place of the origin. Table lookups compare these texts byte for byte, so a change
// here makes stored rows unreachable.
bqresult KeyTextForPrincipal(bqIPrincipal* aPrincipal, bool aForceStrip, bool aSiteScoped,
                             std::string& aKey) {
  if (!aPrincipal) return BQ_ERROR_INVALID_ARG;
  std::string suffix;
  if (!aSiteScoped) {
    BQ_TRY(aPrincipal->GetOriginNoSuffix(aKey));
    BQ_TRY(StrippedSuffix(aPrincipal, aForceStrip, suffix));
    aKey += suffix;
    return BQ_OK;
  }
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(aPrincipal->GetURI(getter_AddRefs(uri)));
  // A missing URI or service is an error; only a site lookup that fails takes the fallback below.
  if (!uri || !TLDService()) return BQ_ERROR_FAILURE;
  std::string site;
  if (BQ_FAILED(SiteOf(uri, site))) {
    // Without a site the key is the full origin, its attributes unstripped.
    return aPrincipal->GetOrigin(aKey);
  }
  BQ_TRY(StrippedSuffix(aPrincipal, aForceStrip, suffix));
  aKey = site + suffix;
  return BQ_OK;
}

bqresult PrincipalFromOrigin(std::string_view aOrigin, bool aForceStrip, bqIPrincipal** aResult) {
  *aResult = nullptr;
  OriginAttributes attrs;
  std::string noSuffix;
  if (!attrs.PopulateFromOrigin(aOrigin, noSuffix)) return BQ_ERROR_FAILURE;
  StripAttributes(attrs, aForceStrip);
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(BQ_NewURI(getter_AddRefs(uri), bqCString(noSuffix.data(), noSuffix.size())));
  bqCOMPtr<bqIPrincipal> principal;
  // A URI that parses but gives no content principal is reported as a null result with BQ_OK,
  // which is why callers test both the code and the pointer.
  if (BQ_FAILED(CreateContentPrincipal(uri, attrs, getter_AddRefs(principal)))) {
    return BQ_OK;
  }
  *aResult = principal.forget();
  return BQ_OK;
}

// Only http and https origins get a key with text in it. Others give the empty string, the same
// key the preload types have.
std::string KeyForOriginText(std::string_view aOrigin, bool aForceStrip, bool aSiteScoped) {
  if (!aOrigin.starts_with("http:") && !aOrigin.starts_with("https:")) return std::string();
  OriginAttributes attrs;
  std::string noSuffix;
  if (!attrs.PopulateFromOrigin(aOrigin, noSuffix)) return std::string();
  StripAttributes(attrs, aForceStrip);
  // When no site can be found the origin stays in place, but its attributes are stripped here,
  // unlike in the fallback of KeyTextForPrincipal.
  if (aSiteScoped) {
    bqCOMPtr<bqIURI> uri;
    std::string site;
    if (BQ_SUCCEEDED(BQ_NewURI(getter_AddRefs(uri), bqCString(noSuffix.data(), noSuffix.size()))) &&
        BQ_SUCCEEDED(SiteOf(uri, site))) {
      noSuffix = site;
    }
  }
  return noSuffix + attrs.CreateSuffix();
}

std::string KeyForPrincipal(bqIPrincipal* aPrincipal, bool aForceStrip, bool aSiteScoped) {
  std::string origin;
  if (!aPrincipal || BQ_FAILED(aPrincipal->GetOrigin(origin))) return std::string();
  return KeyForOriginText(origin, aForceStrip, aSiteScoped);
}

// The preload test has to come first: those types share the empty key whatever the principal, even
// a null one.
std::string KeyForPermissionType(bqIPrincipal* aPrincipal, std::string_view aType) {
  if (IsPreloadType(aType)) return std::string();
  return KeyForPrincipal(aPrincipal, IsStrippedOriginType(aType), IsSiteScopedType(aType));
}

// mText is declared before mHash and so is initialised first; the hash is taken from the text
// already moved in.
OriginKey::OriginKey(std::string aText)
    : mText(std::move(aText)), mHash(uint32_t(std::hash<std::string_view>()(mText))) {}

// Null is returned exactly when *aResult holds a failure. aResult itself must not be null.
RefPtr<OriginKey> OriginKey::ForPrincipal(bqIPrincipal* aPrincipal, bool aForceStrip,
                                          bool aSiteScoped, bqresult* aResult) {
  std::string text;
  *aResult = KeyTextForPrincipal(aPrincipal, aForceStrip, aSiteScoped, text);
  if (BQ_FAILED(*aResult)) return nullptr;
  return RefPtr<OriginKey>(new OriginKey(std::move(text)));
}

}  // namespace halvane::permissions

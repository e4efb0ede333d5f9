/*
 * Implements the identities that permissions are keyed by: content, system, null and expanded
 * principals, with the origin attributes that set otherwise equal origins apart. The factory
 * functions at the end build the objects and hand them out reference-counted. A full origin is the
 * part without suffix followed by the text CreateSuffix makes, and PopulateFromOrigin takes such a
 * string apart again. PrincipalBase supplies answers for principals that are not tied to a web
 * origin; ContentPrincipalImpl replaces them using the URI and the effective-TLD service. Two
 * prefs decide whether user context and private browsing ids count when principals are compared.
 */
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <vector>

#include "extensions/permissions/bqIPrincipal.h"
#include "kelcom/strings/bqString.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/dns/EffectiveTLDService.h"

namespace halvane::permissions {

namespace {

std::string ToStd(const bqACString& aText) {
  return std::string(aText.BeginReading(), aText.Length());
}

bool NeedsEscape(char aChar) {
  return aChar == '%' || aChar == '&' || aChar == '=' || aChar == '^';
}

// Escapes the characters that have a meaning in a suffix, so that PopulateFromSuffix can split on
// them without looking inside values. A caret, 0x5E, becomes "%5E".
void AppendEscaped(std::string& aOut, std::string_view aValue) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char c : aValue) {
    if (NeedsEscape(c)) {
      aOut += '%';
      aOut += kHex[uint8_t(c) >> 4];
      aOut += kHex[uint8_t(c) & 15];
    } else {
      aOut += c;
    }
  }
}

// Lower-case digits are refused because AppendEscaped writes upper case only.
int HexValue(char aChar) {
  if (aChar >= '0' && aChar <= '9') return aChar - '0';
  if (aChar >= 'A' && aChar <= 'F') return aChar - 'A' + 10;
  return -1;
}

// Only escapes CreateSuffix writes are accepted, so that one attribute set has one suffix.
bool Unescape(std::string_view aValue, std::string& aOut) {
  aOut.clear();
  for (size_t i = 0; i < aValue.size(); ++i) {
    const char c = aValue[i];
    if (NeedsEscape(c) && c != '%') return false;
    if (c != '%') {
      aOut += c;
      continue;
    }
    // Two digits must follow the percent sign: "%5" has size 2 and is refused at i = 0, while
    // "%5E" passes.
    if (i + 2 >= aValue.size()) return false;
    const int high = HexValue(aValue[i + 1]);
    const int low = HexValue(aValue[i + 2]);
    if (high < 0 || low < 0) return false;
    const char decoded = char(high * 16 + low);
    // "%41" is well formed but decodes to "A", which is never written escaped; accepting it would
    // give one value two spellings.
    if (!NeedsEscape(decoded)) return false;
    aOut += decoded;
    i += 2;
  }
  return true;
}

// A decimal 32-bit unsigned number without sign, leading zeros or excess digits.
bool ParseId(std::string_view aText, uint32_t& aValue) {
  // Ten digits at most keep the sum far inside 64 bits, so the range test after the loop is
  // reliable: 4294967295 passes and 4294967296 fails. aValue is written only on success.
  if (aText.empty() || aText.size() > 10 || (aText.size() > 1 && aText[0] == '0')) return false;
  uint64_t value = 0;
  for (char c : aText) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
  }
  if (value > UINT32_MAX) return false;
  aValue = uint32_t(value);
  return true;
}

// True picks the pref for private browsing ids, false the one for user context ids.
bool IdIsolation(bool aPrivateBrowsing) {
  return aPrivateBrowsing ? StaticPrefMirrors::permissions_isolateBy_privateBrowsing()
                          : StaticPrefMirrors::permissions_isolateBy_userContext();
}

bqCOMPtr<bqIEffectiveTLDService> TLDService() {
  bqCOMPtr<bqIEffectiveTLDService> service;
  if (BQ_FAILED(halvane::net::EffectiveTLDService::GetOrCreate(
          bqIEffectiveTLDService::kIID, reinterpret_cast<void**>(getter_AddRefs(service))))) {
    return nullptr;
  }
  return service;
}

// Reference counting and the default answers: no base domain, no domain, equal only to itself and
// third party to any URI. The count starts at 0, so a new object must go into a smart pointer or
// get an AddRef at once. The destructor is protected so that outside code ends an object only
// through Release.
class PrincipalBase : public bqIPrincipal {
 public:
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (aIID.Equals(bqIPrincipal::kIID) || aIID.Equals(bqISupports::kIID)) {
      // The reference is taken before the pointer is handed out, because the caller owns what it
      // receives.
      AddRef();
      *aResult = static_cast<bqIPrincipal*>(this);
      return BQ_OK;
    }
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override {
    // The count is kept in a local variable since mRefCnt is gone once the object has deleted
    // itself.
    const uint32_t count = --mRefCnt;
    if (count == 0) {
      delete this;
    }
    return count;
  }
  const OriginAttributes& Attributes() const override { return mAttrs; }
  const std::vector<bqCOMPtr<bqIPrincipal>>& AllowList() const override { return mAllowList; }
  // Built on the virtual GetOriginNoSuffix, so subclasses supply only their own part and the
  // suffix is appended the same way for each kind.
  bqresult GetOrigin(std::string& aOrigin) override {
    std::string suffix;
    BQ_TRY(GetOriginNoSuffix(aOrigin));
    BQ_TRY(GetOriginSuffix(suffix));
    aOrigin += suffix;
    return BQ_OK;
  }
  bqresult GetOriginSuffix(std::string& aSuffix) override {
    aSuffix = mAttrs.CreateSuffix();
    return BQ_OK;
  }
  // Hands over a reference that the caller must release. Success does not mean there is a URI:
  // principals built without one give null.
  bqresult GetURI(bqIURI** aURI) override {
    *aURI = bqCOMPtr<bqIURI>(mURI).forget();
    return BQ_OK;
  }
  bqresult GetAsciiSpec(std::string& aSpec) override {
    aSpec.clear();
    return BQ_OK;
  }
  bqresult GetBaseDomain(std::string&) override { return BQ_ERROR_NOT_AVAILABLE; }
  bqresult GetDomain(bqIURI** aDomain) override {
    *aDomain = nullptr;
    return BQ_OK;
  }
  bqCOMPtr<bqIPrincipal> NextSubDomainPrincipal() override { return nullptr; }
  bool EqualsForPermission(bqIPrincipal* aOther, bool) override { return aOther == this; }
  bqresult IsThirdPartyURI(bqIURI*, bool* aResult) override {
    *aResult = true;
    return BQ_OK;
  }

 protected:
  virtual ~PrincipalBase() = default;
  std::atomic<uint32_t> mRefCnt{0};
  OriginAttributes mAttrs;
  bqCOMPtr<bqIURI> mURI;
  std::vector<bqCOMPtr<bqIPrincipal>> mAllowList;
};

// The origin, scheme, host and port are worked out once by CreateContentPrincipal and stay fixed.
// An empty mHost marks an origin without a host, and a port of -1 means that the URI names none.
class ContentPrincipalImpl final : public PrincipalBase {
 public:
  ContentPrincipalImpl(bqIURI* aURI, const OriginAttributes& aAttrs, std::string aOriginNoSuffix,
                       std::string aScheme, std::string aHost, int32_t aPort)
      : mOriginNoSuffix(std::move(aOriginNoSuffix)),
        mScheme(std::move(aScheme)),
        mHost(std::move(aHost)),
        mPort(aPort) {
    mURI = aURI;
    mAttrs = aAttrs;
  }
  Kind GetKind() const override { return Kind::Content; }
  bqresult GetOriginNoSuffix(std::string& aOrigin) override {
    aOrigin = mOriginNoSuffix;
    return BQ_OK;
  }
  bqresult GetAsciiSpec(std::string& aSpec) override {
    bqAutoCString spec;
    BQ_TRY(mURI->GetAsciiSpec(spec));
    aSpec = ToStd(spec);
    return BQ_OK;
  }
  bqresult GetBaseDomain(std::string& aBaseDomain) override {
    if (mHost.empty()) return BQ_ERROR_NOT_AVAILABLE;
    bqCOMPtr<bqIEffectiveTLDService> tld = TLDService();
    if (!tld) return BQ_ERROR_NOT_AVAILABLE;
    bqAutoCString base;
    BQ_TRY(tld->GetBaseDomain(mURI, 0, base));
    aBaseDomain = ToStd(base);
    return BQ_OK;
  }
  bqresult GetDomain(bqIURI** aDomain) override {
    *aDomain = bqCOMPtr<bqIURI>(mDomain).forget();
    return BQ_OK;
  }
  // Called only by CreateContentPrincipalWithDomain, before the new object reaches its caller. The
  // domain plays no part in EqualsForPermission.
  void SetDomain(bqIURI* aDomain) { mDomain = aDomain; }
  bqCOMPtr<bqIPrincipal> NextSubDomainPrincipal() override {
    if (mHost.empty()) return nullptr;
    bqCOMPtr<bqIEffectiveTLDService> tld = TLDService();
    if (!tld) return nullptr;
    bqAutoCString next;
    if (BQ_FAILED(tld->GetNextSubDomain(bqCString(mHost.data(), mHost.size()), next)) ||
        next.IsEmpty()) {
      return nullptr;
    }
    std::string spec = mScheme + "://" + ToStd(next);
    if (mPort != -1) spec += ":" + std::to_string(mPort);
    bqCOMPtr<bqIPrincipal> result;
    if (BQ_FAILED(CreateContentPrincipalFromSpec(spec, mAttrs, getter_AddRefs(result)))) {
      return nullptr;
    }
    return result;
  }
  bool EqualsForPermission(bqIPrincipal* aOther, bool aExactHost) override {
    if (!aOther || aOther->GetKind() != Kind::Content) return false;
    // The cast relies on ContentPrincipalImpl being the only class that reports Kind::Content.
    auto* other = static_cast<ContentPrincipalImpl*>(aOther);
    // Works on copies, because an id whose isolation pref is off is set to 0 on both sides and so
    // drops out of the comparison. The first-party domain and partition key are compared
    // regardless of these prefs.
    OriginAttributes mine = mAttrs, theirs = other->mAttrs;
    for (OriginAttributes* attrs : {&mine, &theirs}) {
      if (!IdIsolation(false)) attrs->mUserContextId = 0;
      if (!IdIsolation(true)) attrs->mPrivateBrowsingId = 0;
    }
    if (!(mine == theirs) || mScheme != other->mScheme || mPort != other->mPort) return false;
    // Without hosts there is no subdomain relation, so the whole origins have to agree.
    if (mHost.empty() || other->mHost.empty()) return mOriginNoSuffix == other->mOriginNoSuffix;
    if (mHost == other->mHost) return true;
    if (aExactHost) return false;
    const std::string& host = other->mHost;
    return host.size() > mHost.size() &&
           host.compare(host.size() - mHost.size(), mHost.size(), mHost) == 0 &&
           host[host.size() - mHost.size() - 1] == '.';
  }
  // Third party means a different site, so two subdomains of one site are not third party to each
  // other. If a site cannot be determined the call fails and *aResult is not set.
  bqresult IsThirdPartyURI(bqIURI* aURI, bool* aResult) override {
    bqCOMPtr<bqIEffectiveTLDService> tld = TLDService();
    if (!aURI || !tld) return BQ_ERROR_FAILURE;
    bqAutoCString mine, theirs;
    BQ_TRY(tld->GetSite(mURI, mine));
    BQ_TRY(tld->GetSite(aURI, theirs));
    *aResult = !mine.EqualsString(theirs);
    return BQ_OK;
  }

 private:
  std::string mOriginNoSuffix;
  std::string mScheme;
  std::string mHost;
  int32_t mPort;
  bqCOMPtr<bqIURI> mDomain;
};

class SystemPrincipalImpl final : public PrincipalBase {
 public:
  Kind GetKind() const override { return Kind::System; }
  bqresult GetOriginNoSuffix(std::string& aOrigin) override {
    aOrigin = "[System Principal]";
    return BQ_OK;
  }
};

// An opaque origin. Those made from a serial have no URI and are distinct within the process: the
// first is "hlv-nullprincipal:{0000000000000001}". Those made from a URI take its spec as origin,
// so equal URIs share an origin string though not an object.
class NullPrincipalImpl final : public PrincipalBase {
 public:
  explicit NullPrincipalImpl(uint64_t aSerial) {
    char text[64];
    snprintf(text, sizeof(text), "hlv-nullprincipal:{%016llx}", (unsigned long long)aSerial);
    mOrigin = text;
  }
  NullPrincipalImpl(bqIURI* aURI, const OriginAttributes& aAttrs, std::string aSpec)
      : mOrigin(std::move(aSpec)) {
    mURI = aURI;
    mAttrs = aAttrs;
  }
  Kind GetKind() const override { return Kind::Null; }
  bqresult GetOriginNoSuffix(std::string& aOrigin) override {
    aOrigin = mOrigin;
    return BQ_OK;
  }
  bqresult GetAsciiSpec(std::string& aSpec) override {
    aSpec = mOrigin;
    return BQ_OK;
  }

 private:
  std::string mOrigin;
};

class ExpandedPrincipalImpl final : public PrincipalBase {
 public:
  ExpandedPrincipalImpl(std::vector<bqCOMPtr<bqIPrincipal>> aAllowList,
                        const OriginAttributes& aAttrs) {
    mAllowList = std::move(aAllowList);
    mAttrs = aAttrs;
  }
  Kind GetKind() const override { return Kind::Expanded; }
  bqresult GetOriginNoSuffix(std::string& aOrigin) override {
    aOrigin = "[Expanded Principal [";
    for (size_t i = 0; i < mAllowList.size(); ++i) {
      std::string origin;
      // Uses each entry's full origin including its suffix; this principal's own suffix follows
      // after the closing brackets through GetOrigin. Entries are dereferenced without a test, so
      // the allow list must not contain null.
      BQ_TRY(mAllowList[i]->GetOrigin(origin));
      aOrigin += (i ? ", " : "") + origin;
    }
    aOrigin += "]]";
    return BQ_OK;
  }
};

std::atomic<uint64_t> sNullSerial{0};

}  // namespace

std::string OriginAttributes::CreateSuffix() const {
  std::string out;
  // The first field is introduced by a caret and later ones by "&". User context 2 with partition
  // key "(https,example.com)" gives "^userContextId=2&partitionKey=(https,example.com)". Zero ids
  // and empty strings are left out, so default attributes have an empty suffix.
  auto add = [&](const char* aName, std::string_view aValue) {
    out += out.empty() ? "^" : "&";
    out += aName;
    out += '=';
    AppendEscaped(out, aValue);
  };
  if (mUserContextId) add("userContextId", std::to_string(mUserContextId));
  if (mPrivateBrowsingId) add("privateBrowsingId", std::to_string(mPrivateBrowsingId));
  if (!mFirstPartyDomain.empty()) add("firstPartyDomain", mFirstPartyDomain);
  if (!mPartitionKey.empty()) add("partitionKey", mPartitionKey);
  return out;
}

// The strict inverse of CreateSuffix. The attributes are reset first, and after a false result
// they may be partly filled and must not be used.
bool OriginAttributes::PopulateFromSuffix(std::string_view aSuffix) {
  *this = OriginAttributes();
  if (aSuffix.empty()) return true;
  // A lone caret is refused, because default attributes are written as an empty suffix.
  if (aSuffix[0] != '^' || aSuffix.size() == 1) return false;
  std::string_view rest = aSuffix.substr(1);
  int lastField = -1;
  while (true) {
    const size_t end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view name = pair.substr(0, eq);
    std::string value;
    // An empty value is refused, as CreateSuffix would have left the field out; the zero tests on
    // the ids below exist for the same reason.
    if (!Unescape(pair.substr(eq + 1), value) || value.empty()) return false;
    int field;
    if (name == "userContextId") {
      field = 0;
      if (!ParseId(value, mUserContextId) || !mUserContextId) return false;
    } else if (name == "privateBrowsingId") {
      field = 1;
      if (!ParseId(value, mPrivateBrowsingId) || !mPrivateBrowsingId) return false;
    } else if (name == "firstPartyDomain") {
      field = 2;
      mFirstPartyDomain = value;
    } else if (name == "partitionKey") {
      field = 3;
      mPartitionKey = value;
    } else {
      return false;
    }
    // Fields in their order, each once: one attribute set has exactly one suffix.
    if (field <= lastField) return false;
    lastField = field;
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  return true;
}

bool OriginAttributes::PopulateFromOrigin(std::string_view aOrigin, std::string& aOriginNoSuffix) {
  // Splits at the first caret, which stays with the suffix. An origin without one yields default
  // attributes and counts as valid.
  const size_t caret = aOrigin.find('^');
  aOriginNoSuffix = std::string(aOrigin.substr(0, caret));
  return PopulateFromSuffix(caret == std::string_view::npos ? std::string_view()
                                                            : aOrigin.substr(caret));
}

bool OriginAttributes::ParsePartitionKey(std::string_view aKey, std::string& aScheme,
                                         std::string& aBaseDomain, int32_t& aPort,
                                         bool& aForeign) {
  aScheme.clear();
  aBaseDomain.clear();
  aPort = -1;
  aForeign = false;
  if (aKey.empty()) return true;
  // With the pref off the key is the bare base domain, so scheme, port and flag keep their
  // defaults.
  if (!StaticPrefMirrors::privacy_dynamic_firstparty_use_site()) {
    aBaseDomain.assign(aKey);
    return true;
  }
  // The shortest accepted form is "(a,b)", five characters. A full one such as
  // "(https,example.com,8443,f)" splits into four parts and gives port 8443 with the foreign flag
  // set.
  if (aKey.size() < 5 || aKey.front() != '(' || aKey.back() != ')') return false;
  std::vector<std::string_view> parts;
  std::string_view inner = aKey.substr(1, aKey.size() - 2);
  while (true) {
    const size_t comma = inner.find(',');
    parts.push_back(inner.substr(0, comma));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  if (parts.size() < 2 || parts.size() > 4) return false;
  aScheme.assign(parts[0]);
  aBaseDomain.assign(parts[1]);
  for (size_t i = 2; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    // The flag counts only in last place. In "(https,example.com,f,80)" the "f" falls through to
    // the port check below and is refused as a non-digit.
    if (part == "f" && i == parts.size() - 1) {
      aForeign = true;
      continue;
    }
    // The port comes before the flag and is a decimal number.
    if (i != 2 || part.empty() || part.size() > 5) return false;
    int32_t port = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + (c - '0');
    }
    if (port > 65535) return false;
    aPort = port;
  }
  return true;
}

// Fields whose mHas flag is unset place no condition on the attributes.
bool OriginAttributesPattern::Matches(const OriginAttributes& aAttrs) const {
  if ((mHasUserContextId && mUserContextId != aAttrs.mUserContextId) ||
      (mHasPrivateBrowsingId && mPrivateBrowsingId != aAttrs.mPrivateBrowsingId) ||
      (mHasFirstPartyDomain && mFirstPartyDomain != aAttrs.mFirstPartyDomain)) {
    return false;
  }
  // An exact partition key takes precedence; the pattern for its parts is then not looked at.
  if (mHasPartitionKey) return mPartitionKey == aAttrs.mPartitionKey;
  const PartitionKeyPattern& pattern = mPartitionKeyPattern;
  if (!mHasPartitionKeyPattern ||
      (!pattern.mHasScheme && !pattern.mHasBaseDomain && !pattern.mHasPort)) {
    return true;
  }
  // Unpartitioned attributes cannot satisfy a pattern that asks for a scheme, base domain or port.
  // A key that does not parse is likewise no match.
  if (aAttrs.mPartitionKey.empty()) return false;
  std::string scheme;
  std::string baseDomain;
  int32_t port = -1;
  bool foreign = false;
  if (!OriginAttributes::ParsePartitionKey(aAttrs.mPartitionKey, scheme, baseDomain, port,
                                           foreign)) {
    return false;
  }
  return (!pattern.mHasScheme || pattern.mScheme == scheme) &&
         (!pattern.mHasBaseDomain || pattern.mBaseDomain == baseDomain) &&
         (!pattern.mHasPort || pattern.mPort == port) &&
         (!pattern.mHasForeignByAncestorContext || pattern.mForeignByAncestorContext == foreign);
}

bqresult CreateContentPrincipal(bqIURI* aURI, const OriginAttributes& aAttrs,
                                bqIPrincipal** aResult) {
  *aResult = nullptr;
  if (!aURI) return BQ_ERROR_INVALID_ARG;
  bqAutoCString scheme;
  BQ_TRY(aURI->GetScheme(scheme));
  // Such a URI yields a new null principal with its own serial; neither the URI nor aAttrs is
  // carried over. CreateNullPrincipalFromURI is the call that keeps both.
  if (scheme.EqualsLiteral("hlv-nullprincipal")) {
    *aResult = CreateNullPrincipal().forget();
    return BQ_OK;
  }
  bqAutoCString host;
  int32_t port = -1;
  std::string origin;
  // With a host the origin is scheme, host and port, so path and query drop out. Otherwise the
  // whole spec without its fragment serves as origin.
  if (BQ_SUCCEEDED(aURI->GetAsciiHost(host)) && !host.IsEmpty()) {
    bqAutoCString hostPort;
    BQ_TRY(aURI->GetAsciiHostPort(hostPort));
    BQ_TRY(aURI->GetPort(&port));
    origin = ToStd(scheme) + "://" + ToStd(hostPort);
  } else {
    bqAutoCString spec;
    BQ_TRY(aURI->GetSpecIgnoringRef(spec));
    origin = ToStd(spec);
    // Makes sure the host is empty even if the failed getter wrote to it, since the methods of
    // ContentPrincipalImpl test mHost for emptiness.
    host.Truncate();
  }
  RefPtr<bqIPrincipal> principal =
      new ContentPrincipalImpl(aURI, aAttrs, std::move(origin), ToStd(scheme), ToStd(host), port);
  *aResult = principal.forget();
  return BQ_OK;
}

bqresult CreateContentPrincipalFromSpec(std::string_view aSpec, const OriginAttributes& aAttrs,
                                        bqIPrincipal** aResult) {
  *aResult = nullptr;
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(BQ_NewURI(getter_AddRefs(uri), bqCString(aSpec.data(), aSpec.size())));
  return CreateContentPrincipal(uri, aAttrs, aResult);
}

bqCOMPtr<bqIPrincipal> SystemPrincipal() {
  // Created once, on the first call, and C++ guarantees this also when threads race. A single
  // instance is needed because the inherited EqualsForPermission compares by identity.
  static bqIPrincipal* const sSystem = [] {
    bqIPrincipal* p = new SystemPrincipalImpl();
    p->AddRef();  // lives as long as the process
    return p;
  }();
  return bqCOMPtr<bqIPrincipal>(sSystem);
}

bqCOMPtr<bqIPrincipal> CreateNullPrincipal() {
  return bqCOMPtr<bqIPrincipal>(new NullPrincipalImpl(++sNullSerial));
}

bqCOMPtr<bqIPrincipal> CreateNullPrincipalFromURI(bqIURI* aURI, const OriginAttributes& aAttrs) {
  bqAutoCString spec;
  if (!aURI || BQ_FAILED(aURI->GetAsciiSpec(spec))) return nullptr;
  return bqCOMPtr<bqIPrincipal>(new NullPrincipalImpl(aURI, aAttrs, ToStd(spec)));
}

bqCOMPtr<bqIPrincipal> CreateExpandedPrincipal(std::vector<bqCOMPtr<bqIPrincipal>> aAllowList,
                                               const OriginAttributes& aAttrs) {
  return bqCOMPtr<bqIPrincipal>(new ExpandedPrincipalImpl(std::move(aAllowList), aAttrs));
}

bqresult CreateContentPrincipalWithDomain(bqIURI* aURI, const OriginAttributes& aAttrs,
                                          bqIURI* aDomain, bqIPrincipal** aResult) {
  BQ_TRY(CreateContentPrincipal(aURI, aAttrs, aResult));
  // CreateContentPrincipal can return a null principal, which has no domain to set; the kind test
  // also makes the cast below valid.
  if (aDomain && (*aResult)->GetKind() == bqIPrincipal::Kind::Content) {
    static_cast<ContentPrincipalImpl*>(*aResult)->SetDomain(aDomain);
  }
  return BQ_OK;
}

// Rebuilds the principal from its URI with only the private browsing id replaced. A domain set
// through CreateContentPrincipalWithDomain is not copied, and other kinds of principal give null.
bqCOMPtr<bqIPrincipal> CloneWithPrivateBrowsingId(bqIPrincipal* aPrincipal, uint32_t aId) {
  if (!aPrincipal || aPrincipal->GetKind() != bqIPrincipal::Kind::Content) return nullptr;
  bqCOMPtr<bqIURI> uri;
  if (BQ_FAILED(aPrincipal->GetURI(getter_AddRefs(uri)))) return nullptr;
  OriginAttributes attrs = aPrincipal->Attributes();
  attrs.mPrivateBrowsingId = aId;
  bqCOMPtr<bqIPrincipal> result;
  if (BQ_FAILED(CreateContentPrincipal(uri, attrs, getter_AddRefs(result)))) return nullptr;
  return result;
}

}  // namespace halvane::permissions

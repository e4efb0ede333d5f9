/*
 * Decides whether a parsed cookie may be accepted and explains a refusal to the developer console.
 * The record first tests what the cookie alone can show, then what depends on the request: domain,
 * scheme, script access, name prefixes and the SameSite default. The first failing test sets
 * mResult and ends the run, so test order decides which reason is reported. Doubts that don't
 * refuse the cookie are kept as flags. The reporting methods only read the result and flags, so a
 * check has to run before them, and they turn the result into text through tables indexed by its
 * number.
 */
#include "vazazar/cookie/CookieValidation.h"

#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqString.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/cookie/CookieChecks.h"
#include "vazazar/cookie/CookieNeighbours.h"

namespace halvane::net {

namespace {

// Limits name and value together, without the "=": 4000 bytes of name and 96 of value pass, one
// more byte is refused. The console text in ConsoleReportData spells this number out and has to
// change with it.
constexpr size_t kMaxBytesPerCookie = 4096;
constexpr size_t kMaxBytesPerAttribute = 1024;
constexpr const char16_t* kSameSiteDocumentation =
    u"https://developer.halvane.org/docs/Web/HTTP/Headers/Set-Cookie/SameSite";

// Changes A to Z only and ignores the locale, so bytes of a UTF-8 sequence pass through untouched.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool StartsWithIgnoringCase(std::string_view aText, std::string_view aPrefix) {
  if (aText.size() < aPrefix.size()) return false;
  for (size_t i = 0; i < aPrefix.size(); ++i) {
    if (AsciiLower(aText[i]) != AsciiLower(aPrefix[i])) return false;
  }
  return true;
}

// Control characters are refused except tab (0x09), which falls between the two ranges. The
// parameter is unsigned so that bytes from 0x80 up don't turn negative and match the first range.
bool IsForbiddenNameByte(unsigned char c) {
  return c <= 0x08 || (c >= 0x0A && c <= 0x1F) || c == ';' || c == '=' || c == 0x7F;
}
bool IsForbiddenValueByte(unsigned char c) { return c != '=' && IsForbiddenNameByte(c); }

// mCheck receives the cookie and whether the request is trustworthy, and returns true when the
// cookie keeps the promise its prefix makes.
struct PrefixRule {
  CookiePrefix mKind;
  std::string_view mPrefix;
  bool (*mCheck)(const CookieStruct& aCookie, bool aSecure);
};

// A leading dot marks a cookie that is shared with subdomains, so a host that is empty or has no
// dot counts as host-only.
bool HostOnlyAtRoot(const CookieStruct& aCookie) {
  return (aCookie.host.empty() || aCookie.host[0] != '.') && aCookie.path == "/";
}

// In test order: "__Host-Http-" begins with "__Host-", so it must come first.
constexpr PrefixRule kPrefixRules[] = {
    {CookiePrefix::HostHttp, "__Host-Http-",
     [](const CookieStruct& c, bool s) { return s && c.isSecure && c.isHttpOnly && HostOnlyAtRoot(c); }},
    {CookiePrefix::Host, "__Host-",
     [](const CookieStruct& c, bool s) { return s && c.isSecure && HostOnlyAtRoot(c); }},
    {CookiePrefix::Http, "__Http-",
     [](const CookieStruct& c, bool s) { return s && c.isSecure && c.isHttpOnly; }},
    {CookiePrefix::Secure, "__Secure-",
     [](const CookieStruct& c, bool s) { return s && c.isSecure; }},
};

// A null URI or a failed call gives an empty string. CheckForHost demands a non-empty cookie host
// before comparing, so an empty request host can't match by being equal.
std::string RequestHostOf(bqIURI* aURI) {
  bqCString host;
  if (!aURI || BQ_FAILED(aURI->GetAsciiHost(host))) return std::string();
  return std::string(host.BeginReading(), host.Length());
}

// The suffix has to start at a label boundary. For "example.com", "a.example.com" passes because a
// dot precedes the suffix, while "badexample.com" fails on the "d" there.
bool DomainEndsWith(std::string_view aHost, std::string_view aDomain) {
  return aHost == aDomain ||
         (aHost.size() > aDomain.size() &&
          aHost.substr(aHost.size() - aDomain.size()) == aDomain &&
          aHost[aHost.size() - aDomain.size() - 1] == '.');
}

// mWithName and mWithLimit choose the message parameters, which ConsoleReportData adds in that
// order: name, then limit.
struct ConsoleRow {
  const char* mKey;
  const char* mCategory;
  uint32_t mSeverity;
  bool mWithLimit;
  bool mWithName;
};

// Indexed by the result value, so rows must stay in the order of the result constants and of
// kResultNames. The first row stands for eOK and holds null strings, which must not reach a
// std::string; ConsoleReportData returns before reading it.
constexpr ConsoleRow kConsoleRows[] = {
    {nullptr, nullptr, 0, false, false},
    {"CookieRejectedEmptyNameAndValue", "cookiesRejection", 1, false, false},
    {"CookieOversize", "cookiesOversize", 1, true, true},
    {"CookieRejectedInvalidCharName", "cookiesRejection", 0, false, true},
    {"CookieRejectedInvalidCharValue", "cookiesRejection", 0, false, true},
    {"CookieRejectedInvalidPath", "cookiesRejection", 0, false, true},
    {"CookieRejectedInvalidDomain", "cookiesRejection", 0, false, true},
    {"CookieRejectedInvalidPrefix", "cookiesRejection", 0, false, true},
    {"CookieRejectedNonRequiresSecure2", "cookieSameSite", 0, false, true},
    {"CookieRejectedPartitionedRequiresSecure", "cookiesRejection", 0, false, true},
    {"CookieRejectedHttpOnlyButFromScript", "cookiesRejection", 0, false, true},
    {"CookieRejectedSecureButNonHttps", "cookiesRejection", 0, false, true},
    {"CookieRejectedForNonSameSiteness", "cookieSameSite", 0, false, true},
    {"CookieRejectedAttributePathOversize", "cookiesRejection", 0, false, true},
    {"CookieRejectedAttributeDomainOversize", "cookiesRejection", 0, false, true},
    {"CookieRejectedAttributeExpiryOversize", "cookiesRejection", 0, false, true},
};

constexpr const char* kResultNames[] = {
    "eOK",
    "eRejectedEmptyNameAndValue",
    "eRejectedNameValueOversize",
    "eRejectedInvalidCharName",
    "eRejectedInvalidCharValue",
    "eRejectedInvalidPath",
    "eRejectedInvalidDomain",
    "eRejectedInvalidPrefix",
    "eRejectedNoneRequiresSecure",
    "eRejectedPartitionedRequiresSecure",
    "eRejectedHttpOnlyButFromScript",
    "eRejectedSecureButNonHttps",
    "eRejectedForNonSameSiteness",
    "eRejectedAttributePathOversize",
    "eRejectedAttributeDomainOversize",
    "eRejectedAttributeExpiryOversize",
};

}  // namespace

std::u16string CookieNameForConsole(std::string_view aName) {
  bqString wide;
  AssignUtf8AsUtf16(wide, std::span<const char>(aName.data(), aName.size()));
  return std::u16string(wide.BeginReading(), wide.Length());
}

// A null URI still reports, with an empty source, but a URI whose spec can't be read drops the
// message.
void CookieConsoleMessage(CookieConsoleCollector* aCollector, bqIURI* aURI, uint32_t aErrorFlags,
                          const std::string& aCategory, const std::string& aKey,
                          const std::vector<std::u16string>& aParams) {
  if (!aCollector) return;
  std::string source;
  if (aURI) {
    bqCString spec;
    if (BQ_FAILED(aURI->GetSpec(spec))) return;
    source.assign(spec.BeginReading(), spec.Length());
  }
  aCollector->AddConsoleReport(aErrorFlags, aCategory, kNetworkingStringBundle, source, 0, 0,
                               aKey, aParams);
}

const char* CookieValidationResultName(uint32_t aResult) {
  return aResult < std::size(kResultNames) ? kResultNames[aResult] : "unknown";
}

namespace CookiePrefixTable {

bool HasAnyPrefix(std::string_view aName) {
  for (const PrefixRule& rule : kPrefixRules) {
    if (StartsWithIgnoringCase(aName, rule.mPrefix)) return true;
  }
  return false;
}

// Tests the one prefix asked for, regardless of table order: "__Host-Http-a" begins with both
// HostHttp and Host here, whereas ApplyPrefixRules settles on HostHttp alone.
bool BeginsWithPrefix(CookiePrefix aPrefix, std::string_view aName) {
  for (const PrefixRule& rule : kPrefixRules) {
    if (rule.mKind == aPrefix) return StartsWithIgnoringCase(aName, rule.mPrefix);
  }
  return false;
}

// The first matching row decides alone, and a name without a known prefix passes. Matching ignores
// case, so "__host-a" is held to the same rule as "__Host-a".
bool ApplyPrefixRules(const CookieStruct& aCookie, bool aSecureContext) {
  for (const PrefixRule& rule : kPrefixRules) {
    if (StartsWithIgnoringCase(aCookie.name, rule.mPrefix)) {
      return rule.mCheck(aCookie, aSecureContext);
    }
  }
  return true;
}

}  // namespace CookiePrefixTable

// Writes mResult only on failure, so it must be eOK on entry for a pass to be seen as one.
void CookieValidationRecord::CheckHostIndependent() {
  const CookieStruct& c = mCookie;
  auto fail = [this](uint32_t aResult) { mResult = aResult; };
  if (!c.name.empty()) {
    if (c.name.size() + c.value.size() > kMaxBytesPerCookie) return fail(eRejectedNameValueOversize);
    if (c.name.front() == ' ' || c.name.back() == ' ') return fail(eRejectedInvalidCharName);
  } else {
    if (c.value.empty()) return fail(eRejectedEmptyNameAndValue);
    if (c.value.size() > kMaxBytesPerCookie) return fail(eRejectedNameValueOversize);
    // With this preference on, every nameless cookie is refused here, and the later nameless
    // checks no longer matter.
    if (StaticPrefMirrors::network_cookie_valueless_cookie()) return fail(eRejectedInvalidCharName);
  }
  const bool blockUnicode = StaticPrefMirrors::network_cookie_blockUnicode();
  // The loop variable is unsigned because a signed char could never satisfy b >= 0x80.
  for (unsigned char b : c.name) {
    if (IsForbiddenNameByte(b) || (blockUnicode && b >= 0x80)) return fail(eRejectedInvalidCharName);
  }
  if (!c.value.empty()) {
    if (c.value.front() == ' ' || c.value.back() == ' ') return fail(eRejectedInvalidCharValue);
    // Applies to nameless cookies only: a bare value "a=b" could be taken for a cookie named "a".
    const bool blockEquals =
        c.name.empty() && StaticPrefMirrors::network_cookie_block_nameless_with_equal_char();
    for (unsigned char b : c.value) {
      if (IsForbiddenValueByte(b) || (blockUnicode && b >= 0x80) || (blockEquals && b == '=')) {
        return fail(eRejectedInvalidCharValue);
      }
    }
  }
  if (c.path.size() > kMaxBytesPerAttribute) return fail(eRejectedAttributePathOversize);
  if (c.path.find('\t') != std::string::npos) return fail(eRejectedInvalidPath);
  if (c.host.size() > kMaxBytesPerAttribute) return fail(eRejectedAttributeDomainOversize);
  // ApplyPrefixRules looks only at the name, so a nameless cookie with the value "__Host-a=1"
  // would otherwise escape the prefix rules.
  if (c.name.empty() && CookiePrefixTable::HasAnyPrefix(c.value)) {
    return fail(eRejectedInvalidPrefix);
  }
  if (c.sameSite == SAMESITE_NONE && !c.isSecure) {
    if (StaticPrefMirrors::network_cookie_sameSite_noneRequiresSecure()) {
      return fail(eRejectedNoneRequiresSecure);
    }
    mNoneWithoutSecure = true;
  }
  // The cap is in seconds, expiry in milliseconds and updateTime in microseconds. With a cap of 60
  // and an updateTime of 5000000 the latest expiry is 5000 + 60000 = 65000; 65001 is refused. The
  // 64-bit type keeps cap * 1000 from overflowing, and a cap of 0 turns the limit off.
  const int64_t cap = uint32_t(StaticPrefMirrors::network_cookie_maxageCap());
  if (!c.isSession && cap != 0 && c.expiry > c.updateTime / 1000 + cap * 1000) {
    return fail(eRejectedAttributeExpiryOversize);
  }
}

// An empty aBaseDomain skips the domain comparison, but the remaining checks still run.
void CookieValidationRecord::CheckForHost(bqIURI* aHostURI, std::string_view aBaseDomain,
                                          bool aRequireHostMatch, bool aFromHttp) {
  CheckHostIndependent();
  if (mResult != eOK) return;
  const CookieStruct& c = mCookie;
  const std::string requestHost = RequestHostOf(aHostURI);
  if (!aBaseDomain.empty()) {
    bool ok = !c.host.empty();
    // An exact match is needed, so a cookie host with a leading dot fails against the plain
    // request host. The bracketed form is tried as well because a cookie host may be stored that
    // way.
    if (ok && aRequireHostMatch) {
      std::string bracketed;
      ok = (BQ_SUCCEEDED(CookieChecks::BracketedHostOf(aHostURI, bracketed)) &&
            bracketed == c.host) ||
           requestHost == c.host;
    } else if (ok) {
      // The cookie domain must lie within the base domain and the request host within the cookie
      // domain. With base "example.com" and request "a.b.example.com", ".b.example.com" passes,
      // ".com" fails the first test and ".c.example.com" the second. A lone "." keeps its dot and
      // fails.
      std::string_view d = c.host;
      if (d.size() >= 2 && d[0] == '.') d.remove_prefix(1);
      ok = DomainEndsWith(d, aBaseDomain) && DomainEndsWith(requestHost, d);
    }
    if (!ok) {
      mResult = eRejectedInvalidDomain;
      return;
    }
  }
  if ((c.schemeMap & SCHEME_FILE) && !c.host.empty()) {
    mResult = eRejectedInvalidDomain;
    return;
  }
  if (!aFromHttp && c.isHttpOnly) {
    mResult = eRejectedHttpOnlyButFromScript;
    return;
  }
  // Without a URI the request counts as not secure, which refuses prefixed and secure cookies
  // below.
  const bool secureRequest = aHostURI && GetCookieHooks().isTrustworthyURI(aHostURI);
  // Runs before the plain secure check, so a "__Secure-" cookie on an insecure request is reported
  // as a prefix error.
  if (!CookiePrefixTable::ApplyPrefixRules(c, secureRequest)) {
    mResult = eRejectedInvalidPrefix;
    return;
  }
  if (c.isSecure && !secureRequest) {
    mResult = eRejectedSecureButNonHttps;
    return;
  }
  // Neither branch refuses the cookie; they only set flags for ReportToConsole. A host on the
  // disabled list falls through to the warning branch, so it can still get the beta warning.
  if (c.sameSite == SAMESITE_UNSET) {
    if (StaticPrefMirrors::network_cookie_sameSite_laxByDefault() &&
        !CookieChecks::HostListedInPref(requestHost,
                                        "network.cookie.sameSite.laxByDefault.disabledHosts")) {
      mLaxByDefaultApplied = true;
    } else if (StaticPrefMirrors::network_cookie_sameSite_laxByDefaultWarningsForBeta()) {
      mLaxByDefaultBetaWarning = true;
    }
  }
}

bqresult CookieValidationRecord::GetResult(uint32_t* aResult) const {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  *aResult = mResult;
  return BQ_OK;
}

// For eOK only aSeverity is written and the other outputs keep their old contents. Severity 0
// doesn't mean there is nothing to report, since many rejection rows use it too.
void CookieValidationRecord::ConsoleReportData(uint32_t& aSeverity, std::string& aCategory,
                                               std::string& aKey,
                                               std::vector<std::u16string>& aParams) const {
  if (mResult == eOK || mResult >= std::size(kConsoleRows)) {
    aSeverity = 0;
    return;
  }
  const ConsoleRow& row = kConsoleRows[mResult];
  aSeverity = row.mSeverity;
  aCategory = row.mCategory;
  aKey = row.mKey;
  aParams.clear();
  if (row.mWithName) aParams.push_back(CookieNameForConsole(mCookie.name));
  if (row.mWithLimit) aParams.push_back(u"4096");
}

// Leaves aText untouched when the cookie was accepted.
bqresult CookieValidationRecord::GetErrorString(std::u16string& aText) const {
  if (mResult == eOK) return BQ_OK;
  uint32_t severity = 0;
  std::string category, key;
  std::vector<std::u16string> params;
  ConsoleReportData(severity, category, key, params);
  return GetCookieHooks().formatLocalizedString(kValidationStringBundle, key.c_str(), params,
                                                aText);
}

// A refused cookie gets its rejection message alone. For an accepted one, a run of the checks
// raises at most one flag: the first needs SameSite None, the other two need it unset and exclude
// each other.
void CookieValidationRecord::ReportToConsole(CookieConsoleCollector* aCollector,
                                             bqIURI* aHostURI) const {
  if (!aCollector) return;
  if (mResult != eOK) {
    uint32_t severity = 0;
    std::string category, key;
    std::vector<std::u16string> params;
    ConsoleReportData(severity, category, key, params);
    CookieConsoleMessage(aCollector, aHostURI, severity, category, key, params);
    return;
  }
  const std::u16string name = CookieNameForConsole(mCookie.name);
  if (mNoneWithoutSecure) {
    CookieConsoleMessage(aCollector, aHostURI, 1, "cookieSameSite",
                         "CookieRejectedNonRequiresSecureForBeta3",
                         {name, kSameSiteDocumentation});
  }
  if (mLaxByDefaultApplied) {
    CookieConsoleMessage(aCollector, aHostURI, 8, "cookieSameSite", "CookieLaxForced2", {name});
  }
  if (mLaxByDefaultBetaWarning) {
    CookieConsoleMessage(aCollector, aHostURI, 1, "cookieSameSite", "CookieLaxForcedForBeta2",
                         {name, kSameSiteDocumentation});
  }
}

}  // namespace halvane::net

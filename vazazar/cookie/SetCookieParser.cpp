/*
 * Splits a cookie string into name, value and attributes, completes the cookie and has it
 * validated, then explains the outcome on the console. The steps of Parse all work on mCookie and
 * depend on their order: ReadAttributes leaves raw domain and path text there, the resolving steps
 * replace it or fill in defaults, and the validation record copies the finished cookie. An early
 * stop sets mRejection and leaves no record. Warnings collect in member lists and flags until the
 * destructor sends them, so a rejection the caller sets after parsing is reported too.
 */
#include "vazazar/cookie/SetCookieParser.h"

#include <limits>

#include "kelcom/strings/bqString.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/cookie/CookieChecks.h"

namespace halvane::net {

namespace {

// Exactly 1024 bytes still pass. Report spells the same number out in its message text, so the two
// must change together.
constexpr size_t kMaxBytesPerAttribute = 1024;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string_view TrimTrailingSpace(std::string_view aText) {
  while (!aText.empty() && IsSpace(aText.back())) aText.remove_suffix(1);
  return aText;
}

// A cursor over the cookie string yielding name, value and whether an "=" was seen.
class TokenReader {
 public:
  // Keeps only a view: the text must outlive the reader and the names and values it hands out.
  explicit TokenReader(std::string_view aText) : mText(aText) {}
  bool AtEnd() const { return mPos >= mText.size(); }

  // A value ends only at ";", so "a=b=c; Secure" yields "a" with "b=c", then "Secure" with an
  // empty value and aEquals false.
  void Next(std::string_view& aName, std::string_view& aValue, bool& aEquals) {
    SkipSpace();
    size_t start = mPos;
    while (mPos < mText.size() && mText[mPos] != ';' && mText[mPos] != '=') ++mPos;
    aName = TrimTrailingSpace(mText.substr(start, mPos - start));
    aEquals = mPos < mText.size() && mText[mPos] == '=';
    aValue = std::string_view();
    if (aEquals) {
      ++mPos;
      SkipSpace();
      start = mPos;
      while (mPos < mText.size() && mText[mPos] != ';') ++mPos;
      aValue = TrimTrailingSpace(mText.substr(start, mPos - start));
    }
    // Each call before the end therefore moves forward, which ends the loop in ReadAttributes;
    // "a=b;" leaves no empty token behind.
    if (mPos < mText.size()) ++mPos;  // past the ';'
  }

 private:
  void SkipSpace() {
    while (mPos < mText.size() && IsSpace(mText[mPos])) ++mPos;
  }

  std::string_view mText;
  size_t mPos = 0;
};

bool HasControlByte(std::string_view aText) {
  // The bytes are read as unsigned, because with a signed char those from 0x80 up would be
  // negative and count as control bytes. Tab is allowed.
  for (unsigned char c : aText) {
    if ((c < 0x20 && c != 0x09) || c == 0x7F) return true;
  }
  return false;
}

// The byte before the suffix must be a dot: "a.example.com" is under "example.com",
// "badexample.com" is not. Equal names pass.
bool IsSubdomainOf(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return a.size() > b.size() && a.substr(a.size() - b.size()) == b &&
         a[a.size() - b.size() - 1] == '.';
}

// Microseconds since the epoch of a date text, with unzoned dates in GMT.
bool ParseDate(const std::string& aText, int64_t* aTime) {
  KTTime time = 0;
  if (KT_ParseTimeString(aText.c_str(), 1, &time) != KT_SUCCESS) return false;
  *aTime = time;
  return true;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  // Overflow needs two operands of the same sign, so the sign of b alone tells which limit was
  // crossed.
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

}  // namespace

SetCookieParser::SetCookieParser(CookieConsoleCollector* aCollector, bqIURI* aHostURI)
    : mCollector(aCollector), mHostURI(aHostURI) {}

SetCookieParser::~SetCookieParser() { Report(); }

void SetCookieParser::Parse(const CookieParseContext& aContext, std::string_view aCookieString,
                            int64_t aNowUs) {
  // Only the cookie is reset; rejection, warnings and record are not, so a parser serves one Parse
  // call.
  mCookie = CookieStruct();
  mCookie.expiry = kNoExpiry;
  // Must be set before ComputeExpiry, which takes this time as its "now".
  mCookie.creationTime = Cookie::NextUniqueCreationTime(aNowUs);
  mCookie.updateTime = mCookie.creationTime;
  mCookie.lastAccessed = aNowUs;
  mCookie.schemeMap = mHostURI ? CookieChecks::SchemeBit(mHostURI) : SCHEME_UNSET;
  mCookieString.assign(aCookieString);

  std::string expires, maxAge;
  if (!ReadAttributes(aCookieString, expires, maxAge)) return;
  // An accept-session status skips ComputeExpiry altogether, so the expiry stays kNoExpiry and a
  // bad Max-Age goes unmentioned.
  mCookie.isSession =
      aContext.mStatus == kCookieStatusAcceptSession ||
      ComputeExpiry(expires, maxAge, aContext.mDateHeader);
  ResolveDomain(aContext.mBaseDomain, aContext.mRequireHostMatch);
  ResolvePath();

  const bool partitionedForeign = aContext.mPartitionedForeign && aContext.mIsForeign;
  if (aContext.mForcePartitioned) {
    // Forcing the flag makes the test further down pass, so a foreign cookie's missing attribute
    // has to be noted here.
    if (partitionedForeign && !mSawPartitionedAttribute) mForeignWithoutPartitioned = true;
    mCookie.isPartitioned = true;
  }
  if (partitionedForeign && !mCookie.isPartitioned) {
    // The first preference applies to every request, the second only to private ones. Returning
    // here leaves no validation record, so Accepted() is false.
    if (StaticPrefMirrors::network_cookie_cookieBehavior_optInPartitioning() ||
        (StaticPrefMirrors::network_cookie_cookieBehavior_optInPartitioning_pbmode() &&
         aContext.mIsPrivate)) {
      mRejection = CookieRejection::ForeignNoPartitionedError;
      return;
    }
    mForeignWithoutPartitioned = true;
  }

  // The record takes a copy, so domain, path, expiry and partitioning must be final by now.
  RefPtr<CookieValidationRecord> record = new CookieValidationRecord(mCookie);
  record->CheckForHost(mHostURI, aContext.mBaseDomain, aContext.mRequireHostMatch,
                       aContext.mFromHttp);
  // The remaining rules run only on a passing cookie, so they cannot replace an earlier failure.
  if (record->Result() == eOK) {
    std::string host;
    if (mHostURI) (void)CookieChecks::BracketedHostOf(mHostURI, host);  // empty host: not listed
    const bool laxDefault =
        StaticPrefMirrors::network_cookie_sameSite_laxByDefault() &&
        !CookieChecks::HostListedInPref(host, "network.cookie.sameSite.laxByDefault.disabledHosts");
    // An unset SameSite follows the default; of the explicit values only None is usable in a
    // foreign context. A foreign "SameSite=Lax" cookie is refused here, a "SameSite=None" one goes
    // on to the partitioned rule.
    const bool sameSiteOnly =
        mCookie.sameSite == SAMESITE_UNSET ? laxDefault : mCookie.sameSite != SAMESITE_NONE;
    if (aContext.mIsForeign && sameSiteOnly) {
      record->SetResult(eRejectedForNonSameSiteness);
    } else if (StaticPrefMirrors::network_cookie_CHIPS_enabled() && mCookie.isPartitioned &&
               !mCookie.isSecure) {
      record->SetResult(eRejectedPartitionedRequiresSecure);
    }
  }
  mValidation = record;
}

// Returns false only for a control byte in an attribute; the leading name and value are not tested
// here.
bool SetCookieParser::ReadAttributes(std::string_view aCookieString, std::string& aExpires,
                                     std::string& aMaxAge) {
  mCookie.sameSite = SAMESITE_UNSET;
  mCookie.isHttpOnly = mCookie.isSecure = mCookie.isPartitioned = false;

  TokenReader reader(aCookieString);
  std::string_view name, value;
  bool equals = false;
  reader.Next(name, value, equals);
  // "=b" gives an empty name with value "b". A bare "foo" becomes the name or the value, depending
  // on the preference.
  if (equals) {
    mCookie.name.assign(name);
    mCookie.value.assign(value);
  } else if (StaticPrefMirrors::network_cookie_valueless_cookie()) {
    mCookie.name.assign(name);
  } else {
    mCookie.value.assign(name);
  }

  // A later occurrence wins; a value over the limit is ignored and the earlier one kept.
  auto limited = [this](const char* aAttribute, std::string_view aValue, std::string& aSlot) {
    if (aValue.size() > kMaxBytesPerAttribute) {
      mIgnoredAttributes.push_back(aAttribute);
      return;
    }
    // An earlier empty value leaves no trace, so "path=; path=/a" gives no warning.
    if (!aSlot.empty()) mOverwrittenAttributes.push_back(aAttribute);
    // A later empty value clears the slot: after "path=/a; path=" ResolvePath falls back to the
    // default path.
    aSlot.assign(aValue);
  };

  while (!reader.AtEnd()) {
    reader.Next(name, value, equals);
    // Tested before the name is looked at, so a control byte in an unknown attribute also refuses
    // the whole cookie.
    if (HasControlByte(name) || HasControlByte(value)) {
      mRejection = CookieRejection::InvalidCharAttributes;
      return false;
    }
    if (EqualsIgnoringCase(name, "path")) {
      limited("path", value, mCookie.path);
    } else if (EqualsIgnoringCase(name, "domain")) {
      limited("domain", value, mCookie.host);
    } else if (EqualsIgnoringCase(name, "expires")) {
      limited("expires", value, aExpires);
    } else if (EqualsIgnoringCase(name, "max-age")) {
      limited("max-age", value, aMaxAge);
    } else if (EqualsIgnoringCase(name, "secure")) {
      // Presence alone counts: "Secure=false" sets the flag too.
      mCookie.isSecure = true;
    } else if (EqualsIgnoringCase(name, "partitioned")) {
      mCookie.isPartitioned = true;
      mSawPartitionedAttribute = true;
    } else if (EqualsIgnoringCase(name, "httponly")) {
      mCookie.isHttpOnly = true;
    } else if (EqualsIgnoringCase(name, "samesite")) {
      if (EqualsIgnoringCase(value, "lax")) {
        mCookie.sameSite = SAMESITE_LAX;
      } else if (EqualsIgnoringCase(value, "strict")) {
        mCookie.sameSite = SAMESITE_STRICT;
      } else if (EqualsIgnoringCase(value, "none")) {
        mCookie.sameSite = SAMESITE_NONE;
      } else {
        // An unknown value undoes an earlier valid one, so "SameSite=Strict; SameSite=x" ends
        // unset. The warning flag stays set even if a valid value follows.
        mCookie.sameSite = SAMESITE_UNSET;
        mSameSiteValueInvalid = true;
      }
    }
  }
  return true;
}

// Returns true for a session cookie. A usable Max-Age wins over Expires, whatever their order in
// the string.
bool SetCookieParser::ComputeExpiry(const std::string& aExpires, const std::string& aMaxAge,
                                    const std::string& aDateHeader) {
  const int64_t nowMs = mCookie.creationTime / 1000;
  if (!aMaxAge.empty()) {
    // The leading minus alone decides; the rest is not read. The smallest possible expiry lies
    // before any current time.
    if (aMaxAge[0] == '-') {
      mCookie.expiry = std::numeric_limits<int64_t>::min();
      return false;
    }
    int64_t seconds = 0;
    bool digitsOnly = true;
    for (char c : aMaxAge) {
      if (c < '0' || c > '9') {
        digitsOnly = false;
        break;
      }
      // Tests seconds * 10 + digit against the maximum without computing it, so nothing overflows.
      // Twenty nines end at the maximum, and the loop reads on because a later non-digit still
      // makes the value invalid.
      if (seconds > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) {
        seconds = std::numeric_limits<int64_t>::max();
      } else if (seconds != std::numeric_limits<int64_t>::max()) {
        seconds = seconds * 10 + (c - '0');
      }
    }
    if (digitsOnly) {
      mCookie.expiry = CookieChecks::ExpiryFromMaxAge(nowMs, seconds);
      return false;
    }
    // Not a refusal: the code falls through to Expires and the cookie only earns a console note.
    mInvalidMaxAge = true;
  }
  if (aExpires.empty()) return true;
  int64_t expiresUs = 0;
  if (!ParseDate(aExpires, &expiresUs)) return true;
  int64_t expiryMs = expiresUs / 1000;
  int64_t serverUs = 0;
  if (!aDateHeader.empty() && ParseDate(aDateHeader, &serverUs) &&
      StaticPrefMirrors::network_cookie_useServerTime()) {
    // Keeps the lifetime the server meant when its clock differs from ours: an Expires 3,600,000
    // ms after Date becomes nowMs + 3,600,000.
    expiryMs = SaturatingAdd(SaturatingAdd(expiryMs, -(serverUs / 1000)), nowMs);
  }
  mCookie.expiry = CookieChecks::CapExpiry(nowMs, expiryMs);
  return false;
}

// A domain that fails the tests leaves the attribute's text in the host field, where the record's
// domain rule sees it.
void SetCookieParser::ResolveDomain(const std::string& aBaseDomain, bool aRequireHostMatch) {
  std::string hostFromURI;
  if (mHostURI) (void)CookieChecks::BracketedHostOf(mHostURI, hostFromURI);  // empty on failure
  if (mCookie.host.empty()) {
    mCookie.host = hostFromURI;
    return;
  }
  std::string d = mCookie.host;
  // Drops one leading dot; a lone "." stays, so the name never becomes empty.
  if (d.size() > 1 && d[0] == '.') d.erase(0, 1);
  for (char& c : d) c = AsciiLower(c);
  if (aRequireHostMatch) {
    // Stored without a leading dot, just like a cookie that named no domain.
    if (d == hostFromURI) mCookie.host = d;
    return;
  }
  if (IsSubdomainOf(d, aBaseDomain) && IsSubdomainOf(hostFromURI, d)) mCookie.host = "." + d;
}

void SetCookieParser::ResolvePath() {
  // Only an absolute path is kept; "docs" is replaced by the default just as an empty one is.
  if (!mCookie.path.empty() && mCookie.path[0] == '/') return;
  if (!mHostURI) return;
  // A URL's directory is its file path up to the last "/"; other URIs use the path with query.
  std::string path;
  bqCString text;
  if (BQ_SUCCEEDED(mHostURI->GetFilePath(text))) {
    path.assign(text.BeginReading(), text.Length());
  } else if (BQ_SUCCEEDED(mHostURI->GetPathQueryRef(text))) {
    path.assign(text.BeginReading(), text.Length());
    size_t ref = path.find('#');
    if (ref != std::string::npos) path.resize(ref);
  }
  size_t lastSlash = path.rfind('/');
  // "/a/b/c.html" becomes "/a/b/" here and "/a/b" below, while "/index.html" becomes "/". Text
  // without a slash becomes empty.
  path.resize(lastSlash == std::string::npos ? 0 : lastSlash + 1);
  size_t slashes = 0;
  for (char c : path) slashes += c == '/';
  // Counting the slashes protects the root path, whose only slash must stay.
  if (slashes > 1 && path.back() == '/') path.pop_back();
  if (path.size() <= kMaxBytesPerAttribute) mCookie.path = path;
}

void SetCookieParser::Report() {
  if (!mCollector) return;
  if (mValidation) mValidation->ReportToConsole(mCollector, mHostURI);
  const std::u16string name = CookieNameForConsole(mCookie.name);
  struct RejectionRow {
    const char* mKey;
    const char* mCategory;
  };
  // Indexed by the number of CookieRejection, so the rows must keep the enum's order; the null row
  // stands for None.
  static constexpr RejectionRow kRejections[] = {
      {nullptr, nullptr},
      {"CookieRejectedInvalidCharAttributes", "cookiesRejection"},
      {"CookieRejectedHttpOnlyButFromScript", "cookiesRejection"},
      {"CookieForeignNoPartitionedError", "cookiesCHIPS"},
      {"CookieRejectedByPermissionManager", "cookiesRejection"},
      {"CookieRejectedNonsecureOverSecure", "cookiesRejection"},
  };
  const uint32_t rejection = uint32_t(mRejection);
  if (rejection != 0 && rejection < std::size(kRejections)) {
    CookieConsoleMessage(mCollector, mHostURI, 0, kRejections[rejection].mCategory,
                         kRejections[rejection].mKey, {name});
  }
  // The notes below concern a stored form of the cookie, so a refused one gets only its refusal.
  if (mRejection != CookieRejection::None || !mValidation || mValidation->Result() != eOK) return;
  for (const char* attribute : mIgnoredAttributes) {
    CookieConsoleMessage(mCollector, mHostURI, 1, "cookiesOversize", "CookieAttributeIgnored",
                         {name, CookieNameForConsole(attribute), u"1024"});
  }
  for (const char* attribute : mOverwrittenAttributes) {
    CookieConsoleMessage(mCollector, mHostURI, 1, "cookieInvalidAttribute",
                         "CookieAttributeOverwritten", {name, CookieNameForConsole(attribute)});
  }
  if (mSameSiteValueInvalid) {
    CookieConsoleMessage(mCollector, mHostURI, 8, "cookieSameSite", "CookieSameSiteValueInvalid2",
                         {name});
  }
  if (mInvalidMaxAge) {
    CookieConsoleMessage(mCollector, mHostURI, 8, "cookieInvalidAttribute",
                         "CookieInvalidMaxAgeAttribute", {name});
  }
  if (mForeignWithoutPartitioned) {
    CookieConsoleMessage(mCollector, mHostURI, 1, "cookiesCHIPS",
                         "CookieForeignNoPartitionedWarning", {name});
  }
}

}  // namespace halvane::net

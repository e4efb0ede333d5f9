// Turns one cookie string (a Set-Cookie line, or a script's document.cookie text) into a
// CookieStruct and a validation record. One parser per string, on the caller's stack: the caller
// parses, looks at the outcome, may store the cookie and set a rejection of its own, and the
// destructor reports every refusal and warning to the request's console. Never shared between
// threads; the parser does not touch the cookie store.
#ifndef VAZAZAR_COOKIE_SETCOOKIEPARSER_H_
#define VAZAZAR_COOKIE_SETCOOKIEPARSER_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "vazazar/cookie/Cookie.h"
#include "vazazar/cookie/CookieValidation.h"

class bqIURI;

namespace halvane::net {

enum class CookieRejection : uint32_t {
  None = 0,
  InvalidCharAttributes = 1,
  HttpOnlyButFromScript = 2,
  ForeignNoPartitionedError = 3,
  RejectedByPermissionManager = 4,
  NonsecureOverSecure = 5,
};

// The cookie status of the caller's permission decision that forces a session cookie.
inline constexpr uint32_t kCookieStatusAcceptSession = 1;

// Where a cookie string comes from.
struct CookieParseContext {
  std::string mBaseDomain;
  bool mRequireHostMatch = false;  // IP host, or too few labels for a base domain
  uint32_t mStatus = 0;
  std::string mDateHeader;         // the response's "Date", empty for scripts
  bool mFromHttp = true;
  bool mIsForeign = false;
  bool mPartitionedForeign = false;  // the jar partitions foreign cookies, no storage access
  bool mIsPrivate = false;
  bool mForcePartitioned = false;
};

class SetCookieParser final {
 public:
  SetCookieParser(CookieConsoleCollector* aCollector, bqIURI* aHostURI);
  ~SetCookieParser();
  SetCookieParser(const SetCookieParser&) = delete;
  SetCookieParser& operator=(const SetCookieParser&) = delete;

  void Parse(const CookieParseContext& aContext, std::string_view aCookieString, int64_t aNowUs);

  const CookieStruct& CookieData() const { return mCookie; }
  CookieStruct& CookieData() { return mCookie; }
  // Null when parsing stopped early.
  CookieValidationRecord* Validation() const { return mValidation; }
  // A validation record exists and reports eOK.
  bool Accepted() const { return mValidation && mValidation->Result() == eOK; }
  CookieRejection Rejection() const { return mRejection; }
  void SetRejection(CookieRejection aRejection) { mRejection = aRejection; }
  bqIURI* HostURI() const { return mHostURI; }
  const std::string& CookieString() const { return mCookieString; }

 private:
  bool ReadAttributes(std::string_view aCookieString, std::string& aExpires, std::string& aMaxAge);
  bool ComputeExpiry(const std::string& aExpires, const std::string& aMaxAge,
                     const std::string& aDateHeader);
  void ResolveDomain(const std::string& aBaseDomain, bool aRequireHostMatch);
  void ResolvePath();
  void Report();

  RefPtr<CookieConsoleCollector> mCollector;
  bqCOMPtr<bqIURI> mHostURI;
  CookieRejection mRejection = CookieRejection::None;
  RefPtr<CookieValidationRecord> mValidation;
  std::vector<const char*> mIgnoredAttributes;
  std::vector<const char*> mOverwrittenAttributes;
  bool mSameSiteValueInvalid = false;
  bool mInvalidMaxAge = false;
  bool mForeignWithoutPartitioned = false;
  bool mSawPartitionedAttribute = false;
  CookieStruct mCookie;
  std::string mCookieString;
};

}  // namespace halvane::net

#endif  // VAZAZAR_COOKIE_SETCOOKIEPARSER_H_

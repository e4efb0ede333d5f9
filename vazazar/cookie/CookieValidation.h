// The cookie validator and the table of reserved name prefixes. A validation record copies one
// parsed or stored cookie, applies the fixed list of rules in their order and keeps the first
// failure as its result; the result decides whether the cookie is stored and selects the console
// message that explains a refusal. Records live on the thread that made them.
#ifndef VAZAZAR_COOKIE_COOKIEVALIDATION_H_
#define VAZAZAR_COOKIE_COOKIEVALIDATION_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/cookie/Cookie.h"

class bqIURI;

namespace halvane::net {

// Receives the console messages of one request (the request's console report collector).
class CookieConsoleCollector : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5d0f4a1e, 0x93c2, 0x4b7e, {0x8a, 0x31, 0x2f, 0x6c, 0x0b, 0x9e, 0x44, 0x17}})
  // Error flags: 0 error, 1 warning, 8 information.
  virtual void AddConsoleReport(uint32_t aErrorFlags, const std::string& aCategory,
                                const char* aBundle, const std::string& aSourceSpec,
                                uint32_t aLine, uint32_t aColumn, const std::string& aKey,
                                const std::vector<std::u16string>& aParams) = 0;

 protected:
  virtual ~CookieConsoleCollector() = default;
};

// Sends one message to aCollector with aURI's text as its source; nothing without a collector or
// when the URI's text cannot be read.
void CookieConsoleMessage(CookieConsoleCollector* aCollector, bqIURI* aURI, uint32_t aErrorFlags,
                          const std::string& aCategory, const std::string& aKey,
                          const std::vector<std::u16string>& aParams);

std::u16string CookieNameForConsole(std::string_view aName);

enum class CookiePrefix : uint32_t { Secure = 0, Http = 1, Host = 2, HostHttp = 3 };

// The reserved prefixes, tested in the order "__Host-Http-", "__Host-", "__Http-", "__Secure-"
// (ASCII case-insensitively, at the start of the name only).
namespace CookiePrefixTable {
bool HasAnyPrefix(std::string_view aName);
bool BeginsWithPrefix(CookiePrefix aPrefix, std::string_view aName);
// The requirement of the first prefix that begins the name; a name without one passes.
bool ApplyPrefixRules(const CookieStruct& aCookie, bool aSecureContext);
}  // namespace CookiePrefixTable

enum CookieValidationResult : uint32_t {
  eOK = 0,
  eRejectedEmptyNameAndValue = 1,
  eRejectedNameValueOversize = 2,
  eRejectedInvalidCharName = 3,
  eRejectedInvalidCharValue = 4,
  eRejectedInvalidPath = 5,
  eRejectedInvalidDomain = 6,
  eRejectedInvalidPrefix = 7,
  eRejectedNoneRequiresSecure = 8,
  eRejectedPartitionedRequiresSecure = 9,
  eRejectedHttpOnlyButFromScript = 10,
  eRejectedSecureButNonHttps = 11,
  eRejectedForNonSameSiteness = 12,
  eRejectedAttributePathOversize = 13,
  eRejectedAttributeDomainOversize = 14,
  eRejectedAttributeExpiryOversize = 15,
};

// The result's name ("eOK", "eRejectedEmptyNameAndValue", ...), also the telemetry label.
const char* CookieValidationResultName(uint32_t aResult);

class CookieValidationRecord final {
 public:
  // A count for the one thread the record lives on.
  void AddRef() { ++mRefCnt; }
  void Release() {
    if (--mRefCnt == 0) delete this;
  }

  explicit CookieValidationRecord(const CookieStruct& aCookie) : mCookie(aCookie) {}

  // Rules 1 to 11: sizes and characters of name, value, path and host, nameless prefixes, the
  // none-requires-secure rule and the expiry cap.
  void CheckHostIndependent();
  // CheckHostIndependent, then the domain, file, HTTP-only, prefix and secure-request rules.
  void CheckForHost(bqIURI* aHostURI, std::string_view aBaseDomain, bool aRequireHostMatch,
                    bool aFromHttp);

  uint32_t Result() const { return mResult; }
  void SetResult(uint32_t aResult) { mResult = aResult; }
  const CookieStruct& Cookie() const { return mCookie; }
  bool LaxByDefaultApplied() const { return mLaxByDefaultApplied; }
  bool LaxByDefaultBetaWarning() const { return mLaxByDefaultBetaWarning; }
  bool NoneWithoutSecure() const { return mNoneWithoutSecure; }

  // The result through the scriptable attribute: BQ_ERROR_INVALID_ARG for a null out pointer.
  bqresult GetResult(uint32_t* aResult) const;
  // The localised text of a refusal; a passing cookie leaves aText as it was.
  bqresult GetErrorString(std::u16string& aText) const;
  // Severity, category, key and parameters of the current refusal (severity 0 alone for eOK).
  void ConsoleReportData(uint32_t& aSeverity, std::string& aCategory, std::string& aKey,
                         std::vector<std::u16string>& aParams) const;
  // The refusal's message, or the warnings of a passing cookie.
  void ReportToConsole(CookieConsoleCollector* aCollector, bqIURI* aHostURI) const;

 private:
  ~CookieValidationRecord() = default;

  uint32_t mRefCnt = 0;
  CookieStruct mCookie;
  uint32_t mResult = eOK;
  bool mLaxByDefaultApplied = false;
  bool mLaxByDefaultBetaWarning = false;
  bool mNoneWithoutSecure = false;
};

}  // namespace halvane::net

#endif  // VAZAZAR_COOKIE_COOKIEVALIDATION_H_

// The "cookie" log's trace of accepted, sent, refused and evicted cookies, and the notification
// record that announces every change of a cookie jar to observers. Logging works on any thread
// that handles cookies; notification records are made and delivered on the main thread.
#ifndef VAZAZAR_COOKIE_COOKIELOGGING_H_
#define VAZAZAR_COOKIE_COOKIELOGGING_H_

#include <stdint.h>

#include <string>
#include <string_view>

#include "kelcom/containers/bqArray.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "vazazar/cookie/Cookie.h"

class bqIURI;

namespace halvane::net {

extern LazyLogModuleHandle gCookieLog;

enum class CookieOperation : uint8_t { Write, Read };

namespace CookieLog {
// "none", "lax", "strict", "unset"; any other value stops the process.
const char* SameSiteText(int32_t aSameSite);
// A time in microseconds as "%c GMT".
std::string FormatTime(int64_t aMicros);
std::string FormatDump(const Cookie* aCookie);
std::string FormatSuccess(CookieOperation aOperation, bqIURI* aHostURI,
                          std::string_view aCookieString, const Cookie* aCookie, bool aReplacing);
std::string FormatFailure(CookieOperation aOperation, bqIURI* aHostURI,
                          std::string_view aCookieString, std::string_view aReason);
std::string FormatEvicted(const Cookie* aCookie, std::string_view aReason);

// Each formats only when the log module is at its level (debug; failures at warning).
void LogSuccess(CookieOperation aOperation, bqIURI* aHostURI, std::string_view aCookieString,
                const Cookie* aCookie, bool aReplacing);
void LogFailure(CookieOperation aOperation, bqIURI* aHostURI, std::string_view aCookieString,
                std::string_view aReason);
void LogEvicted(const Cookie* aCookie, std::string_view aReason);
// A message followed by a line holding only a newline, as the database code writes them.
void LogLine(LogLevel aLevel, const std::string& aText);
}  // namespace CookieLog

class bqICookieNotification : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x9f2b6c3d, 0x5e0a, 0x4c8b, {0xa1, 0x7d, 0x3e, 0x55, 0x10, 0x92, 0xbc, 0x4f}})
  static constexpr uint8_t COOKIE_DELETED = 0;
  static constexpr uint8_t COOKIE_ADDED = 1;
  static constexpr uint8_t COOKIE_CHANGED = 2;
  static constexpr uint8_t ALL_COOKIES_CLEARED = 3;
  static constexpr uint8_t COOKIES_BATCH_DELETED = 4;

  virtual bqresult GetAction(uint8_t* aAction) = 0;
  virtual bqresult GetCookie(bqICookie** aCookie) = 0;
  virtual bqresult GetBaseDomain(bqACString& aBaseDomain) = 0;
  virtual bqresult GetIsThirdParty(bool* aResult) = 0;
  // BQ_ERROR_NOT_AVAILABLE unless the action is COOKIES_BATCH_DELETED.
  virtual bqresult GetBatchDeletedCookies(bqIArray** aCookies) = 0;
  virtual bqresult GetBrowsingContextId(uint64_t* aId) = 0;
  // A heap copy of the identifier the caller passed in, or null.
  virtual bqresult GetOperationID(std::string** aId) = 0;

 protected:
  virtual ~bqICookieNotification() = default;
};

class CookieChangeNotification final : public bqICookieNotification {
  BQ_DECL_ISUPPORTS

 public:
  CookieChangeNotification(uint8_t aAction, bqICookie* aCookie, const std::string& aBaseDomain,
                           bool aIsThirdParty, bqIArray* aBatchDeleted,
                           uint64_t aBrowsingContextId, const std::string* aOperationId);

  bqresult GetAction(uint8_t* aAction) override;
  bqresult GetCookie(bqICookie** aCookie) override;
  bqresult GetBaseDomain(bqACString& aBaseDomain) override;
  bqresult GetIsThirdParty(bool* aResult) override;
  bqresult GetBatchDeletedCookies(bqIArray** aCookies) override;
  bqresult GetBrowsingContextId(uint64_t* aId) override;
  bqresult GetOperationID(std::string** aId) override;

 private:
  ~CookieChangeNotification() override = default;

  uint8_t mAction;
  bqCOMPtr<bqICookie> mCookie;
  std::string mBaseDomain;
  bool mIsThirdParty;
  bqCOMPtr<bqIArray> mBatchDeleted;
  uint64_t mBrowsingContextId;
  bool mHasOperationId;
  std::string mOperationId;
};

}  // namespace halvane::net

#endif  // VAZAZAR_COOKIE_COOKIELOGGING_H_

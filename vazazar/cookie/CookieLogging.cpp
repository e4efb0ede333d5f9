/*
 * Builds the text blocks for the cookie log and the record that tells observers about a change to
 * a cookie jar. The Format functions only return strings. The Log functions test the log level
 * first and then hand the finished text to Write, so a disabled level costs no formatting.
 * Accepted, sent and evicted blocks all embed the cookie listing from FormatDump, while refusals
 * carry a reason instead. CookieChangeNotification takes its values once, in its constructor, and
 * its getters give out copies or added references.
 */
#include "vazazar/cookie/CookieLogging.h"

#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/cookie/CookieNeighbours.h"

namespace halvane::net {

LazyLogModuleHandle gCookieLog("cookie");

namespace CookieLog {

namespace {

// A null URI or a failing GetAsciiSpec yields an empty string, so a block is still written, with
// nothing after its URL label.
std::string SpecOf(bqIURI* aURI) {
  bqCString spec;
  if (!aURI || BQ_FAILED(aURI->GetAsciiSpec(spec))) return std::string();
  return std::string(spec.BeginReading(), spec.Length());
}

const char* Bool(bool aValue) { return aValue ? "true" : "false"; }

// The text goes through "%s" because cookie strings and URLs may hold percent signs, as in "%20",
// which must not be read as format directives.
void Write(LogLevel aLevel, const std::string& aText) {
  HLV_LOG(gCookieLog, aLevel, "%s", aText.c_str());
}

}  // namespace

const char* SameSiteText(int32_t aSameSite) {
  switch (aSameSite) {
    case SAMESITE_NONE:
      return "none";
    case SAMESITE_LAX:
      return "lax";
    case SAMESITE_STRICT:
      return "strict";
    case SAMESITE_UNSET:
      return "unset";
  }
  // The switch has no default; a value outside the four cases falls through to here and stops the
  // process, so formatting a cookie needs a valid sameSite.
  HLV_CRASH("Invalid bqICookie sameSite value");
}

std::string FormatTime(int64_t aMicros) {
  KTExplodedTime exploded;
  KT_ExplodeTime(aMicros, KT_GMTParameters, &exploded);
  char buffer[40];
  KT_FormatTimeUSEnglish(buffer, sizeof(buffer), "%c GMT", &exploded);
  return buffer;
}

// With a null cookie the result is the current time alone, which lets callers pass on whatever
// cookie pointer they have.
std::string FormatDump(const Cookie* aCookie) {
  std::string out = "current time: " + FormatTime(GetCookieHooks().nowMicros());
  if (!aCookie) return out;
  const CookieStruct& c = aCookie->Data();
  out += "----------------\n";
  out += "name: " + c.name + "\n";
  out += "value: " + c.value + "\n";
  out += std::string(aCookie->IsDomain() ? "domain" : "host") + ": " + c.host + "\n";
  out += "path: " + c.path + "\n";
  // Expiry is in milliseconds; a session cookie's is the largest value, shown as such.
  int64_t expiryUs;
  // The clock functions take microseconds, so 1,700,000,000,000 ms becomes 1,700,000,000,000,000.
  // The largest int64_t times 1000 does not fit, and signed overflow would be undefined; the
  // builtin reports it, and the sign of the expiry then picks the end of the range to clamp to.
  if (__builtin_mul_overflow(c.expiry, int64_t(1000), &expiryUs)) {
    expiryUs = c.expiry < 0 ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
  }
  out += "expires: " + FormatTime(expiryUs) + (c.isSession ? " (at end of session)" : "");
  out += "created: " + FormatTime(c.creationTime);
  out += std::string("is secure: ") + Bool(c.isSecure) + "\n";
  out += std::string("is httpOnly: ") + Bool(c.isHttpOnly) + "\n";
  out += std::string("sameSite: ") + SameSiteText(c.sameSite) + "\n";
  // schemeMap is a bit mask, so several schemes can read true for one cookie; the masked value
  // becomes a bool when passed to Bool.
  out += "schemeMap " + std::to_string(c.schemeMap) + " (http: " +
         Bool(c.schemeMap & SCHEME_HTTP) + " | https: " + Bool(c.schemeMap & SCHEME_HTTPS) +
         " | file: " + Bool(c.schemeMap & SCHEME_FILE) + ")\n";
  // An empty suffix is printed as "{empty}" to keep the line readable.
  const std::string suffix = aCookie->Attrs().CreateSuffix();
  out += "origin attributes: " + (suffix.empty() ? std::string("{empty}") : suffix) + "\n";
  return out;
}

std::string FormatSuccess(CookieOperation aOperation, bqIURI* aHostURI,
                          std::string_view aCookieString, const Cookie* aCookie,
                          bool aReplacing) {
  const bool set = aOperation == CookieOperation::Write;
  std::string out = std::string("===== ") + (set ? "COOKIE ACCEPTED" : "COOKIE SENT") + " =====\n";
  out += "request URL: " + SpecOf(aHostURI) + "\n";
  out += "cookie string: " + std::string(aCookieString) + "\n";
  // Replacement has a meaning only when a cookie is stored, so a sent cookie gets no such line.
  if (set) out += std::string("replaces existing cookie: ") + Bool(aReplacing) + "\n";
  out += FormatDump(aCookie);
  out += "\n";
  return out;
}

std::string FormatFailure(CookieOperation aOperation, bqIURI* aHostURI,
                          std::string_view aCookieString, std::string_view aReason) {
  const bool set = aOperation == CookieOperation::Write;
  std::string out =
      std::string("===== ") + (set ? "COOKIE NOT ACCEPTED" : "COOKIE NOT SENT") + " =====\n";
  out += "request URL: " + SpecOf(aHostURI) + "\n";
  // The cookie string is listed for a refused write only; for a refused read the argument is
  // ignored.
  if (set) out += "cookie string: " + std::string(aCookieString) + "\n";
  out += "current time: " + FormatTime(GetCookieHooks().nowMicros());
  out += "rejected because " + std::string(aReason) + "\n";
  out += "\n";
  return out;
}

std::string FormatEvicted(const Cookie* aCookie, std::string_view aReason) {
  return "===== COOKIE EVICTED =====\n" + std::string(aReason) + "\n" + FormatDump(aCookie) + "\n";
}

void LogSuccess(CookieOperation aOperation, bqIURI* aHostURI, std::string_view aCookieString,
                const Cookie* aCookie, bool aReplacing) {
  if (!HLV_LOG_TEST(gCookieLog, LogLevel::Debug)) return;
  Write(LogLevel::Debug, FormatSuccess(aOperation, aHostURI, aCookieString, aCookie, aReplacing));
}

void LogFailure(CookieOperation aOperation, bqIURI* aHostURI, std::string_view aCookieString,
                std::string_view aReason) {
  if (!HLV_LOG_TEST(gCookieLog, LogLevel::Warning)) return;
  Write(LogLevel::Warning, FormatFailure(aOperation, aHostURI, aCookieString, aReason));
}

void LogEvicted(const Cookie* aCookie, std::string_view aReason) {
  if (!HLV_LOG_TEST(gCookieLog, LogLevel::Debug)) return;
  Write(LogLevel::Debug, FormatEvicted(aCookie, aReason));
}

// The caller picks the level, and both writes use it, so the message and its blank line appear or
// vanish together.
void LogLine(LogLevel aLevel, const std::string& aText) {
  if (!HLV_LOG_TEST(gCookieLog, aLevel)) return;
  Write(aLevel, aText);
  Write(aLevel, "\n");
}

}  // namespace CookieLog

BQ_IMPL_ISUPPORTS(CookieChangeNotification, bqICookieNotification)

CookieChangeNotification::CookieChangeNotification(uint8_t aAction, bqICookie* aCookie,
                                                   const std::string& aBaseDomain,
                                                   bool aIsThirdParty, bqIArray* aBatchDeleted,
                                                   uint64_t aBrowsingContextId,
                                                   const std::string* aOperationId)
    : mAction(aAction),
      mCookie(aCookie),
      mBaseDomain(aBaseDomain),
      mIsThirdParty(aIsThirdParty),
      mBatchDeleted(aBatchDeleted),
      mBrowsingContextId(aBrowsingContextId),
      mHasOperationId(aOperationId != nullptr),
      mOperationId(aOperationId ? *aOperationId : std::string()) {}

bqresult CookieChangeNotification::GetAction(uint8_t* aAction) {
  *aAction = mAction;
  return BQ_OK;
}

// The local copy adds a reference and forget() passes it to the caller, who must release it;
// mCookie keeps its own. A record built without a cookie gives null and still succeeds.
bqresult CookieChangeNotification::GetCookie(bqICookie** aCookie) {
  if (!aCookie) return BQ_ERROR_INVALID_ARG;
  bqCOMPtr<bqICookie> copy = mCookie;
  *aCookie = copy.forget();
  return BQ_OK;
}

bqresult CookieChangeNotification::GetBaseDomain(bqACString& aBaseDomain) {
  aBaseDomain.AssignChars(mBaseDomain.data(), mBaseDomain.size());
  return BQ_OK;
}

bqresult CookieChangeNotification::GetIsThirdParty(bool* aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  *aResult = mIsThirdParty;
  return BQ_OK;
}

bqresult CookieChangeNotification::GetBatchDeletedCookies(bqIArray** aCookies) {
  if (!aCookies) return BQ_ERROR_INVALID_ARG;
  // The action decides, not the array: a list given to the constructor with another action is
  // never handed out.
  if (mAction != COOKIES_BATCH_DELETED) return BQ_ERROR_NOT_AVAILABLE;
  bqCOMPtr<bqIArray> copy = mBatchDeleted;
  *aCookies = copy.forget();
  return BQ_OK;
}

bqresult CookieChangeNotification::GetBrowsingContextId(uint64_t* aId) {
  *aId = mBrowsingContextId;
  return BQ_OK;
}

// The caller owns the returned string and must delete it. mHasOperationId keeps "no identifier",
// returned as null, apart from an identifier that is an empty string.
bqresult CookieChangeNotification::GetOperationID(std::string** aId) {
  if (!aId) return BQ_ERROR_INVALID_ARG;
  *aId = mHasOperationId ? new std::string(mOperationId) : nullptr;
  return BQ_OK;
}

}  // namespace halvane::net

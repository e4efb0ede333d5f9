// The cookie service's request paths: the Cookie header of a request, the Set-Cookie headers of
// a response, the access decision they share, and the small document-facing operations.
#include <algorithm>
#include <iterator>

#include "intl/idna/DomainNames.h"
#include "kelcom/services/bqIObserverService.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/base/bqITimedChannel.h"
#include "vazazar/base/bqNetUtil.h"
#include "vazazar/cookie/CookieChannelNeighbours.h"
#include "vazazar/cookie/CookieChecks.h"
#include "vazazar/cookie/CookieJarSettings.h"
#include "vazazar/cookie/CookieLogging.h"
#include "vazazar/cookie/CookieNeighbours.h"
#include "vazazar/cookie/CookieService.h"
#include "vazazar/cookie/SetCookieParser.h"
#include "vazazar/dns/bqIEffectiveTLDService.h"
#include "vazazar/protocol/http/bqIHttpChannel.h"

namespace halvane::net {

namespace {

// IsSafeTopLevelNavigation accepts this internal content policy type next to TYPE_DOCUMENT.
constexpr uint8_t kTypeSaveAsDownload = 43;

std::string ToStd(const bqACString& aText) {
  return std::string(aText.BeginReading(), aText.Length());
}

std::u16string Widen(std::string_view aText) { return CookieNameForConsole(aText); }

void ToConsole(CookieConsoleCollector* aCollector, bqIURI* aURI, const char* aKey,
               std::string_view aParam) {
  CookieConsoleMessage(aCollector, aURI, 1, "cookiesRejection", aKey, {Widen(aParam)});
}

// The comparison is exact and case-sensitive, and a channel that is not HTTP or cannot tell its
// method counts as unsafe. Callers use the answer both ways: a top-level navigation needs a safe
// method, while the grace period for recent cookies in CollectCookiesForURI lets a cookie through
// because the method is unsafe.
bool IsSafeMethod(bqIChannel* aChannel) {
  bqCOMPtr<bqIHttpChannel> http = QueryTo<bqIHttpChannel>(aChannel);
  if (!http) return false;
  bqCString method;
  if (BQ_FAILED(http->GetRequestMethod(method))) return false;
  static constexpr std::string_view kSafe[] = {"GET",      "HEAD",   "OPTIONS", "TRACE",
                                               "PROPFIND", "REPORT", "SEARCH"};
  const std::string m = ToStd(method);
  return std::find(std::begin(kSafe), std::end(kSafe), m) != std::end(kSafe);
}

// Accepts a null channel, so callers need only test the result.
bqCOMPtr<bqILoadInfo> LoadInfoOf(bqIChannel* aChannel) {
  bqCOMPtr<bqILoadInfo> loadInfo;
  if (!aChannel || BQ_FAILED(aChannel->GetLoadInfo(getter_AddRefs(loadInfo)))) return nullptr;
  return loadInfo;
}

}  // namespace

// A top-level document load with a safe method.
bool CookieService::IsSafeTopLevelNavigation(bqIChannel* aChannel) {
  bqCOMPtr<bqILoadInfo> loadInfo = LoadInfoOf(aChannel);
  if (!loadInfo) return false;
  const uint8_t type = loadInfo->InternalContentPolicyType();
  if (type != bqILoadInfo::TYPE_DOCUMENT && type != kTypeSaveAsDownload) return false;
  return IsSafeMethod(aChannel);
}

namespace {

// The channel's settings from its load info; fresh ones from the preferences otherwise.
bqCOMPtr<bqICookieJarSettings> CookieJarSettingsForChannel(bqIChannel* aChannel) {
  bqCOMPtr<bqILoadInfo> loadInfo = LoadInfoOf(aChannel);
  if (loadInfo) {
    bqCOMPtr<bqISupports> settings;
    if (BQ_SUCCEEDED(loadInfo->GetCookieJarSettings(getter_AddRefs(settings))) && settings) {
      if (bqCOMPtr<bqICookieJarSettings> jar = QueryTo<bqICookieJarSettings>(settings)) return jar;
    }
  }
  // Without load info the private-browsing state is unknown here and the regular settings are
  // used.
  const bool isPrivate = loadInfo && loadInfo->PrivateBrowsingId() != 0;
  RefPtr<CookieJarSettings> fresh = CookieJarSettings::Create(
      isPrivate ? CookieJarSettings::ePrivate : CookieJarSettings::eRegular, false);
  return bqCOMPtr<bqICookieJarSettings>(fresh.get());
}

// Missing settings and a failing getter both read as "off", so a restriction held in such a flag
// applies only when the settings state it.
bool GetFlag(bqresult (bqICookieJarSettings::*aGetter)(bool*), bqICookieJarSettings* aSettings) {
  bool value = false;
  if (!aSettings || BQ_FAILED((aSettings->*aGetter)(&value))) return false;
  return value;
}

uint32_t BehaviorOf(bqICookieJarSettings* aSettings) {
  uint32_t behavior = BEHAVIOR_ACCEPT;
  // Returns the constant rather than the variable, since a failing getter may already have written
  // to it.
  if (!aSettings || BQ_FAILED(aSettings->GetCookieBehavior(&behavior))) return BEHAVIOR_ACCEPT;
  return behavior;
}

// Non-empty labels of lower-case letters and digits within the DNS lengths: such a host is its
// own ASCII form, so the IDNA conversion can be skipped.
bool IsPlainAsciiHost(std::string_view aHost) {
  if (aHost.empty() || aHost.size() > 253) return false;
  size_t label = 0;
  for (char c : aHost) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  // Zero here means the host ended in a dot, which the loop itself does not catch.
  return label != 0;
}

// The host of a host URI lower-cased to its ASCII form; hosts with ':' (IPv6) as they are.
bqresult NormalizeHost(std::string& aHost) {
  if (aHost.find(':') != std::string::npos || IsPlainAsciiHost(aHost)) return BQ_OK;
  bqCString source(aHost.data(), aHost.size());
  bqCString ascii;
  // A failed conversion returns from here and leaves aHost unchanged.
  BQ_TRY(domain_to_ascii(&source, false, &ascii));
  aHost = ToStd(ascii);
  return BQ_OK;
}

// A stable sort into sending order. A request sends few cookies, so insertion sort in place
// beats the merge sort's buffer; long lists still take the library's stable sort.
void SortForSending(std::vector<RefPtr<Cookie>>::iterator aBegin,
                    std::vector<RefPtr<Cookie>>::iterator aEnd) {
  constexpr ptrdiff_t kInsertionLimit = 32;
  // A range of 32 cookies is still sorted in place; 33 go to the library.
  if (aEnd - aBegin > kInsertionLimit) {
    std::stable_sort(aBegin, aEnd, CookieOrder::Sending);
    return;
  }
  // Adding the comparison's 0 or 1 starts at the second element, yet never steps past the end of
  // an empty range.
  for (auto it = aBegin + (aBegin != aEnd); it < aEnd; ++it) {
    RefPtr<Cookie> moving = std::move(*it);
    auto hole = it;
    // Shifts only while the moving cookie sorts strictly before its neighbour, which keeps equal
    // cookies in their old order. With ranks 2, 2, 1 the last one moves to the front and the two
    // 2s slide right without changing places.
    for (; hole != aBegin && CookieOrder::Sending(moving, *(hole - 1)); --hole) {
      *hole = std::move(*(hole - 1));
    }
    *hole = std::move(moving);
  }
}

// Fills only what the access decision reads. The navigation and cross-site fields keep their
// defaults; GetCookieStringFromHttp sets them afterwards, and the set path does without them
// because DecideCookieAccess never looks at them.
CookieRequestFacts FactsFromAnalysis(uint32_t aAnalysis) {
  CookieRequestFacts facts;
  facts.mIsForeign = aAnalysis & kAnalysisForeign;
  facts.mIsThirdPartyTrackingResource = aAnalysis & kAnalysisThirdPartyTracking;
  facts.mIsThirdPartySocialTrackingResource = aAnalysis & kAnalysisThirdPartySocialTracking;
  facts.mStorageAccessPermissionGranted = aAnalysis & kAnalysisStorageAccessGranted;
  return facts;
}

// Repeats the site permission test for the attributes the cookie will really be stored under,
// which may be the partitioned ones rather than those DecideCookieAccess saw. It can also change
// the cookie: a session permission turns it into a session cookie. Without settings, or when the
// permission cannot be read, the cookie is allowed.
bool AttributesAllowCookie(Cookie& aCookie, bqICookieJarSettings* aSettings, bqIURI* aHostURI,
                           const OriginAttributes& aAttrs) {
  if (!aSettings) return true;
  bqCOMPtr<permissions::bqIPrincipal> principal;
  if (BQ_FAILED(permissions::CreateContentPrincipal(aHostURI, aAttrs,
                                                    getter_AddRefs(principal)))) {
    return true;  // no site decision can apply to a URI without a principal
  }
  uint32_t capability = ACCESS_DEFAULT;
  if (BQ_FAILED(aSettings->CookiePermission(principal, &capability))) return true;
  if (capability == ACCESS_DENY) return false;
  if (capability == ACCESS_SESSION) aCookie.SetIsSession(true);
  return true;
}

}  // namespace

bqresult CookieService::GetCookieBehavior(bool aIsPrivate, uint32_t* aBehavior) {
  if (!aBehavior) return BQ_ERROR_INVALID_ARG;
  *aBehavior = CookieJarSettings::GetCookieBehavior(aIsPrivate);
  return BQ_OK;
}

CookieStorage* CookieService::StorageFor(const OriginAttributes& aAttrs) {
  // A missing persistent storage disables private browsing too, so callers have a single null test
  // for "no cookies available". The returned pointer is borrowed from the service.
  if (!mPersistentStorage) return nullptr;
  if (aAttrs.mPrivateBrowsingId != 0) return mPrivateStorage;
  return PersistentStorage();
}

bool CookieService::HasExistingCookies(const std::string& aBaseDomain,
                                       const OriginAttributes& aAttrs) {
  CookieStorage* storage = StorageFor(aAttrs);
  if (!storage) return false;
  const std::vector<RefPtr<Cookie>>* cookies = storage->CookieListOfKey(aBaseDomain, aAttrs);
  if (!cookies) return false;
  // The clock gives microseconds while expiry is in milliseconds. A cookie expiring at 5000 is
  // already dead at 5,000,999 microseconds, since the division gives 5000 and the test asks for a
  // strictly later expiry.
  const int64_t nowMs = GetCookieHooks().nowMicros() / 1000;
  return std::any_of(cookies->begin(), cookies->end(),
                     [nowMs](const RefPtr<Cookie>& c) { return c->Expiry() > nowMs; });
}

void CookieService::GetCookiesForBaseDomain(const std::string& aBaseDomain,
                                            const OriginAttributes& aAttrs,
                                            std::vector<RefPtr<Cookie>>& aCookies) {
  CookieStorage* storage = StorageFor(aAttrs);
  if (!storage) return;
  // The caller's list may already hold cookies; remembering its old size limits the expiry filter
  // below to what this call appends.
  const size_t start = aCookies.size();
  storage->CookiesForKey(aBaseDomain, aAttrs, aCookies);
  const int64_t nowMs = GetCookieHooks().nowMicros() / 1000;
  aCookies.erase(std::remove_if(aCookies.begin() + ptrdiff_t(start), aCookies.end(),
                                [nowMs](const RefPtr<Cookie>& c) { return c->Expiry() <= nowMs; }),
                 aCookies.end());
}

void CookieService::RefreshCookiesLastAccessed(const std::vector<RefPtr<Cookie>>& aCookies,
                                               int64_t aNowUs) {
  if (!mPersistentStorage || aCookies.empty()) return;
  // The first cookie's attributes choose the storage for the whole list, so a caller must not mix
  // private and normal cookies in one call.
  if (CookieStorage* storage = StorageFor(aCookies.front()->Attrs())) {
    storage->RefreshLastAccessed(aCookies, aNowUs);
  }
}

void CookieService::AddCookieFromDocument(SetCookieParser& aParser, const std::string& aBaseDomain,
                                          const OriginAttributes& aAttrs, Cookie* aCookie,
                                          int64_t aNowUs, bqIURI* aHostURI, bool aIsThirdParty,
                                          uint64_t aBrowsingContextId) {
  CookieStorage* storage = StorageFor(aAttrs);
  // With no storage the cookie is dropped, and the caller is not told.
  if (!storage) return;
  const std::string header = aParser.CookieString();
  CookieAddContext context;
  context.mHostURI = aHostURI;
  context.mCookieString = header;
  context.mFromHttp = false;
  context.mIsThirdParty = aIsThirdParty;
  context.mBrowsingContextId = aBrowsingContextId;
  // The cookie's creation and access times go in as the caller set them; unlike
  // AddCookiesFromContentProcess, this method assigns none.
  storage->AddCookie(&aParser, aBaseDomain, aAttrs, aCookie, aNowUs, context);
}

uint32_t CookieService::AddCookiesFromContentProcess(const std::string& aBaseDomain,
                                                    const OriginAttributes& aAttrs,
                                                    bqIURI* aHost, bool aIsThirdParty,
                                                    const std::vector<CookieStruct>& aCookies,
                                                    uint64_t aBrowsingContextId) {
  CookieStorage* storage = StorageFor(aAttrs);
  if (!storage) return 0;
  // One clock reading serves the whole batch, so the cookies share their last-accessed time.
  const int64_t nowUs = GetCookieHooks().nowMicros();
  for (const CookieStruct& data : aCookies) {
    RefPtr<CookieValidationRecord> validation = new CookieValidationRecord(data);
    validation->CheckForHost(aHost, aBaseDomain, false, false);
    // Stops at the first bad cookie; those before it are already stored and stay so.
    if (validation->Result() != eOK) return validation->Result();
    RefPtr<Cookie> cookie = Cookie::Create(data, aAttrs);
    cookie->SetLastAccessed(nowUs);
    // Cookies of one batch share nowUs, so each draws a unique creation time from it. The update
    // time copies that value, because CollectCookiesForURI measures a cookie's recent-update grace
    // period from it.
    cookie->SetCreationTime(Cookie::NextUniqueCreationTime(nowUs));
    cookie->SetUpdateTime(cookie->CreationTime());
    CookieAddContext context;
    context.mHostURI = aHost;
    context.mCookieString = "";
    context.mFromHttp = false;
    context.mIsThirdParty = aIsThirdParty;
    context.mBrowsingContextId = aBrowsingContextId;
    // There is no parser to pass, as these cookies arrive as structured data and not as a header.
    storage->AddCookie(nullptr, aBaseDomain, aAttrs, cookie, nowUs, context);
  }
  return 0;
}

namespace {

// The access decision after the scheme test; the collection has made that test already.
CookieAccess DecideCookieAccess(CookieConsoleCollector* aCollector, bqICookieJarSettings* aSettings,
                                bqIURI* aHostURI, const CookieRequestFacts& aFacts,
                                const std::string* aCookieHeader, bool aHasExistingCookies,
                                const OriginAttributes& aAttrs, uint32_t* aRejectReason) {
  *aRejectReason = 0;
  // Whether a header pointer was passed is what tells a write from a read; a pointer to an empty
  // string still means a write. The tests that follow run from the most specific to the most
  // general: site permission, tracker, overall behaviour, then third-party context. The first one
  // that applies settles the verdict.
  const CookieOperation op = aCookieHeader ? CookieOperation::Write : CookieOperation::Read;
  const std::string_view header = aCookieHeader ? std::string_view(*aCookieHeader) : "";
  bqCOMPtr<permissions::bqIPrincipal> principal;
  if (BQ_FAILED(permissions::CreateContentPrincipal(aHostURI, aAttrs,
                                                    getter_AddRefs(principal))) ||
      !principal) {
    CookieLog::LogFailure(op, aHostURI, header, "non-content principals cannot get/set cookies");
    return CookieAccess::DenyWithError;
  }
  uint32_t permission = ACCESS_DEFAULT;
  // An explicit allow or deny for the site outranks everything below, so an allowed site passes
  // even as a tracker or with cookies disabled. A session permission matches neither branch and
  // goes on through the remaining tests; AttributesAllowCookie applies it to the cookie later.
  if (aSettings && BQ_SUCCEEDED(aSettings->CookiePermission(principal, &permission))) {
    if (permission == ACCESS_ALLOW) return CookieAccess::Allow;
    if (permission == ACCESS_DENY) {
      CookieLog::LogFailure(op, aHostURI, header, "cookies are blocked for this site");
      ToConsole(aCollector, aHostURI, "CookieRejectedByPermissionManager", header);
      *aRejectReason = STATE_COOKIES_BLOCKED_BY_PERMISSION;
      return CookieAccess::Deny;
    }
  }
  // A storage access grant lifts each of the refusals below, including the one for cookies being
  // disabled altogether, but not a site's deny permission above.
  const bool granted = aFacts.mStorageAccessPermissionGranted;
  if (aFacts.mIsForeign && aFacts.mIsThirdPartyTrackingResource && !granted &&
      GetFlag(&bqICookieJarSettings::GetRejectThirdPartyContexts, aSettings)) {
    // An allowing verdict with a reason attached: when foreign contexts are partitioned, the
    // tracker may use cookies, and SetCookieStringFromHttp uses the reason to report the
    // partitioning.
    if (GetFlag(&bqICookieJarSettings::GetPartitionForeign, aSettings)) {
      *aRejectReason = STATE_COOKIES_PARTITIONED_TRACKER;
      return CookieAccess::Allow;
    }
    CookieLog::LogFailure(op, aHostURI, header, "cookies are disabled in trackers");
    *aRejectReason = aFacts.mIsThirdPartySocialTrackingResource
                         ? STATE_COOKIES_BLOCKED_SOCIALTRACKER
                         : STATE_COOKIES_BLOCKED_TRACKER;
    return CookieAccess::Deny;
  }
  const uint32_t behavior = BehaviorOf(aSettings);
  // Tested before the foreign check, so this behaviour refuses first-party cookies as well.
  if (!granted && behavior == BEHAVIOR_REJECT) {
    CookieLog::LogFailure(op, aHostURI, header, "cookies are disabled");
    *aRejectReason = STATE_COOKIES_BLOCKED_ALL;
    return CookieAccess::Deny;
  }
  if (!aFacts.mIsForeign) return CookieAccess::Allow;
  // Only foreign requests get this far. Rejecting foreign cookies refuses them outright, while the
  // limiting flag spares a site that already has a live cookie: with one unexpired cookie it is
  // allowed, with none it gets STATE_COOKIES_BLOCKED_FOREIGN.
  if (!granted &&
      (behavior == BEHAVIOR_REJECT_FOREIGN ||
       (!aHasExistingCookies &&
        GetFlag(&bqICookieJarSettings::GetLimitForeignContexts, aSettings)))) {
    CookieLog::LogFailure(op, aHostURI, header, "context is third party");
    ToConsole(aCollector, aHostURI, "CookieRejectedThirdParty", header);
    *aRejectReason = STATE_COOKIES_BLOCKED_FOREIGN;
    return CookieAccess::Deny;
  }
  return CookieAccess::Allow;
}

}  // namespace

CookieAccess CookieService::EvaluateCookieAccess(
    CookieConsoleCollector* aCollector, bqICookieJarSettings* aSettings, bqIURI* aHostURI,
    const CookieRequestFacts& aFacts, const std::string* aCookieHeader, bool aHasExistingCookies,
    const OriginAttributes& aAttrs, uint32_t* aRejectReason) {
  *aRejectReason = 0;
  // CollectCookiesForURI makes this same test itself and then calls DecideCookieAccess directly,
  // so a change to the scheme rule has to reach both places.
  if (!CookieChecks::SchemeAllowsCookies(aHostURI)) {
    CookieLog::LogFailure(aCookieHeader ? CookieOperation::Write : CookieOperation::Read, aHostURI,
                          aCookieHeader ? std::string_view(*aCookieHeader) : "",
                          "non http/https sites cannot read cookies");
    return CookieAccess::DenyWithError;
  }
  return DecideCookieAccess(aCollector, aSettings, aHostURI, aFacts, aCookieHeader,
                            aHasExistingCookies, aAttrs, aRejectReason);
}

void CookieService::CollectCookiesForURI(bqIURI* aHostURI, bqIChannel* aChannel,
                                         const CookieRequestFacts& aFacts,
                                         const std::vector<OriginAttributes>& aAttrsList,
                                         std::vector<RefPtr<Cookie>>& aCookies) {
  if (!CookieChecks::SchemeAllowsCookies(aHostURI) || !mPersistentStorage) return;
  bqCOMPtr<bqICookieJarSettings> settings = CookieJarSettingsForChannel(aChannel);
  RefPtr<CookieConsoleCollector> collector =
      aChannel ? GetCookieChannelHooks().consoleCollector(aChannel) : nullptr;
  const bool onExceptionList = aChannel && GetCookieChannelHooks().isOn3PCBExceptionList(aChannel);
  // The exemption waives the opt-in partitioning filter in the cookie loop. Being on the exception
  // list does not influence the access decision, which looks at the storage access grant alone.
  const bool exempt = onExceptionList || aFacts.mStorageAccessPermissionGranted;
  // SameSite limits are applied to cross-site HTTP requests only; for others the whole block in
  // the loop is skipped.
  const bool sameSiteCheck = aFacts.mCrossSiteForSameSite && aFacts.mForHttp;
  const bool partitionForeign = GetFlag(&bqICookieJarSettings::GetPartitionForeign, settings);

  bool anyUnpartitioned = false, anyPartitioned = false;
  for (const OriginAttributes& attrs : aAttrsList) {
    (attrs.mPartitionKey.empty() ? anyUnpartitioned : anyPartitioned) = true;
  }
  // True when one request asks for an unpartitioned and a partitioned set together, as
  // GetCookieStringFromHttp does when it adds the second set.
  const bool mixedPartitions = anyUnpartitioned && anyPartitioned;
  const size_t start = aCookies.size();
  if (aAttrsList.empty()) return;

  // What the URI gives is the same for every attribute set of the request.
  std::string baseDomain, host;
  bool requireHostMatch = false;
  bqAutoCString pathText;
  if (BQ_FAILED(CookieChecks::BaseDomainForURI(mTLDService, aHostURI, baseDomain,
                                               &requireHostMatch)) ||
      BQ_FAILED(CookieChecks::BracketedHostOf(aHostURI, host)) ||
      BQ_FAILED(aHostURI->GetFilePath(pathText))) {
    CookieLog::LogFailure(CookieOperation::Read, aHostURI, "", "invalid host/path from URI");
    return;
  }
  // Used only to find out whether the site already has cookies. The cookies to send are looked up
  // under baseDomain.
  std::string hostBaseDomain;
  if (IsPlainAsciiHost(host)) {
    // Already its own ASCII form and the very host the URI's base domain was found from: a
    // second lookup would give the same answer.
    hostBaseDomain = baseDomain;
  } else if (BQ_FAILED(NormalizeHost(host)) ||
             BQ_FAILED(CookieChecks::BaseDomainForHost(mTLDService, host, hostBaseDomain))) {
    return;
  }
  // A view into pathText, which therefore has to stay alive and unchanged until the loops are
  // done.
  const std::string_view path(pathText.BeginReading(), pathText.Length());
  // Decides whether Secure cookies may be sent. The request fact can grant this for a URI that is
  // not trustworthy by itself.
  const bool trustworthy =
      GetCookieHooks().isTrustworthyURI(aHostURI) || aFacts.mSecureToInsecureOrigin;
  const int64_t nowUs = GetCookieHooks().nowMicros();
  // Expiry is compared in milliseconds, while staleness and the SameSite grace period use the
  // microsecond value. Both come from one reading, so all sets of the request are judged at the
  // same moment.
  const int64_t nowMs = nowUs / 1000;
  // Read only when a SameSite decision needs it: the host list is a string preference.
  int laxByDefaultState = -1;
  // The state is -1 until first asked and then holds 0 or 1 for the rest of the request. The host
  // list is consulted only if the preference is on, and with the normalised host.
  auto laxByDefault = [&] {
    if (laxByDefaultState < 0) {
      laxByDefaultState =
          StaticPrefMirrors::network_cookie_sameSite_laxByDefault() &&
          !CookieChecks::HostListedInPref(host,
                                          "network.cookie.sameSite.laxByDefault.disabledHosts");
    }
    return laxByDefaultState != 0;
  };

  for (const OriginAttributes& attrs : aAttrsList) {
    CookieStorage* storage = StorageFor(attrs);
    if (!storage) return;
    // The access decision reads permissions and writes logs only, so the list stays valid.
    const std::vector<RefPtr<Cookie>>* stored = storage->CookieListOfKey(baseDomain, attrs);
    // When both base domains agree, the list just fetched already holds the answer and a second
    // lookup is saved. A null list means no cookies under that key, which counts as none existing.
    const bool hasExisting =
        hostBaseDomain == baseDomain
            ? stored && std::any_of(stored->begin(), stored->end(),
                                    [nowMs](const RefPtr<Cookie>& c) { return c->Expiry() > nowMs; })
            : HasExistingCookies(hostBaseDomain, attrs);
    uint32_t rejectReason = 0;
    if (DecideCookieAccess(collector, settings, aHostURI, aFacts, nullptr, hasExisting, attrs,
                           &rejectReason) == CookieAccess::Deny) {
      // A refusal is reported only if it actually withheld a live cookie and there is a channel to
      // report it on.
      if (hasExisting && aChannel) {
        GetCookieChannelHooks().notifyBlockingDecision(aChannel, true, rejectReason);
      }
      return;
    }
    // Placed after the decision, so that a refused set ends the collection even when nothing is
    // stored for it.
    if (!stored) continue;

    // The general preference covers normal and private browsing; the second one adds private
    // browsing alone.
    const bool optInPartitioning =
        StaticPrefMirrors::network_cookie_cookieBehavior_optInPartitioning() ||
        (attrs.mPrivateBrowsingId != 0 &&
         StaticPrefMirrors::network_cookie_cookieBehavior_optInPartitioning_pbmode());
    // The preference counts seconds. Widening to 64 bits before multiplying matters for large
    // values: 120 becomes 120,000,000, but 5,000 would become 5,000,000,000, more than 32 bits can
    // hold. Zero switches the grace period off.
    const int64_t laxPostTimeoutUs =
        int64_t(StaticPrefMirrors::network_cookie_sameSite_laxPlusPOST_timeout()) * 1000000;
    const bool chipsAffectsTCP = StaticPrefMirrors::network_cookie_CHIPS_affectsTCP();
    const int64_t staleThresholdUs = Cookie::StaleThresholdUs();
    bool stale = false;
    // The matches go straight onto the caller's list, grown once for the worst case.
    const size_t first = aCookies.size();
    // The start of this set's matches is kept as an index, because growing the list may move its
    // elements and invalidate iterators.
    aCookies.reserve(first + stored->size());

    for (const RefPtr<Cookie>& cookie : *stored) {
      if (!CookieChecks::HostMatches(*cookie, host)) continue;
      if (cookie->IsSecure() && !trustworthy) continue;
      if (!aFacts.mForHttp && cookie->IsHttpOnly()) continue;
      // A cookie with an empty path is never sent.
      if (cookie->Path().empty() || !CookieChecks::PathInScope(cookie->Path(), path)) continue;
      // Expired cookies are passed over, not deleted; removing them is not this method's task.
      if (cookie->Expiry() <= nowMs) continue;
      // In a mixed request the partitioned set contributes only cookies that carry the partitioned
      // attribute themselves. Others that merely live under a partition key are left out, unless
      // the preference or an all-partitioned request lifts the rule.
      if (!chipsAffectsTCP && mixedPartitions && !attrs.mPartitionKey.empty() &&
          !cookie->RawIsPartitioned()) {
        continue;
      }
      // Under opt-in partitioning a foreign request gets only cookies for which both partitioned
      // tests hold. An exception list entry or a storage access grant waives this.
      if (aFacts.mIsForeign && partitionForeign && optInPartitioning && !exempt &&
          !(cookie->RawIsPartitioned() && cookie->IsPartitioned())) {
        continue;
      }
      if (sameSiteCheck && cookie->SameSite() != SAMESITE_NONE) {
        bool blocked;
        const int32_t sameSite = cookie->SameSite();
        // Strict cookies stay behind on each cross-site request, top-level navigations included.
        if (sameSite == SAMESITE_STRICT) {
          blocked = true;
        } else if (!laxByDefault()) {
          // With lax-by-default off, a cookie without a SameSite value is sent freely and only an
          // explicit Lax one needs a safe top-level navigation.
          blocked = sameSite == SAMESITE_LAX && !aFacts.mSafeTopNavigation;
        } else if (sameSite == SAMESITE_UNSET && aFacts.mCrossSiteRedirected &&
                   StaticPrefMirrors::network_cookie_sameSite_laxByDefault_allowBoomerangRedirect()) {
          // A cookie without a SameSite value may return to its site through a cross-site redirect
          // when the preference permits it. An explicit Lax cookie gets no such allowance.
          blocked = false;
        } else if (sameSite == SAMESITE_UNSET && laxPostTimeoutUs != 0 &&
                   nowUs - cookie->UpdateTime() <= laxPostTimeoutUs) {
          // A recently updated cookie without a SameSite value also goes along with unsafe
          // methods. With a limit of 120 seconds and an update 30 seconds ago, a cross-site POST
          // carries it, whereas a GET for an embedded image does not. At 121 seconds the branch
          // below takes over and the POST loses it too.
          blocked = !(aFacts.mSafeTopNavigation || !IsSafeMethod(aChannel));
        } else {
          // Covers explicit Lax cookies and those without a value whose grace period is over or
          // switched off.
          blocked = !aFacts.mSafeTopNavigation;
        }
        if (blocked) {
          // The console hears only about cookies lost to a cross-site redirect; other SameSite
          // refusals in this loop are silent.
          if (aFacts.mCrossSiteRedirected) {
            CookieConsoleMessage(collector, aHostURI, 1, "cookiesRejection",
                                 "CookieBlockedCrossSiteRedirect", {Widen(cookie->Name())});
          }
          continue;
        }
      }
      aCookies.push_back(cookie);
      if (cookie->IsStaleAt(nowUs, staleThresholdUs)) stale = true;
    }
    // One stale cookie is enough to refresh all matches of this set, and with none the access
    // times are left alone, which avoids an update on each request. The copy is needed because
    // aCookies may also hold earlier sets, and those can belong to another storage.
    if (stale) {
      const std::vector<RefPtr<Cookie>> found(aCookies.begin() + ptrdiff_t(first), aCookies.end());
      storage->RefreshLastAccessed(found, nowUs);
    }
  }

  if (aCookies.size() > start) {
    if (aChannel) GetCookieChannelHooks().notifyBlockingDecision(aChannel, false, 0);
    // Sorting waits until all sets are in, so partitioned and unpartitioned cookies are
    // interleaved in sending order. Entries the caller already had keep their places.
    SortForSending(aCookies.begin() + ptrdiff_t(start), aCookies.end());
  }
}

bqresult CookieService::GetCookieStringFromHttp(bqIURI* aHostURI, bqIChannel* aChannel,
                                                std::string& aCookieString) {
  if (!aHostURI || !aChannel) return BQ_ERROR_INVALID_ARG;
  // Emptied before the first refusal, so a caller that sees success without cookies finds an empty
  // string and not old content.
  aCookieString.clear();
  if (!CookieChecks::SchemeAllowsCookies(aHostURI)) return BQ_OK;
  const CookieChannelHooks& hooks = GetCookieChannelHooks();
  uint32_t rejectReason = 0;
  const uint32_t analysis = hooks.classifyChannel(aChannel, aHostURI, &rejectReason);
  CookieRequestFacts facts = FactsFromAnalysis(analysis);
  facts.mRejectReason = rejectReason;
  // These facts drive the SameSite tests of the collection. mForHttp keeps its default of true,
  // which is why HttpOnly cookies are included in the header.
  facts.mSafeTopNavigation = IsSafeTopLevelNavigation(aChannel);
  facts.mCrossSiteForSameSite =
      hooks.isCrossSiteForSameSite(aChannel, aHostURI, &facts.mCrossSiteRedirected);

  std::vector<OriginAttributes> attrsList(1);
  (void)hooks.storageOriginAttributes(aChannel, StorageAttributesKind::Regular,
                                      attrsList[0]);  // without any, the default attributes
  // A foreign request without storage access does not ask for the additional partitioned set; it
  // gets what its regular attributes lead to.
  const bool foreignWithoutAccess =
      (analysis & kAnalysisForeign) && !(analysis & kAnalysisStorageAccessGranted);
  if (StaticPrefMirrors::network_cookie_CHIPS_enabled() && !foreignWithoutAccess &&
      !GetFlag(&bqICookieJarSettings::GetBlockingAllContexts,
               CookieJarSettingsForChannel(aChannel))) {
    OriginAttributes partitioned;
    // A set without a partition key is not added, since it could name the same cookies as the
    // first one and send them twice.
    if (hooks.storageOriginAttributes(aChannel, StorageAttributesKind::Partitioned,
                                      partitioned) &&
        !partitioned.mPartitionKey.empty()) {
      attrsList.push_back(partitioned);
    }
  }
  std::vector<RefPtr<Cookie>> cookies;
  CollectCookiesForURI(aHostURI, aChannel, facts, attrsList, cookies);
  CookieChecks::JoinCookieHeader(cookies, aCookieString);
  if (!aCookieString.empty()) {
    CookieLog::LogSuccess(CookieOperation::Read, aHostURI, aCookieString, nullptr, false);
  }
  return BQ_OK;
}

bqresult CookieService::SetCookieStringFromHttp(bqIURI* aHostURI,
                                                const std::string& aCookieHeader,
                                                bqIChannel* aChannel) {
  if (!aHostURI || !aChannel) return BQ_ERROR_INVALID_ARG;
  // The null test covers private browsing as well, in line with StorageFor.
  if (!mPersistentStorage || !CookieChecks::SchemeAllowsCookies(aHostURI)) return BQ_OK;
  const CookieChannelHooks& hooks = GetCookieChannelHooks();
  uint32_t rejectReason = 0;
  const uint32_t analysis = hooks.classifyChannel(aChannel, aHostURI, &rejectReason);
  CookieRequestFacts facts = FactsFromAnalysis(analysis);
  OriginAttributes attrs;
  (void)hooks.storageOriginAttributes(aChannel, StorageAttributesKind::Regular,
                                      attrs);  // without any, the default attributes

  std::string baseDomain;
  bool requireHostMatch = false;
  if (BQ_FAILED(CookieChecks::BaseDomainForURI(mTLDService, aHostURI, baseDomain,
                                               &requireHostMatch))) {
    CookieLog::LogFailure(CookieOperation::Write, aHostURI, aCookieHeader,
                          "couldn't get base domain from URI");
    return BQ_OK;
  }
  bqCOMPtr<bqICookieJarSettings> settings = CookieJarSettingsForChannel(aChannel);
  std::string host, hostBaseDomain;
  if (BQ_FAILED(CookieChecks::BracketedHostOf(aHostURI, host))) return BQ_OK;
  if (IsPlainAsciiHost(host)) {
    // Saves a second lookup; this value only serves the existing-cookies test below, while the
    // cookie is stored under baseDomain.
    hostBaseDomain = baseDomain;  // the host the URI's base domain came from, as on the get path
  } else if (BQ_FAILED(CookieChecks::BaseDomainForHost(mTLDService, host, hostBaseDomain))) {
    return BQ_OK;
  }
  CookieStorage* storage = StorageFor(attrs);
  if (!storage) return BQ_OK;
  // Must be known before the decision, because limiting foreign contexts depends on whether the
  // site already has a live cookie.
  const bool hasExisting = HasExistingCookies(hostBaseDomain, attrs);
  RefPtr<CookieConsoleCollector> collector = hooks.consoleCollector(aChannel);
  const CookieAccess verdict = EvaluateCookieAccess(collector, settings, aHostURI, facts,
                                                    &aCookieHeader, hasExisting, attrs,
                                                    &rejectReason);
  // Both refusing verdicts end here, with observers told before the channel. The method still
  // returns success, so a refused cookie does not look like a failed call.
  if (verdict == CookieAccess::Deny || verdict == CookieAccess::DenyWithError) {
    if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
      (void)obs->NotifyObservers(aHostURI, "cookie-rejected", nullptr);  // observers only listen
    }
    hooks.notifyBlockingDecision(aChannel, true, rejectReason);
    return BQ_OK;
  }
  hooks.notifyBlockingDecision(aChannel, false, 0);
  // A partitioned tracker gives two reports in this order: first that cookies were allowed, then a
  // blocking one that carries the partitioning reason.
  if (rejectReason == STATE_COOKIES_PARTITIONED_TRACKER) {
    hooks.notifyBlockingDecision(aChannel, true, rejectReason);
  }

  // Asked separately from the analysis bit behind facts.mIsForeign. The access decision above used
  // that bit, whereas the parser and the storage get this answer.
  const bool foreign = hooks.isThirdPartyForSet(aChannel, aHostURI);
  const bool partitionedOnly = foreign &&
                               BehaviorOf(settings) == BEHAVIOR_PARTITION_FOREIGN &&
                               !facts.mStorageAccessPermissionGranted;
  bool mayPartition = false;
  OriginAttributes partitionedAttrs;
  bool havePartitioned = false;
  if (StaticPrefMirrors::network_cookie_CHIPS_enabled()) {
    mayPartition = !GetFlag(&bqICookieJarSettings::GetBlockingAllContexts, settings);
    // The partitioned attributes are needed only if the regular ones have no partition key;
    // otherwise the cookie lands in a partition anyway.
    if (attrs.mPartitionKey.empty() && mayPartition) {
      havePartitioned = hooks.storageOriginAttributes(
          aChannel, StorageAttributesKind::Partitioned, partitionedAttrs);
    }
  }

  std::string dateHeader;
  if (bqCOMPtr<bqIHttpChannel> http = QueryTo<bqIHttpChannel>(aChannel)) {
    bqCString date;
    // A missing or unreadable Date header leaves the string empty, and parsing goes ahead with
    // that.
    if (BQ_SUCCEEDED(http->GetResponseHeader(bqCString("Date"), date))) dateHeader = ToStd(date);
  }
  int64_t nowUs = 0;
  if (bqCOMPtr<bqITimedChannel> timed = QueryTo<bqITimedChannel>(aChannel)) {
    // The response's start time is preferred as the cookie's "now". Zero stands for "not known",
    // whether the channel has no timing, the getter fails or it reports zero, and the current
    // clock then steps in.
    if (BQ_FAILED(timed->GetResponseStart(&nowUs))) nowUs = 0;
  }
  if (nowUs == 0) nowUs = GetCookieHooks().nowMicros();

  SetCookieParser parser(collector, aHostURI);
  CookieParseContext context;
  context.mBaseDomain = baseDomain;
  context.mRequireHostMatch = requireHostMatch;
  // Refusals have returned already, so the number passed on is one of the allowing verdicts.
  context.mStatus = uint32_t(verdict);
  context.mDateHeader = dateHeader;
  context.mFromHttp = true;
  context.mIsForeign = foreign;
  context.mPartitionedForeign = partitionedOnly;
  context.mIsPrivate = attrs.mPrivateBrowsingId != 0;
  context.mForcePartitioned = hooks.isOn3PCBExceptionList(aChannel);
  parser.Parse(context, aCookieHeader, nowUs);
  // A cookie the parser turns down still counts as a handled header, so the answer is success.
  if (!parser.Accepted()) return BQ_OK;

  // Only a cookie that asked to be partitioned moves to the partitioned attributes. If the regular
  // set has no key and the header lacks that attribute, the cookie stays unpartitioned. The
  // storage was picked from attrs, so both sets have to agree on private browsing.
  const OriginAttributes& cookieAttrs =
      (attrs.mPartitionKey.empty() && mayPartition && havePartitioned &&
       parser.CookieData().isPartitioned)
          ? partitionedAttrs
          : attrs;
  RefPtr<Cookie> cookie = Cookie::Create(parser.CookieData(), cookieAttrs);
  // Comes after parsing because it needs the cookie and its final attributes. A refusal is
  // announced like the earlier one, though by now the channel has also been told that cookies were
  // allowed.
  if (!AttributesAllowCookie(*cookie, settings, aHostURI, cookieAttrs)) {
    CookieLog::LogFailure(CookieOperation::Write, aHostURI, aCookieHeader,
                          "cookie rejected by permission manager");
    if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
      (void)obs->NotifyObservers(aHostURI, "cookie-rejected", nullptr);  // observers only listen
    }
    hooks.notifyBlockingDecision(aChannel, true, STATE_COOKIES_BLOCKED_BY_PERMISSION);
    parser.SetRejection(CookieRejection::RejectedByPermissionManager);
    return BQ_OK;
  }
  // The parser drew the cookie's unique creation time for nowUs already; drawing a second one
  // would leave gaps between cookies set in the same microsecond.
  cookie->SetLastAccessed(nowUs);
  // The grace period for cookies without a SameSite value starts at this time, so it has to be set
  // before the cookie is stored.
  cookie->SetUpdateTime(cookie->CreationTime());
  CookieAddContext add;
  add.mHostURI = aHostURI;
  add.mCookieString = aCookieHeader;
  add.mFromHttp = true;
  add.mIsThirdParty = foreign;
  add.mPartitionForeign = GetFlag(&bqICookieJarSettings::GetPartitionForeign, settings);
  // The parser goes along with the cookie, in contrast to the content process path, which has none
  // to give.
  storage->AddCookie(&parser, baseDomain, cookieAttrs, cookie, nowUs, add);
  return BQ_OK;
}

}  // namespace halvane::net

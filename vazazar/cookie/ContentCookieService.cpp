/*
 * Keeps this process's own table of cookies, grouped by base domain and origin attributes, in step
 * with the parent process. Cookies arrive in bulk, as the reply to TrackCookieLoad or pushed by
 * the parent, or singly from a document or a parent message; all of them enter the table through
 * StoreLocalCookie. Its LocalOutcome tells AnnounceLocalChange what to report to observers, if
 * anything. A document's cookie is stored here first and then sent to the parent, while bulk loads
 * are stored without an announcement for each cookie.
 */
#include "vazazar/cookie/ContentCookieService.h"

#include <inttypes.h>
#include <stdio.h>

#include <algorithm>

#include "kelcom/services/bqIObserverService.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/cookie/CookieChannelNeighbours.h"
#include "vazazar/cookie/CookieChecks.h"
#include "vazazar/cookie/CookieJarSettings.h"
#include "vazazar/cookie/CookieLogging.h"
#include "vazazar/cookie/CookieNeighbours.h"
#include "vazazar/cookie/CookieService.h"
#include "vazazar/cookie/CookieWireConversion.h"
#include "vazazar/dns/EffectiveTLDService.h"

namespace halvane::net {

namespace {

// The braces, four dashes and 32 hex digits make 38 characters, which fit the buffer together with
// the terminator.
std::string IDText(const bqID& aID) {
  char text[40];
  snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", aID.m0,
           aID.m1, aID.m2, aID.m3[0], aID.m3[1], aID.m3[2], aID.m3[3], aID.m3[4], aID.m3[5],
           aID.m3[6], aID.m3[7]);
  return text;
}

// Sends a bare topic with no subject or data. Without an observer service, as may happen at
// shutdown, it does nothing.
void Notify(const char* aTopic) {
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    (void)obs->NotifyObservers(nullptr, aTopic, nullptr);  // observers only listen
  }
}

// Unequal hashes settle the question without comparing strings; equal ones still need the full
// comparison, because two identities can share a hash. Origin attributes are not compared, since
// the callers only look inside one table entry, which is already keyed by them.
bool SameIdentity(const Cookie& a, const Cookie& b) {
  return a.IdentityHash() == b.IdentityHash() && a.Name() == b.Name() && a.Host() == b.Host() &&
         a.Path() == b.Path();
}

// The hook counts microseconds, while expiry times are compared in milliseconds.
int64_t NowMs() { return GetCookieHooks().nowMicros() / 1000; }

}  // namespace

RefPtr<ContentCookieService> ContentCookieService::Create() { return new ContentCookieService(); }

ContentCookieService::ContentCookieService() {
  // Without the service every base domain is a failure, which makes each push a no-op.
  (void)EffectiveTLDService::GetOrCreate(bqIEffectiveTLDService::kIID,
                                         reinterpret_cast<void**>(getter_AddRefs(mTLDService)));
}

// Appends to aCookies without clearing it first. Expired cookies are skipped but stay in the
// table, and one whose expiry equals the current time already counts as expired. The caller shares
// the Cookie objects with the table.
void ContentCookieService::GetCookiesForBaseDomain(const std::string& aBaseDomain,
                                                   const OriginAttributes& aAttrs,
                                                   std::vector<RefPtr<Cookie>>& aCookies) {
  auto entry = mTable.find(CookieDomainKey{aBaseDomain, aAttrs});
  if (entry == mTable.end()) return;
  const int64_t nowMs = NowMs();
  for (const RefPtr<Cookie>& cookie : entry->second) {
    if (cookie->Expiry() > nowMs) aCookies.push_back(cookie);
  }
}

// Asks through GetCookiesForBaseDomain so that an entry holding nothing but expired cookies counts
// as having none.
bool ContentCookieService::HasExistingCookies(const std::string& aBaseDomain,
                                              const OriginAttributes& aAttrs) {
  std::vector<RefPtr<Cookie>> cookies;
  GetCookiesForBaseDomain(aBaseDomain, aAttrs, cookies);
  return !cookies.empty();
}

// Puts a cookie into the table and reports what that changed. A cookie with the same identity is
// taken out first, and the new one goes in only if it has not expired, so storing an expired
// cookie is how a deletion is carried out. With the time at 1000, a cookie expiring at 5000 gives
// Added, the same cookie with a new value gives Replaced, and one expiring at 0 then gives
// Removed. Doing that once more gives Unchanged.
ContentCookieService::LocalOutcome ContentCookieService::StoreLocalCookie(
    Cookie* aCookie, const OriginAttributes& aAttrs) {
  std::string baseDomain;
  // The base domain is worked out from the cookie's own host. If that fails there is no key to
  // store it under, and the table is left as it was.
  if (!mTLDService ||
      BQ_FAILED(CookieChecks::BaseDomainForHost(mTLDService, aCookie->Host(), baseDomain))) {
    return LocalOutcome::Unchanged;
  }
  // Checked before the table is touched, so a refused cookie does not push out a stored one.
  if (CookieChecks::IsUnattributedFirstPartyPartitioned(*aCookie, baseDomain, aAttrs)) {
    CookieLog::LogLine(LogLevel::Error,
                       "Invalid first-party partitioned cookie without partitioned cookie "
                       "attribution from the document.");
    return LocalOutcome::Unchanged;
  }
  // The lookup creates a missing entry even if nothing is stored in it afterwards, so an entry
  // with an empty list can exist.
  std::vector<RefPtr<Cookie>>& cookies = mTable[CookieDomainKey{baseDomain, aAttrs}];
  bool replaced = false;
  for (auto it = cookies.begin(); it != cookies.end(); ++it) {
    Cookie* stored = *it;
    if (!SameIdentity(*stored, *aCookie)) continue;
    // If none of these fields differ, only the access time is refreshed. Reporting Unchanged keeps
    // observers from being told about a change that they could not see.
    if (stored->Value() == aCookie->Value() && stored->Expiry() == aCookie->Expiry() &&
        stored->IsSecure() == aCookie->IsSecure() && stored->SameSite() == aCookie->SameSite() &&
        stored->IsSession() == aCookie->IsSession() &&
        stored->IsHttpOnly() == aCookie->IsHttpOnly()) {
      stored->SetLastAccessed(aCookie->LastAccessed());
      return LocalOutcome::Unchanged;
    }
    // The erase makes the iterator invalid, so the loop has to end here. It can, because the
    // insertion below comes after this search and a list therefore holds at most one cookie of an
    // identity.
    cookies.erase(it);
    replaced = true;
    break;
  }
  if (aCookie->Expiry() > NowMs()) {
    cookies.push_back(aCookie);
    return replaced ? LocalOutcome::Replaced : LocalOutcome::Added;
  }
  // An expired cookie that matched nothing leaves no trace, which counts as no change.
  return replaced ? LocalOutcome::Removed : LocalOutcome::Unchanged;
}

// Tells observers about one change to the table. After a removal caused by StoreLocalCookie,
// aCookie is the expired cookie that came in, while RemoveLocalCookie passes the one that was
// stored.
void ContentCookieService::AnnounceLocalChange(Cookie* aCookie, const OriginAttributes& aAttrs,
                                               LocalOutcome aOutcome,
                                               const std::optional<bqID>& aOperationID) {
  if (aOutcome == LocalOutcome::Unchanged) return;
  const uint8_t action = aOutcome == LocalOutcome::Removed    ? bqICookieNotification::COOKIE_DELETED
                         : aOutcome == LocalOutcome::Replaced ? bqICookieNotification::COOKIE_CHANGED
                                                              : bqICookieNotification::COOKIE_ADDED;
  bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
  std::string baseDomain;
  if (!obs || !mTLDService ||
      BQ_FAILED(CookieChecks::BaseDomainForHost(mTLDService, aCookie->Host(), baseDomain))) {
    return;
  }
  // The text needs a variable of its own because the notification takes a pointer to it. A null
  // pointer marks a change that has no operation id.
  const std::string id = aOperationID ? IDText(*aOperationID) : std::string();
  // The topic depends on the attributes: a nonzero private browsing id sends the change under the
  // private topic, so that listeners on the ordinary one do not see it.
  RefPtr<CookieChangeNotification> notification = new CookieChangeNotification(
      action, aCookie, baseDomain, false, nullptr, 0, aOperationID ? &id : nullptr);
  (void)obs->NotifyObservers(
      static_cast<bqICookieNotification*>(notification.get()),
      aAttrs.mPrivateBrowsingId ? "private-cookie-changed" : "cookie-changed",
      u"");  // observers only listen
}

// Stores a cookie set by a document and passes it on to the parent. The message goes out whatever
// the local outcome was, even if nothing changed here, but not if the cookie was refused by the
// check on stored ones.
void ContentCookieService::AddCookieFromDocument(const std::string& aBaseDomain,
                                                 const OriginAttributes& aAttrs, Cookie* aCookie,
                                                 bqIURI* aHostURI, bool aIsThirdParty,
                                                 bool aPrincipalTrustworthy) {
  auto entry = mTable.find(CookieDomainKey{aBaseDomain, aAttrs});
  if (entry != mTable.end()) {
    for (const RefPtr<Cookie>& stored : entry->second) {
      if (!SameIdentity(*stored, *aCookie)) continue;
      // A document may not replace an HTTP-only cookie, nor a secure one unless its principal is
      // trustworthy. Returning here skips both the local store and the message to the parent.
      if (stored->IsHttpOnly() || (!aPrincipalTrustworthy && stored->IsSecure())) return;
    }
  }
  // Storing comes before sending, so the document can read its cookie back without waiting for the
  // parent.
  const LocalOutcome outcome = StoreLocalCookie(aCookie, aAttrs);
  AnnounceLocalChange(aCookie, aAttrs, outcome, std::nullopt);
  // With the channel gone the local copy has still been updated and announced; only the message is
  // left out.
  if (!CanSend()) return;
  const std::optional<ipc::URIParams> host = HostToWire(aHostURI);
  (void)SendSetCookies(ToWire(aBaseDomain), aAttrs, host, aIsThirdParty,
                       {ToWire(aCookie->Data())});  // a closed channel drops it
}

void ContentCookieService::StoreReceivedTables(
    const std::vector<wire::CookieStructTable>& aTables) {
  for (const wire::CookieStructTable& table : aTables) {
    for (const wire::CookieStruct& data : table.cookies()) {
      CookieStruct local = FromWire(data);
      local.isHttpOnly = false;  // the parent blanked the value of an HTTP-only cookie already
      // The cookie gets the attributes of its table, the same ones that StoreLocalCookie uses for
      // the key.
      RefPtr<Cookie> cookie = Cookie::Create(local, table.attrs());
      (void)StoreLocalCookie(cookie, table.attrs());  // loads are not announced
    }
  }
}

// Asks the parent for the cookies that a load on aChannel may need and returns a promise that
// settles with the reply. Early failures come back as a rejected promise, so the caller deals with
// one kind of result.
RefPtr<GenericPromise> ContentCookieService::TrackCookieLoad(bqIChannel* aChannel) {
  if (!CanSend()) {
    return GenericPromise::CreateAndReject(BQ_ERROR_NOT_AVAILABLE, "TrackCookieLoad");
  }
  bqCOMPtr<bqIURI> uri;
  if (!aChannel || BQ_FAILED(aChannel->GetURI(getter_AddRefs(uri))) || !uri) {
    return GenericPromise::CreateAndReject(BQ_ERROR_INVALID_ARG, "TrackCookieLoad");
  }
  const CookieChannelHooks& hooks = GetCookieChannelHooks();
  uint32_t rejectReason = 0;
  const uint32_t analysis = hooks.classifyChannel(aChannel, uri, &rejectReason);
  // The list starts with one set of attributes, for the regular cookies; a second set is added
  // below when partitioned cookies may be read too.
  std::vector<OriginAttributes> attrsList(1);
  (void)hooks.storageOriginAttributes(aChannel, StorageAttributesKind::Regular,
                                      attrsList[0]);  // without any, the default attributes
  bool crossSiteRedirected = false;
  const bool crossSite = hooks.isCrossSiteForSameSite(aChannel, uri, &crossSiteRedirected);
  const bool safeTop = CookieService::IsSafeTopLevelNavigation(aChannel);
  // A foreign load without storage access is not asked about partitioned cookies, whatever the
  // preference says.
  const bool foreignWithoutAccess = (analysis & kAnalysisForeign) &&
                                    !(analysis & kAnalysisStorageAccessGranted);
  if (StaticPrefMirrors::network_cookie_CHIPS_enabled() && !foreignWithoutAccess) {
    OriginAttributes partitioned;
    if (hooks.storageOriginAttributes(aChannel, StorageAttributesKind::Partitioned,
                                      partitioned) &&
        !partitioned.mPartitionKey.empty()) {
      attrsList.push_back(partitioned);
    }
  }
  const std::optional<ipc::URIParams> host = HostToWire(uri);
  RefPtr<GenericPromise::Private> completion = new GenericPromise::Private("TrackCookieLoad");
  // The callbacks run later, so the success callback holds a reference that keeps the service and
  // its table alive until the reply arrives.
  RefPtr<ContentCookieService> self = this;
  SendGetCookieList(
      host, (analysis & kAnalysisForeign) != 0, (analysis & kAnalysisThirdPartyTracking) != 0,
      (analysis & kAnalysisThirdPartySocialTracking) != 0,
      (analysis & kAnalysisStorageAccessGranted) != 0, rejectReason, safeTop, crossSite,
      crossSiteRedirected, attrsList,
      [self, completion](std::vector<wire::CookieStructTable>&& aTables) {
        // The table is filled before the promise resolves, so code waiting on it finds the cookies
        // already there.
        self->StoreReceivedTables(aTables);
        completion->Resolve(true, "TrackCookieLoad");
      },
      [completion](ipc::ResponseRejectReason) {
        completion->Reject(BQ_ERROR_FAILURE, "TrackCookieLoad");
      });
  return completion.get();
}

ContentCookieService::IPCResult ContentCookieService::RecvTrackCookiesLoad(
    const std::vector<wire::CookieStructTable>& aCookiesList) {
  StoreReceivedTables(aCookiesList);
  // Sent once for the whole push and after it has been stored, so an observer that reads the table
  // sees the new cookies.
  Notify("content-track-cookies-loaded");
  return IPCResult::Ok();
}

ContentCookieService::IPCResult ContentCookieService::RecvAddCookie(
    const wire::CookieStruct& aCookie, const OriginAttributes& aAttrs,
    const std::optional<bqID>& aOperationID) {
  RefPtr<Cookie> cookie = Cookie::Create(FromWire(aCookie), aAttrs);
  const LocalOutcome outcome = StoreLocalCookie(cookie, aAttrs);
  AnnounceLocalChange(cookie, aAttrs, outcome, aOperationID);
  // Sent even when the cookie changed nothing, so it signals that the message was handled, not
  // that the table is different.
  Notify("content-added-cookie");
  return IPCResult::Ok();
}

// Takes one cookie out of the table and announces it. Nothing happens if the base domain cannot be
// found, the entry is missing or no cookie matches.
void ContentCookieService::RemoveLocalCookie(const wire::CookieStruct& aData,
                                             const OriginAttributes& aAttrs,
                                             const std::optional<bqID>& aOperationID) {
  const CookieStruct data = FromWire(aData);
  std::string baseDomain;
  if (!mTLDService ||
      BQ_FAILED(CookieChecks::BaseDomainForHost(mTLDService, data.host, baseDomain))) {
    return;
  }
  auto entry = mTable.find(CookieDomainKey{baseDomain, aAttrs});
  if (entry == mTable.end()) return;
  // Made from the same three fields that identify a stored cookie, so no Cookie object has to be
  // built just for the search.
  const uint32_t hash = CookieIdentityHash(data.name, data.host, data.path);
  std::vector<RefPtr<Cookie>>& cookies = entry->second;
  for (auto it = cookies.begin(); it != cookies.end(); ++it) {
    Cookie* stored = *it;
    if (stored->IdentityHash() != hash || stored->Name() != data.name ||
        stored->Host() != data.host || stored->Path() != data.path) {
      continue;
    }
    // A copy that expires later was set again after the removal was sent.
    if (stored->Expiry() > data.expiry) continue;
    // The erase drops the table's reference, so this one keeps the cookie alive for the
    // announcement that follows.
    RefPtr<Cookie> removed = stored;
    cookies.erase(it);
    AnnounceLocalChange(removed, aAttrs, LocalOutcome::Removed, aOperationID);
    return;
  }
}

ContentCookieService::IPCResult ContentCookieService::RecvRemoveCookie(
    const wire::CookieStruct& aCookie, const OriginAttributes& aAttrs,
    const std::optional<bqID>& aOperationID) {
  RemoveLocalCookie(aCookie, aAttrs, aOperationID);
  // Sent whether or not a cookie was found and removed.
  Notify("content-removed-cookie");
  return IPCResult::Ok();
}

ContentCookieService::IPCResult ContentCookieService::RecvRemoveBatchDeletedCookies(
    const std::vector<wire::CookieStruct>& aCookiesList,
    const std::vector<OriginAttributes>& aAttrsList) {
  // Each cookie needs its own attributes: a shorter attribute list is a malformed message, and
  // nothing of it is applied.
  if (aAttrsList.size() < aCookiesList.size()) {
    return IPCResult::FailWithReason(this, "RecvRemoveBatchDeletedCookies",
                                     "fewer origin attributes than cookies");
  }
  for (size_t i = 0; i < aCookiesList.size(); ++i) {
    // Each removed cookie is announced on its own, without an operation id, and a single topic
    // follows for the whole batch. Attributes beyond the number of cookies are ignored.
    RemoveLocalCookie(aCookiesList[i], aAttrsList[i], std::nullopt);
  }
  Notify("content-batch-deleted-cookies");
  return IPCResult::Ok();
}

ContentCookieService::IPCResult ContentCookieService::RecvRemoveAll() {
  // The cookies are dropped without separate announcements, so observers learn of it only from the
  // topic below. A Cookie that a caller still holds a reference to stays valid.
  mTable.clear();
  Notify("content-removed-all-cookies");
  return IPCResult::Ok();
}

}  // namespace halvane::net

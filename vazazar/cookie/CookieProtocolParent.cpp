/*
 * Keeps a map of the site keys one content process has been shown and uses it to decide which
 * cookies and values go over the protocol. Seed principals, channel pushes and permitted list
 * requests add keys through RememberContentKey; single cookie changes and cookie submissions are
 * then checked against that map. A nested observer feeds changes to OnCookieChanged, which sends
 * them as add, remove, batch or clear messages. Values are blanked on the wire copy before
 * sending, so the stored cookies stay intact. The observer must be detached before the actor dies,
 * which both ActorDestroy and the destructor ensure.
 */
#include "vazazar/cookie/CookieProtocolParent.h"

#include <map>

#include "kelcom/services/bqIObserverService.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/cookie/CookieChannelNeighbours.h"
#include "vazazar/cookie/CookieChecks.h"
#include "vazazar/cookie/CookieLogging.h"
#include "vazazar/cookie/CookieNeighbours.h"
#include "vazazar/cookie/CookieWireConversion.h"
#include "vazazar/dns/EffectiveTLDService.h"

namespace halvane::net {

namespace {

// Hands the parent's cookie changes to one protocol actor while it lives.
class ChangeForwarder final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  // The actor holds a strong reference to this forwarder, so the pointer back is raw; a strong one
  // would form a cycle and keep both alive.
  explicit ChangeForwarder(CookieProtocolParent* aActor) : mActor(aActor) {}
  void Detach() { mActor = nullptr; }
  bqresult Observe(bqISupports* aSubject, const char*, const char16_t*) override {
    // A notification can still arrive after Detach if something else holds a reference to the
    // forwarder; it is then dropped without touching the actor.
    if (!mActor || !aSubject) return BQ_OK;
    bqCOMPtr<bqICookieNotification> notification;
    if (BQ_SUCCEEDED(CallQueryInterface(aSubject, getter_AddRefs(notification)))) {
      mActor->OnCookieChanged(notification);
    }
    return BQ_OK;
  }

 private:
  ~ChangeForwarder() = default;
  CookieProtocolParent* mActor;  // cleared before the actor goes
};

BQ_IMPL_ISUPPORTS(ChangeForwarder, bqIObserver)

Cookie* AsCookie(bqISupports* aObject) {
  bqCOMPtr<bqICookie> cookie;
  if (!aObject || BQ_FAILED(CallQueryInterface(aObject, getter_AddRefs(cookie)))) return nullptr;
  // The cast relies on Cookie being the class behind each bqICookie that gets here. The returned
  // pointer owns nothing, so the caller must keep aObject alive while using it.
  return static_cast<Cookie*>(cookie.get());
}

}  // namespace

CookieProtocolParent::CookieProtocolParent(ContentParentId aContentParent)
    : mContentParent(aContentParent), mCookieService(CookieService::GetSingleton()) {
  // Without the service no base domain can be computed and no key is remembered.
  (void)EffectiveTLDService::GetOrCreate(bqIEffectiveTLDService::kIID,
                                         reinterpret_cast<void**>(getter_AddRefs(mTLDService)));
  std::vector<bqCOMPtr<permissions::bqIPrincipal>> principals;
  // Seeding needs mTLDService, fetched just above, because RememberContentKey returns early
  // without it. It also precedes the observer registration, so the first forwarded change already
  // finds these keys.
  GetCookieContentHooks().contentPrincipals(mContentParent, principals);
  for (const bqCOMPtr<permissions::bqIPrincipal>& principal : principals) {
    bqCOMPtr<bqIURI> uri;
    if (BQ_SUCCEEDED(principal->GetURI(getter_AddRefs(uri))) && uri) {
      RememberContentKey(uri, principal->Attributes());
    }
  }
  RefPtr<ChangeForwarder> forwarder = new ChangeForwarder(this);
  mChangeObserver = forwarder.get();
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    // Without the observer service no change is forwarded, which loses nothing stored.
    (void)obs->AddObserver(mChangeObserver, "cookie-changed", false);
    (void)obs->AddObserver(mChangeObserver, "private-cookie-changed", false);
  }
}

CookieProtocolParent::~CookieProtocolParent() { StopForwarding(); }

void CookieProtocolParent::ActorDestroy(ipc::DestroyReason) { StopForwarding(); }

// Runs from ActorDestroy and again from the destructor. The null check makes the second run do
// nothing.
void CookieProtocolParent::StopForwarding() {
  if (!mChangeObserver) return;
  // Detaching comes first and does not depend on the observer service, so the raw back pointer is
  // cleared even when the service is already gone.
  static_cast<ChangeForwarder*>(mChangeObserver.get())->Detach();
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    (void)obs->RemoveObserver(mChangeObserver, "cookie-changed");  // absent is fine
    (void)obs->RemoveObserver(mChangeObserver, "private-cookie-changed");
  }
  mChangeObserver = nullptr;
}

// Adds the key of the URI's base domain plus attributes. A URI without a computable base domain
// adds nothing, so later checks treat its site as unknown. No method removes a key, so the set
// grows for the actor's lifetime.
void CookieProtocolParent::RememberContentKey(bqIURI* aURI, const OriginAttributes& aAttrs) {
  std::string baseDomain;
  bool requireHostMatch = false;
  if (!aURI || !mTLDService ||
      BQ_FAILED(CookieChecks::BaseDomainForURI(mTLDService, aURI, baseDomain,
                                               &requireHostMatch))) {
    return;
  }
  // operator[] inserts false for a new key and returns the existing flag otherwise. The flag is
  // only ever raised: a plain http load stores false, a later trustworthy load of the same site
  // turns it to true, and another http load leaves it true.
  bool& allowSecure = mKnownCookieKeys[CookieDomainKey{baseDomain, aAttrs}];
  if (GetCookieHooks().isTrustworthyURI(aURI)) allowSecure = true;
}

// Reduces the host to its base domain before the lookup, so a.example.com matches a key remembered
// for example.com when the attributes are equal. Failure to compute the base domain counts as not
// known.
bool CookieProtocolParent::ContentKnowsHost(const std::string& aHost,
                                            const OriginAttributes& aAttrs) {
  std::string baseDomain;
  if (!mTLDService ||
      BQ_FAILED(CookieChecks::BaseDomainForHost(mTLDService, aHost, baseDomain))) {
    return false;
  }
  return mKnownCookieKeys.count(CookieDomainKey{baseDomain, aAttrs}) != 0;
}

bool CookieProtocolParent::CookieKnownToContent(Cookie* aCookie) {
  return ContentKnowsHost(aCookie->Host(), aCookie->Attrs());
}

// Stricter than CookieKnownToContent: the key must be known and, for a secure cookie, must also
// have been reached over a trustworthy origin.
bool CookieProtocolParent::ContentMaySeeCookie(Cookie* aCookie) {
  std::string baseDomain;
  if (!mTLDService ||
      BQ_FAILED(CookieChecks::BaseDomainForHost(mTLDService, aCookie->Host(), baseDomain))) {
    return false;
  }
  auto known = mKnownCookieKeys.find(CookieDomainKey{baseDomain, aCookie->Attrs()});
  if (known == mKnownCookieKeys.end()) return false;
  // With a stored flag of false, a non-secure cookie gives true and a secure one gives false; with
  // a flag of true both give true.
  return !aCookie->IsSecure() || known->second;
}

wire::CookieStruct CookieProtocolParent::BlankedCopy(Cookie* aCookie) {
  wire::CookieStruct data = ToWire(aCookie->Data());
  // Only the value is cleared, so the process still learns that the cookie exists or changed. An
  // HttpOnly cookie is blanked whatever its key's flag says.
  if (aCookie->IsHttpOnly() || !ContentMaySeeCookie(aCookie)) data.value().Truncate();
  return data;
}

void CookieProtocolParent::RemoveAll() { (void)SendRemoveAll(); }  // a closed channel drops it

void CookieProtocolParent::RemoveBatchDeletedCookies(bqIArray* aCookies) {
  if (!aCookies) return;
  uint32_t length = 0;
  if (BQ_FAILED(aCookies->GetLength(&length))) return;
  std::vector<wire::CookieStruct> cookies;
  std::vector<OriginAttributes> attrs;
  for (uint32_t i = 0; i < length; ++i) {
    bqCOMPtr<bqISupports> element;
    if (BQ_FAILED(aCookies->QueryElementAt(i, bqISupports::kIID,
                                           reinterpret_cast<void**>(getter_AddRefs(element))))) {
      continue;
    }
    Cookie* cookie = AsCookie(element);
    // Skipping before either push keeps the two vectors parallel: cookies[n] must belong to
    // attrs[n].
    if (!cookie) continue;
    cookies.push_back(BlankedCopy(cookie));
    attrs.push_back(cookie->Attrs());
  }
  (void)SendRemoveBatchDeletedCookies(cookies, attrs);  // a closed channel drops it
}

namespace {
// Turns the textual id into its binary form. For "{0000000a-0001-0002-0304-05060708090a}", m0 is
// 10, m1 is 1, m2 is 2 and m3 holds 3 to 10. Null or text that does not yield all eleven fields
// gives nullopt, and the message then goes out without an id.
std::optional<bqID> ParseOperationId(const std::string* aText) {
  if (!aText) return std::nullopt;
  bqID id{};
  // The %2x conversions write a full unsigned int each, so the bytes are read into this wider
  // array and narrowed afterwards; scanning straight into m3 would overrun its elements.
  unsigned int b[8];
  if (sscanf(aText->c_str(), "{%8x-%4hx-%4hx-%2x%2x-%2x%2x%2x%2x%2x%2x}", &id.m0, &id.m1, &id.m2,
             &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11) {
    return std::nullopt;
  }
  for (int i = 0; i < 8; ++i) id.m3[i] = uint8_t(b[i]);
  return id;
}
}  // namespace

void CookieProtocolParent::RemoveCookie(Cookie* aCookie, const std::string* aOperationId) {
  (void)SendRemoveCookie(BlankedCopy(aCookie), aCookie->Attrs(),
                         ParseOperationId(aOperationId));  // a closed channel drops it
}

void CookieProtocolParent::AddCookie(Cookie* aCookie, const std::string* aOperationId) {
  (void)SendAddCookie(BlankedCopy(aCookie), aCookie->Attrs(),
                      ParseOperationId(aOperationId));  // a closed channel drops it
}

void CookieProtocolParent::OnCookieChanged(bqICookieNotification* aNotification) {
  uint8_t action = 0;
  if (BQ_FAILED(aNotification->GetAction(&action))) return;
  // Clear-all and batch deletions are handled ahead of the mApplyingContentCookies test, so they
  // are sent even while cookies from this process are being applied.
  if (action == bqICookieNotification::ALL_COOKIES_CLEARED) {
    RemoveAll();
    return;
  }
  if (action == bqICookieNotification::COOKIES_BATCH_DELETED) {
    bqCOMPtr<bqIArray> batch;
    if (BQ_SUCCEEDED(aNotification->GetBatchDeletedCookies(getter_AddRefs(batch)))) {
      RemoveBatchDeletedCookies(batch);
    }
    return;
  }
  // Set while SetCookies runs, so the changes this process caused are not echoed back to it. The
  // flag is per actor, and actors of other processes still forward the same change.
  if (mApplyingContentCookies) return;
  bqCOMPtr<bqICookie> subject;
  if (BQ_FAILED(aNotification->GetCookie(getter_AddRefs(subject))) || !subject) return;
  Cookie* cookie = static_cast<Cookie*>(subject.get());
  if (!CookieKnownToContent(cookie)) return;
  std::string* operationId = nullptr;
  // Resetting to null on failure matters because the pointer is both parsed and deleted below.
  if (BQ_FAILED(aNotification->GetOperationID(&operationId))) operationId = nullptr;
  if (action == bqICookieNotification::COOKIE_DELETED) {
    RemoveCookie(cookie, operationId);
  } else if (action == bqICookieNotification::COOKIE_ADDED ||
             action == bqICookieNotification::COOKIE_CHANGED) {
    AddCookie(cookie, operationId);
  }
  // The string is owned here once GetOperationID returns it, so an early return added between that
  // call and this line would leak it. Deleting null is harmless.
  delete operationId;
}

// Groups cookies by origin attributes, one table per distinct suffix in order of first appearance.
// Cookies with suffixes A, B, A give two tables: A with the first and third cookie, B with the
// second.
void CookieProtocolParent::SerializeCookieTables(const std::vector<RefPtr<Cookie>>& aCookies,
                                                 std::vector<wire::CookieStructTable>& aTables,
                                                 bqIURI* aHostURI) {
  std::map<std::string, size_t> tableOfSuffix;
  const bool trustworthy = GetCookieHooks().isTrustworthyURI(aHostURI);
  for (const RefPtr<Cookie>& cookie : aCookies) {
    // The map stores an index, not a pointer, because aTables may reallocate as it grows. For a
    // suffix already present, emplace keeps the old index and added is false.
    auto [slot, added] = tableOfSuffix.emplace(cookie->Attrs().CreateSuffix(), aTables.size());
    if (added) aTables.emplace_back(cookie->Attrs(), std::vector<wire::CookieStruct>());
    wire::CookieStruct data = ToWire(cookie->Data());
    // Secure values are judged by the host of this request, not by the flag remembered in
    // mKnownCookieKeys as in BlankedCopy.
    if (cookie->IsHttpOnly() || (cookie->IsSecure() && !trustworthy)) data.value().Truncate();
    aTables[slot->second].cookies().push_back(std::move(data));
  }
}

void CookieProtocolParent::PushCookiesForChannel(bqIChannel* aChannel) {
  bqCOMPtr<bqIURI> uri;
  if (!aChannel || BQ_FAILED(aChannel->GetURI(getter_AddRefs(uri))) || !uri || !mCookieService) {
    return;
  }
  const CookieChannelHooks& hooks = GetCookieChannelHooks();
  CookieRequestFacts facts;
  const uint32_t analysis = hooks.classifyChannel(aChannel, uri, &facts.mRejectReason);
  facts.mIsForeign = analysis & kAnalysisForeign;
  facts.mIsThirdPartyTrackingResource = analysis & kAnalysisThirdPartyTracking;
  facts.mIsThirdPartySocialTrackingResource = analysis & kAnalysisThirdPartySocialTracking;
  facts.mStorageAccessPermissionGranted = analysis & kAnalysisStorageAccessGranted;
  facts.mCrossSiteForSameSite =
      hooks.isCrossSiteForSameSite(aChannel, uri, &facts.mCrossSiteRedirected);
  facts.mSafeTopNavigation = CookieService::IsSafeTopLevelNavigation(aChannel);
  facts.mForHttp = false;
  facts.mSecureToInsecureOrigin = true;
  std::vector<OriginAttributes> attrsList(1);
  (void)hooks.storageOriginAttributes(aChannel, StorageAttributesKind::Regular,
                                      attrsList[0]);  // without any, the default attributes
  // A foreign load without granted storage access stops here with the regular attributes alone. A
  // non-foreign load, or a foreign one with access, also gets the partitioned attributes if they
  // have a non-empty partition key.
  if (StaticPrefMirrors::network_cookie_CHIPS_enabled() &&
      !(facts.mIsForeign && !facts.mStorageAccessPermissionGranted)) {
    OriginAttributes partitioned;
    if (hooks.storageOriginAttributes(aChannel, StorageAttributesKind::Partitioned,
                                      partitioned) &&
        !partitioned.mPartitionKey.empty()) {
      attrsList.push_back(partitioned);
    }
  }
  // Keys are remembered even if no cookie is found below, so a cookie added to the site later is
  // still forwarded to the process.
  for (const OriginAttributes& attrs : attrsList) RememberContentKey(uri, attrs);
  std::vector<RefPtr<Cookie>> found;
  mCookieService->CollectCookiesForURI(uri, aChannel, facts, attrsList, found);
  std::vector<wire::CookieStructTable> tables;
  SerializeCookieTables(found, tables, uri);
  (void)SendTrackCookiesLoad(tables);  // a closed channel drops it
}

CookieProtocolParent::IPCResult CookieProtocolParent::RecvGetCookieList(
    const std::optional<ipc::URIParams>& aHost, const bool& aIsForeign,
    const bool& aIsThirdPartyTrackingResource, const bool& aIsThirdPartySocialTrackingResource,
    const bool& aStorageAccessPermissionGranted, const uint32_t& aRejectedReason,
    const bool& aIsSafeTopLevelNav, const bool& aIsSameSiteForeign,
    const bool& aHadCrossSiteRedirects, const std::vector<OriginAttributes>& aAttrsList,
    GetCookieListResolver&& aResolve) {
  bqCOMPtr<bqIURI> host = HostFromWire(aHost);
  if (!host) return IPCResult::FailWithReason(this, "RecvGetCookieList", "aHost must not be null");
  if (mContentParent == kNoContentParent) {
    return IPCResult::FailWithReason(this, "RecvGetCookieList",
                                     "Missing ContentParent in GetCookieList");
  }
  // Attributes the process may not use for this host are dropped without failing the request. Only
  // the kept ones become known keys and take part in the lookup.
  std::vector<OriginAttributes> kept;
  for (const OriginAttributes& attrs : aAttrsList) {
    bqCOMPtr<permissions::bqIPrincipal> principal;
    if (BQ_FAILED(permissions::CreateContentPrincipal(host, attrs, getter_AddRefs(principal))) ||
        !GetCookieContentHooks().checkPrincipalAllowed(mContentParent, principal)) {
      continue;
    }
    RememberContentKey(host, attrs);
    kept.push_back(attrs);
  }
  CookieRequestFacts facts;
  // The facts come from the message here, whereas PushCookiesForChannel derives them from the
  // channel.
  facts.mIsForeign = aIsForeign;
  facts.mIsThirdPartyTrackingResource = aIsThirdPartyTrackingResource;
  facts.mIsThirdPartySocialTrackingResource = aIsThirdPartySocialTrackingResource;
  facts.mStorageAccessPermissionGranted = aStorageAccessPermissionGranted;
  facts.mRejectReason = aRejectedReason;
  facts.mSafeTopNavigation = aIsSafeTopLevelNav;
  facts.mCrossSiteForSameSite = aIsSameSiteForeign;
  facts.mCrossSiteRedirected = aHadCrossSiteRedirects;
  facts.mForHttp = false;
  facts.mSecureToInsecureOrigin = true;
  std::vector<RefPtr<Cookie>> found;
  // With no service, found stays empty and the resolver still runs with no tables, so the caller
  // gets an answer.
  if (mCookieService) mCookieService->CollectCookiesForURI(host, nullptr, facts, kept, found);
  std::vector<wire::CookieStructTable> tables;
  SerializeCookieTables(found, tables, host);
  aResolve(tables);
  return IPCResult::Ok();
}

CookieProtocolParent::IPCResult CookieProtocolParent::RecvSetCookies(
    const bqCString& aBaseDomain, const OriginAttributes& aAttrs,
    const std::optional<ipc::URIParams>& aHost, const bool& aIsThirdParty,
    const std::vector<wire::CookieStruct>& aCookies) {
  bqCOMPtr<bqIURI> host = HostFromWire(aHost);
  if (!host) return IPCResult::FailWithReason(this, "RecvSetCookies", "aHost must not be null");
  const std::string baseDomain = FromWire(aBaseDomain);
  // Two ways to be accepted: the key was already shown to this process, or the principal check
  // below passes. Without a content parent only the first applies.
  bool allowed = ContentKnowsHost(baseDomain, aAttrs);
  if (!allowed && mContentParent != kNoContentParent) {
    bqCOMPtr<permissions::bqIPrincipal> principal;
    allowed =
        BQ_SUCCEEDED(permissions::CreateContentPrincipal(host, aAttrs, getter_AddRefs(principal))) &&
        GetCookieContentHooks().checkPrincipalAllowed(mContentParent, principal);
  }
  if (!allowed) {
    return IPCResult::FailWithReason(this, "RecvSetCookies",
                                     "Invalid set-cookie request from content process");
  }
  return SetCookies(baseDomain, aAttrs, host, aIsThirdParty, aCookies, 0);
}

CookieProtocolParent::IPCResult CookieProtocolParent::SetCookies(
    const std::string& aBaseDomain, const OriginAttributes& aAttrs, bqIURI* aHost,
    bool aIsThirdParty, const std::vector<wire::CookieStruct>& aCookies,
    uint64_t aBrowsingContextId) {
  if (!mCookieService) return IPCResult::Ok();
  if (!aHost) return IPCResult::FailWithReason(this, "SetCookies", "aHost must not be null");
  // Adding cookies can notify observers, and one of them might drop the last other reference to
  // this actor. The flag reset after the call needs the object to be alive.
  RefPtr<CookieProtocolParent> keepAlive = this;
  mApplyingContentCookies = true;
  std::vector<CookieStruct> cookies;
  for (const wire::CookieStruct& data : aCookies) cookies.push_back(FromWire(data));
  const uint32_t result = mCookieService->AddCookiesFromContentProcess(
      aBaseDomain, aAttrs, aHost, aIsThirdParty, cookies, aBrowsingContextId);
  // A non-zero result is only logged; the method still returns Ok, so a refused cookie does not
  // fail the protocol.
  if (result != 0) {
    HLV_LOG(gCookieLog, LogLevel::Warning,
            "Invalid cookie submission from the content process: %d", int(result));
  }
  // Must be reached on each path after the flag was set, or single cookie changes would stop being
  // forwarded to this process for good.
  mApplyingContentCookies = false;
  return IPCResult::Ok();
}

}  // namespace halvane::net

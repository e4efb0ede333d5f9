// The parent side of one content process's cookie protocol: answers the process's cookie
// requests from the cookie service, accepts the cookies its documents set once the process may
// speak for the site, pushes each load's cookies into it and forwards later changes of the keys
// it was shown, with secret values blanked. Parent main thread only.
#ifndef VAZAZAR_COOKIE_COOKIEPROTOCOLPARENT_H_
#define VAZAZAR_COOKIE_COOKIEPROTOCOLPARENT_H_

#include <unordered_map>

#include "ipc/generated/PCookieServiceParent.h"
#include "kelcom/services/bqIObserver.h"
#include "vazazar/cookie/CookieContentNeighbours.h"
#include "vazazar/cookie/CookieService.h"

class bqIChannel;

namespace halvane::net {

class CookieProtocolParent final : public wire::PCookieServiceParent {
 public:
  explicit CookieProtocolParent(ContentParentId aContentParent);

  void RememberContentKey(bqIURI* aURI, const OriginAttributes& aAttrs);
  bool ContentKnowsHost(const std::string& aHost, const OriginAttributes& aAttrs);
  bool CookieKnownToContent(Cookie* aCookie);
  bool ContentMaySeeCookie(Cookie* aCookie);

  // Forwarding of the parent's cookie changes.
  void RemoveAll();
  void RemoveBatchDeletedCookies(bqIArray* aCookies);
  void RemoveCookie(Cookie* aCookie, const std::string* aOperationId);
  void AddCookie(Cookie* aCookie, const std::string* aOperationId);
  // The content process's observer of "cookie-changed" and "private-cookie-changed".
  void OnCookieChanged(bqICookieNotification* aNotification);

  void PushCookiesForChannel(bqIChannel* aChannel);
  void SerializeCookieTables(const std::vector<RefPtr<Cookie>>& aCookies,
                             std::vector<wire::CookieStructTable>& aTables, bqIURI* aHostURI);
  IPCResult SetCookies(const std::string& aBaseDomain, const OriginAttributes& aAttrs,
                       bqIURI* aHost, bool aIsThirdParty,
                       const std::vector<wire::CookieStruct>& aCookies,
                       uint64_t aBrowsingContextId);

 protected:
  IPCResult RecvSetCookies(const bqCString& aBaseDomain, const OriginAttributes& aAttrs,
                           const std::optional<ipc::URIParams>& aHost, const bool& aIsThirdParty,
                           const std::vector<wire::CookieStruct>& aCookies) override;
  IPCResult RecvGetCookieList(const std::optional<ipc::URIParams>& aHost, const bool& aIsForeign,
                              const bool& aIsThirdPartyTrackingResource,
                              const bool& aIsThirdPartySocialTrackingResource,
                              const bool& aStorageAccessPermissionGranted,
                              const uint32_t& aRejectedReason, const bool& aIsSafeTopLevelNav,
                              const bool& aIsSameSiteForeign, const bool& aHadCrossSiteRedirects,
                              const std::vector<OriginAttributes>& aAttrsList,
                              GetCookieListResolver&& aResolve) override;
  IPCResult Recv__delete__() override { return IPCResult::Ok(); }
  void ActorDestroy(ipc::DestroyReason aReason) override;

 private:
  ~CookieProtocolParent() override;
  wire::CookieStruct BlankedCopy(Cookie* aCookie);
  void StopForwarding();

  ContentParentId mContentParent;
  RefPtr<CookieService> mCookieService;
  bqCOMPtr<bqIEffectiveTLDService> mTLDService;
  // Every key the process was shown, with whether it reached it over a trustworthy origin.
  std::unordered_map<CookieDomainKey, bool, CookieDomainKeyHash> mKnownCookieKeys;
  bool mApplyingContentCookies = false;
  RefPtr<bqIObserver> mChangeObserver;
};

}  // namespace halvane::net

#endif  // VAZAZAR_COOKIE_COOKIEPROTOCOLPARENT_H_

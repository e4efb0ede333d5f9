// The cookie service of a content process: local copies of the cookies of the sites its
// documents use, kept current by the parent over the cookie protocol, so that document.cookie
// is answered at once. Documents' own writes are stored locally and reported to the parent. The
// content process's main thread only; HTTP never passes through it.
#ifndef VAZAZAR_COOKIE_CONTENTCOOKIESERVICE_H_
#define VAZAZAR_COOKIE_CONTENTCOOKIESERVICE_H_

#include <optional>
#include <string>
#include <vector>

#include "ipc/generated/PCookieServiceChild.h"
#include "kelcom/tasks/HlvPromise.h"
#include "vazazar/cookie/CookieStorage.h"

class bqIChannel;
class bqIEffectiveTLDService;

namespace halvane::net {

class ContentCookieService final : public wire::PCookieServiceChild {
 public:
  // What storing a cookie locally did.
  enum class LocalOutcome : uint8_t { Unchanged = 0, Added = 1, Replaced = 2, Removed = 3 };

  // A service whose actor is not connected yet; the process's networking actor connects it.
  static RefPtr<ContentCookieService> Create();

  void GetCookiesForBaseDomain(const std::string& aBaseDomain, const OriginAttributes& aAttrs,
                               std::vector<RefPtr<Cookie>>& aCookies);
  bool HasExistingCookies(const std::string& aBaseDomain, const OriginAttributes& aAttrs);
  // A document's cookie: refused silently when it would overwrite an HTTP-only cookie (or a
  // secure one, for a document whose cookie principal is not potentially trustworthy).
  void AddCookieFromDocument(const std::string& aBaseDomain, const OriginAttributes& aAttrs,
                             Cookie* aCookie, bqIURI* aHostURI, bool aIsThirdParty,
                             bool aPrincipalTrustworthy);
  // Asks the parent for the cookies of a load; rejects with BQ_ERROR_NOT_AVAILABLE before the
  // actor is connected and with BQ_ERROR_FAILURE when the request is refused.
  RefPtr<GenericPromise> TrackCookieLoad(bqIChannel* aChannel);

  LocalOutcome StoreLocalCookie(Cookie* aCookie, const OriginAttributes& aAttrs);
  const CookieTable& TableForTesting() const { return mTable; }

 protected:
  IPCResult RecvTrackCookiesLoad(const std::vector<wire::CookieStructTable>& aCookiesList) override;
  IPCResult RecvRemoveCookie(const wire::CookieStruct& aCookie, const OriginAttributes& aAttrs,
                             const std::optional<bqID>& aOperationID) override;
  IPCResult RecvRemoveBatchDeletedCookies(const std::vector<wire::CookieStruct>& aCookiesList,
                                          const std::vector<OriginAttributes>& aAttrsList) override;
  IPCResult RecvRemoveAll() override;
  IPCResult RecvAddCookie(const wire::CookieStruct& aCookie, const OriginAttributes& aAttrs,
                          const std::optional<bqID>& aOperationID) override;

 private:
  ContentCookieService();
  ~ContentCookieService() override = default;

  void StoreReceivedTables(const std::vector<wire::CookieStructTable>& aTables);
  void RemoveLocalCookie(const wire::CookieStruct& aData, const OriginAttributes& aAttrs,
                         const std::optional<bqID>& aOperationID);
  void AnnounceLocalChange(Cookie* aCookie, const OriginAttributes& aAttrs, LocalOutcome aOutcome,
                           const std::optional<bqID>& aOperationID);

  CookieTable mTable;
  bqCOMPtr<bqIEffectiveTLDService> mTLDService;
};

}  // namespace halvane::net

#endif  // VAZAZAR_COOKIE_CONTENTCOOKIESERVICE_H_

// bqRedirectHistoryEntry: one step of a channel's redirect chain, immutable once made: the
// principal of the redirecting response, its referrer and the peer's address.
#ifndef VAZAZAR_BASE_BQREDIRECTHISTORYENTRY_H_
#define VAZAZAR_BASE_BQREDIRECTHISTORYENTRY_H_

#include "extensions/permissions/bqIPrincipal.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIURI.h"

class bqIRedirectHistoryEntry : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x133b2905, 0x0eba, 0x411c, {0xa8, 0xbb, 0xf5, 0x9a, 0x58, 0xa8, 0x06, 0x17}})
  virtual bqresult GetPrincipal(halvane::permissions::bqIPrincipal** aPrincipal) = 0;
  // Null when the response had no referrer.
  virtual bqresult GetReferrerURI(bqIURI** aReferrer) = 0;
  virtual bqresult GetRemoteAddress(bqACString& aAddress) = 0;

 protected:
  ~bqIRedirectHistoryEntry() = default;
};

namespace halvane::net {

class bqRedirectHistoryEntry final : public bqIRedirectHistoryEntry {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqRedirectHistoryEntry(permissions::bqIPrincipal* aPrincipal, bqIURI* aReferrer,
                         const bqACString& aRemoteAddress)
      : mPrincipal(aPrincipal), mReferrer(aReferrer) {
    mRemoteAddress.AssignString(aRemoteAddress);
  }
  bqresult GetPrincipal(permissions::bqIPrincipal** aPrincipal) override;
  bqresult GetReferrerURI(bqIURI** aReferrer) override;
  bqresult GetRemoteAddress(bqACString& aAddress) override;

 private:
  ~bqRedirectHistoryEntry() = default;
  const bqCOMPtr<permissions::bqIPrincipal> mPrincipal;
  const bqCOMPtr<bqIURI> mReferrer;
  bqCString mRemoteAddress;
};

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQREDIRECTHISTORYENTRY_H_

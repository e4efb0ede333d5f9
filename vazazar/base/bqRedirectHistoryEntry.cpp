/*
 * Answers the getters of a redirect step. The two object getters each hand the caller a new
 * reference through forget(), so the entry keeps its own; an absent referrer comes out as null.
 */
#include "vazazar/base/bqRedirectHistoryEntry.h"

namespace halvane::net {

BQ_IMPL_ISUPPORTS(bqRedirectHistoryEntry, bqIRedirectHistoryEntry)

bqresult bqRedirectHistoryEntry::GetPrincipal(permissions::bqIPrincipal** aPrincipal) {
  *aPrincipal = bqCOMPtr<permissions::bqIPrincipal>(mPrincipal.get()).forget();
  return BQ_OK;
}

bqresult bqRedirectHistoryEntry::GetReferrerURI(bqIURI** aReferrer) {
  *aReferrer = bqCOMPtr<bqIURI>(mReferrer.get()).forget();
  return BQ_OK;
}

bqresult bqRedirectHistoryEntry::GetRemoteAddress(bqACString& aAddress) {
  aAddress.AssignString(mRemoteAddress);
  return BQ_OK;
}

}  // namespace halvane::net

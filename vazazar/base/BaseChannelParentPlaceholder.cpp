/*
 * Ties a redirected load to a placeholder that remembers the remote type it was created with.
 * RecvConnectBaseChannel makes the placeholder and offers it to the registrar, and GetRemoteType
 * later returns the stored string.
 */
#include "vazazar/base/BaseChannelParentPlaceholder.h"

#include "kelcom/base/ProcessStops.h"
#include "vazazar/base/bqNetUtil.h"

namespace halvane::net {

BQ_IMPL_ISUPPORTS(BaseChannelParentPlaceholder, bqIParentChannel, bqIStreamListener,
                  bqIRequestObserver)

bqresult BaseChannelParentPlaceholder::OnDataAvailable(bqIRequest*, bqIInputStream*, uint64_t,
                                                       uint32_t) {
  // OnStartRequest returns an error, so data arriving here means a broken listener contract, and
  // the process stops.
  CrashWithReason("HLV_CRASH(Should never be called unless overridden)");
}

bqresult BaseChannelParentPlaceholder::GetRemoteType(bqACString& aRemoteType) {
  aRemoteType.AssignString(mRemoteType);
  return BQ_OK;
}

bool RecvConnectBaseChannel(uint32_t aChannelId, uint64_t aChildId, const bqACString& aRemoteType) {
  // This reference is dropped on return, so the placeholder lives on only if linking took another.
  RefPtr<BaseChannelParentPlaceholder> placeholder = new BaseChannelParentPlaceholder(aRemoteType);
  bqCOMPtr<bqIChannel> linked;
  // A refused link is silent: the content process learns nothing from it.
  (void)BQ_LinkRedirectChannels(aChannelId, aChildId, placeholder, getter_AddRefs(linked));
  return true;
}

}  // namespace halvane::net

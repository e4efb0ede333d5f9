/*
 * Connects a content-process channel to its parent end through replaceable hooks, whose defaults
 * report no shutdown and refuse the connection.
 */
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/ProcessTypeNames.h"
#include "vazazar/base/bqIChildChannel.h"

namespace halvane::net {

namespace {

bool NeverShuttingDown() { return false; }

bqresult NoNetworkingActor(uint32_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("the content process's networking actor (ConnectBaseChannel)");
  return BQ_ERROR_NOT_AVAILABLE;
}

constinit Seam<ChildChannelHooks> sChildChannelSeam({
    .contentProcessShuttingDown = NeverShuttingDown,
    .sendConnectBaseChannel = NoNetworkingActor,
});

}  // namespace

Seam<ChildChannelHooks>& ChildChannelSeam() { return sChildChannelSeam; }

bqresult ConnectBaseChannelToParent(uint32_t aRegistrarId, ChildConnect aWhen) {
  // Checked before the hooks are touched: outside a content process the answer is the same
  // whatever is installed.
  if (!VRE_IsContentProcess()) return BQ_ERROR_NOT_IMPLEMENTED;
  const ChildChannelHooks& hooks = sChildChannelSeam.Get();
  // Only kNotWhileShuttingDown asks about shutdown; with another value the connect message is
  // tried even then.
  if (aWhen == ChildConnect::kNotWhileShuttingDown && hooks.contentProcessShuttingDown()) {
    return BQ_ERROR_FAILURE;
  }
  return hooks.sendConnectBaseChannel(aRegistrarId);
}

}  // namespace halvane::net

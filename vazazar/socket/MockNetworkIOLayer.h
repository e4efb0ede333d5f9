// The "MockNetwork Layer": an I/O layer that test runs put on every socket when non-local
// connections are disabled, so that connections can be steered away from the real network.
#ifndef VAZAZAR_SOCKET_MOCKNETWORKIOLAYER_H_
#define VAZAZAR_SOCKET_MOCKNETWORKIOLAYER_H_

#include "kelcom/base/bqError.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::net {

// The layer's identity (made once per process).
KTDescIdentity MockNetworkLayerIdentity();

// Pushes the layer on top of aFd; BQ_ERROR_FAILURE, with aFd unchanged, when the layer cannot
// be made or pushed.
bqresult AttachMockNetworkLayer(KTFileDesc* aFd);

}  // namespace halvane::net

#endif  // VAZAZAR_SOCKET_MOCKNETWORKIOLAYER_H_

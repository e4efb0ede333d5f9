// The content-process side of a load that the parent process started: after a redirect the
// parent hands the load over under a registrar identifier, and the channel in the content process
// either connects to the parent's end of it or completes the set-up by opening itself for the
// listener it is given.
#ifndef VAZAZAR_BASE_BQICHILDCHANNEL_H_
#define VAZAZAR_BASE_BQICHILDCHANNEL_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqISupports.h"

class bqIStreamListener;

class bqIChildChannel : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xc45b92ae, 0x4f07, 0x41dd, {0xb0, 0xef, 0xaa, 0x04, 0x47, 0x00, 0x5f, 0x6a}})
  // Connects to the parent's end of the load kept under aRegistrarId.
  virtual bqresult ConnectParent(uint32_t aRegistrarId) = 0;
  // Opens the channel for aListener once the redirect is set up.
  virtual bqresult CompleteRedirectSetup(bqIStreamListener* aListener) = 0;

 protected:
  ~bqIChildChannel() = default;
};

namespace halvane::net {

struct ChildChannelHooks {
  // Whether this content process has begun to shut down. Default: without the content process's
  // actor it never has.
  bool (*contentProcessShuttingDown)();
  // Sends "PWirrel::Msg_ConnectBaseChannel" (aRegistrarId) to the parent. Default: without the
  // content process's networking actor nothing can be sent: BQ_ERROR_NOT_AVAILABLE, and the
  // "Neighbours" log module says so once.
  bqresult (*sendConnectBaseChannel)(uint32_t aRegistrarId);
};
halvane::Seam<ChildChannelHooks>& ChildChannelSeam();

enum class ChildConnect : bool { kAnyTime, kNotWhileShuttingDown };

// The connection of a channel whose data come from one content stream: outside a content
// process BQ_ERROR_NOT_IMPLEMENTED; with kNotWhileShuttingDown, BQ_ERROR_FAILURE in a content
// process that is shutting down; otherwise the message is sent.
bqresult ConnectBaseChannelToParent(uint32_t aRegistrarId, ChildConnect aWhen);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQICHILDCHANNEL_H_

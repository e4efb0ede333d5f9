// A channel whose load is started by a callbacks object: opening it hands the listener to the
// callbacks, which start whatever carries the data (another channel, a request to another
// process) and answer either the request that carries the load or a cancelable standing for it
// until a request exists. The channel keeps that answer while the load runs and passes
// cancellation on to it; everything else (attributes, load group, the listener protocol) is the
// base channel's.
#ifndef VAZAZAR_BASE_CALLBACKCHANNEL_H_
#define VAZAZAR_BASE_CALLBACKCHANNEL_H_

#include <memory>

#include "kelcom/containers/bqCOMPtr.h"
#include "vazazar/base/bqBaseChannel.h"
#include "vazazar/base/bqICancelable.h"

namespace halvane::net {

class CallbackChannelCallbacks {
 public:
  virtual ~CallbackChannelCallbacks() = default;
  // Starts the load: data go to aListener, which speaks for aChannel. On success exactly one of
  // *aRequest and *aCancelable is set; a failure makes AsyncOpen fail with it.
  virtual bqresult StartAsyncRead(bqIStreamListener* aListener, bqIChannel* aChannel,
                                  bqIRequest** aRequest, bqICancelable** aCancelable) = 0;
  // The synchronous open. BQ_ERROR_NOT_IMPLEMENTED by default.
  virtual bqresult OpenContentStream(bool aAsync, bqIInputStream** aStream,
                                     bqIChannel** aChannel);
};

// A channel for aURI (its URI and original URI) with aLoadInfo, started by aCallbacks.
bqCOMPtr<bqIChannel> NewCallbackChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                        std::unique_ptr<CallbackChannelCallbacks> aCallbacks);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_CALLBACKCHANNEL_H_

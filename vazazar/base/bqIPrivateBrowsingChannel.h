// bqIPrivateBrowsingChannel: marks a channel without a load context private (or not) by hand.
// A channel with a load context takes its private state from it and refuses.
#ifndef VAZAZAR_BASE_BQIPRIVATEBROWSINGCHANNEL_H_
#define VAZAZAR_BASE_BQIPRIVATEBROWSINGCHANNEL_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqILoadContext.h"

class bqIPrivateBrowsingChannel : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xdf702bb0, 0x55b8, 0x11e2, {0xbc, 0xfd, 0x08, 0x00, 0x20, 0x0c, 0x9a, 0x66}})
  // BQ_ERROR_FAILURE when the channel has a load context.
  virtual bqresult SetPrivate(bool aPrivate) = 0;
  virtual bqresult GetIsChannelPrivate(bool* aPrivate) = 0;
  // *aValue is written only when the state was overridden.
  virtual bqresult IsPrivateModeOverriden(bool* aValue, bool* aOverridden) = 0;

 protected:
  ~bqIPrivateBrowsingChannel() = default;
};

namespace halvane::net {
// The load context of aChannel: its notification callbacks', else its load group's; null when
// neither has one.
bqCOMPtr<bqILoadContext> QueryLoadContextOfChannel(bqIChannel* aChannel);
}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQIPRIVATEBROWSINGCHANNEL_H_

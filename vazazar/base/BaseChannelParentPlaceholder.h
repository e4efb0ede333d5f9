// The browser-process end of a load that a content-process base channel took over: a parent
// channel that refuses every transfer and only tells the content process's remote type. The
// networking actor's "PWirrel::Msg_ConnectBaseChannel" is handled by RecvConnectBaseChannel,
// which links a new placeholder with the load the redirect registrar keeps under the identifier.
#ifndef VAZAZAR_BASE_BASECHANNELPARENTPLACEHOLDER_H_
#define VAZAZAR_BASE_BASECHANNELPARENTPLACEHOLDER_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIStreamListener.h"

// The parent end of a channel whose load runs in a content process.
class bqIParentChannel : public bqIStreamListener {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xe0fc4801, 0x6030, 0x4653, {0xa5, 0x9f, 0x1f, 0xb2, 0x82, 0xbd, 0x1a, 0x04}})
  virtual bqresult SetParentListener(bqISupports* aListener) = 0;
  virtual bqresult SetClassifierMatchedInfo(const bqACString& aList, const bqACString& aProvider,
                                            const bqACString& aFullHash) = 0;
  virtual bqresult SetClassifierMatchedTrackingInfo(const bqACString& aLists,
                                                    const bqACString& aFullHashes) = 0;
  virtual bqresult NotifyClassificationFlags(uint32_t aFlags, bool aIsThirdParty) = 0;
  virtual bqresult Delete() = 0;
  virtual bqresult GetRemoteType(bqACString& aRemoteType) = 0;

 protected:
  ~bqIParentChannel() = default;
};

namespace halvane::net {

class BaseChannelParentPlaceholder final : public bqIParentChannel {
  BQ_DECL_ISUPPORTS
 public:
  explicit BaseChannelParentPlaceholder(const bqACString& aRemoteType) {
    mRemoteType.AssignString(aRemoteType);
  }
  bqresult OnStartRequest(bqIRequest*) override { return BQ_BINDING_ABORTED; }
  bqresult OnStopRequest(bqIRequest*, bqresult) override { return BQ_OK; }
  // Never reached: the start refuses the transfer.
  bqresult OnDataAvailable(bqIRequest*, bqIInputStream*, uint64_t, uint32_t) override;
  bqresult SetParentListener(bqISupports*) override { return BQ_OK; }
  bqresult SetClassifierMatchedInfo(const bqACString&, const bqACString&,
                                    const bqACString&) override {
    return BQ_OK;
  }
  bqresult SetClassifierMatchedTrackingInfo(const bqACString&, const bqACString&) override {
    return BQ_OK;
  }
  bqresult NotifyClassificationFlags(uint32_t, bool) override { return BQ_OK; }
  bqresult Delete() override { return BQ_OK; }
  bqresult GetRemoteType(bqACString& aRemoteType) override;

 private:
  ~BaseChannelParentPlaceholder() = default;
  bqCString mRemoteType;
};

// "PWirrel::Msg_ConnectBaseChannel" from the content process aChildId of aRemoteType: always
// handled (true), whether or not the registrar links the identifier.
bool RecvConnectBaseChannel(uint32_t aChannelId, uint64_t aChildId, const bqACString& aRemoteType);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BASECHANNELPARENTPLACEHOLDER_H_

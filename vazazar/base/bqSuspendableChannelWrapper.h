// A channel over another (the inner channel) that hands every request and channel operation on
// to it; the I/O service's NewSuspendableChannelWrapper gives callers one so that they can hold
// the load back before it starts. Without an inner channel every operation fails with
// BQ_ERROR_INVALID_ARG. Used on the inner channel's thread.
#ifndef VAZAZAR_BASE_BQSUSPENDABLECHANNELWRAPPER_H_
#define VAZAZAR_BASE_BQSUSPENDABLECHANNELWRAPPER_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/base/bqIChannel.h"

namespace halvane::net {

class ForwardingChannelWrapper : public bqISuspendableChannelWrapper {
  BQ_DECL_ISUPPORTS
 public:
  explicit ForwardingChannelWrapper(bqIChannel* aInner) : mInner(aInner) {}

  bqresult GetName(bqACString& aName) override;
  bqresult IsPending(bool* aPending) override;
  bqresult GetStatus(bqresult* aStatus) override;
  bqresult Cancel(bqresult aStatus) override;
  bqresult Suspend() override;
  bqresult Resume() override;
  bqresult GetLoadGroup(bqILoadGroup** aLoadGroup) override;
  bqresult SetLoadGroup(bqILoadGroup* aLoadGroup) override;
  bqresult GetLoadFlags(uint32_t* aLoadFlags) override;
  bqresult SetLoadFlags(uint32_t aLoadFlags) override;
  bqresult GetCanceledReason(bqACString& aReason) override;
  bqresult SetCanceledReason(const bqACString& aReason) override;
  bqresult GetOriginalURI(bqIURI** aURI) override;
  bqresult SetOriginalURI(bqIURI* aURI) override;
  bqresult GetURI(bqIURI** aURI) override;
  bqresult GetOwner(bqISupports** aOwner) override;
  bqresult SetOwner(bqISupports* aOwner) override;
  bqresult GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) override;
  bqresult SetNotificationCallbacks(bqIInterfaceRequestor* aCallbacks) override;
  bqresult GetContentType(bqACString& aContentType) override;
  bqresult SetContentType(const bqACString& aContentType) override;
  bqresult GetContentCharset(bqACString& aCharset) override;
  bqresult SetContentCharset(const bqACString& aCharset) override;
  bqresult GetContentLength(int64_t* aLength) override;
  bqresult SetContentLength(int64_t aLength) override;
  bqresult GetLoadInfo(bqILoadInfo** aLoadInfo) override;
  bqresult SetLoadInfo(bqILoadInfo* aLoadInfo) override;
  bqresult Open(bqIInputStream** aStream) override;
  bqresult AsyncOpen(bqIStreamListener* aListener) override;

 protected:
  virtual ~ForwardingChannelWrapper() = default;

  bqCString mCanceledReason;
  bqCOMPtr<bqIChannel> mInner;
};

// The wrapper the I/O service hands out.
class SuspendableChannelWrapper final : public ForwardingChannelWrapper {
 public:
  using ForwardingChannelWrapper::ForwardingChannelWrapper;

 private:
  ~SuspendableChannelWrapper() override = default;
};

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQSUSPENDABLECHANNELWRAPPER_H_

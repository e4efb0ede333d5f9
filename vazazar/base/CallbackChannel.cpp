/*
 * Runs a channel whose content comes from a CallbackChannelCallbacks object. NewCallbackChannel
 * builds the channel and sets its URIs and load info through Init. An asynchronous open reaches
 * BeginAsyncRead, which hands the listener to StartAsyncRead and keeps the cancelable it gets in
 * mCancelable. Cancel forwards to that object, and OnChannelDone drops it.
 */
#include "vazazar/base/CallbackChannel.h"

namespace halvane::net {
namespace {

class CallbackChannel final : public bqBaseChannel {
 public:
  explicit CallbackChannel(std::unique_ptr<CallbackChannelCallbacks> aCallbacks)
      : mCallbacks(std::move(aCallbacks)) {}

  void Init(bqIURI* aURI, bqILoadInfo* aLoadInfo) {
    SetURI(aURI);
    (void)SetOriginalURI(aURI);  // a URI is always accepted
    (void)SetLoadInfo(aLoadInfo);
  }

  bqresult Cancel(bqresult aStatus) override {
    // Read before the base call, which would make Canceled() true; so only the first Cancel is
    // passed on.
    const bool first = !Canceled();
    BQ_TRY(bqBaseChannel::Cancel(aStatus));
    if (first && mCancelable) {
      (void)mCancelable->Cancel(aStatus);  // its own outcome reaches the listener
    }
    return BQ_OK;
  }

 protected:
  bqresult OpenContentStream(bool aAsync, bqIInputStream** aStream,
                             bqIChannel** aChannel) override {
    return mCallbacks->OpenContentStream(aAsync, aStream, aChannel);
  }
  bqresult BeginAsyncRead(bqIStreamListener* aListener, bqIRequest** aRequest) override {
    bqCOMPtr<bqIRequest> request;
    bqCOMPtr<bqICancelable> cancelable;
    BQ_TRY(mCallbacks->StartAsyncRead(aListener, this, getter_AddRefs(request),
                                      getter_AddRefs(cancelable)));
    // Null when the callbacks answered with a request, in which case Cancel forwards nothing from
    // here. On failure BQ_TRY has already returned, leaving both results unset.
    mCancelable = cancelable;
    *aRequest = request.forget();
    return BQ_OK;
  }
  void OnChannelDone() override { mCancelable = nullptr; }

 private:
  ~CallbackChannel() override = default;

  std::unique_ptr<CallbackChannelCallbacks> mCallbacks;
  bqCOMPtr<bqICancelable> mCancelable;
};

}  // namespace

bqresult CallbackChannelCallbacks::OpenContentStream(bool, bqIInputStream**, bqIChannel**) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqCOMPtr<bqIChannel> NewCallbackChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                        std::unique_ptr<CallbackChannelCallbacks> aCallbacks) {
  RefPtr<CallbackChannel> channel = new CallbackChannel(std::move(aCallbacks));
  channel->Init(aURI, aLoadInfo);
  // The returned pointer takes its own reference before the local one is released.
  return bqCOMPtr<bqIChannel>(static_cast<bqIChannel*>(channel.get()));
}

}  // namespace halvane::net

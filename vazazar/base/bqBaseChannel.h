// bqBaseChannel: the channel the protocols other than HTTP build on. A subclass supplies its
// content as a stream through OpenContentStream (or starts delivering itself through
// BeginAsyncRead); the base does the rest: the attributes, synchronous and asynchronous opening
// with the security and port checks, pumping the stream to the listener, content sniffing,
// progress, cancel and suspension, load-group membership, retargeting and the private-browsing
// state. The channel is its own pump's listener.
#ifndef VAZAZAR_BASE_BQBASECHANNEL_H_
#define VAZAZAR_BASE_BQBASECHANNEL_H_

#include <stdint.h>

#include <optional>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/tasks/HlvPromise.h"
#include "vazazar/base/bqAsyncRedirectVerifyHelper.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/base/bqIPrivateBrowsingChannel.h"
#include "vazazar/base/bqIThreadRetargetable.h"
#include "vazazar/base/bqInputStreamPump.h"

namespace halvane::net {

// The part of a response a channel carries; HTTP channels fill it from "Content-Range".
struct ContentRange {
  uint64_t mStart = 0;
  uint64_t mEnd = 0;
  uint64_t mTotal = 0;
};

class bqBaseChannel : public bqIChannel,
                      public bqIThreadRetargetableRequest,
                      public bqIInterfaceRequestor,
                      public bqIAsyncVerifyRedirectCallback,
                      public bqIPrivateBrowsingChannel,
                      public bqIThreadRetargetableStreamListener {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  static constexpr uint32_t LOAD_REPLACE = 0x40000;
  static constexpr uint32_t LOAD_CALL_CONTENT_SNIFFERS = 0x200000;
  static constexpr uint32_t DISPOSITION_UNSET = 0xFFFFFFFF;

  bqBaseChannel();

  // bqIRequest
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

  // bqIChannel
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

  // The rest of the channel attributes.
  bool Canceled() const { return mCanceled; }
  bqresult GetContentDisposition(uint32_t* aDisposition);
  bqresult SetContentDisposition(uint32_t aDisposition);
  bqresult GetContentDispositionFilename(bqAString& aFilename);
  bqresult SetContentDispositionFilename(const bqAString& aFilename);
  bqresult GetContentDispositionHeader(bqACString& aHeader);
  const std::optional<ContentRange>& GetContentRange() const { return mContentRange; }
  void SetContentRange(const std::optional<ContentRange>& aRange) { mContentRange = aRange; }

  // bqIThreadRetargetableRequest
  bqresult RetargetDeliveryTo(bqISerialEventTarget* aNewTarget) override;
  bqresult GetDeliveryTarget(bqISerialEventTarget** aTarget) override;

  // bqIInterfaceRequestor: the callbacks, then the load group's.
  bqresult GetInterface(const bqIID& aIID, void** aResult) override;

  // bqIAsyncVerifyRedirectCallback: the verification's answer to a redirect.
  bqresult OnRedirectVerifyCallback(bqresult aResult) override;

  // Hands the load over to aNewChannel once every party agrees; with aOpenNewChannel the new
  // channel is opened with this channel's listener and this one ends as redirected. A failure
  // leaves both channels as they were.
  bqresult Redirect(bqIChannel* aNewChannel, uint32_t aRedirectFlags, bool aOpenNewChannel);

  // bqIPrivateBrowsingChannel
  bqresult SetPrivate(bool aPrivate) override;
  bqresult GetIsChannelPrivate(bool* aPrivate) override;
  bqresult IsPrivateModeOverriden(bool* aValue, bool* aOverridden) override;

  // bqIThreadRetargetableStreamListener: the pump's listener.
  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream, uint64_t aOffset,
                           uint32_t aCount) override;
  bqresult CheckListenerChain() override;
  bqresult OnDataFinished(bqresult aStatus) override;

 protected:
  virtual ~bqBaseChannel();

  // The content: a stream, or (*aChannel) a channel to redirect to. BQ_ERROR_NOT_IMPLEMENTED
  // for the synchronous case makes Open go through AsyncOpen.
  virtual bqresult OpenContentStream(bool aAsync, bqIInputStream** aStream,
                                     bqIChannel** aChannel) = 0;
  // A subclass that delivers data itself starts here; BQ_ERROR_NOT_IMPLEMENTED by default.
  virtual bqresult BeginAsyncRead(bqIStreamListener* aListener, bqIRequest** aRequest);
  // Asked as the data pump starts: while a promise handed out here is unsettled, the pump that
  // feeds the listener stays suspended; a rejection cancels the channel with its code. None by
  // default.
  virtual bqresult ListenerBlockingPromise(RefPtr<halvane::GenericPromise>* aPromise) {
    *aPromise = nullptr;
    return BQ_OK;
  }
  virtual void OnCallbacksChanged() {}
  virtual void OnChannelDone() {}
  virtual bool Pending() const { return mPumpingData || mWaitingOnAsyncRedirect; }

  void SetURI(bqIURI* aURI) { mURI = aURI; }
  bool HasURI() const { return !!mURI; }
  // Progress is reported to the callbacks' progress sink as data arrive; kept for the progress
  // sink, which channels do not look up yet.
  void SetSynthProgressEvents(bool aSynth) { mSynthProgressEvents = aSynth; }
  // The content type exactly as given, without parsing.
  void SetRawContentType(const bqACString& aType) { mContentType.AssignString(aType); }
  void SetAllowThreadRetargeting(bool aAllow) { mAllowThreadRetargeting = aAllow; }

 private:
  // Holds mRequest suspended for a scope, so that no data event arrives meanwhile.
  class AutoSuspend;

  bqresult BeginPumpingData();
  void UpdatePrivateBrowsing();
  bool ContextBlocksChange(bqIInterfaceRequestor* aCallbacks);
  void CallbacksChanged();
  void SniffContent();
  void HandleAsyncRedirect(bqIChannel* aNewChannel);
  bqresult ContinueRedirect();
  void ContinueHandleAsyncRedirect(bqresult aResult);

  bqCString mCanceledReason;
  bool mPrivateModeOverridden = false;
  bool mPrivateFlag = false;
  RefPtr<bqInputStreamPump> mPump;
  bqCOMPtr<bqIRequest> mRequest;
  bool mPumpingData = false;
  bqCOMPtr<bqIURI> mOriginalURI;
  bqCOMPtr<bqISupports> mOwner;
  uint32_t mLoadFlags = 0;
  bool mAllowThreadRetargeting = true;
  bool mSynthProgressEvents = false;
  bool mWaitingOnAsyncRedirect = false;
  bool mOpenRedirectChannel = false;
  bqCOMPtr<bqIChannel> mRedirectChannel;
  uint32_t mRedirectFlags = 0;
  std::optional<ContentRange> mContentRange;
  bqCString mContentType{"application/x-unknown-content-type"};
  bqCString mContentCharset;
  bqCOMPtr<bqIURI> mURI;
  bqCOMPtr<bqILoadGroup> mLoadGroup;
  bqCOMPtr<bqILoadInfo> mLoadInfo;
  bqCOMPtr<bqIInterfaceRequestor> mCallbacks;
  bqCOMPtr<bqIStreamListener> mListener;
  bqresult mStatus = BQ_OK;
  uint32_t mContentDispositionHint = DISPOSITION_UNSET;
  std::optional<bqString> mContentDispositionFilename;
  int64_t mContentLength = -1;
  bool mWasOpened = false;
  bool mCanceled = false;
};

}  // namespace halvane::net

// A blocking open over aChannel's AsyncOpen: the data go into a pipe while the calling thread
// runs its events until the load has ended; the pipe's reading end is handed out.
bqresult BQ_OpenChannelSynchronously(bqIChannel* aChannel, bqIInputStream** aStream);

#endif  // VAZAZAR_BASE_BQBASECHANNEL_H_

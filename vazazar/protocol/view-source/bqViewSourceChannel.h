// The channel of a view-source load: it wraps the channel of the inner resource (or, for an
// about:srcdoc frame, an input-stream channel over the srcdoc text), forwards almost everything
// to it and changes what makes the load a view-source load: the content type
// "application/x-view-source" until the viewer sets the type to parse, itself as the request its
// listener and load group see, view-source URIs for its URI, name, redirect targets and result
// principal, cached content for the inner load, and of the response headers only the four that
// the source view needs. The HTTP face is answered only while the inner channel has one.
// Main thread only; the reference count is plain.
#ifndef VAZAZAR_PROTOCOL_VIEW_SOURCE_BQVIEWSOURCECHANNEL_H_
#define VAZAZAR_PROTOCOL_VIEW_SOURCE_BQVIEWSOURCECHANNEL_H_

#include <stdint.h>

#include <functional>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqAsyncRedirectVerifyHelper.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqIChildChannel.h"
#include "vazazar/base/bqIIdentChannel.h"
#include "vazazar/base/bqIStreamListener.h"
#include "vazazar/protocol/http/bqIHttpChannel.h"

// The view-source operations; a channel answers this class identifier with them.
class bqIViewSourceChannel : public bqIChannel {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x3e9800f8, 0xedb7, 0x4c9a, {0x92, 0x85, 0x09, 0xb4, 0xf0, 0x45, 0xb0, 0x19}})
  virtual bqresult GetOriginalContentType(bqACString& aType) = 0;
  virtual bqresult SetOriginalContentType(const bqACString& aType) = 0;
  virtual bqresult GetIsSrcdocChannel(bool* aIsSrcdoc) = 0;
  virtual bqresult GetBaseURI(bqIURI** aURI) = 0;
  virtual bqresult SetBaseURI(bqIURI* aURI) = 0;
  // Without a reference; may be null.
  virtual bqIChannel* GetInnerChannel() = 0;

 protected:
  ~bqIViewSourceChannel() = default;
};

namespace halvane::net {

class bqViewSourceChannel final : public bqIViewSourceChannel,
                                  public bqIStreamListener,
                                  public bqIHttpChannel,
                                  public bqIIdentChannel,
                                  public bqIChildChannel,
                                  public bqIInterfaceRequestor,
                                  public bqIChannelEventSink {
 public:
  bqViewSourceChannel() = default;

  bqresult Init(bqIURI* aURI, bqILoadInfo* aLoadInfo);
  bqresult InitSrcdoc(bqIURI* aURI, bqIURI* aBaseURI, const bqAString& aSrcdoc,
                      bqILoadInfo* aLoadInfo);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override;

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
  bqresult GetTRRMode(uint32_t* aMode) override;
  bqresult SetTRRMode(uint32_t aMode) override;
  bqresult CancelWithReason(bqresult aStatus, const bqACString& aReason) override;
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

  // bqIViewSourceChannel
  bqresult GetOriginalContentType(bqACString& aType) override;
  bqresult SetOriginalContentType(const bqACString& aType) override;
  bqresult GetIsSrcdocChannel(bool* aIsSrcdoc) override;
  bqresult GetBaseURI(bqIURI** aURI) override;
  bqresult SetBaseURI(bqIURI* aURI) override;
  bqIChannel* GetInnerChannel() override { return mChannel; }

  // bqIStreamListener
  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream, uint64_t aOffset,
                           uint32_t aCount) override;

  // bqIHttpChannel
  bqresult GetRequestMethod(bqACString& aMethod) override;
  bqresult GetResponseStatus(uint32_t* aStatus) override;
  bqresult GetIsMainDocumentChannel(bool* aValue) override;
  bqresult SetIsMainDocumentChannel(bool aValue) override;
  bqresult GetResponseHeader(const bqACString& aHeader, bqACString& aValue) override;
  bqresult SetResponseHeader(const bqACString& aHeader, const bqACString& aValue,
                             bool aMerge) override;
  bqresult VisitResponseHeaders(bqIHttpHeaderVisitor* aVisitor) override;
  bqresult GetOriginalResponseHeader(const bqACString& aHeader,
                                     bqIHttpHeaderVisitor* aVisitor) override;
  bqresult VisitOriginalResponseHeaders(bqIHttpHeaderVisitor* aVisitor) override;

  // bqIIdentChannel (the HTTP view's)
  bqresult GetChannelId(uint64_t* aChannelId) override;
  bqresult SetChannelId(uint64_t aChannelId) override;

  // bqIChildChannel (the inner channel's): the load goes on in this process after a redirect.
  bqresult ConnectParent(uint32_t aRegistrarId) override;
  bqresult CompleteRedirectSetup(bqIStreamListener* aListener) override;

  // bqIInterfaceRequestor
  bqresult GetInterface(const bqIID& aIID, void** aResult) override;

  // bqIChannelEventSink
  bqresult AsyncOnChannelRedirect(bqIChannel* aOldChannel, bqIChannel* aNewChannel,
                                  uint32_t aFlags,
                                  bqIAsyncVerifyRedirectCallback* aCallback) override;

 private:
  ~bqViewSourceChannel() = default;

  bqIStreamListener* AsListener() { return static_cast<bqIStreamListener*>(this); }
  bqIRequest* AsRequest() { return static_cast<bqIViewSourceChannel*>(this); }
  // Joins the inner channel's load group around aOpen, leaving it again when aOpen fails.
  bqresult OpenInLoadGroup(const std::function<bqresult()>& aOpen);
  void UpdateChannelInterfaces();
  bqresult UpdateLoadInfoResultPrincipalURI();
  bqresult VisitContentType(bqIHttpHeaderVisitor* aVisitor);

  bqCString mCanceledReason;
  uint64_t mRefCnt = 0;
  bqCOMPtr<bqIInterfaceRequestor> mCallbacks;
  bqCOMPtr<bqIChannel> mChannel;
  bqCOMPtr<bqIHttpChannel> mHttpChannel;
  bqCOMPtr<bqIIdentChannel> mIdentChannel;
  bqCOMPtr<bqIChildChannel> mChildChannel;
  bqCOMPtr<bqIStreamListener> mListener;
  bqCOMPtr<bqIURI> mOriginalURI;
  bqCOMPtr<bqIURI> mBaseURI;
  bqCString mContentType;
  bool mIsDocument = false;
  bool mOpened = false;
  bool mIsSrcdocChannel = false;
};

// "view-source:" followed by aURI's spec, made through BQ_NewURI.
bqresult BuildViewSourceURI(bqIURI* aURI, bqIURI** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_VIEW_SOURCE_BQVIEWSOURCECHANNEL_H_

/*
 * Holds the common machinery of a channel: its properties, opening, redirects and the forwarding
 * of data to a listener. AsyncOpen stores the listener and calls BeginPumpingData, which uses the
 * request from BeginAsyncRead, pumps the stream from OpenContentStream with the channel as
 * listener, or posts a redirect. The pump's start, data and stop are passed on with the channel in
 * the request's place, and the stop clears the request, the listener and the callbacks. Open
 * returns the content stream directly or, if the channel cannot supply one that way, spins the
 * event loop over AsyncOpen.
 */
#include "vazazar/base/bqBaseChannel.h"

#include "kelcom/base/ProcessStops.h"
#include "kelcom/streams/bqPipe.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/base/RequestNeighbours.h"
#include "vazazar/base/URLHelpers.h"
#include "vazazar/base/bqNetUtil.h"
#include "vazazar/base/bqSimpleStreamListener.h"

namespace halvane::net {

// Looks in the channel's own callbacks first and in its load group's second, the order
// GetInterface follows as well. The result is null if neither has a load context; aChannel itself
// must not be null.
bqCOMPtr<bqILoadContext> QueryLoadContextOfChannel(bqIChannel* aChannel) {
  bqCOMPtr<bqILoadContext> context;
  auto ask = [&context](bqIInterfaceRequestor* aCallbacks) {
    if (aCallbacks &&
        BQ_FAILED(aCallbacks->GetInterface(BQ_GET_IID(bqILoadContext),
                                           reinterpret_cast<void**>(getter_AddRefs(context))))) {
      context = nullptr;
    }
  };
  bqCOMPtr<bqIInterfaceRequestor> callbacks;
  if (BQ_SUCCEEDED(aChannel->GetNotificationCallbacks(getter_AddRefs(callbacks)))) {
    ask(callbacks);
  }
  if (context) {
    return context;
  }
  bqCOMPtr<bqILoadGroup> group;
  if (BQ_SUCCEEDED(aChannel->GetLoadGroup(getter_AddRefs(group))) && group) {
    bqCOMPtr<bqIInterfaceRequestor> groupCallbacks;
    if (BQ_SUCCEEDED(group->GetNotificationCallbacks(getter_AddRefs(groupCallbacks)))) {
      ask(groupCallbacks);
    }
  }
  return context;
}

namespace {

constexpr const char kUnknownContentType[] = "application/x-unknown-content-type";

// Keeps a copy of the peeked bytes, so that the sniffers can read them after PeekStream has
// returned.
struct SniffBuffer {
  std::string mBytes;
};

void CopyPeeked(void* aClosure, const uint8_t* aBuf, uint32_t aCount) {
  static_cast<SniffBuffer*>(aClosure)->mBytes.assign(reinterpret_cast<const char*>(aBuf), aCount);
}

}  // namespace

// Suspends a request for the length of a scope, so that it delivers nothing while the listener or
// the load group is being called, even if that call runs the event loop. A null request or a
// refused Suspend leaves mRequest null and the destructor idle, which keeps suspends and resumes
// in pairs.
class bqBaseChannel::AutoSuspend {
 public:
  explicit AutoSuspend(bqIRequest* aRequest)
      : mRequest(aRequest && BQ_SUCCEEDED(aRequest->Suspend()) ? aRequest : nullptr) {}
  ~AutoSuspend() {
    if (mRequest) {
      (void)mRequest->Resume();  // it was suspended by us, so it can be resumed
    }
  }
  AutoSuspend(const AutoSuspend&) = delete;
  AutoSuspend& operator=(const AutoSuspend&) = delete;

 private:
  // An own reference, because OnStopRequest may clear the channel's mRequest before the scope
  // ends.
  bqCOMPtr<bqIRequest> mRequest;
};

bqresult bqBaseChannel::QueryInterface(const bqIID& aIID, void** aResult) {
  return TableDrivenQueryInterface(
      this, aIID, aResult,
      ::detail::InterfaceTableFor<
          bqBaseChannel, bqIChannel, bqIRequest, bqIThreadRetargetableRequest,
          bqIInterfaceRequestor, bqIAsyncVerifyRedirectCallback, bqIPrivateBrowsingChannel,
          bqIThreadRetargetableStreamListener, bqIStreamListener, bqIRequestObserver>(this));
}
BQ_IMPL_ADDREF(bqBaseChannel)
BQ_IMPL_RELEASE(bqBaseChannel)

bqBaseChannel::bqBaseChannel() = default;

bqBaseChannel::~bqBaseChannel() {
  if (mLoadInfo) {
    // Load infos belong to the main thread.
    (void)ReleaseOnMainThread("bqBaseChannel::mLoadInfo",
                              RefPtr<bqILoadInfo>(std::move(mLoadInfo)));
  }
}

// This default result is the signal for BeginPumpingData to try OpenContentStream instead.
bqresult bqBaseChannel::BeginAsyncRead(bqIStreamListener*, bqIRequest**) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

// ---- bqIRequest ---------------------------------------------------------------------------

bqresult bqBaseChannel::GetName(bqACString& aName) {
  if (!mURI) {
    aName.Truncate();
    return BQ_OK;
  }
  return mURI->GetSpec(aName);
}

bqresult bqBaseChannel::IsPending(bool* aPending) {
  *aPending = Pending();
  return BQ_OK;
}

// The channel's own failure wins. Without one the running request is asked, so an error it has met
// is visible before OnStopRequest copies it into mStatus.
bqresult bqBaseChannel::GetStatus(bqresult* aStatus) {
  if (BQ_SUCCEEDED(mStatus) && mRequest) {
    return mRequest->GetStatus(aStatus);
  }
  *aStatus = mStatus;
  return BQ_OK;
}

// The first cancel decides; later ones change nothing. The status is stored before the request is
// canceled, so that a stop arriving from inside that call already finds it.
bqresult bqBaseChannel::Cancel(bqresult aStatus) {
  if (mCanceled) {
    return BQ_OK;
  }
  mCanceled = true;
  mStatus = aStatus;
  if (mRequest) {
    (void)mRequest->Cancel(aStatus);  // its stop reports the status either way
  }
  return BQ_OK;
}

// Works while data are being pumped. A channel that waits for an asynchronous redirect has no
// request yet and gives BQ_ERROR_NOT_INITIALIZED.
bqresult bqBaseChannel::Suspend() {
  if (!mPumpingData) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  return mRequest ? mRequest->Suspend() : BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqBaseChannel::Resume() {
  if (!mPumpingData) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  return mRequest ? mRequest->Resume() : BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqBaseChannel::GetLoadGroup(bqILoadGroup** aLoadGroup) {
  *aLoadGroup = bqCOMPtr<bqILoadGroup>(mLoadGroup).forget();
  return BQ_OK;
}

// True if SetPrivate has fixed the private state by hand and the new callbacks carry a load
// context, which would be a second source for it. SetPrivate guards the opposite order by refusing
// once a context is present.
bool bqBaseChannel::ContextBlocksChange(bqIInterfaceRequestor* aCallbacks) {
  if (!mPrivateModeOverridden || !aCallbacks) {
    return false;
  }
  bqCOMPtr<bqILoadContext> context;
  return BQ_SUCCEEDED(aCallbacks->GetInterface(
             BQ_GET_IID(bqILoadContext), reinterpret_cast<void**>(getter_AddRefs(context)))) &&
         context;
}

bqresult bqBaseChannel::SetLoadGroup(bqILoadGroup* aLoadGroup) {
  bqCOMPtr<bqIInterfaceRequestor> groupCallbacks;
  // A group counts through its notification callbacks, since that is where
  // QueryLoadContextOfChannel would find its context.
  if (aLoadGroup &&
      BQ_FAILED(aLoadGroup->GetNotificationCallbacks(getter_AddRefs(groupCallbacks)))) {
    groupCallbacks = nullptr;
  }
  // Tested before the assignment, so a refusal leaves the old group in place.
  if (ContextBlocksChange(groupCallbacks)) {
    return BQ_ERROR_FAILURE;
  }
  mLoadGroup = aLoadGroup;
  CallbacksChanged();
  // Has to follow the assignment, as it looks for the load context through the new group.
  UpdatePrivateBrowsing();
  return BQ_OK;
}

bqresult bqBaseChannel::GetLoadFlags(uint32_t* aLoadFlags) {
  *aLoadFlags = mLoadFlags;
  return BQ_OK;
}

bqresult bqBaseChannel::SetLoadFlags(uint32_t aLoadFlags) {
  mLoadFlags = aLoadFlags;
  return BQ_OK;
}

bqresult bqBaseChannel::GetCanceledReason(bqACString& aReason) {
  aReason.AssignString(mCanceledReason);
  return BQ_OK;
}

bqresult bqBaseChannel::SetCanceledReason(const bqACString& aReason) {
  mCanceledReason.AssignString(aReason);
  return BQ_OK;
}

// ---- bqIChannel ---------------------------------------------------------------------------

bqresult bqBaseChannel::GetOriginalURI(bqIURI** aURI) {
  *aURI = bqCOMPtr<bqIURI>(mOriginalURI).forget();
  return BQ_OK;
}

bqresult bqBaseChannel::SetOriginalURI(bqIURI* aURI) {
  if (!aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  mOriginalURI = aURI;
  return BQ_OK;
}

bqresult bqBaseChannel::GetURI(bqIURI** aURI) {
  *aURI = bqCOMPtr<bqIURI>(mURI).forget();
  return BQ_OK;
}

bqresult bqBaseChannel::GetOwner(bqISupports** aOwner) {
  *aOwner = bqCOMPtr<bqISupports>(mOwner).forget();
  return BQ_OK;
}

bqresult bqBaseChannel::SetOwner(bqISupports* aOwner) {
  mOwner = aOwner;
  return BQ_OK;
}

bqresult bqBaseChannel::GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) {
  *aCallbacks = bqCOMPtr<bqIInterfaceRequestor>(mCallbacks).forget();
  return BQ_OK;
}

bqresult bqBaseChannel::SetNotificationCallbacks(bqIInterfaceRequestor* aCallbacks) {
  // Null callbacks pass this test even when the private state is overridden, so they can still be
  // cleared.
  if (ContextBlocksChange(aCallbacks)) {
    return BQ_ERROR_FAILURE;
  }
  mCallbacks = aCallbacks;
  CallbacksChanged();
  UpdatePrivateBrowsing();
  return BQ_OK;
}

void bqBaseChannel::CallbacksChanged() { OnCallbacksChanged(); }

bqresult bqBaseChannel::GetContentType(bqACString& aContentType) {
  aContentType.AssignString(mContentType);
  return BQ_OK;
}

bqresult bqBaseChannel::SetContentType(const bqACString& aContentType) {
  bqCString type, charset;
  bool hadCharset = false;
  // A value of "text/html; charset=utf-8" sets both fields, while plain "text/html" leaves an
  // earlier charset as it was.
  ParseContentTypeHeader(aContentType, type, charset, &hadCharset);
  mContentType.AssignString(type);
  if (hadCharset) {
    mContentCharset.AssignString(charset);
  }
  return BQ_OK;
}

bqresult bqBaseChannel::GetContentCharset(bqACString& aCharset) {
  aCharset.AssignString(mContentCharset);
  // The fallback is worked out on each read and not stored. It goes by the original URI, so the
  // scheme of mURI does not matter, and a failing SchemeIs counts as no match.
  if (aCharset.IsEmpty() && mOriginalURI) {
    bool chrome = false, resource = false;
    if ((BQ_SUCCEEDED(mOriginalURI->SchemeIs("chrome", &chrome)) && chrome) ||
        (BQ_SUCCEEDED(mOriginalURI->SchemeIs("resource", &resource)) && resource)) {
      aCharset.AssignLiteral("UTF-8");
    }
  }
  return BQ_OK;
}

bqresult bqBaseChannel::SetContentCharset(const bqACString& aCharset) {
  mContentCharset.AssignString(aCharset);
  return BQ_OK;
}

bqresult bqBaseChannel::GetContentLength(int64_t* aLength) {
  *aLength = mContentLength;
  return BQ_OK;
}

bqresult bqBaseChannel::SetContentLength(int64_t aLength) {
  mContentLength = aLength;
  return BQ_OK;
}

bqresult bqBaseChannel::GetLoadInfo(bqILoadInfo** aLoadInfo) {
  *aLoadInfo = bqCOMPtr<bqILoadInfo>(mLoadInfo).forget();
  return BQ_OK;
}

bqresult bqBaseChannel::SetLoadInfo(bqILoadInfo* aLoadInfo) {
  if (!aLoadInfo) {
    CrashWithReason("HLV_RELEASE_ASSERT(aLoadInfo) (loadinfo can't be null)");
  }
  mLoadInfo = aLoadInfo;
  return BQ_OK;
}

bqresult bqBaseChannel::GetContentDisposition(uint32_t* aDisposition) {
  // Without a hint the getter fails and leaves *aDisposition untouched.
  if (mContentDispositionHint == DISPOSITION_UNSET) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  *aDisposition = mContentDispositionHint;
  return BQ_OK;
}

bqresult bqBaseChannel::SetContentDisposition(uint32_t aDisposition) {
  mContentDispositionHint = aDisposition;
  return BQ_OK;
}

bqresult bqBaseChannel::GetContentDispositionFilename(bqAString& aFilename) {
  if (!mContentDispositionFilename) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  aFilename.AssignString(*mContentDispositionFilename);
  return BQ_OK;
}

bqresult bqBaseChannel::SetContentDispositionFilename(const bqAString& aFilename) {
  bqString copy;
  copy.AssignString(aFilename);
  // A NUL would cut the name short wherever it is used as a C string.
  for (uint32_t i = 0; i < copy.Length(); ++i) {
    // A name made of a, NUL and b becomes a_b; the length does not change, so the loop bound stays
    // right.
    if (copy.CharAt(i) == u'\0') {
      (void)copy.StoreCharAt(u'_', i);  // in range, so it cannot fail
    }
  }
  mContentDispositionFilename = std::move(copy);
  return BQ_OK;
}

bqresult bqBaseChannel::GetContentDispositionHeader(bqACString&) { return BQ_ERROR_NOT_AVAILABLE; }

// ---- opening ------------------------------------------------------------------------------

bqresult bqBaseChannel::AsyncOpen(bqIStreamListener* aListener) {
  // The security check comes first, before the state, the listener and the port are looked at.
  // mListener is stored only when they have all passed.
  bqresult rv = GetRequestHooks().checkChannelSecurity(this, aListener);
  if (BQ_FAILED(rv)) {
    // No OnStopRequest will follow to release the callbacks, so a refused channel lets go of them
    // here.
    mCallbacks = nullptr;
    return rv;
  }
  if (!mURI) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // mPumpingData is true while the request runs, whereas mWasOpened stays set after the load, so a
  // finished channel cannot be opened a second time.
  if (mPumpingData) {
    return BQ_ERROR_IN_PROGRESS;
  }
  if (mWasOpened) {
    return BQ_ERROR_ALREADY_OPENED;
  }
  if (!aListener) {
    return BQ_ERROR_INVALID_ARG;
  }
  // A URI class without ports (the simple URIs of about:, data: ...) has no port to check.
  int32_t port = -1;
  rv = BQ_SUCCEEDED(mURI->GetPort(&port)) ? BQ_CheckPortSafety(mURI) : BQ_OK;
  if (BQ_FAILED(rv)) {
    mCallbacks = nullptr;
    return rv;
  }
  // Stored before the pumping starts, because calls that come back to the channel are forwarded to
  // it.
  mListener = aListener;
  rv = BeginPumpingData();
  // BeginPumpingData may fail halfway, for example when AsyncRead refuses after the pump and
  // mPumpingData are set, so this undoes both. The caller learns of the failure from the return
  // value; the listener gets neither start nor stop.
  if (BQ_FAILED(rv)) {
    mPump = nullptr;
    mRequest = nullptr;
    mPumpingData = false;
    mListener = nullptr;
    OnChannelDone();
    mCallbacks = nullptr;
    return rv;
  }
  mWasOpened = true;
  // Keeps the request from delivering while the group handles AddRequest. When the open has become
  // a redirect, mRequest is null and nothing is suspended.
  AutoSuspend suspended(mRequest);
  if (mLoadGroup) {
    // The group's say does not stop the load.
    (void)mLoadGroup->AddRequest(this, nullptr);
  }
  return BQ_OK;
}

// Tries its sources in turn: a request from BeginAsyncRead, then a redirect or a stream from
// OpenContentStream. Only BQ_ERROR_NOT_IMPLEMENTED leads from the first to the second; another
// failure ends the open. Fields already set at a failure are left for AsyncOpen to clear.
bqresult bqBaseChannel::BeginPumpingData() {
  mRequest = nullptr;
  bqCOMPtr<bqIRequest> request;
  bqresult rv = BeginAsyncRead(this, getter_AddRefs(request));
  if (BQ_SUCCEEDED(rv)) {
    mRequest = request;
    mPumpingData = true;
    return BQ_OK;
  }
  if (rv != BQ_ERROR_NOT_IMPLEMENTED) {
    return rv;
  }
  bqCOMPtr<bqIInputStream> stream;
  bqCOMPtr<bqIChannel> redirect;
  BQ_TRY(OpenContentStream(true, getter_AddRefs(stream), getter_AddRefs(redirect)));
  if (redirect) {
    RefPtr<bqBaseChannel> self = this;
    bqCOMPtr<bqIChannel> target = redirect;
    bqThread* main = MainThreadObject();
    if (!main) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    // A later event does the work, so an AsyncOpen on the main thread returns before the redirect
    // is handled. The captured references keep both channels alive until then.
    BQ_TRY(
        main->Dispatch(NewRunnableFunction("bqBaseChannel::HandleAsyncRedirect",
                                           [self, target] { self->HandleAsyncRedirect(target); }),
                       0));
    // Tells OnRedirectVerifyCallback that an asynchronous open is to be finished, and not a
    // redirect made by Open.
    mWaitingOnAsyncRedirect = true;
    return BQ_OK;
  }
  BQ_TRY(bqInputStreamPump::Create(getter_AddRefs(mPump), stream, 0, 0, true));
  // Set together with mRequest before AsyncRead, so that the channel already counts as pumping
  // while the stream is being called.
  mPumpingData = true;
  mRequest = static_cast<bqIInputStreamPump*>(mPump.get());
  RefPtr<GenericPromise> blocking;
  BQ_TRY(ListenerBlockingPromise(&blocking));
  BQ_TRY(mPump->AsyncRead(this));
  if (blocking) {
    // Nothing reaches the listener before this: the pump delivers from later events.
    RefPtr<bqInputStreamPump> pump = mPump;
    // The pump stays suspended until the promise settles. A rejection cancels the channel first
    // and then resumes the pump as well, because a suspended pump could not deliver the stop that
    // the listener waits for.
    BQ_TRY(pump->Suspend());
    RefPtr<bqBaseChannel> self = this;
    blocking->Then(
        BQ_GetCurrentThread(), "bqBaseChannel::ListenerBlockingPromise",
        [pump](bool) { (void)pump->Resume(); },  // a pump that ended ignores the resume
        [self, pump](bqresult aStatus) {
          (void)self->Cancel(aStatus);
          (void)pump->Resume();
        });
  }
  return BQ_OK;
}

bqresult bqBaseChannel::Open(bqIInputStream** aStream) {
  *aStream = nullptr;
  BQ_TRY(GetRequestHooks().checkChannelSecurity(this, nullptr));
  if (!mURI) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // Unlike AsyncOpen, one error code covers both a running load and a channel that has been opened
  // before.
  if (mPumpingData || mWasOpened) {
    return BQ_ERROR_IN_PROGRESS;
  }
  bqCOMPtr<bqIInputStream> stream;
  bqCOMPtr<bqIChannel> redirect;
  bqresult rv = OpenContentStream(false, getter_AddRefs(stream), getter_AddRefs(redirect));
  // A channel that can only load asynchronously is opened through AsyncOpen, which then sets
  // mWasOpened itself.
  if (rv == BQ_ERROR_NOT_IMPLEMENTED) {
    return BQ_OpenChannelSynchronously(this, aStream);
  }
  BQ_TRY(rv);
  if (redirect) {
    // The last argument keeps the redirect code from opening the new channel; the next line opens
    // it, and its stream is handed out as this channel's own.
    BQ_TRY(Redirect(redirect, bqIChannelEventSink::REDIRECT_INTERNAL, false));
    BQ_TRY(redirect->Open(getter_AddRefs(stream)));
  }
  mWasOpened = true;
  *aStream = stream.forget();
  return BQ_OK;
}

// ---- redirects ----------------------------------------------------------------------------

bqresult bqBaseChannel::Redirect(bqIChannel* aNewChannel, uint32_t aRedirectFlags,
                                 bool aOpenNewChannel) {
  // Nothing from this channel's request arrives during this method, even when Init below spins the
  // event loop.
  AutoSuspend suspended(mRequest);
  BQ_TRY(aNewChannel->SetLoadGroup(mLoadGroup));
  BQ_TRY(aNewChannel->SetNotificationCallbacks(mCallbacks));
  BQ_TRY(aNewChannel->SetLoadFlags(mLoadFlags | LOAD_REPLACE));
  // Comes after the group and the callbacks are set, because SetPrivate as written here fails if
  // they have given the channel a load context.
  if (mPrivateModeOverridden) {
    if (bqCOMPtr<bqIPrivateBrowsingChannel> pb = QueryTo<bqIPrivateBrowsingChannel>(aNewChannel)) {
      (void)pb->SetPrivate(mPrivateFlag);  // a new channel with a load context has its own state
    }
  }
  RefPtr<bqAsyncRedirectVerifyHelper> helper = new bqAsyncRedirectVerifyHelper();
  // These fields have to be in place before Init, which may spin the event loop: ContinueRedirect
  // reads them when the answer arrives.
  mRedirectChannel = aNewChannel;
  mRedirectFlags = aRedirectFlags;
  mOpenRedirectChannel = aOpenNewChannel;
  // If the new channel is not to be opened here, Init waits for the vote; otherwise it returns at
  // once and the verdict comes later through OnRedirectVerifyCallback.
  BQ_TRY(helper->Init(this, aNewChannel, aRedirectFlags, nullptr, !aOpenNewChannel));
  if (!aOpenNewChannel && BQ_FAILED(mStatus)) {
    return mStatus;
  }
  return BQ_OK;
}

void bqBaseChannel::HandleAsyncRedirect(bqIChannel* aNewChannel) {
  // A channel canceled since the event was posted carries the failure in mStatus and is finished
  // without asking a sink.
  bqresult rv = mStatus;
  if (BQ_SUCCEEDED(rv)) {
    rv = Redirect(aNewChannel, bqIChannelEventSink::REDIRECT_TEMPORARY, true);
    if (BQ_SUCCEEDED(rv)) {
      return;  // the verification answers later
    }
  }
  ContinueHandleAsyncRedirect(rv);
}

bqresult bqBaseChannel::OnRedirectVerifyCallback(bqresult aResult) {
  // An approval can still turn into a failure here, for example when the new channel does not
  // open; it is then handled like a veto.
  if (BQ_SUCCEEDED(aResult)) {
    aResult = ContinueRedirect();
  }
  if (BQ_SUCCEEDED(aResult)) {
    if (mWaitingOnAsyncRedirect) {
      ContinueHandleAsyncRedirect(BQ_OK);
    }
    return BQ_OK;
  }
  if (mWaitingOnAsyncRedirect) {
    ContinueHandleAsyncRedirect(aResult);
  } else if (BQ_SUCCEEDED(mStatus)) {
    // No asynchronous open is waiting, so the failure is only recorded, and an earlier one is
    // kept.
    mStatus = aResult;
  }
  return BQ_OK;
}

bqresult bqBaseChannel::ContinueRedirect() {
  if (!mRedirectChannel) {
    return BQ_ERROR_UNEXPECTED;
  }
  BQ_TRY(mRedirectChannel->SetOriginalURI(mOriginalURI));
  if (mOpenRedirectChannel) {
    // This channel is taken down only after the new one has opened. If that fails, mListener is
    // still set, so ContinueHandleAsyncRedirect can tell it.
    BQ_TRY(mRedirectChannel->AsyncOpen(mListener));
  }
  mRedirectChannel = nullptr;
  (void)Cancel(BQ_BINDING_REDIRECTED);  // always succeeds
  // The listener is left to the new channel, and this one must not call it again.
  mListener = nullptr;
  OnChannelDone();
  return BQ_OK;
}

// Finishes an open that became a redirect, after success and failure alike. With no pump there
// will be no OnStopRequest, so leaving the load group and dropping the callbacks happens here.
void bqBaseChannel::ContinueHandleAsyncRedirect(bqresult aResult) {
  mWaitingOnAsyncRedirect = false;
  bqIRequest* self = static_cast<bqIChannel*>(this);
  if (BQ_FAILED(aResult)) {
    (void)Cancel(aResult);  // always succeeds
    if (mListener) {
      // The listener never had a pump: it hears of the failure directly.
      bqCOMPtr<bqIStreamListener> listener = std::move(mListener);
      (void)listener->OnStartRequest(self);  // its answer cannot change the outcome
      (void)listener->OnStopRequest(self, mStatus);
      OnChannelDone();
    }
  }
  if (mLoadGroup) {
    (void)mLoadGroup->RemoveRequest(self, nullptr, mStatus);  // the channel is done either way
  }
  mCallbacks = nullptr;
  CallbacksChanged();
}

// ---- the pump's listener ------------------------------------------------------------------

void bqBaseChannel::SniffContent() {
  // The first round runs only while the type is the unknown placeholder. The second depends on the
  // load flag, comes after the first and may replace the type it found.
  if (BQ_SUCCEEDED(mStatus) && mContentType.EqualsLiteral(kUnknownContentType)) {
    SniffBuffer peeked;
    // A peek that reports failure after it has produced some bytes still leaves something to
    // sniff.
    if (BQ_SUCCEEDED(mPump->PeekStream(CopyPeeked, &peeked)) || !peeked.mBytes.empty()) {
      bqCString type;
      if (BQ_SUCCEEDED(GetRequestHooks().sniffUnknownType(
              this, reinterpret_cast<const uint8_t*>(peeked.mBytes.data()),
              static_cast<uint32_t>(peeked.mBytes.size()), type))) {
        (void)SetContentType(type);  // always succeeds
      }
    }
  }
  if (mLoadFlags & LOAD_CALL_CONTENT_SNIFFERS) {
    SniffBuffer peeked;
    (void)mPump->PeekStream(CopyPeeked, &peeked);  // an empty peek is asked about as well
    bqCString type;
    GetRequestHooks().sniffContent(this, reinterpret_cast<const uint8_t*>(peeked.mBytes.data()),
                                   static_cast<uint32_t>(peeked.mBytes.size()), type);
    if (!type.IsEmpty()) {
      (void)SetContentType(type);
    }
  }
}

bqresult bqBaseChannel::OnStartRequest(bqIRequest*) {
  // mPump is null when BeginAsyncRead supplied the request; there is then nothing to peek into and
  // the type stays as it is.
  if (mPump) {
    SniffContent();
  }
  AutoSuspend suspended(mRequest);
  bqIRequest* self = static_cast<bqIChannel*>(this);
  // The listener gets the channel as its request and not the pump, so a Cancel from it reaches the
  // channel and sets mStatus.
  return mListener ? mListener->OnStartRequest(self) : BQ_OK;
}

bqresult bqBaseChannel::OnDataAvailable(bqIRequest*, bqIInputStream* aStream, uint64_t aOffset,
                                        uint32_t aCount) {
  AutoSuspend suspended(mRequest);
  bqIRequest* self = static_cast<bqIChannel*>(this);
  return mListener ? mListener->OnDataAvailable(self, aStream, aOffset, aCount) : BQ_OK;
}

bqresult bqBaseChannel::OnStopRequest(bqIRequest*, bqresult aStatus) {
  // A failure already in mStatus outranks the pump's result: a load canceled with
  // BQ_BINDING_ABORTED stops with that status even if the pump ends with BQ_OK.
  if (BQ_SUCCEEDED(mStatus)) {
    mStatus = aStatus;
  }
  // Cleared before the listener hears the stop, so that during its call the channel no longer
  // counts as pumping and GetStatus answers from mStatus.
  mPump = nullptr;
  mRequest = nullptr;
  mPumpingData = false;
  bqIRequest* self = static_cast<bqIChannel*>(this);
  if (mListener) {
    (void)mListener->OnStopRequest(self, mStatus);  // the listener's last call
    mListener = nullptr;
    OnChannelDone();
  }
  if (mLoadGroup) {
    (void)mLoadGroup->RemoveRequest(self, nullptr, mStatus);  // as in AsyncOpen
  }
  // Dropped after the listener and the group have been called, since either may still ask the
  // channel for an interface through them.
  mCallbacks = nullptr;
  CallbacksChanged();
  return BQ_OK;
}

bqresult bqBaseChannel::CheckListenerChain() {
  if (!mAllowThreadRetargeting) {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqCOMPtr<bqIThreadRetargetableStreamListener> listener =
      QueryTo<bqIThreadRetargetableStreamListener>(mListener);
  // Retargeting needs the consent of the whole chain, so a listener without the interface is a
  // refusal.
  return listener ? listener->CheckListenerChain() : BQ_ERROR_NO_INTERFACE;
}

bqresult bqBaseChannel::OnDataFinished(bqresult aStatus) {
  if (!mListener) {
    return BQ_ERROR_FAILURE;
  }
  if (!mAllowThreadRetargeting) {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqCOMPtr<bqIThreadRetargetableStreamListener> listener =
      QueryTo<bqIThreadRetargetableStreamListener>(mListener);
  // Here a listener without the interface is no error; it is just not told.
  return listener ? listener->OnDataFinished(aStatus) : BQ_OK;
}

// ---- retargeting, requestor, private browsing ---------------------------------------------

bqresult bqBaseChannel::RetargetDeliveryTo(bqISerialEventTarget* aNewTarget) {
  if (!mRequest) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  bqCOMPtr<bqIThreadRetargetableRequest> request = QueryTo<bqIThreadRetargetableRequest>(mRequest);
  // A change of target needs both the channel's permission and a request that supports it.
  // GetDeliveryTarget asks for the second alone, as it changes nothing.
  if (!mAllowThreadRetargeting || !request) {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  return request->RetargetDeliveryTo(aNewTarget);
}

bqresult bqBaseChannel::GetDeliveryTarget(bqISerialEventTarget** aTarget) {
  if (!mRequest) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  bqCOMPtr<bqIThreadRetargetableRequest> request = QueryTo<bqIThreadRetargetableRequest>(mRequest);
  if (!request) {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  return request->GetDeliveryTarget(aTarget);
}

bqresult bqBaseChannel::GetInterface(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  // Success with a null result counts as no answer, so the load group still gets its turn.
  if (mCallbacks && BQ_SUCCEEDED(mCallbacks->GetInterface(aIID, aResult)) && *aResult) {
    return BQ_OK;
  }
  if (mLoadGroup) {
    bqCOMPtr<bqIInterfaceRequestor> groupCallbacks;
    if (BQ_SUCCEEDED(mLoadGroup->GetNotificationCallbacks(getter_AddRefs(groupCallbacks))) &&
        groupCallbacks && BQ_SUCCEEDED(groupCallbacks->GetInterface(aIID, aResult)) && *aResult) {
      return BQ_OK;
    }
  }
  return BQ_NOINTERFACE;
}

bqresult bqBaseChannel::SetPrivate(bool aPrivate) {
  // An existing load context already decides the private state, so an override is refused. After
  // an override, ContextBlocksChange keeps callbacks or a group with a context from being set.
  if (QueryLoadContextOfChannel(this)) {
    return BQ_ERROR_FAILURE;
  }
  mPrivateModeOverridden = true;
  mPrivateFlag = aPrivate;
  return BQ_OK;
}

bqresult bqBaseChannel::GetIsChannelPrivate(bool* aPrivate) {
  if (!aPrivate) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aPrivate = mPrivateFlag;
  return BQ_OK;
}

bqresult bqBaseChannel::IsPrivateModeOverriden(bool* aValue, bool* aOverridden) {
  if (!aValue || !aOverridden) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aOverridden = mPrivateModeOverridden;
  // *aValue is written only in this case, so a caller has to look at *aOverridden before using it.
  if (mPrivateModeOverridden) {
    *aValue = mPrivateFlag;
  }
  return BQ_OK;
}

void bqBaseChannel::UpdatePrivateBrowsing() {
  if (mPrivateFlag) {
    return;  // once private, always private
  }
  // A load context has precedence over the load info. The load info is not consulted even when the
  // context's getter fails; the flag then stays false.
  if (bqCOMPtr<bqILoadContext> context = QueryLoadContextOfChannel(this)) {
    bool usePrivate = false;
    if (BQ_SUCCEEDED(context->GetUsePrivateBrowsing(&usePrivate))) {
      mPrivateFlag = usePrivate;
    }
    return;
  }
  if (mLoadInfo) {
    mPrivateFlag = mLoadInfo->PrivateBrowsingId() != 0;
  }
}

}  // namespace halvane::net

// ---- synchronous open over AsyncOpen ------------------------------------------------------

namespace {

// Notes the first data and the stop, for the spinning open.
class OpenProgress final : public bqIRequestObserver {
  BQ_DECL_ISUPPORTS
 public:
  explicit OpenProgress(bqIOutputStream* aOut) : mOut(aOut) {}
  bqresult OnStartRequest(bqIRequest*) override { return BQ_OK; }
  bqresult OnStopRequest(bqIRequest*, bqresult aStatus) override {
    mStatus = aStatus;
    mStopped = true;
    // The reader then sees the end after the last byte.
    (void)mOut->Close();
    return BQ_OK;
  }
  bqCOMPtr<bqIOutputStream> mOut;
  bool mStopped = false;
  bqresult mStatus = BQ_OK;

 private:
  ~OpenProgress() = default;
};

BQ_IMPL_ISUPPORTS(OpenProgress, bqIRequestObserver)

}  // namespace

// Feeds the load into a pipe and returns the reading end once the load has stopped. The wait runs
// this thread's other events too, so a caller has to expect them to be handled before the call
// returns.
bqresult BQ_OpenChannelSynchronously(bqIChannel* aChannel, bqIInputStream** aStream) {
  *aStream = nullptr;
  bqCOMPtr<bqIInputStream> in;
  bqCOMPtr<bqIOutputStream> out;
  // The pipe has to hold the whole load, because nobody reads from it while the loop below spins.
  BQ_TRY(BQ_NewPipe(getter_AddRefs(in), getter_AddRefs(out), 0, 0xFFFFFFFF, true, true));
  RefPtr<OpenProgress> progress = new OpenProgress(out);
  bqCOMPtr<bqIStreamListener> listener;
  BQ_TRY(BQ_CreateSimpleStreamListener(getter_AddRefs(listener), out, progress));
  // A failed AsyncOpen brings no stop, so returning here avoids a wait that would not end.
  BQ_TRY(aChannel->AsyncOpen(listener));
  // The data arrive as events of this thread, which nobody runs once the caller reads: the
  // whole load is waited for.
  if (!halvane::SpinEventLoopUntil("BQ_OpenChannelSynchronously",
                                   [&] { return progress->mStopped; })) {
    return BQ_ERROR_UNEXPECTED;
  }
  // After a failed load the data received so far are dropped with the pipe, and *aStream stays
  // null.
  if (progress->mStopped && BQ_FAILED(progress->mStatus)) {
    return progress->mStatus;
  }
  *aStream = in.forget();
  return BQ_OK;
}

/*
 * Carries out loads whose bytes the parent process supplies. A channel's callbacks object hands
 * the listener and channel to a getter, which sends the request and waits for the reply; for an
 * archive already cached, the callbacks open the jar channel at once. The reply handler moves the
 * listener and channel out of the getter, then either starts reading or ends the load itself with
 * start and stop. A cancel that comes before the reply is recorded in mCanceled and mStatus, and
 * the reply handler reads them. These fields have no lock, so cancels and replies must come on the
 * same thread.
 */
#include "vazazar/protocol/resource/RemoteStreamGetters.h"

#include "kelcom/io/HandleBackedFile.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::net {
namespace {

// Gives the listener its start and stop directly, for loads where no pump or jar channel will.
// aStatus reaches the listener through the stop; the channel is cancelled last, and with the abort
// code whatever aStatus was. A refused file thus stops with BQ_ERROR_FILE_ACCESS_DENIED while its
// channel is cancelled with BQ_BINDING_ABORTED.
void EndUnstartedLoad(bqIStreamListener* aListener, bqIChannel* aChannel, bqresult aStatus,
                      const char* aReason) {
  bqIRequest* request = aChannel;
  // The listener's answers change nothing: the load is over either way.
  (void)aListener->OnStartRequest(request);
  (void)aListener->OnStopRequest(request, aStatus);
  (void)aChannel->CancelWithReason(BQ_BINDING_ABORTED, bqDependentCString(aReason));
}

// A pump for aStream delivering to aListener on the main thread, or the failure.
bqresult StartPump(bqIInputStream* aStream, bqIStreamListener* aListener,
                   bqCOMPtr<bqIInputStreamPump>& aPump) {
  bqCOMPtr<bqIInputStreamPump> pump;
  BQ_TRY(BQ_CreateInputStreamPump(getter_AddRefs(pump), aStream, 0, 0, false));
  BQ_TRY(pump->AsyncRead(aListener));
  // Handed out only once reading has begun, so after a failure the getter's mPump stays null and a
  // later Cancel finds no pump to stop.
  aPump = pump;
  return BQ_OK;
}

class ExtensionGetterCallbacks final : public CallbackChannelCallbacks {
 public:
  explicit ExtensionGetterCallbacks(ExtensionStreamGetter* aGetter) : mGetter(aGetter) {}
  // Answers through aCancelable alone, because the getter is a cancelable and not a request.
  // CachedArchiveCallbacks does the reverse.
  bqresult StartAsyncRead(bqIStreamListener* aListener, bqIChannel* aChannel, bqIRequest**,
                          bqICancelable** aCancelable) override {
    return mGetter->GetAsync(aListener, aChannel, aCancelable);
  }

 private:
  RefPtr<ExtensionStreamGetter> mGetter;
};

class CachedArchiveCallbacks final : public CallbackChannelCallbacks {
 public:
  explicit CachedArchiveCallbacks(bqIJARChannel* aJarChannel) : mJarChannel(aJarChannel) {}
  bqresult StartAsyncRead(bqIStreamListener* aListener, bqIChannel* aChannel,
                          bqIRequest** aRequest, bqICancelable**) override {
    const bqresult rv = mJarChannel->AsyncOpen(aListener);
    // No start or stop is sent from here when the open fails; the returned code carries the
    // failure to the caller.
    if (BQ_FAILED(rv)) {
      (void)aChannel->Cancel(BQ_BINDING_ABORTED);  // the open's failure is what counts
      return rv;
    }
    // The jar channel is itself the running request. forget() passes this reference on, so the
    // caller must release it.
    bqCOMPtr<bqIRequest> request(static_cast<bqIRequest*>(mJarChannel.get()));
    *aRequest = request.forget();
    return BQ_OK;
  }

 private:
  bqCOMPtr<bqIJARChannel> mJarChannel;
};

class RemoteGetterCallbacks final : public CallbackChannelCallbacks {
 public:
  RemoteGetterCallbacks(RemoteStreamGetter* aGetter, RemoteStreamKind aKind)
      : mGetter(aGetter), mKind(aKind) {}
  bqresult StartAsyncRead(bqIStreamListener* aListener, bqIChannel* aChannel, bqIRequest**,
                          bqICancelable** aCancelable) override {
    return mGetter->GetAsync(aListener, aChannel, mKind, aCancelable);
  }

 private:
  RefPtr<RemoteStreamGetter> mGetter;
  const RemoteStreamKind mKind;
};

}  // namespace

// ---- ExtensionStreamGetter ---------------------------------------------------------------

BQ_IMPL_ISUPPORTS(ExtensionStreamGetter, bqICancelable)

ExtensionStreamGetter::ExtensionStreamGetter(bqIURI* aURI, bqILoadInfo* aLoadInfo)
    : mURI(aURI), mLoadInfo(aLoadInfo), mIsJarChannel(false) {}

// The constructor used fixes the mode for the getter's life: mIsJarChannel decides which request
// GetAsync sends and so which reply handler runs.
ExtensionStreamGetter::ExtensionStreamGetter(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                             bqIJARChannel* aJarChannel, bqIFile* aJarFile)
    : mURI(aURI),
      mLoadInfo(aLoadInfo),
      mJarChannel(aJarChannel),
      mJarFile(aJarFile),
      mIsJarChannel(true) {}

ExtensionStreamGetter::~ExtensionStreamGetter() = default;

bqresult ExtensionStreamGetter::GetAsync(bqIStreamListener* aListener, bqIChannel* aChannel,
                                         bqICancelable** aResult) {
  // Both are stored before the request goes out, because the reply handler takes a missing
  // listener or channel to mean that the load was already answered.
  mListener = aListener;
  mChannel = aChannel;
  // The reply callback copies this reference, so the getter lives until the reply even if the
  // caller drops the cancelable.
  RefPtr<ExtensionStreamGetter> self(this);
  if (mIsJarChannel) {
    GetArchiveProtocolHooks().sendGetExtensionFD(
        mURI, [self](KTFileDesc* aDescriptor) { self->OnDescriptorReceived(aDescriptor); });
  } else {
    GetArchiveProtocolHooks().sendGetExtensionStream(
        mURI, [self](bqIInputStream* aStream) { self->OnStreamReceived(aStream); });
  }
  bqCOMPtr<bqICancelable> cancelable(static_cast<bqICancelable*>(this));
  *aResult = cancelable.forget();
  return BQ_OK;
}

// The first cancel wins: a second one with another status changes nothing. Before the reply there
// is no pump, so in stream mode only the flag and status are set, and OnStreamReceived later stops
// the listener with that status. After the reply, cancelling the pump ends the load.
bqresult ExtensionStreamGetter::Cancel(bqresult aStatus) {
  if (mCanceled) {
    return BQ_OK;
  }
  mCanceled = true;
  mStatus = aStatus;
  static constexpr char kReason[] = "ExtensionStreamGetter::Cancel";
  if (mPump) {
    (void)mPump->CancelWithReason(aStatus, bqDependentCString(kReason));  // its stop reports it
    mPump = nullptr;
  }
  // In archive mode mPump is never set, so the cancel has to go to the jar channel, whether or not
  // it has been opened yet.
  if (mIsJarChannel && mJarChannel) {
    (void)mJarChannel->CancelWithReason(aStatus, bqDependentCString(kReason));
  }
  return BQ_OK;
}

void ExtensionStreamGetter::CancelRequest(bqIStreamListener* aListener, bqIChannel* aChannel,
                                          bqresult aStatus) {
  EndUnstartedLoad(aListener, aChannel, aStatus, "ExtensionStreamGetter::CancelRequest");
}

void ExtensionStreamGetter::OnStreamReceived(bqIInputStream* aStream) {
  // Moving the members out marks the load as answered and also ends the getter's hold on the
  // listener and channel.
  bqCOMPtr<bqIStreamListener> listener = std::move(mListener);
  bqCOMPtr<bqIChannel> channel = std::move(mChannel);
  if (!listener || !channel) {
    return;  // a second reply has nothing left to answer
  }
  // Tested before the stream, so a cancelled load reports its own status even if the parent sent
  // nothing.
  if (mCanceled) {
    CancelRequest(listener, channel, mStatus);
    return;
  }
  if (!aStream) {
    CancelRequest(listener, channel, BQ_ERROR_FILE_ACCESS_DENIED);
    return;
  }
  const bqresult rv = StartPump(aStream, listener, mPump);
  if (BQ_FAILED(rv)) {
    CancelRequest(listener, channel, rv);
  }
}

void ExtensionStreamGetter::OnDescriptorReceived(KTFileDesc* aDescriptor) {
  bqCOMPtr<bqIStreamListener> listener = std::move(mListener);
  bqCOMPtr<bqIChannel> channel = std::move(mChannel);
  // The archive is read through a file object holding its own duplicate of the descriptor;
  // the one received is closed either way (closing cannot be acted on).
  RefPtr<HandleBackedFile> archive;
  // Done ahead of the checks below, so that each early return leaves the received descriptor
  // closed. From here on aDescriptor is only compared with null, never used.
  if (aDescriptor) {
    archive = HandleBackedFile::Create(static_cast<HANDLE>(KT_FileDesc2NativeHandle(aDescriptor)),
                                       mJarFile);
    (void)KT_Close(aDescriptor);
  }
  if (!listener || !channel) {
    return;
  }
  if (mCanceled) {
    CancelRequest(listener, channel, mStatus);
    return;
  }
  if (!aDescriptor) {
    CancelRequest(listener, channel, BQ_ERROR_FILE_ACCESS_DENIED);
    return;
  }
  if (!archive || !mJarChannel) {
    CancelRequest(listener, channel, BQ_ERROR_FAILURE);  // the descriptor could not be kept
    return;
  }
  // The file must be set before the open, so that the channel reads through the passed descriptor.
  bqresult rv = mJarChannel->SetJarFile(archive);
  if (BQ_SUCCEEDED(rv)) {
    rv = mJarChannel->AsyncOpen(listener);
  }
  if (BQ_FAILED(rv)) {
    CancelRequest(listener, channel, rv);
  }
}

// ---- RemoteStreamGetter ------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(RemoteStreamGetter, bqICancelable)

RemoteStreamGetter::RemoteStreamGetter(bqIURI* aURI, bqILoadInfo* aLoadInfo)
    : mURI(aURI), mLoadInfo(aLoadInfo) {}

bqresult RemoteStreamGetter::GetAsync(bqIStreamListener* aListener, bqIChannel* aChannel,
                                      RemoteStreamKind aKind, bqICancelable** aResult) {
  mListener = aListener;
  mChannel = aChannel;
  // As in the extension getter, the copy held by the callback keeps this object alive until the
  // reply.
  RefPtr<RemoteStreamGetter> self(this);
  GetArchiveProtocolHooks().sendGetRemoteStream(
      aKind, mURI, mLoadInfo,
      [self](std::optional<RemoteStreamInfo> aInfo) { self->OnStreamReceived(std::move(aInfo)); });
  bqCOMPtr<bqICancelable> cancelable(static_cast<bqICancelable*>(this));
  *aResult = cancelable.forget();
  return BQ_OK;
}

// Before the reply this only records the status; the first status given is the one kept.
bqresult RemoteStreamGetter::Cancel(bqresult aStatus) {
  if (mCanceled) {
    return BQ_OK;
  }
  mCanceled = true;
  mStatus = aStatus;
  if (mPump) {
    (void)mPump->Cancel(aStatus);  // its stop reports the status
    mPump = nullptr;
  }
  return BQ_OK;
}

void RemoteStreamGetter::CancelRequest(bqIStreamListener* aListener, bqIChannel* aChannel,
                                       bqresult aStatus) {
  EndUnstartedLoad(aListener, aChannel, aStatus, "RemoteStreamGetter::CancelRequest");
}

void RemoteStreamGetter::OnStreamReceived(std::optional<RemoteStreamInfo> aInfo) {
  bqCOMPtr<bqIStreamListener> listener = std::move(mListener);
  bqCOMPtr<bqIChannel> channel = std::move(mChannel);
  if (!listener || !channel) {
    return;
  }
  // Tested ahead of mCanceled, unlike in the extension getter: with no info at all the listener
  // sees access denied, even after a cancel.
  if (!aInfo) {
    CancelRequest(listener, channel, BQ_ERROR_FILE_ACCESS_DENIED);
    return;
  }
  // mStatus is still BQ_OK if nobody cancelled, so info with a null stream gives the listener a
  // start and then a stop with BQ_OK.
  if (mCanceled || !aInfo->mInputStream) {
    // Without a cancel this ends an empty load with success.
    CancelRequest(listener, channel, mStatus);
    return;
  }
  (void)channel->SetContentType(aInfo->mContentType);  // a type the channel refuses stays unset
  (void)channel->SetContentLength(aInfo->mContentLength);
  // The type and length are put on the channel before the pump starts, so they are in place when
  // the listener's start arrives.
  const bqresult rv = StartPump(aInfo->mInputStream, listener, mPump);
  if (BQ_FAILED(rv)) {
    CancelRequest(listener, channel, rv);
  }
}

// This function and the two below are the way in to the callback classes, which are local to this
// file. Each object made holds a reference to its getter or jar channel.
std::unique_ptr<CallbackChannelCallbacks> NewExtensionGetterCallbacks(
    ExtensionStreamGetter* aGetter) {
  return std::make_unique<ExtensionGetterCallbacks>(aGetter);
}

std::unique_ptr<CallbackChannelCallbacks> NewCachedArchiveCallbacks(bqIJARChannel* aJarChannel) {
  return std::make_unique<CachedArchiveCallbacks>(aJarChannel);
}

std::unique_ptr<CallbackChannelCallbacks> NewRemoteGetterCallbacks(RemoteStreamGetter* aGetter,
                                                                   RemoteStreamKind aKind) {
  return std::make_unique<RemoteGetterCallbacks>(aGetter, aKind);
}

}  // namespace halvane::net

/*
 * Adapters that stand between a request and the code that consumes its stream: one copies the body
 * into a sink, one forwards callbacks, one gathers the body into a heap block, one turns pushed
 * data into a blocking read, and one carries transport status to another thread. The stream
 * listeners expect start, data and stop in that order, and the tee and the loader drop their
 * targets at the stop. A multi-part request repeats that cycle, so the tee keeps its targets
 * between parts. Methods report through bqresult, and a missing listener usually gives
 * BQ_ERROR_NOT_INITIALIZED.
 */
#include "vazazar/base/bqStreamListenerUtils.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/streams/bqPipe.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/base/bqSocketTransportService.h"

namespace halvane::net {

// ---- bqStreamListenerTee ---------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqStreamListenerTee, bqIStreamListenerTee, bqIThreadRetargetableStreamListener,
                  bqIStreamListener, bqIRequestObserver, bqIMultiPartChannelListener)

bqresult bqStreamListenerTee::Init(bqIStreamListener* aListener, bqIOutputStream* aSink,
                                   bqIRequestObserver* aObserver) {
  // Listener and sink are required; the observer may be null, and each later use of mObserver
  // checks for that.
  if (!aListener || !aSink) {
    return BQ_ERROR_INVALID_ARG;
  }
  mListener = aListener;
  mSink = aSink;
  mObserver = aObserver;
  return BQ_OK;
}

bqresult bqStreamListenerTee::InitAsync(bqIStreamListener* aListener,
                                        bqIEventTarget* aEventTarget, bqIOutputStream* aSink,
                                        bqIRequestObserver* aObserver) {
  if (!aEventTarget) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Set before Init because a non-null mEventTarget is what later selects the asynchronous tee in
  // OnDataAvailable and the thread on which ReleaseSink lets go of the sink.
  mEventTarget = aEventTarget;
  return Init(aListener, aSink, aObserver);
}

void bqStreamListenerTee::ReleaseSink() {
  // Moving the reference out leaves mSink null, so a second call does nothing and a later
  // OnDataAvailable is refused. Without an event target the local reference is simply dropped here
  // on return.
  RefPtr<bqIOutputStream> sink = std::move(mSink);
  if (sink && mEventTarget) {
    // The copy is written on the target; the sink goes there too.
    (void)ReleaseOnTargetThread("bqStreamListenerTee::mSink", mEventTarget, std::move(sink));
  }
}

bqresult bqStreamListenerTee::OnStartRequest(bqIRequest* aRequest) {
  if (!mListener) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // Part channels arrive as separate start/stop pairs on this one listener. The flag makes
  // OnStopRequest keep the sink, listener and observer for the next part; OnAfterLastPart then
  // releases the sink and the observer.
  if (QueryTo<bqIMultiPartChannel>(aRequest)) {
    mIsMultiPart = true;
  }
  // Both parties are told of the start, even when the listener fails. The listener's failure takes
  // precedence: if it succeeds and the observer fails, the observer's code is returned; if both
  // fail, the listener's is.
  const bqresult listened = mListener->OnStartRequest(aRequest);
  bqresult observed = BQ_OK;
  if (mObserver) {
    observed = mObserver->OnStartRequest(aRequest);
  }
  if (BQ_SUCCEEDED(listened) && BQ_FAILED(observed)) {
    return observed;
  }
  return listened;
}

bqresult bqStreamListenerTee::OnStopRequest(bqIRequest* aRequest, bqresult aStatus) {
  if (!mListener) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // Detaching the sink first means that a listener which kept the stream and reads it later no
  // longer writes into the copy. The next part, if there is one, builds a new tee in
  // OnDataAvailable.
  if (mInputTee) {
    // Only a tee that is being torn down refuses; it copies nothing more either way.
    (void)mInputTee->SetSink(nullptr);
    mInputTee = nullptr;
  }
  // The sink is let go before the listener hears of the stop, so this object no longer holds the
  // output stream when the listener's OnStopRequest runs.
  if (!mIsMultiPart) {
    ReleaseSink();
  }
  const bqresult rv = mListener->OnStopRequest(aRequest, aStatus);
  if (!mIsMultiPart) {
    mListener = nullptr;
  }
  if (mObserver) {
    (void)mObserver->OnStopRequest(aRequest, aStatus);  // the listener's answer is the one
    if (!mIsMultiPart) {
      mObserver = nullptr;
    }
  }
  return rv;
}

bqresult bqStreamListenerTee::OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aInputStream,
                                              uint64_t aOffset, uint32_t aCount) {
  if (!mListener) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // mSink is null once ReleaseSink has run, so data arriving after the final stop is refused
  // instead of being passed on without a copy.
  if (!mSink) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // One tee serves all data calls up to the stop: the first call creates it around the source and
  // sink, and later calls only point it at the new source stream.
  if (mInputTee) {
    BQ_TRY(mInputTee->SetSource(aInputStream));
  } else {
    bqCOMPtr<bqIInputStream> tee;
    if (mEventTarget) {
      BQ_TRY(BQ_NewInputStreamTeeAsync(getter_AddRefs(tee), aInputStream, mSink, mEventTarget));
    } else {
      BQ_TRY(BQ_NewInputStreamTee(getter_AddRefs(tee), aInputStream, mSink));
    }
    mInputTee = QueryTo<bqIInputStreamTee>(tee);
    if (!mInputTee) {
      return BQ_ERROR_UNEXPECTED;
    }
  }
  // The listener is given the tee instead of aInputStream, because it is the listener's own
  // reading that drives the copy into the sink.
  bqCOMPtr<bqIInputStream> tee = QueryTo<bqIInputStream>(mInputTee);
  return mListener->OnDataAvailable(aRequest, tee, aOffset, aCount);
}

bqresult bqStreamListenerTee::OnAfterLastPart(bqresult aStatus) {
  ReleaseSink();
  if (bqCOMPtr<bqIMultiPartChannelListener> multi =
          QueryTo<bqIMultiPartChannelListener>(mListener)) {
    (void)multi->OnAfterLastPart(aStatus);  // the tee answers for itself
  }
  // Comparing the bqISupports pointers tests object identity, since two interface pointers to one
  // object may differ in value. An object that serves as both listener and observer is thus told
  // of the last part once, not twice.
  if (mObserver && QueryTo<bqISupports>(mObserver) != QueryTo<bqISupports>(mListener)) {
    if (bqCOMPtr<bqIMultiPartChannelListener> multi =
            QueryTo<bqIMultiPartChannelListener>(mObserver)) {
      (void)multi->OnAfterLastPart(aStatus);  // as above
    }
  }
  mObserver = nullptr;
  return BQ_OK;
}

// Delivery may move to another thread only if everyone called from here agrees. The listener must
// support the interface and accept, and so must the observer when there is one; a single refusal
// is the answer for the whole chain.
bqresult bqStreamListenerTee::CheckListenerChain() {
  bqCOMPtr<bqIThreadRetargetableStreamListener> listener =
      QueryTo<bqIThreadRetargetableStreamListener>(mListener);
  if (!listener) {
    return BQ_NOINTERFACE;
  }
  BQ_TRY(listener->CheckListenerChain());
  if (!mObserver) {
    return BQ_OK;
  }
  bqCOMPtr<bqIThreadRetargetableStreamListener> observer =
      QueryTo<bqIThreadRetargetableStreamListener>(mObserver);
  if (!observer) {
    return BQ_NOINTERFACE;
  }
  return observer->CheckListenerChain();
}

bqresult bqStreamListenerTee::OnDataFinished(bqresult aStatus) {
  bqCOMPtr<bqIThreadRetargetableStreamListener> listener =
      QueryTo<bqIThreadRetargetableStreamListener>(mListener);
  if (!listener) {
    return BQ_NOINTERFACE;
  }
  // The observer hears of the end of data only after the listener has accepted it; a listener
  // failure returns at once.
  BQ_TRY(listener->OnDataFinished(aStatus));
  if (!mObserver) {
    return BQ_OK;
  }
  bqCOMPtr<bqIThreadRetargetableStreamListener> observer =
      QueryTo<bqIThreadRetargetableStreamListener>(mObserver);
  if (!observer) {
    return BQ_NOINTERFACE;
  }
  return observer->OnDataFinished(aStatus);
}

bqresult CreateStreamListenerTee(const bqIID& aIID, void** aResult) {
  // The local reference keeps the new object alive across QueryInterface, which adds the caller's
  // own reference. If the interface is not supported, the object is destroyed on return.
  RefPtr<bqStreamListenerTee> tee = new bqStreamListenerTee();
  return tee->QueryInterface(aIID, aResult);
}

// ---- ForwardingStreamListener ----------------------------------------------------------------

BQ_IMPL_ISUPPORTS(ForwardingStreamListener, bqIMultiPartChannelListener,
                  bqIThreadRetargetableStreamListener, bqIStreamListener, bqIRequestObserver)

bqresult ForwardingStreamListener::OnAfterLastPart(bqresult aStatus) {
  bqCOMPtr<bqIMultiPartChannelListener> multi = QueryTo<bqIMultiPartChannelListener>(mListener);
  // A target that does not know about parts is left in place and the call counts as success. One
  // that does is dropped after the notice, so later start, data and stop calls return
  // BQ_ERROR_NOT_INITIALIZED.
  if (!multi) {
    return BQ_OK;
  }
  const bqresult rv = multi->OnAfterLastPart(aStatus);
  mListener = nullptr;
  return rv;
}

bqresult ForwardingStreamListener::OnStartRequest(bqIRequest* aRequest) {
  return mListener ? mListener->OnStartRequest(aRequest) : BQ_ERROR_NOT_INITIALIZED;
}

bqresult ForwardingStreamListener::OnStopRequest(bqIRequest* aRequest, bqresult aStatus) {
  return mListener ? mListener->OnStopRequest(aRequest, aStatus) : BQ_ERROR_NOT_INITIALIZED;
}

bqresult ForwardingStreamListener::OnDataAvailable(bqIRequest* aRequest,
                                                   bqIInputStream* aInputStream,
                                                   uint64_t aOffset, uint32_t aCount) {
  return mListener ? mListener->OnDataAvailable(aRequest, aInputStream, aOffset, aCount)
                   : BQ_ERROR_NOT_INITIALIZED;
}

bqresult ForwardingStreamListener::CheckListenerChain() {
  bqCOMPtr<bqIThreadRetargetableStreamListener> listener =
      QueryTo<bqIThreadRetargetableStreamListener>(mListener);
  // A target without the retargeting interface blocks a thread change here, whereas OnDataFinished
  // treats the same case as success because that call is only a notice.
  return listener ? listener->CheckListenerChain() : BQ_NOINTERFACE;
}

bqresult ForwardingStreamListener::OnDataFinished(bqresult aStatus) {
  bqCOMPtr<bqIThreadRetargetableStreamListener> listener =
      QueryTo<bqIThreadRetargetableStreamListener>(mListener);
  return listener ? listener->OnDataFinished(aStatus) : BQ_OK;
}

// ---- bqStreamLoader --------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqStreamLoader, bqIStreamLoader, bqIThreadRetargetableStreamListener,
                  bqIStreamListener, bqIRequestObserver)

bqStreamLoader::~bqStreamLoader() { FreeData(); }

// Pointer, length and capacity are reset together, since Append trusts them to describe the same
// block. The loader can start again from empty afterwards.
void bqStreamLoader::FreeData() {
  free(mData);
  mData = nullptr;
  mLength = 0;
  mCapacity = 0;
}

bqresult bqStreamLoader::Init(bqIStreamLoaderObserver* aObserver,
                              bqIRequestObserver* aRequestObserver) {
  if (!aObserver) {
    return BQ_ERROR_INVALID_ARG;
  }
  mObserver = aObserver;
  mRequestObserver = aRequestObserver;
  return BQ_OK;
}

bqresult bqStreamLoader::GetNumBytesRead(uint32_t* aCount) {
  *aCount = mBytesRead.load();
  return BQ_OK;
}

bqresult bqStreamLoader::GetRequest(bqIRequest** aRequest) {
  *aRequest = bqCOMPtr<bqIRequest>(mRequest).forget();
  return BQ_OK;
}

bool bqStreamLoader::Append(const char* aBytes, uint32_t aCount) {
  // Tested by subtraction because mLength + aCount could wrap around in 32 bits. On failure the
  // partial body is thrown away, so a truncated block is never left behind for the observer.
  if (aCount > UINT32_MAX - mLength) {
    FreeData();
    return false;
  }
  const uint32_t needed = mLength + aCount;
  if (needed > mCapacity) {
    // Doubling keeps the number of reallocations low while many small segments arrive. With
    // capacity 1000, length 900 and 300 new bytes, needed is 1200 and the block grows to 2000. The
    // 64-bit arithmetic lets a doubled 3000000000 be capped at UINT32_MAX instead of wrapping.
    uint64_t grown = std::max<uint64_t>(needed, uint64_t(mCapacity) * 2);
    grown = std::min<uint64_t>(grown, UINT32_MAX);
    char* data = static_cast<char*>(realloc(mData, size_t(grown)));
    if (!data) {
      // A failed realloc leaves the old block allocated and still owned by mData, so it has to be
      // freed here.
      FreeData();
      return false;
    }
    mData = data;
    mCapacity = uint32_t(grown);
  }
  memcpy(mData + mLength, aBytes, aCount);
  mLength = needed;
  return true;
}

bqresult bqStreamLoader::OnStartRequest(bqIRequest* aRequest) {
  if (bqCOMPtr<bqIChannel> channel = QueryTo<bqIChannel>(aRequest)) {
    int64_t length = -1;
    // A known length reserves the whole block up front. It is only a hint: with an unknown or zero
    // length nothing is reserved, and Append still grows the block if more bytes arrive than
    // announced.
    if (BQ_SUCCEEDED(channel->GetContentLength(&length)) && length > 0) {
      if (uint64_t(length) > UINT32_MAX) {
        return BQ_ERROR_OUT_OF_MEMORY;
      }
      if (uint32_t(length) > mCapacity) {
        char* data = static_cast<char*>(realloc(mData, size_t(length)));
        if (!data) {
          return BQ_ERROR_OUT_OF_MEMORY;
        }
        mData = data;
        mCapacity = uint32_t(length);
      }
    }
  }
  if (mRequestObserver) {
    (void)mRequestObserver->OnStartRequest(aRequest);  // a second observer only watches
  }
  return BQ_OK;
}

namespace {

// Carries the loader into the plain callback below and brings the out-of-memory result back,
// independently of what ReadSegments returns.
struct AppendClosure {
  bqStreamLoader* mLoader;
  bool mOutOfMemory = false;
};

// Takes a segment whole or not at all: the written count stays 0 on failure and becomes aCount
// only after Append has copied the bytes.
bqresult AppendSegment(bqIInputStream*, void* aClosure, const char* aSegment, uint32_t,
                       uint32_t aCount, uint32_t* aWritten) {
  auto* closure = static_cast<AppendClosure*>(aClosure);
  *aWritten = 0;
  if (!closure->mLoader->Append(aSegment, aCount)) {
    closure->mOutOfMemory = true;
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  *aWritten = aCount;
  return BQ_OK;
}

}  // namespace

bqresult bqStreamLoader::OnDataAvailable(bqIRequest*, bqIInputStream* aInputStream, uint64_t,
                                         uint32_t aCount) {
  AppendClosure closure{this};
  uint32_t read = 0;
  bqresult rv = aInputStream->ReadSegments(AppendSegment, &closure, aCount, &read);
  // A stream stops at its writer's failure without always reporting it.
  if (BQ_SUCCEEDED(rv) && closure.mOutOfMemory) {
    rv = BQ_ERROR_OUT_OF_MEMORY;
  }
  // Counted even when rv is a failure, so the total reflects what was consumed from the stream,
  // not what is still held in mData.
  mBytesRead += read;
  return rv;
}

bqresult bqStreamLoader::OnStopRequest(bqIRequest* aRequest, bqresult aStatus) {
  if (mObserver) {
    // The request is held only for the duration of OnStreamComplete, so that the observer can
    // fetch it through GetRequest.
    mRequest = aRequest;
    char* block = mData;
    const uint32_t length = mLength;
    if (!block) {
      // The observer always gets a heap block it may adopt, even for an empty body.
      block = static_cast<char*>(malloc(1));
    }
    // Ownership moves to the local block before the callback. Were mData still set, the destructor
    // would free a block that the observer had adopted.
    mData = nullptr;
    mLength = 0;
    mCapacity = 0;
    const bqresult rv = mObserver->OnStreamComplete(this, mContext, aStatus, length,
                                                     reinterpret_cast<const uint8_t*>(block));
    // Only BQ_SUCCESS_ADOPTED_DATA transfers the block, which the observer must then release with
    // free. With any other result, success or failure, the bytes are valid only during the call.
    if (rv != BQ_SUCCESS_ADOPTED_DATA) {
      free(block);
    }
    mRequest = nullptr;
    // Cleared so that OnStreamComplete is delivered at most once, even if another stop arrives.
    mObserver = nullptr;
  }
  if (mRequestObserver) {
    (void)mRequestObserver->OnStopRequest(aRequest, aStatus);  // as at the start
    mRequestObserver = nullptr;
  }
  return BQ_OK;
}

bqresult CreateStreamLoader(const bqIID& aIID, void** aResult) {
  RefPtr<bqStreamLoader> loader = new bqStreamLoader();
  return loader->QueryInterface(aIID, aResult);
}

// ---- bqSyncStreamListener --------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqSyncStreamListener, bqISyncStreamListener, bqIStreamListener,
                  bqIRequestObserver, bqIInputStream)

RefPtr<bqSyncStreamListener> bqSyncStreamListener::Create() {
  RefPtr<bqSyncStreamListener> listener = new bqSyncStreamListener();
  // A pipe is always made.
  (void)BQ_NewPipe(getter_AddRefs(listener->mPipeIn), getter_AddRefs(listener->mPipeOut),
                   bqIOService::DefaultSegmentSize(), UINT32_MAX, false, false);
  return listener;
}

bqresult bqSyncStreamListener::GetInputStream(bqIInputStream** aStream) {
  // Hands out this object, not the pipe's input end, so that reads pass through Available and wait
  // for data when the pipe is empty.
  bqCOMPtr<bqIInputStream> self = static_cast<bqIInputStream*>(this);
  *aStream = self.forget();
  return BQ_OK;
}

bqresult bqSyncStreamListener::OnDataAvailable(bqIRequest*, bqIInputStream* aInputStream,
                                               uint64_t, uint32_t aCount) {
  uint32_t written = 0;
  // The bytes are moved into the pipe before the flag is cleared, so a reader that wakes up finds
  // them there.
  BQ_TRY(mPipeOut->WriteFrom(aInputStream, aCount, &written));
  mKeepWaiting = false;
  return BQ_OK;
}

bqresult bqSyncStreamListener::OnStopRequest(bqIRequest*, bqresult aStatus) {
  // The request's status becomes the stream's status: after a failed request, reads return that
  // failure even if bytes remain in the pipe. mDone tells Available that an empty pipe now means
  // the end, not a reason to wait.
  mStatus = aStatus;
  mKeepWaiting = false;
  mDone = true;
  return BQ_OK;
}

// Blocks the caller but keeps its event loop running until OnDataAvailable or OnStopRequest clears
// the flag. Those callbacks must therefore be able to run while this thread spins. Any other event
// may run meanwhile too, so callers must recheck their state afterwards.
bqresult bqSyncStreamListener::WaitForData() {
  mKeepWaiting = true;
  if (!SpinEventLoopUntil("bqSyncStreamListener::Create", [&] { return !mKeepWaiting; })) {
    return BQ_ERROR_FAILURE;
  }
  return BQ_OK;
}

bqresult bqSyncStreamListener::Available(uint64_t* aAvailable) {
  *aAvailable = 0;
  if (BQ_FAILED(mStatus)) {
    return mStatus;
  }
  // Events run during the wait may drop the last outside reference; this one keeps the members
  // valid until the method returns.
  RefPtr<bqSyncStreamListener> kungFuDeathGrip = this;
  // Close leaves mPipeIn null, which marks the stream as closed even if a later OnStopRequest has
  // overwritten mStatus.
  if (!mPipeIn) {
    return mStatus = BQ_BASE_STREAM_CLOSED;
  }
  mStatus = mPipeIn->Available(aAvailable);
  if (BQ_SUCCEEDED(mStatus) && *aAvailable == 0 && !mDone) {
    const bqresult waited = WaitForData();
    if (BQ_FAILED(waited)) {
      // A callback run during the wait may already have stored a failure in mStatus; that one is
      // kept in preference to the wait's own error.
      if (BQ_SUCCEEDED(mStatus)) {
        mStatus = waited;
      }
    } else if (BQ_SUCCEEDED(mStatus) && mPipeIn) {
      mStatus = mPipeIn->Available(aAvailable);
    }
  }
  return mStatus;
}

bqresult bqSyncStreamListener::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  *aReadCount = 0;
  // A closed stream reads as end of file, success with zero bytes, while other failures are
  // returned as errors.
  if (mStatus == BQ_BASE_STREAM_CLOSED) {
    return BQ_OK;
  }
  RefPtr<bqSyncStreamListener> kungFuDeathGrip = this;
  uint64_t available = 0;
  if (BQ_FAILED(Available(&available))) {
    return mStatus;
  }
  // Limiting the count to what is available keeps the pipe read from having to wait. With 300
  // bytes ready and a buffer of 1000, 300 are read; at the end of the stream the count is 0. A
  // successful Available also implies that mPipeIn is not null.
  const uint32_t count = uint32_t(std::min<uint64_t>(available, aCount));
  mStatus = mPipeIn->Read(aBuf, count, aReadCount);
  return mStatus;
}

bqresult bqSyncStreamListener::ReadSegments(bqWriteSegmentFun aWriter, void* aClosure,
                                            uint32_t aCount, uint32_t* aReadCount) {
  *aReadCount = 0;
  if (mStatus == BQ_BASE_STREAM_CLOSED) {
    return BQ_OK;
  }
  RefPtr<bqSyncStreamListener> kungFuDeathGrip = this;
  uint64_t available = 0;
  if (BQ_FAILED(Available(&available))) {
    return mStatus;
  }
  const uint32_t count = uint32_t(std::min<uint64_t>(available, aCount));
  mStatus = mPipeIn->ReadSegments(aWriter, aClosure, count, aReadCount);
  return mStatus;
}

bqresult bqSyncStreamListener::StreamStatus() {
  if (BQ_FAILED(mStatus)) {
    return mStatus;
  }
  // Reports the state without waiting for data, and a missing pipe end counts as closed.
  mStatus = mPipeIn ? mPipeIn->StreamStatus() : BQ_BASE_STREAM_CLOSED;
  return mStatus;
}

bqresult bqSyncStreamListener::Close() {
  mStatus = BQ_BASE_STREAM_CLOSED;
  mDone = true;
  if (mPipeIn) {
    (void)mPipeIn->Close();  // closing a pipe end cannot fail in a way worth reporting
    mPipeIn = nullptr;
  }
  return BQ_OK;
}

bqresult bqSyncStreamListener::IsNonBlocking(bool* aNonBlocking) {
  *aNonBlocking = false;
  return BQ_OK;
}

// ---- bqTransportEventSinkProxy ---------------------------------------------------------------

class bqTransportEventSinkProxy::StatusEvent final : public RunnableBase {
 public:
  StatusEvent(bqTransportEventSinkProxy* aProxy, bqITransport* aTransport, bqresult aStatus,
              int64_t aProgress, int64_t aProgressMax)
      : mProxy(aProxy),
        mTransport(aTransport),
        mStatus(aStatus),
        mProgress(aProgress),
        mProgressMax(aProgressMax) {}

  bqresult Run() override {
    // Taking the reference out of the member lets the proxy go when Run returns, not when the
    // event itself is destroyed.
    RefPtr<bqTransportEventSinkProxy> proxy = std::move(mProxy);
    if (!proxy) {
      return BQ_OK;
    }
    int64_t progress;
    int64_t progressMax;
    {
      // The lock pairs with Update, which may change the values from another thread. Clearing
      // mLastEvent in the same locked section means a later report starts a new event instead of
      // updating one already delivered. The sink is called after the lock is released, so it may
      // report back into the proxy without deadlock.
      detail::MutexAutoLock lock(proxy->mLock);
      if (proxy->mLastEvent == this) {
        proxy->mLastEvent = nullptr;
      }
      progress = mProgress;
      progressMax = mProgressMax;
    }
    // The sink's answer has nobody to go to.
    (void)proxy->mSink->OnTransportStatus(mTransport, mStatus, progress, progressMax);
    return BQ_OK;
  }

  // Set under the proxy's lock while the event waits.
  void Update(int64_t aProgress, int64_t aProgressMax) {
    mProgress = aProgress;
    mProgressMax = aProgressMax;
  }
  bqresult Status() const { return mStatus; }

 private:
  ~StatusEvent() override {
    if (!mTransport) {
      return;
    }
    // Transports are released on the socket thread.
    if (!OnSocketThread()) {
      if (bqSocketTransportService* sts = bqSocketTransportService::Instance()) {
        (void)ReleaseOnTargetThread("bqTransportEventSinkProxy::mTransport", sts,
                                    std::move(mTransport), true);
      }
    }
  }

  // Keeps the proxy, and with it the sink and the lock, alive while the event waits in the queue.
  RefPtr<bqTransportEventSinkProxy> mProxy;
  RefPtr<bqITransport> mTransport;
  const bqresult mStatus;
  // Guarded by the proxy's mLock once the event is published in mLastEvent; mStatus is const and
  // needs no lock.
  int64_t mProgress;
  int64_t mProgressMax;
};

BQ_IMPL_ISUPPORTS(bqTransportEventSinkProxy, bqITransportEventSink)

bqTransportEventSinkProxy::bqTransportEventSinkProxy(bqITransportEventSink* aSink,
                                                     bqIEventTarget* aTarget)
    : mSink(aSink), mTarget(aTarget) {}

bqTransportEventSinkProxy::~bqTransportEventSinkProxy() {
  // The sink belongs to the target's thread, while the last proxy reference may be dropped
  // elsewhere, so its release is sent there.
  RefPtr<bqITransportEventSink> sink = std::move(mSink);
  if (sink && mTarget) {
    (void)ReleaseOnTargetThread("bqTransportEventSinkProxy::mSink", mTarget, std::move(sink));
  }
}

bqresult bqTransportEventSinkProxy::OnTransportStatus(bqITransport* aTransport, bqresult aStatus,
                                                      int64_t aProgress, int64_t aProgressMax) {
  RefPtr<StatusEvent> event;
  {
    detail::MutexAutoLock lock(mLock);
    // Only the newest event can absorb a report, which keeps status changes in order. Progress 100
    // then 250 under one status, before the event runs, gives a single call with 250. Statuses A,
    // B, A give three calls, because the second A finds B as the last event.
    if (mLastEvent && mLastEvent->Status() == aStatus) {
      // The waiting event reports the newest values.
      mLastEvent->Update(aProgress, aProgressMax);
      return BQ_OK;
    }
    event = new StatusEvent(this, aTransport, aStatus, aProgress, aProgressMax);
    mLastEvent = event;
  }
  // Dispatched outside the lock, since Run takes the same lock.
  const bqresult rv = mTarget->Dispatch(RefPtr<bqIRunnable>(event), bqIEventTarget::DISPATCH_NORMAL);
  if (BQ_FAILED(rv)) {
    detail::MutexAutoLock lock(mLock);
    // An event that was never queued must not stay as the last one, or later reports with its
    // status would be merged into it and lost. The comparison is needed because another thread may
    // have installed a newer event since the lock was released.
    if (mLastEvent == event) {
      mLastEvent = nullptr;
    }
  }
  return rv;
}

}  // namespace halvane::net

/*
 * Runs a background copy between two streams and presents it as a cancelable request. Init stores
 * the streams and has to come before AsyncCopy, which announces the start, settles the copy mode
 * and leads to StartCopy; the copy routine ends in Complete, which sends the stop. The mode comes
 * from the first form of Init or from ChooseCopyMode, which runs on the copy's target if AsyncCopy
 * is called on the main thread. mLock guards the pending flag, both statuses, the canceled reason
 * and the copy context; the streams and the mode are written without it, in steps that follow one
 * another.
 */
#include "vazazar/base/bqAsyncStreamCopier.h"

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/base/bqBufferedStreams.h"
#include "vazazar/base/bqFileStreams.h"
#include "vazazar/base/bqRequestObserverProxy.h"

namespace halvane::net {

namespace {

halvane::LazyLogModuleHandle sCopierLog("bqStreamCopier");
#define COPYLOG(...) HLV_LOG(sCopierLog, halvane::LogLevel::Debug, __VA_ARGS__)

// Accepts a preference from 1 to 1048575: 32768 is kept, while 0, a negative number or 1048576
// gives 4096.
uint32_t DefaultSegmentSize() {
  int32_t size = Preferences::GetIntOr("network.buffer.cache.size", 4096);
  return size > 0 && size < 1048576 ? static_cast<uint32_t>(size) : 4096;
}

void OnCopyComplete(void* aClosure, bqresult aStatus) {
  // The reference StartCopy took for the copy.
  RefPtr<bqAsyncStreamCopier> copier =
      RefPtr<bqAsyncStreamCopier>::dont_AddRef(static_cast<bqAsyncStreamCopier*>(aClosure));
  copier->Complete(aStatus);
}

}  // namespace

// bqIRequest is handled by hand because it is a base twice over and a direct cast would be
// ambiguous. The fixed path also yields the same pointer on each call.
bqresult bqAsyncStreamCopier::QueryInterface(const bqIID& aIID, void** aResult) {
  // Both faces are requests; the first one answers for bqIRequest.
  if (aIID.Equals(bqIRequest::kIID)) {
    AddRef();
    *aResult = static_cast<bqIRequest*>(static_cast<bqIAsyncStreamCopier*>(this));
    return BQ_OK;
  }
  return TableDrivenQueryInterface(
      this, aIID, aResult,
      ::detail::InterfaceTableFor<bqAsyncStreamCopier, bqIAsyncStreamCopier, bqIAsyncStreamCopier2>(
          this));
}
BQ_IMPL_ADDREF(bqAsyncStreamCopier)
BQ_IMPL_RELEASE(bqAsyncStreamCopier)

bqAsyncStreamCopier::bqAsyncStreamCopier() : mChunkSize(DefaultSegmentSize()) {
  COPYLOG("Creating bqAsyncStreamCopier @%p\n", this);
}

bqAsyncStreamCopier::~bqAsyncStreamCopier() {
  COPYLOG("Destroying bqAsyncStreamCopier @%p\n", this);
}

bqresult bqAsyncStreamCopier::GetName(bqACString& aName) {
  aName.Truncate();
  return BQ_OK;
}

bqresult bqAsyncStreamCopier::IsPending(bool* aPending) {
  detail::MutexAutoLock lock(mLock);
  *aPending = mIsPending;
  return BQ_OK;
}

bqresult bqAsyncStreamCopier::GetStatus(bqresult* aStatus) {
  detail::MutexAutoLock lock(mLock);
  *aStatus = mStatus;
  return BQ_OK;
}

// Hands the context of a running copy to BQ_CancelAsyncCopy; the observer's stop still comes from
// Complete. A second call finds the context gone and leaves the first one's status as it is.
bqresult bqAsyncStreamCopier::Cancel(bqresult aStatus) {
  bqCOMPtr<bqISupports> context;
  {
    detail::MutexAutoLock lock(mLock);
    if (!mIsPending) {
      return BQ_OK;
    }
    // Taken out under the lock, so that of two racing cancels just one gets the context.
    context = std::move(mCopyContext);
  }
  // Complete recognises a cancel by a failure in mCancelStatus, so a success code has to be
  // replaced.
  if (BQ_SUCCEEDED(aStatus)) {
    aStatus = BQ_BASE_STREAM_CLOSED;
  }
  if (context) {
    {
      // Recorded before the copy is told to stop, since Complete may run on another thread right
      // after that.
      detail::MutexAutoLock lock(mLock);
      mCancelStatus = aStatus;
    }
    (void)BQ_CancelAsyncCopy(context, aStatus);  // a copy that just ended has nothing to stop
  }
  return BQ_OK;
}

bqresult bqAsyncStreamCopier::Suspend() { return BQ_ERROR_NOT_IMPLEMENTED; }
bqresult bqAsyncStreamCopier::Resume() { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult bqAsyncStreamCopier::GetLoadGroup(bqILoadGroup** aLoadGroup) {
  *aLoadGroup = nullptr;
  return BQ_OK;
}
// Accepted and ignored: GetLoadGroup reports null whatever was set.
bqresult bqAsyncStreamCopier::SetLoadGroup(bqILoadGroup*) { return BQ_OK; }

bqresult bqAsyncStreamCopier::GetLoadFlags(uint32_t* aLoadFlags) {
  *aLoadFlags = LOAD_NORMAL;
  return BQ_OK;
}
// Ignored as well, so GetLoadFlags stays at LOAD_NORMAL.
bqresult bqAsyncStreamCopier::SetLoadFlags(uint32_t) { return BQ_OK; }

bqresult bqAsyncStreamCopier::GetCanceledReason(bqACString& aReason) {
  detail::MutexAutoLock lock(mLock);
  aReason.AssignString(mCanceledReason);
  return BQ_OK;
}

bqresult bqAsyncStreamCopier::SetCanceledReason(const bqACString& aReason) {
  detail::MutexAutoLock lock(mLock);
  mCanceledReason.AssignString(aReason);
  return BQ_OK;
}

bqresult bqAsyncStreamCopier::Init(bqIInputStream* aSource, bqIOutputStream* aSink,
                                   bqIEventTarget* aTarget, bool aSourceBuffered, bool,
                                   uint32_t aChunkSize, bool aCloseSource, bool aCloseSink) {
  // The caller's word about the source is taken without asking the stream. The unnamed sink flag
  // has no influence: with both flags false the copy still goes through the sink's WriteSegments.
  mMode = aSourceBuffered ? BQ_ASYNCCOPY_VIA_READSEGMENTS : BQ_ASYNCCOPY_VIA_WRITESEGMENTS;
  return InitCommon(aSource, aSink, aTarget, aChunkSize, aCloseSource, aCloseSink);
}

bqresult bqAsyncStreamCopier::Init(bqIInputStream* aSource, bqIOutputStream* aSink,
                                   bqIEventTarget* aTarget, uint32_t aChunkSize, bool aCloseSource,
                                   bool aCloseSink) {
  mChooseModeLater = true;
  return InitCommon(aSource, aSink, aTarget, aChunkSize, aCloseSource, aCloseSink);
}

bqresult bqAsyncStreamCopier::InitCommon(bqIInputStream* aSource, bqIOutputStream* aSink,
                                         bqIEventTarget* aTarget, uint32_t aChunkSize,
                                         bool aCloseSource, bool aCloseSink) {
  if (!aSource || !aSink) {
    return BQ_ERROR_INVALID_ARG;
  }
  mChunkSize = aChunkSize ? aChunkSize : DefaultSegmentSize();
  mSource = aSource;
  mSink = aSink;
  mCloseSource = aCloseSource;
  mCloseSink = aCloseSink;
  if (aTarget) {
    mTarget = aTarget;
    return BQ_OK;
  }
  RefPtr<bqIEventTarget> transport;
  BQ_TRY(GetStreamServices().getStreamTransportService(getter_AddRefs(transport)));
  mTarget = transport.get();
  return BQ_OK;
}

// Prefers a buffered sink, then a buffered source. If neither is buffered, mSink is replaced by a
// wrapper with a buffer of mChunkSize bytes, and the copy then works on the wrapper.
bqresult bqAsyncStreamCopier::ChooseCopyMode() {
  if (BQ_OutputStreamIsBuffered(mSink)) {
    mMode = BQ_ASYNCCOPY_VIA_WRITESEGMENTS;
    return BQ_OK;
  }
  if (BQ_InputStreamIsBuffered(mSource)) {
    mMode = BQ_ASYNCCOPY_VIA_READSEGMENTS;
    return BQ_OK;
  }
  RefPtr<bqBufferedOutputStream> buffered = new bqBufferedOutputStream();
  BQ_TRY(buffered->Init(mSink, mChunkSize));
  mSink = static_cast<bqIBufferedOutputStream*>(buffered.get());
  mMode = BQ_ASYNCCOPY_VIA_WRITESEGMENTS;
  return BQ_OK;
}

bqresult bqAsyncStreamCopier::AsyncCopy(bqIRequestObserver* aObserver, bqISupports* aContext) {
  COPYLOG("bqAsyncStreamCopier::AsyncCopy [this=%p observer=%p]\n", this, aObserver);
  if (aObserver) {
    bqCOMPtr<bqIRequestObserver> proxy;
    BQ_TRY(BQ_CreateRequestObserverProxy(getter_AddRefs(proxy), aObserver, aContext));
    mObserver = proxy;
  }
  {
    detail::MutexAutoLock lock(mLock);
    // Set before the observer is called, so that IsPending already answers true during its
    // OnStartRequest.
    mIsPending = true;
  }
  bqIRequest* self = static_cast<bqIAsyncStreamCopier*>(this);
  if (mObserver) {
    bqresult rv = mObserver->OnStartRequest(self);
    if (BQ_FAILED(rv)) {
      (void)Cancel(rv);  // always succeeds
    }
  }
  if (!mChooseModeLater) {
    StartCopy();
    return BQ_OK;
  }
  if (!BQ_IsMainThread()) {
    bqresult rv = ChooseCopyMode();
    if (BQ_FAILED(rv)) {
      (void)Cancel(rv);
    }
    StartCopy();
    return BQ_OK;
  }
  // Asking streams whether they are buffered may block: the choice is made on the copy's
  // target, and the copy starts back here.
  RefPtr<bqAsyncStreamCopier> copier = this;
  bqCOMPtr<bqIEventTarget> caller(static_cast<bqIEventTarget*>(CallerSerialEventTarget()));
  // Each of the two events holds a reference, so the copier survives a caller that drops it right
  // after this returns. StartCopy is posted only after ChooseCopyMode has finished, so it sees the
  // final mMode and mSink.
  bqresult rv = mTarget->Dispatch(
      NewRunnableFunction("bqAsyncStreamCopier::ApplyBufferingPolicy",
                          [copier, caller] {
                            bqresult policy = copier->ChooseCopyMode();
                            if (BQ_SUCCEEDED(policy) && caller) {
                              policy = caller->Dispatch(
                                  NewRunnableFunction("bqAsyncStreamCopier::StartCopy",
                                                      [copier] { copier->StartCopy(); }),
                                  0);
                            } else if (BQ_SUCCEEDED(policy)) {
                              policy = BQ_ERROR_NOT_AVAILABLE;
                            }
                            if (BQ_FAILED(policy)) {
                              (void)copier->Cancel(policy);
                            }
                          }),
      0);
  if (BQ_FAILED(rv)) {
    (void)Cancel(rv);
  }
  return BQ_OK;
}

// The copy routine gets this object as a bare pointer, so a reference is taken for it. If the
// routine refuses to start, OnCopyComplete is not coming and the reference is dropped here
// instead.
void bqAsyncStreamCopier::StartCopy() {
  AddRef();  // dropped by OnCopyComplete
  bqresult rv;
  {
    // Held across the call because the copy may end on another thread before BQ_AsyncCopy returns.
    // Complete then waits for the lock, so the context is stored first and cleared second, not the
    // other way round.
    detail::MutexAutoLock lock(mLock);
    rv = BQ_AsyncCopy(mSource, mSink, mTarget, static_cast<bqAsyncCopyMode>(mMode), mChunkSize,
                      OnCopyComplete, this, mCloseSource, mCloseSink, getter_AddRefs(mCopyContext));
  }
  if (BQ_FAILED(rv)) {
    (void)Cancel(rv);
    Release();
  }
}

void bqAsyncStreamCopier::Complete(bqresult aStatus) {
  COPYLOG("bqAsyncStreamCopier::Complete [this=%p status=%x]\n", this,
          static_cast<unsigned>(aStatus));
  bqCOMPtr<bqIRequestObserver> observer;
  {
    detail::MutexAutoLock lock(mLock);
    mCopyContext = nullptr;
    // Lets just one completion through; a repeated one finds the flag false and has no observer to
    // call.
    if (mIsPending) {
      mIsPending = false;
      // The copy routine counts a stream closed by the cancel as a clean end; the observer
      // hears the cancel's status.
      if (BQ_SUCCEEDED(aStatus) && BQ_FAILED(mCancelStatus)) {
        aStatus = mCancelStatus;
      }
      mStatus = aStatus;
      // Moved out and called after the lock is released, since the observer may call GetStatus or
      // IsPending, which take mLock. Both already give the final answer by then.
      observer = std::move(mObserver);
    }
  }
  if (observer) {
    COPYLOG("  calling OnStopRequest [status=%x]\n", static_cast<unsigned>(aStatus));
    (void)observer->OnStopRequest(static_cast<bqIAsyncStreamCopier*>(this), aStatus);
  }
}

bqresult CreateAsyncStreamCopier(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  // This reference ends with the function: if QueryInterface fails the copier is destroyed,
  // otherwise the caller's reference keeps it.
  RefPtr<bqAsyncStreamCopier> copier = new bqAsyncStreamCopier();
  return copier->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net

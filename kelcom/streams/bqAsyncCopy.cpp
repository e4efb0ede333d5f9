// The asynchronous stream copier and the stream-ready event proxies.

#include <utility>

#include "kelcom/streams/StreamWrapperSupport.h"
#include "kelcom/streams/bqISafeOutputStream.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"

namespace {

using halvane::detail::MutexImpl;
using halvane::detail::MutexAutoLock;

// Lets BQ_CancelAsyncCopy recognise a copier behind the context it was handed.
constexpr bqIID kStreamCopierIID = {
    0x9ef4fc35, 0x1667, 0x4360, {0x81, 0x98, 0x4a, 0xff, 0x87, 0x25, 0x85, 0xec}};

struct CopyState {
  bqIInputStream* mSource = nullptr;
  bqIOutputStream* mSink = nullptr;
  bqresult mCondition = BQ_OK;
};

// Writer for the source's ReadSegments: hands each segment to the sink.
bqresult ConsumeInputBuffer(bqIInputStream*, void* aClosure, const char* aBuffer, uint32_t,
                            uint32_t aCount, uint32_t* aCountWritten) {
  auto* state = static_cast<CopyState*>(aClosure);
  bqresult rv = state->mSink->Write(aBuffer, aCount, aCountWritten);
  if (BQ_FAILED(rv)) {
    state->mCondition = rv;
  } else if (*aCountWritten == 0) {
    state->mCondition = BQ_BASE_STREAM_CLOSED;
  }
  return state->mCondition;
}

// Reader for the sink's WriteSegments: fills each segment from the source.
bqresult FillOutputBuffer(bqIOutputStream*, void* aClosure, char* aBuffer, uint32_t,
                          uint32_t aCount, uint32_t* aCountRead) {
  auto* state = static_cast<CopyState*>(aClosure);
  bqresult rv = state->mSource->Read(aBuffer, aCount, aCountRead);
  if (BQ_FAILED(rv)) {
    state->mCondition = rv;
  } else if (*aCountRead == 0) {
    state->mCondition = BQ_BASE_STREAM_CLOSED;
  }
  return state->mCondition;
}

class StreamCopier final : public bqIInputStreamCallback,
                           public bqIOutputStreamCallback,
                           public halvane::CancelableRunnableBase {
 public:
  StreamCopier(bqIInputStream* aSource, bqIOutputStream* aSink, bqIEventTarget* aTarget,
               bqAsyncCopyMode aMode, uint32_t aChunkSize, bqAsyncCopyCallbackFun aCallback,
               void* aClosure, bool aCloseSource, bool aCloseSink,
               bqAsyncCopyProgressFun aProgressCallback)
      : mSource(aSource),
        mSink(aSink),
        mTarget(aTarget),
        mCallback(aCallback),
        mProgressCallback(aProgressCallback),
        mClosure(aClosure),
        mChunkSize(aChunkSize),
        mMode(aMode),
        mCloseSource(aCloseSource),
        mCloseSink(aCloseSink) {
    (void)CallQueryInterface(aSource, getter_AddRefs(mAsyncSource));
    (void)CallQueryInterface(aSink, getter_AddRefs(mAsyncSink));
  }

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (aIID.Equals(BQ_GET_IID(bqIInputStreamCallback))) {
      *aResult = static_cast<bqIInputStreamCallback*>(this);
    } else if (aIID.Equals(BQ_GET_IID(bqIOutputStreamCallback))) {
      *aResult = static_cast<bqIOutputStreamCallback*>(this);
    } else if (aIID.Equals(kStreamCopierIID)) {
      *aResult = this;
    } else {
      return CancelableRunnableBase::QueryInterface(aIID, aResult);
    }
    AddRef();
    return BQ_OK;
  }
  uint32_t AddRef() override { return CancelableRunnableBase::AddRef(); }
  uint32_t Release() override { return CancelableRunnableBase::Release(); }

  bqresult OnInputStreamReady(bqIAsyncInputStream*) override { return PostContinuationEvent(); }
  bqresult OnOutputStreamReady(bqIAsyncOutputStream*) override { return PostContinuationEvent(); }

  bqresult Run() override {
    Process();
    MutexAutoLock lock(mLock);
    mEventInProcess = false;
    if (mEventIsPending) {
      mEventIsPending = false;
      // A target that refuses the event is shutting down, and the copy goes with it.
      (void)PostContinuationEventLocked();
    }
    return BQ_OK;
  }
  // Dropping a queued pass cancels nothing; BQ_CancelAsyncCopy does.
  bqresult Cancel() override { return BQ_OK; }

  bqresult PostContinuationEvent() {
    MutexAutoLock lock(mLock);
    return PostContinuationEventLocked();
  }

  bqresult CancelCopy(bqresult aReason) {
    MutexAutoLock lock(mLock);
    if (mCanceled) {
      return BQ_ERROR_FAILURE;
    }
    mCanceled = true;
    mCancelStatus = BQ_SUCCEEDED(aReason) ? BQ_BASE_STREAM_CLOSED : aReason;
    return BQ_OK;
  }

 private:
  ~StreamCopier() override = default;

  bqresult PostContinuationEventLocked() {
    if (mEventInProcess) {
      mEventIsPending = true;
      return BQ_OK;
    }
    bqresult rv = mTarget->Dispatch(RefPtr<bqIRunnable>(static_cast<bqIRunnable*>(this)), 0);
    if (BQ_SUCCEEDED(rv)) {
      mEventInProcess = true;
    }
    return rv;
  }

  uint32_t DoCopy(bqresult* aSourceCondition, bqresult* aSinkCondition) {
    uint32_t n = 0;
    CopyState state;
    if (mMode == BQ_ASYNCCOPY_VIA_READSEGMENTS) {
      state.mSink = mSink;
      *aSourceCondition = mSource->ReadSegments(ConsumeInputBuffer, &state, mChunkSize, &n);
      *aSinkCondition =
          BQ_SUCCEEDED(state.mCondition) && n == 0 ? mSink->StreamStatus() : state.mCondition;
    } else {
      state.mSource = mSource;
      *aSinkCondition = mSink->WriteSegments(FillOutputBuffer, &state, mChunkSize, &n);
      *aSourceCondition =
          BQ_SUCCEEDED(state.mCondition) && n == 0 ? mSource->StreamStatus() : state.mCondition;
    }
    return n;
  }

  void ReadCancelState(bool* aCanceled, bqresult* aStatus) {
    MutexAutoLock lock(mLock);
    *aCanceled = mCanceled;
    *aStatus = mCancelStatus;
  }

  void Process() {
    if (!mSource || !mSink) {
      return;
    }
    bool canceled;
    bqresult cancelStatus;
    ReadCancelState(&canceled, &cancelStatus);
    bqresult sourceCondition = cancelStatus;
    bqresult sinkCondition = cancelStatus;

    while (!canceled) {
      const uint32_t n = DoCopy(&sourceCondition, &sinkCondition);
      if (n > 0 && mProgressCallback) {
        mProgressCallback(mClosure, n);
      }
      const bool copyFailed = BQ_FAILED(sourceCondition) || BQ_FAILED(sinkCondition) || n == 0;
      ReadCancelState(&canceled, &cancelStatus);
      if (copyFailed && !canceled) {
        if (sourceCondition == BQ_BASE_STREAM_WOULD_BLOCK && mAsyncSource) {
          // A stream that refuses the wait is closed; the copy then ends on its status.
          (void)mAsyncSource->AsyncWait(this, 0, 0, nullptr);
          if (mAsyncSink) {
            // A stream that refuses the wait is closed; the copy then ends on its status.
            (void)mAsyncSink->AsyncWait(this, bqIAsyncOutputStream::WAIT_CLOSURE_ONLY, 0, nullptr);
          }
          return;
        }
        if (sinkCondition == BQ_BASE_STREAM_WOULD_BLOCK && mAsyncSink) {
          // A stream that refuses the wait is closed; the copy then ends on its status.
          (void)mAsyncSink->AsyncWait(this, 0, 0, nullptr);
          if (mAsyncSource) {
            // A stream that refuses the wait is closed; the copy then ends on its status.
            (void)mAsyncSource->AsyncWait(this, bqIAsyncInputStream::WAIT_CLOSURE_ONLY, 0, nullptr);
          }
          return;
        }
      }
      if (copyFailed) {
        break;
      }
    }
    Finish(canceled, cancelStatus, sourceCondition, sinkCondition);
  }

  void Finish(bool aCanceled, bqresult aCancelStatus, bqresult aSourceCondition,
              bqresult aSinkCondition) {
    if (mAsyncSource) {
      // Clearing a wait: a stream that is closed has none to clear.
      (void)mAsyncSource->AsyncWait(nullptr, 0, 0, nullptr);
    }
    if (mCloseSource) {
      if (mAsyncSource) {
        // Closing on the way out: nobody is left to hear of a failure.
        (void)mAsyncSource->CloseWithStatus(aCanceled ? aCancelStatus : aSinkCondition);
      } else {
        // Closing on the way out: nobody is left to hear of a failure.
        (void)mSource->Close();
      }
    }
    mAsyncSource = nullptr;
    mSource = nullptr;

    if (mAsyncSink) {
      // Clearing a wait: a stream that is closed has none to clear.
      (void)mAsyncSink->AsyncWait(nullptr, 0, 0, nullptr);
    }
    // A plain sink may write its last bytes only when closed: its close failure is the copy's.
    bqresult sinkClosed = BQ_OK;
    if (mCloseSink) {
      if (mAsyncSink) {
        // The sink is told why it closes; what it answers changes nothing here.
        (void)mAsyncSink->CloseWithStatus(aCanceled ? aCancelStatus : aSourceCondition);
      } else {
        // A safe sink commits only a copy that went through on both ends; otherwise its target
        // keeps what it held.
        bqCOMPtr<bqISafeOutputStream> safe;
        if (BQ_SUCCEEDED(aSourceCondition) && BQ_SUCCEEDED(aSinkCondition) && !aCanceled &&
            BQ_SUCCEEDED(CallQueryInterface(mSink.get(), getter_AddRefs(safe))) && safe) {
          sinkClosed = safe->Finish();
        } else {
          sinkClosed = mSink->Close();
        }
      }
    }
    mAsyncSink = nullptr;
    mSink = nullptr;

    if (mCallback) {
      bqresult status = aCanceled                     ? aCancelStatus
                        : BQ_FAILED(aSourceCondition) ? aSourceCondition
                                                      : aSinkCondition;
      if (status == BQ_BASE_STREAM_CLOSED) {
        status = BQ_OK;
      }
      if (BQ_SUCCEEDED(status) && BQ_FAILED(sinkClosed)) {
        status = sinkClosed;
      }
      mCallback(mClosure, status);
    }
  }

  RefPtr<bqIInputStream> mSource;
  RefPtr<bqIOutputStream> mSink;
  RefPtr<bqIAsyncInputStream> mAsyncSource;
  RefPtr<bqIAsyncOutputStream> mAsyncSink;
  RefPtr<bqIEventTarget> mTarget;
  MutexImpl mLock;  // guards mEventInProcess, mEventIsPending, mCanceled and mCancelStatus
  bqAsyncCopyCallbackFun mCallback;
  bqAsyncCopyProgressFun mProgressCallback;
  void* mClosure;
  uint32_t mChunkSize;
  bqAsyncCopyMode mMode;
  bool mEventInProcess = false;
  bool mEventIsPending = false;
  bool mCloseSource;
  bool mCloseSink;
  bool mCanceled = false;
  bqresult mCancelStatus = BQ_OK;
};

// Forwards one readiness notification to a callback on its target: the input and the output
// forms differ only in their interfaces (Callback, Stream) and their runnable Base.
template <class Derived, class Callback, class Stream, class Base>
class StreamReadyEventBase : public Base, public Callback {
 public:
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (aIID.Equals(BQ_GET_IID(Callback))) {
      *aResult = static_cast<Callback*>(this);
      AddRef();
      return BQ_OK;
    }
    return Base::QueryInterface(aIID, aResult);
  }
  uint32_t AddRef() override { return Base::AddRef(); }
  uint32_t Release() override { return Base::Release(); }

  bqresult Run() override {
    if (mCallback) {
      if (mStream) {
        Derived::Notify(mCallback, mStream);
      }
      mCallback = nullptr;
    }
    return BQ_OK;
  }
  bqresult Cancel() override {
    mCallback = nullptr;
    return BQ_OK;
  }

 protected:
  template <class... BaseArgs>
  StreamReadyEventBase(RefPtr<Callback>&& aCallback, bqIEventTarget* aTarget, uint32_t aPriority,
                       BaseArgs... aBaseArgs)
      : Base(aBaseArgs...),
        mCallback(std::move(aCallback)),
        mTarget(aTarget),
        mPriority(aPriority) {}

  ~StreamReadyEventBase() override {
    if (!mCallback) {
      return;
    }
    // Never run: release the callback on its own thread, without calling it.
    bool onTarget = false;
    if (BQ_FAILED(mTarget->IsOnCurrentThread(&onTarget)) || !onTarget) {
      RefPtr<Derived> event = new Derived(std::move(mCallback), mTarget, mPriority);
      if (BQ_FAILED(event->Deliver(nullptr))) {
        // Leak rather than release the callback on the wrong thread.
        event->AddRef();
      }
    }
  }

  bqresult Deliver(Stream* aStream) {
    mStream = aStream;
    bqresult rv = mTarget->Dispatch(RefPtr<bqIRunnable>(static_cast<bqIRunnable*>(this)), 0);
    return BQ_FAILED(rv) ? BQ_ERROR_FAILURE : BQ_OK;
  }

 private:
  RefPtr<Stream> mStream;
  RefPtr<Callback> mCallback;
  RefPtr<bqIEventTarget> mTarget;
  uint32_t mPriority;
};

class InputStreamReadyEvent final
    : public StreamReadyEventBase<InputStreamReadyEvent, bqIInputStreamCallback,
                                  bqIAsyncInputStream, halvane::CancelablePriorityRunnableBase> {
 public:
  InputStreamReadyEvent(RefPtr<bqIInputStreamCallback>&& aCallback, bqIEventTarget* aTarget,
                        uint32_t aPriority)
      : StreamReadyEventBase(std::move(aCallback), aTarget, aPriority, aPriority) {}

  static void Notify(bqIInputStreamCallback* aCallback, bqIAsyncInputStream* aStream) {
    // A callback's failure is its own; the caller has nothing to undo.
    (void)aCallback->OnInputStreamReady(aStream);
  }
  bqresult OnInputStreamReady(bqIAsyncInputStream* aStream) override { return Deliver(aStream); }

 private:
  ~InputStreamReadyEvent() override = default;
};

class OutputStreamReadyEvent final
    : public StreamReadyEventBase<OutputStreamReadyEvent, bqIOutputStreamCallback,
                                  bqIAsyncOutputStream, halvane::CancelableRunnableBase> {
 public:
  OutputStreamReadyEvent(RefPtr<bqIOutputStreamCallback>&& aCallback, bqIEventTarget* aTarget,
                         uint32_t aPriority = 0)
      : StreamReadyEventBase(std::move(aCallback), aTarget, aPriority) {}

  static void Notify(bqIOutputStreamCallback* aCallback, bqIAsyncOutputStream* aStream) {
    // A callback's failure is its own; the caller has nothing to undo.
    (void)aCallback->OnOutputStreamReady(aStream);
  }
  bqresult OnOutputStreamReady(bqIAsyncOutputStream* aStream) override { return Deliver(aStream); }

 private:
  ~OutputStreamReadyEvent() override = default;
};

}  // namespace

bqresult BQ_AsyncCopy(bqIInputStream* aSource, bqIOutputStream* aSink, bqIEventTarget* aTarget,
                      bqAsyncCopyMode aMode, uint32_t aChunkSize, bqAsyncCopyCallbackFun aCallback,
                      void* aClosure, bool aCloseSource, bool aCloseSink, bqISupports** aCopierCtx,
                      bqAsyncCopyProgressFun aProgressCallback) {
  RefPtr<StreamCopier> copier =
      new StreamCopier(aSource, aSink, aTarget, aMode, aChunkSize, aCallback, aClosure,
                       aCloseSource, aCloseSink, aProgressCallback);
  bqresult rv = copier->PostContinuationEvent();
  if (aCopierCtx) {
    bqISupports* ctx = static_cast<bqIRunnable*>(copier.get());
    ctx->AddRef();
    *aCopierCtx = ctx;
  }
  return rv;
}

bqresult BQ_CancelAsyncCopy(bqISupports* aCopierCtx, bqresult aReason) {
  if (!aCopierCtx) {
    return BQ_ERROR_INVALID_ARG;
  }
  void* raw = nullptr;
  if (BQ_FAILED(aCopierCtx->QueryInterface(kStreamCopierIID, &raw))) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<StreamCopier> copier = RefPtr<StreamCopier>::dont_AddRef(static_cast<StreamCopier*>(raw));
  return copier->CancelCopy(aReason);
}

RefPtr<bqIInputStreamCallback> BQ_NewInputStreamReadyEvent(const char*,
                                                           bqIInputStreamCallback* aCallback,
                                                           bqIEventTarget* aTarget,
                                                           uint32_t aPriority) {
  return RefPtr<bqIInputStreamCallback>(
      new InputStreamReadyEvent(RefPtr<bqIInputStreamCallback>(aCallback), aTarget, aPriority));
}

RefPtr<bqIOutputStreamCallback> BQ_NewOutputStreamReadyEvent(bqIOutputStreamCallback* aCallback,
                                                             bqIEventTarget* aTarget) {
  return RefPtr<bqIOutputStreamCallback>(
      new OutputStreamReadyEvent(RefPtr<bqIOutputStreamCallback>(aCallback), aTarget));
}

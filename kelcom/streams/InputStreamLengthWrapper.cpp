/*
 * Provides two stream wrappers. InputStreamLengthWrapperImpl attaches a known length to an async
 * stream, and steps in as the inner stream's callback so that the waiting client is handed the
 * wrapper. NonBlockingAsyncInputStreamImpl adds async waits to a stream by creating a
 * NonBlockingWaitRunnable for each wait; the runnable reaches its callback only if TakeWait finds
 * it is still the current one. Both keep the inner stream's optional interfaces in mWeak, which is
 * filled from mInputStream, and guard their wait state with a mutex.
 */
#include "kelcom/streams/InputStreamLengthWrapper.h"

#include <utility>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/StreamWrapperSupport.h"
#include "kelcom/streams/bqICloneableInputStream.h"
#include "kelcom/streams/bqIInputStreamLength.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane {
namespace {

using detail::FindWrapperInterface;
using detail::HandOutInterface;
using detail::InnerStreamInterfaces;
using detail::MutexImpl;
using detail::MutexAutoLock;

// A wrapper from CreateForDeserialization has no inner stream until Deserialize succeeds. Until
// then the forwarding methods return BQ_ERROR_UNEXPECTED, and methods that need an optional
// interface return the same when the inner stream lacks it.
class InputStreamLengthWrapperImpl final : public bqIAsyncInputStream,
                                           public bqICloneableInputStream,
                                           public bqISerializableInputStream,
                                           public bqISeekableStream,
                                           public bqIInputStreamCallback,
                                           public bqIInputStreamLength {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  InputStreamLengthWrapperImpl() = default;
  InputStreamLengthWrapperImpl(RefPtr<bqIInputStream>&& aStream, int64_t aLength)
      : mLength(aLength) {
    SetSourceStream(std::move(aStream));
  }

  bqresult Close() override { return mInputStream ? mInputStream->Close() : BQ_ERROR_UNEXPECTED; }
  bqresult Available(uint64_t* aAvailable) override {
    return mInputStream ? mInputStream->Available(aAvailable) : BQ_ERROR_UNEXPECTED;
  }
  bqresult StreamStatus() override {
    return mInputStream ? mInputStream->StreamStatus() : BQ_ERROR_UNEXPECTED;
  }
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override {
    if (!mInputStream) {
      return BQ_ERROR_UNEXPECTED;
    }
    // Set before the call, so a read that fails counts as well. The flag does not affect reading;
    // it is carried along by Serialize and Deserialize.
    mConsumed = true;
    return mInputStream->Read(aBuf, aCount, aReadCount);
  }
  bqresult ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t*) override {
    // Segment reads are refused even if the inner stream supports them, so callers have to use
    // Read.
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    return mInputStream ? mInputStream->IsNonBlocking(aNonBlocking) : BQ_ERROR_UNEXPECTED;
  }
  bqresult CloseWithStatus(bqresult aStatus) override {
    if (!mInputStream || !mWeak.mAsync) {
      return BQ_ERROR_UNEXPECTED;
    }
    mConsumed = true;
    return mWeak.mAsync->CloseWithStatus(aStatus);
  }
  bqresult AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags, uint32_t aRequestedCount,
                     bqIEventTarget* aEventTarget) override {
    if (!mInputStream || !mWeak.mAsync) {
      return BQ_ERROR_UNEXPECTED;
    }
    {
      MutexAutoLock lock(mMutex);
      // One wait at a time: a different callback is refused while one is pending, the same
      // callback may be passed again, and null cancels.
      if (aCallback && mAsyncWaitCallback && mAsyncWaitCallback != aCallback) {
        return BQ_ERROR_FAILURE;
      }
      mAsyncWaitCallback = aCallback;
    }
    // The inner stream is given this object as the callback, so that OnInputStreamReady can pass
    // on the wrapper instead of the inner stream. The lock is released first because an inner
    // stream may call back before AsyncWait returns, as NonBlockingAsyncInputStreamImpl does for a
    // null target, and OnInputStreamReady locks mMutex.
    return mWeak.mAsync->AsyncWait(aCallback ? static_cast<bqIInputStreamCallback*>(this) : nullptr,
                                   aFlags, aRequestedCount, aEventTarget);
  }
  bqresult OnInputStreamReady(bqIAsyncInputStream*) override {
    RefPtr<bqIInputStreamCallback> callback;
    {
      MutexAutoLock lock(mMutex);
      // Taking the callback out empties the slot before the call, so the callback may start its
      // next wait from inside. The call itself is made unlocked for the same reason.
      callback = std::move(mAsyncWaitCallback);
    }
    // The wait was cancelled after the inner stream had set out to report it.
    if (!callback) {
      return BQ_OK;
    }
    return callback->OnInputStreamReady(static_cast<bqIAsyncInputStream*>(this));
  }

  bqresult GetCloneable(bool* aCloneable) override {
    if (!mInputStream || !mWeak.mCloneable) {
      return BQ_ERROR_UNEXPECTED;
    }
    (void)mWeak.mCloneable->GetCloneable(aCloneable);
    return BQ_OK;
  }
  bqresult Clone(bqIInputStream** aResult) override {
    if (!mInputStream || !mWeak.mCloneable) {
      return BQ_ERROR_UNEXPECTED;
    }
    RefPtr<bqIInputStream> clonedStream;
    bqresult rv = mWeak.mCloneable->Clone(getter_AddRefs(clonedStream));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    // The clone gets the same length but starts with mConsumed false, even if this stream has been
    // read.
    RefPtr<bqIInputStream> wrapper = static_cast<bqIAsyncInputStream*>(
        new InputStreamLengthWrapperImpl(std::move(clonedStream), mLength));
    *aResult = wrapper.forget();
    return BQ_OK;
  }

  bqresult Seek(int32_t aWhence, int64_t aOffset) override {
    if (!mInputStream || !mWeak.mSeekable) {
      return BQ_ERROR_UNEXPECTED;
    }
    mConsumed = true;
    return mWeak.mSeekable->Seek(aWhence, aOffset);
  }
  bqresult SetEOF() override {
    if (!mInputStream || !mWeak.mSeekable) {
      return BQ_ERROR_UNEXPECTED;
    }
    mConsumed = true;
    return mWeak.mSeekable->SetEOF();
  }
  bqresult Tell(int64_t* aResult) override {
    if (!mInputStream || !mWeak.mTellable) {
      return BQ_ERROR_UNEXPECTED;
    }
    return mWeak.mTellable->Tell(aResult);
  }

  // Returns the attached length unchanged by reading: wrapped with 100 and read for 40 bytes, the
  // stream still answers 100.
  bqresult Length(int64_t* aLength) override {
    if (!mInputStream) {
      return BQ_ERROR_UNEXPECTED;
    }
    *aLength = mLength;
    return BQ_OK;
  }

  void MeasureSerialization(uint32_t aMaxSize, uint32_t* aSizeUsed, uint32_t* aPipes,
                            uint32_t* aTransferables) override {
    if (mInputStream) {
      MeasureStreamParams(mInputStream, aMaxSize, aSizeUsed, aPipes, aTransferables);
    }
  }
  void Serialize(InputStreamParams& aParams, uint32_t aMaxSize, uint32_t* aSizeUsed) override {
    InputStreamLengthWrapperParams params;
    // Allocated even without an inner stream, in which case the nested parameters stay at their
    // defaults.
    params.stream = std::make_unique<InputStreamParams>();
    if (mInputStream) {
      WriteStreamParams(mInputStream, *params.stream, aMaxSize, aSizeUsed);
    }
    params.length = mLength;
    params.consumed = mConsumed;
    aParams = std::move(params);
  }
  bool Deserialize(const InputStreamParams& aParams) override {
    const auto* params = aParams.get_if<InputStreamLengthWrapperParams>();
    if (!params || !params->stream) {
      return false;
    }
    // The inner stream is rebuilt before a member is touched, so a failed call leaves the wrapper
    // as it was.
    RefPtr<bqIInputStream> stream = StreamFromParams(*params->stream);
    if (!stream) {
      return false;
    }
    SetSourceStream(std::move(stream));
    mLength = params->length;
    mConsumed = params->consumed;
    return true;
  }

 private:
  ~InputStreamLengthWrapperImpl() = default;

  // Sets the stream and its interface table together; replacing only one would leave calls going
  // to a different stream than the one held.
  void SetSourceStream(RefPtr<bqIInputStream>&& aStream) {
    mInputStream = std::move(aStream);
    mWeak.Set(mInputStream);
  }

  RefPtr<bqIInputStream> mInputStream;
  InnerStreamInterfaces mWeak;
  // Stays at -1 until the constructor or Deserialize supplies a length.
  int64_t mLength = -1;
  bool mConsumed = false;
  MutexImpl mMutex;  // guards mAsyncWaitCallback
  RefPtr<bqIInputStreamCallback> mAsyncWaitCallback;
};

bqresult InputStreamLengthWrapperImpl::QueryInterface(const bqIID& aIID, void** aResult) {
  void* found = FindWrapperInterface(this, aIID, mWeak, !mInputStream);
  // The shared lookup does not settle this interface, so it is matched here. It is handed out even
  // without an inner stream, and Length then reports the error.
  if (!found && aIID.Equals(BQ_GET_IID(bqIInputStreamLength))) {
    found = static_cast<bqIInputStreamLength*>(this);
  }
  return HandOutInterface(this, found, aResult);
}

BQ_IMPL_ADDREF(InputStreamLengthWrapperImpl)
BQ_IMPL_RELEASE(InputStreamLengthWrapperImpl)

class NonBlockingAsyncInputStreamImpl;

// Delivers one wait; stale when a later wait or close replaced it.
class NonBlockingWaitRunnable final : public CancelableRunnableBase {
 public:
  NonBlockingWaitRunnable(NonBlockingAsyncInputStreamImpl* aStream,
                          bqIInputStreamCallback* aCallback);
  bqresult Run() override;
  // Drops both references, so a Run that still follows does nothing.
  bqresult Cancel() override {
    mStream = nullptr;
    mCallback = nullptr;
    return BQ_OK;
  }

 private:
  // The stream also holds this runnable while the wait is current, which forms a cycle. It ends
  // when Run or Cancel drops this reference, or when the stream clears its own side in TakeWait or
  // in a new AsyncWait.
  RefPtr<NonBlockingAsyncInputStreamImpl> mStream;
  RefPtr<bqIInputStreamCallback> mCallback;
};

bqresult AdaptedWriter(bqIInputStream*, void* aClosure, const char* aFromSegment,
                       uint32_t aToOffset, uint32_t aCount, uint32_t* aWriteCount);

// Lives on the stack of ReadSegments and holds a plain pointer to the stream, so it is valid only
// during that call.
struct AdapterState {
  bqWriteSegmentFun mWriter;
  void* mClosure;
  bqIInputStream* mStream;
};

// Treats a successful Available of zero bytes as the end of the stream and closes it. Once set,
// mClosed never returns to false. At most one of mWaitRunnable and mClosureOnlyRunnable is set:
// the first is a wait on its way to its callback, the second is parked until the stream closes.
class NonBlockingAsyncInputStreamImpl final : public bqIAsyncInputStream,
                                              public bqICloneableInputStream,
                                              public bqISerializableInputStream,
                                              public bqISeekableStream {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  explicit NonBlockingAsyncInputStreamImpl(RefPtr<bqIInputStream>&& aStream)
      : mInputStream(std::move(aStream)) {
    mWeak.Set(mInputStream);
  }

  bqresult Close() override { return CloseWithStatus(BQ_BASE_STREAM_CLOSED); }
  bqresult Available(uint64_t* aAvailable) override {
    bqresult rv = mInputStream->Available(aAvailable);
    // Errors and non-zero counts go straight back to the caller; only a successful zero reaches
    // the closing step.
    if (BQ_FAILED(rv) || *aAvailable) {
      return rv;
    }
    // A non-blocking stream with nothing to give is at its end.
    MutexAutoLock lock(mMutex);
    // Closing on the way out: nobody is left to hear of a failure.
    (void)mInputStream->Close();
    mClosed = true;
    return BQ_BASE_STREAM_CLOSED;
  }
  bqresult StreamStatus() override { return mInputStream->StreamStatus(); }
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override {
    return mInputStream->Read(aBuf, aCount, aReadCount);
  }
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override {
    // Routes the segments through AdaptedWriter, so the client's writer is given this wrapper and
    // not the inner stream as its source.
    AdapterState state{aWriter, aClosure, static_cast<bqIAsyncInputStream*>(this)};
    return mInputStream->ReadSegments(AdaptedWriter, &state, aCount, aReadCount);
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = true;
    return BQ_OK;
  }
  bqresult CloseWithStatus(bqresult) override {
    RefPtr<bqIRunnable> runnable;
    RefPtr<bqIEventTarget> target;
    {
      MutexAutoLock lock(mMutex);
      // The inner stream is closed only once; closing again succeeds without doing anything.
      if (mClosed) {
        return BQ_OK;
      }
      mClosed = true;
      bqresult rv = mInputStream->Close();
      // The error goes to the closer, the parked wait is dropped without a call, and the stream
      // still counts as closed.
      if (BQ_FAILED(rv)) {
        mClosureOnlyRunnable = nullptr;
        mClosureOnlyTarget = nullptr;
        return rv;
      }
      if (mClosureOnlyRunnable) {
        runnable = std::move(mClosureOnlyRunnable);
        target = std::move(mClosureOnlyTarget);
        // The parked wait has to become the current one, or TakeWait would reject it as stale and
        // its callback would never run.
        mWaitRunnable = runnable;
      }
    }
    // Done after the lock is released: with a null target the runnable runs right here, and
    // TakeWait locks mMutex again.
    if (runnable) {
      // A target that refuses the event is shutting down, and the wait goes with it.
      (void)Deliver(std::move(runnable), target);
    }
    return BQ_OK;
  }
  bqresult AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags, uint32_t,
                     bqIEventTarget* aEventTarget) override {
    RefPtr<bqIRunnable> runnable;
    {
      MutexAutoLock lock(mMutex);
      // Each call replaces the earlier wait, even one already dispatched, which then finds itself
      // stale in TakeWait. With a null callback that is all that happens, so it acts as a cancel.
      mClosureOnlyRunnable = nullptr;
      mClosureOnlyTarget = nullptr;
      mWaitRunnable = nullptr;
      if (!aCallback) {
        return BQ_OK;
      }
      if (!mClosed) {
        uint64_t available = 0;
        bqresult rv = mInputStream->Available(&available);
        // Only a successful zero means the end. A failing Available leaves the stream open, and
        // the wait goes ahead as usual.
        if (BQ_SUCCEEDED(rv) && available == 0) {
          // Closing on the way out: nobody is left to hear of a failure.
          (void)mInputStream->Close();
          mClosed = true;
        }
      }
      runnable = new NonBlockingWaitRunnable(this, aCallback);
      // A closure-only wait is parked while the stream is open. If 5 bytes are available it stays
      // here until CloseWithStatus; if none are, the stream has just been closed above and the
      // wait is delivered at once.
      if ((aFlags & WAIT_CLOSURE_ONLY) && !mClosed) {
        mClosureOnlyRunnable = runnable;
        mClosureOnlyTarget = aEventTarget;
        return BQ_OK;
      }
      // Must be recorded before the delivery below, because the target may run the event on
      // another thread before Dispatch returns.
      mWaitRunnable = runnable;
    }
    return Deliver(std::move(runnable), aEventTarget);
  }

  bqresult GetCloneable(bool* aCloneable) override {
    return mWeak.mCloneable ? mWeak.mCloneable->GetCloneable(aCloneable) : BQ_ERROR_UNEXPECTED;
  }
  bqresult Clone(bqIInputStream** aResult) override {
    if (!mWeak.mCloneable) {
      return BQ_ERROR_UNEXPECTED;
    }
    RefPtr<bqIInputStream> clonedStream;
    bqresult rv = mWeak.mCloneable->Clone(getter_AddRefs(clonedStream));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    RefPtr<bqIAsyncInputStream> wrapper;
    // The clone gets a wrapper of its own, which starts open and without this stream's waits.
    rv = NonBlockingAsyncInputStream::Create(std::move(clonedStream), getter_AddRefs(wrapper));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    *aResult = wrapper.forget();
    return BQ_OK;
  }
  bqresult Tell(int64_t* aResult) override {
    return mWeak.mTellable ? mWeak.mTellable->Tell(aResult) : BQ_ERROR_UNEXPECTED;
  }
  bqresult Seek(int32_t aWhence, int64_t aOffset) override {
    return mWeak.mSeekable ? mWeak.mSeekable->Seek(aWhence, aOffset) : BQ_ERROR_UNEXPECTED;
  }
  bqresult SetEOF() override {
    // Truncation is not offered even for a seekable inner stream; the two errors only tell whether
    // seeking exists at all.
    return mWeak.mSeekable ? BQ_ERROR_NOT_IMPLEMENTED : BQ_ERROR_UNEXPECTED;
  }

  // The receiving side gets the inner stream, not this wrapper.
  void MeasureSerialization(uint32_t aMaxSize, uint32_t* aSizeUsed, uint32_t* aPipes,
                            uint32_t* aTransferables) override {
    MeasureStreamParams(mInputStream, aMaxSize, aSizeUsed, aPipes, aTransferables);
  }
  void Serialize(InputStreamParams& aParams, uint32_t aMaxSize, uint32_t* aSizeUsed) override {
    WriteStreamParams(mInputStream, aParams, aMaxSize, aSizeUsed);
  }
  bool Deserialize(const InputStreamParams&) override {
    HLV_CRASH("NonBlockingAsyncInputStream cannot be deserialized!");
  }

  // Takes the callback's right to run: true when aRunnable is still the current wait.
  bool TakeWait(bqIRunnable* aRunnable) {
    MutexAutoLock lock(mMutex);
    if (mWaitRunnable != aRunnable) {
      return false;
    }
    // Cleared before the callback runs, so one wait is delivered once and the callback may
    // register the next without it being wiped afterwards.
    mWaitRunnable = nullptr;
    return true;
  }

 private:
  ~NonBlockingAsyncInputStreamImpl() = default;

  // With no target the runnable runs on the calling thread before this returns, so mMutex must not
  // be held here.
  bqresult Deliver(RefPtr<bqIRunnable>&& aRunnable, bqIEventTarget* aTarget) {
    if (aTarget) {
      return aTarget->Dispatch(std::move(aRunnable), 0);
    }
    return aRunnable->Run();
  }

  RefPtr<bqIInputStream> mInputStream;
  InnerStreamInterfaces mWeak;
  MutexImpl mMutex;  // guards every field below
  RefPtr<bqIRunnable> mClosureOnlyRunnable;
  RefPtr<bqIEventTarget> mClosureOnlyTarget;
  RefPtr<bqIRunnable> mWaitRunnable;
  bool mClosed = false;
};

// Offers an optional interface only when the inner stream has it. A stream that can tell its
// position but not seek is still given bqISeekableStream, on which Seek then returns
// BQ_ERROR_UNEXPECTED. The bqISupports request shares the bqIAsyncInputStream pointer, so the
// object keeps a single identity.
bqresult NonBlockingAsyncInputStreamImpl::QueryInterface(const bqIID& aIID, void** aResult) {
  void* found = nullptr;
  if (aIID.Equals(BQ_GET_IID(bqIInputStream)) || aIID.Equals(BQ_GET_IID(bqISupports)) ||
      aIID.Equals(BQ_GET_IID(bqIAsyncInputStream))) {
    found = static_cast<bqIAsyncInputStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqICloneableInputStream)) && mWeak.mCloneable) {
    found = static_cast<bqICloneableInputStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqISerializableInputStream)) && mWeak.mSerializable) {
    found = static_cast<bqISerializableInputStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqISeekableStream)) && (mWeak.mSeekable || mWeak.mTellable)) {
    found = static_cast<bqISeekableStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqITellableStream)) && mWeak.mTellable) {
    found = static_cast<bqISeekableStream*>(this);
  }
  return HandOutInterface(this, found, aResult);
}

BQ_IMPL_ADDREF(NonBlockingAsyncInputStreamImpl)
BQ_IMPL_RELEASE(NonBlockingAsyncInputStreamImpl)

NonBlockingWaitRunnable::NonBlockingWaitRunnable(NonBlockingAsyncInputStreamImpl* aStream,
                                                 bqIInputStreamCallback* aCallback)
    : mStream(aStream), mCallback(aCallback) {}

bqresult NonBlockingWaitRunnable::Run() {
  // Both references move into locals, so they are released when this call ends and a second Run
  // finds nothing to do.
  RefPtr<bqIInputStreamCallback> callback = std::move(mCallback);
  RefPtr<NonBlockingAsyncInputStreamImpl> stream = std::move(mStream);
  if (callback && stream && stream->TakeWait(this)) {
    // A callback's failure is its own; the caller has nothing to undo.
    (void)callback->OnInputStreamReady(stream);
  }
  return BQ_OK;
}

bqresult AdaptedWriter(bqIInputStream*, void* aClosure, const char* aFromSegment,
                       uint32_t aToOffset, uint32_t aCount, uint32_t* aWriteCount) {
  auto* state = static_cast<AdapterState*>(aClosure);
  // Replaces the stream and closure with the caller's own and passes the writer's result back
  // unchanged.
  return state->mWriter(state->mStream, state->mClosure, aFromSegment, aToOffset, aCount,
                        aWriteCount);
}

}  // namespace

RefPtr<bqIInputStream> InputStreamLengthWrapper::WrapWithLength(bqIInputStream* aStream,
                                                                int64_t aLength) {
  RefPtr<bqIInputStreamLength> length;
  RefPtr<bqIAsyncInputStreamLength> asyncLength;
  RefPtr<bqIAsyncInputStream> async;
  // A stream that can already report its length, directly or asynchronously, or that is not async
  // is returned as it is, and aLength goes unused. Only an async stream without length support is
  // wrapped.
  if (BQ_SUCCEEDED(CallQueryInterface(aStream, getter_AddRefs(length))) ||
      BQ_SUCCEEDED(CallQueryInterface(aStream, getter_AddRefs(asyncLength))) ||
      BQ_FAILED(CallQueryInterface(aStream, getter_AddRefs(async)))) {
    return RefPtr<bqIInputStream>(aStream);
  }
  return RefPtr<bqIInputStream>(static_cast<bqIAsyncInputStream*>(
      new InputStreamLengthWrapperImpl(RefPtr<bqIInputStream>(aStream), aLength)));
}

// Returns an empty wrapper; Deserialize must succeed on it before it can be read.
RefPtr<bqIInputStream> InputStreamLengthWrapper::CreateForDeserialization() {
  return RefPtr<bqIInputStream>(
      static_cast<bqIAsyncInputStream*>(new InputStreamLengthWrapperImpl()));
}

bqresult NonBlockingAsyncInputStream::Create(RefPtr<bqIInputStream>&& aStream,
                                             bqIAsyncInputStream** aResult) {
  // Takes over the caller's reference at once, so it is used up even when the call fails; in that
  // case *aResult is left untouched.
  RefPtr<bqIInputStream> stream = std::move(aStream);
  bool nonBlocking = false;
  bqresult rv = stream->IsNonBlocking(&nonBlocking);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  RefPtr<bqIAsyncInputStream> wrapper = new NonBlockingAsyncInputStreamImpl(std::move(stream));
  *aResult = wrapper.forget();
  return BQ_OK;
}

}  // namespace halvane

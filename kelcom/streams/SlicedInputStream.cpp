/*
 * Presents a window of another stream, from mStart for mLength bytes, as a stream of its own.
 * Positions are kept in the inner stream's coordinates, and what callers see is converted from
 * them. Bytes before the window are passed lazily, by a seek or by reading and discarding, when a
 * read or an asynchronous wait first needs them. For waits the slice registers itself with the
 * inner stream and forwards the notification once the window is reached. Serialisation sends
 * either the inner stream with the window's bounds or the slice as one pipe.
 */
#include "kelcom/streams/SlicedInputStream.h"

#include <utility>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/StreamWrapperSupport.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqICloneableInputStream.h"
#include "kelcom/streams/bqIInputStreamLength.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "kelcom/threads/bqIEventTarget.h"

namespace halvane {
namespace {

using detail::FindWrapperInterface;
using detail::HandOutInterface;
using detail::InnerStreamInterfaces;
using detail::MutexAutoLock;
using detail::MutexImpl;

// Positions go to Seek as signed 64-bit offsets, so no start or end may exceed INT64_MAX.
constexpr uint64_t kMaxPosition = uint64_t(INT64_MAX);
// Upper limit for one discarding read; the scratch buffers of this size live on the stack.
constexpr uint32_t kSkipBufferSize = 4096;

// Implements the callback interfaces too, because it stands between the inner stream and the
// waiting caller: the inner stream notifies the slice, which adjusts the result and then notifies
// the caller.
class SlicedInputStreamImpl final : public bqIAsyncInputStream,
                                    public bqICloneableInputStream,
                                    public bqISerializableInputStream,
                                    public bqISeekableStream,
                                    public bqIInputStreamCallback,
                                    public bqIInputStreamLength,
                                    public bqIAsyncInputStreamLength,
                                    public bqIInputStreamLengthCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  SlicedInputStreamImpl() = default;
  // Cuts the bounds so that mStart + mLength never exceeds kMaxPosition; the other methods add the
  // two without checking for overflow. A start of 10 with a length of UINT64_MAX gives a length of
  // INT64_MAX - 10.
  SlicedInputStreamImpl(RefPtr<bqIInputStream>&& aStream, uint64_t aStart, uint64_t aLength) {
    mStart = aStart < kMaxPosition ? aStart : kMaxPosition;
    mLength = aLength < kMaxPosition - mStart ? aLength : kMaxPosition - mStart;
    SetSourceStream(std::move(aStream));
  }

  bqresult Close() override {
    if (!mInputStream) {
      return BQ_ERROR_UNEXPECTED;
    }
    mClosed = true;
    return mInputStream->Close();
  }
  bqresult Available(uint64_t* aAvailable) override {
    if (!mInputStream) {
      return BQ_ERROR_UNEXPECTED;
    }
    if (mClosed) {
      return BQ_BASE_STREAM_CLOSED;
    }
    bqresult rv = mInputStream->Available(aAvailable);
    // Remembers that the inner stream has closed, so later calls answer from mClosed without
    // asking it again.
    if (rv == BQ_BASE_STREAM_CLOSED) {
      mClosed = true;
      return rv;
    }
    if (BQ_FAILED(rv)) {
      return rv;
    }
    *aAvailable = Clamp(*aAvailable);
    return BQ_OK;
  }
  bqresult StreamStatus() override {
    if (!mInputStream) {
      return BQ_ERROR_UNEXPECTED;
    }
    if (mClosed) {
      return BQ_BASE_STREAM_CLOSED;
    }
    bqresult rv = mInputStream->StreamStatus();
    if (rv == BQ_BASE_STREAM_CLOSED) {
      mClosed = true;
    }
    return rv;
  }
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    return mInputStream ? mInputStream->IsNonBlocking(aNonBlocking) : BQ_ERROR_UNEXPECTED;
  }
  bqresult CloseWithStatus(bqresult aStatus) override {
    if (!mInputStream || !mWeak.mAsync) {
      return BQ_ERROR_UNEXPECTED;
    }
    mClosed = true;
    return mWeak.mAsync->CloseWithStatus(aStatus);
  }
  bqresult AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags, uint32_t aRequestedCount,
                     bqIEventTarget* aEventTarget) override;
  bqresult OnInputStreamReady(bqIAsyncInputStream* aStream) override;

  bqresult GetCloneable(bool* aCloneable) override {
    if (!mInputStream || !mWeak.mCloneable) {
      return BQ_ERROR_UNEXPECTED;
    }
    *aCloneable = true;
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
    RefPtr<bqIInputStream> slice = static_cast<bqIAsyncInputStream*>(
        new SlicedInputStreamImpl(std::move(clonedStream), mStart, mLength));
    *aResult = slice.forget();
    return BQ_OK;
  }

  bqresult Seek(int32_t aWhence, int64_t aOffset) override;
  bqresult SetEOF() override {
    if (!mInputStream || !mWeak.mSeekable) {
      return BQ_ERROR_UNEXPECTED;
    }
    mClosed = true;
    return mWeak.mSeekable->SetEOF();
  }
  // Converts the inner position to an offset within the slice, held between 0 and mLength. With
  // start 100 and length 50, inner positions 30, 120 and 170 give 0, 20 and 50.
  bqresult Tell(int64_t* aResult) override {
    if (!mInputStream || !mWeak.mTellable) {
      return BQ_ERROR_UNEXPECTED;
    }
    int64_t position = 0;
    bqresult rv = mWeak.mTellable->Tell(&position);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (position < 0 || uint64_t(position) < mStart) {
      *aResult = 0;
    } else {
      const uint64_t offset = uint64_t(position) - mStart;
      *aResult = int64_t(offset < mLength ? offset : mLength);
    }
    return BQ_OK;
  }

  bqresult Length(int64_t* aLength) override {
    if (!mInputStream || !mWeak.mLength) {
      return BQ_ERROR_UNEXPECTED;
    }
    bqresult rv = mWeak.mLength->Length(aLength);
    if (rv == BQ_BASE_STREAM_CLOSED) {
      mClosed = true;
      return rv;
    }
    if (BQ_FAILED(rv)) {
      return rv;
    }
    // -1 stands for an unknown length and must skip Clamp, where the unsigned cast would make it a
    // huge count.
    if (*aLength != -1) {
      *aLength = int64_t(Clamp(uint64_t(*aLength)));
    }
    return BQ_OK;
  }
  bqresult AsyncLengthWait(bqIInputStreamLengthCallback* aCallback,
                           bqIEventTarget* aEventTarget) override {
    if (!mInputStream || !mWeak.mAsyncLength) {
      return BQ_ERROR_UNEXPECTED;
    }
    {
      // A new call replaces the pending length callback, and a null one cancels it here and in the
      // inner stream.
      MutexAutoLock lock(mMutex);
      mAsyncWaitLengthCallback = aCallback;
    }
    return mWeak.mAsyncLength->AsyncLengthWait(
        aCallback ? static_cast<bqIInputStreamLengthCallback*>(this) : nullptr, aEventTarget);
  }
  bqresult OnInputStreamLengthReady(bqIAsyncInputStreamLength*, int64_t aLength) override {
    RefPtr<bqIInputStreamLengthCallback> callback;
    {
      // Takes the callback out under the lock, so it is notified once, and calls it after the lock
      // is released. It finds nothing when the wait was cancelled.
      MutexAutoLock lock(mMutex);
      callback = std::move(mAsyncWaitLengthCallback);
    }
    if (!callback) {
      return BQ_OK;
    }
    if (aLength != -1) {
      aLength = int64_t(Clamp(uint64_t(aLength)));
    }
    return callback->OnInputStreamLengthReady(static_cast<bqIAsyncInputStreamLength*>(this),
                                              aLength);
  }

  // Reports what Serialize will use. The test for sending a pipe has to stay the same in both
  // methods, or the measured counts would not match what is sent.
  void MeasureSerialization(uint32_t aMaxSize, uint32_t* aSizeUsed, uint32_t* aPipes,
                            uint32_t* aTransferables) override {
    if (!mInputStream) {
      return;
    }
    MeasureStreamParams(mInputStream, aMaxSize, aSizeUsed, aPipes, aTransferables);
    if (*aPipes > 0 && *aTransferables == 0) {
      // The inner stream would need pipes anyway: send the slice as one pipe of its own.
      *aSizeUsed = 0;
      *aPipes = 1;
    }
  }
  void Serialize(InputStreamParams& aParams, uint32_t aMaxSize, uint32_t* aSizeUsed) override {
    uint32_t size = 0, pipes = 0, transferables = 0;
    if (mInputStream) {
      MeasureStreamParams(mInputStream, aMaxSize, &size, &pipes, &transferables);
    }
    if (pipes > 0 && transferables == 0) {
      *aSizeUsed = 0;
      // The pipe is fed from the slice itself, not from the inner stream, so it carries only the
      // window's bytes and no bounds need to travel with it.
      WriteStreamParamsAsPipe(static_cast<bqIAsyncInputStream*>(this), aParams);
      return;
    }
    SlicedInputStreamParams params;
    // Without an inner stream this value stays Empty.
    params.stream = std::make_unique<InputStreamParams>();
    if (mInputStream) {
      WriteStreamParams(mInputStream, *params.stream, aMaxSize, aSizeUsed);
    }
    params.start = mStart;
    params.length = mLength;
    // Sent in the inner stream's coordinates; the receiver uses it to find where reading should
    // resume.
    params.curPos = mCurPos;
    params.closed = mClosed;
    aParams = std::move(params);
  }
  bool Deserialize(const InputStreamParams& aParams) override {
    const auto* params = aParams.get_if<SlicedInputStreamParams>();
    // The values come from another process, so the constructor's bounds are checked again here.
    // The start is tested first, because kMaxPosition - start would wrap for a larger start. A
    // read position beyond the end is refused, since Read subtracts it from the end.
    if (!params || !params->stream || params->start > kMaxPosition ||
        params->length > kMaxPosition - params->start ||
        params->curPos > params->start + params->length) {
      return false;
    }
    RefPtr<bqIInputStream> stream = StreamFromParams(*params->stream);
    if (!stream) {
      return false;
    }
    SetSourceStream(std::move(stream));
    mStart = params->start;
    mLength = params->length;
    mCurPos = params->curPos;
    mClosed = params->closed;
    return ResumeRebuiltStream();
  }

 private:
  ~SlicedInputStreamImpl() = default;

  // A rebuilt inner stream need not stand where the sent one stood: a string stream sends all
  // its bytes and starts again at 0. One that tells its position is brought to the read
  // position, so the slice gives exactly the bytes that remained; one that cannot tell is taken
  // to continue where it was.
  bool ResumeRebuiltStream() {
    if (!mWeak.mTellable) return true;
    int64_t position = 0;
    if (BQ_FAILED(mWeak.mTellable->Tell(&position)) || position < 0) return false;
    // Keeps the sent read position as the goal, while mCurPos takes the position where the rebuilt
    // stream really stands.
    const uint64_t resume = mCurPos;
    mCurPos = uint64_t(position);
    // Nothing of the window had been read, so any position up to the start will do; the next read
    // or wait passes the remaining gap.
    if (resume <= mStart) return mCurPos <= mStart;
    // A stream already beyond the goal is refused, as bytes the reader has not yet had would be
    // lost.
    if (mCurPos >= resume) return mCurPos == resume;
    if (mWeak.mSeekable) {
      if (BQ_FAILED(mWeak.mSeekable->Seek(BQ_SEEK_SET, int64_t(resume)))) return false;
      mCurPos = resume;
      return true;
    }
    // Without seeking, the bytes before the read position are skipped as the slice's start.
    mLength -= resume - mStart;
    // The length has to shrink before the start moves, so that the end stays put. With start 10,
    // length 20 and a goal of 15, the length becomes 15 and the start 15, and the end is still 30.
    // Since mCurPos lies below the new start, the usual skipping does the rest.
    mStart = resume;
    return true;
  }

  // The one place that sets the inner stream, so mWeak is always refreshed along with it.
  void SetSourceStream(RefPtr<bqIInputStream>&& aStream) {
    mInputStream = std::move(aStream);
    mWeak.Set(mInputStream);
  }

  // The part of aCount (counted from the inner stream's position) that lies in the slice.
  uint64_t Clamp(uint64_t aCount) const {
    // First cuts the count at the window's end, then takes off the gap before its start. With
    // start 10, length 20 and position 0, a count of 100 becomes 30 and then 20, while a count of
    // 5 does not reach the window and gives 0.
    const uint64_t end = mStart + mLength;
    uint64_t sum;
    if (!__builtin_add_overflow(aCount, mCurPos, &sum) && sum > end) {
      aCount = mCurPos < end ? end - mCurPos : 0;
    }
    if (mCurPos < mStart) {
      const uint64_t gap = mStart - mCurPos;
      aCount = aCount < gap ? 0 : aCount - gap;
    }
    return aCount;
  }

  RefPtr<bqIInputStream> mInputStream;
  // Interfaces of mInputStream. A null member means the inner stream lacks that one, and the
  // methods that depend on it return BQ_ERROR_UNEXPECTED.
  InnerStreamInterfaces mWeak;
  // The window's start in the inner stream; mStart + mLength is the position just after its last
  // byte.
  uint64_t mStart = 0;
  uint64_t mLength = 0;
  // The inner stream's position as this class tracks it, not an offset within the slice. Below
  // mStart there are still bytes to skip.
  uint64_t mCurPos = 0;
  bool mClosed = false;
  RefPtr<bqIInputStreamCallback> mAsyncWaitCallback;
  RefPtr<bqIEventTarget> mAsyncWaitEventTarget;
  uint32_t mAsyncWaitFlags = 0;
  uint32_t mAsyncWaitRequestedCount = 0;
  RefPtr<bqIInputStreamLengthCallback> mAsyncWaitLengthCallback;
  // Guards the position (mCurPos), mClosed and the pending waits (the mAsyncWait fields).
  MutexImpl mMutex;
};

bqresult SlicedInputStreamImpl::QueryInterface(const bqIID& aIID, void** aResult) {
  // A slice without an inner stream answers for every interface listed here, since what the inner
  // stream supports is known only after Deserialize.
  const bool any = !mInputStream;
  void* found = FindWrapperInterface(this, aIID, mWeak, any);
  if (found) {
    return HandOutInterface(this, found, aResult);
  }
  // The shared helper is asked first; the length interfaces are matched here, each tied to the
  // inner stream's matching capability.
  if (aIID.Equals(BQ_GET_IID(bqIInputStreamLength)) && (any || mWeak.mLength)) {
    found = static_cast<bqIInputStreamLength*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqIAsyncInputStreamLength)) && (any || mWeak.mAsyncLength)) {
    found = static_cast<bqIAsyncInputStreamLength*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqIInputStreamLengthCallback)) && (any || mWeak.mAsyncLength)) {
    found = static_cast<bqIInputStreamLengthCallback*>(this);
  }
  return HandOutInterface(this, found, aResult);
}

BQ_IMPL_ADDREF(SlicedInputStreamImpl)
BQ_IMPL_RELEASE(SlicedInputStreamImpl)

bqresult SlicedInputStreamImpl::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  *aReadCount = 0;
  // A closed slice reads as ended: success with 0 bytes, not an error.
  if (mClosed) {
    return BQ_OK;
  }
  if (mCurPos < mStart) {
    RefPtr<bqISeekableStream> seekable;
    if (BQ_SUCCEEDED(CallQueryInterface(mInputStream.get(), getter_AddRefs(seekable)))) {
      // A failed seek is returned as it is, with no fall back to discarding bytes.
      bqresult rv = seekable->Seek(BQ_SEEK_SET, int64_t(mStart));
      if (BQ_FAILED(rv)) {
        return rv;
      }
      mCurPos = mStart;
    } else {
      char scratch[kSkipBufferSize];
      // Each pass asks for no more than the remaining gap, so no byte of the window is thrown
      // away. A gap of 10000 takes reads of 4096, 4096 and 1808 if each is filled.
      while (mCurPos < mStart) {
        const uint64_t gap = mStart - mCurPos;
        uint32_t read = 0;
        bqresult rv = mInputStream->Read(
            scratch, gap < kSkipBufferSize ? uint32_t(gap) : kSkipBufferSize, &read);
        if (BQ_FAILED(rv)) {
          return rv;
        }
        // The inner stream ended before the window began, so the slice is empty.
        if (read == 0) {
          mClosed = true;
          return BQ_OK;
        }
        mCurPos += read;
      }
    }
  }
  // With start 10, length 20 and position 25, 5 bytes are left, so a request for 100 is cut to 5.
  const uint64_t left = mStart + mLength - mCurPos;
  if (left < aCount) {
    aCount = uint32_t(left);
  }
  // Returns before touching the inner stream; otherwise a read of 0 bytes would be taken for its
  // end below and close the slice.
  if (aCount == 0) {
    return BQ_OK;
  }
  bqresult rv = mInputStream->Read(aBuf, aCount, aReadCount);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (*aReadCount) {
    mCurPos += *aReadCount;
  } else {
    mClosed = true;
  }
  return BQ_OK;
}

bqresult SlicedInputStreamImpl::AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags,
                                          uint32_t aRequestedCount, bqIEventTarget* aEventTarget) {
  if (!mInputStream || !mWeak.mAsync) {
    return BQ_ERROR_UNEXPECTED;
  }
  uint32_t flags = aFlags;
  uint32_t requested = aRequestedCount;
  {
    MutexAutoLock lock(mMutex);
    // Only one caller can wait at a time. The same callback may renew its wait with new arguments,
    // and a null callback cancels it.
    if (aCallback && mAsyncWaitCallback && mAsyncWaitCallback != aCallback) {
      return BQ_ERROR_FAILURE;
    }
    mAsyncWaitCallback = aCallback;
    // Seeking now spares the wait for bytes that would only be discarded.
    if (mCurPos < mStart && mWeak.mSeekable) {
      bqresult rv = mWeak.mSeekable->Seek(BQ_SEEK_SET, int64_t(mStart));
      if (BQ_FAILED(rv)) {
        return rv;
      }
      mCurPos = mStart;
    }
    // The caller's own terms are kept, as the wait issued below may only cover the gap;
    // OnInputStreamReady uses them for the second wait.
    mAsyncWaitFlags = aFlags;
    mAsyncWaitRequestedCount = aRequestedCount;
    mAsyncWaitEventTarget = aEventTarget;
    if (mCurPos < mStart) {
      // Wait for the bytes still to skip first.
      flags = 0;
      const uint64_t gap = mStart - mCurPos;
      requested = gap < UINT32_MAX ? uint32_t(gap) : UINT32_MAX;
    }
  }
  // Runs after the lock is released, because an inner stream that notifies at once would enter
  // OnInputStreamReady, which takes mMutex itself.
  return mWeak.mAsync->AsyncWait(aCallback ? static_cast<bqIInputStreamCallback*>(this) : nullptr,
                                 flags, requested, aEventTarget);
}

bqresult SlicedInputStreamImpl::OnInputStreamReady(bqIAsyncInputStream*) {
  RefPtr<bqIInputStreamCallback> callback;
  RefPtr<bqIEventTarget> target;
  uint32_t flags;
  uint32_t requested;
  // Decided under the lock and carried out after it: wait again on the caller's terms, wait for
  // the rest of the gap, or notify the caller.
  enum class Next { WaitAgainAtStart, WaitForGap, Deliver } next = Next::Deliver;
  {
    MutexAutoLock lock(mMutex);
    // The wait was cancelled or already delivered, so a late notification is dropped.
    if (!mAsyncWaitCallback) {
      return BQ_OK;
    }
    callback = mAsyncWaitCallback;
    target = mAsyncWaitEventTarget;
    flags = mAsyncWaitFlags;
    requested = mAsyncWaitRequestedCount;

    bool skipped = false;
    char scratch[kSkipBufferSize];
    while (mCurPos < mStart) {
      skipped = true;
      const uint64_t gap = mStart - mCurPos;
      uint32_t read = 0;
      bqresult rv = mInputStream->Read(
          scratch, gap < kSkipBufferSize ? uint32_t(gap) : kSkipBufferSize, &read);
      if (BQ_SUCCEEDED(rv) && read == 0) {
        mClosed = true;
        break;
      }
      // Part of the gap is still to come. The pending callback stays in place for the next
      // notification.
      if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
        next = Next::WaitForGap;
        break;
      }
      // Other errors end the skipping and still notify the caller, who would otherwise wait
      // forever.
      if (BQ_FAILED(rv)) {
        break;
      }
      mCurPos += read;
    }
    // The data announced so far may have been used up by the skipping, so the caller's own request
    // is made only now that the window's start is reached.
    if (next != Next::WaitForGap && skipped && mCurPos >= mStart) {
      next = Next::WaitAgainAtStart;
    }
    // Cleared before the caller is notified, so that its callback can start a new wait, even with
    // a different callback object.
    if (next == Next::Deliver) {
      mAsyncWaitCallback = nullptr;
      mAsyncWaitEventTarget = nullptr;
    }
  }
  switch (next) {
    case Next::WaitAgainAtStart:
      return mWeak.mAsync->AsyncWait(this, flags, requested, target);
    case Next::WaitForGap: {
      const uint64_t gap = mStart - mCurPos;
      return mWeak.mAsync->AsyncWait(this, 0, gap < UINT32_MAX ? uint32_t(gap) : UINT32_MAX,
                                     target);
    }
    case Next::Deliver:
      break;
  }
  // The caller gets the slice, not the inner stream, and reads through the window.
  return callback->OnInputStreamReady(this);
}

bqresult SlicedInputStreamImpl::Seek(int32_t aWhence, int64_t aOffset) {
  if (!mInputStream || !mWeak.mSeekable) {
    return BQ_ERROR_UNEXPECTED;
  }
  int64_t target;
  // Each case turns the slice offset into an absolute inner position. Before the window is
  // reached, BQ_SEEK_CUR counts from its start.
  switch (aWhence) {
    case BQ_SEEK_SET:
      target = int64_t(mStart) + aOffset;
      break;
    case BQ_SEEK_CUR:
      target = int64_t(mStart > mCurPos ? mStart : mCurPos) + aOffset;
      break;
    case BQ_SEEK_END: {
      uint64_t available = 0;
      bqresult rv = mInputStream->Available(&available);
      if (rv == BQ_BASE_STREAM_CLOSED) {
        mClosed = true;
        return rv;
      }
      if (BQ_FAILED(rv)) {
        return rv;
      }
      // Available counts from the inner stream's position, not from its start.
      const uint64_t innerEnd = mCurPos + available;
      const uint64_t end = mStart + mLength;
      // The end is whichever comes first, the inner stream's or the window's. With start 10,
      // length 20, position 12 and 5 bytes available, the end is 17, and an offset of -2 leads to
      // 15.
      target = int64_t(innerEnd < end ? innerEnd : end) + aOffset;
      break;
    }
    default:
      return BQ_ERROR_INVALID_ARG;
  }
  // The position just after the last byte is allowed; a read there gives 0 bytes.
  if (target < int64_t(mStart) || uint64_t(target) > mStart + mLength) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqresult rv = mWeak.mSeekable->Seek(BQ_SEEK_SET, target);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Updated only after the inner seek succeeds, so a failure leaves the tracked position
  // unchanged.
  mCurPos = uint64_t(target);
  return BQ_OK;
}

}  // namespace

// Bounds that are too large are shortened by the constructor, not refused.
RefPtr<bqIInputStream> SlicedInputStream::Create(RefPtr<bqIInputStream>&& aInputStream,
                                                 uint64_t aStart, uint64_t aLength) {
  return RefPtr<bqIInputStream>(static_cast<bqIAsyncInputStream*>(
      new SlicedInputStreamImpl(std::move(aInputStream), aStart, aLength)));
}

// The slice has no inner stream until Deserialize supplies one, along with the bounds and the read
// position.
RefPtr<bqIInputStream> SlicedInputStream::CreateForDeserialization() {
  return RefPtr<bqIInputStream>(static_cast<bqIAsyncInputStream*>(new SlicedInputStreamImpl()));
}

}  // namespace halvane

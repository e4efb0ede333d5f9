/*
 * Writes an upload stream into a file behind the face of an input stream that never yields data.
 * On a blocking stream, ReadSegments runs the whole copy on the calling thread. On a non-blocking
 * one, AsyncWait sends the copy event to the stream transport pool, and progress and completion
 * come back as events on the waiter's target. In both cases the stream closes with the copy's
 * failure, or as plainly closed, and that close is how the reader learns of the end.
 */
#include "vazazar/protocol/file/bqFileUploadContentStream.h"

#include <algorithm>

#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/bqIOService.h"

namespace halvane::net {
namespace {

// Delivers one progress report on the sink's target.
class ProgressEvent final : public RunnableBase {
 public:
  ProgressEvent(FileUploadProgressSink* aSink, int64_t aProgress, int64_t aMax)
      : mSink(aSink), mProgress(aProgress), mMax(aMax) {}
  bqresult Run() override {
    mSink->OnUploadProgress(FileUploadProgressSink::STATUS_WRITING, mProgress, mMax);
    return BQ_OK;
  }

 private:
  ~ProgressEvent() override = default;
  // A strong reference, since the event may run after the copy has moved on or ended.
  RefPtr<FileUploadProgressSink> mSink;
  const int64_t mProgress;
  const int64_t mMax;
};

// Tells the stream that the copy ended.
class CopyCompleteEvent final : public RunnableBase {
 public:
  explicit CopyCompleteEvent(bqFileUploadContentStream* aStream) : mStream(aStream) {}
  bqresult Run() override {
    mStream->OnCopyComplete();
    return BQ_OK;
  }

 private:
  ~CopyCompleteEvent() override = default;
  // Keeps the stream alive while the pool is copying, even if its reader lets go of it.
  RefPtr<bqFileUploadContentStream> mStream;
};

}  // namespace

// ---- The copy -------------------------------------------------------------------------------

bqresult bqFileCopyEvent::Run() {
  DoCopy();
  return BQ_OK;
}

void bqFileCopyEvent::ReportProgress(int64_t aProgress) {
  if (!mSink) {
    return;
  }
  // Without a target the copy runs on the caller's own thread, so the sink can be called directly.
  if (!mCallbackTarget) {
    mSink->OnUploadProgress(FileUploadProgressSink::STATUS_WRITING, aProgress, mLength);
    return;
  }
  // Progress is a hint: a target that refuses it loses nothing else.
  (void)mCallbackTarget->Dispatch(RefPtr<bqIRunnable>(new ProgressEvent(mSink, aProgress, mLength)),
                                  bqIEventTarget::DISPATCH_NORMAL);
}

void bqFileCopyEvent::DoCopy() {
  // Widened before multiplying so that the product cannot overflow 32 bits. The chunk is also the
  // step of progress: if it were 40, a length of 100 would be copied as 40, 40 and 20 and reported
  // as 40, 80 and 100.
  const int64_t chunk =
      int64_t(bqIOService::DefaultSegmentSize()) * int64_t(bqIOService::DefaultSegmentCount());
  int64_t remaining = mLength;
  int64_t progress = 0;
  bqresult rv = BQ_OK;
  while (remaining > 0) {
    // Looked at only between chunks, so an interrupt takes effect after the chunk in hand.
    const bqresult interrupt = mInterruptStatus.load();
    if (BQ_FAILED(interrupt)) {
      rv = interrupt;
      break;
    }
    const uint32_t count = uint32_t(std::min(remaining, chunk));
    uint32_t moved = 0;
    rv = mSource->ReadSegments(BQ_CopySegmentToStream, mDestination.get(), count, &moved);
    if (BQ_FAILED(rv)) {
      break;
    }
    // Moving fewer bytes than asked for ends the copy as a full disk, also when it was the source
    // that ran out early.
    if (moved < count) {
      rv = BQ_ERROR_FILE_NO_DEVICE_SPACE;
      break;
    }
    progress += count;
    ReportProgress(progress);
    remaining -= count;
  }
  // Stored before the callback is dispatched, because OnCopyComplete reads it on another thread as
  // soon as it runs.
  if (BQ_FAILED(rv)) {
    mStatus = rv;
  }
  // Closed before anyone hears of the end, so that the file can be used at once.
  (void)mDestination->Close();  // the copy's status is what the end reports
  if (mCallback) {
    // Dispatches a second reference and keeps mCallback, which is then handed to the target for
    // release. The callback holds the stream, so dropping it here could destroy the stream on a
    // pool thread.
    if (BQ_FAILED(mCallbackTarget->Dispatch(RefPtr<bqIRunnable>(mCallback),
                                            bqIEventTarget::DISPATCH_NORMAL))) {
      mStatus = BQ_FAILED(mStatus) ? mStatus : BQ_ERROR_UNEXPECTED;
    }
    (void)ReleaseOnTargetThread("bqFileCopyEvent::mCallback", mCallbackTarget.get(),
                                RefPtr<bqIRunnable>(std::move(mCallback)));
  }
}

bqresult bqFileCopyEvent::Dispatch(bqIRunnable* aCallback, FileUploadProgressSink* aSink,
                                   bqIEventTarget* aTarget) {
  bqCOMPtr<bqIEventTarget> pool;
  bqresult rv = GetStreamServices().getStreamTransportService(getter_AddRefs(pool));
  if (BQ_SUCCEEDED(rv) && !pool) {
    rv = BQ_ERROR_NOT_AVAILABLE;
  }
  if (BQ_FAILED(rv)) {
    return rv;  // the callback, which holds the stream, is never kept
  }
  // Set before the dispatch, since a pool thread may start the copy before Dispatch returns.
  mCallback = aCallback;
  mCallbackTarget = aTarget;
  mSink = aSink;
  rv = pool->Dispatch(RefPtr<bqIRunnable>(this), bqIEventTarget::DISPATCH_NORMAL);
  if (BQ_FAILED(rv)) {
    // Breaks the cycle in which the stream holds this event and the event holds the stream through
    // its callback.
    mCallback = nullptr;
    mCallbackTarget = nullptr;
  }
  return rv;
}

// ---- The stream -----------------------------------------------------------------------------

bqFileUploadContentStream::bqFileUploadContentStream(bool aNonBlocking,
                                                     bqIOutputStream* aDestination,
                                                     bqIInputStream* aSource, int64_t aLength,
                                                     FileUploadProgressSink* aSink)
    : bqBaseContentStream(aNonBlocking),
      mCopyEvent(new bqFileCopyEvent(aDestination, aSource, aLength)),
      mSink(aSink) {}

// Never calls the writer and always reports 0 bytes. Once the stream is closed it returns BQ_OK
// with 0, the usual sign of the end.
bqresult bqFileUploadContentStream::ReadSegments(bqWriteSegmentFun, void*, uint32_t,
                                                 uint32_t* aRead) {
  *aRead = 0;
  if (BQ_FAILED(Status())) {
    return BQ_OK;
  }
  bool nonBlocking = false;
  (void)IsNonBlocking(&nonBlocking);  // cannot fail
  if (nonBlocking) {
    return BQ_BASE_STREAM_WOULD_BLOCK;
  }
  mCopyEvent->SetProgressSink(mSink);
  mCopyEvent->DoCopy();
  const bqresult status = mCopyEvent->Status();
  (void)CloseWithStatus(BQ_FAILED(status) ? status : BQ_BASE_STREAM_CLOSED);  // cannot fail
  // A failed copy is returned from this call; later calls see the closed stream and return BQ_OK.
  return status;
}

bqresult bqFileUploadContentStream::AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags,
                                              uint32_t aRequestedCount, bqIEventTarget* aTarget) {
  // The waiter is registered first, because closing the stream is what wakes it and the copy may
  // end at any time after the dispatch.
  BQ_TRY(bqBaseContentStream::AsyncWait(aCallback, aFlags, aRequestedCount, aTarget));
  if (BQ_FAILED(Status())) {
    return BQ_OK;
  }
  bool nonBlocking = false;
  (void)IsNonBlocking(&nonBlocking);  // cannot fail
  if (nonBlocking) {
    bqCOMPtr<bqIEventTarget> target = aTarget;
    // Without a target of the caller's choosing, completion is delivered to the current thread.
    if (!target) {
      target = GetCurrentThreadIfRegistered();
    }
    RefPtr<bqIRunnable> complete = new CopyCompleteEvent(this);
    const bqresult rv = mCopyEvent->Dispatch(complete, mSink, target);
    if (BQ_FAILED(rv)) {
      // Without the pool no copy runs; the stream ends with that failure so that its end is
      // always reported.
      (void)CloseWithStatus(rv);  // wakes the waiter
    }
  }
  return BQ_OK;
}

void bqFileUploadContentStream::OnCopyComplete() {
  const bqresult status = mCopyEvent->Status();
  (void)CloseWithStatus(BQ_FAILED(status) ? status : BQ_BASE_STREAM_CLOSED);  // wakes the waiter
}

}  // namespace halvane::net

/*
 * Puts a block of already-read bytes back in front of an asynchronous stream. Reads are served
 * from mPrefix until mRemaining reaches 0 and go to mInner after that; one call never mixes the
 * two sources. AsyncWait follows the same split: it reports readiness itself while prefix bytes
 * are left, and otherwise waits on the inner stream. In that case this object registers as the
 * callback, so that the caller is handed this stream and not the inner one.
 */
#include "vazazar/base/PrefixedAsyncInputStream.h"

#include <string.h>

#include <algorithm>

#include "kelcom/threads/bqIEventTarget.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::net {

BQ_IMPL_ISUPPORTS(PrefixedAsyncInputStream, bqIInputStream, bqIAsyncInputStream,
                  bqIInputStreamCallback)

PrefixedAsyncInputStream::PrefixedAsyncInputStream(bqIAsyncInputStream* aInner,
                                                   const char* aBuffer, uint32_t aLength)
    : mInner(aInner), mPrefix(new char[aLength ? aLength : 1]), mRemaining(aLength) {
  // The bytes are copied, so the caller's buffer need not outlive the constructor. With length 0
  // aBuffer is not read at all.
  if (aLength) {
    memcpy(mPrefix.get(), aBuffer, aLength);
  }
}

bqresult PrefixedAsyncInputStream::Close() {
  // Dropping the prefix sends later reads to the inner stream, which then answers with its closed
  // state.
  mRemaining = 0;
  return mInner->Close();
}

bqresult PrefixedAsyncInputStream::Available(uint64_t* aAvailable) {
  uint64_t inner = 0;
  bqresult rv = mInner->Available(&inner);
  if (BQ_FAILED(rv)) {
    *aAvailable = 0;
    return rv;
  }
  *aAvailable = inner + mRemaining;
  return BQ_OK;
}

bqresult PrefixedAsyncInputStream::StreamStatus() { return mInner->StreamStatus(); }

bqresult PrefixedAsyncInputStream::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  if (mRemaining) {
    // A short read is normal here: with 5 bytes left, a request for 8 returns 5, and the next call
    // reads from the inner stream.
    const uint32_t n = std::min(aCount, mRemaining);
    memcpy(aBuf, mPrefix.get() + mOffset, n);
    mOffset += n;
    mRemaining -= n;
    *aReadCount = n;
    return BQ_OK;
  }
  return mInner->Read(aBuf, aCount, aReadCount);
}

bqresult PrefixedAsyncInputStream::ReadSegments(bqWriteSegmentFun aWriter, void* aClosure,
                                                uint32_t aCount, uint32_t* aReadCount) {
  if (!mRemaining) {
    return mInner->ReadSegments(aWriter, aClosure, aCount, aReadCount);
  }
  *aReadCount = 0;
  while (mRemaining && aCount) {
    uint32_t consumed = 0;
    // The bytes delivered so far are passed as the writer's offset, and the pointer moves along
    // with them.
    bqresult rv = aWriter(this, aClosure, mPrefix.get() + mOffset, *aReadCount,
                          std::min(aCount, mRemaining), &consumed);
    // A writer that takes nothing would make no progress: it ends the call like a failure.
    if (BQ_FAILED(rv) || consumed == 0) {
      break;
    }
    // Limits a writer that claims more than it was offered; otherwise the unsigned counters below
    // would wrap.
    consumed = std::min({consumed, aCount, mRemaining});
    *aReadCount += consumed;
    mOffset += consumed;
    mRemaining -= consumed;
    aCount -= consumed;
  }
  // A writer's error is not passed on: the call succeeds, and aReadCount tells how much was taken.
  return BQ_OK;
}

bqresult PrefixedAsyncInputStream::IsNonBlocking(bool* aNonBlocking) {
  return mInner->IsNonBlocking(aNonBlocking);
}

bqresult PrefixedAsyncInputStream::CloseWithStatus(bqresult aStatus) {
  mRemaining = 0;
  return mInner->CloseWithStatus(aStatus);
}

bqresult PrefixedAsyncInputStream::AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags,
                                             uint32_t aRequestedCount,
                                             bqIEventTarget* aEventTarget) {
  if (mRemaining) {
    if (!aCallback) {
      return BQ_OK;
    }
    if (!aEventTarget) {
      // Without an event target the callback runs right here, before AsyncWait returns, so the
      // caller must be ready for re-entry.
      return aCallback->OnInputStreamReady(this);
    }
    // The runnable holds references to both the stream and the callback, keeping them alive until
    // it has run.
    RefPtr<PrefixedAsyncInputStream> self = this;
    bqCOMPtr<bqIInputStreamCallback> callback = aCallback;
    return aEventTarget->Dispatch(
        NewRunnableFunction("PrefixedAsyncInputStream::AsyncWait",
                            [self, callback] { return callback->OnInputStreamReady(self); }),
        0);
  }
  {
    // The callback is stored before the inner wait starts, as the notification may come at once.
    // The lock is released first because OnInputStreamReady takes the same mutex.
    halvane::detail::MutexAutoLock lock(mMutex);
    mPendingCallback = aCallback;
  }
  return mInner->AsyncWait(aCallback ? this : nullptr, aFlags, aRequestedCount, aEventTarget);
}

bqresult PrefixedAsyncInputStream::OnInputStreamReady(bqIAsyncInputStream*) {
  bqCOMPtr<bqIInputStreamCallback> callback;
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    // Moving it out makes each wait notify once, and calling it after the lock is released lets
    // the callback start a new AsyncWait. A null callback means the wait was withdrawn in the
    // meantime.
    callback = std::move(mPendingCallback);
  }
  if (!callback) {
    return BQ_OK;
  }
  return callback->OnInputStreamReady(this);
}

}  // namespace halvane::net

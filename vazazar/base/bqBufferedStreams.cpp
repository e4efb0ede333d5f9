/*
 * Puts a memory buffer between a caller and a wrapped stream, with a reading and a writing class
 * over a base that tracks position. mBufferStartOffset is the stream position of the buffer's
 * first byte, mCursor the place within the buffer and mFillPoint the end of its valid bytes, so
 * the current position is start plus cursor. Reading drains the buffer and calls Fill when it is
 * empty; writing gathers bytes and calls Flush when it is full. Init must come first, since it
 * stores the wrapped stream and allocates the buffer. The buffer mutex is recursive because
 * ReadSegments and Write hold it while calling Fill or Flush, which lock it again.
 */
#include "vazazar/base/bqBufferedStreams.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "kelcom/threads/bqThreadUtils.h"

using halvane::RecursiveMutexAutoLock;

// ---- bqBufferedStream ------------------------------------------------------------------------

bqBufferedStream::~bqBufferedStream() { CloseBase(); }

// A null stream is refused before any member changes. The stream is stored before the buffer is
// allocated, so after BQ_ERROR_OUT_OF_MEMORY mStream is set while mBuffer is null.
bqresult bqBufferedStream::InitBase(bqISupports* aStream, uint32_t aBufferSize) {
  if (!aStream) {
    return BQ_ERROR_INVALID_ARG;
  }
  mBufferSize = aBufferSize;
  mStream = aStream;
  mBufferStartOffset = 0;
  mCursor = 0;
  mFillPoint = 0;
  bqCOMPtr<bqISeekableStream> seekable;
  mSeekable = BQ_SUCCEEDED(CallQueryInterface(aStream, getter_AddRefs(seekable)));
  RecursiveMutexAutoLock lock(mBufferMutex);
  // A size of 0 still allocates one byte, while mBufferSize stays 0. The nothrow form turns a
  // failed allocation into a null pointer, which the next line reports as an error code.
  mBuffer.reset(new (std::nothrow) char[aBufferSize ? aBufferSize : 1]);
  return mBuffer ? BQ_OK : BQ_ERROR_OUT_OF_MEMORY;
}

// Drops the reference without closing the wrapped stream; the subclasses close it beforehand.
// Running it twice does no harm, which matters because the base destructor runs it again after a
// Close.
void bqBufferedStream::CloseBase() {
  mStream = nullptr;
  RecursiveMutexAutoLock lock(mBufferMutex);
  mBuffer.reset();
  mBufferSize = 0;
  mBufferStartOffset = 0;
  mCursor = 0;
  mFillPoint = 0;
}

bqresult bqBufferedStream::Tell(int64_t* aResult) {
  if (!mStream) {
    return BQ_BASE_STREAM_CLOSED;
  }
  RecursiveMutexAutoLock lock(mBufferMutex);
  *aResult = mBufferStartOffset + int64_t(mCursor);
  return BQ_OK;
}

// Moves the cursor if the target lies in the buffered range, and otherwise leaves it alone. With a
// start of 100 and a fill point of 50, targets 100 to 150 are accepted, 150 being the place just
// after the last valid byte; 99 and 151 are refused.
bool bqBufferedStream::MoveCursorWithin(int64_t aTarget) {
  // The narrowing can wrap for a far target, but the value is used only after the range test below
  // has passed.
  const uint32_t offsetInBuffer = uint32_t(aTarget - mBufferStartOffset);
  if (aTarget < mBufferStartOffset || aTarget - mBufferStartOffset > int64_t(mFillPoint)) {
    return false;
  }
  mCursor = offsetInBuffer;
  return true;
}

// Tries to satisfy the seek inside the buffer first. Otherwise it flushes, moves the wrapped
// stream, empties the buffer and, except for a seek to the very start, refills it. A wrapped
// stream without bqISeekableStream makes it fail with the query's error.
bqresult bqBufferedStream::Seek(int32_t aWhence, int64_t aOffset) {
  if (!mStream) {
    return BQ_BASE_STREAM_CLOSED;
  }
  bqCOMPtr<bqISeekableStream> seekable;
  bqresult rv = CallQueryInterface(mStream.get(), getter_AddRefs(seekable));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  RecursiveMutexAutoLock lock(mBufferMutex);
  int64_t target = 0;
  switch (aWhence) {
    case BQ_SEEK_SET:
      target = aOffset;
      break;
    case BQ_SEEK_CUR:
      // Worked out before Flush runs, because Flush changes both the start offset and the cursor.
      target = mBufferStartOffset + int64_t(mCursor) + aOffset;
      break;
    case BQ_SEEK_END:
      target = -1;
      break;
    default:
      return BQ_ERROR_UNEXPECTED;
  }
  // The end position is not known here, so BQ_SEEK_END skips the shortcut. A set mEOF skips it
  // too, so that the wrapped stream itself is moved.
  if (aWhence != BQ_SEEK_END && !mEOF && MoveCursorWithin(target)) {
    return BQ_OK;
  }
  // For an output stream the pending bytes belong at the old position, so they must reach the sink
  // before it is moved.
  BQ_TRY(Flush());
  BQ_TRY(seekable->Seek(aWhence, aOffset));
  mEOF = false;
  // Tested again because Flush may have changed the start offset and the fill point since the
  // first try.
  if (aWhence != BQ_SEEK_END && MoveCursorWithin(target)) {
    return BQ_OK;
  }
  if (aWhence == BQ_SEEK_END) {
    // Only the wrapped stream knows where its end is, so the new start offset is asked for after
    // the move.
    rv = seekable->Tell(&target);
    mBufferStartOffset = target;
    if (BQ_FAILED(rv)) {
      return rv;
    }
  } else {
    mBufferStartOffset = target;
  }
  mCursor = 0;
  mFillPoint = 0;
  if (aWhence == BQ_SEEK_SET && aOffset == 0) {
    // Nothing is read until asked for, so a lazily opened file stays unopened.
    return BQ_OK;
  }
  // The refill's result becomes the result of the seek, although the position has already changed
  // by then.
  return Fill();
}

bqresult bqBufferedStream::SetEOF() {
  if (!mStream) {
    return BQ_BASE_STREAM_CLOSED;
  }
  bqCOMPtr<bqISeekableStream> seekable;
  BQ_TRY(CallQueryInterface(mStream.get(), getter_AddRefs(seekable)));
  BQ_TRY(seekable->SetEOF());
  // Makes the next Seek go to the wrapped stream instead of stopping at the in-buffer shortcut.
  mEOF = true;
  return BQ_OK;
}

// ---- bqBufferedInputStream -------------------------------------------------------------------

BQ_IMPL_ADDREF(bqBufferedInputStream)
BQ_IMPL_RELEASE(bqBufferedInputStream)

bqresult bqBufferedInputStream::QueryInterface(const bqIID& aIID, void** aResult) {
  // Optional interfaces are offered only when the wrapped stream has them, as recorded by the
  // flags that Init sets. A caller can therefore probe this object as it would probe the source.
  // On a refusal the result pointer is null and no reference is added.
  void* found = nullptr;
  if (aIID.Equals(BQ_GET_IID(bqIInputStream))) {
    // This class reaches bqIInputStream through more than one base, so a cast must name the path.
    // The choice follows the source: the asynchronous base if it is asynchronous, else the
    // buffered one.
    found = mIsAsyncInputStream ? static_cast<bqIInputStream*>(
                                      static_cast<bqIAsyncInputStream*>(this))
                                : static_cast<bqIInputStream*>(
                                      static_cast<bqIBufferedInputStream*>(this));
  } else if (aIID.Equals(BQ_GET_IID(bqISupports)) ||
             aIID.Equals(BQ_GET_IID(bqIBufferedInputStream))) {
    found = static_cast<bqIBufferedInputStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqIStreamBufferAccess))) {
    found = static_cast<bqIStreamBufferAccess*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqITellableStream)) ||
             (aIID.Equals(BQ_GET_IID(bqISeekableStream)) && mSeekable)) {
    found = static_cast<bqISeekableStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqISerializableInputStream)) && mIsIPCSerializable) {
    found = static_cast<bqISerializableInputStream*>(this);
  } else if ((aIID.Equals(BQ_GET_IID(bqIAsyncInputStream)) && mIsAsyncInputStream)) {
    found = static_cast<bqIAsyncInputStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqIInputStreamCallback)) && mIsAsyncInputStream) {
    found = static_cast<bqIInputStreamCallback*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqICloneableInputStream)) && mIsCloneableInputStream) {
    found = static_cast<bqICloneableInputStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqIInputStreamLength)) && mIsInputStreamLength) {
    found = static_cast<bqIInputStreamLength*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqIAsyncInputStreamLength)) && mIsAsyncInputStreamLength) {
    found = static_cast<bqIAsyncInputStreamLength*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqIInputStreamLengthCallback)) &&
             mIsAsyncInputStreamLength) {
    found = static_cast<bqIInputStreamLengthCallback*>(this);
  }
  *aResult = found;
  if (!found) {
    return BQ_NOINTERFACE;
  }
  AddRef();
  return BQ_OK;
}

// Returns a strong reference, so the source stays alive through a call on it even if mStream is
// dropped meanwhile. The result is null once the stream is closed.
bqCOMPtr<bqIInputStream> bqBufferedInputStream::Source() {
  bqCOMPtr<bqIInputStream> source;
  if (mStream) {
    // The stream was stored from a bqIInputStream, so the answer cannot be refused.
    (void)CallQueryInterface(mStream.get(), getter_AddRefs(source));
  }
  return source;
}

// InitBase goes first and rejects a null stream before the queries below use it. Each query result
// is dropped at the end; just the yes or no is kept for QueryInterface.
bqresult bqBufferedInputStream::Init(bqIInputStream* aStream, uint32_t aBufferSize) {
  BQ_TRY(InitBase(aStream, aBufferSize));
  bqCOMPtr<bqISerializableInputStream> serializable;
  mIsIPCSerializable = BQ_SUCCEEDED(CallQueryInterface(aStream, getter_AddRefs(serializable)));
  bqCOMPtr<bqIAsyncInputStream> async;
  mIsAsyncInputStream = BQ_SUCCEEDED(CallQueryInterface(aStream, getter_AddRefs(async)));
  bqCOMPtr<bqICloneableInputStream> cloneable;
  mIsCloneableInputStream = BQ_SUCCEEDED(CallQueryInterface(aStream, getter_AddRefs(cloneable)));
  bqCOMPtr<bqIInputStreamLength> length;
  mIsInputStreamLength = BQ_SUCCEEDED(CallQueryInterface(aStream, getter_AddRefs(length)));
  bqCOMPtr<bqIAsyncInputStreamLength> asyncLength;
  mIsAsyncInputStreamLength =
      BQ_SUCCEEDED(CallQueryInterface(aStream, getter_AddRefs(asyncLength)));
  return BQ_OK;
}

bqresult bqBufferedInputStream::GetData(bqIInputStream** aStream) {
  *aStream = Source().forget();
  return BQ_OK;
}

// The source is closed before CloseBase lets go of it. A second call finds no source and returns
// BQ_OK.
bqresult bqBufferedInputStream::Close() {
  bqresult rv = BQ_OK;
  if (bqCOMPtr<bqIInputStream> source = Source()) {
    rv = source->Close();
  }
  CloseBase();
  return rv;
}

bqresult bqBufferedInputStream::CloseWithStatus(bqresult) { return Close(); }

// Adds the unread buffered bytes to what the source reports. With 10 buffered and 90 in the source
// the answer is 100; if the source fails, it is 10 with BQ_OK, and the source's error shows once
// the buffer is drained. A closed stream reports 0 and BQ_OK.
bqresult bqBufferedInputStream::Available(uint64_t* aAvailable) {
  *aAvailable = 0;
  bqCOMPtr<bqIInputStream> source = Source();
  if (!source) {
    return BQ_OK;
  }
  uint64_t buffered = 0;
  {
    RecursiveMutexAutoLock lock(mBufferMutex);
    buffered = mFillPoint > mCursor ? mFillPoint - mCursor : 0;
  }
  uint64_t more = 0;
  bqresult rv = source->Available(&more);
  if (BQ_SUCCEEDED(rv)) {
    buffered += more;
  }
  if (buffered == 0) {
    return rv;
  }
  *aAvailable = buffered;
  return BQ_OK;
}

bqresult bqBufferedInputStream::StreamStatus() {
  bqCOMPtr<bqIInputStream> source = Source();
  if (!source) {
    return BQ_OK;
  }
  {
    RecursiveMutexAutoLock lock(mBufferMutex);
    // Unread bytes can still be delivered, so a source that has already ended or failed does not
    // show until they are consumed.
    if (mFillPoint > mCursor) {
      return BQ_OK;
    }
  }
  return source->StreamStatus();
}

namespace {

bqresult CopyToCallerBuffer(bqIInputStream*, void* aClosure, const char* aFrom, uint32_t aOffset,
                            uint32_t aCount, uint32_t* aWritten) {
  // The closure is the start of the caller's buffer and aOffset the number of bytes already
  // delivered, so successive segments land one after another.
  memcpy(static_cast<char*>(aClosure) + aOffset, aFrom, aCount);
  *aWritten = aCount;
  return BQ_OK;
}

}  // namespace

// With buffering on, this is ReadSegments with a copying writer. With it off, the read goes
// straight to the source.
bqresult bqBufferedInputStream::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  *aReadCount = 0;
  if (mBufferDisabled) {
    bqCOMPtr<bqIInputStream> source = Source();
    if (!source) {
      return BQ_OK;
    }
    BQ_TRY(source->Read(aBuf, aCount, aReadCount));
    RecursiveMutexAutoLock lock(mBufferMutex);
    // The cursor stays 0 while buffering is off, so advancing the start offset is what keeps Tell
    // correct.
    mBufferStartOffset += *aReadCount;
    if (*aReadCount == 0) {
      mEOF = true;
    }
    return BQ_OK;
  }
  return ReadSegments(CopyToCallerBuffer, aBuf, aCount, aReadCount);
}

// Slides the unread bytes to the front and reads more behind them. With a 64-byte buffer full,
// start 0 and cursor 48, the last 16 bytes move down, the start becomes 48 and up to 48 bytes are
// requested; if 30 arrive, the fill point is 46.
bqresult bqBufferedInputStream::Fill() {
  if (mBufferDisabled) {
    return BQ_OK;
  }
  RecursiveMutexAutoLock lock(mBufferMutex);
  bqCOMPtr<bqIInputStream> source = Source();
  if (!source || !mBuffer) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  const uint32_t unread = mFillPoint > mCursor ? mFillPoint - mCursor : 0;
  if (unread) {
    // Source and destination can overlap, as with 54 unread bytes moving down by 10, so memcpy
    // would not do here.
    memmove(mBuffer.get(), mBuffer.get() + mCursor, unread);
  }
  mBufferStartOffset += mCursor;
  mFillPoint = unread;
  mCursor = 0;
  uint32_t read = 0;
  // The counters already describe the moved bytes, so a failed or blocking read loses no data and
  // leaves the position unchanged.
  BQ_TRY(source->Read(mBuffer.get() + mFillPoint, mBufferSize - mFillPoint, &read));
  if (read == 0) {
    mEOF = true;
  }
  mFillPoint += read;
  return BQ_OK;
}

// Hands buffered bytes to the writer without an extra copy, refilling as needed. For 100 bytes
// with a 64-byte buffer and a source that fills it, the writer gets 64 at offset 0 and then 36 at
// offset 64. A closed stream gives 0 bytes and BQ_OK, which reads as the end.
bqresult bqBufferedInputStream::ReadSegments(bqWriteSegmentFun aWriter, void* aClosure,
                                             uint32_t aCount, uint32_t* aReadCount) {
  *aReadCount = 0;
  if (!mStream) {
    return BQ_OK;
  }
  RecursiveMutexAutoLock lock(mBufferMutex);
  bqresult rv = BQ_OK;
  while (aCount > 0) {
    const uint32_t unread = mFillPoint > mCursor ? mFillPoint - mCursor : 0;
    if (unread) {
      uint32_t consumed = 0;
      // The writer runs with the buffer mutex held, and is offered no more than the caller still
      // wants.
      rv = aWriter(static_cast<bqIInputStream*>(static_cast<bqIBufferedInputStream*>(this)),
                   aClosure, mBuffer.get() + mCursor, *aReadCount, std::min(aCount, unread),
                   &consumed);
      if (BQ_FAILED(rv) || consumed == 0) {
        // A writer that stops (or takes nothing) ends the call; its failure is its own.
        rv = BQ_OK;
        break;
      }
      *aReadCount += consumed;
      mCursor += consumed;
      aCount -= consumed;
      continue;
    }
    if (mBufferDisabled) {
      break;
    }
    if (!Source()) {
      return BQ_ERROR_NOT_INITIALIZED;
    }
    const uint32_t before = mFillPoint - mCursor;
    rv = Fill();
    // Blocking is an error only if nothing was delivered; otherwise the caller gets a short count.
    // Other failures are returned at once, with aReadCount still holding what was delivered.
    if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
      return *aReadCount ? BQ_OK : rv;
    }
    if (BQ_FAILED(rv)) {
      return rv;
    }
    // Fill succeeded but added nothing, which means the source is at its end.
    if (mFillPoint - mCursor == before) {
      break;
    }
  }
  return *aReadCount ? BQ_OK : rv;
}

bqresult bqBufferedInputStream::IsNonBlocking(bool* aNonBlocking) {
  bqCOMPtr<bqIInputStream> source = Source();
  if (!source) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  return source->IsNonBlocking(aNonBlocking);
}

// Waits on the source with this object as the callback, so the caller's callback is later handed
// the buffered stream and not the source. If the source is not asynchronous or the stream is
// closed, the callback is notified right away, through the target if one is given.
bqresult bqBufferedInputStream::AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags,
                                          uint32_t aRequestedCount,
                                          bqIEventTarget* aEventTarget) {
  bqCOMPtr<bqIAsyncInputStream> async;
  if (!mStream || BQ_FAILED(CallQueryInterface(mStream.get(), getter_AddRefs(async)))) {
    if (!aCallback) {
      return BQ_OK;
    }
    bqCOMPtr<bqIInputStreamCallback> callback = aCallback;
    if (aEventTarget) {
      callback = BQ_NewInputStreamReadyEvent("bqBufferedInputStream::OnInputStreamReady",
                                             aCallback, aEventTarget);
    }
    // The callback's own result is not this call's.
    (void)callback->OnInputStreamReady(static_cast<bqIAsyncInputStream*>(this));
    return BQ_OK;
  }
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    // There is one waiter slot. Asking again with the same callback is allowed, a different one is
    // refused while the first is pending, and null clears the slot.
    if (mAsyncWaitCallback && aCallback && mAsyncWaitCallback.get() != aCallback) {
      return BQ_ERROR_FAILURE;
    }
    mAsyncWaitCallback = aCallback;
  }
  // Called after mMutex is released, because a source that answers from within AsyncWait enters
  // OnInputStreamReady, which takes that mutex.
  return async->AsyncWait(aCallback ? static_cast<bqIInputStreamCallback*>(this) : nullptr,
                          aFlags, aRequestedCount, aEventTarget);
}

bqresult bqBufferedInputStream::OnInputStreamReady(bqIAsyncInputStream*) {
  bqCOMPtr<bqIInputStreamCallback> callback;
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    // The slot is emptied under the lock and the callback called outside it, so the callback may
    // call AsyncWait again to wait for more. A wait cancelled meanwhile leaves nothing to call.
    callback = std::move(mAsyncWaitCallback);
  }
  if (!callback) {
    return BQ_OK;
  }
  return callback->OnInputStreamReady(static_cast<bqIAsyncInputStream*>(this));
}

bqresult bqBufferedInputStream::GetCloneable(bool* aCloneable) {
  *aCloneable = false;
  RecursiveMutexAutoLock lock(mBufferMutex);
  // A closed stream has no buffer, and a start offset other than 0 means the position has moved
  // on. Both answer false with BQ_OK, where Clone fails under the same conditions.
  if (!mBuffer || mBufferStartOffset != 0) {
    return BQ_OK;
  }
  bqCOMPtr<bqICloneableInputStream> cloneable;
  if (mStream && BQ_SUCCEEDED(CallQueryInterface(mStream.get(), getter_AddRefs(cloneable)))) {
    return cloneable->GetCloneable(aCloneable);
  }
  return BQ_OK;
}

bqresult bqBufferedInputStream::Clone(bqIInputStream** aClone) {
  *aClone = nullptr;
  RecursiveMutexAutoLock lock(mBufferMutex);
  bqCOMPtr<bqICloneableInputStream> cloneable;
  if (!mBuffer || mBufferStartOffset != 0 || !mStream ||
      BQ_FAILED(CallQueryInterface(mStream.get(), getter_AddRefs(cloneable)))) {
    return BQ_ERROR_FAILURE;
  }
  bool canClone = false;
  if (BQ_FAILED(cloneable->GetCloneable(&canClone)) || !canClone) {
    return BQ_ERROR_FAILURE;
  }
  bqCOMPtr<bqIInputStream> sourceClone;
  BQ_TRY(cloneable->Clone(getter_AddRefs(sourceClone)));
  // The copy gets its own buffer of the same size around the cloned source; no buffered bytes are
  // carried over.
  return BQ_NewBufferedInputStream(aClone, sourceClone, mBufferSize);
}

bqresult bqBufferedInputStream::Length(int64_t* aLength) {
  bqCOMPtr<bqIInputStreamLength> length;
  if (!mStream || BQ_FAILED(CallQueryInterface(mStream.get(), getter_AddRefs(length)))) {
    return BQ_ERROR_FAILURE;
  }
  return length->Length(aLength);
}

// Forwards to a source that can report its length asynchronously, with this object in between. A
// new callback replaces an earlier one, unlike in AsyncWait. For other sources the callback
// receives -1, on the target if given and otherwise before this call returns.
bqresult bqBufferedInputStream::AsyncLengthWait(bqIInputStreamLengthCallback* aCallback,
                                                bqIEventTarget* aEventTarget) {
  bqCOMPtr<bqIAsyncInputStreamLength> async;
  if (mStream && BQ_SUCCEEDED(CallQueryInterface(mStream.get(), getter_AddRefs(async)))) {
    {
      halvane::detail::MutexAutoLock lock(mMutex);
      mAsyncInputStreamLengthCallback = aCallback;
    }
    return async->AsyncLengthWait(
        aCallback ? static_cast<bqIInputStreamLengthCallback*>(this) : nullptr, aEventTarget);
  }
  if (!aCallback) {
    return BQ_OK;
  }
  // The task holds references to the stream and the callback, since both may be released by their
  // owners before the target runs it.
  RefPtr<bqBufferedInputStream> self = this;
  bqCOMPtr<bqIInputStreamLengthCallback> callback = aCallback;
  RefPtr<bqIRunnable> task =
      halvane::NewRunnableFunction("bqBufferedInputStream::AsyncLengthWait", [self, callback] {
        return callback->OnInputStreamLengthReady(
            static_cast<bqIAsyncInputStreamLength*>(self.get()), -1);
      });
  if (aEventTarget) {
    return aEventTarget->Dispatch(std::move(task), 0);
  }
  return task->Run();
}

bqresult bqBufferedInputStream::OnInputStreamLengthReady(bqIAsyncInputStreamLength*,
                                                         int64_t aLength) {
  bqCOMPtr<bqIInputStreamLengthCallback> callback;
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    callback = std::move(mAsyncInputStreamLengthCallback);
  }
  if (!callback) {
    return BQ_OK;
  }
  return callback->OnInputStreamLengthReady(static_cast<bqIAsyncInputStreamLength*>(this),
                                            aLength);
}

// Lends out a pointer into the buffer, one loan at a time, to be ended by PutBuffer. The pointer
// is good until the next Fill, which moves the bytes, or until the stream is closed. Null means
// the request cannot be met from the buffer.
char* bqBufferedInputStream::GetBuffer(uint32_t aLength, uint32_t aAlignMask) {
  if (mGetBufferCount != 0 || mBufferDisabled) {
    return nullptr;
  }
  RecursiveMutexAutoLock lock(mBufferMutex);
  if (!mBuffer) {
    return nullptr;
  }
  // Refills only an empty buffer. A partly read one is not topped up, so a request larger than its
  // remaining bytes gets null.
  if (mFillPoint <= mCursor && BQ_FAILED(Fill())) {
    return nullptr;
  }
  uint32_t unread = mFillPoint > mCursor ? mFillPoint - mCursor : 0;
  char* start = mBuffer.get() + mCursor;
  const uintptr_t misalignment = uintptr_t(start) & aAlignMask;
  if (misalignment) {
    // The mask is an alignment minus one, with the alignment a power of two. With mask 7 and an
    // address ending in 5, the misalignment is 5 and the pad is 8 - 5 = 3 bytes, which count
    // towards the stream position.
    const uint32_t pad = uint32_t(aAlignMask + 1 - misalignment);
    if (pad > unread) {
      return nullptr;
    }
    memset(start, 0, pad);
    mCursor += pad;
    unread -= pad;
    start += pad;
  }
  if (unread < aLength) {
    return nullptr;
  }
  ++mGetBufferCount;
  return start;
}

// The cursor moves here and not in GetBuffer, by the length the caller actually used, which must
// not exceed what was lent. A call without an open loan is ignored.
void bqBufferedInputStream::PutBuffer(char*, uint32_t aLength) {
  RecursiveMutexAutoLock lock(mBufferMutex);
  if (mGetBufferCount && --mGetBufferCount == 0) {
    mCursor += aLength;
  }
}

bqresult bqBufferedInputStream::DisableBuffering() {
  RecursiveMutexAutoLock lock(mBufferMutex);
  if (mGetBufferCount) {
    return BQ_ERROR_UNEXPECTED;
  }
  // Folds the cursor into the start offset so that Tell gives the same answer afterwards: start
  // 100 and cursor 20 become start 120 and cursor 0. An open loan is refused above because its
  // PutBuffer would still move the cursor.
  mBufferStartOffset += mCursor;
  mCursor = 0;
  mFillPoint = 0;
  mBufferDisabled = true;
  return BQ_OK;
}

bqresult bqBufferedInputStream::EnableBuffering() {
  // The counters need no repair: DisableBuffering zeroed the cursor and fill point, and direct
  // reads kept the start offset current.
  mBufferDisabled = false;
  return BQ_OK;
}

bqresult bqBufferedInputStream::GetUnbufferedStream(bqISupports** aStream) {
  RecursiveMutexAutoLock lock(mBufferMutex);
  mBufferStartOffset += mCursor;
  mCursor = 0;
  mFillPoint = 0;
  bqCOMPtr<bqISupports> stream = mStream;
  *aStream = stream.forget();
  return BQ_OK;
}

// True once the position has moved or the buffer holds bytes. Serialization then cannot send the
// source alone, as the bytes already read from it would be missing.
bool bqBufferedInputStream::HasTakenFromSource() {
  RecursiveMutexAutoLock lock(mBufferMutex);
  return mBufferStartOffset != 0 || mFillPoint != 0;
}

void bqBufferedInputStream::MeasureSerialization(uint32_t aMaxSize, uint32_t* aSizeUsed,
                                                 uint32_t* aPipes, uint32_t* aTransferables) {
  *aSizeUsed = *aPipes = *aTransferables = 0;
  // Must make the same choice as Serialize, so that the one pipe counted here is the one used
  // there.
  if (HasTakenFromSource()) {
    *aPipes = 1;
    return;
  }
  if (bqCOMPtr<bqIInputStream> source = Source()) {
    halvane::MeasureStreamParams(source, aMaxSize, aSizeUsed, aPipes, aTransferables);
  }
}

// An untouched stream is sent as its source's parameters plus the buffer size, to be rebuilt on
// the other side. One that has taken bytes is sent through a pipe that reads from this object, so
// buffered data is included.
void bqBufferedInputStream::Serialize(halvane::InputStreamParams& aParams, uint32_t aMaxSize,
                                      uint32_t* aSizeUsed) {
  *aSizeUsed = 0;
  if (HasTakenFromSource()) {
    halvane::WriteStreamParamsAsPipe(static_cast<bqIBufferedInputStream*>(this), aParams);
    return;
  }
  halvane::BufferedInputStreamParams params;
  if (bqCOMPtr<bqIInputStream> source = Source()) {
    params.optionalStream = std::make_unique<halvane::InputStreamParams>();
    halvane::WriteStreamParams(source, *params.optionalStream, aMaxSize, aSizeUsed);
  }
  params.bufferSize = mBufferSize;
  aParams = std::move(params);
}

// Fails for parameters of another kind or a source that cannot be rebuilt. An absent
// optionalStream leaves the source null, which Init refuses, so that also gives false.
bool bqBufferedInputStream::Deserialize(const halvane::InputStreamParams& aParams) {
  const auto* params = aParams.get_if<halvane::BufferedInputStreamParams>();
  if (!params) {
    return false;
  }
  RefPtr<bqIInputStream> source;
  if (params->optionalStream) {
    source = halvane::StreamFromParams(*params->optionalStream);
    if (!source) {
      return false;
    }
  }
  return BQ_SUCCEEDED(Init(source, params->bufferSize));
}

bqresult BQ_NewBufferedInputStream(bqIInputStream** aResult, bqIInputStream* aStream,
                                   uint32_t aBufferSize) {
  *aResult = nullptr;
  RefPtr<bqBufferedInputStream> stream = new bqBufferedInputStream();
  BQ_TRY(stream->Init(aStream, aBufferSize));
  bqCOMPtr<bqIInputStream> in;
  // Goes through QueryInterface rather than a cast, so the returned pointer follows the base path
  // that fits the source. This works only after Init has set the flags.
  BQ_TRY(CallQueryInterface(static_cast<bqIBufferedInputStream*>(stream.get()),
                            getter_AddRefs(in)));
  *aResult = in.forget();
  return BQ_OK;
}

// ---- bqBufferedOutputStream ------------------------------------------------------------------

BQ_IMPL_ADDREF(bqBufferedOutputStream)
BQ_IMPL_RELEASE(bqBufferedOutputStream)

bqresult bqBufferedOutputStream::QueryInterface(const bqIID& aIID, void** aResult) {
  void* found = nullptr;
  if (aIID.Equals(BQ_GET_IID(bqISupports)) || aIID.Equals(BQ_GET_IID(bqIOutputStream)) ||
      aIID.Equals(BQ_GET_IID(bqIBufferedOutputStream))) {
    found = static_cast<bqIBufferedOutputStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqIStreamBufferAccess))) {
    found = static_cast<bqIStreamBufferAccess*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqITellableStream)) ||
             (aIID.Equals(BQ_GET_IID(bqISeekableStream)) && mSeekable)) {
    found = static_cast<bqISeekableStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqISafeOutputStream)) && mSafeStream) {
    found = static_cast<bqISafeOutputStream*>(this);
  }
  *aResult = found;
  if (!found) {
    return BQ_NOINTERFACE;
  }
  AddRef();
  return BQ_OK;
}

// Finish is not called here, so a safe sink that was never finished is closed and not committed.
// Write errors are lost; callers who need them must call Close or Finish themselves.
bqBufferedOutputStream::~bqBufferedOutputStream() {
  bqCOMPtr<bqIOutputStream> sink = Sink();
  if (!sink) {
    return;
  }
  // Dropped without Close: one attempt at writing what is buffered, then the sink is closed.
  {
    RecursiveMutexAutoLock lock(mBufferMutex);
    if (mBuffer && mFillPoint) {
      uint32_t written = 0;
      if (BQ_SUCCEEDED(sink->Write(mBuffer.get(), mFillPoint, &written)) && written) {
        mBufferStartOffset += written;
        memmove(mBuffer.get(), mBuffer.get() + written, mFillPoint - written);
        mFillPoint -= written;
        mCursor = mFillPoint;
      }
    }
  }
  (void)sink->Close();  // nobody is left to hear the answer
  CloseBase();
}

bqCOMPtr<bqIOutputStream> bqBufferedOutputStream::Sink() {
  bqCOMPtr<bqIOutputStream> sink;
  if (mStream) {
    // The stream was stored from a bqIOutputStream, so the answer cannot be refused.
    (void)CallQueryInterface(mStream.get(), getter_AddRefs(sink));
  }
  return sink;
}

bqresult bqBufferedOutputStream::Init(bqIOutputStream* aStream, uint32_t aBufferSize) {
  mSafeStream = nullptr;
  if (aStream) {
    // Only a safe sink answers; the others leave the face off.
    (void)CallQueryInterface(aStream, getter_AddRefs(mSafeStream));
  }
  return InitBase(aStream, aBufferSize);
}

bqresult bqBufferedOutputStream::GetData(bqIOutputStream** aStream) {
  *aStream = Sink().forget();
  return BQ_OK;
}

// Makes one write attempt. If the sink fails, the buffer is untouched and can be flushed again. A
// short write keeps the remainder and returns BQ_ERROR_FAILURE, so success means the buffer is
// empty.
bqresult bqBufferedOutputStream::Flush() {
  bqCOMPtr<bqIOutputStream> sink = Sink();
  RecursiveMutexAutoLock lock(mBufferMutex);
  if (!sink || mFillPoint == 0) {
    return BQ_OK;
  }
  uint32_t written = 0;
  if (const bqresult rv = sink->Write(mBuffer.get(), mFillPoint, &written); BQ_FAILED(rv)) {
    return rv;
  }
  mBufferStartOffset += written;
  if (written == mFillPoint) {
    mCursor = 0;
    mFillPoint = 0;
    return BQ_OK;
  }
  const uint32_t rest = mFillPoint - written;
  // With 100 bytes buffered, the cursor at their end and 60 accepted, the last 40 move to the
  // front and the start offset grows by 60, so the position is still the same and no byte is sent
  // twice.
  memmove(mBuffer.get(), mBuffer.get() + written, rest);
  mCursor = rest;
  mFillPoint = rest;
  return BQ_ERROR_FAILURE;
}

// The sink is closed even if the flush fails, and the flush error wins over the close error
// because it means data was lost. Closing again returns BQ_OK.
bqresult bqBufferedOutputStream::Close() {
  bqCOMPtr<bqIOutputStream> sink = Sink();
  if (!sink) {
    return BQ_OK;
  }
  const bqresult flushed = Flush();
  const bqresult closed = sink->Close();
  mSafeStream = nullptr;
  CloseBase();
  if (BQ_FAILED(flushed)) {
    return flushed;
  }
  return closed;
}

// Flushes and then has the safe sink commit. Whatever the outcome, this stream ends up closed, so
// a failed Finish cannot be retried on it.
bqresult bqBufferedOutputStream::Finish() {
  bqCOMPtr<bqIOutputStream> sink = Sink();
  bqresult flushed = BQ_OK;
  bqresult finished = BQ_OK;
  if (sink) {
    flushed = Flush();
    if (BQ_SUCCEEDED(flushed) && mSafeStream) {
      finished = mSafeStream->Finish();
    } else {
      // A buffer that did not go out whole must not be committed: closing the safe sink
      // throws its temporary file away.
      (void)sink->Close();  // the flush failure is the answer
    }
  }
  mSafeStream = nullptr;
  CloseBase();
  if (BQ_FAILED(flushed)) {
    return flushed;
  }
  return finished;
}

bqresult bqBufferedOutputStream::StreamStatus() {
  bqCOMPtr<bqIOutputStream> sink = Sink();
  return sink ? sink->StreamStatus() : BQ_BASE_STREAM_CLOSED;
}

bqresult bqBufferedOutputStream::IsNonBlocking(bool* aNonBlocking) {
  bqCOMPtr<bqIOutputStream> sink = Sink();
  if (!sink) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  return sink->IsNonBlocking(aNonBlocking);
}

// Copies into the buffer and flushes whenever it is full. Writing 100 bytes to an empty 64-byte
// buffer copies 64, flushes, then copies 36, which stay buffered. If a flush fails after some
// bytes were copied, the result is BQ_OK with a short count, so callers must check aWritten.
bqresult bqBufferedOutputStream::Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) {
  *aWritten = 0;
  if (!mStream) {
    return BQ_BASE_STREAM_CLOSED;
  }
  RecursiveMutexAutoLock lock(mBufferMutex);
  bqresult rv = BQ_OK;
  uint32_t copied = 0;
  while (copied < aCount) {
    const uint32_t room = mBufferSize - mCursor;
    if (room == 0) {
      rv = Flush();
      if (BQ_FAILED(rv)) {
        break;
      }
      continue;
    }
    const uint32_t chunk = std::min(room, aCount - copied);
    memcpy(mBuffer.get() + mCursor, aBuf + copied, chunk);
    mCursor += chunk;
    // After a seek back the cursor can be below the fill point. With 100 valid bytes, writing 10
    // at 20 leaves the cursor at 30 and the fill point at 100, so the later bytes survive.
    mFillPoint = std::max(mFillPoint, mCursor);
    copied += chunk;
  }
  *aWritten = copied;
  return copied ? BQ_OK : rv;
}

namespace {

// Reads from the input stream given as closure straight into the buffer.
bqresult ReadFromInputStream(bqIOutputStream*, void* aClosure, char* aToRawSegment, uint32_t,
                             uint32_t aCount, uint32_t* aReadCount) {
  return static_cast<bqIInputStream*>(aClosure)->Read(aToRawSegment, aCount, aReadCount);
}

}  // namespace

bqresult bqBufferedOutputStream::WriteFrom(bqIInputStream* aFromStream, uint32_t aCount,
                                           uint32_t* aWritten) {
  return WriteSegments(ReadFromInputStream, aFromStream, aCount, aWritten);
}

// Like Write, but the reader puts its bytes straight into the free part of the buffer, saving a
// copy. An error from the reader or a flush is returned only if nothing has been taken yet;
// otherwise the short count is reported with BQ_OK.
bqresult bqBufferedOutputStream::WriteSegments(bqReadSegmentFun aReader, void* aClosure,
                                               uint32_t aCount, uint32_t* aWritten) {
  *aWritten = 0;
  if (!mStream) {
    return BQ_BASE_STREAM_CLOSED;
  }
  RecursiveMutexAutoLock lock(mBufferMutex);
  while (*aWritten < aCount) {
    const uint32_t room = mBufferSize - mCursor;
    if (room == 0) {
      if (const bqresult rv = Flush(); BQ_FAILED(rv)) {
        return *aWritten ? BQ_OK : rv;
      }
      continue;
    }
    uint32_t taken = 0;
    const bqresult rv =
        aReader(this, aClosure, mBuffer.get() + mCursor, *aWritten,
                std::min(room, aCount - *aWritten), &taken);
    if (BQ_FAILED(rv)) {
      return *aWritten ? BQ_OK : rv;
    }
    if (taken == 0) {
      break;  // the reader has nothing more
    }
    mCursor += taken;
    *aWritten += taken;
    mFillPoint = std::max(mFillPoint, mCursor);
  }
  return BQ_OK;
}

// Lends out free space for the caller to fill, with the same single loan and alignment rule as on
// the input side. It flushes only when the buffer is completely full, so a request larger than the
// remaining room gets null.
char* bqBufferedOutputStream::GetBuffer(uint32_t aLength, uint32_t aAlignMask) {
  if (mGetBufferCount != 0 || mBufferDisabled) {
    return nullptr;
  }
  RecursiveMutexAutoLock lock(mBufferMutex);
  if (!mBuffer) {
    return nullptr;
  }
  if (mCursor == mBufferSize && BQ_FAILED(Flush())) {
    return nullptr;
  }
  uint32_t room = mBufferSize - mCursor;
  char* start = mBuffer.get() + mCursor;
  const uintptr_t misalignment = uintptr_t(start) & aAlignMask;
  if (misalignment) {
    const uint32_t pad = uint32_t(aAlignMask + 1 - misalignment);
    if (pad > room) {
      return nullptr;
    }
    // The padding becomes part of the output, so it is zeroed to keep stale buffer contents out of
    // the sink.
    memset(start, 0, pad);
    mCursor += pad;
    room -= pad;
    start += pad;
  }
  if (room < aLength) {
    return nullptr;
  }
  ++mGetBufferCount;
  return start;
}

void bqBufferedOutputStream::PutBuffer(char*, uint32_t aLength) {
  RecursiveMutexAutoLock lock(mBufferMutex);
  if (mGetBufferCount && --mGetBufferCount == 0) {
    mCursor += aLength;
    // Bytes written through the lent pointer become valid only here; without this step Flush would
    // not send them.
    mFillPoint = std::max(mFillPoint, mCursor);
  }
}

bqresult bqBufferedOutputStream::DisableBuffering() {
  RecursiveMutexAutoLock lock(mBufferMutex);
  if (mGetBufferCount) {
    return BQ_ERROR_UNEXPECTED;
  }
  // A failed or partial flush leaves buffering on and the unsent bytes in place.
  BQ_TRY(Flush());
  mBufferDisabled = true;
  return BQ_OK;
}

bqresult bqBufferedOutputStream::EnableBuffering() {
  mBufferDisabled = false;
  return BQ_OK;
}

bqresult bqBufferedOutputStream::GetUnbufferedStream(bqISupports** aStream) {
  *aStream = nullptr;
  RecursiveMutexAutoLock lock(mBufferMutex);
  // Buffered bytes must reach the sink first, or anything the caller writes to it directly would
  // come before them. If the flush fails, the caller gets null and the error.
  if (mFillPoint) {
    BQ_TRY(Flush());
  }
  bqCOMPtr<bqISupports> stream = mStream;
  *aStream = stream.forget();
  return BQ_OK;
}

// The new stream shares ownership of the sink. If allocating the buffer fails, the sink is already
// held, so dropping the new stream closes it.
bqresult BQ_CreateBufferedOutputStream(bqIOutputStream** aResult, bqIOutputStream* aSink,
                                       uint32_t aBufferSize) {
  *aResult = nullptr;
  RefPtr<bqBufferedOutputStream> stream = new bqBufferedOutputStream();
  BQ_TRY(stream->Init(aSink, aBufferSize));
  *aResult = static_cast<bqIBufferedOutputStream*>(stream.forget());
  return BQ_OK;
}

namespace halvane::net {

// Creates the object without a source; Init must follow before it can read. If the interface is
// refused, the local reference is the last one and the object is destroyed on return.
bqresult CreateBufferedInputStream(const bqIID& aIID, void** aResult) {
  RefPtr<bqBufferedInputStream> stream = new bqBufferedInputStream();
  return stream->QueryInterface(aIID, aResult);
}

// The stream returned has no source or buffer yet; a successful Deserialize supplies both through
// Init.
RefPtr<bqIInputStream> NewBufferedInputStreamForDeserialization() {
  RefPtr<bqBufferedInputStream> stream = new bqBufferedInputStream();
  return RefPtr<bqIInputStream>(static_cast<bqIBufferedInputStream*>(stream.get()));
}

bqresult CreateBufferedOutputStream(const bqIID& aIID, void** aResult) {
  RefPtr<bqBufferedOutputStream> stream = new bqBufferedOutputStream();
  return stream->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net

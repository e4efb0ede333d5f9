/*
 * Collects small writes in a fixed-size buffer and passes them to a sink when the buffer is full
 * or when the stream is flushed, moved, closed or finished. A non-null mSink marks the stream as
 * open: Init sets it, while Close and a Finish on a safe sink clear it. Buffered bytes belong
 * directly after the sink's own position, so position calls either write them out first or count
 * them in.
 */
#include "vazazar/base/bqSafeFileOutputStream.h"

#include <string.h>

#include <algorithm>

#include "kelcom/streams/bqIInputStream.h"

// ---- bqBufferedOutputStream ------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqBufferedOutputStream, bqIBufferedOutputStream, bqIOutputStream,
                  bqISafeOutputStream, bqISeekableStream, bqITellableStream)

bqBufferedOutputStream::~bqBufferedOutputStream() {
  // Null after Close or Finish, and after an Init that failed, so the sink is not closed from here
  // in those cases.
  if (mSink) {
    // A stream dropped without Close: what was buffered goes out as Close would send it.
    (void)Close();
  }
}

bqresult bqBufferedOutputStream::Init(bqIOutputStream* aStream, uint32_t aBufferSize) {
  // A zero size has to be refused: Write would find no room, copy nothing and loop forever.
  if (!aStream || aBufferSize == 0) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (mSink) {
    return BQ_ERROR_ALREADY_INITIALIZED;
  }
  mSink = aStream;
  mBuffer.resize(aBufferSize);
  mFill = 0;
  return BQ_OK;
}

// Does not write the buffer out first, so the returned sink may lag behind what has been written
// to this stream.
bqresult bqBufferedOutputStream::GetData(bqIOutputStream** aStream) {
  bqCOMPtr<bqIOutputStream> sink = mSink;
  *aStream = sink.forget();
  return BQ_OK;
}

bqresult bqBufferedOutputStream::FlushBuffer() {
  uint32_t offset = 0;
  // The sink may take less than it is offered. With 10 bytes buffered and 4 accepted, the next
  // round offers the remaining 6 from offset 4.
  while (offset < mFill) {
    uint32_t written = 0;
    bqresult rv = mSink->Write(mBuffer.data() + offset, mFill - offset, &written);
    // A success that wrote nothing counts as a failure, since retrying it might never end.
    if (BQ_FAILED(rv) || written == 0) {
      if (BQ_SUCCEEDED(mWriteResult)) {
        mWriteResult = BQ_FAILED(rv) ? rv : BQ_ERROR_FAILURE;
      }
      mFill = 0;
      return mWriteResult;
    }
    offset += written;
  }
  mFill = 0;
  return BQ_OK;
}

bqresult bqBufferedOutputStream::Close() {
  if (!mSink) {
    return BQ_OK;
  }
  bqresult rv = FlushBuffer();
  bqresult closed = mSink->Close();
  mSink = nullptr;
  return BQ_FAILED(rv) ? rv : closed;
}

bqresult bqBufferedOutputStream::Flush() {
  if (!mSink) {
    return BQ_BASE_STREAM_CLOSED;
  }
  bqresult rv = FlushBuffer();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return mSink->Flush();
}

bqresult bqBufferedOutputStream::StreamStatus() {
  return mSink ? mSink->StreamStatus() : BQ_BASE_STREAM_CLOSED;
}

bqresult bqBufferedOutputStream::Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) {
  *aWritten = 0;
  if (!mSink) {
    return BQ_BASE_STREAM_CLOSED;
  }
  while (*aWritten < aCount) {
    // A full buffer is sent only when more bytes arrive. With size 8 and 6 bytes held, a write of
    // 5 copies 2, flushes 8, then copies 3 and leaves mFill at 3.
    if (mFill == mBuffer.size()) {
      bqresult rv = FlushBuffer();
      if (BQ_FAILED(rv)) {
        return rv;
      }
    }
    const uint32_t room = uint32_t(mBuffer.size()) - mFill;
    const uint32_t chunk = std::min(room, aCount - *aWritten);
    memcpy(mBuffer.data() + mFill, aBuf + *aWritten, chunk);
    mFill += chunk;
    *aWritten += chunk;
  }
  return BQ_OK;
}

bqresult bqBufferedOutputStream::WriteFrom(bqIInputStream*, uint32_t, uint32_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqBufferedOutputStream::WriteSegments(bqReadSegmentFun, void*, uint32_t, uint32_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqBufferedOutputStream::IsNonBlocking(bool* aNonBlocking) {
  *aNonBlocking = false;
  return BQ_OK;
}

bqresult bqBufferedOutputStream::Finish() {
  if (!mSink) {
    return BQ_BASE_STREAM_CLOSED;
  }
  bqCOMPtr<bqISafeOutputStream> safe;
  // Checked before anything is written or released, so with an unsafe sink the stream stays open
  // and its buffer intact.
  if (BQ_FAILED(CallQueryInterface(mSink.get(), getter_AddRefs(safe))) || !safe) {
    return BQ_ERROR_NO_INTERFACE;
  }
  bqresult rv = FlushBuffer();
  // Taking the sink out of the member marks the stream closed, so the destructor will not call
  // Close on a sink that was finished.
  bqCOMPtr<bqIOutputStream> sink = std::move(mSink);
  if (BQ_FAILED(rv)) {
    // The sink is thrown away: the target keeps its old contents.
    (void)sink->Close();
    return rv;
  }
  return safe->Finish();
}

bqresult bqBufferedOutputStream::SinkSeekable(bqISeekableStream** aResult) {
  *aResult = nullptr;
  if (!mSink) {
    return BQ_BASE_STREAM_CLOSED;
  }
  if (BQ_FAILED(CallQueryInterface(mSink.get(), aResult)) || !*aResult) {
    return BQ_ERROR_NO_INTERFACE;
  }
  return BQ_OK;
}

bqresult bqBufferedOutputStream::Seek(int32_t aWhence, int64_t aOffset) {
  bqCOMPtr<bqISeekableStream> seekable;
  // Comes before the flush, so a sink that cannot seek leaves the buffer as it was.
  BQ_TRY(SinkSeekable(getter_AddRefs(seekable)));
  // The buffered bytes belong at the old position; moving the sink first would put them at the new
  // one.
  BQ_TRY(FlushBuffer());
  return seekable->Seek(aWhence, aOffset);
}

bqresult bqBufferedOutputStream::Tell(int64_t* aResult) {
  *aResult = 0;
  bqCOMPtr<bqISeekableStream> seekable;
  BQ_TRY(SinkSeekable(getter_AddRefs(seekable)));
  int64_t position = 0;
  BQ_TRY(seekable->Tell(&position));
  *aResult = position + mFill;
  return BQ_OK;
}

bqresult bqBufferedOutputStream::SetEOF() {
  bqCOMPtr<bqISeekableStream> seekable;
  BQ_TRY(SinkSeekable(getter_AddRefs(seekable)));
  // The end must fall after the buffered bytes, so they go to the sink before it is cut.
  BQ_TRY(FlushBuffer());
  return seekable->SetEOF();
}

bqresult BQ_CreateBufferedOutputStream(bqIOutputStream** aResult, bqIOutputStream* aSink,
                                       uint32_t aBufferSize) {
  *aResult = nullptr;
  RefPtr<bqBufferedOutputStream> stream = new bqBufferedOutputStream();
  bqresult rv = stream->Init(aSink, aBufferSize);
  // A failed Init has not stored the sink, so dropping the stream here leaves the caller's sink
  // open.
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = static_cast<bqIBufferedOutputStream*>(stream.forget());
  return BQ_OK;
}

/*
 * Copies bytes into one fixed block from a buffer, an input stream or a segment reader. Each write
 * method passes its own copy step to WriteWith, which picks the free range under the lock, runs
 * the copy unlocked and locks again to advance the offset. While the copy runs it is the mWriting
 * flag, not the lock, that turns away a second writer or a Close.
 */
#include "kelcom/streams/FixedSizeOutputStream.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/streams/bqIInputStream.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane {

BQ_IMPL_ISUPPORTS(FixedSizeOutputStream, bqIOutputStream)

RefPtr<FixedSizeOutputStream> FixedSizeOutputStream::Create(size_t aSize) {
  // calloc may return null for a size of 0, which would look like a failed allocation, so one byte
  // is requested instead. The stream still records size 0 and accepts nothing.
  char* data = static_cast<char*>(calloc(aSize ? aSize : 1, 1));
  if (!data) {
    return nullptr;
  }
  return RefPtr<FixedSizeOutputStream>(new FixedSizeOutputStream(data, aSize, true));
}

RefPtr<FixedSizeOutputStream> FixedSizeOutputStream::CreateOver(std::span<char> aBlock) {
  return RefPtr<FixedSizeOutputStream>(
      new FixedSizeOutputStream(aBlock.data(), aBlock.size(), false));
}

FixedSizeOutputStream::~FixedSizeOutputStream() {
  if (mOwned) {
    free(mData);
  }
}

bqresult FixedSizeOutputStream::Close() {
  detail::MutexAutoLock lock(mLock);
  if (mWriting) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  mClosed = true;
  return BQ_OK;
}

bqresult FixedSizeOutputStream::StreamStatus() {
  detail::MutexAutoLock lock(mLock);
  return mClosed ? BQ_BASE_STREAM_CLOSED : BQ_OK;
}

bqresult FixedSizeOutputStream::IsNonBlocking(bool* aNonBlocking) {
  *aNonBlocking = true;
  return BQ_OK;
}

template <class Copy>
bqresult FixedSizeOutputStream::WriteWith(uint32_t aCount, uint32_t* aWritten, Copy&& aCopy) {
  char* target;
  uint32_t room;
  {
    detail::MutexAutoLock lock(mLock);
    if (mWriting) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    if (mClosed) {
      return BQ_BASE_STREAM_CLOSED;
    }
    *aWritten = 0;
    if (mOffset >= mSize) {
      return BQ_OK;
    }
    mWriting = true;
    target = mData + mOffset;
    // With a size of 10, an offset of 7 and a count of 8, room is 3. It never exceeds aCount, so
    // the cast loses nothing.
    room = uint32_t(mSize - mOffset < aCount ? mSize - mOffset : aCount);
  }
  uint32_t written = 0;
  const bool copied = aCopy(target, room, &written);
  detail::MutexAutoLock lock(mLock);
  mWriting = false;
  // Caps the count a source reports, which keeps mOffset within mSize as WrittenData asserts.
  written = written < room ? written : room;
  // The count is the source's own; only a successful copy moves the offset. A failing source is
  // not reported: the stream took what it could.
  *aWritten = written;
  if (copied) {
    mOffset += written;
  }
  return BQ_OK;
}

bqresult FixedSizeOutputStream::Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) {
  return WriteWith(aCount, aWritten, [&](char* aTarget, uint32_t aRoom, uint32_t* aDone) {
    memcpy(aTarget, aBuf, aRoom);
    *aDone = aRoom;
    return true;
  });
}

bqresult FixedSizeOutputStream::WriteFrom(bqIInputStream* aFromStream, uint32_t aCount,
                                          uint32_t* aWritten) {
  return WriteWith(aCount, aWritten, [&](char* aTarget, uint32_t aRoom, uint32_t* aDone) {
    // A failed read leaves the offset alone, so the next write starts at the same place.
    return BQ_SUCCEEDED(aFromStream->Read(aTarget, aRoom, aDone));
  });
}

bqresult FixedSizeOutputStream::WriteSegments(bqReadSegmentFun aReader, void* aClosure,
                                              uint32_t aCount, uint32_t* aWritten) {
  return WriteWith(aCount, aWritten, [&](char* aTarget, uint32_t aRoom, uint32_t* aDone) {
    // The reader is called once per write, with the whole room as a single segment, hence offset
    // 0.
    return BQ_SUCCEEDED(aReader(this, aClosure, aTarget, 0, aRoom, aDone));
  });
}

SubstringView<char> FixedSizeOutputStream::WrittenData() {
  detail::MutexAutoLock lock(mLock);
  HLV_RELEASE_ASSERT(mOffset <= mSize);
  // The view points into the block itself, so it must not outlive that block.
  return SubstringView<char>(mData, mOffset);
}

}  // namespace halvane

/*
 * Holds written bytes in equal-sized segments in memory and lets several independent readers go
 * over them, even while a write is open. The store is its own output stream: GetOutputStream cuts
 * the content at the start position and opens the write, Write appends, and Close trims the last
 * segment. Each reader keeps a reference to the store and its own position, and takes the store's
 * mutex to look at the length or fetch a segment. While a reader's callback uses a segment, a
 * borrow count stops the store from trimming, resizing or removing segments. Init must succeed
 * before streams can be handed out.
 */
#include "kelcom/streams/bqStorageStream.h"

#include <string.h>

#include <memory>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/StreamWrapperSupport.h"
#include "kelcom/streams/bqICloneableInputStream.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "kelcom/streams/bqSegmentRing.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane {
namespace {

using detail::MutexImpl;
using detail::MutexAutoLock;

LazyLogModuleHandle sStorageStreamLog("bqStorageStream");
#define STORAGE_LOG(...) HLV_LOG(sStorageStreamLog, LogLevel::Debug, __VA_ARGS__)

class bqStorageInputStream;

class bqStorageStreamImpl final : public bqIStorageStream, public bqIOutputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqStorageStreamImpl() {
    STORAGE_LOG("Creating bqStorageStream [%p].\n", static_cast<void*>(this));
  }

  // bqIStorageStream
  bqresult Init(uint32_t aSegmentSize, uint32_t aMaxSize) override {
    MutexAutoLock lock(mMutex);
    mSegmentedBuffer = std::make_unique<bqSegmentRing>();
    mSegmentSize = aSegmentSize;
    mSegmentSizeLog2 = 0;
    // Counts the shifts that bring the size down to 1, so 4096 gives 12. Positions can then be
    // split with a shift for the segment number and a mask for the offset, which is why only
    // powers of two are accepted below.
    for (uint32_t size = aSegmentSize; size > 1; size >>= 1) {
      ++mSegmentSizeLog2;
    }
    mMaxSize = aMaxSize;
    if (aSegmentSize == 0 || (aSegmentSize & (aSegmentSize - 1))) {
      return BQ_ERROR_INVALID_ARG;
    }
    mSegmentedBuffer->Init(aSegmentSize);
    // Set only once the size has passed the check, so a store whose first Init was refused keeps
    // answering BQ_ERROR_NOT_INITIALIZED.
    mRingReady = true;
    return BQ_OK;
  }
  bqresult GetOutputStream(int32_t aStartPosition, bqIOutputStream** aOutputStream) override;
  bqresult NewInputStream(int32_t aStartPosition, bqIInputStream** aInputStream) override;
  bqresult GetLength(uint32_t* aLength) override {
    MutexAutoLock lock(mMutex);
    *aLength = mLogicalLength;
    return BQ_OK;
  }
  bqresult SetLength(uint32_t aLength) override {
    MutexAutoLock lock(mMutex);
    return TruncateLocked(aLength);
  }
  bqresult GetWriteInProgress(bool* aWriteInProgress) override {
    MutexAutoLock lock(mMutex);
    *aWriteInProgress = mWriteInProgress;
    return BQ_OK;
  }

  // bqIOutputStream
  bqresult Close() override;
  bqresult Flush() override { return BQ_OK; }
  bqresult StreamStatus() override {
    MutexAutoLock lock(mMutex);
    return mRingReady ? BQ_OK : BQ_ERROR_NOT_INITIALIZED;
  }
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteFrom(bqIInputStream*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult WriteSegments(bqReadSegmentFun, void*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = false;
    return BQ_OK;
  }

 private:
  friend class bqStorageInputStream;
  ~bqStorageStreamImpl() = default;

  bqresult SeekWrite(int32_t aPosition);
  bqresult TruncateLocked(uint32_t aLength);

  MutexImpl mMutex;  // guards every field below; the input streams take it to read them
  std::unique_ptr<bqSegmentRing> mSegmentedBuffer;
  // The ring was initialised with a valid segment size.
  bool mRingReady = false;
  uint32_t mSegmentSize = 0;
  uint32_t mSegmentSizeLog2 = 0;
  bool mWriteInProgress = false;
  // Index of the newest segment, -1 when there is none. Segments are only removed from the end
  // here, so it also serves as the index for GetSegment. It must change together with each append
  // and removal.
  int32_t mLastSegmentNum = -1;
  // Next byte to write and the end of the segment being filled. When the two are equal, both null
  // included, the next Write appends a segment.
  char* mWriteCursor = nullptr;
  char* mSegmentEnd = nullptr;
  uint32_t mMaxSize = 0;
  // Bytes stored, which can be less than the segments have room for.
  uint32_t mLogicalLength = 0;
  // Number of reader callbacks now using a segment's memory outside the mutex. While it is above
  // zero, truncation and opening a write are refused and Close leaves the last segment untrimmed.
  uint32_t mActiveSegmentBorrows = 0;
};

BQ_IMPL_ISUPPORTS(bqStorageStreamImpl, bqIStorageStream, bqIOutputStream)

class bqStorageInputStream final : public bqIInputStream,
                                   public bqISeekableStream,
                                   public bqISerializableInputStream,
                                   public bqICloneableInputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqStorageInputStream(bqStorageStreamImpl* aStore, uint32_t aSegmentSize)
      : mStorageStream(aStore), mSegmentSize(aSegmentSize) {}

  bqresult Close() override {
    mStatus = BQ_BASE_STREAM_CLOSED;
    return BQ_OK;
  }
  bqresult Available(uint64_t* aAvailable) override {
    *aAvailable = 0;
    if (BQ_FAILED(mStatus)) {
      return mStatus;
    }
    MutexAutoLock lock(mStorageStream->mMutex);
    *aAvailable = mStorageStream->mLogicalLength - mLogicalCursor;
    return BQ_OK;
  }
  bqresult StreamStatus() override { return mStatus; }
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override {
    // The destination buffer travels as the closure, so Read follows the same rules for closure,
    // end of data and blocking as ReadSegments.
    return ReadSegments(BQ_CopySegmentToBuffer, aBuf, aCount, aReadCount);
  }
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = true;
    return BQ_OK;
  }

  bqresult Seek(int32_t aWhence, int64_t aOffset) override;
  bqresult Tell(int64_t* aResult) override {
    if (BQ_FAILED(mStatus)) {
      return mStatus;
    }
    *aResult = mLogicalCursor;
    return BQ_OK;
  }
  bqresult SetEOF() override { return BQ_ERROR_NOT_IMPLEMENTED; }

  bqresult GetCloneable(bool* aCloneable) override {
    *aCloneable = true;
    return BQ_OK;
  }
  bqresult Clone(bqIInputStream** aClone) override {
    // The clone is a new reader at the current position with its own status, so closing either one
    // leaves the other open.
    return mStorageStream->NewInputStream(static_cast<int32_t>(mLogicalCursor), aClone);
  }

  void MeasureSerialization(uint32_t aMaxSize, uint32_t* aSizeUsed, uint32_t* aPipes,
                            uint32_t*) override {
    const uint32_t remaining = Remaining();
    // The limit is exclusive and matches the test in Serialize: with a maximum of 1000, 999 bytes
    // are sent inline and 1000 bytes need a pipe.
    if (remaining < aMaxSize) {
      *aSizeUsed = remaining;
    } else {
      *aPipes = 1;
    }
  }
  void Serialize(InputStreamParams& aParams, uint32_t aMaxSize, uint32_t* aSizeUsed) override;
  // The receiving side rebuilds a string input stream instead.
  bool Deserialize(const InputStreamParams&) override { return false; }

  // Positions at aPosition; the store's mutex is held.
  void SeekLocked(uint32_t aPosition);

 private:
  ~bqStorageInputStream() = default;

  uint32_t Remaining() {
    if (BQ_FAILED(mStatus)) {
      return 0;
    }
    MutexAutoLock lock(mStorageStream->mMutex);
    return mStorageStream->mLogicalLength - mLogicalCursor;
  }

  RefPtr<bqStorageStreamImpl> mStorageStream;
  // Offset of the next byte within segment mSegmentNum. mReadCursor, mSegmentEnd and mSegmentNum
  // describe the same place as mLogicalCursor and must move with it. The mutex does not cover a
  // reader's own fields during ReadSegments, so calls on one reader must not overlap.
  uint32_t mReadCursor = 0;
  // End of the bytes known to be readable in the current segment. It is a remembered value,
  // brought up to date when the read cursor reaches it, so it may lag behind the writer.
  uint32_t mSegmentEnd = 0;
  uint32_t mSegmentNum = 0;
  uint32_t mSegmentSize;
  uint32_t mLogicalCursor = 0;
  bqresult mStatus = BQ_OK;
};

BQ_IMPL_ISUPPORTS(bqStorageInputStream, bqIInputStream, bqISeekableStream, bqITellableStream,
                  bqISerializableInputStream, bqICloneableInputStream)

// ---- the store ----

bqresult bqStorageStreamImpl::GetOutputStream(int32_t aStartPosition,
                                              bqIOutputStream** aOutputStream) {
  if (!aOutputStream) {
    return BQ_ERROR_INVALID_ARG;
  }
  MutexAutoLock lock(mMutex);
  if (!mRingReady) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // One writer at a time, and no borrowed segments, because the steps below may free or move the
  // last block.
  if (mWriteInProgress || mActiveSegmentBorrows) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqresult rv = SeekWrite(aStartPosition);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Close may have trimmed the last segment: give it its full size back.
  if (mLastSegmentNum >= 0 && mSegmentedBuffer->ReallocLastSegment(mSegmentSize)) {
    // Resizing may have moved the block, so the write cursors are worked out again from its new
    // address. The content was already cut to this position, so the second call removes nothing
    // more.
    rv = SeekWrite(aStartPosition);
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  AddRef();
  *aOutputStream = static_cast<bqIOutputStream*>(this);
  // Set only after both seeks, since TruncateLocked refuses to run while a write is in progress.
  mWriteInProgress = true;
  return BQ_OK;
}

bqresult bqStorageStreamImpl::Close() {
  MutexAutoLock lock(mMutex);
  if (!mRingReady) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  mWriteInProgress = false;
  // Bytes used in a partly filled last segment: with 4096-byte segments and a length of 5000 this
  // is 904, and the block shrinks to that. Zero means the last segment is full or the store is
  // empty. Trimming can move the block, so it is skipped while a reader is using one.
  const uint32_t used = mLogicalLength & (mSegmentSize - 1);
  if (used && !mActiveSegmentBorrows) {
    (void)mSegmentedBuffer->ReallocLastSegment(used);
  }
  mWriteCursor = nullptr;
  mSegmentEnd = nullptr;
  STORAGE_LOG("bqStorageStream [%p] Close mWriteCursor=%p mSegmentEnd=%p\n",
              static_cast<void*>(this), static_cast<void*>(mWriteCursor),
              static_cast<void*>(mSegmentEnd));
  return BQ_OK;
}

bqresult bqStorageStreamImpl::Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) {
  if (!aWritten || !aBuf) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aWritten = 0;
  MutexAutoLock lock(mMutex);
  if (!mRingReady) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (mLogicalLength >= mMaxSize) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  STORAGE_LOG("bqStorageStream [%p] Write mWriteCursor=%p mSegmentEnd=%p aCount=%d\n",
              static_cast<void*>(this), static_cast<void*>(mWriteCursor),
              static_cast<void*>(mSegmentEnd), aCount);
  // A write that crosses the maximum is cut short and still succeeds: with a maximum of 10000 and
  // 9000 bytes stored, a write of 3000 stores 1000. The next write then fails at the check above.
  if (aCount > mMaxSize - mLogicalLength) {
    aCount = mMaxSize - mLogicalLength;
  }

  const char* readCursor = aBuf;
  uint32_t remaining = aCount;
  bqresult rv = BQ_OK;
  // An empty write into an empty store still creates the first segment.
  while (remaining || !mSegmentedBuffer->GetSegmentCount()) {
    if (mWriteCursor == mSegmentEnd) {
      // Appending while a reader borrows a segment is allowed: growing the ring reallocates only
      // its array of pointers, and the segments themselves stay where they are.
      char* segment = mSegmentedBuffer->AppendNewSegment();
      if (!segment) {
        // Both cursors become null, hence equal, so a later Write tries the allocation again.
        // Bytes copied before the failure stay stored and are reported through aWritten along with
        // the error.
        mWriteCursor = mSegmentEnd = nullptr;
        rv = BQ_ERROR_OUT_OF_MEMORY;
        break;
      }
      ++mLastSegmentNum;
      mWriteCursor = segment;
      mSegmentEnd = segment + mSegmentSize;
      STORAGE_LOG("bqStorageStream [%p] Write (new seg) mWriteCursor=%p mSegmentEnd=%p\n",
                  static_cast<void*>(this), static_cast<void*>(mWriteCursor),
                  static_cast<void*>(mSegmentEnd));
    }
    const uint32_t room = static_cast<uint32_t>(mSegmentEnd - mWriteCursor);
    const uint32_t count = room < remaining ? room : remaining;
    memcpy(mWriteCursor, readCursor, count);
    remaining -= count;
    readCursor += count;
    mWriteCursor += count;
    STORAGE_LOG("bqStorageStream [%p] Writing mWriteCursor=%p mSegmentEnd=%p count=%d\n",
                static_cast<void*>(this), static_cast<void*>(mWriteCursor),
                static_cast<void*>(mSegmentEnd), count);
  }

  *aWritten = aCount - remaining;
  // The length grows only after the bytes have been copied, and under the same lock, so a reader
  // never sees a length that covers unwritten data.
  mLogicalLength += *aWritten;
  STORAGE_LOG("bqStorageStream [%p] Wrote mWriteCursor=%p mSegmentEnd=%p numWritten=%d\n",
              static_cast<void*>(this), static_cast<void*>(mWriteCursor),
              static_cast<void*>(mSegmentEnd), *aWritten);
  return rv;
}

bqresult bqStorageStreamImpl::NewInputStream(int32_t aStartPosition,
                                             bqIInputStream** aInputStream) {
  MutexAutoLock lock(mMutex);
  if (!mRingReady) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // A start equal to the length is valid: such a reader has nothing to read yet but picks up bytes
  // written later.
  if (aStartPosition < 0 || uint32_t(aStartPosition) > mLogicalLength) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqStorageInputStream> stream = new bqStorageInputStream(this, mSegmentSize);
  // SeekLocked expects the mutex to be held, as it is here. It also fills in the cursors a fresh
  // reader needs to start in the middle.
  stream->SeekLocked(uint32_t(aStartPosition));
  *aInputStream = static_cast<bqIInputStream*>(stream.forget());
  return BQ_OK;
}

bqresult bqStorageStreamImpl::SeekWrite(int32_t aPosition) {
  if (!mRingReady) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // -1 stands for the current end, so the write appends to what is stored. Any other position
  // discards the bytes from there on.
  if (aPosition == -1) {
    aPosition = static_cast<int32_t>(mLogicalLength);
  }
  if (aPosition < 0 || uint32_t(aPosition) > mLogicalLength) {
    return BQ_ERROR_INVALID_ARG;
  }
  (void)TruncateLocked(uint32_t(aPosition));

  if (aPosition == 0) {
    // No segments are left after truncation to zero, so equal null cursors make the first Write
    // append one.
    mWriteCursor = mSegmentEnd = nullptr;
  } else {
    char* segment = mSegmentedBuffer->GetSegment(uint32_t(mLastSegmentNum));
    mSegmentEnd = segment + mSegmentSize;
    const uint32_t offset = uint32_t(aPosition) & (mSegmentSize - 1);
    // With 4096-byte segments, position 8192 leaves segments 0 and 1; the shift gives 2, which is
    // past the last, so the cursor goes to the end of segment 1. Position 5000 gives offset 904
    // inside segment 1.
    const int32_t segmentNum = aPosition >> mSegmentSizeLog2;
    // At a segment boundary the next write appends a new segment.
    mWriteCursor = offset == 0 && segmentNum > mLastSegmentNum ? mSegmentEnd : segment + offset;
  }
  STORAGE_LOG("bqStorageStream [%p] Seek mWriteCursor=%p mSegmentEnd=%p\n",
              static_cast<void*>(this), static_cast<void*>(mWriteCursor),
              static_cast<void*>(mSegmentEnd));
  return BQ_OK;
}

bqresult bqStorageStreamImpl::TruncateLocked(uint32_t aLength) {
  if (!mRingReady) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (mWriteInProgress || mActiveSegmentBorrows) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  if (aLength > mLogicalLength) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Finds the last segment still needed. With 4096-byte segments, a length of 5000 needs segment
  // 1. A length of 8192 shifts to 2 but ends exactly at a boundary, so it also needs only segment
  // 1, and a length of 0 gives -1, which removes them all.
  int32_t newLastSegmentNum = static_cast<int32_t>(aLength >> mSegmentSizeLog2);
  if ((aLength & (mSegmentSize - 1)) == 0) {
    --newLastSegmentNum;
  }
  bqSegmentRing::SegmentList<16> released;
  // Segments are detached first and freed together, so a long list can go to the background task.
  while (newLastSegmentNum < mLastSegmentNum) {
    released.AppendElement(mSegmentedBuffer->DeleteLastSegment());
    --mLastSegmentNum;
  }
  mLogicalLength = aLength;
  bqSegmentRing::ReleaseSegments(released);
  return BQ_OK;
}

// ---- the readers ----

void bqStorageInputStream::SeekLocked(uint32_t aPosition) {
  const uint32_t length = mStorageStream->mLogicalLength;
  // With nothing stored there is no segment to point at. A new reader's zero cursors already fit
  // the first byte that will be written.
  if (length == 0) {
    return;
  }
  // With 4096-byte segments and 5000 bytes stored, position 4096 gives segment 1, offset 0 and a
  // segment end of 904, because fewer bytes remain than the segment could hold.
  mSegmentNum = aPosition >> mStorageStream->mSegmentSizeLog2;
  mReadCursor = aPosition & (mSegmentSize - 1);
  const uint32_t available = length - aPosition;
  const uint32_t inSegment = mSegmentSize - mReadCursor;
  mSegmentEnd = mReadCursor + (available < inSegment ? available : inSegment);
  mLogicalCursor = aPosition;
}

bqresult bqStorageInputStream::ReadSegments(bqWriteSegmentFun aWriter, void* aClosure,
                                            uint32_t aCount, uint32_t* aReadCount) {
  *aReadCount = 0;
  // A closed reader reports success with zero bytes, which callers take as the end of the data.
  // Available and Tell return the closed status instead.
  if (mStatus == BQ_BASE_STREAM_CLOSED) {
    return BQ_OK;
  }
  if (BQ_FAILED(mStatus)) {
    return mStatus;
  }

  uint32_t remaining = aCount;
  while (remaining) {
    const char* segment;
    {
      MutexAutoLock lock(mStorageStream->mMutex);
      if (mReadCursor == mSegmentEnd) {
        const uint32_t available = mStorageStream->mLogicalLength - mLogicalCursor;
        if (!available) {
          break;
        }
        // Move on only from a full segment: the writer may have added to a partial one
        // since this reader reached its end.
        if (mReadCursor == mSegmentSize) {
          ++mSegmentNum;
          mReadCursor = 0;
        }
        // Takes in bytes added since the last look. A reader that stopped at 1000 in a 4096-byte
        // segment, after 500 more were written, keeps its offset and gets a new end of 1500.
        const uint32_t inSegment = mSegmentSize - mReadCursor;
        mSegmentEnd = mReadCursor + (available < inSegment ? available : inSegment);
      }
      segment = mStorageStream->mSegmentedBuffer->GetSegment(mSegmentNum);
      // The count rises under the same lock that fetched the pointer, so no truncation or trim can
      // come between the two.
      ++mStorageStream->mActiveSegmentBorrows;
    }

    const uint32_t inSegment = mSegmentEnd - mReadCursor;
    const uint32_t offered = remaining < inSegment ? remaining : inSegment;
    uint32_t count = 0;
    // The callback runs without the mutex, so a slow consumer does not hold up the writer or other
    // readers. It gets the number of bytes already delivered as its offset, and at most the rest
    // of one segment.
    bqresult rv = aWriter(static_cast<bqIInputStream*>(this), aClosure, segment + mReadCursor,
                          aCount - remaining, offered, &count);
    // A failure or a count of zero ends the loop. The callback's error is not passed on; the
    // caller sees only how many bytes were consumed. Taking less than was offered is fine, and the
    // rest is offered again.
    const bool advanced = BQ_SUCCEEDED(rv) && count;
    if (advanced) {
      // A larger count would push the cursors past the bytes offered and wrap the unsigned
      // remaining count.
      HLV_RELEASE_ASSERT(count <= offered);
      mReadCursor += count;
      mLogicalCursor += count;
      remaining -= count;
    }
    {
      MutexAutoLock lock(mStorageStream->mMutex);
      // Reached whether or not the callback succeeded. A borrow left behind would block every
      // later truncation and write opening.
      --mStorageStream->mActiveSegmentBorrows;
    }
    if (!advanced) {
      break;
    }
  }

  *aReadCount = aCount - remaining;
  bool writeInProgress = false;
  // A getter of a flag cannot fail.
  (void)mStorageStream->GetWriteInProgress(&writeInProgress);
  if (*aReadCount == 0 && writeInProgress) {
    return BQ_BASE_STREAM_WOULD_BLOCK;
  }
  return BQ_OK;
}

bqresult bqStorageInputStream::Seek(int32_t aWhence, int64_t aOffset) {
  if (BQ_FAILED(mStatus)) {
    return mStatus;
  }
  MutexAutoLock lock(mStorageStream->mMutex);
  int64_t target = aOffset;
  switch (aWhence) {
    case BQ_SEEK_SET:
      break;
    case BQ_SEEK_CUR:
      target += mLogicalCursor;
      break;
    case BQ_SEEK_END:
      // The offset is added to the length, so going back from the end takes a negative value: with
      // 5000 bytes stored, -904 leads to 4096.
      target += mStorageStream->mLogicalLength;
      break;
    default:
      return BQ_ERROR_UNEXPECTED;
  }
  if (target == int64_t(mLogicalCursor)) {
    return BQ_OK;
  }
  // Every target outside the stored bytes fails, however far out it lies.
  if (target < 0 || target > int64_t(mStorageStream->mLogicalLength)) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The range check above also makes the narrowing to 32 bits lossless.
  SeekLocked(static_cast<uint32_t>(target));
  return BQ_OK;
}

void bqStorageInputStream::Serialize(InputStreamParams& aParams, uint32_t aMaxSize,
                                     uint32_t* aSizeUsed) {
  const uint32_t remaining = Remaining();
  if (remaining >= aMaxSize) {
    WriteStreamParamsAsPipe(static_cast<bqIInputStream*>(this), aParams);
    return;
  }
  *aSizeUsed = remaining;

  // Reading the data moves this reader, so its place is kept and restored below, leaving the
  // stream usable after it has been serialized.
  const uint32_t position = mLogicalCursor;
  bqCString data;
  uint32_t read = 0;
  // Read takes the mutex for each segment, so it must be called without the lock. The string is
  // then cut to the bytes that really arrived.
  if (remaining && data.SetLength(remaining, fallible)) {
    (void)Read(data.BeginWriting(), remaining, &read);
    data.SetLength(read);
  }
  if (BQ_SUCCEEDED(mStatus)) {
    MutexAutoLock lock(mStorageStream->mMutex);
    SeekLocked(position);
  }
  StringInputStreamParams params;
  params.data = std::move(data);
  aParams = std::move(params);
}

}  // namespace

bqresult CreateStorageStream(const bqIID& aIID, void** aResult) {
  // The store is handed out before Init, so the caller must initialise it before asking for
  // streams. If the interface is not supported, the local reference is the last one and the store
  // is destroyed.
  RefPtr<bqStorageStreamImpl> store = new bqStorageStreamImpl();
  return store->QueryInterface(aIID, aResult);
}

}  // namespace halvane

bqresult bqStorageStream::Create(uint32_t aSegmentSize, uint32_t aMaxSize,
                                 bqIStorageStream** aResult) {
  RefPtr<halvane::bqStorageStreamImpl> store = new halvane::bqStorageStreamImpl();
  // Initialised before it is handed out, so callers of Create never get a store with a bad segment
  // size; on failure aResult is left untouched.
  bqresult rv = store->Init(aSegmentSize, aMaxSize);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = static_cast<bqIStorageStream*>(store.forget());
  return BQ_OK;
}

/*
 * Joins a list of input streams into one that reads them in order. AppendStream wraps each source
 * in a reader, and mCurrent with mStartedCurrent marks the place that Read, ReadSegments, Seek and
 * the waits move along. The interfaces offered by QueryInterface depend on what the appended
 * readers support, so they can change with each append. Waits go to the current entry's
 * asynchronous reader and come back through OnInputStreamReady, which passes them on or moves to
 * the next entry. mLock guards the state and is released before callbacks are run. Clones and
 * length queries need a stream from which nothing has been read.
 */
#include "kelcom/streams/bqMultiplexInputStream.h"

#include <utility>

#include "kelcom/containers/StaticClassInfo.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/StreamWrapperSupport.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqICloneableInputStream.h"
#include "kelcom/streams/bqIInputStreamLength.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/strings/Fallible.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqIEventTarget.h"

namespace halvane {
namespace {

using detail::HandOutInterface;
using detail::MutexAutoLock;
using detail::MutexAutoUnlock;
using detail::MutexImpl;

// One appended stream. All pointers are null for an entry that was appended as null; such an entry
// behaves as a closed stream.
struct StreamEntry {
  // The stream as the caller gave it: GetStream returns it, and serialisation works on it rather
  // than on the buffered wrapper.
  RefPtr<bqIInputStream> mSource;
  // What is really read: the source itself, or a buffered stream around it.
  RefPtr<bqIInputStream> mReader;
  // The reader's asynchronous and seekable interfaces, null where it does not answer them. They
  // are looked up once, in InitEntry.
  RefPtr<bqIAsyncInputStream> mAsyncReader;
  RefPtr<bqISeekableStream> mSeekableReader;
  // Bytes consumed from this entry as counted here. Tell adds these up, so each read and each seek
  // has to keep the count in step with the reader.
  int64_t mPosition = 0;
};

// Adds a length to a sum that must not wrap. A negative value or an overflow gives false and
// leaves aSum as it was.
bool AddChecked(int64_t& aSum, int64_t aValue) {
  int64_t result;
  if (aValue < 0 || __builtin_add_overflow(aSum, aValue, &result)) {
    return false;
  }
  aSum = result;
  return true;
}

class bqMultiplexInputStream;

// Collects the lengths that arrive later. mSum starts with the lengths known at once, and each
// answer is added until mPending is empty or a length turns out to be unknown. Its fields are
// guarded by the lock of the multiplex stream, not by one of its own.
class LengthGatherer final : public bqIInputStreamLengthCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult OnInputStreamLengthReady(bqIAsyncInputStreamLength* aStream, int64_t aLength) override;

  // Forms a reference cycle with the stream's mLengthGatherer while answers are awaited;
  // DeliverLength breaks it.
  RefPtr<bqMultiplexInputStream> mStream;
  // Set once an answer has been chosen. Lengths that arrive after that are ignored, so the result
  // is delivered once.
  bool mDone = false;
  int64_t mSum = 0;
  bool mIndefinite = false;
  bqTArray<RefPtr<bqIAsyncInputStreamLength>> mPending;

 private:
  ~LengthGatherer() = default;
};
BQ_IMPL_ISUPPORTS(LengthGatherer, bqIInputStreamLengthCallback)

class bqMultiplexInputStream final : public bqIMultiplexInputStream,
                                     public bqISeekableStream,
                                     public bqISerializableInputStream,
                                     public bqICloneableInputStream,
                                     public bqIAsyncInputStream,
                                     public bqIInputStreamCallback,
                                     public bqIInputStreamLength,
                                     public bqIAsyncInputStreamLength {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqMultiplexInputStream() = default;

  // bqIMultiplexInputStream
  bqresult GetCount(uint32_t* aCount) override {
    MutexAutoLock lock(mLock);
    *aCount = mEntries.Length();
    return BQ_OK;
  }
  bqresult AppendStream(bqIInputStream* aStream) override;
  bqresult GetStream(uint32_t aIndex, bqIInputStream** aStream) override {
    MutexAutoLock lock(mLock);
    if (aIndex >= mEntries.Length()) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    *aStream = RefPtr<bqIInputStream>(mEntries[aIndex].mSource).forget();
    return BQ_OK;
  }

  // bqIInputStream / bqIAsyncInputStream
  bqresult Close() override;
  bqresult Available(uint64_t* aAvailable) override;
  bqresult StreamStatus() override {
    MutexAutoLock lock(mLock);
    return mStatus;
  }
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;
  bqresult CloseWithStatus(bqresult) override { return Close(); }
  bqresult AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags, uint32_t aRequestedCount,
                     bqIEventTarget* aEventTarget) override;

  // bqISeekableStream
  bqresult Tell(int64_t* aResult) override;
  bqresult Seek(int32_t aWhence, int64_t aOffset) override;
  bqresult SetEOF() override { return BQ_ERROR_NOT_IMPLEMENTED; }

  // bqICloneableInputStream
  bqresult GetCloneable(bool* aCloneable) override;
  bqresult Clone(bqIInputStream** aClone) override;

  // bqIInputStreamCallback
  bqresult OnInputStreamReady(bqIAsyncInputStream* aStream) override;

  // Lengths
  bqresult Length(int64_t* aLength) override;
  bqresult AsyncLengthWait(bqIInputStreamLengthCallback* aCallback,
                           bqIEventTarget* aEventTarget) override;

  // bqISerializableInputStream
  void MeasureSerialization(uint32_t aMaxSize, uint32_t* aSizeUsed, uint32_t* aPipes,
                            uint32_t* aTransferables) override {
    MutexAutoLock lock(mLock);
    bool asPipe = false;
    PlanSerialization(aMaxSize, aSizeUsed, aPipes, aTransferables, &asPipe);
  }
  void Serialize(InputStreamParams& aParams, uint32_t aMaxSize, uint32_t* aSizeUsed) override;
  bool Deserialize(const InputStreamParams& aParams) override;

  bqIInputStream* AsInput() { return static_cast<bqIAsyncInputStream*>(this); }
  // Hands a length answer to the pending length callback.
  void DeliverLength(int64_t aLength);
  MutexImpl& Lock() { return mLock; }
  // The wait answer, on the wait's target or at once.
  void RunWaitDone();

 private:
  ~bqMultiplexInputStream() = default;

  bqresult InitEntry(StreamEntry& aEntry, bqIInputStream* aStream);
  void RecountCapabilities(const StreamEntry& aEntry);
  bqresult ProbeAvailable(StreamEntry& aEntry, uint64_t* aCount);
  // Moves past the current entry. The started flag describes the current entry alone, so it has to
  // be cleared along with the step.
  void Advance() {
    ++mCurrent;
    mStartedCurrent = false;
  }
  // Every change of an entry's reader position by a seek goes through here, apart from the
  // reopening in ProbeAvailable. An entry that cannot seek fails; updating mPosition is left to
  // the caller.
  bqresult MoveEntry(StreamEntry& aEntry, int32_t aWhence, int64_t aOffset) {
    if (!aEntry.mSeekableReader) {
      return BQ_ERROR_FAILURE;
    }
    return aEntry.mSeekableReader->Seek(aWhence, aOffset);
  }
  bqresult SeekSet(int64_t aOffset);
  bqresult SeekCur(int64_t aOffset);
  bqresult SeekEnd(int64_t aOffset);
  bqresult ArmWait();
  void CompleteWait(bqIEventTarget* aTarget);
  bqresult StartGathering(LengthGatherer* aGatherer, bqIEventTarget* aTarget);
  // Adds what aEntry contributes to a length known now: its own length where it has one, else
  // what it has available (a closed entry adds nothing). *aIndefinite is set for an entry of
  // unknown length; a length not known yet sets *aWouldBlock, or fails without aWouldBlock.
  bqresult AddKnownEntryLength(StreamEntry& aEntry, int64_t& aSum, bool* aIndefinite,
                               bool* aWouldBlock);
  void PlanSerialization(uint32_t aMaxSize, uint32_t* aSizeUsed, uint32_t* aPipes,
                         uint32_t* aTransferables, bool* aAsPipe);

  MutexImpl mLock;  // guards every field below
  bqTArray<StreamEntry> mEntries;
  // Index of the entry being read. It equals the number of entries once all are used up, so it
  // must be checked before it is used as an index.
  uint32_t mCurrent = 0;
  // True once the current entry has given bytes or a seek has placed the position in it. Together
  // with mCurrent == 0 it tells an untouched stream from one read in part.
  bool mStartedCurrent = false;
  // BQ_OK while in use. BQ_BASE_STREAM_CLOSED makes reads return 0 bytes with success; another
  // failure is returned by reads as it is.
  bqresult mStatus = BQ_OK;
  // The one pending wait. The callback is moved out under the lock before it is called, so each
  // wait is answered at most once.
  RefPtr<bqIInputStreamCallback> mWaitCallback;
  uint32_t mWaitFlags = 0;
  uint32_t mWaitCount = 0;
  RefPtr<bqIEventTarget> mWaitTarget;
  RefPtr<bqIInputStreamLengthCallback> mLengthCallback;
  RefPtr<LengthGatherer> mLengthGatherer;
  // How many entries support each interface. The mAll flags below are true while the count equals
  // the number of entries, so they hold for an empty stream too; the mAny flags need just one
  // entry.
  uint32_t mSeekableCount = 0;
  uint32_t mSerializableCount = 0;
  uint32_t mCloneableCount = 0;
  bool mAllSeekable = true;
  bool mAllSerializable = true;
  bool mAllCloneable = true;
  bool mAnyAsync = false;
  bool mAnyLength = false;
  bool mAnyAsyncLength = false;
};

BQ_IMPL_ADDREF(bqMultiplexInputStream)
BQ_IMPL_RELEASE(bqMultiplexInputStream)

class WaitDoneEvent final : public RunnableBase {
 public:
  explicit WaitDoneEvent(bqMultiplexInputStream* aStream) : mStream(aStream) {}
  bqresult Run() override {
    mStream->RunWaitDone();
    return BQ_OK;
  }

 private:
  RefPtr<bqMultiplexInputStream> mStream;
};

class LengthDoneEvent final : public RunnableBase {
 public:
  LengthDoneEvent(bqMultiplexInputStream* aStream, int64_t aLength)
      : mStream(aStream), mLength(aLength) {}
  bqresult Run() override {
    mStream->DeliverLength(mLength);
    return BQ_OK;
  }

 private:
  RefPtr<bqMultiplexInputStream> mStream;
  int64_t mLength;
};

namespace {

bqresult MultiplexInterfaces(bqTArray<bqIID>& aArray) {
  return StaticClassInfo::FillInterfaces(
      aArray, {bqIMultiplexInputStream::kIID, bqIInputStream::kIID, bqISeekableStream::kIID,
               bqITellableStream::kIID});
}

const StaticClassInfoData kMultiplexClassInfo = {
    MultiplexInterfaces, nullptr,
    bqIClassInfo::THREADSAFE | bqIClassInfo::SINGLETON_CLASSINFO,
    {0x565e3a2c, 0x1dd2, 0x11b2, {0x8d, 0xa1, 0xb4, 0xce, 0xf1, 0x7e, 0x56, 0x8d}}};

}  // namespace

// bqISupports is always answered with the bqIMultiplexInputStream base, as object identity
// requires one fixed pointer. The other answers depend on the flags kept by RecountCapabilities:
// with one entry that cannot seek, bqISeekableStream is refused, while bqITellableStream is still
// given, since Tell needs only the stored positions.
bqresult bqMultiplexInputStream::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIClassInfo::kIID)) {
    return QueryStaticClassInfo<kMultiplexClassInfo>(aResult);
  }
  void* found = nullptr;
  if (aIID.Equals(BQ_GET_IID(bqIMultiplexInputStream)) || aIID.Equals(BQ_GET_IID(bqISupports))) {
    found = static_cast<bqIMultiplexInputStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqIInputStream))) {
    found = AsInput();
  } else if ((aIID.Equals(BQ_GET_IID(bqISeekableStream)) && mAllSeekable) ||
             aIID.Equals(BQ_GET_IID(bqITellableStream))) {
    found = static_cast<bqISeekableStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqISerializableInputStream)) && mAllSerializable) {
    found = static_cast<bqISerializableInputStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqICloneableInputStream)) && mAllCloneable) {
    found = static_cast<bqICloneableInputStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqIAsyncInputStream)) && mAnyAsync) {
    found = static_cast<bqIAsyncInputStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqIInputStreamCallback)) && mAnyAsync) {
    found = static_cast<bqIInputStreamCallback*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqIInputStreamLength)) && mAnyLength) {
    found = static_cast<bqIInputStreamLength*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqIAsyncInputStreamLength)) && mAnyAsyncLength) {
    found = static_cast<bqIAsyncInputStreamLength*>(this);
  }
  return HandOutInterface(this, found, aResult);
}

bqresult bqMultiplexInputStream::InitEntry(StreamEntry& aEntry, bqIInputStream* aStream) {
  aEntry.mPosition = 0;
  aEntry.mSource = aStream;
  aEntry.mReader = aStream;
  if (!aStream) {
    return BQ_OK;
  }
  // ReadSegments works only on streams with buffers of their own, so any other stream gets a
  // buffered wrapper.
  if (!BQ_InputStreamIsBuffered(aStream)) {
    RefPtr<bqIInputStream> buffered;
    aStream->AddRef();
    bqresult rv =
        GetStreamServices().newBufferedInputStream(getter_AddRefs(buffered), aStream, 4096);
    if (BQ_SUCCEEDED(rv)) {
      aEntry.mReader = buffered;
    } else if (rv != BQ_ERROR_NOT_IMPLEMENTED) {
      return rv;
    }
    // Without a buffering service the stream is read as it is.
  }
  (void)CallQueryInterface(aEntry.mReader.get(), getter_AddRefs(aEntry.mAsyncReader));
  (void)CallQueryInterface(aEntry.mReader.get(), getter_AddRefs(aEntry.mSeekableReader));
  return BQ_OK;
}

// Must run after the entry has been added, because it compares the counts with the array's length
// including the new entry. The counts only grow. With two entries of which one can seek,
// mSeekableCount is 1 against a length of 2, so mAllSeekable becomes false and stays false.
void bqMultiplexInputStream::RecountCapabilities(const StreamEntry& aEntry) {
  const uint32_t count = mEntries.Length();
  if (aEntry.mSeekableReader) {
    ++mSeekableCount;
  }
  mAllSeekable = count == mSeekableCount;
  RefPtr<bqISerializableInputStream> serializable;
  if (aEntry.mReader &&
      BQ_SUCCEEDED(CallQueryInterface(aEntry.mReader.get(), getter_AddRefs(serializable)))) {
    ++mSerializableCount;
  }
  mAllSerializable = count == mSerializableCount;
  RefPtr<bqICloneableInputStream> cloneable;
  if (aEntry.mReader &&
      BQ_SUCCEEDED(CallQueryInterface(aEntry.mReader.get(), getter_AddRefs(cloneable)))) {
    ++mCloneableCount;
  }
  mAllCloneable = count == mCloneableCount;
  if (aEntry.mAsyncReader) {
    mAnyAsync = true;
  }
  RefPtr<bqIInputStreamLength> length;
  if (aEntry.mReader &&
      BQ_SUCCEEDED(CallQueryInterface(aEntry.mReader.get(), getter_AddRefs(length)))) {
    mAnyLength = true;
  }
  RefPtr<bqIAsyncInputStreamLength> asyncLength;
  if (aEntry.mReader &&
      BQ_SUCCEEDED(CallQueryInterface(aEntry.mReader.get(), getter_AddRefs(asyncLength)))) {
    mAnyAsyncLength = true;
  }
}

// Asks an entry how much it has, with BQ_BASE_STREAM_CLOSED for a null entry. Callers hold mLock.
bqresult bqMultiplexInputStream::ProbeAvailable(StreamEntry& aEntry, uint64_t* aCount) {
  *aCount = 0;
  if (!aEntry.mReader) {
    return BQ_BASE_STREAM_CLOSED;
  }
  bqresult rv = aEntry.mReader->Available(aCount);
  // A seekable reader that reports itself closed gets a second chance: a seek by 0 bytes leaves
  // the position alone but can make a stream readable again that closed itself at its end.
  if (rv == BQ_BASE_STREAM_CLOSED && aEntry.mSeekableReader &&
      BQ_SUCCEEDED(aEntry.mSeekableReader->Seek(BQ_SEEK_CUR, 0))) {
    rv = aEntry.mReader->Available(aCount);
  }
  return rv;
}

bqresult bqMultiplexInputStream::AppendStream(bqIInputStream* aStream) {
  MutexAutoLock lock(mLock);
  StreamEntry* entry = mEntries.AppendElement(StreamEntry(), fallible);
  if (!entry) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  bqresult rv = InitEntry(*entry, aStream);
  if (BQ_FAILED(rv)) {
    // A half-made entry is not kept: nothing may read through its missing reader.
    mEntries.RemoveLastElement();
    return rv;
  }
  // Done only after InitEntry succeeded, so that a rejected stream leaves no trace in the counts.
  RecountCapabilities(mEntries.LastElement());
  // A stream that had come to its end has data again with a new entry, so appending reopens it.
  // Other failures stay.
  if (mStatus == BQ_BASE_STREAM_CLOSED) {
    mStatus = BQ_OK;
  }
  return BQ_OK;
}

bqresult bqMultiplexInputStream::Close() {
  // The readers are copied so that they can be closed without holding mLock; closing one may run
  // callbacks that come back into this stream.
  bqTArray<RefPtr<bqIInputStream>> readers;
  {
    MutexAutoLock lock(mLock);
    if (!readers.SetCapacity(mEntries.Length(), fallible)) {
      mStatus = BQ_BASE_STREAM_CLOSED;
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    for (StreamEntry& entry : mEntries) {
      readers.AppendElement(entry.mReader);
    }
    // Set before the readers are closed, so that whoever is woken by the closing already finds
    // this stream closed.
    mStatus = BQ_BASE_STREAM_CLOSED;
  }
  bqresult result = BQ_OK;
  for (RefPtr<bqIInputStream>& reader : readers) {
    if (reader) {
      bqresult rv = reader->Close();
      if (BQ_FAILED(rv)) {
        // One failure does not stop the loop: the remaining readers are still closed, and the last
        // failure is returned.
        result = rv;
      }
    }
  }
  return result;
}

bqresult bqMultiplexInputStream::Available(uint64_t* aAvailable) {
  *aAvailable = 0;
  MutexAutoLock lock(mLock);
  if (BQ_FAILED(mStatus)) {
    return mStatus;
  }
  if (mCurrent >= mEntries.Length()) {
    mStatus = BQ_BASE_STREAM_CLOSED;
    return mStatus;
  }
  uint64_t sum = 0;
  bqresult last = BQ_OK;
  for (uint32_t i = mCurrent; i < mEntries.Length(); ++i) {
    uint64_t count = 0;
    last = ProbeAvailable(mEntries[i], &count);
    if (last == BQ_BASE_STREAM_CLOSED) {
      // Closed entries at the front are passed for good. Advance raises mCurrent to the next
      // index, so a run of closed entries is skipped one by one; a closed entry behind a live one
      // is left where it is.
      if (i == mCurrent) {
        Advance();
      }
      continue;
    }
    if (BQ_FAILED(last)) {
      mStatus = last;
      return mStatus;
    }
    sum += count;
    // Counting stops at the first asynchronous entry that is not closed. Two plain entries with 10
    // and 20 bytes give 30, but if the first is asynchronous the answer is 10.
    if (mEntries[i].mAsyncReader) {
      break;
    }
  }
  if (sum) {
    *aAvailable = sum;
    return BQ_OK;
  }
  mStatus = last;
  return mStatus;
}

// Fills the buffer across entry borders. With 10 bytes left in one entry and 20 in the next, a
// request for 15 takes 10, then sees 0 bytes and advances, then takes 5.
bqresult bqMultiplexInputStream::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  *aReadCount = 0;
  MutexAutoLock lock(mLock);
  if (mStatus == BQ_BASE_STREAM_CLOSED) {
    return BQ_OK;
  }
  if (BQ_FAILED(mStatus)) {
    return mStatus;
  }
  bqresult rv = BQ_OK;
  while (mCurrent < mEntries.Length() && aCount) {
    StreamEntry& entry = mEntries[mCurrent];
    uint32_t read = 0;
    // A null entry and a closed one both count as 0 bytes read, which makes the loop advance
    // instead of failing.
    rv = entry.mReader ? entry.mReader->Read(aBuf, aCount, &read) : BQ_BASE_STREAM_CLOSED;
    if (rv == BQ_BASE_STREAM_CLOSED) {
      rv = BQ_OK;
      read = 0;
    } else if (BQ_FAILED(rv)) {
      break;
    }
    if (read == 0) {
      Advance();
      continue;
    }
    *aReadCount += read;
    mStartedCurrent = true;
    entry.mPosition += read;
    aBuf += read;
    aCount -= read;
  }
  // A failure after some bytes is held back, because the caller must learn of the bytes first. If
  // one entry gives 10 bytes and the next would block, this call succeeds with 10; mCurrent stays
  // at the blocked entry, so the next call meets it again.
  return *aReadCount ? BQ_OK : rv;
}

namespace {

// Shared between ReadSegments and AdaptSegment for the length of one ReadSegments call, over all
// the entries it visits.
struct SegmentAdapterState {
  bqIInputStream* mThisStream;
  uint32_t mTotal;
  bqWriteSegmentFun mWriter;
  void* mClosure;
  // An entry's ReadSegments does not report a writer's failure, so it is noted here. Without it, a
  // refusal with 0 bytes taken would look like the end of the entry and the rest of its data would
  // be skipped.
  bool mFailed;
};

bqresult AdaptSegment(bqIInputStream*, void* aClosure, const char* aFromSegment, uint32_t aToOffset,
                      uint32_t aCount, uint32_t* aWriteCount) {
  auto* state = static_cast<SegmentAdapterState*>(aClosure);
  // The writer sees this stream, not the entry, and an offset that runs on across entries: if the
  // first entry gave 10 bytes, the second entry's offset 0 is passed on as 10.
  bqresult rv = state->mWriter(state->mThisStream, state->mClosure, aFromSegment,
                               aToOffset + state->mTotal, aCount, aWriteCount);
  if (BQ_FAILED(rv)) {
    state->mFailed = true;
  }
  return rv;
}

}  // namespace

bqresult bqMultiplexInputStream::ReadSegments(bqWriteSegmentFun aWriter, void* aClosure,
                                              uint32_t aCount, uint32_t* aReadCount) {
  // The writer may drop the last outside reference to this stream. The grip is declared before the
  // lock so that it is released after it; otherwise mLock could be destroyed while still held.
  RefPtr<bqMultiplexInputStream> kungFuDeathGrip = this;
  *aReadCount = 0;
  MutexAutoLock lock(mLock);
  if (mStatus == BQ_BASE_STREAM_CLOSED) {
    return BQ_OK;
  }
  if (BQ_FAILED(mStatus)) {
    return mStatus;
  }
  // From here on the caller's writer runs with mLock held.
  SegmentAdapterState state{AsInput(), 0, aWriter, aClosure, false};
  bqresult rv = BQ_OK;
  while (mCurrent < mEntries.Length() && aCount) {
    StreamEntry& entry = mEntries[mCurrent];
    uint32_t read = 0;
    rv = entry.mReader ? entry.mReader->ReadSegments(AdaptSegment, &state, aCount, &read)
                       : BQ_BASE_STREAM_CLOSED;
    if (rv == BQ_BASE_STREAM_CLOSED) {
      rv = BQ_OK;
      read = 0;
    } else if (BQ_FAILED(rv)) {
      break;
    }
    if (state.mFailed) {
      // The consumer stopped: what it took so far still counts.
      state.mTotal += read;
      entry.mPosition += read;
      if (read) {
        mStartedCurrent = true;
      }
      break;
    }
    if (read == 0) {
      Advance();
      continue;
    }
    state.mTotal += read;
    entry.mPosition += read;
    mStartedCurrent = true;
    aCount -= read;
  }
  *aReadCount = state.mTotal;
  return state.mTotal ? BQ_OK : rv;
}

// One blocking entry makes the whole stream blocking. Null entries are ignored, and an empty
// stream counts as non-blocking.
bqresult bqMultiplexInputStream::IsNonBlocking(bool* aNonBlocking) {
  MutexAutoLock lock(mLock);
  *aNonBlocking = true;
  for (StreamEntry& entry : mEntries) {
    if (!entry.mReader) {
      continue;
    }
    bool nonBlocking = false;
    bqresult rv = entry.mReader->IsNonBlocking(&nonBlocking);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (!nonBlocking) {
      *aNonBlocking = false;
      return BQ_OK;
    }
  }
  return BQ_OK;
}

// The position is the sum over all entries: a first entry read to its end at 10 and a second one
// at 5 give 15. This relies on the seeks leaving entries behind the position at 0.
bqresult bqMultiplexInputStream::Tell(int64_t* aResult) {
  MutexAutoLock lock(mLock);
  if (BQ_FAILED(mStatus)) {
    return mStatus;
  }
  int64_t sum = 0;
  for (const StreamEntry& entry : mEntries) {
    sum += entry.mPosition;
  }
  *aResult = sum;
  return BQ_OK;
}

bqresult bqMultiplexInputStream::Seek(int32_t aWhence, int64_t aOffset) {
  MutexAutoLock lock(mLock);
  if (BQ_FAILED(mStatus)) {
    return mStatus;
  }
  switch (aWhence) {
    case BQ_SEEK_SET:
      return SeekSet(aOffset);
    case BQ_SEEK_CUR:
      return SeekCur(aOffset);
    case BQ_SEEK_END:
      return SeekEnd(aOffset);
    default:
      return BQ_ERROR_NOT_IMPLEMENTED;
  }
}

// Walks the entries from the front and uses up aOffset on the way. With entries of 10 and 20
// bytes, untouched, offset 25 moves the first to 10, leaving 15, and the second to 15. Seeking to
// 4 from inside the second entry sets the first to 4 and then rewinds the second to 0. An offset
// past the end stops at the end with success.
bqresult bqMultiplexInputStream::SeekSet(int64_t aOffset) {
  // The old place is kept because the loop changes mCurrent while it still needs to know which
  // entries had been touched.
  const uint32_t oldCurrent = mCurrent;
  const bool oldStarted = mStartedCurrent;
  if (aOffset == 0) {
    // The remaining == 0 branch in the loop only rewinds and does not choose an entry, so offset 0
    // has to select the first one here.
    mCurrent = 0;
  }
  int64_t remaining = aOffset;
  for (uint32_t i = 0; i < mEntries.Length(); ++i) {
    StreamEntry& entry = mEntries[i];
    const bool visited = i < oldCurrent || (i == oldCurrent && oldStarted);
    if (remaining == 0) {
      // Entries behind the old position were never touched and still stand at 0, so the walk can
      // stop.
      if (!visited) {
        return BQ_OK;
      }
      bqresult rv = MoveEntry(entry, BQ_SEEK_SET, 0);
      if (BQ_FAILED(rv)) {
        return rv;
      }
      entry.mPosition = 0;
      continue;
    }
    const int64_t pos = visited ? entry.mPosition : 0;
    if (remaining < pos) {
      bqresult rv = MoveEntry(entry, BQ_SEEK_SET, remaining);
      if (BQ_FAILED(rv)) {
        return rv;
      }
      entry.mPosition = remaining;
      mCurrent = i;
      mStartedCurrent = true;
      remaining = 0;
    } else if (remaining == pos) {
      mCurrent = i;
      mStartedCurrent = true;
      remaining = 0;
    } else if (i < oldCurrent) {
      // An entry before the old current one was read to its end, so mPosition is its whole length
      // and no seek is needed.
      remaining -= pos;
    } else {
      uint64_t available = 0;
      bqresult rv = ProbeAvailable(entry, &available);
      if (BQ_FAILED(rv)) {
        return rv;
      }
      const int64_t end = pos + static_cast<int64_t>(available);
      // Moves no further than the entry's end; what is left of the offset carries over to the next
      // entry.
      const int64_t target = end < remaining ? end : remaining;
      rv = MoveEntry(entry, BQ_SEEK_SET, target);
      if (BQ_FAILED(rv)) {
        return rv;
      }
      entry.mPosition = target;
      mCurrent = i;
      mStartedCurrent = true;
      remaining -= target;
    }
  }
  return BQ_OK;
}

// Moves relative to the present place, forwards by what each entry has available, backwards by
// what each has consumed. Forward movement past the last entry ends there with success.
bqresult bqMultiplexInputStream::SeekCur(int64_t aOffset) {
  if (aOffset == 0 || mEntries.IsEmpty()) {
    return BQ_OK;
  }
  if (aOffset > 0) {
    int64_t remaining = aOffset;
    for (uint32_t i = mCurrent; i < mEntries.Length() && remaining; ++i) {
      StreamEntry& entry = mEntries[i];
      uint64_t available = 0;
      bqresult rv = ProbeAvailable(entry, &available);
      if (BQ_FAILED(rv)) {
        return rv;
      }
      const int64_t step = int64_t(available) < remaining ? int64_t(available) : remaining;
      rv = MoveEntry(entry, BQ_SEEK_CUR, step);
      if (BQ_FAILED(rv)) {
        return rv;
      }
      entry.mPosition += step;
      mCurrent = i;
      mStartedCurrent = true;
      remaining -= step;
    }
    return BQ_OK;
  }
  // Backwards from the current entry; an exhausted stream starts from its last entry.
  int64_t remaining = -aOffset;
  // mCurrent may be one past the last entry. The subtraction cannot wrap, as an empty list
  // returned earlier.
  uint32_t start = mCurrent < mEntries.Length() ? mCurrent : mEntries.Length() - 1;
  for (int64_t i = start; i >= 0 && remaining; --i) {
    StreamEntry& entry = mEntries[uint32_t(i)];
    // An entry can give back only what was consumed from it. With 10 bytes consumed in the first
    // entry and 5 in the second, moving by -8 takes 5 from the second, which returns to 0, and 3
    // from the first, which ends at 7 as the current entry.
    const int64_t step = remaining < entry.mPosition ? remaining : entry.mPosition;
    bqresult rv = MoveEntry(entry, BQ_SEEK_CUR, -step);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    // Must be worked out before mPosition changes. It is true when the target lies within this
    // entry beyond its first byte; an entry taken back to 0 counts as not started.
    const bool inside = remaining < entry.mPosition;
    entry.mPosition -= step;
    mCurrent = uint32_t(i);
    mStartedCurrent = inside;
    remaining -= step;
  }
  return BQ_OK;
}

// Walks the entries from the back, with an offset of zero or less. With entries of 10 and 20
// bytes, -25 exceeds the last entry's 20, so that one is rewound and -5 is carried on, which
// places the first entry at 5.
bqresult bqMultiplexInputStream::SeekEnd(int64_t aOffset) {
  if (aOffset > 0) {
    return BQ_ERROR_INVALID_ARG;
  }
  int64_t offset = aOffset;
  for (int64_t i = int64_t(mEntries.Length()) - 1; i >= 0; --i) {
    StreamEntry& entry = mEntries[uint32_t(i)];
    uint64_t available = 0;
    bqresult rv = ProbeAvailable(entry, &available);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    // Consumed plus available bytes give the entry's full length, wherever it stands now.
    const int64_t length = entry.mPosition + int64_t(available);
    if (length >= -offset) {
      rv = MoveEntry(entry, BQ_SEEK_END, offset);
      if (BQ_FAILED(rv)) {
        return rv;
      }
      entry.mPosition = length + offset;
      mCurrent = uint32_t(i);
      mStartedCurrent = true;
      // Entries before the chosen one must stand at their end, so that Tell counts them in full.
      // With 10 and 20 bytes, -5 puts the second at 15 and the first at 10, and Tell gives 25.
      for (int64_t j = i - 1; j >= 0; --j) {
        StreamEntry& earlier = mEntries[uint32_t(j)];
        rv = ProbeAvailable(earlier, &available);
        if (BQ_FAILED(rv)) {
          return rv;
        }
        rv = MoveEntry(earlier, BQ_SEEK_END, 0);
        if (BQ_FAILED(rv)) {
          return rv;
        }
        earlier.mPosition += int64_t(available);
      }
      return BQ_OK;
    }
    rv = MoveEntry(entry, BQ_SEEK_SET, 0);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    entry.mPosition = 0;
    offset += length;
  }
  return BQ_OK;
}

// A copy is possible only before anything has been read, and only if each entry has a reader that
// says it can be cloned. A failing query means false, not an error.
bqresult bqMultiplexInputStream::GetCloneable(bool* aCloneable) {
  MutexAutoLock lock(mLock);
  *aCloneable = false;
  if (mCurrent != 0 || mStartedCurrent) {
    return BQ_OK;
  }
  for (StreamEntry& entry : mEntries) {
    RefPtr<bqICloneableInputStream> cloneable;
    bool can = false;
    if (!entry.mReader ||
        BQ_FAILED(CallQueryInterface(entry.mReader.get(), getter_AddRefs(cloneable))) ||
        BQ_FAILED(cloneable->GetCloneable(&can)) || !can) {
      return BQ_OK;
    }
  }
  *aCloneable = true;
  return BQ_OK;
}

// Builds a new multiplex stream from clones of the readers. If one entry fails, the half-built
// clone is released with its RefPtr and *aClone is not written.
bqresult bqMultiplexInputStream::Clone(bqIInputStream** aClone) {
  MutexAutoLock lock(mLock);
  if (mCurrent != 0 || mStartedCurrent) {
    return BQ_ERROR_FAILURE;
  }
  RefPtr<bqMultiplexInputStream> clone = new bqMultiplexInputStream();
  for (StreamEntry& entry : mEntries) {
    RefPtr<bqICloneableInputStream> cloneable;
    if (!entry.mReader ||
        BQ_FAILED(CallQueryInterface(entry.mReader.get(), getter_AddRefs(cloneable)))) {
      return BQ_ERROR_FAILURE;
    }
    RefPtr<bqIInputStream> entryClone;
    bqresult rv = cloneable->Clone(getter_AddRefs(entryClone));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    rv = clone->AppendStream(entryClone);
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  *aClone = RefPtr<bqIInputStream>(clone->AsInput()).forget();
  return BQ_OK;
}

// ---- waits ----

bqresult bqMultiplexInputStream::AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags,
                                           uint32_t aRequestedCount, bqIEventTarget* aEventTarget) {
  {
    MutexAutoLock lock(mLock);
    if (BQ_FAILED(mStatus) && mStatus != BQ_BASE_STREAM_CLOSED) {
      return mStatus;
    }
    if (aCallback && mWaitCallback && mWaitCallback != aCallback) {
      return BQ_ERROR_FAILURE;
    }
    mWaitCallback = aCallback;
    mWaitFlags = aFlags;
    mWaitCount = aRequestedCount;
    mWaitTarget = aEventTarget;
  }
  // Called after the lock's scope has ended, because ArmWait takes mLock itself and may run the
  // callback at once.
  return ArmWait();
}

// Finds the entry to wait on and passes the wait to its asynchronous reader, with this stream as
// the callback. If the next thing to read is a plain entry with data, or nothing is left, the wait
// is answered straight away. Must be called without mLock.
bqresult bqMultiplexInputStream::ArmWait() {
  RefPtr<bqIAsyncInputStream> reader;
  RefPtr<bqIEventTarget> target;
  RefPtr<bqIInputStreamCallback> callback;
  uint32_t flags;
  uint32_t count;
  {
    MutexAutoLock lock(mLock);
    if (mStatus != BQ_BASE_STREAM_CLOSED) {
      while (mCurrent < mEntries.Length()) {
        StreamEntry& entry = mEntries[mCurrent];
        if (entry.mAsyncReader) {
          reader = entry.mAsyncReader;
          break;
        }
        uint64_t available = 0;
        bqresult rv = ProbeAvailable(entry, &available);
        if (BQ_FAILED(rv) && rv != BQ_BASE_STREAM_CLOSED) {
          return rv;
        }
        if (BQ_SUCCEEDED(rv) && available) {
          break;
        }
        // A plain entry that is closed or has nothing available cannot wake anyone later, so it is
        // passed over in favour of the next one.
        Advance();
      }
    }
    target = mWaitTarget;
    callback = mWaitCallback;
    flags = mWaitFlags;
    count = mWaitCount;
  }
  if (reader) {
    // Runs outside the lock, since a reader may call OnInputStreamReady before returning. With no
    // callback stored, null is passed on and cancels the reader's wait.
    return reader->AsyncWait(callback ? static_cast<bqIInputStreamCallback*>(this) : nullptr, flags,
                             count, target);
  }
  if (callback) {
    CompleteWait(target);
  }
  return BQ_OK;
}

// Sends the answer through an event in both cases. Without a target the event runs here on the
// calling thread, so the caller must not hold mLock, which RunWaitDone takes.
void bqMultiplexInputStream::CompleteWait(bqIEventTarget* aTarget) {
  RefPtr<bqIRunnable> event = new WaitDoneEvent(this);
  if (aTarget) {
    (void)aTarget->Dispatch(std::move(event), 0);
  } else {
    // An event's failure is its own; the caller goes on with the next.
    (void)event->Run();
  }
}

void bqMultiplexInputStream::RunWaitDone() {
  RefPtr<bqIInputStreamCallback> callback;
  {
    MutexAutoLock lock(mLock);
    // If the wait was cancelled after the event was posted, the callback is null by now and
    // nothing is called.
    callback = std::move(mWaitCallback);
    mWaitTarget = nullptr;
  }
  if (callback) {
    // A callback's failure is its own; the caller has nothing to undo.
    (void)callback->OnInputStreamReady(this);
  }
}

// Called by an entry's reader. The waiter is told if this stream has failed or closed, or if the
// current entry has data or an error; if that entry has merely closed, or the call came from
// another entry, the wait is armed again.
bqresult bqMultiplexInputStream::OnInputStreamReady(bqIAsyncInputStream* aStream) {
  {
    MutexAutoLock lock(mLock);
    if (!mWaitCallback) {
      return BQ_OK;
    }
    bool deliver = BQ_FAILED(mStatus);
    if (!deliver) {
      if (mCurrent < mEntries.Length() && mEntries[mCurrent].mAsyncReader == aStream) {
        uint64_t available = 0;
        bqresult rv = aStream->Available(&available);
        if (rv == BQ_BASE_STREAM_CLOSED) {
          // The end of one entry is not the end of this stream, so the wait goes on with the next
          // entry instead of waking the caller.
          Advance();
        } else if (BQ_FAILED(rv) || available) {
          deliver = true;
        }
      }
    }
    if (!deliver) {
      // ArmWait takes mLock, so it is released for the call. If arming fails, control falls
      // through and the waiter is called after all; otherwise it would wait for ever.
      MutexAutoUnlock unlock(mLock);
      if (BQ_SUCCEEDED(ArmWait())) {
        return BQ_OK;
      }
    }
  }
  RefPtr<bqIInputStreamCallback> callback;
  {
    MutexAutoLock lock(mLock);
    callback = std::move(mWaitCallback);
    mWaitTarget = nullptr;
  }
  return callback ? callback->OnInputStreamReady(this) : BQ_OK;
}

// ---- lengths ----

bqresult bqMultiplexInputStream::Length(int64_t* aLength) {
  MutexAutoLock lock(mLock);
  if (mCurrent != 0 || mStartedCurrent) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  int64_t sum = 0;
  bool wouldBlock = false;
  for (StreamEntry& entry : mEntries) {
    bool indefinite = false;
    const bqresult rv = AddKnownEntryLength(entry, sum, &indefinite, &wouldBlock);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (indefinite) {
      *aLength = -1;
      return BQ_OK;
    }
  }
  *aLength = sum;
  // The loop goes on after an entry that is not ready, so a later entry can still fail or make the
  // total unknown. The sum stored together with BQ_BASE_STREAM_WOULD_BLOCK lacks the entries that
  // were not ready.
  return wouldBlock ? BQ_BASE_STREAM_WOULD_BLOCK : BQ_OK;
}

bqresult bqMultiplexInputStream::AddKnownEntryLength(StreamEntry& aEntry, int64_t& aSum,
                                                     bool* aIndefinite, bool* aWouldBlock) {
  RefPtr<bqIInputStreamLength> withLength;
  if (aEntry.mReader &&
      BQ_SUCCEEDED(CallQueryInterface(aEntry.mReader.get(), getter_AddRefs(withLength)))) {
    int64_t length = 0;
    const bqresult rv = withLength->Length(&length);
    if (rv == BQ_BASE_STREAM_WOULD_BLOCK && aWouldBlock) {
      *aWouldBlock = true;
      return BQ_OK;
    }
    if (rv == BQ_BASE_STREAM_CLOSED) {
      return BQ_OK;
    }
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (length == -1) {
      *aIndefinite = true;
      return BQ_OK;
    }
    // An overflowing total, or a negative length other than -1, ends in BQ_ERROR_OUT_OF_MEMORY
    // instead of a wrapped sum.
    return AddChecked(aSum, length) ? BQ_OK : BQ_ERROR_OUT_OF_MEMORY;
  }
  uint64_t available = 0;
  const bqresult rv = ProbeAvailable(aEntry, &available);
  if (rv == BQ_BASE_STREAM_CLOSED) {
    return BQ_OK;
  }
  if (BQ_FAILED(rv)) {
    // A failure of the byte count is kept as the stream's status, so later reads report it too; a
    // failure of a length query above is only returned.
    mStatus = rv;
    return rv;
  }
  if (available > uint64_t(INT64_MAX) || !AddChecked(aSum, int64_t(available))) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  return BQ_OK;
}

// Sorts the entries into those that answer later, kept in mPending, and those whose length is
// known now, added to mSum. The answer comes through aEventTarget.
bqresult bqMultiplexInputStream::AsyncLengthWait(bqIInputStreamLengthCallback* aCallback,
                                                 bqIEventTarget* aEventTarget) {
  if (!aEventTarget) {
    return BQ_ERROR_INVALID_ARG;
  }
  MutexAutoLock lock(mLock);
  if (mCurrent != 0 || mStartedCurrent) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  if (!aCallback) {
    // Cancelling drops only the callback. A collection already under way runs on, and
    // DeliverLength then finds nobody to tell.
    mLengthCallback = nullptr;
    return BQ_OK;
  }
  if (mLengthGatherer) {
    // The running collection already covers the same untouched stream, so a new wait just takes
    // over its result.
    mLengthCallback = aCallback;
    return BQ_OK;
  }
  RefPtr<LengthGatherer> gatherer = new LengthGatherer();
  for (StreamEntry& entry : mEntries) {
    if (!entry.mReader) {
      continue;
    }
    RefPtr<bqIAsyncInputStreamLength> asyncLength;
    if (BQ_SUCCEEDED(CallQueryInterface(entry.mReader.get(), getter_AddRefs(asyncLength)))) {
      if (!gatherer->mPending.AppendElement(asyncLength, fallible)) {
        return BQ_ERROR_OUT_OF_MEMORY;
      }
      continue;
    }
    const bqresult rv = AddKnownEntryLength(entry, gatherer->mSum, &gatherer->mIndefinite, nullptr);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (gatherer->mIndefinite) {
      // One unknown length makes the total unknown, so the other entries need not be asked.
      break;
    }
  }
  bqresult rv = StartGathering(gatherer, aEventTarget);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Stored only after the start succeeded, but still under the mLock taken above. An answer
  // arriving on another thread blocks on that lock, so it cannot be processed before both fields
  // are set.
  mLengthGatherer = gatherer;
  mLengthCallback = aCallback;
  return BQ_OK;
}

// Posts the result directly if no answer is awaited or the total is already unknown, and otherwise
// asks each pending stream. Runs with mLock held, so even a result known now is dispatched rather
// than delivered here.
bqresult bqMultiplexInputStream::StartGathering(LengthGatherer* aGatherer,
                                                bqIEventTarget* aTarget) {
  if (aGatherer->mPending.IsEmpty() || aGatherer->mIndefinite) {
    const int64_t length = aGatherer->mIndefinite ? -1 : aGatherer->mSum;
    return aTarget->Dispatch(RefPtr<bqIRunnable>(new LengthDoneEvent(this, length)), 0);
  }
  aGatherer->mStream = this;
  // A copy: answers may arrive (on the target) while the list is walked.
  bqTArray<RefPtr<bqIAsyncInputStreamLength>> pending;
  pending.AppendElements(aGatherer->mPending.Elements(), aGatherer->mPending.Length());
  for (RefPtr<bqIAsyncInputStreamLength>& stream : pending) {
    bqresult rv = stream->AsyncLengthWait(aGatherer, aTarget);
    if (BQ_FAILED(rv) && rv != BQ_BASE_STREAM_CLOSED) {
      return rv;
    }
  }
  return BQ_OK;
}

bqresult LengthGatherer::OnInputStreamLengthReady(bqIAsyncInputStreamLength* aStream,
                                                  int64_t aLength) {
  // This copy keeps the stream and its lock alive to the end of the call, since DeliverLength
  // clears mStream. A null mStream means the result has already gone out.
  RefPtr<bqMultiplexInputStream> stream = mStream;
  if (!stream) {
    return BQ_OK;
  }
  int64_t answer;
  {
    MutexAutoLock lock(stream->Lock());
    for (uint32_t i = 0; i < mPending.Length(); ++i) {
      // One match is removed for each answer.
      if (mPending[i].get() == aStream) {
        mPending.RemoveElementAt(i);
        break;
      }
    }
    if (mDone) {
      return BQ_OK;
    }
    // An unknown or overflowing length settles the result as -1 without waiting for the others.
    // Otherwise the sum grows until the last answer: with 100 known at the start, an answer of 30
    // gives 130 and waits, and a last one of 20 delivers 150.
    if (aLength == -1 || !AddChecked(mSum, aLength) || mIndefinite) {
      mIndefinite = true;
      mDone = true;
      answer = -1;
    } else if (!mPending.IsEmpty()) {
      return BQ_OK;
    } else {
      mDone = true;
      answer = mSum;
    }
  }
  // Outside the lock's scope, because DeliverLength takes the same lock and calls foreign code.
  stream->DeliverLength(answer);
  return BQ_OK;
}

// Ends a length query, coming either from the last answer or from LengthDoneEvent. Both callers
// hold a reference to this stream, so it survives the release of the gatherer's reference below.
void bqMultiplexInputStream::DeliverLength(int64_t aLength) {
  RefPtr<bqIInputStreamLengthCallback> callback;
  {
    MutexAutoLock lock(mLock);
    callback = std::move(mLengthCallback);
    RefPtr<LengthGatherer> gatherer = std::move(mLengthGatherer);
    if (gatherer) {
      // Break the gatherer's hold on this stream.
      MutexAutoUnlock unlock(mLock);
      gatherer->mStream = nullptr;
      gatherer = nullptr;
    }
  }
  if (callback) {
    // A callback's failure is its own; the caller has nothing to undo.
    (void)callback->OnInputStreamLengthReady(static_cast<bqIAsyncInputStreamLength*>(this),
                                             aLength);
  }
}

// ---- serialisation ----

void bqMultiplexInputStream::PlanSerialization(uint32_t aMaxSize, uint32_t* aSizeUsed,
                                               uint32_t* aPipes, uint32_t* aTransferables,
                                               bool* aAsPipe) {
  *aSizeUsed = *aPipes = *aTransferables = 0;
  *aAsPipe = false;
  if (mEntries.IsEmpty()) {
    return;
  }
  uint32_t size = 0, pipes = 0, transferables = 0;
  for (StreamEntry& entry : mEntries) {
    uint32_t entrySize = 0, entryPipes = 0, entryTransferables = 0;
    // Each entry gets what the earlier ones left of the budget: with 1000 bytes and 300 used by
    // the first, the second is offered 700.
    MeasureStreamParams(entry.mSource, aMaxSize - size, &entrySize, &entryPipes,
                        &entryTransferables);
    size += entrySize;
    pipes += entryPipes;
    transferables += entryTransferables;
  }
  // Without transferables, a mix of inline bytes and pipes is turned into one pipe, while inline
  // bytes alone or pipes alone stay as they are. With transferables only the number counts: 3
  // pipes and 5 transferables stay separate, 3 and 6 make 9 and become one pipe.
  const bool asPipe = transferables ? pipes + transferables >= 9 : size > 0 && pipes > 0;
  if (asPipe) {
    *aPipes = 1;
    *aAsPipe = true;
    return;
  }
  *aSizeUsed = size;
  *aPipes = pipes;
  *aTransferables = transferables;
}

void bqMultiplexInputStream::Serialize(InputStreamParams& aParams, uint32_t aMaxSize,
                                       uint32_t* aSizeUsed) {
  MutexAutoLock lock(mLock);
  uint32_t size = 0, pipes = 0, transferables = 0;
  bool asPipe = false;
  PlanSerialization(aMaxSize, &size, &pipes, &transferables, &asPipe);
  if (asPipe) {
    *aSizeUsed = 0;
    // The helper is handed this very stream, whose methods take mLock, so the lock must not be
    // held during the call.
    MutexAutoUnlock unlock(mLock);
    WriteStreamParamsAsPipe(AsInput(), aParams);
    return;
  }
  MultiplexInputStreamParams params;
  params.streams.reserve(mEntries.Length());
  uint32_t total = 0;
  for (StreamEntry& entry : mEntries) {
    params.streams.emplace_back();
    uint32_t used = 0;
    WriteStreamParams(entry.mSource, params.streams.back(), aMaxSize - total, &used);
    total += used;
  }
  // The reading place and status travel with the entries, so the receiver goes on with the same
  // entry instead of starting at the first.
  params.currentStream = mCurrent;
  params.status = mStatus;
  params.startedReadingCurrent = mStartedCurrent;
  aParams = std::move(params);
  *aSizeUsed = total;
}

bool bqMultiplexInputStream::Deserialize(const InputStreamParams& aParams) {
  const auto* params = aParams.get_if<MultiplexInputStreamParams>();
  if (!params) {
    return false;
  }
  // AppendStream takes mLock for itself, so the entries are rebuilt before the lock is taken
  // below. One entry that cannot be rebuilt fails the whole call.
  for (const InputStreamParams& element : params->streams) {
    RefPtr<bqIInputStream> stream = StreamFromParams(element);
    if (!stream || BQ_FAILED(AppendStream(stream))) {
      return false;
    }
  }
  MutexAutoLock lock(mLock);
  // The sender's reading state, kept within the entries actually rebuilt.
  mCurrent = params->currentStream < mEntries.Length() ? params->currentStream : mEntries.Length();
  // Has to follow the appends, because AppendStream turns a closed status back into BQ_OK and
  // would undo a closed state sent along.
  mStatus = params->status;
  mStartedCurrent = params->startedReadingCurrent;
  return true;
}

}  // namespace

RefPtr<bqIMultiplexInputStream> NewMultiplexInputStream() {
  return RefPtr<bqIMultiplexInputStream>(new bqMultiplexInputStream());
}

bqresult CreateMultiplexInputStream(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  RefPtr<bqMultiplexInputStream> stream = new bqMultiplexInputStream();
  // The caller's reference comes from QueryInterface. If the interface is refused, the local
  // RefPtr is the last holder and the new stream is destroyed here.
  return stream->QueryInterface(aIID, aResult);
}

}  // namespace halvane

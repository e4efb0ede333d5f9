/*
 * Implements an in-memory pipe: one writer fills fixed-size segments and one or more readers, the
 * extra ones made by cloning, consume them independently. Write paths ask the pipe for a segment,
 * fill it outside the monitor and then publish the bytes; read paths pin a segment, hand it to a
 * callback and then advance. Cursors, counts and statuses are guarded by one reentrant monitor.
 * Callbacks and freed segments are gathered while it is held and dealt with after it is left.
 * Dropping the last writer reference closes the writing end.
 */
#include "kelcom/streams/bqPipe.h"

#include <string.h>

#include <utility>

#include "kelcom/containers/StaticClassInfo.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/bqIBufferedStreams.h"
#include "kelcom/streams/bqICloneableInputStream.h"
#include "kelcom/streams/bqIInputStreamPriority.h"
#include "kelcom/streams/bqITellableStream.h"
#include "kelcom/streams/bqSegmentRing.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/threads/ReentrantMonitor.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Assertions.h"

using halvane::LogLevel;
using halvane::ReentrantMonitorAutoEnter;

namespace {

halvane::LazyLogModuleHandle sPipeLog("bqPipe");
#define PIPE_LOG(...) HLV_LOG(sPipeLog, LogLevel::Debug, __VA_ARGS__)

// Used when a caller passes zero for the size or the count; together they let 16 * 4096 = 65536
// bytes build up before the writer has to wait.
constexpr uint32_t kDefaultSegmentSize = 4096;
constexpr uint32_t kDefaultSegmentCount = 16;

class bqPipe;
class bqPipeInputStream;
class bqPipeOutputStream;

// Runs the consumer's callback for one readiness; cancelling drops the callback uncalled.
class StreamReadyRunnable final : public halvane::CancelablePriorityRunnableBase {
 public:
  // Holds strong references to stream and callback, so a pending wait keeps its stream, and
  // through it the pipe, alive until the wait fires, is replaced or is cancelled.
  StreamReadyRunnable(bqIAsyncInputStream* aStream, bqIInputStreamCallback* aCallback,
                      uint32_t aPriority)
      : CancelablePriorityRunnableBase(aPriority), mInput(aStream), mInputCallback(aCallback) {}
  StreamReadyRunnable(bqIAsyncOutputStream* aStream, bqIOutputStreamCallback* aCallback)
      : CancelablePriorityRunnableBase(bqIRunnablePriority::PRIORITY_NORMAL),
        mOutput(aStream),
        mOutputCallback(aCallback) {}

  // Moving the members into locals makes a second Run do nothing and drops the references when Run
  // returns, not when the last holder lets go of the runnable. Each constructor fills one pair, so
  // at most one of the two branches runs.
  bqresult Run() override {
    RefPtr<bqIInputStreamCallback> inputCallback = std::move(mInputCallback);
    RefPtr<bqIAsyncInputStream> input = std::move(mInput);
    RefPtr<bqIOutputStreamCallback> outputCallback = std::move(mOutputCallback);
    RefPtr<bqIAsyncOutputStream> output = std::move(mOutput);
    if (inputCallback) {
      // A callback's failure is its own; the caller has nothing to undo.
      (void)inputCallback->OnInputStreamReady(input);
    }
    if (outputCallback) {
      // A callback's failure is its own; the caller has nothing to undo.
      (void)outputCallback->OnOutputStreamReady(output);
    }
    return BQ_OK;
  }
  bqresult Cancel() override {
    mInputCallback = nullptr;
    mInput = nullptr;
    mOutputCallback = nullptr;
    mOutput = nullptr;
    return BQ_OK;
  }

 private:
  RefPtr<bqIAsyncInputStream> mInput;
  RefPtr<bqIInputStreamCallback> mInputCallback;
  RefPtr<bqIAsyncOutputStream> mOutput;
  RefPtr<bqIOutputStreamCallback> mOutputCallback;
};

// A pending AsyncWait request.
struct PipeCallback {
  RefPtr<StreamReadyRunnable> mRunnable;
  RefPtr<bqIEventTarget> mTarget;
  uint32_t mFlags = 0;

  // A moved-from request has a null mRunnable and so reads as no request. Handing one over with
  // std::move relies on this to make each wait fire once.
  explicit operator bool() const { return !!mRunnable; }
  bool ClosureOnly() const { return mFlags & bqIAsyncInputStream::WAIT_CLOSURE_ONLY; }
  // Without a target the callback runs right here on the calling thread and may call back into the
  // pipe. Fire is therefore reached only from the PipeEvents destructor.
  void Fire() {
    if (mRunnable && mTarget) {
      // A target that refuses the event is shutting down, and the event goes with it.
      (void)mTarget->Dispatch(RefPtr<bqIRunnable>(mRunnable.get()), 0);
    } else if (mRunnable) {
      // An event's failure is its own; the caller goes on with the next.
      (void)mRunnable->Run();
    }
    mRunnable = nullptr;
    mTarget = nullptr;
  }
};

// Collects, under the monitor, the callbacks to fire and the segments to free; both happen
// when it goes out of scope, after the monitor has been left.
class PipeEvents {
 public:
  PipeEvents() = default;
  PipeEvents(const PipeEvents&) = delete;
  PipeEvents& operator=(const PipeEvents&) = delete;
  // A PipeEvents must be declared before the monitor guard of the same scope: locals are destroyed
  // in reverse order, so the guard leaves first and the callbacks then run without the monitor.
  ~PipeEvents() {
    for (PipeCallback& callback : mCallbacks) {
      callback.Fire();
    }
    mCallbacks.Clear();
    bqSegmentRing::ReleaseSegments(mSegments);
  }

  void Notify(PipeCallback&& aCallback) { mCallbacks.AppendElement(std::move(aCallback)); }
  void FreeSegment(char* aSegment) { mSegments.AppendElement(aSegment); }

 private:
  AutoTArray<PipeCallback, 4> mCallbacks;
  bqSegmentRing::SegmentList<4> mSegments;
};

// One reader's position. mReadCursor and mReadLimit span the unread bytes of segment mSegment
// alone, while mAvailable counts the later segments too: with 4096-byte segments, 5000 bytes
// written and none read, the span is 4096 and mAvailable is 5000. Both pointers are null while the
// reader has no segment to stand in.
struct PipeReadState {
  char* mReadCursor = nullptr;
  char* mReadLimit = nullptr;
  int32_t mSegment = 0;
  uint32_t mAvailable = 0;
  // Set while a callback works on the segment outside the monitor; draining has to wait for it, or
  // the segment could be freed under the callback.
  bool mActiveRead = false;
  // Remembers a drain asked for during an active read; ReleaseReadSegment carries it out.
  bool mNeedDrain = false;
};

// The writing end is a member of bqPipe and is never deleted on its own. Its AddRef and Release
// move the pipe's count as well, and mWriterRefCnt only tells when the last writer has gone.
class bqPipeOutputStream final : public bqIAsyncOutputStream {
 public:
  explicit bqPipeOutputStream(bqPipe* aPipe) : mPipe(aPipe) {}

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult Close() override { return CloseWithStatus(BQ_BASE_STREAM_CLOSED); }
  bqresult Flush() override { return BQ_OK; }
  bqresult StreamStatus() override;
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteFrom(bqIInputStream* aFromStream, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteSegments(bqReadSegmentFun aReader, void* aClosure, uint32_t aCount,
                         uint32_t* aWritten) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = !mBlocking;
    return BQ_OK;
  }
  bqresult CloseWithStatus(bqresult aStatus) override;
  bqresult AsyncWait(bqIOutputStreamCallback* aCallback, uint32_t aFlags, uint32_t aRequestedCount,
                     bqIEventTarget* aEventTarget) override;

  void SetNonBlocking(bool aNonBlocking) { mBlocking = !aNonBlocking; }
  bqresult Wait();
  // Both return whether a blocked writer must be woken.
  bool OnOutputWritable(PipeEvents& aEvents);
  bool OnOutputException(bqresult aReason, PipeEvents& aEvents);

  // Guarded by the pipe's monitor. AdvanceWriteCursor works it out anew when a segment fills up,
  // and readers that make room set it through OnOutputWritable.
  bool mWritable = true;
  PipeCallback mCallback;

 private:
  // A plain pointer, since this stream lives inside *mPipe; an owning one would be a cycle that
  // kept the pipe alive for ever.
  bqPipe* mPipe;
  std::atomic<uint64_t> mWriterRefCnt{0};
  int64_t mLogicalOffset = 0;
  bool mBlocking = true;
  // True while a writer sleeps in Wait. OnOutputWritable and OnOutputException return it so that
  // their callers know whether NotifyAll is needed.
  bool mBlocked = false;
};

// Each reader keeps its own PipeReadState over the shared segments, so clones advance at their own
// pace.
class bqPipeInputStream final : public bqIAsyncInputStream,
                                public bqITellableStream,
                                public bqICloneableInputStream,
                                public bqIBufferedInputStream,
                                public bqIInputStreamPriority {
 public:
  explicit bqPipeInputStream(bqPipe* aPipe);
  // A clone, reading on from where aOther stands.
  explicit bqPipeInputStream(const bqPipeInputStream& aOther);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return static_cast<uint32_t>(++mRefCnt); }
  uint32_t Release() override;

  bqresult Close() override { return CloseWithStatus(BQ_BASE_STREAM_CLOSED); }
  bqresult Available(uint64_t* aAvailable) override;
  bqresult StreamStatus() override;
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override {
    return ReadSegments(BQ_CopySegmentToBuffer, aBuf, aCount, aReadCount);
  }
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = !mBlocking;
    return BQ_OK;
  }
  bqresult CloseWithStatus(bqresult aStatus) override;
  bqresult AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags, uint32_t aRequestedCount,
                     bqIEventTarget* aEventTarget) override;
  bqresult Tell(int64_t* aResult) override;
  bqresult GetCloneable(bool* aCloneable) override {
    *aCloneable = true;
    return BQ_OK;
  }
  bqresult Clone(bqIInputStream** aClone) override;
  bqresult Init(bqIInputStream*, uint32_t) override {
    HLV_CRASH("bqPipeInputStream should never be initialized with bqIBufferedInputStream::Init!\n");
  }
  bqresult GetData(bqIInputStream** aStream) override {
    *aStream = nullptr;
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult GetPriority(uint32_t* aPriority) override {
    *aPriority = mPriority.load(std::memory_order_relaxed);
    return BQ_OK;
  }
  // Affects later AsyncWait calls only: the priority is copied into the runnable when the request
  // is made.
  bqresult SetPriority(uint32_t aPriority) override {
    mPriority.store(aPriority, std::memory_order_relaxed);
    return BQ_OK;
  }

  void SetNonBlocking(bool aNonBlocking) { mBlocking = !aNonBlocking; }
  PipeReadState& ReadState() { return mReadState; }
  // Under the monitor: the stream's own failure, else success while data is buffered, else
  // the pipe's status.
  bqresult Status() const;
  bqresult InputStatus() const { return mInputStatus; }
  bqresult Wait();
  // Both return whether a blocked reader must be woken.
  bool OnInputReadable(uint32_t aBytesWritten, PipeEvents& aEvents);
  bool OnInputException(bqresult aReason, PipeEvents& aEvents);

 private:
  ~bqPipeInputStream() = default;
  void NotifyIfDrainedAfterClosure();
  bqIAsyncInputStream* AsInput() { return static_cast<bqIAsyncInputStream*>(this); }

  ThreadSafeAutoRefCnt mRefCnt;
  // Ownership runs in this direction only; bqPipe::mInputList points back with raw pointers, so
  // there is no cycle.
  RefPtr<bqPipe> mPipe;
  int64_t mLogicalOffset = 0;
  bqresult mInputStatus = BQ_OK;
  bool mBlocking = true;
  bool mBlocked = false;
  PipeCallback mCallback;
  PipeReadState mReadState;
  // Atomic because the getter and setter run without the monitor.
  std::atomic<uint32_t> mPriority{bqIRunnablePriority::PRIORITY_NORMAL};
};

// The state shared by both ends. Segments are numbered from 0, the oldest still held, to
// mWriteSegment, the one written last. Freeing the oldest shifts the numbers down by one, so a
// segment number is valid only while the monitor is held.
class bqPipe final {
 public:
  bqPipe(uint32_t aSegmentSize, uint32_t aSegmentCount)
      : mOutput(this), mReentrantMonitor("bqPipe.mReentrantMonitor") {
    mBuffer.Init(aSegmentSize);
    // Keeps count times size within 32 bits: for 4096-byte segments 0xFFFFFFFF / 4096 is 1048575,
    // so a count of 0xFFFFFFFF becomes 1048575 while 16 stays 16. The size must not be zero here;
    // BQ_NewAsyncPipe replaces a zero before constructing.
    mMaxAdvanceBufferSegmentCount =
        aSegmentCount < 0xFFFFFFFFu / aSegmentSize ? aSegmentCount : 0xFFFFFFFFu / aSegmentSize;
  }

  void AddRef() { ++mRefCnt; }
  void Release() {
    if (--mRefCnt == 0) {
      mRefCnt.Stabilize();
      delete this;
    }
  }

  halvane::ReentrantMonitor& Monitor() { return mReentrantMonitor; }
  bqresult PipeStatus() const { return mStatus; }

  bqresult GetReadSegment(PipeReadState& aReadState, const char*& aSegment, uint32_t& aLength,
                          bqresult aInputStatus);
  bqresult GetWriteSegment(char*& aSegment, uint32_t& aLength);
  void AdvanceWriteCursor(uint32_t aCount);
  void AdvanceReadCursor(PipeReadState& aReadState, uint32_t aCount);
  void ReleaseReadSegment(PipeReadState& aReadState, PipeEvents& aEvents);
  void DrainInputStream(PipeReadState& aReadState, PipeEvents& aEvents);
  void OnInputStreamException(bqPipeInputStream* aStream, bqresult aReason);
  void OnPipeException(bqresult aReason, bool aOutputOnly);
  bqPipeInputStream* CloneInputStream(bqPipeInputStream* aOriginal);
  void AddInput(bqPipeInputStream* aStream) { mInputList.AppendElement(aStream); }
  bool IsAdvanceBufferFull() const;

  bqPipeOutputStream mOutput;

 private:
  ~bqPipe() = default;

  // Returns whether the reader just left the full advance buffer.
  bool AdvanceReadSegment(PipeReadState& aReadState, PipeEvents& aEvents);
  void OnPipeExceptionLocked(bqresult aReason, bool aOutputOnly, PipeEvents& aEvents);
  // Counts from the reader's segment to the writer's, both included: mWriteSegment 3 and mSegment
  // 1 give 3. A reader that has finished the last segment stands at mWriteSegment + 1 and gives 0.
  int64_t BufferSegmentCount(const PipeReadState& aReadState) const {
    return mWriteSegment < aReadState.mSegment ? 0 : mWriteSegment - aReadState.mSegment + 1;
  }
  uint32_t CountSegmentReferences(int32_t aSegment) const;
  bool AllReadCursorsMatchWriteCursor() const;

  ThreadSafeAutoRefCnt mRefCnt;
  // DrainInputStream removes readers from this list, so a loop that may drain has to walk a copy
  // or stop right after the drain.
  bqTArray<bqPipeInputStream*> mInputList;
  halvane::ReentrantMonitor mReentrantMonitor;
  bqSegmentRing mBuffer;
  uint32_t mMaxAdvanceBufferSegmentCount = 0;
  // -1 means that there is no segment. mWriteCursor and mWriteLimit are then both null, and their
  // equality sends GetWriteSegment down the path that appends one.
  int32_t mWriteSegment = -1;
  char* mWriteCursor = nullptr;
  char* mWriteLimit = nullptr;
  bqresult mStatus = BQ_OK;
};

// ---- bqPipe ----

bool bqPipe::IsAdvanceBufferFull() const {
  // A cheap first test: with a limit of 16 and mWriteSegment 14 there are 15 segments, so no
  // reader can be 16 behind. The sum is taken in 64 bits and signed, so the -1 of an empty ring
  // counts as 0 segments.
  if (int64_t(mWriteSegment) + 1 < int64_t(mMaxAdvanceBufferSegmentCount)) {
    return false;
  }
  // Full only when every open reader is the whole advance buffer behind.
  int64_t minBuffered = -1;
  for (bqPipeInputStream* stream : mInputList) {
    // A failed reader consumes nothing more, so its position must not count; one with nothing
    // buffered would otherwise make the buffer look roomy.
    if (BQ_FAILED(stream->Status())) {
      continue;
    }
    // The fastest reader decides. With a limit of 16 and readers 16 and 3 segments behind, the
    // minimum is 3 and the writer may go on, so a slow clone can make the ring grow past the
    // limit.
    const int64_t buffered = BufferSegmentCount(stream->ReadState());
    if (minBuffered < 0 || buffered < minBuffered) {
      minBuffered = buffered;
    }
    if (minBuffered < int64_t(mMaxAdvanceBufferSegmentCount)) {
      return false;
    }
  }
  // Also reached when no open reader is left, so a ring at the limit then counts as full.
  return true;
}

uint32_t bqPipe::CountSegmentReferences(int32_t aSegment) const {
  uint32_t count = 0;
  for (bqPipeInputStream* stream : mInputList) {
    // A reader at or before a segment has still to read it: with readers at 0 and 2, segment 0 has
    // one reference and segment 2 has two.
    if (aSegment >= stream->ReadState().mSegment) {
      ++count;
    }
  }
  return count;
}

bool bqPipe::AllReadCursorsMatchWriteCursor() const {
  for (bqPipeInputStream* stream : mInputList) {
    const PipeReadState& state = stream->ReadState();
    if (state.mSegment != mWriteSegment || state.mReadCursor != mWriteCursor) {
      return false;
    }
  }
  return true;
}

// Hands out the unread span of the reader's current segment and pins it through mActiveRead. Each
// success must be followed by AdvanceReadCursor or ReleaseReadSegment. Buffered bytes come before
// any failure: a status is returned only when the span is empty, which includes two null pointers.
bqresult bqPipe::GetReadSegment(PipeReadState& aReadState, const char*& aSegment, uint32_t& aLength,
                                bqresult aInputStatus) {
  ReentrantMonitorAutoEnter mon(mReentrantMonitor);
  if (aReadState.mReadCursor == aReadState.mReadLimit) {
    // A stream closed on its own while the pipe lives on has nothing more to wait for.
    if (BQ_FAILED(aInputStatus)) {
      return aInputStatus;
    }
    return BQ_FAILED(mStatus) ? mStatus : BQ_BASE_STREAM_WOULD_BLOCK;
  }
  // A callback that reads the same stream again from inside its own read ends up here, because the
  // span is still pinned.
  HLV_RELEASE_ASSERT(!aReadState.mActiveRead);
  aReadState.mActiveRead = true;
  aSegment = aReadState.mReadCursor;
  aLength = static_cast<uint32_t>(aReadState.mReadLimit - aReadState.mReadCursor);
  return BQ_OK;
}

// Returns the free rest of the last segment, at least one byte on success, adding a segment when
// the last is used up. The caller fills it without the monitor; readers do not see the bytes until
// AdvanceWriteCursor moves their limits.
bqresult bqPipe::GetWriteSegment(char*& aSegment, uint32_t& aLength) {
  ReentrantMonitorAutoEnter mon(mReentrantMonitor);
  if (BQ_FAILED(mStatus)) {
    return mStatus;
  }
  if (mWriteCursor == mWriteLimit) {
    if (IsAdvanceBufferFull()) {
      return BQ_BASE_STREAM_WOULD_BLOCK;
    }
    char* segment = mBuffer.AppendNewSegment();
    if (!segment) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    PIPE_LOG("OOO appended new segment\n");
    mWriteCursor = segment;
    mWriteLimit = segment + mBuffer.GetSegmentSize();
    ++mWriteSegment;
  }

  for (bqPipeInputStream* stream : mInputList) {
    PipeReadState& state = stream->ReadState();
    // A reader that has not started yet, or has run past the last segment, has null cursors. It
    // starts here with an empty span at the point where the next bytes will land.
    if (!state.mReadCursor) {
      state.mReadCursor = state.mReadLimit = mWriteCursor;
    }
  }

  // Everyone has read everything: write from the start of the first segment again.
  if (mWriteSegment == 0 && AllReadCursorsMatchWriteCursor()) {
    // With 100 bytes written to a 4096-byte segment and read by everyone, the next write is
    // offered 4096 bytes again instead of 3996, and no second segment is needed.
    char* head = mBuffer.GetSegment(0);
    PIPE_LOG("OOO rolling back write cursor %lld bytes\n",
             static_cast<long long>(mWriteCursor - head));
    // The spans are empty at this point, so moving them loses no data. They have to move with the
    // writer, or their limits would no longer equal mWriteCursor and AdvanceWriteCursor would not
    // extend them.
    for (bqPipeInputStream* stream : mInputList) {
      PipeReadState& state = stream->ReadState();
      state.mReadCursor = state.mReadLimit = head;
    }
    mWriteCursor = head;
  }

  aSegment = mWriteCursor;
  aLength = static_cast<uint32_t>(mWriteLimit - mWriteCursor);
  return BQ_OK;
}

void bqPipe::AdvanceWriteCursor(uint32_t aCount) {
  PipeEvents events;
  ReentrantMonitorAutoEnter mon(mReentrantMonitor);
  PIPE_LOG("OOO advancing write cursor by %u\n", aCount);

  char* newWriteCursor = mWriteCursor + aCount;
  for (bqPipeInputStream* stream : mInputList) {
    PipeReadState& state = stream->ReadState();
    // Readers in an earlier segment keep their limit at its end; AdvanceReadSegment gives them the
    // new one when they get here.
    if (state.mSegment == mWriteSegment && state.mReadLimit == mWriteCursor) {
      state.mReadLimit = newWriteCursor;
    }
  }
  mWriteCursor = newWriteCursor;

  // Room can run out only when a segment is full, since a partly filled one still takes bytes.
  if (mWriteCursor == mWriteLimit) {
    mOutput.mWritable = !IsAdvanceBufferFull();
  }

  bool needNotify = false;
  // Readers that are segments behind get the count as well, because mAvailable spans segments.
  for (bqPipeInputStream* stream : mInputList) {
    if (stream->OnInputReadable(aCount, events)) {
      needNotify = true;
    }
  }
  if (needNotify) {
    mon.NotifyAll();
  }
}

void bqPipe::AdvanceReadCursor(PipeReadState& aReadState, uint32_t aCount) {
  PipeEvents events;
  ReentrantMonitorAutoEnter mon(mReentrantMonitor);
  PIPE_LOG("III advancing read cursor by %u\n", aCount);

  aReadState.mReadCursor += aCount;
  aReadState.mAvailable -= aCount;

  // A fully read segment is left at once unless the writer can still add to it. With 1000 of 4096
  // bytes written and read the reader stays; with all 4096 written and read it moves on.
  if (aReadState.mReadCursor == aReadState.mReadLimit &&
      (aReadState.mSegment != mWriteSegment || mWriteCursor >= mWriteLimit)) {
    if (AdvanceReadSegment(aReadState, events) && mOutput.OnOutputWritable(events)) {
      mon.NotifyAll();
    }
  }
  // Comes last, because it lifts the pin and may run a postponed drain, which needs the cursors to
  // be up to date.
  ReleaseReadSegment(aReadState, events);
}

bool bqPipe::AdvanceReadSegment(PipeReadState& aReadState, PipeEvents& aEvents) {
  const int64_t originalBuffered = BufferSegmentCount(aReadState);
  const int32_t currentSegment = aReadState.mSegment;
  ++aReadState.mSegment;

  // Say mWriteSegment is 2 and two readers stand at 0 and 1. The first moves to 1, which leaves
  // segment 0 without references; mWriteSegment becomes 1 and both readers end up at 0, the new
  // number of the segment they were on.
  if (currentSegment == 0 && CountSegmentReferences(0) == 0) {
    // Nobody needs the oldest segment any more: free it and renumber.
    --mWriteSegment;
    for (bqPipeInputStream* stream : mInputList) {
      if (&stream->ReadState() != &aReadState) {
        --stream->ReadState().mSegment;
      }
    }
    --aReadState.mSegment;
    aEvents.FreeSegment(mBuffer.DeleteFirstSegment());
    PIPE_LOG("III deleting first segment\n");
  }

  if (mWriteSegment < aReadState.mSegment) {
    aReadState.mReadCursor = aReadState.mReadLimit = nullptr;
    // Null cursors keep the writer off the segment just given up and make its next request append
    // a fresh one.
    if (mWriteSegment == -1) {
      mWriteCursor = mWriteLimit = nullptr;
    }
  } else {
    aReadState.mReadCursor = mBuffer.GetSegment(aReadState.mSegment);
    // The last segment is readable only up to the write cursor; the earlier ones are full.
    aReadState.mReadLimit = mWriteSegment == aReadState.mSegment
                                ? mWriteCursor
                                : aReadState.mReadCursor + mBuffer.GetSegmentSize();
  }

  // With a limit of 16, going from 16 buffered segments to 15 returns true. Going from 15 to 14
  // returns false, since this reader was not the full buffer behind before the step.
  const int64_t limit = mMaxAdvanceBufferSegmentCount;
  return originalBuffered >= limit && BufferSegmentCount(aReadState) < limit;
}

// Called with the monitor held by AdvanceReadCursor and without it by ReadSegments; its being
// reentrant makes both work.
void bqPipe::ReleaseReadSegment(PipeReadState& aReadState, PipeEvents& aEvents) {
  ReentrantMonitorAutoEnter mon(mReentrantMonitor);
  aReadState.mActiveRead = false;
  if (aReadState.mNeedDrain) {
    aReadState.mNeedDrain = false;
    DrainInputStream(aReadState, aEvents);
  }
}

// Gives up whatever the reader has not read and takes it off the list. Segments that other readers
// still need survive, since AdvanceReadSegment frees only unreferenced ones.
void bqPipe::DrainInputStream(PipeReadState& aReadState, PipeEvents& aEvents) {
  ReentrantMonitorAutoEnter mon(mReentrantMonitor);
  if (aReadState.mActiveRead) {
    // The reader copying out of this segment drains when it is done.
    aReadState.mNeedDrain = true;
    return;
  }

  while (mWriteSegment >= aReadState.mSegment) {
    // A last segment with room left must stay, because the writer may be filling it at this moment
    // outside the monitor.
    if (mWriteSegment == aReadState.mSegment && mWriteLimit > mWriteCursor) {
      break;
    }
    AdvanceReadSegment(aReadState, aEvents);
  }

  aReadState.mAvailable = 0;
  aReadState.mReadCursor = aReadState.mReadLimit = nullptr;

  for (uint32_t i = 0; i < mInputList.Length(); ++i) {
    if (&mInputList[i]->ReadState() == &aReadState) {
      mInputList.RemoveElementAt(i);
      break;
    }
  }

  // The drain may have freed segments and brought the ring below its limit, so a waiting writer
  // has to be told.
  if (!IsAdvanceBufferFull() && mOutput.OnOutputWritable(aEvents)) {
    mon.NotifyAll();
  }
}

void bqPipe::OnInputStreamException(bqPipeInputStream* aStream, bqresult aReason) {
  PipeEvents events;
  ReentrantMonitorAutoEnter mon(mReentrantMonitor);

  // The last reader failing fails the whole pipe.
  if (mInputList.Length() == 1 && mInputList[0] == aStream) {
    OnPipeExceptionLocked(aReason, false, events);
    return;
  }
  // The one remaining reader is a different stream, so aStream is not in the list and there is
  // nothing to undo.
  if (mInputList.Length() == 1) {
    return;
  }
  for (bqPipeInputStream* stream : mInputList) {
    if (stream == aStream) {
      if (stream->OnInputException(aReason, events)) {
        mon.NotifyAll();
      }
      // OnInputException may have just removed this stream from mInputList, so the loop must not
      // take another step.
      break;
    }
  }
}

void bqPipe::OnPipeException(bqresult aReason, bool aOutputOnly) {
  PIPE_LOG("PPP bqPipe::OnPipeException [reason=%x output-only=%d]\n",
           static_cast<uint32_t>(aReason), aOutputOnly);
  PipeEvents events;
  ReentrantMonitorAutoEnter mon(mReentrantMonitor);
  OnPipeExceptionLocked(aReason, aOutputOnly, events);
}

void bqPipe::OnPipeExceptionLocked(bqresult aReason, bool aOutputOnly, PipeEvents& aEvents) {
  // The first reason sticks; a later close or failure changes nothing and notifies nobody.
  if (BQ_FAILED(mStatus)) {
    return;
  }
  mStatus = aReason;

  bool needNotify = false;
  // Streams leave the list while they drain.
  AutoTArray<bqPipeInputStream*, 4> streams;
  streams.AppendElements(mInputList.Elements(), mInputList.Length());
  for (bqPipeInputStream* stream : streams) {
    // When only the writing end closes, readers with buffered data keep it and meet mStatus in
    // GetReadSegment once they have read everything.
    if (aOutputOnly && stream->ReadState().mAvailable) {
      continue;
    }
    if (stream->OnInputException(aReason, aEvents)) {
      needNotify = true;
    }
  }
  // Comes after the readers, because their draining can mark the output writable; this call sets
  // it back to unwritable.
  if (mOutput.OnOutputException(aReason, aEvents)) {
    needNotify = true;
  }
  if (needNotify) {
    mReentrantMonitor.NotifyAll();
  }
}

// The copy is made under the monitor so that position and counts belong to the same moment. One
// made during an active read would inherit mActiveRead with nobody to clear it, hence the
// assertion.
bqPipeInputStream* bqPipe::CloneInputStream(bqPipeInputStream* aOriginal) {
  ReentrantMonitorAutoEnter mon(mReentrantMonitor);
  HLV_RELEASE_ASSERT(!aOriginal->ReadState().mActiveRead);
  bqPipeInputStream* clone = new bqPipeInputStream(*aOriginal);
  // A clone of a failed stream stays off the list: it only repeats the copied failure and must not
  // hold segments.
  if (BQ_SUCCEEDED(clone->InputStatus())) {
    mInputList.AppendElement(clone);
  }
  return clone;
}

// ---- bqPipeOutputStream ----

namespace {

bqresult PipeOutputInterfaces(bqTArray<bqIID>& aArray) {
  return StaticClassInfo::FillInterfaces(aArray,
                                         {bqIOutputStream::kIID, bqIAsyncOutputStream::kIID});
}

const StaticClassInfoData kPipeOutputClassInfo = {PipeOutputInterfaces, nullptr,
                                                  bqIClassInfo::THREADSAFE, {}, true};

}  // namespace

bqresult bqPipeOutputStream::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIClassInfo::kIID)) {
    return QueryStaticClassInfo<kPipeOutputClassInfo>(aResult);
  }
  if (aIID.Equals(BQ_GET_IID(bqIAsyncOutputStream)) || aIID.Equals(BQ_GET_IID(bqIOutputStream)) ||
      aIID.Equals(BQ_GET_IID(bqISupports))) {
    AddRef();
    *aResult = static_cast<bqIAsyncOutputStream*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t bqPipeOutputStream::AddRef() {
  const uint64_t count = mWriterRefCnt.fetch_add(1, std::memory_order_relaxed) + 1;
  mPipe->AddRef();
  return static_cast<uint32_t>(count);
}

uint32_t bqPipeOutputStream::Release() {
  const uint64_t count = mWriterRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    // The last writer reference closes the writing end.
    // Closing on the way out: nobody is left to hear of a failure.
    (void)Close();
  }
  // Has to be the last use of members: it may delete the pipe and this stream with it. The count
  // to return is therefore kept in a local.
  mPipe->Release();
  return static_cast<uint32_t>(count);
}

bqresult bqPipeOutputStream::StreamStatus() {
  ReentrantMonitorAutoEnter mon(mPipe->Monitor());
  return mPipe->PipeStatus();
}

bqresult bqPipeOutputStream::Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) {
  return WriteSegments(BQ_CopyBufferToSegment, const_cast<char*>(aBuf), aCount, aWritten);
}

namespace {

// Lets the source stream read straight into the pipe's segment, with no buffer in between.
bqresult ReadFromStreamIntoSegment(bqIOutputStream*, void* aClosure, char* aToSegment, uint32_t,
                                   uint32_t aCount, uint32_t* aReadCount) {
  return static_cast<bqIInputStream*>(aClosure)->Read(aToSegment, aCount, aReadCount);
}

}  // namespace

bqresult bqPipeOutputStream::WriteFrom(bqIInputStream* aFromStream, uint32_t aCount,
                                       uint32_t* aWritten) {
  return WriteSegments(ReadFromStreamIntoSegment, aFromStream, aCount, aWritten);
}

// Goes on until aCount bytes are taken, the source gives no more or the pipe cannot take more.
// Into empty 4096-byte segments, 10000 bytes go as 4096, 4096 and 1808.
bqresult bqPipeOutputStream::WriteSegments(bqReadSegmentFun aReader, void* aClosure,
                                           uint32_t aCount, uint32_t* aWritten) {
  PIPE_LOG("OOO WriteSegments [this=%p count=%u]\n", static_cast<void*>(this), aCount);
  *aWritten = 0;
  bqresult rv = BQ_OK;

  while (aCount > 0) {
    char* segment = nullptr;
    uint32_t segmentLength = 0;
    rv = mPipe->GetWriteSegment(segment, segmentLength);
    if (BQ_FAILED(rv)) {
      if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
        if (!mBlocking) {
          // A non-blocking write that has placed some bytes succeeds with a short count;
          // would-block is returned only when nothing went in.
          if (*aWritten > 0) {
            rv = BQ_OK;
          }
          break;
        }
        rv = Wait();
        // A wake-up is no promise of room, so the pipe is asked again. Wait also reports success
        // for a closed pipe, and the repeated GetWriteSegment then returns the closing status.
        if (BQ_SUCCEEDED(rv)) {
          continue;
        }
      }
      // A failure such as running out of memory ends the pipe for readers too. If the pipe had
      // already failed, this call does nothing.
      mPipe->OnPipeException(rv, false);
      break;
    }

    if (segmentLength > aCount) {
      segmentLength = aCount;
    }
    const uint32_t originalLength = segmentLength;
    while (segmentLength) {
      uint32_t readCount = 0;
      rv = aReader(this, aClosure, segment, *aWritten, segmentLength, &readCount);
      // A failing or empty source ends this write but not the pipe. Zeroing aCount stops the outer
      // loop, and the bytes taken so far count as success.
      if (BQ_FAILED(rv) || readCount == 0) {
        aCount = 0;
        rv = BQ_OK;
        break;
      }
      segment += readCount;
      segmentLength -= readCount;
      aCount -= readCount;
      *aWritten += readCount;
      mLogicalOffset += readCount;
    }
    // Published once per segment: if 4096 bytes are offered and the source gives 1000, 500 and
    // then 0, segmentLength is 2596 and 1500 bytes become readable.
    if (segmentLength < originalLength) {
      mPipe->AdvanceWriteCursor(originalLength - segmentLength);
    }
  }
  return rv;
}

bqresult bqPipeOutputStream::CloseWithStatus(bqresult aStatus) {
  PIPE_LOG("OOO CloseWithStatus [this=%p reason=%x]\n", static_cast<void*>(this),
           static_cast<uint32_t>(aStatus));
  // A success code could not mark the pipe as closed, since the checks on the status use
  // BQ_FAILED.
  if (BQ_SUCCEEDED(aStatus)) {
    aStatus = BQ_BASE_STREAM_CLOSED;
  }
  mPipe->OnPipeException(aStatus, true);
  return BQ_OK;
}

bqresult bqPipeOutputStream::AsyncWait(bqIOutputStreamCallback* aCallback, uint32_t aFlags,
                                       uint32_t, bqIEventTarget* aEventTarget) {
  PIPE_LOG("OOO AsyncWait [this=%p]\n", static_cast<void*>(this));
  // The replaced request is dropped, and the ready ones fired, after the monitor is left.
  PipeCallback replaced;
  PipeEvents events;
  ReentrantMonitorAutoEnter mon(mPipe->Monitor());
  replaced = std::move(mCallback);
  // A null callback just cancels the pending wait, which is dropped uncalled.
  if (!aCallback) {
    return BQ_OK;
  }
  PipeCallback callback{new StreamReadyRunnable(this, aCallback), aEventTarget, aFlags};
  // A failed pipe answers at once whatever the flags are; a closure-only wait takes no notice of
  // free space.
  if (BQ_FAILED(mPipe->PipeStatus()) || (mWritable && !callback.ClosureOnly())) {
    events.Notify(std::move(callback));
  } else {
    mCallback = std::move(callback);
  }
  return BQ_OK;
}

bqresult bqPipeOutputStream::Wait() {
  ReentrantMonitorAutoEnter mon(mPipe->Monitor());
  // One sleep is enough, because WriteSegments asks for a segment again after each wake-up. The
  // monitor is given up meanwhile, which lets readers make room.
  if (BQ_SUCCEEDED(mPipe->PipeStatus()) && !mWritable) {
    PIPE_LOG("OOO pipe output: waiting for space\n");
    mBlocked = true;
    mon.Wait();
    mBlocked = false;
    PIPE_LOG("OOO pipe output: woke up [pipe-status=%x writable=%u]\n",
             static_cast<uint32_t>(mPipe->PipeStatus()), mWritable);
  }
  return mPipe->PipeStatus() == BQ_BASE_STREAM_CLOSED ? BQ_OK : mPipe->PipeStatus();
}

bool bqPipeOutputStream::OnOutputWritable(PipeEvents& aEvents) {
  mWritable = true;
  // A pending request takes the news in place of a sleeping writer. Closure-only requests stay
  // where they are.
  if (mCallback && !mCallback.ClosureOnly()) {
    aEvents.Notify(std::move(mCallback));
    return false;
  }
  return mBlocked;
}

bool bqPipeOutputStream::OnOutputException(bqresult aReason, PipeEvents& aEvents) {
  PIPE_LOG("bqPipeOutputStream::OnOutputException [this=%p reason=%x]\n", static_cast<void*>(this),
           static_cast<uint32_t>(aReason));
  mWritable = false;
  // Closure is what each kind of wait wants to hear of, so the flags are not looked at here.
  if (mCallback) {
    aEvents.Notify(std::move(mCallback));
    return false;
  }
  return mBlocked;
}

// ---- bqPipeInputStream ----

bqPipeInputStream::bqPipeInputStream(bqPipe* aPipe) : mPipe(aPipe) {}

// A pending wait, the blocked flag, the reference count and the priority are not copied; the clone
// starts with normal priority. The logical offset is, so Tell agrees on both streams.
bqPipeInputStream::bqPipeInputStream(const bqPipeInputStream& aOther)
    : bqIAsyncInputStream(),
      bqITellableStream(),
      bqICloneableInputStream(),
      bqIBufferedInputStream(),
      bqIInputStreamPriority(),
      mPipe(aOther.mPipe),
      mLogicalOffset(aOther.mLogicalOffset),
      mInputStatus(aOther.mInputStatus),
      mBlocking(aOther.mBlocking),
      mReadState(aOther.mReadState) {}

namespace {

bqresult PipeInputInterfaces(bqTArray<bqIID>& aArray) {
  return StaticClassInfo::FillInterfaces(
      aArray, {bqIInputStream::kIID, bqIAsyncInputStream::kIID, bqITellableStream::kIID,
               bqICloneableInputStream::kIID, bqIBufferedInputStream::kIID});
}

const StaticClassInfoData kPipeInputClassInfo = {PipeInputInterfaces, nullptr,
                                                 bqIClassInfo::THREADSAFE, {}, true};

}  // namespace

bqresult bqPipeInputStream::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIClassInfo::kIID)) {
    return QueryStaticClassInfo<kPipeInputClassInfo>(aResult);
  }
  void* found = nullptr;
  if (aIID.Equals(BQ_GET_IID(bqIAsyncInputStream)) || aIID.Equals(BQ_GET_IID(bqIInputStream)) ||
      aIID.Equals(BQ_GET_IID(bqISupports))) {
    // A query for bqISupports gets this one base pointer, as comparing objects by identity
    // requires.
    found = AsInput();
  } else if (aIID.Equals(BQ_GET_IID(bqITellableStream))) {
    found = static_cast<bqITellableStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqICloneableInputStream))) {
    found = static_cast<bqICloneableInputStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqIBufferedInputStream))) {
    found = static_cast<bqIBufferedInputStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqIInputStreamPriority))) {
    found = static_cast<bqIInputStreamPriority*>(this);
  }
  *aResult = found;
  if (!found) {
    return BQ_NOINTERFACE;
  }
  AddRef();
  return BQ_OK;
}

uint32_t bqPipeInputStream::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    // Close needs mPipe and its monitor, so it has to run before the delete.
    mRefCnt.Stabilize();
    // Closing on the way out: nobody is left to hear of a failure.
    (void)Close();
    mCallback = PipeCallback();
    delete this;
    return 0;
  }
  return static_cast<uint32_t>(count);
}

bqresult bqPipeInputStream::Status() const {
  // The stream's own failure comes before buffered data here, so IsAdvanceBufferFull stops
  // counting a closed reader even while its drain is postponed.
  if (BQ_FAILED(mInputStatus)) {
    return mInputStatus;
  }
  if (mReadState.mAvailable) {
    return BQ_OK;
  }
  return mPipe->PipeStatus();
}

bqresult bqPipeInputStream::Available(uint64_t* aAvailable) {
  ReentrantMonitorAutoEnter mon(mPipe->Monitor());
  *aAvailable = 0;
  if (mReadState.mAvailable) {
    *aAvailable = mReadState.mAvailable;
    return BQ_OK;
  }
  // An empty but open pipe gives success and zero. Once it is closed and empty this returns the
  // closing status, whereas a read reports the end as success with a count of zero.
  return BQ_FAILED(Status()) ? Status() : BQ_OK;
}

bqresult bqPipeInputStream::StreamStatus() {
  ReentrantMonitorAutoEnter mon(mPipe->Monitor());
  // Buffered data comes before the stream's own failure, the reverse of Status. The two differ
  // only while an active read postpones the drain.
  if (mReadState.mAvailable) {
    return BQ_OK;
  }
  return BQ_FAILED(mInputStatus) ? mInputStatus : mPipe->PipeStatus();
}

// A blocking read waits only for its first bytes: it returns what is there, possibly less than
// aCount, when the pipe runs empty after that.
bqresult bqPipeInputStream::ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                                         uint32_t* aReadCount) {
  PIPE_LOG("III ReadSegments [this=%p count=%u]\n", static_cast<void*>(this), aCount);
  *aReadCount = 0;
  bqresult rv = BQ_OK;

  while (aCount > 0) {
    const char* segment = nullptr;
    uint32_t segmentLength = 0;
    bqresult inputStatus;
    {
      ReentrantMonitorAutoEnter mon(mPipe->Monitor());
      inputStatus = mInputStatus;
    }
    rv = mPipe->GetReadSegment(mReadState, segment, segmentLength, inputStatus);
    if (BQ_FAILED(rv)) {
      // Bytes already delivered turn the failure into success; the next call meets the status
      // again.
      if (*aReadCount > 0) {
        rv = BQ_OK;
        break;
      }
      if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
        if (!mBlocking) {
          break;
        }
        rv = Wait();
        // Wait reports success for a closed pipe too; the next GetReadSegment then returns the
        // closed status, which is handled below as the end of the stream.
        if (BQ_SUCCEEDED(rv)) {
          continue;
        }
      }
      if (rv == BQ_BASE_STREAM_CLOSED) {
        rv = BQ_OK;
        break;
      }
      // If this is the only reader, the failure passes to the whole pipe and so reaches the
      // writer.
      mPipe->OnInputStreamException(this, rv);
      break;
    }

    if (segmentLength > aCount) {
      segmentLength = aCount;
    }
    const uint32_t originalLength = segmentLength;
    while (segmentLength) {
      uint32_t writeCount = 0;
      rv = aWriter(AsInput(), aClosure, segment, *aReadCount, segmentLength, &writeCount);
      // A callback that fails or takes nothing ends the read without an error. The bytes it did
      // not take stay buffered for the next call.
      if (BQ_FAILED(rv) || writeCount == 0) {
        aCount = 0;
        rv = BQ_OK;
        break;
      }
      // A writer claiming more than it was offered would move the cursor past the data.
      HLV_RELEASE_ASSERT(writeCount <= segmentLength);
      segment += writeCount;
      segmentLength -= writeCount;
      aCount -= writeCount;
      *aReadCount += writeCount;
      mLogicalOffset += writeCount;
    }

    if (segmentLength < originalLength) {
      mPipe->AdvanceReadCursor(mReadState, originalLength - segmentLength);
      NotifyIfDrainedAfterClosure();
    } else {
      // Nothing was consumed, yet the pin has to be lifted, or the next GetReadSegment would hit
      // its assertion and a postponed drain would never run.
      PipeEvents events;
      mPipe->ReleaseReadSegment(mReadState, events);
    }
  }
  return rv;
}

void bqPipeInputStream::NotifyIfDrainedAfterClosure() {
  // A wait left pending by a closure that came while data was buffered (closure-only waits)
  // is answered once that data is gone; otherwise it would wait, and hold this stream, for
  // ever.
  PipeEvents events;
  ReentrantMonitorAutoEnter mon(mPipe->Monitor());
  if (mCallback && !mReadState.mAvailable && BQ_FAILED(Status())) {
    events.Notify(std::move(mCallback));
  }
}

bqresult bqPipeInputStream::CloseWithStatus(bqresult aStatus) {
  PIPE_LOG("III CloseWithStatus [this=%p reason=%x]\n", static_cast<void*>(this),
           static_cast<uint32_t>(aStatus));
  {
    // The guard is confined to this block because the monitor is reentrant: if it were still held
    // at the call below, the callbacks gathered there would fire with the monitor held.
    ReentrantMonitorAutoEnter mon(mPipe->Monitor());
    if (BQ_FAILED(mInputStatus)) {
      return BQ_OK;
    }
  }
  if (BQ_SUCCEEDED(aStatus)) {
    aStatus = BQ_BASE_STREAM_CLOSED;
  }
  mPipe->OnInputStreamException(this, aStatus);
  return BQ_OK;
}

bqresult bqPipeInputStream::AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags, uint32_t,
                                      bqIEventTarget* aEventTarget) {
  PIPE_LOG("III AsyncWait [this=%p]\n", static_cast<void*>(this));
  PipeCallback replaced;
  PipeEvents events;
  ReentrantMonitorAutoEnter mon(mPipe->Monitor());
  replaced = std::move(mCallback);
  if (!aCallback) {
    return BQ_OK;
  }
  PipeCallback callback{new StreamReadyRunnable(AsInput(), aCallback, mPriority.load()),
                        aEventTarget, aFlags};
  // Data answers an ordinary wait at once. A closure-only wait stays pending even after the writer
  // has closed, as long as buffered data keeps Status successful.
  if (BQ_FAILED(Status()) || (mReadState.mAvailable && !callback.ClosureOnly())) {
    events.Notify(std::move(callback));
  } else {
    mCallback = std::move(callback);
  }
  return BQ_OK;
}

bqresult bqPipeInputStream::Tell(int64_t* aResult) {
  ReentrantMonitorAutoEnter mon(mPipe->Monitor());
  // Once the writer has closed, the offset is still given while bytes remain to be read; after
  // that the status is returned.
  if (!mReadState.mAvailable && BQ_FAILED(Status())) {
    return Status();
  }
  *aResult = mLogicalOffset;
  return BQ_OK;
}

bqresult bqPipeInputStream::Clone(bqIInputStream** aClone) {
  // The new clone arrives with no references; the AddRef below is the one the caller gets.
  bqPipeInputStream* clone = mPipe->CloneInputStream(this);
  clone->AddRef();
  *aClone = clone->AsInput();
  return BQ_OK;
}

bqresult bqPipeInputStream::Wait() {
  ReentrantMonitorAutoEnter mon(mPipe->Monitor());
  // Needs a loop: readers and the writer share one monitor, and NotifyAll also wakes this reader
  // for news meant for another stream.
  while (BQ_SUCCEEDED(Status()) && mReadState.mAvailable == 0) {
    PIPE_LOG("III pipe input: waiting for data\n");
    mBlocked = true;
    mon.Wait();
    mBlocked = false;
    PIPE_LOG("III pipe input: woke up [status=%x available=%u]\n", static_cast<uint32_t>(Status()),
             mReadState.mAvailable);
  }
  return Status() == BQ_BASE_STREAM_CLOSED ? BQ_OK : Status();
}

bool bqPipeInputStream::OnInputReadable(uint32_t aBytesWritten, PipeEvents& aEvents) {
  mReadState.mAvailable += aBytesWritten;
  if (mCallback && !mCallback.ClosureOnly()) {
    aEvents.Notify(std::move(mCallback));
    return false;
  }
  return mBlocked;
}

bool bqPipeInputStream::OnInputException(bqresult aReason, PipeEvents& aEvents) {
  PIPE_LOG("bqPipeInputStream::OnInputException [this=%p reason=%x]\n", static_cast<void*>(this),
           static_cast<uint32_t>(aReason));
  // Keeps the first failure, so a stream closed earlier for its own reason goes on reporting that
  // reason.
  if (BQ_SUCCEEDED(mInputStatus)) {
    mInputStatus = aReason;
  }
  // Unread bytes are discarded along with the failure, or marked for discarding if a read is in
  // progress.
  mPipe->DrainInputStream(mReadState, aEvents);
  if (mCallback) {
    aEvents.Notify(std::move(mCallback));
    return false;
  }
  return mBlocked;
}

// ---- the component ----

class PipeComponent final : public bqIPipe {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult Init(bool aNonBlockingInput, bool aNonBlockingOutput, uint32_t aSegmentSize,
                uint32_t aSegmentCount) override {
    // One component makes one pipe; a second Init fails and leaves the existing streams alone.
    if (mInput) {
      return BQ_ERROR_ALREADY_INITIALIZED;
    }
    BQ_NewAsyncPipe(getter_AddRefs(mInput), getter_AddRefs(mOutput), aNonBlockingInput,
                    aNonBlockingOutput, aSegmentSize, aSegmentCount);
    return BQ_OK;
  }
  bqresult GetInputStream(bqIAsyncInputStream** aInputStream) override {
    // There is no stream before Init. Afterwards each call hands out a further reference to the
    // same one.
    if (!mInput) {
      return BQ_ERROR_NOT_INITIALIZED;
    }
    *aInputStream = RefPtr<bqIAsyncInputStream>(mInput).forget();
    return BQ_OK;
  }
  bqresult GetOutputStream(bqIAsyncOutputStream** aOutputStream) override {
    if (!mOutput) {
      return BQ_ERROR_NOT_INITIALIZED;
    }
    *aOutputStream = RefPtr<bqIAsyncOutputStream>(mOutput).forget();
    return BQ_OK;
  }

 private:
  ~PipeComponent() {
    mOutput = nullptr;
    mInput = nullptr;
  }
  RefPtr<bqIAsyncInputStream> mInput;
  // This reference counts as a writer: while the component holds it, dropping the streams it has
  // handed out does not close the writing end, though an explicit Close does.
  RefPtr<bqIAsyncOutputStream> mOutput;
};

BQ_IMPL_ISUPPORTS(PipeComponent, bqIPipe)

}  // namespace

void BQ_NewAsyncPipe(bqIAsyncInputStream** aPipeIn, bqIAsyncOutputStream** aPipeOut,
                     bool aNonBlockingInput, bool aNonBlockingOutput, uint32_t aSegmentSize,
                     uint32_t aSegmentCount) {
  if (aSegmentSize == 0) {
    aSegmentSize = kDefaultSegmentSize;
  }
  if (aSegmentCount == 0) {
    aSegmentCount = kDefaultSegmentCount;
  }
  // The pipe starts with no references. Constructing the reader takes the first one through its
  // mPipe, and the output's AddRef below takes another, so the pipe lives until both ends are let
  // go.
  bqPipe* pipe = new bqPipe(aSegmentSize, aSegmentCount);
  bqPipeInputStream* input = new bqPipeInputStream(pipe);
  pipe->AddInput(input);
  input->SetNonBlocking(aNonBlockingInput);
  pipe->mOutput.SetNonBlocking(aNonBlockingOutput);
  input->AddRef();
  pipe->mOutput.AddRef();
  *aPipeIn = input;
  *aPipeOut = &pipe->mOutput;
}

bqresult BQ_NewPipe(bqIInputStream** aPipeIn, bqIOutputStream** aPipeOut, uint32_t aSegmentSize,
                    uint32_t aMaxSize, bool aNonBlockingInput, bool aNonBlockingOutput) {
  // Zero has to be replaced before the division below; the default applied in BQ_NewAsyncPipe
  // would come too late.
  if (aSegmentSize == 0) {
    aSegmentSize = kDefaultSegmentSize;
  }
  // The division rounds down: a maximum of 10000 with 4096-byte segments gives 2 segments, or 8192
  // bytes. 0xFFFFFFFF is passed on undivided and capped by the bqPipe constructor.
  const uint32_t segmentCount = aMaxSize == 0xFFFFFFFFu ? 0xFFFFFFFFu : aMaxSize / aSegmentSize;
  bqIAsyncInputStream* in = nullptr;
  bqIAsyncOutputStream* out = nullptr;
  BQ_NewAsyncPipe(&in, &out, aNonBlockingInput, aNonBlockingOutput, aSegmentSize, segmentCount);
  *aPipeIn = in;
  *aPipeOut = out;
  return BQ_OK;
}

namespace halvane {

bqresult CreatePipeComponent(const bqIID& aIID, void** aResult) {
  // Holds the component during the query, so if the interface is not supported the object is
  // destroyed on return.
  RefPtr<bqIPipe> pipe = new PipeComponent();
  return pipe->QueryInterface(aIID, aResult);
}

}  // namespace halvane

/*
 * Limits how fast wrapped streams can be read. A read asks the queue for a grant based on the
 * bytes recorded over the last second, takes at most that much from its source, and records what
 * it got. A grant of 0 becomes BQ_BASE_STREAM_WOULD_BLOCK; the reader then calls AsyncWait, which
 * lists the stream with the queue, and a shared one-shot timer wakes the listed streams through
 * AllowInput. Queue and stream each have their own lock, and neither calls the other while holding
 * it.
 */
#include "vazazar/base/ThrottleQueue.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/base/bqSocketTransportService.h"

namespace halvane::net {

namespace {

// The I/O service decides where reads are metered; its module carries the note.
LazyLogModuleHandle sThrottleLog("bqIOService");

// These make one raw TimeStamp tick a nanosecond; the window and the timer delays both depend on
// that unit.
constexpr int64_t kTicksPerSecond = 1000000000;
constexpr int64_t kTicksPerMillisecond = 1000000;

// Null means the real clock or rand(). Both are atomic, so a test can swap them while other
// threads are reading.
std::atomic<TimeStamp (*)()> sNowForTesting{nullptr};
std::atomic<int (*)()> sRandomForTesting{nullptr};

TimeStamp Now() {
  // Loaded once into a local, so the pointer tested is the one called even if a test resets the
  // hook in between.
  TimeStamp (*now)() = sNowForTesting.load();
  return now ? now() : TimeStamp::Now();
}

int Random() {
  int (*random)() = sRandomForTesting.load();
  return random ? random() : rand();
}

}  // namespace

void ThrottleQueue::SetClockForTesting(TimeStamp (*aNow)()) { sNowForTesting.store(aNow); }
void ThrottleQueue::SetRandomForTesting(int (*aRandom)()) { sRandomForTesting.store(aRandom); }

BQ_IMPL_ISUPPORTS(ThrottleQueue, bqIInputChannelThrottleQueue, bqITimerCallback, bqINamed)

ThrottleQueue::ThrottleQueue() {
  // Without the socket thread no timer can be armed: waiting readers are then never woken.
  mTimerTarget = bqSocketTransportService::Instance();
}

bqresult ThrottleQueue::Create(const bqIID& aIID, void** aResult) {
  // The socket process's forwarding queue comes with the socket process; every process meters
  // its own reads until then.
  if (bqIOService::UseSocketProcess()) {
    // The exchange lets just one caller log, however many queues are created and on whichever
    // threads.
    static std::atomic<bool> sSaid{false};
    if (!sSaid.exchange(true)) {
      HLV_LOG(sThrottleLog, LogLevel::Warning,
              "ThrottleQueue: no socket process to forward to; reads are metered here");
    }
  }
  // The local reference keeps the queue alive through the query; if the interface is refused, the
  // queue is destroyed on return.
  RefPtr<ThrottleQueue> queue = new ThrottleQueue();
  return queue->QueryInterface(aIID, aResult);
}

bqresult ThrottleQueue::Init(uint32_t aMeanBytesPerSecond, uint32_t aMaxBytesPerSecond) {
  // Keeps the mean above zero and no greater than the maximum, so the spread computed in Available
  // is not negative.
  if (aMeanBytesPerSecond == 0 || aMeanBytesPerSecond > aMaxBytesPerSecond) {
    return BQ_ERROR_INVALID_ARG;
  }
  detail::MutexAutoLock lock(mLock);
  mMeanBytesPerSecond = aMeanBytesPerSecond;
  mMaxBytesPerSecond = aMaxBytesPerSecond;
  return BQ_OK;
}

bqresult ThrottleQueue::GetMeanBytesPerSecond(uint32_t* aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  detail::MutexAutoLock lock(mLock);
  *aResult = mMeanBytesPerSecond;
  return BQ_OK;
}

bqresult ThrottleQueue::GetMaxBytesPerSecond(uint32_t* aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  detail::MutexAutoLock lock(mLock);
  *aResult = mMaxBytesPerSecond;
  return BQ_OK;
}

// Decides how many bytes a reader may take now. The limit is drawn at random around the mean for
// each call, and once the bytes read in the last second reach it, the grant is 0.
bqresult ThrottleQueue::Available(uint32_t aRemaining, uint32_t* aAvailable) {
  const TimeStamp now = Now();
  const uint64_t nowTicks = now.RawTicks();
  // Near the clock's origin the subtraction would wrap to a huge start time and expire every
  // entry, so the window then starts at 0.
  const TimeStamp windowStart = TimeStamp::FromRawTicks(
      nowTicks > uint64_t(kTicksPerSecond) ? nowTicks - uint64_t(kTicksPerSecond) : 0);
  const double prob = double(Random()) / 32767.0;

  detail::MutexAutoLock lock(mLock);
  // Reads are appended at the back, so the expired ones are at the front and one erase removes
  // them. With now at 5.0 s, a read from 3.9 s is dropped, while one from exactly 4.0 s still
  // counts.
  size_t expired = 0;
  while (expired < mRecentReads.size() && mRecentReads[expired].mTime < windowStart) ++expired;
  mRecentReads.erase(mRecentReads.begin(), mRecentReads.begin() + ptrdiff_t(expired));

  uint32_t total = 0;
  for (const ThrottleEntry& entry : mRecentReads) total += entry.mBytesRead;

  // The slice lies between 2 x mean - max and max; with a maximum above twice the mean the
  // lower end is 0 rather than a wrapped, huge number.
  const int64_t spread = int64_t(mMaxBytesPerSecond) - int64_t(mMeanBytesPerSecond);
  // With a mean of 100 and a maximum of 150 the spread is 50: a random value of 0 gives 100 - 50 +
  // 0 = 50, and 32767 gives 100 - 50 + 100 = 150.
  int64_t slice = int64_t(mMeanBytesPerSecond) - spread + int64_t(2.0 * double(spread) * prob);
  // With a mean of 100 and a maximum of 300, a random value of 0 gives -100, which becomes 0; the
  // grant is then 0 even when the window is empty.
  slice = std::clamp<int64_t>(slice, 0, int64_t(mMaxBytesPerSecond));

  *aAvailable = total >= uint64_t(slice) ? 0 : std::min(aRemaining, uint32_t(slice));
  return BQ_OK;
}

bqresult ThrottleQueue::RecordRead(uint32_t aBytesRead) {
  const TimeStamp now = Now();
  detail::MutexAutoLock lock(mLock);
  // The entry counts against the window until Available drops it, while mBytesProcessed is a
  // running total that does not shrink.
  mRecentReads.push_back({now, aBytesRead});
  mBytesProcessed += aBytesRead;
  return BQ_OK;
}

bqresult ThrottleQueue::BytesProcessed(uint64_t* aResult) {
  detail::MutexAutoLock lock(mLock);
  *aResult = mBytesProcessed;
  return BQ_OK;
}

bqresult ThrottleQueue::WrapStream(bqIInputStream* aInputStream, bqIAsyncInputStream** aResult) {
  if (!aInputStream || !aResult) return BQ_ERROR_INVALID_ARG;
  // The new stream holds a reference to this queue, so the queue outlives its open streams.
  // forget() passes the stream's first reference to the caller.
  RefPtr<ThrottleInputStream> stream = new ThrottleInputStream(aInputStream, this);
  *aResult = stream.forget();
  return BQ_OK;
}

// Lists a stream to be woken and arms the timer if none is pending. Listing the same stream twice
// has no further effect, so repeated AsyncWait calls are fine.
void ThrottleQueue::AddWaitingStream(ThrottleInputStream* aStream) {
  uint32_t delayMs = 0;
  {
    detail::MutexAutoLock lock(mLock);
    for (const RefPtr<ThrottleInputStream>& waiting : mWaitingStreams) {
      if (waiting == aStream) return;
    }
    // The queue now references the stream and the stream the queue. The cycle lasts until the
    // stream is woken, closed or cancels its wait.
    mWaitingStreams.push_back(RefPtr<ThrottleInputStream>(aStream));
    // One timer serves all the listed streams, so a later arrival waits for the one already armed.
    if (mTimerArmed) return;
    if (mRecentReads.empty()) {
      delayMs = 1000;
    } else {
      const TimeStamp now = Now();
      // The oldest read is the first to leave the window, which is the earliest that room can
      // appear. If it happened 400 ms ago, the delay is 600 ms. Expired entries stay in the list
      // until Available runs, so the time may already be past; the delay is then 1 ms.
      const TimeStamp expiry =
          TimeStamp::FromRawTicks(mRecentReads.front().mTime.RawTicks() + kTicksPerSecond);
      delayMs = expiry > now ? uint32_t((expiry - now) / kTicksPerMillisecond) : 1;
    }
    // Claimed now so that a second reader does not arm a second timer meanwhile.
    mTimerArmed = true;
  }
  RefPtr<bqITimer> timer;
  const bqresult rv = CreateTimerWithCallback(this, delayMs, bqITimer::TYPE_ONE_SHOT, mTimerTarget,
                                              getter_AddRefs(timer));
  detail::MutexAutoLock lock(mLock);
  if (BQ_FAILED(rv)) {
    // Gives up the claim so that the next waiting reader tries to arm a timer again. The stream
    // stays listed.
    mTimerArmed = false;
    return;
  }
  mTimer = std::move(timer);
}

void ThrottleQueue::RemoveWaitingStream(ThrottleInputStream* aStream) {
  RefPtr<ThrottleInputStream> removed;
  detail::MutexAutoLock lock(mLock);
  auto found = std::find(mWaitingStreams.begin(), mWaitingStreams.end(), aStream);
  if (found == mWaitingStreams.end()) return;
  removed = std::move(*found);
  mWaitingStreams.erase(found);
  // `removed` is released after the lock, as its destructor may close a source.
  detail::MutexAutoUnlock unlock(mLock);
  removed = nullptr;
}

bqresult ThrottleQueue::Notify(bqITimer*) {
  std::vector<RefPtr<ThrottleInputStream>> waking;
  {
    detail::MutexAutoLock lock(mLock);
    // Takes the whole list under the lock and wakes the streams outside it, because a woken reader
    // may call straight back into the queue.
    waking.swap(mWaitingStreams);
  }
  for (const RefPtr<ThrottleInputStream>& stream : waking) stream->AllowInput();
  {
    detail::MutexAutoLock lock(mLock);
    mTimerArmed = false;
  }
  return BQ_OK;
}

bqresult ThrottleQueue::GetName(bqACString& aName) {
  aName.AssignLiteral("net::ThrottleQueue");
  return BQ_OK;
}

// ---- ThrottleInputStream -----------------------------------------------------------------

BQ_IMPL_ISUPPORTS(ThrottleInputStream, bqIAsyncInputStream, bqIInputStream, bqISeekableStream,
                  bqITellableStream)

ThrottleInputStream::ThrottleInputStream(bqIInputStream* aSource, ThrottleQueue* aQueue)
    : mSource(aSource), mQueue(aQueue) {}

// The first call marks the stream closed and closes the source; later calls return the stored
// status and leave the source alone.
bqresult ThrottleInputStream::Close() {
  RefPtr<ThrottleQueue> queue;
  {
    detail::MutexAutoLock lock(mLock);
    if (BQ_FAILED(mClosedStatus)) return mClosedStatus;
    // Taking mQueue under the lock means just one caller gets it. An open stream therefore has a
    // queue, which is why Read can use its copy without a null check once the status test has
    // passed.
    queue = std::move(mQueue);
    if (queue) mClosedStatus = BQ_BASE_STREAM_CLOSED;
  }
  // Also drops the queue's reference to this stream, which would otherwise last until the timer
  // fires.
  if (queue) queue->RemoveWaitingStream(this);
  return mSource->Close();
}

bqresult ThrottleInputStream::Available(uint64_t* aAvailable) {
  {
    detail::MutexAutoLock lock(mLock);
    if (BQ_FAILED(mClosedStatus)) return mClosedStatus;
  }
  // Reports what the source holds and not what the queue would grant, so a Read after a positive
  // answer can still return BQ_BASE_STREAM_WOULD_BLOCK.
  return mSource->Available(aAvailable);
}

bqresult ThrottleInputStream::StreamStatus() {
  {
    detail::MutexAutoLock lock(mLock);
    if (BQ_FAILED(mClosedStatus)) return mClosedStatus;
  }
  return mSource->StreamStatus();
}

// Asks for a grant, reads and then records. The queue is copied under the lock, so a Close on
// another thread cannot destroy it during the read.
bqresult ThrottleInputStream::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  RefPtr<ThrottleQueue> queue;
  {
    detail::MutexAutoLock lock(mLock);
    if (BQ_FAILED(mClosedStatus)) return mClosedStatus;
    queue = mQueue;
  }
  uint32_t granted = 0;
  BQ_TRY(queue->Available(aCount, &granted));
  if (granted == 0) return BQ_BASE_STREAM_WOULD_BLOCK;
  // The source is asked for the granted amount, not aCount, so a short read does not mean the end
  // of the stream.
  const bqresult rv = mSource->Read(aBuf, granted, aReadCount);
  // Records the bytes delivered rather than the grant. Failed reads and the end of the stream,
  // where the count is 0, do not use up any allowance.
  if (BQ_SUCCEEDED(rv) && *aReadCount > 0) (void)queue->RecordRead(*aReadCount);  // succeeds
  return rv;
}

bqresult ThrottleInputStream::ReadSegments(bqWriteSegmentFun aWriter, void* aClosure,
                                           uint32_t aCount, uint32_t* aReadCount) {
  RefPtr<ThrottleQueue> queue;
  {
    detail::MutexAutoLock lock(mLock);
    if (BQ_FAILED(mClosedStatus)) return mClosedStatus;
    queue = mQueue;
  }
  uint32_t granted = 0;
  BQ_TRY(queue->Available(aCount, &granted));
  if (granted == 0) return BQ_BASE_STREAM_WOULD_BLOCK;
  // The grant caps what the writer is offered in total, and only the bytes it consumed are
  // recorded.
  const bqresult rv = mSource->ReadSegments(aWriter, aClosure, granted, aReadCount);
  if (BQ_SUCCEEDED(rv) && *aReadCount > 0) (void)queue->RecordRead(*aReadCount);  // succeeds
  return rv;
}

// True whatever the source says, since a read that gets no grant returns at once instead of
// waiting.
bqresult ThrottleInputStream::IsNonBlocking(bool* aNonBlocking) {
  *aNonBlocking = true;
  return BQ_OK;
}

bqresult ThrottleInputStream::CloseWithStatus(bqresult aStatus) {
  {
    detail::MutexAutoLock lock(mLock);
    // The first close decides the status; a later call succeeds without changing it.
    if (BQ_FAILED(mClosedStatus)) return BQ_OK;
  }
  const bqresult rv = Close();
  detail::MutexAutoLock lock(mLock);
  // Replaces the general closed status that Close stored. An error from closing the source comes
  // first, then a failing aStatus. A successful aStatus becomes BQ_BASE_STREAM_CLOSED, because a
  // success value here would make the stream count as open again.
  mClosedStatus = rv;
  if (BQ_SUCCEEDED(rv)) mClosedStatus = BQ_FAILED(aStatus) ? aStatus : BQ_BASE_STREAM_CLOSED;
  return BQ_OK;
}

// Registers a callback for the next wake-up, replacing any earlier one; a null callback cancels
// the wait and takes the stream off the queue's list.
bqresult ThrottleInputStream::AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags,
                                        uint32_t, bqIEventTarget* aTarget) {
  if (aFlags != 0) return BQ_ERROR_INVALID_ARG;
  RefPtr<ThrottleQueue> queue;
  RefPtr<bqIInputStreamCallback> oldCallback;
  RefPtr<bqIEventTarget> oldTarget;
  {
    detail::MutexAutoLock lock(mLock);
    // The old callback and target move into locals that outlive the lock, so their destructors
    // cannot run while it is held.
    oldCallback = std::move(mCallback);
    oldTarget = std::move(mCallbackTarget);
    mCallback = aCallback;
    mCallbackTarget = aTarget;
    queue = mQueue;
  }
  if (queue) {
    if (aCallback) {
      queue->AddWaitingStream(this);
    } else {
      queue->RemoveWaitingStream(this);
    }
  }
  return BQ_OK;
}

void ThrottleInputStream::AllowInput() {
  RefPtr<bqIInputStreamCallback> callback;
  RefPtr<bqIEventTarget> target;
  {
    detail::MutexAutoLock lock(mLock);
    // Moving the callback out makes each wake-up single use; the reader has to call AsyncWait
    // again after another refusal.
    callback = std::move(mCallback);
    target = std::move(mCallbackTarget);
  }
  // The wait may have been cancelled after Notify took its list, leaving nothing to call.
  if (!callback) return;
  // Without a target the callback runs directly on the thread that delivered the timer.
  RefPtr<bqIInputStreamCallback> event =
      target ? BQ_NewInputStreamReadyEvent("ThrottleInputStream::AllowInput", callback, target)
             : callback;
  (void)event->OnInputStreamReady(this);  // the reader handles its own wake-up
}

bqresult ThrottleInputStream::Tell(int64_t* aResult) {
  {
    detail::MutexAutoLock lock(mLock);
    if (BQ_FAILED(mClosedStatus)) return mClosedStatus;
  }
  bqCOMPtr<bqITellableStream> tellable;
  // Position calls work only if the source supports them; otherwise they fail with
  // BQ_ERROR_FAILURE while the stream stays readable.
  if (BQ_FAILED(CallQueryInterface(mSource.get(), getter_AddRefs(tellable)))) {
    return BQ_ERROR_FAILURE;
  }
  return tellable->Tell(aResult);
}

bqresult ThrottleInputStream::Seek(int32_t aWhence, int64_t aOffset) {
  {
    detail::MutexAutoLock lock(mLock);
    if (BQ_FAILED(mClosedStatus)) return mClosedStatus;
  }
  bqCOMPtr<bqISeekableStream> seekable;
  if (BQ_FAILED(CallQueryInterface(mSource.get(), getter_AddRefs(seekable)))) {
    return BQ_ERROR_FAILURE;
  }
  // Seeking is not metered: the queue counts only bytes delivered by Read and ReadSegments, so
  // bytes read again after a seek back count again.
  return seekable->Seek(aWhence, aOffset);
}

bqresult ThrottleInputStream::SetEOF() {
  {
    detail::MutexAutoLock lock(mLock);
    if (BQ_FAILED(mClosedStatus)) return mClosedStatus;
  }
  bqCOMPtr<bqISeekableStream> seekable;
  if (BQ_FAILED(CallQueryInterface(mSource.get(), getter_AddRefs(seekable)))) {
    return BQ_ERROR_FAILURE;
  }
  return seekable->SetEOF();
}

}  // namespace halvane::net

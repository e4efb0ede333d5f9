// ThrottleQueue: meters how fast wrapped input streams may be read. Each ThrottleInputStream
// asks the queue before a read how much it may take (a budget drawn at random around the mean
// for the current one-second window) and records what it read; a reader that finds no budget
// waits until the queue's one-shot timer on the socket thread wakes every waiting reader.
//
//   RefPtr<ThrottleQueue> queue = new ThrottleQueue();
//   (void)queue->Init(/* mean */ 10000, /* max */ 20000);
//   (void)queue->WrapStream(source, getter_AddRefs(throttled));
//
// Any thread: mLock guards the recent reads, the waiting streams and the timer (readers and the
// socket thread both touch them); no stream or timer call is made while holding it.
#ifndef VAZAZAR_BASE_THROTTLEQUEUE_H_
#define VAZAZAR_BASE_THROTTLEQUEUE_H_

#include <stdint.h>

#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/threads/TimerHooks.h"
#include "kelcom/threads/bqINamed.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/TimeStamp.h"

namespace halvane::net {

class ThrottleInputStream;

class bqIInputChannelThrottleQueue : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x6b7efa36, 0x1a8e, 0x4d5e, {0x9b, 0x1c, 0x7a, 0x1b, 0x64, 0x55, 0x0c, 0x2f}})
  virtual bqresult Init(uint32_t aMeanBytesPerSecond, uint32_t aMaxBytesPerSecond) = 0;
  virtual bqresult GetMeanBytesPerSecond(uint32_t* aResult) = 0;
  virtual bqresult GetMaxBytesPerSecond(uint32_t* aResult) = 0;
  virtual bqresult Available(uint32_t aRemaining, uint32_t* aAvailable) = 0;
  virtual bqresult RecordRead(uint32_t aBytesRead) = 0;
  virtual bqresult BytesProcessed(uint64_t* aResult) = 0;
  virtual bqresult WrapStream(bqIInputStream* aInputStream, bqIAsyncInputStream** aResult) = 0;

 protected:
  ~bqIInputChannelThrottleQueue() = default;
};

class ThrottleQueue final : public bqIInputChannelThrottleQueue,
                            public bqITimerCallback,
                            public bqINamed {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  ThrottleQueue();
  // The component constructor.
  static bqresult Create(const bqIID& aIID, void** aResult);

  bqresult Init(uint32_t aMeanBytesPerSecond, uint32_t aMaxBytesPerSecond) override;
  bqresult GetMeanBytesPerSecond(uint32_t* aResult) override;
  bqresult GetMaxBytesPerSecond(uint32_t* aResult) override;
  bqresult Available(uint32_t aRemaining, uint32_t* aAvailable) override;
  bqresult RecordRead(uint32_t aBytesRead) override;
  bqresult BytesProcessed(uint64_t* aResult) override;
  bqresult WrapStream(bqIInputStream* aInputStream, bqIAsyncInputStream** aResult) override;
  bqresult Notify(bqITimer* aTimer) override;
  bqresult GetName(bqACString& aName) override;

  void AddWaitingStream(ThrottleInputStream* aStream);
  void RemoveWaitingStream(ThrottleInputStream* aStream);

  // Tests: the clock and the random source (0..32767) the queue draws from; null restores them.
  static void SetClockForTesting(TimeStamp (*aNow)());
  static void SetRandomForTesting(int (*aRandom)());

 private:
  ~ThrottleQueue() = default;

  struct ThrottleEntry {
    TimeStamp mTime;
    uint32_t mBytesRead;
  };

  detail::MutexImpl mLock;
  std::vector<ThrottleEntry> mRecentReads;
  uint32_t mMeanBytesPerSecond = 0;
  uint32_t mMaxBytesPerSecond = 0;
  uint64_t mBytesProcessed = 0;
  std::vector<RefPtr<ThrottleInputStream>> mWaitingStreams;
  RefPtr<bqIEventTarget> mTimerTarget;
  RefPtr<bqITimer> mTimer;
  bool mTimerArmed = false;
};

class ThrottleInputStream final : public bqIAsyncInputStream, public bqISeekableStream {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  ThrottleInputStream(bqIInputStream* aSource, ThrottleQueue* aQueue);

  bqresult Close() override;
  bqresult Available(uint64_t* aAvailable) override;
  bqresult StreamStatus() override;
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;
  bqresult CloseWithStatus(bqresult aStatus) override;
  bqresult AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags, uint32_t aRequestedCount,
                     bqIEventTarget* aTarget) override;
  bqresult Tell(int64_t* aResult) override;
  bqresult Seek(int32_t aWhence, int64_t aOffset) override;
  bqresult SetEOF() override;

  // Called by the queue: wakes the waiting reader on its target.
  void AllowInput();

 private:
  ~ThrottleInputStream() = default;
  // Guards mQueue, mClosedStatus and the callback (readers and the socket thread touch them).
  detail::MutexImpl mLock;
  RefPtr<bqIInputStream> mSource;
  RefPtr<ThrottleQueue> mQueue;
  bqresult mClosedStatus = BQ_OK;
  RefPtr<bqIInputStreamCallback> mCallback;
  RefPtr<bqIEventTarget> mCallbackTarget;
};

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_THROTTLEQUEUE_H_

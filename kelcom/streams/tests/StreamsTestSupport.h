// Event targets, callbacks and small streams shared by the stream tests.
#ifndef KELCOM_STREAMS_TESTS_STREAMSTESTSUPPORT_H_
#define KELCOM_STREAMS_TESTS_STREAMSTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqIAsyncOutputStream.h"
#include "kelcom/streams/bqIInputStreamLength.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/ThreadEventQueue.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::testing {

// Starts a joinable runtime thread running aBody; joins on destruction.
class TestThread {
 public:
  explicit TestThread(std::function<void()> aBody);
  ~TestThread() { Join(); }
  void Join();

 private:
  static void Start(void* aSelf);
  std::function<void()> mBody;
  KTThread* mThread = nullptr;
};

// A thread that runs the runnables posted to its target until it is destroyed.
class EventLoopThread {
 public:
  EventLoopThread();
  ~EventLoopThread();
  bqIEventTarget* Target() const { return mTarget; }
  KTThread* Thread() const { return mThread.load(); }
  // Runs aFunction on the loop thread and waits for it.
  void RunSync(std::function<void()> aFunction);

 private:
  RefPtr<ThreadEventQueue> mQueue;
  RefPtr<SinkEventTarget> mTarget;
  std::atomic<KTThread*> mThread{nullptr};
  std::atomic<bool> mStop{false};
  TestThread* mRunner = nullptr;
};

// A target the test drives itself: runnables wait in a list until RunPending.
class ManualEventTarget final : public bqIEventTarget {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult IsOnCurrentThread(bool* aResult) override {
    *aResult = mOnCurrentThread;
    return BQ_OK;
  }
  bool IsOnCurrentThreadInfallible() override { return mOnCurrentThread; }
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) override;
  bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) override {
    return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
  }
  bqresult DelayedDispatch(RefPtr<bqIRunnable>&&, uint32_t) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult RegisterShutdownTask(ShutdownTask*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult UnregisterShutdownTask(ShutdownTask*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  uint32_t GetFeatures() override { return SUPPORTS_BASE; }

  // Runs until nothing is queued; returns how many ran.
  size_t RunPending();
  size_t PendingCount();
  // Drops the queued runnables without running them.
  void DiscardPending();

  bool mOnCurrentThread = true;
  bool mRefuse = false;

 private:
  ~ManualEventTarget() { DiscardPending(); }
  detail::MutexImpl mLock;
  std::vector<RefPtr<bqIRunnable>> mQueue;
};

// Records input readiness calls, with the thread they came on.
class InputCallback final : public bqIInputStreamCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult OnInputStreamReady(bqIAsyncInputStream* aStream) override {
    mThread = KT_GetCurrentThread();
    mStream = aStream;
    if (mOnReady) {
      mOnReady(aStream);
    }
    ++mCalls;
    return BQ_OK;
  }
  std::atomic<int> mCalls{0};
  std::atomic<KTThread*> mThread{nullptr};
  bqIAsyncInputStream* mStream = nullptr;
  std::function<void(bqIAsyncInputStream*)> mOnReady;

 private:
  ~InputCallback() = default;
};

class OutputCallback final : public bqIOutputStreamCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult OnOutputStreamReady(bqIAsyncOutputStream*) override {
    mThread = KT_GetCurrentThread();
    ++mCalls;
    return BQ_OK;
  }
  std::atomic<int> mCalls{0};
  std::atomic<KTThread*> mThread{nullptr};

 private:
  ~OutputCallback() = default;
};

// An input stream over a string that answers nothing but bqIInputStream: not seekable,
// not cloneable, without ReadSegments; blocking or not as asked.
class PlainInputStream final : public bqIInputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  explicit PlainInputStream(std::string aData, bool aNonBlocking = true)
      : mData(std::move(aData)), mNonBlocking(aNonBlocking) {}
  bqresult Close() override {
    mClosed = true;
    return BQ_OK;
  }
  bqresult Available(uint64_t* aAvailable) override {
    *aAvailable = 0;
    if (mClosed) {
      return BQ_BASE_STREAM_CLOSED;
    }
    *aAvailable = mData.size() - mOffset;
    return BQ_OK;
  }
  bqresult StreamStatus() override { return mClosed ? BQ_BASE_STREAM_CLOSED : BQ_OK; }
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t* aReadCount) override {
    *aReadCount = 0;
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = mNonBlocking;
    return BQ_OK;
  }
  // At most this many bytes per Read (0: no limit).
  uint32_t mMaxRead = 0;
  int mReads = 0;

 private:
  ~PlainInputStream() = default;
  std::string mData;
  size_t mOffset = 0;
  bool mNonBlocking;
  bool mClosed = false;
};

// An output stream collecting what is written, taking at most mMaxWrite bytes per call and
// failing every write once mFailAfter bytes have been taken.
class CollectingOutputStream final : public bqIOutputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult Close() override {
    ++mCloses;
    return BQ_OK;
  }
  bqresult Flush() override { return BQ_OK; }
  bqresult StreamStatus() override { return BQ_OK; }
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
  std::string mData;
  uint32_t mMaxWrite = 0;
  size_t mFailAfter = SIZE_MAX;
  int mWrites = 0;
  int mCloses = 0;

 private:
  ~CollectingOutputStream() = default;
};

// A plain stream of aLength bytes ('L') that also tells its length (aLength, or -1 with 10
// bytes of data).
RefPtr<bqIInputStream> LengthStream(int64_t aLength);

// A plain stream with 3 bytes whose length is answered later, when the test calls Answer.
class AsyncLengthStream final : public bqIInputStream, public bqIAsyncInputStreamLength {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult Close() override { return BQ_OK; }
  bqresult Available(uint64_t* aAvailable) override {
    *aAvailable = 3;
    return BQ_OK;
  }
  bqresult StreamStatus() override { return BQ_OK; }
  bqresult Read(char*, uint32_t, uint32_t* aReadCount) override {
    *aReadCount = 0;
    return BQ_OK;
  }
  bqresult ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t* aReadCount) override {
    *aReadCount = 0;
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = true;
    return BQ_OK;
  }
  bqresult AsyncLengthWait(bqIInputStreamLengthCallback* aCallback, bqIEventTarget*) override {
    mCallback = aCallback;
    return BQ_OK;
  }
  void Answer(int64_t aLength) {
    RefPtr<bqIInputStreamLengthCallback> callback = std::move(mCallback);
    if (callback) {
      EXPECT_EQ(callback->OnInputStreamLengthReady(this, aLength), BQ_OK);
    }
  }

 private:
  ~AsyncLengthStream() = default;
  RefPtr<bqIInputStreamLengthCallback> mCallback;
};

class LengthCallback final : public bqIInputStreamLengthCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult OnInputStreamLengthReady(bqIAsyncInputStreamLength*, int64_t aLength) override {
    mLength = aLength;
    ++mCalls;
    return BQ_OK;
  }
  int mCalls = 0;
  int64_t mLength = -2;

 private:
  ~LengthCallback() = default;
};

// An 8-bit string holding aText.
bqCString CStr(const char* aText);

// The allocator's size of a block, for memory reporting.
size_t MallocSizeOf(const void* aPtr);

// A deterministic test pattern of aLength bytes.
std::string Pattern(size_t aLength);

// Reads aStream to its end (blocking streams) or until it would block.
std::string ReadAll(bqIInputStream* aStream, uint32_t aChunk = 4096);

// Writes all of aData, failing the test on a short or failed write.
void WriteAll(bqIOutputStream* aStream, const std::string& aData);

// Spins (yielding) until aCondition holds or about 10 s have passed.
bool WaitFor(const std::function<bool()>& aCondition);

}  // namespace halvane::testing

#endif  // KELCOM_STREAMS_TESTS_STREAMSTESTSUPPORT_H_

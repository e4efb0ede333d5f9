/*
 * Supplies the stream tests with threads, dispatch targets, in-memory streams and polling helpers.
 * Work reaches an EventLoopThread as runnables sent to its target; RunSync wraps a function in one
 * and polls with WaitFor until the loop has run it, and the destructor stops the loop the same
 * way. ManualEventTarget instead holds runnables in a locked list that runs only when the test
 * asks. PlainInputStream and CollectingOutputStream count their calls and can cap each transfer,
 * so a test can provoke partial reads and writes.
 */
#include "kelcom/streams/tests/StreamsTestSupport.h"

#include <gtest/gtest.h>
#include <string.h>

#include <thread>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/RunnableBase.h"
#include "platform/hlvglue/HlvMemory.h"

namespace halvane::testing {

namespace {

// The streams log through their modules, which need the log manager.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};

// The initialiser registers the environment before main runs, so no custom main is needed.
// GoogleTest takes ownership of it, hence no delete.
[[maybe_unused]] ::testing::Environment* const gLoggingEnvironment =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment());

}  // namespace

// The body is stored before the thread is created, because Start reads it through the raw this
// pointer. The object must stay in place until Join returns.
TestThread::TestThread(std::function<void()> aBody) : mBody(std::move(aBody)) {
  mThread = KT_CreateThread(KT_USER_THREAD, &TestThread::Start, this, KT_PRIORITY_NORMAL,
                            KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0);
}

void TestThread::Join() {
  if (mThread) {
    KT_JoinThread(mThread);
    // Clearing the handle lets the destructor call Join again after a test has already joined.
    mThread = nullptr;
  }
}

void TestThread::Start(void* aSelf) { static_cast<TestThread*>(aSelf)->mBody(); }

EventLoopThread::EventLoopThread() {
  mQueue = new ThreadEventQueue(new ThreadEventQueueStore(), ThreadEventQueue::ForMainThread::No);
  mTarget = new SinkEventTarget(mQueue, nullptr, SinkEventTarget::BlockDispatch::No);
  mRunner = new TestThread([this] {
    mTarget->SetThread(KT_GetCurrentThread());
    // Published only after the target knows its thread: the constructor waits for this value, so
    // both are set when it returns.
    mThread = KT_GetCurrentThread();
    while (!mStop) {
      RefPtr<bqIRunnable> event = mQueue->GetEvent(true);
      if (event) {
        EXPECT_EQ(event->Run(), BQ_OK);
      }
    }
    mTarget->SetThread(nullptr);
  });
  WaitFor([this] { return mThread.load() != nullptr; });
}

EventLoopThread::~EventLoopThread() {
  // The flag is set from a runnable on the loop itself, so the loop tests it as soon as that
  // runnable returns instead of going back into GetEvent(true).
  RunSync([this] { mStop = true; });
  // Deleting the runner joins the thread, so the loop is finished with the queue and target before
  // the members go away.
  delete mRunner;
  // Drain what was posted after the stop so that nothing leaks.
  while (RefPtr<bqIRunnable> event = mQueue->GetEvent(false)) {
  }
}

namespace {

class FunctionRunnable final : public RunnableBase {
 public:
  explicit FunctionRunnable(std::function<void()> aFunction) : mFunction(std::move(aFunction)) {}
  bqresult Run() override {
    mFunction();
    return BQ_OK;
  }

 private:
  std::function<void()> mFunction;
};

}  // namespace

// Must not be called on the loop thread: the runnable could not start while the loop is stuck in
// this wait.
void EventLoopThread::RunSync(std::function<void()> aFunction) {
  std::atomic<bool> done{false};
  EXPECT_EQ(mTarget->Dispatch(RefPtr<bqIRunnable>(new FunctionRunnable([&] {
                                aFunction();
                                // Set last, so whatever aFunction wrote is visible to the caller
                                // once it sees true.
                                done = true;
                              })),
                              0),
            BQ_OK);
  WaitFor([&] { return done.load(); });
}

BQ_IMPL_ISUPPORTS(ManualEventTarget, bqIEventTarget)

bqresult ManualEventTarget::Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t) {
  if (mRefuse) {
    // A refusal still consumes the runnable: the reference is dropped here, on the dispatching
    // thread.
    aRunnable = nullptr;
    return BQ_ERROR_UNEXPECTED;
  }
  detail::MutexAutoLock lock(mLock);
  mQueue.push_back(std::move(aRunnable));
  return BQ_OK;
}

// Runs in posting order, taking one runnable at a time. The lock is released before Run, so a
// runnable may dispatch to this target again; what it adds runs in the same call and is counted.
// With two queued and the first posting one more, the result is 3.
size_t ManualEventTarget::RunPending() {
  size_t ran = 0;
  for (;;) {
    RefPtr<bqIRunnable> next;
    {
      halvane::detail::MutexAutoLock lock(mLock);
      if (mQueue.empty()) {
        return ran;
      }
      next = std::move(mQueue.front());
      mQueue.erase(mQueue.begin());
    }
    EXPECT_EQ(next->Run(), BQ_OK);
    ++ran;
  }
}

size_t ManualEventTarget::PendingCount() {
  detail::MutexAutoLock lock(mLock);
  size_t n = mQueue.size();
  return n;
}

void ManualEventTarget::DiscardPending() {
  // Declared before the lock, so it is destroyed after the lock is released. Destructors of the
  // dropped runnables can then use this target without deadlocking.
  std::vector<RefPtr<bqIRunnable>> dropped;
  detail::MutexAutoLock lock(mLock);
  dropped.swap(mQueue);
}

BQ_IMPL_ISUPPORTS(PlainInputStream, bqIInputStream)

bqresult PlainInputStream::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  ++mReads;
  *aReadCount = 0;
  if (mClosed) {
    return BQ_BASE_STREAM_CLOSED;
  }
  // The count is the smallest of what is left, aCount and mMaxRead. With 10 bytes, offset 4,
  // aCount 8 and mMaxRead 5 it goes 6, 6, 5 and the offset becomes 9. At the end it is 0 and the
  // read still succeeds.
  size_t n = mData.size() - mOffset;
  if (n > aCount) {
    n = aCount;
  }
  if (mMaxRead && n > mMaxRead) {
    n = mMaxRead;
  }
  memcpy(aBuf, mData.data() + mOffset, n);
  mOffset += n;
  *aReadCount = static_cast<uint32_t>(n);
  return BQ_OK;
}

BQ_IMPL_ISUPPORTS(CollectingOutputStream, bqIOutputStream)
BQ_IMPL_ISUPPORTS(AsyncLengthStream, bqIInputStream, bqIAsyncInputStreamLength)
BQ_IMPL_ISUPPORTS(LengthCallback, bqIInputStreamLengthCallback)

namespace {

// Forwards all byte access to a PlainInputStream and adds only the length interface, so
// ReadSegments fails here as it does there.
class LengthPlainStream final : public bqIInputStream, public bqIInputStreamLength {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  explicit LengthPlainStream(int64_t aLength)
      : mLength(aLength),
        mInner(new PlainInputStream(std::string(aLength < 0 ? 10 : size_t(aLength), 'L'))) {}
  bqresult Close() override { return mInner->Close(); }
  bqresult Available(uint64_t* aAvailable) override { return mInner->Available(aAvailable); }
  bqresult StreamStatus() override { return mInner->StreamStatus(); }
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override {
    return mInner->Read(aBuf, aCount, aReadCount);
  }
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override {
    return mInner->ReadSegments(aWriter, aClosure, aCount, aReadCount);
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    return mInner->IsNonBlocking(aNonBlocking);
  }
  bqresult Length(int64_t* aLength) override {
    *aLength = mLength;
    return BQ_OK;
  }

 private:
  ~LengthPlainStream() = default;
  int64_t mLength;
  RefPtr<PlainInputStream> mInner;
};
BQ_IMPL_ISUPPORTS(LengthPlainStream, bqIInputStream, bqIInputStreamLength)

}  // namespace

RefPtr<bqIInputStream> LengthStream(int64_t aLength) {
  return RefPtr<bqIInputStream>(new LengthPlainStream(aLength));
}

bqresult CollectingOutputStream::Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) {
  ++mWrites;
  *aWritten = 0;
  // The limit is tested before the write, not against its size: with mFailAfter 5 and 4 bytes
  // held, a write of 10 is taken whole and only the next one fails.
  if (mData.size() >= mFailAfter) {
    return BQ_ERROR_FAILURE;
  }
  if (mMaxWrite && aCount > mMaxWrite) {
    aCount = mMaxWrite;
  }
  mData.append(aBuf, aCount);
  *aWritten = aCount;
  return BQ_OK;
}

BQ_IMPL_ISUPPORTS(InputCallback, bqIInputStreamCallback)
BQ_IMPL_ISUPPORTS(OutputCallback, bqIOutputStreamCallback)

bqCString CStr(const char* aText) {
  bqCString result;
  result.AssignChars(aText);
  return result;
}

size_t MallocSizeOf(const void* aPtr) { return hlv_malloc_size_of(aPtr); }

std::string Pattern(size_t aLength) {
  std::string result(aLength, '\0');
  // The seed is fixed and must not be zero, since the xorshift steps map zero to itself. A shorter
  // pattern is a prefix of a longer one.
  uint32_t state = 2463534242u;
  for (size_t i = 0; i < aLength; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    result[i] = static_cast<char>(state);
  }
  return result;
}

std::string ReadAll(bqIInputStream* aStream, uint32_t aChunk) {
  std::string result;
  std::string buffer(aChunk, '\0');
  for (;;) {
    uint32_t read = 0;
    bqresult rv = aStream->Read(buffer.data(), aChunk, &read);
    // A failure ends the loop like a zero read, so the result alone does not tell an error from
    // the end.
    if (BQ_FAILED(rv) || read == 0) {
      return result;
    }
    result.append(buffer.data(), read);
  }
}

void WriteAll(bqIOutputStream* aStream, const std::string& aData) {
  uint32_t written = 0;
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(aStream->Write(aData.data(), static_cast<uint32_t>(aData.size()), &written), BQ_OK);
  ASSERT_EQ(written, aData.size());
}

bool WaitFor(const std::function<bool()>& aCondition) {
  const KTIntervalTime start = KT_IntervalNow();
  while (!aCondition()) {
    if (KT_IntervalToMicroseconds(KT_IntervalNow() - start) > 10 * 1000 * 1000) {
      // One last check, in case the condition came true while this thread was not scheduled.
      return aCondition();
    }
    std::this_thread::yield();
  }
  return true;
}

}  // namespace halvane::testing

// The throttle queue and its streams, with a test clock, a fixed random draw and a timer that
// fires when the test says so.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "kelcom/threads/tests/TimerDouble.h"
#include "vazazar/base/ThrottleQueue.h"
#include "vazazar/base/tests/SocketTransportTestSupport.h"

namespace halvane::net::testing {
namespace {

// Drives a throttle queue through a clock, a random draw and a timer factory that the tests
// control, so that grants and delays come out as exact numbers. The fixture installs these three
// hooks and resets the shared clock and draw before each test. A stream that has to wait makes the
// queue arm a ManualTimer, which lands in the global lists; a test takes it out, moves the clock
// and fires it, and the waiting callback runs. One test drops that stepwise control and lets four
// threads read through a single queue.
constexpr uint64_t kSecond = 1000000000;

// The clock and the draw are atomic because reader threads go through the queue while the test
// thread owns the values.
std::atomic<uint64_t> sNow{1000 * kSecond};
std::atomic<int> sRandom{0};
TimeStamp TestNow() { return TimeStamp::FromRawTicks(sNow.load()); }
int TestRandom() { return sRandom.load(); }

class ManualTimer final : public halvane::testing::TimerDouble {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  ManualTimer(bqITimerCallback* aCallback, uint32_t aDelayMs)
      : mCallback(aCallback), mDelayMs(aDelayMs) {}
  // The callback stays held after a cancel; only Fire or TearDown lets go of it.
  bqresult Cancel() override { return BQ_OK; }
  // Fires once and lets go of the callback, as a one-shot timer does.
  void Fire() {
    // The callback is moved to a local first, which keeps it alive during Notify and leaves the
    // member null, so a second Fire does nothing.
    RefPtr<bqITimerCallback> callback = std::move(mCallback);
    if (callback) {
      EXPECT_EQ(callback->Notify(this), BQ_OK);
    }
  }
  RefPtr<bqITimerCallback> mCallback;
  uint32_t mDelayMs;

 private:
  ~ManualTimer() = default;
};
BQ_IMPL_ISUPPORTS(ManualTimer, bqITimer)

detail::MutexImpl sTimersLock;
std::vector<RefPtr<ManualTimer>> sTimers;     // armed since the last TakeTimer
std::vector<RefPtr<ManualTimer>> sAllTimers;  // every timer of the test

bqresult CreateManualTimer(bqITimerCallback* aCallback, uint32_t aDelayMs, uint32_t aType,
                           bqIEventTarget*, bqITimer** aResult) {
  EXPECT_EQ(aType, bqITimer::TYPE_ONE_SHOT);
  RefPtr<ManualTimer> timer = new ManualTimer(aCallback, aDelayMs);
  {
    // Streams on other threads can arm timers too, so both lists are changed under the lock.
    detail::MutexAutoLock lock(sTimersLock);
    sTimers.push_back(timer);
    sAllTimers.push_back(timer);
  }
  *aResult = timer.forget();
  return BQ_OK;
}

size_t TimerCount() {
  detail::MutexAutoLock lock(sTimersLock);
  return sTimers.size();
}

// Hands out the newest timer and empties the list, so TimerCount starts again from zero. At least
// one timer must have been armed since the last call, because back() needs a non-empty vector. The
// timer stays in sAllTimers, where TearDown finds it.
RefPtr<ManualTimer> TakeTimer() {
  detail::MutexAutoLock lock(sTimersLock);
  RefPtr<ManualTimer> timer = sTimers.back();
  sTimers.clear();
  return timer;
}

class Ready final : public bqIInputStreamCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult OnInputStreamReady(bqIAsyncInputStream*) override {
    ++mCount;
    return BQ_OK;
  }
  std::atomic<int> mCount{0};

 private:
  ~Ready() = default;
};
BQ_IMPL_ISUPPORTS(Ready, bqIInputStreamCallback)

class ThrottleQueueTest : public SocketTransportTest {
 protected:
  void SetUp() override {
    SocketTransportTest::SetUp();
    // Clock and draw are globals that tests move, so each test has to put them back to a known
    // start.
    sNow = 1000 * kSecond;
    sRandom = 0;
    ThrottleQueue::SetClockForTesting(&TestNow);
    ThrottleQueue::SetRandomForTesting(&TestRandom);
    SetTimerFactory(&CreateManualTimer);
  }
  void TearDown() override {
    // The factory goes first, so that no further manual timer can be added to the lists while they
    // are being emptied.
    SetTimerFactory(nullptr);
    {
      detail::MutexAutoLock lock(sTimersLock);
      sTimers.clear();
      // Timers the test never fired let go of their queues, as cancelled timers do.
      for (RefPtr<ManualTimer>& timer : sAllTimers) timer->mCallback = nullptr;
      sAllTimers.clear();
    }
    ThrottleQueue::SetClockForTesting(nullptr);
    ThrottleQueue::SetRandomForTesting(nullptr);
    SocketTransportTest::TearDown();
  }
};

// The mean must be above zero and no larger than the maximum; equal rates are accepted. The
// 4000000000 row does not fit a signed 32-bit integer, so it also checks that the rates are
// handled as unsigned.
TEST_F(ThrottleQueueTest, InitChecksTheRates) {
  struct Row {
    uint32_t mean, max;
    bqresult expected;
  };
  const Row rows[] = {
      {0, 10, BQ_ERROR_INVALID_ARG},
      {20, 10, BQ_ERROR_INVALID_ARG},
      {10, 10, BQ_OK},
      {10, 4000000000u, BQ_OK},
  };
  for (const Row& row : rows) {
    RefPtr<ThrottleQueue> queue = new ThrottleQueue();
    EXPECT_EQ(queue->Init(row.mean, row.max), row.expected) << row.mean << "/" << row.max;
  }
  RefPtr<ThrottleQueue> queue = new ThrottleQueue();
  ASSERT_EQ(queue->Init(5, 9), BQ_OK);
  ASSERT_EQ(queue->Init(7, 8), BQ_OK) << "a second call replaces the rates";
  uint32_t value = 0;
  ASSERT_EQ(queue->GetMeanBytesPerSecond(&value), BQ_OK);
  EXPECT_EQ(value, 7u);
  ASSERT_EQ(queue->GetMaxBytesPerSecond(&value), BQ_OK);
  EXPECT_EQ(value, 8u);
  EXPECT_EQ(queue->GetMeanBytesPerSecond(nullptr), BQ_ERROR_INVALID_ARG);
  bqCString name;
  ASSERT_EQ(queue->GetName(name), BQ_OK);
  EXPECT_TRUE(name.EqualsLiteral("net::ThrottleQueue"));
}

// The draw places the slice between mean - (max - mean) and max. For 100 and 150 the spread is 50,
// so the lowest draw gives 50 and the highest 150. For 100 and 300 the middle draw gives -100 +
// 400 * 16384 / 32767, about 100. A negative result becomes 0, and the request caps whatever is
// left. Bytes already read decide only whether there is a grant at all: 60 of 100 used still
// yields the full 100.
TEST_F(ThrottleQueueTest, GrantsAJitteredSliceOfTheWindow) {
  struct Row {
    const char* name;
    uint32_t mean, max;
    int random;         // 0..32767
    uint32_t recorded;  // bytes read within the window before asking
    uint32_t requested;
    uint32_t granted;
  };
  const Row rows[] = {
      {"lowest draw", 100, 150, 0, 0, 1000, 50},
      {"highest draw", 100, 150, 32767, 0, 1000, 150},
      {"middle draw", 100, 300, 16384, 0, 1000, 100},
      {"request below the slice", 100, 150, 32767, 0, 20, 20},
      {"budget used up", 100, 100, 16384, 100, 1000, 0},
      {"budget partly used: the whole slice", 100, 100, 16384, 60, 1000, 100},
      // max above twice the mean: the lowest draw gives 0, not a wrapped, huge slice
      {"wide range, lowest draw", 100, 1000, 0, 0, 0xffffffffu, 0},
      {"wide range, highest draw", 100, 1000, 32767, 0, 0xffffffffu, 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A queue of its own for each row keeps recorded bytes from counting against the next one.
    RefPtr<ThrottleQueue> queue = new ThrottleQueue();
    ASSERT_EQ(queue->Init(row.mean, row.max), BQ_OK);
    if (row.recorded) {
      ASSERT_EQ(queue->RecordRead(row.recorded), BQ_OK);
    }
    sRandom = row.random;
    // No row expects 12345, so a grant that was not written shows up as a mismatch.
    uint32_t granted = 12345;
    ASSERT_EQ(queue->Available(row.requested, &granted), BQ_OK);
    EXPECT_EQ(granted, row.granted);
  }
}

TEST_F(ThrottleQueueTest, ReadsLeaveTheWindowAfterOneSecond) {
  RefPtr<ThrottleQueue> queue = new ThrottleQueue();
  ASSERT_EQ(queue->Init(100, 100), BQ_OK);
  ASSERT_EQ(queue->RecordRead(100), BQ_OK);
  sNow += kSecond / 2;
  ASSERT_EQ(queue->RecordRead(30), BQ_OK);
  uint32_t granted = 0;
  ASSERT_EQ(queue->Available(1000, &granted), BQ_OK);
  EXPECT_EQ(granted, 0u);
  sNow += kSecond / 2 + 1;  // the first read is older than a second now, the second is not
  // Only the 30 bytes of the second read still count. That is below the budget of 100, so the
  // whole slice is granted and not the remaining 70.
  ASSERT_EQ(queue->Available(1000, &granted), BQ_OK);
  EXPECT_EQ(granted, 100u);
  uint64_t total = 0;
  ASSERT_EQ(queue->BytesProcessed(&total), BQ_OK);
  EXPECT_EQ(total, 130u) << "the running total is never reset";
}

TEST_F(ThrottleQueueTest, StreamReadsWaitForTheTimer) {
  RefPtr<ThrottleQueue> queue = new ThrottleQueue();
  // With equal rates the spread is zero, so each grant is 4 bytes whatever the draw, and the
  // ten-byte source comes out in pieces of four.
  ASSERT_EQ(queue->Init(4, 4), BQ_OK);
  bqCOMPtr<bqIInputStream> source;
  ASSERT_EQ(BQ_NewCStringInputStream(getter_AddRefs(source), bqCString("abcdefghij")), BQ_OK);
  bqCOMPtr<bqIAsyncInputStream> stream;
  ASSERT_EQ(queue->WrapStream(source, getter_AddRefs(stream)), BQ_OK);

  char buffer[16];
  uint32_t n = 0;
  ASSERT_EQ(stream->Read(buffer, sizeof(buffer), &n), BQ_OK);
  EXPECT_EQ(std::string(buffer, n), "abcd");
  // The window is full, and the stream says so with its own status, so a caller can tell waiting
  // from the end of the data.
  EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &n), BQ_BASE_STREAM_WOULD_BLOCK);
  uint64_t available = 0;
  ASSERT_EQ(stream->Available(&available), BQ_OK);
  EXPECT_EQ(available, 6u) << "Available is not throttled";

  RefPtr<Ready> ready = new Ready();
  EXPECT_EQ(stream->AsyncWait(ready, 1, 0, nullptr), BQ_ERROR_INVALID_ARG);
  // A quarter of the one-second window has passed since the first read, which leaves the 750 ms
  // checked below.
  sNow += kSecond / 4;
  ASSERT_EQ(stream->AsyncWait(ready, 0, 0, nullptr), BQ_OK);
  ASSERT_EQ(stream->AsyncWait(ready, 0, 0, nullptr), BQ_OK);
  ASSERT_EQ(TimerCount(), 1u) << "one timer for however many waits";
  RefPtr<ManualTimer> timer = TakeTimer();
  EXPECT_EQ(timer->mDelayMs, 750u) << "until the first read leaves the window";
  // The clock has to move before the timer fires, or the next read would still find the window
  // full.
  sNow += kSecond;
  timer->Fire();
  // Two waits with the same callback lead to one notification.
  EXPECT_EQ(ready->mCount.load(), 1);
  ASSERT_EQ(stream->Read(buffer, sizeof(buffer), &n), BQ_OK);
  EXPECT_EQ(std::string(buffer, n), "efgh");

  // The oldest recorded read has already left the window: the timer is due at once.
  sNow += 2 * kSecond;
  ASSERT_EQ(stream->AsyncWait(ready, 0, 0, nullptr), BQ_OK);
  ASSERT_EQ(TimerCount(), 1u) << "the first timer fired, so a new one is armed";
  // The computed wait would be negative here; the delay is held at a minimum of 1 ms.
  EXPECT_EQ(TakeTimer()->mDelayMs, 1u);
  // A queue without recorded reads waits a whole second.
  RefPtr<ThrottleQueue> fresh = new ThrottleQueue();
  ASSERT_EQ(fresh->Init(4, 4), BQ_OK);
  bqCOMPtr<bqIAsyncInputStream> idle;
  ASSERT_EQ(fresh->WrapStream(source, getter_AddRefs(idle)), BQ_OK);
  ASSERT_EQ(idle->AsyncWait(ready, 0, 0, nullptr), BQ_OK);
  EXPECT_EQ(TakeTimer()->mDelayMs, 1000u);
  ASSERT_EQ(idle->AsyncWait(nullptr, 0, 0, nullptr), BQ_OK);  // leaves the queue's list

  int64_t offset = -1;
  ASSERT_EQ(static_cast<ThrottleInputStream*>(stream.get())->Tell(&offset), BQ_OK);
  // Two reads of four bytes each put the position at 8, and the refused read added nothing.
  EXPECT_EQ(offset, 8);
  ASSERT_EQ(stream->CloseWithStatus(BQ_ERROR_ABORT), BQ_OK);
  EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &n), BQ_ERROR_ABORT);
  EXPECT_EQ(stream->StreamStatus(), BQ_ERROR_ABORT);
  ASSERT_EQ(stream->CloseWithStatus(BQ_ERROR_FAILURE), BQ_OK);
  EXPECT_EQ(stream->StreamStatus(), BQ_ERROR_ABORT) << "the first close status stays";
  EXPECT_EQ(static_cast<ThrottleInputStream*>(stream.get())->Seek(BQ_SEEK_SET, 0), BQ_ERROR_ABORT);
}

// The clock stands still during this test, so recorded reads do not leave the window and the
// readers soon run into WOULD_BLOCK. That makes reads, new waits and notifications overlap on the
// one queue.
TEST_F(ThrottleQueueTest, ReadersOnManyThreadsShareOneQueue) {
  RefPtr<ThrottleQueue> queue = new ThrottleQueue();
  ASSERT_EQ(queue->Init(1000, 2000), BQ_OK);
  // The middle draw keeps the slice near the mean: 0 + 2000 * 16384 / 32767, about 1000.
  sRandom = 16384;
  std::atomic<int> done{0};
  std::vector<bqCOMPtr<bqIThread>> threads(4);
  for (auto& thread : threads) {
    ASSERT_EQ(BQ_NewNamedThread(bqCString("Reader"), getter_AddRefs(thread)), BQ_OK);
    ASSERT_EQ(
        thread->Dispatch(
            NewRunnableFunction(
                "read",
                [&] {
                  // Each task has its own source and stream; the queue and the done counter are
                  // captured by reference and must outlive the threads.
                  std::string data(4096, 'x');
                  bqCOMPtr<bqIInputStream> source;
                  EXPECT_EQ(
                      BQ_NewCStringInputStream(getter_AddRefs(source), bqCString(data.c_str())),
                      BQ_OK);
                  bqCOMPtr<bqIAsyncInputStream> stream;
                  EXPECT_EQ(queue->WrapStream(source, getter_AddRefs(stream)), BQ_OK);
                  RefPtr<Ready> ready = new Ready();
                  for (int i = 0; i < 200; ++i) {
                    char buffer[64];
                    uint32_t n = 0;
                    if (stream->Read(buffer, sizeof(buffer), &n) == BQ_BASE_STREAM_WOULD_BLOCK) {
                      EXPECT_EQ(stream->AsyncWait(ready, 0, 0, nullptr), BQ_OK);
                    }
                  }
                  EXPECT_EQ(stream->Close(), BQ_OK);
                  ++done;
                }),
            bqIEventTarget::DISPATCH_NORMAL),
        BQ_OK);
  }
  // The timer fires meanwhile, from this thread.
  for (int i = 0; i < 50; ++i) {
    // Notify is called without a timer, so it runs against streams that are adding themselves to
    // the queue at that moment.
    ASSERT_EQ(queue->Notify(nullptr), BQ_OK);
  }
  // The threads are shut down before the counters are checked, because the checks rely on the
  // tasks having finished.
  for (auto& thread : threads) EXPECT_EQ(thread->Shutdown(), BQ_OK);
  EXPECT_EQ(done.load(), 4);
  uint64_t total = 0;
  ASSERT_EQ(queue->BytesProcessed(&total), BQ_OK);
  EXPECT_GT(total, 0u);
  // Each source holds 4096 bytes, so a larger total would mean that some bytes were counted twice.
  EXPECT_LE(total, 4u * 4096u);
}

}  // namespace
}  // namespace halvane::net::testing

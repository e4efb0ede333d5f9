/*
 * Runs BQ_AsyncCopy from string streams and pipes into pipes and a scripted sink, and checks the
 * bytes that arrive, the completion status and how both ends are closed. Two tests copy on a real
 * EventLoopThread and poll with WaitFor. The others use a ManualEventTarget, where posted work
 * runs only inside RunPending, so the state between two passes can be checked without races.
 * Completion is passed as the raw closure, so it has to outlive the copy that reports to it. The
 * last test leaves copying aside and checks which target a ready event uses to call or release its
 * callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "kelcom/streams/bqPipe.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/streams/tests/StreamsTestSupport.h"

namespace {

using halvane::testing::EventLoopThread;
using halvane::testing::InputCallback;
using halvane::testing::ManualEventTarget;
using halvane::testing::Pattern;
using halvane::testing::ReadAll;
using halvane::testing::TestThread;
using halvane::testing::WaitFor;
using halvane::testing::WriteAll;

// The fields are atomic because the callbacks run on the copy thread while the test thread polls
// them.
struct Completion {
  std::atomic<int> mCalls{0};
  // Starts as a failure, so a check for BQ_OK cannot pass unless OnDone has run.
  std::atomic<bqresult> mStatus{BQ_ERROR_UNEXPECTED};
  std::atomic<uint64_t> mProgress{0};
  std::atomic<int> mProgressCalls{0};

  static void OnDone(void* aClosure, bqresult aStatus) {
    auto* self = static_cast<Completion*>(aClosure);
    // The status is stored before the call is counted. A thread that sees mCalls reach 1 therefore
    // also sees the final status.
    self->mStatus.store(aStatus);
    ++self->mCalls;
  }
  static void OnProgress(void* aClosure, uint32_t aCount) {
    auto* self = static_cast<Completion*>(aClosure);
    self->mProgress += aCount;
    ++self->mProgressCalls;
  }
};

RefPtr<bqIInputStream> StringStream(const std::string& aData) {
  RefPtr<bqIInputStream> stream;
  EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(stream), aData.data(), aData.size(),
                                  bqAssignmentType::Copy),
            BQ_OK);
  return stream;
}

// A sink that fails every write with a fixed code (or takes every byte when that code is BQ_OK),
// and answers mCloseResult when closed.
class FailingSink final : public bqIOutputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult Close() override {
    ++mCloses;
    return mCloseResult;
  }
  bqresult Flush() override { return BQ_OK; }
  bqresult StreamStatus() override { return BQ_OK; }
  bqresult Write(const char*, uint32_t aCount, uint32_t* aWritten) override {
    *aWritten = BQ_SUCCEEDED(mWriteResult) ? aCount : 0;
    return mWriteResult;
  }
  // Neither of the two pull-style writes is available, so the tests pair this sink with
  // BQ_ASYNCCOPY_VIA_READSEGMENTS, which can work through plain Write.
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
  int mCloses = 0;
  bqresult mWriteResult = BQ_ERROR_FILE_TOO_BIG;
  bqresult mCloseResult = BQ_OK;

 private:
  // Private, so an instance can only live on the heap and is ended by its last Release.
  ~FailingSink() = default;
};
BQ_IMPL_ISUPPORTS(FailingSink, bqIOutputStream)

TEST(AsyncCopyTest, ALargeStreamArrivesExactlyThroughSmallPipeSegmentsInBothModes) {
  EventLoopThread copyThread;
  // 1,048,909 bytes, against a pipe of 4 segments of 64 bytes, or 256 in all. The copier has to
  // stop and wait for the reader thousands of times.
  const std::string data = Pattern(1024 * 1024 + 333);
  for (bqAsyncCopyMode mode : {BQ_ASYNCCOPY_VIA_READSEGMENTS, BQ_ASYNCCOPY_VIA_WRITESEGMENTS}) {
    SCOPED_TRACE(mode);
    RefPtr<bqIAsyncInputStream> in;
    RefPtr<bqIAsyncOutputStream> out;
    // The reader blocks; the copier's side never does and waits through AsyncWait.
    BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), false, true, 64, 4);
    Completion done;
    ASSERT_EQ(BQ_AsyncCopy(StringStream(data), out, copyThread.Target(), mode, 1000,
                           Completion::OnDone, &done, true, true, nullptr, Completion::OnProgress),
              BQ_OK);
    // Drops the test's own reference to the output end. ReadAll below returns once the copier has
    // closed that end.
    out = nullptr;
    const std::string result = ReadAll(in, 777);
    EXPECT_EQ(result.size(), data.size());
    // A plain truth check keeps a mismatch from printing both megabyte strings.
    EXPECT_TRUE(result == data);
    // The reader can see the end of the pipe before OnDone has run on the copy thread. The wait
    // also keeps done alive until the copier has finished with it.
    ASSERT_TRUE(WaitFor([&] { return done.mCalls == 1; }));
    EXPECT_EQ(done.mStatus, BQ_OK);
    EXPECT_EQ(done.mProgress, data.size());
  }
}

TEST(AsyncCopyTest, PipeToPipeWithAWriterThreadAndAReaderThread) {
  EventLoopThread copyThread;
  const std::string data = Pattern(1024 * 1024 + 5);
  RefPtr<bqIAsyncInputStream> sourceIn;
  RefPtr<bqIAsyncOutputStream> sourceOut;
  RefPtr<bqIAsyncInputStream> sinkIn;
  RefPtr<bqIAsyncOutputStream> sinkOut;
  // Each pipe is non-blocking on the copier's side and blocking on the test thread's side. They
  // hold 256 and 300 bytes, both less than the 512-byte chunk, so no chunk fits in one go.
  BQ_NewAsyncPipe(getter_AddRefs(sourceIn), getter_AddRefs(sourceOut), true, false, 128, 2);
  BQ_NewAsyncPipe(getter_AddRefs(sinkIn), getter_AddRefs(sinkOut), false, true, 100, 3);
  Completion done;
  ASSERT_EQ(BQ_AsyncCopy(sourceIn, sinkOut, copyThread.Target(), BQ_ASYNCCOPY_VIA_READSEGMENTS, 512,
                         Completion::OnDone, &done),
            BQ_OK);
  sourceIn = nullptr;
  sinkOut = nullptr;
  std::string result;
  {
    // Both threads have to run at once, since the pipes hold only a fraction of the data and a
    // writer without a reader would block. The reader fills the plain string result, so it is
    // looked at only after the block that owns the threads has ended.
    TestThread reader([&] { result = ReadAll(sinkIn, 4096); });
    TestThread writer([&] {
      // 1,048,581 bytes make 1,049 pieces of 999 and a last one of 630, which substr cuts short by
      // itself.
      for (size_t offset = 0; offset < data.size(); offset += 999) {
        WriteAll(sourceOut, data.substr(offset, 999));
      }
      // Without this close the copier would keep waiting for more input and the reader would never
      // see an end.
      EXPECT_EQ(sourceOut->Close(), BQ_OK);
    });
  }
  EXPECT_EQ(result.size(), data.size());
  EXPECT_TRUE(result == data);
  ASSERT_TRUE(WaitFor([&] { return done.mCalls == 1; }));
  EXPECT_EQ(done.mStatus, BQ_OK);
}

TEST(AsyncCopyTest, AStringIntoAPipeEndsTheReaderAndReportsSuccess) {
  RefPtr<ManualEventTarget> target = new ManualEventTarget();
  RefPtr<bqIAsyncInputStream> in;
  RefPtr<bqIAsyncOutputStream> out;
  BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), true, true);
  Completion done;
  ASSERT_EQ(BQ_AsyncCopy(StringStream("0123456789"), out, target, BQ_ASYNCCOPY_VIA_READSEGMENTS,
                         4096, Completion::OnDone, &done),
            BQ_OK);
  EXPECT_EQ(done.mCalls, 0);  // nothing runs before the target does
  target->RunPending();
  EXPECT_EQ(done.mCalls, 1);
  EXPECT_EQ(done.mStatus, BQ_OK);
  // The copier has already closed the pipe, but the buffered bytes can still be read. The closed
  // status is checked only after they are drained.
  EXPECT_EQ(ReadAll(in), "0123456789");
  EXPECT_EQ(in->StreamStatus(), BQ_BASE_STREAM_CLOSED);
}

TEST(AsyncCopyTest, AnEmptyAsyncSourceIsWaitedForUntilItCloses) {
  RefPtr<ManualEventTarget> target = new ManualEventTarget();
  RefPtr<bqIAsyncInputStream> sourceIn;
  RefPtr<bqIAsyncOutputStream> sourceOut;
  RefPtr<bqIAsyncInputStream> sinkIn;
  RefPtr<bqIAsyncOutputStream> sinkOut;
  BQ_NewAsyncPipe(getter_AddRefs(sourceIn), getter_AddRefs(sourceOut), true, true);
  BQ_NewAsyncPipe(getter_AddRefs(sinkIn), getter_AddRefs(sinkOut), true, true);
  Completion done;
  ASSERT_EQ(BQ_AsyncCopy(sourceIn, sinkOut, target, BQ_ASYNCCOPY_VIA_WRITESEGMENTS, 4096,
                         Completion::OnDone, &done),
            BQ_OK);
  target->RunPending();
  EXPECT_EQ(done.mCalls, 0);
  // With the source empty but open, the copier posts nothing and waits for a readiness call
  // instead of polling.
  EXPECT_EQ(target->PendingCount(), 0u);

  WriteAll(sourceOut, "late");
  EXPECT_EQ(target->PendingCount(), 1u);  // readiness only posts a pass
  target->RunPending();
  // The bytes were moved, but an open source may still deliver more, so the copy is not complete.
  EXPECT_EQ(done.mCalls, 0);
  EXPECT_EQ(ReadAll(sinkIn), "late");

  EXPECT_EQ(sourceOut->Close(), BQ_OK);
  target->RunPending();
  EXPECT_EQ(done.mCalls, 1);
  EXPECT_EQ(done.mStatus, BQ_OK);
  EXPECT_EQ(sinkIn->StreamStatus(), BQ_BASE_STREAM_CLOSED);
}

TEST(AsyncCopyTest, ACancelTakesEffectAtTheNextPass) {
  RefPtr<ManualEventTarget> target = new ManualEventTarget();
  RefPtr<bqIAsyncInputStream> sourceIn;
  RefPtr<bqIAsyncOutputStream> sourceOut;
  RefPtr<bqIAsyncInputStream> sinkIn;
  RefPtr<bqIAsyncOutputStream> sinkOut;
  BQ_NewAsyncPipe(getter_AddRefs(sourceIn), getter_AddRefs(sourceOut), true, true);
  BQ_NewAsyncPipe(getter_AddRefs(sinkIn), getter_AddRefs(sinkOut), true, true);
  Completion done;
  RefPtr<bqISupports> copier;
  ASSERT_EQ(BQ_AsyncCopy(sourceIn, sinkOut, target, BQ_ASYNCCOPY_VIA_READSEGMENTS, 4096,
                         Completion::OnDone, &done, true, true, getter_AddRefs(copier)),
            BQ_OK);
  // Uses up the first pass and leaves the copier waiting on the empty source. If that pass were
  // still queued, the RunPending after the cancel would already end the copy.
  target->RunPending();
  ASSERT_EQ(BQ_CancelAsyncCopy(copier, BQ_ERROR_ABORT), BQ_OK);
  // A copy can be cancelled once; a second request is refused.
  EXPECT_EQ(BQ_CancelAsyncCopy(copier, BQ_ERROR_ABORT), BQ_ERROR_FAILURE);
  target->RunPending();
  EXPECT_EQ(done.mCalls, 0);

  // The cancel itself posted nothing. This write wakes the copier, and the pass it causes finds
  // the cancel and ends the copy.
  WriteAll(sourceOut, "x");
  target->RunPending();
  EXPECT_EQ(done.mCalls, 1);
  EXPECT_EQ(done.mStatus, BQ_ERROR_ABORT);
  // Both ends were closed with the reason.
  EXPECT_EQ(sinkIn->StreamStatus(), BQ_ERROR_ABORT);
  uint32_t written = 0;
  EXPECT_EQ(sourceOut->Write("y", 1, &written), BQ_ERROR_ABORT);
}

TEST(AsyncCopyTest, AFailingSinkEndsTheCopyAndClosesTheSourceWithTheFailure) {
  RefPtr<ManualEventTarget> target = new ManualEventTarget();
  RefPtr<bqIAsyncInputStream> sourceIn;
  RefPtr<bqIAsyncOutputStream> sourceOut;
  BQ_NewAsyncPipe(getter_AddRefs(sourceIn), getter_AddRefs(sourceOut), true, true);
  WriteAll(sourceOut, "doomed");
  RefPtr<FailingSink> sink = new FailingSink();
  Completion done;
  ASSERT_EQ(BQ_AsyncCopy(sourceIn, sink, target, BQ_ASYNCCOPY_VIA_READSEGMENTS, 4096,
                         Completion::OnDone, &done),
            BQ_OK);
  target->RunPending();
  EXPECT_EQ(done.mCalls, 1);
  EXPECT_EQ(done.mStatus, BQ_ERROR_FILE_TOO_BIG);
  EXPECT_EQ(sink->mCloses, 1);
  // The reason travels back through the source pipe, so its writer learns why nobody reads any
  // more.
  EXPECT_EQ(sourceOut->StreamStatus(), BQ_ERROR_FILE_TOO_BIG);
}

// A sink that takes every byte but cannot finish its file when closed has not got the data.
TEST(AsyncCopyTest, ASinkThatFailsToCloseFailsTheCopy) {
  RefPtr<ManualEventTarget> target = new ManualEventTarget();
  RefPtr<FailingSink> sink = new FailingSink();
  sink->mWriteResult = BQ_OK;
  sink->mCloseResult = BQ_ERROR_FILE_NO_DEVICE_SPACE;
  Completion done;
  ASSERT_EQ(BQ_AsyncCopy(StringStream("all of it"), sink, target, BQ_ASYNCCOPY_VIA_READSEGMENTS,
                         4096, Completion::OnDone, &done),
            BQ_OK);
  target->RunPending();
  EXPECT_EQ(done.mCalls, 1);
  // Every write succeeded, so this status can only come from Close.
  EXPECT_EQ(done.mStatus, BQ_ERROR_FILE_NO_DEVICE_SPACE);
  EXPECT_EQ(sink->mCloses, 1);
}

TEST(AsyncCopyTest, ProgressIsReportedOncePerStepThatMovedBytes) {
  RefPtr<ManualEventTarget> target = new ManualEventTarget();
  RefPtr<bqIAsyncInputStream> in;
  RefPtr<bqIAsyncOutputStream> out;
  BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), true, true);
  Completion done;
  ASSERT_EQ(
      BQ_AsyncCopy(StringStream(Pattern(2500)), out, target, BQ_ASYNCCOPY_VIA_READSEGMENTS, 1000,
                   Completion::OnDone, &done, true, true, nullptr, Completion::OnProgress),
      BQ_OK);
  target->RunPending();
  // 2,500 bytes in chunks of 1,000 move as 1,000, 1,000 and 500. The step that finds the end of
  // the source moves nothing and is not reported.
  EXPECT_EQ(done.mProgressCalls, 3);
  EXPECT_EQ(done.mProgress, 2500u);
}

TEST(AsyncCopyTest, AReadyEventDroppedOffItsThreadReleasesTheCallbackThereUncalled) {
  RefPtr<ManualEventTarget> target = new ManualEventTarget();
  // Makes the target answer that the caller is on another thread, so the event may not release its
  // callback on the spot.
  target->mOnCurrentThread = false;
  RefPtr<InputCallback> callback = new InputCallback();
  { RefPtr<bqIInputStreamCallback> event = BQ_NewInputStreamReadyEvent("test", callback, target); }
  EXPECT_EQ(target->PendingCount(), 1u);
  // One reference is the test's own; the other is held by the release waiting on the target.
  EXPECT_EQ(callback->RefCountForTesting(), 2u);
  target->RunPending();
  EXPECT_EQ(callback->mCalls, 0);
  EXPECT_EQ(callback->RefCountForTesting(), 1u);

  // A readiness call goes through the target.
  RefPtr<bqIAsyncInputStream> in;
  RefPtr<bqIAsyncOutputStream> out;
  BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), true, true);
  RefPtr<bqIInputStreamCallback> event = BQ_NewInputStreamReadyEvent("test", callback, target);
  // No target is given here, so the pipe calls the event directly from the write. It is the event
  // that forwards the call to its own target.
  ASSERT_EQ(in->AsyncWait(event, 0, 0, nullptr), BQ_OK);
  // The pipe's wait now keeps the event alive.
  event = nullptr;
  WriteAll(out, "z");
  EXPECT_EQ(callback->mCalls, 0);
  target->RunPending();
  EXPECT_EQ(callback->mCalls, 1);
  EXPECT_EQ(callback->mStream, in.get());
}

}  // namespace

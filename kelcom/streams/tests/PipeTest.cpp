/*
 * Drives both ends of a pipe through their public interfaces: the limit on unread data, closing,
 * cloning, asynchronous waits, blocking threads, class information and the component wrapper. Most
 * tests build a Pipe, put bytes in with WriteAll or FillUntilWouldBlock and take them out with
 * ReadN or ReadAll. Waits that name no event target are answered inside the call that makes the
 * stream ready, so callback counts can be checked on the next line; waits that go to the loop
 * thread are polled with WaitFor. Tests with helper threads keep them in an inner scope and look
 * at the results only after that scope has ended.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/containers/bqIClassInfo.h"
#include "kelcom/streams/bqIBufferedStreams.h"
#include "kelcom/streams/bqICloneableInputStream.h"
#include "kelcom/streams/bqIInputStreamPriority.h"
#include "kelcom/streams/bqITellableStream.h"
#include "kelcom/streams/bqPipe.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/streams/tests/StreamsTestSupport.h"
#include "kelcom/threads/RunnableBase.h"

namespace {

using halvane::testing::EventLoopThread;
using halvane::testing::InputCallback;
using halvane::testing::OutputCallback;
using halvane::testing::Pattern;
using halvane::testing::ReadAll;
using halvane::testing::TestThread;
using halvane::testing::WaitFor;
using halvane::testing::WriteAll;

// Records the queue priority of what is dispatched to it, then runs it.
class PriorityRecordingTarget final : public bqIEventTarget {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // Answering true fits whichever thread asks, because Dispatch runs the task right on the calling
  // thread.
  bqresult IsOnCurrentThread(bool* aResult) override {
    *aResult = true;
    return BQ_OK;
  }
  bool IsOnCurrentThreadInfallible() override { return true; }
  // Reads the priority before running the task, and runs it before returning. A write that makes a
  // stream ready has therefore already set mPriority and called the callback when it returns, and
  // no waiting is needed.
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t) override {
    mPriority = halvane::GetRunnablePriority(aRunnable);
    return aRunnable->Run();
  }
  bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) override {
    return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
  }
  bqresult DelayedDispatch(RefPtr<bqIRunnable>&&, uint32_t) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult RegisterShutdownTask(ShutdownTask*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult UnregisterShutdownTask(ShutdownTask*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  uint32_t GetFeatures() override { return SUPPORTS_BASE; }
  // Holds the priority of the latest dispatch only; it is 0 until the first one.
  uint32_t mPriority = 0;

 private:
  // Private, so an instance can't live on the stack and goes away only through its reference
  // count.
  ~PriorityRecordingTarget() = default;
};
BQ_IMPL_ISUPPORTS(PriorityRecordingTarget, bqIEventTarget)

constexpr bool kBlocking = false;
// These two names stand for the bool arguments of the pipe constructors, where the reader's mode
// comes before the writer's.
constexpr bool kNonBlocking = true;

struct Pipe {
  // Zero for both sizes selects the defaults, which the first test measures as 16 segments of 4096
  // bytes. The limit here is a number of segments, whereas BQ_NewPipe takes it as a number of
  // bytes.
  Pipe(bool aNonBlockingIn, bool aNonBlockingOut, uint32_t aSegmentSize = 0,
       uint32_t aSegmentCount = 0) {
    BQ_NewAsyncPipe(getter_AddRefs(mIn), getter_AddRefs(mOut), aNonBlockingIn, aNonBlockingOut,
                    aSegmentSize, aSegmentCount);
  }
  // Each end is held by its own reference, so a test can drop one end and keep the other.
  RefPtr<bqIAsyncInputStream> mIn;
  RefPtr<bqIAsyncOutputStream> mOut;
};

// Goes through the cloneable interface and then queries the result back to the asynchronous one,
// so that a clone can be read, waited on and closed just like pipe.mIn.
RefPtr<bqIAsyncInputStream> Clone(bqIInputStream* aStream) {
  RefPtr<bqICloneableInputStream> cloneable;
  EXPECT_EQ(CallQueryInterface(aStream, getter_AddRefs(cloneable)), BQ_OK);
  RefPtr<bqIInputStream> clone;
  EXPECT_EQ(cloneable->Clone(getter_AddRefs(clone)), BQ_OK);
  RefPtr<bqIAsyncInputStream> async;
  EXPECT_EQ(CallQueryInterface(clone.get(), getter_AddRefs(async)), BQ_OK);
  return async;
}

// Writes non-blocking until the pipe refuses; returns the bytes accepted.
uint64_t FillUntilWouldBlock(bqIOutputStream* aOut) {
  // The limits used here are not multiples of 1000, so the filling ends with a short write: the
  // default 65536 bytes leave a remainder of 536.
  const std::string chunk(1000, 'f');
  uint64_t total = 0;
  // Would-block is the only way out of this loop. The stream must be non-blocking and the pipe
  // must have a limit, or the call never returns.
  for (;;) {
    uint32_t written = 0;
    bqresult rv = aOut->Write(chunk.data(), chunk.size(), &written);
    if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
      return total;
    }
    EXPECT_EQ(rv, BQ_OK);
    // Added even for a short write, since those bytes are in the pipe and count towards the total.
    total += written;
    if (written < chunk.size()) {
      // The next call reports the full advance buffer.
      continue;
    }
  }
}

// Makes a single Read call and returns what that call delivered, which may be fewer than aCount
// bytes; an empty string stands for the end of the stream. Error codes fail the expectation, so
// tests that expect one call Read directly.
std::string ReadN(bqIInputStream* aIn, uint32_t aCount) {
  std::string buffer(aCount, '\0');
  uint32_t read = 0;
  EXPECT_EQ(aIn->Read(buffer.data(), aCount, &read), BQ_OK);
  // Cuts off the zero padding after a short read, so that the result compares equal to the
  // expected text.
  buffer.resize(read);
  return buffer;
}

TEST(PipeTest, ANonBlockingWriterStopsSixteenSegmentsAheadAndReadingOneSegmentWakesIt) {
  Pipe pipe(kNonBlocking, kNonBlocking);
  EXPECT_EQ(FillUntilWouldBlock(pipe.mOut), 16u * 4096u);

  RefPtr<OutputCallback> writable = new OutputCallback();
  RefPtr<OutputCallback> closureOnly = new OutputCallback();
  // The pipe is full at this point. With any room left the wait would be answered at once and the
  // zero count below would not hold.
  ASSERT_EQ(pipe.mOut->AsyncWait(writable, 0, 0, nullptr), BQ_OK);
  EXPECT_EQ(writable->mCalls, 0);

  // Less than a segment frees nothing.
  EXPECT_EQ(ReadN(pipe.mIn, 4095).size(), 4095u);
  EXPECT_EQ(writable->mCalls, 0);
  // This is byte 4096 of the first segment. Only now has the reader left the segment behind, which
  // frees it and answers the wait.
  EXPECT_EQ(ReadN(pipe.mIn, 1).size(), 1u);
  EXPECT_EQ(writable->mCalls, 1);
  // One segment was freed, so one segment fits: 65536 - 4096 + 4096 is the limit again.
  EXPECT_EQ(FillUntilWouldBlock(pipe.mOut), 4096u);

  // A closure-only wait ignores room. The next read frees a whole segment without a call, and only
  // the closing of the reader answers it.
  ASSERT_EQ(pipe.mOut->AsyncWait(closureOnly, bqIAsyncOutputStream::WAIT_CLOSURE_ONLY, 0, nullptr),
            BQ_OK);
  EXPECT_EQ(ReadN(pipe.mIn, 4096).size(), 4096u);
  EXPECT_EQ(closureOnly->mCalls, 0);
  EXPECT_EQ(pipe.mIn->Close(), BQ_OK);
  EXPECT_EQ(closureOnly->mCalls, 1);
}

TEST(PipeTest, TheMaximumSizeSetsTheAdvanceLimit) {
  // The maximum is in bytes and is rounded down to whole segments: 3 * 1024 + 5 = 3077 bytes still
  // give three segments, or 3072 bytes.
  struct Case {
    uint32_t mSegmentSize;
    uint32_t mMaxSize;
    uint64_t mAccepted;
  } cases[] = {
      {0, 0, 16 * 4096},       // maximum 0: the default 16 segments
      {1024, 100, 16 * 1024},  // below one segment: 16 segments too
      {1024, 3 * 1024, 3 * 1024},
      {1024, 3 * 1024 + 5, 3 * 1024},
  };
  for (const Case& c : cases) {
    RefPtr<bqIInputStream> in;
    RefPtr<bqIOutputStream> out;
    ASSERT_EQ(BQ_NewPipe(getter_AddRefs(in), getter_AddRefs(out), c.mSegmentSize, c.mMaxSize,
                         kNonBlocking, kNonBlocking),
              BQ_OK);
    EXPECT_EQ(FillUntilWouldBlock(out), c.mAccepted) << c.mSegmentSize << " " << c.mMaxSize;
  }
}

TEST(PipeTest, AnUnlimitedPipeTakesMoreThanTheDefaultLimit) {
  // The maximum of 0xFFFFFFFF asks for no limit. Both a tiny and an ordinary segment size are
  // tried, because the number of segments allowed depends on the size.
  for (uint32_t segmentSize : {1u, 4096u}) {
    RefPtr<bqIInputStream> in;
    RefPtr<bqIOutputStream> out;
    ASSERT_EQ(BQ_NewPipe(getter_AddRefs(in), getter_AddRefs(out), segmentSize, 0xFFFFFFFF,
                         kNonBlocking, kNonBlocking),
              BQ_OK);
    // 17 * 4096 = 69632 bytes, one segment more than the default limit would accept.
    const std::string data = Pattern(17 * 4096);
    // Nothing reads until all the data is written, so the whole amount has to fit in the pipe at
    // once.
    WriteAll(out, data);
    EXPECT_EQ(out->Close(), BQ_OK);
    EXPECT_EQ(ReadAll(in), data);
  }
}

TEST(PipeTest, ClosingTheOutputLetsTheReaderFinishThenReportsTheEnd) {
  Pipe pipe(kNonBlocking, kNonBlocking);
  // Cloned before the first write and left alone until the last line, where it must still find all
  // ten bytes after the other two readers have finished.
  RefPtr<bqIAsyncInputStream> idle = Clone(pipe.mIn);
  WriteAll(pipe.mOut, "0123456789");
  // Cloned after the write, and it still gets the ten bytes, because a clone starts at its
  // source's position and not at the writer's.
  RefPtr<bqIAsyncInputStream> late = Clone(pipe.mIn);
  std::string drained = ReadN(late, 10);
  ASSERT_EQ(drained, "0123456789");

  // One reader with data, waiting for closure only; one without data, waiting for anything.
  RefPtr<InputCallback> withData = new InputCallback();
  RefPtr<InputCallback> empty = new InputCallback();
  ASSERT_EQ(pipe.mIn->AsyncWait(withData, bqIAsyncInputStream::WAIT_CLOSURE_ONLY, 0, nullptr),
            BQ_OK);
  ASSERT_EQ(late->AsyncWait(empty, 0, 0, nullptr), BQ_OK);
  ASSERT_EQ(pipe.mOut->Close(), BQ_OK);
  // The drained reader has nothing left to read, so the closing of the output is its end right
  // away. The other reader still has ten bytes ahead of it and does not count as closed yet.
  EXPECT_EQ(empty->mCalls, 1);
  EXPECT_EQ(withData->mCalls, 0);

  uint64_t available = 0;
  EXPECT_EQ(pipe.mIn->Available(&available), BQ_OK);
  EXPECT_EQ(available, 10u);
  // Asks for more than there is: the call returns the ten remaining bytes with success and not an
  // error.
  EXPECT_EQ(ReadN(pipe.mIn, 100), "0123456789");
  // With the data gone the closure is all there is left: the closure-only wait is answered.
  EXPECT_EQ(withData->mCalls, 1);
  // At a normal end Read succeeds with zero bytes, while Available, StreamStatus and Tell return
  // BQ_BASE_STREAM_CLOSED. Callers have to handle both forms.
  EXPECT_EQ(ReadN(pipe.mIn, 100), "");
  EXPECT_EQ(pipe.mIn->Available(&available), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(pipe.mIn->StreamStatus(), BQ_BASE_STREAM_CLOSED);
  int64_t position = 0;
  EXPECT_EQ(late->Available(&available), BQ_BASE_STREAM_CLOSED);
  RefPtr<bqITellableStream> tellable;
  ASSERT_EQ(CallQueryInterface(static_cast<bqIInputStream*>(late.get()), getter_AddRefs(tellable)),
            BQ_OK);
  // Once a reader is finished, Tell no longer gives a position, so a caller that needs the final
  // offset must ask before the end.
  EXPECT_EQ(tellable->Tell(&position), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(ReadN(idle, 100), "0123456789");
}

TEST(PipeTest, ClosingWithAStatusCarriesItToTheOtherEnd) {
  // A failure code and not the ordinary closed status, because the two look different to a reader:
  // this one comes out of Read as an error, the other as zero bytes with success.
  constexpr bqresult kReason = BQ_ERROR_ABORT;
  {
    Pipe pipe(kNonBlocking, kNonBlocking);
    WriteAll(pipe.mOut, "abc");
    ASSERT_EQ(pipe.mOut->CloseWithStatus(kReason), BQ_OK);
    // Data written before the closing is delivered first; the reason shows up only on the read
    // after it.
    EXPECT_EQ(ReadN(pipe.mIn, 10), "abc");
    char c;
    uint32_t read = 0;
    EXPECT_EQ(pipe.mIn->Read(&c, 1, &read), kReason);
    EXPECT_EQ(pipe.mIn->StreamStatus(), kReason);
    EXPECT_EQ(pipe.mOut->StreamStatus(), kReason);
    // The first failure stays.
    EXPECT_EQ(pipe.mOut->CloseWithStatus(BQ_ERROR_FAILURE), BQ_OK);
    EXPECT_EQ(pipe.mOut->StreamStatus(), kReason);
  }
  {
    // The opposite direction. When the only reader closes, the unread "abc" delays nothing: the
    // writer's wait is answered at once and the next Write returns the reader's reason.
    Pipe pipe(kNonBlocking, kNonBlocking);
    RefPtr<OutputCallback> writer = new OutputCallback();
    WriteAll(pipe.mOut, "abc");
    ASSERT_EQ(pipe.mOut->AsyncWait(writer, bqIAsyncOutputStream::WAIT_CLOSURE_ONLY, 0, nullptr),
              BQ_OK);
    ASSERT_EQ(pipe.mIn->CloseWithStatus(kReason), BQ_OK);
    EXPECT_EQ(writer->mCalls, 1);
    uint32_t written = 0;
    EXPECT_EQ(pipe.mOut->Write("x", 1, &written), kReason);
  }
}

TEST(PipeTest, ClosingOneOfTwoReadersKeepsThePipeAndTheLastOneClosesIt) {
  // Two segments of 1024 bytes, so the pipe is full at 2048.
  Pipe pipe(kNonBlocking, kNonBlocking, 1024, 2);
  RefPtr<bqIAsyncInputStream> second = Clone(pipe.mIn);
  EXPECT_EQ(FillUntilWouldBlock(pipe.mOut), 2048u);
  RefPtr<OutputCallback> writer = new OutputCallback();
  ASSERT_EQ(pipe.mOut->AsyncWait(writer, 0, 0, nullptr), BQ_OK);

  // The other reader is as far behind, so dropping this one frees no room.
  EXPECT_EQ(pipe.mIn->Close(), BQ_OK);
  EXPECT_EQ(writer->mCalls, 0);
  // The fastest open reader decides: once it has passed a segment the writer may go on.
  EXPECT_EQ(ReadN(second, 1024).size(), 1024u);
  EXPECT_EQ(writer->mCalls, 1);
  // The reader has passed 1024 of the 2048 bytes, which leaves room for exactly one more segment.
  EXPECT_EQ(FillUntilWouldBlock(pipe.mOut), 1024u);
  // Takes the second old segment together with the new one and so empties the pipe, which gives
  // "more" room to be written.
  EXPECT_EQ(ReadN(second, 2048).size(), 2048u);
  WriteAll(pipe.mOut, "more");
  EXPECT_EQ(ReadN(second, 10), "more");

  // No reader is left now, so the pipe itself closes and the writer sees the ordinary closed
  // status.
  EXPECT_EQ(second->Close(), BQ_OK);
  uint32_t written = 0;
  EXPECT_EQ(pipe.mOut->Write("x", 1, &written), BQ_BASE_STREAM_CLOSED);
}

TEST(PipeTest, ReleasingTheLastWriterReferenceClosesTheOutput) {
  Pipe pipe(kNonBlocking, kNonBlocking);
  WriteAll(pipe.mOut, "tail");
  // The test holds the only outside reference to the output. Dropping it must act like Close: the
  // data stays readable and the status afterwards is the normal end, not a failure.
  pipe.mOut = nullptr;
  EXPECT_EQ(ReadAll(pipe.mIn), "tail");
  EXPECT_EQ(pipe.mIn->StreamStatus(), BQ_BASE_STREAM_CLOSED);
}

TEST(PipeTest, AClonedReaderReadsExactlyWhatItsSourceHasNotReadYet) {
  // Small segments put the positions inside segments and not on their borders: 100 is 64 + 36, and
  // 600 is 9 * 64 + 24. The default 16 segments hold 1024 bytes, so the 1000 bytes fit without a
  // reader.
  Pipe pipe(kNonBlocking, kNonBlocking, 64, 0);
  const std::string data = Pattern(1000);
  WriteAll(pipe.mOut, data);
  ASSERT_EQ(ReadN(pipe.mIn, 100), data.substr(0, 100));
  RefPtr<bqIAsyncInputStream> clone = Clone(pipe.mIn);
  // The source moves on after the cloning. The clone must stay at byte 100 and keep the segments
  // that only it still needs.
  ASSERT_EQ(ReadN(pipe.mIn, 500), data.substr(100, 500));
  // Closed before the draining, so that each ReadAll finds an end and doesn't run into an open,
  // empty pipe.
  EXPECT_EQ(pipe.mOut->Close(), BQ_OK);
  EXPECT_EQ(ReadAll(clone, 7), data.substr(100));
  EXPECT_EQ(ReadAll(pipe.mIn), data.substr(600));

  RefPtr<bqITellableStream> tellable;
  ASSERT_EQ(CallQueryInterface(static_cast<bqIInputStream*>(clone.get()), getter_AddRefs(tellable)),
            BQ_OK);
  int64_t position = 0;
  EXPECT_EQ(tellable->Tell(&position), BQ_BASE_STREAM_CLOSED);
}

TEST(PipeTest, AReaderThatKeepsUpReusesTheFirstSegment) {
  // One segment of advance: without rolling back, the second write would stop at 96 bytes.
  Pipe pipe(kNonBlocking, kNonBlocking, 4096, 1);
  const std::string data = Pattern(4000);
  WriteAll(pipe.mOut, data);
  EXPECT_EQ(ReadN(pipe.mIn, 4000), data);
  // Fits only if the pipe starts again at the beginning of the segment, which it can do because
  // its single reader has read everything.
  WriteAll(pipe.mOut, data);
  EXPECT_EQ(ReadN(pipe.mIn, 4000), data);
}

TEST(PipeTest, AsyncWaitReplacesAndCancels) {
  Pipe pipe(kNonBlocking, kNonBlocking);
  RefPtr<InputCallback> first = new InputCallback();
  RefPtr<InputCallback> second = new InputCallback();
  ASSERT_EQ(pipe.mIn->AsyncWait(first, 0, 0, nullptr), BQ_OK);
  // A stream holds one wait at a time. The second call replaces the first callback, which is
  // dropped without being called.
  ASSERT_EQ(pipe.mIn->AsyncWait(second, 0, 0, nullptr), BQ_OK);
  WriteAll(pipe.mOut, "a");
  EXPECT_EQ(first->mCalls, 0);
  EXPECT_EQ(second->mCalls, 1);

  // Empties the pipe again; with a byte left over, the next wait would be answered at once and
  // there would be nothing to cancel.
  ReadN(pipe.mIn, 1);
  ASSERT_EQ(pipe.mIn->AsyncWait(first, 0, 0, nullptr), BQ_OK);
  // A null callback cancels the pending wait.
  ASSERT_EQ(pipe.mIn->AsyncWait(nullptr, 0, 0, nullptr), BQ_OK);
  // This byte is left unread on purpose, as it is what answers the last wait below immediately.
  WriteAll(pipe.mOut, "b");
  EXPECT_EQ(first->mCalls, 0);

  // Data already there: the callback fires at once.
  ASSERT_EQ(pipe.mIn->AsyncWait(first, 0, 0, nullptr), BQ_OK);
  EXPECT_EQ(first->mCalls, 1);
}

TEST(PipeTest, ReadinessCallbacksRunOnTheGivenTargetOrOnTheThreadThatCausedThem) {
  EventLoopThread loop;
  Pipe pipe(kNonBlocking, kNonBlocking);
  RefPtr<InputCallback> onLoop = new InputCallback();
  // Each reader has a wait of its own, so with a clone a single write answers one wait through the
  // loop and another one directly.
  RefPtr<bqIAsyncInputStream> clone = Clone(pipe.mIn);
  RefPtr<InputCallback> inline_ = new InputCallback();
  ASSERT_EQ(pipe.mIn->AsyncWait(onLoop, 0, 0, loop.Target()), BQ_OK);
  ASSERT_EQ(clone->AsyncWait(inline_, 0, 0, nullptr), BQ_OK);

  KTThread* writerThread = nullptr;
  {
    // The inner scope ends the writer before writerThread is read, so the variable needs no lock.
    TestThread writer([&] {
      writerThread = KT_GetCurrentThread();
      WriteAll(pipe.mOut, "ping");
    });
  }
  // This callback is posted to the loop thread and may run after the write has returned, hence the
  // polling. The one without a target ran inside WriteAll on the writer's thread.
  ASSERT_TRUE(WaitFor([&] { return onLoop->mCalls == 1; }));
  EXPECT_EQ(onLoop->mThread, loop.Thread());
  EXPECT_EQ(inline_->mCalls, 1);
  EXPECT_EQ(inline_->mThread, writerThread);

  // The writer's callback too, when a reader makes room.
  Pipe full(kNonBlocking, kNonBlocking, 16, 1);
  // One segment of 16 bytes is the whole pipe, so the 16-byte read below frees it and answers the
  // wait.
  FillUntilWouldBlock(full.mOut);
  RefPtr<OutputCallback> writable = new OutputCallback();
  ASSERT_EQ(full.mOut->AsyncWait(writable, 0, 0, loop.Target()), BQ_OK);
  ReadN(full.mIn, 16);
  ASSERT_TRUE(WaitFor([&] { return writable->mCalls == 1; }));
  // The read happened on the test's thread, so the target and not the reading thread decides where
  // the callback runs.
  EXPECT_EQ(writable->mThread, loop.Thread());
}

TEST(PipeTest, ReadyEventsCarryThePriorityTheStreamHadWhenWaiting) {
  Pipe pipe(kNonBlocking, kNonBlocking);
  RefPtr<bqIInputStreamPriority> priority;
  ASSERT_EQ(
      CallQueryInterface(static_cast<bqIInputStream*>(pipe.mIn.get()), getter_AddRefs(priority)),
      BQ_OK);
  uint32_t value = 0;
  EXPECT_EQ(priority->GetPriority(&value), BQ_OK);
  EXPECT_EQ(value, bqIRunnablePriority::PRIORITY_NORMAL);
  ASSERT_EQ(priority->SetPriority(bqIRunnablePriority::PRIORITY_VSYNC), BQ_OK);

  RefPtr<PriorityRecordingTarget> target = new PriorityRecordingTarget();
  RefPtr<InputCallback> callback = new InputCallback();
  // The wait takes the priority that is set now, VSYNC. The later change to LOW applies to later
  // waits only.
  ASSERT_EQ(pipe.mIn->AsyncWait(callback, 0, 0, target), BQ_OK);
  EXPECT_EQ(priority->SetPriority(bqIRunnablePriority::PRIORITY_LOW),
            BQ_OK);  // too late for this wait
  // Makes the stream ready and, through the target's direct Dispatch, records the priority before
  // it returns.
  WriteAll(pipe.mOut, "p");
  EXPECT_EQ(target->mPriority, bqIRunnablePriority::PRIORITY_VSYNC);
  // A clone starts at the normal priority.
  RefPtr<bqIAsyncInputStream> clone = Clone(pipe.mIn);
  RefPtr<bqIInputStreamPriority> clonePriority;
  ASSERT_EQ(
      CallQueryInterface(static_cast<bqIInputStream*>(clone.get()), getter_AddRefs(clonePriority)),
      BQ_OK);
  EXPECT_EQ(clonePriority->GetPriority(&value), BQ_OK);
  // The source stands at LOW by now, so NORMAL shows that the clone does not take over its
  // source's priority.
  EXPECT_EQ(value, bqIRunnablePriority::PRIORITY_NORMAL);
}

TEST(PipeTest, OneWriterAndSeveralClonedBlockingReadersOnTheirOwnThreads) {
  // The limit is 4 * 512 = 2048 bytes against 307217 bytes of data, so the threads have to wait
  // for each other many times over.
  Pipe pipe(kBlocking, kBlocking, 512, 4);
  const std::string data = Pattern(300 * 1024 + 17);
  // Both clones are made before the first write, so each reader has to see the data from byte 0.
  std::vector<RefPtr<bqIAsyncInputStream>> readers{pipe.mIn, Clone(pipe.mIn), Clone(pipe.mIn)};
  // Sized before the threads start. Each thread assigns its own element and the vector never
  // grows, so no lock is needed.
  std::vector<std::string> results(readers.size());
  {
    std::vector<std::unique_ptr<TestThread>> threads;
    for (size_t i = 0; i < readers.size(); ++i) {
      // The index is captured by value, because the loop goes on changing i while the thread runs.
      // The readers pass 100, 400 and 700, so they don't move in step.
      threads.push_back(std::make_unique<TestThread>(
          [&, i] { results[i] = ReadAll(readers[i], 100 + 300 * uint32_t(i)); }));
    }
    // The blocking writer waits whenever the slowest reader is four segments behind.
    for (size_t offset = 0; offset < data.size(); offset += 1000) {
      // The last piece is shorter: 307217 bytes make 307 pieces of 1000 and one of 217.
      WriteAll(pipe.mOut, data.substr(offset, 1000));
    }
    // Must come before the scope ends. The readers wait for more data until they see the end, so
    // without this their threads would not finish.
    EXPECT_EQ(pipe.mOut->Close(), BQ_OK);
  }
  for (const std::string& result : results) {
    EXPECT_EQ(result.size(), data.size());
    // EXPECT_TRUE keeps a mismatch from printing two strings of 300 KB each; the size check above
    // gives a short first hint.
    EXPECT_TRUE(result == data);
  }
}

TEST(PipeTest, ABlockingReaderWakesWhenTheWriterCloses) {
  Pipe pipe(kBlocking, kBlocking);
  // A starting value that no read can produce, so a reader thread that never stored its result is
  // noticed.
  std::string result = "unset";
  {
    TestThread reader([&] { result = ReadAll(pipe.mIn); });
    WriteAll(pipe.mOut, "last words");
    // Closing with BQ_OK counts as a normal end. The reader may be waiting already or may start
    // only now, and must get the same text either way.
    EXPECT_EQ(pipe.mOut->CloseWithStatus(BQ_OK), BQ_OK);
  }
  EXPECT_EQ(result, "last words");
}

TEST(PipeTest, AClosedBlockingReaderReturnsAtOnceWhileThePipeLivesOn) {
  Pipe pipe(kBlocking, kBlocking);
  RefPtr<bqIAsyncInputStream> clone = Clone(pipe.mIn);
  EXPECT_EQ(clone->Close(), BQ_OK);
  char c;
  // Starts at 7 so that the zero checked below must have been stored by Read.
  uint32_t read = 7;
  // Another reader keeps the pipe open: this one must still see its own end, not wait.
  EXPECT_EQ(clone->Read(&c, 1, &read), BQ_OK);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(clone->StreamStatus(), BQ_BASE_STREAM_CLOSED);
}

TEST(PipeTest, AWriterFunctionThatStopsEndsReadSegmentsWithSuccess) {
  struct Case {
    bqresult mResult;
    uint32_t mTakePerCall;
  } cases[] = {{BQ_ERROR_FAILURE, 3}, {BQ_OK, 0}};
  for (const Case& c : cases) {
    Pipe pipe(kNonBlocking, kNonBlocking);
    WriteAll(pipe.mOut, "abcdefgh");
    // The callback has to be a plain function pointer, so the lambda captures nothing and gets its
    // state through the closure pointer.
    struct State {
      const Case* mCase;
      int mCalls;
      std::string mSeen;
    } state{&c, 0, {}};
    uint32_t read = 0;
    auto writer = [](bqIInputStream*, void* aClosure, const char* aSegment, uint32_t,
                     uint32_t aCount, uint32_t* aWritten) -> bqresult {
      auto* s = static_cast<State*>(aClosure);
      // The first call accepts three of the eight bytes. The second accepts none and either fails
      // or succeeds, and both must end the reading in the same way.
      if (s->mCalls++ == 0) {
        *aWritten = aCount < 3 ? aCount : 3;
        // The segment is raw memory without a terminating zero, so the length has to be passed.
        s->mSeen.append(aSegment, *aWritten);
        return BQ_OK;
      }
      *aWritten = s->mCase->mTakePerCall == 0 ? 0 : 0;
      return s->mCase->mResult;
    };
    // The callback's own failure is not handed to the caller: it only stops the loop, and the
    // count tells how much was consumed.
    EXPECT_EQ(pipe.mIn->ReadSegments(writer, &state, 100, &read), BQ_OK);
    EXPECT_EQ(read, 3u);
    EXPECT_EQ(state.mSeen, "abc");
    // Bytes that the callback did not accept stay in the pipe and come next.
    EXPECT_EQ(ReadN(pipe.mIn, 100), "defgh");
  }
}

TEST(PipeTest, StreamsAnswerTheirInterfaces) {
  Pipe pipe(kNonBlocking, kNonBlocking);
  EXPECT_TRUE(BQ_InputStreamIsBuffered(pipe.mIn));
  EXPECT_TRUE(BQ_InputStreamIsCloneable(pipe.mIn));
  RefPtr<bqIBufferedInputStream> buffered;
  ASSERT_EQ(
      CallQueryInterface(static_cast<bqIInputStream*>(pipe.mIn.get()), getter_AddRefs(buffered)),
      BQ_OK);
  RefPtr<bqIInputStream> data;
  // The interface is there for the query, but this method of it has no implementation.
  EXPECT_EQ(buffered->GetData(getter_AddRefs(data)), BQ_ERROR_NOT_IMPLEMENTED);
  bool nonBlocking = false;
  EXPECT_EQ(pipe.mIn->IsNonBlocking(&nonBlocking), BQ_OK);
  EXPECT_TRUE(nonBlocking);
  RefPtr<bqIOutputStream> out;
  EXPECT_EQ(CallQueryInterface(static_cast<bqIOutputStream*>(pipe.mOut.get()), getter_AddRefs(out)),
            BQ_OK);
  EXPECT_EQ(out.get(), static_cast<bqIOutputStream*>(pipe.mOut.get()));

  // Both ends describe themselves: thread-safe, no class ID, their interfaces.
  struct Case {
    // Each end with the interfaces it must list, in the order in which GetInterfaces returns them.
    bqISupports* mEnd;
    std::vector<bqIID> mInterfaces;
  } cases[] = {
      {static_cast<bqIInputStream*>(pipe.mIn.get()),
       {bqIInputStream::kIID, bqIAsyncInputStream::kIID, bqITellableStream::kIID,
        bqICloneableInputStream::kIID, bqIBufferedInputStream::kIID}},
      {static_cast<bqIOutputStream*>(pipe.mOut.get()),
       {bqIOutputStream::kIID, bqIAsyncOutputStream::kIID}},
  };
  for (const Case& c : cases) {
    bqIClassInfo* info = nullptr;
    ASSERT_EQ(c.mEnd->QueryInterface(bqIClassInfo::kIID, reinterpret_cast<void**>(&info)), BQ_OK);
    uint32_t flags = 0;
    EXPECT_EQ(info->GetFlags(&flags), BQ_OK);
    EXPECT_EQ(flags, uint32_t(bqIClassInfo::THREADSAFE));
    bqCID cid;
    EXPECT_EQ(info->GetClassIDNoAlloc(&cid), BQ_ERROR_NOT_AVAILABLE);
    bqTArray<bqIID> interfaces;
    ASSERT_EQ(info->GetInterfaces(interfaces), BQ_OK);
    // Fatal, because the loop below indexes both lists by the same number.
    ASSERT_EQ(interfaces.Length(), c.mInterfaces.size());
    for (size_t i = 0; i < c.mInterfaces.size(); ++i) {
      EXPECT_TRUE(interfaces[i].Equals(c.mInterfaces[i])) << i;
    }
  }
}

// The suite has its own name because GoogleTest runs suites ending in DeathTest before the others,
// while no threads from other tests are around.
TEST(PipeDeathTest, BufferedInitStopsTheProcess) {
  Pipe pipe(kNonBlocking, kNonBlocking);
  RefPtr<bqIBufferedInputStream> buffered;
  ASSERT_EQ(
      CallQueryInterface(static_cast<bqIInputStream*>(pipe.mIn.get()), getter_AddRefs(buffered)),
      BQ_OK);
  // The call runs in a child process and the text is matched as a regular expression against its
  // error output, hence the escaped parenthesis.
  EXPECT_DEATH((void)buffered->Init(nullptr, 0),
               "HLV_CRASH\\(bqPipeInputStream should never be initialized with "
               "bqIBufferedInputStream::Init!");
}

TEST(PipeTest, TheComponentHandsOutBothEndsAfterInit) {
  RefPtr<bqIPipe> pipe;
  ASSERT_EQ(halvane::CreatePipeComponent(BQ_GET_IID(bqIPipe),
                                         reinterpret_cast<void**>(getter_AddRefs(pipe))),
            BQ_OK);
  RefPtr<bqIAsyncInputStream> in;
  RefPtr<bqIAsyncOutputStream> out;
  // Neither end exists before Init, and the getters report that as an error.
  EXPECT_EQ(pipe->GetInputStream(getter_AddRefs(in)), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(pipe->GetOutputStream(getter_AddRefs(out)), BQ_ERROR_NOT_INITIALIZED);
  ASSERT_EQ(pipe->Init(true, true, 0, 0), BQ_OK);
  // A second Init is refused and leaves the ends of the first one in place, as the rest of the
  // test shows.
  EXPECT_EQ(pipe->Init(true, true, 0, 0), BQ_ERROR_ALREADY_INITIALIZED);
  ASSERT_EQ(pipe->GetInputStream(getter_AddRefs(in)), BQ_OK);
  ASSERT_EQ(pipe->GetOutputStream(getter_AddRefs(out)), BQ_OK);
  WriteAll(out, "via component");
  EXPECT_EQ(out->Close(), BQ_OK);
  EXPECT_EQ(ReadAll(in), "via component");
}

}  // namespace

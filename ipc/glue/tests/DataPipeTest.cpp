// Data pipes inside one process: the ring, closing from either side, callbacks, moving an end
// through a message, and the checks against a hostile peer.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "ipc/duvurova/src/common/Message.h"
#include "ipc/glue/DataPipe.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/ProtocolMessageUtils.h"
#include "ipc/glue/tests/DataPipeTestFixture.h"
#include "ipc/glue/tests/DataPipeTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::ipc::test {
namespace {

// Drives both ends of a data pipe in one process and compares the outcome with fixed byte counts,
// statuses and ring positions. A test either takes a connected pair from Create, writing on
// mSender and reading on mReceiver, or builds an end or its serialized state by hand to feed in
// chosen values. What one end does reaches the other as a message, so a test has to wait with
// WaitReady, or spin the main loop on a snapshot, before it checks the other side. ReadNow does
// not wait, so it belongs after such a wait. The base fixture supplies the threads, the
// main-thread target and the list of recorded fatal errors.
class DataPipeTest : public IpcThreadsTest {
 protected:
  // Replaces both ends, so a test may call it again for each case of a loop. A failed assertion
  // here leaves just this helper; the calling test carries on.
  void Create(uint32_t aCapacity) {
    ASSERT_EQ(CreateDataPipe(aCapacity, getter_AddRefs(mSender), getter_AddRefs(mReceiver)), BQ_OK);
  }
  // Waits on the main thread until the end's callback ran; aFlags 1 waits for closure only.
  template <class End>
  bool WaitReady(End* aEnd, uint32_t aFlags = 0) {
    // A fresh counter starts at 0, so a call left over from an earlier wait cannot satisfy this
    // one. The callback is targeted at mMain, whose events the spin below runs, which is why this
    // helper must be called on the main thread.
    RefPtr<ReadyCounter> ready = new ReadyCounter();
    if (BQ_FAILED(aEnd->AsyncWait(ready, aFlags, 0, mMain))) return false;
    return SpinEventLoopUntil("ready", [&] { return ready->Calls() > 0; });
  }
  // Makes a single Read and cuts the string to the count that arrived, so asking for more than is
  // buffered is fine. Without aStatus a failed read looks the same as an empty one.
  std::string ReadNow(uint32_t aCount, bqresult* aStatus = nullptr) {
    std::string bytes(aCount, '\0');
    uint32_t read = 0;
    const bqresult rv = mReceiver->Read(bytes.data(), aCount, &read);
    if (aStatus) *aStatus = rv;
    bytes.resize(read);
    return bytes;
  }

  RefPtr<DataPipeSender> mSender;
  RefPtr<DataPipeReceiver> mReceiver;
};

// The write offers 65636 bytes and the ring takes 65536 of them with success; a short count is not
// an error. Would-block appears on the following write, when no byte fits.
TEST_F(DataPipeTest, ACapacityOfZeroGivesA64KiBRingThatFillsBeforeWouldBlock) {
  Create(0);
  EXPECT_EQ(mSender->SnapshotForTesting().mCapacity, 65536);
  std::vector<char> bytes(65536 + 100, 'x');
  uint32_t written = 0;
  EXPECT_EQ(mSender->Write(bytes.data(), uint32_t(bytes.size()), &written), BQ_OK);
  EXPECT_EQ(written, 65536u);
  EXPECT_EQ(mSender->Write(bytes.data(), 1, &written), BQ_BASE_STREAM_WOULD_BLOCK);
  EXPECT_EQ(written, 0u);
  // The receiver learns of the bytes by message, so Available is checked after its callback has
  // run.
  ASSERT_TRUE(WaitReady(mReceiver.get()));
  uint64_t available = 0;
  EXPECT_EQ(mReceiver->Available(&available), BQ_OK);
  EXPECT_EQ(available, 65536u);
}

// Serves as the closure of both segment functions: it logs the arguments of each call and limits
// how much the call takes. The call is logged before the limit is tested, so mZeroAfter = 1 lets
// the first call take bytes and makes the second take none, while 0 refuses from the first call
// on.
struct SegmentLog {
  std::vector<std::pair<uint32_t, uint32_t>> mCalls;  // (offset, length)
  uint32_t mTakeAtMost = UINT32_MAX;
  uint32_t mZeroAfter = UINT32_MAX;
  static bqresult Fill(bqIOutputStream*, void* aClosure, char* aSegment, uint32_t aOffset,
                       uint32_t aCount, uint32_t* aRead) {
    auto* log = static_cast<SegmentLog*>(aClosure);
    log->mCalls.emplace_back(aOffset, aCount);
    *aRead = log->mCalls.size() > log->mZeroAfter ? 0 : std::min(aCount, log->mTakeAtMost);
    // The letter tells which call wrote the bytes. The log already holds the current call, so the
    // first one writes 'b' and the second 'c'.
    memset(aSegment, 'a' + int(log->mCalls.size()), *aRead);
    return BQ_OK;
  }
  static bqresult Drain(bqIInputStream*, void* aClosure, const char*, uint32_t aOffset,
                        uint32_t aCount, uint32_t* aWritten) {
    auto* log = static_cast<SegmentLog*>(aClosure);
    log->mCalls.emplace_back(aOffset, aCount);
    *aWritten = log->mCalls.size() > log->mZeroAfter ? 0 : std::min(aCount, log->mTakeAtMost);
    return BQ_OK;
  }
};

// Writing and reading 7 bytes first puts both ends at position 7 of 10, leaving 3 bytes before the
// wrap. A write of 8 must then split into 3 and 5.
TEST_F(DataPipeTest, AWriteAcrossTheEndOfTheRingHappensInTwoSegments) {
  Create(10);
  uint32_t written = 0;
  ASSERT_EQ(mSender->Write("0123456", 7, &written), BQ_OK);
  ASSERT_TRUE(WaitReady(mReceiver.get()));
  EXPECT_EQ(ReadNow(7), "0123456");
  // Until the receiver's count of read bytes comes back, the sender sees 3 free bytes and would
  // cut the next write short.
  ASSERT_TRUE(
      SpinEventLoopUntil("consumed", [&] { return mSender->SnapshotForTesting().mUsable == 10; }));
  SegmentLog log;
  EXPECT_EQ(mSender->WriteSegments(SegmentLog::Fill, &log, 8, &written), BQ_OK);
  EXPECT_EQ(written, 8u);
  ASSERT_EQ(log.mCalls.size(), 2u);
  EXPECT_EQ(log.mCalls[0], std::make_pair(0u, 3u));
  // The logged offset counts bytes already moved by this call, not the position in the ring: the
  // second segment starts at ring position 0 but reports 3.
  EXPECT_EQ(log.mCalls[1], std::make_pair(3u, 5u));
  // 7 + 8 = 15, which wraps to 5 in a ring of 10.
  EXPECT_EQ(mSender->SnapshotForTesting().mOffset, 5);
  ASSERT_TRUE(WaitReady(mReceiver.get()));
  EXPECT_EQ(ReadNow(20), "bbbccccc");
}

TEST_F(DataPipeTest, ASegmentFunctionThatTakesNothingEndsTheLoopWithSuccess) {
  Create(64);
  SegmentLog writes;
  writes.mTakeAtMost = 3;
  writes.mZeroAfter = 1;
  uint32_t count = 0;
  // The first call takes 3 of the 20 bytes offered and the second takes 0, which stops the loop
  // although space remains. The ring now holds "bbb".
  EXPECT_EQ(mSender->WriteSegments(SegmentLog::Fill, &writes, 20, &count), BQ_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(writes.mCalls.size(), 2u);
  // Nothing taken at all is still success, with 0 bytes.
  SegmentLog none;
  none.mZeroAfter = 0;
  EXPECT_EQ(mSender->WriteSegments(SegmentLog::Fill, &none, 20, &count), BQ_OK);
  EXPECT_EQ(count, 0u);

  ASSERT_TRUE(WaitReady(mReceiver.get()));
  SegmentLog reads;
  reads.mTakeAtMost = 2;
  reads.mZeroAfter = 1;
  // Drain takes 2 bytes and then none. Just those 2 count as consumed, so the third 'b' is still
  // there for the next read.
  EXPECT_EQ(mReceiver->ReadSegments(SegmentLog::Drain, &reads, 20, &count), BQ_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ReadNow(10), "b");
}

// A plain close ends the data as a successful read of 0 bytes, while a failure status comes back
// from Read itself. In both cases the 5 buffered bytes are delivered first.
TEST_F(DataPipeTest, AfterTheSenderClosesTheReceiverReadsEverythingThenTheStatus) {
  const struct {
    const char* mName;
    bqresult mClose;
    bqresult mAfterData;
  } cases[] = {
      {"closed", BQ_BASE_STREAM_CLOSED, BQ_OK},
      {"failure", BQ_ERROR_ABORT, BQ_ERROR_ABORT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mName);
    Create(16);
    uint32_t written = 0;
    ASSERT_EQ(mSender->Write("hello", 5, &written), BQ_OK);
    ASSERT_EQ(mSender->CloseWithStatus(c.mClose), BQ_OK);
    EXPECT_EQ(mSender->StreamStatus(), c.mClose);
    // Closure is what wakes a closure-only wait.
    ASSERT_TRUE(WaitReady(mReceiver.get(), bqIAsyncInputStream::WAIT_CLOSURE_ONLY));
    // The closure has arrived, but with unread bytes the receiver still reports success. Its
    // status changes to the sender's once the ring is drained and read again, as the checks below
    // show.
    EXPECT_EQ(mReceiver->StreamStatus(), BQ_OK);
    EXPECT_EQ(ReadNow(3), "hel");
    EXPECT_EQ(ReadNow(10), "lo");
    bqresult status = BQ_OK;
    EXPECT_EQ(ReadNow(10, &status), "");
    EXPECT_EQ(status, c.mAfterData);
    EXPECT_EQ(mReceiver->StreamStatus(), c.mClose);
    uint64_t available = 0;
    EXPECT_EQ(mReceiver->Available(&available), c.mClose);
  }
}

// A plain close makes the write succeed with 0 bytes, so a writer that looks at the result code
// alone would not notice the end; WritePattern therefore treats a count of 0 as failure.
TEST_F(DataPipeTest, AfterTheReceiverClosesTheSendersNextWriteClosesIt) {
  const struct {
    const char* mName;
    bqresult mClose;
    bqresult mWrite;
  } cases[] = {
      {"closed", BQ_BASE_STREAM_CLOSED, BQ_OK},
      {"failure", BQ_ERROR_ABORT, BQ_ERROR_ABORT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mName);
    Create(16);
    ASSERT_EQ(mReceiver->CloseWithStatus(c.mClose), BQ_OK);
    ASSERT_TRUE(WaitReady(mSender.get(), bqIAsyncOutputStream::WAIT_CLOSURE_ONLY));
    // Starts at a nonzero value to show that Write resets the count even when it takes nothing.
    uint32_t written = 7;
    EXPECT_EQ(mSender->Write("abc", 3, &written), c.mWrite);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(mSender->StreamStatus(), c.mClose);
  }
}

TEST_F(DataPipeTest, AClosureOnlyWaitIsWokenByClosureAndNotByConsumed) {
  Create(16);
  uint32_t written = 0;
  // Fills the ring completely, so the space that appears later can come from nothing but the
  // receiver's read.
  ASSERT_EQ(mSender->Write("0123456789abcdef", 16, &written), BQ_OK);
  RefPtr<ReadyCounter> closure = new ReadyCounter();
  ASSERT_EQ(mSender->AsyncWait(closure, bqIAsyncOutputStream::WAIT_CLOSURE_ONLY, 0, mMain), BQ_OK);
  ASSERT_TRUE(WaitReady(mReceiver.get()));
  EXPECT_EQ(ReadNow(16), "0123456789abcdef");
  // The CONSUMED is handled (the sender may write again) without waking the closure wait.
  ASSERT_TRUE(
      SpinEventLoopUntil("consumed", [&] { return mSender->SnapshotForTesting().mUsable == 16; }));
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  // Pending events were run just before, so a callback queued by mistake would already have been
  // counted.
  EXPECT_EQ(closure->Calls(), 0u);
  // A plain wait on the same end is woken by space at once.
  ASSERT_TRUE(WaitReady(mSender.get()));
  ASSERT_EQ(mSender->AsyncWait(closure, bqIAsyncOutputStream::WAIT_CLOSURE_ONLY, 0, mMain), BQ_OK);
  ASSERT_EQ(mReceiver->Close(), BQ_OK);
  ASSERT_TRUE(SpinEventLoopUntil("closure", [&] { return closure->Calls() == 1; }));
}

// After 6 bytes written and 2 read, the state that travels is offset 2 with 4 usable bytes.
// Writing the end into the message also shuts the local object, which then reports capacity -1.
TEST_F(DataPipeTest, AMovedEndClosesLocallyAndContinuesAtTheSameOffset) {
  Create(8);
  uint32_t written = 0;
  ASSERT_EQ(mSender->Write("abcdef", 6, &written), BQ_OK);
  ASSERT_TRUE(WaitReady(mReceiver.get()));
  EXPECT_EQ(ReadNow(2), "ab");

  IPC::Message message(IPC::Message::MSG_ROUTING_NONE, 1);
  {
    IPC::MessageWriter writer(message, Actor());
    WriteDataPipeReceiver(&writer, mReceiver);
  }
  EXPECT_EQ(mReceiver->StreamStatus(), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(mReceiver->SnapshotForTesting().mCapacity, -1);
  RefPtr<DataPipeReceiver> moved;
  {
    IPC::MessageReader reader(message, Actor());
    ASSERT_TRUE(ReadDataPipeReceiver(&reader, &moved));
  }
  EXPECT_TRUE(sFatalErrors.empty());
  const auto state = moved->SnapshotForTesting();
  EXPECT_EQ(state.mOffset, 2);
  EXPECT_EQ(state.mUsable, 4);
  // Keeps the shut end for the second half of the test, since mReceiver must now name the moved
  // end for ReadNow to use it.
  RefPtr<DataPipeReceiver> original = std::move(mReceiver);
  mReceiver = moved;
  // No CLOSED went to the sender: it goes on writing to the moved end.
  EXPECT_EQ(mSender->StreamStatus(), BQ_OK);
  // Two bytes fit even if the sender has not yet heard of the 2 bytes read: 8 - 6 = 2. The moved
  // end then goes from 4 usable bytes to 6.
  ASSERT_EQ(mSender->Write("gh", 2, &written), BQ_OK);
  ASSERT_TRUE(SpinEventLoopUntil("data", [&] { return moved->SnapshotForTesting().mUsable == 6; }));
  EXPECT_EQ(ReadNow(10), "cdefgh");

  // A failed end travels as its status alone and reads back failed.
  IPC::Message second(IPC::Message::MSG_ROUTING_NONE, 1);
  {
    IPC::MessageWriter writer(second, Actor());
    WriteDataPipeReceiver(&writer, original);
  }
  RefPtr<DataPipeReceiver> dead;
  IPC::MessageReader reader(second, Actor());
  ASSERT_TRUE(ReadDataPipeReceiver(&reader, &dead));
  EXPECT_EQ(dead->StreamStatus(), BQ_ERROR_NOT_INITIALIZED);
}

TEST_F(DataPipeTest, AReceiverWhoseSenderClosedTravelsWithItsBufferedBytes) {
  Create(16);
  uint32_t written = 0;
  ASSERT_EQ(mSender->Write("left", 4, &written), BQ_OK);
  ASSERT_EQ(mSender->Close(), BQ_OK);
  // The receiver must know of the closure before it is written out, so that the end read back can
  // give the 4 bytes and then the end of the stream without hearing from the sender again.
  ASSERT_TRUE(WaitReady(mReceiver.get(), bqIAsyncInputStream::WAIT_CLOSURE_ONLY));
  IPC::Message message(IPC::Message::MSG_ROUTING_NONE, 1);
  {
    IPC::MessageWriter writer(message, Actor());
    WriteDataPipeReceiver(&writer, mReceiver);
  }
  IPC::MessageReader reader(message, Actor());
  ASSERT_TRUE(ReadDataPipeReceiver(&reader, &mReceiver));
  EXPECT_TRUE(sFatalErrors.empty());
  EXPECT_EQ(ReadNow(10), "left");
  bqresult status = BQ_ERROR_FAILURE;
  EXPECT_EQ(ReadNow(10, &status), "");
  EXPECT_EQ(status, BQ_OK);
  EXPECT_EQ(mReceiver->StreamStatus(), BQ_BASE_STREAM_CLOSED);
}

// Keeps the other port in the test instead of giving it to a receiver, so that counts no real
// receiver would send can be posted to the sender.
TEST_F(DataPipeTest, AConsumedCountBeyondTheCapacityFailsThePeer) {
  RefPtr<NodeController> controller = NodeController::GetSingleton();
  ASSERT_TRUE(controller);
  auto [mine, theirs] = controller->CreateOwnedPortPair();
  MutableSharedMemoryHandle region = MutableSharedMemoryHandle::Create(PageAlignedSize(8));
  // Mapped in a statement of its own, because the constructor call below moves the region away.
  auto mapping = std::make_shared<SharedMemoryMapping>(region.Map());
  // A sender with 3 bytes in flight: a CONSUMED of 3 is fine, one more byte is too many.
  RefPtr<DataPipeSender> sender =
      new DataPipeSender(false, std::move(mine), std::move(region), mapping, 8, BQ_OK, 5, 5);
  auto consumed = [&](uint32_t aCount) {
    auto message = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_NONE,
                                                  kDataPipeConsumedMessageType);
    IPC::MessageWriter writer(*message);
    (void)writer.WriteUInt32(aCount);
    return controller->SendUserMessage(theirs.Port(), std::move(message));
  };
  ASSERT_TRUE(consumed(3));
  ASSERT_TRUE(
      SpinEventLoopUntil("consumed", [&] { return sender->SnapshotForTesting().mUsable == 8; }));
  // The sender is back at 8 usable bytes of 8, so one more would make 9. It has to fail with a
  // lasting status rather than grow past the ring.
  ASSERT_TRUE(consumed(1));
  ASSERT_TRUE(SpinEventLoopUntil(
      "failed", [&] { return sender->SnapshotForTesting().mPeerResult == BQ_ERROR_UNEXPECTED; }));
  EXPECT_EQ(sender->StreamStatus(), BQ_ERROR_UNEXPECTED);
  uint32_t written = 0;
  EXPECT_EQ(sender->Write("x", 1, &written), BQ_ERROR_UNEXPECTED);
}

// The first three cases use a section large enough for the ring, so the state check alone can
// refuse them. The last has consistent values and gets as far as mapping, where 4096 bytes cannot
// hold a ring of 8192.
TEST_F(DataPipeTest, ReadingRefusesInconsistentOrUnmappableState) {
  RefPtr<NodeController> controller = NodeController::GetSingleton();
  struct Case {
    const char* mName;
    uint32_t mCapacity, mOffset, mUsable;
    uint64_t mSectionSize;
    const char* mError;
  } cases[] = {
      {"offset at the capacity", 5, 5, 0, 4096, "received DataPipe state values are inconsistent"},
      {"usable above the capacity", 5, 0, 6, 4096,
       "received DataPipe state values are inconsistent"},
      {"no capacity", 0, 0, 0, 4096, "received DataPipe state values are inconsistent"},
      {"section smaller than the ring", 8192, 0, 0, 4096,
       "failed to map DataPipe shared memory region"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mName);
    // Emptied for each case, so the last text found below belongs to this one.
    sFatalErrors.clear();
    auto [port, peer] = controller->CreateOwnedPortPair();
    IPC::Message message(IPC::Message::MSG_ROUTING_NONE, 1);
    // The fields are written by hand in the order the reader takes them. The leading status must
    // be 0, since a failed end consists of its status alone and reading would stop there.
    IPC::MessageWriter writer(message, Actor());
    (void)writer.WriteUInt32(0);
    IPC::WriteOwnedPort(&writer, std::move(port));
    WriteSharedMemoryHandle(&writer, MutableSharedMemoryHandle::Create(c.mSectionSize));
    (void)writer.WriteUInt32(c.mCapacity);
    (void)writer.WriteUInt32(0);
    (void)writer.WriteUInt32(c.mOffset);
    (void)writer.WriteUInt32(c.mUsable);
    IPC::MessageReader reader(message, Actor());
    RefPtr<DataPipeSender> sender;
    EXPECT_FALSE(ReadDataPipeSender(&reader, &sender));
    EXPECT_FALSE(sender);
    ASSERT_FALSE(sFatalErrors.empty());
    EXPECT_EQ(sFatalErrors.back(), c.mError);
  }
  // Truncated state names the field that is missing.
  const struct {
    uint32_t mWords;
    const char* mError;
  } truncated[] = {{0, "failed to read DataPipe status"}, {1, "failed to read DataPipe port"}};
  for (const auto& t : truncated) {
    sFatalErrors.clear();
    IPC::Message message(IPC::Message::MSG_ROUTING_NONE, 1);
    IPC::MessageWriter writer(message, Actor());
    // With no word the status cannot be read; with one, the status reads as 0 and the port after
    // it is what fails.
    for (uint32_t i = 0; i < t.mWords; ++i) (void)writer.WriteUInt32(0);
    IPC::MessageReader reader(message, Actor());
    RefPtr<DataPipeReceiver> receiver;
    EXPECT_FALSE(ReadDataPipeReceiver(&reader, &receiver));
    ASSERT_FALSE(sFatalErrors.empty());
    EXPECT_EQ(sFatalErrors.back(), t.mError);
  }
}

// Sends 1 MiB through a 4096-byte ring, so the data passes through at least 256 ring lengths and
// both sides have to wait for each other. Each side gets its callbacks on its own thread, because
// that is the loop it spins while waiting.
TEST_F(DataPipeTest, EndsWorkFromOtherThreadsWithCallbacksOnTheirTargets) {
  Create(4096);
  // The writer runs on a thread of its own, waiting on its own event loop; the reader here.
  RefPtr<bqIThread> writerThread;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("DataPipe writer"), getter_AddRefs(writerThread)), BQ_OK);
  // The job on the other thread captures both flags by reference, so the test waits for writerDone
  // before they go out of scope. The sender is captured by value and holds its own reference.
  std::atomic<bool> writerDone{false};
  std::atomic<bool> writerOk{false};
  RefPtr<DataPipeSender> sender = mSender;
  mSender = nullptr;
  constexpr uint64_t kTotal = 1 << 20;
  ASSERT_EQ(
      writerThread->Dispatch(NewRunnableFunction("write",
                                                 [&, sender]() {
                                                   RefPtr<bqIThread> self;
                                                   (void)GetCurrentThreadInto(getter_AddRefs(self));
                                                   // Stored before the closing and before the "done"
                                                   // event is posted, so the result is in place once
                                                   // the main thread sees writerDone.
                                                   writerOk = WritePattern(sender, kTotal, 7, self);
                                                   (void)sender->Close();
                                                   // Wakes the main thread's loop.
                                                   (void)DispatchToMainThread(NewRunnableFunction(
                                                       "done", [&] { writerDone = true; }));
                                                 }),
                             0),
      BQ_OK);
  uint64_t bytes = 0;
  bool inOrder = false;
  EXPECT_EQ(ReadPattern(mReceiver, 7, &bytes, &inOrder, mMain), BQ_OK);
  EXPECT_EQ(bytes, kTotal);
  EXPECT_TRUE(inOrder);
  // The reader can see the end of the stream as soon as the sender closes, while the writer's job
  // is still finishing; its last step runs as an event on this thread.
  ASSERT_TRUE(SpinEventLoopUntil("writer", [&] { return writerDone.load(); }));
  EXPECT_TRUE(writerOk);
  sender = nullptr;
  (void)writerThread->Shutdown();
}

}  // namespace
}  // namespace halvane::ipc::test

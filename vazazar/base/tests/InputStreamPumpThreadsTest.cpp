/*
 * Exercises bqInputStreamPump where a second thread takes part: data delivered on a worker, a pipe
 * written by a worker, a cancel issued from one, and a blocking file read through a transport
 * thread. In each test the main thread calls AsyncRead and then spins its event loop until the
 * listener has its stop. The first fixture adds a worker to the request environment; the file
 * fixture sets up the thread manager and stream services itself and has to take them down again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqPipe.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/bqFileStreams.h"
#include "vazazar/base/bqInputStreamPump.h"
#include "vazazar/base/tests/RequestTestSupport.h"

namespace requesttest {
namespace {

using halvane::net::bqInputStreamPump;

class InputStreamPumpThreadsTest : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    ASSERT_EQ(BQ_NewNamedThread(bqCString("Pump worker"), getter_AddRefs(mWorker)), BQ_OK);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no worker. The worker goes before
    // the base class takes down what it may still use.
    if (mWorker) {
      EXPECT_EQ(mWorker->Shutdown(), BQ_OK);
      mWorker = nullptr;
    }
    RequestTest::TearDown();
  }
  RefPtr<bqIThread> mWorker;
};

TEST_F(InputStreamPumpThreadsTest, RetargetedDataArriveOnTheNewThreadAndTheStopOnTheMainThread) {
  const std::string payload(100000, 'r');
  bqCOMPtr<bqIInputStream> in;
  ASSERT_EQ(BQ_NewByteInputStream(getter_AddRefs(in), payload.data(),
                                  static_cast<uint32_t>(payload.size()), bqAssignmentType::Copy),
            BQ_OK);
  RefPtr<bqInputStreamPump> pump;
  ASSERT_EQ(bqInputStreamPump::Create(getter_AddRefs(pump), in, 0, 0, true), BQ_OK);
  RefPtr<RecordingListener> listener = new RecordingListener(true);
  bqresult retarget = BQ_ERROR_UNEXPECTED;
  // Retargeting happens inside the start, before any data were delivered, so the data can come on
  // the worker from the first byte.
  listener->mOnStart = [&](bqIRequest*) { retarget = pump->RetargetDeliveryTo(mWorker); };
  ASSERT_EQ(pump->AsyncRead(listener), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
  EXPECT_EQ(retarget, BQ_OK);
  EXPECT_EQ(listener->Faults(), std::vector<std::string>{});
  EXPECT_EQ(listener->Data(), payload);
  // Written on the worker and read here, hence the atomic load.
  EXPECT_EQ(listener->mDataThread.load(), static_cast<void*>(mWorker.get()));
  EXPECT_TRUE(listener->mStopOnMain);
  EXPECT_EQ(listener->mStopStatus, BQ_OK);
}

TEST_F(InputStreamPumpThreadsTest, APipeFilledAndClosedByAnotherThreadIsDeliveredWhole) {
  bqCOMPtr<bqIAsyncInputStream> in;
  bqCOMPtr<bqIAsyncOutputStream> out;
  BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), true, false);
  RefPtr<bqInputStreamPump> pump;
  ASSERT_EQ(bqInputStreamPump::Create(getter_AddRefs(pump), in, 0, 0, true), BQ_OK);
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(pump->AsyncRead(listener), BQ_OK);
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    // Lines of 7, 8 and 9 bytes add up to 70 + 720 + 900 = 1690 bytes, numbered so that a lost,
    // doubled or swapped piece shows in the comparison.
    expected += "line " + std::to_string(i) + "\n";
  }
  bqCOMPtr<bqIAsyncOutputStream> writer = out;
  ASSERT_EQ(
      mWorker->Dispatch(halvane::NewRunnableFunction(
                            "writer",
                            [writer, expected] {
                              uint32_t done = 0;
                              // Writes at most 97 bytes at a time, so pieces end in the middle of
                              // lines; 1690 bytes take 18 writes, the last of 41, if each is taken
                              // whole. A write may take less, so done advances by n. A failure
                              // ends the loop, and the close after it still lets the pump stop.
                              while (done < expected.size()) {
                                uint32_t n = 0;
                                if (BQ_FAILED(writer->Write(
                                        expected.data() + done,
                                        std::min<uint32_t>(97, expected.size() - done), &n))) {
                                  break;
                                }
                                done += n;
                              }
                              (void)writer->Close();  // ends the pump's stream
                            }),
                        0),
      BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
  EXPECT_EQ(listener->Faults(), std::vector<std::string>{});
  EXPECT_EQ(listener->Data(), expected);
  EXPECT_EQ(listener->mStopStatus, BQ_OK);
}

TEST_F(InputStreamPumpThreadsTest, ACancelFromAnotherThreadIsPostedToTheDeliveryThread) {
  bqCOMPtr<bqIAsyncInputStream> in;
  bqCOMPtr<bqIAsyncOutputStream> out;
  BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), true, true);
  RefPtr<bqInputStreamPump> pump;
  ASSERT_EQ(bqInputStreamPump::Create(getter_AddRefs(pump), in, 0, 0, true), BQ_OK);
  uint32_t written = 0;
  ASSERT_EQ(out->Write("abc", 3, &written), BQ_OK);
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(pump->AsyncRead(listener), BQ_OK);
  // The pipe stays open: after its data the pump waits for more until the cancel.
  ASSERT_TRUE(SpinUntil([&] { return listener->Calls().size() == 2; }));
  // The event gets its own reference, so the pump lives until the cancel has run on the worker.
  RefPtr<bqInputStreamPump> held = pump;
  ASSERT_EQ(mWorker->Dispatch(halvane::NewRunnableFunction(
                                  "cancel", [held] { (void)held->Cancel(BQ_BINDING_ABORTED); }),
                              0),
            BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
  EXPECT_EQ(listener->Calls(), (std::vector<std::string>{"start", "data 0 3", "stop 804b0002"}));
  // The cancel ran on the worker, yet the stop has to come where the pump delivers.
  EXPECT_TRUE(listener->mStopOnMain);
}

// A blocking file stream is copied into a pipe on the stream transport service's thread.
class InputStreamPumpFileTest : public halvane::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    halvane::MarkCurrentThreadAsMain();
    ASSERT_EQ(halvane::bqThreadManager::get().Init(), BQ_OK);
    ASSERT_EQ(BQ_NewNamedThread(bqCString("StreamTrans"), getter_AddRefs(sTransport)), BQ_OK);
    // Starts from the current services and replaces one entry, so the others stay as they were.
    halvane::StreamServices services = halvane::GetStreamServices();
    // The lambda captures nothing and reaches the thread through the static member. The forget()
    // hands the caller a reference of its own.
    services.getStreamTransportService = [](bqIEventTarget** aResult) {
      *aResult = RefPtr<bqIEventTarget>(sTransport.get()).forget();
      return BQ_OK;
    };
    halvane::SetStreamServices(services);
  }
  void TearDown() override {
    // The services go first, so that they cannot hand out the transport thread while it shuts
    // down; the manager follows once that thread has ended.
    halvane::ResetStreamServices();
    EXPECT_EQ(sTransport->Shutdown(), BQ_OK);
    sTransport = nullptr;
    halvane::bqThreadManager& manager = halvane::bqThreadManager::get();
    manager.Shutdown();
    manager.FinishMainThread();
    manager.DropMainThread();
    manager.ResetForTesting();
    halvane::detail::UnmarkCurrentThreadAsMain();
    ScratchDirTest::TearDown();
  }
  static inline RefPtr<bqIThread> sTransport;
};

TEST_F(InputStreamPumpFileTest, ABlockingFileStreamIsPumpedThroughTheTransportService) {
  std::string contents;
  // The numbers 0 to 4999 with a comma each make 18890 + 5000 = 23890 bytes, all numbers
  // different, so a misplaced block would show.
  for (int i = 0; i < 5000; ++i) {
    contents += std::to_string(i) + ",";
  }
  const std::string path = Write("pumped.txt", contents);
  bqCOMPtr<bqIInputStream> file;
  ASSERT_EQ(BQ_OpenFileInputStream(getter_AddRefs(file), halvane::testing::FileFor(path)), BQ_OK);
  // Starts as true, so the check holds only if the stream itself says that it blocks, which is the
  // case under test.
  bool nonBlocking = true;
  ASSERT_EQ(file->IsNonBlocking(&nonBlocking), BQ_OK);
  ASSERT_FALSE(nonBlocking);
  RefPtr<bqInputStreamPump> pump;
  ASSERT_EQ(bqInputStreamPump::Create(getter_AddRefs(pump), file, 0, 0, true), BQ_OK);
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(pump->AsyncRead(listener), BQ_OK);
  ASSERT_TRUE(halvane::SpinEventLoopUntil("file pump", [&] { return listener->Stopped(); }));
  EXPECT_EQ(listener->Faults(), std::vector<std::string>{});
  EXPECT_EQ(listener->Data(), contents);
  EXPECT_EQ(listener->mStopStatus, BQ_OK);
}

}  // namespace
}  // namespace requesttest

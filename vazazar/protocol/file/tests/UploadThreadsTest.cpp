// The copy of a non-blocking upload runs on a pool thread while the waiter's thread hears its
// progress and its end; without a pool the stream ends at once with the pool's failure.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/bqFileStreams.h"
#include "vazazar/protocol/file/bqFileUploadContentStream.h"

namespace halvane::net {
namespace {

// Runs non-blocking uploads with a real second thread as the stream transport pool. A test asks
// the upload stream to wait with the main thread as target, then spins the event loop until the
// Waiter has been called. The copy proceeds on gPool, while the sink and the waiter check that
// they are called on the main thread. gPool owns one reference, is null unless a test creates the
// thread, and is given up in TearDown.
bqIThread* gPool = nullptr;

// The caller receives its own reference, separate from the one gPool holds. With no pool the
// result is null and the call fails.
bqresult PoolThread(bqIEventTarget** aResult) {
  *aResult = bqCOMPtr<bqIEventTarget>(gPool).forget();
  return gPool ? BQ_OK : BQ_ERROR_NOT_AVAILABLE;
}

// Records the progress reports and that it ran on the main thread.
class MainThreadSink final : public FileUploadProgressSink {
 public:
  void OnUploadProgress(bqresult, int64_t aProgress, int64_t) override {
    EXPECT_TRUE(BQ_IsMainThread());
    // The vector needs no lock because the reports are delivered on the main thread, where the
    // test also reads them.
    mReports.push_back(aProgress);
  }
  // The stream may outlive the test body: its last reference can go with the copy's callback.
  uint32_t AddRef() override { return ++mRefCnt; }
  uint32_t Release() override {
    // Keeps the result of the atomic decrement, since the object must not be touched once it is
    // deleted.
    const uint32_t count = --mRefCnt;
    if (count == 0) delete this;
    return count;
  }
  std::vector<int64_t> mReports;

 private:
  ~MainThreadSink() = default;
  std::atomic<uint32_t> mRefCnt{0};
};

class Waiter final : public bqIInputStreamCallback {
  // References to the waiter can be taken and dropped on both threads, so the count has to be
  // atomic.
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult OnInputStreamReady(bqIAsyncInputStream* aStream) override {
    EXPECT_TRUE(BQ_IsMainThread());
    mStatus = aStream->StreamStatus();
    // Set after the status, and on the thread that spins the loop, so the test sees both values
    // together.
    mDone = true;
    return BQ_OK;
  }
  bool mDone = false;
  bqresult mStatus = BQ_OK;

 private:
  ~Waiter() = default;
};
BQ_IMPL_ISUPPORTS(Waiter, bqIInputStreamCallback)

class UploadThreadsTest : public halvane::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    halvane::testing::ScratchDirTest::SetUp();
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    mSaved = GetStreamServices();
  }
  void TearDown() override {
    // The services are restored before the pool goes, so nothing can look up a thread that is
    // shutting down.
    SetStreamServices(mSaved);
    if (gPool) {
      // The pool thread is shut down before its reference is released, and while the thread
      // manager is still running.
      EXPECT_EQ(gPool->Shutdown(), BQ_OK);
      gPool->Release();
      gPool = nullptr;
    }
    bqThreadManager& manager = bqThreadManager::get();
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    manager.ResetForTesting();
    halvane::detail::UnmarkCurrentThreadAsMain();
    halvane::testing::ScratchDirTest::TearDown();
  }
  RefPtr<bqFileUploadContentStream> Upload(const std::string& aData, FileUploadProgressSink* aSink) {
    bqCOMPtr<bqIOutputStream> out;
    EXPECT_EQ(BQ_OpenFileOutputStream(getter_AddRefs(out),
                                      halvane::testing::FileFor(Root() + "/up.bin"), 0x2A, 0600,
                                      0),
              BQ_OK);
    bqCOMPtr<bqIInputStream> source;
    EXPECT_EQ(BQ_NewCStringInputStream(getter_AddRefs(source),
                                       bqCString(aData.data(), uint32_t(aData.size()))),
              BQ_OK);
    // True selects the non-blocking mode: the copy starts with AsyncWait and not with a read.
    return new bqFileUploadContentStream(true, out, source, int64_t(aData.size()), aSink);
  }
  StreamServices mSaved;
};

TEST_F(UploadThreadsTest, TheCopyRunsOnThePoolAndEndsOnTheWaitersThread) {
  // The raw pointer takes over the new thread's reference, which is why TearDown releases it by
  // hand.
  ASSERT_EQ(BQ_NewNamedThread(bqCString("Upload pool"), &gPool), BQ_OK);
  StreamServices services = GetStreamServices();
  services.getStreamTransportService = PoolThread;
  SetStreamServices(services);

  const std::string data(250000, 'p');
  RefPtr<MainThreadSink> sink = new MainThreadSink();
  RefPtr<bqFileUploadContentStream> stream = Upload(data, sink);
  char buffer[8];
  uint32_t read = 1;
  // A read before any wait reports that it would block instead of copying on this thread.
  EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &read), BQ_BASE_STREAM_WOULD_BLOCK);
  RefPtr<Waiter> waiter = new Waiter();
  ASSERT_EQ(stream->AsyncWait(waiter, 0, 0, MainThreadObject()), BQ_OK);
  // Progress and completion arrive as events on the main thread, so they are delivered only while
  // this loop runs.
  ASSERT_TRUE(SpinEventLoopUntil("upload", [&] { return waiter->mDone; }));
  EXPECT_EQ(waiter->mStatus, BQ_BASE_STREAM_CLOSED);
  // All three running totals are in by the time the waiter is called: progress is delivered ahead
  // of the end.
  EXPECT_EQ(sink->mReports, (std::vector<int64_t>{98304, 196608, 250000}));
  std::ifstream in(Root() + "/up.bin", std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == data);
}

TEST_F(UploadThreadsTest, WithoutAPoolTheStreamEndsWithThePoolsFailure) {
  RefPtr<MainThreadSink> sink = new MainThreadSink();
  RefPtr<bqFileUploadContentStream> stream = Upload("abc", sink);
  RefPtr<Waiter> waiter = new Waiter();
  // The wait itself succeeds; the missing pool shows up as the stream's status when the waiter is
  // called.
  ASSERT_EQ(stream->AsyncWait(waiter, 0, 0, MainThreadObject()), BQ_OK);
  ASSERT_TRUE(SpinEventLoopUntil("no pool", [&] { return waiter->mDone; }));
  EXPECT_EQ(waiter->mStatus, BQ_ERROR_NOT_AVAILABLE);
  EXPECT_TRUE(sink->mReports.empty());
}

}  // namespace
}  // namespace halvane::net

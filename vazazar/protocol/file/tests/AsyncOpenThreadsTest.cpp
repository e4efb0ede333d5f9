// Asynchronous opens learn the file's size on the stream transport pool while the listener
// waits: the length is known at the start, for a missing file too.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kelcom/base/Seam.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/RequestNeighbours.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqStreamTransportService.h"
#include "vazazar/base/tests/RequestTestSupport.h"
#include "vazazar/protocol/file/bqFileProtocolHandler.h"
#include "vazazar/protocol/file/tests/FileChannelTestSupport.h"

namespace halvane::net {
namespace {

class AsyncOpenThreadsTest : public FileProtocolTest {
 protected:
  void TearDown() override {
    // The pool's idle threads would otherwise hold the thread manager's shutdown for their
    // whole idle time; later opens read the size on their own thread.
    if (RefPtr<bqStreamTransportService> pool = bqStreamTransportService::GetOrCreate()) {
      (void)pool->Observe(nullptr, "kelcom-shutdown-threads", nullptr);
    }
    FileProtocolTest::TearDown();
  }

  // Opens aLeaf asynchronously; the length the listener saw at its start goes to *aLength.
  RefPtr<requesttest::RecordingListener> Open(const std::string& aLeaf, int64_t* aLength) {
    bqCOMPtr<bqIURI> uri;
    EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqCString(FileURL(aLeaf).c_str())), BQ_OK);
    bqCOMPtr<bqIChannel> channel;
    EXPECT_EQ(mHandler->NewChannel(uri, mLoadInfo, getter_AddRefs(channel)), BQ_OK);
    RefPtr<requesttest::RecordingListener> listener = new requesttest::RecordingListener();
    listener->mOnStart = [aLength](bqIRequest* aRequest) {
      bqCOMPtr<bqIChannel> started;
      ASSERT_EQ(CallQueryInterface(aRequest, getter_AddRefs(started)), BQ_OK);
      EXPECT_EQ(started->GetContentLength(aLength), BQ_OK);
    };
    EXPECT_EQ(channel->AsyncOpen(listener), BQ_OK);
    EXPECT_TRUE(SpinEventLoopUntil("file channel", [&] { return listener->Stopped(); }));
    return listener;
  }
};

TEST_F(AsyncOpenThreadsTest, TheListenerStartsWithTheSizeReadOnThePool) {
  const std::string body(70000, 'z');
  Write("big.bin", body);
  int64_t length = -1;
  RefPtr<requesttest::RecordingListener> listener = Open("big.bin", &length);
  EXPECT_EQ(length, int64_t(body.size()));
  EXPECT_EQ(listener->Data(), body);
  EXPECT_EQ(listener->mStopStatus, BQ_OK);
  EXPECT_TRUE(listener->Faults().empty());
}

TEST_F(AsyncOpenThreadsTest, AMissingFileStartsWithLengthZeroAndStopsNotFound) {
  int64_t length = -1;
  RefPtr<requesttest::RecordingListener> listener = Open("absent.txt", &length);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(listener->mStopStatus, BQ_ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(listener->Faults().empty());
}

}  // namespace
}  // namespace halvane::net

// Jar channels opening their archives on the stream-transport pool while the main thread
// empties the shared reader cache with "memory-pressure": every load ends with its data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/bqStreamTransportService.h"
#include "vazazar/base/tests/RequestTestSupport.h"
#include "vazazar/protocol/jar/bqJARChannel.h"
#include "vazazar/protocol/jar/bqJARProtocolHandler.h"
#include "vazazar/protocol/jar/tests/JarProtocolTestSupport.h"
#include "vazazar/zip/tests/JarTestSupport.h"

namespace halvane::net {
namespace {

using requesttest::RecordingListener;

RefPtr<bqStreamTransportService> gPool;
// Stands in for the service getter that jar channels ask for their pool. The copy of gPool is
// forgotten into the out pointer, so the caller receives a reference of its own and gPool keeps
// its own. Outside a test gPool is empty and the answer is an error.
bqresult TestPool(bqIEventTarget** aResult) {
  if (!gPool) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  *aResult = static_cast<bqIEventTarget*>(RefPtr<bqStreamTransportService>(gPool).forget());
  return BQ_OK;
}

class JarThreadsTest : public requesttest::RequestTest {
 protected:
  void SetUp() override {
    requesttest::RequestTest::SetUp();
    // The pool exists before the getter that hands it out is installed, and the handler is fetched
    // only after both.
    gPool = bqStreamTransportService::CreateForTesting();
    StreamServices services = GetStreamServices();
    services.getStreamTransportService = TestPool;
    SetStreamServices(services);
    mHandler = bqJARProtocolHandler::GetSingleton();
    ASSERT_TRUE(mHandler);
  }
  // The order matters: the handler goes first, then the pool's threads end, then the loop runs
  // what they left on the main thread. The saved services return only after that, so late events
  // still find the test pool's getter.
  void TearDown() override {
    bqJARProtocolHandler::ShutdownForTesting();
    mHandler = nullptr;
    EXPECT_EQ(gPool->Observe(nullptr, "kelcom-shutdown-threads", nullptr), BQ_OK);
    // Channels whose last reference went on the pool send their members to the main thread.
    while (ProcessNextEventOn(nullptr, false)) {
    }
    SetStreamServices(mSavedServices);
    gPool = nullptr;
    requesttest::RequestTest::TearDown();
  }

  jartest::ScopedJarFactories mFactories;
  // Read while the fixture is constructed, before SetUp swaps the getter, so it holds the services
  // that TearDown must put back.
  StreamServices mSavedServices = GetStreamServices();
  RefPtr<bqJARProtocolHandler> mHandler;
};

TEST_F(JarThreadsTest, ChannelsOpenWhileTheReaderCacheIsFlushed) {
  std::vector<ziptest::Entry> entries;
  for (int i = 0; i < 8; ++i) {
    // Size and letter both depend on i: entry 3 is "e3.txt" with 2003 times 'd'. Data delivered
    // from the wrong entry therefore cannot compare equal.
    entries.emplace_back("e" + std::to_string(i) + ".txt", std::string(2000 + i, char('a' + i)),
                         i % 2 ? 8 : 0);
  }
  std::vector<std::unique_ptr<ziptest::ArchiveFile>> archives;
  for (int a = 0; a < 4; ++a) {
    std::u16string leaf = u"threads";
    // The process id keeps test programs running side by side off each other's files. With id
    // 1234, the third archive's leaf is "threads1234-2.zip".
    for (const char c : std::to_string(GetCurrentProcessId()) + "-" + std::to_string(a) + ".zip") {
      leaf.push_back(char16_t(c));
    }
    archives.push_back(std::make_unique<ziptest::ArchiveFile>(leaf, ziptest::Build(entries).bytes));
  }
  bqCOMPtr<bqIObserver> cache;
  ASSERT_EQ(CallQueryInterface(bqJARProtocolHandler::JarCache().get(), getter_AddRefs(cache)),
            BQ_OK);
  bqCOMPtr<bqILoadInfo> loadInfo;
  ASSERT_EQ(GetNetworkHooks().newLoadInfo(LoadInfoArgs(), getter_AddRefs(loadInfo)), BQ_OK);

  struct Load {
    bqCOMPtr<bqIChannel> mChannel;
    RefPtr<RecordingListener> mListener;
    std::string mExpected;
  };
  std::vector<Load> loads;
  for (int round = 0; round < 6; ++round) {
    for (size_t a = 0; a < archives.size(); ++a) {
      // Six rounds over four archives of eight entries start 192 loads, and none is waited for
      // until all are started.
      for (int i = 0; i < 8; ++i) {
        Load load;
        const std::string spec =
            jartest::JarSpec(archives[a]->file, "e" + std::to_string(i) + ".txt");
        ASSERT_EQ(mHandler->NewChannel(jartest::NewURI(spec.c_str()), loadInfo,
                                       getter_AddRefs(load.mChannel)),
                  BQ_OK);
        load.mListener = new RecordingListener();
        load.mExpected = std::string(2000 + i, char('a' + i));
        ASSERT_EQ(load.mChannel->AsyncOpen(load.mListener), BQ_OK);
        loads.push_back(std::move(load));
      }
    }
    // The pool opens archives now; the cache drops every reader it holds alone.
    ASSERT_EQ(cache->Observe(nullptr, "memory-pressure", u"heap-minimize"), BQ_OK);
  }
  // Waiting for every listener comes first, because status and data are final only after the stop.
  // The vector keeps channels and listeners alive until then.
  ASSERT_TRUE(SpinUntil([&] {
    for (const Load& load : loads) {
      if (!load.mListener->Stopped()) return false;
    }
    return true;
  }));
  for (const Load& load : loads) {
    EXPECT_EQ(load.mListener->mStopStatus, BQ_OK);
    EXPECT_EQ(load.mListener->Data(), load.mExpected);
    EXPECT_TRUE(load.mListener->Faults().empty());
  }
}

}  // namespace
}  // namespace halvane::net

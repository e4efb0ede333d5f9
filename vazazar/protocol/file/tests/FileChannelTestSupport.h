// The fixture of the file channel tests: a scratch directory, a main thread with its thread
// manager, the file handler, a load info, fixed channel IDs and a security check that lets every
// channel open.
#ifndef VAZAZAR_PROTOCOL_FILE_TESTS_FILECHANNELTESTSUPPORT_H_
#define VAZAZAR_PROTOCOL_FILE_TESTS_FILECHANNELTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kelcom/base/Seam.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/RequestNeighbours.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/protocol/file/bqFileProtocolHandler.h"

namespace halvane::net {

// Gives each test a running main thread, a file handler and a load info, and wraps the steps tests
// repeat. A test writes a file, turns its URL into a channel through URI and Channel, and hands
// that channel to Read, which opens it synchronously and drains it. The two seam overrides are
// members, so they are in place before SetUp runs and last until the fixture is destroyed after
// TearDown. TearDown undoes SetUp in reverse order.
class FileProtocolTest : public halvane::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    halvane::testing::ScratchDirTest::SetUp();
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    mHandler = new bqFileProtocolHandler();
    ASSERT_EQ(GetNetworkHooks().newLoadInfo(LoadInfoArgs(), getter_AddRefs(mLoadInfo)), BQ_OK);
  }
  void TearDown() override {
    // The handler and load info are released while the thread manager still runs, before its
    // shutdown below.
    mLoadInfo = nullptr;
    mHandler = nullptr;
    bqThreadManager& manager = bqThreadManager::get();
    // TearDown also runs after a fatal failure in SetUp, so there may be no main thread to shut
    // down; the reset and unmarking still have to happen for the next test.
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    manager.ResetForTesting();
    halvane::detail::UnmarkCurrentThreadAsMain();
    halvane::testing::ScratchDirTest::TearDown();
  }

  void Write(const std::string& aLeaf, const std::string& aContents) {
    std::ofstream out(Root() + "/" + aLeaf, std::ios::binary);
    out << aContents;
  }
  bqCOMPtr<bqIURI> URI(const std::string& aSpec) {
    bqCOMPtr<bqIURI> uri;
    EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqCString(aSpec.c_str())), BQ_OK) << aSpec;
    return uri;
  }
  bqCOMPtr<bqIChannel> Channel(const std::string& aSpec) {
    bqCOMPtr<bqIChannel> channel;
    EXPECT_EQ(mHandler->NewChannel(URI(aSpec), mLoadInfo, getter_AddRefs(channel)), BQ_OK) << aSpec;
    return channel;
  }
  static std::string Read(bqIChannel* aChannel, bqresult* aResult = nullptr) {
    bqCOMPtr<bqIInputStream> stream;
    const bqresult rv = aChannel->Open(getter_AddRefs(stream));
    if (aResult) *aResult = rv;
    // A failed open and an empty file both give "", so a caller that must tell them apart passes
    // aResult.
    if (BQ_FAILED(rv)) return "";
    bqCString body;
    EXPECT_EQ(BQ_ConsumeStream(stream, 0xFFFFFFFFu, body), BQ_OK);
    return std::string(body.Data(), body.Length());
  }
  static std::string Spec(bqIURI* aURI) {
    bqCString spec;
    EXPECT_EQ(aURI->GetSpec(spec), BQ_OK);
    return spec.get();
  }
  static uint64_t FixedChannelId() { return 77; }

  AutoSeamOverride<RequestHooks> mSecurity{
      RequestSeam(), [] {
        // Starts from a copy of the current hooks, so only the security check changes and the
        // other hooks keep their behaviour.
        RequestHooks hooks = GetRequestHooks();
        hooks.checkChannelSecurity = [](bqIChannel*, bqIStreamListener*) { return BQ_OK; };
        return hooks;
      }()};
  AutoSeamOverride<ChannelIdHooks> mIds{ChannelIdSeam(), {.newChannelId = FixedChannelId}};
  RefPtr<bqFileProtocolHandler> mHandler;
  bqCOMPtr<bqILoadInfo> mLoadInfo;
};

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_FILE_TESTS_FILECHANNELTESTSUPPORT_H_

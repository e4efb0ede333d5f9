// The extension scheme in a content process that takes extension bytes from the parent: file
// streams and archive descriptors asked for through the networking actor's messages, whose
// replies here come from the same handler's parent side, and the cached archive that needs no
// request at all. The process decides once whether it uses remote streams, so the whole program
// runs as such a content process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqStreamTransportService.h"
#include "vazazar/base/tests/RequestTestSupport.h"
#include "vazazar/protocol/jar/ArchiveProtocolNeighbours.h"
#include "vazazar/protocol/jar/bqJARProtocolHandler.h"
#include "vazazar/protocol/jar/bqJARURI.h"
#include "vazazar/protocol/jar/tests/JarProtocolTestSupport.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/protocol/resource/ExtensionProtocolHandler.h"
#include "vazazar/protocol/resource/ImageAndSourceHandlers.h"
#include "vazazar/zip/tests/JarTestSupport.h"

namespace halvane::net {
namespace {

// What the parent was asked, and the replies it holds back.
std::vector<std::string> gAsked;
bool gHoldReplies = false;
std::vector<std::function<void()>> gHeld;

std::string SpecOf(bqIURI* aURI) {
  bqCString spec;
  EXPECT_EQ(aURI->GetSpec(spec), BQ_OK);
  return spec.get();
}

// The parent's receiver: the handler's own parent side answers, the reply comes back through
// the main thread's queue as an actor's reply would.
void Reply(std::function<void()> aReply) {
  if (gHoldReplies) {
    gHeld.push_back(std::move(aReply));
    return;
  }
  ASSERT_EQ(DispatchToMainThread(NewRunnableFunction("reply", std::move(aReply))), BQ_OK);
}
void SendGetExtensionStream(bqIURI* aURI, ExtensionStreamReply aReply) {
  gAsked.push_back("stream " + SpecOf(aURI));
  RefPtr<ExtensionProtocolHandler> parent = ExtensionProtocolHandler::GetSingleton();
  bool terminate = true;
  bqCOMPtr<bqIInputStream> stream;
  (void)parent->NewStream(aURI, &terminate, getter_AddRefs(stream));  // a failure sends null
  EXPECT_FALSE(terminate);
  Reply([stream, reply = std::move(aReply)] { reply(stream); });
}
// Whether the parent opens the archive for the descriptor requests, and what the test does
// just before its descriptor is handed over.
bool gParentOpensArchives = false;
std::function<void()> gBeforeDescriptorReply;
void SendGetExtensionFD(bqIURI* aURI, ExtensionFDReply aReply) {
  gAsked.push_back("fd " + SpecOf(aURI));
  if (!gParentOpensArchives) {
    Reply([reply = std::move(aReply)] { reply(nullptr); });
    return;
  }
  RefPtr<ExtensionProtocolHandler> parent = ExtensionProtocolHandler::GetSingleton();
  bool terminate = true;
  // The opener answers on the main thread, as the actor's reply would arrive.
  ExtensionFDReply relay = [reply = aReply](KTFileDesc* aDescriptor) {
    if (gBeforeDescriptorReply) {
      gBeforeDescriptorReply();
    }
    reply(aDescriptor);
  };
  if (BQ_FAILED(parent->OpenJarFileDescriptor(aURI, &terminate, std::move(relay)))) {
    Reply([reply = std::move(aReply)] { reply(nullptr); });
  }
  EXPECT_FALSE(terminate);
}

// The thumbnail and wallpaper requests: their kind and URI, and the reply the test chose.
std::optional<RemoteStreamInfo> gRemoteReply;
bool gSentLoadInfo = false;
void SendGetRemoteStream(RemoteStreamKind aKind, bqIURI* aURI, bqILoadInfo* aLoadInfo,
                         RemoteStreamReply aReply) {
  gAsked.push_back(std::string(aKind == RemoteStreamKind::kPageThumb ? "thumb " : "wallpaper ") +
                   SpecOf(aURI));
  gSentLoadInfo = aLoadInfo != nullptr;
  Reply([info = gRemoteReply, reply = std::move(aReply)] { reply(info); });
}

std::map<std::string, bool> gExtensions;  // host -> known
bqresult Policy(const bqACString& aHost, ExtensionPolicyInfo& aInfo) {
  aInfo.mFound = gExtensions.count(aHost.get()) != 0;
  return BQ_OK;
}
bool Yes() { return true; }


class ContentProcessEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal());
    detail::UnmarkCurrentThreadAsMain();
    ArchiveProtocolHooks hooks = GetArchiveProtocolHooks();
    hooks.isContentProcess = Yes;
    hooks.extensionRemoteStreams = Yes;
    hooks.extensionPolicyForHost = Policy;
    hooks.sendGetExtensionStream = SendGetExtensionStream;
    hooks.sendGetExtensionFD = SendGetExtensionFD;
    hooks.sendGetRemoteStream = SendGetRemoteStream;
    ArchiveProtocolSeam().Install(hooks);
  }
  void TearDown() override { ArchiveProtocolSeam().Reset(); }
};
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ContentProcessEnvironment());

// An unpacked extension "ext" with a link out of it, and a packed one in a fresh archive.
class ExtensionContentTest : public requesttest::RequestTest {
 protected:
  void SetUp() override {
    requesttest::RequestTest::SetUp();
    gAsked.clear();
    gHoldReplies = false;
    gHeld.clear();
    gParentOpensArchives = false;
    gBeforeDescriptorReply = nullptr;
    gExtensions = {{"ext1", true}, {"packed", true}};
    mPool.emplace();
    mJarHandler = bqJARProtocolHandler::GetSingleton();
    ASSERT_TRUE(mJarHandler);

    char dir[] = "/tmp/extcontent-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    mRoot = dir;
    std::filesystem::create_directories(mRoot + "/ext");
    std::filesystem::create_directories(mRoot + "/outside");
    std::ofstream(mRoot + "/ext/page.html", std::ios::binary) << "PAGE";
    std::ofstream(mRoot + "/outside/secret.txt", std::ios::binary) << "SECRET";
    std::filesystem::create_symlink(mRoot + "/outside/secret.txt", mRoot + "/ext/link.txt");

    mHandler = ExtensionProtocolHandler::GetSingleton();
    ASSERT_TRUE(mHandler);
    ASSERT_EQ(mHandler->SetSubstitutionWithFlags(bqCString("ext1"),
                                                 URI("file:///C:" + mRoot + "/ext/"), 0),
              BQ_OK);
    ASSERT_EQ(mHandler->SetSubstitutionWithFlags(
                  bqCString("packed"), URI(jartest::JarSpec(mArchive.file, "")), 0),
              BQ_OK);
  }
  void TearDown() override {
    gHeld.clear();
    gBeforeDescriptorReply = nullptr;
    gRemoteReply.reset();
    PageThumbnailProtocolHandler::ShutdownForTesting();
    NewTabWallpaperProtocolHandler::ShutdownForTesting();
    mHandler = nullptr;
    ExtensionProtocolHandler::ShutdownForTesting();
    mJarHandler = nullptr;
    bqJARProtocolHandler::ShutdownForTesting();
    mPool->Stop();
    mPool.reset();
    std::filesystem::remove_all(mRoot);
    requesttest::RequestTest::TearDown();
  }

  static bqCOMPtr<bqIURI> URI(const std::string& aSpec) {
    bqCOMPtr<bqIURI> uri;
    EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqCString(aSpec.c_str())), BQ_OK) << aSpec;
    return uri;
  }
  // A channel for aSpec made by its scheme's handler, for a load of aType.
  bqCOMPtr<bqIChannel> Channel(const std::string& aSpec, uint8_t aType = 1) {
    LoadInfoArgs args;
    args.mContentPolicyType = aType;
    bqCOMPtr<bqILoadInfo> loadInfo;
    EXPECT_EQ(GetNetworkHooks().newLoadInfo(args, getter_AddRefs(loadInfo)), BQ_OK);
    bqCOMPtr<bqIURI> uri = URI(aSpec);
    bqCOMPtr<bqIChannel> channel;
    bqresult rv = BQ_ERROR_UNEXPECTED;
    if (std::string(aSpec).starts_with("hlv-extension:")) {
      rv = mHandler->NewChannel(uri, loadInfo, getter_AddRefs(channel));
    } else if (std::string(aSpec).starts_with("hlv-page-thumb:")) {
      rv = PageThumbnailProtocolHandler::GetSingleton()->NewChannel(uri, loadInfo,
                                                                     getter_AddRefs(channel));
    } else {
      rv = NewTabWallpaperProtocolHandler::GetSingleton()->NewChannel(uri, loadInfo,
                                                                       getter_AddRefs(channel));
    }
    EXPECT_EQ(rv, BQ_OK) << aSpec;
    return channel;
  }
  // Loads aSpec to its end; aTypeAtStart gets the content type the listener saw.
  RefPtr<requesttest::RecordingListener> Load(const std::string& aSpec,
                                              std::string* aTypeAtStart = nullptr,
                                              uint8_t aType = 1) {
    bqCOMPtr<bqIChannel> channel = Channel(aSpec, aType);
    RefPtr<requesttest::RecordingListener> listener = new requesttest::RecordingListener();
    listener->mOnStart = [aTypeAtStart](bqIRequest* aRequest) {
      bqCOMPtr<bqIChannel> seen;
      bqCString type;
      if (aTypeAtStart && BQ_SUCCEEDED(CallQueryInterface(aRequest, getter_AddRefs(seen))) &&
          BQ_SUCCEEDED(seen->GetContentType(type))) {
        *aTypeAtStart = type.get();
      }
    };
    if (channel) {
      EXPECT_EQ(channel->AsyncOpen(listener), BQ_OK) << aSpec;
      EXPECT_TRUE(SpinUntil([&] { return listener->Stopped(); })) << aSpec;
    }
    return listener;
  }

  ScopedURIFactoryHooks mFactories{[] {
    URIFactoryHooks hooks = GetURIFactoryHooks();
    hooks.jar = NewJARURI;
    hooks.extension = ExtensionProtocolHandler::NewURIForFactory;
    hooks.pageThumb = PageThumbnailProtocolHandler::NewURIForFactory;
    hooks.newTabWallpaper = NewTabWallpaperProtocolHandler::NewURIForFactory;
    return hooks;
  }()};
  std::optional<jartest::TestStreamPool> mPool;
  RefPtr<bqJARProtocolHandler> mJarHandler;
  RefPtr<ExtensionProtocolHandler> mHandler;
  std::string mRoot;
  ziptest::ArchiveFile mArchive{u"pkg.xpi",
                                ziptest::Build({ziptest::Entry("page.html", "ZIPPAGE", 8)}).bytes};
};

TEST_F(ExtensionContentTest, UnpackedFilesComeFromTheParentInsideTheDirectoryOnly) {
  struct Case {
    const char* mSpec;
    const char* mData;
    const char* mStop;
  } const kCases[] = {
      {"hlv-extension://ext1/page.html", "PAGE", "stop 00000000"},
      // The parent refuses a link out of the directory: the reply carries no stream.
      {"hlv-extension://ext1/link.txt", "", "stop 80520015"},
  };
  for (const Case& c : kCases) {
    gAsked.clear();
    std::string type;
    RefPtr<requesttest::RecordingListener> listener = Load(c.mSpec, &type);
    EXPECT_EQ(gAsked, (std::vector<std::string>{std::string("stream ") + c.mSpec}));
    EXPECT_EQ(listener->Data(), c.mData) << c.mSpec;
    EXPECT_EQ(listener->Calls().back(), c.mStop) << c.mSpec;
    EXPECT_EQ(listener->Calls().front(), "start") << c.mSpec;
    EXPECT_TRUE(listener->Faults().empty()) << c.mSpec;
    EXPECT_EQ(type, std::string(c.mSpec).ends_with(".html") ? "text/html" : "text/plain");
  }
}

TEST_F(ExtensionContentTest, ALoadCancelledWhileAskingEndsWithTheCancelStatus) {
  gHoldReplies = true;
  bqCOMPtr<bqIChannel> channel = Channel("hlv-extension://ext1/page.html");
  RefPtr<requesttest::RecordingListener> listener = new requesttest::RecordingListener();
  ASSERT_EQ(channel->AsyncOpen(listener), BQ_OK);
  ASSERT_EQ(gHeld.size(), 1u);
  ASSERT_EQ(channel->Cancel(BQ_ERROR_ABORT), BQ_OK);
  EXPECT_TRUE(listener->Calls().empty());
  // The parent's stream arrives after all and is not read.
  for (auto& reply : std::exchange(gHeld, {})) {
    reply();
  }
  ASSERT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
  EXPECT_EQ(listener->Calls(), (std::vector<std::string>{"start", "stop 80004004"}));
  EXPECT_TRUE(listener->Faults().empty());
}

TEST_F(ExtensionContentTest, PackedExtensionsAskForTheArchiveUnlessItIsCached) {
  // Not cached: the parent is asked for the archive's descriptor; none arrives.
  RefPtr<requesttest::RecordingListener> listener = Load("hlv-extension://packed/page.html");
  EXPECT_EQ(gAsked, (std::vector<std::string>{"fd hlv-extension://packed/page.html"}));
  EXPECT_EQ(listener->Calls(), (std::vector<std::string>{"start", "stop 80520015"}));

  // Once the archive is open in the reader cache, the entry is read without asking.
  const std::string direct = jartest::JarSpec(mArchive.file, "page.html");
  LoadInfoArgs args;
  bqCOMPtr<bqILoadInfo> loadInfo;
  ASSERT_EQ(GetNetworkHooks().newLoadInfo(args, getter_AddRefs(loadInfo)), BQ_OK);
  bqCOMPtr<bqIChannel> jarChannel;
  ASSERT_EQ(mJarHandler->NewChannel(URI(direct), loadInfo, getter_AddRefs(jarChannel)), BQ_OK);
  RefPtr<requesttest::RecordingListener> primer = new requesttest::RecordingListener();
  ASSERT_EQ(jarChannel->AsyncOpen(primer), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return primer->Stopped(); }));
  ASSERT_EQ(primer->Data(), "ZIPPAGE");

  gAsked.clear();
  std::string type;
  listener = Load("hlv-extension://packed/page.html", &type);
  EXPECT_TRUE(gAsked.empty());
  EXPECT_EQ(listener->Data(), "ZIPPAGE");
  EXPECT_EQ(listener->Calls().back(), "stop 00000000");
  EXPECT_EQ(type, "text/html");
  EXPECT_TRUE(listener->Faults().empty());
}

TEST_F(ExtensionContentTest, APackedArchiveIsReadThroughTheParentsDescriptor) {
  gParentOpensArchives = true;
  // Once the descriptor is open the archive's name is gone: only the descriptor can reach it.
  gBeforeDescriptorReply = [this] { ASSERT_EQ(mArchive.file->Remove(false), BQ_OK); };
  std::string type;
  RefPtr<requesttest::RecordingListener> listener =
      Load("hlv-extension://packed/page.html", &type);
  EXPECT_EQ(gAsked, (std::vector<std::string>{"fd hlv-extension://packed/page.html"}));
  EXPECT_EQ(listener->Data(), "ZIPPAGE");
  EXPECT_EQ(listener->Calls().front(), "start");
  EXPECT_EQ(listener->Calls().back(), "stop 00000000");
  EXPECT_EQ(type, "text/html");
  EXPECT_TRUE(listener->Faults().empty());
}

TEST_F(ExtensionContentTest, AMissingArchiveInTheParentEndsTheLoadDenied) {
  gParentOpensArchives = true;
  ASSERT_EQ(mArchive.file->Remove(false), BQ_OK);  // the parent cannot open it
  RefPtr<requesttest::RecordingListener> listener = Load("hlv-extension://packed/page.html");
  EXPECT_EQ(gAsked, (std::vector<std::string>{"fd hlv-extension://packed/page.html"}));
  EXPECT_EQ(listener->Calls(), (std::vector<std::string>{"start", "stop 80520015"}));
  EXPECT_TRUE(listener->Faults().empty());
}

TEST_F(ExtensionContentTest, ImagesComeFromTheParentWithTheTypeItSends) {
  bqCOMPtr<bqIInputStream> png;
  ASSERT_EQ(BQ_NewCStringInputStream(getter_AddRefs(png), bqCString("PNGDATA")), BQ_OK);
  struct Case {
    const char* mSpec;
    std::optional<RemoteStreamInfo> mReply;
    const char* mData;
    const char* mStop;
    const char* mType;  // at the listener's start; null: not checked
  } const kCases[] = {
      {"hlv-newtab-wallpaper://sky.png/", RemoteStreamInfo{png, bqCString("image/png"), 7},
       "PNGDATA", "stop 00000000", "image/png"},
      // A rejected request, and a reply without a stream (an empty, successful load).
      {"hlv-page-thumb://thumbnails/?url=a", std::nullopt, "", "stop 80520015", nullptr},
      {"hlv-page-thumb://thumbnails/?url=a", RemoteStreamInfo{}, "", "stop 00000000", nullptr},
  };
  for (const Case& c : kCases) {
    gAsked.clear();
    gSentLoadInfo = false;
    gRemoteReply = c.mReply;
    std::string type;
    RefPtr<requesttest::RecordingListener> listener = Load(c.mSpec, &type, 3 /* image */);
    ASSERT_EQ(gAsked.size(), 1u) << c.mSpec;
    EXPECT_EQ(gAsked[0].substr(gAsked[0].find(' ') + 1), c.mSpec);
    EXPECT_TRUE(gSentLoadInfo);
    EXPECT_EQ(listener->Data(), c.mData) << c.mSpec;
    EXPECT_EQ(listener->Calls().front(), "start") << c.mSpec;
    EXPECT_EQ(listener->Calls().back(), c.mStop) << c.mSpec;
    EXPECT_TRUE(listener->Faults().empty()) << c.mSpec;
    if (c.mType) {
      EXPECT_EQ(type, c.mType);
    }
  }
  EXPECT_EQ(gAsked, (std::vector<std::string>{"thumb hlv-page-thumb://thumbnails/?url=a"}));
}

TEST_F(ExtensionContentTest, AnImageLoadCancelledWhileAskingReadsNothing) {
  bqCOMPtr<bqIInputStream> png;
  ASSERT_EQ(BQ_NewCStringInputStream(getter_AddRefs(png), bqCString("PNGDATA")), BQ_OK);
  gRemoteReply = RemoteStreamInfo{png, bqCString("image/png"), 7};
  gHoldReplies = true;
  bqCOMPtr<bqIChannel> channel = Channel("hlv-newtab-wallpaper://sky.png", 3);
  RefPtr<requesttest::RecordingListener> listener = new requesttest::RecordingListener();
  ASSERT_EQ(channel->AsyncOpen(listener), BQ_OK);
  ASSERT_EQ(channel->Cancel(BQ_ERROR_ABORT), BQ_OK);
  for (auto& reply : std::exchange(gHeld, {})) {
    reply();
  }
  ASSERT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
  EXPECT_EQ(listener->Calls(), (std::vector<std::string>{"start", "stop 80004004"}));
}

}  // namespace
}  // namespace halvane::net

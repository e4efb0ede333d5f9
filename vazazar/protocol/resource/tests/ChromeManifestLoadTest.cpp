// From an application archive's chrome manifest to bytes on a listener: the manifest's
// "resource" directives become roots of the resource handler through the chrome registry, and
// both a root's URL and a converted chrome URL ("jar:file:...!/...") load through jar channels.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelcom/base/Seam.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqStreamTransportService.h"
#include "vazazar/base/tests/RequestTestSupport.h"
#include "vazazar/protocol/jar/ArchiveProtocolNeighbours.h"
#include "vazazar/protocol/jar/bqJARChannel.h"
#include "vazazar/protocol/jar/bqJARProtocolHandler.h"
#include "vazazar/protocol/jar/bqJARURI.h"
#include "vazazar/protocol/jar/tests/JarProtocolTestSupport.h"
#include "vazazar/protocol/resource/ResourceProtocolHandler.h"
#include "vazazar/protocol/resource/ResourceSubstitution.h"
#include "vazazar/protocol/resource/tests/ChromeManifestSupport.h"
#include "vazazar/zip/bqJAR.h"
#include "vazazar/zip/tests/JarTestSupport.h"

namespace halvane::net {
namespace {

// Runs once before all tests. The component manager is initialised while this thread is marked as
// the main one, and the mark is removed again so that the tests start from an unmarked thread.
class ComponentsEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal());
    detail::UnmarkCurrentThreadAsMain();
  }
};
// The pointer is kept only so that its initialiser registers the environment before main runs;
// gtest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ComponentsEnvironment());

constexpr uint8_t kScript = 2;

// The three resource lines differ in what matters to the tests: pkgres lets content in, pkgmod has
// no flag, and remote points outside any archive. There is deliberately no content/gone.js, which
// the missing-file load relies on.
std::string AppArchive() {
  return ziptest::Build({
                            ziptest::Entry("chrome.manifest",
                                           "content pkg content/\n"
                                           "resource pkgres res/ contentaccessible=yes\n"
                                           "resource pkgmod modules/\n"
                                           "resource remote http://example.com/r/\n"),
                            ziptest::Entry("content/main.js", "var fromChrome = 1;"),
                            ziptest::Entry("res/skin/a.css", "a { color: red }", 8),
                            ziptest::Entry("modules/M.sys.mjs", "export const m = 1;"),
                        })
      .bytes;
}

// The path differs from that of app.ja, so a URL that resolves into the test's archive can owe
// that only to the manifest.
bqresult TestArchives(int aType, bqACString& aURI) {
  aURI.AssignChars(aType == 0 ? "jar:file:///C:/gre/omni.ja!/" : "");
  return BQ_OK;
}

// Gives each test a fresh archive, stream pool and pair of handlers, with the manifest already
// registered when the test body starts. The hook overrides are members, so they are in force
// before SetUp and last until after TearDown.
class ChromeManifestLoadTest : public requesttest::RequestTest {
 protected:
  void SetUp() override {
    requesttest::RequestTest::SetUp();
    mPool.emplace();
    mJarHandler = bqJARProtocolHandler::GetSingleton();
    ASSERT_TRUE(mJarHandler);
    mResourceHandler = ResourceProtocolHandler::GetSingleton();
    ASSERT_TRUE(mResourceHandler);

    // The manifest is read out of the archive it describes.
    RefPtr<bqJAR> jar = new bqJAR();
    ASSERT_EQ(jar->Open(mArchive.file), BQ_OK);
    bqCOMPtr<bqIInputStream> stream;
    ASSERT_EQ(jar->GetInputStream(bqCString("chrome.manifest"), getter_AddRefs(stream)), BQ_OK);
    std::string manifest;
    ASSERT_EQ(ziptest::ReadAll(stream, 4096, &manifest), BQ_OK);
    // The stream is let go before the archive it reads from is closed.
    stream = nullptr;
    ASSERT_EQ(jar->Close(), BQ_OK);
    // Comes last because parsing the manifest sets substitutions at once, so the resource handler
    // and the factories have to be ready. A fatal assertion inside the helper returns only from
    // the helper, not from SetUp.
    chrometest::RegisterArchiveManifest(mArchive.temp.Path(), manifest);
  }
  void TearDown() override {
    // Undoes SetUp from the end: the registry goes first, since its hook leads to the resource
    // handler. Each handler's own reference is dropped before its ShutdownForTesting, so the
    // fixture does not keep the old object alive into the next test. The pool stops after both
    // handlers are gone.
    chrometest::ResetChromeRegistry();
    mResourceHandler = nullptr;
    ResourceProtocolHandler::ShutdownForTesting();
    mJarHandler = nullptr;
    bqJARProtocolHandler::ShutdownForTesting();
    mPool->Stop();
    mPool.reset();
    requesttest::RequestTest::TearDown();
  }

  // An empty entry name gives the archive's root, ending in "!/", so tests can append "res/" or a
  // file's path directly.
  std::string ArchiveURL() { return jartest::JarSpec(mArchive.file, ""); }

  // Loads aSpec, a jar: URL, as a script through the jar handler.
  RefPtr<requesttest::RecordingListener> LoadScript(const std::string& aSpec,
                                                    std::string* aType = nullptr) {
    LoadInfoArgs args;
    args.mContentPolicyType = kScript;
    bqCOMPtr<bqILoadInfo> loadInfo;
    EXPECT_EQ(GetNetworkHooks().newLoadInfo(args, getter_AddRefs(loadInfo)), BQ_OK);
    bqCOMPtr<bqIURI> uri;
    EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqCString(aSpec.c_str())), BQ_OK) << aSpec;
    bqCOMPtr<bqIChannel> channel;
    EXPECT_EQ(mJarHandler->NewChannel(uri, loadInfo, getter_AddRefs(channel)), BQ_OK) << aSpec;
    RefPtr<requesttest::RecordingListener> listener = new requesttest::RecordingListener();
    // EXPECT_EQ records a failure but does not return, so a null channel has to be caught before
    // AsyncOpen. The caller then gets a listener that was never opened.
    if (!channel) {
      return listener;
    }
    EXPECT_EQ(channel->AsyncOpen(listener), BQ_OK);
    // AsyncOpen only starts the load. The listener's status and data are final once it has
    // stopped, so callers may read them without waiting.
    EXPECT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
    // Asked after the stop, when the channel has seen the whole load; a null aType skips the
    // question.
    if (aType) {
      bqCString type;
      EXPECT_EQ(channel->GetContentType(type), BQ_OK);
      *aType = type.get();
    }
    return listener;
  }

  // Starts from the current hooks and changes two entries, so other schemes are created as before.
  // Without these, BQ_NewURI would not build jar: and resource: URLs through the classes under
  // test.
  ScopedURIFactoryHooks mFactories{[] {
    URIFactoryHooks hooks = GetURIFactoryHooks();
    hooks.jar = NewJARURI;
    hooks.resource = ResourceProtocolHandler::NewURIForFactory;
    return hooks;
  }()};
  AutoSeamOverride<ArchiveProtocolHooks> mNeighbours{ArchiveProtocolSeam(), [] {
                                                       ArchiveProtocolHooks hooks =
                                                           GetArchiveProtocolHooks();
                                                       hooks.archiveURIString = TestArchives;
                                                       return hooks;
                                                     }()};
  // Optional so that the pool can be created after the base fixture's SetUp and destroyed before
  // its TearDown, rather than with the other members.
  std::optional<jartest::TestStreamPool> mPool;
  RefPtr<bqJARProtocolHandler> mJarHandler;
  RefPtr<ResourceProtocolHandler> mResourceHandler;
  // Written when the fixture is constructed, so the file is there before SetUp opens it; as the
  // last member it is also destroyed first.
  ziptest::ArchiveFile mArchive{u"app.ja", AppArchive()};
};

// Directive targets are relative to the manifest's own place: "res/" in the manifest at the root
// of app.ja becomes the archive's URL followed by "res/". The test then follows one URL from root
// to bytes.
TEST_F(ChromeManifestLoadTest, ResourceDirectivesBecomeRootsIntoTheArchive) {
  bqCString base;
  ASSERT_EQ(GetResourceSubstitutionSpec(bqDependentCString("pkgres"), base), BQ_OK);
  EXPECT_EQ(std::string(base.get()), ArchiveURL() + "res/");
  ASSERT_EQ(GetResourceSubstitutionSpec(bqDependentCString("pkgmod"), base), BQ_OK);
  EXPECT_EQ(std::string(base.get()), ArchiveURL() + "modules/");
  // Only the flagged directive lets web content in; a remote target is never registered.
  EXPECT_TRUE(ResourceRootAllowsContentAccess(bqDependentCString("pkgres")));
  EXPECT_FALSE(ResourceRootAllowsContentAccess(bqDependentCString("pkgmod")));
  EXPECT_EQ(GetResourceSubstitutionSpec(bqDependentCString("remote"), base),
            BQ_ERROR_NOT_AVAILABLE);

  bqCOMPtr<bqIURI> uri;
  ASSERT_EQ(BQ_NewURI(getter_AddRefs(uri), bqCString("resource://pkgmod/M.sys.mjs")), BQ_OK);
  bqCString resolved;
  ASSERT_EQ(mResourceHandler->ResolveURI(uri, resolved), BQ_OK);
  EXPECT_EQ(std::string(resolved.get()), ArchiveURL() + "modules/M.sys.mjs");
  std::string type;
  // The resolved jar: text is loaded, not the resource: URL, so this shows that the substitution's
  // target really exists in the archive; opening a channel through the resource handler is not
  // covered.
  RefPtr<requesttest::RecordingListener> listener = LoadScript(resolved.get(), &type);
  EXPECT_EQ(listener->mStopStatus, BQ_OK);
  EXPECT_EQ(listener->Data(), "export const m = 1;");
  EXPECT_EQ(type, "text/javascript");
  EXPECT_TRUE(listener->Faults().empty());
}

TEST_F(ChromeManifestLoadTest, ConvertedChromeURLsLoadThroughJarChannels) {
  const std::string converted = chrometest::ConvertChromeURL("chrome://pkg/content/main.js");
  // Fatal on a mismatch, because a failed conversion returns an error text that is no use as a URL
  // to load.
  ASSERT_EQ(converted, ArchiveURL() + "content/main.js");
  std::string type;
  RefPtr<requesttest::RecordingListener> listener = LoadScript(converted, &type);
  EXPECT_EQ(listener->mStopStatus, BQ_OK);
  EXPECT_EQ(listener->Data(), "var fromChrome = 1;");
  EXPECT_EQ(type, "text/javascript");

  // A chrome file the archive lacks still converts, and its load stops with the missing file.
  const std::string missing = chrometest::ConvertChromeURL("chrome://pkg/content/gone.js");
  ASSERT_EQ(missing, ArchiveURL() + "content/gone.js");
  listener = LoadScript(missing);
  // LoadScript expects AsyncOpen to succeed here too, so the missing entry is reported through the
  // listener's stop status and not by the open call.
  EXPECT_EQ(listener->mStopStatus, BQ_ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(listener->Faults().empty());
}

}  // namespace
}  // namespace halvane::net

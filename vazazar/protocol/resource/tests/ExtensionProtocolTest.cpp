// The extension scheme: the generated background page, which loads keep the file channel and
// which need what is not there yet, and the parent's checked answers to content processes'
// requests for file streams and archive descriptors.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/components/bqIComponentManager.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/TimerHooks.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "kelcom/threads/tests/TimerDouble.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/base/tests/RequestTestSupport.h"
#include "vazazar/converters/bqIStreamConverter.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/protocol/file/bqFileProtocolHandler.h"
#include "vazazar/protocol/jar/ArchiveProtocolNeighbours.h"
#include "vazazar/protocol/jar/bqJARURI.h"
#include "vazazar/protocol/resource/ExtensionProtocolHandler.h"

namespace halvane::net {
namespace {

// Declared ahead of its definition because the environment just below wraps it in a factory, while
// the converter class it creates comes further down.
bqresult CreateTestCSSConverter(const bqIID& aIID, void** aResult);

// GoogleTest runs this SetUp once, before the first test, so the converter registration is shared
// by the whole program. The fixture changes only what the converter does, through
// gConverterFailure, and never the registration.
class ExtensionEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // The component manager and the registration below run with this thread marked as the main
    // one. The mark covers this set-up only and is taken off again as its last step.
    MarkCurrentThreadAsMain();
    ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal());
    bqCOMPtr<bqIComponentRegistrar> registrar;
    ASSERT_EQ(BQ_GetComponentRegistrar(getter_AddRefs(registrar)), BQ_OK);
    RefPtr<GenericFactory> factory = new GenericFactory(CreateTestCSSConverter);
    const bqCID cid = {0x3a9e51c0, 0x7d2b, 0x4e61, {0x8f, 0x0a, 0x52, 0xc4, 0x19, 0x6b, 0xd3, 0x07}};
    // The contract ID spells out the source and the target type, so a request for a converter from
    // unlocalised extension CSS to text/css ends at CreateTestCSSConverter. The class ID above
    // serves only as the identity this registration needs.
    ASSERT_EQ(registrar->RegisterFactory(
                  cid, nullptr,
                  "@halvane/streamconv;1?from=application/vnd.halvane.webext.unlocalized&to=text/css",
                  factory),
              BQ_OK);
    detail::UnmarkCurrentThreadAsMain();
  }
};
// The initialiser does the work: it hands the environment to GoogleTest before any test runs.
// GoogleTest owns the object from then on, so nothing here deletes it, and nothing reads the
// pointer.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ExtensionEnvironment());

// A ready promise settled by the test; its reactions run from the main thread's queue, as a
// script promise's jobs would.
class TestReadyPromise final : public bqIExtensionReadyPromise {
  BQ_DECL_ISUPPORTS
 public:
  // Only stores the reaction, whatever happened before. One added after Fulfil() waits for another
  // Fulfil(), so a test has to open its loads first and settle the promise afterwards.
  void AddNativeReactions(std::function<void()> aOnFulfilled) override {
    mReactions.push_back(std::move(aOnFulfilled));
  }
  // Swaps the list out before dispatching, so Waiting() is 0 afterwards and a second call runs
  // nothing twice. The reactions are only queued when this returns: the test must process the main
  // thread's events before it can see their effect.
  void Fulfil() {
    for (auto& reaction : std::exchange(mReactions, {})) {
      ASSERT_EQ(DispatchToMainThread(NewRunnableFunction("TestReadyPromise", reaction)), BQ_OK);
    }
  }
  // The interface takes a reaction for fulfilment alone, so a rejection has nothing to call. The
  // reactions are destroyed without running.
  void Reject() { mReactions.clear(); }
  size_t Waiting() const { return mReactions.size(); }

 private:
  // Private because the object is reference-counted: it goes with its last reference, and neither
  // a delete nor a stack instance compiles outside the class.
  ~TestReadyPromise() = default;
  std::vector<std::function<void()>> mReactions;
};
BQ_IMPL_ISUPPORTS(TestReadyPromise, bqIExtensionReadyPromise)

// Extension host -> its ready promise while it is starting (null once started).
std::map<std::string, RefPtr<TestReadyPromise>> gExtensions;

// Gives three answers, all with BQ_OK: an unknown host is not found, a started extension is found
// without a promise, and a starting one is found with its promise. The root "notdir" has a
// substitution but no entry in the map, so it gets the first answer.
bqresult Policy(const bqACString& aHost, ExtensionPolicyInfo& aInfo) {
  auto it = gExtensions.find(aHost.get());
  aInfo.mFound = it != gExtensions.end();
  aInfo.mReadyPromise = aInfo.mFound ? it->second.get() : nullptr;
  return BQ_OK;
}

// The unlocalised-CSS converter: hands on the text upper-cased and bracketed, so that a test
// sees it was in the path; refuses to start while gConverterFailure is a failure.
bqresult gConverterFailure = BQ_OK;
// One object serves one load. AsyncConvertData keeps the listener, OnDataAvailable collects text,
// and OnStopRequest hands everything on in a single piece, so "a{}" arrives as "[A{}]" however the
// input was split.
class TestCSSConverter final : public bqIStreamConverter {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Convert(bqIInputStream*, const char*, const char*, bqISupports*,
                   bqIInputStream**) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult AsyncConvertData(const char*, const char*, bqIStreamListener* aListener,
                            bqISupports*) override {
    mNext = aListener;
    // Read when the conversion starts, not when the converter or the channel is made. A test can
    // therefore open a load that has to wait, set the failure, and only then let the load go on.
    return gConverterFailure;
  }
  bqresult MaybeRetarget(bqIRequest*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetConvertedType(const bqACString&, bqIChannel*, bqACString& aType) override {
    aType.AssignLiteral("text/css");
    return BQ_OK;
  }
  bqresult OnStartRequest(bqIRequest* aRequest) override { return mNext->OnStartRequest(aRequest); }
  bqresult OnDataAvailable(bqIRequest*, bqIInputStream* aStream, uint64_t, uint32_t aCount) override {
    // Read may deliver fewer bytes than aCount, so the buffer is sized for the full count and then
    // cut to what arrived. Without the cut, the unused zero bytes would end up in the text.
    std::string chunk(aCount, '\0');
    uint32_t read = 0;
    BQ_TRY(aStream->Read(chunk.data(), aCount, &read));
    chunk.resize(read);
    for (char& c : chunk) {
      // The cast matters for bytes above 0x7F: where char is signed they are negative, and toupper
      // is undefined for negative values other than EOF.
      c = char(toupper(static_cast<unsigned char>(c)));
    }
    // Nothing reaches the listener yet. Forwarding each chunk would make the brackets depend on
    // how the file was split into reads.
    mText += chunk;
    return BQ_OK;
  }
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override {
    // A failed load passes on none of the collected text, and an empty file gives no data call at
    // all rather than "[]". In both cases the listener still gets its stop.
    if (BQ_SUCCEEDED(aStatus) && !mText.empty()) {
      const std::string out = "[" + mText + "]";
      bqCOMPtr<bqIInputStream> stream;
      BQ_TRY(BQ_NewCStringInputStream(getter_AddRefs(stream), bqCString(out.c_str())));
      (void)mNext->OnDataAvailable(aRequest, stream, 0, uint32_t(out.size()));
    }
    return mNext->OnStopRequest(aRequest, aStatus);
  }
  bqresult CheckListenerChain() override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult OnDataFinished(bqresult) override { return BQ_OK; }

 private:
  ~TestCSSConverter() = default;
  bqCOMPtr<bqIStreamListener> mNext;
  std::string mText;
};
BQ_IMPL_ISUPPORTS(TestCSSConverter, bqIStreamConverter, bqIThreadRetargetableStreamListener,
                  bqIStreamListener, bqIRequestObserver)

bqresult CreateTestCSSConverter(const bqIID& aIID, void** aResult) {
  // The local reference keeps the converter alive across QueryInterface. On success the caller's
  // reference in aResult takes over; if the interface is refused, the converter is destroyed on
  // return.
  RefPtr<TestCSSConverter> converter = new TestCSSConverter();
  return converter->QueryInterface(aIID, aResult);
}
// Fails for a host that is not in gExtensions. The background page test relies on this: once it
// erases "ext1", the same path has to resolve to an ordinary file under the extension's directory.
bqresult BackgroundPage(const bqACString& aHost, bqACString& aURL) {
  if (!gExtensions.count(aHost.get())) {
    return BQ_ERROR_INVALID_ARG;
  }
  aURL.AssignLiteral("data:text/html,%3Cscript%3E%3C%2Fscript%3E");
  return BQ_OK;
}

// A fresh directory holding an unpacked extension "ext", a file and a directory outside it that
// links inside the extension point to, a plain file and a packed extension's archive.
class ExtensionProtocolTest : public requesttest::RequestTest {
 protected:
  void SetUp() override {
    requesttest::RequestTest::SetUp();
    // Filled anew for each test, because tests erase entries or replace the promise. "ext1" counts
    // as started; "starting" holds back its loads until its promise is fulfilled.
    gExtensions = {{"ext1", nullptr}, {"starting", new TestReadyPromise()}};
    gConverterFailure = BQ_OK;
    char dir[] = "/tmp/extproto-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
    // literal. Each test gets a directory of its own.
    ASSERT_TRUE(mkdtemp(dir));
    mRoot = dir;
    namespace fs = std::filesystem;
    fs::create_directories(mRoot + "/ext/sub");
    fs::create_directories(mRoot + "/outside");
    std::ofstream(mRoot + "/ext/page.html", std::ios::binary) << "PAGE";
    // The upper-case name checks that the file extension is matched without regard to case. On a
    // case-sensitive file system "style.css" is a different file, which does not exist until the
    // test of waiting loads writes it.
    std::ofstream(mRoot + "/ext/STYLE.CSS", std::ios::binary) << "a{}";
    std::ofstream(mRoot + "/ext/icon.PNG", std::ios::binary) << "ICON";
    std::ofstream(mRoot + "/outside/secret.txt", std::ios::binary) << "SECRET";
    std::ofstream(mRoot + "/plain", std::ios::binary) << "PLAIN";
    // The literal is split because a hex escape takes in every hex digit that follows: in
    // "\x04archive" the "a" would become part of the escape. The file holds 11 bytes, four for the
    // signature and seven for the word; the descriptor test only reads them back and never unpacks
    // them.
    std::ofstream(mRoot + "/pkg.xpi", std::ios::binary) << "PK\x03\x04"
                                                           "archive";
    // Two ways out of the extension: a link to the file itself, and below it a link to the
    // directory that holds it. The stream test must see both refused, the second through
    // "linkdir/secret.txt".
    fs::create_symlink(mRoot + "/outside/secret.txt", mRoot + "/ext/link");
    fs::create_symlink(mRoot + "/outside", mRoot + "/ext/linkdir");

    mHandler = ExtensionProtocolHandler::GetSingleton();
    ASSERT_TRUE(mHandler);
    // The closing slash makes "ext" the base directory. Without it, resolving "page.html" against
    // the URL would replace "ext" instead of going below it.
    const std::string dirURL = "file:///C:" + mRoot + "/ext/";
    // Only the first two roots also have an entry in gExtensions. "notdir" points to a plain file,
    // "packed" to an archive, and "gone" to an archive that is never created, so that opening it
    // fails.
    for (const auto& [root, spec] : std::map<std::string, std::string>{
             {"ext1", dirURL},
             {"starting", dirURL},
             {"notdir", "file:///C:" + mRoot + "/plain"},
             {"packed", "jar:file:///C:" + mRoot + "/pkg.xpi!/"},
             {"gone", "jar:file:///C:" + mRoot + "/gone.xpi!/"},
         }) {
      ASSERT_EQ(mHandler->SetSubstitutionWithFlags(bqCString(root.c_str()), URI(spec), 0), BQ_OK)
          << root;
    }
  }
  void TearDown() override {
    gExtensions.clear();  // drops the reactions, and the loads they hold
    // The fixture lets go of its own reference before the singleton is shut down, and the files
    // are removed only after that.
    mHandler = nullptr;
    ExtensionProtocolHandler::ShutdownForTesting();
    std::filesystem::remove_all(mRoot);
    requesttest::RequestTest::TearDown();
  }

  // A spec that cannot be parsed is recorded as a failure but does not end the test, and the
  // caller then gets a null URI.
  static bqCOMPtr<bqIURI> URI(const std::string& aSpec) {
    bqCOMPtr<bqIURI> uri;
    EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqCString(aSpec.c_str())), BQ_OK) << aSpec;
    return uri;
  }
  static std::string ReadAll(bqIInputStream* aStream) {
    std::string out;
    char buf[64];
    uint32_t read = 0;
    // Ends at the first read that fails or returns nothing, so an error looks like the end of the
    // stream. Appending with a length keeps zero bytes in the data.
    while (BQ_SUCCEEDED(aStream->Read(buf, sizeof buf, &read)) && read > 0) {
      out.append(buf, read);
    }
    return out;
  }

  // A channel for aSpec as the handler makes it for a load of aType.
  bqCOMPtr<bqIChannel> Channel(const std::string& aSpec, bqresult aExpected = BQ_OK,
                               uint8_t aType = 1) {
    LoadInfoArgs args;
    args.mContentPolicyType = aType;
    bqCOMPtr<bqILoadInfo> loadInfo;
    EXPECT_EQ(GetNetworkHooks().newLoadInfo(args, getter_AddRefs(loadInfo)), BQ_OK);
    bqCOMPtr<bqIChannel> channel;
    // A result other than aExpected is recorded without ending the test. Where a refusal is
    // expected the returned channel is null, so such callers must check it before use.
    EXPECT_EQ(mHandler->NewChannel(URI(aSpec), loadInfo, getter_AddRefs(channel)), aExpected)
        << aSpec;
    return channel;
  }
  static std::string ContentType(bqIChannel* aChannel) {
    bqCString type;
    EXPECT_EQ(aChannel->GetContentType(type), BQ_OK);
    return type.get();
  }
  // Opens aChannel with a listener that also notes the content type it sees at its start.
  RefPtr<requesttest::RecordingListener> Open(bqIChannel* aChannel, std::string* aTypeAtStart) {
    RefPtr<requesttest::RecordingListener> listener = new requesttest::RecordingListener();
    // The pointer is captured, not the string, so the caller's string has to outlive the load. A
    // null pointer means that the type is not wanted.
    listener->mOnStart = [aTypeAtStart](bqIRequest* aRequest) {
      bqCOMPtr<bqIChannel> channel;
      if (aTypeAtStart && BQ_SUCCEEDED(CallQueryInterface(aRequest, getter_AddRefs(channel)))) {
        *aTypeAtStart = ContentType(channel);
      }
    };
    EXPECT_EQ(aChannel->AsyncOpen(listener), BQ_OK);
    return listener;
  }

  // Starts from the hooks in force and replaces two of them, so the others keep working. As a
  // member it is in place before SetUp runs and stays until after TearDown.
  AutoSeamOverride<ArchiveProtocolHooks> mNeighbours{
      ArchiveProtocolSeam(), [] {
        ArchiveProtocolHooks hooks = GetArchiveProtocolHooks();
        hooks.extensionPolicyForHost = Policy;
        hooks.generatedBackgroundPageURL = BackgroundPage;
        return hooks;
      }()};
  // Without these two factories, URI() could not build the "jar:" and "hlv-extension:" specs that
  // SetUp and the tests use.
  ScopedURIFactoryHooks mFactories{[] {
    URIFactoryHooks hooks = GetURIFactoryHooks();
    hooks.jar = NewJARURI;
    hooks.extension = ExtensionProtocolHandler::NewURIForFactory;
    return hooks;
  }()};
  std::string mRoot;
  RefPtr<ExtensionProtocolHandler> mHandler;
};

TEST_F(ExtensionProtocolTest, GeneratedBackgroundPageOnlyUnderRegisteredExtensions) {
  struct Case {
    const char* mSpec;
    bqresult mResult;
    const char* mResolved;  // null: not the generated page
  } const kCases[] = {
      {"hlv-extension://ext1/_generated_background_page.html", BQ_OK,
       "data:text/html,%3Cscript%3E%3C%2Fscript%3E"},
      // The file path excludes the query.
      {"hlv-extension://ext1/_generated_background_page.html?x=1", BQ_OK,
       "data:text/html,%3Cscript%3E%3C%2Fscript%3E"},
      {"hlv-extension://ext1/page.html", BQ_OK, nullptr},
      // A root without a substitution resolves like any other path.
      {"hlv-extension://nobody/_generated_background_page.html", BQ_ERROR_NOT_AVAILABLE, nullptr},
  };
  for (const Case& c : kCases) {
    bqCString resolved;
    EXPECT_EQ(mHandler->ResolveURI(URI(c.mSpec), resolved), c.mResult) << c.mSpec;
    if (c.mResolved) {
      EXPECT_STREQ(resolved.get(), c.mResolved) << c.mSpec;
    } else if (c.mResult == BQ_OK) {
      // Only the page.html row comes here: it resolves successfully but names no generated page.
      // Its expected URL depends on mRoot, which differs from run to run, and so is built here and
      // not in the table.
      EXPECT_EQ(std::string(resolved.get()), "file:///C:" + mRoot + "/ext/page.html");
    }
  }
  // A substitution whose extension platform knows no page: the path is an ordinary file.
  gExtensions.erase("ext1");
  bqCString resolved;
  ASSERT_EQ(
      mHandler->ResolveURI(URI("hlv-extension://ext1/_generated_background_page.html"), resolved),
      BQ_OK);
  EXPECT_EQ(std::string(resolved.get()),
            "file:///C:" + mRoot + "/ext/_generated_background_page.html");
}

TEST_F(ExtensionProtocolTest, OnlyCSSAndWaitingLoadsAreWrapped) {
  struct Case {
    const char* mSpec;
    bqresult mResult;
    bool mWrapped;  // the file channel is replaced
    // Compared only for wrapped channels. The empty strings in the other rows are placeholders,
    // not expected types.
    const char* mType;
  } const kCases[] = {
      {"hlv-extension://ext1/page.html", BQ_OK, false, ""},
      // A starting extension's images load at once, whatever the case of the extension.
      {"hlv-extension://starting/icon.PNG", BQ_OK, false, ""},
      {"hlv-extension://starting/a/b.svg?x", BQ_OK, false, ""},
      {"hlv-extension://starting/page.html", BQ_OK, true, "text/html"},
      // CSS goes through the converter whether the extension has started or not.
      {"hlv-extension://ext1/STYLE.CSS", BQ_OK, true, "text/css"},
      {"hlv-extension://starting/style.css", BQ_OK, true, "text/css"},
      // A substitution without an extension policy.
      {"hlv-extension://notdir/page.html", BQ_ERROR_UNEXPECTED, false, nullptr},
  };
  for (const Case& c : kCases) {
    bqCOMPtr<bqIChannel> channel = Channel(c.mSpec, c.mResult);
    ASSERT_EQ(!!channel, c.mResult == BQ_OK) << c.mSpec;
    if (!channel) {
      continue;
    }
    bqCOMPtr<bqIURI> original;
    ASSERT_EQ(channel->GetOriginalURI(getter_AddRefs(original)), BQ_OK);
    bqCString spec;
    ASSERT_EQ(original->GetSpec(spec), BQ_OK);
    // The channel reports the extension URL it was asked for, not the file URL behind it, whether
    // it is wrapped or not.
    EXPECT_STREQ(spec.get(), c.mSpec);
    bqCOMPtr<bqIFileChannel> file;
    // The plain file channel answers to bqIFileChannel and the replacement does not, so a failed
    // query means the load is wrapped. Nothing is opened here, which is why rows may name files
    // that do not exist, such as "a/b.svg".
    EXPECT_EQ(BQ_FAILED(CallQueryInterface(channel.get(), getter_AddRefs(file))), c.mWrapped)
        << c.mSpec;
    if (c.mWrapped) {
      EXPECT_EQ(ContentType(channel), c.mType) << c.mSpec;
    }
  }
}

TEST_F(ExtensionProtocolTest, CSSReachesTheListenerThroughTheConverter) {
  std::string type;
  RefPtr<requesttest::RecordingListener> listener =
      Open(Channel("hlv-extension://ext1/STYLE.CSS"), &type);
  ASSERT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
  EXPECT_EQ(listener->Data(), "[A{}]");
  EXPECT_EQ(type, "text/css");
  EXPECT_EQ(listener->Calls().back(), "stop 00000000");
  EXPECT_TRUE(listener->Faults().empty());

  // Without a wait, a converter that cannot start fails the open itself.
  gConverterFailure = BQ_ERROR_OUT_OF_MEMORY;
  bqCOMPtr<bqIChannel> channel = Channel("hlv-extension://ext1/STYLE.CSS");
  RefPtr<requesttest::RecordingListener> refused = new requesttest::RecordingListener();
  // The error comes back from AsyncOpen alone, with no start or stop. A caller thus learns of a
  // failure once, by return value or by callbacks, but not by both.
  EXPECT_EQ(channel->AsyncOpen(refused), BQ_ERROR_OUT_OF_MEMORY);
  EXPECT_TRUE(refused->Calls().empty());
}

TEST_F(ExtensionProtocolTest, StartingExtensionsHoldLoadsUntilReady) {
  // A plain pointer is enough here, since the map holds a reference to the promise for the whole
  // test.
  TestReadyPromise* ready = gExtensions["starting"];
  std::string pageType, cssType;
  RefPtr<requesttest::RecordingListener> page =
      Open(Channel("hlv-extension://starting/page.html"), &pageType);
  RefPtr<requesttest::RecordingListener> css =
      Open(Channel("hlv-extension://starting/style.css"), &cssType);
  // Written only after the load was opened. The "[B{}]" expected below therefore also shows that
  // the file is read after the wait and not at the time of the open.
  std::ofstream(mRoot + "/ext/style.css", std::ios::binary) << "b{}";
  // One reaction for each of the two loads. The events processed next must not start either of
  // them, as nothing has fulfilled the promise.
  ASSERT_EQ(ready->Waiting(), 2u);
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  EXPECT_TRUE(page->Calls().empty());
  EXPECT_TRUE(css->Calls().empty());

  ready->Fulfil();
  ASSERT_TRUE(SpinUntil([&] { return page->Stopped() && css->Stopped(); }));
  EXPECT_EQ(page->Data(), "PAGE");
  EXPECT_EQ(pageType, "text/html");
  EXPECT_EQ(css->Data(), "[B{}]");
  EXPECT_EQ(cssType, "text/css");
  EXPECT_TRUE(page->Faults().empty());
  EXPECT_TRUE(css->Faults().empty());
}

// A wrapped load's inner channel gets a copy of the caller's load info made for a new load.
TEST_F(ExtensionProtocolTest, ACopyForANewLoadKeepsTheRequestAndDropsTheDecisions) {
  LoadInfoArgs args;
  args.mContentPolicyType = 4;
  args.mSecurityFlags = bqILoadInfo::SEC_ALLOW_CROSS_ORIGIN_SEC_CONTEXT_IS_NULL;
  bqCOMPtr<bqILoadInfo> info;
  ASSERT_EQ(GetNetworkHooks().newLoadInfo(args, getter_AddRefs(info)), BQ_OK);
  // This value and the two set below record what was decided about the first load. They differ
  // from the defaults, so finding 0, false and null in the copy shows a reset and not merely
  // fields that were never filled.
  info->SetRequestBlockingReason(7);
  info->SetBrowserDidUpgradeInsecureRequests(true);
  ASSERT_EQ(info->SetResultPrincipalURI(URI("hlv-extension://ext1/page.html")), BQ_OK);

  bqCOMPtr<bqILoadInfo> copy;
  ASSERT_EQ(info->CloneForNewLoad(getter_AddRefs(copy)), BQ_OK);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), info.get());
  EXPECT_EQ(copy->InternalContentPolicyType(), 4);
  EXPECT_EQ(copy->SecurityFlags(), bqILoadInfo::SEC_ALLOW_CROSS_ORIGIN_SEC_CONTEXT_IS_NULL);
  EXPECT_EQ(copy->RequestBlockingReason(), 0u);
  EXPECT_FALSE(copy->BrowserDidUpgradeInsecureRequests());
  bqCOMPtr<bqIURI> resultPrincipal;
  ASSERT_EQ(copy->GetResultPrincipalURI(getter_AddRefs(resultPrincipal)), BQ_OK);
  EXPECT_FALSE(resultPrincipal);

  // The wrapped channel itself keeps the caller's info.
  bqCOMPtr<bqIChannel> channel;
  ASSERT_EQ(mHandler->NewChannel(URI("hlv-extension://ext1/STYLE.CSS"), info,
                                 getter_AddRefs(channel)),
            BQ_OK);
  bqCOMPtr<bqILoadInfo> kept;
  ASSERT_EQ(channel->GetLoadInfo(getter_AddRefs(kept)), BQ_OK);
  // Compared by address: the outer channel must return the very object it was given, not an equal
  // copy.
  EXPECT_EQ(kept.get(), info.get());
}

TEST_F(ExtensionProtocolTest, AFailureAfterTheWaitEndsTheLoadAndARejectionNeverStartsIt) {
  TestReadyPromise* ready = gExtensions["starting"];
  RefPtr<requesttest::RecordingListener> css =
      Open(Channel("hlv-extension://starting/style.css"), nullptr);
  // Set between the open and the fulfilment. The open has already succeeded by then, so the
  // converter's refusal can reach the listener only as a start followed by a stop with the error,
  // here 8007000e for out of memory.
  gConverterFailure = BQ_ERROR_OUT_OF_MEMORY;
  ready->Fulfil();
  ASSERT_TRUE(SpinUntil([&] { return css->Stopped(); }));
  EXPECT_EQ(css->Calls(), (std::vector<std::string>{"start", "stop 8007000e"}));
  EXPECT_TRUE(css->Faults().empty());

  RefPtr<TestReadyPromise> rejected = new TestReadyPromise();
  // This drops the map's reference to the first promise, so the plain pointer "ready" must not be
  // used from here on.
  gExtensions["starting"] = rejected;
  RefPtr<requesttest::RecordingListener> page =
      Open(Channel("hlv-extension://starting/page.html"), nullptr);
  ASSERT_EQ(rejected->Waiting(), 1u);
  rejected->Reject();
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  EXPECT_TRUE(page->Calls().empty());
}

TEST_F(ExtensionProtocolTest, WithoutTheExtensionPlatformNoChannelPretends) {
  // Lies over the fixture's override for this test alone and puts back just the default policy
  // hook. "ext1" keeps its substitution, which shows that a substitution without a policy is not
  // enough for a channel.
  AutoSeamOverride<ArchiveProtocolHooks> none{
      ArchiveProtocolSeam(), [] {
        ArchiveProtocolHooks hooks = GetArchiveProtocolHooks();
        hooks.extensionPolicyForHost = ArchiveProtocolSeam().Defaults().extensionPolicyForHost;
        return hooks;
      }()};
  LoadInfoArgs args;
  args.mContentPolicyType = 1;
  bqCOMPtr<bqILoadInfo> loadInfo;
  ASSERT_EQ(GetNetworkHooks().newLoadInfo(args, getter_AddRefs(loadInfo)), BQ_OK);
  bqCOMPtr<bqIChannel> channel;
  EXPECT_EQ(mHandler->NewChannel(URI("hlv-extension://ext1/page.html"), loadInfo,
                                 getter_AddRefs(channel)),
            BQ_ERROR_UNEXPECTED);
  EXPECT_FALSE(channel);
}

TEST_F(ExtensionProtocolTest, StreamsOnlyForFilesInsideTheExtensionDirectory) {
  struct Case {
    std::string mSpec;
    bqresult mResult;  // BQ_ERROR_FAILURE: any failure
    // True only for the row with a URI of another scheme. Refused links, an unknown root and
    // unsuitable substitutions fail the request but leave this false.
    bool mTerminate;
  } const kCases[] = {
      {"hlv-extension://ext1/page.html", BQ_OK, false},
      {"hlv-extension://ext1/sub/../page.html", BQ_OK, false},
      // Links inside the directory that lead out of it.
      {"hlv-extension://ext1/link", BQ_ERROR_FILE_ACCESS_DENIED, false},
      {"hlv-extension://ext1/linkdir/secret.txt", BQ_ERROR_FILE_ACCESS_DENIED, false},
      {"file:///C:" + mRoot + "/ext/page.html", BQ_ERROR_UNKNOWN_PROTOCOL, true},
      {"hlv-extension://nobody/page.html", BQ_ERROR_NOT_AVAILABLE, false},
      {"hlv-extension://notdir/page.html", BQ_ERROR_FILE_NOT_DIRECTORY, false},
      // A packed extension gets no stream.
      {"hlv-extension://packed/page.html", BQ_ERROR_FAILURE, false},
  };
  for (const Case& c : kCases) {
    // Starts as the opposite of the expected value, so a row passes only if NewStream really
    // writes the flag, on its failure paths too.
    bool terminate = !c.mTerminate;
    bqCOMPtr<bqIInputStream> stream;
    const bqresult rv = mHandler->NewStream(URI(c.mSpec), &terminate, getter_AddRefs(stream));
    if (c.mResult == BQ_ERROR_FAILURE) {
      EXPECT_TRUE(BQ_FAILED(rv)) << c.mSpec;
    } else {
      EXPECT_EQ(rv, c.mResult) << c.mSpec;
    }
    EXPECT_EQ(terminate, c.mTerminate) << c.mSpec;
    ASSERT_EQ(!!stream, rv == BQ_OK) << c.mSpec;
    if (stream) {
      EXPECT_EQ(ReadAll(stream), "PAGE") << c.mSpec;
    }
  }
  bqCOMPtr<bqIInputStream> stream;
  EXPECT_EQ(
      mHandler->NewStream(URI("hlv-extension://ext1/page.html"), nullptr, getter_AddRefs(stream)),
      BQ_ERROR_INVALID_ARG);
}

TEST_F(ExtensionProtocolTest, ArchiveDescriptorsArriveOnTheMainThread) {
  // mCalled and mValid are separate so that a reply carrying a null descriptor can be told from no
  // reply at all.
  struct Answer {
    bool mCalled = false;
    bool mOnMain = false;
    std::string mBytes;
    bool mValid = false;
  };
  // The reply writes into aAnswer by reference, possibly long after this call has returned. The
  // answers must therefore outlive their requests, which the test ensures by spinning until both
  // have been called.
  const auto ask = [&](const char* aSpec, Answer& aAnswer, bool* aTerminate) {
    return mHandler->OpenJarFileDescriptor(URI(aSpec), aTerminate, [&aAnswer](KTFileDesc* aFD) {
      aAnswer.mCalled = true;
      aAnswer.mOnMain = BQ_IsMainThread();
      aAnswer.mValid = aFD != nullptr;
      if (aFD) {
        char buf[32];
        const int32_t read = KT_Read(aFD, buf, sizeof buf);
        // A failed read gives a negative count, which would turn into a huge size if converted
        // directly; it is stored as an empty string instead.
        aAnswer.mBytes.assign(buf, read > 0 ? size_t(read) : 0);
        // The descriptor belongs to the reply function, which has to close it.
        EXPECT_EQ(KT_Close(aFD), KT_SUCCESS);
      }
    });
  };
  Answer packed, gone;
  bool terminate = true;
  ASSERT_EQ(ask("hlv-extension://packed/a/b.js", packed, &terminate), BQ_OK);
  EXPECT_FALSE(terminate);
  // BQ_OK means only that the request was accepted. That the archive does not exist shows up
  // later, in the reply.
  ASSERT_EQ(ask("hlv-extension://gone/a/b.js", gone, &terminate), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return packed.mCalled && gone.mCalled; }));
  EXPECT_TRUE(packed.mOnMain);
  EXPECT_TRUE(packed.mValid);
  EXPECT_EQ(packed.mBytes, std::string("PK\x03\x04"
                                       "archive"));
  // An archive that cannot be opened is answered with an invalid descriptor.
  EXPECT_TRUE(gone.mOnMain);
  EXPECT_FALSE(gone.mValid);

  // Refused before anything is opened: the reply function is never called.
  Answer refused;
  // Reset to false so that the true expected next must come from the call. The request after it
  // then has to set the flag back to false.
  terminate = false;
  EXPECT_EQ(ask("file:///C:/x.xpi", refused, &terminate), BQ_ERROR_UNKNOWN_PROTOCOL);
  EXPECT_TRUE(terminate);
  EXPECT_EQ(ask("hlv-extension://nobody/a.js", refused, &terminate), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_FALSE(terminate);
  // The substitution for "ext1" is a plain directory, so there is no archive whose descriptor
  // could be opened.
  EXPECT_TRUE(BQ_FAILED(ask("hlv-extension://ext1/a.js", refused, &terminate)));
  EXPECT_FALSE(terminate);
  EXPECT_FALSE(refused.mCalled);
}

// A timer that fires only when the test says so: the test's clock.
class ManualTimer final : public testing::TimerDouble {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  ManualTimer(bqITimerCallback* aCallback, bqIEventTarget* aTarget, uint32_t aDelayMs)
      : mDelayMs(aDelayMs), mCallback(aCallback), mTarget(aTarget) {}
  // Dropping the callback is all it takes: a later Fire() finds none and does nothing.
  bqresult Cancel() override {
    mCallback = nullptr;
    return BQ_OK;
  }
  // Moves the callback out, so a timer fires at most once. It is dispatched to the timer's target
  // and not called here, so the test must process events afterwards; the runnable keeps the
  // callback alive until then.
  void Fire() {
    if (RefPtr<bqITimerCallback> callback = std::move(mCallback)) {
      EXPECT_EQ(mTarget->Dispatch(
                    NewRunnableFunction(
                        "fire", [callback] { EXPECT_EQ(callback->Notify(nullptr), BQ_OK); }),
                    0),
                BQ_OK);
    }
  }
  const uint32_t mDelayMs;

 private:
  ~ManualTimer() = default;
  RefPtr<bqITimerCallback> mCallback;
  RefPtr<bqIEventTarget> mTarget;
};
BQ_IMPL_ISUPPORTS(ManualTimer, bqITimer)

std::vector<RefPtr<ManualTimer>> gTimers;

// Keeps a second reference in gTimers, in order of creation, so a test can reach a timer by index
// even after the handler has let go of it.
bqresult CreateManualTimer(bqITimerCallback* aCallback, uint32_t aDelayMs, uint32_t,
                           bqIEventTarget* aTarget, bqITimer** aResult) {
  RefPtr<ManualTimer> timer = new ManualTimer(aCallback, aTarget, aDelayMs);
  gTimers.push_back(timer);
  *aResult = timer.forget();
  return BQ_OK;
}

TEST_F(ExtensionProtocolTest, OpenerThreadStopsAfterItsIdleTimeAndStartsAgain) {
  SetTimerFactory(&CreateManualTimer);
  // aCount requests in flight together, then all their replies.
  const auto askPacked = [&](int aCount) {
    // Captured by reference in the replies, which is sound only because the lambda waits for all
    // of them before it returns.
    int replied = 0;
    for (int i = 0; i < aCount; ++i) {
      bool terminate = true;
      ASSERT_EQ(mHandler->OpenJarFileDescriptor(URI("hlv-extension://packed/a.js"), &terminate,
                                                [&replied](KTFileDesc* aFD) {
                                                  ASSERT_TRUE(aFD);
                                                  EXPECT_EQ(KT_Close(aFD), KT_SUCCESS);
                                                  ++replied;
                                                }),
                BQ_OK);
    }
    // Checked before any reply is awaited: accepting a request is enough to have the thread
    // running.
    EXPECT_TRUE(mHandler->HasFileOpenerThreadForTesting());
    ASSERT_TRUE(SpinUntil([&] { return replied == aCount; }));
  };
  const auto idleTimerFires = [&](size_t aIndex) {
    ASSERT_LT(aIndex, gTimers.size());
    EXPECT_EQ(gTimers[aIndex]->mDelayMs, ExtensionProtocolHandler::kFileOpenerIdleTimeoutMs);
    gTimers[aIndex]->Fire();
    // Fire() only queues the notification; the handler acts on it while these events are
    // processed.
    EXPECT_EQ(ProcessPendingEventsFor(nullptr, 0xFFFFFFFFu), BQ_OK);
  };

  EXPECT_FALSE(mHandler->HasFileOpenerThreadForTesting());
  askPacked(1);
  // The idle clock starts only once every request in flight has its reply.
  askPacked(4);
  // One timer for the single request and one for the four together. A clock started at every reply
  // would have made five.
  ASSERT_EQ(gTimers.size(), 2u);
  // The first idle period was cut short by the later requests: its end changes nothing.
  idleTimerFires(0);
  EXPECT_TRUE(mHandler->HasFileOpenerThreadForTesting());
  idleTimerFires(1);
  EXPECT_FALSE(mHandler->HasFileOpenerThreadForTesting());
  // The next request starts the thread again.
  askPacked(2);
  // Index 2 is the timer made after the restart, so the new thread has an idle period of its own.
  idleTimerFires(2);
  EXPECT_FALSE(mHandler->HasFileOpenerThreadForTesting());

  // The factory is global, so the manual one must be removed before another test runs. Clearing
  // the list then releases the timers it kept.
  SetTimerFactory(nullptr);
  gTimers.clear();
}

TEST_F(ExtensionProtocolTest, TheRegistryAndTheURIFactoryReachTheSingleton) {
  bqIProtocolHandler* raw = nullptr;
  ASSERT_EQ(
      CreateExtensionProtocolHandler(bqIProtocolHandler::kIID, reinterpret_cast<void**>(&raw)),
      BQ_OK);
  // The create function has already added the caller's reference. Adopting it without another one
  // keeps the count balanced.
  bqCOMPtr<bqIProtocolHandler> handler = bqCOMPtr<bqIProtocolHandler>::dont_AddRef(raw);
  // An object with several base classes can have a different address for each of them. The
  // singleton is therefore first cast to the substituting-handler interface, so that both sides
  // name the same base before they are compared as plain addresses.
  EXPECT_EQ(static_cast<void*>(handler.get()),
            static_cast<void*>(static_cast<bqISubstitutingProtocolHandler*>(mHandler.get())));
  bqCString scheme;
  ASSERT_EQ(handler->GetScheme(scheme), BQ_OK);
  EXPECT_STREQ(scheme.get(), "hlv-extension");
  // URLs of the scheme resolve through the handler's table.
  bqCOMPtr<bqIURI> uri = URI("hlv-extension://EXT1/sub/x.js#r");
  bqCString resolved;
  ASSERT_EQ(mHandler->ResolveURI(uri, resolved), BQ_OK);
  // The host "EXT1" finds the root registered as "ext1", and the fragment is carried over to the
  // file URL. The file itself need not exist, since resolving only maps the URL.
  EXPECT_EQ(std::string(resolved.get()), "file:///C:" + mRoot + "/ext/sub/x.js#r");
}

}  // namespace
}  // namespace halvane::net

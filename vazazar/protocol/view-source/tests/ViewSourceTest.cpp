// The view-source: scheme: the nested URIs and their flags, and the channel around an inner
// channel: content types, load flags, the filtered response headers, the listener protocol and
// redirects. The inner channels are doubles; one with an HTTP face stands in for HTTP.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqInputStreamChannel.h"
#include "vazazar/base/bqSimpleURI.h"
#include "vazazar/base/tests/IOServiceTestSupport.h"
#include "vazazar/protocol/about/bqAboutProtocolHandler.h"
#include "vazazar/base/bqIChildChannel.h"
#include "vazazar/protocol/view-source/bqViewSourceChannel.h"
#include "vazazar/protocol/view-source/bqViewSourceHandler.h"

namespace halvane::net {
namespace {

std::string Spec(bqIURI* aURI) {
  bqCString spec;
  EXPECT_EQ(aURI->GetSpec(spec), BQ_OK);
  return spec.get();
}

// An inner channel that records what is done to it; with mHttp it has an HTTP face whose
// response headers are mHeaders, and a child face.
class InnerChannel final : public bqIHttpChannel, public bqIChildChannel {
 public:
  InnerChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bool aHttp)
      : mURI(aURI), mLoadInfo(aLoadInfo), mHttp(aHttp) {}

  // bqISupports, bqIRequest and bqIChannel are answered through the bqIHttpChannel base even
  // without mHttp, which gives one address for all of them. Only a request for the HTTP or child
  // interface depends on mHttp, so a plain inner channel still works as a channel.
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIRequest::kIID) ||
        aIID.Equals(bqIChannel::kIID) || (mHttp && aIID.Equals(bqIHttpChannel::kIID))) {
      AddRef();
      *aResult = static_cast<bqIHttpChannel*>(this);
      return BQ_OK;
    }
    if (mHttp && aIID.Equals(bqIChildChannel::kIID)) {
      AddRef();
      *aResult = static_cast<bqIChildChannel*>(this);
      return BQ_OK;
    }
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  bqresult ConnectParent(uint32_t aRegistrarId) override {
    mConnected.push_back(aRegistrarId);
    return BQ_OK;
  }
  // The listener is kept even when mRedirectSetupAnswer is an error, so a non-null mListener alone
  // does not show that the set-up succeeded.
  bqresult CompleteRedirectSetup(bqIStreamListener* aListener) override {
    mListener = aListener;
    return mRedirectSetupAnswer;
  }
  std::vector<uint32_t> mConnected;
  bqresult mRedirectSetupAnswer = BQ_OK;
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override {
    if (--mRefCnt == 0) {
      delete this;
      return 0;
    }
    return uint32_t(mRefCnt);
  }

  // Gives the inner spec without a prefix. A listener that was handed this object instead of the
  // wrapper would therefore record "vshttp:page" and not "view-source:vshttp:page".
  bqresult GetName(bqACString& aName) override { return mURI->GetSpec(aName); }
  bqresult IsPending(bool* aPending) override {
    *aPending = false;
    return BQ_OK;
  }
  bqresult GetStatus(bqresult* aStatus) override {
    *aStatus = mStatus;
    return BQ_OK;
  }
  // Stores the status and calls no listener; a test that wants an OnStopRequest has to send it.
  bqresult Cancel(bqresult aStatus) override {
    mStatus = aStatus;
    return BQ_OK;
  }
  bqresult Suspend() override { return BQ_OK; }
  bqresult Resume() override { return BQ_OK; }
  bqresult GetLoadGroup(bqILoadGroup** aLoadGroup) override {
    *aLoadGroup = nullptr;
    return BQ_OK;
  }
  bqresult SetLoadGroup(bqILoadGroup*) override { return BQ_OK; }
  bqresult GetLoadFlags(uint32_t* aLoadFlags) override {
    *aLoadFlags = mLoadFlags;
    return BQ_OK;
  }
  bqresult SetLoadFlags(uint32_t aLoadFlags) override {
    mLoadFlags = aLoadFlags;
    return BQ_OK;
  }
  bqresult GetCanceledReason(bqACString& aReason) override {
    aReason.Truncate();
    return BQ_OK;
  }
  bqresult SetCanceledReason(const bqACString&) override { return BQ_OK; }
  // Until SetOriginalURI is called the answer is mURI. The temporary bqCOMPtr takes a reference
  // and forget() passes it to the caller.
  bqresult GetOriginalURI(bqIURI** aURI) override {
    *aURI = bqCOMPtr<bqIURI>(mOriginalURI ? mOriginalURI : mURI).forget();
    return BQ_OK;
  }
  bqresult SetOriginalURI(bqIURI* aURI) override {
    mOriginalURI = aURI;
    return BQ_OK;
  }
  bqresult GetURI(bqIURI** aURI) override {
    *aURI = bqCOMPtr<bqIURI>(mURI).forget();
    return BQ_OK;
  }
  bqresult GetOwner(bqISupports** aOwner) override {
    *aOwner = nullptr;
    return BQ_OK;
  }
  bqresult SetOwner(bqISupports*) override { return BQ_OK; }
  bqresult GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) override {
    *aCallbacks = bqCOMPtr<bqIInterfaceRequestor>(mCallbacks).forget();
    return BQ_OK;
  }
  bqresult SetNotificationCallbacks(bqIInterfaceRequestor* aCallbacks) override {
    mCallbacks = aCallbacks;
    return BQ_OK;
  }
  bqresult GetContentType(bqACString& aContentType) override {
    aContentType.AssignString(mContentType);
    return BQ_OK;
  }
  bqresult SetContentType(const bqACString& aContentType) override {
    mContentType.AssignString(aContentType);
    return BQ_OK;
  }
  bqresult GetContentCharset(bqACString& aCharset) override {
    aCharset.Truncate();
    return BQ_OK;
  }
  bqresult SetContentCharset(const bqACString&) override { return BQ_OK; }
  bqresult GetContentLength(int64_t* aLength) override {
    *aLength = -1;
    return BQ_OK;
  }
  bqresult SetContentLength(int64_t) override { return BQ_OK; }
  bqresult GetLoadInfo(bqILoadInfo** aLoadInfo) override {
    *aLoadInfo = bqCOMPtr<bqILoadInfo>(mLoadInfo).forget();
    return BQ_OK;
  }
  bqresult SetLoadInfo(bqILoadInfo* aLoadInfo) override {
    mLoadInfo = aLoadInfo;
    return BQ_OK;
  }
  // This error differs from the BQ_ERROR_FAILURE that the redirect test expects of a second open,
  // so that answer cannot simply be this one passed on.
  bqresult Open(bqIInputStream**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  // Delivers nothing: it keeps the listener, and the tests then send the notifications by hand
  // through mListener. That reference leads back to the wrapper, which holds this channel, so the
  // two keep each other alive until Finish cuts the cycle.
  bqresult AsyncOpen(bqIStreamListener* aListener) override {
    mListener = aListener;
    return BQ_OK;
  }

  bqresult GetRequestMethod(bqACString& aMethod) override {
    aMethod.AssignLiteral("GET");
    return BQ_OK;
  }
  bqresult GetResponseStatus(uint32_t* aStatus) override {
    *aStatus = 200;
    return BQ_OK;
  }
  bqresult GetIsMainDocumentChannel(bool* aValue) override {
    *aValue = mMainDocument;
    return BQ_OK;
  }
  bqresult SetIsMainDocumentChannel(bool aValue) override {
    mMainDocument = aValue;
    return BQ_OK;
  }
  bqresult GetResponseHeader(const bqACString& aHeader, bqACString& aValue) override {
    // Lookup ignores case by lower-casing the asked name, so the tests fill mHeaders with
    // lower-case keys: "x-FRAME-options" finds "x-frame-options".
    std::string name(aHeader.Data(), aHeader.Length());
    for (char& c : name) c = char(tolower(static_cast<unsigned char>(c)));
    auto found = mHeaders.find(name);
    if (found == mHeaders.end()) return BQ_ERROR_NOT_AVAILABLE;
    aValue.AssignChars(found->second.data(), found->second.size());
    return BQ_OK;
  }
  bqresult SetResponseHeader(const bqACString& aHeader, const bqACString& aValue, bool) override {
    mHeaders[std::string(aHeader.Data(), aHeader.Length())] =
        std::string(aValue.Data(), aValue.Length());
    return BQ_OK;
  }
  // This and the next two methods fail with BQ_ERROR_UNEXPECTED. A wrapper that merely forwarded a
  // visit would return that error, so the BQ_OK expected in the header test shows that it gets its
  // headers another way.
  bqresult VisitResponseHeaders(bqIHttpHeaderVisitor*) override { return BQ_ERROR_UNEXPECTED; }
  bqresult GetOriginalResponseHeader(const bqACString&, bqIHttpHeaderVisitor*) override {
    return BQ_ERROR_UNEXPECTED;
  }
  bqresult VisitOriginalResponseHeaders(bqIHttpHeaderVisitor*) override {
    return BQ_ERROR_UNEXPECTED;
  }

  bqCOMPtr<bqIURI> mURI;
  bqCOMPtr<bqIURI> mOriginalURI;
  bqCOMPtr<bqILoadInfo> mLoadInfo;
  bqCOMPtr<bqIInterfaceRequestor> mCallbacks;
  bqCOMPtr<bqIStreamListener> mListener;
  bqCString mContentType{"text/html"};
  uint32_t mLoadFlags = 0;
  bqresult mStatus = BQ_OK;
  bool mHttp;
  bool mMainDocument = false;
  std::map<std::string, std::string> mHeaders;

 private:
  ~InnerChannel() = default;
  uint64_t mRefCnt = 0;
};

// The handler of a test scheme; its channels are InnerChannels.
class InnerHandler : public bqIExternalProtocolHandler {
 public:
  InnerHandler(const char* aScheme, bool aHttp, bool aExternal)
      : mScheme(aScheme), mHttp(aHttp), mExternal(aExternal) {}
  // The class derives from bqIExternalProtocolHandler in every case, but admits to it only with
  // mExternal. That answer is what sets the vsext handler apart from the vsplain one.
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIProtocolHandler::kIID) ||
        (mExternal && aIID.Equals(bqIExternalProtocolHandler::kIID))) {
      AddRef();
      *aResult = static_cast<bqIExternalProtocolHandler*>(this);
      return BQ_OK;
    }
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override {
    if (--mRefCnt == 0) {
      delete this;
      return 0;
    }
    return uint32_t(mRefCnt);
  }
  bqresult GetScheme(bqACString& aScheme) override {
    aScheme.AssignString(mScheme);
    return BQ_OK;
  }
  bqresult NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) override {
    RefPtr<InnerChannel> channel = new InnerChannel(aURI, aLoadInfo, mHttp);
    // Copied before forget() empties the local pointer. mLast holds the newest channel alone, so a
    // test that makes another one and still needs the earlier must keep its own RefPtr.
    mLast = channel;
    *aResult = static_cast<bqIChannel*>(channel.forget());
    return BQ_OK;
  }
  bqresult AllowPort(int32_t, const char*, bool* aAllowed) override {
    *aAllowed = false;
    return BQ_OK;
  }
  RefPtr<InnerChannel> mLast;

 private:
  virtual ~InnerHandler() = default;
  bqCString mScheme;
  bool mHttp;
  bool mExternal;
  uint64_t mRefCnt = 0;
};

// Records what reaches it: "start <name>", "stop <name> <status>".
class Listener final : public bqIStreamListener {
  BQ_DECL_ISUPPORTS
 public:
  bqresult OnStartRequest(bqIRequest* aRequest) override {
    mSeen.push_back("start " + Name(aRequest));
    return BQ_OK;
  }
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override {
    char status[16];
    // Eight hex digits and the terminator fit in the 16 bytes; BQ_OK comes out as "00000000".
    snprintf(status, sizeof(status), "%08x", unsigned(aStatus));
    mSeen.push_back("stop " + Name(aRequest) + " " + status);
    return BQ_OK;
  }
  // Data is accepted but not recorded, so mSeen holds start and stop entries only.
  bqresult OnDataAvailable(bqIRequest*, bqIInputStream*, uint64_t, uint32_t) override {
    return BQ_OK;
  }
  static std::string Name(bqIRequest* aRequest) {
    bqCString name;
    return BQ_SUCCEEDED(aRequest->GetName(name)) ? std::string(name.get()) : "?";
  }
  std::vector<std::string> mSeen;

 private:
  ~Listener() = default;
};
BQ_IMPL_ISUPPORTS(Listener, bqIStreamListener, bqIRequestObserver)

// Collects the visited headers as "name: value".
class Visitor final : public bqIHttpHeaderVisitor {
  BQ_DECL_ISUPPORTS
 public:
  bqresult VisitHeader(const bqACString& aHeader, const bqACString& aValue) override {
    mSeen.push_back(std::string(aHeader.get()) + ": " + aValue.get());
    return BQ_OK;
  }
  std::vector<std::string> mSeen;

 private:
  ~Visitor() = default;
};
BQ_IMPL_ISUPPORTS(Visitor, bqIHttpHeaderVisitor)

// Records the redirect verdicts.
class Callback final : public bqIAsyncVerifyRedirectCallback {
  BQ_DECL_ISUPPORTS
 public:
  // One entry is added per call, so the size of mResults tells whether a redirect was settled
  // through the callback or by the sink's return value.
  bqresult OnRedirectVerifyCallback(bqresult aResult) override {
    mResults.push_back(aResult);
    return BQ_OK;
  }
  std::vector<bqresult> mResults;

 private:
  ~Callback() = default;
};
BQ_IMPL_ISUPPORTS(Callback, bqIAsyncVerifyRedirectCallback)

class ViewSourceTest : public testing::IOServiceTest {
 protected:
  // Three inner schemes cover the cases: vshttp has the HTTP and child faces, vsplain has neither,
  // and vsext answers as an external handler. mHandler is created directly and not registered
  // here, because the tests call it themselves while view-source URIs are parsed through the
  // factory hook.
  void SetUp() override {
    testing::IOServiceTest::SetUp();
    mService = Start();
    ASSERT_TRUE(mService);
    mHttp = new InnerHandler("vshttp", true, false);
    mPlain = new InnerHandler("vsplain", false, false);
    mExternal = new InnerHandler("vsext", false, true);
    // 0x40 makes this scheme loadable by anyone; the other two are registered with 0, which is
    // what separates the rows of the flags test.
    ASSERT_EQ(mService->RegisterProtocolHandler(bqDependentCString("vshttp"), mHttp, 0x40, -1),
              BQ_OK);
    ASSERT_EQ(mService->RegisterProtocolHandler(bqDependentCString("vsplain"), mPlain, 0, -1),
              BQ_OK);
    ASSERT_EQ(mService->RegisterProtocolHandler(bqDependentCString("vsext"), mExternal, 0, -1),
              BQ_OK);
    ASSERT_EQ(GetNetworkHooks().newLoadInfo(LoadInfoArgs(), getter_AddRefs(mLoadInfo)), BQ_OK);
    mHandler = new bqViewSourceHandler();
  }
  void TearDown() override {
    for (const char* scheme : {"vshttp", "vsplain", "vsext"}) {
      EXPECT_EQ(mService->UnregisterProtocolHandler(bqDependentCString(scheme)), BQ_OK);
    }
    mHttp = mPlain = mExternal = nullptr;
    mLoadInfo = nullptr;
    mHandler = nullptr;
    testing::IOServiceTest::TearDown();
  }

  // What a finished inner channel lets go of.
  static void Finish(InnerChannel* aInner) {
    // After AsyncOpen or CompleteRedirectSetup the inner channel refers to the wrapper through its
    // listener, and the wrapper refers to the inner channel. With plain reference counts neither
    // would be freed, so a test that opened a channel clears both fields at its end.
    aInner->mListener = nullptr;
    aInner->mCallbacks = nullptr;
  }

  bqCOMPtr<bqIURI> NewURI(const char* aSpec, bqIURI* aBase = nullptr) {
    bqCOMPtr<bqIURI> uri;
    EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqDependentCString(aSpec), nullptr, aBase), BQ_OK)
        << aSpec;
    return uri;
  }
  // Goes through the handler's factory method and then asks for bqIViewSourceChannel, which the
  // handler implements with bqViewSourceChannel, so the downcast holds. Returns null when either
  // step fails.
  RefPtr<bqViewSourceChannel> NewChannel(const char* aSpec) {
    bqCOMPtr<bqIChannel> channel;
    EXPECT_EQ(mHandler->NewChannel(NewURI(aSpec), mLoadInfo, getter_AddRefs(channel)), BQ_OK);
    bqIViewSourceChannel* viewSource = nullptr;
    if (!channel || BQ_FAILED(channel->QueryInterface(bqIViewSourceChannel::kIID,
                                                      reinterpret_cast<void**>(&viewSource)))) {
      return nullptr;
    }
    // The RefPtr takes its own reference, so the one QueryInterface added is released by hand.
    RefPtr<bqViewSourceChannel> result = static_cast<bqViewSourceChannel*>(viewSource);
    viewSource->Release();
    return result;
  }

  // As a member this is initialized before SetUp runs. The structure starts as a copy of the
  // current hooks, so those not set here keep their values.
  ScopedURIFactoryHooks mFactories{[] {
    URIFactoryHooks hooks = GetURIFactoryHooks();
    hooks.viewSource = bqViewSourceHandler::NewURI;
    hooks.about = bqAboutProtocolHandler::NewURI;
    // Wraps the whole spec in a simple URI and ignores charset and base; the test needs no more
    // than a URI whose scheme is javascript.
    hooks.javascript = [](const bqACString& aSpec, const char*, bqIURI*, bqIURI** aResult) {
      bqCOMPtr<bqIURIMutator> mutator;
      BQ_TRY(CreateSimpleURIMutator(bqIURIMutator::kIID,
                                    reinterpret_cast<void**>(getter_AddRefs(mutator))));
      BQ_TRY(mutator->SetSpec(aSpec));
      return mutator->Finalize(aResult);
    };
    return hooks;
  }()};
  RefPtr<InnerHandler> mHttp, mPlain, mExternal;
  bqCOMPtr<bqILoadInfo> mLoadInfo;
  RefPtr<bqViewSourceHandler> mHandler;
};

// Each row gives the input, the outer spec and the inner spec. In the first row the space becomes
// %20 in the inner URI, and the outer tail repeats that form because it is built from the inner
// ASCII spec. The third row nests twice: splitting at the first colon leaves
// "view-source:vsplain:x", itself a view-source URI.
TEST_F(ViewSourceTest, URIsNestTheInnerURIsASCIISpec) {
  const struct {
    const char* mSpec;
    const char* mResult;
    const char* mInner;
  } kCases[] = {
      {"view-source:file:///tmp/a b.txt", "view-source:file:///tmp/a%20b.txt",
       "file:///tmp/a%20b.txt"},
      {"view-source:about:blank", "view-source:about:blank", "about:blank"},
      {"view-source:view-source:vsplain:x", "view-source:view-source:vsplain:x",
       "view-source:vsplain:x"},
      {"view-source:HTTP://Example.COM/p", "view-source:http://example.com/p",
       "http://example.com/p"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mSpec);
    bqCOMPtr<bqIURI> uri = NewURI(row.mSpec);
    ASSERT_TRUE(uri);
    EXPECT_EQ(Spec(uri), row.mResult);
    bqCOMPtr<bqINestedURI> nested;
    ASSERT_EQ(CallQueryInterface(uri.get(), getter_AddRefs(nested)), BQ_OK);
    bqCOMPtr<bqIURI> inner;
    ASSERT_EQ(nested->GetInnerURI(getter_AddRefs(inner)), BQ_OK);
    EXPECT_EQ(Spec(inner), row.mInner);
  }
  // "view-source:" alone resolves the empty inner spec against the base, if any.
  bqCOMPtr<bqIURI> base = NewURI("http://example.com/dir/page");
  EXPECT_EQ(Spec(NewURI("view-source:", base)), "view-source:http://example.com/dir/page");
  bqCOMPtr<bqIURI> none;
  EXPECT_EQ(bqViewSourceHandler::NewURI(bqDependentCString("view-source:"), nullptr, nullptr,
                                        getter_AddRefs(none)),
            BQ_ERROR_MALFORMED_URI);
  // This one fails earlier than the call above, at the search for a colon, before an inner URI is
  // attempted.
  EXPECT_EQ(bqViewSourceHandler::NewURI(bqDependentCString("nocolon"), nullptr, nullptr,
                                        getter_AddRefs(none)),
            BQ_ERROR_MALFORMED_URI);
  EXPECT_FALSE(none);
}

// vshttp carries 0x40, so the extension bit is added: 0x4083 | 0x200000 = 0x204083. vsplain is
// registered with 0 and keeps 0x4083, while the last row leaves GetFlagsForURI before the scheme
// is looked up.
TEST_F(ViewSourceTest, ExtensionsMayLoadTheSourceOfWhatAnyoneMayLoad) {
  const struct {
    const char* mSpec;
    uint32_t mFlags;
  } kCases[] = {
      {"view-source:vshttp:x", 0x204083},
      {"view-source:vsplain:x", 0x4083},
      {"vsplain:x", 0x4083},  // not nested
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mSpec);
    uint32_t flags = 0;
    EXPECT_EQ(mHandler->GetFlagsForURI(NewURI(row.mSpec), &flags), BQ_OK);
    EXPECT_EQ(flags, row.mFlags);
  }
  EXPECT_EQ(bqViewSourceHandler::GetInstance(), mHandler.get());
}

// Both URIs parse, so the refusal comes from making the channel. vsext is set up like vsplain
// except for answering bqIExternalProtocolHandler, and that is enough to have it refused.
TEST_F(ViewSourceTest, SomeInnerSchemesMakeNoChannel) {
  const struct {
    const char* mSpec;
    bqresult mResult;
  } kCases[] = {
      {"view-source:javascript:1", BQ_ERROR_INVALID_ARG},
      {"view-source:vsext:x", BQ_ERROR_MALFORMED_URI},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mSpec);
    bqCOMPtr<bqIURI> uri;
    ASSERT_EQ(BQ_NewURI(getter_AddRefs(uri), bqDependentCString(row.mSpec)), BQ_OK);
    bqCOMPtr<bqIChannel> channel;
    EXPECT_EQ(mHandler->NewChannel(uri, mLoadInfo, getter_AddRefs(channel)), row.mResult);
    EXPECT_FALSE(channel);
  }
  bqCOMPtr<bqIChannel> channel;
  // A null URI is turned away before a channel object is created.
  EXPECT_EQ(mHandler->NewChannel(nullptr, mLoadInfo, getter_AddRefs(channel)),
            BQ_ERROR_INVALID_ARG);
}

// Follows the type through the wrapper's states: fixed while unopened, settable once AsyncOpen has
// succeeded, and an unknown type held until it is reset.
TEST_F(ViewSourceTest, TheContentTypeIsTheSourceViewsUntilTheViewerSetsIt) {
  RefPtr<bqViewSourceChannel> channel = NewChannel("view-source:vshttp:page");
  ASSERT_TRUE(channel);
  bqCString type;
  ASSERT_EQ(channel->GetContentType(type), BQ_OK);
  EXPECT_STREQ(type.get(), "application/x-view-source");
  ASSERT_EQ(channel->GetOriginalContentType(type), BQ_OK);
  EXPECT_STREQ(type.get(), "text/html");
  // Before opening, the call is refused and leaves the type as it was, which the next lines
  // confirm.
  EXPECT_EQ(channel->SetContentType(bqDependentCString("text/html")), BQ_ERROR_NOT_AVAILABLE);
  ASSERT_EQ(channel->GetContentType(type), BQ_OK);
  EXPECT_STREQ(type.get(), "application/x-view-source");

  RefPtr<Listener> listener = new Listener();
  ASSERT_EQ(channel->AsyncOpen(listener), BQ_OK);
  EXPECT_EQ(channel->SetContentType(bqDependentCString("text/html")), BQ_OK);
  ASSERT_EQ(channel->GetContentType(type), BQ_OK);
  EXPECT_STREQ(type.get(), "text/html");
  Finish(mHttp->mLast);

  // An unknown inner type is passed through and kept until the original type is set.
  RefPtr<bqViewSourceChannel> unknown = NewChannel("view-source:vshttp:other");
  // The type is changed before the first GetContentType call, because the wrapper keeps the
  // unknown type it finds then.
  mHttp->mLast->mContentType.AssignLiteral("application/x-unknown-content-type");
  ASSERT_EQ(unknown->GetContentType(type), BQ_OK);
  EXPECT_STREQ(type.get(), "application/x-unknown-content-type");
  // The inner type is now a known one, yet the earlier answer still stands, because it was kept.
  mHttp->mLast->mContentType.AssignLiteral("text/css");
  ASSERT_EQ(unknown->GetContentType(type), BQ_OK);
  EXPECT_STREQ(type.get(), "application/x-unknown-content-type");
  // Setting the original type drops the kept answer, so the next call decides afresh and arrives
  // at the source view's type.
  ASSERT_EQ(unknown->SetOriginalContentType(bqDependentCString("text/plain")), BQ_OK);
  ASSERT_EQ(unknown->GetContentType(type), BQ_OK);
  EXPECT_STREQ(type.get(), "application/x-view-source");
}

TEST_F(ViewSourceTest, TheInnerLoadComesFromTheCacheAndTheDocumentFlagStaysOutside) {
  RefPtr<bqViewSourceChannel> channel = NewChannel("view-source:vshttp:page");
  ASSERT_EQ(channel->SetLoadFlags(bqIChannel::LOAD_DOCUMENT_URI | bqIRequest::LOAD_BYPASS_CACHE),
            BQ_OK);
  // LOAD_DOCUMENT_URI is absent from the inner flags and LOAD_FROM_CACHE has been added, although
  // the caller asked to bypass the cache.
  EXPECT_EQ(mHttp->mLast->mLoadFlags, bqIRequest::LOAD_BYPASS_CACHE | bqIRequest::LOAD_FROM_CACHE);
  // The document flag reaches the inner channel in this other form, as its main-document mark.
  EXPECT_TRUE(mHttp->mLast->mMainDocument);
  uint32_t flags = 0;
  ASSERT_EQ(channel->GetLoadFlags(&flags), BQ_OK);
  // GetLoadFlags puts the document flag back on top of the inner flags, so the caller sees its own
  // two flags plus LOAD_FROM_CACHE.
  EXPECT_EQ(flags, bqIChannel::LOAD_DOCUMENT_URI | bqIRequest::LOAD_BYPASS_CACHE |
                       bqIRequest::LOAD_FROM_CACHE);
  ASSERT_EQ(channel->SetTRRMode(2), BQ_OK);
  uint32_t mode = 0;
  ASSERT_EQ(channel->GetTRRMode(&mode), BQ_OK);
  EXPECT_EQ(mode, 2u);
  // The mode travels inside the load flags: 2 << 3 = 16 under LOAD_TRR_MASK.
  EXPECT_EQ(mHttp->mLast->mLoadFlags & bqIRequest::LOAD_TRR_MASK, 2u << 3);
}

TEST_F(ViewSourceTest, OnlyTheSourceViewsHeadersAreForwarded) {
  RefPtr<bqViewSourceChannel> channel = NewChannel("view-source:vshttp:page");
  mHttp->mLast->mHeaders = {{"content-type", "text/html"},
                            {"x-frame-options", "DENY"},
                            {"set-cookie", "a=b"}};
  const struct {
    const char* mName;
    bqresult mResult;
    const char* mValue;
  } kCases[] = {
      {"Content-Type", BQ_OK, "text/html"},
      {"x-FRAME-options", BQ_OK, "DENY"},
      {"Set-Cookie", BQ_ERROR_NOT_AVAILABLE, ""},
      {"Content-Security-Policy", BQ_ERROR_NOT_AVAILABLE, ""},  // exposed, but absent
  };
  // Set-Cookie is present in the inner channel and still refused, whereas Content-Security-Policy
  // fails because the inner channel has none. The caller sees the same result for both.
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mName);
    // The old text shows that the wrapper empties aValue on a refusal; with an empty start, a
    // value left untouched would pass unnoticed.
    bqCString value("stale");
    EXPECT_EQ(channel->GetResponseHeader(bqDependentCString(row.mName), value), row.mResult);
    EXPECT_STREQ(value.get(), row.mValue);
  }
  RefPtr<Visitor> visitor = new Visitor();
  ASSERT_EQ(channel->VisitResponseHeaders(visitor), BQ_OK);
  // A visit reports Content-Type alone, even though X-Frame-Options can be asked for by name.
  EXPECT_EQ(visitor->mSeen, std::vector<std::string>{"Content-Type: text/html"});
  // Without a Content-Type the visit still succeeds and reports nothing.
  mHttp->mLast->mHeaders.clear();
  visitor->mSeen.clear();
  ASSERT_EQ(channel->VisitOriginalResponseHeaders(visitor), BQ_OK);
  EXPECT_TRUE(visitor->mSeen.empty());
}

TEST_F(ViewSourceTest, TheHttpFaceIsOfferedOnlyOverAnHttpInnerChannel) {
  RefPtr<bqViewSourceChannel> http = NewChannel("view-source:vshttp:page");
  RefPtr<bqViewSourceChannel> plain = NewChannel("view-source:vsplain:page");
  bqCOMPtr<bqIHttpChannel> face;
  // The wrapper inherits bqIChannel through more than one base, so the cast names the path to use.
  EXPECT_EQ(CallQueryInterface(static_cast<bqIViewSourceChannel*>(http.get()),
                               getter_AddRefs(face)),
            BQ_OK);
  EXPECT_EQ(CallQueryInterface(static_cast<bqIViewSourceChannel*>(plain.get()),
                               getter_AddRefs(face)),
            BQ_NOINTERFACE);
  bqCString value;
  // The method can be called on the concrete class although QueryInterface hides the interface, so
  // it needs an error answer of its own for a plain inner channel.
  EXPECT_EQ(plain->GetResponseHeader(bqDependentCString("Content-Type"), value),
            BQ_ERROR_INVALID_ARG);
}

TEST_F(ViewSourceTest, TheChildFaceIsTheInnerChannelsAndCompletesARedirectInThisProcess) {
  RefPtr<bqViewSourceChannel> plain = NewChannel("view-source:vsplain:page");
  bqCOMPtr<bqIChildChannel> child;
  EXPECT_EQ(CallQueryInterface(static_cast<bqIViewSourceChannel*>(plain.get()),
                               getter_AddRefs(child)),
            BQ_NOINTERFACE);
  RefPtr<Listener> listener = new Listener();
  EXPECT_EQ(plain->ConnectParent(3), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(plain->CompleteRedirectSetup(listener), BQ_ERROR_INVALID_ARG);

  RefPtr<bqViewSourceChannel> channel = NewChannel("view-source:vshttp:page");
  ASSERT_EQ(CallQueryInterface(static_cast<bqIViewSourceChannel*>(channel.get()),
                               getter_AddRefs(child)),
            BQ_OK);
  RefPtr<InnerChannel> inner = mHttp->mLast;
  EXPECT_EQ(child->ConnectParent(3), BQ_OK);
  EXPECT_EQ(inner->mConnected, std::vector<uint32_t>{3});

  // A refused set-up leaves the channel unopened: the viewer cannot set its type yet.
  inner->mRedirectSetupAnswer = BQ_ERROR_ABORT;
  EXPECT_EQ(child->CompleteRedirectSetup(listener), BQ_ERROR_ABORT);
  EXPECT_EQ(channel->SetContentType(bqDependentCString("text/html")), BQ_ERROR_NOT_AVAILABLE);
  inner->mRedirectSetupAnswer = BQ_OK;
  ASSERT_EQ(child->CompleteRedirectSetup(listener), BQ_OK);
  // The inner load reports to the view-source channel, which passes it on as itself.
  ASSERT_TRUE(inner->mListener);
  EXPECT_EQ(inner->mListener.get(), static_cast<bqIStreamListener*>(channel.get()));
  // The double is passed as the request, as an inner channel would pass itself, but the listener
  // records the wrapper's name.
  EXPECT_EQ(inner->mListener->OnStartRequest(inner), BQ_OK);
  ASSERT_EQ(listener->mSeen.size(), 1u);
  EXPECT_EQ(listener->mSeen[0], "start view-source:vshttp:page");
  EXPECT_EQ(channel->SetContentType(bqDependentCString("text/html")), BQ_OK);
  Finish(inner);
}

TEST_F(ViewSourceTest, TheListenerSeesTheViewSourceChannelAndRedirectsAreRenamed) {
  RefPtr<bqViewSourceChannel> channel = NewChannel("view-source:vshttp:page");
  RefPtr<InnerChannel> first = mHttp->mLast;
  RefPtr<Listener> listener = new Listener();
  ASSERT_EQ(channel->AsyncOpen(listener), BQ_OK);
  ASSERT_TRUE(first->mListener);
  // The inner channel's callbacks now lead to the view-source channel's sink.
  ASSERT_TRUE(first->mCallbacks);

  // A redirect: the target's original URI becomes a view-source URI (twice when it was one).
  RefPtr<InnerChannel> target = new InnerChannel(NewURI("vshttp:target"), mLoadInfo, true);
  RefPtr<Callback> callback = new Callback();
  bqCOMPtr<bqIChannelEventSink> sink;
  // The sink is fetched the way an inner channel would do it, from the callbacks the wrapper
  // installed on it.
  ASSERT_EQ(first->mCallbacks->GetInterface(bqIChannelEventSink::kIID,
                                            reinterpret_cast<void**>(getter_AddRefs(sink))),
            BQ_OK);
  ASSERT_EQ(sink->AsyncOnChannelRedirect(first, target, 0, callback), BQ_OK);
  EXPECT_EQ(callback->mResults, std::vector<bqresult>{BQ_OK});
  // No original URI was set on the target, so its getter fell back to "vshttp:target" and the
  // prefix went in front of that.
  EXPECT_EQ(Spec(target->mOriginalURI), "view-source:vshttp:target");
  // The second call reads the original URI that the first one stored, so the prefix is added once
  // more.
  ASSERT_EQ(sink->AsyncOnChannelRedirect(first, target, 0, callback), BQ_OK);
  EXPECT_EQ(Spec(target->mOriginalURI), "view-source:view-source:vshttp:target");
  RefPtr<InnerChannel> external = new InnerChannel(NewURI("vsext:x"), mLoadInfo, false);
  // The refused target makes the sink return the error without calling the callback, so the count
  // stays at the two earlier verdicts.
  EXPECT_EQ(sink->AsyncOnChannelRedirect(first, external, 0, callback), BQ_ERROR_MALFORMED_URI);
  EXPECT_EQ(callback->mResults.size(), 2u);

  // The target starts: it becomes the inner channel, and names the channel.
  ASSERT_EQ(first->mListener->OnStartRequest(target), BQ_OK);
  // Both notifications enter through the first channel's listener, which is the wrapper, while the
  // request they name is the target.
  ASSERT_EQ(first->mListener->OnStopRequest(target, BQ_OK), BQ_OK);
  // The name has a single prefix: it follows the target's own URI and not its original URI, which
  // by now carries two.
  EXPECT_EQ(listener->mSeen, (std::vector<std::string>{"start view-source:vshttp:target",
                                                       "stop view-source:vshttp:target 00000000"}));
  bqCOMPtr<bqIURI> uri;
  ASSERT_EQ(channel->GetURI(getter_AddRefs(uri)), BQ_OK);
  EXPECT_EQ(Spec(uri), "view-source:vshttp:target");
  // The listener is gone after the stop; a request that is not a channel is not adopted.
  EXPECT_EQ(first->mListener->OnStopRequest(target, BQ_OK), BQ_ERROR_FAILURE);
  bqCOMPtr<bqIInputStream> stream;
  // A wrapper that was opened asynchronously refuses a synchronous open too, even after its load
  // has stopped.
  EXPECT_EQ(channel->Open(getter_AddRefs(stream)), BQ_ERROR_FAILURE);
  Finish(first);
}

TEST_F(ViewSourceTest, TheSrcdocChannelKeepsItsBaseURI) {
  bqCOMPtr<bqIURI> base = NewURI("http://example.com/frame");
  bqCOMPtr<bqIChannel> channel;
  // No InnerHandler takes part here: the inner channel is made from the srcdoc text.
  ASSERT_EQ(mHandler->NewSrcdocChannel(NewURI("view-source:about:srcdoc"), base,
                                       bqAutoString(u"<p>x</p>"), mLoadInfo,
                                       getter_AddRefs(channel)),
            BQ_OK);
  bqIViewSourceChannel* viewSource = nullptr;
  ASSERT_EQ(channel->QueryInterface(bqIViewSourceChannel::kIID,
                                    reinterpret_cast<void**>(&viewSource)),
            BQ_OK);
  bool srcdoc = false;
  ASSERT_EQ(viewSource->GetIsSrcdocChannel(&srcdoc), BQ_OK);
  EXPECT_TRUE(srcdoc);
  bqCOMPtr<bqIURI> got;
  ASSERT_EQ(viewSource->GetBaseURI(getter_AddRefs(got)), BQ_OK);
  // Compares pointers: the very object passed in comes back, not an equal copy.
  EXPECT_EQ(got.get(), base.get());
  bqCString type;
  ASSERT_EQ(viewSource->GetOriginalContentType(type), BQ_OK);
  EXPECT_STREQ(type.get(), "text/html");
  // QueryInterface handed out a reference through a raw pointer, so it is returned by hand.
  viewSource->Release();
}

}  // namespace
}  // namespace halvane::net

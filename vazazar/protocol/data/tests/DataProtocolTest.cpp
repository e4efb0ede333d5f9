// The data: scheme: the header's type, charset and Base64 marker, the body the channel decodes,
// the URI factory's checks and the channel's identity and open notification.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "platform/hlvglue/ProcessTypeNames.h"
#include "platform/hlvglue/StartupState.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIChildChannel.h"
#include "vazazar/base/tests/RequestTestSupport.h"
#include "vazazar/protocol/data/bqDataHandler.h"

namespace halvane::net {
namespace {

// Gives each test a handler and a load info, with the data: URI factory and the channel id source
// replaced by known ones. The overrides are members, so they are in place before SetUp() runs and
// last until the fixture is destroyed.
class DataProtocolTest : public requesttest::RequestTest {
 protected:
  void SetUp() override {
    requesttest::RequestTest::SetUp();
    mHandler = new bqDataHandler();
    ASSERT_EQ(GetNetworkHooks().newLoadInfo(LoadInfoArgs(), getter_AddRefs(mLoadInfo)), BQ_OK);
  }
  void TearDown() override {
    mLoadInfo = nullptr;
    requesttest::RequestTest::TearDown();
  }

  // Goes through BQ_NewURI rather than straight to the handler, so the factory's own filtering and
  // checks are part of what the tests see. Null when the URI could not be made, which is why
  // callers test the result before using it.
  bqCOMPtr<bqIChannel> NewChannel(const char* aSpec) {
    bqCOMPtr<bqIURI> uri;
    EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqDependentCString(aSpec)), BQ_OK) << aSpec;
    bqCOMPtr<bqIChannel> channel;
    if (uri) {
      EXPECT_EQ(mHandler->NewChannel(uri, mLoadInfo, getter_AddRefs(channel)), BQ_OK);
    }
    return channel;
  }

  // Wider than 32 bits, so an id cut short on its way through the channel would not compare equal.
  static uint64_t FixedChannelId() { return 0x4200000001ull; }

  // Copies the current hooks and replaces the data entry alone, leaving the other schemes as they
  // were.
  ScopedURIFactoryHooks mFactories{[] {
    URIFactoryHooks hooks = GetURIFactoryHooks();
    hooks.data = bqDataHandler::NewURI;
    return hooks;
  }()};
  AutoSeamOverride<ChannelIdHooks> mIds{ChannelIdSeam(), {.newChannelId = FixedChannelId}};
  RefPtr<bqDataHandler> mHandler;
  bqCOMPtr<bqILoadInfo> mLoadInfo;
};

TEST_F(DataProtocolTest, ChannelsDecodeTheBodyWithTheHeadersTypeAndCharset) {
  // The rows with "base64" show where it counts as the marker: only at the end of the header and
  // after a ';', in any letter case and with spaces around it. "base64x", "text/plainbase64" and a
  // bare "base64" leave the body "aGk=" undecoded. An empty charset is expected where the type
  // parsed but named none, and US-ASCII where the header was empty or did not parse.
  const struct {
    const char* mSpec;
    const char* mType;
    const char* mCharset;
    // A std::string because one body contains a NUL: "a,b%00c" style escapes must give all 5
    // bytes, which a C string would cut at 3.
    std::string mBody;
  } kCases[] = {
      {"data:,hello", "text/plain", "US-ASCII", "hello"},
      {"data:;base64,aGk=", "text/plain", "US-ASCII", "hi"},
      {"data:text/html;BASE64,aGk=", "text/html", "", "hi"},
      {"data:text/html;base64x,aGk=", "text/html", "", "aGk="},
      {"data:text/plain ; base64 ,aGk=", "text/plain", "", "hi"},
      {"data:text/plainbase64,aGk=", "text/plainbase64", "", "aGk="},
      {"data:base64,aGk=", "text/plain", "US-ASCII", "aGk="},
      {"data:,a#b", "text/plain", "US-ASCII", "a"},
      {"DaTa:,x", "text/plain", "US-ASCII", "x"},
      {"data:Text/HTML;Charset=\"UTF-8\";charset=latin1,x", "text/html", "UTF-8", "x"},
      {"data:;charset=utf-8,x", "text/plain", "utf-8", "x"},
      {"data:not a type,x", "text/plain", "US-ASCII", "x"},
      {"data:,a%2Cb%00c", "text/plain", "US-ASCII", std::string("a,b\0c", 5)},
      {"data:;base64,aGk%3D", "text/plain", "US-ASCII", "hi"},
      {"data:;base64,aG%20k%0A%3D", "text/plain", "US-ASCII", "hi"},
      {"data:;base64,", "text/plain", "US-ASCII", ""},
      {"data:,", "text/plain", "US-ASCII", ""},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mSpec);
    bqCOMPtr<bqIChannel> channel = NewChannel(row.mSpec);
    ASSERT_TRUE(channel);
    bqCOMPtr<bqIInputStream> stream;
    ASSERT_EQ(channel->Open(getter_AddRefs(stream)), BQ_OK);
    bqCString body;
    ASSERT_EQ(BQ_ConsumeStream(stream, 0xFFFFFFFFu, body), BQ_OK);
    // Built from pointer and length so that bytes after a NUL are compared too.
    EXPECT_EQ(std::string(body.Data(), body.Length()), row.mBody);
    bqCString type, charset;
    ASSERT_EQ(channel->GetContentType(type), BQ_OK);
    ASSERT_EQ(channel->GetContentCharset(charset), BQ_OK);
    EXPECT_STREQ(type.get(), row.mType);
    EXPECT_STREQ(charset.get(), row.mCharset);
    int64_t length = -1;
    ASSERT_EQ(channel->GetContentLength(&length), BQ_OK);
    // The length is that of the decoded body: 2 for "aGk=", not 4.
    EXPECT_EQ(length, int64_t(row.mBody.size()));
  }
}

TEST_F(DataProtocolTest, TheFullMimeTypeKeepsEveryParameter) {
  // As the parser sees it, the last parameter is b="q\"t", with one backslash that the unquoting
  // removes.
  bqCOMPtr<bqIChannel> channel = NewChannel("data:text/html;a=1;charset=x;b=\"q\\\"t\",z");
  bqCOMPtr<bqIInputStream> stream;
  ASSERT_EQ(channel->Open(getter_AddRefs(stream)), BQ_OK);
  // The cast holds because the handler makes no other class of channel. The pointer adds no
  // reference and is good only while channel keeps the object.
  auto* data = static_cast<bqDataChannel*>(channel.get());
  ASSERT_TRUE(data->FullMimeType());
  bqCString value;
  data->FullMimeType()->ParameterValue(bqDependentCString("a"), value);
  EXPECT_STREQ(value.get(), "1");
  data->FullMimeType()->ParameterValue(bqDependentCString("b"), value);
  EXPECT_STREQ(value.get(), "q\"t");

  // A type that does not parse is reported as text/plain with charset US-ASCII.
  channel = NewChannel("data:nonsense,z");
  ASSERT_EQ(channel->Open(getter_AddRefs(stream)), BQ_OK);
  // Fetched again because channel now holds a different object, and the old pointer no longer has
  // a reference behind it.
  data = static_cast<bqDataChannel*>(channel.get());
  ASSERT_TRUE(data->FullMimeType());
  data->FullMimeType()->Essence(value);
  EXPECT_STREQ(value.get(), "text/plain");
  data->FullMimeType()->ParameterValue(bqDependentCString("charset"), value);
  EXPECT_STREQ(value.get(), "US-ASCII");
}

// These specs all make a URI and a channel, since the factory looks at the header without asking
// for the charset and never decodes the body. The error shows up only in Open().
TEST_F(DataProtocolTest, OpeningFailsOnABadBody) {
  // A lone "a" carries 6 bits, too few for a byte, and "!!!!" has a valid length but characters
  // outside the Base64 alphabet.
  const struct {
    const char* mSpec;
    bqresult mResult;
  } kCases[] = {
      {"data:text/plain", BQ_ERROR_MALFORMED_URI},  // no comma
      {"data:;base64,a", BQ_ERROR_MALFORMED_URI},
      {"data:;base64,!!!!", BQ_ERROR_MALFORMED_URI},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mSpec);
    bqCOMPtr<bqIChannel> channel = NewChannel(row.mSpec);
    ASSERT_TRUE(channel);
    bqCOMPtr<bqIInputStream> stream;
    EXPECT_EQ(channel->Open(getter_AddRefs(stream)), row.mResult);
    // A failed open must leave the caller's stream null.
    EXPECT_FALSE(stream);
  }
}

// Calls the factory directly, so its own error codes are seen. "data:" and "data:text/plain" pass
// although they have no comma, because that is an error only for callers that ask for the charset.
TEST_F(DataProtocolTest, TheURIFactoryChecksTheHeaderAndAnyHost) {
  const struct {
    const char* mSpec;
    bqresult mResult;
    // Null when no URI is expected; the loop below then checks that the result stayed null.
    const char* mResultSpec;
  } kCases[] = {
      {"data", BQ_ERROR_MALFORMED_URI, nullptr},
      {"http:,x", BQ_ERROR_MALFORMED_URI, nullptr},
      {"data:", BQ_OK, "data:"},
      {"data:text/plain", BQ_OK, "data:text/plain"},
      // Base64 specs lose their whitespace; others keep it.
      {"data:;base64,aG k=", BQ_OK, "data:;base64,aGk="},
      {"data:,a b", BQ_OK, "data:,a b"},
      {"data://host/x", BQ_OK, "data://host/x"},
      {"data://ho[st/x", BQ_ERROR_MALFORMED_URI, nullptr},
      // Only a lower-case "data:" is checked for a host.
      {"DATA://ho[st/x", BQ_OK, "data://ho[st/x"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mSpec);
    bqCOMPtr<bqIURI> uri;
    const bqresult rv =
        bqDataHandler::NewURI(bqDependentCString(row.mSpec), nullptr, nullptr, getter_AddRefs(uri));
    EXPECT_EQ(rv, row.mResult);
    if (row.mResultSpec) {
      ASSERT_TRUE(uri);
      bqCString spec;
      ASSERT_EQ(uri->GetSpec(spec), BQ_OK);
      EXPECT_STREQ(spec.get(), row.mResultSpec);
    } else {
      EXPECT_FALSE(uri);
    }
  }
}

// Records the subjects of "data-channel-opened".
class OpenedObserver final : public bqIObserver {
  BQ_DECL_ISUPPORTS

 public:
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t*) override {
    EXPECT_STREQ(aTopic, "data-channel-opened");
    mSubjects.push_back(aSubject);
    return BQ_OK;
  }
  // Strong references, so a subject is still alive when the test examines it after Observe() has
  // returned.
  std::vector<bqCOMPtr<bqISupports>> mSubjects;

 private:
  ~OpenedObserver() = default;
};
BQ_IMPL_ISUPPORTS(OpenedObserver, bqIObserver)

TEST_F(DataProtocolTest, ChannelsCarryTheirIdentityAndAnnounceTheirOpening) {
  bqCOMPtr<bqIChannel> channel = NewChannel("data:,x");
  bqCOMPtr<bqIIdentChannel> ident;
  ASSERT_EQ(CallQueryInterface(channel.get(), getter_AddRefs(ident)), BQ_OK);
  uint64_t id = 0;
  ASSERT_EQ(ident->GetChannelId(&id), BQ_OK);
  EXPECT_EQ(id, FixedChannelId());
  bqCOMPtr<bqIDataChannel> marker;
  EXPECT_EQ(CallQueryInterface(channel.get(), getter_AddRefs(marker)), BQ_OK);
  bqCOMPtr<bqIURI> uri, original;
  ASSERT_EQ(channel->GetURI(getter_AddRefs(uri)), BQ_OK);
  ASSERT_EQ(channel->GetOriginalURI(getter_AddRefs(original)), BQ_OK);
  // Both come from the one URI given to the constructor, so the very same object is expected, not
  // just an equal spec.
  EXPECT_EQ(uri.get(), original.get());

  bqCOMPtr<bqIObserverService> observers = services::GetObserverService();
  ASSERT_TRUE(observers);
  RefPtr<OpenedObserver> observer = new OpenedObserver();
  ASSERT_EQ(observers->AddObserver(observer, "data-channel-opened", false), BQ_OK);
  bqCOMPtr<bqIInputStream> stream;
  ASSERT_EQ(channel->Open(getter_AddRefs(stream)), BQ_OK);
  ASSERT_EQ(observers->RemoveObserver(observer, "data-channel-opened"), BQ_OK);
  // The notice is sent inside Open(), before it returns, so it can be counted at once without
  // spinning the event loop.
  ASSERT_EQ(observer->mSubjects.size(), 1u);
  // The channel has several bqISupports bases, so pointers to the same object may differ in
  // address. Asking both sides for bqISupports gives the one identity pointer that can be
  // compared.
  bqCOMPtr<bqISupports> subject;
  ASSERT_EQ(CallQueryInterface(channel.get(), getter_AddRefs(subject)), BQ_OK);
  bqCOMPtr<bqISupports> observed;
  ASSERT_EQ(CallQueryInterface(observer->mSubjects[0].get(), getter_AddRefs(observed)), BQ_OK);
  EXPECT_EQ(observed.get(), subject.get());

  // A null URI makes no channel; a channel needs a load info.
  bqCOMPtr<bqIChannel> none;
  // The URI is checked before the load info, and each missing argument has its own error code.
  EXPECT_EQ(mHandler->NewChannel(nullptr, mLoadInfo, getter_AddRefs(none)), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mHandler->NewChannel(uri, nullptr, getter_AddRefs(none)), BQ_ERROR_UNEXPECTED);
  EXPECT_FALSE(none);
}

// The process type for a test's duration.
class ScopedProcessType {
 public:
  // The old type is saved in the initializer list, before the body overwrites it; the destructor
  // puts it back even when an ASSERT leaves the test early.
  explicit ScopedProcessType(int32_t aType) : mSaved(startup::sChildProcessType) {
    startup::sChildProcessType = aType;
  }
  ~ScopedProcessType() { startup::sChildProcessType = mSaved; }

 private:
  int32_t mSaved;
};

// The hook lambdas below capture nothing, so they reach the test's state through these two
// globals. The test resets both first, because their values would outlast an earlier run.
std::vector<uint32_t> sConnected;
bool sShuttingDown = false;

TEST_F(DataProtocolTest, TheChildChannelConnectsOnlyFromAContentProcessThatIsNotShuttingDown) {
  bqCOMPtr<bqIChannel> channel = NewChannel("data:,x");
  bqCOMPtr<bqIChildChannel> child;
  ASSERT_EQ(CallQueryInterface(channel.get(), getter_AddRefs(child)), BQ_OK);
  sConnected.clear();
  sShuttingDown = false;
  AutoSeamOverride<ChildChannelHooks> hooks{
      ChildChannelSeam(),
      {.contentProcessShuttingDown = [] { return sShuttingDown; },
       .sendConnectBaseChannel = [](uint32_t aId) {
         sConnected.push_back(aId);
         return BQ_OK;
       }}};
  // The process is not yet marked as a content process, so the call is refused before the send
  // hook is reached.
  EXPECT_EQ(child->ConnectParent(7), BQ_ERROR_NOT_IMPLEMENTED);
  {
    ScopedProcessType content(PROCESS_TYPE_CONTENT);
    EXPECT_EQ(child->ConnectParent(7), BQ_OK);
    sShuttingDown = true;
    // The channel asks to connect only while the process is not shutting down, so id 8 fails.
    EXPECT_EQ(child->ConnectParent(8), BQ_ERROR_FAILURE);
  }
  // Holds 7 alone: neither the first, refused call nor the one during shutdown got as far as
  // sending.
  EXPECT_EQ(sConnected, std::vector<uint32_t>{7});
}

// The process type is right this time, but no ChildChannelHooks are installed, so there is nothing
// to send through and the error differs from the two above.
TEST_F(DataProtocolTest, WithoutTheNetworkingActorNothingIsSent) {
  bqCOMPtr<bqIChannel> channel = NewChannel("data:,x");
  bqCOMPtr<bqIChildChannel> child;
  ASSERT_EQ(CallQueryInterface(channel.get(), getter_AddRefs(child)), BQ_OK);
  ScopedProcessType content(PROCESS_TYPE_CONTENT);
  EXPECT_EQ(child->ConnectParent(7), BQ_ERROR_NOT_AVAILABLE);
}

TEST_F(DataProtocolTest, CompletingARedirectOpensTheChannelForTheListener) {
  bqCOMPtr<bqIChannel> channel = NewChannel("data:,hello");
  bqCOMPtr<bqIChildChannel> child;
  ASSERT_EQ(CallQueryInterface(channel.get(), getter_AddRefs(child)), BQ_OK);
  RefPtr<requesttest::RecordingListener> listener = new requesttest::RecordingListener();
  ASSERT_EQ(child->CompleteRedirectSetup(listener), BQ_OK);
  // CompleteRedirectSetup() only starts an asynchronous open, so the data arrives later, through
  // the event loop. Asserting on the stop keeps the checks below from running on a partial body.
  ASSERT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
  EXPECT_EQ(listener->Data(), "hello");
  EXPECT_TRUE(listener->Faults().empty());
}

}  // namespace
}  // namespace halvane::net

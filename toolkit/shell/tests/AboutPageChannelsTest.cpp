// The browser's about pages open channels for their targets through the I/O service: the about
// URI stays the channel's original URI, and a target that is no user-interface resource becomes
// the load's result principal URI.
#include <gtest/gtest.h>

#include <string>

#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "toolkit/shell/BrowserAboutPages.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/base/bqInputStreamChannel.h"
#include "vazazar/base/tests/RequestTestSupport.h"

namespace halvane::browser {
namespace {

using namespace halvane::net;

bqCOMPtr<bqIURI> URI(const char* aSpec) {
  bqCOMPtr<bqIURI> uri;
  EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqDependentCString(aSpec)), BQ_OK) << aSpec;
  return uri;
}

std::string Spec(bqIURI* aURI) {
  if (!aURI) return "";
  bqCString spec;
  EXPECT_EQ(aURI->GetSpec(spec), BQ_OK);
  return std::string(spec.get());
}

// chrome: for the test: standard URLs and input-stream channels that carry the caller's load.
class ChromeHandler final : public bqIProtocolHandler {
  BQ_DECL_ISUPPORTS
 public:
  bqresult GetScheme(bqACString& aScheme) override {
    aScheme.AssignLiteral("chrome");
    return BQ_OK;
  }
  bqresult NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) override {
    bqCOMPtr<bqIInputStreamChannel> made;
    BQ_TRY(CreateInputStreamChannel(bqIInputStreamChannel::kIID,
                                    reinterpret_cast<void**>(getter_AddRefs(made))));
    BQ_TRY(made->SetURI(aURI));
    bqCOMPtr<bqIChannel> channel;
    BQ_TRY(CallQueryInterface(made.get(), getter_AddRefs(channel)));
    BQ_TRY(channel->SetLoadInfo(aLoadInfo));
    *aResult = channel.forget();
    return BQ_OK;
  }
  bqresult AllowPort(int32_t, const char*, bool* aAllowed) override {
    *aAllowed = false;
    return BQ_OK;
  }

 private:
  ~ChromeHandler() = default;
};
BQ_IMPL_ISUPPORTS(ChromeHandler, bqIProtocolHandler)

bqresult NewChromeURI(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                      bqIURI** aResult) {
  return NewStandardURL(aSpec, aCharset, aBase, -1, aResult);
}

class AboutPageChannelsTest : public requesttest::RequestTest {
 protected:
  void SetUp() override {
    requesttest::RequestTest::SetUp();
    detail::WireProtocolHandlers(true);
  }
  void TearDown() override {
    (void)GetIOService()->UnregisterProtocolHandler(bqDependentCString("chrome"));
    detail::WireProtocolHandlers(false);
    requesttest::RequestTest::TearDown();
  }
  // Gives chrome: a handler with aFlags, as the chrome registry will.
  void ServeChrome(uint32_t aFlags) {
    (void)GetIOService()->UnregisterProtocolHandler(bqDependentCString("chrome"));
    ASSERT_EQ(GetIOService()->RegisterProtocolHandler(bqDependentCString("chrome"),
                                                      new ChromeHandler(), aFlags, -1),
              BQ_OK);
    URIFactoryHooks hooks = GetURIFactoryHooks();
    hooks.chrome = NewChromeURI;
    SetURIFactoryHooks(hooks);
  }
  bqresult Open(const char* aAboutSpec, bqCOMPtr<bqIChannel>* aChannel,
                bqCOMPtr<bqILoadInfo>* aLoadInfo) {
    LoadInfoArgs args;
    args.mContentPolicyType = 6;  // a document
    EXPECT_EQ(GetNetworkHooks().newLoadInfo(args, getter_AddRefs(*aLoadInfo)), BQ_OK);
    RefPtr<bqIAboutModule> module;
    EXPECT_EQ(BrowserAboutPages::ComponentConstructor(
                  bqIAboutModule::kIID, reinterpret_cast<void**>(getter_AddRefs(module))),
              BQ_OK);
    return module->NewChannel(URI(aAboutSpec), *aLoadInfo, getter_AddRefs(*aChannel));
  }
};

TEST_F(AboutPageChannelsTest, TheTargetsChannelKeepsTheAboutURI) {
  struct Case {
    uint32_t mChromeFlags;
    const char* mResultPrincipal;
  } cases[] = {
      // A user-interface scheme: the load keeps its own result principal URI.
      {0x100, ""},
      // Anything else is treated as coming from where it really lives.
      {0x0, "chrome://browser/content/aboutRobots.xhtml"},
  };
  for (const Case& c : cases) {
    ServeChrome(c.mChromeFlags);
    bqCOMPtr<bqIChannel> channel;
    bqCOMPtr<bqILoadInfo> loadInfo;
    ASSERT_EQ(Open("about:RoBots?x#y", &channel, &loadInfo), BQ_OK) << c.mChromeFlags;
    ASSERT_TRUE(channel);
    bqCOMPtr<bqIURI> original, uri, result;
    ASSERT_EQ(channel->GetOriginalURI(getter_AddRefs(original)), BQ_OK);
    EXPECT_EQ(Spec(original), "about:RoBots?x#y");
    ASSERT_EQ(channel->GetURI(getter_AddRefs(uri)), BQ_OK);
    EXPECT_EQ(Spec(uri), "chrome://browser/content/aboutRobots.xhtml");
    bqCOMPtr<bqILoadInfo> carried;
    ASSERT_EQ(channel->GetLoadInfo(getter_AddRefs(carried)), BQ_OK);
    EXPECT_EQ(carried.get(), loadInfo.get());
    ASSERT_EQ(loadInfo->GetResultPrincipalURI(getter_AddRefs(result)), BQ_OK);
    EXPECT_EQ(Spec(result), c.mResultPrincipal) << c.mChromeFlags;
  }
}

TEST_F(AboutPageChannelsTest, FailuresOfTheTargetAreReturnedWithoutAChannel) {
  struct Case {
    const char* mSpec;
    bqresult mResult;
  } cases[] = {
      {"about:newprofile", BQ_ERROR_NOT_AVAILABLE},  // the profiles preference is off
      {"about:config", BQ_ERROR_ILLEGAL_VALUE},      // not one of the browser's pages
      // Without the chrome registry no chrome: URI can be made.
      {"about:robots", BQ_ERROR_FACTORY_NOT_REGISTERED},
  };
  for (const Case& c : cases) {
    bqCOMPtr<bqIChannel> channel;
    bqCOMPtr<bqILoadInfo> loadInfo;
    EXPECT_EQ(Open(c.mSpec, &channel, &loadInfo), c.mResult) << c.mSpec;
    EXPECT_FALSE(channel) << c.mSpec;
  }
}

}  // namespace
}  // namespace halvane::browser

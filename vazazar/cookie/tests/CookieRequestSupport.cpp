/*
 * Implements a stand-alone HTTP channel and a fixture that let the cookie service run without a
 * network. The hook functions receive the channel from the service, cast it back to RequestChannel
 * and answer from its public fields. A test therefore sets fields, passes the channel through
 * SetCookie or GetCookie, and then reads the decisions recorded on it. SetUp installs the hooks
 * before it creates the service, and TearDown lets go of the service and runs pending events
 * before it removes them.
 */
#include "vazazar/cookie/tests/CookieRequestSupport.h"

#include <ctype.h>

#include "extensions/permissions/bqIPrincipal.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"

namespace halvane::net::testing {

namespace {

// The cast is unchecked, so a channel that reaches these hooks must be a RequestChannel; on
// another type the behaviour would be undefined.
RequestChannel* AsRequest(bqIChannel* aChannel) { return static_cast<RequestChannel*>(aChannel); }

// The reject reason stays 0 whatever the analysis holds, so a test steers the outcome through the
// bits in mAnalysis.
uint32_t ChannelAnalysis(bqIChannel* aChannel, bqIURI*, uint32_t* aRejectReason) {
  *aRejectReason = 0;
  return AsRequest(aChannel)->mAnalysis;
}

// The regular kind is answered for each channel. For another kind the result is false, with aAttrs
// left untouched, until the test sets mPartitionedAttrs.
bool ChannelAttributes(bqIChannel* aChannel, StorageAttributesKind aKind,
                       OriginAttributes& aAttrs) {
  RequestChannel* channel = AsRequest(aChannel);
  if (aKind == StorageAttributesKind::Regular) {
    aAttrs = channel->mAttrs;
    return true;
  }
  if (!channel->mPartitionedAttrs) return false;
  aAttrs = *channel->mPartitionedAttrs;
  return true;
}

// The return value and aRedirected come from separate fields, so a test can set one without the
// other.
bool ChannelCrossSite(bqIChannel* aChannel, bqIURI*, bool* aRedirected) {
  *aRedirected = AsRequest(aChannel)->mCrossSiteRedirected;
  return AsRequest(aChannel)->mCrossSite;
}

bool ChannelThirdParty(bqIChannel* aChannel, bqIURI*) {
  return AsRequest(aChannel)->mThirdPartyForSet;
}

// Decisions are appended in call order, which is why tests can look at the first or the last one.
void ChannelDecision(bqIChannel* aChannel, bool aBlocked, uint32_t aReason) {
  AsRequest(aChannel)->mDecisions.emplace_back(aBlocked, aReason);
}

bool ChannelExceptionList(bqIChannel* aChannel) { return AsRequest(aChannel)->mOnExceptionList; }

RefPtr<CookieConsoleCollector> ChannelCollector(bqIChannel* aChannel) {
  return AsRequest(aChannel)->mCollector.get();
}

bqresult ThirdPartyUtilPresent() { return BQ_OK; }
// The callback is not called and the list is reported as unavailable; a test puts a channel on the
// exception list through mOnExceptionList instead.
bqresult NoExceptionListYet(void (*)(void*, bool, bqresult), void*) {
  return BQ_ERROR_NOT_AVAILABLE;
}

}  // namespace

RequestChannel::RequestChannel(bqIURI* aURI) : mURI(aURI) {}

bqresult RequestChannel::QueryInterface(const bqIID& aIID, void** aResult) {
  // The cast goes through bqIHttpChannel for bqISupports too, so that identity queries give one
  // address and the conversion is not ambiguous between the two bases.
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIRequest::kIID) ||
      aIID.Equals(bqIChannel::kIID) || aIID.Equals(bqIHttpChannel::kIID)) {
    AddRef();
    *aResult = static_cast<bqIHttpChannel*>(this);
    return BQ_OK;
  }
  // The second base lies at another address inside the object, so it needs its own cast: a void
  // pointer carries no type to adjust it later.
  if (aIID.Equals(bqITimedChannel::kIID)) {
    AddRef();
    *aResult = static_cast<bqITimedChannel*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t RequestChannel::Release() {
  if (--mRefCnt == 0) {
    delete this;
    // The literal 0 is needed because mRefCnt no longer exists after the delete.
    return 0;
  }
  return uint32_t(mRefCnt);
}

bqresult RequestChannel::IsPending(bool* aPending) {
  *aPending = false;
  return BQ_OK;
}
bqresult RequestChannel::GetStatus(bqresult* aStatus) {
  *aStatus = BQ_OK;
  return BQ_OK;
}
bqresult RequestChannel::GetLoadGroup(bqILoadGroup** aLoadGroup) {
  *aLoadGroup = nullptr;
  return BQ_OK;
}
bqresult RequestChannel::GetLoadFlags(uint32_t* aLoadFlags) {
  *aLoadFlags = 0;
  return BQ_OK;
}
bqresult RequestChannel::GetCanceledReason(bqACString& aReason) {
  aReason.Truncate();
  return BQ_OK;
}
// Redirects are not modelled, so the original URI is the current one.
bqresult RequestChannel::GetOriginalURI(bqIURI** aURI) { return GetURI(aURI); }
// The temporary pointer takes a reference of its own and forget() passes it to the caller, who
// must release it; mURI keeps the channel's reference.
bqresult RequestChannel::GetURI(bqIURI** aURI) {
  *aURI = bqCOMPtr<bqIURI>(mURI).forget();
  return BQ_OK;
}
bqresult RequestChannel::GetOwner(bqISupports** aOwner) {
  *aOwner = nullptr;
  return BQ_OK;
}
bqresult RequestChannel::GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) {
  *aCallbacks = nullptr;
  return BQ_OK;
}
bqresult RequestChannel::GetContentType(bqACString& aContentType) {
  aContentType.AssignLiteral("text/html");
  return BQ_OK;
}
bqresult RequestChannel::GetContentCharset(bqACString& aCharset) {
  aCharset.Truncate();
  return BQ_OK;
}
bqresult RequestChannel::GetContentLength(int64_t* aLength) {
  *aLength = -1;
  return BQ_OK;
}
// Hands out a new reference in the same way as GetURI. The result is null until a load info has
// been set.
bqresult RequestChannel::GetLoadInfo(bqILoadInfo** aLoadInfo) {
  *aLoadInfo = bqCOMPtr<bqILoadInfo>(mLoadInfo).forget();
  return BQ_OK;
}
bqresult RequestChannel::SetLoadInfo(bqILoadInfo* aLoadInfo) {
  mLoadInfo = aLoadInfo;
  return BQ_OK;
}
bqresult RequestChannel::GetRequestMethod(bqACString& aMethod) {
  aMethod.AssignChars(mMethod.data(), mMethod.size());
  return BQ_OK;
}
bqresult RequestChannel::GetResponseStatus(uint32_t* aStatus) {
  *aStatus = 200;
  return BQ_OK;
}
bqresult RequestChannel::GetIsMainDocumentChannel(bool* aValue) {
  *aValue = true;
  return BQ_OK;
}
// Looks the name up in lower case, so "Date" finds the key "date". On a missing header aValue is
// left as it was.
bqresult RequestChannel::GetResponseHeader(const bqACString& aHeader, bqACString& aValue) {
  std::string name(aHeader.BeginReading(), aHeader.Length());
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (char& c : name) c = char(tolower(static_cast<unsigned char>(c)));
  auto found = mHeaders.find(name);
  if (found == mHeaders.end()) return BQ_ERROR_NOT_AVAILABLE;
  aValue.AssignChars(found->second.data(), found->second.size());
  return BQ_OK;
}
bqresult RequestChannel::SetResponseHeader(const bqACString& aHeader, const bqACString& aValue,
                                           bool) {
  std::string name(aHeader.BeginReading(), aHeader.Length());
  for (char& c : name) c = char(tolower(static_cast<unsigned char>(c)));
  // The unnamed flag is ignored and the new value replaces an earlier one; values are not merged.
  mHeaders[name] = std::string(aValue.BeginReading(), aValue.Length());
  return BQ_OK;
}

// The base fixture goes first, then the preference and the hooks, and the service last, so that it
// finds them in place when it is created.
void CookieRequestTest::SetUp() {
  CookieTest::SetUp();
  ASSERT_EQ(Preferences::SetBoolValue("network.cookie.noPersistentStorage", true), BQ_OK);
  // Starts from the hooks now in force, so the ones not named here keep their present behaviour.
  CookieHooks hooks = GetCookieHooks();
  hooks.getThirdPartyUtil = ThirdPartyUtilPresent;
  hooks.initExceptionList = NoExceptionListYet;
  mServiceHooks.emplace(CookieSeam(), hooks);
  mChannelHooks.emplace(CookieChannelSeam(), CookieChannelHooks{
                                                 .classifyChannel = ChannelAnalysis,
                                                 .storageOriginAttributes = ChannelAttributes,
                                                 .isCrossSiteForSameSite = ChannelCrossSite,
                                                 .isThirdPartyForSet = ChannelThirdParty,
                                                 .notifyBlockingDecision = ChannelDecision,
                                                 .isOn3PCBExceptionList = ChannelExceptionList,
                                                 .consoleCollector = ChannelCollector,
                                             });
  // Drops an instance left from before, so that GetSingleton builds one under the hooks just
  // installed.
  CookieService::ResetForTesting();
  mService = CookieService::GetSingleton();
  ASSERT_TRUE(mService);
}

void CookieRequestTest::TearDown() {
  // The fixture's reference goes first; otherwise it would keep the old service alive past the
  // reset.
  mService = nullptr;
  CookieService::ResetForTesting();
  // Ends when no event was run, or after 1000 so that events which post further events cannot hang
  // the test. The hooks are still installed while these events run.
  for (int i = 0; i < 1000 && ProcessNextEventOn(nullptr, false); ++i) {
  }
  halvane::detail::ResetAppShutdownForTesting();
  mChannelHooks.reset();
  mServiceHooks.reset();
  CookieTest::TearDown();
}

// Builds the load info with the system principal as both loading and triggering principal. The
// other fields keep their defaults, and tests change them before passing the channel on.
RefPtr<RequestChannel> CookieRequestTest::Channel(const char* aSpec, uint8_t aType) {
  bqCOMPtr<bqIURI> uri = URI(aSpec);
  RefPtr<RequestChannel> channel = new RequestChannel(uri);
  LoadInfoArgs args;
  bqCOMPtr<permissions::bqIPrincipal> system = permissions::SystemPrincipal();
  args.mLoadingPrincipal = system;
  args.mTriggeringPrincipal = system;
  args.mContentPolicyType = aType;
  channel->mLoadInfo = new LoadInfo(args);
  // Each channel gets its own collector, so console reports of separate requests do not mix.
  channel->mCollector = new RecordingCollector();
  return channel;
}

void CookieRequestTest::SetCookie(const char* aSpec, const std::string& aHeader,
                                  RequestChannel* aChannel) {
  // The request URI comes from aSpec even when a channel is passed, so the caller must keep the
  // two in step. The explicit RefPtr gives both arms of the conditional one type.
  RefPtr<RequestChannel> channel = aChannel ? RefPtr<RequestChannel>(aChannel) : Channel(aSpec);
  EXPECT_EQ(mService->SetCookieStringFromHttp(URI(aSpec), aHeader, channel), BQ_OK);
}

// A failed call is recorded as a test failure but does not stop the test, and the header is
// returned as it stands.
std::string CookieRequestTest::GetCookie(const char* aSpec, RequestChannel* aChannel) {
  RefPtr<RequestChannel> channel = aChannel ? RefPtr<RequestChannel>(aChannel) : Channel(aSpec);
  std::string header;
  EXPECT_EQ(mService->GetCookieStringFromHttp(URI(aSpec), channel, header), BQ_OK);
  return header;
}

}  // namespace halvane::net::testing

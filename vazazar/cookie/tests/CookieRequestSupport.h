// Fixtures of the request-path tests: an HTTP channel whose third-party analysis, storage
// attributes, SameSite answers, Date header and method are set by the test, the channel seam
// that reads them back, and a fixture with the cookie service on an in-memory store.
#ifndef VAZAZAR_COOKIE_TESTS_COOKIEREQUESTSUPPORT_H_
#define VAZAZAR_COOKIE_TESTS_COOKIEREQUESTSUPPORT_H_

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/base/bqITimedChannel.h"
#include "vazazar/cookie/CookieChannelNeighbours.h"
#include "vazazar/cookie/CookieService.h"
#include "vazazar/cookie/tests/CookieTestSupport.h"
#include "vazazar/protocol/http/bqIHttpChannel.h"

namespace halvane::net::testing {

// Many setters accept a value and drop it, the matching getters give fixed answers, and opening or
// visiting headers fails. The load info and the response headers are really kept. Create it with
// new and hold it in a RefPtr: the private destructor rules out stack objects and a direct delete
// from outside.
class RequestChannel final : public bqIHttpChannel, public bqITimedChannel {
 public:
  explicit RequestChannel(bqIURI* aURI);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override;

  // Reads the spec from mURI, so the channel must have been built with a URI that is not null.
  bqresult GetName(bqACString& aName) override { return mURI->GetSpec(aName); }
  bqresult IsPending(bool* aPending) override;
  bqresult GetStatus(bqresult* aStatus) override;
  bqresult Cancel(bqresult) override { return BQ_OK; }
  bqresult Suspend() override { return BQ_OK; }
  bqresult Resume() override { return BQ_OK; }
  bqresult GetLoadGroup(bqILoadGroup** aLoadGroup) override;
  bqresult SetLoadGroup(bqILoadGroup*) override { return BQ_OK; }
  bqresult GetLoadFlags(uint32_t* aLoadFlags) override;
  bqresult SetLoadFlags(uint32_t) override { return BQ_OK; }
  bqresult GetCanceledReason(bqACString& aReason) override;
  bqresult SetCanceledReason(const bqACString&) override { return BQ_OK; }
  bqresult GetOriginalURI(bqIURI** aURI) override;
  bqresult SetOriginalURI(bqIURI*) override { return BQ_OK; }
  bqresult GetURI(bqIURI** aURI) override;
  bqresult GetOwner(bqISupports** aOwner) override;
  bqresult SetOwner(bqISupports*) override { return BQ_OK; }
  bqresult GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) override;
  bqresult SetNotificationCallbacks(bqIInterfaceRequestor*) override { return BQ_OK; }
  bqresult GetContentType(bqACString& aContentType) override;
  bqresult SetContentType(const bqACString&) override { return BQ_OK; }
  bqresult GetContentCharset(bqACString& aCharset) override;
  bqresult SetContentCharset(const bqACString&) override { return BQ_OK; }
  bqresult GetContentLength(int64_t* aLength) override;
  bqresult SetContentLength(int64_t) override { return BQ_OK; }
  bqresult GetLoadInfo(bqILoadInfo** aLoadInfo) override;
  bqresult SetLoadInfo(bqILoadInfo* aLoadInfo) override;
  // Nothing is ever loaded: tests hand the channel straight to the service, which reads its facts
  // without opening it.
  bqresult Open(bqIInputStream**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult AsyncOpen(bqIStreamListener*) override { return BQ_ERROR_NOT_IMPLEMENTED; }

  bqresult GetRequestMethod(bqACString& aMethod) override;
  bqresult GetResponseStatus(uint32_t* aStatus) override;
  bqresult GetIsMainDocumentChannel(bool* aValue) override;
  bqresult SetIsMainDocumentChannel(bool) override { return BQ_OK; }
  bqresult GetResponseHeader(const bqACString& aHeader, bqACString& aValue) override;
  bqresult SetResponseHeader(const bqACString&, const bqACString&, bool) override;
  // Headers can be read by name through GetResponseHeader, but not enumerated.
  bqresult VisitResponseHeaders(bqIHttpHeaderVisitor*) override { return BQ_ERROR_UNEXPECTED; }
  bqresult GetOriginalResponseHeader(const bqACString&, bqIHttpHeaderVisitor*) override {
    return BQ_ERROR_UNEXPECTED;
  }
  bqresult VisitOriginalResponseHeaders(bqIHttpHeaderVisitor*) override {
    return BQ_ERROR_UNEXPECTED;
  }

  // The timing getters answer 0 through Zero, apart from GetResponseStart, which a test can set.
  bqresult GetChannelCreation(int64_t* aTime) override { return Zero(aTime); }
  bqresult GetAsyncOpen(int64_t* aTime) override { return Zero(aTime); }
  bqresult GetCacheReadStart(int64_t* aTime) override { return Zero(aTime); }
  bqresult GetCacheReadEnd(int64_t* aTime) override { return Zero(aTime); }
  bqresult GetDomainLookupStart(int64_t* aTime) override { return Zero(aTime); }
  bqresult GetDomainLookupEnd(int64_t* aTime) override { return Zero(aTime); }
  bqresult GetConnectStart(int64_t* aTime) override { return Zero(aTime); }
  bqresult GetSecureConnectionStart(int64_t* aTime) override { return Zero(aTime); }
  bqresult GetConnectEnd(int64_t* aTime) override { return Zero(aTime); }
  bqresult GetRequestStart(int64_t* aTime) override { return Zero(aTime); }
  bqresult GetResponseStart(int64_t* aTime) override {
    *aTime = mResponseStart;
    return BQ_OK;
  }
  bqresult GetResponseEnd(int64_t* aTime) override { return Zero(aTime); }

  // What the seam answers for this channel.
  uint32_t mAnalysis = 0;
  // Attributes of the regular jar, handed out for StorageAttributesKind::Regular.
  OriginAttributes mAttrs;
  // Empty means that the request has no partitioned jar: the attributes hook then answers false.
  std::optional<OriginAttributes> mPartitionedAttrs;
  // When set, SameSite rules come into play: a Lax cookie is then left out of a POST, for example.
  bool mCrossSite = false;
  bool mCrossSiteRedirected = false;
  // Answers the third-party question on the set path; it is independent of mAnalysis and
  // mCrossSite, so a test must set each one it needs.
  bool mThirdPartyForSet = false;
  bool mOnExceptionList = false;
  // Null until Channel() or the test fills it in; tests read the console reports through it after
  // the request.
  RefPtr<RecordingCollector> mCollector;
  // What the service reported: (blocked, reason) per decision.
  std::vector<std::pair<bool, uint32_t>> mDecisions;

  // Decides, among other things, whether a young cookie without SameSite may go with a cross-site
  // request, as it may for "POST".
  std::string mMethod = "GET";
  // Keys must be in lower case. The accessors fold names themselves, but a test that writes to the
  // map directly has to do it by hand.
  std::map<std::string, std::string> mHeaders;
  // Microseconds on the same clock as sNow. A set value becomes the time base of cookies stored
  // through this channel; with 0 they take the current sNow.
  int64_t mResponseStart = 0;
  bqCOMPtr<bqILoadInfo> mLoadInfo;

 private:
  ~RequestChannel() = default;
  // Shared by the timing getters, which report success along with the 0.
  static bqresult Zero(int64_t* aTime) {
    *aTime = 0;
    return BQ_OK;
  }
  bqCOMPtr<bqIURI> mURI;
  // Starts at 0, so the first RefPtr brings it to 1 and the last Release deletes the channel. The
  // counter is a plain integer, so references must be taken and dropped on one thread.
  uint64_t mRefCnt = 0;
};

// The cookie service over an in-memory store, with the channel seam reading RequestChannels.
class CookieRequestTest : public CookieTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A first-party top-level document load of aSpec.
  RefPtr<RequestChannel> Channel(const char* aSpec,
                                 uint8_t aType = bqILoadInfo::TYPE_DOCUMENT);
  // A null aChannel means a fresh one from Channel(aSpec). Pass your own to set its fields
  // beforehand or to read its decisions and console reports afterwards.
  void SetCookie(const char* aSpec, const std::string& aHeader, RequestChannel* aChannel = nullptr);
  std::string GetCookie(const char* aSpec, RequestChannel* aChannel = nullptr);

  // Set by SetUp. A test that calls CookieService::ResetForTesting must fetch the singleton again,
  // or it goes on using the old service.
  RefPtr<CookieService> mService;

 private:
  // Optional, so that the overrides begin in SetUp rather than at construction and TearDown can
  // end them at a chosen point, after the service is gone.
  std::optional<halvane::AutoSeamOverride<CookieHooks>> mServiceHooks;
  std::optional<halvane::AutoSeamOverride<CookieChannelHooks>> mChannelHooks;
};

}  // namespace halvane::net::testing

#endif  // VAZAZAR_COOKIE_TESTS_COOKIEREQUESTSUPPORT_H_

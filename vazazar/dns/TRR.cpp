/*
 * Carries one DNS query over HTTPS from encoding to delivery. Run sends it through
 * SendHTTPRequest; the channel then calls back with start, data and stop, and the body gathers in
 * mPacket until OnStopRequest judges it. On200Response decodes it, FollowCname carries on at an
 * alias, and CompleteWithResult or CompleteWithError hands the outcome to the resolver. Address
 * answers and errors move mResolver out first, so a later completion finds nobody to tell. A
 * timeout or cancellation cancels the channel and leaves the completion to its stop callback.
 */
#include "vazazar/dns/TRR.h"

#include <string.h>

#include <limits>

#include "extensions/permissions/bqIPrincipal.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/encoding/Base64.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/base/bqNetUtil.h"
#include "vazazar/dns/DNSFlags.h"
#include "vazazar/dns/DNSHooks.h"
#include "vazazar/dns/TRRService.h"
#include "vazazar/protocol/http/bqIHttpChannel.h"
#include "vazazar/protocol/http/bqIHttpChannelInternal.h"
#include "vazazar/protocol/http/bqITimedChannel.h"
#include "vazazar/protocol/http/bqIUploadChannel2.h"

namespace halvane::net {

namespace {

halvane::LazyLogModuleHandle sTRRLog("bqHostResolver");
#define LOG(...) HLV_LOG(sTRRLog, halvane::LogLevel::Debug, __VA_ARGS__)

constexpr uint32_t kLoadBypassURLClassifier = 0x400000;
constexpr uint32_t kInitialRwin = 130048;

// Cancels a request on its own task thread.
class TRRCancelRunnable final : public RunnableBase {
 public:
  TRRCancelRunnable(TRR* aRequest, bqresult aStatus) : mRequest(aRequest), mStatus(aStatus) {}
  bqresult Run() override {
    mRequest->CancelRequest(mStatus);
    return BQ_OK;
  }

 private:
  // The strong reference keeps the request alive until the queued task has run.
  RefPtr<TRR> mRequest;
  bqresult mStatus;
};

// Null when there is no service; CancelRequest then works directly on whichever thread calls it.
RefPtr<bqIEventTarget> ServiceTaskThread() {
  TRRService* service = TRRService::Instance();
  return service ? service->TaskTargetThread(true) : nullptr;
}

void Accumulate(const char* aMetric, const char* aKey, const char* aLabel, int64_t aSample) {
  GetDNSHooks().accumulate(aMetric, aKey, aLabel, aSample);
}

// Milliseconds between two stamps, saturated at the ends of the 64-bit tick range.
double SaturatedMs(TimeStamp aLater, TimeStamp aEarlier) {
  // The ticks are unsigned, so the smaller is taken from the larger and the sign put back
  // afterwards: 3,000,000 against 5,000,000 ticks gives -2.0 ms, not a huge wrapped number.
  const uint64_t later = aLater.RawTicks();
  const uint64_t earlier = aEarlier.RawTicks();
  if (later >= earlier) {
    const uint64_t diff = later - earlier;
    if (diff > uint64_t(std::numeric_limits<int64_t>::max())) {
      return std::numeric_limits<double>::infinity();
    }
    return double(diff) / 1e6;
  }
  const uint64_t diff = earlier - later;
  if (diff > uint64_t(std::numeric_limits<int64_t>::max())) {
    return -std::numeric_limits<double>::infinity();
  }
  return -double(diff) / 1e6;
}

// Folds only A to Z, whatever the locale, and the whole text must match: a value with ";
// charset=utf-8" after the type is longer and so differs.
bool EqualsIgnoringASCIICase(const bqACString& aText, const char* aExpected) {
  const size_t length = strlen(aExpected);
  if (aText.Length() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char a = aText.get()[i];
    char b = aExpected[i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool IsDisableIPv6() { return StaticPrefMirrors::network_dns_disableIPv6(); }

}  // namespace

// The load runs as the system principal, because no page stands behind a lookup.
bqresult NewDoHChannel(bqIURI* aURI, bqIChannel** aResult) {
  bqCOMPtr<permissions::bqIPrincipal> system = permissions::SystemPrincipal();
  return BQ_NewChannel(aResult, aURI, system,
                       bqILoadInfo::SEC_ALLOW_CROSS_ORIGIN_SEC_CONTEXT_IS_NULL,
                       bqILoadInfo::TYPE_OTHER);
}

// For the record's own host. aRecord must not be null; a server named by the record makes the
// request one that does not target the default server.
TRR::TRR(HostResolverCallbacks* aResolver, HostRecord* aRecord, uint16_t aType)
    : mHost(aRecord->host),
      mRecord(aRecord),
      mResolver(aResolver),
      mType(aType),
      mPrivateBrowsing(aRecord->pb),
      mOriginSuffix(aRecord->originSuffix),
      mTaskThread(ServiceTaskThread()),
      mTargetsDefaultServer(aRecord->trrServer.empty()) {}

// For a host that may differ from the record's, as when FollowCname asks for an alias target with
// the alias budget that is left. aRecord may be null here.
TRR::TRR(HostResolverCallbacks* aResolver, HostRecord* aRecord, const std::string& aHost,
         uint16_t aType, uint32_t aLoopsLeft, bool aPrivateBrowsing)
    : mHost(aHost),
      mRecord(aRecord),
      mResolver(aResolver),
      mType(aType),
      mPrivateBrowsing(aPrivateBrowsing),
      mCnameLoopsLeft(aLoopsLeft),
      mOriginSuffix(aRecord ? aRecord->originSuffix : std::string()),
      mTaskThread(ServiceTaskThread()),
      mTargetsDefaultServer(!aRecord || aRecord->trrServer.empty()) {}

// For a request without a host record: EffectiveMode is then 0, the server is the service's
// current one, and the caller picks the task thread.
TRR::TRR(HostResolverCallbacks* aResolver, const std::string& aHost, uint16_t aType,
         const std::string& aOriginSuffix, bool aPrivateBrowsing, bool aUseFreshConnection,
         bqIEventTarget* aTaskThread)
    : mHost(aHost),
      mResolver(aResolver),
      mType(aType),
      mPrivateBrowsing(aPrivateBrowsing),
      mOriginSuffix(aOriginSuffix),
      mUseFreshConnection(aUseFreshConnection),
      mTaskThread(aTaskThread) {}

TRR::~TRR() = default;

// Each interface is a separate base with its own address, so the cast has to come before the
// pointer is stored as void*. The reference is added here only for the interfaces answered here.
bqresult TRR::QueryInterface(const bqIID& aIID, void** aResult) {
  void* answer = nullptr;
  if (aIID.Equals(bqITimerCallback::kIID)) {
    answer = static_cast<bqITimerCallback*>(this);
  } else if (aIID.Equals(bqIStreamListener::kIID) || aIID.Equals(bqIRequestObserver::kIID)) {
    answer = static_cast<bqIStreamListener*>(this);
  } else if (aIID.Equals(bqIRunnablePriority::kIID)) {
    answer = static_cast<bqIRunnablePriority*>(this);
  } else {
    return RunnableBase::QueryInterface(aIID, aResult);
  }
  AddRef();
  *aResult = answer;
  return BQ_OK;
}

bqresult TRR::GetPriority(uint32_t* aPriority) {
  *aPriority = StaticPrefMirrors::network_trr_high_priority_events()
                   ? bqIRunnablePriority::PRIORITY_MEDIUMHIGH
                   : bqIRunnablePriority::PRIORITY_NORMAL;
  return BQ_OK;
}

// 0 stands for a request that has no record.
uint32_t TRR::EffectiveMode() const { return mRecord ? mRecord->effectiveTRRMode.load() : 0; }

// The same packet builds the query, collects the answer and is decoded afterwards, possibly
// several times for a chain of aliases.
DNSPacket* TRR::EnsurePacket() {
  if (!mPacket) mPacket = std::make_unique<DNSPacket>();
  return mPacket.get();
}

// Returns BQ_OK even when sending fails, since the failure goes to the resolver instead.
// SendHTTPRequest sets its more specific skip reasons before this general one.
bqresult TRR::Run() {
  if (!TRRService::Instance() || BQ_FAILED(SendHTTPRequest())) {
    SetSkipReasonOnce(TRR_SEND_FAILED);
    (void)CompleteWithError(BQ_ERROR_FAILURE);  // no resolver left means nobody to tell
  }
  return BQ_OK;
}

// The record's own server takes precedence over the service's current URI. On a parse failure
// *aURI stays untouched and SendHTTPRequest records TRR_BAD_URL.
bqresult TRR::BuildServerURI(RefPtr<bqIURI>* aURI) {
  std::string server;
  if (mRecord && !mRecord->trrServer.empty()) {
    server = mRecord->trrServer;
  } else if (TRRService* service = TRRService::Instance()) {
    service->CurrentURI(server);
  }
  bqCOMPtr<bqIURI> uri;
  bqresult rv = BQ_NewURI(getter_AddRefs(uri), bqDependentCString(server.c_str()));
  if (BQ_FAILED(rv)) return rv;
  *aURI = uri.get();
  return BQ_OK;
}

// Decides whether an address query (type 1 or 28) must not be sent. Other types pass unchecked,
// and so does TRR-only mode. A true result has its skip reason set, and SendHTTPRequest turns it
// into BQ_ERROR_UNKNOWN_HOST.
bool TRR::IsRequestBlocked() {
  if (mType != 1 && mType != 28) return false;
  const uint32_t mode = EffectiveMode();
  if (mode == TRR_ONLY_MODE) return false;
  TRRService* service = TRRService::Instance();
  if (!service) return false;
  if (!service->Enabled(mode)) {
    SetSkipReasonOnce(TRR_MODE_NOT_ENABLED);
    return true;
  }
  const std::string label = TRRService::ProviderLabel();
  // The temporary blocklist counts only for the default server, and strict native fallback turns
  // it off. The exclusion test below applies to every server.
  if (!StaticPrefMirrors::network_trr_strict_native_fallback() && TargetsDefaultServer()) {
    if (service->IsTemporarilyBlocked(mHost, mOriginSuffix, mPrivateBrowsing, true)) {
      // Counting type 1 alone keeps a host that is asked for both address families from being
      // counted twice.
      if (mType == 1) Accumulate("dns.trrBlacklisted", label.c_str(), "true", 1);
      SetSkipReasonOnce(TRR_HOST_BLOCKED_TEMPORARY);
      return true;
    }
  }
  if (service->IsExcluded(mHost, mode)) {
    SetSkipReasonOnce(TRR_EXCLUDED);
    return true;
  }
  if (mType == 1 && TargetsDefaultServer()) {
    Accumulate("dns.trrBlacklisted", label.c_str(), "false", 1);
  }
  return false;
}

// Encodes the query, configures a channel and opens it. An error returned from here makes Run
// complete the lookup, so errors may be returned only as long as the channel has not been opened.
bqresult TRR::SendHTTPRequest() {
  // A request cancelled before its turn never opens a channel.
  if (mCancelled) return BQ_ERROR_FAILURE;
  // A, NS, TXT, AAAA and HTTPS queries, in that order.
  if (mType != 1 && mType != 2 && mType != 16 && mType != 28 && mType != 65) {
    return BQ_ERROR_FAILURE;
  }
  if (IsRequestBlocked()) return BQ_ERROR_UNKNOWN_HOST;
  LOG("TRR::SendHTTPRequest resolve %s type %u\n", mHost.c_str(), mType);

  std::string body;
  // The body is the DNS message in wire form: POST uploads it as it is, GET carries it as
  // base64url text.
  bqresult rv =
      EnsurePacket()->BuildQuery(body, mHost, mType, StaticPrefMirrors::network_trr_disable_ECS());
  if (BQ_FAILED(rv)) {
    ReportEncodeError(rv);
    return rv;
  }

  RefPtr<bqIURI> uri;
  rv = BuildServerURI(&uri);
  if (BQ_FAILED(rv)) {
    SetSkipReasonOnce(TRR_BAD_URL);
    LOG("TRR:SendHTTPRequest: NewURI failed!\n");
    return rv;
  }

  const bool useGet = StaticPrefMirrors::network_trr_useGET();
  if (useGet) {
    // Base64url has no characters that need escaping in a query, and leaving out the padding keeps
    // "=" out of the value.
    bqCString encoded;
    BQ_TRY(Base64URLEncodeString(uint32_t(body.size()),
                                 reinterpret_cast<const uint8_t*>(body.data()),
                                 Base64URLEncodePaddingPolicy::OmitPadding, encoded));
    bqCString query;
    BQ_TRY(uri->GetQuery(query));
    bqCString newQuery;
    // An existing query of the server URI is kept: "x=1" becomes "x=1&dns=..." while an empty one
    // becomes "?dns=...".
    if (query.IsEmpty()) {
      newQuery.AssignChars("?dns=");
    } else {
      newQuery.AssignString(query);
      newQuery.AppendChars("&dns=");
    }
    newQuery.AppendString(encoded);
    // Without the question in the query the server would get nothing to answer, so a failed
    // mutation fails the request instead of sending the unchanged URI.
    bqCOMPtr<bqIURIMutator> mutator;
    bqCOMPtr<bqIURI> mutated;
    if (BQ_FAILED(uri->Mutate(getter_AddRefs(mutator))) || BQ_FAILED(mutator->SetQuery(newQuery)) ||
        BQ_FAILED(mutator->Finalize(getter_AddRefs(mutated))) || !mutated) {
      return BQ_ERROR_MALFORMED_URI;
    }
    uri = mutated.get();
    LOG("TRR::SendHTTPRequest GET dns=%s\n", encoded.get());
  }

  bqCOMPtr<bqIChannel> channel;
  if (StaticPrefMirrors::network_trr_use_ohttp()) {
    // The oblivious-HTTP service belongs to the HTTP channel layer, which this build lacks.
    LOG("TRR:SendHTTPRequest: NewChannel failed!\n");
    return BQ_ERROR_FAILURE;
  }
  rv = NewDoHChannel(uri, getter_AddRefs(channel));
  if (BQ_FAILED(rv) || !channel) {
    LOG("TRR:SendHTTPRequest: NewChannel failed!\n");
    return BQ_FAILED(rv) ? rv : BQ_ERROR_FAILURE;
  }

  // The HTTP cache is neither read nor filled, because an answer's lifetime is its DNS TTL, which
  // is handed to the resolver with the result.
  uint32_t loadFlags = bqIRequest::LOAD_ANONYMOUS | bqIRequest::INHIBIT_CACHING |
                       bqIRequest::LOAD_BYPASS_CACHE | kLoadBypassURLClassifier;
  if (mUseFreshConnection) loadFlags |= bqIRequest::LOAD_FRESH_CONNECTION;
  BQ_TRY(channel->SetLoadFlags(loadFlags));

  bqCOMPtr<bqIHttpChannel> http = QueryTo<bqIHttpChannel>(channel);
  if (!http) return BQ_ERROR_UNEXPECTED;
  // The server's own host name must not be looked up over DNS over HTTPS, or that lookup would
  // need the very connection being opened here.
  BQ_TRY(http->SetTRRMode(TRR_DISABLED_MODE));
  const bqDependentCString contentType(RequestContentType());
  BQ_TRY(http->SetRequestHeader(bqDependentCString("Accept"), contentType, false));

  // Credentials belong to the default server, so a server named by a record does not get them.
  if (TargetsDefaultServer()) {
    std::string credentials;
    if (TRRService* service = TRRService::Instance()) {
      (void)service->CurrentCredentials(credentials);  // always succeeds
    }
    if (!credentials.empty()) {
      BQ_TRY(http->SetRequestHeader(bqDependentCString("Authorization"),
                                    bqDependentCString(credentials.c_str()), false));
    }
  }

  bqCOMPtr<bqIHttpChannelInternal> internal = QueryTo<bqIHttpChannelInternal>(channel);
  if (!internal) return BQ_ERROR_UNEXPECTED;
  BQ_TRY(internal->SetInitialRwin(kInitialRwin));
  BQ_TRY(internal->SetIsTRRServiceChannel(true));

  // A connection description prepared earlier is used only if its origin is this URI's host. One
  // for another host is dropped and rebuilt, and a missing one is requested; in both cases this
  // request goes on without it.
  if (TargetsDefaultServer() && StaticPrefMirrors::network_trr_async_connInfo()) {
    if (TRRService* service = TRRService::Instance()) {
      RefPtr<bqHttpConnectionInfo> info = service->DefaultConnectionInfo();
      bqCString serverHost;
      (void)uri->GetAsciiHost(serverHost);  // an empty host matches no connection information
      if (info && info->GetOrigin() == std::string(serverHost.get(), serverHost.Length())) {
        BQ_TRY(internal->SetConnectionInfo(info));
        LOG("TRR::SendHTTPRequest use conn info:%s\n", info->HashKey().c_str());
      } else if (info) {
        service->SetDefaultTRRConnectionInfo(nullptr);
        service->InitTRRConnectionInfo(true);
      } else {
        service->InitTRRConnectionInfo(false);
      }
    }
  }

  if (useGet) {
    BQ_TRY(http->SetRequestMethod(bqDependentCString("GET")));
  } else {
    bqCOMPtr<bqIUploadChannel2> upload = QueryTo<bqIUploadChannel2>(channel);
    if (!upload) return BQ_ERROR_UNEXPECTED;
    bqCOMPtr<bqIInputStream> stream;
    // Copied because body is a local variable, while the channel reads the upload after this
    // function has returned.
    BQ_TRY(BQ_NewByteInputStream(getter_AddRefs(stream), body.data(), body.size(),
                                 bqAssignmentType::Copy));
    BQ_TRY(upload->ExplicitSetUploadStream(stream, contentType, int64_t(body.size()),
                                           bqDependentCString("POST"), false));
  }
  BQ_TRY(SetupTRRServiceChannelInternal(http, useGet, contentType));
  // From here on the listener callbacks finish the lookup. No later step may return an error: Run
  // would report a failure for a query that is still under way.
  BQ_TRY(channel->AsyncOpen(this));

  // Noted only once the request is really open, so a blocked or failed attempt leaves the record's
  // value alone.
  if (mRecord) mRecord->resolverType = ResultResolverKind();

  // 0 means that no timeout was set for this request: the service's value applies, or 1500 ms if
  // the service is gone.
  uint32_t timeout = mTimeoutMs;
  if (timeout == 0) {
    TRRService* service = TRRService::Instance();
    timeout = service ? service->RequestTimeoutMs() : 1500;
  }
  // Notify crashes on a timer that is not mTimeout, so an earlier one is cancelled before it is
  // replaced.
  if (mTimeout) {
    (void)mTimeout->Cancel();  // a cancelled timer has nothing left to report
    mTimeout = nullptr;
  }
  RefPtr<bqTimer> timer = NewTimerObject();
  // If the timer cannot be made or armed, the request still runs, just without a time limit from
  // here.
  if (timer && BQ_SUCCEEDED(timer->InitWithCallback(this, timeout, bqITimer::TYPE_ONE_SHOT))) {
    mTimeout = timer.get();
  }
  // CancelRequest needs the channel to stop the load, and it is kept only once opening has
  // succeeded.
  mChannel = channel;
  return BQ_OK;
}

// Sets the headers particular to DNS over HTTPS. Language and user agent are blanked unless prefs
// let them through, since a resolver needs neither to answer.
bqresult TRR::SetupTRRServiceChannelInternal(bqIHttpChannel* aChannel, bool aUseGet,
                                             const bqACString& aContentType) {
  bqCOMPtr<bqIHttpChannel> channel = aChannel;
  // A GET is left without this directive.
  if (!aUseGet)
    BQ_TRY(channel->SetRequestHeader(bqDependentCString("Cache-Control"),
                                     bqDependentCString("no-store"), false));
  if (!StaticPrefMirrors::network_trr_send_accept_language_headers()) {
    BQ_TRY(channel->SetRequestHeader(bqDependentCString("Accept-Language"), bqDependentCString(""),
                                     false));
  }
  if (!StaticPrefMirrors::network_trr_send_user_agent_headers()) {
    BQ_TRY(
        channel->SetRequestHeader(bqDependentCString("User-Agent"), bqDependentCString(""), false));
  }
  if (StaticPrefMirrors::network_trr_send_empty_accept_encoding_headers()) {
    BQ_TRY(channel->SetEmptyRequestHeader(bqDependentCString("Accept-Encoding")));
  }
  // A failure is only logged, and the request goes out all the same.
  if (BQ_FAILED(channel->SetContentType(aContentType))) {
    LOG("TRR::SetupTRRServiceChannelInternal: couldn't set content-type!\n");
  }
  return BQ_OK;
}

// The channel is touched on the task thread only: a call from another thread queues a task that
// calls this method again over there.
void TRR::CancelRequest(bqresult aStatus) {
  if (mTaskThread && !mTaskThread->IsOnCurrentThread()) {
    (void)mTaskThread->Dispatch(RefPtr<bqIRunnable>(new TRRCancelRunnable(this, aStatus)),
                                bqIEventTarget::DISPATCH_NORMAL);  // a dead thread ran nothing
    return;
  }
  // Only the first cancellation gets past this point. The flag also makes SendHTTPRequest refuse a
  // request that has not been sent yet.
  if (mCancelled.exchange(1)) return;
  // Without a channel the request is either unsent, where the flag is enough, or already stopped,
  // since OnStopRequest takes the channel away.
  if (!mChannel) return;
  SetSkipReasonOnce(TRR_REQ_CANCELLED);
  LOG("TRR: %p canceling Channel %p %s %d status=%x\n", this, mChannel.get(), mHost.c_str(), mType,
      uint32_t(aStatus));
  (void)mChannel->Cancel(aStatus);  // the channel reports the stop with this status
}

bqresult TRR::Notify(bqITimer* aTimer) {
  // Holds because SendHTTPRequest and OnStopRequest cancel a timer whenever they take it out of
  // mTimeout.
  if (aTimer == mTimeout.get()) {
    OnRequestTimeout();
  } else {
    HLV_CRASH("Unknown timer");
  }
  return BQ_OK;
}

// The timer is one-shot and has fired, so it is dropped without a cancel. TRR_TIMEOUT has to be
// set before CancelRequest sets its more general TRR_REQ_CANCELLED.
void TRR::OnRequestTimeout() {
  mTimeout = nullptr;
  SetSkipReasonOnce(TRR_TIMEOUT);
  CancelRequest(BQ_ERROR_NET_TIMEOUT_EXTERNAL);
}

// Only works out why a failed channel failed. It returns BQ_OK even then, and OnStopRequest does
// the completing.
bqresult TRR::OnStartRequest(bqIRequest* aRequest) {
  LOG("TRR::OnStartRequest %p %s %d\n", this, mHost.c_str(), mType);
  bqresult status = BQ_OK;
  // A status that cannot be read counts as a failure and ends in the default case below.
  if (BQ_FAILED(aRequest->GetStatus(&status))) status = BQ_ERROR_FAILURE;
  if (BQ_FAILED(status)) {
    if (RefPtr<bqIOService> io = bqIOService::Instance()) {
      bool offline = false;
      // Sleep and offline state are asked about first, because they explain a failure better than
      // the channel error they cause.
      if (io->IsSleeping()) {
        SetSkipReasonOnce(TRR_SYSTEM_SLEEP_MODE);
      } else if (BQ_SUCCEEDED(io->GetOffline(&offline)) && offline) {
        SetSkipReasonOnce(TRR_BROWSER_IS_OFFLINE);
      }
    }
    switch (status) {
      case BQ_ERROR_NET_TIMEOUT:
      case BQ_ERROR_NET_TIMEOUT_EXTERNAL:
        SetSkipReasonOnce(TRR_NET_TIMEOUT);
        break;
      case BQ_ERROR_OFFLINE:
        SetSkipReasonOnce(TRR_BROWSER_IS_OFFLINE);
        break;
      case BQ_ERROR_NET_RESET:
        SetSkipReasonOnce(TRR_NET_RESET);
        break;
      case BQ_ERROR_UNKNOWN_HOST:
        SetSkipReasonOnce(TRR_CHANNEL_DNS_FAIL);
        break;
      case BQ_ERROR_NET_INTERRUPT:
        SetSkipReasonOnce(TRR_NET_INTERRUPT);
        break;
      case BQ_ERROR_PROXY_CONNECTION_REFUSED:
        SetSkipReasonOnce(TRR_NET_REFUSED);
        break;
      case BQ_ERROR_NET_INADEQUATE_SECURITY:
        SetSkipReasonOnce(TRR_NET_INADEQ_SEQURITY);
        break;
      default:
        SetSkipReasonOnce(TRR_UNKNOWN_CHANNEL_FAILURE);
        break;
    }
  }
  return BQ_OK;
}

// Runs once per piece of the body and appends it to the packet. After one failure mFailed stays
// set: further pieces are refused, and OnStopRequest treats the response as failed even if the
// channel succeeded.
bqresult TRR::OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream, uint64_t aOffset,
                              uint32_t aCount) {
  (void)aRequest, (void)aOffset;
  LOG("TRR:OnDataAvailable %p %s %d failed=%d aCount=%u\n", this, mHost.c_str(), mType, mFailed,
      aCount);
  if (mFailed) return BQ_ERROR_FAILURE;
  bqresult rv = EnsurePacket()->AppendBuffer([&](uint8_t* aBuffer, uint32_t aCapacity) -> int64_t {
    // A piece is taken whole or not at all. With room for 512 bytes and 600 waiting, the answer is
    // -1, since a message cut short must not reach the decoder.
    if (aCount > aCapacity) {
      LOG("DNSPacket::OnDataAvailable:%d fail\n", __LINE__);
      return -1;
    }
    uint32_t read = 0;
    if (BQ_FAILED(aStream->Read(reinterpret_cast<char*>(aBuffer), aCount, &read))) return -1;
    return int64_t(read);
  });
  if (BQ_FAILED(rv)) {
    LOG("TRR::OnDataAvailable:%d fail\n", __LINE__);
    mFailed = true;
    return rv;
  }
  return BQ_OK;
}

// A missing byte reads as 0, which is also a valid value, so callers must check *aPresent before
// they trust the result.
uint8_t TRR::PacketByte(uint32_t aIndex, bool* aPresent) {
  *aPresent = false;
  if (!mPacket) return 0;
  uint8_t value = 0;
  *aPresent = mPacket->ByteAt(aIndex, &value);
  return value;
}

// Picks the skip reason for an answer that did not decode. The server's own response code comes
// first; aStatus decides only if that code is 0 or the header is incomplete.
void TRR::ClassifyDecodeError(bqresult aStatus) {
  bool present = false;
  // Byte 3 of a DNS header holds the response code in its low four bits, and byte 11 is the last
  // of the header, so its presence shows that the header is complete.
  const uint8_t flags = PacketByte(3, &present);
  bool haveHeader = false;
  (void)PacketByte(11, &haveHeader);
  if (present && haveHeader) {
    const uint8_t rcode = flags & 0x0F;
    if (rcode != 0) {
      // 0x83 & 0x0F gives 3, the code for a name that does not exist; 0x82 gives 2, a server
      // failure, which becomes TRR_RCODE_FAIL.
      SetSkipReasonOnce(rcode == 3 ? TRR_NXDOMAIN : TRR_RCODE_FAIL);
      return;
    }
  } else {
    LOG("DNSPacket::GetRCode - packet too small");
  }
  if (aStatus == BQ_ERROR_UNKNOWN_HOST || aStatus == BQ_ERROR_DEFINITIVE_UNKNOWN_HOST) {
    SetSkipReasonOnce(TRR_NO_ANSWERS);
  } else {
    SetSkipReasonOnce(TRR_DECODE_FAILED);
  }
}

// Ends the request: judges the response, makes sure that a failure reaches the resolver, then
// informs the service. Here done means that nothing is left to report, and failure keeps the
// decoder's error for the report at the end.
bqresult TRR::OnStopRequest(bqIRequest* aRequest, bqresult aStatus) {
  LOG("TRR:OnStopRequest %p %s %d failed=%d code=%X\n", this, mHost.c_str(), mType, mFailed,
      uint32_t(aStatus));
  // Taking the channel out of the member leaves a late CancelRequest nothing to cancel, while the
  // local keeps it alive for the timing queries below.
  bqCOMPtr<bqIChannel> channel = std::move(mChannel);
  mChannelStatus = aStatus;
  if (BQ_SUCCEEDED(aStatus)) {
    Accumulate("networking.trrRequestCount", nullptr, mPrivateBrowsing ? "private" : "regular", 1);
  }
  if (bqCOMPtr<bqITimer> timer = std::move(mTimeout)) {
    (void)timer->Cancel();  // a fired or cancelled timer has nothing left to do
  }

  bqresult result = BQ_OK;
  bool done = false;
  bqresult failure = BQ_OK;
  if (BQ_SUCCEEDED(aStatus) && !mFailed) {
    bqCOMPtr<bqIHttpChannel> http = QueryTo<bqIHttpChannel>(aRequest);
    if (!http) {
      result = BQ_ERROR_UNEXPECTED;
      done = true;
    } else {
      bqCString contentType;
      (void)http->GetContentType(contentType);  // unreadable reads as empty, which is accepted
      // A body of another type, such as an HTML page, is refused before its bytes can be read as
      // DNS.
      if (!contentType.IsEmpty() && !EqualsIgnoringASCIICase(contentType, RequestContentType())) {
        LOG("TRR:OnStopRequest %p %s %d wrong content type %s\n", this, mHost.c_str(), mType,
            contentType.get());
        (void)CompleteWithError(BQ_ERROR_UNEXPECTED);  // at most one result, already given
        done = true;
      } else {
        uint32_t httpStatus = 0;
        bqresult rv = http->GetResponseStatus(&httpStatus);
        // Any status but 200 leaves done false and failure at BQ_OK, so the resolver gets
        // BQ_ERROR_UNKNOWN_HOST below.
        if (BQ_FAILED(rv) || httpStatus != 200) {
          SetSkipReasonOnce(TRR_SERVER_RESPONSE_ERR);
          LOG("TRR:OnStopRequest:%d %p rv %x httpStatus %d\n", __LINE__, this, uint32_t(rv),
              httpStatus);
        } else {
          rv = On200Response(channel ? channel.get() : http.get());
          // Success includes a query passed on to a follow-up request; that request then tells the
          // resolver, and this one must not.
          if (BQ_SUCCEEDED(rv)) {
            if (TargetsDefaultServer()) {
              SetSkipReasonOnce(TRR_OK);
              RecordResponseProcessingTime(http);
              RecordHttpVersion(http);
            }
            done = true;
          } else {
            failure = rv;
          }
        }
      }
    }
  }
  // Reached after a channel error, a failed read, a status other than 200 or a decoding error.
  // Only On200Response supplies an error of its own; the rest become BQ_ERROR_UNKNOWN_HOST.
  if (!done) {
    LOG("TRR:OnStopRequest %p status %x mFailed %d\n", this, uint32_t(aStatus), mFailed);
    (void)CompleteWithError(BQ_FAILED(failure) ? failure : BQ_ERROR_UNKNOWN_HOST);
  }
  ReportOutcomeToService(aStatus);
  return result;
}

// An aborted request says nothing about the server's health, and the outcome of a record's own
// server says nothing about the default one.
void TRR::ReportOutcomeToService(bqresult aStatus) {
  if (aStatus == BQ_ERROR_ABORT || !TargetsDefaultServer()) return;
  if (TRRService* service = TRRService::Instance()) service->RecordTRRStatus(this);
}

void TRR::RecordHttpVersion(bqIChannel* aChannel) {
  bqCOMPtr<bqIHttpChannelInternal> internal = QueryTo<bqIHttpChannelInternal>(aChannel);
  if (!internal) {
    LOG("RecordHttpVersion: Failed to QI bqIHttpChannelInternal");
    return;
  }
  uint32_t major = 0;
  if (BQ_FAILED(internal->GetResponseVersion(&major))) {
    LOG("RecordHttpVersion: Failed to get protocol version");
    return;
  }
  // Everything other than 3 and 2 is counted as h_1.
  const char* label = major == 3 ? "h_3" : major == 2 ? "h_2" : "h_1";
  Accumulate("dns.trrHttpVersion", TRRService::ProviderLabel().c_str(), label, 1);
  LOG("RecordHttpVersion: Provider responded using HTTP version: %d", major);
}

// Measures from the last byte received until now. OnStopRequest calls it after On200Response, so
// decoding and the resolver's handling of a delivered answer are included.
void TRR::RecordResponseProcessingTime(bqIChannel* aChannel) {
  bqCOMPtr<bqITimedChannel> timed = QueryTo<bqITimedChannel>(aChannel);
  if (!timed) return;
  TimeStamp end;
  if (BQ_FAILED(timed->GetResponseEnd(&end)) || end.IsNull()) return;
  const double ms = SaturatedMs(DNSNow(), end);
  Accumulate("dns.trrProcessingTime", nullptr, nullptr, int64_t(ms));
  LOG("Processing DoH response took %f ms", ms);
}

// Decodes the body and either delivers the answer or follows an alias. An error returned from here
// has not been reported yet; OnStopRequest passes it to the resolver.
bqresult TRR::On200Response(bqIChannel* aChannel) {
  if (mRecord && !mRecord->IsAddrRecord()) {
    // IsAddrRecord has ruled out the other kind, which makes the cast valid. The origin host is
    // read under the record's lock, and the lock is released before decoding starts.
    auto* typeRecord = static_cast<HostTypeRecord*>(mRecord.get());
    halvane::detail::MutexAutoLock lock(typeRecord->resultsLock);
    if (typeRecord->hasOriginHost) EnsurePacket()->SetOriginHost(typeRecord->originHost);
  }
  AdditionalRecords additional;
  bqresult rv = EnsurePacket()->DohDecode(mHost, mType, mCname,
                                          StaticPrefMirrors::network_trr_allow_rfc1918(),
                                          mAddresses, mTypeResult, additional, mTTL);
  if (BQ_FAILED(rv)) {
    LOG("TRR::On200Response DohDecode %x\n", uint32_t(rv));
    ClassifyDecodeError(rv);
    return rv;
  }
  // Extra records and address hints are stored before completion, because completing an address
  // query moves mRecord and mResolver out and both helpers need them.
  if (StaticPrefMirrors::network_trr_add_additional_records()) CacheAdditionalRecords(additional);
  if (mTypeResult.kind == ByTypeResults::Kind::HTTPS) {
    for (const SVCB& record : mTypeResult.https) StoreIPHintAsDNSRecord(record);
  }
  // Addresses, a TXT query or the absence of an alias settle the matter. Otherwise the answer has
  // only named another host, so the search goes on there.
  if (!mAddresses.addresses.empty() || mType == 16 || mCname.empty()) {
    return CompleteWithResult(aChannel);
  }
  LOG("TRR::On200Response trying CNAME %s", mCname.c_str());
  return FollowCname(aChannel);
}

// Looks for the alias target in the packet at hand before asking the server again. If a leads to
// b, b to c and c has an address, all in one response, the first pass decodes b and finds c, the
// second finds the address, and c becomes the canonical name.
bqresult TRR::FollowCname(bqIChannel* aChannel) {
  bool noAnswer = false;
  std::string target;
  bool ran = false;
  while (mAddresses.addresses.empty() && !mCname.empty() && mCnameLoopsLeft > 0) {
    ran = true;
    // Each step costs one unit of the budget, so aliases that point at each other cannot keep the
    // loop running.
    --mCnameLoopsLeft;
    LOG("TRR::On200Response CNAME %s => %s (%u)\n", mHost.c_str(), mCname.c_str(), mCnameLoopsLeft);
    // DohDecode writes the next alias into mCname while it reads the name asked for, so the two
    // need separate strings.
    target = std::move(mCname);
    mCname.clear();
    LOG("TRR: check for CNAME record for %s within previous response\n", target.c_str());
    AdditionalRecords additional;
    bqresult rv = EnsurePacket()->DohDecode(target, mType, mCname,
                                            StaticPrefMirrors::network_trr_allow_rfc1918(),
                                            mAddresses, mTypeResult, additional, mTTL);
    if (BQ_FAILED(rv)) {
      LOG("TRR::FollowCname DohDecode %x\n", uint32_t(rv));
      ClassifyDecodeError(rv);
      // The target that could not be decoded here is the name a follow-up request will ask for.
      mCname = target;
      // Only a missing answer counts; after any other decoding error the server is asked again,
      // even if it offers recursion.
      noAnswer = rv == BQ_ERROR_UNKNOWN_HOST;
      break;
    }
  }
  if (!noAnswer) {
    // The last target decoded becomes the canonical name of the result. It is empty when the
    // budget was used up before the first pass.
    mCname = ran ? target : std::string();
    // What counts as an answer depends on the query type: addresses for 1 and 28, a TXT result for
    // 16, an HTTPS result for 65.
    const bool answered = (mType == 1 || mType == 28) ? !mAddresses.addresses.empty()
                          : mType == 16
                              ? mTypeResult.kind == ByTypeResults::Kind::TXT
                              : mType == 65 && mTypeResult.kind == ByTypeResults::Kind::HTTPS;
    if (answered) return CompleteWithResult(aChannel);
  }
  bool present = false;
  const uint8_t flags = PacketByte(3, &present);
  bool haveHeader = false;
  (void)PacketByte(11, &haveHeader);
  // Bit 7 of byte 3 says that the server offers recursion. Such a server would have followed the
  // alias itself, so asking it again for the target would bring nothing new.
  const bool ra = present && haveHeader && (flags & 0x80) != 0;
  if (!(present && haveHeader)) LOG("DNSPacket::GetRCode - packet too small");
  LOG("ra = %d", ra);
  if (noAnswer && ra) {
    LOG("TRR::FollowCname not sending another request as RA flag is set.");
    (void)CompleteWithError(BQ_ERROR_UNKNOWN_HOST);  // nobody left means nothing to tell
    // The error has been delivered already; returning it as well would make OnStopRequest treat
    // the request as unfinished.
    return BQ_OK;
  }
  if (mCnameLoopsLeft == 0) {
    LOG("TRR::On200Response CNAME loop, eject!\n");
    return BQ_ERROR_REDIRECT_LOOP;
  }
  LOG("TRR::On200Response CNAME %s => %s (%u)\n", mHost.c_str(), mCname.c_str(), mCnameLoopsLeft);
  // The follow-up gets the remaining budget, so a chain spread over several responses still has
  // one common limit. With 3 steps left here, it may take 3 more, not a full new allowance.
  RefPtr<TRR> followUp =
      new TRR(mResolver, mRecord, mCname, mType, mCnameLoopsLeft, mPrivateBrowsing);
  followUp->SetRole(mRole);
  TRRService* service = TRRService::Instance();
  if (!service) return BQ_ERROR_FAILURE;
  // If dispatching fails, this request still holds the resolver, and OnStopRequest reports the
  // error to it.
  return service->DispatchRequest(followUp);
}

// Delivers the decoded answer. The two durations stay 0 when the channel has no usable stamps.
bqresult TRR::CompleteWithResult(bqIChannel* aChannel) {
  double fetchMs = 0;
  double networkMs = 0;
  if (bqCOMPtr<bqITimedChannel> timed = QueryTo<bqITimedChannel>(aChannel)) {
    TimeStamp asyncOpen, requestStart, responseEnd;
    (void)timed->GetAsyncOpen(&asyncOpen);  // unreadable stamps stay null: not measured
    (void)timed->GetRequestStart(&requestStart);
    (void)timed->GetResponseEnd(&responseEnd);
    // The fetch time runs from opening the channel until now, the network time from sending the
    // request to the last byte. Opened at 0, sent at 10, ended at 30 and now 35 ms gives 35 and
    // 20.
    if (!asyncOpen.IsNull()) fetchMs = SaturatedMs(DNSNow(), asyncOpen);
    if (!responseEnd.IsNull() && !requestStart.IsNull()) {
      networkMs = SaturatedMs(responseEnd, requestStart);
    }
  }
  // TXT and HTTPS answers travel as ByTypeResults with their TTL; the durations are used for
  // address answers only.
  if (mType == 16 || mType == 65) {
    SetSkipReasonOnce(TRR_OK);
    if (mResolver) {
      (void)mResolver->CompleteLookupByType(mRecord, BQ_OK, mTypeResult, mSkipReason, mTTL,
                                            mPrivateBrowsing);
    }
    return BQ_OK;
  }
  RefPtr<AddrInfo> info = new AddrInfo(mHost, mCname, ResolverType(ResultResolverKind()), mType,
                                       std::move(mAddresses.addresses));
  // WithTTL returns a new object, so the durations go onto that one, and they must be set before
  // the resolver shares it.
  info = info->WithTTL(mAddresses.ttl);
  info->SetTrrFetchDurations(fetchMs, networkMs);
  if (!mResolver) return BQ_ERROR_FAILURE;
  SetSkipReasonOnce(TRR_OK);
  // Both references leave the members before the call: a completion attempted during or after it
  // finds no resolver, and the locals keep both objects alive until it returns.
  RefPtr<HostResolverCallbacks> resolver = std::move(mResolver);
  RefPtr<HostRecord> record = std::move(mRecord);
  (void)resolver->CompleteLookup(record, BQ_OK, info, mPrivateBrowsing, mOriginSuffix, mSkipReason,
                                 this);
  return BQ_OK;
}

// Reports a failure at most once; without a resolver it returns an error and does nothing else.
// TRR_FAILED is the general reason, so callers set a more specific one beforehand.
bqresult TRR::CompleteWithError(bqresult aError) {
  if (!mResolver) return BQ_ERROR_FAILURE;
  SetSkipReasonOnce(TRR_FAILED);
  RefPtr<HostResolverCallbacks> resolver = std::move(mResolver);
  RefPtr<HostRecord> record = std::move(mRecord);
  if (mType == 16 || mType == 65) {
    (void)resolver->CompleteLookupByType(record, aError, ByTypeResults(), mSkipReason, 0,
                                         mPrivateBrowsing);
  } else {
    // An address failure still carries an AddrInfo, empty but for host, resolver and type, so the
    // resolver can tell which query failed.
    RefPtr<AddrInfo> info =
        new AddrInfo(mHost, ResolverType(ResultResolverKind()), mType, std::vector<NetAddr>());
    (void)resolver->CompleteLookup(record, aError, info, mPrivateBrowsing, mOriginSuffix,
                                   mSkipReason, this);
  }
  return BQ_OK;
}

// Completes lookups for other names whose addresses came along in the same response. It moves the
// addresses out of aRecords, which must not be used for them afterwards.
void TRR::CacheAdditionalRecords(AdditionalRecords& aRecords) {
  if (!mRecord || !mResolver) return;
  for (auto& [name, entry] : aRecords) {
    if (entry.addresses.empty()) continue;
    // With IPv6 disabled, one address of another family drops the whole entry: a name with one
    // IPv4 and one IPv6 address is skipped, not trimmed.
    if (IsDisableIPv6()) {
      bool foreign = false;
      for (const NetAddr& addr : entry.addresses) {
        if (addr.raw.family != NetAddr::kFamilyInet) foreign = true;
      }
      if (foreign) continue;
    }
    RefPtr<HostRecord> hostRecord;
    // The flags, private-browsing state and origin suffix of the asking record are reused, so the
    // result is filed under the same conditions as the question.
    if (BQ_FAILED(mResolver->FindOrCreateHostRecord(name, std::string(), 0, mRecord->flags, 0,
                                                    mRecord->pb, mRecord->originSuffix,
                                                    &hostRecord))) {
      LOG("Failed to get host record for additional record %s", name.c_str());
      continue;
    }
    RefPtr<AddrInfo> info = new AddrInfo(name, ResolverType(ResultResolverKind()), 1,
                                         std::move(entry.addresses), entry.ttl);
    // The record may be waiting for a lookup of its own. It leaves the queues and its old state is
    // cleared before this answer is counted as a running lookup and completed.
    mResolver->DetachFromQueues(hostRecord);
    hostRecord->ResetLookupState();
    hostRecord->resolving++;
    hostRecord->effectiveTRRMode = mRecord->effectiveTRRMode.load();
    LOG("Completing lookup for additional: %s", name.c_str());
    (void)mResolver->CompleteLookup(hostRecord, BQ_OK, info, mPrivateBrowsing, mOriginSuffix,
                                    TRR_OK, this);
  }
}

// Files the address hints of an HTTPS record as an address answer for its target name. Like the
// additional records, this needs mRecord and mResolver to be still in place.
void TRR::StoreIPHintAsDNSRecord(const SVCB& aRecord) {
  LOG("TRR::StoreIPHintAsDNSRecord [%p] [%s]", this, aRecord.target.c_str());
  if (!mRecord || !mResolver) return;
  std::vector<NetAddr> addresses;
  for (const SvcParamValue& value : aRecord.values) {
    // Hints of both families go into one list. Two IPv4 hints and one IPv6 hint give three
    // addresses, or two when IPv6 is disabled.
    if (value.key == SvcParamKeyIpv4Hint ||
        (value.key == SvcParamKeyIpv6Hint && !IsDisableIPv6())) {
      addresses.insert(addresses.end(), value.ipHints.begin(), value.ipHints.end());
    }
  }
  if (addresses.empty()) return;
  RefPtr<HostRecord> hostRecord;
  // RESOLVE_IP_HINT is added to the flags to mark addresses that came from a hint and not from an
  // address query for the name.
  if (BQ_FAILED(mResolver->FindOrCreateHostRecord(aRecord.target, std::string(), 0,
                                                  mRecord->flags | RESOLVE_IP_HINT, 0, mRecord->pb,
                                                  mRecord->originSuffix, &hostRecord))) {
    LOG("Failed to get host record");
    return;
  }
  mResolver->DetachFromQueues(hostRecord);
  // Hints have no lifetime of their own and take the TTL decoded with the HTTPS answer.
  RefPtr<AddrInfo> info = new AddrInfo(aRecord.target, ResolverType(ResultResolverKind()), 1,
                                       std::move(addresses), mTTL);
  hostRecord->resolving++;
  hostRecord->effectiveTRRMode = mRecord->effectiveTRRMode.load();
  (void)mResolver->CompleteLookup(hostRecord, BQ_OK, info, mPrivateBrowsing, mOriginSuffix, TRR_OK,
                                  this);
}

}  // namespace halvane::net

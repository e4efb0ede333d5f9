// Shared pieces of the DNS-over-HTTPS tests: an "https" protocol handler whose channels record
// the request and answer through an in-test DoH responder (a table of answers, or a forward of
// the DNS message over UDP to a local DNS server), a DNS response builder, a resolver that
// records what the requests hand over, and a fixture with the I/O service and a TRR service whose
// work runs on the test's main thread.
#ifndef VAZAZAR_DNS_TESTS_TRRTESTSUPPORT_H_
#define VAZAZAR_DNS_TESTS_TRRTESTSUPPORT_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/dns/DNSHooks.h"
#include "vazazar/dns/TRR.h"
#include "vazazar/dns/TRRService.h"
#include "vazazar/dns/tests/DnsTestSupport.h"
#include "vazazar/protocol/http/bqIHttpChannel.h"
#include "vazazar/protocol/http/bqIHttpChannelInternal.h"
#include "vazazar/protocol/http/bqITimedChannel.h"
#include "vazazar/protocol/http/bqIUploadChannel2.h"

namespace halvane::net::testing {

// ---- DNS messages

struct DnsRecord {
  std::string name;
  uint16_t type;
  uint32_t ttl;
  std::string rdata;  // raw bytes
};

// The rdata of the common record types.
std::string IPv4Data(const char* aText);
std::string IPv6Data(const char* aText);
std::string NameData(const std::string& aName);
// An HTTPS record: priority, target, and the IPv4 hints as parameter 4.
std::string HTTPSData(uint16_t aPriority, const std::string& aTarget,
                      const std::vector<const char*>& aIPv4Hints);
std::string EncodeName(const std::string& aName);

// A response to aQuery (its id and question copied) with aAnswers; aRcode in the header and the
// RA bit set unless told otherwise.
std::string BuildResponse(const std::string& aQuery, const std::vector<DnsRecord>& aAnswers,
                          uint8_t aRcode = 0, bool aRecursionAvailable = true);
// The name and type asked by aQuery; false for a malformed query.
bool ParseQuestion(const std::string& aQuery, std::string* aName, uint16_t* aType);

// ---- The test channel

struct DoHRequest {
  std::string uri;
  std::string method;
  std::map<std::string, std::string> headers;  // an empty header is kept with an empty value
  std::string body;                            // the POST body
  std::string contentType;                     // the channel's content type at open
  uint32_t loadFlags = 0;
  uint32_t trrMode = 0;
  bool trrServiceChannel = false;
  uint32_t rwin = 0;
  std::string connectionInfo;  // the hash key, when one was set
  std::string message;         // the DNS message: the POST body or the decoded "dns" parameter
};

struct DoHResponse {
  uint32_t status = 200;
  std::string contentType = "application/dns-message";
  std::vector<std::string> chunks;  // the body, one OnDataAvailable each
  bool hold = false;                // answer nothing until the channel is cancelled
  uint32_t httpVersion = 2;
};

using DoHResponder = std::function<DoHResponse(const DoHRequest&)>;

// Answers from a table of (name, type) -> records; names not in the table get NXDOMAIN.
class TableResponder {
 public:
  // aRecursionAvailable: the RA bit of the answer.
  void Add(const std::string& aName, uint16_t aType, std::vector<DnsRecord> aRecords,
           bool aRecursionAvailable = true);
  DoHResponse operator()(const DoHRequest& aRequest) const;

 private:
  std::map<std::pair<std::string, uint16_t>, std::pair<std::vector<DnsRecord>, bool>> mTable;
};

// Forwards the DNS message over UDP to 127.0.0.1:aPort and answers with the server's reply.
DoHResponder ForwardingResponder(uint16_t aPort);

class DoHTestChannel final : public bqIHttpChannel,
                             public bqIHttpChannelInternal,
                             public bqIUploadChannel2,
                             public bqITimedChannel {
 public:
  BQ_DECL_ISUPPORTS

  DoHTestChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo);

  // bqIRequest
  bqresult GetName(bqACString& aName) override;
  bqresult IsPending(bool* aPending) override;
  bqresult GetStatus(bqresult* aStatus) override;
  bqresult Cancel(bqresult aStatus) override;
  bqresult Suspend() override { return BQ_OK; }
  bqresult Resume() override { return BQ_OK; }
  bqresult GetLoadGroup(bqILoadGroup** aLoadGroup) override;
  bqresult SetLoadGroup(bqILoadGroup*) override { return BQ_OK; }
  bqresult GetLoadFlags(uint32_t* aLoadFlags) override;
  bqresult SetLoadFlags(uint32_t aLoadFlags) override;
  bqresult GetCanceledReason(bqACString& aReason) override;
  bqresult SetCanceledReason(const bqACString&) override { return BQ_OK; }
  // bqIChannel
  bqresult GetOriginalURI(bqIURI** aURI) override;
  bqresult SetOriginalURI(bqIURI*) override { return BQ_OK; }
  bqresult GetURI(bqIURI** aURI) override;
  bqresult GetOwner(bqISupports** aOwner) override;
  bqresult SetOwner(bqISupports*) override { return BQ_OK; }
  bqresult GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) override;
  bqresult SetNotificationCallbacks(bqIInterfaceRequestor*) override { return BQ_OK; }
  bqresult GetContentType(bqACString& aContentType) override;
  bqresult SetContentType(const bqACString& aContentType) override;
  bqresult GetContentCharset(bqACString& aCharset) override;
  bqresult SetContentCharset(const bqACString&) override { return BQ_OK; }
  bqresult GetContentLength(int64_t* aLength) override;
  bqresult SetContentLength(int64_t) override { return BQ_OK; }
  bqresult GetLoadInfo(bqILoadInfo** aLoadInfo) override;
  bqresult SetLoadInfo(bqILoadInfo*) override { return BQ_OK; }
  bqresult Open(bqIInputStream**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult AsyncOpen(bqIStreamListener* aListener) override;
  // bqIHttpChannel
  bqresult GetRequestMethod(bqACString& aMethod) override;
  bqresult GetResponseStatus(uint32_t* aStatus) override;
  bqresult GetIsMainDocumentChannel(bool* aValue) override;
  bqresult SetIsMainDocumentChannel(bool) override { return BQ_OK; }
  bqresult GetResponseHeader(const bqACString&, bqACString&) override {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqresult SetResponseHeader(const bqACString&, const bqACString&, bool) override { return BQ_OK; }
  bqresult VisitResponseHeaders(bqIHttpHeaderVisitor*) override { return BQ_OK; }
  bqresult GetOriginalResponseHeader(const bqACString&, bqIHttpHeaderVisitor*) override {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqresult VisitOriginalResponseHeaders(bqIHttpHeaderVisitor*) override { return BQ_OK; }
  bqresult SetRequestMethod(const bqACString& aMethod) override;
  bqresult SetRequestHeader(const bqACString& aHeader, const bqACString& aValue,
                            bool aMerge) override;
  bqresult SetEmptyRequestHeader(const bqACString& aHeader) override;
  // bqIHttpChannelInternal
  bqresult SetInitialRwin(uint32_t aRwin) override;
  bqresult SetIsTRRServiceChannel(bool aValue) override;
  bqresult SetConnectionInfo(bqHttpConnectionInfo* aInfo) override;
  bqresult GetResponseVersion(uint32_t* aMajor) override;
  // bqIUploadChannel2
  bqresult ExplicitSetUploadStream(bqIInputStream* aStream, const bqACString& aContentType,
                                   int64_t aContentLength, const bqACString& aMethod,
                                   bool aStreamHasHeaders) override;
  // bqITimedChannel
  bqresult GetAsyncOpen(TimeStamp* aTime) override;
  bqresult GetRequestStart(TimeStamp* aTime) override;
  bqresult GetResponseEnd(TimeStamp* aTime) override;

  DoHRequest mRequest;

 private:
  ~DoHTestChannel() = default;
  void Deliver();
  void Stop(bqresult aStatus);

  bqCOMPtr<bqIURI> mURI;
  bqCOMPtr<bqILoadInfo> mLoadInfo;
  bqCOMPtr<bqIStreamListener> mListener;
  DoHResponse mResponse;
  bqresult mStatus = BQ_OK;
  bool mPending = false;
  bool mStopped = false;
  TimeStamp mAsyncOpen, mRequestStart, mResponseEnd;
};

// The "https" handler: every channel it makes answers through the current responder and is
// recorded (the requests, in the order they were opened).
class DoHTestHandler final : public bqIProtocolHandler {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  bqresult GetScheme(bqACString& aScheme) override;
  bqresult NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) override;
  bqresult AllowPort(int32_t, const char*, bool* aAllowed) override {
    *aAllowed = false;
    return BQ_OK;
  }

  static DoHTestHandler* Get();
  void SetResponder(DoHResponder aResponder);
  DoHResponse Answer(const DoHRequest& aRequest);
  void Record(const DoHRequest& aRequest);
  std::vector<DoHRequest> Requests();
  void Reset();

 private:
  ~DoHTestHandler() = default;
  halvane::detail::MutexImpl mMutex;
  DoHResponder mResponder;
  std::vector<DoHRequest> mRequests;
};

// ---- What the requests hand over

struct Completion {
  bool byType = false;
  bqresult status = BQ_OK;
  std::string host;
  std::vector<std::string> addresses;
  std::string cname;
  uint32_t ttl = 0;
  uint32_t skipReason = 0;
  uint32_t trrType = 0;
  ByTypeResults results;
  RefPtr<HostRecord> record;
};

class RecordingResolver final : public HostResolverCallbacks {
 public:
  uint32_t AddRef() override { return ++mRefCnt; }
  uint32_t Release() override {
    const uint32_t count = --mRefCnt;
    if (count == 0) delete this;
    return count;
  }
  uint32_t CompleteLookup(HostRecord* aRecord, bqresult aStatus, AddrInfo* aAddrInfo,
                          bool aPrivateBrowsing, const std::string& aOriginSuffix,
                          uint32_t aSkipReason, TRR* aRequest) override;
  uint32_t CompleteLookupByType(HostRecord* aRecord, bqresult aStatus,
                                const ByTypeResults& aResults, uint32_t aSkipReason, uint32_t aTtl,
                                bool aPrivateBrowsing) override;
  bqresult FindOrCreateHostRecord(const std::string& aHost, const std::string& aTrrServer,
                                  uint16_t aType, uint32_t aFlags, uint16_t aAf,
                                  bool aPrivateBrowsing, const std::string& aOriginSuffix,
                                  RefPtr<HostRecord>* aRecord) override;
  bqresult TrrLookupWithLock(HostRecord*, TRR*) override { return BQ_ERROR_FAILURE; }
  void DetachFromQueues(HostRecord*) override {}

  std::vector<Completion> Completions();
  bool WaitFor(size_t aCount);
  // The hosts and flags FindOrCreateHostRecord was asked for.
  std::vector<std::pair<std::string, uint32_t>> Created();

 private:
  ~RecordingResolver() = default;
  std::atomic<uint32_t> mRefCnt{0};
  halvane::detail::MutexImpl mMutex;
  halvane::detail::ConditionVariableImpl mCondition;
  std::vector<Completion> mCompletions;
  std::vector<std::pair<std::string, uint32_t>> mCreated;
};

RefPtr<HostRecord> MakeRecord(const std::string& aHost, uint16_t aType = 0, uint16_t aAf = 0,
                              const std::string& aTrrServer = std::string());

// Telemetry seen through the DNS seam: "metric|key|label" per sample.
std::vector<std::string> Samples();

// The fixture: DnsTest plus the I/O service with the test "https" handler, the recording
// telemetry, and StartService() with the TRR work on the main thread.
class TRRTest : public DnsTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Sets "network.trr.mode" and "network.trr.uri" and starts the service.
  void StartService(int32_t aMode, const char* aURI = "https://doh.test/dns-query");

  RefPtr<bqIOService> mIO;
  RefPtr<TRRService> mService;
  std::optional<halvane::AutoSeamOverride<DNSHooks>> mDNS;
  std::optional<halvane::AutoSeamOverride<TRRHooks>> mTRRHooks;
};

// The recorded telemetry events: "name key=value key=value ...".
std::vector<std::string> Events();

}  // namespace halvane::net::testing

#endif  // VAZAZAR_DNS_TESTS_TRRTESTSUPPORT_H_

/*
 * Provides what the DoH tests run on: DNS message builders, a fake "https" channel with its
 * handler, a resolver that records results, and the fixture that installs them. Opening a channel
 * turns its settings into a DoHRequest, records it in the single shared handler, gets a response
 * from the installed responder and posts the delivery to the current thread. Results end in the
 * recording resolver, whose WaitFor pumps events until enough have arrived. Requests may run on
 * another thread, so the handler, the resolver and the telemetry lists each have a mutex. The
 * fixture must register the handler before a request is sent and shut the service down before
 * removing it.
 */
#include "vazazar/dns/tests/TRRTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelcom/encoding/Base64.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/base/bqSocketTransportService.h"
#include "vazazar/dns/DNSHooks.h"

namespace halvane::net::testing {

namespace {

// Copies by length, so zero bytes inside the text are kept.
std::string Std(const bqACString& aText) { return std::string(aText.get(), aText.Length()); }

// Writes the high byte first, as DNS messages require: 300 becomes 0x01, 0x2C.
void Put16(std::string& aOut, uint16_t aValue) {
  aOut.push_back(char(aValue >> 8));
  aOut.push_back(char(aValue & 0xFF));
}

void Put32(std::string& aOut, uint32_t aValue) {
  Put16(aOut, uint16_t(aValue >> 16));
  Put16(aOut, uint16_t(aValue & 0xFFFF));
}

// Guards both lists below, since requests can report from a thread other than the one reading
// them.
halvane::detail::MutexImpl sTelemetryMutex;
std::vector<std::string> sSamples;
std::vector<std::string> sEvents;

// Stores "metric|key|label", with a null key or label left empty, so a metric with neither ends in
// two bars. The numeric value is dropped, and tests can match only on the text.
void RecordSample(const char* aMetric, const char* aKey, const char* aLabel, int64_t) {
  halvane::detail::MutexAutoLock lock(sTelemetryMutex);
  sSamples.push_back(std::string(aMetric) + "|" + (aKey ? aKey : "") + "|" +
                     (aLabel ? aLabel : ""));
}

void RecordEvent(const char* aName, const std::vector<TRREventExtra>& aExtras) {
  std::string text = aName;
  for (const TRREventExtra& extra : aExtras)
    text += std::string(" ") + extra.key + "=" + extra.value;
  halvane::detail::MutexAutoLock lock(sTelemetryMutex);
  sEvents.push_back(text);
}

}  // namespace

// Returns a copy made under the lock, so a caller can loop over it while more samples arrive.
std::vector<std::string> Samples() {
  halvane::detail::MutexAutoLock lock(sTelemetryMutex);
  return sSamples;
}

std::vector<std::string> Events() {
  halvane::detail::MutexAutoLock lock(sTelemetryMutex);
  return sEvents;
}

// ---- DNS messages

std::string EncodeName(const std::string& aName) {
  // Each label is written after its length and a zero byte ends the name: "a.test" becomes 1, "a",
  // 4, "test", 0. An empty name gives the zero byte alone.
  std::string out;
  size_t start = 0;
  while (start < aName.size()) {
    size_t dot = aName.find('.', start);
    // The last label has no dot after it, so the end of the text stands in for one. Start then
    // moves past the end and the loop finishes.
    if (dot == std::string::npos) dot = aName.size();
    out.push_back(char(dot - start));
    out.append(aName, start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

// inet_pton already writes network byte order, so the four bytes can be used as record data
// directly. Text that does not parse fails the test and yields zero bytes.
std::string IPv4Data(const char* aText) {
  in_addr addr{};
  EXPECT_EQ(1, inet_pton(AF_INET, aText, &addr)) << aText;
  return std::string(reinterpret_cast<const char*>(&addr), 4);
}

std::string IPv6Data(const char* aText) {
  in6_addr addr{};
  EXPECT_EQ(1, inet_pton(AF_INET6, aText, &addr)) << aText;
  return std::string(reinterpret_cast<const char*>(&addr), 16);
}

std::string NameData(const std::string& aName) { return EncodeName(aName); }

// Builds the data of an HTTPS record: priority, target name, then the IPv4 hints as one parameter
// with key 4. Two hints give a parameter length of 8; with no hints the parameter is left out
// entirely.
std::string HTTPSData(uint16_t aPriority, const std::string& aTarget,
                      const std::vector<const char*>& aIPv4Hints) {
  std::string out;
  Put16(out, aPriority);
  out += EncodeName(aTarget);
  if (!aIPv4Hints.empty()) {
    Put16(out, 4);
    Put16(out, uint16_t(4 * aIPv4Hints.size()));
    for (const char* hint : aIPv4Hints) out += IPv4Data(hint);
  }
  return out;
}

// Reads the first question after the 12-byte header, returning false when the message is too
// short. For "a.test" the labels start at offsets 12 and 14, the closing zero is at 19 and the
// type at 20. Compressed names are not followed.
bool ParseQuestion(const std::string& aQuery, std::string* aName, uint16_t* aType) {
  // The shortest question is 5 bytes: a lone zero for the root name, two bytes of type and two of
  // class.
  if (aQuery.size() < 12 + 5) return false;
  size_t i = 12;
  aName->clear();
  while (i < aQuery.size() && aQuery[i] != 0) {
    const size_t length = uint8_t(aQuery[i]);
    // Keeps a length byte that points past the end from passing as a label.
    if (i + 1 + length > aQuery.size()) return false;
    if (!aName->empty()) *aName += '.';
    aName->append(aQuery, i + 1, length);
    i += 1 + length;
  }
  // Covers the closing zero, type and class. It also catches a name with no closing zero, where
  // the loop ended because the message did.
  if (i + 5 > aQuery.size()) return false;
  *aType = uint16_t(uint8_t(aQuery[i + 1]) << 8 | uint8_t(aQuery[i + 2]));
  return true;
}

// Answers a query with its own id and question followed by the given records. Names are written
// out in full each time, and the data of each record must already be in wire form.
std::string BuildResponse(const std::string& aQuery, const std::vector<DnsRecord>& aAnswers,
                          uint8_t aRcode, bool aRecursionAvailable) {
  std::string out;
  out.append(aQuery, 0, 2);   // id
  out.push_back(char(0x81));  // QR, RD
  // The top bit says that recursion is available and the low four bits hold the rcode: recursion
  // with rcode 3 gives 0x83.
  out.push_back(char((aRecursionAvailable ? 0x80 : 0) | (aRcode & 0x0F)));
  // The four counts are one question, the answers, and no authority or additional records.
  Put16(out, 1);
  Put16(out, uint16_t(aAnswers.size()));
  Put16(out, 0);
  Put16(out, 0);
  std::string name;
  uint16_t type = 0;
  EXPECT_TRUE(ParseQuestion(aQuery, &name, &type));
  out += EncodeName(name);
  Put16(out, type);
  Put16(out, 1);
  for (const DnsRecord& record : aAnswers) {
    out += EncodeName(record.name);
    Put16(out, record.type);
    Put16(out, 1);
    Put32(out, record.ttl);
    // The length is taken from the data, so it agrees with what follows even if a test supplies
    // data that does not suit the type.
    Put16(out, uint16_t(record.rdata.size()));
    out += record.rdata;
  }
  return out;
}

void TableResponder::Add(const std::string& aName, uint16_t aType, std::vector<DnsRecord> aRecords,
                         bool aRecursionAvailable) {
  // Adding the same name and type again replaces the earlier entry instead of extending it.
  mTable[{aName, aType}] = {std::move(aRecords), aRecursionAvailable};
}

// Looks up the exact name and type. An unknown pair gets rcode 3 inside an HTTP 200, so a name
// that was added only for type 28 counts as nonexistent for type 1.
DoHResponse TableResponder::operator()(const DoHRequest& aRequest) const {
  std::string name;
  uint16_t type = 0;
  DoHResponse response;
  if (!ParseQuestion(aRequest.message, &name, &type)) {
    // No question could be read, so there is nothing to build a DNS answer from, and the response
    // has no body.
    response.status = 400;
    return response;
  }
  auto entry = mTable.find({name, type});
  if (entry == mTable.end()) {
    response.chunks.push_back(BuildResponse(aRequest.message, {}, 3));
  } else {
    response.chunks.push_back(
        BuildResponse(aRequest.message, entry->second.first, 0, entry->second.second));
  }
  return response;
}

// Passes the question to a DNS server on the loopback address over UDP and returns its reply as
// the HTTP body. Every call opens its own socket, so a late reply to one question cannot be taken
// for the answer to the next.
DoHResponder ForwardingResponder(uint16_t aPort) {
  return [aPort](const DoHRequest& aRequest) {
    DoHResponse response;
    // Set first so that every early return and every failure below reports 502; only a received
    // reply changes it to 200.
    response.status = 502;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return response;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(aPort);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connected, so that a server not listening yet is reported at once.
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) < 0 ||
        send(fd, aRequest.message.data(), aRequest.message.size(), 0) < 0) {
      close(fd);
      return response;
    }
    pollfd wait{fd, POLLIN, 0};
    char buffer[4096];
    // A refused port also ends the wait, because the error makes the socket ready. The receive
    // then fails and the status stays 502.
    if (poll(&wait, 1, int(kHangMs)) == 1) {
      const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
      if (got > 0) {
        response.status = 200;
        response.chunks.push_back(std::string(buffer, size_t(got)));
      }
    }
    close(fd);
    return response;
  };
}

// ---- The test channel

BQ_IMPL_ISUPPORTS(DoHTestChannel, bqIHttpChannel, bqIChannel, bqIRequest, bqIHttpChannelInternal,
                  bqIUploadChannel2, bqITimedChannel)

DoHTestChannel::DoHTestChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo)
    : mURI(aURI), mLoadInfo(aLoadInfo) {
  bqCString spec;
  (void)aURI->GetSpec(spec);  // a URI always has a spec
  mRequest.uri = Std(spec);
  // Stays GET unless SetRequestMethod or an upload stream changes it before the channel is opened.
  mRequest.method = "GET";
}

bqresult DoHTestChannel::GetName(bqACString& aName) {
  aName.AssignString(bqDependentCString(mRequest.uri.c_str()));
  return BQ_OK;
}
bqresult DoHTestChannel::IsPending(bool* aPending) {
  *aPending = mPending;
  return BQ_OK;
}
bqresult DoHTestChannel::GetStatus(bqresult* aStatus) {
  *aStatus = mStatus;
  return BQ_OK;
}
bqresult DoHTestChannel::Cancel(bqresult aStatus) {
  // The first failure is kept; a later Cancel does not replace it.
  if (BQ_SUCCEEDED(mStatus)) mStatus = aStatus;
  // A normal response already has a delivery queued, which will see the failed status and stop. A
  // held one has nothing queued, so its stop must be posted here. It is posted, not called, so the
  // listener is not entered from inside Cancel.
  if (mPending && mResponse.hold) {
    RefPtr<DoHTestChannel> self = this;
    (void)BQ_GetCurrentThread()->Dispatch(
        NewRunnableFunction("DoHTestChannel::Stop", [self] { self->Stop(self->mStatus); }),
        bqIEventTarget::DISPATCH_NORMAL);
  }
  return BQ_OK;
}
bqresult DoHTestChannel::GetLoadGroup(bqILoadGroup** aLoadGroup) {
  *aLoadGroup = nullptr;
  return BQ_OK;
}
bqresult DoHTestChannel::GetLoadFlags(uint32_t* aLoadFlags) {
  *aLoadFlags = mRequest.loadFlags;
  return BQ_OK;
}
bqresult DoHTestChannel::SetLoadFlags(uint32_t aLoadFlags) {
  mRequest.loadFlags = aLoadFlags;
  // The TRR mode sits in bits 3 and 4 of the load flags: flags of 0x18 give mode 3.
  mRequest.trrMode = (aLoadFlags >> 3) & 3;
  return BQ_OK;
}
bqresult DoHTestChannel::GetCanceledReason(bqACString& aReason) {
  aReason.AssignChars("");
  return BQ_OK;
}
// The test channel never redirects, so the original and the current URI are the same.
bqresult DoHTestChannel::GetOriginalURI(bqIURI** aURI) { return GetURI(aURI); }
bqresult DoHTestChannel::GetURI(bqIURI** aURI) {
  bqCOMPtr<bqIURI> uri = mURI;
  *aURI = uri.forget();
  return BQ_OK;
}
bqresult DoHTestChannel::GetOwner(bqISupports** aOwner) {
  *aOwner = nullptr;
  return BQ_OK;
}
bqresult DoHTestChannel::GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) {
  *aCallbacks = nullptr;
  return BQ_OK;
}
bqresult DoHTestChannel::GetContentType(bqACString& aContentType) {
  // The same getter serves both directions: before opening it returns the type of the upload,
  // afterwards that of the response. SetContentType changes only the request's.
  if (mPending || mStopped) {
    aContentType.AssignString(bqDependentCString(mResponse.contentType.c_str()));
  } else {
    aContentType.AssignString(bqDependentCString(mRequest.contentType.c_str()));
  }
  return BQ_OK;
}
bqresult DoHTestChannel::SetContentType(const bqACString& aContentType) {
  mRequest.contentType = Std(aContentType);
  return BQ_OK;
}
bqresult DoHTestChannel::GetContentCharset(bqACString& aCharset) {
  aCharset.AssignChars("");
  return BQ_OK;
}
// The length is always reported as unknown, so a listener can learn the size of the body only from
// the data it receives.
bqresult DoHTestChannel::GetContentLength(int64_t* aLength) {
  *aLength = -1;
  return BQ_OK;
}
bqresult DoHTestChannel::GetLoadInfo(bqILoadInfo** aLoadInfo) {
  bqCOMPtr<bqILoadInfo> info = mLoadInfo;
  *aLoadInfo = info.forget();
  return BQ_OK;
}
bqresult DoHTestChannel::GetRequestMethod(bqACString& aMethod) {
  aMethod.AssignString(bqDependentCString(mRequest.method.c_str()));
  return BQ_OK;
}
bqresult DoHTestChannel::GetResponseStatus(uint32_t* aStatus) {
  // There is no response before AsyncOpen has run, and the status stays readable after the stop,
  // when the listener may still ask for it.
  if (!mPending && !mStopped) return BQ_ERROR_NOT_AVAILABLE;
  *aStatus = mResponse.status;
  return BQ_OK;
}
bqresult DoHTestChannel::GetIsMainDocumentChannel(bool* aValue) {
  *aValue = false;
  return BQ_OK;
}
bqresult DoHTestChannel::SetRequestMethod(const bqACString& aMethod) {
  mRequest.method = Std(aMethod);
  return BQ_OK;
}
bqresult DoHTestChannel::SetRequestHeader(const bqACString& aHeader, const bqACString& aValue,
                                          bool) {
  // An empty value removes the header. To send a header with an empty value a caller must use
  // SetEmptyRequestHeader, which keeps the entry.
  if (aValue.IsEmpty()) {
    mRequest.headers.erase(Std(aHeader));
  } else {
    mRequest.headers[Std(aHeader)] = Std(aValue);
  }
  return BQ_OK;
}
bqresult DoHTestChannel::SetEmptyRequestHeader(const bqACString& aHeader) {
  mRequest.headers[Std(aHeader)] = std::string();
  return BQ_OK;
}
bqresult DoHTestChannel::SetInitialRwin(uint32_t aRwin) {
  mRequest.rwin = aRwin;
  return BQ_OK;
}
bqresult DoHTestChannel::SetIsTRRServiceChannel(bool aValue) {
  mRequest.trrServiceChannel = aValue;
  return BQ_OK;
}
bqresult DoHTestChannel::SetConnectionInfo(bqHttpConnectionInfo* aInfo) {
  mRequest.connectionInfo = aInfo ? aInfo->HashKey() : std::string();
  return BQ_OK;
}
bqresult DoHTestChannel::GetResponseVersion(uint32_t* aMajor) {
  *aMajor = mResponse.httpVersion;
  return BQ_OK;
}
// Takes the whole body from the stream now, so that the tests can look at it later. It also sets
// the method, which is what makes AsyncOpen use the body as the message.
bqresult DoHTestChannel::ExplicitSetUploadStream(bqIInputStream* aStream, const bqACString&,
                                                 int64_t aContentLength, const bqACString& aMethod,
                                                 bool) {
  mRequest.body.resize(size_t(aContentLength));
  uint32_t read = 0;
  BQ_TRY(aStream->Read(mRequest.body.data(), uint32_t(aContentLength), &read));
  // Cuts the body to what was really read if the stream was shorter than announced.
  mRequest.body.resize(read);
  mRequest.method = Std(aMethod);
  return BQ_OK;
}
bqresult DoHTestChannel::GetAsyncOpen(TimeStamp* aTime) {
  *aTime = mAsyncOpen;
  return BQ_OK;
}
bqresult DoHTestChannel::GetRequestStart(TimeStamp* aTime) {
  *aTime = mRequestStart;
  return BQ_OK;
}
bqresult DoHTestChannel::GetResponseEnd(TimeStamp* aTime) {
  *aTime = mResponseEnd;
  return BQ_OK;
}

// Works out the DNS message, records the request, gets the response and only then marks the
// channel as pending. The responder runs inside this call, on the thread that opens the channel.
bqresult DoHTestChannel::AsyncOpen(bqIStreamListener* aListener) {
  mListener = aListener;
  mAsyncOpen = DNSNow();
  if (mRequest.method == "POST") {
    mRequest.message = mRequest.body;
  } else {
    const size_t at = mRequest.uri.find("dns=");
    if (at != std::string::npos) {
      // Skips the 4 characters of "dns=" and then cuts at the next parameter or fragment. If the
      // value does not decode, the message stays empty, and a TableResponder answers it with
      // status 400.
      std::string encoded = mRequest.uri.substr(at + 4);
      const size_t end = encoded.find_first_of("&#");
      if (end != std::string::npos) encoded.resize(end);
      bqTArray<uint8_t> binary;
      if (BQ_SUCCEEDED(Base64URLDecode(bqDependentCString(encoded.c_str()),
                                       Base64URLDecodePaddingPolicy::RejectPadding, binary))) {
        mRequest.message.assign(reinterpret_cast<const char*>(binary.Elements()), binary.Length());
      }
    }
  }
  // Recorded before it is answered, so a request counts even when its response is a failure.
  DoHTestHandler::Get()->Record(mRequest);
  mResponse = DoHTestHandler::Get()->Answer(mRequest);
  mPending = true;
  // The posted task owns a reference, so the channel lives until its delivery even if the caller
  // lets go of it.
  RefPtr<DoHTestChannel> self = this;
  // Delivery is posted so that the listener is never called from inside AsyncOpen.
  if (!mResponse.hold) {
    (void)BQ_GetCurrentThread()->Dispatch(
        NewRunnableFunction("DoHTestChannel::Deliver", [self] { self->Deliver(); }),
        bqIEventTarget::DISPATCH_NORMAL);
  }
  return BQ_OK;
}

// Calls the listener in the order it expects: one start, the chunks, one stop.
void DoHTestChannel::Deliver() {
  if (mStopped) return;
  mRequestStart = DNSNow();
  (void)mListener->OnStartRequest(this);
  // Total size of the chunks already passed on: for chunks of 50 and 3151 bytes the listener sees
  // offsets 0 and 50.
  uint64_t offset = 0;
  for (const std::string& chunk : mResponse.chunks) {
    // Also catches a Cancel made during an earlier callback. The rest of the body is dropped, but
    // the stop below is still sent.
    if (BQ_FAILED(mStatus)) break;
    bqCOMPtr<bqIInputStream> stream;
    ASSERT_EQ(BQ_OK, BQ_NewByteInputStream(getter_AddRefs(stream), chunk.data(), chunk.size(),
                                           bqAssignmentType::Copy));
    const bqresult rv = mListener->OnDataAvailable(this, stream, offset, uint32_t(chunk.size()));
    // A listener that refuses data ends the transfer, and its error becomes the status passed to
    // the stop.
    if (BQ_FAILED(rv)) mStatus = rv;
    offset += chunk.size();
  }
  mResponseEnd = DNSNow();
  Stop(mStatus);
}

// Ends the channel exactly once, however many stops were posted or called.
void DoHTestChannel::Stop(bqresult aStatus) {
  if (mStopped) return;
  // A held response never went through Deliver, so the start is sent here; the listener must get
  // one before its stop.
  if (mResponse.hold) (void)mListener->OnStartRequest(this);
  // The state changes before the callback, so the listener sees a channel that is no longer
  // pending, and a second Stop from inside it returns at once.
  mStopped = true;
  mPending = false;
  // Moving the listener out ends the channel's hold on it, while the local reference keeps it
  // alive during the call.
  bqCOMPtr<bqIStreamListener> listener = std::move(mListener);
  (void)listener->OnStopRequest(this, aStatus);
}

BQ_IMPL_ISUPPORTS(DoHTestHandler, bqIProtocolHandler)

DoHTestHandler* DoHTestHandler::Get() {
  static DoHTestHandler* sHandler = [] {
    auto* handler = new DoHTestHandler();
    // This reference is never released, so the one handler outlives being registered and
    // unregistered by each test.
    handler->AddRef();
    return handler;
  }();
  return sHandler;
}

bqresult DoHTestHandler::GetScheme(bqACString& aScheme) {
  aScheme.AssignChars("https");
  return BQ_OK;
}

bqresult DoHTestHandler::NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) {
  RefPtr<DoHTestChannel> channel = new DoHTestChannel(aURI, aLoadInfo);
  *aResult = static_cast<bqIHttpChannel*>(channel.forget());
  return BQ_OK;
}

void DoHTestHandler::SetResponder(DoHResponder aResponder) {
  halvane::detail::MutexAutoLock lock(mMutex);
  mResponder = std::move(aResponder);
}

// Copies the responder under the lock and calls it after releasing the lock. A responder can
// therefore wait for a server, or use the handler itself, without blocking other threads. With
// none installed the answer is a 500.
DoHResponse DoHTestHandler::Answer(const DoHRequest& aRequest) {
  DoHResponder responder;
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    responder = mResponder;
  }
  if (!responder) {
    DoHResponse none;
    none.status = 500;
    return none;
  }
  return responder(aRequest);
}

void DoHTestHandler::Record(const DoHRequest& aRequest) {
  halvane::detail::MutexAutoLock lock(mMutex);
  mRequests.push_back(aRequest);
}

std::vector<DoHRequest> DoHTestHandler::Requests() {
  halvane::detail::MutexAutoLock lock(mMutex);
  return mRequests;
}

// Called at both ends of every test, because the handler is shared by the whole process and would
// carry requests and responder over to the next one.
void DoHTestHandler::Reset() {
  halvane::detail::MutexAutoLock lock(mMutex);
  mRequests.clear();
  mResponder = nullptr;
}

// ---- The recording resolver

uint32_t RecordingResolver::CompleteLookup(HostRecord* aRecord, bqresult aStatus,
                                           AddrInfo* aAddrInfo, bool, const std::string&,
                                           uint32_t aSkipReason, TRR*) {
  Completion completion;
  completion.status = aStatus;
  completion.skipReason = aSkipReason;
  completion.record = aRecord;
  // A failed lookup may come without address information; the completion then keeps its default
  // host, TTL and empty address list.
  if (aAddrInfo) {
    completion.host = aAddrInfo->Hostname();
    completion.cname = aAddrInfo->CanonicalHostname();
    completion.ttl = aAddrInfo->TTL();
    completion.trrType = aAddrInfo->TrrType();
    for (const NetAddr& addr : aAddrInfo->Addresses()) {
      char text[NetAddr::kIPv6TextSize];
      if (addr.WriteAddressText(text, sizeof(text))) completion.addresses.push_back(text);
    }
  }
  halvane::detail::MutexAutoLock lock(mMutex);
  mCompletions.push_back(std::move(completion));
  // Wakes a WaitFor on another thread. Waiting on this same thread needs no signal, as it rechecks
  // the count after each event.
  mCondition.notify_all();
  return 0;
}

uint32_t RecordingResolver::CompleteLookupByType(HostRecord* aRecord, bqresult aStatus,
                                                 const ByTypeResults& aResults,
                                                 uint32_t aSkipReason, uint32_t aTtl, bool) {
  Completion completion;
  // Marks a result for a record type, so that tests can tell it from an address result in the same
  // list.
  completion.byType = true;
  completion.status = aStatus;
  completion.skipReason = aSkipReason;
  completion.ttl = aTtl;
  completion.results = aResults;
  completion.record = aRecord;
  halvane::detail::MutexAutoLock lock(mMutex);
  mCompletions.push_back(std::move(completion));
  mCondition.notify_all();
  return 0;
}

bqresult RecordingResolver::FindOrCreateHostRecord(const std::string& aHost, const std::string&,
                                                   uint16_t aType, uint32_t aFlags, uint16_t aAf,
                                                   bool, const std::string&,
                                                   RefPtr<HostRecord>* aRecord) {
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    // Only notes what was asked for. Nothing is looked up or cached, and each call returns a new
    // record, so asking twice for a host shows up as two entries.
    mCreated.emplace_back(aHost, aFlags);
  }
  *aRecord = MakeRecord(aHost, aType, aAf);
  return BQ_OK;
}

std::vector<Completion> RecordingResolver::Completions() {
  halvane::detail::MutexAutoLock lock(mMutex);
  return mCompletions;
}

std::vector<std::pair<std::string, uint32_t>> RecordingResolver::Created() {
  halvane::detail::MutexAutoLock lock(mMutex);
  return mCreated;
}

// Waits until the total number of completions reaches aCount, and returns false if that takes
// longer than kHangMs. Completions that arrived before the call count too.
bool RecordingResolver::WaitFor(size_t aCount) {
  constexpr int64_t kPollTicks = 10 * 1000 * 1000;
  const TimeStamp start = TimeStamp::Now();
  for (;;) {
    {
      halvane::detail::MutexAutoLock lock(mMutex);
      if (mCompletions.size() >= aCount) return true;
      if (TimeStamp::Now() - start > SecondsToTicks(kHangMs / 1000)) return false;
    }
    // The answers may come from this thread's events or from another thread.
    if (!ProcessNextEventOn(nullptr, false)) {
      halvane::detail::MutexAutoLock lock(mMutex);
      // The count is checked again because a completion may have come in since the lock was
      // released. The wait is short because an event posted to this thread does not signal the
      // condition.
      if (mCompletions.size() < aCount) (void)mCondition.wait_for(mMutex, kPollTicks);
    }
  }
}

RefPtr<HostRecord> MakeRecord(const std::string& aHost, uint16_t aType, uint16_t aAf,
                              const std::string& aTrrServer) {
  HostRecordKey key;
  key.host = aHost;
  key.type = aType;
  key.af = aAf;
  key.trrServer = aTrrServer;
  // The record's class must match its key: type 0 stands for addresses, and anything else gets a
  // by-type record.
  if (aType == 0) return RefPtr<HostRecord>(new HostAddrRecord(key));
  return RefPtr<HostRecord>(new HostTypeRecord(key));
}

// ---- The fixture

void TRRTest::SetUp() {
  DnsTest::SetUp();
  {
    halvane::detail::MutexAutoLock lock(sTelemetryMutex);
    // The lists are shared by the whole process, so samples from an earlier test would otherwise
    // be counted in this one.
    sSamples.clear();
    sEvents.clear();
  }
  // Starts from the hooks now in force and replaces a single one, leaving the others as they were.
  // TearDown undoes this by resetting the override.
  DNSHooks hooks = GetDNSHooks();
  hooks.accumulate = RecordSample;
  mDNS.emplace(DNSSeam(), hooks);
  TRRHooks trr = GetTRRHooks();
  trr.recordEvent = RecordEvent;
  mTRRHooks.emplace(TRRSeam(), trr);
  TRRService::ResetHostsFileRequestedForTesting();
  mIO = bqIOService::GetInstance();
  ASSERT_TRUE(mIO);
  DoHTestHandler::Get()->Reset();
  ASSERT_EQ(BQ_OK, mIO->RegisterProtocolHandler(bqDependentCString("https"), DoHTestHandler::Get(),
                                                0, 443));
}

// Writes the preferences before Init, so the service starts with them, and chooses the main thread
// before Init too. The requests then run from the events that WaitFor pumps.
void TRRTest::StartService(int32_t aMode, const char* aURI) {
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.trr.mode", aMode));
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.trr.uri", bqDependentCString(aURI)));
  mService = new TRRService();
  mService->UseMainThreadForTasks();
  ASSERT_EQ(BQ_OK, mService->Init(false));
}

void TRRTest::TearDown() {
  // Some tests never start a service.
  if (mService) {
    (void)mService->Observe(nullptr, "kelcom-shutdown-threads", nullptr);
    mService = nullptr;
  }
  // Runs what the shutdown left queued while the handler is still registered. The limit of 1000
  // keeps an event that posts itself again from hanging the test.
  for (int i = 0; i < 1000 && ProcessNextEventOn(nullptr, false); ++i) {
  }
  // SetUp may have stopped before it had the I/O service, and then there is nothing to unregister.
  if (mIO) {
    (void)mIO->UnregisterProtocolHandler(bqDependentCString("https"));
    // The socket thread reads the I/O service's state; it is joined before the service goes (a
    // final shutdown alone leaves the join to "kelcom-shutdown-threads", which no test sends).
    ShutdownSocketTransportService(false);
    ShutdownSocketTransportService(true);
    mIO = nullptr;
  }
  DoHTestHandler::Get()->Reset();
  TRRService::SetBlocklistClockForTesting(nullptr);
  // The overrides are removed in the reverse order of their installation, after the threads that
  // could still call them have been shut down.
  mTRRHooks.reset();
  mDNS.reset();
  DnsTest::TearDown();
}

}  // namespace halvane::net::testing

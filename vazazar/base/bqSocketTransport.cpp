/*
 * Runs one socket connection from name lookup through connect to byte transfer, and offers it as
 * an input and an output stream embedded in the transport. Opening a stream posts a connect event;
 * OnSocketEvent then drives ResolveHost and InitiateSocket on the socket thread, and OnSocketReady
 * finishes the connect and wakes the stream waiters. A failure lands in mCondition, after which
 * OnSocketDetached either lets RecoverFromError start another attempt or hands the failure to both
 * streams. mLock covers what other threads share with this work: the descriptor and its use count,
 * the timeouts, the sink and the streams' own status.
 */
#include "vazazar/base/bqSocketTransport.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/bqPipe.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/win/ws2_32.h"
#include "vazazar/base/LocalNetworkAccess.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/base/bqISocketProvider.h"
#include "vazazar/dns/DNSService.h"

namespace halvane::net {

namespace {

LazyLogModuleHandle sSocketLog("bqSocketTransport");
#define SOCKET_LOG(...) HLV_LOG(sSocketLog, LogLevel::Debug, __VA_ARGS__)
#define SOCKET_LOG1(...) HLV_LOG(sSocketLog, LogLevel::Error, __VA_ARGS__)

constexpr uint16_t kNoTimeout = bqSocketHandler::kNoTimeout;

// One event of a transport to its socket thread; a TRR connection's events are dispatched ahead
// of ordinary work.
class bqSocketEvent final : public bqIRunnable, public bqIRunnablePriority {
 public:
  bqSocketEvent(bqSocketTransport* aTransport, uint32_t aType, bqresult aStatus,
                bqISupports* aParam, std::function<void()>&& aTask)
      : mTransport(aTransport),
        mType(aType),
        mStatus(aStatus),
        mParam(aParam),
        mTask(std::move(aTask)) {}

  // The object has two interface bases at different addresses, so each branch must cast to the
  // base that was asked for. A bqISupports query gets the runnable base, which keeps the identity
  // pointer the same on each query.
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (aIID.Equals(bqIRunnablePriority::kIID)) {
      AddRef();
      *aResult = static_cast<bqIRunnablePriority*>(this);
      return BQ_OK;
    }
    if (aIID.Equals(bqIRunnable::kIID) || aIID.Equals(bqISupports::kIID)) {
      AddRef();
      *aResult = static_cast<bqIRunnable*>(this);
      return BQ_OK;
    }
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override {
    const uint64_t count = --mRefCnt;
    if (count == 0) {
      delete this;
      return 0;
    }
    return uint32_t(count);
  }

  bqresult Run() override {
    // The task is moved out, so a second Run would pass an empty function. OnSocketEvent tests for
    // that before it calls the task.
    mTransport->OnSocketEvent(mType, mStatus, mParam, std::move(mTask));
    return BQ_OK;
  }
  // The priority is worked out when the queue asks, not when the event is made, so it follows what
  // the transport answers at that moment.
  bqresult GetPriority(uint32_t* aPriority) override {
    *aPriority = PRIORITY_NORMAL + (mTransport->IsTRRConnection() ? 1 : 0);
    return BQ_OK;
  }

 private:
  ~bqSocketEvent() = default;
  std::atomic<uint64_t> mRefCnt{0};
  // This strong reference keeps the transport alive from posting until the event is destroyed,
  // even if the last outside user lets go in between.
  RefPtr<bqSocketTransport> mTransport;
  uint32_t mType;
  bqresult mStatus;
  bqCOMPtr<bqISupports> mParam;
  std::function<void()> mTask;
};

// Delivers transport status on another thread.
class TransportEventSinkProxy final : public bqITransportEventSink {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  TransportEventSinkProxy(bqITransportEventSink* aSink, bqIEventTarget* aTarget)
      : mSink(aSink), mTarget(aTarget) {}
  bqresult OnTransportStatus(bqITransport* aTransport, bqresult aStatus, int64_t aProgress,
                             int64_t aProgressMax) override {
    // The closure takes its own references to sink and transport, because the proxy may be
    // replaced by SetEventSink, and released, before the target thread runs it. The result
    // returned here is that of the dispatch, not the sink's answer.
    RefPtr<bqITransportEventSink> sink = mSink;
    RefPtr<bqITransport> transport(aTransport);
    return mTarget->Dispatch(
        NewRunnableFunction("TransportStatus",
                            [sink, transport, aStatus, aProgress, aProgressMax] {
                              // The sink's answer has no one to go to.
                              (void)sink->OnTransportStatus(transport, aStatus, aProgress,
                                                            aProgressMax);
                            }),
        bqIEventTarget::DISPATCH_NORMAL);
  }

 private:
  ~TransportEventSinkProxy() = default;
  RefPtr<bqITransportEventSink> mSink;
  RefPtr<bqIEventTarget> mTarget;
};
BQ_IMPL_ISUPPORTS(TransportEventSinkProxy, bqITransportEventSink)

bool IsSocksType(const bqCString& aType) {
  // An exact match on the two SOCKS layer names. Init uses it to demand proxy information, and
  // BuildSocket to decide which layer consumes that information.
  return aType.EqualsLiteral("socks") || aType.EqualsLiteral("socks4");
}

// Closes a descriptor after pushing the shutdown step, as every descriptor of a transport is.
void CloseDescriptor(KTFileDesc* aFd) {
  (void)KT_Shutdown(aFd, KT_SHUTDOWN_BOTH);  // a socket that never connected cannot shut down
  (void)KT_Close(aFd);                       // nothing is left to report to
}

// The set takes '$', '+' and '_' besides letters, digits, dots and hyphens. A colon is not in it,
// so an IPv6 literal such as "::1" fails here and is left to the address parser in
// IsValidHostName.
bool IsAsciiHostChar(char aChar) {
  return (aChar >= 'a' && aChar <= 'z') || (aChar >= 'A' && aChar <= 'Z') ||
         (aChar >= '0' && aChar <= '9') || aChar == '.' || aChar == '-' || aChar == '$' ||
         aChar == '+' || aChar == '_';
}

}  // namespace

// Folds the runtime's error codes into the few results the transport acts on; a code without a
// case becomes BQ_ERROR_FAILURE. The grouping steers retries: an unreachable network becomes
// BQ_ERROR_CONNECTION_REFUSED, which RecoverFromError accepts as a reason to try the next address,
// while BQ_ERROR_FAILURE ends the attempt.
bqresult ErrorAccordingToKerntime(int32_t aErrorCode) {
  bqresult rv;
  switch (aErrorCode) {
    case KT_OUT_OF_MEMORY_ERROR:
    case KT_INSUFFICIENT_RESOURCES_ERROR:
    case -5971:  // process descriptor table full
    case -5970:  // system descriptor table full
      rv = BQ_ERROR_OUT_OF_MEMORY;
      break;
    case KT_WOULD_BLOCK_ERROR:
      rv = BQ_BASE_STREAM_WOULD_BLOCK;
      break;
    case KT_IO_TIMEOUT_ERROR:
    case KT_CONNECT_TIMEOUT_ERROR:
      rv = BQ_ERROR_NET_TIMEOUT;
      break;
    // These join the refused case because they all say that this address cannot be reached, while
    // another address of the same host still might be.
    case KT_ADDRESS_NOT_AVAILABLE_ERROR:
    case KT_CONNECT_REFUSED_ERROR:
    case KT_NETWORK_UNREACHABLE_ERROR:
    case KT_NO_ACCESS_RIGHTS_ERROR:
    case KT_HOST_UNREACHABLE_ERROR:
      rv = BQ_ERROR_CONNECTION_REFUSED;
      break;
    case KT_ADDRESS_NOT_SUPPORTED_ERROR:
      rv = BQ_ERROR_SOCKET_ADDRESS_NOT_SUPPORTED;
      break;
    case -5983:  // bad address
      rv = BQ_ERROR_UNKNOWN_HOST;
      break;
    case KT_ADDRESS_IN_USE_ERROR:
      rv = BQ_ERROR_SOCKET_ADDRESS_IN_USE;
      break;
    // An end of file or an aborted connection counts as a reset. OnSocketDetached looks for this
    // result to mark the address unusable when no byte had been sent.
    case KT_CONNECT_RESET_ERROR:
    case -5938:  // end of file
    case KT_CONNECT_ABORTED_ERROR:
      rv = BQ_ERROR_NET_RESET;
      break;
    case KT_NO_DEVICE_SPACE_ERROR:
      rv = BQ_ERROR_FILE_NO_DEVICE_SPACE;
      break;
    case KT_IS_DIRECTORY_ERROR:
      rv = BQ_ERROR_FILE_IS_DIRECTORY;
      break;
    case KT_LOOP_ERROR:
      rv = BQ_ERROR_FILE_UNRESOLVABLE_SYMLINK;
      break;
    case KT_NAME_TOO_LONG_ERROR:
      rv = BQ_ERROR_FILE_NAME_TOO_LONG;
      break;
    case KT_FILE_NOT_FOUND_ERROR:
      rv = BQ_ERROR_FILE_NOT_FOUND;
      break;
    case KT_NOT_DIRECTORY_ERROR:
      rv = BQ_ERROR_FILE_NOT_DIRECTORY;
      break;
    case KT_READ_ONLY_FILESYSTEM_ERROR:
      rv = BQ_ERROR_FILE_READ_ONLY;
      break;
    default:
      // The TLS library's own codes join here once the TLS layer exists.
      rv = BQ_ERROR_FAILURE;
      break;
  }
  SOCKET_LOG("ErrorAccordingToKerntime [in=%d out=%x]\n", aErrorCode, unsigned(rv));
  return rv;
}

// Accepts a name of at most 253 characters made of plain host characters, or else anything that
// parses as an address literal. "example.test" passes in the loop; "::1" stops at the first colon
// and passes through ParseNetAddr. An empty name has no character to reject and is accepted.
bool IsValidHostName(const bqACString& aHost) {
  if (aHost.Length() > 253) return false;
  bool plain = true;
  for (size_t i = 0; i < aHost.Length(); ++i) {
    if (!IsAsciiHostChar(aHost.BeginReading()[i])) {
      plain = false;
      break;
    }
  }
  if (plain) return true;
  NetAddr addr;
  return BQ_SUCCEEDED(ParseNetAddr(std::string(aHost.BeginReading(), aHost.Length()), 0, &addr));
}

// ---- bqSocketTransport -------------------------------------------------------------------

bqresult bqSocketTransport::QueryInterface(const bqIID& aIID, void** aResult) {
  // Each interface lives in a different base of the object, so the pointer must come from the
  // matching cast before it is stored as void*. The reference is added only once an interface has
  // been found.
  void* found = nullptr;
  if (aIID.Equals(bqISocketTransport::kIID) || aIID.Equals(bqITransport::kIID) ||
      aIID.Equals(bqISupports::kIID)) {
    found = static_cast<bqISocketTransport*>(this);
  } else if (aIID.Equals(bqIDNSListener::kIID)) {
    found = static_cast<bqIDNSListener*>(this);
  } else if (aIID.Equals(bqSocketHandler::kIID)) {
    found = static_cast<bqSocketHandler*>(this);
  }
  if (!found) {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  AddRef();
  *aResult = found;
  return BQ_OK;
}

uint32_t bqSocketTransport::AddRef() { return uint32_t(++mRefCnt); }

uint32_t bqSocketTransport::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    // The count is put back to one before the destructor runs, so that a temporary AddRef and
    // Release during destruction goes to two and back to one instead of reaching zero again and
    // deleting twice.
    mRefCnt = 1;
    delete this;
    return 0;
  }
  return uint32_t(count);
}

bqSocketTransport::bqSocketTransport()
    : mSocketTransportService(bqSocketTransportService::GetOrCreate()),
      mInput(this),
      mOutput(this) {
  mCondition = BQ_OK;
  mPollFlags = 0;
  mPollTimeout = kNoTimeout;
  SOCKET_LOG("creating bqSocketTransport @%p\n", this);
}

bqSocketTransport::~bqSocketTransport() {
  // A transport that is still attached must not be destroyed, since the socket service would be
  // left holding a dead handler. OnSocketDetached clears the flag.
  HLV_RELEASE_ASSERT(!mAttached);
  SOCKET_LOG("destroying bqSocketTransport @%p\n", this);
  mDetachCallback = nullptr;
  if (mFD) {
    // Never attached (the streams were never opened): nothing else holds it.
    CloseDescriptor(mFD);
    mFD = nullptr;
  }
}

bool bqSocketTransport::IsNetTearingDown() const {
  bqIOService* io = bqIOService::Instance();
  return io && io->IsNetTearingDown();
}

bool bqSocketTransport::IsOffline() const {
  bool offline = false;
  // When the service cannot tell its state, the transport counts as online and goes on to try the
  // connection.
  if (mSocketTransportService && BQ_FAILED(mSocketTransportService->GetOffline(&offline))) {
    return false;
  }
  return offline;
}

bqresult bqSocketTransport::Init(const std::vector<bqCString>& aTypes, const bqACString& aHost,
                                 uint16_t aPort, const bqACString& aRouteHost, uint16_t aRoutePort,
                                 bqProxyInfo* aProxyInfo, bqIDNSRecord* aDnsRecord) {
  // A record supplied by the caller replaces the lookup: ResolveHost then skips DNS and the
  // addresses are taken from this record. If it does not offer the address interface, the flag
  // stays set but mDNSRecord stays empty.
  if (aDnsRecord) {
    mExternalDNSResolution = true;
    bqCOMPtr<bqIDNSAddrRecord> record;
    if (BQ_SUCCEEDED(CallQueryInterface(aDnsRecord, getter_AddRefs(record)))) {
      mDNSRecord = record;
      RefreshTRRFields();
    }
  }
  // The origin and the host to connect to are kept apart. With a route, mHost and mPort name the
  // route, while the origin is what BuildSocket normally gives to the socket layers. For origin
  // a.test:443 routed to b.test:8443, mHost is b.test and mOriginHost is a.test.
  mOriginHost = aHost;
  mOriginPort = aPort;
  if (!aRouteHost.IsEmpty()) {
    mHost = aRouteHost;
    mPort = aRoutePort;
  } else {
    mHost = aHost;
    mPort = aPort;
  }

  const char* proxyType = nullptr;
  if (aProxyInfo) {
    mHttpsProxy = aProxyInfo->IsHttps();
    mProxyInfo = aProxyInfo;
    mProxyPort = uint16_t(aProxyInfo->Port());
    mProxyHost = aProxyInfo->Host();
    // HTTP, HTTPS and direct proxies add no socket layer of their own; only the other kinds name
    // one. The proxy host and port have been stored above in either case.
    if (!aProxyInfo->IsHttp() && !aProxyInfo->IsHttps() && !aProxyInfo->IsDirect()) {
      proxyType = aProxyInfo->Type();
    }
  } else {
    mProxyInfo = nullptr;
  }

  SOCKET_LOG1("bqSocketTransport::Init [this=%p host=%s:%hu origin=%s:%d proxy=%s:%hu]\n", this,
              mHost.get(), mPort, mOriginHost.get(), int(mOriginPort), mProxyHost.get(),
              mProxyPort);

  const size_t count = aTypes.size() + (proxyType ? 1 : 0);
  // With no types mTypes stays empty, which BuildSocket reads as a request for a plain TCP socket.
  if (count == 0) return BQ_OK;
  mTypes.reserve(count);
  // The proxy layer has to come first: BuildSocket lets the first type create the socket and
  // pushes the later ones on top. With proxy type "socks" and a caller type T the list is "socks",
  // T, so T talks through the proxy.
  if (proxyType) mTypes.emplace_back(proxyType);
  for (const bqCString& type : aTypes) mTypes.push_back(type);

  for (const bqCString& type : mTypes) {
    // A SOCKS type reads the proxy's flags; without a proxy there are none to read.
    if (IsSocksType(type) && !mProxyInfo) return BQ_ERROR_INVALID_ARG;
    bqCOMPtr<bqISocketProvider> provider;
    // The provider is fetched here only to find out whether it exists, so an unknown type fails in
    // Init rather than in the middle of a connect. BuildSocket asks for it again.
    BQ_TRY(GetSocketProviderHooks().getSocketProvider(type, getter_AddRefs(provider)));
    if (IsSocksType(type)) {
      mProxyTransparent = true;
      // With this flag the proxy does the name lookup. ResolveHost then skips DNS, and BuildSocket
      // hands the SOCKS layer the host name instead of relying on an address.
      if (mProxyInfo->Flags() & bqProxyInfo::TRANSPARENT_PROXY_RESOLVES_HOST) {
        mProxyTransparentResolvesHost = true;
      }
    }
  }
  return BQ_OK;
}

// Adopts a socket that is already connected. The state starts at transferring, so neither lookup
// nor connect follows; the posted event brings InitiateSocket to find mFD set and attach it. Both
// arguments must be non-null, and the transport takes over closing the descriptor.
bqresult bqSocketTransport::InitWithConnectedSocket(KTFileDesc* aFd, const NetAddr* aAddr) {
  if (!aFd || !aAddr) return BQ_ERROR_INVALID_ARG;
  std::string text;
  if (!aAddr->ToAddressString(text)) text.clear();
  mHost.AssignChars(text.c_str(), text.size());
  uint16_t port = 0;
  if (aAddr->Family() == NetAddr::kFamilyInet || aAddr->Family() == NetAddr::kFamilyInet6) {
    // Other address families carry no port, so it stays zero for them, as it does when reading the
    // port fails.
    if (BQ_FAILED(aAddr->PortHostOrder(&port))) port = 0;
  }
  mPort = port;
  mNetAddr = *aAddr;
  mPollFlags = KT_POLL_READ | KT_POLL_WRITE | KT_POLL_EXCEPT;
  mState = STATE_TRANSFERRING;
  KTNetAddr self;
  if (KT_GetSockName(aFd, &self) == KT_SUCCESS) {
    mSelfAddr = NetAddr(self);
    mSelfAddrIsSet = true;
  }
  mNetAddrIsSet = true;
  {
    detail::MutexAutoLock lock(mLock);
    mFD = aFd;
    // The count of one is the transport's own hold on the descriptor, which OnSocketDetached gives
    // back. Each GetFD_Locked adds another.
    mFDRefCount = 1;
    mFDConnected = true;
    mPollTimeout = mTimeouts[TIMEOUT_READ_WRITE];
  }
  KTSocketOptionData opt;
  opt.option = KT_SockOpt_Nonblocking;
  opt.value.non_blocking = 1;
  (void)KT_SetSocketOption(aFd, &opt);  // an accepted socket is non-blocking already
  SOCKET_LOG("bqSocketTransport::InitWithConnectedSocket [this=%p addr=%s:%hu]\n", this,
             mHost.get(), mPort);
  return PostEvent(MSG_RETRY_INITIATE_SOCKET);
}

bqresult bqSocketTransport::PostEvent(uint32_t aType, bqresult aStatus, bqISupports* aParam,
                                      std::function<void()>&& aTask) {
  SOCKET_LOG("bqSocketTransport::PostEvent [this=%p type=%u status=%x param=%p]\n", this, aType,
             unsigned(aStatus), aParam);
  // Without a socket service nothing could run the event, so the caller gets an error and any task
  // passed in is not run.
  if (!mSocketTransportService) return BQ_ERROR_NOT_INITIALIZED;
  RefPtr<bqIRunnable> event = new bqSocketEvent(this, aType, aStatus, aParam, std::move(aTask));
  return mSocketTransportService->Dispatch(std::move(event), bqIEventTarget::DISPATCH_NORMAL);
}

// Each value is replaced only if the record can answer for it; a failed query leaves the earlier
// value in place.
void bqSocketTransport::RefreshTRRFields() {
  if (!mDNSRecord) return;
  bool trr = false;
  if (BQ_SUCCEEDED(mDNSRecord->IsTRR(&trr))) mResolvedByTRR = trr;
  uint32_t value = 0;
  if (BQ_SUCCEEDED(mDNSRecord->GetEffectiveTRRMode(&value))) mEffectiveTRRMode = value;
  if (BQ_SUCCEEDED(mDNSRecord->GetTrrSkipReason(&value))) mTRRSkipReason = value;
}

// The state machine of the transport. A step stores its result in mCondition, and the check after
// the switch handles a failure from any of them in one place, so a new case should report failure
// the same way rather than detach by itself.
void bqSocketTransport::OnSocketEvent(uint32_t aType, bqresult aStatus, bqISupports* aParam,
                                      std::function<void()>&& aTask) {
  SOCKET_LOG("bqSocketTransport::OnSocketEvent [this=%p type=%u status=%x param=%p]\n", this, aType,
             unsigned(aStatus), aParam);
  // Once the transport has failed, later events do no work. They only pass the failure to the
  // streams again, so that a waiter registered after the failure is still woken. A task carried by
  // the event is dropped.
  if (BQ_FAILED(mCondition)) {
    SOCKET_LOG("  blocking event [condition=%x]\n", unsigned(mCondition));
    mInput.OnSocketReady(mCondition);
    mOutput.OnSocketReady(mCondition);
    return;
  }
  switch (aType) {
    case MSG_ENSURE_CONNECT:
      SOCKET_LOG("  MSG_ENSURE_CONNECT\n");
      // The task stores the copy context of a newly opened stream, so it runs before the state
      // test. When the second stream is opened, the connect request is usually redundant, but its
      // context must still be recorded.
      if (aTask) aTask();
      // Retries post this same event again, so the flag keeps the remapping to one pass. With
      // rules 80 to 8080 and 8080 to 9090, a second pass would turn 8080 into 9090.
      if (!mPortRemappingApplied) {
        mPortRemappingApplied = true;
        mSocketTransportService->ApplyPortRemap(&mPort);
        mSocketTransportService->ApplyPortRemap(&mOriginPort);
      }
      if (mState == STATE_CLOSED) {
        mCondition = ResolveHost();
      } else {
        SOCKET_LOG("  ignoring redundant event\n");
      }
      break;
    case MSG_DNS_LOOKUP_COMPLETE:
      // The resolved status is sent only if a DNS request was made. A lookup left to the proxy or
      // a record given to Init comes through here without one.
      if (mDNSRequest) SendStatus(STATUS_RESOLVED);
      SOCKET_LOG("  MSG_DNS_LOOKUP_COMPLETE\n");
      mDNSRequest = nullptr;
      // When RecoverFromError has already advanced mNetAddr to the next address, asking again
      // would skip that address untried. The flag covers a single event and is cleared below.
      if (mDNSRecord && !mNextAddrTaken) {
        // An error that came with the event is more precise than the lack of an address, so only a
        // successful status is replaced.
        if (BQ_FAILED(mDNSRecord->GetNextAddr(SocketPort(), &mNetAddr)) && BQ_SUCCEEDED(aStatus)) {
          aStatus = BQ_ERROR_UNKNOWN_HOST;  // an answer without a usable address
        }
        RefreshTRRFields();
      }
      mNextAddrTaken = false;
      if (BQ_FAILED(aStatus)) {
        // If the name looked up was that of a proxy which is not transparent, the error says so,
        // letting the user see that the proxy and not the site was not found.
        mCondition =
            (aStatus == BQ_ERROR_UNKNOWN_HOST && !mProxyHost.IsEmpty() && !mProxyTransparent)
                ? BQ_ERROR_UNKNOWN_PROXY_HOST
                : aStatus;
      } else if (mState == STATE_RESOLVING) {
        // Only a transport still waiting for its lookup goes on to connect; an answer that arrives
        // in another state changes nothing.
        mCondition = InitiateSocket();
      }
      break;
    case MSG_RETRY_INITIATE_SOCKET:
      // Sent when room for another socket has become free, and by InitWithConnectedSocket to
      // attach its descriptor.
      mCondition = InitiateSocket();
      break;
    case MSG_TIMEOUT_CHANGED: {
      SOCKET_LOG("  MSG_TIMEOUT_CHANGED\n");
      detail::MutexAutoLock lock(mLock);
      // The poll knows a single timeout, so the one for the present phase is chosen: read and
      // write once data can flow, connect before that.
      mPollTimeout = mTimeouts[mState == STATE_TRANSFERRING ? TIMEOUT_READ_WRITE : TIMEOUT_CONNECT];
      break;
    }
    case MSG_INPUT_CLOSED:
      SOCKET_LOG("  MSG_INPUT_CLOSED\n");
      OnMsgInputClosed(aStatus);
      break;
    case MSG_INPUT_PENDING:
      SOCKET_LOG("  MSG_INPUT_PENDING\n");
      // Before the transfer state the flags belong to the connect, so the request is not recorded.
      // Nothing is lost, because OnSocketConnected turns on polling for both directions.
      if (mState == STATE_TRANSFERRING) mPollFlags |= (KT_POLL_READ | KT_POLL_EXCEPT);
      break;
    case MSG_OUTPUT_CLOSED:
      SOCKET_LOG("  MSG_OUTPUT_CLOSED\n");
      OnMsgOutputClosed(aStatus);
      break;
    case MSG_OUTPUT_PENDING:
      SOCKET_LOG("  MSG_OUTPUT_PENDING\n");
      if (mState == STATE_TRANSFERRING) mPollFlags |= (KT_POLL_WRITE | KT_POLL_EXCEPT);
      break;
    default:
      SOCKET_LOG("  unhandled event!\n");
  }

  if (BQ_FAILED(mCondition)) {
    SOCKET_LOG("  after event [this=%p cond=%x]\n", this, unsigned(mCondition));
    // Without an attached socket there is no descriptor in the poll whose removal would lead to
    // the cleanup, so it is run directly. This is the path of failed lookups and failed attaches.
    if (!mAttached) OnSocketDetached(nullptr);
  } else if (mPollFlags == KT_POLL_EXCEPT) {
    // The exception flag accompanies read or write interest. Left alone it means that neither
    // stream is waiting, so polling is switched off.
    mPollFlags = 0;
  }
}

// Decides where the peer address comes from: the proxy, a record given to Init, or a DNS request.
// All three end in MSG_DNS_LOOKUP_COMPLETE, so InitiateSocket has one way in. A failure returned
// here becomes mCondition while the state is still closed.
bqresult bqSocketTransport::ResolveHost() {
  const uint32_t flags = mConnectionFlags;
  SOCKET_LOG("bqSocketTransport::ResolveHost [this=%p %s:%d%s] mProxyTransparentResolvesHost=%d\n",
             this, SocketHost().get(), int(SocketPort()),
             (flags & BYPASS_CACHE) ? " bypass cache" : "", int(mProxyTransparentResolvesHost));

  if (!mProxyHost.IsEmpty()) {
    if (!mProxyTransparent || mProxyTransparentResolvesHost) {
      // With a proxy the target name is not checked by a lookup of our own, so its form is checked
      // before it is passed on. The single "*" is let through although it is not a valid host
      // character.
      if (!IsValidHostName(mHost) && !mHost.EqualsLiteral("*")) {
        SOCKET_LOG("  invalid hostname %s\n", mHost.get());
        return BQ_ERROR_UNKNOWN_HOST;
      }
    }
    if (mProxyTransparentResolvesHost) {
      mState = STATE_RESOLVING;
      // The proxy will resolve the name, so there is no peer address to fill in. The structure
      // gets just a family and a port for the later steps, which is why InitiateSocket exempts
      // this case from its test for an unspecified address.
      mNetAddr = NetAddr();
      mNetAddr.inet.family = NetAddr::kFamilyInet;
      mNetAddr.SetPortHostOrder(SocketPort());
      return PostEvent(MSG_DNS_LOOKUP_COMPLETE, BQ_OK);
    }
  }
  // The address is picked from the supplied record when the posted event is handled.
  if (mExternalDNSResolution) {
    mState = STATE_RESOLVING;
    return PostEvent(MSG_DNS_LOOKUP_COMPLETE, BQ_OK);
  }

  RefPtr<DNSService> dns = DNSService::GetDNSServiceAnyThread();
  if (!dns) return BQ_ERROR_FAILURE;

  mResolving = true;
  uint32_t dnsFlags = 0;
  // Refresh takes precedence when both cache flags are set; the bypass flag is then not passed on.
  if (flags & REFRESH_CACHE) {
    dnsFlags = RESOLVE_REFRESH_CACHE;
  } else if (flags & BYPASS_CACHE) {
    dnsFlags = RESOLVE_BYPASS_CACHE;
  }
  if (flags & DISABLE_IPV6) dnsFlags |= RESOLVE_DISABLE_IPV6;
  if (flags & DISABLE_IPV4) dnsFlags |= RESOLVE_DISABLE_IPV4;
  if (flags & DISABLE_TRR) dnsFlags |= RESOLVE_DISABLE_TRR;
  if (flags & USE_IP_HINT_ADDRESS) dnsFlags |= RESOLVE_IP_HINT;
  // These bits are copied without translation, so the TRR mode must occupy the same bit positions
  // in the connection flags and in the DNS flags.
  dnsFlags |= (flags & TRR_MODE_FLAGS);
  dnsFlags |= RESOLVE_IGNORE_SOCKS_DNS;

  SendStatus(STATUS_RESOLVING);
  if (!SocketHost().EqualsString(mOriginHost)) {
    SOCKET_LOG("bqSocketTransport %p origin %s doing dns for %s\n", this, mOriginHost.get(),
               SocketHost().get());
  }
  mDNSRequest = nullptr;
  // The transport is the listener and the socket service is the target for the answer, which
  // reaches OnLookupComplete. The request is kept so that OnSocketDetached can cancel it.
  bqresult rv = dns->AsyncResolveWithAttributes(
      SocketHost(), RESOLVE_TYPE_DEFAULT, dnsFlags, std::string(), -1, this,
      mSocketTransportService.get(), DNSOriginAttributes(), getter_AddRefs(mDNSRequest));
  if (BQ_SUCCEEDED(rv)) {
    SOCKET_LOG("  advancing to STATE_RESOLVING\n");
    // The state advances only if the request was accepted. On failure it stays closed, which
    // RecoverFromError tests before it retries without the address hint.
    mState = STATE_RESOLVING;
  }
  return rv;
}

bool bqSocketTransport::IsAllowedWhileNonLocalDisabled() const {
  // No mock network layer redirects addresses yet, so the peer is mNetAddr itself.
  const NetAddr& addr = mNetAddr;
  const AddressSpace space = addr.ClassifyAddressSpace();
  // Loopback, private, shared and unspecified addresses count as local here and need no entry in
  // the preference.
  if (addr.IsUnspecified() || space == AddressSpace::Local || space == AddressSpace::Private ||
      addr.IsSharedRange() || addr.IsLoopback()) {
    return true;
  }
  bqCString allowed;
  if (BQ_SUCCEEDED(
          Preferences::GetCStringInto("network.socket.allowed_nonlocal_domains", allowed))) {
    const std::string list(allowed.BeginReading(), allowed.Length());
    const std::string host(mHost.BeginReading(), mHost.Length());
    // Walks the comma-separated list, trimming blanks around each entry. For "a.test, b.test" the
    // first comma is at 6, giving "a.test"; the next entry starts at 7, loses its leading space
    // and ends at 14, giving "b.test". The start then becomes 15, past the length of 14, and the
    // loop ends.
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      size_t first = start, last = end;
      while (first < last && strchr(" \t\n\r", list[first])) ++first;
      while (last > first && strchr(" \t\n\r", list[last - 1])) --last;
      if (list.compare(first, last - first, host) == 0 && last - first == host.size()) {
        return true;
      }
      start = end + 1;
    }
  }
  std::string text;
  if (!addr.ToAddressString(text)) text.clear();
  fprintf(stderr,
          "FATAL ERROR: Non-local network connections are disabled and a connection attempt to "
          "%s (%s) was made.\nOnly host names of the test networking proxy or of a "
          "test-specific local HTTP server may be reached; browser services should be disabled "
          "or redirected to a local server.\n",
          mHost.get(), text.c_str());
  return false;
}

bqresult bqSocketTransport::BuildSocket(KTFileDesc** aFd, bool* aProxyTransparent,
                                        bool* aUsingSSL) {
  SOCKET_LOG("bqSocketTransport::BuildSocket [this=%p]\n", this);
  *aProxyTransparent = false;
  *aUsingSSL = false;
  // With no layer types the socket is plain TCP, in the family of the peer address; any family
  // other than IPv6 uses an IPv4 socket.
  if (mTypes.empty()) {
    KTFileDesc* fd =
        KT_OpenTCPSocket(mNetAddr.Family() == NetAddr::kFamilyInet6 ? KT_AF_INET6 : KT_AF_INET);
    if (!fd) {
      SOCKET_LOG("  error creating TCP kerntime socket [rv=%x]\n", 0u);
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    *aFd = fd;
    return BQ_OK;
  }
  uint32_t controlFlags = 0;
  const uint32_t connectionFlags = mConnectionFlags;
  // The connection flags and the provider flags are separate sets with their own values, so each
  // one is translated by name. A new connection flag has no effect on the layers until it gets a
  // line here.
  if (mProxyTransparentResolvesHost) controlFlags |= bqISocketProvider::PROXY_RESOLVES_HOST;
  if (connectionFlags & ANONYMOUS_CONNECT) controlFlags |= bqISocketProvider::ANONYMOUS_CONNECT;
  if (connectionFlags & NO_PERMANENT_STORAGE) {
    controlFlags |= bqISocketProvider::NO_PERMANENT_STORAGE;
  }
  if (connectionFlags & BE_CONSERVATIVE) controlFlags |= bqISocketProvider::BE_CONSERVATIVE;
  if (connectionFlags & ANONYMOUS_CONNECT_ALLOW_CLIENT_CERT) {
    controlFlags |= bqISocketProvider::ANONYMOUS_CONNECT_ALLOW_CLIENT_CERT;
  }
  if (connectionFlags & IS_SPECULATIVE_CONNECTION) {
    controlFlags |= bqISocketProvider::IS_SPECULATIVE_CONNECTION;
  }
  if (connectionFlags & DONT_TRY_ECH) controlFlags |= bqISocketProvider::DONT_TRY_ECH;
  if (connectionFlags & IS_RETRY) controlFlags |= bqISocketProvider::IS_RETRY;
  if (mResolvedByTRR) controlFlags |= bqISocketProvider::USED_PRIVATE_DNS;

  const int32_t family = mNetAddr.Family() == NetAddr::kFamilyInet6 ? KT_AF_INET6 : KT_AF_INET;
  RefPtr<bqProxyInfo> proxyInfo = mProxyInfo;
  KTFileDesc* fd = nullptr;
  bqresult rv = BQ_OK;
  uint32_t i = 0;
  // The first type creates the descriptor and the following ones push their layers onto it, in
  // list order. The first failure ends the loop, and the descriptor made so far is closed below.
  for (; i < mTypes.size(); ++i) {
    const bqCString& type = mTypes[i];
    SOCKET_LOG("  pushing io layer [%u:%s]\n", i, type.get());
    bqCOMPtr<bqISocketProvider> provider;
    rv = GetSocketProviderHooks().getSocketProvider(type, getter_AddRefs(provider));
    if (BQ_FAILED(rv)) break;
    if (i == 0) {
      bqCString host(mOriginHost);
      int32_t port = mOriginPort;
      // A proxy that resolves names must be told the host to reach, which is the route if there is
      // one. With origin a.test routed to b.test, the SOCKS layer is given b.test.
      if (mProxyTransparentResolvesHost && IsSocksType(type)) {
        SOCKET_LOG("SOCKS %d Host/Route override: %s:%d -> %s:%d\n", int(mHttpsProxy),
                   mOriginHost.get(), int(mOriginPort), mHost.get(), int(mPort));
        host = mHost;
        port = mPort;
      }
      // With an HTTPS proxy the first connection is made to the proxy itself, so the layer has to
      // work with the proxy's name and not the origin's. This comes last and overrides the choices
      // above.
      if (mHttpsProxy) {
        host = mProxyHost;
        port = mProxyPort;
      }
      rv = provider->NewSocket(family, host, port, proxyInfo, controlFlags, mTlsFlags, &fd);
      // A provider that reports success without a descriptor is treated as failed, because the
      // next layer and the caller would use the null pointer.
      if (BQ_SUCCEEDED(rv) && !fd) rv = BQ_ERROR_UNEXPECTED;
    } else {
      rv = provider->AddToSocket(family, mOriginHost, mOriginPort, proxyInfo, controlFlags,
                                 mTlsFlags, fd);
    }
    if (BQ_FAILED(rv)) break;
    if (IsSocksType(type)) {
      // The SOCKS layer has taken charge of the proxy, so the layers above it get no proxy
      // information and behave as if connected directly to the origin.
      proxyInfo = nullptr;
      *aProxyTransparent = true;
    }
  }
  if (BQ_FAILED(rv)) {
    SOCKET_LOG("  error pushing io layer [%u:%s rv=%x]\n", i,
               i < mTypes.size() ? mTypes[i].get() : "", unsigned(rv));
    if (fd) CloseDescriptor(fd);
    return rv;
  }
  *aFd = fd;
  return BQ_OK;
}

// Checks whether the address may be used, then builds, attaches and connects a socket. It also
// attaches a descriptor that already exists. BQ_OK may mean connected, still connecting or queued
// for a free slot; a failure becomes the caller's mCondition.
bqresult bqSocketTransport::InitiateSocket() {
  SOCKET_LOG("bqSocketTransport::InitiateSocket [this=%p]\n", this);
  bool isLocal;
  IsLocal(&isLocal);

  if (IsNetTearingDown()) return BQ_ERROR_ABORT;

  // By default a connection to the unspecified address is refused. Where the proxy resolves the
  // name, the address is only the filler from ResolveHost and says nothing about the real peer.
  if (Preferences::GetBoolOr("network.socket.ip_addr_any.disabled", true) &&
      mNetAddr.IsUnspecified() && !mProxyTransparentResolvesHost) {
    SOCKET_LOG("connection refused BQ_ERROR_CONNECTION_REFUSED\n");
    return BQ_ERROR_CONNECTION_REFUSED;
  }

  if (IsOffline()) {
    // Loopback needs no network, so it still works offline unless the preference forbids that too.
    if (!isLocal || Preferences::GetBoolOr("network.disable-localhost-when-offline", false)) {
      return BQ_ERROR_OFFLINE;
    }
  }

  if (!isLocal && BQ_SUCCEEDED(mCondition) && AreNonLocalConnectionsDisabled() &&
      !IsAllowedWhileNonLocalDisabled()) {
    return BQ_ERROR_NON_LOCAL_CONNECTION_REFUSED;
  }

  if (mConnectionFlags & DISABLE_RFC1918) {
    const AddressSpace space = mNetAddr.ClassifyAddressSpace();
    // Private addresses are refused under this flag. Of the local class, loopback is exempt, since
    // isLocal is true for it, while other local addresses are refused.
    if (space == AddressSpace::Private || (space == AddressSpace::Local && !isLocal)) {
      std::string text;
      if (!mNetAddr.ToAddressString(text)) text.clear();
      SOCKET_LOG(
          "bqSocketTransport::InitiateSocket skipping speculative connection for host [%s:%d] "
          "proxy [%s:%d] with Local IP address [%s]",
          mHost.get(), int(mPort), mProxyHost.get(), int(mProxyPort), text.c_str());
      mCondition = BQ_ERROR_CONNECTION_REFUSED;
      // This may start a retry with another address, in which case it sets mCondition back to
      // BQ_OK. That is why mCondition is returned and not the error assigned above.
      OnSocketDetached(nullptr);
      return mCondition;
    }
  }

  // At the socket limit the attempt is parked: the service gets an event that brings control back
  // to this method when there is room. The checks above run again then, because the network state
  // may have changed.
  if (!mSocketTransportService->CanAttachSocket()) {
    RefPtr<bqIRunnable> event =
        new bqSocketEvent(this, MSG_RETRY_INITIATE_SOCKET, BQ_OK, nullptr, nullptr);
    return mSocketTransportService->NotifyWhenCanAttachSocket(std::move(event));
  }

  KTFileDesc* existing;
  {
    detail::MutexAutoLock lock(mLock);
    existing = mFD;
  }
  // This is the descriptor adopted by InitWithConnectedSocket. It is already connected, so it only
  // needs attaching.
  if (existing) {
    bqresult rv = mSocketTransportService->AttachSocket(existing, this);
    if (BQ_SUCCEEDED(rv)) mAttached = true;
    return rv;
  }

  KTFileDesc* fd = nullptr;
  bool proxyTransparent = false;
  bool usingSSL = false;
  bqresult rv = BuildSocket(&fd, &proxyTransparent, &usingSSL);
  if (BQ_FAILED(rv)) {
    SOCKET_LOG("  BuildSocket failed [rv=%x]\n", unsigned(rv));
    return rv;
  }

  KTSocketOptionData opt;
  opt.option = KT_SockOpt_Nonblocking;
  opt.value.non_blocking = 1;
  (void)KT_SetSocketOption(fd, &opt);  // the connect below reports a socket that stayed blocking
  // Failures of these options are logged and otherwise ignored, since the connection can do
  // without them. An unsupported port reuse option is expected on some systems and not even
  // logged.
  if (mReuseAddrPort) {
    SOCKET_LOG("  Setting port/addr reuse socket options\n");
    opt.option = KT_SockOpt_Reuseaddr;
    opt.value.reuse_addr = 1;
    if (KT_SetSocketOption(fd, &opt) != KT_SUCCESS) {
      SOCKET_LOG("  Couldn't set reuse addr socket option: %d\n", KT_GetError());
    }
    opt.option = KT_SockOpt_Reuseport;
    opt.value.reuse_port = 1;
    if (KT_SetSocketOption(fd, &opt) != KT_SUCCESS &&
        KT_GetError() != KT_OPERATION_NOT_SUPPORTED_ERROR) {
      SOCKET_LOG("  Couldn't set reuse port socket option: %d\n", KT_GetError());
    }
  }
  opt.option = KT_SockOpt_NoDelay;
  opt.value.no_delay = 1;
  (void)KT_SetSocketOption(fd, &opt);  // an optimisation only
  const int32_t sendBuffer = mSocketTransportService->SendBufferSize();
  if (sendBuffer > 0) {
    opt.option = KT_SockOpt_SendBufferSize;
    opt.value.send_buffer_size = uint32_t(sendBuffer);
    (void)KT_SetSocketOption(fd, &opt);  // the system size stays in use
  }
  if (mQoSBits) {
    opt.option = KT_SockOpt_IpTypeOfService;
    opt.value.tos = mQoSBits;
    (void)KT_SetSocketOption(fd, &opt);  // a hint to the network only
  }
  // Closing resets the connection instead of lingering.
  opt.option = KT_SockOpt_Linger;
  opt.value.linger.polarity = 1;
  opt.value.linger.linger = 0;
  (void)KT_SetSocketOption(fd, &opt);  // the default close is only slower

  {
    // The descriptor and the fields that describe it change under one lock, so streams on other
    // threads never see them half set. With mFDConnected false, GetFD_Locked answers null and
    // reads and writes report that they would block until OnSocketConnected.
    detail::MutexAutoLock lock(mLock);
    rv = mSocketTransportService->AttachSocket(fd, this);
    if (BQ_FAILED(rv)) {
      // The lock is given up while the descriptor is closed. It was not yet stored in mFD, so
      // nothing else will close it.
      detail::MutexAutoUnlock unlock(mLock);
      CloseDescriptor(fd);
      return rv;
    }
    mAttached = true;
    mFD = fd;
    mFDRefCount = 1;
    mFDConnected = false;
    mPollTimeout = mTimeouts[TIMEOUT_CONNECT];
  }

  SOCKET_LOG("  advancing to STATE_CONNECTING\n");
  mState = STATE_CONNECTING;
  SendStatus(STATUS_CONNECTING_TO);
  {
    std::string text;
    mNetAddr.ToAddressPortString(text);
    SOCKET_LOG("  trying address: %s\n", text.c_str());
  }

  // The local address must be bound before the connect. It is dropped after one use, so a later
  // attempt with another peer address connects without it.
  if (mBindAddr) {
    KTNetAddr bindAddr;
    mBindAddr->ToKTNetAddr(&bindAddr);
    const KTStatus status = KT_Bind(fd, &bindAddr);
    mBindAddr = nullptr;
    if (status != KT_SUCCESS) return BQ_ERROR_FAILURE;
  }

  KTNetAddr peer;
  mNetAddr.ToKTNetAddr(&peer);
  // The socket is non-blocking, so the usual result is an error saying the connect is under way.
  // The descriptor is then polled for writing, which signals the end of a connect, and
  // OnSocketReady takes over.
  const KTStatus status = KT_Connect(fd, &peer, KT_MillisecondsToInterval(20));
  if (status == KT_SUCCESS) {
    (void)KT_SetFDInheritable(fd, 0);  // new sockets are not inherited already
    OnSocketConnected();
    return BQ_OK;
  }
  const int32_t code = KT_GetError();
  if (code == KT_WOULD_BLOCK_ERROR || code == KT_IN_PROGRESS_ERROR) {
    mPollFlags = KT_POLL_WRITE | KT_POLL_EXCEPT;
    return BQ_OK;
  }
  // A SOCKS layer reports its trouble as an unknown error and leaves the actual code in the OS
  // error, so that one is translated instead.
  if (code == KT_UNKNOWN_ERROR && mProxyTransparent && !mProxyHost.IsEmpty()) {
    return ErrorAccordingToKerntime(KT_GetOSError());
  }
  // The runtime reports a socket that is already connected as an error, but for the transport the
  // goal is reached.
  if (code == KT_IS_CONNECTED_ERROR) {
    OnSocketConnected();
    return BQ_OK;
  }
  rv = ErrorAccordingToKerntime(code);
  // The refusal came from the proxy and not from the site, so it gets its own code.
  // RecoverFromError accepts both codes.
  if (rv == BQ_ERROR_CONNECTION_REFUSED && !mProxyHost.IsEmpty()) {
    rv = BQ_ERROR_PROXY_CONNECTION_REFUSED;
  }
  return rv;
}

void bqSocketTransport::OnSocketConnected() {
  SOCKET_LOG("  advancing to STATE_TRANSFERRING\n");
  // Both directions are polled at first, so each stream learns that it may start. OnSocketReady
  // removes the interest again as each direction is served.
  mPollFlags = KT_POLL_READ | KT_POLL_WRITE | KT_POLL_EXCEPT;
  mState = STATE_TRANSFERRING;
  mNetAddrIsSet = true;
  {
    detail::MutexAutoLock lock(mLock);
    if (!mSelfAddrIsSet && mFD) {
      KTNetAddr self;
      if (KT_GetSockName(mFD, &self) == KT_SUCCESS) {
        mSelfAddr = NetAddr(self);
        mSelfAddrIsSet = true;
      }
    }
    mFDConnected = true;
    mPollTimeout = mTimeouts[TIMEOUT_READ_WRITE];
  }
  // Keepalive may have been requested before there was a connection, and is applied now. It has to
  // come after mFDConnected is set, since GetFD_Locked gives nothing before that, and outside the
  // block above, because the call takes mLock itself.
  if (mKeepaliveEnabled) {
    bqresult rv = SetKeepaliveEnabledInternal(true);
    if (BQ_FAILED(rv)) SOCKET_LOG("  SetKeepaliveEnabledInternal failed rv[0x%x]", unsigned(rv));
  }
  SendStatus(STATUS_CONNECTED_TO);
}

// Chooses the next thing to try after a failed lookup or connect and posts the event for it. True
// means that a new attempt is on its way and the caller may clear mCondition; false means the
// failure is final. Once data has been flowing there is no retry, since sent bytes cannot be
// replayed here.
bool bqSocketTransport::RecoverFromError() {
  SOCKET_LOG("bqSocketTransport::RecoverFromError [this=%p state=%x cond=%x]\n", this, mState,
             unsigned(mCondition));
  // Close sets this flag, so closing the transport cannot set off another attempt.
  if (mDoNotRetryToConnect) {
    SOCKET_LOG(
        "bqSocketTransport::RecoverFromError do not retry because mDoNotRetryToConnect is set "
        "[this=%p]\n",
        this);
    return false;
  }
  if ((mConnectionFlags & USE_IP_HINT_ADDRESS) && mCondition == BQ_ERROR_UNKNOWN_HOST &&
      (mState == STATE_CLOSED || mState == STATE_IDLE)) {
    SOCKET_LOG("  try again without USE_IP_HINT_ADDRESS");
    // Clearing the flag makes the next lookup an ordinary one and also keeps this branch from
    // being taken twice.
    mConnectionFlags &= ~USE_IP_HINT_ADDRESS;
    mState = STATE_CLOSED;
    return BQ_SUCCEEDED(PostEvent(MSG_ENSURE_CONNECT));
  }
  if (mState != STATE_RESOLVING && mState != STATE_CONNECTING) {
    SOCKET_LOG("  not in a recoverable state");
    return false;
  }
  if (mState == STATE_CONNECTING && mDNSRecord && mCondition != BQ_BASE_STREAM_CLOSED) {
    (void)mDNSRecord->ReportUnusable(SocketPort());  // only steers the next address choice
  }
  // Only failures that another address or lookup could cure go further; an abort or an offline
  // state, for example, ends the attempt.
  if (mCondition != BQ_ERROR_CONNECTION_REFUSED &&
      mCondition != BQ_ERROR_PROXY_CONNECTION_REFUSED && mCondition != BQ_ERROR_NET_TIMEOUT &&
      mCondition != BQ_ERROR_UNKNOWN_HOST && mCondition != BQ_ERROR_UNKNOWN_PROXY_HOST) {
    SOCKET_LOG("  not a recoverable error %x", unsigned(mCondition));
    return false;
  }

  bool tryAgain = false;
  auto flipFamily = [this] {
    uint32_t flags = mConnectionFlags;
    // With only IPv6 disabled, the exclusive or leaves only IPv4 disabled, and the other way
    // round. The retry flag is cleared with it, so the families are swapped once and the transport
    // cannot alternate between them for ever.
    flags ^= (DISABLE_IPV4 | DISABLE_IPV6);
    flags &= ~RETRY_WITH_DIFFERENT_IP_FAMILY;
    mConnectionFlags = flags;
    mResetFamilyPreference = true;
  };
  if ((mConnectionFlags & RETRY_WITH_DIFFERENT_IP_FAMILY) && mCondition == BQ_ERROR_UNKNOWN_HOST &&
      mState == STATE_RESOLVING && !mProxyTransparentResolvesHost) {
    SOCKET_LOG("  trying lookup again with opposite ip family\n");
    flipFamily();
    tryAgain = true;
  }

  // After a failed connect the cheapest remedy comes first: another address from the same answer,
  // then a new lookup in the other family, then a lookup without TRR. The last two set the state
  // to closed, which makes the code at the end start over with a new lookup.
  if (mState == STATE_CONNECTING && mDNSRecord) {
    const bool hasNext = BQ_SUCCEEDED(mDNSRecord->GetNextAddr(SocketPort(), &mNetAddr));
    RefreshTRRFields();
    const bool fallbackOnZero =
        Preferences::GetBoolOr("network.trr.fallback-on-zero-response", false);
    const bool zeroAddr = mNetAddr.IsUnspecified() && !mNetAddr.IsV4Mapped();
    if (hasNext) {
      SOCKET_LOG("  trying again with next ip address\n");
      tryAgain = true;
    } else if (mExternalDNSResolution) {
      // The addresses came from outside, so the transport does not start a lookup of its own. It
      // notes that a fresh one may help, except where TRR gave only a zero address and the
      // preference does not allow falling back from that.
      mRetryDnsIfPossible = true;
      if (mResolvedByTRR && !fallbackOnZero && zeroAddr) {
        SOCKET_LOG("  TRR returned 0.0.0.0 and there are no other IPs");
        mRetryDnsIfPossible = false;
      }
    } else if (mConnectionFlags & RETRY_WITH_DIFFERENT_IP_FAMILY) {
      SOCKET_LOG("  failed to connect, trying with opposite ip family\n");
      mState = STATE_CLOSED;
      flipFamily();
      tryAgain = true;
    } else if (!(mConnectionFlags & DISABLE_TRR)) {
      if (!fallbackOnZero && zeroAddr) {
        SOCKET_LOG("  TRR returned 0.0.0.0 and there are no other IPs");
      } else if (mResolvedByTRR && mEffectiveTRRMode != 3) {
        SOCKET_LOG("  failed to connect with TRR enabled, try w/o\n");
        mState = STATE_CLOSED;
        mConnectionFlags |= (DISABLE_TRR | BYPASS_CACHE | REFRESH_CACHE);
        tryAgain = true;
      }
    }
  }

  if (tryAgain) {
    bqresult rv;
    if (mState == STATE_CONNECTING) {
      // The next address is already in mNetAddr, so the transport pretends that a lookup has just
      // finished. The state and mNextAddrTaken together let the event handler go straight to
      // InitiateSocket with that address.
      mState = STATE_RESOLVING;
      mNextAddrTaken = true;
      rv = PostEvent(MSG_DNS_LOOKUP_COMPLETE);
    } else {
      mState = STATE_CLOSED;
      rv = PostEvent(MSG_ENSURE_CONNECT);
    }
    // If the event could not be posted, nothing would ever continue the attempt, so the failure
    // must be reported as final.
    if (BQ_FAILED(rv)) tryAgain = false;
  }
  return tryAgain;
}

// Closing one direction normally leaves the other running: reading is no longer polled and the
// waiting reader is told. The transport ends with BQ_BASE_STREAM_CLOSED once both sides are
// closed, while any other failure on one side ends it at once.
void bqSocketTransport::OnMsgInputClosed(bqresult aReason) {
  SOCKET_LOG("bqSocketTransport::OnMsgInputClosed [this=%p reason=%x]\n", this, unsigned(aReason));
  mInputClosed = true;
  if (BQ_FAILED(aReason) && aReason != BQ_BASE_STREAM_CLOSED) {
    mCondition = aReason;
  } else if (mOutputClosed) {
    mCondition = BQ_BASE_STREAM_CLOSED;
  } else {
    if (mState == STATE_TRANSFERRING) mPollFlags &= ~KT_POLL_READ;
    mInput.OnSocketReady(aReason);
  }
}

void bqSocketTransport::OnMsgOutputClosed(bqresult aReason) {
  SOCKET_LOG("bqSocketTransport::OnMsgOutputClosed [this=%p reason=%x]\n", this, unsigned(aReason));
  mOutputClosed = true;
  if (BQ_FAILED(aReason) && aReason != BQ_BASE_STREAM_CLOSED) {
    mCondition = aReason;
  } else if (mInputClosed) {
    mCondition = BQ_BASE_STREAM_CLOSED;
  } else {
    // The mirror of the input side: the writer's interest is removed and its waiter told, while
    // reading goes on.
    if (mState == STATE_TRANSFERRING) mPollFlags &= ~KT_POLL_WRITE;
    mOutput.OnSocketReady(aReason);
  }
}

void bqSocketTransport::OnInputClosed(bqresult aReason) {
  // On the socket thread the change takes effect at once; elsewhere it is posted, because the
  // state and poll flags are changed there.
  if (OnSocketThread()) {
    OnMsgInputClosed(aReason);
  } else {
    (void)PostEvent(MSG_INPUT_CLOSED, aReason);  // without a socket thread nothing is polled
  }
}

void bqSocketTransport::OnOutputClosed(bqresult aReason) {
  if (OnSocketThread()) {
    OnMsgOutputClosed(aReason);
  } else {
    (void)PostEvent(MSG_OUTPUT_CLOSED, aReason);  // without a socket thread nothing is polled
  }
}

void bqSocketTransport::OnSocketReady(KTFileDesc* aFd, int16_t aOutFlags) {
  SOCKET_LOG1("bqSocketTransport::OnSocketReady [this=%p outFlags=%hd]\n", this, aOutFlags);
  // A flag value of -1 stands for an expired timeout rather than for poll flags, so it must be
  // tested before any bit test: -1 has all bits set.
  if (aOutFlags == -1) {
    SOCKET_LOG("socket timeout expired\n");
    mCondition = BQ_ERROR_NET_TIMEOUT;
    return;
  }
  if (mState == STATE_TRANSFERRING) {
    // Any result other than pure readability wakes the writer, so an error or exception reaches it
    // too. With read alone reported, the masked value is zero and the writer keeps waiting.
    if ((mPollFlags & KT_POLL_WRITE) && (aOutFlags & ~KT_POLL_READ)) {
      // The interest is removed before the stream is told. The callback may call AsyncWait at
      // once, which sets the flag again; clearing it afterwards would lose that request and the
      // writer would not be woken again.
      mPollFlags &= ~KT_POLL_WRITE;
      mOutput.OnSocketReady(BQ_OK);
    }
    if ((mPollFlags & KT_POLL_READ) && (aOutFlags & ~KT_POLL_WRITE)) {
      // Cleared before the call for the same reason as on the writing side.
      mPollFlags &= ~KT_POLL_READ;
      mInput.OnSocketReady(BQ_OK);
    }
    detail::MutexAutoLock lock(mLock);
    mPollTimeout = mTimeouts[TIMEOUT_READ_WRITE];
  } else if (mState == STATE_CONNECTING) {
    // During network shutdown the connect is given up without asking the runtime to continue it.
    if (IsNetTearingDown()) {
      SOCKET_LOG("We are in shutdown so skip KT_ConnectContinue and set and error.\n");
      mCondition = BQ_ERROR_ABORT;
      return;
    }
    const KTStatus status = KT_ConnectContinue(aFd, aOutFlags);
    if (status == KT_SUCCESS) {
      OnSocketConnected();
    } else {
      const int32_t code = KT_GetError();
      // The connect is still not finished, so polling for writability goes on with the connect
      // timeout.
      if (code == KT_WOULD_BLOCK_ERROR || code == KT_IN_PROGRESS_ERROR) {
        mPollFlags = KT_POLL_WRITE | KT_POLL_EXCEPT;
        detail::MutexAutoLock lock(mLock);
        mPollTimeout = mTimeouts[TIMEOUT_CONNECT];
      } else if (code == KT_UNKNOWN_ERROR && mProxyTransparent && !mProxyHost.IsEmpty()) {
        mCondition = ErrorAccordingToKerntime(KT_GetOSError());
      } else {
        mCondition = ErrorAccordingToKerntime(code);
        if (mCondition == BQ_ERROR_CONNECTION_REFUSED && !mProxyHost.IsEmpty()) {
          mCondition = BQ_ERROR_PROXY_CONNECTION_REFUSED;
        }
        SOCKET_LOG("  connection failed! [reason=%x]\n", unsigned(mCondition));
      }
    }
  } else {
    // A socket in any other state should not be polled, so readiness there ends the transport with
    // an error.
    mCondition = BQ_ERROR_UNEXPECTED;
  }
  if (mPollFlags == KT_POLL_EXCEPT) mPollFlags = 0;
}

// Ends or restarts the transport after its socket has left the poll, or directly when none was
// attached. Either way the present descriptor is let go; a retry builds a new one. The argument is
// not used, since the descriptor is taken from mFD.
void bqSocketTransport::OnSocketDetached(KTFileDesc*) {
  SOCKET_LOG("bqSocketTransport::OnSocketDetached [this=%p cond=%x]\n", this, unsigned(mCondition));
  mAttached = false;
  // The detachment came without an error of its own, so one is supplied here. The streams need a
  // failure code, otherwise they would go on as if the socket were still there.
  if (BQ_SUCCEEDED(mCondition)) {
    bqIOService* io = bqIOService::Instance();
    bool offline = false;
    if (io && BQ_FAILED(io->GetOffline(&offline))) offline = false;
    mCondition = offline ? BQ_ERROR_OFFLINE : BQ_ERROR_ABORT;
  }
  const bool tearingDown = IsNetTearingDown();
  // During shutdown RecoverFromError is not even asked, so no new attempt is posted.
  if (tearingDown || !RecoverFromError()) {
    mState = STATE_CLOSED;
    if (mDNSRequest) {
      (void)mDNSRequest->Cancel(BQ_ERROR_ABORT);  // the answer is not wanted any more
      mDNSRequest = nullptr;
    }
    mInput.OnSocketReady(mCondition);
    mOutput.OnSocketReady(mCondition);
    if (tearingDown) {
      if (mInputCopyContext) (void)BQ_CancelAsyncCopy(mInputCopyContext, mCondition);
      if (mOutputCopyContext) (void)BQ_CancelAsyncCopy(mOutputCopyContext, mCondition);
    }
    // A reset before any byte was sent suggests that the address itself is bad, so a later attempt
    // should prefer another one.
    if (mCondition == BQ_ERROR_NET_RESET && mDNSRecord && mOutput.ByteCount() == 0) {
      (void)mDNSRecord->ReportUnusable(SocketPort());  // only steers a later retry
    }
  } else {
    // A retry has been posted. Its event is handled later, and OnSocketEvent would refuse it if
    // mCondition still held the failure.
    mCondition = BQ_OK;
  }

  bqCOMPtr<bqITransportEventSink> sink;
  {
    detail::MutexAutoLock lock(mLock);
    if (mFD) {
      KTFileDesc* fd = mFD;
      if (mDetachCallback) {
        // The callback is moved out first, so it runs once, and it gets the descriptor before the
        // transport's hold is released and it may be closed. It runs with mLock held.
        std::function<void(KTFileDesc*)> callback = std::move(mDetachCallback);
        mDetachCallback = nullptr;
        callback(fd);
      }
      ReleaseFD_Locked(fd);
      // From now on GetFD_Locked gives out nothing, while a read or write that already holds the
      // descriptor can finish.
      mFDConnected = false;
    }
    // The sink is kept for a retry and given up only at the end. Moving it to the outer variable
    // postpones its release until the lock is gone, since releasing it may run foreign code.
    if (BQ_FAILED(mCondition)) sink = std::move(mEventSink);
  }
  // The sink goes here, outside the lock.
}

void bqSocketTransport::IsLocal(bool* aIsLocal) {
  detail::MutexAutoLock lock(mLock);
  *aIsLocal = mNetAddr.IsLoopback();
}

// Lends the descriptor for work outside the lock. The caller holds mLock, and must match each
// non-null result with one ReleaseFD_Locked, also under mLock.
KTFileDesc* bqSocketTransport::GetFD_Locked() {
  if (!mFDConnected || !mFD) return nullptr;
  ++mFDRefCount;
  return mFD;
}

void bqSocketTransport::CloseSocket(KTFileDesc* aFd, bool aOnSocketThread) {
  if (aOnSocketThread) {
    SOCKET_LOG("bqSocketTransport: calling KT_Close [this=%p]\n", this);
    CloseDescriptor(aFd);
    return;
  }
  // Off the socket thread the close is handed over to it, because the descriptor may still be in
  // use by the poll there.
  bqresult rv = mSocketTransportService->Dispatch(
      NewRunnableFunction("bqSocketTransport::CloseSocket", [aFd] { CloseDescriptor(aFd); }),
      bqIEventTarget::DISPATCH_NORMAL);
  // Without a socket thread there is no one left to race with.
  if (BQ_FAILED(rv)) CloseDescriptor(aFd);
}

void bqSocketTransport::ReleaseFD_Locked(KTFileDesc* aFd) {
  // The last holder closes. If a read is under way when the socket detaches, the count goes from 2
  // to 1 and the descriptor stays open; the read's own release then brings it to 0 and closes it.
  if (--mFDRefCount != 0) return;
  bqIOService* io = bqIOService::Instance();
  // Closing can take long, so once network shutdown has lasted beyond the limit the descriptor is
  // left for the process exit to clean up.
  if (io && io->IsNetTearingDown() &&
      KT_IntervalNow() - io->NetTeardownStart() > mSocketTransportService->ShutdownCloseLimit()) {
    SOCKET_LOG("Intentional leak");
  } else {
    // InitiateSocket made the close a reset. Values given through SetLinger replace that just
    // before the close.
    if (mLingerPolarity || mLingerTimeout) {
      KTSocketOptionData opt;
      opt.option = KT_SockOpt_Linger;
      opt.value.linger.polarity = mLingerPolarity;
      opt.value.linger.linger = KT_SecondsToInterval(uint32_t(mLingerTimeout));
      (void)KT_SetSocketOption(aFd, &opt);  // the close goes ahead either way
    }
    CloseSocket(aFd, OnSocketThread());
  }
  mFD = nullptr;
}

bqresult bqSocketTransport::OpenInputStream(uint32_t aFlags, uint32_t aSegmentSize,
                                            uint32_t aSegmentCount, bqIInputStream** aResult) {
  SOCKET_LOG("bqSocketTransport::OpenInputStream [this=%p flags=%x]\n", this, aFlags);
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  *aResult = nullptr;
  // There is one input stream per transport. While someone still holds it, a second open is
  // refused.
  if (mInput.IsReferenced()) return BQ_ERROR_UNEXPECTED;
  bqCOMPtr<bqIInputStream> result;
  bqCOMPtr<bqISupports> copyContext;
  // Only a caller that wants neither buffering nor blocking gets the socket stream itself. For the
  // others a pipe is placed in between, and a copy on the socket thread fills it from mInput.
  if ((aFlags & OPEN_UNBUFFERED) && !(aFlags & OPEN_BLOCKING)) {
    result = &mInput;
  } else {
    const uint32_t size = aSegmentSize ? aSegmentSize : bqIOService::DefaultSegmentSize();
    const uint32_t count = aSegmentCount ? aSegmentCount : bqIOService::DefaultSegmentCount();
    bqCOMPtr<bqIAsyncInputStream> pipeIn;
    bqCOMPtr<bqIAsyncOutputStream> pipeOut;
    // The end filled by the socket thread is always non-blocking, so a slow reader cannot stall
    // that thread. The reader's end blocks only if the caller asked for it.
    BQ_NewAsyncPipe(getter_AddRefs(pipeIn), getter_AddRefs(pipeOut), !(aFlags & OPEN_BLOCKING),
                    true, size, count);
    BQ_TRY(BQ_AsyncCopy(&mInput, pipeOut, mSocketTransportService.get(),
                        BQ_ASYNCCOPY_VIA_WRITESEGMENTS, size, nullptr, nullptr, true, true,
                        getter_AddRefs(copyContext)));
    result = pipeIn;
  }
  mInputClosed = false;
  RefPtr<bqSocketTransport> self(this);
  // The context is stored by the event, on the socket thread, where OnSocketDetached uses it to
  // cancel the copy. The captured reference keeps the transport alive until then.
  BQ_TRY(PostEvent(MSG_ENSURE_CONNECT, BQ_OK, nullptr,
                   [self, copyContext] { self->mInputCopyContext = copyContext; }));
  *aResult = result.forget();
  return BQ_OK;
}

bqresult bqSocketTransport::OpenOutputStream(uint32_t aFlags, uint32_t aSegmentSize,
                                             uint32_t aSegmentCount, bqIOutputStream** aResult) {
  SOCKET_LOG("bqSocketTransport::OpenOutputStream [this=%p flags=%x]\n", this, aFlags);
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  *aResult = nullptr;
  if (mOutput.IsReferenced()) return BQ_ERROR_UNEXPECTED;
  bqCOMPtr<bqIOutputStream> result;
  bqCOMPtr<bqISupports> copyContext;
  if ((aFlags & OPEN_UNBUFFERED) && !(aFlags & OPEN_BLOCKING)) {
    result = &mOutput;
  } else {
    const uint32_t size = aSegmentSize ? aSegmentSize : bqIOService::DefaultSegmentSize();
    const uint32_t count = aSegmentCount ? aSegmentCount : bqIOService::DefaultSegmentCount();
    bqCOMPtr<bqIAsyncInputStream> pipeIn;
    bqCOMPtr<bqIAsyncOutputStream> pipeOut;
    // Here the copy reads from the pipe, so the reading end is the one that must not block; the
    // caller's writing end follows the flag.
    BQ_NewAsyncPipe(getter_AddRefs(pipeIn), getter_AddRefs(pipeOut), true,
                    !(aFlags & OPEN_BLOCKING), size, count);
    BQ_TRY(BQ_AsyncCopy(pipeIn, &mOutput, mSocketTransportService.get(),
                        BQ_ASYNCCOPY_VIA_READSEGMENTS, size, nullptr, nullptr, true, true,
                        getter_AddRefs(copyContext)));
    result = pipeOut;
  }
  mOutputClosed = false;
  RefPtr<bqSocketTransport> self(this);
  BQ_TRY(PostEvent(MSG_ENSURE_CONNECT, BQ_OK, nullptr,
                   [self, copyContext] { self->mOutputCopyContext = copyContext; }));
  *aResult = result.forget();
  return BQ_OK;
}

bqresult bqSocketTransport::Close(bqresult aReason) {
  SOCKET_LOG("bqSocketTransport::Close %p reason=%x", this, unsigned(aReason));
  // Set before the streams are closed, because their closing can lead to RecoverFromError, which
  // must then find the flag.
  mDoNotRetryToConnect = true;
  // A success code would not close the streams, since CloseWithStatus stores it as a healthy
  // condition. It is therefore replaced by the normal closing status.
  const bqresult reason = BQ_FAILED(aReason) ? aReason : BQ_BASE_STREAM_CLOSED;
  (void)mInput.CloseWithStatus(reason);   // always succeeds
  (void)mOutput.CloseWithStatus(reason);  // always succeeds
  return BQ_OK;
}

bqresult bqSocketTransport::SetEventSink(bqITransportEventSink* aSink, bqIEventTarget* aTarget) {
  bqCOMPtr<bqITransportEventSink> sink;
  // With a target thread the sink is wrapped so that its calls arrive there; without one it is
  // called on whichever thread sends the status.
  if (aSink && aTarget) {
    sink = new TransportEventSinkProxy(aSink, aTarget);
  } else {
    sink = aSink;
  }
  detail::MutexAutoLock lock(mLock);
  // The swap leaves the former sink in the local variable, which was declared before the lock and
  // so is released after it.
  std::swap(mEventSink, sink);
  return BQ_OK;
}

void bqSocketTransport::SendStatus(bqresult aStatus) {
  SOCKET_LOG1("bqSocketTransport::SendStatus [this=%p status=%x]\n", this, unsigned(aStatus));
  bqCOMPtr<bqITransportEventSink> sink;
  int64_t progress = 0;
  {
    detail::MutexAutoLock lock(mLock);
    // The sink is copied under the lock and called without it, so it may call back into the
    // transport. The counters are read through their locked variants, since ByteCount would take
    // the same lock again.
    sink = mEventSink;
    if (aStatus == STATUS_SENDING_TO) {
      progress = int64_t(mOutput.ByteCountLocked());
    } else if (aStatus == STATUS_RECEIVING_FROM) {
      progress = int64_t(mInput.ByteCountLocked());
    }
  }
  if (sink) (void)sink->OnTransportStatus(this, aStatus, progress, -1);  // status is advisory
}

// Takes the answer of the DNS request. A failed lookup can still carry a record that tells how the
// name was resolved, so the TRR fields are read from it without making it the source of addresses.
bqresult bqSocketTransport::OnLookupComplete(bqICancelable*, bqIDNSRecord* aRecord,
                                             bqresult aStatus) {
  SOCKET_LOG("bqSocketTransport::OnLookupComplete: this=%p status %x.", this, unsigned(aStatus));
  bqCOMPtr<bqIDNSAddrRecord> record;
  if (aRecord && BQ_FAILED(CallQueryInterface(aRecord, getter_AddRefs(record)))) record = nullptr;
  if (BQ_SUCCEEDED(aStatus)) mDNSRecord = record;
  if (record) {
    // RefreshTRRFields reads mDNSRecord, so the new record is put there for the moment. After a
    // failure the earlier record is put back.
    bqCOMPtr<bqIDNSAddrRecord> saved = std::move(mDNSRecord);
    mDNSRecord = record;
    RefreshTRRFields();
    mDNSRecord = BQ_SUCCEEDED(aStatus) ? record : saved;
  }
  mResolving = false;
  return PostEvent(MSG_DNS_LOOKUP_COMPLETE, aStatus);
}

// ---- Attributes --------------------------------------------------------------------------

bqresult bqSocketTransport::GetHost(bqACString& aHost) {
  aHost = SocketHost();
  return BQ_OK;
}

bqresult bqSocketTransport::GetPort(int32_t* aPort) {
  *aPort = SocketPort();
  return BQ_OK;
}

bqresult bqSocketTransport::GetPeerAddr(NetAddr* aAddr) {
  // The address counts as known only after a connection, although mNetAddr already holds a
  // candidate while connecting.
  if (!mNetAddrIsSet) {
    SOCKET_LOG(
        "bqSocketTransport::GetPeerAddr [this=%p state=%d] NOT_AVAILABLE because not yet "
        "connected.",
        this, int(mState));
    return BQ_ERROR_NOT_AVAILABLE;
  }
  detail::MutexAutoLock lock(mLock);
  *aAddr = mNetAddr;
  return BQ_OK;
}

bqresult bqSocketTransport::GetSelfAddr(NetAddr* aAddr) {
  if (!mSelfAddrIsSet) {
    SOCKET_LOG(
        "bqSocketTransport::GetSelfAddr [this=%p state=%d] NOT_AVAILABLE because not yet "
        "connected.",
        this, int(mState));
    return BQ_ERROR_NOT_AVAILABLE;
  }
  detail::MutexAutoLock lock(mLock);
  *aAddr = mSelfAddr;
  return BQ_OK;
}

bqresult bqSocketTransport::GetScriptablePeerAddr(bqINetAddr** aAddr) {
  NetAddr addr;
  BQ_TRY(GetPeerAddr(&addr));
  RefPtr<bqINetAddr> object = new bqNetAddr(addr);
  *aAddr = object.forget();
  return BQ_OK;
}

bqresult bqSocketTransport::GetScriptableSelfAddr(bqINetAddr** aAddr) {
  NetAddr addr;
  BQ_TRY(GetSelfAddr(&addr));
  RefPtr<bqINetAddr> object = new bqNetAddr(addr);
  *aAddr = object.forget();
  return BQ_OK;
}

bqresult bqSocketTransport::Bind(const NetAddr* aAddr) {
  if (!aAddr) return BQ_ERROR_INVALID_ARG;
  // The address is used in InitiateSocket between attach and connect, so once the socket is
  // attached a request would come too late. The caller's address is copied and need not outlive
  // the call.
  if (mAttached) return BQ_ERROR_FAILURE;
  mBindAddr = std::make_unique<NetAddr>(*aAddr);
  return BQ_OK;
}

bqresult bqSocketTransport::IsAlive(bool* aAlive) {
  *aAlive = false;
  KTFileDesc* fd;
  {
    detail::MutexAutoLock lock(mLock);
    if (BQ_FAILED(mCondition)) return BQ_OK;
    fd = GetFD_Locked();
  }
  if (!fd) return BQ_OK;
  char c;
  // Peeks at one byte without waiting or consuming it. Waiting data means alive, and so does an
  // error saying it would block; zero means that the peer has closed, and any other error counts
  // as dead.
  const int32_t n = KT_Recv(fd, &c, 1, KT_MSG_PEEK, KT_INTERVAL_NO_WAIT);
  *aAlive = n > 0 || (n < 0 && KT_GetError() == KT_WOULD_BLOCK_ERROR);
  detail::MutexAutoLock lock(mLock);
  ReleaseFD_Locked(fd);
  return BQ_OK;
}

bqresult bqSocketTransport::GetTimeout(uint32_t aType, uint32_t* aSeconds) {
  if (aType > TIMEOUT_READ_WRITE) return BQ_ERROR_INVALID_ARG;
  detail::MutexAutoLock lock(mLock);
  *aSeconds = mTimeouts[aType];
  return BQ_OK;
}

bqresult bqSocketTransport::SetTimeout(uint32_t aType, uint32_t aSeconds) {
  if (aType > TIMEOUT_READ_WRITE) return BQ_ERROR_INVALID_ARG;
  SOCKET_LOG("bqSocketTransport::SetTimeout %p type=%u, value=%u", this, aType, aSeconds);
  {
    detail::MutexAutoLock lock(mLock);
    // The array holds 16-bit seconds, so larger values become kNoTimeout. A plain cast would turn
    // 70000 into 4464 and make the timeout far shorter than asked.
    mTimeouts[aType] = uint16_t(aSeconds < kNoTimeout ? aSeconds : kNoTimeout);
  }
  // Without a socket thread there is no poll to tell.
  (void)PostEvent(MSG_TIMEOUT_CHANGED);
  return BQ_OK;
}

bqresult bqSocketTransport::SetLinger(bool aPolarity, int16_t aSeconds) {
  detail::MutexAutoLock lock(mLock);
  mLingerPolarity = aPolarity;
  mLingerTimeout = aSeconds;
  return BQ_OK;
}

bqresult bqSocketTransport::SetReuseAddrPort(bool aReuse) {
  mReuseAddrPort = aReuse;
  return BQ_OK;
}

bqresult bqSocketTransport::GetConnectionFlags(uint32_t* aFlags) {
  *aFlags = mConnectionFlags;
  return BQ_OK;
}

bqresult bqSocketTransport::SetConnectionFlags(uint32_t aFlags) {
  SOCKET_LOG("bqSocketTransport::SetConnectionFlags %p flags=%u", this, aFlags);
  mConnectionFlags = aFlags;
  return BQ_OK;
}

bqresult bqSocketTransport::GetQoSBits(uint8_t* aBits) {
  *aBits = mQoSBits;
  return BQ_OK;
}

bqresult bqSocketTransport::SetQoSBits(uint8_t aBits) {
  mQoSBits = aBits;
  return BQ_OK;
}

namespace {

// Runs aCall on the pinned descriptor outside the lock.
template <class Call>
bqresult WithDescriptor(bqSocketTransport* aTransport, bqresult aWithout, Call&& aCall) {
  // The reference taken under the lock keeps the descriptor open while aCall runs without it, so a
  // slow socket call does not hold up other threads. Without a connected descriptor aCall is not
  // run and the caller's chosen error is returned.
  KTFileDesc* fd;
  {
    detail::MutexAutoLock lock(aTransport->Lock());
    fd = aTransport->GetFD_Locked();
  }
  if (!fd) return aWithout;
  const bqresult rv = aCall(fd);
  detail::MutexAutoLock lock(aTransport->Lock());
  aTransport->ReleaseFD_Locked(fd);
  return rv;
}

}  // namespace

bqresult bqSocketTransport::GetRecvBufferSize(uint32_t* aSize) {
  return WithDescriptor(this, BQ_ERROR_NOT_CONNECTED, [aSize](KTFileDesc* aFd) {
    KTSocketOptionData opt;
    opt.option = KT_SockOpt_RecvBufferSize;
    if (KT_GetSocketOption(aFd, &opt) != KT_SUCCESS) return BQ_ERROR_FAILURE;
    *aSize = opt.value.recv_buffer_size;
    return BQ_OK;
  });
}

bqresult bqSocketTransport::SetRecvBufferSize(uint32_t aSize) {
  return WithDescriptor(this, BQ_ERROR_NOT_CONNECTED, [aSize](KTFileDesc* aFd) {
    KTSocketOptionData opt;
    opt.option = KT_SockOpt_RecvBufferSize;
    opt.value.recv_buffer_size = aSize;
    return KT_SetSocketOption(aFd, &opt) == KT_SUCCESS ? BQ_OK : BQ_ERROR_FAILURE;
  });
}

bqresult bqSocketTransport::GetSendBufferSize(uint32_t* aSize) {
  return WithDescriptor(this, BQ_ERROR_NOT_CONNECTED, [aSize](KTFileDesc* aFd) {
    KTSocketOptionData opt;
    opt.option = KT_SockOpt_SendBufferSize;
    if (KT_GetSocketOption(aFd, &opt) != KT_SUCCESS) return BQ_ERROR_FAILURE;
    *aSize = opt.value.send_buffer_size;
    return BQ_OK;
  });
}

bqresult bqSocketTransport::SetSendBufferSize(uint32_t aSize) {
  return WithDescriptor(this, BQ_ERROR_NOT_CONNECTED, [aSize](KTFileDesc* aFd) {
    KTSocketOptionData opt;
    opt.option = KT_SockOpt_SendBufferSize;
    opt.value.send_buffer_size = aSize;
    return KT_SetSocketOption(aFd, &opt) == KT_SUCCESS ? BQ_OK : BQ_ERROR_FAILURE;
  });
}

bqresult bqSocketTransport::GetKeepaliveEnabled(bool* aEnabled) {
  *aEnabled = mKeepaliveEnabled;
  return BQ_OK;
}

bqresult bqSocketTransport::SetKeepaliveEnabled(bool aEnable) {
  // Asking for the present setting is a success and touches neither the socket nor the values.
  if (aEnable == mKeepaliveEnabled) {
    SOCKET_LOG("bqSocketTransport::SetKeepaliveEnabled [%p] already %s.", this,
               aEnable ? "enabled" : "disabled");
    return BQ_OK;
  }
  if (aEnable) {
    int32_t value;
    // A value of -1 means not set yet. Defaults come from the service only for those, so times
    // chosen earlier with SetKeepaliveVals stay.
    if (mKeepaliveIdleTimeS == -1 &&
        BQ_SUCCEEDED(mSocketTransportService->GetKeepaliveIdleTime(&value))) {
      mKeepaliveIdleTimeS = value;
    }
    if (mKeepaliveRetryIntervalS == -1 &&
        BQ_SUCCEEDED(mSocketTransportService->GetKeepaliveRetryInterval(&value))) {
      mKeepaliveRetryIntervalS = value;
    }
    if (mKeepaliveProbeCount == -1 &&
        BQ_SUCCEEDED(mSocketTransportService->GetKeepaliveProbeCount(&value))) {
      mKeepaliveProbeCount = value;
    }
  }
  SOCKET_LOG(
      "bqSocketTransport::SetKeepaliveEnabled [%p] %s, idle time[%ds] retry interval[%ds] packet "
      "count[%d]: globally %s.",
      this, aEnable ? "enabled" : "disabled", mKeepaliveIdleTimeS, mKeepaliveRetryIntervalS,
      mKeepaliveProbeCount,
      Preferences::GetBoolOr("network.tcp.keepalive.enabled", false) ? "enabled" : "disabled");
  // The wish is stored before it is applied. Without a connection the call below fails and the
  // error is returned, but the flag stays and OnSocketConnected applies it.
  mKeepaliveEnabled = aEnable;
  bqresult rv = SetKeepaliveEnabledInternal(aEnable);
  if (BQ_FAILED(rv)) {
    SOCKET_LOG("  SetKeepaliveEnabledInternal failed rv[0x%x]", unsigned(rv));
    return rv;
  }
  return BQ_OK;
}

bqresult bqSocketTransport::ApplyKeepaliveVals(KTFileDesc* aFd, bool aEnable) {
  // Values still at -1 fail this check, so nothing unset reaches the system. The probe count is
  // checked here but not passed on, as the Windows structure has no field for it.
  if (mKeepaliveProbeCount < 1 || mKeepaliveProbeCount > 127 || mKeepaliveRetryIntervalS < 1 ||
      mKeepaliveRetryIntervalS > 32767 || mKeepaliveIdleTimeS < 1 || mKeepaliveIdleTimeS > 32767) {
    return BQ_ERROR_INVALID_ARG;
  }
  KTOsHandle handle = KT_FileDesc2NativeHandle(aFd);
  if (!handle) return ErrorAccordingToKerntime(KT_GetError());
  // Windows expects milliseconds: an idle time of 600 s and an interval of 10 s become 600000 and
  // 10000. The largest value allowed, 32767 s, gives 32767000 and fits a ULONG.
  tcp_keepalive values = {aEnable ? 1u : 0u, ULONG(mKeepaliveIdleTimeS) * 1000,
                          ULONG(mKeepaliveRetryIntervalS) * 1000};
  DWORD returned = 0;
  if (WSAIoctl(SOCKET(reinterpret_cast<uintptr_t>(handle)), SIO_KEEPALIVE_VALS, &values,
               sizeof(values), nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return BQ_ERROR_UNEXPECTED;
  }
  return BQ_OK;
}

bqresult bqSocketTransport::SetKeepaliveEnabledInternal(bool aEnable) {
  KTFileDesc* fd;
  {
    detail::MutexAutoLock lock(mLock);
    fd = GetFD_Locked();
  }
  if (!fd) return BQ_ERROR_NOT_INITIALIZED;
  const bool globally = Preferences::GetBoolOr("network.tcp.keepalive.enabled", false);
  // Keepalive is in force only if both the transport and the global preference want it. The times
  // are set first and the socket option after them, and the option is left alone if the times were
  // rejected.
  const bool effective = aEnable && globally;
  bqresult rv = ApplyKeepaliveVals(fd, effective);
  if (BQ_FAILED(rv)) {
    SOCKET_LOG("  SetKeepaliveVals failed rv[0x%x]", unsigned(rv));
  } else {
    KTSocketOptionData opt;
    opt.option = KT_SockOpt_Keepalive;
    opt.value.keep_alive = effective ? 1 : 0;
    if (KT_SetSocketOption(fd, &opt) != KT_SUCCESS) {
      rv = ErrorAccordingToKerntime(KT_GetError());
      SOCKET_LOG("  SetKeepaliveEnabled failed rv[0x%x]", unsigned(rv));
    }
  }
  detail::MutexAutoLock lock(mLock);
  ReleaseFD_Locked(fd);
  return rv;
}

bqresult bqSocketTransport::SetKeepaliveVals(int32_t aIdleTime, int32_t aRetryInterval) {
  if (aIdleTime < 1 || aIdleTime > 32767 || aRetryInterval < 1 || aRetryInterval > 32767) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (aIdleTime == mKeepaliveIdleTimeS && aRetryInterval == mKeepaliveRetryIntervalS) {
    SOCKET_LOG(
        "bqSocketTransport::SetKeepaliveVals [%p] idle time already %ds and retry interval "
        "already %ds.",
        this, mKeepaliveIdleTimeS, mKeepaliveRetryIntervalS);
    return BQ_OK;
  }
  // The values are stored before the socket is tried, so they are kept for later use even when
  // there is no connection yet and the call returns an error.
  mKeepaliveIdleTimeS = aIdleTime;
  mKeepaliveRetryIntervalS = aRetryInterval;
  int32_t probes;
  if (mKeepaliveProbeCount == -1 &&
      BQ_SUCCEEDED(mSocketTransportService->GetKeepaliveProbeCount(&probes))) {
    mKeepaliveProbeCount = probes;
  }
  SOCKET_LOG(
      "bqSocketTransport::SetKeepaliveVals [%p] keepalive %s, idle time[%ds] retry "
      "interval[%ds] packet count[%d]",
      this, mKeepaliveEnabled ? "enabled" : "disabled", mKeepaliveIdleTimeS,
      mKeepaliveRetryIntervalS, mKeepaliveProbeCount);
  return WithDescriptor(this, BQ_ERROR_INVALID_ARG, [this](KTFileDesc* aFd) {
    return ApplyKeepaliveVals(aFd, mKeepaliveEnabled);
  });
}

void bqSocketTransport::OnKeepaliveEnabledPrefChange(bool aEnabled) {
  // A transport that never asked for keepalive is not affected when the preference is turned on.
  // The stored wish does not change here, so turning the preference off and on again restores it.
  if (!mKeepaliveEnabled) return;
  bqresult rv = SetKeepaliveEnabledInternal(aEnabled);
  if (BQ_FAILED(rv)) {
    SOCKET_LOG("  SetKeepaliveEnabledInternal [%s] failed rv[0x%x]",
               aEnabled ? "enable" : "disable", unsigned(rv));
  }
}

bqresult bqSocketTransport::GetResetIPFamilyPreference(bool* aReset) {
  *aReset = mResetFamilyPreference;
  return BQ_OK;
}

bqresult bqSocketTransport::GetStatus(bqresult* aStatus) {
  *aStatus = mCondition;
  return BQ_OK;
}

// ---- The streams -------------------------------------------------------------------------

bqresult bqSocketInputStream::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIInputStream::kIID) || aIID.Equals(bqIAsyncInputStream::kIID) ||
      aIID.Equals(bqISupports::kIID)) {
    AddRef();
    *aResult = static_cast<bqIAsyncInputStream*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

// The stream is a part of the transport and has no lifetime of its own. Its own count tells
// whether a reader remains, while the transport's count keeps the memory.
uint32_t bqSocketInputStream::AddRef() {
  ++mReaderRefCount;
  return mTransport->AddRef();
}

uint32_t bqSocketInputStream::Release() {
  // When the last reader goes, the stream is closed even though the transport may live on. This
  // must come before the transport's release, which may destroy the transport and this stream with
  // it.
  if (--mReaderRefCount == 0) (void)Close();  // always succeeds
  return mTransport->Release();
}

bqresult bqSocketInputStream::Close() { return CloseWithStatus(BQ_BASE_STREAM_CLOSED); }

uint64_t bqSocketInputStream::ByteCount() {
  detail::MutexAutoLock lock(mTransport->mLock);
  return mByteCount;
}

bqresult bqSocketInputStream::StreamStatus() {
  SOCKET_LOG("bqSocketInputStream::StreamStatus [this=%p]\n", this);
  detail::MutexAutoLock lock(mTransport->mLock);
  return mCondition;
}

// Borrows the descriptor under the lock, reads without it, and records the result under it again.
// A read that would block leaves the stream healthy; any other error becomes its condition and is
// reported to the transport after the lock is released.
bqresult bqSocketInputStream::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  SOCKET_LOG("bqSocketInputStream::Read [this=%p count=%u]\n", this, aCount);
  *aReadCount = 0;
  KTFileDesc* fd;
  {
    detail::MutexAutoLock lock(mTransport->mLock);
    // For a reader a normally closed stream is an end of file: success with zero bytes. Other
    // failures are returned as they are.
    if (BQ_FAILED(mCondition)) return mCondition == BQ_BASE_STREAM_CLOSED ? BQ_OK : mCondition;
    fd = mTransport->GetFD_Locked();
    if (!fd) return BQ_BASE_STREAM_WOULD_BLOCK;
  }
  SOCKET_LOG("  calling KT_Read [count=%u]\n", aCount);
  // The runtime takes a signed count, so a request above 2147483647 is shortened. The caller sees
  // a short read, which it must expect anyway.
  const int32_t amount = aCount > 0x7fffffffu ? 0x7fffffff : int32_t(aCount);
  const int32_t n = KT_Read(fd, aBuf, amount);
  // The error is fetched straight after the read, because the calls that follow, among them a
  // possible close, could overwrite it.
  const int32_t code = n < 0 ? KT_GetError() : 0;
  SOCKET_LOG("  KT_Read returned [n=%d]\n", n);
  bqresult rv;
  {
    detail::MutexAutoLock lock(mTransport->mLock);
    mTransport->ReleaseFD_Locked(fd);
    if (n > 0) {
      *aReadCount = uint32_t(n);
      mByteCount += uint64_t(n);
    } else if (n < 0) {
      if (code == KT_WOULD_BLOCK_ERROR) return BQ_BASE_STREAM_WOULD_BLOCK;
      mCondition = ErrorAccordingToKerntime(code);
    }
    rv = mCondition;
  }
  if (BQ_FAILED(rv)) mTransport->OnInputClosed(rv);
  if (n > 0) mTransport->SendStatus(bqISocketTransport::STATUS_RECEIVING_FROM);
  return rv;
}

bqresult bqSocketInputStream::Available(uint64_t* aAvailable) {
  SOCKET_LOG("bqSocketInputStream::Available [this=%p]\n", this);
  *aAvailable = 0;
  KTFileDesc* fd;
  {
    detail::MutexAutoLock lock(mTransport->mLock);
    if (BQ_FAILED(mCondition)) return mCondition;
    fd = mTransport->GetFD_Locked();
    if (!fd) return BQ_OK;
  }
  int32_t n = KT_Available(fd);
  int32_t code = n < 0 ? KT_GetError() : 0;
  // Where a layer cannot count its pending bytes, one byte is peeked instead. The answer is then 1
  // or 0 and means only whether something is there.
  if (n == -1 && code == KT_NOT_IMPLEMENTED_ERROR) {
    char c;
    n = KT_Recv(fd, &c, 1, KT_MSG_PEEK, KT_INTERVAL_NO_WAIT);
    code = n < 0 ? KT_GetError() : 0;
    SOCKET_LOG("bqSocketInputStream::Available [this=%p] using PEEK backup n=%d]\n", this, n);
  }
  bqresult rv;
  {
    detail::MutexAutoLock lock(mTransport->mLock);
    mTransport->ReleaseFD_Locked(fd);
    if (n >= 0) {
      *aAvailable = uint64_t(n);
    } else if (code == KT_WOULD_BLOCK_ERROR) {
      return BQ_OK;
    } else {
      mCondition = ErrorAccordingToKerntime(code);
    }
    rv = mCondition;
  }
  if (BQ_FAILED(rv)) mTransport->OnInputClosed(rv);
  return rv;
}

bqresult bqSocketInputStream::CloseWithStatus(bqresult aReason) {
  SOCKET_LOG("bqSocketInputStream::CloseWithStatus [this=%p reason=%x]\n", this, unsigned(aReason));
  bool changed = false;
  {
    detail::MutexAutoLock lock(mTransport->mLock);
    // The first failure wins: a later close does not replace the stored reason, and the transport
    // is told only of the change.
    if (BQ_SUCCEEDED(mCondition)) {
      mCondition = aReason;
      changed = true;
    }
  }
  if (changed && BQ_FAILED(aReason)) mTransport->OnInputClosed(aReason);
  return BQ_OK;
}

bqresult bqSocketInputStream::AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags,
                                        uint32_t, bqIEventTarget* aTarget) {
  SOCKET_LOG("bqSocketInputStream::AsyncWait [this=%p]\n", this);
  bool failed;
  {
    RefPtr<bqIInputStreamCallback> callback;
    if (aCallback && aTarget) {
      callback = BQ_NewInputStreamReadyEvent("bqSocketInputStream::AsyncWait", aCallback, aTarget);
    } else {
      callback = aCallback;
    }
    detail::MutexAutoLock lock(mTransport->mLock);
    // One wait is stored at a time, and a new one replaces the old. The swap leaves the former
    // callback in the local variable, so it can be dropped with the lock open; its release may run
    // foreign code that needs the same lock.
    std::swap(mCallback, callback);
    mCallbackFlags = aFlags;
    failed = BQ_FAILED(mCondition);
    // The old callback is released after the lock, with `callback`.
    detail::MutexAutoUnlock unlock(mTransport->mLock);
    callback = nullptr;
  }
  // On the socket thread the poll flag can be set directly. A failed stream goes through the event
  // even there, so that OnSocketEvent can pass on the failure of the transport later instead of
  // from within this call.
  if (!failed && OnSocketThread()) {
    if (mTransport->mState == bqSocketTransport::STATE_TRANSFERRING) {
      mTransport->mPollFlags |= (KT_POLL_READ | KT_POLL_EXCEPT);
    }
  } else {
    // Without a socket thread the wait can never be served.
    (void)mTransport->PostEvent(bqSocketTransport::MSG_INPUT_PENDING);
  }
  return BQ_OK;
}

void bqSocketInputStream::OnSocketReady(bqresult aCondition) {
  SOCKET_LOG("bqSocketInputStream::OnSocketReady [this=%p cond=%x]\n", this, unsigned(aCondition));
  RefPtr<bqIInputStreamCallback> callback;
  {
    detail::MutexAutoLock lock(mTransport->mLock);
    // The first failure is kept here too: a success does not clear it and a later failure does not
    // replace it.
    if (BQ_SUCCEEDED(mCondition)) mCondition = aCondition;
    // A waiter that wants to hear only of closure stays registered when the socket is merely
    // ready. Otherwise the callback is taken out, so each AsyncWait is answered once, and is
    // called outside the lock, where it may register again.
    if (BQ_FAILED(mCondition) || !(mCallbackFlags & WAIT_CLOSURE_ONLY)) {
      callback = std::move(mCallback);
      mCallbackFlags = 0;
    }
  }
  if (callback) (void)callback->OnInputStreamReady(this);  // the reader acts on its own
}

bqresult bqSocketOutputStream::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIOutputStream::kIID) || aIID.Equals(bqIAsyncOutputStream::kIID) ||
      aIID.Equals(bqISupports::kIID)) {
    AddRef();
    *aResult = static_cast<bqIAsyncOutputStream*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t bqSocketOutputStream::AddRef() {
  ++mWriterRefCount;
  return mTransport->AddRef();
}

uint32_t bqSocketOutputStream::Release() {
  // Closing comes first, since the release below may destroy the transport together with this
  // stream.
  if (--mWriterRefCount == 0) (void)Close();  // always succeeds
  return mTransport->Release();
}

bqresult bqSocketOutputStream::Close() { return CloseWithStatus(BQ_BASE_STREAM_CLOSED); }

uint64_t bqSocketOutputStream::ByteCount() {
  detail::MutexAutoLock lock(mTransport->mLock);
  return mByteCount;
}

bqresult bqSocketOutputStream::StreamStatus() {
  detail::MutexAutoLock lock(mTransport->mLock);
  return mCondition;
}

bqresult bqSocketOutputStream::Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) {
  SOCKET_LOG("bqSocketOutputStream::Write [this=%p count=%u]\n", this, aCount);
  *aWritten = 0;
  KTFileDesc* fd;
  {
    detail::MutexAutoLock lock(mTransport->mLock);
    // Unlike a reader, a writer gets the error for a normally closed stream too, because its bytes
    // can no longer be delivered.
    if (BQ_FAILED(mCondition)) return mCondition;
    fd = mTransport->GetFD_Locked();
    if (!fd) return BQ_BASE_STREAM_WOULD_BLOCK;
  }
  SOCKET_LOG("  calling KT_Write [count=%u]\n", aCount);
  const int32_t amount = aCount > 0x7fffffffu ? 0x7fffffff : int32_t(aCount);
  const int32_t n = KT_Write(fd, aBuf, amount);
  const int32_t code = n < 0 ? KT_GetError() : 0;
  SOCKET_LOG("  KT_Write returned [n=%d]\n", n);
  bqresult rv;
  {
    detail::MutexAutoLock lock(mTransport->mLock);
    // The borrowed descriptor goes back before the result is judged, so each way out of this block
    // has returned it.
    mTransport->ReleaseFD_Locked(fd);
    if (n > 0) {
      *aWritten = uint32_t(n);
      mByteCount += uint64_t(n);
    } else if (n < 0) {
      if (code == KT_WOULD_BLOCK_ERROR) return BQ_BASE_STREAM_WOULD_BLOCK;
      mCondition = ErrorAccordingToKerntime(code);
    }
    rv = mCondition;
  }
  // Reported without the lock, because OnOutputClosed may act at once on the socket thread and
  // take the lock again through the stream's OnSocketReady.
  if (BQ_FAILED(rv)) mTransport->OnOutputClosed(rv);
  if (n > 0) mTransport->SendStatus(bqISocketTransport::STATUS_SENDING_TO);
  return rv;
}

namespace {

bqresult WriteSegmentToStream(bqIInputStream*, void* aClosure, const char* aFromSegment, uint32_t,
                              uint32_t aCount, uint32_t* aWriteCount) {
  // Lets the source stream write straight from its own buffer to the socket. The closure must be
  // the output stream, as WriteFrom passes it, and a short write tells the source how much was
  // taken.
  return static_cast<bqSocketOutputStream*>(aClosure)->Write(aFromSegment, aCount, aWriteCount);
}

}  // namespace

bqresult bqSocketOutputStream::WriteFrom(bqIInputStream* aFromStream, uint32_t aCount,
                                         uint32_t* aWritten) {
  return aFromStream->ReadSegments(WriteSegmentToStream, this, aCount, aWritten);
}

bqresult bqSocketOutputStream::CloseWithStatus(bqresult aReason) {
  SOCKET_LOG("bqSocketOutputStream::CloseWithStatus [this=%p reason=%x]\n", this,
             unsigned(aReason));
  bool changed = false;
  {
    detail::MutexAutoLock lock(mTransport->mLock);
    // Only the first close changes the stream, so calling it again from Release after an explicit
    // close has no further effect.
    if (BQ_SUCCEEDED(mCondition)) {
      mCondition = aReason;
      changed = true;
    }
  }
  if (changed && BQ_FAILED(aReason)) mTransport->OnOutputClosed(aReason);
  return BQ_OK;
}

bqresult bqSocketOutputStream::AsyncWait(bqIOutputStreamCallback* aCallback, uint32_t aFlags,
                                         uint32_t, bqIEventTarget* aTarget) {
  SOCKET_LOG("bqSocketOutputStream::AsyncWait [this=%p]\n", this);
  {
    RefPtr<bqIOutputStreamCallback> callback;
    if (aCallback && aTarget) {
      callback = BQ_NewOutputStreamReadyEvent(aCallback, aTarget);
    } else {
      callback = aCallback;
    }
    detail::MutexAutoLock lock(mTransport->mLock);
    // As for the reader, the replaced callback is dropped with the lock open.
    std::swap(mCallback, callback);
    mCallbackFlags = aFlags;
    detail::MutexAutoUnlock unlock(mTransport->mLock);
    callback = nullptr;
  }
  if (OnSocketThread()) {
    if (mTransport->mState == bqSocketTransport::STATE_TRANSFERRING) {
      // On the socket thread the interest is recorded directly, in time for the next poll. Before
      // the transfer state nothing is set, since OnSocketConnected turns on writing anyway.
      mTransport->mPollFlags |= (KT_POLL_WRITE | KT_POLL_EXCEPT);
    }
  } else {
    // Without a socket thread the wait can never be served.
    (void)mTransport->PostEvent(bqSocketTransport::MSG_OUTPUT_PENDING);
  }
  return BQ_OK;
}

void bqSocketOutputStream::OnSocketReady(bqresult aCondition) {
  SOCKET_LOG("bqSocketOutputStream::OnSocketReady [this=%p cond=%x]\n", this, unsigned(aCondition));
  RefPtr<bqIOutputStreamCallback> callback;
  {
    detail::MutexAutoLock lock(mTransport->mLock);
    if (BQ_SUCCEEDED(mCondition)) mCondition = aCondition;
    // Readiness alone does not use up a wait for closure. Any other wait is cleared before the
    // call, so that a writer calling AsyncWait from its callback is not overwritten afterwards.
    if (BQ_FAILED(mCondition) || !(mCallbackFlags & WAIT_CLOSURE_ONLY)) {
      callback = std::move(mCallback);
      mCallbackFlags = 0;
    }
  }
  if (callback) (void)callback->OnOutputStreamReady(this);  // the writer acts on its own
}

}  // namespace halvane::net

/*
 * Sends and receives UDP datagrams on a non-blocking descriptor that the socket transport service
 * polls on its own thread. An Init call opens and binds the descriptor, AsyncListen or
 * ListenOnSocketThread then queues the attach, and from there OnSocketReady hands datagrams to the
 * listener until OnSocketDetached closes the descriptor and reports the stop. Sends from other
 * threads are copied and queued to the socket thread, while sends to a host name wait for a DNS
 * lookup first. Replies and stream sends go through an asynchronous copier that ends in
 * SendDatagram. mLock guards mListener and the closing of mFD on detach, and mCondition, once it
 * holds a failure, stops later attach and close steps.
 */
#include "vazazar/base/bqUDPSocket.h"

#include <stdlib.h>
#include <string.h>

#include <utility>

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/bqPipe.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/PriorityRunnable.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/base/NetworkMarkers.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/base/bqISocketProvider.h"
#include "vazazar/dns/bqIDNSService.h"

namespace halvane::net {

namespace {

LazyLogModuleHandle sUDPLog("UDPSocket");
#define UDP_LOG(...) HLV_LOG(sUDPLog, LogLevel::Debug, __VA_ARGS__)

// Large enough for any IPv4 or IPv6 datagram, so that none is cut short; kept per thread
// rather than on the socket thread's stack.
constexpr int32_t kMaxDatagram = 65536;
// OnSocketReady and RecvWithAddr share this buffer when they run on the same thread, so its bytes
// last only until the next receive there. Both copy the datagram out before they return; a pointer
// into the buffer must not be kept.
uint8_t* ReceiveBuffer() {
  static thread_local std::vector<uint8_t> sBuffer(kMaxDatagram);
  return sBuffer.data();
}

// -1 means the environment has not been read yet; 0 and 1 are the cached answers of
// NonLocalConnectionsDisabled.
std::atomic<int> gNonLocalDisabled{-1};

// A runtime error after a failed send as the socket transport reports it.
bqresult ErrorAccordingToKerntime(KTErrorCode aError) {
  switch (aError) {
    // This result is a request to try again rather than a broken socket.
    // UDPPeerOutputStream::Write passes it on and stays open, so a copy can go on once the socket
    // takes data again.
    case KT_WOULD_BLOCK_ERROR:
      return BQ_BASE_STREAM_WOULD_BLOCK;
    case KT_CONNECT_ABORTED_ERROR:
    case KT_CONNECT_RESET_ERROR:
      return BQ_ERROR_NET_RESET;
    case KT_CONNECT_REFUSED_ERROR:
    case KT_NETWORK_UNREACHABLE_ERROR:
    case KT_HOST_UNREACHABLE_ERROR:
    case KT_ADDRESS_NOT_AVAILABLE_ERROR:
    case KT_NO_ACCESS_RIGHTS_ERROR:
      return BQ_ERROR_CONNECTION_REFUSED;
    case KT_ADDRESS_NOT_SUPPORTED_ERROR:
      return BQ_ERROR_SOCKET_ADDRESS_NOT_SUPPORTED;
    case KT_IO_TIMEOUT_ERROR:
    case KT_CONNECT_TIMEOUT_ERROR:
      return BQ_ERROR_NET_TIMEOUT;
    case KT_OUT_OF_MEMORY_ERROR:
    case KT_INSUFFICIENT_RESOURCES_ERROR:
      return BQ_ERROR_OUT_OF_MEMORY;
    case KT_ADDRESS_IN_USE_ERROR:
      return BQ_ERROR_SOCKET_ADDRESS_IN_USE;
    default:
      return BQ_ERROR_FAILURE;
  }
}

// Carries one datagram to the listener: the sender's address, the bytes, and the stream that
// answers the sender. It owns its bytes, so it stays valid on the listener's thread while the
// socket thread reuses its receive buffer.
class UDPReceivedMessage final : public bqIUDPMessage {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  UDPReceivedMessage(const NetAddr& aFrom, bqIOutputStream* aReply, std::vector<uint8_t>&& aData)
      : mFrom(aFrom), mReply(aReply), mData(std::move(aData)) {}
  bqresult GetFromAddr(NetAddr* aAddr) override {
    if (!aAddr) return BQ_ERROR_INVALID_ARG;
    *aAddr = mFrom;
    return BQ_OK;
  }
  bqresult GetData(bqACString& aData) override {
    // The length is passed explicitly because a datagram is binary and may hold zero bytes.
    aData.AssignChars(reinterpret_cast<const char*>(mData.data()), mData.size());
    return BQ_OK;
  }
  bqresult GetOutputStream(bqIOutputStream** aStream) override {
    if (!aStream) return BQ_ERROR_INVALID_ARG;
    // Each call hands out a further strong reference to the same stream, so the reply can outlive
    // the message.
    RefPtr<bqIOutputStream> reply = mReply;
    *aStream = reply.forget();
    return BQ_OK;
  }
  // Gives access to the message's own vector without a copy; the reference is good only as long as
  // the message is alive.
  std::vector<uint8_t>& GetDataAsTArray() override { return mData; }

 private:
  ~UDPReceivedMessage() = default;
  NetAddr mFrom;
  RefPtr<bqIOutputStream> mReply;
  std::vector<uint8_t> mData;
};
BQ_IMPL_ISUPPORTS(UDPReceivedMessage, bqIUDPMessage)

// Posts the listener's calls to the thread that asked to listen; the listener is released there.
class SocketListenerProxy final : public bqIUDPSocketListener {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  SocketListenerProxy(bqIUDPSocketListener* aListener, bqIEventTarget* aTarget)
      : mListener(aListener), mTarget(aTarget) {}

  bqresult OnPacketReceived(bqUDPSocket* aSocket, bqIUDPMessage* aMessage) override {
    // The runnable captures its own strong references, so the listener, the socket and the message
    // all live until it has run, even if the socket has been detached by then. The result returned
    // to the socket thread tells only whether the runnable was queued, not what the listener
    // answered.
    RefPtr<bqIUDPSocketListener> listener = mListener;
    RefPtr<bqUDPSocket> socket(aSocket);
    RefPtr<bqIUDPMessage> message(aMessage);
    RefPtr<bqIRunnable> runnable =
        NewRunnableFunction("OnPacketReceivedRunnable", [listener, socket, message] {
          UDP_LOG("%s [this=%p], len %zu", "OnPacketReceivedRunnable::Run", listener.get(),
                  message->GetDataAsTArray().size());
          (void)listener->OnPacketReceived(socket, message);  // the listener's own affair
        });
    // A target that is gone drops the datagram.
    return mTarget->Dispatch(Prioritized(aSocket, std::move(runnable)),
                             bqIEventTarget::DISPATCH_FALLIBLE);
  }

  bqresult OnStopListening(bqUDPSocket* aSocket, bqresult aStatus) override {
    // The stop notice goes to the same target as the packets, and with the same priority choice,
    // so as long as the preference does not change in between it queues behind packets already
    // posted.
    RefPtr<bqIUDPSocketListener> listener = mListener;
    RefPtr<bqUDPSocket> socket(aSocket);
    RefPtr<bqIRunnable> runnable = NewRunnableFunction(
        "StopListeningRunnable",
        [listener, socket, aStatus] { (void)listener->OnStopListening(socket, aStatus); });
    return mTarget->Dispatch(Prioritized(aSocket, std::move(runnable)),
                             bqIEventTarget::DISPATCH_FALLIBLE);
  }

 private:
  // A socket that carries high-priority events (DNS over HTTPS) has its listener calls jump the
  // target's ordinary queue while the preference asks for it.
  static RefPtr<bqIRunnable> Prioritized(bqUDPSocket* aSocket, RefPtr<bqIRunnable>&& aRunnable) {
    // Both conditions are needed: the preference must be on and the socket itself must be marked.
    // Otherwise the runnable goes back unwrapped and takes its ordinary turn.
    if (!StaticPrefMirrors::network_trr_high_priority_events() || !aSocket->HighPriorityEvents()) {
      return std::move(aRunnable);
    }
    return RefPtr<bqIRunnable>(
        new PriorityRunnable(std::move(aRunnable), bqIRunnablePriority::PRIORITY_MEDIUMHIGH));
  }

  ~SocketListenerProxy() {
    // Dropped on the socket thread; the listener belongs to its own thread.
    (void)ReleaseOnTargetThread("bqUDPSocket::mListener", mTarget, std::move(mListener));
  }
  RefPtr<bqIUDPSocketListener> mListener;
  RefPtr<bqIEventTarget> mTarget;
};
BQ_IMPL_ISUPPORTS(SocketListenerProxy, bqIUDPSocketListener)

bool ParseAddrText(const bqACString& aText, NetAddr* aOut) {
  // The text is parsed with port 0, so a caller that needs a port has to set it afterwards, as
  // Init2 does.
  std::string text(aText.BeginReading(), aText.Length());
  return BQ_SUCCEEDED(ParseNetAddr(text, 0, aOut));
}

// Anything that is not IPv6 is treated as IPv4. Only the family is filled in here, the rest stays
// as NetAddr's constructor leaves it.
NetAddr AnyAddressFor(uint16_t aFamily) {
  NetAddr any;
  any.raw.family = aFamily == NetAddr::kFamilyInet6 ? NetAddr::kFamilyInet6 : NetAddr::kFamilyInet;
  return any;
}

// Used both as the segment size of the reply pipe and as the chunk size of the copier, so that one
// full pipe segment leaves as one datagram. With 8 bytes of UDP and 20 bytes of IPv4 header, 1400
// bytes make a packet of 1428, which fits the usual 1500-byte Ethernet MTU. Change both uses
// together.
constexpr uint32_t kReplySegmentSize = 1400;

}  // namespace

// The writing end of a reply or a stream send: each write leaves as one datagram to the peer.
class UDPPeerOutputStream final : public bqIOutputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // The strong reference to the socket keeps it alive as long as a reply stream or a running copy
  // exists, even after the listener has let go of it.
  UDPPeerOutputStream(bqUDPSocket* aSocket, const KTNetAddr& aPeer)
      : mSocket(aSocket), mPeer(aPeer) {}

  bqresult Close() override {
    // The exchange lets only the first Close through; later ones report the stream as closed.
    // Closing ends this stream alone and leaves the socket open for other peers.
    if (mClosed.exchange(true)) return BQ_BASE_STREAM_CLOSED;
    return mSocket->HasDescriptor() ? BQ_OK : BQ_BASE_STREAM_CLOSED;
  }
  bqresult Flush() override { return BQ_OK; }
  bqresult StreamStatus() override { return mClosed ? BQ_BASE_STREAM_CLOSED : BQ_OK; }
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override {
    if (!aWritten) return BQ_ERROR_INVALID_ARG;
    if (mClosed) return BQ_BASE_STREAM_CLOSED;
    *aWritten = 0;
    // SendDatagram writes the count only on success, which is why it is zeroed beforehand. Of the
    // possible failures only a missing descriptor closes the stream for good; after any other
    // error a later Write is tried again.
    bqresult rv = mSocket->SendDatagram(mPeer, reinterpret_cast<const uint8_t*>(aBuf), aCount,
                                        aWritten);
    if (rv == BQ_BASE_STREAM_CLOSED) mClosed = true;
    return rv;
  }
  // StartCopyTo asks the copier to read segments from the source and push them into Write, so
  // neither this method nor WriteSegments is needed for the copies made here.
  bqresult WriteFrom(bqIInputStream*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult WriteSegments(bqReadSegmentFun, void*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    if (!aNonBlocking) return BQ_ERROR_INVALID_ARG;
    *aNonBlocking = true;
    return BQ_OK;
  }

 private:
  ~UDPPeerOutputStream() = default;
  RefPtr<bqUDPSocket> mSocket;
  const KTNetAddr mPeer;
  std::atomic<bool> mClosed{false};
};
BQ_IMPL_ISUPPORTS(UDPPeerOutputStream, bqIOutputStream)

BQ_IMPL_ISUPPORTS(bqUDPSocket, bqSocketHandler)

bqUDPSocket::bqUDPSocket() {
  // No time-out is requested from the poll loop, and OnSocketReady relies on that when it ignores
  // a flags value of -1.
  mPollTimeout = kNoTimeout;
  // Instance is tested first so that building a socket does not start the transport service.
  // Without the service mSts stays null, and listening, stream copies and sends from other threads
  // then fail with BQ_ERROR_FAILURE.
  if (bqSocketTransportService::Instance()) mSts = bqSocketTransportService::GetOrCreate();
}

bqUDPSocket::~bqUDPSocket() { CloseDescriptor(); }

bool bqUDPSocket::NonLocalConnectionsDisabled() {
  // Reads the environment on the first call and serves later calls from the cache. A value of "1"
  // gives true, while an unset variable or one that begins with '0' gives false. Two threads that
  // both find -1 compute the same answer, so the atomic needs no lock around it.
  int cached = gNonLocalDisabled.load();
  if (cached < 0) {
    const char* value = getenv("HLV_DISABLE_NONLOCAL_CONNECTIONS");
    cached = value && value[0] != '0' ? 1 : 0;
    gNonLocalDisabled = cached;
  }
  return cached == 1;
}

void bqUDPSocket::ResetNonLocalConnectionsForTesting() { gNonLocalDisabled = -1; }

bqresult bqUDPSocket::CheckNetworkState(const NetAddr& aAddr) {
  bqIOService* io = bqIOService::Instance();
  if (io && io->IsNetTearingDown()) return BQ_ERROR_FAILURE;
  if (io && IsIOServiceOffline() &&
      (StaticPrefMirrors::network_disable_localhost_when_offline() || !aAddr.IsLoopback())) {
    return BQ_ERROR_OFFLINE;
  }
  return BQ_OK;
}

bqresult bqUDPSocket::Init(int32_t aPort, LoopbackOnly aLoopbackOnly, AddressReuse aAddressReuse,
                           uint8_t aOptionalArgc) {
  return Init(aPort, aLoopbackOnly, nullptr, aAddressReuse, aOptionalArgc);
}

bqresult bqUDPSocket::Init2(const bqACString& aAddr, int32_t aPort, AddressReuse aAddressReuse,
                            uint8_t aOptionalArgc) {
  return Init2(aAddr, aPort, nullptr, aAddressReuse, aOptionalArgc);
}

bqresult bqUDPSocket::InitWithNetAddr(const NetAddr& aAddr, AddressReuse aAddressReuse,
                                      uint8_t aOptionalArgc) {
  return InitWithNetAddr(aAddr, nullptr, aAddressReuse, aOptionalArgc);
}

bqresult bqUDPSocket::Init(int32_t aPort, LoopbackOnly aLoopbackOnly,
                           permissions::bqIPrincipal* aPrincipal, AddressReuse aAddressReuse,
                           uint8_t aOptionalArgc) {
  NetAddr addr;
  // A port outside 1 to 65535 becomes 0, which lets the system choose: 5353 stays 5353, while -1
  // and 70000 both turn into 0. Init2 differs here, since it rejects such numbers with an error.
  uint16_t port = aPort < 1 || aPort > 0xffff ? 0 : static_cast<uint16_t>(aPort);
  BQ_TRY(ParseNetAddr(aLoopbackOnly == LoopbackOnly::Yes ? "127.0.0.1" : "0.0.0.0", port, &addr));
  return InitWithNetAddr(addr, aPrincipal, aAddressReuse, aOptionalArgc);
}

bqresult bqUDPSocket::Init2(const bqACString& aAddr, int32_t aPort,
                            permissions::bqIPrincipal* aPrincipal, AddressReuse aAddressReuse,
                            uint8_t aOptionalArgc) {
  // Unlike Init, an empty address is an error here and not a wish for the any-address.
  if (aAddr.IsEmpty()) return BQ_ERROR_INVALID_ARG;
  NetAddr addr;
  if (aPort < 0 || aPort > 0xffff) return BQ_ERROR_FAILURE;
  if (!ParseAddrText(aAddr, &addr)) return BQ_ERROR_FAILURE;
  // ParseAddrText leaves the port at 0, so it is set only now, after the range check above has
  // made the narrowing cast lossless.
  addr.SetPortHostOrder(static_cast<uint16_t>(aPort));
  if (addr.Family() != NetAddr::kFamilyInet && addr.Family() != NetAddr::kFamilyInet6) {
    return BQ_ERROR_INVALID_ARG;
  }
  return InitWithNetAddr(addr, aPrincipal, aAddressReuse, aOptionalArgc);
}

bqresult bqUDPSocket::InitWithNetAddr(const NetAddr& aAddr, permissions::bqIPrincipal* aPrincipal,
                                      AddressReuse aAddressReuse, uint8_t aOptionalArgc) {
  // A socket is bound at most once while it holds a descriptor. The test comes before anything is
  // changed, so a second call leaves the working socket as it was.
  if (mFD) return BQ_ERROR_ALREADY_INITIALIZED;
  BQ_TRY(CheckNetworkState(aAddr));
  // The attributes are kept for later: LookupHost takes the private-browsing id from them. Without
  // a principal the present ones stay in force.
  if (aPrincipal) AdoptOriginAttributes(aPrincipal->Attributes());
  mFD = KT_OpenUDPSocket(aAddr.Family());
  if (!mFD) return BQ_ERROR_FAILURE;
  uint16_t port = 0;
  bool ok = BQ_SUCCEEDED(aAddr.PortHostOrder(&port));
  // Address reuse matters only for a port the caller picked, so it is skipped for port 0. The
  // argument counts only when aOptionalArgc is 1; otherwise reuse is switched on, whatever
  // aAddressReuse holds. The option has to be set before KT_Bind to have an effect on it.
  if (ok && port != 0) {
    KTSocketOptionData reuse;
    reuse.option = KT_SockOpt_Reuseaddr;
    reuse.value.reuse_addr = aOptionalArgc == 1 ? aAddressReuse == AddressReuse::Yes : true;
    (void)KT_SetSocketOption(mFD, &reuse);  // binding decides whether it mattered
  }
  if (ok) {
    KTSocketOptionData nonBlocking;
    nonBlocking.option = KT_SockOpt_Nonblocking;
    nonBlocking.value.non_blocking = 1;
    (void)KT_SetSocketOption(mFD, &nonBlocking);  // cannot fail on a fresh socket
    KTNetAddr bind, bound;
    aAddr.ToKTNetAddr(&bind);
    // The bound address is read back because the system may have filled in the port. After a bind
    // to port 0, mAddr holds the number really assigned, and GetPort and GetLocalAddr answer from
    // it.
    ok = KT_Bind(mFD, &bind) == KT_SUCCESS && KT_GetSockName(mFD, &bound) == KT_SUCCESS;
    if (ok) mAddr = NetAddr(bound);
  }
  if (!ok) {
    (void)Close();  // closes the descriptor at once: there is no listener yet
    return BQ_ERROR_FAILURE;
  }
  if (StaticPrefMirrors::network_socket_attach_mock_network_layer() &&
      NonLocalConnectionsDisabled()) {
    // A failure to attach the mock layer is only logged; the socket is bound already and
    // initialisation still succeeds.
    bqresult rv = GetSocketProviderHooks().attachMockNetworkLayer(mFD);
    if (BQ_FAILED(rv)) {
      UDP_LOG("bqUDPSocket::InitWithNetAddr AttachMockNetworkLayer failed 0x%x [this=%p]\n",
              unsigned(rv), this);
    }
  }
  return BQ_OK;
}

bqresult bqUDPSocket::Close() {
  {
    // Without a listener no attach was requested, so the descriptor can be closed right here. With
    // one, the socket thread may be polling the descriptor, so the close is posted there, and
    // success then means only that the step was queued. The listener hears of the end through
    // OnStopListening.
    detail::MutexAutoLock lock(mLock);
    if (!mListener && !mSyncListener) {
      CloseDescriptor();
      return BQ_OK;
    }
  }
  return PostToSocketThread(&bqUDPSocket::OnMsgClose);
}

const char* UDPCloseTimingMetric(bool aTearingDown, KTIntervalTime aNow,
                                 KTIntervalTime aConnectivityChange, KTIntervalTime aLinkChange,
                                 KTIntervalTime aOfflineChange) {
  // The tests run from the strongest cause to the weakest, and the first match names the metric.
  // If connectivity changed 10 seconds ago and the link 5 seconds ago, the connectivity metric is
  // used; a change 60 or more seconds old no longer counts.
  const KTIntervalTime recent = KT_SecondsToInterval(60);
  auto isRecent = [&](KTIntervalTime aWhen) { return KTIntervalTime(aNow - aWhen) < recent; };
  if (aTearingDown) return "networking.prcloseUdpBlockingTimeShutdown";
  if (isRecent(aConnectivityChange)) return "networking.prcloseUdpBlockingTimeConnectivityChange";
  if (isRecent(aLinkChange)) return "networking.prcloseUdpBlockingTimeLinkChange";
  if (isRecent(aOfflineChange)) return "networking.prcloseUdpBlockingTimeOffline";
  return "networking.prcloseUdpBlockingTimeNormal";
}

void bqUDPSocket::CloseDescriptor() {
  // A missing descriptor makes this a no-op, so the destructor may run after Close or
  // OnSocketDetached has done the work.
  if (!mFD) return;
  bqIOService* io = bqIOService::Instance();
  bqSocketTransportService* sts = bqSocketTransportService::Instance();
  const bool tearingDown = io && io->IsNetTearingDown();
  // Once network teardown has lasted longer than the service's limit, KT_Close is skipped so that
  // a slow close cannot hold up shutdown. The descriptor then stays open until the process ends.
  if (tearingDown && sts &&
      KTIntervalTime(KT_IntervalNow() - io->NetTeardownStart()) > sts->ShutdownCloseLimit()) {
    UDP_LOG("Intentional leak");
  } else if (GetNetworkHooks().telemetryCanRecord() && !(sts && sts->IsSleeping())) {
    // The close is timed only if telemetry can record it and the service is not sleeping, since a
    // pause for sleep would be counted as closing time.
    const KTIntervalTime start = KT_IntervalNow();
    (void)KT_Close(mFD);  // a datagram socket has nothing left to flush
    const KTIntervalTime end = KT_IntervalNow();
    const char* metric =
        io ? UDPCloseTimingMetric(tearingDown, end, io->LastConnectivityChange(),
                                  io->LastLinkChange(), io->LastOfflineChange())
           : "networking.prcloseUdpBlockingTimeNormal";
    GetNetworkHooks().accumulateTimingMs(metric, KT_IntervalToMilliseconds(end - start));
  } else {
    (void)KT_Close(mFD);  // a datagram socket has nothing left to flush
  }
  // Cleared on each path, the deliberate leak included, because a null mFD is what the other
  // methods take as closed.
  mFD = nullptr;
}

bqresult bqUDPSocket::PostToSocketThread(void (bqUDPSocket::*aStep)()) {
  if (!mSts) return BQ_ERROR_FAILURE;
  // The captured reference keeps the socket alive until the step has run, so a caller may drop its
  // own reference right after Close or AsyncListen.
  RefPtr<bqUDPSocket> self(this);
  return mSts->Dispatch(NewRunnableFunction("bqUDPSocket::PostToSocketThread",
                                            [self, aStep] { (self.get()->*aStep)(); }),
                        bqIEventTarget::DISPATCH_NORMAL);
}

bqresult bqUDPSocket::AsyncListen(bqIUDPSocketListener* aListener) {
  if (!mFD) return BQ_ERROR_NOT_INITIALIZED;
  // A socket serves one listener at a time, of either kind. A second request is refused and the
  // first listener stays.
  if (mSyncListener) return BQ_ERROR_IN_PROGRESS;
  {
    detail::MutexAutoLock lock(mLock);
    if (mListener) return BQ_ERROR_IN_PROGRESS;
    // The listener will be called on the serial target the caller is running on now, or on its
    // thread if there is none. The proxy is what gets stored, so the socket thread never calls the
    // caller's listener directly.
    bqIEventTarget* target = GetCurrentSerialEventTargetSlot();
    if (!target) target = BQ_GetCurrentThread();
    mListenerTarget = target;
    mListener = new SocketListenerProxy(aListener, mListenerTarget);
  }
  return PostToSocketThread(&bqUDPSocket::OnMsgAttach);
}

bqresult bqUDPSocket::ListenOnSocketThread(bqIUDPSocketSyncListener* aListener) {
  if (!mFD) return BQ_ERROR_NOT_INITIALIZED;
  if (mSyncListener) return BQ_ERROR_IN_PROGRESS;
  {
    detail::MutexAutoLock lock(mLock);
    if (mListener) return BQ_ERROR_IN_PROGRESS;
  }
  // This listener is stored without a proxy: OnSocketReady and OnSocketDetached call it directly
  // on the socket thread, so it must not block there.
  mSyncListener = aListener;
  return PostToSocketThread(&bqUDPSocket::OnMsgAttach);
}

void bqUDPSocket::OnMsgAttach() {
  UDP_LOG("bqUDPSocket::OnMsgAttach [this=%p]\n", this);
  // A close that ran before the attach has already left a failure in mCondition, and the socket
  // must not be attached after that.
  if (BQ_FAILED(mCondition)) return;
  mCondition = TryAttach();
  if (BQ_FAILED(mCondition)) {
    UDP_LOG("bqUDPSocket::OnMsgAttach: TryAttach FAILED err=0x%x [this=%p]\n", unsigned(mCondition),
            this);
    // The socket never reached the poll list, so nobody else would detach it. Calling this
    // directly closes the descriptor and passes the error, for example BQ_ERROR_OFFLINE, to the
    // listener's OnStopListening.
    OnSocketDetached(mFD);
  }
}

bqresult bqUDPSocket::TryAttach() {
  if (!mSts) return BQ_ERROR_FAILURE;
  // The network state is tested again because it may have changed between Init and this step on
  // the socket thread. This time the bound address decides whether the loopback exception applies.
  bqIOService* io = bqIOService::Instance();
  if (io && io->IsNetTearingDown()) return BQ_ERROR_FAILURE;
  if (io && IsIOServiceOffline() &&
      (StaticPrefMirrors::network_disable_localhost_when_offline() || !mAddr.IsLoopback())) {
    return BQ_ERROR_OFFLINE;
  }
  if (!mSts->CanAttachSocket()) {
    RefPtr<bqUDPSocket> self(this);
    BQ_TRY(mSts->NotifyWhenCanAttachSocket(
        NewRunnableFunction("bqUDPSocket::OnMsgAttach", [self] { self->OnMsgAttach(); })));
  }
  BQ_TRY(mSts->AttachSocket(mFD, this));
  // Set only after AttachSocket has succeeded, because OnMsgClose uses it to decide who has to
  // detach the socket.
  mAttached = true;
  mPollFlags = KT_POLL_READ | KT_POLL_EXCEPT;
  return BQ_OK;
}

void bqUDPSocket::OnMsgClose() {
  UDP_LOG("bqUDPSocket::OnMsgClose [this=%p]\n", this);
  if (BQ_FAILED(mCondition)) return;
  // For an attached socket the failed condition is all that is set here, and the detach is left to
  // the service that polls it. A socket not yet attached has no such service behind it, so it is
  // detached at once.
  mCondition = BQ_BINDING_ABORTED;
  if (!mAttached) OnSocketDetached(mFD);
}

void bqUDPSocket::OnSocketReady(KTFileDesc*, int16_t aOutFlags) {
  UDP_LOG("bqUDPSocket::OnSocketReady: flags=%d [this=%p]\n", aOutFlags, this);
  // The value -1 stands for a time-out and has all bits set, so without the first test it would
  // pass for a hang-up as well.
  if (aOutFlags != -1 && (aOutFlags & (KT_POLL_HUP | KT_POLL_NVAL))) {
    mCondition = BQ_ERROR_UNEXPECTED;
    return;
  }
  if (mSyncListener) {
    // Interest in writing is dropped after one report. A UDP socket is writable nearly all the
    // time, and leaving the flag set would wake the poll loop again and again.
    if (aOutFlags != -1 && (aOutFlags & KT_POLL_WRITE)) mPollFlags = KT_POLL_READ | KT_POLL_EXCEPT;
    // No data is passed along: the listener fetches it itself with RecvWithAddr.
    mSyncListener->OnPacketReceived(this);
    return;
  }
  // A time-out cannot happen (no time-out is set) and an error flag alone is no error.
  if (aOutFlags == -1 || !(aOutFlags & KT_POLL_READ)) return;
  uint8_t* buffer = ReceiveBuffer();
  KTNetAddr from;
  int32_t n = KT_RecvFrom(mFD, buffer, kMaxDatagram, 0, &from, KT_INTERVAL_NO_WAIT);
  // Only a negative count is a failure. An empty datagram is legal in UDP, gives n = 0 and reaches
  // the listener as a message without bytes. A failed read leaves the socket attached and waits
  // for the next event.
  if (n < 0) {
    UDP_LOG("bqUDPSocket::OnSocketReady: KT_RecvFrom failed [this=%p]\n", this);
    return;
  }
  CountBytesReceived(uint64_t(n));
  std::vector<uint8_t> data;
  data.assign(buffer, buffer + n);
  // The reply stream: a pipe whose bytes are copied, 1400 at a time, back to the sender.
  RefPtr<bqIAsyncInputStream> pipeIn;
  RefPtr<bqIAsyncOutputStream> pipeOut;
  BQ_NewAsyncPipe(getter_AddRefs(pipeIn), getter_AddRefs(pipeOut), true, true, kReplySegmentSize,
                  bqIOService::DefaultSegmentCount());
  if (BQ_FAILED(StartCopyTo(from, pipeIn))) return;  // the datagram is dropped
  RefPtr<bqIUDPMessage> message =
      new UDPReceivedMessage(NetAddr(from), pipeOut, std::move(data));
  RefPtr<bqIUDPSocketListener> listener;
  {
    // The listener is copied under the lock and called outside it, so the lock is not held while
    // its code runs.
    detail::MutexAutoLock lock(mLock);
    listener = mListener;
  }
  if (listener) (void)listener->OnPacketReceived(this, message);  // a gone target drops it
}

void bqUDPSocket::OnSocketDetached(KTFileDesc*) {
  UDP_LOG("bqUDPSocket::OnSocketDetached [this=%p]\n", this);
  // The listener is never told of a success: if nothing else ended the socket, the status becomes
  // BQ_ERROR_ABORT.
  if (BQ_SUCCEEDED(mCondition)) mCondition = BQ_ERROR_ABORT;
  {
    detail::MutexAutoLock lock(mLock);  // senders on other threads read mFD under it
    CloseDescriptor();
  }
  if (mSyncListener) {
    // Moving the pointer out first means that a listener gets one stop notice at most, and that
    // the member is already empty if the listener calls back into the socket.
    RefPtr<bqIUDPSocketSyncListener> listener = std::move(mSyncListener);
    listener->OnStopListening(this, mCondition);
    return;
  }
  RefPtr<bqIUDPSocketListener> listener;
  {
    detail::MutexAutoLock lock(mLock);
    listener = std::move(mListener);
  }
  if (listener) (void)listener->OnStopListening(this, mCondition);  // a gone target drops it
}

void bqUDPSocket::IsLocal(bool* aIsLocal) { *aIsLocal = mAddr.IsLoopback(); }

bqresult bqUDPSocket::GetPeerAddr(NetAddr*) {
  // Only an HTTP/3 connection listening on the socket thread knows a peer; none exists yet.
  return BQ_ERROR_FAILURE;
}

bqresult bqUDPSocket::Connect(const NetAddr* aAddr) {
  UDP_LOG("bqUDPSocket::Connect [this=%p]\n", this);
  if (!aAddr) return BQ_ERROR_INVALID_ARG;
  if (!mFD) return BQ_ERROR_NOT_INITIALIZED;
  BQ_TRY(CheckNetworkState(*aAddr));
  // Connecting is allowed on the socket thread only; other threads get an error instead of a
  // queued request.
  if (!OnSocketThread()) return BQ_ERROR_FAILURE;
  KTNetAddr to, local;
  aAddr->ToKTNetAddr(&to);
  if (KT_Connect(mFD, &to, KT_INTERVAL_NO_TIMEOUT) != KT_SUCCESS) return BQ_ERROR_FAILURE;
  (void)KT_SetFDInheritable(mFD, 0);  // new sockets are not inherited already
  if (KT_GetSockName(mFD, &local) != KT_SUCCESS) return BQ_ERROR_FAILURE;
  mAddr = NetAddr(local);
  return BQ_OK;
}

bqresult bqUDPSocket::GetPort(int32_t* aPort) {
  if (!aPort) return BQ_ERROR_INVALID_ARG;
  uint16_t port = 0;
  BQ_TRY(mAddr.PortHostOrder(&port));
  *aPort = port;
  return BQ_OK;
}

bqresult bqUDPSocket::GetLocalAddr(bqINetAddr** aAddr) {
  if (!aAddr) return BQ_ERROR_INVALID_ARG;
  RefPtr<bqINetAddr> addr = new bqNetAddr(mAddr);
  *aAddr = addr.forget();
  return BQ_OK;
}

bqresult bqUDPSocket::CopyNetAddr(NetAddr* aAddr) {
  if (!aAddr) return BQ_ERROR_INVALID_ARG;
  *aAddr = mAddr;
  return BQ_OK;
}

bqresult bqUDPSocket::SendToNetAddr(const NetAddr* aAddr, const uint8_t* aData, uint32_t aLength,
                                    uint32_t* aCount) {
  if (!aAddr || !aCount) return BQ_ERROR_INVALID_ARG;
  if (StaticPrefMirrors::network_http_http3_block_loopback_ipv6_addr() &&
      aAddr->Family() == NetAddr::kFamilyInet6 && aAddr->IsLoopback()) {
    return BQ_ERROR_CONNECTION_REFUSED;
  }
  if (NonLocalConnectionsDisabled() && !aAddr->IsLoopback()) {
    // Tests that must stay on the machine refuse the rest of the network.
    return BQ_ERROR_CONNECTION_REFUSED;
  }
  *aCount = 0;
  if (OnSocketThread()) {
    KTNetAddr to;
    aAddr->ToKTNetAddr(&to);
    // On the socket thread the datagram goes out at once and aCount is what the runtime accepted.
    // A closed socket is reported as a plain failure here, since the stream code means something
    // only to UDPPeerOutputStream.
    bqresult rv = SendDatagram(to, aData, aLength, aCount);
    return rv == BQ_BASE_STREAM_CLOSED ? BQ_ERROR_FAILURE : rv;
  }
  if (!mSts) return BQ_ERROR_FAILURE;
  // The caller's buffer may be gone before the socket thread gets to it, so bytes and address are
  // copied. The queued call enters this same method again and then takes the direct branch above.
  // The count returned to the caller is the number of bytes queued, not sent.
  std::vector<uint8_t> copy(aData, aData + aLength);
  RefPtr<bqUDPSocket> self(this);
  NetAddr to = *aAddr;
  BQ_TRY(mSts->Dispatch(NewRunnableFunction("SocketThreadSendRunnable",
                                            [self, to, copy = std::move(copy)] {
                                              uint32_t count = 0;
                                              // A later failure is not reported to the caller.
                                              (void)self->SendToNetAddr(
                                                  &to, copy.data(), uint32_t(copy.size()), &count);
                                            }),
                        bqIEventTarget::DISPATCH_NORMAL));
  *aCount = aLength;
  return BQ_OK;
}

bqresult bqUDPSocket::SendWithAddr(bqINetAddr* aAddr, const std::vector<uint8_t>& aData,
                                   uint32_t* aCount) {
  if (!aAddr || !aCount) return BQ_ERROR_INVALID_ARG;
  NetAddr addr;
  BQ_TRY(aAddr->GetNetAddr(&addr));
  return SendToNetAddr(&addr, aData.data(), uint32_t(aData.size()), aCount);
}

bqresult bqUDPSocket::SendDatagram(const KTNetAddr& aTo, const uint8_t* aData, uint32_t aLength,
                                   uint32_t* aSent) {
  // The lock covers both the test and the send. Without it, OnSocketDetached could close the
  // descriptor between the two.
  detail::MutexAutoLock lock(mLock);
  if (!mFD) return BQ_BASE_STREAM_CLOSED;
  int32_t sent = KT_SendTo(mFD, aData, int32_t(aLength), 0, &aTo, KT_INTERVAL_NO_WAIT);
  if (sent < 0) return ErrorAccordingToKerntime(KT_GetError());
  CountBytesSent(uint64_t(sent));
  *aSent = uint32_t(sent);
  return BQ_OK;
}

bqresult bqUDPSocket::StartCopyTo(const KTNetAddr& aTo, bqIInputStream* aStream) {
  if (!mSts) return BQ_ERROR_FAILURE;
  // The copier runs on the socket thread service and turns each chunk into a datagram of at most
  // 1400 bytes. Datagram boundaries thus follow the chunks, not the writes made by whoever filled
  // the stream.
  RefPtr<bqIOutputStream> sink = new UDPPeerOutputStream(this, aTo);
  return BQ_AsyncCopy(aStream, sink, mSts, BQ_ASYNCCOPY_VIA_READSEGMENTS, kReplySegmentSize);
}

bqresult bqUDPSocket::SendBinaryStreamToNetAddr(const NetAddr* aAddr, bqIInputStream* aStream) {
  if (!aAddr || !aStream) return BQ_ERROR_INVALID_ARG;
  // An already closed socket is reported here, while the caller can still see it; once the copy
  // has begun, errors reach only the copier.
  if (!HasDescriptor()) return BQ_BASE_STREAM_CLOSED;
  KTNetAddr to;
  aAddr->ToKTNetAddr(&to);
  return StartCopyTo(to, aStream);
}

namespace {

// The first address of a finished lookup with the stored port; false after a failed lookup.
bool FirstAddress(bqIDNSRecord* aRecord, bqresult aStatus, uint16_t aPort, NetAddr* aAddr) {
  if (BQ_FAILED(aStatus) || !aRecord) return false;
  bqCOMPtr<bqIDNSAddrRecord> record;
  if (BQ_FAILED(CallQueryInterface(aRecord, getter_AddRefs(record))) || !record) return false;
  // Only the first address is used; if sending to it fails, the record's other addresses are not
  // tried.
  return BQ_SUCCEEDED(record->GetNextAddr(aPort, aAddr));
}

// Sends one datagram to the first address of a finished lookup; a failed lookup sends nothing.
class PendingHostSend final : public bqIDNSListener {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  PendingHostSend(bqUDPSocket* aSocket, uint16_t aPort, std::vector<uint8_t>&& aData)
      : mSocket(aSocket), mPort(aPort), mData(std::move(aData)) {}
  bqresult OnLookupComplete(bqICancelable*, bqIDNSRecord* aRecord, bqresult aStatus) override {
    NetAddr addr;
    if (!FirstAddress(aRecord, aStatus, mPort, &addr)) return BQ_OK;
    uint32_t count = 0;
    // The lookup may finish on another thread than the one that asked, which is fine because
    // SendToNetAddr queues the datagram itself when it is not on the socket thread.
    return mSocket->SendToNetAddr(&addr, mData.data(), uint32_t(mData.size()), &count);
  }

 private:
  ~PendingHostSend() = default;
  RefPtr<bqUDPSocket> mSocket;
  uint16_t mPort;
  std::vector<uint8_t> mData;
};
BQ_IMPL_ISUPPORTS(PendingHostSend, bqIDNSListener)

// Copies a stream to the first address of a finished lookup; a failed lookup drops it.
class PendingHostStreamSend final : public bqIDNSListener {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  PendingHostStreamSend(bqUDPSocket* aSocket, uint16_t aPort, bqIInputStream* aStream)
      : mSocket(aSocket), mPort(aPort), mStream(aStream) {}
  bqresult OnLookupComplete(bqICancelable*, bqIDNSRecord* aRecord, bqresult aStatus) override {
    NetAddr addr;
    if (!FirstAddress(aRecord, aStatus, mPort, &addr)) return BQ_OK;
    // The stream was held by reference and not read during the lookup, so the caller should leave
    // it alone after handing it over.
    return mSocket->SendBinaryStreamToNetAddr(&addr, mStream);
  }

 private:
  ~PendingHostStreamSend() = default;
  RefPtr<bqUDPSocket> mSocket;
  uint16_t mPort;
  RefPtr<bqIInputStream> mStream;
};
BQ_IMPL_ISUPPORTS(PendingHostStreamSend, bqIDNSListener)

}  // namespace

bqresult bqUDPSocket::LookupHost(const bqACString& aHost, bqIDNSListener* aListener) {
  bqCOMPtr<bqIDNSService> dns;
  BQ_TRY(CallGetService("@halvane/network/dns-service;1", getter_AddRefs(dns)));
  DNSOriginAttributes attributes;
  // The suffix text is written by the permissions family, which sits above this one; lookups
  // are told the private-browsing id.
  attributes.privateBrowsingId = mOriginAttributes.mPrivateBrowsingId;
  // The handle for cancelling is dropped on return, so a lookup started here runs to its end. The
  // listener's reference keeps the socket alive until then.
  bqCOMPtr<bqICancelable> request;
  return dns->AsyncResolveWithAttributes(aHost, 0, 0, std::string(), -1, aListener, nullptr,
                                         attributes, getter_AddRefs(request));
}

bqresult bqUDPSocket::Send(const bqACString& aHost, uint16_t aPort,
                           const std::vector<uint8_t>& aData, uint32_t* aCount) {
  if (!aCount) return BQ_ERROR_INVALID_ARG;
  std::vector<uint8_t> copy = aData;
  RefPtr<PendingHostSend> pending = new PendingHostSend(this, aPort, std::move(copy));
  // An error is returned only if the lookup could not be started. The count is the full size of
  // the data although nothing has been sent yet, and a name that later fails to resolve is not
  // reported.
  BQ_TRY(LookupHost(aHost, pending));
  *aCount = uint32_t(aData.size());
  return BQ_OK;
}

bqresult bqUDPSocket::SendBinaryStream(const bqACString& aHost, uint16_t aPort,
                                       bqIInputStream* aStream) {
  if (!aStream) return BQ_ERROR_INVALID_ARG;
  RefPtr<PendingHostStreamSend> pending = new PendingHostStreamSend(this, aPort, aStream);
  return LookupHost(aHost, pending);
}

bqresult bqUDPSocket::RecvWithAddr(NetAddr* aAddr, std::vector<uint8_t>& aData) {
  if (!aAddr) return BQ_ERROR_INVALID_ARG;
  uint8_t* buffer = ReceiveBuffer();
  KTNetAddr from;
  int32_t n = KT_RecvFrom(mFD, buffer, kMaxDatagram, 0, &from, KT_INTERVAL_NO_WAIT);
  // An empty socket and a read error look the same to the caller: BQ_OK, with aAddr and aData
  // untouched.
  if (n < 0) {
    UDP_LOG("bqUDPSocket::RecvWithAddr: KT_RecvFrom failed [this=%p]\n", this);
    return BQ_OK;
  }
  CountBytesReceived(uint64_t(n));
  *aAddr = NetAddr(from);
  // The bytes are appended, so a vector that already holds 10 bytes has 110 after a datagram of
  // 100. Callers that want the datagram alone pass an empty vector.
  aData.insert(aData.end(), buffer, buffer + n);
  return BQ_OK;
}

bqresult bqUDPSocket::SetSocketOption(const KTSocketOptionData& aOption) {
  // On the socket thread the option is applied at once and its failure returned. Elsewhere a copy
  // is queued, and BQ_OK means only that it was posted.
  if (OnSocketThread()) {
    if (!mFD) return BQ_ERROR_NOT_INITIALIZED;
    if (KT_SetSocketOption(mFD, &aOption) != KT_SUCCESS) {
      UDP_LOG("bqUDPSocket::SetSocketOption [this=%p] failed for type %d, error %d\n", this,
              int(aOption.option), KT_GetError());
      return BQ_ERROR_FAILURE;
    }
    return BQ_OK;
  }
  if (!mSts) return BQ_ERROR_FAILURE;
  RefPtr<bqUDPSocket> self(this);
  KTSocketOptionData copy = aOption;
  // The option's own outcome is not reported.
  return mSts->Dispatch(NewRunnableFunction("SocketOptionRunnable",
                                            [self, copy] { (void)self->SetSocketOption(copy); }),
                        bqIEventTarget::DISPATCH_NORMAL);
}

bqresult bqUDPSocket::ChangeMembershipNetAddr(const NetAddr& aGroup, const NetAddr* aInterface,
                                              bool aJoin) {
  KTSocketOptionData option;
  option.option = aJoin ? KT_SockOpt_AddMember : KT_SockOpt_DropMember;
  // Join and leave use different members of the option value, and the one filled in has to match
  // the option number chosen above.
  KTMcastRequest& request = aJoin ? option.value.add_member : option.value.drop_member;
  aGroup.ToKTNetAddr(&request.mcaddr);
  // Without an interface the request carries an any-address of the group's own family, so an IPv6
  // group never gets an IPv4 interface.
  NetAddr any = AnyAddressFor(aGroup.Family());
  (aInterface ? *aInterface : any).ToKTNetAddr(&request.ifaddr);
  return BQ_FAILED(SetSocketOption(option)) ? BQ_ERROR_FAILURE : BQ_OK;
}

bqresult bqUDPSocket::ChangeMembership(const bqACString& aGroup, const bqACString& aInterface,
                                       bool aJoin) {
  if (aGroup.IsEmpty()) return BQ_ERROR_INVALID_ARG;
  NetAddr group;
  if (!ParseAddrText(aGroup, &group)) return BQ_ERROR_FAILURE;
  // An empty interface text is valid and leaves the choice to the default, whereas an empty group
  // was rejected above.
  if (aInterface.IsEmpty()) return ChangeMembershipNetAddr(group, nullptr, aJoin);
  NetAddr iface;
  if (!ParseAddrText(aInterface, &iface)) return BQ_ERROR_FAILURE;
  return ChangeMembershipNetAddr(group, &iface, aJoin);
}

bqresult bqUDPSocket::JoinMulticast(const bqACString& aGroup, const bqACString& aInterface) {
  return ChangeMembership(aGroup, aInterface, true);
}
bqresult bqUDPSocket::LeaveMulticast(const bqACString& aGroup, const bqACString& aInterface) {
  return ChangeMembership(aGroup, aInterface, false);
}
bqresult bqUDPSocket::JoinMulticastNetAddr(const NetAddr& aGroup, const NetAddr* aInterface) {
  return ChangeMembershipNetAddr(aGroup, aInterface, true);
}
bqresult bqUDPSocket::LeaveMulticastNetAddr(const NetAddr& aGroup, const NetAddr* aInterface) {
  return ChangeMembershipNetAddr(aGroup, aInterface, false);
}

KTOsHandle bqUDPSocket::NativeHandle() { return mFD ? KT_FileDesc2NativeHandle(mFD) : nullptr; }

bool bqUDPSocket::IsSocketGone() { return mFD == nullptr; }

// The form to use from other threads: it reads mFD under the lock that OnSocketDetached holds
// while closing it.
bool bqUDPSocket::HasDescriptor() {
  detail::MutexAutoLock lock(mLock);
  return mFD != nullptr;
}

// Called only after a successful send, so failed attempts do not count. The bytes are added to
// this socket's total and to the shared record; CountBytesReceived does the same for reads.
void bqUDPSocket::CountBytesSent(uint64_t aBytes) {
  mByteWriteCount += aBytes;
  RecordSocketBytesWritten(aBytes);
}

void bqUDPSocket::CountBytesReceived(uint64_t aBytes) {
  mByteReadCount += aBytes;
  RecordSocketBytesRead(aBytes);
}

namespace {
bqresult SetOne(bqUDPSocket* aSocket, KTSocketOptionData&& aOption) {
  // Folds the various errors into BQ_ERROR_FAILURE. Off the socket thread, success still means
  // only that the option was queued.
  return BQ_FAILED(aSocket->SetSocketOption(aOption)) ? BQ_ERROR_FAILURE : BQ_OK;
}
}  // namespace

bqresult bqUDPSocket::SetMulticastLoopback(bool aLoopback) {
  KTSocketOptionData option;
  option.option = KT_SockOpt_McastLoopback;
  option.value.mcast_loopback = aLoopback;
  return SetOne(this, std::move(option));
}
bqresult bqUDPSocket::SetMulticastInterface(const bqACString& aInterface) {
  // Starts from the any-address of the socket's bound family, which is what an empty text selects;
  // the family comes from mAddr, so the socket should be bound first.
  NetAddr iface = AnyAddressFor(mAddr.Family());
  if (!aInterface.IsEmpty() && !ParseAddrText(aInterface, &iface)) return BQ_ERROR_FAILURE;
  return SetMulticastInterfaceNetAddr(iface);
}
bqresult bqUDPSocket::SetMulticastInterfaceNetAddr(const NetAddr& aInterface) {
  KTSocketOptionData option;
  option.option = KT_SockOpt_McastInterface;
  aInterface.ToKTNetAddr(&option.value.mcast_if);
  return SetOne(this, std::move(option));
}
bqresult bqUDPSocket::SetRecvBufferSize(int32_t aSize) {
  KTSocketOptionData option;
  option.option = KT_SockOpt_RecvBufferSize;
  option.value.recv_buffer_size = uint32_t(aSize);
  return SetOne(this, std::move(option));
}
bqresult bqUDPSocket::SetSendBufferSize(int32_t aSize) {
  KTSocketOptionData option;
  option.option = KT_SockOpt_SendBufferSize;
  option.value.send_buffer_size = uint32_t(aSize);
  return SetOne(this, std::move(option));
}
bqresult bqUDPSocket::SetDontFragment(bool aDontFragment) {
  KTSocketOptionData option;
  option.option = KT_SockOpt_DontFrag;
  option.value.dont_fragment = aDontFragment;
  return SetOne(this, std::move(option));
}

// Options can be set but not read back through the socket.
bqresult bqUDPSocket::GetMulticastLoopback(bool*) { return BQ_ERROR_NOT_IMPLEMENTED; }
bqresult bqUDPSocket::GetMulticastInterface(bqACString&) { return BQ_ERROR_NOT_IMPLEMENTED; }
bqresult bqUDPSocket::GetMulticastInterfaceNetAddr(NetAddr*) { return BQ_ERROR_NOT_IMPLEMENTED; }
bqresult bqUDPSocket::GetRecvBufferSize(int32_t*) { return BQ_ERROR_NOT_IMPLEMENTED; }
bqresult bqUDPSocket::GetSendBufferSize(int32_t*) { return BQ_ERROR_NOT_IMPLEMENTED; }
bqresult bqUDPSocket::GetDontFragment(bool*) { return BQ_ERROR_NOT_IMPLEMENTED; }

}  // namespace halvane::net

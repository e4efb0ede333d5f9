/*
 * Binds and listens on a TCP socket in the Init forms, then accepts clients on the socket thread.
 * AsyncListen wraps the caller's listener in a forwarder and posts OnMsgAttach, which hands the
 * descriptor to the socket transport service; OnSocketReady then accepts clients and
 * CreateClientTransport passes them to the forwarder. A failure stored in mCondition marks the end
 * of listening, and OnSocketDetached closes the descriptor and reports that status. An Init form
 * has to succeed before AsyncListen, which refuses to run without a descriptor.
 */
#include "vazazar/base/bqServerSocket.h"

#include <string.h>

#include <utility>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/ws2_32.h"
#include "vazazar/base/bqSocketTransport.h"

namespace halvane::net {

namespace {

LazyLogModuleHandle sServerLog("bqSocketTransport");
#define SERVER_LOG(...) HLV_LOG(sServerLog, LogLevel::Debug, __VA_ARGS__)

// Hands the listener's calls to the thread that asked to listen. The listener is main-thread
// only: it is read there and released there.
class ServerSocketListenerForwarder final : public bqIServerSocketListener {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // The holder sits in a shared_ptr so that tasks can copy it on the socket thread without
  // touching the listener's own reference count, which need not be thread-safe.
  ServerSocketListenerForwarder(bqIServerSocketListener* aListener, bqIEventTarget* aTarget)
      : mListener(std::make_shared<MainThreadReleasingHolder<bqIServerSocketListener>>(
            RefPtr<bqIServerSocketListener>(aListener))),
        mTarget(aTarget) {}

  bqresult OnSocketAccepted(bqIServerSocket* aServer, bqISocketTransport* aTransport) override {
    auto listener = mListener;
    // These references keep the server and the transport alive until the task has run, even if the
    // socket thread drops its own first. The returned result tells only whether the task was
    // queued, not what the listener answered.
    RefPtr<bqIServerSocket> server(aServer);
    RefPtr<bqISocketTransport> transport(aTransport);
    return mTarget->Dispatch(NewRunnableFunction("OnSocketAcceptedTask",
                                                 [listener, server, transport] {
                                                   // The listener decides what a refusal means.
                                                   (void)Strict(*listener)->OnSocketAccepted(
                                                       server, transport);
                                                 }),
                             bqIEventTarget::DISPATCH_NORMAL);
  }
  bqresult OnStopListening(bqIServerSocket* aServer, bqresult aStatus) override {
    auto listener = mListener;
    RefPtr<bqIServerSocket> server(aServer);
    return mTarget->Dispatch(NewRunnableFunction("OnStopListeningTask",
                                                 [listener, server, aStatus] {
                                                   // Nothing is left to tell.
                                                   (void)Strict(*listener)->OnStopListening(
                                                       server, aStatus);
                                                 }),
                             bqIEventTarget::DISPATCH_NORMAL);
  }

 private:
  ~ServerSocketListenerForwarder() = default;
  // The tasks run on mTarget, the thread that called AsyncListen, so a call to AsyncListen from
  // any thread but the main one ends in this crash at the first callback.
  static bqIServerSocketListener* Strict(
      const MainThreadReleasingHolder<bqIServerSocketListener>& aHolder) {
    if (!BQ_IsMainThread()) HLV_CRASH();
    return aHolder.get();
  }
  std::shared_ptr<MainThreadReleasingHolder<bqIServerSocketListener>> mListener;
  RefPtr<bqIEventTarget> mTarget;
};
BQ_IMPL_ISUPPORTS(ServerSocketListenerForwarder, bqIServerSocketListener)

void CloseListening(KTFileDesc* aFd) {
  (void)KT_Close(aFd);  // a listening socket has nothing left to flush
}

}  // namespace

bqresult bqServerSocket::QueryInterface(const bqIID& aIID, void** aResult) {
  void* found = nullptr;
  if (aIID.Equals(bqIServerSocket::kIID) || aIID.Equals(bqISupports::kIID)) {
    found = static_cast<bqIServerSocket*>(this);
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

uint32_t bqServerSocket::AddRef() { return uint32_t(++mRefCnt); }

uint32_t bqServerSocket::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    // A count of 1 during destruction keeps a balanced AddRef and Release made by the destructor's
    // own calls from reaching zero again and deleting the object twice.
    mRefCnt = 1;
    delete this;
    return 0;
  }
  return uint32_t(count);
}

// mService may be null here; PostEvent and AttachToSocketThread check for that and fail instead of
// the constructor.
bqServerSocket::bqServerSocket() : mService(bqSocketTransportService::GetOrCreate()) {
  memset(&mAddr, 0, sizeof(mAddr));
  mCondition = BQ_OK;
  mPollFlags = 0;
  mPollTimeout = kNoTimeout;
}

bqresult bqServerSocket::Create(const bqIID& aIID, void** aResult) {
  RefPtr<bqServerSocket> socket = new bqServerSocket();
  return socket->QueryInterface(aIID, aResult);
}

bqServerSocket::~bqServerSocket() {
  (void)Close();  // a listener still set keeps the object alive, so this is the direct close
}

bqresult bqServerSocket::Init(int32_t aPort, bool aLoopbackOnly, int32_t aBackLog) {
  return InitSpecialConnection(aPort, aLoopbackOnly ? LoopbackOnly : 0, aBackLog);
}

bqresult bqServerSocket::InitSpecialConnection(int32_t aPort, uint32_t aFlags, int32_t aBackLog) {
  NetAddr addr;
  const uint16_t port = aPort < 0 ? 0 : uint16_t(aPort);
  if (BQ_FAILED(ParseNetAddr((aFlags & LoopbackOnly) ? "127.0.0.1" : "0.0.0.0", port, &addr))) {
    return BQ_ERROR_UNEXPECTED;
  }
  mStayWhenOffline = (aFlags & bqIServerSocket::KeepWhenOffline) != 0;
  KTNetAddr raw;
  addr.ToKTNetAddr(&raw);
  return ListenOnAddress(raw, aBackLog);
}

bqresult bqServerSocket::InitIPv6(int32_t aPort, bool aLoopbackOnly, int32_t aBackLog) {
  NetAddr addr;
  addr.inet6.family = NetAddr::kFamilyInet6;
  // Sets the last of the 16 address bytes, which gives ::1. Without it the address stays :: and
  // the socket listens on every interface.
  if (aLoopbackOnly) addr.inet6.ip[15] = 1;
  addr.SetPortHostOrder(aPort < 0 ? 0 : uint16_t(aPort));
  mStayWhenOffline = false;
  KTNetAddr raw;
  addr.ToKTNetAddr(&raw);
  return ListenOnAddress(raw, aBackLog);
}

bqresult bqServerSocket::InitDualStack(int32_t aPort, int32_t aBackLog) {
  NetAddr addr;
  addr.inet6.family = NetAddr::kFamilyInet6;
  addr.SetPortHostOrder(aPort < 0 ? 0 : uint16_t(aPort));
  KTNetAddr raw;
  addr.ToKTNetAddr(&raw);
  return OpenAndListen(raw, aBackLog, DualStack::Yes);
}

bqresult bqServerSocket::ListenOnAddress(const KTNetAddr& aAddr, int32_t aBackLog) {
  return OpenAndListen(aAddr, aBackLog, DualStack::No);
}

bqresult bqServerSocket::OpenAndListen(const KTNetAddr& aAddr, int32_t aBackLog,
                                       DualStack aDualStack) {
  // One object holds one listening descriptor at a time. A failed attempt below ends in Close,
  // which clears mFD, so another Init form may be tried after it.
  if (mFD) return BQ_ERROR_ALREADY_INITIALIZED;
  mFD = KT_OpenTCPSocket(aAddr.raw.family);
  if (!mFD) return ErrorAccordingToKerntime(KT_GetError());

  if (aDualStack == DualStack::Yes) {
    KTOsHandle handle = KT_FileDesc2NativeHandle(mFD);
    if (handle) {
      // Windows creates IPv6 sockets with IPV6_V6ONLY switched on. Clearing it lets IPv4 clients
      // reach the same socket as mapped addresses (::ffff:a.b.c.d), and it has to be done before
      // the bind.
      int zero = 0;
      // A socket that stays IPv6-only still serves IPv6 clients.
      (void)setsockopt(SOCKET(reinterpret_cast<uintptr_t>(handle)), WINPAL_IPPROTO_IPV6,
                       WINPAL_IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof(zero));
    }
  }
  (void)KT_SetFDInheritable(mFD, 0);  // new sockets are not inherited already
  KTSocketOptionData opt;
  opt.option = KT_SockOpt_Reuseaddr;
  opt.value.reuse_addr = 1;
  (void)KT_SetSocketOption(mFD, &opt);  // a busy port shows up in the bind below
  opt.option = KT_SockOpt_Nonblocking;
  opt.value.non_blocking = 1;
  (void)KT_SetSocketOption(mFD, &opt);  // the accept below never waits either way

  if (KT_Bind(mFD, &aAddr) == KT_SUCCESS &&
      KT_Listen(mFD, aBackLog < 0 ? 5 : aBackLog) == KT_SUCCESS &&
      KT_GetSockName(mFD, &mAddr) == KT_SUCCESS && BQ_SUCCEEDED(ApplySocketDefaults())) {
    return BQ_OK;
  }
  // The error is read before Close, because closing the descriptor may overwrite it.
  const bqresult rv = ErrorAccordingToKerntime(KT_GetError());
  (void)Close();  // no listener yet: closes the descriptor at once
  return rv;
}

// Without a listener the socket thread has not been given the descriptor, so it is closed here
// under the lock. With one, the socket thread may be polling it, so the close is posted there and
// the listener hears of it later through OnSocketDetached.
bqresult bqServerSocket::Close() {
  {
    detail::MutexAutoLock lock(mLock);
    if (!mListener) {
      if (mFD) {
        CloseListening(mFD);
        mFD = nullptr;
      }
      return BQ_OK;
    }
  }
  return PostEvent(&bqServerSocket::OnMsgClose);
}

bqresult bqServerSocket::PostEvent(void (bqServerSocket::*aMethod)()) {
  if (!mService) return BQ_ERROR_FAILURE;
  // The captured reference keeps the socket alive until the event has run, so a caller may drop
  // its last reference straight after Close or AsyncListen.
  RefPtr<bqServerSocket> self(this);
  return mService->Dispatch(
      NewRunnableFunction("bqServerSocket::PostEvent", [self, aMethod] { ((*self).*aMethod)(); }),
      bqIEventTarget::DISPATCH_NORMAL);
}

bqresult bqServerSocket::AsyncListen(bqIServerSocketListener* aListener) {
  if (!mFD) return BQ_ERROR_NOT_INITIALIZED;
  if (!aListener) return BQ_ERROR_INVALID_ARG;
  {
    // The check and both assignments share one lock, so two calls cannot both install a listener.
    // The lock ends before OnListenStarting, so the hook of a subclass runs without it.
    detail::MutexAutoLock lock(mLock);
    if (mListener) return BQ_ERROR_IN_PROGRESS;
    RefPtr<bqIEventTarget> target(CallerSerialEventTarget());
    if (!target) return BQ_ERROR_NOT_AVAILABLE;
    mListener = new ServerSocketListenerForwarder(aListener, target);
    mNotifyTarget = target;
  }
  BQ_TRY(OnListenStarting());
  return PostEvent(&bqServerSocket::OnMsgAttach);
}

void bqServerSocket::OnMsgAttach() {
  SERVER_LOG("bqServerSocket::OnMsgAttach [this=%p]\n", this);
  // A close handled before this event, or while it waited for a free slot, has already put a
  // failure in mCondition and detached; attaching now would hand over a closed descriptor.
  if (BQ_FAILED(mCondition)) return;
  mCondition = AttachToSocketThread();
  // The service did not take the socket, so no detach will come from it and the cleanup is done
  // directly.
  if (BQ_FAILED(mCondition)) OnSocketDetached(mFD);
}

bqresult bqServerSocket::AttachToSocketThread() {
  if (!mService) return BQ_ERROR_FAILURE;
  // With no free slot, the service is asked to run OnMsgAttach again later. The success returned
  // then means waiting, not attached: mAttached stays false, so that a close in the meantime can
  // tell the difference.
  if (!mService->CanAttachSocket()) {
    RefPtr<bqServerSocket> self(this);
    return mService->NotifyWhenCanAttachSocket(
        NewRunnableFunction("bqServerSocket::OnMsgAttach", [self] { self->OnMsgAttach(); }));
  }
  BQ_TRY(mService->AttachSocket(mFD, this));
  mAttached = true;
  mPollFlags = KT_POLL_READ | KT_POLL_EXCEPT;
  return BQ_OK;
}

void bqServerSocket::OnMsgClose() {
  SERVER_LOG("bqServerSocket::OnMsgClose [this=%p]\n", this);
  if (BQ_FAILED(mCondition)) return;
  mCondition = BQ_BINDING_ABORTED;
  // An attached socket is left to the service, which holds this handler and is to detach it on the
  // failed condition. One still waiting for a slot is unknown to the service's poll list and has
  // to be detached here.
  if (!mAttached) OnSocketDetached(mFD);
}

void bqServerSocket::OnSocketReady(KTFileDesc*, int16_t aOutFlags) {
  if (aOutFlags & (KT_POLL_ERR | KT_POLL_NVAL | KT_POLL_HUP)) {
    mCondition = BQ_ERROR_UNEXPECTED;
    return;
  }
  KTNetAddr client;
  memset(&client, 0, sizeof(client));
  // Takes one client per call without blocking the socket thread. Clients still in the backlog
  // keep the descriptor readable, so the next poll reports it again.
  KTFileDesc* clientFd = KT_Accept(mFD, &client, KT_INTERVAL_NO_WAIT);
  if (!clientFd) {
    mCondition = BQ_ERROR_UNEXPECTED;
    return;
  }
  (void)KT_SetFDInheritable(clientFd, 0);  // accepted sockets are not inherited already
  CreateClientTransport(clientFd, NetAddr(client));
}

void bqServerSocket::CreateClientTransport(KTFileDesc* aClientFd, const NetAddr& aClientAddr) {
  RefPtr<bqSocketTransport> transport = new bqSocketTransport();
  const bqresult rv = transport->InitWithConnectedSocket(aClientFd, &aClientAddr);
  if (BQ_FAILED(rv)) {
    mCondition = rv;
    return;
  }
  // The listener is copied under the lock and called outside it, so no callback runs with mLock
  // held.
  RefPtr<bqIServerSocketListener> listener;
  {
    detail::MutexAutoLock lock(mLock);
    listener = mListener;
  }
  // A listener that cannot be reached any more drops the connection with the transport.
  if (listener) (void)listener->OnSocketAccepted(this, transport);
}

void bqServerSocket::OnSocketDetached(KTFileDesc*) {
  // A detach that comes while the condition is still good was not started by Close or by an error
  // here. It is reported as an abort, so OnStopListening never carries a success status.
  if (BQ_SUCCEEDED(mCondition)) mCondition = BQ_ERROR_ABORT;
  mAttached = false;
  if (mFD) {
    CloseListening(mFD);
    mFD = nullptr;
  }
  RefPtr<bqIServerSocketListener> listener;
  RefPtr<bqIEventTarget> target;
  {
    detail::MutexAutoLock lock(mLock);
    // Moving the listener out makes the stop notice a one-time event: a second detach finds none.
    // From here on Close also takes its direct path.
    listener = std::move(mListener);
    target = mNotifyTarget;
  }
  if (listener) {
    (void)listener->OnStopListening(this, mCondition);  // a gone target has no one to tell
    // Without the target the forwarder goes here.
    (void)ReleaseOnTargetThread("bqServerSocket::mListener", target, std::move(listener));
  }
}

void bqServerSocket::IsLocal(bool* aIsLocal) {
  *aIsLocal = KT_IsNetAddrType(&mAddr, KT_IpAddrLoopback) != 0;
}

bqresult bqServerSocket::GetPort(int32_t* aPort) {
  NetAddr addr(mAddr);
  uint16_t port = 0;
  // Only the two IP families carry a port, so an address of another family fails before aPort is
  // written.
  if (addr.Family() != NetAddr::kFamilyInet && addr.Family() != NetAddr::kFamilyInet6) {
    return BQ_ERROR_FAILURE;
  }
  BQ_TRY(addr.PortHostOrder(&port));
  *aPort = port;
  return BQ_OK;
}

bqresult bqServerSocket::GetBoundAddress(KTNetAddr* aAddr) {
  memcpy(aAddr, &mAddr, sizeof(mAddr));
  return BQ_OK;
}

}  // namespace halvane::net

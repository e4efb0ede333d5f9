// bqServerSocket: a listening TCP socket. The caller binds it with one of the Init forms and
// starts it with AsyncListen; the socket thread then accepts each connection, wraps it in a new
// socket transport and hands it to the listener on the thread that called AsyncListen (the main
// thread), which also hears OnStopListening once when the socket stops.
//
//   RefPtr<bqServerSocket> server = new bqServerSocket();
//   (void)server->Init(-1, /* loopback only */ true, -1);
//   (void)server->AsyncListen(listener);
//
// The Init forms, AsyncListen and Close run on the caller's thread; every handler operation on
// the socket thread. mLock guards the listener, the notify target and the synchronous close.
#ifndef VAZAZAR_BASE_BQSERVERSOCKET_H_
#define VAZAZAR_BASE_BQSERVERSOCKET_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/base/bqISocketTransport.h"
#include "vazazar/base/bqSocketTransportService.h"

namespace halvane::net {

class bqIServerSocket;

class bqIServerSocketListener : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x836d98ec, 0xfc26, 0x4ac1, {0x9a, 0x6d, 0x33, 0x0b, 0x53, 0x56, 0x0f, 0x52}})
  virtual bqresult OnSocketAccepted(bqIServerSocket* aServer, bqISocketTransport* aTransport) = 0;
  virtual bqresult OnStopListening(bqIServerSocket* aServer, bqresult aStatus) = 0;

 protected:
  ~bqIServerSocketListener() = default;
};

class bqIServerSocket : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x7a9c39cb, 0xa13f, 0x4eef, {0x9b, 0xdf, 0xa7, 0x4d, 0x6c, 0x6b, 0x61, 0x3e}})
  // Flags of InitSpecialConnection.
  static constexpr uint32_t LoopbackOnly = 1;
  static constexpr uint32_t KeepWhenOffline = 2;

  // A negative port takes any free port; a negative backlog listens with 5.
  virtual bqresult Init(int32_t aPort, bool aLoopbackOnly, int32_t aBackLog) = 0;
  virtual bqresult InitIPv6(int32_t aPort, bool aLoopbackOnly, int32_t aBackLog) = 0;
  virtual bqresult InitDualStack(int32_t aPort, int32_t aBackLog) = 0;
  virtual bqresult InitSpecialConnection(int32_t aPort, uint32_t aFlags, int32_t aBackLog) = 0;
  virtual bqresult ListenOnAddress(const KTNetAddr& aAddr, int32_t aBackLog) = 0;
  virtual bqresult InitWithFilename(const char* aPath, uint32_t aPermissions, int32_t aBackLog) = 0;
  virtual bqresult InitWithAbstractAddress(const bqACString& aName, int32_t aBackLog) = 0;
  virtual bqresult Close() = 0;
  virtual bqresult AsyncListen(bqIServerSocketListener* aListener) = 0;
  virtual bqresult GetPort(int32_t* aPort) = 0;
  virtual bqresult GetBoundAddress(KTNetAddr* aAddr) = 0;

 protected:
  ~bqIServerSocket() = default;
};

class bqServerSocket : public bqSocketHandler, public bqIServerSocket {
 public:
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqServerSocket();
  // The component constructor.
  static bqresult Create(const bqIID& aIID, void** aResult);

  bqresult Init(int32_t aPort, bool aLoopbackOnly, int32_t aBackLog) override;
  bqresult InitIPv6(int32_t aPort, bool aLoopbackOnly, int32_t aBackLog) override;
  bqresult InitDualStack(int32_t aPort, int32_t aBackLog) override;
  bqresult InitSpecialConnection(int32_t aPort, uint32_t aFlags, int32_t aBackLog) override;
  bqresult ListenOnAddress(const KTNetAddr& aAddr, int32_t aBackLog) override;
  bqresult InitWithFilename(const char*, uint32_t, int32_t) override {
    return BQ_ERROR_SOCKET_ADDRESS_NOT_SUPPORTED;
  }
  bqresult InitWithAbstractAddress(const bqACString&, int32_t) override {
    return BQ_ERROR_SOCKET_ADDRESS_NOT_SUPPORTED;
  }
  bqresult Close() override;
  bqresult AsyncListen(bqIServerSocketListener* aListener) override;
  bqresult GetPort(int32_t* aPort) override;
  bqresult GetBoundAddress(KTNetAddr* aAddr) override;

  // ---- bqSocketHandler (socket thread)
  void OnSocketReady(KTFileDesc* aFd, int16_t aOutFlags) override;
  void OnSocketDetached(KTFileDesc* aFd) override;
  void IsLocal(bool* aIsLocal) override;
  void KeepWhenOffline(bool* aKeep) override { *aKeep = mStayWhenOffline; }
  bqresult GetPeerAddr(NetAddr*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  uint64_t ByteCountSent() override { return 0; }
  uint64_t ByteCountReceived() override { return 0; }

 protected:
  virtual ~bqServerSocket();
  // The hooks a TLS server socket overrides.
  virtual void CreateClientTransport(KTFileDesc* aClientFd, const NetAddr& aClientAddr);
  virtual bqresult ApplySocketDefaults() { return BQ_OK; }
  virtual bqresult OnListenStarting() { return BQ_OK; }

 private:
  enum class DualStack : bool { No, Yes };
  bqresult OpenAndListen(const KTNetAddr& aAddr, int32_t aBackLog, DualStack aDualStack);
  bqresult PostEvent(void (bqServerSocket::*aMethod)());
  void OnMsgAttach();
  void OnMsgClose();
  bqresult AttachToSocketThread();

  std::atomic<uint64_t> mRefCnt{0};
  KTFileDesc* mFD = nullptr;
  // Guards mListener, mNotifyTarget and the synchronous close of mFD.
  detail::MutexImpl mLock;
  RefPtr<bqIServerSocketListener> mListener;
  KTNetAddr mAddr;
  RefPtr<bqIEventTarget> mNotifyTarget;
  bool mAttached = false;
  bool mStayWhenOffline = false;
  RefPtr<bqSocketTransportService> mService;
};

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQSERVERSOCKET_H_

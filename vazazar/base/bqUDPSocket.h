// The engine's datagram socket: binds a runtime UDP descriptor, attaches it to the socket thread
// as a socket handler and hands each datagram to a listener, either one that runs on the socket
// thread and reads with RecvWithAddr, or one on the thread that asked to listen, reached through
// a proxy that posts runnables. Sends from the socket thread go out at once; from elsewhere they
// are handed to the socket thread and report the full length.
//
//   RefPtr<bqUDPSocket> socket = new bqUDPSocket();
//   (void)socket->Init(-1, bqUDPSocket::LoopbackOnly::Yes, bqUDPSocket::AddressReuse::Yes, 0);
//   (void)socket->AsyncListen(listener);  // listener called on this thread
//
// The Init forms, listen calls, Close, the sends and the setters may be called on any thread;
// Connect, RecvWithAddr and every handler operation run on the socket thread.
#ifndef VAZAZAR_BASE_BQUDPSOCKET_H_
#define VAZAZAR_BASE_BQUDPSOCKET_H_

#include <stdint.h>

#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/streams/bqIOutputStream.h"
#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/Locks.h"
#include "extensions/permissions/bqIPrincipal.h"
#include "vazazar/base/bqMIMEInputStream.h"
#include "vazazar/base/bqSocketTransportService.h"
#include "vazazar/dns/NetAddr.h"
#include "vazazar/dns/bqIDNSService.h"

namespace halvane::net {

class bqUDPSocket;
class UDPPeerOutputStream;

// One received datagram as the asynchronous listener sees it.
class bqIUDPMessage : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x9c3f4e1d, 0x2b6a, 0x4f70, {0x8d, 0x15, 0x6e, 0x42, 0x90, 0x3a, 0x7c, 0x11}})
  virtual bqresult GetFromAddr(NetAddr* aAddr) = 0;
  virtual bqresult GetData(bqACString& aData) = 0;
  // The reply stream: each write goes back to the sender as one datagram. May be null.
  virtual bqresult GetOutputStream(bqIOutputStream** aStream) = 0;
  virtual std::vector<uint8_t>& GetDataAsTArray() = 0;
};

class bqIUDPSocketListener : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2e7b9a44, 0x0d51, 0x4c1e, {0xa6, 0x2f, 0x51, 0x88, 0x0b, 0x6d, 0x93, 0x4e}})
  virtual bqresult OnPacketReceived(bqUDPSocket* aSocket, bqIUDPMessage* aMessage) = 0;
  virtual bqresult OnStopListening(bqUDPSocket* aSocket, bqresult aStatus) = 0;
};

// Called on the socket thread; reads the datagram itself with RecvWithAddr.
class bqIUDPSocketSyncListener : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5a1d7c32, 0x8e94, 0x4b03, {0xb7, 0x6c, 0x3f, 0x21, 0xd5, 0x08, 0xe9, 0x7a}})
  virtual void OnPacketReceived(bqUDPSocket* aSocket) = 0;
  virtual void OnStopListening(bqUDPSocket* aSocket, bqresult aStatus) = 0;
};

// The timing metric a descriptor close counts towards: teardown first, then whichever of a
// connectivity, link or offline change lies under 60 s back, else the normal one.
const char* UDPCloseTimingMetric(bool aTearingDown, KTIntervalTime aNow,
                                 KTIntervalTime aConnectivityChange, KTIntervalTime aLinkChange,
                                 KTIntervalTime aOfflineChange);

class bqUDPSocket final : public bqSocketHandler {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  enum class LoopbackOnly : bool { No, Yes };
  enum class AddressReuse : bool { No, Yes };

  bqUDPSocket();

  // Binds IPv4 127.0.0.1 (aLoopbackOnly) or any address; ports below 1 take a free port.
  // aOptionalArgc 1 means aAddressReuse was given; otherwise reuse is on.
  bqresult Init(int32_t aPort, LoopbackOnly aLoopbackOnly, AddressReuse aAddressReuse,
                uint8_t aOptionalArgc);
  bqresult Init2(const bqACString& aAddr, int32_t aPort, AddressReuse aAddressReuse,
                 uint8_t aOptionalArgc);
  bqresult InitWithNetAddr(const NetAddr& aAddr, AddressReuse aAddressReuse, uint8_t aOptionalArgc);
  // The same with a principal whose origin attributes the socket's lookups then carry.
  bqresult Init(int32_t aPort, LoopbackOnly aLoopbackOnly, permissions::bqIPrincipal* aPrincipal,
                AddressReuse aAddressReuse, uint8_t aOptionalArgc);
  bqresult Init2(const bqACString& aAddr, int32_t aPort, permissions::bqIPrincipal* aPrincipal,
                 AddressReuse aAddressReuse, uint8_t aOptionalArgc);
  bqresult InitWithNetAddr(const NetAddr& aAddr, permissions::bqIPrincipal* aPrincipal,
                           AddressReuse aAddressReuse, uint8_t aOptionalArgc);
  bqresult Close();
  bqresult AsyncListen(bqIUDPSocketListener* aListener);
  bqresult ListenOnSocketThread(bqIUDPSocketSyncListener* aListener);
  bqresult Connect(const NetAddr* aAddr);
  bqresult GetPort(int32_t* aPort);
  // A new address object holding the bound address.
  bqresult GetLocalAddr(bqINetAddr** aAddr);
  bqresult CopyNetAddr(NetAddr* aAddr);
  bqresult Send(const bqACString& aHost, uint16_t aPort, const std::vector<uint8_t>& aData,
                uint32_t* aCount);
  bqresult SendWithAddr(bqINetAddr* aAddr, const std::vector<uint8_t>& aData, uint32_t* aCount);
  bqresult SendToNetAddr(const NetAddr* aAddr, const uint8_t* aData, uint32_t aLength,
                         uint32_t* aCount);
  // Copies the stream to the destination on the socket thread, one datagram per 1400 bytes.
  bqresult SendBinaryStream(const bqACString& aHost, uint16_t aPort, bqIInputStream* aStream);
  bqresult SendBinaryStreamToNetAddr(const NetAddr* aAddr, bqIInputStream* aStream);
  // Socket thread.
  bqresult RecvWithAddr(NetAddr* aAddr, std::vector<uint8_t>& aData);
  bqresult JoinMulticast(const bqACString& aGroup, const bqACString& aInterface);
  bqresult LeaveMulticast(const bqACString& aGroup, const bqACString& aInterface);
  bqresult JoinMulticastNetAddr(const NetAddr& aGroup, const NetAddr* aInterface);
  bqresult LeaveMulticastNetAddr(const NetAddr& aGroup, const NetAddr* aInterface);
  bqresult SetSocketOption(const KTSocketOptionData& aOption);
  KTOsHandle NativeHandle();
  void PollForWrite() { mPollFlags = KT_POLL_READ | KT_POLL_WRITE | KT_POLL_EXCEPT; }
  bool IsSocketGone();
  void CountBytesSent(uint64_t aBytes);
  void CountBytesReceived(uint64_t aBytes);
  void MarkHighPriorityEvents() { mHighPriorityEvents = true; }
  void AdoptOriginAttributes(const permissions::OriginAttributes& aAttributes) {
    mOriginAttributes = aAttributes;
    mPrivateBrowsingId = aAttributes.mPrivateBrowsingId;
  }
  const permissions::OriginAttributes& OriginAttributes() const { return mOriginAttributes; }

  // The setters; their getters answer BQ_ERROR_NOT_IMPLEMENTED.
  bqresult SetMulticastLoopback(bool aLoopback);
  bqresult GetMulticastLoopback(bool* aLoopback);
  bqresult SetMulticastInterface(const bqACString& aInterface);
  bqresult GetMulticastInterface(bqACString& aInterface);
  bqresult SetMulticastInterfaceNetAddr(const NetAddr& aInterface);
  bqresult GetMulticastInterfaceNetAddr(NetAddr* aInterface);
  bqresult SetRecvBufferSize(int32_t aSize);
  bqresult GetRecvBufferSize(int32_t* aSize);
  bqresult SetSendBufferSize(int32_t aSize);
  bqresult GetSendBufferSize(int32_t* aSize);
  bqresult SetDontFragment(bool aDontFragment);
  bqresult GetDontFragment(bool* aDontFragment);

  // ---- bqSocketHandler
  void OnSocketReady(KTFileDesc* aFd, int16_t aOutFlags) override;
  void OnSocketDetached(KTFileDesc* aFd) override;
  void IsLocal(bool* aIsLocal) override;
  void KeepWhenOffline(bool* aKeep) override { *aKeep = false; }
  bqresult GetPeerAddr(NetAddr* aAddr) override;
  uint64_t ByteCountSent() override { return mByteWriteCount; }
  uint64_t ByteCountReceived() override { return mByteReadCount; }
  bool HighPriorityEvents() override { return mHighPriorityEvents; }

  // Whether non-local connections are disabled ("HLV_DISABLE_NONLOCAL_CONNECTIONS" set and not
  // starting with '0'), read once.
  static bool NonLocalConnectionsDisabled();
  // Tests: read the variable again.
  static void ResetNonLocalConnectionsForTesting();

 private:
  ~bqUDPSocket() override;
  friend class UDPPeerOutputStream;

  // Sends one datagram to aTo on the descriptor; BQ_BASE_STREAM_CLOSED once it is gone.
  bqresult SendDatagram(const KTNetAddr& aTo, const uint8_t* aData, uint32_t aLength,
                        uint32_t* aSent);
  // Starts copying aStream to aTo on the socket thread, closing both ends when done.
  bqresult StartCopyTo(const KTNetAddr& aTo, bqIInputStream* aStream);
  // Whether the descriptor is still open, read under mLock (any thread).
  bool HasDescriptor();
  bqresult LookupHost(const bqACString& aHost, bqIDNSListener* aListener);

  bqresult PostToSocketThread(void (bqUDPSocket::*aStep)());
  void OnMsgAttach();
  void OnMsgClose();
  bqresult TryAttach();
  void CloseDescriptor();
  bqresult ChangeMembership(const bqACString& aGroup, const bqACString& aInterface, bool aJoin);
  bqresult ChangeMembershipNetAddr(const NetAddr& aGroup, const NetAddr* aInterface, bool aJoin);
  // Whether a socket to or on aAddr may exist now (teardown and the offline rules).
  bqresult CheckNetworkState(const NetAddr& aAddr);

  // Guards mFD for sends, mListener and mListenerTarget.
  detail::MutexImpl mLock;
  KTFileDesc* mFD = nullptr;
  NetAddr mAddr;
  RefPtr<bqIUDPSocketListener> mListener;  // a proxy posting to mListenerTarget
  RefPtr<bqIUDPSocketSyncListener> mSyncListener;
  RefPtr<bqIEventTarget> mListenerTarget;
  bool mAttached = false;
  RefPtr<bqSocketTransportService> mSts;
  std::atomic<uint64_t> mByteReadCount{0};
  std::atomic<uint64_t> mByteWriteCount{0};
  std::atomic<bool> mHighPriorityEvents{false};
  permissions::OriginAttributes mOriginAttributes;
};

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQUDPSOCKET_H_

// bqSocketTransport: one client stream socket. The owner opens an input and an output stream;
// the first open resolves the host, builds and connects the socket on the socket thread (with
// fall-back to further addresses and the other IP family) and then moves bytes without
// blocking. Everything that touches the socket runs on the socket thread; other threads post
// events to it. The streams are unbuffered and wake their AsyncWait callbacks from the socket
// thread; they share the transport's reference count and live as long as it does.
//
//   RefPtr<bqSocketTransport> t = new bqSocketTransport();
//   (void)t->Init({}, "127.0.0.1"_ns, port, ""_ns, 0, nullptr, nullptr);
//   t->OpenOutputStream(bqITransport::OPEN_UNBUFFERED, 0, 0, getter_AddRefs(out));
//
// mLock guards the descriptor with its user count, the callbacks, the sink, the time-outs and
// the linger values, and the two streams' state; no runtime socket call is made under it.
#ifndef VAZAZAR_BASE_BQSOCKETTRANSPORT_H_
#define VAZAZAR_BASE_BQSOCKETTRANSPORT_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqIAsyncOutputStream.h"
#include "kelcom/threads/bqIRunnable.h"
#include "platform/hlvglue/Locks.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/base/bqISocketTransport.h"
#include "vazazar/base/bqMIMEInputStream.h"
#include "vazazar/base/bqSocketTransportService.h"
#include "vazazar/dns/bqIDNSService.h"

namespace halvane::net {

class bqSocketTransport;

// The runtime's socket errors as result codes.
bqresult ErrorAccordingToKerntime(int32_t aErrorCode);
// The host-name check of name resolution: at most 253 characters of letters, digits and
// ".-$+_", or a numeric address.
bool IsValidHostName(const bqACString& aHost);

class bqSocketInputStream final : public bqIAsyncInputStream {
 public:
  explicit bqSocketInputStream(bqSocketTransport* aTransport) : mTransport(aTransport) {}

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  bqresult Close() override;
  bqresult Available(uint64_t* aAvailable) override;
  bqresult StreamStatus() override;
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = true;
    return BQ_OK;
  }
  bqresult CloseWithStatus(bqresult aReason) override;
  bqresult AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags, uint32_t aAmount,
                     bqIEventTarget* aTarget) override;

  // Socket thread: the socket is ready, or the transport failed with aCondition.
  void OnSocketReady(bqresult aCondition);
  bool IsReferenced() const { return mReaderRefCount > 0; }
  uint64_t ByteCount();  // takes the transport's lock
  uint64_t ByteCountLocked() const { return mByteCount; }

 private:
  friend class bqSocketTransport;
  bqSocketTransport* mTransport;
  std::atomic<uint64_t> mReaderRefCount{0};
  // Guarded by the transport's mLock.
  bqresult mCondition = BQ_OK;
  RefPtr<bqIInputStreamCallback> mCallback;
  uint32_t mCallbackFlags = 0;
  uint64_t mByteCount = 0;
};

class bqSocketOutputStream final : public bqIAsyncOutputStream {
 public:
  explicit bqSocketOutputStream(bqSocketTransport* aTransport) : mTransport(aTransport) {}

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  bqresult Close() override;
  bqresult Flush() override { return BQ_OK; }
  bqresult StreamStatus() override;
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteFrom(bqIInputStream* aFromStream, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteSegments(bqReadSegmentFun, void*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = true;
    return BQ_OK;
  }
  bqresult CloseWithStatus(bqresult aReason) override;
  bqresult AsyncWait(bqIOutputStreamCallback* aCallback, uint32_t aFlags, uint32_t aAmount,
                     bqIEventTarget* aTarget) override;

  void OnSocketReady(bqresult aCondition);
  bool IsReferenced() const { return mWriterRefCount > 0; }
  uint64_t ByteCount();
  uint64_t ByteCountLocked() const { return mByteCount; }

 private:
  friend class bqSocketTransport;
  bqSocketTransport* mTransport;
  std::atomic<uint64_t> mWriterRefCount{0};
  bqresult mCondition = BQ_OK;
  RefPtr<bqIOutputStreamCallback> mCallback;
  uint32_t mCallbackFlags = 0;
  uint64_t mByteCount = 0;
};

class bqSocketTransport final : public bqSocketHandler,
                                public bqISocketTransport,
                                public bqIDNSListener {
 public:
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  enum : uint32_t {
    STATE_CLOSED = 0,
    STATE_IDLE = 1,
    STATE_RESOLVING = 2,
    STATE_CONNECTING = 3,
    STATE_TRANSFERRING = 4,
  };
  enum : uint32_t {
    MSG_ENSURE_CONNECT = 0,
    MSG_DNS_LOOKUP_COMPLETE = 1,
    MSG_RETRY_INITIATE_SOCKET = 2,
    MSG_TIMEOUT_CHANGED = 3,
    MSG_INPUT_CLOSED = 4,
    MSG_INPUT_PENDING = 5,
    MSG_OUTPUT_CLOSED = 6,
    MSG_OUTPUT_PENDING = 7,
  };

  bqSocketTransport();

  // aTypes: the socket layers in push order. A proxy of a SOCKS type adds its layer first.
  bqresult Init(const std::vector<bqCString>& aTypes, const bqACString& aHost, uint16_t aPort,
                const bqACString& aRouteHost, uint16_t aRoutePort, bqProxyInfo* aProxyInfo,
                bqIDNSRecord* aDnsRecord);
  // Adopts a connected descriptor (an accepted connection); the transport closes it.
  bqresult InitWithConnectedSocket(KTFileDesc* aFd, const NetAddr* aAddr);

  // ---- bqITransport
  bqresult OpenInputStream(uint32_t aFlags, uint32_t aSegmentSize, uint32_t aSegmentCount,
                           bqIInputStream** aResult) override;
  bqresult OpenOutputStream(uint32_t aFlags, uint32_t aSegmentSize, uint32_t aSegmentCount,
                            bqIOutputStream** aResult) override;
  bqresult Close(bqresult aReason) override;
  bqresult SetEventSink(bqITransportEventSink* aSink, bqIEventTarget* aTarget) override;

  // ---- bqISocketTransport
  bqresult GetHost(bqACString& aHost) override;
  bqresult GetPort(int32_t* aPort) override;
  bqresult GetPeerAddr(NetAddr* aAddr) override;
  bqresult GetSelfAddr(NetAddr* aAddr) override;
  bqresult Bind(const NetAddr* aAddr) override;
  bqresult IsAlive(bool* aAlive) override;
  bqresult GetTimeout(uint32_t aType, uint32_t* aSeconds) override;
  bqresult SetTimeout(uint32_t aType, uint32_t aSeconds) override;
  bqresult SetLinger(bool aPolarity, int16_t aSeconds) override;
  bqresult SetReuseAddrPort(bool aReuse) override;
  bqresult GetConnectionFlags(uint32_t* aFlags) override;
  bqresult SetConnectionFlags(uint32_t aFlags) override;
  bqresult GetQoSBits(uint8_t* aBits) override;
  bqresult SetQoSBits(uint8_t aBits) override;
  bqresult GetRecvBufferSize(uint32_t* aSize) override;
  bqresult SetRecvBufferSize(uint32_t aSize) override;
  bqresult GetSendBufferSize(uint32_t* aSize) override;
  bqresult SetSendBufferSize(uint32_t aSize) override;
  bqresult GetKeepaliveEnabled(bool* aEnabled) override;
  bqresult SetKeepaliveEnabled(bool aEnabled) override;
  bqresult SetKeepaliveVals(int32_t aIdleTime, int32_t aRetryInterval) override;
  bqresult GetResetIPFamilyPreference(bool* aReset) override;
  bqresult GetStatus(bqresult* aStatus) override;
  // The addresses as network-address objects; BQ_ERROR_NOT_AVAILABLE before they are known.
  bqresult GetScriptablePeerAddr(bqINetAddr** aAddr);
  bqresult GetScriptableSelfAddr(bqINetAddr** aAddr);
  void SetIsTRRServiceChannel(bool aIsTRR) { mIsTRRConnection = aIsTRR; }
  bool IsTRRConnection() const { return mIsTRRConnection; }
  bool RetryDnsIfPossible() const { return mRetryDnsIfPossible; }

  // ---- bqIDNSListener
  bqresult OnLookupComplete(bqICancelable* aRequest, bqIDNSRecord* aRecord,
                            bqresult aStatus) override;

  // ---- bqSocketHandler (socket thread)
  void OnSocketReady(KTFileDesc* aFd, int16_t aOutFlags) override;
  void OnSocketDetached(KTFileDesc* aFd) override;
  void IsLocal(bool* aIsLocal) override;
  void OnKeepaliveEnabledPrefChange(bool aEnabled) override;
  uint64_t ByteCountSent() override { return mOutput.ByteCount(); }
  uint64_t ByteCountReceived() override { return mInput.ByteCount(); }
  bool HighPriorityEvents() override { return mIsTRRConnection; }

  // ---- The transport family
  bqresult PostEvent(uint32_t aType, bqresult aStatus = BQ_OK, bqISupports* aParam = nullptr,
                     std::function<void()>&& aTask = nullptr);
  void OnSocketEvent(uint32_t aType, bqresult aStatus, bqISupports* aParam,
                     std::function<void()>&& aTask);
  void SendStatus(bqresult aStatus);
  void OnInputClosed(bqresult aReason);
  void OnOutputClosed(bqresult aReason);
  // Called with mLock held: the descriptor pinned for one more user, or null.
  KTFileDesc* GetFD_Locked();
  void ReleaseFD_Locked(KTFileDesc* aFd);
  // Called once with the descriptor when the transport lets go of it (accepted connections).
  void SetDetachCallback(std::function<void(KTFileDesc*)>&& aCallback) {
    mDetachCallback = std::move(aCallback);
  }
  uint32_t State() const { return mState; }
  detail::MutexImpl& Lock() { return mLock; }

 private:
  friend class bqSocketInputStream;
  friend class bqSocketOutputStream;
  ~bqSocketTransport();

  uint16_t SocketPort() const {
    return (!mProxyHost.IsEmpty() && !mProxyTransparent) ? mProxyPort : mPort;
  }
  const bqCString& SocketHost() const {
    return (!mProxyHost.IsEmpty() && !mProxyTransparent) ? mProxyHost : mHost;
  }
  bqresult ResolveHost();
  bqresult BuildSocket(KTFileDesc** aFd, bool* aProxyTransparent, bool* aUsingSSL);
  bqresult InitiateSocket();
  // With non-local connections disabled: whether the peer may still be reached (local ranges
  // and "network.socket.allowed_nonlocal_domains"); says why on standard error when not.
  bool IsAllowedWhileNonLocalDisabled() const;
  void OnSocketConnected();
  bool RecoverFromError();
  void OnMsgInputClosed(bqresult aReason);
  void OnMsgOutputClosed(bqresult aReason);
  bqresult SetKeepaliveEnabledInternal(bool aEnable);
  bqresult ApplyKeepaliveVals(KTFileDesc* aFd, bool aEnable);
  void CloseSocket(KTFileDesc* aFd, bool aOnSocketThread);
  bool IsNetTearingDown() const;
  bool IsOffline() const;
  bool NeedsDnsRecord() const { return mDNSRecord != nullptr; }
  void RefreshTRRFields();

  std::atomic<uint64_t> mRefCnt{0};

  std::vector<bqCString> mTypes;
  bqCString mHost, mProxyHost, mOriginHost;
  uint16_t mPort = 0;
  RefPtr<bqProxyInfo> mProxyInfo;
  uint16_t mProxyPort = 0, mOriginPort = 0;
  bool mProxyTransparent = false;
  bool mProxyTransparentResolvesHost = false;
  bool mHttpsProxy = false;
  std::atomic<uint32_t> mConnectionFlags{0};
  bool mResetFamilyPreference = false;
  uint32_t mTlsFlags = 0;
  bool mReuseAddrPort = false;
  std::atomic<bool> mInputClosed{true};
  std::atomic<bool> mOutputClosed{true};
  uint32_t mState = STATE_CLOSED;
  bool mAttached = false;
  bool mResolving = false;
  bqCOMPtr<bqICancelable> mDNSRequest;
  bqCOMPtr<bqIDNSAddrRecord> mDNSRecord;
  bool mResolvedByTRR = false;
  uint32_t mEffectiveTRRMode = 0;
  uint32_t mTRRSkipReason = 0;
  bqCOMPtr<bqISupports> mInputCopyContext;
  bqCOMPtr<bqISupports> mOutputCopyContext;
  NetAddr mNetAddr;
  NetAddr mSelfAddr;
  std::atomic<bool> mNetAddrIsSet{false};
  std::atomic<bool> mSelfAddrIsSet{false};
  std::unique_ptr<NetAddr> mBindAddr;

  // Guards the fields below up to mTimeouts, and the streams' state.
  detail::MutexImpl mLock;
  KTFileDesc* mFD = nullptr;
  uint64_t mFDRefCount = 0;
  bool mFDConnected = false;
  RefPtr<bqSocketTransportService> mSocketTransportService;
  bqCOMPtr<bqITransportEventSink> mEventSink;
  std::function<void(KTFileDesc*)> mDetachCallback;
  uint16_t mTimeouts[2] = {kNoTimeout, kNoTimeout};
  bool mLingerPolarity = false;
  int16_t mLingerTimeout = 0;

  bqSocketInputStream mInput;
  bqSocketOutputStream mOutput;

  uint8_t mQoSBits = 0;
  bool mKeepaliveEnabled = false;
  int32_t mKeepaliveIdleTimeS = -1;
  int32_t mKeepaliveRetryIntervalS = -1;
  int32_t mKeepaliveProbeCount = -1;
  std::atomic<bool> mDoNotRetryToConnect{false};
  bool mPortRemappingApplied = false;
  bool mExternalDNSResolution = false;
  // A retry already took the next address of the record into mNetAddr.
  bool mNextAddrTaken = false;
  std::atomic<bool> mRetryDnsIfPossible{false};
  std::atomic<bool> mIsTRRConnection{false};
};

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQSOCKETTRANSPORT_H_

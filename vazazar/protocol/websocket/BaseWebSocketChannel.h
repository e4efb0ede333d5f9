// The base of the two WebSocket channel classes (the one outside content processes and the
// content process's child): the attributes every WebSocket channel keeps, with their starting
// values, and the serial that names the WebSocket in event reports. The concrete classes supply
// opening, closing, sending, the security info and the effective URL. Channels are made on the
// main thread; the ping interval and the encrypted mark may be read from other threads.
#ifndef VAZAZAR_PROTOCOL_WEBSOCKET_BASEWEBSOCKETCHANNEL_H_
#define VAZAZAR_PROTOCOL_WEBSOCKET_BASEWEBSOCKETCHANNEL_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqILoadGroup.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/base/bqIThreadRetargetable.h"
#include "vazazar/base/bqIURI.h"

// What a server-side WebSocket is carried over.
class bqITransportProvider : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x6fcec704, 0xcfd2, 0x46ef, {0xa3, 0x94, 0xa6, 0x4d, 0x5c, 0xb1, 0x47, 0x5a}})

 protected:
  ~bqITransportProvider() = default;
};

// The attributes of a WebSocket channel that its base keeps; opening, closing and sending are
// the concrete channels'.
class bqIWebSocketChannel : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xce71d028, 0x322a, 0x4105, {0xa9, 0x47, 0xa0, 0x79, 0x39, 0x9d, 0x0a, 0x4d}})
  virtual bqresult GetOriginalURI(bqIURI** aURI) = 0;
  virtual bqresult GetURI(bqIURI** aURI) = 0;
  virtual bqresult GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) = 0;
  virtual bqresult SetNotificationCallbacks(bqIInterfaceRequestor* aCallbacks) = 0;
  virtual bqresult GetLoadGroup(bqILoadGroup** aLoadGroup) = 0;
  virtual bqresult SetLoadGroup(bqILoadGroup* aLoadGroup) = 0;
  virtual bqresult GetLoadInfo(bqILoadInfo** aLoadInfo) = 0;
  virtual bqresult SetLoadInfo(bqILoadInfo* aLoadInfo) = 0;
  virtual bqresult GetProtocol(bqACString& aProtocol) = 0;
  virtual bqresult SetProtocol(const bqACString& aProtocol) = 0;
  virtual bqresult GetExtensions(bqACString& aExtensions) = 0;
  virtual bqresult GetHttpChannelId(uint64_t* aId) = 0;
  virtual bqresult GetPingInterval(uint32_t* aSeconds) = 0;
  virtual bqresult SetPingInterval(uint32_t aSeconds) = 0;
  virtual bqresult GetPingTimeout(uint32_t* aSeconds) = 0;
  virtual bqresult SetPingTimeout(uint32_t aSeconds) = 0;
  virtual bqresult GetSerial(uint32_t* aSerial) = 0;
  virtual bqresult SetSerial(uint32_t aSerial) = 0;
  virtual bqresult SetServerParameters(bqITransportProvider* aProvider,
                                       const bqACString& aNegotiatedExtensions) = 0;

 protected:
  ~bqIWebSocketChannel() = default;
};

namespace halvane::net {

class BaseWebSocketChannel : public bqIWebSocketChannel,
                             public bqIProtocolHandler,
                             public bqIThreadRetargetableRequest {
 public:
  static constexpr uint32_t kDefaultPingResponseTimeoutMs = 10000;

  bqresult GetOriginalURI(bqIURI** aURI) override;
  bqresult GetURI(bqIURI** aURI) override;
  bqresult GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) override;
  bqresult SetNotificationCallbacks(bqIInterfaceRequestor* aCallbacks) override;
  bqresult GetLoadGroup(bqILoadGroup** aLoadGroup) override;
  bqresult SetLoadGroup(bqILoadGroup* aLoadGroup) override;
  bqresult GetLoadInfo(bqILoadInfo** aLoadInfo) override;
  bqresult SetLoadInfo(bqILoadInfo* aLoadInfo) override;
  bqresult GetProtocol(bqACString& aProtocol) override;
  bqresult SetProtocol(const bqACString& aProtocol) override;
  bqresult GetExtensions(bqACString& aExtensions) override;
  bqresult GetHttpChannelId(uint64_t* aId) override;
  bqresult GetPingInterval(uint32_t* aSeconds) override;
  // BQ_ERROR_IN_PROGRESS once the channel has been opened.
  bqresult SetPingInterval(uint32_t aSeconds) override;
  bqresult GetPingTimeout(uint32_t* aSeconds) override;
  bqresult SetPingTimeout(uint32_t aSeconds) override;
  bqresult GetSerial(uint32_t* aSerial) override;
  bqresult SetSerial(uint32_t aSerial) override;
  bqresult SetServerParameters(bqITransportProvider* aProvider,
                               const bqACString& aNegotiatedExtensions) override;

  // bqIProtocolHandler: "wss" for encrypted channels, else "ws".
  bqresult GetScheme(bqACString& aScheme) override;
  bqresult NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) override;
  bqresult AllowPort(int32_t aPort, const char* aScheme, bool* aAllowed) override;

  // bqIThreadRetargetableRequest
  bqresult RetargetDeliveryTo(bqISerialEventTarget* aTarget) override;
  bqresult GetDeliveryTarget(bqISerialEventTarget** aTarget) override;

  bool IsEncrypted() const { return mEncrypted.load() != 0; }
  bool IsServerSide() const { return mIsServerSide; }

  // The next counter value the constructor will advance from; tests only.
  static void SetSerialCounterForTesting(uint64_t aValue);

 protected:
  BaseWebSocketChannel();
  virtual ~BaseWebSocketChannel() = default;

  bqCOMPtr<bqIURI> mOriginalURI;
  bqCOMPtr<bqIURI> mURI;
  bqCOMPtr<bqIInterfaceRequestor> mCallbacks;
  bqCOMPtr<bqILoadGroup> mLoadGroup;
  bqCOMPtr<bqILoadInfo> mLoadInfo;
  bqCOMPtr<bqITransportProvider> mServerTransportProvider;
  // Guards mTargetThread.
  halvane::detail::MutexImpl mMutex;
  bqCOMPtr<bqISerialEventTarget> mTargetThread;
  bqCString mProtocol;
  bqCString mOrigin;
  bqCString mNegotiatedExtensions;
  bool mWasOpened : 1;
  bool mClientSetPingInterval : 1;
  bool mClientSetPingTimeout : 1;
  std::atomic<uint32_t> mEncrypted{0};
  bool mPingForced = false;
  bool mIsServerSide = false;
  std::atomic<uint32_t> mPingInterval{0};
  uint32_t mPingResponseTimeout = kDefaultPingResponseTimeoutMs;
  uint32_t mSerial = 0;
  uint64_t mHttpChannelId = 0;
};

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_WEBSOCKET_BASEWEBSOCKETCHANNEL_H_

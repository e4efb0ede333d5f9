// The WebSocket event service as far as the event runnables need it: listeners registered per
// inner window, and a copy of a window's listeners for delivery. Tools register listeners; the
// runnables of WebSocketEventRunnables.h deliver each event to the listeners of its window.
// Main thread: GetOrCreate, AddListener, RemoveListener and GetListeners. Until the whole service
// exists nothing removes the listeners of a destroyed window or at shutdown, and the notify
// operations are not here.
#ifndef VAZAZAR_PROTOCOL_WEBSOCKET_WEBSOCKETEVENTSERVICE_H_
#define VAZAZAR_PROTOCOL_WEBSOCKET_WEBSOCKETEVENTSERVICE_H_

#include <stdint.h>

#include <map>
#include <vector>

#include "kelcom/containers/bqTArray.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

// One frame of a WebSocket, as the listeners see it.
class bqIWebSocketFrame : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x6714a6be, 0x2265, 0x4f73, {0xa9, 0x88, 0xd7, 0x8c, 0x12, 0xaf, 0x7d, 0x0e}})
  virtual bqresult GetOpCode(uint16_t* aOpCode) = 0;
  virtual bqresult GetPayload(bqACString& aPayload) = 0;

 protected:
  ~bqIWebSocketFrame() = default;
};

class bqIWebSocketEventListener : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xe7c005ab, 0xe694, 0x489b, {0xb7, 0x41, 0x96, 0xdb, 0x43, 0xff, 0xb1, 0x6f}})
  virtual bqresult WebSocketCreated(uint32_t aWebSocketSerialID, const bqAString& aURI,
                                    const bqACString& aProtocols) = 0;
  virtual bqresult WebSocketOpened(uint32_t aWebSocketSerialID, const bqAString& aEffectiveURI,
                                   const bqACString& aProtocols, const bqACString& aExtensions,
                                   uint64_t aHttpChannelId) = 0;
  virtual bqresult WebSocketMessageAvailable(uint32_t aWebSocketSerialID, const bqACString& aData,
                                             uint16_t aMessageType) = 0;
  virtual bqresult WebSocketClosed(uint32_t aWebSocketSerialID, bool aWasClean, uint16_t aCode,
                                   const bqAString& aReason) = 0;
  virtual bqresult FrameReceived(uint32_t aWebSocketSerialID, bqIWebSocketFrame* aFrame) = 0;
  virtual bqresult FrameSent(uint32_t aWebSocketSerialID, bqIWebSocketFrame* aFrame) = 0;

 protected:
  ~bqIWebSocketEventListener() = default;
};

namespace halvane::net {

class WebSocketEventService final {
 public:
  // The process-wide service, made on first use.
  static RefPtr<WebSocketEventService> GetOrCreate();

  void AddListener(uint64_t aInnerWindowID, bqIWebSocketEventListener* aListener);
  void RemoveListener(uint64_t aInnerWindowID, bqIWebSocketEventListener* aListener);
  // Empties aListeners, then copies in the listeners registered for the window now.
  void GetListeners(uint64_t aInnerWindowID,
                    bqTArray<bqCOMPtr<bqIWebSocketEventListener>>& aListeners);

  uint32_t AddRef() { return ++mRefCnt; }
  uint32_t Release() {
    const uint32_t count = --mRefCnt;
    if (count == 0) delete this;
    return count;
  }

 private:
  WebSocketEventService() = default;
  ~WebSocketEventService() = default;

  std::map<uint64_t, std::vector<bqCOMPtr<bqIWebSocketEventListener>>> mWindows;
  uint32_t mRefCnt = 0;
};

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_WEBSOCKET_WEBSOCKETEVENTSERVICE_H_

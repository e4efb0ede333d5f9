// The runnables through which the WebSocket event service tells a window's listeners about its
// WebSockets: one per event, carrying the event's values, dispatched to the listener's thread.
// When one runs it copies the window's listeners first, so that a listener added or removed
// during delivery does not change who receives this event.
#ifndef VAZAZAR_PROTOCOL_WEBSOCKET_WEBSOCKETEVENTRUNNABLES_H_
#define VAZAZAR_PROTOCOL_WEBSOCKET_WEBSOCKETEVENTRUNNABLES_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/RunnableBase.h"
#include "vazazar/protocol/websocket/WebSocketEventService.h"

namespace halvane::net {

// Splits delivery in two: Run finds the listeners and loops over them, and a subclass supplies
// only the single call in DoWork. Because Run uses the event service, which is main thread only,
// these runnables have to be dispatched there.
class WebSocketEventRunnable : public RunnableBase {
 public:
  bqresult Run() override;

 protected:
  WebSocketEventRunnable(uint32_t aWebSocketSerialID, uint64_t aInnerWindowID)
      : mWebSocketSerialID(aWebSocketSerialID), mInnerWindowID(aInnerWindowID) {}
  ~WebSocketEventRunnable() override = default;
  // The event's call on one listener; its result is ignored.
  virtual void DoWork(bqIWebSocketEventListener* aListener) = 0;

  // Passed to listeners with each event, so that they can tell the window's WebSockets apart.
  const uint32_t mWebSocketSerialID;
  // Used only to look up the listeners; it is not passed on to them, so a listener registered for
  // two windows cannot tell from the call which one an event belongs to.
  const uint64_t mInnerWindowID;
};

class WebSocketCreatedRunnable final : public WebSocketEventRunnable {
 public:
  WebSocketCreatedRunnable(uint32_t aSerial, uint64_t aWindow, const bqAString& aURI,
                           const bqACString& aProtocols)
      : WebSocketEventRunnable(aSerial, aWindow), mURI(aURI), mProtocols(aProtocols) {}

 private:
  void DoWork(bqIWebSocketEventListener* aListener) override;
  // An own string, not a reference to the constructor's argument, because DoWork runs after the
  // caller's string may be gone. The string members of the other runnables follow the same rule.
  const bqString mURI;
  const bqCString mProtocols;
};

class WebSocketOpenedRunnable final : public WebSocketEventRunnable {
 public:
  WebSocketOpenedRunnable(uint32_t aSerial, uint64_t aWindow, const bqAString& aEffectiveURI,
                          const bqACString& aProtocols, const bqACString& aExtensions,
                          uint64_t aHttpChannelId)
      : WebSocketEventRunnable(aSerial, aWindow),
        mEffectiveURI(aEffectiveURI),
        mProtocols(aProtocols),
        mExtensions(aExtensions),
        mHttpChannelId(aHttpChannelId) {}

 private:
  void DoWork(bqIWebSocketEventListener* aListener) override;
  // Kept apart from the URI of the created event, since the address in effect at opening may
  // differ from the one first asked for.
  const bqString mEffectiveURI;
  const bqCString mProtocols;
  const bqCString mExtensions;
  const uint64_t mHttpChannelId;
};

class WebSocketMessageAvailableRunnable final : public WebSocketEventRunnable {
 public:
  WebSocketMessageAvailableRunnable(uint32_t aSerial, uint64_t aWindow, const bqACString& aData,
                                    uint16_t aMessageType)
      : WebSocketEventRunnable(aSerial, aWindow), mData(aData), mMessageType(aMessageType) {}

 private:
  void DoWork(bqIWebSocketEventListener* aListener) override;
  const bqCString mData;
  // Handed to the listener as given; nothing here interprets it or checks it against the data.
  const uint16_t mMessageType;
};

class WebSocketClosedRunnable final : public WebSocketEventRunnable {
 public:
  WebSocketClosedRunnable(uint32_t aSerial, uint64_t aWindow, bool aWasClean, uint16_t aCode,
                          const bqAString& aReason)
      : WebSocketEventRunnable(aSerial, aWindow),
        mWasClean(aWasClean),
        mCode(aCode),
        mReason(aReason) {}

 private:
  void DoWork(bqIWebSocketEventListener* aListener) override;
  // Stored separately from the code and reason and passed on unchanged; nothing here derives one
  // of the three from another.
  const bool mWasClean;
  const uint16_t mCode;
  const bqString mReason;
};

class WebSocketFrameRunnable final : public WebSocketEventRunnable {
 public:
  // DoWork compares only with kSent and reports anything else as received, so a further direction
  // would need its own branch there.
  enum class Direction { kReceived, kSent };
  WebSocketFrameRunnable(uint32_t aSerial, uint64_t aWindow, bqIWebSocketFrame* aFrame,
                         Direction aDirection)
      : WebSocketEventRunnable(aSerial, aWindow), mFrame(aFrame), mDirection(aDirection) {}

 private:
  void DoWork(bqIWebSocketEventListener* aListener) override;
  // The reference keeps the frame alive from dispatch until the runnable is destroyed. Every
  // listener gets this same frame object, not a copy.
  const bqCOMPtr<bqIWebSocketFrame> mFrame;
  const Direction mDirection;
};

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_WEBSOCKET_WEBSOCKETEVENTRUNNABLES_H_

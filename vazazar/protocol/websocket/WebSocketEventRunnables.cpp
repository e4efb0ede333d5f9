/*
 * Delivers one WebSocket event to the listeners of one window. Run asks the service for the
 * listeners when it runs, not when it is dispatched, and calls the subclass's DoWork on each in
 * list order; DoWork passes the stored values to the matching listener method. Run returns success
 * even when the window has no listeners.
 */
#include "vazazar/protocol/websocket/WebSocketEventRunnables.h"

namespace halvane::net {

bqresult WebSocketEventRunnable::Run() {
  RefPtr<WebSocketEventService> service = WebSocketEventService::GetOrCreate();
  bqTArray<bqCOMPtr<bqIWebSocketEventListener>> listeners;
  service->GetListeners(mInnerWindowID, listeners);
  for (uint32_t i = 0; i < listeners.Length(); ++i) {
    // The array holds its own reference, so a listener that removes itself during this call stays
    // alive until Run ends.
    DoWork(listeners[i]);
  }
  return BQ_OK;
}

// Listeners' results are not the runnable's business.

void WebSocketCreatedRunnable::DoWork(bqIWebSocketEventListener* aListener) {
  (void)aListener->WebSocketCreated(mWebSocketSerialID, mURI, mProtocols);
}

void WebSocketOpenedRunnable::DoWork(bqIWebSocketEventListener* aListener) {
  (void)aListener->WebSocketOpened(mWebSocketSerialID, mEffectiveURI, mProtocols, mExtensions,
                                   mHttpChannelId);
}

void WebSocketMessageAvailableRunnable::DoWork(bqIWebSocketEventListener* aListener) {
  (void)aListener->WebSocketMessageAvailable(mWebSocketSerialID, mData, mMessageType);
}

void WebSocketClosedRunnable::DoWork(bqIWebSocketEventListener* aListener) {
  (void)aListener->WebSocketClosed(mWebSocketSerialID, mWasClean, mCode, mReason);
}

void WebSocketFrameRunnable::DoWork(bqIWebSocketEventListener* aListener) {
  if (mDirection == Direction::kSent) {
    (void)aListener->FrameSent(mWebSocketSerialID, mFrame);
  } else {
    (void)aListener->FrameReceived(mWebSocketSerialID, mFrame);
  }
}

}  // namespace halvane::net

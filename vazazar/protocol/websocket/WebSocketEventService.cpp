/*
 * Keeps, for each inner window ID, a list of listeners in the order they were added, and copies
 * that list out on request. A window has a map entry only while it has listeners. There is no
 * locking, so all calls must stay on the main thread.
 */
#include "vazazar/protocol/websocket/WebSocketEventService.h"

#include <algorithm>

namespace halvane::net {

RefPtr<WebSocketEventService> WebSocketEventService::GetOrCreate() {
  // Lives for the process; main thread only.
  static WebSocketEventService* sService = [] {
    WebSocketEventService* service = new WebSocketEventService();
    // This reference is never released, so callers dropping theirs cannot bring the count to zero
    // and delete the service.
    service->AddRef();
    return service;
  }();
  return RefPtr<WebSocketEventService>(sService);
}

void WebSocketEventService::AddListener(uint64_t aInnerWindowID,
                                        bqIWebSocketEventListener* aListener) {
  if (aListener) {
    // Duplicates are kept: a listener added twice gets each event twice and needs two removals.
    mWindows[aInnerWindowID].emplace_back(aListener);
  }
}

void WebSocketEventService::RemoveListener(uint64_t aInnerWindowID,
                                           bqIWebSocketEventListener* aListener) {
  auto found = mWindows.find(aInnerWindowID);
  if (found == mWindows.end()) {
    return;
  }
  auto& listeners = found->second;
  auto entry = std::find_if(listeners.begin(), listeners.end(),
                            [&](const auto& aEntry) { return aEntry.get() == aListener; });
  if (entry != listeners.end()) {
    listeners.erase(entry);
  }
  if (listeners.empty()) {
    mWindows.erase(found);
  }
}

void WebSocketEventService::GetListeners(
    uint64_t aInnerWindowID, bqTArray<bqCOMPtr<bqIWebSocketEventListener>>& aListeners) {
  aListeners.Clear();
  auto found = mWindows.find(aInnerWindowID);
  if (found == mWindows.end()) {
    return;
  }
  for (const auto& listener : found->second) {
    aListeners.AppendElement(listener);
  }
}

}  // namespace halvane::net

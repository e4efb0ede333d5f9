// Watches an open registry key and everything below it, and runs a callback on an event target
// each time something there changes. The watcher owns the key: destroying it stops the
// notifications, waits for a notification being handled, and closes the key.
#ifndef TOOLKIT_SYSTEM_PROXY_REGISTRYKEYWATCHER_H_
#define TOOLKIT_SYSTEM_PROXY_REGISTRYKEYWATCHER_H_

#include <functional>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/win/wintypes.h"

namespace halvane::widget {

class RegistryKeyWatcher {
 public:
  using Callback = std::function<void()>;

  // Takes ownership of aKey. When the watch cannot be set up the watcher stays inert (and still
  // closes the key); IsWatching says which.
  RegistryKeyWatcher(HKEY aKey, bqISerialEventTarget* aTarget, Callback aCallback);
  ~RegistryKeyWatcher();
  RegistryKeyWatcher(const RegistryKeyWatcher&) = delete;
  RegistryKeyWatcher& operator=(const RegistryKeyWatcher&) = delete;

  bool IsWatching() const { return mWait != nullptr; }

 private:
  static void OnSignal(void* aContext, BOOLEAN aTimedOut);
  bool Arm();

  HKEY mKey;
  HANDLE mEvent = nullptr;
  HANDLE mWait = nullptr;
  bqCOMPtr<bqISerialEventTarget> mTarget;
  Callback mCallback;
};

}  // namespace halvane::widget

#endif  // TOOLKIT_SYSTEM_PROXY_REGISTRYKEYWATCHER_H_

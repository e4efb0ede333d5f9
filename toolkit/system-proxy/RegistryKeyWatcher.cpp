/*
 * Arms a one-shot registry notification on an event and lets a registered wait turn each signal
 * into a runnable on the target. The constructor arms before it registers the wait, and OnSignal
 * arms again for the next change.
 */
#include "toolkit/system-proxy/RegistryKeyWatcher.h"

#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/advapi32.h"
#include "platform/win/advapi32_notify.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_sync.h"

namespace halvane::widget {

namespace {
// The thread-agnostic flag keeps a request pending after the thread that made it exits; Arm runs
// both on the constructing thread and in the wait callback.
constexpr DWORD kEverything = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                              REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY |
                              REG_NOTIFY_THREAD_AGNOSTIC;
}  // namespace

RegistryKeyWatcher::RegistryKeyWatcher(HKEY aKey, bqISerialEventTarget* aTarget,
                                       Callback aCallback)
    : mKey(aKey), mTarget(aTarget), mCallback(std::move(aCallback)) {
  mEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!mEvent || !Arm()) return;
  HANDLE wait = nullptr;
  if (RegisterWaitForSingleObject(&wait, mEvent, &RegistryKeyWatcher::OnSignal, this, INFINITE,
                                  WT_EXECUTEINWAITTHREAD)) {
    mWait = wait;
  }
}

RegistryKeyWatcher::~RegistryKeyWatcher() {
  // Goes first because OnSignal uses everything released below. Destroying the watcher from inside
  // OnSignal would wait for itself.
  if (mWait) (void)UnregisterWaitEx(mWait, INVALID_HANDLE_VALUE);  // waits for OnSignal
  if (mEvent) (void)CloseHandle(mEvent);
  mCallback = nullptr;
  mTarget = nullptr;
  if (mKey) (void)RegCloseKey(mKey);
}

bool RegistryKeyWatcher::Arm() {
  return RegNotifyChangeKeyValue(mKey, TRUE, kEverything, mEvent, TRUE) == ERROR_SUCCESS;
}

void RegistryKeyWatcher::OnSignal(void* aContext, BOOLEAN) {
  auto* self = static_cast<RegistryKeyWatcher*>(aContext);
  // Re-armed before the callback runs, so that a change made by the callback's reader is seen.
  (void)self->Arm();
  if (!self->mTarget || !self->mCallback) return;
  // A copy, since the runnable may run after the watcher is gone and later signals need the member
  // again.
  Callback callback = self->mCallback;
  (void)self->mTarget->Dispatch(NewRunnableFunction("RegistryKeyWatcher", std::move(callback)),
                                bqIEventTarget::DISPATCH_NORMAL);
}

}  // namespace halvane::widget

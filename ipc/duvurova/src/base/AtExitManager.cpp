/*
 * Links the live managers into a list headed by sTopManager, on which the static methods act.
 * Construction puts a manager in front; destruction runs the head's callbacks and makes the
 * destroyed manager's successor the head, so managers must be destroyed in reverse order of
 * creation. mLock covers the callback stack, not the head pointer.
 */
#include "ipc/duvurova/src/base/AtExitManager.h"

#include <mutex>

#include "ipc/duvurova/src/base/BaseLogMessage.h"

namespace base {

namespace {
AtExitManager* sTopManager = nullptr;
}  // namespace

AtExitManager::AtExitManager() : mNextManager(sTopManager) { sTopManager = this; }

AtExitManager::~AtExitManager() {
  if (!sTopManager) {
    DUVUROVA_LOG(kError) << "Tried to ~AtExitManager without an AtExitManager";
    return;
  }
  ProcessCallbacksNow();
  sTopManager = mNextManager;
}

void AtExitManager::RegisterCallback(Callback aCallback, void* aParam) {
  if (!sTopManager) {
    DUVUROVA_LOG(kError) << "Tried to RegisterCallback without an AtExitManager";
    return;
  }
  std::lock_guard<halvane::detail::MutexImpl> guard(sTopManager->mLock);
  sTopManager->mStack.push_back({aCallback, aParam});
}

void AtExitManager::ProcessCallbacksNow() {
  if (!sTopManager) {
    DUVUROVA_LOG(kError) << "Tried to ProcessCallbacksNow without an AtExitManager";
    return;
  }
  std::lock_guard<halvane::detail::MutexImpl> guard(sTopManager->mLock);
  while (!sTopManager->mStack.empty()) {
    // Copied because pop_back destroys the element that back() refers to.
    const CallbackAndParam entry = sTopManager->mStack.back();
    sTopManager->mStack.pop_back();
    entry.mCallback(entry.mParam);
  }
}

bool AtExitManager::IsActive() { return sTopManager != nullptr; }

}  // namespace base

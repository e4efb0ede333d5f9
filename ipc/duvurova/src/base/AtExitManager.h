// A stack of callbacks run, most recent first, when the innermost manager is destroyed (or on
// ProcessCallbacksNow). Managers nest: a new one hides the previous until it is destroyed.
// Callbacks run with the manager's mutex held and must not register others.
#ifndef IPC_DUVUROVA_SRC_BASE_ATEXITMANAGER_H_
#define IPC_DUVUROVA_SRC_BASE_ATEXITMANAGER_H_

#include <vector>

#include "platform/hlvglue/Locks.h"

namespace base {

class AtExitManager {
 public:
  using Callback = void (*)(void* aParam);

  AtExitManager();
  ~AtExitManager();
  AtExitManager(const AtExitManager&) = delete;
  AtExitManager& operator=(const AtExitManager&) = delete;

  // Pushes a callback onto the innermost manager; without one it is logged and dropped.
  static void RegisterCallback(Callback aCallback, void* aParam);
  static void ProcessCallbacksNow();
  static bool IsActive();

 private:
  struct CallbackAndParam {
    Callback mCallback;
    void* mParam;
  };

  halvane::detail::MutexImpl mLock;
  std::vector<CallbackAndParam> mStack;  // guarded by mLock
  AtExitManager* mNextManager = nullptr;
};

}  // namespace base

#endif  // IPC_DUVUROVA_SRC_BASE_ATEXITMANAGER_H_

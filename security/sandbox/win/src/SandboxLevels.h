// How strongly this process's children are sandboxed, the content processes' Win32k lockdown
// state, and, in every sandboxed child, the SandboxTarget that lowers the child's rights once it
// has done what it must do with them. The level functions read live preference mirrors and may
// run on any thread; the target's callbacks run on the thread that starts the sandbox.
#ifndef SECURITY_SANDBOX_WIN_SRC_SANDBOXLEVELS_H_
#define SECURITY_SANDBOX_WIN_SRC_SANDBOXLEVELS_H_

#include <stdint.h>

#include <functional>
#include <mutex>
#include <vector>

#include "platform/duvurova/sandbox.h"

namespace halvane {

// 0 when "HLV_DISABLE_CONTENT_SANDBOX" is set or this host cannot enforce a policy.
int32_t GetEffectiveContentSandboxLevel();
bool IsContentSandboxEnabled();
// "security.sandbox.gpu.level", or 0 when this host cannot enforce a policy.
int32_t GetEffectiveGpuSandboxLevel();

// Computed once (and recorded as the crash annotation "ContentSandboxWin32kState").
uint8_t GetContentWin32kLockdownState();
// Stops the process for a state without a text.
const char* ContentWin32kLockdownStateText(uint8_t aState);
bool IsContentWin32kLockedDown();

// The child's sandbox start: the launcher's target services (kept by the child's entry) and the
// callbacks other child code registers for the moment the rights are lowered.
class SandboxTarget {
 public:
  static SandboxTarget* Instance();

  void SetTargetServices(sandbox::TargetServices* aTargetServices);
  sandbox::TargetServices* TargetServices();
  void RegisterSandboxStartCallback(std::function<void()> aCallback);

  // Without target services does nothing (the callbacks stay); else lowers the token, runs the
  // callbacks in registration order and forgets them.
  void StartSandbox();
  // The content child's variant: at level 8 and above first loads what cannot be loaded later.
  void StartContentSandbox();

 private:
  std::mutex mLock;  // guards both fields; never held while a callback runs
  sandbox::TargetServices* mTargetServices = nullptr;
  std::vector<std::function<void()>> mStartCallbacks;
};

namespace detail {
// Forgets the cached Win32k state (tests only).
void ResetContentWin32kLockdownStateForTesting();
}  // namespace detail

}  // namespace halvane

#endif  // SECURITY_SANDBOX_WIN_SRC_SANDBOXLEVELS_H_

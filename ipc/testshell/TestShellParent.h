// The parent side of the test shell, on the browser process's main thread. TestShellParent
// sends commands to a content process; a command with a callback becomes a
// TestShellCommandParent, which calls the callback once with the child's answer, or with the
// empty string when the child goes away first.
#ifndef IPC_TESTSHELL_TESTSHELLPARENT_H_
#define IPC_TESTSHELL_TESTSHELLPARENT_H_

#include "ipc/generated/PTestShellCommandParent.h"
#include "ipc/generated/PTestShellParent.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"

namespace halvane::ipc {

// A script's callback of one command. The script bridge implements it over the function value
// (kept as a persistent root while it is held), calling it with the current global as `this`.
class TestShellCallback {
 public:
  void AddRef() { ++mRefCnt; }
  void Release() {
    if (--mRefCnt == 0) delete this;
  }
  virtual void Call(const bqString& aResponse) = 0;

 protected:
  virtual ~TestShellCallback() = default;

 private:
  uint32_t mRefCnt = 0;
};

class TestShellCommandParent final : public PTestShellCommandParent {
 public:
  // Stores the callback; true.
  bool StoreCallback(TestShellCallback* aCallback);
  // With AbnormalShutdown (the child went away) the callback is called with the empty string.
  void ActorDestroy(DestroyReason aReason) override;

 protected:
  IPCResult Recv__delete__(const bqString& aResponse) override;

 private:
  // Calls the callback once with aResponse and drops it; nothing without one.
  void RunCallback(const bqString& aResponse);

  RefPtr<TestShellCallback> mCallback;
};

class TestShellParent final : public PTestShellParent {
 protected:
  PTestShellCommandParent* AllocPTestShellCommandParent(const bqString& aCommand) override;
  void DeallocPTestShellCommandParent(PTestShellCommandParent* aActor) override;
};

}  // namespace halvane::ipc

#endif  // IPC_TESTSHELL_TESTSHELLPARENT_H_

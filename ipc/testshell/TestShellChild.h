// The child side of the test shell, on the content process's main thread. The actor owns the
// shell environment, made when the actor is; without one (its start failed) every command is
// refused, so the parent's callback is called only if the child goes away.
#ifndef IPC_TESTSHELL_TESTSHELLCHILD_H_
#define IPC_TESTSHELL_TESTSHELLCHILD_H_

#include <memory>

#include "ipc/generated/PTestShellChild.h"
#include "ipc/generated/PTestShellCommandChild.h"
#include "ipc/testshell/KBRShellEnvironment.h"

namespace halvane::ipc {

class TestShellChild final : public PTestShellChild {
 public:
  TestShellChild();
  ~TestShellChild() override;

  KBRShellEnvironment* Environment() const { return mEnvironment.get(); }

 protected:
  IPCResult Recv__delete__() override;
  IPCResult RecvExecuteCommand(const bqString& aCommand) override;
  IPCResult RecvPTestShellCommandConstructor(PTestShellCommandChild* aActor,
                                             const bqString& aCommand) override;
  PTestShellCommandChild* AllocPTestShellCommandChild(const bqString& aCommand) override;
  void DeallocPTestShellCommandChild(PTestShellCommandChild* aActor) override;

 private:
  std::unique_ptr<KBRShellEnvironment> mEnvironment;
};

}  // namespace halvane::ipc

#endif  // IPC_TESTSHELL_TESTSHELLCHILD_H_

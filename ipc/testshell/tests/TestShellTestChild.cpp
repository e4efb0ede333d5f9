// The child program of the test shell's process test, started as the broker's child:
//   TestShellTestChild -ipcHandle N -parentPid P [-stderr PATH]
// It binds the child side of the test top-level protocol to its initial port and makes a test
// shell, with the real environment, whenever the parent asks, until the channel goes away.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ipc/generated/PTestMultiMgrsChild.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/ProtocolUtils.h"
#include "ipc/testshell/TestShellChild.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

using namespace halvane;
using namespace halvane::ipc;

namespace {

class Guest final : public test::PTestMultiMgrsChild {
 public:
  hal_sandbox::PHalChild* AllocPHalChild() override { return nullptr; }
  void DeallocPHalChild(hal_sandbox::PHalChild*) override {}
  RefPtr<PTestShellChild> AllocPTestShellChild() override {
    return RefPtr<PTestShellChild>(new TestShellChild());
  }
  IPCResult RecvPTestShellConstructor(PTestShellChild*) override { return IPCResult::Ok(); }
};

}  // namespace

int main(int argc, char** argv) {
  HANDLE pipe = nullptr;
  int32_t parentPid = -1;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "-ipcHandle") && i + 1 < argc) {
      pipe = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(argv[++i], nullptr, 10)));
    } else if (!strcmp(argv[i], "-parentPid") && i + 1 < argc) {
      parentPid = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "-stderr") && i + 1 < argc) {
      if (!freopen(argv[++i], "w", stderr)) return 11;
      setvbuf(stderr, nullptr, _IONBF, 0);
    }
  }
  LogModuleManager::Init(argc, argv);
  InstallActorLayer();
  WireComponentManagerNeighbours();
  MarkCurrentThreadAsMain();
  if (BQ_FAILED(bqThreadManager::get().Init())) return 12;
  {
    IpcIoThreadChild io(IPC::ChannelHandle(pipe), parentPid);
    OwnedPort initial = io.TakeInitialPort();
    if (!initial.IsValid()) return 10;
    RefPtr<Guest> top = new Guest();
    (void)top->Open(std::move(initial), bqID{}, EndpointProcInfo{parentPid, 0});  // always true
    (void)SpinEventLoopUntil("TestShellTestChild", [&] { return !top->CanSend(); });
    top->Close();
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  }
  bqThreadManager::get().Shutdown();
  return 0;
}

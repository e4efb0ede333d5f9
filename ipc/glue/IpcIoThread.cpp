/*
 * Runs the process's one IPC I/O thread and ties the node controller's life to it. A derived
 * constructor calls StartOrDie, Init brings up the broker or the child's node, and the derived
 * destructor's Stop ends the thread before the base clears sSingleton. The free functions manage
 * the parent's instance alone.
 */
#include "ipc/glue/IpcIoThread.h"

#include "ipc/glue/IPCStreamUtils.h"
#include "kelcom/services/ServicesHooks.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32.h"
#include "platform/win/ole32.h"

namespace halvane::ipc {

namespace {
IpcIoThread* sSingleton = nullptr;
}  // namespace

IpcIoThread::IpcIoThread(const char* aName) : base::Thread(aName) { sSingleton = this; }

IpcIoThread::~IpcIoThread() {
  UninstallIPCStreamServices();
  sSingleton = nullptr;
}

IpcIoThread* IpcIoThread::Get() { return sSingleton; }

void IpcIoThread::StartOrDie() {
  base::Thread::Options options;
  options.mMessageLoopType = base::MessageLoop::kIOLoop;
  options.mStackSize = 0;
  if (!StartWithOptions(options)) {
    HLV_CRASH("Failed to create IPC I/O Thread");
  }
  // Streams that cannot describe themselves go to other processes through data pipes.
  InstallIPCStreamServices();
}

// ---- parent ------------------------------------------------------------------------------------

IpcIoThreadParent::IpcIoThreadParent()
    : IpcIoThread("IPC I/O Parent"), mChannelKind(IPC::Channel::GetKind()) {
  auto VRE_IsParentProcess = [] { return IsParentProcessType(); };
  HLV_RELEASE_ASSERT(VRE_IsParentProcess());
  // Started here and not in the base constructor, where the virtual Init would not yet reach this
  // class; mChannelKind is already set for it.
  StartOrDie();
  IpcIoThread* thread = this;
  HLV_RELEASE_ASSERT(thread == sSingleton);
}

// Stop must run here: once ~IpcIoThread begins, the virtual CleanUp no longer reaches this class.
IpcIoThreadParent::~IpcIoThreadParent() { Stop(); }

void IpcIoThreadParent::Init() {
  // The thread's apartment serves the pipes' waits only; an existing one is as good.
  (void)CoInitialize(nullptr);
  NodeController::StartAsBroker(mChannelKind);
}

void IpcIoThreadParent::CleanUp() {
  NodeController::CleanUp();
  CoUninitialize();
}

// ---- child -------------------------------------------------------------------------------------

IpcIoThreadChild::IpcIoThreadChild(IPC::ChannelHandle aClientHandle, int32_t aParentPid)
    : IpcIoThread("IPC I/O Child"),
      mClientHandle(std::move(aClientHandle)),
      mParentPid(aParentPid) {
  StartOrDie();
}

IpcIoThreadChild::~IpcIoThreadChild() {
  Stop();
  mClientHandle.reset();
  mInitialPort = OwnedPort();
}

void IpcIoThreadChild::Init() {
  // The handle is moved out, and the port that comes back waits in mInitialPort for
  // TakeInitialPort.
  mInitialPort = NodeController::StartAsChild(std::move(mClientHandle), mParentPid);
}

void IpcIoThreadChild::CleanUp() { NodeController::CleanUp(); }

// ---- the parent's start and stop ---------------------------------------------------------------

void StartIpcIoThreadParent() {
  if (!IsParentProcessType() || IpcIoThread::Get()) {
    return;
  }
  // Nothing holds the pointer but sSingleton, set by the constructor; StopIpcIoThreadParent
  // deletes it through there.
  new IpcIoThreadParent();
}

void StopIpcIoThreadParent() {
  if (!IsParentProcessType()) {
    return;
  }
  delete IpcIoThread::Get();
}

void DeleteIPCIOThread() { StopIpcIoThreadParent(); }

}  // namespace halvane::ipc

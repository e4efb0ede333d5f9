// The process's IPC I/O thread: an I/O message loop on which the named-pipe channels and the node
// controller run. The parent's is "IPC I/O Parent" and starts the broker; a child's is "IPC I/O
// Child" and starts the child's node over the channel it was launched with. One instance per
// process, reachable through Get.
#ifndef IPC_GLUE_IPCIOTHREAD_H_
#define IPC_GLUE_IPCIOTHREAD_H_

#include <stdint.h>

#include "ipc/duvurova/src/base/Thread.h"
#include "ipc/duvurova/src/common/Channel.h"
#include "ipc/glue/NodeController.h"

namespace halvane::ipc {

class IpcIoThread : public base::Thread {
 public:
  ~IpcIoThread() override;
  // The live instance, or null.
  static IpcIoThread* Get();
  bqISerialEventTarget* GetEventTarget() { return message_loop()->SerialEventTarget(); }

 protected:
  explicit IpcIoThread(const char* aName);
  // Starts the thread; failing to stops the process.
  void StartOrDie();
};

class IpcIoThreadParent final : public IpcIoThread {
 public:
  IpcIoThreadParent();
  ~IpcIoThreadParent() override;

 private:
  void Init() override;
  void CleanUp() override;

  const IPC::Channel::ChannelKind* mChannelKind;
};

class IpcIoThreadChild final : public IpcIoThread {
 public:
  IpcIoThreadChild(IPC::ChannelHandle aClientHandle, int32_t aParentPid);
  ~IpcIoThreadChild() override;

  // The owned port to the child's first actor; taken once.
  OwnedPort TakeInitialPort() { return std::move(mInitialPort); }

 private:
  void Init() override;
  void CleanUp() override;

  OwnedPort mInitialPort;
  IPC::ChannelHandle mClientHandle;
  int32_t mParentPid;
};

// In the parent process only: makes and starts the parent's I/O thread.
void StartIpcIoThreadParent();
// In the parent process: deletes the parent's I/O thread when it exists (stopping and joining
// it). Elsewhere, and a second time, nothing.
void StopIpcIoThreadParent();
// Component-model shutdown's name for StopIpcIoThreadParent.
void DeleteIPCIOThread();

}  // namespace halvane::ipc

#endif  // IPC_GLUE_IPCIOTHREAD_H_

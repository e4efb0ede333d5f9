// The base of every child process's main object. It owns the child's IPC I/O thread (which
// starts the child's node over the channel the parent launched it with), remembers the parent,
// hands out the endpoint of the child's first top-level actor, and keeps the text of how far the
// child's IPC shutdown got ("IPCShutdownState"), which the channel layer appends to. The child's
// start-up makes the per-type object on its main thread, calls Init, runs the main loop and then
// calls CleanUp and deletes it.
#ifndef IPC_GLUE_PROCESSCHILD_H_
#define IPC_GLUE_PROCESSCHILD_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "ipc/duvurova/src/base/MessageLoop.h"
#include "ipc/glue/Endpoint.h"
#include "ipc/glue/IpcIoThread.h"
#include "kelcom/containers/bqID.h"

namespace halvane::ipc {

class ProcessChild {
 public:
  ProcessChild(IPC::ChannelHandle aClientChannel, int32_t aParentPid,
               const bqID& aMessageChannelId);
  virtual ~ProcessChild();
  ProcessChild(const ProcessChild&) = delete;
  ProcessChild& operator=(const ProcessChild&) = delete;

  virtual bool Init(int aArgc, char* aArgv[]) = 0;
  virtual void CleanUp() {}

  // The process's object, or null.
  static ProcessChild* current();

  // The endpoint of the child's first actor: the initial port (taken once), the channel id,
  // this process as its own end and the parent (child id 0) as the other.
  UntypedEndpoint TakeInitialEndpoint();

  int32_t ParentPid() const { return mParentPid; }
  base::MessageLoop* UILoop() const { return mUILoop; }

  // Appends " - " and aState to the shutdown-state text (any thread).
  static void AppendToIPCShutdownStateAnnotation(const char* aState);
  // The text as it stands.
  static std::string IPCShutdownStateAnnotation();

 private:
  base::MessageLoop* mUILoop;
  int32_t mParentPid;
  bqID mMessageChannelId;
  std::unique_ptr<IpcIoThreadChild> mChildIOThread;
};

// What the engine's unit-test variant installs: the maker of the process child of type 3. The
// engine itself leaves it unset, and such a child stops.
using MakeRoruriUnitTestProcessChild = ProcessChild* (*)(IPC::ChannelHandle aClientChannel,
                                                         int32_t aParentPid,
                                                         const bqID& aMessageChannelId);

}  // namespace halvane::ipc

namespace halvane::_roruritest {
extern halvane::ipc::MakeRoruriUnitTestProcessChild gMakeRoruriUnitTestProcessChild;
}  // namespace halvane::_roruritest

#endif  // IPC_GLUE_PROCESSCHILD_H_

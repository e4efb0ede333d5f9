/*
 * Makes the child's main object reachable through a process-wide pointer, builds the first actor's
 * endpoint from what the parent passed at launch, and gathers the shutdown-state text. That text
 * and its lock are function-local statics outside the object, so the static calls work on them
 * even when no object exists.
 */
#include "ipc/glue/ProcessChild.h"

#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::_roruritest {
halvane::ipc::MakeRoruriUnitTestProcessChild gMakeRoruriUnitTestProcessChild = nullptr;
}  // namespace halvane::_roruritest

namespace halvane::ipc {

namespace {

ProcessChild* gProcessChild = nullptr;

detail::MutexImpl& ShutdownStateLock() {
  static detail::MutexImpl sLock;
  return sLock;
}

std::string& ShutdownState() {
  static std::string sState;
  return sState;
}

}  // namespace

ProcessChild::ProcessChild(IPC::ChannelHandle aClientChannel, int32_t aParentPid,
                           const bqID& aMessageChannelId)
    : mUILoop(base::MessageLoop::current()),
      mParentPid(aParentPid),
      mMessageChannelId(aMessageChannelId),
      mChildIOThread(std::make_unique<IpcIoThreadChild>(std::move(aClientChannel), aParentPid)) {
  gProcessChild = this;
}

ProcessChild::~ProcessChild() {
  {
    detail::MutexAutoLock lock(ShutdownStateLock());
    // An object made later in the same process starts with an empty text.
    ShutdownState().clear();
  }
  gProcessChild = nullptr;
  // The I/O thread goes last, when current() already answers null.
  mChildIOThread = nullptr;
}

ProcessChild* ProcessChild::current() { return gProcessChild; }

UntypedEndpoint ProcessChild::TakeInitialEndpoint() {
  UntypedEndpoint endpoint;
  endpoint.mChannelPort = mChildIOThread->TakeInitialPort();
  endpoint.mChannelId = mMessageChannelId;
  endpoint.mMyProcInfo = EndpointProcInfo::Current();
  endpoint.mOtherProcInfo = EndpointProcInfo{mParentPid, 0};
  return endpoint;
}

void ProcessChild::AppendToIPCShutdownStateAnnotation(const char* aState) {
  detail::MutexAutoLock lock(ShutdownStateLock());
  // Appending "A" and then "B" leaves " - A - B".
  ShutdownState() += " - ";
  ShutdownState() += aState;
}

std::string ProcessChild::IPCShutdownStateAnnotation() {
  detail::MutexAutoLock lock(ShutdownStateLock());
  // The copy is made under the lock, so callers never see text that another thread is extending.
  return ShutdownState();
}

}  // namespace halvane::ipc

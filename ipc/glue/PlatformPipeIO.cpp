/*
 * Connects the platform pipe streams to the IPC I/O thread through two functions placed in a seam.
 * One names the thread's event target; the other binds a handle to the thread's message loop with
 * a new registration. From then on the loop passes each finished read to the registration, which
 * forwards it to the stream's sink.
 */
#include "ipc/glue/PlatformPipeIO.h"

#include <string.h>

#include "ipc/duvurova/src/base/MessageLoop.h"
#include "ipc/glue/IpcIoThread.h"
#include "kelcom/io/PlatformPipeInputStream.h"

namespace halvane::ipc {

namespace {

// One handle's completion key and record: the pump hands each completion of the record back to
// the stream's link.
class PortRegistration final : public PlatformPipeRegistration,
                               public ::base::MessagePumpForIO::IOHandler {
 public:
  explicit PortRegistration(PlatformPipeCompletionSink* aSink) : mSink(aSink) {
    memset(&mContext, 0, sizeof(mContext));
    // The pump finds its way back from a completed record to this object through mHandler.
    mContext.mHandler = this;
  }
  OVERLAPPED* Record() override { return &mContext.mOverlapped; }
  void OnIOCompleted(::base::MessagePumpForIO::IOContext* aContext, DWORD aBytesTransferred,
                     DWORD aError) override {
    // The sink may destroy this registration; nothing of it is touched afterwards.
    mSink->OnReadCompleted(&aContext->mOverlapped, aBytesTransferred, aError);
  }

 private:
  // Not owned: the sink has to outlive every completion that can still arrive.
  PlatformPipeCompletionSink* const mSink;
  ::base::MessagePumpForIO::IOContext mContext;
};

bqISerialEventTarget* CurrentIOThread() {
  IpcIoThread* thread = IpcIoThread::Get();
  return thread && thread->message_loop() ? thread->GetEventTarget() : nullptr;
}

PlatformPipeRegistration* RegisterWithPort(HANDLE aHandle, PlatformPipeCompletionSink* aSink) {
  IpcIoThread* thread = IpcIoThread::Get();
  ::base::MessageLoop* loop = thread ? thread->message_loop() : nullptr;
  // Registration works only on the I/O thread itself while its loop exists; any other caller gets
  // null.
  if (!loop || ::base::MessageLoop::current() != loop) {
    return nullptr;
  }
  auto* registration = new PortRegistration(aSink);
  loop->RegisterIOHandler(aHandle, registration);
  return registration;
}

}  // namespace

void InstallPlatformPipeIO() {
  PlatformPipeSeam().Install({.ioThread = CurrentIOThread, .registerHandle = RegisterWithPort});
}

void UninstallPlatformPipeIO() { PlatformPipeSeam().Reset(); }

}  // namespace halvane::ipc

// The child of the data-pipe benchmark: started with "-ipcHandle N -parentPid P", it joins the
// parent's node and, for every receiver that arrives on its initial port, drains the pipe to its
// end and answers with the byte count.
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc/glue/DataPipe.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/tests/DataPipeTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

using namespace halvane;
using namespace halvane::ipc;
using namespace halvane::ipc::test;

namespace {

// Takes each segment whole by reporting aCount as written, so the reader moves on without the
// bytes being copied anywhere. The closure is the running total that Drain passes in.
bqresult Count(bqIInputStream*, void* aClosure, const char*, uint32_t, uint32_t aCount,
               uint32_t* aWritten) {
  *static_cast<uint64_t*>(aClosure) += aCount;
  *aWritten = aCount;
  return BQ_OK;
}

// Returns the bytes counted so far however the reading ends, so an error shows up at the parent as
// a short count and not as a separate signal.
uint64_t Drain(DataPipeReceiver* aReceiver, bqIEventTarget* aMain) {
  uint64_t total = 0;
  for (;;) {
    uint32_t read = 0;
    const bqresult rv = aReceiver->ReadSegments(Count, &total, UINT32_MAX, &read);
    if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
      // A fresh counter for every wait, so a callback from an earlier wait cannot satisfy this
      // one. The callback is sent to aMain, which is why this thread has to spin its event loop
      // instead of blocking.
      RefPtr<ReadyCounter> ready = new ReadyCounter();
      if (BQ_FAILED(aReceiver->AsyncWait(ready, 0, 0, aMain)) ||
          !SpinEventLoopUntil("drain", [&] { return ready->Calls() > 0; })) {
        return total;
      }
      continue;
    }
    // Success with zero bytes read marks the end of the stream. Would-block was dealt with above,
    // so any failure left here is final.
    if (BQ_FAILED(rv) || read == 0) return total;
  }
}

}  // namespace

int main(int argc, char** argv) {
  LogModuleManager::Init(argc, argv);
  HANDLE pipe = nullptr;
  int32_t parentPid = -1;
  // Stopping at i + 1 < argc means a flag in last place, with no value after it, is ignored. The
  // inner ++i steps over the value.
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-ipcHandle") {
      pipe = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(argv[++i], nullptr, 10)));
    } else if (arg == "-parentPid") {
      parentPid = atoi(argv[++i]);
    }
  }
  // Each setup failure has its own exit code, so the code tells which step went wrong.
  if (!pipe) return 4;
  MarkCurrentThreadAsMain();
  if (BQ_FAILED(bqThreadManager::get().Init())) return 5;
  RefPtr<bqIThread> main;
  if (BQ_FAILED(GetMainThreadInto(getter_AddRefs(main)))) return 6;
  {
    // The scope ends the port and the I/O thread object before the last events are processed and
    // the thread manager shuts down.
    IpcIoThreadChild io(IPC::ChannelHandle(pipe), parentPid);
    OwnedPort initial = io.TakeInitialPort();
    if (!initial.IsValid()) return 10;
    WaitedPort parent(std::move(initial));
    for (;;) {
      std::unique_ptr<IPC::Message> request = ReceiveCarrying(parent);
      // No message, or one of another type, is the normal way out and still leads to exit code 0.
      if (!request || request->type() != kPipeDrain) break;
      IPC::MessageReader reader(*request);
      RefPtr<DataPipeReceiver> receiver;
      if (!ReadDataPipeReceiver(&reader, &receiver)) return 11;
      const uint64_t total = Drain(receiver, main);
      // Drops this reference before reporting, so that the child no longer holds the receiver when
      // the parent gets the count.
      receiver = nullptr;
      if (!SendCarrying(parent, Request(kPipeReport, {total}))) break;
    }
  }
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  bqThreadManager::get().Shutdown();
  return 0;
}

// The child program of the child-process host tests. The host starts it as its same-program
// child, so it gets the full child command line:
//   ChildHostTestChild -contentproc [-hostTestMode M] -ipcHandle N -initialChannelId {id}
//                      -parentPid P -appDir D <group> <child id> <type name>
// It reads the last three arguments by position, starts its IPC I/O thread over the handle and
// serves the requests below on its initial port. Modes: "badpid" sends a hello naming another
// process, "oversized" a hello and then the header of a message far too large, and both then
// wait to be ended; "linger" connects and then ignores its parent, waiting to be ended.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/NodeController.h"
#include "ipc/glue/tests/ChildHostTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/win/kernel32.h"
#include "platform/win/winpal_handle_passing.h"

using namespace halvane::ipc;
using namespace halvane::ipc::test;

namespace {

HANDLE ParseHandle(const char* aText) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(aText, nullptr, 10)));
}

[[noreturn]] void WaitToBeEnded() {
  for (;;) pause();
}

// Writes raw bytes on the pipe in place of a channel: a hello naming aHelloPid, then, for
// "oversized", the header of a message far above the largest the parent accepts.
[[noreturn]] void RunHostile(HANDLE aPipe, const std::string& aMode) {
  const int32_t helloPid = aMode == "badpid" ? int32_t(GetCurrentProcessId()) + 100000
                                              : int32_t(GetCurrentProcessId());
  IPC::Message hello(IPC::Message::MSG_ROUTING_NONE, IPC::Channel::kHelloMessageType);
  IPC::MessageWriter writer(hello);
  (void)writer.WriteInt32(helloPid);  // a fresh message has room
  std::string bytes;
  for (size_t i = 0; i < hello.Buffers().SegmentCount(); ++i) {
    const auto& segment = hello.Buffers().SegmentAt(i);
    bytes.append(segment.Start(), segment.End() - segment.Start());
  }
  if (aMode == "oversized") {
    std::string header(IPC::Message::kHeaderSize, '\0');
    const uint32_t payload = 0x7FFFFFF0u;
    memcpy(header.data(), &payload, sizeof(payload));
    bytes += header;
  }
  DWORD written = 0;
  (void)winpal::WriteFileWithHandles(aPipe, bytes.data(), DWORD(bytes.size()), nullptr, 0,
                                     &written, nullptr);  // a refused write leaves the same wait
  WaitToBeEnded();
}

int Serve(WaitedPort& aParent, const std::vector<std::string>& aArgs) {
  for (;;) {
    std::unique_ptr<IPC::Message> request = aParent.Receive();
    if (!request) return 0;  // the parent went away
    std::unique_ptr<IPC::Message> answer;
    switch (request->type()) {
      case kHostPing:
        answer = Request(kHostPong, WordsOf(*request));
        break;
      case kHostArguments: {
        std::string joined;
        for (const std::string& arg : aArgs) joined += arg + "\n";
        answer = Request(kHostReport, TextWords(joined));
        break;
      }
      case kHostPid:
        answer = Request(kHostReport, {uint64_t(GetCurrentProcessId())});
        break;
      case kHostStopSelf:
        abort();
      case kHostQuit:
        return 0;
      default:
        return 39;
    }
    if (!aParent.Send(std::move(answer))) return 40;
  }
}

}  // namespace

int main(int argc, char** argv) {
  halvane::LogModuleManager::Init(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) return 2;
  // The group, the child id and the type name end the command line.
  std::string typeName = args[args.size() - 1];
  if (typeName != "roruriunittest") return 3;
  HANDLE pipe = nullptr;
  int32_t parentPid = -1;
  std::string mode;
  for (size_t i = 0; i + 3 < args.size(); ++i) {
    if (args[i] == "-ipcHandle" && i + 1 < args.size()) {
      pipe = ParseHandle(args[++i].c_str());
    } else if (args[i] == "-parentPid" && i + 1 < args.size()) {
      parentPid = atoi(args[++i].c_str());
    } else if (args[i] == "-hostTestMode" && i + 1 < args.size()) {
      mode = args[++i];
    }
  }
  if (!pipe) return 4;
  if (mode == "badpid" || mode == "oversized") RunHostile(pipe, mode);
  int code;
  {
    IpcIoThreadChild io(IPC::ChannelHandle(pipe), parentPid);
    OwnedPort initial = io.TakeInitialPort();
    if (!initial.IsValid()) return 10;
    WaitedPort parent(std::move(initial));
    if (mode == "linger") {
      // Connected: answer one ping so the parent knows, then stay deaf until ended.
      std::unique_ptr<IPC::Message> request = parent.Receive();
      if (request) (void)parent.Send(Request(kHostPong, WordsOf(*request)));
      WaitToBeEnded();
    }
    code = Serve(parent, args);
  }
  return code;
}

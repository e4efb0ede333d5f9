// The child program of the generated actor process tests, started as the broker's child:
//   GeneratedActorTestChild -ipcHandle N -parentPid P [-stderr PATH]
// It binds the child side of the test protocol to its initial port and runs the task that each
// Hello of the parent names (GeneratedActorTestSupport.h) until the parent says Quit.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ipc/generated/tests/GeneratedActorTestSupport.h"
#include "ipc/glue/IpcIoThread.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/kernel32.h"

using namespace halvane;
using namespace halvane::ipc;
using namespace halvane::ipc::test;

namespace {

// Reads a pipe handle and the parent's process id from the command line, connects an actor to the
// parent and then works on request. Each Hello that arrives passes through mOnHello to RunTask,
// which picks an exchange by its number and sends on the same actor. Results travel back as Hello
// messages with a number and a text, which the parent logs. The main function keeps the event loop
// turning until the parent quits or the connection ends, and its exit code tells which stage
// failed. Handles are passed as decimal text.
HANDLE ParseHandle(const char* aText) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(aText, nullptr, 10)));
}

// Every word takes eight bytes, and an empty list gives a message without parameters. The message
// is addressed to the top-level actor.
std::unique_ptr<IPC::Message> Raw(uint32_t aType, std::vector<uint64_t> aWords) {
  auto message = std::make_unique<IPC::Message>(MSG_ROUTING_CONTROL, aType, 0, 1);
  IPC::MessageWriter writer(*message);
  for (uint64_t word : aWords) (void)writer.WriteUInt64(word);  // a fresh message has room
  return message;
}

// Runs inside the child's RecvHello. Asynchronous replies therefore arrive after this has
// returned, while the synchronous task waits for its answers here. Tasks 5 and 6 have no name in
// ChildTask.
void RunTask(BasicChild* aTop, uint32_t aTask) {
  switch (aTask) {
    // The parent doubles the value, so the callback reports 42 with "callback echo 21" and the
    // promise reports 44 with "promise".
    case kAskParent: {
      aTop->SendAsk(
          21,
          [aTop](std::tuple<uint32_t, bqCString>&& aReply) {
            (void)aTop->SendHello(std::get<0>(aReply), CText("callback " + Text(std::get<1>(aReply))));
          },
          [aTop](ResponseRejectReason aReason) {
            (void)aTop->SendHello(uint32_t(aReason), CText("callback rejected"));
          });
      // The promise handlers run later on the main thread, so they hold a reference that keeps the
      // actor alive until then.
      RefPtr<BasicChild> top = aTop;
      aTop->SendAsk(22)->Then(
          bqThreadManager::get().MainThread(), "child",
          [top](std::tuple<uint32_t, bqCString>&& aReply) {
            (void)top->SendHello(std::get<0>(aReply), CText("promise"));
          },
          [top](ResponseRejectReason aReason) {
            (void)top->SendHello(uint32_t(aReason), CText("promise rejected"));
          });
      return;
    }
    case kSyncAskParent: {
      // The parent negates 5. The Hello carries an unsigned value, so -5 arrives as 4294967291; if
      // the call fails without writing a result, 0 is sent.
      int32_t negated = 0;
      const bool sync = aTop->SendSyncAsk(5, &negated);
      (void)aTop->SendHello(uint32_t(negated), CText(sync ? "sync" : "sync failed"));
      uint64_t echo = 0;
      const bool nested = aTop->SendNestedAsk(77, &echo);
      (void)aTop->SendHello(uint32_t(echo), CText(nested ? "nested" : "nested failed"));
      return;
    }
    case kMakeDescendant: {
      PTestDescendantChild* actor = aTop->SendPTestDescendantConstructor(7);
      if (!actor) {
        (void)aTop->SendHello(3, CText("constructor failed"));
        return;
      }
      (void)actor->SendPoke(70);
      // The actor must not be used after this, so the outcome is reported through the top-level
      // actor.
      const bool deleted = PTestDescendantChild::Send__delete__(actor, CText("bye"));
      (void)aTop->SendHello(3, CText(deleted ? "made" : "delete failed"));
      return;
    }
    // Sends one of each kind of larger parameter: shared memory, handles, and a principal with a
    // URI. The closing Hello 4 comes last, so its arrival means the earlier messages were
    // delivered.
    case kNestedBack: {
      Shmem shmem;
      std::unique_ptr<IPC::Message> control;
      // The control message that announces the segment has to go out before SendShared refers to
      // it.
      if (aTop->SharedSegments().CreateSharedSegment(4096, &shmem, &control)) {
        (void)aTop->Channel()->Send(std::move(control));
        // Copies seven characters without a terminator. The size sent along tells the parent how
        // many to read.
        memcpy(shmem.Data(), "segment", 7);
        (void)aTop->SendShared(std::move(shmem), 7);
      }
      std::vector<FileDescriptor> files;
      for (int i = 0; i < 3; ++i) {
        // Events serve as simple kernel handles that need no file on disk. The parent logs how
        // many arrived and how many are valid, "Handles 3 3" when all went well.
        files.emplace_back(UniqueFileHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)));
      }
      (void)aTop->SendHandles(std::move(files));
      SimpleURIParams uri(CText("about:blank"));
      (void)aTop->SendPrincipal(PrincipalInfo(SystemPrincipalInfo()), URIParams(uri));
      (void)aTop->SendHello(4, CText("sent"));
      return;
    }
    case 5: {
      // Hostile but readable: a constructor id of the parent's sign, and a reply type that only
      // the parent sends. The parent answers both with an error code and goes on.
      auto constructor = std::make_unique<IPC::Message>(
          MSG_ROUTING_CONTROL, PTestBasicChild::Msg_PTestDescendantConstructor__ID, 0, 0x801);
      IPC::MessageWriter writer(*constructor);
      (void)writer.WriteInt64(12);
      (void)writer.WriteUInt32(1);
      (void)aTop->Channel()->Send(std::move(constructor));
      (void)aTop->Channel()->Send(Raw(PTestBasicChild::Reply_Ask__ID, {}));
      (void)aTop->SendHello(5, CText("hostile"));
      return;
    }
    case 6:
      // A sequence count far above the bytes that follow: the parent ends this connection.
      (void)aTop->Channel()->Send(Raw(PTestBasicChild::Msg_Handles__ID, {0xFFFFFFF0}));
      return;
    default:
      return;
  }
}

}  // namespace

// Exit codes: 0 for a normal end, 10 without a valid initial port, 11 if stderr cannot be
// redirected, 12 if the thread manager fails to start, and 13 if the event loop wait fails.
int main(int argc, char** argv) {
  HANDLE pipe = nullptr;
  int32_t parentPid = -1;
  for (int i = 1; i < argc; ++i) {
    // An option counts only if a value follows it, and ++i consumes that value. An option in last
    // place is ignored.
    if (!strcmp(argv[i], "-ipcHandle") && i + 1 < argc) {
      pipe = ParseHandle(argv[++i]);
    } else if (!strcmp(argv[i], "-parentPid") && i + 1 < argc) {
      parentPid = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "-stderr") && i + 1 < argc) {
      if (!freopen(argv[++i], "w", stderr)) return 11;
      // Unbuffered, so text written just before an abrupt exit still reaches the file.
      setvbuf(stderr, nullptr, _IONBF, 0);
    }
  }
  LogModuleManager::Init(argc, argv);
  InstallActorLayer();
  MarkCurrentThreadAsMain();
  if (BQ_FAILED(bqThreadManager::get().Init())) return 12;
  int code = 0;
  {
    // The I/O thread object lives in this inner block, so it is destroyed before the thread
    // manager shuts down.
    IpcIoThreadChild io(IPC::ChannelHandle(pipe), parentPid);
    OwnedPort initial = io.TakeInitialPort();
    if (!initial.IsValid()) return 10;
    RefPtr<BasicChild> top = new BasicChild();
    BasicChild* raw = top.get();
    // Set before Open so that the first Hello already finds it. The lambda holds a plain pointer
    // because the actor owns the function, and a counted reference would keep the actor alive
    // forever.
    top->mOnHello = [raw](uint32_t aTask, const std::string&) { RunTask(raw, aTask); };
    (void)top->Open(std::move(initial), bqID{}, EndpointProcInfo{parentPid, 0});  // always true
    // A lost connection ends the loop just as Quit does and leaves the code at 0.
    if (!SpinEventLoopUntil("GeneratedActorTestChild", [&] { return top->mQuit || !top->CanSend(); }))
      code = 13;
    // Closing can queue more events, so they are run while the actor and the I/O thread still
    // exist.
    top->Close();
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  }
  bqThreadManager::get().Shutdown();
  return code;
}

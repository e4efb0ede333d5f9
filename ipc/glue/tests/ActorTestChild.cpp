// The child program of the actor process tests, started by the test as the broker's child:
//   ActorTestChild -ipcHandle N -parentPid P [-stderr PATH]
// It binds a child-side top-level actor of the actor test protocol to its initial port and
// serves the requests of ActorTestSupport.h until its channel ends.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/ProtocolUtils.h"
#include "ipc/glue/tests/ActorTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

using namespace halvane;
using namespace halvane::ipc;
using namespace halvane::ipc::test;

namespace {

HANDLE ParseHandle(const char* aText) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(aText, nullptr, 10)));
}

std::vector<uint64_t> WordsOf(const IPC::Message& aMessage) {
  std::vector<uint64_t> words;
  IPC::MessageReader reader(aMessage);
  uint64_t word;
  while (reader.ReadUInt64(&word)) words.push_back(word);
  return words;
}

// The hostile messages of the parent's table, by number.
void Misbehave(ToplevelProtocolBase* aTop, uint64_t aCase, const std::vector<uint64_t>& aWords) {
  MessageChannel* channel = aTop->Channel();
  switch (aCase) {
    case 1:  // to a parent-side id that names no actor
      (void)channel->Send(ActorMessage(9999, kRequest, {1}));
      return;
    case 2: {  // a segment under an id of the parent's sign
      int64_t counter = 500;
      SharedSegmentTable impostor(ProtocolSide::Parent, &counter);
      Shmem shmem;
      std::unique_ptr<IPC::Message> control;
      if (impostor.CreateSharedSegment(64, &shmem, &control))
        (void)channel->Send(std::move(control));
      return;
    }
    case 3:  // an actor reference naming a parent-side actor of no tree it may reach
      if (aWords.size() >= 3) {
        (void)channel->Send(ActorMessage(int64_t(aWords[1]), kRequest, {aWords[2]}));
      }
      return;
    default:
      return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  HANDLE pipe = nullptr;
  int32_t parentPid = -1;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "-ipcHandle") && i + 1 < argc) {
      pipe = ParseHandle(argv[++i]);
    } else if (!strcmp(argv[i], "-parentPid") && i + 1 < argc) {
      parentPid = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "-stderr") && i + 1 < argc) {
      if (!freopen(argv[++i], "w", stderr)) return 11;
      setvbuf(stderr, nullptr, _IONBF, 0);
    }
  }
  LogModuleManager::Init(argc, argv);
  InstallActorLayer();
  MarkCurrentThreadAsMain();
  if (BQ_FAILED(bqThreadManager::get().Init())) return 12;
  int code = 0;
  {
    IpcIoThreadChild io(IPC::ChannelHandle(pipe), parentPid);
    OwnedPort initial = io.TakeInitialPort();
    if (!initial.IsValid()) return 10;
    DestroyLog log;
    RefPtr<TestToplevel> top = new TestToplevel(&log, ChildSide);
    bool done = false;
    top->mOnMessage = [&](const IPC::Message& aMessage) -> int32_t {
      std::vector<uint64_t> words = WordsOf(aMessage);
      switch (aMessage.type()) {
        case kMakeShmem: {
          // (id, size): the bytes of the parent's segment, as words.
          SharedSegment* segment =
              words.size() == 2 ? top->SharedSegments().LookupSharedSegment(int64_t(words[0]))
                                : nullptr;
          std::vector<uint64_t> bytes;
          if (segment && words[1] <= segment->Size()) {
            for (uint64_t i = 0; i < words[1]; ++i) bytes.push_back(segment->Data()[i]);
          }
          (void)top->Channel()->Send(ActorMessage(MSG_ROUTING_CONTROL, kShmemBytes, bytes));
          return MsgProcessed;
        }
        case kHostileRoute:
          if (!words.empty()) Misbehave(top, words[0], words);
          return MsgProcessed;
        default:
          return MsgNotKnown;
      }
    };
    (void)top->Open(std::move(initial), bqID{}, EndpointProcInfo{parentPid, 0});  // always true
    if (!SpinEventLoopUntil("ActorTestChild", [&] { return done || !top->CanSend(); })) code = 13;
    top->Close();
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  }
  bqThreadManager& manager = bqThreadManager::get();
  manager.Shutdown();
  return code;
}

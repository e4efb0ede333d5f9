// The child program of the node controller tests, started by the test as the broker's child:
//   NodeTestChild -ipcHandle N -parentPid P [badpid]
// It starts its IPC I/O thread over the handle and then serves the requests of NodeTestSupport.h
// on its initial port until told to quit or its parent goes away. "badpid" instead sends a hello
// that names another process and waits for the parent to close the pipe.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/NodeController.h"
#include "ipc/glue/tests/NodeTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Locks.h"
#include "platform/win/kernel32.h"
#include "platform/win/winpal_handle_passing.h"

using namespace halvane::ipc;
using namespace halvane::ipc::test;
namespace ports = halvane::ipc::ports;

namespace {

// The handle value arrives as decimal text, so "-ipcHandle 652" gives the handle 652. Text that
// doesn't start with a number parses as 0, a null handle.
HANDLE ParseHandle(const char* aText) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(aText, nullptr, 10)));
}

// Works on the bare pipe without an IpcIoThreadChild, so the only bytes this process sends are the
// hand-built hello. Returns 20 if the write fails and 0 once the pipe has nothing more to read.
int RunBadPid(HANDLE aPipe) {
  IPC::Message hello(IPC::Message::MSG_ROUTING_NONE, IPC::Channel::kHelloMessageType);
  IPC::MessageWriter writer(hello);
  (void)writer.WriteInt32(int32_t(GetCurrentProcessId()) + 100000);  // a fresh message has room
  // The message buffer can consist of several segments. They are joined here because the write
  // below takes one contiguous block.
  std::string bytes;
  for (size_t i = 0; i < hello.Buffers().SegmentCount(); ++i) {
    const auto& segment = hello.Buffers().SegmentAt(i);
    bytes.append(segment.Start(), segment.End() - segment.Start());
  }
  DWORD written = 0;
  if (!winpal::WriteFileWithHandles(aPipe, bytes.data(), DWORD(bytes.size()), nullptr, 0,
                                    &written, nullptr)) {
    return 20;
  }
  char buffer[4096];
  DWORD got = 0;
  // ReadFile blocks while the pipe is open and fails once the other end closes it, which ends the
  // loop. Whatever arrives before that is dropped.
  while (ReadFile(aPipe, buffer, sizeof(buffer), &got, nullptr) && got) {
  }
  return 0;
}

// A copy of port state that can be used after the port's lock is released.
struct PortFields {
  ports::NodeName mPeerNode;
  ports::PortName mPeerPort;
  uint64_t mNextControl;
  uint64_t mNextSequence;
};

// All four values are read under one hold of the port's lock, so they belong to the same moment.
// They go stale when the port sends again or its peer moves.
PortFields FieldsOf(const OwnedPort& aPort) {
  ports::Port* port = aPort.Port().port();
  halvane::detail::MutexAutoLock lock(port->lock);
  return {port->peer_node_name, port->peer_port_name, port->next_control_sequence_num_to_send,
          port->next_sequence_num_to_send};
}

// Waits until the port's peer lives on aNode (the proxies between have gone).
bool WaitForPeerNode(const OwnedPort& aPort, const ports::NodeName& aNode) {
  // Polls up to 60000 times with a sleep of at least 1 ms, so giving up takes a minute or more.
  // Each round takes a fresh snapshot, as the peer changes on another thread.
  for (int i = 0; i < 60000; ++i) {
    if (FieldsOf(aPort).mPeerNode == aNode) return true;
    Sleep(1);
  }
  return false;
}

// A name takes two words. With aAt = 1 the list needs at least 3 words, and {n, a, b} gives
// Name(a, b); a shorter list gives a default name instead of reading past the end.
ports::Name NameFrom(const std::vector<uint64_t>& aWords, size_t aAt) {
  return aWords.size() >= aAt + 2 ? ports::Name(aWords[aAt], aWords[aAt + 1]) : ports::Name();
}

// Sends one crafted event straight to the broker's channel.
void Misbehave(NodeController& aController, const OwnedPort& aParent, uint32_t aCase,
               const ports::NodeName& aThird, const ports::PortName& aThirdsBrokerPort) {
  RefPtr<PeerChannel> broker = aController.GetPeerForTesting(ports::kBrokerNodeName);
  PortFields fields = FieldsOf(aParent);
  switch (aCase) {
    case kClaimBrokerName:
      broker->AcceptInvite(ports::kBrokerNodeName, aParent.Name());
      return;
    case kRelayNonUserEvent: {
      auto message = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_CONTROL,
                                                    EVENT_MESSAGE_TYPE);
      HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      (void)message->AttachHandle(IPC::MessageHandle(event));  // the first handle fits
      ports::PortAcceptedEvent accepted(fields.mPeerPort);
      // The footer is the two 8-byte halves of the third node's name followed by the serialized
      // event, so the event starts at byte 16. This case fills in the footer, its size and the
      // relay flag itself, where the others leave that to SerializeEventMessage.
      std::vector<uint8_t> footer(16 + accepted.GetSerializedSize());
      memcpy(footer.data(), &aThird.first, 8);
      memcpy(footer.data() + 8, &aThird.second, 8);
      accepted.Serialize(footer.data() + 16);
      message->AppendFooter(footer.data(), uint32_t(footer.size()));
      message->header()->event_footer_size = uint32_t(footer.size());
      message->header()->flags |= IPC::Message::RELAY_BIT;
      broker->SendEventMessage(std::move(message));
      return;
    }
    case kRelayWithoutAttachments: {
      auto event = std::make_unique<ports::UserMessageEvent>(0);
      event->set_port_name(aThirdsBrokerPort);
      event->set_sequence_num(1);
      event->AttachPayload(std::make_unique<MessagePayload>(Request(kPing, {1})));
      // The event has no ports and its payload no handles. Passing aThird is what sets this call
      // apart from those in the cases below, which pass null.
      broker->SendEventMessage(aController.SerializeEventMessage(std::move(event), &aThird));
      return;
    }
    case kForeignReferringNode: {
      auto event = std::make_unique<ports::UserMessageEvent>(1);
      event->set_port_name(fields.mPeerPort);
      event->set_from_port(aParent.Name());
      // The target port and both sequence numbers come from the real port's snapshot, so the event
      // looks like the next one in line. Only the attached port's descriptor names a foreign node.
      event->set_control_sequence_num(fields.mNextControl);
      event->set_sequence_num(fields.mNextSequence);
      event->ports()[0] = ports::RandomName();
      ports::PortDescriptor& descriptor = event->port_descriptors()[0];
      descriptor.peer_node_name = aThird;
      descriptor.peer_port_name = ports::RandomName();
      descriptor.referring_node_name = aThird;
      descriptor.referring_port_name = ports::RandomName();
      descriptor.next_sequence_num_to_send = 1;
      descriptor.next_sequence_num_to_receive = 1;
      event->AttachPayload(std::make_unique<MessagePayload>(Request(kPing, {2})));
      broker->SendEventMessage(aController.SerializeEventMessage(std::move(event), nullptr));
      return;
    }
    case kForeignPortAdopted:
      broker->SendEventMessage(aController.SerializeEventMessage(
          std::make_unique<ports::PortAcceptedEvent>(aThirdsBrokerPort), nullptr));
      return;
    case kUnexpectedMerge: {
      ports::PortDescriptor descriptor;
      descriptor.peer_node_name = aController.GetNodeName();
      descriptor.peer_port_name = ports::RandomName();
      descriptor.referring_node_name = aController.GetNodeName();
      descriptor.referring_port_name = ports::RandomName();
      descriptor.next_sequence_num_to_send = 1;
      descriptor.next_sequence_num_to_receive = 1;
      broker->SendEventMessage(aController.SerializeEventMessage(
          std::make_unique<ports::MergePortEvent>(aThirdsBrokerPort, ports::RandomName(),
                                                  descriptor),
          nullptr));
      return;
    }
  }
}

// Handles one request at a time and answers after the work is done, so an answer tells the parent
// that the step is finished. The result is the process exit code: 0 for a normal end, 30 to 40 for
// the place that failed. kTakePort has to come before the requests that use the side port, since a
// default WaitedPort has no waiter.
int Serve(WaitedPort& aParent) {
  RefPtr<NodeController> controller = NodeController::GetSingleton();
  WaitedPort side;
  std::vector<OwnedPort> kept;
  for (;;) {
    std::vector<OwnedPort> ports;
    std::unique_ptr<IPC::Message> request = aParent.Receive(&ports);
    if (!request) return 0;  // the parent went away
    std::vector<uint64_t> words = WordsOf(*request);
    // Cases with nothing to report leave this as it is; the others replace it.
    std::unique_ptr<IPC::Message> answer = Request(kAck);
    switch (request->type()) {
      case kPing:
        answer = Request(kPong, words);
        break;
      case kTakePort:
        if (ports.size() != 1) return 30;
        side = WaitedPort(std::move(ports[0]));
        break;
      case kSendBurst: {
        // The words are {n, peer name in two words}. The size is checked first, so a short request
        // fails at once instead of waiting a minute for a default name.
        if (words.size() < 3 || !WaitForPeerNode(side.mPort, NameFrom(words, 1))) return 31;
        auto [mine, theirs] = controller->CreateOwnedPortPair();
        std::vector<OwnedPort> carried;
        carried.push_back(std::move(theirs));
        if (!side.Send(Request(kCarry), std::move(carried))) return 32;
        // The numbers 0 to n-1 go out right after the carrying message, without waiting for the
        // other end to reach its reader.
        for (uint64_t i = 0; i < words[0]; ++i) {
          if (!controller->SendUserMessage(mine.Port(), Request(kNumbered, {i}))) return 33;
        }
        // The port stays open until the reader has everything.
        kept.push_back(std::move(mine));
        break;
      }
      case kExpectBurst: {
        std::vector<OwnedPort> carried;
        std::unique_ptr<IPC::Message> carry = side.Receive(&carried);
        if (!carry || carry->type() != kCarry || carried.size() != 1) return 34;
        WaitedPort inner(std::move(carried[0]));
        uint64_t count = 0;
        // The count grows only when the next message carries exactly that number. With n = 5 and
        // arrivals 0, 1, 3, the loop stops at the 3 and reports 2, so a report of n means that all
        // came, in order.
        for (; count < words[0]; ++count) {
          std::unique_ptr<IPC::Message> numbered = inner.Receive();
          if (!numbered || WordsOf(*numbered) != std::vector<uint64_t>{count}) break;
        }
        answer = Request(kReport, {count});
        break;
      }
      case kSendHandle: {
        if (words.size() < 2 || !WaitForPeerNode(side.mPort, NameFrom(words, 0))) return 35;
        auto message = Request(kHandle);
        // The event is manual-reset and starts unsignaled, so the receiver's wait can succeed only
        // after someone has set it.
        if (!message->AttachHandle(IPC::MessageHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)))) {
          return 36;
        }
        if (!side.Send(std::move(message))) return 37;
        break;
      }
      case kExpectHandle: {
        std::unique_ptr<IPC::Message> message = side.Receive();
        uint64_t ok = 0;
        if (message && message->type() == kHandle && message->NumHandles() == 1) {
          bqTArray<IPC::MessageHandle> handles = message->TakeHandles();
          // Setting the event and then waiting with a zero timeout shows that the received handle
          // is a usable event, and the check never blocks. If either call fails, 0 is reported.
          ok = SetEvent(handles[0].get()) &&
               WaitForSingleObject(handles[0].get(), 0) == WAIT_OBJECT_0;
        }
        answer = Request(kReport, {ok});
        break;
      }
      case kExpectClosed:
        answer = Request(kReport, {side.WaitForPeerClosed() ? 1u : 0u});
        break;
      case kHostile:
        // Five words are needed: the case number, then two words each for the third node and the
        // broker port.
        if (words.size() < 5) return 38;
        // A case number that Misbehave doesn't know sends nothing and is still acknowledged.
        Misbehave(*controller, aParent.mPort, uint32_t(words[0]), NameFrom(words, 1),
                  NameFrom(words, 3));
        break;
      case kQuit:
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
  HANDLE pipe = nullptr;
  int32_t parentPid = -1;
  std::string mode;
  // The two options consume the argument after them. Anything else, including an option whose
  // value is missing, becomes the mode, and the last one wins.
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "-ipcHandle") && i + 1 < argc) {
      pipe = ParseHandle(argv[++i]);
    } else if (!strcmp(argv[i], "-parentPid") && i + 1 < argc) {
      parentPid = atoi(argv[++i]);
    } else {
      mode = argv[i];
    }
  }
  // Must come before the I/O thread is created, as that would take over the pipe.
  if (mode == "badpid") return RunBadPid(pipe);
  int code;
  {
    // Declared first in this block, so it is destroyed last: the ports below are gone before the
    // I/O thread object is. The exit code is kept outside the block for that reason.
    IpcIoThreadChild io(IPC::ChannelHandle(pipe), parentPid);
    OwnedPort initial = io.TakeInitialPort();
    if (!initial.IsValid()) return 10;
    WaitedPort parent(std::move(initial));
    code = Serve(parent);
  }
  return code;
}

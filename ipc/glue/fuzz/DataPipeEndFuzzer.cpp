// A data-pipe end read from arbitrary state, then driven by arbitrary control messages from its
// peer and by reads or writes. Input: [flags][status][capacity][peer status][offset][usable]
// [section size (2 bytes, in pages)] then 5-byte control messages [kind][word]; flags bit 0
// reads a receiver, bit 1 leaves the port out.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ipc/duvurova/src/common/Message.h"
#include "ipc/glue/DataPipe.h"
#include "ipc/glue/ProtocolMessageUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"

namespace {

using namespace halvane;
using namespace halvane::ipc;

void IgnoreReport(IProtocol*, const char*) {}

struct Input {
  const uint8_t* mData;
  size_t mSize;
  // Reads up to four bytes, low byte first, and moves past them. Input that runs out never fails:
  // the bytes 34 12 (hex) followed by the end give 0x1234 for Take(4), and an empty input gives 0,
  // so even a header cut short yields defined values.
  uint32_t Take(size_t aBytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < aBytes && mSize; ++i, ++mData, --mSize)
      value |= uint32_t(*mData) << (8 * i);
    return value;
  }
};

// The end under test, driven through its stream interface.
template <class End>
void Drive(End* aEnd, Input& aIn, OwnedPort& aPeer) {
  char buffer[512];
  // Each pass uses exactly five bytes, so the loop ends with the input, and a tail of fewer than
  // five is ignored.
  while (aIn.mSize >= 5) {
    const uint8_t kind = uint8_t(aIn.Take(1));
    const uint32_t word = aIn.Take(4);
    // Kinds below 0x80 send from the peer, while the rest, or any kind once the peer port is
    // invalid, call the stream. Bit 0 wins over bit 1: kind 3 sends the consumed type, and kind 4
    // sends 0x1234 without its word.
    if (kind < 0x80 && aPeer.IsValid()) {
      const uint32_t type = kind & 1   ? kDataPipeConsumedMessageType
                            : kind & 2 ? kDataPipeClosedMessageType
                                       : 0x1234;
      auto message = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_NONE, type);
      IPC::MessageWriter writer(*message);
      if (!(kind & 4)) (void)writer.WriteUInt32(word);
      (void)aPeer.Controller()->SendUserMessage(aPeer.Port(), std::move(message));
      continue;
    }
    // Starts at zero so that the check below holds even if the call fails without setting it.
    uint32_t count = 0;
    if constexpr (std::is_same_v<End, DataPipeReceiver>) {
      (void)aEnd->Read(buffer, word % sizeof(buffer), &count);
      uint64_t available = 0;
      (void)aEnd->Available(&available);
    } else {
      memset(buffer, 'x', sizeof(buffer));
      (void)aEnd->Write(buffer, word % sizeof(buffer), &count);
    }
    // The remainder asks for at most 511 bytes, so the bound is strict.
    HLV_RELEASE_ASSERT(count < sizeof(buffer));
    const auto state = aEnd->SnapshotForTesting();
    if (state.mCapacity >= 0) {
      HLV_RELEASE_ASSERT(state.mOffset < state.mCapacity);
      HLV_RELEASE_ASSERT(state.mUsable <= state.mCapacity);
    }
    (void)aEnd->StreamStatus();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static bool sInitialised = (LogModuleManager::Init(0, nullptr), true);
  (void)sInitialised;
  if (aSize > (1 << 16)) return 0;
  IPC::MessageActorHooks hooks = IPC::MessageActorSeam().Get();
  hooks.fatalError = IgnoreReport;
  AutoSeamOverride<IPC::MessageActorHooks> guard(IPC::MessageActorSeam(), hooks);
  // An actor of no tree: reports reach the hook above, and it has no peer to check against.
  RefPtr<IProtocol> actor = new IProtocol(0, ParentSide);
  IProtocol* fakeActor = actor.get();

  Input in{aData, aSize};
  const uint8_t flags = uint8_t(in.Take(1));
  const uint32_t status = in.Take(4);
  const uint32_t capacity = in.Take(4);
  const uint32_t peerStatus = in.Take(4);
  const uint32_t offset = in.Take(4);
  const uint32_t usable = in.Take(4);
  // Gives 0 to 63 pages: 65 becomes 1, a section of 4096 bytes. The capacity is a separate raw
  // word, so it can disagree with the section's real size.
  const uint32_t pages = in.Take(2) % 64;

  RefPtr<NodeController> controller =
      NodeController::CreateForTesting(ports::kBrokerNodeName, IPC::Channel::GetKind());
  {
    // One port travels in the message; the other stays here so that Drive can act as the peer.
    auto [port, peer] = controller->CreateOwnedPortPair();
    IPC::Message message(IPC::Message::MSG_ROUTING_NONE, 1);
    {
      IPC::MessageWriter writer(message, fakeActor);
      (void)writer.WriteUInt32(status);
      if (flags & 2) {
        (void)writer.WriteBool(false);
      } else {
        WriteOwnedPort(&writer, std::move(port));
      }
      WriteSharedMemoryHandle(&writer, MutableSharedMemoryHandle::Create(uint64_t(pages) * 4096));
      for (uint32_t word : {capacity, peerStatus, offset, usable}) (void)writer.WriteUInt32(word);
    }
    IPC::MessageReader reader(message, fakeActor);
    if (flags & 1) {
      RefPtr<DataPipeReceiver> receiver;
      // Drive continues from the bytes after the 23-byte header, and only when the end was read.
      if (ReadDataPipeReceiver(&reader, &receiver)) Drive(receiver.get(), in, peer);
    } else {
      RefPtr<DataPipeSender> sender;
      if (ReadDataPipeSender(&reader, &sender)) Drive(sender.get(), in, peer);
    }
  }
  // The block above has ended, so its ports, message and stream reference are released before the
  // shutdown.
  controller->ShutdownForTesting();
  return 0;
}

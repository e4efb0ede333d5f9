// The node controller's decoding of event messages, as a peer channel hands them over. Input:
// [options][claimed footer size, 4 bytes][footer bytes]. Options: bit 0 sets the relay flag,
// bit 1 decodes with a relay-target output, bit 2 names the broker as the sender (else a child),
// bit 3 makes the receiver the broker. Whatever decodes must encode again to the same bytes, and
// feeding the message to the controller as a peer's event must never crash it.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ipc/glue/NodeController.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"

namespace ipc = halvane::ipc;
namespace ports = halvane::ipc::ports;

namespace {

std::unique_ptr<IPC::Message> MessageFrom(uint8_t aOptions, uint32_t aClaimed, const uint8_t* aFooter,
                                          size_t aLength) {
  auto message = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_CONTROL,
                                                ipc::EVENT_MESSAGE_TYPE);
  if (aLength) message->AppendFooter(aFooter, uint32_t(aLength));
  message->header()->event_footer_size = aClaimed;
  if (aOptions & 1) message->header()->flags |= IPC::Message::RELAY_BIT;
  return message;
}

std::vector<uint8_t> Encoded(const ports::Event& aEvent) {
  std::vector<uint8_t> bytes(aEvent.GetSerializedSize());
  aEvent.Serialize(bytes.data());
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static bool sInitialised = (halvane::LogModuleManager::Init(0, nullptr), true);
  (void)sInitialised;
  if (aSize < 5 || aSize > (1 << 20)) return 0;
  const uint8_t options = aData[0];
  uint32_t claimed;
  memcpy(&claimed, aData + 1, 4);
  const uint8_t* footer = aData + 5;
  const size_t length = aSize - 5;

  RefPtr<ipc::NodeController> controller = ipc::NodeController::CreateForTesting(
      (options & 8) ? ports::kBrokerNodeName : ports::NodeName(0xC, 0xC), IPC::Channel::GetKind());

  ports::NodeName target;
  std::unique_ptr<ports::Event> event = controller->DeserializeEventMessage(
      MessageFrom(options, claimed, footer, length), (options & 2) ? &target : nullptr);
  if (event) {
    const std::vector<uint8_t> first = Encoded(*event);
    const bool relayed = options & 1;
    auto again = controller->SerializeEventMessage(std::move(event), relayed ? &target : nullptr);
    HLV_RELEASE_ASSERT(again);
    ports::NodeName targetAgain;
    auto decoded =
        controller->DeserializeEventMessage(std::move(again), relayed ? &targetAgain : nullptr);
    HLV_RELEASE_ASSERT(decoded);
    HLV_RELEASE_ASSERT(Encoded(*decoded) == first);
    HLV_RELEASE_ASSERT(!relayed || targetAgain == target);
  }

  const ports::NodeName from = (options & 4) ? ports::kBrokerNodeName : ports::NodeName(0xD, 0);
  controller->OnEventMessage(from, MessageFrom(options, claimed, footer, length));
  controller->ShutdownForTesting();
  return 0;
}

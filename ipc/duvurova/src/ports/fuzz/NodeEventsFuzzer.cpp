// Arbitrary event sequences from arbitrary nodes fed to one node that holds a few ports: a local
// pair, a pipe to another node and a moved port's proxy. Every event the node sends is delivered
// back to it when it is addressed to itself. The node must not crash, and every receiving port's
// queued-byte total must stay equal to what its queued messages weigh.
#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <vector>

#include "ipc/duvurova/src/ports/Node.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"

namespace ports = halvane::ipc::ports;

namespace {

constexpr size_t kPayloadSize = 10;

class Payload final : public ports::UserMessagePayload {
 public:
  bool WillBeRoutedExternally(ports::UserMessageEvent&) override { return true; }
  size_t GetSerializedSize() const override { return kPayloadSize; }
};

class Host final : public ports::NodeHost {
 public:
  void SendEventToNode(const ports::NodeName& aNode, std::unique_ptr<ports::Event> aEvent) override {
    if (aNode == kSelf && mLocal.size() < 256) {
      mLocal.push_back(std::move(aEvent));
    }
  }
  void AnnounceDeadProxy(const ports::PortName&) override {}
  void NotifyPortStatus(const ports::PortRef&) override {}
  void EnsureRemoteNode(const ports::NodeName&) override {}

  static constexpr ports::NodeName kSelf{0xA, 0};
  std::deque<std::unique_ptr<ports::Event>> mLocal;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The node reports misuse through the log.
  halvane::LogModuleManager::Init(0, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  Host host;
  ports::Node node(Host::kSelf, &host);
  ports::PortRef x, y, remote, moved, z;
  const ports::NodeName other(0xB, 0);
  if (node.NewPortPair(&x, &y) != ports::OK || node.NewUnboundPort(&remote) != ports::OK ||
      node.BindPort(remote, other, ports::PortName(0xB1, 0), other, ports::PortName(0xB1, 0)) !=
          ports::OK ||
      node.NewPortPair(&moved, &z) != ports::OK) {
    return 0;
  }
  auto carrier = std::make_unique<ports::UserMessageEvent>(1);
  carrier->ports()[0] = moved.name();
  (void)node.SendUserMessage(remote, std::move(carrier));  // makes `moved` a proxy towards B

  std::vector<ports::PortRef> known = {x, y, remote, moved, z};
  // Each record: [from-node selector][port selector][length][event bytes].
  size_t at = 0;
  while (at + 3 <= aSize) {
    uint8_t fromSel = aData[at];
    uint8_t portSel = aData[at + 1];
    size_t length = aData[at + 2];
    at += 3;
    if (length > aSize - at) {
      length = aSize - at;
    }
    std::unique_ptr<ports::Event> event = ports::Event::Deserialize(aData + at, length);
    at += length;
    if (!event) {
      continue;
    }
    if (portSel & 0x80) {
      event->set_port_name(known[portSel % known.size()].name());
    }
    if (event->type() == ports::EventType::kUserMessage) {
      static_cast<ports::UserMessageEvent&>(*event).AttachPayload(std::make_unique<Payload>());
    }
    const ports::NodeName from = fromSel % 3 == 0 ? Host::kSelf
                                 : fromSel % 3 == 1 ? other
                                                    : ports::NodeName(fromSel, 0);
    (void)node.DeliverEvent(from, std::move(event));  // any result is allowed
    while (!host.mLocal.empty()) {
      std::unique_ptr<ports::Event> local = std::move(host.mLocal.front());
      host.mLocal.pop_front();
      (void)node.DeliverEvent(Host::kSelf, std::move(local));  // any result is allowed
    }
    for (const ports::PortRef& port : known) {
      ports::PortStatus status;
      if (node.GetPortStatus(port, &status) == ports::OK) {
        HLV_RELEASE_ASSERT(status.queued_num_bytes == status.queued_message_count * kPayloadSize);
      }
    }
  }
  return 0;
}

// Collects the failure reports of readers and writers in place of an actor.
#ifndef IPC_DUVUROVA_SRC_COMMON_TESTS_PARAMTESTSUPPORT_H_
#define IPC_DUVUROVA_SRC_COMMON_TESTS_PARAMTESTSUPPORT_H_

#include <string.h>

#include <string>
#include <vector>

#include "ipc/duvurova/src/common/MessageParam.h"

namespace IPC::testing {

// While it lives, fatal errors sent through MessageActorSeam() land in mReports; the guard member
// holds the override for that time. The hook finds its collector through a static pointer, so the
// lifetimes of two collectors must not overlap.
class ReportCollector {
 public:
  ReportCollector() : mGuard(MessageActorSeam(), Hooks()) { sCurrent = this; }
  ~ReportCollector() { sCurrent = nullptr; }
  // The actor the readers and writers report to.
  halvane::ipc::IProtocol* Actor() { return reinterpret_cast<halvane::ipc::IProtocol*>(this); }
  std::vector<std::string> mReports;

 private:
  static MessageActorHooks Hooks() {
    // Starts from a copy of the current hooks, so the ones other than fatalError keep their
    // behaviour.
    MessageActorHooks hooks = MessageActorSeam().Get();
    hooks.fatalError = [](halvane::ipc::IProtocol*, const char* aText) {
      // The lambda captures nothing and ignores the actor argument, which is really this collector
      // and must not be used as an IProtocol.
      sCurrent->mReports.emplace_back(aText);
    };
    return hooks;
  }
  static inline ReportCollector* sCurrent = nullptr;
  halvane::AutoSeamOverride<MessageActorHooks> mGuard;
};

inline std::vector<uint8_t> Payload(const Message& aMessage) {
  std::vector<uint8_t> bytes;
  const SegmentedBuffer& buffers = aMessage.Buffers();
  for (size_t i = 0; i < buffers.SegmentCount(); ++i) {
    const auto& segment = buffers.SegmentAt(i);
    bytes.insert(bytes.end(), segment.Start(), segment.End());
  }
  bytes.erase(bytes.begin(), bytes.begin() + Message::kHeaderSize);
  return bytes;
}

// A received message with the given payload words.
inline Message* MessageWithPayload(const std::vector<uint8_t>& aPayload) {
  // Zero-filled, so header fields other than the payload size are 0, including type and routing
  // id.
  std::vector<char> wire(Message::kHeaderSize + aPayload.size());
  uint32_t size = uint32_t(aPayload.size());
  memcpy(wire.data(), &size, 4);
  // data() of an empty vector may be null, which memcpy does not accept even for zero bytes.
  if (!aPayload.empty()) {
    memcpy(wire.data() + Message::kHeaderSize, aPayload.data(), aPayload.size());
  }
  return Message::FromReceivedBytes(wire.data(), uint32_t(wire.size()));
}

}  // namespace IPC::testing

#endif  // IPC_DUVUROVA_SRC_COMMON_TESTS_PARAMTESTSUPPORT_H_

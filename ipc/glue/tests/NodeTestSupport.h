// Helpers of the node controller tests and their child program: the requests the child
// understands, a waiter that blocks until a port has something to read, and message builders.
#ifndef IPC_GLUE_TESTS_NODETESTSUPPORT_H_
#define IPC_GLUE_TESTS_NODETESTSUPPORT_H_

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "ipc/duvurova/src/common/Message.h"
#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/glue/NodeController.h"

namespace halvane::ipc::test {

// Requests to the child on its initial port, and its answers. Every request is answered with
// kAck (or kReport with a number) unless it says otherwise.
enum NodeRequest : uint32_t {
  kPing = 0x20001,         // answered with kPong carrying the same number
  kPong = 0x20002,
  kTakePort = 0x20003,     // the attached port becomes the child's side port
  kSendBurst = 0x20004,    // (n, peer node) once the side port's peer is that node: a new
                           // port over the side port, then n numbered messages on its pair
  kExpectBurst = 0x20005,  // reads the port and the n numbers from the side port: kReport(n)
  kSendHandle = 0x20006,   // (peer node) an event handle over the side port
  kExpectHandle = 0x20007, // reads a message with one handle, signals it: kReport(1)
  kExpectClosed = 0x20008, // reads the side port until its peer is closed: kReport(1)
  kHostile = 0x20009,      // (case, third node, a broker port name) misbehaves as the case says
  kQuit = 0x2000A,         // no answer; the child exits 0
  kAck = 0x2000B,
  kReport = 0x2000C,
  kCarry = 0x2000D,        // carries a port
  kNumbered = 0x2000E,     // carries a number
  kHandle = 0x2000F,       // carries a handle
};
constexpr int64_t kTestRouting = 7;

enum HostileCase : uint32_t {
  kClaimBrokerName = 1,
  kRelayNonUserEvent = 2,
  kRelayWithoutAttachments = 3,
  kForeignReferringNode = 4,
  kForeignPortAdopted = 5,
  kUnexpectedMerge = 6,
};

// Blocks until a port has a message (or its peer closed): the port's observer.
class PortWaiter final : public PortObserver {
 public:
  void OnPortStatusChanged() override {
    std::lock_guard<std::mutex> guard(mLock);
    ++mChanges;
    mChanged.notify_all();
  }
  uint64_t Changes() {
    std::lock_guard<std::mutex> guard(mLock);
    return mChanges;
  }
  // False after 60 s without a change since aSeen.
  bool WaitForChangeAfter(uint64_t aSeen) {
    std::unique_lock<std::mutex> guard(mLock);
    return mChanged.wait_for(guard, std::chrono::seconds(60), [&] { return mChanges != aSeen; });
  }

 private:
  std::mutex mLock;
  std::condition_variable mChanged;
  uint64_t mChanges = 0;
};

// A port with a waiter attached.
struct WaitedPort {
  OwnedPort mPort;
  std::shared_ptr<PortWaiter> mWaiter;

  WaitedPort() = default;
  explicit WaitedPort(OwnedPort aPort) : mPort(std::move(aPort)) {
    mWaiter = std::make_shared<PortWaiter>();
    mPort.Controller()->AttachPortObserver(mPort.Port(), mWaiter);
  }
  // The next message; null when the peer closed or nothing came for a minute.
  std::unique_ptr<IPC::Message> Receive(std::vector<OwnedPort>* aPorts = nullptr) {
    for (;;) {
      uint64_t seen = mWaiter->Changes();
      std::unique_ptr<IPC::Message> message;
      if (!mPort.Controller()->GetMessage(mPort.Port(), &message, aPorts)) return nullptr;
      if (message) return message;
      if (!mWaiter->WaitForChangeAfter(seen)) return nullptr;
    }
  }
  // Whether the peer is closed, waiting for it as Receive does; messages on the way are dropped.
  bool WaitForPeerClosed() {
    for (;;) {
      uint64_t seen = mWaiter->Changes();
      std::unique_ptr<IPC::Message> message;
      if (!mPort.Controller()->GetMessage(mPort.Port(), &message, nullptr)) return true;
      if (message) continue;
      if (!mWaiter->WaitForChangeAfter(seen)) return false;
    }
  }
  bool Send(std::unique_ptr<IPC::Message> aMessage, std::vector<OwnedPort> aPorts = {}) {
    return mPort.Controller()->SendUserMessage(mPort.Port(), std::move(aMessage),
                                               std::move(aPorts));
  }
};

inline std::unique_ptr<IPC::Message> Request(uint32_t aType, std::vector<uint64_t> aWords = {}) {
  auto message = std::make_unique<IPC::Message>(kTestRouting, aType);
  IPC::MessageWriter writer(*message);
  for (uint64_t word : aWords) (void)writer.WriteUInt64(word);  // a fresh message has room
  return message;
}

inline std::vector<uint64_t> WordsOf(const IPC::Message& aMessage) {
  std::vector<uint64_t> words;
  IPC::MessageReader reader(aMessage);
  uint64_t word;
  while (reader.ReadUInt64(&word)) words.push_back(word);
  return words;
}

}  // namespace halvane::ipc::test

#endif  // IPC_GLUE_TESTS_NODETESTSUPPORT_H_

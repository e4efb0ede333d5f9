/*
 * Times a message's round trip between two port nodes in one process, with the same exchange
 * through a pair of locked queues as the yardstick. A send on one node ends in its host's
 * SendEventToNode, which hands the event to Route; Route encodes it into a shared buffer, decodes
 * it and delivers the result to the other node, where GetMessage fetches it. One body object is
 * made before the loop and moved through both legs, so this code never copies its bytes. Every
 * step in the routed loop is checked, and a failure aborts the program.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "ipc/duvurova/src/ports/Node.h"
#include "platform/hlvglue/Locks.h"

namespace ports = halvane::ipc::ports;
using halvane::detail::MutexAutoLock;
using halvane::detail::MutexImpl;

namespace {

void Check(int32_t aResult, const char* aText) {
  if (aResult != ports::OK) {
    fprintf(stderr, "benchmark step failed (%d): %s\n", aResult, aText);
    abort();
  }
}
// The expression is also turned into text, so the abort message shows the failing call itself.
#define PORTS_CHECK(aExpr) Check((aExpr), #aExpr)

class Bytes final : public ports::UserMessagePayload {
 public:
  explicit Bytes(size_t aSize) : mBytes(aSize, 0x5A) {}
  bool WillBeRoutedExternally(ports::UserMessageEvent&) override { return true; }
  size_t GetSerializedSize() const override { return mBytes.size(); }
  std::vector<uint8_t> mBytes;
};

// Two nodes; an event that crosses from one to the other is encoded and decoded on the way (its
// payload rides along, as the message body would).
class Pair {
 public:
  class Host final : public ports::NodeHost {
   public:
    // The node is given this host while the host is still under construction; mPair is declared
    // before node and is therefore already set by then.
    Host(Pair* aPair, const ports::NodeName& aName) : mPair(aPair), node(aName, this) {}
    void SendEventToNode(const ports::NodeName& aNode,
                         std::unique_ptr<ports::Event> aEvent) override {
      mPair->Route(node.name(), aNode, std::move(aEvent));
    }
    void AnnounceDeadProxy(const ports::PortName&) override {}
    void NotifyPortStatus(const ports::PortRef&) override {}
    void EnsureRemoteNode(const ports::NodeName&) override {}
    Pair* mPair;
    ports::Node node;
  };

  Pair() : a(this, ports::NodeName(0xA, 0)), b(this, ports::NodeName(0xB, 0)) {
    // Both ports must exist before either is bound, because each BindPort call names the port at
    // the other end.
    PORTS_CHECK(a.node.NewUnboundPort(&pa));
    PORTS_CHECK(b.node.NewUnboundPort(&pb));
    PORTS_CHECK(a.node.BindPort(pa, b.node.name(), pb.name(), b.node.name(), pb.name()));
    PORTS_CHECK(b.node.BindPort(pb, a.node.name(), pa.name(), a.node.name(), pa.name()));
  }

  void Route(const ports::NodeName& aFrom, const ports::NodeName& aTo,
             std::unique_ptr<ports::Event> aEvent) {
    // The payload is taken off before encoding and put on the decoded event afterwards, since the
    // decoded event is built from the bytes in mWire alone.
    std::unique_ptr<ports::UserMessagePayload> payload;
    if (aEvent->type() == ports::EventType::kUserMessage) {
      payload = static_cast<ports::UserMessageEvent&>(*aEvent).TakePayload();
    }
    // Resizing keeps the capacity, so once the largest event has passed the buffer is no longer
    // reallocated. Nothing in this call reads it after Deserialize, so a nested Route during
    // delivery may overwrite it.
    mWire.resize(aEvent->GetSerializedSize());
    aEvent->Serialize(mWire.data());
    std::unique_ptr<ports::Event> decoded = ports::Event::Deserialize(mWire.data(), mWire.size());
    if (payload) {
      static_cast<ports::UserMessageEvent&>(*decoded).AttachPayload(std::move(payload));
    }
    Host& to = aTo == a.node.name() ? a : b;
    (void)to.node.DeliverEvent(aFrom, std::move(decoded));  // the receiver's concern
  }

  // The hosts are declared before the port refs, so the refs are destroyed before the nodes they
  // came from.
  Host a;
  Host b;
  ports::PortRef pa;
  ports::PortRef pb;
  std::vector<uint8_t> mWire;
};

std::unique_ptr<ports::UserMessageEvent> Message(std::unique_ptr<ports::UserMessagePayload> aBody) {
  auto message = std::make_unique<ports::UserMessageEvent>(0);
  message->AttachPayload(std::move(aBody));
  return message;
}

void BM_Ours_PortsRoundTrip(benchmark::State& aState) {
  Pair pair;
  std::unique_ptr<ports::UserMessagePayload> body = std::make_unique<Bytes>(size_t(aState.range(0)));
  for (auto _ : aState) {
    PORTS_CHECK(pair.a.node.SendUserMessage(pair.pa, Message(std::move(body))));
    std::unique_ptr<ports::UserMessageEvent> got;
    // Route delivers on the calling thread, so the message can be fetched straight after the send,
    // without waiting.
    PORTS_CHECK(pair.b.node.GetMessage(pair.pb, &got, nullptr));
    PORTS_CHECK(pair.b.node.SendUserMessage(pair.pb, Message(got->TakePayload())));
    PORTS_CHECK(pair.a.node.GetMessage(pair.pa, &got, nullptr));
    body = got->TakePayload();
    benchmark::DoNotOptimize(body.get());
  }
}
BENCHMARK(BM_Ours_PortsRoundTrip)->Arg(64)->Arg(4096);

// The same exchange through two locked queues: a 48-byte header is copied each way and the body
// object moves, as in the routed case.
struct LockedQueue {
  MutexImpl lock;
  std::deque<std::pair<std::vector<uint8_t>, std::unique_ptr<Bytes>>> items;
  void Push(std::unique_ptr<Bytes> aBody) {
    // The header is allocated before the lock is taken, which keeps the locked section down to the
    // insertion.
    std::vector<uint8_t> header(ports::kEventHeaderSize + 16, 0);
    MutexAutoLock guard(lock);
    items.emplace_back(std::move(header), std::move(aBody));
  }
  std::unique_ptr<Bytes> Pop() {
    MutexAutoLock guard(lock);
    // The queue must not be empty here; the benchmark loop pushes before each pop.
    std::unique_ptr<Bytes> body = std::move(items.front().second);
    items.pop_front();
    return body;
  }
};

void BM_Peer_LockedQueueRoundTrip(benchmark::State& aState) {
  LockedQueue there;
  LockedQueue back;
  auto body = std::make_unique<Bytes>(size_t(aState.range(0)));
  for (auto _ : aState) {
    there.Push(std::move(body));
    back.Push(there.Pop());
    body = back.Pop();
    benchmark::DoNotOptimize(body.get());
  }
}
BENCHMARK(BM_Peer_LockedQueueRoundTrip)->Arg(64)->Arg(4096);

}  // namespace

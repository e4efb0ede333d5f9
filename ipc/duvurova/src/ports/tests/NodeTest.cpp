/*
 * Runs several Nodes in one process, joined by a Network that stands in for the transport.
 * Whatever a node sends goes through its TestNode host to Network::Send, which either queues it
 * until the test calls PumpAll or delivers it at once on the sending thread. In queued mode a test
 * can therefore act between a send and its arrival, for example lose a node while events to it are
 * still waiting. Tests set up ports first, then send, pump, and check what can be read, which
 * result code ends the reading and how many ports remain in the table.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/duvurova/src/ports/Node.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::ipc::ports {
namespace {

using halvane::detail::MutexAutoLock;
using halvane::detail::MutexImpl;

class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
// The initializer registers the environment before main runs, so logging is ready before the first
// test. GoogleTest takes ownership of the object and deletes it.
const auto* sLogging = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

// A user message's stand-in payload: a number and a fixed serialized size.
class TestPayload final : public UserMessagePayload {
 public:
  explicit TestPayload(int aId) : mId(aId) {}
  bool WillBeRoutedExternally(UserMessageEvent&) override { return true; }
  // Byte totals in the tests follow from this size: one queued message must count as 10 bytes.
  size_t GetSerializedSize() const override { return 10; }
  int mId;
};

std::unique_ptr<UserMessageEvent> NewMessage(int aId, std::vector<PortName> aPorts = {}) {
  auto message = std::make_unique<UserMessageEvent>(aPorts.size());
  for (size_t i = 0; i < aPorts.size(); ++i) {
    message->ports()[i] = aPorts[i];
  }
  message->AttachPayload(std::make_unique<TestPayload>(aId));
  return message;
}

// The cast holds because messages in these tests get their payload from NewMessage.
int IdOf(const UserMessageEvent& aMessage) {
  return static_cast<TestPayload*>(aMessage.payload())->mId;
}

class Network;

// A host that hands every event to the network, which delivers it to the named node: queued
// (tests pump the queue) or at once.
class TestNode final : public NodeHost {
 public:
  TestNode(Network* aNetwork, const NodeName& aName) : mNetwork(aNetwork), node(aName, this) {}

  void SendEventToNode(const NodeName& aNode, std::unique_ptr<Event> aEvent) override;
  void AnnounceDeadProxy(const PortName& aPort) override;
  void NotifyPortStatus(const PortRef&) override { ++notifications; }
  void EnsureRemoteNode(const NodeName&) override {}

  // Declared before node, so it is already set when node's constructor receives this host.
  Network* mNetwork;
  Node node;
  // Both counters are atomic because the threaded test reaches them from several threads at once.
  std::atomic<int> notifications{0};
  std::atomic<int> sent{0};
};

class Network {
 public:
  explicit Network(bool aImmediate = false) : mImmediate(aImmediate) {}

  // The node lives behind a unique_ptr, so the returned reference survives later Adds. It dangles
  // once Lose removes that node.
  TestNode& Add(const NodeName& aName) {
    auto owned = std::make_unique<TestNode>(this, aName);
    TestNode& node = *owned;
    mNodes[aName] = std::move(owned);
    return node;
  }

  // Immediate delivery runs inside the sender's own call and may nest, as the receiver's replies
  // come back through here. That works only because a node calls its host with no lock held.
  void Send(const NodeName& aFrom, const NodeName& aTo, std::unique_ptr<Event> aEvent) {
    if (mImmediate) {
      Deliver(aFrom, aTo, std::move(aEvent));
      return;
    }
    MutexAutoLock lock(mLock);
    mQueue.push_back({aFrom, aTo, std::move(aEvent)});
  }

  // Delivers queued events (and what they cause) until none is left.
  void PumpAll() {
    for (;;) {
      Pending next;
      {
        // The lock covers only the removal from the queue. Deliver makes nodes send again, and
        // Send takes the same lock, so holding it across the delivery would block this thread on
        // itself.
        MutexAutoLock lock(mLock);
        if (mQueue.empty()) {
          return;
        }
        next = std::move(mQueue.front());
        mQueue.pop_front();
      }
      Deliver(next.from, next.to, std::move(next.event));
    }
  }

  // The node is erased before the others are told, so whatever they send to it in response finds
  // no target. Events it had sent earlier stay queued and are still delivered by the next pump.
  void Lose(const NodeName& aName) {
    mNodes.erase(aName);
    for (auto& [name, node] : mNodes) {
      (void)node->node.DropAllPortsOfNode(aName);  // always OK
    }
  }

  // This calls the other nodes directly in both modes, so a dead proxy's announcement can overtake
  // events still in the queue.
  void Broadcast(const NodeName& aFrom, const PortName& aPort) {
    for (auto& [name, node] : mNodes) {
      if (name != aFrom) {
        (void)node->node.DropPortsWithPeer(aFrom, aPort);  // always OK
      }
    }
  }

 private:
  struct Pending {
    NodeName from;
    NodeName to;
    std::unique_ptr<Event> event;
  };

  void Deliver(const NodeName& aFrom, const NodeName& aTo, std::unique_ptr<Event> aEvent) {
    // An event for a node that is gone is dropped silently, as if its process had died.
    auto it = mNodes.find(aTo);
    if (it != mNodes.end()) {
      (void)it->second->node.DeliverEvent(aFrom, std::move(aEvent));  // hosts ignore results
    }
  }

  bool mImmediate;
  // Not covered by mLock, so Add and Lose must not run while other threads send.
  std::map<NodeName, std::unique_ptr<TestNode>> mNodes;
  MutexImpl mLock;
  std::deque<Pending> mQueue;
};

void TestNode::SendEventToNode(const NodeName& aNode, std::unique_ptr<Event> aEvent) {
  // Counts events the node addresses to itself as well, so a count of zero means that nothing was
  // handed to the host at all.
  ++sent;
  mNetwork->Send(node.name(), aNode, std::move(aEvent));
}

void TestNode::AnnounceDeadProxy(const PortName& aPort) {
  mNetwork->Broadcast(node.name(), aPort);
}

const NodeName kA(0xA, 0);
const NodeName kB(0xB, 0);
const NodeName kC(0xC, 0);

// A pipe between two nodes, as the node controller sets one up.
void ConnectAcross(TestNode& aX, PortRef* aXPort, TestNode& aY, PortRef* aYPort) {
  // Both ports must exist before either is bound, since each binding needs the other's name. The
  // peer is also given as the previous port, which lets the first control event from the other end
  // be accepted.
  ASSERT_EQ(aX.node.NewUnboundPort(aXPort), OK);
  ASSERT_EQ(aY.node.NewUnboundPort(aYPort), OK);
  ASSERT_EQ(aX.node.BindPort(*aXPort, aY.node.name(), aYPort->name(), aY.node.name(),
                             aYPort->name()),
            OK);
  ASSERT_EQ(aY.node.BindPort(*aYPort, aX.node.name(), aXPort->name(), aX.node.name(),
                             aXPort->name()),
            OK);
}

// Reading stops either because no message is next, with OK and a null message, or because
// GetMessage fails. aLast tells the two apart: OK means more may still come, ERROR_PEER_CLOSED
// means that none will.
std::vector<int> ReadAll(Node& aNode, const PortRef& aPort, int32_t* aLast = nullptr) {
  std::vector<int> ids;
  for (;;) {
    std::unique_ptr<UserMessageEvent> message;
    int32_t rv = aNode.GetMessage(aPort, &message, nullptr);
    if (rv != OK || !message) {
      if (aLast) {
        *aLast = rv;
      }
      return ids;
    }
    ids.push_back(IdOf(*message));
  }
}

TEST(Ports, LocalSendIsQueuedAtOnceAndOnlyTheStatusReachesTheHost) {
  Network net;
  TestNode& a = net.Add(kA);
  PortRef x, y;
  ASSERT_EQ(a.node.NewPortPair(&x, &y), OK);
  // Creating the pair may already have notified the host, so only the difference made by the send
  // is checked.
  int before = a.notifications;
  ASSERT_EQ(a.node.SendUserMessage(x, NewMessage(1)), OK);
  EXPECT_EQ(a.sent, 0);
  EXPECT_EQ(a.notifications, before + 1);
  PortStatus status;
  ASSERT_EQ(a.node.GetPortStatus(y, &status), OK);
  EXPECT_TRUE(status.has_messages);
  EXPECT_FALSE(status.peer_remote);
  EXPECT_EQ(status.queued_message_count, 1u);
  EXPECT_EQ(status.queued_num_bytes, 10u);
  ASSERT_EQ(a.node.GetPortStatus(x, &status), OK);
  EXPECT_EQ(status.unacknowledged_message_count, 1u);
  EXPECT_EQ(ReadAll(a.node, y), std::vector<int>{1});
}

TEST(Ports, OutOfOrderMessagesStayHiddenUntilTheGapFills) {
  Network net;
  TestNode& a = net.Add(kA);
  PortRef x, y;
  ASSERT_EQ(a.node.NewPortPair(&x, &y), OK);
  // Events are built by hand because SendUserMessage would number them itself. Naming x as the
  // sender matches y's previous port, so the control check lets them through.
  auto deliver = [&](int aId, uint64_t aNumber, uint64_t aControl) {
    auto message = NewMessage(aId);
    message->set_port_name(y.name());
    message->set_from_port(x.name());
    message->set_sequence_num(aNumber);
    message->set_control_sequence_num(aControl);
    ASSERT_EQ(a.node.DeliverEvent(kA, std::move(message)), OK);
  };
  // Control numbers rise 1, 2, 3 while message numbers fall 3, 2, 1. Each event is thus handled on
  // arrival, and it is the message queue that holds back 3 and 2 until 1 comes.
  deliver(3, 3, 1);
  deliver(2, 2, 2);
  PortStatus status;
  ASSERT_EQ(a.node.GetPortStatus(y, &status), OK);
  EXPECT_FALSE(status.has_messages);
  EXPECT_EQ(status.queued_message_count, 2u);
  EXPECT_TRUE(ReadAll(a.node, y).empty());
  deliver(1, 1, 3);
  EXPECT_EQ(ReadAll(a.node, y), (std::vector<int>{1, 2, 3}));
}

TEST(Ports, ControlEventFromAnotherPortWaitsForThePreviousPeerUpdate) {
  Network net;
  TestNode& a = net.Add(kA);
  PortRef x, y;
  ASSERT_EQ(a.node.NewPortPair(&x, &y), OK);
  // The stranger is not y's previous port, so its event goes to the out-of-order store. The
  // message count of 0 below shows that it has not reached the message queue.
  const PortName stranger(0x5757, 0);
  auto message = NewMessage(7);
  message->set_port_name(y.name());
  message->set_from_port(stranger);
  message->set_sequence_num(1);
  message->set_control_sequence_num(1);
  ASSERT_EQ(a.node.DeliverEvent(kB, std::move(message)), OK);
  PortStatus status;
  ASSERT_EQ(a.node.GetPortStatus(y, &status), OK);
  EXPECT_EQ(status.queued_message_count, 0u);

  // The update comes from x, the current previous port, and names the stranger as the next one.
  // The stored event also carries control number 1, so it becomes due only if the expected number
  // starts over for the new previous port.
  ASSERT_EQ(a.node.DeliverEvent(
                kA, std::make_unique<UpdatePreviousPeerEvent>(y.name(), x.name(), 1, kB, stranger)),
            OK);
  EXPECT_EQ(ReadAll(a.node, y), std::vector<int>{7});
}

TEST(Ports, PortSentDuringTrafficKeepsOrderAndItsProxyIsErased) {
  Network net;
  TestNode& a = net.Add(kA);
  TestNode& b = net.Add(kB);
  PortRef ua, ub;
  ConnectAcross(a, &ua, b, &ub);
  PortRef x, y;
  ASSERT_EQ(a.node.NewPortPair(&x, &y), OK);
  // Message 1 is already queued in y when y is sent away, so the proxy has to forward it ahead of
  // everything later.
  ASSERT_EQ(a.node.SendUserMessage(x, NewMessage(1)), OK);
  ASSERT_EQ(a.node.SendUserMessage(ua, NewMessage(100, {y.name()})), OK);
  // Pumping only after 3 and 5 mixes the stages of the move: 2 and 3 are sent while y still
  // buffers, and later ones after B has had a chance to accept the port and the proxy to be
  // bypassed.
  for (int id = 2; id <= 6; ++id) {
    ASSERT_EQ(a.node.SendUserMessage(x, NewMessage(id)), OK);
    if (id % 2) {
      net.PumpAll();
    }
  }
  net.PumpAll();

  std::unique_ptr<UserMessageEvent> carrier;
  ASSERT_EQ(b.node.GetMessage(ub, &carrier, nullptr), OK);
  ASSERT_TRUE(carrier);
  ASSERT_EQ(carrier->num_ports(), 1u);
  PortRef moved;
  ASSERT_EQ(b.node.GetPort(carrier->ports()[0], &moved), OK);
  EXPECT_EQ(ReadAll(b.node, moved), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(a.node.PortCountForTesting(), 2u);  // ua and x: the proxy is gone

  // The opposite direction shows that x and the moved port are now each other's peers.
  ASSERT_EQ(b.node.SendUserMessage(moved, NewMessage(50)), OK);
  net.PumpAll();
  EXPECT_EQ(ReadAll(a.node, x), std::vector<int>{50});
  ASSERT_EQ(a.node.ClosePort(x), OK);
  net.PumpAll();
  int32_t last = OK;
  EXPECT_TRUE(ReadAll(b.node, moved, &last).empty());
  EXPECT_EQ(last, ERROR_PEER_CLOSED);
}

// When the merge succeeds, p and r disappear and p2 and r2 talk directly, which leaves one port on
// each node. When p has already sent a message, its numbering can no longer be joined to another
// pipe, so the merge closes it and both far ends see a closed peer.
TEST(Ports, MergeJoinsTwoPipesAndIsRefusedAfterTraffic) {
  for (bool trafficFirst : {false, true}) {
    SCOPED_TRACE(trafficFirst);
    Network net;
    TestNode& a = net.Add(kA);
    TestNode& b = net.Add(kB);
    PortRef p, p2, r, r2;
    ASSERT_EQ(a.node.NewPortPair(&p, &p2), OK);
    ASSERT_EQ(b.node.NewPortPair(&r, &r2), OK);
    ASSERT_EQ(a.node.SetAwaitingMerge(p), OK);
    if (trafficFirst) {
      ASSERT_EQ(a.node.SendUserMessage(p, NewMessage(9)), OK);
      EXPECT_EQ(ReadAll(a.node, p2), std::vector<int>{9});
    }
    // The call returns OK in both runs, because the refusal happens on the other node once the
    // event arrives there.
    ASSERT_EQ(b.node.MergePortWithRemote(r, kA, p.name()), OK);
    net.PumpAll();
    if (!trafficFirst) {
      ASSERT_EQ(b.node.SendUserMessage(r2, NewMessage(5)), OK);
      net.PumpAll();
      EXPECT_EQ(ReadAll(a.node, p2), std::vector<int>{5});
      EXPECT_EQ(a.node.PortCountForTesting(), 1u);
      EXPECT_EQ(b.node.PortCountForTesting(), 1u);
    } else {
      PortRef gone;
      EXPECT_EQ(a.node.GetPort(p.name(), &gone), ERROR_PORT_NOT_FOUND);
      int32_t last = OK;
      EXPECT_TRUE(ReadAll(a.node, p2, &last).empty());
      EXPECT_EQ(last, ERROR_PEER_CLOSED);
      EXPECT_TRUE(ReadAll(b.node, r2, &last).empty());
      EXPECT_EQ(last, ERROR_PEER_CLOSED);
    }
  }
}

// Here p was never marked with SetAwaitingMerge. The merge event must close it and log its name,
// and p2 then sees its peer closed.
TEST(Ports, UnexpectedMergeClosesThePort) {
  Network net;
  TestNode& a = net.Add(kA);
  TestNode& b = net.Add(kB);
  PortRef p, p2, r, r2;
  ASSERT_EQ(a.node.NewPortPair(&p, &p2), OK);
  ASSERT_EQ(b.node.NewPortPair(&r, &r2), OK);
  ASSERT_EQ(b.node.MergePortWithRemote(r, kA, p.name()), OK);
  ::testing::internal::CaptureStderr();
  // The merge event reaches node A only during this pump, so this is the stretch whose log output
  // is captured.
  net.PumpAll();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("MergePort called on unexpected port: " + p.name().ToString()),
            std::string::npos)
      << err;
  PortRef gone;
  EXPECT_EQ(a.node.GetPort(p.name(), &gone), ERROR_PORT_NOT_FOUND);
  int32_t last = OK;
  EXPECT_TRUE(ReadAll(a.node, p2, &last).empty());
  EXPECT_EQ(last, ERROR_PEER_CLOSED);
}

TEST(Ports, LosingANodeLeavesQueuedMessagesReadable) {
  Network net;
  TestNode& a = net.Add(kA);
  TestNode& b = net.Add(kB);
  PortRef ua, ub;
  ConnectAcross(a, &ua, b, &ub);
  ASSERT_EQ(b.node.SendUserMessage(ub, NewMessage(1)), OK);
  ASSERT_EQ(b.node.SendUserMessage(ub, NewMessage(2)), OK);
  // Both messages must be in ua's queue before B is lost. Losing the peer then blocks new sends
  // but not the reading of what has arrived.
  net.PumpAll();
  net.Lose(kB);
  net.PumpAll();
  PortStatus status;
  ASSERT_EQ(a.node.GetPortStatus(ua, &status), OK);
  EXPECT_TRUE(status.peer_closed);
  // peer_lost tells a peer that vanished with its node from one that was closed normally.
  EXPECT_TRUE(ua.port()->peer_lost);
  int32_t last = OK;
  EXPECT_EQ(ReadAll(a.node, ua, &last), (std::vector<int>{1, 2}));
  EXPECT_EQ(last, ERROR_PEER_CLOSED);
  EXPECT_EQ(a.node.SendUserMessage(ua, NewMessage(3)), ERROR_PEER_CLOSED);
}

TEST(Ports, LosingTheNodeOfAMovedPortsDestinationClosesTheProxy) {
  Network net;
  TestNode& a = net.Add(kA);
  TestNode& b = net.Add(kB);
  PortRef ua, ub, x, y;
  ConnectAcross(a, &ua, b, &ub);
  ASSERT_EQ(a.node.NewPortPair(&x, &y), OK);
  ASSERT_EQ(a.node.SendUserMessage(x, NewMessage(1)), OK);
  ASSERT_EQ(a.node.SendUserMessage(ua, NewMessage(100, {y.name()})), OK);
  // y is a buffering proxy towards B, which dies before it adopts anything.
  net.Lose(kB);
  // The message carrying y is still queued for B and is dropped here, so nothing will ever accept
  // the port. x must learn of the loss from its own node.
  net.PumpAll();
  int32_t last = OK;
  // Message 1 was sent by x and lost with the proxy, so x itself has nothing to read.
  EXPECT_TRUE(ReadAll(a.node, x, &last).empty());
  EXPECT_EQ(last, ERROR_PEER_CLOSED);
  EXPECT_TRUE(x.port()->peer_lost);
}

// A port cannot travel through itself, nor through its own peer, since the pipe would then have to
// carry its own receiving end. After the first refusal x stays usable, although failed sends close
// the other ports they carry.
TEST(Ports, PortsThatCannotTravelWithAMessage) {
  Network net;
  TestNode& a = net.Add(kA);
  PortRef x, y;
  ASSERT_EQ(a.node.NewPortPair(&x, &y), OK);
  EXPECT_EQ(a.node.SendUserMessage(x, NewMessage(1, {x.name()})), ERROR_PORT_SENDS_ITSELF);
  EXPECT_EQ(a.node.SendUserMessage(x, NewMessage(1, {y.name()})), ERROR_PORT_SENDS_PEER);
  // A refused send must not use up a number, or the receiver would wait forever for the missing
  // message.
  EXPECT_EQ(x.port()->next_sequence_num_to_send, 1u);
  // A failed send closes the ports it carried; here that is x's own peer.
  PortRef gone;
  EXPECT_EQ(a.node.GetPort(y.name(), &gone), ERROR_PORT_NOT_FOUND);
  // The closing of y reaches x as an event, so x learns of it only after the pump.
  net.PumpAll();
  EXPECT_EQ(a.node.SendUserMessage(x, NewMessage(2)), ERROR_PEER_CLOSED);
}

TEST(Ports, SendsAfterThePeerClosedFailWhileEarlierMessagesAreRead) {
  Network net;
  TestNode& a = net.Add(kA);
  PortRef x, y;
  ASSERT_EQ(a.node.NewPortPair(&x, &y), OK);
  ASSERT_EQ(a.node.SendUserMessage(y, NewMessage(1)), OK);
  ASSERT_EQ(a.node.SendUserMessage(y, NewMessage(2)), OK);
  ASSERT_EQ(a.node.ClosePort(y), OK);
  net.PumpAll();
  // The send fails at once although 1 and 2 are still unread, because sending depends on the peer
  // being open and not on the queue being drained.
  EXPECT_EQ(a.node.SendUserMessage(x, NewMessage(3)), ERROR_PEER_CLOSED);
  int32_t last = OK;
  EXPECT_EQ(ReadAll(a.node, x, &last), (std::vector<int>{1, 2}));
  EXPECT_EQ(last, ERROR_PEER_CLOSED);
  EXPECT_EQ(a.node.ClosePort(y), ERROR_PORT_STATE_UNEXPECTED);  // y no longer exists as open
}

// An unbound port has no peer to inform, so closing it only removes it from the table.
TEST(Ports, ClosingAnUnboundPortSendsNothing) {
  Network net;
  TestNode& a = net.Add(kA);
  PortRef u;
  ASSERT_EQ(a.node.NewUnboundPort(&u), OK);
  ASSERT_EQ(a.node.ClosePort(u), OK);
  EXPECT_EQ(a.sent, 0);
  EXPECT_EQ(a.node.PortCountForTesting(), 0u);
}

class RejectAll final : public MessageFilter {
 public:
  bool Match(const UserMessageEvent&) override { return false; }
};

TEST(Ports, FilterThatRejectsTheHeadLeavesTheQueueAlone) {
  Network net;
  TestNode& a = net.Add(kA);
  PortRef x, y;
  ASSERT_EQ(a.node.NewPortPair(&x, &y), OK);
  ASSERT_EQ(a.node.SendUserMessage(x, NewMessage(1)), OK);
  RejectAll reject;
  std::unique_ptr<UserMessageEvent> message;
  // A rejected head looks like an empty queue, with OK and a null message. The expected number is
  // not advanced, so the unfiltered read at the end still gets message 1.
  EXPECT_EQ(a.node.GetMessage(y, &message, &reject), OK);
  EXPECT_FALSE(message);
  PortStatus status;
  ASSERT_EQ(a.node.GetPortStatus(y, &status), OK);
  EXPECT_EQ(status.queued_message_count, 1u);
  EXPECT_EQ(ReadAll(a.node, y), std::vector<int>{1});
}

TEST(Ports, AdoptionIsTiedToTheSendingNode) {
  Network net;
  TestNode& a = net.Add(kA);
  TestNode& b = net.Add(kB);
  TestNode& c = net.Add(kC);
  PortRef ua, ub;
  ConnectAcross(a, &ua, b, &ub);
  PortRef cx, cy;
  ASSERT_EQ(c.node.NewPortPair(&cx, &cy), OK);
  // B forges a port descriptor that names C as the referring node.
  auto forged = NewMessage(1);
  // NewMessage made room for no ports, so the slot for one name and one descriptor has to be
  // reserved before it is filled.
  forged->ReservePorts(1);
  forged->ports()[0] = PortName(0xF00D, 0);
  PortDescriptor& d = forged->port_descriptors()[0];
  d.peer_node_name = kC;
  d.peer_port_name = cy.name();
  d.referring_node_name = kC;
  d.referring_port_name = cx.name();
  d.next_sequence_num_to_send = 1;
  d.next_sequence_num_to_receive = 1;
  forged->set_port_name(ua.name());
  forged->set_from_port(ub.name());
  forged->set_sequence_num(1);
  forged->set_control_sequence_num(1);
  // The descriptor names C but the event comes from B, so A must refuse it. If A went by the
  // descriptor, it would send an acceptance to C for cx, a port that C never gave away.
  EXPECT_NE(a.node.DeliverEvent(kB, std::move(forged)), OK);
  net.PumpAll();
  EXPECT_EQ(c.sent, 0);
  EXPECT_EQ(cx.port()->state, Port::kReceiving);

  // A PortAdopted from a node that is not the proxy's peer is refused.
  PortRef x, y;
  ASSERT_EQ(a.node.NewPortPair(&x, &y), OK);
  ASSERT_EQ(a.node.SendUserMessage(ua, NewMessage(2, {y.name()})), OK);
  EXPECT_EQ(y.port()->state, Port::kBuffering);
  EXPECT_EQ(a.node.DeliverEvent(kC, std::make_unique<PortAcceptedEvent>(y.name())),
            ERROR_PORT_STATE_UNEXPECTED);
  EXPECT_EQ(y.port()->state, Port::kBuffering);
  // B's own acceptance now arrives and the move completes, which leaves ua and x. The refused
  // event from C has not disturbed the proxy.
  net.PumpAll();
  EXPECT_EQ(a.node.PortCountForTesting(), 2u);
}

// Four threads share the pipe ua while each moves the end of its own pair through it. Delivery is
// immediate, so all forwarding has finished once the threads are joined and no pump is needed.
TEST(Ports, ThreadsSendAndMovePortsAtOnce) {
  Network net(/* aImmediate = */ true);
  TestNode& a = net.Add(kA);
  TestNode& b = net.Add(kB);
  PortRef ua, ub;
  ConnectAcross(a, &ua, b, &ub);
  constexpr int kThreads = 4;
  constexpr int kMessages = 40;
  std::vector<PortRef> senders(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run. Each thread writes only its
    // own element of senders, so that vector needs no lock.
    threads.emplace_back([&, t] {
      PortRef x, y;
      ASSERT_EQ(a.node.NewPortPair(&x, &y), OK);
      senders[t] = x;
      for (int i = 0; i < kMessages; ++i) {
        // Messages 0 to 9 are queued in y before the move and 10 to 39 follow it, so the final
        // order depends on the proxy handing over correctly.
        if (i == kMessages / 4) {
          ASSERT_EQ(a.node.SendUserMessage(ua, NewMessage(t, {y.name()})), OK);
        }
        ASSERT_EQ(a.node.SendUserMessage(x, NewMessage(t * 1000 + i)), OK);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::map<int, std::vector<int>> received;
  for (int n = 0; n < kThreads; ++n) {
    std::unique_ptr<UserMessageEvent> carrier;
    ASSERT_EQ(b.node.GetMessage(ub, &carrier, nullptr), OK);
    ASSERT_TRUE(carrier);
    PortRef moved;
    ASSERT_EQ(b.node.GetPort(carrier->ports()[0], &moved), OK);
    // The carriers arrive in whatever order the threads reached ua, so results are filed under the
    // carrier's number, which is the thread's index.
    received[IdOf(*carrier)] = ReadAll(b.node, moved);
  }
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> expected;
    for (int i = 0; i < kMessages; ++i) {
      // Numbers are unique across threads, for example 2007 for message 7 of thread 2, so a
      // message that reached the wrong pipe would be noticed.
      expected.push_back(t * 1000 + i);
    }
    EXPECT_EQ(received[t], expected) << t;
  }
  // What remains is ua and one x for each thread, 5 in all, so every proxy has been removed.
  EXPECT_EQ(a.node.PortCountForTesting(), size_t(1 + kThreads));
}

}  // namespace
}  // namespace halvane::ipc::ports

// The routing core of a process: a table of ports, the ends of ordered, reliable pipes whose
// other ends may live in this node or in another process's node. The node never touches the
// transport: what must leave goes to its host as an event addressed to a node, and what arrives
// is handed in by the host through DeliverEvent.
//
// Locks: the ports lock (table and peer index) comes before any port lock; several port locks
// are taken in ascending address order of their records; the host and message payloads are
// never called with a lock held.
#ifndef IPC_DUVUROVA_SRC_PORTS_NODE_H_
#define IPC_DUVUROVA_SRC_PORTS_NODE_H_

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipc/duvurova/src/ports/Event.h"
#include "ipc/duvurova/src/ports/Name.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::ipc::ports {

enum : int32_t {
  OK = 0,
  ERROR_PORT_NOT_FOUND = -10,
  ERROR_PORT_EXISTS = -11,
  ERROR_PORT_STATE_UNEXPECTED = -12,
  ERROR_PORT_SENDS_ITSELF = -13,
  ERROR_PEER_CLOSED = -14,
  ERROR_PORT_SENDS_PEER = -15,
  ERROR_NOT_IMPLEMENTED = -100,
};

// The name of a result code ("ERROR_PORT_EXISTS").
const char* ResultName(int32_t aCode);

// What the host attaches to a port.
class UserData {
 public:
  virtual ~UserData() = default;
};

// Received user messages, ordered by message number; a message becomes visible only when it
// carries the next expected number.
class MessageQueue {
 public:
  MessageQueue() = default;
  explicit MessageQueue(uint64_t aNextSequenceNum) : mNextSequenceNum(aNextSequenceNum) {}

  uint64_t next_sequence_num() const { return mNextSequenceNum; }
  void set_next_sequence_num(uint64_t aNum) { mNextSequenceNum = aNum; }
  void MessageProcessed() { ++mNextSequenceNum; }
  void set_signalable(bool aSignalable) { mSignalable = aSignalable; }
  bool signalable() const { return mSignalable; }

  // The head carries the next expected number.
  bool HeadIsNext() const;
  // As HeadIsNext, and only once the queue may signal.
  bool HasNextMessage() const { return mSignalable && HeadIsNext(); }

  void AcceptMessage(std::unique_ptr<UserMessageEvent> aMessage, bool* aHasNextMessage);
  // The head when it is next and aFilter (if any) matches; the expected number is not advanced.
  template <typename Filter>
  std::unique_ptr<UserMessageEvent> GetNextMessage(Filter* aFilter);
  std::vector<std::unique_ptr<UserMessageEvent>> TakeAllMessages();

  size_t queued_message_count() const { return mHeap.size(); }
  size_t queued_num_bytes() const { return mQueuedBytes; }

 private:
  static bool Later(const std::unique_ptr<UserMessageEvent>& a,
                    const std::unique_ptr<UserMessageEvent>& b) {
    return a->sequence_num() > b->sequence_num();
  }

  std::vector<std::unique_ptr<UserMessageEvent>> mHeap;
  uint64_t mNextSequenceNum = kInitialSequenceNum;
  bool mSignalable = true;
  size_t mQueuedBytes = 0;
};

class Port {
 public:
  enum State : uint32_t {
    kUninitialized = 0,
    kReceiving = 1,
    kBuffering = 2,
    kProxying = 3,
    kClosed = 4,
  };

  Port(uint64_t aNextSequenceNumToSend, uint64_t aNextSequenceNumToReceive);
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  State state = kUninitialized;
  NodeName peer_node_name;
  PortName peer_port_name;
  NodeName prev_node_name;
  PortName prev_port_name;
  bool pending_merge_peer = false;
  uint64_t next_control_sequence_num_to_send = kInitialSequenceNum;
  uint64_t next_control_sequence_num_to_receive = kInitialSequenceNum;
  uint64_t next_sequence_num_to_send;
  uint64_t last_sequence_num_acknowledged;
  uint64_t sequence_num_acknowledge_interval = 0;
  uint64_t last_sequence_num_to_receive = 0;
  uint64_t sequence_num_to_acknowledge = 0;
  MessageQueue message_queue;
  std::vector<std::pair<NodeName, std::unique_ptr<Event>>> control_message_queue;
  std::optional<std::pair<NodeName, std::unique_ptr<Event>>> send_on_proxy_removal;
  std::shared_ptr<UserData> user_data;
  bool remove_proxy_on_last_message = false;
  bool peer_closed = false;
  bool peer_lost = false;
  // Control events that came from a port other than the previous port, or ahead of their
  // number: (sending node, sending port) to a min-heap by control number.
  std::map<std::pair<Name, Name>, std::vector<std::unique_ptr<Event>>> control_event_queues;

  halvane::detail::MutexImpl lock;

  // Stores an event that is not next.
  void BufferUnexpectedEvent(const NodeName& aFromNode, std::unique_ptr<Event> aEvent);
  // The stored event that is next from the previous port, or null.
  std::unique_ptr<Event> NextEvent(NodeName* aFromNode);
  // Every user message in the out-of-order store; the store is cleared.
  std::vector<std::unique_ptr<UserMessageEvent>> TakePendingMessages();
};

class PortRef {
 public:
  PortRef() = default;
  PortRef(const PortName& aName, std::shared_ptr<Port> aPort)
      : mName(aName), mPort(std::move(aPort)) {}
  PortRef(const PortRef&) = default;
  PortRef& operator=(const PortRef&) = default;
  PortRef(PortRef&& aOther) noexcept : mName(aOther.mName), mPort(std::move(aOther.mPort)) {
    aOther.mName = kInvalidPortName;
  }
  PortRef& operator=(PortRef&& aOther) noexcept {
    mName = aOther.mName;
    mPort = std::move(aOther.mPort);
    aOther.mName = kInvalidPortName;
    return *this;
  }

  const PortName& name() const { return mName; }
  bool is_valid() const { return !!mPort; }
  Port* port() const { return mPort.get(); }
  const std::shared_ptr<Port>& shared() const { return mPort; }

 private:
  PortName mName;
  std::shared_ptr<Port> mPort;
};

struct PortStatus {
  bool has_messages = false;
  bool receiving_messages = false;
  bool peer_closed = false;
  bool peer_remote = false;
  size_t queued_message_count = 0;
  size_t queued_num_bytes = 0;
  size_t unacknowledged_message_count = 0;
};

class MessageFilter {
 public:
  virtual ~MessageFilter() = default;
  virtual bool Match(const UserMessageEvent& aEvent) = 0;
};

class NodeHost {
 public:
  virtual ~NodeHost() = default;
  // Deliver aEvent to aNode, which may be this node itself.
  virtual void SendEventToNode(const NodeName& aNode, std::unique_ptr<Event> aEvent) = 0;
  // A proxy of this node was closed because its peer is gone; tell every other node.
  virtual void AnnounceDeadProxy(const PortName& aPort) = 0;
  // The port's status may have changed (spurious calls are allowed).
  virtual void NotifyPortStatus(const PortRef& aPort) = 0;
  // A local port now has a peer on aNode.
  virtual void EnsureRemoteNode(const NodeName& aNode) = 0;
};

class Node {
 public:
  Node(const NodeName& aName, NodeHost* aHost);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const NodeName& name() const { return mName; }

  int32_t NewUnboundPort(PortRef* aPort);
  int32_t BindPort(const PortRef& aPort, const NodeName& aPeerNode, const PortName& aPeerPort,
                   const NodeName& aPrevNode, const PortName& aPrevPort);
  int32_t NewPortPair(PortRef* aFirst, PortRef* aSecond);
  int32_t GetPort(const PortName& aName, PortRef* aPort);
  int32_t SetUserData(const PortRef& aPort, std::shared_ptr<UserData> aData);
  int32_t GetUserData(const PortRef& aPort, std::shared_ptr<UserData>* aData);
  // Only a port marked so accepts a MergePortEvent (the child's initial port).
  int32_t SetAwaitingMerge(const PortRef& aPort);
  int32_t ClosePort(const PortRef& aPort);
  int32_t GetPortStatus(const PortRef& aPort, PortStatus* aStatus);
  int32_t GetMessage(const PortRef& aPort, std::unique_ptr<UserMessageEvent>* aMessage,
                     MessageFilter* aFilter);
  int32_t SendUserMessage(const PortRef& aPort, std::unique_ptr<UserMessageEvent> aMessage);
  int32_t DeliverEvent(const NodeName& aFromNode, std::unique_ptr<Event> aEvent);
  int32_t MergePortWithRemote(const PortRef& aPort, const NodeName& aDestinationNode,
                              const PortName& aDestinationPort);
  int32_t DropAllPortsOfNode(const NodeName& aNode);
  int32_t DropPortsWithPeer(const NodeName& aNode, const PortName& aPort);

  // Tests: the number of ports in the table.
  size_t PortCountForTesting();

 private:
  struct PendingEvent {
    NodeName node;
    std::unique_ptr<Event> event;
  };
  using PendingEvents = std::vector<PendingEvent>;

  void SendAll(PendingEvents& aEvents);
  int32_t HandleEvent(const PortRef& aPort, const NodeName& aFromNode,
                      std::unique_ptr<Event> aEvent);

  int32_t OnUserMessage(const PortRef& aPort, const NodeName& aFromNode,
                        std::unique_ptr<UserMessageEvent> aMessage);
  int32_t OnPortAccepted(const PortRef& aPort, const NodeName& aFromNode);
  int32_t OnObserveProxy(const PortRef& aPort, std::unique_ptr<ObserveProxyEvent> aEvent);
  int32_t OnObserveProxyAck(const PortRef& aPort, uint64_t aLastSequenceNum);
  int32_t OnObserveClosure(const PortRef& aPort, std::unique_ptr<ObserveClosureEvent> aEvent);
  int32_t OnMergePort(const PortRef& aPort, const NodeName& aFromNode,
                      const MergePortEvent& aEvent);
  int32_t OnUserMessageReadAckRequest(const PortRef& aPort,
                                      std::unique_ptr<UserMessageReadAckRequestEvent> aEvent);
  int32_t OnUserMessageReadAck(const PortRef& aPort, uint64_t aAcknowledged);
  int32_t OnUpdatePreviousPeer(const PortRef& aPort, const UpdatePreviousPeerEvent& aEvent);

  int32_t AddPortWithName(const PortName& aName, const std::shared_ptr<Port>& aPort);
  void ErasePort(const PortName& aName);
  int32_t AcceptPort(const PortName& aName, const PortDescriptor& aDescriptor);
  int32_t PrepareToForwardUserMessage(const PortRef& aForwardingPort, Port::State aExpectedState,
                                      bool aIgnoreClosedPeer, UserMessageEvent* aMessage,
                                      NodeName* aTarget);
  void ConvertToProxy(Port* aPort, const PortName& aPortName, const NodeName& aToNode,
                      PortName* aNewName, PortDescriptor* aDescriptor, PendingEvents* aUpdates);
  int32_t BeginProxying(const PortRef& aPort);
  int32_t ForwardUserMessagesFromProxy(const PortRef& aPort);
  void InitiateProxyRemoval(const PortRef& aPort);
  void TryRemoveProxy(const PortRef& aPort);
  void MaybeResendAck(const PortRef& aPort);
  void MaybeResendAckRequest(const PortRef& aPort);
  void MaybeForwardAckRequest(const PortRef& aPort);
  int32_t MergePortsInternal(const PortRef& aA, const PortRef& aB);
  void DestroyAllPortsWithPeer(const NodeName& aNode, const PortName& aPort);
  void ClosePortsOf(const std::vector<std::unique_ptr<UserMessageEvent>>& aMessages);
  void ClosePortNames(const PortName* aNames, size_t aCount, const PortName* aExcept);

  bool CanAcceptMoreMessages(const Port* aPort) const;

  // Under the ports lock and the port's lock.
  void UpdatePortPeerAddress(const PortName& aName, Port* aPort, const NodeName& aNode,
                             const PortName& aPeer);
  void SwapPortPeers(const PortName& aNameA, Port* aA, const PortName& aNameB, Port* aB);
  void AddToPeerIndex(const PortName& aLocal, const std::shared_ptr<Port>& aPort);
  void RemoveFromPeerIndex(const PortName& aLocal, Port* aPort);

  const NodeName mName;
  NodeHost* const mHost;

  halvane::detail::MutexImpl mPortsLock;
  std::unordered_map<Name, std::shared_ptr<Port>, NameHash> mPorts;
  std::unordered_map<Name, std::unordered_map<Name, std::unordered_map<Name, PortRef, NameHash>,
                                              NameHash>,
                     NameHash>
      mPeerIndex;
};

template <typename Filter>
std::unique_ptr<UserMessageEvent> MessageQueue::GetNextMessage(Filter* aFilter) {
  if (!HeadIsNext() || (aFilter && !aFilter->Match(*mHeap.front()))) {
    return nullptr;
  }
  std::pop_heap(mHeap.begin(), mHeap.end(), Later);
  std::unique_ptr<UserMessageEvent> message = std::move(mHeap.back());
  mHeap.pop_back();
  mQueuedBytes -= message->queued_size();
  if (mHeap.size() > 16 && mHeap.size() % 512 == 0) {
    mHeap.shrink_to_fit();
  }
  return message;
}

}  // namespace halvane::ipc::ports

#endif  // IPC_DUVUROVA_SRC_PORTS_NODE_H_

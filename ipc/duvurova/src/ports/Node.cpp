/*
 * Routes messages and control events between ports, here or on other nodes, and keeps their order
 * while ports move. DeliverEvent holds back what arrives out of sequence and gives the rest to a
 * handler by kind. PrepareToForwardUserMessage numbers an outgoing message and, when it leaves the
 * node, turns its attached ports into proxies. A proxy passes on what still reaches it, then is
 * removed after an ObserveProxy event and its acknowledgement. mPortsLock is taken before a port's
 * lock, and the host is called after both are released.
 */
#include "ipc/duvurova/src/ports/Node.h"

#include <algorithm>

#include "ipc/duvurova/src/base/BaseLogMessage.h"

namespace halvane::ipc::ports {

namespace {

using halvane::detail::MutexAutoLock;

// Logs the code and hands it back, so that it fits in a return statement. Failures a caller can
// expect in normal use are returned without it.
int32_t Oops(int32_t aCode) {
  DUVUROVA_LOG(kError) << "Oops: " << ResultName(aCode);
  return aCode;
}

// Each locker goes through this check, so an empty reference ends in a fatal log entry with a
// clear text and not in a stray null access.
Port* CheckedPort(const PortRef& aRef) {
  if (!aRef.is_valid()) {
    DUVUROVA_LOG(kFatal) << "Check failed: port_ref.is_valid()";
  }
  return aRef.port();
}

// Holds one port's lock.
class SinglePortLocker {
 public:
  // Keeps a bare pointer, so the caller's PortRef must outlive the locker. While it is held, do
  // not take mPortsLock or lock the same port again.
  explicit SinglePortLocker(const PortRef& aRef) : mPort(CheckedPort(aRef)) { mPort->lock.lock(); }
  ~SinglePortLocker() { mPort->lock.unlock(); }
  SinglePortLocker(const SinglePortLocker&) = delete;
  SinglePortLocker& operator=(const SinglePortLocker&) = delete;
  Port* port() const { return mPort; }

 private:
  Port* mPort;
};

// Holds several ports' locks, taken in ascending address order and released together.
class PortLocker {
 public:
  explicit PortLocker(std::vector<Port*> aPorts) : mPorts(std::move(aPorts)) {
    // One order for all threads prevents a deadlock in which two of them each hold a port the
    // other wants.
    std::sort(mPorts.begin(), mPorts.end());
    // The same port can be given twice, and locking its mutex a second time from this thread would
    // hang or fail.
    mPorts.erase(std::unique(mPorts.begin(), mPorts.end()), mPorts.end());
    for (Port* port : mPorts) {
      port->lock.lock();
    }
  }
  ~PortLocker() {
    for (auto it = mPorts.rbegin(); it != mPorts.rend(); ++it) {
      (*it)->lock.unlock();
    }
  }
  PortLocker(const PortLocker&) = delete;
  PortLocker& operator=(const PortLocker&) = delete;

 private:
  std::vector<Port*> mPorts;
};

// Unchecked cast: the caller must have looked at type() first. Ownership moves to the result, and
// the argument is left null.
template <typename T>
std::unique_ptr<T> Downcast(std::unique_ptr<Event> aEvent) {
  return std::unique_ptr<T>(static_cast<T*>(aEvent.release()));
}

}  // namespace

const char* ResultName(int32_t aCode) {
  switch (aCode) {
    case OK:
      return "OK";
    case ERROR_PORT_NOT_FOUND:
      return "ERROR_PORT_NOT_FOUND";
    case ERROR_PORT_EXISTS:
      return "ERROR_PORT_EXISTS";
    case ERROR_PORT_STATE_UNEXPECTED:
      return "ERROR_PORT_STATE_UNEXPECTED";
    case ERROR_PORT_SENDS_ITSELF:
      return "ERROR_PORT_SENDS_ITSELF";
    case ERROR_PEER_CLOSED:
      return "ERROR_PEER_CLOSED";
    case ERROR_PORT_SENDS_PEER:
      return "ERROR_PORT_SENDS_PEER";
    case ERROR_NOT_IMPLEMENTED:
      return "ERROR_NOT_IMPLEMENTED";
  }
  return "UNKNOWN";
}

// ---- Message queue ----

bool MessageQueue::HeadIsNext() const {
  // A gap makes this false: with 5 expected and 6 and 7 queued, the head is 6 and the reader has
  // to wait for 5. It does not look at the signalable flag.
  return !mHeap.empty() && mHeap.front()->sequence_num() == mNextSequenceNum;
}

// Messages may arrive in any order, and the heap brings the lowest number to the front. The size
// must have been set on the message before, as it goes into the byte total here.
void MessageQueue::AcceptMessage(std::unique_ptr<UserMessageEvent> aMessage,
                                 bool* aHasNextMessage) {
  mQueuedBytes += aMessage->queued_size();
  mHeap.push_back(std::move(aMessage));
  std::push_heap(mHeap.begin(), mHeap.end(), Later);
  *aHasNextMessage = HasNextMessage();
}

// Gives the messages in heap order, not in sequence order, which is enough for callers that
// discard them. The next expected number stays as it is.
std::vector<std::unique_ptr<UserMessageEvent>> MessageQueue::TakeAllMessages() {
  std::vector<std::unique_ptr<UserMessageEvent>> all = std::move(mHeap);
  mHeap.clear();
  mQueuedBytes = 0;
  return all;
}

// ---- Port ----

Port::Port(uint64_t aNextSequenceNumToSend, uint64_t aNextSequenceNumToReceive)
    : next_sequence_num_to_send(aNextSequenceNumToSend),
      last_sequence_num_acknowledged(aNextSequenceNumToSend - 1),
      message_queue(aNextSequenceNumToReceive) {}

namespace {
// The comparison is reversed because the standard heap functions put the greatest element in
// front; this way it is the lowest control number.
bool LaterControl(const std::unique_ptr<Event>& a, const std::unique_ptr<Event>& b) {
  return a->control_sequence_num() > b->control_sequence_num();
}
}  // namespace

// Keeps one heap for each pair of sending node and port. An event from a sender that is not yet
// the previous peer can thus wait here until UpdatePreviousPeer names that sender.
void Port::BufferUnexpectedEvent(const NodeName& aFromNode, std::unique_ptr<Event> aEvent) {
  auto& heap = control_event_queues[{aFromNode, aEvent->from_port()}];
  heap.push_back(std::move(aEvent));
  std::push_heap(heap.begin(), heap.end(), LaterControl);
}

// Looks only at the stream of the current previous peer and returns null while its next number is
// absent. Events stored for other senders stay where they are.
std::unique_ptr<Event> Port::NextEvent(NodeName* aFromNode) {
  auto it = control_event_queues.find({prev_node_name, prev_port_name});
  if (it == control_event_queues.end()) {
    return nullptr;
  }
  auto& heap = it->second;
  // The heap has at least one element here: an entry is created together with its first event and
  // erased with its last.
  if (heap.front()->control_sequence_num() != next_control_sequence_num_to_receive) {
    return nullptr;
  }
  // pop_heap moves the lowest number to the back, where it can be taken out without disturbing the
  // rest.
  std::pop_heap(heap.begin(), heap.end(), LaterControl);
  std::unique_ptr<Event> event = std::move(heap.back());
  heap.pop_back();
  if (heap.empty()) {
    control_event_queues.erase(it);
  }
  *aFromNode = prev_node_name;
  return event;
}

// For a port that is going away. User messages are handed out because they may carry ports that
// need closing; the other stored events are dropped with the map.
std::vector<std::unique_ptr<UserMessageEvent>> Port::TakePendingMessages() {
  std::vector<std::unique_ptr<UserMessageEvent>> messages;
  for (auto& [key, heap] : control_event_queues) {
    for (auto& event : heap) {
      if (event->type() == EventType::kUserMessage) {
        messages.push_back(Downcast<UserMessageEvent>(std::move(event)));
      }
    }
  }
  control_event_queues.clear();
  return messages;
}

// ---- Node ----

Node::Node(const NodeName& aName, NodeHost* aHost) : mName(aName), mHost(aHost) {}

Node::~Node() = default;

size_t Node::PortCountForTesting() {
  MutexAutoLock lock(mPortsLock);
  return mPorts.size();
}

// For events that were collected under a lock. Call it after the release, since the host may lead
// back into this node.
void Node::SendAll(PendingEvents& aEvents) {
  for (PendingEvent& pending : aEvents) {
    mHost->SendEventToNode(pending.node, std::move(pending.event));
  }
  aEvents.clear();
}

// The index maps peer node and peer port to the local ports that point there, which lets
// DestroyAllPortsWithPeer find them without a scan. It needs mPortsLock and current peer fields.
void Node::AddToPeerIndex(const PortName& aLocal, const std::shared_ptr<Port>& aPort) {
  mPeerIndex[aPort->peer_node_name][aPort->peer_port_name][aLocal] = PortRef(aLocal, aPort);
}

// Finds the entry by the port's present peer fields, so it must run before those change; otherwise
// the old entry would stay in the index.
void Node::RemoveFromPeerIndex(const PortName& aLocal, Port* aPort) {
  if (!aPort->peer_port_name.IsValid()) {
    return;
  }
  auto nodeIt = mPeerIndex.find(aPort->peer_node_name);
  if (nodeIt == mPeerIndex.end()) {
    return;
  }
  auto portIt = nodeIt->second.find(aPort->peer_port_name);
  if (portIt == nodeIt->second.end()) {
    return;
  }
  portIt->second.erase(aLocal);
  // Empty inner maps are removed as well, so an entry for a node means that at least one port
  // points there.
  if (portIt->second.empty()) {
    nodeIt->second.erase(portIt);
    if (nodeIt->second.empty()) {
      mPeerIndex.erase(nodeIt);
    }
  }
}

// The caller holds mPortsLock and the port's lock. The order is fixed: take out the old index
// entry, change the fields, put in the new one.
void Node::UpdatePortPeerAddress(const PortName& aName, Port* aPort, const NodeName& aNode,
                                 const PortName& aPeer) {
  RemoveFromPeerIndex(aName, aPort);
  aPort->peer_node_name = aNode;
  aPort->peer_port_name = aPeer;
  // A new peer means a new stream. The receiver starts at 1 after UpdatePreviousPeer, so an event
  // for the old peer must take its control number before this call.
  aPort->next_control_sequence_num_to_send = kInitialSequenceNum;
  if (aPeer.IsValid()) {
    auto it = mPorts.find(aName);
    // A PortRef can outlive the port's place in the map, and the name could by then belong to
    // something else. Such a port must not come back through the index.
    if (it != mPorts.end() && it->second.get() == aPort) {
      AddToPeerIndex(aName, it->second);
    }
  }
}

// Both ports leave the index before the swap and return after it, because the index is keyed by
// the fields being swapped. Unlike UpdatePortPeerAddress, this leaves the control numbers to the
// caller.
void Node::SwapPortPeers(const PortName& aNameA, Port* aA, const PortName& aNameB, Port* aB) {
  RemoveFromPeerIndex(aNameA, aA);
  RemoveFromPeerIndex(aNameB, aB);
  std::swap(aA->peer_node_name, aB->peer_node_name);
  std::swap(aA->peer_port_name, aB->peer_port_name);
  for (auto [name, port] : {std::pair{aNameA, aA}, std::pair{aNameB, aB}}) {
    auto it = mPorts.find(name);
    if (port->peer_port_name.IsValid() && it != mPorts.end() && it->second.get() == port) {
      AddToPeerIndex(name, it->second);
    }
  }
}

// Port names are unique in a node; a second port with the same name is refused and the first stays
// untouched. A port that already has a peer, as from AcceptPort, is indexed here, an unbound one
// in BindPort.
int32_t Node::AddPortWithName(const PortName& aName, const std::shared_ptr<Port>& aPort) {
  MutexAutoLock lock(mPortsLock);
  if (mPorts.count(aName)) {
    return Oops(ERROR_PORT_EXISTS);
  }
  mPorts.emplace(aName, aPort);
  if (aPort->peer_port_name.IsValid()) {
    AddToPeerIndex(aName, aPort);
  }
  return OK;
}

// Does nothing for a name that is no longer there, so closing paths may overlap.
void Node::ErasePort(const PortName& aName) {
  std::shared_ptr<Port> port;
  {
    MutexAutoLock lock(mPortsLock);
    auto it = mPorts.find(aName);
    if (it == mPorts.end()) {
      return;
    }
    // The local reference keeps the port alive after it leaves the map, so that its lock can still
    // be used and released.
    port = std::move(it->second);
    mPorts.erase(it);
    MutexAutoLock portLock(port->lock);
    RemoveFromPeerIndex(aName, port.get());
  }
  std::vector<std::unique_ptr<UserMessageEvent>> messages;
  {
    MutexAutoLock portLock(port->lock);
    messages = port->message_queue.TakeAllMessages();
  }
  // The messages and their payloads are destroyed here, with no lock held.
}

int32_t Node::NewUnboundPort(PortRef* aPort) {
  PortName name = RandomName();
  auto port = std::make_shared<Port>(kInitialSequenceNum, kInitialSequenceNum);
  int32_t rv = AddPortWithName(name, port);
  if (rv != OK) {
    return rv;
  }
  *aPort = PortRef(name, std::move(port));
  return OK;
}

// Works once per port: anything past kUninitialized is refused. The peer is where this port sends,
// the previous peer is where it expects events from; the two differ while a proxy stands between
// them.
int32_t Node::BindPort(const PortRef& aPort, const NodeName& aPeerNode, const PortName& aPeerPort,
                       const NodeName& aPrevNode, const PortName& aPrevPort) {
  {
    MutexAutoLock lock(mPortsLock);
    // mPortsLock is needed as well, because setting the peer also changes the index.
    SinglePortLocker locker(aPort);
    Port* port = locker.port();
    if (port->state != Port::kUninitialized) {
      return ERROR_PORT_STATE_UNEXPECTED;
    }
    port->state = Port::kReceiving;
    UpdatePortPeerAddress(aPort.name(), port, aPeerNode, aPeerPort);
    port->prev_node_name = aPrevNode;
    port->prev_port_name = aPrevPort;
  }
  mHost->NotifyPortStatus(aPort);
  return OK;
}

int32_t Node::NewPortPair(PortRef* aFirst, PortRef* aSecond) {
  int32_t rv = NewUnboundPort(aFirst);
  if (rv != OK) {
    return rv;
  }
  rv = NewUnboundPort(aSecond);
  if (rv != OK) {
    return rv;
  }
  // Each port is the other's peer and previous peer, as no proxy lies between them yet.
  rv = BindPort(*aFirst, mName, aSecond->name(), mName, aSecond->name());
  if (rv != OK) {
    return rv;
  }
  return BindPort(*aSecond, mName, aFirst->name(), mName, aFirst->name());
}

int32_t Node::GetPort(const PortName& aName, PortRef* aPort) {
  MutexAutoLock lock(mPortsLock);
  auto it = mPorts.find(aName);
  if (it == mPorts.end()) {
    return ERROR_PORT_NOT_FOUND;
  }
  *aPort = PortRef(aName, it->second);
  return OK;
}

int32_t Node::SetUserData(const PortRef& aPort, std::shared_ptr<UserData> aData) {
  // Declared outside the block so that the old data is destroyed after the port's lock is
  // released; its destructor could call into the node.
  std::shared_ptr<UserData> old;
  {
    SinglePortLocker locker(aPort);
    if (locker.port()->state == Port::kClosed) {
      return ERROR_PORT_STATE_UNEXPECTED;
    }
    old = std::move(locker.port()->user_data);
    locker.port()->user_data = std::move(aData);
  }
  return OK;
}

int32_t Node::GetUserData(const PortRef& aPort, std::shared_ptr<UserData>* aData) {
  SinglePortLocker locker(aPort);
  if (locker.port()->state == Port::kClosed) {
    return ERROR_PORT_STATE_UNEXPECTED;
  }
  *aData = locker.port()->user_data;
  return OK;
}

// Permits a single merge: OnMergePort refuses a port without this mark and clears it when it reads
// it.
int32_t Node::SetAwaitingMerge(const PortRef& aPort) {
  SinglePortLocker locker(aPort);
  if (locker.port()->state == Port::kClosed) {
    return ERROR_PORT_STATE_UNEXPECTED;
  }
  locker.port()->pending_merge_peer = true;
  return OK;
}

// Says whether reading can still yield something, now or later. The caller holds the port's lock.
bool Node::CanAcceptMoreMessages(const Port* aPort) const {
  if (aPort->state == Port::kClosed) {
    return false;
  }
  if (aPort->peer_closed || aPort->remove_proxy_on_last_message) {
    // A lost peer gave no last number, so messages are readable as long as they follow without a
    // gap; behind the first gap nothing more is expected.
    if (aPort->peer_lost) {
      return aPort->message_queue.HeadIsNext();
    }
    // With 5 as the last number and 6 as the next to read, 5 == 6 - 1 and the port is finished.
    // With 4 as the next, 4 and 5 are still to come. A peer that sent nothing gives 0 == 1 - 1.
    if (aPort->last_sequence_num_to_receive == aPort->message_queue.next_sequence_num() - 1) {
      return false;
    }
  }
  return true;
}

// Names that are no longer in the map are skipped. aExcept, if not null, names a port to leave
// open. ClosePort takes locks, so call this with none held.
void Node::ClosePortNames(const PortName* aNames, size_t aCount, const PortName* aExcept) {
  for (size_t i = 0; i < aCount; ++i) {
    if (aExcept && aNames[i] == *aExcept) {
      continue;
    }
    PortRef ref;
    if (GetPort(aNames[i], &ref) == OK) {
      (void)ClosePort(ref);  // best effort: the port may already be closing
    }
  }
}

void Node::ClosePortsOf(const std::vector<std::unique_ptr<UserMessageEvent>>& aMessages) {
  for (const auto& message : aMessages) {
    ClosePortNames(message->ports(), message->num_ports(), nullptr);
  }
}

// Closes an unbound or receiving port. A port in another state is refused, because a proxy has to
// stay until it has passed on its messages.
int32_t Node::ClosePort(const PortRef& aPort) {
  std::vector<std::unique_ptr<UserMessageEvent>> taken;
  NodeName peerNode;
  std::unique_ptr<Event> closure;
  bool wasReceiving = false;
  {
    SinglePortLocker locker(aPort);
    Port* port = locker.port();
    switch (port->state) {
      case Port::kUninitialized:
        break;
      case Port::kReceiving: {
        wasReceiving = true;
        // Set before the lock is released, so that a thread with another reference to this port
        // finds it closed in the gap before ErasePort.
        port->state = Port::kClosed;
        peerNode = port->peer_node_name;
        // Tells the peer how far to read: if the next number to send is 4, the last one sent was
        // 3. A port that sent nothing reports 0.
        closure = std::make_unique<ObserveClosureEvent>(
            port->peer_port_name, aPort.name(), port->next_control_sequence_num_to_send++,
            port->next_sequence_num_to_send - 1);
        // Ports inside unread messages would have no owner left, so the queued messages and those
        // held back for their order are both collected and their ports closed below.
        taken = port->message_queue.TakeAllMessages();
        auto pending = port->TakePendingMessages();
        for (auto& message : pending) {
          taken.push_back(std::move(message));
        }
        break;
      }
      default:
        return ERROR_PORT_STATE_UNEXPECTED;
    }
  }
  ErasePort(aPort.name());
  // An unbound port has no peer to inform and no messages.
  if (wasReceiving) {
    mHost->SendEventToNode(peerNode, std::move(closure));
    ClosePortsOf(taken);
  }
  return OK;
}

int32_t Node::GetPortStatus(const PortRef& aPort, PortStatus* aStatus) {
  SinglePortLocker locker(aPort);
  Port* port = locker.port();
  if (port->state != Port::kReceiving) {
    return ERROR_PORT_STATE_UNEXPECTED;
  }
  aStatus->has_messages = port->message_queue.HeadIsNext();
  aStatus->receiving_messages = CanAcceptMoreMessages(port);
  aStatus->peer_closed = port->peer_closed;
  // Follows the peer address, so it can change without a message when a proxy drops out;
  // OnObserveProxy notifies the host for that reason.
  aStatus->peer_remote = port->peer_node_name != mName;
  aStatus->queued_message_count = port->message_queue.queued_message_count();
  aStatus->queued_num_bytes = port->message_queue.queued_num_bytes();
  // With 8 as the next number and 5 acknowledged, messages 6 and 7 are open: 8 - 5 - 1 = 2. A new
  // port gives 1 - 0 - 1 = 0.
  aStatus->unacknowledged_message_count =
      port->next_sequence_num_to_send - port->last_sequence_num_acknowledged - 1;
  return OK;
}

// OK with a null message means that nothing can be read at present. ERROR_PEER_CLOSED comes once
// the peer is closed and its messages have been read.
int32_t Node::GetMessage(const PortRef& aPort, std::unique_ptr<UserMessageEvent>* aMessage,
                         MessageFilter* aFilter) {
  aMessage->reset();
  NodeName peerNode;
  std::unique_ptr<Event> ack;
  {
    SinglePortLocker locker(aPort);
    Port* port = locker.port();
    if (port->state != Port::kReceiving) {
      return ERROR_PORT_STATE_UNEXPECTED;
    }
    if (!CanAcceptMoreMessages(port)) {
      return ERROR_PEER_CLOSED;
    }
    *aMessage = port->message_queue.GetNextMessage(aFilter);
    if (*aMessage) {
      uint64_t number = (*aMessage)->sequence_num();
      // The peer asked to hear when this number was read. The acknowledgement takes its control
      // number under the lock and is sent after the release.
      if (number == port->sequence_num_to_acknowledge) {
        peerNode = port->peer_node_name;
        ack = std::make_unique<UserMessageReadAckEvent>(
            port->peer_port_name, aPort.name(), port->next_control_sequence_num_to_send++, number);
      }
      port->message_queue.MessageProcessed();
    }
  }
  if (ack) {
    mHost->SendEventToNode(peerNode, std::move(ack));
  }
  // AcceptPort made attached ports non-signalable; the reader now has their names and can use
  // them, so they are switched on here.
  if (*aMessage) {
    UserMessageEvent* message = aMessage->get();
    for (size_t i = 0; i < message->num_ports(); ++i) {
      PortRef attached;
      if (GetPort(message->ports()[i], &attached) == OK) {
        SinglePortLocker locker(attached);
        locker.port()->message_queue.set_signalable(true);
      }
    }
    // A reader may send the same event on, and 0 is what makes the next port stamp it with a
    // number of its own.
    message->set_sequence_num(0);
  }
  return OK;
}

// Takes ownership of the message whatever the result. The sending port must be in the receiving
// state and its peer not known to be closed.
int32_t Node::SendUserMessage(const PortRef& aPort, std::unique_ptr<UserMessageEvent> aMessage) {
  aMessage->set_from_port(aPort.name());
  for (size_t i = 0; i < aMessage->num_ports(); ++i) {
    if (aMessage->ports()[i] == aPort.name()) {
      return ERROR_PORT_SENDS_ITSELF;
    }
  }
  NodeName target;
  int32_t rv = PrepareToForwardUserMessage(aPort, Port::kReceiving, false, aMessage.get(), &target);
  if (rv != OK) {
    // The ports in a message that could not be sent have no owner any more and are closed; the
    // sending port itself is spared.
    ClosePortNames(aMessage->ports(), aMessage->num_ports(), &aPort.name());
    return rv;
  }
  // A local message goes straight to DeliverEvent and is ordered there just like one from another
  // node.
  if (target != mName) {
    mHost->SendEventToNode(target, std::move(aMessage));
  } else {
    (void)DeliverEvent(mName, std::move(aMessage));  // the local peer's own fate is not ours
  }
  return OK;
}

// The caller holds mPortsLock and the port's lock. Events for the old peer go into aUpdates, to be
// sent after the locks are released.
void Node::ConvertToProxy(Port* aPort, const PortName& aPortName, const NodeName& aToNode,
                          PortName* aNewName, PortDescriptor* aDescriptor,
                          PendingEvents* aUpdates) {
  PortName newName = RandomName();
  // Tells the old peer to expect the new port as its sender. It must be built first, while the
  // port still has the old peer and that stream's control number.
  aUpdates->push_back(PendingEvent{
      aPort->peer_node_name,
      std::make_unique<UpdatePreviousPeerEvent>(aPort->peer_port_name, aPortName,
                                                aPort->next_control_sequence_num_to_send++,
                                                aToNode, newName)});
  // Messages that arrive from now on stay in the queue until the new node confirms the port,
  // because the port may not exist there yet.
  aPort->state = Port::kBuffering;
  // The last number is already known from the closure, so BeginProxying can skip the ObserveProxy
  // exchange and remove the proxy once the queue is empty.
  if (aPort->peer_closed) {
    aPort->remove_proxy_on_last_message = true;
  }
  *aNewName = newName;
  aDescriptor->peer_node_name = aPort->peer_node_name;
  aDescriptor->peer_port_name = aPort->peer_port_name;
  aDescriptor->referring_node_name = mName;
  aDescriptor->referring_port_name = aPortName;
  aDescriptor->next_sequence_num_to_send = aPort->next_sequence_num_to_send;
  // The new port goes on reading where this one stopped. If 1 to 4 were read, it starts at 5, and
  // the proxy passes on 5 and later from its queue.
  aDescriptor->next_sequence_num_to_receive = aPort->message_queue.next_sequence_num();
  aDescriptor->last_sequence_num_to_receive = aPort->last_sequence_num_to_receive;
  aDescriptor->peer_closed = aPort->peer_closed;
  // Must come last: it overwrites the peer fields the descriptor was filled from and sets the
  // control number back to 1.
  UpdatePortPeerAddress(aPortName, aPort, aToNode, newName);
}

// Addresses and numbers a message for the forwarding port's peer and reports the node to send it
// to. On OK the control number is used up, so the caller has to send the message.
int32_t Node::PrepareToForwardUserMessage(const PortRef& aForwardingPort,
                                          Port::State aExpectedState, bool aIgnoreClosedPeer,
                                          UserMessageEvent* aMessage, NodeName* aTarget) {
  Port* forwarding = CheckedPort(aForwardingPort);
  PendingEvents updates;
  NodeName target;
  bool remote = false;
  for (;;) {
    {
      MutexAutoLock lock(forwarding->lock);
      target = forwarding->peer_node_name;
    }
    // Done without a lock, because the payload's code runs here. It can also add ports to the
    // message, so the port list must not be read before this point.
    if (target != mName && !aMessage->NotifyWillBeRoutedExternally()) {
      DUVUROVA_LOG(kError) << "NotifyWillBeRoutedExternally failed unexpectedly.";
      return ERROR_PORT_STATE_UNEXPECTED;
    }

    MutexAutoLock portsLock(mPortsLock);
    std::vector<PortRef> attached;
    attached.reserve(aMessage->num_ports());
    std::vector<Port*> toLock;
    toLock.reserve(aMessage->num_ports() + 1);
    // The forwarding port and the attached ones are locked together, so that the checks and the
    // conversion see one unchanging state.
    toLock.push_back(forwarding);
    for (size_t i = 0; i < aMessage->num_ports(); ++i) {
      auto it = mPorts.find(aMessage->ports()[i]);
      if (it == mPorts.end()) {
        // Only ports this node owns can travel with its messages.
        return ERROR_PORT_NOT_FOUND;
      }
      attached.emplace_back(aMessage->ports()[i], it->second);
      toLock.push_back(it->second.get());
    }
    PortLocker locker(std::move(toLock));

    // The peer may have changed while no lock was held. If the target was local, the payload is
    // not prepared for leaving and the loop starts over; if it was remote, the new target is
    // simply used.
    if (forwarding->peer_node_name != target) {
      if (target == mName) {
        continue;  // the message has not been prepared for leaving the node yet
      }
      target = forwarding->peer_node_name;
    }
    remote = target != mName;

    if (forwarding->state != aExpectedState) {
      return ERROR_PORT_STATE_UNEXPECTED;
    }
    // Proxies ignore a closed peer, since they still have to deliver what was sent before the
    // closure.
    if (forwarding->peer_closed && !aIgnoreClosedPeer) {
      return ERROR_PEER_CLOSED;
    }
    bool stamped = false;
    // A message with a number comes from a proxy and keeps it, so the final reader sees the
    // numbers given by the first sender.
    if (aMessage->sequence_num() == 0) {
      aMessage->set_sequence_num(forwarding->next_sequence_num_to_send++);
      stamped = true;
    }
    // All attached ports are checked before one is converted, so that a refusal leaves them where
    // they were.
    for (const PortRef& ref : attached) {
      int32_t failure = OK;
      if (ref.port()->state != Port::kReceiving) {
        failure = ERROR_PORT_STATE_UNEXPECTED;
      } else if (ref.name() == forwarding->peer_port_name) {
        // Sending a port its own other end would leave the pipe with nobody outside to read it.
        failure = ERROR_PORT_SENDS_PEER;
      }
      if (failure != OK) {
        // Without this a failed send would leave a hole. If 7 was stamped and dropped, the
        // receiver would wait for 7 and hold back 8 and later.
        if (stamped) {
          forwarding->next_sequence_num_to_send--;
          aMessage->set_sequence_num(0);
        }
        return failure;
      }
    }
    if (remote) {
      for (size_t i = 0; i < attached.size(); ++i) {
        ConvertToProxy(attached[i].port(), attached[i].name(), target, &aMessage->ports()[i],
                       &aMessage->port_descriptors()[i], &updates);
      }
    }
    aMessage->set_port_name(forwarding->peer_port_name);
    aMessage->set_from_port(aForwardingPort.name());
    // Taken after the last check that can fail, because a control number that is used but not sent
    // would halt the peer's stream.
    aMessage->set_control_sequence_num(forwarding->next_control_sequence_num_to_send++);
    break;
  }
  SendAll(updates);
  // A port of this node whose peer has just gone to another node gets a status notice.
  if (remote) {
    for (size_t i = 0; i < aMessage->num_ports(); ++i) {
      const PortDescriptor& descriptor = aMessage->port_descriptors()[i];
      if (descriptor.peer_node_name == mName) {
        PortRef local;
        if (GetPort(descriptor.peer_port_name, &local) == OK) {
          mHost->NotifyPortStatus(local);
        }
      }
    }
  }
  *aTarget = target;
  return OK;
}

// Brings events into the order of their control numbers before they are handled. The result is
// that of the event passed in; for a stored event it is OK, whatever its handling gives later.
int32_t Node::DeliverEvent(const NodeName& aFromNode, std::unique_ptr<Event> aEvent) {
  PortRef port;
  (void)GetPort(aEvent->port_name(), &port);  // a missing port leaves the reference empty
  bool ordered = false;
  switch (aEvent->type()) {
    case EventType::kUserMessage:
    case EventType::kObserveProxy:
    case EventType::kObserveProxyAck:
    case EventType::kObserveClosure:
    case EventType::kUserMessageReadAckRequest:
    case EventType::kUserMessageReadAck:
    case EventType::kUpdatePreviousPeer:
      // Without a port there is no stream to order by. The handler then runs with an empty
      // reference, which OnUserMessage needs to close the ports that came with the message.
      ordered = port.is_valid();
      break;
    default:
      break;
  }
  if (!ordered) {
    return HandleEvent(port, aFromNode, std::move(aEvent));
  }
  {
    SinglePortLocker locker(port);
    Port* p = locker.port();
    // The sender must match too, since control numbers restart with each sender: number 1 from a
    // new peer is not number 1 from the old one.
    bool isNext = aFromNode == p->prev_node_name && aEvent->from_port() == p->prev_port_name &&
                  aEvent->control_sequence_num() == p->next_control_sequence_num_to_receive;
    if (!isNext) {
      p->BufferUnexpectedEvent(aFromNode, std::move(aEvent));
      return OK;
    }
  }
  int32_t result = HandleEvent(port, aFromNode, std::move(aEvent));
  for (;;) {
    std::unique_ptr<Event> next;
    NodeName from;
    {
      SinglePortLocker locker(port);
      // Raised after the handling, not before, so that an event arriving meanwhile is stored and
      // not handled at the same time. If 3 is handled while 4 arrives, 4 is stored, the count goes
      // to 4 and NextEvent returns it.
      locker.port()->next_control_sequence_num_to_receive++;
      next = locker.port()->NextEvent(&from);
    }
    if (!next) {
      break;
    }
    (void)HandleEvent(port, from, std::move(next));  // only the first handling is reported
  }
  return result;
}

int32_t Node::HandleEvent(const PortRef& aPort, const NodeName& aFromNode,
                          std::unique_ptr<Event> aEvent) {
  switch (aEvent->type()) {
    case EventType::kUserMessage:
      return OnUserMessage(aPort, aFromNode, Downcast<UserMessageEvent>(std::move(aEvent)));
    case EventType::kPortAccepted:
      return OnPortAccepted(aPort, aFromNode);
    case EventType::kObserveProxy:
      return OnObserveProxy(aPort, Downcast<ObserveProxyEvent>(std::move(aEvent)));
    case EventType::kObserveProxyAck:
      return OnObserveProxyAck(aPort,
                               static_cast<ObserveProxyAckEvent&>(*aEvent).last_sequence_num());
    case EventType::kObserveClosure:
      return OnObserveClosure(aPort, Downcast<ObserveClosureEvent>(std::move(aEvent)));
    case EventType::kMergePort:
      return OnMergePort(aPort, aFromNode, static_cast<MergePortEvent&>(*aEvent));
    case EventType::kUserMessageReadAckRequest:
      return OnUserMessageReadAckRequest(
          aPort, Downcast<UserMessageReadAckRequestEvent>(std::move(aEvent)));
    case EventType::kUserMessageReadAck:
      return OnUserMessageReadAck(
          aPort, static_cast<UserMessageReadAckEvent&>(*aEvent).sequence_num_acknowledged());
    case EventType::kUpdatePreviousPeer:
      return OnUpdatePreviousPeer(aPort, static_cast<UpdatePreviousPeerEvent&>(*aEvent));
  }
  return Oops(ERROR_NOT_IMPLEMENTED);
}

// Builds the moved port from its descriptor and confirms it to the proxy left behind. The fields
// are set before the port enters the map, after which other threads can find it.
int32_t Node::AcceptPort(const PortName& aName, const PortDescriptor& aDescriptor) {
  auto port = std::make_shared<Port>(aDescriptor.next_sequence_num_to_send,
                                     aDescriptor.next_sequence_num_to_receive);
  port->state = Port::kReceiving;
  port->peer_node_name = aDescriptor.peer_node_name;
  port->peer_port_name = aDescriptor.peer_port_name;
  // The first events come from the proxy, not from the peer, until an UpdatePreviousPeer event
  // changes this.
  port->prev_node_name = aDescriptor.referring_node_name;
  port->prev_port_name = aDescriptor.referring_port_name;
  port->last_sequence_num_to_receive = aDescriptor.last_sequence_num_to_receive;
  port->peer_closed = aDescriptor.peer_closed;
  // Keeps the host from getting notices about a port whose message has not been read yet;
  // GetMessage switches it on.
  port->message_queue.set_signalable(false);
  int32_t rv = AddPortWithName(aName, port);
  if (rv != OK) {
    return rv;
  }
  mHost->SendEventToNode(aDescriptor.referring_node_name,
                         std::make_unique<PortAcceptedEvent>(aDescriptor.referring_port_name));
  if (aDescriptor.peer_node_name != mName) {
    mHost->EnsureRemoteNode(aDescriptor.peer_node_name);
  }
  return OK;
}

int32_t Node::OnUserMessage(const PortRef& aPort, const NodeName& aFromNode,
                            std::unique_ptr<UserMessageEvent> aMessage) {
  // Ports in a local message still live in this node and were not converted, so there is nothing
  // to accept.
  if (aFromNode != mName) {
    for (size_t i = 0; i < aMessage->num_ports(); ++i) {
      const PortDescriptor& descriptor = aMessage->port_descriptors()[i];
      // A node may only hand over ports it refers to itself; anything else would make this node
      // send events to a third node of the sender's choosing.
      int32_t rv = descriptor.referring_node_name == aFromNode
                       ? AcceptPort(aMessage->ports()[i], descriptor)
                       : ERROR_PORT_STATE_UNEXPECTED;
      if (rv != OK) {
        // Only the first i ports were taken in. With a failure at index 2, ports 0 and 1 are
        // closed again.
        ClosePortNames(aMessage->ports(), i, nullptr);
        return rv;
      }
    }
  }
  bool accepted = false;
  bool hasNext = false;
  bool mustForward = false;
  // Copied because the message may be moved into the queue below, and the names are needed if it
  // is not.
  std::vector<PortName> attachedNames(aMessage->ports(), aMessage->ports() + aMessage->num_ports());
  if (aPort.is_valid()) {
    // Asked before the lock is taken, as it calls into the payload.
    aMessage->set_queued_size(aMessage->GetSizeIfSerialized());
    SinglePortLocker locker(aPort);
    Port* port = locker.port();
    if (port->state != Port::kClosed && CanAcceptMoreMessages(port)) {
      accepted = true;
      port->message_queue.AcceptMessage(std::move(aMessage), &hasNext);
      // A buffering port keeps the message until its new home is confirmed, a proxying one passes
      // it on at once. Neither has a reader to notify.
      if (port->state == Port::kBuffering) {
        hasNext = false;
      } else if (port->state == Port::kProxying) {
        hasNext = false;
        mustForward = true;
      }
    }
  }
  if (mustForward) {
    int32_t rv = ForwardUserMessagesFromProxy(aPort);
    if (rv != OK) {
      return rv;
    }
    TryRemoveProxy(aPort);
  }
  if (accepted) {
    if (hasNext) {
      mHost->NotifyPortStatus(aPort);
    }
  } else {
    // The message was not queued, so its ports, some perhaps just accepted, would have no reader
    // to own them.
    ClosePortNames(attachedNames.data(), attachedNames.size(), nullptr);
  }
  return OK;
}

int32_t Node::OnPortAccepted(const PortRef& aPort, const NodeName& aFromNode) {
  if (!aPort.is_valid()) {
    return ERROR_PORT_NOT_FOUND;
  }
  {
    SinglePortLocker locker(aPort);
    // Only the node the port went to may confirm it.
    if (locker.port()->peer_node_name != aFromNode) {
      return ERROR_PORT_STATE_UNEXPECTED;
    }
  }
  return BeginProxying(aPort);
}

// Runs when the new node has confirmed the port. Buffered control events go out first, then queued
// messages, then a pending acknowledgement request, and last the removal of the proxy is started.
int32_t Node::BeginProxying(const PortRef& aPort) {
  std::vector<std::pair<NodeName, std::unique_ptr<Event>>> buffered;
  {
    SinglePortLocker locker(aPort);
    Port* port = locker.port();
    if (port->state != Port::kBuffering) {
      return Oops(ERROR_PORT_STATE_UNEXPECTED);
    }
    // The change and the removal of the stored events share one lock, so a later event is either
    // stored before it and sent below, or sent directly.
    port->state = Port::kProxying;
    buffered = std::move(port->control_message_queue);
    port->control_message_queue.clear();
  }
  for (auto& [node, event] : buffered) {
    mHost->SendEventToNode(node, std::move(event));
  }
  int32_t rv = ForwardUserMessagesFromProxy(aPort);
  if (rv != OK) {
    return rv;
  }
  MaybeForwardAckRequest(aPort);
  bool removeNow;
  {
    SinglePortLocker locker(aPort);
    if (locker.port()->state != Port::kProxying) {
      return Oops(ERROR_PORT_STATE_UNEXPECTED);
    }
    removeNow = locker.port()->remove_proxy_on_last_message;
  }
  // After a closure the last number is known and the proxy can go as soon as it has passed that
  // on. Otherwise the port that sends to it has to be told to go round it.
  if (removeNow) {
    TryRemoveProxy(aPort);
  } else {
    InitiateProxyRemoval(aPort);
  }
  return OK;
}

// Passes on messages in sequence until the next number is missing. The port is locked only for
// short steps, so messages that arrive meanwhile are picked up by the same loop.
int32_t Node::ForwardUserMessagesFromProxy(const PortRef& aPort) {
  for (;;) {
    std::unique_ptr<UserMessageEvent> message;
    {
      SinglePortLocker locker(aPort);
      message = locker.port()->message_queue.GetNextMessage(static_cast<MessageFilter*>(nullptr));
    }
    if (!message) {
      return OK;
    }
    NodeName target;
    // The peer may be closed here, and the message already has its sequence number, so just the
    // address and the control number are new.
    int32_t rv = PrepareToForwardUserMessage(aPort, Port::kProxying, true, message.get(), &target);
    {
      SinglePortLocker locker(aPort);
      locker.port()->message_queue.MessageProcessed();
    }
    if (rv != OK) {
      return rv;
    }
    mHost->SendEventToNode(target, std::move(message));
  }
}

// Offers this proxy's peer as the replacement for the proxy itself. The event goes forward along
// the pipe until it reaches the port that points at this proxy.
void Node::InitiateProxyRemoval(const PortRef& aPort) {
  NodeName peerNode;
  std::unique_ptr<Event> notice;
  {
    SinglePortLocker locker(aPort);
    Port* port = locker.port();
    if (port->state == Port::kClosed) {
      return;
    }
    peerNode = port->peer_node_name;
    notice = std::make_unique<ObserveProxyEvent>(
        port->peer_port_name, aPort.name(), port->next_control_sequence_num_to_send++, mName,
        aPort.name(), port->peer_node_name, port->peer_port_name);
  }
  mHost->SendEventToNode(peerNode, std::move(notice));
}

// Can be called at any time: it does nothing until the last number is known and passed on. If the
// last is 9, the proxy goes when the next expected is 10, since 9 == 10 - 1.
void Node::TryRemoveProxy(const PortRef& aPort) {
  std::optional<std::pair<NodeName, std::unique_ptr<Event>>> removalEvent;
  NodeName peerNode;
  std::unique_ptr<Event> update;
  {
    SinglePortLocker locker(aPort);
    Port* port = locker.port();
    if (port->state == Port::kClosed || !port->remove_proxy_on_last_message) {
      return;
    }
    // With a lost peer the last number is unknown, so the proxy counts as drained when the next
    // message in sequence is not there.
    bool drained = port->peer_lost ? !port->message_queue.HeadIsNext()
                                   : port->last_sequence_num_to_receive ==
                                         port->message_queue.next_sequence_num() - 1;
    if (!drained) {
      return;
    }
    // The acknowledgement another proxy is waiting for was held back until now; it gets its
    // control number here, so that the number follows what this proxy sent before.
    if (port->send_on_proxy_removal) {
      removalEvent = std::move(port->send_on_proxy_removal);
      port->send_on_proxy_removal.reset();
      removalEvent->second->set_control_sequence_num(port->next_control_sequence_num_to_send++);
    }
    peerNode = port->peer_node_name;
    // Joins the two neighbours: the peer now expects events from the port that used to send to
    // this proxy. It takes the final control number of this proxy's stream.
    update = std::make_unique<UpdatePreviousPeerEvent>(
        port->peer_port_name, aPort.name(), port->next_control_sequence_num_to_send++,
        port->prev_node_name, port->prev_port_name);
  }
  mHost->SendEventToNode(peerNode, std::move(update));
  ErasePort(aPort.name());
  if (removalEvent) {
    mHost->SendEventToNode(removalEvent->first, std::move(removalEvent->second));
  }
}

// If this port points at the named proxy, it switches to the port behind it and acknowledges; if
// not, the event goes on to its peer.
int32_t Node::OnObserveProxy(const PortRef& aPort, std::unique_ptr<ObserveProxyEvent> aEvent) {
  if (!aPort.is_valid()) {
    return OK;
  }
  NodeName ackNode;
  std::unique_ptr<Event> ack;
  NodeName forwardNode;
  std::unique_ptr<Event> forward;
  bool notify = false;
  {
    MutexAutoLock lock(mPortsLock);
    SinglePortLocker locker(aPort);
    Port* port = locker.port();
    if (port->peer_node_name == aEvent->proxy_node_name() &&
        port->peer_port_name == aEvent->proxy_port_name()) {
      if (port->state == Port::kReceiving) {
        // Taken before the address changes: the acknowledgement ends the stream to the proxy, and
        // UpdatePortPeerAddress restarts the count for the new peer.
        uint64_t control = port->next_control_sequence_num_to_send++;
        UpdatePortPeerAddress(aPort.name(), port, aEvent->proxy_target_node_name(),
                              aEvent->proxy_target_port_name());
        ackNode = aEvent->proxy_node_name();
        // If the next number is 12, messages up to 11 went by way of the proxy and 12 goes
        // directly. The proxy therefore stays until it has passed on 11.
        ack = std::make_unique<ObserveProxyAckEvent>(aEvent->proxy_port_name(), aPort.name(),
                                                     control,
                                                     port->next_sequence_num_to_send - 1);
        notify = true;
      } else {
        // This port is itself on the way out and cannot take a new peer. It notes an answer that
        // means ask again, to be sent by TryRemoveProxy.
        port->send_on_proxy_removal.emplace(
            aEvent->proxy_node_name(),
            std::make_unique<ObserveProxyAckEvent>(aEvent->proxy_port_name(), aPort.name(),
                                                   kInvalidSequenceNum, kInvalidSequenceNum));
      }
    } else {
      aEvent->set_port_name(port->peer_port_name);
      aEvent->set_from_port(aPort.name());
      aEvent->set_control_sequence_num(port->next_control_sequence_num_to_send++);
      // The new port may not exist yet, so the event waits for BeginProxying. Its control number
      // is already given, which keeps its place in the stream.
      if (port->state == Port::kBuffering) {
        port->control_message_queue.emplace_back(port->peer_node_name, std::move(aEvent));
      } else {
        forwardNode = port->peer_node_name;
        forward = std::move(aEvent);
      }
    }
  }
  if (forward) {
    mHost->SendEventToNode(forwardNode, std::move(forward));
  }
  if (ack) {
    NodeName target = aEvent->proxy_target_node_name();
    mHost->SendEventToNode(ackNode, std::move(ack));
    // The peer is new, so acknowledgements and requests are repeated on the direct stream.
    MaybeResendAck(aPort);
    MaybeResendAckRequest(aPort);
    if (notify) {
      mHost->NotifyPortStatus(aPort);
    }
    if (target != mName) {
      mHost->EnsureRemoteNode(target);
    }
  }
  return OK;
}

// A proper number tells the proxy how far it must still pass messages on. kInvalidSequenceNum
// means that its sender was a proxy too, so the request is made again.
int32_t Node::OnObserveProxyAck(const PortRef& aPort, uint64_t aLastSequenceNum) {
  if (!aPort.is_valid()) {
    return ERROR_PORT_NOT_FOUND;
  }
  bool erase = false;
  bool resend = false;
  {
    SinglePortLocker locker(aPort);
    Port* port = locker.port();
    if (port->state == Port::kClosed) {
      // DestroyAllPortsWithPeer closes a proxy but leaves it in the map; a late acknowledgement
      // then takes it out.
      erase = true;
    } else if (port->state != Port::kProxying) {
      return Oops(ERROR_PORT_STATE_UNEXPECTED);
    } else if (aLastSequenceNum == kInvalidSequenceNum) {
      resend = true;
    } else {
      port->remove_proxy_on_last_message = true;
      port->last_sequence_num_to_receive = aLastSequenceNum;
    }
  }
  if (erase) {
    ErasePort(aPort.name());
  } else if (resend) {
    InitiateProxyRemoval(aPort);
  } else {
    TryRemoveProxy(aPort);
  }
  return OK;
}

// The closure travels from port to port: proxies relay it, and a receiving port sends it on as its
// own. It ends where the addressed port no longer exists, as after ClosePort.
int32_t Node::OnObserveClosure(const PortRef& aPort, std::unique_ptr<ObserveClosureEvent> aEvent) {
  if (!aPort.is_valid()) {
    return OK;
  }
  bool notify = false;
  bool erase = false;
  bool tryRemove = false;
  NodeName peerNode;
  {
    SinglePortLocker locker(aPort);
    Port* port = locker.port();
    port->peer_closed = true;
    port->last_sequence_num_to_receive = aEvent->last_sequence_num();
    switch (port->state) {
      case Port::kReceiving:
        // The event changes its meaning here and now reports how far this port has sent. With 5 as
        // the next number it says 4.
        aEvent->set_last_sequence_num(port->next_sequence_num_to_send - 1);
        // The closed peer will acknowledge nothing more, so all sent messages count as
        // acknowledged and the open count drops to 0.
        port->last_sequence_num_acknowledged = port->next_sequence_num_to_send - 1;
        notify = true;
        break;
      case Port::kClosed:
        erase = true;
        break;
      case Port::kBuffering:
      case Port::kProxying:
        // A closure gives the last number just as an ObserveProxyAck does, so the proxy can be
        // removed without that exchange. A buffering one waits for BeginProxying.
        port->remove_proxy_on_last_message = true;
        tryRemove = port->state == Port::kProxying;
        break;
      default:
        break;
    }
    aEvent->set_port_name(port->peer_port_name);
    aEvent->set_from_port(aPort.name());
    aEvent->set_control_sequence_num(port->next_control_sequence_num_to_send++);
    peerNode = port->peer_node_name;
    if (port->state == Port::kBuffering) {
      port->control_message_queue.emplace_back(peerNode, std::move(aEvent));
    }
  }
  if (tryRemove) {
    TryRemoveProxy(aPort);
  }
  if (erase) {
    ErasePort(aPort.name());
  }
  // Null if the event was stored above for a port that is still buffering.
  if (aEvent) {
    mHost->SendEventToNode(peerNode, std::move(aEvent));
  }
  if (notify) {
    mHost->NotifyPortStatus(aPort);
  }
  return OK;
}

// Takes in the offered port and joins it with the local one. A failure also closes the local port,
// so that its user sees a closed pipe and does not wait for a partner.
int32_t Node::OnMergePort(const PortRef& aPort, const NodeName& aFromNode,
                          const MergePortEvent& aEvent) {
  (void)aFromNode;
  int32_t rv = AcceptPort(aEvent.new_port_name(), aEvent.new_port_descriptor());
  if (rv != OK) {
    if (aPort.is_valid()) {
      (void)ClosePort(aPort);  // the merge is abandoned either way
    }
    return ERROR_PORT_STATE_UNEXPECTED;
  }
  PortRef newPort;
  (void)GetPort(aEvent.new_port_name(), &newPort);  // a missing port leaves it empty
  if (!aPort.is_valid() || !newPort.is_valid()) {
    if (aPort.is_valid()) {
      (void)ClosePort(aPort);  // the merge is abandoned either way
    }
    if (newPort.is_valid()) {
      (void)ClosePort(newPort);  // the merge is abandoned either way
    }
    return ERROR_PORT_NOT_FOUND;
  }
  bool expected;
  {
    SinglePortLocker locker(aPort);
    // Read and cleared in one step, so that of two merge events for the same port only one can
    // pass.
    expected = locker.port()->pending_merge_peer;
    locker.port()->pending_merge_peer = false;
  }
  if (!expected) {
    DUVUROVA_LOG(kError) << "MergePort called on unexpected port: "
                         << aEvent.port_name().ToString().c_str();
    (void)ClosePort(aPort);    // the merge is refused either way
    (void)ClosePort(newPort);  // the merge is refused either way
    return ERROR_PORT_STATE_UNEXPECTED;
  }
  return MergePortsInternal(aPort, newPort);
}

// A proxy passes the request on, since the reader is elsewhere. Other ports answer if the number
// has been read, or remember it for GetMessage.
int32_t Node::OnUserMessageReadAckRequest(
    const PortRef& aPort, std::unique_ptr<UserMessageReadAckRequestEvent> aEvent) {
  if (!aPort.is_valid()) {
    return ERROR_PORT_NOT_FOUND;
  }
  NodeName peerNode;
  std::unique_ptr<Event> out;
  {
    SinglePortLocker locker(aPort);
    Port* port = locker.port();
    peerNode = port->peer_node_name;
    if (port->state == Port::kProxying) {
      aEvent->set_port_name(port->peer_port_name);
      aEvent->set_from_port(aPort.name());
      aEvent->set_control_sequence_num(port->next_control_sequence_num_to_send++);
      out = std::move(aEvent);
    } else {
      uint64_t wanted = aEvent->sequence_num_to_acknowledge();
      uint64_t lastRead = port->message_queue.next_sequence_num() - 1;
      if (lastRead < wanted) {
        // Keeps the nearest open request. With 3 read and 10 wanted, a stored 8 stays, a stored 12
        // becomes 10, and a stored 2, already answered, becomes 10.
        if (port->sequence_num_to_acknowledge <= lastRead ||
            port->sequence_num_to_acknowledge > wanted) {
          port->sequence_num_to_acknowledge = wanted;
        }
        return OK;
      }
      // Reports what was really read, which may be more than was asked: with 6 read and 4 wanted
      // the answer is 6.
      auto ack = std::make_unique<UserMessageReadAckEvent>(
          port->peer_port_name, aPort.name(), port->next_control_sequence_num_to_send++,
          lastRead);
      if (port->sequence_num_to_acknowledge < lastRead) {
        port->sequence_num_to_acknowledge = lastRead;
      }
      if (port->state == Port::kBuffering) {
        port->control_message_queue.emplace_back(peerNode, std::move(ack));
      } else {
        out = std::move(ack);
      }
    }
  }
  if (out) {
    mHost->SendEventToNode(peerNode, std::move(out));
  }
  return OK;
}

int32_t Node::OnUserMessageReadAck(const PortRef& aPort, uint64_t aAcknowledged) {
  if (!aPort.is_valid()) {
    return OK;
  }
  NodeName peerNode;
  std::unique_ptr<Event> request;
  {
    SinglePortLocker locker(aPort);
    Port* port = locker.port();
    // Accepts only numbers that were sent and are new: with 10 as the next number and 5
    // acknowledged, these are 6 to 9. Late or repeated acknowledgements are ignored.
    if (aAcknowledged >= port->next_sequence_num_to_send ||
        aAcknowledged <= port->last_sequence_num_acknowledged) {
      return OK;
    }
    port->last_sequence_num_acknowledged = aAcknowledged;
    // An interval of 0 means no acknowledgements are wanted. With an interval of 10, an
    // acknowledged 20 asks for the next answer at 30.
    if (port->sequence_num_acknowledge_interval && !port->peer_closed) {
      peerNode = port->peer_node_name;
      request = std::make_unique<UserMessageReadAckRequestEvent>(
          port->peer_port_name, aPort.name(), port->next_control_sequence_num_to_send++,
          aAcknowledged + port->sequence_num_acknowledge_interval);
    }
  }
  if (request) {
    mHost->SendEventToNode(peerNode, std::move(request));
  }
  mHost->NotifyPortStatus(aPort);
  return OK;
}

// Changes whose events count as next in order. An invalid node or port name is refused, as no
// event could match it.
int32_t Node::OnUpdatePreviousPeer(const PortRef& aPort, const UpdatePreviousPeerEvent& aEvent) {
  if (!aPort.is_valid()) {
    return ERROR_PORT_NOT_FOUND;
  }
  if (!aEvent.new_node_name().IsValid() || !aEvent.new_port_name().IsValid()) {
    return ERROR_PORT_STATE_UNEXPECTED;
  }
  SinglePortLocker locker(aPort);
  locker.port()->prev_node_name = aEvent.new_node_name();
  locker.port()->prev_port_name = aEvent.new_port_name();
  // The delivery loop raises this to 1 before it looks for the next stored event.
  locker.port()->next_control_sequence_num_to_receive = 0;
  return OK;
}

void Node::MaybeResendAck(const PortRef& aPort) {
  NodeName peerNode;
  std::unique_ptr<Event> ack;
  {
    SinglePortLocker locker(aPort);
    Port* port = locker.port();
    // Nothing to repeat if the peer did not ask for acknowledgements or no message has been read
    // yet.
    if (port->state != Port::kReceiving || !port->sequence_num_to_acknowledge ||
        port->message_queue.next_sequence_num() == kInitialSequenceNum) {
      return;
    }
    peerNode = port->peer_node_name;
    ack = std::make_unique<UserMessageReadAckEvent>(
        port->peer_port_name, aPort.name(), port->next_control_sequence_num_to_send++,
        port->message_queue.next_sequence_num() - 1);
  }
  mHost->SendEventToNode(peerNode, std::move(ack));
}

// Asks again from the last acknowledged number, not from the last sent: 20 acknowledged with an
// interval of 10 gives 30.
void Node::MaybeResendAckRequest(const PortRef& aPort) {
  NodeName peerNode;
  std::unique_ptr<Event> request;
  {
    SinglePortLocker locker(aPort);
    Port* port = locker.port();
    if (port->state != Port::kReceiving || !port->sequence_num_acknowledge_interval) {
      return;
    }
    peerNode = port->peer_node_name;
    request = std::make_unique<UserMessageReadAckRequestEvent>(
        port->peer_port_name, aPort.name(), port->next_control_sequence_num_to_send++,
        port->last_sequence_num_acknowledged + port->sequence_num_acknowledge_interval);
  }
  mHost->SendEventToNode(peerNode, std::move(request));
}

// A request that reached the port before it moved has to go on to the new port, which does the
// reading now. Clearing the number keeps it from being sent twice.
void Node::MaybeForwardAckRequest(const PortRef& aPort) {
  NodeName peerNode;
  std::unique_ptr<Event> request;
  {
    SinglePortLocker locker(aPort);
    Port* port = locker.port();
    if (port->state != Port::kProxying || !port->sequence_num_to_acknowledge) {
      return;
    }
    peerNode = port->peer_node_name;
    request = std::make_unique<UserMessageReadAckRequestEvent>(
        port->peer_port_name, aPort.name(), port->next_control_sequence_num_to_send++,
        port->sequence_num_to_acknowledge);
    port->sequence_num_to_acknowledge = 0;
  }
  mHost->SendEventToNode(peerNode, std::move(request));
}

// The local port becomes a proxy under its old name, and its state goes to the other node as a new
// port to be merged there. After OK the caller no longer has a receiving port.
int32_t Node::MergePortWithRemote(const PortRef& aPort, const NodeName& aDestinationNode,
                                  const PortName& aDestinationPort) {
  PendingEvents updates;
  PortName newName;
  PortDescriptor descriptor;
  {
    MutexAutoLock lock(mPortsLock);
    SinglePortLocker locker(aPort);
    if (locker.port()->state != Port::kReceiving) {
      return ERROR_PORT_STATE_UNEXPECTED;
    }
    ConvertToProxy(locker.port(), aPort.name(), aDestinationNode, &newName, &descriptor,
                   &updates);
  }
  SendAll(updates);
  if (descriptor.peer_node_name == mName && aDestinationNode != mName) {
    PortRef local;
    if (GetPort(descriptor.peer_port_name, &local) == OK) {
      mHost->NotifyPortStatus(local);
    }
  }
  mHost->SendEventToNode(aDestinationNode,
                         std::make_unique<MergePortEvent>(aDestinationPort, newName, descriptor));
  return OK;
}

// Joins two pipes by their local ends. With X linked to A and B to Y, the swap makes A send to Y
// and B to X; A and B then act as proxies until X and Y reach each other directly.
int32_t Node::MergePortsInternal(const PortRef& aA, const PortRef& aB) {
  Port* a = CheckedPort(aA);
  Port* b = CheckedPort(aB);
  PendingEvents updates;
  uint64_t savedA = 0;
  uint64_t savedB = 0;
  bool refused = false;
  bool closeA = false;
  bool closeB = false;
  {
    MutexAutoLock lock(mPortsLock);
    PortLocker locker({a, b});
    // Two ends of the same pipe cannot be joined, as they would be left sending to themselves.
    bool linked = (a->peer_node_name == mName && a->peer_port_name == aB.name()) ||
                  (b->peer_node_name == mName && b->peer_port_name == aA.name());
    if (a->state != Port::kReceiving || b->state != Port::kReceiving || linked ||
        a->next_sequence_num_to_send != kInitialSequenceNum ||
        b->next_sequence_num_to_send != kInitialSequenceNum) {
      refused = true;
      closeA = a->state == Port::kReceiving;
      closeB = b->state == Port::kReceiving;
    } else {
      // A's old peer gets its messages from B after the swap, and the other way round. Both
      // notices are built before the swap, while the ports still have their old peers.
      updates.push_back(PendingEvent{
          a->peer_node_name,
          std::make_unique<UpdatePreviousPeerEvent>(a->peer_port_name, aA.name(),
                                                    a->next_control_sequence_num_to_send++,
                                                    mName, aB.name())});
      updates.push_back(PendingEvent{
          b->peer_node_name,
          std::make_unique<UpdatePreviousPeerEvent>(b->peer_port_name, aB.name(),
                                                    b->next_control_sequence_num_to_send++,
                                                    mName, aA.name())});
      SwapPortPeers(aA.name(), a, aB.name(), b);
      a->state = Port::kProxying;
      b->state = Port::kProxying;
      savedA = a->next_control_sequence_num_to_send;
      savedB = b->next_control_sequence_num_to_send;
      // Each port now has a new peer, which counts the events of this stream from 1.
      a->next_control_sequence_num_to_send = kInitialSequenceNum;
      b->next_control_sequence_num_to_send = kInitialSequenceNum;
      a->remove_proxy_on_last_message = a->peer_closed;
      b->remove_proxy_on_last_message = b->peer_closed;
    }
  }
  if (refused) {
    if (closeA) {
      (void)ClosePort(aA);  // the merge is refused either way
    }
    if (closeB) {
      (void)ClosePort(aB);  // the merge is refused either way
    }
    return ERROR_PORT_STATE_UNEXPECTED;
  }
  // Events may reach the far ports before the notices below. They are then stored there as coming
  // from an unexpected sender and are handled once the notice arrives.
  if (ForwardUserMessagesFromProxy(aA) != OK || ForwardUserMessagesFromProxy(aB) != OK) {
    {
      MutexAutoLock lock(mPortsLock);
      PortLocker locker({a, b});
      // ClosePort accepts only receiving ports and reports to the port's current peer, so the old
      // peers and state are put back first.
      SwapPortPeers(aA.name(), a, aB.name(), b);
      a->remove_proxy_on_last_message = false;
      b->remove_proxy_on_last_message = false;
      a->state = Port::kReceiving;
      b->state = Port::kReceiving;
      a->next_control_sequence_num_to_send = savedA;
      b->next_control_sequence_num_to_send = savedB;
    }
    (void)ClosePort(aA);  // the merge failed either way
    (void)ClosePort(aB);  // the merge failed either way
    return ERROR_PORT_STATE_UNEXPECTED;
  }
  SendAll(updates);
  for (const PortRef* ref : {&aA, &aB}) {
    NodeName peerNode;
    std::unique_ptr<Event> closure;
    bool removeNow;
    {
      SinglePortLocker locker(*ref);
      Port* port = locker.port();
      removeNow = port->remove_proxy_on_last_message;
      // The far port must hear that the original peer is closed, with that peer's last number, so
      // that it reads the rest and then stops.
      if (port->remove_proxy_on_last_message || port->peer_closed) {
        peerNode = port->peer_node_name;
        closure = std::make_unique<ObserveClosureEvent>(
            port->peer_port_name, ref->name(), port->next_control_sequence_num_to_send++,
            port->last_sequence_num_to_receive);
      }
    }
    // If the peer is closed the last number is known and the proxy may go at once; otherwise it
    // first has to be bypassed.
    if (removeNow) {
      TryRemoveProxy(*ref);
    } else {
      InitiateProxyRemoval(*ref);
    }
    if (closure) {
      mHost->SendEventToNode(peerNode, std::move(closure));
    }
  }
  return OK;
}

int32_t Node::DropAllPortsOfNode(const NodeName& aNode) {
  // The invalid name stands for all ports of the node. No closure events are made in this case.
  DestroyAllPortsWithPeer(aNode, kInvalidPortName);
  return OK;
}

int32_t Node::DropPortsWithPeer(const NodeName& aNode, const PortName& aPort) {
  DestroyAllPortsWithPeer(aNode, aPort);
  return OK;
}

// Treats the peers as gone: receiving ports see a lost peer, and proxies that led there are closed
// with their messages. An invalid aPort means all ports of the node.
void Node::DestroyAllPortsWithPeer(const NodeName& aNode, const PortName& aPort) {
  PendingEvents closures;
  std::vector<PortRef> toNotify;
  std::vector<PortName> deadProxies;
  std::vector<std::unique_ptr<UserMessageEvent>> undeliverable;
  {
    MutexAutoLock lock(mPortsLock);
    auto nodeIt = mPeerIndex.find(aNode);
    if (nodeIt == mPeerIndex.end()) {
      return;
    }
    // The references are copied first, which keeps the ports alive for the work done after the
    // locks are released.
    std::vector<PortRef> local;
    if (aPort.IsValid()) {
      auto portIt = nodeIt->second.find(aPort);
      if (portIt == nodeIt->second.end()) {
        return;
      }
      for (auto& [name, ref] : portIt->second) {
        local.push_back(ref);
      }
    } else {
      for (auto& [peer, locals] : nodeIt->second) {
        for (auto& [name, ref] : locals) {
          local.push_back(ref);
        }
      }
    }
    for (const PortRef& ref : local) {
      SinglePortLocker locker(ref);
      Port* port = locker.port();
      if (aPort.IsValid()) {
        closures.push_back(PendingEvent{
            port->peer_node_name,
            std::make_unique<ObserveClosureEvent>(port->peer_port_name, ref.name(),
                                                  port->next_control_sequence_num_to_send++,
                                                  port->last_sequence_num_to_receive)});
      }
      // A port that already knew of a closure keeps its exact last number and gets no second
      // notice. For the others peer_lost marks that number as unknown.
      if (!port->peer_closed) {
        port->peer_closed = true;
        port->peer_lost = true;
        if (port->state == Port::kReceiving) {
          toNotify.push_back(ref);
        }
      }
      if (port->state == Port::kBuffering || port->state == Port::kProxying) {
        // Closing the proxy here also ends the recursion below, because a closed port is not added
        // to deadProxies again.
        port->state = Port::kClosed;
        deadProxies.push_back(ref.name());
        for (auto& message : port->message_queue.TakeAllMessages()) {
          undeliverable.push_back(std::move(message));
        }
        for (auto& message : port->TakePendingMessages()) {
          undeliverable.push_back(std::move(message));
        }
      }
    }
  }
  SendAll(closures);
  for (const PortRef& ref : toNotify) {
    mHost->NotifyPortStatus(ref);
  }
  for (const PortName& proxy : deadProxies) {
    mHost->AnnounceDeadProxy(proxy);
    // Ports in this node can have the dead proxy as their peer, and they have lost their pipe too.
    // The call takes mPortsLock itself, so it has to come after the block above.
    DestroyAllPortsWithPeer(mName, proxy);
  }
  // Ports inside messages that can no longer be delivered are closed, so that their own peers
  // learn of it.
  ClosePortsOf(undeliverable);
}

}  // namespace halvane::ipc::ports

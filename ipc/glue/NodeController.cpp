/*
 * Carries port events between nodes. Events from the local node are serialised into a footer on an
 * IPC message and sent on the target's peer channel; incoming messages are checked, turned back
 * into events and delivered to the node. A peer not yet known is reached through an introduction
 * by the broker, and messages queue up until it comes. Peers, invites, queues and pending merges
 * share mStateLock, which is released before channels are closed or the node is called. A peer
 * that breaks the protocol is usually dropped, together with the ports that refer to it.
 */
#include "ipc/glue/NodeController.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <string>

#include "ipc/duvurova/src/base/MessageLoop.h"
#include "ipc/duvurova/src/common/MessageNames.h"
#include "ipc/glue/MessageChannel.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/RandomNum.h"

namespace halvane::ipc {

using ports::Event;
using ports::EventType;
using ports::UserMessageEvent;

namespace {

LazyLogModuleHandle sLog("NodeController");

// Reads mName, so it works only inside non-static members; StartAsChild, which is static, calls
// HLV_LOG directly.
#define NODE_LOG(level, format, ...)                                                   \
  HLV_LOG(sLog, ::halvane::LogLevel::level, "[%s]: " format, mName.ToString().c_str(), \
          ##__VA_ARGS__)

// The process-wide controller.
detail::MutexImpl sSingletonLock;
NodeController* sSingleton = nullptr;  // holds a reference

// Takes the new reference before the swap and gives up the old one after the lock is released,
// because that release can run the destructor, which takes mStateLock. Null just clears the
// singleton.
void SetSingleton(NodeController* aController) {
  if (aController) aController->AddRef();
  NodeController* previous;
  {
    detail::MutexAutoLock lock(sSingletonLock);
    previous = sSingleton;
    sSingleton = aController;
  }
  if (previous) previous->Release();
}

// Draws again until the name is valid and differs from the broker's fixed name, since a node under
// that name would be taken for the broker.
ports::Name FreshName() {
  ports::Name name;
  do {
    name.first = RandomUint64OrDie();
    name.second = RandomUint64OrDie();
  } while (!name.IsValid() || name == ports::kBrokerNodeName);
  return name;
}

const char* NameOf(const IPC::Message* aMessage) {
  return aMessage ? IPC::StringFromMessageType(aMessage->type()) : "<null>";
}

}  // namespace

// Folds the 128-bit name in as four 32-bit words: rotate left by five, xor the word, multiply,
// with unsigned wrap-around. For the words 1, 0, 0, 0 the first round gives 0x9E3779B9, which the
// second rotates to 0xC6EF3733 before multiplying again.
bqEntryHashNumber HashNodeName(const ports::Name& aName) {
  const uint32_t words[4] = {uint32_t(aName.first), uint32_t(aName.first >> 32),
                             uint32_t(aName.second), uint32_t(aName.second >> 32)};
  uint32_t h = 0;
  for (uint32_t w : words) {
    h = (((h << 5) | (h >> 27)) ^ w) * 0x9E3779B9u;
  }
  return h;
}

// ---- owned ports -----------------------------------------------------------------------------

OwnedPort::OwnedPort(PortRef aPort, RefPtr<NodeController> aController)
    : mValid(aPort.is_valid() && aController), mPort(std::move(aPort)),
      mController(std::move(aController)) {}

// Moving a bool leaves the source's value in place, so the flag is cleared by hand; otherwise both
// objects would count as the port's owner.
OwnedPort::OwnedPort(OwnedPort&& aOther) noexcept
    : mValid(aOther.mValid), mPort(std::move(aOther.mPort)),
      mController(std::move(aOther.mController)) {
  aOther.mValid = false;
}

// Closes the port held so far before taking over the other one. Self-assignment has to be skipped,
// as Reset would close the very port that is to be kept.
OwnedPort& OwnedPort::operator=(OwnedPort&& aOther) noexcept {
  if (this != &aOther) {
    Reset();
    mValid = aOther.mValid;
    mPort = std::move(aOther.mPort);
    mController = std::move(aOther.mController);
    aOther.mValid = false;
  }
  return *this;
}

// Gives up ownership without closing the port: the caller must now pass the reference on or close
// it.
PortRef OwnedPort::Release() {
  mValid = false;
  mController = nullptr;
  return std::move(mPort);
}

// Clears the flag and moves both members to locals before closing, so a nested call finds nothing
// left to close. The local reference keeps the controller alive until ClosePort returns.
void OwnedPort::Reset() {
  if (!mValid) return;
  mValid = false;
  RefPtr<NodeController> controller = std::move(mController);
  PortRef port = std::move(mPort);
  // A port that is gone already needs no closing.
  (void)controller->GetNode().ClosePort(port);
}

// ---- life ------------------------------------------------------------------------------------

NodeController::NodeController(const NodeName& aName, const IPC::Channel::ChannelKind* aKind)
    : mName(aName), mNode(aName, this), mKind(aKind) {
  // The loop of the constructing thread becomes the target on which PostDropPeer runs its drops;
  // without a current loop there is no target and PostDropPeer does nothing.
  if (base::MessageLoop* loop = base::MessageLoop::current()) {
    mIOTarget = loop->SerialEventTarget();
  }
}

// The peer and invite tables must have been emptied, by DoShutdown or by DropPeer, before the last
// reference goes; otherwise the release asserts stop the process.
NodeController::~NodeController() {
  detail::MutexAutoLock lock(mStateLock);
  State* state = &mState;
  HLV_RELEASE_ASSERT(state->mPeers.IsEmpty(), "Destroying NodeController before closing all peers");
  HLV_RELEASE_ASSERT(state->mInvites.IsEmpty(),
                     "Destroying NodeController before closing all invites");
}

uint32_t NodeController::Release() {
  uint64_t count = --mRefCnt;
  if (count == 0) delete this;
  return uint32_t(count);
}

// The reference is taken under the lock, so SetSingleton on another thread cannot release the
// controller between the read and the AddRef. Null when no controller is installed.
RefPtr<NodeController> NodeController::GetSingleton() {
  detail::MutexAutoLock lock(sSingletonLock);
  return RefPtr<NodeController>(sSingleton);
}

// The controller is not installed as the singleton, so several nodes can live in one process.
RefPtr<NodeController> NodeController::CreateForTesting(const NodeName& aName,
                                                        const IPC::Channel::ChannelKind* aKind) {
  return RefPtr<NodeController>(new NodeController(aName, aKind));
}

// The broker runs under a fixed name because a child files the channel to its parent under that
// name before any message has been exchanged.
void NodeController::StartAsBroker(const IPC::Channel::ChannelKind* aKind) {
  SetSingleton(new NodeController(ports::kBrokerNodeName, aKind));
}

// The child's half of the invitation. One end of a new port pair goes to the caller; the other is
// marked as awaiting a merge, and its name is sent to the broker with AcceptInvite. The broker
// answers with a merge event for that port, which OnEventMessage checks against mPendingMerges.
OwnedPort NodeController::StartAsChild(IPC::ChannelHandle aHandle, int32_t aParentPid) {
  RefPtr<IPC::Channel> channel =
      IPC::Channel::Create(std::move(aHandle), IPC::ChannelHandleMode::kBrokered, aParentPid);
  RefPtr<NodeController> controller(new NodeController(FreshName(), IPC::Channel::GetKind()));
  SetSingleton(controller);
  // The singleton is installed by now, so without a channel the process still has a controller,
  // but the caller gets an empty port.
  if (!channel) {
    HLV_LOG(sLog, LogLevel::Warning, "[%s]: No channel to the parent process",
            controller->mName.ToString().c_str());
    return OwnedPort();
  }
  auto [first, second] = controller->CreateOwnedPortPair();
  PortRef initial = second.Release();
  // A fresh port of this node always takes the mark.
  (void)controller->mNode.SetAwaitingMerge(initial);
  RefPtr<PeerChannel> broker(
      new PeerChannel(ports::kBrokerNodeName, channel, controller, aParentPid));
  {
    // Both entries must be in place before the channel starts: a merge event that finds no pending
    // entry for its port is treated as a breach and gets the broker dropped.
    detail::MutexAutoLock lock(controller->mStateLock);
    controller->mState.mPeers.Put(ports::kBrokerNodeName, broker);
    controller->mState.mPendingMerges.GetOrInsert(ports::kBrokerNodeName).push_back(initial);
  }
  broker->Start();
  broker->AcceptInvite(controller->mName, initial.name());
  return std::move(first);
}

// The parent's half of the invitation. The child's real name is not known yet, so the channel is
// filed as an invite under a temporary random name until OnAcceptInvite replaces it. The initial
// port and the peer are written only on success.
bool NodeController::InviteChild(std::weak_ptr<PeerChannelHost> aHost,
                                 IPC::ChannelHandle* aClientHandle, OwnedPort* aInitialPort,
                                 RefPtr<PeerChannel>* aPeer) {
  IPC::ChannelHandle server;
  if (!mKind->mCreateRawPipe(&server, aClientHandle)) {
    return false;
  }
  RefPtr<IPC::Channel> channel = IPC::Channel::Create(
      std::move(server), IPC::ChannelHandleMode::kBroker, base::kInvalidProcessId);
  if (!channel) {
    // The pipe call has already filled in the client's end, so it is cleared here to leave the
    // caller no end of a pipe without a server.
    aClientHandle->reset();
    return false;
  }
  auto [first, second] = CreateOwnedPortPair();
  NodeName inviteName = FreshName();
  RefPtr<PeerChannel> peer(
      new PeerChannel(inviteName, channel, this, base::kInvalidProcessId, std::move(aHost)));
  {
    // Filed before Start, because an AcceptInvite that finds no invite under this name is refused.
    detail::MutexAutoLock lock(mStateLock);
    mState.mInvites.Put(inviteName, Invite{peer, second.Release()});
  }
  peer->Start();
  *aInitialPort = std::move(first);
  *aPeer = peer;
  return true;
}

// The local reference keeps the controller alive through DoShutdown, while the cleared singleton
// means that GetSingleton already answers null during it.
void NodeController::CleanUp() {
  RefPtr<NodeController> controller = GetSingleton();
  SetSingleton(nullptr);
  if (controller) controller->DoShutdown();
}

// Gathers everything under the lock, empties the tables, and only then closes channels and ports,
// since closing can call back into this controller and take the lock again.
void NodeController::DoShutdown() {
  // Channels of one worker thread that lose their peers here are told by one event.
  MessageChannel::ErrorNotifyBatch batch;
  std::vector<NodeName> names;
  std::vector<RefPtr<PeerChannel>> channels;
  std::vector<PortRef> portsToClose;
  {
    detail::MutexAutoLock lock(mStateLock);
    mState.mPeers.ForEach([&](const ports::Name& aName, RefPtr<PeerChannel>& aPeer) {
      names.push_back(aName);
      channels.push_back(aPeer);
    });
    // Nodes that only have messages queued are included: ports may refer to them although no
    // channel was ever set up.
    mState.mPendingMessages.ForEach(
        [&](const ports::Name& aName, auto&) { names.push_back(aName); });
    mState.mInvites.ForEach([&](const ports::Name&, Invite& aInvite) {
      channels.push_back(aInvite.mChannel);
      if (aInvite.mToMerge.is_valid()) portsToClose.push_back(aInvite.mToMerge);
    });
    mState.mPendingMerges.ForEach([&](const ports::Name&, std::vector<PortRef>& aPorts) {
      portsToClose.insert(portsToClose.end(), aPorts.begin(), aPorts.end());
    });
    // Emptied before the lock is released, so a DropPeer set off by the closing below finds no
    // entry to close a second time.
    mState.mPeers.Clear();
    mState.mPendingMessages.Clear();
    mState.mInvites.Clear();
    mState.mPendingMerges.Clear();
  }
  for (auto& channel : channels) channel->Close();
  for (auto& port : portsToClose) (void)mNode.ClosePort(port);  // gone already is fine
  for (auto& name : names) (void)mNode.DropAllPortsOfNode(name);  // always OK
}

// ---- actor operations --------------------------------------------------------------------------

std::pair<OwnedPort, OwnedPort> NodeController::CreateOwnedPortPair() {
  PortRef first, second;
  int32_t rv = mNode.NewPortPair(&first, &second);
  HLV_RELEASE_ASSERT(rv == ports::OK);
  return {OwnedPort(std::move(first), RefPtr<NodeController>(this)),
          OwnedPort(std::move(second), RefPtr<NodeController>(this))};
}

// Failure gives an invalid reference instead of an error code. GetMessage relies on this: an
// OwnedPort built from such a reference is marked as not valid and Reset leaves it alone.
PortRef NodeController::GetPort(const ports::PortName& aName) {
  PortRef port;
  if (mNode.GetPort(aName, &port) != ports::OK) {
    NODE_LOG(Warning, "Call to GetPort(%s) Failed", aName.ToString().c_str());
    return PortRef();
  }
  return port;
}

// NotifyPortStatus casts a port's user data back to PortObserver without a check, so no other kind
// of user data may be set on this node's ports.
void NodeController::AttachPortObserver(const PortRef& aPort,
                                        std::shared_ptr<PortObserver> aObserver) {
  // A closed port has no one left to tell.
  (void)mNode.SetUserData(aPort, std::move(aObserver));
}

// Takes over the attached ports whatever the outcome: they travel with the message or are closed
// here. False means a real failure; a closed peer counts as success, although the message is
// discarded.
bool NodeController::SendUserMessage(const PortRef& aPort, std::unique_ptr<IPC::Message> aMessage,
                                     std::vector<OwnedPort> aPorts) {
  auto event = std::make_unique<UserMessageEvent>(aPorts.size());
  std::vector<PortRef> attached;
  for (size_t i = 0; i < aPorts.size(); ++i) {
    event->ports()[i] = aPorts[i].Name();
    // The name is read first, because Release moves the port out of its owner. The references are
    // kept so that the ports can still be closed if the send fails.
    attached.push_back(aPorts[i].Release());
  }
  event->AttachPayload(std::make_unique<MessagePayload>(std::move(aMessage)));
  int32_t rv = mNode.SendUserMessage(aPort, std::move(event));
  if (rv == ports::OK) {
    return true;
  }
  // The ports that did not travel are closed here.
  for (auto& port : attached) (void)mNode.ClosePort(port);
  if (rv == ports::ERROR_PEER_CLOSED) {
    NODE_LOG(Debug, "Ignoring message to port %s as peer was closed",
             aPort.name().ToString().c_str());
    return true;
  }
  NODE_LOG(Warning, "Failed to send message to port %s", aPort.name().ToString().c_str());
  return false;
}

// Has three outcomes: false when the port reports its peer as closed, true with a null message
// when nothing is waiting, and true with a message. A caller that drains the port must therefore
// test the message as well as the result.
bool NodeController::GetMessage(const PortRef& aPort, std::unique_ptr<IPC::Message>* aMessage,
                                std::vector<OwnedPort>* aPorts) {
  std::unique_ptr<UserMessageEvent> event;
  int32_t rv = mNode.GetMessage(aPort, &event, nullptr);
  if (rv == ports::ERROR_PEER_CLOSED) {
    return false;
  }
  if (rv != ports::OK) {
    HLV_CRASH("GetMessage on port in invalid state");
  }
  // Reset only after the status checks, so on a false return the caller's outputs keep their old
  // contents.
  aMessage->reset();
  if (aPorts) aPorts->clear();
  if (!event) {
    return true;
  }
  std::unique_ptr<ports::UserMessagePayload> payload = event->TakePayload();
  if (payload) {
    *aMessage = static_cast<MessagePayload*>(payload.get())->TakeMessage();
  }
  // The event carries port names only; each is looked up in this node and wrapped in an owner
  // before it is handed to the caller.
  for (size_t i = 0; i < event->num_ports(); ++i) {
    OwnedPort port(GetPort(event->ports()[i]), RefPtr<NodeController>(this));
    if (aPorts) aPorts->push_back(std::move(port));
  }
  return true;
}

// ---- the node's host ---------------------------------------------------------------------------

void NodeController::SendEventToNode(const NodeName& aNode, std::unique_ptr<Event> aEvent) {
  // An event for this node itself skips serialisation and goes straight back in.
  if (aNode == mName) {
    (void)mNode.DeliverEvent(mName, std::move(aEvent));  // the node reports its own faults
    return;
  }
  SendToRemote(aNode, std::move(aEvent));
}

// A null event makes SendToRemote send no message: for an unknown node it just opens the queue and
// asks for the introduction, and for a known one it does nothing.
void NodeController::EnsureRemoteNode(const NodeName& aNode) {
  if (aNode != mName) SendToRemote(aNode, nullptr);
}

// Picks one of three routes. A known peer gets the message directly; for an unknown one it is
// queued, and the first use asks the broker for an introduction; a message whose attachments need
// relaying goes to the broker with the target's name in its footer.
void NodeController::SendToRemote(const NodeName& aNode, std::unique_ptr<Event> aEvent) {
  bool needsRelay = false;
  uint32_t attachments = 0;
  // Relaying applies only between two nodes that are both not the broker, since a channel with the
  // broker at one end needs no third party.
  if (aEvent && !IsBroker() && aNode != ports::kBrokerNodeName &&
      aEvent->type() == EventType::kUserMessage) {
    auto* payload =
        static_cast<MessagePayload*>(static_cast<UserMessageEvent&>(*aEvent).payload());
    if (payload && payload->message()) {
      attachments = mKind->mNumRelayedAttachments(*payload->message());
      needsRelay = attachments > 0;
    }
  }
  std::unique_ptr<IPC::Message> message;
  if (aEvent) {
    // Serialised before the lock is taken. A footer above the size limit yields null, and the
    // event is then discarded.
    message = SerializeEventMessage(std::move(aEvent), needsRelay ? &aNode : nullptr);
    if (!message) return;
  }

  RefPtr<PeerChannel> peer;
  bool needsIntroduction = false;
  bool noBroker = false;
  {
    detail::MutexAutoLock lock(mStateLock);
    RefPtr<PeerChannel>* existing = mState.mPeers.Get(aNode);
    if (existing && !needsRelay) {
      peer = *existing;
    } else {
      if (!existing) {
        // The queue's existence records that an introduction was requested. Of three plain
        // messages to an unknown node, the first creates the queue and sends the request, while
        // the second and third just join the queue and return. A relayed message opens the queue
        // too but does not enter it.
        auto& queue = mState.mPendingMessages.GetOrInsert(aNode, &needsIntroduction);
        if (!needsRelay && message) {
          HLV_RELEASE_ASSERT(queue.size() < std::numeric_limits<uint32_t>::max());
          queue.push_back(std::move(message));
        }
      }
      if (!needsIntroduction && !needsRelay) {
        return;  // waits behind the introduction already asked for
      }
      RefPtr<PeerChannel>* broker = mState.mPeers.Get(ports::kBrokerNodeName);
      // The broker has nobody to ask for an introduction, so for it an unknown node is as
      // unreachable as it is for a child that has lost its broker.
      if (IsBroker() || !broker) {
        noBroker = true;
      } else {
        peer = *broker;
      }
    }
  }
  if (noBroker) {
    NODE_LOG(Warning, "Dropping message '%s'; no connection to unknown peer %s",
             NameOf(message.get()), aNode.ToString().c_str());
    // Posted instead of called, because DropPeer calls into the node and this code can be running
    // on the node's behalf. The drop also removes the queue just created, so a later message
    // starts afresh.
    if (needsIntroduction) PostDropPeer(aNode);
    return;
  }
  if (needsIntroduction) {
    NODE_LOG(Info, "Requesting introduction to peer %s", aNode.ToString().c_str());
    peer->RequestIntroduction(aNode);
  }
  // A message that was queued has been moved away and is null here, so it is not sent twice. One
  // still present goes either to the known peer or, when relayed, to the broker.
  if (message) {
    if (needsRelay) {
      NODE_LOG(Info, "Relaying message '%s' for peer %s due to %u attachments",
               NameOf(message.get()), aNode.ToString().c_str(), attachments);
    }
    peer->SendEventMessage(std::move(message));
  }
}

// A child has no list of all nodes, so it reports to the broker, which passes the news on; the
// broker does the same for its own ports directly.
void NodeController::AnnounceDeadProxy(const PortName& aPort) {
  if (IsBroker()) {
    BroadcastDeadProxy(mName, aPort);
    return;
  }
  RefPtr<PeerChannel> broker;
  {
    detail::MutexAutoLock lock(mStateLock);
    if (RefPtr<PeerChannel>* found = mState.mPeers.Get(ports::kBrokerNodeName)) broker = *found;
  }
  if (!broker) {
    NODE_LOG(Warning, "Trying to broadcast a dead proxy event, but no connection to broker");
    return;
  }
  broker->DeadProxy(mName, aPort);
}

// The targets are copied so that sending happens outside the lock. The origin is left out, as the
// news came from it.
void NodeController::BroadcastDeadProxy(const NodeName& aOrigin, const PortName& aPort) {
  std::vector<RefPtr<PeerChannel>> targets;
  {
    detail::MutexAutoLock lock(mStateLock);
    mState.mPeers.ForEach([&](const ports::Name& aName, RefPtr<PeerChannel>& aPeer) {
      if (aName != aOrigin) targets.push_back(aPeer);
    });
  }
  for (auto& peer : targets) peer->DeadProxy(aOrigin, aPort);
}

// The local shared pointer keeps the observer alive during the call even if another thread
// replaces the port's user data meanwhile. A port without an observer is skipped.
void NodeController::NotifyPortStatus(const PortRef& aPort) {
  std::shared_ptr<ports::UserData> data;
  if (mNode.GetUserData(aPort, &data) != ports::OK) {
    NODE_LOG(Warning, "GetUserData call for port '%s' failed", aPort.name().ToString().c_str());
    return;
  }
  if (auto* observer = static_cast<PortObserver*>(data.get())) {
    observer->OnPortStatusChanged();
  }
}

// ---- event messages ----------------------------------------------------------------------------

std::unique_ptr<IPC::Message> NodeController::SerializeEventMessage(
    std::unique_ptr<Event> aEvent, const NodeName* aRelayTarget) {
  // A user message event travels on its own IPC message. Other events, and user events without a
  // message, get an empty control message to carry the footer.
  std::unique_ptr<IPC::Message> message;
  if (aEvent->type() == EventType::kUserMessage) {
    auto& user = static_cast<UserMessageEvent&>(*aEvent);
    std::unique_ptr<ports::UserMessagePayload> payload = user.TakePayload();
    if (payload) message = static_cast<MessagePayload*>(payload.get())->TakeMessage();
  }
  if (!message) {
    message = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_CONTROL, EVENT_MESSAGE_TYPE);
  }
  // The flag tells the receiver whether the footer starts with a node name, so it is set or
  // cleared to match this footer, whatever the message carried before.
  if (aRelayTarget) {
    message->header()->flags |= IPC::Message::RELAY_BIT;
  } else {
    message->header()->flags &= ~uint32_t(IPC::Message::RELAY_BIT);
  }
  const size_t eventSize = aEvent->GetSerializedSize();
  // The footer is the optional 16-byte relay name followed by the event: a 40-byte event takes 40
  // bytes when sent directly and 56 when relayed, with the event starting at byte 16.
  const size_t footerSize = eventSize + (aRelayTarget ? 16 : 0);
  if (footerSize > IPC::Channel::kMaximumMessageSize) {
    return nullptr;
  }
  std::vector<uint8_t> footer(footerSize);
  if (aRelayTarget) {
    memcpy(footer.data(), &aRelayTarget->first, 8);
    memcpy(footer.data() + 8, &aRelayTarget->second, 8);
  }
  aEvent->Serialize(footer.data() + (aRelayTarget ? 16 : 0));
  message->AppendFooter(footer.data(), uint32_t(footerSize));
  // The receiver has no other way to tell where the payload ends and the footer begins.
  message->header()->event_footer_size = uint32_t(footerSize);
  return message;
}

std::unique_ptr<Event> NodeController::DeserializeEventMessage(
    std::unique_ptr<IPC::Message> aMessage, NodeName* aRelayTarget) {
  const bool relay = aMessage->flags() & IPC::Message::RELAY_BIT;
  // A caller that passes no place for the relay name does not expect one; reading on would take
  // the name's bytes for the start of the event.
  if (relay && !aRelayTarget) {
    NODE_LOG(Warning, "Unexpected relay message '%s'", NameOf(aMessage.get()));
    return nullptr;
  }
  const uint32_t footerSize = aMessage->header()->event_footer_size;
  // The claimed size is the peer's word: nothing is reserved for more than the payload holds.
  std::vector<uint8_t> footer(std::min(footerSize, aMessage->payload_size()));
  if (footerSize == 0 || footerSize > aMessage->payload_size() ||
      !aMessage->ExtractFooter(footer.data(), footerSize, true)) {
    NODE_LOG(Warning, "Call to ReadFooter for message '%s' Failed", NameOf(aMessage.get()));
    return nullptr;
  }
  // The footer has been taken out, so the header must no longer announce one when the message is
  // passed on as payload.
  aMessage->header()->event_footer_size = 0;
  size_t offset = 0;
  if (relay) {
    // Guards the two copies and the subtraction below: with fewer than 16 bytes, footerSize -
    // offset would wrap to a huge length.
    if (footerSize < 16) {
      NODE_LOG(Warning, "Insufficient space in message footer for message '%s'",
               NameOf(aMessage.get()));
      return nullptr;
    }
    memcpy(&aRelayTarget->first, footer.data(), 8);
    memcpy(&aRelayTarget->second, footer.data() + 8, 8);
    offset = 16;
  }
  std::unique_ptr<Event> event = Event::Deserialize(footer.data() + offset, footerSize - offset);
  if (!event) {
    NODE_LOG(Warning, "Call to Event::Deserialize for message '%s' Failed", NameOf(aMessage.get()));
    return nullptr;
  }
  // For a user event the message itself, now without its footer, becomes the payload. For other
  // events it was only a carrier and is discarded.
  if (event->type() == EventType::kUserMessage) {
    static_cast<UserMessageEvent&>(*event).AttachPayload(
        std::make_unique<MessagePayload>(std::move(aMessage)));
  }
  return event;
}

// ---- the peer channels' listener -----------------------------------------------------------------

void NodeController::OnEventMessage(const NodeName& aFromNode,
                                    std::unique_ptr<IPC::Message> aMessage) {
  // Checks a peer's message step by step before the node sees it: relay rules first, then the
  // footer, then whether a merge was expected and whether attached ports belong to the sender. A
  // breach of these drops the peer.
  const bool relay = aMessage->flags() & IPC::Message::RELAY_BIT;
  const uint32_t attachments = mKind->mNumRelayedAttachments(*aMessage);
  // SendToRemote sets the relay flag only for messages with such attachments, so a relay without
  // them breaks the protocol.
  if (relay && attachments == 0) {
    NODE_LOG(Warning, "Invalid relay message without relayed attachments from peer %s!",
             aFromNode.ToString().c_str());
    DropPeer(aFromNode);
    return;
  }
  // Copied now because the message is moved into the event below, while the relay log still needs
  // its name.
  std::string name = NameOf(aMessage.get());
  NodeName relayTarget;
  std::unique_ptr<Event> event =
      DeserializeEventMessage(std::move(aMessage), relay ? &relayTarget : nullptr);
  if (!event) {
    NODE_LOG(Warning, "Invalid EventMessage from peer %s!", aFromNode.ToString().c_str());
    DropPeer(aFromNode);
    return;
  }
  NodeName fromNode = aFromNode;
  if (relay) {
    if (event->type() != EventType::kUserMessage) {
      NODE_LOG(Warning, "Unexpected relay of non-UserMessage event from peer %s!",
               aFromNode.ToString().c_str());
      DropPeer(aFromNode);
      return;
    }
    if (IsBroker()) {
      // The name in the footer changes meaning at the broker: on the way in it is the destination,
      // on the way out the origin. When A sends to C, the broker receives "C" from A and sends "A"
      // on to C.
      std::unique_ptr<IPC::Message> relayed = SerializeEventMessage(std::move(event), &aFromNode);
      if (!relayed) {
        NODE_LOG(Warning, "Relaying EventMessage from peer %s failed to re-serialize!",
                 aFromNode.ToString().c_str());
        DropPeer(aFromNode);
        return;
      }
      NODE_LOG(Info, "Relaying message '%s' from peer %s to peer %s (%u attachments)",
               name.c_str(), aFromNode.ToString().c_str(), relayTarget.ToString().c_str(),
               attachments);
      RefPtr<PeerChannel> target;
      {
        detail::MutexAutoLock lock(mStateLock);
        if (RefPtr<PeerChannel>* found = mState.mPeers.Get(relayTarget)) target = *found;
      }
      // The target may have gone while the message was under way, which is not the sender's fault,
      // so the message is dropped but the sender stays connected.
      if (!target) {
        NODE_LOG(Warning, "Dropping relayed message from %s to unknown peer %s",
                 aFromNode.ToString().c_str(), relayTarget.ToString().c_str());
        return;
      }
      target->SendEventMessage(std::move(relayed));
      return;
    }
    // The origin is taken from the footer on the relaying peer's word, so only the broker may
    // relay; any other peer could otherwise speak in another node's name.
    if (aFromNode != ports::kBrokerNodeName) {
      NODE_LOG(Warning, "Unexpected relayed EventMessage from non-broker peer %s!",
               aFromNode.ToString().c_str());
      DropPeer(aFromNode);
      return;
    }
    NODE_LOG(Info, "Got relayed message from peer %s", relayTarget.ToString().c_str());
    // From here on the event counts as coming from its origin, so the checks below and any drop
    // concern that node and not the broker.
    fromNode = relayTarget;
  }

  // A merge is accepted only for a port that was set aside for this very node, as StartAsChild
  // does for the broker. Without this check a peer could attach itself to any port whose name it
  // knows.
  if (event->type() == EventType::kMergePort) {
    PortRef port;
    if (mNode.GetPort(event->port_name(), &port) != ports::OK) {
      NODE_LOG(Warning, "Unexpected MergePortEvent from peer %s for unknown port %s",
               fromNode.ToString().c_str(), event->port_name().ToString().c_str());
      DropPeer(fromNode);
      return;
    }
    bool expected = false;
    {
      detail::MutexAutoLock lock(mStateLock);
      if (std::vector<PortRef>* merges = mState.mPendingMerges.Get(fromNode)) {
        for (auto it = merges->begin(); it != merges->end();) {
          if (it->name() == event->port_name()) {
            // Erasing the entry makes the permission good for one merge: a second event for the
            // same port is unexpected and drops the peer.
            it = merges->erase(it);
            expected = true;
          } else {
            ++it;
          }
        }
        if (merges->empty()) mState.mPendingMerges.Remove(fromNode);
      }
    }
    if (!expected) {
      NODE_LOG(Warning, "Unexpected MergePortEvent from peer %s for port %s",
               fromNode.ToString().c_str(), event->port_name().ToString().c_str());
      DropPeer(fromNode);
      return;
    }
  }
  if (event->type() == EventType::kUserMessage) {
    // A node hands over only ports it refers to itself.
    const auto& user = static_cast<const UserMessageEvent&>(*event);
    for (size_t i = 0; i < user.num_ports(); ++i) {
      if (user.port_descriptors()[i].referring_node_name != fromNode) {
        NODE_LOG(Warning, "UserMessage from peer %s hands over a port of node %s",
                 fromNode.ToString().c_str(),
                 user.port_descriptors()[i].referring_node_name.ToString().c_str());
        DropPeer(fromNode);
        return;
      }
    }
  }
  (void)mNode.DeliverEvent(fromNode, std::move(event));  // the node handles its own faults
}

// The broker creates a pipe and gives each side one end along with the other's name and process
// id, so the two can talk directly from then on. Nodes other than the broker ignore the request.
void NodeController::OnRequestIntroduction(const NodeName& aFromNode, const NodeName& aName) {
  if (!IsBroker()) return;
  RefPtr<PeerChannel> requester, introduced;
  {
    detail::MutexAutoLock lock(mStateLock);
    if (RefPtr<PeerChannel>* found = mState.mPeers.Get(aFromNode)) requester = *found;
    if (RefPtr<PeerChannel>* found = mState.mPeers.Get(aName)) introduced = *found;
  }
  if (!requester || !aName.IsValid()) {
    NODE_LOG(Warning, "Invalid OnRequestIntroduction message from node %s",
             aFromNode.ToString().c_str());
    DropPeer(aFromNode);
    return;
  }
  IPC::ChannelHandle forRequester, forIntroduced;
  // The pipe is created last, once the target is known and is not the requester itself, so a
  // refused request leaves no handles behind.
  if (introduced && aName != aFromNode && mKind->mCreateRawPipe(&forRequester, &forIntroduced)) {
    requester->Introduce(Introduction{aName, std::move(forRequester), requester->OtherPid(),
                                      introduced->OtherPid()});
    introduced->Introduce(Introduction{aFromNode, std::move(forIntroduced),
                                       introduced->OtherPid(), requester->OtherPid()});
    return;
  }
  NODE_LOG(Warning, "Rejecting introduction request from '%s' for unknown peer '%s'",
           aFromNode.ToString().c_str(), aName.ToString().c_str());
  // The empty handle is the refusal. The requester must hear of it, as OnIntroduction then
  // discards the queued messages and drops the ports of that node.
  requester->Introduce(
      Introduction{aName, IPC::ChannelHandle(), requester->OtherPid(), base::kInvalidProcessId});
}

void NodeController::OnIntroduction(const NodeName& aFromNode, Introduction& aIntroduction) {
  if (aFromNode != ports::kBrokerNodeName) {
    NODE_LOG(Warning, "Introduction received from non-broker node");
    DropPeer(aFromNode);
    return;
  }
  const NodeName name = aIntroduction.mName;
  // An empty handle is the broker's refusal; an own, broker or invalid name could not be filed as
  // a new peer.
  if (!aIntroduction.mHandle || !mKind->mIsValidHandle(aIntroduction.mHandle.get()) ||
      !name.IsValid() || name == mName || name == ports::kBrokerNodeName) {
    NODE_LOG(Warning, "Could not be introduced to peer %s", name.ToString().c_str());
    // Cleaning up under this node's own name or the broker's would drop ports that have nothing to
    // do with the failed introduction.
    if (name != mName && name != ports::kBrokerNodeName) {
      // The queue goes first: a message sent from now on asks for a new introduction instead of
      // joining a queue that is about to be thrown away.
      {
        detail::MutexAutoLock lock(mStateLock);
        mState.mPendingMessages.Remove(name);
      }
      (void)mNode.DropAllPortsOfNode(name);  // always OK
    }
    return;
  }
  RefPtr<IPC::Channel> channel = IPC::Channel::Create(
      std::move(aIntroduction.mHandle), IPC::ChannelHandleMode::kNoHandles, aIntroduction.mOtherPid);
  if (!channel) return;
  RefPtr<PeerChannel> peer(new PeerChannel(name, channel, this, aIntroduction.mOtherPid));
  bool known = false;
  {
    detail::MutexAutoLock lock(mStateLock);
    // Two nodes may ask for each other at about the same time, and the broker answers both
    // requests. The first introduction stays, and the channel of the second is closed below.
    known = mState.mPeers.Get(name) != nullptr;
    if (!known) {
      // The peer is filed and its queue handed over in one hold of the lock. If the lock were
      // released in between, another thread could find the peer and send a newer message ahead of
      // the queued ones.
      mState.mPeers.Put(name, peer);
      std::deque<std::unique_ptr<IPC::Message>> pending;
      if (mState.mPendingMessages.Remove(name, &pending)) {
        // Sending on a peer channel never blocks.
        for (auto& message : pending) peer->SendEventMessage(std::move(message));
      }
    }
  }
  if (known) {
    peer->Close();
    return;
  }
  peer->Start();
}

// News of a dead proxy travels from its node to the broker and from there to the others. The
// broker therefore accepts it only from the node it concerns, and other nodes only from the
// broker. Each receiver then drops its ports whose peer was that proxy.
void NodeController::OnDeadProxy(const NodeName& aFromNode, const NodeName& aNode,
                                 const PortName& aPort) {
  if (!aNode.IsValid() || !aPort.IsValid()) {
    NODE_LOG(Warning, "DeadProxy with invalid name");
    DropPeer(aFromNode);
    return;
  }
  if (IsBroker()) {
    if (aFromNode != aNode) {
      NODE_LOG(Warning, "DeadProxy received from incorrect node");
      DropPeer(aFromNode);
      return;
    }
    BroadcastDeadProxy(aNode, aPort);
  } else if (aFromNode != ports::kBrokerNodeName) {
    NODE_LOG(Warning, "DeadProxy received from non-broker node");
    DropPeer(aFromNode);
    return;
  }
  (void)mNode.DropPortsWithPeer(aNode, aPort);  // always OK
}

// Completes an InviteChild: aFromNode is still the invite's temporary name and aRealName the one
// the child chose. The channel moves from the invites to the peers, and the port kept with the
// invite is merged with the child's initial port.
void NodeController::OnAcceptInvite(const NodeName& aFromNode, const NodeName& aRealName,
                                    const PortName& aInitialPort) {
  if (!IsBroker()) {
    NODE_LOG(Warning, "Ignoring AcceptInvite message as non-broker");
    return;
  }
  if (aRealName == ports::kBrokerNodeName || !aRealName.IsValid() || !aInitialPort.IsValid()) {
    NODE_LOG(Warning, "Invalid name in AcceptInvite message");
    DropPeer(aFromNode);
    return;
  }
  Invite invite;
  bool ok = false;
  {
    detail::MutexAutoLock lock(mStateLock);
    // The invite is removed even when the real name turns out to be taken, so one invite cannot be
    // accepted twice. In that case the local copy is all that is left of it.
    if (mState.mInvites.Remove(aFromNode, &invite) && !mState.mPeers.Get(aRealName)) {
      // Must precede the merge below, which sends to aRealName: the broker drops messages to a
      // node it has no peer for.
      mState.mPeers.Put(aRealName, invite.mChannel);
      ok = true;
    }
  }
  if (!ok) {
    NODE_LOG(Warning, "Invalid AcceptInvite message from node %s", aFromNode.ToString().c_str());
    if (invite.mChannel) {
      // The invite is gone from the table already; close what it held.
      invite.mChannel->Close();
      if (invite.mToMerge.is_valid()) (void)mNode.ClosePort(invite.mToMerge);
    }
    DropPeer(aFromNode);
    return;
  }
  // The channel was created under the temporary name. It has to carry the name it is now filed
  // under, because the tables are searched by node name.
  invite.mChannel->SetName(aRealName);
  // A port that was closed meanwhile has nothing left to merge.
  (void)mNode.MergePortWithRemote(invite.mToMerge, aRealName, aInitialPort);
}

void NodeController::OnPeerChannelError(const NodeName& aFromNode) { DropPeer(aFromNode); }

// ---- dropping peers ----------------------------------------------------------------------------

void NodeController::PostDropPeer(const NodeName& aNode) {
  if (!mIOTarget) return;
  // The task's own reference keeps the controller alive until the drop has run.
  RefPtr<NodeController> self(this);
  NodeName node = aNode;
  (void)mIOTarget->Dispatch(  // fails only once the I/O thread is gone
      NewRunnableFunction("NodeController::DropPeer", [self, node] { self->DropPeer(node); }),
      bqIEventTarget::DISPATCH_NORMAL);
}

// Removes all that is known of the node in one hold of the lock, then closes it outside, since
// closing can call back in. The name may be a peer, an invite or just a node with queued messages;
// whatever is not found stays empty and is skipped, so dropping a node again closes nothing twice.
void NodeController::DropPeer(const NodeName& aNode) {
  MessageChannel::ErrorNotifyBatch batch;
  RefPtr<PeerChannel> peer;
  Invite invite;
  std::vector<PortRef> merges;
  bool hadPeer, hadInvite;
  {
    detail::MutexAutoLock lock(mStateLock);
    hadPeer = mState.mPeers.Remove(aNode, &peer);
    mState.mPendingMessages.Remove(aNode);
    hadInvite = mState.mInvites.Remove(aNode, &invite);
    mState.mPendingMerges.Remove(aNode, &merges);
  }
  (void)hadPeer;
  (void)hadInvite;
  // Without a peer the pid is logged as 4294967295, which is 0xFFFFFFFF.
  NODE_LOG(Info, "Dropping Peer %s (pid: %lu)", aNode.ToString().c_str(),
           (unsigned long)(peer ? uint32_t(peer->OtherPid()) : 0xFFFFFFFFu));
  if (peer) peer->Close();
  if (invite.mChannel) invite.mChannel->Close();
  if (invite.mToMerge.is_valid()) (void)mNode.ClosePort(invite.mToMerge);  // may be gone
  for (auto& port : merges) (void)mNode.ClosePort(port);                   // may be gone
  (void)mNode.DropAllPortsOfNode(aNode);                                    // always OK
}

// ---- tests -------------------------------------------------------------------------------------

void NodeController::AddPeerForTesting(const NodeName& aName, PeerChannel* aPeer) {
  // Only fills the table: the channel is not started and queued messages are not sent. The peer
  // must be dropped again before the controller is destroyed, or the destructor's assert fires.
  detail::MutexAutoLock lock(mStateLock);
  mState.mPeers.Put(aName, RefPtr<PeerChannel>(aPeer));
}

// Gives null for an unknown name; invites are not searched.
RefPtr<PeerChannel> NodeController::GetPeerForTesting(const NodeName& aName) {
  detail::MutexAutoLock lock(mStateLock);
  RefPtr<PeerChannel>* found = mState.mPeers.Get(aName);
  return found ? *found : RefPtr<PeerChannel>();
}

}  // namespace halvane::ipc

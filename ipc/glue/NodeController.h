// The one object per process that joins the process's port node to the other processes: it is
// the node's host, keeps one peer channel per connected process, turns port events into control
// messages and back, and offers the port operations IPC actors use. The parent's controller is
// the broker (node 1.1): it invites the children it launches, introduces them to each other on
// request and relays the messages that carry handles between them. Log module "NodeController";
// every line begins with "[<node name>]: ".
#ifndef IPC_GLUE_NODECONTROLLER_H_
#define IPC_GLUE_NODECONTROLLER_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "ipc/duvurova/src/common/Channel.h"
#include "ipc/duvurova/src/common/Message.h"
#include "ipc/duvurova/src/ports/Event.h"
#include "ipc/duvurova/src/ports/Node.h"
#include "ipc/glue/PeerChannel.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqEntryHashTable.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::ipc {

using ports::PortRef;

class NodeController;

// Stored as a port's user data; told whenever the node reports a status change of the port.
class PortObserver : public ports::UserData {
 public:
  virtual void OnPortStatusChanged() = 0;
};

// A port this process holds: closing it (or destroying it) closes the port on the node.
class OwnedPort {
 public:
  OwnedPort() = default;
  OwnedPort(PortRef aPort, RefPtr<NodeController> aController);
  OwnedPort(OwnedPort&& aOther) noexcept;
  OwnedPort& operator=(OwnedPort&& aOther) noexcept;
  OwnedPort(const OwnedPort&) = delete;
  OwnedPort& operator=(const OwnedPort&) = delete;
  ~OwnedPort() { Reset(); }

  bool IsValid() const { return mValid; }
  const PortRef& Port() const { return mPort; }
  const ports::PortName& Name() const { return mPort.name(); }
  NodeController* Controller() const { return mController; }
  // Hands the port out unclosed; the owned port is empty afterwards.
  PortRef Release();
  // Closes the port when valid.
  void Reset();

 private:
  bool mValid = false;
  PortRef mPort;
  RefPtr<NodeController> mController;
};

// An owned port riding on an IPC::Message until the channel's link hands it to the node.
class OwnedPortAttachment final : public IPC::Message::AttachedPort {
 public:
  explicit OwnedPortAttachment(OwnedPort aPort) : mPort(std::move(aPort)) {}
  OwnedPort Take() { return std::move(mPort); }

 private:
  OwnedPort mPort;
};

// The payload of a user message: the IPC message that travels.
class MessagePayload final : public ports::UserMessagePayload {
 public:
  explicit MessagePayload(std::unique_ptr<IPC::Message> aMessage) : mMessage(std::move(aMessage)) {}
  bool WillBeRoutedExternally(ports::UserMessageEvent&) override { return true; }
  size_t GetSerializedSize() const override { return mMessage ? mMessage->size() : 0; }
  std::unique_ptr<IPC::Message> TakeMessage() { return std::move(mMessage); }
  IPC::Message* message() const { return mMessage.get(); }

 private:
  std::unique_ptr<IPC::Message> mMessage;
};

// The hash of a 128-bit name used by the controller's tables.
bqEntryHashNumber HashNodeName(const ports::Name& aName);

// A table keyed by node name over bqEntryHashTable: entries own their values, clearing an entry
// releases what it holds.
template <class V>
class NodeTable {
 public:
  NodeTable() : mTable(&sOps, sizeof(Entry)) {}
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  V* Get(const ports::Name& aName) const {
    auto* entry = static_cast<Entry*>(mTable.Lookup(&aName));
    return entry ? &entry->mValue : nullptr;
  }
  // The entry for the name, created with a default value when absent (*aCreated says which).
  V& GetOrInsert(const ports::Name& aName, bool* aCreated = nullptr) {
    bqEntryHashTable::SlotHandle slot = mTable.AddInfallible(&aName);
    if (aCreated) *aCreated = !slot.HasEntry();
    if (!slot.HasEntry()) {
      slot.FillSlot();
      new (slot.Entry()) Entry{aName, V()};
    }
    return static_cast<Entry*>(slot.Entry())->mValue;
  }
  // Replaces (releasing the old value) or inserts.
  void Put(const ports::Name& aName, V aValue) { GetOrInsert(aName) = std::move(aValue); }
  // Moves the value out and removes the entry; false when absent.
  bool Remove(const ports::Name& aName, V* aOut = nullptr) {
    auto* entry = static_cast<Entry*>(mTable.Lookup(&aName));
    if (!entry) return false;
    if (aOut) *aOut = std::move(entry->mValue);
    mTable.RemoveKey(&aName);
    return true;
  }
  bool IsEmpty() const { return mTable.EntryCount() == 0; }
  uint32_t Count() const { return mTable.EntryCount(); }
  template <class F>
  void ForEach(F&& aFunction) {
    for (bqEntryHashTable::Iterator iter(&mTable); !iter.Done(); iter.Next()) {
      auto* entry = static_cast<Entry*>(iter.Get());
      aFunction(entry->mKey, entry->mValue);
    }
  }
  void Clear() { mTable.ClearEntries(); }

 private:
  struct Entry {
    ports::Name mKey;
    V mValue;
  };
  static bqEntryHashNumber HashKey(const void* aKey) {
    return HashNodeName(*static_cast<const ports::Name*>(aKey));
  }
  static bool Match(const void* aEntry, const void* aKey) {
    return static_cast<const Entry*>(aEntry)->mKey == *static_cast<const ports::Name*>(aKey);
  }
  static void Move(bqEntryHashTable*, const void* aFrom, void* aTo) {
    auto* from = const_cast<Entry*>(static_cast<const Entry*>(aFrom));
    new (aTo) Entry{from->mKey, std::move(from->mValue)};
    from->~Entry();
  }
  static void ClearEntry(bqEntryHashTable*, void* aEntry) { static_cast<Entry*>(aEntry)->~Entry(); }
  static constexpr bqEntryHashTableOps sOps = {HashKey, Match, Move, ClearEntry, nullptr};

  mutable bqEntryHashTable mTable;
};

class NodeController final : public ports::NodeHost, public PeerChannelListener {
 public:
  // The process-wide controller, or null before start and after clean-up.
  static RefPtr<NodeController> GetSingleton();

  // I/O thread, in the parent.
  static void StartAsBroker(const IPC::Channel::ChannelKind* aKind);
  // I/O thread, in a child: the child's end of the initial pipe to the parent (empty when the
  // handle gives no channel).
  static OwnedPort StartAsChild(IPC::ChannelHandle aHandle, int32_t aParentPid);
  // I/O thread shutdown.
  static void CleanUp();

  // I/O thread, in the parent, once per child launch.
  bool InviteChild(std::weak_ptr<PeerChannelHost> aHost, IPC::ChannelHandle* aClientHandle,
                   OwnedPort* aInitialPort, RefPtr<PeerChannel>* aPeer);

  // Any thread.
  std::pair<OwnedPort, OwnedPort> CreateOwnedPortPair();
  PortRef GetPort(const ports::PortName& aName);
  void AttachPortObserver(const PortRef& aPort, std::shared_ptr<PortObserver> aObserver);
  // aPorts travel with the message. True also when the peer is closed (nothing is sent).
  bool SendUserMessage(const PortRef& aPort, std::unique_ptr<IPC::Message> aMessage,
                       std::vector<OwnedPort> aPorts = {});
  // False when the peer is closed; true otherwise, with *aMessage empty when none is ready.
  bool GetMessage(const PortRef& aPort, std::unique_ptr<IPC::Message>* aMessage,
                  std::vector<OwnedPort>* aPorts = nullptr);

  ports::Node& GetNode() { return mNode; }
  const NodeName& GetNodeName() const { return mName; }
  bool IsBroker() const { return mName == ports::kBrokerNodeName; }

  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override;

  // The event messages of the node protocol, exposed for the decoders' tests and fuzzers.
  std::unique_ptr<IPC::Message> SerializeEventMessage(std::unique_ptr<ports::Event> aEvent,
                                                      const NodeName* aRelayTarget);
  std::unique_ptr<ports::Event> DeserializeEventMessage(std::unique_ptr<IPC::Message> aMessage,
                                                        NodeName* aRelayTarget);

  // The listener of peer channels (I/O thread).
  void OnEventMessage(const NodeName& aFromNode, std::unique_ptr<IPC::Message> aMessage) override;
  void OnDeadProxy(const NodeName& aFromNode, const NodeName& aNode,
                   const PortName& aPort) override;
  void OnIntroduction(const NodeName& aFromNode, Introduction& aIntroduction) override;
  void OnRequestIntroduction(const NodeName& aFromNode, const NodeName& aName) override;
  void OnAcceptInvite(const NodeName& aFromNode, const NodeName& aRealName,
                      const PortName& aInitialPort) override;
  void OnPeerChannelError(const NodeName& aFromNode) override;

  // A controller that is not the process's own, for tests and fuzzers: same name rules, not
  // installed as the singleton.
  static RefPtr<NodeController> CreateForTesting(const NodeName& aName,
                                                 const IPC::Channel::ChannelKind* aKind);
  // Tests and fuzzers: enter a peer channel under a name as if it had been introduced.
  void AddPeerForTesting(const NodeName& aName, PeerChannel* aPeer);
  RefPtr<PeerChannel> GetPeerForTesting(const NodeName& aName);
  // Closes every peer and invite as clean-up does, without touching the singleton.
  void ShutdownForTesting() { DoShutdown(); }

 private:
  struct Invite {
    RefPtr<PeerChannel> mChannel;
    PortRef mToMerge;
  };
  struct State {
    NodeTable<RefPtr<PeerChannel>> mPeers;
    NodeTable<std::deque<std::unique_ptr<IPC::Message>>> mPendingMessages;
    NodeTable<Invite> mInvites;
    NodeTable<std::vector<PortRef>> mPendingMerges;
  };

  NodeController(const NodeName& aName, const IPC::Channel::ChannelKind* aKind);
  ~NodeController() override;

  // The host of the node.
  void SendEventToNode(const NodeName& aNode, std::unique_ptr<ports::Event> aEvent) override;
  void AnnounceDeadProxy(const PortName& aPort) override;
  void NotifyPortStatus(const PortRef& aPort) override;
  void EnsureRemoteNode(const NodeName& aNode) override;

  void SendToRemote(const NodeName& aNode, std::unique_ptr<ports::Event> aEvent);
  void BroadcastDeadProxy(const NodeName& aOrigin, const PortName& aPort);
  // I/O thread.
  void DropPeer(const NodeName& aNode);
  void PostDropPeer(const NodeName& aNode);
  void DoShutdown();

  std::atomic<uint64_t> mRefCnt{0};
  const NodeName mName;
  ports::Node mNode;
  const IPC::Channel::ChannelKind* const mKind;
  RefPtr<bqISerialEventTarget> mIOTarget;

  halvane::detail::MutexImpl mStateLock;
  State mState;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_NODECONTROLLER_H_

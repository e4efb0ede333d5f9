// The events ports exchange, within a node or between nodes, and their byte encoding: a 48-byte
// header {kind, padding, destination port, sending port, control number} and the kind's data,
// little-endian throughout.
#ifndef IPC_DUVUROVA_SRC_PORTS_EVENT_H_
#define IPC_DUVUROVA_SRC_PORTS_EVENT_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "ipc/duvurova/src/ports/Name.h"

namespace halvane::ipc::ports {

// These values are part of the encoding, so renumbering one breaks the exchange with other nodes.
// A new kind also needs a case in Node::HandleEvent and, if its order matters, in
// Node::DeliverEvent.
enum class EventType : uint32_t {
  kUserMessage = 0,
  kPortAccepted = 1,  // "PortAdopted"
  kObserveProxy = 2,  // "ProxyNotice"
  kObserveProxyAck = 3,
  kObserveClosure = 4,
  kMergePort = 5,
  kUserMessageReadAckRequest = 6,
  kUserMessageReadAck = 7,
  kUpdatePreviousPeer = 8,
};

// The kind takes 4 bytes, the padding 4, the two names 16 each and the control number 8: 4 + 4 +
// 16 + 16 + 8 = 48.
inline constexpr size_t kEventHeaderSize = 48;
// Four names take 64 bytes and three sequence numbers 24, which leaves 8 of the 96 for the closed
// flag and padding.
inline constexpr size_t kPortDescriptorSize = 96;

// The state a moved port takes to its new node.
struct PortDescriptor {
  // The other end of the pipe, which the new port takes over as its own peer.
  NodeName peer_node_name;
  PortName peer_port_name;
  // The port left behind as a proxy. The new port expects its first events from here and sends its
  // acceptance here.
  NodeName referring_node_name;
  PortName referring_port_name;
  uint64_t next_sequence_num_to_send = 0;
  // The first number not yet read. Messages still queued at the old port follow later by way of
  // the proxy.
  uint64_t next_sequence_num_to_receive = 0;
  // Used together with peer_closed: the last number the closed peer sent, so that the new port
  // knows when it has read everything.
  uint64_t last_sequence_num_to_receive = 0;
  bool peer_closed = false;
};

// An event has one owner at a time and is handed on as unique_ptr<Event>, hence the virtual
// destructor and the ban on copying. A relaying port rewrites the port name, sending port and
// control number in place and sends the same object on.
class Event {
 public:
  virtual ~Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  EventType type() const { return mType; }
  const PortName& port_name() const { return mPortName; }
  void set_port_name(const PortName& aName) { mPortName = aName; }
  const PortName& from_port() const { return mFromPort; }
  void set_from_port(const PortName& aName) { mFromPort = aName; }
  uint64_t control_sequence_num() const { return mControlSequenceNum; }
  void set_control_sequence_num(uint64_t aNum) { mControlSequenceNum = aNum; }

  // 48 plus the kind's data size.
  size_t GetSerializedSize() const;
  // Into a buffer of exactly GetSerializedSize() bytes.
  void Serialize(void* aBuffer) const;

  // A new event, or null for a buffer that is too short, of a kind above 8, or too short for
  // what its kind claims.
  static std::unique_ptr<Event> Deserialize(const void* aBuffer, size_t aLength);

 protected:
  Event(EventType aType, const PortName& aPortName, const PortName& aFromPort,
        uint64_t aControlSequenceNum)
      : mType(aType),
        mPortName(aPortName),
        mFromPort(aFromPort),
        mControlSequenceNum(aControlSequenceNum) {}

  // Must equal the number of bytes SerializeData writes, since the buffer's size is worked out
  // from it.
  virtual size_t GetSerializedDataSize() const = 0;
  virtual void SerializeData(uint8_t* aData) const = 0;

 private:
  // Has no setter. Node casts an event to its class on the strength of this tag alone, so a
  // constructor must pass the tag that belongs to its class.
  EventType mType;
  PortName mPortName;
  // Together with the sending node this picks the stream whose control numbers must arrive in
  // sequence.
  PortName mFromPort;
  // Starts again at 1 when a port gets a new peer. kInvalidSequenceNum marks an event that is
  // handled outside the order, or a number still to be filled in.
  uint64_t mControlSequenceNum;
};

class UserMessageEvent;

// What a user message carries: an IPC message, or a test's stand-in.
class UserMessagePayload {
 public:
  virtual ~UserMessagePayload() = default;
  // The event is about to leave the node: ports the payload holds move into the event's port list.
  virtual bool WillBeRoutedExternally(UserMessageEvent& aEvent) = 0;
  virtual size_t GetSerializedSize() const = 0;
};

// ports()[i] and port_descriptors()[i] belong to the same port, so the two lists must have equal
// length. On the sending side a descriptor is filled in when the message leaves the node, by
// Node::ConvertToProxy.
class UserMessageEvent final : public Event {
 public:
  explicit UserMessageEvent(size_t aNumPorts);
  ~UserMessageEvent() override;

  uint64_t sequence_num() const { return mSequenceNum; }
  void set_sequence_num(uint64_t aNum) { mSequenceNum = aNum; }

  size_t num_ports() const { return mPorts.size(); }
  // Points into the vector, so it goes stale when the number of ports changes.
  PortDescriptor* port_descriptors() { return mDescriptors.data(); }
  const PortDescriptor* port_descriptors() const { return mDescriptors.data(); }
  PortName* ports() { return mPorts.data(); }
  const PortName* ports() const { return mPorts.data(); }
  void ReservePorts(size_t aNumPorts);

  void AttachPayload(std::unique_ptr<UserMessagePayload> aPayload) { mPayload = std::move(aPayload); }
  // Leaves the event without a payload: payload() is null afterwards.
  std::unique_ptr<UserMessagePayload> TakePayload() { return std::move(mPayload); }
  UserMessagePayload* payload() const { return mPayload.get(); }
  bool NotifyWillBeRoutedExternally();
  // The payload's serialized size, 0 without one.
  size_t GetSizeIfSerialized() const;
  // The size a receive queue counts for this message, taken from the payload before the queue's
  // lock is held.
  size_t queued_size() const { return mQueuedSize; }
  void set_queued_size(size_t aSize) { mQueuedSize = aSize; }

  static std::unique_ptr<UserMessageEvent> DeserializeData(const PortName& aPortName,
                                                           const PortName& aFromPort,
                                                           uint64_t aControlSequenceNum,
                                                           const uint8_t* aData, size_t aLength);

 private:
  size_t GetSerializedDataSize() const override;
  void SerializeData(uint8_t* aData) const override;

  // 0 means not numbered yet. The sending port stamps 1 or higher, a proxy keeps the stamp, and
  // Node::GetMessage puts it back to 0 so that the event can be sent again.
  uint64_t mSequenceNum = 0;
  size_t mQueuedSize = 0;
  std::vector<PortDescriptor> mDescriptors;
  std::vector<PortName> mPorts;
  std::unique_ptr<UserMessagePayload> mPayload;
};

// Goes from the node that took in a moved port to the proxy left behind. It has no control number,
// and Node::DeliverEvent handles it at once.
class PortAcceptedEvent final : public Event {
 public:
  explicit PortAcceptedEvent(const PortName& aPortName)
      : Event(EventType::kPortAccepted, aPortName, kInvalidPortName, kInvalidSequenceNum) {}

 private:
  size_t GetSerializedDataSize() const override { return 0; }
  void SerializeData(uint8_t*) const override {}
};

// Names a proxy and the port behind it. Ports pass the event on until it reaches the one whose
// peer is that proxy, which can then skip it.
class ObserveProxyEvent final : public Event {
 public:
  ObserveProxyEvent(const PortName& aPortName, const PortName& aFromPort, uint64_t aControlNum,
                    const NodeName& aProxyNode, const PortName& aProxyPort,
                    const NodeName& aTargetNode, const PortName& aTargetPort)
      : Event(EventType::kObserveProxy, aPortName, aFromPort, aControlNum),
        mProxyNodeName(aProxyNode),
        mProxyPortName(aProxyPort),
        mProxyTargetNodeName(aTargetNode),
        mProxyTargetPortName(aTargetPort) {}

  const NodeName& proxy_node_name() const { return mProxyNodeName; }
  const PortName& proxy_port_name() const { return mProxyPortName; }
  const NodeName& proxy_target_node_name() const { return mProxyTargetNodeName; }
  const PortName& proxy_target_port_name() const { return mProxyTargetPortName; }

 private:
  // Four names of 16 bytes each.
  size_t GetSerializedDataSize() const override { return 64; }
  void SerializeData(uint8_t* aData) const override;

  NodeName mProxyNodeName;
  PortName mProxyPortName;
  NodeName mProxyTargetNodeName;
  PortName mProxyTargetPortName;
};

// The four kinds whose data is one sequence number.
class SequenceNumEvent : public Event {
 public:
  uint64_t number() const { return mNumber; }
  void set_number(uint64_t aNumber) { mNumber = aNumber; }

 protected:
  SequenceNumEvent(EventType aType, const PortName& aPortName, const PortName& aFromPort,
                   uint64_t aControlNum, uint64_t aNumber)
      : Event(aType, aPortName, aFromPort, aControlNum), mNumber(aNumber) {}

 private:
  // With the header this makes 56 bytes in all.
  size_t GetSerializedDataSize() const override { return 8; }
  void SerializeData(uint8_t* aData) const override;
  uint64_t mNumber;
};

// Carries the last number sent by way of the proxy; once that one has been passed on, the proxy
// can go. kInvalidSequenceNum tells the proxy to ask again.
class ObserveProxyAckEvent final : public SequenceNumEvent {
 public:
  ObserveProxyAckEvent(const PortName& aPortName, const PortName& aFromPort, uint64_t aControlNum,
                       uint64_t aLastSequenceNum)
      : SequenceNumEvent(EventType::kObserveProxyAck, aPortName, aFromPort, aControlNum,
                         aLastSequenceNum) {}
  uint64_t last_sequence_num() const { return number(); }
};

class ObserveClosureEvent final : public SequenceNumEvent {
 public:
  ObserveClosureEvent(const PortName& aPortName, const PortName& aFromPort, uint64_t aControlNum,
                      uint64_t aLastSequenceNum)
      : SequenceNumEvent(EventType::kObserveClosure, aPortName, aFromPort, aControlNum,
                         aLastSequenceNum) {}
  uint64_t last_sequence_num() const { return number(); }
  // Needed because a receiving port turns the event it got into its own closure and sends that on.
  void set_last_sequence_num(uint64_t aNum) { set_number(aNum); }
};

class UserMessageReadAckRequestEvent final : public SequenceNumEvent {
 public:
  UserMessageReadAckRequestEvent(const PortName& aPortName, const PortName& aFromPort,
                                 uint64_t aControlNum, uint64_t aNumToAck)
      : SequenceNumEvent(EventType::kUserMessageReadAckRequest, aPortName, aFromPort, aControlNum,
                         aNumToAck) {}
  uint64_t sequence_num_to_acknowledge() const { return number(); }
};

// Covers all numbers up to the one given, so a higher acknowledgement makes the lower ones
// superfluous.
class UserMessageReadAckEvent final : public SequenceNumEvent {
 public:
  UserMessageReadAckEvent(const PortName& aPortName, const PortName& aFromPort,
                          uint64_t aControlNum, uint64_t aAcked)
      : SequenceNumEvent(EventType::kUserMessageReadAck, aPortName, aFromPort, aControlNum,
                         aAcked) {}
  uint64_t sequence_num_acknowledged() const { return number(); }
};

class MergePortEvent final : public Event {
 public:
  MergePortEvent(const PortName& aPortName, const PortName& aNewPortName,
                 const PortDescriptor& aDescriptor)
      : Event(EventType::kMergePort, aPortName, kInvalidPortName, kInvalidSequenceNum),
        mNewPortName(aNewPortName),
        mDescriptor(aDescriptor) {}

  const PortName& new_port_name() const { return mNewPortName; }
  const PortDescriptor& new_port_descriptor() const { return mDescriptor; }

 private:
  // A 16-byte name and the 96-byte descriptor are 112, so the whole event has 160 bytes.
  size_t GetSerializedDataSize() const override { return 16 + kPortDescriptorSize; }
  void SerializeData(uint8_t* aData) const override;

  PortName mNewPortName;
  PortDescriptor mDescriptor;
};

// Tells a port who sends to it from now on. It closes the old stream; the new sender's control
// numbers begin at 1.
class UpdatePreviousPeerEvent final : public Event {
 public:
  UpdatePreviousPeerEvent(const PortName& aPortName, const PortName& aFromPort,
                          uint64_t aControlNum, const NodeName& aNewNode,
                          const PortName& aNewPort)
      : Event(EventType::kUpdatePreviousPeer, aPortName, aFromPort, aControlNum),
        mNewNodeName(aNewNode),
        mNewPortName(aNewPort) {}

  const NodeName& new_node_name() const { return mNewNodeName; }
  const PortName& new_port_name() const { return mNewPortName; }

 private:
  size_t GetSerializedDataSize() const override { return 32; }
  void SerializeData(uint8_t* aData) const override;

  NodeName mNewNodeName;
  PortName mNewPortName;
};

}  // namespace halvane::ipc::ports

#endif  // IPC_DUVUROVA_SRC_PORTS_EVENT_H_

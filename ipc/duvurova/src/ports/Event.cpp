/*
 * Turns port events into bytes and back. Serialize writes a common header and lets the event's own
 * SerializeData add what follows; Deserialize reads that header, picks the event class by its type
 * number and checks the length before reading the data. Numbers are stored low byte first at fixed
 * offsets. Writer and reader share no description of the layout, so an offset changed on one side
 * has to be changed on the other. Data that is too short or of an unknown type gives null, while
 * sizes that cannot be represented when writing stop the program.
 */
#include "ipc/duvurova/src/ports/Event.h"

#include <string.h>

#include "platform/hlvglue/Assertions.h"

namespace halvane::ipc::ports {

namespace {

// Writes byte by byte, so neither the host's byte order nor the alignment of aAt matters:
// 0x11223344 becomes 44 33 22 11.
void Put32(uint8_t* aAt, uint32_t aValue) {
  for (int i = 0; i < 4; ++i) {
    aAt[i] = uint8_t(aValue >> (8 * i));
  }
}

void Put64(uint8_t* aAt, uint64_t aValue) {
  for (int i = 0; i < 8; ++i) {
    aAt[i] = uint8_t(aValue >> (8 * i));
  }
}

// Begins with the highest byte and shifts it up as lower ones follow: 44 33 22 11 gives 0x11,
// 0x1122, 0x112233 and then 0x11223344.
uint32_t Get32(const uint8_t* aAt) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | aAt[i];
  }
  return value;
}

uint64_t Get64(const uint8_t* aAt) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | aAt[i];
  }
  return value;
}

// A name takes 16 bytes, which is where the steps of 16 in the offsets below come from.
void PutName(uint8_t* aAt, const Name& aName) {
  Put64(aAt, aName.first);
  Put64(aAt + 8, aName.second);
}

Name GetName(const uint8_t* aAt) { return Name(Get64(aAt), Get64(aAt + 8)); }

// Fills 96 bytes: four names (64), three sequence numbers (24), one flag byte and seven of
// padding. kPortDescriptorSize is the step from one descriptor to the next, so it has to agree
// with this layout.
void PutDescriptor(uint8_t* aAt, const PortDescriptor& aDescriptor) {
  PutName(aAt, aDescriptor.peer_node_name);
  PutName(aAt + 16, aDescriptor.peer_port_name);
  PutName(aAt + 32, aDescriptor.referring_node_name);
  PutName(aAt + 48, aDescriptor.referring_port_name);
  Put64(aAt + 64, aDescriptor.next_sequence_num_to_send);
  Put64(aAt + 72, aDescriptor.next_sequence_num_to_receive);
  Put64(aAt + 80, aDescriptor.last_sequence_num_to_receive);
  aAt[88] = aDescriptor.peer_closed ? 1 : 0;
  // Clears the padding so that old contents of the caller's buffer are not sent along.
  memset(aAt + 89, 0, 7);
}

// Does no length check; callers must have made sure that a whole descriptor is there. A flag byte
// other than 0 counts as closed, and the padding is ignored.
PortDescriptor GetDescriptor(const uint8_t* aAt) {
  PortDescriptor descriptor;
  descriptor.peer_node_name = GetName(aAt);
  descriptor.peer_port_name = GetName(aAt + 16);
  descriptor.referring_node_name = GetName(aAt + 32);
  descriptor.referring_port_name = GetName(aAt + 48);
  descriptor.next_sequence_num_to_send = Get64(aAt + 64);
  descriptor.next_sequence_num_to_receive = Get64(aAt + 72);
  descriptor.last_sequence_num_to_receive = Get64(aAt + 80);
  descriptor.peer_closed = aAt[88] != 0;
  return descriptor;
}

// Eight bytes of sequence number, four of port count and four zero bytes.
constexpr size_t kUserMessageHeaderSize = 16;
// Each port costs one descriptor plus one 16-byte name.
constexpr size_t kBytesPerPort = kPortDescriptorSize + 16;

}  // namespace

size_t Event::GetSerializedSize() const { return kEventHeaderSize + GetSerializedDataSize(); }

// Takes no length, so aBuffer must have room for GetSerializedSize() bytes.
void Event::Serialize(void* aBuffer) const {
  auto* out = static_cast<uint8_t*>(aBuffer);
  Put32(out, uint32_t(mType));
  // Written as zero and not looked at by Deserialize.
  Put32(out + 4, 0);
  PutName(out + 8, mPortName);
  PutName(out + 24, mFromPort);
  Put64(out + 40, mControlSequenceNum);
  SerializeData(out + kEventHeaderSize);
}

std::unique_ptr<Event> Event::Deserialize(const void* aBuffer, size_t aLength) {
  if (!aBuffer || aLength < kEventHeaderSize) {
    return nullptr;
  }
  const auto* in = static_cast<const uint8_t*>(aBuffer);
  uint32_t kind = Get32(in);
  PortName portName = GetName(in + 8);
  PortName fromPort = GetName(in + 24);
  uint64_t controlNum = Get64(in + 40);
  const uint8_t* data = in + kEventHeaderSize;
  // Cannot wrap below zero, because shorter input was turned away above.
  size_t dataLength = aLength - kEventHeaderSize;
  // The number comes from the input and may match no case; control then reaches the final return
  // of null. The length checks are lower bounds, so extra bytes at the end are accepted.
  switch (EventType(kind)) {
    case EventType::kUserMessage:
      return UserMessageEvent::DeserializeData(portName, fromPort, controlNum, data, dataLength);
    // Carries nothing beyond the header, so there is no length to check.
    case EventType::kPortAccepted: {
      auto event = std::make_unique<PortAcceptedEvent>(portName);
      event->set_from_port(fromPort);
      event->set_control_sequence_num(controlNum);
      return event;
    }
    case EventType::kObserveProxy:
      // Four names of 16 bytes each.
      if (dataLength < 64) {
        return nullptr;
      }
      return std::make_unique<ObserveProxyEvent>(portName, fromPort, controlNum, GetName(data),
                                                 GetName(data + 16), GetName(data + 32),
                                                 GetName(data + 48));
    case EventType::kObserveProxyAck:
      if (dataLength < 8) {
        return nullptr;
      }
      return std::make_unique<ObserveProxyAckEvent>(portName, fromPort, controlNum, Get64(data));
    case EventType::kObserveClosure:
      if (dataLength < 8) {
        return nullptr;
      }
      return std::make_unique<ObserveClosureEvent>(portName, fromPort, controlNum, Get64(data));
    case EventType::kMergePort: {
      if (dataLength < 16 + kPortDescriptorSize) {
        return nullptr;
      }
      auto event = std::make_unique<MergePortEvent>(portName, GetName(data),
                                                    GetDescriptor(data + 16));
      event->set_from_port(fromPort);
      event->set_control_sequence_num(controlNum);
      return event;
    }
    case EventType::kUserMessageReadAckRequest:
      if (dataLength < 8) {
        return nullptr;
      }
      return std::make_unique<UserMessageReadAckRequestEvent>(portName, fromPort, controlNum,
                                                              Get64(data));
    case EventType::kUserMessageReadAck:
      if (dataLength < 8) {
        return nullptr;
      }
      return std::make_unique<UserMessageReadAckEvent>(portName, fromPort, controlNum,
                                                       Get64(data));
    case EventType::kUpdatePreviousPeer:
      if (dataLength < 32) {
        return nullptr;
      }
      return std::make_unique<UpdatePreviousPeerEvent>(portName, fromPort, controlNum,
                                                       GetName(data), GetName(data + 16));
  }
  return nullptr;
}

// Names and control number start out invalid; DeserializeData sets them after construction.
UserMessageEvent::UserMessageEvent(size_t aNumPorts)
    : Event(EventType::kUserMessage, kInvalidPortName, kInvalidPortName, kInvalidSequenceNum) {
  ReservePorts(aNumPorts);
}

UserMessageEvent::~UserMessageEvent() = default;

// Gives both lists the same length and discards earlier contents. Serialization relies on equal
// lengths, because the size is computed from mPorts alone while the descriptors are written from
// their own list.
void UserMessageEvent::ReservePorts(size_t aNumPorts) {
  mDescriptors.assign(aNumPorts, PortDescriptor());
  mPorts.assign(aNumPorts, PortName());
}

// Without a payload there is nothing that could object, so the answer is true.
bool UserMessageEvent::NotifyWillBeRoutedExternally() {
  return mPayload ? mPayload->WillBeRoutedExternally(*this) : true;
}

// This is the payload's own size. GetSerializedDataSize counts just the sequence number, the port
// count and the ports.
size_t UserMessageEvent::GetSizeIfSerialized() const {
  return mPayload ? mPayload->GetSerializedSize() : 0;
}

size_t UserMessageEvent::GetSerializedDataSize() const {
  size_t perPorts = 0;
  size_t combined = 0;
  // A wrapped size would lead to a buffer too small for what SerializeData writes, so overflow
  // stops the program.
  if (__builtin_mul_overflow(mPorts.size(), kBytesPerPort, &perPorts) ||
      __builtin_add_overflow(perPorts, kUserMessageHeaderSize, &combined)) {
    HLV_STOP_("HLV_RELEASE_ASSERT(combined.isValid())");
  }
  return combined;
}

void UserMessageEvent::SerializeData(uint8_t* aData) const {
  // The count has 32 bits in the data, and a larger one would be cut off silently.
  if (mPorts.size() > UINT32_MAX) {
    HLV_STOP_(
        "HLV_RELEASE_ASSERT(mIsValid) (Invalid checked integer (division by zero or integer "
        "overflow))");
  }
  Put64(aData, mSequenceNum);
  Put32(aData + 8, uint32_t(mPorts.size()));
  Put32(aData + 12, 0);
  uint8_t* at = aData + kUserMessageHeaderSize;
  // All descriptors come first and then all names, not in pairs; DeserializeData reads them in the
  // same two passes.
  for (const PortDescriptor& descriptor : mDescriptors) {
    PutDescriptor(at, descriptor);
    at += kPortDescriptorSize;
  }
  for (const PortName& name : mPorts) {
    PutName(at, name);
    at += 16;
  }
}

std::unique_ptr<UserMessageEvent> UserMessageEvent::DeserializeData(const PortName& aPortName,
                                                                    const PortName& aFromPort,
                                                                    uint64_t aControlSequenceNum,
                                                                    const uint8_t* aData,
                                                                    size_t aLength) {
  if (aLength < kUserMessageHeaderSize) {
    return nullptr;
  }
  uint64_t numPorts = Get32(aData + 8);
  // 64-bit arithmetic: a count near 2^32 must not wrap into a small size.
  uint64_t needed = kUserMessageHeaderSize + numPorts * uint64_t(kBytesPerPort);
  // Checked before the event is created, so a huge count in a short message is refused before
  // memory is reserved for it.
  if (uint64_t(aLength) < needed) {
    return nullptr;
  }
  // The constructor sizes both lists to numPorts, which lets the loops below assign by index.
  auto event = std::make_unique<UserMessageEvent>(size_t(numPorts));
  event->set_port_name(aPortName);
  event->set_from_port(aFromPort);
  event->set_control_sequence_num(aControlSequenceNum);
  event->set_sequence_num(Get64(aData));
  const uint8_t* at = aData + kUserMessageHeaderSize;
  for (size_t i = 0; i < numPorts; ++i) {
    event->mDescriptors[i] = GetDescriptor(at);
    at += kPortDescriptorSize;
  }
  for (size_t i = 0; i < numPorts; ++i) {
    event->mPorts[i] = GetName(at);
    at += 16;
  }
  return event;
}

// Writes 64 bytes in the order in which Deserialize passes the names to the constructor.
void ObserveProxyEvent::SerializeData(uint8_t* aData) const {
  PutName(aData, mProxyNodeName);
  PutName(aData + 16, mProxyPortName);
  PutName(aData + 32, mProxyTargetNodeName);
  PutName(aData + 48, mProxyTargetPortName);
}

// Eight bytes, the minimum that Deserialize asks for where an event carries a single number.
void SequenceNumEvent::SerializeData(uint8_t* aData) const { Put64(aData, mNumber); }

// The descriptor starts at 16, right after the new port's name.
void MergePortEvent::SerializeData(uint8_t* aData) const {
  PutName(aData, mNewPortName);
  PutDescriptor(aData + 16, mDescriptor);
}

// Two names, 32 bytes, with the node before the port.
void UpdatePreviousPeerEvent::SerializeData(uint8_t* aData) const {
  PutName(aData, mNewNodeName);
  PutName(aData + 16, mNewPortName);
}

}  // namespace halvane::ipc::ports

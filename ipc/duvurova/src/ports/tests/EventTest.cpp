/*
 * Checks the byte form of port events, by decoding hand-built buffers and by serializing real
 * events and decoding them again. The hand-built buffers settle which kinds, lengths and port
 * counts make Event::Deserialize return null. The round trips compare either the decoded fields or
 * a second encoding with the first. The offsets used rest on a 48-byte header, 16 further bytes in
 * a user message, and then 96 bytes of descriptor and 16 bytes of name for each port.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "ipc/duvurova/src/ports/Event.h"

namespace halvane::ipc::ports {
namespace {

// Everything after the four kind bytes is zero, so a user message built this way claims no ports
// until a test writes a count. aTotal must be at least 4.
std::vector<uint8_t> Header(uint32_t aKind, size_t aTotal) {
  std::vector<uint8_t> buffer(aTotal, 0);
  memcpy(buffer.data(), &aKind, 4);
  return buffer;
}

// The lengths sit on both sides of a kind's minimum: kind 2 needs 64 bytes after the header, so 48
// + 63 fails and 48 + 64 decodes. Kind 9 fails even with a whole header.
TEST(PortEvents, KindsAndLengthsDecide) {
  struct Case {
    uint32_t kind;
    size_t length;
    bool decodes;
  } cases[] = {
      {1, 48, true},   {9, 48, false},  {0, 47, false}, {0, 48 + 15, false}, {0, 48 + 16, true},
      {2, 48 + 63, false}, {2, 48 + 64, true}, {3, 48 + 7, false}, {4, 48 + 8, true},
      {5, 48 + 111, false}, {5, 48 + 112, true}, {8, 48 + 31, false}, {8, 48 + 32, true},
      {7, 200, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer = Header(c.kind, c.length);
    std::unique_ptr<Event> event = Event::Deserialize(buffer.data(), buffer.size());
    EXPECT_EQ(!!event, c.decodes) << "kind " << c.kind << " length " << c.length;
    if (event) {
      EXPECT_EQ(uint32_t(event->type()), c.kind);
    }
  }
}

// The buffer has room for one port, so larger counts must fail. The size check has to be wider
// than 32 bits: 16 + 112 * 0x9249249 is 2^34, which would wrap to 0 and seem to fit.
TEST(PortEvents, PortCountBeyondBufferDecodesToNothing) {
  for (uint32_t count : {1u, 2u, 0x80000000u, 0xFFFFFFFFu, 0x9249249u /* 16+112n wraps in 32 bits */}) {
    std::vector<uint8_t> buffer = Header(0, 48 + 16 + 112);
    memcpy(buffer.data() + 48 + 8, &count, 4);
    bool fits = count <= 1;
    EXPECT_EQ(!!Event::Deserialize(buffer.data(), buffer.size()), fits) << count;
  }
}

TEST(PortEvents, UserMessageRoundTripKeepsEveryFieldAndZeroPadding) {
  UserMessageEvent message(2);
  message.set_port_name(PortName(7, 8));
  message.set_from_port(PortName(9, 10));
  message.set_control_sequence_num(11);
  message.set_sequence_num(0x1122334455667788ull);
  // Within one descriptor each value differs, so two swapped fields would show, and only the
  // second port has peer_closed set.
  for (size_t i = 0; i < 2; ++i) {
    PortDescriptor& d = message.port_descriptors()[i];
    d.peer_node_name = NodeName(100 + i, 1);
    d.peer_port_name = PortName(200 + i, 2);
    d.referring_node_name = NodeName(300 + i, 3);
    d.referring_port_name = PortName(400 + i, 4);
    d.next_sequence_num_to_send = 5 + i;
    d.next_sequence_num_to_receive = 6 + i;
    d.last_sequence_num_to_receive = 7 + i;
    d.peer_closed = i == 1;
    message.ports()[i] = PortName(500 + i, 0);
  }
  ASSERT_EQ(message.GetSerializedSize(), 48u + 16 + 224);
  // The 0xEE fill exposes padding that Serialize leaves unwritten, which would otherwise send
  // stale memory to another process.
  std::vector<uint8_t> buffer(message.GetSerializedSize(), 0xEE);
  message.Serialize(buffer.data());
  for (size_t at : {4, 5, 6, 7, 48 + 12, 48 + 13, 48 + 14, 48 + 15}) {
    EXPECT_EQ(buffer[at], 0) << at;
  }
  for (size_t i = 0; i < 2; ++i) {
    // Four 16-byte names and three 8-byte numbers take 88 bytes and the flag is byte 88, which
    // leaves 89 to 95 as padding.
    for (size_t pad = 89; pad < 96; ++pad) {
      EXPECT_EQ(buffer[48 + 16 + 96 * i + pad], 0);
    }
  }
  std::unique_ptr<Event> decoded = Event::Deserialize(buffer.data(), buffer.size());
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->type(), EventType::kUserMessage);
  auto& back = static_cast<UserMessageEvent&>(*decoded);
  EXPECT_EQ(back.port_name(), PortName(7, 8));
  EXPECT_EQ(back.from_port(), PortName(9, 10));
  EXPECT_EQ(back.control_sequence_num(), 11u);
  EXPECT_EQ(back.sequence_num(), 0x1122334455667788ull);
  ASSERT_EQ(back.num_ports(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const PortDescriptor& d = back.port_descriptors()[i];
    EXPECT_EQ(d.peer_node_name, NodeName(100 + i, 1));
    EXPECT_EQ(d.peer_port_name, PortName(200 + i, 2));
    EXPECT_EQ(d.referring_node_name, NodeName(300 + i, 3));
    EXPECT_EQ(d.referring_port_name, PortName(400 + i, 4));
    EXPECT_EQ(d.next_sequence_num_to_send, 5 + i);
    EXPECT_EQ(d.next_sequence_num_to_receive, 6 + i);
    EXPECT_EQ(d.last_sequence_num_to_receive, 7 + i);
    EXPECT_EQ(d.peer_closed, i == 1);
    EXPECT_EQ(back.ports()[i], PortName(500 + i, 0));
  }
}

TEST(PortEvents, ControlEventsRoundTrip) {
  PortDescriptor descriptor;
  descriptor.peer_node_name = NodeName(1, 2);
  descriptor.peer_closed = true;
  std::unique_ptr<Event> events[] = {
      std::make_unique<ObserveProxyEvent>(PortName(1, 0), PortName(2, 0), 3, NodeName(4, 0),
                                          PortName(5, 0), NodeName(6, 0), PortName(7, 0)),
      std::make_unique<ObserveClosureEvent>(PortName(1, 0), PortName(2, 0), 3, 99),
      std::make_unique<MergePortEvent>(PortName(1, 0), PortName(8, 9), descriptor),
      std::make_unique<UpdatePreviousPeerEvent>(PortName(1, 0), PortName(2, 0), 3,
                                                NodeName(10, 0), PortName(11, 0)),
  };
  for (auto& event : events) {
    std::vector<uint8_t> first(event->GetSerializedSize());
    event->Serialize(first.data());
    std::unique_ptr<Event> decoded = Event::Deserialize(first.data(), first.size());
    ASSERT_TRUE(decoded);
    std::vector<uint8_t> second(decoded->GetSerializedSize());
    decoded->Serialize(second.data());
    EXPECT_EQ(first, second) << uint32_t(event->type());
  }
}

// 48 + 16 + 3 * 112 is 400, while an accepted event is nothing but its header.
TEST(PortEvents, ThreePortsTake400Bytes) {
  EXPECT_EQ(UserMessageEvent(3).GetSerializedSize(), 400u);
  EXPECT_EQ(PortAcceptedEvent(PortName(1, 0)).GetSerializedSize(), 48u);
}

// A zero second word is left out together with its dot, and words are not padded with leading
// zeros.
TEST(PortNames, PrintAsUpperCaseHexWords) {
  EXPECT_EQ(Name(1, 1).ToString(), "1.1");
  EXPECT_EQ(Name(0x2A, 0).ToString(), "2A");
  EXPECT_EQ(Name(0xABCDEF0123456789ull, 0xF).ToString(), "ABCDEF0123456789.F");
}

}  // namespace
}  // namespace halvane::ipc::ports

// The node controller inside one process: its name tables and the event messages of the node
// protocol, encoded and decoded against broken input.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/duvurova/src/common/tests/ChannelTestSupport.h"
#include "ipc/glue/NodeController.h"
#include "ipc/glue/tests/NodeTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/win/kernel32.h"

namespace halvane::ipc {
namespace {

using ports::Name;

// Checks the hash and the table that the controller keeps by node name, using the reference count
// of one shared value to see when the table takes, replaces or lets go of an entry.
TEST(NodeTableTest, NamesDifferingInEitherWordAreDifferentKeys) {
  EXPECT_EQ(HashNodeName(Name(0, 0)), 0u);
  EXPECT_NE(HashNodeName(Name(1, 2)), HashNodeName(Name(1, 3)));
  // The same words in the other order: a hash that merely XORed them would give 3 for both.
  EXPECT_NE(HashNodeName(Name(1, 2)), HashNodeName(Name(2, 1)));

  NodeTable<std::shared_ptr<int>> table;
  auto value = std::make_shared<int>(1);
  // The names overlap in single words, and the last one differs from zero only in its top bit.
  const Name names[] = {{1, 2}, {1, 3}, {2, 1}, {0x8000000000000000ull, 0}};
  for (const Name& name : names) table.Put(name, value);
  // The local pointer and four table entries make 5.
  EXPECT_EQ(value.use_count(), 5);
  for (const Name& name : names) ASSERT_NE(table.Get(name), nullptr) << name.ToString();
  EXPECT_EQ(table.Get(Name(1, 4)), nullptr);
  // Replacing releases the old value; removing hands the value out.
  table.Put(Name(1, 2), std::make_shared<int>(2));
  EXPECT_EQ(value.use_count(), 4);
  std::shared_ptr<int> out;
  // The count stays 4 here, as the reference moves from the table to out; the table keeps two
  // entries and value is the fourth.
  EXPECT_TRUE(table.Remove(Name(1, 3), &out));
  EXPECT_FALSE(table.Remove(Name(1, 3)));
  EXPECT_EQ(out, value);
  // Many entries force the store to grow; every value survives the moves.
  for (uint64_t i = 1; i <= 300; ++i) table.Put(Name(i, i), std::make_shared<int>(int(i)));
  for (uint64_t i = 1; i <= 300; ++i) ASSERT_EQ(**table.Get(Name(i, i)), int(i));
  // Dropping out leaves 3 references and clearing the table leaves 1, so the table kept no hidden
  // copy.
  out = nullptr;
  table.Clear();
  EXPECT_TRUE(table.IsEmpty());
  EXPECT_EQ(value.use_count(), 1);
}

std::unique_ptr<IPC::Message> Payload(uint32_t aType, uint32_t aWord) {
  auto message = std::make_unique<IPC::Message>(5, aType);
  IPC::MessageWriter writer(*message);
  (void)writer.WriteUInt32(aWord);  // a fresh message has room
  return message;
}

// The controller has no peers and no channel here: the tests call only its encoding and decoding,
// which need neither.
class EventMessageTest : public ::testing::Test {
 protected:
  void TearDown() override { mController->ShutdownForTesting(); }
  RefPtr<NodeController> mController =
      NodeController::CreateForTesting(ports::kBrokerNodeName, IPC::Channel::GetKind());
};

// Encodes a user message with and without a relay target, then a control event, and checks that
// decoding restores each field.
TEST_F(EventMessageTest, UserMessagesAndControlEventsSurviveTheRoundTrip) {
  const ports::NodeName target(7, 8);
  // The cast gives both list elements the same pointer type, which the braced list needs.
  for (const ports::NodeName* relay : {static_cast<const ports::NodeName*>(nullptr), &target}) {
    // Created with room for one port, hence index 0 in both arrays below.
    auto event = std::make_unique<ports::UserMessageEvent>(1);
    event->set_port_name(Name(0x11, 0x12));
    event->set_sequence_num(42);
    event->ports()[0] = Name(0x21, 0x22);
    event->port_descriptors()[0].referring_node_name = Name(3, 3);
    event->AttachPayload(std::make_unique<MessagePayload>(Payload(0x4444, 0xCAFE)));
    auto message = mController->SerializeEventMessage(std::move(event), relay);
    ASSERT_TRUE(message);
    // The payload message itself is what travels, with the event added behind it as a footer. That
    // is why its type is still 0x4444.
    EXPECT_EQ(message->type(), 0x4444u);
    EXPECT_EQ(bool(message->flags() & IPC::Message::RELAY_BIT), relay != nullptr);

    // The output is passed in both rounds, but its value is checked only when a target was
    // encoded.
    ports::NodeName relayOut;
    auto decoded = mController->DeserializeEventMessage(std::move(message), &relayOut);
    ASSERT_TRUE(decoded);
    if (relay) {
      EXPECT_EQ(relayOut, target);
    }
    ASSERT_EQ(decoded->type(), ports::EventType::kUserMessage);
    auto& user = static_cast<ports::UserMessageEvent&>(*decoded);
    EXPECT_EQ(user.port_name(), Name(0x11, 0x12));
    EXPECT_EQ(user.sequence_num(), 42u);
    ASSERT_EQ(user.num_ports(), 1u);
    EXPECT_EQ(user.ports()[0], Name(0x21, 0x22));
    EXPECT_EQ(user.port_descriptors()[0].referring_node_name, Name(3, 3));
    auto* payload = static_cast<MessagePayload*>(user.payload());
    ASSERT_TRUE(payload && payload->message());
    // The footer is gone: the payload reads as it was written.
    EXPECT_EQ(payload->message()->header()->event_footer_size, 0u);
    IPC::MessageReader reader(*payload->message());
    uint32_t word = 0;
    EXPECT_TRUE(reader.ReadUInt32(&word));
    EXPECT_EQ(word, 0xCAFEu);
    // A second word would mean that bytes of the footer were left in the payload.
    EXPECT_FALSE(reader.ReadUInt32(&word));
  }

  // A control event has no payload to travel on, so it gets an empty carrier message with the type
  // and route checked below.
  auto control = mController->SerializeEventMessage(
      std::make_unique<ports::PortAcceptedEvent>(Name(9, 9)), nullptr);
  ASSERT_TRUE(control);
  EXPECT_EQ(control->type(), uint32_t(EVENT_MESSAGE_TYPE));
  EXPECT_EQ(control->routing_id(), IPC::Message::MSG_ROUTING_CONTROL);
  auto decoded = mController->DeserializeEventMessage(std::move(control), nullptr);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->type(), ports::EventType::kPortAccepted);
  EXPECT_EQ(decoded->port_name(), Name(9, 9));
}

// Each row spoils one part of an otherwise valid event message, and decoding must return null for
// it without reading outside the footer.
TEST_F(EventMessageTest, BrokenEventMessagesDecodeToNothing) {
  struct Row {
    const char* mLabel;
    // Separate from the length of mFooter, so that a row can claim more bytes than it appends.
    uint32_t mFooterSize;  // as the header claims
    std::vector<uint8_t> mFooter;
    bool mRelayFlag;
    bool mWithRelayOutput;
  };
  // The rows start from the bytes of a real event, so that the spoiled part is the reason for the
  // refusal.
  ports::PortAcceptedEvent accepted(Name(1, 2));
  std::vector<uint8_t> good(accepted.GetSerializedSize());
  accepted.Serialize(good.data());
  // A relay footer is the 16 bytes of the target's name followed by the event. This one is well
  // formed and fails only because the caller passes no relay output.
  std::vector<uint8_t> relayed(16, 0x01);
  relayed.insert(relayed.end(), good.begin(), good.end());
  std::vector<uint8_t> badKind = good;
  badKind[0] = 9;
  const Row rows[] = {
      {"relay flag where none is expected", uint32_t(relayed.size()), relayed, true, false},
      {"footer longer than the payload", 4096, good, false, false},
      {"footer claiming four gigabytes", 0xFFFFFFFFu, good, false, false},
      {"no footer", 0, {}, false, false},
      {"relay footer shorter than the target", 12, std::vector<uint8_t>(12, 1), true, true},
      {"event of an unknown kind", uint32_t(badKind.size()), badKind, false, false},
      {"event cut short", 40, std::vector<uint8_t>(good.begin(), good.begin() + 40), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mLabel);
    auto message = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_CONTROL,
                                                  EVENT_MESSAGE_TYPE);
    if (!row.mFooter.empty()) message->AppendFooter(row.mFooter.data(), uint32_t(row.mFooter.size()));
    // Set after AppendFooter, so that the claimed size replaces the true one.
    message->header()->event_footer_size = row.mFooterSize;
    if (row.mRelayFlag) message->header()->flags |= IPC::Message::RELAY_BIT;
    ports::NodeName target;
    EXPECT_EQ(mController->DeserializeEventMessage(std::move(message),
                                                   row.mWithRelayOutput ? &target : nullptr),
              nullptr);
  }
}

// A child's controller whose broker is a bare channel of the test: what the controller asks of
// the broker, and what it does with the answers.
class IntroductionTest : public ::testing::Test {
 protected:
  // Joins the two ends of one pipe: the controller sees the server end as its broker peer, while
  // the test holds the client end as mBroker and can read and write raw messages on it.
  void SetUp() override {
    LogModuleManager::GetModule("NodeController")->SetLevel(LogLevel::Warning);
    IPC::ChannelHandle server, client;
    ASSERT_TRUE(IPC::Channel::CreateRawPipe(&server, &client));
    mIo.Run([&] {
      mController = NodeController::CreateForTesting(kChild, IPC::Channel::GetKind());
      RefPtr<PeerChannel> broker(new PeerChannel(
          ports::kBrokerNodeName,
          IPC::Channel::Create(std::move(server), IPC::ChannelHandleMode::kBrokered, -1),
          mController, -1));
      mController->AddPeerForTesting(ports::kBrokerNodeName, broker);
      broker->Start();
      mBroker = IPC::Channel::Create(std::move(client), IPC::ChannelHandleMode::kBroker, -1);
      // A failed ASSERT here leaves just the lambda, not SetUp.
      ASSERT_TRUE(mBroker->Connect(&mBrokerListener));
    });
    // A port whose peer lives on a node the child has never heard of, and one whose peer is on
    // the broker.
    mPort = Bound(kUnknown);
    mToBroker = Bound(ports::kBrokerNodeName);
  }
  void TearDown() override {
    // The ports hold references to the controller, so they are given up first, while it still
    // works.
    mPort = test::WaitedPort();
    mToBroker = test::WaitedPort();
    mIo.Run([&] {
      mController->ShutdownForTesting();
      mBroker->Close();
      mBroker = nullptr;
      // Set only in tests that introduced the peer with a handle.
      if (mIntroduced) {
        mIntroduced->Close();
        mIntroduced = nullptr;
      }
    });
    mController = nullptr;
    // An empty round trip lets tasks that are already queued on the I/O thread finish before the
    // fixture is destroyed.
    mIo.Run([] {});
    LogModuleManager::GetModule("NodeController")->SetLevel(LogLevel::Disabled);
  }

  // Makes a port whose peer is said to be port 0x77 on aNode. No such port exists anywhere; it
  // only has to give messages a node to be sent to.
  test::WaitedPort Bound(const ports::NodeName& aNode) {
    PortRef port;
    EXPECT_EQ(mController->GetNode().NewUnboundPort(&port), ports::OK);
    EXPECT_EQ(mController->GetNode().BindPort(port, aNode, Name(0x77, 0), aNode, Name(0x77, 0)),
              ports::OK);
    return test::WaitedPort(OwnedPort(port, mController));
  }

  // The broker's answer for kUnknown, with one end of a fresh pipe or none.
  void Introduce(bool aWithHandle) {
    auto message = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_CONTROL,
                                                  INTRODUCE_MESSAGE_TYPE);
    IPC::ChannelHandle mine, theirs;
    if (aWithHandle) {
      ASSERT_TRUE(IPC::Channel::CreateRawPipe(&mine, &theirs));
    }
    IPC::MessageWriter writer(*message);
    // The reader takes the fields in the order they are written: both words of the name, the flag,
    // the handle if the flag is set, then two integers.
    ASSERT_TRUE(writer.WriteUInt64(kUnknown.first) && writer.WriteUInt64(kUnknown.second) &&
                writer.WriteBool(aWithHandle));
    if (aWithHandle) {
      ASSERT_TRUE(message->AttachHandle(std::move(theirs)));
    }
    ASSERT_TRUE(writer.WriteInt32(-1) && writer.WriteInt32(-1));
    if (aWithHandle) {
      mIo.Run([&] {
        // The test's end is connected before the introduction goes out, so there is a listener for
        // what the controller sends as soon as it has the pipe.
        mIntroduced = IPC::Channel::Create(std::move(mine), IPC::ChannelHandleMode::kNoHandles, -1);
        ASSERT_TRUE(mIntroduced->Connect(&mIntroducedListener));
      });
    }
    ASSERT_TRUE(mBroker->Send(std::move(message)));
  }

  // The introduction requests the broker received ahead of a message sent to it on mToBroker.
  std::vector<Name> RequestsSoFar() {
    // This message serves as an end mark. It uses the same channel as the requests, so everything
    // sent before it arrives ahead of it, and an empty result needs no waiting time to be
    // believed.
    EXPECT_TRUE(mToBroker.Send(Payload(0x5555, 0)));
    std::vector<Name> requests;
    for (;;) {
      EXPECT_TRUE(mBrokerListener.WaitForMessages(1));
      auto message = mBrokerListener.Take();
      // A missing message ends the loop too, so a failed wait cannot keep it running.
      if (!message || message->type() == 0x5555) return requests;
      EXPECT_EQ(message->type(), uint32_t(REQUEST_INTRODUCTION_MESSAGE_TYPE));
      IPC::MessageReader reader(*message);
      Name name;
      EXPECT_TRUE(reader.ReadUInt64(&name.first) && reader.ReadUInt64(&name.second));
      requests.push_back(name);
    }
  }

  // In the log the two names read "C" and "E.E", as a second word of zero is not printed.
  static constexpr ports::NodeName kChild{0xC, 0};
  static constexpr ports::NodeName kUnknown{0xE, 0xE};
  // Declared before the channels and ports, so it is destroyed after them.
  IPC::test::IOThread mIo{"IPC I/O Child"};
  RefPtr<NodeController> mController;
  RefPtr<IPC::Channel> mBroker;
  IPC::test::RecordingListener mBrokerListener;
  RefPtr<IPC::Channel> mIntroduced;
  IPC::test::RecordingListener mIntroducedListener;
  test::WaitedPort mPort;
  test::WaitedPort mToBroker;
};

// Sends to an unknown node must wait in a queue, cause a single request to the broker, and leave
// in order once the introduction has come.
TEST_F(IntroductionTest, MessagesWaitForOneIntroductionAndThenLeaveInOrder) {
  for (uint32_t word = 1; word <= 3; ++word) ASSERT_TRUE(mPort.Send(Payload(0x4444, word)));
  EXPECT_EQ(RequestsSoFar(), std::vector<Name>{kUnknown});
  Introduce(true);
  ASSERT_TRUE(mIntroducedListener.WaitForMessages(3));
  // A second controller under the peer's name, used only to decode the footers of what arrived.
  RefPtr<NodeController> decoder =
      NodeController::CreateForTesting(kUnknown, IPC::Channel::GetKind());
  for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
    auto event = decoder->DeserializeEventMessage(mIntroducedListener.Take(), nullptr);
    ASSERT_TRUE(event && event->type() == ports::EventType::kUserMessage);
    // Sequence numbers of a new port start at 1, so the three messages must decode as 1, 2 and 3.
    EXPECT_EQ(static_cast<ports::UserMessageEvent&>(*event).sequence_num(), sequence);
  }
  decoder->ShutdownForTesting();
  // Now a peer: the next message goes straight to it.
  ASSERT_TRUE(mPort.Send(Payload(0x4444, 4)));
  ASSERT_TRUE(mIntroducedListener.WaitForMessages(1));
  // Only the end mark reached the broker, so the fourth message caused no new request.
  EXPECT_TRUE(RequestsSoFar().empty());
}

// An introduction with no handle means that the peer cannot be reached. Ports to it must close,
// and the controller must not remember the refusal.
TEST_F(IntroductionTest, AnIntroductionWithoutAHandleLosesThePeersPorts) {
  ASSERT_TRUE(mPort.Send(Payload(0x4444, 1)));
  EXPECT_EQ(RequestsSoFar(), std::vector<Name>{kUnknown});
  // Started before the answer is sent, because the warning is logged on the I/O thread as soon as
  // it is handled. The wait for the closed port below then marks the point where the capture can
  // end.
  testing::internal::CaptureStderr();
  Introduce(false);
  EXPECT_TRUE(mPort.WaitForPeerClosed());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[C]: Could not be introduced to peer E.E"), std::string::npos) << log;
  // The queue went with the peer: a new message asks again.
  test::WaitedPort again = Bound(kUnknown);
  ASSERT_TRUE(again.Send(Payload(0x4444, 2)));
  EXPECT_EQ(RequestsSoFar(), std::vector<Name>{kUnknown});
}

// The listener's checks: each protocol violation of a peer drops exactly that peer.
TEST(PeerMisbehaviourTest, EachViolationDropsTheSender) {
  const ports::NodeName kF(0xF, 0);
  // Attaches a real event object, so that a message passes the check for attachments and reaches
  // the check its row is about.
  auto withHandle = [](std::unique_ptr<IPC::Message> aMessage) {
    EXPECT_TRUE(aMessage->AttachHandle(IPC::MessageHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr))));
    return aMessage;
  };
  // mAct runs on the I/O thread and plays the peer: it gets the receiving controller and the
  // sender's name and calls the listener method directly.
  struct Row {
    const char* mLabel;
    bool mBroker;  // the receiving controller is the broker
    ports::NodeName mFrom;
    std::function<void(NodeController&, const ports::NodeName&)> mAct;
    const char* mWarning;  // null: not dropped
  };
  // Builds a user message that carries one port. aReferrer is the node that claims to refer to
  // that port, which is honest only if it is the sender.
  auto userEvent = [](const ports::NodeName& aReferrer) {
    auto event = std::make_unique<ports::UserMessageEvent>(1);
    event->set_port_name(Name(0x51, 0));
    event->ports()[0] = Name(0x52, 0);
    event->port_descriptors()[0].referring_node_name = aReferrer;
    event->AttachPayload(std::make_unique<MessagePayload>(Payload(0x4444, 1)));
    return event;
  };
  // A node that is neither sender nor receiver in any row.
  const ports::NodeName kThird(0x3, 0);
  const Row rows[] = {
      {"relay without attachments", true, kF,
       [&](NodeController& c, const ports::NodeName& f) {
         // The event and its referrer are in order; only the attachment that would justify a relay
         // is missing.
         c.OnEventMessage(f, c.SerializeEventMessage(userEvent(f), &kThird));
       },
       "Invalid relay message without relayed attachments from peer F!"},
      {"relay of a control event", true, kF,
       [&](NodeController& c, const ports::NodeName& f) {
         auto message = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_CONTROL,
                                                       EVENT_MESSAGE_TYPE);
         message = withHandle(std::move(message));
         ports::PortAcceptedEvent accepted(Name(1, 0));
         // Built by hand: 16 bytes for the relay target, then the event. A 3 in the first byte
         // reads as the name (3, 0), which is kThird, on a little-endian machine.
         std::vector<uint8_t> footer(16 + accepted.GetSerializedSize(), 0);
         footer[0] = 3;
         accepted.Serialize(footer.data() + 16);
         message->AppendFooter(footer.data(), uint32_t(footer.size()));
         message->header()->event_footer_size = uint32_t(footer.size());
         message->header()->flags |= IPC::Message::RELAY_BIT;
         c.OnEventMessage(f, std::move(message));
       },
       "Unexpected relay of non-UserMessage event from peer F!"},
      {"relay from a node that is not the broker", false, kF,
       [&](NodeController& c, const ports::NodeName& f) {
         // The payload is taken out, given a handle and put back, since attachments belong to the
         // payload message. The relay is then complete, and its only fault is that F is not the
         // broker.
         auto event = userEvent(kThird);
         auto* payload = static_cast<MessagePayload*>(event->payload());
         auto message = withHandle(payload->TakeMessage());
         event->AttachPayload(std::make_unique<MessagePayload>(std::move(message)));
         c.OnEventMessage(f, c.SerializeEventMessage(std::move(event), &kThird));
       },
       "Unexpected relayed EventMessage from non-broker peer F!"},
      {"a port the sender does not refer to", false, kF,
       [&](NodeController& c, const ports::NodeName& f) {
         // F sends the message while the port's descriptor names node 3.
         c.OnEventMessage(f, c.SerializeEventMessage(userEvent(kThird), nullptr));
       },
       "UserMessage from peer F hands over a port of node 3"},
      {"a merge nobody expects", false, kF,
       [&](NodeController& c, const ports::NodeName& f) {
         // The merge is aimed at a port that really exists on this controller, so a missing port
         // cannot be the reason for the refusal.
         auto [mine, theirs] = c.CreateOwnedPortPair();
         c.OnEventMessage(f, c.SerializeEventMessage(
                                 std::make_unique<ports::MergePortEvent>(
                                     mine.Name(), Name(9, 9), ports::PortDescriptor()),
                                 nullptr));
       },
       "Unexpected MergePortEvent from peer F for port"},
      {"an acceptance that claims the broker's name", true, kF,
       [&](NodeController& c, const ports::NodeName& f) {
         c.OnAcceptInvite(f, ports::kBrokerNodeName, Name(1, 0));
       },
       "Invalid name in AcceptInvite message"},
      {"a dead proxy of another node", true, kF,
       [&](NodeController& c, const ports::NodeName& f) { c.OnDeadProxy(f, kThird, Name(1, 0)); },
       "DeadProxy received from incorrect node"},
      {"an introduction from a node that is not the broker", false, kF,
       [&](NodeController& c, const ports::NodeName& f) {
         // The fault is the sender: this controller is a child, and its introductions may come
         // only from the broker.
         Introduction introduction{kThird, IPC::ChannelHandle(), 1, 2};
         c.OnIntroduction(f, introduction);
       },
       "Introduction received from non-broker node"},
      {"a request for an introduction to a child", false, ports::kBrokerNodeName,
       [&](NodeController& c, const ports::NodeName& f) { c.OnRequestIntroduction(f, kThird); },
       nullptr},
  };
  // The checks need both the warnings and the "Dropping Peer" line, so the level must let both
  // through.
  LogModuleManager::GetModule("NodeController")->SetLevel(LogLevel::Info);
  IPC::test::IOThread io("IPC I/O Parent");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mLabel);
    // The client end stays open and unused for the whole row, so a broken pipe cannot be what
    // removes the peer.
    IPC::ChannelHandle server, client;
    ASSERT_TRUE(IPC::Channel::CreateRawPipe(&server, &client));
    RefPtr<NodeController> controller;
    std::string log;
    bool present = false;
    io.Run([&] {
      // Every row gets a new controller, as the broker or as child C, with the sender as its one
      // peer.
      controller = NodeController::CreateForTesting(
          row.mBroker ? ports::kBrokerNodeName : ports::NodeName(0xC, 0), IPC::Channel::GetKind());
      RefPtr<PeerChannel> peer(new PeerChannel(
          row.mFrom, IPC::Channel::Create(std::move(server), IPC::ChannelHandleMode::kBroker, -1),
          controller, -1));
      controller->AddPeerForTesting(row.mFrom, peer);
      testing::internal::CaptureStderr();
      // The act, the captured log and the look at the peer table share one task, so no other work
      // of this thread comes between them.
      row.mAct(*controller, row.mFrom);
      log = testing::internal::GetCapturedStderr();
      // Read before the shutdown, so that a missing peer is the result of the act.
      present = !!controller->GetPeerForTesting(row.mFrom);
      controller->ShutdownForTesting();
    });
    if (row.mWarning) {
      EXPECT_FALSE(present);
      EXPECT_NE(log.find(row.mWarning), std::string::npos) << log;
      EXPECT_NE(log.find("Dropping Peer " + row.mFrom.ToString()), std::string::npos) << log;
    } else {
      // For the one row without a warning, a child asked for an introduction must ignore the
      // request and keep the broker as its peer.
      EXPECT_TRUE(present);
      EXPECT_EQ(log.find("Dropping Peer"), std::string::npos) << log;
    }
    controller = nullptr;
    // Waits until tasks queued while the controller was released have run, so they do not reach
    // into the next row.
    io.Run([] {});
  }
  LogModuleManager::GetModule("NodeController")->SetLevel(LogLevel::Disabled);
}

}  // namespace
}  // namespace halvane::ipc

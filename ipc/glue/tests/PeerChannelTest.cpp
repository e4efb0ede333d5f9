// The peer channel over a real pipe inside one process.
#include <gtest/gtest.h>

#include <thread>

#include "ipc/glue/tests/PeerChannelTestSupport.h"

namespace halvane::ipc::test {
namespace {

TEST_F(PeerChannelTest, ControlMessagesReachTheListenerInOrder) {
  Start(mLink);
  // A node name and a port name take two words each. The listener prints them in hex and leaves
  // out a second half of zero, so 5, 6, 7, 0 becomes "5.6 7"; the leading 2A is the fixture's name
  // for the peer.
  ASSERT_TRUE(mLink->mFar->Send(Control(ACCEPT_INVITE_MESSAGE_TYPE, {5, 6, 7, 0})));
  ASSERT_TRUE(mLink->mFar->Send(Control(REQUEST_INTRODUCTION_MESSAGE_TYPE, {0x10, 0x1})));
  ASSERT_TRUE(mLink->mFar->Send(Control(DEAD_PROXY_MESSAGE_TYPE, {1, 1, 0xABC, 0})));
  // Routing id 1 is not the control route, so this arrives as an ordinary event. Its type is
  // recorded in decimal, and 0x12345 is 74565.
  ASSERT_TRUE(mLink->mFar->Send(std::make_unique<IPC::Message>(1, 0x12345)));
  auto introduce = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_CONTROL,
                                                  INTRODUCE_MESSAGE_TYPE);
  {
    // The order is the name's two words, the handle's valid flag and the two process ids. With the
    // flag false no handle index follows, and the listener records "none".
    IPC::MessageWriter writer(*introduce);
    (void)(writer.WriteUInt64(9) && writer.WriteUInt64(0) && writer.WriteBool(false) &&
           writer.WriteInt32(100) && writer.WriteInt32(-1));
  }
  ASSERT_TRUE(mLink->mFar->Send(std::move(introduce)));
  ASSERT_TRUE(mLink->mListener.WaitFor(5));
  // Comparing the whole list checks the order and also that nothing else was reported.
  EXPECT_EQ(mLink->mListener.Events(), (std::vector<std::string>{
                                    "accept 2A 5.6 7",
                                    "request 2A 10.1",
                                    "dead-proxy 2A 1.1 ABC",
                                    "event 2A 74565",
                                    "introduce 2A 9 none 100 -1",
                                }));
  EXPECT_EQ(mLink->mPeer->GetState(), PeerChannel::kActive);
}

TEST_F(PeerChannelTest, MalformedControlMessagesCloseTheChannelOnce) {
  struct Row {
    const char* mLabel;
    // A factory, because a unique_ptr could not be moved out of the const row; the message is
    // built when it is sent.
    std::function<std::unique_ptr<IPC::Message>()> mMake;
  } rows[] = {
      {"an introduction whose handle is missing",
       [] {
         auto message = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_CONTROL,
                                                       INTRODUCE_MESSAGE_TYPE);
         IPC::MessageWriter writer(*message);
         // Valid flag and handle index 0, but no handle travels.
         (void)(writer.WriteUInt64(9) && writer.WriteUInt64(0) && writer.WriteBool(true) &&
                writer.WriteUInt32(0) && writer.WriteInt32(1) && writer.WriteInt32(2));
         return message;
       }},
      {"an acceptance cut short",
       [] {
         auto message = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_CONTROL,
                                                       ACCEPT_INVITE_MESSAGE_TYPE);
         // An acceptance carries four words, 32 bytes; this one ends after the first 8, in the
         // middle of the node name.
         IPC::MessageWriter writer(*message);
         (void)writer.WriteUInt64(9);
         return message;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mLabel);
    // Each row needs a link of its own, since the error closes the channel for good.
    Link* link = Open();
    Start(link);
    ASSERT_TRUE(link->mFar->Send(row.mMake()));
    ASSERT_TRUE(link->mListener.WaitFor(1));
    // The far end sees its pipe close.
    EXPECT_TRUE(link->mFarListener.WaitForError());
    // Passes through the I/O thread once more, so that a second error already queued there would
    // be recorded before the list is compared.
    mIo.Run([] {});
    EXPECT_EQ(link->mListener.Events(), std::vector<std::string>{"error 2A"});
    EXPECT_EQ(link->mPeer->GetState(), PeerChannel::kClosed);
  }
}

TEST_F(PeerChannelTest, RefusedSendsFromTwoThreadsReportOneError) {
  // The transport is closed under the peer channel: every send is refused.
  IPC::ChannelHandle server, client;
  ASSERT_TRUE(IPC::Channel::CreateRawPipe(&server, &client));
  RefPtr<PeerChannel> peer;
  mIo.Run([&] {
    RefPtr<IPC::Channel> channel =
        IPC::Channel::Create(std::move(server), IPC::ChannelHandleMode::kBroker, -1);
    // Closed before the peer channel wraps it, so even the first send is refused.
    channel->Close();
    peer = new PeerChannel(NodeName(3, 0), channel, &mLink->mListener, -1);
  });
  std::atomic<bool> go{false};
  auto sender = [&] {
    // Both threads spin here until the flag is set and then start sending together, which makes
    // them compete to report the first failure. A hundred sends are refused in total.
    while (!go.load()) {
    }
    for (int i = 0; i < 50; ++i) peer->SendMessage(std::make_unique<IPC::Message>(1, 0x100));
  };
  std::thread first(sender), second(sender);
  go = true;
  first.join();
  second.join();
  ASSERT_TRUE(mLink->mListener.WaitFor(1));
  mIo.Run([] {});
  // The peer is named NodeName(3, 0) here, hence 3 and not the fixture's 2A.
  EXPECT_EQ(mLink->mListener.Events(), std::vector<std::string>{"error 3"});
  EXPECT_EQ(peer->GetState(), PeerChannel::kClosed);
  // The last reference is dropped on the I/O thread, where the channel was created, and while the
  // listener it points to still exists.
  mIo.Run([&] { peer = nullptr; });
}

TEST_F(PeerChannelTest, SendsAfterCloseAreDroppedSilently) {
  Start(mLink);
  // Connection and first message are awaited before the close, so 0x101 has certainly arrived and
  // anything after it would come from a send that should have been dropped.
  ASSERT_TRUE(mLink->mFarListener.WaitForConnect());
  mLink->mPeer->SendMessage(std::make_unique<IPC::Message>(1, 0x101));
  ASSERT_TRUE(mLink->mFarListener.WaitForMessages(1));
  mLink->mPeer->Close();
  // A second close must do nothing.
  mLink->mPeer->Close();
  mLink->mPeer->SendMessage(std::make_unique<IPC::Message>(1, 0x102));
  mLink->mPeer->RequestIntroduction(NodeName(4, 4));
  // Once the far end has seen the pipe break, no later message can reach it, which makes the final
  // check for an empty queue conclusive.
  EXPECT_TRUE(mLink->mFarListener.WaitForError());
  mIo.Run([] {});
  // Closing from this side is not an error, so the listener hears nothing.
  EXPECT_TRUE(mLink->mListener.Events().empty());
  EXPECT_EQ(mLink->mFarListener.Take()->type(), 0x101u);
  EXPECT_EQ(mLink->mFarListener.Take(), nullptr);
}

}  // namespace
}  // namespace halvane::ipc::test

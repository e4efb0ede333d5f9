// The peer channel over a real pipe inside one process: its far end is a bare channel on the
// same I/O thread, which sends what an honest or a broken peer would.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/duvurova/src/common/tests/ChannelTestSupport.h"
#include "ipc/glue/PeerChannel.h"

namespace halvane::ipc {
namespace {

using IPC::test::IOThread;
using IPC::test::RecordingListener;

// Records what the peer channel reports.
class RecordingPeerListener final : public PeerChannelListener {
 public:
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override { return uint32_t(--mRefCnt); }  // lives on the test's stack

  void OnEventMessage(const NodeName& aFrom, std::unique_ptr<IPC::Message> aMessage) override {
    Record("event " + aFrom.ToString() + " " + std::to_string(aMessage->type()));
  }
  void OnDeadProxy(const NodeName& aFrom, const NodeName& aNode, const PortName& aPort) override {
    Record("dead-proxy " + aFrom.ToString() + " " + aNode.ToString() + " " + aPort.ToString());
  }
  void OnIntroduction(const NodeName& aFrom, Introduction& aIntroduction) override {
    Record("introduce " + aFrom.ToString() + " " + aIntroduction.mName.ToString() + " " +
           (aIntroduction.mHandle ? "handle" : "none") + " " +
           std::to_string(aIntroduction.mMyPid) + " " + std::to_string(aIntroduction.mOtherPid));
  }
  void OnRequestIntroduction(const NodeName& aFrom, const NodeName& aName) override {
    Record("request " + aFrom.ToString() + " " + aName.ToString());
  }
  void OnAcceptInvite(const NodeName& aFrom, const NodeName& aName,
                      const PortName& aPort) override {
    Record("accept " + aFrom.ToString() + " " + aName.ToString() + " " + aPort.ToString());
  }
  void OnPeerChannelError(const NodeName& aFrom) override { Record("error " + aFrom.ToString()); }

  bool WaitFor(size_t aCount) {
    std::unique_lock<std::mutex> guard(mLock);
    return mChanged.wait_for(guard, std::chrono::seconds(60), [&] { return mEvents.size() >= aCount; });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(mLock);
    return mEvents;
  }

 private:
  void Record(std::string aEvent) {
    std::lock_guard<std::mutex> guard(mLock);
    mEvents.push_back(std::move(aEvent));
    mChanged.notify_all();
  }
  std::atomic<uint32_t> mRefCnt{0};
  std::mutex mLock;
  std::condition_variable mChanged;
  std::vector<std::string> mEvents;
};

const NodeName kPeerName{0x2A, 0};

// A peer channel and the bare channel at its far end.
struct Link {
  RecordingPeerListener mListener;
  RecordingListener mFarListener;
  RefPtr<PeerChannel> mPeer;
  RefPtr<IPC::Channel> mFar;
};

class PeerChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { mLink = Open(); }
  void TearDown() override {
    for (auto& link : mLinks) {
      mIo.Run([&] {
        link->mPeer->Close();
        link->mPeer = nullptr;
        link->mFar->Close();
        link->mFar = nullptr;
      });
    }
    mIo.Run([] {});  // the finalisations run
  }
  Link* Open() {
    mLinks.push_back(std::make_unique<Link>());
    Link* link = mLinks.back().get();
    IPC::ChannelHandle server, client;
    EXPECT_TRUE(IPC::Channel::CreateRawPipe(&server, &client));
    mIo.Run([&] {
      link->mPeer = new PeerChannel(
          kPeerName, IPC::Channel::Create(std::move(server), IPC::ChannelHandleMode::kBroker, -1),
          &link->mListener, -1);
      link->mFar = IPC::Channel::Create(std::move(client), IPC::ChannelHandleMode::kBrokered, -1);
      EXPECT_TRUE(link->mFar->Connect(&link->mFarListener));
    });
    return link;
  }
  void Start(Link* aLink) {
    mIo.Run([&] { aLink->mPeer->Start(); });
  }
  std::unique_ptr<IPC::Message> Control(uint32_t aType, std::vector<uint64_t> aWords) {
    auto message = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_CONTROL, aType);
    IPC::MessageWriter writer(*message);
    for (uint64_t word : aWords) (void)writer.WriteUInt64(word);  // room is there
    return message;
  }

  IOThread mIo{"IPC I/O Parent"};
  std::vector<std::unique_ptr<Link>> mLinks;
  Link* mLink = nullptr;
};

TEST_F(PeerChannelTest, ControlMessagesReachTheListenerInOrder) {
  Start(mLink);
  ASSERT_TRUE(mLink->mFar->Send(Control(ACCEPT_INVITE_MESSAGE_TYPE, {5, 6, 7, 0})));
  ASSERT_TRUE(mLink->mFar->Send(Control(REQUEST_INTRODUCTION_MESSAGE_TYPE, {0x10, 0x1})));
  ASSERT_TRUE(mLink->mFar->Send(Control(DEAD_PROXY_MESSAGE_TYPE, {1, 1, 0xABC, 0})));
  ASSERT_TRUE(mLink->mFar->Send(std::make_unique<IPC::Message>(1, 0x12345)));
  auto introduce = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_CONTROL,
                                                  INTRODUCE_MESSAGE_TYPE);
  {
    IPC::MessageWriter writer(*introduce);
    (void)(writer.WriteUInt64(9) && writer.WriteUInt64(0) && writer.WriteBool(false) &&
           writer.WriteInt32(100) && writer.WriteInt32(-1));
  }
  ASSERT_TRUE(mLink->mFar->Send(std::move(introduce)));
  ASSERT_TRUE(mLink->mListener.WaitFor(5));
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
         IPC::MessageWriter writer(*message);
         (void)writer.WriteUInt64(9);
         return message;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mLabel);
    Link* link = Open();
    Start(link);
    ASSERT_TRUE(link->mFar->Send(row.mMake()));
    ASSERT_TRUE(link->mListener.WaitFor(1));
    // The far end sees its pipe close.
    EXPECT_TRUE(link->mFarListener.WaitForError());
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
    channel->Close();
    peer = new PeerChannel(NodeName(3, 0), channel, &mLink->mListener, -1);
  });
  std::atomic<bool> go{false};
  auto sender = [&] {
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
  EXPECT_EQ(mLink->mListener.Events(), std::vector<std::string>{"error 3"});
  EXPECT_EQ(peer->GetState(), PeerChannel::kClosed);
  mIo.Run([&] { peer = nullptr; });
}

TEST_F(PeerChannelTest, SendsAfterCloseAreDroppedSilently) {
  Start(mLink);
  ASSERT_TRUE(mLink->mFarListener.WaitForConnect());
  mLink->mPeer->SendMessage(std::make_unique<IPC::Message>(1, 0x101));
  ASSERT_TRUE(mLink->mFarListener.WaitForMessages(1));
  mLink->mPeer->Close();
  mLink->mPeer->Close();
  mLink->mPeer->SendMessage(std::make_unique<IPC::Message>(1, 0x102));
  mLink->mPeer->RequestIntroduction(NodeName(4, 4));
  EXPECT_TRUE(mLink->mFarListener.WaitForError());
  mIo.Run([] {});
  EXPECT_TRUE(mLink->mListener.Events().empty());
  EXPECT_EQ(mLink->mFarListener.Take()->type(), 0x101u);
  EXPECT_EQ(mLink->mFarListener.Take(), nullptr);
}

std::unique_ptr<IPC::Message> MessageOfTotalSize(uint32_t aSize) {
  auto message = std::make_unique<IPC::Message>(1, 0x103);
  uint32_t payload = aSize - IPC::Message::kHeaderSize;
  char* block = static_cast<char*>(calloc(1, payload));
  message->WriteAdoptedBlock(block, payload, payload);
  return message;
}

TEST_F(PeerChannelTest, TheLargestMessageIsSentAndOneByteMoreStopsTheProcess) {
  Start(mLink);
  mLink->mPeer->SendMessage(MessageOfTotalSize(PeerChannel::kMaximumMessageSize));
  ASSERT_TRUE(mLink->mFarListener.WaitForMessages(1));
  auto received = mLink->mFarListener.Take();
  EXPECT_EQ(received->size(), PeerChannel::kMaximumMessageSize);
  received.reset();
  EXPECT_DEATH(mLink->mPeer->SendMessage(MessageOfTotalSize(PeerChannel::kMaximumMessageSize + 1)),
               "HLV_CRASH\\(IPC message size is too large\\)");
}

}  // namespace
}  // namespace halvane::ipc

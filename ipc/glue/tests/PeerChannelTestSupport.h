// The peer channel tests' fixture: a peer channel over a real pipe inside one process, whose far
// end is a bare channel on the same I/O thread that sends what an honest or a broken peer would.
#ifndef IPC_GLUE_TESTS_PEERCHANNELTESTSUPPORT_H_
#define IPC_GLUE_TESTS_PEERCHANNELTESTSUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/duvurova/src/common/tests/ChannelTestSupport.h"
#include "ipc/glue/PeerChannel.h"

namespace halvane::ipc::test {

using IPC::test::IOThread;
using IPC::test::RecordingListener;

// Records what the peer channel reports.
class RecordingPeerListener final : public PeerChannelListener {
 public:
  // The count is kept but never deletes the object: its storage belongs to the Link, which
  // therefore has to outlive the peer channel's reference.
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override { return uint32_t(--mRefCnt); }  // lives on the test's stack

  void OnEventMessage(const NodeName& aFrom, std::unique_ptr<IPC::Message> aMessage) override {
    // The type is written in decimal, unlike the names, so tests must expect 74565 for 0x12345.
    Record("event " + aFrom.ToString() + " " + std::to_string(aMessage->type()));
  }
  void OnDeadProxy(const NodeName& aFrom, const NodeName& aNode, const PortName& aPort) override {
    Record("dead-proxy " + aFrom.ToString() + " " + aNode.ToString() + " " + aPort.ToString());
  }
  void OnIntroduction(const NodeName& aFrom, Introduction& aIntroduction) override {
    // A handle's value changes from run to run, so just its presence is recorded. It stays in
    // aIntroduction and is closed with it.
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

  // Returns true once at least aCount events have been recorded, counting those from before the
  // call, and false after 60 seconds. A test that needs an exact number has to compare Events() as
  // well.
  bool WaitFor(size_t aCount) {
    std::unique_lock<std::mutex> guard(mLock);
    return mChanged.wait_for(guard, std::chrono::seconds(60), [&] { return mEvents.size() >= aCount; });
  }
  // Returns a copy made under the lock, since the I/O thread may still be recording while the test
  // compares.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(mLock);
    return mEvents;
  }

 private:
  // Events are recorded on the I/O thread or on a sending thread while the test waits on its own,
  // so the list changes only under the lock.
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

// Appears in recorded events as "2A", because a second half of zero is not printed.
inline constexpr NodeName kPeerName{0x2A, 0};

// A peer channel and the bare channel at its far end.
struct Link {
  // The listeners are declared before the channels and so are destroyed after them; the channels
  // hold plain pointers to them.
  RecordingPeerListener mListener;
  RecordingListener mFarListener;
  RefPtr<PeerChannel> mPeer;
  RefPtr<IPC::Channel> mFar;
};

class PeerChannelTest : public ::testing::Test {
 protected:
  // Opens the first link without starting it, so that a test can choose when, or whether, its peer
  // channel begins to read.
  void SetUp() override { mLink = Open(); }
  void TearDown() override {
    for (auto& link : mLinks) {
      // Both ends are closed and released on the I/O thread, where they were created. The
      // reference is dropped there too, not left to the Link's destructor on the test thread.
      mIo.Run([&] {
        link->mPeer->Close();
        link->mPeer = nullptr;
        link->mFar->Close();
        link->mFar = nullptr;
      });
    }
    mIo.Run([] {});  // the finalisations run
  }
  // The link stays owned by mLinks. Since each one is allocated separately, the returned pointer
  // remains valid when the vector grows.
  Link* Open() {
    mLinks.push_back(std::make_unique<Link>());
    Link* link = mLinks.back().get();
    IPC::ChannelHandle server, client;
    // EXPECT and not ASSERT, as the latter can only be used in functions returning void.
    EXPECT_TRUE(IPC::Channel::CreateRawPipe(&server, &client));
    // The peer channel is created but not started, while the far end connects at once and can
    // already record what arrives.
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
  // Builds a control message from bare 64-bit words. A node or port name is two of them, so a
  // malformed message is made simply by passing too few.
  std::unique_ptr<IPC::Message> Control(uint32_t aType, std::vector<uint64_t> aWords) {
    auto message = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_CONTROL, aType);
    IPC::MessageWriter writer(*message);
    for (uint64_t word : aWords) (void)writer.WriteUInt64(word);  // room is there
    return message;
  }

  // Declared first and destroyed last, so the I/O thread is still there while the links go away.
  IOThread mIo{"IPC I/O Parent"};
  std::vector<std::unique_ptr<Link>> mLinks;
  Link* mLink = nullptr;
};

}  // namespace halvane::ipc::test

#endif  // IPC_GLUE_TESTS_PEERCHANNELTESTSUPPORT_H_

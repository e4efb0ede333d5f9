// The node controller's connection to one other process's node: one named-pipe channel, the five
// control messages of the node protocol, and the peer's node name and process id. Made and read
// on the IPC I/O thread; sent on from any thread. A send that the transport refuses is never
// reported to the sender: the channel closes and its listener hears of it, once, on the I/O
// thread.
#ifndef IPC_GLUE_PEERCHANNEL_H_
#define IPC_GLUE_PEERCHANNEL_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "ipc/duvurova/src/common/Channel.h"
#include "ipc/duvurova/src/common/Message.h"
#include "ipc/duvurova/src/ports/Name.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/bqIEventTarget.h"

namespace halvane::ipc {

using ports::NodeName;
using ports::PortName;

enum NodeMessageType : uint32_t {
  ACCEPT_INVITE_MESSAGE_TYPE = 0xFFEF,
  REQUEST_INTRODUCTION_MESSAGE_TYPE = 0xFFF0,
  INTRODUCE_MESSAGE_TYPE = 0xFFF1,
  DEAD_PROXY_MESSAGE_TYPE = 0xFFF2,
  EVENT_MESSAGE_TYPE = 0xFFF3,
};

// What the broker tells a node about another: the other's name, one end of a fresh pipe to it
// (or none when it cannot be introduced), and both process ids.
struct Introduction {
  NodeName mName;
  IPC::ChannelHandle mHandle;
  int32_t mMyPid = base::kInvalidProcessId;
  int32_t mOtherPid = base::kInvalidProcessId;
};

class PeerChannelListener {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  virtual void OnEventMessage(const NodeName& aFromNode, std::unique_ptr<IPC::Message> aMessage) = 0;
  virtual void OnDeadProxy(const NodeName& aFromNode, const NodeName& aNode,
                           const PortName& aPort) = 0;
  virtual void OnIntroduction(const NodeName& aFromNode, Introduction& aIntroduction) = 0;
  virtual void OnRequestIntroduction(const NodeName& aFromNode, const NodeName& aName) = 0;
  virtual void OnAcceptInvite(const NodeName& aFromNode, const NodeName& aRealName,
                              const PortName& aInitialPort) = 0;
  virtual void OnPeerChannelError(const NodeName& aFromNode) = 0;

 protected:
  virtual ~PeerChannelListener() = default;
};

// The side of a launched child that wants to hear when its channel connects, and when the child
// broke the node protocol (a malformed message, a hello from another process).
class PeerChannelHost {
 public:
  virtual ~PeerChannelHost() = default;
  virtual void OnChannelConnected(int32_t aPeerPid) = 0;
  virtual void OnPeerProtocolError() {}
};

class PeerChannel final : private IPC::ChannelListener {
 public:
  enum State : uint32_t { kActive = 0, kClosing = 1, kClosed = 2 };

  // On the I/O thread.
  PeerChannel(const NodeName& aName, RefPtr<IPC::Channel> aChannel,
              PeerChannelListener* aListener, int32_t aPeerPid,
              std::weak_ptr<PeerChannelHost> aHost = {});

  uint32_t AddRef();
  // The last release finalises on the I/O thread.
  uint32_t Release();

  // I/O thread. A transport that refuses fails the channel.
  void Start();
  // Any thread; harmless repeatedly.
  void Close();

  const NodeName& GetName() const { return mName; }
  // I/O thread: an invited child revealed its chosen name.
  void SetName(const NodeName& aName) { mName = aName; }
  // Any thread: the id this process learnt for the peer (the launch result of a child). An id
  // that disagrees with the one the peer announced is the peer's fault and fails the channel; one
  // that disagrees with an id this process recorded itself stops the process.
  void SetOtherPid(int32_t aPid);
  int32_t OtherPid() const { return mOtherPid.load(std::memory_order_acquire); }
  State GetState() const { return State(mState.load(std::memory_order_acquire)); }

  // Any thread. A message above 256 MiB stops the process; one sent to a channel that is not
  // active is dropped.
  void SendMessage(std::unique_ptr<IPC::Message> aMessage);
  void Introduce(Introduction aIntroduction);
  void RequestIntroduction(const NodeName& aName);
  void AcceptInvite(const NodeName& aRealName, const PortName& aInitialPort);
  void DeadProxy(const NodeName& aNode, const PortName& aPort);
  void SendEventMessage(std::unique_ptr<IPC::Message> aMessage) { SendMessage(std::move(aMessage)); }

  static constexpr uint32_t kMaximumMessageSize = 0x10000000;

 private:
  ~PeerChannel() override;

  void OnMessageReceived(std::unique_ptr<IPC::Message> aMessage) override;
  void OnChannelConnected(int32_t aPeerPid) override;
  void OnChannelError() override;
  void OnPeerProtocolError() override;

  // I/O thread: closes and tells the listener, unless closed already.
  // aPeerFault: the peer broke the protocol (a bad message, a hello from another process), as
  // opposed to a transport that ended.
  void Fail(bool aPeerFault = false);
  void Finalize();
  // On the I/O thread at once, from elsewhere through a task.
  void CloseTransport();

  std::atomic<uint64_t> mRefCnt{0};
  RefPtr<PeerChannelListener> mListener;
  NodeName mName;
  std::atomic<int32_t> mOtherPid;
  // Whether the recorded id is the one the peer announced in its hello.
  std::atomic<bool> mPidFromPeer{false};
  RefPtr<IPC::Channel> mChannel;
  std::atomic<uint32_t> mState{kActive};
  std::weak_ptr<PeerChannelHost> mHost;
  RefPtr<bqISerialEventTarget> mIOTarget;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_PEERCHANNEL_H_

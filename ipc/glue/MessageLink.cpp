/*
 * Ties a message channel to its port: outgoing messages go to the node controller with their
 * attached ports, and a port status change drains arrived messages into the channel. The observer
 * shares the channel's monitor and holds a raw pointer to the link, cleared on closing, so a late
 * notification does nothing. The link must be closed before it is destroyed.
 */
#include "ipc/glue/MessageLink.h"

#include "ipc/duvurova/src/common/MessageNames.h"
#include "ipc/glue/IpcIoThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::ipc {

namespace {
constexpr uint32_t kMaxMessageSize = 0x10000000;  // 256 MiB
}  // namespace

void PortLinkObserver::OnPortStatusChanged() {
  MonitorAutoLock lock(*mMonitor);
  if (mLink) mLink->OnPortStatusChanged();
}

PortLink::PortLink(MessageChannel* aChannel, OwnedPort aPort)
    : mChannel(aChannel), mNode(aPort.Controller()) {
  mPort = aPort.Release();
  mObserver = std::make_shared<PortLinkObserver>(aChannel->mMonitor, this);
  mNode->AttachPortObserver(mPort, mObserver);
  // Messages already waiting are delivered from a task of the port's thread, never from Open.
  std::shared_ptr<PortLinkObserver> observer = mObserver;
  RefPtr<bqIRunnable> examine =
      NewRunnableFunction("PortLink::Examine", [observer] { observer->OnPortStatusChanged(); });
  bqISerialEventTarget* target = aChannel->mWorkerThread;
  if (!aChannel->mIsSameThreadChannel && IpcIoThread::Get()) {
    target = IpcIoThread::Get()->GetEventTarget();
  }
  // A target that refuses is shutting down; the channel hears of that through its own task.
  (void)target->Dispatch(std::move(examine), bqIEventTarget::DISPATCH_FALLIBLE);
}

PortLink::~PortLink() {
  HLV_RELEASE_ASSERT(!mObserver, "PortLink destroyed without being closed!");
  mPort = PortRef();
  mNode = nullptr;
}

void PortLink::SendMessage(std::unique_ptr<IPC::Message> aMessage) {
  if (aMessage->size() > kMaxMessageSize) {
    HLV_CRASH("IPC message size is too large");
  }
  if (!mObserver) return;
  // The monitor is released during the send and the link may go away meanwhile, so what is needed
  // afterwards is kept in locals and no member is touched again.
  std::shared_ptr<PortLinkObserver> observer = mObserver;
  RefPtr<SharedChannelMonitor> monitor = mChannel->mMonitor;
  RefPtr<NodeController> node = mNode;
  PortRef port = mPort;
  std::vector<OwnedPort> ports;
  for (auto& attached : aMessage->TakePorts()) {
    ports.push_back(static_cast<OwnedPortAttachment&>(*attached).Take());
  }
  bool ok;
  {
    MonitorAutoUnlock unlock(*monitor);
    ok = node->SendUserMessage(port, std::move(aMessage), std::move(ports));
  }
  // A null mLink means the link was closed while the monitor was free, and the failure is ignored;
  // with the link still open it is fatal.
  if (!ok && observer->mLink) {
    HLV_CRASH("Invalid argument to SendUserMessage");
  }
}

void PortLink::Close() {
  if (!mObserver) return;
  mNode->AttachPortObserver(mPort, nullptr);
  mObserver->mLink = nullptr;
  mObserver = nullptr;
  (void)mNode->GetNode().ClosePort(mPort);  // a port the peer's end already took down is fine
}

bool PortLink::IsClosed() const {
  ports::PortStatus status;
  if (const_cast<NodeController&>(*mNode).GetNode().GetPortStatus(mPort, &status) != ports::OK) {
    return true;
  }
  // Messages still waiting keep the link open even when no more can arrive.
  return !status.has_messages && !status.receiving_messages;
}

void PortLink::OnPortStatusChanged() {
  ports::PortStatus status;
  // Only a change is counted: mIsCrossProcess starts false, so a first remote status adds one, a
  // repeat adds nothing, and a return to local takes one off.
  if (mNode->GetNode().GetPortStatus(mPort, &status) == ports::OK &&
      status.peer_remote != mChannel->mIsCrossProcess) {
    mChannel->mIsCrossProcess = status.peer_remote;
    if (status.peer_remote) {
      OpenChannelCounts::Increment(mChannel->mName);
    } else {
      OpenChannelCounts::Decrement(mChannel->mName);
    }
  }
  // Close resets mObserver, so a close made while a message is handled ends the loop.
  while (mObserver) {
    std::unique_ptr<IPC::Message> message;
    std::vector<OwnedPort> ports;
    if (!mNode->GetMessage(mPort, &message, &ports)) {
      Close();
      mChannel->OnChannelErrorFromLink();
      return;
    }
    // Success without a message means the queue is drained for now.
    if (!message) return;
    std::vector<std::unique_ptr<IPC::Message::AttachedPort>> attached;
    for (OwnedPort& received : ports) {
      attached.push_back(std::make_unique<OwnedPortAttachment>(std::move(received)));
    }
    message->SetPorts(std::move(attached));
    mChannel->OnMessageFromLink(std::move(message));
  }
}

}  // namespace halvane::ipc

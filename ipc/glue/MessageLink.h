// The message channel's link over a port of the node controller: it hands the channel's messages
// to the port and, whenever the node reports a change of the port, drains the port into the
// channel (or tells it of the port's error). Every operation runs with the channel's monitor
// held; the monitor is released only around the controller's send.
#ifndef IPC_GLUE_MESSAGELINK_H_
#define IPC_GLUE_MESSAGELINK_H_

#include <memory>

#include "ipc/glue/MessageChannel.h"
#include "ipc/glue/NodeController.h"

namespace halvane::ipc {

class PortLink;

// Registered as the port's user data; keeps the channel's monitor alive on its own.
class PortLinkObserver final : public PortObserver {
 public:
  PortLinkObserver(SharedChannelMonitor* aMonitor, PortLink* aLink)
      : mMonitor(aMonitor), mLink(aLink) {}
  void OnPortStatusChanged() override;

  RefPtr<SharedChannelMonitor> mMonitor;
  // Cleared (under the monitor) when the link closes.
  PortLink* mLink;
};

class PortLink final : public ChannelLink {
 public:
  PortLink(MessageChannel* aChannel, OwnedPort aPort);
  ~PortLink() override;

  void SendMessage(std::unique_ptr<IPC::Message> aMessage) override;
  void Close() override;
  bool IsClosed() const override;

  // Monitor held: reads the port's status and delivers what is waiting.
  void OnPortStatusChanged();
  std::shared_ptr<PortLinkObserver> ObserverForTesting() const { return mObserver; }

 private:
  MessageChannel* const mChannel;
  RefPtr<NodeController> mNode;
  PortRef mPort;
  std::shared_ptr<PortLinkObserver> mObserver;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_MESSAGELINK_H_

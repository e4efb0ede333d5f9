// The runnables and tasks of a message channel: one task per queued received message, the flush
// of held-back lazy sends, the worker thread's shutdown task, the error notification and the
// opening of a pair's far end. Private to the channel's implementation and its tests.
#ifndef IPC_GLUE_MESSAGECHANNELTASKS_H_
#define IPC_GLUE_MESSAGECHANNELTASKS_H_

#include <list>
#include <memory>
#include <vector>

#include "ipc/glue/MessageChannel.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/threads/RunnableBase.h"

namespace halvane::ipc {

// One queued received message. It touches its channel only while it is in the channel's queue,
// and the channel empties its queue before it can be destroyed.
class PendingMessageTask final : public CancelablePriorityRunnableBase {
 public:
  PendingMessageTask(MessageChannel* aChannel, std::unique_ptr<IPC::Message> aMessage);
  bqresult Run() override;
  bqresult Cancel() override;
  // The held message's type; BQ_ERROR_FAILURE once it was taken out.
  bqresult GetType(uint32_t* aType);

  // Monitor held.
  const IPC::Message* Msg() const { return mMessage.get(); }
  std::unique_ptr<IPC::Message> TakeMessageFrom() { return std::move(mMessage); }
  void ReplaceMessage(std::unique_ptr<IPC::Message> aMessage) { mMessage = std::move(aMessage); }

  bool mScheduled = false;
  bool mInList = false;
  std::list<RefPtr<PendingMessageTask>>::iterator mPosition;

 private:
  ~PendingMessageTask() override;

  RefPtr<SharedChannelMonitor> mMonitor;
  MessageChannel* const mChannel;
  std::unique_ptr<IPC::Message> mMessage;
};

// Lazy sends of a cross-process channel, written in one go when the worker's current task ends.
class LazySendFlushTask final : public CancelableRunnableBase {
 public:
  explicit LazySendFlushTask(MessageChannel* aChannel) : mChannel(aChannel) {}
  bqresult Run() override;
  // Drops the held-back messages unsent.
  bqresult Cancel() override;
  // Monitor held: the queue, in send order; the task forgets its channel.
  std::vector<std::unique_ptr<IPC::Message>> TakeMessages();

  std::vector<std::unique_ptr<IPC::Message>> mQueue;

 private:
  ~LazySendFlushTask() override = default;
  MessageChannel* mChannel;
};

// Closes the channel when its worker thread begins to shut down.
class ChannelShutdownTask final : public ShutdownTask {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  ChannelShutdownTask(bqISerialEventTarget* aTarget, MessageChannel* aChannel)
      : mTarget(aTarget), mChannel(aChannel) {}
  void TargetShutdown() override;

  RefPtr<bqISerialEventTarget> mTarget;
  // Cleared when used or when the channel releases its resources.
  MessageChannel* mChannel;

 private:
  ~ChannelShutdownTask() = default;
};

// The posted close-or-error notification; holds no reference to the channel, which cancels it
// when it releases its resources.
class ErrorNotifyTask final : public CancelableRunnableBase {
 public:
  explicit ErrorNotifyTask(MessageChannel* aChannel) : mChannel(aChannel) {}
  bqresult Run() override;
  bqresult Cancel() override;

  MessageChannel* mChannel;

 private:
  ~ErrorNotifyTask() override = default;
};

// What the opener of a pair hands to the far end's thread.
struct OpenPeerParams {
  MessageChannel* mChannel = nullptr;
  OwnedPort mPort;
  Side mSide = UnknownSide;
  bqID mChannelId{};
  RefPtr<bqISerialEventTarget> mTarget;
  HANDLE mEvent = nullptr;
};

class OpenPeerTask final : public CancelableRunnableBase {
 public:
  explicit OpenPeerTask(std::shared_ptr<OpenPeerParams> aParams) : mParams(std::move(aParams)) {}
  bqresult Run() override;
  bqresult Cancel() override {
    mParams = nullptr;
    return BQ_OK;
  }

 private:
  ~OpenPeerTask() override = default;
  std::shared_ptr<OpenPeerParams> mParams;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_MESSAGECHANNELTASKS_H_

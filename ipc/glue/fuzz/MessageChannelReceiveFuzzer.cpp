// The message channel's receive path: control-message interception and the checks and queueing
// of OnMessageFromLink, fed messages with arbitrary header flags, sequence numbers and
// transaction ids against a channel in one of its states. Input: [state][side] then records of
// [flags, 4 bytes][type selector][sequence number, 8 bytes][transaction id, 8 bytes]. States:
// 0 idle, 1 awaiting a reply, 2 awaiting a nested reply inside a received nested message, 3 timed
// out, 4 closing (a goodbye first). The queue is run after every record. The channel may end, but
// the process never stops and the listener hears of an error at most once.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <optional>
#include <vector>

#include "ipc/glue/MessageChannel.h"
#include "ipc/glue/MessageChannelTasks.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"

namespace ipc = halvane::ipc;

namespace {

// A serial target on the calling thread whose runnables the fuzzer runs itself.
class ManualTarget final : public bqISerialEventTarget {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqresult IsOnCurrentThread(bool* aResult) override {
    *aResult = true;
    return BQ_OK;
  }
  bool IsOnCurrentThreadInfallible() override { return true; }
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t) override {
    mQueue.push_back(std::move(aRunnable));
    return BQ_OK;
  }
  bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) override {
    return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
  }
  bqresult DelayedDispatch(RefPtr<bqIRunnable>&&, uint32_t) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult RegisterShutdownTask(ShutdownTask* aTask) override {
    mShutdownTask = aTask;
    return BQ_OK;
  }
  bqresult UnregisterShutdownTask(ShutdownTask*) override {
    mShutdownTask = nullptr;
    return BQ_OK;
  }
  uint32_t GetFeatures() override { return SUPPORTS_SHUTDOWN_TASKS; }
  void RunAll() {
    for (size_t i = 0; i < 10000 && !mQueue.empty(); ++i) {
      RefPtr<bqIRunnable> next = std::move(mQueue.front());
      mQueue.erase(mQueue.begin());
      (void)next->Run();  // the channel's runnables always succeed
    }
  }
  std::vector<RefPtr<bqIRunnable>> mQueue;
  RefPtr<ShutdownTask> mShutdownTask;

 private:
  ~ManualTarget() = default;
};
BQ_IMPL_ISUPPORTS(ManualTarget, bqISerialEventTarget, bqIEventTarget)

class CountingListener final : public ipc::MessageListener {
 public:
  int32_t HandleMessage(const IPC::Message&) override { return ipc::MsgProcessed; }
  int32_t HandleSyncMessage(const IPC::Message& aMessage,
                            std::unique_ptr<IPC::Message>* aReply) override {
    aReply->reset(new IPC::Message(
        1, aMessage.type() + 1, 0,
        aMessage.nested_level() | IPC::Message::SYNC_BIT | IPC::Message::REPLY_BIT));
    return ipc::MsgProcessed;
  }
  void OnChannelClose() override { ++mClosed; }
  void OnChannelError() override {
    ++mErrors;
    HLV_RELEASE_ASSERT(mErrors == 1, "at most one error notification");
  }
  int mClosed = 0;
  int mErrors = 0;
};

const uint32_t kTypes[] = {0x7FF10001, 0x7FF10003, 0x7FF10004, 0x7FF10005, 0xFFF6,
                           0xFFF7,     0xFFF8,     0xFFFC,     0xFFFD,     0xFFEF};

void EndChildNever(int32_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static bool sInitialised = (halvane::LogModuleManager::Init(0, nullptr), true);
  (void)sInitialised;
  if (aSize < 2 || aSize > 4096) return 0;
  const uint8_t state = aData[0] % 5;
  const ipc::Side side = (aData[1] & 1) ? ipc::ChildSide : ipc::ParentSide;
  ipc::MessageChannelHooks hooks = ipc::GetMessageChannelHooks();
  hooks.endChildAfterProtocolError = EndChildNever;
  halvane::AutoSeamOverride guard(ipc::MessageChannelSeam(), hooks);

  RefPtr<ipc::NodeController> controller = ipc::NodeController::CreateForTesting(
      ipc::ports::NodeName(0xC, 0xC), IPC::Channel::GetKind());
  RefPtr<ManualTarget> target = new ManualTarget();
  CountingListener listener;
  auto channel = std::make_unique<ipc::MessageChannel>("PFuzz", &listener);
  auto [mine, theirs] = controller->CreateOwnedPortPair();
  (void)channel->Open(std::move(mine), side, bqID{}, target);  // always true
  target->RunAll();

  std::optional<ipc::TransactionScope> outer, incoming, nested;
  channel->LockForTesting();
  if (state == 1 || state == 2) {
    outer.emplace(channel.get(), 1, 1, state == 1 ? 1 : 2);
    outer->mReplyType = 0x7FF10004;
  }
  if (state == 2) {
    IPC::Message received(1, 0x7FF10003, 0, 2 | IPC::Message::SYNC_BIT);
    received.set_seqno(-5);
    received.set_transaction_id(1);
    incoming.emplace(channel.get(), received);
    nested.emplace(channel.get(), 2, 1, 2);
    nested->mReplyType = 0x7FF10004;
  }
  channel->UnlockForTesting();
  if (state == 3) channel->SetTimedOutForTesting(1, 1);
  if (state == 4) {
    channel->ReceiveForTesting(std::make_unique<IPC::Message>(
        IPC::Message::MSG_ROUTING_NONE, ipc::GOODBYE_MESSAGE_TYPE, 0, IPC::Message::NOT_NESTED));
  }

  for (size_t at = 2; at + 21 <= aSize; at += 21) {
    uint32_t flags;
    int64_t seqno, txid;
    memcpy(&flags, aData + at, 4);
    memcpy(&seqno, aData + at + 5, 8);
    memcpy(&txid, aData + at + 13, 8);
    uint8_t selector = aData[at + 4];
    uint32_t type = kTypes[(selector & 0x7F) % (sizeof(kTypes) / sizeof(kTypes[0]))];
    int64_t routing = (selector & 0x80) || type >= 0xFFEF ? IPC::Message::MSG_ROUTING_NONE : 1;
    auto message = std::make_unique<IPC::Message>(routing, type, 0, flags & 0x7FF);
    message->set_seqno(seqno);
    message->set_transaction_id(txid);
    channel->ReceiveForTesting(std::move(message));
    target->RunAll();
  }

  // Scopes leave before the channel closes, as the functions that made them return first.
  channel->LockForTesting();
  nested.reset();
  incoming.reset();
  outer.reset();
  channel->UnlockForTesting();
  channel->SetTimedOutForTesting(0, 0);
  channel->Close();
  target->RunAll();
  HLV_RELEASE_ASSERT(listener.mErrors + listener.mClosed <= 1);
  channel = nullptr;
  theirs.Reset();
  controller->ShutdownForTesting();
  return 0;
}

// The child program of the message channel tests, started by the test as the broker's child:
//   MessageChannelTestChild -ipcHandle N -parentPid P [-stderr PATH] [abort]
// It starts its IPC I/O thread over the handle, binds a child-side channel to its initial port on
// its main thread and serves the requests of MessageChannelTestSupport.h until told to quit or
// the channel ends. "abort" sets the channel's abort-on-error flag.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/MessageChannel.h"
#include "ipc/glue/tests/MessageChannelTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

using namespace halvane;
using namespace halvane::ipc;
using namespace halvane::ipc::test;

namespace {

using MessagePtr = std::unique_ptr<IPC::Message>;
// Both bits mark a synchronous reply. Callers OR in the nesting level, so 1 | kReplyFlags is a
// reply at level 1.
constexpr uint32_t kReplyFlags = IPC::Message::SYNC_BIT | IPC::Message::REPLY_BIT;

// Builds an empty message whose sequence and transaction numbers are the caller's own, for
// PassToLinkForTesting. Make leaves both numbers unset.
MessagePtr Raw(int64_t aRouting, uint32_t aType, uint32_t aFlags, int64_t aSeqno, int64_t aTxid) {
  auto message = std::make_unique<IPC::Message>(aRouting, aType, 0, aFlags);
  message->set_seqno(aSeqno);
  message->set_transaction_id(aTxid);
  return message;
}

// Serves the parent's requests on the thread that spins the event loop in main. HandleMessage
// carries out the asynchronous requests. HandleSyncMessage gives the doubling reply of
// TestListener until Misbehave has armed a bad one.
class ChildListener final : public TestListener {
 public:
  int32_t HandleMessage(const IPC::Message& aMessage) override {
    uint64_t word = FirstWord(aMessage);
    switch (aMessage.type()) {
      case kAsync:
        // The numbers must arrive as 0, 1, 2 and so on. After 0 a 2 is compared with 1 and clears
        // mInOrder for good, while the count still rises.
        if (word != mNextAsync) mInOrder = false;
        ++mNextAsync;
        return MsgProcessed;
      case kChildEcho:
        // The request must carry its count, since FirstWord gives all ones for an empty message.
        for (uint64_t i = 0; i < word; ++i) (void)mChannel->Send(Make(kAsync, {i}));
        return MsgProcessed;
      case kChildCallParent:
      case kChildRaceNested: {
        // Only kChildRaceNested chooses its level, through its first word; the plain call runs at
        // level 1.
        uint32_t level = aMessage.type() == kChildRaceNested ? uint32_t(word) : 1u;
        MessagePtr reply;
        // Waits for the reply, as a synchronous call. A parent that doubles the number as
        // TestListener does answers 42, which is then reported; a failed call reports all ones.
        bool ok = mChannel->Send(Make(kSync, {21}, level | IPC::Message::SYNC_BIT), &reply);
        (void)mChannel->Send(Make(kChildReport, {ok ? FirstWord(*reply) : ~uint64_t(0)}));
        return MsgProcessed;
      }
      case kChildReport:
        (void)mChannel->Send(Make(kChildReport, {mInOrder ? mNextAsync : ~uint64_t(0)}));
        return MsgProcessed;
      case kChildPing:
        (void)mChannel->Send(Make(kChildReport, {word}));
        return MsgProcessed;
      case kChildSink:
        return MsgProcessed;
      case kChildHostile:
        // Some cases send at once, others only arm mHostileReply for the synchronous requests that
        // follow.
        Misbehave(uint32_t(word));
        return MsgProcessed;
      case kChildQuit:
        mDone = true;
        return MsgProcessed;
      default:
        return MsgNotKnown;
    }
  }

  int32_t HandleSyncMessage(const IPC::Message& aMessage, MessagePtr* aReply) override {
    if (mHostileReply) {
      // The bad reply goes out first; the channel's own answer follows on a dead channel.
      mChannel->PassToLinkForTesting(mHostileReply(aMessage));
      return MsgProcessed;
    }
    return TestListener::HandleSyncMessage(aMessage, aReply);
  }
  void OnChannelClose() override { mDone = true; }
  void OnChannelError() override { mDone = true; }

  // The hostile cases the parent's table names, by number.
  void Misbehave(uint32_t aCase) {
    const int64_t none = IPC::Message::MSG_ROUTING_NONE;
    switch (aCase) {
      case 1:
        // A reply sent from an asynchronous handler, so it answers no request handled here.
        mChannel->PassToLinkForTesting(Raw(kTestRoute, kSyncReply, 1 | kReplyFlags, 5, 5));
        return;
      case 2:
        mHostileReply = [](const IPC::Message& r) {
          // The transaction matches the request, the sequence number is 7 too high.
          return Raw(kTestRoute, kSyncReply, 1 | kReplyFlags, r.seqno() + 7, r.transaction_id());
        };
        return;
      case 3:
        mHostileReply = [](const IPC::Message& r) {
          // The reverse of case 2: the sequence number matches and the transaction is 7 too high.
          return Raw(kTestRoute, kSyncReply, 1 | kReplyFlags, r.seqno(), r.transaction_id() + 7);
        };
        return;
      case 4:
        mHostileReply = [](const IPC::Message& r) {
          // Both numbers match, but the type is not the request's type plus one.
          return Raw(kTestRoute, kOther, 1 | kReplyFlags, r.seqno(), r.transaction_id());
        };
        return;
      case 5:
        mHostileReply = [](const IPC::Message& r) {
          // Type and numbers match the request; what differs is the flag word, which is not
          // kReplyFlags.
          return Raw(kTestRoute, r.type() + 1, 1 | IPC::Message::REPLY_BIT | 0x80, r.seqno(),
                     r.transaction_id());
        };
        return;
      case 6:
        // Cases 6 to 8 send the same asynchronous message and vary only its flags.
        mChannel->PassToLinkForTesting(Raw(kTestRoute, kAsync, 0, -50, 0));
        return;
      case 7:
        mChannel->PassToLinkForTesting(Raw(kTestRoute, kAsync, 2, -50, 0));
        return;
      case 8:
        mChannel->PassToLinkForTesting(Raw(kTestRoute, kAsync, 3 | (1u << 9), -50, 0));
        return;
      case 9:
        // Captures none by value, because the function runs after Misbehave has returned.
        mHostileReply = [none](const IPC::Message& r) {
          return Raw(none, CANCEL_MESSAGE_TYPE, 1, 0, r.transaction_id() + 99);
        };
        return;
      case 10:
        mChannel->PassToLinkForTesting(
            Raw(kTestRoute, kSync, 2 | IPC::Message::SYNC_BIT, -60, -60));
        mChannel->PassToLinkForTesting(
            Raw(kTestRoute, kSync, 2 | IPC::Message::SYNC_BIT, -61, -61));
        return;
      case 11:
        mChannel->SendImpendingShutdown();
        return;
      default:
        return;
    }
  }

  // Not owned. It is set after construction, as the channel needs the listener's address first.
  MessageChannel* mChannel = nullptr;
  bool mDone = false;
  bool mInOrder = true;
  uint64_t mNextAsync = 0;
  std::function<MessagePtr(const IPC::Message&)> mHostileReply;
};

HANDLE ParseHandle(const char* aText) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(aText, nullptr, 10)));
}

}  // namespace

// Exit codes: 0 after an orderly end, 10 without an initial port, 11 if stderr cannot be
// redirected, 12 if the thread manager fails and 13 if the event loop stops before the listener is
// done.
int main(int argc, char** argv) {
  HANDLE pipe = nullptr;
  int32_t parentPid = -1;
  bool abortOnError = false;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "-ipcHandle") && i + 1 < argc) {
      pipe = ParseHandle(argv[++i]);
    } else if (!strcmp(argv[i], "-parentPid") && i + 1 < argc) {
      parentPid = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "-stderr") && i + 1 < argc) {
      if (!freopen(argv[++i], "w", stderr)) return 11;
      // Unbuffered, so that what was written survives a sudden end of the process.
      setvbuf(stderr, nullptr, _IONBF, 0);
    } else if (!strcmp(argv[i], "abort")) {
      abortOnError = true;
    }
  }
  LogModuleManager::Init(argc, argv);
  MarkCurrentThreadAsMain();
  if (BQ_FAILED(bqThreadManager::get().Init())) return 12;
  int code = 0;
  {
    // The inner scope destroys the channel, then the listener, then the I/O thread object, all
    // before the thread manager shuts down.
    IpcIoThreadChild io(IPC::ChannelHandle(pipe), parentPid);
    OwnedPort initial = io.TakeInitialPort();
    if (!initial.IsValid()) return 10;
    ChildListener listener;
    MessageChannel channel("PChannelTest", &listener);
    listener.mChannel = &channel;
    channel.SetAbortOnError(abortOnError);
    (void)channel.Open(std::move(initial), ChildSide, bqID{});  // always true
    if (!SpinEventLoopUntil("MessageChannelTestChild", [&] { return listener.mDone; })) code = 13;
    channel.Close();
  }
  bqThreadManager& manager = bqThreadManager::get();
  manager.Shutdown();
  return code;
}

// The message channel inside one process: a pair on one thread (messages arrive while the
// sender is still in Send, so the receiving queue can be inspected before anything runs), a pair
// across the main thread and a worker thread, and a channel whose far end is a bare port that
// the test writes to, for what a misbehaving peer sends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ipc/duvurova/src/common/MessageNames.h"
#include "ipc/glue/IPCMarkers.h"
#include "ipc/glue/IPCProfilerHooks.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/MessageChannel.h"
#include "ipc/glue/MessageChannelTasks.h"
#include "ipc/glue/MessageLink.h"
#include "ipc/glue/tests/MessageChannelTestSupport.h"
#include "ipc/glue/tests/NodeTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32.h"
#include "platform/win/user32.h"

namespace halvane::ipc::test {
namespace {

// Checks how MessageChannel numbers, queues, dispatches, times out and closes by sending messages
// and reading what a TestListener recorded. A message reaches the receiving queue during Send but
// reaches the listener when the receiving thread runs events, or while that thread waits in a
// synchronous Send; Drain and Spin run the main thread's events. OnWorker runs a step on the
// worker and waits for it, while Script returns at once, so that the main thread can be inside
// Send as the scripted peer answers. An empty OnWorker call afterwards makes sure that a script
// has finished.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

using MessagePtr = std::unique_ptr<IPC::Message>;

constexpr uint32_t kNotNested = IPC::Message::NOT_NESTED;
// The compression kind sits from bit 9 up, clear of the nesting level in the lowest bits: level 1
// with kCompressEnabled is 1 | 512 = 513.
constexpr uint32_t kCompressEnabled = 1u << 9;
constexpr uint32_t kCompressAll = 2u << 9;
constexpr uint32_t kSyncFlags = IPC::Message::SYNC_BIT;
// A reply to a synchronous message carries both bits; one with REPLY_BIT alone is among the
// hostile rows below.
constexpr uint32_t kReplyFlags = IPC::Message::SYNC_BIT | IPC::Message::REPLY_BIT;

class ChannelTest : public ::testing::Test {
 protected:
  // The "threadsafe" style starts the test binary anew for each death test, rather than continuing
  // from a bare fork of a process whose I/O thread is running.
  void SetUp() override {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    StartIpcIoThreadParent();
    ASSERT_NE(IpcIoThread::Get(), nullptr);
  }
  // The worker goes first, while the I/O thread its channels use is still there. A test that shuts
  // the worker down itself sets mWorker to null so that this step is skipped.
  void TearDown() override {
    if (mWorker) {
      EXPECT_EQ(mWorker->Shutdown(), BQ_OK);
      mWorker = nullptr;
    }
    StopIpcIoThreadParent();
    bqThreadManager& manager = bqThreadManager::get();
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    manager.ResetForTesting();
    detail::UnmarkCurrentThreadAsMain();
  }

  // Created at the first call, so a test that stays on one thread starts no worker.
  bqIThread* Worker() {
    if (!mWorker) {
      EXPECT_EQ(BQ_NewNamedThread(bqCString("Channel Worker"), getter_AddRefs(mWorker)), BQ_OK);
    }
    return mWorker;
  }

  // Runs aFunction on the worker and waits for it, running the main thread's events meanwhile.
  void OnWorker(std::function<void()> aFunction) {
    // Atomic because the worker writes it and the main thread reads it. The references captured
    // below stay valid since this function does not return normally before the worker has set it.
    // Main thread events keep running, so the worker's function may itself send a synchronous
    // message to a channel on the main thread.
    std::atomic<bool> done{false};
    ASSERT_EQ(Worker()->Dispatch(NewRunnableFunction("test",
                                                     [&] {
                                                       aFunction();
                                                       done = true;
                                                       // Wakes the spinning main thread.
                                                       (void)DispatchToMainThread(
                                                           NewRunnableFunction("wake", [] {}));
                                                     }),
                                 bqIEventTarget::DISPATCH_NORMAL),
              BQ_OK);
    ASSERT_TRUE(SpinEventLoopUntil("worker", [&] { return done.load(); }));
  }

  static void Spin(const std::function<bool()>& aUntil) {
    ASSERT_TRUE(SpinEventLoopUntil("test", aUntil));
  }
  // Runs the main thread's events that are already there.
  static void Drain() { (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF); }

  // Reads the queue without taking anything out. For a pair on one thread this shows precisely
  // what has arrived, since nothing is dispatched until the test runs events.
  static std::vector<uint64_t> PendingWords(MessageChannel& aChannel) {
    std::vector<uint64_t> words;
    aChannel.VisitPending([&](const IPC::Message& aMessage) {
      words.push_back(FirstWord(aMessage));
      return true;
    });
    return words;
  }

  RefPtr<bqIThread> mWorker;
};

// ---- sequence numbers and sending ---------------------------------------------------------------

TEST_F(ChannelTest, SequenceNumbersRunAwayFromZeroBySide) {
  TestListener parentListener, childListener;
  MessageChannel parent("PTest", &parentListener), child("PTest", &childListener);
  ASSERT_TRUE(parent.OpenPairOnSameThread(&child, ParentSide));
  EXPECT_EQ(parent.GetSide(), ParentSide);
  EXPECT_EQ(child.GetSide(), ChildSide);
  std::vector<int64_t> parentSeqnos, childSeqnos;
  for (int i = 0; i < 3; ++i) {
    int64_t seqno = 0;
    EXPECT_TRUE(parent.Send(Make(kAsync, {uint64_t(i)}), &seqno));
    parentSeqnos.push_back(seqno);
    EXPECT_TRUE(child.Send(Make(kAsync, {uint64_t(i)}), &seqno));
    childSeqnos.push_back(seqno);
  }
  // The parent side counts up from 1 and the child side down from -1, so the two sides cannot use
  // the same number and the sign tells who sent a message.
  EXPECT_EQ(parentSeqnos, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(childSeqnos, (std::vector<int64_t>{-1, -2, -3}));
  // A number that is already set is kept: 77 goes out as it is, and the receiver sees it after 1,
  // 2 and 3.
  MessagePtr preset = Make(kAsync, {9});
  preset->set_seqno(77);
  int64_t seqno = 0;
  EXPECT_TRUE(parent.Send(std::move(preset), &seqno));
  EXPECT_EQ(seqno, 77);

  Spin([&] { return childListener.Locked([&] { return childListener.mReceived.size() == 4; }); });
  std::vector<int64_t> arrived;
  for (auto& received : childListener.mReceived) arrived.push_back(received.mSeqno);
  EXPECT_EQ(arrived, (std::vector<int64_t>{1, 2, 3, 77}));
  parent.Close();
  child.Close();
  EXPECT_EQ(parentListener.mOpened, 1);
  EXPECT_EQ(parentListener.mClosed, 1);
  // The child got the parent's goodbye and also closed itself, yet it is told once.
  EXPECT_EQ(childListener.mClosed, 1);
}

TEST_F(ChannelTest, EndpointsLeaveIpcMarkersWhenThePeerIsKnown) {
  IPC::RecordingMarkerSink sink;
  TestListener parentListener, childListener;
  // The child's listener knows the peer's pid and the parent's does not, so markers come from the
  // child's end.
  childListener.mOtherPid = 77;
  MessageChannel parent("PTest", &parentListener), child("PTest", &childListener);
  ASSERT_TRUE(parent.OpenPairOnSameThread(&child, ParentSide));
  // Endpoint markers apart from the flow markers every send leaves.
  auto endpointMarkers = [&] {
    auto entries = sink.Entries();
    std::erase_if(entries, [](const auto& e) { return e.mTypeTag != IPC::IpcMarkerTypeTag(); });
    return entries;
  };
  EXPECT_TRUE(parent.Send(Make(kAsync)));  // the parent does not know its peer: no marker
  Drain();
  EXPECT_EQ(endpointMarkers().size(), 1u);  // the child's receipt
  EXPECT_TRUE(child.Send(Make(kAsync)));
  auto entries = endpointMarkers();
  // The child's receipt and the child's send. The parent has not run events since, so its receipt
  // is not in question here.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(sink.Entries().size(), 4u);  // and one flow marker per send
  for (auto& entry : entries) EXPECT_STREQ(entry.mName, "IPC");
  parent.Close();
  child.Close();
}

TEST_F(ChannelTest, SendAfterCloseIsRefusedAndReported) {
  TestListener parentListener, childListener;
  MessageChannel parent("PTest", &parentListener), child("PTest", &childListener);
  ASSERT_TRUE(parent.OpenPairOnSameThread(&child, ParentSide));
  parent.Close();
  // The refusal shows in two places: Send returns false, and the listener is given the error text.
  EXPECT_FALSE(parent.Send(Make(kAsync, {1})));
  ASSERT_EQ(parentListener.mErrors.size(), 1u);
  EXPECT_EQ(parentListener.mErrors[0], "1 Closed channel: cannot send/recv");
  EXPECT_FALSE(parent.CanSend());
  child.Close();
}

TEST_F(ChannelTest, SecondOpenStops) {
  // Runs in the death test's own process. The second Open gets a valid port from a fresh pair, so
  // what stops it is the link that already exists.
  auto openTwice = [] {
    TestListener listener, peerListener;
    MessageChannel channel("PTest", &listener), peer("PTest", &peerListener);
    (void)channel.OpenPairOnSameThread(&peer, ParentSide);
    auto [a, b] = NodeController::GetSingleton()->CreateOwnedPortPair();
    (void)channel.Open(std::move(a), ParentSide, bqID{});
  };
  EXPECT_DEATH(openTwice(), "HLV_RELEASE_ASSERT\\(!mLink\\) \\(Open\\(\\) called > once\\)");
}

TEST_F(ChannelTest, SendOnUnopenedChannelFailsTheWorkerCheck) {
  // A channel is bound to a thread by opening it. Before that no thread counts as its worker, not
  // even the one that made it.
  auto sendUnopened = [] {
    TestListener listener;
    MessageChannel channel("PTest", &listener);
    (void)channel.Send(Make(kAsync));
  };
  EXPECT_DEATH(sendUnopened(), "not on worker thread!");
}

TEST_F(ChannelTest, APortLinkDestroyedWhileObservingStops) {
  auto destroyOpenLink = [] {
    TestListener listener, peerListener;
    MessageChannel channel("PTest", &listener), peer("PTest", &peerListener);
    (void)channel.OpenPairOnSameThread(&peer, ParentSide);
    auto [a, b] = NodeController::GetSingleton()->CreateOwnedPortPair();
    // A second link on the open channel, over its own port. Constructing it registers an observer,
    // and letting it go without a close leaves that observer set, which the assertion catches.
    auto link = std::make_unique<PortLink>(&channel, std::move(a));
    link = nullptr;
  };
  EXPECT_DEATH(destroyOpenLink(),
               "HLV_RELEASE_ASSERT\\(!mObserver\\) \\(PortLink destroyed without being closed!\\)");
}

TEST_F(ChannelTest, AStoredReplyOfAnotherTransactionStops) {
  auto storeForeignReply = [] {
    TestListener listener;
    MessageChannel channel("PTest", &listener);
    // The scope stands for transaction 5. The reply below carries the matching sequence number 5
    // and the transaction id 6, so the transaction id is the one thing that is wrong with it.
    TransactionScope scope(&channel, 5, 5, IPC::Message::NOT_NESTED);
    MessagePtr reply = Make(kSyncReply, {}, kNotNested | kReplyFlags);
    reply->set_seqno(5);
    reply->set_transaction_id(6);
    scope.StoreReply(std::move(reply));
  };
  EXPECT_DEATH(storeForeignReply(),
               "HLV_RELEASE_ASSERT\\(aMessage->transaction_id\\(\\) == mTransaction\\)");
}

// ---- the receive queue
// ----------------------------------------------------------------------------

TEST_F(ChannelTest, CompressionReplacesQueuedMessages) {
  // A message's word is its position in mSent, counted from 0, so mQueued tells which of the sent
  // messages survived.
  struct Row {
    const char* mName;
    std::vector<std::pair<uint32_t, uint32_t>> mSent;  // (type, compression), numbered in order
    std::vector<uint64_t> mQueued;                     // the numbers left in the queue
  };
  // Enabled compression looks at the last queued message alone: a kOther in between keeps both.
  // Compress-all searches the queue for the latest of its type. In the last row 2 takes out 0 and
  // leaves {1, 2}, then 3 takes out 2 and leaves {1, 3}.
  const Row rows[] = {
      {"enabled back to back keeps the newer",
       {{kAsync, kCompressEnabled}, {kAsync, kCompressEnabled}},
       {1}},
      {"enabled with another between keeps both",
       {{kAsync, kCompressEnabled}, {kOther, 0}, {kAsync, kCompressEnabled}},
       {0, 1, 2}},
      {"all removes the latest of its kind anywhere",
       {{kAsync, kCompressAll}, {kOther, 0}, {kAsync, kCompressAll}},
       {1, 2}},
      {"all removes only the latest",
       {{kAsync, kCompressAll}, {kOther, 0}, {kAsync, kCompressAll}, {kAsync, kCompressAll}},
       {1, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    TestListener parentListener, childListener;
    MessageChannel parent("PTest", &parentListener), child("PTest", &childListener);
    ASSERT_TRUE(parent.OpenPairOnSameThread(&child, ParentSide));
    uint64_t number = 0;
    for (auto [type, compression] : row.mSent) {
      EXPECT_TRUE(parent.Send(Make(type, {number++}, kNotNested | compression)));
    }
    // Checked before Drain, while the queue is still whole. What is dispatched afterwards must be
    // the same list in the same order.
    EXPECT_EQ(PendingWords(child), row.mQueued);
    Drain();
    std::vector<uint64_t> dispatched;
    for (auto& received : childListener.mReceived) dispatched.push_back(received.mWord);
    EXPECT_EQ(dispatched, row.mQueued);
    parent.Close();
    child.Close();
  }
}

TEST_F(ChannelTest, LazySendToSameProcessPeerGoesAtOnceAndKeepsOrder) {
  TestListener parentListener, childListener;
  MessageChannel parent("PTest", &parentListener), child("PTest", &childListener);
  ASSERT_TRUE(parent.OpenPairOnSameThread(&child, ParentSide));
  EXPECT_TRUE(parent.Send(Make(kAsync, {0}, kNotNested | IPC::Message::LAZY_SEND_BIT)));
  // The lazy message is already in the peer's queue when Send returns. Had it been held back, the
  // plain message 2 below could have overtaken 0 and 1.
  EXPECT_EQ(PendingWords(child), (std::vector<uint64_t>{0}));
  EXPECT_TRUE(parent.Send(Make(kAsync, {1}, kNotNested | IPC::Message::LAZY_SEND_BIT)));
  EXPECT_TRUE(parent.Send(Make(kAsync, {2})));
  EXPECT_EQ(PendingWords(child), (std::vector<uint64_t>{0, 1, 2}));
  parent.Close();
  child.Close();
}

TEST_F(ChannelTest, VisitPendingStopsAtTheFirstFalse) {
  TestListener parentListener, childListener;
  MessageChannel parent("PTest", &parentListener), child("PTest", &childListener);
  ASSERT_TRUE(parent.OpenPairOnSameThread(&child, ParentSide));
  for (uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(parent.Send(Make(kAsync, {i})));
  int visited = 0;
  child.VisitPending([&](const IPC::Message&) {
    ++visited;
    // Returning false ends the visit, so one of the three queued messages is seen.
    return false;
  });
  EXPECT_EQ(visited, 1);
  parent.Close();
  child.Close();
}

TEST_F(ChannelTest, QueuedMessagesAreDispatchedAfterTheGoodbye) {
  TestListener parentListener, childListener;
  MessageChannel parent("PTest", &parentListener), child("PTest", &childListener);
  ASSERT_TRUE(parent.OpenPairOnSameThread(&child, ParentSide));
  EXPECT_TRUE(parent.Send(Make(kAsync, {0})));
  EXPECT_TRUE(parent.Send(Make(kAsync, {1})));
  // Closes while both messages are still queued at the child. They must be dispatched before the
  // child is told of the close.
  parent.Close();
  Spin([&] { return childListener.Locked([&] { return childListener.mClosed == 1; }); });
  ASSERT_EQ(childListener.mReceived.size(), 2u);
  EXPECT_EQ(childListener.mReceived[0].mWord, 0u);
  EXPECT_EQ(childListener.mReceived[1].mWord, 1u);
  child.Close();
  // The child's own Close after the notification adds no second one.
  EXPECT_EQ(childListener.mClosed, 1);
  EXPECT_EQ(childListener.mErrored, 0);
}

TEST_F(ChannelTest, HandlerResultsAreReportedByName) {
  TestListener parentListener, childListener;
  MessageChannel parent("PTest", &parentListener), child("PTest", &childListener);
  ASSERT_TRUE(parent.OpenPairOnSameThread(&child, ParentSide));
  struct Row {
    int32_t mResult;
    const char* mReported;  // null: not reported
  };
  // The listener returns mResult for the message it is given. MsgProcessed and MsgProcessingError
  // lead to no report from the channel; the other two are reported with the message's name, here
  // the placeholder for a type without one.
  const Row rows[] = {
      {MsgProcessed, nullptr},
      {MsgNotKnown, "2 <unknown IPC msg name> Unknown message: not processed"},
      {MsgProcessingError, nullptr},
      {MsgValueError,
       "6 <unknown IPC msg name> Value error: message was deserialized, but contained an illegal value"},
  };
  for (const Row& row : rows) {
    // One pair serves all the rows, so the errors of the row before are cleared. It also shows
    // that a failed message does not close the channel.
    childListener.mErrors.clear();
    childListener.mResult = row.mResult;
    EXPECT_TRUE(parent.Send(Make(kAsync)));
    ::testing::internal::CaptureStderr();
    Drain();
    std::string printed = ::testing::internal::GetCapturedStderr();
    if (row.mResult == MsgNotKnown) {
      EXPECT_EQ(
          printed,
          "\n###!!! [Child][DispatchAsyncMessage] Error: <unknown IPC msg name> Unknown message: not processed\n\n");
    }
    if (row.mReported) {
      ASSERT_EQ(childListener.mErrors.size(), 1u);
      EXPECT_EQ(childListener.mErrors[0], row.mReported);
    } else {
      EXPECT_TRUE(childListener.mErrors.empty());
    }
  }
  parent.Close();
  child.Close();
}

// ---- closing and errors
// -----------------------------------------------------------------------------

TEST_F(ChannelTest, CloseOnAnErroredChannelGivesTheErrorNotification) {
  TestListener parentListener, childListener;
  MessageChannel parent("PTest", &parentListener), child("PTest", &childListener);
  ASSERT_TRUE(parent.OpenPairOnSameThread(&child, ParentSide));
  // Close on a channel in error notifies OnChannelError within the call, so the count is 1 without
  // running events. The second Close must stay silent. The child sees an error too, and its own
  // Close does not turn that into a closed notification.
  parent.ForceConnectionError();
  parent.Close();
  EXPECT_EQ(parentListener.mErrored, 1);
  parent.Close();
  Spin([&] { return childListener.mErrored == 1; });
  Drain();
  EXPECT_EQ(parentListener.mErrored, 1);
  EXPECT_EQ(parentListener.mClosed, 0);
  child.Close();
  EXPECT_EQ(childListener.mClosed, 0);
}

TEST_F(ChannelTest, GoodbyeThenCloseGivesOneClosedNotification) {
  TestListener parentListener, childListener;
  MessageChannel parent("PTest", &parentListener), child("PTest", &childListener);
  ASSERT_TRUE(parent.OpenPairOnSameThread(&child, ParentSide));
  parent.Close();
  // The goodbye changes the child's state on arrival, before any event has run.
  EXPECT_EQ(child.StateForTesting(), ChannelClosing);
  child.Close();
  // Runs whatever the goodbye left in the event queue. It must find the channel already closed by
  // Close and not notify again.
  Drain();
  EXPECT_EQ(childListener.mClosed, 1);
  EXPECT_EQ(childListener.mErrored, 0);
}

TEST_F(ChannelTest, ForcedErrorAfterTheGoodbyeGivesAnErrorNotification) {
  TestListener parentListener, childListener;
  MessageChannel parent("PTest", &parentListener), child("PTest", &childListener);
  ASSERT_TRUE(parent.OpenPairOnSameThread(&child, ParentSide));
  parent.Close();
  // The child is already closing because of the goodbye. The error takes over: the listener gets
  // the error notification and no closed one, even after Close.
  child.ForceConnectionError();
  Spin([&] { return childListener.mErrored == 1; });
  child.Close();
  Drain();
  EXPECT_EQ(childListener.mClosed, 0);
  EXPECT_EQ(childListener.mErrored, 1);
}

const char* TestBuildID() { return "20261126091336"; }

TEST_F(ChannelTest, BuildIdsMatchIsSentOnlyForThisBuild) {
  // A copy of the current hooks with one entry replaced, so the others behave as before.
  MessageChannelHooks hooks = GetMessageChannelHooks();
  hooks.platformBuildID = TestBuildID;
  AutoSeamOverride guard(MessageChannelSeam(), hooks);
  TestListener parentListener, childListener;
  MessageChannel parent("PTest", &parentListener), child("PTest", &childListener);
  ASSERT_TRUE(parent.OpenPairOnSameThread(&child, ParentSide));
  // An id that differs from this build's sends nothing: the call returns false and the parent
  // neither confirms nor queues anything.
  EXPECT_FALSE(child.SendBuildIdsMatch("19700101000000"));
  EXPECT_FALSE(parent.BuildIdsConfirmed());
  EXPECT_EQ(parent.PendingCount(), 0u);
  EXPECT_TRUE(child.SendBuildIdsMatch(TestBuildID()));
  // True without running an event, and with nothing pending: the parent's channel takes this
  // message in on arrival instead of queueing it for the listener.
  EXPECT_TRUE(parent.BuildIdsConfirmed());
  EXPECT_EQ(parent.PendingCount(), 0u);
  parent.Close();
  child.Close();
  EXPECT_EQ(parentListener.mErrored + childListener.mErrored, 0);
}

TEST_F(ChannelTest, WorkerShutdownClosesItsChannelWithAGoodbye) {
  TestListener parentListener, childListener;
  MessageChannel parent("PTest", &parentListener);
  auto child = std::make_unique<MessageChannel>("PTest", &childListener);
  ASSERT_TRUE(parent.OpenPair(child.get(), Worker(), ParentSide));
  EXPECT_EQ(childListener.mOpened, 1);
  // Shutting the worker down runs the channel's shutdown task there, so the child's listener has
  // been told by the time this returns. The parent gets a goodbye and therefore a close, not an
  // error.
  EXPECT_EQ(mWorker->Shutdown(), BQ_OK);
  // TearDown would otherwise shut the same thread down again.
  mWorker = nullptr;
  EXPECT_EQ(childListener.mClosed, 1);
  Spin([&] { return parentListener.Locked([&] { return parentListener.mClosed == 1; }); });
  EXPECT_EQ(parentListener.mErrored, 0);
  parent.Close();
  child = nullptr;
}

// A serial target whose shutdown tasks already run: registration is refused and runnables wait
// in a list the test runs.
class ShuttingDownTarget final : public bqISerialEventTarget {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqresult IsOnCurrentThread(bool* aResult) override {
    *aResult = true;
    return BQ_OK;
  }
  // Any thread counts as the target's own, so the test can open the channel and run its runnables
  // directly.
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
  // Refused although GetFeatures says that shutdown tasks are supported. That is how a target
  // looks to a channel that comes too late.
  bqresult RegisterShutdownTask(ShutdownTask*) override { return BQ_ERROR_UNEXPECTED; }
  bqresult UnregisterShutdownTask(ShutdownTask*) override { return BQ_ERROR_UNEXPECTED; }
  uint32_t GetFeatures() override { return SUPPORTS_SHUTDOWN_TASKS; }
  // Goes on until the queue is empty, including runnables added by the ones it runs.
  void RunAll() {
    while (!mQueue.empty()) {
      // Moved out and erased before it runs: Run may call Dispatch, which grows mQueue and would
      // invalidate a reference into it.
      RefPtr<bqIRunnable> next = std::move(mQueue.front());
      mQueue.erase(mQueue.begin());
      (void)next->Run();  // the channel's runnables always succeed
    }
  }
  std::vector<RefPtr<bqIRunnable>> mQueue;

 private:
  ~ShuttingDownTarget() = default;
};
BQ_IMPL_ISUPPORTS(ShuttingDownTarget, bqISerialEventTarget, bqIEventTarget)

TEST_F(ChannelTest, ChannelOpenedOnAShuttingDownTargetClosesRightAway) {
  RefPtr<ShuttingDownTarget> target = new ShuttingDownTarget();
  TestListener listener;
  MessageChannel channel("PTest", &listener);
  auto [mine, theirs] = NodeController::GetSingleton()->CreateOwnedPortPair();
  ASSERT_TRUE(channel.Open(std::move(mine), ParentSide, bqID{}, target));
  // Open itself succeeds. The close is a runnable in the target's queue, so the listener hears of
  // it in RunAll.
  EXPECT_EQ(listener.mClosed, 0);
  target->RunAll();
  EXPECT_EQ(listener.mClosed, 1);
  EXPECT_EQ(channel.StateForTesting(), ChannelClosed);
}

TEST_F(ChannelTest, ChannelsThatLoseTheirPeerInOneBatchAreToldByOneEvent) {
  std::vector<std::string> order;
  struct OrderListener : TestListener {
    std::vector<std::string>* mOrder;
    std::string mName;
    // Notes the name before passing the call on. It runs on the main thread, as do the reads of
    // order, so the vector needs no lock.
    void OnChannelError() override {
      mOrder->push_back(mName);
      TestListener::OnChannelError();
    }
  };
  // Declared before the channels, which point at them, and so destroyed after them.
  OrderListener listeners[3];
  std::vector<std::unique_ptr<MessageChannel>> channels;
  // Keeps the far ports alive, so that the channels fail through ForceConnectionError and not
  // because a port was dropped.
  std::vector<OwnedPort> farEnds;
  for (int i = 0; i < 3; ++i) {
    listeners[i].mOrder = &order;
    listeners[i].mName = "channel " + std::to_string(i);
    channels.push_back(std::make_unique<MessageChannel>("PTest", &listeners[i]));
    auto [mine, theirs] = NodeController::GetSingleton()->CreateOwnedPortPair();
    ASSERT_TRUE(channels.back()->Open(std::move(mine), ParentSide, bqID{}));
    farEnds.push_back(std::move(theirs));
  }
  // The far ends go in the order 2, 0, 1 inside one batch on the I/O thread.
  std::atomic<bool> done{false};
  (void)IpcIoThread::Get()->GetEventTarget()->Dispatch(
      NewRunnableFunction("batch",
                          [&] {
                            // Collects the notifications of the errors forced while it is in
                            // scope; they are handed on together when it ends.
                            MessageChannel::ErrorNotifyBatch batch;
                            for (int i : {2, 0, 1}) channels[i]->ForceConnectionError();
                            done = true;
                          }),
      bqIEventTarget::DISPATCH_NORMAL);
  // Waits for both: done, because the runnable uses this frame's variables, and three names,
  // because the notifications come to the main thread later.
  Spin([&] { return done && order.size() == 3; });
  EXPECT_EQ(order, (std::vector<std::string>{"channel 2", "channel 0", "channel 1"}));
  for (auto& channel : channels) channel->Close();
}

class ReportRecorder final : public bqIHandleReportCallback {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqresult Callback(const bqACString&, const bqACString& aPath, int32_t, int32_t aUnits,
                    int64_t aAmount, const bqACString&, bqISupports*) override {
    // Keeps reports given as counts, written as "path amount"; reports in other units are left
    // out.
    if (aUnits == bqIMemoryReporter::UNITS_COUNT) {
      mLines.push_back(std::string(aPath.BeginReading(), aPath.Length()) + " " +
                       std::to_string(aAmount));
    }
    return BQ_OK;
  }
  std::vector<std::string> mLines;

 private:
  ~ReportRecorder() = default;
};
BQ_IMPL_ISUPPORTS(ReportRecorder, bqIHandleReportCallback)

TEST(OpenChannelCountsTest, TheReporterGivesCountsAndPeaksByName) {
  // Counts are kept by name for the whole process, so the names are ones no other test here uses,
  // and the lines are filtered by them below. For PReportA two increments and a decrement leave 1
  // open with a peak of 2.
  OpenChannelCounts::Increment("PReportA");
  OpenChannelCounts::Increment("PReportA");
  OpenChannelCounts::Decrement("PReportA");
  OpenChannelCounts::Increment("PReportB");
  RefPtr<bqIMemoryReporter> reporter = CreateOpenChannelCountReporter();
  RefPtr<ReportRecorder> recorder = new ReportRecorder();
  ASSERT_EQ(reporter->CollectReports(recorder, nullptr, false), BQ_OK);
  std::vector<std::string> mine;
  for (auto& line : recorder->mLines) {
    if (line.find("PReport") != std::string::npos) mine.push_back(line);
  }
  EXPECT_EQ(mine,
            (std::vector<std::string>{"ipc-channels/PReportA 1", "ipc-channels-peak/PReportA 2",
                                      "ipc-channels/PReportB 1", "ipc-channels-peak/PReportB 1"}));
}

TEST(ErrorNotifyBatchTaskTest, RunsEveryTaskInOrderAndEndsEmpty) {
  std::vector<int> order;
  // Run directly on this thread, with no target and no dispatch, to check the batch by itself.
  RefPtr<MessageChannel::ErrorNotifyBatchTask> batch =
      new MessageChannel::ErrorNotifyBatchTask(nullptr);
  for (int i = 0; i < 3; ++i)
    batch->Append(NewRunnableFunction("n", [&order, i] { order.push_back(i); }));
  EXPECT_EQ(batch->Count(), 3u);
  EXPECT_EQ(batch->Run(), BQ_OK);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // The batch has let go of its tasks after running them, so it does not keep what they captured
  // alive.
  EXPECT_EQ(batch->Count(), 0u);
}

// ---- synchronous messages between the main thread and a worker
// --------------------------------------

TEST_F(ChannelTest, SyncRoundTripsInBothDirections) {
  TestListener parentListener, childListener;
  MessageChannel parent("PTest", &parentListener);
  MessageChannel child("PTest", &childListener);
  // The child is bound to the worker, so the main thread can block in Send while the worker
  // dispatches the request and replies: 21 comes back as 42.
  ASSERT_TRUE(parent.OpenPair(&child, Worker(), ParentSide));
  MessagePtr reply;
  ASSERT_TRUE(parent.Send(Make(kSync, {21}, kNotNested | kSyncFlags), &reply));
  EXPECT_EQ(reply->type(), uint32_t(kSyncReply));
  EXPECT_EQ(FirstWord(*reply), 42u);
  EXPECT_EQ(reply->seqno(), 1);
  // The main thread has to dispatch this request, which it does while OnWorker spins its events.
  OnWorker([&] {
    MessagePtr answer;
    EXPECT_TRUE(child.Send(Make(kSync, {5}, kNotNested | kSyncFlags), &answer));
    ASSERT_TRUE(answer);
    EXPECT_EQ(FirstWord(*answer), 10u);
    EXPECT_EQ(answer->seqno(), -1);
    // Same as the sequence number: a synchronous message sent outside any transaction starts one
    // under its own number.
    EXPECT_EQ(answer->transaction_id(), -1);
  });
  // On the worker, because the child is bound to that thread. The parent then hears a close.
  OnWorker([&] { child.Close(); });
  Spin([&] { return parentListener.mClosed == 1; });
}

TEST_F(ChannelTest, AnErrorDuringASyncSendIsNotifiedAfterTheSendReturns) {
  TestListener parentListener, childListener;
  MessageChannel parent("PTest", &parentListener);
  MessageChannel child("PTest", &childListener);
  ASSERT_TRUE(parent.OpenPair(&child, Worker(), ParentSide));
  childListener.mOnSync = [&](const IPC::Message&, MessagePtr*) {
    // Breaks the link while the parent waits for this very reply, so its Send ends as
    // disconnected.
    child.ForceConnectionError();
    return int32_t(MsgProcessed);
  };
  MessagePtr reply;
  EXPECT_FALSE(parent.Send(Make(kSync, {1}, kNotNested | kSyncFlags), &reply));
  EXPECT_EQ(parent.LastSendError(), SyncSendFailure::Disconnected);
  // The notification is an event. The listener is not called from within Send, whose caller may be
  // in the middle of something, and hears of the error once events run.
  EXPECT_EQ(parentListener.mErrored, 0);
  Spin([&] { return parentListener.mErrored == 1; });
  OnWorker([&] { child.Close(); });
}

TEST_F(ChannelTest, ASendTimesOutAfterTwoFullWaitsAndTheLateReplyEndsIt) {
  TestListener parentListener, childListener;
  MessageChannel parent("PTest", &parentListener);
  MessageChannel child("PTest", &childListener);
  parent.SetReplyTimeoutMs(10);
  ASSERT_TRUE(parent.OpenPair(&child, Worker(), ParentSide));
  // Manual reset and unset at first: the child's handler stays blocked until the test sets it,
  // long after the 10 ms the parent waits.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  childListener.mOnSync = [&](const IPC::Message& aMessage, MessagePtr* aReply) {
    // Held back while the parent is timed out, then reposted in this order.
    EXPECT_TRUE(child.Send(Make(kAsync, {100})));
    EXPECT_TRUE(child.Send(Make(kAsync, {101})));
    EXPECT_EQ(WaitForSingleObject(release, 60000), WAIT_OBJECT_0);
    *aReply = Make(kSyncReply, {0}, kNotNested | kReplyFlags);
    (void)aMessage;
    return int32_t(MsgProcessed);
  };
  MessagePtr reply;
  EXPECT_FALSE(parent.Send(Make(kSync, {1}, kNotNested | kSyncFlags), &reply));
  EXPECT_EQ(parent.LastSendError(), SyncSendFailure::TimedOut);
  // The listener was asked once whether to go on waiting.
  EXPECT_EQ(parentListener.mTimeouts, 1);
  // The channel remembers message 1 as timed out until its reply comes.
  EXPECT_EQ(parent.TimedOutSeqnoForTesting(), 1);
  // Refused without waiting: while an earlier reply is outstanding, another synchronous send fails
  // with its own error, TimedOutEarlier.
  EXPECT_FALSE(parent.Send(Make(kSync, {2}, kNotNested | kSyncFlags), &reply));
  EXPECT_EQ(parent.LastSendError(), SyncSendFailure::TimedOutEarlier);
  Drain();
  // Messages 100 and 101 have arrived, but they are not dispatched while the timed-out reply is
  // outstanding, even though events ran.
  EXPECT_TRUE(parentListener.mReceived.empty());
  // Lets the handler return. Its late reply is matched to the timed-out message and dropped, the
  // remembered number goes back to 0 and the two held messages are dispatched in order.
  ASSERT_TRUE(SetEvent(release));
  Spin([&] { return parentListener.mReceived.size() == 2; });
  EXPECT_EQ(parentListener.mReceived[0].mWord, 100u);
  EXPECT_EQ(parentListener.mReceived[1].mWord, 101u);
  EXPECT_EQ(parent.TimedOutSeqnoForTesting(), 0);
  parent.Close();
  Spin([&] { return childListener.Locked([&] { return childListener.mClosed == 1; }) || true; });
  OnWorker([&] { child.Close(); });
  (void)CloseHandle(release);
}

TEST_F(ChannelTest, WithChildDebuggingASendNeverTimesOut) {
  // Set before the channels are made and removed again below, so that later tests in this process
  // time out as usual.
  setenv("HLV_DEBUG_CHILD_PROCESS", "1", 1);
  TestListener parentListener, childListener;
  MessageChannel parent("PTest", &parentListener);
  MessageChannel child("PTest", &childListener);
  parent.SetReplyTimeoutMs(5);
  ASSERT_TRUE(parent.OpenPair(&child, Worker(), ParentSide));
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Returning false would normally end the send. With the variable set the wait goes on
  // regardless, and the third timeout lets the child answer.
  parentListener.mOnTimeout = [&] {
    if (parentListener.mTimeouts == 3) (void)SetEvent(release);  // the child may answer now
    return false;
  };
  childListener.mOnSync = [&](const IPC::Message& aMessage, MessagePtr* aReply) {
    EXPECT_EQ(WaitForSingleObject(release, 60000), WAIT_OBJECT_0);
    *aReply = Make(aMessage.type() + 1, {7}, kNotNested | kReplyFlags);
    return int32_t(MsgProcessed);
  };
  MessagePtr reply;
  EXPECT_TRUE(parent.Send(Make(kSync, {1}, kNotNested | kSyncFlags), &reply));
  // At least 3, since further 5 ms waits may run out between setting the event and the reply's
  // arrival.
  EXPECT_GE(parentListener.mTimeouts, 3);
  unsetenv("HLV_DEBUG_CHILD_PROCESS");
  parent.Close();
  OnWorker([&] { child.Close(); });
  (void)CloseHandle(release);
}

// ---- nested exchanges against a scripted peer
// ------------------------------------------------------

MessagePtr Scripted(uint32_t aType, uint64_t aWord, uint32_t aFlags, int64_t aSeqno,
                    int64_t aTxid) {
  // The far end is a bare port with no channel to number its messages, so the test sets both ids
  // itself. Numbers such as -1 and -7 are of the kind a child side gives out.
  MessagePtr message = Make(aType, {aWord}, aFlags);
  message->set_seqno(aSeqno);
  message->set_transaction_id(aTxid);
  return message;
}

// The peer's steps run on the worker while the channel's main thread is inside Send.
void Script(bqIThread* aWorker, std::function<void()> aSteps) {
  // Returns without waiting. The steps capture the test's locals by reference, so a test that does
  // so calls OnWorker before it reads what they wrote or leaves its frame.
  ASSERT_EQ(aWorker->Dispatch(NewRunnableFunction("script", std::move(aSteps)),
                              bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
}

// Nesting level 2. While a send of this level waits, a request of the same level is dispatched if
// it carries the waiting send's transaction id, and is deferred if it carries another.
constexpr uint32_t kNested = IPC::Message::NESTED_INSIDE_SYNC;

TEST_F(ChannelTest, AReplyToTheEnclosingSendWaitsInItsScope) {
  TestListener listener;
  MessageChannel channel("PTest", &listener);
  auto [mine, theirs] = NodeController::GetSingleton()->CreateOwnedPortPair();
  WaitedPort peer(std::move(theirs));
  ASSERT_TRUE(channel.Open(std::move(mine), ParentSide, bqID{}));
  uint64_t innerWord = 0;
  int64_t innerTransaction = 0;
  // Runs on the main thread inside the outer Send, so the inner Send opens a second scope on top
  // of the first.
  listener.mOnSync = [&](const IPC::Message& aMessage, MessagePtr* aReply) {
    MessagePtr inner;
    EXPECT_TRUE(channel.Send(Make(kSync, {2}, kNested | kSyncFlags), &inner));
    // A failed send leaves inner empty; the check above records that without stopping the handler.
    if (inner) {
      innerWord = FirstWord(*inner);
      innerTransaction = inner->transaction_id();
    }
    *aReply = Make(aMessage.type() + 1, {3}, kNested | kReplyFlags);
    return int32_t(MsgProcessed);
  };
  MessagePtr answerToPeer;
  // Traced by numbers: the outer send is message 1 in transaction 1, and the peer's request -1
  // joins transaction 1. The inner send is message 2, also in transaction 1. The peer then answers
  // 1 before 2, and each reply has to find its scope by sequence number, since the transaction is
  // the same.
  Script(Worker(), [&] {
    MessagePtr outer = peer.Receive();
    ASSERT_TRUE(outer);
    // A nested request inside the outer transaction, then the inner send it causes.
    ASSERT_TRUE(peer.Send(Scripted(kSync, 1, kNested | kSyncFlags, -1, outer->transaction_id())));
    MessagePtr inner = peer.Receive();
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->transaction_id(), outer->transaction_id());
    // The outer reply first: it must wait in the outer scope while the inner send goes on.
    ASSERT_TRUE(peer.Send(
        Scripted(kSyncReply, 111, kNested | kReplyFlags, outer->seqno(), outer->transaction_id())));
    ASSERT_TRUE(peer.Send(
        Scripted(kSyncReply, 222, kNested | kReplyFlags, inner->seqno(), inner->transaction_id())));
    // The handler's answer to request -1, sent after the inner reply has let the handler finish.
    answerToPeer = peer.Receive();
  });
  MessagePtr reply;
  ASSERT_TRUE(channel.Send(Make(kSync, {1}, kNested | kSyncFlags), &reply));
  EXPECT_EQ(FirstWord(*reply), 111u);
  EXPECT_EQ(innerWord, 222u);
  EXPECT_EQ(innerTransaction, 1);
  // Events on the worker run in order, so this returns after the script has stored answerToPeer.
  OnWorker([] {});  // the script has finished
  ASSERT_TRUE(answerToPeer);
  EXPECT_EQ(answerToPeer->seqno(), -1);
  EXPECT_EQ(FirstWord(*answerToPeer), 3u);
  channel.Close();
}

TEST_F(ChannelTest, ACancelDropsAQueuedNestedMessageOfAnotherTransaction) {
  TestListener listener;
  MessageChannel channel("PTest", &listener);
  auto [mine, theirs] = NodeController::GetSingleton()->CreateOwnedPortPair();
  WaitedPort peer(std::move(theirs));
  ASSERT_TRUE(channel.Open(std::move(mine), ParentSide, bqID{}));
  // The main thread waits in a level 2 send, transaction 1. The peer's request belongs to
  // transaction -7 and so stays in the queue; the cancel names transaction 1.
  Script(Worker(), [&] {
    MessagePtr outer = peer.Receive();
    ASSERT_TRUE(outer);
    // Another transaction's nested request is deferred by the parent ...
    ASSERT_TRUE(peer.Send(Scripted(kSync, 9, kNested | kSyncFlags, -7, -7)));
    // ... and the cancel of the parent's transaction takes it out of the queue.
    MessagePtr cancel = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_NONE,
                                                       CANCEL_MESSAGE_TYPE, 0, kNotNested);
    cancel->set_transaction_id(outer->transaction_id());
    ASSERT_TRUE(peer.Send(std::move(cancel)));
  });
  MessagePtr reply;
  EXPECT_FALSE(channel.Send(Make(kSync, {1}, kNested | kSyncFlags), &reply));
  // A cancel makes the send fail but is not a connection error: mErrored stays 0 below.
  EXPECT_EQ(channel.LastSendError(), SyncSendFailure::CancelledByPeer);
  OnWorker([] {});
  // The deferred request is gone from the queue, and running events below does not bring it to the
  // listener.
  EXPECT_EQ(channel.PendingCount(), 0u);
  Drain();
  EXPECT_TRUE(listener.mReceived.empty());
  EXPECT_EQ(listener.mErrored, 0);
  channel.Close();
}

// ---- waiting with window-message protection
// ---------------------------------------------------------

TEST_F(ChannelTest, AProtectedWaitTimesOutAcrossATickWrap) {
  TestListener listener;
  MessageChannel channel("PTest", &listener);
  // Set before Open. Synchronous waits of this channel now handle window messages sent to the
  // thread while they wait.
  channel.SetChannelFlags(MessageChannel::REQUIRE_DEFERRED_MESSAGE_PROTECTION);
  channel.SetReplyTimeoutMs(20);
  auto [mine, theirs] = NodeController::GetSingleton()->CreateOwnedPortPair();
  WaitedPort peer(std::move(theirs));
  ASSERT_TRUE(channel.Open(std::move(mine), ParentSide, bqID{}));
  // The tick count is 10 ms before it wraps, so every wait's target lies beyond the wrap.
  winpal::SetMultimediaTimerOffset(0);
  // Leaves the count at 0xFFFFFFF5. Adding the 20 ms timeout wraps to 9, so a plain comparison of
  // now with the target would take the wait as over at once. The offset is cleared first so that
  // GetTickCount gives the unshifted value.
  winpal::SetMultimediaTimerOffset(uint32_t(0xFFFFFFFFu - GetTickCount() - 10));
  MessagePtr reply;
  EXPECT_FALSE(channel.Send(Make(kSync, {1}, kNotNested | kSyncFlags), &reply));
  // Put back before the checks, so that the shifted clock does not reach later tests.
  winpal::SetMultimediaTimerOffset(0);
  EXPECT_EQ(channel.LastSendError(), SyncSendFailure::TimedOut);
  // One timeout was reported although the target was numerically below the starting count.
  EXPECT_EQ(listener.mTimeouts, 1);
  channel.Close();
}

TEST_F(ChannelTest, APeerThatGoesAwayEndsAProtectedWait) {
  TestListener listener;
  MessageChannel channel("PTest", &listener);
  channel.SetChannelFlags(MessageChannel::REQUIRE_DEFERRED_MESSAGE_PROTECTION);
  auto [mine, theirs] = NodeController::GetSingleton()->CreateOwnedPortPair();
  // Shared with the script, because this test does not wait for it to finish: the script's copy
  // keeps the port object alive for as long as the steps run.
  auto peer = std::make_shared<WaitedPort>(std::move(theirs));
  ASSERT_TRUE(channel.Open(std::move(mine), ParentSide, bqID{}));
  Script(Worker(), [peer] {
    EXPECT_TRUE(peer->Receive());
    // Drops the port with no goodbye, so the channel sees a lost peer and not a close.
    peer->mPort.Reset();
  });
  MessagePtr reply;
  EXPECT_FALSE(channel.Send(Make(kSync, {1}, kNotNested | kSyncFlags), &reply));
  EXPECT_EQ(channel.LastSendError(), SyncSendFailure::Disconnected);
  Spin([&] { return listener.mErrored == 1; });
  channel.Close();
}

// ---- window messages during a protected wait
// --------------------------------------------------------

struct WindowLog {
  std::atomic<int> mPaints{0};
  std::atomic<int> mGetObjects{0};
};
WindowLog sEngineLog, sPluginLog, sTabLog;

LRESULT EngineProc(HWND, UINT aMessage, WPARAM, LPARAM) {
  if (aMessage == WM_PAINT) ++sEngineLog.mPaints;
  if (aMessage == WM_GETOBJECT) {
    ++sEngineLog.mGetObjects;
    // A value that a deferred or default answer would not give, so the sender can tell that this
    // procedure replied.
    return 42;
  }
  return 0;
}
LRESULT PluginProc(HWND, UINT aMessage, WPARAM, LPARAM) {
  if (aMessage == WM_PAINT) ++sPluginLog.mPaints;
  return 0;
}
LRESULT TabProc(HWND, UINT aMessage, WPARAM, LPARAM) {
  if (aMessage == WM_PAINT) ++sTabLog.mPaints;
  return 0;
}

// The window belongs to the calling thread, here the main thread, so a SendMessageW from the
// worker has to be handled by the main thread, during its wait. HWND_MESSAGE makes it a
// message-only window that is not shown.
HWND MakeWindow(const char16_t* aClass, WNDPROC aProc) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = aProc;
  windowClass.lpszClassName = reinterpret_cast<LPCWSTR>(aClass);
  (void)RegisterClassExW(&windowClass);  // a second window of the class finds it registered
  return CreateWindowExW(0, reinterpret_cast<LPCWSTR>(aClass), nullptr, 0, 0, 0, 100, 100,
                         HWND_MESSAGE, nullptr, nullptr, nullptr);
}

// A message read by the main thread, which is when the deferred messages are replayed.
void ReadOneMessage() {
  // A thread message with no effect of its own; it is there so that the PeekMessageW below has
  // something to return.
  ASSERT_TRUE(PostMessageW(nullptr, WM_NULL, 0, 0));
  MSG message;
  ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(ChannelTest, AProtectedWaitDefersPaintingOfEngineWindowsOnly) {
  HWND engine = MakeWindow(u"HalvaneTestWindow", EngineProc);
  HWND plugin = MakeWindow(u"PluginWindowClass", PluginProc);
  HWND tab = MakeWindow(u"HalvaneTabWindow", TabProc);
  ASSERT_TRUE(engine && plugin && tab);
  // The tab's class name starts like the engine's, but with this property set its paint is
  // delivered at once.
  ASSERT_TRUE(SetPropW(tab, reinterpret_cast<LPCWSTR>(u"AccessibleTabWindow"), HANDLE(1)));
  TestListener listener;
  MessageChannel channel("PTest", &listener);
  channel.SetChannelFlags(MessageChannel::REQUIRE_DEFERRED_MESSAGE_PROTECTION);
  auto [mine, theirs] = NodeController::GetSingleton()->CreateOwnedPortPair();
  WaitedPort peer(std::move(theirs));
  ASSERT_TRUE(channel.Open(std::move(mine), ParentSide, bqID{}));
  LRESULT paintAnswer = -1, getObjectAnswer = -1;
  bool regionValidated = false;
  // Runs while the main thread is in its protected wait. SendMessageW blocks the worker until the
  // main thread has handled the message, so the results below are complete before the reply goes
  // out.
  Script(Worker(), [&] {
    MessagePtr request = peer.Receive();
    ASSERT_TRUE(request);
    EXPECT_TRUE(InvalidateRect(engine, nullptr, FALSE));
    // Answered with 0 on behalf of the window: EngineProc is not called, as its paint count shows
    // after the send.
    paintAnswer = SendMessageW(engine, WM_PAINT, 0, 0);
    RECT left;
    // GetUpdateRect returns zero when nothing is left to paint. The deferral has to validate the
    // region made invalid above, or Windows would keep producing WM_PAINT for it.
    regionValidated = !GetUpdateRect(engine, &left, FALSE);
    (void)SendMessageW(plugin, WM_PAINT, 0, 0);
    (void)SendMessageW(tab, WM_PAINT, 0, 0);
    // Not every message is deferred. This one needs a real answer, and 42 shows that it came from
    // EngineProc during the wait.
    getObjectAnswer = SendMessageW(engine, WM_GETOBJECT, 0, -4);
    ASSERT_TRUE(peer.Send(Scripted(kSyncReply, 1, kNotNested | kReplyFlags, request->seqno(),
                                   request->transaction_id())));
  });
  MessagePtr reply;
  ASSERT_TRUE(channel.Send(Make(kSync, {1}, kNotNested | kSyncFlags), &reply));
  // Makes sure the script is done before the variables it wrote are read.
  OnWorker([] {});
  EXPECT_EQ(paintAnswer, 0);
  EXPECT_TRUE(regionValidated);
  EXPECT_EQ(sEngineLog.mPaints, 0);
  EXPECT_EQ(sEngineLog.mGetObjects, 1);
  EXPECT_EQ(getObjectAnswer, 42);
  EXPECT_EQ(sPluginLog.mPaints, 1);
  EXPECT_EQ(sTabLog.mPaints, 1);
  // The window's own procedure is back in place once the wait is over.
  EXPECT_EQ(GetWindowLongPtrW(engine, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(EngineProc));
  ReadOneMessage();
  // The paint held during the wait arrives with the first message read afterwards.
  EXPECT_EQ(sEngineLog.mPaints, 1);
  EXPECT_EQ(GetPaintCountForTesting(engine), 1u);
  ReadOneMessage();
  // A second read replays nothing: a deferred message is delivered once.
  EXPECT_EQ(sEngineLog.mPaints, 1);
  channel.Close();
  for (HWND window : {engine, plugin, tab}) EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(ChannelTest, NestedProtectedWaitsReplayOnceAfterTheOutermost) {
  HWND engine = MakeWindow(u"HalvaneTestWindow", EngineProc);
  ASSERT_TRUE(engine);
  TestListener listener;
  MessageChannel channel("PTest", &listener);
  channel.SetChannelFlags(MessageChannel::REQUIRE_DEFERRED_MESSAGE_PROTECTION);
  auto [mine, theirs] = NodeController::GetSingleton()->CreateOwnedPortPair();
  WaitedPort peer(std::move(theirs));
  ASSERT_TRUE(channel.Open(std::move(mine), ParentSide, bqID{}));
  int paintsInsideTheHandler = -1;
  // Called inside the outer wait; the Send here adds an inner protected wait. When that one ends,
  // the outer one still holds, so the paint deferred in it must stay deferred.
  listener.mOnSync = [&](const IPC::Message& aMessage, MessagePtr* aReply) {
    MessagePtr inner;
    EXPECT_TRUE(channel.Send(Make(kSync, {2}, kNested | kSyncFlags), &inner));
    ReadOneMessage();  // still inside the outer wait's region: nothing is replayed
    paintsInsideTheHandler = sEngineLog.mPaints;
    *aReply = Make(aMessage.type() + 1, {3}, kNested | kReplyFlags);
    return int32_t(MsgProcessed);
  };
  // Sends one paint during the inner wait and another during the outer one. Receiving the answer
  // to the nested request in between shows that the handler, and so the inner wait, is over.
  Script(Worker(), [&] {
    MessagePtr outer = peer.Receive();
    ASSERT_TRUE(outer);
    ASSERT_TRUE(peer.Send(Scripted(kSync, 1, kNested | kSyncFlags, -1, outer->transaction_id())));
    MessagePtr inner = peer.Receive();
    ASSERT_TRUE(inner);
    EXPECT_TRUE(InvalidateRect(engine, nullptr, FALSE));
    EXPECT_EQ(SendMessageW(engine, WM_PAINT, 0, 0), 0);
    ASSERT_TRUE(peer.Send(
        Scripted(kSyncReply, 222, kNested | kReplyFlags, inner->seqno(), inner->transaction_id())));
    EXPECT_TRUE(peer.Receive());  // the answer to the nested request
    EXPECT_TRUE(InvalidateRect(engine, nullptr, FALSE));
    EXPECT_EQ(SendMessageW(engine, WM_PAINT, 0, 0), 0);
    ASSERT_TRUE(peer.Send(
        Scripted(kSyncReply, 111, kNested | kReplyFlags, outer->seqno(), outer->transaction_id())));
  });
  MessagePtr reply;
  ASSERT_TRUE(channel.Send(Make(kSync, {1}, kNested | kSyncFlags), &reply));
  OnWorker([] {});
  EXPECT_EQ(paintsInsideTheHandler, 0);
  EXPECT_EQ(sEngineLog.mPaints, 0);
  // The first read after the outermost wait has ended, so both paints are replayed here.
  ReadOneMessage();
  EXPECT_EQ(sEngineLog.mPaints, 2);  // both deferred paints, in one replay
  ReadOneMessage();
  EXPECT_EQ(sEngineLog.mPaints, 2);
  channel.Close();
  EXPECT_TRUE(DestroyWindow(engine));
}

// ---- a peer that breaks the rules
// ----------------------------------------------------------------

enum class Needs { Nothing, SyncWait };
// mSide is the side of the channel under test; the hostile peer plays the other one.
// Needs::SyncWait means that the messages make sense only against a pending request, which is then
// handed to mBuild.
struct HostileRow {
  const char* mName;
  Side mSide;
  Needs mNeeds;
  // Builds the hostile messages; aRequest is the pending synchronous request when one is waited.
  std::function<std::vector<MessagePtr>(const IPC::Message* aRequest)> mBuild;
};

MessagePtr Raw(int64_t aRouting, uint32_t aType, uint32_t aFlags, int64_t aSeqno = 0,
               int64_t aTxid = 0) {
  // Takes the routing id, type and flags as given, so that the rows can break rules which normal
  // sending would keep. The low number in the flags is the nesting level.
  auto message = std::make_unique<IPC::Message>(aRouting, aType, 0, aFlags);
  message->set_seqno(aSeqno);
  message->set_transaction_id(aTxid);
  return message;
}

std::vector<MessagePtr> One(MessagePtr aMessage) {
  // Built with push_back because a braced list would copy its elements, and a MessagePtr can only
  // be moved.
  std::vector<MessagePtr> list;
  list.push_back(std::move(aMessage));
  return list;
}

// Apart from the one rule a row breaks, its message is meant to be well formed, so the error can
// be put down to that rule.
const HostileRow kHostileRows[] = {
    {"unsolicited synchronous reply", ParentSide, Needs::Nothing,
     [](const IPC::Message*) { return One(Raw(kTestRoute, kSyncReply, 1 | kReplyFlags, 5, 5)); }},
    {"reply with a wrong sequence number", ParentSide, Needs::SyncWait,
     [](const IPC::Message* r) {
       // For request 1 this replies to message 8, with the right transaction.
       return One(
           Raw(kTestRoute, kSyncReply, 1 | kReplyFlags, r->seqno() + 7, r->transaction_id()));
     }},
    {"reply with a wrong transaction id", ParentSide, Needs::SyncWait,
     [](const IPC::Message* r) {
       return One(
           Raw(kTestRoute, kSyncReply, 1 | kReplyFlags, r->seqno(), r->transaction_id() + 7));
     }},
    {"reply with a wrong type", ChildSide, Needs::SyncWait,
     [](const IPC::Message* r) {
       return One(Raw(kTestRoute, kOther, 1 | kReplyFlags, r->seqno(), r->transaction_id()));
     }},
    {"reply without the synchronous flag", ParentSide, Needs::SyncWait,
     [](const IPC::Message* r) {
       // All ids match; what is missing is SYNC_BIT, which a reply to a synchronous message must
       // carry too.
       return One(Raw(kTestRoute, kSyncReply, 1 | IPC::Message::REPLY_BIT, r->seqno(),
                      r->transaction_id()));
     }},
    {"asynchronous message at nesting level 0", ParentSide, Needs::Nothing,
     [](const IPC::Message*) { return One(Raw(kTestRoute, kAsync, 0)); }},
    {"asynchronous message at nesting level 2", ChildSide, Needs::Nothing,
     [](const IPC::Message*) { return One(Raw(kTestRoute, kAsync, 2)); }},
    {"compression on a nested message", ParentSide, Needs::Nothing,
     [](const IPC::Message*) { return One(Raw(kTestRoute, kAsync, 3 | kCompressEnabled)); }},
    {"compression that differs from the queued message", ParentSide, Needs::Nothing,
     [](const IPC::Message*) {
       // The first message is valid by itself. Both arrive before the channel's thread runs
       // events, so the second meets the first in the queue: same type, different compression.
       std::vector<MessagePtr> list;
       list.push_back(Raw(kTestRoute, kAsync, 1));
       list.push_back(Raw(kTestRoute, kAsync, 1 | kCompressEnabled));
       return list;
     }},
    {"cancel of a transaction that is not the innermost", ParentSide, Needs::SyncWait,
     [](const IPC::Message* r) {
       // MSG_ROUTING_NONE marks a message for the channel itself. The id is 99 past the waiting
       // transaction, so it cannot name the innermost one.
       return One(Raw(IPC::Message::MSG_ROUTING_NONE, CANCEL_MESSAGE_TYPE, 1, 0,
                      r->transaction_id() + 99));
     }},
    {"cancel without any transaction", ChildSide, Needs::Nothing,
     [](const IPC::Message*) {
       return One(Raw(IPC::Message::MSG_ROUTING_NONE, CANCEL_MESSAGE_TYPE, 1, 0, 3));
     }},
    {"second queued nested synchronous message", ChildSide, Needs::Nothing,
     [](const IPC::Message*) {
       std::vector<MessagePtr> list;
       // Valid alone. The rule concerns the second one, which arrives while this is still queued.
       list.push_back(Raw(kTestRoute, kSync, 2 | kSyncFlags, 1, 1));
       list.push_back(Raw(kTestRoute, kSync, 2 | kSyncFlags, 2, 2));
       return list;
     }},
    {"IMPENDING_SHUTDOWN sent to the parent", ParentSide, Needs::Nothing,
     [](const IPC::Message*) {
       // Right in form and wrong in direction, like the next row: the parent may not be sent this
       // one, and a child may not be sent the build id message.
       return One(Raw(IPC::Message::MSG_ROUTING_NONE, IMPENDING_SHUTDOWN_MESSAGE_TYPE, 1));
     }},
    {"BUILD_IDS_MATCH_MESSAGE sent to a child", ChildSide, Needs::Nothing,
     [](const IPC::Message*) {
       return One(Raw(IPC::Message::MSG_ROUTING_NONE, BUILD_IDS_MATCH_MESSAGE_TYPE, 1));
     }},
};

std::vector<int32_t> sEndedChildren;
// Takes the place of the hook that ends a child process, so the pid is noted and no process is
// touched.
void RecordEndedChild(int32_t aPid) { sEndedChildren.push_back(aPid); }

TEST_F(ChannelTest, WithoutABuildIdNothingIsConfirmed) {
  TestListener parentListener, childListener;
  MessageChannel parent("PTest", &parentListener), child("PTest", &childListener);
  ASSERT_TRUE(parent.OpenPairOnSameThread(&child, ParentSide));
  // The string TestBuildID returns, but here its hook is not installed. With no id of its own the
  // channel cannot match any, and sends nothing.
  EXPECT_FALSE(child.SendBuildIdsMatch("20261126091336"));
  EXPECT_FALSE(parent.BuildIdsConfirmed());
  parent.Close();
  child.Close();
}

TEST_F(ChannelTest, AHostilePeerEndsOnlyItsOwnChannel) {
  MessageChannelHooks hooks = GetMessageChannelHooks();
  hooks.endChildAfterProtocolError = RecordEndedChild;
  AutoSeamOverride guard(MessageChannelSeam(), hooks);
  for (const HostileRow& row : kHostileRows) {
    SCOPED_TRACE(row.mName);
    sEndedChildren.clear();
    TestListener listener, bystanderListener, bystanderPeerListener;
    // The pid the parent side passes to the hook when it ends its child; checked below.
    listener.mOtherPid = 4242;
    // An unrelated channel of the same thread keeps working.
    MessageChannel bystander("PTest", &bystanderListener);
    MessageChannel bystanderPeer("PTest", &bystanderPeerListener);
    ASSERT_TRUE(bystander.OpenPairOnSameThread(&bystanderPeer, ParentSide));

    auto channel = std::make_unique<MessageChannel>("PHostile", &listener);
    auto [mine, theirs] = NodeController::GetSingleton()->CreateOwnedPortPair();
    WaitedPort peer(std::move(theirs));
    std::atomic<bool> sendDone{false};
    if (row.mNeeds == Needs::SyncWait) {
      // Opened on the worker, so the worker is the one blocked in Send while the main thread plays
      // the peer through the bare port.
      OnWorker([&] { ASSERT_TRUE(channel->Open(std::move(mine), row.mSide, bqID{})); });
      ASSERT_EQ(
          Worker()->Dispatch(NewRunnableFunction("send",
                                                 [&] {
                                                   MessagePtr reply;
                                                   EXPECT_FALSE(channel->Send(
                                                       Make(kSync, {1}, 1 | kSyncFlags), &reply));
                                                   sendDone = true;
                                                 }),
                             bqIEventTarget::DISPATCH_NORMAL),
          BQ_OK);
      MessagePtr request = peer.Receive();
      // Once the request is here, the worker's send is under way, and its real ids can be used for
      // the reply.
      ASSERT_TRUE(request);
      for (auto& message : row.mBuild(request.get())) ASSERT_TRUE(peer.Send(std::move(message)));
      // The error is notified on the worker, where the channel lives, so the main thread waits on
      // the listener instead of spinning its own events.
      ASSERT_TRUE(listener.WaitFor([&] { return listener.mErrored == 1; }));
      OnWorker([&] { channel->Close(); });
      // The close ran on the worker after the send event, so that event must have finished.
      EXPECT_TRUE(sendDone);
    } else {
      ASSERT_TRUE(channel->Open(std::move(mine), row.mSide, bqID{}));
      for (auto& message : row.mBuild(nullptr)) ASSERT_TRUE(peer.Send(std::move(message)));
      Spin([&] { return listener.mErrored == 1; });
      channel->Close();
    }
    Drain();
    EXPECT_EQ(listener.mErrored, 1);
    // A protocol error is reported as an error alone; the Close that follows must not add a closed
    // notification.
    EXPECT_EQ(listener.mClosed, 0);
    EXPECT_NE(channel->PeerProtocolError().find("Protocol error"), std::string::npos)
        << channel->PeerProtocolError();
    // Nothing is dispatched once the rules are broken, not even the valid first message of the
    // rows that send two.
    EXPECT_TRUE(listener.mReceived.empty());
    EXPECT_FALSE(AppShutdown::IsShutdownUnderway());
    // A parent ends the child that broke the rules, so the hook saw 4242 once. A channel on the
    // child side has no child to end and the list stays empty.
    EXPECT_EQ(sEndedChildren,
              row.mSide == ParentSide ? std::vector<int32_t>{4242} : std::vector<int32_t>{});
    // The other pair on this thread still sends and dispatches after the hostile channel has
    // failed.
    EXPECT_TRUE(bystander.Send(Make(kAsync, {3})));
    Drain();
    EXPECT_EQ(bystanderPeerListener.mReceived.size(), 1u);
    bystander.Close();
    bystanderPeer.Close();
    // Destroyed after its close and before the listener it points to goes out of scope.
    channel = nullptr;
  }
}

}  // namespace
}  // namespace halvane::ipc::test

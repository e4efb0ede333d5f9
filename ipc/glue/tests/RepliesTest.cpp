// Pending replies and resolvers: delivery by (sequence number, reply type), malformed replies,
// mass rejection, and resolvers answered or dropped on the actor's thread and on another one.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/PendingReplies.h"
#include "ipc/glue/tests/ActorTestSupport.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::ipc::test {
namespace {

using MessagePtr = std::unique_ptr<IPC::Message>;

// Guards sAnnotations. The hook below is a plain function with no access to the fixture, so its
// record has to be a global, and the tests take this lock for each read or clear.
std::mutex sLock;
std::vector<std::string> sAnnotations;
void RecordAnnotation(const char* aKey, const char* aValue) {
  std::lock_guard<std::mutex> guard(sLock);
  sAnnotations.push_back(std::string(aKey) + "=" + aValue);
}

// What one entry's callbacks saw.
struct Outcome {
  // The callbacks made below capture this and append here, so an Outcome has to stay alive and in
  // place for as long as an entry can still call them.
  std::vector<std::string> mCalls;
  // Reads one number after the flag that Deliver has already consumed, and logs "-" if there is
  // none. aResult is returned whether or not the read worked, so a test chooses what Deliver gets
  // back from the resolver.
  ResolveCallback Resolve(int32_t aResult = MsgProcessed) {
    return [this, aResult](IPC::MessageReader* aReader) {
      uint64_t value = 0;
      bool read = aReader->ReadUInt64(&value);
      mCalls.push_back("resolve " + (read ? std::to_string(value) : std::string("-")));
      return aResult;
    };
  }
  RejectCallback Reject() {
    return [this](ResponseRejectReason aReason) {
      mCalls.push_back("reject " + std::to_string(uint32_t(aReason)));
    };
  }
};

class RepliesTest : public ::testing::Test {
 protected:
  // Starts from the current hooks and swaps a single one, so the rest of the actor layer behaves
  // as before. The record is emptied here because it is global and would otherwise carry over from
  // an earlier test.
  void SetUp() override {
    ActorLayerHooks hooks = GetActorLayerHooks();
    hooks.recordAnnotation = RecordAnnotation;
    mGuard = std::make_unique<AutoSeamOverride<ActorLayerHooks>>(ActorLayerSeam(), hooks);
    std::lock_guard<std::mutex> guard(sLock);
    sAnnotations.clear();
  }
  std::vector<std::string> Annotations() {
    std::lock_guard<std::mutex> guard(sLock);
    return sAnnotations;
  }
  std::unique_ptr<AutoSeamOverride<ActorLayerHooks>> mGuard;
};

// Three entries share sequence number 4, two of them with the same type as well. Matching needs
// both parts of the key, and equal keys are served in the order they were added.
TEST_F(RepliesTest, RepliesAreMatchedBySequenceNumberAndType) {
  PendingReplies replies;
  Outcome first, second, third;
  replies.Add(4, kReply, first.Resolve(), first.Reject());
  replies.Add(4, kOtherReply, second.Resolve(), second.Reject());
  replies.Add(4, kReply, third.Resolve(), third.Reject());  // an equal key goes after
  // Builds an accepted reply: a true flag, then the value for the resolver to read.
  auto resolved = [](int64_t aSeqno, uint32_t aType, uint64_t aValue) {
    return ReplyMessage(1, aType, aSeqno, [&](IPC::MessageWriter& w) {
      (void)w.WriteBool(true);
      (void)w.WriteUInt64(aValue);
    });
  };
  // The entry added second is answered first, which shows that the type picks it out. The two
  // kReply values then go in order: 10 to first and 30 to third.
  EXPECT_EQ(replies.Deliver(nullptr, *resolved(4, kOtherReply, 20)), MsgProcessed);
  EXPECT_EQ(replies.Deliver(nullptr, *resolved(4, kReply, 10)), MsgProcessed);
  EXPECT_EQ(replies.Deliver(nullptr, *resolved(4, kReply, 30)), MsgProcessed);
  // Each delivery uses up its entry, so a third kReply for number 4 finds nothing and is an error,
  // as is number 5, which was not added at all.
  MessagePtr again = resolved(4, kReply, 40);
  EXPECT_EQ(replies.Deliver(nullptr, *again), MsgProcessingError);
  EXPECT_EQ(replies.Deliver(nullptr, *resolved(5, kReply, 1)), MsgProcessingError);
  EXPECT_EQ(first.mCalls, (std::vector<std::string>{"resolve 10"}));
  EXPECT_EQ(second.mCalls, (std::vector<std::string>{"resolve 20"}));
  EXPECT_EQ(third.mCalls, (std::vector<std::string>{"resolve 30"}));
  EXPECT_EQ(replies.Count(), 0u);
}

// Runs one pending entry against one reply body per row and compares the result, the callbacks
// called and the annotations recorded.
TEST_F(RepliesTest, MalformedRepliesRejectWithTheirReason) {
  struct Row {
    const char* mName;
    std::function<void(IPC::MessageWriter&)> mBody;
    // What the resolve callback returns if it is reached. It matters in the last row, where the
    // failure comes from the callback and not from Deliver's own parsing.
    int32_t mResolveResult;
    int32_t mResult;
    std::vector<std::string> mCalls;
    std::vector<std::string> mAnnotations;
  };
  // A false flag announces a rejection and is followed by its reason. Reasons 4 and 1 reach the
  // callback unchanged, while 7 is illegal: the callback gets 2 and Deliver returns MsgValueError.
  // A missing reason or flag also ends in reason 2, but the missing flag leaves no annotation. In
  // the last row the resolver runs, fails to read and returns an error, so the reject callback of
  // the same entry is called after it.
  const Row rows[] = {
      {"rejected by the resolver's drop",
       [](IPC::MessageWriter& w) {
         (void)w.WriteBool(false);
         (void)w.WriteUInt32(4);
       },
       MsgProcessed,
       MsgProcessed,
       {"reject 4"},
       {}},
      {"reason 1 passes through",
       [](IPC::MessageWriter& w) {
         (void)w.WriteBool(false);
         (void)w.WriteUInt32(1);
       },
       MsgProcessed,
       MsgProcessed,
       {"reject 1"},
       {}},
      {"an illegal reason",
       [](IPC::MessageWriter& w) {
         (void)w.WriteBool(false);
         (void)w.WriteUInt32(7);
       },
       MsgProcessed,
       MsgValueError,
       {"reject 2"},
       {"IPCReadErrorReason=Illegal value"}},
      {"no reason after the flag",
       [](IPC::MessageWriter& w) { (void)w.WriteBool(false); },
       MsgProcessed,
       MsgValueError,
       {"reject 2"},
       {"IPCReadErrorReason=Bad iter"}},
      {"no flag", [](IPC::MessageWriter&) {}, MsgProcessed, MsgValueError, {"reject 2"}, {}},
      {"values the resolver cannot read",
       [](IPC::MessageWriter& w) { (void)w.WriteBool(true); },
       MsgValueError,
       MsgValueError,
       {"resolve -", "reject 2"},
       {}},
  };
  for (const Row& row : rows) {
    {
      // Annotations pile up in the global, so each row has to start from an empty list for the
      // exact comparison below to hold.
      std::lock_guard<std::mutex> guard(sLock);
      sAnnotations.clear();
    }
    PendingReplies replies;
    Outcome outcome;
    replies.Add(9, kReply, outcome.Resolve(row.mResolveResult), outcome.Reject());
    MessagePtr reply = ReplyMessage(1, kReply, 9, row.mBody);
    EXPECT_EQ(replies.Deliver(nullptr, *reply), row.mResult) << row.mName;
    EXPECT_EQ(outcome.mCalls, row.mCalls) << row.mName;
    EXPECT_EQ(Annotations(), row.mAnnotations) << row.mName;
  }
}

// A reject callback may add a new entry while RejectAll is running. That entry must neither be
// rejected in the same pass nor disturb the ones still waiting their turn.
TEST_F(RepliesTest, RejectAllLeavesWhatItsCallbacksAdd) {
  PendingReplies replies;
  std::vector<std::string> calls;
  Outcome late;
  replies.Add(
      1, kReply, [](IPC::MessageReader*) { return int32_t(MsgProcessed); },
      [&](ResponseRejectReason aReason) {
        calls.push_back("first " + std::to_string(uint32_t(aReason)));
        // Adds to the container that is being emptied. If RejectAll walked the live entries, this
        // one could be rejected as well and late would have a call.
        replies.Add(2, kReply, late.Resolve(), late.Reject());
      });
  replies.Add(
      1, kReply, [](IPC::MessageReader*) { return int32_t(MsgProcessed); },
      [&](ResponseRejectReason aReason) {
        calls.push_back("second " + std::to_string(uint32_t(aReason)));
      });
  replies.RejectAll(ResponseRejectReason::ActorDestroyed);
  // ActorDestroyed shows up as 3, and entries with equal keys are rejected in the order they were
  // added.
  EXPECT_EQ(calls, (std::vector<std::string>{"first 3", "second 3"}));
  EXPECT_TRUE(late.mCalls.empty());
  // The one entry left is the one added under number 2 by the first callback.
  EXPECT_EQ(replies.Count(), 1u);
}

// ---- resolvers between two actors --------------------------------------------------------------

class ResolverTest : public ::testing::Test {
 protected:
  // Builds the layers from the bottom up: main thread mark, thread manager, IO thread, then the
  // two connected top-level actors and one managed actor under each. TearDown takes them apart in
  // roughly the reverse order.
  void SetUp() override {
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    StartIpcIoThreadParent();
    mParent = new TestToplevel(&mLog, ParentSide);
    mChild = new TestToplevel(&mLog, ChildSide);
    ASSERT_TRUE(mParent->OpenWithinThread(mChild, ParentSide));
    mRequester = new TestManaged("R", &mLog, kManagedType, ParentSide);
    ASSERT_TRUE(mRequester->SetManagerAndRegister(mParent));
    mAnswerer = new TestManaged("A", &mLog, kManagedType, ChildSide);
    ASSERT_TRUE(mAnswerer->SetManagerAndRegister(mChild));
    // The requester's messages go to the answerer's id, which hands each its resolver.
    mAnswerer->mOnMessage = [this](const IPC::Message& aRequest) {
      // The reply is addressed to the requester and copies the request's sequence number, since
      // Deliver looks up the pending entry by that number and kReply.
      auto reply = std::make_unique<IPC::Message>(mRequester->Id(), kReply, 0, 1);
      reply->set_seqno(aRequest.seqno());
      // Keeping the resolver in the fixture leaves the request unanswered until the test resolves
      // or drops it.
      mResolver = new RoruriResolverInner(std::move(reply), mAnswerer);
      return int32_t(MsgProcessed);
    };
  }
  // The resolver goes first, while its actor and the threads still exist. The wait lets the child
  // learn of the close before the actors are released, and the event queue is drained before the
  // worker and IO threads stop.
  void TearDown() override {
    mResolver = nullptr;
    if (mParent) {
      mParent->Close();
      ASSERT_TRUE(SpinEventLoopUntil("close", [&] { return !mChild->CanSend(); }));
    }
    mRequester = mAnswerer = nullptr;
    mParent = mChild = nullptr;
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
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

  // Sends one request and runs the event loop until the answerer's handler has stored a resolver,
  // so the tests can use mResolver right after it.
  void Request() {
    ASSERT_TRUE(SendWithReply(mRequester, mRequester->mReplies,
                              ActorMessage(mAnswerer->Id(), kRequest), kReply, mOutcome.Resolve(),
                              mOutcome.Reject()));
    ASSERT_TRUE(SpinEventLoopUntil("request", [&] { return bool(mResolver); }));
  }
  // Drops the test's reference on a worker thread; the resolver is the last reference there.
  void DropOnWorker() {
    if (!mWorker) {
      ASSERT_EQ(BQ_NewNamedThread(bqCString("Resolver Worker"), getter_AddRefs(mWorker)), BQ_OK);
    }
    // forget() hands over the reference without releasing it, so the Release() in the runnable is
    // the one that ends the resolver, and it happens on the worker. A RefPtr kept here could end
    // it on the main thread instead.
    RoruriResolverInner* resolver = mResolver.forget();
    std::atomic<bool> dropped{false};
    ASSERT_EQ(mWorker->Dispatch(NewRunnableFunction("drop",
                                                    [resolver, &dropped] {
                                                      resolver->Release();
                                                      // The flag is set before the empty runnable is sent
                                                      // to the main thread, which wakes the loop so that
                                                      // it checks the condition again.
                                                      dropped = true;
                                                      (void)DispatchToMainThread(
                                                          NewRunnableFunction("wake", [] {}));
                                                    }),
                                bqIEventTarget::DISPATCH_NORMAL),
              BQ_OK);
    // The runnable refers to a local variable, so this wait also keeps that variable alive until
    // the worker has set it.
    ASSERT_TRUE(SpinEventLoopUntil("drop", [&] { return dropped.load(); }));
  }

  // The actors are given this log's address. It is declared before them, so it is destroyed after
  // them.
  DestroyLog mLog;
  RefPtr<TestToplevel> mParent, mChild;
  RefPtr<TestManaged> mRequester, mAnswerer;
  RefPtr<RoruriResolverInner> mResolver;
  Outcome mOutcome;
  RefPtr<bqIThread> mWorker;
};

TEST_F(ResolverTest, AResolverAnswersOnce) {
  Request();
  mResolver->ResolveOrReject(
      true, [](IPC::MessageWriter* aWriter, IProtocol*) { (void)aWriter->WriteUInt64(42); });
  mResolver->ResolveOrReject(
      true, [](IPC::MessageWriter* aWriter, IProtocol*) { (void)aWriter->WriteUInt64(43); });
  // Dropping a resolver that has answered must not add a rejection either.
  mResolver = nullptr;
  ASSERT_TRUE(SpinEventLoopUntil("reply", [&] { return !mOutcome.mCalls.empty(); }));
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  // Pending events were run after the first reply arrived, to give a second reply the chance to
  // show up here.
  EXPECT_EQ(mOutcome.mCalls, (std::vector<std::string>{"resolve 42"}));
}

TEST_F(ResolverTest, AResolverDroppedElsewhereRejectsFromTheActorsThread) {
  Request();
  DropOnWorker();
  ASSERT_TRUE(SpinEventLoopUntil("reply", [&] { return !mOutcome.mCalls.empty(); }));
  // Reason 4 is what a requester sees when its resolver is dropped without an answer, even though
  // the drop happened on the worker.
  EXPECT_EQ(mOutcome.mCalls, (std::vector<std::string>{"reject 4"}));
}

TEST_F(ResolverTest, AResolverOfAGoneActorSendsNothing) {
  Request();
  // Tears down the answerer while its resolver is still held, so the later drop has no live actor
  // to send a rejection through.
  mAnswerer->TearDownActorTree(DestroyReason::Deleted);
  DropOnWorker();
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  // A ping after the drop: when it is answered, any rejection would have arrived before it.
  std::atomic<bool> ponged{false};
  RefPtr<TestManaged> pinger = new TestManaged("P", &mLog, kManagedType, ChildSide);
  ASSERT_TRUE(pinger->SetManagerAndRegister(mChild));
  // The ping travels from the child side to the parent side, the same way a rejection would.
  mRequester->mOnMessage = [&](const IPC::Message&) {
    ponged = true;
    return int32_t(MsgProcessed);
  };
  ASSERT_TRUE(pinger->SendMessage(ActorMessage(mRequester->Id(), kRequest)));
  ASSERT_TRUE(SpinEventLoopUntil("pong", [&] { return ponged.load(); }));
  EXPECT_TRUE(mOutcome.mCalls.empty());
  // The requester itself was not torn down, so its entry is still waiting, neither resolved nor
  // rejected.
  EXPECT_EQ(mRequester->mReplies.Count(), 1u);
}

}  // namespace
}  // namespace halvane::ipc::test

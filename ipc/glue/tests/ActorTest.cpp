// The actor layer inside one process: two top-level actors joined by a same-thread channel pair
// (or across the main thread and a worker), with hand-written managed actors under them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/PendingReplies.h"
#include "ipc/glue/ProtocolUtils.h"
#include "ipc/glue/tests/ActorTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::ipc::test {
namespace {

// Does its work before any fixture's SetUp, which copies and overrides the hooks of an actor layer
// that must already be installed.
class ActorEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    InstallActorLayer();
  }
};
[[maybe_unused]] ::testing::Environment* const kActorEnvironment =
    ::testing::AddGlobalTestEnvironment(new ActorEnvironment);

using MessagePtr = std::unique_ptr<IPC::Message>;

// The annotations the actor layer records, by key (last value wins).
std::mutex sAnnotationLock;
std::map<std::string, std::string> sAnnotations;
void RecordAnnotation(const char* aKey, const char* aValue) {
  std::lock_guard<std::mutex> guard(sAnnotationLock);
  sAnnotations[aKey] = aValue;
}
// Gives an empty string for a key that was not recorded, so it cannot tell that from an empty
// value.
[[maybe_unused]] std::string Annotation(const char* aKey) {
  std::lock_guard<std::mutex> guard(sAnnotationLock);
  auto found = sAnnotations.find(aKey);
  return found == sAnnotations.end() ? "" : found->second;
}
// Death tests print the annotation on their way out so the stop text can be matched.
void PrintAnnotation(const char* aKey, const char* aValue) {
  fprintf(stderr, "annotation %s=%s\n", aKey, aValue);
}

// The fixture starts the threads and hooks but opens no channel; a test calls OpenPair, or opens
// its own pair when one end lives on the worker.
class ActorTest : public ::testing::Test {
 protected:
  // The threadsafe style runs each death test in a fresh copy of the binary instead of a bare
  // fork, which matters as the I/O thread is already running. That copy repeats this SetUp and the
  // test body up to the death statement.
  void SetUp() override {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    StartIpcIoThreadParent();
    ASSERT_NE(IpcIoThread::Get(), nullptr);
    {
      std::lock_guard<std::mutex> guard(sAnnotationLock);
      sAnnotations.clear();
    }
    ActorLayerHooks hooks = GetActorLayerHooks();
    hooks.recordAnnotation = RecordAnnotation;
    mAnnotations = std::make_unique<AutoSeamOverride<ActorLayerHooks>>(ActorLayerSeam(), hooks);
  }
  // Actors go first, while the threads they use still run; then the worker, the I/O thread and
  // finally the thread manager. The checks on mWorker and MainThread let it follow a SetUp that
  // failed early.
  void TearDown() override {
    ClosePair();
    mAnnotations = nullptr;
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

  // Both ends can send as soon as OpenWithinThread returns, so no spinning is needed here. A
  // failed assertion returns only from this helper, not from the test.
  void OpenPair() {
    mParent = new TestToplevel(&mParentLog, ParentSide);
    mChild = new TestToplevel(&mChildLog, ChildSide);
    ASSERT_TRUE(mParent->OpenWithinThread(mChild, ParentSide));
    ASSERT_TRUE(mParent->CanSend());
    ASSERT_TRUE(mChild->CanSend());
  }
  // May be called twice: after a test has closed the pair itself, the call from TearDown finds
  // mParent null and only drains. A set mParent needs a set mChild, which the spin dereferences.
  void ClosePair() {
    if (mParent) {
      mParent->Close();
      // The child hears of the close through its own events, so the loop has to turn before the
      // child's tree is down.
      Spin([&] { return mChild->GetLinkStatus() != LinkStatus::Connected; });
      Drain();
    }
    mParent = nullptr;
    mChild = nullptr;
    Drain();
  }

  // The side is taken from the manager, but the log defaults to the parent's even for child-side
  // actors; pass mChildLog when a test checks the child's entries.
  RefPtr<TestManaged> Register(const char* aName, IProtocol* aManager, uint32_t aType,
                               std::vector<uint32_t> aManages = {}, DestroyLog* aLog = nullptr) {
    RefPtr<TestManaged> actor = new TestManaged(aName, aLog ? aLog : &mParentLog, aType,
                                                aManager->GetSide(), std::move(aManages));
    EXPECT_TRUE(actor->SetManagerAndRegister(aManager));
    return actor;
  }

  // The worker is made on first use, so tests that stay on one thread never start it.
  bqIThread* Worker() {
    if (!mWorker) {
      EXPECT_EQ(BQ_NewNamedThread(bqCString("Actor Worker"), getter_AddRefs(mWorker)), BQ_OK);
    }
    return mWorker;
  }
  // Spins the main loop instead of blocking, so main-thread events keep being served while the
  // worker runs. Since it returns only after aFunction is done, callers may capture locals by
  // reference.
  void OnWorker(std::function<void()> aFunction) {
    std::atomic<bool> done{false};
    ASSERT_EQ(Worker()->Dispatch(NewRunnableFunction("test",
                                                     [&] {
                                                       aFunction();
                                                       // Set before the empty wake event is sent, so the
                                                       // main loop finds the condition true when that event
                                                       // wakes it. Nothing after this touches the captures,
                                                       // as OnWorker may already have returned.
                                                       done = true;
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
  static void Drain() { (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF); }

  // The logs come before the actors so that they are destroyed after them.
  DestroyLog mParentLog, mChildLog;
  RefPtr<TestToplevel> mParent, mChild;
  RefPtr<bqIThread> mWorker;
  std::unique_ptr<AutoSeamOverride<ActorLayerHooks>> mAnnotations;
};

// ---- ids and registration ----------------------------------------------------------------------

TEST_F(ActorTest, IdsRunAwayFromZeroBySide) {
  OpenPair();
  RefPtr<TestManaged> p1 = Register("P1", mParent, kManagedType);
  RefPtr<TestManaged> p2 = Register("P2", mParent, kManagedType);
  RefPtr<TestManaged> c1 = Register("C1", mChild, kManagedType);
  RefPtr<TestManaged> c2 = Register("C2", mChild, kManagedType);
  // The parent counts up from 1 and the child down from -1, so both ends can hand out ids without
  // asking each other and never choose the same one.
  EXPECT_EQ(p1->Id(), 1);
  EXPECT_EQ(p2->Id(), 2);
  EXPECT_EQ(c1->Id(), -1);
  EXPECT_EQ(c2->Id(), -2);
  EXPECT_EQ(mParent->Lookup(2), p2.get());
  EXPECT_EQ(mParent->Lookup(-1), nullptr);  // the other tree's
  // Counts only this tree's managed actors; the top-level actor and the child's two are left out.
  EXPECT_EQ(mParent->ManagedActorTotal(), 2u);
  EXPECT_EQ(p1->ToplevelProtocol(), mParent.get());
  EXPECT_EQ(p1->GetIPCChannel(), mParent->Channel());
}

TEST_F(ActorTest, TheLastIdIsHandedOutAndTheNextStops) {
  OpenPair();
  // The check looks at the last id before handing out the next. With ...FD it passes and gives
  // ...FE; with ...FE it fails, which puts MSG_ROUTING_CONTROL at 0x7FFFFFFFFFFFFFFF, a value no
  // actor may get.
  mParent->LastLocalIdForTesting() = 0x7FFFFFFFFFFFFFFD;
  RefPtr<TestManaged> last = Register("Last", mParent, kManagedType);
  EXPECT_EQ(last->Id(), 0x7FFFFFFFFFFFFFFE);
  // The extra registration sits inside the death statement, so it happens only in the process that
  // is meant to die.
  EXPECT_DEATH(
      {
        RefPtr<TestManaged> more = new TestManaged("More", nullptr, kManagedType, ParentSide);
        (void)more->SetManagerAndRegister(mParent);
      },
      "HLV_RELEASE_ASSERT\\(halvane::Abs\\(mLastLocalId\\) < MSG_ROUTING_CONTROL - 1\\) "
      "\\(actor id overflow\\)");
}

// A reservation holds an id the other side has chosen until an actor is bound to it, so an id of
// the tree's own sign must be refused.
TEST_F(ActorTest, OnlyThePeersIdsCanBeReserved) {
  OpenPair();
  struct Row {
    ActorId mId;
    bool mReserved;
  };
  // In call order, on the child-side tree.
  const Row rows[] = {{-5, false}, {0, false}, {INT64_MAX, false}, {7, true}, {7, false}};
  // The rows share state. The child's own sign (-5), zero and the control route (INT64_MAX) are
  // refused; 7 is accepted once and then refused as a duplicate.
  for (const Row& row : rows)
    EXPECT_EQ(mChild->TryReserveActorId(row.mId), row.mReserved) << row.mId;
  EXPECT_EQ(mChild->Lookup(7), nullptr);  // a reservation is no actor
  mChild->CancelActorIdReservation(7);
  EXPECT_TRUE(mChild->TryReserveActorId(7));

  // Cancelling a registered actor's id leaves it registered.
  RefPtr<TestManaged> bound = new TestManaged("Bound", &mChildLog, kManagedType, ChildSide);
  // Binds the actor to 7, the id reserved again just above, instead of drawing the child's next
  // negative id.
  ASSERT_TRUE(bound->SetManagerAndRegister(mChild, 7));
  mChild->CancelActorIdReservation(7);
  EXPECT_EQ(mChild->Lookup(7), bound.get());
  EXPECT_FALSE(mParent->TryReserveActorId(3));  // the parent side reserves negative ids only
  EXPECT_TRUE(mParent->TryReserveActorId(-3));
}

TEST_F(ActorTest, RegistrationFollowsTheManagersState) {
  OpenPair();
  RefPtr<TestManaged> manager = Register("M", mParent, kManagedType, {kLeafType});
  manager->MarkActorTreeClosing();
  // A closing manager still accepts the actor, but the newcomer starts out Closing itself and so
  // cannot send.
  RefPtr<TestManaged> underClosing = Register("UnderClosing", manager, kLeafType);
  EXPECT_EQ(underClosing->GetLinkStatus(), LinkStatus::Closing);
  EXPECT_FALSE(underClosing->SendMessage(ActorMessage(underClosing->Id(), kRequest)));

  manager->TearDownActorTree(DestroyReason::Deleted);
  RefPtr<TestManaged> underDestroyed =
      new TestManaged("UnderDestroyed", &mParentLog, kLeafType, ParentSide);
  // Called directly because Register expects success. A refused actor never leaves Inactive, yet
  // it is still told ConstructionFailed, as the log below shows.
  EXPECT_FALSE(underDestroyed->SetManagerAndRegister(manager));
  EXPECT_EQ(underDestroyed->GetLinkStatus(), LinkStatus::Inactive);

  // A manager without a set for the protocol refuses the actor.
  RefPtr<TestManaged> unmanaged = new TestManaged("Unmanaged", &mParentLog, kLeafType, ParentSide);
  EXPECT_FALSE(unmanaged->SetManagerAndRegister(mParent));
  EXPECT_EQ(mParentLog.Entries(),
            (std::vector<std::string>{"UnderClosing AncestorDeleted", "M Deleted",
                                      "UnderDestroyed ConstructionFailed",
                                      "Unmanaged ConstructionFailed"}));
}

TEST_F(ActorTest, SyncReplyTimeoutIsHalvedAndRoundedUp) {
  OpenPair();
  struct Row {
    int32_t mMs;
    int32_t mStored;
  };
  // Rounding up keeps a small timeout from turning into zero: 3 is stored as 2, and 1 stays 1
  // instead of becoming 0. Zero and negative values mean no timeout and are not halved.
  const Row rows[] = {
      {3, 2}, {4, 2}, {1, 1}, {0, MessageChannel::kNoTimeout}, {-20, MessageChannel::kNoTimeout}};
  for (const Row& row : rows) {
    mParent->SetSyncReplyTimeout(row.mMs);
    EXPECT_EQ(mParent->Channel()->ReplyTimeoutMs(), row.mStored) << row.mMs;
  }
}

// ---- tear-down
// -----------------------------------------------------------------------------------

TEST_F(ActorTest, TearDownRunsLeavesFirstWithTheirReasons) {
  struct Row {
    DestroyReason mReason;
    std::vector<std::string> mLog;
  };
  // Only Deleted changes on its way down: the actor itself sees Deleted and everything below it
  // AncestorDeleted. The other two reasons reach every level unchanged.
  const Row rows[] = {
      {DestroyReason::Deleted, {"C AncestorDeleted", "B AncestorDeleted", "A Deleted"}},
      {DestroyReason::AbnormalShutdown,
       {"C AbnormalShutdown", "B AbnormalShutdown", "A AbnormalShutdown"}},
      {DestroyReason::EndpointDropped,
       {"C EndpointDropped", "B EndpointDropped", "A EndpointDropped"}},
  };
  OpenPair();
  for (const Row& row : rows) {
    // A fresh log and a fresh chain for each row, all on the same open pair; declared before the
    // actors so that it outlives them.
    DestroyLog log;
    RefPtr<TestManaged> a = Register("A", mParent, kManagedType, {kManagedType}, &log);
    RefPtr<TestManaged> b = Register("B", a, kManagedType, {kLeafType}, &log);
    RefPtr<TestManaged> c = Register("C", b, kLeafType, {}, &log);
    const ActorId cId = c->Id();
    a->TearDownActorTree(row.mReason);
    // Repeating the call, or making it on B after its manager is gone, must do nothing; a second
    // run would add entries to the log.
    a->TearDownActorTree(row.mReason);
    b->TearDownActorTree(row.mReason);
    EXPECT_EQ(log.Entries(), row.mLog) << ReasonName(row.mReason);
    EXPECT_EQ(mParent->Lookup(cId), nullptr);
    EXPECT_EQ(c->GetLinkStatus(), LinkStatus::Inactive);  // its life handle has gone
    EXPECT_EQ(mParent->ManagedActorTotal(), 0u);
  }
}

TEST_F(ActorTest, ClosingTheChannelTearsBothTreesDownOnce) {
  OpenPair();
  RefPtr<TestManaged> a = Register("A", mParent, kManagedType, {kLeafType});
  RefPtr<TestManaged> b = Register("B", a, kLeafType);
  RefPtr<TestManaged> childActor = Register("X", mChild, kManagedType, {}, &mChildLog);
  bool rejected = false;
  // No actor in the child has B's positive id, so no reply comes and the callback can only be
  // called by tear-down.
  ASSERT_TRUE(SendWithReply(
      b, b->mReplies, ActorMessage(b->Id(), kRequest), kReply,
      [](IPC::MessageReader*) { return int32_t(MsgProcessed); },
      [&](ResponseRejectReason aReason) {
        rejected = aReason == ResponseRejectReason::ActorDestroyed;
      }));
  // Left in the table on purpose, so that the close happens with a segment still held.
  Shmem shmem;
  MessagePtr control;
  ASSERT_TRUE(mParent->SharedSegments().CreateSharedSegment(100, &shmem, &control));
  // Closed within the test because the checks need the result; TearDown then finds nothing left to
  // close.
  ClosePair();
  EXPECT_TRUE(rejected);
  // The close was asked for, so both ends report OrderlyShutdown, in contrast to the
  // AbnormalShutdown of a forced connection error.
  EXPECT_EQ(
      mParentLog.Entries(),
      (std::vector<std::string>{"B OrderlyShutdown", "A OrderlyShutdown", "Top OrderlyShutdown"}));
  EXPECT_EQ(mChildLog.Entries(),
            (std::vector<std::string>{"X OrderlyShutdown", "Top OrderlyShutdown"}));
  EXPECT_EQ(a->GetLinkStatus(), LinkStatus::Inactive);
}

TEST_F(ActorTest, ATreeOnAnotherThreadIsTornDownThereWhenTheChannelFails) {
  mParent = new TestToplevel(&mParentLog, ParentSide);
  // A local and not mChild, because this tree belongs to the worker and ClosePair works on the
  // main thread.
  RefPtr<TestToplevel> child = new TestToplevel(&mChildLog, ChildSide);
  ASSERT_TRUE(mParent->OpenInProcess(child, Worker(), ParentSide));
  RefPtr<TestManaged> onWorker;
  // The actor is made and registered on the worker, the thread its tree was opened on.
  OnWorker([&] {
    onWorker = new TestManaged("W", &mChildLog, kManagedType, ChildSide);
    EXPECT_TRUE(onWorker->SetManagerAndRegister(child));
    EXPECT_EQ(onWorker->Id(), -1);
  });
  RefPtr<TestManaged> onMain = Register("M", mParent, kManagedType);
  mParent->Channel()->ForceConnectionError();
  Spin([&] { return !mParent->CanSend(); });
  // The child's entries are written on the worker, so spinning the main loop until the parent is
  // down says nothing about them; this waits for the log itself.
  ASSERT_TRUE(mChildLog.WaitForCount(2));
  EXPECT_EQ(mParentLog.Entries(),
            (std::vector<std::string>{"M AbnormalShutdown", "Top AbnormalShutdown"}));
  std::vector<std::string> childEntries = mChildLog.Entries();
  ASSERT_EQ(childEntries.size(), 2u);
  // A starts-with check: the order W, then Top is fixed here, while the reason on the worker's
  // side is left open.
  EXPECT_EQ(childEntries[0].rfind("W ", 0), 0u);
  EXPECT_EQ(childEntries[1].rfind("Top ", 0), 0u);
  // The worker's tree ends on the worker.
  OnWorker([&] {
    onWorker = nullptr;
    child = nullptr;
  });
  // mChild was never set in this test, so the parent is dropped by hand; otherwise ClosePair would
  // take the branch that dereferences mChild.
  mParent = nullptr;
}

// ---- routing
// -------------------------------------------------------------------------------------

TEST_F(ActorTest, MessagesReachTheActorOfTheirRouteOnly) {
  OpenPair();
  RefPtr<TestManaged> target = Register("T", mChild, kManagedType, {}, &mChildLog);
  std::vector<uint64_t> received;
  target->mOnMessage = [&](const IPC::Message& aMessage) {
    IPC::MessageReader reader(aMessage);
    uint64_t word = 0;
    EXPECT_TRUE(reader.ReadUInt64(&word));
    received.push_back(word);
    return int32_t(MsgProcessed);
  };
  RefPtr<TestManaged> sender = Register("S", mParent, kManagedType);
  // The parent's actor sends with the child actor's id, as a generated peer does.
  auto send = [&](ActorId aRoute, uint32_t aType, uint64_t aWord) {
    ASSERT_TRUE(sender->SendMessage(ActorMessage(aRoute, aType, {aWord})));
  };
  send(target->Id(), kRequest, 1);
  send(-99, kRequest, 2);  // names nothing: ignored
  send(5, kRequest, 3);    // an id of the receiver's own sign
  send(target->Id(), kRequest, 4);
  // Messages on one channel arrive in order, so once word 4 is in, 2 and 3 have been dealt with.
  // Finding exactly 1 and 4 therefore proves that they reached no actor.
  Spin([&] { return received.size() == 2; });
  EXPECT_EQ(received, (std::vector<uint64_t>{1, 4}));
  EXPECT_TRUE(mChild->CanSend());

  // The endpoint-dropped control message tears the actor down.
  send(target->Id(), ENDPOINT_DROPPED_MESSAGE_TYPE, 0);
  Spin([&] { return target->GetLinkStatus() != LinkStatus::Connected; });
  EXPECT_EQ(mChildLog.Entries(), (std::vector<std::string>{"T EndpointDropped"}));
}

TEST_F(ActorTest, SharedSegmentsReachThePeersTable) {
  OpenPair();
  Shmem shmem;
  MessagePtr control;
  ASSERT_TRUE(mParent->SharedSegments().CreateSharedSegment(64, &shmem, &control));
  // 14 bytes are the 13 characters and the terminator, which the string comparison on the child's
  // side relies on.
  memcpy(shmem.Data(), "segment bytes", 14);
  const int64_t id = shmem.Id();
  ASSERT_TRUE(mParent->Channel()->Send(std::move(control)));
  Spin([&] { return mChild->SharedSegments().LookupSharedSegment(id) != nullptr; });
  EXPECT_STREQ(
      reinterpret_cast<const char*>(mChild->SharedSegments().LookupSharedSegment(id)->Data()),
      "segment bytes");

  // The child cannot announce a segment under an id of the parent's sign.
  Shmem forged;
  MessagePtr forgedControl;
  int64_t forgedId = 0;
  {
    int64_t parentStyleCounter = 40;
    // A table built for the parent side with its own counter gives the child a well-formed
    // announcement under an id of the wrong sign. Starting at 40 keeps that id clear of the one
    // the parent has already handed out.
    SharedSegmentTable impostor(ProtocolSide::Parent, &parentStyleCounter);
    ASSERT_TRUE(impostor.CreateSharedSegment(64, &forged, &forgedControl));
    forgedId = forged.Id();
  }
  ASSERT_TRUE(mChild->Channel()->Send(std::move(forgedControl)));
  // The refusal shows up as an error on the parent, which also tells that the message has been
  // handled; checking the table earlier would prove nothing.
  Spin([&] { return !mParent->Errors().empty(); });
  EXPECT_EQ(mParent->SharedSegments().LookupSharedSegment(forgedId), nullptr);

  ClosePair();
}

// ---- fatal errors
// --------------------------------------------------------------------------------

TEST_F(ActorTest, AFatalErrorStopsAChildWithTheQuotedText) {
  OpenPair();
  RefPtr<TestManaged> actor = Register("A", mChild, kManagedType, {}, &mChildLog);
  // On the child side a fatal error ends the process, so the whole check runs as a death test.
  EXPECT_DEATH(actor->FatalError("bad field"),
               "Roruri error: \"bad field\"\\. abort\\(\\)ing as a result\\.");
}

TEST_F(ActorTest, AFatalErrorOnAnInProcessParentChannelStops) {
  OpenPair();
  RefPtr<TestManaged> actor = Register("A", mParent, kManagedType);
  ActorLayerHooks hooks = GetActorLayerHooks();
  hooks.recordAnnotation = PrintAnnotation;
  // Stacks on the fixture's override for this scope. The map filled by RecordAnnotation would be
  // lost with the dying process, while printed text can be matched.
  AutoSeamOverride<ActorLayerHooks> guard(ActorLayerSeam(), hooks);
  // The pattern also fixes the order: first the protocol error, then the annotation, then the
  // crash. With the child in another process, as in ActorProcessTest, the same kind of error only
  // ends the channel.
  EXPECT_DEATH(actor->FatalError("bad field"),
               "Roruri protocol error: bad field\n(.|\n)*annotation IPCFatalErrorMsg=bad "
               "field(.|\n)*HLV_CRASH\\(IPC FatalError in the parent process!\\)");
}

TEST_F(ActorTest, AReaderFailureReachesTheActorsFatalError) {
  OpenPair();
  RefPtr<TestManaged> actor = Register("A", mChild, kManagedType, {}, &mChildLog);
  // Built without a payload; the test calls FatalError directly, so only the link from reader to
  // actor matters.
  IPC::Message empty(actor->Id(), kRequest, 0, 1);
  IPC::MessageReader reader(empty, actor);
  EXPECT_DEATH(reader.FatalError("Error deserializing 'uint32_t'"),
               "Roruri error: \"Error deserializing 'uint32_t'\"");
}

TEST_F(ActorTest, FailWithReasonGoesToTheTopLevelActor) {
  OpenPair();
  RefPtr<TestManaged> actor = Register("A", mParent, kManagedType);
  IPCResult result = IPCResult::FailWithReason(actor, "RecvThing", "was refused");
  EXPECT_FALSE(result);
  // Unlike FatalError this does not stop the process: the result converts to false, and the
  // top-level actor gets one text made of a code, the method name and the reason.
  EXPECT_EQ(mParent->Errors(), (std::vector<std::string>{"5 RecvThing was refused\n"}));
}

}  // namespace
}  // namespace halvane::ipc::test

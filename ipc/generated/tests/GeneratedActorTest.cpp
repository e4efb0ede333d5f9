// The generated actors of the test protocol between two top-level actors of one thread: send
// methods and their failures, replies, constructors and deletes, and hostile messages handed
// straight to the parent's dispatcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/duvurova/src/common/tests/ParamTestSupport.h"
#include "ipc/generated/tests/GeneratedActorTestSupport.h"
#include "ipc/generated/ProtocolNames.h"
#include "ipc/glue/IpcIoThread.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/StartupState.h"
#include "platform/hlvglue/ProcessTypeNames.h"

namespace halvane::ipc::test {
namespace {

// Connects a parent actor and a child actor on one thread, so a message sent by one reaches the
// other only when the test spins the event loop. The fixture builds the thread manager, the I/O
// thread and a connected pair for each test, and TearDown undoes them step by step. Tests check
// results in two ways: they wait for a line in the receiving actor's log, or they hand a built
// message to the parent's HandleMessage and compare the result code. Logging and the actor layer
// are set up for the whole process before the first fixture runs.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    InstallActorLayer();
  }
};
// Registration happens during static initialization, before the tests start. Google Test takes
// ownership of the environment, so nothing here deletes it, and the pointer exists only to give
// the call a place to run.
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

using MessagePtr = std::unique_ptr<IPC::Message>;

// Both ends live in this process: fatal errors are recorded instead of stopping it.
class TestParent final : public BasicParent {
 public:
  // Tests read mFatal after bad input to see which error was raised, for example "unreached" or
  // "Error deserializing 'uint32_t'".
  void FatalError(const char* aText) override { mFatal.push_back(aText); }
  std::vector<std::string> mFatal;
};

class GeneratedActorTest : public ::testing::Test {
 protected:
  // The order matters: the thread is marked as main before the manager's Init, and both the
  // manager and the I/O thread exist before the actors open. The threadsafe death test style runs
  // the binary again for the death test rather than continuing from a process that already has
  // threads. A failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    StartIpcIoThreadParent();
    mParent = new TestParent();
    mChild = new BasicChild();
    // Both ends can send as soon as this returns, without spinning the loop first.
    ASSERT_TRUE(mParent->OpenWithinThread(mChild, ParentSide));
    ASSERT_TRUE(mParent->CanSend() && mChild->CanSend());
  }
  // Takes things down from the actors outwards: close the pair, release it, run what is still
  // queued, stop the I/O thread, and only then shut down the thread manager. The guards on mParent
  // and MainThread() cover a SetUp that stopped early.
  void TearDown() override {
    if (mParent) {
      mParent->Close();
      // Only the parent is closed. The child learns of it through the event loop, so mChild has to
      // stay set until this wait ends.
      EXPECT_TRUE(SpinEventLoopUntil("close", [&] { return !mChild->CanSend(); }));
    }
    mParent = nullptr;
    mChild = nullptr;
    // Runs after the references are dropped and while the manager still exists, so that queued
    // events which refer to the actors finish here.
    Drain();
    StopIpcIoThreadParent();
    bqThreadManager& manager = bqThreadManager::get();
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    // The manager is one process-wide object. Resetting it and unmarking the thread lets the next
    // test's SetUp start from the beginning.
    manager.ResetForTesting();
    detail::UnmarkCurrentThreadAsMain();
  }
  static void Drain() { (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF); }
  // Compares whole lines, not parts of them. A Hello with value 1 and empty text is therefore
  // "Hello 1 " with its trailing space.
  static bool Contains(const std::vector<std::string>& aLog, const std::string& aLine) {
    for (const std::string& line : aLog) {
      if (line == aLine) return true;
    }
    return false;
  }
  // The log is read again on each check, so lines added while spinning are found. A line that was
  // there before the call also satisfies the wait, so clear the log first if an older line could
  // match.
  bool WaitFor(std::vector<std::string>& aLog, const std::string& aLine) {
    return SpinEventLoopUntil("wait", [&] { return Contains(aLog, aLine); });
  }
  // A message to the parent's dispatcher, as if the child had sent it.
  static MessagePtr Raw(ActorId aRoute, uint32_t aType, std::function<void(IPC::MessageWriter&)>
                                                            aBody = nullptr) {
    // Without aBody the message carries no parameters at all, which
    // UnreadableParametersAreValueErrors uses to make the first read fail.
    auto message = std::make_unique<IPC::Message>(aRoute, aType, 0, 1);
    IPC::MessageWriter writer(*message);
    if (aBody) aBody(writer);
    return message;
  }

  RefPtr<TestParent> mParent;
  RefPtr<BasicChild> mChild;
};

// Both sends are queued before either wait starts, so the two directions are in flight together.
TEST_F(GeneratedActorTest, AsynchronousMessagesInBothDirections) {
  EXPECT_TRUE(mParent->SendHello(1, CText("to the child")));
  EXPECT_TRUE(mChild->SendHello(2, CText("to the parent")));
  EXPECT_TRUE(WaitFor(mChild->mLog, "Hello 1 to the child"));
  EXPECT_TRUE(WaitFor(mParent->mLog, "Hello 2 to the parent"));
  EXPECT_TRUE(mParent->mErrors.empty());
}

// BasicParent answers Ask with twice the value, so 21 gives 42 with "echo 21" and 4 gives 8.
// BasicChild answers AskChild with the negated flag.
TEST_F(GeneratedActorTest, RepliesResolveInCallbackAndPromiseForm) {
  std::vector<std::string> results;
  mChild->SendAsk(
      21,
      [&](std::tuple<uint32_t, bqCString>&& aReply) {
        results.push_back("callback " + std::to_string(std::get<0>(aReply)) + " " +
                          Text(std::get<1>(aReply)));
      },
      [&](ResponseRejectReason aReason) {
        results.push_back("rejected " + std::to_string(uint32_t(aReason)));
      });
  RefPtr<PTestBasicChild::AskPromise> promise = mChild->SendAsk(4);
  promise->Then(
      bqThreadManager::get().MainThread(), "test",
      [&](std::tuple<uint32_t, bqCString>&& aReply) {
        results.push_back("promise " + std::to_string(std::get<0>(aReply)));
      },
      [&](ResponseRejectReason aReason) {
        results.push_back("promise rejected " + std::to_string(uint32_t(aReason)));
      });
  RefPtr<PTestBasicParent::AskChildPromise> other = mParent->SendAskChild(true);
  // Starts as true, the opposite of the expected answer, so the final check passes only if the
  // resolve callback really ran.
  bool negated = true;
  other->Then(bqThreadManager::get().MainThread(), "test", [&](bool aValue) { negated = aValue; },
              [&](ResponseRejectReason) { results.push_back("child rejected"); });
  // Rejections add to results as well, so a failed request ends the wait instead of hanging it,
  // and the comparison below then shows which one failed.
  EXPECT_TRUE(SpinEventLoopUntil("replies", [&] {
    return results.size() >= 2 && !other->IsPendingForTesting();
  }));
  EXPECT_EQ(results, (std::vector<std::string>{"callback 42 echo 21", "promise 8"}));
  EXPECT_FALSE(negated);
}

// A BasicChild that was never opened has no connection. Each kind of send must report that at
// once, because no later event would settle it.
TEST_F(GeneratedActorTest, SendsOnAnActorThatIsNotConnected) {
  RefPtr<BasicChild> closed = new BasicChild();
  std::vector<std::string> results;
  closed->SendAsk(
      1, [&](std::tuple<uint32_t, bqCString>&&) { results.push_back("resolved"); },
      [&](ResponseRejectReason aReason) {
        results.push_back("rejected " + std::to_string(uint32_t(aReason)));
      });
  // Rejected with SendFailed before the send returned.
  EXPECT_EQ(results, std::vector<std::string>{"rejected 0"});
  // The promise form is settled on return too, so a caller may attach handlers to a promise that
  // has already been rejected.
  RefPtr<PTestBasicChild::AskPromise> promise = closed->SendAsk(2);
  EXPECT_FALSE(promise->IsPendingForTesting());
  EXPECT_FALSE(closed->SendHello(1, CText("")));

  // A constructor under a manager that is not connected: null, and the new actor is gone.
  EXPECT_EQ(closed->SendPTestDescendantConstructor(7), nullptr);
  // The line is in the log of `closed` because AllocPTestDescendantChild hands each descendant its
  // manager's log. Allocation on the child side writes no line, so the destroy is the only entry.
  EXPECT_EQ(closed->mLog, std::vector<std::string>{"Destroy 7 0"});
}

// Follows descendants through their life from both sides. The tag in each log line (7, 8 or 11)
// tells the actors apart.
TEST_F(GeneratedActorTest, ConstructorsAndDeletes) {
  PTestDescendantChild* actor = mChild->SendPTestDescendantConstructor(7);
  ASSERT_NE(actor, nullptr);
  EXPECT_TRUE(actor->CanSend());
  EXPECT_TRUE(actor->SendPoke(70));
  // Messages arrive in the order they were sent, so once the poke is logged the constructor has
  // been handled, and the next two checks need no wait of their own.
  EXPECT_TRUE(WaitFor(mParent->mLog, "Poke 7 70"));
  EXPECT_TRUE(Contains(mParent->mLog, "Alloc 7"));
  // Both ends use the same id for the actor; the parent logged the one it received and the child
  // reports its own.
  EXPECT_TRUE(Contains(mParent->mLog, "Constructed 7 " + std::to_string(actor->Id())));

  // Closing: refused without a tear-down.
  actor->MarkActorTreeClosing();
  EXPECT_FALSE(PTestDescendantChild::Send__delete__(static_cast<PTestDescendantChild*>(actor),
                                                     CText("early")));
  EXPECT_FALSE(Contains(mChild->mLog, "Destroy 7 1"));

  PTestDescendantChild* second = mChild->SendPTestDescendantConstructor(8);
  ASSERT_NE(second, nullptr);
  // After this call `second` must not be used again, since the manager's dealloc method deletes
  // the actor it is given.
  EXPECT_TRUE(PTestDescendantChild::Send__delete__(second, CText("bye")));
  // Torn down before the send returned.
  EXPECT_TRUE(Contains(mChild->mLog, "Destroy 8 1"));
  // Dealloc is the last step on the parent's side, so the delete and destroy lines can be checked
  // directly afterwards.
  EXPECT_TRUE(WaitFor(mParent->mLog, "Dealloc 8"));
  EXPECT_TRUE(Contains(mParent->mLog, "Delete 8 bye"));
  EXPECT_TRUE(Contains(mParent->mLog, "Destroy 8 1"));

  // From the parent: the child is told and pokes back.
  PTestDescendantParent* fromParent = mParent->SendPTestDescendantConstructor(11);
  ASSERT_NE(fromParent, nullptr);
  EXPECT_GT(fromParent->Id(), 0);
  // The child's constructor handler pokes with the tag plus one, so tag 11 comes back as value 12.
  EXPECT_TRUE(WaitFor(mParent->mLog, "Poke 11 12"));
}

TEST_F(GeneratedActorTest, AFailingDeleteHandlerLeavesTheActorClosing) {
  // Must be set before the constructor arrives, because AllocPTestDescendantParent copies the flag
  // into the new actor.
  mParent->mFailDeletes = true;
  PTestDescendantChild* actor = mChild->SendPTestDescendantConstructor(6);
  ASSERT_NE(actor, nullptr);
  ASSERT_TRUE(WaitFor(mParent->mLog, "Alloc 6"));
  // The pointer stays usable to the end of the test because the failing handler keeps the actor
  // from being destroyed and freed.
  PTestDescendantParent* peer = mParent->mLastAllocated;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(PTestDescendantChild::Send__delete__(actor, CText("fail")));
  // The handler logs this line before it returns the failure. On a single thread the wait can look
  // at the log only after the handling has finished, so the error text has been printed by then.
  EXPECT_TRUE(WaitFor(mParent->mLog, "Delete 6 fail"));
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Roruri protocol error: Handler returned error code!\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(peer->GetLinkStatus(), LinkStatus::Closing);
  EXPECT_FALSE(Contains(mParent->mLog, "Destroy 6 1"));
}

// The test creates the parent actor itself and passes it in, and the constructor returns that same
// pointer. The child answers with ten times the tag, so 4 comes back as "Ack 40".
TEST_F(GeneratedActorTest, ReferenceCountedManagees) {
  RefPtr<SubParent> sub = new SubParent(&mParent->mLog);
  ASSERT_EQ(mParent->SendPTestDescendantSubConstructor(sub, 4), sub.get());
  EXPECT_TRUE(WaitFor(mParent->mLog, "Ack 40"));
  EXPECT_TRUE(Contains(mChild->mLog, "AllocSub 4"));
  EXPECT_EQ(mParent->ManagedPTestDescendantSubParent().Count(), 1u);
  // Counted managees are not freed through their manager.
  mParent->FreeManagee(::halvane::ipc::PTestDescendantSubMsgStart, sub);
  // Calling FreeManagee for this protocol is a fatal error. The test can go on only because
  // TestParent records the error.
  EXPECT_EQ(mParent->mFatal, std::vector<std::string>{"unreached"});
}

TEST_F(GeneratedActorTest, HostileConstructorsAreValueErrorsWithoutAllocation) {
  PTestDescendantChild* existing = mChild->SendPTestDescendantConstructor(1);
  ASSERT_NE(existing, nullptr);
  ASSERT_TRUE(WaitFor(mParent->mLog, "Alloc 1"));
  // The log is compared as a whole below, so the lines of the valid constructor have to go first.
  mParent->mLog.clear();
  const uint32_t ctor = PTestBasicParent::Msg_PTestDescendantConstructor__ID;
  // Writes the actor id and then the tag, in the order the parent's constructor handler reads
  // them. The tag 5 appears in the log lines checked below.
  auto constructor = [&](int64_t aId) {
    return Raw(MSG_ROUTING_CONTROL, ctor, [&](IPC::MessageWriter& aWriter) {
      (void)aWriter.WriteInt64(aId);
      (void)aWriter.WriteUInt32(5);
    });
  };
  // Three ids the child may not use: zero, a positive one, which is the parent's sign, and one
  // that is already taken. Ids chosen by the child are negative.
  for (int64_t id : {int64_t(0), int64_t(3), existing->Id()}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(mParent->HandleMessage(*constructor(id)), MsgValueError);
  }
  // An empty log shows that the id was rejected before AllocPTestDescendantParent was called,
  // since that method logs first.
  EXPECT_TRUE(mParent->mLog.empty());

  // A refused allocation leaves no reservation behind.
  mParent->mRefuseAllocation = true;
  EXPECT_EQ(mParent->HandleMessage(*constructor(-40)), MsgValueError);
  mParent->mRefuseAllocation = false;
  EXPECT_EQ(mParent->HandleMessage(*constructor(-40)), MsgProcessed);
  // The first "Alloc 5" is the refused attempt, which logs before returning null. The second
  // attempt uses the same id -40 and succeeds, so the failure did not keep the id occupied.
  EXPECT_EQ(mParent->mLog, (std::vector<std::string>{"Alloc 5", "Alloc 5", "Constructed 5 -40"}));
  EXPECT_TRUE(mParent->mFatal.empty());
}

// Each type goes to the top-level actor with no parameters, so the result depends on the type
// alone. The constructor's reply is the one row that is accepted.
TEST_F(GeneratedActorTest, TypesTheParentDoesNotReceive) {
  const struct {
    const char* name;
    uint32_t type;
    int32_t result;
  } rows[] = {
      {"reply of the child's request", PTestBasicParent::Reply_Ask__ID, MsgNotKnown},
      {"message only the parent sends", PTestBasicParent::Msg_AskChild__ID, MsgNotKnown},
      {"reply of the parent's constructor",
       PTestBasicParent::Reply_PTestDescendantConstructor__ID, MsgProcessed},
      {"a type of another protocol", 0xA70001, MsgNotKnown},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mParent->HandleMessage(*Raw(MSG_ROUTING_CONTROL, row.type)), row.result);
  }
}

// No actor has the id -999. An asynchronous message for it counts as processed, because one can
// still be on its way when its actor is deleted. A synchronous one has a waiting sender and gives
// MsgDropped.
TEST_F(GeneratedActorTest, MessagesRoutedToAnIdThatIsGone) {
  MessagePtr async = Raw(-999, PTestDescendantParent::Msg_Poke__ID,
                         [](IPC::MessageWriter& aWriter) { (void)aWriter.WriteUInt32(1); });
  EXPECT_EQ(mParent->HandleMessage(*async), MsgProcessed);
  std::unique_ptr<IPC::Message> reply;
  EXPECT_EQ(mParent->HandleSyncMessage(*Raw(-999, PTestBasicParent::Msg_SyncAsk__ID), &reply),
            MsgDropped);
}

// Each call of AwaitEndpointBind admits one control message. The bound message is refused before
// the first call and accepted after it; that uses up the wait, so a dropped message is refused
// until the second call.
TEST_F(GeneratedActorTest, EndpointControlMessagesAreAcceptedOnceWhileAwaited) {
  PTestDescendantParent* actor = mParent->SendPTestDescendantConstructor(3);
  ASSERT_NE(actor, nullptr);
  EXPECT_EQ(mParent->HandleMessage(*Raw(actor->Id(), ENDPOINT_BOUND_MESSAGE_TYPE)), MsgNotAllowed);
  actor->AwaitEndpointBind();
  EXPECT_EQ(mParent->HandleMessage(*Raw(actor->Id(), ENDPOINT_BOUND_MESSAGE_TYPE)), MsgProcessed);
  EXPECT_EQ(mParent->HandleMessage(*Raw(actor->Id(), ENDPOINT_DROPPED_MESSAGE_TYPE)),
            MsgNotAllowed);
  EXPECT_TRUE(actor->CanSend());
  actor->AwaitEndpointBind();
  EXPECT_EQ(mParent->HandleMessage(*Raw(actor->Id(), ENDPOINT_DROPPED_MESSAGE_TYPE)),
            MsgProcessed);
  // An accepted dropped message destroys the actor, here with reason 5, so `actor` is not used
  // after this.
  EXPECT_TRUE(Contains(mParent->mLog, "Destroy 3 5"));
}

TEST_F(GeneratedActorTest, ManagedEndpointsAwaitTheirBinding) {
  // Created directly rather than through the send constructor, so the actor has to be registered
  // with its manager before an endpoint can be made from it.
  auto* actor = new DescendantChild(9, &mChild->mLog);
  ASSERT_TRUE(actor->SetManagerAndRegister(mChild));
  const ActorId id = actor->Id();
  EXPECT_TRUE(mChild->SendTakeEndpoint(ManagedEndpoint(actor)));
  ASSERT_TRUE(WaitFor(mParent->mLog, "Endpoint bound " + std::to_string(id)));
  ASSERT_NE(mParent->mBound, nullptr);
  EXPECT_TRUE(mParent->mBound->SendPoke(5));
  // The two ends carry different tags: 9 was given to the child's actor here, while
  // RecvTakeEndpoint tags the parent's with 100. The line therefore comes from the child's end.
  EXPECT_TRUE(WaitFor(mChild->mLog, "Poke 9 5"));
  // The bound message was taken; another control message is not allowed.
  auto again = std::make_unique<IPC::Message>(id, ENDPOINT_DROPPED_MESSAGE_TYPE, 0, 1);
  EXPECT_EQ(mChild->HandleMessage(*again), MsgNotAllowed);
  EXPECT_TRUE(actor->CanSend());
}

// Both messages fail while their parameters are read, so neither handler runs and the log stays
// empty. The fatal text names the type that could not be read.
TEST_F(GeneratedActorTest, UnreadableParametersAreValueErrors) {
  // A sequence count far above the bytes present.
  EXPECT_EQ(mParent->HandleMessage(*Raw(MSG_ROUTING_CONTROL, PTestBasicParent::Msg_Handles__ID,
                                        [](IPC::MessageWriter& aWriter) {
                                          (void)aWriter.WriteUInt32(0xFFFFFFF0);
                                          (void)aWriter.WriteUInt32(1);
                                        })),
            MsgValueError);
  ASSERT_FALSE(mParent->mFatal.empty());
  EXPECT_EQ(mParent->mFatal.back(), "Error deserializing 'FileDescriptor[]'");
  // Cleared so that the next check can compare the whole list with a single entry.
  mParent->mFatal.clear();
  EXPECT_EQ(mParent->HandleMessage(*Raw(MSG_ROUTING_CONTROL, PTestBasicParent::Msg_Hello__ID)),
            MsgValueError);
  EXPECT_EQ(mParent->mFatal, std::vector<std::string>{"Error deserializing 'uint32_t'"});
  EXPECT_TRUE(mParent->mLog.empty());
}

// Each send and each handled message is one label frame of its message name; the reply is
// labelled with its request's name.
std::vector<std::string> sLabels;
// The hooks are lambdas without captures, so they record into sLabels at namespace scope instead
// of a local list.
TEST_F(GeneratedActorTest, SendsAndHandlersPushTheirMessageNames) {
  // Starts from the current hooks and replaces two, leaving the others as they were.
  IPC::IpcProfilerHooks hooks = IPC::GetIpcProfilerHooks();
  hooks.pushLabel = [](const char* aLabel, const char* aText, void*, uint32_t aFlags) {
    sLabels.push_back(std::string("push ") + aLabel + (aText ? aText : "") + " " +
                      std::to_string(aFlags));
    return true;
  };
  hooks.popLabel = [] { sLabels.push_back("pop"); };
  AutoSeamOverride<IPC::IpcProfilerHooks> guard(IPC::IpcProfilerSeam(), hooks);
  sLabels.clear();
  EXPECT_TRUE(mParent->SendHello(1, CText("")));
  // Only the send's own pair is present, because the child has not handled the message yet. After
  // the wait there are four entries, and index 2 is the child's push.
  EXPECT_EQ(sLabels, (std::vector<std::string>{"push PTestBasic::Msg_Hello 65537", "pop"}));
  ASSERT_TRUE(WaitFor(mChild->mLog, "Hello 1 "));
  EXPECT_EQ(sLabels.size(), 4u);
  EXPECT_EQ(sLabels[2], "push PTestBasic::Msg_Hello 65537");

  sLabels.clear();
  bool answered = false;
  // Both callbacks set the flag, so a rejection also ends the wait and the label comparison
  // reports the difference.
  mParent->SendAskChild(
      true, [&](bool&&) { answered = true; }, [&](ResponseRejectReason) { answered = true; });
  ASSERT_TRUE(SpinEventLoopUntil("answer", [&] { return answered; }));
  // Sent, handled by the child, and the reply handled by the parent: three frames.
  EXPECT_EQ(sLabels, (std::vector<std::string>{
                         "push PTestBasic::Msg_AskChild 65537", "pop",
                         "push PTestBasic::Msg_AskChild 65537", "pop",
                         "push PTestBasic::Msg_AskChild 65537", "pop"}));
}

using GeneratedActorDeathTest = GeneratedActorTest;

// The statement runs in a separate process, so changing the process type does not affect the other
// tests. The parentheses are escaped because the expected text is a regular expression.
TEST_F(GeneratedActorDeathTest, BindingAParentOnlyActorInAChildStops) {
  EXPECT_DEATH(
      {
        halvane::startup::sChildProcessType = halvane::PROCESS_TYPE_CONTENT;
        RefPtr<EndpointOpensParent> parent = new EndpointOpensParent();
        RefPtr<EndpointOpensChild> child = new EndpointOpensChild();
        (void)parent->OpenWithinThread(child, ParentSide);
      },
      "HLV_RELEASE_ASSERT\\(VRE_IsParentProcess\\(\\)\\) \\(Invalid process for "
      "`PTestEndpointOpensParent'\\)");
}

}  // namespace
}  // namespace halvane::ipc::test

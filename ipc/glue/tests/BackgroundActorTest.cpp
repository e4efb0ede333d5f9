// The background protocol's actors between two top-level actors of one thread: what the
// generated code checks on the way in, the child actor's processing-error stop and its managed
// actors, and the parent actor's processing-error rule for the parent's own actors.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ipc/generated/PBackgroundSDBConnectionParent.h"
#include "ipc/generated/PBackgroundTestChild.h"
#include "ipc/generated/PCacheChild.h"
#include "ipc/glue/BackgroundImpl.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/MessageResult.h"
#include "ipc/glue/PrincipalInfoUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/ProcessTypeNames.h"
#include "platform/hlvglue/StartupState.h"

namespace halvane::ipc {
namespace {

// Filled by the recordAnnotation hook that ActorEnvironment installs once, and emptied by the
// fixture's SetUp, so a test sees what was recorded since its own start.
std::vector<std::pair<std::string, std::string>> sAnnotations;

// Runs once, before the first test, because the actor layer and its hooks belong to the whole
// process and not to one connection.
class ActorEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    InstallActorLayer();
    // Taken as a copy after InstallActorLayer and put back whole, so recordAnnotation is replaced
    // and the other hooks keep the values they had.
    ActorLayerHooks hooks = GetActorLayerHooks();
    // A null value is stored as an empty string, since a std::string must not be built from a null
    // pointer. The lambda captures nothing and reaches the list through its static storage.
    hooks.recordAnnotation = [](const char* aKey, const char* aValue) {
      sAnnotations.emplace_back(aKey, aValue ? aValue : "");
    };
    ActorLayerSeam().Install(hooks);
  }
};
// The initializer does the registration before main runs the tests, and gtest takes ownership of
// the environment. Nothing reads the constant itself, hence maybe_unused.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ActorEnvironment);

// The parent's own actor with its fatal errors recorded instead of stopping the process.
class TestParent final : public BackgroundParentActor {
 public:
  // A null content handle and false mark the parent's own actor, where ContentParentActor below
  // passes a handle and true.
  TestParent() : BackgroundParentActor(nullptr, false) {}
  using BackgroundParentActor::ProcessingError;
  // Returns to its caller, so a failing read runs on to its return code and can leave more than
  // one text here, in call order.
  void FatalError(const char* aText) override { mFatal.push_back(aText); }
  std::vector<std::string> mFatal;
  // Lets a test tell a message refused while it was read (count stays 0) from one that reached the
  // allocation.
  int mSDBAllocations = 0;

 protected:
  RefPtr<PBackgroundSDBConnectionParent> AllocPBackgroundSDBConnectionParent(
      const PersistenceType&, const PrincipalInfo&) override {
    ++mSDBAllocations;
    return nullptr;
  }
  // The move into a local is what drops the resolver: it is destroyed when this body ends. The Ok
  // result means the message itself counts as handled, so what the sender sees comes from the drop
  // alone.
  IPCResult RecvHasMIDIDevice(HasMIDIDeviceResolver&& aResolve) override {
    HasMIDIDeviceResolver dropped = std::move(aResolve);  // goes unanswered
    return IPCResult::Ok();
  }
};

class TestChild final : public BackgroundChildActor {};

// A content process's handle whose ending is recorded.
class RecordingContent final : public ContentProcessHandle {
 public:
  // The id 3 is the child id that the utility bridge test expects its start hook to be given.
  RecordingContent() : ContentProcessHandle(3, new RemoteTypeValidator(bqCString("web"))) {}
  // Copies the reason by pointer and length and reports success without ending anything, so a test
  // can compare the full text, trailing newline included.
  bool KillHard(const bqCString& aReason) override {
    mKills.emplace_back(aReason.BeginReading(), aReason.Length());
    return true;
  }
  std::vector<std::string> mKills;
};

// A content process's actor: its failures kill the content process, not this one.
class ContentParentActor final : public BackgroundParentActor {
 public:
  explicit ContentParentActor(ContentProcessHandle* aContent)
      : BackgroundParentActor(aContent, true) {}
};

using MessagePtr = std::unique_ptr<IPC::Message>;

// Builds a message for direct delivery to a top-level actor's OnMessageReceived, past the channel,
// so a test can send bytes the generated senders would not write and check the return code at
// once. Without a body the payload stays empty.
MessagePtr Raw(uint32_t aType, std::function<void(IPC::MessageWriter&)> aBody = nullptr) {
  auto message = std::make_unique<IPC::Message>(MSG_ROUTING_CONTROL, aType, 0, 1);
  IPC::MessageWriter writer(*message);
  if (aBody) aBody(writer);
  return message;
}

class BackgroundActorTest : public ::testing::Test {
 protected:
  // The order matters: the thread is marked as main before the thread manager starts, and the I/O
  // thread runs before the two actors are connected. Since that thread is alive when a death test
  // begins, the threadsafe style is chosen, which runs the test afresh in a new process instead of
  // continuing from a fork.
  void SetUp() override {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    sAnnotations.clear();
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    StartIpcIoThreadParent();
    mParent = new TestParent();
    mChild = new TestChild();
    ASSERT_TRUE(mParent->OpenWithinThread(mChild, ParentSide));
  }
  // The parent closes first and the child learns of it through the event loop, so the loop spins
  // until the child can no longer send. Only then are the references dropped and the I/O thread
  // stopped.
  void TearDown() override {
    mParent->Close();
    EXPECT_TRUE(SpinEventLoopUntil("close", [&] { return !mChild->CanSend(); }));
    mParent = nullptr;
    mChild = nullptr;
    StopIpcIoThreadParent();
  }

  RefPtr<TestParent> mParent;
  RefPtr<TestChild> mChild;
};

// The id 2 reads well, then 4 is refused as a persistence type. The read stops there with
// MsgValueError, one fatal text and an annotation, and the allocation count stays 0.
TEST_F(BackgroundActorTest, AnIllegalPersistenceTypeFailsTheReadBeforeTheAllocation) {
  EXPECT_EQ(MsgValueError,
            mParent->OnMessageReceived(*Raw(0x60008, [](IPC::MessageWriter& aWriter) {
              (void)aWriter.WriteInt64(2);  // the new actor's id
              (void)aWriter.WriteUInt32(4);
            })));
  EXPECT_EQ(std::vector<std::string>{"Error deserializing 'PersistenceType'"}, mParent->mFatal);
  // An assertion that ends the test, since back() on an empty vector is undefined.
  ASSERT_FALSE(sAnnotations.empty());
  EXPECT_EQ(std::make_pair(std::string("IPCReadErrorReason"), std::string("Illegal value")),
            sAnnotations.back());
  EXPECT_EQ(0, mParent->mSDBAllocations);
}

TEST_F(BackgroundActorTest, ANullSecondPrincipalIsRefusedByItsType) {
  InstallPrincipalInfoConversions();
  EXPECT_EQ(MsgValueError,
            mParent->OnMessageReceived(*Raw(0x6001C, [](IPC::MessageWriter& aWriter) {
              // Fields are written in the order the receiver reads them: an endpoint, a real
              // principal, then a null one. The first two must read well for the failure to be
              // that of the second principal.
              UntypedEndpoint none;
              WriteUntypedEndpoint(&aWriter, std::move(none));
              RefPtr<permissions::bqIPrincipal> system = permissions::SystemPrincipal().get();
              IPC::WriteParam(&aWriter, system);
              IPC::WriteParam(&aWriter, RefPtr<permissions::bqIPrincipal>());
            })));
  // One failure leaves two texts, the inner one about the null value first, then the one naming
  // the parameter type. Both arrive because TestParent's FatalError returns.
  EXPECT_EQ((std::vector<std::string>{"unexpected null value",
                                      "Error deserializing 'NotNull<bqIPrincipal>'"}),
            mParent->mFatal);
}

TEST_F(BackgroundActorTest, TypesOfTheOtherDirectionAreNotKnown) {
  struct Row {
    const char* name;
    uint32_t type;
    int32_t atParent;
  };
  const Row rows[] = {
      {"the test constructor's reply", 0x60002, MsgNotKnown},
      {"the parent's cache constructor", 0x60064, MsgNotKnown},
      {"past the last message", 0x60068, MsgNotKnown},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.atParent, mParent->OnMessageReceived(*Raw(row.type))) << row.name;
  }
  // The same type that the parent refuses in the first row is handled here, which shows that the
  // direction decides and not the number.
  EXPECT_EQ(MsgProcessed, mChild->OnMessageReceived(*Raw(0x60002))) << "reply at the child";
}

// The new actor's id is the 5 read from the message. Ids made by the parent side are positive,
// while the rows that speak for a content process below use -2.
TEST_F(BackgroundActorTest, TheParentsCacheConstructorBuildsACacheActorAtTheChild) {
  EXPECT_EQ(MsgProcessed, mChild->OnMessageReceived(*Raw(0x60064, [](IPC::MessageWriter& aWriter) {
    (void)aWriter.WriteInt64(5);
  })));
  // Must hold before begin() is dereferenced on the next line.
  ASSERT_EQ(1u, mChild->ManagedPCacheChild().Count());
  EXPECT_EQ(5, (*mChild->ManagedPCacheChild().begin())->Id());
}

// The request crosses to TestParent::RecvHasMIDIDevice, which drops its resolver, and the drop
// comes back to the child as a rejection.
TEST_F(BackgroundActorTest, ADroppedResolverRejectsTheRequest) {
  std::optional<ResponseRejectReason> rejected;
  bool resolved = false;
  mChild->SendHasMIDIDevice([&](bool) { resolved = true; },
                            [&](ResponseRejectReason aWhy) { rejected = aWhy; });
  // Either outcome ends the wait, so a wrongly resolved request fails the checks below instead of
  // holding up the loop.
  EXPECT_TRUE(SpinEventLoopUntil("reply", [&] { return resolved || rejected.has_value(); }));
  EXPECT_FALSE(resolved);
  EXPECT_EQ(ResponseRejectReason::ResolverDropped, rejected);
}

TEST_F(BackgroundActorTest, RefusalsAnsweredThroughTheReply) {
  RefPtr<RecordingContent> content = new RecordingContent();
  RefPtr<ContentParentActor> parent = new ContentParentActor(content);
  RefPtr<TestChild> child = new TestChild();
  ASSERT_TRUE(parent->OpenWithinThread(child, ParentSide));
  // The content process's validator refuses the principal: the answer says so and the
  // connection stays.
  std::optional<bqresult> answer;
  // A refusal arrives as a resolved BQ_ERROR_FAILURE. The reject callback stores a different code,
  // so a broken connection can't pass for the expected answer.
  child->SendCreateFileSystemManagerParent(
      PrincipalInfo(SystemPrincipalInfo()), UntypedEndpoint(),
      [&](bqresult&& aResult) { answer = aResult; },
      [&](ResponseRejectReason) { answer = BQ_ERROR_UNEXPECTED; });
  EXPECT_TRUE(SpinEventLoopUntil("answer", [&] { return answer.has_value(); }));
  EXPECT_EQ(bqresult(BQ_ERROR_FAILURE), answer);
  EXPECT_TRUE(parent->CanSend());
  EXPECT_TRUE(content->mKills.empty());
  parent->Close();

  // The parent's own actor has no decoding process to bridge to.
  std::optional<std::pair<bqresult, bool>> bridge;
  // Uses the fixture's own pair, whose parent has no content process, and not the connection
  // closed above.
  mChild->SendEnsureRDDProcessAndCreateBridge(
      [&](std::tuple<bqresult, UntypedEndpoint>&& aResult) {
        bridge.emplace(std::get<0>(aResult), std::get<1>(aResult).mChannelPort.IsValid());
      },
      [&](ResponseRejectReason) { bridge.emplace(BQ_ERROR_UNEXPECTED, false); });
  EXPECT_TRUE(SpinEventLoopUntil("bridge", [&] { return bridge.has_value(); }));
  EXPECT_EQ(std::make_pair(bqresult(BQ_ERROR_NOT_AVAILABLE), false), bridge);
}

// What the utility process manager is asked and how each of its answers reaches the content
// process: no manager, a started process's end, a failed start.
TEST_F(BackgroundActorTest, AUtilityBridgeIsAnsweredFromTheManagerOnTheMainThread) {
  using StartPromise = HlvPromise<UntypedEndpoint, base::LaunchError, true>;
  // Selects what the start hook returns: a null promise, a resolved one or a rejected one.
  enum class Answer { NoManager, Started, Failed };
  struct Row {
    const char* name;
    Answer answer;
    bqresult result;
    bool endpoint;
  };
  const Row rows[] = {
      {"no manager", Answer::NoManager, BQ_ERROR_NOT_AVAILABLE, false},
      {"the process started", Answer::Started, BQ_OK, true},
      {"the start failed", Answer::Failed, BQ_ERROR_FAILURE, false},
  };
  // These three are static because the hook below captures nothing. Each row must therefore reset
  // them before it sends its request.
  static Answer sAnswer;
  static std::vector<std::pair<uint64_t, RemoteMediaIn>> sAsked;
  static bool sOffMainThread;
  BackgroundServiceHooks hooks = GetBackgroundServiceHooks();
  hooks.startRemoteMediaDecoding = [](EndpointProcInfo, uint64_t aChildId,
                                      RemoteMediaIn aLocation) -> RefPtr<StartPromise> {
    // The or-assignment keeps the flag set once a call came from another thread, even if a later
    // call is on the main thread.
    sOffMainThread |= !BQ_IsMainThread();
    sAsked.emplace_back(aChildId, aLocation);
    switch (sAnswer) {
      case Answer::NoManager:
        return nullptr;
      case Answer::Started: {
        UntypedEndpoint parentEnd, childEnd;
        // Both ends are made for the current process, as no utility process is started. The child
        // end moves into the promise, so its port is still valid when the answer is checked, and
        // the parent end is dropped here.
        if (!CreateEndpoints(EndpointProcInfo::Current(), EndpointProcInfo::Current(), &parentEnd,
                             &childEnd)) {
          // Looks like a missing manager to the caller, so the row fails on its result instead of
          // passing without an endpoint.
          return nullptr;
        }
        return StartPromise::CreateAndResolve(std::move(childEnd), "test");
      }
      case Answer::Failed:
        break;
    }
    return StartPromise::CreateAndReject(base::LaunchError{"test", 0}, "test");
  };
  AutoSeamOverride<BackgroundServiceHooks> manager(BackgroundServiceSeam(), hooks);

  for (const Row& row : rows) {
    sAnswer = row.answer;
    sAsked.clear();
    sOffMainThread = false;
    RefPtr<RecordingContent> content = new RecordingContent();
    RefPtr<ContentParentActor> parent = new ContentParentActor(content);
    RefPtr<TestChild> child = new TestChild();
    ASSERT_TRUE(parent->OpenWithinThread(child, ParentSide)) << row.name;
    std::optional<std::pair<bqresult, bool>> bridge;
    child->SendEnsureUtilityProcessAndCreateBridge(
        RemoteMediaIn::UtilityProcess_WMF,
        [&](std::tuple<bqresult, UntypedEndpoint>&& aResult) {
          bridge.emplace(std::get<0>(aResult), std::get<1>(aResult).mChannelPort.IsValid());
        },
        [&](ResponseRejectReason) { bridge.emplace(BQ_ERROR_UNEXPECTED, false); });
    EXPECT_TRUE(SpinEventLoopUntil("bridge", [&] { return bridge.has_value(); })) << row.name;
    EXPECT_EQ(std::make_pair(row.result, row.endpoint), bridge) << row.name;
    // Exactly one question is expected, with child id 3 from RecordingContent and the location the
    // child sent.
    EXPECT_EQ(
        (std::vector<std::pair<uint64_t, RemoteMediaIn>>{{3, RemoteMediaIn::UtilityProcess_WMF}}),
        sAsked)
        << row.name;
    EXPECT_FALSE(sOffMainThread) << row.name;
    // A missing manager or a failed start is no misbehaviour of the content process, so the
    // connection stays open and no kill is recorded.
    EXPECT_TRUE(parent->CanSend()) << row.name;
    EXPECT_TRUE(content->mKills.empty()) << row.name;
    parent->Close();
  }
}

TEST_F(BackgroundActorTest, TheTestActorKeepsItsOwnCopy) {
  bqCString arg("abc");
  BackgroundTestChild actor(arg);
  arg.AssignLiteral("xyz");
  EXPECT_TRUE(actor.TestArg().EqualsLiteral("abc"));
}

// Each row on a connection of its own, since a refusal breaks the connection.
TEST_F(BackgroundActorTest, AContentProcessIsKilledWithTheRefusalOfItsBadRequest) {
  InstallPrincipalInfoConversions();
  using Body = std::function<void(IPC::MessageWriter&)>;
  // The reason is the receiving method's name, a space, the refusal's text and a newline. With an
  // empty text the space remains, as in "RecvShutdownQuotaManager \n".
  struct Row {
    const char* name;
    uint32_t type;
    Body body;
    const char* reason;
  };
  const Row rows[] = {
      {"same-process only, empty reason", 0x60032, nullptr, "RecvShutdownQuotaManager \n"},
      {"same-process only, wrong actor", 0x60034,
       [](IPC::MessageWriter& aWriter) {
         (void)aWriter.WriteUInt64(1);
         (void)aWriter.WriteUInt64(2);
       },
       "RecvPropagateBackgroundSessionStorageManager Wrong actor\n"},
      {"udp socket without the preference", 0x60022,
       [](IPC::MessageWriter& aWriter) {
         (void)aWriter.WriteInt64(-2);  // the peer's ids are negative here
         IPC::WriteParam(&aWriter, std::optional<PrincipalInfo>());
         IPC::WriteParam(&aWriter, bqCString(""));
       },
       "RecvPUDPSocketConstructor udp socket not enabled\n"},
      {"udp socket with another filter", 0x60022,
       [](IPC::MessageWriter& aWriter) {
         (void)aWriter.WriteInt64(-2);  // the peer's ids are negative here
         IPC::WriteParam(&aWriter, std::optional<PrincipalInfo>());
         IPC::WriteParam(&aWriter, bqCString("turn"));
       },
       "RecvPUDPSocketConstructor \n"},
      {"udp socket with a principal", 0x60022,
       [](IPC::MessageWriter& aWriter) {
         (void)aWriter.WriteInt64(-2);  // the peer's ids are negative here
         // Here the principal is present, where the two udp rows above leave it out.
         IPC::WriteParam(&aWriter, std::optional<PrincipalInfo>(SystemPrincipalInfo()));
         IPC::WriteParam(&aWriter, bqCString("stun"));
       },
       "RecvPUDPSocketConstructor \n"},
      {"lock manager for the system principal", 0x6005E,
       [](IPC::MessageWriter& aWriter) {
         (void)aWriter.WriteInt64(-2);
         IPC::WriteParam(&aWriter,
                         RefPtr<permissions::bqIPrincipal>(permissions::SystemPrincipal().get()));
         IPC::WriteParam(&aWriter, std::optional<bqID>());
       },
       "RecvPLockManagerConstructor \n"},
      {"a principal that fails validation", 0x6004F,
       [](IPC::MessageWriter& aWriter) {
         // This principal can be read, so the refusal comes from the handler's validation as
         // MsgProcessingError and not from the reader as MsgValueError.
         IPC::WriteParam(&aWriter,
                         PrincipalInfo(NullPrincipalInfo(permissions::OriginAttributes(),
                                                         bqCString("https://a.example/"))));
       },
       "RecvStorageActivity Invalid principalInfo for StorageActivity\n"},
  };
  for (const Row& row : rows) {
    RefPtr<RecordingContent> content = new RecordingContent();
    RefPtr<ContentParentActor> parent = new ContentParentActor(content);
    RefPtr<TestChild> child = new TestChild();
    ASSERT_TRUE(parent->OpenWithinThread(child, ParentSide));
    // Called directly so that the handler's code is returned to the test.
    const int32_t result = parent->OnMessageReceived(*Raw(row.type, row.body));
    EXPECT_EQ(MsgProcessingError, result) << row.name;
    // With another result there may be no kill to wait for, so the wait is entered only after a
    // processing error.
    if (result == MsgProcessingError) {
      // The kill goes through the main thread.
      EXPECT_TRUE(SpinEventLoopUntil("kill", [&] { return !content->mKills.empty(); })) << row.name;
      // Compares the whole list, so a second kill for the same request would fail as well.
      EXPECT_EQ(std::vector<std::string>{row.reason}, content->mKills) << row.name;
    }
    parent->Close();
  }
}

using BackgroundActorDeathTest = BackgroundActorTest;

TEST_F(BackgroundActorDeathTest, ChildProcessingErrorsStopWithTheirNames) {
  mChild->ProcessingError(MsgDropped, "dropped");  // returns: a dropped message is not fatal
  struct Row {
    int32_t code;
    const char* stop;
  };
  // The three named codes stop with their name and the given reason. The values 0 and 7 match none
  // of them and stop with the general text. Parentheses are escaped because the expected text is a
  // regular expression.
  const Row rows[] = {
      {MsgValueError, "MsgValueError: bad value"},
      {MsgNotKnown, "MsgNotKnown: bad value"},
      {MsgProcessingError, "MsgProcessingError: bad value"},
      {0, "HLV_CRASH\\(Unknown error code!\\)"},
      {7, "HLV_CRASH\\(Unknown error code!\\)"},
  };
  for (const Row& row : rows) {
    // The stop happens in a separate process, so mChild is intact here for the next row.
    EXPECT_DEATH(mChild->ProcessingError(row.code, "bad value"), row.stop) << row.code;
  }
}

// Differs from the child's rule: a value error returns here, while it stops the child actor. Of
// the three codes tried, only MsgProcessingError ends the process.
TEST_F(BackgroundActorDeathTest, AnInProcessParentStopsOnAProcessingError) {
  mParent->ProcessingError(MsgDropped, "dropped");
  mParent->ProcessingError(MsgValueError, "value");
  EXPECT_DEATH(mParent->ProcessingError(MsgProcessingError, "handler"),
               "HLV_CRASH\\(in-process BackgroundParent abort due to IPC error\\)");
}

TEST_F(BackgroundActorDeathTest, BindingTheChildOutsideParentAndContentStops) {
  for (int32_t type : {PROCESS_TYPE_GPU, PROCESS_TYPE_SOCKET}) {
    // The process type is set inside the death statement, so it changes in the process that dies
    // and the test's own process keeps its type for the next round and for TearDown.
    EXPECT_DEATH(
        {
          startup::sChildProcessType = type;
          // Both ends child actors, so only the child's check can stop the process.
          RefPtr<TestChild> child = new TestChild();
          RefPtr<TestChild> other = new TestChild();
          (void)child->OpenWithinThread(other, ChildSide);
        },
        "HLV_RELEASE_ASSERT\\(VRE_IsParentProcess\\(\\) \\|\\| VRE_IsContentProcess\\(\\)\\) "
        "\\(Invalid process for `PBackgroundChild'\\)");
  }
}

}  // namespace
}  // namespace halvane::ipc

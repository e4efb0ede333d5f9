// The actor layer between real processes: this process is the broker with a parent-side tree of
// the actor test protocol on its main thread, and the actor test child binds the other end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/ProtocolMessageUtils.h"
#include "ipc/glue/tests/ActorTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"

namespace halvane::ipc::test {
namespace {

// Registered as a global environment, so logging and the actor layer are set up before the first
// fixture's SetUp, which already reads and overrides the actor layer's hooks.
class ActorProcessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    InstallActorLayer();
  }
};
// The initialiser does the work: it registers the environment before main runs, and gtest owns the
// object from then on, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ActorProcessEnvironment);

// Guards sAnnotations, which the hook writes and the test body reads; take it for either.
std::mutex sLock;
std::vector<std::string> sAnnotations;
// Appends rather than overwrites, so a test can prove that an annotation was recorded exactly once
// and in which order.
void RecordAnnotation(const char* aKey, const char* aValue) {
  std::lock_guard<std::mutex> guard(sLock);
  sAnnotations.push_back(std::string(aKey) + "=" + aValue);
}

// Expects an absolute ASCII path, since each byte is widened on its own and the drive is simply
// put in front: /tmp/child becomes C:\tmp\child.
std::u16string WindowsForm(const std::string& aHostPath) {
  std::u16string path = u"C:";
  for (char c : aHostPath) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return path;
}

// Blocks until aFunction has finished on the I/O thread, which is what lets callers capture their
// locals by reference. Calling it from the I/O thread itself would wait for a task queued behind
// the caller.
void RunOnIoThread(std::function<void()> aFunction) {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  (void)IpcIoThread::Get()->GetEventTarget()->Dispatch(
      NewRunnableFunction("test",
                          [&] {
                            aFunction();
                            std::lock_guard<std::mutex> guard(lock);
                            finished = true;
                            // Notified with the lock still held: the waiter cannot leave wait()
                            // before guard is released, so done is not destroyed while notify_one
                            // is using it.
                            done.notify_one();
                          }),
      bqIEventTarget::DISPATCH_NORMAL);
  std::unique_lock<std::mutex> guard(lock);
  // The predicate covers a task that finished before the wait began as well as spurious wake-ups.
  done.wait(guard, [&] { return finished; });
}

// Reads until the reader runs out, so a payload of three words gives three entries and an empty
// payload an empty vector.
std::vector<uint64_t> WordsOf(const IPC::Message& aMessage) {
  std::vector<uint64_t> words;
  IPC::MessageReader reader(aMessage);
  uint64_t word;
  while (reader.ReadUInt64(&word)) words.push_back(word);
  return words;
}

class ActorProcessTest : public ::testing::Test {
 protected:
  // The order matters: the thread is marked as main before the thread manager starts, and the I/O
  // thread must run before Launch dispatches to it. TearDown undoes the steps in roughly the
  // reverse order.
  void SetUp() override {
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    StartIpcIoThreadParent();
    ASSERT_NE(IpcIoThread::Get(), nullptr);
    {
      std::lock_guard<std::mutex> guard(sLock);
      sAnnotations.clear();
    }
    // Starts from the hooks in force and replaces one, so the others keep working until
    // mAnnotations is reset.
    ActorLayerHooks hooks = GetActorLayerHooks();
    hooks.recordAnnotation = RecordAnnotation;
    mAnnotations = std::make_unique<AutoSeamOverride<ActorLayerHooks>>(ActorLayerSeam(), hooks);
    // A fatal assertion in Launch returns only from Launch, but gtest still sees it as a failure
    // of SetUp and skips the test body.
    Launch();
  }
  // Closing comes before the wait because the child is expected to exit once its channel ends. The
  // null checks matter, as gtest also calls this after a SetUp that stopped half way.
  void TearDown() override {
    if (mTop) {
      mTop->Close();
      mTop = nullptr;
    }
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
    if (mProcess) {
      // A test that killed the child has already waited on this handle; an ended process stays
      // signalled, so waiting again returns at once.
      EXPECT_EQ(WaitForSingleObject(mProcess, 60000), DWORD(WAIT_OBJECT_0));
      CloseHandle(mProcess);
    }
    mPeer = nullptr;
    StopIpcIoThreadParent();
    mAnnotations = nullptr;
    bqThreadManager& manager = bqThreadManager::get();
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    manager.ResetForTesting();
    detail::UnmarkCurrentThreadAsMain();
  }

  void Launch() {
    IPC::ChannelHandle client;
    OwnedPort port;
    bool invited = false;
    RefPtr<NodeController> controller = NodeController::GetSingleton();
    // The invitation is made on the I/O thread and fills client, port and mPeer by reference
    // before this call returns.
    RunOnIoThread([&] { invited = controller->InviteChild({}, &client, &port, &mPeer); });
    ASSERT_TRUE(invited);
    std::string stderrPath =
        testing::TempDir() + "actor-child-" + std::to_string(getpid()) + ".stderr";
    base::LaunchOptions options;
    // An inherited handle has the same value in the child, so the number printed on the command
    // line is usable there, but only because the handle is in this list.
    options.mHandlesToInherit.push_back(client.get());
    std::u16string commandLine =
        u"\"" + WindowsForm(IPC_ACTOR_TEST_CHILD) + u"\" -ipcHandle " +
        winpal::HostToUtf16(std::to_string(reinterpret_cast<uintptr_t>(client.get()))) +
        u" -parentPid " + winpal::HostToUtf16(std::to_string(GetCurrentProcessId())) +
        u" -stderr \"" + winpal::HostToUtf16(stderrPath) + u"\"";
    base::LaunchError error;
    ASSERT_TRUE(base::LaunchProcess(commandLine, options, &mProcess, &error))
        << error.mFunction << " " << error.mErrorCode;
    mPid = base::GetProcessIdOf(mProcess);
    // Kept until the launch is over so that the child can inherit it; from here on the child uses
    // its own copy.
    client.reset();
    // The process id exists only after the launch, so the peer learns it now, before the actor
    // tree is opened on the port.
    mPeer->SetOtherPid(mPid);
    mTop = new TestToplevel(&mLog, ParentSide);
    // Set before Open so that no message can arrive without a handler. Capturing this is fine
    // because TearDown drops mTop before the fixture goes.
    mTop->mOnMessage = [this](const IPC::Message& aMessage) {
      if (aMessage.type() == kShmemBytes) mShmemBytes.push_back(WordsOf(aMessage));
      return int32_t(MsgProcessed);
    };
    ASSERT_TRUE(mTop->Open(std::move(port), bqID{}, EndpointProcInfo{mPid, 1}));
  }

  // aManages lists the protocol types the new actor accepts as children. A refused registration is
  // a non-fatal failure and the actor is still returned.
  RefPtr<TestManaged> Register(const char* aName, IProtocol* aManager, uint32_t aType,
                               std::vector<uint32_t> aManages = {}) {
    RefPtr<TestManaged> actor =
        new TestManaged(aName, &mLog, aType, ParentSide, std::move(aManages));
    EXPECT_TRUE(actor->SetManagerAndRegister(aManager));
    return actor;
  }

  // A segment of the parent, read back by the child: a round trip that also shows the channel
  // still works.
  std::vector<uint64_t> ShmemRoundTrip(const char* aText) {
    Shmem shmem;
    std::unique_ptr<IPC::Message> control;
    EXPECT_TRUE(mTop->SharedSegments().CreateSharedSegment(4096, &shmem, &control));
    const size_t length = strlen(aText);
    memcpy(shmem.Data(), aText, length);
    // The segment's control message goes first, so the child knows the segment by the time
    // kMakeShmem names its id.
    EXPECT_TRUE(mTop->Channel()->Send(std::move(control)));
    EXPECT_TRUE(mTop->Channel()->Send(
        ActorMessage(MSG_ROUTING_CONTROL, kMakeShmem, {uint64_t(shmem.Id()), length})));
    // Counting after the sends misses no reply, because the handler runs on this thread and only
    // once the loop below spins.
    const size_t before = mShmemBytes.size();
    EXPECT_TRUE(SpinEventLoopUntil("shmem", [&] { return mShmemBytes.size() > before; }));
    return mShmemBytes.empty() ? std::vector<uint64_t>{} : mShmemBytes.back();
  }

  // Builds the shape of the child's answer, one word per character: "hi" gives 104, 105. The cast
  // to uint8_t keeps bytes above 127 from being sign-extended.
  static std::vector<uint64_t> BytesOf(const char* aText) {
    std::vector<uint64_t> bytes;
    for (const char* c = aText; *c; ++c) bytes.push_back(uint8_t(*c));
    return bytes;
  }

  // Declared before mTop so that it is destroyed later; the actors hold a pointer to it.
  DestroyLog mLog;
  RefPtr<TestToplevel> mTop;
  RefPtr<PeerChannel> mPeer;
  HANDLE mProcess = nullptr;
  int32_t mPid = 0;
  std::vector<std::vector<uint64_t>> mShmemBytes;
  std::unique_ptr<AutoSeamOverride<ActorLayerHooks>> mAnnotations;
};

TEST_F(ActorProcessTest, KillingTheChildTearsTheTreeDownOnce) {
  RefPtr<TestManaged> a = Register("A", mTop, kManagedType, {kManagedType});
  RefPtr<TestManaged> b = Register("B", a, kManagedType, {kLeafType});
  RefPtr<TestManaged> c = Register("C", b, kLeafType);
  EXPECT_EQ(ShmemRoundTrip("shared with the child"), BytesOf("shared with the child"));

  std::vector<std::string> rejections;
  for (TestManaged* sender : {a.get(), c.get()}) {
    // The route -77 reaches no actor in the child, so both replies stay pending until tear-down
    // rejects them. B sends nothing and must not show up in the rejections.
    ASSERT_TRUE(SendWithReply(
        sender, sender->mReplies, ActorMessage(-77, kRequest), kReply,
        [](IPC::MessageReader*) { return int32_t(MsgProcessed); },
        [&rejections, sender](ResponseRejectReason aReason) {
          rejections.push_back(sender->mName + " " + std::to_string(uint32_t(aReason)));
        }));
  }

  // The dropped peer is logged at Info, so the level is raised only while stderr is captured.
  LogModuleManager::GetModule("NodeController")->SetLevel(LogLevel::Info);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(TerminateProcess(mProcess, 9));
  ASSERT_TRUE(SpinEventLoopUntil("teardown", [&] { return !mTop->CanSend(); }));
  EXPECT_EQ(WaitForSingleObject(mProcess, 60000), DWORD(WAIT_OBJECT_0));
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  std::string brokerLog = testing::internal::GetCapturedStderr();
  LogModuleManager::GetModule("NodeController")->SetLevel(LogLevel::Disabled);

  EXPECT_NE(brokerLog.find("[1.1]: Dropping Peer "), std::string::npos) << brokerLog;
  // A killed child counts as a channel error, not as an orderly close, and is reported once.
  EXPECT_EQ(mTop->mChannelErrors, 1);
  EXPECT_EQ(mTop->mChannelCloses, 0);
  EXPECT_EQ(mLog.Entries(),
            (std::vector<std::string>{"C AbnormalShutdown", "B AbnormalShutdown",
                                      "A AbnormalShutdown", "Top AbnormalShutdown"}));
  // The number is the reject reason cast to an integer. A sent first, yet C is rejected first,
  // because tear-down starts at the leaves.
  EXPECT_EQ(rejections, (std::vector<std::string>{"C 3", "A 3"}));
  EXPECT_EQ(mTop->SharedSegments().Count(), 0u);
}

TEST_F(ActorProcessTest, AHostileChildEndsAtMostItsOwnChannel) {
  RefPtr<TestManaged> a = Register("A", mTop, kManagedType);
  std::vector<std::string> seen;  // ids of the actors read
  // The reader is given the actor, so its FatalError is reported through a; that is where the
  // annotation checked at the end comes from.
  a->mOnMessage = [&](const IPC::Message& aMessage) {
    IPC::MessageReader reader(aMessage, a);
    IProtocol* actor = nullptr;
    if (!IPC::ReadActorParam(&reader, &actor)) {
      reader.FatalError("Error deserializing 'PActorTest'");
      return int32_t(MsgValueError);
    }
    seen.push_back(actor ? std::to_string(actor->Id()) : "null");
    return int32_t(MsgProcessed);
  };
  // Ignored: the channel stays and the table keeps only the parent's own segments.
  for (uint64_t hostile : {1, 2}) {
    ASSERT_TRUE(mTop->Channel()->Send(ActorMessage(MSG_ROUTING_CONTROL, kHostileRoute, {hostile})));
    // Doubles as the proof that the channel survived. Each pass leaves one segment in the parent's
    // table, hence the count of 2 after the loop.
    EXPECT_EQ(ShmemRoundTrip("still here"), BytesOf("still here")) << hostile;
  }
  EXPECT_EQ(mTop->SharedSegments().LookupSharedSegment(501), nullptr);  // the child's forgery
  EXPECT_EQ(mTop->SharedSegments().Count(), 2u);
  EXPECT_TRUE(seen.empty());

  // An actor reference naming nothing of the tree: this child's channel ends, and the child.
  ASSERT_TRUE(mTop->Channel()->Send(
      ActorMessage(MSG_ROUTING_CONTROL, kHostileRoute, {3, uint64_t(a->Id()), 777})));
  ASSERT_TRUE(SpinEventLoopUntil("hostile", [&] { return !mTop->CanSend(); }));
  EXPECT_EQ(WaitForSingleObject(mProcess, 60000), DWORD(WAIT_OBJECT_0));
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  EXPECT_EQ(mTop->mChannelErrors, 1);
  // Still empty because reading the reference to 777 failed before the handler reached push_back.
  EXPECT_TRUE(seen.empty());
  {
    std::lock_guard<std::mutex> guard(sLock);
    EXPECT_EQ(sAnnotations,
              (std::vector<std::string>{"IPCFatalErrorMsg=Error deserializing 'PActorTest'"}));
  }
  EXPECT_EQ(mLog.Entries(),
            (std::vector<std::string>{"A AbnormalShutdown", "Top AbnormalShutdown"}));
}

}  // namespace
}  // namespace halvane::ipc::test
